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

// Every entry is 8, so the DC step stays the same whatever quantiser indexes the table.
constexpr uint8_t kDcScale8[128] = {
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};

// Moves the quantiser into the matrices: each AC entry becomes entry * q / 8, rounded down and
// held to 255. With q = 10 an entry of 16 becomes 20, and q = 8 leaves the matrix as it is.
// Without a custom chroma matrix, chroma follows whichever luma matrix is in use.
void set_mjpeg_matrices(KRMPVMainEncContext *m)
{
    KRMPVEncContext *s = &m->s;
    NXCodecContext *avctx = s->c.avctx;
    const uint16_t *luma = avctx->intra_matrix ? avctx->intra_matrix : kMpeg1DefaultIntraMatrix;
    const uint16_t *chroma = avctx->chroma_intra_matrix ? avctx->chroma_intra_matrix : luma;
    const int q = s->c.qscale;
    for (int i = 1; i < 64; i++) {
        // The source matrices are in natural order while the coder's are in the order of the IDCT,
        // so the index is permuted on the way.
        const int j = s->c.idsp.scan_permutation[i];
        s->c.chroma_intra_matrix[j] = (uint16_t)std::clamp((chroma[i] * q) >> 3, 0, 255);
        s->c.intra_matrix[j] = (uint16_t)std::clamp((luma[i] * q) >> 3, 0, 255);
    }
    s->c.y_dc_scale_table = s->c.c_dc_scale_table = kDcScale8;
    // The DC entries are set apart from the loop, which starts at 1, so the quantiser never scales
    // them.
    s->c.chroma_intra_matrix[0] = s->c.intra_matrix[0] = 8;
    kr_convert_matrix(s, s->q_intra_matrix, s->q_intra_matrix16, s->c.intra_matrix,
                      s->intra_quant_bias, 8, 8, 1);
    kr_convert_matrix(s, s->q_chroma_intra_matrix, s->q_chroma_intra_matrix16,
                      s->c.chroma_intra_matrix, s->intra_quant_bias, 8, 8, 1);
    // The quantiser is now inside the matrices. Setting 8, the neutral value, keeps it from being
    // applied twice; q was read above for this reason.
    s->c.qscale = 8;
}

// Gives the encoder view of a slot; the entry must point to a whole encoder context.
KRMPVEncContext *slice_context(KRMPVEncContext *s, int i)
{
    return reinterpret_cast<KRMPVEncContext *>(s->c.thread_context[i]);
}

// Display-time distances that the MPEG-1 and H.263-style writers code.
void set_frame_distances(KRMPVEncContext *s)
{
    // Pictures arrive in coding order. After a non-B picture at time 0, a P picture at 3 gives
    // pp_time 3 and last_non_b_time 3; a B picture at 1 then gives pb_time 3 - (3 - 1) = 1.
    s->c.time = s->c.cur_pic.ptr->f->pts * s->c.avctx->time_base.num;
    if (s->c.pict_type == KR_PICTURE_TYPE_B) {
        s->c.pb_time = (uint16_t)(s->c.pp_time - (s->c.last_non_b_time - s->c.time));
    } else {
        s->c.pp_time = (uint16_t)(s->c.time - s->c.last_non_b_time);
        s->c.last_non_b_time = s->c.time;
    }
}

// Gives the motion search a starting lambda before the real quantiser is known. It comes from the
// second-pass data or from the last picture of a matching type; with a fixed quantiser and no
// second pass, the existing values stay.
void set_picture_lambda(KRMPVMainEncContext *m)
{
    KRMPVEncContext *s = &m->s;
    NXCodecContext *avctx = s->c.avctx;
    if (avctx->flags & NX_CODEC_FLAG_PASS2) {
        kr_mpv_estimate_qp(m, 1);
        kr_rc_load_pass2_ranges(m);
    } else if (!m->fixed_qscale) {
        const int type =
            s->c.pict_type == KR_PICTURE_TYPE_B ? KR_PICTURE_TYPE_B : m->last_non_b_pict_type;
        s->lambda = m->last_lambda_for[std::clamp(type, 0, 4)];
        const int upper = m->vbv_ignore_qmax ? 31 : avctx->qmax;
        // About 118 units of lambda make one quantiser step: 236 gives (236 * 139 + 8192) >> 14 =
        // 2. After a VBV overflow the upper limit is 31 instead of qmax.
        s->c.qscale = std::clamp((s->lambda * 139 + 8192) >> 14, avctx->qmin, upper);
        s->lambda2 = (int)(((int64_t)s->lambda * s->lambda + 64) >> 7);
    }
}

