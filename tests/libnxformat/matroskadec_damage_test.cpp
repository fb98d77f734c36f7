// Damaged and hostile Matroska input: sizes that overrun their parent or
// the file, deep nesting, truncated and byte-flipped fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "libnxformat/matroska.h"
#include "libnxformat/matroskadec.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

using namespace ebml;

Bytes tracks_with(const Bytes &track_extra)
{
    return el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", cat({audio(48000, 2), track_extra})));
}

Bytes simple_tag_leaf()
{
    return el(MATROSKA_ID_SIMPLETAG, cat({str_el(MATROSKA_ID_TAGNAME, "LEAF"), str_el(MATROSKA_ID_TAGSTRING, "x")}));
}

Bytes one_cluster() { return cluster(0, simple_block(1, 0, 0x80, filled(4))); }

TEST(MatroskaDamage, ElementOverrunningItsParentIsInvalid)
{
    LogCapture log;
    // A TrackNumber claiming 9 bytes inside a TrackEntry of 5.
    const Bytes entry = el(MATROSKA_ID_TRACKENTRY, cat({id_bytes(MATROSKA_ID_TRACKNUMBER), size_bytes(9), Bytes{1, 2, 3}}));
    MkvInput in(file(cat({info(), el(MATROSKA_ID_TRACKS, entry), one_cluster()})));
    EXPECT_TRUE(log.contains("exceeds containing master element ending at"));
}

TEST(MatroskaDamage, BinaryLargerThanTheFileIsRefusedBeforeAllocating)
{
    LogCapture log;
    // A 200 MiB CodecPrivate in a file of a few hundred bytes: the size
    // must not be allocated.
    const Bytes priv = cat({id_bytes(MATROSKA_ID_CODECPRIVATE), size_bytes(200 << 20, 8), filled(16)});
    const Bytes entry = cat({id_bytes(MATROSKA_ID_TRACKENTRY), unknown_size(), uint_el(MATROSKA_ID_TRACKNUMBER, 1),
                             uint_el(MATROSKA_ID_TRACKTYPE, 2), str_el(MATROSKA_ID_CODECID, "A_OPUS"), priv});
    const Bytes data = cat({header(), id_bytes(MATROSKA_ID_SEGMENT), unknown_size(), info(),
                            id_bytes(MATROSKA_ID_TRACKS), unknown_size(), entry});
    nx_max_alloc(64 << 20);
    MkvInput in(data);
    nx_max_alloc(INT_MAX);
    EXPECT_LT(in.ret, 0);
    EXPECT_TRUE(log.contains("File ended prematurely") || log.contains("Read error"));
}

// On an input of unknown size (a pipe) a payload's size cannot be checked
// against the file: a claim far past the bytes that follow must cost no
// more memory than those bytes, and reads as the file ending early.
struct ClaimedPayload {
    const char *name;
    bool in_cluster; // a block, read with the packets; else a track field
    Bytes element;
};

void PrintTo(const ClaimedPayload &c, std::ostream *os) { *os << c.name; }

class MatroskaPipedClaim : public ::testing::TestWithParam<ClaimedPayload> {};

