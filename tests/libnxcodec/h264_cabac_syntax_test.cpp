// H.264 CABAC syntax elements decoded from bins written by a model encoder:
// reference indices, motion-vector differences, intra macroblock types,
// and residual blocks with their significance maps and levels.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "libnxcodec/cabac_functions.h"
#include "libnxcodec/h264_cabac.h"
#include "libnxcodec/h264dsp.h"
#include "tests/libnxcodec/cabac_model.h"
#include "tests/support/log_capture.h"

namespace {

// Checks the CABAC syntax decoders by writing known bins with a model encoder and decoding them
// again. Each test fills in the neighbour data it needs, writes bins on the context numbers it
// expects, starts the slice's engine on the bytes and compares the result. Because the model
// adapts its contexts as it codes, a decoder that picks another context can drift away from the
// written bins. Many tests finish by decoding the terminate bin, which shows that exactly the
// written bins were consumed.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

// A zero-filled slice context whose context states all start at one value,
// with a model encoder whose contexts mirror them.
struct BinWriter {
    // Both sides must begin with equal context states, since each coded bin depends on the state
    // left by the earlier ones. The zeroed context also means that neighbour references read as 0
    // until a test sets them.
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
        // This closing terminate bin is what the tests decode last to prove that no bin was
        // skipped or read twice.
        enc.terminate(1);
        data = enc.bytes();
        data.resize(data.size() + 8); // padding, as after a NAL unit
        // The size passed leaves out the 8 padding bytes. The bytes sit in a member so that they
        // outlive this call while the engine reads them.
        ASSERT_EQ(kr_init_cabac_decoder(&sl->cabac, data.data(), (int)enc.bytes().size()), 0);
    }

    std::unique_ptr<KRH264SliceContext, FreeDeleter> sl;
    CabacModelEncoder enc;
    CabacModelContext ctx[1024];
    std::vector<uint8_t> data;
};

TEST(H264CabacRefIdx, ContextsAndValue)
{
    BinWriter w;
    w.sl->slice_type_base = KR_H264_SLICE_P;
    // Left neighbour reference 1, top 0: increment 1.
    w.sl->ref_grid[0][kr_h264_scan8[0] - 1] = 1;
    // The grid is 8 cells wide, so -1 is the left neighbour and -8 the one above. Only a reference
    // above 0 counts: left adds 1, top adds 2, giving context 54 + 1 = 55 here.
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
    // The left reference is 2 but its block is direct, so it adds nothing. Top alone adds 2, hence
    // context 54 + 2 = 56.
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
    // Together with the two bins above this makes 32 ones and no closing zero. The terminate check
    // below then shows that the decoder gives up right after the 32nd.
    for (int i = 2; i < 32; i++)
        w.decision(59, 1);
    w.start();
    EXPECT_EQ(kr_h264_decode_ref_idx(w.sl.get(), 0, 0), -1);
    EXPECT_NE(kr_cabac_decode_terminate(&w.sl->cabac), 0);
}

// Writes one mvd component as the syntax codes it.
void write_mvd(BinWriter &w, int ctx_base, int amvd, int value)
{
    const int mag = std::abs(value);
    // The neighbour sum picks the first context: 0 to 2 uses the base, 3 to 32 the base + 1, and
    // 33 or more the base + 2.
    w.decision(ctx_base + (amvd >= 3) + (amvd >= 33), mag != 0);
    if (!mag)
        return;
    const int ctx_inc[8] = {3, 4, 5, 6, 6, 6, 6, 6};
    // The prefix is unary and stops at 9 ones. Magnitude 8 is eight ones and a zero; 9 and above
    // is nine ones without a zero, followed by the escape.
    const int prefix = mag < 9 ? mag : 9;
    for (int i = 1; i < prefix; i++)
        w.decision(ctx_base + ctx_inc[i - 1], 1);
    if (mag < 9) {
        w.decision(ctx_base + ctx_inc[mag - 1], 0);
    } else {
        // Exp-Golomb of order 3 of mag - 9.
        int rest = mag - 9;
        int k = 3;
        // For magnitude 100 the rest is 91: subtracting 8, 16 and 32 writes three ones and leaves
        // 35 with k = 6. A zero follows, then 35 in six bits, highest first.
        while (rest >= (1 << k)) {
            w.bypass(1);
            rest -= 1 << k;
            k++;
        }
        w.bypass(0);
        while (k--)
            w.bypass((rest >> k) & 1);
    }
    // The sign comes last, and a zero value has returned before it, so zero carries no sign bin.
    w.bypass(value < 0);
}

// The stored magnitude is the absolute value capped at 70, so 69 stays 69 while 100 and 4000 both
// give 70.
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
    // Starts at -1, which no case expects, so a decoder that leaves it unwritten fails even for
    // value 0.
    int magnitude = -1;
    EXPECT_EQ(kr_h264_decode_cabac_mb_mvd(w.sl.get(), 47, c.amvd, &magnitude), c.value);
    EXPECT_EQ(magnitude, c.stored);
    EXPECT_NE(kr_cabac_decode_terminate(&w.sl->cabac), 0);
}

// The sums 2, 3, 32 and 33 lie on both sides of the context thresholds, the values 8 and 9 on both
// sides of the escape, and 69 and 70 around the cap.
const MvdCase kMvdCases[] = {
    {0, 0, 0},   {2, 1, 1},      {3, -1, 1},    {33, 5, 5},         {32, -8, 8},
    {0, 9, 9},   {5, -10, 10},   {0, 69, 69},   {40, 100, 70},      {1, -100, 70},
    {0, 70, 70}, {0, 4000, 70},  {0, -65536, 70},
};

INSTANTIATE_TEST_SUITE_P(Cases, H264CabacMvd, ::testing::ValuesIn(kMvdCases),
                         [](const ::testing::TestParamInfo<MvdCase> &info) {
                             const MvdCase &c = info.param;
                             // Test names may hold only letters, digits and underscores, so the
                             // sign is spelled out.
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
    // Thirty ones push the escape's order far beyond what any real difference needs. The decoder
    // must report this with INT_MIN and a log line, so no terminate bin is checked afterwards.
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
        w.decision(3, 1);
        w.terminate(0);
        w.decision(3 + 3, 1);
        w.decision(3 + 4, 1);
        w.decision(3 + 5, 1);
        w.decision(3 + 6, 1);
        w.decision(3 + 7, 1);
        w.start();
        // The type is 1, plus 12 for luma, plus 8 for chroma pattern 2, plus the mode: 24 in all.
        EXPECT_EQ(kr_h264_decode_intra_mb_type(w.sl.get(), 3, 1), 1 + 12 + 8 + 3);
    }
    // P-slice suffix: I_PCM.
    {
        BinWriter w;
        w.decision(17, 1);
        w.terminate(1);
        // The terminate bin that signals I_PCM already ends the bins, so start() is not used here:
        // it would write a second one.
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
    for (int i = 0; i < 15; i++) {
        w.decision(134 + i, 1);
        w.decision(195 + i, 0);
    }
    w.start();
    uint8_t pos[64];
    // The last argument is the distance from a position's significance context to its last-flag
    // context, here 61.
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
    // Only position 13 is significant, and a last flag follows only a significant position, so one
    // is written. As it is 0 and the block has 15 positions, position 14 must be significant
    // without a flag.
    for (int i = 0; i < 14; i++)
        w.decision(120 + i, i == 13);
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
