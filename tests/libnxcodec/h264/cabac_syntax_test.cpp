// H.264 CABAC syntax elements decoded from bins written by a model encoder:
// reference indices, motion-vector differences, intra macroblock types,
// and residual blocks with their significance maps and levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "libnxcodec/cabac_functions.h"
#include "libnxcodec/h264/cabac.h"
#include "libnxcodec/h264/h264dsp.h"
#include "tests/libnxcodec/cabac_model.h"
#include "tests/support/log_capture.h"

namespace {

// Encodes chosen bins with a model arithmetic encoder and checks that the decoder's CABAC
// functions read the intended values back. BinWriter pairs a slice context with encoder contexts
// that start from the same state, and ResidualBench adds the parameter sets, scans and scaling
// factors a whole residual needs. Bins have to be written in the order the decoder reads them, and
// start() then closes the stream and opens the engine on it. Many tests finish by decoding the
// terminate bin that start() wrote, which shows that the decoder consumed the bins before it and
// no more.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

// A zero-filled slice context whose context states all start at one value,
// with a model encoder whose contexts mirror them.
struct BinWriter {
    // State 60 packs pStateIdx 30 with most probable symbol 0. Both sides must begin equal, since
    // encoder and decoder adapt their contexts bin by bin and one difference would desynchronise
    // the rest.
    explicit BinWriter(uint8_t initial_state = 60)
        : sl(static_cast<KRH264SliceContext *>(calloc(1, sizeof(KRH264SliceContext))))
    {
        std::memset(sl->cabac_state, initial_state, sizeof(sl->cabac_state));
        for (auto &c : ctx)
            c = cabac_model_context(initial_state);
    }
    void decision(int ctx_index, int bin) { enc.decision(ctx[ctx_index], bin); }
    void bypass(int bin) { enc.bypass(bin); }
    void terminate(int bin) { enc.terminate(bin); }
    // Ends the bins and starts the slice's engine on them.
    void start()
    {
        // The terminate bin ends the arithmetic code, so bytes() is taken only after it. The
        // engine is given the length without the padding. The buffer is a member because decoding
        // goes on reading it after this function returns.
        enc.terminate(1);
        data = enc.bytes();
        data.resize(data.size() + 8); // padding, as after a NAL unit
        ASSERT_EQ(kr_init_cabac_decoder(&sl->cabac, data.data(), (int)enc.bytes().size()), 0);
    }

