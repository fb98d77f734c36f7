// Rate control: picture quantisers from the rate equation, the bit budget
// and the VBV model; first-pass statistics lines and the second-pass curve.
#include "libnxcodec/mpegvideo/ratecontrol.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/eval.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/utils.h"

namespace {

// Chooses picture quantisers, in lambda units of 118 per QP step, so that coded size follows a bit
// budget. kr_rate_control_init parses the rate equation and seeds the sums;
// kr_rate_estimate_qscale then has eval_equation turn a picture's complexity into bits and a
// quantiser, which limit_q_step and buffer_adjust_q restrain. With second-pass statistics,
// init_pass2 has already run that chain over the logged pictures, and the estimate only corrects
// its stored result for drift. KRRateControlContext carries the state from picture to picture, so
// the order of calls matters.
constexpr double kQp2Lambda = 118.0;
// Bounds the entry count in init_pass2 before it sizes an allocation.
constexpr int kMaxEntries = 29826160;

// The position of a name is its index in the values array of eval_equation; adding or moving one
// means changing both lists together.
const char *const kConstNames[] = {
    "PI",    "E",     "iTex",     "pTex",     "tex",      "mv",       "fCode",
    "iCount", "mcVar", "var",     "isI",      "isP",      "isB",      "avgQP",
    "qComp", "avgIITex", "avgPITex", "avgPPTex", "avgBPTex", "avgTex", nullptr,
};

// Paired by index with kFuncs1, and both lists end in a null entry.
const char *const kFunc1Names[] = {"bits2qp", "qp2bits", nullptr};
const NXExprFunc1 kFuncs1[] = {kr_rc_bits2qp, kr_rc_qp2bits, nullptr};

// Keeps the rate as a fraction for the rescaling in init_pass2, where get_fps gives the same rate
// as a double. Without a valid framerate the inverse of the time base stands in.
NXRational frame_rate(const NXCodecContext *avctx)
{
    if (avctx->framerate.num > 0 && avctx->framerate.den > 0)
        return avctx->framerate;
    return NXRational{avctx->time_base.den, avctx->time_base.num};
}

double get_fps(const NXCodecContext *avctx)
{
    if (avctx->framerate.num > 0 && avctx->framerate.den > 0)
        return (double)avctx->framerate.num / avctx->framerate.den;
    return (double)avctx->time_base.den / avctx->time_base.num;
}

// The model holds quantiser times texture bits constant, so one formula converts both ways. With
// qscale 236 and 999 texture bits the product is 236000: a quantiser of 118 gives 2000 bits, and
// 2000 bits give 118 back. The +1 keeps the product above zero for a picture without texture bits.
double entry_qp_bits(const KRRateControlEntry *rce, double x)
{
    return rce->qscale * (double)(rce->i_tex_bits + rce->p_tex_bits + 1) / x;
}

void type_bounds(const KRMPVMainEncContext *m, int pict_type, int *qmin_ret, int *qmax_ret)
{
    const NXCodecContext *a = m->s.c.avctx;
    int qmin = m->lmin, qmax = m->lmax;
    if (pict_type == KR_PICTURE_TYPE_B) {
        qmin = (int)(qmin * std::fabs(a->b_qfactor) + a->b_qoffset + 0.5);
        qmax = (int)(qmax * std::fabs(a->b_qfactor) + a->b_qoffset + 0.5);
    } else if (pict_type == KR_PICTURE_TYPE_I) {
        qmin = (int)(qmin * std::fabs(a->i_qfactor) + a->i_qoffset + 0.5);
        qmax = (int)(qmax * std::fabs(a->i_qfactor) + a->i_qoffset + 0.5);
    }
    // A minimum of at least 1 also keeps the logarithms in buffer_adjust_q at zero or above.
    qmin = std::clamp(qmin, 1, 32767);
    qmax = std::clamp(qmax, 1, 32767);
    if (qmax < qmin)
        qmax = qmin;
    *qmin_ret = qmin;
    *qmax_ret = qmax;
}

// Adds a picture's texture bits times its quantiser to the complexity sums
// (in single precision, as the model was tuned).
void add_complexity(KRRateControlContext *rcc, const KRRateControlEntry *rce, int type)
{
    // Multiplying by the quantiser makes pictures coded at different quantisers comparable.
    // frame_count must grow in step, since eval_equation divides these sums by it.
    rcc->i_cplx_sum[type] = (uint64_t)((float)rcc->i_cplx_sum[type] + rce->i_tex_bits * rce->qscale);
    rcc->p_cplx_sum[type] = (uint64_t)((float)rcc->p_cplx_sum[type] + rce->p_tex_bits * rce->qscale);
    rcc->frame_count[type]++;
}

// Evaluates the rate equation for one picture, scales the outcome to the budget with rate_factor,
// applies overrides and converts the bits to a quantiser. A valid result is at least 1, which
// leaves -1 free to signal an equation that gave NaN.
double eval_equation(KRMPVMainEncContext *m, KRRateControlEntry *rce, double rate_factor,
                     int frame_num)
{
    KRRateControlContext *rcc = &m->rc_context;
    NXCodecContext *a = m->s.c.avctx;
    const int t = rce->new_pict_type;
    const double n = m->s.c.mb_num;
    // Sums over the picture are divided by mb_num so that the equation sees per-macroblock values
    // independent of picture size. The averages rely on frame_count starting at 1.
    const double values[] = {
        M_PI,
        M_E,
        (double)(rce->i_tex_bits * rce->qscale),
        (double)(rce->p_tex_bits * rce->qscale),
        (rce->i_tex_bits + rce->p_tex_bits) * (double)rce->qscale,
        rce->mv_bits / n,
        rce->pict_type == KR_PICTURE_TYPE_B ? (rce->f_code + rce->b_code) * 0.5 : rce->f_code,
        rce->i_count / n,
        rce->mc_mb_var_sum / n,
        rce->mb_var_sum / n,
        (double)(rce->pict_type == KR_PICTURE_TYPE_I),
        (double)(rce->pict_type == KR_PICTURE_TYPE_P),
        (double)(rce->pict_type == KR_PICTURE_TYPE_B),
        (double)rcc->qscale_sum[t] / rcc->frame_count[t],
        a->qcomp,
        rcc->i_cplx_sum[1] / (double)rcc->frame_count[1],
        rcc->i_cplx_sum[2] / (double)rcc->frame_count[2],
        rcc->p_cplx_sum[2] / (double)rcc->frame_count[2],
        rcc->p_cplx_sum[3] / (double)rcc->frame_count[3],
        (rcc->i_cplx_sum[t] + rcc->p_cplx_sum[t]) / (double)rcc->frame_count[t],
        0,
    };
    double bits = nx_expr_eval(rcc->rc_eq_eval, values, rce);
    if (std::isnan(bits)) {
        nx_log(a, NX_LOG_ERROR, "Error evaluating rc_eq \"%s\"\n", rcc->rc_eq);
        return -1;
    }
    // The unscaled output is summed because the one-pass callers derive rate_factor as
    // pass1_wanted_bits divided by this sum; adding it after scaling would feed the factor back
    // into itself.
    rcc->pass1_rc_eq_output_sum += bits;
    bits *= rate_factor;
    if (bits < 0.0)
        bits = 0.0;
    // Keeps bits above zero for the division in kr_rc_bits2qp.
    bits += 1.0;

    const auto *ov = static_cast<const KRRcOverride *>(a->rc_override);
    for (int i = 0; ov && i < a->rc_override_count; i++) {
        if (ov[i].start_frame > frame_num || ov[i].end_frame < frame_num)
            continue;
        // A fixed qscale goes through bits and returns unchanged from kr_rc_bits2qp, except for
        // the I/B factor and lower limit below. When ranges overlap they act in list order, so a
        // later qscale replaces earlier results and a later quality_factor multiplies them.
        if (ov[i].qscale)
            bits = kr_rc_qp2bits(rce, ov[i].qscale);
        else
            bits *= ov[i].quality_factor;
    }

    double q = kr_rc_bits2qp(rce, bits);
    // A negative factor scales the picture's own quantiser: 200 with factor -0.8 and no offset
    // becomes 160. Positive factors are handled in limit_q_step, relative to neighbouring
    // pictures.
    if (t == KR_PICTURE_TYPE_I && a->i_qfactor < 0.0)
        q = -q * a->i_qfactor + a->i_qoffset;
    else if (t == KR_PICTURE_TYPE_B && a->b_qfactor < 0.0)
        q = -q * a->b_qfactor + a->b_qoffset;
    return q < 1 ? 1 : q;
}

double limit_q_step(KRMPVMainEncContext *m, int pict_type, double q)
{
    KRRateControlContext *rcc = &m->rc_context;
    const NXCodecContext *a = m->s.c.avctx;
    const int last_type = rcc->last_non_b_pict_type;
    const double last_p_q = rcc->last_qscale_for[KR_PICTURE_TYPE_P];
    const double last_non_b_q = rcc->last_qscale_for[last_type];
    if (pict_type == KR_PICTURE_TYPE_I && (a->i_qfactor > 0 || last_type == KR_PICTURE_TYPE_P))
        q = last_p_q * std::fabs(a->i_qfactor) + a->i_qoffset;
    else if (pict_type == KR_PICTURE_TYPE_B && a->b_qfactor > 0)
        q = last_non_b_q * a->b_qfactor + a->b_qoffset;
    if (q < 1)
        q = 1;
    if (last_type == pict_type || pict_type != KR_PICTURE_TYPE_I) {
        const double last_q = rcc->last_qscale_for[pict_type];
        // A negative qdiff would invert the window; it allows no change.
        const double maxdiff = kQp2Lambda * std::max(a->qdiff, 0);
        if (q > last_q + maxdiff)
            q = last_q + maxdiff;
        else if (q < last_q - maxdiff)
            q = last_q - maxdiff;
    }
    rcc->last_qscale_for[pict_type] = q;
    // B pictures are kept out of this history because it names the picture that the next B takes
    // its quantiser from.
    if (pict_type != KR_PICTURE_TYPE_B)
        rcc->last_non_b_pict_type = pict_type;
    return q;
}

// Bends q by buffer fullness, caps it so that one picture neither overfills nor drains the buffer,
// then brings it into the limits of its type. It reads buffer_index but does not move it;
// kr_vbv_update does that.
double buffer_adjust_q(KRMPVMainEncContext *m, KRRateControlEntry *rce, double q, int frame_num)
{
    KRRateControlContext *rcc = &m->rc_context;
    const NXCodecContext *a = m->s.c.avctx;
    const int pict_type = rce->new_pict_type;
    const double buffer_size = a->bufsize;
    const double fps = get_fps(a);
    const double min_rate = a->minrate / fps;
    const double max_rate = a->maxrate / fps;
    int qmin, qmax;
    type_bounds(m, pict_type, &qmin, &qmax);

    // Periodic modulation touches P pictures only, and a zero qmod_freq skips the modulo.
    if (rcc->qmod_freq && frame_num % rcc->qmod_freq == 0 && pict_type == KR_PICTURE_TYPE_P)
        q *= rcc->qmod_amp;

    if (buffer_size) {
        const double expected_size = rcc->buffer_index;
        // A zero aggressivity leaves q to the limits below.
        const bool aggressive = rcc->buffer_aggressivity > 0;
        if (min_rate) {
            // Above half full, q drops so that more bits are spent. At 750000 of 1000000, d is
            // 0.5, and an aggressivity of 1 halves q. The lower clamp keeps q from reaching zero
            // when the buffer is full.
            const double d = std::clamp(2 * (buffer_size - expected_size) / buffer_size, 0.0001, 1.0);
            if (aggressive)
                q *= std::pow(d, 1.0 / rcc->buffer_aggressivity);
            // The picture must use at least min_rate - buffer_size + buffer_index bits, or the
            // refill would overflow the buffer. That minimum size becomes a ceiling for q, and the
            // floor of 1 bit keeps the conversion defined when there is room to spare.
            const double q_limit = kr_rc_bits2qp(
                rce, std::max((min_rate - buffer_size + rcc->buffer_index) * a->rc_min_vbv_use, 1.0));
            if (q > q_limit) {
                if (a->debug & NX_DEBUG_RC)
                    nx_log(const_cast<NXCodecContext *>(a), NX_LOG_DEBUG, "limiting QP %f -> %f\n",
                           q, q_limit);
                q = q_limit;
            }
        }
        if (max_rate) {
            // The mirror case: below half full, q rises. At 250000 of 1000000, d is 0.5, and an
            // aggressivity of 1 doubles q.
            const double d = std::clamp(2 * expected_size / buffer_size, 0.0001, 1.0);
            if (aggressive)
                q /= std::pow(d, 1.0 / rcc->buffer_aggressivity);
            // The picture may take only the rc_max_vbv_use share of the bits now in the buffer,
            // which becomes a floor for q. It runs after the minimum-rate cap, so it wins when the
            // two conflict.
            const double q_limit =
                kr_rc_bits2qp(rce, std::max(rcc->buffer_index * a->rc_max_vbv_use, 1.0));
            if (q < q_limit) {
                if (a->debug & NX_DEBUG_RC)
                    nx_log(const_cast<NXCodecContext *>(a), NX_LOG_DEBUG, "limiting QP %f -> %f\n",
                           q, q_limit);
                q = q_limit;
            }
        }
    }
    // Equal limits must take the clamp, since the squashing branch divides by the difference of
    // their logarithms.
    if (rcc->qsquish == 0.0 || qmin == qmax) {
        q = std::clamp(q, (double)qmin, (double)qmax);
    } else {
        const double min2 = std::log(qmin), max2 = std::log(qmax);
        q = std::log(q);
        // Maps log q to its position between the limits and through a sigmoid, so q nears a limit
        // smoothly instead of hitting it. The middle stays at 0.5, while a q exactly at qmin moves
        // to 1 / (1 + e^2), about 0.12 of the way up.
        q = (q - min2) / (max2 - min2) - 0.5;
        q *= -4.0;
        q = 1.0 / (1.0 + std::exp(q));
        q = q * (max2 - min2) + min2;
        q = std::exp(q);
    }
    return q;
}

// Expects size to grow with var and shrink with q. Dividing by count turns the decayed sum in
// coeff into a weighted mean.
double predict_size(const KRRatePredictor *p, double q, double var)
{
    return p->coeff * var / (q * p->count);
}

// Learns from a finished picture: size 40000 at q 236 and var 999 gives a coefficient of 9440,
// from which predict_size would return 39960 for the same inputs.
void update_predictor(KRRatePredictor *p, double q, double var, double size)
{
    const double new_coeff = size * q / (var + 1);
    // Nearly flat pictures are ignored, because dividing by so small a var would give a misleading
    // coefficient.
    if (var < 10)
        return;
    // Both sums fade by the same factor before the new sample joins, so recent pictures weigh most
    // and the mean stays correct.
    p->count *= p->decay;
    p->coeff *= p->decay;
    p->count++;
    p->coeff += new_coeff;
}

// Splits a predicted picture size over the entry's bit fields.
void split_bits(KRRateControlEntry *rce, double size, int mb_num)
{
    // Intra pictures count wholly as intra texture. For others, a size of 1000 becomes 900 texture
    // bits and 100 motion vector bits.
    if (rce->pict_type == KR_PICTURE_TYPE_I) {
        rce->i_count = mb_num;
        rce->i_tex_bits = (int)size;
        rce->p_tex_bits = 0;
        rce->mv_bits = 0;
    } else {
        rce->i_count = 0;
        rce->i_tex_bits = 0;
        rce->p_tex_bits = (int)(size * 0.9);
        rce->mv_bits = (int)(size * 0.1);
    }
}

// Spreads the picture quantiser q over lambda_table. The first loop gives each macroblock a
// complexity and a masked bit share, and the last sets its lambda to q * cplx / bits, which is q /
// factor: a factor of 0.5 doubles the lambda.
void adaptive_quantization(KRMPVMainEncContext *m, double q)
{
    KRMPVEncContext *s = &m->s;
    KRRateControlContext *rcc = &m->rc_context;
    const NXCodecContext *a = s->c.avctx;
    // Dividing by 128 squared makes the mask value itself the full reduction at a distance of 128
    // from mid grey.
    const float lumi_masking = a->lumi_mask / (128.0 * 128.0);
    const float dark_masking = a->dark_mask / (128.0 * 128.0);
    float bits_sum = 0.0, cplx_sum = 0.0;
    const int mb_width = s->c.mb_width, mb_height = s->c.mb_height;
    for (int i = 0; i < s->c.mb_num; i++) {
        const int mb_xy = s->c.mb_index2xy[i];
        float temp_cplx = std::sqrt((float)s->mc_mb_var[mb_xy]);
        float spat_cplx = std::sqrt((float)s->mb_var[mb_xy]);
        const int lumi = s->mb_mean[mb_xy];
        float bits, cplx, factor;
        const int mb_x = mb_xy % s->c.mb_stride, mb_y = mb_xy / s->c.mb_stride;
        // The floor of 4 stops flat macroblocks from producing extreme values when raised to the
        // negative mask powers.
        if (spat_cplx < 4)
            spat_cplx = 4;
        if (temp_cplx < 4)
            temp_cplx = 4;
        // Intra macroblocks are judged by spatial complexity and gain from p_mask. The others use
        // the motion-compensated residue and lose share as it grows.
        if (s->mb_type[mb_xy] & 1) {
            cplx = spat_cplx;
            factor = 1.0 + a->p_mask;
        } else {
            cplx = temp_cplx;
            factor = (float)std::pow(temp_cplx, -a->tcplx_mask);
        }
        factor = (float)(factor * std::pow(spat_cplx, -a->scplx_mask));
        if (lumi > 127)
            factor *= (1.0 - (lumi - 128) * (lumi - 128) * lumi_masking);
        else
            factor *= (1.0 - (lumi - 128) * (lumi - 128) * dark_masking);
        // The border weight runs from 1 at the picture edge down to 0 inside the outer fifth. With
        // fewer than 5 macroblocks across, w5 is 0, but then neither condition can hold, so the
        // division is not reached; the same goes for h5.
        const int w5 = mb_width / 5, h5 = mb_height / 5;
        float mb_factor = 0.0;
        if (mb_x < w5)
            mb_factor = (float)(w5 - mb_x) / w5;
        else if (mb_x > 4 * mb_width / 5)
            mb_factor = (float)(mb_x - 4 * mb_width / 5) / w5;
        float y_factor = 0.0;
        if (mb_y < h5)
            y_factor = (float)(h5 - mb_y) / h5;
        else if (mb_y > 4 * mb_height / 5)
            y_factor = (float)(mb_y - 4 * mb_height / 5) / h5;
        mb_factor = std::max(mb_factor, y_factor);
        factor *= 1.0 - mb_factor * m->border_masking;
        // Strong masks can push the factor to zero or below, and bits_tab is a divisor later on.
        if (factor < 0.00001)
            factor = 0.00001;
        bits = cplx * factor;
        cplx_sum += cplx;
        bits_sum += bits;
        rcc->cplx_tab[i] = cplx;
        rcc->bits_tab[i] = bits;
    }
    if (s->mpv_flags & KR_MPV_FLAG_NAQ) {
        // Normalising by bits_sum / cplx_sum keeps the average near q after masking. Macroblocks
        // that would land outside mblmin..mblmax are taken out of the sums, so that the rest
        // absorb what clamping prevents them from using.
        const float factor = bits_sum / cplx_sum;
        for (int i = 0; i < s->c.mb_num; i++) {
            const float newq = q * rcc->cplx_tab[i] / rcc->bits_tab[i] * factor;
            if (newq > a->mblmax) {
                bits_sum -= rcc->bits_tab[i];
                cplx_sum -= rcc->cplx_tab[i] * q / a->mblmax;
            } else if (newq < a->mblmin) {
                bits_sum -= rcc->bits_tab[i];
                cplx_sum -= rcc->cplx_tab[i] * q / a->mblmin;
            }
        }
        // The subtractions may leave either sum at or below zero, so both are floored before the
        // division below.
        if (bits_sum < 0.001)
            bits_sum = 0.001;
        if (cplx_sum < 0.001)
            cplx_sum = 0.001;
    }
    for (int i = 0; i < s->c.mb_num; i++) {
        const int mb_xy = s->c.mb_index2xy[i];
        float newq = q * rcc->cplx_tab[i] / rcc->bits_tab[i];
        if (s->mpv_flags & KR_MPV_FLAG_NAQ)
            newq *= bits_sum / cplx_sum;
        const int intq = (int)(newq + 0.5);
        s->lambda_table[mb_xy] = std::clamp(intq, a->mblmin, a->mblmax);
    }
}

// Reads the first-pass log into entries, then searches for the rate factor whose simulated size
// fits the bit budget. An error return can leave rcc->entry allocated; kr_rate_control_uninit
// frees it.
int init_pass2(KRMPVMainEncContext *m)
{
    KRRateControlContext *rcc = &m->rc_context;
    NXCodecContext *a = m->s.c.avctx;
    if (!a->stats_in)
        return -1;

    // Starting at -1 cancels the first pass of the loop, so count ends as the number of semicolons
    // found.
    int64_t count = -1;
    for (const char *p = a->stats_in; p; p = std::strchr(p + 1, ';'))
        count++;
    // Entries are indexed by display number, which with reordered pictures can exceed the number
    // of logged lines, so max_b_frames more are reserved.
    count += m->max_b_frames;
    if (count <= 0 || count > kMaxEntries)
        return -1;
    rcc->num_entries = (int)count;
    rcc->entry = static_cast<KRRateControlEntry *>(nx_calloc((size_t)count, sizeof(KRRateControlEntry)));
    if (!rcc->entry)
        return NXERROR(ENOMEM);
    // Entries that no log line fills stay as plain P pictures with these defaults, which keeps the
    // sums and the curve below defined for them.
    for (int i = 0; i < rcc->num_entries; i++) {
        KRRateControlEntry *rce = &rcc->entry[i];
        rce->pict_type = rce->new_pict_type = KR_PICTURE_TYPE_P;
        rce->qscale = rce->new_qscale = 2 * kQp2Lambda;
        rce->misc_bits = m->s.c.mb_num + 10;
        rce->mb_var_sum = m->s.c.mb_num * 100;
    }

    char *p = a->stats_in;
    for (int i = 0; i < rcc->num_entries - m->max_b_frames; i++) {
        char *next = std::strchr(p, ';');
        // Cuts stats_in at the semicolon, so the caller's string is modified and cannot be parsed
        // a second time as it stands.
        if (next) {
            *next = 0;
            next++;
        }
        int picture_number = -1;
        int e = std::sscanf(p, " in:%d ", &picture_number);
        // The number comes from the text and is used as an index, so it is checked before the
        // entry is touched; the initial -1 also catches a failed parse.
        if (picture_number < 0 || picture_number >= rcc->num_entries) {
            nx_log(a, NX_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", i, e);
            return -1;
        }
        KRRateControlEntry *rce = &rcc->entry[picture_number];
        long mc_var = 0, var = 0;
        // The fields must keep the order and labels that kr_write_pass1_stats prints.
        e += std::sscanf(p,
                         " in:%*d out:%*d type:%d q:%f itex:%d ptex:%d mv:%d misc:%d fcode:%d "
                         "bcode:%d mc-var:%ld var:%ld icount:%d hbits:%d",
                         &rce->pict_type, &rce->qscale, &rce->i_tex_bits, &rce->p_tex_bits,
                         &rce->mv_bits, &rce->misc_bits, &rce->f_code, &rce->b_code, &mc_var,
                         &var, &rce->i_count, &rce->header_bits);
        rce->mc_mb_var_sum = mc_var;
        rce->mb_var_sum = var;
        // One conversion from the first scan plus twelve here make 13. The type check keeps
        // pict_type usable as an index into const_bits and the complexity sums.
        if (e != 13 || rce->pict_type < KR_PICTURE_TYPE_I || rce->pict_type > KR_PICTURE_TYPE_B) {
            nx_log(a, NX_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", i, e);
            return -1;
        }
        if (!next)
            break;
        p = next;
    }

    uint64_t const_bits[5] = {};
    for (int i = 0; i < rcc->num_entries; i++) {
        KRRateControlEntry *rce = &rcc->entry[i];
        rce->new_pict_type = rce->pict_type;
        add_complexity(rcc, rce, rce->pict_type);
        // Motion vector and miscellaneous bits are treated as fixed costs that no quantiser can
        // reduce.
        const_bits[rce->pict_type] += rce->mv_bits + rce->misc_bits;
    }
    // Bit rate times duration: 300 entries at 30 frames a second and 1000000 bits a second allow
    // 10000000 bits.
    const uint64_t all_available_bits =
        (uint64_t)nx_rescale_q(m->bit_rate, NXRational{rcc->num_entries, 1}, frame_rate(a));
    const uint64_t all_const_bits = const_bits[1] + const_bits[2] + const_bits[3];
    // If the fixed bits alone exceed the budget, no rate factor can succeed, so the search is not
    // started.
    if (all_available_bits < all_const_bits) {
        nx_log(a, NX_LOG_ERROR, "requested bitrate is too low\n");
        return -1;
    }

    double *qscale = static_cast<double *>(nx_malloc_array((size_t)rcc->num_entries, sizeof(double)));
    double *blurred = static_cast<double *>(nx_malloc_array((size_t)rcc->num_entries, sizeof(double)));
    if (!qscale || !blurred) {
        nx_free(qscale);
        nx_free(blurred);
        return NXERROR(ENOMEM);
    }
    // Setting the lowest bit makes the window odd and thus centred on its picture: qblur 0.5 gives
    // 2 | 1 = 3, and qblur 0 gives 1.
    const int filter_size = (int)(a->qblur * 4) | 1;
    double expected_bits = 0, rate_factor = 0, step = 256 * 256;
    int toobig = 0;
    // A binary search on rate_factor. Each trial adds the step and takes it back if the simulated
    // size exceeds the budget; 40 halvings from 65536 bring the step to about 0.0000001.
    for (int iter = 0; iter < 40; iter++, step *= 0.5) {
        rate_factor += step;
        // Resetting the buffer to half full makes trials start alike; kr_vbv_update has moved it
        // during the previous one.
        rcc->buffer_index = a->bufsize / 2;
        expected_bits = 0;
        for (int i = 0; i < rcc->num_entries; i++) {
            KRRateControlEntry *rce = &rcc->entry[i];
            qscale[i] = eval_equation(m, rce, rate_factor, i);
            rcc->last_qscale_for[rce->pict_type] = qscale[i];
        }
        // This forward run over the last 300 pictures settles the quantiser history, so the
        // backward run over the whole clip starts from sensible neighbours.
        for (int i = std::max(0, rcc->num_entries - 300); i < rcc->num_entries; i++)
            qscale[i] = limit_q_step(m, rcc->entry[i].new_pict_type, qscale[i]);
        for (int i = rcc->num_entries - 1; i >= 0; i--)
            qscale[i] = limit_q_step(m, rcc->entry[i].new_pict_type, qscale[i]);
        for (int i = 0; i < rcc->num_entries; i++) {
            const int pict_type = rcc->entry[i].new_pict_type;
            double q = 0.0, sum = 0.0;
            for (int j = 0; j < filter_size; j++) {
                const int index = i + j - filter_size / 2;
                const double dd = index - i;
                // Gaussian weight by distance. The zero case is separate because it would
                // otherwise compute 0 / 0 at the centre.
                const double coeff = a->qblur == 0 ? 1.0 : std::exp(-dd * dd / (a->qblur * a->qblur));
                if (index < 0 || index >= rcc->num_entries)
                    continue;
                // Smoothing stays within one picture type, so the intended offsets between I, P
                // and B survive. The picture itself always passes both checks with weight 1, so
                // sum is never zero.
                if (pict_type != rcc->entry[index].new_pict_type)
                    continue;
                q += qscale[index] * coeff;
                sum += coeff;
            }
            blurred[i] = q / sum;
        }
        for (int i = 0; i < rcc->num_entries; i++) {
            KRRateControlEntry *rce = &rcc->entry[i];
            rce->new_qscale = (float)buffer_adjust_q(m, rce, blurred[i], i);
            double bits = kr_rc_qp2bits(rce, rce->new_qscale) + rce->mv_bits + rce->misc_bits;
            // Stuffing comes back in bytes and counts as spent bits. The call also moves
            // buffer_index, which buffer_adjust_q reads for the next picture.
            bits += 8 * kr_vbv_update(m, (int)bits);
            // Holds the total before this picture; kr_rate_estimate_qscale compares it with the
            // bits really spent.
            rce->expected_bits = (uint64_t)expected_bits;
            expected_bits += bits;
        }
        if (expected_bits > all_available_bits) {
            rate_factor -= step;
            ++toobig;
        }
    }
    nx_free(qscale);
    nx_free(blurred);

    double qscale_sum = 0;
    for (int i = 0; i < rcc->num_entries; i++)
        qscale_sum += std::clamp((int)(rcc->entry[i].new_qscale / kQp2Lambda), a->qmin, a->qmax);
    nx_log(a, NX_LOG_DEBUG, "[nxcd rc] requested bitrate: %" PRId64 " bps  expected bitrate: %" PRId64 " bps\n",
           m->bit_rate, (int64_t)(expected_bits / ((double)all_available_bits / m->bit_rate)));
    nx_log(a, NX_LOG_DEBUG, "[nxcd rc] estimated target average qp: %.3f\n",
           qscale_sum / rcc->num_entries);
    // No trial was too big, so even the highest rate factor stays within the budget. A count of 40
    // means that none fitted, and otherwise the last trial must land within 1% of the budget.
    if (toobig == 0) {
        nx_log(a, NX_LOG_INFO,
               "[nxcd rc] Using all of requested bitrate is not necessary for this video with these parameters.\n");
    } else if (toobig == 40) {
        nx_log(a, NX_LOG_ERROR, "[nxcd rc] Error: bitrate too low for this video with these parameters.\n");
        return -1;
    } else if (std::fabs(expected_bits / all_available_bits - 1.0) > 0.01) {
        nx_log(a, NX_LOG_ERROR, "[nxcd rc] Error: 2pass curve failed to converge\n");
        return -1;
    }
    return 0;
}

} // namespace

// Also callable from the rate equation as bits2qp, which is why the entry arrives as a void
// pointer. A value too small is logged but still converted.
double kr_rc_bits2qp(void *entry, double bits)
{
    if (bits < 0.9)
        nx_log(nullptr, NX_LOG_ERROR, "bits<0.9\n");
    return entry_qp_bits(static_cast<KRRateControlEntry *>(entry), bits);
}

// The inverse of kr_rc_bits2qp, offered to the equation as qp2bits.
double kr_rc_qp2bits(void *entry, double qp)
{
    if (qp <= 0.0)
        nx_log(nullptr, NX_LOG_ERROR, "qp<=0.0\n");
    return entry_qp_bits(static_cast<KRRateControlEntry *>(entry), qp);
}

// Prepares the context before the first estimate: defaults, parsed equation, seeded sums, then
// either the second-pass curve or the one-pass state. After a failure, kr_rate_control_uninit
// releases what was already allocated.
int kr_rate_control_init(KRMPVMainEncContext *m)
{
    KRMPVEncContext *s = &m->s;
    KRRateControlContext *rcc = &m->rc_context;
    NXCodecContext *a = s->c.avctx;

    // Without a user value, one picture may use the share of the buffer that maxrate refills per
    // frame, held between 1/3 and 1. With maxrate 1000000, bufsize 500000 and 25 frames a second,
    // 0.08 is raised to 1/3.
    if (!a->rc_max_vbv_use && a->bufsize) {
        if (a->maxrate)
            a->rc_max_vbv_use = (float)std::clamp(a->maxrate / (a->bufsize * get_fps(a)), 1.0 / 3, 1.0);
        else
            a->rc_max_vbv_use = 1.0;
    }

    const char *eq = rcc->rc_eq ? rcc->rc_eq : "tex^qComp";
    int ret = nx_expr_parse(&rcc->rc_eq_eval, eq, kConstNames, kFunc1Names, kFuncs1, nullptr,
                            nullptr, 0, a);
    if (ret < 0) {
        nx_log(a, NX_LOG_ERROR, "Error parsing rc_eq \"%s\"\n", eq);
        return ret;
    }

    // Counts and sums start at 1 so that the averages in eval_equation never divide by zero. The
    // seeded last quantiser gives limit_q_step a window for the first picture of a type.
    for (int i = 0; i < 5; i++) {
        rcc->pred[i] = KRRatePredictor{7.0 * kQp2Lambda, 1.0, 0.4};
        rcc->frame_count[i] = 1;
        rcc->i_cplx_sum[i] = rcc->p_cplx_sum[i] = rcc->mv_bits_sum[i] = rcc->qscale_sum[i] = 1;
        rcc->last_qscale_for[i] = 5.0 * kQp2Lambda;
    }
    // The buffer starts three quarters full unless an occupancy is given.
    rcc->buffer_index = a->rc_init_occupancy ? a->rc_init_occupancy : a->bufsize * 3 / 4;

    if (a->flags & NX_CODEC_FLAG_PASS2) {
        ret = init_pass2(m);
        if (ret < 0)
            return ret;
    } else {
        // Small nonzero seeds keep the first ratios of these sums defined.
        rcc->short_term_qsum = 0.001;
        rcc->short_term_qcount = 0.001;
        rcc->pass1_rc_eq_output_sum = 0.001;
        rcc->pass1_wanted_bits = 0.001;
        // qblur is the decay of the short-term average in kr_rate_estimate_qscale; above 1, old
        // pictures would gain weight instead of fading.
        if (a->qblur > 1.0) {
            nx_log(a, NX_LOG_ERROR, "qblur too large\n");
            return -1;
        }
        if (rcc->initial_cplx) {
            const double fps = get_fps(a);
            // Plays 1800 invented pictures of slowly rising size through the model, so that the
            // complexity sums and the rate factor are settled before real pictures arrive.
            for (int i = 0; i < 60 * 30; i++) {
                const double bits = rcc->initial_cplx * (i / 10000.0 + 1.0) * s->c.mb_num;
                KRRateControlEntry rce{};
                if (i % ((m->gop_size + 3) / 4) == 0)
                    rce.pict_type = KR_PICTURE_TYPE_I;
                else if (i % (m->max_b_frames + 1))
                    rce.pict_type = KR_PICTURE_TYPE_B;
                else
                    rce.pict_type = KR_PICTURE_TYPE_P;
                rce.new_pict_type = rce.pict_type;
                rce.mc_mb_var_sum = (int64_t)(bits * s->c.mb_num / 100000);
                rce.mb_var_sum = s->c.mb_num;
                rce.qscale = 2 * kQp2Lambda;
                rce.f_code = 2;
                rce.b_code = 1;
                rce.misc_bits = 1;
                split_bits(&rce, bits, s->c.mb_num);
                add_complexity(rcc, &rce, rce.pict_type);
                // The returned quantiser is not needed; the call is made for what it adds to
                // pass1_rc_eq_output_sum, the partner of pass1_wanted_bits.
                eval_equation(m, &rce, rcc->pass1_wanted_bits / rcc->pass1_rc_eq_output_sum, i);
                rcc->pass1_wanted_bits += m->bit_rate / fps;
            }
        }
    }

    if (s->adaptive_quant) {
        const size_t n = (size_t)s->c.mb_stride * s->c.mb_height;
        // One block holds both tables: bits_tab is its second half and is never freed on its own.
        rcc->cplx_tab = static_cast<float *>(nx_malloc_array(n, 2 * sizeof(float)));
        if (!rcc->cplx_tab)
            return NXERROR(ENOMEM);
        rcc->bits_tab = rcc->cplx_tab + n;
    }
    return 0;
}

void kr_rate_control_uninit(KRRateControlContext *rcc)
{
    nx_expr_free(rcc->rc_eq_eval);
    rcc->rc_eq_eval = nullptr;
    nx_freep(&rcc->entry);
    nx_freep(&rcc->cplx_tab);
    // Only cleared, since its memory went with cplx_tab.
    rcc->bits_tab = nullptr;
}

// Takes a coded picture's bits out of the buffer model, adds one frame interval of refill, and
// returns the stuffing bytes needed to stop an overflow. A zero bufsize turns the model off.
int kr_vbv_update(KRMPVMainEncContext *m, int frame_size)
{
    KRRateControlContext *rcc = &m->rc_context;
    NXCodecContext *a = m->s.c.avctx;
    const double buffer_size = a->bufsize;
    if (!buffer_size)
        return 0;
    const double fps = get_fps(a);
    const double min_rate = a->minrate / fps;
    const double max_rate = a->maxrate / fps;

    rcc->buffer_index -= frame_size;
    // An underflow is reported, and the model restarts from empty instead of carrying a debt
    // forward.
    if (rcc->buffer_index < 0) {
        nx_log(a, NX_LOG_ERROR, "rc buffer underflow\n");
        if (frame_size > max_rate && m->s.c.qscale == a->qmax)
            nx_log(a, NX_LOG_ERROR,
                   "max bitrate possibly too small or try trellis with large lmax or increase qmax\n");
        rcc->buffer_index = 0;
    }
    // The refill is the free space, limited to at most max_rate and at least min_rate. Only the
    // minimum can push the index past the buffer size.
    const int left = (int)(buffer_size - rcc->buffer_index - 1);
    rcc->buffer_index += left < (int)min_rate ? (int)min_rate : std::min(left, (int)max_rate);

    if (rcc->buffer_index > buffer_size) {
        // With 49999 bits free and a refill of at least 60000, an index of 950000 in a buffer of
        // 1000000 reaches 1010000; the 10000 excess bits need 1250 bytes of stuffing.
        int stuffing = (int)std::ceil((rcc->buffer_index - buffer_size) / 8);
        // MPEG-4 uses at least 4 bytes, so the index may drop slightly below full.
        if (stuffing < 4 && m->s.c.codec_id == NX_CODEC_ID_MPEG4)
            stuffing = 4;
        rcc->buffer_index -= 8 * stuffing;
        if (a->debug & NX_DEBUG_RC)
            nx_log(a, NX_LOG_DEBUG, "stuffing %d bytes\n", stuffing);
        return stuffing;
    }
    return 0;
}

void kr_write_pass1_stats(KRMPVMainEncContext *m)
{
    const KRMPVEncContext *s = &m->s;
    NXCodecContext *a = s->c.avctx;
    const KRMPVPictureRecord *pic = s->c.cur_pic.ptr;
    // stats_out needs room for 256 bytes. The closing semicolon separates entries for init_pass2,
    // which files them under the in: number, the display order.
    std::snprintf(a->stats_out, 256,
                  "in:%d out:%d type:%d q:%d itex:%d ptex:%d mv:%d misc:%d "
                  "fcode:%d bcode:%d mc-var:%ld var:%ld icount:%d hbits:%d;\n",
                  pic ? pic->display_picture_number : 0, pic ? pic->coded_picture_number : 0,
                  s->c.pict_type, pic && pic->f ? pic->f->quality : 0, s->i_tex_bits,
                  s->p_tex_bits, s->mv_bits, s->misc_bits, s->f_code, s->b_code,
                  (long)m->mc_mb_var_sum, (long)m->mb_var_sum, s->i_count, m->header_bits);
}

// Restores the motion vector ranges chosen in the first pass. A picture number outside the log
// leaves the current codes as they are.
void kr_rc_load_pass2_ranges(KRMPVMainEncContext *m)
{
    KRRateControlContext *rcc = &m->rc_context;
    KRMPVEncContext *s = &m->s;
    if (s->picture_number < 0 || s->picture_number >= rcc->num_entries)
        return;
    const KRRateControlEntry *rce = &rcc->entry[s->picture_number];
    s->f_code = rce->f_code;
    s->b_code = rce->b_code;
}

// Returns the picture's quantiser in lambda units, or -1 on failure. A dry run skips only the
// predictor update and the saving of last_* values; in one-pass mode the complexity sums,
// quantiser history and pass1_wanted_bits still advance.
float kr_rate_estimate_qscale(KRMPVMainEncContext *m, int dry_run)
{
    KRMPVEncContext *s = &m->s;
    KRRateControlContext *rcc = &m->rc_context;
    NXCodecContext *a = s->c.avctx;
    const int picture_number = s->picture_number;
    const int pict_type = s->c.pict_type;
    const double fps = get_fps(a);
    int qmin, qmax;
    type_bounds(m, pict_type, &qmin, &qmax);

    // Trains the predictor with the previous picture, so frame_bits must still hold that picture's
    // size. Stuffing is removed because it says nothing about content.
    if (picture_number > 2 && !dry_run) {
        const int64_t last_var =
            m->last_pict_type == KR_PICTURE_TYPE_I ? rcc->last_mb_var_sum : rcc->last_mc_mb_var_sum;
        update_predictor(&rcc->pred[m->last_pict_type], rcc->last_qscale, std::sqrt((double)last_var),
                         m->frame_bits - m->stuffing_bits);
    }

    KRRateControlEntry local{};
    KRRateControlEntry *rce;
    int64_t wanted_bits;
    if (a->flags & NX_CODEC_FLAG_PASS2) {
        if (picture_number < 0 || picture_number >= rcc->num_entries) {
            nx_log(a, NX_LOG_ERROR, "Input is longer than 2-pass log file\n");
            return -1;
        }
        rce = &rcc->entry[picture_number];
        wanted_bits = (int64_t)rce->expected_bits;
    } else {
        rce = &local;
        // Without B pictures in between, or for a B picture, coding order equals display order and
        // the current timestamp serves. Otherwise the previous reference's timestamp stands in for
        // the decoding time.
        const KRMPVPictureRecord *dts_pic =
            (pict_type == KR_PICTURE_TYPE_B || s->c.low_delay) ? s->c.cur_pic.ptr : s->c.last_pic.ptr;
        double wanted;
        if (!dts_pic || !dts_pic->f || dts_pic->f->pts == NX_NOPTS_VALUE)
            wanted = m->bit_rate * (double)picture_number / fps;
        else
            wanted = m->bit_rate * (double)dts_pic->f->pts * a->time_base.num / a->time_base.den;
        // Checked before the cast, since converting a double beyond the 64-bit range to an integer
        // is undefined.
        if (wanted > 9223372036854775807.0) {
            nx_log(a, NX_LOG_WARNING, "Bits exceed 64bit range\n");
            wanted_bits = INT64_MAX;
        } else {
            wanted_bits = (int64_t)wanted;
        }
    }

    const double diff = (double)m->total_bits - wanted_bits;
    // With a tolerance of 4000000 and 1000000 bits overspent, the factor is 0.75; underspending
    // takes it above 1. It is floored at 0.001 because the second pass divides by it.
    double br_compensation = (a->bit_rate_tolerance - diff) / a->bit_rate_tolerance;
    if (br_compensation <= 0.0)
        br_compensation = 0.001;

    double q, short_term_q = 0;
    // Intra pictures are predicted from their own variance, the others from what motion
    // compensation leaves over.
    const int64_t var = pict_type == KR_PICTURE_TYPE_I ? m->mb_var_sum : m->mc_mb_var_sum;
    if (a->flags & NX_CODEC_FLAG_PASS2) {
        // The curve is already smoothed and limited, so only drift is corrected; a factor of 0.75
        // raises the quantiser by a third.
        q = rce->new_qscale / br_compensation;
    } else {
        rce->pict_type = rce->new_pict_type = pict_type;
        rce->mc_mb_var_sum = m->mc_mb_var_sum;
        rce->mb_var_sum = m->mb_var_sum;
        rce->qscale = 2 * kQp2Lambda;
        rce->f_code = s->f_code;
        rce->b_code = s->b_code;
        rce->misc_bits = 1;
        // The picture is not coded yet, so its bits are estimated at a nominal quantiser of 236,
        // and split_bits supplies the fields that the equation reads.
        const double bits = predict_size(&rcc->pred[pict_type], rce->qscale, std::sqrt((double)var));
        split_bits(rce, bits, s->c.mb_num);
        add_complexity(rcc, rce, pict_type);
        const double rate_factor = rcc->pass1_wanted_bits / rcc->pass1_rc_eq_output_sum * br_compensation;
        q = eval_equation(m, rce, rate_factor, picture_number);
        // Only the failure value of eval_equation is negative.
        if (q < 0)
            return -1;
        q = limit_q_step(m, pict_type, q);
        // A decaying average over P pictures, or over all pictures in intra-only coding. With
        // qblur 0.5 the previous sum counts half; with 0, q stays almost as it was.
        if (pict_type == KR_PICTURE_TYPE_P || m->intra_only) {
            rcc->short_term_qsum = rcc->short_term_qsum * a->qblur + q;
            rcc->short_term_qcount = rcc->short_term_qcount * a->qblur + 1;
            q = short_term_q = rcc->short_term_qsum / rcc->short_term_qcount;
        }
        q = buffer_adjust_q(m, rce, q, picture_number);
        // One frame's share of the bit rate joins the target after its use above, keeping the sum
        // in step with the equation outputs.
        rcc->pass1_wanted_bits += m->bit_rate / fps;
    }

    if (a->debug & NX_DEBUG_RC)
        nx_log(a, NX_LOG_DEBUG,
               "%c qp:%d<%2.1f<%d %d want:%ld total:%ld comp:%f st_q:%2.2f size:%d var:%ld/%ld "
               "br:%ld fps:%d\n",
               nx_get_picture_type_char((NXPictureType)pict_type), qmin, q, qmax, picture_number,
               (long)(wanted_bits / 1000), (long)(m->total_bits / 1000), br_compensation,
               short_term_q, m->frame_bits, (long)m->mb_var_sum, (long)m->mc_mb_var_sum,
               (long)(m->bit_rate / 1000), (int)fps);

    // Applied again because the second-pass division by br_compensation can leave the range that
    // buffer_adjust_q kept.
    if (q < qmin)
        q = qmin;
    else if (q > qmax)
        q = qmax;

    // With adaptive quantisation, rounding happens per macroblock in lambda_table, and the
    // returned average keeps its fraction.
    if (s->adaptive_quant)
        adaptive_quantization(m, q);
    else
        q = (int)(q + 0.5);

    // These describe the picture about to be coded and are read by the predictor update of the
    // next call, so a dry run must not replace them.
    if (!dry_run) {
        rcc->last_qscale = q;
        rcc->last_mc_mb_var_sum = m->mc_mb_var_sum;
        rcc->last_mb_var_sum = m->mb_var_sum;
    }
    return (float)q;
}
