// MJPEG encoding of 1080p yuvj420p pictures: our encoder (one slice thread,
// default and optimal tables; and eight slice threads) beside libjpeg-turbo
// compressing the same planes at the quality whose size comes closest to
// ours (counters turbo_quality, turbo_bytes). vs_turbojpeg = its time / ours,
// both the median time per picture, the two timed in turns picture by
// picture so a busy machine weighs on both alike. The reported time is ours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <turbojpeg.h>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/dict.h"
#include "libnxutil/frame.h"

namespace {

// Both dimensions are even, so halving them gives exact 4:2:0 chroma planes (960x540). Picture,
// the encoder's frame and the libjpeg-turbo call all derive their plane sizes from these two
// values, so an odd size would break that agreement.
constexpr int kW = 1920, kH = 1080;
constexpr int kOurQ = 4;

// The planes are stored without row padding; turbo_compress relies on this when it passes no
// strides, and the frame copy when it steps by the plane width. The two waves add at most 60 + 25
// = 85 to 128, so samples stay within 43 to 213 and the cast to 8 bits cannot wrap.
struct Picture {
    std::vector<uint8_t> planes[3];
    Picture()
    {
        planes[0].resize((size_t)kW * kH);
        planes[1].resize((size_t)kW / 2 * kH / 2);
        planes[2].resize((size_t)kW / 2 * kH / 2);
        for (int p = 0; p < 3; p++) {
            const int w = p ? kW / 2 : kW, h = p ? kH / 2 : kH;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    planes[p][(size_t)y * w + x] = (uint8_t)std::lround(
                        128 + 60 * std::sin(x * 0.03 + p) * std::cos(y * 0.021) +
                        25 * std::sin((x ^ y) * 0.11));
        }
    }
};

// Takes its vector by value because nth_element reorders it. With an even count it returns the
// upper of the two middle values: for four times that is index 2, the third smallest.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Built on the first call, which BM_MjpegEncode makes before its timed loop, so the sines are not
// part of either timing.
const Picture &picture()
{
    static const Picture pic;
    return pic;
}

size_t turbo_compress(tjhandle h, int quality)
{
    const Picture &pic = picture();
    const unsigned char *planes[3] = {pic.planes[0].data(), pic.planes[1].data(),
                                      pic.planes[2].data()};
    // A null buffer with size 0 makes TurboJPEG allocate the output itself. It is freed on each
    // call, so allocation is part of the time measured for libjpeg-turbo.
    unsigned char *out = nullptr;
    unsigned long out_size = 0;
    // Null strides tell TurboJPEG that each row is exactly as long as its plane is wide, which
    // holds for Picture's packed planes.
    tjCompressFromYUVPlanes(h, planes, kW, nullptr, kH, TJSAMP_420, &out, &out_size, quality,
                            TJFLAG_ACCURATEDCT);
    tjFree(out);
    return out_size;
}

// libjpeg-turbo's quality whose size lies closest to `size` (the
// comparison is at equal output size: our optimal tables make smaller
// files at the same quantiser).
int turbo_quality_for(tjhandle h, size_t size, size_t *turbo_size)
{
    // The sizes are unsigned, so the smaller is subtracted from the larger; a plain difference
    // would wrap to a huge value for v below size.
    const auto gap = [size](size_t v) { return v > size ? v - size : size - v; };
    int best = 1;
    size_t best_size = turbo_compress(h, best);
    for (int q = 2; q <= 100; q++) {
        const size_t n = turbo_compress(h, q);
        // The comparison comes before the break so that the first size above the target can still
        // win. For a target of 1000 bytes, with 960 at quality 70 and 1020 at 71, the gap of 20
        // beats 40 and 71 is chosen. On a tie the lower quality stays.
        if (gap(n) < gap(best_size)) {
            best = q;
            best_size = n;
        }
        if (n > size)
            break; // sizes grow with the quality
    }
    *turbo_size = best_size;
    return best;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_MjpegEncode(benchmark::State &state, const char *huffman, int threads)
{
    const NXCodec *codec = nx_codec_find_encoder_by_name("mjpeg");
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    ctx->width = kW;
    ctx->height = kH;
    ctx->pix_fmt = NX_PIX_FMT_YUVJ420P;
    ctx->time_base = NXRational{1, 25};
    ctx->flags |= NX_CODEC_FLAG_QSCALE;
    // With kOurQ at 4 this is 472. The encode lambda copies the same value into the frame's
    // quality, so every picture is coded at one fixed setting and its size can serve as the
    // target.
    ctx->global_quality = kOurQ * 118;
    ctx->threads = threads;
    ctx->thread_type = NX_THREAD_SLICE;
    NXDictionary *opts = nullptr;
    // The dictionary must be freed on both paths below, after a failed open as well as a
    // successful one.
    nx_dict_set(&opts, "huffman", huffman, 0);
    if (nxcodec_open2(ctx, codec, &opts) < 0) {
        state.SkipWithError("open failed");
        nx_dict_free(&opts);
        nx_codec_context_free(&ctx);
        return;
    }
    nx_dict_free(&opts);
    NXFrame *frame = nx_frame_alloc();
    frame->width = kW;
    frame->height = kH;
    frame->format = NX_PIX_FMT_YUVJ420P;
    nx_frame_get_buffer(frame, 0);
    const Picture &pic = picture();
    for (int p = 0; p < 3; p++) {
        const int w = p ? kW / 2 : kW, h = p ? kH / 2 : kH;
        // Copied row by row because the frame's linesize may be larger than the plane width, while
        // the source rows are packed.
        for (int y = 0; y < h; y++)
            std::memcpy(frame->data[p] + (size_t)y * frame->linesize[p],
                        pic.planes[p].data() + (size_t)y * w, (size_t)w);
    }
    NXPacket *pkt = nx_packet_create();
    int64_t pts = 0;
    size_t size = 0;
    // Sends the same frame each time with a rising pts. The size changes only when a packet comes
    // out; otherwise it keeps the previous value.
    const auto encode = [&] {
        frame->pts = pts++;
        frame->quality = ctx->global_quality;
        nx_codec_send_frame(ctx, frame);
        if (nx_codec_receive_packet(ctx, pkt) == 0) {
            size = (size_t)pkt->size;
            nx_packet_clear(pkt);
        }
    };
    encode(); // the size libjpeg-turbo is matched to
    tjhandle turbo_handle = tjInitCompress();
    size_t turbo_size = 0;
    const int turbo_quality = turbo_quality_for(turbo_handle, size, &turbo_size);
    std::vector<double> times, turbo_times;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        encode();
        times.push_back(seconds_since(t0));
        // Only our time is reported to the benchmark; libjpeg-turbo's goes into turbo_times and
        // shows up through the counters alone.
        state.SetIterationTime(times.back());
        t0 = std::chrono::steady_clock::now();
        turbo_compress(turbo_handle, turbo_quality);
        turbo_times.push_back(seconds_since(t0));
    }
    tjDestroy(turbo_handle);
    const double ours = median(times), turbo = median(turbo_times);
    state.counters["fps"] = 1.0 / ours;
    state.counters["bytes"] = (double)size;
    state.counters["turbo_bytes"] = (double)turbo_size;
    state.counters["turbo_quality"] = turbo_quality;
    // turbo_compress runs on the calling thread, so the ratio is given only where our encoder has
    // one thread too.
    if (threads == 1)
        state.counters["vs_turbojpeg"] = turbo / ours;
    nx_packet_destroy(&pkt);
    nx_frame_free(&frame);
    nx_codec_context_free(&ctx);
}

BENCHMARK_CAPTURE(BM_MjpegEncode, default_tables, "default", 1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_MjpegEncode, optimal_tables, "optimal", 1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_MjpegEncode, slice_threads8, "default", 8)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace
