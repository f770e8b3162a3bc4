#pragma once
// The update check against the maker's web server: the request, and reading its JSON answer.
// The server decides from the version sent whether an update exists and whether it is
// mandatory; the program never compares versions itself.

#include "core/models/update_info.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <optional>

namespace zelvo {

// "linux", "macos" or "windows": the build's platform as the server knows it.
QString serverPlatformKey();

// A flag of the answer: JSON true/false as is; anything else by its text form, lower-cased,
// where only "1", "true" and "yes" mean true (absent or null is false).
bool readUpdateFlag(const QJsonValue &value);
// A text of the answer: the value's text form (numbers as written, e.g. 2.1 -> "2.1");
// the empty text when absent or null.
QString readUpdateText(const QJsonValue &value);
UpdateInfo updateInfoFromJson(const QJsonObject &object);

// The whole body as the server sent it: strict UTF-8, and a JSON object. Anything else is none.
std::optional<UpdateInfo> parseUpdateAnswer(const QByteArray &body);

// GET address of the check for this version ("+" and build number included).
QUrl updateCheckUrl(const QUrl &server, const QString &appVersion);

// Bounds of one update check. The answer is a few hundred bytes of JSON; anything much larger
// is not an answer, and a server that trickles bytes must not hold the start-up sequence.
struct UpdateFetchLimits {
    int deadlineMs = 30000;           // the whole check, redirects included
    qint64 maxBodyBytes = 16 * 1024;  // the transfer is aborted past this
    int maxRedirects = 5;
};

// One update check. None when there is no usable answer: no connection, a status outside
// 200-299, a body that is not a UTF-8 JSON object, a body over the cap, a check that outlives
// its deadline, or a redirect to an address the server setting itself would refuse (every hop
// must be https, or plain http on 127.0.0.1). Never throws.
QCoro::Task<std::optional<UpdateInfo>> fetchUpdateInfo(QUrl server, QString appVersion,
                                                       UpdateFetchLimits limits = {});

} // namespace zelvo
