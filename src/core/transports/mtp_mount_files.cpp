/*
 * Replaces a group of files inside a mounted phone storage, and copies single files out of it,
 * using POSIX calls that do not follow links. A replace runs in four phases: copy each new file
 * beside its target, rename the old files aside, rename the copies into place, delete the
 * set-aside files. No journal is kept, so the names left in the folder are the only record of how
 * far a replace got; repair reads them back and either finishes or undoes it. That makes the order
 * of renames and deletions part of the format. A caller's gate is asked before each step and can
 * stop the work there.
 */
#include "core/transports/mtp_mount_files.h"

#include "core/errors/app_error.h"
#include "core/log/startup_diagnostics.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo::mtpmount {

namespace {

const QString kTempTag = QStringLiteral(".zbpart-");
const QString kAsideTag = QStringLiteral(".zbold");
const QString kOldPartTag = QStringLiteral(".part-"); // an earlier version's temporary

QByteArray native(const QString &path) { return QFile::encodeName(path); }

// Reads the global errno, so it has to run before another system call can overwrite the value;
// code that must close or unlink first saves errno and restores it.
QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

[[noreturn]] void fail(const QString &what, const QString &path)
{
    throw FileSystemError(what, path, errnoText());
}

// Uses lstat, so a dangling link also counts as an occupied name, where a check that follows links
// would report it as free.
bool lexists(const QString &path)
{
    struct stat info {};
    return ::lstat(native(path).constData(), &info) == 0;
}

std::optional<struct stat> lstatOf(const QString &path)
{
    struct stat info {};
    if (::lstat(native(path).constData(), &info) != 0)
        return std::nullopt;
    return info;
}

// The name is fixed, without a random part, so a target has at most one set-aside file and repair
// can find it from the target name alone: "a.kmz" becomes ".a.kmz.zbold".
QString asideName(const QString &name) { return QLatin1Char('.') + name + kAsideTag; }

// ".NAME.zbpart-SIZE-RANDOM": the size the complete file has.
std::optional<qint64> promisedSize(const QString &leftover, const QString &name)
{
    const QString prefix = QLatin1Char('.') + name + kTempTag;
    if (!leftover.startsWith(prefix))
        return std::nullopt;
    // For "a.kmz" the leftover ".a.kmz.zbpart-2048-k3x9" leaves "2048-k3x9" here; the dash is at
    // index 4, so 2048 is parsed. Text that is not a number, overflows or is negative gives
    // nullopt, and discover then does not count the file as a temporary.
    const QString rest = leftover.mid(prefix.size());
    const qsizetype dash = rest.indexOf(QLatin1Char('-'));
    bool ok = false;
    const qint64 size = rest.left(dash < 0 ? rest.size() : dash).toLongLong(&ok);
    return ok && size >= 0 ? std::optional<qint64>(size) : std::nullopt;
}

// One target of a group, in three layers: where it lies and what to copy there, what discover
// found on the phone, and how far this run has got. discover resets only the middle layer, so it
// can be repeated after a repair without losing the local path and size.
struct Slot {
    QString target;
    QString local;
    qint64 size = 0;
    QString folder;
    QString name;
    bool located = false;

    bool current = false;
    bool aside = false;
    QStringList temps;        // this version's temporaries
    QString completeTemp;     // one whose size is the promised one
    QStringList oldParts;     // an earlier version's ".NAME.part-*"
    QStringList plantedLinks; // links under names a replace uses: removed, never followed

