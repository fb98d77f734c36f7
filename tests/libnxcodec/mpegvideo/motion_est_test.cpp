// Motion-estimation context: set-up limits and refinement choice, the map
// generations, and candidate scoring.
#include <gtest/gtest.h>

#include <cstring>

#include "libnxcodec/mpegvideo/motion_est.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxutil/error.h"
#include "tests/libnxcodec/mpegvideo/enc_harness.h"
#include "tests/support/check_dsp.h"
#include "tests/support/log_capture.h"

namespace {

// Drives motion-estimation set-up, map stamping, scoring and picture set-up by direct calls,
// without encoding a picture. The first two tests use a bare, zeroed KRMotionEstContext, while the
// other two open a 64x48 harness encoder, because scoring and picture set-up take its slice
// context. Scoring has no fixed expected number: three search paths must agree on the same random
// samples.
TEST(MotionEst, InitLimitsAndRefinement)
{
    NXCodecContext *ctx = nx_codec_context_alloc(nullptr);
    KRMECmpFuncs mecc;
    kr_me_cmp_setup(&mecc, ctx);
    struct Case {
        int dia, pre_dia, cmp, subcmp, mbcmp, result;
        bool info;
        KRSubpelSearchFunc search;
    };
    // Rows pair each limit with its neighbour: -64 passes with a note and -65 fails, 4 is silent
    // and 5 gets the note. The SAD refinement is expected only where all three comparisons are 0;
    // a nonzero mbcmp or cmp alone selects the general one.
    const Case cases[] = {
        {-64, 0, 0, 0, 0, 0, true, kr_me_sad_hpel_refine},
        {-65, 0, 0, 0, 0, NXERROR(EINVAL), false, nullptr},
        {0, -65, 0, 0, 0, NXERROR(EINVAL), false, nullptr},
        {4, 0, 0, 0, 0, 0, false, kr_me_sad_hpel_refine},
        {5, 0, 0, 0, 0, 0, true, kr_me_sad_hpel_refine},
        {261, 0, 0, 0, 0, 0, true, kr_me_sad_hpel_refine},
        {0, 0, 0, 0, 2, 0, false, kr_me_hpel_refine},
        {0, 0, 256, 0, 0, 0, false, kr_me_hpel_refine},
        {0, 0, 11, 0, 0, NXERROR(EINVAL), false, nullptr},
    };
    for (const Case &c : cases) {
        KRMotionEstContext me{};
        ctx->dia_size = c.dia;
        ctx->pre_dia_size = c.pre_dia;
        ctx->cmp = c.cmp;
        ctx->subcmp = c.subcmp;
        ctx->mbcmp = c.mbcmp;
        LogCapture log;
        EXPECT_EQ(kr_me_init(&me, ctx, &mecc, 1), c.result) << c.dia;
        // The row with cmp 11 fails over its comparison function, not its diamond, so the map-size
        // message is not expected there.
        if (c.result == NXERROR(EINVAL) && c.cmp != 11) {
            EXPECT_TRUE(log.contains("ME_MAP size is too small for SAB diamond\n"));
        }
        EXPECT_EQ(log.contains("ME_MAP size may be a little small for the selected diamond size\n"),
                  c.info)
            << c.dia;
        if (!c.result) {
            EXPECT_EQ(me.subpel_search, c.search) << c.dia << " " << c.cmp << " " << c.mbcmp;
            EXPECT_EQ(me.nxctx, ctx);
        }
    }
    nx_codec_context_free(&ctx);
}

TEST(MotionEst, MapGenerationWraps)
{
    KRMotionEstContext me{};
    me.map[5] = 123;
    kr_me_new_map_generation(&me);
    EXPECT_EQ(me.map_generation, 1u << 22);
    // This is 1023 << 22, the last multiple of the step that fits in 32 bits. One more step
    // overflows to 0, so the map must be cleared and the count restarted at 1 << 22, or old
    // entries could match a reused generation.
    me.map_generation = 4290772992u;
    kr_me_new_map_generation(&me);
    EXPECT_EQ(me.map_generation, 1u << 22);
    EXPECT_EQ(me.map[5], 0u);
}

TEST(MotionEst, FullpelAndZeroFractionScoreAlike)
{
    mpv_harness::Encoder e(64, 48);
    e.ctx->cmp = e.ctx->subcmp = KR_CMP_SATD | KR_CMP_CHROMA;
    ASSERT_EQ(e.open(), 0);
    KRMPVEncContext *s = &e.m->s;
    KRMotionEstContext &me = s->me;

    check_dsp::Rng rng;
    check_dsp::Plane<uint8_t> src(48, 48, 64), ref(48, 48, 64), csrc(24, 48, 64), cref(24, 48, 64),
        temp(64, 32, 64);
    src.fill_random(rng, 8);
    ref.fill_random(rng, 8);
    csrc.fill_random(rng, 8);
    cref.fill_random(rng, 8);
    me.stride = me.uvstride = 64;
    me.temp = me.scratchpad = temp.bytes();
    me.hpel_put = s->c.hdsp.put;
    me.src[0][0] = src.bytes();
    me.src[0][1] = csrc.bytes();
    me.src[0][2] = csrc.bytes() + 8;
    // Starting 16 samples in and 16 lines down keeps the negative vectors below inside the plane.
    me.ref[0][0] = ref.bytes() + 16 + 16 * 64;
    me.ref[0][1] = cref.bytes() + 8 + 8 * 64;
    me.ref[0][2] = cref.bytes() + 16 + 8 * 64;
    for (int x : {-3, 0, 2})
        for (int y : {-1, 1}) {
            const int full = kr_me_cmp_fullpel(s, x, y, 0, 16, 0, 0, me.cmp[0], me.cmp[1], me.flags);
            const int sub = kr_me_cmp_subpel(s, x, y, 0, 0, 0, 16, 0, 0, me.cmp[0], me.cmp[1],
                                             me.flags);
            EXPECT_EQ(full, sub) << x << "," << y;
            EXPECT_EQ(full, kr_me_cmp_halfpel(s, x, y, 0, 0, 0, 16, 0, 0, me.cmp[0], me.cmp[1],
                                              me.flags));
            // Rules out three paths that agree merely because each returned zero.
            EXPECT_GT(full, 0);
        }
}

} // namespace

namespace {

TEST(MotionEst, InitPicture)
{
    mpv_harness::Encoder e(64, 48);
    ASSERT_EQ(e.open(), 0);
    KRMPVEncContext *s = &e.m->s;
    // Nonzero seeds make the resets visible.
    s->me.var_sum = s->me.mc_var_sum = 7;
    s->me.scene_change_score = 3;
    kr_me_init_pic(s);
    EXPECT_EQ(s->me.stride, 16 * 4 + 32);
    EXPECT_EQ(s->me.uvstride, 8 * 4 + 16);
    EXPECT_EQ(s->me.var_sum, 0);
    EXPECT_EQ(s->me.mc_var_sum, 0);
    EXPECT_EQ(s->me.scene_change_score, 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(s->c.hdsp.put[2][i], kr_me_hpel_nop);
    EXPECT_NE(s->c.hdsp.put[1][0], kr_me_hpel_nop);
}

} // namespace
