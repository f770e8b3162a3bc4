#include "core/kmz/kmz_waypoint_parser.h"

#include "core/kmz/kmz_archive.h"
#include "core/kmz/kmz_fast_zip.h"
#include "core/kmz/kmz_wpml.h"

#include <QHash>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace zelvo {

namespace kmz {

bool parseLatin1Document(pugi::xml_document &doc, const QByteArray &bytes, QString *error)
{
    return parseDocument(doc, bytes.constData(), size_t(bytes.size()), pugi::encoding_latin1, error, kReadFlags);
}

static bool isAscii(std::string_view text)
{
    unsigned char any = 0;
    for (const char c : text)
        any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

bool parseLatin1DocumentInPlace(pugi::xml_document &doc, QByteArray &bytes, QString *error)
{
    return parseLatin1DocumentInPlace(doc, bytes.data(), size_t(bytes.size()), error);
}

bool parseLatin1DocumentInPlace(pugi::xml_document &doc, char *data, size_t size, QString *error, unsigned extraFlags,
                                bool *rawHighBytes)
{
    if (rawHighBytes)
        *rawHighBytes = false;
    const auto choose = [rawHighBytes](std::string_view text, bool hasAmpersand) {
        // The parser treats every byte from 0x80 up alike, in names and in text, so markup parses
        // the same whether they are converted or not. Only a character reference could put
        // converted and unconverted text side by side.
        if (rawHighBytes && !hasAmpersand) {
            *rawHighBytes = true;
            return pugi::encoding_utf8;
        }
        // Plain ASCII reads the same either way, and skips the parser's conversion pass.
        return isAscii(text) ? pugi::encoding_utf8 : pugi::encoding_latin1;
    };
    return parseDocumentInPlace(doc, data, size, choose, error, kReadFlags | extraFlags);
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

static bool isNumberText(const char *begin, const char *end)
{
    std::string_view text(begin, size_t(end - begin));
    bool negative = false;
    return numberShapeOf(text, negative) != NumberShape::invalid;
}

// The waypoints in a coordinates text: the tokens between runs of white space (as appendTokens
// splits them) whose first two comma-separated parts are numbers. nullopt when the text is only
// white space, and so does not count as a Placemark's coordinates. latin1: the text is Latin-1
// rather than UTF-8, where the white space above ASCII is the single bytes of U+0085 and U+00A0.
namespace {

// What a byte is to the coordinates scan; one table look-up decides the usual bytes.
enum ByteClass : unsigned char { kOrdinary, kAsciiSpace, kComma, kHighByte };
constexpr std::array<unsigned char, 256> kByteClasses = [] {
    std::array<unsigned char, 256> classes{};
    for (const int c : {' ', '\t', '\n', '\v', '\f', '\r'})
        classes[size_t(c)] = kAsciiSpace;
    classes[size_t(',')] = kComma;
    for (size_t c = 0x80; c < 0x100; ++c)
        classes[c] = kHighByte;
    return classes;
}();

ByteClass classOf(const char *p)
{
    return ByteClass(kByteClasses[static_cast<unsigned char>(*p)]);
}

} // namespace

static std::optional<size_t> countWaypointTokens(std::string_view text, bool latin1)
{
    const char *p = text.data();
    const char *const end = p + text.size();
    // The length of the white space from 0x80 up at q (0 when there is none).
    const auto highSpaceAt = [&](const char *q) -> size_t {
        if (latin1)
            return (static_cast<unsigned char>(*q) == 0x85 || static_cast<unsigned char>(*q) == 0xA0) ? 1 : 0;
        return whitespaceAt(std::string_view(q, size_t(end - q)));
    };
    constexpr uint64_t kEightSpaces = 0x2020202020202020;
    size_t tokens = 0;
    size_t count = 0;
    for (;;) {
        // Indentation is most of the white space: take runs of spaces eight at a time.
        while (end - p >= 8) {
            uint64_t eight = 0;
            std::memcpy(&eight, p, 8);
            if (eight != kEightSpaces)
                break;
            p += 8;
        }
        while (p < end) {
            const ByteClass c = classOf(p);
            if (c == kAsciiSpace) {
                ++p;   // by a constant, so that the scan does not wait on each byte's load
                continue;
            }
            const size_t n = c == kHighByte ? highSpaceAt(p) : 0;
            if (n == 0)
                break;
            p += n;
        }
        if (p == end)
            break;
        const char *const start = p;
        const char *firstComma = nullptr;
        const char *secondComma = nullptr;
        for (; p < end; ++p) {
            const ByteClass c = classOf(p);
            if (c == kOrdinary)
                continue;
            if (c == kAsciiSpace || (c == kHighByte && highSpaceAt(p) > 0))
                break;
            if (c == kComma && !secondComma)
                (firstComma ? secondComma : firstComma) = p;
        }
        ++tokens;
        if (firstComma && isNumberText(start, firstComma) && isNumberText(firstComma + 1, secondComma ? secondComma : p))
            ++count;
    }
    return tokens ? std::optional<size_t>(count) : std::nullopt;
}

namespace {

// Whether the NUL-terminated text equals the literal; stops at the first difference, so it never
// reads past the end of either. Inline: the names are short and a library call costs more.
template <size_t N>
bool equalsLiteral(const char *text, const char (&literal)[N])
{
    for (size_t i = 0; i < N; ++i) {
        if (text[i] != literal[i])
            return false;
    }
    return true;
}

bool isPlacemark(const char *name)
{
    return equalsLiteral(name, "Placemark");
}

bool isCoordinates(const char *name)
{
    // Nearly every other name in a waylines file is "wpml:..."; skip that prefix without a search.
    const char *local = name;
    if (name[0] == 'w' && name[1] == 'p' && name[2] == 'm' && name[3] == 'l' && name[4] == ':') {
        local = name + 5;
    } else {
        for (const char *c = name; *c; ++c) {
            if (*c == ':') {
                local = c + 1;
                break;
            }
        }
    }
    return equalsLiteral(local, "coordinates");
}

} // namespace

void findPlacemarkStarts(std::string_view raw, std::vector<size_t> &starts)
{
    // "k" is rare in waylines markup, so a search for it skips most of the text at memchr's speed.
    starts.clear();
    static constexpr std::string_view kOpen = "<Placemar";
    const char *const begin = raw.data();
    const char *const end = begin + raw.size();
    for (const char *k = begin; (k = static_cast<const char *>(std::memchr(k, 'k', size_t(end - k)))) != nullptr; ++k) {
        if (size_t(k - begin) >= kOpen.size() && std::memcmp(k - kOpen.size(), kOpen.data(), kOpen.size()) == 0)
            starts.push_back(size_t(k - begin) - kOpen.size() + 1);
    }
}

size_t waypointCountOf(const pugi::xml_document &doc, std::string_view raw, const std::vector<size_t> &placemarkStarts,
                       bool latin1Text)
{
    if (placemarkStarts.empty())
        return 0;   // no Placemark element anywhere
    const char *const begin = raw.data();
    const char *const end = begin + raw.size();
    // Where a node lies in the text: parsed in place, names and text point into it in document
    // order. A converted document lives elsewhere, and then nothing is skipped.
    // Only elements have a name; the document's other nodes here are text.
    const auto positionIn = [&](const char *name, const pugi::xml_node &node) -> const char * {
        const char *p = *name ? name : node.value();
        return p >= begin && p < end ? p : nullptr;
    };
    const auto positionOf = [&](const pugi::xml_node &node) { return positionIn(node.name(), node); };
    size_t upcoming = 0;   // the first Placemark start after the node last visited
    // Whether a Placemark may start between the node last visited and limit.
    const auto placemarkBefore = [&](const pugi::xml_node &limit) {
        const char *p = positionOf(limit);
        return !p || (upcoming < placemarkStarts.size() && begin + placemarkStarts[upcoming] < p);
    };

    struct OpenPlacemark {
        pugi::xml_node node;
        int depth;
    };
    size_t count = 0;
    std::vector<OpenPlacemark> waiting;   // the open Placemarks still looking for coordinates
    std::string scratch;
    pugi::xml_node node = doc.first_child();
    int depth = 0;
    while (node) {
        const char *name = node.name();
        if (const char *p = positionIn(name, node)) {
            while (upcoming < placemarkStarts.size() && begin + placemarkStarts[upcoming] <= p)
                ++upcoming;
        }
        // Other kinds of node have an empty name (or "xml" for the declaration), which matches
        // neither name below; a node that follows a Placemark at its level still closes it.
        while (!waiting.empty() && waiting.back().depth >= depth)
            waiting.pop_back();   // no longer an ancestor: it ended without coordinates
        if (isPlacemark(name)) {
            waiting.push_back({node, depth});
        } else if (!waiting.empty() && isCoordinates(name)) {
            if (const std::optional<size_t> waypoints = countWaypointTokens(readableText(node, scratch), latin1Text)) {
                count += waiting.size() * *waypoints;
                const OpenPlacemark outermost = waiting.front();
                waiting.clear();
                // Nothing waits for coordinates now: the rest of the outermost Placemark matters
                // only if another Placemark starts in it.
                const pugi::xml_node after = outermost.node.next_sibling();
                if (after && !placemarkBefore(after)) {
                    node = after;
                    depth = outermost.depth;
                    continue;
                }
            }
        }
        // With nothing waiting for coordinates, only a Placemark makes an element's content
        // matter: skip what holds none.
        if (const pugi::xml_node child = node.first_child()) {
            const pugi::xml_node sibling = node.next_sibling();
            if (!waiting.empty() || !sibling || placemarkBefore(sibling)) {
                node = child;
                ++depth;
                continue;
            }
        }
        while (waiting.empty() && depth > 0) {
            const pugi::xml_node after = node.parent().next_sibling();
            if (!after || placemarkBefore(after))
                break;
            node = node.parent();
            --depth;
        }
        for (;;) {
            if (const pugi::xml_node sibling = node.next_sibling()) {
                node = sibling;
                break;
            }
            node = node.parent();
            --depth;
            if (!node || node == doc) {
                node = pugi::xml_node();
                break;
            }
        }
    }
    return count;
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
thread_local std::vector<size_t> t_placemarkStarts;
thread_local pugi::xml_document t_document;

} // namespace

static KmzInspection inspectWaylines(char *data, size_t size)
{
    if (size == 0)
        return KmzInspection{true, std::nullopt};
    // Taken before the parse, which writes into the text.
    const std::string_view raw(data, size);
    findPlacemarkStarts(raw, t_placemarkStarts);
    bool rawHighBytes = false;
    if (!parseLatin1DocumentInPlace(t_document, data, size, nullptr, kCountFlags, &rawHighBytes))
        return {};
    const size_t count = waypointCountOf(t_document, raw, t_placemarkStarts, rawHighBytes);
    if (count > size_t(std::numeric_limits<int>::max()))
        return {};
    return KmzInspection{true, int(count)};
}

KmzInspection KmzWaypointParser::inspect(const QByteArray &kmzBytes)
{
    KmzInspection result;
    size_t size = 0;
    if (readWaylines(kmzBytes, t_waylines, size) == WaylinesRead::read)
        result = inspectWaylines(t_waylines.data(), size);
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
