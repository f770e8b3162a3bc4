#pragma once
// The local file names behind device missions. The flight app keeps every mission under a UUID;
// when the program puts a file there (a send, a restore) or takes one from there (a download) it
// remembers, per device and mission folder, the local file's name and the digest of the KMZ
// bytes. A device mission whose KMZ still has one of those digests is shown under that name; one
// that the flight app re-saved has another digest and goes back to its UUID.
//
// One small JSON file beside the mission version store, rewritten whole through a temporary
// sibling. Bounded: the newest kMaxEntries records are kept.

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace zelvo {

struct Mission;

struct MissionNameRecord {
    QString deviceId;
    QString folder;        // the mission's folder on the device
    QString uuid;          // upper case
    QString name;          // the local file name, with its extension
    QByteArray sha256;     // raw digest of the KMZ bytes
    QDateTime recordedAt;
};

class MissionNameStore {
public:
    static constexpr int kMaxEntries = 2000;
    static constexpr qsizetype kMaxFileBytes = 4 * 1024 * 1024;

    // `file` is the store's JSON file; it need not exist yet.
    explicit MissionNameStore(QString file);
    // The file that belongs to a version store's folder.
    static QString fileForVersionRoot(const QString &versionStoreRoot);

    QString file() const { return _file; }
    // The bound (tests use a small one).
    int maxEntries = kMaxEntries;

    // Remembers that the mission folder now holds the KMZ with this digest, taken from (or sent
    // from) the local file `localName`. Throws FileSystemError when the file cannot be written;
    // the records in memory are updated regardless.
    void record(const QString &deviceId, const QString &kmzPath, const QString &localName, const QByteArray &sha256);
    // Like record, with the name that some earlier record gave the same digest of the same
    // mission (a restored version). Nothing is recorded when none did. Answers the name.
    std::optional<QString> recordKnownDigest(const QString &deviceId, const QString &kmzPath, const QByteArray &sha256);

    // The name of a device mission: the newest record of the same mission UUID whose digest is
    // the mission's (the same phone reached over another connection has other paths, the same
    // UUID). nullopt when the mission's digest is unknown or matches none.
    std::optional<QString> nameFor(const Mission &mission) const;
    std::optional<QString> nameFor(const QString &kmzPath, const QByteArray &sha256) const;

    // Whether any record names a mission of this UUID (worth reading its KMZ for the digest).
    bool knowsUuid(const QString &uuid) const;
    QList<MissionNameRecord> records() const { return _records; }
    // Reads the file again (another process may have written it).
    void reload();

    // The raw SHA-256 of a local file, empty when it cannot be read.
    static QByteArray fileSha256(const QString &path);
    // The mission folder's UUID as the flight app names it: the KMZ's base name.
    static QString uuidOfKmzPath(const QString &kmzPath);

private:
    void _load();
    void _index();
    void _save() const;
    std::optional<QString> _nameForUuid(const QString &uuid, const QByteArray &sha256) const;
    static QString _key(const QString &uuid, const QByteArray &sha256);

    QString _file;
    QList<MissionNameRecord> _records;       // oldest first
    QHash<QString, qsizetype> _newestByKey;  // uuid|digest -> index in _records
};

} // namespace zelvo
