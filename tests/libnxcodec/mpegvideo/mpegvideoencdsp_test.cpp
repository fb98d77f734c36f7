// Encoder DSP kernels: the stated values, then every x86 member beside its
// portable twin.
#include <gtest/gtest.h>

#include <cstring>

#include "libnxcodec/mpegvideo/mpegvideoencdsp.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/cpu.h"
#include "libnxutil/mem.h"
#include "tests/support/check_dsp.h"

namespace {

// Builds the reference table. Setup runs while the CPU flags are forced to 0, so it has no
// processor extension to choose a kernel for; the guard must stand before the setup call and lasts
// until the function returns.
KRMPVEncDSPFuncs portable_table(int flags = 0)
{
    NXCodecContext ctx{};
    ctx.flags = flags;
    KRMPVEncDSPFuncs t{};
    check_dsp::ScopedCpuFlags none(0);
    kr_mpv_encdsp_setup(&t, &ctx);
    return t;
}

// Unlike portable_table, this leaves the CPU flags as the caller has them, so the kernels it
// installs depend on the flags in force at the call.
void setup_with(KRMPVEncDSPFuncs *t, int flags)
{
    NXCodecContext ctx{};
    ctx.flags = flags;
    kr_mpv_encdsp_setup(t, &ctx);
}

TEST(MpegVideoEncDSP, DenoiseWithOffset3)
{
    const KRMPVEncDSPFuncs t = portable_table();
    // With offset 3 each level moves towards zero by 3 and stops there: 5 gives 2, -4 gives -1,
    // while 2 and -3 both give 0.
    alignas(16) int16_t block[64] = {2, 5, -3, -4};
    alignas(16) int32_t err[64] = {};
    alignas(16) uint16_t off[64];
    for (auto &o : off)
        o = 3;
    t.denoise_block(block, err, off);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 2);
    EXPECT_EQ(block[2], 0);
    EXPECT_EQ(block[3], -1);
    // The error sums gather magnitudes taken before the offset is applied, so -3 adds 3 even
    // though its output is 0. They started at zero, so one call leaves just the magnitudes.
    EXPECT_EQ(err[0], 2);
    EXPECT_EQ(err[1], 5);
    EXPECT_EQ(err[2], 3);
    EXPECT_EQ(err[3], 4);
    EXPECT_EQ(err[4], 0);
}

TEST(MpegVideoEncDSP, SumNormShrinkBasisEdges)
{
    const KRMPVEncDSPFuncs t = portable_table();
    uint8_t px[16 * 16];
    std::memset(px, 255, sizeof(px));
    // 256 pixels of 255 are the largest possible input: 256 * 255 = 65280 no longer fits a signed
    // 16-bit sum, and 256 * 255 * 255 = 16646400 needs a wider one still.
    EXPECT_EQ(t.pixel_sum(px, 16), 65280);
    EXPECT_EQ(t.pixel_norm(px, 16), 16646400);

    // One 2x2 cell shrinks to one pixel. The sum 3 is rounded, (3 + 2) >> 2 = 1, where plain
    // truncation would give 0; dst starts at 9 so that a missing write shows.
    const uint8_t src[4] = {0, 1, 1, 1};
    uint8_t dst = 9;
    t.shrink[1](&dst, 1, src, 2, 1, 1);
    EXPECT_EQ(dst, 1);

    int16_t rem[64] = {}, basis[64] = {};
    // A basis value of 1024 stands for one whole unit, so scale 1 adds exactly 1 and scale 0 must
    // add nothing. The calls accumulate in rem, which is why the zero case runs first.
    basis[0] = 1024;
    t.add_basis(rem, basis, 0);
    EXPECT_EQ(rem[0], 0);
    t.add_basis(rem, basis, 1);
    EXPECT_EQ(rem[0], 1);

    // Sides 0 replicates left and right only.
    constexpr int w = 4, h = 4, stride = 4 + 2 * 16;
    // The buffer leaves 4 rows above and below the picture and 16 bytes on either side, so pic
    // starts at row 4, column 16.
    uint8_t buf[(h + 2 * 4) * stride];
    // The picture holds 0 to 3, 10 to 13, 20 to 23 and 30 to 33, so a 7 can only be a byte that
    // was not written.
    std::memset(buf, 7, sizeof(buf));
    uint8_t *pic = buf + 4 * stride + 16;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            pic[y * stride + x] = (uint8_t)(10 * y + x);
    t.draw_edges(pic, stride, w, h, 4, 4, 0);
    for (int y = 0; y < h; y++) {
        EXPECT_EQ(pic[y * stride - 4], 10 * y);
        EXPECT_EQ(pic[y * stride + w + 3], 10 * y + 3);
    }
    EXPECT_EQ(pic[-stride], 7);
    // The second call also fills the rows above and below, corners included: the top left corner
    // repeats pixel (0, 0), which is 0, and the bottom right one repeats column 3 of row 3, which
    // is 33.
    t.draw_edges(pic, stride, w, h, 4, 4, KR_EDGE_TOP | KR_EDGE_BOTTOM);
    EXPECT_EQ(pic[-4 * stride - 4], 0);
    EXPECT_EQ(pic[(h + 3) * stride + w + 3], 33);
}

