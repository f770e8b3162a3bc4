#include "ui/theme.h"

#include "ui/icons.h"
#include "ui/theme_colors.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPalette>
#include <QProxyStyle>
#include <QToolTip>

namespace zelvo {

namespace {
// Fusion with the program's own cross for the search field's clear button. The style's stock
// icon comes from the desktop's icon theme, and the first theme look-up reads the whole theme
// index: several milliseconds of every start, spent before the window could be painted.
class AppStyle : public QProxyStyle {
public:
    AppStyle() : QProxyStyle(QStringLiteral("Fusion")) {}
    QIcon standardIcon(StandardPixmap icon, const QStyleOption *option, const QWidget *widget) const override
    {
        if (icon == SP_LineEditClearButton)
            return drawnIcon(IconKind::clear, QColor::fromRgba(theme::kOnSurfaceVariant), 16);
        return QProxyStyle::standardIcon(icon, option, widget);
    }
};
} // namespace

void applyDarkTheme(QApplication &app)
{
    using namespace theme;
    app.setStyle(new AppStyle);
    QPalette p;
    p.setColor(QPalette::Window, QColor::fromRgba(kSurface));
    p.setColor(QPalette::WindowText, QColor::fromRgba(kOnSurface));
    p.setColor(QPalette::Base, QColor::fromRgba(kSurfaceContainerLow));
    p.setColor(QPalette::AlternateBase, QColor::fromRgba(kSurfaceContainer));
    p.setColor(QPalette::ToolTipBase, QColor::fromRgba(kInverseSurface));
    p.setColor(QPalette::ToolTipText, QColor::fromRgba(kInverseOnSurface));
    p.setColor(QPalette::PlaceholderText, QColor::fromRgba(kOnSurfaceVariant));
    p.setColor(QPalette::Text, QColor::fromRgba(kOnSurface));
    p.setColor(QPalette::Button, QColor::fromRgba(kSurfaceContainerHigh));
    p.setColor(QPalette::ButtonText, QColor::fromRgba(kOnSurface));
    p.setColor(QPalette::BrightText, QColor::fromRgba(kError));
    p.setColor(QPalette::Highlight, QColor::fromRgba(kPrimaryContainer));
    p.setColor(QPalette::HighlightedText, QColor::fromRgba(kOnPrimaryContainer));
    p.setColor(QPalette::Link, QColor::fromRgba(kPrimary));
    p.setColor(QPalette::Mid, QColor::fromRgba(kOutlineVariant));
    p.setColor(QPalette::Dark, QColor::fromRgba(kSurfaceContainerLowest));
    p.setColor(QPalette::Light, QColor::fromRgba(kSurfaceContainerHighest));
    const QColor disabled = QColor::fromRgba(kOnSurface);
    QColor disabledText = disabled;
    disabledText.setAlphaF(0.38f);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabledText);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Text, disabledText);
    app.setPalette(p);

    app.setStyleSheet(QStringLiteral(
        // Inverse surface roles (dark text on a light chip, about 11:1), readable on every surface.
        "QToolTip { border: none; padding: 4px 8px; border-radius: 4px; background: %9; color: %10; }"
        "QPushButton { border-radius: 18px; padding: 6px 16px; background: %1; color: %2; border: 2px solid transparent; }"
        "QPushButton:hover { background: %3; }"
        "QPushButton:disabled { background: %4; color: %5; }"
        "QPushButton[emphasized=\"true\"] { background: %6; color: %7; }"
        "QComboBox { border-radius: 8px; padding: 6px 10px; border: 1px solid %8; margin: 1px; }"
        "QListView { border: none; }"
        // Keyboard focus: a 2 px ring in the primary colour (about 11:1 on the window, 5:1 on a
        // tonal button). Combo boxes trade their margin for the wider border so nothing moves.
        "QToolButton:focus { border: 2px solid %6; border-radius: 8px; }"
        "QPushButton:focus { border: 2px solid %6; }"
        "QPushButton[emphasized=\"true\"]:focus { border: 2px solid %7; }"
        "QComboBox:focus { border: 2px solid %6; margin: 0px; }"
        "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 22px;"
        " border: none; }"
        "QComboBox::down-arrow { image: url(:/ui/combo-arrow.png); width: 12px; height: 12px; }"
        "QComboBox::down-arrow:disabled { image: url(:/ui/combo-arrow-disabled.png); }"
        "QCheckBox:focus { outline: none; border: 2px solid %6; border-radius: 4px; padding: 2px; }"
        "QCheckBox { border: 2px solid transparent; padding: 2px; }"
        "QTextEdit:focus, QPlainTextEdit:focus, QScrollArea:focus { border: 2px solid %6; border-radius: 8px; }"
        // The search field: the combo box's frame, the same ring on focus.
        "QLineEdit { border-radius: 8px; padding: 6px 10px; border: 1px solid %8; margin: 1px; }"
        "QLineEdit:focus { border: 2px solid %6; margin: 0px; }")
        .arg(QColor::fromRgba(kSecondaryContainer).name(), QColor::fromRgba(kOnSecondaryContainer).name(),
             QColor::fromRgba(kSurfaceContainerHighest).name(), QColor::fromRgba(kSurfaceContainerHigh).name(),
             QColor::fromRgba(kOnSurfaceVariant).darker(150).name(), QColor::fromRgba(kPrimary).name(),
             QColor::fromRgba(kOnPrimary).name(), QColor::fromRgba(kOutline).name(),
             QColor::fromRgba(kInverseSurface).name(), QColor::fromRgba(kInverseOnSurface).name()));
    // The tooltip keeps a palette of its own, taken from the platform rather than the application.
    QPalette tip = QToolTip::palette();
    tip.setColor(QPalette::ToolTipBase, QColor::fromRgba(kInverseSurface));
    tip.setColor(QPalette::ToolTipText, QColor::fromRgba(kInverseOnSurface));
    tip.setColor(QPalette::Window, QColor::fromRgba(kInverseSurface));
    tip.setColor(QPalette::WindowText, QColor::fromRgba(kInverseOnSurface));
    QToolTip::setPalette(tip);
}

void applyFontForLanguage(QApplication &app, const QString &languageCode)
{
    // The family the platform chose before we touched it, as the font it really resolved to.
    // Without a desktop the platform's font is the generic "Sans Serif", which is no installed
    // family: at the head of the list it would be passed over, and Latin text would be drawn
    // with the first CJK face's Latin letters (and pay for loading that face at start-up).
    static const QString baseFamily = QFontInfo(app.font()).family();
    QStringList order;
    if (languageCode == QLatin1String("zh"))
        order = {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans CJK TC"), QStringLiteral("Noto Sans CJK JP"),
                 QStringLiteral("Noto Sans CJK KR")};
    else if (languageCode == QLatin1String("ko"))
        order = {QStringLiteral("Noto Sans CJK KR"), QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans CJK SC")};
    else
        order = {QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans CJK KR")};
    const QStringList installed = QFontDatabase::families();
    QStringList families{baseFamily};
    for (const QString &family : std::as_const(order))
        if (installed.contains(family))
            families.append(family);
    QFont font = app.font();
    // For Japanese, Chinese and Korean the CJK face leads, so Latin text next to it matches too.
    if (families.size() > 1 && (languageCode == QLatin1String("ja") || languageCode == QLatin1String("zh")
                                || languageCode == QLatin1String("ko")))
        families.move(1, 0);
    font.setFamilies(families);
    app.setFont(font);
}

} // namespace zelvo
