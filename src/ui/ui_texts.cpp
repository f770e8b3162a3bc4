/*
 * Looks up a screen text by key after turning each named value into the string that replaces it.
 */
#include "ui/ui_texts.h"

#include "core/l10n/app_localizations.h"

namespace zelvo {

QString trKey(const QString &key, const QVariantMap &params)
{
    TrParams values;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        values.append({it.key(), it.value().toString()});
    return zelvo::tr(key, values);
}

} // namespace zelvo
