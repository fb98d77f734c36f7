// Band entry of the classic scaler, the palette update and the slice
// interface for frames with its slice-thread worker.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/rational.h"
#include "libnxutil/slicethread.h"
#include "libpxscale/pxscale_internal.h"

namespace {

// Runs slices of source lines, or requested bands of output lines, through a scaling context. The
// public calls end in one internal routine that checks its arguments, passes cascades on to their
// sub-contexts (which come back through the same routine), prepares the source, and then runs
// either a same-size converter or the main scaling loop. The direction of a picture is kept in the
// context between slices and reset after the last one. With frames, the order is start, send
// source slices, receive bands, end; a band is produced only once the whole source has been sent.
const NXPixFmtDescriptor *desc(int fmt)
{
    return nx_pix_fmt_desc_get(fmt);
}

uint8_t clip8(int v)
{
    return uint8_t(std::clamp(v, 0, 255));
}

// start and count are the caller's, each at most INT_MAX: their end is
// taken in 64 bits so that it cannot wrap round to a valid one.
bool band_invalid(int start, int count, int macro, int total)
{
    if (start % macro)
        return true;
    const int64_t end = int64_t(start) + count;
    // A count that is not a multiple is accepted only when it ends the picture: with macro 2 and
    // total 5, start 4 count 1 passes and start 2 count 1 fails.
    if (count % macro)
        return end != total;
    return end > total;
}

// Moves a plane pointer by whole lines; callers only move within a plane.
uint8_t *advance(uint8_t *p, int lines, int stride)
{
    return p ? p + ptrdiff_t(lines) * stride : p;
}

// Makes the buffer hold h lines of the stride's magnitude, whatever its sign. The stride is
// widened before its absolute value is taken, because the most negative int has no positive
// counterpart. Returns -12 when no buffer results.
int grow_scratch(uint8_t **buf, unsigned *size, int stride, int h)
{
    const size_t need = size_t(std::abs(int64_t(stride))) * size_t(h) + 32;
    nx_fast_malloc(buf, size, need);
    return *buf ? 0 : -12;
}

// Planes of a temporary image from line `y` on (chroma lines of
// subsampled planes).
void tmp_band(PXScaler *c, int index, int y, const uint8_t *out[4])
{
    const NXPixFmtDescriptor *d = desc(c->cascaded_context[index]->dst_format);
    for (int i = 0; i < 4; i++) {
        const int lines = (i == 1 || i == 2) ? y >> d->log2_chroma_h : y;
        out[i] = advance(c->cascaded_tmp[index][i], lines, c->cascaded_tmp_stride[index][i]);
    }
}

// First picture line of the `r` lines a context wrote for a source band
// starting at line `y0`, processed in direction `dir`.  A same-size
// converter writes its band; a cascade (whole pictures only) all lines;
// the main loop the lines before its next output line, counted from the
// bottom for a picture that started with its last band.
int written_first(const PXScaler *s, int dir, int y0, int r)
{
    if (s->cascaded_context[0])
        return 0;
    if (s->convert_unscaled)
        return y0;
    return dir == 1 ? s->dst_y - r : s->dst_h - s->dst_y;
}

// Gamma-correct scaling: each band goes through the conversion to
// rgba64le, the linear-light scaling and the conversion to the
// destination in turn, each stage fed the lines the one before produced.
int run_gamma_cascade(PXScaler *c, const uint8_t *const src[4], const int src_stride[4], int y0,
                      int h, uint8_t *const dst[4], const int dst_stride[4], int d0, int dh)
{
    const uint8_t *band[4];
    const uint8_t *const *in = src;
    const int *in_stride = src_stride;
    for (int i = 0; i < 3; i++) {
        PXScaler *s = c->cascaded_context[i];
        // The last stage writes straight into the caller's planes and is the only one limited to
        // the requested output band; earlier stages fill their full temporary image.
        if (i == 2 || !c->cascaded_context[i + 1])
            return pxs_scale_internal(s, in, in_stride, y0, h, dst, dst_stride, d0, dh);
        // The direction has to be read before the call, since the stage resets it to 0 after its
        // last slice. A stage that has not started yet derives it from the slice position.
        const int dir = s->slice_dir ? s->slice_dir : (y0 == 0 ? 1 : -1);
        const int r = pxs_scale_internal(s, in, in_stride, y0, h, c->cascaded_tmp[i],
                                         c->cascaded_tmp_stride[i], 0, s->dst_h);
        // A stage may take in lines without producing output yet. Later stages then have nothing
        // to do for this slice, and zero is returned just as an error is.
        if (r <= 0)
            return r;
        y0 = written_first(s, dir, y0, r);
        h = r;
        tmp_band(c, i, y0, band);
        in = band;
        in_stride = c->cascaded_tmp_stride[i];
    }
    return -22;
}

// The other cascades need the whole picture at once: their intermediate
// images are only complete after the first context has run.
int run_cascade(PXScaler *c, const uint8_t *const src[4], const int src_stride[4], int y0, int h,
                uint8_t *const dst[4], const int dst_stride[4], int d0, int dh)
{
    PXScaler *c0 = c->cascaded_context[0];
    PXScaler *c1 = c->cascaded_context[1];
    if (c1->is_gamma_middle)
        return run_gamma_cascade(c, src, src_stride, y0, h, dst, dst_stride, d0, dh);
    // The second context reads the temporary image from top to bottom in this same call, so a
    // partial source would make it scale lines that have not been written for this picture.
    if (y0 != 0 || h != c0->src_h)
        return -22;
    uint8_t *const *t0 = c->cascaded_tmp[0];
    const int *s0 = c->cascaded_tmp_stride[0];
    int ret = pxs_scale_internal(c0, src, src_stride, y0, h, t0, s0, 0, c0->dst_h);
    if (ret < 0)
        return ret;
    return pxs_scale_internal(c1, t0, s0, 0, c0->dst_h, dst, dst_stride, d0, dh);
}

}  // namespace

