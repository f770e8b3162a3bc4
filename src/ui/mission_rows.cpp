/*
 * Shows missions as a scrolling list of painted rows whose preview pictures are loaded on demand.
 * The view's paint tells the model which rows are on screen; the delegate then reads each tile's
 * state, and that read queues a request for a missing or outdated tile. Queued requests run later
 * from the event loop, nearest rows first and limited in number, and a finished picture comes back
 * as a data change that repaints its row. Tiles far from the screen are dropped again. Rows,
 * header and tooltip take their geometry from the same column function, so they line up when given
 * the same widths.
 */
#include "ui/mission_rows.h"

#include "ui/icons.h"
#include "ui/theme_colors.h"
#include "ui/ui_texts.h"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>

namespace zelvo {

namespace {

constexpr int kRowPaddingX = 12;
constexpr int kRowPaddingY = 8;
constexpr int kGap = 10;
// Full width of the count column; missionRowColumns takes up to 16 pixels from it in a narrow
// window.
constexpr int kWaypointColumn = 60;
// Applies to delegates built with boundedTag; other tags are limited by the title column alone.
constexpr int kLocalTagMaxWidth = 220;
// Rows kept decoded on each side of the screen, at least (else two screens' worth).
constexpr int kMinKeptRowMargin = 10;
// Floor for maxTilesInFlight, so a short window still has several tiles made at once.
constexpr int kMinTilesInFlight = 8;

// The alpha argument replaces whatever alpha the value carries, so a colour passed without one
// comes out opaque.
QColor rgba(QRgb value, qreal alpha = 1.0)
{
    QColor c = QColor::fromRgba(value);
    c.setAlphaF(alpha);
    return c;
}

// Scales the point size, so the base font must be sized in points: pointSizeF() gives -1 for a
// font sized in pixels.
QFont smallBold(const QFont &base)
{
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() * 0.85);
    f.setBold(true);
    return f;
}

QFont subtitleFont(const QFont &base)
{
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() * 0.82);
    return f;
}

} // namespace

// Splits a row from both ends: picture at the left, count at the right, and what remains is shared
// by title and date. Rows and header must pass the same minModifiedWidth and equally wide
// rectangles, or their columns drift apart.
MissionRowColumns missionRowColumns(const QRect &row, int minModifiedWidth)
{
    MissionRowColumns c;
    const int left = row.left() + kRowPaddingX;
    const int right = row.right() - kRowPaddingX;
    // In a narrow window the name needs the room most: the picture (down to 64 wide, still 4:3)
    // and the count column give way before the name is cut short.
    constexpr int kComfortableTitle = 200;
    const int wanted = kPreviewTileWidth + kGap + kComfortableTitle + minModifiedWidth + kGap + kGap + kWaypointColumn;
    // QRect::right() is the last pixel inside, hence the + 1. A shortfall of 40 takes 10 pixels
    // from the count column (60 to 50) and the other 30 from the picture. From 72 on both have
    // given their most, 16 and 56, and the title has to shrink.
    const int shortfall = std::max(0, wanted - (right - left + 1));
    const int waypointWidth = kWaypointColumn - std::min(16, shortfall / 4);
    const int previewWidth = kPreviewTileWidth - std::min(56, shortfall - (kWaypointColumn - waypointWidth));
    const int previewHeight = previewWidth * kPreviewTileHeight / kPreviewTileWidth;
    c.preview = QRect(left, row.top() + (row.height() - previewHeight) / 2, previewWidth, previewHeight);
    c.waypoints = QRect(right - waypointWidth + 1, row.top(), waypointWidth, row.height());
    // right() + 1 is the first pixel after the picture, so exactly kGap pixels stay free before
    // the title.
    const int flexLeft = c.preview.right() + 1 + kGap;
    const int flexWidth = std::max(0, c.waypoints.left() - flexLeft - kGap);
    // The title gives way first (it is elided in the middle); it keeps at least 24 pixels.
    const int modifiedWidth = std::min(std::max(flexWidth * 2 / 7, minModifiedWidth + kGap / 2),
                                       std::max(flexWidth * 2 / 7, flexWidth - 24));
    // The date column takes two sevenths, or more if its text needs it. With flexWidth 280 and
    // minModifiedWidth 100 the share is 80, raised to 105, which leaves 175; after the half gaps
    // of 5 the title gets 170 and the date exactly its 100. With flexWidth 700 the share of 200 is
    // already enough.
    const int titleWidth = flexWidth - modifiedWidth;
    c.title = QRect(flexLeft, row.top(), titleWidth - kGap / 2, row.height());
    c.modified = QRect(flexLeft + titleWidth + kGap / 2, row.top(), flexWidth - titleWidth - kGap / 2, row.height());
    return c;
}

