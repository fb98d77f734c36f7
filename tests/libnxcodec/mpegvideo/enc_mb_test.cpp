// The macroblock coder on its inter path, driven by a test client: the
// motion-compensated prediction and its reconstruction, the blocks it
// leaves uncoded, that nothing outside the pictures is read, and the
// elimination of blocks holding only a few scattered +-1 levels.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "tests/libnxcodec/mpegvideo/slice_client.h"

namespace {

using slice_client::Client;
using slice_client::Coded;

double texture(int x, int y, int plane)
{
    return 128 + 50 * std::sin(0.45 * x + 0.2 * plane) * std::cos(0.3 * y - 0.1 * plane) +
           20 * std::sin(0.9 * (x + y));
}

void set_inter(KRMPVEncContext *s, int mx, int my)
{
    s->mv_dir = KR_MV_DIR_FORWARD;
    s->c.mb_intra = 0;
    s->c.mv_type = KR_MV_TYPE_16X16;
    s->c.mv[0][0][0] = mx;
    s->c.mv[0][0][1] = my;
}

// Records the blocks the quantiser is asked for, then quantises them.
struct QuantiserLog {
    static std::set<int> &calls()
    {
        static thread_local std::set<int> c;
        return c;
    }
    static int quantize(KRMPVEncContext *s, int16_t *block, int n, int qscale, int *overflow)
    {
        calls().insert(n);
        return kr_mpv_dct_quantize(s, block, n, qscale, overflow);
    }
};

// The source is the reference moved two luma (one chroma) samples: the
// vector (4, 0) predicts the left macroblocks exactly. The slice job
// codes every macroblock as inter with the given vector.
TEST(MpegVideoEncMb, InterPredictionAndReconstruction)
{
    struct Case {
        int mx, my, qscale;
        bool exact;
        double max_mse;
    };
    for (const Case &k : {Case{4, 0, 8, true, 0}, Case{0, 0, 2, false, 4.0}}) {
        SCOPED_TRACE(k.mx);
        Client c(32, 32);
        ASSERT_NE(c.s, nullptr);
        for (int p = 0; p < 3; p++) {
            Client::fill(c.src, p, [&](int x, int y) { return (int)texture(x, y, p); });
            Client::fill(c.ref, p, [&](int x, int y) { return (int)texture(x - (p ? 1 : 2), y, p); });
        }
        for (int i = 0; i < c.s->c.mb_stride * c.s->c.mb_height; i++) {
            c.s->mb_type[i] = KR_MB_CAND_INTER;
            c.s->p_mv_table[i][0] = (int16_t)k.mx;
            c.s->p_mv_table[i][1] = (int16_t)k.my;
        }
        kr_set_qscale(&c.s->c, k.qscale);
        ASSERT_EQ(c.run(), 0);
        ASSERT_EQ(c.coded.size(), 4u);
        for (int mb_y = 0; mb_y < 2; mb_y++) {
            const Coded &cd = c.coded[2 * mb_y];
            EXPECT_EQ(cd.intra, 0);
            EXPECT_EQ(cd.motion_x, k.mx);
            double err = 0;
            for (int p = 0; p < 3; p++) {
                const int n = p ? 8 : 16;
                for (int y = 0; y < n; y++)
                    for (int x = 0; x < n; x++) {
                        const ptrdiff_t o = x + (y + n * mb_y) * c.src->linesize[p];
                        const int d = c.src->data[p][o] - c.rec->data[p][o];
                        err += d * d;
                    }
            }
            err /= 384;
            if (k.exact) {
                EXPECT_EQ(err, 0);
                for (int i = 0; i < 6; i++)
                    EXPECT_EQ(cd.last_index[i], -1) << i;
            } else {
                EXPECT_GT(err, 0);
                EXPECT_LT(err, k.max_mse);
                EXPECT_GE(cd.last_index[0], 0);
            }
        }
    }
}

// Blocks of a macroblock whose prediction variance is below 2 q^2 and
// whose 8x8 SAD against the prediction is below 20 q are coded empty
// without the quantiser; with "gray" the chroma blocks are never coded.
TEST(MpegVideoEncMb, InterBlocksThePredictionMatchesAreSkipped)
{
    struct Case {
        int mc_var, sad, flags;
        std::set<int> quantised;
    };
    const int q = 8; // thresholds: variance 128, SAD 160
    const Case cases[] = {
        {127, 159, 0, {}},
        {127, 160, 0, {0}},
        {128, 0, 0, {0, 1, 2, 3, 4, 5}},
        {128, 0, NX_CODEC_FLAG_GRAY, {0, 1, 2, 3}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.mc_var << " " << k.sad << " " << k.flags);
        Client c(32, 16);
        ASSERT_NE(c.s, nullptr);
        c.e.ctx->flags |= k.flags;
        for (int p = 0; p < 3; p++) {
            Client::fill(c.ref, p, [&](int x, int y) { return (int)texture(x, y, p); });
            Client::fill(c.src, p, [&](int x, int y) {
                // Luma block 0 differs from the prediction by `sad` in all.
                const int i = x + 8 * y;
                const int bump = !p && x < 8 && y < 8 ? k.sad / 64 + (i < k.sad % 64) : 0;
                return (int)texture(x, y, p) + bump;
            });
        }
        c.s->dct_quantize = &QuantiserLog::quantize;
        QuantiserLog::calls().clear();
        kr_set_qscale(&c.s->c, q);
        c.s->mc_mb_var[0] = (uint16_t)k.mc_var;
        c.at_mb(0, 0);
        set_inter(c.s, 0, 0);
        kr_mpv_encode_mb(c.s, 0, 0);
        EXPECT_EQ(QuantiserLog::calls(), k.quantised);
        ASSERT_EQ(c.coded.size(), 1u);
        for (int i = 0; i < 6; i++) {
            if (!k.quantised.count(i)) {
                EXPECT_EQ(c.coded[0].last_index[i], -1) << i;
            }
        }
    }
}

// A macroblock crossing the right and bottom edges, intra and inter with
// vectors into and far beyond the picture, for both prediction families:
// what the coder is handed does not depend on the bytes outside the
// visible pictures.
TEST(MpegVideoEncMb, NothingOutsideThePicturesIsRead)
{
    struct Case {
        int out_format;
        bool intra;
        int mx, my;
    };
    const Case cases[] = {
        {KR_FMT_H263, true, 0, 0},     {KR_FMT_H263, false, 0, 0},
        {KR_FMT_H263, false, 7, 5},    {KR_FMT_H263, false, 200, 160},
        {KR_FMT_H263, false, -97, -99}, {KR_FMT_MPEG1, false, 3, 1},
        {KR_FMT_MPEG1, false, 200, 160},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.out_format << " " << k.intra << " " << k.mx << ","
                                        << k.my);
        std::vector<Coded> seen;
        for (const uint8_t outside : {0, 255}) {
            Client c(40, 24);
            ASSERT_NE(c.s, nullptr);
            c.s->c.out_format = k.out_format;
            // The source outside its visible part; the reference (whose
            // macroblocks were all reconstructed) outside its macroblocks.
            for (int p = 0; p < 3; p++) {
                Client::fill(c.src, p, [&](int x, int y) { return (int)texture(x, y, p); });
                Client::fill(c.ref, p, [&](int x, int y) { return (int)texture(y, x, p); });
            }
            Client::flood(c.src, outside, 40, 24);
            Client::flood(c.ref, outside, 48, 32);
            c.at_mb(2, 1);
            if (k.intra) {
                c.s->c.mb_intra = 1;
                c.s->mv_dir = 0;
            } else {
                set_inter(c.s, k.mx, k.my);
            }
            kr_mpv_encode_mb(c.s, k.mx, k.my);
            ASSERT_EQ(c.coded.size(), 1u);
            seen.push_back(c.coded[0]);
        }
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(seen[0].last_index[i], seen[1].last_index[i]) << i;
            EXPECT_EQ(0, std::memcmp(seen[0].blocks[i], seen[1].blocks[i], 128)) << i;
        }
    }
}

