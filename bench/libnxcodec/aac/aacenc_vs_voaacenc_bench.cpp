// The AAC encoder over 30 s of stereo 44.1 kHz audio at 128 kb/s, each
// coder beside libvo-aacenc in the same run: "vs_voaacenc" is libvo-aacenc's
// time over ours (above 1: we are faster), "x_realtime" how many times real
// time our coder runs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/libnxcodec/aac/voaacenc_peer.h"
#include "bench/support/timing.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/frame.h"

namespace {

constexpr int kRate = 44100;
constexpr int kSeconds = 30;
// 1,323,000 samples per channel. This is also the distance between the two planes in the vector
// that source() returns.
constexpr int kSamples = kRate * kSeconds;

// A sweep, two tones and noise: deterministic, partly correlated channels.
const std::vector<float> &source()
{
    // Built on the first call and shared from then on. The layout is planar: the whole left
    // channel, then the whole right one.
    static const std::vector<float> planar = [] {
        std::vector<float> p(size_t(kSamples) * 2);
        uint32_t seed = 1;
        double phase = 0.0;
        for (int i = 0; i < kSamples; i++) {
            const double t = double(i) / kRate;
            // The phase is summed sample by sample because the frequency changes all the time,
            // from 40 Hz at the start to 16040 Hz at 30 s. Multiplying the current frequency by t
            // would give a wrong, faster sweep.
            phase += 2.0 * M_PI * (40.0 + 16000.0 * t / kSeconds) / kRate;
            seed = seed * 1664525u + 1013904223u;
            // Reading the 32-bit state as signed and dividing by 2^31 gives noise from -1 up to
            // just under 1.
            const double noise = double(int32_t(seed)) / 2147483648.0;
            const double a = 0.3 * sin(phase) + 0.1 * sin(2.0 * M_PI * 440.0 * t);
            // The peaks add up to at most 0.48 on the left and 0.43 on the right, so neither coder
            // is fed clipped samples.
            p[size_t(i)] = float(a + 0.08 * noise);
            p[size_t(kSamples + i)] = float(0.7 * a + 0.1 * sin(2.0 * M_PI * 1000.0 * t) +
                                            0.05 * noise);
        }
        return p;
    }();
    return planar;
}

int64_t encode_ours(const char *coder)
{
    const NXCodec *codec = nx_codec_find_encoder_by_name("aac");
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    ctx->sample_rate = kRate;
    ctx->sample_fmt = NX_SAMPLE_FMT_FLTP;
    ctx->time_base = NXRational{1, kRate};
    ctx->bit_rate = 128000;
    nx_channel_layout_from_mask(&ctx->ch_layout, NX_CH_LAYOUT_STEREO);
    NXDictionary *opts = nullptr;
    nx_dict_set(&opts, "aac_coder", coder, 0);
    // The coder's name reaches the encoder as a private option, so it has to be in the dictionary
    // before the open call. The dictionary stays the caller's to free.
    nxcodec_open2(ctx, codec, &opts);
    nx_dict_free(&opts);
    const std::vector<float> &src = source();
    NXFrame *frame = nx_frame_alloc();
    NXPacket *pkt = nx_packet_create();
    int64_t bytes = 0;
    auto drain = [&]() {
        while (nx_codec_receive_packet(ctx, pkt) >= 0) {
            bytes += pkt->size;
            nx_packet_clear(pkt);
        }
    };
    for (int pos = 0; pos < kSamples; pos += 1024) {
        // The last block is short: 1291 full blocks cover 1,321,984 samples, which leaves 1016.
        const int n = kSamples - pos < 1024 ? kSamples - pos : 1024;
        // Sample count, format and layout determine the size of the buffers, so they are filled in
        // before nx_frame_get_buffer. The unref at the end of the pass drops them, hence they are
        // set for each block.
        frame->nb_samples = n;
        frame->format = NX_SAMPLE_FMT_FLTP;
        frame->sample_rate = kRate;
        nx_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        frame->pts = pos;
        nx_frame_get_buffer(frame, 0);
        for (int c = 0; c < 2; c++)
            memcpy(frame->extended_data[c], src.data() + size_t(c) * kSamples + pos,
                   size_t(n) * sizeof(float));
        nx_codec_send_frame(ctx, frame);
        nx_frame_unref(frame);
        // Packets are taken out after each frame, so finished output does not pile up in the
        // encoder and block further input.
        drain();
    }
    // A null frame marks the end of the input. The encoder then gives up the packets it still
    // holds, and the drain after it counts them; without this pair the byte total would be too
    // small.
    nx_codec_send_frame(ctx, nullptr);
    drain();
    nx_packet_destroy(&pkt);
    nx_frame_free(&frame);
    nx_codec_context_free(&ctx);
    return bytes;
}

int64_t encode_voaacenc()
{
    // Converted on the first call and reused, as the peer takes interleaved 16-bit samples: left
    // and right of sample i sit at 2i and 2i + 1.
    static const std::vector<int16_t> interleaved = [] {
        const std::vector<float> &src = source();
        std::vector<int16_t> s(size_t(kSamples) * 2);
        // The clamp comes before the rounding because a full-scale 1.0 would become 32768, one
        // more than int16_t can hold.
        for (int i = 0; i < kSamples; i++)
            for (int c = 0; c < 2; c++)
                s[size_t(i) * 2 + c] =
                    int16_t(lrintf(fmaxf(-32768.0f, fminf(32767.0f, src[size_t(c) * kSamples + i] *
                                                                        32768.0f))));
        return s;
    }();
    return voaacenc_encode(interleaved.data(), size_t(kSamples), kRate, 2, 128000,
                           [](const uint8_t *, size_t) {});
}

void BM_AacEncode(benchmark::State &state, const char *coder)
{
    // Makes the signal now, so that its generation is not counted in the encoding times.
    source();
    int64_t bytes = 0;
    for (auto _ : state)
        bytes = encode_ours(coder);
    // The ratio rests on these two measurements, not on the loop above, which supplies the byte
    // count and the framework's own time.
    const double ours = bench::seconds_per_call([&] { encode_ours(coder); }, 0.5);
    const double theirs = bench::seconds_per_call([] { encode_voaacenc(); }, 0.5);
    state.counters["vs_voaacenc"] = theirs / ours;
    state.counters["x_realtime"] = kSeconds / ours;
    // Bytes to kb/s: 480,000 bytes over 30 s would be exactly 128.
    state.counters["kbps"] = double(bytes) * 8.0 / kSeconds / 1000.0;
}

BENCHMARK_CAPTURE(BM_AacEncode, fast, "fast")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_AacEncode, twoloop, "twoloop")->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
