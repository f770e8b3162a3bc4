#include "core/kmz/kmz_xml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace zelvo::kmz {

std::string_view localName(const pugi::xml_node &node)
{
    const char *name = node.name();
    const char *colon = std::strchr(name, ':');
    return colon ? std::string_view(colon + 1) : std::string_view(name);
}

static inline char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool equalsLower(std::string_view name, std::string_view lowerExpected)
{
    if (name.size() != lowerExpected.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (lowerAscii(name[i]) != lowerExpected[i])
            return false;
    }
    return true;
}

std::string toLowerAscii(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = lowerAscii(c);
    return out;
}

bool containsLower(std::string_view name, std::string_view lowerNeedle)
{
    return toLowerAscii(name).find(lowerNeedle) != std::string::npos;
}

std::string innerText(const pugi::xml_node &node)
{
    std::string out;
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
        out = node.value();
        return out;
    }
    // Parsed with parse_embed_pcdata, an element keeps the text that opens it as its own value;
    // that text comes before everything below it.
    if (node.type() == pugi::node_element)
        out = node.value();
    {
        pugi::xml_node current = node.first_child();
        while (current) {
            const pugi::xml_node_type type = current.type();
            if (type == pugi::node_pcdata || type == pugi::node_cdata || type == pugi::node_element)
                out += current.value();
            if (current.first_child()) {
                current = current.first_child();
                continue;
            }
            while (current && current != node && !current.next_sibling())
                current = current.parent();
            if (!current || current == node)
                break;
            current = current.next_sibling();
        }
    }
    return out;
}

// Length of a white-space character at the start of text (0 when there is none). Covers ASCII
// white space and the Unicode spaces, in their UTF-8 form.
static size_t spaceAtStart(std::string_view t)
{
    if (t.empty())
        return 0;
    const auto c0 = static_cast<unsigned char>(t[0]);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D))
        return 1;
    if (c0 < 0x80)
        return 0;
    if (t.size() >= 2 && c0 == 0xC2) {
        const auto c1 = static_cast<unsigned char>(t[1]);
        return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;
    }
    if (t.size() >= 3) {
        const auto c1 = static_cast<unsigned char>(t[1]);
        const auto c2 = static_cast<unsigned char>(t[2]);
        if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80)
            return 3;
        if (c0 == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
            return 3;
        if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F)
            return 3;
        if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80)
            return 3;
        if (c0 == 0xEF && c1 == 0xBB && c2 == 0xBF)
            return 3;
    }
    return 0;
}

static size_t spaceAtEnd(std::string_view t)
{
    if (t.empty())
        return 0;
    const auto last = static_cast<unsigned char>(t.back());
    if (last < 0x80)
        return (last == ' ' || (last >= 0x09 && last <= 0x0D)) ? 1 : 0;
    for (size_t n : {size_t(2), size_t(3)}) {
        if (t.size() >= n && spaceAtStart(t.substr(t.size() - n)) == n)
            return n;
    }
    return 0;
}

size_t whitespaceAt(std::string_view text)
{
    const auto c = static_cast<unsigned char>(text.empty() ? 'x' : text[0]);
    if (c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D))
        return 0;   // the common case, without the Unicode checks
    return spaceAtStart(text);
}

std::string_view readableText(const pugi::xml_node &node, std::string &scratch)
{
    const pugi::xml_node first = node.first_child();
    const char *own = node.value();   // embedded text, or "" (see innerText)
    if (!first)
        return own;
    if (!*own && !first.next_sibling() && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata))
        return first.value();
    scratch = innerText(node);
    return scratch;
}

std::string_view trimmed(std::string_view text)
{
    for (size_t n; (n = spaceAtStart(text)) > 0;)
        text.remove_prefix(n);
    for (size_t n; (n = spaceAtEnd(text)) > 0;)
        text.remove_suffix(n);
    return text;
}

