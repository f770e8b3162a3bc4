#pragma once
// Creates the Qt application object once per test program (a QApplication when widgets are
// linked, otherwise a QGuiApplication), with the offscreen platform unless one is set.

#include <QGuiApplication>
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

} // namespace zelvo::test
