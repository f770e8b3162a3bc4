#pragma once
// Device names, folder paths, mission names and tool messages reach labels, tooltips and
// dialogs. Qt guesses rich text from a leading tag, so a phone named "<img src=...>" would be
// rendered as markup (and could load a local file). This guard, installed once on the
// application, makes every label that did not choose a format show plain text, and shows
// every tooltip literally.
//
// A widget that really means rich text says so: a QLabel with setTextFormat(Qt::RichText)
// (escape any outside text it holds with toHtmlEscaped), or a widget with the dynamic property
// "zelvoRichToolTip" set to true for its tooltip.

class QApplication;
class QString;

namespace zelvo {

// Idempotent; the guard lives as long as the application.
void installPlainTextGuard(QApplication &app);

// A tooltip text that Qt will show literally, whatever it contains.
QString literalToolTip(const QString &text);

} // namespace zelvo
