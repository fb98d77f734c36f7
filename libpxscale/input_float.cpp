// Floating-point readers: every component becomes a 16-bit code (1.0 is
// 65535); RGB then goes through the fixed-point RGB-to-YUV sums of 16-bit
// integer RGB. Half-precision elements are widened through the context's
// half tables, handed over as the opaque argument.
#include <bit>
#include <cmath>
#include <cstring>

#include "libnxutil/half2float.h"
#include "libnxutil/intreadwrite.h"
#include "libpxscale/input_readers.h"

// Turns lines of half- or single-precision pixels into 16-bit luma, chroma and alpha lines.
// pxs_float_readers maps a source format to a set of function pointers, instantiated for that
// format's FloatLayout; a null entry means the set has no such reader. Elements are loaded by
// code_at and clamped to a code here. RGB codes are then weighted by dot and offset before put16
// stores them, while gray and alpha codes are stored unchanged. The coefficients and half tables
// arrive as arguments, so the readers keep no state between calls.
uint16_t pxs_float_to_u16_sample(float x)
{
    float v = x * 65535.0f;
    // Written as a negated comparison so that NaN, which fails every ordering test, also lands on
    // 0 along with negatives and zero.
    if (!(v > 0.0f))
        return 0;
    // Clamping has to come before the conversion: infinity or anything above 1.0 becomes 65535
    // instead of wrapping in the 16-bit cast.
    if (v > 65535.0f)
        v = 65535.0f;
    // lrintf follows the current rounding mode; under the default, ties go to even, so 0.5 gives
    // 32767.5 and then 32768.
    return static_cast<uint16_t>(std::lrintf(v));
}

