// 60 synthetic 1280x720 pictures encoded by the libsvtav1 wrapper and by
// SvtAv1EncApp at preset 8 with the same thread count, in the same
// iteration. The counter "vs_svtapp" is the application's wall time / the
// wrapper's (1.0 = as fast).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxutil/dict.h"
#include "tests/libnxcodec/av1/svtav1_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1280, kH = 720, kFrames = 60, kThreads = 4;

// The same pictures in two forms: in memory for the wrapper, as a file for the application.
struct Input {
    std::vector<svt_test::Picture> pics;
    std::string y4m;
};

const Input &input()
{
    static const Input in = [] {
        Input i;
        for (int t = 0; t < kFrames; t++)
            i.pics.push_back(svt_test::make_picture(kW, kH, 8, t));
        // Static so that the exit handler, which must be captureless to convert to a function
        // pointer, can reach it. The process id keeps concurrent runs from sharing a file.
        static std::string path;
        path = "/tmp/svtav1_bench_" + std::to_string(getpid()) + ".y4m";
        i.y4m = path;
        svt_test::write_y4m(path, i.pics);
        std::atexit([] { std::remove(path.c_str()); });
        return i;
    }();
    return in;
}

// Returns the seconds from opening the encoder to destroying it, since the application's time
// includes its set-up and teardown as well.
double encode_ours(const std::vector<NXFrame *> &frames)
{
    auto ctx = svt_test::make_context(kW, kH, 8);
    NXDictionary *opts = nullptr;
    nx_dict_set(&opts, "preset", "8", 0);
    nx_dict_set(&opts, "crf", "35", 0);
    nx_dict_set(&opts, "svtav1-params", ("lp=" + std::to_string(kThreads)).c_str(), 0);
    const auto t0 = Clock::now();
    if (nxcodec_open2(ctx.get(), nullptr, &opts) < 0)
        abort();
    nx_dict_free(&opts);
    NXPacket *pkt = nx_packet_create();
    svt_test::Encoded out;
    for (NXFrame *f : frames) {
        if (nx_codec_send_frame(ctx.get(), f) < 0)
            abort();
        svt_test::drain_into(ctx.get(), pkt, out);
    }
    // The null frame signals the end of input; the drain after it collects packets the encoder was
    // still holding.
    nx_codec_send_frame(ctx.get(), nullptr);
    svt_test::drain_into(ctx.get(), pkt, out);
    nx_packet_destroy(&pkt);
    ctx.reset();
    // One packet per picture is required, otherwise the time would cover incomplete work.
    if (out.packets.size() != frames.size())
        abort();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The time includes starting the shell and the process and reading the file.
double encode_app(const std::string &y4m)
{
    const std::string cmd = "SvtAv1EncApp -i '" + y4m + "' -b /dev/null --preset 8 --crf 35 --lp " +
                            std::to_string(kThreads) + " >/dev/null 2>&1";
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0)
        abort();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_SvtAv1Encode720p(benchmark::State &state)
{
    const Input &in = input();
    // Owns the frames for the whole run, while the vector below only borrows pointers. Conversion
    // happens once, outside the timed spans.
    std::vector<svt_test::FramePtrLike> owned;
    std::vector<NXFrame *> frames;
    for (size_t i = 0; i < in.pics.size(); i++) {
        owned.push_back(svt_test::to_frame(in.pics[i], static_cast<int64_t>(i)));
        frames.push_back(owned.back().get());
    }
    double ours = 0, app = 0;
    for (auto _ : state) {
        const double a = encode_ours(frames);
        const double b = encode_app(in.y4m);
        ours += a;
        app += b;
        // Only the wrapper's time is reported; the application runs in the same iteration so that
        // both meet similar machine conditions.
        state.SetIterationTime(a);
    }
    state.counters["vs_svtapp"] = app / ours;
    // Three iterations encode 180 pictures, so a total of 6 seconds would give 30 fps.
    state.counters["fps"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations() / ours);
}
BENCHMARK(BM_SvtAv1Encode720p)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
