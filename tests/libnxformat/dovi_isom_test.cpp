/*
 * Checks both directions of the DOVI configuration box: packing a record into the box payload, and
 * parsing a payload into stream side data. The payloads from fill() are compared with hand-written
 * bytes or handed to the parser, and StreamFixture holds the codec parameters in which the parser
 * leaves its record. The parsing tests build their input with the packer, so the fixed bytes of
 * the first test are what ties the format down.
 */
#include "libnxformat/dovi_isom.h"

#include <cstring>

#include <gtest/gtest.h>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "tests/support/log_capture.h"

namespace {

using Payload = std::vector<uint8_t>;

// The 0xee filler makes a byte the packer fails to write stand out, since the expected payloads
// are zero after their head.
Payload fill(const NXDOVIDecoderConfigurationRecord &rec)
{
    Payload out(KR_DOVI_CONFIG_BOX_PAYLOAD_SIZE, 0xee);
    kr_isom_fill_dovi_box(nullptr, out.data(), &rec);
    return out;
}

Payload with_head(std::initializer_list<uint8_t> head)
{
    Payload p(KR_DOVI_CONFIG_BOX_PAYLOAD_SIZE, 0);
    std::copy(head.begin(), head.end(), p.begin());
    return p;
}

// A stream with its own codec parameters, as a demuxer holds it.
struct StreamFixture {
    NXStream st{};
    StreamFixture() { st.codecpar = nx_codec_params_create(); }
    ~StreamFixture() { nx_codec_params_destroy(&st.codecpar); }

    // Points into the side data, or is null when there is none; fetch it again after another
    // parse, which may replace the entry.
    const NXDOVIDecoderConfigurationRecord *record() const
    {
        const NXPacketSideData *sd = nx_side_data_array_get(
            st.codecpar->coded_side_data, st.codecpar->nb_coded_side_data, NX_PKT_DATA_DOVI_CONF);
        return sd ? reinterpret_cast<const NXDOVIDecoderConfigurationRecord *>(sd->data) : nullptr;
    }
};

} // namespace

TEST(DoviBox, PacksRecordAndNamesBoxByProfile)
{
    // For profile 8, level 9: 8 << 1 gives 0x10, with the level's top bit, 0, at the bottom; (9 &
    // 31) << 3 is 0x48, and the rpu and bl flags add 4 and 1 for 0x4d. Compatibility id 1 goes in
    // the high half of the next byte, 0x10.
    struct Case {
        NXDOVIDecoderConfigurationRecord rec;
        Payload payload;
        const char *box;
    };
    const Case cases[] = {
        {{1, 0, 5, 6, 1, 0, 1, 0, 0}, with_head({1, 0, 0x0a, 0x35, 0x00}), "dvcC"},
        {{1, 0, 8, 9, 1, 0, 1, 1, 0}, with_head({1, 0, 0x10, 0x4d, 0x10}), "dvvC"},
        {{2, 1, 10, 13, 1, 1, 1, 4, 2}, with_head({2, 1, 0x14, 0x6f, 0x48}), "dvvC"},
        {{1, 0, 20, 1, 1, 0, 0, 2, 1}, with_head({1, 0, 0x28, 0x0c, 0x24}), "dvwC"},
        // Out-of-range fields are masked, flags become 0 or 1.
        {{3, 4, 0xff, 0xff, 7, 9, 2, 0x1f, 7}, with_head({3, 4, 0xff, 0xff, 0xfc}), "dvwC"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(fill(c.rec), c.payload) << c.box;
        ASSERT_EQ(log.entries().size(), 1u);
        EXPECT_EQ(log.entries()[0].level, NX_LOG_DEBUG);
        const std::string prefix = std::string("DOVI in ") + c.box + " box, version: ";
        EXPECT_EQ(log.entries()[0].text.rfind(prefix, 0), 0u) << log.text();
    }

    LogCapture log;
    fill({1, 0, 8, 9, 1, 0, 1, 1, 0});
    EXPECT_EQ(log.text(), "DOVI in dvvC box, version: 1.0, profile: 8, level: 9, rpu flag: 1, "
                          "el flag: 0, bl flag: 1, compatibility id: 1, compression: 0\n");
}

TEST(DoviBox, ParsedPayloadMatchesFilledRecord)
{
    StreamFixture s;
    const NXDOVIDecoderConfigurationRecord rec = {2, 1, 10, 13, 1, 1, 1, 4, 2};
    const Payload payload = fill(rec);
    ASSERT_EQ(kr_isom_parse_dvcc_dvvc(nullptr, &s.st, payload.data(), (int)payload.size()), 0);
    ASSERT_NE(s.record(), nullptr);
    EXPECT_EQ(memcmp(s.record(), &rec, sizeof(rec)), 0);
}

// The fifth byte is in the buffer, but the length of 4 excludes it, so the 6 and 3 packed into it
// must come back as 0.
TEST(DoviBox, FourBytePayloadHasNoCompatibilityOrCompression)
{
    StreamFixture s;
    const Payload payload = fill({1, 0, 8, 9, 1, 0, 1, 6, 3});
    ASSERT_EQ(kr_isom_parse_dvcc_dvvc(nullptr, &s.st, payload.data(), 4), 0);
    const NXDOVIDecoderConfigurationRecord want = {1, 0, 8, 9, 1, 0, 1, 0, 0};
    EXPECT_EQ(memcmp(s.record(), &want, sizeof(want)), 0);
}

TEST(DoviBox, SecondBoxReplacesFirstRecord)
{
    StreamFixture s;
    const Payload first = fill({1, 0, 5, 6, 1, 0, 1, 0, 0});
    const Payload second = fill({1, 0, 8, 4, 1, 0, 1, 1, 0});
    ASSERT_EQ(kr_isom_parse_dvcc_dvvc(nullptr, &s.st, first.data(), (int)first.size()), 0);
    ASSERT_EQ(kr_isom_parse_dvcc_dvvc(nullptr, &s.st, second.data(), (int)second.size()), 0);
    EXPECT_EQ(s.st.codecpar->nb_coded_side_data, 1);
    EXPECT_EQ(s.record()->dv_profile, 8);
    EXPECT_EQ(s.record()->dv_level, 4);
}

TEST(DoviBox, RefusesPayloadSizesOutOfRange)
{
    StreamFixture s;
    const Payload payload = fill({1, 0, 5, 6, 1, 0, 1, 0, 0});
    EXPECT_EQ(kr_isom_parse_dvcc_dvvc(nullptr, &s.st, payload.data(), 3), NXERROR_INVALIDDATA);
    // The buffer is far shorter than this claimed size, so the refusal has to come from the size
    // alone.
    EXPECT_EQ(kr_isom_parse_dvcc_dvvc(nullptr, &s.st, payload.data(), (1 << 30) + 1),
              NXERROR_INVALIDDATA);
    EXPECT_EQ(s.st.codecpar->nb_coded_side_data, 0);
}
