#pragma once
// Writing a file in the user's folders without ever leaving half a file behind: the content
// goes to a temporary file next to the target and replaces it in one rename.

#include <QByteArray>
#include <QString>

namespace zelvo {

// Replaces `path` with `bytes` through a temporary sibling. Throws FileSystemError on failure;
// the previous file (if any) is then untouched.
void writeFileReplacing(const QString &path, const QByteArray &bytes);

// A new empty file in the target's folder whose name hides it from the mission scan
// ("." + target name + ".part-XXXXXX"). Throws FileSystemError when it cannot be made.
QString createTemporarySibling(const QString &targetPath);

// Renames `from` onto `to`, replacing an existing `to` in one step. Throws FileSystemError.
void replaceFileWith(const QString &from, const QString &to);

// Moves a file to the desktop trash; answers where it went (empty when the platform does not
// tell). Throws FileSystemError when the file cannot be moved (it is then left where it is).
QString moveFileToTrash(const QString &path);

// Puts `from` at `to`; an existing `to` goes to the trash first rather than being lost. When the
// trash cannot take it, `to` is replaced in one rename as replaceFileWith does. Answers where the
// old file went (empty when there was none or the trash gave no path).
QString replaceFileKeepingOldInTrash(const QString &from, const QString &to);

} // namespace zelvo
