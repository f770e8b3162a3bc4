#pragma once

#include <QString>

namespace zelvo {

// The update server's answer, as far as the program uses it.
struct UpdateInfo {
    bool updateAvailable = false;
    bool mandatory = false;
    QString latestVersion;
    QString downloadUrl;
    QString title;
    QString message;
};

} // namespace zelvo