// Fills two 256-entry tables, one with Y, U, V, A from the low byte up and one with RGB in the
// byte order of the destination. Only the PAL8 case reads pal; for the other formats the colour is
// computed from the index itself, with alpha 255.
void pxs_update_palette(PXScaler *c, const uint32_t *pal)
{
    const int f = c->src_format;
    const int32_t *k = c->rgb_to_yuv_coeffs;
    for (int i = 0; i < 256; i++) {
        int r, g, b, a = 255;
        switch (f) {
        case NX_PIX_FMT_PAL8: {
            const uint32_t p = pal[i];
            a = int(p >> 24);
            r = int((p >> 16) & 255);
            g = int((p >> 8) & 255);
            b = int(p & 255);
            break;
        }
        // Three-bit fields scale by 36 and reach 252, two-bit fields scale by 85 and reach 255:
        // index 0xE0 gives r 252, g 0, b 0.
        case NX_PIX_FMT_RGB8: r = (i >> 5) * 36; g = ((i >> 2) & 7) * 36; b = (i & 3) * 85; break;
        case NX_PIX_FMT_BGR8: b = (i >> 6) * 85; g = ((i >> 3) & 7) * 36; r = (i & 7) * 36; break;
        case NX_PIX_FMT_RGB4_BYTE:
            r = (i >> 3) * 255; g = ((i >> 1) & 3) * 85; b = (i & 1) * 255;
            break;
        case NX_PIX_FMT_GRAY: r = g = b = i; break;
        default: r = (i & 1) * 255; g = ((i >> 1) & 3) * 85; b = (i >> 3) * 255; break;
        }
        // The coefficients have 15 fractional bits. The constants hold the offset plus one half
        // for rounding, 16.5 * 32768 = 540672 and 128.5 * 32768 = 4210688, so black becomes 16,
        // 128, 128.
        const int y = clip8((k[PXS_RY] * r + k[PXS_GY] * g + k[PXS_BY] * b + 540672) >> 15);
        const int u = clip8((k[PXS_RU] * r + k[PXS_GU] * g + k[PXS_BU] * b + 4210688) >> 15);
        const int v = clip8((k[PXS_RV] * r + k[PXS_GV] * g + k[PXS_BV] * b + 4210688) >> 15);
        c->palette_yuv[i] = uint32_t(y) + (uint32_t(u) << 8) + (uint32_t(v) << 16) +
                            (uint32_t(a) << 24);
        const uint32_t ur = uint32_t(r), ug = uint32_t(g), ub = uint32_t(b), ua = uint32_t(a);
        switch (c->dst_format) {
        case NX_PIX_FMT_RGBA:
        case NX_PIX_FMT_RGB24: c->palette_rgb[i] = ur + (ug << 8) + (ub << 16) + (ua << 24); break;
        case NX_PIX_FMT_ARGB: c->palette_rgb[i] = ua + (ur << 8) + (ug << 16) + (ub << 24); break;
        case NX_PIX_FMT_ABGR: c->palette_rgb[i] = ua + (ub << 8) + (ug << 16) + (ur << 24); break;
        case NX_PIX_FMT_GBRP:
        case NX_PIX_FMT_GBRAP: c->palette_rgb[i] = ug + (ub << 8) + (ur << 16) + (ua << 24); break;
        default: c->palette_rgb[i] = ub + (ug << 8) + (ur << 16) + (ua << 24); break;
        }
    }
}

