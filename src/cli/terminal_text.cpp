/*
 * Turns control characters into visible escapes at two levels. terminalField works on the decoded
 * characters of one complete string, while TerminalSafeDevice filters a raw UTF-8 byte stream that
 * may be cut between any two bytes. The device therefore carries a held byte from one write to the
 * next and releases it at the following byte or in its destructor.
 */
#include "cli/terminal_text.h"

namespace zelvo::cli {

namespace {

QByteArray escapeByte(unsigned char byte)
{
    return QByteArray("\\x") + QByteArray::number(byte, 16).rightJustified(2, '0');
}

} // namespace

QString terminalField(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f)
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else if (u >= 0x80 && u <= 0x9f)
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

TerminalSafeDevice::TerminalSafeDevice(std::FILE *target) : _target(target)
{
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

TerminalSafeDevice::~TerminalSafeDevice()
{
    if (_pendingLeadC2)
        std::fputc(0xc2, _target);
    std::fflush(_target);
}

qint64 TerminalSafeDevice::writeData(const char *data, qint64 size)
{
    QByteArray out;
    out.reserve(size);
    for (qint64 i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (_pendingLeadC2) {
            _pendingLeadC2 = false;
            // U+0080..U+009F: C1 controls, which many terminals obey like ESC sequences.
            if (byte >= 0x80 && byte <= 0x9f) {
                out += "\\u00" + QByteArray::number(byte, 16).rightJustified(2, '0');
                continue;
            }
            out += char(0xc2);
        }
        if (byte == 0xc2) {
            _pendingLeadC2 = true;
        } else if ((byte < 0x20 && byte != '\n' && byte != '\t' && byte != '\r') || byte == 0x7f) {
            out += escapeByte(byte);
        } else {
            out += char(byte);
        }
    }
    std::fwrite(out.constData(), 1, size_t(out.size()), _target);
    std::fflush(_target);
    // Counts the input taken, not the bytes put out: escapes lengthen the output and a held byte
    // shortens it.
    return size;
}

} // namespace zelvo::cli
