/*
 * Checks how the configuration record for VP9 is derived from codec parameters, an optional frame
 * rate and the optional first bytes of a frame, and how it is laid out when written. params()
 * gives a baseline that each test alters, and frame_header() and key_frame() assemble frame starts
 * bit by bit. Both feed features(), which runs the derivation without a log context and returns
 * the record. Tests that look for messages call the function themselves with a LogOwner and a
 * LogCapture alive around the call. The writer is run through write_to_bytes(), so its result and
 * its output can be compared together.
 */
#include "libnxformat/vpcc.h"

#include <gtest/gtest.h>

#include "libnxcodec/codec_desc.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/pixfmt.h"
#include "record_builder.h"
#include "tests/support/log_capture.h"

namespace {

const NXClass kLogClass = {.class_name = "vpcc test", .item_name = nx_default_item_name};
// Serves as a log context: an object that begins with a pointer to its class.
struct LogOwner {
    const NXClass *cls = &kLogClass;
};

// Parameters of an 8-bit 4:2:0 1080p stream with nothing else set.
NXCodecParameters params(int format = NX_PIX_FMT_YUV420P)
{
    NXCodecParameters par{};
    par.format = format;
    par.width = 1920;
    par.height = 1080;
    // Unknown profile and level make the function derive both. The zero left by the initialiser
    // would not do, since 0 is a real profile.
    par.profile = NX_PROFILE_UNKNOWN;
    par.level = NX_LEVEL_UNKNOWN;
    par.color_primaries = 2;
    par.color_trc = 2;
    par.color_space = 2;
    return par;
}

KRVPCC features(const NXCodecParameters &par, const Bytes &frame = {},
                const NXRational *rate = nullptr, int expect = 0)
{
    // Every field starts at -1, so one that the function leaves unset cannot pass for a valid 0.
    // An empty frame is handed over as a null pointer with size 0.
    KRVPCC v{-1, -1, -1, -1, -1};
    EXPECT_EQ(kr_isom_get_vpcc_features(nullptr, &par, frame.empty() ? nullptr : frame.data(),
                                        (int)frame.size(), rate, &v),
              expect);
    return v;
}

// The start of a VP9 uncompressed frame header.
struct FrameSpec {
    int marker = 2;
    // Profile 2 by default because its header carries the depth bit; profiles 0 and 1 are 8-bit
    // without one.
    int profile = 2;
    int show_existing = 0;
    int frame_type = 0; // 0 key frame
    int show_frame = 1;
    int error_resilient = 0;
    int intra_only = 0;
    uint32_t sync = 0x498342;
    // 0 means 10 bits and 1 means 12.
    int ten_or_twelve = 0;
};

Bytes frame_header(const FrameSpec &f)
{
    BitBuilder b;
    // The low bit of the profile comes first: profile 1 is written 1, 0 and profile 2 is written
    // 0, 1.
    b.put(f.marker, 2).put(f.profile & 1, 1).put(f.profile >> 1, 1);
    // Profile 3 is followed by a reserved zero bit, which moves all later fields by one.
    if (f.profile == 3)
        b.put(0, 1);
    b.put(f.show_existing, 1).put(f.frame_type, 1).put(f.show_frame, 1).put(f.error_resilient, 1);
    if (f.frame_type) {
        // The two bits after this one exist only without error resilience. The sync code therefore
        // starts at bit 11 in a plain intra-only frame and at bit 9 in a resilient one, against
        // bit 8 in a key frame of profiles 0 to 2.
        b.put(f.intra_only, 1);
        if (!f.error_resilient)
            b.put(0, 2);
    }
    // The depth bit is put for every profile, even for 0 and 1, where a reader must take the depth
    // as 8 without it.
    b.put(f.sync, 24).put(f.ten_or_twelve, 1).align();
    return b.bytes;
}

// A whole key frame header up to its colour configuration, as an encoder
// writes it.
struct KeyFrame {
    int profile = 0;
    // Reaches the header only in profiles 2 and 3, as one bit that tells 10 from 12.
    int bitdepth = 8;
    int colour_space = 2; // BT.709; 7 is RGB
    int full_range = 0;
    // Written only in profiles 1 and 3 and not for RGB; profiles 0 and 2 imply 4:2:0. The pair 1,
    // 1 is 4:2:0, 1, 0 is 4:2:2 and 0, 0 is 4:4:4.
    int shift_x = 1, shift_y = 1;
};

Bytes key_frame(const KeyFrame &k)
{
    BitBuilder b;
    b.put(2, 2).put(k.profile & 1, 1).put(k.profile >> 1, 1);
    if (k.profile == 3)
        b.put(0, 1);
    b.put(0, 1).put(0, 1).put(1, 1).put(0, 1); // not an existing frame; key, shown, not resilient
    b.put(0x498342, 24);
    if (k.profile >= 2)
        b.put(k.bitdepth == 12, 1);
    b.put(k.colour_space, 3);
    // RGB has neither range nor shift bits, since it implies full range and 4:4:4. In the odd
    // profiles only the reserved zero bit remains.
    if (k.colour_space != 7) {
        b.put(k.full_range, 1);
        if (k.profile == 1 || k.profile == 3)
            b.put(k.shift_x, 1).put(k.shift_y, 1).put(0, 1);
    } else if (k.profile == 1 || k.profile == 3) {
        b.put(0, 1);
    }
    // Sixteen ones make a reader that takes a bit too many see a 1 instead of zero padding.
    b.put(0xffff, 16).align(); // the frame size follows
    return b.bytes;
}

} // namespace