TEST_P(MatroskaPipedClaim, CostsOnlyTheBytesThatArrive)
{
    const ClaimedPayload &c = GetParam();
    const Bytes entry = cat({id_bytes(MATROSKA_ID_TRACKENTRY), unknown_size(), uint_el(MATROSKA_ID_TRACKNUMBER, 1),
                             uint_el(MATROSKA_ID_TRACKTYPE, 2), str_el(MATROSKA_ID_CODECID, "A_OPUS"),
                             c.in_cluster ? Bytes{} : c.element});
    const Bytes body = c.in_cluster ? cat({el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS")),
                                           el_unknown(MATROSKA_ID_CLUSTER,
                                                      cat({uint_el(MATROSKA_ID_CLUSTERTIMECODE, 0), c.element}))})
                                    : cat({id_bytes(MATROSKA_ID_TRACKS), unknown_size(), entry});
    LogCapture log;
    nx_max_alloc(1 << 20);
    int end = 0;
    {
        MkvInput in(cat({header(), id_bytes(MATROSKA_ID_SEGMENT), unknown_size(), info(), body}), false);
        end = in.ret;
        if (in.ret == 0) {
            EXPECT_TRUE(in.packets(&end).empty());
        }
    }
    nx_max_alloc(INT_MAX);
    // A header cut short fails the open; a block cut short ends the
    // packets, the cut named.
    EXPECT_EQ(end, c.in_cluster ? NXERROR_EOF : NXERROR(EIO));
    EXPECT_TRUE(log.contains("Read error")) << log.text();
    if (c.in_cluster) {
        EXPECT_TRUE(log.contains("The file is truncated: it ends inside the SimpleBlock at 0x")) << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    MatroskaClaims, MatroskaPipedClaim,
    ::testing::Values(
        ClaimedPayload{"CodecPrivate", false,
                       cat({id_bytes(MATROSKA_ID_CODECPRIVATE), size_bytes(200 << 20, 8), filled(16)})},
        ClaimedPayload{"Name", false, cat({id_bytes(MATROSKA_ID_TRACKNAME), size_bytes(15 << 20, 8), filled(16, 'a')})},
        ClaimedPayload{"SimpleBlock", true,
                       cat({id_bytes(MATROSKA_ID_SIMPLEBLOCK), size_bytes(200 << 20, 8), block_payload(1, 0, 0x80, filled(16))})}),
    nxtest::NameFrom<&ClaimedPayload::name>());

TEST(MatroskaDamage, NestingBeyondSixteenLevelsIsRefused)
{
    LogCapture log;
    // Segment, Tags, Tag, then SimpleTags nested 14 deep: 17 levels.
    Bytes tag = simple_tag_leaf();
    for (int i = 0; i < 14; i++)
        tag = el(MATROSKA_ID_SIMPLETAG, cat({str_el(MATROSKA_ID_TAGNAME, "N"), tag}));
    MkvInput in(file(cat({info(), tracks_with({}), el(MATROSKA_ID_TAGS, el(MATROSKA_ID_TAG, tag)), one_cluster()})));
    EXPECT_TRUE(log.contains("File moves beyond max. allowed depth (16)\n"));
}

TEST(MatroskaDamage, CropsThatWouldWrapAreInvalidDimensions)
{
    LogCapture log;
    const Bytes v = video(64, 64, cat({uint_el(MATROSKA_ID_VIDEOPIXELCROPL, 0x7FFFFFFFFFFFFFF0ULL),
                                       uint_el(MATROSKA_ID_VIDEOPIXELCROPR, 0x20)}));
    MkvInput in(file(cat({info(), el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_VP9", v)),
                          one_cluster()})));
    EXPECT_EQ(in.ret, NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Invalid coded dimensions 64x64"));
}

TEST(MatroskaDamage, ZeroTrackTimeBaseIsRefused)
{
    // 1 ns ticks scaled by 0.5: a time base below one nanosecond.
    MkvInput in(file(cat({info(1), tracks_with(float_el(MATROSKA_ID_TRACKTIMECODESCALE, 0.5)), one_cluster()})));
    EXPECT_EQ(in.ret, NXERROR_INVALIDDATA);
}

TEST(MatroskaDamage, FloatsOutOfRangeAreNotConverted)
{
    LogCapture log;
    const Bytes projection = el(MATROSKA_ID_VIDEOPROJECTION,
                                cat({uint_el(MATROSKA_ID_VIDEOPROJECTIONTYPE, 1),
                                     float_el(MATROSKA_ID_VIDEOPROJECTIONPOSEYAW, 1e300)}));
    const Bytes tracks = el(MATROSKA_ID_TRACKS,
                            cat({track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS",
                                       cat({audio(48000, 2), float_el(MATROSKA_ID_TRACKTIMECODESCALE, NAN)})),
                                 track(2, MATROSKA_TRACK_TYPE_VIDEO, "V_VP9", video(64, 64, projection))}));
    MkvInput in(file(cat({info(1000000, float_el(MATROSKA_ID_DURATION, 1e300)), tracks, one_cluster()})));
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(in.s->duration, NX_NOPTS_VALUE);
    EXPECT_TRUE(log.contains("Track TimestampScale too small nan, assuming 1.0.\n"));
    EXPECT_EQ(in.s->streams[0]->time_base.den, 1000);
}

TEST(MatroskaDamage, HugeBlockDurationDoesNotWrapTheEndTime)
{
    const Bytes group = el(MATROSKA_ID_BLOCKGROUP, cat({el(MATROSKA_ID_BLOCK, block_payload(1, 0, 0, filled(5))),
                                                        uint_el(MATROSKA_ID_BLOCKDURATION, UINT64_MAX - 1)}));
    MkvInput in(file(cat({info(), tracks_with({}), cluster(1000, group)})));
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(in.packets().size(), 1u);
    auto *tracks = static_cast<KRMatroskaTrack *>(in.ctx()->tracks.elem);
    EXPECT_EQ(tracks[0].end_timecode, INT64_MAX);
}

TEST(MatroskaDamage, UnknownElementsOnNonSeekableInputAreLimited)
{
    {
        // Four unknown one-byte elements in a row are fine.
        Bytes unknown;
        for (int i = 0; i < 4; i++)
            unknown = cat({unknown, el(0x4242, Bytes{1})});
        MkvInput in(file(cat({info(), unknown, tracks_with({}), one_cluster()})), false);
        EXPECT_EQ(in.ret, 0);
    }
    {
        LogCapture log;
        const Bytes big = cat({id_bytes(0x4242), size_bytes(1048577), Bytes(1048577, 0)});
        MkvInput in(file(cat({info(), big, tracks_with({}), one_cluster()})), false);
        EXPECT_TRUE(log.contains("considered as invalid data"));
    }
}

// A Cluster of unknown size in a Segment of known size (a live stream's
// Segment sized afterwards) ends at the next Cluster and, at the latest, at
// the Segment's end: a block-like element after the Segment is not taken
// into the Cluster. Only those trailing bytes are worth a line.
TEST(MatroskaDamage, UnknownSizeClusterInSizedSegmentEndsWithTheSegment)
{
    LogCapture log;
    const Bytes first = el_unknown(MATROSKA_ID_CLUSTER,
                                   cat({uint_el(MATROSKA_ID_CLUSTERTIMECODE, 0),
                                        simple_block(1, 0, 0x80, filled(4)),
                                        simple_block(1, 20, 0x80, filled(5))}));
    const Bytes last = el_unknown(MATROSKA_ID_CLUSTER, cat({uint_el(MATROSKA_ID_CLUSTERTIMECODE, 40),
                                                             simple_block(1, 0, 0x80, filled(6))}));
    MkvInput in(cat({file(cat({info(), tracks_with({}), first, last})),
                     simple_block(1, 60, 0x80, filled(7))}));
    ASSERT_EQ(in.ret, 0);
    int end = 0;
    const std::vector<MkvPacket> packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[2].size, 6);
    EXPECT_EQ(end, NXERROR_EOF);
    for (const LogEntry &e : log.entries()) {
        if (e.level <= NX_LOG_WARNING) {
            EXPECT_TRUE(e.text.find("File extends beyond end of segment") != std::string::npos ||
                        e.text.find("bytes after the end of the Segment ignored") != std::string::npos)
                << e.text;
        }
    }
    EXPECT_TRUE(log.contains("bytes after the end of the Segment ignored"));
}

