#pragma once
// Screen texts by key with named values ("{count}"), from the program's language table.

#include <QString>
#include <QVariantMap>

namespace zelvo {

QString trKey(const QString &key, const QVariantMap &params = {});

} // namespace zelvo
