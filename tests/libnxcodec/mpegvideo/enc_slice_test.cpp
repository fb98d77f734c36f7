// The slice job driven by a test client: the trials of several candidate
// types (the cheapest wins, equal scores keep the first, only the winner's
// bits and statistics survive), the winner's reconstruction, the
// quantiser search and the residual-skip trial, and where each codec
// identity starts a new slice.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "tests/libnxcodec/mpegvideo/slice_client.h"

namespace {

using slice_client::Client;
using slice_client::Coded;

// The candidate kind the block coder sees: I intra, 4 four vectors, S the
// zero vector, P the P-table vector (the tests give it a non-zero value).
char kind_of(const KRMPVEncContext *s)
{
    if (s->c.mb_intra)
        return 'I';
    if (s->c.mv_type == KR_MV_TYPE_8X8)
        return '4';
    return s->c.mv[0][0][0] || s->c.mv[0][0][1] ? 'P' : 'S';
}
char kind_of(const Coded &k)
{
    if (k.intra)
        return 'I';
    if (k.mv_type == KR_MV_TYPE_8X8)
        return '4';
    return k.mv[0][0] || k.mv[0][1] ? 'P' : 'S';
}

double texture(int x, int y, int plane)
{
    return 128 + 50 * std::sin(0.45 * x + 0.2 * plane) * std::cos(0.3 * y - 0.1 * plane) +
           20 * std::sin(0.9 * (x + y));
}

// Source: the texture; reference: the texture moved two luma samples (one
// chroma sample) left, so that the vector (4, 0) in half samples predicts
// the source exactly.
void fill_moving(Client &c)
{
    for (int p = 0; p < 3; p++) {
        Client::fill(c.src, p, [&](int x, int y) { return (int)texture(x, y, p); });
        Client::fill(c.ref, p, [&](int x, int y) {
            return (int)texture(x - (p ? 1 : 2), y, p);
        });
    }
}

void set_candidates(Client &c, int types)
{
    const KRMPVContext &m = c.s->c;
    for (int y = 0; y < m.mb_height; y++)
        for (int x = 0; x < m.mb_width; x++) {
            const int xy = c.xy(x, y);
            c.s->mb_type[xy] = (uint16_t)types;
            c.s->p_mv_table[xy][0] = 4;
            c.s->p_mv_table[xy][1] = 2;
        }
    for (size_t i = 0; i < c.mv8.size(); i++)
        c.mv8[i] = 2;
}

TEST(MpegVideoEncSlice, CheaperCandidateWinsAndOnlyItsBitsAreWritten)
{
    struct Case {
        int types;
        std::map<char, int> bits;
        const char *tried; // in trial order
        char winner;
    };
    const int P = KR_MB_CAND_INTER, S = KR_MB_CAND_SKIPPED, V = KR_MB_CAND_INTER4V,
              I = KR_MB_CAND_INTRA;
    const Case cases[] = {
        {P | I, {{'P', 32}, {'I', 24}}, "PI", 'I'},
        {P | I, {{'P', 24}, {'I', 32}}, "PI", 'P'},
        {P | I, {{'P', 24}, {'I', 24}}, "PI", 'P'},
        {S | I, {{'S', 16}, {'I', 16}}, "SI", 'S'},
        {P | S, {{'P', 48}, {'S', 40}}, "PS", 'S'},
        {I | V | S | P, {{'P', 40}, {'S', 40}, {'4', 32}, {'I', 32}}, "PS4I", '4'},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.tried);
        Client c(32, 16);
        ASSERT_NE(c.s, nullptr);
        set_candidates(c, k.types);
        c.cost = [&](const KRMPVEncContext *s) { return k.bits.at(kind_of(s)); };
        ASSERT_EQ(c.run(), 0);

        const size_t n = std::strlen(k.tried);
        ASSERT_EQ(c.coded.size(), 2 * n);
        std::vector<uint8_t> expected;
        int winner_bits = 0;
        for (int mb = 0; mb < 2; mb++) {
            std::string order;
            const Coded *win = nullptr;
            for (size_t t = 0; t < n; t++) {
                const Coded &cd = c.coded[mb * n + t];
                order += kind_of(cd);
                if (kind_of(cd) == k.winner && !win)
                    win = &cd;
            }
            EXPECT_EQ(order, k.tried);
            ASSERT_NE(win, nullptr);
            const std::vector<uint8_t> b = Client::bytes_of(*win);
            expected.insert(expected.end(), b.begin(), b.end());
            winner_bits += win->bits;
        }
        // Only the winners' bits reach the slice writer, and only their
        // statistics survive.
        EXPECT_EQ(put_bits_count(&c.s->pb), (int)expected.size() * 8);
        EXPECT_EQ(std::vector<uint8_t>(c.out.begin(), c.out.begin() + (long)expected.size()),
                  expected);
        EXPECT_EQ(c.s->i_tex_bits + c.s->p_tex_bits, winner_bits);
        EXPECT_EQ(c.s->i_count, k.winner == 'I' ? 2 : 0);
        EXPECT_EQ(c.s->c.mb_intra, k.winner == 'I');
        EXPECT_EQ(c.s->c.mbintra_table[c.xy(1, 0)], (k.types & I) ? 1 : 0);
        const bool zeroed = c.s->p_mv_table[c.xy(1, 0)][0] == 0;
        EXPECT_EQ(zeroed, k.winner == 'I');
    }
}

