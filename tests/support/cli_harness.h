#pragma once
// Runs zelvobridge-cli of this build as a user would (a whole process, standard input closed,
// its application data in a folder of the test's own), and the fixture of the CLI tests that
// drive the adb simulator.

#include "support/adb_sim.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace zelvo::test {

struct CliRun {
    int exitCode = -1;
    QByteArray outBytes;
    QByteArray errBytes;
    QString out; // as UTF-8 text
    QString err;
};

// extraEnvironment: variables set for this run on top of the test's own environment.
CliRun runCli(const QStringList &arguments, const QString &dataHome, int timeLimitMs = 120000,
              const QMap<QString, QString> &extraEnvironment = {});

// An adb simulator, the CLI's data folder and a work folder for local files.
class CliAdbFixture : public ::testing::Test {
protected:
    void SetUp() override;
    CliRun cli(const QStringList &arguments) { return runCli(arguments, data.path()); }

    AdbSim sim;
    QTemporaryDir data;
    QTemporaryDir work;
};

} // namespace zelvo::test
