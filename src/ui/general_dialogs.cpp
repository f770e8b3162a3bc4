/*
 * Builds the special parts of modal dialogs: a base dialog that filters Escape and grows on
 * opening, scrolling text and section views, a preview picture box, and the wiring of a dialog
 * whose status changes while it is open. Scroll areas are marked through fitOnOpen before the
 * dialog is shown, and showEvent then measures them and enlarges the window. bindLiveDialog copies
 * a shared LiveDialogState into the widgets on each change and uses the escapeAllowed hook to hold
 * Escape back while that state is busy.
 */
#include "ui/general_dialogs.h"

#include "ui/icons.h"
#include "ui/mission_rows.h"
#include "ui/theme_colors.h"

#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QKeyEvent>
#include <QPointer>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

namespace zelvo {

ZelvoDialog::ZelvoDialog(QWidget *parent, bool escapeCloses) : QDialog(parent), _escapeCloses(escapeCloses) {}

// _escapeCloses is fixed at construction, while escapeAllowed is asked anew at each press and is
// skipped when the flag already refuses. An Escape that passes reaches QDialog, which rejects the
// dialog.
void ZelvoDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && (!_escapeCloses || (escapeAllowed && !escapeAllowed()))) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Set the window title before calling this, since the minimum width is measured from it once. A
// dialog without a heading passes a null title and still gets the margins, the spacing and the
// width.
void ZelvoDialog::frame(QDialog *dialog, QVBoxLayout *layout, QLabel *title)
{
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(10);
    if (title) {
        title->setObjectName(QStringLiteral("dialogTitle"));
        title->setWordWrap(true);
        QFont font = title->font();
        // At least 17 points: a 10 point font would give 15 and is raised to 17, a 12 point font
        // gives 18. A font set in pixels reports -1 as its point size and also ends at 17.
        font.setPointSizeF(std::max(17.0, font.pointSizeF() * 1.5));
        title->setFont(font);
    }
    // The window frame writes the title in bold with its buttons beside it.
    QFont bold = dialog->font();
    bold.setBold(true);
    const int titleWidth = QFontMetrics(bold).horizontalAdvance(dialog->windowTitle()) + 120;
    dialog->setMinimumWidth(std::max({dialog->minimumWidth(), titleWidth, 400}));
}

// Leaves a mark as a dynamic property; the measuring happens in the dialog's showEvent. The mark
// counts for a QScrollArea below a ZelvoDialog and has to be there before the dialog is shown.
void ZelvoDialog::fitOnOpen(QWidget *scrollArea)
{
    scrollArea->setProperty("zelvoFitOnOpen", true);
}

void ZelvoDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    _growToFitScrollAreas();
}

// Works in two stages: a first estimate from the contents' own heights, then up to four rounds
// that resize, lay out and read the scroll bars. Only the height grows; areas without the mark or
// without a widget are passed over.
void ZelvoDialog::_growToFitScrollAreas()
{
    int missing = 0;
    for (QScrollArea *scroll : findChildren<QScrollArea *>()) {
        if (!scroll->property("zelvoFitOnOpen").toBool() || !scroll->widget())
            continue;
        QWidget *content = scroll->widget();
        const int width = scroll->viewport()->width();
        const int need = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
        // The largest shortfall counts, not the sum. Content that already fits gives a negative
        // difference and leaves missing at 0, so the loop below does not run.
        missing = std::max(missing, need - scroll->viewport()->height());
    }
    const int limit = screen() ? screen()->availableGeometry().height() * 9 / 10 : 2000;
    // Wrapped texts settle only once laid out at their final width: grow until nothing is left
    // to scroll, or the screen is full.
    for (int round = 0; round < 4 && missing > 0 && height() < limit; ++round) {
        // On a screen with 1000 usable pixels the limit is 900. A height of 600 with 200 missing
        // becomes 800; with 500 missing it stops at 900, and the loop's height test then ends the
        // growing.
        resize(width(), std::min(height() + missing, limit));
        if (layout())
            layout()->activate();
        missing = 0;
        for (QScrollArea *scroll : findChildren<QScrollArea *>()) {
            if (scroll->property("zelvoFitOnOpen").toBool() && scroll->widget()) {
                if (scroll->widget()->layout())
                    scroll->widget()->layout()->activate();
                // A scroll bar's maximum is the number of pixels still out of view, so 0 in each
                // marked area means that everything fits and no further round follows.
                missing = std::max(missing, scroll->verticalScrollBar()->maximum());
            }
        }
    }
}

