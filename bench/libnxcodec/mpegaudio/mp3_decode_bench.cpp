// The mp3 decoder against libmpg123 on the same frames from memory: the
// CBR fixture's 78 audio frames 300 times over (10 minutes of 44.1 kHz
// stereo), 16-bit output, ours and libmpg123 (feed mode) timed alternately
// within each iteration. vs_mpg123 = libmpg123's time / ours.
#include <benchmark/benchmark.h>
#include <mpg123.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "libnxcodec/mpegaudio/mpegaudiodecheader.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/frame.h"
#include "libnxutil/samplefmt.h"

namespace {

using Clock = std::chrono::steady_clock;

// At 1152 samples a frame, 78 frames 300 times over make 26,956,800 samples per channel, about 611
// seconds at 44.1 kHz.
constexpr int kRepeats = 300;

// The fixture's frames after the encoder's Info frame.
std::vector<std::vector<uint8_t>> audio_frames()
{
    std::ifstream in(KORVID_SOURCE_DIR "/tests/data/mp3-cbr128-jstereo-44k.mp3",
                     std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8_t>> frames;
    size_t pos = 0;
    // Four bytes must remain for a header to be read. A file that cannot be opened leaves bytes
    // empty, so the loop is skipped and the result is empty.
    while (pos + 4 <= bytes.size()) {
        // The header is read big-endian: FF FB 90 64 becomes 0xFFFB9064. The first byte is widened
        // to unsigned before its shift, since shifting it by 24 as an int could reach the sign
        // bit.
        const uint32_t h = (uint32_t)bytes[pos] << 24 | bytes[pos + 1] << 16 |
                           bytes[pos + 2] << 8 | bytes[pos + 3];
        int rate, ch, samples, br;
        NXCodecID id = NX_CODEC_ID_MP3;
        const int size = kr_mpa_header_info(h, &rate, &ch, &samples, &br, &id);
        // Parsing ends at the first header that is not accepted, without searching for a later
        // one, and a last frame cut short by the end of the file is dropped.
        if (size <= 0 || pos + size > bytes.size())
            break;
        frames.emplace_back(bytes.begin() + pos, bytes.begin() + pos + size);
        pos += size;
    }
    // Erasing from an empty vector is undefined, hence the test.
    if (!frames.empty())
        frames.erase(frames.begin());
    return frames;
}

// Owns the decoder and one prepared packet per frame, so file parsing and payload copying stay out
// of the timing. The decoder stays open between run() calls, and its state carries over from one
// repeat to the next.
struct Ours {
    NXCodecContext *ctx = nullptr;
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    std::vector<NXPacket *> packets;

    explicit Ours(const std::vector<std::vector<uint8_t>> &frames)
    {
        const NXCodec *codec = nx_codec_find_decoder(NX_CODEC_ID_MP3);
        ctx = nx_codec_context_alloc(codec);
        ctx->request_sample_fmt = NX_SAMPLE_FMT_S16;
        nxcodec_open2(ctx, codec, nullptr);
        for (const auto &f : frames) {
            NXPacket *p = nx_packet_create();
            nx_packet_new_payload(p, (int)f.size());
            std::memcpy(p->data, f.data(), f.size());
            packets.push_back(p);
        }
    }
    ~Ours()
    {
        for (NXPacket *p : packets)
            nx_packet_destroy(&p);
        nx_packet_destroy(&pkt);
        nx_frame_free(&frame);
        nx_codec_context_free(&ctx);
    }
    int64_t run()
    {
        int64_t samples = 0;
        for (int r = 0; r < kRepeats; r++)
            for (NXPacket *p : packets) {
                // The decoder is fed through pkt, which is cleared after each send, so the
                // prepared packets remain for the following repeats.
                nx_packet_ref(pkt, p);
                nx_codec_send_packet(ctx, pkt);
                nx_packet_clear(pkt);
                // Receives until the decoder has nothing more to give, as one packet need not
                // yield exactly one frame.
                while (nx_codec_receive_frame(ctx, frame) == 0) {
                    samples += frame->nb_samples;
                    nx_frame_unref(frame);
                }
            }
        return samples;
    }
};

// Holds only a reference to the frames, so the vector must outlive it; BM_mp3_vs_mpg123 declares
// the vector first. The output buffer is 18,432 bytes, room for four frames of 1152 stereo 16-bit
// samples (4608 bytes each).
struct Peer {
    mpg123_handle *h = nullptr;
    const std::vector<std::vector<uint8_t>> &frames;
    std::vector<unsigned char> out = std::vector<unsigned char>(1152 * 4 * 4);

    explicit Peer(const std::vector<std::vector<uint8_t>> &f) : frames(f)
    {
        h = mpg123_new(nullptr, nullptr);
        mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
        // Gapless trimming is turned off so that libmpg123 does not cut samples from the start or
        // end of its output.
        mpg123_param(h, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
        // All output formats are cleared first, leaving the one set next as the only one allowed.
        // The division by 4 in run() depends on it: two channels of two bytes.
        mpg123_format_none(h);
        mpg123_format(h, 44100, MPG123_STEREO, MPG123_ENC_SIGNED_16);
        mpg123_open_feed(h);
    }
    ~Peer() { mpg123_delete(h); }
    int64_t run()
    {
        int64_t bytes = 0;
        for (int r = 0; r < kRepeats; r++)
            for (const auto &f : frames) {
                size_t done = 0;
                int ret = mpg123_decode(h, f.data(), f.size(), out.data(), out.size(), &done);
                bytes += (int64_t)done;
                // MPG123_NEW_FORMAT can arrive with no audio yet, so it must not end the loop.
                // Calls without input then fetch what is still pending, until libmpg123 asks for
                // more data or returns no bytes.
                while (ret == MPG123_NEW_FORMAT || (ret == MPG123_OK && done)) {
                    ret = mpg123_decode(h, nullptr, 0, out.data(), out.size(), &done);
                    bytes += (int64_t)done;
                }
            }
        return bytes / 4;
    }
};

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_mp3_vs_mpg123(benchmark::State &state)
{
    // Comes before Peer is constructed, since the library has to be initialised before mpg123_new
    // in versions that require it.
    mpg123_init();
    const auto frames = audio_frames();
    Ours ours(frames);
    Peer peer(frames);
    double ours_total = 0, peer_total = 0;
    int64_t samples = 0;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        samples = ours.run();
        const double t = seconds_since(t0);
        t0 = Clock::now();
        benchmark::DoNotOptimize(peer.run());
        peer_total += seconds_since(t0);
        ours_total += t;
        // Only our decoder's time counts as the iteration time, so a run lasts longer on the clock
        // than the reported figure suggests.
        state.SetIterationTime(t);
    }
    state.counters["samples"] = (double)samples;
    state.counters["vs_mpg123"] = ours_total > 0 ? peer_total / ours_total : 0;
}

} // namespace

BENCHMARK(BM_mp3_vs_mpg123)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
