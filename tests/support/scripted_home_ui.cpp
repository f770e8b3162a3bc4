/*
 * Plays the user's part in dialogs: each request is recorded first, then answered from what the
 * test prepared. Only a held details dialog suspends its caller, until popRoute in the header
 * releases it.
 */
#include "support/scripted_home_ui.h"

#include <QCoro/QCoroSignal>

#include <memory>

namespace zelvo::test {

void ScriptedHomeUi::acceptEverything()
{
    fallback = [](const DialogRequest &request) {
        for (const DialogAction &action : request.actions) {
            if (action.emphasized)
                return DialogAnswer{action.id, false};
        }
        // No emphasized action: the default answer counts as a dismissal.
        return DialogAnswer{};
    };
}

QCoro::Task<DialogAnswer> ScriptedHomeUi::showDialog(DialogRequest request)
{
    dialogs.append(request);
    auto it = queued.find(request.kind);
    // A used-up queue keeps its entry in the hash, so finding the kind is not enough. With one
    // answer queued, the second dialog of that kind goes on to the fallback.
    if (it != queued.end() && !it->isEmpty())
        co_return it->dequeue();
    if (fallback)
        co_return fallback(request);
    co_return DialogAnswer{};
}

QCoro::Task<void> ScriptedHomeUi::showMissionDetailsDialog(MissionDetailsDialogRequest request)
{
    detailsDialogs.append(request);
    ++routeDepth;
    if (onDetailsDialog)
        onDetailsDialog(request);
    if (!holdDetailsDialogs) {
        --routeDepth;
        co_return;
    }
    // popRoute renames this object: that is the dialog closing.
    auto closer = std::make_unique<QObject>();
    // The coroutine owns the object and the list only borrows it; popRoute takes the pointer out
    // before renaming, so none is left dangling. It also lowers routeDepth, which is why nothing
    // does so after the wait.
    openDetailsDialogs.append(closer.get());
    co_await qCoro(closer.get(), &QObject::objectNameChanged);
}

QCoro::Task<std::optional<QString>> ScriptedHomeUi::pickFolder(QString title, QString initialFolder)
{
    folderPickerTitle = title;
    folderPickerStart = initialFolder;
    co_return folderToPick;
}

QStringList ScriptedHomeUi::dialogKinds() const
{
    QStringList kinds;
    for (const auto &d : dialogs)
        kinds << d.kind;
    return kinds;
}

bool ScriptedHomeUi::hasMessage(const QString &text) const
{
    for (const auto &m : messages) {
        if (m.text == text)
            return true;
    }
    return false;
}

} // namespace zelvo::test
