#include "core/transports/adb_mission_writer.h"

#include "core/errors/app_error.h"
#include "core/log/startup_diagnostics.h"
#include "core/missions/mission_write_error.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <atomic>

namespace zelvo {

namespace {

const QString kBesideSuffix = QStringLiteral(".zelvobridge_tmp");
const QString kAsideSuffix = QStringLiteral(".zelvobridge_old");

void logLine(const QString &line)
{
    StartupDiagnostics::instance().post(line);
}

QString q(const QString &text)
{
    return AdbTransport::_shellQuote(text);
}

QString parentOf(const QString &path)
{
    return AdbTransport::_parentDirectory(path);
}

// Shell helpers shared by the scripts: modification time and size of a file, with the toybox and
// wc fallbacks of devices whose stat is missing.
const QString kHelpers = QStringLiteral(
    "m() { if [ -e \"$1\" ]; then (stat -c %Y \"$1\" || toybox stat -c %Y \"$1\") 2>/dev/null; fi; }; "
    "sz() { (stat -c %s \"$1\" || toybox stat -c %s \"$1\" || wc -c < \"$1\") 2>/dev/null; }; ");

std::optional<QDateTime> parseTime(const QString &text)
{
    bool ok = false;
    const qint64 seconds = text.trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime);
}

QString errorTextOf(const ProcessOutcome &outcome)
{
    const QString err = outcome.standardError.trimmed();
    return err.isEmpty() ? outcome.standardOutput.trimmed() : err;
}

QString downloadCopyPath()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("/sdcard/Download/.zelvobridge_push_") + QString::number(QDateTime::currentMSecsSinceEpoch())
           + QLatin1Char('_') + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('_')
           + QString::number(++counter) + QStringLiteral(".tmp");
}

// Reads "ZBF <size>\n" followed by that many bytes at `at`; false when out of step.
bool readFrame(const QByteArray &bytes, qsizetype &at, QByteArray &payload)
{
    const qsizetype end = bytes.indexOf('\n', at);
    if (end < 0)
        return false;
    const QByteArray header = bytes.mid(at, end - at).trimmed();
    if (!header.startsWith("ZBF "))
        return false;
    bool ok = false;
    const qsizetype size = header.mid(4).trimmed().toLongLong(&ok);
    if (!ok || size < 0 || end + 1 + size > bytes.size())
        return false;
    payload = bytes.mid(end + 1, size);
    at = end + 1 + size;
    return true;
}

QByteArray nextLine(const QByteArray &bytes, qsizetype &at)
{
    const qsizetype end = bytes.indexOf('\n', at);
    if (end < 0) {
        const QByteArray rest = bytes.mid(at);
        at = bytes.size();
        return rest;
    }
    const QByteArray line = bytes.mid(at, end - at);
    at = end + 1;
    return line;
}

} // namespace

QString AdbMissionWriter::besideName(const QString &target)
{
    return parentOf(target) + QStringLiteral("/.") + AdbTransport::_basename(target) + kBesideSuffix;
}

QString AdbMissionWriter::asideName(const QString &target)
{
    return parentOf(target) + QStringLiteral("/.") + AdbTransport::_basename(target) + kAsideSuffix;
}

bool AdbMissionWriter::isConnectionLoss(const QString &text)
{
    const QString lower = text.toLower();
    for (const char *phrase : {"couldn't read from device", "device offline", "not found", "no devices/emulators",
                               "connection reset", "protocol fault", "device still connecting", "closed",
                               "timed out after"}) {
        if (lower.contains(QLatin1String(phrase)))
            return true;
    }
    return false;
}

