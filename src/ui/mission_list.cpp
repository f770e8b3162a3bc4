#include "ui/mission_list.h"

#include "core/platform/heap_release.h"
#include "ui/theme_colors.h"
#include "ui/ui_texts.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace zelvo {

MissionListBase::MissionListBase(QString secondColumnKey, bool boundedTag, PendingTileLook pendingLook, QWidget *parent)
    : QWidget(parent)
{
    _model = new MissionRowsModel(this);
    _model->pendingLook = pendingLook;
    _delegate = new MissionRowDelegate(boundedTag, this);
    _view = new MissionRowsView(this);
    _view->setModel(_model);
    _view->setItemDelegate(_delegate);
    _header = new MissionHeader(std::move(secondColumnKey), this);

    auto *rowsPage = new QWidget(this);
    auto *rowsLayout = new QVBoxLayout(rowsPage);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(0);
    rowsLayout->addWidget(_header);
    auto *divider = new QFrame(rowsPage);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(QColor::fromRgba(theme::kOutlineVariant).name()));
    rowsLayout->addWidget(divider);
    rowsLayout->addWidget(_view, 1);

    _messagePage = new QWidget(this);
    auto *messageLayout = new QVBoxLayout(_messagePage);
    messageLayout->addStretch(1);
    _ring = new ProgressRing(18, 2, _messagePage);
    messageLayout->addWidget(_ring, 0, Qt::AlignHCenter);
    messageLayout->addSpacing(12);
    _message = new QLabel(_messagePage);
    _message->setAlignment(Qt::AlignCenter);
    _message->setWordWrap(true);
    messageLayout->addWidget(_message);
    _messageDetail = new QLabel(_messagePage);
    _messageDetail->setObjectName(QStringLiteral("messageDetail"));
    _messageDetail->setTextFormat(Qt::PlainText);
    _messageDetail->setWordWrap(true);
    _messageDetail->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    _messageDetail->setContentsMargins(24, 0, 24, 0);
    _messageDetail->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(theme::kOnSurfaceVariant).name()));
    _messageDetail->hide();
    messageLayout->addSpacing(10);
    messageLayout->addWidget(_messageDetail);
    _messageAction = new QPushButton(_messagePage);
    _messageAction->setObjectName(QStringLiteral("messageAction"));
    _messageAction->setProperty("emphasized", true);
    _messageAction->hide();
    messageLayout->addSpacing(12);
    messageLayout->addWidget(_messageAction, 0, Qt::AlignHCenter);
    messageLayout->addStretch(1);

    _stack = new QStackedWidget(this);
    _stack->addWidget(rowsPage);
    _stack->addWidget(_messagePage);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_stack);

    // The tiles' rings turn only while some tile waits.
    _spinnerTimer = new QTimer(this);
    _spinnerTimer->setInterval(80);
    connect(_spinnerTimer, &QTimer::timeout, this, [this] {
        if (_model->pendingTileCount() == 0 || _model->pendingLook != PendingTileLook::ring) {
            _spinnerTimer->stop();
            return;
        }
        _delegate->spinnerPhase = (_delegate->spinnerPhase + 1) % 12;
        _view->viewport()->update();
    });
    // Pictures decoded for tiles come and go by the hundred while a long list scrolls.
    connect(_model, &MissionRowsModel::tilesSettled, this, [] { scheduleHeapRelease(); });
    connect(_model, &MissionRowsModel::tilesPending, this, [this] {
        if (_model->pendingLook == PendingTileLook::ring && !_spinnerTimer->isActive())
            _spinnerTimer->start();
    });
    connect(_view, &MissionRowsView::rowClicked, this, [this](int row) { _rowClicked(row); });
    // Enter opens the details as a double click does.
    connect(_view, &MissionRowsView::rowActivated, this, [this](int row) { _rowDoubleClicked(row); });
    connect(_view, &MissionRowsView::rowContextRequested, this,
            [this](int row, QPoint position) { _rowContext(row, position); });
    connect(_view, &MissionRowsView::rowDoubleClicked, this, [this](int row) { _rowDoubleClicked(row); });
    connect(_view->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
        _header->setRightInset(max > 0 ? _view->verticalScrollBar()->sizeHint().width() : 0);
    });
    _showMessage(QString(), false);
}