// Draws three quarters of a circle, turned by the phase. Twelve phases make a full turn, so
// callers can count modulo 12.
void paintProgressArc(QPainter &painter, const QRectF &box, qreal stroke, int phase, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap));
    // The pen is centred on its path, so the box shrinks by half the stroke to keep the line
    // inside it.
    const QRectF r = box.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    // Qt counts arc angles in sixteenths of a degree, counterclockwise. The minus sign makes the
    // arc turn clockwise, 30 degrees a phase: phase 3 starts at -90 degrees.
    painter.drawArc(r, -phase * 16 * 30, 270 * 16);
    painter.restore();
}

// ---- Model ------------------------------------------------------------------------------

MissionRowsModel::MissionRowsModel(QObject *parent) : QAbstractListModel(parent) {}

// The list is flat, so a valid parent, which would be a row, has no children.
int MissionRowsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant MissionRowsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _rows.size())
        return {};
    const MissionRow &row = _rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return row.title;
    case KeyRole:
        return row.key;
    case TagRole:
        return row.tag ? QVariant(*row.tag) : QVariant();
    case WaypointTextRole:
        return row.waypointCount ? QString::number(*row.waypointCount) : QStringLiteral("-");
    case ModifiedTextRole:
        return formatDate ? formatDate(row.modifiedAt) : row.modifiedAt.toString();
    case SelectedRole:
        return _selectedKey && *_selectedKey == row.key;
    case TileStateRole:
        // Reading this role is not passive: tileState may queue a request for the tile.
        return static_cast<int>(tileState(index.row()));
    default:
        return {};
    }
}

// Replaces the rows and starts a new round. Tiles asked for in an earlier round count as outdated,
// so the next paint asks for them again while their old picture stays in view.
void MissionRowsModel::setRows(QList<MissionRow> rows)
{
    ++_round;
    bool sameKeys = rows.size() == _rows.size();
    for (int i = 0; sameKeys && i < rows.size(); ++i)
        sameKeys = rows[i].key == _rows[i].key;
    // The same keys in the same order need no reset, so the view keeps its scroll position, and
    // _rowByKey and the tiles stay valid. The data change names no roles, which means that all of
    // them may differ.
    if (sameKeys) {
        _rows = std::move(rows);
        if (!_rows.isEmpty())
            Q_EMIT dataChanged(index(0), index(static_cast<int>(_rows.size()) - 1));
        return;
    }
    beginResetModel();
    _rows = std::move(rows);
    // Has to match _rows before the tiles are checked against it and before endResetModel lets the
    // view read again.
    _rowByKey.clear();
    for (int i = 0; i < _rows.size(); ++i)
        _rowByKey.insert(_rows[i].key, i);
    // Tiles of rows that left the list are forgotten; the others stay decoded.
    for (auto it = _tiles.begin(); it != _tiles.end();) {
        if (!_rowByKey.contains(it.key()))
            it = _tiles.erase(it);
        else
            ++it;
    }
    endResetModel();
}

// The key may name a mission that is not in the rows, for example one hidden by the filter. It is
// kept all the same, and the row shows as selected once it is back.
void MissionRowsModel::setSelectedKey(const std::optional<QString> &key)
{
    if (key == _selectedKey)
        return;
    const int oldRow = _selectedKey ? rowOfKey(*_selectedKey) : -1;
    _selectedKey = key;
    const int newRow = key ? rowOfKey(*key) : -1;
    // Repaints just the row that lost the mark and the row that gained it; -1 stands for a key
    // without a row.
    for (int r : {oldRow, newRow}) {
        if (r >= 0)
            Q_EMIT dataChanged(index(r), index(r), {SelectedRole});
    }
}

// Answers from what is known now and queues a request if the tile is missing or from an earlier
// round. It runs during painting, so it must not start the work itself.
MissionRowsModel::TileState MissionRowsModel::tileState(int row) const
{
    if (row < 0 || row >= _rows.size())
        return TileState::placeholder;
    const MissionRow &r = _rows.at(row);
    if (!r.wantsPreview)
        return TileState::placeholder;
    auto it = _tiles.constFind(r.key);
    // _queueAsk leaves _tiles alone, since the asking happens later from the event loop, so the
    // iterator is still valid below.
    if (it == _tiles.constEnd() || (*it)->askedInRound != _round)
        _queueAsk(r.key);
    if (it == _tiles.constEnd())
        return TileState::pending;
    return (*it)->state;
}

QImage MissionRowsModel::tileImage(int row) const
{
    if (row < 0 || row >= _rows.size())
        return {};
    auto it = _tiles.constFind(_rows.at(row).key);
    return it == _tiles.constEnd() ? QImage() : (*it)->image;
}

// Counts rows with the pending look: tiles in that state plus queued keys without a tile. A queued
// key that has a tile is skipped, as it either was counted already or still shows its earlier
// result.
int MissionRowsModel::pendingTileCount() const
{
    int n = 0;
    for (const auto &tile : _tiles)
        n += tile->state == TileState::pending ? 1 : 0;
    // Rows waiting for their turn show the pending look too.
    for (const QString &key : std::as_const(_askQueue))
        n += _tiles.contains(key) ? 0 : 1;
    return n;
}

// With rows 10 to 17 on screen the margin is max(10, 2 * 8) = 16, so rows 0 to 33 keep their
// tiles. It is -1 until a paint has reported the visible rows; _keeps then holds on to everything.
int MissionRowsModel::keptRowMargin() const
{
    if (_visibleFirst < 0)
        return -1;
    return std::max(kMinKeptRowMargin, 2 * (_visibleLast - _visibleFirst + 1));
}

// The limit follows the screen: 8 visible rows allow 10 tiles at once, 5 visible rows allow the
// minimum of 8.
int MissionRowsModel::maxTilesInFlight() const
{
    const int onScreen = _visibleFirst < 0 ? 0 : _visibleLast - _visibleFirst + 1;
    return std::max(kMinTilesInFlight, onScreen + 2);
}

int MissionRowsModel::tilesInFlight() const
{
    int n = 0;
    for (const auto &tile : _tiles)
        n += tile->inFlight ? 1 : 0;
    return n;
}

bool MissionRowsModel::_keeps(int row) const
{
    if (_visibleFirst < 0)
        return true;
    return _distanceFromScreen(row) <= keptRowMargin();
}

// Counts rows from the nearest visible one and is 0 for rows on screen. Before the first report
// each row has distance 0, so requests keep the order in which they were queued.
int MissionRowsModel::_distanceFromScreen(int row) const
{
    if (_visibleFirst < 0)
        return 0;
    if (row < _visibleFirst)
        return _visibleFirst - row;
    if (row > _visibleLast)
        return row - _visibleLast;
    return 0;
}

// Takes the ends in either order and leaves early when nothing moved, so repaints without
// scrolling cost nothing.
void MissionRowsModel::setVisibleRows(int first, int last)
{
    if (first > last)
        std::swap(first, last);
    if (first == _visibleFirst && last == _visibleLast)
        return;
    _visibleFirst = std::max(0, first);
    _visibleLast = std::max(_visibleFirst, last);
    // Called from a paint: the letting go waits for the event loop.
    _scheduleRelease();
}

// The flag folds several calls within one turn of the event loop into a single pass.
void MissionRowsModel::_scheduleRelease()
{
    if (_releaseScheduled)
        return;
    _releaseScheduled = true;
    QMetaObject::invokeMethod(this, &MissionRowsModel::_releaseFarTiles, Qt::QueuedConnection);
}

void MissionRowsModel::_releaseFarTiles()
{
    _releaseScheduled = false;
    if (_visibleFirst < 0)
        return;
    // A queued row that scrolled far away loses its place before any work is spent on it. Painting
    // it again puts it back in the queue through tileState.
    _askQueue.removeIf([this](const QString &key) { return !_keeps(rowOfKey(key)); });
    QList<int> released;
    for (auto it = _tiles.begin(); it != _tiles.end();) {
        const int row = rowOfKey(it.key());
        // A tile being made is let go once it is done (its work is counted until then).
        if (row >= 0 && !_keeps(row) && !(*it)->inFlight) {
            // Collected first and reported after the loop, so that nothing releaseTile does can
            // disturb the iterator over _tiles.
            released.append(row);
            it = _tiles.erase(it);
        } else {
            ++it;
        }
    }
    if (released.isEmpty())
        return;
    if (releaseTile) {
        for (int row : std::as_const(released))
            releaseTile(row);
    }
    Q_EMIT tilesSettled();
}

// A key waits in the queue once, however often its row is painted before its turn.
void MissionRowsModel::_queueAsk(const QString &key) const
{
    if (!_askQueue.contains(key))
        _askQueue.append(key);
    _scheduleAsk();
}

// Reached from const readers during a paint, so the work is posted to the event loop; the cast is
// there because the posted method changes the model.
void MissionRowsModel::_scheduleAsk() const
{
    if (_askScheduled)
        return;
    _askScheduled = true;
    QMetaObject::invokeMethod(const_cast<MissionRowsModel *>(this), &MissionRowsModel::_askQueued, Qt::QueuedConnection);
}

// Starts queued requests up to the limit. A key without a row, without a wanted preview or too far
// away is dropped; one that merely finds no free place goes back into the queue.
void MissionRowsModel::_askQueued()
{
    _askScheduled = false;
    // Empties the queue before the loop, so keys put back below, or queued by a callback
    // meanwhile, wait for a later pass.
    QStringList keys = std::exchange(_askQueue, {});
    // Rows on screen first, then the nearest ones.
    std::stable_sort(keys.begin(), keys.end(), [this](const QString &a, const QString &b) {
        return _distanceFromScreen(rowOfKey(a)) < _distanceFromScreen(rowOfKey(b));
    });
    int inFlight = tilesInFlight();
    const int limit = maxTilesInFlight();
    for (const QString &key : std::as_const(keys)) {
        const int row = rowOfKey(key);
        if (row < 0 || !previewFor || !_rows.at(row).wantsPreview || !_keeps(row))
            continue;
        auto it = _tiles.find(key);
        // Already asked in this round; asking again would repeat the work with the same rows.
        if (it != _tiles.end() && (*it)->askedInRound == _round)
            continue;
        if (inFlight >= limit) {
            // Its turn comes when a tile being made is done.
            _askQueue.append(key);
            continue;
        }
        if (it == _tiles.end())
            it = _tiles.insert(key, std::make_shared<Tile>());
        (*it)->askedInRound = _round;
        // The round is marked before previewFor and _consume run, because a picture that is ready
        // at once triggers a repaint, and tileState would otherwise queue the same key again.
        _consume(key, previewFor(row, tilePixelSize()));
        // Counted anew because a future that was already finished takes no place.
        inFlight = tilesInFlight();
    }
}

// Tiles are made in device pixels, so tileScale has to be set before they are asked for.
QSize MissionRowsModel::tilePixelSize() const
{
    return QSize(qRound(kPreviewTileWidth * tileScale), qRound(kPreviewTileHeight * tileScale));
}

// Handles a tile's future in both stages: an unfinished one is watched, and the watcher calls this
// method again at the end. A future finished from the start goes straight to the second part.
void MissionRowsModel::_consume(const QString &key, const TileFuture &future)
{
    auto it = _tiles.find(key);
    // The row may have left the list since the request, and its tile with it; the result is then
    // ignored.
    if (it == _tiles.end())
        return;
    Tile &tile = **it;
    if (!future.isFinished()) {
        tile.future = future;
        tile.inFlight = true;
        if (!tile.watcher) {
            tile.watcher = std::make_unique<QFutureWatcher<QImage>>();
            auto *watcher = tile.watcher.get();
            connect(watcher, &QFutureWatcherBase::finished, this, [this, key, watcher] {
                _consume(key, watcher->future());
            });
        }
        // Set after the finished signal is connected, so an end that comes right away is not
        // missed. A later round uses the same watcher again.
        tile.watcher->setFuture(future);
        // A tile being refreshed keeps its picture until the new one is there.
        if (tile.state != TileState::image) {
            tile.state = TileState::pending;
            Q_EMIT tilesPending();
        }
        return;
    }
    tile.future = TileFuture();
    // True just for work that was counted as in flight. Clearing the flag first makes
    // tilesInFlight below leave this tile out.
    if (std::exchange(tile.inFlight, false)) {
        // A place for the next waiting row; a tile whose row went far away meanwhile is let go.
        if (!_askQueue.isEmpty())
            _scheduleAsk();
        const int row = rowOfKey(key);
        if (row >= 0 && !_keeps(row))
            _scheduleRelease();
        if (tilesInFlight() == 0)
            Q_EMIT tilesSettled();
    }
    // A cancelled or empty future holds no result to read. The default TileFuture, which
    // MissionListOf returns without a mission or a loadPreview callback, ends here too and leads
    // to the placeholder.
    const QImage image = future.resultCount() > 0 ? future.result() : QImage();
    if (image.isNull()) {
        tile.image = {};
        tile.state = TileState::placeholder;
        _notify(key);
        return;
    }
    // The controller answers a known tile with the same shared image: nothing changed.
    if (tile.state == TileState::image && image.cacheKey() == tile.image.cacheKey())
        return;
    tile.image = image;
    tile.state = TileState::image;
    _notify(key);
}

