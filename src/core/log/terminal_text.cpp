/*
 * Bytes bound for the terminal are passed through or rewritten so that control characters show as
 * visible escapes. Two routes exist: finished text is escaped in one call, which the Qt message
 * handler uses for its single-line output, while a stream device filters raw bytes and must cope
 * with writes that end in the middle of a UTF-8 character. The device therefore carries the
 * unfinished sequence from one write to the next, and its destructor turns whatever is left into
 * escapes.
 */
#include "core/log/terminal_text.h"

#include <QByteArray>

#include <cstdlib>

namespace zelvo {

namespace {

QByteArray escapeByte(unsigned char byte)
{
    return QByteArray("\\x") + QByteArray::number(byte, 16).rightJustified(2, '0');
}

// Bytes that follow a lead byte, or -1 for a byte that can never start a sequence.
int continuationCount(unsigned char lead)
{
    // 0xc0 and 0xc1 are left out because they could only begin overlong encodings, and bytes above
    // 0xf4 because they would lie beyond U+10FFFF.
    if (lead >= 0xc2 && lead <= 0xdf)
        return 1;
    if (lead >= 0xe0 && lead <= 0xef)
        return 2;
    if (lead >= 0xf0 && lead <= 0xf4)
        return 3;
    return -1;
}

} // namespace

QString terminalField(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Testing single UTF-16 units is enough: the controls all lie below U+00A0, so surrogate
        // halves fall through and are copied unchanged.
        if (u < 0x20 || u == 0x7f)
            out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else if (u >= 0x80 && u <= 0x9f)
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

TerminalSafeDevice::TerminalSafeDevice(std::FILE *target, bool allowCarriageReturn)
    : _target(target), _allowCarriageReturn(allowCarriageReturn)
{
    // Unbuffered, so each write reaches writeData at once and keeps its order with other output to
    // the same stream.
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

TerminalSafeDevice::~TerminalSafeDevice()
{
    // The target is flushed but not closed; it stays the caller's.
    QByteArray out;
    _flushPending(out);
    std::fwrite(out.constData(), 1, size_t(out.size()), _target);
    std::fflush(_target);
}

void TerminalSafeDevice::_flushPending(QByteArray &out)
{
    // An unfinished sequence is no character: its bytes are shown, not passed.
    for (const char byte : std::as_const(_pending))
        out += escapeByte(static_cast<unsigned char>(byte));
    _pending.clear();
    _pendingNeeded = 0;
}

qint64 TerminalSafeDevice::writeData(const char *data, qint64 size)
{
    QByteArray out;
    out.reserve(size);
    for (qint64 i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (byte >= 0x80 && byte <= 0xbf) {
            if (_pendingNeeded == 0) {
                out += escapeByte(byte); // a continuation byte without its lead
                continue;
            }
            _pending += char(byte);
            if (--_pendingNeeded > 0)
                continue;
            // U+0080..U+009F: C1 controls, which many terminals obey like ESC sequences.
            const auto lead = static_cast<unsigned char>(_pending.at(0));
            if (_pending.size() == 2 && lead == 0xc2 && byte <= 0x9f)
                out += "\\u00" + QByteArray::number(byte, 16).rightJustified(2, '0');
            else
                out += _pending;
            _pending.clear();
            continue;
        }
        // Any other byte here cuts the open sequence short, so the collected bytes are escaped
        // before this byte is judged on its own.
        if (_pendingNeeded > 0)
            _flushPending(out);
        if (byte >= 0x80) {
            const int needed = continuationCount(byte);
            if (needed < 0) {
                out += escapeByte(byte);
            } else {
                _pending = QByteArray(1, char(byte));
                _pendingNeeded = needed;
            }
        } else if ((byte < 0x20 && byte != '\n' && byte != '\t' && !(byte == '\r' && _allowCarriageReturn))
                   || byte == 0x7f) {
            out += escapeByte(byte);
        } else {
            out += char(byte);
        }
    }
    std::fwrite(out.constData(), 1, size_t(out.size()), _target);
    std::fflush(_target);
    // The count is of input bytes taken, not of the longer escaped output, because QIODevice
    // callers compare it with what they passed in.
    return size;
}

void writeTerminalSafeMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The message pattern (QT_MESSAGE_PATTERN) is honoured; what it produces is escaped whole,
    // so one message is one line whatever it carries.
    const QByteArray line = terminalField(qFormatLogMessage(type, context, message)).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    if (type == QtFatalMsg)
        std::abort();
}

QtMessageHandler installTerminalSafeMessageHandler()
{
    return qInstallMessageHandler(writeTerminalSafeMessage);
}

} // namespace zelvo