    std::unique_ptr<KRH264SliceContext, FreeDeleter> sl;
    CabacModelEncoder enc;
    CabacModelContext ctx[1024];
    std::vector<uint8_t> data;
};

// The grid is 8 entries wide, so scan8 - 1 is the left neighbour and scan8 - 8 the one above. A
// left reference above 0 adds 1 to the first context and a top one adds 2, hence 54 + 1 = 55 here.
TEST(H264CabacRefIdx, ContextsAndValue)
{
    BinWriter w;
    w.sl->slice_type_base = KR_H264_SLICE_P;
    // Left neighbour reference 1, top 0: increment 1.
    w.sl->ref_grid[0][kr_h264_scan8[0] - 1] = 1;
    w.sl->ref_grid[0][kr_h264_scan8[0] - 8] = 0;
    // Index 3: bins 1 1 1 0 on contexts 55, 58, 59, 59.
    w.decision(55, 1);
    w.decision(58, 1);
    w.decision(59, 1);
    w.decision(59, 0);
    w.start();
    EXPECT_EQ(kr_h264_decode_ref_idx(w.sl.get(), 0, 0), 3);
    EXPECT_NE(kr_cabac_decode_terminate(&w.sl->cabac), 0);
}

TEST(H264CabacRefIdx, DirectNeighboursDoNotCountInBSlices)
{
    BinWriter w;
    w.sl->slice_type_base = KR_H264_SLICE_B;
    w.sl->ref_grid[1][kr_h264_scan8[0] - 1] = 2;
    w.sl->ref_grid[1][kr_h264_scan8[0] - 8] = 2;
    // Both neighbours have reference 2, so without this flag the first bin would use context 54 +
    // 1 + 2 = 57 instead of 56.
    w.sl->direct_grid[kr_h264_scan8[0] - 1] = 0x80; // direct left neighbour
    w.decision(56, 0); // top counts 2, left 0
    w.start();
    EXPECT_EQ(kr_h264_decode_ref_idx(w.sl.get(), 1, 0), 0);
    EXPECT_NE(kr_cabac_decode_terminate(&w.sl->cabac), 0);
}

TEST(H264CabacRefIdx, ThirtyTwoOneBinsGiveMinusOne)
{
    BinWriter w;
    w.sl->slice_type_base = KR_H264_SLICE_P;
    w.decision(54, 1);
    w.decision(58, 1);
    for (int i = 2; i < 32; i++)
        w.decision(59, 1);
    // No closing 0 is written: the decoder has to give up after the 32nd one, and the terminate
    // check below shows that it reads no further.
    w.start();
    EXPECT_EQ(kr_h264_decode_ref_idx(w.sl.get(), 0, 0), -1);
    EXPECT_NE(kr_cabac_decode_terminate(&w.sl->cabac), 0);
}

// Writes one mvd component as the syntax codes it.
void write_mvd(BinWriter &w, int ctx_base, int amvd, int value)
{
    const int mag = std::abs(value);
    // The first bin tells zero from nonzero. Its context is the base for amvd 0 to 2, base + 1 for
    // 3 to 32 and base + 2 from 33 on. A zero ends here, without a sign.
    w.decision(ctx_base + (amvd >= 3) + (amvd >= 33), mag != 0);
    if (!mag)
        return;
    const int ctx_inc[8] = {3, 4, 5, 6, 6, 6, 6, 6};
    // The unary part stops at 9. Magnitude 5 writes four more ones on increments 3, 4, 5, 6 and
    // then a 0 on 6; magnitude 9 or more writes eight ones and no 0, which leads into the escape.
    const int prefix = mag < 9 ? mag : 9;
    for (int i = 1; i < prefix; i++)
        w.decision(ctx_base + ctx_inc[i - 1], 1);
    if (mag < 9) {
        w.decision(ctx_base + ctx_inc[mag - 1], 0);
    } else {
        // Exp-Golomb of order 3 of mag - 9.
        int rest = mag - 9;
        int k = 3;
        // Each 1 takes 2^k off the rest and raises k. For magnitude 69 the rest goes 60, 52, 36, 4
        // while k goes from 3 to 6; then come a 0 and the 4 in six bits.
        while (rest >= (1 << k)) {
            w.bypass(1);
            rest -= 1 << k;
            k++;
        }
        w.bypass(0);
        while (k--)
            w.bypass((rest >> k) & 1);
    }
    w.bypass(value < 0);
}

// stored is the magnitude the decoder hands back beside the value, capped at 70. The cap cannot
// change a later context choice, as 70 is already past the threshold of 33.
struct MvdCase {
    int amvd;
    int value;
    int stored;
};

class H264CabacMvd : public ::testing::TestWithParam<MvdCase> {};

TEST_P(H264CabacMvd, ValueAndStoredMagnitude)
{
    const MvdCase c = GetParam();
    BinWriter w;
    write_mvd(w, 47, c.amvd, c.value);
    w.start();
    // Starting at -1 shows up a decoder that leaves the magnitude unwritten, also for value 0.
    int magnitude = -1;
    EXPECT_EQ(kr_h264_decode_cabac_mb_mvd(w.sl.get(), 47, c.amvd, &magnitude), c.value);
    EXPECT_EQ(magnitude, c.stored);
    EXPECT_NE(kr_cabac_decode_terminate(&w.sl->cabac), 0);
}

// The cases sit on both sides of the limits: amvd 2 and 3, 32 and 33; magnitudes 8 and 9 around
// the escape; 69, 70 and 100 around the cap.
const MvdCase kMvdCases[] = {
    {0, 0, 0},   {2, 1, 1},      {3, -1, 1},    {33, 5, 5},         {32, -8, 8},
    {0, 9, 9},   {5, -10, 10},   {0, 69, 69},   {40, 100, 70},      {1, -100, 70},
    {0, 70, 70}, {0, 4000, 70},  {0, -65536, 70},
};

INSTANTIATE_TEST_SUITE_P(Cases, H264CabacMvd, ::testing::ValuesIn(kMvdCases),
                         [](const ::testing::TestParamInfo<MvdCase> &info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the sign is spelled out, and each name must be unique.
                             const MvdCase &c = info.param;
                             return "amvd" + std::to_string(c.amvd) + "_" +
                                    (c.value < 0 ? "minus" : "plus") +
                                    std::to_string(std::abs(c.value));
                         });

TEST(H264CabacMvd, OverlongEscapeOverflows)
{
    BinWriter w;
    w.decision(40, 1);
    for (int i = 0; i < 8; i++)
        w.decision(40 + (i < 3 ? 3 + i : 6), 1);
    // After the full unary part, 30 ones keep the escape prefix from ending. The decoder stops
    // partway and returns INT_MIN, so no terminate bin is checked here.
    for (int i = 0; i < 30; i++)
        w.bypass(1);
    w.start();
    LogCapture log;
    int magnitude = 0;
    EXPECT_EQ(kr_h264_decode_cabac_mb_mvd(w.sl.get(), 40, 0, &magnitude), INT_MIN);
    EXPECT_TRUE(log.contains("overflow in decode_cabac_mb_mvd\n"));
}

TEST(H264CabacIntraType, SliceAndSuffixContexts)
{
    // I slice: 16x16 with luma pattern, chroma pattern 2, mode 3.
    {
        BinWriter w;
        // In order, the bins say: not 4x4 or 8x8 intra, not I_PCM, luma coded, chroma coded,
        // chroma pattern 2, and mode bits 1 1. The type is 1 + 12 + 4 * 2 + 3 = 24.
        w.decision(3, 1);
        w.terminate(0);
        w.decision(3 + 3, 1);
        w.decision(3 + 4, 1);
        w.decision(3 + 5, 1);
        w.decision(3 + 6, 1);
        w.decision(3 + 7, 1);
        w.start();
        EXPECT_EQ(kr_h264_decode_intra_mb_type(w.sl.get(), 3, 1), 1 + 12 + 8 + 3);
    }
    // P-slice suffix: I_PCM.
    {
        BinWriter w;
        w.decision(17, 1);
        w.terminate(1);
        // start() is not used because it would add a second terminate bin; the one that signals
        // I_PCM already ends the stream.
        w.data = w.enc.bytes();
        w.data.resize(w.data.size() + 8);
        ASSERT_EQ(kr_init_cabac_decoder(&w.sl->cabac, w.data.data(), (int)w.enc.bytes().size()),
                  0);
        EXPECT_EQ(kr_h264_decode_intra_mb_type(w.sl.get(), 17, 0), 25);
    }
    // B-slice suffix: chroma pattern 1, mode 2, contexts 32+1, 32+2, 32+2, 32+3.
    {
        BinWriter w;
        w.decision(32, 1);
        w.terminate(0);
        // Luma 0 adds nothing, chroma bins 1 0 give pattern 1 and mode bits 1 0 give 2, so the
        // type is 1 + 4 + 2 = 7. In the suffix form the two chroma bins share a context, as do the
        // two mode bits.
        w.decision(33, 0);
        w.decision(34, 1);
        w.decision(34, 0);
        w.decision(35, 1);
        w.decision(35, 0);
        w.start();
        EXPECT_EQ(kr_h264_decode_intra_mb_type(w.sl.get(), 32, 0), 1 + 4 + 2);
    }
}

TEST(H264CabacSignificance, FullBlockAndInferredLast)
{
    // Every flag set and no last flag: position max - 1 is inferred.
    BinWriter w;
    // A last flag directly follows each significant flag. Position 15 has no bins at all: with no
    // last flag set before it, it must be the last coefficient.
    for (int i = 0; i < 15; i++) {
        w.decision(134 + i, 1);
        w.decision(195 + i, 0);
    }
    w.start();
    uint8_t pos[64];
    // The final argument is the distance from the significance contexts to the last-flag contexts,
    // 195 - 134 = 61.
    const int n = kr_h264_decode_significance(&w.sl->cabac, 16, w.sl->cabac_state + 134, pos,
                                              195 - 134);
    ASSERT_EQ(n, 16);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(pos[i], i);
    EXPECT_NE(kr_cabac_decode_terminate(&w.sl->cabac), 0);
}

TEST(H264CabacSignificance, AcBlockInfersPosition14)
{
    BinWriter w;
    for (int i = 0; i < 14; i++)
        w.decision(120 + i, i == 13);
    // Only position 13 is significant, so it alone has a last flag. That flag is 0, which leaves
    // 14, the end of a 15-coefficient block, to be inferred.
    w.decision(181 + 13, 0);
    w.start();
    uint8_t pos[64];
    const int n = kr_h264_decode_significance(&w.sl->cabac, 15, w.sl->cabac_state + 120, pos,
                                              181 - 120);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(pos[0], 13);
    EXPECT_EQ(pos[1], 14);
}

} // namespace