// Under each decision the winner's reconstruction reaches the picture
// whether it was coded first (in the picture) or later (in the scratch
// area): the picture equals that of coding the winner alone.
TEST(MpegVideoEncSlice, WinnersReconstructionReachesThePicture)
{
    struct Case {
        int mbd, inter_bits, intra_bits;
        char winner;
    };
    const int simple = KR_MB_DECISION_SIMPLE, bits = KR_MB_DECISION_BITS,
              rd = KR_MB_DECISION_RD;
    const Case cases[] = {{rd, 24, 800, 'P'},     {rd, 800, 24, 'I'},
                          {bits, 24, 800, 'P'},   {bits, 800, 24, 'I'},
                          {simple, 24, 800, 'P'}, {simple, 800, 24, 'I'}};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.mbd << " " << k.winner);
        std::vector<uint8_t> pictures[2];
        for (int alone = 0; alone < 2; alone++) {
            Client c(32, 32, k.mbd);
            ASSERT_NE(c.s, nullptr);
            fill_moving(c);
            set_candidates(c, alone ? (k.winner == 'I' ? KR_MB_CAND_INTRA : KR_MB_CAND_INTER)
                                    : KR_MB_CAND_INTER | KR_MB_CAND_INTRA);
            c.cost = [&](const KRMPVEncContext *s) {
                return kind_of(s) == 'I' ? k.intra_bits : k.inter_bits;
            };
            ASSERT_EQ(c.run(), 0);
            for (int p = 0; p < 3; p++)
                for (int y = 0; y < (p ? 16 : 32); y++) {
                    const uint8_t *row = c.rec->data[p] + y * c.rec->linesize[p];
                    pictures[alone].insert(pictures[alone].end(), row, row + (p ? 16 : 32));
                }
            if (!alone) {
                EXPECT_EQ(kind_of(c.s), k.winner);
            }
        }
        EXPECT_EQ(pictures[0], pictures[1]);
    }
}

