/*
 * Draws the icons as strokes and fills on a 24 by 24 grid and wraps them as QIcons. drawnIcon
 * gives QIcon an engine; its pixmap method looks in a cache first and otherwise renders through
 * paint, which calls paintIcon with the colour for the mode. The logo goes another way: it is a
 * bitmap resource scaled to the wanted size.
 */
#include "ui/icons.h"

#include "ui/theme_colors.h"

#include <QHash>
#include <QIconEngine>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace zelvo {

void paintIcon(QPainter &p, IconKind kind, const QRectF &box, const QColor &color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(box.topLeft());
    // The shorter side sets the scale, and the drawing starts at the box's top left. A 48 by 48
    // box gives 2, so the 2.0 pen comes out 4 wide; a 48 by 24 box gives 1 and the icon fills its
    // left half.
    const qreal s = std::min(box.width(), box.height()) / 24.0;
    p.scale(s, s);
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    auto arrowHead = [&](QPointF tip, QPointF a, QPointF b) {
        QPainterPath path;
        path.moveTo(a);
        path.lineTo(tip);
        path.lineTo(b);
        p.drawPath(path);
    };
    // Sets its own pen because errorFilled has switched the pen off by the time it calls this. The
    // round cap is what turns the single point into a visible dot.
    auto bang = [&](const QColor &c) {
        p.setPen(QPen(c, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(12, 7.5), QPointF(12, 13));
        p.drawPoint(QPointF(12, 16.5));
    };
    switch (kind) {
    case IconKind::refresh:
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. The
        // arc starts at 60 degrees and spans 290, which leaves a 70 degree gap; the arrow head
        // sits by the arc's start.
        p.drawArc(QRectF(5, 5, 14, 14), 60 * 16, 290 * 16);
        arrowHead(QPointF(17.8, 5.2), QPointF(13.6, 4.6), QPointF(17.4, 9.4));
        break;
    case IconKind::arrowRight:
        p.drawLine(QPointF(4, 12), QPointF(19, 12));
        arrowHead(QPointF(20, 12), QPointF(13.5, 5.5), QPointF(13.5, 18.5));
        break;
    case IconKind::arrowLeft:
        p.drawLine(QPointF(5, 12), QPointF(20, 12));
        arrowHead(QPointF(4, 12), QPointF(10.5, 5.5), QPointF(10.5, 18.5));
        break;
    case IconKind::folderOpen: {
        QPainterPath path;
        path.moveTo(3, 18.5);
        path.lineTo(3, 5.5);
        path.lineTo(9, 5.5);
        path.lineTo(11, 7.5);
        path.lineTo(19, 7.5);
        path.lineTo(19, 10);
        p.drawPath(path);
        QPainterPath lid;
        lid.moveTo(3, 18.5);
        lid.lineTo(6.5, 10.5);
        lid.lineTo(22, 10.5);
        lid.lineTo(18.5, 18.5);
        lid.closeSubpath();
        p.drawPath(lid);
        break;
    }
    case IconKind::helpOutline: {
        p.drawEllipse(QRectF(3, 3, 18, 18));
        QPainterPath q;
        q.moveTo(9.4, 9.6);
        q.cubicTo(9.4, 6.6, 14.8, 6.4, 14.8, 9.6);
        q.cubicTo(14.8, 11.6, 12, 11.8, 12, 14);
        p.drawPath(q);
        p.drawPoint(QPointF(12, 17));
        break;
    }
    case IconKind::visibility:
    case IconKind::visibilityOff: {
        QPainterPath eye;
        // A quadratic curve reaches only halfway to its control point: with ends at y 12 and the
        // control at y 2 the lid peaks at y 7. The eye thus spans 7 to 17, and the pupil of radius
        // 3.2 fits inside.
        eye.moveTo(2, 12);
        eye.quadTo(12, 2, 22, 12);
        eye.quadTo(12, 22, 2, 12);
        p.drawPath(eye);
        p.drawEllipse(QPointF(12, 12), 3.2, 3.2);
        if (kind == IconKind::visibilityOff)
            p.drawLine(QPointF(4, 3.5), QPointF(20, 20.5));
        break;
    }
    case IconKind::errorFilled:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
        bang(QColor(Qt::white));
        break;
    case IconKind::errorOutline:
        p.drawEllipse(QRectF(3, 3, 18, 18));
        bang(color);
        break;
    case IconKind::checkCircle: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
        p.setPen(QPen(QColor(Qt::white), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath tick;
        tick.moveTo(7.5, 12.5);
        tick.lineTo(10.5, 15.5);
        tick.lineTo(16.5, 9);
        // The brush still holds the disc's colour here; left on, it would fill the open tick as a
        // triangle.
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
        break;
    }
    case IconKind::copy:
        p.drawRoundedRect(QRectF(8, 7, 11, 14), 1.5, 1.5);
        // Only two edges of the rear sheet are drawn, the parts that show from behind the front
        // one.
        p.drawPolyline(QPolygonF({QPointF(5, 16), QPointF(5, 3.5), QPointF(15, 3.5)}));
        break;
    case IconKind::clear:
    case IconKind::close:
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    case IconKind::menu:
        p.drawLine(QPointF(4, 7), QPointF(20, 7));
        p.drawLine(QPointF(4, 12), QPointF(20, 12));
        p.drawLine(QPointF(4, 17), QPointF(20, 17));
        break;
    case IconKind::imageNotSupported:
        p.drawRoundedRect(QRectF(3.5, 3.5, 17, 17), 2, 2);
        p.drawPolyline(QPolygonF({QPointF(6, 17), QPointF(10, 12.5), QPointF(12.5, 15), QPointF(14, 13.5)}));
        p.drawLine(QPointF(3, 3), QPointF(21, 21));
        break;
    }
    p.restore();
}

namespace {

// Paints the icon when a widget first shows it, at the size, pixel ratio and state it is shown in,
// and keeps what it painted. The window's many icons cost nothing until they are on screen, and
// then only the variants in use (the normal icon at the screen's ratio, mostly).
class DrawnIconEngine : public QIconEngine {
public:
    DrawnIconEngine(IconKind kind, QColor color, int size) : _kind(kind), _color(std::move(color)), _size(size) {}

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        // Caps a request at four times the nominal size: with 20, a request for 100 by 100 gives
        // 80 by 80, and smaller ones pass unchanged.
        return size.boundedTo(QSize(_size, _size) * 4);
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        paintIcon(*painter, _kind, QRectF(rect), colourFor(mode));
    }

    // `size` is in device pixels (QIcon multiplies by the pixel ratio before asking).
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        const bool disabled = mode == QIcon::Disabled;
        // Packs width from bit 32, height from bit 1 and the disabled flag in bit 0, so different
        // requests cannot share a key. Active and selected share the normal entry because
        // colourFor paints them alike; the on/off state is left out because painting ignores it.
        // Anything new that alters the drawing must join the key.
        const quint64 key = (quint64(size.width()) << 32) | (quint64(size.height()) << 1) | (disabled ? 1 : 0);
        const auto cached = _cache.constFind(key);
        if (cached != _cache.constEnd())
            return *cached;
        QPixmap pixmap(size);
        // A new QPixmap has undefined contents, so it has to be cleared before the strokes go on.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        // Painting ends before the pixmap is copied into the cache and returned, as it should not
        // be shared while a painter is open on it.
        painter.end();
        _cache.insert(key, pixmap);
        return pixmap;
    }

    // The copy starts with an empty cache and paints its variants again when asked.
    QIconEngine *clone() const override { return new DrawnIconEngine(_kind, _color, _size); }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {QSize(_size, _size)}; }

private:
    QColor colourFor(QIcon::Mode mode) const
    {
        if (mode != QIcon::Disabled)
            return _color;
        QColor faded = _color;
        // Replaces the alpha rather than scaling it, so a colour that was already translucent also
        // ends at 0.35.
        faded.setAlphaF(0.35);
        return faded;
    }

    IconKind _kind;
    QColor _color;
    int _size;
    QHash<quint64, QPixmap> _cache;
};

} // namespace

QIcon drawnIcon(IconKind kind, const QColor &color, int size)
{
    // QIcon takes ownership of the engine, so nothing here deletes it.
    return QIcon(new DrawnIconEngine(kind, color, size));
}

QPixmap logoPixmap(int size, qreal dpr)
{
    // The same mark as the desktop icons, rendered from their SVG by scripts/render-icons.sh.
    QPixmap pixmap(QStringLiteral(":/asset/branding/logo.png"));
    // The size is in logical pixels: 32 at ratio 2 is scaled to 64 real pixels, and setting the
    // ratio afterwards makes it show as 32 again.
    pixmap = pixmap.scaled(QSize(size, size) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

} // namespace zelvo
