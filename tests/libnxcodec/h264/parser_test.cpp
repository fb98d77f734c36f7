// The "h264" parser on small made-up streams: access-unit boundaries and
// what it reports per unit.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "libnxcodec/h264/parser.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/mathematics.h"
#include "tests/libnxcodec/h264/syntax.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds tiny H.264 streams bit by bit and runs them through the parser, checking where units are
// cut and which values are reported. SliceFields and make_slice() write a slice header, sei()
// wraps a message, and headers() supplies the SPS and PPS that have to come before a slice can be
// read. ParserOn owns a parser and its codec context: unit() hands over one finished access unit,
// while stream() lets the parser find the boundaries. Parser state lasts as long as the ParserOn,
// and several tests depend on that by sending units in sequence.
struct SliceFields {
    int nal_type = 5;
    int ref_idc = 3;
    int first_mb = 0;
    int slice_type = 7; // I, all slices alike
    int frame_num = 0;
    int poc_lsb = 0;
    int field = 0; // 0 frame, 1 top, 2 bottom (field-coded SPS only)
    bool frame_mbs_only = true;
    bool mmco5 = false;
};

// Writes the header fields in syntax order, as a unit that is not yet escaped. frame_num and
// poc_lsb take four bits, so they must stay below 16, and frame_mbs_only has to agree with the SPS
// in use, or every later field is read from the wrong bit.
Bytes make_slice(const SliceFields &f)
{
    BitString b;
    b.append(f.ref_idc << 5 | f.nal_type, 8);
    b.append_ue(f.first_mb);
    b.append_ue(f.slice_type);
    b.append_ue(0); // pps_id
    b.append(f.frame_num, 4);
    // The field flag is present only when the SPS allows fields, and the bottom flag only when the
    // field flag is set.
    if (!f.frame_mbs_only) {
        b.append(f.field != 0, 1);
        if (f.field)
            b.append(f.field == 2, 1);
    }
    // IDR slices carry an extra id at this point, ahead of the POC bits.
    if (f.nal_type == 5)
        b.append_ue(0);
    b.append(f.poc_lsb, 4);
    if (f.ref_idc && f.nal_type != 5) {
        if (f.slice_type % 5 == 0) {
            b.append(0, 1); // num_ref_idx_active_override_flag
            b.append(0, 1); // ref_pic_list_modification_flag_l0
        }
        b.append(f.mmco5, 1);
        if (f.mmco5)
            b.append_ue(5);
        // After a 5 this zero closes the list of marking operations.
        b.append_ue(0);
    }
    b.append(0x5a5a5a, 24); // stands in for slice data
    return rbsp(b);
}

// The units escaped as they are stored, with four-byte start codes.
Bytes annexb(const std::vector<Bytes> &units)
{
    NalUnits escaped;
    for (const Bytes &u : units)
        escaped.push_back(escape_rbsp(u));
    return join_annexb(escaped);
}

// Type and size are written as one byte each, so both must stay below 255; larger values need
// extension bytes. The final 0x80 is the stop bit with its padding.
Bytes sei(int type, const Bytes &payload)
{
    Bytes b = {0x06, static_cast<uint8_t>(type), static_cast<uint8_t>(payload.size())};
    b.insert(b.end(), payload.begin(), payload.end());
    b.push_back(0x80);
    return b;
}

struct ParserOn {
    NXCodecParserContext *s = nx_parser_init(NX_CODEC_ID_H264);
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    ParserOn()
    {
        avctx->codec_id = NX_CODEC_ID_H264;
        avctx->codec_type = NXMEDIA_TYPE_VIDEO;
    }
    ~ParserOn()
    {
        nx_parser_close(s);
        nx_codec_context_free(&avctx);
    }
    // Both pointers are released in the destructor, so a copy would release them twice.
    ParserOn(const ParserOn &) = delete;
    ParserOn &operator=(const ParserOn &) = delete;

