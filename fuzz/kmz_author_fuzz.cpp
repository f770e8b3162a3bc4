// Reading the mission author.
#include "core/kmz/kmz_mission_rewriter.h"
#include "kmz_fuzz_input.h"

// Feeds the input, as a whole archive or as its template.kml entry, to the author reader and then
// to the author check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace zelvo;
    const QByteArray kmz = fuzz::kmzFromFuzzInput(data, size, "wpmz/template.kml");
    const std::optional<QString> author = KmzMissionRewriter::readTemplateAuthor(kmz);
    KmzMissionRewriter::authorContainsZelvo(author);
    return 0;
}