namespace {

// Element size 2 (half) or 4 (single), byte order, and where R, G, B and
// alpha (or Y and alpha) sit in a packed pixel of `step` bytes.
struct FloatLayout {
    bool half;
    bool be;
    int step;
    // Byte offsets from the start of the pixel, not element indices: half-precision RGBA uses 0,
    // 2, 4, 6 with a step of 8. Planar readers ignore them and use only `step`, the element size.
    int r, g, b, a;
};

template <FloatLayout L>
uint32_t code_at(const uint8_t *p, const void *opaque)
{
    float f;
    // Decided at compile time, so `opaque` is read only for half layouts; those need it to point
    // at the half tables.
    if constexpr (L.half) {
        const uint16_t h = L.be ? nx_rb16(p) : nx_rl16(p);
        f = std::bit_cast<float>(kr_half2float(static_cast<const KRHalf2FloatTables *>(opaque), h));
    } else {
        f = std::bit_cast<float>(L.be ? nx_rb32(p) : nx_rl32(p));
    }
    return pxs_float_to_u16_sample(f);
}

// Keeps the low 16 bits without clamping and stores them in host byte order; memcpy spares the
// byte line any alignment requirement.
void put16(uint8_t *line, int i, int64_t v)
{
    const uint16_t e = static_cast<uint16_t>(v);
    std::memcpy(line + 2 * i, &e, 2);
}

// 16-bit scale: black 16 << 8 and neutral chroma 128 << 8, plus one half.
constexpr int64_t kLuma = 0x8004000, kChroma = 0x40004000;

int64_t dot(const uint32_t *tab, int first, int64_t r, int64_t g, int64_t b)
{
    // The table is passed as unsigned words but holds signed weights, so it is reread as int32_t.
    // `first` selects the row of three weights, in R, G, B order.
    const int32_t *k = reinterpret_cast<const int32_t *>(tab) + first;
    // The int64_t operands make the products 64-bit: a 16-bit code times a 15-bit-scaled weight
    // can already come close to the 32-bit limit before the offset is added.
    return k[0] * r + k[1] * g + k[2] * b;
}

template <FloatLayout L>
void rgb_luma(uint8_t *dst, const uint8_t *src, const uint8_t *, const uint8_t *, int width,
              uint32_t *tab, void *opaque)
{
    for (int i = 0; i < width; i++) {
        const uint8_t *p = src + L.step * i;
        // A black pixel makes the sum 0, leaving 0x8004000 >> 15 = 4096, which is 16 << 8.
        put16(dst, i,
              (dot(tab, PXS_RY, code_at<L>(p + L.r, opaque), code_at<L>(p + L.g, opaque),
                   code_at<L>(p + L.b, opaque)) + kLuma) >> 15);
    }
}

void put_uv(uint8_t *dst_u, uint8_t *dst_v, int i, const uint32_t *tab, int64_t r, int64_t g,
            int64_t b)
{
    put16(dst_u, i, (dot(tab, PXS_RU, r, g, b) + kChroma) >> 15);
    put16(dst_v, i, (dot(tab, PXS_RV, r, g, b) + kChroma) >> 15);
}

// Takes its pixels from the second source pointer, unlike rgb_luma, which reads the first.
template <FloatLayout L>
void rgb_chroma(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *, const uint8_t *src,
                const uint8_t *, int width, uint32_t *tab, void *opaque)
{
    for (int i = 0; i < width; i++) {
        const uint8_t *p = src + L.step * i;
        put_uv(dst_u, dst_v, i, tab, code_at<L>(p + L.r, opaque), code_at<L>(p + L.g, opaque),
               code_at<L>(p + L.b, opaque));
    }
}

// The mean of the two codes, rounded down.
template <FloatLayout L>
void rgb_chroma_half(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *, const uint8_t *src,
                     const uint8_t *, int width, uint32_t *tab, void *opaque)
{
    // `width` counts output samples, so the source line must hold twice as many pixels. Codes 10
    // and 13 average to 23 >> 1 = 11; averaging happens after clamping, so an out-of-range pixel
    // counts as its clamped code.
    for (int i = 0; i < width; i++) {
        const uint8_t *p = src + L.step * 2 * i, *q = p + L.step;
        put_uv(dst_u, dst_v, i, tab,
               (code_at<L>(p + L.r, opaque) + code_at<L>(q + L.r, opaque)) >> 1,
               (code_at<L>(p + L.g, opaque) + code_at<L>(q + L.g, opaque)) >> 1,
               (code_at<L>(p + L.b, opaque) + code_at<L>(q + L.b, opaque)) >> 1);
    }
}

// Gray, and the alpha of the packed formats: the code itself. For these
// `r` names the element read (Y) and `a` the alpha element.
template <FloatLayout L, bool Alpha>
void code_line(uint8_t *dst, const uint8_t *src, const uint8_t *, const uint8_t *, int width,
               uint32_t *, void *opaque)
{
    for (int i = 0; i < width; i++)
        put16(dst, i, code_at<L>(src + L.step * i + (Alpha ? L.a : L.r), opaque));
}

template <FloatLayout L>
void planar_luma(uint8_t *dst, const uint8_t *src[4], int width, const int32_t *k, void *opaque)
{
    // Cast only to match dot's parameter; dot turns it back into signed weights.
    const uint32_t *tab = reinterpret_cast<const uint32_t *>(k);
    for (int i = 0; i < width; i++) {
        const int o = L.step * i;
        // Planes are ordered G, B, R, so red comes from src[2], green from src[0] and blue from
        // src[1], to line up with the R, G, B weights.
        put16(dst, i,
              (dot(tab, PXS_RY, code_at<L>(src[2] + o, opaque), code_at<L>(src[0] + o, opaque),
                   code_at<L>(src[1] + o, opaque)) + kLuma) >> 15);
    }
}

template <FloatLayout L>
void planar_chroma(uint8_t *dst_u, uint8_t *dst_v, const uint8_t *src[4], int width,
                   const int32_t *k, void *opaque)
{
    const uint32_t *tab = reinterpret_cast<const uint32_t *>(k);
    for (int i = 0; i < width; i++) {
        const int o = L.step * i;
        put_uv(dst_u, dst_v, i, tab, code_at<L>(src[2] + o, opaque),
               code_at<L>(src[0] + o, opaque), code_at<L>(src[1] + o, opaque));
    }
}

template <FloatLayout L>
void planar_alpha(uint8_t *dst, const uint8_t *src[4], int width, const int32_t *, void *opaque)
{
    for (int i = 0; i < width; i++)
        put16(dst, i, code_at<L>(src[3] + L.step * i, opaque));
}

template <bool Half, bool BE, int Step, int R, int G, int B, int A>
constexpr FloatLayout layout{Half, BE, Step, R, G, B, A};

// `Alpha` must agree with the layout: formats without alpha carry a placeholder offset of 0, which
// is red's, and the null entry keeps it from being read.
template <FloatLayout L, bool Alpha>
constexpr PXFloatReaderSet packed_rgb{rgb_luma<L>, rgb_chroma<L>, rgb_chroma_half<L>,
                                      Alpha ? code_line<L, true> : nullptr, nullptr, nullptr,
                                      nullptr};
template <FloatLayout L, bool Alpha>
constexpr PXFloatReaderSet gray{code_line<L, false>, nullptr, nullptr,
                                Alpha ? code_line<L, true> : nullptr, nullptr, nullptr, nullptr};
template <FloatLayout L, bool Alpha>
constexpr PXFloatReaderSet planar{nullptr, nullptr, nullptr, nullptr, planar_luma<L>,
                                  planar_chroma<L>, Alpha ? planar_alpha<L> : nullptr};

struct FloatEntry {
    int fmt;
    PXFloatReaderSet set;
};

// For each entry the step must equal the element size times the elements per pixel, or per plane
// sample for planar formats, and the BE flag must match the format name.
constexpr FloatEntry kFloatReaders[] = {
    {NX_PIX_FMT_RGBF32LE, packed_rgb<layout<false, false, 12, 0, 4, 8, 0>, false>},
    {NX_PIX_FMT_RGBF32BE, packed_rgb<layout<false, true, 12, 0, 4, 8, 0>, false>},
    {NX_PIX_FMT_RGBF16LE, packed_rgb<layout<true, false, 6, 0, 2, 4, 0>, false>},
    {NX_PIX_FMT_RGBF16BE, packed_rgb<layout<true, true, 6, 0, 2, 4, 0>, false>},
    {NX_PIX_FMT_RGBAF16LE, packed_rgb<layout<true, false, 8, 0, 2, 4, 6>, true>},
    {NX_PIX_FMT_RGBAF16BE, packed_rgb<layout<true, true, 8, 0, 2, 4, 6>, true>},
    {NX_PIX_FMT_GRAYF32LE, gray<layout<false, false, 4, 0, 0, 0, 0>, false>},
    {NX_PIX_FMT_GRAYF32BE, gray<layout<false, true, 4, 0, 0, 0, 0>, false>},
    {NX_PIX_FMT_GRAYF16LE, gray<layout<true, false, 2, 0, 0, 0, 0>, false>},
    {NX_PIX_FMT_GRAYF16BE, gray<layout<true, true, 2, 0, 0, 0, 0>, false>},
    {NX_PIX_FMT_YAF32LE, gray<layout<false, false, 8, 0, 0, 0, 4>, true>},
    {NX_PIX_FMT_YAF32BE, gray<layout<false, true, 8, 0, 0, 0, 4>, true>},
    {NX_PIX_FMT_YAF16LE, gray<layout<true, false, 4, 0, 0, 0, 2>, true>},
    {NX_PIX_FMT_YAF16BE, gray<layout<true, true, 4, 0, 0, 0, 2>, true>},
    {NX_PIX_FMT_GBRPF32LE, planar<layout<false, false, 4, 0, 0, 0, 0>, false>},
    {NX_PIX_FMT_GBRPF32BE, planar<layout<false, true, 4, 0, 0, 0, 0>, false>},
    {NX_PIX_FMT_GBRAPF32LE, planar<layout<false, false, 4, 0, 0, 0, 0>, true>},
    {NX_PIX_FMT_GBRAPF32BE, planar<layout<false, true, 4, 0, 0, 0, 0>, true>},
    {NX_PIX_FMT_GBRPF16LE, planar<layout<true, false, 2, 0, 0, 0, 0>, false>},
    {NX_PIX_FMT_GBRPF16BE, planar<layout<true, true, 2, 0, 0, 0, 0>, false>},
    {NX_PIX_FMT_GBRAPF16LE, planar<layout<true, false, 2, 0, 0, 0, 0>, true>},
    {NX_PIX_FMT_GBRAPF16BE, planar<layout<true, true, 2, 0, 0, 0, 0>, true>},
};

}  // namespace

// Linear search by exact format. The result points into the constant table, so the caller must not
// free it; a null result means the format is not a floating-point one listed there.
const PXFloatReaderSet *pxs_float_readers(int src_format)
{
    for (const FloatEntry &e : kFloatReaders)
        if (e.fmt == src_format)
            return &e.set;
    return nullptr;
}