// Sums of the slice contexts after their jobs, into context 0; their
// bitstreams appended to the main writer.
void merge_slices(KRMPVMainEncContext *m)
{
    KRMPVEncContext *s = &m->s;
    for (int i = 1; i < s->c.slice_context_count; i++) {
        KRMPVEncContext *t = slice_context(s, i);
        // When the next share begins where the main writer's ends, the writer's limit is moved to
        // the end of that share, so the appended slice has room. The assertion keeps the size in
        // bits within an int.
        if (s->pb.buf_end == t->pb.buf_start) {
            const int64_t size = t->pb.buf_end - s->pb.buf_start;
            nx_assert0(size <= 0x7fffffff / 8 - 64);
            s->pb.buf_end = t->pb.buf_end;
        }
        for (int k = 0; k < 2; k++) {
            // The counts are cleared once added, as are the error sums below. They run on from
            // picture to picture, and leaving them would count them again at the next merge.
            s->dct_count[k] += t->dct_count[k];
            t->dct_count[k] = 0;
        }
        s->mv_bits += t->mv_bits;
        s->i_tex_bits += t->i_tex_bits;
        s->p_tex_bits += t->p_tex_bits;
        s->i_count += t->i_count;
        s->misc_bits += t->misc_bits;
        for (int k = 0; k < 3; k++)
            s->encoding_error[k] += t->encoding_error[k];
        if (m->noise_reduction && t->dct_error_sum) {
            for (int k = 0; k < 2; k++)
                for (int j = 0; j < 64; j++) {
                    s->dct_error_sum[k][j] += t->dct_error_sum[k][j];
                    t->dct_error_sum[k][j] = 0;
                }
        }
        // The copy reads the slice's bytes from memory, so bits still held in its writer must be
        // flushed first. Slices are appended in context order, which is their order in the
        // picture.
        kr_put_bits_flush(&t->pb);
        kr_copy_bits(&s->pb, t->pb.buf_start, put_bits_count(&t->pb));
        kr_put_bits_flush(&s->pb);
    }
}

// Reference pictures that vectors may leave get their borders repeated.
void extend_reference_edges(KRMPVMainEncContext *m)
{
    // Runs after the slices are coded, when the reconstruction is complete. The border is 16 luma
    // pixels wide, the margin kr_mpv_prepare_picture allocates, and shrinks with the chroma shifts
    // to 8 in a plane of half size.
    KRMPVEncContext *s = &m->s;
    if (!s->me.mv_unrestricted || !s->c.cur_pic.reference || m->intra_only ||
        !(s->frame_reconstruction_bitfield & (1 << s->c.pict_type)))
        return;
    for (int i = 0; i < 3; i++) {
        const int hs = i ? s->c.chroma_x_shift : 0, vs = i ? s->c.chroma_y_shift : 0;
        s->mpvencdsp.draw_edges(s->c.cur_pic.data[i], s->c.cur_pic.linesize[i],
                                s->c.h_edge_pos >> hs, s->c.v_edge_pos >> vs, 16 >> hs, 16 >> vs,
                                KR_EDGE_TOP | KR_EDGE_BOTTOM);
    }
}

