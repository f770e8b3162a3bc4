/*
 * Reads and rewrites ZIP archives held in memory. readWaylines tries the quick reader first and
 * opens a ZipReader on libzip when that reader gives no verdict; both ZipReader and callers with
 * their own archive handle inflate entries through readEntry, which enforces the size cap.
 * editArchive lets libzip work on a MemorySource, where new output gathers beside the old content
 * and replaces it on commit. Failed reads come back as empty optionals or a status, while failed
 * edits throw.
 */
#include "core/kmz/kmz_archive.h"
#include "core/kmz/kmz_fast_zip.h"

#include "core/errors/app_error.h"

#include <zip.h>

#include <memory>

#include <algorithm>
#include <cstdint>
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
        // A successful open hands the source to the archive; after a failed one it is still ours
        // to free.
        zip_source_free(source);
    }
    zip_error_fini(&error);
}

ZipReader::~ZipReader()
{
    // Discarding frees the archive, and the source it owns, without trying to write anything back.
    if (_archive)
        zip_discard(_archive);
}

// Gives 0 when the archive did not open, which also keeps findBySuffix from touching a null
// handle.
qint64 ZipReader::entryCount() const
{
    return _archive ? qint64(zip_get_num_entries(_archive, 0)) : 0;
}

// Needs an open archive. The raw flag returns the name bytes as stored, with no character set
// conversion.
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

// Only the name is folded, so the suffix must already be lower case. For "wpmz/WAYLINES.WPML" and
// "waylines.wpml" the comparison starts at byte 5 of 18.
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
        // Wraps libzip's own string without copying it; an owned copy is made just for the entry
        // that matches.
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
    return readEntry(_archive, index);
}

// Applies the cap twice: a declared size above it is refused before anything is inflated, and the
// bytes produced are counted as well.
std::optional<QByteArray> readEntry(zip *_archive, qint64 index, qint64 maxBytes)
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(_archive, zip_uint64_t(index), 0, &st) != 0)
        return std::nullopt;
    qint64 expected = -1;
    if (st.valid & ZIP_STAT_SIZE) {
        if (st.size > zip_uint64_t(maxBytes))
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
    // The extra byte leaves room for the read that reports the end. A 1000-byte entry gets 1001
    // bytes, so the closing read returns 0 without the buffer growing.
    out.resize(expected >= 0 ? expected + 1 : chunk);
    bool ok = true;
    for (;;) {
        // A read into zero room would return 0 and look like the end, so grow first. Growth stops
        // at maxBytes + 1, just enough for an oversized entry to show itself.
        if (out.size() - used < 1)
            out.resize(qMin<qint64>(out.size() * 2, maxBytes + 1));
        const qint64 room = out.size() - used;
        const zip_int64_t got = zip_fread(file, out.data() + used, zip_uint64_t(room));
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        used += got;
        if (used > maxBytes) {
            ok = false;
            break;
        }
    }
    // Reached after failed reads too, so the file is closed on every path out of the loop; an
    // error from closing also voids the result.
    if (zip_fclose(file) != 0)
        ok = false;
    if (!ok)
        return std::nullopt;
    out.resize(used);
    return out;
}

namespace {

// A seekable, writable ZIP source over two byte arrays: the archive as read, and the archive being
// written, which replaces it on commit.
struct MemorySource {
    QByteArray content;
    qint64 readPos = 0;
    QByteArray written;
    qint64 writePos = 0;
    // Holds the reason for a failed command until libzip fetches it with ZIP_SOURCE_ERROR.
    zip_error_t error;