    // One whole access unit.
    void unit(const Bytes &au)
    {
        // The flag stays set on this parser, so a later search for boundaries has to clear it
        // first.
        s->flags |= NX_PARSER_FLAG_COMPLETE_FRAMES;
        PaddedBuffer buf(au);
        const uint8_t *out = nullptr;
        int out_size = 0;
        nx_parser_parse(s, avctx, &out, &out_size, buf.data(), buf.size(), NX_NOPTS_VALUE,
                        NX_NOPTS_VALUE, -1);
        EXPECT_EQ(out_size, buf.size());
    }
    // The two units one after the other come out as they went in.
    void expect_units(const Bytes &first, const Bytes &second)
    {
        Bytes all = first;
        all.insert(all.end(), second.begin(), second.end());
        // Calls into stream(), which needs the complete-frames flag still unset, so it must not
        // follow unit() on the same parser.
        const std::vector<int> sizes = stream(all);
        ASSERT_EQ(sizes.size(), 2u);
        EXPECT_EQ(sizes[0], (int)first.size());
        EXPECT_EQ(sizes[1], (int)second.size());
    }
    // A byte stream, then its end; returns the sizes of the units cut from it.
    std::vector<int> stream(const Bytes &bytes)
    {
        std::vector<int> sizes;
        PaddedBuffer buf(bytes);
        const uint8_t *p = buf.data();
        int left = buf.size();
        for (bool flushing = false;;) {
            const uint8_t *out = nullptr;
            int out_size = 0;
            // A unit is known to be over only when the next one begins, so the last one comes out
            // of the call with null input. That is why the end of the bytes starts the flushing
            // rather than ending the loop.
            const int used = nx_parser_parse(s, avctx, &out, &out_size, flushing ? nullptr : p,
                                             flushing ? 0 : left, NX_NOPTS_VALUE, NX_NOPTS_VALUE,
                                             -1);
            if (out_size)
                sizes.push_back(out_size);
            if (flushing && !out_size)
                break;
            // A call may stop at a unit boundary before using all its input; the rest is offered
            // again.
            p += used;
            left -= used;
            flushing = flushing || !left;
        }
        return sizes;
    }
};

std::vector<Bytes> headers(const SpsFields &sps = SpsFields{}, const PpsFields &pps = PpsFields{})
{
    return {make_sps(sps), make_pps(pps)};
}

// The access unit delimiter (0x09) belongs to the unit it opens, so the cut falls before its
// four-byte start code and the sizes equal those of the two parts.
TEST(H264Parser, DelimiterEndsTheUnitBeforeItsStartCode)
{
    ParserOn r;
    std::vector<Bytes> units = headers();
    units.push_back(make_slice({}));
    const Bytes first = annexb(units);
    SliceFields p;
    p.nal_type = 1;
    p.slice_type = 5;
    p.frame_num = 1;
    p.poc_lsb = 2;
    const Bytes second = annexb({{0x09, 0x10}, make_slice(p)});
    r.expect_units(first, second);
}

TEST(H264Parser, SlicesOfOnePictureStayTogether)
{
    ParserOn r;
    std::vector<Bytes> units = headers();
    SliceFields a;
    units.push_back(make_slice(a));
    // Only the first macroblock differs from the slice before, so this is a further part of the
    // same picture. Slice b starts again at 0 with a new frame_num and opens the next one.
    a.first_mb = 40;
    units.push_back(make_slice(a));
    const Bytes first = annexb(units);
    SliceFields b;
    b.nal_type = 1;
    b.slice_type = 5;
    b.frame_num = 1;
    const Bytes second = annexb({make_slice(b)});
    r.expect_units(first, second);
}

