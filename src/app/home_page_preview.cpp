// Previews of both lists and the background waypoint counting of device missions.
// Everything runs on the UI thread except the rendering itself (worker threads, copied bytes).
#include "app/home_page_state.h"
#include "app/preview_name_band.h"
#include "app/detached_task.h"
#include "core/kmz/kmz_archive.h"
#include "core/platform/local_path_codec.h"

#include "core/errors/app_error.h"
#include "core/errors/process_start_error.h"
#include "core/kmz/kmz_waypoint_parser.h"
#include "core/platform/preference_files.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPromise>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace zelvo {

namespace {

using PreviewBytes = std::optional<QByteArray>;
using PreviewFuture = HomePageState::PreviewFuture;

// Also the modulus of the lane counter in _runSerializedLocalPreviewRender: at most this many
// local renders run at the same time.
constexpr int kRenderLaneCount = 2;
constexpr int kMtpPreviewReadAttempts = 3;
// Multiplied by the attempt number. With three attempts the waits are 180 ms and 360 ms, and none
// follows the last attempt.
constexpr int kPreviewRetryStepMs = 180;
// Shortest time between two unforced re-checks of the same preview key.
constexpr qint64 kLazyRefreshIntervalMs = 8000;
constexpr int kBusyPauseMs = 250;
constexpr int kBatchPauseMs = 20;
constexpr int kJpegQuality = 92;

const QString kBackgroundAsset = QStringLiteral(":/asset/branding/zelvoBrideSfondoPreview.jpg");
const QString kBackgroundCacheFile = QStringLiteral("preview_bg_1200x900_v3.bin");
const QString kLocalCacheFolder = QStringLiteral("preview_cache_local_kmz");
const QString kDeviceCacheFolder = QStringLiteral("preview_cache_device_mission");
// Part of both the memory key and the disk slot of local previews, so changing this text makes the
// pictures stored under the old one unreachable and they are rendered anew.
const QString kLocalKeyTag = QStringLiteral("bundle_bg_v4");

// The future is already finished, so awaiting it delivers the value without waiting for other
// work. Used where an answer is known or where loading is not allowed yet.
PreviewFuture readyPreview(PreviewBytes value)
{
    QPromise<PreviewBytes> promise;
    promise.start();
    promise.addResult(std::move(value));
    promise.finish();
    return promise.future();
}

// Runs the (already started) task to its end and hands its result to everyone holding the future;
// then calls finished (on the UI thread; at once when the task ends without waiting).
PreviewFuture shareTask(QCoro::Task<PreviewBytes> task, std::function<void()> finished = {})
{
    // Shared between this frame and the detached coroutine, since the promise must live until the
    // task has ended, long after this function has returned.
    auto promise = std::make_shared<QPromise<PreviewBytes>>();
    promise->start();
    PreviewFuture future = promise->future();
    // The lambda captures nothing and gets all it needs as parameters. Parameters are moved into
    // the coroutine's frame, whereas captures would live in the temporary lambda object and be
    // gone after the first wait.
    runDetached([](QCoro::Task<PreviewBytes> running, std::shared_ptr<QPromise<PreviewBytes>> target,
                   std::function<void()> then) -> QCoro::Task<void> {
        PreviewBytes value;
        try {
            value = co_await std::move(running);
        } catch (...) {
            // A failed task becomes "no picture", so those holding the future get a result and not
            // an exception.
            value.reset();
        }
        // The result is published before the callback runs. The callback may clear the future in
        // an in-flight entry, and whoever holds a copy of that future must already be able to read
        // it.
        target->addResult(std::move(value));
        target->finish();
        if (then)
            then();
    }(std::move(task), promise, std::move(finished)), QStringLiteral("[PREVIEW] Preview task failed"));
    return future;
}

// The picture as a list tile shows it: scaled to cover the tile's box and cut in the middle.
QImage coverTile(const QByteArray &bytes, const QSize &size)
{
    // Worked example: a 1200x900 picture for a 160x160 tile is scaled to 213x160, then x = (213 -
    // 160) / 2 = 26 cuts the same amount from both sides. An empty size or bytes that do not
    // decode give a null image.
    QImage source;
    if (size.isEmpty() || !source.loadFromData(bytes))
        return {};
    QImage scaled = source.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const int x = (scaled.width() - size.width()) / 2;
    const int y = (scaled.height() - size.height()) / 2;
    return scaled.copy(x, y, size.width(), size.height()).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Deliberately not a coroutine: the worker's copy is made in an ordinary frame.
QFuture<QImage> startTileDecode(const QByteArray &bytes, const QSize &size)
{
    return QtConcurrent::run([bytes, size] { return coverTile(bytes, size); });
}

// The tile of a full picture, decoded off the UI thread. The full bytes are held only until the
// tile is made.
HomePageState::PreviewTileFuture tileFromPreview(PreviewFuture full, QSize size)
{
    auto promise = std::make_shared<QPromise<QImage>>();
    promise->start();
    HomePageState::PreviewTileFuture future = promise->future();
    runDetached([](PreviewFuture source, QSize pixels, std::shared_ptr<QPromise<QImage>> target) -> QCoro::Task<void> {
        QImage image;
        try {
            // Awaited as a plain future: a stand-in that never carries a result must not be read.
            co_await QFuture<void>(source);
            PreviewBytes bytes;
            if (source.resultCount() > 0)
                bytes = source.result();
            // The reference to the full picture is dropped before the wait for the decoder; the
            // worker has its own hold on the bytes.
            source = PreviewFuture();
            if (bytes && !bytes->isEmpty()) {
                QFuture<QImage> decoding = startTileDecode(*bytes, pixels);
                bytes.reset();
                image = co_await decoding;
            }
        } catch (...) {
            image = QImage();
        }
        // Reached on success and failure alike, with a null image for a failure, so a list waiting
        // for the tile is not left without an answer.
        target->addResult(image);
        target->finish();
    }(std::move(full), size, promise), QStringLiteral("[PREVIEW] Tile task failed"));
    return future;
}

// The starting value of a render lane: the first job in the lane has nothing to wait for.
QFuture<void> finishedVoidFuture()
{
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

// Writes the whole file or nothing (a reader never sees half a picture); callers ignore failures.
// Flushed but not synced to disk: this runs on the UI thread and a lost cache file is only re-made.
bool writeFileFlushed(const QString &path, const QByteArray &bytes)
{
    // The temporary lies in the same folder as the target, so the rename stays within one file
    // system and replaces an older file in one step. It is removed again when the write or the
    // rename fails.
    const QString temporary = path + QStringLiteral(".part");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    std::error_code error;
    if (written)
        std::filesystem::rename(QFile::encodeName(temporary).toStdString(), QFile::encodeName(path).toStdString(), error);
    if (!written || error) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}

std::optional<QByteArray> readWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// The picture a send puts on the device, kept beside the local preview it was made from: sending
// the same mission again sends the same bytes without decoding and re-encoding the picture. The
// record names what it was made from (the preview's digest, the format, the name band) and the
// digest of its own bytes, so a record from another preview, or one that lost bytes, is never
// sent.
const QByteArray kSendPreviewMagic = QByteArrayLiteral("zelvobridge-send-preview 1\n");

// The key is 64 hex characters long, and readSendPreview relies on that length. The file name goes
// in only when the band is drawn, so without a band a renamed mission keeps its record. The JPEG
// quality is included, so another quality makes old records miss.
QByteArray sendPreviewKey(const QByteArray &png, bool jpg, bool band, const QString &fileName)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QCryptographicHash::hash(png, QCryptographicHash::Sha256));
    hash.addData(jpg ? QByteArrayView("jpg|") : QByteArrayView("png|"));
    hash.addData(QByteArray::number(kJpegQuality) + '|');
    if (band)
        hash.addData(QByteArrayLiteral("band|") + fileName.toUtf8());
    return hash.result().toHex();
}

std::optional<QByteArray> readSendPreview(const QString &path, const QByteArray &key)
{
    const std::optional<QByteArray> record = readWholeFile(path);
    // The record is the magic line, then key and digest, each 64 hex characters and a newline,
    // then the picture. The magic is 27 bytes, so the key starts at 27, the digest at 92 and the
    // picture at 157. A record of 157 bytes or fewer holds no picture and is refused.
    const qsizetype header = kSendPreviewMagic.size() + 2 * 65;
    if (!record || record->size() <= header || !record->startsWith(kSendPreviewMagic))
        return std::nullopt;
    const QByteArrayView view(*record);
    const QByteArrayView recordKey = view.sliced(kSendPreviewMagic.size(), 64);
    const QByteArrayView digest = view.sliced(kSendPreviewMagic.size() + 65, 64);
    QByteArray bytes = record->mid(header);
    // The key tells whether the record was made from this preview with these settings, the digest
    // whether its bytes are still whole. If either differs the caller encodes the picture again.
    if (recordKey != key || digest != QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())
        return std::nullopt;
    return bytes;
}

// Keep this layout in step with the offsets in readSendPreview. The result of the write is not
// looked at: without a record the next send encodes the picture again.
void writeSendPreview(const QString &path, const QByteArray &key, const QByteArray &bytes)
{
    writeFileFlushed(path, kSendPreviewMagic + key + '\n' + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()
                               + '\n' + bytes);
}

// An empty path means that there is no disk cache. Callers test for it before they touch a file.
QString devicePreviewSlotPath(const std::optional<QString> &dir, const QString &key)
{
    if (!dir)
        return {};
    return *dir + QLatin1Char('/') + HomePageState::_stableCacheKey(key) + QStringLiteral(".bin");
}

// The connection type counts too: the same id reached over another connection is treated as
// another device.
bool sameDevice(const Device &a, const Device &b)
{
    return a.id == b.id && a.connectionType == b.connectionType;
}

} // namespace

