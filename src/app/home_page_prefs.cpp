// The one-value preference files: resolved once at start-up, read once, and rewritten whole
// (atomically) on every change. Memory stays authoritative when a file cannot be read or written.
#include "app/home_page_state.h"

#include "core/platform/preference_files.h"

#include <QFileInfo>

namespace zelvo {

namespace {
const QString kUiModeFile = QStringLiteral("ui_mode.txt");
const QString kAutoUsbRefreshFile = QStringLiteral("auto_usb_refresh.txt");
const QString kLocalMissionSubfoldersFile = QStringLiteral("local_mission_subfolders.txt");

// The file's whole text, or nullopt when there is no file, it does not exist or cannot be read.
std::optional<QString> readExistingPreference(const std::optional<QString> &file)
{
    if (!file || !QFileInfo::exists(*file))
        return std::nullopt;
    return readPreferenceText(*file);
}

std::optional<bool> parseUiMode(const QString &text)
{
    const QString value = text.trimmed().toLower();
    if (value == QStringLiteral("smart"))
        return true;
    if (value == QStringLiteral("nerd"))
        return false;
    return std::nullopt;
}

QString onOff(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

void writeIfResolved(const std::optional<QString> &file, const QString &text)
{
    // A failed write is not reported: the next change simply tries again.
    if (file)
        writePreferenceText(*file, text);
}
} // namespace

std::optional<QString> HomePageState::_resolveAppSupportBaseDir()
{
    return resolveAppSupportBaseDir([this](const QString &line) { _log(line); });
}

std::optional<QString> HomePageState::_resolvePreferenceFile(const QString &fileName)
{
    return resolvePreferenceFile(fileName, [this](const QString &line) { _log(line); });
}

QCoro::Task<void> HomePageState::_initUiModePreferenceFile()
{
    _uiModePreferenceFile = _resolvePreferenceFile(kUiModeFile);
    co_return;
}

QCoro::Task<void> HomePageState::_initAutoUsbRefreshPreferenceFile()
{
    _autoUsbRefreshPreferenceFile = _resolvePreferenceFile(kAutoUsbRefreshFile);
    co_return;
}

QCoro::Task<void> HomePageState::_initLocalMissionSubfoldersPreferenceFile()
{
    _localMissionSubfoldersPreferenceFile = _resolvePreferenceFile(kLocalMissionSubfoldersFile);
    co_return;
}

QCoro::Task<void> HomePageState::_loadPersistedUiModePreference()
{
    const auto text = readExistingPreference(_uiModePreferenceFile);
    if (!text)
        co_return;
    const auto smart = parseUiMode(*text);
    if (!smart || *smart == _smartMode)
        co_return;
    _smartMode = *smart;
    if (_smartMode)
        _showLogs = false;
    if (_mounted)
        _repaint();
}

QCoro::Task<void> HomePageState::_loadPersistedAutoUsbRefreshPreference()
{
    const auto text = readExistingPreference(_autoUsbRefreshPreferenceFile);
    if (!text)
        co_return;
    const auto on = parseOnOffPreference(*text);
    if (!on || *on == _autoUsbRefreshEnabled)
        co_return;
    _autoUsbRefreshEnabled = *on;
    if (_mounted)
        _repaint();
}

QCoro::Task<void> HomePageState::_loadPersistedLocalMissionSubfoldersPreference()
{
    const auto text = readExistingPreference(_localMissionSubfoldersPreferenceFile);
    if (!text)
        co_return;
    const auto on = parseOnOffPreference(*text);
    if (!on || *on == _includeLocalMissionSubfolders)
        co_return;
    _includeLocalMissionSubfolders = *on;
    if (_mounted)
        _repaint();
}

void HomePageState::_initCounterFromPreferenceFile(const QString &fileName, int &counter, std::optional<QString> &file)
{
    counter = 0;
    file = _resolvePreferenceFile(fileName);
    if (!file || !QFileInfo::exists(*file))
        return;
    const auto text = readPreferenceText(*file);
    if (!text) {
        // A counter file that exists but cannot be read would be overwritten by the next
        // increment with a count that started again from 0: leave it alone instead.
        file.reset();
        return;
    }
    counter = parseCounterPreference(*text);
}

void HomePageState::_persistCounter(const std::optional<QString> &file, int value)
{
    writeIfResolved(file, QString::number(value));
}

void HomePageState::_persistUiModePreference()
{
    writeIfResolved(_uiModePreferenceFile, _smartMode ? QStringLiteral("smart") : QStringLiteral("nerd"));
}

void HomePageState::_persistAutoUsbRefreshPreference()
{
    writeIfResolved(_autoUsbRefreshPreferenceFile, onOff(_autoUsbRefreshEnabled));
}

void HomePageState::_persistLocalMissionSubfoldersPreference()
{
    writeIfResolved(_localMissionSubfoldersPreferenceFile, onOff(_includeLocalMissionSubfolders));
}

void HomePageState::_persistLocalFolderPath(const QString &path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return;
    writeIfResolved(_localFolderPreferenceFile, trimmed);
}

} // namespace zelvo
