// Matroska blocks made byte by byte: lacing, durations, timestamps, key
// frames, side data and the WebVTT rewrite.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/mem.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

using namespace ebml;

// One audio track (number 1, 48 kHz stereo) and the given clusters.
Bytes audio_file(const Bytes &clusters, const Bytes &track_extra = {}, const std::string &codec = "A_OPUS")
{
    return file(cat({info(), el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, codec,
                                                          cat({audio(48000, 2), track_extra}))),
                     clusters}));
}

std::vector<int> sizes(const std::vector<MkvPacket> &packets)
{
    std::vector<int> out;
    for (const MkvPacket &p : packets)
        out.push_back(p.size);
    return out;
}

struct LacingCase {
    const char *name;
    uint8_t flags;        // lacing bits
    Bytes header;         // lace count - 1 and lace sizes
    int total;            // bytes of frame data
    std::vector<int> want;
};

void PrintTo(const LacingCase &c, std::ostream *os) { *os << c.name; }

class MatroskaLacing : public ::testing::TestWithParam<LacingCase> {};

TEST_P(MatroskaLacing, SplitsTheBlockIntoLaces)
{
    const LacingCase &c = GetParam();
    MkvInput in(audio_file(cluster(0, simple_block(1, 0, 0x80 | c.flags, cat({c.header, filled(c.total)})))));
    ASSERT_EQ(in.ret, 0);
    const std::vector<MkvPacket> packets = in.packets();
    EXPECT_EQ(sizes(packets), c.want);
    // The laces are the block's bytes in order.
    Bytes joined;
    for (const MkvPacket &p : packets)
        joined.insert(joined.end(), p.data.begin(), p.data.end());
    EXPECT_EQ(joined, filled(c.total));
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, MatroskaLacing,
    ::testing::Values(
        LacingCase{"None", 0x00, {}, 100, {100}},
        LacingCase{"Xiph", 0x02, {2, 255, 10, 5}, 300, {265, 5, 30}},
        LacingCase{"Fixed", 0x04, {3}, 100, {25, 25, 25, 25}},
        // 0xBF is a one-byte signed difference of 0.
        LacingCase{"Ebml", 0x06, {2, 0x40, 100, 0xBF}, 250, {100, 100, 50}},
        LacingCase{"EbmlDifference", 0x06, {2, 0x40, 100, 0xC4}, 250, {100, 105, 45}}),
    nxtest::NameFrom<&LacingCase::name>());

struct BadLacingCase {
    const char *name;
    uint8_t flags;
    Bytes rest;
};

void PrintTo(const BadLacingCase &c, std::ostream *os) { *os << c.name; }

class MatroskaBadLacing : public ::testing::TestWithParam<BadLacingCase> {};

TEST_P(MatroskaBadLacing, FailsTheBlockButKeepsTheOthers)
{
    const BadLacingCase &c = GetParam();
    LogCapture log;
    MkvInput in(audio_file(cat({cluster(0, cat({simple_block(1, 0, 0x80, filled(7)),
                                                  simple_block(1, 20, 0x80 | c.flags, c.rest)})),
                                cluster(100, simple_block(1, 0, 0x80, filled(9)))})));
    ASSERT_EQ(in.ret, 0);
    int end = 0;
    const std::vector<MkvPacket> packets = in.packets(&end);
    EXPECT_TRUE(log.contains("Error parsing frame sizes.\n"));
    // The damaged block costs the rest of its cluster at most.
    ASSERT_GE(packets.size(), 1u);
    EXPECT_EQ(packets.front().size, 7);
    EXPECT_EQ(packets.back().size, 9);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, MatroskaBadLacing,
    ::testing::Values(
        // Lace sizes of 255 bytes run past the end of the block.
        BadLacingCase{"XiphPastEnd", 0x02, cat({Bytes{1}, Bytes(40, 0xFF)})},
        BadLacingCase{"FixedNotDivisible", 0x04, cat({Bytes{2}, filled(10)})},
        BadLacingCase{"EbmlSizesPastEnd", 0x06, Bytes{2, 0x50, 0x00, 0xBF, 1, 2, 3}},
        // A size difference that makes a lace negative.
        BadLacingCase{"EbmlNegative", 0x06, Bytes{2, 0x82, 0x81, 1, 2, 3, 4}},
        BadLacingCase{"NoCountByte", 0x02, Bytes{}}),
    nxtest::NameFrom<&BadLacingCase::name>());

