// Analysis of a picture before it is coded: the motion-estimation jobs run
// per slice context, the merge of their sums (a scene change turns a P
// picture into an I picture), and the range codes that bound the vectors.
#include <algorithm>

#include "libnxcodec/mpegvideo/motion_est.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/utils.h"

namespace {

// The cast needs each thread_context entry to be the address of a complete KRMPVEncContext,
// because the callers here reach encoder-only members such as me, lambda and new_pic through it.
KRMPVEncContext *slice_context(KRMPVEncContext *s, int i)
{
    return reinterpret_cast<KRMPVEncContext *>(s->c.thread_context[i]);
}

// The array handed over is thread_context itself, with a stride of one pointer. A job therefore
// receives the address of a slot, not of a context, and has to dereference its argument once, as
// both motion jobs below do.
void run_jobs(KRMPVEncContext *s, int (*job)(NXCodecContext *, void *))
{
    NXCodecContext *avctx = s->c.avctx;
    avctx->execute(avctx, job, &s->c.thread_context[0], nullptr, s->c.slice_context_count,
                   sizeof(void *));
}

// Covers mb_stride entries per row, not just mb_width, so the padding columns of the table are
// marked intra as well.
void set_all_intra(KRMPVEncContext *s)
{
    for (int i = 0; i < s->c.mb_height * s->c.mb_stride; i++)
        s->mb_type[i] = KR_MB_CAND_INTRA;
}

// (x * mepc + 128) >> 8 in 64 bits: lambda2 times a large compensation
// does not fit an int.
int compensate(int x, int mepc)
{
    return (int)(((int64_t)x * mepc + 128) >> 8);
}

// Fills the motion tables and the per-context sums that merge() adds up. The source picture is
// handed to contexts 1 and up first, since the jobs run on every context.
void analyse(KRMPVMainEncContext *m)
{
    KRMPVEncContext *s = &m->s;
    const int n = s->c.slice_context_count;
    for (int i = 1; i < n; i++)
        slice_context(s, i)->new_pic = s->new_pic;

    if (s->c.pict_type == KR_PICTURE_TYPE_I) {
        set_all_intra(s);
        if (!m->fixed_qscale)
            run_jobs(s, kr_mpv_mb_var_thread);
        return;
    }
    // Every slice context searches with the same compensated penalty, so
    // the vectors do not depend on how the rows are split.
    for (int i = 0; i < n; i++) {
        KRMPVEncContext *t = slice_context(s, i);
        t->lambda = compensate(t->lambda, m->me_penalty_compensation);
        t->lambda2 = compensate(t->lambda2, m->me_penalty_compensation);
    }
    if (s->c.pict_type != KR_PICTURE_TYPE_B &&
        (m->me_pre == 2 || (m->me_pre && m->last_non_b_pict_type == KR_PICTURE_TYPE_I)))
        run_jobs(s, kr_mpv_pre_estimate_motion_thread);
    run_jobs(s, kr_mpv_estimate_motion_thread);
}

// Context 0 already holds its own sums, so the loop starts at 1 and adds the others to it. It must
// run once per analysis, after the jobs have finished; a second call would add the same sums
// again.
void merge(KRMPVMainEncContext *m)
{
    KRMPVEncContext *s = &m->s;
    for (int i = 1; i < s->c.slice_context_count; i++) {
        const KRMotionEstContext &t = slice_context(s, i)->me;
        s->me.scene_change_score += t.scene_change_score;
        s->me.mc_var_sum += t.mc_var_sum;
        s->me.var_sum += t.var_sum;
    }
    m->mc_mb_var_sum = s->me.mc_var_sum;
    m->mb_var_sum = s->me.var_sum;

    // The score is compared only after all slices are added, so the decision covers the whole
    // picture. The picture type changes in context 0 alone; the other slice contexts get it later,
    // when encode_picture copies it to them.
    if (s->c.pict_type == KR_PICTURE_TYPE_P &&
        s->me.scene_change_score > m->scenechange_threshold) {
        s->c.pict_type = KR_PICTURE_TYPE_I;
        set_all_intra(s);
        if (s->c.msmpeg4_version >= 3)
            s->c.no_rounding = 1;
    }
}

// Picks one f_code large enough for the frame vectors and, with interlaced estimation, the field
// vectors, then makes the vectors that still exceed it conform. The code must be final before any
// clipping, because each kr_fix_long_mvs call here takes it as its limit.
void p_range_codes(KRMPVMainEncContext *m)
{
    KRMPVEncContext *s = &m->s;
    const bool ilme = s->c.avctx->flags & NX_CODEC_FLAG_INTERLACED_ME;
    s->f_code = kr_get_best_fcode(m, s->p_mv_table, KR_MB_CAND_INTER);
    if (ilme)
        for (int i = 0; i < 2; i++)
            s->f_code = std::max(s->f_code, kr_get_best_fcode(m, s->c.p_field_mv_table[i][i],
                                                              KR_MB_CAND_INTER_FIELD));
    // With an intra penalty, a long vector is clipped rather than its
    // macroblock sent to intra coding.
    const int keep_inter = s->intra_penalty != 0;
    // The four-vector check holds for P pictures only.
    if (s->c.pict_type == KR_PICTURE_TYPE_P)
        kr_fix_long_p_mvs(s, keep_inter ? KR_MB_CAND_INTER : KR_MB_CAND_INTRA);
    // The last argument selects clipping when it is 1. Field vectors, handled below, also need
    // their select table and field index, so that only the vectors in use are touched.
    kr_fix_long_mvs(s, nullptr, 0, s->p_mv_table, s->f_code, KR_MB_CAND_INTER, keep_inter);
    if (ilme)
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                kr_fix_long_mvs(s, s->p_field_select_table[i], j, s->c.p_field_mv_table[i][j],
                                s->f_code, KR_MB_CAND_INTER_FIELD, keep_inter);
}

// Forward and backward vectors have separate codes. A bidirectional macroblock uses both, so each
// code is the larger of what the one-way and the bidirectional tables ask for: 2 for forward and 3
// for bidirectional forward give an f_code of 3.
void b_range_codes(KRMPVMainEncContext *m)
{
    KRMPVEncContext *s = &m->s;
    s->f_code = std::max(kr_get_best_fcode(m, s->b_forw_mv_table, KR_MB_CAND_FORWARD),
                         kr_get_best_fcode(m, s->b_bidir_forw_mv_table, KR_MB_CAND_BIDIR));
    s->b_code = std::max(kr_get_best_fcode(m, s->b_back_mv_table, KR_MB_CAND_BACKWARD),
                         kr_get_best_fcode(m, s->b_bidir_back_mv_table, KR_MB_CAND_BIDIR));
    // B pictures are never referenced and keep their other candidates: a
    // long vector is clipped into range.
    kr_fix_long_mvs(s, nullptr, 0, s->b_forw_mv_table, s->f_code, KR_MB_CAND_FORWARD, 1);
    kr_fix_long_mvs(s, nullptr, 0, s->b_back_mv_table, s->b_code, KR_MB_CAND_BACKWARD, 1);
    kr_fix_long_mvs(s, nullptr, 0, s->b_bidir_forw_mv_table, s->f_code, KR_MB_CAND_BIDIR, 1);
    kr_fix_long_mvs(s, nullptr, 0, s->b_bidir_back_mv_table, s->b_code, KR_MB_CAND_BIDIR, 1);
    if (!(s->c.avctx->flags & NX_CODEC_FLAG_INTERLACED_ME))
        return;
    // Direction 0 is forward and 1 is backward. The candidate mask also includes the bidirectional
    // field type, since such macroblocks take their vectors from these same tables.
    for (int dir = 0; dir < 2; dir++)
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                kr_fix_long_mvs(s, s->b_field_select_table[dir][i], j,
                                s->b_field_mv_table[dir][i][j], dir ? s->b_code : s->f_code,
                                (dir ? KR_MB_CAND_BACKWARD_FIELD : KR_MB_CAND_FORWARD_FIELD) |
                                    KR_MB_CAND_BIDIR_FIELD,
                                1);
}

} // namespace

