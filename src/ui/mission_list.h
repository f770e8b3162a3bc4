#pragma once
// The two mission lists of the main window. They keep no state of their own: the window hands
// them the controller's values on every change and they report clicks back.

#include "core/models/local_mission.h"
#include "core/models/mission.h"
#include "ui/mission_rows.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace zelvo {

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

protected:
    MissionListBase(QString secondColumnKey, bool boundedTag, PendingTileLook pendingLook, QWidget *parent);
    void _showRows();
    void _showMessage(const QString &text, bool loading);
    virtual void _rowClicked(int row) = 0;
    virtual void _rowContext(int row, QPoint globalPosition) = 0;
    virtual void _rowDoubleClicked(int row) = 0;
    // After new rows: dates get the room they need, and a newly selected row is scrolled into view.
    void _afterRows(const std::optional<QString> &selectedKey);
    std::optional<QString> _lastSelectedKey;
    int _lastSelectedRow = -1;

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

class MissionList : public MissionListBase {
    Q_OBJECT
public:
    explicit MissionList(QWidget *parent = nullptr);

    void setState(const QList<Mission> &missions, bool isLoading, const std::optional<QString> &emptyMessage,
                  const std::optional<QString> &selectedKmzPath);

    // The tile of a mission at a size in device pixels.
    std::function<TileFuture(const Mission &, QSize pixelSize)> loadPreview;
    // The list no longer keeps the mission's tile (its row is far from the screen).
    std::function<void(const Mission &)> releasePreview;
    std::function<QString(const QDateTime &)> formatDate;
    std::function<void(const Mission &)> onSelect;
    std::function<void(const Mission &, QPoint)> onContextMenu;
    std::function<void(const Mission &)> onDetails;

    // Under the centred message: a few lines of help and a link-like button (onAdviceAction).
    // Cleared by the next setState.
    void showAdvice(const QString &detail, const QString &actionLabel);
    std::function<void()> onAdviceAction;
    QString adviceText() const;

    // True when the list shows storage tags (two or more distinct labels).
    static bool showsStorageTags(const QList<Mission> &missions);

protected:
    void _rowClicked(int row) override;
    void _rowContext(int row, QPoint globalPosition) override;
    void _rowDoubleClicked(int row) override;

private:
    QList<Mission> _missions;
};

class LocalMissionList : public MissionListBase {
    Q_OBJECT
public:
    explicit LocalMissionList(QWidget *parent = nullptr);

    void setState(const QList<LocalMission> &missions, const std::optional<QString> &selectedPath);

    std::function<TileFuture(const LocalMission &, QSize pixelSize)> loadPreview;
    std::function<void(const LocalMission &)> releasePreview;
    std::function<QString(const QDateTime &)> formatDate;
    std::function<void(const LocalMission &)> onSelect;
    std::function<void(const LocalMission &, QPoint)> onContextMenu;
    std::function<void(const LocalMission &)> onDetails;
    std::function<void()> onChooseFolder;

    // No missions folder is chosen: the message and a button that opens the folder picker.
    void showNoFolder(const QString &message, const QString &buttonLabel);

protected:
    void _rowClicked(int row) override;
    void _rowContext(int row, QPoint globalPosition) override;
    void _rowDoubleClicked(int row) override;

private:
    QList<LocalMission> _missions;
};

} // namespace zelvo
