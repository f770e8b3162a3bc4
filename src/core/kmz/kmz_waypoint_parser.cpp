#include "core/kmz/kmz_waypoint_parser.h"

#include "core/kmz/kmz_archive.h"
#include "core/kmz/kmz_fast_zip.h"
#include "core/kmz/kmz_wpml.h"

#include <QHash>

#include <cmath>
#include <cstring>
#include <limits>

namespace zelvo {

namespace kmz {

bool parseLatin1Document(pugi::xml_document &doc, const QByteArray &bytes, QString *error)
{
    return parseDocument(doc, bytes.constData(), size_t(bytes.size()), pugi::encoding_latin1, error, kReadFlags);
}

static bool isAscii(const QByteArray &bytes)
{
    unsigned char any = 0;
    for (const char c : bytes)
        any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

bool parseLatin1DocumentInPlace(pugi::xml_document &doc, QByteArray &bytes, QString *error)
{
    return parseLatin1DocumentInPlace(doc, bytes.data(), size_t(bytes.size()), error);
}

bool parseLatin1DocumentInPlace(pugi::xml_document &doc, char *data, size_t size, QString *error, unsigned extraFlags)
{
    // Plain ASCII reads the same either way, and skips the parser's conversion pass.
    const pugi::xml_encoding encoding =
        isAscii(QByteArray::fromRawData(data, qsizetype(size))) ? pugi::encoding_utf8 : pugi::encoding_latin1;
    return parseDocumentInPlace(doc, data, size, encoding, error, kReadFlags | extraFlags);
}

bool parseTextDocument(pugi::xml_document &doc, const QString &text, QString *error)
{
    // A UTF-8 byte-order mark taken one character per byte.
    static const QString latin1Bom = QStringLiteral("\u00EF\u00BB\u00BF");
    const QByteArray utf8 = text.startsWith(latin1Bom) ? QStringView(text).mid(3).toUtf8() : text.toUtf8();
    return parseDocument(doc, utf8.constData(), size_t(utf8.size()), pugi::encoding_utf8, error, kReadFlags);
}

static void appendTokens(std::string_view text, std::vector<Waypoint> &out)
{
    for (std::string_view token : splitWhitespace(text)) {
        if (trimmed(token).empty())
            continue;
        const std::vector<std::string_view> parts = splitComma(token);
        if (parts.size() < 2)
            continue;
        const std::optional<double> longitude = parseDouble(parts[0]);
        const std::optional<double> latitude = parseDouble(parts[1]);
        if (!longitude || !latitude)
            continue;
        out.push_back(Waypoint{*longitude, *latitude});
    }
}

// Each Placemark takes its waypoints from the first descendant "coordinates" element (any prefix,
// exact case) whose trimmed text is not empty. One pass over the document serves every Placemark,
// nested ones included: a qualifying element answers all open Placemarks still waiting for one.
std::vector<Waypoint> waypointsOf(const pugi::xml_document &doc)
{
    struct Waiting {
        size_t slot;
        int depth;
    };
    std::vector<std::string> found;    // per Placemark, in document order
    std::vector<Waiting> waiting;      // open Placemarks without coordinates yet, outermost first
    forEachElementWithDepth(doc, [&](const pugi::xml_node &node, int depth) {
        while (!waiting.empty() && waiting.back().depth >= depth)
            waiting.pop_back();   // no longer an ancestor: it ended without coordinates
        if (std::strcmp(node.name(), "Placemark") == 0) {
            found.emplace_back();
            waiting.push_back({found.size() - 1, depth});
            return;
        }
        if (waiting.empty() || localName(node) != "coordinates")
            return;
        const std::string text = innerText(node);
        const std::string_view t = trimmed(text);
        if (t.empty())
            return;
        for (const Waiting &w : waiting)
            found[w.slot] = std::string(t);
        waiting.clear();
    });
    std::vector<Waypoint> out;
    for (const std::string &text : found)
        appendTokens(text, out);
    return out;
}

// Whether a token is a waypoint: at least two comma-separated parts, the first two numbers.
static bool isWaypointToken(std::string_view token)
{
    const size_t comma = token.find(',');
    if (comma == std::string_view::npos)
        return false;
    const size_t second = token.find(',', comma + 1);
    const std::string_view latitude =
        token.substr(comma + 1, second == std::string_view::npos ? std::string_view::npos : second - comma - 1);
    return isDouble(token.substr(0, comma)) && isDouble(latitude);
}

static size_t countWaypointTokens(std::string_view text)
{
    size_t count = 0;
    forEachToken(text, [&](std::string_view token) {
        if (!trimmed(token).empty() && isWaypointToken(token))
            ++count;
    });
    return count;
}

namespace {

bool isPlacemark(const char *name)
{
    return name[0] == 'P' && std::strcmp(name + 1, "lacemark") == 0;
}

bool isCoordinates(const char *name)
{
    // Nearly every other name in a waylines file is "wpml:..."; skip that prefix without a search.
    const char *local = name;
    if (std::strncmp(name, "wpml:", 5) == 0)
        local = name + 5;
    else if (const char *colon = std::strchr(name, ':'))
        local = colon + 1;
    return local[0] == 'c' && std::strcmp(local + 1, "oordinates") == 0;
}

// The library's own traversal: walking node by node through its accessors costs a call per step,
// which on a waylines file is about as much as parsing it.
class WaypointCounter : public pugi::xml_tree_walker {
public:
    bool for_each(pugi::xml_node &node) override
    {
        // Other kinds of node have an empty name (or "xml" for the declaration), which matches
        // neither name below; a node that follows a Placemark at its level still closes it.
        const int level = depth();
        while (!_waiting.empty() && _waiting.back() >= level)
            _waiting.pop_back();   // no longer an ancestor: it ended without coordinates
        const char *name = node.name();
        if (isPlacemark(name)) {
            _waiting.push_back(level);
            return true;
        }
        if (_waiting.empty() || !isCoordinates(name))
            return true;
        const std::string_view t = trimmed(readableText(node, _scratch));
        if (t.empty())
            return true;
        count += _waiting.size() * countWaypointTokens(t);
        _waiting.clear();
        return true;
    }

    size_t count = 0;

private:
    std::vector<int> _waiting;   // depths of the open Placemarks still looking for coordinates
    std::string _scratch;
};

} // namespace

// The length of waypointsOf(doc), without building the list or copying text.
size_t waypointCountOf(const pugi::xml_document &doc)
{
    WaypointCounter counter;
    const_cast<pugi::xml_document &>(doc).traverse(counter);
    return counter.count;
}

std::optional<Poi> parsePoiTuple(std::string_view text)
{
    const std::vector<std::string_view> parts = splitComma(text);
    if (parts.size() < 2)
        return std::nullopt;
    const std::optional<double> latitude = parseDouble(parts[0]);
    const std::optional<double> longitude = parseDouble(parts[1]);
    if (!latitude || !longitude)
        return std::nullopt;
    if (*latitude < -90 || *latitude > 90 || *longitude < -180 || *longitude > 180)
        return std::nullopt;
    Poi poi{*longitude, *latitude, std::nullopt};
    if (parts.size() >= 3)
        poi.altitude = parseDouble(parts[2]);
    return poi;
}

std::vector<Poi> poisOf(const pugi::xml_document &doc)
{
    std::vector<Poi> out;
    QHash<QString, int> seen;
    forEachPlacemark(doc, [&](const pugi::xml_node &placemark) {
        forEachTowardPoiPoint(placemark, [&](const std::string &text, const std::optional<qint64> &poiIndex) {
            const std::optional<Poi> poi = parsePoiTuple(text);
            if (!poi)
                return;
            if (std::abs(poi->latitude) < 1e-8 && std::abs(poi->longitude) < 1e-8)
                return;
            const QString key = poiIndex
                ? QStringLiteral("idx:") + QString::number(*poiIndex)
                : QStringLiteral("coord:") + formatFixed(poi->latitude, 7) + QLatin1Char(':')
                    + formatFixed(poi->longitude, 7) + QLatin1Char(':') + formatFixed(poi->altitude.value_or(0), 2);
            if (seen.contains(key))
                return;
            seen.insert(key, int(out.size()));
            out.push_back(*poi);
        });
    });
    return out;
}

} // namespace kmz

using namespace kmz;

std::optional<QString> KmzWaypointParser::readWaylinesText(const QByteArray &kmzBytes)
{
    const std::optional<QByteArray> bytes = readWaylinesEntry(kmzBytes);
    if (!bytes)
        return std::nullopt;
    return QString::fromLatin1(*bytes);
}

namespace {

// Counting reads only element names and the text of "coordinates" elements, which nearly always
// hold nothing but text: keeping that text in the element itself saves a node per element.
constexpr unsigned kCountFlags = pugi::parse_embed_pcdata;

// A folder scan inspects thousands of files in a row: each worker keeps its inflate buffer and
// its document, and gives back only what an unusually large file made them grow to.
constexpr size_t kKeptBufferBytes = 4 * 1024 * 1024;
thread_local std::vector<char> t_waylines;
thread_local pugi::xml_document t_document;

} // namespace

KmzInspection KmzWaypointParser::inspect(const QByteArray &kmzBytes)
{
    KmzInspection result;
    size_t size = 0;
    if (readWaylines(kmzBytes, t_waylines, size) == WaylinesRead::read) {
        if (size == 0) {
            result = KmzInspection{true, std::nullopt};
        } else if (parseLatin1DocumentInPlace(t_document, t_waylines.data(), size, nullptr, kCountFlags)) {
            const size_t count = waypointCountOf(t_document);
            if (count <= size_t(std::numeric_limits<int>::max()))
                result = KmzInspection{true, int(count)};
        }
    }
    t_document.reset();
    if (t_waylines.size() > kKeptBufferBytes)
        std::vector<char>().swap(t_waylines);
    return result;
}

std::optional<int> KmzWaypointParser::countWaypoints(const QByteArray &kmzBytes)
{
    const KmzInspection result = inspect(kmzBytes);
    return result.isMission ? result.waypointCount : std::nullopt;
}

QList<KmzWaypointParser::Waypoint> KmzWaypointParser::_parseWaypointsFromWpml(const QString &wpmlText)
{
    pugi::xml_document doc;
    QString error;
    if (!parseTextDocument(doc, wpmlText, &error))
        throw KmzXmlError(error);
    const std::vector<Waypoint> waypoints = waypointsOf(doc);
    return QList<Waypoint>(waypoints.begin(), waypoints.end());
}

QList<KmzWaypointParser::Poi> KmzWaypointParser::_parsePoisFromWpml(const QString &wpmlText)
{
    pugi::xml_document doc;
    QString error;
    if (!parseTextDocument(doc, wpmlText, &error))
        throw KmzXmlError(error);
    const std::vector<Poi> pois = poisOf(doc);
    return QList<Poi>(pois.begin(), pois.end());
}

std::optional<KmzWaypointParser::Poi> KmzWaypointParser::_parsePoiLatLonTuple(const QString &text)
{
    return parsePoiTuple(text.toStdString());
}

} // namespace zelvo