namespace {

// A residual of one coded 4x4 luma block (block 0 of an inter 16x16
// macroblock, luma pattern 1, no chroma) written bin by bin, decoded into
// a context whose inter luma factors are all 64, so that stored values are
// the levels themselves.
struct ResidualBench {
    ResidualBench()
        : h(static_cast<KRH264Context *>(calloc(1, sizeof(KRH264Context)))),
          sps(static_cast<KRH264SPS *>(calloc(1, sizeof(KRH264SPS)))),
          pps(static_cast<KRH264PPS *>(calloc(1, sizeof(KRH264PPS))))
    {
        sps->chroma_format_idc = 1;
        sps->bit_depth_luma = 8;
        // The six lists point into one flat vector, which must not be resized afterwards. Its
        // member initialiser has already run when this body starts.
        for (int list = 0; list < 6; list++)
            pps->dequant4_lists[list] =
                reinterpret_cast<uint32_t (*)[16]>(&dequant4[list * KR_H264_QP_ROWS * 16]);
        h->ps.active_sps = sps.get();
        h->ps.active_pps = pps.get();
        // With an identity scan, a coefficient's index in the output equals its position in the
        // bins. Both tables are filled, so it does not matter which one the decoder picks.
        for (int i = 0; i < 16; i++)
            h->scan4x4_frame[i] = h->scan4x4_frame_lossless[i] = (uint8_t)i;
        // This points into the bench itself, so the object must not be moved or copied.
        h->mb_cbp = &cbp_word;
        w.sl->qp = 26;
    }

