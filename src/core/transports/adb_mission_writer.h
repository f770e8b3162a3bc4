#pragma once
// Replacing a mission's files on an Android device without ever exposing a half-written mission.
//
// adbd deletes a file before it receives its replacement and deletes what it received when the
// transfer breaks, so nothing is ever pushed onto a live mission file. The device requests of a
// replace, in order:
//   1. one shell script: put back or clear what an earlier broken replace left, find the mission
//      and stream its current KMZ and preview (the caller keeps them as the undo copy);
//   2. a push of the new KMZ to a hidden name beside its target (or into the Download folder
//      when the app's folder refuses pushes);
//   3. the same for the preview;
//   4. one shell script: copy from Download where that route was used, verify every staged file
//      (size, and SHA-256 or MD5 where the device has them), set the old KMZ aside, move the
//      staged files into place (putting the old KMZ back if a move fails), remove stale preview
//      variants and the app's preview cache, touch, clean up, and print the mission as it now is.
// A break before step 4's moves leaves the old mission whole.

#include "core/models/mission.h"
#include "core/transports/adb_transport.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace zelvo {

class AdbMissionWriter {
public:
    explicit AdbMissionWriter(AdbTransport &transport) : _adb(transport) {}

    // What step 1 found. `mission` is nullopt when no root holds the mission's KMZ.
    struct Current {
        std::optional<Mission> mission; // without waypoint count
        QByteArray kmz;
        QByteArray preview;
        QStringList recoveryNotes;      // what was put back or removed, for the log
    };
    QCoro::Task<Current> readCurrent(Device device, QString uuid, QStringList roots);

    // A local file on its way to `target`.
    struct StagedFile {
        QString localPath;
        QString target;
        QString besideTarget;  // hidden name in the target's folder
        QString downloadCopy;  // set when the file went through /sdcard/Download
        bool redirectOnly = false;
        qint64 size = 0;
        QString sha256;
        QString md5;
    };
    QCoro::Task<StagedFile> stage(Device device, QString localPath, QString target);

    struct CommitPlan {
        QString uuid;
        QString root;          // the waypoint root holding the mission
        StagedFile kmz;
        std::optional<StagedFile> preview;
        QStringList stalePreviews; // removed after the commit
        QStringList touch;         // touched after the commit, in order
    };
    // The mission as the device now shows it. Throws MissionCommitError (see below) when the
    // device refused the replace.
    QCoro::Task<Mission> commit(Device device, CommitPlan plan);

    // Hidden names used while a replace is under way.
    static QString besideName(const QString &target);
    static QString asideName(const QString &target);

    // A failure text that means the device itself went away (no point trying another route).
    static bool isConnectionLoss(const QString &text);

    // The framed scripts of steps 1 and 4 and what their answers mean (throwing on failure),
    // apart from the coroutines: GCC 12 mishandles temporaries and early exits from loops inside
    // them. commitBody fills `arguments` with the paths the body refers to by position.
    static QString readBody(bool clearDownloadLeftovers);
    static Current readAnswer(const AdbTransport::FramedOutput &out, const QString &serial, const QString &body,
                              const QString &uuid, const QStringList &roots);
    static QString commitBody(const CommitPlan &plan, QStringList *arguments);
    static Mission commitAnswer(const AdbTransport::FramedOutput &out, const QString &serial, const QString &body,
                                const CommitPlan &plan);
    static StagedFile describeLocal(const QString &localPath, const QString &target);

private:
    AdbTransport &_adb;
};

} // namespace zelvo
