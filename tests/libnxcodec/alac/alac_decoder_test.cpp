// The ALAC decoder: round trips of sox-made audio through the test writer
// at every depth and channel count, hand-checked code vectors, refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <unistd.h>
#include <string>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/samplefmt.h"
#include "tests/libnxcodec/alac/alac_writer.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/support/wav_compare.h"

namespace {

using Planes = std::vector<std::vector<int32_t>>;

struct AlacDecoder {
    NXCodecContext *ctx = nullptr;
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    int open_result = -1;

    AlacDecoder(const std::vector<uint8_t> &config, int ctx_channels, int threads = 1,
                bool extra_bits_bug = false)
    {
        const NXCodec *codec = nx_codec_find_decoder_by_name("alac");
        if (!codec)
            return;
        ctx = nx_codec_context_alloc(codec);
        nx_channel_layout_default(&ctx->ch_layout, ctx_channels);
        ctx->extradata = static_cast<uint8_t *>(
            nx_mallocz(config.size() + NX_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx->extradata, config.data(), config.size());
        ctx->extradata_size = (int)config.size();
        ctx->threads = threads;
        ctx->thread_type = NX_THREAD_FRAME;
        if (extra_bits_bug)
            nx_opt_set(ctx->priv_data, "extra_bits_bug", "1", 0);
        open_result = nxcodec_open2(ctx, codec, nullptr);
    }
    ~AlacDecoder()
    {
        nx_codec_context_free(&ctx);
        nx_packet_destroy(&pkt);
        nx_frame_free(&frame);
    }
    int send(const std::vector<uint8_t> &data)
    {
        nx_packet_clear(pkt);
        if (nx_packet_new_payload(pkt, (int)data.size()) < 0)
            return NXERROR(ENOMEM);
        if (!data.empty())
            std::memcpy(pkt->data, data.data(), data.size());
        return nx_codec_send_packet(ctx, pkt);
    }
    // Every frame for the packets, drained at the end: planes of the
    // output values as signed 32-bit numbers.
    int decode_all(const std::vector<std::vector<uint8_t>> &packets, Planes *out)
    {
        auto drain = [&]() {
            int ret;
            while ((ret = nx_codec_receive_frame(ctx, frame)) == 0) {
                const int ch = frame->ch_layout.nb_channels;
                out->resize(ch);
                for (int c = 0; c < ch; c++)
                    for (int i = 0; i < frame->nb_samples; i++)
                        (*out)[c].push_back(
                            frame->format == NX_SAMPLE_FMT_S16P
                                ? reinterpret_cast<int16_t *>(frame->extended_data[c])[i]
                                : reinterpret_cast<int32_t *>(frame->extended_data[c])[i]);
                nx_frame_unref(frame);
            }
            return ret;
        };
        for (const auto &p : packets) {
            int ret = send(p);
            if (ret < 0)
                return ret;
            ret = drain();
            if (ret != NXERROR(EAGAIN))
                return ret;
        }
        nx_codec_send_packet(ctx, nullptr);
        const int ret = drain();
        return ret == NXERROR_EOF ? 0 : ret;
    }
};

// 8 channels of 32-bit audio from sox: each channel its own tone, or
// independent white noise. Made once per kind.
const Planes &sox_audio(const std::string &kind)
{
    static std::map<std::string, Planes> cache;
    auto it = cache.find(kind);
    if (it != cache.end())
        return it->second;
    Planes &planes = cache[kind];
    // One file per process: CTest runs the cases of this table in parallel.
    const std::string path = testing::TempDir() + "alac_src_" + kind + "_" +
                             std::to_string(getpid()) + ".wav";
    std::string synth = kind == "sine"
                            ? "sine 440 sine 997 sine 1500 sine 60 sine 3000 sine 5000 "
                              "sine 7000 sine 12000"
                            : "whitenoise";
    int status = -1;
    run_command("sox -n -r 44100 -b 32 -e signed-integer -c 8 " + path + " synth 0.1 " +
                    synth + " vol 0.9 2>&1",
                &status);
    WavAudio wav;
    std::string error;
    if (status != 0 || !read_wav(path, &wav, &error))
        return planes;
    std::remove(path.c_str());
    planes.assign(wav.channels, {});
    for (int64_t i = 0; i < wav.frames(); i++)
        for (int c = 0; c < wav.channels; c++)
            planes[c].push_back((int32_t)(wav.samples[i * wav.channels + c] * 65536.0));
    return planes;
}

// The first channels of the source reduced to a depth.
Planes at_depth(const Planes &src, int channels, int depth)
{
    Planes p(channels);
    for (int c = 0; c < channels; c++)
        for (int32_t v : src[c])
            p[c].push_back(v >> (32 - depth));
    return p;
}

// What the decoder should deliver for decoded values of a depth.
Planes expected_output(const Planes &values, int depth)
{
    Planes p = values;
    for (auto &plane : p)
        for (int32_t &v : plane)
            v = depth == 16 ? v : (int32_t)((uint32_t)v << (32 - depth));
    return p;
}

// A coding per frame that walks orders 0..31, weights, extra bytes,
// Rice multipliers and verbatim elements.
AlacElementCoding coding_for(int frame, int depth)
{
    static const int orders[] = {0, 1, 2, 4, 8, 16, 30, 31, 3, 12};
    AlacElementCoding c;
    c.verbatim = frame % 7 == 6;
    c.extra_bytes = frame % 3 == 2 ? (depth > 16 ? 2 : 1) : 0;
    c.weight = frame % 2;
    c.shift = frame % 4 == 1 ? 1 : 2;
    for (int ch = 0; ch < 2; ch++) {
        c.ch[ch].order = orders[(frame + ch) % 10];
        c.ch[ch].quant = 9 + ch;
        c.ch[ch].rice_mult = 2 + (frame + ch) % 6;
    }
    return c;
}

struct RoundTrip {
    int depth;
    int channels;
    const char *signal;
    int threads;
};

class AlacRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(AlacRoundTrip, Lossless)
{
    const RoundTrip &rt = GetParam();
    const Planes &src = sox_audio(rt.signal);
    ASSERT_EQ(src.size(), 8u) << "sox made no audio";
    const Planes values = at_depth(src, rt.channels, rt.depth);
    const int total = (int)values[0].size();