TEST(H264Parser, IntraOnlyStreamHasKeyFramesWithoutIdr)
{
    ParserOn r;
    SliceFields f;
    f.nal_type = 1;
    f.slice_type = 7;
    std::vector<Bytes> units = headers();
    units.push_back(make_slice(f));
    r.unit(annexb(units));
    EXPECT_EQ(r.s->key_frame, 1);
    EXPECT_EQ(r.s->pict_type, 1);

    SpsFields more;
    more.max_num_ref_frames = 2;
    ParserOn q;
    std::vector<Bytes> u2 = headers(more);
    u2.push_back(make_slice(f));
    q.unit(annexb(u2));
    EXPECT_EQ(q.s->key_frame, 0);
}

TEST(H264Parser, UnitWithoutPicture)
{
    ParserOn r;
    LogCapture log;
    const Bytes au = annexb(headers());
    r.unit(au);
    EXPECT_TRUE(log.contains("missing picture in access unit with size " +
                             std::to_string(au.size()) + "\n"));
    log.clear();
    // A unit that starts with the bytes "Q264" may lack a picture without a message, so the same
    // headers behind that prefix stay silent.
    Bytes q = {'Q', '2', '6', '4'};
    q.insert(q.end(), au.begin(), au.end());
    r.unit(q);
    EXPECT_FALSE(log.contains("missing picture"));
}

TEST(H264Parser, SizesFromTheCrop)
{
    ParserOn r;
    SpsFields f;
    f.mb_width = 120;
    f.map_height = 68;
    f.crop = true;
    // Index 3 is the bottom crop, counted in steps of two rows for 4:2:0: 68 * 16 = 1088 coded
    // rows, less 4 * 2, leaves 1080.
    f.crop_lrtb[3] = 4;
    std::vector<Bytes> units = headers(f);
    units.push_back(make_slice({}));
    r.unit(annexb(units));
    EXPECT_EQ(r.s->width, 1920);
    EXPECT_EQ(r.s->height, 1080);
    EXPECT_EQ(r.s->coded_width, 1920);
    EXPECT_EQ(r.s->coded_height, 1088);
    EXPECT_EQ(r.avctx->profile, 100);
    EXPECT_EQ(r.avctx->level, 30);
}

// Headers repeated at every key frame: the same bytes keep what was read,
// new bytes under the same ids are read again (the picture parameter set,
// unchanged itself, then follows the new sequence parameter set).
TEST(H264Parser, RepeatedAndChangedHeadersUnderOneId)
{
    ParserOn r;
    SpsFields big;
    big.mb_width = 120;
    big.map_height = 68;
    SpsFields small;
    small.mb_width = 80;
    small.map_height = 45;
    // Each size comes twice running before it changes, and the first returns at the end, so both
    // the unchanged and the changed path are taken in one parser. 80 by 45 macroblocks are 1280 by
    // 720.
    const struct {
        const SpsFields *sps;
        int width, height;
    } steps[] = {{&big, 1920, 1088}, {&big, 1920, 1088}, {&small, 1280, 720},
                 {&small, 1280, 720}, {&big, 1920, 1088}};
    for (const auto &step : steps) {
        std::vector<Bytes> units = headers(*step.sps);
        units.push_back(make_slice({}));
        r.unit(annexb(units));
        EXPECT_EQ(r.s->width, step.width);
        EXPECT_EQ(r.s->height, step.height);
    }
}