void MissionRowsModel::_notify(const QString &key)
{
    const int row = rowOfKey(key);
    if (row >= 0)
        Q_EMIT dataChanged(index(row), index(row), {TileStateRole});
}

// ---- Delegate ---------------------------------------------------------------------------

MissionRowDelegate::MissionRowDelegate(bool boundedTag, QObject *parent)
    : QStyledItemDelegate(parent), _boundedTag(boundedTag)
{
}

// The same height for each row is what allows the view to use uniform item sizes; the width is the
// one offered.
QSize MissionRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    return QSize(option.rect.width(), kMissionRowHeight);
}

// Shared by paint and the tooltip check, so the tip appears exactly over the drawn tag. Returns a
// null rectangle for a row without a tag.
QRect MissionRowDelegate::tagRect(const QRect &rowRect, const MissionRow &row, const QFont &baseFont) const
{
    if (!row.tag)
        return {};
    const MissionRowColumns c = missionRowColumns(rowRect, minimumModifiedWidth);
    const QFontMetrics titleMetrics(baseFont);
    const QFontMetrics tagMetrics(smallBold(baseFont));
    const int tagHeight = tagMetrics.height() + 4;
    const int subtitleHeight = row.subtitle ? QFontMetrics(subtitleFont(baseFont)).height() + 2 : 0;
    const int blockHeight = titleMetrics.height() + subtitleHeight + 6 + tagHeight;
    // Centres title, subtitle and tag as one block. In a column 100 high with a title of 16, no
    // subtitle and a tag of 18, the block is 40 high: the title starts at 30 and the tag at 52.
    const int top = c.title.top() + (c.title.height() - blockHeight) / 2 + titleMetrics.height() + subtitleHeight + 6;
    // The text is drawn 8 pixels in from each side, which leaves 4 of the 20 as slack.
    int width = tagMetrics.horizontalAdvance(*row.tag) + 20;   // slack: elidedText rounds differently
    if (_boundedTag)
        width = std::min(width, kLocalTagMaxWidth);
    width = std::min(width, c.title.width());
    return QRect(c.title.left(), top, width, tagHeight);
}

void MissionRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const auto *model = qobject_cast<const MissionRowsModel *>(index.model());
    if (!model)
        return;
    const MissionRow &row = model->rowAt(index.row());
    const QRect rect = option.rect;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    // Filled first, so that the dividing line and the contents lie on top of the highlight.
    if (index.data(MissionRowsModel::SelectedRole).toBool())
        painter->fillRect(rect, rgba(theme::kSecondary, 0.28));
    painter->fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), rgba(theme::kOutlineVariant));

    const MissionRowColumns c = missionRowColumns(rect, minimumModifiedWidth);

    // Preview tile.
    QPainterPath clip;
    clip.addRoundedRect(QRectF(c.preview), 6, 6);
    // Keeps the rounded clip to the picture; the matching restore lifts it before any text is
    // drawn.
    painter->save();
    painter->setClipPath(clip);
    // This read is also what requests the tile, so a row that is not painted asks for nothing.
    const auto state = model->tileState(index.row());
    const QColor tileBack = rgba(theme::kSurfaceContainerHighest);
    if (state == MissionRowsModel::TileState::image) {
        painter->drawImage(QRectF(c.preview), model->tileImage(index.row()));
    } else if (state == MissionRowsModel::TileState::placeholder) {
        painter->fillRect(c.preview, tileBack);
        const QRectF icon(c.preview.center().x() - 13, c.preview.center().y() - 13, 26, 26);
        paintIcon(*painter, IconKind::imageNotSupported, icon, rgba(theme::kOnSurfaceVariant));
    } else if (model->pendingLook == PendingTileLook::emptyBox) {
        painter->fillRect(c.preview, tileBack);
    } else {
        const QRectF ring(c.preview.center().x() - 7, c.preview.center().y() - 7, 14, 14);
        // Pending rows share one spinnerPhase, so their rings turn in step.
        paintProgressArc(*painter, ring, 2, spinnerPhase, rgba(theme::kPrimary));
    }
    painter->restore();

    // Title and tag.
    const QFont base = option.font;
    const QFontMetrics titleMetrics(base);
    painter->setFont(base);
    painter->setPen(rgba(theme::kOnSurface));
    const QRect tag = tagRect(rect, row, base);
    const QFont smallFont = subtitleFont(base);
    const QFontMetrics subtitleMetrics(smallFont);
    const int subtitleHeight = row.subtitle ? subtitleMetrics.height() + 2 : 0;
    int titleTop;
    if (tag.isNull())
        titleTop = c.title.top() + (c.title.height() - titleMetrics.height() - subtitleHeight) / 2;
    else
        titleTop = tag.top() - 6 - subtitleHeight - titleMetrics.height();
    const QRect titleRect(c.title.left(), titleTop, c.title.width(), titleMetrics.height());
    painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                      // Cut in the middle so "Alps (1).kmz" stays told apart from "Alps.kmz".
                      titleMetrics.elidedText(row.title, Qt::ElideMiddle, titleRect.width()));
    if (row.subtitle) {
        painter->setFont(smallFont);
        painter->setPen(rgba(theme::kOnSurfaceVariant));
        // bottom() is the last pixel of the title, so + 3 leaves a gap of 2 pixels, the same 2
        // that subtitleHeight includes.
        const QRect subtitleRect(c.title.left(), titleRect.bottom() + 3, c.title.width(), subtitleMetrics.height());
        painter->drawText(subtitleRect, Qt::AlignLeft | Qt::AlignVCenter,
                          subtitleMetrics.elidedText(*row.subtitle, Qt::ElideMiddle, subtitleRect.width()));
        painter->setFont(base);
        painter->setPen(rgba(theme::kOnSurface));
    }
    if (!tag.isNull()) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(rgba(theme::kTertiaryContainer));
        painter->drawRoundedRect(QRectF(tag), tag.height() / 2.0, tag.height() / 2.0);
        const QFont tagFont = smallBold(base);
        painter->setFont(tagFont);
        painter->setPen(rgba(theme::kOnTertiaryContainer));
        const QRect textRect = tag.adjusted(8, 0, -8, 0);
        painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(tagFont).elidedText(*row.tag, Qt::ElideRight, textRect.width()));
        painter->setFont(base);
    }

    painter->setPen(rgba(theme::kOnSurfaceVariant));
    const QString modified = index.data(MissionRowsModel::ModifiedTextRole).toString();
    painter->drawText(c.modified, Qt::AlignLeft | Qt::AlignVCenter,
                      titleMetrics.elidedText(modified, Qt::ElideRight, c.modified.width()));
    painter->setPen(rgba(theme::kOnSurface));
    painter->drawText(c.waypoints, Qt::AlignCenter, index.data(MissionRowsModel::WaypointTextRole).toString());
    painter->restore();
}

// ---- View -------------------------------------------------------------------------------

MissionRowsView::MissionRowsView(QWidget *parent) : QListView(parent)
{
    // The selected row is kept by key in the model, not in Qt's selection, so it can outlive a
    // reset of the rows.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformItemSizes(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    verticalScrollBar()->setSingleStep(24);
    viewport()->setAutoFillBackground(false);
    setDragDropMode(QAbstractItemView::NoDragDrop);
    // Must come after setDragDropMode, which turns drops off for NoDragDrop. Dragging and dropping
    // are handled by the event methods of this class instead.
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
}

MissionRowsModel *MissionRowsView::rowsModel() const
{
    return qobject_cast<MissionRowsModel *>(model());
}

MissionRowDelegate *MissionRowsView::rowDelegate() const
{
    return qobject_cast<MissionRowDelegate *>(itemDelegate());
}

// Acts on the press rather than the release and does not pass the event on to QListView. A press
// beside the rows changes nothing, neither selection nor focus.
void MissionRowsView::mousePressEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid()) {
        event->accept();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    _pressPosition = event->position().toPoint();
    // Remembers where a drag may start; a press with another button rules one out.
    _pressRow = event->button() == Qt::LeftButton ? index.row() : -1;
    if (event->button() == Qt::LeftButton)
        Q_EMIT rowClicked(index.row());
    else if (event->button() == Qt::RightButton)
        Q_EMIT rowContextRequested(index.row(), event->globalPosition().toPoint());
    event->accept();
}