// The answer of the reading script; `complete` tells whether it reached its end marker (a
// shorter answer means the device stopped answering part-way).
AdbMissionWriter::Current AdbMissionWriter::parseCurrent(const QByteArray &bytes, const QString &uuid,
                                                         const QStringList &roots, bool &complete)
{
    Current current;
    qsizetype at = 0;
    complete = false;
    while (at < bytes.size()) {
        const QByteArray line = nextLine(bytes, at).trimmed();
        if (line.startsWith("ZBREC ")) {
            current.recoveryNotes << QString::fromUtf8(line.mid(6));
            continue;
        }
        if (line == "ZB0") {
            complete = nextLine(bytes, at).trimmed() == "ZBEND";
            break;
        }
        if (line.startsWith("ZB1|")) {
            const QStringList fields = QString::fromUtf8(line).split(QLatin1Char('|'));
            bool ok = false;
            const int index = fields.value(1).toInt(&ok);
            if (fields.size() != 5 || !ok || index < 1 || index > roots.size())
                break;
            Mission mission;
            mission.uuid = uuid;
            const QString root = roots.at(index - 1);
            mission.kmzPath = root + QLatin1Char('/') + uuid + QLatin1Char('/') + uuid + QStringLiteral(".kmz");
            auto time = parseTime(fields.at(2));
            if (!time)
                time = parseTime(fields.at(3));
            mission.modifiedAt = time ? *time : missingMissionTime();
            const QString ext = fields.at(4).trimmed();
            if (!ext.isEmpty()) {
                mission.previewPath = root + QStringLiteral("/map_preview/") + uuid + QLatin1Char('/') + uuid
                                      + QLatin1Char('.') + ext;
                mission.hasPreview = true;
            }
            if (!readFrame(bytes, at, current.kmz))
                break;
            if (mission.hasPreview && !readFrame(bytes, at, current.preview))
                break;
            current.mission = mission;
            complete = nextLine(bytes, at).trimmed() == "ZBEND";
            break;
        }
        if (line == "ZBEND")
            break; // a mission header must come first
    }
    return current;
}

AdbMissionWriter::Current AdbMissionWriter::finishRead(const ProcessOutcome &outcome, const QStringList &args,
                                                       const QString &serial, const QString &uuid, const QStringList &roots)
{
    bool complete = false;
    Current current = parseCurrent(outcome.standardOutputBytes, uuid, roots, complete);
    for (const QString &note : current.recoveryNotes)
        logLine(QStringLiteral("[ADB] cleanup of an earlier interrupted send on ") + serial + QStringLiteral(": ") + note);
    if (complete)
        return current;
    QString message = QStringLiteral("The device stopped answering while the mission was read");
    if (outcome.exitCode != 0 || !outcome.standardError.trimmed().isEmpty())
        message = errorTextOf(outcome);
    if (message.isEmpty())
        message = QStringLiteral("ADB command failed");
    throw ProcessError(QStringLiteral("adb"), args, message, outcome.exitCode == 0 ? 1 : outcome.exitCode);
}

AdbMissionWriter::CommitAnswer AdbMissionWriter::parseCommit(const QString &output, const CommitPlan &plan)
{
    CommitAnswer answer;
    for (const QString &raw : output.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QStringLiteral("ZBV "))) {
            answer.verified << line.mid(4);
        } else if (line.startsWith(QStringLiteral("ZBFAIL "))) {
            answer.failed = line.mid(7);
        } else if (line == QStringLiteral("ZBOK")) {
            answer.ok = true;
        } else if (line.startsWith(QStringLiteral("ZBM|"))) {
            const QStringList fields = line.split(QLatin1Char('|'));
            if (fields.size() != 4)
                continue;
            Mission m;
            m.uuid = plan.uuid;
            m.kmzPath = plan.kmz.target;
            auto time = parseTime(fields.at(1));
            if (!time)
                time = parseTime(fields.at(2));
            m.modifiedAt = time ? *time : missingMissionTime();
            if (!fields.at(3).isEmpty()) {
                m.previewPath = plan.root + QStringLiteral("/map_preview/") + plan.uuid + QLatin1Char('/') + plan.uuid
                                + QLatin1Char('.') + fields.at(3);
                m.hasPreview = true;
            }
            answer.mission = m;
        }
    }
    return answer;
}

