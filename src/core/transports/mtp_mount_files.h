#pragma once
// File work on a phone storage mounted by the system (gvfs, /Volumes). What is inside the mount
// comes from the phone: no symbolic link in it is ever followed, temporaries are created
// exclusively under random names, and a replace never leaves a file missing.
//
// A replace of a group of files (a mission's KMZ and preview) stages each new file as
// ".NAME.zbpart-SIZE-RANDOM", checks it, renames every old file aside (".NAME.zbold"), renames
// every new one into place and then deletes the old ones. Renaming onto an existing file is
// never needed, so mounts that refuse it (gvfs over MTP) work the same. The leftovers of an
// interruption tell how far it got; repairGroup finishes or undoes it for the whole group.

#include "core/transports/mtp_mount_worker.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace zelvo::mtpmount {

enum class GroupState { untouched, old, fresh, unknown };

struct Item {
    QString local;
    QString target; // absolute path inside the mount
};

struct Options {
    QString mountRoot;                  // nothing at or below it may be a link
    bool refuseReplacingRename = false; // tests: behave like gvfs
    std::function<void(int)> stepHook;  // tests: called before every change
    // Set when the caller waits with a time limit: work it gave up on stops before its next
    // step unless it has begun changing the mission's files.
    std::shared_ptr<MountGate> gate;
};

// Throws FileSystemError; `state` tells what the mount holds when it throws.
void replaceGroup(const QList<Item> &items, const Options &options, GroupState &state);
GroupState repairGroup(const QStringList &targets, const Options &options);

// True when some part of `path` below `root` (the path itself included) is a symbolic link,
// or when the path is not below the root at all.
bool crossesLink(const QString &root, const QString &path);

// Names a replace leaves behind: the file they belong to, empty for other names.
QString leftoverOwner(const QString &name);

// Copies a regular file without following a link at either end; the target is written under a
// fresh exclusive temporary name and renamed into place (onto nothing: an existing target is
// set aside first). Throws FileSystemError.
// A copy whose `gate` is abandoned stops and leaves the target as it was.
void copyOutOfMount(const QString &root, const QString &source, const QString &localTarget, qint64 maxBytes,
                    MountGate *gate = nullptr);

} // namespace zelvo::mtpmount