// ---- Keys -------------------------------------------------------------------------------

QString HomePageState::_previewCacheNamespace() const
{
    // The app version is part of the device keys and of the local disk slots, so pictures stored
    // by another version are not found. That is why the loaders wait until
    // _hasResolvedAppVersion() is true.
    return QStringLiteral("preview_cache_v1|app:") + (_appVersion ? *_appVersion : QStringLiteral("unknown"));
}

QString HomePageState::_devicePreviewCachePrefix(const Device &device) const
{
    return _previewCacheNamespace() + QLatin1Char('|') + device.id + QLatin1Char(':');
}

// Leaves out the modification time on purpose: _invalidateDevicePreviewCacheForMission uses this
// text as a prefix to catch the entries of a mission whatever their time. A mission without a
// preview path is keyed by its KMZ path.
QString HomePageState::_deviceMissionPreviewCacheBaseKey(const Device &device, const Mission &mission) const
{
    return _devicePreviewCachePrefix(device) + (mission.previewPath ? *mission.previewPath : mission.kmzPath);
}

// With the time in the key, a mission rewritten on the device under a new time gets a new entry
// and a new disk slot instead of the old picture.
QString HomePageState::_deviceMissionPreviewCacheKey(const Device &device, const Mission &mission) const
{
    return _deviceMissionPreviewCacheBaseKey(device, mission) + QLatin1Char('|')
        + QString::number(mission.modifiedAt.toMSecsSinceEpoch());
}

// Without an explicit version the fingerprint known now is used, or "0" when there is none. A load
// that has already started passes the version it began with, so its key stays the same while the
// folder is scanned again.
QString HomePageState::_localPreviewRuntimeCacheKey(const QString &path, const std::optional<QString> &version) const
{
    QString v;
    if (version)
        v = *version;
    else
        v = _localMissionFingerprints.value(path, QStringLiteral("0"));
    return kLocalKeyTag + QLatin1Char('|') + path + QLatin1Char('|') + v;
}

// The fingerprint is left out here, unlike in the memory key: a changed file reuses its slot and
// overwrites the old picture. Whether the slot is current is decided by the .meta file beside it.
QString HomePageState::_localPreviewDiskSlot(const QString &path) const
{
    return _stableCacheKey(_previewCacheNamespace() + QLatin1Char('|') + kLocalKeyTag + QLatin1Char('|') + path);
}

// This is 64-bit FNV-1a over the UTF-8 bytes. The results name files on disk, so the same text
// must give the same name in every run; changing the arithmetic or the formatting orphans the
// existing slots.
QString HomePageState::_stableCacheKey(const QString &text)
{
    quint64 hash = 0xcbf29ce484222325ULL;
    for (const char byte : text.toUtf8()) {
        hash ^= static_cast<quint8>(byte);
        hash *= 0x100000001b3ULL;
    }
    const auto signedHash = static_cast<qint64>(hash);
    QString digits;
    if (signedHash < 0) {
        // The magnitude of the most negative value does not fit a signed number; take it unsigned.
        const quint64 magnitude = ~hash + 1;
        // The value is written as a signed number. A hash of all one bits reads as -1, so its
        // magnitude is 1 and the name becomes fourteen zeros followed by "-1". A minus sign before
        // 16 digits gives 17 characters, which the padding leaves uncut.
        digits = QLatin1Char('-') + QString::number(magnitude, 16);
    } else {
        digits = QString::number(signedHash, 16);
    }
    return digits.rightJustified(16, QLatin1Char('0'));
}

// Two missing values are equal, but a missing value differs from an empty array.
bool HomePageState::_bytesEqual(const std::optional<QByteArray> &a, const std::optional<QByteArray> &b)
{
    if (!a || !b)
        return !a && !b;
    return a->size() == b->size() && *a == *b;
}

// Gives the 32 raw bytes, not hex. A missing picture has no digest, which keeps it apart from an
// empty one.
std::optional<QByteArray> HomePageState::_previewDigest(const std::optional<QByteArray> &bytes)
{
    if (!bytes)
        return std::nullopt;
    return QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256);
}

// The two optionals mean different things. An empty outer one says nothing is known about the key;
// an outer one holding an empty inner one says the preview was tried and there is none, so the
// device need not be asked again.
std::optional<std::optional<QByteArray>> HomePageState::_cachedDevicePreview(const QString &key)
{
    if (auto it = _devicePreviewCache.constFind(key); it != _devicePreviewCache.constEnd())
        return *it;
    auto it = _devicePreviewOnDisk.constFind(key);
    if (it == _devicePreviewOnDisk.constEnd())
        return std::nullopt;
    // The slot must still hold the bytes it was written with (another copy of the program shares
    // the folder); otherwise nothing is known and the preview is loaded as if new.
    const QByteArray digest = *it;
    if (auto bytes = readWholeFile(devicePreviewSlotPath(_devicePreviewDiskCacheDir, key));
        bytes && _previewDigest(*bytes) == digest)
        return std::optional<QByteArray>(*bytes);
    _devicePreviewOnDisk.remove(key);
    return std::nullopt;
}

