#pragma once
// Text from devices, files and servers reaches the user's terminal through this program. A
// control character in it (an ESC sequence in a phone's name, say) would be obeyed by the
// terminal: it could retitle the window, clear the screen or forge lines. These helpers turn
// such characters into visible escapes ("\x1b", "\u009b").

#include <QIODevice>
#include <QString>

#include <cstdio>

namespace zelvo::cli {

// One table cell: every control character escaped, line breaks and tabs included, so a value
// stays on its line and in its column.
QString terminalField(const QString &text);

// Wraps stdout or stderr for the command's streams: ESC and every other control character
// except newline, tab and carriage return is written as a visible escape. JSON output passes
// unchanged (its encoder already escapes controls).
class TerminalSafeDevice : public QIODevice {
public:
    explicit TerminalSafeDevice(std::FILE *target);
    ~TerminalSafeDevice() override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override;

private:
    std::FILE *_target;
    bool _pendingLeadC2 = false; // a UTF-8 lead byte that may start a C1 control
};

} // namespace zelvo::cli
