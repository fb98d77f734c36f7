// Range codes of predicted pictures: the best code over a picture's
// vectors, and the vectors the chosen code cannot reach.
#include <gtest/gtest.h>

#include <vector>

#include "libnxcodec/mpegvideo/motion_est.h"
#include "libnxutil/mem.h"
#include "tests/libnxcodec/mpegvideo/motion_est_fixture.h"

namespace {

using me_fixture::DriverSlice;
using me_fixture::Options;

// Only what the range-code choice reads: a main context with picture
// geometry, per-macroblock tables and a vector table, no pictures.
struct Picture {
    KRMPVMainEncContext *m = nullptr;
    NXCodecContext *ctx = nullptr;
    std::vector<int16_t> mv;
    // These vectors own the storage that the constructor hands to the context as raw pointers.
    // They are sized once there; resizing one later could leave mb_type, mb_var, mc_mb_var or
    // fcode_tab dangling.
    std::vector<uint16_t> type, var, mc_var;
    std::vector<uint8_t> fcode;

    Picture(int mb_w, int mb_h)
    {
        ctx = nx_codec_context_alloc(nullptr);
        // The memory is zeroed and no constructor runs, so a field not set below reads as 0 or
        // null.
        m = static_cast<KRMPVMainEncContext *>(nx_mallocz(sizeof(KRMPVMainEncContext)));
        KRMPVEncContext &s = m->s;
        s.c.mb_width = mb_w;
        s.c.mb_height = mb_h;
        // Each row has one spare column, so tables are indexed by x + y * mb_stride. In a picture
        // 6 wide, macroblock (2, 1) is entry 2 + 7 = 9.
        s.c.mb_stride = mb_w + 1;
        s.c.mb_num = mb_w * mb_h;
        s.c.pict_type = KR_PICTURE_TYPE_P;
        // The tests set me_range and strict on ctx after construction; this pointer is how the
        // motion code gets to see them.
        s.me.nxctx = ctx;
        s.me.motion_est = KR_ME_EPZS;
        const size_t n = (size_t)mb_h * s.c.mb_stride;
        mv.assign(2 * n, 0);
        type.assign(n, 0);
        var.assign(n, 100);
        // 50 is below the 100 of mb_var, so by default a macroblock counts in a P picture as well.
        mc_var.assign(n, 50);
        fcode.assign(65536, 1);
        s.mb_type = type.data();
        s.mb_var = var.data();
        s.mc_mb_var = mc_var.data();
        // The pointer sits in the middle of the 65536 entries, so a signed vector component
        // indexes it directly: -32768 is the first entry and 32767 the last.
        m->fcode_tab = fcode.data() + 32768;
    }
    ~Picture()
    {
        nx_free(m);
        nx_codec_context_free(&ctx);
    }
    // A copy would free m and ctx twice, and its context would still point into the first object's
    // vectors.
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;

