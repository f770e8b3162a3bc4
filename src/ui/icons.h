#pragma once
// Small line icons in the Material manner, drawn at run time so the program ships no icon font.

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace zelvo {

enum class IconKind {
    refresh, arrowLeft, arrowRight, folderOpen, helpOutline, visibility, visibilityOff, errorFilled,
    errorOutline, checkCircle, copy, clear, close, imageNotSupported, menu
};

QIcon drawnIcon(IconKind kind, const QColor &color, int size = 20);
void paintIcon(QPainter &painter, IconKind kind, const QRectF &box, const QColor &color);
// The application's logo: the flight-path "Z" between four waypoints on a rounded tile.
QPixmap logoPixmap(int size, qreal devicePixelRatio = 2.0);

} // namespace zelvo
