#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "libpxscale/pxscale.h"
#include "libpxscale/pxscale_internal.h"

namespace {

constexpr int kFragA = 52, kFragB = 44;

struct Plan {
    std::vector<uint8_t> code;
    std::vector<int16_t> weights;
    std::vector<int32_t> positions;
    int size = 0;
};

Plan plan(int dst_w, int xinc, int splits)
{
    Plan p;
    p.size = pxs_init_fast_bilinear_code(dst_w, xinc, nullptr, nullptr, nullptr, splits);
    p.code.assign(size_t(p.size), 0xCC);
    p.weights.assign(size_t(dst_w / splits + 8), 0);
    p.positions.assign(size_t(dst_w / (2 * splits) + 8), 0);
    const int again = pxs_init_fast_bilinear_code(dst_w, xinc, p.code.data(), p.weights.data(),
                                                  p.positions.data(), splits);
    EXPECT_EQ(p.size, again);
    return p;
}

TEST(PXFastBilinearPlan, FragmentCountAndSize)
{
    // 1.5x downscale 384 -> 256: eight outputs per call, two fragments.
    const int xinc = (384 << 16) / 256;
    Plan p = plan(256, xinc, 8);
    // 32 outputs per call: 8 fragments, every one A for this ratio (the
    // fourth output lies 4 samples on).
    EXPECT_EQ(8 * kFragA + 1, p.size);
    EXPECT_EQ(0xC3, p.code.back());
}

TEST(PXFastBilinearPlan, UpscalePicksFragmentB)
{
    const int xinc = 0x8000;  // 2x
    Plan p = plan(256, xinc, 8);
    ASSERT_EQ(8 * kFragB + 1, p.size);
    // First group: outputs at 0, .5, 1, 1.5 -> b = 0, c = 1, d = 1.
    const uint8_t *frag = p.code.data();
    EXPECT_EQ(0x6F, frag[1]);  // movq load of the weights
    EXPECT_EQ(uint8_t(1 | 1 << 2 | 2 << 4 | 2 << 6), frag[14]);
    EXPECT_EQ(uint8_t(0 << 2 | 1 << 4 | 1 << 6), frag[18]);
    EXPECT_EQ(0, p.positions[0]);
    EXPECT_EQ(2, p.positions[2]);
    // Weights: (frac ^ 0xffff) >> 9.
    EXPECT_EQ(127, p.weights[0]);
    EXPECT_EQ((0x8000 ^ 0xffff) >> 9, p.weights[1]);
    // Past the last group: (n * xinc) >> 16 at index ((n / 2) + 1) & ~1.
    EXPECT_EQ((32 * xinc) >> 16, p.positions[(16 + 1) & ~1]);
}

TEST(PXFastBilinearPlan, LastGroupShiftsLeft)
{
    // Seven outputs in one call, 2x upscale: the second group is the last
    // (i + 4 - inc >= dst_w) and moves left by maxShift = 3 - (d + 1) = 1.
    Plan p = plan(7, 0x8000, 1);
    ASSERT_EQ(2 * kFragB + 1, p.size);
    const uint8_t *second = p.code.data() + kFragB;
    EXPECT_EQ(uint8_t((1 | 1 << 2 | 2 << 4 | 2 << 6) + 0x55), second[14]);
    EXPECT_EQ(uint8_t((0 << 2 | 1 << 4 | 1 << 6) + 0x55), second[18]);
    EXPECT_EQ(2 - 1, p.positions[2]);
}

TEST(PXFastBilinearPlan, ContextTablesStayOrdinaryMemory)
{
    PXScaler *c = pxs_alloc_context();
    ASSERT_NE(nullptr, c);
    c->dst_w = 512;
    c->chr_dst_w = 256;
    c->lum_xinc = 0x8000;
    c->chr_xinc = 0x8000;
    EXPECT_EQ(0, pxs_init_fast_bilinear_tables(c));
    EXPECT_EQ(16 * kFragB + 1, c->lum_code_size);  // 64 outputs per call
    EXPECT_EQ(16 * kFragB + 1, c->chr_code_size);
    EXPECT_EQ(0xC3, c->lum_code[c->lum_code_size - 1]);
    EXPECT_EQ(0, c->can_use_generated_code);
    pxs_free_context(&c);
}

}  // namespace
