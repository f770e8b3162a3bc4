/*
 * Puts file content in place by renaming and moves files to the trash, reporting failures as
 * FileSystemError. writeFileReplacing does the whole job for bytes in memory. For content produced
 * elsewhere, createTemporarySibling makes the file, the caller fills it, and replaceFileWith or
 * replaceFileKeepingOldInTrash renames it onto the target.
 */
#include "core/platform/safe_file_write.h"

#include "core/errors/app_error.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>

#include <filesystem>
#include <system_error>

namespace zelvo {

void writeFileReplacing(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileSystemError(QStringLiteral("Cannot open file for writing"), path, file.errorString());
    if (file.write(bytes) != bytes.size()) {
        // Taken before cancelWriting, so the reported reason is that of the failed write.
        const QString reason = file.errorString();
        file.cancelWriting();
        throw FileSystemError(QStringLiteral("Cannot write file"), path, reason);
    }
    if (!file.commit())
        throw FileSystemError(QStringLiteral("Cannot write file"), path, file.errorString());
}

QString createTemporarySibling(const QString &targetPath)
{
    const QFileInfo target(targetPath);
    QTemporaryFile temp(target.absolutePath() + QStringLiteral("/.") + target.fileName() + QStringLiteral(".part-XXXXXX"));
    // The file must outlive this object; the caller then owns it and has to rename or delete it.
    temp.setAutoRemove(false);
    if (!temp.open())
        throw FileSystemError(QStringLiteral("Cannot create temporary file"), target.absolutePath(), temp.errorString());
    // The XXXXXX part is filled in by open, so the name is read only afterwards.
    const QString path = temp.fileName();
    temp.close();
    return path;
}

void replaceFileWith(const QString &from, const QString &to)
{
    // QFile::rename refuses to replace an existing file; this replaces it in one step (rename(2)
    // on POSIX, MoveFileEx with replace on Windows).
    std::error_code error;
    // On POSIX a rename cannot cross file systems, so `from` has to be on the same one as `to`.
    std::filesystem::rename(std::filesystem::path(from.toStdU16String()), std::filesystem::path(to.toStdU16String()), error);
    if (error)
        throw FileSystemError(QStringLiteral("Cannot move file into place"), to, QString::fromStdString(error.message()));
}

QString moveFileToTrash(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        throw FileSystemError(QStringLiteral("Cannot delete file"), path, QStringLiteral("No such file"));
    QString where;
    if (!QFile::moveToTrash(path, &where))
        throw FileSystemError(QStringLiteral("Cannot move file to the trash"), path, file.errorString());
    return where;
}

QString replaceFileKeepingOldInTrash(const QString &from, const QString &to)
{
    QString where;
    // The old file must leave before the rename, which would overwrite it.
    if (QFileInfo::exists(to) && !QFile::moveToTrash(to, &where))
        where.clear();
    replaceFileWith(from, to);
    return where;
}

} // namespace zelvo
