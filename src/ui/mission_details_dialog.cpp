/*
 * Builds the dialog that shows one mission: a header on top, then the map, then the altitude
 * profile. The constructor takes everything from one request and keeps its own copy of the details
 * and the title, because openInBrowser needs them later. Two signal connections at the end of the
 * constructor carry the hovered waypoint between map and profile. The header's button leads to
 * openInBrowser, which writes a page to the temporary folder and hands it to the browser.
 */
#include "ui/mission_details_dialog.h"

#include "app/home_texts.h"
#include "core/log/startup_diagnostics.h"
#include "core/map/mission_map_page.h"
#include "core/platform/external_url.h"
#include "ui/icons.h"
#include "ui/mission_altitude_profile.h"
#include "ui/mission_facts_text.h"
#include "ui/mission_map_view.h"
#include "ui/theme_colors.h"

#include <QCryptographicHash>
#include <QDir>
#include <QPushButton>
#include <QSaveFile>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

namespace zelvo {

namespace {

constexpr int kPreviewWidth = 180;
constexpr int kPreviewHeight = 120;
constexpr int kPlaceholderIconSize = 34;
constexpr int kOuterMarginX = 28;
constexpr int kOuterMarginY = 24;

// A label that elides its one line to the width it gets instead of widening the dialog.
class ElidedLabel : public QLabel {
public:
    // No text is set here: it first appears in resizeEvent, which Qt delivers before the label is
    // first shown. The tooltip carries the full name whether or not it is cut.
    ElidedLabel(QString text, QWidget *parent) : QLabel(parent), _full(std::move(text))
    {
        setToolTip(_full);
        setMinimumWidth(40);
        // Ignored makes the layout disregard the text's natural width; with Preferred a long title
        // would push the dialog wider.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        // Cuts from _full and not from text(), so a label that grows again gets its letters back.
        // text() may therefore hold the shortened form.
        setText(fontMetrics().elidedText(_full, Qt::ElideRight, width()));
    }

private:
    QString _full;
};

QWidget *previewBox(const std::optional<QByteArray> &bytes, QWidget *parent)
{
    auto *box = new QLabel(parent);
    box->setObjectName(QStringLiteral("detailsPreview"));
    box->setFixedSize(kPreviewWidth, kPreviewHeight);
    box->setAlignment(Qt::AlignCenter);
    QPixmap picture;
    // Missing, empty and undecodable bytes all end in the placeholder. A picture keeps its
    // proportions inside the box: 640 x 480 becomes 160 x 120, centred in the 180 wide label.
    if (bytes && !bytes->isEmpty() && picture.loadFromData(*bytes)) {
        box->setPixmap(picture.scaled(box->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        box->setProperty("placeholder", false);
    } else {
        box->setStyleSheet(QStringLiteral("background: %1; border-radius: 8px;")
                               .arg(QColor::fromRgba(theme::kSurfaceContainerHighest).name()));
        box->setPixmap(drawnIcon(IconKind::imageNotSupported, QColor::fromRgba(theme::kOnSurfaceVariant),
                                 kPlaceholderIconSize)
                           .pixmap(kPlaceholderIconSize, kPlaceholderIconSize));
        box->setProperty("placeholder", true);
    }
    return box;
}

} // namespace

MissionDetailsDialog::MissionDetailsDialog(const MissionDetailsDialogRequest &request, QWidget *parent)
    : QDialog(parent), _details(request.details), _title(request.title)
{
    setObjectName(QStringLiteral("missionDetails"));
    setWindowTitle(request.title);
    setModal(true);
    // Closing only hides the dialog; its Qt parent or whoever made it still has to delete it.
    // Pointers from mapView() and altitudeProfile() stay valid until then.
    setAttribute(Qt::WA_DeleteOnClose, false);

    QSize size(kWidth, kHeight);
    const QScreen *screen = parent ? parent->screen() : nullptr;
    if (screen) {
        // First shrink to the screen, then raise to at least 640 x 480, so on a very small screen
        // the minimum wins. With 1366 x 728 available, 1310 x 680 is left and the dialog becomes
        // 1220 x 680. Without a parent the full size is used.
        const QSize available = screen->availableGeometry().size() - QSize(2 * kOuterMarginX, 2 * kOuterMarginY);
        size = size.boundedTo(available).expandedTo(QSize(640, 480));
    }
    resize(size);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    layout->addWidget(_buildHeader(request));
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setStyleSheet(QStringLiteral("color: %1").arg(QColor::fromRgba(theme::kOutlineVariant).name()));
    layout->addWidget(divider);
    _map = new MissionMapView(request.details, this);
    layout->addWidget(_map, 1);
    _profile = new MissionAltitudeProfile(request.details, this);
    _profile->setFixedHeight(132);
    // A mission without any altitude hides the profile, and the layout gives its 132 pixels to the
    // map.
    _profile->setVisible(_profile->hasAltitudes());
    layout->addWidget(_profile);
    // The waypoint under the pointer, on either side, is highlighted on both.
    MissionMapBridge *bridge = _map->bridge();
    connect(bridge, &MissionMapBridge::waypointHoverChanged, _profile, &MissionAltitudeProfile::setHighlighted);
    connect(_profile, &MissionAltitudeProfile::waypointHovered, bridge, &MissionMapBridge::highlightRequested);
}

QString MissionDetailsDialog::openInBrowser()
{
    // One file per mission name, so opening it again replaces the earlier copy.
    const QString folder = QDir(QDir::tempPath()).filePath(QStringLiteral("zelvobridge_maps"));
    QDir().mkpath(folder);
    // The title may hold characters a file name cannot, so 12 hex digits of its hash stand in for
    // it. Missions with equal titles share one file, and the later one written stays.
    const QByteArray digest = QCryptographicHash::hash(_title.toUtf8(), QCryptographicHash::Sha1).toHex().left(12);
    const QString path = QDir(folder).filePath(QStringLiteral("mission-%1.html").arg(QString::fromLatin1(digest)));
    QSaveFile file(path);
    // The tests run left to right, so commit() comes only after a write without error. QSaveFile
    // replaces the target on commit, so a failed write leaves an earlier page as it was. A folder
    // that could not be made shows up here as a failed open.
    if (!file.open(QIODevice::WriteOnly) || file.write(MissionMapPage::standaloneHtml(_details, _title)) < 0
        || !file.commit()) {
        StartupDiagnostics::instance().post(QStringLiteral("[UI] Map page not written: ") + path + QStringLiteral(": ")
                                            + file.errorString());
        return {};
    }
    // The path is returned even if no browser came up: the page exists by then and can be opened
    // by hand.
    if (!openGeneratedPage(path))
        StartupDiagnostics::instance().post(QStringLiteral("[UI] No browser opened the map page ") + path);
    return path;
}

MissionDetailsDialog::~MissionDetailsDialog() = default;

QWidget *MissionDetailsDialog::_buildHeader(const MissionDetailsDialogRequest &request)
{
    auto *header = new QWidget(this);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    row->addWidget(previewBox(request.previewBytes, header), 0, Qt::AlignTop);

    auto *column = new QVBoxLayout;
    column->setSpacing(4);
    auto *title = new ElidedLabel(request.title, header);
    title->setObjectName(QStringLiteral("detailsTitle"));
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    // Set before the first resize, because the title is cut with the font it has at that moment.
    title->setFont(titleFont);
    column->addWidget(title);

    const auto line = [header](const QString &objectName, const QString &text) {
        auto *label = new QLabel(text, header);
        label->setObjectName(objectName);
        // A path may hold characters such as < or &, which must be shown as typed and not read as
        // markup.
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return label;
    };
    column->addWidget(line(QStringLiteral("detailsModifiedAt"),
                           trKey(QStringLiteral("modifiedAt"), {{QStringLiteral("value"), request.dateText}})));
    auto *path = line(QStringLiteral("detailsPath"), trKey(QStringLiteral("path"), {{QStringLiteral("value"), request.path}}));
    path->setWordWrap(true);
    // At most two lines: long device paths wrap once, the rest is in the tooltip.
    path->setMaximumHeight(path->fontMetrics().lineSpacing() * 2 + 2);
    path->setToolTip(request.path);
    path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(path);
    column->addWidget(line(QStringLiteral("detailsWaypoints"),
                           trKey(QStringLiteral("waypoints"),
                                 {{QStringLiteral("value"), QString::number(request.details.waypoints.size())}})));
    column->addWidget(line(QStringLiteral("detailsPois"),
                           trKey(QStringLiteral("pois"), {{QStringLiteral("value"), QString::number(request.details.pois.size())}})));
    // Distance, time, altitudes and photos at a glance; the tooltip says how they are reckoned.
    auto *facts = line(QStringLiteral("detailsFacts"), missionFactsLine(missionFactsOf(request.details)));
    facts->setToolTip(missionFactsRule());
    column->addWidget(facts);
    column->addStretch(1);
    row->addLayout(column, 1);

    auto *browser = new QPushButton(trKey(QStringLiteral("openInBrowser")), header);
    browser->setObjectName(QStringLiteral("detailsOpenInBrowser"));
    browser->setToolTip(trKey(QStringLiteral("openInBrowserTooltip")));
    connect(browser, &QPushButton::clicked, this, [this] { openInBrowser(); });
    row->addWidget(browser, 0, Qt::AlignTop);

    auto *close = new QToolButton(header);
    close->setObjectName(QStringLiteral("detailsClose"));
    close->setIcon(drawnIcon(IconKind::close, QColor::fromRgba(theme::kOnSurface), 22));
    close->setIconSize(QSize(22, 22));
    close->setAutoRaise(true);
    close->setToolTip(trKey(QStringLiteral("close")));
    // The same way out as the Escape key.
    connect(close, &QToolButton::clicked, this, &QDialog::reject);
    row->addWidget(close, 0, Qt::AlignTop);
    return header;
}

} // namespace zelvo