    const int16_t (*table() const)[2] { return reinterpret_cast<const int16_t(*)[2]>(mv.data()); }
    void set(int xy, int x, int y, uint16_t t)
    {
        mv[2 * xy] = (int16_t)x;
        mv[2 * xy + 1] = (int16_t)y;
        type[xy] = t;
    }
};

TEST(MotionEstRange, BestCode)
{
    // The usable range is half open: with me_range 50, -50 counts and 50 does not. A set
    // msmpeg4_version limits it to 16 and MPEG-2 with strict 0 to 256, while strict -1 lets 256
    // through. When the only vector is left out, nothing argues against code 1, so that is the
    // result.
    struct Case {
        int pict_type, mc_below, x, y, code, me_range, msmpeg4, codec, strict, method, mask;
        int best;
    };
    const int P = KR_PICTURE_TYPE_P, B = KR_PICTURE_TYPE_B, I = KR_MB_CAND_INTER;
    const int MP2 = NX_CODEC_ID_MPEG2VIDEO, H263 = NX_CODEC_ID_H263;
    // 6 x 4 macroblocks, one vector: codes 1 and 2 lose 170 when it needs 3.
    const Case cases[] = {
        {P, 1, 100, 0, 1, 0, 0, H263, 0, KR_ME_EPZS, I, 1},
        {B, 0, 100, 0, 3, 0, 0, H263, 0, KR_ME_EPZS, I, 3},
        {P, 1, 100, 0, 3, 0, 0, H263, 0, KR_ME_EPZS, I, 3},
        {P, 0, 100, 0, 3, 0, 0, H263, 0, KR_ME_EPZS, I, 1},
        {B, 0, 0, -100, 3, 0, 0, H263, 0, KR_ME_EPZS, I, 3},
        {B, 0, 100, 0, 0, 0, 0, H263, 0, KR_ME_EPZS, I, 1},
        {B, 0, 100, 0, 3, 0, 0, H263, 0, KR_ME_ZERO, I, 1},
        {B, 0, 100, 0, 3, 0, 0, H263, 0, KR_ME_EPZS, KR_MB_CAND_INTRA, 1},
        // Vectors beyond the usable range are left out.
        {B, 0, 50, 0, 3, 50, 0, H263, 0, KR_ME_EPZS, I, 1},
        {B, 0, -50, 0, 3, 50, 0, H263, 0, KR_ME_EPZS, I, 3},
        {B, 0, 0, -51, 3, 50, 0, H263, 0, KR_ME_EPZS, I, 1},
        {B, 0, 16, 0, 3, 0, 1, H263, 0, KR_ME_EPZS, I, 1},
        {B, 0, -16, 0, 3, 0, 1, H263, 0, KR_ME_EPZS, I, 3},
        {B, 0, 256, 0, 3, 0, 0, MP2, 0, KR_ME_EPZS, I, 1},
        {B, 0, 256, 0, 3, 0, 0, MP2, -1, KR_ME_EPZS, I, 3},
        {B, 0, 32767, -32768, 3, 0, 0, H263, 0, KR_ME_EPZS, I, 3},
    };
    for (const Case &c : cases) {
        Picture pic(6, 4);
        KRMPVEncContext &s = pic.m->s;
        s.c.pict_type = c.pict_type;
        s.c.msmpeg4_version = c.msmpeg4;
        s.c.codec_id = c.codec;
        s.me.motion_est = c.method;
        pic.ctx->me_range = c.me_range;
        pic.ctx->strict = c.strict;
        const int xy = 2 + 1 * s.c.mb_stride;
        // This is the only macroblock with a type; the others stay 0 and match no mask. The row
        // with the intra mask therefore finds no vector and expects 1.
        pic.set(xy, c.x, c.y, KR_MB_CAND_INTER);
        // Only the nonzero component gets the case's code, x first; component 0 keeps code 1.
        // Expecting 3 for (0, -100) shows that the larger of the two codes decides.
        pic.fcode[32768 + (c.x ? c.x : c.y)] = (uint8_t)c.code;
        // Equal variances are not "below": 100 against 100 drops the macroblock from a P picture,
        // but a B picture still counts it.
        if (!c.mc_below)
            pic.mc_var[xy] = pic.var[xy];
        EXPECT_EQ(kr_get_best_fcode(pic.m, pic.table(), c.mask), c.best)
            << c.pict_type << " " << c.x << "," << c.y << " code " << c.code;
    }
}

TEST(MotionEstRange, NoCodeGoodEnough)
{
    // Every vector needs code 8: each code 1..7 loses 170 per macroblock,
    // and below -10000000 none is taken.
    for (const auto &[rows, best] : {std::pair{244, 1}, std::pair{250, -1}}) {
        // With 244 rows the loss is 244 * 250 * 170 = 10370000, already more than 10000000, yet
        // code 1 is expected. Scores therefore start above zero, with enough in hand at 61000
        // macroblocks but not at 62500.
        Picture pic(250, rows);
        KRMPVEncContext &s = pic.m->s;
        s.c.pict_type = KR_PICTURE_TYPE_B;
        // Both components of the vector (1, 1) read this one entry.
        pic.fcode[32768 + 1] = 8;
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < 250; x++)
                pic.set(x + y * s.c.mb_stride, 1, 1, KR_MB_CAND_INTER);
        EXPECT_EQ(kr_get_best_fcode(pic.m, pic.table(), KR_MB_CAND_INTER), best) << rows;
    }
}