    QString staged;           // this run's temporary
    bool setAside = false;
    bool placed = false;
};

// Rebuilds the picture of one target from its folder listing. The flags describe the moment of the
// call, and repairSlots renames and deletes files without bringing all of them up to date, so the
// scan has to be repeated before they are relied on again.
void discover(Slot &slot)
{
    slot.current = false;
    slot.aside = false;
    slot.temps.clear();
    slot.completeTemp.clear();
    slot.oldParts.clear();
    slot.plantedLinks.clear();
    // Hidden entries have to be listed, because the names of temporaries and set-aside files all
    // start with a dot.
    const QStringList names = QDir(slot.folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &n : names) {
        const auto info = lstatOf(slot.folder + QLatin1Char('/') + n);
        // This test comes before the plain-file test below, which would skip links. Only a link
        // whose name leftoverOwner traces back to this target is collected for removal; other
        // links stay where they are.
        if (info && S_ISLNK(info->st_mode) && n != slot.name && leftoverOwner(n) == slot.name) {
            slot.plantedLinks << n;
            continue;
        }
        if (!info || !S_ISREG(info->st_mode))
            continue; // links and the like are never touched
        if (n == slot.name)
            slot.current = true;
        else if (n == asideName(slot.name))
            slot.aside = true;
        else if (const auto promised = promisedSize(n, slot.name)) {
            slot.temps << n;
            if (*promised == info->st_size)
                slot.completeTemp = n;
        } else if (n.startsWith(QLatin1Char('.') + slot.name + kOldPartTag)) {
            slot.oldParts << n;
        }
    }
}

// The checkpoint in front of each rename and delete made through removeFile and renameOnto. It
// throws before the change, so a stopped step has not happened and the folder is left in a state
// that repair can read. The options are held by reference and must outlive this object.
class Steps {
public:
    explicit Steps(const Options &options) : _options(options) {}
    // `changesMission`: the step renames or deletes one of the mission's own files (a staged
    // temporary is not one of them).
    void next(bool changesMission = true)
    {
        stopIfAbandoned(changesMission);
        // The hook gets the number of steps begun before this one, starting at 0, and runs before
        // the change itself.
        if (_options.stepHook)
            _options.stepHook(_count);
        ++_count;
    }
    void stopIfAbandoned(bool changesMission) const
    {
        if (abandoned(changesMission))
            throw FileSystemError(QStringLiteral("Stopped: the phone did not answer in time"), _options.mountRoot);
    }
    bool abandoned(bool changesMission = false) const { return _options.gate && !_options.gate->pass(changesMission); }

private:
    const Options &_options;
    int _count = 0;
};

void removeFile(const QString &path, Steps &steps)
{
    steps.next();
    // A file that is already gone counts as deleted, so a cleanup that was cut short can be run
    // again.
    if (::unlink(native(path).constData()) != 0 && errno != ENOENT)
        fail(QStringLiteral("Cannot delete file"), path);
}

// A rename that never replaces anything: the mount may refuse that, and nothing here needs it.
void renameOnto(const QString &from, const QString &to, const Options &options, Steps &steps)
{
    steps.next();
    if (lexists(to)) {
        // No system call has failed here, so errno is set by hand to give fail() a matching reason
        // to report.
        errno = EEXIST;
        fail(QStringLiteral("Cannot move file into place"), to);
    }
    if (options.refuseReplacingRename && lexists(to)) {
        errno = EPERM;
        fail(QStringLiteral("Cannot move file into place"), to);
    }
    if (::rename(native(from).constData(), native(to).constData()) != 0)
        fail(QStringLiteral("Cannot move file into place"), to);
}

QString randomTag()
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString tag;
    for (int i = 0; i < 10; ++i)
        tag += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(36)]);
    return tag;
}