// Answers without reading a file: for a picture on disk it returns the digest noted when the slot
// was written or read. The nullopt result covers both an unknown key and a known "no preview".
std::optional<QByteArray> HomePageState::_cachedDevicePreviewDigest(const QString &key) const
{
    if (auto it = _devicePreviewCache.constFind(key); it != _devicePreviewCache.constEnd())
        return _previewDigest(*it);
    if (auto it = _devicePreviewOnDisk.constFind(key); it != _devicePreviewOnDisk.constEnd())
        return *it;
    return std::nullopt;
}

// Afterwards the key is in just one of the two maps: its digest in _devicePreviewOnDisk when the
// bytes are in the slot, or the value itself in _devicePreviewCache. Memory therefore takes the
// failures, the pictures that could not be written, and all pictures when there is no cache
// folder.
void HomePageState::_storeDevicePreview(const QString &key, const std::optional<QByteArray> &bytes)
{
    const QString path = devicePreviewSlotPath(_devicePreviewDiskCacheDir, key);
    if (bytes && !path.isEmpty() && writeFileFlushed(path, *bytes)) {
        _devicePreviewOnDisk.insert(key, *_previewDigest(bytes));
        _devicePreviewCache.remove(key);
        return;
    }
    _devicePreviewOnDisk.remove(key);
    _devicePreviewCache.insert(key, bytes);
}

// Newest first: times of 2000 and 1000 ms give -1 for the first. Equal times are settled by uuid
// and then by path, so the order does not depend on how the device listed the files.
int HomePageState::_compareDeviceMissions(const Mission &a, const Mission &b)
{
    const qint64 ta = a.modifiedAt.toMSecsSinceEpoch();
    const qint64 tb = b.modifiedAt.toMSecsSinceEpoch();
    if (ta != tb)
        return ta > tb ? -1 : 1;
    if (const int c = a.uuid.compare(b.uuid); c != 0)
        return c;
    return a.kmzPath.compare(b.kmzPath);
}

// The shared gate for reading from the device in the background. Loads and loops ask it again
// after waiting, because a transfer may have begun in the meantime.
bool HomePageState::_deviceBackgroundBusy() const
{
    return _deviceBackgroundFetchesPaused || _isSending || _isDownloading;
}

// ---- Environment ------------------------------------------------------------------------

namespace {

// A plain function that passes on the task it gets, so no coroutine frame holds on to the env
// reference. The functions inside env must still outlive the task; the render job sees to that by
// carrying its own copy.
QCoro::Task<PreviewBytes> renderPreview(const HomePageState::PreviewEnvironment &env, QByteArray kmz,
                                        PreviewBytes background, QString label)
{
    if (env.render)
        return env.render(std::move(kmz), std::move(background), std::move(label));
    return KmzWaypointParser::generatePreviewPngInBackground(std::move(kmz), std::move(background), std::move(label));
}

QDateTime previewNow(const HomePageState::PreviewEnvironment &env)
{
    return env.now ? env.now() : QDateTime::currentDateTimeUtc();
}

QCoro::Task<void> previewSleep(const HomePageState::PreviewEnvironment &env, int milliseconds)
{
    if (env.sleep)
        return env.sleep(milliseconds);
    return QCoro::sleepFor(std::chrono::milliseconds(milliseconds));
}

} // namespace

// ---- Start-up: disk caches and the shared background ------------------------------------

QCoro::Task<void> HomePageState::_initPreviewDiskCacheDir()
{
    // The two output paths are set only after both folders exist, so the caller does not end up
    // with one cache enabled and the other missing.
    auto makeDirs = [](const QString &base, QString *local, QString *device) {
        const QString l = base + QLatin1Char('/') + kLocalCacheFolder;
        const QString d = base + QLatin1Char('/') + kDeviceCacheFolder;
        if (!QDir().mkpath(l))
            throw FileSystemError(QStringLiteral("Cannot create directory"), l, std::nullopt);
        if (!QDir().mkpath(d))
            throw FileSystemError(QStringLiteral("Cannot create directory"), d, std::nullopt);
        *local = l;
        *device = d;
    };

    try {
        // When no base folder is found, control falls through to the temporary folder below, just
        // as it does after an exception. Only success leaves the function here.
        if (auto base = resolveAppSupportBaseDir([this](const QString &line) { _log(line); })) {
            QString local, device;
            makeDirs(*base, &local, &device);
            _localPreviewDiskCacheDir = local;
            _devicePreviewDiskCacheDir = device;
            _log(QStringLiteral("[PREVIEW] cache dirs ready: local=") + local + QStringLiteral(" device=") + device);
            _ensureSharedPreviewBackgroundCache(local);
            co_return;
        }
    } catch (const std::exception &e) {
        _log(QStringLiteral("[PREVIEW] cache dir init failed on app support path: ") + errorText(e));
    }

    try {
        const QString base = QDir::tempPath() + QStringLiteral("/zelvobridge_preview_cache");
        QString local, device;
        makeDirs(base, &local, &device);
        _localPreviewDiskCacheDir = local;
        _devicePreviewDiskCacheDir = device;
        _log(QStringLiteral("[PREVIEW] fallback cache dirs ready: local=") + local + QStringLiteral(" device=") + device);
        _ensureSharedPreviewBackgroundCache(local);
    } catch (const std::exception &e) {
        _log(QStringLiteral("[PREVIEW] fallback cache dir init failed: ") + errorText(e));
        // Without folders the previews still work: devicePreviewSlotPath gives an empty path and
        // the local loader skips its disk part, so pictures are kept in memory. The background is
        // loaded when the first render needs it.
        _localPreviewDiskCacheDir.reset();
        _devicePreviewDiskCacheDir.reset();
        _sharedPreviewBackgroundPng.reset();
    }
    co_return;
}

// A missing asset and an empty one both give nullopt, which sends the caller on to its fallbacks.
std::optional<QByteArray> HomePageState::_loadBundledPreviewBackgroundPng()
{
    QFile asset(kBackgroundAsset);
    if (!asset.open(QIODevice::ReadOnly)) {
        _log(QStringLiteral("[PREVIEW_BG] cannot load asset ") + kBackgroundAsset + QStringLiteral(": ")
             + asset.errorString());
        return std::nullopt;
    }
    QByteArray bytes = asset.readAll();
    if (bytes.isEmpty()) {
        _log(QStringLiteral("[PREVIEW_BG] cannot load asset ") + kBackgroundAsset + QStringLiteral(": empty file"));
        return std::nullopt;
    }
    return bytes;
}

