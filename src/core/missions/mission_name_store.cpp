/*
 * Keeps a list of names for KMZ files in a JSON file and looks them up by uuid and SHA-256 digest
 * together, so changed bytes do not inherit a name. Records stand oldest first, and _newestByKey
 * holds positions in that list, so it must be rebuilt whenever the list changes. Recording reloads
 * the file, changes the list, rebuilds the index and saves everything. Lookups use only what is in
 * memory, so records written by another process appear after the next load.
 */
#include "core/missions/mission_name_store.h"

#include "core/errors/app_error.h"
#include "core/models/mission.h"
#include "core/platform/safe_file_write.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace zelvo {

namespace {

// Counted in UTF-16 units and applied both when loading and when recording.
constexpr qsizetype kMaxNameLength = 255;
// The length of a SHA-256 digest. Checking it also rejects the empty array that fileSha256 returns
// on failure.
constexpr int kDigestBytes = 32;

// "/d/X/X.kmz" gives "/d/X". Without a slash, or with one only at the start, the path is returned
// as it is.
QString folderOf(const QString &kmzPath)
{
    const qsizetype slash = kmzPath.lastIndexOf(QLatin1Char('/'));
    return slash > 0 ? kmzPath.left(slash) : kmzPath;
}

} // namespace

MissionNameStore::MissionNameStore(QString file) : _file(std::move(file))
{
    _load();
}

QString MissionNameStore::fileForVersionRoot(const QString &versionStoreRoot)
{
    return versionStoreRoot + QStringLiteral("/mission_names.json");
}

// "/m/ab12.kmz" gives "AB12". Upper case is the form in which records store the uuid.
QString MissionNameStore::uuidOfKmzPath(const QString &kmzPath)
{
    QString name = kmzPath.mid(kmzPath.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.endsWith(QStringLiteral(".kmz"), Qt::CaseInsensitive))
        name.chop(4);
    return name.toUpper();
}

// The file is hashed as a stream, so a large KMZ is not held in memory.
QByteArray MissionNameStore::fileSha256(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {};
    return hash.result();
}

QString MissionNameStore::_key(const QString &uuid, const QByteArray &sha256)
{
    return uuid.toUpper() + QLatin1Char('|') + QString::fromLatin1(sha256.toHex());
}

void MissionNameStore::reload()
{
    _load();
}

void MissionNameStore::_load()
{
    // Cleared before opening, so a missing, oversized or broken file leaves an empty store and not
    // stale records.
    _records.clear();
    QFile file(_file);
    // The file is ours, but it sits in the user's folder: read it as untrusted, and a broken
    // one only costs the names.
    if (file.open(QIODevice::ReadOnly) && file.size() <= kMaxFileBytes) {
        const QJsonArray entries = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("entries")).toArray();
        for (const QJsonValue &value : entries) {
            const QJsonObject entry = value.toObject();
            MissionNameRecord record;
            record.deviceId = entry.value(QStringLiteral("device")).toString();
            record.folder = entry.value(QStringLiteral("folder")).toString();
            record.uuid = entry.value(QStringLiteral("uuid")).toString().toUpper();
            record.name = entry.value(QStringLiteral("name")).toString().left(kMaxNameLength);
            record.sha256 = QByteArray::fromHex(entry.value(QStringLiteral("sha256")).toString().toLatin1());
            record.recordedAt = QDateTime::fromMSecsSinceEpoch(qint64(entry.value(QStringLiteral("atMs")).toDouble()));
            // fromHex skips characters that are not hex digits, so a damaged digest usually shows
            // up here as a wrong length.
            if (record.uuid.isEmpty() || record.name.trimmed().isEmpty() || record.sha256.size() != kDigestBytes)
                continue;
            _records.append(record);
        }
        // Removes from the front, where the oldest records are.
        if (_records.size() > maxEntries)
            _records.remove(0, _records.size() - maxEntries);
    }
    _index();
}

// A later record overwrites an earlier one with the same key, so the newest name wins when several
// devices or folders hold the same mission.
void MissionNameStore::_index()
{
    _newestByKey.clear();
    for (qsizetype i = 0; i < _records.size(); ++i)
        _newestByKey.insert(_key(_records.at(i).uuid, _records.at(i).sha256), i);
}

