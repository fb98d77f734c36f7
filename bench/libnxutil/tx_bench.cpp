// Transforms against FFTW in single precision, timed in the same run on
// the same input: counter vs_fftw = FFTW time / our time (above 1 means
// we are faster). The inverse MDCT's peer is FFTW's DCT-IV (REDFT11) of
// the same length plus the reversal that turns it into the MDCT's output.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <cstring>
#include <random>

#include "libnxutil/mem.h"
#include "libnxutil/tx.h"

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

// Times ours and the peer alternately; the benchmark's own time is ours.
template <typename Ours, typename Peer>
void run_pair(benchmark::State &state, Ours ours, Peer peer)
{
    double ours_total = 0, peer_total = 0;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        ours();
        const double t_ours = seconds_since(t0);
        t0 = Clock::now();
        peer();
        peer_total += seconds_since(t0);
        ours_total += t_ours;
        state.SetIterationTime(t_ours);
    }
    state.counters["vs_fftw"] = ours_total > 0 ? peer_total / ours_total : 0;
}

void BM_tx_fft(benchmark::State &state)
{
    const int len = static_cast<int>(state.range(0));
    Buffers buf(2 * len);
    NXTXContext *ctx = nullptr;
    NXTXFunction fn = nullptr;
    if (nx_tx_init(&ctx, &fn, NX_TX_FFT_FLOAT, 0, len, nullptr, 0) < 0) {
        state.SkipWithError("no transform");
        return;
    }
    fftwf_plan plan = fftwf_plan_dft_1d(len, reinterpret_cast<fftwf_complex *>(buf.in),
                                        reinterpret_cast<fftwf_complex *>(buf.out),
                                        FFTW_FORWARD, FFTW_MEASURE);
    fill_random(buf.in, 2 * len);
    run_pair(
        state,
        [&] {
            fn(ctx, buf.out, buf.in, sizeof(NXComplexFloat));
            benchmark::ClobberMemory();
        },
        [&] {
            fftwf_execute(plan);
            benchmark::ClobberMemory();
        });
    fftwf_destroy_plan(plan);
    nx_tx_uninit(&ctx);
}

void BM_tx_imdct(benchmark::State &state)
{
    const int len = static_cast<int>(state.range(0));
    Buffers buf(2 * len);
    float *peer_out = static_cast<float *>(fftwf_malloc(len * sizeof(float)));
    NXTXContext *ctx = nullptr;
    NXTXFunction fn = nullptr;
    const float scale = 1.0f;
    if (nx_tx_init(&ctx, &fn, NX_TX_MDCT_FLOAT, 1, len, &scale, 0) < 0) {
        state.SkipWithError("no transform");
        fftwf_free(peer_out);
        return;
    }
    fftwf_plan plan = fftwf_plan_r2r_1d(len, buf.in, peer_out, FFTW_REDFT11, FFTW_MEASURE);
    fill_random(buf.in, len);
    run_pair(
        state,
        [&] {
            fn(ctx, buf.out, buf.in, sizeof(float));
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
    nx_tx_uninit(&ctx);
}

} // namespace

BENCHMARK(BM_tx_fft)->Arg(1024)->Arg(4096)->Arg(480)->Arg(960)->UseManualTime();
BENCHMARK(BM_tx_imdct)->Arg(1024)->UseManualTime();
