// Four-vector and field searches: results equal to the frame vector, the
// per-block range of pictures that are not whole macroblocks, the chroma
// vector of four vectors, the metric's flat cost, and every search run on
// every macroblock with vectors pushed to the edges of the range.
#include <gtest/gtest.h>

#include <climits>

#include "libnxcodec/dsp/me_cmp.h"
#include "libnxcodec/mpegvideo/motion_est.h"
#include "libnxcodec/mpegvideo/motion_est_search.h"
#include "tests/libnxcodec/mpegvideo/motion_est_fixture.h"

namespace {

using me_fixture::Options;
using me_fixture::Slice;

int mv4(Slice &sl, int mx, int my)
{
    return kr_me_mv4_search(sl.s, mx, my, 1 + sl.s->c.quarter_sample);
}

int fields(Slice &sl, int mx, int my)
{
    return kr_me_interlaced_search(sl.s, 0, sl.s->c.p_field_mv_table, sl.s->p_field_select_table,
                                   mx, my);
}

TEST(MotionEstMulti, ChromaVectorOfFourVectors)
{
    const int want[16] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2};
    for (int v = 0; v < 16; v++)
        EXPECT_EQ(kr_me_mv4_chroma_vector(v), want[v]) << v;
    // Whole multiples of 16 add 2 each way.
    EXPECT_EQ(kr_me_mv4_chroma_vector(16 + 3), 3);
    EXPECT_EQ(kr_me_mv4_chroma_vector(-16 + 3), -1);
}

TEST(MotionEstMulti, ResultEqualToTheFrameVector)
{
    // The plane moves by `shift` (half-pel); the search is given `frame`.
    struct Case {
        int (*search)(Slice &, int, int);
        const char *name;
        int shift[2], frame[2];
        bool same;
    };
    const Case cases[] = {
        {mv4, "mv4", {10, -6}, {10, -6}, true},
        {mv4, "mv4", {10, -6}, {8, -6}, false},
        {mv4, "mv4", {5, 3}, {5, 3}, true},
        // Even frame lines: each field finds the same field, the vector
        // halved vertically.
        {fields, "fields", {10, -8}, {10, -8}, true},
        {fields, "fields", {10, -8}, {10, -6}, false},
        // Odd frame lines: the other field holds the match.
        {fields, "fields", {10, -6}, {10, -6}, false},
    };
    for (const Case &c : cases) {
        Options o;
        o.flags = NX_CODEC_FLAG_4MV | NX_CODEC_FLAG_INTERLACED_ME;
        Slice sl(o);
        sl.fill_shifted(c.shift[0], c.shift[1]);
        sl.set_mb(2, 2);
        const int r = c.search(sl, c.frame[0], c.frame[1]);
        EXPECT_EQ(r == KR_ME_SAME_AS_FRAME, c.same)
            << c.name << " shift " << c.shift[0] << "," << c.shift[1] << " result " << r;
    }
}

TEST(MotionEstMulti, FieldSearchChoosesTheMatchingField)
{
    // Frame shift of 3 lines up: the top field's lines match the bottom
    // reference field one field line further up, and the other way round.
    Options o;
    o.flags = NX_CODEC_FLAG_INTERLACED_ME;
    Slice sl(o);
    sl.fill_shifted(4, -6);
    sl.set_mb(2, 2);
    const KRMotionEstContext before = sl.me();
    fields(sl, 4, -6);
    const int xy = 2 + 2 * sl.s->c.mb_stride;
    EXPECT_EQ(sl.s->p_field_select_table[0][xy], 1);
    EXPECT_EQ(sl.s->p_field_select_table[1][xy], 0);
    // Top field line y = frame line 2y; frame line 2y - 3 is bottom field
    // line y - 2; bottom field line y = frame 2y + 1 -> 2y - 2 = top y - 1.
    const int16_t *top = sl.s->c.p_field_mv_table[0][1][xy];
    const int16_t *bottom = sl.s->c.p_field_mv_table[1][0][xy];
    EXPECT_EQ(top[0], 4);
    EXPECT_EQ(top[1], -4);
    EXPECT_EQ(bottom[0], 4);
    EXPECT_EQ(bottom[1], -2);
    // Line sizes come back; the vertical range comes back even.
    EXPECT_EQ(sl.me().stride, before.stride);
    EXPECT_EQ(sl.me().uvstride, before.uvstride);
    EXPECT_EQ(sl.me().ymin, before.ymin & ~1);
    EXPECT_EQ(sl.me().ymax, before.ymax & ~1);
}