// The sources are tried in a fixed order: the bundled asset, the copy in the cache folder, a
// generated picture. The first that has bytes wins and is shared by later renders. A failed cache
// write changes nothing for this run.
void HomePageState::_ensureSharedPreviewBackgroundCache(const QString &localCacheDir)
{
    const QString cacheFile = localCacheDir + QLatin1Char('/') + kBackgroundCacheFile;
    try {
        if (auto bundled = _loadBundledPreviewBackgroundPng()) {
            _sharedPreviewBackgroundPng = *bundled;
            _log(QStringLiteral("[PREVIEW_BG] loaded bundle asset ") + kBackgroundAsset + QStringLiteral(" (")
                 + QString::number(bundled->size()) + QStringLiteral("B)"));
            writeFileFlushed(cacheFile, *bundled);
            return;
        }
        _log(QStringLiteral("[PREVIEW_BG] bundle asset unavailable, trying cached/generated fallback."));
        if (auto cached = readWholeFile(cacheFile); cached && !cached->isEmpty()) {
            _sharedPreviewBackgroundPng = *cached;
            _log(QStringLiteral("[PREVIEW_BG] loaded cached fallback background (") + QString::number(cached->size())
                 + QStringLiteral("B)"));
            return;
        }
        const QByteArray generated = KmzWaypointParser::getOrCreateBackgroundPng();
        if (generated.isEmpty()) {
            _sharedPreviewBackgroundPng.reset();
            _log(QStringLiteral("[PREVIEW_BG] failed to build fallback background."));
            return;
        }
        _sharedPreviewBackgroundPng = generated;
        _log(QStringLiteral("[PREVIEW_BG] generated legacy fallback background (") + QString::number(generated.size())
             + QStringLiteral("B)"));
        writeFileFlushed(cacheFile, generated);
    } catch (const std::exception &e) {
        _sharedPreviewBackgroundPng.reset();
        _log(QStringLiteral("[PREVIEW_BG] error while preparing background: ") + errorText(e));
    }
}

// ---- Local previews ---------------------------------------------------------------------

QCoro::Task<std::optional<QByteArray>> HomePageState::_loadLocalPreview(LocalMission mission)
{
    co_return co_await _localPreviewFuture(mission);
}

// Requests for the same path and fingerprint share one load through the in-flight entry. Before
// the app version is known the answer is "no picture" without an entry, so that a later request
// starts the real load.
HomePageState::PreviewFuture HomePageState::_localPreviewFuture(const LocalMission &mission)
{
    if (!_hasResolvedAppVersion())
        return readyPreview(std::nullopt);
    const QString key = _localPreviewRuntimeCacheKey(mission.path);
    if (auto it = _localPreviewInFlight.constFind(key); it != _localPreviewInFlight.constEnd() && !it->released)
        return it->future;
    // A new load, or the picture read back from disk for an entry that let it go (the entry keeps
    // its tile). The entry is taken before the task starts: a disk hit ends before shareTask returns.
    const quint64 serial = ++_previewSlotSerial;
    // This reference is good only until the hash changes. The task started below may insert or
    // remove entries, which is why the entry is looked up afresh afterwards.
    PreviewSlot &slot = _localPreviewInFlight[key];
    slot.future = PreviewFuture();
    slot.released = false;
    slot.serial = serial;
    auto keptOnDisk = std::make_shared<bool>(false);
    QPointer<HomePageState> self(this);
    // The callback runs when the task has ended and lets go of the entry's future if the picture
    // is on disk. Callers are not affected, because the copy returned to them still holds the
    // result.
    PreviewFuture future = shareTask(_loadLocalPreviewInternal(mission, keptOnDisk), [self, key, serial, keptOnDisk] {
        if (self && *keptOnDisk)
            _releasePreviewBytes(self->_localPreviewInFlight, key, serial);
    });
    // A finished entry keeps answering later requests at once, unless its picture went to disk.
    if (auto it = _localPreviewInFlight.find(key); it != _localPreviewInFlight.end() && it->serial == serial
        && !it->released)
        it->future = future;
    return future;
}

// The serial ties the call to one load. If load 7 ends after load 8 has taken the same key, the
// numbers differ and the newer entry is left alone. The released mark tells the next request to
// load again instead of waiting on the empty future; the tile stays.
void HomePageState::_releasePreviewBytes(QHash<QString, PreviewSlot> &inFlight, const QString &key, quint64 serial)
{
    auto it = inFlight.find(key);
    if (it == inFlight.end() || it->serial != serial)
        return;
    it->future = PreviewFuture();
    it->released = true;
}

HomePageState::PreviewTileFuture HomePageState::_localPreviewTile(const LocalMission &mission, QSize pixelSize)
{
    if (!_hasResolvedAppVersion())
        return tileFromPreview(readyPreview(std::nullopt), pixelSize);
    // The lambda may hold mission by reference because _keptTile calls it before it returns and
    // does not store it.
    return _keptTile(_localPreviewInFlight, _localPreviewRuntimeCacheKey(mission.path), pixelSize,
                     [this, &mission] { return _localPreviewFuture(mission); });
}

// An entry keeps one tile for one size. Asking for 320x240 after 160x120 makes a new tile that
// takes the old one's place.
HomePageState::PreviewTileFuture HomePageState::_keptTile(QHash<QString, PreviewSlot> &inFlight, const QString &key,
                                                          QSize pixelSize, const std::function<PreviewFuture()> &preview)
{
    if (auto it = inFlight.constFind(key); it != inFlight.constEnd() && it->tile && it->tileSize == pixelSize)
        return *it->tile;
    PreviewTileFuture tile = tileFromPreview(preview(), pixelSize);
    // Looked up again because preview() may have added or removed the entry. When there is none,
    // the tile is still returned but not kept, and the next request makes another.
    if (auto it = inFlight.find(key); it != inFlight.end()) {
        it->tile = tile;
        it->tileSize = pixelSize;
    }
    return tile;
}

// Drops the entry's hold on the tile but keeps the entry. A list item that still holds the future
// keeps its picture, and the next request makes the tile again.
void HomePageState::_releaseLocalPreviewTile(const LocalMission &mission)
{
    if (auto it = _localPreviewInFlight.find(_localPreviewRuntimeCacheKey(mission.path)); it != _localPreviewInFlight.end()) {
        it->tile.reset();
        it->tileSize = QSize();
    }
}

// The key begins with the device, so without a selected device there is no entry to look for.
void HomePageState::_releaseDevicePreviewTile(const Mission &mission)
{
    if (!_selectedDevice)
        return;
    if (auto it = _devicePreviewInFlight.find(_deviceMissionPreviewCacheKey(*_selectedDevice, mission));
        it != _devicePreviewInFlight.end()) {
        it->tile.reset();
        it->tileSize = QSize();
    }
}

