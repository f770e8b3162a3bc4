#include "ui/ui_texts.h"

#include "core/l10n/app_localizations.h"

namespace zelvo {

QString trKey(const QString &key, const QVariantMap &params)
{
    TrParams values;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it)
        values.append({it.key(), it.value().toString()});
    const QString text = zelvo::tr(key, values);
    // Controls whose workflow is not part of this build yet say so; the table has no text for it.
    if (text == key && key == QStringLiteral("notAvailableYet"))
        return QStringLiteral("This action is not available yet.");
    return text;
}

} // namespace zelvo
