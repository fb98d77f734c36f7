/*
 * Checks small helpers of the codec library: picture size and alignment, sample sizes, audio frame
 * durations, padded buffers, start-code search and bitrate estimates. Tests that need a context
 * set its fields directly, without opening a codec, then read the outcome from the return value or
 * from the context. LogCapture is created just before a call that is meant to fail, so that its
 * message can be inspected.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "libnxcodec/nxcodec.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"

namespace {

// Owns one context for the length of a scope. A copy would hold the same pointer and free it a
// second time, so use it as a plain local.
struct Ctx {
    NXCodecContext *c = nx_codec_context_alloc(nullptr);
    ~Ctx() { nx_codec_context_free(&c); }
};

TEST(CodecUtils, SetDimensionsHonoursLowres)
{
    Ctx x;
    x.c->lowres = 1;
    EXPECT_EQ(kr_set_dimensions(x.c, 1920, 1080), 0);
    EXPECT_EQ(x.c->coded_width, 1920);
    EXPECT_EQ(x.c->coded_height, 1080);
    EXPECT_EQ(x.c->width, 960);
    EXPECT_EQ(x.c->height, 540);
    // With lowres 1 the visible size is half the coded size, rounded up: 1921 gives 961 and 1081
    // gives 541. Rounding down would lose the last column and row.
    EXPECT_EQ(kr_set_dimensions(x.c, 1921, 1081), 0);
    EXPECT_EQ(x.c->width, 961);
    EXPECT_EQ(x.c->height, 541);
    LogCapture log;
    // A refused size clears the dimensions set by the earlier calls, so no stale size survives the
    // error.
    EXPECT_LT(kr_set_dimensions(x.c, -5, 10), 0);
    EXPECT_EQ(x.c->coded_width, 0);
    EXPECT_EQ(x.c->height, 0);
}

TEST(CodecUtils, SetSar)
{
    Ctx x;
    x.c->width = 720;
    x.c->height = 576;
    EXPECT_EQ(kr_set_sar(x.c, NXRational{16, 15}), 0);
    EXPECT_EQ(x.c->sample_aspect_ratio.num, 16);
    LogCapture log;
    // A refused ratio does not keep the earlier 16/15; it is replaced by 0/1, which has a valid
    // denominator.
    EXPECT_LT(kr_set_sar(x.c, NXRational{-1, 2}), 0);
    EXPECT_EQ(x.c->sample_aspect_ratio.num, 0);
    EXPECT_EQ(x.c->sample_aspect_ratio.den, 1);
    EXPECT_TRUE(log.contains("ignoring invalid SAR: -1/2\n"));
}

TEST(CodecUtils, AlignDimensions)
{
    // w and h go in, ew and eh are expected back. The results need not be multiples of a block
    // size: for H264, 1080 rounds up to 1088 and two more lines make 1090. With lowres set, 5 by 5
    // becomes 32 by 7.
    struct Case {
        NXCodecID id;
        NXPixelFormat fmt;
        int lowres, w, h, ew, eh;
    } cases[] = {
        {NX_CODEC_ID_H264, NX_PIX_FMT_YUV420P, 0, 1920, 1080, 1920, 1090},
        {NX_CODEC_ID_SVQ3, NX_PIX_FMT_YUV420P, 0, 16, 16, 32, 32},
        {NX_CODEC_ID_HEVC, NX_PIX_FMT_YUV420P, 0, 17, 17, 32, 32},
        {NX_CODEC_ID_BINKVIDEO, NX_PIX_FMT_YUV420P, 0, 17, 1, 32, 32},
        {NX_CODEC_ID_HEVC, NX_PIX_FMT_YUVA420P, 0, 17, 17, 18, 18},
        {NX_CODEC_ID_HEVC, NX_PIX_FMT_YUV411P, 0, 33, 1, 64, 32},
        {NX_CODEC_ID_SVQ1, NX_PIX_FMT_YUV410P, 0, 65, 65, 128, 128},
        {NX_CODEC_ID_SNOW, NX_PIX_FMT_YUV410P, 0, 17, 17, 32, 32},
        {NX_CODEC_ID_MJPEG, NX_PIX_FMT_PAL8, 0, 9, 9, 16, 16},
        {NX_CODEC_ID_CINEPAK, NX_PIX_FMT_RGB24, 0, 5, 5, 8, 8},
        {NX_CODEC_ID_IFF_ILBM, NX_PIX_FMT_MONOB, 0, 5, 5, 16, 5},
        {NX_CODEC_ID_RAWVIDEO, NX_PIX_FMT_RGB24, 1, 5, 5, 32, 7},
    };
    for (const Case &t : cases) {
        Ctx x;
        x.c->codec_id = t.id;
        x.c->pix_fmt = t.fmt;
        x.c->lowres = t.lowres;
        int w = t.w, h = t.h;
        int align[4] = {};
        nx_codec_align_dimensions2(x.c, &w, &h, align);
        EXPECT_EQ(w, t.ew) << nx_codec_name(t.id);
        EXPECT_EQ(h, t.eh) << nx_codec_name(t.id);
        // The alignment of the line sizes is reported for four planes, even for formats that use
        // fewer.
        for (int a : align)
            EXPECT_EQ(a, 64);
    }
    Ctx x;
    x.c->codec_id = NX_CODEC_ID_HEVC;
    x.c->pix_fmt = NX_PIX_FMT_YUV420P;
    int w = 100, h = 100;
    nx_codec_align_dimensions(x.c, &w, &h);
    EXPECT_EQ(w, 128); // chroma planes need 64-byte lines: luma 128
    EXPECT_EQ(h, 128);
}

TEST(CodecUtils, BitsPerSample)
{
    // The exact function gives 0 where the size per sample is not strictly constant, while the
    // general one still gives the nominal figure, as for ADPCM_IMA_QT with 0 and 4. For AAC the
    // general one has no figure either. F24 samples are stored in 32 bits.
    EXPECT_EQ(nx_exact_bits_per_sample(NX_CODEC_ID_PCM_S16LE), 16);
    EXPECT_EQ(nx_exact_bits_per_sample(NX_CODEC_ID_PCM_F24LE), 32);
    EXPECT_EQ(nx_exact_bits_per_sample(NX_CODEC_ID_ADPCM_IMA_QT), 0);
    EXPECT_EQ(nx_bits_per_sample(NX_CODEC_ID_ADPCM_IMA_QT), 4);
    EXPECT_EQ(nx_bits_per_sample(NX_CODEC_ID_ADPCM_SBPRO_3), 3);
    EXPECT_EQ(nx_bits_per_sample(NX_CODEC_ID_G728), 2);
    EXPECT_EQ(nx_bits_per_sample(NX_CODEC_ID_DFPWM), 1);
    EXPECT_EQ(nx_bits_per_sample(NX_CODEC_ID_PCM_S64BE), 64);
    EXPECT_EQ(nx_bits_per_sample(NX_CODEC_ID_AAC), 0);
}

TEST(CodecUtils, PcmCodecForSampleFormat)
{
    // The second argument picks the byte order, 0 for little and 1 for big; 2 is neither and is
    // expected to give the little-endian codec here. Single-byte samples have no byte order, so
    // U8P gives the same codec with 1. Planar formats map to the ordinary PCM codecs.
    EXPECT_EQ(nx_get_pcm_codec(NX_SAMPLE_FMT_S64, 0), NX_CODEC_ID_NONE);
    EXPECT_EQ(nx_get_pcm_codec(NX_SAMPLE_FMT_S64P, 0), NX_CODEC_ID_PCM_S64LE);
    EXPECT_EQ(nx_get_pcm_codec(NX_SAMPLE_FMT_S16, 1), NX_CODEC_ID_PCM_S16BE);
    EXPECT_EQ(nx_get_pcm_codec(NX_SAMPLE_FMT_FLTP, 2), NX_CODEC_ID_PCM_F32LE);
    EXPECT_EQ(nx_get_pcm_codec(NX_SAMPLE_FMT_U8P, 1), NX_CODEC_ID_PCM_U8);
    EXPECT_EQ(nx_get_pcm_codec(NX_SAMPLE_FMT_NONE, 0), NX_CODEC_ID_NONE);
    EXPECT_EQ(nx_get_pcm_codec(static_cast<NXSampleFormat>(12), 0), NX_CODEC_ID_NONE);
}

TEST(CodecUtils, AudioFrameDuration)
{
    // The columns are sample rate, channels, block align, coded bits, frame size, packet bytes and
    // expected samples. Two-channel 16-bit PCM takes 4 bytes per sample, so 4096 bytes give 1024.
    // Mono IMA WAV in 256-byte blocks has a 4-byte header holding one sample, then 252 bytes with
    // two samples each: 505. MS ADPCM gives 1012 samples per 1024-byte block, doubled for two
    // blocks. A result of 0 means unknown.
    struct Case {
        NXCodecID id;
        int sr, ch, ba, bps, frame_size, fb, expect;
    } cases[] = {
        {NX_CODEC_ID_PCM_S16LE, 48000, 2, 0, 0, 0, 4096, 1024},
        {NX_CODEC_ID_MP3, 22050, 2, 0, 0, 0, 417, 576},
        {NX_CODEC_ID_MP3, 44100, 2, 0, 0, 0, 417, 1152},
        {NX_CODEC_ID_AC3, 48000, 6, 0, 0, 0, 1, 1536},
        {NX_CODEC_ID_AC3, 48000, 6, 0, 0, 0, 100000, 1536},
        {NX_CODEC_ID_ATRAC3, 44100, 2, 192, 0, 0, 384, 2048},
        {NX_CODEC_ID_SIPR, 8000, 1, 19, 0, 0, 19, 144},
        {NX_CODEC_ID_ADPCM_MS, 22050, 2, 1024, 4, 0, 2048, 2 * 1012},
        {NX_CODEC_ID_ADPCM_IMA_WAV, 22050, 1, 256, 4, 0, 256, 505},
        {NX_CODEC_ID_ADPCM_IMA_WAV, 22050, 1, 256, 6, 0, 256, 0},
        {NX_CODEC_ID_PCM_DVD, 48000, 2, 0, 16, 0, 3 + 400, 100},
        {NX_CODEC_ID_AAC, 48000, 2, 0, 0, 1024, 300, 1024},
        {NX_CODEC_ID_AAC, 48000, 2, 0, 0, 1024, 0, 0},
        {NX_CODEC_ID_AAC, 48000, 2, 0, 0, 0, 300, 0},
        // Negative results are reported as unknown.
        {NX_CODEC_ID_ROQ_DPCM, 22050, 1, 0, 0, 0, 4, 0},
        // Large channel counts do not overflow.
        {NX_CODEC_ID_FASTAUDIO, 48000, 100000000, 0, 0, 0, INT_MAX, 0},
    };
    for (const Case &t : cases) {
        Ctx x;
        x.c->codec_id = t.id;
        x.c->sample_rate = t.sr;
        nx_channel_layout_default(&x.c->ch_layout, t.ch);
        x.c->block_align = t.ba;
        x.c->bits_per_coded_sample = t.bps;
        x.c->frame_size = t.frame_size;
        EXPECT_EQ(nx_codec_audio_frame_duration(x.c, t.fb), t.expect) << nx_codec_name(t.id);

        // The same case runs again through codec parameters, which must agree with the context.
        // The type is set before the copy so that the parameters are made from an audio context.
        NXCodecParameters *par = nx_codec_params_create();
        x.c->codec_type = NXMEDIA_TYPE_AUDIO;
        ASSERT_EQ(nx_codec_params_from_context(par, x.c), 0);
        par->codec_id = t.id;
        EXPECT_EQ(nx_frame_duration(par, t.fb), t.expect) << nx_codec_name(t.id);
        nx_codec_params_destroy(&par);
    }
}

TEST(CodecUtils, PaddedFastMalloc)
{
    uint8_t *buf = nullptr;
    unsigned size = 0;
    nx_fast_padded_malloc(&buf, &size, 10);
    ASSERT_NE(buf, nullptr);
    EXPECT_GE(size, 10u + NX_INPUT_BUFFER_PADDING_SIZE);
    // The bytes after the requested ten must be zero, because readers may run into the padding.
    for (int i = 0; i < NX_INPUT_BUFFER_PADDING_SIZE; i++)
        ASSERT_EQ(buf[10 + i], 0);
    // Dirtying the buffer first makes the next check meaningful: the smaller request may reuse
    // this memory, and the mallocz form has to clear the payload as well as the padding.
    memset(buf, 0xFF, 10);
    nx_fast_padded_mallocz(&buf, &size, 8);
    for (int i = 0; i < 8 + NX_INPUT_BUFFER_PADDING_SIZE; i++)
        ASSERT_EQ(buf[i], 0);
    // A request this close to SIZE_MAX cannot be met. The call must leave a null pointer and size
    // 0, not the old buffer, so nothing remains for the test to free.
    nx_fast_padded_malloc(&buf, &size, SIZE_MAX - 10);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST(CodecUtils, SmallHelpers)
{
    // The four bytes are handled separately: 61, 62 and 7a are lowercase letters and change, while
    // 3a is a colon and stays.
    EXPECT_EQ(kr_toupper4(0x61623a7a), 0x41423a5au);
    const uint16_t tab[][2] = {{1, 2}, {3, 4}, {3, 5}};
    // The pair has to match in order. Row 1 shares the 3 but not the 5, so the index is 2; when
    // nothing matches, the row count 3 comes back.
    EXPECT_EQ(kr_match_2uint16(tab, 3, 3, 5), 2);
    EXPECT_EQ(kr_match_2uint16(tab, 3, 5, 3), 3);

    uint8_t out[8];
    // Lacing writes FF for each full 255 and ends with a byte below it: 600 is 255 + 255 + 90, and
    // 90 is 5A. So 255 needs a closing 0, and 0 itself still takes one byte.
    EXPECT_EQ(kr_xiph_lacing_write(out, 600), 3u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0x5A);
    EXPECT_EQ(kr_xiph_lacing_write(out, 255), 2u);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(kr_xiph_lacing_write(out, 0), 1u);
    EXPECT_EQ(out[0], 0);

    size_t size = 0;
    NXCPBProperties *cpb = nx_cpb_properties_alloc(&size);
    ASSERT_NE(cpb, nullptr);
    EXPECT_EQ(size, sizeof(NXCPBProperties));
    // A delay of 0 would be a real value, so unknown is marked with UINT64_MAX. The caller owns
    // the struct and frees it with nx_free.
    EXPECT_EQ(cpb->vbv_delay, UINT64_MAX);
    EXPECT_EQ(cpb->max_bitrate, 0);
    nx_free(cpb);
}

TEST(CodecUtils, FindStartCode)
{
    const uint8_t a[] = {0x00, 0x00, 0x01, 0xB3};
    // The state holds the last four bytes seen. Starting it with all bits set keeps a false 00 00
    // prefix from joining up with the first bytes of the buffer.
    uint32_t state = UINT32_MAX;
    EXPECT_EQ(kr_find_start_code(a, a + 4, &state), a + 4);
    EXPECT_EQ(state, 0x000001B3u);

    uint8_t b[32] = {};
    for (int i = 0; i < 20; i++)
        b[i] = 0x42;
    b[20] = 0;
    b[21] = 0;
    b[22] = 1;
    b[23] = 0x65;
    b[24] = 0x77;
    state = UINT32_MAX;
    const uint8_t *p = kr_find_start_code(b, b + 25, &state);
    // The prefix is at 20 to 22 and its code byte 65 at 23, so the pointer returned is one past
    // that byte, at 24.
    EXPECT_EQ(p, b + 24);
    EXPECT_EQ(state, 0x00000165u);

    state = UINT32_MAX;
    p = kr_find_start_code(b, b + 10, &state);
    EXPECT_EQ(p, b + 10);
    // Reaching the end is not a sign of failure by itself, since a code may finish there too, as
    // in the first case. The state tells them apart: 0x100 in the upper 24 bits means a code was
    // found.
    EXPECT_NE(state & 0xFFFFFF00u, 0x100u);
    EXPECT_EQ(kr_find_start_code(b + 5, b + 5, &state), b + 5);

    // A code split across calls is found from the carried state.
    state = UINT32_MAX;
    // The first call ends just after the two zero bytes; the second sees 01 65 and can complete
    // the code because the state is passed on unchanged.
    p = kr_find_start_code(b, b + 22, &state);
    p = kr_find_start_code(p, b + 25, &state);
    EXPECT_EQ(p, b + 24);
    EXPECT_EQ(state, 0x00000165u);
}

TEST(CodecUtils, GuessCodedBitrate)
{
    Ctx x;
    x.c->pix_fmt = NX_PIX_FMT_YUV420P;
    x.c->width = 1920;
    x.c->height = 1080;
    EXPECT_EQ(kr_guess_coded_bitrate(x.c), 0);
    x.c->time_base = NXRational{1, 25};
    // YUV420P averages 12 bits per pixel, so 12 * 1920 * 1080 * 25 is 622080000. Before a time
    // base was set there was no rate to multiply by, and the result was 0.
    EXPECT_EQ(kr_guess_coded_bitrate(x.c), 622080000);
    // The frame rate takes precedence over the time base, and the coded bits over the pixel
    // format's 12. The expected 2488320000 exceeds a 32-bit int, hence the LL factor.
    x.c->framerate = NXRational{50, 1};
    x.c->bits_per_coded_sample = 24;
    EXPECT_EQ(kr_guess_coded_bitrate(x.c), 24LL * 1920 * 1080 * 50);
}

TEST(CodecUtils, VersionAndLicence)
{
    EXPECT_EQ(nx_codec_version(), static_cast<unsigned>(LIBNXCODEC_VERSION_INT));
    // The major version occupies the bits from 16 upwards.
    EXPECT_EQ(nx_codec_version() >> 16, static_cast<unsigned>(LIBNXCODEC_VERSION_MAJOR));
    EXPECT_NE(strstr(nx_codec_configuration(), "--enable-decoder"), nullptr);
    EXPECT_GT(strlen(nx_codec_license()), 0u);
}

} // namespace
