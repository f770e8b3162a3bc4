// The ADB transport's mission catalogue reads: all mission folders of the waypoint roots, or one
// mission, in one device request, repairing on the way what an interrupted replace left.

#include "core/transports/adb_transport.h"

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

// A whole mission-UUID name as a shell pattern (8-4-4-4-12 hex digits of either case); spelled
// out because ranges in brackets follow the device's locale.
QString uuidShellPattern()
{
    const QString hex = QStringLiteral("[0123456789ABCDEFabcdef]");
    QString pattern;
    for (const int group : {8, 4, 4, 4, 12}) {
        if (!pattern.isEmpty())
            pattern += QLatin1Char('-');
        pattern += hex.repeated(group);
    }
    return pattern;
}

// The lines of a stat over mission paths relative to their root: "<root> <mtime> <size> <path>".
const char *const kStatTimesFunction
    = "zb_times() { stat -c \"$zb_m T S $zb_ri %Y %s %n\" \"$@\" 2>/dev/null; [ $? -ne 127 ] || toybox stat -c \"$zb_m T S $zb_ri %Y %s %n\" \"$@\" 2>/dev/null; }\n";

std::optional<QDateTime> secondsToTime(const QString &text)
{
    bool ok = false;
    const qint64 seconds = text.trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime);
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
    const QString s = stagedSuffix;
    const QString a = asideSuffix;
    // A set-aside KMZ goes back when the new files were not all in place (the KMZ is missing or
    // a staged preview is still waiting); otherwise the commit got past its moves and it is only
    // removed. Then the staged files go.
    return QStringLiteral("zb_fix() {\n"
                          "  zb_o=\"$1/$2/.$2.kmz") + a + QStringLiteral("\"; zb_w=0\n"
                          "  for zb_e in jpg jpeg png; do [ ! -f \"$1/map_preview/$2/.$2.$zb_e") + s + QStringLiteral("\" ] || zb_w=1; done\n"
                          "  if [ -f \"$zb_o\" ]; then\n"
                          "    if [ ! -f \"$1/$2/$2.kmz\" ] || [ $zb_w = 1 ]; then mv -f \"$zb_o\" \"$1/$2/$2.kmz\" && zb_rec FIX $3 \"$2\" back\n"
                          "    else rm -f \"$zb_o\" && zb_rec FIX $3 \"$2\" old; fi\n"
                          "  fi\n"
                          "  [ ! -e \"$1/$2/.$2.kmz") + s + QStringLiteral("\" ] || { rm -f \"$1/$2/.$2.kmz") + s + QStringLiteral("\" && zb_rec FIX $3 \"$2\" kmz; }\n"
                          "  for zb_e in jpg jpeg png; do [ ! -e \"$1/map_preview/$2/.$2.$zb_e") + s
           + QStringLiteral("\" ] || { rm -f \"$1/map_preview/$2/.$2.$zb_e") + s + QStringLiteral("\" && zb_rec FIX $3 \"$2\" $zb_e; }; done\n"
                          "  return 0\n}\n");
}

QString AdbTransport::_missionLookupBody(bool withKmz, bool withPreview, bool repairLeftovers)
{
    QString body = QString::fromLatin1(kStatTimesFunction) + QStringLiteral("u=$1; shift\n");
    if (repairLeftovers)
        body += _missionRepairFunction() + QStringLiteral("zb_ri=0\nfor r; do zb_fix \"$r\" \"$u\" $zb_ri; zb_ri=$((zb_ri+1)); done\n");
    body += QStringLiteral("zb_ri=0\nfor r; do\n"
                           "  if [ -f \"$r/$u/$u.kmz\" ]; then\n"
                           "    p=-; for e in jpg jpeg png; do if [ -f \"$r/map_preview/$u/$u.$e\" ]; then p=$e; break; fi; done\n"
                           "    zb_rec M $zb_ri H $p\n"
                           "    (cd \"$r\" && zb_times \"$u/$u.kmz\" \"$u\")\n");
    if (withKmz)
        body += QStringLiteral("    zb_file 0 \"$r/$u/$u.kmz\"\n");
    if (withPreview)
        body += QStringLiteral("    [ \"$p\" = - ] || zb_file 1 \"$r/map_preview/$u/$u.$p\"\n");
    body += QStringLiteral("    break\n  fi\n  zb_ri=$((zb_ri+1))\ndone\n:");
    return body;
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
    return QStringLiteral("rm -f /sdcard/Download/.zelvobridge_push_*.tmp 2>/dev/null\n");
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
    const QString body = _leftoverCleanupFor(device.id) + QString::fromLatin1(kStatTimesFunction)
                         + (repair ? _missionRepairFunction() : QString())
                         + QStringLiteral("zb_ri=$zb_base\nfor r; do\n"
                                          "  if [ -d \"$r\" ]; then zb_rec R $zb_ri; (\n"
                                          "    cd \"$r\" 2>/dev/null || exit 0\n    set --\n"
                                          "    for d in *; do\n      [ -d \"$d\" ] || continue\n"
                                          "      case \"$d\" in ")
                         + uuidShellPattern()
                         + QStringLiteral(") ;; *) continue;; esac\n")
                         + (repair ? QStringLiteral("      zb_fix . \"$d\" $zb_ri\n") : QString())
                         + QStringLiteral("      [ -f \"$d/$d.kmz\" ] || continue\n"
                                          "      p=-; for e in jpg jpeg png; do if [ -f \"map_preview/$d/$d.$e\" ]; then p=$e; break; fi; done\n"
                                          "      zb_rec M $zb_ri \"$d\" $p\n"
                                          "      set -- \"$@\" \"$d/$d.kmz\" \"$d\"\n"
                                          "      if [ $# -ge 400 ]; then zb_times \"$@\"; set --; fi\n"
                                          "    done\n    [ $# -eq 0 ] || zb_times \"$@\"\n  ); fi\n"
                                          "  zb_ri=$((zb_ri+1))\ndone");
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
            entry.kmzModified = secondsToTime(record.at(1));
            bool ok = false;
            const qint64 size = record.at(2).toLongLong(&ok);
            if (ok)
                entry.kmzSize = size;
        } else {
            entry.folderModified = secondsToTime(record.at(1));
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
            lookup.entry.kmzModified = secondsToTime(record.at(1));
            bool ok = false;
            const qint64 size = record.at(2).toLongLong(&ok);
            if (ok)
                lookup.entry.kmzSize = size;
        } else {
            lookup.entry.folderModified = secondsToTime(record.at(1));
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
