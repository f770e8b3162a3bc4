// zelvobridge-cli update-check: asks the maker's server as the program does at start-up.

#include "cli/cli_commands.h"

#include "core/async/sync_wait.h"
#include "core/net/maker_server.h"
#include "core/net/update_client.h"
#include "core/platform/app_version_info.h"

#include <QCoro/QCoroTask>

namespace zelvo::cli {

namespace {

// Returns 2 for a wrong command line or when no server is set, 1 when no usable answer came, and 0
// for an answer, whether or not it offers an update.
int runUpdateCheck(const QStringList &args, QTextStream &out, QTextStream &err)
{
    if (args.size() > 1) {
        err << "usage: zelvobridge-cli update-check [VERSION+BUILD]\n";
        return 2;
    }
    const MakerServerSetting server = makerServerSetting();
    if (!server.url) {
        err << server.offReason << "\n";
        return 2;
    }
    // value(0) gives an empty string when there is no argument, so a missing and an empty version
    // both fall back to the running program's own.
    QString version = args.value(0);
    if (version.isEmpty()) {
        const AppVersionInfo info = readAppVersionInfo();
        // Version "1.4.0" with build "27" is sent as "1.4.0+27"; without a build number it is
        // plain "1.4.0".
        version = info.buildNumber.isEmpty() ? info.version : info.version + QLatin1Char('+') + info.buildNumber;
    }
    const auto answer = syncWait(fetchUpdateInfo(*server.url, version));
    if (!answer) {
        // The address is built again from the same server and version, so the message shows what
        // was asked.
        err << "No usable answer from " << updateCheckUrl(*server.url, version).toString() << "\n";
        return 1;
    }
    out << "version sent:     " << version << "\n"
        << "update available: " << (answer->updateAvailable ? "yes" : "no") << "\n"
        << "mandatory:        " << (answer->mandatory ? "yes" : "no") << "\n"
        << "latest version:   " << answer->latestVersion << "\n"
        << "download:         " << answer->downloadUrl << "\n"
        << "title:            " << answer->title << "\n"
        << "message:          " << answer->message << "\n";
    return 0;
}

const bool registered = registerCommand({
    QStringLiteral("update-check"),
    QStringLiteral("update-check [VERSION+BUILD]   ask the server set in ZELVOBRIDGE_SERVER_URL for an update"),
    runUpdateCheck,
});

} // namespace

} // namespace zelvo::cli
