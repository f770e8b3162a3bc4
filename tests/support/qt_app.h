#pragma once
// Creates the Qt application object once per test program (a QApplication when widgets are
// linked, otherwise a QGuiApplication), with the offscreen platform unless one is set.

#include "core/log/startup_diagnostics.h"

#include <QGuiApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <QtGlobal>

#if __has_include(<QApplication>) && defined(QT_WIDGETS_LIB)
#include <QApplication>
#define ZELVO_TEST_APP_CLASS QApplication
#else
#define ZELVO_TEST_APP_CLASS QGuiApplication
#endif

namespace zelvo::test {

inline QCoreApplication *ensureQtApp()
{
    if (auto *existing = QCoreApplication::instance())
        return existing;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "zelvo-tests";
    static char *argv[] = {name, nullptr};
    return new ZELVO_TEST_APP_CLASS(argc, argv);
}

// Global test environment: the Qt application, and with logToTemporaryFolder the diagnostics log
// in a folder of its own, so that tests never write into the user's log.
class QtAppEnvironment : public ::testing::Environment {
public:
    explicit QtAppEnvironment(bool logToTemporaryFolder = false) : _logToTemporaryFolder(logToTemporaryFolder) {}
    void SetUp() override
    {
        ensureQtApp();
        if (_logToTemporaryFolder) {
            _logDir = std::make_unique<QTemporaryDir>();
            StartupDiagnostics::instance().resetForTesting(QStringList{_logDir->path()});
        }
    }

private:
    bool _logToTemporaryFolder;
    std::unique_ptr<QTemporaryDir> _logDir;
};

} // namespace zelvo::test
