// The built program copying Matroska files made by two independent muxers
// (scripts/make-mkv-cluster-fixtures.sh) with one Cluster, block or cue
// element damaged: made Void (the same bytes spanned) or its value's bytes
// made 0xFF. Per row the exit status, the last line, the log, and every
// stream of the copy against the copy of the intact file: what the file
// gives back comes back whole, what it cannot is named, and a Void that
// nothing addresses is padding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/seek.h"
#include "libnxutil/mathematics.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/mkv_damage_edit.h"
#include "tests/libnxformat/ebml_tree.h"
#include "tests/support/bytes.h"
#include "tests/support/log_capture.h"

namespace {

using namespace mkv_damage;

constexpr uint32_t SEGMENT = MATROSKA_ID_SEGMENT, CLUSTER = MATROSKA_ID_CLUSTER,
                   TRACKS = MATROSKA_ID_TRACKS, ENTRY = MATROSKA_ID_TRACKENTRY,
                   SIMPLEBLOCK = MATROSKA_ID_SIMPLEBLOCK, GROUP = MATROSKA_ID_BLOCKGROUP,
                   CUES = MATROSKA_ID_CUES, CUEPOINT = MATROSKA_ID_POINTENTRY;

const char *const GST = "gst-vp8-vorbis.mkv";      // cues of a time and a Cluster
const char *const MKVMERGE = "mkvmerge-vp8-vorbis.mkv"; // cues with the block's place
const char *const SCALED = "mkvmerge-vp8-vorbis-ts100k.webm"; // the same remuxed at 0.1 ms a tick
const char *const STREAMABLE = "gst-streamable-h264-vorbis.mkv"; // no Cues, Clusters of unknown size
const char *const AUDIO_ONLY = "mkvmerge-vorbis-8k.mka"; // a tick a sample, 3-byte Timestamps from the third

const Row kRows[] = {
    // A Cluster Timestamp of 0xFF.. that the file contradicts is lost: the
    // cue of the Cluster gives it back (with only a time, through the
    // cued track's first key frame in the Cluster).
    {"GstTimestampFfFromCue", GST, damage("ff", {{SEGMENT}, {CLUSTER, 1}, {MATROSKA_ID_CLUSTERTIMECODE}}), 0, "",
     "has a damaged Timestamp (65535, which its cue, the next Cluster's Timestamp and the Segment's Duration "
     "contradict): the cue of its block at 0x3523 gives it (1000)",
     {"same", "same"}},
    {"GstFirstTimestampFfFromCue", GST, damage("ff", {{SEGMENT}, {CLUSTER, 0}, {MATROSKA_ID_CLUSTERTIMECODE}}), 0,
     "", "has a damaged Timestamp (255, which its cue contradicts): the cue of its block at", {"same", "same"}},
    {"GstTimestampVoidFromCue", GST, damage("void", {{SEGMENT}, {CLUSTER, 1}, {MATROSKA_ID_CLUSTERTIMECODE}}), 0,
     "", "has no Timestamp: the cue of its block at 0x3523 gives it (1000)", {"same", "same"}},
    {"MkvmergeTimestampFfFromCue", MKVMERGE,
     damage("ff", {{SEGMENT}, {CLUSTER, 2}, {MATROSKA_ID_CLUSTERTIMECODE}}), 0, "",
     "has a damaged Timestamp (65535, which its cue, the next Cluster's Timestamp and the Segment's Duration "
     "contradict): the cue of its block at",
     {"same", "same"}},
    // Audio alone, a tick a sample: the blocks' times run past the 16-bit
    // range from the Cluster's, and the cue's block time is the one
    // stated, not one wrapped to fit the damaged value (which gave a
    // Cluster time near it, 0xFFFFFF + 130, and every block after it
    // some 350 s late). The fourth Cluster's twin, whose wrapped time
    // happened to agree.
    {"MkvmergeAudioThirdTimestampFfFromCue", AUDIO_ONLY,
     damage("ff", {{SEGMENT}, {CLUSTER, 2}, {MATROSKA_ID_CLUSTERTIMECODE}}), 0, "",
     "has a damaged Timestamp (16777215, which its cue, the next Cluster's Timestamp and the Segment's Duration "
     "contradict): the cue of its block at 0x31e8 gives it (65665)",
     {"same"}},
    {"MkvmergeAudioFourthTimestampFfFromCue", AUDIO_ONLY,
     damage("ff", {{SEGMENT}, {CLUSTER, 3}, {MATROSKA_ID_CLUSTERTIMECODE}}), 0, "",
     "has a damaged Timestamp (16777215, which its cue, the next Cluster's Timestamp and the Segment's Duration "
     "contradict): the cue of its block at 0x3b2a gives it (98433)",
     {"same"}},
    // Without a cue the bounds name it, and its blocks are lost.
    {"TimestampFfWithoutCue", "pcm-f32le.mka",
     damage("ff", {{SEGMENT}, {CLUSTER, 1}, {MATROSKA_ID_CLUSTERTIMECODE}}), 183,
     "in.mka) is damaged: the Cluster at 0x44d2d has a damaged Timestamp: its blocks cannot be timed and "
     "are lost",
     "which the Segment's Duration contradicts", {"prefix"}},
    // What cues address must be there.
    {"GstCuedClusterVoid", GST, damage("void", {{SEGMENT}, {CLUSTER, 1}}), 183,
     "the Cluster at 0x350f that the cues address is missing (a Void element is in its place): its blocks "
     "are lost",
     "", {"less", "less"}},
    // The copy starts at its first packet: the times are the intact
    // copy's less the lost second.
    {"GstFirstCuedClusterVoid", GST, damage("void", {{SEGMENT}, {CLUSTER, 0}}), 183,
     "the Cluster at 0xf8b that the cues address is missing (a Void element is in its place)", "",
     {"later", "later"}},
    {"MkvmergeCuedClusterVoid", MKVMERGE, damage("void", {{SEGMENT}, {CLUSTER, 2}}), 183,
     "that the cues address is missing (a Void element is in its place): its blocks are lost", "",
     {"less", "less"}},
    {"MkvmergeCuedBlockVoid", MKVMERGE, damage("void", {{SEGMENT}, {CLUSTER, 2}, {SIMPLEBLOCK, 0}}), 183,
     "that a cue addresses is missing (a Void element is in its place): a key frame is lost", "",
     {"less", "same"}},
    // Cues of a time and a Cluster only: the cued track's key frame at
    // that time is in the Cluster, so a Void there in its place is a loss.
    {"GstCuedKeyFrameVoid", GST, damage("void", {{SEGMENT}, {CLUSTER, 1}, {SIMPLEBLOCK, 0}}), 183,
     "track 1: the key frame at 1.000 s that a cue places in the Cluster at 0x350f is missing (a Void element "
     "is in the Cluster): it is lost",
     "", {"less", "same"}},
    {"GstFirstCuedKeyFrameVoid", GST, damage("void", {{SEGMENT}, {CLUSTER, 0}, {SIMPLEBLOCK, 0}}), 183,
     "track 1: the key frame at 0.000 s that a cue places in the Cluster at 0xf8b is missing", "",
     {"less", "same"}},
    // A BlockGroup without its Block.
    {"GstBlockGroupBlockVoid", GST, damage("void", {{SEGMENT}, {CLUSTER, 1}, {GROUP, 0}, {MATROSKA_ID_BLOCK}}), 183,
     "the BlockGroup at 0x375d has no Block: its frame is lost", "", {"same", "less"}},
    // A lace spread past the track's next block by its duration.
    {"MkvmergeLaceBlockDurationFf", MKVMERGE,
     damage("ff", {{SEGMENT}, {CLUSTER, 0}, {GROUP, 0}, {MATROSKA_ID_BLOCKDURATION}}), 183,
     "track 2: the laced block at 0x25de spreads its 8 frames over 0.223 s by its BlockDuration, past the "
     "track's next block (the duration is damaged): their times are lost",
     "", {"same", "named"}},
    // The same at 0.1 ms a tick, where 0xFFFF ticks come within a lace
    // of the 16-bit range: the frames of the block say it lasts no more
    // than 0.14 s, so that no wrap is taken from it for the next block.
    {"ScaledLaceBlockDurationFf", SCALED,
     damage("ff", {{SEGMENT}, {CLUSTER, 0}, {GROUP, 0}, {MATROSKA_ID_BLOCKDURATION}}), 183,
     "track 2: the laced block at 0x2990 spreads its 8 frames over 5.734 s by its BlockDuration, past the "
     "track's next block (the duration is damaged): their times are lost",
     "", {"same", "named"}},
    {"Mp3LaceDefaultDurationFf", "h264-mp3-chapters.mkv",
     damage("ff", {{SEGMENT}, {TRACKS}, {ENTRY, 1}, {MATROSKA_ID_TRACKDEFAULTDURATION}}), 183,
     "track 2: the laced block at 0x2742 spreads its 8 frames over 30.064 s by the track's DefaultDuration",
     "", {"whole", "named"}},
    // Not flagged: a Void where nothing addresses a block or a Cluster is
    // padding (the frames it took are gone, as the file says), and values
    // that no block contradicts.
    {"MkvmergeUncuedClusterVoid", MKVMERGE, damage("void", {{SEGMENT}, {CLUSTER, 1}}), 0, "", "",
     {"less", "less"}},
    {"GstUncuedBlockVoid", GST, damage("void", {{SEGMENT}, {CLUSTER, 1}, {SIMPLEBLOCK, 1}}), 0, "", "",
     {"less", "same"}},
    // A sound block that nothing addresses, made a Void: the next block of
    // its track starts the frames it held later, by what the Void's bytes
    // could hold, and the loss is named by them.
    {"MkvmergeUncuedBlockVoid", MKVMERGE, damage("void", {{SEGMENT}, {CLUSTER, 2}, {SIMPLEBLOCK, 1}}), 183,
     "track 2: the 0.186 s of frames before the block at 0x4e08 are missing (a Void element is in their place): "
     "they are lost",
     "", {"same", "named"}},
    // A damaged cue addresses nothing, or something else: it moves no
    // sample, and no sample is lost for it.
    {"GstCueTimeFf", GST, damage("ff", {{SEGMENT}, {CUES}, {CUEPOINT, 1}, {MATROSKA_ID_CUETIME}}), 0, "", "",
     {"same", "same"}},
    {"MkvmergeCueClusterPositionFf", MKVMERGE,
     damage("ff", {{SEGMENT}, {CUES}, {CUEPOINT, 1}, {MATROSKA_ID_CUETRACKPOSITION}, {MATROSKA_ID_CUECLUSTERPOSITION}}),
     0, "", "", {"same", "same"}},
    {"MkvmergeCueRelativePositionFf", MKVMERGE,
     damage("ff", {{SEGMENT}, {CUES}, {CUEPOINT, 1}, {MATROSKA_ID_CUETRACKPOSITION}, {MATROSKA_ID_CUERELATIVEPOSITION}}),
     0, "", "", {"same", "same"}},
    {"GstUnlacedBlockDurationFf", GST,
     damage("ff", {{SEGMENT}, {CLUSTER, 1}, {GROUP, 0}, {MATROSKA_ID_BLOCKDURATION}}), 0, "", "",
     {"same", "same"}},
    {"VideoDefaultDurationFf", MKVMERGE,
     damage("ff", {{SEGMENT}, {TRACKS}, {ENTRY, 0}, {MATROSKA_ID_TRACKDEFAULTDURATION}}), 0, "", "",
     {"same", "same"}},
};

std::string output_of(const char *file)
{
    const std::string name(file);
    return name.find("vp8") != std::string::npos ? ".webm" : ".mp4";
}

using MkvClusterDamage = DamagedFixture<Row>;

TEST_P(MkvClusterDamage, ExitLastLineAndStreams)
{
    check_damaged_copy(GetParam(), dir, output_of(GetParam().file));
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvClusterDamage, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

// The intact fixtures copy with no word from the demuxer: their cues, the
// Clusters and the blocks agree.
TEST_F(MkvClusterDamage, IntactFilesCopyWithoutWarning)
{
    for (const char *file : {GST, MKVMERGE, SCALED, STREAMABLE, AUDIO_ONLY, "h264-mp3-chapters.mkv",
                             "av1-opus.webm", "pcm-f32le.mka"}) {
        SCOPED_TRACE(file);
        int code = 0;
        const std::string out = dir + "out" + output_of(file);
        const std::string log =
            korvid("-v warning -i " + quoted(test_data_path(file)) + " -map 0 -c copy " + quoted(out), &code);
        EXPECT_EQ(code, 0) << log;
        EXPECT_EQ(log.find("matroska,webm @"), std::string::npos) << log;
    }
}

// A Cluster that truly lies at 255 ms states a Timestamp of 0xFF: what the
// file says of it (the next Cluster, the Duration; no cue addresses it)
// agrees, so its blocks keep their times and nothing is named.
TEST_F(MkvClusterDamage, TimestampOfAllOnesThatTheFileConfirms)
{
    Bytes b = read_file_bytes(test_data_path(MKVMERGE));
    const EbmlTree tree(b);
    const EbmlNode *ts = element(tree, {{SEGMENT}, {CLUSTER, 1}, {MATROSKA_ID_CLUSTERTIMECODE}});
    ASSERT_NE(ts, nullptr);
    ASSERT_EQ(tree.uint(ts), 502u);
    ASSERT_EQ(ts->size, 2u);
    b[ts->data_offset] = 0x00;
    b[ts->data_offset + 1] = 0xff;
    const std::string in = dir + "in.mkv";
    write_file_bytes(in, b);

    NXFormatContext *ic = nullptr;
    ASSERT_GE(nx_format_open_input(&ic, in.c_str(), nullptr, nullptr), 0);
    NXPacket *pkt = nx_packet_create();
    bool at_255 = false;
    while (nx_read_frame(ic, pkt) >= 0) {
        const NXStream *st = ic->streams[pkt->stream_index];
        at_255 = at_255 || nx_rescale_q(pkt->pts, st->time_base, {1, 1000}) == 255;
        nx_packet_clear(pkt);
    }
    EXPECT_TRUE(at_255);
    EXPECT_EQ(nx_format_damage(ic, nullptr), nullptr);
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
}

// A seek forward passes cued Clusters without reading them, and one back
// meets them again: neither is a loss, and the packets after the seek are
// the intact file's.
TEST_F(MkvClusterDamage, SeeksPassCuedClustersWithoutLoss)
{
    for (const char *file : {GST, MKVMERGE}) {
        SCOPED_TRACE(file);
        const std::vector<Stream> whole = streams_of(test_data_path(file));
        ASSERT_FALSE(whole.empty());
        NXFormatContext *ic = nullptr;
        ASSERT_GE(nx_format_open_input(&ic, test_data_path(file).c_str(), nullptr, nullptr), 0);
        NXPacket *pkt = nx_packet_create();
        for (const int64_t to : {2000, 0, 1000}) {
            ASSERT_GE(nx_seek_frame(ic, 0, to, NXSEEK_FLAG_BACKWARD), 0);
            int read = 0;
            while (read < 30 && nx_read_frame(ic, pkt) >= 0) {
                const NXStream *st = ic->streams[pkt->stream_index];
                const Packet p{std::string(reinterpret_cast<const char *>(pkt->data), pkt->size),
                               nx_rescale_q(pkt->pts, st->time_base, {1, 1000000}),
                               nx_rescale_q(pkt->dts, st->time_base, {1, 1000000})};
                const std::vector<Packet> &all = whole[pkt->stream_index].packets;
                EXPECT_NE(std::find(all.begin(), all.end(), p), all.end()) << "after a seek to " << to;
                nx_packet_clear(pkt);
                read++;
            }
        }
        while (nx_read_frame(ic, pkt) >= 0)
            nx_packet_clear(pkt);
        EXPECT_EQ(nx_format_damage(ic, nullptr), nullptr);
        nx_packet_destroy(&pkt);
        nx_format_close_input(&ic);
    }
}

} // namespace