// Turns keys into the same signals as the mouse. The mark itself moves when the owner answers
// rowClicked by setting the model's selected key.
void MissionRowsView::keyPressEvent(QKeyEvent *event)
{
    MissionRowsModel *rows = rowsModel();
    const int count = rows ? rows->rowCount() : 0;
    if (count == 0) {
        QListView::keyPressEvent(event);
        return;
    }
    // -1 when nothing is selected or the selected mission is not among the rows; the arrow and
    // page keys then go to the first row.
    const int selected = rows->selectedKey() ? rows->rowOfKey(*rows->selectedKey()) : -1;
    const int page = std::max(1, viewport()->height() / kMissionRowHeight);
    int target = -1;
    switch (event->key()) {
    case Qt::Key_Up:
        target = selected < 0 ? 0 : std::max(0, selected - 1);
        break;
    case Qt::Key_Down:
        target = selected < 0 ? 0 : std::min(count - 1, selected + 1);
        break;
    case Qt::Key_Home:
        target = 0;
        break;
    case Qt::Key_End:
        target = count - 1;
        break;
    case Qt::Key_PageUp:
        target = selected < 0 ? 0 : std::max(0, selected - page);
        break;
    case Qt::Key_PageDown:
        // With 40 rows, a page of 5 and row 38 selected, this gives min(39, 43) = 39, the last
        // row.
        target = selected < 0 ? 0 : std::min(count - 1, selected + page);
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (selected >= 0)
            Q_EMIT rowActivated(selected);
        event->accept();
        return;
    case Qt::Key_Menu:
    case Qt::Key_F10:
        // F10 opens the context menu together with Shift; alone it leaves target at -1 and goes to
        // QListView.
        if (event->key() == Qt::Key_F10 && !(event->modifiers() & Qt::ShiftModifier))
            break;
        if (selected >= 0) {
            const QRect r = visualRect(rows->index(selected));
            Q_EMIT rowContextRequested(selected, viewport()->mapToGlobal(QPoint(r.left() + r.width() / 3, r.center().y())));
        }
        event->accept();
        return;
    default:
        break;
    }
    if (target < 0) {
        QListView::keyPressEvent(event);
        return;
    }
    scrollTo(rows->index(target));
    // A key that leads to the row already selected, such as Up on the first one, scrolls it into
    // view but does not report another click.
    if (target != selected)
        Q_EMIT rowClicked(target);
    event->accept();
}

void MissionRowsView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The second press still selects; a left double-click then opens the mission's details.
    mousePressEvent(event);
    // Looked up again because the click signal sent by mousePressEvent may have led to other rows
    // under the pointer.
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid() && event->button() == Qt::LeftButton)
        Q_EMIT rowDoubleClicked(index.row());
}

void MissionRowsView::mouseMoveEvent(QMouseEvent *event)
{
    // A drag needs the left button held, a row pressed before, a callback that supplies data, and
    // enough movement to tell it from an unsteady click.
    if (!(event->buttons() & Qt::LeftButton) || _pressRow < 0 || !dragData
        || (event->position().toPoint() - _pressPosition).manhattanLength() < QApplication::startDragDistance()) {
        QListView::mouseMoveEvent(event);
        return;
    }
    // Taking the row out means that one press starts at most one drag.
    const int row = std::exchange(_pressRow, -1);
    QMimeData *data = dragData(row);
    if (!data)
        return;
    auto *drag = new QDrag(this);
    // The drag object takes over the data here.
    drag->setMimeData(data);
    drag->exec(Qt::CopyAction);
}

void MissionRowsView::dragEnterEvent(QDragEnterEvent *event)
{
    // Gives -1 beside the rows, which lets canDrop decide about a drop on the list as a whole.
    const int row = indexAt(event->position().toPoint()).row();
    if (canDrop && canDrop(event->mimeData(), row))
        event->acceptProposedAction();
    else
        event->ignore();
}

void MissionRowsView::dragMoveEvent(QDragMoveEvent *event)
{
    // Where the drag may end depends on the row under it (a send needs a device mission).
    const int row = indexAt(event->position().toPoint()).row();
    if (canDrop && canDrop(event->mimeData(), row))
        event->acceptProposedAction();
    else
        event->ignore();
}

void MissionRowsView::dropEvent(QDropEvent *event)
{
    const int row = indexAt(event->position().toPoint()).row();
    // Asked once more with the final position, so drop is called just for data and a row that
    // canDrop agreed to.
    if (!canDrop || !drop || !canDrop(event->mimeData(), row)) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    drop(event->mimeData(), row);
}

