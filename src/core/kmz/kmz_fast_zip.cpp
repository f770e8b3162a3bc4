#include "core/kmz/kmz_fast_zip.h"

#include "core/kmz/kmz_archive.h"

#include <libdeflate.h>

#include <cstring>

namespace zelvo::kmz {

namespace {

uint16_t le16(const unsigned char *p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t le32(const unsigned char *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Extra fields must be whole (id, length, data) records with no ZIP64 record: libzip refuses
// archives whose extra fields do not parse, and ZIP64 changes the sizes.
bool plainExtraFields(const unsigned char *p, size_t length)
{
    size_t at = 0;
    while (at < length) {
        if (length - at < 4)
            return false;
        const uint16_t id = le16(p + at);
        const uint16_t size = le16(p + at + 2);
        // ZIP64 sizes, and the Info-ZIP Unicode path and comment that libzip swaps in for the name.
        if (id == 0x0001 || id == 0x7075 || id == 0x6375 || length - at - 4 < size)
            return false;
        at += 4 + size_t(size);
    }
    return true;
}

bool endsWithLowerRaw(const unsigned char *name, size_t length, const char *lowerSuffix)
{
    const size_t n = std::strlen(lowerSuffix);
    if (length < n)
        return false;
    const unsigned char *tail = name + length - n;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = tail[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(lowerSuffix[i]))
            return false;
    }
    return true;
}

bool asciiOnly(const unsigned char *p, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (p[i] >= 0x80)
            return false;
    }
    return true;
}

libdeflate_decompressor *threadDecompressor()
{
    struct Holder {
        libdeflate_decompressor *d = libdeflate_alloc_decompressor();
        ~Holder() { libdeflate_free_decompressor(d); }
    };
    thread_local Holder holder;
    return holder.d;
}

} // namespace

FastZipEntry fastFindBySuffix(const QByteArray &archive, const char *lowerSuffix)
{
    FastZipEntry result;
    const auto *base = reinterpret_cast<const unsigned char *>(archive.constData());
    const size_t size = size_t(archive.size());
    if (size < 22)
        return result;
    const unsigned char *eocd = base + size - 22;
    if (le32(eocd) != 0x06054b50 || le16(eocd + 20) != 0)
        return result;   // an archive comment (or none at the very end): leave it to libzip
    const uint16_t disk = le16(eocd + 4);
    const uint16_t cdDisk = le16(eocd + 6);
    const uint16_t entriesHere = le16(eocd + 8);
    const uint16_t entries = le16(eocd + 10);
    const uint32_t cdSize = le32(eocd + 12);
    const uint32_t cdOffset = le32(eocd + 16);
    if (disk != 0 || cdDisk != 0 || entriesHere != entries || entries == 0xFFFF || cdSize == 0xFFFFFFFFu
        || cdOffset == 0xFFFFFFFFu || uint64_t(cdOffset) + cdSize != size - 22)
        return result;
    if (entries == 0)
        return result;
    // libzip weighs every end record it finds in the last 64 KiB; with only one there is no choice.
    const size_t searchFrom = size - 22 > 65535 ? size - 22 - 65535 : 0;
    for (const unsigned char *q = base + searchFrom; q < eocd;) {
        q = static_cast<const unsigned char *>(std::memchr(q, 'P', size_t(eocd - q)));
        if (!q)
            break;
        if (eocd - q >= 4 && le32(q) == 0x06054b50)
            return result;
        ++q;
    }

    const unsigned char *p = base + cdOffset;
    const unsigned char *cdEnd = eocd;
    const unsigned char *match = nullptr;
    for (uint32_t i = 0; i < entries; ++i) {
        if (cdEnd - p < 46 || le32(p) != 0x02014b50)
            return result;
        const uint16_t nameLength = le16(p + 28);
        const uint16_t extraLength = le16(p + 30);
        const uint16_t commentLength = le16(p + 32);
        const size_t recordLength = 46 + size_t(nameLength) + extraLength + commentLength;
        if (size_t(cdEnd - p) < recordLength)
            return result;
        const unsigned char *name = p + 46;
        if (le32(p + 20) == 0xFFFFFFFFu || le32(p + 24) == 0xFFFFFFFFu || le32(p + 42) == 0xFFFFFFFFu
            || le16(p + 34) == 0xFFFF || std::memchr(name, 0, nameLength) || !plainExtraFields(name + nameLength, extraLength))
            return result;
        // libzip refuses names and comments flagged as UTF-8 that are not: leave those to it.
        if ((le16(p + 8) & 0x0800) && (!asciiOnly(name, nameLength) || !asciiOnly(name + nameLength + extraLength, commentLength)))
            return result;
        if (!match && endsWithLowerRaw(name, nameLength, lowerSuffix))
            match = p;
        p += recordLength;
    }
    if (p != cdEnd)
        return result;
    if (!match) {
        result.status = FastZipEntry::Status::absent;
        return result;
    }

    const uint16_t flags = le16(match + 8);
    const uint16_t method = le16(match + 10);
    if ((flags & 0x0001) || (flags & 0x0040) || (method != 0 && method != 8))
        return result;   // encrypted, or a method only libzip knows how to refuse
    const uint32_t localOffset = le32(match + 42);
    if (uint64_t(localOffset) + 30 > cdOffset)
        return result;
    const unsigned char *local = base + localOffset;
    if (le32(local) != 0x04034b50)
        return result;
    const uint64_t dataOffset = uint64_t(localOffset) + 30 + le16(local + 26) + le16(local + 28);
    const uint64_t compressedSize = le32(match + 20);
    if (dataOffset + compressedSize > size || compressedSize == 0)
        return result;   // libzip treats an entry without data its own way
    result.status = FastZipEntry::Status::found;
    result.data = base + dataOffset;
    result.compressedSize = compressedSize;
    result.size = le32(match + 24);
    result.method = method;
    result.crc = le32(match + 16);
    return result;
}

std::optional<size_t> fastReadEntry(const FastZipEntry &entry, std::vector<char> &out, uint64_t maxBytes)
{
    if (entry.status != FastZipEntry::Status::found || entry.size > maxBytes)
        return std::nullopt;
    const size_t size = size_t(entry.size);
    // One spare byte: the parsers may want to write a terminator after the text.
    if (out.size() < size + 1)
        out.resize(size + 1);
    if (entry.method == 0) {
        if (entry.compressedSize != entry.size)
            return std::nullopt;
        if (size > 0)
            std::memcpy(out.data(), entry.data, size);
    } else {
        size_t produced = 0;
        const libdeflate_result r = libdeflate_deflate_decompress(threadDecompressor(), entry.data, size_t(entry.compressedSize),
                                                                  out.data(), size, &produced);
        if (r != LIBDEFLATE_SUCCESS || produced != size)
            return std::nullopt;
    }
    if (libdeflate_crc32(0, out.data(), size) != entry.crc)
        return std::nullopt;
    return size;
}

} // namespace zelvo::kmz