Mission AdbMissionWriter::finishCommit(const ProcessOutcome &outcome, const QStringList &args, const QString &serial,
                                       const CommitPlan &plan)
{
    const CommitAnswer answer = parseCommit(outcome.standardOutput, plan);
    for (const QString &line : answer.verified)
        logLine(QStringLiteral("[ADB] staged file verified on ") + serial + QStringLiteral(": ") + line);
    if (answer.ok && answer.mission && outcome.exitCode == 0) {
        QString what = plan.kmz.target;
        if (plan.preview)
            what += QStringLiteral(" + ") + plan.preview->target;
        logLine(QStringLiteral("[ADB] mission files replaced on ") + serial + QStringLiteral(": ") + what);
        return *answer.mission;
    }
    const int exitCode = outcome.exitCode == 0 ? 1 : outcome.exitCode;
    const QString detail = errorTextOf(outcome);
    if (!answer.failed && outcome.standardOutput.trimmed().isEmpty() && isConnectionLoss(outcome.standardError)) {
        // adb could not reach the device at all: the script never ran.
        throw MissionCommitError(args, detail, exitCode, true);
    }
    if (answer.failed) {
        QString message = QStringLiteral("The device refused the mission replace (") + *answer.failed + QLatin1Char(')');
        const QString deviceText = outcome.standardError.trimmed();
        if (!deviceText.isEmpty())
            message += QStringLiteral(": ") + deviceText;
        throw MissionCommitError(args, message, exitCode, *answer.failed != QStringLiteral("rollback"));
    }
    // No verdict: the connection broke while the script ran. Before the moves nothing changed,
    // after them the mission is new; the next contact puts back a half-finished one.
    throw MissionCommitError(args, detail.isEmpty() ? QStringLiteral("The device stopped answering during the mission replace") : detail,
                             exitCode, false);
}

QCoro::Task<AdbMissionWriter::Current> AdbMissionWriter::readCurrent(Device device, QString uuid, QStringList roots)
{
    QStringList quotedRoots;
    for (const QString &root : roots)
        quotedRoots << q(root);
    const QString rootList = quotedRoots.join(QLatin1Char(' '));
    // Leftovers first: a set-aside KMZ goes back when the new files were not all in place (the
    // KMZ is missing or a staged preview is still waiting), otherwise it is only removed.
    const QString script
        = QStringLiteral("{ ") + kHelpers + QStringLiteral("U=") + q(uuid) + QStringLiteral("; for r in ") + rootList
          + QStringLiteral("; do d=\"$r/$U\"; k=\"$d/$U.kmz\"; o=\"$d/.$U.kmz") + kAsideSuffix
          + QStringLiteral("\"; pd=\"$r/map_preview/$U\"; w=0; for e in jpg jpeg png; do if [ -f \"$pd/.$U.$e") + kBesideSuffix
          + QStringLiteral("\" ]; then w=1; fi; done; if [ -f \"$o\" ]; then if [ ! -f \"$k\" ] || [ $w = 1 ]; then "
                           "mv -f \"$o\" \"$k\" && echo \"ZBREC put back $U.kmz\"; else rm -f \"$o\" && echo \"ZBREC removed "
                           "$o\"; fi; fi; for f in \"$d/.$U.kmz")
          + kBesideSuffix + QStringLiteral("\" \"$pd/.$U.jpg") + kBesideSuffix + QStringLiteral("\" \"$pd/.$U.jpeg")
          + kBesideSuffix + QStringLiteral("\" \"$pd/.$U.png") + kBesideSuffix
          + QStringLiteral("\"; do if [ -e \"$f\" ]; then rm -f \"$f\" && echo \"ZBREC removed $f\"; fi; done; done; "
                           "for f in /sdcard/Download/.zelvobridge_push_*.tmp; do if [ -e \"$f\" ]; then rm -f \"$f\" && "
                           "echo \"ZBREC removed $f\"; fi; done; i=0; found=; for r in ")
          + rootList
          + QStringLiteral("; do i=$((i+1)); if [ -f \"$r/$U/$U.kmz\" ]; then found=$r; break; fi; done; "
                           "if [ -z \"$found\" ]; then echo ZB0; else k=\"$found/$U/$U.kmz\"; p=; for e in jpg jpeg png; do "
                           "if [ -f \"$found/map_preview/$U/$U.$e\" ]; then p=$e; break; fi; done; "
                           "echo \"ZB1|$i|$(m \"$k\")|$(m \"$found/$U\")|$p\"; echo \"ZBF $(sz \"$k\")\"; cat \"$k\"; "
                           "if [ -n \"$p\" ]; then f=\"$found/map_preview/$U/$U.$p\"; echo \"ZBF $(sz \"$f\")\"; cat \"$f\"; fi; "
                           "fi; echo ZBEND; } 2>/dev/null");
    const QStringList args{QStringLiteral("-s"), device.id, QStringLiteral("exec-out"), script};
    const ProcessOutcome outcome = co_await _adb._runAdb(args, true);
    co_return finishRead(outcome, args, device.id, uuid, roots);
}

