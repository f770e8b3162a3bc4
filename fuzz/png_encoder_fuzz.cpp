// The preview's PNG encoder: any picture must decode back to exactly its pixels. The input gives
// the size, whether there is alpha, and the pixel bytes (repeated to fill the picture, so that
// small inputs still make long runs and skewed byte statistics).
#include "core/kmz/kmz_png_encoder.h"

#include <QImage>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const int width = 1 + data[0] % 64 + (data[2] & 0x80 ? 256 : 0);
    const int height = 1 + data[1] % 64;
    const bool alpha = data[2] & 1;
    const uint8_t *pixels = data + 3;
    const size_t count = size - 3;

    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    size_t at = 0;
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            quint32 px = 0;
            for (int k = 0; k < 4; ++k, at = (at + 1) % count)
                px = (px << 8) | pixels[at];
            line[x] = alpha ? px : (px | 0xFF000000u);
        }
    }
    const QImage decoded = QImage::fromData(zelvo::kmz::encodePngFast(image));
    if (decoded.isNull())
        __builtin_trap();
    if (decoded.convertToFormat(image.format()) != image)
        __builtin_trap();
    return 0;
}
