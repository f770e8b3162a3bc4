#pragma once
// File names on Linux are bytes. Qt decodes them as UTF-8 and turns bytes that are not UTF-8
// into U+FFFD, so such a name cannot be opened again from its QString. These two functions are a
// lossless pair instead: each byte that is not part of valid UTF-8 becomes the lone surrogate
// U+DC80 + (byte - 0x80), which no valid name can contain, and is turned back into that byte.

#include <QByteArray>
#include <QString>

#include <optional>

namespace zelvo {

// Length of the valid UTF-8 sequence that starts at p, or 0. Strict: no overlong forms, no
// surrogates, nothing past U+10FFFF, no sequence cut short by end.
int validUtf8SequenceLength(const unsigned char *p, const unsigned char *end);
bool isValidUtf8(const QByteArray &bytes);

QString decodeLocalPath(const QByteArray &bytes);
QByteArray encodeLocalPath(const QString &path);

// The whole file at path (as decodeLocalPath names it) when it holds at most maxBytes; nullopt
// when it is longer, cannot be opened or cannot be read. Never reads more than maxBytes + 1.
std::optional<QByteArray> readLocalFile(const QString &path, qint64 maxBytes);

} // namespace zelvo
