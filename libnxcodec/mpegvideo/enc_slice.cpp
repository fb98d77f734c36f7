// Slice encoding job of the video encoder core: rows of one slice context,
// resynchronisation points, the single-candidate macroblock path, local
// reconstruction, PSNR sums and the slice end; and the picture quantiser.
#include <algorithm>

#include "libnxcodec/internal.h"
#include "libnxcodec/mjpeg/mjpegenc.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"

namespace {

constexpr int kMaxMBBytes = 3000;

int sse_area(const uint8_t *a, const uint8_t *b, int w, int h, ptrdiff_t stride)
{
    unsigned acc = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int d = a[x + y * stride] - b[x + y * stride];
            acc += (unsigned)(d * d);
        }
    return (int)acc;
}

void update_block_index(KRMPVEncContext *s)
{
    const int luma = 16;
    const int chroma = 16 >> s->c.chroma_x_shift;
    for (int i = 0; i < 4; i++)
        s->c.block_index[i] += 2;
    s->c.block_index[4]++;
    s->c.block_index[5]++;
    s->c.dest[0] += luma;
    s->c.dest[1] += chroma;
    s->c.dest[2] += chroma;
}

} // namespace

int kr_mpv_sse(KRMPVEncContext *s, const uint8_t *src1, const uint8_t *src2, int w, int h,
               ptrdiff_t stride)
{
    if (w == 16 && h == 16 && s->sse_cmp[0])
        return s->sse_cmp[0](s, src1, src2, stride, 16);
    if (w == 8 && h == 8 && s->sse_cmp[1])
        return s->sse_cmp[1](s, src1, src2, stride, 8);
    return sse_area(src1, src2, w, h, stride);
}

void kr_mpv_reconstruct_mb(KRMPVEncContext *s, int16_t block[][64])
{
    if (!(s->frame_reconstruction_bitfield & (1 << s->c.pict_type)))
        return;
    // Only intra macroblocks reach here (MJPEG); 4:4:4 gets its own layout.
    const ptrdiff_t ls = s->c.cur_pic.linesize[0], uvls = s->c.cur_pic.linesize[1];
    uint8_t *dy = s->c.dest[0], *dcb = s->c.dest[1], *dcr = s->c.dest[2];
    auto put = [&](int n, uint8_t *dst, ptrdiff_t stride, int qscale) {
        s->c.dct_unquantize_intra(&s->c, block[n], n, qscale);
        s->c.idsp.transform_put(dst, stride, block[n]);
    };
    put(0, dy, ls, s->c.qscale);
    put(1, dy + 8, ls, s->c.qscale);
    put(2, dy + 8 * ls, ls, s->c.qscale);
    put(3, dy + 8 * ls + 8, ls, s->c.qscale);
    if (s->c.avctx->flags & NX_CODEC_FLAG_GRAY)
        return;
    const int cq = s->c.chroma_qscale;
    put(4, dcb, uvls, cq);
    put(5, dcr, uvls, cq);
    if (s->c.chroma_format == 2) {
        put(6, dcb + 8 * uvls, uvls, cq);
        put(7, dcr + 8 * uvls, uvls, cq);
    } else if (s->c.chroma_format == 3) {
        put(6, dcb + 8, uvls, cq);
        put(7, dcr + 8, uvls, cq);
        put(8, dcb + 8 * uvls, uvls, cq);
        put(9, dcr + 8 * uvls, uvls, cq);
        put(10, dcb + 8 * uvls + 8, uvls, cq);
        put(11, dcr + 8 * uvls + 8, uvls, cq);
    }
}

void kr_mpv_write_slice_end(KRMPVEncContext *s)
{
    if (s->c.out_format == KR_FMT_MJPEG)
        kr_mjpeg_encode_stuffing(s);
    kr_put_bits_flush(&s->pb);
    nx_assert0(s->pb.buf_ptr <= s->pb.buf_end);
    if ((s->c.avctx->flags & NX_CODEC_FLAG_PASS1) && !s->partitioned_frame) {
        s->misc_bits += put_bits_count(&s->pb) - s->last_bits;
        s->last_bits = put_bits_count(&s->pb);
    }
}

