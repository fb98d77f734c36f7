// Picture encoding driver of the video encoder core: input and timestamps,
// the per-picture sequence (quantiser, header, slice jobs, merge), the VBV
// re-encode loop and the packet; and the growth of the single-slice buffer.
#include <algorithm>
#include <cstring>

#include "libnxcodec/encode.h"
#include "libnxcodec/internal.h"
#include "libnxcodec/mjpeg/mjpegenc.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/refstruct.h"

namespace {

// ISO/IEC 11172-2 default intra matrix, natural order.
constexpr uint16_t kMpeg1DefaultIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

constexpr uint8_t kDcScale8[128] = {
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};

int load_input_picture(KRMPVMainEncContext *m, const NXFrame *frame, KRMPVPictureRecord **out)
{
    KRMPVEncContext *s = &m->s;
    NXCodecContext *avctx = s->c.avctx;
    const int display_picture_number = m->input_picture_number++;
    int64_t pts = frame->pts;
    if (pts != NX_NOPTS_VALUE) {
        if (m->user_specified_pts != NX_NOPTS_VALUE && pts <= m->user_specified_pts) {
            nx_log(avctx, NX_LOG_ERROR, "Invalid pts (%ld) <= last (%ld)\n", (long)pts,
                   (long)m->user_specified_pts);
            return NXERROR(EINVAL);
        }
        m->user_specified_pts = pts;
    } else if (m->user_specified_pts != NX_NOPTS_VALUE) {
        m->user_specified_pts = pts = m->user_specified_pts + 1;
        nx_log(avctx, NX_LOG_INFO, "Warning: NXFrame.pts=? trying to guess (%ld)\n", (long)pts);
    } else {
        pts = display_picture_number;
    }

    auto *pic = static_cast<KRMPVPictureRecord *>(nx_refstruct_pool_get(s->c.picture_pool));
    if (!pic)
        return NXERROR(ENOMEM);
    int ret = nx_frame_ref(pic->f, frame);
    if (ret < 0) {
        nx_refstruct_unref(&pic);
        return ret;
    }
    pic->shared = 1;
    pic->f->pts = pts;
    pic->display_picture_number = display_picture_number;
    *out = pic;
    return 0;
}

NXFrame *alloc_like(KRMPVEncContext *s)
{
    NXFrame *f = nx_frame_alloc();
    if (!f)
        return nullptr;
    f->width = s->c.width;
    f->height = s->c.height;
    if (kr_encode_alloc_frame(s->c.avctx, f) < 0)
        nx_frame_free(&f);
    return f;
}

// Reconstruction must not write into the caller's frame: the source is
// copied and the picture gets a buffer of the same layout to rebuild into.
int attach_reconstruction(KRMPVEncContext *s, KRMPVPictureRecord *pic)
{
    NXFrame *src = alloc_like(s), *rec = alloc_like(s);
    int ret = src && rec ? 0 : NXERROR(ENOMEM);
    if (ret >= 0)
        ret = nx_frame_copy(src, pic->f);
    if (ret >= 0 && (rec->linesize[0] != src->linesize[0] || rec->linesize[1] != src->linesize[1]))
        ret = NXERROR(EINVAL);
    if (ret >= 0)
        ret = nx_frame_copy_props(rec, pic->f);
    if (ret >= 0) {
        nx_frame_unref(s->new_pic);
        nx_frame_move_ref(s->new_pic, src);
        nx_frame_unref(pic->f);
        nx_frame_move_ref(pic->f, rec);
    }
    nx_frame_free(&src);
    nx_frame_free(&rec);
    return ret;
}

void set_mjpeg_matrices(KRMPVMainEncContext *m)
{
    KRMPVEncContext *s = &m->s;
    NXCodecContext *avctx = s->c.avctx;
    const uint16_t *luma = avctx->intra_matrix ? avctx->intra_matrix : kMpeg1DefaultIntraMatrix;
    const uint16_t *chroma = avctx->chroma_intra_matrix ? avctx->chroma_intra_matrix : luma;
    const int q = s->c.qscale;
    for (int i = 1; i < 64; i++) {
        const int j = s->c.idsp.scan_permutation[i];
        s->c.chroma_intra_matrix[j] = (uint16_t)std::clamp((chroma[i] * q) >> 3, 0, 255);
        s->c.intra_matrix[j] = (uint16_t)std::clamp((luma[i] * q) >> 3, 0, 255);
    }
    s->c.y_dc_scale_table = s->c.c_dc_scale_table = kDcScale8;
    s->c.chroma_intra_matrix[0] = s->c.intra_matrix[0] = 8;
    kr_convert_matrix(s, s->q_intra_matrix, s->q_intra_matrix16, s->c.intra_matrix,
                      s->intra_quant_bias, 8, 8, 1);
    kr_convert_matrix(s, s->q_chroma_intra_matrix, s->q_chroma_intra_matrix16,
                      s->c.chroma_intra_matrix, s->intra_quant_bias, 8, 8, 1);
    s->c.qscale = 8;
}

int encode_picture(KRMPVMainEncContext *m, NXPacket *pkt, int64_t size)
{
    KRMPVEncContext *s = &m->s;
    NXCodecContext *avctx = s->c.avctx;
    const int n = s->c.slice_context_count;

    for (;;) {
        // Slice contexts take their share of the packet.
        s->c.mb_intra = 0;
        for (int i = 0; i < n; i++) {
            auto *t = reinterpret_cast<KRMPVEncContext *>(s->c.thread_context[i]);
            const int64_t start = size * t->c.start_mb_y / s->c.mb_height;
            const int64_t end = size * t->c.end_mb_y / s->c.mb_height;
            kr_put_bits_init(&t->pb, pkt->data + start, (int)std::max<int64_t>(0, end - start));
            if (i) {
                if (kr_mpv_sync_slice_context(&t->c, &s->c) < 0)
                    return -1;
                t->lambda = s->lambda;
                t->lambda2 = s->lambda2;
            }
            t->me.scratchpad = t->me.temp = t->c.sc.scratchpad_buf;
            kr_me_init_pic(t);
        }
        kr_mpv_analyse_picture(m);

        if (kr_mpv_estimate_qp(m, 0) < 0)
            return -1;
        if (s->c.pict_type == KR_PICTURE_TYPE_I && s->c.qscale < 3 && s->max_qcoeff <= 128 &&
            !m->fixed_qscale)
            s->c.qscale = 3;

        if (s->c.out_format == KR_FMT_MJPEG) {
            int ret = kr_check_codec_matrices(avctx, 1 | 4, (uint16_t)((7 + s->c.qscale) / s->c.qscale),
                                              65535);
            if (ret < 0)
                return ret;
            set_mjpeg_matrices(m);
        }

        NXFrame *cf = s->c.cur_pic.ptr->f;
        cf->flags |= NX_FRAME_FLAG_KEY;
        m->picture_in_gop_number = 0;
        cf->pict_type = (NXPictureType)s->c.pict_type;
        s->c.mb_x = s->c.mb_y = 0;
        s->last_bits = put_bits_count(&s->pb);
        if (m->encode_picture_header(m) < 0)
            return -1;
        m->header_bits = put_bits_count(&s->pb) - s->last_bits;

        for (int i = 1; i < n; i++) {
            auto *t = reinterpret_cast<KRMPVEncContext *>(s->c.thread_context[i]);
            t->c.pict_type = s->c.pict_type;
            t->f_code = s->f_code;
            t->b_code = s->b_code;
            t->c.qscale = s->c.qscale;
            t->lambda = s->lambda;
            t->lambda2 = s->lambda2;
            t->c.progressive_frame = s->c.progressive_frame;
            t->partitioned_frame = s->partitioned_frame;
            t->new_pic = s->new_pic;
            t->picture_number = s->picture_number;
            t->c.cur_pic = s->c.cur_pic;
            t->c.intra_matrix[0] = s->c.intra_matrix[0];
            std::memcpy(t->c.intra_matrix, s->c.intra_matrix, sizeof(s->c.intra_matrix));
            std::memcpy(t->c.chroma_intra_matrix, s->c.chroma_intra_matrix,
                        sizeof(s->c.chroma_intra_matrix));
            t->c.y_dc_scale_table = s->c.y_dc_scale_table;
            t->c.c_dc_scale_table = s->c.c_dc_scale_table;
        }
        avctx->execute(avctx, kr_mpv_encode_thread, &s->c.thread_context[0], nullptr, n,
                       sizeof(void *));

        for (int i = 1; i < n; i++) {
            auto *t = reinterpret_cast<KRMPVEncContext *>(s->c.thread_context[i]);
            s->i_tex_bits += t->i_tex_bits;
            s->misc_bits += t->misc_bits;
            s->i_count += t->i_count;
            for (int k = 0; k < 3; k++)
                s->encoding_error[k] += t->encoding_error[k];
            kr_put_bits_flush(&t->pb);
            const int bits = put_bits_count(&t->pb);
            kr_copy_bits(&s->pb, t->pb.buf_start, bits);
            kr_put_bits_flush(&s->pb);
        }
        m->last_pict_type = s->c.pict_type;
        m->last_lambda_for[s->c.pict_type] = cf->quality;
        m->last_non_b_pict_type = s->c.pict_type;
        if (s->c.out_format == KR_FMT_MJPEG)
            kr_mjpeg_encode_picture_trailer(&s->pb);

        if (!avctx->bufsize)
            break;
        const int vbv = (int)m->rc_context.buffer_index;
        const int max_size = std::max((int)(vbv * avctx->rc_max_vbv_use), vbv - 500);
        const int min_step = (avctx->mbd == KR_MB_DECISION_RD || avctx->trellis) ? 1 : 117;
        if (put_bits_count(&s->pb) > max_size && s->lambda < m->lmax) {
            m->next_lambda = std::max(s->lambda + min_step,
                                      s->lambda * (s->c.qscale + 1) / s->c.qscale);
            m->vbv_ignore_qmax = 1;
            nx_log(avctx, NX_LOG_VERBOSE, "reencoding frame due to VBV\n");
            kr_put_bits_init(&s->pb, pkt->data, (int)size);
            continue;
        }
        break;
    }
    return 0;
}

} // namespace

