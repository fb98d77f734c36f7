// Motion estimation of predicted pictures: the per-picture set-up, the
// vector range and cost weight of a macroblock, the macroblock estimation
// and the pre-pass that seeds the vector table.
#include "libnxcodec/motion_est.h"

#include "libnxcodec/mpegvideo_enc.h"
#include "libnxutil/nxassert.h"

namespace {

constexpr int kUnalignedCodec = 208;

} // namespace

void kr_me_init_pic(KRMPVEncContext *s)
{
    KRMotionEstContext *c = &s->me;
    // Quarter-sample estimation is refused at set-up: no tables for it.
    c->qpel_put = c->qpel_avg = nullptr;
    c->hpel_avg = s->c.hdsp.avg;
    c->hpel_put = s->c.no_rounding ? s->c.hdsp.put_no_round : s->c.hdsp.put;
    if (s->c.linesize) {
        c->stride = (int)s->c.linesize;
        c->uvstride = (int)s->c.uvlinesize;
    } else {
        c->stride = 16 * s->c.mb_width + 32;
        c->uvstride = 8 * s->c.mb_width + 16;
    }
    // The 4-wide chroma of 8x8 blocks stays out of the scores.
    if (s->c.codec_id != kUnalignedCodec)
        for (int i = 0; i < 4; i++)
            c->hpel_put[2][i] = kr_me_hpel_nop;
    c->scene_change_score = 0;
    c->mc_var_sum = 0;
    c->var_sum = 0;
}

int kr_me_penalty_factor(int, int, int)
{
    return 0;
}

void kr_me_set_range(KRMPVEncContext *, int, int, int) {}

void kr_estimate_p_frame_motion(KRMPVEncContext *, int, int)
{
    nx_assert0(!"predicted-picture motion estimation is not built");
}

void kr_pre_estimate_p_frame_motion(KRMPVEncContext *, int, int)
{
    nx_assert0(!"predicted-picture motion estimation is not built");
}
