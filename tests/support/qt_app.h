#pragma once
// Creates the Qt application object once per test program (a QApplication when widgets are
// linked, otherwise a QGuiApplication), with the offscreen platform unless one is set or the
// program asks for the X server of xvfb-run.

#include "core/log/startup_diagnostics.h"

#include <QGuiApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <QtGlobal>

#if __has_include(<QApplication>) && defined(QT_WIDGETS_LIB)
#include <QApplication>
#define ZELVO_TEST_APP_CLASS QApplication
#else
#define ZELVO_TEST_APP_CLASS QGuiApplication
#endif

namespace zelvo::test {

// Where the test program's windows go.
enum class TestDisplay {
    offscreen,         // no display needed (the default)
    xvfbWhenAvailable, // the X server of xvfb-run when DISPLAY is set (real focus and window
                       // manager behaviour), offscreen otherwise
};

inline QCoreApplication *ensureQtApp(TestDisplay display = TestDisplay::offscreen)
{
    if (auto *existing = QCoreApplication::instance())
        return existing;
    if (display == TestDisplay::xvfbWhenAvailable && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "zelvo-tests";
    static char *argv[] = {name, nullptr};
    return new ZELVO_TEST_APP_CLASS(argc, argv);
}

// The one global test environment of a test program: the Qt application, and with
// logToTemporaryFolder the diagnostics log in a folder of its own, so that tests never write into
// the user's log. `afterStart` runs once the application exists (to install a guard, say).
class QtAppEnvironment : public ::testing::Environment {
public:
    explicit QtAppEnvironment(bool logToTemporaryFolder = false, TestDisplay display = TestDisplay::offscreen,
                              std::function<void()> afterStart = {})
        : _logToTemporaryFolder(logToTemporaryFolder), _display(display), _afterStart(std::move(afterStart))
    {
    }
    void SetUp() override
    {
        ensureQtApp(_display);
        if (_logToTemporaryFolder) {
            _logDir = std::make_unique<QTemporaryDir>();
            StartupDiagnostics::instance().resetForTesting(QStringList{_logDir->path()});
        }
        if (_afterStart)
            _afterStart();
    }

private:
    bool _logToTemporaryFolder;
    TestDisplay _display;
    std::function<void()> _afterStart;
    std::unique_ptr<QTemporaryDir> _logDir;
};

} // namespace zelvo::test