TEST(MotionEstMulti, FieldSelectBitCost)
{
    // An unmoved plane, frame vector (2, 0) so that the zero field vectors
    // differ from it: each field scores its exact zero vector (the
    // full-pel cost of (0, 0) from a zero prediction) plus the field-select
    // bit, and the result pays the flat 11 x the macroblock factor.
    Options o;
    o.flags = NX_CODEC_FLAG_INTERLACED_ME;
    Slice sl(o);
    sl.fill_shifted(0, 0);
    sl.set_mb(2, 2);
    sl.me().penalty_factor = 1;
    sl.me().mb_penalty_factor = 5;
    const int r = fields(sl, 2, 0);
    const int zero = 2 * sl.me().current_mv_penalty[0];
    EXPECT_EQ(r, 2 * (zero + 5) + 11 * 5);
    const int xy = 2 + 2 * sl.s->c.mb_stride;
    EXPECT_EQ(sl.s->p_field_select_table[0][xy], 0);
    EXPECT_EQ(sl.s->p_field_select_table[1][xy], 1);
}

TEST(MotionEstMulti, OddRangeComesBackEven)
{
    struct Case {
        int ymin, ymax, want_min, want_max;
    };
    const Case cases[] = {{-15, 15, -16, 14}, {-16, 14, -16, 14}, {-1, 1, -2, 0}};
    for (const Case &c : cases) {
        Options o;
        o.flags = NX_CODEC_FLAG_INTERLACED_ME;
        Slice sl(o);
        sl.fill_shifted(0, 0);
        sl.set_mb(2, 2);
        sl.me().ymin = c.ymin;
        sl.me().ymax = c.ymax;
        fields(sl, 0, 0);
        EXPECT_EQ(sl.me().ymin, c.want_min) << c.ymin;
        EXPECT_EQ(sl.me().ymax, c.want_max) << c.ymax;
    }
}

TEST(MotionEstMulti, FourVectorRangeOfPartialMacroblocks)
{
    // The last macroblock of each picture; with unrestricted vectors the
    // range of each 8x8 block is narrowed only when neither dimension is a
    // whole number of macroblocks.
    struct Case {
        int width, height;
        bool narrowed;
    };
    const Case cases[] = {{100, 60, true}, {96, 60, false}, {100, 64, false}, {96, 64, false}};
    for (const Case &c : cases) {
        Options o;
        o.width = c.width;
        o.height = c.height;
        o.flags = NX_CODEC_FLAG_4MV;
        Slice sl(o);
        // Shifted far right and down: the blocks want vectors past the
        // edge.
        sl.fill_shifted(40, 40);
        const int mb_x = sl.s->c.mb_width - 1, mb_y = sl.s->c.mb_height - 1;
        sl.set_mb(mb_x, mb_y);
        const int xmax = sl.me().xmax, ymax = sl.me().ymax;
        mv4(sl, 0, 0);
        const int want_xmax = c.narrowed ? c.width - 16 * mb_x - 8 : xmax;
        const int want_ymax = c.narrowed ? c.height - 16 * mb_y - 8 : ymax;
        EXPECT_EQ(sl.me().xmax, want_xmax) << c.width << "x" << c.height;
        EXPECT_EQ(sl.me().ymax, want_ymax) << c.width << "x" << c.height;
        for (int k = 0; k < 4; k++) {
            const int16_t *v = sl.s->c.cur_pic.motion_val[0][sl.s->c.block_index[k]];
            const int bx = c.narrowed ? c.width - 16 * mb_x - 8 * (k & 1) : xmax;
            const int by = c.narrowed ? c.height - 16 * mb_y - 8 * (k >> 1) : ymax;
            EXPECT_LE(v[0], 2 * bx) << c.width << "x" << c.height << " block " << k;
            EXPECT_LE(v[1], 2 * by) << c.width << "x" << c.height << " block " << k;
        }
    }
}

TEST(MotionEstMulti, RateDistortionMetricHasNoFlatCost)
{
    // The same search twice, the second with "mbcmp" naming the
    // rate-distortion metric (its functions are not called here).
    for (int (*search)(Slice &, int, int) : {mv4, fields}) {
        int scores[2];
        for (int rd = 0; rd < 2; rd++) {
            Options o;
            o.flags = NX_CODEC_FLAG_4MV | NX_CODEC_FLAG_INTERLACED_ME;
            Slice sl(o);
            sl.fill_shifted(7, -3);
            sl.set_mb(2, 1);
            sl.me().mb_penalty_factor = 5;
            if (rd)
                sl.ctx->mbcmp = KR_CMP_RD;
            scores[rd] = search(sl, 0, 0);
            ASSERT_NE(scores[rd], KR_ME_SAME_AS_FRAME);
        }
        EXPECT_EQ(scores[0] - scores[1], 11 * 5);
    }
}