    // Writes the block: significance of the given positions, then the
    // levels last first, as the syntax codes them.
    void write_block(const std::vector<int> &positions, const std::vector<int> &levels)
    {
        // positions must be ascending and not empty, with one level for each.
        w.decision(93, 1); // coded_block_flag, neighbours empty
        const int last = positions.back();
        // Nothing is written after the last position, and position 15 gets no flags because it is
        // inferred.
        for (int i = 0; i < 15 && i <= last; i++) {
            const bool sig = std::find(positions.begin(), positions.end(), i) != positions.end();
            w.decision(134 + i, sig);
            if (sig)
                w.decision(195 + i, i == last);
        }
        // States 0 to 3 count the ones seen so far and 4 to 7 the larger levels. For 1, -2, 14,
        // -15, 300, coded from the back, s runs 0, 4, 5, 6, 7: 300 uses contexts 247 + 1 and 247 +
        // 5, then -15 uses 247 + 0 and 247 + 6.
        static const int first_inc[8] = {1, 2, 3, 4, 0, 0, 0, 0};
        static const int later_inc[8] = {5, 5, 5, 5, 6, 7, 8, 9};
        static const int after_one[8] = {1, 2, 3, 3, 4, 5, 6, 7};
        static const int after_more[8] = {4, 4, 4, 4, 5, 6, 7, 7};
        int s = 0;
        for (size_t k = levels.size(); k-- > 0;) {
            const int mag = std::abs(levels[k]);
            w.decision(247 + first_inc[s], mag > 1);
            if (mag > 1) {
                const int later = 247 + later_inc[s];
                // Truncated unary: a 1 for each step up to 15, a 0 below it.
                for (int m = 2; m < 15; m++) {
                    // Magnitude 2 writes a single 0, 14 writes twelve ones and a 0, and 15 or more
                    // writes thirteen ones with no 0.
                    w.decision(later, m < mag);
                    if (m >= mag)
                        break;
                }
                if (mag >= 15) {
                    // Exp-Golomb of order 0 of mag - 15, prefix capped at 23.
                    const uint32_t v = (uint32_t)(mag - 15) + 1;
                    // v is at least 1, as __builtin_clz needs. For level 300, v is 286 and j is 8:
                    // eight ones, a 0, then the low eight bits, 30. The top bit is implied by the
                    // prefix.
                    int j = 31 - __builtin_clz(v);
                    for (int i = 0; i < j; i++)
                        w.bypass(1);
                    w.bypass(0);
                    for (int i = j - 1; i >= 0; i--)
                        w.bypass((v >> i) & 1);
                }
                s = after_more[s];
            } else {
                s = after_one[s];
            }
            w.bypass(levels[k] < 0);
        }
        // Blocks 1-3 uncoded; their flags' contexts see block 0 (coded) on
        // the left of block 1 and above block 2.
        w.decision(94, 0);
        w.decision(95, 0);
        // Block 3 has the uncoded blocks 2 and 1 as its left and top neighbours, so it is back at
        // increment 0.
        w.decision(93, 0);
    }

