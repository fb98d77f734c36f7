// The AAC encoder's set-up (layouts, extradata, bit rate, profile) and the
// packets it makes: identification, count, timestamps and durations, and
// refusal of non-finite input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "libnxcodec/aac/aacenc_internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "tests/libnxcodec/aac/aacenc_session.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

// An open encoder whose private state the test reads.
struct OpenEncoder {
    // Owns ctx from construction to destruction and so must not be copied. A failed open still
    // leaves a context to read, with the code in ret for the test to check.
    NXCodecContext *ctx = nullptr;
    int ret = 0;
    OpenEncoder(uint64_t mask, int rate, int64_t bit_rate, const char *profile = nullptr,
                const char *pce = nullptr)
    {
        const NXCodec *codec = nx_codec_find_encoder_by_name("aac");
        ctx = nx_codec_context_alloc(codec);
        ctx->sample_rate = rate;
        ctx->sample_fmt = NX_SAMPLE_FMT_FLTP;
        ctx->time_base = NXRational{1, rate};
        ctx->bit_rate = bit_rate;
        nx_channel_layout_from_mask(&ctx->ch_layout, mask);
        NXDictionary *opts = nullptr;
        // Null leaves the option out of the dictionary, so the encoder's default applies.
        if (profile)
            nx_dict_set(&opts, "profile", profile, 0);
        if (pce)
            nx_dict_set(&opts, "aac_pce", pce, 0);
        ret = nxcodec_open2(ctx, codec, &opts);
        nx_dict_free(&opts);
    }
    ~OpenEncoder() { nx_codec_context_free(&ctx); }
    // The pointer is valid only as long as this object, whose destructor frees the context.
    const KRAACEncContext *s() const { return static_cast<KRAACEncContext *>(ctx->priv_data); }
    std::vector<uint8_t> extradata() const
    {
        return {ctx->extradata, ctx->extradata + ctx->extradata_size};
    }
};

Planes tone(int channels, int samples, float amp = 0.3f)
{
    Planes p(size_t(channels), std::vector<float>(size_t(samples), 0.0f));
    for (int c = 0; c < channels; c++)
        for (int i = 0; i < samples; i++)
            p[size_t(c)][size_t(i)] = amp * sinf(0.05f * float(i) * float(c + 1));
    return p;
}

// By the shifts that aac_adts uses, the first two bytes hold rate index 4 and channel
// configuration 2. Stereo has a configuration of its own, hence no program config element.
TEST(AacEncSetup, StereoExtradataIsTheFiveByteConfig)
{
    OpenEncoder e(NX_CH_LAYOUT_STEREO, 44100, 128000);
    ASSERT_EQ(e.ret, 0);
    EXPECT_EQ(e.extradata(), (std::vector<uint8_t>{0x12, 0x10, 0x56, 0xE5, 0x00}));
    EXPECT_EQ(e.ctx->frame_size, 1024);
    EXPECT_EQ(e.ctx->initial_padding, 1024);
    EXPECT_EQ(e.s()->pce_required, 0);
}

TEST(AacEncSetup, LayoutsWithoutChannelConfigurationUseAProgramConfig)
{
    LogCapture log;
    // The log capture has to exist before this line, since the constructor opens the encoder and
    // the message is given then.
    OpenEncoder e(NX_CH_LAYOUT_2POINT1, 48000, 0);
    ASSERT_EQ(e.ret, 0);
    EXPECT_TRUE(log.contains("Using a PCE to encode channel layout \"2.1\"\n"));
    const std::vector<uint8_t> x = e.extradata();
    ASSERT_GE(x.size(), 2u);
    EXPECT_EQ((x[1] >> 3) & 15, 0); // channelConfiguration 0
    // Built from iterators, so that zero bytes in the extradata do not cut the text short before
    // the search.
    const std::string text(x.begin(), x.end());
    EXPECT_NE(text.find("Nxcd62.28.101"), std::string::npos);
    // Entry 0 is the number of elements and the element types follow it: here two, with the LFE
    // last.
    EXPECT_EQ(e.s()->element_map[0], 2);
    EXPECT_EQ(e.s()->element_map[2], KR_AAC_ENC_LFE);
}

