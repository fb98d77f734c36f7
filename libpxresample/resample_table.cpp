// The engine's bank laid out by groups of sixteen outputs for exact ratios,
// where the phases repeat and each output's row and window are known in
// advance.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libpxresample/pxresample_internal.h"

namespace {

constexpr int kLanes = 16;
// Beyond these the table costs more memory than the speed is worth.
constexpr int kMaxPhases = 1 << 16;
constexpr int64_t kMaxTableBytes = int64_t(4) << 20;

template <typename T>
void fill_columns(PXResampleTable *t, const PXResampleEngine *c, int64_t step)
{
    T *dst = reinterpret_cast<T *>(t->coeffs);
    const T *bank = reinterpret_cast<const T *>(c->bank);
    for (int g = 0; g < t->groups; g++) {
        const int lanes = g + 1 < t->groups ? kLanes : t->lanes_last;
        T *group = dst + size_t(g) * size_t(t->span) * kLanes;
        for (int l = 0; l < lanes; l++) {
            const int phase = int((int64_t(g * kLanes + l) * step) % c->phases);
            const T *row = bank + size_t(phase) * size_t(c->taps_alloc);
            const int off = t->lane_offset[g * kLanes + l];
            for (int j = 0; j < c->taps; j++)
                group[size_t(off + j) * kLanes + size_t(l)] = row[j];
        }
    }
}

}  // namespace

void pxr_engine_free_table(PXResampleEngine *c)
{
    PXResampleTable *t = c->table;
    if (!t)
        return;
    nx_free(t->coeffs);
    nx_free(t->group_start);
    nx_free(t->lane_offset);
    nx_free(t->cycle_pos);
    nx_freep(&c->table);
}

int pxr_engine_build_table(PXResampleEngine *c)
{
    pxr_engine_free_table(c);
    if ((c->sample_fmt != NX_SAMPLE_FMT_FLTP && c->sample_fmt != NX_SAMPLE_FMT_DBLP) ||
        c->dst_incr_mod || c->dst_incr_int <= 0 || c->phases > kMaxPhases)
        return 0;
    const int64_t phases = c->phases, step = c->dst_incr_int;
    const int64_t period = phases / std::gcd(phases, step);
    // A cycle of whole groups when that takes few of them; otherwise one
    // period with a short last group.
    const int64_t whole = std::lcm(period, int64_t(kLanes));
    const int64_t cycle = whole / kLanes <= kLanes ? whole : period;
    const int64_t groups = (cycle + kLanes - 1) / kLanes;
    const auto start_of = [&](int64_t q) { return q * step / phases; };
    int64_t span = 0;
    for (int64_t g = 0; g < groups; g++) {
        const int64_t last = std::min(cycle, (g + 1) * kLanes) - 1;
        span = std::max(span, start_of(last) - start_of(g * kLanes) + c->taps);
    }
    // Columns where no output of the group has its window are wasted work;
    // past three times the filter length the per-output kernels are better.
    if (span > 3 * int64_t(c->taps) || groups * span * kLanes * c->elem_size > kMaxTableBytes)
        return 0;

    auto *t = static_cast<PXResampleTable *>(nx_mallocz(sizeof(PXResampleTable)));
    if (!t)
        return NXERROR(ENOMEM);
    c->table = t;
    t->groups = int(groups);
    t->span = int(span);
    t->lanes_last = int(cycle - (groups - 1) * kLanes);
    t->cycle = int(cycle);
    t->cycle_advance = int(start_of(cycle));
    t->phases = c->phases;
    t->dst_incr = c->dst_incr;
    t->coeffs = static_cast<uint8_t *>(
        nx_calloc(size_t(groups * span * kLanes), size_t(c->elem_size)));
    t->group_start = static_cast<int32_t *>(nx_malloc_array(size_t(groups), sizeof(int32_t)));
    t->lane_offset =
        static_cast<int32_t *>(nx_calloc(size_t(groups) * kLanes, sizeof(int32_t)));
    t->cycle_pos = static_cast<int32_t *>(nx_malloc_array(size_t(phases), sizeof(int32_t)));
    if (!t->coeffs || !t->group_start || !t->lane_offset || !t->cycle_pos) {
        pxr_engine_free_table(c);
        return NXERROR(ENOMEM);
    }
    std::fill(t->cycle_pos, t->cycle_pos + phases, -1);
    for (int64_t q = cycle - 1; q >= 0; q--)
        t->cycle_pos[(q * step) % phases] = int32_t(q);
    for (int64_t g = 0; g < groups; g++) {
        t->group_start[g] = int32_t(start_of(g * kLanes));
        for (int64_t q = g * kLanes; q < std::min(cycle, (g + 1) * kLanes); q++)
            t->lane_offset[q] = int32_t(start_of(q) - t->group_start[g]);
    }
    if (c->sample_fmt == NX_SAMPLE_FMT_FLTP)
        fill_columns<float>(t, c, step);
    else
        fill_columns<double>(t, c, step);
    return 0;
}
