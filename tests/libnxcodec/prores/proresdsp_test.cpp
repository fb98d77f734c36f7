// The ProRes 10-bit transform members beside the portable one: the
// members take column-major blocks and matrices, the portable one raster.
#include <gtest/gtest.h>

#include <cstring>

#include "libnxcodec/prores/proresdsp.h"
#include "libnxutil/cpu.h"
#include "tests/support/check_dsp.h"

namespace {

TEST(ProresDSP, IdctPut10)
{
    check_dsp::Rng rng;
    const int checked = check_dsp::check_slot<KRProresDSPFuncs>(
        "idct_put", [](KRProresDSPFuncs *t, int depth) { kr_proresdsp_setup(t, depth); },
        [](const KRProresDSPFuncs &t) { return t.idct_put; }, {10, 12},
        [&](auto ref, auto fn, const check_dsp::Case &c) {
            // The permutation the member's table uses.
            KRProresDSPFuncs table{};
            {
                check_dsp::ScopedCpuFlags force(c.level->flags);
                kr_proresdsp_setup(&table, c.depth);
            }
            for (int round = 0; round < 200; round++) {
                alignas(16) int16_t raster[64], laid[64];
                alignas(16) int32_t qmat[64], qlaid[64];
                // Small blocks, full-range ones and wrapping scaled matrices.
                const int bits = round % 3 == 0 ? 16 : round % 3 == 1 ? 6 : 10;
                rng.fill(raster, 64, bits);
                for (int i = 0; i < 64; i++)
                    qmat[i] = rng.range(1, 255) *
                              (round % 4 == 0 ? rng.range(1, 512) : rng.range(1, 8));
                for (int i = 0; i < 64; i++) {
                    laid[table.idct_permutation[i]] = raster[i];
                    qlaid[table.idct_permutation[i]] = qmat[i];
                }
                check_dsp::Plane<uint16_t> want(8, 8), got(8, 8);
                ref(want.data(), want.stride(), raster, qmat);
                fn(got.data(), got.stride(), laid, qlaid);
                ASSERT_TRUE(check_dsp::same(want, got)) << "round " << round;
            }
        });
    // SSE2 and AVX at 10 bits, where the CPU has them.
    const int cpu = nx_get_cpu_flags();
    EXPECT_EQ(checked, !!(cpu & NX_CPU_FLAG_SSE2) + !!(cpu & NX_CPU_FLAG_AVX));
}

} // namespace
