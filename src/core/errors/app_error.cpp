/*
 * Builds the full text of each error type and shortens such texts for people. errorSummary sees
 * only a string, so it relies on the exact prefix and command line that ProcessError writes;
 * changing one means changing the other.
 */
#include "core/errors/app_error.h"

namespace zelvo {

const char *AppError::what() const noexcept
{
    // The cache keeps the bytes alive after return. The pointer holds until the next what() on the
    // same object or its destruction.
    _whatCache = text().toUtf8();
    return _whatCache.constData();
}

QString ProcessError::text() const
{
    return QStringLiteral("ProcessException: ") + _message + QStringLiteral("\n  Command: ") + _executable
        + QLatin1Char(' ') + _arguments.join(QLatin1Char(' '));
}

QString FileSystemError::text() const
{
    QString out = QStringLiteral("FileSystemException: ") + _message + QStringLiteral(", path = '") + _path
        + QLatin1Char('\'');
    if (_osError && !_osError->isEmpty())
        out += QStringLiteral(" (OS Error: ") + *_osError + QLatin1Char(')');
    return out;
}

TimeoutError::TimeoutError(int limitMs, QString message) : AppError(std::move(message)), _limitMs(limitMs) {}

QString TimeoutError::text() const
{
    QString out = QStringLiteral("TimeoutException after %1 ms").arg(_limitMs);
    if (!_message.isEmpty())
        out += QStringLiteral(": ") + _message;
    return out;
}

QString errorText(const std::exception &e)
{
    if (auto *app = dynamic_cast<const AppError *>(&e))
        return app->text();
    return QString::fromUtf8(e.what());
}

QString errorSummary(const QString &errorText)
{
    constexpr int kMaxLines = 4;
    constexpr int kMaxLineLength = 500;
    QString text = errorText.trimmed();
    const QString processForm = QStringLiteral("ProcessException: ");
    if (text.startsWith(processForm))
        text = text.mid(processForm.size());
    QStringList kept;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        // Tested before trimming, because the two leading spaces are part of the marker.
        if (raw.startsWith(QStringLiteral("  Command: ")))
            break; // the command line (and a script with it) is for the log
        QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        // Reached only when a further non-empty line follows: of five lines, four are kept and the
        // fourth gets the ellipsis, while exactly four stay unmarked.
        if (kept.size() == kMaxLines) {
            kept.last() += QStringLiteral(" …");
            break;
        }
        if (line.size() > kMaxLineLength)
            line = line.left(kMaxLineLength) + QStringLiteral("…");
        kept << line;
    }
    return kept.join(QLatin1Char('\n'));
}

} // namespace zelvo
