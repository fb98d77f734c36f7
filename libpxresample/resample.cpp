// The polyphase resampling engine: exact position tracking, rate-drift
// compensation and reflected start and end of stream.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/rational.h"
#include "libpxresample/pxresample_internal.h"

namespace {

// Row `phases` is row 0 delayed by one sample, for interpolation from the
// last phase: a zero, then row 0's first taps - 1 coefficients, zeros after.
// Row 0's last tap would need the sample after the window, so it falls off;
// with zeros from index taps on, every kernel (however far a vector block
// overhangs) sums the same `taps` terms.
void fill_last_row(uint8_t *bank, int taps, int taps_alloc, int phases, int elem_size)
{
    const size_t row = size_t(taps_alloc) * size_t(elem_size);
    uint8_t *last = bank + row * size_t(phases);
    std::memset(last, 0, row);
    // With taps = 4 and row 0 holding a, b, c, d, this row becomes 0, a, b, c. With taps = 1
    // nothing is copied and the row stays zero.
    std::memcpy(last + elem_size, bank, size_t(taps - 1) * size_t(elem_size));
}

// Steps stay below 2^20 so that the kernels' sums of frac and step fit.
void double_while_small(int *a, int *b)
{
    // Doubling both keeps their ratio while making the unit of the fraction finer, which lets
    // compensation change the step in smaller amounts. For 147 and 1 the loop ends at 1204224 and
    // 8192.
    while (*a <= 1048575 && *b <= 1048575) {
        *a *= 2;
        *b *= 2;
    }
}

// The engine owns its table and bank, so both go before the struct that holds their pointers. A
// null engine is accepted.
void free_engine(PXResampleEngine **c)
{
    if (!*c)
        return;
    pxr_engine_free_table(*c);
    nx_freep(&(*c)->bank);
    nx_freep(c);
}

// The end of a block: the compensated step runs out after its distance.
int finish_block(PXResampleEngine *c, int64_t n)
{
    // The resampling call limits n to the distance left, so this subtraction reaches exactly zero
    // and doesn't step over it. Zero means that no compensation is running.
    if (c->comp_distance > 0) {
        c->comp_distance -= int(n);
        if (!c->comp_distance) {
            // The whole and fractional parts must be derived again with the step, since they are
            // stored separately.
            c->dst_incr = c->nominal_dst_incr;
            c->dst_incr_int = c->dst_incr / c->frac_den;
            c->dst_incr_mod = c->dst_incr % c->frac_den;
        }
    }
    return int(n);
}

}  // namespace

