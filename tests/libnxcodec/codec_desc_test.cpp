/*
 * Pins the codec descriptor table: its row counts, order, selected contents, MIME types and
 * profile names. Rows are reached by walking with nx_codec_descriptor_next, by id and by name, and
 * the tests check that these routes lead to the same row. The numeric ids are pinned too, since
 * they are written out as plain numbers in the expectations. Adding a descriptor means updating
 * the totals here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "libnxcodec/codec_desc.h"

namespace {

// Walks the whole table once, checking order, uniqueness and both lookups row by row, then
// compares the totals. The per-type counts add up to the row count: 281 + 221 + 11 + 27 = 540.
TEST(CodecDescriptor, TableShape)
{
    std::map<int, int> by_type;
    std::set<std::string> names;
    int rows = 0;
    const NXCodecDescriptor *prev = nullptr;
    // Null starts the walk. The assignment in the condition moves to the next row and ends the
    // loop when null comes back.
    for (const NXCodecDescriptor *d = nullptr; (d = nx_codec_descriptor_next(d));) {
        if (prev) {
            // Strictly less, so a repeated id fails as well as one out of order.
            EXPECT_LT(prev->id, d->id);
        }
        // insert reports false in second when the name is already in the set, which exposes a
        // duplicate.
        EXPECT_TRUE(names.insert(d->name).second) << d->name;
        // Pointers are compared, not contents: the lookup has to return this very row.
        EXPECT_EQ(nx_codec_descriptor_by_id(d->id), d) << d->name;
        EXPECT_EQ(nx_codec_descriptor_by_name(d->name), d) << d->name;
        by_type[d->type]++;
        prev = d;
        rows++;
    }
    EXPECT_EQ(rows, 540);
    EXPECT_EQ(by_type[NXMEDIA_TYPE_VIDEO], 281);
    EXPECT_EQ(by_type[NXMEDIA_TYPE_AUDIO], 221);
    EXPECT_EQ(by_type[NXMEDIA_TYPE_DATA], 11);
    EXPECT_EQ(by_type[NXMEDIA_TYPE_SUBTITLE], 27);
    // The map creates a missing key with 0, so a type without rows can be compared like the
    // others.
    EXPECT_EQ(by_type[NXMEDIA_TYPE_ATTACHMENT], 0);
}

// One expected row. The id is a plain int so that the table can give raw numbers, which are cast
// at the lookup.
struct Row {
    int id;
    NXMediaType type;
    const char *name;
    const char *long_name;
    int props;
};

TEST(CodecDescriptor, KnownRows)
{
    // The type cannot be read off the id range: 0x18000 is data, while 0x1800C, in the same block,
    // is video. props is compared as a whole bit set, so an extra bit fails too.
    const Row rows[] = {
        {7, NXMEDIA_TYPE_VIDEO, "mjpeg", "Motion JPEG", 0x3},
        {27, NXMEDIA_TYPE_VIDEO, "h264", "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10", 0x1E},
        {147, NXMEDIA_TYPE_VIDEO, "prores", "Apple ProRes (iCodec Pro)", 0x3},
        {167, NXMEDIA_TYPE_VIDEO, "vp9", "Google VP9", 0x2},
        {173, NXMEDIA_TYPE_VIDEO, "hevc", "H.265 / HEVC (High Efficiency Video Coding)", 0xE},
        {225, NXMEDIA_TYPE_VIDEO, "av1", "Alliance for Open Media AV1", 0x6},
        {0x10000, NXMEDIA_TYPE_AUDIO, "pcm_s16le", "PCM signed 16-bit little-endian", 0x5},
        {0x10001, NXMEDIA_TYPE_AUDIO, "pcm_s16be", "PCM signed 16-bit big-endian", 0x5},
        {0x1000C, NXMEDIA_TYPE_AUDIO, "pcm_s24le", "PCM signed 24-bit little-endian", 0x5},
        {0x1000D, NXMEDIA_TYPE_AUDIO, "pcm_s24be", "PCM signed 24-bit big-endian", 0x5},
        {0x10015, NXMEDIA_TYPE_AUDIO, "pcm_f32le", "PCM 32-bit floating point little-endian", 0x5},
        {0x15001, NXMEDIA_TYPE_AUDIO, "mp3", "MP3 (MPEG audio layer 3)", 0x3},
        {0x15002, NXMEDIA_TYPE_AUDIO, "aac", "AAC (Advanced Audio Coding)", 0x2},
        {0x15003, NXMEDIA_TYPE_AUDIO, "ac3", "ATSC A/52A (AC-3)", 0x3},
        {0x15010, NXMEDIA_TYPE_AUDIO, "alac", "ALAC (Apple Lossless Audio Codec)", 0x5},
        {0x18000, NXMEDIA_TYPE_DATA, "ttf", "TrueType font", 0},
        {0x1800C, NXMEDIA_TYPE_VIDEO, "lcevc",
         "LCEVC (Low Complexity Enhancement Video Coding) / MPEG-5 LCEVC / MPEG-5 part 2", 0x20},
        {0x20000, NXMEDIA_TYPE_DATA, "mpegts", "raw MPEG-TS stream", 0},
        {0x21001, NXMEDIA_TYPE_VIDEO, "wrapped_nxframe", "NXFrame to NXPacket passthrough", 0x4},
        {0x21002, NXMEDIA_TYPE_VIDEO, "vnull", "Null video codec", 0},
        {0x21003, NXMEDIA_TYPE_AUDIO, "anull", "Null audio codec", 0},
    };
    for (const Row &r : rows) {
        const NXCodecDescriptor *d = nx_codec_descriptor_by_id(static_cast<NXCodecID>(r.id));
        // Stops the test here on a missing row, because the lines below read through d.
        ASSERT_NE(d, nullptr) << r.name;
        EXPECT_EQ(d->type, r.type) << r.name;
        EXPECT_STREQ(d->name, r.name);
        EXPECT_STREQ(d->long_name, r.long_name);
        EXPECT_EQ(d->props, r.props) << r.name;
    }
    const NXCodecDescriptor *ttf = nx_codec_descriptor_by_name("ttf");
    ASSERT_NE(ttf->mime_types, nullptr);
    EXPECT_STREQ(ttf->mime_types[0], "application/x-truetype-font");
    EXPECT_STREQ(ttf->mime_types[1], "application/x-font");
    // The MIME list ends with a null pointer, so this checks that ttf has exactly two.
    EXPECT_EQ(ttf->mime_types[2], nullptr);
    EXPECT_STREQ(nx_codec_descriptor_by_name("mjpeg")->mime_types[0], "image/jpeg");
    EXPECT_STREQ(nx_codec_descriptor_by_name("mpegts")->mime_types[0], "application/MP2T");
}

// An enumerator inserted in the middle of a block shifts the unnumbered ones after it. Checking
// entries inside a block as well as at its start catches that: ALAC has to be 16 after MP2,
// 0x15010 against 0x15000.
TEST(CodecDescriptor, EnumerationMatchesBlocks)
{
    EXPECT_EQ(NX_CODEC_ID_MJPEG, 7);
    EXPECT_EQ(NX_CODEC_ID_H264, 27);
    EXPECT_EQ(NX_CODEC_ID_PRORES, 147);
    EXPECT_EQ(NX_CODEC_ID_HEVC, 173);
    EXPECT_EQ(NX_CODEC_ID_AV1, 225);
    EXPECT_EQ(NX_CODEC_ID_PCM_S24BE, 0x1000D);
    EXPECT_EQ(NX_CODEC_ID_PCM_F32LE, 0x10015);
    EXPECT_EQ(NX_CODEC_ID_ADPCM_IMA_QT, 0x11000);
    EXPECT_EQ(NX_CODEC_ID_AMR_NB, 0x12000);
    EXPECT_EQ(NX_CODEC_ID_RA_144, 0x13000);
    EXPECT_EQ(NX_CODEC_ID_ROQ_DPCM, 0x14000);
    EXPECT_EQ(NX_CODEC_ID_MP2, 0x15000);
    EXPECT_EQ(NX_CODEC_ID_ALAC, 0x15010);
    EXPECT_EQ(NX_CODEC_ID_DVD_SUBTITLE, 0x17000);
    EXPECT_EQ(NX_CODEC_ID_LCEVC, 0x1800C);
    EXPECT_EQ(NX_CODEC_ID_MPEGTS, 0x20000);
    EXPECT_EQ(NX_CODEC_ID_ANULL, 0x21003);
}

TEST(CodecDescriptor, LookupEdges)
{
    const NXCodecDescriptor *last = nx_codec_descriptor_by_id(NX_CODEC_ID_ANULL);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(nx_codec_descriptor_next(last), nullptr);
    const NXCodecDescriptor *first = nx_codec_descriptor_next(nullptr);
    EXPECT_STREQ(first->name, "mpeg1video");
    EXPECT_EQ(first->id, 1);
    EXPECT_EQ(nx_codec_descriptor_by_id(NX_CODEC_ID_NONE), nullptr);
    // This id lies between pcm_s24be (0x1000D) and pcm_f32le (0x10015) but has no row. The lookup
    // must report the gap and not return a neighbour.
    EXPECT_EQ(nx_codec_descriptor_by_id(static_cast<NXCodecID>(0x10011)), nullptr);
    EXPECT_EQ(nx_codec_descriptor_by_id(static_cast<NXCodecID>(-5)), nullptr);
    EXPECT_EQ(nx_codec_descriptor_by_id(static_cast<NXCodecID>(0x7fffffff)), nullptr);
    EXPECT_EQ(nx_codec_descriptor_by_name("nonexistent"), nullptr);
    EXPECT_EQ(nx_codec_descriptor_by_name(nullptr), nullptr);
    // The type lookup has no null to return, so an id without a row gives the unknown type.
    EXPECT_EQ(nx_codec_type_of(static_cast<NXCodecID>(0x17000)), NXMEDIA_TYPE_SUBTITLE);
    EXPECT_EQ(nx_codec_type_of(static_cast<NXCodecID>(12345678)), NXMEDIA_TYPE_UNKNOWN);
}

TEST(CodecDescriptor, Profiles)
{
    EXPECT_STREQ(nx_profile_name(NX_CODEC_ID_H264, 578), "Constrained Baseline");
    EXPECT_STREQ(nx_profile_name(NX_CODEC_ID_AAC_LATM, 41), "xHE-AAC");
    EXPECT_STREQ(nx_profile_name(NX_CODEC_ID_WMV3, 3), "Advanced");
    // Profile numbers may be negative, so a negative value alone must not be taken as unknown.
    EXPECT_STREQ(nx_profile_name(NX_CODEC_ID_MPEG2VIDEO, -100), "Reserved");
    // Three ways to get no name: the unknown profile, a number that gives none for this codec, and
    // an id without a descriptor.
    EXPECT_EQ(nx_profile_name(NX_CODEC_ID_H264, NX_PROFILE_UNKNOWN), nullptr);
    EXPECT_EQ(nx_profile_name(NX_CODEC_ID_MP3, 1), nullptr);
    EXPECT_EQ(nx_profile_name(static_cast<NXCodecID>(12345678), 1), nullptr);

    int with_profiles = 0, with_mime = 0;
    for (const NXCodecDescriptor *d = nullptr; (d = nx_codec_descriptor_next(d));) {
        // The comparison adds 1 for a row that has the list and 0 for one that does not.
        with_profiles += d->profiles != nullptr;
        with_mime += d->mime_types != nullptr;
    }
    EXPECT_EQ(with_profiles, 21);
    EXPECT_EQ(with_mime, 22);
}

} // namespace
