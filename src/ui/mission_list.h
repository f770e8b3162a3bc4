#pragma once
// The two mission lists of the main window. They keep no state of their own: the window hands
// them the controller's values on every change and they report clicks back.

#include "core/models/local_mission.h"
#include "core/models/mission.h"
#include "core/models/mission_order.h"
#include "ui/mission_rows.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace zelvo {

// What a dragged row carries: the local mission's path or the device mission's kmzPath (UTF-8).
inline constexpr const char *kLocalMissionMime = "application/x-zelvobridge-local-mission";
inline constexpr const char *kDeviceMissionMime = "application/x-zelvobridge-device-mission";

class MissionListBase : public QWidget {
    Q_OBJECT
public:
    MissionRowsView *view() const { return _view; }
    MissionRowsModel *model() const { return _model; }
    // Whether the rows are shown (false: the centred message or the loading state).
    bool showsRows() const;
    QString messageText() const;
    bool showsLoadingRing() const;
    // The button under the centred message (local list without a folder), or null.
    QPushButton *messageAction() const { return _messageAction; }

    // Rows are those whose name or UUID holds every word of the filter, in the chosen order.
    void setFilter(const QString &filter);
    QString filter() const { return _filter; }
    void setSortOrder(MissionSortOrder order);
    MissionSortOrder sortOrder() const { return _sortOrder; }

    // The list fills whatever room its panel gives it, so the window's layout need not ask how
    // tall the wrapped message would be at each width it tries: every such question lays the
    // text out anew, over a hundred times while the window is first arranged. The message page
    // still wraps its text to the width it gets.
    bool hasHeightForWidth() const override { return false; }

protected:
    MissionListBase(QString secondColumnKey, bool boundedTag, PendingTileLook pendingLook, QWidget *parent);
    void _showRows();
    void _showMessage(const QString &text, bool loading);
    virtual void _rowClicked(int row) = 0;
    virtual void _rowContext(int row, QPoint globalPosition) = 0;
    virtual void _rowDoubleClicked(int row) = 0;
    // Builds the rows again from the last state, the filter and the order.
    virtual void _rebuild() = 0;
    // Shows new rows (tiles at this screen's scale, the selection marked): dates get the room they
    // need, and a newly selected row is scrolled into view.
    void _setRows(QList<MissionRow> rows, const std::optional<QString> &selectedKey);
    // The rows, or the message when there are none: "no match" when the filter hid them all.
    void _showRowsOrMessage(qsizetype shown, qsizetype all, const QString &emptyText, bool loading);
    std::optional<QString> _lastSelectedKey;
    int _lastSelectedRow = -1;
    QString _filter;
    MissionSortOrder _sortOrder = MissionSortOrder::date;

    MissionRowsModel *_model;
    MissionRowsView *_view;
    MissionRowDelegate *_delegate;
    MissionHeader *_header;
    QStackedWidget *_stack;
    QWidget *_messagePage;
    QLabel *_message;
    QPushButton *_messageAction;
    QLabel *_messageDetail;
    ProgressRing *_ring;
    QTimer *_spinnerTimer;
};

// What both lists share for their own kind of mission: the callbacks, the rows shown and the
// mapping from a row back to its mission.
template <class M>
class MissionListOf : public MissionListBase {
public:
    // The tile of a mission at a size in device pixels.
    std::function<TileFuture(const M &, QSize pixelSize)> loadPreview;
    // The list no longer keeps the mission's tile (its row is far from the screen).
    std::function<void(const M &)> releasePreview;
    std::function<QString(const QDateTime &)> formatDate;
    std::function<void(const M &)> onSelect;
    std::function<void(const M &, QPoint)> onContextMenu;
    std::function<void(const M &)> onDetails;

