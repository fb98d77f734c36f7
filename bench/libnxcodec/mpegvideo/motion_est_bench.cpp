// Motion search of every macroblock of a picture against the same picture
// moved by (+5, -3) samples, per search pattern and sub-pel refinement:
// macroblocks per second. No peer runs these searches.
#include <benchmark/benchmark.h>

#include "libnxcodec/dsp/me_cmp.h"
#include "libnxcodec/mpegvideo/motion_est.h"
#include "libnxcodec/mpegvideo/motion_est_search.h"
#include "libnxutil/log.h"
#include "tests/libnxcodec/mpegvideo/motion_est_fixture.h"

namespace {

// Pairs a label with the dia_size handed to the fixture, which is what selects the search pattern.
// Each picture search takes one row of this table and one of kRefines, runs the full-sample search
// and then the sub-pel refinement on every macroblock, and counts the blocks done.
struct Method {
    const char *name;
    int dia_size;
};
constexpr Method kMethods[] = {
    {"small_diamond", 0}, {"pow2_diamond", -1},     {"sab_diamond_4", -4},
    {"growing_4", 4},     {"large_small_4", 261},   {"hexagon_4", 517},
    {"multi_hex_8", 776}, {"full_search_8", 1032},
};

// The first two rows differ only in mbcmp, and the first and last only in the quarter-sample flag,
// so each pair isolates the cost of one setting.
struct Refine {
    const char *name;
    int flags, subcmp, mbcmp;
};
constexpr Refine kRefines[] = {
    {"sad_hpel", 0, KR_CMP_SAD, KR_CMP_SAD},
    {"hpel", 0, KR_CMP_SAD, KR_CMP_SATD},
    {"qpel", NX_CODEC_FLAG_QPEL, KR_CMP_SAD, KR_CMP_SAD},
};

void search_picture(benchmark::State &state)
{
    const Method &method = kMethods[state.range(0)];
    const Refine &refine = kRefines[state.range(1)];
    // Wide diamonds log that the map is small for them, once per set-up.
    nx_log_set_level(NX_LOG_ERROR);
    me_fixture::Slice sl(me_fixture::Options{.width = 352, .height = 288, .flags = refine.flags,
                                             .subcmp = refine.subcmp, .mbcmp = refine.mbcmp,
                                             .dia_size = method.dia_size});
    // The shift is given in half samples: 10 and -6 are the +5 and -3 samples of the picture's
    // motion.
    sl.fill_shifted(10, -6);
    KRMPVContext &m = sl.s->c;
    // Gives 1 when quarter_sample is 0 and 2 when it is 1, so the scale passed to the search is
    // 32768 or 16384.
    const int shift = 1 + m.quarter_sample;
    // All predictors are zero, so no block gets a hint of the true motion from them.
    const int P[KR_ME_PRED_COUNT][2] = {};
    int64_t blocks = 0;
    for (auto _ : state) {
        for (int mb_y = 0; mb_y < m.mb_height; mb_y++)
            for (int mb_x = 0; mb_x < m.mb_width; mb_x++) {
                // Must precede the search, which is not given the block position and works from
                // the slice state.
                sl.set_mb(mb_x, mb_y);
                int mx, my;
                int d = kr_epzs_motion_search(sl.s, &mx, &my, P, 0, 0, sl.s->p_mv_table,
                                              65536 >> shift, 0, 16);
                // Refines mx and my in place, starting from the vector and score the first search
                // left, so the two calls cannot be swapped.
                d = sl.me().subpel_search(sl.s, &mx, &my, d, 0, 0, 0, 16);
                benchmark::DoNotOptimize(d);
            }
        blocks += m.mb_width * m.mb_height;
    }
    state.counters["mb_per_s"] = benchmark::Counter((double)blocks, benchmark::Counter::kIsRate);
    state.SetLabel(std::string(method.name) + "/" + refine.name);
}

void methods(benchmark::internal::Benchmark *b)
{
    // The bounds come from the table sizes, so an added row is benchmarked without changes here;
    // at present 8 x 3 = 24 combinations.
    for (int i = 0; i < (int)(sizeof(kMethods) / sizeof(kMethods[0])); i++)
        for (int r = 0; r < (int)(sizeof(kRefines) / sizeof(kRefines[0])); r++)
            b->Args({i, r});
}

BENCHMARK(search_picture)->Apply(methods)->Unit(benchmark::kMicrosecond);

} // namespace
