// zelvobridge-cli send and download against the adb simulator, as a user would run them.

#include "core/kmz/kmz_mission_rewriter.h"
#include "support/adb_sim.h"
#include "support/cli_harness.h"
#include "support/kmz_fixture.h"
#include "support/qt_app.h"
#include "support/test_files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvo;
using namespace zelvo::test;

namespace {

// Runs the command line tool's send and download against one simulated adb phone and judges them
// by the files they leave behind. Setup puts two generated missions on phone CLI0001 and keeps the
// first one's UUID and device paths. The tests pass the UUID to the tool and turn the device paths
// into local ones with sim.hostPath, so they can read the phone's files directly. The send test
// also reads the simulator's request log to limit the number of trips to the phone.
class CliTransferTest : public CliAdbFixture {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, then the phone is added and written out before
        // missions are made for it. The assertion on the list guards first(), and a fatal failure
        // here keeps the test body from running.
        CliAdbFixture::SetUp();
        sim.addDevice(QStringLiteral("CLI0001"), QJsonObject{{QStringLiteral("model"), QStringLiteral("Pixel 7")}});
        sim.write();
        const auto missions = sim.makeMissions(QStringLiteral("CLI0001"), {QStringLiteral("--missions"), QStringLiteral("2")});
        ASSERT_FALSE(missions.isEmpty());
        uuid = missions.first().value(QStringLiteral("uuid")).toString();
        kmzDevicePath = missions.first().value(QStringLiteral("kmz")).toString();
        previewDevicePath = missions.first().value(QStringLiteral("preview")).toString();
    }

    QString uuid;
    QString kmzDevicePath;
    QString previewDevicePath;
};

TEST_F(CliTransferTest, SendReplacesTheKmzAndItsPreviewOnTheDevice)
{
    const QString local = work.path() + QStringLiteral("/Plan.kmz");
    const QByteArray kmz = makeTypicalMissionKmz(7, 0, QStringLiteral("zelvoBridge"));
    {
        // The inner scope destroys the QFile, which flushes and closes it, so the tool finds the
        // complete KMZ on disk.
        QFile f(local);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kmz);
    }
    // Both old files are read before the send, because afterwards the phone no longer holds them
    // to compare with.
    const QByteArray oldPreview = readFile(sim.hostPath(QStringLiteral("CLI0001"), previewDevicePath));
    const QByteArray oldKmz = readFile(sim.hostPath(QStringLiteral("CLI0001"), kmzDevicePath));

    const CliRun run = cli({QStringLiteral("send"), QStringLiteral("CLI0001"), local, uuid, QStringLiteral("--yes")});
    ASSERT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    EXPECT_EQ(readFile(sim.hostPath(QStringLiteral("CLI0001"), kmzDevicePath)), kmz);
    const QByteArray newPreview = readFile(sim.hostPath(QStringLiteral("CLI0001"), previewDevicePath));
    // FF D8 is the marker that opens a JPEG stream.
    EXPECT_TRUE(newPreview.startsWith("\xff\xd8")) << "the preview is a JPEG";
    EXPECT_NE(newPreview, oldPreview);

    // One read answers the look-up, the device check and the replace's own read: then the flight
    // app check, the two pushes and the committing command.
    const QList<QStringList> requests = sim.deviceRequests();
    EXPECT_LE(requests.size(), 5);
    qsizetype readsBeforePush = 0;
    for (const QStringList &request : requests) {
        if (request.contains(QStringLiteral("push")))
            break;
        // Joining the arguments finds the UUID even inside a longer shell command. Counting stops
        // at the first push, since later requests may name the mission too.
        readsBeforePush += request.join(QLatin1Char(' ')).contains(uuid) ? 1 : 0;
    }
    EXPECT_EQ(readsBeforePush, 1);
    // That read's bytes are the undo copy: the old KMZ is kept, byte for byte.
    bool kept = false;
    // The search goes by content through the whole data folder, so the test does not depend on
    // where the undo copy is stored or what it is called.
    QDirIterator it(data.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext() && !kept)
        kept = readFile(it.next()) == oldKmz;
    EXPECT_TRUE(kept) << "the replaced mission is kept for undo";
}

TEST_F(CliTransferTest, SendOfAnUnknownMissionFailsAndChangesNothing)
{
    const QString local = work.path() + QStringLiteral("/Plan.kmz");
    {
        QFile f(local);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(makeTypicalMissionKmz(3, 0, QStringLiteral("zelvoBridge")));
    }
    // The mission that does exist is the witness: its bytes must be the same after the failed
    // send.
    const QByteArray before = readFile(sim.hostPath(QStringLiteral("CLI0001"), kmzDevicePath));
    const CliRun run = cli({QStringLiteral("send"), QStringLiteral("CLI0001"), local,
                         QStringLiteral("00000000-0000-0000-0000-000000000000"), QStringLiteral("--yes")});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_EQ(readFile(sim.hostPath(QStringLiteral("CLI0001"), kmzDevicePath)), before);
}

TEST_F(CliTransferTest, DownloadAddsANewFileAndNeverOverwrites)
{
    const QString folder = work.path() + QStringLiteral("/missions");
    QDir().mkpath(folder);
    CliRun run = cli({QStringLiteral("download"), QStringLiteral("CLI0001"), uuid, folder, QStringLiteral("--yes")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QString first = folder + QLatin1Char('/') + uuid + QStringLiteral(".kmz");
    const QByteArray downloaded = readFile(first);
    ASSERT_FALSE(downloaded.isEmpty());
    EXPECT_TRUE(KmzMissionRewriter::authorContainsZelvo(KmzMissionRewriter::readTemplateAuthor(downloaded)));

    // The same arguments again meet a name already taken, so the second copy must go to "<uuid>
    // (1).kmz" while the first keeps its bytes.
    run = cli({QStringLiteral("download"), QStringLiteral("CLI0001"), uuid, folder, QStringLiteral("--yes")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(readFile(first), downloaded);
    EXPECT_TRUE(QFile::exists(folder + QLatin1Char('/') + uuid + QStringLiteral(" (1).kmz")));
}

} // namespace