// The format follows from bit depth, chroma type, range and matrix. A full value of -1 leaves the
// VUI out, so range and matrix are not sent at all; 1 selects the YUVJ formats at 8 bits, and
// matrix 0 with 4:4:4 means the planes are GBR.
TEST(H264Parser, PixelFormats)
{
    struct Case {
        int depth, chroma, full, matrix;
        int want;
    };
    const Case cases[] = {
        {8, 1, -1, 2, NX_PIX_FMT_YUV420P},       {8, 1, 1, 2, NX_PIX_FMT_YUVJ420P},
        {8, 2, 1, 2, NX_PIX_FMT_YUVJ422P},       {8, 3, 0, 0, NX_PIX_FMT_GBRP},
        {9, 1, -1, 2, NX_PIX_FMT_YUV420P9LE},    {10, 2, -1, 2, NX_PIX_FMT_YUV422P10LE},
        {10, 3, -1, 2, NX_PIX_FMT_YUV444P10LE},  {12, 1, -1, 2, NX_PIX_FMT_YUV420P12LE},
        {14, 2, -1, 2, NX_PIX_FMT_YUV422P14LE},  {12, 3, 0, 0, NX_PIX_FMT_GBRP12LE},
    };
    for (const Case &c : cases) {
        ParserOn r;
        SpsFields f;
        // Profile 244 permits 4:4:4 and depths up to 14 bits, so one profile serves every case.
        f.profile_idc = 244;
        f.bit_depth = c.depth;
        f.chroma_format_idc = c.chroma;
        f.vui = c.full >= 0;
        f.video_full_range = c.full;
        f.matrix = c.matrix;
        std::vector<Bytes> units = headers(f);
        units.push_back(make_slice({}));
        r.unit(annexb(units));
        EXPECT_EQ(r.s->format, c.want) << c.depth << " " << c.chroma;
    }
}

// The repeat value is the number of field periods shown, less one: 8 shows a frame three times, 6
// - 1 = 5, and 7 twice, 4 - 1 = 3. Values 3 and 4 are two fields, top first (field order 2) and
// bottom first (3); the others count as progressive (1).
TEST(H264Parser, PictureTimingGivesRepeatAndFieldOrder)
{
    struct Case {
        int pic_struct, repeat, field_order;
    };
    const Case cases[] = {{4, 1, 3}, {3, 1, 2}, {8, 5, 1}, {7, 3, 1}, {0, 1, 1}};
    for (const Case &c : cases) {
        ParserOn r;
        SpsFields f;
        f.vui = true;
        f.pic_struct_present = true;
        std::vector<Bytes> units = headers(f);
        BitString pt;
        pt.append(c.pic_struct, 4);
        // Three zero flags are enough for pic_struct 8, which has the most; the last bit is the
        // stop bit and fills the byte.
        pt.append(0, 3); // no clock timestamps
        pt.append(1, 1);
        units.push_back(sei(1, pt.bytes()));
        units.push_back(make_slice({}));
        r.unit(annexb(units));
        EXPECT_EQ(r.s->repeat_pict, c.repeat) << c.pic_struct;
        EXPECT_EQ(r.s->field_order, c.field_order) << c.pic_struct;
        EXPECT_EQ(r.s->picture_structure, 3);
    }
}

TEST(H264Parser, FieldPairs)
{
    ParserOn r;
    SpsFields f;
    f.frame_mbs_only = 0;
    // Map units cover two macroblock rows once fields are allowed, so 8 of them are 16 rows.
    f.map_height = 8;
    std::vector<Bytes> units = headers(f);
    SliceFields top;
    top.frame_mbs_only = false;
    top.field = 1;
    units.push_back(make_slice(top));
    r.unit(annexb(units));
    EXPECT_EQ(r.s->picture_structure, 1);
    EXPECT_EQ(r.s->field_order, 0); // a lone field
    EXPECT_EQ(r.s->repeat_pict, 0);

    // The copy keeps frame_num 0, which makes this the second field of the same frame. Its POC, 1,
    // follows the top field's 0, so the order is top first.
    SliceFields bottom = top;
    bottom.nal_type = 1;
    bottom.slice_type = 5;
    bottom.field = 2;
    bottom.poc_lsb = 1;
    r.unit(annexb({make_slice(bottom)}));
    EXPECT_EQ(r.s->picture_structure, 2);
    EXPECT_EQ(r.s->field_order, 2); // top first
}

// An SPS with timing: time_scale ticks of one unit a second.
SpsFields timed_sps(int time_scale)
{
    SpsFields f;
    f.vui = true;
    f.num_units_in_tick = 1;
    f.time_scale = time_scale;
    return f;
}