TEST(Vpcc, LevelFromPictureSizeAndRate)
{
    struct Case {
        int width, height;
        NXRational rate; // den 0: none
        int level;
    };
    // The level is ten times its usual number, so 41 is level 4.1. Without a rate the picture size
    // decides alone. With one, the samples per second count too: 1920x1080 has 2073600 samples,
    // which makes 62208000 a second at 30 and still fits 40, but 124416000 at 60 and needs 41. A
    // size or rate beyond the highest level, or an empty picture, gives 0.
    const Case cases[] = {
        {1920, 1080, {0, 0}, 40},  {3840, 2160, {0, 0}, 50}, {7680, 4320, {0, 0}, 60},
        {8192, 8192, {0, 0}, 0},   {0, 1080, {0, 0}, 0},     {176, 144, {15, 1}, 10},
        {1920, 1080, {30, 1}, 40}, {1920, 1080, {60, 1}, 41}, {3840, 2160, {60, 1}, 51},
        {3840, 2160, {120, 1}, 52}, {7680, 4320, {60, 1}, 61}, {7680, 4320, {240, 1}, 0},
        {1920, 1080, {30, 0}, 40},
    };
    for (const Case &c : cases) {
        NXCodecParameters par = params();
        par.width = c.width;
        par.height = c.height;
        // Only {0, 0} becomes a null pointer. {30, 0} is passed on, to check that a zero
        // denominator is treated like no rate and not divided by.
        KRVPCC v = features(par, {}, c.rate.den || c.rate.num ? &c.rate : nullptr);
        EXPECT_EQ(v.level, c.level) << c.width << "x" << c.height << "@" << c.rate.num;
    }

    NXCodecParameters par = params();
    par.level = 31;
    // A level given in the parameters is taken over as it is; the size alone would have led to 40.
    EXPECT_EQ(features(par).level, 31);
}

TEST(Vpcc, ChromaSubsamplingFromPixelFormatAndLocation)
{
    struct Case {
        int format;
        int location;
        int code;
    };
    // Only 4:2:0 has two codes, told apart by the chroma location: left gives 0, while unspecified
    // and top-left give 1. The 4:2:2 and 4:4:4 rows use the left location as well, which must not
    // turn them into 0.
    const Case cases[] = {
        {NX_PIX_FMT_YUV420P, NXCHROMA_LOC_LEFT, 0},
        {NX_PIX_FMT_YUV420P, NXCHROMA_LOC_UNSPECIFIED, 1},
        {NX_PIX_FMT_YUV420P, NXCHROMA_LOC_TOPLEFT, 1},
        {NX_PIX_FMT_YUV422P, NXCHROMA_LOC_LEFT, 2},
        {NX_PIX_FMT_YUV444P, NXCHROMA_LOC_LEFT, 3},
    };
    for (const Case &c : cases) {
        NXCodecParameters par = params(c.format);
        par.chroma_location = c.location;
        EXPECT_EQ(features(par).chroma_subsampling, c.code) << c.format << "/" << c.location;
    }
}