TEST(MotionEstMulti, EveryMacroblockWithVectorsAtTheRangeEdges)
{
    // Shifts far beyond the range in each direction push the searches'
    // vectors onto its edges; every vector stays inside it, and (under the
    // sanitizers) every read stays inside the padded pictures.
    struct Config {
        int flags, cmp, subcmp, mbcmp, dia;
    };
    const Config configs[] = {
        {NX_CODEC_FLAG_4MV | NX_CODEC_FLAG_INTERLACED_ME, 0, 0, 0, 0},
        {NX_CODEC_FLAG_4MV | NX_CODEC_FLAG_INTERLACED_ME, KR_CMP_SAD | KR_CMP_CHROMA,
         KR_CMP_SATD | KR_CMP_CHROMA, KR_CMP_SSE | KR_CMP_CHROMA, 2},
        {NX_CODEC_FLAG_4MV | NX_CODEC_FLAG_QPEL, 0, 0, KR_CMP_SATD | KR_CMP_CHROMA, 1032},
        {NX_CODEC_FLAG_4MV | NX_CODEC_FLAG_QPEL, KR_CMP_SSE, KR_CMP_SAD, 0, -4},
    };
    const int shifts[][2] = {{-80, -80}, {80, 80}, {80, -80}, {-80, 80}};
    for (const Config &cfg : configs)
        for (const auto &v : shifts) {
            Slice sl(Options{.width = 100, .height = 60, .flags = cfg.flags, .cmp = cfg.cmp,
                             .subcmp = cfg.subcmp, .mbcmp = cfg.mbcmp, .dia_size = cfg.dia});
            ASSERT_EQ(sl.init_result, 0);
            sl.fill_shifted(v[0], v[1]);
            KRMPVContext &m = sl.s->c;
            const int qpel = m.quarter_sample, shift = 1 + qpel;
            for (int mb_y = 0; mb_y < m.mb_height; mb_y++)
                for (int mb_x = 0; mb_x < m.mb_width; mb_x++) {
                    sl.set_mb(mb_x, mb_y);
                    KRMotionEstContext &me = sl.me();
                    const int xmin = me.xmin, xmax = me.xmax, ymin = me.ymin, ymax = me.ymax;
                    int P[KR_ME_PRED_COUNT][2] = {};
                    int mx, my;
                    int d = kr_epzs_motion_search(sl.s, &mx, &my, P, 0, 0, sl.s->p_mv_table,
                                                  65536 >> shift, 0, 16);
                    ASSERT_TRUE(mx >= xmin && mx <= xmax && my >= ymin && my <= ymax)
                        << mb_x << "," << mb_y << ": " << mx << "," << my;
                    d = me.subpel_search(sl.s, &mx, &my, d, 0, 0, 0, 16);
                    sl.s->p_mv_table[mb_x + mb_y * m.mb_stride][0] = (int16_t)mx;
                    sl.s->p_mv_table[mb_x + mb_y * m.mb_stride][1] = (int16_t)my;
                    mv4(sl, mx, my);
                    for (int k = 0; k < 4; k++) {
                        const int16_t *b = m.cur_pic.motion_val[0][m.block_index[k]];
                        EXPECT_TRUE(b[0] >= xmin * (1 << shift) && b[1] >= ymin * (1 << shift))
                            << mb_x << "," << mb_y << " block " << k;
                    }
                    if (cfg.flags & NX_CODEC_FLAG_INTERLACED_ME) {
                        me.xmax = xmax;
                        me.ymax = ymax;
                        fields(sl, mx, my);
                        const int xy = mb_x + mb_y * m.mb_stride;
                        for (int f = 0; f < 2; f++)
                            for (int r = 0; r < 2; r++) {
                                const int16_t *w = m.p_field_mv_table[f][r][xy];
                                EXPECT_TRUE(w[0] >= 2 * xmin && w[0] <= 2 * xmax &&
                                            w[1] >= 2 * (ymin >> 1) && w[1] <= 2 * (ymax >> 1))
                                    << mb_x << "," << mb_y << " field " << f << "/" << r;
                            }
                    }
                }
        }
}

} // namespace
