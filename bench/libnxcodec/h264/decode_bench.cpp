// H.264 decoding of a 1920x1080 Constrained Baseline clip of 300 pictures
// (8 slices each) made by openh264's encoder. BM_H264DecodeVsOpenh264
// decodes it single-threaded with openh264's decoder and with korvid's in
// the same iteration; the counter "vs_openh264" is openh264's time / ours
// (above 1.0 = korvid faster), "vs_openh264_best" the same of each
// decoder's fastest iteration (on a shared machine an iteration another
// process interrupted says nothing about the decoder), and "cpu_family"
// and "cpu_model" say which CPU the figures come from. The clip is first
// checked to decode to the same pictures in both. BM_H264DecodeThreads reports korvid's pictures
// per second with 8 frame threads and with 8 slice threads.
//
// BM_H264CabacDecodeVsOpenh264 and BM_H264CabacDecodeThreads do the same
// for a High profile CABAC stream with 8x8 transforms and no B-frames, with
// korvid's pictures per second at 1 and 8 frame threads: a 1920x1080 clip
// of 300 pictures made once by x264 through GStreamer (x264enc, from
// gstreamer1.0-plugins-ugly; kept in the temporary folder) when that is
// installed, else tests/data/h264-pcm-s16le.mov (320x240, 30 pictures,
// decoded 10 times per iteration). The label says which.
//
// BM_H264DenseDecodeVsOpenh264 does the same for dense detail at a high
// rate in Constrained Baseline (CAVLC, no 8x8 transforms, no B-frames): a
// 1920x1080 clip of 300 pictures made once by x264 through GStreamer at
// 8 Mb/s, single-threaded; skipped with an error when x264enc is missing.
// BM_H264DenseDecodeOwn times korvid alone on it.
//
// BM_H264DecodeVsPortable decodes either clip (argument 0 the Constrained
// Baseline one, 1 the CABAC one) single-threaded with the CPU flags forced
// to 0 and as detected, after checking that both give the same pictures;
// "vs_portable" is the portable time / the detected one (the x86 speed-up).
#include <benchmark/benchmark.h>

#include <cpuid.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libnxutil/cpu.h"
#include "tests/libnxcodec/h264/openh264_helpers.h"
#include "tests/libnxformat/nal_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080, kFrames = 300, kSlices = 8;

struct Clip {
    oh264::Packets packets;
    bool identical = false;
};

const Clip &clip()
{
    static const Clip c = [] {
        Clip k;
        k.packets = oh264::encode_stream(kW, kH, kFrames, kSlices, 8000000);
        std::vector<oh264::Planes> ref, ours;
        oh264::reference_decode(k.packets, &ref);
        oh264::korvid_decode(k.packets, 1, nullptr, &ours);
        k.identical = ref.size() == (size_t)kFrames && ours == ref;
        return k;
    }();
    return c;
}

void cpu_family_model(int *family, int *model)
{
    unsigned a = 0, b, c, d;
    __cpuid(1, a, b, c, d);
    *family = int(((a >> 8) & 0xf) + ((a >> 20) & 0xff));
    *model = int(((a >> 4) & 0xf) + ((a >> 12) & 0xf0));
}

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Both decoders single-threaded on a clip of `pictures` pictures, each
// `rounds` times in the same iteration.
void time_against_openh264(benchmark::State &state, const Clip &c, int pictures, int rounds = 1)
{
    if (!c.identical) {
        state.SkipWithError("the decoders disagree on the clip");
        return;
    }
    double theirs = 0, ours = 0, theirs_best = 1e30, ours_best = 1e30;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int r = 0; r < rounds; r++)
            benchmark::DoNotOptimize(oh264::reference_decode(c.packets, nullptr));
        const double t = seconds_since(t0);
        t0 = Clock::now();
        for (int r = 0; r < rounds; r++)
            benchmark::DoNotOptimize(oh264::korvid_decode(c.packets, 1, nullptr, nullptr));
        const double o = seconds_since(t0);
        theirs += t;
        ours += o;
        theirs_best = std::min(theirs_best, t);
        ours_best = std::min(ours_best, o);
    }
    const double n = (double)pictures * rounds * (double)state.iterations();
    state.counters["vs_openh264"] = ours > 0 ? theirs / ours : 0;
    state.counters["vs_openh264_best"] = ours_best > 0 ? theirs_best / ours_best : 0;
    int family = 0, model = 0;
    cpu_family_model(&family, &model);
    state.counters["cpu_family"] = family;
    state.counters["cpu_model"] = model;
    state.counters["korvid_fps"] = benchmark::Counter(ours > 0 ? n / ours : 0);
    state.counters["openh264_fps"] = benchmark::Counter(theirs > 0 ? n / theirs : 0);
}