// A Cluster never holds a Cluster: one met inside a Cluster of known size
// ends it, as an edit of a live stream's file leaves its first Cluster with
// a size spanning the Clusters of unknown size after it, or as a size made
// too large by damage spans a whole Cluster. Every block comes back at its
// own time, from a file or a stream, without a line.
TEST(MatroskaDamage, ClusterMetInsideAClusterEndsIt)
{
    const Bytes first = cat({uint_el(MATROSKA_ID_CLUSTERTIMECODE, 0), simple_block(1, 0, 0x80, filled(4)),
                             simple_block(1, 20, 0x80, filled(5))});
    const Bytes live = cat({el_unknown(MATROSKA_ID_CLUSTER, cat({uint_el(MATROSKA_ID_CLUSTERTIMECODE, 40),
                                                                 simple_block(1, 0, 0x80, filled(6)),
                                                                 simple_block(1, 20, 0x80, filled(7))})),
                            el_unknown(MATROSKA_ID_CLUSTER, cat({uint_el(MATROSKA_ID_CLUSTERTIMECODE, 80),
                                                                 simple_block(1, 0, 0x80, filled(8))}))});
    const Bytes sized = cat({cluster(40, cat({simple_block(1, 0, 0x80, filled(6)), simple_block(1, 20, 0x80, filled(7))})),
                             cluster(80, simple_block(1, 0, 0x80, filled(8)))});
    const Bytes tags = el(MATROSKA_ID_TAGS, el(MATROSKA_ID_TAG, simple_tag_leaf()));
    struct Case {
        const char *name;
        const Bytes &inner;
        bool seekable;
    };
    for (const Case &c : {Case{"edited live stream", live, true}, Case{"edited live stream, piped", live, false},
                          Case{"size spanning Clusters", sized, true},
                          Case{"size spanning Clusters, piped", sized, false}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The Segment of unknown size, the Tags after the Clusters.
        MkvInput in(cat({header(), id_bytes(MATROSKA_ID_SEGMENT), unknown_size(), info(), tracks_with({}),
                         el(MATROSKA_ID_CLUSTER, cat({first, c.inner})), tags}),
                    c.seekable);
        ASSERT_EQ(in.ret, 0);
        int end = 0;
        const std::vector<MkvPacket> packets = in.packets(&end);
        EXPECT_EQ(end, NXERROR_EOF);
        ASSERT_EQ(packets.size(), 5u);
        const int64_t times[] = {0, 20, 40, 60, 80};
        for (size_t i = 0; i < packets.size(); i++) {
            EXPECT_EQ(packets[i].size, static_cast<int>(4 + i));
            EXPECT_EQ(packets[i].pts, times[i]);
        }
        for (const LogEntry &e : log.entries())
            EXPECT_GT(e.level, NX_LOG_WARNING) << e.text;
    }
}

// A block that would run past the end of the Segment is refused even inside
// a Cluster of unknown size.
TEST(MatroskaDamage, BlockPastTheSegmentInUnknownSizeClusterIsInvalid)
{
    LogCapture log;
    const Bytes children = cat({info(), tracks_with({}),
                                el_unknown(MATROSKA_ID_CLUSTER, cat({uint_el(MATROSKA_ID_CLUSTERTIMECODE, 0),
                                                                     simple_block(1, 0, 0x80, filled(4)),
                                                                     simple_block(1, 20, 0x80, filled(8))}))});
    // The Segment's size ends 4 bytes before its last block does.
    MkvInput in(cat({header(), id_bytes(MATROSKA_ID_SEGMENT), size_bytes(children.size() - 4, 8), children}));
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(in.packets().size(), 1u);
    EXPECT_TRUE(log.contains("exceeds containing master element")) << log.text();
}

// A damaged field of a track's Video element costs only the Video
// element's later fields: the CodecPrivate after it is read, the picture
// size is left to the stream, and the loss is named.
TEST(MatroskaDamage, DamagedVideoSettingsKeepTheCodecPrivate)
{
    LogCapture log;
    // PixelWidth of size 0 with its two value bytes left behind.
    const Bytes broken_video = el(MATROSKA_ID_TRACKVIDEO,
                                  cat({id_bytes(MATROSKA_ID_VIDEOPIXELWIDTH), size_bytes(0, 1),
                                       Bytes{0x01, 0x40}, uint_el(MATROSKA_ID_VIDEOPIXELHEIGHT, 240)}));
    const Bytes priv = el(MATROSKA_ID_CODECPRIVATE, filled(23, 1));
    MkvInput in(file(cat({info(),
                          el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_MPEGH/ISO/HEVC",
                                                       cat({broken_video, priv}))),
                          one_cluster()})));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 1u);
    const NXCodecParameters *par = in.s->streams[0]->codecpar;
    EXPECT_EQ(par->extradata_size, 23);
    EXPECT_EQ(par->width, 0);
    EXPECT_EQ(par->height, 0);
    EXPECT_TRUE(log.contains("Video element of a TrackEntry at")) << log.text();
    int stream = -2;
    const char *damage = nx_format_damage(in.s, &stream);
    ASSERT_NE(damage, nullptr);
    EXPECT_EQ(stream, 0);
    EXPECT_NE(std::string(damage).find("its Video element is damaged"), std::string::npos) << damage;
}

// The same for a track's Audio element: its later fields keep their
// defaults, the CodecPrivate after it is read and the loss is named.
TEST(MatroskaDamage, DamagedAudioSettingsKeepTheCodecPrivate)
{
    LogCapture log;
    // Channels of size 0 with its value byte left behind, which reads as an
    // ID of eight bytes.
    const Bytes broken_audio = el(MATROSKA_ID_TRACKAUDIO,
                                  cat({float_el(MATROSKA_ID_AUDIOSAMPLINGFREQ, 48000),
                                       id_bytes(MATROSKA_ID_AUDIOCHANNELS), size_bytes(0, 1), Bytes{0x01},
                                       uint_el(MATROSKA_ID_AUDIOBITDEPTH, 16)}));
    MkvInput in(file(cat({info(),
                          el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS",
                                                       cat({broken_audio,
                                                            el(MATROSKA_ID_CODECPRIVATE, filled(19, 1))}))),
                          one_cluster()})));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 1u);
    EXPECT_EQ(in.s->streams[0]->codecpar->extradata_size, 19);
    EXPECT_EQ(in.s->streams[0]->codecpar->sample_rate, 48000);
    EXPECT_TRUE(log.contains("Audio element of a TrackEntry at")) << log.text();
    const char *damage = nx_format_damage(in.s, nullptr);
    ASSERT_NE(damage, nullptr);
    EXPECT_NE(std::string(damage).find("track 1 (audio, opus): its Audio element is damaged"),
              std::string::npos)
        << damage;
    EXPECT_EQ(in.packets().size(), 1u);
}