// Each turn of the loop codes the whole picture; a further turn is taken only when the result is
// too big for the VBV buffer. Whatever a turn changes that the next one derives again, such as the
// rounding flip and the picture times, has to be put back before continuing.
int encode_picture(KRMPVMainEncContext *m, NXPacket *pkt, int64_t size)
{
    KRMPVEncContext *s = &m->s;
    NXCodecContext *avctx = s->c.avctx;
    const int n = s->c.slice_context_count;

    for (;;) {
        if (s->c.out_format == KR_FMT_MPEG1 || s->c.out_format == KR_FMT_H263)
            set_frame_distances(s);
        if (s->c.pict_type == KR_PICTURE_TYPE_I)
            s->c.no_rounding = s->c.msmpeg4_version >= 3;
        else if (s->c.pict_type == KR_PICTURE_TYPE_P && m->flipflop_rounding)
            s->c.no_rounding ^= 1;
        // Must come before the slice setup, which copies lambda and lambda2 to the other contexts
        // for the search.
        set_picture_lambda(m);

        // Slice contexts take their share of the packet.
        s->c.mb_intra = 0;
        // Shares follow the rows: of 90000 bytes for 45 rows, a context with rows 22 up to 45 gets
        // bytes 44000 to 90000. Contexts with adjoining rows get adjoining shares, which
        // merge_slices relies on to extend the main writer.
        for (int i = 0; i < n; i++) {
            KRMPVEncContext *t = slice_context(s, i);
            const int64_t start = size * t->c.start_mb_y / s->c.mb_height;
            const int64_t end = size * t->c.end_mb_y / s->c.mb_height;
            kr_put_bits_init(&t->pb, pkt->data + start, (int)std::max<int64_t>(0, end - start));
            if (i) {
                if (kr_mpv_sync_slice_context(&t->c, &s->c) < 0)
                    return -1;
                // The sync call is given only the base contexts, so these encoder fields are
                // copied by hand.
                t->lambda = s->lambda;
                t->lambda2 = s->lambda2;
            }
            // Each context searches in its own scratch memory, because the jobs may run at the
            // same time.
            t->me.scratchpad = t->me.temp = t->c.sc.scratchpad_buf;
            kr_me_init_pic(t);
        }
        kr_mpv_analyse_picture(m);

        // Runs after the analysis, so that it sees the final picture type and the summed
        // variances.
        if (kr_mpv_estimate_qp(m, 0) < 0)
            return -1;
        // A very small quantiser makes intra levels that a format with a narrow coefficient range
        // would have to clip. A quantiser the user fixed is left alone.
        if (s->c.pict_type == KR_PICTURE_TYPE_I && s->c.qscale < 3 && s->max_qcoeff <= 128 &&
            !m->fixed_qscale)
            s->c.qscale = 3;

        if (s->c.out_format == KR_FMT_MJPEG) {
            // The lower bound is 8 / q rounded up, so that no entry becomes zero in the scaling by
            // q / 8. For q = 3 it is 10 / 3 = 3, and (3 * 3) >> 3 is 1.
            int ret = kr_check_codec_matrices(avctx, 1 | 4, (uint16_t)((7 + s->c.qscale) / s->c.qscale),
                                              65535);
            if (ret < 0)
                return ret;
            set_mjpeg_matrices(m);
        }

        NXFrame *cf = s->c.cur_pic.ptr->f;
        if (s->c.pict_type == KR_PICTURE_TYPE_I) {
            cf->flags |= NX_FRAME_FLAG_KEY;
            m->picture_in_gop_number = 0;
        } else {
            cf->flags &= ~NX_FRAME_FLAG_KEY;
        }
        cf->pict_type = (NXPictureType)s->c.pict_type;
        s->c.mb_x = s->c.mb_y = 0;
        // The bit position is taken on both sides of the header call, so header_bits holds the
        // header alone.
        s->last_bits = put_bits_count(&s->pb);
        if (m->encode_picture_header(m) < 0)
            return -1;
        m->header_bits = put_bits_count(&s->pb) - s->last_bits;

        // The earlier sync took place before the analysis, the quantiser estimate and the header.
        // Everything these may have changed is copied again here, or the slices would be coded
        // with other settings than the header announces.
        for (int i = 1; i < n; i++) {
            KRMPVEncContext *t = slice_context(s, i);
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
            std::memcpy(t->c.intra_matrix, s->c.intra_matrix, sizeof(s->c.intra_matrix));
            std::memcpy(t->c.chroma_intra_matrix, s->c.chroma_intra_matrix,
                        sizeof(s->c.chroma_intra_matrix));
            t->c.y_dc_scale_table = s->c.y_dc_scale_table;
            t->c.c_dc_scale_table = s->c.c_dc_scale_table;
        }
        avctx->execute(avctx, kr_mpv_encode_thread, &s->c.thread_context[0], nullptr, n,
                       sizeof(void *));
        merge_slices(m);

        extend_reference_edges(m);
        m->last_pict_type = s->c.pict_type;
        // The picture's quality is stored rather than s->lambda, which the macroblock coder
        // overwrites for each macroblock under adaptive quantisation.
        m->last_lambda_for[s->c.pict_type] = cf->quality;
        if (s->c.pict_type != KR_PICTURE_TYPE_B)
            m->last_non_b_pict_type = s->c.pict_type;
        if (s->c.out_format == KR_FMT_MJPEG)
            kr_mjpeg_encode_picture_trailer(&s->pb);

        // Without a VBV buffer size there is no limit to meet, and one pass is enough.
        if (!avctx->bufsize)
            break;
        const int vbv = (int)m->rc_context.buffer_index;
        // Sizes are in bits. The limit is the larger of a fraction of the buffer content and the
        // content less 500: with a fraction of 0.9, a content of 100000 allows 99500, while one of
        // 1000 allows 900.
        const int max_size = std::max((int)(vbv * avctx->rc_max_vbv_use), vbv - 500);
        // 117 is about one quantiser step of lambda, so the retry really gets a coarser quantiser.
        // With rate-distortion decisions or trellis, lambda itself affects the result and a step
        // of 1 will do.
        const int min_step = (avctx->mbd == KR_MB_DECISION_RD || avctx->trellis) ? 1 : 117;
        // Once lambda has reached lmax the picture is accepted even if it is over the limit, which
        // lets the loop end.
        if (put_bits_count(&s->pb) > max_size && s->lambda < m->lmax) {
            // Raises lambda by one quantiser step in proportion: 472 at qscale 4 gives 472 * 5 / 4
            // = 590, just above 472 + 117. It goes to next_lambda because set_picture_lambda may
            // overwrite s->lambda at the start of the next pass. The adaptive table is raised in
            // the same way.
            m->next_lambda = std::max(s->lambda + min_step,
                                      s->lambda * (s->c.qscale + 1) / s->c.qscale);
            if (s->adaptive_quant)
                for (int i = 0; i < s->c.mb_height * s->c.mb_stride; i++)
                    s->lambda_table[i] = std::max(s->lambda_table[i] + min_step,
                                                  s->lambda_table[i] * (s->c.qscale + 1) /
                                                      s->c.qscale);
            if (s->c.pict_type == KR_PICTURE_TYPE_P && m->flipflop_rounding)
                s->c.no_rounding ^= 1;
            // set_frame_distances moved last_non_b_time to this picture, and running it again
            // would give a distance of 0. For a P picture at 6 after one at 3, 6 - 3 puts back 3.
            if (s->c.pict_type != KR_PICTURE_TYPE_B) {
                s->c.time_base = s->c.last_time_base;
                s->c.last_non_b_time = s->c.time - s->c.pp_time;
            }
            // Stays set for the remaining passes of this picture; kr_mpv_encode_picture clears it
            // for the next one.
            m->vbv_ignore_qmax = 1;
            nx_log(avctx, NX_LOG_VERBOSE, "reencoding frame due to VBV\n");
            // A single slice may have grown the buffer on the first pass.
            if (s->pb.buf_start == avctx->internal->byte_buffer) {
                pkt->data = avctx->internal->byte_buffer;
                size = avctx->internal->byte_buffer_size;
            }
            // Rewinds the main writer to the start of the packet, discarding the pass just made.
            kr_put_bits_init(&s->pb, pkt->data, (int)size);
            continue;
        }
        nx_assert0(avctx->maxrate);
        break;
    }
    return 0;
}