    AlacStreamConfig cfg;
    cfg.bit_depth = rt.depth;
    cfg.channels = rt.channels;
    cfg.frame_length = 1024;
    AlacWriter writer(cfg);
    std::vector<std::vector<uint8_t>> packets;
    for (int start = 0, f = 0; start < total; start += 1024, f++)
        packets.push_back(writer.packet(values, start, std::min(1024, total - start),
                                        coding_for(f, rt.depth)));

    AlacDecoder dec(alac_config_atom(cfg), rt.channels, rt.threads);
    ASSERT_EQ(dec.open_result, 0);
    EXPECT_EQ(dec.ctx->sample_fmt, rt.depth == 16 ? NX_SAMPLE_FMT_S16P : NX_SAMPLE_FMT_S32P);
    EXPECT_EQ(dec.ctx->bits_per_raw_sample, rt.depth);
    EXPECT_EQ(dec.ctx->sample_rate, 44100);
    Planes out;
    ASSERT_EQ(dec.decode_all(packets, &out), 0);
    ASSERT_EQ(out.size(), (size_t)rt.channels);
    const Planes want = expected_output(values, rt.depth);
    for (int c = 0; c < rt.channels; c++)
        EXPECT_TRUE(out[c] == want[c]) << "channel " << c;
}

std::vector<RoundTrip> round_trips()
{
    std::vector<RoundTrip> v;
    for (int depth : {16, 20, 24, 32})
        for (int ch : {1, 2, 3, 8})
            for (const char *sig : {"sine", "noise"})
                v.push_back({depth, ch, sig, 1});
    v.push_back({24, 8, "noise", 4});
    v.push_back({16, 2, "sine", 4});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Streams, AlacRoundTrip, testing::ValuesIn(round_trips()),
                         [](const testing::TestParamInfo<RoundTrip> &i) {
                             return std::to_string(i.param.depth) + "bit_" +
                                    std::to_string(i.param.channels) + "ch_" +
                                    i.param.signal + "_t" + std::to_string(i.param.threads);
                         });

// A packet of hand-written bits for a 16-bit mono stream with Rice limit 14,
// initial history 10 and history multiplier 40: one compressed element of
// order 0, so every residual is an output sample.
std::vector<uint8_t> mono_packet(const BitString &residual_bits, int n)
{
    BitString b;
    b.append(ALAC_SCE, 3);
    b.append(0, 16);
    b.append(1, 1); // sample count present
    b.append(0, 2); // no extra bytes
    b.append(0, 1); // compressed
    b.append((uint64_t)n, 32);
    b.append(0, 16);         // shift, weight
    b.append(0, 4);          // prediction type
    b.append(9, 4);          // quantisation
    b.append(4, 3);          // Rice multiplier: history multiplier 40
    b.append(0, 5);          // order 0
    for (size_t i = 0; i < residual_bits.size(); i++)
        b.append(residual_bits.bit(i), 1);
    AlacWriter::end(&b);
    return b.bytes();
}

std::vector<int32_t> decode_mono16(const std::vector<uint8_t> &packet)
{
    AlacStreamConfig cfg;
    cfg.channels = 1;
    AlacDecoder dec(alac_config_atom(cfg), 1);
    Planes out;
    if (dec.open_result < 0 || dec.decode_all({packet}, &out) < 0 || out.empty())
        return {};
    return out[0];
}

// History 10 gives k = log2(0 + 3) = 1: the value is the unary count.
// Nine 1-bits read a 16-bit escape with no terminating 0; eight and a 0
// give 8 (zig-zag 8 is +4). History stays above 128 after either.
TEST(AlacCodes, UnaryCountAndEscape)
{
    BitString r;
    r.append("111111111");
    r.append(0x0FFE, 16); // escape: zig-zag 4094 = +2047
    // history = 10 + 4094 * 40 - 0 > 128, k = log2((163770 >> 9) + 3) = 8
    r.append("0"); // count 0, then k - 1 = 7 bits of 0: value 0
    r.append(0, 7);
    const std::vector<int32_t> out = decode_mono16(mono_packet(r, 2));
    EXPECT_EQ(out, (std::vector<int32_t>{2047, 0}));

    BitString r8;
    r8.append("111111110"); // count 8 = zig-zag +4
    r8.append("111111110");
    // history = 10 + 8 * 40 = 330 >= 128: no zero run; k = 1 again.
    const std::vector<int32_t> out8 = decode_mono16(mono_packet(r8, 2));
    EXPECT_EQ(out8, (std::vector<int32_t>{4, 4}));
}

// Initial history 10 and a first value 0 leave history 10 - 0 < 128: a
// zero run follows; k = min(7 - 3 + 0, 14) = 4. A run of 2 (bits 0 011)
// zeroes samples 1 and 2, and the next code reads one larger: code 0 is
// zig-zag 1, i.e. -1.
TEST(AlacCodes, ZeroRunThenSignModifier)
{
    BitString r;
    r.append("0");   // sample 0: count 0 -> 0
    r.append("0");    // run: count 0,
    r.append("0011"); // v = 3 > 1 -> 2
    r.append("0");   // sample 3: 0 + 1 -> zig-zag 1 = -1
    // history restarted at 0: 0 + 1 * 40 - 0 = 40 < 128: another run of 0
    // with k = 7 - 5 + 0 = 2: count 0, v < 2 -> one bit 0.
    r.append("00");
    r.append("0"); // sample 4: 0 + 1 -> -1
    const std::vector<int32_t> out = decode_mono16(mono_packet(r, 5));
    EXPECT_EQ(out, (std::vector<int32_t>{0, 0, 0, -1, -1}));
}

// A run longer than what is left is cut to end at the last sample.
TEST(AlacCodes, LongZeroRunIsCut)
{
    BitString r;
    r.append("0");
    r.append("111111111");
    r.append(1000, 16); // run of 1000 in a 4-sample channel
    LogCapture log;
    const std::vector<int32_t> out = decode_mono16(mono_packet(r, 4));
    EXPECT_EQ(out, (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_TRUE(log.contains("invalid zero block size of 1000 4 0\n"));
}

// Three channels: the first element (single) lands in plane 2, the pair
// in planes 0 and 1.
TEST(AlacLayout, ThreeChannelsSingleFillsPlaneTwo)
{
    AlacStreamConfig cfg;
    cfg.channels = 3;
    AlacWriter w(cfg);
    const std::vector<int32_t> c{100, 200, 300, 400}, l{1, 2, 3, 4}, r{-5, -6, -7, -8};
    BitString b;
    AlacElementCoding coding;
    coding.verbatim = true;
    w.element(&b, ALAC_SCE, c.data(), nullptr, 4, coding);
    w.element(&b, ALAC_CPE, l.data(), r.data(), 4, coding);
    AlacWriter::end(&b);
    AlacDecoder dec(alac_config_atom(cfg), 3);
    Planes out;
    ASSERT_EQ(dec.decode_all({b.bytes()}, &out), 0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], l);
    EXPECT_EQ(out[1], r);
    EXPECT_EQ(out[2], c);
    EXPECT_EQ(dec.ctx->ch_layout.u.mask, (uint64_t)NX_CH_LAYOUT_3POINT0);
}

// With extra_bits_bug the low bits join the coded values before the
// unmixing; without it after.
TEST(AlacLayout, ExtraBitsBugMergesBeforeUnmixing)
{
    AlacStreamConfig cfg;
    cfg.bit_depth = 24;
    AlacWriter w(cfg);
    std::vector<int32_t> l, r;
    for (int i = 0; i < 64; i++) {
        l.push_back((i * 77777) % 8000000 - 4000000);
        r.push_back((i * 12345) % 3000000 - 1500000);
    }
    AlacElementCoding c;
    c.extra_bytes = 1;
    c.weight = 3;
    c.shift = 2;
    const std::vector<uint8_t> pkt = w.packet({l, r}, 0, 64, c);
    for (bool bug : {false, true}) {
        AlacDecoder dec(alac_config_atom(cfg), 2, 1, bug);
        Planes out;
        ASSERT_EQ(dec.decode_all({pkt}, &out), 0);
        std::vector<int32_t> want0 = l, want1 = r;
        if (bug) {
            std::vector<int32_t> x, y, lo0, lo1;
            w.coded_pair(l.data(), r.data(), 64, c, &x, &y, &lo0, &lo1);
            for (int i = 0; i < 64; i++) {
                const int32_t m0 = (int32_t)(((uint32_t)x[i] << 8) | (uint32_t)lo0[i]);
                const int32_t m1 = (int32_t)(((uint32_t)y[i] << 8) | (uint32_t)lo1[i]);
                const int32_t a = m0 - ((3 * m1) >> 2);
                want0[i] = (int32_t)((uint32_t)(m1 + a) << 8) >> 8;
                want1[i] = (int32_t)((uint32_t)a << 8) >> 8;
            }
        }
        EXPECT_EQ(out[0], expected_output({want0}, 24)[0]) << "bug " << bug;
        EXPECT_EQ(out[1], expected_output({want1}, 24)[0]) << "bug " << bug;
        if (bug) {
            EXPECT_NE(want0, l);
        }
    }
}

// A configuration channel count of 0 takes the context's.
TEST(AlacInit, ZeroChannelsTakesTheContextCount)
{
    AlacStreamConfig cfg;
    cfg.channels = 2;
    AlacWriter w(cfg);
    const std::vector<int32_t> l{1, 2, 3}, r{4, 5, 6};
    const std::vector<uint8_t> pkt = w.packet({l, r}, 0, 3, AlacElementCoding{});
    cfg.channels = 0;
    LogCapture log;
    AlacDecoder dec(alac_config_atom(cfg), 2);
    ASSERT_EQ(dec.open_result, 0);
    EXPECT_TRUE(log.contains("Invalid channel count\n"));
    Planes out;
    ASSERT_EQ(dec.decode_all({pkt}, &out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], l);
    EXPECT_EQ(out[1], r);
}

TEST(AlacInit, Refusals)
{
    AlacStreamConfig cfg;
    std::vector<uint8_t> atom = alac_config_atom(cfg);
    {
        LogCapture log;
        AlacDecoder dec(std::vector<uint8_t>(atom.begin(), atom.begin() + 35), 2);
        EXPECT_EQ(dec.open_result, NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("extradata is too small\n"));
    }
    {
        AlacStreamConfig bad = cfg;
        bad.frame_length = 16777217;
        LogCapture log;
        AlacDecoder dec(alac_config_atom(bad), 2);
        EXPECT_EQ(dec.open_result, NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("max samples per frame invalid: 16777217\n"));
        EXPECT_TRUE(log.contains("set_info failed\n"));
    }
    {
        AlacStreamConfig bad = cfg;
        bad.bit_depth = 8;
        AlacDecoder dec(alac_config_atom(bad), 2);
        EXPECT_EQ(dec.open_result, NXERROR_PATCHWELCOME);
    }
    {
        AlacStreamConfig bad = cfg;
        bad.channels = 9;
        AlacDecoder dec(alac_config_atom(bad), 2);
        EXPECT_EQ(dec.open_result, NXERROR_PATCHWELCOME);
    }
}

// An end element after the first of two elements: no frame, whole packet
// consumed, the next packet decodes.
TEST(AlacPacket, EarlyEndGivesNoFrame)
{
    AlacStreamConfig cfg;
    cfg.channels = 3;
    AlacWriter w(cfg);
    const std::vector<int32_t> c{7, 8};
    BitString b;
    w.element(&b, ALAC_SCE, c.data(), nullptr, 2, AlacElementCoding{});
    AlacWriter::end(&b);
    AlacDecoder dec(alac_config_atom(cfg), 3);
    ASSERT_EQ(dec.open_result, 0);
    LogCapture log;
    const std::vector<uint8_t> early = b.bytes();
    ASSERT_EQ(dec.send(early), 0);
    EXPECT_EQ(nx_codec_receive_frame(dec.ctx, dec.frame), NXERROR(EAGAIN));
    EXPECT_TRUE(log.contains("Failed to decode all channels\n"));
    const std::vector<int32_t> l{1, 1}, r{2, 2};
    Planes out;
    ASSERT_EQ(dec.decode_all({w.packet({l, r, c}, 0, 2, AlacElementCoding{})}, &out), 0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2], c);
}

// Damaged packets fail with their message and do not stop the decoder.
TEST(AlacPacket, DamageMessages)
{
    AlacStreamConfig cfg;
    cfg.channels = 1;
    AlacWriter w(cfg);
    const std::vector<int32_t> m{1, 2, 3, 4};
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int result;
        const char *message;
    };
    // A verbatim sample and no end element: 71 bits, one left over.
    BitString cut;
    AlacElementCoding verbatim;
    verbatim.verbatim = true;
    w.element(&cut, ALAC_SCE, m.data(), nullptr, 1, verbatim);
    BitString pair;
    pair.append(ALAC_CPE, 3);
    BitString elem5;
    elem5.append(5, 3);
    BitString zero_count;
    zero_count.append(ALAC_SCE, 3);
    zero_count.append(0, 16);
    zero_count.append("1000");
    zero_count.append(0, 32);
    const Case cases[] = {
        {"no end", cut.bytes(), NXERROR_INVALIDDATA, "no end tag found. incomplete packet.\n"},
        {"pair in mono", pair.bytes(), NXERROR_INVALIDDATA, "invalid element channel count\n"},
        {"element 5", elem5.bytes(), NXERROR_PATCHWELCOME, "Syntax element 5"},
        {"zero samples", zero_count.bytes(), NXERROR_INVALIDDATA,
         "invalid samples per frame: 0\n"},
    };
    for (const Case &c : cases) {
        AlacDecoder dec(alac_config_atom(cfg), 1);
        LogCapture log;
        Planes out;
        EXPECT_EQ(dec.decode_all({c.bytes}, &out), c.result) << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << log.text();
    }
}

} // namespace
