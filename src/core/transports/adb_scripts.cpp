#include "core/transports/adb_scripts.h"

#include "core/errors/app_error.h"

#include <QFile>
#include <QHash>

namespace zelvo::adb_scripts {

namespace {

// One script as it goes to the device: no comment lines, no blank lines, no indentation.
// (The scripts hold no here-documents or multi-line quoted texts, where that would matter.)
QString compact(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        const QStringView trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        out += trimmed;
        out += QLatin1Char('\n');
    }
    return out;
}

const QString &script(const char *name)
{
    static QHash<QString, QString> loaded;
    const QString key = QString::fromLatin1(name);
    auto it = loaded.find(key);
    if (it == loaded.end()) {
        QFile file(QStringLiteral(":/adb_scripts/") + key + QStringLiteral(".sh"));
        if (!file.open(QIODevice::ReadOnly))
            throw StateError(QStringLiteral("device script missing from the build: ") + key);
        it = loaded.insert(key, compact(QString::fromUtf8(file.readAll())));
    }
    return *it;
}

} // namespace

QString assemble(std::initializer_list<const char *> names, std::initializer_list<Setting> settings)
{
    QString text;
    for (const Setting &setting : settings)
        text += setting.first + QLatin1Char('=') + setting.second + QLatin1Char('\n');
    for (const char *name : names)
        text += script(name);
    return text;
}

} // namespace zelvo::adb_scripts
