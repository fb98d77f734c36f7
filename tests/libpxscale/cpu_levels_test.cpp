// Choices keyed on CPU flags (filter alignment, the 16-wide block layout)
// must not change what the installed kernels produce.
#include <gtest/gtest.h>

#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/mem.h"
#include "libpxscale/pxscale.h"
#include "libpxscale/pxscale_internal.h"
#include "tests/support/check_dsp.h"

namespace {

// One horizontal pass the way context set-up arranges it at the forced
// CPU level: alignment 4 with MMX, then the block rearrangement.
std::vector<int16_t> horizontal_pass(int flags, const uint8_t *src, int src_w, int dst_w)
{
    check_dsp::ScopedCpuFlags force(flags);
    const int cpu = nx_get_cpu_flags();
    PXScaler *c = pxs_alloc_context();
    c->src_component_bits = 8;
    c->dst_component_bits = 8;
    int16_t *filter = nullptr;
    int32_t *pos = nullptr;
    int size = 0;
    const double params[2] = {PXS_PARAM_DEFAULT, PXS_PARAM_DEFAULT};
    const int xinc = int(((int64_t(src_w) << 16) + dst_w / 2) / dst_w);
    std::vector<int16_t> out(static_cast<size_t>(dst_w));
    EXPECT_EQ(0, initFilter(&filter, &pos, &size, xinc, src_w, dst_w,
                            (cpu & NX_CPU_FLAG_MMX) ? 4 : 1, PXS_HFILTER_ONE, PXS_LANCZOS, cpu,
                            nullptr, nullptr, params, 128, 128));
    EXPECT_EQ(0, pxs_shuffle_filter_coefficients(c, pos, size, filter, dst_w));
    pxs_hscale_8_to_15(c, out.data(), dst_w, src, filter, pos, size);
    nx_free(filter);
    nx_free(pos);
    pxs_free_context(&c);
    return out;
}

TEST(PXScalerCpuLevels, HorizontalPassIsTheSameAtEveryLevel)
{
    check_dsp::Rng rng;
    for (const auto &[src_w, dst_w] : {std::pair{1920, 1280}, std::pair{67, 200}, std::pair{33, 17}}) {
        std::vector<uint8_t> src(static_cast<size_t>(src_w));
        rng.fill(src.data(), src.size());
        const std::vector<int16_t> want = horizontal_pass(0, src.data(), src_w, dst_w);
        for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
            EXPECT_EQ(want, horizontal_pass(level.flags, src.data(), src_w, dst_w))
                << level.name << " " << src_w << "->" << dst_w;
        }
    }
}

}  // namespace
