/*
 * Tests AV1 bitstream handling from single OBU headers up to whole av1C records. The inputs are
 * mostly built here: seq_header_payload writes a sequence header bit by bit from a SeqSpec, obu
 * wraps a payload in a sized header, and concat joins OBUs into a temporal unit or extradata.
 * These go through the header parser, the OBU filter, the sequence header parser and the av1C
 * writer, whose results are compared with expected bytes or fields. A captured sequence header and
 * its record tie the generated data to a real stream.
 */
#include "libnxformat/av1.h"

#include <cstring>

#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "record_builder.h"

namespace {

// An OBU with a size field (leb128) and no extension.
Bytes obu(int type, const Bytes &payload)
{
    // The type sits above the three low bits, and 0x02 marks that a size field follows. Type 6
    // with three payload bytes starts 0x32, 0x03.
    Bytes out{(uint8_t)(type << 3 | 0x02)};
    size_t n = payload.size();
    // Writes seven bits per byte, lowest first, with the top bit set while more follow: 300
    // becomes 0xac, 0x02. The loop body runs before its test, so an empty payload still gets its
    // one size byte, 0x00.
    do {
        uint8_t b = n & 0x7f;
        n >>= 7;
        out.push_back(b | (n ? 0x80 : 0));
    } while (n);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Type 2 with a size field of zero, the same bytes that obu(2, {}) gives.
const Bytes kTemporalDelimiter = {0x12, 0x00};

// A sequence header as an encoder lays it out, field by field.
struct SeqSpec {
    // The defaults describe an 8-bit 4:2:0 main-profile stream, so a test sets only the fields it
    // is about.
    int profile = 0;
    bool reduced = false;
    // Level 8 is the lowest that carries a tier bit; at 7 and below the bit is absent and tier is
    // ignored.
    int level = 8;
    int tier = 0;
    bool timing_info = false;
    bool equal_picture_interval = false;
    uint32_t frames_per_tick_minus_1 = 0;
    bool decoder_model = false;
    // Written in five bits; each delay then takes this value plus one bits, so 20 gives 21-bit
    // delays.
    int buffer_delay_length_minus_1 = 0;
    bool initial_display_delay = false;
    int extra_ops = 0; // further operating points at level 31, tier 1
    bool high_bitdepth = false;
    bool twelve_bit = false;
    bool mono = false;
    bool color_desc = false;
    // 2 means unspecified, which is also what the parser is expected to report when no colour
    // description is present.
    int cp = 2, tc = 2, mc = 2;
    int color_range = 0;
    int sub_x = 1, sub_y = 0; // read only for 12-bit profile 2
    int chroma_sample_position = 0;
};

// Writes the fields in bitstream order. Many are present only when an earlier one has a certain
// value, so each condition here must match the parser's; one bit too many or too few shifts
// everything after it.
Bytes seq_header_payload(const SeqSpec &s)
{
    BitBuilder b;
    b.put(s.profile, 3).put(0, 1).flag(s.reduced);
    if (s.reduced) {
        // A reduced still picture header has a bare level here: no timing, no operating point list
        // and no tier bit.
        b.put(s.level, 5);
    } else {
        b.flag(s.timing_info);
        if (s.timing_info) {
            b.put(1001, 32).put(30000, 32).flag(s.equal_picture_interval);
            // The tick count is present only for equal picture intervals. It has a variable
            // length: 300 is coded as 301 in nine bits behind eight zero bits, 17 bits in all.
            if (s.equal_picture_interval)
                b.ue(s.frames_per_tick_minus_1);
            b.flag(s.decoder_model);
            if (s.decoder_model)
                b.put(s.buffer_delay_length_minus_1, 5).put(90000, 32).put(0x3ff, 10);
        }
        b.flag(s.initial_display_delay).put(s.extra_ops, 5);
        // The count is coded minus one, so the loop runs extra_ops + 1 times. Only point 0 takes
        // the level and tier of the spec; the others carry level 31, so a parser that reports the
        // wrong point is caught.
        for (int op = 0; op <= s.extra_ops; op++) {
            const int level = op ? 31 : s.level;
            b.put(op ? 0x101 : 0, 12).put(level, 5);
            if (level > 7)
                b.put(op ? 1 : s.tier, 1);
            // The delays must have exactly the length announced in the decoder model above, since
            // the parser has no other way to find where the next operating point begins.
            if (s.decoder_model) {
                b.flag(true);
                b.put(0x2aaaaaaa, s.buffer_delay_length_minus_1 + 1);
                b.put(0x15555555, s.buffer_delay_length_minus_1 + 1);
                b.put(1, 1);
            }
            if (s.initial_display_delay)
                b.flag(true).put(9, 4);
        }
    }
    // Two 4-bit widths minus one, then the sizes minus one in that many bits: 10 means 11 bits,
    // and 1919 by 1079 is a 1920x1080 frame.
    b.put(10, 4).put(10, 4).put(1919, 11).put(1079, 11);
    if (!s.reduced)
        b.flag(false); // frame_id_numbers_present_flag
    b.put(7, 3);
    if (!s.reduced) {
        // These tools are left out of a reduced header. The 3-bit field at the end of the block,
        // the order hint length minus one, is present only because order hints are switched on
        // here.
        b.put(0xf, 4).flag(true).put(3, 2); // order hints on
        b.flag(true);                       // seq_choose_screen_content_tools
        b.flag(true);                       // seq_choose_integer_mv
        b.put(6, 3);
    }
    b.put(3, 3);

    b.flag(s.high_bitdepth);
    // Only profile 2 can go to 12 bits, and only after the high bit depth flag; otherwise that
    // flag alone means 10 bits.
    if (s.profile == 2 && s.high_bitdepth)
        b.flag(s.twelve_bit);
    // Profile 1 has no monochrome bit, so mono must stay false with it or the header would
    // contradict itself.
    if (s.profile != 1)
        b.flag(s.mono);
    b.flag(s.color_desc);
    if (s.color_desc)
        b.put(s.cp, 8).put(s.tc, 8).put(s.mc, 8);
    int sx = 1, sy = 1;
    if (s.mono) {
        b.put(s.color_range, 1);
    } else if (s.cp == 1 && s.tc == 13 && s.mc == 0) {
        // The sRGB triple (1, 13, 0) implies full-resolution chroma and has no range bit, so
        // nothing is written on this path.
        sx = sy = 0;
    } else {
        b.put(s.color_range, 1);
        if (s.profile == 1) {
            sx = sy = 0;
        } else if (s.profile == 2) {
            if (s.twelve_bit) {
                sx = s.sub_x;
                b.put(sx, 1);
                // The vertical flag exists only when chroma is halved horizontally. Without it the
                // stream is 4:4:4 and sub_y is ignored.
                sy = sx ? s.sub_y : 0;
                if (sx)
                    b.put(sy, 1);
            } else {
                // Profile 2 below 12 bits is 4:2:2 without any bits to say so; sx keeps its 1.
                sy = 0;
            }
        }
        // A chroma sample position is coded only for 4:2:0, where chroma is halved in both
        // directions.
        if (sx && sy)
            b.put(s.chroma_sample_position, 2);
    }
    if (!s.mono)
        b.flag(false); // separate_uv_delta_q
    b.flag(false);     // film_grain_params_present
    b.trailing_bits();
    return b.bytes;
}

// The sequence header OBU and av1C record of the AV1 fixture (a 2.0-level
// main-profile stream), as its WebM file stores them.
const Bytes kFixtureSeqObu = {0x0a, 0x0b, 0x00, 0x00, 0x00, 0x04, 0x3c, 0xff,
                              0xbc, 0xfb, 0xf9, 0x80, 0x40};
// Four record bytes followed by kFixtureSeqObu unchanged. In the third byte, 0x0c sets the two
// chroma subsampling bits, which stands for 4:2:0.
const Bytes kFixtureAv1c = {0x81, 0x00, 0x0c, 0x00, 0x0a, 0x0b, 0x00, 0x00, 0x00,
                            0x04, 0x3c, 0xff, 0xbc, 0xfb, 0xf9, 0x80, 0x40};

// Returns both the writer's return code and the bytes it wrote, so a test can also check that a
// refused input produced no output.
WriteResult write_av1c(const Bytes &in, int write_seq_header)
{
    return write_to_bytes([&](NXIOContext *pb) {
        return kr_isom_write_av1c(pb, in.data(), (int)in.size(), write_seq_header);
    });
}

// The temporal unit's header fields, as the filter sees them.
struct ObuHeader {
    int64_t total;
    int64_t payload_size;
    int payload_offset, type, temporal_id, spatial_id;
};

// The struct starts zeroed. When total is negative it holds the error code, and the tests look at
// no other field.
ObuHeader parse_header(const Bytes &b)
{
    ObuHeader h{};
    h.total = kr_av1_parse_obu_header(b.data(), (int64_t)b.size(), &h.payload_size,
                                      &h.payload_offset, &h.type, &h.temporal_id, &h.spatial_id);
    return h;
}

} // namespace

TEST(Av1ObuHeader, ReadsSizeFieldExtensionAndUnsizedObus)
{
    // A sized OBU with extension: temporal id 5, spatial id 2.
    ObuHeader h = parse_header({0x36, 0xb0, 0x03, 0xaa, 0xbb, 0xcc, 0xdd});
    // 0x36 is type 6 with the extension and size bits set, and 0xb0 splits into 101 and 10, ids 5
    // and 2. Header, extension and size take three bytes and the payload three, so the final 0xdd
    // lies outside the OBU.
    EXPECT_EQ(h.total, 6);
    EXPECT_EQ(h.payload_offset, 3);
    EXPECT_EQ(h.payload_size, 3);
    EXPECT_EQ(h.type, 6);
    EXPECT_EQ(h.temporal_id, 5);
    EXPECT_EQ(h.spatial_id, 2);

    // Without a size field the OBU runs to the end of the buffer.
    h = parse_header({0x30, 1, 2, 3, 4});
    EXPECT_EQ(h.total, 5);
    EXPECT_EQ(h.payload_offset, 1);
    EXPECT_EQ(h.payload_size, 4);
    h = parse_header({0x34, 0x00, 1, 2});
    EXPECT_EQ(h.total, 4);
    EXPECT_EQ(h.payload_offset, 2);

    // A leb128 size of eight bytes ends there even with the top bit set.
    Bytes eight{0x32, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xee};
    // The first size byte gives 1 and the seven after it add zero bits, so the size is 1. One
    // header byte and eight size bytes put the payload at offset 9.
    h = parse_header(eight);
    EXPECT_EQ(h.payload_offset, 9);
    EXPECT_EQ(h.payload_size, 1);
    EXPECT_EQ(h.total, 10);
}

TEST(Av1ObuHeader, RefusesMalformedHeaders)
{
    // The last size has all 56 value bits set. Cut to 32 bits it would turn into -1, so the
    // comparison with the buffer length has to be made at full width.
    const Bytes cases[] = {
        {0x92, 0x00},             // forbidden bit
        {0x32, 0x05, 1, 2},       // size beyond the buffer
        {0x32},                   // size field missing
        {0x36},                   // extension byte missing
        {0x32, 0x80, 0x80},       // leb128 cut short
        {0x32, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, // 2^56-ish size
    };
    for (const Bytes &c : cases)
        EXPECT_EQ(parse_header(c).total, NXERROR_INVALIDDATA) << testing::PrintToString(c);
}

TEST(Av1Filter, DropsLeadingTemporalDelimiterWithoutCopying)
{
    const Bytes frame = obu(6, {1, 2, 3});
    const Bytes tu = concat({kTemporalDelimiter, kFixtureSeqObu, frame});

    // The return value is the number of bytes kept: the whole unit less the two of the delimiter.
    WriteResult w = write_to_bytes(
        [&](NXIOContext *pb) { return kr_av1_filter_obus_write(pb, tu.data(), (int)tu.size()); });
    EXPECT_EQ(w.ret, (int)(tu.size() - 2));
    EXPECT_EQ(w.out, concat({kFixtureSeqObu, frame}));

    uint8_t *out = nullptr;
    int size = (int)tu.size();
    // An unlikely starting value shows that the call really sets the offset.
    int offset = -7;
    ASSERT_EQ(kr_av1_filter_obus_buf(tu.data(), &out, &size, &offset), 0);
    // What is kept is one unbroken run, so the result points into the input and the data starts at
    // out + offset. Nothing was allocated, and this result must not be freed.
    EXPECT_EQ(out, tu.data());
    EXPECT_EQ(offset, 2);
    EXPECT_EQ(size, (int)tu.size() - 2);
}

TEST(Av1Filter, CopiesScatteredKeptObusIntoPaddedBuffer)
{
    const Bytes frame_header = obu(3, {0xf0, 0x0f});
    const Bytes padding = obu(15, {0, 0, 0});
    const Bytes tile_group = obu(4, {9, 8, 7, 6});
    const Bytes tu = concat({frame_header, padding, tile_group});

    // With a null output the filter only measures. It keeps 4 + 6 bytes, and an offset of -1
    // reports that they do not lie in one run, because the padding OBU separates them.
    int offset = 0;
    EXPECT_EQ(kr_av1_filter_obus(nullptr, tu.data(), (int)tu.size(), &offset),
              (int)(frame_header.size() + tile_group.size()));
    EXPECT_EQ(offset, -1);

    uint8_t *out = nullptr;
    int size = (int)tu.size();
    ASSERT_EQ(kr_av1_filter_obus_buf(tu.data(), &out, &size, &offset), 0);
    // Scattered OBUs are gathered in a new buffer that the caller frees with nx_free. Its data
    // starts at offset 0, and size is updated to the kept bytes, without the 64 zero bytes that
    // follow them.
    ASSERT_NE(out, tu.data());
    EXPECT_EQ(offset, 0);
    const Bytes kept = concat({frame_header, tile_group});
    ASSERT_EQ(size, (int)kept.size());
    EXPECT_EQ(Bytes(out, out + size), kept);
    EXPECT_EQ(Bytes(out + size, out + size + 64), Bytes(64, 0));
    nx_free(out);
}

TEST(Av1Filter, DropsEveryUnwantedTypeAndKeepsReservedOnes)
{
    struct Case {
        int type;
        bool kept;
    };
    // Types 9 and 14 are reserved; they pass through, so a filter that lists only the types it
    // knows would fail here.
    const Case cases[] = {{1, true},  {2, false}, {3, true},  {4, true},   {5, true},
                          {6, true},  {7, false}, {8, false}, {9, true},   {14, true},
                          {15, false}};
    for (const Case &c : cases) {
        const Bytes o = obu(c.type, {0x55});
        int offset = -5;
        EXPECT_EQ(kr_av1_filter_obus(nullptr, o.data(), (int)o.size(), &offset),
                  c.kept ? (int)o.size() : 0)
            << "type " << c.type;
        // The offset is 0 both when the single OBU is kept and when nothing is left, so only the
        // return value tells the two apart.
        EXPECT_EQ(offset, 0);
    }
}

TEST(Av1Filter, StopsAtMalformedObuKeepingWhatWasWritten)
{
    const Bytes frame = obu(6, {1, 2});
    // 0x80 has the forbidden bit set, which makes the second OBU malformed after the first has
    // been written.
    const Bytes tu = concat({frame, {0x80, 0x00}});
    int offset = 1234;
    WriteResult w = write_to_bytes([&](NXIOContext *pb) {
        return kr_av1_filter_obus(pb, tu.data(), (int)tu.size(), &offset);
    });
    // OBUs are written as they are found, so an error does not take back earlier output. The
    // caller must check the return code, as the offset is left as it was.
    EXPECT_EQ(w.ret, NXERROR_INVALIDDATA);
    EXPECT_EQ(w.out, frame);
    EXPECT_EQ(offset, 1234);

    // Null data is refused when a size is claimed, but an empty input is valid and yields zero
    // bytes at offset 0.
    EXPECT_EQ(kr_av1_filter_obus(nullptr, nullptr, 4, nullptr), NXERROR_INVALIDDATA);
    EXPECT_EQ(kr_av1_filter_obus(nullptr, nullptr, 0, &offset), 0);
    EXPECT_EQ(offset, 0);
}

TEST(Av1SequenceHeader, ParsesFieldsOfEachColourPath)
{
    struct Case {
        const char *name;
        SeqSpec spec;
        KRAV1SequenceParameters want;
    };
    // Applies a setter to a default SeqSpec, so each case below names just the fields that differ.
    auto spec = [](auto set) {
        SeqSpec s;
        set(s);
        return s;
    };
    // The expected values run in the order profile, level, tier, bit depth, monochrome,
    // subsampling x and y, chroma position, description present, primaries, transfer, matrix,
    // range.
    const Case cases[] = {
        {"main 8-bit 4:2:0", spec([](SeqSpec &) {}), {0, 8, 0, 8, 0, 1, 1, 0, 0, 2, 2, 2, 0}},
        {"main 10-bit, tier 1, left chroma, full range",
         spec([](SeqSpec &s) {
             s.level = 13;
             s.tier = 1;
             s.high_bitdepth = true;
             s.chroma_sample_position = 1;
             s.color_range = 1;
         }),
         {0, 13, 1, 10, 0, 1, 1, 1, 0, 2, 2, 2, 1}},
        {"professional 12-bit 4:2:2",
         spec([](SeqSpec &s) {
             s.profile = 2;
             s.high_bitdepth = s.twelve_bit = true;
             s.sub_x = 1;
             s.sub_y = 0;
         }),
         {2, 8, 0, 12, 0, 1, 0, 0, 0, 2, 2, 2, 0}},
        {"professional 12-bit 4:2:0 with chroma position",
         spec([](SeqSpec &s) {
             s.profile = 2;
             s.high_bitdepth = s.twelve_bit = true;
             s.sub_x = s.sub_y = 1;
             s.chroma_sample_position = 2;
         }),
         {2, 8, 0, 12, 0, 1, 1, 2, 0, 2, 2, 2, 0}},
        {"professional 10-bit is 4:2:2",
         spec([](SeqSpec &s) {
             s.profile = 2;
             s.high_bitdepth = true;
         }),
         {2, 8, 0, 10, 0, 1, 0, 0, 0, 2, 2, 2, 0}},
        {"high profile 4:4:4 with colour description",
         spec([](SeqSpec &s) {
             s.profile = 1;
             s.color_desc = true;
             s.cp = 9;
             s.tc = 16;
             s.mc = 9;
         }),
         {1, 8, 0, 8, 0, 0, 0, 0, 1, 9, 16, 9, 0}},
        {"sRGB reads no range bit",
         spec([](SeqSpec &s) {
             // Since no range bit is written here, the expected range is 0, and reading one anyway
             // would shift the bits after it.
             s.profile = 1;
             s.color_desc = true;
             s.cp = 1;
             s.tc = 13;
             s.mc = 0;
         }),
         {1, 8, 0, 8, 0, 0, 0, 0, 1, 1, 13, 0, 0}},
        {"monochrome",
         spec([](SeqSpec &s) {
             // Monochrome has no subsampling bits, yet the parser is expected to report 1 and 1,
             // as for 4:2:0.
             s.mono = true;
             s.color_range = 1;
         }),
         {0, 8, 0, 8, 1, 1, 1, 0, 0, 2, 2, 2, 1}},
        {"level 7 reads no tier bit", spec([](SeqSpec &s) { s.level = 7; }),
         {0, 7, 0, 8, 0, 1, 1, 0, 0, 2, 2, 2, 0}},
        {"reduced still picture",
         spec([](SeqSpec &s) {
             s.reduced = true;
             s.level = 5;
         }),
         {0, 5, 0, 8, 0, 1, 1, 0, 0, 2, 2, 2, 0}},
        {"timing, decoder model and display delay on three operating points",
         spec([](SeqSpec &s) {
             // Turns on every optional part ahead of the frame size. The expected level 9 comes
             // from the first operating point, although two at level 31 follow.
             s.timing_info = s.equal_picture_interval = true;
             s.frames_per_tick_minus_1 = 300;
             s.decoder_model = true;
             s.buffer_delay_length_minus_1 = 20;
             s.initial_display_delay = true;
             s.extra_ops = 2;
             s.level = 9;
             s.tier = 1;
         }),
         {0, 9, 1, 8, 0, 1, 1, 0, 0, 2, 2, 2, 0}},
    };
    for (const Case &c : cases) {
        const Bytes payload = seq_header_payload(c.spec);
        KRAV1SequenceParameters got;
        // The comparison covers the whole struct, so a byte that the parser leaves unset shows up
        // as 0xee instead of passing by luck.
        memset(&got, 0xee, sizeof(got));
        ASSERT_EQ(kr_av1_parse_sequence_header(&got, payload.data(), (int)payload.size()), 0)
            << c.name;
        EXPECT_EQ(memcmp(&got, &c.want, sizeof(got)), 0)
            << c.name << ": profile " << +got.profile << " level " << +got.level << " tier "
            << +got.tier << " depth " << +got.bitdepth << " mono " << +got.monochrome
            << " sub " << +got.chroma_subsampling_x << +got.chroma_subsampling_y << " pos "
            << +got.chroma_sample_position << " colour " << +got.color_description_present_flag
            << "/" << +got.color_primaries << "/" << +got.transfer_characteristics << "/"
            << +got.matrix_coefficients << " range " << +got.color_range;
    }
}

TEST(Av1SequenceHeader, PayloadMustEndExactlyAtTrailingBits)
{
    const Bytes payload = seq_header_payload(SeqSpec{});
    KRAV1SequenceParameters seq;

    Bytes zero_padded = payload;
    // Trailing bits are a one bit followed by zeros, so another zero byte still fits the pattern,
    // whereas the 0x80 further down adds a second one bit.
    zero_padded.push_back(0);
    EXPECT_EQ(kr_av1_parse_sequence_header(&seq, zero_padded.data(), (int)zero_padded.size()), 0);

    Bytes extra = payload;
    extra.push_back(0x80);
    EXPECT_EQ(kr_av1_parse_sequence_header(&seq, extra.data(), (int)extra.size()),
              NXERROR_INVALIDDATA);

    // Every shorter prefix, the empty one included, must be refused and not parsed with made-up
    // bits past the end.
    for (size_t n = 0; n < payload.size(); n++)
        EXPECT_EQ(kr_av1_parse_sequence_header(&seq, payload.data(), (int)n), NXERROR_INVALIDDATA)
            << n << " bytes";
}

TEST(Av1SequenceHeader, UvlcCutShortDoesNotStall)
{
    // Timing info whose uvlc value never finds its one bit.
    BitBuilder b;
    // The flag before the last put announces a variable-length value, which then begins with 40
    // zero bits. The data ends right after them, so the parser has to stop with an error instead
    // of counting zeros on.
    b.put(0, 3).put(0, 1).put(0, 1).flag(true).put(1, 32).put(1, 32).flag(true).put(0, 40);
    b.trailing_bits();
    KRAV1SequenceParameters seq;
    EXPECT_EQ(kr_av1_parse_sequence_header(&seq, b.bytes.data(), (int)b.bytes.size()),
              NXERROR_INVALIDDATA);
}

TEST(Av1Config, FixtureSequenceHeaderGivesItsRecord)
{
    const Bytes in = concat({kTemporalDelimiter, kFixtureSeqObu});
    WriteResult w = write_av1c(in, 1);
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(w.out, kFixtureAv1c);

    // Without the sequence header only the four record bytes remain; the delimiter is dropped
    // either way.
    w = write_av1c(in, 0);
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(w.out, Bytes(kFixtureAv1c.begin(), kFixtureAv1c.begin() + 4));
}

TEST(Av1Config, MainProfileLevel8Record)
{
    const Bytes seq_obu = obu(1, seq_header_payload(SeqSpec{}));
    WriteResult w = write_av1c(seq_obu, 0);
    EXPECT_EQ(w.ret, 0);
    // The second byte holds the profile in its top three bits and the level in the lower five:
    // profile 0 and level 8 give 0x08.
    EXPECT_EQ(w.out, (Bytes{0x81, 0x08, 0x0c, 0x00}));
}

TEST(Av1Config, RecordFlagsFollowBitDepth)
{
    struct Case {
        SeqSpec spec;
        uint8_t byte2;
    };
    SeqSpec ten;
    ten.high_bitdepth = true;
    SeqSpec twelve;
    twelve.profile = 2;
    twelve.high_bitdepth = twelve.twelve_bit = true;
    twelve.sub_x = twelve.sub_y = 1;
    twelve.chroma_sample_position = 1;
    SeqSpec mono;
    mono.mono = true;
    // From the top, the third byte holds tier, high bit depth, 12-bit, monochrome, subsampling x
    // and y, and a 2-bit chroma position. The 12-bit case adds up as 0x40 + 0x20 + 0x08 + 0x04 +
    // 0x01 = 0x6d.
    const Case cases[] = {{ten, 0x4c}, {twelve, 0x6d}, {mono, 0x1c}};
    for (const Case &c : cases) {
        WriteResult w = write_av1c(obu(1, seq_header_payload(c.spec)), 0);
        ASSERT_EQ(w.ret, 0);
        ASSERT_EQ(w.out.size(), 4u);
        EXPECT_EQ(w.out[2], c.byte2);
    }
}

TEST(Av1Config, CopiesSequenceHeaderAndMetadataInOrder)
{
    const Bytes seq_obu = obu(1, seq_header_payload(SeqSpec{}));
    const Bytes meta1 = obu(5, {0x01, 0x11, 0x22});
    const Bytes meta2 = obu(5, {0x02, 0x33});
    const Bytes in = concat({kTemporalDelimiter, meta1, seq_obu, obu(6, {7}), meta2});

    WriteResult w = write_av1c(in, 1);
    EXPECT_EQ(w.ret, 0);
    // The sequence header moves to the front although meta1 came first in the input. Metadata
    // keeps its own order, and the frame OBU is left out.
    EXPECT_EQ(w.out, concat({{0x81, 0x08, 0x0c, 0x00}, seq_obu, meta1, meta2}));

    // The flag governs the sequence header alone, so metadata is still written.
    w = write_av1c(in, 0);
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(w.out, concat({{0x81, 0x08, 0x0c, 0x00}, meta1, meta2}));
}

TEST(Av1Config, RefusesBadExtradataWritingNothing)
{
    const Bytes seq_obu = obu(1, seq_header_payload(SeqSpec{}));
    const Bytes cases[] = {
        concat({seq_obu, seq_obu}),          // two sequence headers
        concat({obu(1, {}), obu(6, {1})}),    // empty sequence header
        concat({seq_obu, obu(5, {})}),        // empty metadata
        concat({kTemporalDelimiter, obu(6, {1})}), // no sequence header
        concat({seq_obu, {0x92, 0x00}}),      // malformed OBU after it
        {0x82, 0x00, 0x0c, 0x00},              // av1C of another version
        {0x81, 0x00, 0x0c},                    // av1C too short
    };
    for (const Bytes &c : cases) {
        WriteResult w = write_av1c(c, 1);
        EXPECT_EQ(w.ret, NXERROR_INVALIDDATA) << testing::PrintToString(c);
        // A fault found late, such as the malformed OBU after a good header, must also leave the
        // output empty, so the whole input has to be checked before the first byte is written.
        EXPECT_TRUE(w.out.empty());
    }
    EXPECT_EQ(write_av1c({}, 1).ret, NXERROR_INVALIDDATA);
}

TEST(Av1Config, CopiesFinishedRecordUnchanged)
{
    // An input that is already a record passes through whole, and the flag has no effect: the
    // sequence header stays with 0, and none is added to the bare record with 1.
    WriteResult w = write_av1c(kFixtureAv1c, 0);
    EXPECT_EQ(w.ret, 0);
    EXPECT_EQ(w.out, kFixtureAv1c);
    const Bytes bare = {0x81, 0x00, 0x0c, 0x00};
    EXPECT_EQ(write_av1c(bare, 1).out, bare);
}

TEST(Av1ParseSeqHeader, ReadsRecordBytesOrSequenceHeader)
{
    KRAV1SequenceParameters seq;
    // 0x4d is profile 2 and level 13, and 0x6d is 12-bit 4:2:0 with chroma position 1. A record
    // has no colour fields, so those are expected as unspecified, 2.
    const Bytes record = {0x81, 0x4d, 0x6d, 0x00};
    ASSERT_EQ(kr_av1_parse_seq_header(&seq, record.data(), (int)record.size()), 0);
    const KRAV1SequenceParameters from_record = {2, 13, 0, 12, 0, 1, 1, 1, 0, 2, 2, 2, 0};
    EXPECT_EQ(memcmp(&seq, &from_record, sizeof(seq)), 0);

    // OBUs behind the record bytes override them.
    ASSERT_EQ(kr_av1_parse_seq_header(&seq, kFixtureAv1c.data(), (int)kFixtureAv1c.size()), 0);
    // The struct still held profile 2, level 13 and 12 bits from the record above, so these values
    // show that it was filled anew.
    EXPECT_EQ(seq.profile, 0);
    EXPECT_EQ(seq.level, 0);
    EXPECT_EQ(seq.bitdepth, 8);

    SeqSpec s;
    s.level = 12;
    const Bytes in = concat({kTemporalDelimiter, obu(1, seq_header_payload(s))});
    ASSERT_EQ(kr_av1_parse_seq_header(&seq, in.data(), (int)in.size()), 0);
    EXPECT_EQ(seq.level, 12);

    const Bytes no_seq = concat({kTemporalDelimiter, obu(6, {1})});
    EXPECT_EQ(kr_av1_parse_seq_header(&seq, no_seq.data(), (int)no_seq.size()),
              NXERROR_INVALIDDATA);
    // The same frame OBU is an error on its own but not behind a record, whose four bytes already
    // supply the parameters.
    const Bytes record_and_frame = concat({record, obu(6, {1})});
    EXPECT_EQ(kr_av1_parse_seq_header(&seq, record_and_frame.data(),
                                      (int)record_and_frame.size()),
              0);
    const Bytes empty_seq = obu(1, {});
    EXPECT_EQ(kr_av1_parse_seq_header(&seq, empty_seq.data(), (int)empty_seq.size()),
              NXERROR_INVALIDDATA);
    EXPECT_EQ(kr_av1_parse_seq_header(&seq, record.data(), 0), NXERROR_INVALIDDATA);
    // The low seven bits of the first byte are the version, here 3, while the accepted records
    // start with 0x81, version 1.
    const Bytes bad_version = {0x83, 0, 0, 0};
    EXPECT_EQ(kr_av1_parse_seq_header(&seq, bad_version.data(), 4), NXERROR_INVALIDDATA);
}
