#pragma once
// Texts the home controller shows, looked up in the application's localisation table.

#include "core/l10n/app_localizations.h"

namespace zelvo {

using TextParams = TrParams;

inline QString trKey(const QString &key, const TextParams &params = {})
{
    return zelvo::tr(key, params);
}

} // namespace zelvo
