// The mp3 decoder's frame handling, error paths and layer III stereo on
// frames built here, and its tables.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "libnxcodec/mpegaudio/mpegaudiodata.h"
#include "libnxcodec/mpegaudio/mpegaudiodec.h"
#include "libnxcodec/mpegaudio/mpegaudiodecheader.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/samplefmt.h"
#include "tests/support/log_capture.h"

namespace {

struct Mp3 {
    NXCodecContext *ctx = nullptr;
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();

    explicit Mp3(const char *err_detect = nullptr, bool want_s16 = false)
    {
        const NXCodec *codec = nx_codec_find_decoder(NX_CODEC_ID_MP3);
        ctx = nx_codec_context_alloc(codec);
        if (want_s16)
            ctx->request_sample_fmt = NX_SAMPLE_FMT_S16;
        NXDictionary *opts = nullptr;
        if (err_detect)
            nx_dict_set(&opts, "err_detect", err_detect, 0);
        if (nxcodec_open2(ctx, codec, &opts) < 0)
            nx_codec_context_free(&ctx);
        nx_dict_free(&opts);
    }
    ~Mp3()
    {
        nx_codec_context_free(&ctx);
        nx_packet_destroy(&pkt);
        nx_frame_free(&frame);
    }
    KRMPAudioDecContext *priv() { return static_cast<KRMPAudioDecContext *>(ctx->priv_data); }
    // One packet through the decode callback itself: its result and
    // whether a frame came out.
    int decode(const std::vector<uint8_t> &data, int *got)
    {
        nx_packet_clear(pkt);
        if (nx_packet_new_payload(pkt, (int)data.size()) < 0)
            return NXERROR(ENOMEM);
        std::memcpy(pkt->data, data.data(), data.size());
        nx_frame_unref(frame);
        *got = 0;
        return kr_mp3_decoder.cb.decode(ctx, frame, got, pkt);
    }
};

std::vector<uint8_t> frame_with_header(uint32_t header, int size)
{
    std::vector<uint8_t> f(size, 0);
    for (int i = 0; i < 4; i++)
        f[i] = (uint8_t)(header >> (24 - 8 * i));
    return f;
}

// Sets `bits` bits of the frame at bit offset `at` (MSB first).
void put_bits_at(std::vector<uint8_t> &f, int at, int bits, uint32_t value)
{
    for (int i = 0; i < bits; i++) {
        const int bit = at + i, byte = bit >> 3, shift = 7 - (bit & 7);
        const int v = (value >> (bits - 1 - i)) & 1;
        f[byte] = (uint8_t)((f[byte] & ~(1 << shift)) | (v << shift));
    }
}

std::vector<uint8_t> read_file(const std::string &name)
{
    std::ifstream in(test_data_path(name), std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// The index-th frame of a raw stream.
std::vector<uint8_t> nth_frame(const std::vector<uint8_t> &bytes, int index)
{
    size_t pos = 0;
    for (;;) {
        int rate, ch, samples, br;
        NXCodecID id = NX_CODEC_ID_MP3;
        const uint32_t h = (uint32_t)bytes[pos] << 24 | bytes[pos + 1] << 16 |
                           bytes[pos + 2] << 8 | bytes[pos + 3];
        const int size = kr_mpa_header_info(h, &rate, &ch, &samples, &br, &id);
        if (size <= 0 || pos + size > bytes.size())
            return {};
        if (index-- == 0)
            return std::vector<uint8_t>(bytes.begin() + pos, bytes.begin() + pos + size);
        pos += size;
    }
}

constexpr uint32_t kL3Header = 0xfffb9064; // MPEG-1 layer III, 128 kb/s, 44.1 kHz, joint stereo

} // namespace

TEST(Mp3Header, FieldsAndFrameSizes)
{
    struct Case {
        uint32_t header;
        int rate, channels, samples, size, rate_index;
        NXCodecID id;
    } cases[] = {
        {kL3Header, 44100, 2, 1152, 417, 0, NX_CODEC_ID_MP3},
        {0xfffb9264, 44100, 2, 1152, 418, 0, NX_CODEC_ID_MP3},  // padded
        {0xffe318c0, 8000, 1, 576, 72, 8, NX_CODEC_ID_MP3},     // MPEG-2.5
        {0xfff380c0, 22050, 1, 576, 208, 3, NX_CODEC_ID_MP3},   // MPEG-2, 64 kb/s
        {0xffff10c0, 44100, 1, 384, 32, 0, NX_CODEC_ID_MP1},    // layer I, 32 kb/s
        {0xfffd18c0, 32000, 1, 1152, 144, 2, NX_CODEC_ID_MP2},  // layer II, 32 kb/s
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        int rate, channels, samples, bit_rate;
        NXCodecID id = NX_CODEC_ID_NONE;
        EXPECT_EQ(kr_mpa_header_info(c.header, &rate, &channels, &samples, &bit_rate, &id),
                  c.size);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(samples, c.samples);
        EXPECT_EQ(id, c.id);
        KRMPAHeader h{};
        EXPECT_EQ(kr_mpa_parse_header(&h, c.header), 0);
        EXPECT_EQ(h.rate_index, c.rate_index);
    }
    KRMPAHeader h{};
    EXPECT_EQ(kr_mpa_parse_header(&h, 0xfffb0064), 1) << "free format";
}

// Headers that name no valid frame, and the other refusals before any
// decoding.
TEST(Mp3Frame, RefusedHeaders)
{
    Mp3 d;
    ASSERT_NE(d.ctx, nullptr);
    int got;
    for (uint32_t bad : {0xffdb9064u, 0xffeb9064u, 0xfff99064u, 0xfffbf064u, 0xfffb9c64u}) {
        SCOPED_TRACE(bad);
        LogCapture log;
        EXPECT_EQ(d.decode(frame_with_header(bad, 417), &got), NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("Header missing\n"));
    }
    {
        // Free format: refused without a word.
        LogCapture log(NX_LOG_ERROR);
        EXPECT_EQ(d.decode(frame_with_header(0xfffb0064, 417), &got), NXERROR_INVALIDDATA);
        EXPECT_EQ(d.priv()->h.frame_size, -1);
        EXPECT_TRUE(log.entries().empty());
    }
    EXPECT_EQ(d.decode({0, 0, 0, 0, 0xff}, &got), NXERROR_INVALIDDATA);
    // An ID3v1 tag is consumed whole with nothing out.
    std::vector<uint8_t> tag(128, ' ');
    std::memcpy(tag.data(), "TAG", 3);
    EXPECT_EQ(d.decode(tag, &got), 128);
    EXPECT_EQ(got, 0);
}

// Silent frames of each layer: 384, 1152 and 576 samples; leading zeros and
// a second frame in the packet; s16 requested gives interleaved output.
TEST(Mp3Frame, LayersLengthsAndFraming)
{
    struct Case {
        uint32_t header;
        int size, samples;
        bool want_s16;
    } cases[] = {
        {0xffff10c0, 32, 384, false},   // layer I mono
        {0xffff1000, 32, 384, true},    // layer I stereo, interleaved
        {0xfffd18c0, 144, 1152, false}, // layer II mono
        {0xffe318c0, 72, 576, false},   // layer III, MPEG-2.5 8 kHz
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        Mp3 d(nullptr, c.want_s16);
        ASSERT_NE(d.ctx, nullptr);
        std::vector<uint8_t> data(3, 0); // leading zeros
        const std::vector<uint8_t> f = frame_with_header(c.header, c.size);
        data.insert(data.end(), f.begin(), f.end());
        data.insert(data.end(), f.begin(), f.end());
        int got;
        EXPECT_EQ(d.decode(data, &got), 3 + c.size);
        ASSERT_EQ(got, 1);
        EXPECT_EQ(d.frame->nb_samples, c.samples);
        EXPECT_EQ(d.frame->format, c.want_s16 ? NX_SAMPLE_FMT_S16 : NX_SAMPLE_FMT_S16P);
        EXPECT_EQ(d.ctx->frame_size, c.samples);
        for (int ch = 0; ch < d.frame->ch_layout.nb_channels && !c.want_s16; ch++)
            for (int i = 0; i < c.samples; i++)
                ASSERT_EQ(((const int16_t *)d.frame->extended_data[ch])[i], 0);
    }
}

// A flipped CRC word: logged with crccheck and decoded anyway; with
// explode as well the frame fails.
TEST(Mp3Frame, CrcMismatch)
{
    const std::vector<uint8_t> bytes = read_file("mpa-l3-crc-44k.mp3");
    std::vector<uint8_t> f = nth_frame(bytes, 0);
    ASSERT_FALSE(f.empty());
    ASSERT_EQ(f[1] & 1, 0) << "protected";
    int got;
    {
        Mp3 d("crccheck");
        LogCapture log;
        EXPECT_EQ(d.decode(f, &got), (int)f.size());
        EXPECT_FALSE(log.contains("CRC mismatch"));
    }
    f[4] ^= 0x10;
    {
        Mp3 d("crccheck");
        LogCapture log;
        EXPECT_EQ(d.decode(f, &got), (int)f.size());
        EXPECT_EQ(got, 1);
        bool found = false;
        for (const LogEntry &e : log.entries())
            found = found || (e.level == NX_LOG_ERROR && e.text.rfind("CRC mismatch ", 0) == 0 &&
                              e.text.back() == '\n' && e.text.find("!\n") != std::string::npos);
        EXPECT_TRUE(found) << log.text();
    }
    {
        Mp3 d("crccheck+explode");
        LogCapture log;
        EXPECT_EQ(d.decode(f, &got), NXERROR_INVALIDDATA);
        EXPECT_EQ(got, 0);
        EXPECT_TRUE(log.contains("Error while decoding MPEG audio frame.\n"));
        // Inside a longer packet the bad frame is consumed instead.
        std::vector<uint8_t> two = f;
        two.insert(two.end(), f.begin(), f.end());
        EXPECT_EQ(d.decode(two, &got), (int)f.size());
        EXPECT_EQ(got, 0);
    }
}

// big_values above 288 pairs fails the frame; 288 decodes.
TEST(Mp3Frame, BigValuesLimit)
{
    const std::vector<uint8_t> bytes = read_file("mp3-cbr128-jstereo-44k.mp3");
    std::vector<uint8_t> f = nth_frame(bytes, 2);
    ASSERT_FALSE(f.empty());
    ASSERT_EQ(f[1] & 1, 1) << "no CRC word";
    // Header, main_data_begin (9), private bits (3), scfsi (2 x 4), then
    // part2_3_length (12) of granule 0, channel 0, then big_values (9).
    const int at = 32 + 9 + 3 + 8 + 12;
    int got;
    {
        Mp3 d;
        put_bits_at(f, at, 9, 288);
        EXPECT_EQ(d.decode(f, &got), (int)f.size());
        EXPECT_EQ(got, 1);
    }
    {
        Mp3 d;
        put_bits_at(f, at, 9, 289);
        LogCapture log;
        EXPECT_EQ(d.decode(f, &got), NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("big_values too big\n"));
    }
}

// Intensity stereo (not made by the encoders at hand): a zero right band
// takes its position from the right channel's scale factor; position 3
// splits the left values evenly, positions of 7 and above are left alone
// (or mid-side coded when that is on); a right band with values stops the
// intensity coding of every band below it.
TEST(Mp3Stereo, IntensityPositions)
{
    for (int mode_ext : {1, 3}) {
        SCOPED_TRACE(mode_ext);
        Mp3 d;
        ASSERT_NE(d.ctx, nullptr);
        KRMPAudioDecContext *s = d.priv();
        s->h.mode_extension = mode_ext;
        s->h.rate_index = 0;
        s->h.low_rates = 0;
        KRMPAudioGranule &g0 = s->granules[0][0], &g1 = s->granules[1][0];
        for (KRMPAudioGranule *g : {&g0, &g1}) {
            g->block_type = 0;
            g->first_short_band = 13;
            g->long_band_count = 22;
            std::memset(g->spectrum, 0, sizeof(g->spectrum));
            std::memset(g->scalefacs, 0, sizeof(g->scalefacs));
        }
        for (int i = 0; i < 576; i++)
            g0.spectrum[i] = 1 << 20;
        // Bands of 44.1 kHz: 13 is 90..109, 14 110..133, 16 162..195, 17 196..237.
        g1.spectrum[100] = 1 << 20; // inside band 13
        g1.scalefacs[16] = 3;
        g1.scalefacs[17] = 7;
        kr_mpa_stereo_process(s, &g0, &g1);
        // Band 16 (position 3): both get half.
        EXPECT_EQ(g0.spectrum[170], 1 << 19);
        EXPECT_EQ(g1.spectrum[170], 1 << 19);
        // Band 17 (position 7): left alone, or mid-side: (l + r) / sqrt 2.
        const int32_t ms = (int32_t)(((int64_t)(1 << 20) * 5931642) >> 23);
        EXPECT_EQ(g0.spectrum[200], mode_ext == 3 ? ms : 1 << 20);
        EXPECT_EQ(g1.spectrum[200], mode_ext == 3 ? ms : 0);
        // Band 18 and up took position 0: all to the right.
        EXPECT_EQ(g0.spectrum[240], 0);
        EXPECT_EQ(g1.spectrum[240], 1 << 20);
        // Band 13 holds a right value: from there down no intensity coding.
        EXPECT_EQ(g1.spectrum[0], mode_ext == 3 ? ms : 0);
        EXPECT_EQ(g0.spectrum[0], mode_ext == 3 ? ms : 1 << 20);
        // Band 14 above it still took position 0.
        EXPECT_EQ(g0.spectrum[120], 0);
        EXPECT_EQ(g1.spectrum[120], 1 << 20);
    }
}

TEST(Mp3Tables, Values)
{
    Mp3 d; // builds the tables
    for (int r = 0; r < 9; r++)
        EXPECT_EQ(kr_mpa_long_band_start[r][22], 288) << r;
    for (int e = 0; e < 512; e++)
        ASSERT_EQ(kr_mpa_expval_fixed[e][0], 0u) << e;
    EXPECT_EQ(kr_mpa_expval_fixed[511][15], 0xffffffffu) << "saturates";
    for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(kr_mpa_pow43_mant[i], 0);
        EXPECT_EQ(kr_mpa_pow43_exp[i], 103);
    }
    EXPECT_EQ(kr_mpa_l2_group_3[0], 0);
    EXPECT_EQ(kr_mpa_l2_group_3[26], 2 + (2 << 4) + (2 << 8));
    EXPECT_EQ(kr_mpa_l2_select_table(112, 2, 48000, 0), 0);
    EXPECT_EQ(kr_mpa_l2_select_table(96, 2, 32000, 0), 3);
    EXPECT_EQ(kr_mpa_l2_select_table(96, 2, 44100, 0), 2);
    EXPECT_EQ(kr_mpa_l2_select_table(64, 1, 22050, 1), 4);
}
