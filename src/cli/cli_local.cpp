// zelvobridge-cli local-scan: the local mission library's scan from a terminal, with the same
// walk, inspection, badges and order as the main window's right-hand panel.

#include "cli/cli_commands.h"
#include "cli/terminal_text.h"

#include "core/async/sync_wait.h"
#include "core/errors/app_error.h"
#include "core/missions/local_mission_scanner.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <exception>

namespace zelvo::cli {

namespace {

// The fingerprint comes in as a separate argument because the scan result holds it in a map keyed
// by path, not in LocalMission. An unknown waypoint count or folder badge is written as null
// instead of being left out, so a reader finds the same keys in every object.
QJsonObject toJson(const LocalMission &mission, const QString &fingerprint)
{
    QJsonObject object;
    object.insert(QStringLiteral("fileName"), mission.fileName);
    object.insert(QStringLiteral("path"), mission.path);
    object.insert(QStringLiteral("modifiedAt"), mission.modifiedAt.toString(Qt::ISODateWithMs));
    object.insert(QStringLiteral("waypointCount"),
                  mission.waypointCount ? QJsonValue(*mission.waypointCount) : QJsonValue(QJsonValue::Null));
    object.insert(QStringLiteral("directoryBadge"),
                  mission.directoryBadge ? QJsonValue(*mission.directoryBadge) : QJsonValue(QJsonValue::Null));
    object.insert(QStringLiteral("fingerprint"), fingerprint);
    return object;
}

// Works in two passes, since a column's width is known only after its longest cell has been seen.
// Rows keep the order of the list they are given; nothing is sorted here.
void printTable(const QList<LocalMission> &missions, QTextStream &out)
{
    const QStringList header{QStringLiteral("MODIFIED"), QStringLiteral("WAYPOINTS"), QStringLiteral("FOLDER"),
                             QStringLiteral("FILE")};
    QList<QStringList> rows{header};
    for (const auto &m : missions) {
        // Folder and file names pass through terminalField before the widths are measured, so the
        // padding fits the text that is really printed.
        rows.append({m.modifiedAt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                     m.waypointCount ? QString::number(*m.waypointCount) : QStringLiteral("-"),
                     terminalField(m.directoryBadge.value_or(QStringLiteral("-"))), terminalField(m.fileName)});
    }
    QList<qsizetype> widths(header.size(), 0);
    for (const auto &row : rows)
        for (qsizetype c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    for (const auto &row : rows) {
        QString line;
        // Two blanks separate the columns: a FOLDER column holding only "-" is 6 wide because of
        // its header and is padded to 8. The last cell gets no padding, so lines do not end in
        // blanks.
        for (qsizetype c = 0; c < row.size(); ++c)
            line += c + 1 < row.size() ? row[c].leftJustified(widths[c] + 2) : row[c];
        out << line << "\n";
    }
    out << missions.size() << (missions.size() == 1 ? " mission\n" : " missions\n");
}

// Returns 2 for a wrong command line, 1 for a missing folder or a failed scan, and 0 otherwise,
// even when no mission was found.
int runLocalScan(const QStringList &args, QTextStream &out, QTextStream &err)
{
    bool recursive = true;
    bool json = false;
    QString folder;
    for (const QString &arg : args) {
        if (arg == QStringLiteral("--no-subfolders")) {
            recursive = false;
        } else if (arg == QStringLiteral("--json")) {
            json = true;
        } else if (arg.startsWith(QStringLiteral("--")) || !folder.isEmpty()) {
            // A second folder ends here too, because the first one has already filled the
            // variable.
            err << "local-scan: unexpected argument '" << arg << "'\n";
            return 2;
        } else {
            folder = arg;
        }
    }
    if (folder.isEmpty()) {
        err << "Usage: zelvobridge-cli local-scan FOLDER [--no-subfolders] [--json]\n";
        return 2;
    }
    // The path is made absolute and cleaned before the checks, so "/tmp/.." reaches the root test
    // below as "/".
    folder = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    if (!QFileInfo(folder).isDir()) {
        err << "Local folder does not exist: " << folder << "\n";
        return 1;
    }
    if (recursive && localpath::isRootDirectoryPath(folder)) {
        err << "Disk root selected as missions folder. Subfolders will not be scanned.\n";
        recursive = false;
    }

    LocalScanResult result;
    try {
        result = syncWait(LocalMissionScanner::scan(folder, recursive));
    } catch (const std::exception &e) {
        err << "Local mission scan error: " << errorText(e) << "\n";
        return 1;
    }
    // Log lines go to the error stream, which leaves the output stream with nothing but missions
    // for a script to read.
    for (const QString &line : result.logLines)
        err << line << "\n";
    if (json) {
        // Writes one compact object per line and no enclosing array, so an empty folder prints
        // nothing at all in this mode.
        for (const auto &mission : result.missions) {
            out << QJsonDocument(toJson(mission, result.fingerprints.value(mission.path))).toJson(QJsonDocument::Compact)
                << "\n";
        }
    } else {
        printTable(result.missions, out);
    }
    return 0;
}

// Initialising this constant is what registers the command, before main starts; its value is not
// read here.
const bool registered = registerCommand({
    QStringLiteral("local-scan"),
    QStringLiteral("local-scan FOLDER [--no-subfolders] [--json]   list the KMZ missions of a folder, newest first"),
    runLocalScan,
});

} // namespace

} // namespace zelvo::cli