TEST(AacEncSetup, FivePointOneCodesCentreFirstAndLfeLast)
{
    OpenEncoder e(NX_CH_LAYOUT_5POINT1, 48000, 0);
    ASSERT_EQ(e.ret, 0);
    const std::vector<uint8_t> x = e.extradata();
    EXPECT_EQ((x[1] >> 3) & 15, 6);
    // The leading 4 is the element count, as in the map itself, so one memcmp checks the count and
    // the order together.
    const uint8_t elements[] = {4, KR_AAC_ENC_SCE, KR_AAC_ENC_CPE, KR_AAC_ENC_CPE,
                                KR_AAC_ENC_LFE};
    EXPECT_EQ(memcmp(e.s()->element_map, elements, sizeof(elements)), 0);
    // Planes FL FR FC LFE BL BR coded as FC FL FR BL BR LFE.
    const uint8_t order[] = {2, 0, 1, 4, 5, 3};
    EXPECT_EQ(memcmp(e.s()->channel_order, order, sizeof(order)), 0);
    EXPECT_EQ(e.ctx->bit_rate, 341000);
}

TEST(AacEncSetup, BitRateZeroChoosesOneByElements)
{
    OpenEncoder e(NX_CH_LAYOUT_STEREO, 44100, 0);
    ASSERT_EQ(e.ret, 0);
    EXPECT_EQ(e.ctx->bit_rate, 128000);
}

// A frame of 1024 samples at 8 kHz and 100 kb/s would need 100000 * 1024 / 8000 = 12800 bits. The
// limit of 6144 bits for one channel brings the rate down to 6144 * 8000 / 1024 = 48000.
TEST(AacEncSetup, TooHighARateIsClampedWithAWarning)
{
    LogCapture log;
    OpenEncoder e(NX_CH_LAYOUT_MONO, 8000, 100000);
    ASSERT_EQ(e.ret, 0);
    EXPECT_EQ(e.ctx->bit_rate, 48000);
    EXPECT_TRUE(log.contains("Too many bits 12800.000000 > 6144 per frame requested, "
                             "clamping to max\n"));
}

// The MPEG-2 profile opens but switches noise substitution off, and its extradata is the same as
// that of the default profile. Each half has its own scope, so that its log capture holds only its
// own messages.
TEST(AacEncSetup, OnlyTheLowComplexityProfilesAreAccepted)
{
    {
        LogCapture log;
        OpenEncoder e(NX_CH_LAYOUT_STEREO, 44100, 128000, "aac_ltp");
        EXPECT_EQ(e.ret, NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("Profile not supported!\n"));
    }
    {
        LogCapture log;
        OpenEncoder e(NX_CH_LAYOUT_STEREO, 44100, 128000, "mpeg2_aac_low");
        ASSERT_EQ(e.ret, 0);
        EXPECT_EQ(e.ctx->profile, 1);
        EXPECT_EQ(e.s()->options.aac_pns, 0);
        EXPECT_TRUE(log.contains("PNS unavailable in the \"mpeg2_aac_low\" profile"));
        EXPECT_EQ(e.extradata(), (std::vector<uint8_t>{0x12, 0x10, 0x56, 0xE5, 0x00}));
    }
}