QCoro::Task<std::optional<QByteArray>> HomePageState::_loadLocalPreviewInternal(LocalMission mission,
                                                                                std::shared_ptr<bool> keptOnDisk)
{
    // A picture with a copy on disk is not kept in memory: the lists show tiles, and the few
    // places that show the full picture read it back from disk.
    auto onDisk = [keptOnDisk] {
        if (keptOnDisk)
            *keptOnDisk = true;
    };
    QPointer<HomePageState> self(this);
    const QString path = mission.path;
    const QString name = mission.fileName;
    // Fixed at the start, since a scan may change the fingerprint while the picture is rendered.
    // It is compared with the current one before the result is stored.
    const QString version = _localMissionFingerprints.value(path, QStringLiteral("0"));
    const QString key = _localPreviewRuntimeCacheKey(path, version);
    try {
        // A stored nullopt is an answer too: this version of the file has failed before and is not
        // rendered again.
        if (auto it = _localPreviewCache.constFind(key); it != _localPreviewCache.constEnd())
            co_return *it;

        const QString slot = _localPreviewDiskSlot(path);
        const std::optional<QString> cacheDir = _localPreviewDiskCacheDir;
        QString pngPath, metaPath;
        if (!cacheDir) {
            _log(QStringLiteral("[PREVIEW] disk cache disabled for ") + name + QStringLiteral(": cacheDir is null"));
        } else {
            pngPath = *cacheDir + QLatin1Char('/') + slot + QStringLiteral(".png");
            metaPath = *cacheDir + QLatin1Char('/') + slot + QStringLiteral(".meta");
            bool stale = false;
            if (QFileInfo::exists(pngPath)) {
                if (QFileInfo::exists(metaPath)) {
                    const auto meta = readWholeFile(metaPath);
                    // Only a .meta that can be read and names another fingerprint makes the slot
                    // stale. A stale picture stays on disk until the new render overwrites it.
                    if (meta && QString::fromUtf8(*meta).trimmed() != version) {
                        _log(QStringLiteral("[PREVIEW] disk cache stale ") + name + QStringLiteral(" slot=") + slot
                             + QStringLiteral(" current=") + version);
                        stale = true;
                    }
                }
                if (!stale) {
                    if (auto png = readWholeFile(pngPath)) {
                        _log(QStringLiteral("[PREVIEW] disk cache hit ") + name + QStringLiteral(" slot=") + slot
                             + QStringLiteral(" size=") + QString::number(png->size()) + QStringLiteral("B"));
                        onDisk();
                        co_return *png;
                    }
                }
            }
            _log(QStringLiteral("[PREVIEW] disk cache miss ") + name + QStringLiteral(" slot=") + slot);
        }

        QElapsedTimer readClock;
        readClock.start();
        // Through the local name codec, so that a name that is not UTF-8 still opens; and never
        // more than a mission can be.
        const std::optional<QByteArray> kmzRead = readLocalFile(path, kmz::kMaxKmzFileBytes);
        // The exception goes to the catch at the end, which notes the failure for this file, so
        // the same path with the same fingerprint answers "no picture" from memory.
        if (!kmzRead)
            throw FileSystemError(QStringLiteral("Cannot open file"), path, std::nullopt);
        const QByteArray kmz = *kmzRead;
        _log(QStringLiteral("[PREVIEW] read kmz ") + name + QStringLiteral(" size=") + QString::number(kmz.size())
             + QStringLiteral("B in ") + QString::number(readClock.elapsed()) + QStringLiteral("ms"));

        if (!_sharedPreviewBackgroundPng) {
            if (auto bundled = _loadBundledPreviewBackgroundPng()) {
                _sharedPreviewBackgroundPng = *bundled;
                _log(QStringLiteral("[PREVIEW_BG] lazy loaded bundle background (") + QString::number(bundled->size())
                     + QStringLiteral("B)."));
            } else {
                _log(QStringLiteral("[PREVIEW_BG] bundle background unavailable; fallback background will be used."));
            }
        } else {
            _log(QStringLiteral("[PREVIEW_BG] using shared background bytes (")
                 + QString::number(_sharedPreviewBackgroundPng->size()) + QStringLiteral("B)."));
        }

        QElapsedTimer renderClock;
        renderClock.start();
        const PreviewBytes background = _sharedPreviewBackgroundPng;
        const PreviewEnvironment env = previewEnvironment;
        // The job may have to wait for its lane. It carries copies of all it needs and no pointer
        // to the page, so it can run even if the page has gone. The byte arrays are implicitly
        // shared, so the copies are cheap.
        PreviewFuture rendered = _runSerializedLocalPreviewRender([env, kmz, background, name]() {
            return renderPreview(env, kmz, background, name);
        });
        const PreviewBytes png = co_await rendered;
        if (!self)
            co_return std::nullopt;
        _log(QStringLiteral("[PREVIEW] render job ") + name + QStringLiteral(" finished in ")
             + QString::number(renderClock.elapsed()) + QStringLiteral("ms"));

        if (_localMissionFingerprints.value(path, QStringLiteral("0")) != version) {
            // The file changed while it was rendered: this picture belongs to no current version.
            _localPreviewInFlight.remove(key);
            co_return std::nullopt;
        }

        bool written = false;
        if (png && cacheDir) {
            QElapsedTimer writeClock;
            writeClock.start();
            // The picture goes first, its fingerprint second. If the program ends in between, an
            // older .meta still names the old version, and the next load renders again. Both
            // writes must succeed before the picture is let go from memory.
            written = writeFileFlushed(pngPath, *png) && writeFileFlushed(metaPath, version.toUtf8());
            _log(QStringLiteral("[PREVIEW] cache write ") + name + QStringLiteral(" slot=") + slot
                 + QStringLiteral(" -> ") + QString::number(writeClock.elapsed()) + QStringLiteral("ms"));
        }
        // Only what the disk does not hold stays in memory: a failure (so it is not tried again
        // until the file changes) or a picture that could not be written.
        if (written)
            onDisk();
        else
            _localPreviewCache.insert(key, png);
        co_return png;
    } catch (const std::exception &) {
        // The fingerprint is part of this key, so the noted failure no longer applies once the
        // file has changed and been scanned.
        if (self)
            _localPreviewCache.insert(_localPreviewRuntimeCacheKey(path), std::nullopt);
        co_return std::nullopt;
    }
}

// Jobs are dealt to the lanes in turn, and each lane runs one job at a time. With two lanes, A
// goes to lane 0, B to lane 1 and C to lane 0 again; C waits for A even when B ends first.
HomePageState::PreviewFuture HomePageState::_runSerializedLocalPreviewRender(
    std::function<QCoro::Task<std::optional<QByteArray>>()> job)
{
    while (_localPreviewRenderLanes.size() < kRenderLaneCount)
        _localPreviewRenderLanes.append(finishedVoidFuture());
    const int lane = _nextLocalPreviewRenderLane % kRenderLaneCount;
    _nextLocalPreviewRenderLane = (lane + 1) % kRenderLaneCount;

    // The lane's last future is what this job waits for, and its own future takes that place
    // before the job starts. A job queued during the start therefore lines up behind this one.
    QFuture<void> previous = _localPreviewRenderLanes.at(lane);
    auto laneDone = std::make_shared<QPromise<void>>();
    laneDone->start();
    _localPreviewRenderLanes[lane] = laneDone->future();

    auto result = std::make_shared<QPromise<PreviewBytes>>();
    result->start();
    PreviewFuture future = result->future();

    QPointer<HomePageState> self(this);
    runDetached([](QPointer<HomePageState> owner, QFuture<void> waitFor, int laneIndex,
       std::function<QCoro::Task<PreviewBytes>()> work, std::shared_ptr<QPromise<void>> done,
       std::shared_ptr<QPromise<PreviewBytes>> target) -> QCoro::Task<void> {
        QElapsedTimer queued;
        queued.start();
        co_await waitFor;
        // The owner is needed only for the log. A job whose page is gone still runs and still
        // frees its lane.
        if (owner)
            owner->_log(QStringLiteral("[PREVIEW] render queue wait ") + QString::number(queued.elapsed())
                        + QStringLiteral("ms (worker=") + QString::number(laneIndex) + QStringLiteral(")"));
        PreviewBytes value;
        try {
            value = co_await work();
        } catch (...) {
            value.reset();
        }
        target->addResult(std::move(value));
        target->finish();
        // Reached after a failed job as well, since the catch above swallows the exception. If
        // this were skipped, every later job in the lane would wait for ever.
        done->finish();
    }(self, previous, lane, std::move(job), laneDone, result), QStringLiteral("[PREVIEW] Render queue failed"));
    return future;
}