    // Call this once, after all writing, since it closes the stream. With pixel_shift 0 the
    // coefficients are read back as 16-bit values, with 1 as 32-bit values.
    void decode(int pixel_shift)
    {
        h->pixel_shift = pixel_shift;
        w.start();
        kr_h264_decode_cabac_residual(h.get(), w.sl.get(), kInter16x16, 1);
        EXPECT_NE(kr_cabac_decode_terminate(&w.sl->cabac), 0);
    }

    static constexpr uint32_t kInter16x16 = 0x1008;
    BinWriter w;
    std::unique_ptr<KRH264Context, FreeDeleter> h;
    std::unique_ptr<KRH264SPS, FreeDeleter> sps;
    std::unique_ptr<KRH264PPS, FreeDeleter> pps;
    std::vector<uint32_t> dequant4 = std::vector<uint32_t>(6 * KR_H264_QP_ROWS * 16, 64);
    uint16_t cbp_word = 0;
};

TEST(H264CabacResidual, LevelsPrefixEscapeAndSigns)
{
    ResidualBench b;
    // Positions 0, 2, 5, 9, 13 with levels 1, -2, 14, -15, 300.
    b.write_block({0, 2, 5, 9, 13}, {1, -2, 14, -15, 300});
    b.decode(0);
    const int16_t *c = b.w.sl->mb_coeffs;
    EXPECT_EQ(c[0], 1);
    EXPECT_EQ(c[2], -2);
    EXPECT_EQ(c[5], 14);
    EXPECT_EQ(c[9], -15);
    EXPECT_EQ(c[13], 300);
    EXPECT_EQ(c[1] | c[3] | c[4] | c[15], 0);
    // The grid holds the number of coefficients in the block, not a mere coded flag.
    EXPECT_EQ(b.w.sl->nnz_grid[kr_h264_scan8[0]], 5);
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(b.w.sl->nnz_grid[kr_h264_scan8[i]], 0);
}

TEST(H264CabacResidual, EscapePrefixStopsAtTwentyThree)
{
    ResidualBench b;
    b.w.decision(93, 1);
    b.w.decision(134, 1); // position 0, the last
    b.w.decision(195, 1);
    b.w.decision(247 + 1, 1);
    for (int i = 0; i < 13; i++)
        b.w.decision(247 + 5, 1);
    for (int i = 0; i < 24; i++) // the 24th is read and ignored
        b.w.bypass(1);
    for (int i = 0; i < 23; i++)
        b.w.bypass(1);
    b.w.bypass(0); // sign
    b.w.decision(94, 0);
    b.w.decision(95, 0);
    b.w.decision(93, 0);
    // The result needs more than 16 bits, hence pixel_shift 1. A prefix of 23 and 23 one bits make
    // v = 2^24 - 1, and the level is v + 14.
    b.decode(1);
    const int32_t *c = reinterpret_cast<const int32_t *>(b.w.sl->mb_coeffs);
    EXPECT_EQ(c[0], (1 << 24) - 1 + 14);
}

TEST(H264CabacResidual, SixteenBitStoreTruncatesThirtyTwoBitKeeps)
{
    for (int pixel_shift = 0; pixel_shift < 2; pixel_shift++) {
        ResidualBench b;
        b.write_block({3}, {-40000});
        b.decode(pixel_shift);
        if (pixel_shift) {
            const int32_t *c = reinterpret_cast<const int32_t *>(b.w.sl->mb_coeffs);
            EXPECT_EQ(c[3], -40000);
        } else {
            // -40000 wraps to 25536 in 16 bits.
            EXPECT_EQ(b.w.sl->mb_coeffs[3], (int16_t)-40000);
        }
    }
}

} // namespace
