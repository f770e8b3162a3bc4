#pragma once
// The mission author recorded in the KMZ template, and rewriting it to this program's name.

#include <QByteArray>
#include <QString>
#include <optional>

namespace zelvo {

class KmzMissionRewriter {
public:
    static std::optional<QString> readTemplateAuthor(const QByteArray &kmzBytes);
    static bool authorContainsZelvo(const std::optional<QString> &author);
    // New KMZ bytes; throws AppError when the bytes are not a readable ZIP archive.
    static QByteArray rewriteTemplateAuthor(const QByteArray &kmzBytes);
};

} // namespace zelvo
