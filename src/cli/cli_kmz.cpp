// zelvobridge-cli kmz ...: the KMZ readers, the preview renderer and the author rewrite on files.

#include "cli/cli_commands.h"

#include "core/errors/app_error.h"
#include "core/kmz/kmz_mission_details_parser.h"
#include "core/kmz/mission_facts.h"
#include "core/kmz/kmz_mission_rewriter.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "core/map/mission_map_page.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cmath>

namespace zelvo::cli {

namespace {

// Mission files are small; anything far bigger is not one and is not loaded whole.
constexpr qint64 kMaxInputBytes = 512LL * 1024 * 1024;

// Returns the whole file, or nothing after saying why on err, so a caller only has to turn the
// missing value into exit status 1. An empty file is a successful read: it gives a filled optional
// holding zero bytes, so test the optional and not the array.
std::optional<QByteArray> readInput(const QString &path, QTextStream &err)
{
    QFile file(path);
    // isFile holds only for a regular file or a link to one, so a directory stops here with the
    // same message as a missing path.
    if (!QFileInfo(path).isFile()) {
        err << "zelvobridge-cli kmz: " << path << ": no such file\n";
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        err << "zelvobridge-cli kmz: " << path << ": cannot read: " << file.errorString() << "\n";
        return std::nullopt;
    }
    // Checked before readAll, so that an oversized file is refused without being loaded. The limit
    // itself still passes: 536,870,912 bytes are read, one more is refused.
    if (file.size() > kMaxInputBytes) {
        err << "zelvobridge-cli kmz: " << path << ": file too large for a mission\n";
        return std::nullopt;
    }
    QByteArray bytes = file.readAll();
    // readAll has no failure result of its own; it returns whatever it got. Without this check a
    // read that broke off halfway would go to the parsers as a shorter file.
    if (file.error() != QFileDevice::NoError) {
        err << "zelvobridge-cli kmz: " << path << ": cannot read: " << file.errorString() << "\n";
        return std::nullopt;
    }
    return bytes;
}

// True only once the new content stands under `path`. The failure message is written here, so
// callers add none and just map the answer to 0 or 1.
bool writeOutput(const QString &path, const QByteArray &bytes, QTextStream &err)
{
    // Written beside the target and renamed over it, so a failure never leaves half a file.
    QSaveFile file(path);
    // The order matters: commit is reached only after a complete write. When open or write fails,
    // the QSaveFile is destroyed uncommitted, which discards the temporary file and leaves an
    // existing target as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        err << "zelvobridge-cli kmz: " << path << ": cannot write: " << file.errorString() << "\n";
        return false;
    }
    return true;
}

// The replacement is a JSON null, not an undefined value, so the key stays in the object and
// readers find the same fields for every entry.
QJsonValue number(double v)
{
    // JSON has no NaN or infinity.
    return std::isfinite(v) ? QJsonValue(v) : QJsonValue();
}

// An absent value and a non-finite one both come out as null; the output does not tell them apart.
QJsonValue optionalNumber(const std::optional<double> &v)
{
    return v ? number(*v) : QJsonValue();
}

// Compact form has no line breaks, and a newline inside a string is escaped, so one object is
// exactly one line of output.
QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// One bad path does not end the run. With three files of which the second is missing, out gets two
// lines, err one message, and the status is 1. A readable file that is not a mission still gets
// its line and leaves the status at 0.
int inspect(const QStringList &args, QTextStream &out, QTextStream &err)
{
    if (args.isEmpty()) {
        err << "usage: zelvobridge-cli kmz inspect FILE...\n";
        return 2;
    }
    int status = 0;
    for (const QString &path : args) {
        const std::optional<QByteArray> bytes = readInput(path, err);
        if (!bytes) {
            status = 1;
            continue;
        }
        const KmzInspection result = KmzWaypointParser::inspect(*bytes);
        QJsonObject line{{"path", path}, {"isMission", result.isMission}};
        line.insert("waypointCount", result.waypointCount ? QJsonValue(*result.waypointCount) : QJsonValue());
        out << compact(line) << "\n";
    }
    return status;
}

// The mission's waypoints and points of interest, or none after saying why on err.
std::optional<MissionDetailsData> readDetails(const QString &path, QTextStream &err)
{
    const std::optional<QByteArray> bytes = readInput(path, err);
    if (!bytes)
        return std::nullopt;
    std::optional<MissionDetailsData> data = KmzMissionDetailsParser::parse(*bytes);
    // A mission that parses but has no waypoints counts as unreadable, so `details` and `map` can
    // rely on at least one waypoint.
    if (!data || data->waypoints.isEmpty()) {
        err << "zelvobridge-cli kmz: " << path << ": no waypoints could be read from this mission\n";
        return std::nullopt;
    }
    return data;
}

int details(const QStringList &args, QTextStream &out, QTextStream &err)
{
    if (args.size() != 1) {
        err << "usage: zelvobridge-cli kmz details FILE\n";
        return 2;
    }
    const std::optional<MissionDetailsData> data = readDetails(args[0], err);
    if (!data)
        return 1;
    QJsonArray waypoints;
    for (const MissionWaypointPoint &w : data->waypoints)
        waypoints.append(QJsonObject{{"index", w.index}, {"latitude", number(w.latitude)}, {"longitude", number(w.longitude)},
                                     {"altitude", optionalNumber(w.altitude)}, {"speed", optionalNumber(w.speed)},
                                     {"photoActions", w.photoActions}});
    const MissionFacts facts = missionFactsOf(*data);
    const QJsonObject factsJson{
        {"pathLengthMeters", number(facts.pathLengthMeters)},
        {"estimatedFlightSeconds", optionalNumber(facts.flightSeconds)},
        {"globalSpeed", optionalNumber(data->globalSpeed)},
        {"altitudeMin", optionalNumber(facts.minAltitude)},
        {"altitudeMax", optionalNumber(facts.maxAltitude)},
        {"photoActions", facts.photoActions},
    };
    QJsonArray pois;
    for (const MissionPoiPoint &p : data->pois)
        pois.append(QJsonObject{{"label", p.label}, {"latitude", number(p.latitude)}, {"longitude", number(p.longitude)},
                                {"altitude", optionalNumber(p.altitude)}});
    // QJsonObject keeps its keys sorted, so the text shows facts, pois, waypoints whatever the
    // order of insertion here.
    out << QString::fromUtf8(QJsonDocument(QJsonObject{{"waypoints", waypoints}, {"pois", pois}, {"facts", factsJson}}).toJson(QJsonDocument::Indented));
    return 0;
}

// A file without a recorded author is an answer, not a failure: author is null and the status is
// 0. Only an unreadable file gives 1.
int author(const QStringList &args, QTextStream &out, QTextStream &err)
{
    if (args.size() != 1) {
        err << "usage: zelvobridge-cli kmz author FILE\n";
        return 2;
    }
    const std::optional<QByteArray> bytes = readInput(args[0], err);
    if (!bytes)
        return 1;
    const std::optional<QString> value = KmzMissionRewriter::readTemplateAuthor(*bytes);
    out << compact(QJsonObject{{"path", args[0]},
                               {"author", value ? QJsonValue(*value) : QJsonValue()},
                               {"madeWithZelvo", KmzMissionRewriter::authorContainsZelvo(value)}})
        << "\n";
    return 0;
}

int render(const QStringList &args, QTextStream &, QTextStream &err)
{
    QStringList positional;
    std::optional<QString> backgroundPath;
    // `--background` counts as the option only when a word follows it, and `++i` steps over that
    // word. In `FILE OUT.png --background` it has none, becomes a third positional and leads to
    // the usage text. Given twice, the last image wins.
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QStringLiteral("--background") && i + 1 < args.size())
            backgroundPath = args[++i];
        else
            positional.append(args[i]);
    }
    if (positional.size() != 2) {
        err << "usage: zelvobridge-cli kmz render FILE OUT.png [--background IMAGE]\n";
        return 2;
    }
    const std::optional<QByteArray> bytes = readInput(positional[0], err);
    if (!bytes)
        return 1;
    // Stays empty without the option. An image that was asked for but cannot be read ends the
    // command before OUT.png is touched, rather than drawing the preview without it.
    std::optional<QByteArray> background;
    if (backgroundPath) {
        background = readInput(*backgroundPath, err);
        if (!background)
            return 1;
    }
    const std::optional<QByteArray> png = KmzWaypointParser::generatePreviewPng(*bytes, background);
    if (!png) {
        err << "zelvobridge-cli kmz: " << positional[0] << ": no preview: not a mission with waypoints\n";
        return 1;
    }
    return writeOutput(positional[1], *png, err) ? 0 : 1;
}