// Takes over c: the engine is either reused and returned or freed, so after a null return the
// caller's old pointer is no longer valid. Position and compensation are reset even when the bank
// is reused.
PXResampleEngine *pxr_engine_setup(PXResampleEngine *c, int out_rate, int in_rate, int filter_size,
                                   int phase_shift, int linear, double cutoff0,
                                   NXSampleFormat format, int filter_type, double kaiser_beta,
                                   double /*precision*/, int /*cheby*/, int exact_rational)
{
    const double cutoff = cutoff0 ? cutoff0 : 0.97;
    // When the output rate is lower, the bandwidth shrinks and the filter grows to match. From
    // 48000 to 24000 with a cutoff of 0.97 the factor is 0.485, so a filter_size of 32 needs 65.98
    // taps, rounded up to 66.
    double factor = std::min(out_rate * cutoff / in_rate, 1.0);
    const double len = filter_size / factor;
    const double taps_d = ceil(len);
    // 1, or the length rounded up to an even count.
    const int taps = !(len <= 8388607.0) ? 0 : taps_d <= 1 ? 1 : int(taps_d) + (int(taps_d) & 1);
    int phases = 1 << phase_shift;
    int phases_mult = phases;

    // An exact ratio needs one phase per step of the reduced output rate. For 44100 to 48000 the
    // ratio is 160/147, so 1024 phases become 160, and phases_mult becomes 1024 - 64 = 960, the
    // largest multiple of 160 that fits, kept for compensation.
    if (exact_rational && in_rate > 0 && out_rate > 0) {
        int num = 0, den = 0;
        nx_reduce(&num, &den, out_rate, in_rate, 2147483647);
        if (num <= phases) {
            phases_mult = phases - phases % num;
            phases = num;
        }
    }

    // The bank depends on these values, so equality allows reuse. An engine that compensation has
    // enlarged from 160 to 960 phases no longer matches a request for 160 and is rebuilt.
    if (c && c->phases == phases && c->linear_interp == linear && c->bandwidth == factor &&
        c->taps == taps &&
        c->sample_fmt == format && c->filter_type == filter_type &&
        c->kaiser_beta == kaiser_beta) {
        // Reused with its bank.
    } else {
        free_engine(&c);
        // The negated comparison also catches a NaN length, which two zero rates would give.
        if (!(len <= 8388607.0) || in_rate <= 0 || out_rate <= 0) {
            if (!(len <= 8388607.0))
                nx_log(nullptr, NX_LOG_ERROR, "Filter length too large\n");
            return nullptr;
        }
        c = static_cast<PXResampleEngine *>(nx_mallocz(sizeof(PXResampleEngine)));
        if (!c)
            return nullptr;
        c->sample_fmt = format;
        c->elem_size = nx_get_bytes_per_sample(format);
        // The shift sets the scale of a coefficient of 1.0: 2^15 for s16, 2^30 for s32 and 1 for
        // the float formats.
        switch (format) {
        case NX_SAMPLE_FMT_S16P: c->coeff_shift = 15; break;
        case NX_SAMPLE_FMT_S32P: c->coeff_shift = 30; break;
        case NX_SAMPLE_FMT_FLTP:
        case NX_SAMPLE_FMT_DBLP: c->coeff_shift = 0; break;
        default:
            nx_log(nullptr, NX_LOG_ERROR, "Unsupported sample format\n");
            free_engine(&c);
            return nullptr;
        }
        c->taps = taps;
        c->phases = phases;
        c->linear_interp = linear;
        // Rows are padded to a multiple of eight coefficients, 66 taps to 72. The zeroed
        // allocation below keeps the padding at zero and has one row more than there are phases.
        c->taps_alloc = (taps + 7) & ~7;
        c->bandwidth = factor;
        c->kaiser_beta = kaiser_beta;
        c->filter_type = filter_type;
        c->compensation_phases = phases_mult;
        c->bank = static_cast<uint8_t *>(
            nx_calloc(size_t(c->taps_alloc) * (size_t(phases) + 1), size_t(c->elem_size)));
        if (!c->bank ||
            pxr_engine_build_filter(c, c->bank, taps, c->taps_alloc, phases, 1 << c->coeff_shift,
                                    factor, kaiser_beta, filter_type) < 0) {
            free_engine(&c);
            return nullptr;
        }
        fill_last_row(c->bank, taps, c->taps_alloc, phases, c->elem_size);
    }

    c->comp_distance = 0;
    // The step per output, in phases, is dst_incr / frac_den = in_rate * phases / out_rate. For
    // 44100 to 48000 with 160 phases that is 147/1. A ratio that cannot be reduced exactly within
    // the limit is refused, as the position would drift.
    if (!nx_reduce(&c->frac_den, &c->dst_incr, out_rate, int64_t(in_rate) * c->phases,
                   1073741823)) {
        free_engine(&c);
        return nullptr;
    }
    double_while_small(&c->dst_incr, &c->frac_den);
    c->nominal_dst_incr = c->dst_incr;
    c->dst_incr_int = c->dst_incr / c->frac_den;
    c->dst_incr_mod = c->dst_incr % c->frac_den;
    c->frac = 0;
    // Starting (taps - 1) / 2 samples early puts the filter's centre on the first input sample: 66
    // taps and 160 phases give -5120. The negative value also tells the mirroring step that
    // history is still to be made.
    c->phase_pos = -c->phases * ((c->taps - 1) / 2);
    // Kernels and table come last because the table is built from the phases and step set above.
    // This runs for a reused engine too, whose rates may have changed.
    pxr_engine_select_kernels(c);
    // Without a table (out of memory) the filter kernels run instead.
    pxr_engine_build_table(c);
    return c;
}

void pxr_engine_release(PXResampleEngine **c)
{
    free_engine(c);
}

