/*
 * Imitates a device's storage with maps keyed by full path, and builds and reads small ZIP
 * archives in memory. Each transport operation passes through enter before it touches the maps, so
 * a call is recorded, and can be made to fail, while the stored state is still unchanged. Folders
 * exist either because they were created or because a file lies below them. Only pullFile and
 * pushFile reach the real disk, where an interrupted transfer leaves half the bytes at its target.
 */
#include "support/xfer_fakes.h"

#include "core/errors/app_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

namespace zelvo::test {

// Not an operation of its own: it skips the call log and the failure hook, so tests can prepare
// files unnoticed. It replaces content and time together, and parent folders need no entry.
void XferFakeTransport::putFile(const QString &path, const QByteArray &bytes, QDateTime time)
{
    files.insert(path, bytes);
    modified.insert(path, time);
}

void XferFakeTransport::enter(const QString &op, const QString &path)
{
    // Logged before the hook runs, so a call that the hook fails is still listed. An operation
    // without a path leaves a trailing space: "getConnectedDevices ".
    calls << op + QLatin1Char(' ') + path;
    if (failHook)
        failHook(op, path);
}

QCoro::Task<QList<Device>> XferFakeTransport::getConnectedDevices()
{
    enter(QStringLiteral("getConnectedDevices"), QString());
    // A copy: GCC 12 moves a member named in co_return.
    const QList<Device> listed = devices;
    co_return listed;
}

QCoro::Task<QStringList> XferFakeTransport::listDirectories(Device, QString path)
{
    enter(QStringLiteral("listDirectories"), path);
    // A set, because several files in one folder yield the same name.
    QSet<QString> names;
    const QString prefix = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    QStringList all = files.keys();
    all += QStringList(folders.begin(), folders.end());
    for (const QString &p : all) {
        if (!p.startsWith(prefix))
            continue;
        // For the path "/w", the file "/w/A/A.kmz" leaves "A/A.kmz" and gives the folder "A". A
        // file directly in "/w" has no slash left and is not in `folders`, so it is skipped.
        const QString rest = p.mid(prefix.size());
        const qsizetype slash = rest.indexOf(QLatin1Char('/'));
        if (slash > 0)
            names.insert(rest.left(slash));
        else if (folders.contains(p) && !rest.isEmpty())
            names.insert(rest);
    }
    // QSet has no fixed order; sorting keeps results the same from run to run.
    QStringList out(names.begin(), names.end());
    out.sort();
    co_return out;
}

QCoro::Task<bool> XferFakeTransport::fileExists(Device, QString path)
{
    enter(QStringLiteral("fileExists"), path);
    // Looks at files only, so a folder's path gives false.
    co_return files.contains(path);
}

QCoro::Task<bool> XferFakeTransport::directoryExists(Device, QString path)
{
    enter(QStringLiteral("directoryExists"), path);
    if (folders.contains(path))
        co_return true;
    // The added slash keeps "/w/A" from matching "/w/AB/x.kmz". Pass the path without a trailing
    // slash, as it is not trimmed here. A folder that exists only through its files disappears
    // with the last of them.
    const QString prefix = path + QLatin1Char('/');
    for (const QString &p : files.keys()) {
        if (p.startsWith(prefix))
            co_return true;
    }
    co_return false;
}

QCoro::Task<std::optional<QDateTime>> XferFakeTransport::getLastModified(Device, QString path)
{
    enter(QStringLiteral("getLastModified"), path);
    if (modified.contains(path))
        co_return modified.value(path);
    co_return std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> XferFakeTransport::readFileBytes(Device, QString path)
{
    enter(QStringLiteral("readFileBytes"), path);
    // A missing file gives nullopt, while an empty file gives an empty array.
    if (!files.contains(path))
        co_return std::nullopt;
    co_return files.value(path);
}

QCoro::Task<void> XferFakeTransport::pullFile(Device, QString localPath, QString remotePath)
{
    enter(QStringLiteral("pullFile"), remotePath);
    // Thrown before any write, so an existing local file stays as it was.
    if (!files.contains(remotePath))
        throw ProcessError(QStringLiteral("adb"), {QStringLiteral("pull"), remotePath, localPath},
                           QStringLiteral("remote object '") + remotePath + QStringLiteral("' does not exist"), 1);
    const QByteArray bytes = files.value(remotePath);
    // Integer division: of 15 bytes, 7 land. The partial file remains after the error, so a caller
    // cannot take its presence for a finished pull.
    if (interruptedOps.contains(QStringLiteral("pullFile"))) {
        xferWriteFile(localPath, bytes.left(bytes.size() / 2));
        throw ProcessError(QStringLiteral("adb"), {QStringLiteral("pull")}, interruptionMessage, 1);
    }
    xferWriteFile(localPath, bytes);
    co_return;
}

QCoro::Task<void> XferFakeTransport::pushFile(Device, QString localPath, QString remotePath)
{
    enter(QStringLiteral("pushFile"), remotePath);
    // Noted before the file is opened, so the path is listed even if reading it fails.
    pushedLocalPaths << localPath;
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot open file"), localPath);
    const QByteArray bytes = file.readAll();
    // The half replaces the earlier device content and gets a new time: pushing 9 bytes over an
    // old file leaves 4 new bytes and none of the old.
    if (interruptedOps.contains(QStringLiteral("pushFile"))) {
        putFile(remotePath, bytes.left(bytes.size() / 2));
        throw ProcessError(QStringLiteral("adb"), {QStringLiteral("push")}, interruptionMessage, 1);
    }
    putFile(remotePath, bytes);
    co_return;
}

QCoro::Task<void> XferFakeTransport::createDirectory(Device, QString path)
{
    enter(QStringLiteral("createDirectory"), path);
    folders.insert(path);
    co_return;
}

QCoro::Task<void> XferFakeTransport::deleteFile(Device, QString path)
{
    // Deleting an unknown path succeeds quietly. Entries in `folders` are left alone.
    enter(QStringLiteral("deleteFile"), path);
    files.remove(path);
    modified.remove(path);
    co_return;
}

QCoro::Task<void> XferFakeTransport::setFileModifiedNow(Device, QString path)
{
    enter(QStringLiteral("setFileModifiedNow"), path);
    // An unknown path is ignored, so no file comes into being through a new time.
    if (files.contains(path) || folders.contains(path))
        modified.insert(path, QDateTime::currentDateTime());
    co_return;
}

namespace {
void addEntry(zip_t *archive, const QString &name, const QByteArray &content)
{
    // libzip keeps the buffer until zip_close: hand it a copy it frees itself.
    void *copy = malloc(static_cast<size_t>(content.size()) + 1);
    // The extra byte allocated above keeps the request above zero for empty content; the size
    // given to libzip leaves it out. libzip releases the buffer with free, so it has to come from
    // malloc.
    memcpy(copy, content.constData(), static_cast<size_t>(content.size()));
    zip_source_t *source = zip_source_buffer(archive, copy, static_cast<zip_uint64_t>(content.size()), 1);
    zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
}
} // namespace

QByteArray xferMakeKmz(const std::optional<QString> &author, int waypoints)
{
    QString tpl = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<kml xmlns=\"http://www.opengis.net/kml/2.2\" xmlns:wpml=\"http://www.dji.com/wpmz/1.0.2\">\n"
                                 "<Document>\n");
    // Without an author the element is left out, while an empty author writes an empty element.
    // The text goes in unescaped, so it must already be valid XML content.
    if (author)
        tpl += QStringLiteral("<wpml:author>") + *author + QStringLiteral("</wpml:author>\n");
    tpl += QStringLiteral("<wpml:createTime>1700000000000</wpml:createTime>\n</Document>\n</kml>\n");
    QString wpml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<kml xmlns=\"http://www.opengis.net/kml/2.2\" xmlns:wpml=\"http://www.dji.com/wpmz/1.0.2\">\n"
                                  "<Document><Folder>\n");
    // KML puts longitude first. Index 2 gives "8.502000,47.302000", and a count of zero leaves the
    // folder without placemarks.
    for (int i = 0; i < waypoints; ++i) {
        wpml += QStringLiteral("<Placemark><Point><coordinates>%1,%2</coordinates></Point>"
                               "<wpml:index>%3</wpml:index><wpml:executeHeight>50</wpml:executeHeight></Placemark>\n")
                    .arg(8.5 + i * 0.001, 0, 'f', 6)
                    .arg(47.3 + i * 0.001, 0, 'f', 6)
                    .arg(i);
    }
    wpml += QStringLiteral("</Folder></Document>\n</kml>\n");

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *sink = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_close drops the archive's reference to the source. This extra one keeps the finished
    // bytes readable until zip_source_free below.
    zip_source_keep(sink);
    zip_t *archive = zip_open_from_source(sink, ZIP_TRUNCATE, &error);
    addEntry(archive, QStringLiteral("wpmz/template.kml"), tpl.toUtf8());
    addEntry(archive, QStringLiteral("wpmz/waylines.wpml"), wpml.toUtf8());
    // The entries are written into the sink only here, so its size must not be read earlier.
    zip_close(archive);
    QByteArray out;
    if (zip_source_open(sink) == 0) {
        // Seeking to the end tells the size; the second seek goes back so that reading starts at
        // the first byte.
        zip_source_seek(sink, 0, SEEK_END);
        const zip_int64_t size = zip_source_tell(sink);
        zip_source_seek(sink, 0, SEEK_SET);
        out.resize(static_cast<qsizetype>(size));
        zip_source_read(sink, out.data(), static_cast<zip_uint64_t>(size));
        zip_source_close(sink);
    }
    zip_source_free(sink);
    zip_error_fini(&error);
    return out;
}