int kr_mpv_encode_thread(NXCodecContext *avctx, void *arg)
{
    KRMPVEncContext *s = *static_cast<KRMPVEncContext **>(arg);
    (void)avctx;

    s->last_bits = put_bits_count(&s->pb);
    s->mv_bits = s->misc_bits = s->i_tex_bits = s->p_tex_bits = s->i_count = 0;
    for (int i = 0; i < 3; i++) {
        s->last_dc[i] = 128;
        s->encoding_error[i] = 0;
    }
    s->mb_skip_run = 0;
    s->last_mv_dir = 0;
    s->c.first_slice_line = 1;
    s->ptr_lastgob = s->pb.buf_start;
    int resync_mb_x = 0, resync_mb_y = 0;
    const bool slice_mode = s->rtp_mode != 0;

    for (int mb_y = s->c.start_mb_y; mb_y < s->c.end_mb_y; mb_y++) {
        s->c.mb_x = 0;
        s->c.mb_y = mb_y;
        kr_set_qscale(&s->c, s->c.qscale);
        kr_init_block_index(&s->c);
        for (int mb_x = 0; mb_x < s->c.mb_width; mb_x++) {
            const int xy = mb_y * s->c.mb_stride + mb_x;
            const int mb_type = s->mb_type[xy];

            const NXCodecContext *a = s->c.avctx;
            kr_mpv_reallocate_putbits(
                s, kMaxMBBytes,
                (size_t)(a->internal->byte_buffer_size / 4) + (size_t)s->c.mb_width * kMaxMBBytes);
            if (kr_put_bytes_left(&s->pb) < kMaxMBBytes) {
                nx_log(s->c.avctx, NX_LOG_ERROR, "encoded frame too large\n");
                return -1;
            }
            s->c.mb_x = mb_x;
            s->c.mb_y = mb_y;
            update_block_index(s);

            if (slice_mode) {
                const int size = (int)((put_bits_count(&s->pb) + 7) / 8 -
                                       (s->ptr_lastgob - s->pb.buf_start));
                bool is_gob_start =
                    (s->rtp_payload_size && size >= s->rtp_payload_size && mb_x + mb_y > 0);
                if (s->c.start_mb_y == mb_y && mb_y > 0 && mb_x == 0)
                    is_gob_start = true;
                if (s->c.codec_id == NX_CODEC_ID_MJPEG && mb_x == 0 && mb_y > 0)
                    is_gob_start = true;
                if (is_gob_start) {
                    if (s->c.start_mb_y != mb_y || mb_x != 0)
                        kr_mpv_write_slice_end(s);
                    int gsize = (int)(s->pb.buf_ptr - s->ptr_lastgob);
                    if (s->error_rate && resync_mb_x + resync_mb_y > 0) {
                        // Refused above 100 at set-up; keep the divisor non-zero anyway.
                        const int d = std::max(1, 100 / std::min(s->error_rate, 100));
                        const int r = (int)(s->pb.buf_ptr - s->pb.buf_start) +
                                      s->picture_number + 16 + mb_x + mb_y;
                        if (r % d == 0) {
                            gsize = 0;
                            s->pb.buf_ptr = s->ptr_lastgob;
                        }
                    }
                    if (s->c.avctx->flags & NX_CODEC_FLAG_PASS1) {
                        s->misc_bits += put_bits_count(&s->pb) - s->last_bits;
                        s->last_bits = put_bits_count(&s->pb);
                    }
                    s->ptr_lastgob += gsize;
                    s->c.first_slice_line = 1;
                    resync_mb_x = mb_x;
                    resync_mb_y = mb_y;
                }
            }
            if (resync_mb_x == mb_x && resync_mb_y + 1 == mb_y)
                s->c.first_slice_line = 0;
            s->dquant = 0;

            // Intra-only client: every macroblock carries the intra candidate.
            nx_assert0(mb_type == 0 || mb_type == 1);
            s->c.mb_intra = 1;
            s->c.mv_type = 0;
            s->c.mv[0][0][0] = s->c.mv[0][0][1] = 0;
            s->c.mbintra_table[xy] = 1;
            kr_mpv_encode_mb(s, 0, 0);
            s->last_mv_dir = 0;
            kr_mpv_reconstruct_mb(s, s->block);

            s->c.cur_pic.qscale_table[xy] = (int8_t)s->c.qscale;
            if (s->p_mv_table) {
                s->p_mv_table[xy][0] = 0;
                s->p_mv_table[xy][1] = 0;
            }

            if (s->c.avctx->flags & NX_CODEC_FLAG_PSNR) {
                const int w = std::min(16, s->c.width - 16 * mb_x);
                const int h = std::min(16, s->c.height - 16 * mb_y);
                const int cw = 16 >> s->c.chroma_x_shift, ch = 16 >> s->c.chroma_y_shift;
                const ptrdiff_t ls = s->c.linesize, uvls = s->c.uvlinesize;
                s->encoding_error[0] += kr_mpv_sse(
                    s, s->new_pic->data[0] + mb_x * 16 + mb_y * ls * 16, s->c.dest[0], w, h, ls);
                s->encoding_error[1] += kr_mpv_sse(
                    s, s->new_pic->data[1] + mb_x * cw + mb_y * uvls * ch, s->c.dest[1],
                    w >> s->c.chroma_x_shift, h >> s->c.chroma_y_shift, uvls);
                s->encoding_error[2] += kr_mpv_sse(
                    s, s->new_pic->data[2] + mb_x * cw + mb_y * uvls * ch, s->c.dest[2],
                    w >> s->c.chroma_x_shift, h >> s->c.chroma_y_shift, uvls);
            }
        }
    }
    // Past the last column, so the slice end sees a finished row.
    s->c.mb_x = s->c.mb_width;
    kr_mpv_write_slice_end(s);
    return 0;
}

