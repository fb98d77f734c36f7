// HEVC extradata read by the codec library (hvcC from Matroska, hvcC built
// by the format library, Annex B), and the "hevc" parser's access units
// against the Matroska blocks of the same stream.
#include "libnxcodec/hevc/extradata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libnxcodec/hevc/ps.h"
#include "libnxcodec/hevc/sei.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/parser.h"
#include "libnxutil/error.h"
#include "tests/libnxcodec/bits_helpers.h"
#include "tests/libnxcodec/bsf/bsf_helpers.h"
#include "tests/libnxformat/hevc_fixtures.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One extradata read together with what it fills. The destructor releases the sets, the SEI state
// and the context, so an object is used in place and not copied.
struct Extradata {
    KRHEVCParamSetStore ps{};
    KRHEVCSEI sei{};
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    // Starting values that no read gives: the flag becomes 0 or 1 and a length size is 1 to 4. A
    // value left alone is thus told from one that was set.
    int is_nalff = -1;
    int nal_length_size = 9;
    ~Extradata()
    {
        kr_hevc_ps_uninit(&ps);
        kr_hevc_reset_sei(&sei);
        nx_codec_context_free(&avctx);
    }
    int read(const Bytes &data)
    {
        // The padded copy lasts only for this call; the tests look at ps, is_nalff and
        // nal_length_size after it is gone.
        PaddedBuffer buf(data);
        return kr_hevc_decode_extradata(buf.data(), buf.size(), &ps, &sei, &is_nalff,
                                        &nal_length_size, 0, 1, avctx);
    }
};

// Copying into a vector lets one EXPECT_EQ compare both size and bytes.
Bytes raw(const uint8_t *data, int size) { return Bytes(data, data + size); }

void expect_same_sets(const Extradata &a, const Extradata &b)
{
    // Only id 0 is compared. The pointers are checked first because a missing set would be
    // dereferenced below.
    ASSERT_TRUE(a.ps.vps_list[0] && b.ps.vps_list[0]);
    ASSERT_TRUE(a.ps.sps_list[0] && b.ps.sps_list[0]);
    ASSERT_TRUE(a.ps.pps_list[0] && b.ps.pps_list[0]);
    EXPECT_EQ(raw(a.ps.vps_list[0]->raw_data, a.ps.vps_list[0]->raw_size),
              raw(b.ps.vps_list[0]->raw_data, b.ps.vps_list[0]->raw_size));
    EXPECT_EQ(raw(a.ps.sps_list[0]->raw_data, a.ps.sps_list[0]->raw_size),
              raw(b.ps.sps_list[0]->raw_data, b.ps.sps_list[0]->raw_size));
    EXPECT_EQ(raw(a.ps.pps_list[0]->raw_data, a.ps.pps_list[0]->raw_size),
              raw(b.ps.pps_list[0]->raw_data, b.ps.pps_list[0]->raw_size));
}

class HevcExtradataFixture : public testing::TestWithParam<const char *> {};

// Sends the same parameter sets in by three routes: the record in the Matroska file, a record
// built from the stream's headers, and the headers as Annex B.
TEST_P(HevcExtradataFixture, StoredBuiltAndAnnexBGiveTheSameSets)
{
    const std::string name = GetParam();
    const Bytes stream = read_test_file(name + ".hevc");
    const Bytes headers = hevc_fixtures::fixture_headers(stream);

    Extradata stored;
    ASSERT_EQ(stored.read(hevc_fixtures::mkv_hvcc(read_test_file(name + ".mkv"))), 0);
    EXPECT_EQ(stored.is_nalff, 1);
    EXPECT_EQ(stored.nal_length_size, 4);

    const hevc_fixtures::WriteResult built = hevc_fixtures::write_record(headers, 0);
    ASSERT_EQ(built.ret, 0);
    Extradata from_record;
    ASSERT_EQ(from_record.read(built.out), 0);
    EXPECT_EQ(from_record.is_nalff, 1);

    Extradata annexb;
    ASSERT_EQ(annexb.read(headers), 0);
    EXPECT_EQ(annexb.is_nalff, 0);
    EXPECT_EQ(annexb.nal_length_size, 9); // left as it was

    // Comparing the stored sets with each of the others also ties those two to each other.
    expect_same_sets(stored, from_record);
    expect_same_sets(stored, annexb);
    EXPECT_EQ(stored.ps.sps_list[0]->pic_width_in_luma_samples, 320);
}

INSTANTIATE_TEST_SUITE_P(X265, HevcExtradataFixture,
                         testing::Values("hevc-main-320x240", "hevc-main10-320x240"));

// 23 bytes of record header: version, then zeros but for byte 21.
Bytes record_header(uint8_t version, uint8_t byte1, uint8_t byte21, uint8_t arrays)
{
    // Byte 21 holds the NAL length size minus one in its low two bits, and byte 22 the number of
    // arrays that follow.
    Bytes h(23, 0);
    h[0] = version;
    h[1] = byte1;
    h[21] = byte21;
    h[22] = arrays;
    return h;
}

