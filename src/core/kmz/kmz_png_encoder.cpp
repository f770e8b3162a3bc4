#include "core/kmz/kmz_png_encoder.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <queue>
#include <vector>

namespace zelvo::kmz {

namespace {

constexpr int kSymbols = 257;   // 256 literals and end-of-block
constexpr int kEndOfBlock = 256;
// Codes are kept to 12 bits so that two of them fit a 24-bit table entry and four fit the bit
// buffer between flushes. The pictures' byte statistics never need longer codes to be near
// optimal: the limit costs well under 1% of the output.
constexpr int kMaxBits = 12;

// Code lengths of a Huffman code for the frequencies, limited to kMaxBits, complete.
std::array<int, kSymbols> codeLengths(const std::array<quint64, kSymbols> &freq)
{
    std::array<int, kSymbols> lengths{};
    std::vector<int> used;
    for (int s = 0; s < kSymbols; ++s) {
        if (freq[s] > 0)
            used.push_back(s);
    }
    if (used.size() == 1) {
        // A single symbol still needs a complete code: pair it with a dummy.
        lengths[used[0]] = 1;
        lengths[used[0] == 0 ? 1 : 0] = 1;
        return lengths;
    }
    // Build the tree; nodes < kSymbols are leaves.
    std::vector<quint64> weight(freq.begin(), freq.end());
    std::vector<int> parent(size_t(kSymbols), -1);
    using Item = std::pair<quint64, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
    for (int s : used)
        queue.push({freq[size_t(s)], s});
    while (queue.size() > 1) {
        const Item a = queue.top();
        queue.pop();
        const Item b = queue.top();
        queue.pop();
        const int node = int(weight.size());
        weight.push_back(a.first + b.first);
        parent.push_back(-1);
        parent[size_t(a.second)] = node;
        parent[size_t(b.second)] = node;
        queue.push({a.first + b.first, node});
    }
    std::vector<int> depth(weight.size(), 0);
    for (int n = int(weight.size()) - 2; n >= 0; --n) {
        if (parent[size_t(n)] >= 0)
            depth[size_t(n)] = depth[size_t(parent[size_t(n)])] + 1;
    }
    int maxDepth = 0;
    std::vector<int> count(64, 0);
    for (int s : used) {
        ++count[size_t(depth[size_t(s)])];
        maxDepth = std::max(maxDepth, depth[size_t(s)]);
    }
    // Move the deepest leaves up until nothing is longer than kMaxBits (keeps the code complete).
    for (int i = maxDepth; i > kMaxBits; --i) {
        while (count[size_t(i)] > 0) {
            int j = i - 2;
            while (count[size_t(j)] == 0)
                --j;
            count[size_t(i)] -= 2;
            count[size_t(i - 1)] += 1;
            count[size_t(j + 1)] += 2;
            count[size_t(j)] -= 1;
        }
    }
    // The most frequent symbols get the shortest codes.
    std::stable_sort(used.begin(), used.end(), [&](int a, int b) { return freq[size_t(a)] > freq[size_t(b)]; });
    size_t next = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
        for (int k = 0; k < count[size_t(len)]; ++k)
            lengths[size_t(used[next++])] = len;
    }
    return lengths;
}

// Writes least-significant-bit first into a buffer sized in advance with 8 bytes to spare: each
// flush stores the whole 64-bit buffer and moves on by the whole bytes it held.
class BitWriter {
public:
    explicit BitWriter(uchar *out) : _p(out) {}
    // count at most 32.
    inline void put(quint32 bits, int count)
    {
        add(bits, count);
        flush();
    }
    // Without flushing: the caller flushes before 57 bits are pending.
    inline void add(quint32 bits, int count)
    {
        _acc |= quint64(bits) << _count;
        _count += count;
    }
    inline void flush()
    {
        std::memcpy(_p, &_acc, 8);   // little-endian: the oldest bits first
        _p += _count >> 3;
        _acc >>= (_count & ~7);
        _count &= 7;
    }
    // Pads to a byte boundary; returns the end of the written data.
    uchar *finish()
    {
        flush();
        if (_count > 0)
            ++_p;   // the last partial byte was stored by the flush
        _count = 0;
        _acc = 0;
        return _p;
    }

private:
    uchar *_p;
    quint64 _acc = 0;
    int _count = 0;
};

quint32 reverseBits(quint32 code, int length)
{
    quint32 r = 0;
    for (int i = 0; i < length; ++i) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// Byte counts of the stream to be coded, kept in four interleaved tallies: long runs of one value
// would otherwise stall on the same counter.
using Tally = std::array<std::array<quint32, 256>, 4>;

// One final dynamic block holding only literals, then the zlib trailer, written into out (which
// grows as needed and is kept by the caller). tally holds the counts of bytes. Returns the length
// of the stream.
qsizetype deflateHuffmanOnly(const uchar *bytes, qsizetype n, const Tally &tally, std::vector<uchar> &out)
{
    std::array<quint64, kSymbols> freq{};
    for (int v = 0; v < 256; ++v)
        freq[size_t(v)] = quint64(tally[0][size_t(v)]) + tally[1][size_t(v)] + tally[2][size_t(v)] + tally[3][size_t(v)];
    freq[kEndOfBlock] = 1;
    const std::array<int, kSymbols> lengths = codeLengths(freq);

    // Canonical codes, stored bit-reversed because deflate sends codes most significant bit first
    // into a least-significant-bit-first stream.
    std::array<int, kMaxBits + 1> blCount{};
    for (int len : lengths)
        ++blCount[size_t(len)];
    blCount[0] = 0;
    std::array<quint32, kMaxBits + 2> nextCode{};
    quint32 code = 0;
    for (int bits = 1; bits <= kMaxBits; ++bits) {
        code = (code + quint32(blCount[size_t(bits - 1)])) << 1;
        nextCode[size_t(bits)] = code;
    }
    std::array<quint32, kSymbols> codes{};   // bit-reversed
    for (int s = 0; s < kSymbols; ++s) {
        if (lengths[size_t(s)] > 0)
            codes[size_t(s)] = reverseBits(nextCode[size_t(lengths[size_t(s)])]++, lengths[size_t(s)]);
    }

    // At most kMaxBits bits per byte, the header, and the flush's spare bytes.
    const size_t bound = size_t(2 + 512 + n * 2 + 32);
    if (out.size() < bound)
        out.resize(bound);
    uchar *begin = out.data();
    begin[0] = 0x78;
    begin[1] = 0x01;   // zlib header: deflate, 32K window, fastest
    BitWriter bits(begin + 2);
    bits.put(1, 1);           // final block
    bits.put(2, 2);           // dynamic Huffman
    bits.put(kSymbols - 257, 5);   // HLIT
    bits.put(0, 5);           // HDIST: one distance code, unused (length 0)
    bits.put(19 - 4, 4);      // HCLEN: all 19 code length codes
    // Code length alphabet: 0..15 at 4 bits each (a complete code), 16..18 unused.
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (int symbol : order)
        bits.put(symbol >= 16 ? 0 : 4, 3);
    for (int s = 0; s < kSymbols; ++s)
        bits.put(reverseBits(quint32(lengths[size_t(s)]), 4), 4);
    bits.put(0, 4);           // the distance code's length: 0
    // Two bytes at a time: the codes of a byte pair side by side with their total length. Only
    // pairs of bytes that occur are filled in (the others are never looked up); the table is
    // kept with the worker.
    thread_local std::vector<quint32> pairs(65536);
    std::array<int, 256> present{};
    int presentCount = 0;
    for (int v = 0; v < 256; ++v) {
        if (freq[size_t(v)] > 0)
            present[size_t(presentCount++)] = v;
    }
    for (int i = 0; i < presentCount; ++i) {
        const int second = present[size_t(i)];
        for (int j = 0; j < presentCount; ++j) {
            const int first = present[size_t(j)];
            const int len1 = lengths[size_t(first)];
            const quint32 code = codes[size_t(first)] | (codes[size_t(second)] << len1);
            pairs[size_t(first | (second << 8))] = code | (quint32(len1 + lengths[size_t(second)]) << 24);
        }
    }
    const uchar *in = bytes;
    const uchar *const end4 = bytes + (n & ~qsizetype(3));
    for (; in != end4; in += 4) {
        const quint32 a = pairs[size_t(in[0] | (in[1] << 8))];
        const quint32 b = pairs[size_t(in[2] | (in[3] << 8))];
        bits.add(a & 0xFFFFFF, int(a >> 24));
        bits.add(b & 0xFFFFFF, int(b >> 24));
        bits.flush();
    }
    for (; in != bytes + n; ++in)
        bits.put(codes[*in], lengths[*in]);
    bits.put(codes[kEndOfBlock], lengths[kEndOfBlock]);
    uchar *end = bits.finish();
    const quint32 adler = libdeflate_adler32(1, bytes, size_t(n));
    end[0] = uchar(adler >> 24);
    end[1] = uchar(adler >> 16);
    end[2] = uchar(adler >> 8);
    end[3] = uchar(adler);
    return (end + 4) - begin;
}

void appendChunk(QByteArray &png, const char type[4], const uchar *data, qsizetype size)
{
    const quint32 len = quint32(size);
    const char header[8] = {char(len >> 24), char(len >> 16), char(len >> 8), char(len), type[0], type[1], type[2], type[3]};
    png.append(header, 8);
    quint32 crc = libdeflate_crc32(0, type, 4);
    if (size > 0) {
        png.append(reinterpret_cast<const char *>(data), size);
        crc = libdeflate_crc32(crc, data, size_t(size));
    }
    const char tail[4] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
    png.append(tail, 4);
}

// One row with the Sub filter (each byte minus the one a pixel before), counted into tally as it
// goes: RGB, or RGBA when Alpha.
template <bool Alpha>
void filterRowSub(const QRgb *line, int width, uchar *p, Tally &tally)
{
    quint32 previous = 0;
    for (int x = 0; x < width; ++x) {
        const quint32 px = line[x];
        const uchar r = uchar((px >> 16) - (previous >> 16));
        const uchar g = uchar((px >> 8) - (previous >> 8));
        const uchar b = uchar(px - previous);
        p[0] = r;
        p[1] = g;
        p[2] = b;
        ++tally[0][r];
        ++tally[1][g];
        ++tally[2][b];
        if constexpr (Alpha) {
            const uchar a = uchar((px >> 24) - (previous >> 24));
            p[3] = a;
            ++tally[3][a];
        }
        p += Alpha ? 4 : 3;
        previous = px;
    }
}

// The filtered rows and the compressed stream are several megabytes each: every worker keeps
// its own between calls, so that a preview does not map and fault in fresh pages every time.
thread_local std::vector<uchar> t_filteredRows;
thread_local std::vector<uchar> t_compressed;

} // namespace

QByteArray encodePngFast(const QImage &source)
{
    const bool alpha = source.hasAlphaChannel();
    const QImage image = source.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const int width = image.width();
    const int height = image.height();
    const int channels = alpha ? 4 : 3;
    const qsizetype rowBytes = qsizetype(width) * channels;

    const size_t rawSize = size_t(height) * size_t(rowBytes + 1);
    if (t_filteredRows.size() < rawSize)
        t_filteredRows.resize(rawSize);
    uchar *out = t_filteredRows.data();
    // Filtering and counting in one pass over the picture.
    Tally tally{};
    tally[0][1] = quint32(height);   // the filter type byte of every row
    for (int y = 0; y < height; ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        uchar *p = out + qsizetype(y) * (rowBytes + 1);
        *p++ = 1;   // Sub
        if (alpha)
            filterRowSub<true>(line, width, p, tally);
        else
            filterRowSub<false>(line, width, p, tally);
    }

    const qsizetype compressed = deflateHuffmanOnly(out, qsizetype(rawSize), tally, t_compressed);
    QByteArray png;
    png.reserve(8 + 3 * 12 + 13 + compressed);
    png.append("\x89PNG\r\n\x1a\n", 8);
    uchar ihdr[13] = {};
    const auto put32 = [](char *d, quint32 v) {
        d[0] = char(v >> 24);
        d[1] = char(v >> 16);
        d[2] = char(v >> 8);
        d[3] = char(v);
    };
    put32(reinterpret_cast<char *>(ihdr), quint32(width));
    put32(reinterpret_cast<char *>(ihdr) + 4, quint32(height));
    ihdr[8] = 8;                      // bit depth
    ihdr[9] = uchar(alpha ? 6 : 2);   // RGBA or RGB
    appendChunk(png, "IHDR", ihdr, 13);
    appendChunk(png, "IDAT", t_compressed.data(), compressed);
    appendChunk(png, "IEND", nullptr, 0);
    return png;
}

} // namespace zelvo::kmz
