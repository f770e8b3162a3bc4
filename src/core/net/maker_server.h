#pragma once
// The maker's web server, which answers the update check and receives usage events.
// Its address comes from the environment variable ZELVOBRIDGE_SERVER_URL, else from the build
// (CMake cache variable ZELVOBRIDGE_SERVER_URL). Without one, nothing is ever sent.

#include <QString>
#include <QUrl>

#include <optional>

namespace zelvo {

struct MakerServerSetting {
    std::optional<QUrl> url;  // none: update check and usage events are off
    QString offReason;        // log line explaining why, when url is none
};

// Reads the setting (environment first, then the build's value).
MakerServerSetting makerServerSetting();

// Checks one address. Usage events carry device names and error texts, so only https is
// accepted; plain http only for 127.0.0.1, where the tests run their server.
// Answers none with *whyRejected set when the address is not usable.
std::optional<QUrl> parseMakerServerAddress(const QString &text, QString *whyRejected = nullptr);

// server + path (a path prefix in the configured address is kept; query and fragment are not).
QUrl makerServerEndpoint(const QUrl &server, const QString &path);

// True the first time it is called in this process (or since the last testing override), so the
// "off" notice is logged once.
bool takeMakerServerOffNotice();

// Tests set the address text as if it came from the environment (an empty text means "not
// set"); nullopt restores the environment and build value. Either resets the once-only notice.
void setMakerServerAddressForTesting(std::optional<QString> text);

} // namespace zelvo