// The version note of an encoder whose timing counted fields as frames.
Bytes old_x264_note()
{
    // User data of type 5 begins with a 16-byte identifier, so the text has to start at byte 16.
    const std::string text = std::string(16, '\x11') + "x264 - core 40";
    return sei(5, Bytes(text.begin(), text.end()));
}

// A tick is one field, so 50 ticks a second make 25 frames. When the version note is present the
// ticks count as frames and the rate stays 50.
TEST(H264Parser, FrameRateFromTiming)
{
    for (bool old_encoder : {false, true}) {
        ParserOn r;
        std::vector<Bytes> units = headers(timed_sps(50));
        if (old_encoder)
            units.push_back(old_x264_note());
        units.push_back(make_slice({}));
        r.unit(annexb(units));
        EXPECT_EQ(r.avctx->framerate.num, old_encoder ? 50 : 25);
        EXPECT_EQ(r.avctx->framerate.den, 1);
    }
}

// The rate follows every change of its terms from unit to unit: a new SPS,
// an encoder version note in one unit only, a rate set by someone else.
TEST(H264Parser, FrameRateFollowsEachUnit)
{
    ParserOn r;
    std::vector<Bytes> units = headers(timed_sps(50));
    units.push_back(make_slice({}));
    r.unit(annexb(units));
    EXPECT_EQ(r.avctx->framerate.num, 25);

    // No headers here: the timing comes from the SPS kept by the parser, and the note alone
    // doubles the rate. The next unit has no note and falls back to 25, so the version must not
    // outlast its unit.
    r.unit(annexb({old_x264_note(), make_slice({})}));
    EXPECT_EQ(r.avctx->framerate.num, 50);
    r.unit(annexb({make_slice({})}));
    EXPECT_EQ(r.avctx->framerate.num, 25);

    units = headers(timed_sps(60));
    units.push_back(make_slice({}));
    r.unit(annexb(units));
    EXPECT_EQ(r.avctx->framerate.num, 30);
    EXPECT_EQ(r.avctx->framerate.den, 1);

    // Overwritten from outside between units; the next unit has to put the rate from its timing
    // back, 60 / 2 = 30.
    r.avctx->framerate = {24000, 1001};
    r.unit(annexb({make_slice({})}));
    EXPECT_EQ(r.avctx->framerate.num, 30);
    EXPECT_EQ(r.avctx->framerate.den, 1);
}

TEST(H264Parser, MemoryResetClearsThePreviousPictureValues)
{
    ParserOn r;
    std::vector<Bytes> units = headers();
    units.push_back(make_slice({}));
    r.unit(annexb(units));

    SliceFields p;
    p.nal_type = 1;
    p.slice_type = 5;
    p.frame_num = 3;
    p.poc_lsb = 6;
    // The slice has frame_num 3, yet the reset makes the stored frame number, its offset and the
    // POC msb 0, so the next picture is not measured against the old numbering. The lsb, 6, is
    // kept.
    p.mmco5 = true;
    r.unit(annexb({make_slice(p)}));
    auto *priv = static_cast<KRH264ParserContext *>(r.s->priv_data);
    EXPECT_EQ(priv->poc.prev_frame_num, 0);
    EXPECT_EQ(priv->poc.prev_frame_num_offset, 0);
    EXPECT_EQ(priv->poc.prev_poc_msb, 0);
    EXPECT_EQ(priv->poc.prev_poc_lsb, 6);
    EXPECT_EQ(r.s->output_picture_number, 6);

    p.mmco5 = false;
    p.frame_num = 4;
    p.poc_lsb = 8;
    r.unit(annexb({make_slice(p)}));
    // Without the reset the slice's own values are stored again, which shows that the earlier
    // zeros came from the marking operation.
    EXPECT_EQ(priv->poc.prev_frame_num, 4);
    EXPECT_EQ(priv->poc.prev_poc_lsb, 8);
}

