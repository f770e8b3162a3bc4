/*
 * Prepares a throwaway home folder and the environment that makes the window program use it. The
 * constructor writes small shell scripts in place of the device tools, and environment() then
 * points the program at those scripts, at the private data folders and at an empty folder for both
 * USB roots. The object must outlive the process started with that environment, because its
 * temporary folder is deleted with it.
 */
#pragma once
// Runs the real window program in a test: a home folder of its own, device tools that find
// nothing, empty USB roots, and no server, so its start-up goes through every step quickly.

#include "support/test_files.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace zelvo::test {

struct WindowProcessHome {
    // Has to stay the first member: the paths below are initialised from it in declaration order,
    // before the constructor body uses them.
    QTemporaryDir home;
    QString tools = home.filePath(QStringLiteral("tools"));
    QString empty = home.filePath(QStringLiteral("empty"));
    QString support = home.filePath(QStringLiteral("data/com.zelvo.zelvobridge"));

    WindowProcessHome()
    {
        QDir().mkpath(empty);
        QDir().mkpath(support);
        // Prints just the list heading for "adb devices", so no device follows it. Any other
        // command prints nothing, and both cases exit with 0.
        writeTool(QStringLiteral("adb"), "#!/bin/sh\n[ \"$1\" = devices ] && echo 'List of devices attached'\nexit 0\n");
        writeTool(QStringLiteral("mtp_bridge"), "#!/bin/sh\necho '[]'\n");
        writeTool(QStringLiteral("idevice_id"), "#!/bin/sh\nexit 0\n");
    }

    bool valid() const { return home.isValid(); }
    // Without a name this is the home folder itself, otherwise a path inside it that need not
    // exist.
    QString path(const QString &name = {}) const { return name.isEmpty() ? home.path() : home.filePath(name); }
    QString startupLog() const { return support + QStringLiteral("/logs/startup.log"); }

    // The program's environment; mounted phones are looked for in mountRoots only.
    QProcessEnvironment environment(const QString &mountRoots) const
    {
        // Starts from the test's own environment, so settings such as the display carry over; the
        // inserts below replace inherited values of the same name.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("TMPDIR"), home.path());
        env.insert(QStringLiteral("PATH"), tools + QStringLiteral(":/usr/bin:/bin"));
        env.insert(QStringLiteral("ZELVOBRIDGE_ADB"), tools + QStringLiteral("/adb"));
        env.insert(QStringLiteral("ZELVOBRIDGE_MTP_BRIDGE"), tools + QStringLiteral("/mtp_bridge"));
        env.insert(QStringLiteral("ZELVOBRIDGE_IOS_TOOLS_DIR"), tools);
        env.insert(QStringLiteral("ZELVOBRIDGE_MTP_MOUNT_ROOTS"), mountRoots);
        env.insert(QStringLiteral("ZELVOBRIDGE_USB_SYSFS_ROOT"), empty);
        env.insert(QStringLiteral("ZELVOBRIDGE_USB_PROC_ROOT"), empty);
        env.insert(QStringLiteral("ZELVOBRIDGE_SERVER_URL"), QString());
        return env;
    }

private:
    void writeTool(const QString &name, const QByteArray &script) const
    {
        const QString file = tools + QLatin1Char('/') + name;
        writeFileBytes(file, script);
        // A newly written file is not executable, so without this step the program could not start
        // the script.
        QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
};

} // namespace zelvo::test