// Spreads sample_delta extra outputs (fewer if negative) over the next compensation_distance
// outputs. A failure returns before the engine is changed, so it can go on as it was.
int pxr_engine_set_compensation(PXResampleEngine *c, int sample_delta, int compensation_distance)
{
    // A bank reduced to an exact ratio has too few phases for a changed step, so the first real
    // compensation swaps in the larger one. Afterwards both counts are equal and this block is
    // skipped.
    if (sample_delta && compensation_distance && c->compensation_phases != c->phases) {
        // In an exact-ratio bank the step is a whole number of phases, so no fraction can have
        // built up that would need converting.
        nx_assert0(!c->frac && !c->dst_incr_mod);
        const int new_phases = c->compensation_phases;
        auto *bank = static_cast<uint8_t *>(
            nx_calloc(size_t(c->taps_alloc) * (size_t(new_phases) + 1), size_t(c->elem_size)));
        if (!bank)
            return NXERROR(ENOMEM);
        int ret = pxr_engine_build_filter(c, bank, c->taps, c->taps_alloc, new_phases,
                                          1 << c->coeff_shift, c->bandwidth, c->kaiser_beta,
                                          c->filter_type);
        if (ret < 0) {
            nx_free(bank);
            return ret;
        }
        fill_last_row(bank, c->taps, c->taps_alloc, new_phases, c->elem_size);
        int frac_den = 0, dst_incr = 0;
        // The step grows with the phase count so that it covers the same time: from 160 to 960
        // phases, 147 per output becomes 882, which the doubling turns into 1806336 / 2048.
        if (!nx_reduce(&frac_den, &dst_incr, c->frac_den,
                       int64_t(new_phases / c->phases) * c->dst_incr, 1073741823)) {
            nx_free(bank);
            return NXERROR(EINVAL);
        }
        double_while_small(&dst_incr, &frac_den);
        c->frac_den = frac_den;
        c->dst_incr = dst_incr;
        c->nominal_dst_incr = dst_incr;
        c->dst_incr_int = dst_incr / frac_den;
        c->dst_incr_mod = dst_incr % frac_den;
        // The position is counted in phases too. The new count is a multiple of the old one, so
        // the scaling is exact.
        c->phase_pos *= new_phases / c->phases;
        c->phases = new_phases;
        nx_free(c->bank);
        c->bank = bank;
        // The old table belongs to the former bank and step. The result can be ignored, since
        // without a table the filter kernels do the work.
        pxr_engine_build_table(c);
    }

    c->comp_distance = compensation_distance;
    // Working from the nominal step keeps repeated calls from adding up. With 1806336 / 2048, a
    // delta of 10 over 1000 outputs takes off 18063 and leaves 1788273, or 873 phases and a
    // remainder of 369. A distance of zero restores the nominal step.
    int64_t incr = c->nominal_dst_incr;
    if (compensation_distance)
        incr -= int64_t(sample_delta) * incr / compensation_distance;
    c->dst_incr = int(incr);
    c->dst_incr_mod = c->dst_incr % c->frac_den;
    c->dst_incr_int = c->dst_incr / c->frac_den;
    return 0;
}