// Quantised levels prescribed per block, at scan positions.
struct Levels {
    static std::vector<std::pair<int, int>> (&table())[12]
    {
        static thread_local std::vector<std::pair<int, int>> t[12];
        return t;
    }
    static int quantize(KRMPVEncContext *s, int16_t *block, int n, int, int *overflow)
    {
        *overflow = 0;
        std::memset(block, 0, 128);
        int last = s->c.mb_intra ? 0 : -1;
        for (const auto &[pos, level] : table()[n]) {
            block[s->c.intra_scantable.permutated[pos]] = (int16_t)level;
            last = std::max(last, pos);
        }
        return last;
    }
};

// Single-coefficient elimination: a +-1 level weighs 3, 2, 2 for runs of
// 0, 1, 2 zeros before it, then 1 up to a run of 23 and 0 beyond; a block
// scoring below the threshold is cleared (a negative threshold includes
// the DC); any larger level keeps the block; intra blocks are kept.
TEST(MpegVideoEncMb, SingleCoefficientElimination)
{
    struct Case {
        const char *name;
        int block, threshold;
        bool intra;
        std::vector<std::pair<int, int>> levels;
        bool cleared;
        int last_after; // when cleared
    };
    const Case cases[] = {
        {"run 1 weighs 2, kept", 0, 2, false, {{1, 1}}, false, 0},
        {"run 1 weighs 2, cleared", 0, 3, false, {{1, -1}}, true, -1},
        {"run 2 weighs 2", 1, 2, false, {{2, 1}}, false, 0},
        {"run 2 below 3", 1, 3, false, {{2, 1}}, true, -1},
        {"run 3 weighs 1", 2, 1, false, {{3, 1}}, false, 0},
        {"run 3 below 2", 2, 2, false, {{3, -1}}, true, -1},
        {"run 23 weighs 1", 3, 1, false, {{23, 1}}, false, 0},
        {"run 24 weighs 0", 3, 1, false, {{24, 1}}, true, -1},
        {"two levels 2 + 3", 0, 5, false, {{1, 1}, {2, 1}}, false, 0},
        {"two levels below 6", 0, 6, false, {{1, 1}, {2, -1}}, true, -1},
        {"a level of 2 keeps", 0, 100, false, {{5, 2}}, false, 0},
        {"DC of 5 keeps", 0, 9, false, {{0, 5}, {30, 1}}, false, 0},
        {"DC of 1 skipped, stays", 0, 1, false, {{0, 1}, {30, 1}}, true, 0},
        {"negative threshold: lone DC weighs 3", 0, -3, false, {{0, 1}}, false, 0},
        {"negative threshold: lone DC cleared", 0, -4, false, {{0, -1}}, true, -1},
        {"chroma threshold", 4, 2, false, {{3, 1}}, true, -1},
        {"chroma threshold off", 5, 0, false, {{3, 1}}, false, 0},
        {"intra kept", 0, 9, true, {{3, 1}}, false, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Client c(16, 16);
        ASSERT_NE(c.s, nullptr);
        for (auto &t : Levels::table())
            t.clear();
        Levels::table()[k.block] = k.levels;
        c.s->dct_quantize = &Levels::quantize;
        (k.block < 4 ? c.s->luma_elim_threshold : c.s->chroma_elim_threshold) = k.threshold;
        c.at_mb(0, 0);
        if (k.intra) {
            c.s->c.mb_intra = 1;
            c.s->mv_dir = 0;
        } else {
            set_inter(c.s, 0, 0);
        }
        kr_mpv_encode_mb(c.s, 0, 0);
        ASSERT_EQ(c.coded.size(), 1u);
        const Coded &cd = c.coded[0];
        int last = -1;
        for (const auto &[pos, level] : k.levels)
            last = std::max(last, pos);
        EXPECT_EQ(cd.last_index[k.block], k.cleared ? k.last_after : last);
        const uint8_t *perm = c.s->c.intra_scantable.permutated;
        for (const auto &[pos, level] : k.levels) {
            const bool gone = k.cleared && !(pos == 0 && k.threshold > 0);
            EXPECT_EQ(cd.blocks[k.block][perm[pos]], gone ? 0 : level) << pos;
        }
    }
}

// The macroblock's quantiser: the adaptive table's entry, with the delta
// limited to +-2 for the H.263 format and, for MPEG-4 inter macroblocks,
// dropped in B pictures when odd or direct and with four vectors; under
// the quantiser search the trial's delta instead.
TEST(MpegVideoEncMb, MacroblockQuantiser)
{
    struct Case {
        const char *name;
        int out_format;
        NXCodecID codec;
        bool adaptive, qp_rd, intra;
        int pict_type, mv_dir, mv_type;
        int table_q, trial_delta, expected;
    };
    const int F = KR_MV_DIR_FORWARD, D = KR_MV_DIR_DIRECT, P = KR_PICTURE_TYPE_P,
              B = KR_PICTURE_TYPE_B, one = KR_MV_TYPE_16X16, four = KR_MV_TYPE_8X8;
    const NXCodecID m4 = NX_CODEC_ID_MPEG4, h263 = NX_CODEC_ID_H263;
    const Case cases[] = {
        {"mpeg1 follows the table", KR_FMT_MPEG1, NX_CODEC_ID_MPEG1VIDEO, true, false, false, P,
         F, one, 13, 0, 13},
        {"h263 up by 2 at most", KR_FMT_H263, h263, true, false, false, P, F, one, 13, 0, 10},
        {"h263 down by 2 at most", KR_FMT_H263, h263, true, false, false, P, F, one, 3, 0, 6},
        {"mpeg4 P odd", KR_FMT_H263, m4, true, false, false, P, F, one, 9, 0, 9},
        {"mpeg4 B odd", KR_FMT_H263, m4, true, false, false, B, F, one, 9, 0, 8},
        {"mpeg4 B even", KR_FMT_H263, m4, true, false, false, B, F, one, 10, 0, 10},
        {"mpeg4 B direct", KR_FMT_H263, m4, true, false, false, B, F | D, one, 10, 0, 8},
        {"mpeg4 four vectors", KR_FMT_H263, m4, true, false, false, P, F, four, 10, 0, 8},
        {"mpeg4 intra B odd", KR_FMT_H263, m4, true, false, true, B, 0, one, 9, 0, 9},
        {"search with adaptive table", KR_FMT_H263, h263, true, true, false, P, F, one, 13, -1, 7},
        {"search without", KR_FMT_H263, h263, false, true, false, P, F, one, 13, 2, 10},
        {"fixed", KR_FMT_H263, h263, false, false, false, P, F, one, 13, 2, 8},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Client c(16, 16);
        ASSERT_NE(c.s, nullptr);
        KRMPVEncContext *s = c.s;
        s->c.out_format = k.out_format;
        s->c.codec_id = k.codec;
        s->c.pict_type = k.pict_type;
        s->adaptive_quant = k.adaptive;
        s->mpv_flags = k.qp_rd ? KR_MPV_FLAG_QP_RD : 0;
        s->lambda_table[0] = 118 * k.table_q;
        c.qscale_table[0] = (int8_t)k.table_q;
        c.at_mb(0, 0);
        set_inter(s, 0, 0);
        s->c.mb_intra = k.intra;
        s->mv_dir = k.mv_dir;
        s->c.mv_type = k.mv_type;
        s->dquant = k.trial_delta;
        kr_mpv_encode_mb(s, 0, 0);
        ASSERT_EQ(c.coded.size(), 1u);
        EXPECT_EQ(c.coded[0].qscale, k.expected);
        EXPECT_EQ(s->c.qscale, k.expected);
    }
}

} // namespace