void MissionNameStore::_save() const
{
    QJsonArray entries;
    for (const MissionNameRecord &record : _records) {
        entries.append(QJsonObject{
            {QStringLiteral("device"), record.deviceId},
            {QStringLiteral("folder"), record.folder},
            {QStringLiteral("uuid"), record.uuid},
            {QStringLiteral("name"), record.name},
            {QStringLiteral("sha256"), QString::fromLatin1(record.sha256.toHex())},
            {QStringLiteral("atMs"), double(record.recordedAt.toMSecsSinceEpoch())},
        });
    }
    const QJsonObject root{{QStringLiteral("version"), 1}, {QStringLiteral("entries"), entries}};
    // The folder may not exist yet at the first save.
    QDir().mkpath(QFileInfo(_file).absolutePath());
    writeFileReplacing(_file, QJsonDocument(root).toJson(QJsonDocument::Compact));
}

void MissionNameStore::record(const QString &deviceId, const QString &kmzPath, const QString &localName,
                              const QByteArray &sha256)
{
    const QString name = localName.trimmed().left(kMaxNameLength);
    // Tested before the reload, so a rejected call touches neither the list nor the file.
    if (name.isEmpty() || sha256.size() != kDigestBytes || kmzPath.isEmpty())
        return;
    // Another window or the command line may have recorded since this store was read.
    _load();
    MissionNameRecord record;
    record.deviceId = deviceId;
    record.folder = folderOf(kmzPath);
    record.uuid = uuidOfKmzPath(kmzPath);
    record.name = name;
    record.sha256 = sha256;
    record.recordedAt = QDateTime::currentDateTime();
    // One record per mission folder and digest: the new one replaces an older twin.
    _records.removeIf([&](const MissionNameRecord &r) {
        // The name is not compared, so recording again under a new name replaces the old one.
        // Appending afterwards keeps the newest last, as trimming and the index expect.
        return r.deviceId == record.deviceId && r.folder == record.folder && r.sha256 == record.sha256;
    });
    _records.append(record);
    if (_records.size() > maxEntries)
        _records.remove(0, _records.size() - maxEntries);
    _index();
    _save();
}

// Carries a known name over to another device or folder: if uuid and digest match a record, the
// name is recorded again for this place. Without a match nothing is written.
std::optional<QString> MissionNameStore::recordKnownDigest(const QString &deviceId, const QString &kmzPath,
                                                           const QByteArray &sha256)
{
    _load();
    // The result holds its own copy of the name, which matters because record() reloads and clears
    // the list.
    const auto name = nameFor(kmzPath, sha256);
    if (name)
        record(deviceId, kmzPath, *name, sha256);
    return name;
}

std::optional<QString> MissionNameStore::nameFor(const QString &kmzPath, const QByteArray &sha256) const
{
    return _nameForUuid(uuidOfKmzPath(kmzPath), sha256);
}

std::optional<QString> MissionNameStore::_nameForUuid(const QString &uuid, const QByteArray &sha256) const
{
    if (sha256.size() != kDigestBytes)
        return std::nullopt;
    const auto it = _newestByKey.constFind(_key(uuid, sha256));
    if (it == _newestByKey.constEnd())
        return std::nullopt;
    return _records.at(*it).name;
}

// Ignores the digest, so true means that some name was recorded for the uuid, not that it fits the
// present bytes.
bool MissionNameStore::knowsUuid(const QString &uuid) const
{
    const QString wanted = uuid.toUpper();
    return std::any_of(_records.cbegin(), _records.cend(), [&](const MissionNameRecord &r) { return r.uuid == wanted; });
}

std::optional<QString> MissionNameStore::nameFor(const Mission &mission) const
{
    // Falls back to the file name when the mission has no uuid. A digest that is not 32 bytes long
    // gives no name.
    return _nameForUuid(mission.uuid.isEmpty() ? uuidOfKmzPath(mission.kmzPath) : mission.uuid, mission.kmzSha256);
}

} // namespace zelvo