int kr_mpv_reallocate_putbits(KRMPVEncContext *s, size_t threshold, size_t size_increase)
{
    if ((size_t)kr_put_bytes_left(&s->pb) >= threshold)
        return 0;
    NXCodecContext *avctx = s->c.avctx;
    if (s->c.slice_context_count != 1 || s->pb.buf_start != avctx->internal->byte_buffer)
        return NXERROR(EINVAL);
    const size_t cur = avctx->internal->byte_buffer_size;
    if (size_increase >= 268435455 || cur + size_increase >= 268435455) {
        nx_log(avctx, NX_LOG_ERROR, "Cannot reallocate putbit buffer\n");
        return NXERROR(ENOMEM);
    }
    const size_t new_size = cur + size_increase;
    auto *buf = static_cast<uint8_t *>(nx_mallocz(new_size + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!buf)
        return NXERROR(ENOMEM);
    std::memcpy(buf, avctx->internal->byte_buffer, cur);
    const ptrdiff_t lastgob = s->ptr_lastgob ? s->ptr_lastgob - s->pb.buf_start : 0;
    nx_free(avctx->internal->byte_buffer);
    avctx->internal->byte_buffer = buf;
    avctx->internal->byte_buffer_size = (unsigned)new_size;
    kr_put_bits_rebase(&s->pb, buf, (int)new_size);
    if (s->ptr_lastgob)
        s->ptr_lastgob = buf + lastgob;
    return (size_t)kr_put_bytes_left(&s->pb) < threshold ? NXERROR(EINVAL) : 0;
}

int kr_mpv_encode_picture(NXCodecContext *avctx, NXPacket *pkt, const NXFrame *frame,
                          int *got_packet)
{
    auto *m = static_cast<KRMPVMainEncContext *>(avctx->priv_data);
    KRMPVEncContext *s = &m->s;
    int ret;

    kr_mpv_workpic_release(&s->c.cur_pic);
    m->vbv_ignore_qmax = 0;
    m->picture_in_gop_number++;
    *got_packet = 0;
    if (!frame)
        return 0; // no reordering delay: nothing is ever pending

    KRMPVPictureRecord *pic = nullptr;
    if ((ret = load_input_picture(m, frame, &pic)) < 0)
        return ret;
    pic->coded_picture_number = m->coded_picture_number++;
    pic->reference = 3;
    s->c.pict_type = KR_PICTURE_TYPE_I;

    // The source as handed in, read by the macroblock coder.
    nx_frame_unref(s->new_pic);
    if ((ret = nx_frame_ref(s->new_pic, pic->f)) < 0) {
        nx_refstruct_unref(&pic);
        return ret;
    }
    if (s->frame_reconstruction_bitfield && (ret = attach_reconstruction(s, pic)) < 0) {
        nx_refstruct_unref(&pic);
        return ret;
    }
    kr_mpv_workpic_set(&s->c.cur_pic, pic);
    nx_refstruct_unref(&pic);
    if ((ret = kr_mpv_check_line_sizes(avctx, s->new_pic, &s->c.linesize, &s->c.uvlinesize)) < 0 ||
        (ret = kr_mpv_picture_alloc_tables(avctx, &s->c.cur_pic, &s->c.sc, &s->c.buffer_pools,
                                           s->c.mb_height)) < 0) {
        kr_mpv_workpic_release(&s->c.cur_pic);
        return ret;
    }
    s->picture_number = s->c.cur_pic.ptr->display_picture_number;

    const bool growing = s->c.slice_context_count == 1 && !s->data_partitioning;
    size_t pkt_size = 10000 + (size_t)s->c.mb_width * s->c.mb_height * (growing ? 64 : 3100);
    if (s->c.out_format == KR_FMT_MJPEG &&
        (ret = kr_mjpeg_add_icc_profile_size(avctx, s->c.cur_pic.ptr->f, &pkt_size)) < 0) {
        kr_mpv_workpic_release(&s->c.cur_pic);
        return ret;
    }
    if ((ret = kr_alloc_packet(avctx, pkt, (int64_t)pkt_size)) < 0) {
        kr_mpv_workpic_release(&s->c.cur_pic);
        return ret;
    }
    const int64_t usable = (int64_t)pkt_size;
    kr_put_bits_init(&s->pb, pkt->data, (int)usable);

    ret = encode_picture(m, pkt, usable);
    if (growing) {
        nx_assert0(s->pb.buf_start == avctx->internal->byte_buffer);
        pkt->data = s->pb.buf_start;
        pkt->size = (int)avctx->internal->byte_buffer_size;
    }
    if (ret < 0) {
        kr_mpv_workpic_release(&s->c.cur_pic);
        return -1;
    }

    if (avctx->flags & NX_CODEC_FLAG_PASS1)
        kr_write_pass1_stats(m);
    for (int i = 0; i < 3; i++)
        avctx->error[i] += (uint64_t)s->encoding_error[i];
    NXFrame *cf = s->c.cur_pic.ptr->f;
    kr_packet_add_quality_stats(pkt, cf->quality, s->encoding_error,
                                (avctx->flags & NX_CODEC_FLAG_PSNR) ? 3 : 0, s->c.pict_type);

    kr_put_bits_flush(&s->pb);
    m->frame_bits = put_bits_count(&s->pb);
    const int stuffing = kr_vbv_update(m, m->frame_bits);
    m->stuffing_bits = 8 * stuffing;
    if (stuffing) {
        nx_log(avctx, NX_LOG_ERROR, "vbv buffer overflow\n");
        m->stuffing_bits = 0;
    }
    m->total_bits += m->frame_bits;
    pkt->pts = pkt->dts = cf->pts;
    pkt->duration = cf->duration;
    pkt->flags |= NX_PKT_FLAG_KEY;
    pkt->size = m->frame_bits / 8;
    *got_packet = pkt->size != 0;
    kr_mpv_workpic_release(&s->c.cur_pic);
    return 0;
}