// The input is fully in memory and its file closed before the output is opened, so IN and OUT may
// be the same path. Success prints nothing.
int normalizeAuthor(const QStringList &args, QTextStream &, QTextStream &err)
{
    if (args.size() != 2) {
        err << "usage: zelvobridge-cli kmz normalize-author IN OUT\n";
        return 2;
    }
    const std::optional<QByteArray> bytes = readInput(args[0], err);
    if (!bytes)
        return 1;
    try {
        // The rewrite is evaluated before writeOutput is entered, so when it throws, OUT has not
        // been touched.
        return writeOutput(args[1], KmzMissionRewriter::rewriteTemplateAuthor(*bytes), err) ? 0 : 1;
    } catch (const std::exception &e) {
        err << "zelvobridge-cli kmz: " << args[0] << ": " << errorText(e) << "\n";
        return 1;
    }
}

// The details map as one HTML file to open in any browser or send to someone.
int map(const QStringList &args, QTextStream &out, QTextStream &err)
{
    if (args.size() != 2) {
        err << "usage: zelvobridge-cli kmz map FILE OUT.html\n";
        return 2;
    }
    const std::optional<MissionDetailsData> data = readDetails(args[0], err);
    if (!data)
        return 1;
    // Only the last part of the path goes into the page: `/home/me/trip.kmz` is passed as
    // `trip.kmz`, which keeps the local folders out of a file meant for sending.
    if (!writeOutput(args[1], MissionMapPage::standaloneHtml(*data, QFileInfo(args[0]).fileName()), err))
        return 1;
    out << args[1] << ": " << data->waypoints.size() << " waypoints, " << data->pois.size() << " points of interest\n";
    return 0;
}