bool MissionListBase::showsRows() const
{
    return _stack->currentIndex() == 0;
}

QString MissionListBase::messageText() const
{
    return showsRows() ? QString() : _message->text();
}

bool MissionListBase::showsLoadingRing() const
{
    return !showsRows() && !_ring->isHidden();
}

void MissionListBase::_afterRows(const std::optional<QString> &selectedKey)
{
    int widest = 0;
    const QFontMetrics metrics(_view->font());
    for (int row = 0; row < _model->rowCount(); ++row)
        widest = std::max(widest, metrics.horizontalAdvance(_model->data(_model->index(row), MissionRowsModel::ModifiedTextRole).toString()));
    _delegate->minimumModifiedWidth = widest + 4;
    _header->setMinimumModifiedWidth(widest + 4);
    // A new selection, or the selected mission moving (a sent mission becomes the newest), is
    // brought into view.
    const int row = selectedKey ? _model->rowOfKey(*selectedKey) : -1;
    if (selectedKey != _lastSelectedKey || row != _lastSelectedRow) {
        _lastSelectedKey = selectedKey;
        _lastSelectedRow = row;
        if (row >= 0)
            _view->scrollTo(_model->index(row));
    }
    _view->viewport()->update();
}

void MissionListBase::_showRows()
{
    _messageAction->hide();
    _stack->setCurrentIndex(0);
}

void MissionListBase::_showMessage(const QString &text, bool loading)
{
    _message->setText(text);
    _ring->setVisible(loading);
    _messageAction->hide();
    _messageDetail->hide();
    _stack->setCurrentIndex(1);
}

// ---- Device missions --------------------------------------------------------------------

MissionList::MissionList(QWidget *parent) : MissionListBase(QStringLiteral("mission"), false, PendingTileLook::ring, parent)
{
    _model->previewFor = [this](int row, QSize pixelSize) -> TileFuture {
        if (!loadPreview || row < 0 || row >= _missions.size())
            return {};
        return loadPreview(_missions.at(row), pixelSize);
    };
    _model->releaseTile = [this](int row) {
        if (releasePreview && row >= 0 && row < _missions.size())
            releasePreview(_missions.at(row));
    };
    _model->formatDate = [this](const QDateTime &time) { return formatDate ? formatDate(time) : time.toString(); };
}

bool MissionList::showsStorageTags(const QList<Mission> &missions)
{
    QSet<QString> labels;
    for (const Mission &m : missions) {
        if (m.hasStorageLabel())
            labels.insert(*m.storageLabel);
        if (labels.size() > 1)
            return true;
    }
    return false;
}

void MissionList::setState(const QList<Mission> &missions, bool isLoading, const std::optional<QString> &emptyMessage,
                           const std::optional<QString> &selectedKmzPath)
{
    _missions = missions;
    const bool tags = showsStorageTags(missions);
    QList<MissionRow> rows;
    rows.reserve(missions.size());
    for (const Mission &m : missions) {
        MissionRow row;
        row.key = m.kmzPath;
        row.title = m.uuid;
        if (tags && m.hasStorageLabel())
            row.tag = m.storageLabel;
        row.modifiedAt = m.modifiedAt;
        row.waypointCount = m.waypointCount;
        row.wantsPreview = m.hasPreview;
        rows.append(std::move(row));
    }
    _model->tileScale = std::max<qreal>(1.0, devicePixelRatioF());
    _model->setRows(std::move(rows));
    _model->setSelectedKey(selectedKmzPath);
    _afterRows(selectedKmzPath);
    if (!missions.isEmpty())
        _showRows();
    else if (isLoading)
        _showMessage(trKey(QStringLiteral("loadingMissions")), true);
    else
        _showMessage(emptyMessage ? *emptyMessage : trKey(QStringLiteral("noMissions")), false);
}