AdbMissionWriter::StagedFile AdbMissionWriter::describeLocal(const QString &localPath, const QString &target)
{
    StagedFile staged;
    staged.localPath = localPath;
    staged.target = target;
    staged.besideTarget = besideName(target);
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot read file for upload"), localPath, file.errorString());
    const QByteArray bytes = file.readAll();
    staged.size = bytes.size();
    staged.sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    staged.md5 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    return staged;
}

namespace {

// A direct push that failed: the detail for the Download route when that route may help;
// otherwise throws the push's own failure.
QString fallbackDetailOrThrow(const ProcessOutcome &outcome, const QStringList &args, const QString &remotePath)
{
    const QString e = outcome.standardError.trimmed();
    const QString o = outcome.standardOutput.trimmed();
    // A cable pulled mid-push reads "failed to copy ... couldn't read from device": another route
    // cannot help, and naming one would only confuse.
    const bool lost = AdbMissionWriter::isConnectionLoss(e + QLatin1Char('\n') + o);
    if (lost || !AdbTransport::shouldAttemptPushFallback(remotePath, e, o)) {
        QString message = errorTextOf(outcome);
        if (message.isEmpty())
            message = QStringLiteral("ADB command failed");
        const auto hint = lost ? std::nullopt : AdbTransport::_mtpHintForStderr(message);
        if (hint)
            message += QLatin1Char('\n') + *hint;
        throw ProcessError(QStringLiteral("adb"), args, message, outcome.exitCode);
    }
    const QString detail = QStringLiteral("(exit=") + QString::number(outcome.exitCode) + QStringLiteral(") stderr=\"") + e
                           + QStringLiteral("\" stdout=\"") + o + QStringLiteral("\"");
    logLine(QStringLiteral("[ADB] push fallback on ") + remotePath + QLatin1Char(' ') + detail);
    return detail;
}

void throwIfPushFailed(const ProcessOutcome &outcome, const QStringList &args)
{
    if (outcome.exitCode == 0)
        return;
    QString message = errorTextOf(outcome);
    if (message.isEmpty())
        message = QStringLiteral("ADB command failed");
    throw ProcessError(QStringLiteral("adb"), args, message, outcome.exitCode);
}

} // namespace

QCoro::Task<AdbMissionWriter::StagedFile> AdbMissionWriter::stage(Device device, QString localPath, QString target)
{
    StagedFile staged = describeLocal(localPath, target);
    const QString serial = device.id;
    bool redirectOnly = false;
    const bool forcedRoute = AdbTransport::writesThroughDownloadCopy(serial, target, &redirectOnly);
    QString fallbackDetail;
    if (!forcedRoute) {
        const QStringList directArgs{QStringLiteral("-s"), serial, QStringLiteral("push"), localPath, staged.besideTarget};
        const ProcessOutcome direct = co_await _adb._runAdb(directArgs);
        if (direct.exitCode == 0)
            co_return staged;
        fallbackDetail = fallbackDetailOrThrow(direct, directArgs, staged.besideTarget);
    }
    staged.downloadCopy = downloadCopyPath();
    staged.redirectOnly = redirectOnly;
    const QStringList copyArgs{QStringLiteral("-s"), serial, QStringLiteral("push"), localPath, staged.downloadCopy};
    const ProcessOutcome copied = co_await _adb._runAdb(copyArgs);
    throwIfPushFailed(copied, copyArgs);
    if (!fallbackDetail.isEmpty() && target.toLower().contains(QStringLiteral("/android/data/")))
        AdbTransport::rememberDownloadCopyPreference(serial, fallbackDetail);
    co_return staged;
}

