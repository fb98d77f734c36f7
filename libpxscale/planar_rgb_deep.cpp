// Same-size converters between planar RGB of 9 to 16 bits and packed RGB
// with 16-bit samples (48- and 64-bit pixels) or 10-bit fields in a
// 32-bit word.  Widening replicates the top bits, narrowing truncates.
#include <cstdint>

#include "libnxutil/intreadwrite.h"
#include "libpxscale/unscaled_rgb.h"

namespace {

// Byte-swap flags: bit 0 the source side, bit 1 the destination side is
// stored big-endian (the machine is little-endian).
constexpr int kSwapSrc = 1, kSwapDst = 2;

// Reads in the machine's own order and then reverses the bytes when Swap is set. Swap is a
// template argument, so the test is settled at compile time and costs nothing per sample.
template <bool Swap> inline unsigned load16(const uint8_t *p)
{
    const uint16_t v = nx_rn16(p);
    return Swap ? __builtin_bswap16(v) : v;
}

template <bool Swap> inline void store16(uint8_t *p, unsigned v)
{
    // The cast to 16 bits comes before the swap, so bits above the low sixteen are dropped instead
    // of reaching the stored sample.
    nx_wn16(p, Swap ? __builtin_bswap16(uint16_t(v)) : uint16_t(v));
}

// Planar components in the packed pixel's order: entry k is the plane of
// packed component k; entry 3 is the alpha plane or null.
struct PlaneList {
    const uint8_t *plane[4];
    int stride[4];
};

// The writing counterpart of PlaneList, with the same entry order. A null entry 3 means no alpha
// is stored.
struct OutPlaneList {
    uint8_t *plane[4];
    int stride[4];
};

// Planes 2, 0, 1, 3 for R, G, B, A order; 1, 0, 2, 3 for B, G, R, A.
constexpr int kRgbOrder[4] = {2, 0, 1, 3}, kBgrOrder[4] = {1, 0, 2, 3};

// Interleaves three or four planes into one packed line at a time. The plane list is taken by
// value because its pointers are advanced line by line; the caller's copy stays put. Alpha without
// AlphaPlane writes 0xFFFF as the fourth component.
template <bool SwapIn, bool SwapOut, bool Alpha, bool AlphaPlane>
void planar_to_packed16_lines(PlaneList in, uint8_t *dst, int dst_stride, int lines, int depth,
                              int width)
{
    // The sample moves to the top of 16 bits and its own high bits fill the gap. At depth 10, up
    // is 6 and down is 4: 1023 gives 65472 | 63 = 65535, and 512 gives 32768 | 32 = 32800. At
    // depth 16 the second term is zero and the value passes unchanged. A depth below 8 would make
    // down negative.
    const int up = 16 - depth, down = 2 * depth - 16;
    auto widen = [&](unsigned v) { return ((v << up) | (v >> down)) & 0xFFFF; };
    constexpr int step = Alpha ? 8 : 6;
    for (int y = 0; y < lines; y++) {
        for (int x = 0; x < width; x++) {
            uint8_t *p = dst + step * x;
            for (int k = 0; k < 3; k++)
                store16<SwapOut>(p + 2 * k, widen(load16<SwapIn>(in.plane[k] + 2 * x)));
            if (Alpha)
                store16<SwapOut>(p + 6,
                                 AlphaPlane ? widen(load16<SwapIn>(in.plane[3] + 2 * x)) : 0xFFFF);
        }
        // Entry 3 is advanced only when it is read; otherwise it may be null.
        for (int k = 0; k < (AlphaPlane ? 4 : 3); k++)
            in.plane[k] += in.stride[k];
        dst += dst_stride;
    }
}

// Turns the run-time alpha choice into template arguments. Source alpha is ignored when the packed
// pixel has no alpha, and a null plane 3 selects the opaque fill.
template <bool SwapIn, bool SwapOut>
void planar_to_packed16_alpha(const PlaneList &in, uint8_t *dst, int dst_stride, int lines,
                              bool alpha, int depth, int width)
{
    if (!alpha)
        planar_to_packed16_lines<SwapIn, SwapOut, false, false>(in, dst, dst_stride, lines, depth,
                                                                 width);
    else if (in.plane[3])
        planar_to_packed16_lines<SwapIn, SwapOut, true, true>(in, dst, dst_stride, lines, depth,
                                                               width);
    else
        planar_to_packed16_lines<SwapIn, SwapOut, true, false>(in, dst, dst_stride, lines, depth,
                                                                width);
}

void planar_rgb16_to_packed_rgb16(const PlaneList &in, uint8_t *dst, int dst_stride, int lines,
                                  bool alpha, int swap, int depth, int width)
{
    if (lines <= 0)
        return;
    switch (swap) {
    case 0: planar_to_packed16_alpha<false, false>(in, dst, dst_stride, lines, alpha, depth, width); break;
    case kSwapSrc: planar_to_packed16_alpha<true, false>(in, dst, dst_stride, lines, alpha, depth, width); break;
    case kSwapDst: planar_to_packed16_alpha<false, true>(in, dst, dst_stride, lines, alpha, depth, width); break;
    // The remaining value is 3, with both flags set, so both sides are swapped.
    default: planar_to_packed16_alpha<true, true>(in, dst, dst_stride, lines, alpha, depth, width); break;
    }
}

// Packs three samples into one 32-bit word: component 0 in bits 20 to 29, component 1 in bits 10
// to 19, component 2 in bits 0 to 9, and the top two bits set to ones.
template <bool SwapIn>
void planar_to_packed10_lines(PlaneList in, uint8_t *dst, int dst_stride, int lines, int bpp,
                              int width)
{
    // Must not be negative, which is why the caller turns away depths below 10. At depth 12 the
    // shift is 2, so 4095 becomes 1023.
    const int s = bpp - 10;
    for (int y = 0; y < lines; y++) {
        for (int x = 0; x < width; x++) {
            const uint32_t c0 = load16<SwapIn>(in.plane[0] + 2 * x) >> s;
            const uint32_t c1 = load16<SwapIn>(in.plane[1] + 2 * x) >> s;
            const uint32_t c2 = load16<SwapIn>(in.plane[2] + 2 * x) >> s;
            // The fields are added, not masked, so each sample must fit its depth; a larger one
            // would carry into the field above. Components 1023, 512 and 1 give 0xFFF80001.
            nx_wl32(dst + 4 * x, (3u << 30) + (c0 << 20) + (c1 << 10) + c2);
        }
        for (int k = 0; k < 3; k++)
            in.plane[k] += in.stride[k];
        dst += dst_stride;
    }
}

// The destination word is always little-endian: only the source flag counts.
void planar_rgb16_to_packed_rgb10(const PlaneList &in, uint8_t *dst, int dst_stride, int lines,
                                  int swap, int bpp, int width)
{
    if (lines <= 0)
        return;
    if (swap & kSwapSrc)
        planar_to_packed10_lines<true>(in, dst, dst_stride, lines, bpp, width);
    else
        planar_to_packed10_lines<false>(in, dst, dst_stride, lines, bpp, width);
}

// Alpha cases: source alpha present (SrcA) and destination alpha plane
// present (DstA).
template <bool SwapIn, bool SwapOut, bool SrcA, bool DstA>
void packed16_to_planar_lines(const uint8_t *src, int src_stride, OutPlaneList out, int lines,
                              int shift, int width)
{
    // The step follows the source pixel, so a source alpha that has no destination plane is
    // skipped over and not mistaken for the next pixel.
    constexpr int step = SrcA ? 8 : 6;
    // The largest value at the destination depth: a shift of 6 gives 1023.
    const unsigned opaque = 0xFFFFu >> shift;
    for (int y = 0; y < lines; y++) {
        for (int x = 0; x < width; x++) {
            const uint8_t *p = src + step * x;
            // The shift comes after the load has put the bytes in native order. Dropping the low
            // bits undoes the widening of planar_to_packed16_lines exactly: at depth 10, 512 was
            // widened to 32800, and 32800 >> 6 is 512 again.
            for (int k = 0; k < 3; k++)
                store16<SwapOut>(out.plane[k] + 2 * x, load16<SwapIn>(p + 2 * k) >> shift);
            if (DstA)
                store16<SwapOut>(out.plane[3] + 2 * x,
                                 SrcA ? load16<SwapIn>(p + 6) >> shift : opaque);
        }
        src += src_stride;
        for (int k = 0; k < (DstA ? 4 : 3); k++)
            out.plane[k] += out.stride[k];
    }
}

template <bool SwapIn, bool SwapOut>
void packed16_to_planar_alpha(const uint8_t *src, int src_stride, const OutPlaneList &out,
                              int lines, bool src_alpha, int shift, int width)
{
    // The destination alpha is judged by the pointer alone; the converter has already cleared it
    // for formats without alpha.
    const bool dst_alpha = out.plane[3] != nullptr;
    if (src_alpha && dst_alpha)
        packed16_to_planar_lines<SwapIn, SwapOut, true, true>(src, src_stride, out, lines, shift, width);
    else if (src_alpha)
        packed16_to_planar_lines<SwapIn, SwapOut, true, false>(src, src_stride, out, lines, shift, width);
    else if (dst_alpha)
        packed16_to_planar_lines<SwapIn, SwapOut, false, true>(src, src_stride, out, lines, shift, width);
    else
        packed16_to_planar_lines<SwapIn, SwapOut, false, false>(src, src_stride, out, lines, shift, width);
}

void packed_rgb16_to_planar_rgb16(const uint8_t *src, int src_stride, const OutPlaneList &out,
                                  int lines, bool src_alpha, int swap, int shift, int width)
{
    if (lines <= 0)
        return;
    switch (swap) {
    case 0: packed16_to_planar_alpha<false, false>(src, src_stride, out, lines, src_alpha, shift, width); break;
    case kSwapSrc: packed16_to_planar_alpha<true, false>(src, src_stride, out, lines, src_alpha, shift, width); break;
    case kSwapDst: packed16_to_planar_alpha<false, true>(src, src_stride, out, lines, src_alpha, shift, width); break;
    default: packed16_to_planar_alpha<true, true>(src, src_stride, out, lines, src_alpha, shift, width); break;
    }
}

// Unpacks the 32-bit words into three planes. The top two bits of a word are not read, so a
// destination alpha plane is filled with the opaque value.
template <bool SwapOut, bool DstA>
void packed10_to_planar_lines(const uint8_t *src, int src_stride, OutPlaneList out, int lines,
                              int bpc, int width)
{
    // Bit replication from 10 bits to bpc, which must lie between 10 and 20 for both shifts to be
    // valid. At 12 bits, up is 2 and down is 8: 1023 gives 4092 | 3 = 4095, and 512 gives 2048 | 2
    // = 2050. At 10 bits the value is unchanged.
    const int up = bpc - 10, down = 20 - bpc;
    const unsigned opaque = (1u << bpc) - 1;
    auto widen = [&](uint32_t c) { return ((c << up) | (c >> down)) & 0xFFFF; };
    for (int y = 0; y < lines; y++) {
        for (int x = 0; x < width; x++) {
            const uint32_t w = nx_rl32(src + 4 * x);
            store16<SwapOut>(out.plane[0] + 2 * x, widen((w >> 20) & 1023));
            store16<SwapOut>(out.plane[1] + 2 * x, widen((w >> 10) & 1023));
            store16<SwapOut>(out.plane[2] + 2 * x, widen(w & 1023));
            if (DstA)
                store16<SwapOut>(out.plane[3] + 2 * x, opaque);
        }
        src += src_stride;
        for (int k = 0; k < (DstA ? 4 : 3); k++)
            out.plane[k] += out.stride[k];
    }
}

// The source word is always little-endian: only the destination flag counts.
void packed_rgb10_to_planar_rgb16(const uint8_t *src, int src_stride, const OutPlaneList &out,
                                  int lines, int swap, int bpc, int width)
{
    if (lines <= 0)
        return;
    const bool dst_alpha = out.plane[3] != nullptr;
    if (swap & kSwapDst) {
        if (dst_alpha)
            packed10_to_planar_lines<true, true>(src, src_stride, out, lines, bpc, width);
        else
            packed10_to_planar_lines<true, false>(src, src_stride, out, lines, bpc, width);
    } else {
        if (dst_alpha)
            packed10_to_planar_lines<false, true>(src, src_stride, out, lines, bpc, width);
        else
            packed10_to_planar_lines<false, false>(src, src_stride, out, lines, bpc, width);
    }
}

// Component 0 stands for all of them here, as it does where the converters take their depth.
bool is_deep_planar_rgb(const NXPixFmtDescriptor *d)
{
    return (d->flags & NX_PIX_FMT_FLAG_PLANAR) && (d->flags & NX_PIX_FMT_FLAG_RGB) &&
           d->comp[0].depth > 8;
}

// Builds the value that the dispatchers switch on: a big-endian source and destination together
// give 3.
int swap_flags(const NXPixFmtDescriptor *s, const NXPixFmtDescriptor *d)
{
    return ((s->flags & NX_PIX_FMT_FLAG_BE) ? kSwapSrc : 0) |
           ((d->flags & NX_PIX_FMT_FLAG_BE) ? kSwapDst : 0);
}

enum class Packed { none, rgb16, bgr16, rgb10, bgr10 };

// The packed format's kind, and whether it carries alpha.
Packed packed_kind(int fmt, bool *alpha)
{
    *alpha = false;
    // Both byte orders of a layout share one kind, because the order travels separately through
    // swap_flags. The 10-bit kinds report no alpha, so their two top bits are treated as filler.
    switch (fmt) {
    case NX_PIX_FMT_RGBA64BE:
    case NX_PIX_FMT_RGBA64LE: *alpha = true; return Packed::rgb16;
    case NX_PIX_FMT_RGB48BE:
    case NX_PIX_FMT_RGB48LE: return Packed::rgb16;
    case NX_PIX_FMT_BGRA64BE:
    case NX_PIX_FMT_BGRA64LE: *alpha = true; return Packed::bgr16;
    case NX_PIX_FMT_BGR48BE:
    case NX_PIX_FMT_BGR48LE: return Packed::bgr16;
    case NX_PIX_FMT_X2RGB10LE: return Packed::rgb10;
    case NX_PIX_FMT_X2BGR10LE: return Packed::bgr10;
    default: return Packed::none;
    }
}

const int *order_of(Packed k)
{
    // Packed::none would fall through to the B, G, R order, so callers must reject it first.
    return (k == Packed::rgb16 || k == Packed::rgb10) ? kRgbOrder : kBgrOrder;
}

}  // namespace

