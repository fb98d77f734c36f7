// The portable per-line kernels of the classic scaler: horizontal
// scalers, range converters and the fast-bilinear scalers.
#include <cstring>

#include "libpxscale/hscale_template.h"
#include "libpxscale/output_sums.h"
#include "libpxscale/pxscale_internal.h"

namespace {

int src_depth(const PXScaler *c)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(c->src_format);
    return d ? d->comp[0].depth : 8;
}

// A sample of n bits times weights that sum to 1 << 14 gives n + 14 bits, so reaching 15 bits
// takes a shift of n - 1: 9 for 10-bit input. Palette-like sources below 16 bits use 13, the shift
// for 14-bit samples, and float sources use 15, whatever their nominal depth.
int shift_16_to_15(const PXScaler *c)
{
    const int depth = src_depth(c);
    if (depth >= 16)
        return pxs_is_float(c->src_format) ? 15 : depth - 1;
    return pxs_is_pal8_like(c->src_format) ? 13 : depth - 1;
}

// The same sum for 19-bit lines: n + 14 - 19 = n - 5, so 16 bits give 11 and 14-bit samples give
// 9.
int shift_16_to_19(const PXScaler *c)
{
    const int depth = src_depth(c);
    if (pxs_is_pal8_like(c->src_format) && depth < 16)
        return 9;
    return pxs_is_float(c->src_format) ? 11 : depth - 5;
}

// 15-bit lines: multiplier and offset as their low 16 and 32 bits, the
// product and sum in 32-bit two's complement.
inline int32_t range_15(int16_t x, uint32_t mul, int64_t offset)
{
    // Unsigned arithmetic makes an overflow wrap instead of being undefined. The final shift means
    // that a multiplier of 16384 stands for 1.0.
    const uint32_t m = uint16_t(mul);
    const uint32_t t = m * uint32_t(int32_t(x)) + uint32_t(int32_t(offset));
    return int32_t(t) >> 14;
}

// 19-bit lines: 64-bit two's complement.
inline int64_t range_19(int32_t x, uint32_t mul, int64_t offset)
{
    // A multiplier of 1 << 18 stands for 1.0 here. The sign of x is extended to 64 bits before the
    // unsigned product, so negative samples come out right.
    const uint64_t t = uint64_t(offset) + uint64_t(mul) * uint64_t(int64_t(x));
    return int64_t(t) >> 18;
}

inline int16_t to_full_15(int16_t x, uint32_t mul, int64_t offset)
{
    // Widening the range can lift a value past the top, and the cast alone would wrap it: 33000
    // would become -32536 instead of staying at 32767.
    const int32_t v = range_15(x, mul, offset);
    return int16_t(v < 32767 ? v : 32767);
}

inline int32_t to_full_19(int32_t x, uint32_t mul, int64_t offset)
{
    const int32_t v = int32_t(range_19(x, mul, offset));
    return v < 524287 ? v : 524287;
}

// One sample of a fast-bilinear line: the left sample and, clamped to the
// line, the right one (the tail rule overwrites outputs that reach it).
struct BilinearTap {
    // weight is the share of the right sample, 0 to 127.
    int left, right, weight;
};

// x is a position with 16 fraction bits, of which the top 7 form the weight: 0x18000 gives left
// sample 1, right sample 2 and weight 64.
inline BilinearTap bilinear_tap(const uint8_t *src, int src_w, uint32_t x)
{
    const int last = src_w - 1;
    int k = int(x >> 16);
    if (k > last)
        k = last;
    return {src[k], src[k < last ? k + 1 : last], int((x & 0xFFFF) >> 9)};
}

// Outputs from this index on read at or past the last source sample.
int bilinear_tail_start(int dst_w, int src_w, int xinc)
{
    // Scans back from the end. With src_w 4, dst_w 8 and a step of 0x8000, outputs 7 and 6 land on
    // sample 3 and output 5 on sample 2, so the result is 6. If no output reaches the last sample,
    // it is dst_w and the tail loops do nothing.
    int i = dst_w - 1;
    while (i >= 0 && (int32_t(uint32_t(i) * uint32_t(xinc)) >> 16) >= src_w - 1)
        i--;
    return i + 1;
}

}  // namespace

// The shift is 8 + 14 - 15 = 7, so 255 at full weight becomes 32640.
void pxs_hscale_8_to_15(const PXScaler *, int16_t *dst, int dst_w, const uint8_t *src,
                        const int16_t *filter, const int32_t *filter_pos, int filter_size)
{
    hscale_line<uint8_t>(dst, dst_w, src, filter, filter_pos, filter_size, 7);
}

// dst is typed int16_t to share the signature of the 15-bit kernels, but it must have room for
// dst_w 32-bit values.
void pxs_hscale_8_to_19(const PXScaler *, int16_t *dst, int dst_w, const uint8_t *src,
                        const int16_t *filter, const int32_t *filter_pos, int filter_size)
{
    hscale_line<uint8_t>(reinterpret_cast<int32_t *>(dst), dst_w, src, filter, filter_pos,
                         filter_size, 3);
}

