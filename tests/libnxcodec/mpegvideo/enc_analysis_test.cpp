// Analysis of a picture before coding, as the picture driver runs it: the
// estimation jobs over one or two slice contexts on a textured plane moved
// by a known vector, the merge of their sums with the scene-change switch
// to an I picture, and the range codes with the long vectors fixed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libnxcodec/mpegvideo/enc.h"
#include "libnxutil/mem.h"
#include "libnxutil/utils.h"
#include "tests/libnxcodec/mpegvideo/motion_est_fixture.h"

namespace {

using me_fixture::DriverSlice;
using me_fixture::Options;

// A main record over the fixture's slice: one slice context, or two that
// share the per-macroblock tables and split the rows.
struct Analysis : DriverSlice {
    std::vector<uint8_t> fcode;
    KRMPVEncContext *second = nullptr;

    explicit Analysis(const Options &o = Options()) : DriverSlice(o)
    {
        KRMPVMainEncContext *m = main_ctx();
        fcode.assign(65536, 1);
        m->fcode_tab = fcode.data() + 32768;
        m->me_penalty_compensation = 256;
        m->scenechange_threshold = 1000000000;
        m->last_non_b_pict_type = KR_PICTURE_TYPE_P;
        s->c.thread_context[0] = &s->c;
        s->c.slice_context_count = 1;
    }
    ~Analysis() { nx_free(second); }

    void split(int row)
    {
        second = static_cast<KRMPVEncContext *>(nx_malloc(sizeof(KRMPVEncContext)));
        std::memcpy(static_cast<void *>(second), s, sizeof(KRMPVEncContext));
        s->c.end_mb_y = row;
        second->c.start_mb_y = row;
        s->c.thread_context[1] = &second->c;
        s->c.slice_context_count = 2;
    }
    std::vector<KRMPVEncContext *> contexts() const
    {
        std::vector<KRMPVEncContext *> v{s};
        if (second)
            v.push_back(second);
        return v;
    }
    // Range code of a vector component: 2 from |v| >= limit on.
    void code_two_from(int limit)
    {
        for (int v = -32768; v < 32768; v++)
            fcode[(size_t)(v + 32768)] = (uint8_t)(v >= limit || v <= -limit ? 2 : 1);
    }
    void run() { kr_mpv_analyse_picture(main_ctx()); }