    // libzip drives the source through this one function: len and data change meaning with cmd,
    // and -1 signals failure. Reading and writing keep separate positions, since libzip copies old
    // entries from content while it fills written.
    static zip_int64_t callback(void *userdata, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        auto *self = static_cast<MemorySource *>(userdata);
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            self->readPos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // A commit can swap in shorter content without moving readPos, hence the floor at 0.
            const qint64 available = std::max<qint64>(self->content.size() - self->readPos, 0);
            const qint64 n = std::min<qint64>(available, qint64(std::min<zip_uint64_t>(len, zip_uint64_t(INT64_MAX))));
            if (n > 0)
                std::memcpy(data, self->content.constData() + self->readPos, size_t(n));
            self->readPos += n;
            return n;
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto *st = static_cast<zip_stat_t *>(data);
            zip_stat_init(st);
            st->size = zip_uint64_t(self->content.size());
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&self->error, data, len);
        // Nothing to release: the state is a local variable of editArchive and outlives the
        // archive.
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SEEK: {
            // libzip decodes the offset and its origin from data and rejects targets outside the
            // content.
            const zip_int64_t pos = zip_source_seek_compute_offset(zip_uint64_t(self->readPos), zip_uint64_t(self->content.size()),
                                                                   data, len, &self->error);
            if (pos < 0)
                return -1;
            self->readPos = pos;
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return self->readPos;
        case ZIP_SOURCE_BEGIN_WRITE:
            self->written.clear();
            self->writePos = 0;
            return 0;
        case ZIP_SOURCE_WRITE: {
            // After a seek back, a write overwrites in place and the array grows only past its
            // end: with 12 bytes written, 4 bytes at position 10 extend it to 14, while 4 at
            // position 0 leave it at 12.
            const qint64 end = self->writePos + qint64(len);
            if (end > self->written.size())
                self->written.resize(end);
            std::memcpy(self->written.data() + self->writePos, data, size_t(len));
            self->writePos = end;
            return zip_int64_t(len);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            const zip_int64_t pos = zip_source_seek_compute_offset(zip_uint64_t(self->writePos), zip_uint64_t(self->written.size()),
                                                                   data, len, &self->error);
            if (pos < 0)
                return -1;
            self->writePos = pos;
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
            return self->writePos;
        case ZIP_SOURCE_COMMIT_WRITE:
            self->content = std::move(self->written);
            self->written.clear();
            return 0;
        case ZIP_SOURCE_ROLLBACK_WRITE:
            self->written.clear();
            return 0;
        // libzip removes an archive left without entries, so editArchive then returns an empty
        // array.
        case ZIP_SOURCE_REMOVE:
            self->content.clear();
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            // Without the write commands in this list libzip would treat the source as read-only.
            // The -1 ends the list.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                                  ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
                                                  ZIP_SOURCE_REMOVE, -1);
        default:
            zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

} // namespace

QByteArray editArchive(const QByteArray &bytes, const std::function<void(zip *archive)> &edit)
{
    MemorySource state;
    // Shares the caller's data; the edit replaces this array and leaves the caller's bytes as they
    // were.
    state.content = bytes;
    zip_error_init(&state.error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_function_create(&MemorySource::callback, &state, &error);
    if (!source) {
        zip_error_fini(&error);
        throw AppError(QStringLiteral("Cannot open the mission archive"));
    }
    zip_t *archive = zip_open_from_source(source, 0, &error);
    if (!archive) {
        const QString message = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        zip_source_free(source);
        zip_error_fini(&state.error);
        throw AppError(QStringLiteral("Not a readable mission archive: ") + message);
    }
    zip_error_fini(&error);
    try {
        edit(archive);
    } catch (...) {
        // Drops the pending changes before the callback's exception travels on.
        zip_discard(archive);
        zip_error_fini(&state.error);
        throw;
    }
    if (zip_close(archive) != 0) {
        // A failed close leaves the archive allocated, so its message is copied first and the
        // archive then discarded.
        const QString message = QString::fromUtf8(zip_strerror(archive));
        zip_discard(archive);
        zip_error_fini(&state.error);
        throw AppError(QStringLiteral("Cannot write the mission archive: ") + message);
    }
    zip_error_fini(&state.error);
    // Closing has committed the new archive into content by now; if the edit changed nothing,
    // these are the original bytes.
    return state.content;
}

WaylinesRead readWaylines(const QByteArray &kmzBytes, std::vector<char> &buffer, size_t &size, QString *error)
{
    // Cleared first so that every unsuccessful return leaves 0.
    size = 0;
    if (kmzBytes.isEmpty())
        return WaylinesRead::notArchive;
    // Any name ending in "waylines.wpml" also ends in "/waylines.wpml" or is that name: one test.
    const FastZipEntry quick = fastFindBySuffix(kmzBytes, "waylines.wpml");
    if (quick.status == FastZipEntry::Status::absent)
        return WaylinesRead::absent;
    // Once the quick reader has found the entry its result is final: failed inflation gives
    // unreadable with no second try through libzip. Any status other than absent or found falls
    // through to libzip.
    if (quick.status == FastZipEntry::Status::found) {
        const std::optional<size_t> read = fastReadEntry(quick, buffer, uint64_t(kMaxEntryBytes));
        if (!read)
            return WaylinesRead::unreadable;
        size = *read;
        return WaylinesRead::read;
    }
    ZipReader archive(kmzBytes);
    if (!archive.isOpen()) {
        if (error)
            *error = archive.errorText();
        return WaylinesRead::notArchive;
    }
    const std::optional<ZipEntryInfo> entry = archive.findBySuffix("waylines.wpml", false);
    if (!entry)
        return WaylinesRead::absent;
    const std::optional<QByteArray> bytes = archive.read(entry->index);
    if (!bytes)
        return WaylinesRead::unreadable;
    size = size_t(bytes->size());
    // The buffer grows but does not shrink, so the text ends at size, not at buffer.size(). The
    // spare byte is not set here.
    if (buffer.size() < size + 1)
        buffer.resize(size + 1);
    if (size > 0)
        std::memcpy(buffer.data(), bytes->constData(), size);
    return WaylinesRead::read;
}

// Folds every unsuccessful outcome, and an empty entry, into nullopt; callers that need the reason
// use readWaylines.
std::optional<QByteArray> readWaylinesEntry(const QByteArray &kmzBytes)
{
    std::vector<char> buffer;
    size_t size = 0;
    if (readWaylines(kmzBytes, buffer, size) != WaylinesRead::read || size == 0)
        return std::nullopt;
    return QByteArray(buffer.data(), qsizetype(size));
}

} // namespace zelvo::kmz