    // The missions of the rows, in row order (after the filter and the order).
    const QList<M> &shownMissions() const { return _missions; }
    const M *missionAtRow(int row) const { return row >= 0 && row < _missions.size() ? &_missions.at(row) : nullptr; }

protected:
    MissionListOf(QString secondColumnKey, bool boundedTag, PendingTileLook pendingLook, QWidget *parent)
        : MissionListBase(std::move(secondColumnKey), boundedTag, pendingLook, parent)
    {
        _model->previewFor = [this](int row, QSize pixelSize) -> TileFuture {
            const M *m = missionAtRow(row);
            return m && loadPreview ? loadPreview(*m, pixelSize) : TileFuture();
        };
        _model->releaseTile = [this](int row) {
            if (const M *m = missionAtRow(row); m && releasePreview)
                releasePreview(*m);
        };
        _model->formatDate = [this](const QDateTime &time) { return formatDate ? formatDate(time) : time.toString(); };
    }
    void _rowClicked(int row) override
    {
        if (const M *m = missionAtRow(row); m && onSelect)
            onSelect(*m);
    }
    void _rowContext(int row, QPoint globalPosition) override
    {
        if (const M *m = missionAtRow(row); m && onContextMenu)
            onContextMenu(*m, globalPosition);
    }
    void _rowDoubleClicked(int row) override
    {
        if (const M *m = missionAtRow(row); m && onDetails)
            onDetails(*m);
    }
    // Filters and orders `_all` into `_missions` by the name `nameOf` gives each mission.
    template <class NameOf, class UuidOf>
    void _select(NameOf nameOf, UuidOf uuidOf)
    {
        QList<MissionSortKey> keys;
        QList<qsizetype> kept;
        for (qsizetype i = 0; i < _all.size(); ++i) {
            const M &m = _all.at(i);
            const QString name = nameOf(m);
            if (!missionMatchesFilter(_filter, name, uuidOf(m)))
                continue;
            keys.append(MissionSortKey{name, m.waypointCount, i});
            kept.append(i);
        }
        _missions.clear();
        _missions.reserve(kept.size());
        for (qsizetype index : orderMissions(keys, _sortOrder))
            _missions.append(_all.at(kept.at(index)));
    }

    QList<M> _all;       // as the controller gave them, newest first
    QList<M> _missions;  // the rows
};

class MissionList : public MissionListOf<Mission> {
    Q_OBJECT
public:
    explicit MissionList(QWidget *parent = nullptr);

    void setState(const QList<Mission> &missions, bool isLoading, const std::optional<QString> &emptyMessage,
                  const std::optional<QString> &selectedKmzPath);

    // The local file name a device mission is known by (shown above its UUID), or nullopt.
    std::function<std::optional<QString>(const Mission &)> nameOf;
    // A local mission (its path) dropped on a device mission: send it there.
    std::function<void(const QString &localPath, const Mission &target)> onLocalMissionDropped;

    // Under the centred message: a few lines of help and a link-like button (onAdviceAction).
    // Cleared by the next setState.
    void showAdvice(const QString &detail, const QString &actionLabel);
    std::function<void()> onAdviceAction;
    QString adviceText() const;

    // True when the list shows storage tags (two or more distinct labels).
    static bool showsStorageTags(const QList<Mission> &missions);

protected:
    void _rebuild() override;

private:
    bool _isLoading = false;
    std::optional<QString> _emptyMessage;
    std::optional<QString> _selectedKmzPath;
};

class LocalMissionList : public MissionListOf<LocalMission> {
    Q_OBJECT
public:
    explicit LocalMissionList(QWidget *parent = nullptr);

    void setState(const QList<LocalMission> &missions, const std::optional<QString> &selectedPath);

    std::function<void()> onChooseFolder;
    // A device mission (its kmzPath) dropped on the list: download it.
    std::function<void(const QString &kmzPath)> onDeviceMissionDropped;
    // KMZ files from the file manager dropped on the list: copy them into the folder.
    std::function<void(const QStringList &files)> onFilesDropped;

    // No missions folder is chosen: the message and a button that opens the folder picker.
    void showNoFolder(const QString &message, const QString &buttonLabel);

protected:
    void _rebuild() override;

private:
    std::optional<QString> _selectedPath;
};

} // namespace zelvo