// Under the rate-distortion decision the distortion counts: an exact
// prediction beats intra at a few more bits when lambda is small, and
// loses when lambda makes those bits dear.
TEST(MpegVideoEncSlice, DistortionWeighsAgainstBitsByLambda)
{
    struct Case {
        int lambda;
        char winner;
    };
    for (const Case &k : {Case{118, 'P'}, Case{3000, 'I'}}) {
        SCOPED_TRACE(k.lambda);
        // The first macroblock, whose exact prediction lies in the picture.
        Client c(32, 16, KR_MB_DECISION_RD);
        ASSERT_NE(c.s, nullptr);
        fill_moving(c);
        set_candidates(c, KR_MB_CAND_INTER | KR_MB_CAND_INTRA);
        c.s->p_mv_table[0][0] = 4; // the exact vector
        c.s->p_mv_table[0][1] = 0;
        c.set_lambda(k.lambda);
        c.cost = [](const KRMPVEncContext *s) { return kind_of(s) == 'I' ? 64 : 128; };
        ASSERT_EQ(c.run(), 0);
        EXPECT_EQ((c.out[0] & 0x80) ? 'I' : 'P', k.winner);
    }
}

TEST(MpegVideoEncSlice, QuantiserSearchTriesItsDeltasWithinLimits)
{
    struct Case {
        int pict_type, qmin, qmax, target;
        std::vector<int> tried;
        int result;
    };
    const int Pt = KR_PICTURE_TYPE_P, Bt = KR_PICTURE_TYPE_B;
    const Case cases[] = {
        {Pt, 2, 31, 10, {8, 7, 9, 6, 10}, 10},
        {Bt, 2, 31, 10, {8, 6, 10}, 10},
        {Pt, 2, 9, 10, {8, 7, 9, 6}, 9},
        {Pt, 8, 31, 6, {8, 9, 10}, 8},
        {Pt, 2, 31, 8, {8, 7, 9, 6, 10}, 8},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.pict_type << " " << k.qmin << ".." << k.qmax);
        Client c(16, 16, KR_MB_DECISION_RD);
        ASSERT_NE(c.s, nullptr);
        Client::fill(c.src, 0, [](int, int) { return 128; });
        c.s->c.pict_type = k.pict_type;
        c.e.ctx->qmin = k.qmin;
        c.e.ctx->qmax = k.qmax;
        c.s->mpv_flags = KR_MPV_FLAG_QP_RD;
        set_candidates(c, KR_MB_CAND_INTRA);
        c.cost = [&](const KRMPVEncContext *s) { return 8 + 8 * std::abs(s->c.qscale - k.target); };
        ASSERT_EQ(c.run(), 0);
        std::vector<int> tried;
        for (const Coded &cd : c.coded)
            tried.push_back(cd.qscale);
        EXPECT_EQ(tried, k.tried);
        EXPECT_EQ(c.s->c.qscale, k.result);
        EXPECT_EQ(c.qscale_table[0], k.result);
        EXPECT_EQ(c.out[0] & 7, k.result & 7);
    }
}

// With skip_rd an inter winner is tried once more with no residual; it
// wins when that is cheaper.
TEST(MpegVideoEncSlice, ResidualSkipTrial)
{
    struct Case {
        int skipped_bits;
        bool skip_wins;
    };
    for (const Case &k : {Case{16, true}, Case{800, false}}) {
        SCOPED_TRACE(k.skipped_bits);
        Client c(16, 16, KR_MB_DECISION_BITS);
        ASSERT_NE(c.s, nullptr);
        fill_moving(c);
        c.s->mpv_flags = KR_MPV_FLAG_SKIP_RD;
        set_candidates(c, KR_MB_CAND_INTER | KR_MB_CAND_INTRA);
        c.cost = [&](const KRMPVEncContext *s) {
            if (s->skipdct)
                return k.skipped_bits;
            return kind_of(s) == 'I' ? 400 : 200;
        };
        ASSERT_EQ(c.run(), 0);
        ASSERT_EQ(c.coded.size(), 3u);
        const Coded &last = c.coded[2];
        EXPECT_EQ(last.skipdct, 1);
        EXPECT_EQ(kind_of(last), 'P');
        EXPECT_EQ(last.motion_x, 4);
        EXPECT_EQ(last.motion_y, 2);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(last.last_index[i], -1) << i;
        EXPECT_EQ(put_bits_count(&c.s->pb), k.skip_wins ? 16 : 200);
        EXPECT_EQ(c.s->skipdct, 0);
        bool empty = true;
        for (int i = 0; i < 6; i++)
            empty &= c.s->c.block_last_index[i] == -1;
        EXPECT_EQ(empty, k.skip_wins);
    }
    // No residual-skip trial after an intra winner.
    Client c(16, 16, KR_MB_DECISION_BITS);
    fill_moving(c);
    c.s->mpv_flags = KR_MPV_FLAG_SKIP_RD;
    set_candidates(c, KR_MB_CAND_INTER | KR_MB_CAND_INTRA);
    c.cost = [](const KRMPVEncContext *s) { return kind_of(s) == 'I' ? 100 : 200; };
    ASSERT_EQ(c.run(), 0);
    EXPECT_EQ(c.coded.size(), 2u);
}

