#pragma once
// A fast lossless PNG encoder for the preview pictures.

#include <QByteArray>
#include <QImage>

namespace zelvo::kmz {

// 8-bit RGB (RGBA when the image has an alpha channel), Sub filter on every row, one Huffman-only
// deflate block. Previews are smooth gradients with light noise: filtered bytes cluster around
// zero and code to about 3 bits each, while a general-purpose deflate spends most of its time
// looking for repeats that noise never has.
QByteArray encodePngFast(const QImage &image);

} // namespace zelvo::kmz
