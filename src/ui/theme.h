#pragma once

class QApplication;
class QString;

namespace zelvo {

// Dark Material-style look on the Fusion style: palette from the generated scheme plus a short style sheet.
void applyDarkTheme(QApplication &app);

// CJK text in its own regular face: without this the glyph fallback can land on a bold or serif
// CJK font. The Noto CJK family of the language comes first (JP for Japanese, SC for Chinese,
// KR for Korean); other languages still get a CJK family for the language picker's names.
void applyFontForLanguage(QApplication &app, const QString &languageCode);

} // namespace zelvo
