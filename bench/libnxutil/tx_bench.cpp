// Transforms against FFTW (single precision, and double for the double and
// fixed-point rows), timed in the same run on
// the same input: counter vs_fftw = FFTW time / our time (above 1 means
// we are faster). Each row runs at one forced CPU level; vs_portable is
// the time of the portable codelets (no CPU flags) over ours. The inverse MDCT's peer is FFTW's DCT-IV (REDFT11) of
// the same length plus the reversal that turns it into the MDCT's output.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/mem.h"
#include "libnxutil/tx.h"
#include "tests/libnxutil/tx_cpu_levels.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void fill_random(float *v, int n)
{
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int i = 0; i < n; i++)
        v[i] = dist(rng);
}

struct Buffers {
    float *in;
    float *out;
    explicit Buffers(int floats)
        : in(static_cast<float *>(fftwf_malloc(floats * sizeof(float)))),
          out(static_cast<float *>(fftwf_malloc(floats * sizeof(float))))
    {
    }
    ~Buffers()
    {
        fftwf_free(in);
        fftwf_free(out);
    }
};

using tx_levels::Level;

// Argument 1 of every benchmark: the forced CPU level, 0 the portable one.
const Level kLevels[] = {
    {"c", 0},
    tx_levels::kLevels[0],
    tx_levels::kLevels[1],
    tx_levels::kLevels[2],
    tx_levels::kLevels[3],
    tx_levels::kLevels[4],
};

// A transform created at one CPU level; the flags are restored after.
struct Transform {
    NXTXContext *ctx = nullptr;
    NXTXFunction fn = nullptr;
    Transform(int flags, NXTXType type, int inv, int len, const void *scale)
    {
        nx_force_cpu_flags(flags);
        if (nx_tx_init(&ctx, &fn, type, inv, len, scale, 0) < 0)
            ctx = nullptr;
        nx_force_cpu_flags(-1);
    }
    ~Transform() { nx_tx_uninit(&ctx); }
};

// Picks the level of argument 1; false (and the row skipped) when this
// CPU lacks it.
bool pick_level(benchmark::State &state, const Level **lv)
{
    *lv = &kLevels[state.range(1)];
    if (!tx_levels::cpu_has((*lv)->flags)) {
        state.SkipWithError("CPU level not available");
        return false;
    }
    state.SetLabel((*lv)->name);
    return true;
}

// Times ours, the portable codelets and the peer alternately; the
// benchmark's own time is ours.
template <typename Ours, typename Portable, typename Peer>
void run_pair(benchmark::State &state, Ours ours, Portable portable, Peer peer)
{
    double ours_total = 0, portable_total = 0, peer_total = 0;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        ours();
        const double t_ours = seconds_since(t0);
        t0 = Clock::now();
        portable();
        portable_total += seconds_since(t0);
        t0 = Clock::now();
        peer();
        peer_total += seconds_since(t0);
        ours_total += t_ours;
        state.SetIterationTime(t_ours);
    }
    state.counters["vs_fftw"] = ours_total > 0 ? peer_total / ours_total : 0;
    state.counters["vs_portable"] = ours_total > 0 ? portable_total / ours_total : 0;
}

// Argument 2: 0 forward, 1 inverse.
void BM_tx_fft(benchmark::State &state)
{
    const int len = static_cast<int>(state.range(0));
    const int inv = static_cast<int>(state.range(2));
    const Level *lv;
    if (!pick_level(state, &lv))
        return;
    Buffers buf(2 * len);
    Transform ours(lv->flags, NX_TX_FFT_FLOAT, inv, len, nullptr);
    Transform portable(0, NX_TX_FFT_FLOAT, inv, len, nullptr);
    if (!ours.ctx || !portable.ctx) {
        state.SkipWithError("no transform");
        return;
    }
    fftwf_plan plan = fftwf_plan_dft_1d(len, reinterpret_cast<fftwf_complex *>(buf.in),
                                        reinterpret_cast<fftwf_complex *>(buf.out),
                                        inv ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_MEASURE);
    fill_random(buf.in, 2 * len);
    run_pair(
        state,
        [&] {
            ours.fn(ours.ctx, buf.out, buf.in, sizeof(NXComplexFloat));
            benchmark::ClobberMemory();
        },
        [&] {
            portable.fn(portable.ctx, buf.out, buf.in, sizeof(NXComplexFloat));
            benchmark::ClobberMemory();
        },
        [&] {
            fftwf_execute(plan);
            benchmark::ClobberMemory();
        });
    fftwf_destroy_plan(plan);
}