TEST(MotionEstRange, LongVectors)
{
    const int I = KR_MB_CAND_INTRA, P = KR_MB_CAND_INTER, F = KR_MB_CAND_INTER_FIELD;
    struct Case {
        NXCodecID codec;
        // Field 0 passes no select table, 1 asks for the select value stored in the table, and 2
        // asks for the other one, which leaves even (99, 99) untouched.
        int field, me_range, truncate;
        // Limits are half open here too: a reach of 16 allows -16 to 15, so 16 becomes 15 and -17
        // becomes -16. Without truncation the whole vector becomes (0, 0).
        int16_t in[2];
        int type_in;
        int16_t out[2];
        // Without truncation the inter bit is swapped for the intra bit and other candidates stay,
        // so P | F becomes I | F. A macroblock lacking the inter bit keeps both vector and type.
        int type_out;
    };
    // MPEG-1/2 family: code 1 reaches 16; H.263 family: 32. Field vectors
    // reach half as far vertically.
    const Case cases[] = {
        {NX_CODEC_ID_MPEG1VIDEO, 0, 0, 1, {15, -16}, P, {15, -16}, P},
        {NX_CODEC_ID_MPEG1VIDEO, 0, 0, 1, {16, 0}, P, {15, 0}, P},
        {NX_CODEC_ID_MPEG1VIDEO, 0, 0, 1, {-17, 0}, P, {-16, 0}, P},
        {NX_CODEC_ID_MPEG1VIDEO, 0, 0, 1, {32767, -32768}, P, {15, -16}, P},
        {NX_CODEC_ID_MPEG1VIDEO, 0, 0, 0, {16, 0}, P | F, {0, 0}, I | F},
        {NX_CODEC_ID_MPEG1VIDEO, 0, 0, 0, {0, -17}, P, {0, 0}, I},
        {NX_CODEC_ID_MPEG1VIDEO, 0, 0, 0, {16, 0}, F, {16, 0}, F},
        {NX_CODEC_ID_MPEG1VIDEO, 0, 10, 1, {10, -11}, P, {9, -10}, P},
        {NX_CODEC_ID_MPEG1VIDEO, 1, 0, 1, {15, 8}, P, {15, 7}, P},
        {NX_CODEC_ID_MPEG1VIDEO, 1, 0, 1, {-16, -9}, P, {-16, -8}, P},
        {NX_CODEC_ID_MPEG1VIDEO, 2, 0, 1, {99, 99}, P, {99, 99}, P},
        {NX_CODEC_ID_H263, 0, 0, 1, {31, -32}, P, {31, -32}, P},
        {NX_CODEC_ID_H263, 0, 0, 1, {32, -33}, P, {31, -32}, P},
    };
    for (const Case &c : cases) {
        Options o;
        o.codec = c.codec;
        DriverSlice sl(o);
        sl.ctx->me_range = c.me_range;
        KRMPVEncContext *s = sl.s;
        const int xy = sl.xy(3, 2);
        int16_t(*T)[2] = s->c.p_field_mv_table[0][0];
        T[xy][0] = c.in[0];
        T[xy][1] = c.in[1];
        s->mb_type[xy] = (uint16_t)c.type_in;
        // Field rows: table 0 holds field select 1 here; row 2 asks for 0.
        s->p_field_select_table[0][xy] = 1;
        // The first 1 after the table is the range code. P selects which macroblocks are checked,
        // and intra is the fallback type seen in the results.
        kr_fix_long_mvs(s, c.field ? s->p_field_select_table[0] : nullptr, c.field == 2 ? 0 : 1,
                        T, 1, P, c.truncate);
        SCOPED_TRACE(testing::Message() << c.codec << " " << c.in[0] << "," << c.in[1]);
        EXPECT_EQ(T[xy][0], c.out[0]);
        EXPECT_EQ(T[xy][1], c.out[1]);
        EXPECT_EQ(s->mb_type[xy], c.type_out);
    }
}

