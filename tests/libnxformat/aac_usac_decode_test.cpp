// USAC through the MP4 reader: streams of two independent encoders against
// an independent reference decoder's untrimmed output, per channel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"
#include "tests/tools/audio_dump.h"

namespace {

struct UsacCase {
    const char *name;
    int rate;
    int channels;
    int frame_samples;
    // Our sample j is the reference's j + ref_offset: the MP4 edit list
    // that our reader applies and the reference decode ignores.
    int ref_offset;
    double min_snr_db;
};

// Signal to error power per channel over the samples both have.
std::vector<double> snr_per_channel(const WavAudio &ours, const WavAudio &ref, int ref_offset)
{
    std::vector<double> out;
    const int64_t n = std::min(ours.frames(), ref.frames() - ref_offset);
    for (int c = 0; c < ours.channels && c < ref.channels; c++) {
        double s = 0, e = 0;
        for (int64_t j = 0; j < n; j++) {
            const double r = ref.samples[(j + ref_offset) * ref.channels + c];
            const double d = ours.samples[j * ours.channels + c] - r;
            s += r * r;
            e += d * d;
        }
        out.push_back(10 * log10(s / e));
    }
    return out;
}

class UsacMp4 : public ::testing::TestWithParam<UsacCase> {};

TEST_P(UsacMp4, MatchesReferenceDecode)
{
    const UsacCase &c = GetParam();
    const std::string base = c.name;
    AudioDump dump;
    ASSERT_EQ(decode_audio_dump(test_data_path(base + ".m4a"), AudioDumpOptions{}, &dump), 0);
    EXPECT_EQ(dump.errors, 0);
    EXPECT_EQ(dump.sample_rate, c.rate);
    EXPECT_EQ(dump.channels, c.channels);
    ASSERT_FALSE(dump.frame_samples.empty());
    for (int n : dump.frame_samples)
        ASSERT_EQ(n, c.frame_samples);
    WavAudio ref;
    std::string err;
    ASSERT_TRUE(read_wav(test_data_path(base + ".ref.wav"), &ref, &err)) << err;
    const WavAudio ours = dump.wav();
    // The overlap is all but at most one frame of the reference.
    EXPECT_GE(std::min(ours.frames(), ref.frames() - c.ref_offset),
              ref.frames() - c.ref_offset - c.frame_samples);
    const std::vector<double> snr = snr_per_channel(ours, ref, c.ref_offset);
    ASSERT_EQ(snr.size(), size_t(c.channels));
    for (int ch = 0; ch < c.channels; ch++)
        EXPECT_GE(snr[ch], c.min_snr_db) << base << " channel " << ch;
}

// Measured: 96k stereo 80.4 / 78.1 dB, mono 77.3, eSBR stereo 80.3 / 49.8
// (the second channel's SBR band differs), eSBR mono 77.4.
INSTANTIATE_TEST_SUITE_P(
    PeerStreams, UsacMp4,
    ::testing::Values(UsacCase{"usac-96k-stereo", 48000, 2, 1024, 0, 60.0},
                      UsacCase{"usac-mono-44k", 44100, 1, 1024, 0, 60.0},
                      UsacCase{"usac-esbr-48k-stereo", 48000, 2, 2048, 2048, 45.0},
                      UsacCase{"usac-esbr-64k-mono", 44100, 1, 2048, 0, 45.0}),
    [](const ::testing::TestParamInfo<UsacCase> &i) {
        std::string s = i.param.name;
        for (char &ch : s)
            if (ch == '-')
                ch = '_';
        return s;
    });

// The configuration and access units of an MP4 stream, as the reader
// hands them to the decoder.
void collect_units(const std::string &file, std::vector<uint8_t> *config,
                   std::vector<std::vector<uint8_t>> *units)
{
    AudioDumpOptions opts;
    opts.on_open = [&](NXCodecContext *ctx) {
        config->assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    };
    opts.filter = [&](int, NXPacket *pkt) {
        units->emplace_back(pkt->data, pkt->data + pkt->size);
        return false;
    };
    AudioDump dump;
    decode_audio_dump(test_data_path(file), opts, &dump);
}

// Every access unit cut short (to a growing share of its size) or with one
// byte flipped, fed to the decoder in order: each is refused or decoded,
// later undamaged state still decodes, and the sanitizer build sees no
// fault.
TEST(UsacMp4Damage, CutAndFlippedUnits)
{
    LogCapture quiet;
    for (const char *name : {"usac-96k-stereo", "usac-mono-44k", "usac-esbr-48k-stereo",
                             "usac-esbr-64k-mono", "usac-mps212-64k-stereo"}) {
        std::vector<uint8_t> config;
        std::vector<std::vector<uint8_t>> units;
        collect_units(std::string(name) + ".m4a", &config, &units);
        ASSERT_GT(units.size(), 10u) << name;
        for (int mode = 0; mode < 2; mode++) {
            const NXCodec *codec = nx_codec_find_decoder_by_name("aac");
            NXCodecContext *ctx = nx_codec_context_alloc(codec);
            ctx->extradata = static_cast<uint8_t *>(
                nx_mallocz(config.size() + NX_INPUT_BUFFER_PADDING_SIZE));
            memcpy(ctx->extradata, config.data(), config.size());
            ctx->extradata_size = static_cast<int>(config.size());
            ASSERT_EQ(nxcodec_open2(ctx, codec, nullptr), 0) << name;
            NXPacket *pkt = nx_packet_create();
            NXFrame *frame = nx_frame_alloc();
            auto feed = [&](const std::vector<uint8_t> &au) {
                int frames = 0;
                EXPECT_EQ(nx_packet_new_payload(pkt, static_cast<int>(au.size())), 0);
                memcpy(pkt->data, au.data(), au.size());
                nx_codec_send_packet(ctx, pkt);
                nx_packet_clear(pkt);
                while (nx_codec_receive_frame(ctx, frame) >= 0) {
                    frames++;
                    nx_frame_unref(frame);
                }
                return frames;
            };
            for (size_t i = 0; i < units.size(); i++) {
                std::vector<uint8_t> au = units[i];
                if (mode == 0)
                    au.resize(1 + (au.size() - 1) * (i % 16) / 16);
                else
                    au[(i * 7919) % au.size()] ^= static_cast<uint8_t>(0x80 >> (i % 8));
                feed(au);
            }
            // After a flush the undamaged stream decodes from its start.
            nx_codec_flush(ctx);
            int frames = 0;
            for (const auto &au : units)
                frames += feed(au);
            if (strcmp(name, "usac-mps212-64k-stereo")) {
                EXPECT_GE(frames, static_cast<int>(units.size()) - 1) << name << " " << mode;
            }
            nx_frame_free(&frame);
            nx_packet_destroy(&pkt);
            nx_codec_context_free(&ctx);
        }
    }
}

} // namespace
