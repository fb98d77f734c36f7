// Range codes of a predicted picture: the best f_code over its vectors, and
// the vectors that the chosen code cannot reach.
#include "libnxcodec/mpegvideo/motion_est.h"

#include <algorithm>

#include "libnxcodec/mpegvideo/motion_est_drivers.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/utils.h"

namespace {

constexpr int MSMP4_UNUSED = 0;

// Reach of a range code: the first vector component it cannot code.
int code_range(const KRMPVEncContext *s, int f_code)
{
    KR_ME_CHECK(f_code >= 1 && f_code <= KR_ME_MAX_FCODE, "f_code >= 1 && f_code <= MAX_FCODE");
    // Either condition selects base 8: f_code 1 then reaches 16 instead of 32, and f_code 3
    // reaches 64 instead of 128.
    const int base = s->c.out_format == KR_FMT_MPEG1 || s->c.msmpeg4_version ? 8 : 16;
    return base << f_code;
}

int limit_to_me_range(const KRMPVEncContext *s, int range)
{
    const int me_range = s->me.nxctx->me_range;
    return me_range && range > me_range ? me_range : range;
}

} // namespace

// Picks the code by votes. Code i starts with mb_num * (8 - i) points, which favours small codes,
// and each counted vector takes 170 points from the codes too small for it. With 396 macroblocks,
// code 1 leads code 2 by 396 points, so two vectors that need code 2 (340) change nothing, while
// three (510) make it win.
int kr_get_best_fcode(KRMPVMainEncContext *m, const int16_t (*mv_table)[2], int type)
{
    KRMPVEncContext *s = &m->s;
    const NXCodecContext *avctx = s->me.nxctx;
    if (s->me.motion_est == KR_ME_ZERO)
        return 1;

    int range = avctx->me_range ? avctx->me_range : 1073741823;
    // The two caps equal the reach of code 1 and code 5 at base 8: 8 << 1 = 16 and 8 << 5 = 256.
    if (s->c.msmpeg4_version != MSMP4_UNUSED)
        range = std::min(range, 16);
    else if (s->c.codec_id == NX_CODEC_ID_MPEG2VIDEO && avctx->strict >= 0)
        range = std::min(range, 256);

    int score[8];
    for (int i = 0; i < 8; i++)
        score[i] = s->c.mb_num * (8 - i);
    for (int y = 0; y < s->c.mb_height; y++) {
        for (int x = 0; x < s->c.mb_width; x++) {
            const int xy = y * s->c.mb_stride + x;
            if (!(s->mb_type[xy] & type))
                continue;
            const int mx = mv_table[xy][0], my = mv_table[xy][1];
            // A vector outside the range casts no vote, so it cannot push the picture to a larger
            // code.
            if (mx >= range || mx < -range || my >= range || my < -range)
                continue;
            // The table covers every int16 component (see the encoder set-up).
            const int code = std::max(m->fcode_tab[mx], m->fcode_tab[my]);
            // Outside B pictures, only macroblocks whose mc_mb_var is below their mb_var vote.
            if (s->c.pict_type == KR_PICTURE_TYPE_B || s->mc_mb_var[xy] < s->mb_var[xy])
                for (int j = 1; j < std::min(code, 8); j++)
                    score[j] -= 170;
        }
    }

    int best = -1, best_score = -10000000;
    for (int i = 1; i < 8; i++) {
        // The strict comparison gives ties to the smaller code.
        if (score[i] > best_score) {
            best_score = score[i];
            best = i;
        }
    }
    return best;
}

// Handles only four-vector macroblocks; without NX_CODEC_FLAG_4MV it stops after the checks. One
// out-of-range component among the four vectors replaces the four-vector candidate by type, in the
// candidate mask and in the current picture, while the vectors themselves stay as they are.
void kr_fix_long_p_mvs(KRMPVEncContext *s, int type)
{
    KRMotionEstContext *const c = &s->me;
    KR_ME_CHECK(s->c.pict_type == NX_PICTURE_TYPE_P, "s->c.pict_type == NX_PICTURE_TYPE_P");
    int range = code_range(s, s->f_code);
    KR_ME_CHECK(range <= 16 || s->c.msmpeg4_version == MSMP4_UNUSED,
                "range <= 16 || s->c.msmpeg4_version == MSMP4_UNUSED");
    KR_ME_CHECK(range <= 256 ||
                    !(s->c.codec_id == NX_CODEC_ID_MPEG2VIDEO && c->nxctx->strict >= 0),
                "range <=256 || !(s->c.codec_id == NX_CODEC_ID_MPEG2VIDEO && "
                "c->nxctx->strict_std_compliance >= 0)");
    range = limit_to_me_range(s, range);
    if (!(c->nxctx->flags & NX_CODEC_FLAG_4MV))
        return;

    const int w = s->c.b8_stride;
    const int16_t(*mv)[2] = s->c.cur_pic.motion_val[0];
    for (int y = 0; y < s->c.mb_height; y++) {
        for (int x = 0; x < s->c.mb_width; x++) {
            const int xy = y * s->c.mb_stride + x;
            if (!(s->mb_type[xy] & KR_MB_CAND_INTER4V))
                continue;
            // The 8x8 vector table has two entries per macroblock in each direction, so macroblock
            // (3, 2) starts at 4 * w + 6.
            const int b = 2 * y * w + 2 * x;
            for (const int i : {b, b + 1, b + w, b + w + 1}) {
                if (mv[i][0] >= range || mv[i][0] < -range || mv[i][1] >= range ||
                    mv[i][1] < -range) {
                    s->mb_type[xy] = (uint16_t)((s->mb_type[xy] & ~KR_MB_CAND_INTER4V) | type);
                    s->c.cur_pic.mb_type[xy] = (uint32_t)type;
                }
            }
        }
    }
}

void kr_fix_long_mvs(KRMPVEncContext *s, uint8_t *field_select_table, int field_select,
                     int16_t (*mv_table)[2], int f_code, int type, int truncate)
{
    const int range = limit_to_me_range(s, code_range(s, f_code));
    // With a field table the vertical limit is halved: a range of 64 allows -64 to 63 across and
    // -32 to 31 down.
    const int hr = range, vr = field_select_table ? range >> 1 : range;
    for (int y = 0; y < s->c.mb_height; y++) {
        for (int x = 0; x < s->c.mb_width; x++) {
            const int xy = y * s->c.mb_stride + x;
            if (!(s->mb_type[xy] & type))
                continue;
            if (field_select_table && field_select_table[xy] != field_select)
                continue;
            int16_t *v = mv_table[xy];
            if (v[0] < hr && v[0] >= -hr && v[1] < vr && v[1] >= -vr)
                continue;
            if (truncate) {
                v[0] = (int16_t)std::clamp<int>(v[0], -hr, hr - 1);
                v[1] = (int16_t)std::clamp<int>(v[1], -vr, vr - 1);
            } else {
                // Adding the intra candidate leaves the macroblock a mode to choose even if type
                // was its only one.
                s->mb_type[xy] = (uint16_t)((s->mb_type[xy] & ~type) | KR_MB_CAND_INTRA);
                v[0] = v[1] = 0;
            }
        }
    }
}