// ---- Device previews --------------------------------------------------------------------

QCoro::Task<std::optional<QByteArray>> HomePageState::_loadPreview(Mission mission)
{
    co_return co_await _devicePreviewFuture(mission);
}

// Answers from the entry in flight, then from the cache, and starts a load from the device only
// when no transfer or pause is in the way. Without a selected device or a known app version the
// answer is "no picture" and nothing is noted.
HomePageState::PreviewFuture HomePageState::_devicePreviewFuture(const Mission &mission)
{
    if (!_hasResolvedAppVersion() || !_selectedDevice)
        return readyPreview(std::nullopt);
    const Device device = *_selectedDevice;
    const QString key = _deviceMissionPreviewCacheKey(device, mission);
    if (auto it = _devicePreviewInFlight.find(key); it != _devicePreviewInFlight.end()) {
        if (!it->released)
            return it->future;
        // Served before and let go to its disk slot: read back, as the entry answered before.
        if (auto cached = _cachedDevicePreview(key))
            return readyPreview(*cached);
        _devicePreviewInFlight.erase(it);
    }
    // While the device is busy only the cache answers. No entry is made, so a preview missing now
    // is asked for again by a later request instead of being taken as absent.
    if (_deviceBackgroundBusy())
        return readyPreview(_cachedDevicePreview(key).value_or(std::nullopt));
    // The task may drop its own entry before it first waits (a load without a mission service,
    // a re-check that found new bytes); the entry is kept only while the task still stands for
    // the key. The stand-in entry marks the key as taken while the task starts.
    const quint64 serial = ++_previewSlotSerial;
    PreviewSlot standIn;
    standIn.serial = serial;
    _devicePreviewInFlight.insert(key, standIn);
    QPointer<HomePageState> self(this);
    // Once answered, bytes that are safe in their slot are not kept by the entry either.
    PreviewFuture future = shareTask(_loadPreviewInternal(device, mission, key, _devicePreviewGeneration),
                                     [self, key, serial] {
                                         if (self && self->_devicePreviewOnDisk.contains(key))
                                             _releasePreviewBytes(self->_devicePreviewInFlight, key, serial);
                                     });
    if (auto it = _devicePreviewInFlight.find(key); it != _devicePreviewInFlight.end() && it->serial == serial
        && !it->released)
        it->future = future;
    return future;
}

HomePageState::PreviewTileFuture HomePageState::_devicePreviewTile(const Mission &mission, QSize pixelSize)
{
    if (!_hasResolvedAppVersion() || !_selectedDevice)
        return tileFromPreview(readyPreview(std::nullopt), pixelSize);
    // Only a tile made from the key's own entry is kept: while a transfer runs, the answer comes
    // from the cache without an entry, and the tile is made again once the entry exists.
    return _keptTile(_devicePreviewInFlight, _deviceMissionPreviewCacheKey(*_selectedDevice, mission), pixelSize,
                     [this, &mission] { return _devicePreviewFuture(mission); });
}

// Tries the cache, then the disk slot, then the device. The generation is the one current when the
// load began; a pause raises the member, and a load that sees the difference gives up without
// noting "no preview".
QCoro::Task<std::optional<QByteArray>> HomePageState::_loadPreviewInternal(Device device, Mission mission, QString key,
                                                                           int generation)
{
    QPointer<HomePageState> self(this);
    // The order of the tests matters: the members may be read only once self is known to be alive.
    auto isStale = [&]() { return !self || generation != _devicePreviewGeneration || _deviceBackgroundBusy(); };
    // With the entry gone the next request starts a new load. Otherwise the empty answer of a load
    // that was cut short would stand for this key.
    auto dropInFlight = [&]() {
        if (self)
            _devicePreviewInFlight.remove(key);
    };

    if (isStale()) {
        dropInFlight();
        co_return self ? _cachedDevicePreview(key).value_or(std::nullopt) : std::nullopt;
    }
    if (auto cached = _cachedDevicePreview(key)) {
        const PreviewBytes value = *cached;
        // The cached picture is shown at once and compared with the device later. The digest of
        // what was served lets that check tell new bytes from the same ones.
        _scheduleLazyPreviewRefresh(key, _previewDigest(value), device, mission);
        co_return value;
    }
    const auto service = _missionServiceForDevice(device);
    if (!service) {
        dropInFlight();
        co_return std::nullopt;
    }
    const QString slotPath = devicePreviewSlotPath(_devicePreviewDiskCacheDir, key);
    // The slot may have been written by an earlier run and not be in the map yet. Its bytes are
    // served and their digest noted, so later requests find them through _cachedDevicePreview, and
    // the scheduled check replaces them if the device has others.
    if (!slotPath.isEmpty() && QFileInfo::exists(slotPath)) {
        if (isStale()) {
            dropInFlight();
            co_return std::nullopt;
        }
        if (auto bytes = readWholeFile(slotPath)) {
            const std::optional<QByteArray> digest = _previewDigest(*bytes);
            _devicePreviewOnDisk.insert(key, *digest);
            _devicePreviewCache.remove(key);
            _scheduleLazyPreviewRefresh(key, digest, device, mission);
            co_return *bytes;
        }
    }

    const int attempts = device.connectionType == ConnectionType::mtp ? kMtpPreviewReadAttempts : 1;
    const PreviewEnvironment env = previewEnvironment;
    PreviewBytes bytes;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // Asked before every attempt, because a transfer or a pause may have begun during the read
        // or the wait before it.
        if (isStale()) {
            dropInFlight();
            co_return std::nullopt;
        }
        PreviewBytes read;
        try {
            if (env.readDevicePreview)
                read = co_await env.readDevicePreview(device, mission);
            else
                read = co_await service->loadPreviewBytes(device, mission);
        } catch (const ProcessStoppedError &) {
            // Another device was chosen and the entry is gone: "no preview" must not be kept.
            co_return std::nullopt;
        } catch (const std::exception &) {
            read.reset();
        }
        if (!self)
            co_return std::nullopt;
        if (read && !read->isEmpty()) {
            bytes = read;
            break;
        }
        // Over MTP the waits grow, 180 ms after the first failure and 360 ms after the second.
        // Other connections have a single attempt and do not wait here.
        if (attempt < attempts) {
            co_await previewSleep(env, attempt * kPreviewRetryStepMs);
            if (!self)
                co_return std::nullopt;
        }
    }

    if (bytes) {
        _storeDevicePreview(key, bytes);
        co_return bytes;
    }
    // After the last attempt the missing preview is noted in memory, so scrolling past the mission
    // does not read the device each time. New bytes from a refresh or a seeded preview replace the
    // note.
    _storeDevicePreview(key, std::nullopt);
    if (device.connectionType == ConnectionType::iosAfc)
        _log(QStringLiteral("Preview load failed for ") + mission.uuid + QStringLiteral(" (")
             + (mission.previewPath ? *mission.previewPath : QStringLiteral("-")) + QStringLiteral(")"));
    co_return std::nullopt;
}