std::vector<std::string_view> splitWhitespace(std::string_view text)
{
    std::vector<std::string_view> out;
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = spaceAtStart(text.substr(i));
        if (n == 0) {
            ++i;
            continue;
        }
        if (i > start)
            out.push_back(text.substr(start, i - start));
        i += n;
        start = i;
    }
    if (start < text.size())
        out.push_back(text.substr(start));
    return out;
}

std::vector<std::string_view> splitComma(std::string_view text)
{
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

namespace {

NumberShape numberShape(std::string_view &text, bool &negative)
{
    text = trimmed(text);
    return numberShapeOf(text, negative);
}

} // namespace

bool isDouble(std::string_view text)
{
    bool negative = false;
    return numberShape(text, negative) != NumberShape::invalid;
}

std::optional<double> parseDouble(std::string_view text)
{
    bool negative = false;
    switch (numberShape(text, negative)) {
    case NumberShape::invalid:
        return std::nullopt;
    case NumberShape::notANumber:
        return std::nan("");
    case NumberShape::infinity:
        return negative ? -HUGE_VAL : HUGE_VAL;
    case NumberShape::decimal:
        break;
    }
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone on overflow/underflow; decide by the exponent's sign.
        const size_t e = text.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
        value = tiny ? 0.0 : HUGE_VAL;
    } else if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<qint64> parseInteger(std::string_view text)
{
    text = trimmed(text);
    if (text.empty())
        return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        if (value > (std::numeric_limits<qint64>::max() - (c - '0')) / 10)
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

QString formatFixed(double value, int decimals)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return QString::fromLatin1(buffer);
}

static bool reportParse(const pugi::xml_parse_result &result, QString *error)
{
    if (!result) {
        if (error)
            *error = QStringLiteral("XML parse error at offset %1: %2").arg(result.offset).arg(QString::fromUtf8(result.description()));
        return false;
    }
    return true;
}

namespace {

struct SpecialBytes {
    bool nul = false;
    bool ampersand = false;
};

// Whether the text holds a NUL (which XML never contains; the parser would take one for the end of
// the text, and where it does so depends on how the buffer is handed over) or an '&'. With a NUL
// right after the text, one scan finds the first of either, and most texts hold neither.
SpecialBytes specialBytesOf(const char *data, size_t size, bool nulAfter)
{
    SpecialBytes found;
#ifdef __GLIBC__
    if (nulAfter) {
        const char *first = strchrnul(data, '&');
        found.ampersand = *first == '&';
        found.nul = found.ampersand ? std::memchr(first, 0, size - size_t(first - data)) != nullptr : first != data + size;
        return found;
    }
#endif
    found.nul = std::memchr(data, 0, size) != nullptr;
    found.ampersand = std::memchr(data, '&', size) != nullptr;
    return found;
}

bool reportNul(QString *error)
{
    if (error)
        *error = QStringLiteral("XML parse error: NUL character in the document");
    return false;
}

bool isXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool startsWith(std::string_view text, size_t at, std::string_view prefix)
{
    return text.size() - at >= prefix.size() && text.compare(at, prefix.size(), prefix) == 0;
}

// Moves at past the first `end` from it, or to the end of the text when there is none.
void skipPast(std::string_view text, size_t &at, std::string_view end)
{
    const size_t found = text.find(end, at);
    at = found == std::string_view::npos ? text.size() : found + end.size();
}

// A comment, CDATA section or processing instruction at `at` holds no markup: moves past it.
bool skipUnparsedSection(std::string_view text, size_t &at)
{
    if (startsWith(text, at, "<!--"))
        skipPast(text, at, "-->");
    else if (startsWith(text, at, "<![CDATA["))
        skipPast(text, at, "]]>");
    else if (startsWith(text, at, "<?"))
        skipPast(text, at, "?>");
    else
        return false;
    return true;
}

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-'
        || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

// Names of the general entities the DOCTYPE's internal subset declares ("<!ENTITY name ...").
void collectDeclaredEntities(std::string_view subset, std::vector<std::string_view> &names)
{
    size_t at = 0;
    while ((at = subset.find("<!ENTITY", at)) != std::string_view::npos) {
        at += 8;
        while (at < subset.size() && isXmlSpace(subset[at]))
            ++at;
        if (at < subset.size() && subset[at] == '%')
            continue;   // a parameter entity: never referenced with '&'
        const size_t begin = at;
        while (at < subset.size() && isNameChar(subset[at]))
            ++at;
        if (at > begin)
            names.push_back(subset.substr(begin, at - begin));
    }
}

// Every '&' in the markup must start a reference XML can resolve: one of the five predefined
// entities, a character reference, or an entity the DOCTYPE declares. pugixml leaves anything
// else (say "&nbsp;" from an HTML-minded writer) in the text as it stands, where it would be read
// as ordinary characters of a file that is not well-formed.
bool referencesResolve(std::string_view text)
{
    std::vector<std::string_view> declared;
    size_t i = 0;
    while ((i = text.find_first_of("&<", i)) != std::string_view::npos) {
        if (text[i] == '<') {
            if (skipUnparsedSection(text, i))
                continue;
            if (startsWith(text, i, "<!DOCTYPE")) {
                const size_t close = text.find('>', i);
                const size_t open = text.find('[', i);
                if (open != std::string_view::npos && (close == std::string_view::npos || open < close)) {
                    const size_t subsetEnd = text.find("]", open);
                    const size_t end = subsetEnd == std::string_view::npos ? text.size() : subsetEnd;
                    collectDeclaredEntities(text.substr(open, end - open), declared);
                    i = end;
                    skipPast(text, i, ">");
                } else {
                    skipPast(text, i, ">");
                }
            } else {
                ++i;
            }
            continue;
        }
        const size_t semicolon = text.find(';', i);
        if (semicolon == std::string_view::npos)
            return false;
        const std::string_view name = text.substr(i + 1, semicolon - i - 1);
        i = semicolon + 1;
        if (name.empty())
            return false;
        if (name[0] == '#') {
            const bool hex = name.size() > 1 && name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            if (digits.empty())
                return false;
            for (const char c : digits) {
                const bool ok = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
                if (!ok)
                    return false;
            }
            continue;
        }
        for (const char c : name) {
            if (!isNameChar(c))
                return false;
        }
        if (name == "lt" || name == "gt" || name == "amp" || name == "quot" || name == "apos")
            continue;
        if (std::find(declared.begin(), declared.end(), name) == declared.end())
            return false;
    }
    return true;
}

// What the raw text must look like around the markup pugixml hands back. Taken before parsing,
// since parsing in place overwrites the buffer.
struct RawShape {
    bool startsWithDeclaration = false;   // "<?xml" right at the start (after a byte-order mark)
    bool endsWithMarkup = false;          // the last character that is not white space is '>'
    bool referencesResolve = true;
    bool hasAmpersand = false;
};

RawShape rawShapeOf(std::string_view text, bool hasAmpersand)
{
    RawShape shape;
    if (startsWith(text, 0, "\xEF\xBB\xBF"))
        text.remove_prefix(3);
    shape.startsWithDeclaration = startsWith(text, 0, "<?xml") && text.size() > 5 && (isXmlSpace(text[5]) || text[5] == '?');
    size_t end = text.size();
    while (end > 0 && isXmlSpace(text[end - 1]))
        --end;
    shape.endsWithMarkup = end > 0 && text[end - 1] == '>';
    shape.hasAmpersand = hasAmpersand;
    if (shape.hasAmpersand)
        shape.referencesResolve = referencesResolve(text);
    return shape;
}

// pugixml is lenient where XML is not: it takes several root elements, drops text outside the
// root and accepts a declaration anywhere at the top level. Documents are parsed as fragments so
// that such text stays visible, and are then held to one root element, no text beside it, and a
// declaration only as the very first thing in the file.
bool wellFormedShape(const pugi::xml_document &doc, const RawShape &raw, QString *error)
{
    const auto fail = [error](const char *why) {
        if (error)
            *error = QStringLiteral("XML parse error: ") + QLatin1String(why);
        return false;
    };
    if (!raw.referencesResolve)
        return fail("reference to an undeclared entity");
    if (!raw.endsWithMarkup)
        return fail("text after the root element");
    int elements = 0;
    bool first = true;
    for (pugi::xml_node child = doc.first_child(); child; child = child.next_sibling()) {
        switch (child.type()) {
        case pugi::node_element:
            ++elements;
            break;
        case pugi::node_pcdata:
        case pugi::node_cdata:
            return fail("text outside the root element");
        case pugi::node_declaration:
            if (!first || !raw.startsWithDeclaration)
                return fail("XML declaration not at the start of the document");
            break;
        default:
            break;
        }
        first = false;
    }
    if (elements == 0)
        return fail("no root element");
    if (elements > 1)
        return fail("more than one root element");
    return true;
}

// A byte-order mark before the declaration is accepted and skipped here, so that a Latin-1 read
// does not see it as three characters of text.
size_t bomLength(const char *data, size_t size)
{
    return size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
}

constexpr unsigned kShapeFlags = pugi::parse_fragment | pugi::parse_declaration;

} // namespace

bool markupDeeperThan(std::string_view text, int limit)
{
    int depth = 0;
    size_t i = 0;
    while ((i = text.find('<', i)) != std::string_view::npos) {
        if (skipUnparsedSection(text, i))
            continue;
        if (startsWith(text, i, "<!")) {
            skipPast(text, i, ">");
        } else if (startsWith(text, i, "</")) {
            --depth;
            skipPast(text, i, ">");
        } else {
            // A start tag: its end is the first '>' outside a quoted attribute value.
            size_t j = i + 1;
            char quote = 0;
            for (; j < text.size(); ++j) {
                const char c = text[j];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (j >= text.size())
                return false;
            if (text[j - 1] != '/' && ++depth > limit)
                return true;
            i = j + 1;
        }
    }
    return false;
}

bool parseDocument(pugi::xml_document &doc, const char *data, size_t size, pugi::xml_encoding encoding, QString *error,
                   unsigned flags)
{
    const SpecialBytes special = specialBytesOf(data, size, false);
    if (special.nul)
        return reportNul(error);
    const RawShape raw = rawShapeOf(std::string_view(data, size), special.ampersand);
    const size_t bom = bomLength(data, size);
    if (!reportParse(doc.load_buffer(data + bom, size - bom, flags | kShapeFlags, encoding), error))
        return false;
    return wellFormedShape(doc, raw, error);
}

bool parseDocumentInPlace(pugi::xml_document &doc, QByteArray &buffer, pugi::xml_encoding encoding, QString *error,
                          unsigned flags)
{
    return parseDocumentInPlace(doc, buffer.data(), size_t(buffer.size()), encoding, error, flags);
}

bool parseDocumentInPlace(pugi::xml_document &doc, char *data, size_t size, pugi::xml_encoding encoding, QString *error,
                          unsigned flags)
{
    return parseDocumentInPlace(
        doc, data, size, [encoding](std::string_view, bool) { return encoding; }, error, flags);
}

bool parseDocumentInPlace(pugi::xml_document &doc, char *data, size_t size, const EncodingChoice &chooseEncoding,
                          QString *error, unsigned flags)
{
    // The parser takes a buffer's last byte for its terminator and never reads it as text, so a
    // stray '>' after the root would go unseen: hand it the NUL after the text instead.
    data[size] = '\0';
    const SpecialBytes special = specialBytesOf(data, size, true);
    if (special.nul)
        return reportNul(error);
    const std::string_view text(data, size);
    const RawShape raw = rawShapeOf(text, special.ampersand);
    // Without any '&' there is nothing to unescape, and the parser's plain text scan is faster.
    if (!raw.hasAmpersand)
        flags &= ~unsigned(pugi::parse_escapes);
    const pugi::xml_encoding encoding = chooseEncoding(text, raw.hasAmpersand);
    const size_t bom = bomLength(data, size);
    if (!reportParse(doc.load_buffer_inplace(data + bom, size - bom + 1, flags | kShapeFlags, encoding), error))
        return false;
    return wellFormedShape(doc, raw, error);
}

} // namespace zelvo::kmz
