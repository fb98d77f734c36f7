// The classic scaler's main loop: fills the ring with horizontally scaled
// source lines as the vertical filter needs them and writes output lines.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "libnxutil/cpu.h"
#include "libpxscale/pxscale_internal.h"
#include "libpxscale/x86/scale_x86.h"

const uint8_t pxs_main_dither[10][8] = {
    {64, 64, 64, 64, 64, 64, 64, 64},     {36, 68, 60, 92, 34, 66, 58, 90},
    {100, 4, 124, 28, 98, 2, 122, 26},    {52, 84, 44, 76, 50, 82, 42, 74},
    {116, 20, 108, 12, 114, 18, 106, 10}, {32, 64, 56, 88, 38, 70, 62, 94},
    {96, 0, 120, 24, 102, 6, 126, 30},    {48, 80, 40, 72, 54, 86, 46, 78},
    {112, 16, 104, 8, 118, 22, 110, 14},  {36, 68, 60, 92, 34, 66, 58, 90},
};

namespace {

int ceil_shift(int v, int s)
{
    // Shifts rounding up, where a plain shift rounds down: 5 by 1 gives -(-5 >> 1) = 3 rather than
    // 2.
    return -((-v) >> s);
}

bool is_packed_source(int fmt)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(fmt);
    return (d->nb_components >= 2 && !(d->flags & NX_PIX_FMT_FLAG_PLANAR)) ||
           fmt == NX_PIX_FMT_PAL8 || pxs_is_mono(fmt);
}

bool exchange_warned(PXScaler *c)
{
    // The flag lives in the parent when there is one, so contexts under the same parent share it.
    // The exchange is atomic and returns the previous value, so only the first caller sees false
    // and prints.
    PXScaler *owner = c->parent ? c->parent : c;
    return std::atomic_ref<int>(owner->warned_slice_order).exchange(1) != 0;
}

// Alpha for destinations with an alpha plane the source does not feed.
void fill_opaque_alpha(uint8_t *plane, int stride, int first, int lines, int width, int fmt)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(fmt);
    const int depth0 = d->comp[0].depth;
    const int depth3 = d->comp[3].depth;
    const bool be = d->flags & NX_PIX_FMT_FLAG_BE;
    for (int j = 0; j < lines; j++) {
        uint8_t *line = plane + ptrdiff_t(first + j) * stride;
        if ((depth0 >= 9 && depth0 <= 14) || depth0 == 16) {
            // All bits of the alpha depth set, stored as two bytes in the format's byte order. A
            // depth of 10 gives 1023, so the high byte is 3 and the low byte 255.
            const unsigned v = (1u << depth3) - 1;
            for (int x = 0; x < width; x++) {
                line[2 * x + (be ? 0 : 1)] = uint8_t(v >> 8);
                line[2 * x + (be ? 1 : 0)] = uint8_t(v);
            }
        } else if (depth0 == 32) {
            // Float formats take the bit pattern of 1.0. For integers the shift is done in 64 bits
            // because shifting a 32-bit value by 32 is undefined.
            uint32_t v = (d->flags & NX_PIX_FMT_FLAG_FLOAT) ? 0x3F800000u
                                                            : uint32_t((1ull << depth3) - 1);
            for (int x = 0; x < width; x++)
                for (int b = 0; b < 4; b++)
                    line[4 * x + b] = uint8_t(v >> (be ? 24 - 8 * b : 8 * b));
        } else {
            memset(line, 255, size_t(width));
        }
    }
}

}  // namespace

