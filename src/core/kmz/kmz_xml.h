#pragma once
// Small helpers over pugixml shared by the KMZ readers: name matching, inner text, number parsing.
// Text inside the parsed documents is UTF-8; the waylines entry is fed in as Latin-1 so that every
// byte of the file stays one character.

#include <QByteArray>
#include <QString>

#include <pugixml.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::kmz {

// Name after the namespace prefix, if any.
std::string_view localName(const pugi::xml_node &node);
// Lower-cases ASCII letters only: element names of interest are ASCII.
bool equalsLower(std::string_view name, std::string_view lowerExpected);
bool containsLower(std::string_view name, std::string_view lowerNeedle);
std::string toLowerAscii(std::string_view text);

// All text and CDATA below the node, in document order.
std::string innerText(const pugi::xml_node &node);
std::string_view trimmed(std::string_view text);
// Splits at runs of white space (the same set trimmed() removes); no empty tokens.
std::vector<std::string_view> splitWhitespace(std::string_view text);
std::vector<std::string_view> splitComma(std::string_view text);

std::optional<double> parseDouble(std::string_view text);
// Whether parseDouble gives a value, without converting (from_chars is the costly part).
bool isDouble(std::string_view text);
std::optional<qint64> parseInteger(std::string_view text);
// Fixed decimals; "NaN", "Infinity", "-Infinity" for the values that have no digits.
QString formatFixed(double value, int decimals);

// Visits every element strictly below root in document order without recursion (deeply nested
// input must not exhaust the stack). The visitor returns false to stop.
template <typename F>
void forEachDescendantElement(const pugi::xml_node &root, F &&visit)
{
    pugi::xml_node node = root.first_child();
    while (node) {
        if (node.type() == pugi::node_element) {
            if (!visit(node))
                return;
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && node != root && !node.next_sibling())
            node = node.parent();
        if (!node || node == root)
            return;
        node = node.next_sibling();
    }
}

// Visits the point text of every "waypointPoiPoint" of a heading parameter below placemark whose
// mode is "towardPOI", with that parameter's POI index when it has one. Both mission readers take
// their points of interest from here; they differ only in how they read and keep the points.
template <typename F>
void forEachTowardPoiPoint(const pugi::xml_node &placemark, F &&visit)
{
    forEachDescendantElement(placemark, [&](const pugi::xml_node &param) {
        if (!equalsLower(localName(param), "waypointheadingparam"))
            return true;
        std::string mode;
        std::optional<qint64> poiIndex;
        for (pugi::xml_node child = param.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element)
                continue;
            const std::string_view name = localName(child);
            if (equalsLower(name, "waypointheadingmode"))
                mode = toLowerAscii(trimmed(innerText(child)));
            else if (equalsLower(name, "waypointheadingpoiindex"))
                poiIndex = parseInteger(innerText(child));
        }
        if (mode != "towardpoi")
            return true;
        for (pugi::xml_node child = param.first_child(); child; child = child.next_sibling()) {
            if (child.type() == pugi::node_element && equalsLower(localName(child), "waypointpoipoint"))
                visit(innerText(child), poiIndex);
        }
        return true;
    });
}

// Parse flags for a document that is written back: keep every kind of node.
inline constexpr unsigned kParseFlags = pugi::parse_full & ~pugi::parse_ws_pcdata;
// For reading only: elements, text, CDATA and character references are all the readers look at.
inline constexpr unsigned kReadFlags = pugi::parse_cdata | pugi::parse_escapes;

// Whether elements in the text nest deeper than limit, judged on the raw text before any parse
// (so that a crafted document is refused before it is built in memory).
bool markupDeeperThan(std::string_view text, int limit);

// Parses the bytes; a parse error gives false with the message in error.
bool parseDocument(pugi::xml_document &doc, const char *data, size_t size, pugi::xml_encoding encoding, QString *error,
                   unsigned flags = kParseFlags);
// Same, parsing inside the given buffer (which must outlive the document) to save a copy.
bool parseDocumentInPlace(pugi::xml_document &doc, QByteArray &buffer, pugi::xml_encoding encoding, QString *error,
                          unsigned flags = kReadFlags);
bool parseDocumentInPlace(pugi::xml_document &doc, char *data, size_t size, pugi::xml_encoding encoding, QString *error,
                          unsigned flags = kReadFlags);

// The element's text for reading: the value of its only text child when that is all it holds (no
// copy), otherwise everything below it gathered into scratch.
std::string_view readableText(const pugi::xml_node &node, std::string &scratch);
// Calls visit for every token of text between runs of white space (as splitWhitespace gives them).
size_t whitespaceAt(std::string_view text);
template <typename F>
void forEachToken(std::string_view text, F &&visit)
{
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D)) {
            ++i;   // the usual character, decided here without a call
            continue;
        }
        const size_t n = whitespaceAt(text.substr(i));
        if (n == 0) {
            ++i;
            continue;
        }
        if (i > start)
            visit(text.substr(start, i - start));
        i += n;
        start = i;
    }
    if (start < text.size())
        visit(text.substr(start));
}

// Visits every element below root in document order with its depth (children of root are 1).
template <typename F>
void forEachElementWithDepth(const pugi::xml_node &root, F &&visit)
{
    pugi::xml_node node = root.first_child();
    int depth = 1;
    while (node) {
        if (node.type() == pugi::node_element)
            visit(node, depth);
        if (pugi::xml_node child = node.first_child()) {
            node = child;
            ++depth;
            continue;
        }
        for (;;) {
            if (node == root)
                return;
            if (pugi::xml_node sibling = node.next_sibling()) {
                node = sibling;
                break;
            }
            node = node.parent();
            --depth;
            if (!node)
                return;
        }
    }
}

} // namespace zelvo::kmz