// H.264 without CodecPrivate reads when its frames carry start codes; when
// they are length-prefixed the missing configuration is named.
TEST(MatroskaDamage, H264WithoutCodecPrivateNamedOnlyWhenLengthPrefixed)
{
    for (const bool annexb : {true, false}) {
        SCOPED_TRACE(annexb ? "start codes" : "length prefixes");
        const Bytes frame = annexb ? Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0x1e}
                                   : Bytes{0, 0, 0, 4, 0x67, 0x42, 0, 0x1e};
        MkvInput in(file(cat({info(),
                              el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_VIDEO, "V_MPEG4/ISO/AVC",
                                                           video(64, 48))),
                              cluster(0, simple_block(1, 0, 0x80, frame))})));
        ASSERT_EQ(in.ret, 0);
        // Length-prefixed frames cannot be split without the configuration:
        // none is passed on as if it could.
        EXPECT_EQ(in.packets().size(), annexb ? 1u : 0u);
        const char *damage = nx_format_damage(in.s, nullptr);
        if (annexb) {
            EXPECT_EQ(damage, nullptr) << damage;
        } else {
            ASSERT_NE(damage, nullptr);
            EXPECT_NE(std::string(damage).find("its CodecPrivate (the H.264 configuration) is empty"),
                      std::string::npos)
                << damage;
        }
    }
}

// Truncating a fixture anywhere gives the packets before the cut (or a
// clear error at open); flipping bytes gives an error or fewer packets,
// never a crash.
class MatroskaDamagedFixture : public ::testing::TestWithParam<const char *> {};

