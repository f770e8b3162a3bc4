// What this program prints reaches a terminal, which obeys control sequences. Device names, file
// names, mission authors and tool output are written through one filter that shows such bytes
// instead of passing them on.

#include "core/log/terminal_text.h"

#include <QTextStream>
#include <gtest/gtest.h>

#include <cstdio>

using namespace zelvo;

namespace {

// Everything the filter wrote for `chunks`, each written by its own call (a character may be
// split across two writes).
QByteArray filtered(const QList<QByteArray> &chunks, bool allowCarriageReturn = false)
{
    std::FILE *file = std::tmpfile();
    // EXPECT and not ASSERT, because ASSERT would need a function that returns void.
    EXPECT_NE(file, nullptr);
    {
        // The inner scope destroys the device before the file is read. Whatever it still holds
        // back then, such as the start of a character that was never finished, has to be in the
        // file by that point.
        TerminalSafeDevice device(file, allowCarriageReturn);
        for (const QByteArray &chunk : chunks)
            device.write(chunk);
    }
    // A stdio stream must be repositioned between writing and reading, and the text is wanted from
    // its start.
    std::rewind(file);
    QByteArray out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        out.append(buffer, qsizetype(n));
    // Closing a file from tmpfile also deletes it.
    std::fclose(file);
    return out;
}

// A byte a terminal would act on: C0 controls but newline and tab, DEL, and C1 controls in either
// their 8-bit form or their UTF-8 encoding.
bool reachesTerminalAsControl(const QByteArray &bytes, bool allowCarriageReturn = false)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // Plain char may be signed, and a byte such as 0x9b would then be negative and miss the
        // ranges below.
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == '\r' && allowCarriageReturn)
            continue;
        if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7f)
            return true;
        // Bytes 0x80 to 0x9f are also ordinary continuation bytes, so the byte before decides.
        // After 0xc2 they encode a C1 control, and at the start or after ASCII they stand alone.
        // In e2 80 99, a curly apostrophe, neither tail byte matches.
        if (b >= 0x80 && b <= 0x9f && (i == 0 || static_cast<unsigned char>(bytes[i - 1]) == 0xc2
                                       || static_cast<unsigned char>(bytes[i - 1]) < 0x80))
            return true;
    }
    return false;
}

TEST(TerminalSafeDevice, ControlSequencesArriveAsVisibleEscapes)
{
    struct Case {
        const char *name;
        // Each element is one write call, so the boundaries between them are part of the test.
        QList<QByteArray> chunks;
        QByteArray shown;
    };
    const Case cases[] = {
        {"OSC title", {QByteArray("\x1b]0;pwned\x07Pixel")}, QByteArray("\\x1b]0;pwned\\x07Pixel")},
        {"CSI clear", {QByteArray("\x1b[2J\x1b[HPhone")}, QByteArray("\\x1b[2J\\x1b[HPhone")},
        {"C1 CSI in UTF-8", {QByteArray("A\xc2\x9b" "31mB")}, QByteArray("A\\u009b31mB")},
        {"C1 split across writes", {QByteArray("A\xc2"), QByteArray("\x9d" "0;t\xc2\x9c")}, QByteArray("A\\u009d0;t\\u009c")},
        {"8-bit C1 byte alone", {QByteArray("A\x9b" "2JB")}, QByteArray("A\\x9b2JB")},
        {"carriage return", {QByteArray("real\rfake")}, QByteArray("real\\x0dfake")},
        {"backspace, bell, DEL", {QByteArray("a\bb\x07" "c\x7f")}, QByteArray("a\\x08b\\x07c\\x7f")},
        {"bytes that are not UTF-8", {QByteArray("SD\xff\xfe\xc0")}, QByteArray("SD\\xff\\xfe\\xc0")},
        {"lead byte cut off by ESC", {QByteArray("x\xe2\x82\x1b[31m")}, QByteArray("x\\xe2\\x82\\x1b[31m")},
        {"lead byte left at the end", {QByteArray("end\xe2\x82")}, QByteArray("end\\xe2\\x82")},
        {"text, lines and tabs pass", {QByteArray("Marco\xe2\x80\x99s \xc3\xa9t\xc3\xa9\tphone\n")},
         QByteArray("Marco\xe2\x80\x99s \xc3\xa9t\xc3\xa9\tphone\n")},
        {"four-byte character split", {QByteArray("\xf0\x9f"), QByteArray("\x9a\x81!")}, QByteArray("\xf0\x9f\x9a\x81!")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray out = filtered(c.chunks);
        EXPECT_EQ(out, c.shown);
        // Checks the property itself, apart from the exact spelling expected above.
        EXPECT_FALSE(reachesTerminalAsControl(out));
    }
}

TEST(TerminalSafeDevice, OurOwnProgressLineMayReturnToTheLineStart)
{
    // The flag lets the carriage return through and nothing more: the ESC in the same text is
    // still escaped.
    const QByteArray out = filtered({QByteArray("\rBacking up 3/4\x1b[2K")}, true);
    EXPECT_EQ(out, QByteArray("\rBacking up 3/4\\x1b[2K"));
    EXPECT_FALSE(reachesTerminalAsControl(out, true));
}

TEST(TerminalSafeDevice, TextWrittenThroughAStreamIsEscapedToo)
{
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        TerminalSafeDevice device(file, false);
        // Declared after the device and so destroyed before it, which flushes the stream's buffer
        // while the device still exists.
        QTextStream stream(&device);
        stream << QStringLiteral("name: ") << QStringLiteral("\x1b]8;;http://x\x1b\\link\u009b") << "\n";
    }
    std::rewind(file);
    char buffer[256] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    EXPECT_EQ(QByteArray(buffer, qsizetype(n)), QByteArray("name: \\x1b]8;;http://x\\x1b\\link\\u009b\n"));
}

TEST(TerminalField, EveryControlIsEscapedSoAValueStaysInItsCell)
{
    // Stricter than the device filter, which passes newline and tab: here they become \x0a and
    // \x09, since either would break a row or a column.
    EXPECT_EQ(terminalField(QStringLiteral("a\nb\rc\td\x1b[0m\u0085")), QStringLiteral("a\\x0ab\\x0dc\\x09d\\x1b[0m\\u0085"));
    EXPECT_EQ(terminalField(QStringLiteral("Pixel 7 é")), QStringLiteral("Pixel 7 é"));
}

} // namespace