// Takes source lines y0 to y0 + h - 1 and returns the number of output lines written, which can be
// 0 when the slice does not complete any filter window.
int pxs_scale_loop(PXScaler *c, const uint8_t *const src_in[4], const int src_stride_in[4],
                   int y0, int h, uint8_t *const dst[4], const int dst_stride[4], int d0, int dh)
{
    const int dst_h = c->dst_h, dst_w = c->dst_w;
    const int src_h = c->src_h, chr_src_h = c->chr_src_h;
    const int sv = c->src_chroma_shift_y, dv = c->dst_chroma_shift_y;
    const int *pl = c->vfilter_luma_pos, *pc = c->vfilter_chroma_pos;
    const int sl = c->vfilter_luma_size, sc = c->vfilter_chroma_size;
    const bool band = d0 > 0 || dh < dst_h;
    const int cy0 = y0 >> sv;
    const int ch = ceil_shift(h, sv);
    const NXPixFmtDescriptor *sd = nx_pix_fmt_desc_get(c->src_format);
    const int sdepth = sd->comp[0].depth;
    const bool dither = (sdepth >= 9 && sdepth <= 14) || sdepth == 16;

    uint8_t *src[4];
    int src_stride[4];
    const bool packed = is_packed_source(c->src_format);
    // Packed, palette and mono sources have their samples in plane 0, so all four entries point
    // there and a stage may use any index.
    for (int i = 0; i < 4; i++) {
        src[i] = const_cast<uint8_t *>(src_in[packed ? 0 : i]);
        src_stride[i] = src_stride_in[packed ? 0 : i];
    }
    // A larger stride makes the chroma stages skip lines: with vchr_drop at 1 they read every
    // second one.
    src_stride[1] *= 1 << c->vchr_drop;
    src_stride[2] *= 1 << c->vchr_drop;

    if (c->flags & PXS_PRINT_INFO) {
        bool dst_misaligned = false, misaligned = false;
        for (int i = 0; i < 4; i++) {
            dst_misaligned |= dst_stride[i] % 16 != 0;
            misaligned |= dst_stride[i] % 16 != 0 || src_stride[i] % 16 != 0;
        }
        for (int i = 0; i < 3; i++)
            misaligned |= (reinterpret_cast<uintptr_t>(dst[i]) |
                           reinterpret_cast<uintptr_t>(src[i])) % 16 != 0;
        if (dst_misaligned && !exchange_warned(c))
            nx_log(c, NX_LOG_WARNING,
                   "Warning: dstStride is not aligned!\n"
                   "         ->cannot do aligned memory accesses anymore\n");
        if (misaligned && (nx_get_cpu_flags() & NX_CPU_FLAG_SSE2) && !exchange_warned(c))
            nx_log(c, NX_LOG_WARNING, "Warning: data is not aligned! This can lead to a speed loss\n");
    }

    // The vertical-first loop takes whole source pictures; a stage set
    // between the passes after set-up (range conversion) keeps the other.
    if (c->vfirst && y0 == 0 && h == src_h && !c->luma_convert && !c->chroma_convert)
        return pxs_scale_loop_vertical_first(c, src, src_stride, dst, dst_stride, d0, dh);

    int y, end, last_l, last_c;
    // A band ignores the saved position and starts with nothing stored. Otherwise y0 == 0 starts a
    // new picture, and any other y0 resumes where the previous slice stopped.
    if (band) {
        y = d0;
        end = d0 + dh;
        last_l = last_c = -1;
    } else {
        end = dst_h;
        if (y0 == 0) {
            y = 0;
            last_l = last_c = -1;
        } else {
            y = c->dst_y;
            last_l = c->last_in_luma;
            last_c = c->last_in_chroma;
        }
    }
    if (!dither)
        c->luma_dither_row = c->chroma_dither_row = pxs_main_dither[0];

    const int first_written = y;
    // Set again on every call, because the last two lines of a picture switch to the portable
    // writers further down.
    pxs_set_vscale_writers(c, c->write_plane_1, c->write_plane_x, c->write_chroma_x,
                           c->write_packed_1, c->write_packed_2, c->write_packed_x,
                           c->write_any_x, c->use_simd_vfilter);

    PXSlice *src_slice = &c->slices[0];
    PXSlice *ring = &c->slices[c->nb_slices - 2];
    PXSlice *dst_slice = &c->slices[c->nb_slices - 1];
    pxs_slice_init_from_planes(src_slice, src, src_stride, c->src_w, y0, h, cy0, ch, 1);
    pxs_slice_init_from_planes(dst_slice, dst, dst_stride, dst_w, y, dh, y >> dv,
                               ceil_shift(dh, dv), band);
    if (y0 == 0) {
        ring->plane[0].first_line = ring->plane[3].first_line = last_l + 1;
        ring->plane[1].first_line = ring->plane[2].first_line = last_c + 1;
        for (PXSlicePlane &p : ring->plane)
            p.line_count = 0;
        ring->width = dst_w;
    }

    const int luma_cap = ring->plane[0].available_lines;
    const int chroma_cap = ring->plane[1].available_lines;
    const int src_end_c = ceil_shift(y0 + h, sv);
    bool portable = false;
    const bool records = pxs_x86_packed_reads_records(c);
    for (; y < end; y++) {
        const int cy = y >> dv;
        const int first_l = std::max(1 - sl, pl[y]);
        const int first_l2 = std::max(1 - sl, pl[std::min(y | ((1 << dv) - 1), dst_h - 1)]);
        const int first_c = std::max(1 - sc, pc[cy]);
        int lastl = std::min(src_h, first_l + sl) - 1;
        const int lastl2 = std::min(src_h, first_l2 + sl) - 1;
        int lastc = std::min(chr_src_h, first_c + sc) - 1;

        bool luma_holes = false, chroma_holes = false;
        if (first_l > last_l) {
            luma_holes = last_l != first_l - 1;
            if (luma_holes) {
                for (int i : {0, 3}) {
                    ring->plane[i].first_line = first_l;
                    ring->plane[i].line_count = 0;
                }
            }
        }
        if (first_c > last_c) {
            chroma_holes = last_c != first_c - 1;
            if (chroma_holes) {
                for (int i : {1, 2}) {
                    ring->plane[i].first_line = first_c;
                    ring->plane[i].line_count = 0;
                }
            }
        }
        const bool enough = lastl2 < y0 + h && lastc < src_end_c;
        // The slice ends before the window does. Aim for the slice's last lines, so that they are
        // stored before the loop breaks and the next call can finish this output line.
        if (!enough) {
            lastl = y0 + h - 1;
            lastc = cy0 + ch - 1;
        }

        // The next line to be stored in each ring, just past those it already holds.
        const int pos_l = ring->plane[0].first_line + ring->plane[0].line_count;
        const int pos_c = ring->plane[1].first_line + ring->plane[1].line_count;
        int from_l, to_l, from_c, to_c;
        if (pos_l <= lastl && !luma_holes) {
            from_l = std::max(first_l, pos_l);
            to_l = std::min(first_l + luma_cap - 1, y0 + h - 1);
        } else {
            from_l = pos_l;
            to_l = lastl;
        }
        if (pos_c <= lastc && !chroma_holes) {
            from_c = std::max(first_c, pos_c);
            to_c = std::min(first_c + chroma_cap - 1, src_end_c - 1);
        } else {
            from_c = pos_c;
            to_c = lastc;
        }
        pxs_slice_rotate(ring, to_l, to_c);

        // The ring is filled ahead up to its capacity: the last line it
        // holds is to_l, which a later output line may start past without
        // there being a hole (refilling then would scale those lines again).
        if (pos_l <= lastl) {
            // The stage list is in three parts: luma, then chroma, then output. The first two take
            // a run of source lines, the last one output line at a time.
            for (int i = 0; i < c->luma_stage_end; i++)
                c->line_stages[i].process(c, &c->line_stages[i], from_l, to_l - from_l + 1);
            last_l = std::max(lastl, to_l);
        }
        if (pos_c <= lastc) {
            for (int i = c->luma_stage_end; i < c->chroma_stage_end; i++)
                c->line_stages[i].process(c, &c->line_stages[i], from_c, to_c - from_c + 1);
            last_c = std::max(lastc, to_c);
        }
        if (!enough)
            break;

        c->simd_dst_w = dst_w;
        if (dither) {
            c->chroma_dither_row = pxs_main_dither[1 + (cy & 7)];
            c->luma_dither_row = pxs_main_dither[1 + (y & 7)];
        }
        if (y >= dst_h - 2 && !portable) {
            // The last lines use the portable writers: SIMD writers may
            // read past the end of the ring's last lines.
            PXPlaneWriter1 p1 = nullptr;
            PXPlaneWriterX px = nullptr;
            PXChromaWriterX cx = nullptr;
            PXPackedWriter1 k1 = nullptr;
            PXPackedWriter2 k2 = nullptr;
            PXPackedWriterX kx = nullptr;
            PXAnyWriterX ax = nullptr;
            pxs_init_output_funcs(c, &p1, &px, &cx, &k1, &k2, &kx, &ax);
            pxs_set_vscale_writers(c, p1, px, cx, k1, k2, kx, ax, 0);
            // Makes the switch happen once per call, and also stops the SIMD line update below for
            // the remaining lines.
            portable = true;
        }
        if (!portable && (c->use_simd_vfilter || records))
            pxs_update_simd_vfilter_lines(c, y);
        for (int i = c->chroma_stage_end; i < c->nb_line_stages; i++)
            c->line_stages[i].process(c, &c->line_stages[i], y, 1);
    }

    const NXPixFmtDescriptor *dd = nx_pix_fmt_desc_get(c->dst_format);
    const bool dst_alpha =
        c->dst_format == NX_PIX_FMT_PAL8 || (dd->flags & NX_PIX_FMT_FLAG_ALPHA);
    // Only the lines written by this call are filled. A band's destination pointers start at its
    // own first line, hence the subtraction of d0.
    if ((dd->flags & NX_PIX_FMT_FLAG_PLANAR) && dst_alpha && !c->needs_alpha && dst[3])
        fill_opaque_alpha(dst[3], dst_stride[3], first_written - d0, y - first_written, dst_w,
                          c->dst_format);

    // Saved for the next slice. After an early break, y is the line that still lacks input, and
    // the next call starts with it.
    c->dst_y = y;
    c->last_in_luma = last_l;
    c->last_in_chroma = last_c;
    return y - first_written;
}