TEST(MpegVideoEncDSP, DenoiseMembers)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRMPVEncDSPFuncs>(
        "denoise_block", [](KRMPVEncDSPFuncs *t, int) { setup_with(t, 0); },
        &KRMPVEncDSPFuncs::denoise_block, {0}, [&](auto ref, auto fn, const check_dsp::Case &) {
            for (int round = 0; round < 50; round++) {
                alignas(16) int16_t b[2][64];
                alignas(16) int32_t e[2][64];
                alignas(16) uint16_t off[64];
                // The first 25 rounds use narrow coefficients and the rest full 16-bit ones. The
                // offsets below alternate by round parity, so each coefficient width meets both
                // small and large offsets.
                rng.fill(b[0], 64, round < 25 ? 8 : 16);
                rng.fill(e[0], 64, 20);
                rng.fill(off, 64, round & 1 ? 4 : 16);
                // Both kernels work in place on the block and the error sums, so each needs its
                // own copy of the same input; the offsets are only an input and are shared.
                std::memcpy(b[1], b[0], sizeof(b[0]));
                std::memcpy(e[1], e[0], sizeof(e[0]));
                ref(b[0], e[0], off);
                fn(b[1], e[1], off);
                EXPECT_TRUE(check_dsp::same(b[0], b[1], 64));
                EXPECT_TRUE(check_dsp::same(e[0], e[1], 64));
            }
        });
}

TEST(MpegVideoEncDSP, SumAndNormMembers)
{
    check_dsp::Rng rng;
    // Both kernels share one signature, so a single body serves them; the selector lambda captures
    // norm by value to pick the slot.
    for (bool norm : {false, true}) {
        check_dsp::check_slot<KRMPVEncDSPFuncs>(
            norm ? "pixel_norm" : "pixel_sum", [](KRMPVEncDSPFuncs *t, int) { setup_with(t, 0); },
            [norm](const KRMPVEncDSPFuncs &t) { return norm ? t.pixel_norm : t.pixel_sum; }, {0},
            [&](auto ref, auto fn, const check_dsp::Case &c) {
                check_dsp::Plane<uint8_t> p(16, 16);
                for (int round = 0; round < 20; round++) {
                    p.fill_random(rng, 8);
                    // Round 0 replaces the random pixels with the largest input, where a 16-bit
                    // accumulator inside a kernel would show itself.
                    if (round == 0)
                        for (int y = 0; y < 16; y++)
                            std::memset(p.row(y), 255, 16);
                    EXPECT_EQ(ref(p.bytes(), p.stride()), fn(p.bytes(), p.stride()));
                }
                check_dsp::time_calls(c, [&] { ref(p.bytes(), p.stride()); },
                                      [&] { fn(p.bytes(), p.stride()); });
            });
    }
}

TEST(MpegVideoEncDSP, AddBasisMembers)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRMPVEncDSPFuncs>(
        "add_basis", [](KRMPVEncDSPFuncs *t, int) { setup_with(t, 0); },
        &KRMPVEncDSPFuncs::add_basis, {0}, [&](auto ref, auto fn, const check_dsp::Case &) {
            // The scales cover zero, both signs and both sides of magnitude 1024, so a kernel that
            // changes its method for large scales is compared in either branch.
            for (int scale : {0, 1, -1, 77, -500, 1023, -1023, 1024, -1024, 3000}) {
                alignas(16) int16_t r[2][64], basis[64];
                rng.fill(r[0], 64, 12);
                rng.fill(basis, 64, 14);
                std::memcpy(r[1], r[0], sizeof(r[0]));
                ref(r[0], basis, scale);
                fn(r[1], basis, scale);
                EXPECT_TRUE(check_dsp::same(r[0], r[1], 64)) << "scale " << scale;
            }
        });
}