TEST(Vpcc, RefusesFormatsOutsideTheTable)
{
    LogOwner ctx_anchor;
    // Both formats have a descriptor, but their chroma shifts, a quarter of the width and half of
    // the height alone, match none of the record's codes.
    for (int format : {NX_PIX_FMT_YUV411P, NX_PIX_FMT_YUV440P}) {
        LogCapture log;
        NXCodecParameters par = params(format);
        KRVPCC v{};
        EXPECT_EQ(kr_isom_get_vpcc_features(&ctx_anchor, &par, nullptr, 0, nullptr, &v),
                  NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("Unsupported pixel format (" + std::to_string(format) + ")\n"));
    }

    // No descriptor: both the depth and the shift query complain.
    LogCapture log;
    // A value past the last format, so that looking up its descriptor fails.
    NXCodecParameters par = params(NX_PIX_FMT_NB + 5);
    KRVPCC v{};
    EXPECT_EQ(kr_isom_get_vpcc_features(&ctx_anchor, &par, nullptr, 0, nullptr, &v),
              NXERROR_INVALIDDATA);
    int count = 0;
    for (const LogEntry &e : log.entries())
        count += e.level == NX_LOG_ERROR &&
                 e.text.find("Unsupported pixel format") != std::string::npos;
    EXPECT_EQ(count, 2);

    // Without a log context nothing is logged.
    LogCapture quiet;
    // The parameters are the same as in the call above, so the missing context is the only
    // difference.
    EXPECT_EQ(kr_isom_get_vpcc_features(nullptr, &par, nullptr, 0, nullptr, &v),
              NXERROR_INVALIDDATA);
    EXPECT_FALSE(quiet.contains("Unsupported pixel format"));
}

TEST(Vpcc, ProfileDerivedFromDepthAndSubsampling)
{
    struct Case {
        int format;
        int profile, bitdepth;
    };
    // Two questions settle the profile: 8 bits or more, and 4:2:0 or not. 8-bit gives 0 for 4:2:0
    // and 1 otherwise; deeper formats give 2 for 4:2:0 and 3 otherwise.
    const Case cases[] = {
        {NX_PIX_FMT_YUV420P, 0, 8},     {NX_PIX_FMT_YUV444P, 1, 8},
        {NX_PIX_FMT_YUV420P10LE, 2, 10}, {NX_PIX_FMT_YUV422P10LE, 3, 10},
        {NX_PIX_FMT_YUV444P12LE, 3, 12},
    };
    for (const Case &c : cases) {
        KRVPCC v = features(params(c.format));
        EXPECT_EQ(v.profile, c.profile) << c.format;
        EXPECT_EQ(v.bitdepth, c.bitdepth) << c.format;
    }
}

