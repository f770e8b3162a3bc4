#include "core/kmz/kmz_xml.h"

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
    {
        pugi::xml_node current = node.first_child();
        while (current) {
            if (current.type() == pugi::node_pcdata || current.type() == pugi::node_cdata)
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

std::optional<double> parseDouble(std::string_view text)
{
    text = trimmed(text);
    if (text.empty())
        return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text == "NaN")
        return std::nan("");
    if (text == "Infinity")
        return negative ? -HUGE_VAL : HUGE_VAL;
    // Plain decimal notation only: digits, an optional point, an optional exponent.
    size_t i = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        size_t expDigits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
            ++expDigits;
        }
        if (expDigits == 0)
            return std::nullopt;
    }
    if (i != text.size())
        return std::nullopt;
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

// XML never contains NUL; the parser would take one for the end of the text, and where it does so
// depends on how the buffer is handed over.
static bool rejectNul(const char *data, size_t size, QString *error)
{
    if (!std::memchr(data, 0, size))
        return false;
    if (error)
        *error = QStringLiteral("XML parse error: NUL character in the document");
    return true;
}

bool parseDocument(pugi::xml_document &doc, const char *data, size_t size, pugi::xml_encoding encoding, QString *error,
                   unsigned flags)
{
    if (rejectNul(data, size, error))
        return false;
    return reportParse(doc.load_buffer(data, size, flags, encoding), error);
}

bool parseDocumentInPlace(pugi::xml_document &doc, QByteArray &buffer, pugi::xml_encoding encoding, QString *error,
                          unsigned flags)
{
    if (rejectNul(buffer.constData(), size_t(buffer.size()), error))
        return false;
    return reportParse(doc.load_buffer_inplace(buffer.data(), size_t(buffer.size()), flags, encoding), error);
}

} // namespace zelvo::kmz
