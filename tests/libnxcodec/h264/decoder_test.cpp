// The H.264 decoder's frame level on real streams: packets with rewritten
// slice headers, dropped packets, stream changes and flushes.
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "tests/libnxcodec/h264/decoder_harness.h"
#include "tests/libnxcodec/h264/syntax.h"
#include "tests/support/log_capture.h"

namespace {

using namespace h264test;

// h264-cbp-cavlc.mp4: 30 frames of 320x240, an IDR every 10 frames, the
// others P frames with frame_num 1..9, two reference frames, CAVLC.
constexpr const char *kCavlc = "h264-cbp-cavlc.mp4";

// The samples of a fixture, length-prefixed, with the SPS and PPS of its
// avcC put in front of the first.
std::vector<Bytes> with_inband_parameter_sets(const Fixture &fx)
{
    // Works on a copy, so the fixture keeps its samples as they were loaded.
    std::vector<Bytes> samples = fx.track.samples;
    Bytes front;
    for (const Bytes &u : avcc_parameter_sets(fx.track.avcc)) {
        const uint32_t n = (uint32_t)u.size();
        // The length is four bytes, high byte first, as in front of the other units: a set of 300
        // bytes gets 00 00 01 2c.
        front.insert(front.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        front.insert(front.end(), u.begin(), u.end());
    }
    // The sets go before the first slice because its header can only be parsed once the SPS and
    // PPS it names are known. The fixture must have at least one sample.
    samples[0].insert(samples[0].begin(), front.begin(), front.end());
    return samples;
}

// An edit that changes nothing must give back the same bytes, so that in the tests below a
// difference in decoding comes from the edited field and not from the rewriting itself. Samples 0
// and 10 are IDR pictures, 1 and 2 are P pictures.
TEST(H264SliceRewrite, UneditedHeadersGiveTheSameSamples)
{
    Fixture fx(kCavlc);
    ASSERT_TRUE(fx.ok);
    for (size_t i : {0u, 1u, 2u, 10u})
        EXPECT_EQ(rewrite_sample(fx.track.samples[i], fx.ps, [](SliceHeader &) {}),
                  fx.track.samples[i])
            << "sample " << i;
}

struct RewriteCase {
    const char *name;
    int sample;                          // the sample whose slices are rewritten
    // Changes the parsed header before it is written back. Qp52 sets qp_delta to 26, and 26 + 26 =
    // 52 is one above the 51 that Qp51 reaches and that must still decode.
    std::function<void(SliceHeader &)> edit;
    const char *message; // the refusal's error message
    bool refused;        // else the picture decodes and the message is absent
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name instead of
// dumping the bytes of the struct.
void PrintTo(const RewriteCase &c, std::ostream *os) { *os << c.name; }

class H264HeaderRewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(H264HeaderRewrite, AcceptsOrRefuses)
{
    const RewriteCase &c = GetParam();
    Fixture fx(kCavlc);
    ASSERT_TRUE(fx.ok);
    LogCapture log(NX_LOG_ERROR);
    Decoder dec(fx.track.avcc);
    ASSERT_EQ(dec.open_result, 0);
    // The whole stream is sent even after a refusal. Only the edited sample has its result
    // checked, since the later P pictures may depend on a picture that was refused.
    for (size_t i = 0; i < fx.track.samples.size(); i++) {
        const Bytes &s = fx.track.samples[i];
        const int ret = dec.send((int)i == c.sample ? rewrite_sample(s, fx.ps, c.edit) : s);
        if ((int)i == c.sample) {
            EXPECT_EQ(ret < 0, c.refused);
        }
    }
    dec.drain();
    // Works in both directions: a refused case must log its message, and an accepted one must not
    // log even the shorter fragment given in its row.
    EXPECT_EQ(log.contains(c.message), c.refused) << log.text();
    if (!c.refused) {
        EXPECT_EQ(dec.frames.size(), fx.track.samples.size());
    }
}

// pic_init_qp is 26 in the fixture.
const RewriteCase kRewrites[] = {
    {"Qp52", 0, [](SliceHeader &h) { h.qp_delta = 52 - 26; }, "QP 52 out of range\n", true},
    {"Qp51", 0, [](SliceHeader &h) { h.qp_delta = 51 - 26; }, "out of range", false},
    {"PSliceInIdr", 0, [](SliceHeader &h) { h.slice_type = 0; },
     "A non-intra slice in an IDR NAL unit.\n", true},
    {"InterIdr", 0, [](SliceHeader &h) { h.slice_type = 5; }, "Invalid inter IDR frame\n", true},
    {"ISliceInIdr", 0, [](SliceHeader &h) { h.slice_type = 2; }, "non-intra", false},
    {"RefOverride17", 1,
     [](SliceHeader &h) {
         // The flag makes the slice carry its own reference count in place of the one in the PPS;
         // without it the count set below would not be written.
         h.override_flag = 1;
         // The field holds the count less one, so 16 asks for 17 references, one more than
         // allowed. The message prints the stored value against its limit: 16 > 15.
         h.num_ref_idx_minus1[0] = 16;
     },
     "reference overflow 16 > 15", true},
    {"RefOverride16", 1,
     [](SliceHeader &h) {
         h.override_flag = 1;
         // Sixteen references is the largest count accepted, even though the stream itself keeps
         // only two reference frames.
         h.num_ref_idx_minus1[0] = 15;
     },
     "reference overflow", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, H264HeaderRewrite, ::testing::ValuesIn(kRewrites),
                         [](const ::testing::TestParamInfo<RewriteCase> &i) {
                             // Becomes part of the test's name, so the names in the table must be
                             // unique and hold only letters, digits and underscores.
                             return std::string(i.param.name);
                         });

TEST(H264Decoder, EveryPacketGivesOnePictureInOrder)
{
    Fixture fx(kCavlc);
    ASSERT_TRUE(fx.ok);
    Decoder dec(fx.track.avcc);
    for (const Bytes &s : fx.track.samples)
        EXPECT_GE(dec.send(s), 0);
    // Fetches the pictures the decoder still holds back for reordering; without it the count below
    // could fall short.
    dec.drain();
    ASSERT_EQ(dec.frames.size(), 30u);
    for (size_t i = 0; i < dec.frames.size(); i++) {
        // The pts equals the packet's position in the sending order, so this checks the output
        // order as well as that no picture is lost or repeated.
        EXPECT_EQ(dec.frames[i].pts, (int64_t)i);
        EXPECT_EQ(dec.frames[i].width, 320);
        EXPECT_EQ(dec.frames[i].height, 240);
        EXPECT_EQ(dec.frames[i].pixfmt, "yuv420p");
        // The double negation turns the flag bit into a bool, so that it can be compared with the
        // test for pictures 0, 10 and 20.
        EXPECT_EQ(!!(dec.frames[i].flags & NX_FRAME_FLAG_KEY), i % 10 == 0) << i;
    }
}

// Leaves out sample 4, so frame_num goes from 3 straight to 5, which is the pair the log message
// prints. Sample 5 and the P pictures after it must still be accepted.
TEST(H264Decoder, DroppedReferenceIsSynthesisedAsAGapPicture)
{
    Fixture fx(kCavlc);
    ASSERT_TRUE(fx.ok);
    LogCapture log;
    Decoder dec(fx.track.avcc);
    for (size_t i = 0; i < fx.track.samples.size(); i++)
        if (i != 4) { // frame_num 4
            EXPECT_GE(dec.send(fx.track.samples[i]), 0) << i;
        }
    dec.drain();
    EXPECT_TRUE(log.contains("Frame num gap 5 3\n")) << log.text();
    // The gap picture stands in as a reference and is not output.
    EXPECT_EQ(dec.frames.size(), 29u);
    EXPECT_FALSE(log.contains("error"));
}

TEST(H264Decoder, StreamWithoutItsIdrShowsNothingBeforeTheNextUnlessAsked)
{
    Fixture fx(kCavlc);
    ASSERT_TRUE(fx.ok);
    // Each setting gets a fresh decoder, because the option is passed when the decoder is opened.
    for (const bool show_all : {false, true}) {
        std::vector<std::pair<std::string, std::string>> opts;
        if (show_all)
            opts.push_back({"flags2", "+showall"});
        Decoder dec(fx.track.avcc, opts);
        // Starting at sample 1 leaves nine P pictures without the IDR they build on, so the
        // results of these calls are not checked.
        for (size_t i = 1; i < fx.track.samples.size(); i++)
            dec.send(fx.track.samples[i]);
        dec.drain();
        // Of the 29 packets sent, samples 1 to 9 come before the next IDR: 29 - 9 = 20 pictures
        // are shown by default. The assertion also guards the access to frames[0] below.
        ASSERT_EQ(dec.frames.size(), show_all ? 29u : 20u) << show_all;
        // pts counts the packets sent: the IDR of frame 10 went out ninth.
        EXPECT_EQ(dec.frames[0].pts, show_all ? 0 : 9);
    }
}

// Memory management operation 5 drops all references in the middle of a group of pictures. The
// test rewrites the headers so that the numbering after it is valid, then checks that no gap is
// seen and no picture is lost.
TEST(H264Decoder, MemoryResetRestartsFrameNumbering)
{
    Fixture fx(kCavlc);
    ASSERT_TRUE(fx.ok);
    LogCapture log;
    Decoder dec(fx.track.avcc);
    for (size_t i = 0; i < fx.track.samples.size(); i++) {
        Bytes s = fx.track.samples[i];
        if (i == 5) {
            // Frame 5 empties the references and counts as frame_num 0.
            s = rewrite_sample(s, fx.ps, [](SliceHeader &h) {
                // Selects explicit reference marking; the list of operations below is only coded
                // when this flag is set.
                h.adaptive = 1;
                h.mmco = {{5}};
            });
        } else if (i > 5 && i < 10) {
            // Samples 6 to 9 become frame_num 1 to 4, following on from the 0 that sample 5 now
            // counts as. Left at 6, the next picture would look like a gap of five. Sample 10 is
            // an IDR and starts again from 0 unaided.
            s = rewrite_sample(s, fx.ps, [](SliceHeader &h) { h.frame_num -= 5; });
        }
        EXPECT_GE(dec.send(s), 0) << i;
    }
    dec.drain();
    // Taken together with the pts check below, this shows that the reset neither invents pictures
    // nor disturbs the output order.
    EXPECT_FALSE(log.contains("Frame num gap")) << log.text();
    EXPECT_EQ(dec.frames.size(), 30u);
    for (size_t i = 0; i < dec.frames.size(); i++)
        EXPECT_EQ(dec.frames[i].pts, (int64_t)i);
}

// Sends ten 8-bit pictures and then a 10-bit stream to the same decoder without draining in
// between, so the switch has to happen while 8-bit pictures may still be waiting for output.
TEST(H264Decoder, BitDepthChangeRebuildsForTenBits)
{
    Fixture eight(kCavlc), ten("h264-high10.mp4");
    ASSERT_TRUE(eight.ok);
    ASSERT_TRUE(ten.ok);
    LogCapture log(NX_LOG_VERBOSE);
    Decoder dec(eight.track.avcc);
    for (size_t i = 0; i < 10; i++)
        EXPECT_GE(dec.send(eight.track.samples[i]), 0);
    // The decoder was opened with the avcC of the 8-bit fixture, so the 10-bit parameter sets have
    // to arrive inside the stream.
    for (const Bytes &s : with_inband_parameter_sets(ten))
        EXPECT_GE(dec.send(s), 0);
    dec.drain();
    // The sum shows that pictures still waiting at the switch are output and not thrown away with
    // the old setup.
    ASSERT_EQ(dec.frames.size(), 10 + ten.track.samples.size());
    for (size_t i = 0; i < dec.frames.size(); i++)
        EXPECT_EQ(dec.frames[i].pixfmt, i < 10 ? "yuv420p" : "yuv420p10le") << i;
    EXPECT_TRUE(log.contains("Reinit context to 320x240, pix_fmt: yuv420p10le\n"));
    EXPECT_EQ(dec.ctx()->pix_fmt, NX_PIX_FMT_YUV420P10LE);
}

// An Annex B packet with parameter sets and one slice header per entry of
// headers (each slice's data is a single stop bit): the frame level needs
// no more to start pictures.
Bytes synthetic_packet(const SpsFields &sps, const PpsFields &pps,
                       const std::vector<SliceHeader> &headers)
{
    // The sets are also decoded into a store of their own, because write_slice needs them: fields
    // such as frame_num have a width that the SPS decides.
    KRH264ParamSetStore ps{};
    RbspUnit su(make_sps(sps)), pu(make_pps(pps));
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns Bytes.
    EXPECT_EQ(kr_h264_decode_sps(&su.gb, nullptr, &ps, 0), 0);
    EXPECT_EQ(kr_h264_decode_pps(&pu.gb, nullptr, &ps, pu.bits), 0);
    // The local decoding above reads the plain payload, while the packet needs the escaped form,
    // in which no start code can appear inside a unit.
    NalUnits units{escape_rbsp(make_sps(sps)), escape_rbsp(make_pps(pps))};
    for (const SliceHeader &h : headers)
        units.push_back(write_slice(h, BitString("1"), ps));
    // Must come after the last write_slice, which still reads the sets.
    kr_h264_free_param_sets(&ps);
    return join_annexb(units);
}

// Builds an intra slice header of an IDR picture. Two IDR pictures in a row must have different
// idr_pic_id values, or their slices would count as parts of one picture.
SliceHeader idr_slice(uint32_t idr_pic_id)
{
    SliceHeader h;
    // An IDR picture is always a reference, so this must not be zero.
    h.nal_ref_idc = 3;
    h.nal_type = 5;
    h.slice_type = 7;
    h.idr_pic_id = idr_pic_id;
    return h;
}

TEST(H264Decoder, RefusedAspectRatioDoesNotRebuildEveryPicture)
{
    SpsFields sps;
    sps.vui = true;
    // 255 means that the ratio is written out in full, as the two numbers below.
    sps.aspect_ratio_idc = 255;
    sps.sar[0] = 1;
    sps.sar[1] = 65535; // narrows 320 samples to nothing: refused
    LogCapture log;
    // Opened without an avcC, since each packet is Annex B and brings its own parameter sets.
    Decoder dec({});
    // The ids 0, 1 and 2 make three separate pictures, each sent with the same SPS again.
    for (uint32_t i = 0; i < 3; i++)
        dec.send(synthetic_packet(sps, PpsFields{}, {idr_slice(i)}));
    int rebuilds = 0;
    // rfind from position 0 can only match at the start of the text, so this counts the entries
    // that begin with these words.
    for (const LogEntry &e : log.entries())
        rebuilds += e.text.rfind("Reinit context", 0) == 0;
    // The one rebuild is the first setup. The context ends up with a ratio of 0, so a check that
    // compared it with the 1:65535 of the SPS would find a change at every picture.
    EXPECT_EQ(rebuilds, 1) << log.text();
    EXPECT_EQ(dec.ctx()->sample_aspect_ratio.num, 0);
}

TEST(H264DecoderInit, ErrorResilienceWithSliceThreads)
{
    struct Case {
        // Null leaves the option out, so that the decoder picks the value itself.
        const char *enable_er;
        int expected;
        bool warned;
    };
    for (const Case &c : {Case{nullptr, 0, false}, Case{"1", 1, true}}) {
        LogCapture log(NX_LOG_WARNING);
        std::vector<std::pair<std::string, std::string>> opts = {{"threads", "2"},
                                                                 {"thread_type", "slice"}};
        if (c.enable_er)
            opts.push_back({"enable_er", c.enable_er});
        Decoder dec({}, opts);
        ASSERT_EQ(dec.open_result, 0);
        // Without slice threading really in use, the checks below would say nothing about it.
        ASSERT_EQ(dec.ctx()->active_thread_type, NX_THREAD_SLICE);
        // Left to itself, the option resolves to 0 under slice threads; an explicit 1 is kept, but
        // with a warning.
        EXPECT_EQ(dec.priv()->enable_er, c.expected);
        EXPECT_EQ(log.contains("Error resilience with slice threads is enabled."), c.warned);
    }
    // Without slice threads nothing resolves the option, and it keeps its value of -1.
    Decoder single({});
    EXPECT_EQ(single.priv()->enable_er, -1);
}

SpsFields interlaced_sps()
{
    SpsFields sps;
    sps.frame_mbs_only = 0;
    // With frame_mbs_only at 0 a map unit covers two macroblock rows: 8 * 2 * 16 = 256 lines.
    sps.map_height = 8; // 16 macroblock rows
    return sps;
}

// Starts from the IDR header and so stays an intra reference slice, even when nal_type makes it a
// non-IDR one.
SliceHeader field_slice(int nal_type, uint32_t frame_num, int bottom)
{
    SliceHeader h = idr_slice(0);
    h.nal_type = nal_type;
    h.frame_num = frame_num;
    h.field_pic = 1;
    h.bottom_field = bottom;
    return h;
}

// A top field and then a bottom field with the same frame_num form one picture. The second may be
// a plain non-IDR slice, as the standard allows for the second field of an IDR picture.
TEST(H264Decoder, FieldsPairIntoOneFrame)
{
    LogCapture log(NX_LOG_QUIET);
    Decoder dec({});
    KRH264Context *h = dec.priv();
    dec.send(synthetic_packet(interlaced_sps(), PpsFields{}, {field_slice(5, 0, 0)}));
    ASSERT_TRUE(h->first_field_pending);
    KRH264Picture *first = h->cur_pic_ptr;
    dec.send(synthetic_packet(interlaced_sps(), PpsFields{}, {field_slice(1, 0, 1)}));
    EXPECT_FALSE(h->first_field_pending);
    // The second field must go into the picture the first one opened, not into a new one.
    EXPECT_EQ(h->cur_pic_ptr, first);
    // A field_poc still at INT_MAX would mean that this field never got its order count.
    EXPECT_NE(first->field_poc[0], INT_MAX);
    EXPECT_NE(first->field_poc[1], INT_MAX);
    dec.drain();
    ASSERT_EQ(dec.frames.size(), 1u);
    EXPECT_EQ(dec.frames[0].height, 256);
    EXPECT_TRUE(dec.frames[0].flags & NX_FRAME_FLAG_INTERLACED);
}

// Two top fields cannot form a frame. The second one opens a new picture, which then waits for its
// own bottom field, and the first is counted as unpaired.
TEST(H264Decoder, SecondTopFieldAbandonsTheFirst)
{
    LogCapture log(NX_LOG_QUIET);
    Decoder dec({});
    KRH264Context *h = dec.priv();
    dec.send(synthetic_packet(interlaced_sps(), PpsFields{}, {field_slice(5, 0, 0)}));
    KRH264Picture *first = h->cur_pic_ptr;
    dec.send(synthetic_packet(interlaced_sps(), PpsFields{}, {field_slice(1, 1, 0)}));
    EXPECT_TRUE(h->first_field_pending);
    // The old pointer is only compared, never followed, as its picture may have been given up by
    // now.
    EXPECT_NE(h->cur_pic_ptr, first);
    EXPECT_EQ(h->unpaired_field_count, 1);
}

TEST(H264Decoder, FlushDropsAWaitingFirstField)
{
    Decoder dec({});
    ASSERT_EQ(dec.open_result, 0);
    dec.send(synthetic_packet(interlaced_sps(), PpsFields{}, {field_slice(5, 0, 0)}));
    KRH264Context *h = dec.priv();
    // Makes sure that there is a field to drop, since the checks after the flush would otherwise
    // pass for nothing.
    ASSERT_TRUE(h->first_field_pending);
    ASSERT_NE(h->cur_pic_ptr, nullptr);
    // Flushing comes before draining, so the lone field has to be gone by then instead of coming
    // out as a picture.
    nx_codec_flush(dec.ctx());
    EXPECT_EQ(h->first_field_pending, 0);
    EXPECT_EQ(h->cur_pic_ptr, nullptr);
    dec.drain();
    EXPECT_TRUE(dec.frames.empty());
}

} // namespace

namespace {

struct FormatCase {
    const char *name;
    int depth, chroma_format_idc, range, colorspace;
    const char *expected; // null: refused
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class H264PixelFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(H264PixelFormat, ByDepthChromaRangeAndMatrix)
{
    const FormatCase &c = GetParam();
    // make_unique zeroes the struct, so only the two fields set below differ from zero.
    auto sps = std::make_unique<KRH264SPS>();
    sps->bit_depth_luma = c.depth;
    sps->chroma_format_idc = c.chroma_format_idc;
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    // Range and matrix are read from the codec context, whereas depth and chroma layout come from
    // the SPS.
    avctx->color_range = c.range;
    avctx->colorspace = c.colorspace;
    LogCapture log(NX_LOG_ERROR);
    const int fmt = kr_h264_select_pixel_format(avctx, sps.get(), 1);
    if (c.expected) {
        ASSERT_GE(fmt, 0);
        EXPECT_STREQ(nx_get_pix_fmt_name(fmt), c.expected);
    } else {
        EXPECT_EQ(fmt, NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("Unsupported bit depth " + std::to_string(c.depth) + "\n"));
    }
    nx_codec_context_free(&avctx);
}

// Full range changes the format only at 8 bits: TenBit420 has it too and still expects the plain
// yuv420p10le. Gray maps to yuv420p, the RGB matrix with 4:4:4 gives gbrp, and depths 11 and 13
// are refused.
const FormatCase kFormats[] = {
    {"Yuv420", 8, 1, NXCOL_RANGE_MPEG, 2, "yuv420p"},
    {"Gray", 8, 0, NXCOL_RANGE_MPEG, 2, "yuv420p"},
    {"FullRange420", 8, 1, NXCOL_RANGE_JPEG, 2, "yuvj420p"},
    {"FullRange444", 8, 3, NXCOL_RANGE_JPEG, 2, "yuvj444p"},
    {"Rgb444", 8, 3, NXCOL_RANGE_MPEG, NXCOL_SPC_RGB, "gbrp"},
    {"TenBit420", 10, 1, NXCOL_RANGE_JPEG, 2, "yuv420p10le"},
    {"NineBit422", 9, 2, NXCOL_RANGE_MPEG, 2, "yuv422p9le"},
    {"TwelveBitRgb", 12, 3, NXCOL_RANGE_MPEG, NXCOL_SPC_RGB, "gbrp12le"},
    {"FourteenBit444", 14, 3, NXCOL_RANGE_MPEG, 1, "yuv444p14le"},
    {"ElevenBits", 11, 1, NXCOL_RANGE_MPEG, 2, nullptr},
    {"ThirteenBits", 13, 1, NXCOL_RANGE_MPEG, 2, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, H264PixelFormat, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace

namespace {

struct SizeCase {
    const char *requested;
    int width, height;        // the codec context's display size after the picture start
    int crop_right, crop_bottom;
    bool kept;                // the request stays set
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.requested; }

class H264RequestedSize : public ::testing::TestWithParam<SizeCase> {};

// A 1920x1088 stream cropped to 1920x1080.
TEST_P(H264RequestedSize, HonouredWithinTheSameMacroblockSize)
{
    const SizeCase &c = GetParam();
    SpsFields sps;
    // 120 * 16 = 1920 samples across and 68 * 16 = 1088 lines.
    sps.mb_width = 120;
    sps.map_height = 68;
    sps.crop = true;
    sps.crop_lrtb[3] = 4; // in chroma rows: 8 lines
    Decoder dec({}, {{"video_size", c.requested}});
    ASSERT_EQ(dec.open_result, 0);
    LogCapture log(NX_LOG_QUIET);
    dec.send(synthetic_packet(sps, PpsFields{}, {idr_slice(0)}));
    EXPECT_EQ(dec.ctx()->width, c.width);
    EXPECT_EQ(dec.ctx()->height, c.height);
    EXPECT_EQ(dec.ctx()->coded_width, 1920);
    EXPECT_EQ(dec.ctx()->coded_height, 1088);
    // The crop is what is left between coded and display size: for 1910x1080 that is 10 columns
    // and 8 lines.
    EXPECT_EQ(dec.priv()->crop_right, c.crop_right);
    EXPECT_EQ(dec.priv()->crop_bottom, c.crop_bottom);
    // A request that does not fit is cleared, so it is not tried again at later pictures.
    EXPECT_EQ(dec.priv()->requested_width != 0, c.kept);
}

// A request is kept if it rounds up to the coded size in whole macroblocks. 1910 rounds up to 1920
// and is kept; 1900 gives 1904 and 1930 gives 1936, so both fall back to the crop in the SPS.
const SizeCase kSizes[] = {
    {"1920x1080", 1920, 1080, 0, 8, true},
    {"1910x1080", 1910, 1080, 10, 8, true},
    {"1900x1080", 1920, 1080, 0, 8, false},
    {"1930x1080", 1920, 1080, 0, 8, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, H264RequestedSize, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase> &i) {
                             // Test names allow no punctuation but underscores, and 1920x1080
                             // becomes Size1920_1080.
                             std::string n = i.param.requested;
                             for (char &ch : n)
                                 if (ch == 'x')
                                     ch = '_';
                             return "Size" + n;
                         });

} // namespace