TEST(MotionEstRange, FourVectorCandidatesOutOfRange)
{
    const int P = KR_MB_CAND_INTER, V = KR_MB_CAND_INTER4V, I = KR_MB_CAND_INTRA;
    struct Case {
        int mv4, f_code, block;
        int16_t v[2];
        // One block out of reach is enough to replace the four-vector candidate with intra, while
        // the plain inter candidate stays. Without the 4MV flag the blocks are not checked.
        int type;
    };
    // H.263 family: code 1 reaches 32, code 2 reaches 64.
    const Case cases[] = {
        {1, 1, 3, {31, -32}, P | V},
        {1, 1, 0, {32, 0}, P | I},
        {1, 1, 3, {0, -33}, P | I},
        {1, 2, 1, {32, 0}, P | V},
        {0, 1, 0, {32, 0}, P | V},
    };
    for (const Case &c : cases) {
        Options o;
        o.codec = NX_CODEC_ID_H263;
        o.flags = c.mv4 ? NX_CODEC_FLAG_4MV : 0;
        DriverSlice sl(o);
        KRMPVEncContext *s = sl.s;
        s->f_code = c.f_code;
        sl.set_mb(3, 2);
        const int xy = sl.xy(3, 2);
        s->mb_type[xy] = (uint16_t)(P | V);
        // Cleared first, so that the last check can tell whether the call wrote the intra type
        // here.
        s->c.cur_pic.mb_type[xy] = 0;
        // The index is looked up after set_mb, so the vector lands in a block of macroblock (3,
        // 2).
        int16_t *mv = s->c.cur_pic.motion_val[0][s->c.block_index[c.block]];
        mv[0] = c.v[0];
        mv[1] = c.v[1];
        kr_fix_long_p_mvs(s, I);
        SCOPED_TRACE(testing::Message() << c.mv4 << " " << c.v[0] << "," << c.v[1]);
        EXPECT_EQ(s->mb_type[xy], c.type);
        EXPECT_EQ(s->c.cur_pic.mb_type[xy], c.type & I ? (uint32_t)I : 0u);
    }
}

TEST(MotionEstRangeDeathTest, InternalChecks)
{
    // The threadsafe style runs the test binary afresh for each death check instead of continuing
    // from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        NXCodecID codec;
        // Reach doubles with each code. Code 2 gives 64 in the H.263 family, over the MSMPEG4
        // limit of 16; code 6 gives 512 for MPEG-2, over 256.
        int pict_type, msmpeg4, f_code;
        bool penalties;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*call)(KRMPVEncContext *s);
        // Matched as a regular expression: the two dots stand for the "||" of the assertion, which
        // would otherwise mean alternation, and its parentheses are escaped.
        const char *message;
    };
    const auto fix_p = [](KRMPVEncContext *s) { kr_fix_long_p_mvs(s, KR_MB_CAND_INTRA); };
    const auto fix = [](KRMPVEncContext *s) {
        kr_fix_long_mvs(s, nullptr, 0, s->p_mv_table, s->f_code, KR_MB_CAND_INTER, 1);
    };
    const auto estimate = [](KRMPVEncContext *s) { kr_estimate_p_frame_motion(s, 2, 1); };
    const char *code = "Assertion f_code >= 1 && f_code <= MAX_FCODE failed at libnxcodec/motion_est:";
    const Case cases[] = {
        {NX_CODEC_ID_H263, KR_PICTURE_TYPE_B, 0, 1, true, fix_p,
         "Assertion s->c.pict_type == NX_PICTURE_TYPE_P failed at libnxcodec/motion_est:"},
        {NX_CODEC_ID_MSMPEG4V3, KR_PICTURE_TYPE_P, 3, 2, true, fix_p,
         "Assertion range <= 16 .. s->c.msmpeg4_version == MSMP4_UNUSED failed at "
         "libnxcodec/motion_est:"},
        {NX_CODEC_ID_MPEG2VIDEO, KR_PICTURE_TYPE_P, 0, 6, true, fix_p,
         "Assertion range <=256 .. !\\(s->c.codec_id == NX_CODEC_ID_MPEG2VIDEO && "
         "c->nxctx->strict_std_compliance >= 0\\) failed at libnxcodec/motion_est:"},
        {NX_CODEC_ID_H263, KR_PICTURE_TYPE_P, 0, -1, true, fix_p, code},
        {NX_CODEC_ID_H263, KR_PICTURE_TYPE_P, 0, -1, true, fix, code},
        {NX_CODEC_ID_H263, KR_PICTURE_TYPE_P, 0, -1, true, estimate, code},
        {NX_CODEC_ID_H263, KR_PICTURE_TYPE_P, 0, 1, false, estimate,
         "Assertion c->mv_penalty failed at libnxcodec/motion_est:"},
    };
    for (const Case &c : cases) {
        Options o;
        o.codec = c.codec;
        DriverSlice sl(o);
        sl.s->c.pict_type = c.pict_type;
        sl.s->c.msmpeg4_version = c.msmpeg4;
        sl.s->f_code = c.f_code;
        // Removed only after set-up, so that the estimate call gets past its range code check with
        // code 1 and stops at the missing table.
        if (!c.penalties)
            sl.me().mv_penalty = nullptr;
        sl.set_mb(2, 1);
        // The call dies in a child process, so the loop goes on to the next case here.
        EXPECT_DEATH(c.call(sl.s), c.message) << c.message;
    }
}

} // namespace
