#pragma once
// Shared by the KMZ fuzz targets: the first byte picks whether the rest is a whole archive or the
// content of one entry to be wrapped in an archive, so that the markup parsers are reached often.

#include "support/kmz_fixture.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace zelvo::fuzz {

inline QByteArray kmzFromFuzzInput(const uint8_t *data, size_t size, const char *entryName)
{
    if (size == 0)
        return {};
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    if (data[0] & 1)
        return test::makeKmz({{QString::fromLatin1(entryName), rest}});
    return rest;
}

} // namespace zelvo::fuzz
