/*
 * Gives each test a new HomePageState whose connection types lead to separate in-memory
 * transports. SetUp redirects the temporary, trash and support folders before it builds the
 * controller, and TearDown destroys the controller before it lifts the redirection. Tests place
 * missions, select one, run a send, and then check the transports' calls, the screen's messages,
 * the log and the signal counts. The redirections are process-wide, so two of these fixtures must
 * not be active at once in one process.
 */
#pragma once
// A home controller wired to in-memory device transports, a scripted screen, a private
// temporary folder (for the send's staging folders) and a private application-support folder.

#include <algorithm>
#include "app/home_page_state.h"
#include "core/platform/app_paths.h"
#include "support/qt_app.h"
#include "support/scripted_home_ui.h"
#include "support/xfer_fakes.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <ostream>

// Readable failure output for Qt strings (found by argument-dependent lookup).
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

// Elements are joined without quotes: {a, b} may be two strings or a single one that holds a
// comma. An empty list prints {}.
inline void PrintTo(const QStringList &list, std::ostream *os)
{
    *os << '{' << list.join(QStringLiteral(", ")).toStdString() << '}';
}

namespace zelvo::test {

class XferQtEnvironment : public ::testing::Environment {
public:
    // GoogleTest runs a registered environment's SetUp before the first test, so the Qt
    // application is there when a fixture builds its controller.
    void SetUp() override { ensureQtApp(); }
};

class XferFixture : public ::testing::Test {
protected:
    const QString uuid = QStringLiteral("6A0F7C1E-2B3D-4E5F-8A9B-0C1D2E3F4A5B");
    const QString adbRoot = QStringLiteral("/sdcard/Android/data/dji.go.v5/files/waypoint");
    // Unlike the absolute adb path, this one begins with the storage's name and has no leading
    // slash. putDeviceMission only appends to either root, so both forms work.
    const QString mtpRoot = QStringLiteral("Internal shared storage/Android/data/dji.go.v5/files/waypoint");

    QTemporaryDir root;
    QString tmpRoot;
    QString localDir;
    // Shared with the controller's transport table, so a test can change files or failures after
    // SetUp and the controller sees it.
    std::shared_ptr<XferFakeTransport> adb = std::make_shared<XferFakeTransport>();
    std::shared_ptr<XferFakeTransport> mtp = std::make_shared<XferFakeTransport>();
    std::shared_ptr<XferFakeTransport> ios = std::make_shared<XferFakeTransport>();
    Device adbDevice{QStringLiteral("R58M123ABC"), QStringLiteral("Pixel"), ConnectionType::adb};
    Device mtpDevice{QStringLiteral("mtp-native:5A3C"), QStringLiteral("DJI RC"), ConnectionType::mtp};
    ScriptedHomeUi ui;
    // Holds a plain pointer to `ui` and is declared after it, so it is destroyed first even
    // without the reset in TearDown.
    std::unique_ptr<HomePageState> home;
    QStringList failedPhases;
    int successes = 0;

    void SetUp() override
    {
        // A failed assertion here skips the test body, but TearDown still runs and has to cope
        // with a null `home`.
        ASSERT_TRUE(root.isValid());
        tmpRoot = root.path() + QStringLiteral("/tmp");
        localDir = root.path() + QStringLiteral("/local");
        QDir().mkpath(tmpRoot);
        QDir().mkpath(localDir);
        // Qt takes its temporary path from TMPDIR on Unix. It has to be set before a send creates
        // its staging folder, or stagingFolders would look in the wrong place.
        qputenv("TMPDIR", tmpRoot.toLocal8Bit());
        // Deleted and overwritten local files go to the desktop trash: keep it private too.
        qputenv("XDG_DATA_HOME", (root.path() + QStringLiteral("/xdg")).toLocal8Bit());
        setApplicationSupportDirectoryOverride(root.path() + QStringLiteral("/support"));
        home = std::make_unique<HomePageState>(
            TransportTable{{ConnectionType::adb, adb}, {ConnectionType::mtp, mtp}, {ConnectionType::iosAfc, ios}}, nullptr,
            &ui, nullptr);
        home->initHeadless();
        // Previews are only rendered once the program knows its own version (their cache keys carry it).
        home->_appVersion = QStringLiteral("1.0.0+1");
        // Connected after initHeadless, so only later signals count. The lambdas use this
        // fixture's fields, and the connections last as long as `home`.
        QObject::connect(home.get(), &HomePageState::sendFailed, [this](const QString &phase, const QString &) {
            failedPhases << phase;
        });
        QObject::connect(home.get(), &HomePageState::sendSucceeded, [this](const QString &) { ++successes; });
    }