// Nulls the entries that the format does not use, whatever the caller left in them. Plane 1
// survives for palette sources because it carries the palette.
void pxs_clear_absent_planes(const uint8_t *planes[4], int pix_fmt)
{
    const NXPixFmtDescriptor *d = desc(pix_fmt);
    if (!pxs_has_alpha(pix_fmt))
        planes[3] = nullptr;
    if (!((d->flags & NX_PIX_FMT_FLAG_PLANAR) && d->nb_components >= 2)) {
        planes[2] = planes[3] = nullptr;
        if (!pxs_is_palette_source(pix_fmt))
            planes[1] = nullptr;
    }
}

int pxs_scale_internal(PXScaler *c, const uint8_t *const src_in[4], const int src_stride_in[4],
                       int y0, int h, uint8_t *const dst_in[4], const int dst_stride_in[4], int d0,
                       int dh)
{
    if (!src_in || !src_stride_in || !dst_in || !dst_stride_in) {
        nx_log(c, NX_LOG_ERROR,
               "One of the input parameters to pxs_scale() is NULL, please check the calling "
               "code\n");
        return -22;
    }
    const int sf = c->src_format, df = c->dst_format;
    const NXPixFmtDescriptor *sd = desc(sf), *dd = desc(df);
    const int sv = c->src_chroma_shift_y, dv = c->dst_chroma_shift_y;
    const bool band = d0 > 0 || dh < c->dst_h;
    const bool frame_start = band || c->slice_dir == 0;
    const bool bayer = sd->flags & NX_PIX_FMT_FLAG_BAYER;
    // Slices must not cut through a 2 x 2 Bayer cell or through the luma lines that share a chroma
    // line: a vertical chroma shift of 1 gives 2.
    const int macro_src = bayer ? 2 : 1 << sv;
    const int macro_dst = (dd->flags & NX_PIX_FMT_FLAG_BAYER) ? 2 : 1 << dv;

    if (y0 < 0 || h < 0 || band_invalid(y0, h, macro_src, c->src_h) || (bayer && h <= 1)) {
        nx_log(c, NX_LOG_ERROR, "Slice parameters %d, %d are invalid\n", y0, h);
        return -22;
    }
    // A negative destination band addresses lines outside the picture.
    if (d0 < 0 || dh < 0 || band_invalid(d0, dh, macro_dst, c->dst_h)) {
        nx_log(c, NX_LOG_ERROR, "Slice parameters %d, %d are invalid\n", d0, dh);
        return -22;
    }
    for (int i = 0; i < 4; i++) {
        const int p = sd->comp[i].plane;
        if (!src_in[p] || !src_stride_in[p]) {
            nx_log(c, NX_LOG_ERROR, "bad src image pointers\n");
            return -22;
        }
    }
    for (int i = 0; i < 4; i++) {
        const int p = dd->comp[i].plane;
        if (!dst_in[p] || !dst_stride_in[p]) {
            nx_log(c, NX_LOG_ERROR, "bad dst image pointers\n");
            return -22;
        }
    }
    if (h == 0)
        return 0;

    // Cascades leave before any state of this context is touched; each sub-context does its own
    // palette, direction and scratch work.
    if (c->cascaded_context[0])
        return run_cascade(c, src_in, src_stride_in, y0, h, dst_in, dst_stride_in, d0, dh);

    if (y0 == 0 && (c->flags & PXS_BITEXACT) && c->dither == PXS_DITHER_ED && c->dither_error[0])
        for (int32_t *e : c->dither_error)
            memset(e, 0, sizeof(int32_t) * (size_t(c->dst_w) + 2));

    if (pxs_is_palette_source(sf))
        pxs_update_palette(c, reinterpret_cast<const uint32_t *>(src_in[1]));

    // The pointers and strides are copied because the steps below redirect, flip and null them,
    // and the caller's arrays must stay as they are.
    const uint8_t *src[4];
    uint8_t *dst[4];
    int src_stride[4], dst_stride[4];
    for (int i = 0; i < 4; i++) {
        src[i] = src_in[i];
        dst[i] = dst_in[i];
        src_stride[i] = src_stride_in[i];
        dst_stride[i] = dst_stride_in[i];
    }

    // The first slice fixes the direction and must touch the top or the bottom: with 480 lines, a
    // slice at 0 means top-down, 16 lines at 464 mean bottom-up, and 16 lines at 100 are refused.
    // A whole picture counts as top-down.
    if (frame_start && !band) {
        if (y0 != 0 && y0 + h != c->src_h) {
            nx_log(c, NX_LOG_ERROR, "Slices start in the middle!\n");
            return -22;
        }
        c->slice_dir = y0 == 0 ? 1 : -1;
    } else if (band) {
        c->slice_dir = 1;
    }

    // The fourth byte of these source pixels holds no usable alpha although the destination wants
    // one. It is set to 255 in a private copy, since the source is const; src0_alpha is the byte's
    // position counted from 1, so 4 selects byte 3.
    if (c->src0_alpha && !c->dst0_alpha && pxs_has_alpha(df)) {
        if (grow_scratch(&c->scale_dst_buf, &c->scale_dst_buf_size, src_stride[0], h) < 0)
            return -12;
        const int stride = src_stride[0];
        // Lines are written at base + stride * line; for a negative stride
        // the first line is the last in memory.
        const size_t base_off = stride < 0 ? size_t(-int64_t(stride)) * size_t(h - 1) : 0;
        uint8_t *base = c->scale_dst_buf + base_off;
        for (int j = 0; j < h; j++) {
            uint8_t *line = base + ptrdiff_t(j) * stride;
            memcpy(line, src[0] + ptrdiff_t(j) * stride, 4 * size_t(c->src_w));
            for (int x = c->src0_alpha - 1; x < 4 * c->src_w; x += 4)
                line[x] = 255;
        }
        src[0] = base;
    }

    // The conversion to RGB is skipped if both ends are XYZ at the same size; the test after
    // scaling mirrors this one, and the two must change together. A second scratch buffer is used
    // because src[0] may already point into the first.
    if (c->src_xyz && !(c->dst_xyz && c->src_w == c->dst_w && c->src_h == c->dst_h)) {
        if (grow_scratch(&c->scale_src_buf, &c->scale_src_buf_size, src_stride[0], h) < 0)
            return -12;
        const int stride = src_stride[0];
        const size_t base_off = stride < 0 ? size_t(-int64_t(stride)) * size_t(h - 1) : 0;
        uint8_t *base = c->scale_src_buf + base_off;
        pxs_xyz12_to_rgb48(c, base, stride, src[0], stride, c->src_w, h);
        src[0] = base;
    }

    int first;
    // A bottom-up picture is turned into a top-down one: each plane starts at its last line and
    // the strides change sign. The slice position is mirrored too, so with 480 lines the slice 464
    // + 16 becomes 0 and the next, 448 + 16, becomes 16.
    if (c->slice_dir != 1) {
        for (int i = 0; i < 4; i++) {
            const int sl = (i == 1 || i == 2) ? (h >> sv) - 1 : h - 1;
            // The palette in plane 1 is a table, not picture lines, so its pointer must not move.
            if (!(i == 1 && pxs_is_palette_source(sf)) && src[i])
                src[i] = src[i] + ptrdiff_t(sl) * src_stride[i];
            const int dl = (i == 1 || i == 2) ? (c->dst_h >> dv) - 1 : c->dst_h - 1;
            dst[i] = advance(dst[i], dl, dst_stride[i]);
            src_stride[i] = -src_stride[i];
            dst_stride[i] = -dst_stride[i];
        }
        first = c->src_h - y0 - h;
    } else {
        first = y0;
    }

    // Must come before the band code below, whose loop over the source planes stops at the first
    // null entry and would otherwise move pointers that mean nothing.
    pxs_clear_absent_planes(src, sf);
    pxs_clear_absent_planes(const_cast<const uint8_t **>(dst), df);

    int r;
    if (c->convert_unscaled) {
        if (band) {
            if (first != 0)
                return -22;
            // Start the source at the band's first line.
            for (int i = 0; i < 4 && src[i]; i++) {
                if (i == 1 && pxs_is_palette_source(sf))
                    break;
                const int lines = d0 >> ((i == 1 || i == 2) ? sv : 0);
                src[i] = src[i] + ptrdiff_t(lines) * src_stride[i];
            }
            // The converter finds the band's lines from the band's first
            // line, as for any slice: hand it that line and the planes at
            // line 0, so that dither rows that follow the picture line do
            // not restart at every band.
            uint8_t *dst0[4];
            for (int i = 0; i < 4; i++) {
                const int lines = (i == 1 || i == 2) ? d0 >> c->dst_chroma_shift_y : d0;
                dst0[i] = advance(dst[i], -lines, dst_stride[i]);
            }
            r = c->convert_unscaled(c, src, src_stride, d0, dh, dst0, dst_stride);
        } else {
            r = c->convert_unscaled(c, src, src_stride, first, h, dst, dst_stride);
        }
    } else {
        r = pxs_scale_loop(c, src, src_stride, first, h, dst, dst_stride, d0, dh);
    }

    if (r > 0 && c->dst_xyz && !(c->src_xyz && c->src_w == c->dst_w && c->src_h == c->dst_h)) {
        uint8_t *lines = dst[0];
        if (!band) {
            int e = c->dst_y ? c->dst_y : y0 + h;
            lines = advance(dst[0], e - r, dst_stride[0]);
        }
        pxs_rgb48_to_xyz12(c, lines, dst_stride[0], lines, dst_stride[0], c->dst_w, r);
    }

    // Zero direction marks the next call as the start of a picture. A band is complete in itself,
    // so it resets the direction each time.
    if (first + h == c->src_h || band)
        c->slice_dir = 0;
    return r;
}