TEST(MatroskaBlock, LaceDurationsShareTheBlockDuration)
{
    for (auto [block_duration, want] : std::vector<std::pair<int, std::vector<int64_t>>>{
             {3000, {1000, 1000, 1000}}, {1000, {333, 333, 334}}}) {
        const Bytes group = el(MATROSKA_ID_BLOCKGROUP,
                               cat({el(MATROSKA_ID_BLOCK, block_payload(1, 0, 0x04, cat({Bytes{2}, filled(30)}))),
                                    uint_el(MATROSKA_ID_BLOCKDURATION, block_duration)}));
        MkvInput in(audio_file(cluster(10, group)));
        ASSERT_EQ(in.ret, 0);
        const std::vector<MkvPacket> packets = in.packets();
        ASSERT_EQ(packets.size(), 3u);
        int64_t pts = 10;
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(packets[i].pts, pts) << block_duration << " lace " << i;
            pts += want[i];
        }
    }
}

TEST(MatroskaBlock, ClusterWithoutTimestampLosesItsBlocksNamed)
{
    // No Timestamp element and no cue to give it: the blocks cannot be
    // timed, and their loss is named.
    const Bytes blocks = cat({simple_block(1, 7, 0x80, filled(3)), simple_block(1, -5, 0x80, filled(4))});
    MkvInput lost(audio_file(el(MATROSKA_ID_CLUSTER, blocks)));
    ASSERT_EQ(lost.ret, 0);
    EXPECT_TRUE(lost.packets().empty());
    const char *damage = nx_format_damage(lost.s, nullptr);
    ASSERT_NE(damage, nullptr);
    EXPECT_NE(std::string(damage).find("has no Timestamp"), std::string::npos);

    // At time 0 a negative relative time has no timestamp.
    MkvInput in(audio_file(cluster(0, blocks)));
    ASSERT_EQ(in.ret, 0);
    const std::vector<MkvPacket> packets = in.packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].pts, 7);
    EXPECT_EQ(packets[1].pts, NX_NOPTS_VALUE);
    EXPECT_EQ(nx_format_damage(in.s, nullptr), nullptr);
}

TEST(MatroskaBlock, BlockGroupIsKeyUnlessItHasAReference)
{
    const Bytes key = el(MATROSKA_ID_BLOCKGROUP, el(MATROSKA_ID_BLOCK, block_payload(1, 0, 0, filled(5))));
    const Bytes inter = el(MATROSKA_ID_BLOCKGROUP, cat({el(MATROSKA_ID_BLOCK, block_payload(1, 20, 0, filled(6))),
                                                        sint_el(MATROSKA_ID_BLOCKREFERENCE, -20)}));
    // A SimpleBlock without the key flag, of a codec whose frames may lean
    // on others (unflagged Opus or PCM frames are key frames all the same).
    const Bytes simple = simple_block(1, 40, 0x00, filled(7));
    MkvInput in(audio_file(cluster(0, cat({key, inter, simple})), {}, "A_TRUEHD"));
    ASSERT_EQ(in.ret, 0);
    const std::vector<MkvPacket> packets = in.packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_TRUE(packets[0].key);
    EXPECT_FALSE(packets[1].key);
    EXPECT_FALSE(packets[2].key);
}