    template <class T>
    int64_t table_sum(const T *t)
    {
        int64_t sum = 0;
        for (int y = 0; y < s->c.mb_height; y++)
            for (int x = 0; x < s->c.mb_width; x++)
                sum += t[xy(x, y)];
        return sum;
    }
    bool all_intra()
    {
        for (int y = 0; y < s->c.mb_height; y++)
            for (int x = 0; x < s->c.mb_width; x++)
                if (s->mb_type[xy(x, y)] != KR_MB_CAND_INTRA)
                    return false;
        return true;
    }
};

Options sad_options(NXCodecID codec, int width = 96, int height = 64)
{
    Options o;
    o.codec = codec;
    o.width = width;
    o.height = height;
    o.cmp = o.subcmp = o.mbcmp = KR_CMP_SAD;
    return o;
}

// A P (or S) picture: every slice context finds the shift in its rows,
// leaves an inter candidate, searches with the codec context's diamond,
// and the main record holds the sums of the variance tables of all rows.
TEST(MpegvideoEncAnalysis, PredictedPictureOverSlices)
{
    struct Case {
        NXCodecID codec;
        int flags, hx, hy, pict_type, slices;
    };
    const int ilme = NX_CODEC_FLAG_INTERLACED_ME, mv4 = NX_CODEC_FLAG_4MV;
    const Case cases[] = {
        {NX_CODEC_ID_MPEG4, 0, 10, -6, KR_PICTURE_TYPE_P, 1},
        {NX_CODEC_ID_MPEG4, 0, 10, -6, KR_PICTURE_TYPE_P, 2},
        {NX_CODEC_ID_MPEG2VIDEO, 0, 5, 3, KR_PICTURE_TYPE_P, 2},
        {NX_CODEC_ID_MPEG2VIDEO, ilme, -4, 6, KR_PICTURE_TYPE_P, 2},
        {NX_CODEC_ID_H263, 0, -7, 4, KR_PICTURE_TYPE_P, 2},
        {NX_CODEC_ID_MPEG4, mv4 | ilme, 10, -6, KR_PICTURE_TYPE_P, 2},
        {NX_CODEC_ID_MPEG4, 0, 10, -6, NX_PICTURE_TYPE_S, 2},
    };
    for (const Case &c : cases) {
        Options o = sad_options(c.codec);
        o.flags = c.flags;
        Analysis a(o);
        a.ctx->dia_size = 2;
        a.s->c.pict_type = c.pict_type;
        a.fill_shifted(c.hx, c.hy);
        if (c.slices == 2)
            a.split(2);
        a.run();
        SCOPED_TRACE(testing::Message() << "codec " << c.codec << " flags " << c.flags << " type "
                                        << c.pict_type << " slices " << c.slices);
        const KRMPVContext &m = a.s->c;
        for (int y = 1; y < m.mb_height - 1; y++)
            for (int x = 1; x < m.mb_width - 1; x++) {
                const int xy = a.xy(x, y);
                EXPECT_EQ(a.s->p_mv_table[xy][0], c.hx) << x << "," << y;
                EXPECT_EQ(a.s->p_mv_table[xy][1], c.hy) << x << "," << y;
                EXPECT_EQ(a.s->mb_type[xy], KR_MB_CAND_INTER) << x << "," << y;
            }
        EXPECT_EQ(m.pict_type, c.pict_type);
        EXPECT_EQ(a.s->f_code, 1);
        EXPECT_EQ(a.main_ctx()->mb_var_sum, a.table_sum(a.s->mb_var));
        EXPECT_EQ(a.main_ctx()->mc_mb_var_sum, a.table_sum(a.s->mc_mb_var));
        EXPECT_GT(a.main_ctx()->mb_var_sum, a.main_ctx()->mc_mb_var_sum);
        for (KRMPVEncContext *t : a.contexts()) {
            EXPECT_EQ(t->me.dia_size, 2);
            EXPECT_EQ(t->me.pre_pass, 0);
        }
    }
}

// A B picture whose next picture sits 2 samples left of the last one:
// forward vectors (6, -4), backward (2, -4) in half samples; each range
// code comes from its own direction's tables.
TEST(MpegvideoEncAnalysis, BidirectionalPicture)
{
    struct Case {
        int limit;  // smallest component needing range code 2
        int f_code, b_code, flags;
    };
    const Case cases[] = {
        {64, 1, 1, 0},
        {6, 2, 1, 0},
        {3, 2, 2, 0},
        {64, 1, 1, NX_CODEC_FLAG_INTERLACED_ME},
    };
    for (const Case &c : cases) {
        Options o = sad_options(NX_CODEC_ID_MPEG4);
        o.flags = c.flags;
        Analysis a(o);
        a.s->c.pict_type = KR_PICTURE_TYPE_B;
        a.fill_shifted(6, -4);
        for (int p = 0; p < 3; p++) {
            me_fixture::Plane &next = a.next[p];
            for (int y = 0; y < next.h; y++)
                for (int x = 0; x < next.w; x++)
                    next.at(x, y) = me_fixture::texel(x + (p ? 1 : 2), y, p);
            next.extend();
        }
        a.code_two_from(c.limit);
        a.split(2);
        a.run();
        SCOPED_TRACE(testing::Message() << "code 2 from " << c.limit << " flags " << c.flags);
        const KRMPVContext &m = a.s->c;
        for (int y = 1; y < m.mb_height - 1; y++)
            for (int x = 1; x < m.mb_width - 2; x++) {
                const int xy = a.xy(x, y);
                EXPECT_EQ(a.s->b_forw_mv_table[xy][0], 6) << x << "," << y;
                EXPECT_EQ(a.s->b_forw_mv_table[xy][1], -4) << x << "," << y;
                EXPECT_EQ(a.s->b_back_mv_table[xy][0], 2) << x << "," << y;
                EXPECT_EQ(a.s->b_back_mv_table[xy][1], -4) << x << "," << y;
                EXPECT_NE(a.s->mb_type[xy], 0);
            }
        EXPECT_EQ(a.s->f_code, c.f_code);
        EXPECT_EQ(a.s->b_code, c.b_code);
        EXPECT_EQ(m.pict_type, KR_PICTURE_TYPE_B);
    }
}

// An I picture keeps the intra-only path: every candidate intra, the
// variance job only when the quantiser is not fixed, no vector touched.
TEST(MpegvideoEncAnalysis, IntraPicture)
{
    for (int fixed : {0, 1}) {
        Analysis a(sad_options(NX_CODEC_ID_MPEG4, 88, 40));
        a.s->c.pict_type = KR_PICTURE_TYPE_I;
        a.fill_shifted(6, -4);
        a.main_ctx()->fixed_qscale = fixed;
        a.split(1);
        const int16_t planted[2] = {40, -40};
        const int corner = a.xy(a.s->c.mb_width - 1, a.s->c.mb_height - 1);
        std::memcpy(a.s->p_mv_table[corner], planted, sizeof(planted));
        a.s->f_code = 5;
        a.run();
        SCOPED_TRACE(testing::Message() << "fixed " << fixed);
        EXPECT_TRUE(a.all_intra());
        EXPECT_EQ(a.s->p_mv_table[corner][0], 40);
        EXPECT_EQ(a.s->f_code, 5);
        EXPECT_EQ(a.main_ctx()->mc_mb_var_sum, 0);
        EXPECT_EQ(a.main_ctx()->mb_var_sum, a.table_sum(a.s->mb_var));
        if (fixed)
            EXPECT_EQ(a.main_ctx()->mb_var_sum, 0);
        else
            EXPECT_GT(a.main_ctx()->mb_var_sum, 0);
    }
}

int g_pre_calls = 0;
int count_pre(KRMPVEncContext *, const uint8_t *, const uint8_t *, ptrdiff_t, int)
{
    g_pre_calls++;
    return 0;
}

// The pre-estimation job runs for pictures other than B when "mepre" is 2,
// or set and the last picture other than B was I.
TEST(MpegvideoEncAnalysis, PreEstimationByMode)
{
    struct Case {
        int mepre, last_non_b, pict_type;
        bool runs;
    };
    const Case cases[] = {
        {0, KR_PICTURE_TYPE_I, KR_PICTURE_TYPE_P, false},
        {1, KR_PICTURE_TYPE_P, KR_PICTURE_TYPE_P, false},
        {1, KR_PICTURE_TYPE_I, KR_PICTURE_TYPE_P, true},
        {2, KR_PICTURE_TYPE_P, KR_PICTURE_TYPE_P, true},
        {2, KR_PICTURE_TYPE_I, KR_PICTURE_TYPE_B, false},
        {2, KR_PICTURE_TYPE_P, KR_PICTURE_TYPE_I, false},
    };
    for (const Case &c : cases) {
        Analysis a(sad_options(NX_CODEC_ID_MPEG4));
        a.ctx->pre_dia_size = 3;
        a.s->c.pict_type = c.pict_type;
        a.main_ctx()->me_pre = c.mepre;
        a.main_ctx()->last_non_b_pict_type = c.last_non_b;
        a.fill_shifted(6, -4);
        a.split(2);
        for (KRMPVEncContext *t : a.contexts())
            for (KRCmpFunc &f : t->me.pre_cmp)
                f = count_pre;
        g_pre_calls = 0;
        a.run();
        SCOPED_TRACE(testing::Message() << "mepre " << c.mepre << " last " << c.last_non_b
                                        << " type " << c.pict_type);
        EXPECT_EQ(g_pre_calls > 0, c.runs);
        for (KRMPVEncContext *t : a.contexts())
            EXPECT_EQ(t->me.pre_pass, 0);
    }
}

// Predicted pictures search with lambda and lambda2 scaled by "mepc" in
// every slice context; I pictures keep them.
TEST(MpegvideoEncAnalysis, PenaltyCompensation)
{
    struct Case {
        int pict_type, mepc, lambda, lambda2;
        int want_lambda, want_lambda2;
    };
    const Case cases[] = {
        {KR_PICTURE_TYPE_P, 128, 1000, 3001, 500, 1501},
        {KR_PICTURE_TYPE_B, 384, 1000, 3000, 1500, 4500},
        {KR_PICTURE_TYPE_P, 256, 4000, 2000000000, 4000, 2000000000},
        {KR_PICTURE_TYPE_I, 128, 1000, 3000, 1000, 3000},
    };
    for (const Case &c : cases) {
        Analysis a(sad_options(NX_CODEC_ID_MPEG4));
        a.s->c.pict_type = c.pict_type;
        a.main_ctx()->me_penalty_compensation = c.mepc;
        a.s->lambda = c.lambda;
        a.s->lambda2 = c.lambda2;
        a.fill_shifted(6, -4);
        a.split(2);
        a.run();
        for (KRMPVEncContext *t : a.contexts()) {
            EXPECT_EQ(t->lambda, c.want_lambda) << c.pict_type << " " << c.mepc;
            EXPECT_EQ(t->lambda2, c.want_lambda2) << c.pict_type << " " << c.mepc;
        }
    }
}

// The scene-change score of the picture is the sum over its slice
// contexts; a P picture above the threshold becomes I.
TEST(MpegvideoEncAnalysis, SceneChange)
{
    auto picture = [](Analysis &a) {
        a.s->lambda2 = 128 * 100;
        a.fill_shifted(6, -4);
        // The lower rows show something else than the last picture.
        me_fixture::Plane &y = a.cur[0];
        for (int r = 32; r < y.h; r++)
            for (int x = 0; x < y.w; x++)
                y.at(x, r) = me_fixture::texel(x + 37, 2 * r, 1);
        y.extend();
    };
    Analysis top(sad_options(NX_CODEC_ID_MSMPEG4V3));
    picture(top);
    top.s->c.end_mb_y = 2;
    top.run();
    const int top_score = top.s->me.scene_change_score;

    Analysis whole(sad_options(NX_CODEC_ID_MSMPEG4V3));
    picture(whole);
    whole.split(2);
    whole.run();
    const int lower_score = whole.second->me.scene_change_score;
    const int score = whole.s->me.scene_change_score;
    EXPECT_NE(lower_score, 0);
    EXPECT_EQ(score, top_score + lower_score);

    for (int msmpeg4 : {0, 3})
        for (int threshold : {score - 1, score}) {
            Analysis a(sad_options(NX_CODEC_ID_MSMPEG4V3));
            picture(a);
            a.split(2);
            a.main_ctx()->scenechange_threshold = threshold;
            a.s->c.msmpeg4_version = msmpeg4;
            a.s->f_code = 4;
            a.run();
            const bool cut = threshold < score;
            SCOPED_TRACE(testing::Message() << "threshold " << threshold << " msmpeg4 " << msmpeg4);
            EXPECT_EQ(a.s->c.pict_type, cut ? KR_PICTURE_TYPE_I : KR_PICTURE_TYPE_P);
            EXPECT_EQ(a.all_intra(), cut);
            EXPECT_EQ(a.s->c.no_rounding, cut && msmpeg4 >= 3 ? 1 : 0);
            // No range codes for a picture that became I.
            EXPECT_EQ(a.s->f_code, cut ? 4 : 1);
        }
}

// Vectors the chosen range code cannot reach: intra candidates without an
// intra penalty, clipped vectors with one; nothing is bounded with the
// unrestricted vectors of H.263+.
TEST(MpegvideoEncAnalysis, LongVectors)
{
    struct Case {
        int intra_penalty, umvplus;
        int16_t want_x;
        uint16_t want_type;
        int want_fcode;
    };
    // MPEG-1 with range code 1 reaches [-16, 16) half samples.
    const Case cases[] = {
        {0, 0, 0, KR_MB_CAND_INTRA, 1},
        {1, 0, 15, KR_MB_CAND_INTER, 1},
        {0, 1, 18, KR_MB_CAND_INTER, 6},
    };
    for (const Case &c : cases) {
        Analysis a(sad_options(NX_CODEC_ID_MPEG1VIDEO, 128, 64));
        a.s->intra_penalty = c.intra_penalty;
        a.s->umvplus = c.umvplus;
        a.s->f_code = 6;
        a.fill_shifted(18, 2);
        a.run();
        SCOPED_TRACE(testing::Message() << "intra_penalty " << c.intra_penalty << " umvplus "
                                        << c.umvplus);
        EXPECT_EQ(a.s->f_code, c.want_fcode);
        for (int x = 2; x < a.s->c.mb_width - 1; x++) {
            const int xy = a.xy(x, 1);
            EXPECT_EQ(a.s->p_mv_table[xy][0], c.want_x) << x;
            EXPECT_EQ(a.s->p_mv_table[xy][1], c.want_x ? 2 : 0) << x;
            EXPECT_EQ(a.s->mb_type[xy], c.want_type) << x;
        }
    }
}

} // namespace