// Writes `local` into a new exclusive temporary beside the target and checks its size.
QString stage(const Slot &slot, Steps &steps)
{
    // Passes false because staging only adds a temporary; the mission's own files are still
    // untouched.
    steps.next(false);
    QFile in(slot.local);
    if (!in.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Local file not found"), slot.local, in.errorString());
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString temp = slot.folder + QStringLiteral("/.") + slot.name + kTempTag + QString::number(slot.size)
                             + QLatin1Char('-') + randomTag();
        // Exclusive and without following a link: a name planted in advance is never written.
        const int fd = ::open(native(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            // A taken name only costs one of the eight attempts. Nothing has been read from the
            // local file yet, so the next attempt still copies it from the start.
            if (errno == EEXIST)
                continue;
            fail(QStringLiteral("Cannot create file"), temp);
        }
        qint64 written = 0;
        bool ok = true;
        while (ok && !in.atEnd()) {
            // The gate is asked again before each chunk of up to 1 MiB, so a long copy can stop
            // midway: a file of 2500000 bytes is read in three chunks, with three checks.
            if (steps.abandoned()) {
                ok = false;
                errno = ETIMEDOUT;
                break;
            }
            const QByteArray chunk = in.read(1 << 20);
            if (chunk.isEmpty() && in.error() != QFileDevice::NoError)
                ok = false;
            // write() may accept fewer bytes than it was given, so the rest of the chunk is
            // offered again from where it stopped.
            for (qsizetype done = 0; ok && done < chunk.size();) {
                const ssize_t n = ::write(fd, chunk.constData() + done, static_cast<size_t>(chunk.size() - done));
                if (n <= 0)
                    ok = false;
                else
                    done += n;
            }
            written += chunk.size();
        }
        struct stat info {};
        // Both the bytes read and the size the mount reports must equal the size measured before
        // the copy. A local file that grows or shrinks meanwhile therefore fails here, before an
        // old file has been moved.
        ok = ok && ::fsync(fd) == 0 && ::fstat(fd, &info) == 0 && info.st_size == slot.size && written == slot.size;
        // close and unlink may change errno, so the cause of the failure is kept across them.
        const int saved = errno;
        ::close(fd);
        if (!ok) {
            ::unlink(native(temp).constData());
            errno = saved;
            throw FileSystemError(QStringLiteral("Copy incomplete"), slot.target, errnoText());
        }
        return temp;
    }
    errno = EEXIST;
    fail(QStringLiteral("Cannot create file"), slot.folder);
}

// Resolves the targets and scans their folders. With `create` false a missing folder is accepted,
// and its slot simply has no leftovers; with `create` true the folder is made first.
QList<Slot> locate(const QStringList &targets, const Options &options, bool create)
{
    QList<Slot> slots;
    for (const QString &target : targets) {
        // Checked before mkpath, so that no folder is created through a link. The folder is
        // checked again afterwards, when the levels that were missing exist and can be examined.
        if (crossesLink(options.mountRoot, target)) {
            StartupDiagnostics::instance().post(QStringLiteral("[MTP] a link inside the phone storage is not followed: ")
                                                + target);
            throw FileSystemError(QStringLiteral("Not a plain file on the phone (a link)"), target);
        }
        Slot slot;
        slot.target = target;
        const QFileInfo info(target);
        slot.folder = info.absolutePath();
        slot.name = info.fileName();
        if (create && !QDir().mkpath(slot.folder))
            throw FileSystemError(QStringLiteral("Cannot create directory"), slot.folder);
        if (crossesLink(options.mountRoot, slot.folder))
            throw FileSystemError(QStringLiteral("Not a plain folder on the phone (a link)"), slot.folder);
        slot.located = QFileInfo(slot.folder).isDir();
        if (slot.located)
            discover(slot);
        slots << slot;
    }
    return slots;
}

// Decides from leftover names alone whether an interrupted replace is finished or undone, for the
// group as a whole. The result is `untouched` without leftovers, `fresh` when the new files stay,
// and `old` when the replace was undone or had not moved an old file. The targets must be the same
// group the replace worked on, since one file's leftovers decide the fate of the others.
GroupState repairSlots(QList<Slot> &slots, const Options &options, Steps &steps)
{
    bool anyLeftover = false;
    bool anyAside = false;
    bool anyTemp = false;
    const auto path = [](const Slot &s, const QString &n) { return s.folder + QLatin1Char('/') + n; };
    for (Slot &s : slots) {
        for (const QString &link : s.plantedLinks) {
            StartupDiagnostics::instance().post(QStringLiteral("[MTP] removed a link planted under a temporary name: ")
                                                + path(s, link));
            removeFile(path(s, link), steps);
        }
        s.plantedLinks.clear();
    }
    for (const Slot &s : slots) {
        anyAside = anyAside || s.aside;
        anyTemp = anyTemp || !s.temps.isEmpty();
        anyLeftover = anyLeftover || s.aside || !s.temps.isEmpty() || !s.oldParts.isEmpty();
    }
    if (!anyLeftover)
        return GroupState::untouched;
    if (anyAside) {
        // Set-aside files are deleted only after the last temporary has been renamed into place.
        // So no temporary left, and a current file beside each set-aside one, means the new group
        // is complete and only the deletions remain. With A placed and B still a temporary, the
        // group is undone instead.
        bool committed = !anyTemp;
        for (const Slot &s : slots)
            if (s.aside && !s.current)
                committed = false;
        if (committed) {
            for (Slot &s : slots)
                if (s.aside)
                    removeFile(path(s, asideName(s.name)), steps);
            for (Slot &s : slots)
                for (const QString &p : s.oldParts)
                    removeFile(path(s, p), steps);
            return GroupState::fresh;
        }
        for (Slot &s : slots) {
            if (!s.aside)
                continue;
            // renameOnto refuses an occupied name, so the new file has to go first. If the work
            // stops between the two steps, the set-aside file without a current one makes the next
            // repair undo the group again.
            if (s.current)
                removeFile(s.target, steps);
            renameOnto(path(s, asideName(s.name)), s.target, options, steps);
        }
        // Temporaries go only after the old files are back. Take A placed with its old file aside,
        // and B, which had no old file, still a temporary: deleting B's temporary first and
        // stopping there would look like a finished replace, and the next repair would delete A's
        // old file.
        for (Slot &s : slots)
            for (const QString &t : s.temps)
                removeFile(path(s, t), steps);
        for (Slot &s : slots)
            for (const QString &p : s.oldParts)
                removeFile(path(s, p), steps);
        return GroupState::old;
    }
    // Without a set-aside file no old file is waiting to be put back, so this version's
    // temporaries are just unfinished copies and can go.
    for (Slot &s : slots) {
        for (const QString &t : s.temps)
            removeFile(path(s, t), steps);
        // An earlier version removed the old file before moving its checked copy in: such a
        // copy with no file beside it is the only one left and takes the file's place.
        for (const QString &p : s.oldParts) {
            if (!s.current && !lexists(s.target)) {
                renameOnto(path(s, p), s.target, options, steps);
                // From here the target counts as present, so a second part file of the same target
                // is deleted and not moved over the first.
                s.current = true;
            } else {
                removeFile(path(s, p), steps);
            }
        }
    }
    return GroupState::old;
}

// Undoes this run from its own flags, without scanning the folder again. Each flag is cleared once
// its step is undone. The steps pass the same gate as before, so a gate that stays closed stops
// the rollback too, and the leftovers then wait for a later repair.
void rollBack(QList<Slot> &slots, const Options &options, Steps &steps)
{
    for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
        if (it->placed) {
            removeFile(it->target, steps);
            it->placed = false;
            // The temporary was renamed to the target, so its old name no longer exists and the
            // loop below must not look for it.
            it->staged.clear();
        }
        if (it->setAside) {
            renameOnto(it->folder + QLatin1Char('/') + asideName(it->name), it->target, options, steps);
            it->setAside = false;
        }
    }
    for (Slot &s : slots) {
        if (!s.staged.isEmpty()) {
            removeFile(s.staged, steps);
            s.staged.clear();
        }
    }
}

} // namespace