namespace {

QWidget *plainTextView(const QString &text, QWidget *parent)
{
    auto *view = new QTextEdit(parent);
    view->setObjectName(QStringLiteral("plainText"));
    view->setReadOnly(true);
    view->setAcceptRichText(false);
    // Selectable with the mouse, scrolled with the keys: no blinking text cursor in a text that
    // cannot be edited.
    view->setTextInteractionFlags(Qt::TextSelectableByMouse);
    view->setCursorWidth(0);
    view->setPlainText(text);
    QTextCursor cursor(view->document());
    cursor.select(QTextCursor::Document);
    QTextBlockFormat spacing;
    spacing.setLineHeight(135, QTextBlockFormat::ProportionalHeight);
    cursor.mergeBlockFormat(spacing);
    // A bullet's wrapped lines line up under its text, not under the mark.
    const QString mark = QStringLiteral("• ");
    const qreal hang = QFontMetricsF(view->font()).horizontalAdvance(mark);
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
        if (!block.text().startsWith(mark))
            continue;
        QTextCursor at(block);
        QTextBlockFormat format = block.blockFormat();
        format.setLeftMargin(hang);
        format.setTextIndent(-hang);
        at.setBlockFormat(format);
    }
    view->setMinimumHeight(360);
    // The unfocused border has the background's colour: it cannot be seen, yet holds its 2 pixels
    // so the text does not shift when the focus ring appears.
    view->setStyleSheet(QStringLiteral("QTextEdit { background: %1; border: 2px solid %1; border-radius: 8px; padding: 6px; }"
                                       " QTextEdit:focus { border-color: %2; }")
                            .arg(QColor::fromRgba(theme::kSurfaceContainerLow).name(),
                                 QColor::fromRgba(theme::kPrimary).name()));
    return view;
}

QLabel *wrapped(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Each entry is a map with heading, body and bullets. A missing body or bullet list adds nothing,
// while the heading label is made for each entry.
QWidget *sectionsView(const QVariantList &sections, QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setObjectName(QStringLiteral("sections"));
    scroll->setWidgetResizable(true);
    // Tab stops here so the arrow keys can scroll the guide: a ring shows it.
    scroll->setStyleSheet(QStringLiteral("#sections { border: 2px solid transparent; border-radius: 8px; background: transparent; }"
                                         " #sections:focus { border-color: %1; }")
                              .arg(QColor::fromRgba(theme::kPrimary).name()));
    scroll->setMinimumHeight(420);
    auto *content = new QWidget(scroll);
    auto *column = new QVBoxLayout(content);
    // Room between the text and the focus ring drawn on the frame.
    column->setContentsMargins(10, 8, 12, 8);
    column->setSpacing(0);
    bool first = true;
    for (const QVariant &entry : sections) {
        const QVariantMap section = entry.toMap();
        if (!first)
            column->addSpacing(14);
        first = false;
        auto *heading = new QLabel(section.value(QStringLiteral("heading")).toString(), content);
        heading->setObjectName(QStringLiteral("helpHeading"));
        heading->setWordWrap(true);
        QFont font = heading->font();
        font.setPointSizeF(15);
        font.setBold(true);
        heading->setFont(font);
        column->addWidget(heading);
        column->addSpacing(4);
        const QString body = section.value(QStringLiteral("body")).toString();
        if (!body.isEmpty()) {
            auto *paragraph = wrapped(body, content);
            paragraph->setObjectName(QStringLiteral("helpBody"));
            column->addWidget(paragraph);
            column->addSpacing(6);
        }
        for (const QString &bullet : section.value(QStringLiteral("bullets")).toStringList()) {
            // The mark stands apart so that wrapped lines stay indented beside it.
            auto *row = new QHBoxLayout;
            row->setSpacing(6);
            auto *mark = new QLabel(QStringLiteral("•"), content);
            mark->setAlignment(Qt::AlignTop);
            row->addWidget(mark, 0, Qt::AlignTop);
            auto *text = wrapped(bullet, content);
            text->setObjectName(QStringLiteral("helpBullet"));
            row->addWidget(text, 1);
            column->addLayout(row);
            column->addSpacing(3);
        }
    }
    // Takes up the spare height when the sections are shorter than the view, which would otherwise
    // be spread between them.
    column->addStretch(1);
    scroll->setWidget(content);
    return scroll;
}

class PreviewCardBox : public QWidget {
public:
    PreviewCardBox(const DialogCard &card, QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("previewCard"));
        setFixedSize(320, 240);
        _ring = new ProgressRing(22, 2, this);
        _ring->move((width() - _ring->width()) / 2, (height() - _ring->height()) / 2);
        // Three sources: a running future, or one that finished without a result, goes to the
        // watcher; one that has its result is read at once, so the ring is not left waiting;
        // without a future the card's own bytes are used.
        if (card.pendingImage && !(card.pendingImage->isFinished() && card.pendingImage->resultCount() > 0)) {
            _watcher.setFuture(*card.pendingImage);
            QObject::connect(&_watcher, &QFutureWatcher<std::optional<QByteArray>>::finished, this, [this] {
                const auto future = _watcher.future();
                // A cancelled load, an empty optional and bytes that do not decode all end as a
                // null image, which paintEvent shows as the icon.
                const std::optional<QByteArray> bytes = future.resultCount() > 0 ? future.result() : std::nullopt;
                _setBytes(bytes ? *bytes : QByteArray());
            });
        } else if (card.pendingImage) {
            const std::optional<QByteArray> bytes = card.pendingImage->result();
            _setBytes(bytes ? *bytes : QByteArray());
        } else {
            _setBytes(card.imageBytes);
        }
    }
    bool isPending() const { return _pending; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 8, 8);
        p.setClipPath(clip);
        p.fillRect(rect(), QColor::fromRgba(theme::kSurfaceContainerHighest));
        if (_pending)
            return;
        if (_image.isNull()) {
            const QRectF icon(width() / 2.0 - 20, height() / 2.0 - 20, 40, 40);
            paintIcon(p, IconKind::imageNotSupported, icon, QColor::fromRgba(theme::kOnSurfaceVariant));
            return;
        }
        // Cover: fill the box, cut what overflows on the longer side.
        const QSizeF scaled = QSizeF(_image.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
        const QRectF target((width() - scaled.width()) / 2, (height() - scaled.height()) / 2, scaled.width(), scaled.height());
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, _image);
    }

