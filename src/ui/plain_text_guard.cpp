/*
 * Steers how labels and tooltips treat their text by filtering the application's events before the
 * widgets receive them. Polish events turn labels with an undecided format into plain text ones,
 * and tooltip events are answered here with text passed through literalToolTip. Returning true
 * ends the delivery of an event, while false lets the widget handle it as usual.
 */
#include "ui/plain_text_guard.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QTextDocument>
#include <QToolTip>

namespace zelvo {

namespace {

class PlainTextGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Polish) {
            // The tooltip window's own label is left alone: literalToolTip has made its text safe.
            if (auto *label = qobject_cast<QLabel *>(watched);
                label && label->textFormat() == Qt::AutoText && label->windowType() != Qt::ToolTip)
                label->setTextFormat(Qt::PlainText);
            return false;
        }
        if (event->type() == QEvent::ToolTip && watched->isWidgetType())
            return _showToolTip(static_cast<QWidget *>(watched), static_cast<QHelpEvent *>(event));
        return false;
    }

private:
    static bool _showToolTip(QWidget *widget, QHelpEvent *help)
    {
        if (widget->property("zelvoRichToolTip").toBool())
            return false;
        // Item views ask their model for the tooltip of the item under the pointer.
        if (auto *view = qobject_cast<QAbstractItemView *>(widget->parentWidget()); view && view->viewport() == widget) {
            const QModelIndex index = view->indexAt(help->pos());
            const QString text = index.isValid() ? index.data(Qt::ToolTipRole).toString() : QString();
            if (text.isEmpty()) {
                // Takes down a tip left from another item when the pointer is now over one without
                // a text.
                QToolTip::hideText();
                help->ignore();
            } else {
                QToolTip::showText(help->globalPos(), literalToolTip(text), widget, view->visualRect(index));
            }
            // Handled in both cases; otherwise the view would answer the event again with the raw
            // text.
            return true;
        }
        const QString text = widget->toolTip();
        if (text.isEmpty())
            return false;
        QToolTip::showText(help->globalPos(), literalToolTip(text), widget, QRect(), widget->toolTipDuration());
        return true;
    }
};

} // namespace

QString literalToolTip(const QString &text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    QString escaped = text.toHtmlEscaped();
    // Line breaks go in after the escaping, or their own markup would be escaped too. The outer
    // tag makes Qt read the result as rich text and so decode the escapes.
    escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return QStringLiteral("<qt>") + escaped + QStringLiteral("</qt>");
}

void installPlainTextGuard(QApplication &app)
{
    static const char *const key = "zelvoPlainTextGuard";
    if (app.property(key).toBool())
        return;
    app.setProperty(key, true);
    app.installEventFilter(new PlainTextGuard(&app));
}

} // namespace zelvo
