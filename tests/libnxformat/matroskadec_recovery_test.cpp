// Matroska input with one element lost or impossible, made byte by byte:
// what the file still says is used (the track type from the CodecID, a
// Cluster's time from its cue, the rate from the configuration), and what
// cannot be recovered is named as the input's damage, costing only what it
// held.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

using namespace ebml;

std::string damage(MkvInput &in)
{
    const char *d = nx_format_damage(in.s, nullptr);
    return d ? d : "";
}

Bytes one_cluster(uint64_t track_num = 1)
{
    return cluster(0, simple_block(track_num, 0, 0x80, filled(4)));
}

Bytes opus_head(int channels)
{
    Bytes b{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, (uint8_t)channels, 0x38, 1, 0x80, 0xbb, 0, 0, 0, 0, 0};
    return b;
}

// Vorbis headers, Xiph-laced: an identification header of 30 bytes stating
// the rate and channels, and two short ones.
Bytes vorbis_private(uint32_t rate, int channels)
{
    Bytes ident{1, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, (uint8_t)channels,
                (uint8_t)rate, (uint8_t)(rate >> 8), (uint8_t)(rate >> 16), (uint8_t)(rate >> 24)};
    ident.resize(30, 0);
    return cat({Bytes{2, (uint8_t)ident.size(), 3}, ident, Bytes{3, 'v', 'o'}, Bytes{5, 'v', 'o'}});
}

struct TrackRow {
    const char *name;
    Bytes entry;
    int streams;         // streams made
    const char *damage;  // the input's damage holds this ("" none)
    const char *log;     // the log holds this ("" not checked)
};

void PrintTo(const TrackRow &r, std::ostream *os)
{
    *os << r.name;
}

class MatroskaTrackRecovery : public ::testing::TestWithParam<TrackRow> {};

