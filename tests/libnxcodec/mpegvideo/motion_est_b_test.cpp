// Motion estimation of bidirectionally predicted pictures: the choice among
// forward, backward, bidirectional and direct candidates, the joint
// refinement's steps, and the direct-mode range.
#include <gtest/gtest.h>

#include <cstring>

#include "libnxcodec/mpegvideo/motion_est.h"
#include "tests/libnxcodec/mpegvideo/motion_est_fixture.h"

namespace {

using me_fixture::DriverSlice;
using me_fixture::Options;
using me_fixture::Plane;

// A metric that tells the candidates apart by where their blocks lie and
// gives each kind a chosen score: forward (a block of the last picture),
// backward (of the next picture), direct (a prediction built in the
// scoring buffer, compared first) and bidirectional (built in the scoring
// buffer, compared second).
struct KindScores {
    int forward = 1000, backward = 1000, bidir = 1000, direct = 1000;
    int calls[4] = {};
    const DriverSlice *sl = nullptr;

    static KindScores *&current()
    {
        static KindScores *k;
        return k;
    }
    static bool inside(const Plane &p, const uint8_t *a)
    {
        return a >= p.base && a < p.base + p.linesize * (p.h + 2 * p.pad);
    }
    static int cmp(KRMPVEncContext *, const uint8_t *a, const uint8_t *b, ptrdiff_t, int)
    {
        KindScores *k = current();
        const uint8_t *scratch = k->sl->scratch;
        const auto in_scratch = [&](const uint8_t *p) {
            return p >= scratch && p < scratch + k->sl->s->c.linesize * 32;
        };
        if (in_scratch(a))
            return k->calls[3]++, k->direct;
        if (in_scratch(b))
            return k->calls[2]++, k->bidir;
        if (inside(k->sl->last[0], b))
            return k->calls[0]++, k->forward;
        if (inside(k->sl->next[0], b))
            return k->calls[1]++, k->backward;
        ADD_FAILURE() << "block outside every picture";
        return 0;
    }
};

// A B-picture slice whose every metric is the kind metric, with no vector
// costs (lambda 0), at macroblock (2, 1).
struct BSlice : DriverSlice {
    KindScores kinds;
    explicit BSlice(NXCodecID codec) : DriverSlice(options(codec))
    {
        s->c.pict_type = KR_PICTURE_TYPE_B;
        s->lambda = s->lambda2 = 0;
        fill_shifted(4, 2);
        set_mb(2, 1);
        KRMotionEstContext &m = me();
        for (KRCmpFunc *t : {m.cmp, m.subpel_cmp, m.mb_cmp, m.pre_cmp})
            for (int i = 0; i < 6; i++)
                t[i] = &KindScores::cmp;
        // Keeps the searches' scores as the metric gave them.
        m.subpel_search = kr_me_subpel_none;
        kinds.sl = this;
        KindScores::current() = &kinds;
    }
    static Options options(NXCodecID codec)
    {
        Options o;
        o.codec = codec;
        return o;
    }
    int run()
    {
        kr_estimate_b_frame_motion(s, 2, 1);
        return s->mb_type[xy(2, 1)];
    }
};

TEST(MotionEstB, BestCandidate)
{
    const int F = KR_MB_CAND_FORWARD, B = KR_MB_CAND_BACKWARD, BI = KR_MB_CAND_BIDIR,
              D = KR_MB_CAND_DIRECT;
    struct Case {
        NXCodecID codec;
        int mbd, forward, backward, bidir, direct;
        int type;
    };
    const Case cases[] = {
        // Direct wins ties with forward; the others must be strictly lower.
        {NX_CODEC_ID_MPEG4, 0, 1000, 1000, 1000, 1000, D},
        {NX_CODEC_ID_MPEG4, 0, 1000, 1000, 1000, 1001, F},
        {NX_CODEC_ID_MPEG4, 0, 1000, 999, 1000, 1000, B},
        {NX_CODEC_ID_MPEG4, 0, 1000, 1000, 999, 1000, BI},
        {NX_CODEC_ID_MPEG4, 0, 1000, 999, 999, 1000, B},
        {NX_CODEC_ID_MPEG4, 0, 2000, 1500, 1200, 1100, D},
        // Other codecs score no direct candidate.
        {NX_CODEC_ID_H263, 0, 1000, 1000, 1000, 0, F},
        {NX_CODEC_ID_MPEG2VIDEO, 0, 1000, 1000, 999, 0, BI},
        // Several candidates: direct only while its score is at most 2^20.
        {NX_CODEC_ID_MPEG4, 1, 1000, 1000, 1000, 1048576, F | B | BI | D},
        {NX_CODEC_ID_MPEG4, 1, 1000, 1000, 1000, 1048577, F | B | BI},
        {NX_CODEC_ID_H263, 1, 1000, 1000, 1000, 0, F | B | BI},
    };
    for (const Case &c : cases) {
        BSlice sl(c.codec);
        sl.ctx->mbd = c.mbd;
        sl.kinds.forward = c.forward;
        sl.kinds.backward = c.backward;
        sl.kinds.bidir = c.bidir;
        sl.kinds.direct = c.direct;
        const int type = sl.run();
        SCOPED_TRACE(testing::Message() << "codec " << c.codec << " mbd " << c.mbd << " "
                                        << c.forward << " " << c.backward << " " << c.bidir
                                        << " " << c.direct);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(sl.kinds.calls[3] > 0, c.codec == NX_CODEC_ID_MPEG4);
        if (!c.mbd) {
            const int best = std::min({c.forward, c.backward, c.bidir,
                                       c.codec == NX_CODEC_ID_MPEG4 ? c.direct : c.forward});
            const uint32_t v = ((uint32_t)best * (uint32_t)best + 32768u) >> 16;
            EXPECT_EQ(sl.s->mc_mb_var[sl.xy(2, 1)], v);
        }
    }
}

TEST(MotionEstB, SkippedColocatedMacroblockIsDirectOnly)
{
    BSlice sl(NX_CODEC_ID_MPEG4);
    sl.kinds.direct = 3000;
    sl.s->c.next_pic.mbskip_table[sl.xy(2, 1)] = 1;
    EXPECT_EQ(sl.run(), KR_MB_CAND_DIRECT0);
    EXPECT_EQ(sl.s->mc_mb_var[sl.xy(2, 1)], (3000u * 3000u + 32768u) >> 16);
    EXPECT_EQ(sl.kinds.calls[0] + sl.kinds.calls[1] + sl.kinds.calls[2], 0);
    EXPECT_GT(sl.kinds.calls[3], 0);
}

TEST(MotionEstB, JointRefinementSteps)
{
    // With every pair scoring alike nothing is accepted, so one pass tries
    // each step once after the start pair.
    const int scored[5] = {1, 1 + 8, 1 + 32, 1 + 64, 1 + 80};
    for (int refine = 0; refine <= 4; refine++) {
        BSlice sl(NX_CODEC_ID_H263);
        sl.ctx->bidir_refine = refine;
        sl.run();
        EXPECT_EQ(sl.kinds.calls[2], scored[refine]) << refine;
    }
}

TEST(MotionEstB, DirectModeRange)
{
    const int out = 1073741823;
    struct Case {
        int four;  // co-located macroblock with four 8x8 vectors
        int16_t co[4][2];
        bool inside;
    };
    const Case cases[] = {
        {0, {{0, 0}}, true},
        {0, {{2000, 0}}, false},
        {0, {{-2000, 0}}, false},
        {0, {{0, 2000}}, false},
        {0, {{0, -2000}}, false},
        {0, {{32767, -32768}}, false},
        {0, {{-32768, 32767}}, false},
        {0, {{0, 0}, {0, 0}, {0, 0}, {2000, 0}}, true},
        {1, {{0, 0}, {0, 0}, {0, 0}, {2000, 0}}, false},
        {1, {{4, -4}, {-4, 4}, {2, 2}, {-2, -2}}, true},
    };
    for (const Case &c : cases) {
        BSlice sl(NX_CODEC_ID_MPEG4);
        KRMPVContext &m = sl.s->c;
        const int xy = sl.xy(2, 1);
        m.next_pic.mb_type[xy] = c.four ? 0x40 : 0;
        for (int i = 0; i < 4; i++) {
            m.next_pic.motion_val[0][m.block_index[i]][0] = c.co[i][0];
            m.next_pic.motion_val[0][m.block_index[i]][1] = c.co[i][1];
        }
        sl.s->b_direct_mv_table[xy][0] = sl.s->b_direct_mv_table[xy][1] = 5;
        sl.kinds.direct = 700;
        const int d = kr_search_direct_mode(sl.s, 2, 1);
        SCOPED_TRACE(testing::Message() << c.four << " " << c.co[0][0] << "," << c.co[0][1]);
        EXPECT_EQ(d == out, !c.inside);
        if (!c.inside) {
            EXPECT_EQ(sl.kinds.calls[3], 0);
            EXPECT_EQ(sl.s->b_direct_mv_table[xy][0], 0);
            EXPECT_EQ(sl.s->b_direct_mv_table[xy][1], 0);
        }
        EXPECT_EQ(m.mv_type, c.four ? KR_MV_TYPE_8X8 : KR_MV_TYPE_16X16);
        // The search leaves the macroblock's range and flags as it found them.
        KRMotionEstContext &me = sl.me();
        EXPECT_EQ(me.flags & KR_ME_FLAG_DIRECT, 0);
        EXPECT_EQ(me.subpel_flags & KR_ME_FLAG_DIRECT, 0);
    }
}

// Direct mode on the shifted plane: forward and backward references are
// the same picture, so the best delta is the shift whenever the
// co-located vector is zero; vectors up to the ends of their range are
// scored without reading outside the padded pictures.
TEST(MotionEstB, DirectModeFindsTheShift)
{
    for (int qpel : {0, 1}) {
        Options o;
        o.codec = NX_CODEC_ID_MPEG4;
        o.flags = qpel ? NX_CODEC_FLAG_QPEL : 0;
        DriverSlice sl(o);
        sl.s->c.pict_type = KR_PICTURE_TYPE_B;
        sl.fill_shifted(6, -4);
        KRMPVContext &m = sl.s->c;
        sl.each_mb([&](int x, int y) { kr_search_direct_mode(sl.s, x, y); });
        for (int y = 1; y < m.mb_height - 1; y++)
            for (int x = 1; x < m.mb_width - 1; x++) {
                EXPECT_EQ(sl.s->b_direct_mv_table[sl.xy(x, y)][0], 6 << qpel) << x << "," << y;
                EXPECT_EQ(sl.s->b_direct_mv_table[sl.xy(x, y)][1], -4 << qpel) << x << "," << y;
            }
    }
}

// Every macroblock of a B picture whose next picture is the last one: the
// forward and backward searches both find the shift, the field searches
// and the direct mode run at the picture's edges too.
TEST(MotionEstB, WholePictureFindsTheShift)
{
    for (NXCodecID codec : {NX_CODEC_ID_MPEG4, NX_CODEC_ID_MPEG2VIDEO}) {
        for (int mbd : {0, 1}) {
            Options o;
            o.codec = codec;
            o.flags = NX_CODEC_FLAG_INTERLACED_ME;
            DriverSlice sl(o);
            sl.ctx->mbd = mbd;
            sl.ctx->bidir_refine = 4;
            sl.s->c.pict_type = KR_PICTURE_TYPE_B;
            sl.fill_shifted(6, -4);
            KRMPVContext &m = sl.s->c;
            sl.each_mb([&](int x, int y) { kr_estimate_b_frame_motion(sl.s, x, y); });
            SCOPED_TRACE(testing::Message() << "codec " << codec << " mbd " << mbd);
            for (int y = 1; y < m.mb_height - 1; y++)
                for (int x = 1; x < m.mb_width - 1; x++) {
                    const int xy = sl.xy(x, y);
                    for (const int16_t(*t)[2] : {sl.s->b_forw_mv_table, sl.s->b_back_mv_table}) {
                        EXPECT_EQ(t[xy][0], 6) << x << "," << y;
                        EXPECT_EQ(t[xy][1], -4) << x << "," << y;
                    }
                    EXPECT_NE(sl.s->mb_type[xy], 0);
                }
        }
    }
}

TEST(MotionEstB, EveryCandidateWithSeveralCandidates)
{
    // An odd vertical shift in whole lines moves each field onto the other
    // one, so the field searches find results of their own; the direct
    // delta is the shift, offered again as the zero-delta type under "mv0".
    Options o;
    o.codec = NX_CODEC_ID_MPEG4;
    o.flags = NX_CODEC_FLAG_INTERLACED_ME;
    DriverSlice sl(o);
    sl.ctx->mbd = 1;
    sl.s->mpv_flags = KR_MPV_FLAG_MV0;
    sl.s->c.pict_type = KR_PICTURE_TYPE_B;
    sl.fill_shifted(4, 6);
    sl.set_mb(2, 1);
    kr_estimate_b_frame_motion(sl.s, 2, 1);
    const int xy = sl.xy(2, 1);
    EXPECT_EQ(sl.s->mb_type[xy],
              KR_MB_CAND_FORWARD | KR_MB_CAND_BACKWARD | KR_MB_CAND_BIDIR | KR_MB_CAND_DIRECT |
                  KR_MB_CAND_FORWARD_FIELD | KR_MB_CAND_BACKWARD_FIELD | KR_MB_CAND_BIDIR_FIELD |
                  KR_MB_CAND_DIRECT0);
    EXPECT_EQ(sl.s->b_direct_mv_table[xy][0], 4);
    EXPECT_EQ(sl.s->b_direct_mv_table[xy][1], 6);
}

} // namespace