// Converts one band of planar RGB. The source pointers already stand at the band's first line,
// while dst points at the top of the picture. An unsupported pair is logged, writes nothing and
// returns src_slice_h.
int planar_rgb16_to_rgb16_converter(PXScaler *c, const uint8_t *const src[],
                                    const int src_stride[], int src_slice_y, int src_slice_h,
                                    uint8_t *const dst[], const int dst_stride[])
{
    const NXPixFmtDescriptor *S = nx_pix_fmt_desc_get(c->src_format);
    const NXPixFmtDescriptor *T = nx_pix_fmt_desc_get(c->dst_format);
    bool alpha;
    const Packed kind = packed_kind(c->dst_format, &alpha);
    const int depth = S->comp[0].depth;
    const bool ten = kind == Packed::rgb10 || kind == Packed::bgr10;
    // A planar depth below 10 has no shift into a 10-bit field.
    if (!is_deep_planar_rgb(S) || kind == Packed::none || (ten && depth < 10)) {
        nx_log(c, NX_LOG_ERROR, "unsupported planar RGB conversion %s -> %s\n", S->name, T->name);
        return src_slice_h;
    }
    if (src_slice_h <= 0)
        return 0;
    const int *order = order_of(kind);
    PlaneList in;
    for (int k = 0; k < 4; k++) {
        // All four entries of src and src_stride are read, even for three-plane formats, so the
        // arrays must hold four. For R, G, B order, entry 0 takes src[2].
        in.plane[k] = src[order[k]];
        in.stride[k] = src_stride[order[k]];
    }
    // The format decides, not the pointer: whatever a caller left in src[3] is dropped, and a
    // packed alpha then becomes opaque.
    if (!(S->flags & NX_PIX_FMT_FLAG_ALPHA))
        in.plane[3] = nullptr;
    // The line offset is computed in ptrdiff_t, which also lets a negative stride walk upwards.
    uint8_t *d = dst[0] + ptrdiff_t(src_slice_y) * dst_stride[0];
    const int swap = swap_flags(S, T);
    if (ten)
        planar_rgb16_to_packed_rgb10(in, d, dst_stride[0], src_slice_h, swap, depth, c->src_w);
    else
        planar_rgb16_to_packed_rgb16(in, d, dst_stride[0], src_slice_h, alpha, swap, depth,
                                     c->src_w);
    return src_slice_h;
}