TEST(HevcExtradata, EmptyRecordSetsTheLengthSize)
{
    Extradata e;
    // 0xFD ends in binary 01, so the length size is 2. The 0xFC below ends in 00 and gives 1.
    EXPECT_EQ(e.read(record_header(1, 0, 0xFD, 0)), 0);
    EXPECT_EQ(e.is_nalff, 1);
    EXPECT_EQ(e.nal_length_size, 2);

    Extradata v0; // version 0 with a profile byte reads as a record too
    EXPECT_EQ(v0.read(record_header(0, 1, 0xFC, 0)), 0);
    EXPECT_EQ(v0.is_nalff, 1);
    EXPECT_EQ(v0.nal_length_size, 1);
}

TEST(HevcExtradata, UnitPastTheEndFails)
{
    LogCapture log;
    Extradata e;
    Bytes rec = record_header(1, 0, 0xFF, 1);
    // One array of type 32 with one unit, whose length field says 0x0010. Only 3 bytes follow
    // instead of 16.
    rec.insert(rec.end(), {0x20, 0x00, 0x01, 0x00, 0x10, 0x40, 0x01, 0x0c});
    EXPECT_EQ(e.read(rec), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Invalid NAL unit size in extradata.\n"));
}

TEST(HevcExtradata, OtherUnitsAreIgnored)
{
    LogCapture log;
    Extradata e;
    // 0x46 >> 1 is 35. An unwanted type is logged and skipped, and the read still succeeds.
    EXPECT_EQ(e.read({0, 0, 0, 1, 0x46, 0x01, 0x50}), 0); // an access unit delimiter
    EXPECT_EQ(e.is_nalff, 0);
    EXPECT_TRUE(log.contains("Ignoring NAL type 35 in extradata\n"));
}

// The slice units (types below 32) of length-prefixed or Annex B bytes.
NalUnits slices_of(const Bytes &au, bool annexb)
{
    NalUnits units;
    if (!annexb) {
        units = split_length_prefixed(au);
    } else {
        size_t i = 0;
        std::vector<size_t> starts;
        // Notes where each unit begins, just behind its 00 00 01. The bound lets a start code at
        // the very end match as well.
        for (; i + 3 <= au.size(); i++)
            if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1)
                starts.push_back(i + 3);
        for (size_t k = 0; k < starts.size(); k++) {
            size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
            // Drops the extra zero of a following four-byte start code and any padding. A NAL unit
            // never ends in a zero byte, so no payload is lost.
            while (end > starts[k] && au[end - 1] == 0)
                end--;
            units.emplace_back(au.begin() + starts[k], au.begin() + end);
        }
    }
    // Parameter sets, SEI and delimiters are left out, so the comparison does not depend on where
    // they are stored. Each unit must have at least one byte.
    NalUnits slices;
    for (const Bytes &u : units)
        if ((u[0] >> 1 & 0x3F) < 32)
            slices.push_back(u);
    return slices;
}

// Feeds the raw stream to the parser in pieces and expects one access unit per Matroska block,
// with equal slices and key flags.
TEST_P(HevcExtradataFixture, ParserUnitsAreTheMatroskaBlocks)
{
    const std::string name = GetParam();
    MkvInput in(read_test_file(name + ".mkv"));
    ASSERT_EQ(in.ret, 0);
    const std::vector<MkvPacket> blocks = in.packets();
    ASSERT_EQ(blocks.size(), 20u);

    const Bytes stream = read_test_file(name + ".hevc");
    NXCodecParserContext *s = nx_parser_init(NX_CODEC_ID_HEVC);
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    avctx->codec_type = NXMEDIA_TYPE_VIDEO;
    std::vector<Bytes> aus;
    std::vector<int> keys;
    const Bytes buf = padded(stream);
    // Chunks of this size end at places unrelated to access units, so the parser has to join data
    // from several calls.
    const size_t chunk = 777;
    for (size_t at = 0;;) {
        // Sizes come from stream, not from the padded copy. A 1000-byte stream would give 777, 223
        // and then 0.
        const int n = static_cast<int>(std::min(chunk, stream.size() - at));
        const uint8_t *out = nullptr;
        int out_size = 0;
        // With no bytes left the null pointer asks for what the parser still holds. The loop ends
        // when such a call returns nothing.
        const int used = nx_parser_parse(s, avctx, &out, &out_size, n ? buf.data() + at : nullptr,
                                         n, NX_NOPTS_VALUE, NX_NOPTS_VALUE, -1);
        if (out_size) {
            aus.emplace_back(out, out + out_size);
            // The key flag describes the unit just returned, so it is taken before the next call.
            keys.push_back(s->key_frame);
        } else if (!n) {
            break;
        }
        // The parser may use fewer bytes than it was offered; the rest is offered again.
        at += static_cast<size_t>(used);
    }
    nx_parser_close(s);
    nx_codec_context_free(&avctx);

    ASSERT_EQ(aus.size(), blocks.size());
    for (size_t i = 0; i < aus.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(slices_of(aus[i], true), slices_of(blocks[i].data, false));
        EXPECT_EQ(keys[i] != 0, blocks[i].key);
    }
}

} // namespace