void BM_H264DecodeVsOpenh264(benchmark::State &state)
{
    time_against_openh264(state, clip(), kFrames);
}
BENCHMARK(BM_H264DecodeVsOpenh264)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_H264DecodeThreads(benchmark::State &state)
{
    const Clip &c = clip();
    const char *type = state.range(0) ? "slice" : "frame";
    state.SetLabel(type);
    double total = 0;
    int pictures = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        pictures = oh264::korvid_decode(c.packets, 8, type, nullptr);
        total += seconds_since(t0);
    }
    if (pictures != kFrames)
        state.SkipWithError("picture count");
    state.counters["fps"] = total > 0 ? kFrames * (double)state.iterations() / total : 0;
}
BENCHMARK(BM_H264DecodeThreads)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// korvid alone on the Constrained Baseline clip, single-threaded, in CPU
// time: steadier than the ratio above for resolving small changes (run with
// repetitions, pinned, and compare minimums).
void BM_H264DecodeOwn(benchmark::State &state)
{
    const Clip &c = clip();
    int pictures = 0;
    for (auto _ : state)
        pictures = oh264::korvid_decode(c.packets, 1, nullptr, nullptr);
    if (pictures != kFrames)
        state.SkipWithError("picture count");
}
BENCHMARK(BM_H264DecodeOwn)->Unit(benchmark::kMillisecond)->Iterations(1);

// The CABAC fixture's access units in start-code form, parameter sets in
// front of the first.
oh264::Packets cabac_packets()
{
    const std::string path = std::string(KORVID_SOURCE_DIR) + "/tests/data/h264-pcm-s16le.mov";
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    Mp4AvcTrack track;
    oh264::Packets out;
    if (!read_mp4_avc_track(file, &track) || track.avcc.size() < 7)
        return out;
    std::vector<uint8_t> sets;
    const std::vector<uint8_t> &a = track.avcc;
    size_t pos = 5;
    for (int kind = 0; kind < 2 && pos < a.size(); kind++) {
        int count = kind == 0 ? a[pos] & 0x1F : a[pos];
        pos++;
        while (count-- > 0 && pos + 2 <= a.size()) {
            const size_t len = (size_t)a[pos] << 8 | a[pos + 1];
            pos += 2;
            if (len > a.size() - pos)
                return {};
            sets.insert(sets.end(), {0, 0, 0, 1});
            sets.insert(sets.end(), a.begin() + (ptrdiff_t)pos, a.begin() + (ptrdiff_t)(pos + len));
            pos += len;
        }
    }
    for (const auto &sample : track.samples) {
        std::vector<uint8_t> unit = out.empty() ? sets : std::vector<uint8_t>();
        for (const auto &nal : split_length_prefixed(sample)) {
            unit.insert(unit.end(), {0, 0, 0, 1});
            unit.insert(unit.end(), nal.begin(), nal.end());
        }
        out.push_back(std::move(unit));
    }
    return out;
}

// 300 pictures of the 1080p zone plate through GStreamer's x264enc with
// these settings and output caps, made once into `path` and split into
// access units at their delimiters; empty when GStreamer or x264enc is
// missing.
oh264::Packets x264_1080p_packets(const std::string &path, const std::string &encoder,
                                  const std::string &caps)
{
    std::ifstream probe(path, std::ios::binary);
    if (!probe.good()) {
        const std::string cmd =
            "gst-launch-1.0 -q videotestsrc num-buffers=300 pattern=zone-plate kx2=20 ky2=20 kt=1 "
            "! video/x-raw,width=1920,height=1080,framerate=30/1 ! x264enc " + encoder + " ! " +
            caps + ",stream-format=byte-stream ! filesink location=" + path +
            ".part >/dev/null 2>&1 && mv " + path + ".part " + path;
        if (std::system(cmd.c_str()) != 0)
            return {};
    }
    std::ifstream in(path, std::ios::binary);
    return oh264::access_units(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {}));
}

// A 1080p CABAC clip made by x264 with GStreamer.
oh264::Packets cabac_1080p_packets()
{
    return x264_1080p_packets("/tmp/korvid-bench-h264-cabac-1080p.h264",
                              "option-string=bframes=0:8x8dct=1:cabac=1 bitrate=8000 "
                              "speed-preset=veryfast key-int-max=60",
                              "video/x-h264,profile=high");
}

struct CabacClip : Clip {
    int pictures = 0, rounds = 1;
    const char *label = "";
};

const CabacClip &cabac_clip()
{
    static const CabacClip c = [] {
        CabacClip k;
        k.packets = cabac_1080p_packets();
        k.label = "1920x1080 x264";
        if (k.packets.empty()) {
            k.packets = cabac_packets();
            k.rounds = 10;
            k.label = "320x240 fixture x10";
        }
        std::vector<oh264::Planes> ref, ours;
        k.pictures = oh264::reference_decode(k.packets, &ref);
        oh264::korvid_decode(k.packets, 1, nullptr, &ours);
        k.identical = k.pictures > 0 && ours == ref;
        return k;
    }();
    return c;
}

