// AAC decoding from memory: ten minutes of audio decoded by korvid's "aac"
// decoder and by libfaad (float output) in turn within each iteration.
// AAC-LC: the 44.1 kHz stereo fixture's ADTS frames repeated. HE-AAC: the
// 24 kHz stereo LC core repeated with SBR data from the tests' payload
// writer in every frame (48 kHz out; all frame classes, coupling, noise
// floors and sinusoids). The counter "vs_faad" is libfaad's time / ours
// (above 1.0 = korvid faster); "x_realtime" is how many times faster than
// real time ours runs. HE-AACv2: the writer's mono core with SBR and
// 34-band parametric stereo with IPD/OPD. USAC: the access units of the
// 48 kHz stereo peer stream (frequency-domain, no SBR) repeated, ours only.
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
#include "libnxutil/mem.h"
#include "tests/libnxcodec/aac/ps_stream.h"
#include "tests/libnxcodec/aac/sbr_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
// A double, so the frame counts derived from it are computed in floating point and rounded down by
// the casts.
constexpr double kSeconds = 600;
constexpr int kRate = 44100;
constexpr int kSbrRate = 48000;

std::vector<uint8_t> read_data(const char *name)
{
    // A file that cannot be opened yields an empty vector rather than an error, so callers have to
    // cope with no data.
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
        // Cuts the file at the frame length given in each ADTS header. The walk ends at the first
        // header that does not parse or the first frame that runs past the end of the data, so
        // what is kept is whole frames.
        for (size_t pos = 0; pos + KR_ADTS_HEADER_SIZE <= data.size();) {
            const int len = kr_adts_header_parse_buf(data.data() + pos, &hdr);
            if (len <= 0 || pos + len > data.size())
                break;
            one.emplace_back(data.begin() + pos, data.begin() + pos + len);
            pos += len;
        }
        std::vector<std::vector<uint8_t>> all;
        // 600 * 44100 / 1024 is 25839.8, so 25839 frames.
        const size_t want = static_cast<size_t>(kSeconds * kRate / 1024);
        // Cycles through the fixture: with three frames the order is 0, 1, 2, 0, 1 and so on. The
        // test for an empty list also keeps the modulo from dividing by zero.
        while (!one.empty() && all.size() < want)
            all.push_back(one[all.size() % one.size()]);
        return all;
    }();
    return out;
}

// Samples per channel decoded, or -1.
int64_t decode_ours(const std::vector<std::vector<uint8_t>> &in,
                    const std::vector<uint8_t> &config = {})
{
    const NXCodec *codec = nx_codec_find_decoder_by_name("aac");
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    // Stays -1 until the decoder has opened, which tells a failed set-up from a stream that gave
    // no samples.
    int64_t samples = -1;
    if (ctx && !config.empty()) {
        // Needed for raw access units, which carry no header of their own; ADTS streams pass no
        // config. The zeroed padding is there because bit readers may read a little past the end.
        ctx->extradata = static_cast<uint8_t *>(
            nx_mallocz(config.size() + NX_INPUT_BUFFER_PADDING_SIZE));
        memcpy(ctx->extradata, config.data(), config.size());
        ctx->extradata_size = static_cast<int>(config.size());
    }
    if (ctx && pkt && frame && nxcodec_open2(ctx, codec, nullptr) >= 0) {
        samples = 0;
        // No end-of-stream packet follows this loop. The callers' exact check on the total
        // therefore holds only if the decoder hands out the samples of each frame without keeping
        // any back.
        for (const auto &f : in) {
            // Stopping early leaves the total short, and the callers notice that when they compare
            // it with the expected count.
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
    // The configuration is read, changed and written back before the init call, so that the output
    // format is settled when decoding begins.
    NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(h);
    cfg->outputFormat = FAAD_FMT_FLOAT;
    NeAACDecSetConfiguration(h, cfg);
    unsigned long rate = 0;
    unsigned char channels = 0;
    int64_t samples = -1;
    if (!in.empty() &&
        NeAACDecInit(h, const_cast<unsigned char *>(in[0].data()),
                     static_cast<unsigned long>(in[0].size()), &rate, &channels) >= 0) {
        // The init call merely looks at the first frame to learn rate and channels, so the loop
        // begins with that same frame again.
        samples = 0;
        for (const auto &f : in) {
            NeAACDecFrameInfo info;
            NeAACDecDecode(h, &info, const_cast<unsigned char *>(f.data()),
                           static_cast<unsigned long>(f.size()));
            if (info.error)
                break;
            // libfaad counts samples over all channels: 2048 for a stereo frame means 1024 per
            // channel. A call without output may report zero channels, which must not be divided
            // by.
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
    // Kept in a static, so the costly stream building happens once. The core runs at half the
    // output rate, 24 kHz, and 600 s at 48 kHz come to 14062 frames.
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
    // Example for the LC stream: 25839 frames of 1024 make 26,459,136 samples. Ours must match
    // that exactly, while libfaad may fall short by up to 1024.
    const int64_t want = static_cast<int64_t>(in.size()) * frame_samples;
    // This trial run also builds nothing but confidence in the counts: a decoder that gave up
    // early would otherwise look fast. It also brings code and data into the caches before the
    // clock starts.
    if (decode_ours(in) != want || decode_faad(in) < want - frame_samples) {
        state.SkipWithError("a decoder failed on the stream");
        return;
    }
    double theirs = 0, ours = 0;
    for (auto _ : state) {
        // The two decoders take turns within an iteration, so a drift in CPU speed affects both
        // sums alike.
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(decode_faad(in));
        theirs += seconds_since(t0);
        t0 = Clock::now();
        benchmark::DoNotOptimize(decode_ours(in));
        const double t = seconds_since(t0);
        ours += t;
        // Reports our time alone as the iteration's time; the registrations ask for manual timing
        // so that libfaad's share is left out.
        state.SetIterationTime(t);
    }
    state.counters["vs_faad"] = ours > 0 ? theirs / ours : 0;
    const double seconds = static_cast<double>(want) / rate;
    // The sum in ours covers all iterations, so the audio length is multiplied by their number:
    // 600 s in 5 iterations that took 3 s together gives 1000.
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
        // 14062 frames, rounded down from 14062.5.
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

uint32_t be32(const std::vector<uint8_t> &d, size_t at)
{
    // Big-endian, as MP4 stores its integers: 00 00 04 00 reads as 1024. A read past the end gives
    // 0, so a cut table looks like zero counts or offsets.
    return at + 4 <= d.size() ? uint32_t(d[at]) << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3]
                              : 0;
}

// The sample table of a one-track MP4 written as the peer streams are
// (stsz, stco, stsc) and the AudioSpecificConfig of its esds.
struct Mp4Units {
    std::vector<uint8_t> config;
    // One access unit per entry, in the order of the sample table.
    std::vector<std::vector<uint8_t>> units;
};

Mp4Units read_mp4_units(const std::vector<uint8_t> &d)
{
    Mp4Units out;
    // Finds a box by a plain search for its four tag bytes, without walking the box tree, so the
    // first match in the file has to be the real one. The result points at the size field 4 bytes
    // before the tag, and npos means not found.
    auto box = [&](const char *tag) -> size_t {
        for (size_t i = 4; i + 4 <= d.size(); i++)
            if (!memcmp(&d[i], tag, 4))
                return i - 4;
        return std::string::npos;
    };
    const size_t stsz = box("stsz"), stco = box("stco"), stsc = box("stsc"), esds = box("esds");
    if (stsz == std::string::npos || stco == std::string::npos || stsc == std::string::npos ||
        esds == std::string::npos)
        return out;
    // Size, tag and version with flags take 12 bytes, so the fields start there. A nonzero first
    // field in stsz is the size of all samples; if it is zero, a table of sizes starts at offset
    // 20.
    const uint32_t fixed = be32(d, stsz + 12), count = be32(d, stsz + 16);
    const uint32_t chunks = be32(d, stco + 12), entries = be32(d, stsc + 12);
    uint32_t sample = 0;
    for (uint32_t c = 0; c < chunks && sample < count; c++) {
        uint32_t per = 0;
        // Each stsc entry holds from its first chunk, counted from 1, up to the next entry, so the
        // last one that does not lie beyond this chunk wins. With entries (1, 10) and (3, 4),
        // chunk 2 has 10 samples and chunk 3 has 4.
        for (uint32_t e = 0; e < entries; e++)
            if (be32(d, stsc + 16 + 12 * e) <= c + 1)
                per = be32(d, stsc + 20 + 12 * e);
        // stco gives the chunk's offset from the start of the file; its samples follow one another
        // without gaps, so adding up the sizes finds them.
        size_t pos = be32(d, stco + 16 + 4 * c);
        for (uint32_t k = 0; k < per && sample < count; k++, sample++) {
            const uint32_t n = fixed ? fixed : be32(d, stsz + 20 + 4 * sample);
            if (pos + n > d.size())
                return out;
            // The bounds were checked just above; when a sample runs past the end, the function
            // returns with config still empty, which BM_UsacDecode rejects.
            out.units.emplace_back(d.begin() + pos, d.begin() + pos + n);
            pos += n;
        }
    }
    // DecoderSpecificInfo: tag 5 and its length bytes.
    for (size_t i = esds + 12; i + 2 < d.size() && i < esds + 200; i++)
        if (d[i] == 5 && d[i - 1] != 0x80) {
            // The length is stored 7 bits per byte, with the top bit set on all but the last: 81
            // 02 means 1 * 128 + 2 = 130. A 5 right after 0x80 is passed over, since it would be
            // the end of such a length and not a tag.
            size_t k = i + 1, len = 0;
            while (k < d.size() && (d[k] & 0x80))
                len = len << 7 | (d[k++] & 0x7f);
            len = len << 7 | d[k++];
            // Sorts out chance bytes of value 5: a length outside 3 to 63, or one reaching past
            // the data, sends the search on to the next byte.
            if (len > 2 && len < 64 && k + len <= d.size()) {
                out.config.assign(d.begin() + k, d.begin() + k + len);
                break;
            }
        }
    return out;
}

void BM_UsacDecode(benchmark::State &state)
{
    static const Mp4Units stream = [] {
        Mp4Units one = read_mp4_units(read_data("usac-96k-stereo.m4a"));
        Mp4Units all{one.config, {}};
        // Exactly 28125 units at 1024 samples each.
        const size_t want = static_cast<size_t>(kSeconds * 48000 / 1024);
        while (!one.units.empty() && all.units.size() < want)
            all.units.push_back(one.units[all.units.size() % one.units.size()]);
        return all;
    }();
    const int64_t want = static_cast<int64_t>(stream.units.size()) * 1024;
    // Raw units cannot be decoded without the config, so an empty one ends the run here, as does
    // any total other than the expected one.
    if (stream.config.empty() || decode_ours(stream.units, stream.config) != want) {
        state.SkipWithError("the stream did not decode");
        return;
    }
    double ours = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(decode_ours(stream.units, stream.config));
        const double t = seconds_since(t0);
        ours += t;
        // There is no peer in this benchmark, so the clock covers one full decode, including
        // opening and closing the decoder.
        state.SetIterationTime(t);
    }
    state.counters["x_realtime"] =
        ours > 0 ? static_cast<double>(want) / 48000 * static_cast<double>(state.iterations()) / ours
                 : 0;
}
BENCHMARK(BM_UsacDecode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace
