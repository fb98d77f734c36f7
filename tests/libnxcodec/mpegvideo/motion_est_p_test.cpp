// Motion estimation of predicted pictures: the per-picture set-up, the
// vector range and cost weights, the macroblock statistics and candidate
// types, and the vectors found on a textured plane shifted by known
// vectors.
#include <gtest/gtest.h>

#include <cstring>

#include "libnxcodec/mpegvideo/motion_est.h"
#include "libnxcodec/mpegvideo/motion_est_search.h"
#include "tests/libnxcodec/mpegvideo/motion_est_fixture.h"

namespace {

using me_fixture::DriverSlice;
using me_fixture::Options;

// The codes fall into groups that share one weight. With lambda 1000 and lambda2 3000 the rows
// expect 7, 23, 15, 11, 31 and 1. A code with 256 added keeps the weight of its low part: 257 goes
// with 1, 259 with 3 and 271 with 15.
TEST(MotionEstP, PenaltyFactorByMetric)
{
    // lambda2 is three times lambda, so (3 * lambda) >> 8 = 11 and lambda2 >> 7 = 23 start from
    // the same 3000 and differ only by the shift. Other values must keep the six factors distinct,
    // or a code in the wrong group would still pass.
    const int lambda = 1000, lambda2 = 3000;
    const struct {
        int codes[6];
        int factor;
    } cases[] = {
        {{0, 7, 8, 9, 13, 16 + 256}, lambda >> 7},
        {{1, 4, 6, 10, 257, 1}, lambda2 >> 7},
        {{2, 12, 14, 2, 12, 14}, (2 * lambda) >> 7},
        {{3, 3, 3, 3, 3, 259}, (3 * lambda) >> 8},
        {{11, 11, 11, 11, 11, 267}, (4 * lambda) >> 7},
        {{5, 15, 5, 15, 261, 271}, 1},
    };
    for (const auto &c : cases)
        for (int code : c.codes)
            EXPECT_EQ(kr_me_penalty_factor(lambda, lambda2, code), c.factor) << code;
}

// Bounds are whole-sample offsets from the macroblock at (x, y). Unrestricted vectors may start 16
// samples outside the picture: at x = 16 that gives -16 - 16 = -32 up to 96 - 16 = 80. Restricted
// ones keep the block inside, so xmax is 96 - 16 - 16 = 64.
TEST(MotionEstP, VectorRange)
{
    // The H.261 rows also cap each side at 15, but only outside B pictures: at x = 80 the left
    // bound is -15, and -80 with b_picture set. A me_range of 20 gives 10 in half-sample mode and
    // 5 in quarter-sample mode, while a me_range of 1 leaves the bounds as they were.
    struct Case {
        int unrestricted, b_picture, codec, qpel, me_range, x, y;
        int xmin, xmax, ymin, ymax;
    };
    // Picture 96x64 (6 x 4 macroblocks).
    const Case cases[] = {
        {1, 0, NX_CODEC_ID_MPEG4, 0, 0, 16, 16, -32, 80, -32, 48},
        {0, 0, NX_CODEC_ID_MPEG2VIDEO, 0, 0, 16, 16, -16, 64, -16, 32},
        {0, 0, NX_CODEC_ID_H261, 0, 0, 0, 0, 0, 15, 0, 15},
        {0, 0, NX_CODEC_ID_H261, 0, 0, 80, 48, -15, 0, -15, 0},
        {0, 0, NX_CODEC_ID_H261, 0, 0, 32, 16, -15, 15, -15, 15},
        {0, 1, NX_CODEC_ID_H261, 0, 0, 80, 48, -80, 0, -48, 0},
        {1, 0, NX_CODEC_ID_MPEG4, 0, 20, 16, 16, -10, 10, -10, 10},
        {1, 0, NX_CODEC_ID_MPEG4, 1, 20, 16, 16, -5, 5, -5, 5},
        {1, 0, NX_CODEC_ID_MPEG4, 0, 1, 16, 16, -32, 80, -32, 48},
    };
    for (const Case &c : cases) {
        Options o;
        o.codec = (NXCodecID)c.codec;
        o.flags = c.qpel ? NX_CODEC_FLAG_QPEL : 0;
        DriverSlice sl(o);
        sl.me().mv_unrestricted = c.unrestricted;
        sl.ctx->me_range = c.me_range;
        // The three inputs above are overwritten on a finished slice, so the range has to be
        // computed again here before it is read.
        kr_me_set_range(sl.s, c.x, c.y, c.b_picture);
        const KRMotionEstContext &me = sl.me();
        EXPECT_EQ(me.xmin, c.xmin) << c.codec << " " << c.x << "," << c.y;
        EXPECT_EQ(me.xmax, c.xmax) << c.codec << " " << c.x << "," << c.y;
        EXPECT_EQ(me.ymin, c.ymin) << c.codec << " " << c.x << "," << c.y;
        EXPECT_EQ(me.ymax, c.ymax) << c.codec << " " << c.x << "," << c.y;
    }
}

// Checks which prediction tables the search is pointed at, the fallback line sizes, the emptied
// table entries and the cleared picture sums. Each starting value is made wrong on purpose, so a
// set-up that skips a step fails.
TEST(MotionEstP, PictureSetUp)
{
    // `linesize` 0 means the context has no line sizes yet. `silenced` tells whether the four
    // functions at size index 2 are expected to become kr_me_hpel_nop, which holds for each codec
    // here but the last.
    struct Case {
        int codec, qpel, no_rounding, linesize;
        bool silenced;
    };
    const Case cases[] = {
        {NX_CODEC_ID_MPEG4, 0, 0, 1, true},
        {NX_CODEC_ID_MPEG4, 1, 0, 1, true},
        {NX_CODEC_ID_MPEG4, 1, 1, 1, true},
        {NX_CODEC_ID_H263, 0, 1, 0, true},
        {208, 0, 0, 1, false},
    };
    for (const Case &c : cases) {
        Options o;
        o.codec = (NXCodecID)c.codec;
        o.flags = c.qpel ? NX_CODEC_FLAG_QPEL : 0;
        DriverSlice sl(o);
        KRMPVContext &m = sl.s->c;
        KRMotionEstContext &me = sl.me();
        // The table is filled afresh first, so put4 is the function it holds before the picture
        // set-up has a chance to replace it.
        kr_hpeldsp_setup(&m.hdsp, 0);
        const KRHpelFunc put4 = m.hdsp.put[2][1];
        m.no_rounding = c.no_rounding;
        if (!c.linesize)
            m.linesize = m.uvlinesize = 0;
        me.scene_change_score = 5;
        me.mc_var_sum = me.var_sum = 7;
        // Cleared so that the half-sample rows can prove the quarter-sample tables are left alone,
        // and the quarter-sample rows that they are really set.
        me.qpel_put = me.qpel_avg = nullptr;
        kr_me_init_pic(sl.s);

        // These compare addresses: the context must point into the DSP tables, not at a copy. Only
        // the put table follows no_rounding; the averaging table is the same either way.
        EXPECT_EQ(me.hpel_put, c.no_rounding ? m.hdsp.put_no_round : m.hdsp.put);
        EXPECT_EQ(me.hpel_avg, m.hdsp.avg);
        if (c.qpel) {
            EXPECT_EQ(me.qpel_put, c.no_rounding ? m.qdsp.put_no_round : m.qdsp.put);
            EXPECT_EQ(me.qpel_avg, m.qdsp.avg);
        } else {
            EXPECT_EQ(me.qpel_put, nullptr);
        }
        if (c.linesize) {
            EXPECT_EQ(me.stride, m.linesize);
            EXPECT_EQ(me.uvstride, m.uvlinesize);
        } else {
            // Without line sizes the strides come from the picture width: 6 macroblocks of 16 luma
            // samples plus 32 make 128, and 6 of 8 chroma samples plus 16 make 64.
            EXPECT_EQ(me.stride, 16 * 6 + 32);
            EXPECT_EQ(me.uvstride, 8 * 6 + 16);
        }
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(me.hpel_put[2][i] == kr_me_hpel_nop, c.silenced) << c.codec;
        // With rounding on, hpel_put is hdsp.put itself, so silencing an entry changes the shared
        // table and not only the search's view of it. With no_rounding the other table is the one
        // in use, and this check would say nothing.
        if (!c.no_rounding) {
            EXPECT_EQ(m.hdsp.put[2][1] == put4, !c.silenced);
        }
        EXPECT_EQ(me.scene_change_score, 0);
        EXPECT_EQ(me.mc_var_sum, 0);
        EXPECT_EQ(me.var_sum, 0);
    }
}

// A flat picture has no variance, so what remains is the constant 500 the driver adds to the
// source variance: (500 + 128) >> 8 = 2. The prediction is exact, so the compensated variance
// stays 0.
TEST(MotionEstP, FlatMacroblockStatistics)
{
    for (int mbd : {0, 1}) {
        DriverSlice sl;
        sl.ctx->mbd = mbd;
        // Both pictures are filled over their whole height including the padding above and below,
        // so any vector, even one past the edge, predicts 77 exactly.
        for (me_fixture::Plane *set : {sl.cur, sl.last})
            for (int p = 0; p < 3; p++)
                std::memset(set[p].base, 77, (size_t)set[p].linesize * (set[p].h + 2 * set[p].pad));
        sl.set_mb(2, 1);
        kr_estimate_p_frame_motion(sl.s, 2, 1);
        const int xy = sl.xy(2, 1);
        EXPECT_EQ(sl.s->mb_var[xy], (500 + 128) >> 8) << mbd;
        EXPECT_EQ(sl.s->mb_mean[xy], 77);
        EXPECT_EQ(sl.me().var_sum, 2);
        EXPECT_EQ(sl.s->mc_mb_var[xy], 0);
    }
}

// Encoder DSP and squared-error stand-ins that give the driver chosen
// source and compensated variances.
struct Variances {
    // The hooks are plain function pointers without a user argument, so the chosen values live in
    // function-local statics. They are shared by all slices, and the latest install wins.
    static int &varc() { static int v; return v; }
    static int &vard() { static int v; return v; }
    static int sum(const uint8_t *, ptrdiff_t) { return 0; }
    // With the sample sum at 0, the driver's source variance is this norm plus its constant 500.
    // Taking the 500 off here makes it come out as exactly varc.
    static int norm(const uint8_t *, ptrdiff_t) { return varc() - 500; }
    static int sse(KRMPVEncContext *, const uint8_t *, const uint8_t *, ptrdiff_t, int)
    {
        return vard();
    }
    static void install(DriverSlice &sl, int c, int d)
    {
        varc() = c;
        vard() = d;
        sl.s->mpvencdsp.pixel_sum = sum;
        sl.s->mpvencdsp.pixel_norm = norm;
        sl.me().sse = sse;
    }
};

// Records the vector each refinement starts from, then refines.
struct RefineSpy {
    // Counter, start vector and saved function are statics for the same reason as in Variances.
    // start() keeps only the latest call, and install does not reset it, so check calls() before
    // reading it.
    static int &calls() { static int n; return n; }
    static int *start() { static int v[2]; return v; }
    static KRSubpelSearchFunc &real() { static KRSubpelSearchFunc f; return f; }
    static int search(KRMPVEncContext *s, int *mx, int *my, int dmin, int si, int ri, int size,
                      int h)
    {
        calls()++;
        // The vector is copied before the real refinement runs, because that one writes its result
        // through the same pointers.
        start()[0] = *mx;
        start()[1] = *my;
        return real()(s, mx, my, dmin, si, ri, size, h);
    }
    static void install(DriverSlice &sl)
    {
        calls() = 0;
        // Save before replacing. Installing twice on one slice would store the spy as its own
        // target and recurse without end, so each test case uses a new slice.
        real() = sl.me().subpel_search;
        sl.me().subpel_search = search;
    }
};

// The rows stand one step either side of each limit. Intra joins when 2 * vard + 51200 exceeds
// varc: 4401 gives 60002 against 60000, while 4400 gives exactly 60000 and does not. Inter mirrors
// this: with varc 1000 the limit is 53200, so 53199 passes and 53200 fails. A qscale of 25 admits
// inter anyway, and an intra penalty keeps intra out.
TEST(MotionEstP, CandidateTypesWithSeveralCandidates)
{
    // The last three rows bound the four-vector search: varc must exceed 12800 and vard 2560, both
    // at once. No four-vector type is expected even when it is tried, since a plane that moves as
    // a whole gives four vectors equal to the macroblock's.
    struct Case {
        int varc, vard, qscale, intra_penalty, mv0, mv4;
        int type;
        bool refined, mv4_tried;
    };
    const int I = KR_MB_CAND_INTRA, P = KR_MB_CAND_INTER, S = KR_MB_CAND_SKIPPED;
    const Case cases[] = {
        {60000, 1000, 8, 0, 0, 0, P, true, false},
        {60000, 4401, 8, 0, 0, 0, I | P, true, false},
        {60000, 4400, 8, 0, 0, 0, P, true, false},
        {60000, 5000, 8, 1, 0, 0, P, true, false},
        {1000, 60000, 8, 0, 0, 0, I, false, false},
        {1000, 53199, 8, 0, 0, 0, I | P, true, false},
        {1000, 53200, 8, 0, 0, 0, I, false, false},
        {1000, 60000, 25, 0, 0, 0, I | P, true, false},
        {60000, 1000, 8, 0, 1, 0, P | S, true, false},
        {12801, 2561, 8, 0, 0, 1, I | P, true, true},
        {12800, 2561, 8, 0, 0, 1, I | P, true, false},
        {12801, 2560, 8, 0, 0, 1, I | P, true, false},
    };
    for (const Case &c : cases) {
        Options o;
        o.flags = c.mv4 ? NX_CODEC_FLAG_4MV : 0;
        DriverSlice sl(o);
        sl.ctx->mbd = 1;
        // The shift is a whole number of samples, (3, -2), so the refined vector and the unrefined
        // one scaled by 2 are both (6, -4), and one expectation serves every row.
        sl.fill_shifted(6, -4);
        sl.s->c.qscale = c.qscale;
        sl.s->intra_penalty = c.intra_penalty;
        sl.s->mpv_flags = c.mv0 ? KR_MPV_FLAG_MV0 : 0;
        sl.set_mb(2, 1);
        // A four-vector search points plane set 1 at the second 8x8 block and
        // leaves the 8x8 vectors to that search; otherwise the driver
        // writes the macroblock vector into all four.
        sl.me().src[1][0] = nullptr;
        int16_t *first8x8 = sl.s->c.cur_pic.motion_val[0][sl.s->c.block_index[0]];
        // 99 matches neither vector component, so finding it afterwards shows that the driver did
        // not write the macroblock vector here.
        first8x8[0] = first8x8[1] = 99;
        Variances::install(sl, c.varc, c.vard);
        RefineSpy::install(sl);
        kr_estimate_p_frame_motion(sl.s, 2, 1);
        const int xy = sl.xy(2, 1);
        SCOPED_TRACE(testing::Message() << c.varc << " " << c.vard << " q" << c.qscale);
        EXPECT_EQ(sl.s->mb_type[xy], c.type);
        EXPECT_EQ(sl.me().src[1][0] != nullptr || first8x8[0] == 99, c.mv4_tried);
        // The four-vector search refines each of its blocks.
        EXPECT_EQ(RefineSpy::calls(), (c.refined ? 1 : 0) + (c.mv4_tried ? 4 : 0));
        // Refined to half samples, or the full-pel result in stored units.
        EXPECT_EQ(sl.s->p_mv_table[xy][0], 6);
        EXPECT_EQ(sl.s->p_mv_table[xy][1], -4);
        if (!c.mv4_tried) {
            // The four 8x8 blocks are two neighbours in one row of the vector table and the two
            // below them, one b8_stride further on.
            const int b = sl.s->c.block_index[0], w = sl.s->c.b8_stride;
            for (int i : {b, b + 1, b + w, b + w + 1}) {
                EXPECT_EQ(sl.s->c.cur_pic.motion_val[0][i][0], 6);
                EXPECT_EQ(sl.s->c.cur_pic.motion_val[0][i][1], -4);
            }
        }
    }
}

// A macroblock metric that finds a flat block (the intra candidate) cheap
// and every prediction dear.
int flat_is_cheap(KRMPVEncContext *, const uint8_t *a, const uint8_t *, ptrdiff_t stride, int h)
{
    // Only the first block is looked at: one sample that differs from its corner makes it cost
    // 5000. The source must therefore be textured, or predictions would be as cheap as the flat
    // block.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < 16; x++)
            if (a[x + y * stride] != a[0])
                return 5000;
    return 0;
}

// With the squared-error metric the intra score is varc - 500 and not a call of the metric: 6500
// gives 6000, which loses to the 5000 of a prediction, although the metric would return 0 for a
// flat block. With the other metric the flat block scores 0 and wins until the intra penalty of
// 100000 is added.
TEST(MotionEstP, IntraDecisionWithOneCandidate)
{
    struct Case {
        int mbcmp, varc, intra_penalty;
        int type;
    };
    const Case cases[] = {
        {KR_CMP_SSE, 500, 0, KR_MB_CAND_INTRA},
        {KR_CMP_SSE | KR_CMP_CHROMA, 500, 0, KR_MB_CAND_INTRA},
        {KR_CMP_SSE, 500 + 6000, 0, KR_MB_CAND_INTER},
        {KR_CMP_SATD, 500, 0, KR_MB_CAND_INTRA},
        {KR_CMP_SATD, 500, 100000, KR_MB_CAND_INTER},
    };
    for (const Case &c : cases) {
        Options o;
        o.mbcmp = c.mbcmp;
        DriverSlice sl(o);
        sl.fill_shifted(6, -4);
        sl.s->intra_penalty = c.intra_penalty;
        sl.set_mb(2, 1);
        for (KRCmpFunc &f : sl.me().mb_cmp)
            f = flat_is_cheap;
        Variances::install(sl, c.varc, 100);
        const int xy = sl.xy(2, 1);
        // A value that neither outcome expects, so the check below proves the driver stores the
        // type for inter as well as for intra.
        sl.s->c.cur_pic.mb_type[xy] = 77;
        kr_estimate_p_frame_motion(sl.s, 2, 1);
        SCOPED_TRACE(testing::Message() << c.mbcmp << " " << c.varc);
        EXPECT_EQ(sl.s->mb_type[xy], c.type);
        EXPECT_EQ(sl.s->c.cur_pic.mb_type[xy], c.type == KR_MB_CAND_INTRA ? 1u : 0u);
        EXPECT_EQ(sl.s->p_mv_table[xy][0], 6);
        EXPECT_EQ(sl.s->p_mv_table[xy][1], -4);
    }
}

TEST(MotionEstP, SceneChangeContribution)
{
    // isqrt(min(vard, varc - 500 + 100 l)) - isqrt(varc - 500 + 20 l),
    // l = lambda2 >> 7; added once per macroblock on either path.
    struct Case {
        int varc, vard, lambda2, score;
    };
    // In the first row l = 1: min(1000, 59600) has root 31 and 59520 has root 243. The second and
    // fourth rows reach the cap: 60000 is cut to 600, root 24, and with l = 100 the 70000 is cut
    // to 69500, root 263.
    const Case cases[] = {
        {60000, 1000, 128, 31 - 243},
        {1000, 60000, 128, 24 - 22},
        {500, 0, 128, 0 - 4},
        {60000, 70000, 12800, 263 - 247},
    };
    for (const Case &c : cases)
        for (int mbd : {0, 1}) {
            DriverSlice sl;
            sl.ctx->mbd = mbd;
            sl.s->lambda2 = c.lambda2;
            sl.fill_shifted(6, -4);
            sl.set_mb(2, 1);
            Variances::install(sl, c.varc, c.vard);
            kr_estimate_p_frame_motion(sl.s, 2, 1);
            EXPECT_EQ(sl.me().scene_change_score, c.score) << c.varc << " " << c.vard << " mbd " << mbd;
        }
}

// The shift is (6, 4) in whole samples. The zero method must hand (0, 0) to the refinement, which
// can then move at most one half sample; the predictor search must hand over (6, 4) and end on
// (12, 8).
TEST(MotionEstP, ZeroMethodRefinesFromZero)
{
    for (int mbd : {0, 1}) {
        for (int method : {KR_ME_ZERO, KR_ME_EPZS}) {
            DriverSlice sl;
            sl.ctx->mbd = mbd;
            sl.fill_shifted(12, 8);
            sl.me().motion_est = method;
            sl.s->c.qscale = 25;  // an inter candidate whatever the variances
            sl.set_mb(2, 1);
            RefineSpy::install(sl);
            kr_estimate_p_frame_motion(sl.s, 2, 1);
            SCOPED_TRACE(testing::Message() << "mbd " << mbd << " method " << method);
            // Has to stop the test on failure: start() would otherwise still hold the vector of an
            // earlier pass.
            ASSERT_EQ(RefineSpy::calls(), 1);
            const int xy = sl.xy(2, 1);
            if (method == KR_ME_ZERO) {
                EXPECT_EQ(RefineSpy::start()[0], 0);
                EXPECT_EQ(RefineSpy::start()[1], 0);
                EXPECT_LE(std::abs(sl.s->p_mv_table[xy][0]), 1);
                EXPECT_LE(std::abs(sl.s->p_mv_table[xy][1]), 1);
            } else {
                EXPECT_EQ(RefineSpy::start()[0], 6);
                EXPECT_EQ(RefineSpy::start()[1], 4);
                EXPECT_EQ(sl.s->p_mv_table[xy][0], 12);
                EXPECT_EQ(sl.s->p_mv_table[xy][1], 8);
            }
        }
    }
}

// Every codec identity finds the shift of the picture in every macroblock
// whose reference area lies inside the picture.
TEST(MotionEstP, FindsTheShiftAcrossCodecs)
{
    // Stored vectors use the codec's own unit, so ex and ey equal the shift except with quarter
    // samples, where 10 half samples become 20. Odd shifts such as (5, 3) can only be met by the
    // half-sample refinement.
    struct Case {
        NXCodecID codec;
        int flags, hx, hy;  // shift in half samples
        int ex, ey;         // expected stored vector
    };
    const Case cases[] = {
        {NX_CODEC_ID_MPEG1VIDEO, 0, 10, -6, 10, -6},
        {NX_CODEC_ID_MPEG2VIDEO, 0, 5, 3, 5, 3},
        {NX_CODEC_ID_H261, 0, 10, -6, 10, -6},
        {NX_CODEC_ID_H263, 0, -7, 4, -7, 4},
        {NX_CODEC_ID_H263P, 0, 10, -6, 10, -6},
        {NX_CODEC_ID_FLV1, 0, 3, 3, 3, 3},
        {NX_CODEC_ID_MPEG4, 0, 10, -6, 10, -6},
        {NX_CODEC_ID_MPEG4, NX_CODEC_FLAG_QPEL, 10, -6, 20, -12},
        {NX_CODEC_ID_MPEG4, NX_CODEC_FLAG_4MV | NX_CODEC_FLAG_INTERLACED_ME, 10, -6, 10, -6},
        {NX_CODEC_ID_MPEG2VIDEO, NX_CODEC_FLAG_INTERLACED_ME, -4, 6, -4, 6},
    };
    for (const Case &c : cases) {
        for (int mbd : {0, 2}) {
            Options o;
            o.codec = c.codec;
            o.flags = c.flags;
            o.cmp = o.subcmp = o.mbcmp = KR_CMP_SAD;
            DriverSlice sl(o);
            sl.ctx->mbd = mbd;
            sl.fill_shifted(c.hx, c.hy);
            KRMPVContext &m = sl.s->c;
            sl.each_mb([&](int x, int y) { kr_estimate_p_frame_motion(sl.s, x, y); });
            SCOPED_TRACE(testing::Message()
                         << "codec " << c.codec << " flags " << c.flags << " mbd " << mbd);
            // The outermost macroblocks are left out because their shifted reference may reach
            // into the padding, where the match need not be exact.
            for (int y = 1; y < m.mb_height - 1; y++)
                for (int x = 1; x < m.mb_width - 1; x++) {
                    const int xy = sl.xy(x, y);
                    EXPECT_EQ(sl.s->p_mv_table[xy][0], c.ex) << x << "," << y;
                    EXPECT_EQ(sl.s->p_mv_table[xy][1], c.ey) << x << "," << y;
                }
        }
    }
}

// The pre-pass runs backwards, so the neighbours already searched lie to the right and below. Both
// loops must count down for those vectors to be there as predictors.
TEST(MotionEstP, PrePassSeedsTheTableFromTheBottomRight)
{
    DriverSlice sl;
    sl.fill_shifted(12, -8);
    KRMPVContext &m = sl.s->c;
    sl.me().pre_pass = 1;
    for (int y = m.mb_height - 1; y >= 0; y--)
        for (int x = m.mb_width - 1; x >= 0; x--) {
            sl.set_mb(x, y);
            // The bottom row is the first one visited, so it takes the part of the first slice
            // line: no row below it has been searched yet.
            m.first_slice_line = y == m.mb_height - 1;
            kr_pre_estimate_p_frame_motion(sl.s, x, y);
        }
    for (int y = 1; y < m.mb_height - 1; y++)
        for (int x = 1; x < m.mb_width - 1; x++) {
            EXPECT_EQ(sl.s->p_mv_table[sl.xy(x, y)][0], 12) << x << "," << y;
            EXPECT_EQ(sl.s->p_mv_table[sl.xy(x, y)][1], -8) << x << "," << y;
        }
}

} // namespace
