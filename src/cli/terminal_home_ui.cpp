/*
 * Prints dialogs as text and turns a typed line, or the assume-yes flag, into an action id; an
 * empty id means that nothing was chosen. Message bars become lines on the output or error stream
 * and are counted on the way. Send and download read those counts afterwards to choose their exit
 * code, so a failure has to pass through showMessageBar to count.
 */
#include "cli/terminal_home_ui.h"
#include "cli/cli_messages.h"

#include <QCoro/QCoroTimer>

#include <chrono>

namespace zelvo::cli {

namespace {
// Letter for an action: its first letter, unless another action took it.
QString keyFor(const DialogAction &action, QStringList &used)
{
    // With "add" and "abort" in that order, the first gets "a" and the second "b". An action whose
    // letters are all taken gets an empty key and cannot be chosen, since an empty line matches
    // nothing.
    for (const QChar c : action.id.toLower()) {
        const QString key(c);
        if (c.isLetter() && !used.contains(key)) {
            used << key;
            return key;
        }
    }
    return {};
}
} // namespace

QCoro::Task<DialogAnswer> TerminalHomeUi::showDialog(DialogRequest request)
{
    _out << "\n== " << request.title << " ==\n";
    if (!request.body.isEmpty())
        _out << request.body << "\n";
    for (const DialogCard &card : request.cards)
        _out << "  [" << card.title << (card.imageBytes.isEmpty() ? ": no preview" : ": preview") << "]\n";
    const QString linkUrl = request.extra.value(QStringLiteral("linkUrl")).toString();
    if (!linkUrl.isEmpty())
        _out << "  " << linkUrl << "\n";

    const DialogAction *confirm = nullptr;
    for (const DialogAction &action : request.actions) {
        if (action.emphasized)
            confirm = &action;
    }

    // A gate that holds its proceed button holds it here too.
    int wait = 0;
    // A disabled button causes no wait, as it cannot be pressed afterwards anyway. The countdown
    // does apply with --yes.
    if (confirm && confirm->enabled)
        wait = confirm->countdownSeconds;
    if (wait > 0) {
        _out << "Waiting " << wait << " s before the transfer can proceed...\n";
        _out.flush();
        co_await QCoro::sleepFor(std::chrono::seconds(wait));
    }

    DialogAnswer answer;
    // Two actions with the emphasized one last form a yes/no question, where the first action
    // means no. The comparison is by address, so it tests the position and not the id.
    if (request.actions.size() == 2 && confirm && confirm == &request.actions.last()) {
        if (!confirm->enabled) {
            answer.actionId = request.actions.first().id;
            co_return answer;
        }
        if (_assumeYes) {
            _out << confirm->label << ": yes (--yes)\n";
            answer.actionId = confirm->id;
            co_return answer;
        }
        _out << confirm->label << "? [y/N] ";
        _out.flush();
        // End of input reads as an empty line, which declines like any other answer than "y" or
        // "yes".
        const QString line = _in.readLine().trimmed().toLower();
        answer.actionId = (line == QStringLiteral("y") || line == QStringLiteral("yes")) ? confirm->id
                                                                                         : request.actions.first().id;
        co_return answer;
    }

    if (_assumeYes) {
        // Without a question to ask, pick the choice that never destroys anything: "add" keeps
        // an existing file, else the confirming action.
        for (const DialogAction &action : request.actions) {
            if (action.id == QStringLiteral("add"))
                answer.actionId = action.id;
        }
        if (answer.actionId.isEmpty() && confirm && confirm->enabled)
            answer.actionId = confirm->id;
        _out << "Answer: " << answer.actionId << " (--yes)\n";
        co_return answer;
    }

    QStringList used;
    QStringList keys;
    for (const DialogAction &action : request.actions) {
        // Disabled actions get a key as well, though it is not shown, so that keys and actions
        // share the same index in the loop below.
        const QString key = keyFor(action, used);
        keys << key;
        if (action.enabled)
            _out << "  [" << key << "] " << action.label << "\n";
    }
    _out << "Choice: ";
    _out.flush();
    const QString line = _in.readLine().trimmed().toLower();
    for (int i = 0; i < request.actions.size(); ++i) {
        if (request.actions[i].enabled && !line.isEmpty() && line == keys[i])
            answer.actionId = request.actions[i].id;
    }
    co_return answer;
}

void TerminalHomeUi::showFailure(const QString &text, const QString &details)
{
    // Going through the message bar counts the failure once; the details below add nothing to the
    // count.
    showMessageBar(text, MessageKind::failure);
    if (!details.isEmpty()) {
        // The tool's own words are for --verbose; the first line says enough to act on.
        _err << "Details: " << shownError(details) << "\n";
        _err.flush();
    }
}

void TerminalHomeUi::showMessageBar(const QString &text, MessageKind kind)
{
    if (kind == MessageKind::failure) {
        ++_failures;
        _err << text << "\n";
        _err.flush();
    } else {
        if (kind == MessageKind::success)
            ++_successes;
        _out << text << "\n";
        _out.flush();
    }
}

} // namespace zelvo::cli
