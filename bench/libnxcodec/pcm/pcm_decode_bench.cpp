// The PCM decoders on 10 minutes of 48 kHz stereo in packets of 1024
// sample frames, against memcpy of the same bytes: vs_memcpy = memcpy's
// time / ours.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/frame.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPacketSamples = 1024;
// 48000 * 600 / 1024 is exactly 28125, so no part of the ten minutes is lost to the integer
// division.
constexpr int kPackets = 48000 * 600 / kPacketSamples;

const char *const kNames[] = {"pcm_s16le", "pcm_s16be", "pcm_s24le", "pcm_s24be", "pcm_f32le"};
// Bytes per sample, in step with kNames: the benchmark argument indexes both arrays, so a new
// entry needs both plus a wider DenseRange at the bottom.
const int kBytes[] = {2, 2, 3, 3, 4};

void BM_pcm_vs_memcpy(benchmark::State &state)
{
    const int which = (int)state.range(0);
    state.SetLabel(kNames[which]);
    const NXCodec *codec = nx_codec_find_decoder_by_name(kNames[which]);
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    nx_channel_layout_default(&ctx->ch_layout, 2);
    ctx->sample_rate = 48000;
    nxcodec_open2(ctx, codec, nullptr);
    // Two channels of interleaved samples: 4096 bytes for the 16-bit formats, 6144 for 24-bit and
    // 8192 for float.
    const int size = kPacketSamples * 2 * kBytes[which];
    NXPacket *src = nx_packet_create(), *pkt = nx_packet_create();
    nx_packet_new_payload(src, size);
    for (int i = 0; i < size; i++)
        src->data[i] = (uint8_t)(i * 37);
    NXFrame *frame = nx_frame_alloc();
    std::vector<uint8_t> dst(size);

    double ours_total = 0, copy_total = 0;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        for (int i = 0; i < kPackets; i++) {
            // pkt is refilled from src every round and cleared after sending, so the one payload
            // built above serves all 28125 sends.
            nx_packet_ref(pkt, src);
            nx_codec_send_packet(ctx, pkt);
            nx_packet_clear(pkt);
            while (nx_codec_receive_frame(ctx, frame) == 0)
                nx_frame_unref(frame);
        }
        const double t = std::chrono::duration<double>(Clock::now() - t0).count();
        t0 = Clock::now();
        for (int i = 0; i < kPackets; i++) {
            std::memcpy(dst.data(), src->data, size);
            // A compiler barrier between the copies, which all write the same bytes to the same
            // place.
            benchmark::ClobberMemory();
        }
        copy_total += std::chrono::duration<double>(Clock::now() - t0).count();
        ours_total += t;
        // Only the decoding time is reported, hence UseManualTime; the memcpy pass shares the
        // iteration but shows up solely in the counter.
        state.SetIterationTime(t);
    }
    state.counters["vs_memcpy"] = ours_total > 0 ? copy_total / ours_total : 0;
    nx_frame_free(&frame);
    nx_packet_destroy(&src);
    nx_packet_destroy(&pkt);
    nx_codec_context_free(&ctx);
}

} // namespace

BENCHMARK(BM_pcm_vs_memcpy)->DenseRange(0, 4)->UseManualTime()->Unit(benchmark::kMillisecond);