void BM_tx_imdct(benchmark::State &state)
{
    const int len = static_cast<int>(state.range(0));
    const Level *lv;
    if (!pick_level(state, &lv))
        return;
    const float scale = 1.0f;
    Transform ours(lv->flags, NX_TX_MDCT_FLOAT, 1, len, &scale);
    Transform portable(0, NX_TX_MDCT_FLOAT, 1, len, &scale);
    if (!ours.ctx || !portable.ctx) {
        state.SkipWithError("no transform");
        return;
    }
    Buffers buf(2 * len);
    float *peer_out = static_cast<float *>(fftwf_malloc(len * sizeof(float)));
    fftwf_plan plan = fftwf_plan_r2r_1d(len, buf.in, peer_out, FFTW_REDFT11, FFTW_MEASURE);
    fill_random(buf.in, len);
    run_pair(
        state,
        [&] {
            ours.fn(ours.ctx, buf.out, buf.in, sizeof(float));
            benchmark::ClobberMemory();
        },
        [&] {
            portable.fn(portable.ctx, buf.out, buf.in, sizeof(float));
            benchmark::ClobberMemory();
        },
        [&] {
            fftwf_execute(plan);
            // The half inverse is the DCT-IV reversed and halved.
            for (int j = 0; j < len / 2; j++) {
                const float a = peer_out[j], b = peer_out[len - 1 - j];
                peer_out[j] = 0.5f * b;
                peer_out[len - 1 - j] = 0.5f * a;
            }
            benchmark::ClobberMemory();
        });
    fftwf_destroy_plan(plan);
    fftwf_free(peer_out);
}

// Double and fixed-point rows, against FFTW's double plans made with
// FFTW_ESTIMATE and FFTW_MEASURE: vs_fftw_estimate and vs_fftw_measure are
// FFTW's time over ours on the same input. Argument 0: 0 FFT, 1 forward
// MDCT, 2 forward real DFT; argument 1: the length; argument 2: 0 double,
// 1 int32 (the same values in Q31). The MDCT's peer is the fold into
// N values plus FFTW's DCT-IV (REDFT11) of them.
struct DoublePeer {
    double *in;
    double *out;
    double *fold;
    fftw_plan est = nullptr, meas = nullptr;
    int kind, len;
    DoublePeer(int kind_, int len_) : kind(kind_), len(len_)
    {
        in = fftw_alloc_real(4 * len + 2);
        out = fftw_alloc_real(4 * len + 2);
        fold = fftw_alloc_real(len);
        est = plan(FFTW_ESTIMATE);
        meas = plan(FFTW_MEASURE);
    }
    fftw_plan plan(unsigned flags)
    {
        if (kind == 0)
            return fftw_plan_dft_1d(len, reinterpret_cast<fftw_complex *>(in),
                                    reinterpret_cast<fftw_complex *>(out), FFTW_FORWARD, flags);
        if (kind == 1)
            return fftw_plan_r2r_1d(len, fold, out, FFTW_REDFT11, flags);
        return fftw_plan_dft_r2c_1d(len, in, reinterpret_cast<fftw_complex *>(out), flags);
    }
    void run(fftw_plan p)
    {
        if (kind == 1) {
            // MDCT input (a, b, c, d) -> DCT-IV input (-c_r - d, a - b_r).
            const int h = len / 2;
            for (int n = 0; n < h; n++) {
                fold[n] = -in[3 * h - 1 - n] - in[3 * h + n];
                fold[h + n] = in[n] - in[2 * h - 1 - n];
            }
        }
        fftw_execute(p);
        benchmark::ClobberMemory();
    }
    ~DoublePeer()
    {
        fftw_destroy_plan(est);
        fftw_destroy_plan(meas);
        fftw_free(in);
        fftw_free(out);
        fftw_free(fold);
    }
};

