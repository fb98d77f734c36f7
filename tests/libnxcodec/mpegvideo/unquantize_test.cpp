// Dequantisers: the stated rounding cases and every x86 member beside its
// portable twin on blocks whose products fit in 16 bits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "libnxcodec/mpegvideo/mpegvideo.h"
#include "libnxcodec/mpegvideo/unquantize.h"
#include "tests/support/check_dsp.h"

namespace {

// Every quantiser maps to a DC scale of 8, so the expected DC values do not depend on q.
const uint8_t kDcScale8[32] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
                               8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};

// Builds the smallest context the dequantisers need: all fields zero, one flat matrix value for
// intra and inter, and plain zigzag scans. Callers still have to set block_last_index for the
// block they pass.
std::unique_ptr<KRMPVContext> make_context(int matrix_value)
{
    auto s = std::make_unique<KRMPVContext>();
    std::memset(s.get(), 0, sizeof(KRMPVContext));
    uint8_t identity[64];
    for (int i = 0; i < 64; i++)
        identity[i] = (uint8_t)i;
    // An identity permutation keeps coefficients at their natural positions, so the tests can name
    // them directly: scan positions 0, 1 and 2 are block indices 0, 1 and 8.
    kr_init_scantable(identity, &s->intra_scantable, kr_zigzag_direct);
    kr_init_scantable(identity, &s->inter_scantable, kr_zigzag_direct);
    for (int i = 0; i < 64; i++)
        s->intra_matrix[i] = s->inter_matrix[i] = (uint16_t)matrix_value;
    s->y_dc_scale = s->c_dc_scale = 8;
    s->y_dc_scale_table = s->c_dc_scale_table = kDcScale8;
    return s;
}

// Setup runs with the CPU flags forced to 0, which leaves the table with portable functions to use
// as the reference.
KRMPVDequantFuncs portable(int bitexact)
{
    check_dsp::ScopedCpuFlags none(0);
    KRMPVDequantFuncs t{};
    kr_mpv_dequant_setup(&t, bitexact);
    return t;
}

TEST(MpegVideoDequant, BitexactKeepsMismatchControl)
{
    KRMPVDequantFuncs t{};
    // The CPU flags are not masked here, so this checks that the host's own extensions do not
    // displace the exact function either.
    kr_mpv_dequant_setup(&t, 1);
    EXPECT_EQ(t.mpeg2_intra, kr_dequant_mpeg2_intra_exact);
}

TEST(MpegVideoDequant, StatedCases)
{
    const KRMPVDequantFuncs t = portable(1);
    auto s = make_context(16);
    alignas(16) int16_t b[64] = {};

    // MPEG-1 intra: v 1, q 1, matrix 16 gives 1; a positive product below 8
    // gives -1 and a negative one +1.
    s->block_last_index[0] = 2;
    b[0] = 3;
    b[1] = 1;
    b[8] = -1;
    auto small = make_context(4);
    small->block_last_index[0] = 2;
    t.mpeg1_intra(s.get(), b, 0, 1);
    // The DC uses only its own scale, 3 * 8 = 24. The AC value 1 * 1 * 16 / 8 = 2 is pulled down
    // to the odd number 1; with matrix 4 the quotient 0 goes to -1 by the same step.
    EXPECT_EQ(b[0], 24);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(b[8], -1);
    std::memset(b, 0, sizeof(b));
    b[1] = 1;
    b[8] = -1;
    t.mpeg1_intra(small.get(), b, 0, 1);
    EXPECT_EQ(b[1], -1);
    EXPECT_EQ(b[8], 1);

    // MPEG-2 non-linear q 31 uses Q 112, linear 62: v 1, matrix 16 → Q.
    for (int nonlinear : {0, 1}) {
        s->q_scale_type = nonlinear;
        std::memset(b, 0, sizeof(b));
        // Level 1 with matrix 16 cancels the division by 16, so the output shows the quantiser
        // scale itself.
        b[1] = 1;
        s->block_last_index[0] = 1;
        t.mpeg2_intra(s.get(), b, 0, 31);
        EXPECT_EQ(b[1], nonlinear ? 112 : 62);
    }
    s->q_scale_type = 0;

    // MPEG-2 inter on an empty block flips bit 0 of block[63] only.
    std::memset(b, 0, sizeof(b));
    // A last index of -1 marks a block without coefficients. The sum of its values is even, so
    // mismatch control still has to act on it.
    s->block_last_index[0] = -1;
    t.mpeg2_inter(s.get(), b, 0, 5);
    EXPECT_EQ(b[63], 1);
    for (int i = 0; i < 63; i++)
        EXPECT_EQ(b[i], 0);

    // H.263 inter, q 4: qmul 8, qadd 3; -2 → -19.
    std::memset(b, 0, sizeof(b));
    b[0] = -2;
    b[1] = 1;
    s->block_last_index[0] = 1;
    t.h263_inter(s.get(), b, 0, 4);
    // The offset follows the sign of the level: -2 * 8 - 3 = -19 and 1 * 8 + 3 = 11.
    EXPECT_EQ(b[0], -19);
    EXPECT_EQ(b[1], 11);

    // H.263 intra with advanced intra coding: DC unchanged, no offset.
    std::memset(b, 0, sizeof(b));
    b[0] = 5;
    b[1] = 3;
    // With this flag the DC skips its scale and stays 5 instead of becoming 40, and the AC value
    // is only multiplied: 3 * 8 = 24.
    s->h263_aic = 1;
    t.h263_intra(s.get(), b, 0, 4);
    EXPECT_EQ(b[0], 5);
    EXPECT_EQ(b[1], 24);
}

