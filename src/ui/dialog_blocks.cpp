/*
 * Turns a list of dialog blocks into a scrollable column of widgets. Each block becomes a coloured
 * box, a wrapped label or a group of chips, and the helpers parent what they build to the widget
 * passed in, so Qt's object tree frees it. Colours and icons are worked out when a widget is built
 * and are not updated later. Chips are placed by a small flow layout that uses one routine both to
 * measure the height for a given width and to place the items, so the two results agree.
 */
#include "ui/dialog_blocks.h"

#include "ui/general_dialogs.h"
#include "ui/theme_colors.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace zelvo {

namespace {

struct BoxColors {
    QColor background;
    // Also tints the box's icon, so outline and icon match.
    QColor border;
    QColor foreground;
};

BoxColors colorsFor(DialogColorRole role)
{
    switch (role) {
    case DialogColorRole::error:
        return {QColor::fromRgba(theme::kErrorContainer), QColor::fromRgba(theme::kError),
                QColor::fromRgba(theme::kOnErrorContainer)};
    case DialogColorRole::primary:
        return {QColor::fromRgba(theme::kPrimaryContainer), QColor::fromRgba(theme::kPrimary),
                QColor::fromRgba(theme::kOnPrimaryContainer)};
    case DialogColorRole::tertiary:
        return {QColor::fromRgba(theme::kTertiaryContainer), QColor::fromRgba(theme::kTertiary),
                QColor::fromRgba(theme::kOnTertiaryContainer)};
    case DialogColorRole::warning:
        // Fixed colours rather than theme ones: dark brown ground, orange border, pale orange
        // text.
        return {QColor(0x4a, 0x2b, 0x00), QColor(0xff, 0x98, 0x00), QColor(0xff, 0xe0, 0xb2)};
    }
    return {};
}

// The result becomes part of the frame's object name, which the style sheet uses as an id
// selector, so it must stay free of spaces and punctuation.
QString roleName(DialogColorRole role)
{
    switch (role) {
    case DialogColorRole::error:
        return QStringLiteral("error");
    case DialogColorRole::primary:
        return QStringLiteral("primary");
    case DialogColorRole::tertiary:
        return QStringLiteral("tertiary");
    case DialogColorRole::warning:
        return QStringLiteral("warning");
    }
    return {};
}

// Small line icons drawn at run time, like the toolbar's.
QPixmap iconPixmap(DialogIcon icon, const QColor &color, int size)
{
    // Two pixels per logical unit: size 22 gives a 44 x 44 pixmap that still takes up 22 x 22 in
    // the layout. The ratio is set before the painter opens, so the drawing below works in logical
    // units.
    const qreal ratio = 2.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap has undefined content, so it is cleared before anything is drawn.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Coordinates and pen widths are fractions of the size, so one drawing serves both sizes in
    // use: the pen is 2 wide at 22 and about 1.5 at 16.
    const qreal s = size;
    QPen pen(color, s / 11.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    switch (icon) {
    case DialogIcon::none:
        break;
    case DialogIcon::usb:
    case DialogIcon::usbOff: {
        // A trident: stem, two arms ending in a circle and a square, a plug at the bottom.
        const qreal cx = s / 2;
        p.drawLine(QPointF(cx, s * 0.12), QPointF(cx, s * 0.78));
        p.drawLine(QPointF(cx, s * 0.12), QPointF(cx - s * 0.08, s * 0.24));
        p.drawLine(QPointF(cx, s * 0.12), QPointF(cx + s * 0.08, s * 0.24));
        p.drawLine(QPointF(cx, s * 0.6), QPointF(cx - s * 0.24, s * 0.44));
        p.drawLine(QPointF(cx - s * 0.24, s * 0.44), QPointF(cx - s * 0.24, s * 0.34));
        p.drawLine(QPointF(cx, s * 0.52), QPointF(cx + s * 0.24, s * 0.38));
        p.drawLine(QPointF(cx + s * 0.24, s * 0.38), QPointF(cx + s * 0.24, s * 0.3));
        // The brush is set after the lines, for the filled end shapes only.
        p.setBrush(color);
        p.drawEllipse(QPointF(cx - s * 0.24, s * 0.3), s * 0.05, s * 0.05);
        p.drawRect(QRectF(cx + s * 0.19, s * 0.2, s * 0.1, s * 0.1));
        p.drawEllipse(QPointF(cx, s * 0.84), s * 0.08, s * 0.08);
        // The "off" variant is the same trident with a slightly thicker diagonal stroke over it.
        if (icon == DialogIcon::usbOff) {
            p.setPen(QPen(color, s / 9.0, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(s * 0.14, s * 0.14), QPointF(s * 0.86, s * 0.86));
        }
        break;
    }
    case DialogIcon::warning: {
        QPainterPath triangle;
        triangle.moveTo(s / 2, s * 0.1);
        triangle.lineTo(s * 0.92, s * 0.88);
        triangle.lineTo(s * 0.08, s * 0.88);
        triangle.closeSubpath();
        p.drawPath(triangle);
        p.drawLine(QPointF(s / 2, s * 0.38), QPointF(s / 2, s * 0.6));
        // Set only now, so that the triangle above stays an outline while the dot of the
        // exclamation mark is filled.
        p.setBrush(color);
        p.drawEllipse(QPointF(s / 2, s * 0.74), s * 0.04, s * 0.04);
        break;
    }
    case DialogIcon::priority: {
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(s * 0.08, s * 0.08, s * 0.84, s * 0.84));
        // The disc was drawn without a pen; the white mark needs one again. The round cap makes
        // the single point below show as a round dot.
        p.setPen(QPen(Qt::white, s / 9.0, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s / 2, s * 0.26), QPointF(s / 2, s * 0.56));
        p.drawPoint(QPointF(s / 2, s * 0.74));
        break;
    }
    case DialogIcon::dot:
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(s / 2, s / 2), s * 0.18, s * 0.18);
        break;
    }
    return pixmap;
}

QLabel *wrappedLabel(const QString &text, QWidget *parent, bool bold)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (bold) {
        // The label's own font is copied and changed, so family and size stay as they were.
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
    }
    return label;
}