// The selected picture becomes the current one. Its source goes to the
// new picture, what the macroblock coder reads; its record keeps the buffer
// that reconstruction writes.
int setup_current_picture(KRMPVMainEncContext *m)
{
    // Takes over the reference held by the first slot, which is emptied at once. From here each
    // way out must either drop that reference or leave the picture in cur_pic.
    KRMPVEncContext *s = &m->s;
    NXCodecContext *avctx = s->c.avctx;
    KRMPVPictureRecord *pic = m->reordered_input_picture[0];
    m->reordered_input_picture[0] = nullptr;
    pic->reference = pic->f->pict_type != KR_PICTURE_TYPE_B ? 3 : 0;

    nx_frame_unref(s->new_pic);
    int ret;
    if (kr_mpv_stored_in_place(s, pic)) {
        // Our own copy, stored right of where its reconstruction goes.
        ret = nx_frame_ref(s->new_pic, pic->f);
        // Source and reconstruction share one buffer here. Only the source pointers are moved, so
        // the record's own pointers still mark where the reconstruction goes.
        for (int i = 0; ret >= 0 && i < 3 && s->new_pic->data[i]; i++)
            s->new_pic->data[i] += KR_MPV_INPLACE_OFFSET;
    } else {
        // The caller's frame (never written), or a copy that a VBV
        // re-encode reads again after reconstruction: the source stays as
        // it is and reconstruction gets a buffer of its own.
        nx_frame_move_ref(s->new_pic, pic->f);
        // The move left pic->f empty. It gets a fresh buffer, and its properties, timestamps
        // included, come back from new_pic, which now holds the old frame.
        ret = kr_mpv_prepare_picture(s, pic->f, s->new_pic);
    }
    if (ret < 0) {
        nx_refstruct_unref(&pic);
        return ret;
    }
    // cur_pic keeps its own hold on the picture, so the local reference is dropped straight after.
    // A later failure only needs to release cur_pic.
    kr_mpv_workpic_set(&s->c.cur_pic, pic);
    nx_refstruct_unref(&pic);
    if ((ret = kr_mpv_picture_alloc_tables(avctx, &s->c.cur_pic, &s->c.sc, &s->c.buffer_pools,
                                           s->c.mb_height)) < 0) {
        kr_mpv_workpic_release(&s->c.cur_pic);
        return ret;
    }
    s->picture_number = s->c.cur_pic.ptr->display_picture_number;
    return 0;
}