// Returns true when a check was started. For one key, a check at 0 ms blocks an unforced one at
// 5000 ms but not one at 8000 ms. Forcing skips this interval but not the tests for a busy device,
// a missing preview or a check already scheduled.
bool HomePageState::_scheduleLazyPreviewRefresh(const QString &key, const std::optional<QByteArray> &servedDigest,
                                                const Device &device, const Mission &mission, bool force)
{
    if (!mission.hasPreview || !mission.previewPath || _deviceBackgroundBusy()
        || _lazyPreviewRefreshScheduled.contains(key))
        return false;
    const QDateTime now = previewNow(previewEnvironment);
    if (!force) {
        if (auto it = _lazyPreviewLastRefreshAt.constFind(key); it != _lazyPreviewLastRefreshAt.constEnd()
            && it->msecsTo(now) < kLazyRefreshIntervalMs)
            return false;
    }
    // Noted before the task starts. The task may end without waiting and remove the key itself;
    // inserted afterwards, the key would stay behind and block further checks.
    _lazyPreviewRefreshScheduled.insert(key);
    _lazyPreviewLastRefreshAt.insert(key, now);
    runDetached(_runLazyPreviewRefresh(key, servedDigest, device, mission, _devicePreviewGeneration), QStringLiteral("[PREVIEW] Lazy preview refresh failed"));
    return true;
}

QCoro::Task<void> HomePageState::_runLazyPreviewRefresh(QString key, std::optional<QByteArray> servedDigest, Device device,
                                                        Mission mission, int generation)
{
    QPointer<HomePageState> self(this);
    try {
        // The generation and the busy state are tested before the read and again after it, so
        // bytes that arrive after a pause or during a transfer are dropped.
        if (generation == _devicePreviewGeneration && !_deviceBackgroundBusy()) {
            const PreviewEnvironment env = previewEnvironment;
            const auto service = _missionServiceForDevice(device);
            PreviewBytes fresh;
            if (env.readDevicePreview)
                fresh = co_await env.readDevicePreview(device, mission);
            else if (service)
                fresh = co_await service->loadPreviewBytes(device, mission);
            if (!self)
                co_return;
            // Equal digests stand for equal bytes (SHA-256).
            if (generation == _devicePreviewGeneration && !_deviceBackgroundBusy() && fresh && !fresh->isEmpty()
                && _previewDigest(fresh) != servedDigest) {
                // The new bytes are stored first. Removing the entry then drops the old future and
                // its tile, and the repaint lets the lists ask again and find the new picture in
                // the cache.
                _storeDevicePreview(key, fresh);
                _devicePreviewInFlight.remove(key);
                _repaint();
                _log(QStringLiteral("Preview cache refreshed from device for ") + mission.uuid + QStringLiteral("."));
            }
        }
    } catch (const std::exception &e) {
        if (self)
            _log(QStringLiteral("Lazy preview refresh failed for ") + mission.uuid + QStringLiteral(": ") + errorText(e));
    }
    // Also reached after a failure or when nothing had changed, so that the key can be scheduled
    // again.
    if (self)
        _lazyPreviewRefreshScheduled.remove(key);
}

void HomePageState::_triggerForcedLazyPreviewRefreshForMissions(const Device &device, const QList<Mission> &missions)
{
    if (_deviceBackgroundBusy())
        return;
    int scheduled = 0;
    for (const Mission &mission : missions) {
        if (!mission.hasPreview || !mission.previewPath)
            continue;
        const QString key = _deviceMissionPreviewCacheKey(device, mission);
        // Only the digest is needed, so no picture is read from disk. For a key without one the
        // digest is nullopt, and whatever non-empty bytes the device gives count as new.
        if (_scheduleLazyPreviewRefresh(key, _cachedDevicePreviewDigest(key), device, mission, true))
            ++scheduled;
    }
    if (scheduled > 0)
        _log(QStringLiteral("Forced lazy preview refresh scheduled for ") + QString::number(scheduled)
             + QStringLiteral(" mission(s)."));
}

void HomePageState::_seedDevicePreviewCacheForMission(const Device &device, const Mission &mission,
                                                      const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    const QString key = _deviceMissionPreviewCacheKey(device, mission);
    _storeDevicePreview(key, bytes);
    // Puts a finished answer in place of the entry, so the next request gets these bytes without
    // reading the device. The key holds the mission's modification time, so pass the mission as
    // the list will show it.
    _devicePreviewInFlight.insert(key, readyPreview(bytes));
}