int kr_mpv_estimate_qp(KRMPVMainEncContext *m, int dry_run)
{
    KRMPVEncContext *s = &m->s;
    NXFrame *f = s->c.cur_pic.ptr->f;
    if (m->next_lambda) {
        f->quality = m->next_lambda;
        if (!dry_run)
            m->next_lambda = 0;
    } else if (!m->fixed_qscale) {
        const int quality = (int)kr_rate_estimate_qscale(m, dry_run);
        f->quality = quality;
        if (quality < 0)
            return -1;
    }
    if (s->adaptive_quant) {
        for (int i = 0; i < s->c.mb_num; i++) {
            const int xy = s->c.mb_index2xy[i];
            const int q = (s->lambda_table[xy] * 139 + 8192) >> 14;
            s->c.cur_pic.qscale_table[xy] =
                (int8_t)std::clamp(q, s->c.avctx->qmin, s->c.avctx->qmax);
        }
        s->lambda = s->lambda_table[0];
    } else {
        s->lambda = f->quality;
    }
    const int upper = m->vbv_ignore_qmax ? 31 : s->c.avctx->qmax;
    s->c.qscale = std::clamp((s->lambda * 139 + 8192) >> 14, s->c.avctx->qmin, upper);
    s->lambda2 = (int)(((unsigned)s->lambda * s->lambda + 64) >> 7);
    return 0;
}

int kr_mpv_mb_var_thread(NXCodecContext *avctx, void *arg)
{
    KRMPVEncContext *s = *static_cast<KRMPVEncContext **>(arg);
    (void)avctx;
    s->me.var_sum = 0;
    const ptrdiff_t ls = s->c.linesize;
    alignas(16) uint8_t edge[16 * 16];
    for (int mb_y = s->c.start_mb_y; mb_y < s->c.end_mb_y; mb_y++) {
        for (int mb_x = 0; mb_x < s->c.mb_width; mb_x++) {
            const int xx = mb_x * 16, yy = mb_y * 16;
            const uint8_t *pix = s->new_pic->data[0] + yy * ls + xx;
            ptrdiff_t stride = ls;
            // The source is the caller's frame: never read past its edges.
            if (xx + 16 > s->c.width || yy + 16 > s->c.height) {
                s->c.vdsp.emulate_edge_copy(edge, pix, 16, ls, 16, 16, xx, yy, s->c.width,
                                            s->c.height);
                pix = edge;
                stride = 16;
            }
            const int sum = s->mpvencdsp.pixel_sum(pix, stride);
            const unsigned norm = (unsigned)s->mpvencdsp.pixel_norm(pix, stride);
            const unsigned varc = (norm - (((unsigned)sum * (unsigned)sum) >> 8) + 628) >> 8;
            const int xy = mb_x + mb_y * s->c.mb_stride;
            s->mb_var[xy] = (uint16_t)varc;
            s->mb_mean[xy] = (uint8_t)((sum + 128) >> 8);
            s->me.var_sum += varc;
        }
    }
    return 0;
}