void MissionRowsView::paintEvent(QPaintEvent *event)
{
    if (MissionRowsModel *rows = rowsModel(); rows && rows->rowCount() > 0) {
        // Probes the top and bottom pixel of the viewport. If the rows end above the bottom, that
        // probe finds none and the last row counts as the end.
        const QModelIndex top = indexAt(QPoint(1, 0));
        const QModelIndex bottom = indexAt(QPoint(1, std::max(0, viewport()->height() - 1)));
        const int first = top.isValid() ? top.row() : 0;
        const int last = bottom.isValid() ? bottom.row() : rows->rowCount() - 1;
        rows->setVisibleRows(first, last);
    }
    QListView::paintEvent(event);
    if (hasFocus()) {
        // The list has no focus frame of its own: a ring in the primary colour says where the
        // arrow keys and Delete go.
        QPainter ring(viewport());
        ring.setRenderHint(QPainter::Antialiasing);
        ring.setPen(QPen(QColor::fromRgba(theme::kPrimary), 2));
        ring.setBrush(Qt::NoBrush);
        ring.drawRoundedRect(QRectF(viewport()->rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
}

void MissionRowsView::focusInEvent(QFocusEvent *event)
{
    QListView::focusInEvent(event);
    // The focus ring runs around the whole viewport, so repainting single rows would not be enough
    // to show it, or to remove it when the focus leaves.
    viewport()->update();
}

void MissionRowsView::focusOutEvent(QFocusEvent *event)
{
    QListView::focusOutEvent(event);
    viewport()->update();
}

bool MissionRowsView::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QModelIndex index = indexAt(help->pos());
        if (index.isValid() && rowsModel() && rowDelegate()) {
            const MissionRow &row = rowsModel()->rowAt(index.row());
            // Measured with the view's own font, which has to be the one the rows are painted with
            // for the areas to match.
            const QRect tag = rowDelegate()->tagRect(visualRect(index), row, font());
            if (!row.tagTooltip.isEmpty() && tag.contains(help->pos())) {
                // Passing the tag's rectangle makes Qt hide the tip once the pointer leaves the
                // tag.
                QToolTip::showText(help->globalPos(), row.tagTooltip, viewport(), tag);
                return true;
            }
        }
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QListView::viewportEvent(event);
}

// ---- Header -----------------------------------------------------------------------------

MissionHeader::MissionHeader(QString secondColumnKey, QWidget *parent)
    : QWidget(parent), _secondColumnKey(std::move(secondColumnKey))
{
    setFixedHeight(34);
}

QSize MissionHeader::sizeHint() const
{
    return QSize(400, 34);
}

// Narrows the area the header's columns are computed from, so they can match rows that are less
// wide than the header, as beside a scroll bar.
void MissionHeader::setRightInset(int inset)
{
    if (inset != _rightInset) {
        _rightInset = inset;
        update();
    }
}

// Has to be kept equal to the delegate's minimumModifiedWidth, or the titles no longer stand above
// their columns.
void MissionHeader::setMinimumModifiedWidth(int width)
{
    if (width == _minModifiedWidth)
        return;
    _minModifiedWidth = width;
    update();
}

void MissionHeader::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), rgba(theme::kSurfaceContainerHighest));
    const MissionRowColumns c = missionRowColumns(rect().adjusted(0, 0, -_rightInset, 0), _minModifiedWidth);
    p.setFont(smallBold(font()));
    p.setPen(rgba(theme::kOnSurfaceVariant));
    p.drawText(QRect(c.preview.left(), 0, c.preview.width(), height()), Qt::AlignLeft | Qt::AlignVCenter,
               trKey(QStringLiteral("preview")));
    p.drawText(QRect(c.title.left(), 0, c.title.width(), height()), Qt::AlignLeft | Qt::AlignVCenter,
               trKey(_secondColumnKey));
    p.drawText(QRect(c.modified.left(), 0, c.modified.width(), height()), Qt::AlignLeft | Qt::AlignVCenter,
               trKey(QStringLiteral("modified")));
    p.drawText(QRect(c.waypoints.left(), 0, c.waypoints.width(), height()), Qt::AlignCenter, trKey(QStringLiteral("wp")));
}

// ---- Progress ring ----------------------------------------------------------------------

ProgressRing::ProgressRing(int diameter, qreal stroke, QWidget *parent)
    : QWidget(parent), _stroke(stroke), _timer(new QTimer(this))
{
    setFixedSize(diameter, diameter);
    _timer->setInterval(80);
    connect(_timer, &QTimer::timeout, this, [this] {
        // Twelve steps of 80 ms make one turn in just under a second.
        _phase = (_phase + 1) % 12;
        update();
    });
}

void ProgressRing::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintProgressArc(p, QRectF(rect()), _stroke, _phase, rgba(theme::kPrimary));
}

// The timer runs while the ring is shown and stops in hideEvent, so a hidden ring causes no
// wakeups. The phase is kept, and the ring goes on from where it stopped.
void ProgressRing::showEvent(QShowEvent *)
{
    _timer->start();
}

void ProgressRing::hideEvent(QHideEvent *)
{
    _timer->stop();
}

} // namespace zelvo