// Walks the rows of the slice from the last to the first and each row from right to left, the
// reverse of the main search. first_slice_line is set for the first row visited, which here is the
// bottom one. pre_pass must be cleared at the end, because the main search uses the same context.
int kr_mpv_pre_estimate_motion_thread(NXCodecContext *avctx, void *arg)
{
    auto *s = *static_cast<KRMPVEncContext **>(arg);
    s->me.pre_pass = 1;
    s->me.dia_size = avctx->pre_dia_size;
    s->c.first_slice_line = 1;
    for (int mb_y = s->c.end_mb_y - 1; mb_y >= s->c.start_mb_y; mb_y--) {
        for (int mb_x = s->c.mb_width - 1; mb_x >= 0; mb_x--) {
            s->c.mb_x = mb_x;
            s->c.mb_y = mb_y;
            kr_pre_estimate_p_frame_motion(s, mb_x, mb_y);
        }
        s->c.first_slice_line = 0;
    }
    s->me.pre_pass = 0;
    return 0;
}

// Searches the rows of one slice context in coding order, with the full dia_size in place of the
// pre-pass size. A P or S picture takes the P search.
int kr_mpv_estimate_motion_thread(NXCodecContext *avctx, void *arg)
{
    auto *s = *static_cast<KRMPVEncContext **>(arg);
    s->me.dia_size = avctx->dia_size;
    s->c.first_slice_line = 1;
    for (int mb_y = s->c.start_mb_y; mb_y < s->c.end_mb_y; mb_y++) {
        s->c.mb_x = 0;
        s->c.mb_y = mb_y;
        kr_init_block_index(&s->c);
        for (int mb_x = 0; mb_x < s->c.mb_width; mb_x++) {
            s->c.mb_x = mb_x;
            // The indices advance before the search, so kr_init_block_index has to leave them one
            // macroblock to the left. The step is 2 because a macroblock is two luma blocks wide.
            for (int i = 0; i < 4; i++)
                s->c.block_index[i] += 2;
            if (s->c.pict_type == KR_PICTURE_TYPE_B)
                kr_estimate_b_frame_motion(s, mb_x, mb_y);
            else
                kr_estimate_p_frame_motion(s, mb_x, mb_y);
        }
        s->c.first_slice_line = 0;
    }
    return 0;
}

// Called once per encoding pass, after the slice contexts are set up and before the picture header
// is written. On return the picture type may have changed from P to I.
void kr_mpv_analyse_picture(KRMPVMainEncContext *m)
{
    KRMPVEncContext *s = &m->s;
    analyse(m);
    merge(m);
    if (s->umvplus)
        return;
    if (s->c.pict_type == KR_PICTURE_TYPE_P || s->c.pict_type == NX_PICTURE_TYPE_S)
        p_range_codes(m);
    else if (s->c.pict_type == KR_PICTURE_TYPE_B)
        b_range_codes(m);
}