QWidget *buildBox(const DialogBlock &block, QWidget *parent)
{
    const BoxColors colors = colorsFor(block.role);
    auto *frame = new QFrame(parent);
    // The name must be set before the style sheet is built, because the sheet reads it back. The
    // id selector keeps background and border on this frame; the labels inside get the second
    // rule.
    frame->setObjectName(QStringLiteral("dialogBox_") + roleName(block.role));
    frame->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }"
                                        " QLabel { color: %4; background: transparent; border: none; }")
                             .arg(frame->objectName(), colors.background.name(), colors.border.name(),
                                  colors.foreground.name()));
    auto *row = new QHBoxLayout(frame);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(10);
    if (block.icon != DialogIcon::none) {
        auto *icon = new QLabel(frame);
        icon->setObjectName(QStringLiteral("dialogBoxIcon"));
        icon->setPixmap(iconPixmap(block.icon, colors.border, 22));
        // Matches the size passed to iconPixmap, so the picture is neither cropped nor padded.
        icon->setFixedSize(22, 22);
        row->addWidget(icon, 0, Qt::AlignTop);
    }
    // With no detail the text goes straight into the row; otherwise text and detail are stacked in
    // a column of their own. Either way the stretch of 1 gives the text the width the icon leaves.
    if (block.detail.isEmpty()) {
        row->addWidget(wrappedLabel(block.text, frame, block.bold), 1);
        return frame;
    }
    auto *lines = new QVBoxLayout;
    lines->setSpacing(4);
    lines->addWidget(wrappedLabel(block.text, frame, block.bold));
    QLabel *detail = wrappedLabel(block.detail, frame, false);
    detail->setObjectName(QStringLiteral("dialogBoxDetail"));
    lines->addWidget(detail);
    row->addLayout(lines, 1);
    return frame;
}

QWidget *buildChip(const DialogChip &chip, QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("blockerChip"));
    // Records the state on the widget; the style sheet below does not read it, as its colours are
    // already chosen here.
    frame->setProperty("highlighted", chip.highlighted);
    const QColor background = chip.highlighted ? QColor(0xff, 0xe0, 0xb2) : QColor::fromRgba(theme::kSurfaceContainerHigh);
    const QColor border = chip.highlighted ? QColor(0xfb, 0x8c, 0x00) : QColor::fromRgba(theme::kOutlineVariant);
    const QColor text = chip.highlighted ? QColor(0x8b, 0x00, 0x00) : QColor::fromRgba(theme::kOnSurface);
    frame->setStyleSheet(QStringLiteral("#blockerChip { background: %1; border: 1px solid %2; border-radius: 14px; }"
                                        " QLabel { color: %3; background: transparent; border: none; font-weight: %4; }")
                             .arg(background.name(), border.name(), text.name(),
                                  chip.highlighted ? QStringLiteral("bold") : QStringLiteral("500")));
    auto *row = new QHBoxLayout(frame);
    row->setContentsMargins(10, 4, 12, 4);
    row->setSpacing(6);
    auto *icon = new QLabel(frame);
    icon->setPixmap(iconPixmap(chip.highlighted ? DialogIcon::priority : DialogIcon::dot,
                               chip.highlighted ? QColor(0xd8, 0x43, 0x15) : QColor::fromRgba(theme::kOnSurfaceVariant),
                               16));
    icon->setFixedSize(16, 16);
    row->addWidget(icon);
    // Not word-wrapped, unlike the box texts: the flow layout places a chip at its size hint.
    auto *label = new QLabel(chip.text, frame);
    label->setObjectName(QStringLiteral("blockerChipText"));
    row->addWidget(label);
    return frame;
}

} // namespace