// Slice-by-slice entry without frames. It runs on the calling thread, and with slice contexts
// present all the work goes to the first one, which then carries the direction and line state
// between calls.
int pxs_scale(PXScaler *c, const uint8_t *const src[], const int src_stride[], int src_slice_y,
              int src_slice_h, uint8_t *const dst[], const int dst_stride[])
{
    if (!c->is_legacy_init)
        return -22;
    if (c->nb_slice_ctx)
        c = c->slice_ctx[0];
    return pxs_scale_internal(c, src, src_stride, src_slice_y, src_slice_h, dst, dst_stride, 0,
                              c->dst_h);
}

// Holds references to both frames until pxs_frame_end. A destination without a buffer gets its
// size and format from the context and is allocated here.
int pxs_frame_start(PXScaler *c, NXFrame *dst, const NXFrame *src)
{
    if (!c->is_legacy_init)
        return -22;
    int ret = nx_frame_ref(c->frame_src, src);
    if (ret < 0)
        return ret;
    bool allocated = false;
    if (!dst->buf[0]) {
        dst->width = c->dst_w;
        dst->height = c->dst_h;
        dst->format = c->dst_format;
        if ((ret = nx_frame_get_buffer(dst, 0)) >= 0)
            allocated = true;
    }
    // Only a buffer allocated here is released on failure; one that the caller supplied stays with
    // the caller.
    if (ret >= 0 && (ret = nx_frame_ref(c->frame_dst, dst)) < 0 && allocated)
        nx_frame_unref(dst);
    // A failed start has no frame_end to follow it: the source goes now.
    if (ret < 0)
        nx_frame_unref(c->frame_src);
    return ret < 0 ? ret : 0;
}