// The pair of a front left and a top centre channel is a valid mask but not a layout the encoder
// knows, so the open itself fails.
TEST(AacEncSetup, UnknownLayoutsAreRefused)
{
    LogCapture log;
    OpenEncoder e(NX_CH_FRONT_LEFT | NX_CH_TOP_CENTER, 48000, 0);
    EXPECT_EQ(e.ret, NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Unsupported channel layout"));
}

// 300 frames give 301 packets, enough to reach index 256, so the identification is expected
// exactly twice: in packets 0 and 256. With the bit-exact flag even packet 0 must not carry it.
TEST(AacEncPackets, IdentificationEveryTwoHundredFiftySixthPacket)
{
    AacEncodeSettings st;
    const AacEncoded enc = aac_encode(st, tone(2, 1024 * 300));
    ASSERT_EQ(enc.ret, 0);
    ASSERT_EQ(enc.packets.size(), 301u);
    const uint8_t fill[3] = {0xDE, 0x02, 0x00};
    for (size_t i = 0; i < enc.packets.size(); i++) {
        // The size test comes first so that memcmp never reads past a very short packet.
        const bool has = enc.packets[i].size() > 3 && !memcmp(enc.packets[i].data(), fill, 3);
        EXPECT_EQ(has, i % 256 == 0) << "packet " << i;
    }
    st.flags = NX_CODEC_FLAG_BITEXACT;
    const AacEncoded exact = aac_encode(st, tone(2, 1024 * 2));
    ASSERT_EQ(exact.packets.size(), 3u);
    EXPECT_NE(memcmp(exact.packets[0].data(), fill, 3), 0);
}

// The encoder runs one frame behind its input, so the first packet covers the 1024 priming samples
// before time 0. The second starts at 0 and lasts only the 100 samples that were given.
TEST(AacEncPackets, OneShortFrameGivesTwoPackets)
{
    AacEncodeSettings st;
    st.sample_rate = 48000;
    const AacEncoded enc = aac_encode(st, tone(2, 100));
    ASSERT_EQ(enc.ret, 0);
    ASSERT_EQ(enc.packets.size(), 2u);
    EXPECT_EQ(enc.pts[0], -1024);
    EXPECT_EQ(enc.duration[0], 1024);
    EXPECT_EQ(enc.pts[1], 0);
    EXPECT_EQ(enc.duration[1], 100);
}

// 7 * 1024 + 500 samples make 8 frames, the last of 500, and so 9 packets. The priming packet and
// the seven full frames last 1024 each; only the final one is shorter.
TEST(AacEncPackets, NFramesGiveNPlusOnePackets)
{
    AacEncodeSettings st;
    st.frame_sizes = {1024};
    const AacEncoded enc = aac_encode(st, tone(2, 1024 * 7 + 500));
    ASSERT_EQ(enc.ret, 0);
    ASSERT_EQ(enc.packets.size(), 9u);
    for (size_t i = 0; i + 1 < enc.packets.size(); i++)
        EXPECT_EQ(enc.duration[i], 1024);
    EXPECT_EQ(enc.duration.back(), 500);
}

// The parameter is the bad sample value. It includes 1e20, which is finite but so large that the
// encoder must refuse it too.
class AacEncNonFinite : public ::testing::TestWithParam<float> {};

// A frame is transformed at the call after the one that brings it.
TEST_P(AacEncNonFinite, FailsTheCallThatTransformsIt)
{
    Planes p = tone(2, 1024 * 6);
    // Sample 3089 of the second channel lies in frame 3, so the failure is expected when frame 4
    // is sent. Six frames are supplied so that this later call takes place.
    p[1][1024 * 3 + 17] = GetParam();
    LogCapture log;
    AacEncodeSettings st;
    const AacEncoded enc = aac_encode(st, p);
    EXPECT_EQ(enc.ret, NXERROR(EINVAL));
    // failed_frame is set only when a send fails, so this also shows that the error came from
    // sending and not from receiving a packet.
    EXPECT_EQ(enc.failed_frame, 4);
    EXPECT_TRUE(log.contains("Input contains (near) NaN/+-Inf\n"));
}

INSTANTIATE_TEST_SUITE_P(Values, AacEncNonFinite,
                         ::testing::Values(std::numeric_limits<float>::quiet_NaN(), 1e20f,
                                           std::numeric_limits<float>::infinity()));

} // namespace