void BM_tx_double(benchmark::State &state)
{
    const int kind = static_cast<int>(state.range(0));
    const int len = static_cast<int>(state.range(1));
    const bool fixed = state.range(2);
    static const NXTXType types[2][3] = {
        {NX_TX_FFT_DOUBLE, NX_TX_MDCT_DOUBLE, NX_TX_RDFT_DOUBLE},
        {NX_TX_FFT_INT32, NX_TX_MDCT_INT32, NX_TX_RDFT_INT32},
    };
    const double dscale = 1.0;
    const float fscale = 1.0f;
    const void *scale = kind == 0 ? nullptr : fixed ? static_cast<const void *>(&fscale) : &dscale;
    Transform ours(0, types[fixed][kind], 0, len, scale);
    if (!ours.ctx) {
        state.SkipWithError("no transform");
        return;
    }
    state.SetLabel(fixed ? "int32" : "double");
    DoublePeer peer(kind, len);
    const int values = kind == 0 ? 2 * len : kind == 1 ? 2 * len : len;
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> dist(-0.01, 0.01);
    for (int i = 0; i < values; i++)
        peer.in[i] = dist(rng);
    // Ours reads its own copy: some transforms use their input as work space.
    std::vector<double> din(peer.in, peer.in + values), dout(2 * len + 2);
    std::vector<int32_t> iin(values), iout(2 * len + 2);
    for (int i = 0; i < values; i++)
        iin[i] = static_cast<int32_t>(din[i] * 2147483648.0);
    const ptrdiff_t stride = kind == 0 ? (fixed ? sizeof(NXComplexInt32) : sizeof(NXComplexDouble))
                                       : (fixed ? sizeof(int32_t) : sizeof(double));
    double ours_total = 0, est_total = 0, meas_total = 0;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        if (fixed)
            ours.fn(ours.ctx, iout.data(), iin.data(), stride);
        else
            ours.fn(ours.ctx, dout.data(), din.data(), stride);
        benchmark::ClobberMemory();
        const double t_ours = seconds_since(t0);
        t0 = Clock::now();
        peer.run(peer.est);
        est_total += seconds_since(t0);
        t0 = Clock::now();
        peer.run(peer.meas);
        meas_total += seconds_since(t0);
        ours_total += t_ours;
        state.SetIterationTime(t_ours);
    }
    state.counters["vs_fftw_estimate"] = ours_total > 0 ? est_total / ours_total : 0;
    state.counters["vs_fftw_measure"] = ours_total > 0 ? meas_total / ours_total : 0;
}

} // namespace

BENCHMARK(BM_tx_double)
    ->Args({0, 1024, 0})
    ->Args({0, 1024, 1})
    ->Args({0, 4096, 0})
    ->Args({0, 4096, 1})
    ->Args({1, 1024, 0})
    ->Args({1, 1024, 1})
    ->Args({2, 1024, 0})
    ->Args({2, 1024, 1})
    ->UseManualTime();
BENCHMARK(BM_tx_fft)
    ->ArgsProduct({{1024, 4096, 480, 960}, benchmark::CreateDenseRange(0, 5, 1), {0, 1}})
    ->UseManualTime();
BENCHMARK(BM_tx_imdct)->ArgsProduct({{1024}, benchmark::CreateDenseRange(0, 5, 1)})->UseManualTime();