// Besides dropping both references, this forgets the received source ranges, so that the next
// frame cannot be read out before its own slices are sent.
void pxs_frame_end(PXScaler *c)
{
    if (!c->is_legacy_init)
        return;
    nx_frame_unref(c->frame_src);
    nx_frame_unref(c->frame_dst);
    c->src_ranges.nb_ranges = 0;
}

// Only records that these source lines are available; the scaling itself happens when a band is
// received.
int pxs_send_slice(PXScaler *c, unsigned int slice_start, unsigned int slice_height)
{
    if (!c->is_legacy_init)
        return -22;
    const int ret = pxs_range_add(&c->src_ranges, slice_start, slice_height);
    return ret < 0 ? ret : 0;
}

unsigned int pxs_receive_slice_alignment(const PXScaler *c)
{
    if (c->nb_slice_ctx)
        return unsigned(c->slice_ctx[0]->dst_slice_align);
    return unsigned(c->dst_slice_align);
}

// Produces one output band from the complete source. It returns -11 until the recorded ranges have
// become a single one covering all source lines, so the caller can send more and try again.
int pxs_receive_slice(PXScaler *c, unsigned int slice_start, unsigned int slice_height)
{
    if (!c->is_legacy_init)
        return -22;
    const unsigned align = pxs_receive_slice_alignment(c);
    if (c->src_ranges.nb_ranges != 1 || c->src_ranges.ranges[0].start != 0 ||
        c->src_ranges.ranges[0].len != unsigned(c->src_h))
        return -11;
    // A request for the whole picture skips the alignment test. With an alignment of 16, start 32
    // height 16 passes and start 8 height 16 is refused.
    if ((slice_start > 0 || slice_height < unsigned(c->dst_h)) &&
        (slice_start % align || slice_height % align)) {
        nx_log(c, NX_LOG_ERROR, "Incorrectly aligned output: %u/%u not multiples of %u\n",
               slice_start, slice_height, align);
        return -22;
    }
    // The band must lie inside the picture.
    if (uint64_t(slice_start) + slice_height > unsigned(c->dst_h))
        return -22;

    if (c->slicethread) {
        // Error diffusion passes its error from each line to the next, so the band cannot be split
        // and runs as one job.
        const int jobs = c->slice_ctx[0]->dither == PXS_DITHER_ED ? 1 : c->nb_slice_ctx;
        // The workers get only the parent context, so the band has to be stored there before they
        // are started.
        c->dst_slice_start = int(slice_start);
        c->dst_slice_height = int(slice_height);
        nx_slicethread_execute(c->slicethread, jobs, 0);
        int ret = 0;
        // The first failure in context order is returned, and every slot is cleared so that an old
        // error does not show up in the next band.
        for (int i = 0; i < c->nb_slice_ctx; i++) {
            if (c->slice_err[i] < 0 && !ret)
                ret = c->slice_err[i];
            c->slice_err[i] = 0;
        }
        return ret;
    }

    NXFrame *dst = c->frame_dst;
    uint8_t *planes[4];
    for (int i = 0; i < 4; i++) {
        const int lines = (i == 1 || i == 2) ? int(slice_start) >> c->dst_chroma_shift_y
                                             : int(slice_start);
        planes[i] = advance(dst->data[i], lines, dst->linesize[i]);
    }
    const NXFrame *src = c->frame_src;
    const int ret = pxs_scale_internal(c, src->data, src->linesize, 0, c->src_h, planes,
                                       dst->linesize, int(slice_start), int(slice_height));
    return ret < 0 ? ret : 0;
}

