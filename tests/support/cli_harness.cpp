#include "support/cli_harness.h"

#include "support/qt_app.h"

#include <QProcess>
#include <QProcessEnvironment>

namespace zelvo::test {

CliRun runCli(const QStringList &arguments, const QString &dataHome, int timeLimitMs)
{
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(ZELVO_BINARY_DIR "/zelvobridge-cli"), arguments);
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(timeLimitMs));
    CliRun run;
    run.exitCode = process.exitCode();
    run.outBytes = process.readAllStandardOutput();
    run.errBytes = process.readAllStandardError();
    run.out = QString::fromUtf8(run.outBytes);
    run.err = QString::fromUtf8(run.errBytes);
    return run;
}

void CliAdbFixture::SetUp()
{
    ensureQtApp();
    ASSERT_TRUE(data.isValid());
    ASSERT_TRUE(work.isValid());
}

} // namespace zelvo::test
