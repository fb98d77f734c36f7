// The resampler's x86 kernels against the portable ones on the same input
// in the same run: every converter that has a bulk kernel, and the
// engine's filter, linear and table kernels per sample type. The counter
// "x_portable" is the portable time divided by the x86 time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/timing.h"
#include "libnxutil/cpu.h"
#include "libnxutil/mem.h"
#include "libpxresample/pxresample_internal.h"

namespace {

using bench::seconds_per_call;

// Allocates a converter while the CPU flags are forced, then puts the earlier flags back. Since
// they are restored before the converter runs, the forced level can affect only what the
// allocation chooses; flags of 0 give the portable reference.
PXSampleConverter *alloc_at(int flags, NXSampleFormat out, NXSampleFormat in, int ch)
{
    const int saved = nx_get_cpu_flags();
    nx_force_cpu_flags(flags);
    PXSampleConverter *c = pxr_converter_alloc(out, in, ch, nullptr, 0);
    nx_force_cpu_flags(saved);
    return c;
}

// Sample memory together with the PXAudioBuffer that describes it. The plane pointers point into
// mem, so mem must not be resized after construction, and a copied Buffers would still point at
// the original's memory.
struct Buffers {
    std::vector<uint8_t> mem;
    PXAudioBuffer b{};
    Buffers(NXSampleFormat fmt, int ch, int len)
    {
        b.ch_count = ch;
        pxr_buffer_set_format(&b, fmt);
        mem.assign(size_t(len) * ch * b.bps + 64, 0);
        // Rounds up to a 64-byte boundary, using the 64 extra bytes allocated above. An address 16
        // past a boundary moves by 48; the outer % 64 turns a shift of 64 into 0 when the address
        // is already aligned.
        uint8_t *base = mem.data() + (64 - reinterpret_cast<uintptr_t>(mem.data()) % 64) % 64;
        // Planar channels lie len * bps bytes apart; packed channels start one sample apart in the
        // same interleaved run. With 4096 samples of 2 bytes that is 8192 bytes against 2.
        for (int c = 0; c < ch; c++)
            b.planes[c] = b.planar ? base + size_t(c) * len * b.bps : base + c * b.bps;
        // Fills four bytes at a time. Float formats get values from -1 to 0.999, for example i = 4
        // gives 31676 % 2000 = 1676, hence 0.676. Other formats get the counter's own bits, which
        // as floats would be denormals and could distort the timing.
        for (size_t i = 0; i + 4 <= size_t(len) * ch * b.bps; i += 4) {
            const float v = float((i * 7919) % 2000) / 1000.0f - 1.0f;
            if (nx_get_packed_sample_fmt(fmt) == NX_SAMPLE_FMT_FLT)
                std::memcpy(base + i, &v, 4);
            else
                std::memcpy(base + i, &i, 4);
        }
    }
};

// The ratio comes from two separate measurements made before the loop, while the loop supplies the
// benchmark's reported time. Both converters read the same source and write the same destination.
void bm_converter(benchmark::State &state, NXSampleFormat out, NXSampleFormat in, int ch)
{
    constexpr int kLen = 4096;
    PXSampleConverter *ref = alloc_at(0, out, in, ch);
    PXSampleConverter *cv = pxr_converter_alloc(out, in, ch, nullptr, 0);
    Buffers src(in, ch, kLen), dst(out, ch, kLen);
    const double portable = seconds_per_call([&] { pxr_converter_run(ref, &dst.b, &src.b, kLen); });
    const double tested = seconds_per_call([&] { pxr_converter_run(cv, &dst.b, &src.b, kLen); });
    for (auto _ : state) {
        pxr_converter_run(cv, &dst.b, &src.b, kLen);
        benchmark::ClobberMemory();
    }
    state.counters["x_portable"] = portable / tested;
    state.SetItemsProcessed(int64_t(state.iterations()) * kLen * ch);
    pxr_converter_free(&ref);
    pxr_converter_free(&cv);
}

// Compares two engines that share everything but their kernels; linear selects which kernel is
// timed.
void bm_engine(benchmark::State &state, NXSampleFormat fmt, int out_rate, int in_rate, bool linear)
{
    PXResampleEngine *e = pxr_engine_setup(nullptr, out_rate, in_rate, 32, 10, 1, 0.0, fmt, 2, 9.0,
                                           20.0, 0, 1);
    const int saved = nx_get_cpu_flags();
    nx_force_cpu_flags(0);
    // A shallow copy: ref shares the pointers held by e, and only its kernels are chosen again,
    // with the CPU flags at 0. For that reason e alone is released, and ref must not be used after
    // that.
    PXResampleEngine ref = *e;
    pxr_engine_select_kernels(&ref);
    nx_force_cpu_flags(saved);
    e->phase_pos = ref.phase_pos = 0;
    constexpr int kIn = 4096;
    const int bps = e->elem_size;
    std::vector<uint8_t> in(size_t(kIn + 8) * bps, 0), out(size_t(kIn * 2) * bps);
    for (int i = 0; i < kIn; i++) {
        const double v = std::sin(i * 0.01) * 0.5;
        if (fmt == NX_SAMPLE_FMT_S16P) { int16_t x = int16_t(v * 32767); std::memcpy(&in[size_t(i) * bps], &x, 2); }
        else if (fmt == NX_SAMPLE_FMT_FLTP) { float x = float(v); std::memcpy(&in[size_t(i) * bps], &x, 4); }
        else std::memcpy(&in[size_t(i) * bps], &v, 8);
    }
    // The number of outputs the input can feed, less a margin of 2. The product is taken before
    // the division, as 48000 / 44100 alone would truncate to 1. With 32 taps, 4064 * 48000 / 44100
    // = 4423, so n = 4421, which fits the 8192 elements of out.
    const int n = (kIn - e->taps) * out_rate / in_rate - 2;
    PXFilterKernel kr = linear ? ref.linear_kernel : ref.filter_kernel;
    PXFilterKernel kx = linear ? e->linear_kernel : e->filter_kernel;
    const double portable = seconds_per_call([&] { kr(&ref, out.data(), in.data(), n, 0); });
    const double tested = seconds_per_call([&] { kx(e, out.data(), in.data(), n, 0); });
    for (auto _ : state) {
        kx(e, out.data(), in.data(), n, 0);
        benchmark::ClobberMemory();
    }
    state.counters["x_portable"] = portable / tested;
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    pxr_engine_release(&e);
}

// The table kernel (exact ratios) on stereo at the setting the comparison
// with libsoxr uses: "x_portable" against the portable table member,
// "x_filter" against the filter kernel (the pair kernel where there is one)
// doing the same outputs.
void bm_table(benchmark::State &state, NXSampleFormat fmt)
{
    PXResampleEngine *e = pxr_engine_setup(nullptr, 48000, 44100, 256, 10, 0, 0.95, fmt, 2, 14.0, 20.0,
                                           0, 1);
    // An engine can be set up without a table, in which case there is nothing to time and the row
    // is reported as skipped.
    if (!e || !e->table) {
        state.SkipWithError("no table");
        pxr_engine_release(&e);
        return;
    }
    const int saved = nx_get_cpu_flags();
    nx_force_cpu_flags(0);
    // Needed only for its portable filter_table_kernel pointer. The table kernels take the table
    // and tap count as arguments, so both versions run on the table of e.
    PXResampleEngine ref = *e;
    pxr_engine_select_kernels(&ref);
    nx_force_cpu_flags(saved);
    e->phase_pos = 0;
    constexpr int kIn = 4096;
    const int bps = e->elem_size;
    std::vector<uint8_t> in[2], out[2];
    for (int ch = 0; ch < 2; ch++) {
        in[ch].assign(size_t(kIn + 8) * bps, 0);
        out[ch].resize(size_t(kIn * 2) * bps);
        for (int i = 0; i < kIn; i++) {
            // The channels get different sines, with steps of 0.01 and 0.03, so the two inputs are
            // not identical.
            const double v = std::sin(i * (0.01 + 0.02 * ch)) * 0.5;
            if (fmt == NX_SAMPLE_FMT_FLTP) { float x = float(v); std::memcpy(&in[ch][size_t(i) * bps], &x, 4); }
            else std::memcpy(&in[ch][size_t(i) * bps], &v, 8);
        }
    }
    uint8_t *src[2] = {in[0].data(), in[1].data()}, *dst[2] = {out[0].data(), out[1].data()};
    // Converts the usable input length to phases and divides by the step per output. With 256
    // taps, 160 phases and a step of 147 this gives 3840 * 160 / 147 = 4179 outputs per channel.
    const int n = int(int64_t(kIn - e->taps) * e->phases / e->dst_incr_int);
    const PXResampleTable *t = e->table;
    const double portable = seconds_per_call([&] { ref.filter_table_kernel(t, e->taps, 0, dst, src, 2, n); });
    // Without a pair kernel, the single-channel kernel runs once per channel, so either branch
    // produces the n stereo outputs that the table kernel is timed on.
    const double filter = seconds_per_call([&] {
        if (e->filter_pair_kernel) {
            e->filter_pair_kernel(e, dst[0], dst[1], src[0], src[1], n, 0);
        } else {
            e->filter_kernel(e, dst[0], src[0], n, 0);
            e->filter_kernel(e, dst[1], src[1], n, 0);
        }
    });
    const double tested = seconds_per_call([&] { e->filter_table_kernel(t, e->taps, 0, dst, src, 2, n); });
    for (auto _ : state) {
        e->filter_table_kernel(t, e->taps, 0, dst, src, 2, n);
        benchmark::ClobberMemory();
    }
    state.counters["x_portable"] = portable / tested;
    state.counters["x_filter"] = filter / tested;
    state.SetItemsProcessed(int64_t(state.iterations()) * n * 2);
    pxr_engine_release(&e);
}

const NXSampleFormat kFormats[] = {NX_SAMPLE_FMT_S16, NX_SAMPLE_FMT_S32, NX_SAMPLE_FMT_FLT,
                                   NX_SAMPLE_FMT_S16P, NX_SAMPLE_FMT_S32P, NX_SAMPLE_FMT_FLTP};

// The initializer registers the benchmarks during static initialization, before main runs them;
// the int itself carries no information.
const int kRegistered = [] {
    for (NXSampleFormat in : kFormats)
        for (NXSampleFormat out : kFormats)
            for (int ch : {1, 2, 6, 8}) {
                if (in == out)
                    continue;
                // Probes each of the 6 * 5 * 4 = 120 combinations with a throwaway converter and
                // registers those that have a bulk kernel. The probe uses the current CPU flags,
                // so the set of rows can depend on the machine.
                PXSampleConverter *cv = pxr_converter_alloc(out, in, ch, nullptr, 0);
                const bool has = cv && cv->bulk_kernel;
                pxr_converter_free(&cv);
                if (!has)
                    continue;
                const std::string name = std::string("convert/") + nx_get_sample_fmt_name(in) + "_to_" +
                                         nx_get_sample_fmt_name(out) + "/" + std::to_string(ch) + "ch";
                benchmark::RegisterBenchmark(name.c_str(), bm_converter, out, in, ch);
            }
    // The linear rows use consecutive rates, which share no common factor, so that ratio cannot be
    // reduced the way 48000/44100 reduces to 160/147.
    for (auto fmt : {NX_SAMPLE_FMT_S16P, NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_DBLP}) {
        const std::string t = nx_get_sample_fmt_name(fmt);
        benchmark::RegisterBenchmark(("filter/" + t + "/44100_to_48000").c_str(), bm_engine, fmt, 48000, 44100, false);
        benchmark::RegisterBenchmark(("linear/" + t + "/44100_to_44101").c_str(), bm_engine, fmt, 44101, 44100, true);
    }
    // bm_table writes 8-byte doubles for any format other than FLTP, so a format with another
    // sample size needs its own branch there before it is added here.
    for (auto fmt : {NX_SAMPLE_FMT_FLTP, NX_SAMPLE_FMT_DBLP})
        benchmark::RegisterBenchmark((std::string("table/") + nx_get_sample_fmt_name(fmt) + "/stereo_sharp_44100_to_48000").c_str(),
                                     bm_table, fmt);
    return 0;
}();

}  // namespace