// Walks the path level by level below the root and answers true as soon as one level is a link. A
// path outside the root is also answered with true: for root "/mnt/p", "/mnt/phone/x" fails
// because the comparison includes the slash. The root itself is not examined.
bool crossesLink(const QString &root, const QString &path)
{
    const QString cleanRoot = QDir::cleanPath(root);
    const QString cleanPath = QDir::cleanPath(path);
    if (cleanPath != cleanRoot && !cleanPath.startsWith(cleanRoot + QLatin1Char('/')))
        return true;
    QString walked = cleanRoot;
    for (const QString &part : cleanPath.mid(cleanRoot.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QStringLiteral(".."))
            return true;
        walked += QLatin1Char('/') + part;
        const auto info = lstatOf(walked);
        if (!info)
            return false; // the rest does not exist yet: nothing to follow
        if (S_ISLNK(info->st_mode))
            return true;
    }
    return false;
}

// The reverse of the leftover naming: gives the target name a leftover belongs to, or an empty
// string for other names. ".a.kmz.zbold" has 12 characters; without the leading dot and the 6 of
// the tag, "a.kmz" remains.
QString leftoverOwner(const QString &name)
{
    if (!name.startsWith(QLatin1Char('.')))
        return {};
    if (name.endsWith(kAsideTag) && name.size() > kAsideTag.size() + 1)
        return name.mid(1, name.size() - kAsideTag.size() - 1);
    for (const QString &tag : {kTempTag, kOldPartTag}) {
        // The last occurrence counts, so a target whose own name contains the tag is still
        // recovered whole. A position of 1 or less would leave no name between the dot and the
        // tag.
        const qsizetype at = name.lastIndexOf(tag);
        if (at > 1)
            return name.mid(1, at - 1);
    }
    return {};
}

