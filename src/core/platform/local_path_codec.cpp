/*
 * Converts file names between bytes and QString without loss, and reads files named that way.
 * decodeLocalPath steps through the bytes with validUtf8SequenceLength, copies valid runs and
 * turns each remaining byte into a lone low surrogate. encodeLocalPath reverses this, and
 * readLocalFile uses it to get the name it opens. The pair depends on the validator refusing
 * encoded surrogates; otherwise a decoded name could hold an escape that stands for no single
 * byte.
 */
#include "core/platform/local_path_codec.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvo {

int validUtf8SequenceLength(const unsigned char *p, const unsigned char *end)
{
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    int extra;
    quint32 cp;
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // The lead byte and its followers must all fit: with extra at 2, three bytes must remain. This
    // keeps the loop below inside the buffer.
    if (end - p <= extra)
        return 0;
    for (int i = 1; i <= extra; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms by value: E0 80 80 gives 0, which is below 0x800.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return extra + 1;
}

bool isValidUtf8(const QByteArray &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const auto *end = p + bytes.size();
    while (p < end) {
        const int n = validUtf8SequenceLength(p, end);
        if (n == 0)
            return false;
        p += n;
    }
    return true;
}

namespace {

bool isEscapedByte(char16_t c)
{
    return c >= 0xDC80 && c <= 0xDCFF;
}

} // namespace

QString decodeLocalPath(const QByteArray &bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const auto *end = p + bytes.size();
    QString out;
    out.reserve(bytes.size());
    const unsigned char *run = p;
    while (p < end) {
        const int n = validUtf8SequenceLength(p, end);
        if (n > 0) {
            p += n;
            continue;
        }
        out += QString::fromUtf8(reinterpret_cast<const char *>(run), p - run);
        // Bytes below 0x80 are always valid, so only 0x80 to 0xFF get here: 0xFF becomes U+DCFF.
        out += QChar(char16_t(0xDC00 + *p));
        // Skips one byte only, so a valid sequence right after a bad byte is still recognised.
        ++p;
        run = p;
    }
    out += QString::fromUtf8(reinterpret_cast<const char *>(run), end - run);
    return out;
}

QByteArray encodeLocalPath(const QString &path)
{
    bool escaped = false;
    for (const QChar c : path) {
        if (isEscapedByte(c.unicode())) {
            escaped = true;
            break;
        }
    }
    if (!escaped)
        return QFile::encodeName(path);
    QByteArray out;
    // UTF-8 needs at most three bytes for each UTF-16 unit.
    out.reserve(path.size() * 3);
    qsizetype run = 0;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t c = path.at(i).unicode();
        // A low surrogate that completes a pair belongs to a real character.
        const bool paired = i > 0 && path.at(i - 1).isHighSurrogate();
        if (!isEscapedByte(c) || paired)
            continue;
        out += QStringView(path).mid(run, i - run).toUtf8();
        // Undoes the decoder's offset: 0xDCFF minus 0xDC00 gives back 0xFF.
        out += char(c - 0xDC00);
        run = i + 1;
    }
    out += QStringView(path).mid(run).toUtf8();
    return out;
}

// The whole file when it holds at most maxBytes; nullopt when it is longer or cannot be read.
std::optional<QByteArray> readLocalFile(const QString &path, qint64 maxBytes)
{
    const int fd = ::open(encodeLocalPath(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || qint64(st.st_size) > maxBytes) {
        ::close(fd);
        return std::nullopt;
    }
    // Sized by fstat, one byte more to notice a file that grew meanwhile.
    QByteArray bytes(qsizetype(st.st_size) + 1, Qt::Uninitialized);
    qint64 used = 0;
    bool ok = true;
    for (;;) {
        if (used == bytes.size()) {
            // A full buffer is not yet a failure. With maxBytes 10, an eleventh byte read proves
            // the file is too long.
            if (used > maxBytes) {
                ok = false;
                break;
            }
            // Growth stops at maxBytes + 1, the one extra byte being enough to detect an overlong
            // file.
            bytes.resize(qsizetype(std::min<qint64>(used * 2 + 4096, maxBytes + 1)));
        }
        const ssize_t got = ::read(fd, bytes.data() + used, size_t(bytes.size() - used));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        used += got;
    }
    ::close(fd);
    if (!ok || used > maxBytes)
        return std::nullopt;
    // Cuts off the uninitialized tail that was never read into.
    bytes.resize(qsizetype(used));
    return bytes;
}

} // namespace zelvo
