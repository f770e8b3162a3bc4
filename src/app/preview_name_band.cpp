#include "app/preview_name_band.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>

#include <algorithm>

namespace zelvo {

QString missionNameForBand(const QString &fileName)
{
    QString name = fileName.trimmed();
    if (name.endsWith(QStringLiteral(".kmz"), Qt::CaseInsensitive))
        name.chop(4);
    // One line: a name with line breaks or control characters is drawn as its visible words.
    for (QChar &c : name) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return name.simplified();
}

QImage withMissionNameBand(const QImage &picture, const QString &name)
{
    const QString text = missionNameForBand(name);
    // Fonts need the screen side of Qt; the command line draws no band.
    if (text.isEmpty() || picture.isNull() || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return picture;
    QImage out = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int bandHeight = std::max(18, out.height() * 22 / 100);
    const QRect band(0, out.height() - bandHeight, out.width(), bandHeight);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Dark enough for white text to read at better than 7:1 over any map or path colour.
    painter.fillRect(band, QColor(0, 0, 0, 190));
    QFont font;
    font.setBold(true);
    font.setPixelSize(std::max(10, bandHeight * 52 / 100));
    painter.setFont(font);
    painter.setPen(Qt::white);
    const int margin = std::max(6, out.width() / 40);
    const QRect textRect = band.adjusted(margin, 0, -margin, 0);
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     QFontMetrics(font).elidedText(text, Qt::ElideMiddle, textRect.width()));
    painter.end();
    return out;
}

} // namespace zelvo