// Timestamps, side data and flags of the finished packet.
int finish_packet(KRMPVMainEncContext *m, NXPacket *pkt)
{
    KRMPVEncContext *s = &m->s;
    NXCodecContext *avctx = s->c.avctx;
    const NXFrame *cf = s->c.cur_pic.ptr->f;
    m->total_bits += m->frame_bits;
    pkt->pts = cf->pts;
    pkt->duration = cf->duration;
    // With reordering, a non-B picture is decoded at the pts of the non-B picture before it. For
    // pts 0, 3, 1, 2 in coding order and a dts_delta of 1, the dts are -1, 0, 1, 2: the first has
    // no predecessor and uses the delta, and B pictures use their own pts.
    if (!s->c.low_delay && s->c.pict_type != KR_PICTURE_TYPE_B) {
        pkt->dts = s->c.cur_pic.ptr->coded_picture_number ? m->reordered_pts : pkt->pts - m->dts_delta;
        m->reordered_pts = pkt->pts;
    } else {
        pkt->dts = pkt->pts;
    }
    if (!s->c.low_delay) {
        const int ret = kr_encode_copy_opaque(avctx, pkt, cf);
        if (ret < 0)
            return ret;
    }
    // Read from the frame, whose flag encode_picture set from the final type.
    if (cf->flags & NX_FRAME_FLAG_KEY)
        pkt->flags |= NX_PKT_FLAG_KEY;
    return 0;
}

} // namespace

