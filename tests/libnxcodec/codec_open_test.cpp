/*
 * Exercises opening and closing a codec context: which parameters are refused, which are corrected
 * with a warning, and what state is left after a failure. Most tests allocate a context for a fake
 * codec, set fields or options, call nxcodec_open2 and compare the return code, the captured log
 * and the fields. Many refusals share the code EINVAL, so the log text is what shows which check
 * fired. The fake callbacks count their calls in a shared stats object. Later tests cover
 * supported-configuration queries, text descriptions, job execution and side data conversion,
 * mostly without opening anything.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/libnxcodec/fake_codecs.h"
#include "libnxutil/opt.h"
#include "tests/support/log_capture.h"

namespace {

using namespace fake;

// Has no channel configuration capability, so opening it needs both a sample rate and a channel
// layout. cb_type has to agree with the callback that is filled in.
const KRCodec pcm_decoder = {
    .p = {.name = "pcm_s16le", .type = NXMEDIA_TYPE_AUDIO, .id = NX_CODEC_ID_PCM_S16LE},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .cb = {.decode = audio_decode},
};
// The channel configuration capability lets this one open with sample rate and channels still at
// 0.
const KRCodec aac_decoder = {
    .p = {.name = "aac", .type = NXMEDIA_TYPE_AUDIO, .id = NX_CODEC_ID_AAC,
          .capabilities = NX_CODEC_CAP_CHANNEL_CONF},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .cb = {.decode = audio_decode},
};

TEST(CodecOpen, OpenTwiceAndClose)
{
    Ctx c = open_video(video_decoder);
    ASSERT_TRUE(c);
    // Kept to show that the second open returns 0 without building new internal state.
    KRCodecInternal *in = c->internal;
    EXPECT_EQ(nx_codec_is_open(c.get()), 1);
    EXPECT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), 0);
    EXPECT_EQ(c->internal, in);
    kr_codec_close(c.get());
    EXPECT_EQ(nx_codec_is_open(c.get()), 0);
    // Closing also detaches the codec from the context.
    EXPECT_EQ(c->codec, nullptr);
    EXPECT_EQ(stats.close_calls, 1);
    kr_codec_close(c.get()); // safe again
}

TEST(CodecOpen, CodecChoiceErrors)
{
    {
        Ctx c(nx_codec_context_alloc(nullptr));
        LogCapture log;
        EXPECT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("No codec provided to nxcodec_open2()\n"));
    }
    {
        Ctx c = alloc(video_decoder);
        LogCapture log;
        // A context allocated for one codec is tied to it, and passing another at open time is an
        // error, not a switch.
        EXPECT_EQ(nxcodec_open2(c.get(), &delay_decoder.p, nullptr), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("This NXCodecContext was allocated for fakevdec, but fakedelay "
                                 "passed to nxcodec_open2()\n"));
    }
    {
        Ctx c(nx_codec_context_alloc(nullptr));
        // With no codec at allocation, a type set by hand still has to agree with the codec passed
        // to open.
        c->codec_type = NXMEDIA_TYPE_AUDIO;
        LogCapture log;
        EXPECT_EQ(nxcodec_open2(c.get(), &video_decoder.p, nullptr), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("Codec type or id mismatches\n"));
        // The mismatch must leave no internal state behind.
        EXPECT_EQ(c->internal, nullptr);
    }
}

TEST(CodecOpen, ExtradataLimit)
{
    // Only the size is looked at here: the larger one is refused silently,
    // the limit itself gets as far as the audio checks.
    for (int size : {268435392, 268435391}) {
        Ctx c = alloc(pcm_decoder);
        c->extradata_size = size;
        LogCapture log;
        EXPECT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), NXERROR(EINVAL));
        EXPECT_EQ(log.contains("Invalid sample rate: 0\n"), size == 268435391);
        // There is no buffer behind the size, so it goes back to 0 before the context is freed.
        c->extradata_size = 0;
    }
}

TEST(CodecOpen, Whitelist)
{
    Ctx c = alloc(aac_decoder);
    NXDictionary *opts = nullptr;
    // The list reaches the context as an option of the open call, so it has to be applied before
    // the codec is checked against it.
    nx_dict_set(&opts, "codec_whitelist", "h264,hevc", 0);
    LogCapture log;
    EXPECT_EQ(nxcodec_open2(c.get(), nullptr, &opts), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Codec (aac) not on whitelist 'h264,hevc'\n"));
    // The dictionary still belongs to the caller after a failed open.
    nx_dict_free(&opts);
}

TEST(CodecOpen, UnknownOptionsStayInDictionary)
{
    Ctx c = alloc(video_decoder);
    c->width = c->height = 16;
    NXDictionary *opts = nullptr;
    nx_dict_set(&opts, "threads", "1", 0);
    nx_dict_set(&opts, "no_such_option", "1", 0);
    ASSERT_EQ(nxcodec_open2(c.get(), nullptr, &opts), 0);
    // Options that were recognised are taken out. "threads" is gone and the unknown one remains,
    // which lets a caller report what was not used.
    EXPECT_EQ(nx_dict_count(opts), 1);
    EXPECT_TRUE(nx_dict_get(opts, "no_such_option", nullptr, 0));
    nx_dict_free(&opts);
}

// One set of audio parameters with the expected return code. message is null where the open should
// succeed, and then the log is not checked.
struct AudioCase {
    const KRCodec *codec;
    int sample_rate;
    int channels;
    int block_align;
    int expect;
    const char *message;
};

TEST(CodecOpen, AudioParameters)
{
    // The two decoders differ in what they may leave unset: 0 Hz is fine for aac_decoder but an
    // error for pcm_decoder, while a negative rate is refused even for aac_decoder. The last two
    // rows sit on either side of the channel limit, 513 refused and 512 accepted.
    const AudioCase cases[] = {
        {&aac_decoder, 0, 0, 0, 0, nullptr},
        {&pcm_decoder, 0, 1, 0, NXERROR(EINVAL), "Invalid sample rate: 0\n"},
        {&pcm_decoder, 48000, 0, 0, NXERROR(EINVAL), "Decoder requires channel layout to be set\n"},
        {&aac_decoder, -1, 0, 0, NXERROR(EINVAL), "Invalid sample rate: -1\n"},
        {&aac_decoder, 48000, 0, -1, NXERROR(EINVAL), "Invalid block align: -1\n"},
        {&pcm_decoder, 48000, 513, 0, NXERROR(EINVAL), "Too many channels: 513\n"},
        {&pcm_decoder, 48000, 512, 0, 0, nullptr},
    };
    for (const AudioCase &tc : cases) {
        SCOPED_TRACE(std::string(tc.codec->p.name) + " " + std::to_string(tc.sample_rate) + " " +
                     std::to_string(tc.channels));
        Ctx c = alloc(*tc.codec);
        c->sample_rate = tc.sample_rate;
        c->block_align = tc.block_align;
        // A count of 0 leaves the layout unset, which is the state the "requires channel layout"
        // row needs.
        if (tc.channels)
            nx_channel_layout_default(&c->ch_layout, tc.channels);
        LogCapture log;
        EXPECT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), tc.expect);
        if (tc.message) {
            EXPECT_TRUE(log.contains(tc.message)) << log.text();
        }
        EXPECT_EQ(nx_codec_is_open(c.get()), tc.expect == 0);
    }
}

TEST(CodecOpen, InvalidSizeAndAspectAreDropped)
{
    {
        Ctx c = alloc(video_decoder);
        c->width = c->height = 100000;
        // Only width and height are set here, and the oversized picture makes the open fail.
        EXPECT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), NXERROR(EINVAL));
    }
    {
        // An H.264 context with all four sizes keeps them as given, so
        // only the later check drops them.
        Ctx c = alloc(video_decoder);
        c->width = c->height = c->coded_width = c->coded_height = 100000;
        LogCapture log;
        // The same size now opens, with a warning, and the sizes are reset to 0.
        ASSERT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), 0);
        EXPECT_TRUE(log.contains("Ignoring invalid width/height values\n"));
        EXPECT_EQ(c->width, 0);
        EXPECT_EQ(c->coded_height, 0);
    }
    Ctx d = alloc(video_decoder);
    d->width = d->height = 16;
    d->sample_aspect_ratio = NXRational{-3, 1};
    LogCapture log;
    ASSERT_EQ(nxcodec_open2(d.get(), nullptr, nullptr), 0);
    // The message prints the numerator as unsigned, so -3 appears as 2^32 - 3 = 4294967293. The
    // ratio is dropped and the open goes on.
    EXPECT_TRUE(log.contains("ignoring invalid SAR: 4294967293/1\n"));
    EXPECT_EQ(d->sample_aspect_ratio.num, 0);
}

// Counts its call before failing, so the test can tell that init was reached and that the error
// came from here.
int failing_init(NXCodecContext *)
{
    stats.init_calls++;
    return NXERROR(ENOMEM);
}

TEST(CodecOpen, FailedInitRunsCloseOnlyWithCleanupBit)
{
    for (unsigned cleanup : {0u, unsigned(KR_CODEC_CAP_INIT_CLEANUP)}) {
        // Declared before the context, so it outlives the context that points to it.
        const KRCodec codec = {
            .p = {.name = "fakeinit", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_H264},
            .caps_internal = cleanup,
            .is_decoder = 1,
            .cb_type = KR_CODEC_CB_TYPE_DECODE,
            .init = failing_init,
            .cb = {.decode = video_decode},
            .close = count_close,
        };
        Ctx c = alloc(codec);
        EXPECT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), NXERROR(ENOMEM));
        // A failed init must undo the setup: the internal state and the codec are both gone, with
        // or without the cleanup bit.
        EXPECT_EQ(c->internal, nullptr);
        EXPECT_EQ(c->codec, nullptr);
        EXPECT_EQ(stats.init_calls, 1);
        // The counts are compared with 1 and 0 on both passes, so this relies on stats starting
        // afresh for each context. Without the cleanup bit, close must not run on a
        // half-initialised codec.
        EXPECT_EQ(stats.close_calls, cleanup ? 1 : 0);
    }
}

TEST(CodecOpen, ExperimentalCodecNeedsStrict)
{
    const KRCodec exp = {
        .p = {.name = "fakeexp", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_H264,
              .capabilities = NX_CODEC_CAP_EXPERIMENTAL},
        .is_decoder = 1,
        .cb_type = KR_CODEC_CB_TYPE_DECODE,
        .cb = {.decode = video_decode},
    };
    Ctx c = alloc(exp);
    LogCapture log;
    // A separate error code, not EINVAL, so that a caller can tell this refusal from a bad
    // parameter.
    EXPECT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), NXERROR_EXPERIMENTAL);
    EXPECT_TRUE(log.contains("The decoder 'fakeexp' is experimental but experimental codecs are "
                             "not enabled, add '-strict -2' if you want to use it.\n"));
    Ctx d = alloc(exp);
    // The same record opens once the compliance level asks for experimental codecs.
    d->strict = NX_COMPLIANCE_EXPERIMENTAL;
    EXPECT_EQ(nxcodec_open2(d.get(), nullptr, nullptr), 0);
}

TEST(CodecOpen, SideDataPreferenceOption)
{
    Ctx c = alloc(video_decoder);
    ASSERT_EQ(nx_opt_set(c.get(), "side_data_prefer_packet", "-1", 0), 0);
    ASSERT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), 0);
    // A list holding just -1 means all types, which becomes a 64-bit mask with all bits on.
    EXPECT_EQ(kr_decode_ctx(c->internal)->side_data_pref_mask, ~0ULL);
}

TEST(CodecOpen, SubtitleCharsetOnlyForTextSubtitles)
{
    Ctx c = alloc(video_decoder);
    // A heap copy, because a string literal could not be released along with the context's other
    // strings.
    c->sub_charenc = nx_strdup("CP1252");
    LogCapture log;
    EXPECT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Character encoding is only supported with subtitles codecs\n"));

    Ctx s = alloc(subtitle_decoder);
    s->sub_charenc = nx_strdup("NO-SUCH-CHARSET-X");
    // Here the codec type is right and the charset itself is unknown to iconv. Only the sign is
    // checked, and the message shows the cause.
    EXPECT_LT(nxcodec_open2(s.get(), nullptr, nullptr), 0);
    EXPECT_TRUE(log.contains("Unable to open iconv context with input character encoding "
                             "\"NO-SUCH-CHARSET-X\"\n"));
}

TEST(CodecOpen, FlushOfEncoderWithoutSupport)
{
    Ctx c = alloc(video_encoder);
    c->width = c->height = 16;
    c->pix_fmt = NX_PIX_FMT_YUV420P;
    c->time_base = NXRational{1, 25};
    ASSERT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), 0);
    LogCapture log;
    // Flushing returns nothing, so the warning is the visible sign that the request was ignored.
    nx_codec_flush(c.get());
    EXPECT_TRUE(log.contains("Ignoring attempt to flush encoder that doesn't support it\n"));
}

TEST(CodecOpen, SupportedConfig)
{
    const void *list = nullptr;
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int n = -1;
    // Sample rates make no sense for a video codec, so the query is an error. A colour space query
    // does fit, and a codec that lists none gives success with a null list and a count of 0.
    EXPECT_EQ(nx_codec_get_supported_config(nullptr, &video_encoder.p,
                                            NX_CODEC_CONFIG_SAMPLE_RATE, 0, &list, &n),
              NXERROR(EINVAL));
    EXPECT_EQ(nx_codec_get_supported_config(nullptr, &video_encoder.p,
                                            NX_CODEC_CONFIG_COLOR_SPACE, 0, &list, &n),
              0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(nx_codec_get_supported_config(nullptr, &video_encoder.p,
                                            NX_CODEC_CONFIG_PIX_FORMAT, 0, &list, &n),
              0);
    // The codec's own table is handed out, not a copy, so the caller has nothing to free.
    EXPECT_EQ(list, venc_formats);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(nx_codec_get_supported_config(nullptr, &audio_encoder.p,
                                            NX_CODEC_CONFIG_SAMPLE_RATE, 0, &list, &n),
              0);
    EXPECT_EQ(n, 13);
    // A configuration number outside the known ones is refused.
    EXPECT_EQ(nx_codec_get_supported_config(nullptr, &video_encoder.p,
                                            static_cast<NXCodecConfig>(8), 0, &list, &n),
              NXERROR(EINVAL));

    // Ranges and alpha modes are stored as bits in the record, not as lists, so the query has to
    // turn them into arrays.
    const KRCodec ranged = {
        .p = {.name = "ranged", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_MJPEG},
        .color_ranges = KR_CODEC_COLOR_RANGE_LIMITED | KR_CODEC_COLOR_RANGE_FULL,
        .alpha_modes = KR_CODEC_ALPHA_STRAIGHT,
    };
    ASSERT_EQ(nx_codec_get_supported_config(nullptr, &ranged.p, NX_CODEC_CONFIG_COLOR_RANGE, 0,
                                            &list, &n),
              0);
    // The count leaves out the end marker: two ranges are reported and the unspecified value
    // follows at index 2.
    ASSERT_EQ(n, 2);
    EXPECT_EQ(static_cast<const int *>(list)[0], NXCOL_RANGE_MPEG);
    EXPECT_EQ(static_cast<const int *>(list)[1], NXCOL_RANGE_JPEG);
    // The transcoder walks the list to its end marker.
    EXPECT_EQ(static_cast<const int *>(list)[2], NXCOL_RANGE_UNSPECIFIED);
    ASSERT_EQ(nx_codec_get_supported_config(nullptr, &ranged.p, NX_CODEC_CONFIG_ALPHA_MODE, 0,
                                            &list, &n),
              0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(static_cast<const int *>(list)[0], NX_ALPHA_MODE_STRAIGHT);
    // As with the ranges, the unspecified mode ends the list right after the counted entry.
    EXPECT_EQ(static_cast<const int *>(list)[1], NX_ALPHA_MODE_UNSPECIFIED);
}

// The context is filled by hand and not opened, so the text comes from the fields and the codec id
// alone. The display ratio is worked out: 1920:1080 with square samples reduces to 16:9.
TEST(CodecOpen, DescribeVideo)
{
    Ctx c(nx_codec_context_alloc(nullptr));
    c->codec_type = NXMEDIA_TYPE_VIDEO;
    c->codec_id = NX_CODEC_ID_H264;
    c->profile = 100;
    c->pix_fmt = NX_PIX_FMT_YUV420P;
    c->field_order = 1;
    c->width = 1920;
    c->height = 1080;
    c->sample_aspect_ratio = NXRational{1, 1};
    c->bit_rate = 5000000;
    char buf[256];
    nx_codec_describe(buf, sizeof(buf), c.get(), 0);
    EXPECT_STREQ(buf, "Video: h264 (High), yuv420p(progressive), 1920x1080 [SAR 1:1 DAR 16:9], "
                      "5000 kb/s");
    // Cut to the buffer, always terminated; nothing for a null buffer.
    char small[8];
    // Eight bytes hold the seven characters of "Video: " and the terminator.
    nx_codec_describe(small, sizeof(small), c.get(), 0);
    EXPECT_STREQ(small, "Video: ");
    nx_codec_describe(nullptr, 10, c.get(), 0);
}

TEST(CodecOpen, DescribeAudio)
{
    Ctx c(nx_codec_context_alloc(nullptr));
    c->codec_type = NXMEDIA_TYPE_AUDIO;
    c->codec_id = NX_CODEC_ID_PCM_S16LE;
    c->sample_rate = 48000;
    nx_channel_layout_default(&c->ch_layout, 2);
    c->sample_fmt = NX_SAMPLE_FMT_S16;
    char buf[256];
    nx_codec_describe(buf, sizeof(buf), c.get(), 1);
    // bit_rate is not set here; the printed rate follows from the format: 48000 Hz * 2 channels *
    // 16 bits = 1536000 bits per second.
    EXPECT_STREQ(buf, "Audio: pcm_s16le, 48000 Hz, stereo, s16, 1536 kb/s");
}

TEST(CodecOpen, DefaultExecuteRunsJobsInOrder)
{
    Ctx c(nx_codec_context_alloc(nullptr));
    int args[3] = {1, 2, 3};
    int results[3] = {};
    c->execute(
        c.get(), [](NXCodecContext *, void *a) { return *static_cast<int *>(a) * 10; }, args,
        results, 3, sizeof(int));
    EXPECT_EQ(results[2], 30);
    c->execute2(
        c.get(), [](NXCodecContext *, void *, int job, int thread) { return job + thread; },
        nullptr, results, 3);
    // Job 2 on thread 0 gives 2 + 0, so a thread number other than 0 would show up here.
    EXPECT_EQ(results[2], 2);
}

TEST(CodecOpen, SideDataConversions)
{
    NXPacketSideData psd = {nullptr, 4, NX_PKT_DATA_REPLAYGAIN};
    // The four payload bytes are followed by the padding that input buffers carry. The array is on
    // the stack, so psd itself is not freed.
    uint8_t payload[4 + NX_INPUT_BUFFER_PADDING_SIZE] = {1, 2, 3, 4};
    psd.data = payload;
    NXFrameSideData **fsd = nullptr;
    int nb = 0;
    // Starts from a null array and a count of 0, and the call allocates the array and updates
    // both.
    ASSERT_EQ(nx_packet_side_data_to_frame(&fsd, &nb, &psd, 0), 0);
    ASSERT_EQ(nb, 1);
    EXPECT_EQ(fsd[0]->type, NX_FRAME_DATA_REPLAYGAIN);
    EXPECT_EQ(fsd[0]->data[3], 4);
    psd.type = NX_PKT_DATA_A53_CC; // packet-only mapping: not converted
    EXPECT_EQ(nx_packet_side_data_to_frame(&fsd, &nb, &psd, 0), NXERROR(EINVAL));

    NXPacketSideData *back = nullptr;
    int nb_back = 0;
    // Converts the entry made above back again. The refused conversion in between must have left
    // fsd intact.
    ASSERT_EQ(nx_packet_side_data_from_frame(&back, &nb_back, fsd[0]), 0);
    ASSERT_EQ(nb_back, 1);
    EXPECT_EQ(back[0].type, NX_PKT_DATA_REPLAYGAIN);
    EXPECT_EQ(back[0].data[0], 1);
    // Both arrays were allocated by the conversions and belong to the caller, so each needs its
    // own free function.
    nx_side_data_array_free(&back, &nb_back);
    nx_frame_side_data_free(&fsd, &nb);
}

} // namespace