TEST(MatroskaBlock, DiscardPaddingBecomesSkipSamples)
{
    for (int64_t padding : {-20000000LL, 20000000LL}) {
        const Bytes group = el(MATROSKA_ID_BLOCKGROUP, cat({el(MATROSKA_ID_BLOCK, block_payload(1, 0, 0, filled(5))),
                                                            sint_el(MATROSKA_ID_DISCARDPADDING, padding)}));
        MkvInput in(audio_file(cluster(0, group)));
        ASSERT_EQ(in.ret, 0);
        NXPacket *pkt = nx_packet_create();
        ASSERT_EQ(kr_matroska_read_packet(in.s, pkt), 0);
        size_t size = 0;
        const uint8_t *sd = nx_packet_side_data_get(pkt, NX_PKT_DATA_SKIP_SAMPLES, &size);
        ASSERT_NE(sd, nullptr);
        ASSERT_EQ(size, 10u);
        EXPECT_EQ(NX_RL32(sd), padding < 0 ? 960u : 0u);
        EXPECT_EQ(NX_RL32(sd + 4), padding < 0 ? 0u : 960u);
        nx_packet_destroy(&pkt);
    }
}

// A track without an Audio element whose frames state the rate: until they
// are read there is no rate to count the padding in.
TEST(MatroskaBlock, DiscardPaddingWithoutSampleRateAddsNothing)
{
    const Bytes group = el(MATROSKA_ID_BLOCKGROUP, cat({el(MATROSKA_ID_BLOCK, block_payload(1, 0, 0, filled(5))),
                                                        sint_el(MATROSKA_ID_DISCARDPADDING, 20000000)}));
    MkvInput in(file(cat({info(), el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_AC3")),
                          cluster(0, group)})));
    ASSERT_EQ(in.ret, 0);
    NXPacket *pkt = nx_packet_create();
    ASSERT_EQ(kr_matroska_read_packet(in.s, pkt), 0);
    EXPECT_EQ(nx_packet_side_data_get(pkt, NX_PKT_DATA_SKIP_SAMPLES, nullptr), nullptr);
    nx_packet_destroy(&pkt);
}

Bytes webvtt_file(const std::string &lace)
{
    return file(cat({info(), el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_SUBTITLE, "D_WEBVTT/SUBTITLES")),
                     cluster(0, simple_block(1, 0, 0x80, Bytes(lace.begin(), lace.end())))}));
}

TEST(MatroskaBlock, WebVttLaceSplitsIdentifierSettingsAndText)
{
    MkvInput in(webvtt_file("7\n\nHi\r\n"));
    ASSERT_EQ(in.ret, 0);
    NXPacket *pkt = nx_packet_create();
    ASSERT_EQ(kr_matroska_read_packet(in.s, pkt), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(pkt->data), pkt->size), "Hi");
    size_t size = 0;
    const uint8_t *id = nx_packet_side_data_get(pkt, NX_PKT_DATA_WEBVTT_IDENTIFIER, &size);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(id), size), "7");
    EXPECT_EQ(nx_packet_side_data_get(pkt, NX_PKT_DATA_WEBVTT_SETTINGS, nullptr), nullptr);
    nx_packet_destroy(&pkt);

    // Ending right after the settings' line end gives an empty cue.
    MkvInput empty(webvtt_file("7\nalign:start\n"));
    ASSERT_EQ(empty.ret, 0);
    const std::vector<MkvPacket> packets = empty.packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].size, 0);

    // Ending right after the identifier's line end is invalid.
    MkvInput bad(webvtt_file("7\n"));
    ASSERT_EQ(bad.ret, 0);
    EXPECT_TRUE(bad.packets().empty());
}

TEST(MatroskaBlock, UnknownTrackNumberIsSkippedWithAnError)
{
    LogCapture log;
    // The block was read whole by its size: it alone is skipped, and the
    // input names it.
    MkvInput in(audio_file(cat({cluster(0, cat({simple_block(5, 0, 0x80, filled(3)), simple_block(1, 1, 0x80, filled(5))})),
                                cluster(10, simple_block(1, 0, 0x80, filled(4)))})));
    ASSERT_EQ(in.ret, 0);
    const std::vector<MkvPacket> packets = in.packets();
    EXPECT_TRUE(log.contains("Invalid track number 5\n"));
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].size, 5);
    EXPECT_EQ(packets[1].size, 4);
    const char *damage = nx_format_damage(in.s, nullptr);
    ASSERT_NE(damage, nullptr);
    EXPECT_NE(std::string(damage).find("names track 5, which the file does not declare"), std::string::npos);
}

