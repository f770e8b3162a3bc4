#include "support/cli_harness.h"

#include "support/qt_app.h"

#include <QProcess>
#include <QProcessEnvironment>

namespace zelvo::test {

CliRun runCli(const QStringList &arguments, const QString &dataHome, int timeLimitMs,
              const QMap<QString, QString> &extraEnvironment)
{
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    for (auto it = extraEnvironment.cbegin(); it != extraEnvironment.cend(); ++it)
        env.insert(it.key(), it.value());
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(ZELVO_BINARY_DIR "/zelvobridge-cli"), arguments);
    process.closeWriteChannel();
    // A generous guard against a hang, not a speed target.
    EXPECT_TRUE(process.waitForFinished(timeLimitMs)) << arguments.join(QLatin1Char(' ')).toStdString();
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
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
