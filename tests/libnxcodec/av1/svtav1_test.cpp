/*
 * Checks the libsvtav1 encoder wrapper by running synthetic pictures through it and looking at
 * what comes out. A test makes a context, sets flags, side data or statistics on it, and hands it
 * with pictures and string options to encode(), which opens the encoder and returns open and error
 * codes, packets, flags, extradata and statistics. Whatever a test sets on the context must be
 * there before encode() is called. Quality tests go further: packets are written to an IVF file,
 * decoded by the external dav1d tool and compared with the source by luma PSNR. The remaining
 * tests look at OBU structure, log text, error mapping and defaults without a decoder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "libnxcodec/codec_internal.h"
#include "libnxcodec/av1/libsvtav1.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/side_data.h"
#include "libnxutil/video_side_data.h"
#include "tests/libnxcodec/av1/svtav1_helpers.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

using namespace svt_test;

// dav1d_decode reads its output back at this size, so a test that decodes has to encode at kW x
// kH. kFrames equals the "g" value of kBaseOptions, so a default clip is one key frame interval
// long.
constexpr int kW = 320, kH = 240, kFrames = 30;

// The picture index t is passed to make_picture, so calls with the same arguments give a test its
// source and its PSNR reference alike.
std::vector<Picture> pictures(int depth, int count = kFrames, int w = kW, int h = kH)
{
    std::vector<Picture> pics;
    for (int t = 0; t < count; t++)
        pics.push_back(make_picture(w, h, depth, t));
    return pics;
}

// Mirrored by the SvtAv1EncApp command line in the comparison test (preset 8, crf 35, keyint 30,
// lp 1). Change one without the other and the two encodes are no longer comparable.
const Options kBaseOptions = {
    {"preset", "8"}, {"crf", "35"}, {"g", "30"}, {"svtav1-params", "lp=1"}};

// The process id keeps test processes that run at the same time from overwriting each other's
// files. Within one process the same name gives the same path, so two live tests must not share a
// name.
std::string temp_path(const std::string &name)
{
    return (std::filesystem::temp_directory_path() /
            ("korvid_svtav1_" + std::to_string(getpid()) + "_" + name))
        .string();
}

// Removes its files on scope exit, which also covers an early return from a failed ASSERT.
// Failures of std::remove are ignored, so a path that was registered but never written does no
// harm.
struct TempFiles {
    std::vector<std::string> paths;
    // Records the path and returns it; nothing is created on disk here.
    std::string add(const std::string &name)
    {
        paths.push_back(temp_path(name));
        return paths.back();
    }
    ~TempFiles()
    {
        for (const std::string &p : paths)
            std::remove(p.c_str());
    }
};

// Decodes an IVF with dav1d into a y4m and returns the decoded luma planes.
std::vector<std::vector<uint16_t>> dav1d_decode(const std::string &ivf, const std::string &y4m,
                                                int depth)
{
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. After a failed decode the function goes on, and it is the caller's check of
    // the plane count that stops the test.
    int status = 0;
    run_command("dav1d -q --threads 1 -i '" + ivf + "' -o '" + y4m + "' 2>&1", &status);
    EXPECT_EQ(status, 0);
    return read_y4m_luma(y4m, kW, kH, depth);
}

class SvtAv1Depth : public ::testing::TestWithParam<int> {};

// Our wrapper against the library's own application on the same pictures
// with the same settings: the decoded quality must agree.
TEST_P(SvtAv1Depth, MatchesTheLibraryApplicationOnTheSamePictures)
{
    // External tools are optional: a machine without them reports a skip, not a failure.
    if (!have_tool("dav1d") || !have_tool("SvtAv1EncApp"))
        GTEST_SKIP() << "dav1d or SvtAv1EncApp missing";
    const int depth = GetParam();
    const auto pics = pictures(depth);
    TempFiles files;
    const std::string y4m = files.add("src.y4m");
    // The application reads the same pictures from this file that the wrapper gets from memory, so
    // any difference in quality comes from the settings or the wrapper.
    write_y4m(y4m, pics);

    auto ctx = make_context(kW, kH, depth);
    ASSERT_TRUE(ctx);
    const Encoded enc = encode(ctx.get(), pics, kBaseOptions);
    ASSERT_EQ(enc.open_ret, 0);
    ASSERT_EQ(enc.error, 0);
    // Needed before flags[0] is read below.
    ASSERT_FALSE(enc.packets.empty());
    EXPECT_TRUE(enc.flags[0] & NX_PKT_FLAG_KEY);
    const std::string ours_ivf = files.add("ours.ivf");
    write_ivf(ours_ivf, kW, kH, enc.packets);
    const auto ours = dav1d_decode(ours_ivf, files.add("ours.y4m"), depth);
    // A missing or extra picture would pair the wrong planes in the PSNR, so the count is fatal
    // here and for the reference.
    ASSERT_EQ(ours.size(), static_cast<size_t>(kFrames));

    const std::string ref_ivf = files.add("ref.ivf");
    int status = 0;
    run_command("SvtAv1EncApp -i '" + y4m + "' -b '" + ref_ivf +
                    "' --preset 8 --crf 35 --keyint 30 --lp 1 2>&1",
                &status);
    ASSERT_EQ(status, 0);
    const auto ref = dav1d_decode(ref_ivf, files.add("ref.y4m"), depth);
    ASSERT_EQ(ref.size(), static_cast<size_t>(kFrames));

    const double psnr_ours = luma_psnr(pics, ours);
    const double psnr_ref = luma_psnr(pics, ref);
    EXPECT_GT(psnr_ours, 30.0);
    // Quality is compared, not bytes: the two streams may differ as long as the PSNR values lie
    // within 0.05 of each other.
    EXPECT_NEAR(psnr_ours, psnr_ref, 0.05);
}

// The generator turns the depth into a readable test name suffix, such as Bits10 for 10.
INSTANTIATE_TEST_SUITE_P(Depths, SvtAv1Depth, ::testing::Values(8, 10),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "Bits" + std::to_string(info.param);
                         });

// The library copies each picture before the send returns: a frame whose
// buffer is overwritten right after it was sent still encodes as it was.
TEST(SvtAv1, PicturesAreCopiedBeforeTheFrameIsReleased)
{
    if (!have_tool("dav1d"))
        GTEST_SKIP() << "dav1d missing";
    const auto pics = pictures(8, 8);
    auto ctx = make_context(kW, kH, 8);
    NXFrame *last = nullptr;
    std::vector<NXFrame *> kept;
    // The callback works one frame behind. When it is given frame 3, last holds the clone of frame
    // 2, which has already been sent; that clone's luma is zeroed and freed, and frame 3 is cloned
    // in its turn.
    const Encoded enc = encode(ctx.get(), pics, kBaseOptions, [&](NXFrame *f) {
        // Keep a reference to the previous frame's buffers, then scribble
        // over them once the encoder has had them.
        if (last) {
            // The clone shares its buffers with the frame that was sent, so this write reaches the
            // memory the encoder was given. Luma is enough, since the PSNR below looks at luma
            // alone.
            memset(last->data[0], 0, static_cast<size_t>(last->linesize[0]) * kH);
            nx_frame_free(&last);
        }
        last = nx_frame_clone(f);
    });
    // The clone from the last call has no later call to free it. Its luma is left as it was.
    nx_frame_free(&last);
    ASSERT_EQ(enc.error, 0);
    TempFiles files;
    const std::string ivf = files.add("copy.ivf");
    write_ivf(ivf, kW, kH, enc.packets);
    const auto dec = dav1d_decode(ivf, files.add("copy.y4m"), 8);
    ASSERT_EQ(dec.size(), pics.size());
    // pics is separate from the frame buffers and still holds the original content, so it can
    // serve as the reference.
    EXPECT_GT(luma_psnr(pics, dec), 30.0);
}

TEST(SvtAv1, GlobalHeaderPutsTheSequenceHeaderInExtradata)
{
    auto ctx = make_context(kW, kH, 8);
    // Has to be set before encode() opens the encoder, since extradata is produced for the opened
    // context.
    ctx->flags |= NX_CODEC_FLAG_GLOBAL_HEADER;
    const Encoded enc = encode(ctx.get(), pictures(8, 3), kBaseOptions);
    ASSERT_EQ(enc.open_ret, 0);
    ASSERT_GE(enc.extradata.size(), 3u);
    // 0x0A is binary 0 0001 0 1 0: forbidden bit 0, OBU type 1 (sequence header), no extension,
    // size field present, reserved bit 0.
    EXPECT_EQ(static_cast<uint8_t>(enc.extradata[0]), 0x0A);
    // One sequence header OBU with its size field, nothing else.
    const auto hdr = split_obus(enc.extradata);
    ASSERT_EQ(hdr.size(), 1u);
    EXPECT_EQ(hdr[0].type, 1);
    // The payload must end exactly where the extradata ends, which rules out trailing bytes that
    // split_obus might not report as an OBU.
    EXPECT_EQ(hdr[0].offset + hdr[0].size, enc.extradata.size());
}

// One error-detection mode with the open result and the log level that the same bad parameter
// should give under it.
struct ParamCase {
    const char *name;
    int err_detect;
    int expect_open;
    int expect_level;
};

// Found by GoogleTest through argument lookup; without it a failure message would show the struct
// as raw bytes.
void PrintTo(const ParamCase &c, std::ostream *os)
{
    *os << c.name;
}

class SvtAv1RefusedParam : public ::testing::TestWithParam<ParamCase> {};

TEST_P(SvtAv1RefusedParam, WarnsOrFails)
{
    const ParamCase &pc = GetParam();
    // Installed before encode(), as the message is logged while the encoder opens.
    LogCapture log;
    auto ctx = make_context(kW, kH, 8);
    ctx->err_detect = pc.err_detect;
    const Encoded enc =
        encode(ctx.get(), pictures(8, 2),
               {{"preset", "12"}, {"svtav1-params", "lp=1:no-such-key=5"}});
    EXPECT_EQ(enc.open_ret, pc.expect_open);
    // The level check sits inside a condition, so without this flag the test would pass when the
    // message is missing altogether.
    bool found = false;
    for (const LogEntry &e : log.entries())
        if (e.text.find("Error parsing option no-such-key: 5.") != std::string::npos) {
            found = true;
            EXPECT_EQ(e.level, pc.expect_level);
        }
    EXPECT_TRUE(found);
}

// The same unknown key is a warning and a successful open by default, but an error and EINVAL with
// NX_EF_EXPLODE.
INSTANTIATE_TEST_SUITE_P(
    Modes, SvtAv1RefusedParam,
    ::testing::Values(ParamCase{"Warn", 0, 0, NX_LOG_WARNING},
                      ParamCase{"Explode", NX_EF_EXPLODE, NXERROR(EINVAL), NX_LOG_ERROR}),
    nxtest::NameFrom<&ParamCase::name>());

TEST(SvtAv1, FirstPassStatisticsFeedTheSecondPass)
{
    const auto pics = pictures(8, 10);
    auto first = make_context(kW, kH, 8);
    first->flags |= NX_CODEC_FLAG_PASS1;
    const Encoded pass1 = encode(first.get(), pics, {{"preset", "12"}, {"svtav1-params", "lp=1"}});
    ASSERT_EQ(pass1.open_ret, 0);
    ASSERT_EQ(pass1.error, 0);
    // Fatal, because these statistics are the input of the second pass.
    ASSERT_FALSE(pass1.stats_out.empty());

    LogCapture log;
    auto second = make_context(kW, kH, 8);
    second->flags |= NX_CODEC_FLAG_PASS2;
    second->bit_rate = 300000;
    // stats_in is a C string, so the copy takes one byte more than size() to include the
    // terminating zero. The test allocates it and frees it at the end.
    second->stats_in = static_cast<char *>(nx_malloc(pass1.stats_out.size() + 1));
    memcpy(second->stats_in, pass1.stats_out.c_str(), pass1.stats_out.size() + 1);
    const Encoded pass2 = encode(second.get(), pics, {{"preset", "12"}, {"svtav1-params", "lp=1"}});
    EXPECT_EQ(pass2.open_ret, 0);
    EXPECT_EQ(pass2.error, 0);
    // Ten pictures in, ten packets out: the second pass must not drop or merge any.
    EXPECT_EQ(pass2.packets.size(), pics.size());
    EXPECT_TRUE(log.contains("2-pass stats"));
    nx_freep(&second->stats_in);
}

TEST(SvtAv1, OneCharacterStatisticsAreRefused)
{
    LogCapture log;
    auto ctx = make_context(kW, kH, 8);
    ctx->flags |= NX_CODEC_FLAG_PASS2;
    ctx->stats_in = static_cast<char *>(nx_malloc(2));
    // Two bytes: the character and its terminating zero. The string is present but too short to
    // hold statistics, which is a different failure from a missing stats_in.
    memcpy(ctx->stats_in, "A", 2);
    const Encoded enc = encode(ctx.get(), pictures(8, 1), {{"preset", "12"}});
    EXPECT_EQ(enc.open_ret, NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid stats file size"));
    EXPECT_TRUE(log.contains("Error configuring encoder parameters"));
    // The string still belongs to the test after a failed open.
    nx_freep(&ctx->stats_in);
}

// stats_in is left unset here, so opening has to stop with its own message, not the size error of
// the test above.
TEST(SvtAv1, SecondPassWithoutStatisticsIsRefused)
{
    LogCapture log;
    auto ctx = make_context(kW, kH, 8);
    ctx->flags |= NX_CODEC_FLAG_PASS2;
    const Encoded enc = encode(ctx.get(), pictures(8, 1), {{"preset", "12"}});
    EXPECT_EQ(enc.open_ret, NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("No stats file for second pass"));
}

// Reads the metadata type (leb128) of every metadata OBU in a packet.
std::vector<int> metadata_types(const std::string &pkt)
{
    // A leb128 byte carries seven value bits, so masking the first byte with 0x7F gives the whole
    // type for values below 128, which covers types 1 and 2 looked for below. An OBU without
    // payload has no byte to read and is skipped.
    std::vector<int> types;
    for (const Obu &o : split_obus(pkt))
        if (o.type == 5 && o.size)
            types.push_back(static_cast<uint8_t>(pkt[o.offset]) & 0x7F);
    return types;
}

TEST(SvtAv1, StaticHdrSideDataBecomesMetadataObus)
{
    auto ctx = make_context(kW, kH, 10);
    // Filled in by each allocation call and passed on as the length of the buffer that wraps the
    // struct.
    size_t size = 0;
    auto *mdcv = nx_mastering_display_metadata_alloc_size(&size);
    ASSERT_TRUE(mdcv);
    // One row per primary, x then y, as fractions of 50000: 34000/50000 is 0.68 and 16000/50000 is
    // 0.32.
    const NXRational prim[3][2] = {{{34000, 50000}, {16000, 50000}},
                                   {{13250, 50000}, {34500, 50000}},
                                   {{7500, 50000}, {3000, 50000}}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 2; j++)
            mdcv->display_primaries[i][j] = prim[i][j];
    mdcv->white_point[0] = {15635, 50000};
    mdcv->white_point[1] = {16450, 50000};
    mdcv->max_luminance = {1000, 1};
    mdcv->min_luminance = {1, 10000};
    mdcv->has_primaries = mdcv->has_luminance = 1;
    NXBufferRef *buf = nx_buffer_create(reinterpret_cast<uint8_t *>(mdcv), size, nullptr, nullptr, 0);
    ASSERT_TRUE(nx_frame_side_data_add(&ctx->decoded_side_data, &ctx->nb_decoded_side_data,
                                       NX_FRAME_DATA_MASTERING_DISPLAY_METADATA, &buf, 0));
    auto *cll = nx_content_light_metadata_alloc(&size);
    cll->MaxCLL = 1000;
    cll->MaxFALL = 400;
    buf = nx_buffer_create(reinterpret_cast<uint8_t *>(cll), size, nullptr, nullptr, 0);
    ASSERT_TRUE(nx_frame_side_data_add(&ctx->decoded_side_data, &ctx->nb_decoded_side_data,
                                       NX_FRAME_DATA_CONTENT_LIGHT_LEVEL, &buf, 0));
    ctx->color_primaries = NXCOL_PRI_BT2020;
    ctx->color_trc = NXCOL_TRC_SMPTE2084;
    ctx->colorspace = NXCOL_SPC_BT2020_NCL;

    const Encoded enc = encode(ctx.get(), pictures(10, 2), {{"preset", "12"}, {"svtav1-params", "lp=1"}});
    ASSERT_EQ(enc.open_ret, 0);
    ASSERT_FALSE(enc.packets.empty());
    // Only the first packet is examined, so the metadata has to arrive with the first picture.
    const auto types = metadata_types(enc.packets[0]);
    EXPECT_NE(std::find(types.begin(), types.end(), 1), types.end()); // HDR CLL
    EXPECT_NE(std::find(types.begin(), types.end(), 2), types.end()); // HDR MDCV
    // MaxCLL and MaxFALL follow the CLL metadata type, big-endian.
    for (const Obu &o : split_obus(enc.packets[0]))
        if (o.type == 5 && enc.packets[0][o.offset] == 1) {
            // Offset 0 of the payload is the type, bytes 1 and 2 are MaxCLL, bytes 3 and 4
            // MaxFALL. 1000 is 0x03E8, so 0x03 << 8 | 0xE8 gives it back; 400 is 0x0190.
            const std::string &p = enc.packets[0];
            EXPECT_EQ(static_cast<uint8_t>(p[o.offset + 1]) << 8 | static_cast<uint8_t>(p[o.offset + 2]), 1000);
            EXPECT_EQ(static_cast<uint8_t>(p[o.offset + 3]) << 8 | static_cast<uint8_t>(p[o.offset + 4]), 400);
        }
}

// Calls the mapping directly with a null log context. Known library codes become the nearest
// NXERROR value or NXERROR_EXTERNAL, and a code outside the table becomes NXERROR_UNKNOWN.
TEST(SvtAv1, ErrorTableMapsLibraryCodes)
{
    LogCapture log;
    EXPECT_EQ(kr_svtav1_print_error(nullptr, 0x80001000u, "m"), NXERROR(ENOMEM));
    EXPECT_EQ(kr_svtav1_print_error(nullptr, 0x80002033u, "m"), NXERROR(EAGAIN));
    EXPECT_EQ(kr_svtav1_print_error(nullptr, 0x80002012u, "m"), NXERROR_EXTERNAL);
    EXPECT_EQ(kr_svtav1_print_error(nullptr, 0x12345u, "oops"), NXERROR_UNKNOWN);
    // The log line is built as prefix, colon, description and the code in hexadecimal.
    EXPECT_TRUE(log.contains("oops: unknown error (0x12345)"));
    EXPECT_TRUE(log.contains("m: insufficient resources (0x80001000)"));
}

TEST(SvtAv1, KeyFramesFollowTheGopSize)
{
    auto ctx = make_context(kW, kH, 8);
    // With "g" set to 1 each of the six pictures must be a key frame.
    const Encoded enc = encode(ctx.get(), pictures(8, 6), {{"preset", "12"}, {"g", "1"}, {"svtav1-params", "lp=1"}});
    ASSERT_EQ(enc.error, 0);
    ASSERT_EQ(enc.packets.size(), 6u);
    for (int f : enc.flags)
        EXPECT_TRUE(f & NX_PKT_FLAG_KEY);
}

// The library never answers an end of stream that follows no picture: the
// wrapper ends such a stream itself instead of waiting for ever.
TEST(SvtAv1, EndOfStreamWithoutPicturesEndsAtOnce)
{
    auto ctx = make_context(kW, kH, 8);
    const Encoded enc = encode(ctx.get(), {}, kBaseOptions);
    EXPECT_EQ(enc.open_ret, 0);
    EXPECT_EQ(enc.error, 0);
    EXPECT_TRUE(enc.packets.empty());
}

TEST(SvtAv1, CodecTableAndDefaults)
{
    const NXCodec *c = nx_codec_find_encoder_by_name("libsvtav1");
    ASSERT_TRUE(c);
    // Lookup by codec id must end at the same table entry as lookup by name, so libsvtav1 is the
    // encoder that AV1 resolves to.
    EXPECT_EQ(c, nx_codec_find_encoder(NX_CODEC_ID_AV1));
    EXPECT_STREQ(c->wrapper_name, "libsvtav1");
    EXPECT_TRUE(c->capabilities & NX_CODEC_CAP_DELAY);
    auto ctx = make_context(kW, kH, 8);
    // These values are read before any open, so they are the defaults that make_context leaves in
    // place.
    EXPECT_EQ(ctx->gop_size, -1);
    EXPECT_EQ(ctx->qmin, 1);
    EXPECT_EQ(ctx->qmax, 63);
    EXPECT_TRUE(ctx->flags & NX_CODEC_FLAG_CLOSED_GOP);
}

} // namespace
