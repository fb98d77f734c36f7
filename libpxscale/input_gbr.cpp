// Planar GBR(A) readers of integer components, 8 to 16 bits, either byte
// order, low- or high-bit-aligned. Depths up to 14 go to 14-bit reader
// lines, 16 bits to 16-bit lines. The sums are formed in 64 bits so that
// sample words above the nominal depth stay defined for any table; the
// stored bits are those of the 32-bit sums whenever those do not overflow.
#include <cstring>

#include "libnxutil/intreadwrite.h"
#include "libpxscale/input_readers.h"

namespace {

// Turns separate G, B and R planes, and an alpha plane if there is one, into lines of 16-bit luma,
// chroma and alpha elements. A layout given as template argument fixes depth, byte order and
// alignment at compile time, so each format gets its own set of functions. Each colour reader
// loads samples, weights them with three consecutive table entries, adds an offset that includes
// the rounding half, and shifts down. A constant table ties format codes to these sets, and the
// lookup at the end searches it.
struct GbrLayout {
    int depth;
    bool be;
    int msb_shift;  // 6 or 4 for the high-bit-aligned formats
};

// High-bit-aligned words lose their padding here: a 10-bit 1023 stored as 0xffc0 gives 1023 after
// the shift by 6. Low-aligned words are not masked, so stray bits above the depth enter the sums.
template <GbrLayout L>
uint32_t sample(const uint8_t *line, int i)
{
    if constexpr (L.depth == 8)
        return line[i];
    else
        return uint32_t(L.be ? nx_rb16(line + 2 * i) : nx_rl16(line + 2 * i)) >> L.msb_shift;
}

// Keeps the low 16 bits in native byte order; memcpy avoids any alignment demand on the byte
// pointer.
void put16(uint8_t *line, int i, int64_t v)
{
    const uint16_t e = static_cast<uint16_t>(v);
    std::memcpy(line + 2 * i, &e, 2);
}

// With weights where 1 << 15 stands for 1.0, this shift brings depths 8 to 14 to 14 bits (8-bit:
// 23 - 9) and leaves 16-bit samples at 16.
template <GbrLayout L>
constexpr int kShift = (L.depth < 14 ? L.depth : 14) + 1;
// Luma 16 at the scale of the sum, plus half of the final divisor for rounding. At depth 8 this is
// 0x80000 + 0x100, and the shift by 9 leaves 1024, or 16 << 6; at depth 16 it leaves 4096.
template <GbrLayout L>
constexpr int64_t kLumaOffset = (int64_t(16) << (L.depth + 7)) + (1 << (kShift<L> - 1));
template <GbrLayout L>
constexpr int64_t kChromaOffset = (int64_t(128) << (L.depth + 7)) + (1 << (kShift<L> - 1));

int64_t dot(const int32_t *k, int64_t r, int64_t g, int64_t b)
{
    return k[0] * r + k[1] * g + k[2] * b;
}

template <GbrLayout L>
void gbr_luma(uint8_t *dst, const uint8_t *src[4], int width, const int32_t *k, void *)
{
    for (int i = 0; i < width; i++) {
        // Plane order is G, B, R, while the weights run R, G, B.
        const int64_t g = sample<L>(src[0], i), b = sample<L>(src[1], i), r = sample<L>(src[2], i);
        put16(dst, i, (dot(k + PXS_RY, r, g, b) + kLumaOffset<L>) >> kShift<L>);
    }
}

template <GbrLayout L>
void gbr_chroma(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *src[4], int width, const int32_t *k,
                void *)
{
    for (int i = 0; i < width; i++) {
        const int64_t g = sample<L>(src[0], i), b = sample<L>(src[1], i), r = sample<L>(src[2], i);
        put16(dst_u, i, (dot(k + PXS_RU, r, g, b) + kChromaOffset<L>) >> kShift<L>);
        put16(dst_v, i, (dot(k + PXS_RV, r, g, b) + kChromaOffset<L>) >> kShift<L>);
    }
}

template <GbrLayout L>
void gbr_alpha(uint8_t *dst, const uint8_t *src[4], int width, const int32_t *, void *)
{
    // A plain shift without bit replication: 8-bit 255 becomes 16320. Depths 14 and 16 pass
    // unchanged.
    constexpr int up = L.depth < 14 ? 14 - L.depth : 0;
    for (int i = 0; i < width; i++)
        put16(dst, i, int64_t(sample<L>(src[3], i)) << up);
}

// The exact mean of two 8-bit pixels on the 14-bit scale.
void gbrp_chroma_half(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *g, const uint8_t *b,
                      const uint8_t *r, int width, uint32_t *tab, void *)
{
    const int32_t *k = reinterpret_cast<const int32_t *>(tab);
    for (int i = 0; i < width; i++) {
        // Pair sums stay undivided, so no bit is lost before weighting. The doubled scale is met
        // by twice the full-width offset (0x400100) and a shift of 10 instead of 9. Two source
        // pixels are read per output element, 2 * width in all.
        const int64_t r2 = r[2 * i] + r[2 * i + 1], g2 = g[2 * i] + g[2 * i + 1],
                      b2 = b[2 * i] + b[2 * i + 1];
        put16(dst_u, i, (dot(k + PXS_RU, r2, g2, b2) + 0x800200) >> 10);
        put16(dst_v, i, (dot(k + PXS_RV, r2, g2, b2) + 0x800200) >> 10);
    }
}

template <GbrLayout L, bool Alpha>
constexpr PXGbrReaderSet gbr_set{gbr_luma<L>, gbr_chroma<L>, Alpha ? gbr_alpha<L> : nullptr,
                                 L.depth == 8 ? gbrp_chroma_half : nullptr};

struct GbrEntry {
    int fmt;
    PXGbrReaderSet set;
};

constexpr GbrEntry kGbrReaders[] = {
    {NX_PIX_FMT_GBRP, gbr_set<GbrLayout{8, false, 0}, false>},
    {NX_PIX_FMT_GBRAP, gbr_set<GbrLayout{8, false, 0}, true>},
    {NX_PIX_FMT_GBRP9LE, gbr_set<GbrLayout{9, false, 0}, false>},
    {NX_PIX_FMT_GBRP9BE, gbr_set<GbrLayout{9, true, 0}, false>},
    {NX_PIX_FMT_GBRP10LE, gbr_set<GbrLayout{10, false, 0}, false>},
    {NX_PIX_FMT_GBRP10BE, gbr_set<GbrLayout{10, true, 0}, false>},
    {NX_PIX_FMT_GBRAP10LE, gbr_set<GbrLayout{10, false, 0}, true>},
    {NX_PIX_FMT_GBRAP10BE, gbr_set<GbrLayout{10, true, 0}, true>},
    {NX_PIX_FMT_GBRP12LE, gbr_set<GbrLayout{12, false, 0}, false>},
    {NX_PIX_FMT_GBRP12BE, gbr_set<GbrLayout{12, true, 0}, false>},
    {NX_PIX_FMT_GBRAP12LE, gbr_set<GbrLayout{12, false, 0}, true>},
    {NX_PIX_FMT_GBRAP12BE, gbr_set<GbrLayout{12, true, 0}, true>},
    {NX_PIX_FMT_GBRP14LE, gbr_set<GbrLayout{14, false, 0}, false>},
    {NX_PIX_FMT_GBRP14BE, gbr_set<GbrLayout{14, true, 0}, false>},
    {NX_PIX_FMT_GBRAP14LE, gbr_set<GbrLayout{14, false, 0}, true>},
    {NX_PIX_FMT_GBRAP14BE, gbr_set<GbrLayout{14, true, 0}, true>},
    {NX_PIX_FMT_GBRP16LE, gbr_set<GbrLayout{16, false, 0}, false>},
    {NX_PIX_FMT_GBRP16BE, gbr_set<GbrLayout{16, true, 0}, false>},
    {NX_PIX_FMT_GBRAP16LE, gbr_set<GbrLayout{16, false, 0}, true>},
    {NX_PIX_FMT_GBRAP16BE, gbr_set<GbrLayout{16, true, 0}, true>},
    {NX_PIX_FMT_GBRP10MSBLE, gbr_set<GbrLayout{10, false, 6}, false>},
    {NX_PIX_FMT_GBRP10MSBBE, gbr_set<GbrLayout{10, true, 6}, false>},
    {NX_PIX_FMT_GBRP12MSBLE, gbr_set<GbrLayout{12, false, 4}, false>},
    {NX_PIX_FMT_GBRP12MSBBE, gbr_set<GbrLayout{12, true, 4}, false>},
};

}  // namespace

// The result points into the constant table, so it stays valid and must not be freed; an unlisted
// format gives null.
const PXGbrReaderSet *pxs_gbr_readers(int src_format)
{
    for (const GbrEntry &e : kGbrReaders)
        if (e.fmt == src_format)
            return &e.set;
    return nullptr;
}
