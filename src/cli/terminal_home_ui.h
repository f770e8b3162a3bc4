#pragma once
// HomeUi on a terminal: dialogs become questions on standard input (or are answered "yes" with
// --yes), message bars become lines on the output. Lets the command line run the window's own
// transfer code.

#include "app/home_ui.h"

#include <QTextStream>

namespace zelvo::cli {

class TerminalHomeUi : public HomeUi {
public:
    // `in` is read for answers; with assumeYes every confirmation is accepted without asking.
    TerminalHomeUi(QTextStream &out, QTextStream &err, QTextStream &in, bool assumeYes)
        : _out(out), _err(err), _in(in), _assumeYes(assumeYes) {}

    QCoro::Task<DialogAnswer> showDialog(DialogRequest request) override;
    void showMessageBar(const QString &text, MessageKind kind) override;
    void showFailure(const QString &text, const QString &details) override;
    QCoro::Task<std::optional<QString>> pickFolder(QString, QString) override { co_return std::nullopt; }
    void setClipboardText(const QString &) override {}
    bool canPopRoute() const override { return false; }
    void popRoute() override {}

    bool succeeded() const { return _successes > 0 && _failures == 0; }
    int failures() const { return _failures; }

private:
    QTextStream &_out;
    QTextStream &_err;
    QTextStream &_in;
    bool _assumeYes;
    int _successes = 0;
    int _failures = 0;
};

} // namespace zelvo::cli