GroupState repairGroup(const QStringList &targets, const Options &options)
{
    QList<Slot> slots = locate(targets, options, false);
    Steps steps(options);
    return repairSlots(slots, options, steps);
}

// `state` is an output that matters most when this throws: it tells the caller whether the old
// files are whole (`old`), the new ones are in place (`fresh`), or neither is certain (`unknown`).
void replaceGroup(const QList<Item> &items, const Options &options, GroupState &state)
{
    state = GroupState::old;
    QStringList targets;
    for (const Item &item : items) {
        // All local files are checked before the phone is touched, so a missing one costs nothing
        // there.
        if (!QFileInfo(item.local).isFile())
            throw FileSystemError(QStringLiteral("Local file not found"), item.local);
        targets << item.target;
    }
    QList<Slot> slots = locate(targets, options, true);
    for (qsizetype i = 0; i < slots.size(); ++i) {
        slots[i].local = items[i].local;
        // Measured once; the temporary's name and the check after the copy both use this number.
        slots[i].size = QFileInfo(items[i].local).size();
        if (QFileInfo(slots[i].target).isDir())
            throw FileSystemError(QStringLiteral("A folder is in the way"), slots[i].target);
    }
    Steps steps(options);
    if (repairSlots(slots, options, steps) != GroupState::untouched) {
        StartupDiagnostics::instance().post(QStringLiteral("[MTP] finished an interrupted replace before this one"));
        // The repair may have restored, moved or deleted files, so `current` is stale. With the
        // old value a restored file would not be set aside, and placing the new one would fail on
        // the occupied name.
        for (Slot &s : slots)
            discover(s);
    }

    try {
        for (Slot &s : slots)
            s.staged = stage(s, steps);
    } catch (...) {
        // Unlinks directly and not through Steps: the gate may be the very reason for the failure
        // and would refuse the cleanup as well. The old files have not been moved yet, so the
        // temporaries are all there is to remove.
        for (Slot &s : slots)
            if (!s.staged.isEmpty())
                ::unlink(native(s.staged).constData());
        throw;
    }

    // Targets that have an old file come first, so files new to the phone are placed last. Such a
    // file has no set-aside copy to show that a replace put it there, and repair could not tell
    // that it should be removed.
    QList<Slot *> order;
    for (Slot &s : slots)
        if (s.current)
            order << &s;
    for (Slot &s : slots)
        if (!s.current)
            order << &s;
    try {
        // All old files are set aside before the first new one is placed, which keeps the
        // temporaries in the folder as the sign of an unfinished group.
        for (Slot *s : order) {
            if (!s->current)
                continue;
            renameOnto(s->target, s->folder + QLatin1Char('/') + asideName(s->name), options, steps);
            s->setAside = true;
        }
        for (Slot *s : order) {
            renameOnto(s->staged, s->target, options, steps);
            s->placed = true;
        }
    } catch (const FileSystemError &e) {
        try {
            rollBack(slots, options, steps);
            state = GroupState::old;
        } catch (const std::exception &) {
            // The rollback itself stopped partway, so old and new files may be mixed; the names
            // left behind let a later repair sort them out.
            state = GroupState::unknown;
        }
        throw FileSystemError(e.message() + (state == GroupState::old ? QStringLiteral("; the old files were put back")
                                                                      : QStringLiteral("; the old files could not be put back")),
                              e.path(), e.osError());
    }
    // The new group counts from here on. A set-aside file that cannot be deleted is only logged,
    // because the next repair finds no temporaries and finishes the deletion.
    state = GroupState::fresh;
    for (Slot &s : slots) {
        if (!s.setAside)
            continue;
        try {
            removeFile(s.folder + QLatin1Char('/') + asideName(s.name), steps);
        } catch (const std::exception &e) {
            StartupDiagnostics::instance().post(QStringLiteral("[MTP] the new files are in place; an old copy stays until "
                                                               "the next listing: ")
                                                + QString::fromUtf8(e.what()));
        }
    }
}