TEST_P(MatroskaTrackRecovery, StreamsAndDamage)
{
    const TrackRow &r = GetParam();
    LogCapture log;
    MkvInput in(file(cat({info(), el(MATROSKA_ID_TRACKS, r.entry), one_cluster()})));
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ((int)in.s->nb_streams, r.streams);
    if (r.damage[0])
        EXPECT_NE(damage(in).find(r.damage), std::string::npos) << damage(in);
    else
        EXPECT_EQ(damage(in), "");
    EXPECT_TRUE(log.contains(r.log)) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Tracks, MatroskaTrackRecovery,
    ::testing::Values(
        TrackRow{"TypeMissingVideoFromCodecId", track(1, 0, "V_VP9", video(64, 48)), 1, "",
                 "its TrackType is missing (0); its CodecID 'V_VP9' says what it is"},
        TrackRow{"TypeInvalidAudioFromCodecId", track(1, 255, "A_OPUS", cat({audio(48000, 2), el(MATROSKA_ID_CODECPRIVATE, opus_head(2))})),
                 1, "", "its TrackType is invalid (255)"},
        TrackRow{"TypeMissingSubtitleFromCodecId", track(1, 0, "S_TEXT/UTF8"), 1, "", "'S_TEXT/UTF8' says"},
        TrackRow{"TypeAndCodecIdPrefixUnknown", track(1, 0, "X_SOMETHING"), 0,
                 "track 1 (of another type) cannot be read: its TrackType is missing (0) and its CodecID "
                 "'X_SOMETHING' does not tell the type",
                 ""},
        // A type Matroska defines but this reader does not read is no damage.
        TrackRow{"ControlTrackLeftOutUnnamed", track(1, MATROSKA_TRACK_TYPE_CONTROL, "B_VOBBTN"), 0, "",
                 "Unknown or unsupported track type 32"},
        // Buttons (type 18) too: Matroska defines the type, so it is no
        // damage, whatever its CodecID says.
        TrackRow{"ButtonsTrackLeftOutUnnamed", track(1, 18, "B_VOBBTN"), 0, "",
                 "Unknown or unsupported track type 18"},
        TrackRow{"TrackNumberMissing", track(0, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", audio(48000, 2)), 0,
                 "track 0 (audio) cannot be read: its TrackNumber is missing or 0", ""},
        TrackRow{"SamplingFrequencyNan", track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", audio(NAN, 2)), 0,
                 "track 1 (audio) cannot be read: its SamplingFrequency is not a number", ""},
        TrackRow{"SamplingFrequencyZero", track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_FLAC", audio(0, 2)), 0,
                 "its SamplingFrequency (0) is not a positive number", ""},
        TrackRow{"SamplingFrequencyInfinite", track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT", audio(INFINITY, 2)), 0,
                 "its SamplingFrequency (inf) is not a positive number", ""},
        TrackRow{"OpusWithoutAudioFromItsHead",
                 track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", el(MATROSKA_ID_CODECPRIVATE, opus_head(6))), 1, "",
                 "has no Audio element: its configuration gives 48000 Hz and 6 channels"},
        TrackRow{"VorbisWithoutAudioFromItsHeader",
                 track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_VORBIS", el(MATROSKA_ID_CODECPRIVATE, vorbis_private(44100, 2))),
                 1, "", "its configuration gives 44100 Hz and 2 channels"},
        TrackRow{"PcmWithoutAudio", track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/FLOAT/IEEE"), 0,
                 "it has no Audio element, and raw samples do not say their rate", ""},
        TrackRow{"VorbisWithoutCodecPrivate", track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_VORBIS", audio(44100, 2)), 0,
                 "track 1 (audio) cannot be read: its CodecPrivate (the Vorbis headers) is empty", ""},
        TrackRow{"AvcConfigurationVersion0",
                 track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_MPEG4/ISO/AVC",
                       cat({video(64, 48), el(MATROSKA_ID_CODECPRIVATE, Bytes{0, 0x42, 0, 0x1e, 0xff, 0xe0, 0})})),
                 0, "its CodecPrivate (the H.264 configuration) has version 0, not 1", ""},
        TrackRow{"AvcConfigurationInStartCodeFormRead",
                 track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_MPEG4/ISO/AVC",
                       cat({video(64, 48), el(MATROSKA_ID_CODECPRIVATE, Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0x1e})})),
                 1, "", ""},
        TrackRow{"HevcConfigurationVersion255",
                 track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_MPEGH/ISO/HEVC",
                       cat({video(64, 48), el(MATROSKA_ID_CODECPRIVATE, Bytes(23, 0xff))})),
                 0, "its CodecPrivate (the HEVC configuration) has version 255, not 1", ""},
        TrackRow{"HevcConfigurationVersion0Read",
                 track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_MPEGH/ISO/HEVC",
                       cat({video(64, 48), el(MATROSKA_ID_CODECPRIVATE, Bytes(23, 0))})),
                 1, "", ""},
        TrackRow{"Av1ConfigurationNotAnAv1cRecord",
                 track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_AV1",
                       cat({video(64, 48), el(MATROSKA_ID_CODECPRIVATE, Bytes{0xff, 0xff, 0xff, 0xff})})),
                 0, "its CodecPrivate (the AV1 configuration) is not an av1C record (4 bytes, first 0xff)", ""},
        TrackRow{"Av1ConfigurationAsObusRead",
                 track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_AV1",
                       cat({video(64, 48), el(MATROSKA_ID_CODECPRIVATE, Bytes{0x0a, 0x0b, 0, 0, 0, 0x04})})),
                 1, "", ""},
        TrackRow{"PixelWidthMissingReadFromStream",
                 track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_MPEG4/ISO/AVC",
                       el(MATROSKA_ID_TRACKVIDEO, uint_el(MATROSKA_ID_VIDEOPIXELHEIGHT, 48))),
                 1, "", "its PixelWidth is lost; the picture size is read from the stream"},
        TrackRow{"Av1WithoutPictureSize", track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_AV1"), 0,
                 "track 1 (video) cannot be read: its picture size is lost (it states no PixelWidth or "
                 "PixelHeight), and an AV1 stream does not give it here",
                 ""},
        TrackRow{"DisplayWidthImpossible",
                 track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_VP9",
                       video(64, 48, cat({uint_el(MATROSKA_ID_VIDEODISPLAYWIDTH, 0xffffffff),
                                          uint_el(MATROSKA_ID_VIDEODISPLAYHEIGHT, 48)}))),
                 1, "track 1 (video, vp9): its DisplayWidth or DisplayHeight (4294967295x48) is impossible", ""}),
    nxtest::NameFrom<&TrackRow::name>());

