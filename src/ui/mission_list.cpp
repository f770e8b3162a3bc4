/*
 * Fills and runs two lists of missions, one for those on the device and one for local files, on a
 * shared base with two pages: the rows, or a message with an optional button. setState stores its
 * input and calls _rebuild, as a changed filter or sort order does. _rebuild selects the missions,
 * turns them into rows, passes them to _setRows and then lets _showRowsOrMessage pick the page.
 * Drops and button clicks leave through callbacks the owner sets. Advice and the folder prompt are
 * put on the message page after that, and the next message removes them.
 */
#include "ui/mission_list.h"

#include "core/platform/heap_release.h"
#include "ui/theme_colors.h"
#include "ui/ui_texts.h"

#include <QLabel>
#include <QMimeData>
#include <QUrl>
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
    // Every widget is made under its final parent: moving a built widget under another restyles
    // all of it again (the application's style sheet), and the window's start waits for that.
    _stack = new QStackedWidget(this);
    auto *rowsPage = new QWidget(_stack);
    _model = new MissionRowsModel(this);
    _model->pendingLook = pendingLook;
    _delegate = new MissionRowDelegate(boundedTag, this);
    _view = new MissionRowsView(rowsPage);
    _view->setModel(_model);
    _view->setItemDelegate(_delegate);
    _header = new MissionHeader(std::move(secondColumnKey), rowsPage);

    auto *rowsLayout = new QVBoxLayout(rowsPage);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(0);
    rowsLayout->addWidget(_header);
    auto *divider = new QFrame(rowsPage);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(QColor::fromRgba(theme::kOutlineVariant).name()));
    rowsLayout->addWidget(divider);
    rowsLayout->addWidget(_view, 1);

    _messagePage = new QWidget(_stack);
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

    // The order fixes the page numbers that showsRows, _showRows and _showMessage rely on: 0 for
    // the rows, 1 for the message.
    _stack->addWidget(rowsPage);
    _stack->addWidget(_messagePage);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_stack);

    // The tiles' rings turn only while some tile waits.
    _spinnerTimer = new QTimer(this);
    _spinnerTimer->setInterval(80);
    connect(_spinnerTimer, &QTimer::timeout, this, [this] {
        // Stops itself on the first tick with nothing left to turn; tilesPending starts it again.
        // Twelve phases of 80 ms make one turn in 960 ms.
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
        // Starting a running timer would begin its 80 ms anew, so tiles reported in quick
        // succession could hold the rings still.
        if (_model->pendingLook == PendingTileLook::ring && !_spinnerTimer->isActive())
            _spinnerTimer->start();
    });
    connect(_view, &MissionRowsView::rowClicked, this, [this](int row) { _rowClicked(row); });
    // Enter opens the details as a double click does.
    connect(_view, &MissionRowsView::rowActivated, this, [this](int row) { _rowDoubleClicked(row); });
    connect(_view, &MissionRowsView::rowContextRequested, this,
            [this](int row, QPoint position) { _rowContext(row, position); });
    connect(_view, &MissionRowsView::rowDoubleClicked, this, [this](int row) { _rowDoubleClicked(row); });
    // A maximum above 0 means there is something to scroll. The header then gives up the bar's
    // width on the right, so that its columns stay over those of the rows.
    connect(_view->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
        _header->setRightInset(max > 0 ? _view->verticalScrollBar()->sizeHint().width() : 0);
    });
    // The list starts on an empty message page, so showsRows() is false until the first setState
    // that brings rows.
    _showMessage(QString(), false);
}

bool MissionListBase::showsRows() const
{
    return _stack->currentIndex() == 0;
}

QString MissionListBase::messageText() const
{
    // The label keeps its last text while the rows are shown, so the page decides and not the
    // label.
    return showsRows() ? QString() : _message->text();
}

bool MissionListBase::showsLoadingRing() const
{
    // isHidden() and not isVisible(): the latter is also false while the window itself is not
    // shown.
    return !showsRows() && !_ring->isHidden();
}