QWidget *buildDialogBlocks(const QList<DialogBlock> &blocks, QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setObjectName(QStringLiteral("dialogBlocks"));
    // Opens with every block in view; only a short screen makes it scroll (by wheel or bar).
    ZelvoDialog::fitOnOpen(scroll);
    scroll->setFocusPolicy(Qt::NoFocus);
    // The content follows the viewport's width, so long texts wrap instead of running out
    // sideways, where there is no scroll bar.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    auto *column = new QVBoxLayout(content);
    // The right margin keeps the blocks clear of the vertical scroll bar.
    column->setContentsMargins(0, 0, 8, 0);
    column->setSpacing(10);
    for (const DialogBlock &block : blocks) {
        switch (block.kind) {
        case DialogBlock::Kind::box:
            column->addWidget(buildBox(block, content));
            break;
        case DialogBlock::Kind::heading:
        case DialogBlock::Kind::text:
            // Headings are bold whatever the block's flag says; plain text follows the flag.
            column->addWidget(wrappedLabel(block.text, content, block.bold || block.kind == DialogBlock::Kind::heading));
            break;
        case DialogBlock::Kind::chips: {
            auto *chips = new QWidget(content);
            chips->setObjectName(QStringLiteral("blockerChips"));
            // Passing the widget to the constructor also installs the layout on it.
            auto *flow = new FlowLayout(chips, 8);
            for (const DialogChip &chip : block.chips)
                flow->addWidget(buildChip(chip, chips));
            column->addWidget(chips);
            break;
        }
        }
    }
    // Takes up spare height at the bottom, so the blocks stay together at the top.
    column->addStretch(1);
    scroll->setWidget(content);
    // Tall enough for the whole column at the dialog's width on a normal screen; scrolls beyond.
    const int height = column->hasHeightForWidth() ? column->totalHeightForWidth(600) : content->sizeHint().height();
    // A column 300 high asks for 324; one of 540 would ask for 564 and is held at 560, leaving the
    // rest to scrolling.
    scroll->setMinimumHeight(std::min(height + 24, 560));
    return scroll;
}

// ---- FlowLayout ------------------------------------------------------------------------------

FlowLayout::FlowLayout(QWidget *parent, int spacing) : QLayout(parent), _spacing(spacing)
{
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items, not the widgets in them, which belong to their parent widget. takeAt
// answers null once the list is empty, which ends the loop.
FlowLayout::~FlowLayout()
{
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem *item)
{
    _items.append(item);
}

int FlowLayout::count() const
{
    return int(_items.size());
}

QLayoutItem *FlowLayout::itemAt(int index) const
{
    // Answers null for an index out of range, which is how Qt's layout code finds the end.
    return _items.value(index);
}

QLayoutItem *FlowLayout::takeAt(int index)
{
    // The range is checked here because QList's own takeAt requires a valid index.
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

int FlowLayout::heightForWidth(int width) const
{
    // A trial run that moves nothing.
    return _layout(QRect(0, 0, width, 0), false);
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    _layout(rect, true);
}

QSize FlowLayout::sizeHint() const
{
    return minimumSize();
}

QSize FlowLayout::minimumSize() const
{
    // Room for the widest and the tallest item, not for a whole row; the height of several rows
    // comes from heightForWidth. Margins are zero and so are not added.
    QSize size;
    for (const QLayoutItem *item : _items)
        size = size.expandedTo(item->minimumSize());
    return size;
}

// Fills rows from left to right and returns the height used; items move only when apply is set.
// With width 200, spacing 8 and chips 90, 90 and 60 wide and 24 high, the first two start at 0 and
// 98; the third would end at 256, so it starts a row at y 32 and the result is 56.
int FlowLayout::_layout(const QRect &rect, bool apply) const
{
    int x = rect.x();
    int y = rect.y();
    int lineHeight = 0;
    for (QLayoutItem *item : _items) {
        const QSize hint = item->sizeHint();
        // QRect::right() is one less than x plus width, hence the + 1: an item that ends exactly
        // at the edge still fits. A lineHeight of 0 means the row is still empty, so an item wider
        // than the row stays there instead of leaving a blank row above it.
        if (x + hint.width() > rect.right() + 1 && lineHeight > 0) {
            x = rect.x();
            y += lineHeight + _spacing;
            lineHeight = 0;
        }
        if (apply)
            item->setGeometry(QRect(QPoint(x, y), hint));
        x += hint.width() + _spacing;
        lineHeight = std::max(lineHeight, hint.height());
    }
    // Relative to the top of the rectangle, so measuring at y 0 and placing elsewhere give the
    // same height. No spacing follows the last row, and an empty layout gives 0.
    return y + lineHeight - rect.y();
}

} // namespace zelvo