// Names one table entry through a member pointer, along with the bitexact setting under which its
// x86 version is to be looked for.
struct Slot {
    const char *name;
    KRDequantFunc KRMPVDequantFuncs::*member;
    int bitexact;
};

TEST(MpegVideoDequant, Members)
{
    check_dsp::Rng rng;
    // mpeg2_intra is the one entry set up with bitexact off, because with it on the slot holds the
    // exact portable function and there would be no x86 member to compare.
    const Slot slots[] = {
        {"mpeg1_intra", &KRMPVDequantFuncs::mpeg1_intra, 1},
        {"mpeg1_inter", &KRMPVDequantFuncs::mpeg1_inter, 1},
        {"mpeg2_intra", &KRMPVDequantFuncs::mpeg2_intra, 0},
        {"mpeg2_inter", &KRMPVDequantFuncs::mpeg2_inter, 1},
        {"h263_intra", &KRMPVDequantFuncs::h263_intra, 1},
        {"h263_inter", &KRMPVDequantFuncs::h263_inter, 1},
    };
    for (const Slot &slot : slots) {
        check_dsp::check_slot<KRMPVDequantFuncs>(
            slot.name,
            [&](KRMPVDequantFuncs *t, int) { kr_mpv_dequant_setup(t, slot.bitexact); },
            slot.member, {0}, [&](auto ref, auto fn, const check_dsp::Case &c) {
                for (int round = 0; round < 200; round++) {
                    auto s = make_context(rng.range(1, 24));
                    // The periods 7, 5 and 2 share no factor, so 200 rounds meet every combination
                    // of the three switches; round 0 has both prediction flags on and the linear
                    // scale.
                    s->ac_pred = round % 7 == 0;
                    s->h263_aic = round % 5 == 0;
                    s->q_scale_type = round & 1;
                    const int q = rng.range(1, 31);
                    const int n = rng.range(0, 5);
                    // The range starts at -1 so that empty blocks are tried too. Coefficients are
                    // placed only up to this scan position, which keeps the rest zero as the last
                    // index promises.
                    const int last = rng.range(-1, 63);
                    s->block_last_index[n] = last;
                    // The largest AC product is 2 * 24 * 112 = 5376, well inside 16 bits, so the
                    // x86 kernels and the wider portable arithmetic can be held to equal results.
                    alignas(16) int16_t b[2][64] = {};
                    // Levels small enough for 16-bit products at the
                    // largest scale.
                    for (int i = 0; i <= last; i++)
                        if (rng.range(0, 2))
                            b[0][s->intra_scantable.permutated[i]] = (int16_t)rng.range(-2, 2);
                    // The intra DC only takes the DC scale.
                    if (std::string(slot.name).find("intra") != std::string::npos)
                        b[0][0] = (int16_t)rng.range(-60, 60);
                    std::memcpy(b[1], b[0], sizeof(b[0]));
                    ref(s.get(), b[0], n, q);
                    fn(s.get(), b[1], n, q);
                    EXPECT_TRUE(check_dsp::same(b[0], b[1], 64))
                        << "q " << q << " last " << last << " n " << n;
                    // Timing runs once and after the comparison, because the timed calls go on
                    // changing both blocks in place; the next round starts from new ones.
                    if (round == 0)
                        check_dsp::time_calls(c, [&] { ref(s.get(), b[0], n, q); },
                                              [&] { fn(s.get(), b[1], n, q); });
                }
            });
    }
}

} // namespace
