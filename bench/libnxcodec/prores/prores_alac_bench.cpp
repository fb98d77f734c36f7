// ProRes and ALAC decoding on the test writers' streams (no other decoder
// on the machine reads either, so the figures are absolute): ProRes
// 1920x1080 4:2:2 10-bit frames per second at 1 and 8 slice threads, ALAC
// stereo 16-bit as a multiple of real time, and the ProRes 10-bit
// transform of each x86 level against the portable one ("vs_portable").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/prores/proresdsp.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "tests/libnxcodec/alac/alac_writer.h"
#include "tests/libnxcodec/prores/prores_writer.h"

namespace {

// The seed alone decides the coefficients, so the same seed gives the same picture on every run.
Bytes prores_1080p_frame(uint32_t seed)
{
    std::mt19937 rng(seed);
    ProresFrameHeader h;
    h.width = 1920;
    h.height = 1080;
    // The weights rise by one per row of eight, from 4 for entries 0 to 7 up to 11 for entries 56
    // to 63.
    for (int i = 0; i < 64; i++)
        h.luma[i] = h.chroma[i] = (uint8_t)(4 + i / 8);
    ProresCoefPicture pic;
    // Size in 16x16 macroblocks: 1920 / 16 = 120, and 1080 / 16 = 67.5 rounded up to 68.
    pic.resize(120, 68, false, false);
    for (int p = 0; p < 3; p++)
        for (size_t b = 0; b < pic.plane[p].size() / 64; b++) {
            int16_t *blk = &pic.plane[p][b * 64];
            // The first coefficient falls in -300..299. The cast to int comes before the
            // subtraction because rng() is unsigned and would wrap instead of going negative.
            blk[0] = (int16_t)((int)(rng() % 600) - 300);
            // Ten draws land on positions 1 to 40 with values -15..15. A position can be drawn
            // twice and a value can be 0, so a block has at most ten nonzero coefficients here,
            // and positions 41 to 63 stay untouched.
            for (int k = 0; k < 10; k++)
                blk[1 + rng() % 40] = (int16_t)((int)(rng() % 31) - 15);
        }
    return prores_frame(h, {prores_code_picture(pic, 3, 4, 8, false)});
}

// Decodes the packets over and over; one iteration is one packet.
void decode_loop(benchmark::State &state, NXCodecContext *ctx,
                 const std::vector<Bytes> &packets)
{
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    size_t i = 0;
    for (auto _ : state) {
        // The index wraps, so with two packets the iterations take them as 0, 1, 0, 1 and so on.
        const Bytes &p = packets[i++ % packets.size()];
        // A fresh payload is made for each send, inside the timed loop, so its set-up and the copy
        // count towards the result.
        nx_packet_new_payload(pkt, (int)p.size());
        std::memcpy(pkt->data, p.data(), p.size());
        if (nx_codec_send_packet(ctx, pkt) < 0)
            state.SkipWithError("send failed");
        nx_packet_clear(pkt);
        while (nx_codec_receive_frame(ctx, frame) == 0)
            nx_frame_unref(frame);
    }
    nx_frame_free(&frame);
    nx_packet_destroy(&pkt);
}

void BM_ProresDecode1080p(benchmark::State &state)
{
    // Static, so the frames are coded on the first call only and both thread counts decode
    // identical data.
    static const std::vector<Bytes> packets = {prores_1080p_frame(1), prores_1080p_frame(2)};
    const NXCodec *codec = nx_codec_find_decoder_by_name("prores");
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    // There is no container here to supply the tag, so it is set by hand before the decoder is
    // opened.
    ctx->codec_tag = NXMKTAG('a', 'p', 'c', 'h');
    ctx->threads = (int)state.range(0);
    ctx->thread_type = NX_THREAD_SLICE;
    nxcodec_open2(ctx, codec, nullptr);
    decode_loop(state, ctx, packets);
    // One iteration is one packet and one packet is one picture, so the iteration rate is the
    // frame rate. UseRealTime makes that wall-clock time, which matters once slice threads share
    // the work.
    state.counters["fps"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    nx_codec_context_free(&ctx);
}
BENCHMARK(BM_ProresDecode1080p)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AlacDecodeStereo16(benchmark::State &state)
{
    // The writer and the configuration atom below both take this cfg; they must agree, or the
    // decoder would be set up for a different stream.
    AlacStreamConfig cfg;
    // The lambda runs once, during the first call, while the cfg it captures by reference is still
    // alive.
    static const std::vector<Bytes> packets = [&] {
        AlacWriter w(cfg);
        std::vector<std::vector<int32_t>> planes(2);
        std::mt19937 rng(7);
        // Each channel gets 16384 samples: a sine of amplitude 10000, twice as fast in the second
        // channel, plus noise of -100..99. The peak of about 10100 stays inside 16 bits.
        for (int i = 0; i < 4096 * 4; i++)
            for (int c = 0; c < 2; c++)
                planes[c].push_back((int32_t)(10000 * std::sin(i * 0.01 * (c + 1))) +
                                    (int32_t)(rng() % 200) - 100);
        AlacElementCoding coding;
        coding.weight = 2;
        coding.ch[0].order = coding.ch[1].order = 8;
        std::vector<Bytes> out;
        // Four packets of 4096 samples, starting at 0, 4096, 8192 and 12288. The x_realtime
        // counter assumes the same 4096 samples per packet.
        for (int f = 0; f < 4; f++)
            out.push_back(w.packet(planes, f * 4096, 4096, coding));
        return out;
    }();
    const NXCodec *codec = nx_codec_find_decoder_by_name("alac");
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    const Bytes atom = alac_config_atom(cfg);
    // 64 zeroed bytes follow the atom as padding for readers that run past the end; extradata_size
    // leaves them out.
    ctx->extradata = static_cast<uint8_t *>(nx_mallocz(atom.size() + 64));
    std::memcpy(ctx->extradata, atom.data(), atom.size());
    ctx->extradata_size = (int)atom.size();
    nx_channel_layout_default(&ctx->ch_layout, 2);
    nxcodec_open2(ctx, codec, nullptr);
    decode_loop(state, ctx, packets);
    // Seconds of 44.1 kHz audio per second of decoding.
    state.counters["x_realtime"] = benchmark::Counter(
        (double)state.iterations() * 4096 / 44100, benchmark::Counter::kIsRate);
    nx_codec_context_free(&ctx);
}
BENCHMARK(BM_AlacDecodeStereo16)->UseRealTime();

void BM_ProresIdct10(benchmark::State &state)
{
    const int flags = (int)state.range(0);
    // Every bit of the mask must be present, so the SSE2 and AVX case is skipped on a CPU that has
    // just one of them.
    if ((nx_get_cpu_flags() & flags) != flags) {
        state.SkipWithError("CPU lacks the level");
        return;
    }
    KRProresDSPFuncs portable{}, tested{};
    // Set-up picks its functions from the flags in force at that moment, so each force must come
    // before its set-up call. The pointers chosen stay in use after the final reset to -1.
    nx_force_cpu_flags(0);
    kr_proresdsp_setup(&portable, 10);
    nx_force_cpu_flags(flags);
    kr_proresdsp_setup(&tested, 10);
    nx_force_cpu_flags(-1);
    alignas(16) int16_t src[64], block[64];
    alignas(16) int32_t qmat[64];
    alignas(16) uint16_t out[8 * 8];
    std::mt19937 rng(3);
    for (int i = 0; i < 64; i++) {
        src[i] = (int16_t)((int)(rng() % 64) - 32);
        qmat[i] = 4 * 8;
    }
    using Clock = std::chrono::steady_clock;
    // Timing 256 calls at a time spreads the cost of reading the clock.
    constexpr int kCalls = 256;
    double ref_ns = 0, fn_ns = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kCalls; i++) {
            // The block is restored before each call so that a transform working in place still
            // sees the same input. Both loops pay for this copy, which pulls the ratio slightly
            // towards 1.
            std::memcpy(block, src, sizeof(block));
            portable.idct_put(out, 16, block, qmat);
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kCalls; i++) {
            std::memcpy(block, src, sizeof(block));
            tested.idct_put(out, 16, block, qmat);
        }
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(out);
        ref_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        fn_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    // The ratio comes from the summed times. The benchmark's own time per iteration covers both
    // loops, so it is not the cost of the tested transform.
    state.counters["vs_portable"] = fn_ns > 0 ? ref_ns / fn_ns : 0;
}
BENCHMARK(BM_ProresIdct10)
    ->ArgName("cpu_flags")
    ->Arg(NX_CPU_FLAG_SSE2)
    ->Arg(NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_AVX);

} // namespace
