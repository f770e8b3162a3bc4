// Putting a finished file in place of another: the old file survives every failed move.

#include "core/errors/app_error.h"
#include "core/platform/safe_file_write.h"
#include "support/test_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

using namespace zelvo;
using zelvo::test::readFile;

namespace {

// Returns void because ASSERT_TRUE needs that; a failed open ends this helper but not the calling
// test. The file is closed on return, so the bytes are on disk before the move starts.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

TEST(ReplaceFileWith, TheNewFileTakesTheOldOnesPlaceInOneStep)
{
    QTemporaryDir dir;
    const QString from = dir.filePath(QStringLiteral(".Plan.kmz.part-1"));
    const QString to = dir.filePath(QStringLiteral("Plan.kmz"));
    writeFile(from, "new mission");
    writeFile(to, "old mission");

    replaceFileWith(from, to);

    EXPECT_EQ(readFile(to), QByteArray("new mission"));
    EXPECT_FALSE(QFile::exists(from));
    // The source name begins with a dot, so a leftover would go unlisted without QDir::Hidden.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("Plan.kmz")});
}

// prepareSource gets the source path and leaves something there that cannot be moved onto a file,
// or nothing at all.
struct FailedMove {
    const char *name;
    std::function<void(const QString &from)> prepareSource;
};

TEST(ReplaceFileWith, AMoveThatFailsLeavesTheOldFileWhole)
{
    const QList<FailedMove> cases = {
        {"the new file is gone", [](const QString &) {}},
        {"the new file is a folder", [](const QString &from) { ASSERT_TRUE(QDir().mkpath(from)); }},
    };
    for (const FailedMove &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, so the directory made by one cannot change the result of
        // another.
        QTemporaryDir dir;
        const QString from = dir.filePath(QStringLiteral(".Plan.kmz.part-1"));
        const QString to = dir.filePath(QStringLiteral("Plan.kmz"));
        writeFile(to, "old mission");
        c.prepareSource(from);

        EXPECT_THROW(replaceFileWith(from, to), FileSystemError);

        // Throwing is not enough: the old bytes must still be readable under the target name
        // afterwards.
        EXPECT_EQ(readFile(to), QByteArray("old mission"));
    }
}

} // namespace
