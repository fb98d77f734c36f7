#include <vector>

#include <gtest/gtest.h>

#include "libnxfilter/hflip.h"
#include "tests/support/check_dsp.h"

namespace {

// Every row kernel of 1- and 2-byte pixels beside the portable one, widths 1
// to 130; the "depth" of a case is the pixel size in bytes.
TEST(HflipDSP, RowKernels)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRFlipContext>(
        "flip_line",
        [](KRFlipContext *t, int step) {
            const int steps[4] = {step, step, step, step};
            kr_hflip_init(t, steps, 1);
        },
        [](const KRFlipContext &t) { return t.flip_line[0]; }, {1, 2},
        [&](auto ref, auto fn, const check_dsp::Case &c) {
            const int step = c.depth;
            for (int w = 1; w <= 130; w++) {
                std::vector<uint8_t> src(static_cast<size_t>(w) * step);
                for (auto &b : src)
                    b = static_cast<uint8_t>(rng.u32());
                std::vector<uint8_t> want(src.size() + 64, 0xEE), got(src.size() + 64, 0xEE);
                const uint8_t *last = src.data() + (w - 1) * step;
                ref(last, want.data(), w);
                fn(last, got.data(), w);
                EXPECT_EQ(want, got) << "width " << w;
            }
        });
}

} // namespace
