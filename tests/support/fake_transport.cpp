/*
 * Models a device's file tree as a flat map from normalized path to node, with parents worked out
 * from the path text. Set-up and inspection methods use the map directly. The operations that
 * stand for device commands first go through record(), which logs the call and may throw a planned
 * failure before the tree or a local file is touched. Only pullFile and pushFile reach the host's
 * disk.
 */
#include "support/fake_transport.h"

#include "core/errors/app_error.h"

#include <QFile>

namespace zelvo::test {

// "/a/b//" becomes "/a/b", while "/" stays. Slashes doubled inside the path are kept, so such a
// path is a different key.
QString FakeDeviceFiles::normalize(const QString &path)
{
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p;
}

// "/a/b" gives "/a" and "/a" gives "/". Both "/" and a bare name give an empty string.
QString FakeDeviceFiles::parentOf(const QString &path)
{
    const QString p = normalize(path);
    const int slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QString();
    if (slash == 0)
        return p.size() > 1 ? QStringLiteral("/") : QString();
    return p.left(slash);
}

void FakeDeviceFiles::addDirectory(const QString &path, std::optional<QDateTime> modifiedAt)
{
    const QString p = normalize(path);
    // Ends the recursion through the parents. The root is never stored, so hasDirectory("/") is
    // false.
    if (p.isEmpty() || p == QStringLiteral("/"))
        return;
    // A node already present is kept, and its time changes only when one is passed. Parents
    // created on the way have no time.
    if (!_nodes.contains(p)) {
        addDirectory(parentOf(p));
        _nodes.insert(p, Node{true, {}, std::nullopt});
    }
    if (modifiedAt)
        _nodes[p].modifiedAt = modifiedAt;
}

void FakeDeviceFiles::addFile(const QString &path, const QByteArray &bytes, std::optional<QDateTime> modifiedAt)
{
    const QString p = normalize(path);
    addDirectory(parentOf(p));
    // Replaces an existing node completely, so leaving out the time also clears the old one.
    _nodes.insert(p, Node{false, bytes, modifiedAt});
}

// Unlike addDirectory, passing nullopt here clears the time. An unknown path is ignored.
void FakeDeviceFiles::setModifiedAt(const QString &path, std::optional<QDateTime> modifiedAt)
{
    const QString p = normalize(path);
    if (_nodes.contains(p))
        _nodes[p].modifiedAt = modifiedAt;
}

void FakeDeviceFiles::remove(const QString &path)
{
    const QString p = normalize(path);
    // The added slash limits the match to descendants: removing "/a/b" takes "/a/b/c" but leaves
    // "/a/bc".
    const QString prefix = p + QLatin1Char('/');
    for (auto it = _nodes.begin(); it != _nodes.end();) {
        if (it.key() == p || it.key().startsWith(prefix))
            it = _nodes.erase(it);
        else
            ++it;
    }
}

bool FakeDeviceFiles::hasFile(const QString &path) const
{
    const auto it = _nodes.constFind(normalize(path));
    return it != _nodes.cend() && !it->isDirectory;
}

bool FakeDeviceFiles::hasDirectory(const QString &path) const
{
    const auto it = _nodes.constFind(normalize(path));
    return it != _nodes.cend() && it->isDirectory;
}

QByteArray FakeDeviceFiles::fileBytes(const QString &path) const
{
    // A missing path reads like a default node, so use hasFile to tell it from an empty file.
    return _nodes.value(normalize(path)).bytes;
}

std::optional<QDateTime> FakeDeviceFiles::modifiedAt(const QString &path) const
{
    return _nodes.value(normalize(path)).modifiedAt;
}

// A positive times counts down to zero, a negative one fails without end, and zero never fires. An
// empty path matches every path.
void FakeDeviceFiles::failOn(const QString &operation, const QString &path, const QString &message, int times)
{
    _failures.append({operation, normalize(path), message, times});
}

void FakeDeviceFiles::record(const QString &operation, const QString &path)
{
    // Logged before the failure check and with the path as given, so failed calls show up too,
    // trailing slashes included.
    calls << operation + QLatin1Char(' ') + path;
    // Rules are tried in the order they were added, and only the one that throws uses up a count.
    for (Failure &failure : _failures) {
        if (failure.operation != operation || failure.remaining == 0)
            continue;
        if (!failure.path.isEmpty() && failure.path != normalize(path))
            continue;
        if (failure.remaining > 0)
            --failure.remaining;
        throw ProcessError(QStringLiteral("fake"), {operation, path}, failure.message, 1);
    }
}

QStringList FakeDeviceFiles::listDirectories(const QString &path)
{
    record(QStringLiteral("listDirectories"), path);
    const QString p = normalize(path);
    QStringList names;
    for (auto it = _nodes.cbegin(); it != _nodes.cend(); ++it) {
        // Comparing parents keeps direct children only. An unknown path gives an empty list, not
        // an error.
        if (it->isDirectory && parentOf(it.key()) == p) {
            const QString name = it.key().mid(it.key().lastIndexOf(QLatin1Char('/')) + 1);
            if (!name.isEmpty())
                names << name;
        }
    }
    // The lookup uses the normalized path, so keys in childOrder must have no trailing slash. With
    // children a, b, c and the order c, x, the result is c, a, b: absent names are dropped and
    // unlisted ones follow.
    const auto order = childOrder.constFind(p);
    if (order != childOrder.cend()) {
        QStringList ordered;
        for (const QString &name : *order) {
            if (names.contains(name))
                ordered << name;
        }
        for (const QString &name : names) {
            if (!ordered.contains(name))
                ordered << name;
        }
        return ordered;
    }
    return names;
}

bool FakeDeviceFiles::fileExists(const QString &path)
{
    record(QStringLiteral("fileExists"), path);
    return hasFile(path);
}

bool FakeDeviceFiles::directoryExists(const QString &path)
{
    record(QStringLiteral("directoryExists"), path);
    return hasDirectory(path);
}

std::optional<QDateTime> FakeDeviceFiles::getLastModified(const QString &path)
{
    record(QStringLiteral("getLastModified"), path);
    const auto it = _nodes.constFind(normalize(path));
    if (it == _nodes.cend())
        return std::nullopt;
    return it->modifiedAt;
}

std::optional<QByteArray> FakeDeviceFiles::readFileBytes(const QString &path)
{
    record(QStringLiteral("readFileBytes"), path);
    if (!hasFile(path))
        return std::nullopt;
    const QByteArray bytes = fileBytes(path);
    // Lets a test choose whether an empty file reads as empty bytes or like a missing file.
    if (bytes.isEmpty() && emptyFileReadsAsNothing)
        return std::nullopt;
    return bytes;
}

void FakeDeviceFiles::pullFile(const QString &localPath, const QString &remotePath)
{
    record(QStringLiteral("pullFile"), remotePath);
    // Checked before the local file is opened, since opening truncates it; a failed pull leaves it
    // as it was.
    if (!hasFile(remotePath))
        throw ProcessError(QStringLiteral("fake"), {QStringLiteral("pull"), remotePath},
                           QStringLiteral("remote file not found: ") + remotePath, 1);
    QFile out(localPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FileSystemError(QStringLiteral("Cannot write"), localPath);
    out.write(fileBytes(remotePath));
}

void FakeDeviceFiles::pushFile(const QString &localPath, const QString &remotePath)
{
    record(QStringLiteral("pushFile"), remotePath);
    QFile in(localPath);
    if (!in.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot read"), localPath);
    // Missing parent directories are created and an existing file is replaced. The time comes from
    // the system clock, not from a FakeClock.
    addFile(remotePath, in.readAll(), QDateTime::currentDateTime());
}

void FakeDeviceFiles::createDirectory(const QString &path)
{
    record(QStringLiteral("createDirectory"), path);
    // A directory that already exists keeps its contents and gets a new time.
    addDirectory(path, QDateTime::currentDateTime());
}

void FakeDeviceFiles::deleteFile(const QString &path)
{
    record(QStringLiteral("deleteFile"), path);
    // A directory or a missing path is left alone without an error; the call is still logged.
    if (hasFile(path))
        remove(path);
}

void FakeDeviceFiles::setFileModifiedNow(const QString &path)
{
    record(QStringLiteral("setFileModifiedNow"), path);
    const QString p = normalize(path);
    if (_nodes.contains(p))
        _nodes[p].modifiedAt = QDateTime::currentDateTime();
}

} // namespace zelvo::test
