// The "hevc" parser: access-unit boundaries of made-up streams and of the
// x265 fixtures, and what it reports per access unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxutil/pixfmt.h"
#include "tests/libnxcodec/hevc/ps_syntax.h"
#include "tests/libnxcodec/parser_helpers.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/log_capture.h"

namespace {

using hevc_syntax::Bytes;

// Builds small HEVC streams bit by bit, feeds them to the parser and checks where it cuts them and
// what it reports. slice() and headers() write NAL units through nal(), and annexb() joins units
// with start codes. expect_cut() sends a row of access units through HevcParserRun::cut() in
// several chunk sizes, while unit() hands over one finished access unit and leaves the reported
// fields in the parser and codec contexts. Parameter sets must reach a run before the slices that
// refer to them. The last tests do the same with encoded files.
enum { TRAIL_R = 1, RASL_N = 8, IDR_N_LP = 20, CRA = 21, VPS = 32, SPS = 33, PPS = 34, AUD = 35 };

// A NAL unit: header, payload, stop bit, escaped.
Bytes nal(int type, const BitString &payload, int layer = 0, int tid = 0)
{
    // The header is one 16-bit value: type from bit 9, layer from bit 3, temporal id plus one in
    // the low three bits. Type 39 on layer 0 gives 39 << 9 | 1 = 0x4e01, the two bytes that the
    // hand-written prefix SEI further down starts with.
    BitString b;
    b.append(static_cast<uint64_t>(type << 9 | layer << 3 | (tid + 1)), 16);
    for (size_t i = 0; i < payload.size(); i++)
        b.append(payload.bit(i), 1);
    b.append("1");
    // Escaping comes last, over the finished bytes, so that no payload can imitate a start code.
    return escape_rbsp(b.bytes());
}

struct SliceFields {
    int type = IDR_N_LP;
    bool first = true;
    int address = 0; // 5 bits for the 20 CTBs of 320x240
    int pps_id = 0;
    int slice_type = 2;
    int poc_lsb = 0;
    int layer = 0;
};

Bytes slice(const SliceFields &f)
{
    BitString b;
    b.append(f.first ? "1" : "0");
    // Types 16 to 23 are the random access range, whose slice headers carry this extra bit.
    // Without it the PPS id and all that follows would be read one bit off.
    if (f.type >= 16 && f.type <= 23)
        b.append("0"); // no_output_of_prior_pics_flag
    b.append_ue(static_cast<uint64_t>(f.pps_id));
    if (!f.first)
        b.append(static_cast<uint64_t>(f.address), 5);
    b.append_ue(static_cast<uint64_t>(f.slice_type));
    // IDR pictures, types 19 and 20, send no order count, as theirs is 0. The others send its low
    // eight bits, so it wraps at 256.
    if (f.type != IDR_N_LP && f.type != 19)
        b.append(static_cast<uint64_t>(f.poc_lsb), 8);
    b.append(0x5a5a5a, 24); // stands in for the rest
    return nal(f.type, b, f.layer);
}

std::vector<Bytes> headers(const hevc_syntax::VpsFields &vps = {})
{
    return {nal(VPS, hevc_syntax::vps_bits(vps)), nal(SPS, hevc_syntax::sps_bits({})),
            nal(PPS, hevc_syntax::pps_bits({}))};
}

// Start codes of four bytes before parameter sets and delimiters, of
// three before the rest.
Bytes annexb(const std::vector<Bytes> &units)
{
    Bytes out;
    for (const Bytes &u : units) {
        // Takes the type back out of the header: 0x46 >> 1 = 35 is a delimiter and gets the extra
        // zero, while a suffix SEI, 0x50 >> 1 = 40, does not.
        const int type = u[0] >> 1 & 0x3F;
        if (type >= VPS && type <= AUD)
            out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

struct HevcParserRun : ParserRun {
    HevcParserRun() : ParserRun(NX_CODEC_ID_HEVC) { avctx->codec_type = NXMEDIA_TYPE_VIDEO; }
    std::vector<int> pict_types, pocs;
    // Feeds the stream in chunks, recording the per-unit fields.
    void cut(const Bytes &stream, size_t chunk)
    {
        for (size_t at = 0; at < stream.size(); at += chunk) {
            const size_t n = std::min(chunk, stream.size() - at);
            const Bytes piece = padded(Bytes(stream.begin() + at, stream.begin() + at + n));
            const uint8_t *data = piece.data();
            int size = static_cast<int>(n);
            // The parser may use just part of a chunk, so the rest is offered again until nothing
            // is left. data points into piece, which lives as long as this loop.
            while (size > 0) {
                int used = 0;
                if (call(data, size, NX_NOPTS_VALUE, -1, &used))
                    record();
                data += used;
                size -= used;
            }
        }
        int used = 0;
        // The last unit has no successor to mark its end. Empty calls make the parser hand out
        // what it still holds, until nothing more comes.
        while (call(nullptr, 0, NX_NOPTS_VALUE, -1, &used))
            record();
    }
    void record()
    {
        pict_types.push_back(s->pict_type);
        pocs.push_back(s->output_picture_number);
    }
    // One whole access unit with the complete-frames flag.
    int unit(const Bytes &au)
    {
        // The flag stays set on the parser, so a run that has used unit() is no longer fit for
        // cut(), which relies on the parser to find the boundaries.
        s->flags |= NX_PARSER_FLAG_COMPLETE_FRAMES;
        const Bytes buf = padded(au);
        const uint8_t *out = nullptr;
        int out_size = 0;
        const int used = nx_parser_parse(s, avctx, &out, &out_size, buf.data(),
                                         static_cast<int>(au.size()), NX_NOPTS_VALUE,
                                         NX_NOPTS_VALUE, -1);
        EXPECT_EQ(out_size, static_cast<int>(au.size()));
        return used;
    }
};

Bytes concat(const std::vector<Bytes> &parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

void expect_cut(const std::vector<Bytes> &aus)
{
    // One byte at a time splits every start code across calls, 3 and 7 shift the split points, and
    // 4096 hands over these short streams whole. Each size gets a new run, so no parser state
    // carries over.
    for (const size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{4096}}) {
        SCOPED_TRACE(chunk);
        HevcParserRun r;
        r.cut(concat(aus), chunk);
        // A wrong count ends the function here, since the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(r.frames.size(), aus.size());
        for (size_t i = 0; i < aus.size(); i++)
            EXPECT_EQ(r.frames[i], aus[i]) << "access unit " << i;
    }
}

TEST(HevcParser, UnitEndsBeforeTheNextDelimiterStartCode)
{
    std::vector<Bytes> first = headers();
    first.push_back(nal(39, BitString()));
    // Replaces the empty unit just pushed: two header bytes for type 39, payload type 200, length
    // 1, one data byte and the stop bit.
    first.back() = {0x4e, 0x01, 200, 1, 7, 0x80}; // a prefix SEI
    first.push_back(slice({}));
    SliceFields p;
    p.type = TRAIL_R;
    p.slice_type = 1;
    p.poc_lsb = 1;
    // The delimiter's four-byte start code: its leading zero goes with it.
    expect_cut({annexb(first), annexb({{0x46, 0x01, 0x50}, slice(p)})});
}

TEST(HevcParser, OnlyFirstSliceSegmentsCut)
{
    std::vector<Bytes> first = headers();
    first.push_back(slice({}));
    SliceFields more;
    more.first = false;
    more.address = 10;
    more.slice_type = 2;
    first.push_back(slice(more));
    SliceFields p;
    p.type = TRAIL_R;
    p.slice_type = 0;
    p.poc_lsb = 2;
    SliceFields p2 = p;
    p2.first = false;
    p2.address = 7;
    // The second picture begins directly with a slice, so there is no parameter set or delimiter
    // to cut at, just the first-segment flag.
    expect_cut({annexb(first), annexb({slice(p), slice(p2)})});
}

TEST(HevcParser, SuffixSeiStaysWithItsUnit)
{
    std::vector<Bytes> first = headers();
    first.push_back(slice({}));
    // A suffix SEI belongs to the picture before it, so the cut has to come at the next slice and
    // not here.
    first.push_back({0x50, 0x01, 200, 1, 7, 0x80}); // suffix SEI
    SliceFields p;
    p.type = TRAIL_R;
    p.poc_lsb = 1;
    expect_cut({annexb(first), annexb({slice(p)})});
}

TEST(HevcParser, UpperLayersNeitherCutNorCount)
{
    std::vector<Bytes> first = headers();
    first.push_back(slice({}));
    // This slice has the first-segment flag set, and a VPS follows it. On layer 0 either would
    // begin a new access unit.
    SliceFields upper;
    upper.layer = 1;
    upper.type = TRAIL_R;
    upper.pps_id = 70; // would be an error if it were looked at
    first.push_back(slice(upper));
    first.push_back(nal(VPS, BitString(), 1));
    SliceFields p;
    p.type = TRAIL_R;
    p.slice_type = 1;
    p.poc_lsb = 3;
    LogCapture log;
    expect_cut({annexb(first), annexb({slice(p)})});
    EXPECT_FALSE(log.contains("PPS id out of range"));

    HevcParserRun r;
    r.unit(annexb(first));
    // The upper slice is a TRAIL_R, so key_frame would be 0 here if that slice had replaced what
    // the IDR slice reported.
    EXPECT_EQ(r.s->key_frame, 1);
    EXPECT_EQ(r.s->pict_type, 1);
}

TEST(HevcParser, DescribesEachUnit)
{
    HevcParserRun r;
    hevc_syntax::VpsFields vps;
    vps.timing = true;
    vps.time_scale = 60000;
    std::vector<Bytes> first = headers(vps);
    first.push_back(slice({}));
    r.unit(annexb(first));
    EXPECT_EQ(r.s->key_frame, 1);
    EXPECT_EQ(r.s->pict_type, 1);
    EXPECT_EQ(r.s->output_picture_number, 0);
    EXPECT_EQ(r.s->width, 320);
    EXPECT_EQ(r.s->height, 240);
    EXPECT_EQ(r.s->coded_width, 320);
    EXPECT_EQ(r.s->format, NX_PIX_FMT_YUV420P);
    EXPECT_EQ(r.avctx->profile, 1);
    EXPECT_EQ(r.avctx->level, 60);
    EXPECT_EQ(r.avctx->framerate.num, 60000);
    EXPECT_EQ(r.avctx->framerate.den, 1001);

    struct Case {
        int type, slice_type, poc_lsb;
        int key, pict, poc;
    };
    for (const Case c : {Case{TRAIL_R, 0, 4, 0, 3, 4}, Case{CRA, 2, 8, 1, 1, 8},
                         Case{TRAIL_R, 1, 250, 0, 2, -6}}) {
        SliceFields f;
        f.type = c.type;
        f.slice_type = c.slice_type;
        f.poc_lsb = c.poc_lsb;
        // The slice comes without headers and relies on the parameter sets that the first unit
        // left in the parser.
        const int used = r.unit(annexb({slice(f)}));
        EXPECT_EQ(used, static_cast<int>(annexb({slice(f)}).size()));
        EXPECT_EQ(r.s->key_frame, c.key);
        EXPECT_EQ(r.s->pict_type, c.pict);
        EXPECT_EQ(r.s->output_picture_number, c.poc);
    }
}

TEST(HevcParser, BadUnitsAreLoggedAndStillReturned)
{
    HevcParserRun r;
    LogCapture log;
    std::vector<Bytes> units = headers();
    r.unit(annexb(units));
    EXPECT_TRUE(log.contains("missing picture in access unit with size " +
                             std::to_string(annexb(units).size()) + "\n"));

    SliceFields f;
    f.type = TRAIL_R;
    f.slice_type = 0;
    f.pps_id = 70;
    r.unit(annexb({slice(f)}));
    EXPECT_TRUE(log.contains("PPS id out of range: 70\n"));
    // This is a B slice, which would be reported as 3. The bad PPS id stands before the slice type
    // in the header, so that type is not taken over.
    EXPECT_EQ(r.s->pict_type, 1);
}

// key_aus lists the decode-order indexes of the units that must be reported as key frames.
struct FixtureCase {
    const char *file;
    std::vector<int> key_aus;
    // Decode-order picture order counts: the Matroska timestamps times 30,
    // from 0 again after an IDR.
    std::vector<int> pocs;
};

class HevcParserFixture : public testing::TestWithParam<FixtureCase> {};


TEST_P(HevcParserFixture, OddChunksGiveTheTwentyPictures)
{
    const Bytes stream = read_test_file(GetParam().file);
    ASSERT_FALSE(stream.empty());
    for (const size_t chunk : {size_t{1}, size_t{333}, size_t{4099}, stream.size()}) {
        SCOPED_TRACE(chunk);
        HevcParserRun r;
        r.cut(stream, chunk);
        ASSERT_EQ(r.frames.size(), 20u);
        // Joined again, the units must give back the file, so no byte may be lost, repeated or
        // moved.
        EXPECT_EQ(concat(r.frames), stream);
        std::vector<int> keys;
        for (size_t i = 0; i < r.key_frames.size(); i++)
            if (r.key_frames[i])
                keys.push_back(static_cast<int>(i));
        EXPECT_EQ(keys, GetParam().key_aus);
        EXPECT_EQ(r.pocs, GetParam().pocs);
        EXPECT_EQ(r.pict_types[0], 1);
        // Scaling before the integer division keeps the fraction visible: 30/1 gives 30000, but
        // 30000/1001 would give 29970.
        EXPECT_EQ(r.avctx->framerate.num * 1000 / r.avctx->framerate.den, 30000);
    }
}

// In the first file key unit 11 has count 12 and is followed by 11, so the count runs on through
// that key picture. In the second, key unit 12 has count 0 and counting starts afresh.
INSTANTIATE_TEST_SUITE_P(X265, HevcParserFixture,
                         testing::Values(FixtureCase{"hevc-main-320x240.hevc",
                                                     {0, 11},
                                                     {0, 5, 3, 1, 2, 4, 10, 8, 6, 7, 9, 12, 11,
                                                      16, 14, 13, 15, 19, 18, 17}},
                                         FixtureCase{"hevc-main10-320x240.hevc",
                                                     {0, 12},
                                                     {0, 4, 2, 1, 3, 6, 5, 10, 8, 7, 9, 11, 0,
                                                      4, 2, 1, 3, 7, 6, 5}}));

} // namespace