// The SSSE3 score: 16-bit terms, four squares summed before each shift.
int try_basis_16bit_model(const int16_t *rem, const int16_t *weight, const int16_t *basis,
                          int scale)
{
    // The kernel's narrow arithmetic makes it differ from the portable score, so this model
    // repeats its steps to give an exact expected value.
    int16_t t[64];
    for (int i = 0; i < 64; i++) {
        // The scaled basis is rounded to nearest before it is added: rem 100, basis 512 and scale
        // 3 give (1536 + 512) >> 10 = 2, so b is 102. The next line reduces that to 102 >> 6 = 1
        // before weighting.
        const int16_t b = (int16_t)(rem[i] + ((basis[i] * scale + 512) >> 10));
        t[i] = (int16_t)(weight[i] * (int16_t)(b >> 6));
    }
    unsigned sum = 0;
    for (int i = 0; i < 64; i += 16)
        for (int j = 0; j < 8; j += 2) {
            // Unsigned is needed here: with weights up to 63 a term reaches 63 * 512 = 32256 in
            // magnitude, and four such squares make 4161798144, which fits 32 unsigned bits but
            // not a signed int.
            unsigned four = 0;
            // Each group is a 2x2 cell from two neighbouring rows of 8; i = 16 and j = 2 give
            // indices 18, 19, 26 and 27. The 16 groups cover all 64 terms once.
            for (int k : {i + j, i + j + 1, i + 8 + j, i + 8 + j + 1})
                four += (unsigned)(t[k] * t[k]);
            // Shifting per group drops low bits that one final shift by 6 would keep: sixteen
            // groups of 15 score 0 here, while 240 >> 6 is 3. Moving the shift out of the loop
            // would break the exact comparison.
            sum += four >> 4;
        }
    return (int)(sum >> 2);
}

TEST(MpegVideoEncDSP, TryBasisMembers)
{
    check_dsp::Rng rng;
    // Bit-exact output keeps the portable score.
    const int bitexact_checked = check_dsp::check_slot<KRMPVEncDSPFuncs>(
        "try_basis bitexact",
        [](KRMPVEncDSPFuncs *t, int) { setup_with(t, NX_CODEC_FLAG_BITEXACT); },
        &KRMPVEncDSPFuncs::try_basis, {0}, [](auto, auto, const check_dsp::Case &) {});
    // The callback is empty because only the count matters: with the bit-exact flag no x86 member
    // may take this slot.
    EXPECT_EQ(bitexact_checked, 0);
    check_dsp::check_slot<KRMPVEncDSPFuncs>(
        "try_basis", [](KRMPVEncDSPFuncs *t, int) { setup_with(t, 0); },
        &KRMPVEncDSPFuncs::try_basis, {0}, [&](auto ref, auto fn, const check_dsp::Case &c) {
            // The arrays live outside the loop so that the timing calls after it can reuse the
            // last round's data.
            alignas(16) int16_t rem[64], weight[64], basis[64];
            for (int round = 0; round < 100; round++) {
                rng.fill(rem, 64, 12);
                // Weights stop at 63 so that weight times the shifted 10-bit value stays within 16
                // bits, as the model needs.
                for (auto &w : weight)
                    w = (int16_t)rng.range(0, 63);
                rng.fill(basis, 64, 12);
                const int scale = rng.range(-1023, 1023);
                const int got = fn(rem, weight, basis, scale);
                EXPECT_EQ(got, try_basis_16bit_model(rem, weight, basis, scale));
                // And near the exact score.
                const int want = ref(rem, weight, basis, scale);
                // The portable score keeps bits the 16-bit one drops, so the bound has a fixed
                // part and a relative part: a score of 6400 allows 16 + 100 = 116 either way.
                EXPECT_NEAR(got, want, 16 + want / 64);
            }
            check_dsp::time_calls(c, [&] { ref(rem, weight, basis, 100); },
                                  [&] { fn(rem, weight, basis, 100); });
        });
}

} // namespace

namespace {

TEST(MpegVideoEncDSP, DrawEdgesMembers)
{
    check_dsp::Rng rng;
    const int checked = check_dsp::check_slot<KRMPVEncDSPFuncs>(
        "draw_edges", [](KRMPVEncDSPFuncs *t, int) { setup_with(t, 0); },
        &KRMPVEncDSPFuncs::draw_edges, {0}, [&](auto ref, auto fn, const check_dsp::Case &) {
            for (int w : {16, 8, 4}) {
                for (int sides = 0; sides < 4; sides++) {
                    // Widths and heights start at 1, so the picture is often smaller than the
                    // border drawn round it, and many widths are no multiple of a vector size.
                    const int width = rng.range(1, 40), height = rng.range(1, 20);
                    const int h = w;
                    check_dsp::Plane<uint8_t> want(width + 2 * w, height + 2 * h),
                        got(width + 2 * w, height + 2 * h);
                    want.fill_random(rng, 8);
                    // Both planes must start out equal, since the comparison spans the whole
                    // bordered picture: rows that a sides value leaves alone then match, and a
                    // stray write to them shows.
                    got.copy_from(want);
                    ref(want.row(h) + w, want.stride(), width, height, w, h, sides);
                    fn(got.row(h) + w, got.stride(), width, height, w, h, sides);
                    EXPECT_TRUE(check_dsp::same(want, got))
                        << "w " << w << " sides " << sides << " " << width << "x" << height;
                }
            }
        });
    // The count is checked too, so that a table which failed to install its SSSE3 member cannot
    // pass by comparing nothing.
    EXPECT_EQ(checked, (nx_get_cpu_flags() & NX_CPU_FLAG_SSSE3) ? 1 : 0);
}

} // namespace