// The reverse direction, with the same band and error conventions: src[0] starts at the band, and
// the dst planes start at the top of the picture.
int rgb16_to_planar_rgb16_converter(PXScaler *c, const uint8_t *const src[],
                                    const int src_stride[], int src_slice_y, int src_slice_h,
                                    uint8_t *const dst[], const int dst_stride[])
{
    const NXPixFmtDescriptor *S = nx_pix_fmt_desc_get(c->src_format);
    const NXPixFmtDescriptor *T = nx_pix_fmt_desc_get(c->dst_format);
    bool src_alpha;
    const Packed kind = packed_kind(c->src_format, &src_alpha);
    const int bpc = T->comp[0].depth;
    const bool ten = kind == Packed::rgb10 || kind == Packed::bgr10;
    // Ten-bit fields widen only into 10 bits or more.
    if (!is_deep_planar_rgb(T) || kind == Packed::none || (ten && bpc < 10)) {
        nx_log(c, NX_LOG_ERROR, "unsupported conversion to planar RGB %s -> %s\n", S->name,
               T->name);
        return src_slice_h;
    }
    if (src_slice_h <= 0)
        return 0;
    const int *order = order_of(kind);
    // Alpha is written only when the format has it and the caller supplied the plane.
    const bool dst_alpha = (T->flags & NX_PIX_FMT_FLAG_ALPHA) && dst[3];
    OutPlaneList out;
    for (int k = 0; k < 4; k++) {
        const int p = order[k];
        // Only plane 3 may be absent. The null set here is what the dispatchers test, so no offset
        // may be added to it.
        out.plane[k] = p == 3 && !dst_alpha ? nullptr
                                            : dst[p] + ptrdiff_t(src_slice_y) * dst_stride[p];
        out.stride[k] = dst_stride[p];
    }
    const int swap = swap_flags(S, T);
    // The two paths take different numbers: the 10-bit one wants the destination depth itself, the
    // 16-bit one the right shift, for example 4 for a 12-bit plane.
    if (ten)
        packed_rgb10_to_planar_rgb16(src[0], src_stride[0], out, src_slice_h, swap, bpc,
                                     c->src_w);
    else
        packed_rgb16_to_planar_rgb16(src[0], src_stride[0], out, src_slice_h, src_alpha, swap,
                                     16 - bpc, c->src_w);
    return src_slice_h;
}