TEST(MatroskaBlock, HeaderStrippingRestoresTheBytes)
{
    const Bytes encoding = el(MATROSKA_ID_TRACKCONTENTENCODINGS,
                              el(MATROSKA_ID_TRACKCONTENTENCODING,
                                 el(MATROSKA_ID_ENCODINGCOMPRESSION,
                                    cat({uint_el(MATROSKA_ID_ENCODINGCOMPALGO, 3),
                                         el(MATROSKA_ID_ENCODINGCOMPSETTINGS, Bytes{0xFF, 0xFB})}))));
    MkvInput in(audio_file(cluster(0, simple_block(1, 0, 0x80, Bytes{1, 2, 3})), encoding, "A_MPEG/L3"));
    ASSERT_EQ(in.ret, 0);
    const std::vector<MkvPacket> packets = in.packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].data, (Bytes{0xFF, 0xFB, 1, 2, 3}));
}

// Empty laces hold no frames: with header stripping they give no
// packets, so a block of a few bytes cannot make 256 copies of the header.
TEST(MatroskaBlock, HeaderStrippingMakesNoFramesOfEmptyLaces)
{
    const Bytes encoding = el(MATROSKA_ID_TRACKCONTENTENCODINGS,
                              el(MATROSKA_ID_TRACKCONTENTENCODING,
                                 el(MATROSKA_ID_ENCODINGCOMPRESSION,
                                    cat({uint_el(MATROSKA_ID_ENCODINGCOMPALGO, 3),
                                         el(MATROSKA_ID_ENCODINGCOMPSETTINGS, filled(1000))}))));
    // 256 laces of fixed size 0, then 2 of 3 bytes.
    MkvInput in(audio_file(cluster(0, cat({simple_block(1, 0, 0x84, Bytes{255}),
                                           simple_block(1, 20, 0x84, Bytes{1, 1, 2, 3, 4, 5, 6})})),
                           encoding, "A_MPEG/L3"));
    ASSERT_EQ(in.ret, 0);
    const std::vector<MkvPacket> packets = in.packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].data, cat({filled(1000), Bytes{1, 2, 3}}));
    EXPECT_EQ(packets[1].data, cat({filled(1000), Bytes{4, 5, 6}}));
}

