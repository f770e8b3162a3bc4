#pragma once
// Read-only view of a ZIP archive held in memory, shared by the KMZ readers.

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

struct zip;
struct zip_source;

namespace zelvo::kmz {

// No entry may inflate beyond this: a mission's markup is a few hundred kilobytes at most,
// and a crafted archive must not be able to exhaust memory.
inline constexpr qint64 kMaxEntryBytes = 64LL * 1024 * 1024;
// Nor may a whole KMZ file: a local file past this is not read and is not a mission.
inline constexpr qint64 kMaxKmzFileBytes = 64LL * 1024 * 1024;

struct ZipEntryInfo {
    qint64 index = 0;
    QByteArray name;     // as stored
    bool isDirectory = false;
};

class ZipReader {
public:
    // The bytes must outlive the reader (no copy is made).
    explicit ZipReader(const QByteArray &bytes);
    ~ZipReader();
    ZipReader(const ZipReader &) = delete;
    ZipReader &operator=(const ZipReader &) = delete;

    bool isOpen() const { return _archive != nullptr; }
    QString errorText() const { return _error; }

    qint64 entryCount() const;
    std::optional<ZipEntryInfo> entry(qint64 index) const;

    // First entry whose lower-cased name ends with the given suffix ("waylines.wpml").
    std::optional<ZipEntryInfo> findBySuffix(const char *lowerSuffix, bool filesOnly) const;

    // Uncompressed bytes; nullopt when the entry is damaged, encrypted, uses an unsupported
    // method or inflates past kMaxEntryBytes.
    std::optional<QByteArray> read(qint64 index) const;

    zip *handle() const { return _archive; }

private:
    zip *_archive = nullptr;
    QString _error;
};

// The same for an archive opened elsewhere (for instance one being edited).
std::optional<QByteArray> readEntry(zip *archive, qint64 index, qint64 maxBytes = kMaxEntryBytes);

// Edits an archive held in memory and returns the bytes written back. libzip copies the entries
// that the edit leaves alone without inflating them. Backed by our own writable memory source
// rather than libzip's buffer source, whose in-place writing frees memory it does not own in the
// libzip of Debian 12. Throws AppError when the bytes are not a readable archive or cannot
// be written.
QByteArray editArchive(const QByteArray &bytes, const std::function<void(zip *archive)> &edit);

// How reading the waylines entry of a KMZ ended.
enum class WaylinesRead { notArchive, absent, unreadable, read };

// The one way every reader (inspection, details, preview, the waylines text) reaches the first
// entry whose name ends in "waylines.wpml", any case: the quick reader for plainly laid-out
// archives, libzip for the rest, so that each gives libzip's answer at the quick reader's cost.
// The entry is inflated into buffer (kept by the caller, reused, grown as needed, with a spare
// byte after the text) and its length put in size (0 for an empty entry). error, when given,
// receives libzip's reason for notArchive.
WaylinesRead readWaylines(const QByteArray &kmzBytes, std::vector<char> &buffer, size_t &size,
                          QString *error = nullptr);

// The bytes of the first entry whose name ends in "waylines.wpml" (any case), or nullopt when the
// archive is unreadable, has no such entry, or the entry is empty.
std::optional<QByteArray> readWaylinesEntry(const QByteArray &kmzBytes);

// Does the name end with suffix, ignoring ASCII case of the name?
bool endsWithLower(const QByteArray &name, const char *lowerSuffix);

} // namespace zelvo::kmz