void MissionList::showAdvice(const QString &detail, const QString &actionLabel)
{
    if (showsRows())
        return;
    _messageDetail->setText(detail);
    _messageDetail->show();
    _messageAction->setText(actionLabel);
    _messageAction->setProperty("emphasized", false);
    _messageAction->setFlat(true);
    _messageAction->setCursor(Qt::PointingHandCursor);
    if (!_messageAction->property("wired").toBool()) {
        _messageAction->setProperty("wired", true);
        connect(_messageAction, &QPushButton::clicked, this, [this] {
            if (onAdviceAction)
                onAdviceAction();
        });
    }
    _messageAction->show();
}

QString MissionList::adviceText() const
{
    return _messageDetail->isHidden() ? QString() : _messageDetail->text();
}

void MissionList::_rowClicked(int row)
{
    if (row >= 0 && row < _missions.size() && onSelect)
        onSelect(_missions.at(row));
}

void MissionList::_rowContext(int row, QPoint globalPosition)
{
    if (row >= 0 && row < _missions.size() && onContextMenu)
        onContextMenu(_missions.at(row), globalPosition);
}

void MissionList::_rowDoubleClicked(int row)
{
    if (row >= 0 && row < _missions.size() && onDetails)
        onDetails(_missions.at(row));
}

// ---- Local missions ---------------------------------------------------------------------

LocalMissionList::LocalMissionList(QWidget *parent)
    : MissionListBase(QStringLiteral("file"), true, PendingTileLook::emptyBox, parent)
{
    _model->previewFor = [this](int row, QSize pixelSize) -> TileFuture {
        if (!loadPreview || row < 0 || row >= _missions.size())
            return {};
        return loadPreview(_missions.at(row), pixelSize);
    };
    _model->releaseTile = [this](int row) {
        if (releasePreview && row >= 0 && row < _missions.size())
            releasePreview(_missions.at(row));
    };
    _model->formatDate = [this](const QDateTime &time) { return formatDate ? formatDate(time) : time.toString(); };
}

void LocalMissionList::setState(const QList<LocalMission> &missions, const std::optional<QString> &selectedPath)
{
    _missions = missions;
    QList<MissionRow> rows;
    rows.reserve(missions.size());
    for (const LocalMission &m : missions) {
        MissionRow row;
        row.key = m.path;
        row.title = m.fileName;
        if (m.directoryBadge && !m.directoryBadge->isEmpty()) {
            row.tag = m.directoryBadge;
            row.tagTooltip = m.path;
        }
        row.modifiedAt = m.modifiedAt;
        row.waypointCount = m.waypointCount;
        rows.append(std::move(row));
    }
    _model->tileScale = std::max<qreal>(1.0, devicePixelRatioF());
    _model->setRows(std::move(rows));
    _model->setSelectedKey(selectedPath);
    _afterRows(selectedPath);
    if (!missions.isEmpty())
        _showRows();
    else
        _showMessage(trKey(QStringLiteral("noKmz")), false);
}

void LocalMissionList::_rowClicked(int row)
{
    if (row >= 0 && row < _missions.size() && onSelect)
        onSelect(_missions.at(row));
}

void LocalMissionList::_rowContext(int row, QPoint globalPosition)
{
    if (row >= 0 && row < _missions.size() && onContextMenu)
        onContextMenu(_missions.at(row), globalPosition);
}

void LocalMissionList::_rowDoubleClicked(int row)
{
    if (row >= 0 && row < _missions.size() && onDetails)
        onDetails(_missions.at(row));
}

void LocalMissionList::showNoFolder(const QString &message, const QString &buttonLabel)
{
    _showMessage(message, false);
    _messageAction->setText(buttonLabel);
    if (!_messageAction->property("wired").toBool()) {
        _messageAction->setProperty("wired", true);
        connect(_messageAction, &QPushButton::clicked, this, [this] {
            if (onChooseFolder)
                onChooseFolder();
        });
    }
    _messageAction->show();
}

} // namespace zelvo
