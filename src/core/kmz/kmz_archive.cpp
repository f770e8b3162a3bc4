#include "core/kmz/kmz_archive.h"

#include <zip.h>

#include <cstring>

namespace zelvo::kmz {

ZipReader::ZipReader(const QByteArray &bytes)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &error);
    if (!source) {
        _error = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        return;
    }
    _archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!_archive) {
        _error = QString::fromUtf8(zip_error_strerror(&error));
        zip_source_free(source);
    }
    zip_error_fini(&error);
}

ZipReader::~ZipReader()
{
    if (_archive)
        zip_discard(_archive);
}

qint64 ZipReader::entryCount() const
{
    return _archive ? qint64(zip_get_num_entries(_archive, 0)) : 0;
}

std::optional<ZipEntryInfo> ZipReader::entry(qint64 index) const
{
    const char *name = zip_get_name(_archive, zip_uint64_t(index), ZIP_FL_ENC_RAW);
    if (!name)
        return std::nullopt;
    ZipEntryInfo info;
    info.index = index;
    info.name = QByteArray(name);
    info.isDirectory = info.name.endsWith('/');
    return info;
}

bool endsWithLower(const QByteArray &name, const char *lowerSuffix)
{
    const qsizetype n = qsizetype(std::strlen(lowerSuffix));
    if (name.size() < n)
        return false;
    const char *tail = name.constData() + name.size() - n;
    for (qsizetype i = 0; i < n; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != lowerSuffix[i])
            return false;
    }
    return true;
}

std::optional<ZipEntryInfo> ZipReader::findBySuffix(const char *lowerSuffix, bool filesOnly) const
{
    const qint64 count = entryCount();
    for (qint64 i = 0; i < count; ++i) {
        const char *name = zip_get_name(_archive, zip_uint64_t(i), ZIP_FL_ENC_RAW);
        if (!name)
            continue;
        const QByteArray view = QByteArray::fromRawData(name, qsizetype(std::strlen(name)));
        if (filesOnly && view.endsWith('/'))
            continue;
        if (endsWithLower(view, lowerSuffix))
            return entry(i);
    }
    return std::nullopt;
}

std::optional<QByteArray> ZipReader::read(qint64 index) const
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(_archive, zip_uint64_t(index), 0, &st) != 0)
        return std::nullopt;
    qint64 expected = -1;
    if (st.valid & ZIP_STAT_SIZE) {
        if (st.size > zip_uint64_t(kMaxEntryBytes))
            return std::nullopt;
        expected = qint64(st.size);
    }
    zip_file_t *file = zip_fopen_index(_archive, zip_uint64_t(index), 0);
    if (!file)
        return std::nullopt;
    QByteArray out;
    // The stored size is only a hint: the cap is enforced on what actually comes out.
    const qint64 chunk = 64 * 1024;
    qint64 used = 0;
    out.resize(expected >= 0 ? expected + 1 : chunk);
    bool ok = true;
    for (;;) {
        if (out.size() - used < 1)
            out.resize(qMin<qint64>(out.size() * 2, kMaxEntryBytes + 1));
        const qint64 room = out.size() - used;
        const zip_int64_t got = zip_fread(file, out.data() + used, zip_uint64_t(room));
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        used += got;
        if (used > kMaxEntryBytes) {
            ok = false;
            break;
        }
    }
    if (zip_fclose(file) != 0)
        ok = false;
    if (!ok)
        return std::nullopt;
    out.resize(used);
    return out;
}

} // namespace zelvo::kmz