// Copies one plain file out of the mount, leaving an existing local target unchanged unless the
// whole copy succeeds. A negative `maxBytes` means no limit, and `gate` may be null.
void copyOutOfMount(const QString &root, const QString &source, const QString &localTarget, qint64 maxBytes, MountGate *gate)
{
    const auto stopIfAbandoned = [&](bool writesTarget) {
        if (gate && !gate->pass(writesTarget))
            throw FileSystemError(QStringLiteral("Stopped: the phone did not answer in time"), source);
    };
    if (crossesLink(root, source)) {
        StartupDiagnostics::instance().post(QStringLiteral("[MTP] a link inside the phone storage is not followed: ") + source);
        throw FileSystemError(QStringLiteral("Remote file not found"), source, QStringLiteral("a link, not followed"));
    }
    const int fd = ::open(native(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail(QStringLiteral("Remote file not found"), source);
    struct stat info {};
    // The checks use the open descriptor, so they describe the very file that will be read, even
    // if the name is given to another file meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw FileSystemError(QStringLiteral("Remote file not found"), source, QStringLiteral("not a plain file"));
    }
    if (maxBytes >= 0 && info.st_size > maxBytes) {
        ::close(fd);
        throw FileSystemError(QStringLiteral("File too large to be a mission"), source);
    }
    QFile in;
    // With AutoCloseHandle the QFile owns the descriptor once this succeeds, so the error paths
    // further down no longer close it themselves.
    if (!in.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        fail(QStringLiteral("Cannot open file"), source);
    }
    if (!QDir().mkpath(QFileInfo(localTarget).absolutePath()))
        throw FileSystemError(QStringLiteral("Cannot create directory"), QFileInfo(localTarget).absolutePath());
    // QSaveFile writes to a temporary and replaces the target only in commit(); when an exception
    // leaves this function earlier, its destructor discards what was written.
    QSaveFile out(localTarget);
    if (!out.open(QIODevice::WriteOnly))
        throw FileSystemError(QStringLiteral("Cannot create file"), localTarget, out.errorString());
    qint64 total = 0;
    while (!in.atEnd()) {
        stopIfAbandoned(false);
        const QByteArray chunk = in.read(1 << 20);
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError)
            throw FileSystemError(QStringLiteral("Copy failed"), source, in.errorString());
        total += chunk.size();
        // A file still growing past the cap is not read further.
        if (maxBytes >= 0 && total > maxBytes)
            throw FileSystemError(QStringLiteral("File too large to be a mission"), source);
        if (out.write(chunk) != chunk.size())
            throw FileSystemError(QStringLiteral("Write failed"), localTarget, out.errorString());
    }
    // A caller that gave up has told its user the copy failed: the target stays as it was.
    stopIfAbandoned(true);
    if (!out.commit())
        throw FileSystemError(QStringLiteral("Copy failed"), localTarget, out.errorString());
}

} // namespace zelvo::mtpmount