// Scales one job's share of the band. The share is rounded up, first to whole lines and then to
// the alignment: 100 lines in 3 jobs with alignment 16 give 34, then 48, so the jobs cover 0 to
// 48, 48 to 96 and 96 to 100.
void pxs_slice_thread_worker(void *priv, int jobnr, int threadnr, int nb_jobs, int)
{
    auto *parent = static_cast<PXScaler *>(priv);
    // The context follows the thread, not the job, so jobs running at the same time on different
    // threads do not share scaling state.
    PXScaler *c = parent->slice_ctx[threadnr];
    const int align = c->dst_slice_align;
    int height = std::max((parent->dst_slice_height + nb_jobs - 1) / nb_jobs, 1);
    height = (height + align - 1) / align * align;
    const int start = jobnr * height;
    const int stop = std::min((jobnr + 1) * height, parent->dst_slice_height);
    int err = 0;
    // Rounding up can leave later jobs empty: 100 lines in 8 jobs give shares of 16, job 6 takes
    // the last 4 lines and job 7 would start at 112.
    if (start < stop) {
        const int l = parent->dst_slice_start + start;
        NXFrame *dst = parent->frame_dst;
        uint8_t *planes[4] = {};
        for (int i = 0; i < 4 && dst->data[i]; i++) {
            const int lines = (i == 1 || i == 2) ? l >> c->dst_chroma_shift_y : l;
            planes[i] = advance(dst->data[i], lines, dst->linesize[i]);
        }
        const NXFrame *src = parent->frame_src;
        err = pxs_scale_internal(c, src->data, src->linesize, 0, c->src_h, planes, dst->linesize,
                                 l, stop - start);
    }
    // A thread may run several jobs: keep its first failure.
    if (err < 0 && !parent->slice_err[threadnr])
        parent->slice_err[threadnr] = err;
}

// Compares by cross products in 64 bits, so 1/2 equals 2/4 without reduction or overflow. 0/0
// equals only itself.
bool pxs_rational_equal(NXRational a, NXRational b)
{
    if (!a.num && !a.den)
        return !b.num && !b.den;
    if (int64_t(a.num) * b.den != int64_t(b.num) * a.den)
        return false;
    if (a.den && b.den)
        return true;
    // With a zero denominator the products can match for unlike values, so the signs decide: 1/0
    // equals 2/0 but not -1/0, and a zero numerator on either side means unequal.
    return a.num && b.num && (a.num > 0) == (b.num > 0);
}
