#include <vector>

#include <gtest/gtest.h>

#include "libnxfilter/transpose.h"
#include "tests/support/check_dsp.h"

namespace {

// Every 8x8 tile kernel beside the portable one, on random tiles inside
// larger planes (odd line sizes, tile at odd offsets); the "depth" of a case
// is the pixel size in bytes. Bytes around the tile stay untouched.
TEST(TransposeDSP, TileKernels)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRTransKernels>(
        "transpose_8x8", [](KRTransKernels *t, int step) { kr_transpose_kernels(t, step); },
        [](const KRTransKernels &t) { return t.transpose_8x8; }, {1, 2, 3, 4, 6, 8},
        [&](auto ref, auto fn, const check_dsp::Case &c) {
            const int step = c.depth;
            for (int trial = 0; trial < 50; trial++) {
                const ptrdiff_t src_ls = 8 * step + 1 + trial % 7 * 3;
                const ptrdiff_t dst_ls = 8 * step + 5 + trial % 5;
                std::vector<uint8_t> src(static_cast<size_t>(src_ls) * 10);
                for (auto &b : src)
                    b = static_cast<uint8_t>(rng.u32());
                std::vector<uint8_t> want(static_cast<size_t>(dst_ls) * 10, 0xEE), got = want;
                const size_t so = src_ls + trial % 3, d_off = dst_ls + 1;
                ref(src.data() + so, src_ls, want.data() + d_off, dst_ls);
                fn(src.data() + so, src_ls, got.data() + d_off, dst_ls);
                EXPECT_EQ(want, got) << "trial " << trial;
            }
            std::vector<uint8_t> src(64 * 8), dst(64 * 8);
            check_dsp::time_calls(
                c, [&] { ref(src.data(), 64, dst.data(), 64); },
                [&] { fn(src.data(), 64, dst.data(), 64); });
        });
}

} // namespace