TEST(Vpcc, FrameHeaderGivesProfileAndDepth)
{
    struct Case {
        const char *name;
        FrameSpec frame;
        int format;
        int profile, bitdepth;
    };
    // Applies a change to a default FrameSpec, so that each case spells out only what sets it
    // apart from a shown 10-bit key frame of profile 2.
    auto frame = [](auto set) {
        FrameSpec f;
        set(f);
        return f;
    };
    // A valid marker is enough for the frame's profile to replace the derived one. The depth is
    // replaced only if the reading gets past the sync code; otherwise the depth of the pixel
    // format stays. That is why some rows pair a profile with a depth it would not have in a real
    // stream, such as 1 with 10.
    const Case cases[] = {
        {"12-bit key frame over a 10-bit format",
         frame([](FrameSpec &f) { f.ten_or_twelve = 1; }), NX_PIX_FMT_YUV420P10LE, 2, 12},
        {"10-bit key frame over an 8-bit format", frame([](FrameSpec &) {}),
         NX_PIX_FMT_YUV420P, 2, 10},
        {"profile 1 key frame", frame([](FrameSpec &f) { f.profile = 1; }),
         NX_PIX_FMT_YUV420P10LE, 1, 8},
        {"reserved profile bit", frame([](FrameSpec &f) { f.profile = 3; }),
         NX_PIX_FMT_YUV420P, 3, 10},
        {"bad marker leaves the derivation", frame([](FrameSpec &f) { f.marker = 1; }),
         NX_PIX_FMT_YUV420P10LE, 2, 10},
        {"visible inter frame stops after the profile",
         frame([](FrameSpec &f) {
             f.profile = 1;
             f.frame_type = 1;
         }),
         NX_PIX_FMT_YUV420P10LE, 1, 10},
        {"shown existing frame stops after the profile",
         frame([](FrameSpec &f) {
             f.profile = 0;
             f.show_existing = 1;
         }),
         NX_PIX_FMT_YUV420P10LE, 0, 10},
        {"bad sync code keeps the format's depth",
         frame([](FrameSpec &f) {
             // The last bit of the sync code is wrong, so the 12-bit flag behind it must be
             // ignored.
             f.sync = 0x498343;
             f.ten_or_twelve = 1;
         }),
         NX_PIX_FMT_YUV420P10LE, 2, 10},
        {"hidden intra-only frame of profile 0 is 8-bit",
         frame([](FrameSpec &f) {
             // The profile has no depth bit, so 8 replaces the 10 bits of the format.
             f.profile = 0;
             f.frame_type = 1;
             f.show_frame = 0;
             f.intra_only = 1;
         }),
         NX_PIX_FMT_YUV420P10LE, 0, 8},
        {"hidden error-resilient intra-only frame of profile 2",
         frame([](FrameSpec &f) {
             f.frame_type = 1;
             f.show_frame = 0;
             f.intra_only = 1;
             // Leaves out the two bits before the sync code. A reader that still skipped them
             // would miss the code and report the format's 8 bits instead of 12.
             f.error_resilient = 1;
             f.ten_or_twelve = 1;
         }),
         NX_PIX_FMT_YUV420P, 2, 12},
    };
    for (const Case &c : cases) {
        KRVPCC v = features(params(c.format), frame_header(c.frame));
        EXPECT_EQ(v.profile, c.profile) << c.name;
        EXPECT_EQ(v.bitdepth, c.bitdepth) << c.name;
    }

    // A known profile means the frame is not looked at.
    NXCodecParameters par = params(NX_PIX_FMT_YUV420P10LE);
    par.profile = 2;
    KRVPCC v = features(par, frame_header(frame([](FrameSpec &f) { f.ten_or_twelve = 1; })));
    // The header says 12 bits, so 10 shows that the depth came from the pixel format.
    EXPECT_EQ(v.bitdepth, 10);

    // Bits beyond the given bytes read as zero: a header cut inside the sync
    // code gives the profile only.
    Bytes cut = frame_header(FrameSpec{});
    // The first byte holds marker, profile and flags, the second only 0x49 of the sync code. The
    // zeros read after it cannot complete the code.
    cut.resize(2);
    v = features(params(NX_PIX_FMT_YUV420P), cut);
    EXPECT_EQ(v.profile, 2);
    // The whole header would have given 10.
    EXPECT_EQ(v.bitdepth, 8);
}

TEST(Vpcc, RefusesUnusableFrameBytes)
{
    NXCodecParameters par = params();
    KRVPCC v{};
    // A size without data is refused, not taken for a missing frame.
    EXPECT_EQ(kr_isom_get_vpcc_features(nullptr, &par, nullptr, 4, nullptr, &v),
              NXERROR_INVALIDDATA);
    const uint8_t byte = 0x80;
    // Only one byte lies behind the pointer, so the size has to be refused before anything is
    // read. In bits it is 2147483136, just under the limit of a 32-bit int.
    EXPECT_EQ(kr_isom_get_vpcc_features(nullptr, &par, &byte, 268435392, nullptr, &v),
              NXERROR_INVALIDDATA);
    EXPECT_EQ(kr_isom_get_vpcc_features(nullptr, &par, &byte, -1, nullptr, &v),
              NXERROR_INVALIDDATA);
}

