// ADTS frame header reader.
#include <gtest/gtest.h>

#include <vector>

#include "libnxcodec/aac/adts_header.h"
#include "tests/libnxcodec/bsf/bsf_helpers.h"
#include "tests/support/log_capture.h"

namespace {

// Builds ADTS headers from plain field values and checks what the header reader makes of them. The
// defaults here form a valid stereo header with sampling index 4 and a 371-byte frame, so a test
// changes just the fields it is about. `build` packs them into bytes, and the tests compare the
// parsed or derived values, or the error code. One test reads a real file instead, and the last
// also covers the entry that takes a bit reader.
struct Fields {
    int sync = 0xfff, id = 0, layer = 0, protection_absent = 1, profile = 1, sr_index = 4,
        priv = 0, chan = 2, misc = 0, length = 371, fullness = 0x7ff, rdb = 0;
};

// Order and widths are the header's own layout. They add up to 56 bits, so the result is exactly 7
// bytes.
std::vector<uint8_t> build(const Fields &f)
{
    BitBuilder b;
    b.put(12, f.sync);
    b.put(1, f.id);
    b.put(2, f.layer);
    b.put(1, f.protection_absent);
    b.put(2, f.profile);
    b.put(4, f.sr_index);
    b.put(1, f.priv);
    b.put(3, f.chan);
    b.put(4, f.misc);
    b.put(13, f.length);
    b.put(11, f.fullness);
    b.put(2, f.rdb);
    return b.bytes;
}

TEST(AdtsHeader, ReadsEveryField)
{
    Fields f;
    f.protection_absent = 0;
    f.profile = 0;
    f.sr_index = 3;
    f.chan = 6;
    f.misc = 0xf;
    f.length = 1000;
    f.rdb = 3;
    // Like misc, these fields have no matching check below. Setting all their bits shows that they
    // neither shift nor spoil the fields that are read.
    f.id = 1;
    f.layer = 3;
    f.priv = 1;
    const std::vector<uint8_t> h = build(f);
    ASSERT_EQ(h.size(), 7u);
    KRADTSHeader hdr;
    EXPECT_EQ(kr_adts_header_parse_buf(h.data(), &hdr), 1000);
    EXPECT_EQ(hdr.crc_absent, 0);
    // The object type is the profile field plus one, so 0 reads as 1.
    EXPECT_EQ(hdr.object_type, 1);
    EXPECT_EQ(hdr.sampling_index, 3);
    EXPECT_EQ(hdr.sample_rate, 48000u);
    EXPECT_EQ(hdr.chan_config, 6);
    // The field holds the number of blocks less one: 3 means 4 blocks, hence 4 * 1024 = 4096
    // samples.
    EXPECT_EQ(hdr.num_aac_frames, 4);
    EXPECT_EQ(hdr.samples, 4096u);
    EXPECT_EQ(hdr.frame_length, 1000u);
    // 384000000 / 4096 gives 93750 bits per second.
    EXPECT_EQ(hdr.bit_rate, 1000u * 8 * 48000 / 4096);
}

TEST(AdtsHeader, FixtureFirstHeader)
{
    const std::vector<uint8_t> file = read_file(test_data_path("aac-lc-stereo-44k.aac"));
    ASSERT_GE(file.size(), 7u);
    KRADTSHeader hdr;
    const int len = kr_adts_header_parse_buf(file.data(), &hdr);
    // The 13-bit length is put together by hand from 2 bits of byte 3, all of byte 4 and the top 3
    // bits of byte 5.
    EXPECT_EQ(len, (file[3] & 3) << 11 | file[4] << 3 | file[5] >> 5);
    EXPECT_EQ(hdr.object_type, 2);
    EXPECT_EQ(hdr.sample_rate, 44100u);
    EXPECT_EQ(hdr.chan_config, 2);
    EXPECT_EQ(hdr.crc_absent, 1);
    EXPECT_EQ(hdr.samples, 1024u);
}

TEST(AdtsHeader, BitRateDoesNotWrapAtHighRates)
{
    Fields f;
    f.sr_index = 0; // 96 kHz
    f.length = 8000;
    KRADTSHeader hdr;
    EXPECT_EQ(kr_adts_header_parse_buf(build(f).data(), &hdr), 8000);
    // 8000 * 8 * 96000 is 6144000000, beyond 32 bits; a wrapped product would give 1805696
    // instead.
    EXPECT_EQ(hdr.bit_rate, 6000000u);
}

TEST(AdtsHeader, Errors)
{
    struct Case {
        Fields f;
        int err;
    };
    Fields bad_sync;
    bad_sync.sync = 0xffe;
    Fields rate13, rate15, len6, len0;
    rate13.sr_index = 13;
    rate15.sr_index = 15;
    // One byte less than the header itself, the largest length that must be refused.
    len6.length = 6;
    len0.length = 0;
    const Case cases[] = {
        {bad_sync, KR_AAC_AC3_PARSE_ERROR_SYNC},
        {rate13, KR_AAC_AC3_PARSE_ERROR_SAMPLE_RATE},
        {rate15, KR_AAC_AC3_PARSE_ERROR_SAMPLE_RATE},
        {len6, KR_AAC_AC3_PARSE_ERROR_FRAME_SIZE},
        {len0, KR_AAC_AC3_PARSE_ERROR_FRAME_SIZE},
    };
    for (const Case &c : cases) {
        KRADTSHeader hdr;
        EXPECT_EQ(kr_adts_header_parse_buf(build(c.f).data(), &hdr), c.err);
    }
    // The codes are pinned as numbers too, since the loop above would still pass if a constant
    // changed its value.
    EXPECT_EQ(KR_AAC_AC3_PARSE_ERROR_SYNC, static_cast<int>(0xfefcf3f6u));
    EXPECT_EQ(KR_AAC_AC3_PARSE_ERROR_SAMPLE_RATE, -50531338);
    EXPECT_EQ(KR_AAC_AC3_PARSE_ERROR_FRAME_SIZE, -67308554);

    KRADTSHeader hdr;
    EXPECT_EQ(kr_adts_header_parse_buf(nullptr, &hdr), KR_AAC_AC3_PARSE_ERROR_SYNC);
    Fields ok;
    const std::vector<uint8_t> h = padded(build(ok));
    KRBitReader gb;
    // The reader holds just the 56 header bits, yet a 371-byte frame parses: the frame's data need
    // not be present. The whole header is consumed.
    kr_br_init(&gb, h.data(), 56);
    EXPECT_EQ(kr_adts_header_parse_bits(&gb, &hdr), 371);
    EXPECT_EQ(kr_br_count(&gb), 56);
}

} // namespace