TEST(MatroskaTrackRecovery, ImpossibleDisplaySizeLeavesTheAspectUnset)
{
    MkvInput in(file(cat({info(),
                          el(MATROSKA_ID_TRACKS,
                             track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_VP9",
                                   video(64, 48, uint_el(MATROSKA_ID_VIDEODISPLAYWIDTH, 0xffffffff)))),
                          one_cluster()})));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 1u);
    EXPECT_EQ(in.s->streams[0]->sample_aspect_ratio.num, 0);
    EXPECT_EQ(in.s->streams[0]->codecpar->width, 64);
}

// A file with a buttons track beside an audio track reads as the files
// before TrackType 18 was checked: the buttons' blocks are skipped, every
// audio packet is read, and nothing is named.
TEST(MatroskaTrackRecovery, ButtonsTrackBesideAudioLeavesTheAudioWhole)
{
    const Bytes tracks = el(MATROSKA_ID_TRACKS, cat({track(1, 18, "B_VOBBTN", el(MATROSKA_ID_CODECPRIVATE, filled(8))),
                                                    track(2, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", audio(48000, 2))}));
    LogCapture log;
    MkvInput in(file(cat({info(), tracks,
                          cluster(0, cat({simple_block(1, 0, 0x80, filled(6)), simple_block(2, 0, 0x80, filled(4)),
                                          simple_block(2, 20, 0x80, filled(5))})),
                          cluster(40, cat({simple_block(2, 0, 0x80, filled(3)), simple_block(1, 5, 0x80, filled(6))}))})));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 1u);
    EXPECT_EQ(in.s->streams[0]->codecpar->codec_id, NX_CODEC_ID_OPUS);
    int end = 0;
    const std::vector<MkvPacket> packets = in.packets(&end);
    EXPECT_EQ(end, NXERROR_EOF);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].pts, 0);
    EXPECT_EQ(packets[1].pts, 20);
    EXPECT_EQ(packets[2].pts, 40);
    EXPECT_EQ(damage(in), "");
    EXPECT_TRUE(log.contains("Unknown or unsupported track type 18")) << log.text();
}

// A Vorbis CodecPrivate whose first lace size runs on in 0xFF bytes past
// 2^31 (over 8.4 MB of them): the sum is held in 64 bits and checked
// against the CodecPrivate, so it states no rate (it overflowed an int).
TEST(MatroskaTrackRecovery, VorbisLaceSizesPastTheIntRangeStateNoRate)
{
    Bytes priv(8500000, 0xff);
    priv[0] = 2;
    priv.push_back(0x10);
    priv.push_back(3);
    priv.push_back(3);
    LogCapture log;
    MkvInput in(file(cat({info(),
                          el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_VORBIS",
                                                       el(MATROSKA_ID_CODECPRIVATE, priv))),
                          one_cluster()})));
    EXPECT_FALSE(log.contains("its configuration gives")) << log.text();
}

TEST(MatroskaTrackRecovery, OpusWithoutAudioTakesRateAndChannelsFromItsHead)
{
    MkvInput in(file(cat({info(),
                          el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS",
                                                       el(MATROSKA_ID_CODECPRIVATE, opus_head(2)))),
                          one_cluster()})));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 1u);
    EXPECT_EQ(in.s->streams[0]->codecpar->sample_rate, 48000);
    EXPECT_EQ(in.s->streams[0]->codecpar->ch_layout.nb_channels, 2);
}

struct HeaderRow {
    const char *name;
    uint32_t id;
    uint64_t value;
    const char *log;
};

void PrintTo(const HeaderRow &r, std::ostream *os)
{
    *os << r.name;
}

class MatroskaEbmlHeaderDamage : public ::testing::TestWithParam<HeaderRow> {};

