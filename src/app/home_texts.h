#pragma once
// English texts of the few keys that device discovery and the USB watcher show, looked up by
// key with {name} placeholders, until the application's localisation table is wired in here.

#include <QList>
#include <QPair>
#include <QString>

namespace zelvo {

using TextParams = QList<QPair<QString, QString>>;

// The text of key with every "{name}" replaced in params order; the key itself when unknown.
QString trKey(const QString &key, const TextParams &params = {});

} // namespace zelvo