// Returns the number of outputs per channel. *consumed is the number of input samples the caller
// may drop; the ones after it are still needed by the next window. Both can be zero when the input
// is too short.
int pxr_engine_resample_channels(PXResampleEngine *c, PXAudioBuffer *dst, int dst_size,
                                 PXAudioBuffer *src, int src_size, int *consumed)
{
    int64_t n = dst_size;
    int64_t s = src_size;
    *consumed = 0;
    // Stopping where compensation ends keeps the step constant within a call, as the kernels and
    // the position arithmetic assume.
    if (c->comp_distance > 0)
        n = std::min<int64_t>(n, c->comp_distance);
    // Keeps the products of samples, phases and frac_den below 2^62 in the limits computed next.
    s = std::min<int64_t>(s, ((int64_t(1) << 62) - 1) / c->phases / c->frac_den);

    // One tap and one phase means no filtering, just picking input samples.
    if (c->taps == 1 && c->phases == 1) {
        // Rounds up to count the outputs that start before sample s. With 10 samples and a step of
        // 3/2 it is (20 + 2) / 3 = 7, at positions 0 to 9.
        n = std::min<int64_t>(n, (s * c->frac_den - c->frac + c->dst_incr - 1) / c->dst_incr);
        if (n <= 0)
            return 0;
        // Position and step become 32.32 fixed point. The added 1 offsets the truncated division:
        // three steps of 1/3 would otherwise end just below 1 and read sample 0 again.
        const int64_t index = (int64_t(uint64_t(c->frac) << 32) / c->frac_den) +
                              int64_t(uint64_t(int64_t(c->phase_pos)) << 32) + 1;
        const int64_t incr = (int64_t(uint64_t(c->dst_incr) << 32) / c->frac_den) + 1;
        for (int ch = 0; ch < dst->ch_count; ch++)
            c->nearest_kernel(dst->planes[ch], src->planes[ch], int(n), index, incr);
        // The new position comes from the exact fraction and not from the 32.32 index, so its
        // rounding does not carry over into the next block.
        const int64_t mod = int64_t(c->dst_incr_mod) * n + c->frac;
        *consumed = int(int64_t(c->dst_incr_int) * n + c->phase_pos + mod / c->frac_den);
        c->phase_pos = 0;
        c->frac = int(mod % c->frac_den);
    } else {
        // Counts the outputs whose whole window lies inside the input. With 100 samples, 66 taps,
        // 160 phases and a step of 147 from position 0 there are 35 window starts, so 5600 / 147
        // rounds up to 39 outputs.
        const int64_t limit =
            (((s - c->taps + 1) * c->phases - c->phase_pos) * c->frac_den - c->frac +
             c->dst_incr - 1) /
            c->dst_incr;
        n = std::min(n, limit);
        if (n <= 0)
            return 0;
        // With no fraction now and none added per step, the next row would have zero weight at
        // each output, so the single-row filter is enough.
        const PXFilterKernel kernel = c->linear_interp && (c->frac || c->dst_incr_mod)
                                          ? c->linear_kernel
                                          : c->filter_kernel;
        // On the nominal step of an exact ratio every channel goes through
        // the table at once; it sums what the filter kernel sums, in the
        // same order.
        const PXResampleTable *t = c->table;
        // A step altered by compensation differs from the table's and falls through to the
        // kernels, as does a phase outside the table's cycle, marked by -1.
        if (t && c->filter_table_kernel && !c->frac && c->dst_incr == t->dst_incr &&
            c->phases == t->phases && c->phase_pos >= 0 && c->phase_pos < c->phases &&
            t->cycle_pos[c->phase_pos] >= 0) {
            c->filter_table_kernel(t, c->taps, t->cycle_pos[c->phase_pos], dst->planes, src->planes,
                                   dst->ch_count, int(n));
            // A table exists just for steps without remainder, so whole phases suffice here: from
            // position 0, 160 outputs of 147 phases end at 23520, which is 147 samples consumed
            // and phase 0.
            const int64_t end = c->phase_pos + n * c->dst_incr_int;
            *consumed = int(end / c->phases);
            c->phase_pos = int(end % c->phases);
            return finish_block(c, n);
        }
        // Channel pairs share each row fetch; the pair kernel gives each
        // channel exactly what the single-channel one would.
        const bool pairs = kernel == c->filter_kernel && c->filter_pair_kernel;
        int ch = 0;
        for (; pairs && ch + 1 < dst->ch_count; ch += 2) {
            // The last argument lets the final pair alone store the new position. Every channel
            // must start from the same one, so an earlier update would shift the channels that
            // follow.
            const int r = c->filter_pair_kernel(c, dst->planes[ch], dst->planes[ch + 1], src->planes[ch],
                                                src->planes[ch + 1], int(n), ch + 2 == dst->ch_count);
            if (ch + 2 == dst->ch_count)
                *consumed = r;
        }
        // Handles the odd channel left by the pairs, or all channels when pairs are not in use.
        for (; ch < dst->ch_count; ch++) {
            const int r =
                kernel(c, dst->planes[ch], src->planes[ch], int(n), ch + 1 == dst->ch_count);
            if (ch + 1 == dst->ch_count)
                *consumed = r;
        }
    }

    return finish_block(c, n);
}