namespace {

// Shifts 8-bit samples up to the line's scale; in blocks of a fixed count,
// which the compiler widens to vectors.
template <typename Out, int Shift>
void copy_line(Out *dst, int dst_w, const uint8_t *src)
{
    int i = 0;
    for (; i + 16 <= dst_w; i += 16) {
        // Through locals, so that no overlap of the lines keeps it scalar.
        uint8_t in[16];
        Out out[16];
        memcpy(in, src + i, sizeof(in));
        for (int k = 0; k < 16; k++)
            out[k] = Out(in[k] << Shift);
        memcpy(dst + i, out, sizeof(out));
    }
    // Handles the rest that does not fill a block: for a width of 20, the last 4 samples.
    for (; i < dst_w; i++)
        dst[i] = Out(src[i] << Shift);
}

}  // namespace

// Stands in for pxs_hscale_8_to_15 and ignores the filter, so it is right only where
// pxs_hfilter_is_identity returns true.
void pxs_hscale_8_to_15_copy(const PXScaler *, int16_t *dst, int dst_w, const uint8_t *src,
                             const int16_t *, const int32_t *, int)
{
    // A full-weight tap of 1 << 14, shifted down by 7.
    copy_line<int16_t, 7>(dst, dst_w, src);
}

void pxs_hscale_8_to_19_copy(const PXScaler *, int16_t *dst, int dst_w, const uint8_t *src,
                             const int16_t *, const int32_t *, int)
{
    // Full weight 1 << 14 shifted down by 3 leaves a shift up by 11.
    copy_line<int32_t, 11>(reinterpret_cast<int32_t *>(dst), dst_w, src);
}

// True when output i is exactly source sample i: its row holds 1 << 14 at the tap that falls on i
// and zeros elsewhere. With pos[5] = 4 and four taps, row 5 must be 0, 16384, 0, 0.
bool pxs_hfilter_is_identity(const int16_t *filter, const int32_t *pos, int filter_size,
                             int src_w, int dst_w)
{
    if (!filter || !pos || src_w != dst_w || filter_size < 1)
        return false;
    for (int i = 0; i < dst_w; i++) {
        const int16_t *row = filter + int64_t(i) * filter_size;
        for (int j = 0; j < filter_size; j++) {
            const int16_t want = pos[i] + j == i ? int16_t(1 << 14) : int16_t(0);
            if (row[j] != want)
                return false;
        }
        // A row whose taps do not cover i passes the loop above if it is all zeros, yet it would
        // output 0 instead of the sample.
        if (i < pos[i] || i >= pos[i] + filter_size)
            return false;
    }
    return true;
}

void pxs_hscale_16_to_15(const PXScaler *c, int16_t *dst, int dst_w, const uint8_t *src,
                         const int16_t *filter, const int32_t *filter_pos, int filter_size)
{
    hscale_line<uint16_t>(dst, dst_w, src, filter, filter_pos, filter_size, shift_16_to_15(c));
}

// 14-bit samples whatever c's source: the vertical-first lines.
void pxs_hscale_14_to_15(const PXScaler *, int16_t *dst, int dst_w, const uint8_t *src,
                         const int16_t *filter, const int32_t *filter_pos, int filter_size)
{
    // The shift is 14 + 14 - 15 = 13, fixed because the depth of the source says nothing about
    // these lines.
    hscale_line<uint16_t>(dst, dst_w, src, filter, filter_pos, filter_size, 13);
}

void pxs_hscale_14_to_8(uint8_t *dst, int w, const int16_t *src, const int16_t *filter,
                        const int32_t *pos, int n)
{
    // Goes through the clamped 15-bit value first and rounds to 8 bits after. A sample of 8192 at
    // full weight gives 16384, then 128. The top value 32767 rounds to 256, which is why clip8 is
    // still needed.
    for (int i = 0; i < w; i++) {
        const int32_t v = hscale_sum(reinterpret_cast<const uint16_t *>(src) + pos[i],
                                     filter + int64_t(i) * n, n) >> 13;
        const int32_t v15 = v < 32767 ? v : 32767;
        dst[i] = uint8_t(pxs_sums::clip8((v15 + 64) >> 7));
    }
}

void pxs_hscale_16_to_19(const PXScaler *c, int16_t *dst, int dst_w, const uint8_t *src,
                         const int16_t *filter, const int32_t *filter_pos, int filter_size)
{
    hscale_line<uint16_t>(reinterpret_cast<int32_t *>(dst), dst_w, src, filter, filter_pos,
                          filter_size, shift_16_to_19(c));
}

