#pragma once
// Small helpers over pugixml shared by the KMZ readers: name matching, inner text, number parsing.
// Text inside the parsed documents is UTF-8; the waylines entry is fed in as Latin-1 so that every
// byte of the file stays one character.

#include <QByteArray>
#include <QString>

#include <pugixml.hpp>

#include <functional>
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

enum class NumberShape { invalid, notANumber, infinity, decimal };
// What a number's text is, judged without converting it or trimming it: an optional sign, then
// "NaN", "Infinity" or plain decimal notation (digits, an optional point, an optional exponent).
// Takes the sign off text (and reports it).
inline NumberShape numberShapeOf(std::string_view &text, bool &negative)
{
    negative = false;
    if (text.empty())
        return NumberShape::invalid;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text == "NaN")
        return NumberShape::notANumber;
    if (text == "Infinity")
        return NumberShape::infinity;
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0;
    size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return NumberShape::invalid;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        size_t expDigits = 0;
        while (i < text.size() && isDigit(text[i])) {
            ++i;
            ++expDigits;
        }
        if (expDigits == 0)
            return NumberShape::invalid;
    }
    return i == text.size() ? NumberShape::decimal : NumberShape::invalid;
}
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
// Same, parsing inside the given buffer (which must outlive the document) to save a copy. The
// byte after the text, data[size], must be there to write a terminator into.
bool parseDocumentInPlace(pugi::xml_document &doc, QByteArray &buffer, pugi::xml_encoding encoding, QString *error,
                          unsigned flags = kReadFlags);
bool parseDocumentInPlace(pugi::xml_document &doc, char *data, size_t size, pugi::xml_encoding encoding, QString *error,
                          unsigned flags = kReadFlags);
// Same, with the encoding chosen from the text and whether it holds any '&' (and so possibly
// character references), which the checks before the parse find out anyway.
using EncodingChoice = std::function<pugi::xml_encoding(std::string_view text, bool hasAmpersand)>;
bool parseDocumentInPlace(pugi::xml_document &doc, char *data, size_t size, const EncodingChoice &chooseEncoding,
                          QString *error, unsigned flags = kReadFlags);

// The element's text for reading: the value of its only text child when that is all it holds (no
// copy), otherwise everything below it gathered into scratch.
std::string_view readableText(const pugi::xml_node &node, std::string &scratch);
// Length of the white space at the start of text (0 when there is none): ASCII white space and
// the Unicode spaces, in UTF-8.
size_t whitespaceAt(std::string_view text);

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