TEST(MatroskaBlock, LzoCompressedFramesAreDecoded)
{
    const Bytes encoding = el(MATROSKA_ID_TRACKCONTENTENCODINGS,
                              el(MATROSKA_ID_TRACKCONTENTENCODING,
                                 el(MATROSKA_ID_ENCODINGCOMPRESSION, uint_el(MATROSKA_ID_ENCODINGCOMPALGO, 2))));
    // LZO1X: a run of 3 literals, then the end marker. The output is
    // larger than three times the input only for the second block, which
    // needs a second, larger try.
    Bytes many{static_cast<uint8_t>(17 + 40)};
    for (int i = 0; i < 40; i++)
        many.push_back(static_cast<uint8_t>('A' + i % 26));
    many.insert(many.end(), {0x11, 0x00, 0x00});
    MkvInput in(audio_file(cluster(0, cat({simple_block(1, 0, 0x80, Bytes{20, 'a', 'b', 'c', 0x11, 0x00, 0x00}),
                                            simple_block(1, 1, 0x80, many),
                                            simple_block(1, 2, 0x80, Bytes{0x11})})),
                           encoding, "A_MPEG/L3"));
    ASSERT_EQ(in.ret, 0);
    int end = 0;
    const std::vector<MkvPacket> packets = in.packets(&end);
    ASSERT_GE(packets.size(), 2u);
    EXPECT_EQ(packets[0].data, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(packets[1].size, 40);
    // The truncated stream of the third block is invalid data.
    EXPECT_EQ(packets.size(), 2u);
}

TEST(MatroskaBlock, ZlibCompressedTrackIsRefused)
{
    LogCapture log;
    const Bytes encoding = el(MATROSKA_ID_TRACKCONTENTENCODINGS,
                              el(MATROSKA_ID_TRACKCONTENTENCODING,
                                 el(MATROSKA_ID_ENCODINGCOMPRESSION, uint_el(MATROSKA_ID_ENCODINGCOMPALGO, 0))));
    MkvInput in(audio_file(cluster(0, simple_block(1, 0, 0x80, Bytes{0x78, 0x9C, 1, 2})), encoding));
    ASSERT_EQ(in.ret, 0);
    // Listed, with the reason, and not read.
    ASSERT_EQ(in.s->nb_streams, 1u);
    ASSERT_NE(nx_stream_unreadable(in.s->streams[0]), nullptr);
    EXPECT_STREQ(nx_stream_unreadable(in.s->streams[0]),
                 "track 1 (audio, opus) is compressed with zlib, which this build does not read");
    EXPECT_TRUE(log.contains("it is listed, and not read"));
    EXPECT_TRUE(in.packets().empty());
}

// A RealAudio CodecPrivate: coded frame size, sub-packets per group (h),
// frame size (w, the bytes each block gives) and sub-packet size.
Bytes real_audio_private(uint32_t coded_framesize, uint16_t h, uint16_t w, uint16_t sub_packet_size)
{
    Bytes p(78);
    NX_WB32(p.data() + 24, coded_framesize);
    NX_WB16(p.data() + 40, h);
    NX_WB16(p.data() + 42, w);
    NX_WB16(p.data() + 44, sub_packet_size);
    return el(MATROSKA_ID_CODECPRIVATE, p);
}

struct RealAudioCase {
    const char *codec;
    uint32_t coded_framesize;
    uint16_t sub_packet_size;
    const char *order; // sub-packets in playing order, for each half of a block
};

void PrintTo(const RealAudioCase &c, std::ostream *os) { *os << c.codec; }

class MatroskaRealAudio : public ::testing::TestWithParam<RealAudioCase> {};

// A group of four blocks of 4 bytes comes out as 2-byte packets in the
// codec's playing order, the first with the group's time.
TEST_P(MatroskaRealAudio, GroupIsDeinterleaved)
{
    const RealAudioCase &c = GetParam();
    Bytes blocks;
    for (int y = 0; y < 4; y++)
        blocks = cat({blocks, simple_block(1, static_cast<int16_t>(10 * y), 0x80, filled(4, static_cast<uint8_t>(16 * y)))});
    MkvInput in(audio_file(cluster(0, blocks), real_audio_private(c.coded_framesize, 4, 4, c.sub_packet_size),
                           c.codec));
    ASSERT_EQ(in.ret, 0);
    const std::vector<MkvPacket> packets = in.packets();
    std::vector<Bytes> want;
    for (int half = 0; half < 2; half++)
        for (const char *y = c.order; *y; y++)
            want.push_back(filled(2, static_cast<uint8_t>(16 * (*y - '0') + 2 * half)));
    ASSERT_EQ(packets.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(packets[i].data, want[i]) << "packet " << i;
    EXPECT_EQ(packets[0].pts, 0);
    EXPECT_EQ(packets[1].pts, NX_NOPTS_VALUE);
}

INSTANTIATE_TEST_SUITE_P(MatroskaCodecs, MatroskaRealAudio,
                         ::testing::Values(RealAudioCase{"A_REAL/COOK", 1, 2, "0213"},
                                           RealAudioCase{"A_REAL/28_8", 2, 2, "0123"}),
                         nxtest::NameFrom<&RealAudioCase::codec>());

// A CodecPrivate claiming a group of 2 GB: only the sub-packets that come
// are held, so a small file opens under a small memory limit.
TEST(MatroskaBlock, RealAudioGroupClaimCostsOnlyTheBlocksRead)
{
    const uint16_t w = 32766;
    nx_max_alloc(1 << 20);
    int ret = 0, end = 0;
    size_t count = 0;
    {
        MkvInput in(audio_file(cluster(0, cat({simple_block(1, 0, 0x80, filled(w)), simple_block(1, 10, 0x80, filled(w))})),
                               real_audio_private(1, 65535, w, 2), "A_REAL/COOK"));
        ret = in.ret;
        if (ret == 0)
            count = in.packets(&end).size();
    }
    nx_max_alloc(INT_MAX);
    ASSERT_EQ(ret, 0);
    // The group is far from complete: nothing to give yet.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(end, NXERROR_EOF);
}

} // namespace
