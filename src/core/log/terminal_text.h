#pragma once
// Text from devices, files and servers reaches the user's terminal through this program. A
// control character in it (an ESC sequence in a phone's name, say) would be obeyed by the
// terminal: it could retitle the window, clear the screen or forge lines. These helpers turn
// such characters into visible escapes ("\x1b", "\u009b").

#include <QIODevice>
#include <QString>
#include <QtGlobal>

#include <cstdio>

namespace zelvo {

// One table cell or one log line: every control character escaped, line breaks, carriage
// returns and tabs included, so a value stays on its line and in its column.
QString terminalField(const QString &text);

// Wraps stdout or stderr for a command's streams: ESC and every other control character except
// newline and tab (and carriage return, when allowed: our own progress lines use it) is written
// as a visible escape, C1 controls (U+0080..U+009F) as "\u00NN", and bytes that are not part of
// a UTF-8 sequence as "\xNN". JSON output passes unchanged (its encoder already escapes controls).
class TerminalSafeDevice : public QIODevice {
public:
    explicit TerminalSafeDevice(std::FILE *target, bool allowCarriageReturn = true);
    ~TerminalSafeDevice() override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override;

private:
    void _flushPending(QByteArray &out);

    std::FILE *_target;
    bool _allowCarriageReturn;
    // A UTF-8 sequence whose last bytes have not arrived yet (a write may end mid-character).
    QByteArray _pending;
    int _pendingNeeded = 0;
};

// The program's Qt message handler writes through the same escaping: the "[UI]" lines and the
// toolkit's warnings carry device names, file names and tool output. One line per message, on
// standard error.
void writeTerminalSafeMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);
// Installs writeTerminalSafeMessage; answers the handler it replaced.
QtMessageHandler installTerminalSafeMessageHandler();

} // namespace zelvo