void BM_H264CabacDecodeVsOpenh264(benchmark::State &state)
{
    const CabacClip &c = cabac_clip();
    state.SetLabel(c.label);
    time_against_openh264(state, c, c.pictures, c.rounds);
}
BENCHMARK(BM_H264CabacDecodeVsOpenh264)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_H264CabacDecodeThreads(benchmark::State &state)
{
    const CabacClip &c = cabac_clip();
    state.SetLabel(c.label);
    const int threads = (int)state.range(0);
    double total = 0;
    int pictures = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int r = 0; r < c.rounds; r++)
            pictures = oh264::korvid_decode(c.packets, threads, "frame", nullptr);
        total += seconds_since(t0);
    }
    if (pictures != c.pictures)
        state.SkipWithError("picture count");
    state.counters["fps"] = total > 0 ? (double)c.pictures * c.rounds * (double)state.iterations() / total : 0;
}
BENCHMARK(BM_H264CabacDecodeThreads)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct DenseClip : Clip {
    int pictures = 0;
};

const DenseClip &dense_clip()
{
    static const DenseClip c = [] {
        DenseClip k;
        k.packets = x264_1080p_packets("/tmp/korvid-bench-h264-cavlc-1080p.h264",
                                       "threads=1 speed-preset=fast bitrate=8000 bframes=0 "
                                       "cabac=false dct8x8=false key-int-max=60",
                                       "video/x-h264,profile=constrained-baseline");
        std::vector<oh264::Planes> ref, ours;
        k.pictures = oh264::reference_decode(k.packets, &ref);
        oh264::korvid_decode(k.packets, 1, nullptr, &ours);
        k.identical = k.pictures > 0 && ours == ref;
        return k;
    }();
    return c;
}

// A clip of another length (an older or interrupted set-up) is not the one
// the figures are for: say so rather than report a disagreement.
bool dense_clip_usable(benchmark::State &state, const DenseClip &c)
{
    if (c.packets.empty()) {
        state.SkipWithError("no clip: gst-launch-1.0 with x264enc is needed");
        return false;
    }
    if (c.pictures != kFrames) {
        const std::string why = "the clip holds " + std::to_string(c.pictures) +
                                " pictures, not " + std::to_string(kFrames) +
                                ": delete it to have it made again";
        state.SkipWithError(why.c_str());
        return false;
    }
    return true;
}

void BM_H264DenseDecodeVsOpenh264(benchmark::State &state)
{
    const DenseClip &c = dense_clip();
    if (dense_clip_usable(state, c))
        time_against_openh264(state, c, c.pictures);
}
BENCHMARK(BM_H264DenseDecodeVsOpenh264)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// korvid alone on the dense clip, as BM_H264DecodeOwn on the other.
void BM_H264DenseDecodeOwn(benchmark::State &state)
{
    const DenseClip &c = dense_clip();
    if (!dense_clip_usable(state, c))
        return;
    if (!c.identical) {
        state.SkipWithError("the decoders disagree on the clip");
        return;
    }
    int pictures = 0;
    for (auto _ : state)
        pictures = oh264::korvid_decode(c.packets, 1, nullptr, nullptr);
    if (pictures != c.pictures)
        state.SkipWithError("picture count");
}
BENCHMARK(BM_H264DenseDecodeOwn)->Unit(benchmark::kMillisecond)->Iterations(1);

// Argument: 0 the Constrained Baseline clip, 1 the CABAC clip.
void BM_H264DecodeVsPortable(benchmark::State &state)
{
    const bool cabac = state.range(0) != 0;
    const oh264::Packets &packets = cabac ? cabac_clip().packets : clip().packets;
    const int rounds = cabac ? cabac_clip().rounds : 1;
    if (cabac)
        state.SetLabel(cabac_clip().label);
    const int detected = nx_get_cpu_flags();
    static std::vector<bool> checked(2), same(2);
    if (!checked[cabac]) {
        std::vector<oh264::Planes> portable_pictures, simd_pictures;
        nx_force_cpu_flags(0);
        oh264::korvid_decode(packets, 1, nullptr, &portable_pictures);
        nx_force_cpu_flags(detected);
        oh264::korvid_decode(packets, 1, nullptr, &simd_pictures);
        checked[cabac] = true;
        same[cabac] = !simd_pictures.empty() && simd_pictures == portable_pictures;
    }
    if (!same[cabac]) {
        state.SkipWithError("the portable and x86 decodes disagree");
        return;
    }
    double portable = 0, simd = 0;
    int pictures = 0;
    for (auto _ : state) {
        nx_force_cpu_flags(0);
        auto t0 = Clock::now();
        for (int r = 0; r < rounds; r++)
            benchmark::DoNotOptimize(oh264::korvid_decode(packets, 1, nullptr, nullptr));
        portable += seconds_since(t0);
        nx_force_cpu_flags(detected);
        t0 = Clock::now();
        for (int r = 0; r < rounds; r++)
            pictures = oh264::korvid_decode(packets, 1, nullptr, nullptr);
        simd += seconds_since(t0);
    }
    const double n = (double)pictures * rounds * (double)state.iterations();
    state.counters["vs_portable"] = simd > 0 ? portable / simd : 0;
    state.counters["korvid_fps"] = benchmark::Counter(simd > 0 ? n / simd : 0);
    state.counters["portable_fps"] = benchmark::Counter(portable > 0 ? n / portable : 0);
}
BENCHMARK(BM_H264DecodeVsPortable)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
