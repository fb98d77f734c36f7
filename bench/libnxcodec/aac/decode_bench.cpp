// AAC decoding from memory: ten minutes of audio decoded by korvid's "aac"
// decoder and by libfaad (float output) in turn within each iteration.
// AAC-LC: the 44.1 kHz stereo fixture's ADTS frames repeated. HE-AAC: the
// 24 kHz stereo LC core repeated with SBR data from the tests' payload
// writer in every frame (48 kHz out; all frame classes, coupling, noise
// floors and sinusoids). The counter "vs_faad" is libfaad's time / ours
// (above 1.0 = korvid faster); "x_realtime" is how many times faster than
// real time ours runs. HE-AACv2: the writer's mono core with SBR and
// 34-band parametric stereo with IPD/OPD.
#include <benchmark/benchmark.h>

#include <neaacdec.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "libnxcodec/aac/adts_header.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/frame.h"
#include "tests/libnxcodec/aac/ps_stream.h"
#include "tests/libnxcodec/aac/sbr_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kSeconds = 600;
constexpr int kRate = 44100;
constexpr int kSbrRate = 48000;

std::vector<uint8_t> read_data(const char *name)
{
    std::ifstream in(std::string(KORVID_SOURCE_DIR "/tests/data/") + name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// The fixture's ADTS frames, repeated to kSeconds.
const std::vector<std::vector<uint8_t>> &frames()
{
    static const std::vector<std::vector<uint8_t>> out = [] {
        const std::vector<uint8_t> data = read_data("aac-lc-stereo-44k.aac");
        std::vector<std::vector<uint8_t>> one;
        KRADTSHeader hdr;
        for (size_t pos = 0; pos + KR_ADTS_HEADER_SIZE <= data.size();) {
            const int len = kr_adts_header_parse_buf(data.data() + pos, &hdr);
            if (len <= 0 || pos + len > data.size())
                break;
            one.emplace_back(data.begin() + pos, data.begin() + pos + len);
            pos += len;
        }
        std::vector<std::vector<uint8_t>> all;
        const size_t want = static_cast<size_t>(kSeconds * kRate / 1024);
        while (!one.empty() && all.size() < want)
            all.push_back(one[all.size() % one.size()]);
        return all;
    }();
    return out;
}

// Samples per channel decoded, or -1.
int64_t decode_ours(const std::vector<std::vector<uint8_t>> &in)
{
    const NXCodec *codec = nx_codec_find_decoder_by_name("aac");
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    int64_t samples = -1;
    if (ctx && pkt && frame && nxcodec_open2(ctx, codec, nullptr) >= 0) {
        samples = 0;
        for (const auto &f : in) {
            if (nx_packet_new_payload(pkt, static_cast<int>(f.size())) < 0)
                break;
            memcpy(pkt->data, f.data(), f.size());
            nx_codec_send_packet(ctx, pkt);
            nx_packet_clear(pkt);
            while (nx_codec_receive_frame(ctx, frame) >= 0) {
                samples += frame->nb_samples;
                nx_frame_unref(frame);
            }
        }
    }
    nx_frame_free(&frame);
    nx_packet_destroy(&pkt);
    nx_codec_context_free(&ctx);
    return samples;
}

int64_t decode_faad(const std::vector<std::vector<uint8_t>> &in)
{
    NeAACDecHandle h = NeAACDecOpen();
    NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(h);
    cfg->outputFormat = FAAD_FMT_FLOAT;
    NeAACDecSetConfiguration(h, cfg);
    unsigned long rate = 0;
    unsigned char channels = 0;
    int64_t samples = -1;
    if (!in.empty() &&
        NeAACDecInit(h, const_cast<unsigned char *>(in[0].data()),
                     static_cast<unsigned long>(in[0].size()), &rate, &channels) >= 0) {
        samples = 0;
        for (const auto &f : in) {
            NeAACDecFrameInfo info;
            NeAACDecDecode(h, &info, const_cast<unsigned char *>(f.data()),
                           static_cast<unsigned long>(f.size()));
            if (info.error)
                break;
            if (info.channels)
                samples += info.samples / info.channels;
        }
    }
    NeAACDecClose(h);
    return samples;
}

// The HE-AAC stream: kSeconds of 2048-sample frames at kSbrRate.
const std::vector<std::vector<uint8_t>> &sbr_frames()
{
    static const std::vector<std::vector<uint8_t>> out =
        sbr_make_stream(read_data("aac-lc-stereo-24k-core.aac"), 6, kSbrRate / 2, {},
                        static_cast<size_t>(kSeconds * kSbrRate / 2048))
            .frames;
    return out;
}

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Both decoders on the frames, frame_samples output samples per channel
// each; faad holds back the first frame.
void decode_vs_faad(benchmark::State &state, const std::vector<std::vector<uint8_t>> &in,
                    int frame_samples, int rate)
{
    const int64_t want = static_cast<int64_t>(in.size()) * frame_samples;
    if (decode_ours(in) != want || decode_faad(in) < want - frame_samples) {
        state.SkipWithError("a decoder failed on the stream");
        return;
    }
    double theirs = 0, ours = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(decode_faad(in));
        theirs += seconds_since(t0);
        t0 = Clock::now();
        benchmark::DoNotOptimize(decode_ours(in));
        const double t = seconds_since(t0);
        ours += t;
        state.SetIterationTime(t);
    }
    state.counters["vs_faad"] = ours > 0 ? theirs / ours : 0;
    const double seconds = static_cast<double>(want) / rate;
    state.counters["x_realtime"] =
        ours > 0 ? seconds * static_cast<double>(state.iterations()) / ours : 0;
}

void BM_AacDecodeVsFaad(benchmark::State &state)
{
    decode_vs_faad(state, frames(), 1024, kRate);
}
BENCHMARK(BM_AacDecodeVsFaad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_HeAacDecodeVsFaad(benchmark::State &state)
{
    decode_vs_faad(state, sbr_frames(), 2048, kSbrRate);
}
BENCHMARK(BM_HeAacDecodeVsFaad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Ten minutes of HE-AACv2 at 48 kHz: 2048 samples a frame.
const std::vector<std::vector<uint8_t>> &ps_frames()
{
    static const std::vector<std::vector<uint8_t>> out = [] {
        std::ifstream in(KORVID_SOURCE_DIR "/tests/data/aac-lc-stereo-24k-core.aac",
                         std::ios::binary);
        const std::vector<uint8_t> core((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        PsStreamParams p;
        p.iid_mode = 5;
        p.icc_mode = 2;
        p.ipdopd = true;
        p.variable_borders = true;
        p.frames = static_cast<int>(kSeconds * 48000 / 2048);
        return ps_stream_frames(core, p);
    }();
    return out;
}

void BM_HeAacV2DecodeVsFaad(benchmark::State &state)
{
    decode_vs_faad(state, ps_frames(), 2048, 48000);
}
BENCHMARK(BM_HeAacV2DecodeVsFaad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace
