/*
 * Carries out a mission replace on the device: it builds the shell scripts, pushes the new files
 * and turns the device's framed answers into a Mission or a thrown error. A caller reads the
 * current files with readCurrent, stages each new file with stage, and hands the resulting
 * StagedFile records to commit, whose script checks the sizes and digests recorded in them.
 * readCurrent and commit only run a script, while the static body and answer functions hold the
 * decisions. The route of each push is chosen in stage from per-serial state kept by AdbTransport,
 * so one refused push can change the route of later ones.
 */
#include "core/transports/adb_mission_writer.h"

#include "core/errors/app_error.h"
#include "core/log/startup_diagnostics.h"
#include "core/missions/mission_write_error.h"
#include "core/transports/adb_scripts.h"
#include "core/transports/adb_transport_state.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <atomic>

namespace zelvo {

namespace {

void logLine(const QString &line)
{
    StartupDiagnostics::instance().post(line);
}

QString parentOf(const QString &path)
{
    return AdbTransport::_parentDirectory(path);
}

// Standard output stands in when standard error is blank, since a failure may be reported only
// there. Both blank gives an empty string, which the callers replace with a fixed message.
QString errorTextOf(const ProcessOutcome &outcome)
{
    const QString err = outcome.standardError.trimmed();
    return err.isEmpty() ? outcome.standardOutput.trimmed() : err;
}

QString downloadCopyPath()
{
    // Time, process id and counter together keep names apart: two pushes in the same millisecond
    // differ by the counter, two running copies of the program by the process id.
    static std::atomic<int> counter{0};
    return QStringLiteral("/sdcard/Download/.zelvobridge_push_") + QString::number(QDateTime::currentMSecsSinceEpoch())
           + QLatin1Char('_') + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('_')
           + QString::number(++counter) + QStringLiteral(".tmp");
}

QStringList shellArguments(const QString &serial, const QString &body)
{
    return {QStringLiteral("-s"), serial, QStringLiteral("shell"), body};
}

} // namespace

// The staged file sits in the target's own folder, so putting it in place can be a rename instead
// of a copy. For /a/b/x.kmz the result is /a/b/.x.kmz followed by stagedSuffix.
QString AdbMissionWriter::besideName(const QString &target)
{
    return parentOf(target) + QStringLiteral("/.") + AdbTransport::_basename(target) + AdbTransport::stagedSuffix;
}

QString AdbMissionWriter::asideName(const QString &target)
{
    return parentOf(target) + QStringLiteral("/.") + AdbTransport::_basename(target) + AdbTransport::asideSuffix;
}

// The text is lower-cased before the search, so new phrases must be written in lower case. "timed
// out after" is the wording AdbTransport::_runAdbOnce puts into its own message, so a command that
// hit the time limit counts as a lost device; change both together.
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

QString AdbMissionWriter::readBody(bool clearDownloadLeftovers)
{
    // Leftovers first, so that the copy kept for undo is the whole old mission.
    QString body = AdbTransport::_missionLookupBody(true, true, true);
    if (clearDownloadLeftovers)
        body.prepend(AdbTransport::_downloadLeftoverCleanup());
    return body;
}

AdbMissionWriter::Current AdbMissionWriter::readAnswer(const AdbTransport::FramedOutput &out, const QString &serial,
                                                       const QString &body, const QString &uuid, const QStringList &roots)
{
    // The notes are taken and logged before the completeness check, so a repair made on the device
    // is on record even when the read then throws.
    Current current;
    current.recoveryNotes = AdbTransport::_repairNotes(out, roots);
    for (const QString &note : current.recoveryNotes)
        logLine(QStringLiteral("[ADB] cleanup of an earlier interrupted send on ") + serial + QStringLiteral(": ") + note);
    if (!out.complete) {
        // A shorter answer means the device stopped answering part-way.
        QString message = out.standardError.trimmed();
        if (message.isEmpty())
            message = QStringLiteral("The device stopped answering while the mission was read");
        // An exit code of 0 becomes 1, so an answer that broke off never yields an error carrying
        // a success code.
        throw ProcessError(QStringLiteral("adb"), shellArguments(serial, body), message, out.exitCode != 0 ? out.exitCode : 1);
    }
    const auto lookup = AdbTransport::_parseMissionLookup(out, uuid, true, true);
    // The root index comes from the device's answer and is checked before it is used: with two
    // roots only 0 and 1 pass. No usable entry is not an error; the caller gets the notes and an
    // empty mission.
    if (!lookup || lookup->entry.root < 0 || lookup->entry.root >= roots.size())
        return current;
    const QString root = roots.at(lookup->entry.root);
    Mission mission;
    mission.uuid = uuid;
    mission.kmzPath = root + QLatin1Char('/') + uuid + QLatin1Char('/') + uuid + QStringLiteral(".kmz");
    // The KMZ's own time comes first, then the folder's; missingMissionTime() marks a mission that
    // has neither.
    const auto time = lookup->entry.kmzModified ? lookup->entry.kmzModified : lookup->entry.folderModified;
    mission.modifiedAt = time ? *time : missingMissionTime();
    if (lookup->entry.previewExtension) {
        // The extension is appended as it stands, so it has to bring its own dot, unlike the one
        // in commitAnswer, where the dot is added.
        mission.previewPath = root + QStringLiteral("/map_preview/") + uuid + QLatin1Char('/') + uuid + *lookup->entry.previewExtension;
        mission.hasPreview = true;
    }
    current.mission = mission;
    // A file absent from the answer becomes an empty array, so an empty preview alone does not say
    // whether one exists; mission.hasPreview does.
    current.kmz = lookup->kmzBytes.value_or(QByteArray());
    current.preview = lookup->previewBytes.value_or(QByteArray());
    return current;
}

QCoro::Task<AdbMissionWriter::Current> AdbMissionWriter::readCurrent(Device device, QString uuid, QStringList roots)
{
    // Download leftovers are cleared only while no write to this device is in flight, since such a
    // write may still need its copy in that folder.
    const QString body = readBody(!AdbTransport::deviceWritesInFlight(device.id));
    // The uuid goes first and the roots follow. The answer names a root by its index, so
    // readAnswer must be given the same list in the same order.
    QStringList arguments = roots;
    arguments.prepend(uuid);
    const AdbTransport::FramedOutput out
        = co_await _adb.runFramedScript(device.id, body, arguments, AdbTransport::FramedRun::once);
    co_return readAnswer(out, device.id, body, uuid, roots);
}

// Size and both digests come from one buffer and so describe the same bytes. The push reads
// localPath again later, so the file has to stay unchanged until then or the check on the device
// will not match.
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
    // The detail always starts with the exit code and is therefore never empty; stage relies on
    // that to tell a fallback from a forced route.
    const QString detail = QStringLiteral("(exit=") + QString::number(outcome.exitCode) + QStringLiteral(") stderr=\"") + e
                           + QStringLiteral("\" stdout=\"") + o + QStringLiteral("\"");
    logLine(QStringLiteral("[ADB] push fallback on ") + remotePath + QLatin1Char(' ') + detail);
    return detail;
}

// For the push into the Download folder. No further route follows it, so a nonzero exit ends the
// staging.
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

// Pushes beside the target unless that route is already ruled out, and through the Download folder
// otherwise. An empty downloadCopy in the result means the file already lies beside its target; a
// set one tells the commit script where to copy it from.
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
    // Still false after a refused direct push, because only the forced route sets it. commitBody
    // turns true into "cat" and false into "cp".
    staged.redirectOnly = redirectOnly;
    const QStringList copyArgs{QStringLiteral("-s"), serial, QStringLiteral("push"), localPath, staged.downloadCopy};
    const ProcessOutcome copied = co_await _adb._runAdb(copyArgs);
    if (copied.exitCode != 0)
        AdbTransport::forgetLeftoverCleanup(serial); // a break may have left the file behind
    throwIfPushFailed(copied, copyArgs);
    // Remembered only once the Download push has succeeded, and only for targets under
    // /android/data/, so later files for this serial skip the direct push that was just refused.
    if (!fallbackDetail.isEmpty() && target.toLower().contains(QStringLiteral("/android/data/")))
        AdbTransport::rememberDownloadCopyPreference(serial, fallbackDetail);
    co_return staged;
}

QString AdbMissionWriter::commitBody(const CommitPlan &plan, QStringList *arguments)
{
    // Every path is an argument in the order the script expects, so no name of the mission tree
    // is ever part of the script's text.
    auto file = [&](const StagedFile *f) {
        // A missing preview still takes seven places, so later arguments keep their positions: KMZ
        // 1 to 7, preview 8 to 14, aside name 15.
        if (!f) {
            *arguments << QStringList(7, QString());
            return;
        }
        *arguments << f->besideTarget << f->target << f->downloadCopy
                   << (f->redirectOnly ? QStringLiteral("cat") : QStringLiteral("cp")) << QString::number(f->size)
                   << f->sha256 << f->md5;
    };
    file(&plan.kmz);
    // After the two files, the stale previews are preceded by their count because the touch paths
    // follow without a separator. With two stale paths the count is argument 17, the paths are 18
    // and 19, and touching starts at 20.
    file(plan.preview ? &*plan.preview : nullptr);
    *arguments << asideName(plan.kmz.target)
               << plan.root + QStringLiteral("/map_preview/") + plan.uuid + QLatin1Char('/') + plan.uuid
               << QString::number(plan.stalePreviews.size()) << plan.stalePreviews << plan.touch;
    return adb_scripts::assemble({"commit"});
}