void MissionListBase::_setRows(QList<MissionRow> rows, const std::optional<QString> &selectedKey)
{
    _model->tileScale = std::max<qreal>(1.0, devicePixelRatioF());
    _model->setRows(std::move(rows));
    _model->setSelectedKey(selectedKey);
    // The column of modification times is as wide as its longest text plus 4 pixels. Delegate and
    // header get the same number, otherwise heading and texts would drift apart: 96 pixels of text
    // give 100 for both. With no rows it is 4.
    int widest = 0;
    const QFontMetrics metrics(_view->font());
    for (int row = 0; row < _model->rowCount(); ++row)
        widest = std::max(widest, metrics.horizontalAdvance(_model->data(_model->index(row), MissionRowsModel::ModifiedTextRole).toString()));
    _delegate->minimumModifiedWidth = widest + 4;
    _header->setMinimumModifiedWidth(widest + 4);
    // A new selection, or the selected mission moving (a sent mission becomes the newest), is
    // brought into view.
    const int row = selectedKey ? _model->rowOfKey(*selectedKey) : -1;
    // A refresh that leaves the selected mission on its row does not scroll, so the user's
    // position is kept. If it moves from row 5 to row 0, it does. A filtered-out selection is
    // remembered as row -1, so its return counts as a move and scrolls again.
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

void MissionListBase::setFilter(const QString &filter)
{
    if (filter == _filter)
        return;
    _filter = filter;
    _rebuild();
}

void MissionListBase::setSortOrder(MissionSortOrder order)
{
    if (order == _sortOrder)
        return;
    _sortOrder = order;
    _rebuild();
}

void MissionListBase::_showRowsOrMessage(qsizetype shown, qsizetype all, const QString &emptyText, bool loading)
{
    // shown counts the missions after filtering, all those before. With 0 of 12 the filter left
    // nothing and is quoted; with 0 of 0 the list is empty or still loading. Rows already there
    // stay visible during a reload, without the ring.
    if (shown > 0)
        _showRows();
    else if (all > 0)
        _showMessage(trKey(QStringLiteral("noMatchingMissions"), {{QStringLiteral("filter"), _filter.trimmed()}}), false);
    else
        _showMessage(emptyText, loading);
}

void MissionListBase::_showMessage(const QString &text, bool loading)
{
    _message->setText(text);
    _ring->setVisible(loading);
    // Each message begins bare, so button and detail must be added after this call; a rebuild that
    // ends in a message takes them off again.
    _messageAction->hide();
    _messageDetail->hide();
    _stack->setCurrentIndex(1);
}

// ---- Device missions --------------------------------------------------------------------

MissionList::MissionList(QWidget *parent)
    : MissionListOf<Mission>(QStringLiteral("mission"), false, PendingTileLook::ring, parent)
{
    _view->dragData = [this](int row) -> QMimeData * {
        const Mission *m = missionAtRow(row);
        if (!m)
            return nullptr;
        auto *data = new QMimeData;
        data->setData(QString::fromLatin1(kDeviceMissionMime), m->kmzPath.toUtf8());
        return data;
    };
    // A local mission can only land on the device mission it is to replace.
    _view->canDrop = [this](const QMimeData *data, int row) {
        // The callback is tested here only; drop below calls it directly and relies on canDrop
        // having agreed.
        return data && data->hasFormat(QString::fromLatin1(kLocalMissionMime)) && missionAtRow(row) && onLocalMissionDropped;
    };
    _view->drop = [this](const QMimeData *data, int row) {
        if (const Mission *m = missionAtRow(row))
            onLocalMissionDropped(QString::fromUtf8(data->data(QString::fromLatin1(kLocalMissionMime))), *m);
    };
}

// Tags only help to tell storages apart, so it takes two different labels: A, A and none gives
// false, A and B gives true, and the loop ends there. Missions without a label do not count.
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
    _all = missions;
    _isLoading = isLoading;
    _emptyMessage = emptyMessage;
    _selectedKmzPath = selectedKmzPath;
    _rebuild();
}