// One value of the EBML header that no file may hold: the header is named
// as damaged, not as a feature still to come, and the file read on.
TEST_P(MatroskaEbmlHeaderDamage, IsNamedAsDamage)
{
    const HeaderRow &r = GetParam();
    const auto value = [&](uint32_t id, uint64_t v) { return uint_el(id, id == r.id ? r.value : v); };
    const Bytes head = el(EBML_ID_HEADER, cat({value(EBML_ID_EBMLVERSION, 1), value(EBML_ID_EBMLREADVERSION, 1),
                                               value(EBML_ID_EBMLMAXIDLENGTH, 4), value(EBML_ID_EBMLMAXSIZELENGTH, 8),
                                               str_el(EBML_ID_DOCTYPE, "matroska"),
                                               value(EBML_ID_DOCTYPEVERSION, 4),
                                               value(EBML_ID_DOCTYPEREADVERSION, 2)}));
    LogCapture log;
    MkvInput in(cat({head, el(MATROSKA_ID_SEGMENT, cat({info(), el(MATROSKA_ID_TRACKS, track(1, 2, "A_OPUS", audio(48000, 2))),
                                                       one_cluster()}))}));
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(in.s->nb_streams, 1u);
    EXPECT_TRUE(log.contains(r.log)) << log.text();
    EXPECT_FALSE(log.contains("not implemented"));
    int stream = 0;
    const char *damage = nx_format_damage(in.s, &stream);
    ASSERT_NE(damage, nullptr);
    EXPECT_NE(std::string(damage).find("the EBML header is damaged"), std::string::npos) << damage;
    EXPECT_EQ(stream, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Header, MatroskaEbmlHeaderDamage,
    ::testing::Values(
        HeaderRow{"MaxIdLength", EBML_ID_EBMLMAXIDLENGTH, 255,
                  "The EBML header is damaged: its EBMLMaxIDLength is 255 (a Matroska id has at most 4 bytes).\n"},
        HeaderRow{"MaxSizeLength", EBML_ID_EBMLMAXSIZELENGTH, 9, "its EBMLMaxSizeLength is 9 (EBML allows 1 to 8)"},
        HeaderRow{"ReadVersionAboveVersion", EBML_ID_EBMLREADVERSION, 255,
                  "its EBMLReadVersion (255) is above its EBMLVersion (1)"},
        HeaderRow{"DocTypeReadVersionAboveVersion", EBML_ID_DOCTYPEREADVERSION, 255,
                  "its DocTypeReadVersion (255) is above its DocTypeVersion (4)"}),
    nxtest::NameFrom<&HeaderRow::name>());

// A file of a later version (both versions higher) is still a feature to
// come, not damage.
TEST(MatroskaEbmlHeaderDamage, LaterVersionIsNotDamage)
{
    LogCapture log;
    const Bytes head = el(EBML_ID_HEADER, cat({uint_el(EBML_ID_EBMLVERSION, 1), uint_el(EBML_ID_EBMLREADVERSION, 1),
                                               str_el(EBML_ID_DOCTYPE, "matroska"), uint_el(EBML_ID_DOCTYPEVERSION, 5),
                                               uint_el(EBML_ID_DOCTYPEREADVERSION, 5)}));
    MkvInput in(cat({head, el(MATROSKA_ID_SEGMENT, cat({info(), one_cluster()}))}));
    EXPECT_EQ(in.ret, NXERROR_PATCHWELCOME);
    EXPECT_FALSE(log.contains("damaged"));
}

Bytes opus_tracks()
{
    return el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", audio(48000, 2)));
}

// A Cluster without its Timestamp.
Bytes untimed_cluster(const Bytes &blocks)
{
    return el(MATROSKA_ID_CLUSTER, blocks);
}

Bytes cues(uint64_t time, uint64_t cluster_pos, uint64_t relative_pos)
{
    return el(MATROSKA_ID_CUES,
              el(MATROSKA_ID_POINTENTRY,
                 cat({uint_el(MATROSKA_ID_CUETIME, time),
                      el(MATROSKA_ID_CUETRACKPOSITION,
                         cat({uint_el(MATROSKA_ID_CUETRACK, 1), uint_el(MATROSKA_ID_CUECLUSTERPOSITION, cluster_pos),
                              uint_el(MATROSKA_ID_CUERELATIVEPOSITION, relative_pos)}))})));
}

std::vector<int64_t> times(const std::vector<MkvPacket> &packets)
{
    std::vector<int64_t> out;
    for (const MkvPacket &p : packets)
        out.push_back(p.pts);
    return out;
}

// The cue of the Cluster's second block (relative time 7, cue time 107)
// gives the Cluster's time, 100: every block is timed from it.
TEST(MatroskaClusterTimestamp, MissingIsTakenFromTheCueOfOneOfItsBlocks)
{
    const Bytes first = simple_block(1, 0, 0x80, filled(4));
    const Bytes blocks = cat({first, simple_block(1, 7, 0x80, filled(5)), simple_block(1, 14, 0x80, filled(6))});
    const Bytes head = cat({info(), opus_tracks()});
    // The cues' size does not depend on the values, all one byte long.
    const uint64_t cluster_pos = head.size() + cues(107, 0, 0).size();
    LogCapture log;
    MkvInput in(file(cat({head, cues(107, cluster_pos, first.size()), untimed_cluster(blocks),
                          cluster(200, simple_block(1, 0, 0x80, filled(3)))})));
    ASSERT_EQ(in.ret, 0);
    const std::vector<MkvPacket> packets = in.packets();
    EXPECT_EQ(times(packets), (std::vector<int64_t>{100, 107, 114, 200}));
    EXPECT_EQ(damage(in), "");
    EXPECT_TRUE(log.contains("has no Timestamp: the cue of its block at")) << log.text();
}

// A cue that points to another Cluster, or to a place that holds no block
// of its track, gives nothing: the untimed Cluster's blocks are skipped and
// named, every other block kept at its time.
TEST(MatroskaClusterTimestamp, WithoutAFittingCueItsBlocksAreNamedAsLost)
{
    const Bytes head = cat({info(), opus_tracks()});
    const Bytes blocks = cat({simple_block(1, 0, 0x80, filled(4)), simple_block(1, 7, 0x80, filled(5))});
    for (uint64_t relative : {uint64_t{3}, uint64_t{1000}}) {
        SCOPED_TRACE(relative);
        const Bytes first = cluster(0, simple_block(1, 0, 0x80, filled(2)));
        const uint64_t untimed_pos = head.size() + cues(107, 0, relative).size() + first.size();
        LogCapture log;
        MkvInput in(file(cat({head, cues(107, untimed_pos, relative), first, untimed_cluster(blocks),
                              cluster(200, simple_block(1, 0, 0x80, filled(3)))})));
        ASSERT_EQ(in.ret, 0);
        const std::vector<MkvPacket> packets = in.packets();
        EXPECT_EQ(times(packets), (std::vector<int64_t>{0, 200}));
        EXPECT_NE(damage(in).find("has no Timestamp: its blocks cannot be timed and are lost"), std::string::npos)
            << damage(in);
        EXPECT_TRUE(log.contains("has no Timestamp, and no cue gives it")) << log.text();
    }
}

// A block whose header is damaged (an undeclared track) costs that block
// only: the blocks after it in the same Cluster are read.
TEST(MatroskaBlockDamage, UndeclaredTrackCostsOnlyThatBlock)
{
    LogCapture log;
    MkvInput in(file(cat({info(), opus_tracks(),
                          cluster(0, cat({simple_block(1, 0, 0x80, filled(2)), simple_block(127, 5, 0x80, filled(3)),
                                          simple_block(1, 10, 0x80, filled(4))})),
                          cluster(20, simple_block(1, 0, 0x80, filled(5)))})));
    ASSERT_EQ(in.ret, 0);
    int end = 0;
    const std::vector<MkvPacket> packets = in.packets(&end);
    EXPECT_EQ(times(packets), (std::vector<int64_t>{0, 10, 20}));
    EXPECT_EQ(end, NXERROR_EOF);
    EXPECT_NE(damage(in).find("names track 127, which the file does not declare"), std::string::npos) << damage(in);
}

// Laces that do not fit the block: the block is lost and named, its
// neighbours are read.
TEST(MatroskaBlockDamage, BadLacingCostsOnlyThatBlock)
{
    // Fixed-size lacing of 3 frames over 4 bytes cannot be split.
    const Bytes laced = el(MATROSKA_ID_SIMPLEBLOCK, block_payload(1, 5, 0x84, cat({Bytes{2}, filled(4)})));
    MkvInput in(file(cat({info(), opus_tracks(),
                          cluster(0, cat({simple_block(1, 0, 0x80, filled(2)), laced,
                                          simple_block(1, 10, 0x80, filled(4))}))})));
    ASSERT_EQ(in.ret, 0);
    const std::vector<MkvPacket> packets = in.packets();
    EXPECT_EQ(times(packets), (std::vector<int64_t>{0, 10}));
    EXPECT_NE(damage(in).find("track 1: the SimpleBlock at 0x"), std::string::npos) << damage(in);
}

} // namespace