TEST(Vpcc, WritesRecord)
{
    NXCodecParameters par = params();
    par.profile = 0;
    par.color_range = NXCOL_RANGE_MPEG;
    par.color_primaries = par.color_trc = par.color_space = 1;
    WriteResult w = write_to_bytes(
        [&](NXIOContext *pb) { return kr_isom_write_vpcc(nullptr, pb, nullptr, 0, &par); });
    EXPECT_EQ(w.ret, 0);
    // Version 1 and three zero flag bytes, profile 0, level 0x28 = 40, a packed byte, the three
    // colour codes, and a 16-bit zero length of initialisation data. The packed byte is depth << 4
    // | chroma << 1 | range: 8 << 4 | 1 << 1 | 0 = 0x82.
    EXPECT_EQ(w.out, (Bytes{0x01, 0, 0, 0, 0x00, 0x28, 0x82, 0x01, 0x01, 0x01, 0x00, 0x00}));

    struct Case {
        int location, range;
        uint8_t byte6;
    };
    // All rows are 10-bit, so the upper half is 0xa. Top-left with full range gives 10 << 4 | 1 <<
    // 1 | 1 = 0xa3, and an unspecified range counts as limited.
    const Case cases[] = {
        {NXCHROMA_LOC_LEFT, NXCOL_RANGE_MPEG, 0xa0},
        {NXCHROMA_LOC_UNSPECIFIED, NXCOL_RANGE_UNSPECIFIED, 0xa2},
        {NXCHROMA_LOC_LEFT, NXCOL_RANGE_JPEG, 0xa1},
        {NXCHROMA_LOC_TOPLEFT, NXCOL_RANGE_JPEG, 0xa3},
    };
    for (const Case &c : cases) {
        NXCodecParameters p10 = params(NX_PIX_FMT_YUV420P10LE);
        p10.chroma_location = c.location;
        p10.color_range = c.range;
        w = write_to_bytes(
            [&](NXIOContext *pb) { return kr_isom_write_vpcc(nullptr, pb, nullptr, 0, &p10); });
        ASSERT_EQ(w.ret, 0);
        ASSERT_EQ(w.out.size(), 12u);
        EXPECT_EQ(w.out[4], 2);
        EXPECT_EQ(w.out[6], c.byte6);
    }

    NXCodecParameters bad = params(NX_PIX_FMT_YUV411P);
    w = write_to_bytes(
        [&](NXIOContext *pb) { return kr_isom_write_vpcc(nullptr, pb, nullptr, 0, &bad); });
    EXPECT_EQ(w.ret, NXERROR_INVALIDDATA);
    // The features must be worked out before the first byte goes out, so that a refusal leaves no
    // partial record.
    EXPECT_TRUE(w.out.empty());
}

