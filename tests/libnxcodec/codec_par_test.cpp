/*
 * Exercises the codec parameter object on its own and as the carrier between two codec contexts.
 * The tests fill a source by hand, pass it through nx_codec_params_copy,
 * nx_codec_params_from_context or nx_codec_params_to_context, and compare the result field by
 * field. Extradata and side data must end up in separate allocations, which is shown either by
 * comparing pointers or by freeing the source before reading the copy. Parameters and contexts are
 * released through the address of the caller's pointer.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "libnxcodec/nxcodec.h"
#include "libnxutil/mem.h"

#include "tests/libnxcodec/padding.h"

namespace {

TEST(CodecParams, CreateDefaultsAndDestroy)
{
    NXCodecParameters *par = nx_codec_params_create();
    ASSERT_NE(par, nullptr);
    EXPECT_EQ(par->codec_type, NXMEDIA_TYPE_UNKNOWN);
    // "Not set" is not zero here: it is -1 for the format, -99 for profile and level, and 2 for
    // the colour fields. Zero must stay free as a real value in those fields.
    EXPECT_EQ(par->format, -1);
    EXPECT_EQ(par->profile, -99);
    EXPECT_EQ(par->level, -99);
    EXPECT_EQ(par->color_primaries, 2);
    EXPECT_EQ(par->color_trc, 2);
    EXPECT_EQ(par->color_space, 2);
    // A denominator of 1 keeps an unset ratio well formed, where 0 would make it a division by
    // zero.
    EXPECT_EQ(par->sample_aspect_ratio.den, 1);
    EXPECT_EQ(par->framerate.den, 1);
    // Destroy takes the pointer's address so it can null it. That makes the second call a no-op,
    // and a null address is accepted as well.
    nx_codec_params_destroy(&par);
    EXPECT_EQ(par, nullptr);
    nx_codec_params_destroy(&par);
    nx_codec_params_destroy(nullptr);
}

TEST(CodecParams, DeepCopy)
{
    NXCodecParameters *src = nx_codec_params_create();
    NXCodecParameters *dst = nx_codec_params_create();
    src->codec_type = NXMEDIA_TYPE_AUDIO;
    src->sample_rate = 48000;
    // The allocation is zeroed and larger than the 3 payload bytes, because extradata carries
    // padding after extradata_size. The size field counts the payload only.
    src->extradata = static_cast<uint8_t *>(nx_mallocz(3 + NX_INPUT_BUFFER_PADDING_SIZE));
    memcpy(src->extradata, "\x11\x22\x33", 3);
    src->extradata_size = 3;
    ASSERT_NE(nx_side_data_array_new(&src->coded_side_data, &src->nb_coded_side_data,
                                     NX_PKT_DATA_REPLAYGAIN, 2), nullptr);
    src->coded_side_data[0].data[0] = 9;
    ASSERT_EQ(nx_channel_layout_from_string(&src->ch_layout, "stereo"), 0);
    dst->extradata = static_cast<uint8_t *>(nx_mallocz(5)); // replaced, not leaked
    dst->extradata_size = 5;

    // The destination already owns 5 bytes of extradata, so the copy has to drop old contents
    // before it takes on the new ones.
    ASSERT_EQ(nx_codec_params_copy(dst, src), 0);
    EXPECT_EQ(dst->sample_rate, 48000);
    ASSERT_NE(dst->extradata, src->extradata);
    EXPECT_EQ(dst->extradata_size, 3);
    EXPECT_EQ(memcmp(dst->extradata, "\x11\x22\x33", 3), 0);
    // The padding is not part of extradata_size, so a copy of just 3 bytes would leave it out. The
    // check starts right behind the payload.
    EXPECT_TRUE(padding_is_zero(dst->extradata + 3));
    ASSERT_EQ(dst->nb_coded_side_data, 1);
    EXPECT_NE(dst->coded_side_data[0].data, src->coded_side_data[0].data);
    EXPECT_EQ(dst->coded_side_data[0].data[0], 9);
    EXPECT_EQ(dst->ch_layout.nb_channels, 2);
    // With the source gone, the read that follows would touch freed memory if the side data were
    // shared.
    nx_codec_params_destroy(&src);
    EXPECT_EQ(dst->coded_side_data[0].data[0], 9);
    nx_codec_params_destroy(&dst);
}

TEST(CodecParams, VideoContextRoundTripKeepsEveryField)
{
    // Each field gets a distinctive value, mostly different from its default, so a field dropped
    // on the way shows up as a mismatch at the far end.
    NXCodecContext *c = nx_codec_context_alloc(nullptr);
    c->codec_type = NXMEDIA_TYPE_VIDEO;
    c->codec_id = NX_CODEC_ID_H264;
    c->codec_tag = 0x31637661;
    c->bit_rate = 5000000;
    c->bits_per_coded_sample = 24;
    c->bits_per_raw_sample = 10;
    c->profile = 100;
    c->level = 41;
    c->pix_fmt = NX_PIX_FMT_YUV420P10LE;
    c->width = 1920;
    c->height = 1080;
    c->field_order = 2;
    c->color_range = 1;
    c->color_primaries = 9;
    c->color_trc = 16;
    c->colorspace = 9;
    c->chroma_sample_location = 3;
    c->sample_aspect_ratio = NXRational{4, 3};
    c->has_b_frames = 2;
    c->framerate = NXRational{30000, 1001};
    c->alpha_mode = 1;
    ASSERT_NE(nx_side_data_array_new(&c->coded_side_data, &c->nb_coded_side_data,
                                     NX_PKT_DATA_DISPLAYMATRIX, 36), nullptr);
    ASSERT_NE(nx_side_data_array_new(&c->coded_side_data, &c->nb_coded_side_data,
                                     NX_PKT_DATA_CPB_PROPERTIES, 40), nullptr);
    // Fills the whole entry so that its last byte, index 35 of 36, can prove later that the full
    // length was copied.
    memset(c->coded_side_data[0].data, 0x5A, 36);

    NXCodecParameters *par = nx_codec_params_create();
    ASSERT_EQ(nx_codec_params_from_context(par, c), 0);
    // Some fields change name between the two structures: has_b_frames arrives as video_delay,
    // pix_fmt as format, colorspace as color_space and chroma_sample_location as chroma_location.
    EXPECT_EQ(par->video_delay, 2);
    EXPECT_EQ(par->format, NX_PIX_FMT_YUV420P10LE);
    EXPECT_EQ(par->color_space, 9);
    EXPECT_EQ(par->chroma_location, 3);
    ASSERT_EQ(par->nb_coded_side_data, 2);
    // The first context is freed before the parameters are used again, so they have to own their
    // side data.
    nx_codec_context_free(&c);
    EXPECT_EQ(par->coded_side_data[0].data[35], 0x5A);

    NXCodecContext *d = nx_codec_context_alloc(nullptr);
    ASSERT_EQ(nx_codec_params_to_context(d, par), 0);
    EXPECT_EQ(d->codec_type, NXMEDIA_TYPE_VIDEO);
    EXPECT_EQ(d->codec_id, NX_CODEC_ID_H264);
    EXPECT_EQ(d->codec_tag, 0x31637661u);
    EXPECT_EQ(d->bit_rate, 5000000);
    EXPECT_EQ(d->bits_per_coded_sample, 24);
    EXPECT_EQ(d->bits_per_raw_sample, 10);
    EXPECT_EQ(d->profile, 100);
    EXPECT_EQ(d->level, 41);
    EXPECT_EQ(d->pix_fmt, NX_PIX_FMT_YUV420P10LE);
    EXPECT_EQ(d->width, 1920);
    EXPECT_EQ(d->height, 1080);
    EXPECT_EQ(d->field_order, 2);
    EXPECT_EQ(d->color_range, 1);
    EXPECT_EQ(d->color_primaries, 9);
    EXPECT_EQ(d->color_trc, 16);
    EXPECT_EQ(d->colorspace, 9);
    EXPECT_EQ(d->chroma_sample_location, 3);
    EXPECT_EQ(d->sample_aspect_ratio.num, 4);
    EXPECT_EQ(d->has_b_frames, 2);
    EXPECT_EQ(d->framerate.num, 30000);
    EXPECT_EQ(d->alpha_mode, 1);
    ASSERT_EQ(d->nb_coded_side_data, 2);
    // The entry added second is still second after two conversions, so the order of the array is
    // kept.
    EXPECT_EQ(d->coded_side_data[1].type, NX_PKT_DATA_CPB_PROPERTIES);
    nx_codec_context_free(&d);
    nx_codec_params_destroy(&par);
}

TEST(CodecParams, AudioContextRoundTrip)
{
    NXCodecContext *c = nx_codec_context_alloc(nullptr);
    c->codec_type = NXMEDIA_TYPE_AUDIO;
    c->sample_fmt = NX_SAMPLE_FMT_FLTP;
    c->sample_rate = 44100;
    c->block_align = 4;
    c->frame_size = 1024;
    c->initial_padding = 1024;
    c->trailing_padding = 7;
    c->seek_preroll = 80;
    c->width = 99; // not an audio field: not carried
    ASSERT_EQ(nx_channel_layout_from_string(&c->ch_layout, "5.1"), 0);
    c->extradata = static_cast<uint8_t *>(nx_mallocz(2 + NX_INPUT_BUFFER_PADDING_SIZE));
    c->extradata_size = 2;
    c->extradata[1] = 0x90;

    NXCodecParameters *par = nx_codec_params_create();
    ASSERT_EQ(nx_codec_params_from_context(par, c), 0);
    // The format field is shared between media types: it holds the sample format here and held the
    // pixel format in the video test.
    EXPECT_EQ(par->format, NX_SAMPLE_FMT_FLTP);
    EXPECT_EQ(par->width, 0);
    EXPECT_EQ(par->ch_layout.nb_channels, 6);
    EXPECT_EQ(par->extradata[1], 0x90);
    EXPECT_TRUE(padding_is_zero(par->extradata + 2));

    NXCodecContext *d = nx_codec_context_alloc(nullptr);
    ASSERT_EQ(nx_codec_params_to_context(d, par), 0);
    EXPECT_EQ(d->sample_fmt, NX_SAMPLE_FMT_FLTP);
    EXPECT_EQ(d->sample_rate, 44100);
    EXPECT_EQ(d->block_align, 4);
    EXPECT_EQ(d->frame_size, 1024);
    // No delay was set on the first context. The 1024 comes from initial_padding, which fills both
    // fields on the way back.
    EXPECT_EQ(d->delay, 1024);
    EXPECT_EQ(d->initial_padding, 1024);
    EXPECT_EQ(d->trailing_padding, 7);
    EXPECT_EQ(d->seek_preroll, 80);
    EXPECT_EQ(d->ch_layout.nb_channels, 6);
    EXPECT_EQ(d->extradata_size, 2);
    EXPECT_NE(d->extradata, par->extradata);
    nx_codec_context_free(&c);
    nx_codec_context_free(&d);
    nx_codec_params_destroy(&par);
}

} // namespace
