// The built program copying and seeking in Matroska and WebM files whose
// muxer leaves the key flag off audio that decodes frame by frame
// (matroskamux on AAC), made at test time with GStreamer. Per row: the
// copy exits 0, names no damage, keeps every audio packet of the file and
// equals packet for packet the copy of its twin whose SimpleBlocks of
// audio are flagged key; each seek names no broken file and equals the
// twin's seek; a seek through a pipe gives what the disk gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/crc.h"
#include "tests/krtools/file_packets.h"
#include "tests/krtools/gst_elements.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/log_alarms.h"
#include "tests/libnxformat/ebml_tree.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Row {
    const char *name;
    // GStreamer elements the pipeline needs.
    std::vector<const char *> elements;
    // The pipeline, {out} its output file, {data} the test data folder.
    std::string pipeline;
    // Whether the muxer leaves the key flag off the audio.
    bool unflagged;
    const char *format;
    std::vector<const char *> seeks;
    // Whether the seeks are made through a pipe too.
    bool pipe_seeks;
};

const char *const kH264Aac = "filesrc location={data}/h264-main-aac.mp4 ! qtdemux name=d "
                             "d. ! video/x-h264 ! queue ! m.video_0 d. ! audio/mpeg ! queue ! m.audio_0 ";
const char *const kAac = "filesrc location={data}/aac-lc-stereo-44k.aac ! aacparse ! ";
const char *const kPictures =
    "videotestsrc num-buffers=60 ! video/x-raw,width=64,height=48,framerate=30/1 ! ";

const Row kRows[] = {
    // The files of the report: H.264 and AAC remuxed.
    {"MatroskamuxH264Aac",
     {"qtdemux", "matroskamux"},
     std::string("matroskamux name=m ! filesink location={out} ") + kH264Aac,
     true,
     "mov",
     {"1.0", "1.9"},
     false},
    {"MatroskamuxH264AacStreamable",
     {"qtdemux", "matroskamux"},
     std::string("matroskamux streamable=true name=m ! filesink location={out} ") + kH264Aac,
     true,
     "mov",
     {"1.0"},
     false},
    // AAC alone: the copy was empty.
    {"MatroskamuxAac",
     {"aacparse", "matroskamux"},
     std::string(kAac) + "matroskamux ! filesink location={out}",
     true,
     "mov",
     {"0.5", "1.0", "1.55"},
     true},
    {"MatroskamuxAacStreamable",
     {"aacparse", "matroskamux"},
     std::string(kAac) + "matroskamux streamable=true ! filesink location={out}",
     true,
     "mov",
     {"0.5", "1.0", "1.55"},
     true},
    // Pictures that are all key frames beside the AAC: a seek to a picture
    // met an unflagged AAC block after it and called the file broken.
    {"MatroskamuxMjpegAac",
     {"videotestsrc", "jpegenc", "aacparse", "matroskamux"},
     std::string("matroskamux name=m ! filesink location={out} ") + kPictures +
         "jpegenc quality=30 ! queue ! m. " + kAac + "queue ! m.",
     true,
     "mov",
     {"0.5", "1.0", "1.55"},
     false},
    // webmmux carries no AAC; it flags its Vorbis blocks, which stay as
    // they were.
    {"WebmmuxVp8Vorbis",
     {"videotestsrc", "vp8enc", "audiotestsrc", "vorbisenc", "webmmux"},
     std::string("webmmux name=m ! filesink location={out} ") + kPictures +
         "vp8enc deadline=1 keyframe-max-dist=15 ! queue ! m. audiotestsrc num-buffers=90 ! "
         "audio/x-raw,rate=44100,channels=2 ! vorbisenc ! queue ! m.",
     false,
     "webm",
     {"0.6", "1.2"},
     false},
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

// Where two packet lists first differ, empty when they do not.
template <typename T> std::string difference(const std::vector<T> &got, const std::vector<T> &want)
{
    for (size_t i = 0; i < got.size() && i < want.size(); i++)
        if (!(got[i] == want[i]))
            return "packet " + std::to_string(i) + " differs";
    return got.size() == want.size()
               ? ""
               : std::to_string(got.size()) + " packets, not " + std::to_string(want.size());
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

bool have_elements(const std::vector<const char *> &elements)
{
    return have_gst_elements(elements);
}

// The numbers of a file's audio tracks.
std::vector<uint64_t> audio_tracks(const EbmlTree &tree)
{
    std::vector<uint64_t> out;
    const EbmlNode *tracks = tree.root().find({MATROSKA_ID_SEGMENT, MATROSKA_ID_TRACKS});
    if (!tracks)
        return out;
    for (const EbmlNode *t : tracks->all(MATROSKA_ID_TRACKENTRY))
        if (tree.uint(t->child(MATROSKA_ID_TRACKTYPE)) == MATROSKA_TRACK_TYPE_AUDIO)
            out.push_back(tree.uint(t->child(MATROSKA_ID_TRACKNUMBER)));
    return out;
}

// Sets the key flag of every SimpleBlock of the tracks below a node (the
// Clusters, however nested an unknown size left them); counts those that
// lacked it.
int flag_blocks(const EbmlNode &n, const std::vector<uint64_t> &tracks, Bytes *bytes)
{
    int changed = 0;
    for (const EbmlNode &c : n.children) {
        if (c.id != MATROSKA_ID_SIMPLEBLOCK) {
            changed += flag_blocks(c, tracks, bytes);
            continue;
        }
        // The track number, an EBML number of up to 8 bytes, then the
        // relative time (2 bytes) and the flags.
        const uint8_t first = (*bytes)[c.data_offset];
        int len = 1;
        while (len <= 8 && !(first & (0x80 >> (len - 1))))
            len++;
        uint64_t num = first & (0xFF >> len);
        for (int i = 1; i < len; i++)
            num = num << 8 | (*bytes)[c.data_offset + i];
        uint8_t &flags = (*bytes)[c.data_offset + len + 2];
        if (std::find(tracks.begin(), tracks.end(), num) != tracks.end() && !(flags & 0x80)) {
            flags |= 0x80;
            changed++;
        }
    }
    return changed;
}

// The size and checksum of every audio packet of a file, in order.
std::vector<std::pair<int, uint32_t>> audio_payloads(const std::string &path)
{
    std::vector<std::pair<int, uint32_t>> out;
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return out;
    NXPacket *pkt = nx_packet_create();
    const NXCRC *table = nx_crc_get_table(NX_CRC_32_IEEE_LE);
    while (nx_read_frame(ic, pkt) >= 0) {
        if (ic->streams[pkt->stream_index]->codecpar->codec_type == NXMEDIA_TYPE_AUDIO)
            out.emplace_back(pkt->size, nx_crc(table, 0, pkt->data, static_cast<size_t>(pkt->size)));
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    return out;
}

// The lines of a log that name damage, a loss or a broken file.
std::string alarms(const std::string &log)
{
    return lines_with_words(log, {"damage", "lost", "loss", "broken", "truncat", "missing", "invalid", "empty"});
}

using UnflaggedAudio = DamagedFixture<Row>;

TEST_P(UnflaggedAudio, CopyAndSeeksEqualTheFlaggedTwin)
{
    const Row &row = GetParam();
    // The outputs are read here, whose notes are no part of the check.
    LogCapture quiet;
    if (!have_elements(row.elements))
        GTEST_SKIP() << "gst-launch-1.0 or a GStreamer element of the row is missing";
    const std::string in = dir + "in.mkv", twin = dir + "twin.mkv";
    std::string pipeline = replace_all(row.pipeline, "{out}", "'" + in + "'");
    pipeline = replace_all(pipeline, "{data}", "'" + test_data_path("") + "'");
    int status = -1;
    const std::string made = run_command("timeout 60 gst-launch-1.0 -q " + pipeline + " 2>&1", &status);
    ASSERT_EQ(status, 0) << made;

    Bytes bytes = read_file_bytes(in);
    const EbmlTree tree(bytes);
    ASSERT_TRUE(tree.ok());
    const std::vector<uint64_t> tracks = audio_tracks(tree);
    ASSERT_EQ(tracks.size(), 1u);
    const int changed = flag_blocks(tree.root(), tracks, &bytes);
    EXPECT_EQ(changed > 0, row.unflagged) << changed << " audio blocks without the key flag";
    write_file_bytes(twin, bytes);
    const std::vector<std::pair<int, uint32_t>> source_audio = audio_payloads(in);
    ASSERT_GT(source_audio.size(), 40u);

    const std::string ext = std::string(".") + row.format;
    const std::string common = " -loglevel warning -map 0 -c copy -f " + std::string(row.format) + " ";
    {
        SCOPED_TRACE("copy");
        int code = -1;
        const std::string log = korvid("-i '" + in + "'" + common + "'" + dir + "copy" + ext + "'", &code);
        EXPECT_EQ(code, 0) << log;
        EXPECT_EQ(alarms(log), "");
        int twin_code = -1;
        korvid("-i '" + twin + "'" + common + "'" + dir + "twin_copy" + ext + "'", &twin_code);
        ASSERT_EQ(twin_code, 0);
        EXPECT_EQ(difference(audio_payloads(dir + "copy" + ext), source_audio), "");
        EXPECT_EQ(difference(file_packets(dir + "copy" + ext), file_packets(dir + "twin_copy" + ext)), "");
    }
    for (const char *at : row.seeks) {
        SCOPED_TRACE(std::string("-ss ") + at);
        const std::string out = dir + "seek" + ext, twin_out = dir + "twin_seek" + ext;
        int code = -1;
        const std::string log =
            korvid("-ss " + std::string(at) + " -i '" + in + "'" + common + "'" + out + "'", &code);
        EXPECT_EQ(code, 0) << log;
        EXPECT_EQ(alarms(log), "");
        int twin_code = -1;
        korvid("-ss " + std::string(at) + " -i '" + twin + "'" + common + "'" + twin_out + "'", &twin_code);
        ASSERT_EQ(twin_code, 0);
        const std::vector<FilePacket> seek = file_packets(out);
        EXPECT_FALSE(audio_payloads(out).empty());
        EXPECT_EQ(difference(seek, file_packets(twin_out)), "");
        if (!row.pipe_seeks)
            continue;
        const std::string piped = dir + "pipe_seek" + ext;
        const std::string pipe_log = run_command("cat '" + in + "' | timeout 60 '" + std::string(KORVID_EXE) +
                                                     "' -nostdin -hide_banner -y -ss " + at + " -i -" +
                                                     common + "'" + piped + "' 2>&1",
                                                 &status);
        EXPECT_EQ(status, 0) << pipe_log;
        EXPECT_EQ(alarms(pipe_log), "");
        EXPECT_EQ(difference(file_packets(piped), seek), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UnflaggedAudio, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