// Makes the history before the first sample by reflecting the start of the stream. Returns the
// number of input samples taken, 0 when the position is already past the start, an error from the
// allocation, or 2147483647 when more input is needed first.
int pxr_engine_mirror_initial_history(PXResampleEngine *c, PXAudioBuffer *a, PXAudioBuffer *in,
                                      int in_count, int *pending_index, int *pending_count)
{
    if (c->phase_pos >= 0)
        return 0;
    const int taps = c->taps;
    // The first sample sits at index taps, with room for taps samples on each side of it.
    int res = pxr_buffer_realloc(a, 2 * taps + 1);
    if (res < 0)
        return res;
    const int pending_in = *pending_count;
    const int k = std::min(pending_in + in_count, taps + 1);
    const size_t es = size_t(c->elem_size);
    for (int i = pending_in; i < k; i++)
        for (int ch = 0; ch < in->ch_count; ch++)
            std::memcpy(a->planes[ch] + size_t(taps + i) * es,
                        in->planes[ch] + size_t(i - pending_in) * es, es);
    // Too little input to reflect: what has arrived stays stored from index taps, and the next
    // call carries on after it.
    if (k <= taps) {
        *pending_count = k;
        *pending_index = taps;
        return 2147483647;
    }
    // The first sample is the axis and is not repeated: with two taps the buffer reads s2 s1 s0 s1
    // s2.
    for (int i = 1; i <= taps; i++)
        for (int ch = 0; ch < in->ch_count; ch++)
            std::memcpy(a->planes[ch] + size_t(taps - i) * es,
                        a->planes[ch] + size_t(taps + i) * es, es);
    // This goes negative when more than taps + 1 samples were already pending, hence the lower
    // bound of zero on return.
    const int taken = k - pending_in;
    *pending_index = taps - 1;
    // Moves whole samples from the negative phase into the buffer index. From -5120 with 160
    // phases and 66 taps, 32 additions bring the phase to 0 and the index to 66 - 32 = 34.
    c->phase_pos += c->phases;
    while (c->phase_pos < 0) {
        --*pending_index;
        c->phase_pos += c->phases;
    }
    *pending_count = std::max(2 * taps + 1, taps + pending_in) - *pending_index;
    return std::max(taken, 0);
}

// Extends the pending input with its own reversed tail, so that the last real samples get full
// windows in later resampling calls.
int pxr_engine_flush(PXResampler *s)
{
    PXResampleEngine *c = s->resample;
    PXAudioBuffer *a = &s->pending;
    // Half a filter length is enough to bring the centre to the end: 33 samples for 66 taps, fewer
    // when less is pending, and 0 when nothing is.
    const int reflection = (std::min(s->pending_count, c->taps) + 1) / 2;
    int res = pxr_buffer_realloc(a, s->pending_index + s->pending_count + reflection);
    if (res < 0)
        return res;
    nx_assert0(a->planar);
    const int e = s->pending_index + s->pending_count;
    // Unlike at the start of the stream, the last sample is itself repeated, as the copy begins at
    // e - 1.
    if (s->pending_count) {
        for (int ch = 0; ch < a->ch_count; ch++)
            for (int j = 0; j < reflection; j++)
                std::memcpy(a->planes[ch] + size_t(e + j) * size_t(a->bps),
                            a->planes[ch] + size_t(e - 1 - j) * size_t(a->bps), size_t(a->bps));
    }
    s->pending_count += reflection;
    return 0;
}

int64_t pxr_engine_get_delay(PXResampler *s, int64_t base)
{
    const PXResampleEngine *c = s->resample;
    // Counts the input from the filter's centre to the end of the pending samples, in units of 1 /
    // (phases * frac_den) sample so that nothing is rounded before the final rescale. A fresh
    // engine gives -32 * 160 + 5120 = 0.
    int64_t num = int64_t(s->pending_count) - (c->taps - 1) / 2;
    num *= c->phases;
    num -= c->phase_pos;
    num *= c->frac_den;
    num -= c->frac;
    return nx_rescale(num, base, int64_t(s->in_sample_rate) * c->frac_den * c->phases);
}

int64_t pxr_engine_max_out_samples(PXResampler *s, int in_samples)
{
    const PXResampleEngine *c = s->resample;
    // An upper bound, not a prediction: two spare input samples and two spare outputs are added,
    // and the rescale rounds up.
    int64_t num = (int64_t(s->pending_count) + in_samples + 2) * c->phases - c->phase_pos;
    num = nx_rescale_rnd(num, s->out_sample_rate, int64_t(s->in_sample_rate) * c->phases,
                         NX_ROUND_UP) +
          2;
    if (c->comp_distance) {
        // This limit keeps the product with the 32-bit step below within 64 bits.
        if (num > 2147483647)
            return NXERROR(EINVAL);
        // A shortened step gives more outputs, so the bound is scaled up and rounded up: 1000 with
        // steps 1806336 and 1788273 becomes 1011. A lengthened step leaves the bound unchanged.
        num = std::max(num, (num * c->nominal_dst_incr - 1) / c->dst_incr + 1);
    }
    return num;
}

const PXResampleEngineOps pxr_engine_ops = {
    .setup = pxr_engine_setup,
    .release = pxr_engine_release,
    .resample_channels = pxr_engine_resample_channels,
    .flush = pxr_engine_flush,
    .set_compensation = pxr_engine_set_compensation,
    .get_delay = pxr_engine_get_delay,
    .mirror_initial_history = pxr_engine_mirror_initial_history,
    .max_out_samples = pxr_engine_max_out_samples,
};
