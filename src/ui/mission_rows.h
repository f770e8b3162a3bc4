#pragma once
// The rows shared by both mission lists: one model of plain row records, the preview tiles behind
// them, the delegate that paints a row and the header that uses the same columns.
// Rows are painted, not built from widgets, so a repaint of thousands of rows costs nothing and a
// list refresh keeps every decoded preview.

#include <QAbstractListModel>
#include <QDateTime>
#include <QFuture>
#include <QFutureWatcher>
#include <QHash>
#include <QImage>
#include <QListView>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QMimeData;
class QTimer;

namespace zelvo {

// The picture of a tile, already at the tile's size in device pixels; a null image shows the
// placeholder.
using TileFuture = QFuture<QImage>;

// Geometry of one row (and of the header): preview 120 wide, a gap of 10, title flex 5,
// modified flex 2, waypoints 60.
struct MissionRowColumns {
    QRect preview;
    QRect title;
    QRect modified;
    QRect waypoints;
};
// minModifiedWidth: room the dates need; taken from the title so a date is never cut.
MissionRowColumns missionRowColumns(const QRect &rowRect, int minModifiedWidth = 0);
constexpr int kMissionRowHeight = 106;
constexpr int kPreviewTileWidth = 120;
constexpr int kPreviewTileHeight = 90;

struct MissionRow {
    QString key;                      // kmzPath (device) or path (local): identity across refreshes
    QString title;
    std::optional<QString> subtitle;  // smaller, under the title (a named device mission's UUID)
    std::optional<QString> tag;       // storage label or folder badge, already filtered
    QString tagTooltip;
    QDateTime modifiedAt;
    std::optional<int> waypointCount;
    bool wantsPreview = true;         // false: placeholder without asking
};

enum class PendingTileLook { ring, emptyBox };

class MissionRowsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { KeyRole = Qt::UserRole + 1, TagRole, WaypointTextRole, ModifiedTextRole, SelectedRole, TileStateRole };
    enum class TileState { pending, image, placeholder };

    explicit MissionRowsModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    // Replaces the rows; keeps the model (and the view's scroll position) when the keys are the
    // same, and keeps every tile whose key survives.
    void setRows(QList<MissionRow> rows);
    void setSelectedKey(const std::optional<QString> &key);
    const std::optional<QString> &selectedKey() const { return _selectedKey; }
    const MissionRow &rowAt(int row) const { return _rows.at(row); }
    int rowOfKey(const QString &key) const { return _rowByKey.value(key, -1); }

    // Asked for the tile of a row at a size in device pixels (never from inside a paint:
    // answers can log and repaint).
    std::function<TileFuture(int row, QSize pixelSize)> previewFor;
    std::function<QString(const QDateTime &)> formatDate;
    PendingTileLook pendingLook = PendingTileLook::ring;
    // Tiles are asked for at the box size times this (the screen's pixel ratio), so they are
    // drawn one image pixel to one screen pixel.
    qreal tileScale = 1.0;
    QSize tilePixelSize() const;

    // The tile as the delegate paints it; a tile not yet asked for (or asked for before the last
    // refresh) is asked for on the next turn of the event loop.
    TileState tileState(int row) const;
    QImage tileImage(int row) const;
    int pendingTileCount() const;

    // The rows on screen (the view tells on every paint). Decoded tiles are kept only for rows
    // within keptRowMargin() of them: the others are let go (releaseTile) and made again when
    // they come back. A tile whose row scrolled that far away before its turn is not asked for
    // at all, and at most maxTilesInFlight() tiles are being made at once, so a fast scroll
    // through a long list neither piles up work nor memory. Until the view has told, every
    // tile is kept.
    void setVisibleRows(int first, int last);
    int keptRowMargin() const;
    int maxTilesInFlight() const;
    int tilesInFlight() const;
    int keptTileCount() const { return static_cast<int>(_tiles.size()); }
    // Called with the row whose tile the list no longer keeps, so its maker can let it go too.
    std::function<void(int row)> releaseTile;

Q_SIGNALS:
    void tilesPending();
    // Tiles were let go, or the last tile being made is done: a good moment to give memory back.
    void tilesSettled();

private:
    struct Tile {
        int askedInRound = -1;
        bool inFlight = false;
        TileFuture future;
        std::unique_ptr<QFutureWatcher<QImage>> watcher;
        QImage image;
        TileState state = TileState::pending;
    };

    void _queueAsk(const QString &key) const;
    void _scheduleAsk() const;
    void _askQueued();
    void _consume(const QString &key, const TileFuture &future);
    void _notify(const QString &key);
    bool _keeps(int row) const;
    int _distanceFromScreen(int row) const;
    void _scheduleRelease();
    void _releaseFarTiles();

    QList<MissionRow> _rows;
    QHash<QString, int> _rowByKey;
    std::optional<QString> _selectedKey;
    mutable QHash<QString, std::shared_ptr<Tile>> _tiles;
    mutable QStringList _askQueue;
    mutable bool _askScheduled = false;
    bool _releaseScheduled = false;
    int _round = 0;
    int _visibleFirst = -1;
    int _visibleLast = -1;
};

class MissionRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    MissionRowDelegate(bool boundedTag, QObject *parent = nullptr);
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // Where the tag of a row is painted (empty without a tag); tooltips use it.
    QRect tagRect(const QRect &rowRect, const MissionRow &row, const QFont &baseFont) const;
    int spinnerPhase = 0;
    int minimumModifiedWidth = 0;

private:
    bool _boundedTag;
};

class MissionRowsView : public QListView {
    Q_OBJECT
public:
    explicit MissionRowsView(QWidget *parent = nullptr);
    MissionRowsModel *rowsModel() const;
    MissionRowDelegate *rowDelegate() const;

    // Drag and drop. dragData makes the mime data of a row being dragged (null: rows are not
    // dragged); canDrop says whether a drag may end on a row (-1: between or below the rows);
    // drop takes it.
    std::function<QMimeData *(int row)> dragData;
    std::function<bool(const QMimeData *, int row)> canDrop;
    std::function<void(const QMimeData *, int row)> drop;

Q_SIGNALS:
    void rowClicked(int row);
    void rowContextRequested(int row, QPoint globalPosition);
    // Enter on the selected row.
    void rowActivated(int row);
    void rowDoubleClicked(int row);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    // Arrows, Home/End and Page keys move the selection; Enter opens; the Menu key and
    // Shift+F10 open the context menu of the selected row.
    void keyPressEvent(QKeyEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    // Tells the model which rows are on screen before they are painted.
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QPoint _pressPosition;
    int _pressRow = -1;
};

class MissionHeader : public QWidget {
    Q_OBJECT
public:
    MissionHeader(QString secondColumnKey, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    void setRightInset(int inset);
    void setMinimumModifiedWidth(int width);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _secondColumnKey;
    int _rightInset = 0;
    int _minModifiedWidth = 0;
};

// A small indeterminate progress ring.
class ProgressRing : public QWidget {
    Q_OBJECT
public:
    ProgressRing(int diameter, qreal stroke, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    qreal _stroke;
    int _phase = 0;
    QTimer *_timer;
};

void paintProgressArc(QPainter &painter, const QRectF &box, qreal stroke, int phase, const QColor &color);

} // namespace zelvo