// Matching by the base key catches the mission's entries under every modification time. The full
// keys are collected while the maps are cleared, because slot files are named by a hash and cannot
// be found by prefix.
void HomePageState::_invalidateDevicePreviewCacheForMission(const Device &device, const Mission &mission)
{
    const QString base = _deviceMissionPreviewCacheBaseKey(device, mission);
    QStringList removed;
    for (auto it = _devicePreviewCache.begin(); it != _devicePreviewCache.end();) {
        if (it.key().startsWith(base)) {
            removed.append(it.key());
            it = _devicePreviewCache.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = _devicePreviewOnDisk.begin(); it != _devicePreviewOnDisk.end();) {
        if (it.key().startsWith(base)) {
            removed.append(it.key());
            it = _devicePreviewOnDisk.erase(it);
        } else {
            ++it;
        }
    }
    _devicePreviewInFlight.removeIf([&](auto it) { return it.key().startsWith(base); });
    // Without the old time stamp the next check does not have to wait out the interval.
    _lazyPreviewLastRefreshAt.removeIf([&](auto it) { return it.key().startsWith(base); });
    _lazyPreviewRefreshScheduled.removeIf([&](const QString &k) { return k.startsWith(base); });
    for (const QString &key : removed) {
        const QString path = devicePreviewSlotPath(_devicePreviewDiskCacheDir, key);
        if (!path.isEmpty() && QFileInfo::exists(path))
            QFile::remove(path);
    }
    _log(QStringLiteral("Device preview cache invalidated for mission ") + mission.uuid + QStringLiteral("."));
}

QCoro::Task<std::optional<QByteArray>> HomePageState::_buildDevicePreviewBytesFromLocalKmz(LocalMission mission,
                                                                                           QString extension)
{
    try {
        const PreviewBytes png = co_await _loadLocalPreview(mission);
        if (!png || png->isEmpty())
            co_return std::nullopt;
        // An empty extension means JPEG, and "JPG" or " jpeg " count as JPEG too. Whatever else is
        // asked for is encoded as PNG.
        QString ext = extension.trimmed().toLower();
        if (ext.isEmpty())
            ext = QStringLiteral("jpg");
        const bool jpg = ext == QStringLiteral("jpg") || ext == QStringLiteral("jpeg");
        const bool band = _writeMissionNameOnDevicePreview;
        // A PNG without a name band is the local preview itself, so it is returned without
        // decoding or a record on disk.
        if (!jpg && !band)
            co_return png;
        // Each mission has one record beside its preview. Switching the band or the format changes
        // the key, so the old record misses and is overwritten.
        const QString keptPath = _localPreviewDiskCacheDir
            ? *_localPreviewDiskCacheDir + QLatin1Char('/') + _localPreviewDiskSlot(mission.path) + QStringLiteral(".send")
            : QString();
        const QByteArray key = sendPreviewKey(*png, jpg, band, mission.fileName);
        if (!keptPath.isEmpty()) {
            if (auto kept = readSendPreview(keptPath, key))
                co_return kept;
        }
        QImage image;
        if (!image.loadFromData(*png, "PNG"))
            co_return std::nullopt;
        if (band)
            image = withMissionNameBand(image, mission.fileName);
        QByteArray encoded;
        QBuffer out(&encoded);
        out.open(QIODevice::WriteOnly);
        // JPEG has no transparency, so the picture is brought to a format without an alpha channel
        // first.
        if (!jpg ? !image.save(&out, "PNG")
                 : !image.convertToFormat(QImage::Format_RGB32).save(&out, "JPEG", kJpegQuality))
            co_return std::nullopt;
        if (!keptPath.isEmpty())
            writeSendPreview(keptPath, key, encoded);
        co_return encoded;
    } catch (...) {
        co_return std::nullopt;
    }
}

// ---- Device mission list updates and background counting ---------------------------------

void HomePageState::_upsertDeviceMission(const Mission &mission, bool select)
{
    // The KMZ path identifies a mission: a known one is replaced, a new one appended, and the list
    // sorted again as the time may have changed. A selected mission is renewed even when select is
    // false, so the selection does not keep old counts.
    QList<Mission> updated = _missions;
    auto it = std::find_if(updated.begin(), updated.end(), [&](const Mission &m) { return m.kmzPath == mission.kmzPath; });
    if (it != updated.end())
        *it = mission;
    else
        updated.append(mission);
    std::stable_sort(updated.begin(), updated.end(),
                     [](const Mission &a, const Mission &b) { return _compareDeviceMissions(a, b) < 0; });
    _missions = updated;
    if (select || (_selectedMission && _selectedMission->kmzPath == mission.kmzPath))
        _selectedMission = mission;
    _repaint();
}

namespace {
// The parameters are taken by value because several of these tasks run at once while the caller
// waits; the shared pointer keeps the service alive until the read has ended.
QCoro::Task<Mission> countedMission(HomePageState::PreviewEnvironment env, std::shared_ptr<MissionService> service,
                                    Device device, Mission mission)
{
    if (env.countWaypoints)
        co_return mission.withWaypointCount(co_await env.countWaypoints(device, mission));
    co_return co_await service->loadKmzFactsForMission(device, mission);
}
} // namespace

void HomePageState::_startMissionWaypointBackground(const Device &device)
{
    if (!_missionServiceForDevice(device))
        return;
    // Raising the number ends a loop that is still running: if it was started with 3 and the
    // member is now 4, it stops at its next test. Only the newest loop goes on.
    const int generation = ++_missionWaypointBackgroundGeneration;
    runDetached(_runMissionWaypointBackground(device, generation), QStringLiteral("[UI] Background waypoint counting failed"));
}

// Counts the missions in small batches until none is left, the device changes or the generation
// moves on. Between batches it looks at the list afresh, so missions added meanwhile are included.
QCoro::Task<void> HomePageState::_runMissionWaypointBackground(Device device, int generation)
{
    QPointer<HomePageState> self(this);
    const int batchSize = device.connectionType == ConnectionType::iosAfc ? 2 : 4;
    const PreviewEnvironment env = previewEnvironment;
    const auto service = _missionServiceForDevice(device);
    // The modification time is part of the key, so a mission rewritten under a new time is counted
    // again.
    auto countKey = [&](const Mission &m) {
        return connectionTypeName(device.connectionType) + QLatin1Char(':') + device.id + QLatin1Char(':') + m.kmzPath
            + QLatin1Char(':') + QString::number(m.modifiedAt.toMSecsSinceEpoch());
    };

    while (self && _missionWaypointBackgroundGeneration == generation) {
        if (!_selectedDevice || !sameDevice(*_selectedDevice, device))
            co_return;
        // A load or a transfer does not end the loop; it looks again every 250 ms and carries on
        // afterwards.
        if (_isLoadingMissions || _deviceBackgroundBusy()) {
            co_await previewSleep(env, kBusyPauseMs);
            continue;
        }
        QList<Mission> batch;
        for (const Mission &m : std::as_const(_missions)) {
            if (batch.size() >= batchSize)
                break;
            if (!m.waypointCount && !_missionWaypointCountsDone.contains(countKey(m)))
                batch.append(m);
        }
        if (batch.isEmpty())
            co_return;
        // Marked before the reads. A mission that cannot be read would otherwise be picked again
        // for every batch, and the loop would not come to its end.
        for (const Mission &m : std::as_const(batch))
            _missionWaypointCountsDone.insert(countKey(m));

        // All of the batch at once; each read is awaited in turn. The one read of each KMZ gives
        // both its count and its digest (the mission's name hangs on the digest).
        std::vector<QCoro::Task<Mission>> reads;
        for (const Mission &m : std::as_const(batch))
            reads.push_back(countedMission(env, service, device, m));
        // Gets one element per read, empty for a failure, so that index i means the same mission
        // here and in batch.
        QList<std::optional<Mission>> counted;
        for (size_t i = 0; i < reads.size(); ++i) {
            std::optional<Mission> result;
            QString failure;
            try {
                result = co_await std::move(reads[i]);
            } catch (const ProcessStoppedError &) {
                // another device was chosen; the loop ends below
            } catch (const std::exception &e) {
                failure = errorText(e);
            }
            if (!failure.isEmpty() && self)
                _log(QStringLiteral("Waypoint count load failed for ") + batch[i].uuid + QStringLiteral(" (")
                     + batch[i].kmzPath + QStringLiteral("): ") + failure);
            counted.append(result);
        }
        if (!self || _missionWaypointBackgroundGeneration != generation)
            co_return;
        if (!_isLoadingMissions && !_deviceBackgroundBusy()) {
            for (int i = 0; i < batch.size(); ++i) {
                // A digest without a count is worth taking over as well, since the look-up of the
                // mission's name needs the digest alone.
                if (counted[i] && (counted[i]->waypointCount || !counted[i]->kmzSha256.isEmpty()))
                    _upsertDeviceMission(*counted[i], false);
            }
            co_await previewSleep(env, kBatchPauseMs);
        } else {
            co_await previewSleep(env, kBusyPauseMs);
        }
    }
}

// ---- Pause and resume -------------------------------------------------------------------

void HomePageState::_pauseDeviceBackgroundFetches()
{
    // The flag keeps new device work from starting, and the two raised numbers make running loops
    // and loads give up at their next test. A read already under way is not broken off. Clearing
    // the scheduled keys lets them be scheduled again after the pause.
    _deviceBackgroundFetchesPaused = true;
    ++_missionWaypointBackgroundGeneration;
    ++_devicePreviewGeneration;
    _lazyPreviewRefreshScheduled.clear();
    _log(QStringLiteral("Device background fetches paused."));
}

// Clears the pause in every case but restarts the counting only with a device selected and no list
// load or transfer running. Previews need no restart, because they are loaded when a list asks for
// them.
void HomePageState::_resumeMissionWaypointBackgroundForSelectedDevice()
{
    if (_deviceBackgroundFetchesPaused)
        _log(QStringLiteral("Device background fetches resumed."));
    _deviceBackgroundFetchesPaused = false;
    if (_deviceBackgroundWorkEnabled && _selectedDevice && !_isLoadingMissions && !_isSending && !_isDownloading)
        _startMissionWaypointBackground(*_selectedDevice);
}

// Stops the counting alone. The preview generation is left as it is, so previews go on loading.
void HomePageState::_pauseMissionWaypointBackground()
{
    ++_missionWaypointBackgroundGeneration;
}

} // namespace zelvo
