#pragma once
// Screen texts by key with named values ("{count}"). English only until the language table is
// wired in; the keys are those of the table, so the switch is a change of this one function.

#include <QString>
#include <QVariantMap>

namespace zelvo {

QString trKey(const QString &key, const QVariantMap &params = {});

} // namespace zelvo
