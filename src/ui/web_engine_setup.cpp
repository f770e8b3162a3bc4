#include "ui/web_engine_setup.h"

#include "core/errors/app_error.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QPluginLoader>
#include <QStringList>

#include <unistd.h>

// Qt's process-wide OpenGL share context (exported by Qt GUI). The application object creates
// it at construction when Qt::AA_ShareOpenGLContexts is set; we create it only when a map is
// first shown, so that runs without a map never create an OpenGL context at all.
Q_GUI_EXPORT QOpenGLContext *qt_gl_global_share_context();
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);

namespace zelvo {

namespace {

#if defined(Q_OS_WIN)
constexpr const char *kPluginFileName = "zelvobridge_map.dll";
#elif defined(Q_OS_MACOS)
constexpr const char *kPluginFileName = "zelvobridge_map.dylib";
#else
constexpr const char *kPluginFileName = "zelvobridge_map.so";
#endif

MapWebSurfaceFactory *loadedEngine = nullptr;
QStringList extraDirectories;
QOpenGLContext *ownShareContext = nullptr;

void addChromiumFlag(QByteArray &flags, const QByteArray &flag)
{
    // Whole entries are compared, so --disable-gpu-compositing does not count as --disable-gpu.
    if (flags.split(' ').contains(flag))
        return;
    if (!flags.isEmpty())
        flags += ' ';
    flags += flag;
}

void deleteShareContext()
{
    if (ownShareContext && qt_gl_global_share_context() == ownShareContext)
        qt_gl_set_global_share_context(nullptr);
    delete ownShareContext;
    ownShareContext = nullptr;
}

// What the application object would have done at start-up with Qt::AA_ShareOpenGLContexts set:
// the web view's renderer shares its textures through this context.
QtMessageHandler handlerBeforeAttribute = nullptr;

// Qt warns that the attribute belongs before the application object; here it is set on
// purpose, late, together with the context the application would have made.
void dropLateAttributeWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && message.contains(QLatin1String("AA_ShareOpenGLContexts")))
        return;
    if (handlerBeforeAttribute)
        handlerBeforeAttribute(type, context, message);
}

void ensureShareContext()
{
    handlerBeforeAttribute = qInstallMessageHandler(dropLateAttributeWarning);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qInstallMessageHandler(handlerBeforeAttribute);
    if (qt_gl_global_share_context() || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    ownShareContext = new QOpenGLContext;
    ownShareContext->setFormat(QSurfaceFormat::defaultFormat());
    ownShareContext->create();
    qt_gl_set_global_share_context(ownShareContext);
    qAddPostRoutine(deleteShareContext);
}

QStringList searchDirectories()
{
    QStringList dirs = extraDirectories;
    if (QCoreApplication::instance()) {
        const QString appDir = QCoreApplication::applicationDirPath();
        // The build tree keeps the plugin beside the program; the package in /usr/lib/zelvobridge.
        dirs << appDir << appDir + QStringLiteral("/../lib/zelvobridge");
    }
    return dirs;
}

} // namespace

void prepareWebEngineEnvironment()
{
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

MapWebSurfaceFactory &mapEngine()
{
    if (loadedEngine)
        return *loadedEngine;
    prepareWebEngineEnvironment();
    ensureShareContext();
    QStringList reasons;
    for (const QString &dir : searchDirectories()) {
        const QString path = QDir(dir).absoluteFilePath(QString::fromLatin1(kPluginFileName));
        if (!QFileInfo::exists(path))
            continue;
        QPluginLoader loader(path);
        QObject *instance = loader.instance();
        if (auto *factory = qobject_cast<MapWebSurfaceFactory *>(instance)) {
            loadedEngine = factory;
            return *loadedEngine;
        }
        reasons << (instance ? path + QStringLiteral(": not the map engine") : loader.errorString());
    }
    if (reasons.isEmpty())
        reasons << QStringLiteral("%1 not found in %2").arg(QString::fromLatin1(kPluginFileName),
                                                           searchDirectories().join(QStringLiteral(", ")));
    throw StateError(QStringLiteral("Map engine not available: ") + reasons.join(QStringLiteral("; ")));
}

bool mapEngineLoaded()
{
    return loadedEngine != nullptr;
}

void addMapEngineSearchDirectory(const QString &directory)
{
    if (!extraDirectories.contains(directory))
        extraDirectories.prepend(directory);
}

} // namespace zelvo
