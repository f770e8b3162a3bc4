#pragma once

class QApplication;

namespace zelvo {

// Dark Material-style look on the Fusion style: palette from the generated scheme plus a short style sheet.
void applyDarkTheme(QApplication &app);

} // namespace zelvo
