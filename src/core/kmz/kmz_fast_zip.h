#pragma once
// A quick path to one entry of a KMZ held in memory, for the readers that run on every file of a
// folder. It reads only archives laid out the plain way (one central directory right before an
// end record without comment, no ZIP64, no encryption, stored or deflated entries, well-formed
// extra fields) and answers "unsure" for anything else, which the caller then hands to libzip.
// So the answers are libzip's answers, found without libzip's per-archive set-up.

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <vector>

namespace zelvo::kmz {

struct FastZipEntry {
    enum class Status { found, absent, unsure };
    Status status = Status::unsure;
    const unsigned char *data = nullptr;   // the compressed bytes, inside the archive
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
};

// The first entry, in stored order, whose lower-cased name ends with lowerSuffix.
FastZipEntry fastFindBySuffix(const QByteArray &archive, const char *lowerSuffix);

// Inflates the entry into out (a buffer the caller keeps, grown as needed) and checks its size and
// CRC. The number of bytes, or nullopt when the entry is damaged or inflates past maxBytes.
std::optional<size_t> fastReadEntry(const FastZipEntry &entry, std::vector<char> &out, uint64_t maxBytes);

} // namespace zelvo::kmz