// Where slices start in slice mode, by codec identity. The block coder
// sees the first-slice-line flag set on a row's first macroblock exactly
// when a slice starts there; and with an error rate of 100 every packet
// that ends at a slice start is dropped except the picture's first, so
// the bytes kept tell how often slices start within rows too.
TEST(MpegVideoEncSlice, ResynchronisationRulesByCodec)
{
    struct Case {
        const char *name;
        NXCodecID codec;
        int ps, skip_run, gob_height, slice_structured;
        const char *row_starts; // rows 1..3 of a 3 x 4 picture: 1 = new slice
        int kept_bytes;         // of 12 macroblocks of 2 bytes
    };
    const Case cases[] = {
        {"mjpeg", NX_CODEC_ID_MJPEG, 0, 0, 0, 0, "111", 12},
        {"mpeg2", NX_CODEC_ID_MPEG2VIDEO, 0, 0, 0, 0, "111", 12},
        {"mpeg2 skip run", NX_CODEC_ID_MPEG2VIDEO, 0, 1, 0, 0, "000", 24},
        {"mpeg1", NX_CODEC_ID_MPEG1VIDEO, 0, 0, 0, 0, "000", 24},
        {"mpeg1 ps", NX_CODEC_ID_MPEG1VIDEO, 1, 0, 0, 0, "111", 4},
        {"h263 gob 2", NX_CODEC_ID_H263, 1, 0, 2, 0, "010", 24},
        {"h263 no gob height", NX_CODEC_ID_H263, 1, 0, 0, 0, "111", 12},
        {"h263p slice structured", NX_CODEC_ID_H263P, 1, 0, 2, 1, "111", 4},
        {"mpeg4 ps", NX_CODEC_ID_MPEG4, 1, 0, 0, 0, "111", 4},
        {"amv", NX_CODEC_ID_AMV, 0, 0, 0, 0, "000", 24},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Client c(48, 64);
        ASSERT_NE(c.s, nullptr);
        c.s->c.codec_id = k.codec;
        c.s->rtp_mode = 1;
        c.s->rtp_payload_size = k.ps;
        c.s->gob_index = k.gob_height;
        c.s->h263_slice_structured = k.slice_structured;
        c.s->error_rate = 100;
        const int skip_run = k.skip_run;
        c.cost = [skip_run](const KRMPVEncContext *s) {
            const_cast<KRMPVEncContext *>(s)->mb_skip_run = skip_run;
            return 16;
        };
        ASSERT_EQ(c.run(), 0);
        ASSERT_EQ(c.coded.size(), 12u);
        std::string rows;
        for (const Coded &cd : c.coded)
            if (cd.mb_x == 0 && cd.mb_y > 0)
                rows += cd.first_slice_line ? '1' : '0';
        EXPECT_EQ(rows, k.row_starts);
        EXPECT_EQ(put_bits_count(&c.s->pb), 8 * k.kept_bytes);
    }
}

} // namespace