    void TearDown() override
    {
        // Goes first, so the controller is destroyed while the private folders are still in force
        // and the fields used by its signal handlers still exist.
        home.reset();
        setApplicationSupportDirectoryOverride(std::nullopt);
        // The variables are removed, not set back to earlier values, so later code in the process
        // falls back to the defaults.
        qunsetenv("TMPDIR");
        qunsetenv("XDG_DATA_HOME");
    }

    Mission putDeviceMission(XferFakeTransport &transport, const QString &waypointRoot, const QByteArray &kmz,
                             const QString &previewExtension = QStringLiteral("jpg"))
    {
        Mission mission;
        mission.uuid = uuid;
        // For the adb root this gives ".../waypoint/<uuid>/<uuid>.kmz"; the preview lies in
        // ".../waypoint/map_preview/<uuid>/" under the same base name.
        mission.kmzPath = waypointRoot + QLatin1Char('/') + uuid + QLatin1Char('/') + uuid + QStringLiteral(".kmz");
        mission.previewPath =
            waypointRoot + QStringLiteral("/map_preview/") + uuid + QLatin1Char('/') + uuid + QLatin1Char('.') + previewExtension;
        mission.hasPreview = true;
        // A fixed time in the past, so a file that a send rewrites or touches can be told from an
        // untouched one.
        mission.modifiedAt = QDateTime(QDate(2025, 6, 1), QTime(10, 0, 0));
        transport.putFile(mission.kmzPath, kmz, mission.modifiedAt);
        // The length is 4 escaped bytes plus the 11 of "old-preview"; changing the text means
        // changing the 15 as well.
        transport.putFile(*mission.previewPath, QByteArray("\xFF\xD8\xFF\xE0old-preview", 15), mission.modifiedAt);
        return mission;
    }

    LocalMission putLocalMission(const QString &fileName, const QByteArray &bytes)
    {
        LocalMission local;
        local.fileName = fileName;
        local.path = localDir + QLatin1Char('/') + fileName;
        xferWriteFile(local.path, bytes);
        // Taken after the write. Using the same file name again overwrites the earlier mission's
        // file.
        local.modifiedAt = QDateTime::currentDateTime();
        return local;
    }

    void select(const Device &device, const Mission &mission)
    {
        // A send first checks that the device is still attached.
        XferFakeTransport &transport = device.connectionType == ConnectionType::adb   ? *adb
                                       : device.connectionType == ConnectionType::mtp ? *mtp
                                                                                      : *ios;
        // Compared by id, so selecting the same device repeatedly does not list it twice.
        const bool listed = std::any_of(transport.devices.cbegin(), transport.devices.cend(),
                                        [&](const Device &d) { return d.id == device.id; });
        if (!listed)
            transport.devices << device;
        home->_selectedDevice = device;
        // Replaces the whole list: after each call the controller knows only this one mission.
        home->_missions = {mission};
        home->_selectedMission = mission;
    }

    QStringList stagingFolders() const
    {
        // Relies on the TMPDIR set in SetUp. Other temporary folders do not match the prefix, so
        // an empty list means that no staging folder is left.
        return QDir(tmpRoot).entryList({QStringLiteral("zelvobridge_overwrite_*")}, QDir::Dirs | QDir::Hidden);
    }

    bool logged(const QString &line) const
    {
        // Compares the end of each entry because a time stamp comes first. A short text also
        // matches longer messages that end in it.
        for (const QString &entry : home->_uiLogLines) {
            if (entry.endsWith(line))
                return true;
        }
        return false;
    }

    // The rest of the first log line that begins with `prefix` (after the time stamp), or "".
    QString loggedAfter(const QString &prefix) const
    {
        for (const QString &entry : home->_uiLogLines) {
            // The prefix may stand anywhere in the entry. With the prefix "Saved: ", an entry
            // ending in "Saved: a.kmz" gives "a.kmz".
            const qsizetype at = entry.indexOf(prefix);
            if (at >= 0)
                return entry.mid(at + prefix.size());
        }
        return {};
    }

    bool loggedContaining(const QString &text) const
    {
        for (const QString &entry : home->_uiLogLines) {
            if (entry.contains(text))
                return true;
        }
        return false;
    }

    QStringList messageTexts(MessageKind kind) const
    {
        QStringList out;
        // Keeps the order of display. Texts from showFailure are in the same list under the
        // failure kind.
        for (const auto &m : ui.messages) {
            if (m.kind == kind)
                out << m.text;
        }
        return out;
    }

    int pushes(const XferFakeTransport &transport) const
    {
        // The anchor and the space match the operation's full name at the start of "pushFile
        // <path>". Failed and interrupted pushes count too, since they are logged before they run.
        return transport.calls.filter(QRegularExpression(QStringLiteral("^pushFile "))).size();
    }
};

} // namespace zelvo::test