// A stream copied without being decoded has no pixel format: its key frame
// gives depth, chroma subsampling and range.
TEST(Vpcc, KeyFrameStandsInForAnUnknownPixelFormat)
{
    struct Case {
        const char *name;
        KeyFrame frame;
        int chroma_location;
        int range;
        // In the order profile, level, depth, chroma code, full range flag.
        KRVPCC want;
    };
    // Chroma location and range come from the parameters where they are set. The frame's range
    // flag counts only while theirs is unspecified, and the location only chooses between the two
    // 4:2:0 codes. The level is 40 throughout, since the picture size still comes from the
    // parameters.
    const Case cases[] = {
        {"8-bit 4:2:0", {}, NXCHROMA_LOC_UNSPECIFIED, NXCOL_RANGE_UNSPECIFIED,
         {0, 40, 8, KR_VPCC_420_COLLOCATED, 0}},
        {"8-bit 4:2:0, chroma between rows", {}, NXCHROMA_LOC_LEFT, NXCOL_RANGE_UNSPECIFIED,
         {0, 40, 8, KR_VPCC_420_VERTICAL, 0}},
        {"full range said by the frame", {.full_range = 1}, NXCHROMA_LOC_UNSPECIFIED,
         NXCOL_RANGE_UNSPECIFIED, {0, 40, 8, KR_VPCC_420_COLLOCATED, 1}},
        {"the parameters' range wins", {.full_range = 1}, NXCHROMA_LOC_UNSPECIFIED,
         NXCOL_RANGE_MPEG, {0, 40, 8, KR_VPCC_420_COLLOCATED, 0}},
        {"8-bit 4:4:4", {.profile = 1, .shift_x = 0, .shift_y = 0}, NXCHROMA_LOC_UNSPECIFIED,
         NXCOL_RANGE_UNSPECIFIED, {1, 40, 8, KR_VPCC_444, 0}},
        {"8-bit 4:2:2", {.profile = 1, .shift_x = 1, .shift_y = 0}, NXCHROMA_LOC_UNSPECIFIED,
         NXCOL_RANGE_UNSPECIFIED, {1, 40, 8, KR_VPCC_422, 0}},
        {"10-bit 4:2:0", {.profile = 2, .bitdepth = 10}, NXCHROMA_LOC_UNSPECIFIED,
         NXCOL_RANGE_UNSPECIFIED, {2, 40, 10, KR_VPCC_420_COLLOCATED, 0}},
        {"12-bit 4:4:4", {.profile = 3, .bitdepth = 12, .shift_x = 0, .shift_y = 0},
         NXCHROMA_LOC_UNSPECIFIED, NXCOL_RANGE_UNSPECIFIED, {3, 40, 12, KR_VPCC_444, 0}},
        {"RGB is 4:4:4 at full range", {.profile = 1, .colour_space = 7},
         NXCHROMA_LOC_UNSPECIFIED, NXCOL_RANGE_UNSPECIFIED, {1, 40, 8, KR_VPCC_444, 1}},
    };
    for (const Case &c : cases) {
        NXCodecParameters par = params(NX_PIX_FMT_NONE);
        par.chroma_location = c.chroma_location;
        par.color_range = c.range;
        LogCapture log;
        const KRVPCC v = features(par, key_frame(c.frame));
        EXPECT_EQ(v.profile, c.want.profile) << c.name;
        EXPECT_EQ(v.level, c.want.level) << c.name;
        EXPECT_EQ(v.bitdepth, c.want.bitdepth) << c.name;
        EXPECT_EQ(v.chroma_subsampling, c.want.chroma_subsampling) << c.name;
        EXPECT_EQ(v.full_range_flag, c.want.full_range_flag) << c.name;
        EXPECT_FALSE(log.contains("Unsupported pixel format")) << c.name;
    }

    // The record written from it.
    NXCodecParameters par = params(NX_PIX_FMT_NONE);
    par.color_primaries = par.color_trc = par.color_space = 6;
    const Bytes frame = key_frame({.profile = 3, .bitdepth = 12, .shift_x = 0, .shift_y = 0});
    WriteResult w = write_to_bytes([&](NXIOContext *pb) {
        return kr_isom_write_vpcc(nullptr, pb, frame.data(), (int)frame.size(), &par);
    });
    EXPECT_EQ(w.ret, 0);
    // The packed byte is 12 << 4 | 3 << 1 | 0 = 0xc6: 12 bits, 4:4:4, limited range.
    EXPECT_EQ(w.out, (Bytes{0x01, 0, 0, 0, 0x03, 0x28, 0xc6, 0x06, 0x06, 0x06, 0x00, 0x00}));

    // 4:4:0 has no code in the record; a frame that is no key frame says
    // nothing of the colours, and the unknown format is refused as before.
    LogOwner ctx_anchor;
    KRVPCC v{};
    // Needs an odd profile, because only those write the shifts.
    const Bytes f440 = key_frame({.profile = 1, .shift_x = 0, .shift_y = 1});
    {
        LogCapture log;
        EXPECT_EQ(kr_isom_get_vpcc_features(&ctx_anchor, &par, f440.data(), (int)f440.size(),
                                            nullptr, &v),
                  NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("has no code in the VP codec configuration record"));
    }
    const Bytes inter = frame_header(FrameSpec{.frame_type = 1});
    {
        LogCapture log;
        EXPECT_EQ(kr_isom_get_vpcc_features(&ctx_anchor, &par, inter.data(), (int)inter.size(),
                                            nullptr, &v),
                  NXERROR_INVALIDDATA);
        // NX_PIX_FMT_NONE is printed as -1.
        EXPECT_TRUE(log.contains("Unsupported pixel format (-1)"));
    }
}