private:
    void _setBytes(const QByteArray &bytes)
    {
        _pending = false;
        _ring->hide();
        _image = QImage::fromData(bytes);
        // Readable through the plain QWidget pointer that buildPreviewCardBox returns, since the
        // class itself is local to this source.
        setProperty("hasImage", !_image.isNull());
        update();
    }

    ProgressRing *_ring;
    QFutureWatcher<std::optional<QByteArray>> _watcher;
    QImage _image;
    bool _pending = true;
};

} // namespace

QWidget *buildPreviewCardBox(const DialogCard &card, QWidget *parent)
{
    return new PreviewCardBox(card, parent);
}

// An empty footnote or section list adds nothing, but plainText is tested by key, so an empty text
// still gets its view.
void addGeneralDialogContent(QDialog *dialog, QVBoxLayout *layout, const DialogRequest &request)
{
    const QString footnote = request.extra.value(QStringLiteral("footnote")).toString();
    if (!footnote.isEmpty()) {
        layout->addSpacing(8);
        auto *line = wrapped(footnote, dialog);
        line->setObjectName(QStringLiteral("footnote"));
        line->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(theme::kOnSurfaceVariant).name()));
        layout->addWidget(line);
    }
    if (request.extra.contains(QStringLiteral("plainText")))
        layout->addWidget(plainTextView(request.extra.value(QStringLiteral("plainText")).toString(), dialog), 1);
    const QVariantList sections = request.extra.value(QStringLiteral("sections")).toList();
    if (!sections.isEmpty())
        layout->addWidget(sectionsView(sections, dialog), 1);
}

void bindLiveDialog(QDialog *dialog, QVBoxLayout *layout, QLabel *body, const QList<QPushButton *> &buttons,
                    const DialogRequest &request)
{
    const std::shared_ptr<LiveDialogState> live = request.live;
    if (!live)
        return;
    auto *progressRow = new QWidget(dialog);
    progressRow->setObjectName(QStringLiteral("progressRow"));
    auto *progressLayout = new QVBoxLayout(progressRow);
    progressLayout->setContentsMargins(0, 8, 0, 0);
    progressLayout->addWidget(new ProgressRing(18, 2, progressRow), 0, Qt::AlignHCenter);
    auto *progressText = new QLabel(request.extra.value(QStringLiteral("progressLabel")).toString(), progressRow);
    progressText->setAlignment(Qt::AlignCenter);
    progressLayout->addWidget(progressText);
    // Directly under the body.
    const int bodyIndex = body ? layout->indexOf(body) : -1;
    layout->insertWidget(bodyIndex >= 0 ? bodyIndex + 1 : layout->count(), progressRow);

    QHash<QPushButton *, QString> labels;
    for (QPushButton *button : buttons)
        labels.insert(button, button->text());
    const QStringList keepOpen = request.keepOpenActions;
    const QString busyLabel = request.busyLabel;
    QPointer<QDialog> guard(dialog);
    // The captured shared pointer keeps the state alive until the dialog, the context of the
    // connections, is destroyed. body and the buttons are held as raw pointers and must live as
    // long as the dialog.
    auto apply = [guard, live, body, progressRow, buttons, labels, keepOpen, busyLabel] {
        if (!guard)
            return;
        if (body)
            body->setText(live->status);
        progressRow->setVisible(live->progress);
        for (QPushButton *button : buttons) {
            // Busy disables each button, and those named in keepOpen also show busyLabel;
            // afterwards the text remembered in labels returns.
            button->setEnabled(!live->busy);
            if (keepOpen.contains(button->objectName()))
                button->setText(live->busy && !busyLabel.isEmpty() ? busyLabel : labels.value(button));
        }
    };
    // The first call brings the widgets to the present state, as no changed signal may come for
    // what was set before the dialog was built.
    apply();
    QObject::connect(live.get(), &LiveDialogState::changed, dialog, apply);
    QObject::connect(live.get(), &LiveDialogState::closeRequested, dialog, [guard] {
        if (guard)
            guard->done(QDialog::Rejected);
    });
    // While the confirming action runs (cancel is disabled), Escape cannot leave either.
    if (auto *own = qobject_cast<ZelvoDialog *>(dialog))
        own->escapeAllowed = [live] { return !live->busy; };
}

} // namespace zelvo