// Allocates 16 extra luma pixels on each side, then moves the plane pointers inward and restores
// the visible size. Vectors may thus point outside the picture and still read valid memory. With
// 4:2:0 a chroma pointer moves 8 lines and 8 pixels.
int kr_mpv_prepare_picture(KRMPVEncContext *s, NXFrame *f, const NXFrame *props)
{
    NXCodecContext *avctx = s->c.avctx;
    f->width = avctx->width + 32;
    f->height = avctx->height + 32;
    int ret = kr_encode_alloc_frame(avctx, f);
    if (ret < 0)
        return ret;
    // The macroblock code steps through each picture with the line sizes in the context, so a
    // buffer with different ones cannot be used and is given back.
    ret = kr_mpv_check_line_sizes(avctx, f, &s->c.linesize, &s->c.uvlinesize);
    if (ret < 0) {
        nx_frame_unref(f);
        return ret;
    }
    for (int i = 0; i < 3 && f->data[i]; i++) {
        const int hs = i ? s->c.chroma_x_shift : 0, vs = i ? s->c.chroma_y_shift : 0;
        f->data[i] += (16 >> vs) * f->linesize[i] + (16 >> hs);
    }
    f->width = avctx->width;
    f->height = avctx->height;
    return nx_frame_copy_props(f, props);
}