// Works in place. The full-range direction clamps at the top; pxs_luma_range_from_full does not,
// and relies on its multiplier and offset to keep results within 16 bits.
void pxs_luma_range_to_full(int16_t *dst, int width, uint32_t mul, int64_t offset)
{
    for (int i = 0; i < width; i++)
        dst[i] = to_full_15(dst[i], mul, offset);
}

void pxs_luma_range_from_full(int16_t *dst, int width, uint32_t mul, int64_t offset)
{
    for (int i = 0; i < width; i++)
        dst[i] = int16_t(range_15(dst[i], mul, offset));
}

// U and V take the same multiplier and offset, so one call converts both lines.
void pxs_chroma_range_to_full(int16_t *u, int16_t *v, int width, uint32_t mul, int64_t offset)
{
    for (int i = 0; i < width; i++) {
        u[i] = to_full_15(u[i], mul, offset);
        v[i] = to_full_15(v[i], mul, offset);
    }
}

void pxs_chroma_range_from_full(int16_t *u, int16_t *v, int width, uint32_t mul, int64_t offset)
{
    for (int i = 0; i < width; i++) {
        u[i] = int16_t(range_15(u[i], mul, offset));
        v[i] = int16_t(range_15(v[i], mul, offset));
    }
}

void pxs_luma_range_to_full_19(int16_t *dst16, int width, uint32_t mul, int64_t offset)
{
    // The line really holds 32-bit samples, and width counts those, not 16-bit units.
    auto *dst = reinterpret_cast<int32_t *>(dst16);
    for (int i = 0; i < width; i++)
        dst[i] = to_full_19(dst[i], mul, offset);
}

void pxs_luma_range_from_full_19(int16_t *dst16, int width, uint32_t mul, int64_t offset)
{
    auto *dst = reinterpret_cast<int32_t *>(dst16);
    for (int i = 0; i < width; i++)
        dst[i] = int32_t(range_19(dst[i], mul, offset));
}

void pxs_chroma_range_to_full_19(int16_t *u16, int16_t *v16, int width, uint32_t mul,
                                 int64_t offset)
{
    auto *u = reinterpret_cast<int32_t *>(u16);
    auto *v = reinterpret_cast<int32_t *>(v16);
    for (int i = 0; i < width; i++) {
        u[i] = to_full_19(u[i], mul, offset);
        v[i] = to_full_19(v[i], mul, offset);
    }
}

void pxs_chroma_range_from_full_19(int16_t *u16, int16_t *v16, int width, uint32_t mul,
                                   int64_t offset)
{
    auto *u = reinterpret_cast<int32_t *>(u16);
    auto *v = reinterpret_cast<int32_t *>(v16);
    for (int i = 0; i < width; i++) {
        u[i] = int32_t(range_19(u[i], mul, offset));
        v[i] = int32_t(range_19(v[i], mul, offset));
    }
}

void pxs_hscale_fast_bilinear_luma(const PXScaler *, int16_t *dst, int dst_w, const uint8_t *src,
                                   int src_w, int xinc)
{
    uint32_t x = 0;
    for (int i = 0; i < dst_w; i++) {
        const BilinearTap t = bilinear_tap(src, src_w, x);
        // Left 100, right 200 and weight 64 give 12800 + 6400 = 19200, which is 150 at the 15-bit
        // scale of 128 per step.
        dst[i] = int16_t((t.left << 7) + (t.right - t.left) * t.weight);
        x += uint32_t(xinc);
    }
    // Must follow the main loop, since it replaces the outputs that have no right neighbour with
    // the last sample itself.
    for (int i = bilinear_tail_start(dst_w, src_w, xinc); i < dst_w; i++)
        dst[i] = int16_t(src[src_w - 1] * 128);
}

void pxs_hscale_fast_bilinear_chroma(const PXScaler *, int16_t *dst1, int16_t *dst2, int dst_w,
                                     const uint8_t *src1, const uint8_t *src2, int src_w,
                                     int xinc)
{
    uint32_t x = 0;
    for (int i = 0; i < dst_w; i++) {
        const BilinearTap u = bilinear_tap(src1, src_w, x);
        const BilinearTap v = bilinear_tap(src2, src_w, x);
        // For weights 0 to 127, weight ^ 127 equals 127 - weight, so the two shares add up to 127,
        // not 128 as in luma: a flat 200 gives 25400 here and 25600 in the tail. Sharing the luma
        // formula would change the output.
        dst1[i] = int16_t(u.left * (u.weight ^ 127) + u.right * u.weight);
        dst2[i] = int16_t(v.left * (v.weight ^ 127) + v.right * v.weight);
        x += uint32_t(xinc);
    }
    // Both planes have the same width and step, so one tail start serves them.
    for (int i = bilinear_tail_start(dst_w, src_w, xinc); i < dst_w; i++) {
        dst1[i] = int16_t(src1[src_w - 1] * 128);
        dst2[i] = int16_t(src2[src_w - 1] * 128);
    }
}
