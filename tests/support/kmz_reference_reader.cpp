/*
 * Counts the waypoints of a KMZ by a direct route: find the waylines entry, parse all of it into a
 * tree, then walk the tree and count coordinate pairs. referenceWaylines stops after the first
 * step and hands out the raw bytes. acceptedOnlyByLenientParse runs the lenient and the strict
 * parse on the same text to tell where they part.
 */
#include "support/kmz_reference_reader.h"

#include "core/kmz/kmz_archive.h"
#include "core/kmz/kmz_xml.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace zelvo::test {

namespace {

using namespace zelvo::kmz;

// Text with a NUL byte is refused. Any byte from 0x80 up makes the whole text Latin-1, where each
// byte is one character, so a broken UTF-8 sequence cannot fail the parse.
bool lenientParse(pugi::xml_document &doc, QByteArray bytes)
{
    if (bytes.contains('\0'))
        return false;
    bool ascii = true;
    for (const char c : bytes)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    const pugi::xml_encoding encoding = ascii ? pugi::encoding_utf8 : pugi::encoding_latin1;
    // load_buffer copies, so the temporary bytes may go.
    return bool(doc.load_buffer(bytes.constData(), size_t(bytes.size()), pugi::parse_cdata | pugi::parse_escapes, encoding));
}

// The stack holds the open Placemarks that still lack coordinates. It relies on parents being
// visited before their children.
size_t referenceCount(const pugi::xml_document &doc)
{
    struct Waiting {
        size_t slot;
        int depth;
    };
    std::vector<std::string> found;
    std::vector<Waiting> waiting;
    forEachElementWithDepth(doc, [&](const pugi::xml_node &node, int depth) {
        // An element at the same depth or higher up means that the Placemark on top has ended.
        while (!waiting.empty() && waiting.back().depth >= depth)
            waiting.pop_back();
        if (std::strcmp(node.name(), "Placemark") == 0) {
            found.emplace_back();
            waiting.push_back({found.size() - 1, depth});
            return;
        }
        if (waiting.empty() || localName(node) != "coordinates")
            return;
        const std::string text = innerText(node);
        const std::string_view t = trimmed(text);
        if (t.empty())
            return;
        // Nested Placemarks share the first non-blank text, so one pair inside two of them counts
        // twice. Clearing the stack makes later coordinates count for nothing.
        for (const Waiting &w : waiting)
            found[w.slot] = std::string(t);
        waiting.clear();
    });
    size_t count = 0;
    for (const std::string &text : found) {
        for (std::string_view token : splitWhitespace(text)) {
            if (trimmed(token).empty())
                continue;
            const std::vector<std::string_view> parts = splitComma(token);
            // "9.25,45.81,60 9.26,45.82" counts two; a token without a comma counts none.
            if (parts.size() >= 2 && parseDouble(parts[0]) && parseDouble(parts[1]))
                ++count;
        }
    }
    return count;
}

} // namespace

std::optional<QByteArray> referenceWaylines(const QByteArray &kmzBytes)
{
    if (kmzBytes.isEmpty())
        return std::nullopt;
    ZipReader archive(kmzBytes);
    if (!archive.isOpen())
        return std::nullopt;
    const std::optional<ZipEntryInfo> entry = archive.findBySuffix("waylines.wpml", false);
    if (!entry)
        return std::nullopt;
    return archive.read(entry->index);
}

KmzInspection referenceInspect(const QByteArray &kmzBytes)
{
    if (kmzBytes.isEmpty())
        return {};
    ZipReader archive(kmzBytes);
    if (!archive.isOpen())
        return {};
    const std::optional<ZipEntryInfo> entry = archive.findBySuffix("waylines.wpml", false);
    if (!entry)
        return {};
    const std::optional<QByteArray> bytes = archive.read(entry->index);
    if (!bytes)
        return {};
    // An empty entry still counts as found, but without a number.
    if (bytes->isEmpty())
        return KmzInspection{true, std::nullopt};
    pugi::xml_document doc;
    if (!lenientParse(doc, *bytes))
        return {};
    const size_t count = referenceCount(doc);
    if (count > size_t(std::numeric_limits<int>::max()))
        return {};
    return KmzInspection{true, int(count)};
}

bool acceptedOnlyByLenientParse(const QByteArray &waylines)
{
    pugi::xml_document lenient;
    if (!lenientParse(lenient, waylines))
        return false;
    pugi::xml_document strict;
    // Parsing in place writes into its buffer, so it gets a deep copy of the caller's bytes.
    QByteArray copy(waylines.constData(), waylines.size());
    return !parseDocumentInPlace(strict, copy, pugi::encoding_latin1, nullptr);
}

} // namespace zelvo::test