QCoro::Task<Mission> AdbMissionWriter::commit(Device device, CommitPlan plan)
{
    QList<const StagedFile *> files{&plan.kmz};
    if (plan.preview)
        files << &*plan.preview;
    QStringList temps;
    for (const StagedFile *file : files) {
        temps << q(file->besideTarget);
        if (!file->downloadCopy.isEmpty())
            temps << q(file->downloadCopy);
    }
    const QString removeTemps = QStringLiteral("rm -f ") + temps.join(QLatin1Char(' '));
    QString script = kHelpers
                     + QStringLiteral("fail() { echo \"ZBFAIL $1\"; ") + removeTemps + QStringLiteral("; exit 3; }; "
                       "dg() { set -- $( (sha256sum \"$1\" || toybox sha256sum \"$1\") 2>/dev/null); echo \"$1\"; }; "
                       "md() { set -- $( (md5sum \"$1\" || toybox md5sum \"$1\") 2>/dev/null); echo \"$1\"; }; "
                       "check() { s=$(sz \"$1\"); s=$(echo $s); [ \"$s\" = \"$2\" ] || fail \"size $5 local=$2 device=${s:-missing}\"; "
                       "h=$(dg \"$1\"); if [ -n \"$h\" ]; then [ \"$h\" = \"$3\" ] || fail \"sha256 $5\"; echo \"ZBV $5 $s sha256\"; "
                       "return 0; fi; h=$(md \"$1\"); if [ -n \"$h\" ]; then [ \"$h\" = \"$4\" ] || fail \"md5 $5\"; "
                       "echo \"ZBV $5 $s md5\"; return 0; fi; echo \"ZBV $5 $s size\"; }; ");
    for (const StagedFile *file : files) {
        const QString label = file == &plan.kmz ? QStringLiteral("kmz") : QStringLiteral("preview");
        script += QStringLiteral("mkdir -p ") + q(parentOf(file->target)) + QStringLiteral(" || fail \"mkdir ") + label
                  + QStringLiteral("\"; ");
        if (!file->downloadCopy.isEmpty()) {
            const QString from = q(file->downloadCopy);
            const QString to = q(file->besideTarget);
            script += file->redirectOnly
                          ? QStringLiteral("cat ") + from + QStringLiteral(" > ") + to
                          : QStringLiteral("(cp ") + from + QLatin1Char(' ') + to + QStringLiteral(" || cat ") + from
                                + QStringLiteral(" > ") + to + QLatin1Char(')');
            script += QStringLiteral(" || fail \"copy ") + label + QStringLiteral("\"; ");
        }
        script += QStringLiteral("check ") + q(file->besideTarget) + QLatin1Char(' ') + QString::number(file->size)
                  + QLatin1Char(' ') + file->sha256 + QLatin1Char(' ') + file->md5 + QLatin1Char(' ') + label
                  + QStringLiteral("; ");
    }
    const QString k = q(plan.kmz.target);
    const QString o = q(asideName(plan.kmz.target));
    QString moves = QStringLiteral("mv -f ") + q(plan.kmz.besideTarget) + QLatin1Char(' ') + k;
    if (plan.preview)
        moves += QStringLiteral(" && mv -f ") + q(plan.preview->besideTarget) + QLatin1Char(' ') + q(plan.preview->target);
    // The old KMZ is set aside rather than overwritten so that a refused move can put it back;
    // the preview moves last, so a refusal there leaves the old preview in place.
    script += QStringLiteral("if [ -f ") + k + QStringLiteral(" ]; then mv -f ") + k + QLatin1Char(' ') + o
              + QStringLiteral(" || fail aside; fi; if ") + moves + QStringLiteral("; then rm -f ") + o
              + QStringLiteral("; else if [ -f ") + o + QStringLiteral(" ]; then mv -f ") + o + QLatin1Char(' ') + k
              + QStringLiteral(" || { echo \"ZBFAIL rollback\"; ") + removeTemps + QStringLiteral("; exit 4; }; fi; fail move; fi; ");
    if (!plan.stalePreviews.isEmpty()) {
        QStringList stale;
        for (const QString &path : plan.stalePreviews)
            stale << q(path);
        script += QStringLiteral("rm -f ") + stale.join(QLatin1Char(' ')) + QStringLiteral("; ");
    }
    for (const QString &path : plan.touch)
        script += QStringLiteral("(touch ") + q(path) + QStringLiteral(" || toybox touch ") + q(path)
                  + QStringLiteral(") 2>/dev/null; ");
    script += removeTemps + QStringLiteral("; p=; for e in jpg jpeg png; do if [ -f ") + q(plan.root + QStringLiteral("/map_preview/") + plan.uuid + QLatin1Char('/') + plan.uuid)
              + QStringLiteral(".$e ]; then p=$e; break; fi; done; echo \"ZBM|$(m ") + k + QStringLiteral(")|$(m ")
              + q(parentOf(plan.kmz.target)) + QStringLiteral(")|$p\"; echo ZBOK");

    const QStringList args{QStringLiteral("-s"), device.id, QStringLiteral("shell"), script};
    const ProcessOutcome outcome = co_await _adb._runAdb(args);
    co_return finishCommit(outcome, args, device.id, plan);
}

} // namespace zelvo