void MissionList::_rebuild()
{
    // Names are looked up once per rebuild: the filter, the order and the rows use the same.
    QHash<QString, QString> names;
    // Only missions with a name get an entry. Below, a missing one makes the uuid serve as the
    // name.
    if (nameOf) {
        for (const Mission &m : std::as_const(_all)) {
            if (const auto name = nameOf(m))
                names.insert(m.kmzPath, *name);
        }
    }
    _select([&](const Mission &m) { return names.value(m.kmzPath, m.uuid); }, [](const Mission &m) { return m.uuid; });
    // Tags follow the device's storages, not the rows the filter left.
    const bool tags = showsStorageTags(_all);
    QList<MissionRow> rows;
    rows.reserve(_missions.size());
    for (const Mission &m : std::as_const(_missions)) {
        MissionRow row;
        row.key = m.kmzPath;
        const auto name = names.constFind(m.kmzPath);
        // A named mission keeps its uuid as subtitle; an unnamed one has it as title already and
        // gets no subtitle.
        if (name != names.constEnd()) {
            row.title = *name;
            row.subtitle = m.uuid;
        } else {
            row.title = m.uuid;
        }
        if (tags && m.hasStorageLabel())
            row.tag = m.storageLabel;
        row.modifiedAt = m.modifiedAt;
        row.waypointCount = m.waypointCount;
        row.wantsPreview = m.hasPreview;
        rows.append(std::move(row));
    }
    _setRows(std::move(rows), _selectedKmzPath);
    _showRowsOrMessage(_missions.size(), _all.size(),
                       _isLoading ? trKey(QStringLiteral("loadingMissions"))
                                  : (_emptyMessage ? *_emptyMessage : trKey(QStringLiteral("noMissions"))),
                       _isLoading);
}

void MissionList::showAdvice(const QString &detail, const QString &actionLabel)
{
    // Advice belongs on the message page only, so call this after setState, which decides the
    // page.
    if (showsRows())
        return;
    _messageDetail->setText(detail);
    _messageDetail->show();
    _messageAction->setText(actionLabel);
    _messageAction->setProperty("emphasized", false);
    _messageAction->setFlat(true);
    _messageAction->setCursor(Qt::PointingHandCursor);
    // The button lives on while this may run many times; the property keeps it at one connection,
    // since each further one would run the action again per click. onAdviceAction is read at the
    // click, so it may be set later.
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
    // Filled from showAdvice until the next message hides the detail. isHidden() again makes the
    // answer independent of the window being shown.
    return _messageDetail->isHidden() ? QString() : _messageDetail->text();
}

// ---- Local missions ---------------------------------------------------------------------

LocalMissionList::LocalMissionList(QWidget *parent)
    : MissionListOf<LocalMission>(QStringLiteral("file"), true, PendingTileLook::emptyBox, parent)
{
    _view->dragData = [this](int row) -> QMimeData * {
        const LocalMission *m = missionAtRow(row);
        if (!m)
            return nullptr;
        auto *data = new QMimeData;
        data->setData(QString::fromLatin1(kLocalMissionMime), m->path.toUtf8());
        // The file itself too, so a file manager or a mail can take it.
        data->setUrls({QUrl::fromLocalFile(m->path)});
        return data;
    };
    _view->canDrop = [this](const QMimeData *data, int) {
        // Has to come first: a dragged row also carries its file as a URL, so it would pass the
        // last test and the list would accept its own mission.
        if (!data || data->hasFormat(QString::fromLatin1(kLocalMissionMime)))
            return false;   // a row of this very list
        if (data->hasFormat(QString::fromLatin1(kDeviceMissionMime)))
            return bool(onDeviceMissionDropped);
        // Anything with at least one KMZ: the others are refused with a word when dropped.
        return data->hasUrls() && bool(onFilesDropped);
    };
    _view->drop = [this](const QMimeData *data, int) {
        if (data->hasFormat(QString::fromLatin1(kDeviceMissionMime))) {
            onDeviceMissionDropped(QString::fromUtf8(data->data(QString::fromLatin1(kDeviceMissionMime))));
            return;
        }
        QStringList files;
        // Links that are no local files go along as text, so the callback receives one entry for
        // each dropped URL.
        for (const QUrl &url : data->urls())
            files << (url.isLocalFile() ? url.toLocalFile() : url.toString());
        onFilesDropped(files);
    };
}

void LocalMissionList::setState(const QList<LocalMission> &missions, const std::optional<QString> &selectedPath)
{
    _all = missions;
    _selectedPath = selectedPath;
    _rebuild();
}

void LocalMissionList::_rebuild()
{
    _select([](const LocalMission &m) { return m.fileName; }, [](const LocalMission &) { return QString(); });
    QList<MissionRow> rows;
    rows.reserve(_missions.size());
    for (const LocalMission &m : std::as_const(_missions)) {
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
    _setRows(std::move(rows), _selectedPath);
    // This list has no loading state, so the ring stays off here.
    _showRowsOrMessage(_missions.size(), _all.size(), trKey(QStringLiteral("noKmz")), false);
}

void LocalMissionList::showNoFolder(const QString &message, const QString &buttonLabel)
{
    // First the message, as _showMessage hides the button. Unlike showAdvice this also replaces
    // rows that are shown; the next setState picks the page anew.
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