QMap<QString, QByteArray> xferReadZip(const QByteArray &bytes)
{
    QMap<QString, QByteArray> entries;
    zip_error_t error;
    zip_error_init(&error);
    // The zero leaves the buffer with the caller: libzip reads `bytes` in place, so it has to stay
    // unchanged until zip_close.
    zip_source_t *source = zip_source_buffer_create(bytes.constData(), static_cast<zip_uint64_t>(bytes.size()), 0, &error);
    zip_t *archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (!archive) {
        // The archive owns the source only after a successful open, so a failed open has to free
        // it here.
        if (source)
            zip_source_free(source);
        zip_error_fini(&error);
        return entries;
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0)
            continue;
        zip_file_t *file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (!file)
            continue;
        // st.size is the unpacked size, so one read can take the whole entry.
        QByteArray content(static_cast<qsizetype>(st.size), '\0');
        zip_fread(file, content.data(), st.size);
        zip_fclose(file);
        entries.insert(QString::fromUtf8(st.name), content);
    }
    zip_close(archive);
    zip_error_fini(&error);
    return entries;
}

QByteArray xferReadFile(const QString &path)
{
    QFile file(path);
    // A missing file and an empty one both give an empty result.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void xferWriteFile(const QString &path, const QByteArray &bytes)
{
    // Creates missing parent folders, so callers can name a target in a new folder. Existing
    // content is replaced.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

} // namespace zelvo::test