int run(const QStringList &args, QTextStream &out, QTextStream &err)
{
    // value(0) gives an empty string when no word follows `kmz`, where args[0] would be out of
    // range; that case then falls through to the usage text and status 2. For `kmz render a.kmz
    // b.png`, sub is `render` and rest holds the two file names.
    const QString sub = args.value(0);
    const QStringList rest = args.mid(1);
    if (sub == QStringLiteral("inspect"))
        return inspect(rest, out, err);
    if (sub == QStringLiteral("details"))
        return details(rest, out, err);
    if (sub == QStringLiteral("author"))
        return author(rest, out, err);
    if (sub == QStringLiteral("render"))
        return render(rest, out, err);
    if (sub == QStringLiteral("normalize-author"))
        return normalizeAuthor(rest, out, err);
    if (sub == QStringLiteral("map"))
        return map(rest, out, err);
    err << "usage: zelvobridge-cli kmz inspect|details|author|render|normalize-author|map ...\n";
    return 2;
}

// Initialising this constant is what puts `kmz` into the command table. `&run` means the
// three-argument function above: inside the unnamed namespace it hides the `run` declared in
// cli_commands.h.
const bool registered = registerCommand({
    QStringLiteral("kmz"),
    QStringLiteral("kmz inspect FILE...              one JSON line per file: path, isMission, waypointCount\n"
                   "kmz details FILE                 waypoints, points of interest and facts as JSON\n"
                   "kmz author FILE                  the author recorded in the mission template\n"
                   "kmz render FILE OUT.png [--background IMAGE]\n"
                   "kmz normalize-author IN OUT      rewrite the author to zelvoBridge\n"
                   "kmz map FILE OUT.html            the mission on a map, as one HTML file for any browser"),
    &run,
});

} // namespace

} // namespace zelvo::cli