TEST(H264Parser, BadSliceReferences)
{
    ParserOn r;
    LogCapture log;
    // No headers were sent to this parser, so the slice's PPS 0 cannot be found.
    r.unit(annexb({make_slice({})}));
    EXPECT_TRUE(log.contains("non-existing PPS 0 referenced\n"));
    EXPECT_EQ(r.s->key_frame, 1); // set by the IDR before the header was read
}

TEST(H264Parser, LengthPrefixedUnitsWithBadSizes)
{
    ParserOn r;
    LogCapture log;
    // avcC with length size 4; the packet claims more than it holds.
    const Bytes sps = make_sps(SpsFields{});
    const Bytes pps = make_pps(PpsFields{});
    // The last two bits of 0xff give a length size of 4, 0xe1 announces one SPS, and a 16-bit
    // length follows.
    Bytes avcc = {1, 100, 0, 30, 0xff, 0xe1, 0, static_cast<uint8_t>(sps.size())};
    avcc.insert(avcc.end(), sps.begin(), sps.end());
    avcc.insert(avcc.end(), {1, 0, static_cast<uint8_t>(pps.size())});
    avcc.insert(avcc.end(), pps.begin(), pps.end());
    PaddedBuffer extradata(avcc);
    // The context only borrows this local buffer, so the pointer is cleared at the end of the
    // test, before ~ParserOn frees the context.
    r.avctx->extradata = const_cast<uint8_t *>(extradata.data());
    r.avctx->extradata_size = extradata.size();
    // The first four bytes read as length 256 while two bytes remain.
    r.unit({0, 0, 1, 0, 0x65, 0x88});
    EXPECT_TRUE(log.contains("Invalid NAL unit size (256 > 2).\n"));
    const Bytes slice = make_slice({});
    // The length is written in its last byte alone, so the slice has to be shorter than 256 bytes.
    Bytes pkt = {0, 0, 0, static_cast<uint8_t>(slice.size())};
    pkt.insert(pkt.end(), slice.begin(), slice.end());
    r.unit(pkt);
    EXPECT_EQ(r.s->key_frame, 1);
    EXPECT_EQ(r.s->coded_width, 320);
    // An empty unit ahead of the slice is stepped over.
    Bytes with_empty = {0, 0, 0, 0};
    with_empty.insert(with_empty.end(), pkt.begin(), pkt.end());
    // Cleared by hand, so that the 1 checked below can only come from the slice behind the empty
    // unit.
    r.s->key_frame = 0;
    r.unit(with_empty);
    EXPECT_EQ(r.s->key_frame, 1);
    EXPECT_TRUE(log.contains("Invalid NAL unit size (0 > "));

    // The frame-end search of length-prefixed input takes whole units.
    r.s->flags &= ~NX_PARSER_FLAG_COMPLETE_FRAMES;
    auto *priv = static_cast<KRH264ParserContext *>(r.s->priv_data);
    PaddedBuffer in(pkt);
    EXPECT_EQ(kr_h264_find_frame_end(priv, in.data(), in.size(), nullptr), in.size());
    // The length field claims 9 bytes and one follows. The search logs this and still returns the
    // full size.
    const Bytes bad = {0, 0, 0, 9, 0x65};
    PaddedBuffer b(bad);
    EXPECT_EQ(kr_h264_find_frame_end(priv, b.data(), b.size(), nullptr), b.size());
    EXPECT_TRUE(log.contains("AVC-parser: nal size 9 remaining 1\n"));
    // Two bytes cannot even hold the four-byte length field, and again the whole input is taken as
    // one unit.
    const Bytes split = {0, 0};
    PaddedBuffer c(split);
    EXPECT_EQ(kr_h264_find_frame_end(priv, c.data(), c.size(), nullptr), c.size());
    r.avctx->extradata = nullptr;
    r.avctx->extradata_size = 0;
}

} // namespace