Mission AdbMissionWriter::commitAnswer(const AdbTransport::FramedOutput &out, const QString &serial, const QString &body,
                                       const CommitPlan &plan)
{
    for (const QStringList &line : out.recordsTagged(QStringLiteral("VERIFIED")))
        logLine(QStringLiteral("[ADB] staged file verified on ") + serial + QStringLiteral(": ") + line.join(QLatin1Char(' ')));
    const QStringList args = shellArguments(serial, body);
    const QList<QStringList> now = out.recordsTagged(QStringLiteral("NOW"));
    const bool ok = !out.recordsTagged(QStringLiteral("ZBOK")).isEmpty();
    // All four signs are needed. A ZBOK record followed by a broken connection is not taken as
    // success, since the final state of the mission may not have arrived.
    if (ok && out.complete && out.exitCode == 0 && !now.isEmpty()) {
        const QStringList &fields = now.first();
        Mission m;
        m.uuid = plan.uuid;
        m.kmzPath = plan.kmz.target;
        // Fields 0 and 1 are times in seconds, the second used when the first is not a number.
        // Field 2 is the preview extension, with "-" or nothing meaning no preview.
        auto time = adb_internal::timeFromSeconds(fields.value(0));
        if (!time)
            time = adb_internal::timeFromSeconds(fields.value(1));
        m.modifiedAt = time ? *time : missingMissionTime();
        const QString ext = fields.value(2);
        if (!ext.isEmpty() && ext != QStringLiteral("-")) {
            m.previewPath = plan.root + QStringLiteral("/map_preview/") + plan.uuid + QLatin1Char('/') + plan.uuid
                            + QLatin1Char('.') + ext;
            m.hasPreview = true;
        }
        QString what = plan.kmz.target;
        if (plan.preview)
            what += QStringLiteral(" + ") + plan.preview->target;
        logLine(QStringLiteral("[ADB] mission files replaced on ") + serial + QStringLiteral(": ") + what);
        return m;
    }
    const int exitCode = out.exitCode == 0 ? 1 : out.exitCode;
    const QString deviceText = out.standardError.trimmed();
    const QList<QStringList> failed = out.recordsTagged(QStringLiteral("FAIL"));
    // The same text with even one record present means the script had begun, so that case goes on
    // to the unknown outcome at the end.
    if (failed.isEmpty() && out.records.isEmpty() && isConnectionLoss(deviceText)) {
        // adb could not reach the device at all: the script never ran.
        throw MissionCommitError(args, deviceText, exitCode, true);
    }
    if (!failed.isEmpty()) {
        // Only the first FAIL record counts. The last argument of the error is true for every
        // reason except exactly "rollback", after which the old mission cannot be counted on to be
        // in place.
        const QString reason = failed.first().join(QLatin1Char(' '));
        QString message = QStringLiteral("The device refused the mission replace (") + reason + QLatin1Char(')');
        if (!deviceText.isEmpty())
            message += QStringLiteral(": ") + deviceText;
        throw MissionCommitError(args, message, exitCode, reason != QStringLiteral("rollback"));
    }
    // No verdict: the connection broke while the script ran. Before the moves nothing changed,
    // after them the mission is new; the next contact puts back a half-finished one.
    throw MissionCommitError(args, deviceText.isEmpty() ? QStringLiteral("The device stopped answering during the mission replace") : deviceText,
                             exitCode, false);
}

QCoro::Task<Mission> AdbMissionWriter::commit(Device device, CommitPlan plan)
{
    QStringList arguments;
    const QString body = commitBody(plan, &arguments);
    const AdbTransport::FramedOutput out
        = co_await _adb.runFramedScript(device.id, body, arguments, AdbTransport::FramedRun::once);
    co_return commitAnswer(out, device.id, body, plan);
}

} // namespace zelvo