// Makes sure that at least threshold bytes are left, growing the packet buffer by size_increase if
// not. Growth moves the buffer, so a pointer into the old one has to be renewed: this function
// handles the writer and ptr_lastgob, and its callers up the chain renew pkt->data.
int kr_mpv_reallocate_putbits(KRMPVEncContext *s, size_t threshold, size_t size_increase)
{
    if ((size_t)kr_put_bytes_left(&s->pb) >= threshold)
        return 0;
    NXCodecContext *avctx = s->c.avctx;
    // Only a single slice writing into the internal buffer can grow it. With several contexts, the
    // other writers would still point into the freed memory.
    if (s->c.slice_context_count != 1 || s->pb.buf_start != avctx->internal->byte_buffer)
        return NXERROR(EINVAL);
    const size_t cur = avctx->internal->byte_buffer_size;
    // Eight times this limit still fits in an int, as bit counts require. The increase is tested
    // by itself first, so the addition cannot wrap.
    if (size_increase >= 268435455 || cur + size_increase >= 268435455) {
        nx_log(avctx, NX_LOG_ERROR, "Cannot reallocate putbit buffer\n");
        return NXERROR(ENOMEM);
    }
    const size_t new_size = cur + size_increase;
    auto *buf = static_cast<uint8_t *>(nx_mallocz(new_size + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!buf)
        return NXERROR(ENOMEM);
    std::memcpy(buf, avctx->internal->byte_buffer, cur);
    // The offset is taken before the old buffer is freed and the writer rebased, while both
    // pointers still refer to the same memory. A null pointer stays null.
    const ptrdiff_t lastgob = s->ptr_lastgob ? s->ptr_lastgob - s->pb.buf_start : 0;
    nx_free(avctx->internal->byte_buffer);
    avctx->internal->byte_buffer = buf;
    avctx->internal->byte_buffer_size = (unsigned)new_size;
    kr_put_bits_rebase(&s->pb, buf, (int)new_size);
    if (s->ptr_lastgob)
        s->ptr_lastgob = buf + lastgob;
    // One increase may not be enough; the caller then gets an error although the buffer has grown.
    return (size_t)kr_put_bytes_left(&s->pb) < threshold ? NXERROR(EINVAL) : 0;
}

// Derives the offsets for the coming picture from the sums of those before it, for inter (0) and
// intra (1) blocks separately, so it must run before the slices are coded.
void kr_mpv_update_noise_reduction(KRMPVEncContext *s, int noise_reduction)
{
    for (int intra = 0; intra < 2; intra++) {
        // Halving keeps the sums a running average that tracks the
        // picture content, and far from overflowing.
        if (s->dct_count[intra] > (1 << 16)) {
            for (int i = 0; i < 64; i++)
                s->dct_error_sum[intra][i] >>= 1;
            s->dct_count[intra] >>= 1;
        }
        for (int i = 0; i < 64; i++) {
            const int64_t sum = s->dct_error_sum[intra][i];
            // A coefficient with a small mean error gets a large offset. With strength 100, count
            // 1000 and sum 49999 the offset is (100000 + 24999) / 50000 = 2. The added 1 prevents
            // a division by zero before anything is counted, and half the sum rounds the result.
            const int64_t offset = ((int64_t)noise_reduction * s->dct_count[intra] + sum / 2) / (sum + 1);
            s->dct_offset[intra][i] = (uint16_t)std::clamp<int64_t>(offset, 0, 65535);
        }
    }
}

// stuffing is in bytes. When bytes are added, frame_bits is updated as well, so the VBV delay and
// the packet size that follow include them.
int kr_mpv_write_stuffing(KRMPVMainEncContext *m, int stuffing)
{
    KRMPVEncContext *s = &m->s;
    NXCodecContext *avctx = s->c.avctx;
    m->stuffing_bits = 8 * stuffing;
    if (!stuffing)
        return 0;
    if (kr_put_bytes_left(&s->pb) < stuffing + 50) {
        nx_log(avctx, NX_LOG_ERROR, "stuffing too large\n");
        return -1;
    }
    switch (s->c.codec_id) {
    case NX_CODEC_ID_MPEG1VIDEO:
    case NX_CODEC_ID_MPEG2VIDEO:
        for (int i = 0; i < stuffing; i++)
            kr_put_bits(&s->pb, 8, 0);
        break;
    case NX_CODEC_ID_MPEG4:
        // The MPEG-4 stuffing start code takes four of the bytes, hence the loop from 4: a
        // stuffing of 10 is the code and six bytes of 0xFF.
        kr_put_bits(&s->pb, 32, 0x1C3);
        for (int i = 4; i < stuffing; i++)
            kr_put_bits(&s->pb, 8, 0xFF);
        break;
    default:
        // Other formats have no filler to write. The picture is kept as it is, and the stuffing
        // count returns to zero to match.
        nx_log(avctx, NX_LOG_ERROR, "vbv buffer overflow\n");
        m->stuffing_bits = 0;
        return 0;
    }
    kr_put_bits_flush(&s->pb);
    m->frame_bits = put_bits_count(&s->pb);
    return 0;
}

// Overwrites the delay field already in the picture header, since its value depends on the final
// picture size. It needs the stuffed frame_bits, a buffer_index updated for this picture, and a
// flushed writer. Streams that are not constant rate, or whose buffer could need a delay beyond
// the field, are left alone.
int kr_mpv_patch_vbv_delay(KRMPVMainEncContext *m, NXPacket *pkt)
{
    KRMPVEncContext *s = &m->s;
    NXCodecContext *avctx = s->c.avctx;
    if (s->c.out_format != KR_FMT_MPEG1 || !avctx->maxrate || avctx->maxrate != avctx->minrate ||
        !avctx->bufsize || 90000LL * (avctx->bufsize - 1) > avctx->maxrate * 0xFFFFLL)
        return 0;
    // 90 kHz ticks the picture's first bits wait in the decoder's buffer at
    // the constant rate: the buffer content before them, less what arrives
    // while one picture period passes.
    const double inbits = (double)avctx->maxrate * avctx->time_base.num / avctx->time_base.den;
    // Counts the picture's bits from the byte before the delay field onward: 80000 bits with the
    // field at byte 25 leave 80000 - 192 = 79808.
    const int minbits = m->frame_bits - 8 * (m->vbv_delay_pos - 1);
    const double bits = m->rc_context.buffer_index + minbits - inbits;
    if (bits < 0)
        nx_log(avctx, NX_LOG_ERROR, "Internal error, negative bits\n");
    int64_t vbv_delay = (int64_t)(bits * 90000 / avctx->maxrate);
    // The time the picture's own bits need to arrive, rounded up: 79808 bits at 4000000 per second
    // take 1795.68 ticks, so 1796.
    const int64_t min_delay = (minbits * 90000LL + avctx->maxrate - 1) / avctx->maxrate;
    // 0xFFFF means a variable rate: a constant-rate stream stays below it
    // even when the model could not keep the picture in the buffer.
    vbv_delay = std::clamp<int64_t>(std::max(vbv_delay, min_delay), 0, 0xFFFE);
    uint8_t *p = s->pb.buf_start + m->vbv_delay_pos;
    // The 16 bits lie across three bytes as 3, 8 and 5, and the masks keep the neighbouring
    // fields. For 1796 the parts are 0, 56 and 4, as 56 * 32 + 4 = 1796.
    p[0] = (uint8_t)((p[0] & 0xF8) | (vbv_delay >> 13));
    p[1] = (uint8_t)(vbv_delay >> 5);
    p[2] = (uint8_t)((p[2] & 0x07) | (vbv_delay << 3));

    size_t props_size = 0;
    NXCPBProperties *props = nx_cpb_properties_alloc(&props_size);
    if (!props)
        return NXERROR(ENOMEM);
    // The property counts in 27 MHz units, 300 to each 90 kHz tick.
    props->vbv_delay = (uint64_t)vbv_delay * 300;
    const int ret = nx_packet_side_data_attach(pkt, NX_PKT_DATA_CPB_PROPERTIES,
                                               reinterpret_cast<uint8_t *>(props), props_size);
    // The packet owns the properties only if they were attached; on failure they are still ours to
    // free.
    if (ret < 0)
        nx_free(props);
    return ret;
}

// Takes one input frame and returns at most one packet. Input can be held back for reordering, so
// success with no packet is a normal result. Once cur_pic is set, the later exits release it;
// references needed afterwards are held by last_pic and next_pic.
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

    if ((ret = kr_mpv_load_input_picture(m, frame)) < 0 ||
        (ret = kr_mpv_select_input_picture(m)) < 0)
        return ret;
    if (!m->reordered_input_picture[0]) {
        m->frame_bits = 0;
        return 0;
    }
    if ((ret = setup_current_picture(m)) < 0)
        return ret;
    if (!s->new_pic->data[0]) {
        m->frame_bits = 0;
        kr_mpv_workpic_release(&s->c.cur_pic);
        return 0;
    }

    // Only a single slice without data partitioning can grow its buffer, so it starts with 64
    // bytes a macroblock; the others get 3100 at once. For 45 by 36 macroblocks that is 113680
    // bytes against 5032000.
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

    s->c.pict_type = s->c.cur_pic.ptr->f->pict_type;
    // Each non-B picture becomes next_pic before it is coded, and the former one moves to
    // last_pic. A P picture then predicts from last_pic, and the B pictures after it find their
    // two references in last_pic and next_pic.
    if (s->c.pict_type != KR_PICTURE_TYPE_B) {
        kr_mpv_workpic_copy(&s->c.last_pic, &s->c.next_pic);
        kr_mpv_workpic_copy(&s->c.next_pic, &s->c.cur_pic);
    }
    if (m->noise_reduction)
        kr_mpv_update_noise_reduction(s, m->noise_reduction);

    ret = encode_picture(m, pkt, usable);
    // The buffer may have moved while it grew, so the packet takes the current address and size.
    // This comes before the error check, so that pkt->data is valid on failure too.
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

    // Flushing first makes the bit count cover everything written. The steps below depend on their
    // order: the VBV update yields the stuffing, the delay needs the stuffed size, and
    // finish_packet adds the final size to the total.
    kr_put_bits_flush(&s->pb);
    m->frame_bits = put_bits_count(&s->pb);
    if ((ret = kr_mpv_write_stuffing(m, kr_vbv_update(m, m->frame_bits))) < 0 ||
        (ret = kr_mpv_patch_vbv_delay(m, pkt)) < 0 || (ret = finish_packet(m, pkt)) < 0) {
        kr_mpv_workpic_release(&s->c.cur_pic);
        return ret;
    }
    // Cuts the packet from its buffer size down to the bytes written. An empty result is not
    // reported as a packet.
    pkt->size = m->frame_bits / 8;
    *got_packet = pkt->size != 0;
    kr_mpv_workpic_release(&s->c.cur_pic);
    return 0;
}