TEST_P(MatroskaDamagedFixture, TruncatedFilesGiveThePacketsBeforeTheCut)
{
    const Bytes whole = read_test_file(GetParam());
    std::vector<MkvPacket> all;
    {
        MkvInput in(whole);
        ASSERT_EQ(in.ret, 0);
        all = in.packets();
    }
    LogCapture quiet;
    for (size_t cut : {whole.size() / 7, whole.size() / 3, whole.size() / 2, whole.size() - 100, whole.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        MkvInput in(Bytes(whole.begin(), whole.begin() + cut));
        if (in.ret < 0)
            continue;
        const std::vector<MkvPacket> got = in.packets();
        ASSERT_LE(got.size(), all.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].data, all[i].data) << "packet " << i;
            EXPECT_EQ(got[i].pts, all[i].pts) << "packet " << i;
        }
        // Cues and tags follow the clusters: only cuts inside them lose packets.
        if (cut <= whole.size() / 2) {
            EXPECT_LT(got.size(), all.size());
        }
    }
}

TEST_P(MatroskaDamagedFixture, FlippedBytesNeverCrash)
{
    const Bytes whole = read_test_file(GetParam());
    LogCapture quiet;
    uint32_t seed = 12345;
    for (int round = 0; round < 40; round++) {
        Bytes damaged = whole;
        for (int k = 0; k < 4; k++) {
            seed = seed * 1664525u + 1013904223u;
            // Damage the first kilobytes (header, tracks) more often.
            const size_t span = round % 2 ? damaged.size() : std::min<size_t>(damaged.size(), 4096);
            damaged[seed % span] ^= static_cast<uint8_t>(1u << (seed >> 29));
        }
        MkvInput in(damaged);
        if (in.ret < 0)
            continue;
        int end = 0;
        const std::vector<MkvPacket> got = in.packets(&end);
        EXPECT_LT(end, 0);
        EXPECT_LE(got.size(), 4 * (whole.size() / 2)); // bounded by the file
        if (in.s->nb_streams)
            kr_matroska_read_seek(in.s, 0, 0, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MatroskaDamagedFixture,
                         ::testing::Values("h264-mp3-chapters.mkv", "av1-opus.webm", "hevc-main-320x240.mkv"),
                         nxtest::NameFromText());

// How many packets an opened input gives before a clean end of file.
size_t packets_to_clean_end(MkvInput &in)
{
    int end = 0;
    const size_t n = in.packets(&end).size();
    EXPECT_EQ(end, NXERROR_EOF);
    return n;
}

// A Cluster of size 0 with its Timestamp and blocks after it: they are
// read as the Cluster's, up to the next Cluster, with one warning; the
// input keeps no loss.
TEST(MatroskaDamage, ClusterOfSizeZeroBeforeItsContentsIsReadWhole)
{
    const Bytes blocks = cat({simple_block(1, 0, 0x80, filled(4, 1)), simple_block(1, 20, 0x80, filled(5, 2))});
    const Bytes zero_sized = cat({id_bytes(MATROSKA_ID_CLUSTER), size_bytes(0),
                                  uint_el(MATROSKA_ID_CLUSTERTIMECODE, 0), blocks});
    LogCapture log;
    MkvInput in(file(cat({info(), tracks_with({}), zero_sized, cluster(40, simple_block(1, 0, 0x80, filled(6, 3)))})));
    ASSERT_EQ(in.ret, 0);
    int end = 0;
    const std::vector<MkvPacket> pkts = in.packets(&end);
    EXPECT_EQ(end, NXERROR_EOF);
    ASSERT_EQ(pkts.size(), 3u);
    EXPECT_EQ(pkts[0].size, 4);
    EXPECT_EQ(pkts[1].size, 5);
    EXPECT_EQ(pkts[2].pts, 40);
    EXPECT_TRUE(log.contains("has size 0 but its contents follow: read up to the next Cluster, nothing skipped"));
    EXPECT_EQ(nx_format_damage(in.s, nullptr), nullptr);
}

// An empty Cluster of size 0 right before the next one is no damage.
TEST(MatroskaDamage, EmptyClusterOfSizeZeroIsPassedOver)
{
    const Bytes empty = cat({id_bytes(MATROSKA_ID_CLUSTER), size_bytes(0)});
    LogCapture log;
    MkvInput in(file(cat({info(), tracks_with({}), empty, one_cluster()})));
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(packets_to_clean_end(in), 1u);
    EXPECT_FALSE(log.contains("has size 0"));
}

// A TrackEntry whose CodecID is cut short by damage: the entry's later
// fields are skipped, the next track is read, and the first is named as
// lost with the reason.
TEST(MatroskaDamage, DamagedTrackEntryLosesOnlyItsTrack)
{
    // A CodecID of size 0 followed by its former text, which reads as an
    // element overrunning the entry.
    const Bytes broken = el(MATROSKA_ID_TRACKENTRY,
                            cat({uint_el(MATROSKA_ID_TRACKNUMBER, 1), uint_el(MATROSKA_ID_TRACKTYPE, MATROSKA_TRACK_TYPE_AUDIO),
                                 id_bytes(MATROSKA_ID_CODECID), size_bytes(0), Bytes{'A', '_', 'M', 'P', 'E', 'G'}}));
    const Bytes good = track(2, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", audio(48000, 2));
    LogCapture log;
    MkvInput in(file(cat({info(), el(MATROSKA_ID_TRACKS, cat({broken, good})),
                          cluster(0, cat({simple_block(1, 0, 0x80, filled(4)), simple_block(2, 0, 0x80, filled(7))}))})));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 1u);
    EXPECT_EQ(in.track_num(0), 2u);
    EXPECT_TRUE(log.contains("TrackEntry at 0x"));
    EXPECT_TRUE(log.contains("Track 1 (audio) cannot be read: its CodecID is empty (its TrackEntry is damaged)"));
    ASSERT_NE(nx_format_damage(in.s, nullptr), nullptr);
    EXPECT_STREQ(nx_format_damage(in.s, nullptr), "track 1 (audio) cannot be read: its CodecID is empty (its TrackEntry is damaged)");
}

// Bytes after a complete Segment end the reading cleanly, with the count.
TEST(MatroskaDamage, BytesAfterTheSegmentAreIgnored)
{
    Bytes data = file(cat({info(), tracks_with({}), one_cluster()}));
    data.resize(data.size() + 100);
    LogCapture log;
    MkvInput in(data);
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(packets_to_clean_end(in), 1u);
    EXPECT_TRUE(log.contains("100 bytes after the end of the Segment ignored."));
}

// A SeekHead after the first Cluster, reached from the first one, adds
// enough entries to move the list that is being walked.
TEST(MatroskaDamage, SeekHeadLeadingToALongerOneIsWalkedSafely)
{
    auto seek_entry = [](uint32_t id, uint64_t pos) {
        return el(MATROSKA_ID_SEEKENTRY, cat({el(MATROSKA_ID_SEEKID, id_bytes(id)), uint_el(MATROSKA_ID_SEEKPOSITION, pos)}));
    };
    Bytes second_entries;
    for (uint64_t i = 0; i < 40; i++)
        second_entries = cat({second_entries, seek_entry(MATROSKA_ID_CUES, 1000 + i)});
    const Bytes second = el(MATROSKA_ID_SEEKHEAD, second_entries);
    const Bytes body = cat({info(), tracks_with({}), one_cluster()});
    // The first SeekHead's size depends on the position it holds.
    Bytes first;
    uint64_t at = 0;
    for (int pass = 0; pass < 3; pass++) {
        first = el(MATROSKA_ID_SEEKHEAD, seek_entry(MATROSKA_ID_SEEKHEAD, at));
        at = first.size() + body.size();
    }
    LogCapture log;
    MkvInput in(file(cat({first, body, second})));
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(in.ctx()->seekhead.nb_elem, 41);
    EXPECT_EQ(packets_to_clean_end(in), 1u);
}

} // namespace