namespace {

// The parameter is the name of the coder, so both coders meet the same sequence of frames.
class AacEncHostile : public ::testing::TestWithParam<const char *> {};

// Straight through the callback, as a direct caller would: lengths above
// the frame size are refused, and NaN, infinities, full-scale squares and
// silence in random-length frames end every call, with "bt" 0 too.
TEST_P(AacEncHostile, RandomFramesEndEveryCall)
{
    // The first pass keeps the default rate tolerance; the second sets it to 0.
    for (int strict = 0; strict < 2; strict++) {
        const NXCodec *codec = nx_codec_find_encoder_by_name("aac");
        NXCodecContext *ctx = nx_codec_context_alloc(codec);
        ctx->sample_rate = 22050;
        ctx->sample_fmt = NX_SAMPLE_FMT_FLTP;
        ctx->time_base = NXRational{1, 22050};
        ctx->bit_rate = 24000;
        if (strict)
            ctx->bit_rate_tolerance = 0;
        nx_channel_layout_from_mask(&ctx->ch_layout, NX_CH_LAYOUT_STEREO);
        NXDictionary *opts = nullptr;
        nx_dict_set(&opts, "aac_coder", GetParam(), 0);
        ASSERT_EQ(nxcodec_open2(ctx, codec, &opts), 0);
        nx_dict_free(&opts);
        LogCapture log;
        NXFrame *frame = nx_frame_alloc();
        NXPacket *pkt = nx_packet_create();
        uint32_t seed = 12345;
        // A fixed seed and wrapping 32-bit arithmetic give the same frames on each run. Lengths,
        // kinds and noise share this one sequence, so an extra draw anywhere changes all the input
        // after it.
        auto next = [&]() { return seed = seed * 1664525u + 1013904223u; };
        int refused = 0, failed = 0, packets = 0;
        for (int k = 0; k < 48; k++) {
            // Lengths run from 0 to 1299, so roughly one frame in five is above the limit of 1024.
            const int n = int(next() % 1300);
            frame->nb_samples = n;
            frame->format = NX_SAMPLE_FMT_FLTP;
            frame->sample_rate = 22050;
            nx_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
            // Timestamps step by 1024 whatever the frame's real length, so they do not follow the
            // samples delivered.
            frame->pts = k * 1024;
            ASSERT_GE(nx_frame_get_buffer(frame, 0), 0);
            const int kind = int(next() % 5);
            for (int c = 0; c < 2; c++) {
                float *s = reinterpret_cast<float *>(frame->extended_data[c]);
                for (int i = 0; i < n; i++) {
                    switch (kind) {
                    case 0: s[i] = 0.0f; break;
                    // A full-scale square wave that changes sign every 37 samples, starting at -1.
                    case 1: s[i] = (i / 37) % 2 ? 1.0f : -1.0f; break;
                    // The 32 random bits are read as signed and divided by 2^31, which gives noise
                    // between -1 and 1.
                    case 2: s[i] = float(int32_t(next())) / 2147483648.0f; break;
                    case 3:
                        // A single bad sample in the middle of otherwise ordinary audio; the
                        // default case does the same with an infinity a third of the way in.
                        s[i] = i == n / 2 ? std::numeric_limits<float>::quiet_NaN() : 0.5f;
                        break;
                    default:
                        s[i] = i == n / 3 ? -std::numeric_limits<float>::infinity() : 0.0f;
                        break;
                    }
                }
            }
            int got = 0;
            // This call bypasses the send and receive functions, so the loop itself advances the
            // frame number and resets the packet.
            const int ret = kr_aac_encode_frame(ctx, pkt, frame, &got);
            ctx->frame_number++;
            nx_frame_unref(frame);
            // Only an excessive length must fail at this very call. Other frames may succeed or
            // fail, for a bad sample is noticed when its frame is transformed, but the sole error
            // allowed is EINVAL.
            if (n > 1024) {
                EXPECT_EQ(ret, NXERROR(EINVAL));
                refused++;
            } else if (ret < 0) {
                EXPECT_EQ(ret, NXERROR(EINVAL));
                failed++;
            }
            packets += got;
            // The next call starts with a packet that refers to no data.
            pkt->data = nullptr;
            pkt->size = 0;
        }
        // These three make sure that the random sequence really reached each outcome: a refused
        // length, a failed transform and a packet produced. A change of seed or count has to keep
        // that true.
        EXPECT_GT(refused, 0);
        EXPECT_GT(failed, 0);
        EXPECT_GT(packets, 0);
        nx_packet_destroy(&pkt);
        nx_frame_free(&frame);
        nx_codec_context_free(&ctx);
    }
}

INSTANTIATE_TEST_SUITE_P(Coders, AacEncHostile, ::testing::Values("twoloop", "fast"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

} // namespace

namespace {

// The name becomes part of both the test's name and its scratch directory, so it must be unique
// and limited to letters, digits and underscores.
struct LayoutCase {
    const char *name;
    uint64_t mask;
};

class AacEncPceLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Layouts signalled by a program config element come back from the
// library's decoder (and from faad, with its channel count) as they went
// in, each channel in its place: channel c carries a tone of its own, low
// enough for the LFE. (The library's decoder places no side elements.)
TEST_P(AacEncPceLayouts, DecodersReadTheLayoutBack)
{
    const LayoutCase &lc = GetParam();
    NXChannelLayout layout{};
    nx_channel_layout_from_mask(&layout, lc.mask);
    const int channels = layout.nb_channels;
    Planes src(size_t(channels), std::vector<float>(1024 * 8, 0.0f));
    // Channel c turns 0.003 * (c + 1) radians a sample, at 48 kHz about 23 Hz for the first and
    // 183 Hz for an eighth. Equal amplitudes let the raw correlations below be compared without
    // scaling.
    for (int c = 0; c < channels; c++)
        for (size_t i = 0; i < src[0].size(); i++)
            src[size_t(c)][i] = 0.25f * sinf(float(i) * 0.003f * float(c + 1));
    AacEncodeSettings st;
    st.sample_rate = 48000;
    st.channels = channels;
    st.mask = lc.mask;
    // Zero lets the encoder choose a rate to suit the layout, as one fixed rate would not fit both
    // two and eight channels.
    st.bit_rate = 0;
    // Forces the program config element even for layouts such as stereo, which would otherwise use
    // a channel configuration.
    st.options = {{"aac_pce", "1"}};
    const AacEncoded enc = aac_encode(st, src);
    ASSERT_EQ(enc.open_ret, 0);
    ASSERT_EQ(enc.ret, 0);
    uint64_t mask = 0;
    const Planes dec = aac_decode(enc, &mask);
    ASSERT_EQ(dec.size(), size_t(channels));
    EXPECT_EQ(mask, lc.mask);
    for (int c = 0; c < channels; c++) {
        // The best-correlated source channel of each decoded one.
        int best = -1;
        double best_v = 0.0;
        for (int k = 0; k < channels; k++) {
            double v = 0.0;
            // The decoder's output is 1024 samples late, hence the offset, and the first 2048
            // samples are left out as start-up. The highest index read is 8191 + 1024 = 9215, just
            // within the 9 packets of 1024 samples that 8 frames give.
            for (size_t i = 2048; i < src[0].size(); i++)
                v += double(src[size_t(k)][i]) * dec[size_t(c)][i + 1024];
            // The first candidate is taken whatever its sign, so best ends up a valid channel. The
            // sum is signed, so a channel that came back inverted would not count as a match.
            if (best < 0 || v > best_v) {
                best = k;
                best_v = v;
            }
        }
        EXPECT_EQ(best, c) << lc.name << " channel " << c;
    }
    if (have_tool("faad")) {
        // Only the number of planes is compared. That works directly because no layout in the list
        // is mono, which faad would write as two channels.
        const Planes faad = faad_decode(enc, scratch_dir(std::string("pce_") + lc.name), "out");
        EXPECT_EQ(faad.size(), size_t(channels));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, AacEncPceLayouts,
    ::testing::Values(LayoutCase{"stereo", NX_CH_LAYOUT_STEREO},
                      LayoutCase{"l2_1", NX_CH_LAYOUT_2POINT1},
                      LayoutCase{"l3_0", NX_CH_LAYOUT_3POINT0},
                      LayoutCase{"quad", NX_CH_LAYOUT_QUAD},
                      LayoutCase{"l5_1", NX_CH_LAYOUT_5POINT1},
                      LayoutCase{"l7_1wide", NX_CH_LAYOUT_7POINT1_WIDE},
                      LayoutCase{"hexagonal", NX_CH_LAYOUT_HEXAGONAL}),
    [](const ::testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

} // namespace
