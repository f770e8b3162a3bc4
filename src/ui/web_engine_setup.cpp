/*
 * Merges the switches a root process needs on Unix into the environment's flags, keeping those
 * already set, and turns on OpenGL context sharing for every user.
 */
#include "ui/web_engine_setup.h"

#include <QByteArray>
#include <QCoreApplication>

#include <unistd.h>

namespace zelvo {

namespace {

void addChromiumFlag(QByteArray &flags, const QByteArray &flag)
{
    // Whole entries are compared, so --disable-gpu-compositing does not count as --disable-gpu.
    if (flags.split(' ').contains(flag))
        return;
    if (!flags.isEmpty())
        flags += ' ';
    flags += flag;
}

} // namespace

void prepareWebEngineEnvironment()
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
#ifdef Q_OS_UNIX
    if (::geteuid() == 0) {
        QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").trimmed();
        addChromiumFlag(flags, "--no-sandbox");
        addChromiumFlag(flags, "--disable-gpu");
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
#endif
}

} // namespace zelvo
