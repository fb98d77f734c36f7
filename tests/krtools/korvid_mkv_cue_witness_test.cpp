// The built program copying Matroska files whose cues witness what their
// Clusters hold (scripts/make-mkv-cue-fixtures.sh): GStreamer's, whose cues
// state only a time, cut to the millisecond where its blocks' times are
// rounded, and mkvmerge's, whose cues state a block's place. Per row the
// exit status, the last line and every stream of the copy against the copy
// of the intact file: a cue matches its block within the file's rounding,
// a lost frame is named by its own time, a Cluster's lost Timestamp comes
// back from a cue of a track whose every frame is a key frame, and a loss
// in a track that the run does not write costs it nothing. Then a file of
// ten Clusters and a million CuePoints, copied whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "libnxformat/nxformat.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/mkv_damage_edit.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/support/bytes.h"
#include "tests/support/log_capture.h"

namespace {

using namespace mkv_damage;

constexpr uint32_t SEGMENT = MATROSKA_ID_SEGMENT, CLUSTER = MATROSKA_ID_CLUSTER,
                   SIMPLEBLOCK = MATROSKA_ID_SIMPLEBLOCK, GROUP = MATROSKA_ID_BLOCKGROUP,
                   PREVSIZE = MATROSKA_ID_CLUSTERPREVSIZE, TIMESTAMP = MATROSKA_ID_CLUSTERTIMECODE;

const char *const PCM = "gst-pcm-cues.mka";
const char *const FLAC = "gst-flac-cues.mka";
const char *const VORBIS = "gst-vorbis-cues.mka";
const char *const SUBTITLED = "mkvmerge-flac-srt.mkv";

// Two damages, one after the other.
std::function<Bytes(const Bytes &)> both(std::function<Bytes(const Bytes &)> a, std::function<Bytes(const Bytes &)> b)
{
    return [a, b](const Bytes &in) {
        const Bytes once = a(in);
        return once.empty() ? once : b(once);
    };
}

const Row kRows[] = {
    // A Void where a PrevSize stood is padding: every cue's block is
    // there, 1 ms after the time the cue cut.
    {"GstPcmPrevSizeVoid", PCM, damage("void", {{SEGMENT}, {CLUSTER, 1}, {PREVSIZE}}), 0, "", "", {"same"}},
    {"GstFlacPrevSizeVoid", FLAC, damage("void", {{SEGMENT}, {CLUSTER, 1}, {PREVSIZE}}), 0, "", "", {"same"}},
    {"GstVorbisPrevSizeVoid", VORBIS, damage("void", {{SEGMENT}, {CLUSTER, 2}, {PREVSIZE}}), 0, "", "",
     {"same"}},
    // A frame really lost is named by its own cue (0.487 s, its block at
    // 0.488 s), not by a present neighbour whose cue was cut.
    {"GstPcmBlockVoid", PCM, damage("void", {{SEGMENT}, {CLUSTER, 0}, {SIMPLEBLOCK, 21}}), 183,
     "track 1: the key frame at 0.487 s that a cue places in the Cluster at 0x191 is missing", "", {"named"}},
    {"GstVorbisGroupVoid", VORBIS, damage("void", {{SEGMENT}, {CLUSTER, 1}, {GROUP, 5}}), 183,
     "track 1: the key frame at 0.626 s that a cue places in the Cluster at", "", {"less"}},
    // A PCM Cluster's damaged Timestamp: its cue gives it within 1 ms
    // although matroskamux flags no PCM block as a key frame.
    {"GstPcmTimestampFf", PCM, damage("ff", {{SEGMENT}, {CLUSTER, 1}, {TIMESTAMP}}), 0, "",
     "has a damaged Timestamp (65535, which its cue, the next Cluster's Timestamp and the Segment's Duration "
     "contradict): the cue of its block at",
     {"samples"}},
    // A subtitle BlockGroup without its Block, where a cue says whose it
    // was: a run that writes no subtitle loses nothing.
    {"SubtitleBlockVoidNotWritten", SUBTITLED,
     damage("void", {{SEGMENT}, {CLUSTER, 0}, {GROUP, 1}, {MATROSKA_ID_BLOCK}}), 0, "",
     "has no Block: its frame is lost", {"same"}, "-map 0 -map -0:s"},
    // Then a loss in the track written: it is the one named.
    {"SubtitleLossThenAudioLoss", SUBTITLED,
     both(damage("void", {{SEGMENT}, {CLUSTER, 0}, {GROUP, 1}, {MATROSKA_ID_BLOCK}}),
          damage("void", {{SEGMENT}, {CLUSTER, 0}, {GROUP, 3}})),
     183, "track 1: the block at 0x35cc that a cue addresses is missing (a Void element is in its place)", "",
     {"less"}, "-map 0 -map -0:s"},
};

using MkvCueWitness = DamagedFixture<Row>;

TEST_P(MkvCueWitness, ExitLastLineAndStreams)
{
    check_damaged_copy(GetParam(), dir, ".mp4");
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvCueWitness, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

// The loss in the subtitle track is the subtitle track's: a run that
// writes it is told which track lost what.
TEST_F(MkvCueWitness, SubtitleLossNamesItsTrack)
{
    const Bytes damaged =
        damage("void", {{SEGMENT}, {CLUSTER, 0}, {GROUP, 1}, {MATROSKA_ID_BLOCK}})(read_file_bytes(test_data_path(SUBTITLED)));
    ASSERT_FALSE(damaged.empty());
    const std::string in = dir + "in.mkv";
    write_file_bytes(in, damaged);
    NXFormatContext *ic = nullptr;
    ASSERT_GE(nx_format_open_input(&ic, in.c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(ic->nb_streams, 2u);
    NXPacket *pkt = nx_packet_create();
    int subtitles = 0;
    while (nx_read_frame(ic, pkt) >= 0) {
        subtitles += ic->streams[pkt->stream_index]->codecpar->codec_type == NXMEDIA_TYPE_SUBTITLE;
        nx_packet_clear(pkt);
    }
    EXPECT_EQ(subtitles, 2);
    int index = -1;
    const char *damage_text = nx_format_damage(ic, &index);
    ASSERT_NE(damage_text, nullptr);
    EXPECT_EQ(std::string(damage_text),
              "track 2: the BlockGroup at 0x35ac that a cue addresses has no Block: its frame is lost");
    EXPECT_EQ(index, 1);
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
}

// Ten Clusters of 16-bit PCM, each of five 20 ms blocks at its stated
// Timestamp, and after them (found through the SeekHead) `cues` CuePoints
// of only a time and a Cluster, in time order, a millisecond apart (the
// last Cluster takes those past the file's end).
Bytes million_cue_file(int cues)
{
    using namespace ebml;
    constexpr int CLUSTERS = 10, BLOCKS = 5, SAMPLES = 960;
    const Bytes head =
        cat({info(1000000, float_el(MATROSKA_ID_DURATION, 1000.0)), el(MATROSKA_ID_TRACKS,
                        track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT",
                              audio(48000, 2, uint_el(MATROSKA_ID_AUDIOBITDEPTH, 16))))});
    std::vector<Bytes> clusters;
    for (int c = 0; c < CLUSTERS; c++) {
        Bytes blocks;
        for (int b = 0; b < BLOCKS; b++) {
            Bytes pcm(SAMPLES * 4);
            for (size_t i = 0; i < pcm.size(); i++)
                pcm[i] = static_cast<uint8_t>((c * BLOCKS + b) * 7 + i);
            const Bytes block = simple_block(1, static_cast<int16_t>(b * 20), 0x80, pcm);
            blocks.insert(blocks.end(), block.begin(), block.end());
        }
        clusters.push_back(cluster(static_cast<uint64_t>(c * BLOCKS * 20), blocks));
    }
    const std::vector<uint64_t> positions = cluster_positions(head, clusters);
    const uint64_t at = positions.back();
    const size_t seekhead_size = el(MATROSKA_ID_SEEKHEAD, seek_entry(MATROSKA_ID_CUES, 0)).size();
    Bytes points;
    for (int t = 0; t < cues; t++) {
        const Bytes point = cue_point(static_cast<uint64_t>(t), 1,
                                      positions[std::min(t / (BLOCKS * 20), CLUSTERS - 1)]);
        points.insert(points.end(), point.begin(), point.end());
    }
    Bytes segment = cat({cues ? el(MATROSKA_ID_SEEKHEAD, seek_entry(MATROSKA_ID_CUES, at))
                              : el(MATROSKA_ID_SEEKHEAD, el(EBML_ID_VOID, Bytes(seekhead_size - 7))),
                         head});
    for (const Bytes &c : clusters)
        segment.insert(segment.end(), c.begin(), c.end());
    if (cues) {
        const Bytes all = el(MATROSKA_ID_CUES, points);
        segment.insert(segment.end(), all.begin(), all.end());
    }
    return file(segment);
}

// A plain copy of the file with a million cues is the copy of its twin
// without Cues: every block, at its time, and no word from the demuxer.
TEST_F(MkvCueWitness, MillionCuePointsCopyWhole)
{
    const std::string in = dir + "cues.mkv", twin = dir + "twin.mkv";
    write_file_bytes(in, million_cue_file(1000000));
    write_file_bytes(twin, million_cue_file(0));
    int code = 0;
    const std::string log =
        korvid("-v warning -i " + quoted(in) + " -map 0 -c copy " + quoted(dir + "out.mov"), &code);
    EXPECT_EQ(code, 0) << log;
    EXPECT_EQ(log.find("matroska,webm @"), std::string::npos) << log;
    int twin_code = 0;
    korvid("-i " + quoted(twin) + " -map 0 -c copy " + quoted(dir + "twin.mov"), &twin_code);
    ASSERT_EQ(twin_code, 0);
    const std::vector<Stream> got = streams_of(dir + "out.mov"), want = streams_of(dir + "twin.mov");
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(want.size(), 1u);
    EXPECT_FALSE(want[0].packets.empty());
    EXPECT_TRUE(got[0].packets == want[0].packets);
}

} // namespace
