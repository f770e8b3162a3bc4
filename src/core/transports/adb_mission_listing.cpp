// The ADB transport's mission catalogue reads: all mission folders of the waypoint roots, or one
// mission, in one device request, repairing on the way what an interrupted replace left.

#include "core/transports/adb_transport.h"

#include "core/transports/adb_scripts.h"
#include "core/transports/adb_transport_state.h"
#include "core/errors/app_error.h"

#include <QDateTime>
#include <QHash>

namespace zelvo {

using namespace adb_internal;

// ---------------------------------------------------------------------------------------------
// Batched reads for the mission catalogue: one process start per batch instead of per test, as
// each adb launch costs far more than the test it runs.

namespace {

QString flag(bool on)
{
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

[[noreturn]] void throwScriptFailure(const QString &serial, const QString &body, const QString &standardError, int exitCode)
{
    const QString text = standardError.trimmed();
    throw ProcessError(QStringLiteral("adb"), {QStringLiteral("-s"), serial, QStringLiteral("shell"), body},
                       text.isEmpty() ? QStringLiteral("ADB command failed") : text, exitCode != 0 ? exitCode : 1);
}

} // namespace

QString AdbTransport::_missionRepairFunction()
{
    return adb_scripts::assemble({"mission_repair"}, {{QStringLiteral("zb_tmp"), stagedSuffix}, {QStringLiteral("zb_old"), asideSuffix}});
}

QString AdbTransport::_missionLookupBody(bool withKmz, bool withPreview, bool repairLeftovers)
{
    QString body = adb_scripts::assemble({"stat_times"}, {{QStringLiteral("zb_repair"), flag(repairLeftovers)},
                                                           {QStringLiteral("zb_with_kmz"), flag(withKmz)},
                                                           {QStringLiteral("zb_with_preview"), flag(withPreview)}});
    if (repairLeftovers)
        body += _missionRepairFunction();
    return body + adb_scripts::assemble({"mission_lookup"});
}

QStringList AdbTransport::_repairNotes(const FramedOutput &out, const QStringList &roots)
{
    QStringList notes;
    for (const QStringList &record : out.recordsTagged(QStringLiteral("FIX"))) {
        bool ok = false;
        const qsizetype index = record.value(0).toLongLong(&ok);
        if (!ok || index < 0 || index >= roots.size() || record.size() < 3)
            continue;
        const QString root = roots.at(index);
        const QString uuid = record.at(1);
        const QString what = record.at(2);
        const QString folder = root + QLatin1Char('/') + uuid;
        if (what == QStringLiteral("back"))
            notes << QStringLiteral("put back ") + folder + QLatin1Char('/') + uuid + QStringLiteral(".kmz");
        else if (what == QStringLiteral("old"))
            notes << QStringLiteral("removed ") + folder + QStringLiteral("/.") + uuid + QStringLiteral(".kmz") + asideSuffix;
        else if (what == QStringLiteral("kmz"))
            notes << QStringLiteral("removed ") + folder + QStringLiteral("/.") + uuid + QStringLiteral(".kmz") + stagedSuffix;
        else
            notes << QStringLiteral("removed ") + root + QStringLiteral("/map_preview/") + uuid + QStringLiteral("/.") + uuid
                         + QLatin1Char('.') + what + stagedSuffix;
    }
    return notes;
}

std::shared_ptr<void> AdbTransport::holdDeviceWrites(const QString &serial)
{
    ++state().deviceWrites[serial];
    return std::shared_ptr<void>(nullptr, [serial](void *) {
        auto &writes = state().deviceWrites;
        if (--writes[serial] <= 0)
            writes.remove(serial);
    });
}

bool AdbTransport::deviceWritesInFlight(const QString &serial)
{
    return state().deviceWrites.value(serial) > 0;
}

void AdbTransport::forgetLeftoverCleanup(const QString &serial)
{
    state().cleanedLeftoverSerials.remove(serial);
}

QString AdbTransport::_leftoverCleanupFor(const QString &serial)
{
    auto &s = state();
    if (s.cleanedLeftoverSerials.contains(serial) || s.writesInFlight > 0 || deviceWritesInFlight(serial))
        return {};
    s.cleanedLeftoverSerials.insert(serial);
    logLine(QStringLiteral("[ADB] removing leftover temporary push files in /sdcard/Download on ") + serial);
    return _downloadLeftoverCleanup();
}

QString AdbTransport::_downloadLeftoverCleanup()
{
    return adb_scripts::assemble({"download_cleanup"});
}

QCoro::Task<AdbTransport::MissionRootScan> AdbTransport::scanMissionRoots(Device device, QStringList roots)
{
    MissionRootScan scan;
    scan.rootExists = QList<bool>(roots.size(), false);
    if (roots.isEmpty())
        co_return scan;
    // Per root, in a subshell inside it: shell globbing and tests only, and one stat per 400
    // paths for the times and sizes, so thousands of folders cost no process each.
    // What an interrupted replace left is repaired on the way (before the KMZ test, so a mission
    // whose KMZ was set aside is put back and listed), unless a replace of ours is under way.
    const bool repair = !deviceWritesInFlight(device.id);
    const QString body = _leftoverCleanupFor(device.id)
                         + adb_scripts::assemble({"stat_times"}, {{QStringLiteral("zb_repair"), flag(repair)}})
                         + (repair ? _missionRepairFunction() : QString()) + adb_scripts::assemble({"mission_scan"});
    const FramedOutput out = co_await runFramedScript(device.id, body, roots);
    if (out.exitCode != 0 && out.records.isEmpty())
        throwScriptFailure(device.id, body, out.standardError, out.exitCode);
    for (const QString &note : _repairNotes(out, roots))
        logLine(QStringLiteral("[ADB] cleanup of an earlier interrupted send on ") + device.id + QStringLiteral(": ") + note);
    scan.complete = out.complete;
    QHash<QString, qsizetype> entryIndex; // "<root> <uuid>"
    for (const QStringList &record : out.records) {
        const QString tag = record.value(0);
        bool ok = false;
        const qsizetype root = record.value(1).toLongLong(&ok);
        if (!ok || root < 0 || root >= roots.size())
            continue;
        if (tag == QStringLiteral("R")) {
            scan.rootExists[root] = true;
        } else if (tag == QStringLiteral("M") && record.size() == 4) {
            MissionFolderEntry entry;
            entry.root = root;
            entry.uuid = record.at(2);
            if (record.at(3) != QStringLiteral("-"))
                entry.previewExtension = QLatin1Char('.') + record.at(3);
            entryIndex.insert(QString::number(root) + QLatin1Char(' ') + entry.uuid, scan.entries.size());
            scan.entries << entry;
        }
    }
    for (const QStringList &record : out.recordsTagged(QStringLiteral("S"))) {
        // root, mtime, size, relative path ("<uuid>/<uuid>.kmz" or "<uuid>")
        if (record.size() != 4)
            continue;
        const QString path = record.at(3);
        const QString uuid = path.section(QLatin1Char('/'), 0, 0);
        const auto it = entryIndex.constFind(record.at(0) + QLatin1Char(' ') + uuid);
        if (it == entryIndex.cend())
            continue;
        MissionFolderEntry &entry = scan.entries[*it];
        if (path.contains(QLatin1Char('/'))) {
            entry.kmzModified = timeFromSeconds(record.at(1));
            bool ok = false;
            const qint64 size = record.at(2).toLongLong(&ok);
            if (ok)
                entry.kmzSize = size;
        } else {
            entry.folderModified = timeFromSeconds(record.at(1));
        }
    }
    co_return scan;
}

std::optional<AdbTransport::MissionLookup> AdbTransport::_parseMissionLookup(const FramedOutput &out, const QString &uuid,
                                                                            bool withKmz, bool withPreview)
{
    const QList<QStringList> hits = out.recordsTagged(QStringLiteral("M"));
    if (hits.isEmpty())
        return std::nullopt;
    MissionLookup lookup;
    lookup.entry.root = hits.first().value(0).toLongLong();
    lookup.entry.uuid = uuid;
    if (hits.first().value(2) != QStringLiteral("-"))
        lookup.entry.previewExtension = QLatin1Char('.') + hits.first().value(2);
    for (const QStringList &record : out.recordsTagged(QStringLiteral("S"))) {
        if (record.size() != 4)
            continue;
        if (record.at(3).contains(QLatin1Char('/'))) {
            lookup.entry.kmzModified = timeFromSeconds(record.at(1));
            bool ok = false;
            const qint64 size = record.at(2).toLongLong(&ok);
            if (ok)
                lookup.entry.kmzSize = size;
        } else {
            lookup.entry.folderModified = timeFromSeconds(record.at(1));
        }
    }
    if (withKmz) {
        const auto bytes = out.files.value(0);
        if (bytes && !bytes->isEmpty())
            lookup.kmzBytes = bytes;
    }
    if (withPreview && lookup.entry.previewExtension) {
        const auto bytes = out.files.value(1);
        if (bytes && !bytes->isEmpty())
            lookup.previewBytes = bytes;
    }
    return lookup;
}

QCoro::Task<std::optional<AdbTransport::MissionLookup>> AdbTransport::lookupMission(Device device, QString uuid,
                                                                                    QStringList roots, bool withKmz)
{
    // The UUID goes in as the first argument; the roots follow.
    const QString body = _leftoverCleanupFor(device.id) + _missionLookupBody(withKmz, false, !deviceWritesInFlight(device.id));
    QStringList arguments = roots;
    arguments.prepend(uuid);
    const FramedOutput out = co_await runFramedScript(device.id, body, arguments);
    if (out.exitCode != 0 && !out.complete)
        throwScriptFailure(device.id, body, out.standardError, out.exitCode);
    for (const QString &note : _repairNotes(out, roots))
        logLine(QStringLiteral("[ADB] cleanup of an earlier interrupted send on ") + device.id + QStringLiteral(": ") + note);
    const std::optional<MissionLookup> lookup = _parseMissionLookup(out, uuid, withKmz);
    co_return lookup;
}

QCoro::Task<QList<std::optional<QByteArray>>> AdbTransport::readFilesBytes(Device device, QStringList paths)
{
    QList<std::optional<QByteArray>> results(paths.size());
    if (paths.isEmpty())
        co_return results;
    const FramedOutput out = co_await runFramedScript(device.id, QStringLiteral("zb_cat \"$zb_base\" \"$@\""), paths);
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const auto bytes = out.files.value(i);
        if (bytes && !bytes->isEmpty())
            results[i] = bytes;
    }
    co_return results;
}

} // namespace zelvo
