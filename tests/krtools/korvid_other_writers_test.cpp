// Files as other writers make them (GStreamer's matroskamux, webmmux,
// mp4mux and qtmux; mkvmerge; a title set in place by mkvpropedit), made
// at test time, read the ways a user reads them: a copy from disk, from a
// pipe (cat f | korvid -i -) or a FIFO, and -ss at 10 %, 50 % and 90 % of
// the duration and past the end through a pipe or a FIFO. Every row is an
// intact file, so per row and per point:
//   - exit 0, from the disk read and from this read;
//   - no line that names damage, loss, invalid data or a broken file;
//   - every packet of the output (file_packets.h) the same as the disk
//     read's at the same point; where the file's AAC blocks carry no key
//     flag (matroskamux), the same as the disk read's of the same file
//     with the flag set on every SimpleBlock.
// How each file is made is its recipe below (gst-launch-1.0 pipelines,
// mkvmerge and mkvpropedit command lines over tests/data), printed with a
// row that fails; scripts/make-legit-corpus.sh makes the same shapes, and
// more, for scripts/intact_sweep.py. A row whose tool is missing is
// skipped, naming it. Each row is a test of its own,
// so CTest runs them side by side.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/scoped.h"
#include "tests/krtools/file_packets.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/libnxformat/ebml_tree.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string quoted(const std::string &s)
{
    return "'" + s + "'";
}

// --- Recipes: a shell command that writes the file to `out`. -------------

struct Recipe {
    const char *tools; // every program it runs, space-separated
    std::function<std::string(const std::string &out)> command;
};

std::string gst(const std::string &pipeline, const std::string &out)
{
    return "timeout 60 gst-launch-1.0 -q " + pipeline + " ! filesink location=" + quoted(out);
}

// A sine of `seconds` in buffers of a tenth of a second.
std::string sine(int rate, int channels, int seconds, const char *format = nullptr)
{
    return "audiotestsrc wave=sine freq=440 volume=0.2 num-buffers=" + std::to_string(seconds * 10) +
           " samplesperbuffer=" + std::to_string(rate / 10) + " ! audio/x-raw,rate=" + std::to_string(rate) +
           ",channels=" + std::to_string(channels) + (format ? std::string(",format=") + format : "");
}

const std::string kH264Aac = "h264-main-aac.mp4"; // 2 s of 320x240 H.264 + AAC, by mp4mux
const char *const kTinyVideo =
    "videotestsrc pattern=ball num-buffers=50 ! video/x-raw,width=64,height=48,framerate=25/1";

// The H.264 and AAC of tests/data remuxed; the demuxer's pads linked by
// caps to the muxer's named pads (left to delayed linking, it stalls).
Recipe remux(const std::string &mux)
{
    return {"gst-launch-1.0", [mux](const std::string &out) {
                return gst("filesrc location=" + quoted(test_data_path(kH264Aac)) + " ! qtdemux name=d " + mux +
                               " name=m d. ! video/x-h264 ! queue ! m.video_0 d. ! audio/mpeg ! queue ! m.audio_0 m.",
                           out);
            }};
}

// The same H.264 beside an MP3 of GStreamer's encoder.
Recipe remux_mp3(const std::string &mux)
{
    return {"gst-launch-1.0", [mux](const std::string &out) {
                return gst("filesrc location=" + quoted(test_data_path(kH264Aac)) + " ! qtdemux name=d " + mux +
                               " name=m d. ! video/x-h264 ! queue ! m.video_0 " + sine(44100, 2, 2) +
                               " ! lamemp3enc ! mpegaudioparse ! queue ! m.audio_0 m.",
                           out);
            }};
}

// One or more sources into a muxer: each source chain ends in "! m.".
Recipe muxed(const std::string &mux, const std::string &sources)
{
    return {"gst-launch-1.0", [mux, sources](const std::string &out) {
                return gst(mux + " name=m " + sources + " m.", out);
            }};
}

// `n` tracks of a second of A-law each (qtmux, index first), or of Opus
// in fragments (mp4mux streamable).
Recipe many_alaw_tracks(int n)
{
    std::string sources;
    for (int i = 1; i <= n; i++)
        sources += "audiotestsrc num-buffers=4 samplesperbuffer=400 freq=" + std::to_string(200 + i * 10) +
                   " ! audio/x-raw,rate=8000,channels=1 ! alawenc ! queue ! m. ";
    return muxed("qtmux faststart=true", sources);
}

Recipe many_opus_tracks(int n)
{
    std::string sources;
    for (int i = 1; i <= n; i++)
        sources += "audiotestsrc num-buffers=10 samplesperbuffer=960 freq=" + std::to_string(200 + i * 10) +
                   " ! audio/x-raw,rate=48000,channels=1 ! opusenc ! queue ! m. ";
    return muxed("mp4mux fragment-duration=200 streamable=true", sources);
}

Recipe mkvmerge(const std::string &options)
{
    return {"mkvmerge", [options](const std::string &out) {
                // mkvmerge exits 1 on warnings only; the file is written.
                return "mkvmerge -q -o " + quoted(out) + " " + options + " " + quoted(test_data_path(kH264Aac)) +
                       "; [ $? -le 1 ]";
            }};
}

// A title set in place: the Info element no longer fits where it was and
// is written after the Clusters (checked by the row).
Recipe titled(const Recipe &r)
{
    return {"gst-launch-1.0 mkvpropedit", [r](const std::string &out) {
                return r.command(out) + " && mkvpropedit -q " + quoted(out) + " --edit info --set title=x";
            }};
}

const std::string kClusters1s = " min-cluster-duration=1000000000 max-cluster-duration=1000000000";
const std::string kClusters2s = " min-cluster-duration=2000000000 max-cluster-duration=2000000000";

// --- Rows ------------------------------------------------------------------

enum class Via { Disk, Pipe, Fifo };
enum class At { Copy, Seeks };
// What the read is held to: the disk read of the same file, or of the same
// file with the key flag set on every SimpleBlock.
enum class Against { Disk, Flagged };

struct Row {
    const char *name;
    Recipe recipe;
    const char *ext;
    bool info_after_clusters; // the file must hold its Info after its Clusters
    Via via;
    At at;
    Against against;
    const char *format; // of the copy
    // matroskamux cues Opus at its block times before the codec delay is
    // taken off, so the disk seek, led by those Cues, starts a frame after
    // the point; a pipe, which cannot see them (they follow the Clusters),
    // starts at the frame at or before it. The copies then hold the same
    // packets from the later start on.
    bool cued_after_point = false;
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

Recipe aac_only(const std::string &mux)
{
    return {"gst-launch-1.0", [mux](const std::string &out) {
                return gst(mux + " name=m filesrc location=" + quoted(test_data_path("aac-lc-stereo-44k.aac")) +
                               " ! aacparse ! queue ! m. m.",
                           out);
            }};
}

const Row kRows[] = {
    // Matroska and WebM seeks through a pipe or a FIFO: the packets of the
    // disk seek at the same point.
    {"GstMkvH264AacPipeSeek", remux("matroskamux"), "mkv", false, Via::Pipe, At::Seeks, Against::Disk, "mov"},
    {"GstMkvH264AacFifoSeek", remux("matroskamux"), "mkv", false, Via::Fifo, At::Seeks, Against::Disk, "mov"},
    {"GstMkvH264AacStreamablePipeSeek", remux("matroskamux streamable=true"), "mkv", false, Via::Pipe, At::Seeks,
     Against::Disk, "mov"},
    {"GstMkvH264AacTcs20833PipeSeek", remux("matroskamux timecodescale=20833"), "mkv", false, Via::Pipe, At::Seeks,
     Against::Disk, "mov"},
    {"GstMkvH264AacTcs44PipeSeek", remux("matroskamux timecodescale=44"), "mkv", false, Via::Pipe, At::Seeks,
     Against::Disk, "mov"},
    {"GstMkvH264AacTcs1000FifoSeek", remux("matroskamux timecodescale=1000"), "mkv", false, Via::Fifo, At::Seeks,
     Against::Disk, "mov"},
    {"GstMkvH264Mp3Tcs20833StreamablePipeSeek", remux_mp3("matroskamux streamable=true timecodescale=20833"), "mkv",
     false, Via::Pipe, At::Seeks, Against::Disk, "mov"},
    {"GstMkvH264Mp3Tcs44FifoSeek", remux_mp3("matroskamux timecodescale=44"), "mkv", false, Via::Fifo, At::Seeks,
     Against::Disk, "mov"},
    {"GstMkvH264Mp3Tcs1000PipeSeek", remux_mp3("matroskamux timecodescale=1000"), "mkv", false, Via::Pipe,
     At::Seeks, Against::Disk, "mov"},
    {"GstMkaPcmClusters1sPipeSeek", muxed("matroskamux" + kClusters1s, sine(44100, 2, 6, "S16LE") + " ! queue ! m."),
     "mka", false, Via::Pipe, At::Seeks, Against::Disk, "mov"},
    {"GstMkaAlawClusters2sFifoSeek",
     muxed("matroskamux" + kClusters2s, sine(8000, 1, 6) + " ! alawenc ! queue ! m."), "mka", false, Via::Fifo,
     At::Seeks, Against::Disk, "mov"},
    {"GstMkaAlawClusters1sPipeSeek", muxed("matroskamux" + kClusters1s, sine(8000, 1, 6) + " ! alawenc ! queue ! m."),
     "mka", false, Via::Pipe, At::Seeks, Against::Disk, "mov"},
    {"GstMkaPcmClusters2sStreamableFifoSeek",
     muxed("matroskamux streamable=true" + kClusters2s, sine(44100, 2, 6, "S16LE") + " ! queue ! m."), "mka", false,
     Via::Fifo, At::Seeks, Against::Disk, "mov"},
    {"GstMkaOpusClusters1sStreamablePipeSeek",
     muxed("matroskamux streamable=true" + kClusters1s, sine(48000, 2, 6) + " ! opusenc ! queue ! m."), "mka", false,
     Via::Pipe, At::Seeks, Against::Disk, "mp4"},
    {"GstMkaMp3Clusters1sStreamablePipeSeek",
     muxed("matroskamux streamable=true" + kClusters1s,
           sine(44100, 2, 6) + " ! lamemp3enc ! mpegaudioparse ! queue ! m."),
     "mka", false, Via::Pipe, At::Seeks, Against::Disk, "mov"},
    {"GstMkaOpusClusters2sPipeSeek", muxed("matroskamux" + kClusters2s, sine(48000, 2, 6) + " ! opusenc ! queue ! m."),
     "mka", false, Via::Pipe, At::Seeks, Against::Disk, "mp4", true},
    {"GstWebmVp8OpusPipeSeek",
     muxed("webmmux", std::string(kTinyVideo) + " ! vp8enc keyframe-max-dist=10 deadline=1 ! queue ! m. " +
                          sine(48000, 2, 2) + " ! opusenc ! queue ! m."),
     "webm", false, Via::Pipe, At::Seeks, Against::Disk, "webm"},
    {"GstWebmVp8OpusStreamableFifoSeek",
     muxed("webmmux streamable=true", std::string(kTinyVideo) + " ! vp8enc keyframe-max-dist=10 deadline=1 ! queue ! "
                                      "m. " + sine(48000, 2, 2) + " ! opusenc ! queue ! m."),
     "webm", false, Via::Fifo, At::Seeks, Against::Disk, "webm"},
    {"MkvmergeH264AacPipeSeek", mkvmerge(""), "mkv", false, Via::Pipe, At::Seeks, Against::Disk, "mov"},
    {"MkvmergeH264AacNoCuesFifoSeek", mkvmerge("--no-cues"), "mkv", false, Via::Fifo, At::Seeks, Against::Disk,
     "mov"},
    // MP4 and MOV seeks through a pipe or a FIFO (the index first, or in
    // fragments).
    {"GstMp4H264AacFaststartPipeSeek", remux("mp4mux faststart=true"), "mp4", false, Via::Pipe, At::Seeks,
     Against::Disk, "mov"},
    {"GstMovH264AacFaststartFifoSeek", remux("qtmux faststart=true"), "mov", false, Via::Fifo, At::Seeks,
     Against::Disk, "mov"},
    {"GstMp4H264AacFrag500PipeSeek", remux("mp4mux fragment-duration=500"), "mp4", false, Via::Pipe, At::Seeks,
     Against::Disk, "mov"},
    {"GstMp4H264AacFrag100StreamableFifoSeek", remux("mp4mux fragment-duration=100 streamable=true"), "mp4", false,
     Via::Fifo, At::Seeks, Against::Disk, "mov"},
    {"GstMp4OpusFrag200StreamablePipeSeek",
     muxed("mp4mux fragment-duration=200 streamable=true", sine(48000, 2, 3) + " ! opusenc ! queue ! m."), "mp4",
     false, Via::Pipe, At::Seeks, Against::Disk, "mp4"},
    // Many tracks: 65 in one index, 100 in fragments.
    {"GstMov65AlawTracksFaststartPipeSeek", many_alaw_tracks(65), "mov", false, Via::Pipe, At::Seeks, Against::Disk,
     "mov"},
    {"GstMp4Opus100TracksFragPipeSeek", many_opus_tracks(100), "mp4", false, Via::Pipe, At::Seeks, Against::Disk,
     "mp4"},
    {"GstMov65AlawTracksFaststartFifoSeek", many_alaw_tracks(65), "mov", false, Via::Fifo, At::Seeks, Against::Disk,
     "mov"},
    {"GstMp4Opus100TracksFragFifoSeek", many_opus_tracks(100), "mp4", false, Via::Fifo, At::Seeks, Against::Disk,
     "mp4"},
    {"GstMp4Opus100TracksFragPipeCopy", many_opus_tracks(100), "mp4", false, Via::Pipe, At::Copy, Against::Disk,
     "mp4"},
    // AAC whose blocks matroskamux leaves without a key flag: copied whole,
    // as the same blocks flagged are.
    {"GstMkaAacUnflaggedDiskCopy", aac_only("matroskamux"), "mka", false, Via::Disk, At::Copy, Against::Flagged,
     "mov"},
    {"GstMkaAacUnflaggedPipeCopy", aac_only("matroskamux"), "mka", false, Via::Pipe, At::Copy, Against::Flagged,
     "mov"},
    {"GstMkaAacUnflaggedStreamableFifoCopy", aac_only("matroskamux streamable=true"), "mka", false, Via::Fifo,
     At::Copy, Against::Flagged, "mov"},
    {"GstMkaAacUnflaggedPipeSeek", aac_only("matroskamux"), "mka", false, Via::Pipe, At::Seeks, Against::Flagged,
     "mov"},
    {"GstMkaAacUnflaggedStreamablePipeSeek", aac_only("matroskamux streamable=true"), "mka", false, Via::Pipe,
     At::Seeks, Against::Flagged, "mov"},
    {"GstMkvH264AacUnflaggedPipeCopy", remux("matroskamux"), "mkv", false, Via::Pipe, At::Copy, Against::Flagged,
     "mov"},
    {"GstMkvH264AacUnflaggedDiskCopy", remux("matroskamux"), "mkv", false, Via::Disk, At::Copy, Against::Flagged,
     "mov"},
    // The Info element after the Clusters (a title set in place): through
    // a pipe or a FIFO, read as from disk, nothing called lost.
    {"GstMkaPcmTitledPipeCopy", titled(muxed("matroskamux", sine(44100, 2, 3, "S16LE") + " ! queue ! m.")), "mka",
     true, Via::Pipe, At::Copy, Against::Disk, "mov"},
    {"GstMkvH264AacTitledFifoCopy", titled(remux("matroskamux")), "mkv", true, Via::Fifo, At::Copy, Against::Disk,
     "mov"},
    // (With a TimestampScale of its own, such an Info comes after blocks a
    // pipe has read with the default one: that loss is named, and its rows
    // are in the late Info's own test.)
    {"GstMkvH264Mp3TitledPipeCopy", titled(remux_mp3("matroskamux")), "mkv", true, Via::Pipe, At::Copy,
     Against::Disk, "mov"},
    {"GstMkaAacUnflaggedTitledPipeCopy", titled(aac_only("matroskamux")), "mka", true, Via::Pipe, At::Copy,
     Against::Flagged, "mov"},
    {"GstMkaOpusClusters1sTitledPipeSeek",
     titled(muxed("matroskamux" + kClusters1s, sine(48000, 2, 4) + " ! opusenc ! queue ! m.")), "mka", true,
     Via::Pipe, At::Seeks, Against::Disk, "mp4", true},
    // The harness on reads that already agree: disk against disk, and
    // plain copies through a pipe.
    {"GstMkaPcmClusters1sDiskSeek", muxed("matroskamux" + kClusters1s, sine(44100, 2, 6, "S16LE") + " ! queue ! m."),
     "mka", false, Via::Disk, At::Seeks, Against::Disk, "mov"},
    {"GstMkaPcmTitledDiskCopy", titled(muxed("matroskamux", sine(44100, 2, 3, "S16LE") + " ! queue ! m.")), "mka",
     true, Via::Disk, At::Copy, Against::Disk, "mov"},
    {"MkvmergeH264AacPipeCopy", mkvmerge(""), "mkv", false, Via::Pipe, At::Copy, Against::Disk, "mov"},
    {"GstMp4H264AacFaststartFifoCopy", remux("mp4mux faststart=true"), "mp4", false, Via::Fifo, At::Copy,
     Against::Disk, "mov"},
};

// --- Checks ----------------------------------------------------------------

// Lines that say nothing of the input: the stream set-up guessing a layout
// no file states, and the MP4/MOV writer's own notes.
const std::regex kIgnored("Guessed Channel Layout|codec frame size is not set|only supported in MP4|"
                          "not writing 'chan' tag|Using MS style audio codec tag");
// A line that names damage, loss, invalid data or a broken file: on an
// intact file, every one is a false alarm.
const std::regex kBroken("damage|[Ll]ost\\b|[Ii]nvalid data|[Tt]runcated|[Bb]roken|[Cc]orrupt|partial file|"
                         "ended prematurely|could not seek|[Ee]rror|no Info element|Output file is empty");
// Past the end there is nothing to copy, and the writer says so (that
// alone, with no cause of its own).
const std::regex kEmptyPastEnd("\\[out#0/\\w+\\] Output file is empty, nothing was encoded\\(check .*");

std::vector<std::string> lines_of(const std::string &log)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        line = std::regex_replace(line, std::regex(" @ 0x[0-9a-f]+\\]"), "]");
        const size_t first = line.find_first_not_of(" \r");
        if (first != std::string::npos && !std::regex_search(line, kIgnored))
            out.push_back(line.substr(first));
    }
    return out;
}

// The file's duration in seconds: its statement, or else its last
// packet's end.
double duration_of(const std::string &path)
{
    NXFormatContext *raw = nullptr;
    if (nx_format_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return 0;
    NxInputContextPtr ic(raw);
    nxformat_find_stream_info(ic.get(), nullptr);
    if (ic->duration > 0)
        return ic->duration / 1e6;
    double end = 0;
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(ic.get(), pkt) >= 0) {
        const NXStream *st = ic->streams[pkt->stream_index];
        if (pkt->pts != NX_NOPTS_VALUE)
            end = std::max(end, (pkt->pts + pkt->duration) * st->time_base.num / double(st->time_base.den));
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    return end;
}

void set_key_flags(const EbmlNode &n, Bytes *b, int *changed)
{
    for (const EbmlNode &c : n.children) {
        if (c.id == MATROSKA_ID_SIMPLEBLOCK && c.size >= 4) {
            // Flags follow the track number (an EBML number) and the
            // 16-bit timestamp.
            const uint8_t first = (*b)[c.data_offset];
            int len = 1;
            while (len <= 8 && !(first & (0x80 >> (len - 1))))
                len++;
            uint8_t &flags = (*b)[c.data_offset + static_cast<uint64_t>(len) + 2];
            if (!(flags & 0x80)) {
                flags |= 0x80;
                (*changed)++;
            }
        }
        set_key_flags(c, b, changed);
    }
}

// Whether the Segment's Info element follows its first Cluster.
bool info_after_clusters(const Bytes &b)
{
    const EbmlTree tree(b);
    const EbmlNode *segment = tree.root().child(MATROSKA_ID_SEGMENT);
    if (!segment)
        return false;
    const EbmlNode *info = segment->child(MATROSKA_ID_INFO);
    const EbmlNode *cluster = segment->child(MATROSKA_ID_CLUSTER);
    return info && cluster && info->offset > cluster->offset;
}

struct Read {
    int code = -1;
    std::string log;
    std::vector<std::string> lines;
    std::vector<FilePacket> packets;
};

// The packets per stream, and the first one that differs.
std::string difference(const std::vector<FilePacket> &got, const std::vector<FilePacket> &want)
{
    std::map<int, std::pair<int, int>> per_stream;
    for (const FilePacket &p : got)
        per_stream[p.stream].first++;
    for (const FilePacket &p : want)
        per_stream[p.stream].second++;
    std::ostringstream s;
    s << got.size() << " packets against " << want.size() << " (per stream, this read/the reference:";
    for (const auto &[stream, n] : per_stream)
        s << " #" << stream << " " << n.first << "/" << n.second;
    s << ")";
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    auto show = [](const FilePacket &p) {
        return "stream " + std::to_string(p.stream) + " pts " + std::to_string(p.pts) + " dts " +
               std::to_string(p.dts) + " size " + std::to_string(p.size);
    };
    s << "; first difference at packet " << i << ": "
      << (i < got.size() ? show(got[i]) : std::string("none")) << " against "
      << (i < want.size() ? show(want[i]) : std::string("none"));
    return s.str();
}

const char *via_name(Via v)
{
    return v == Via::Pipe ? "a pipe" : v == Via::Fifo ? "a FIFO" : "disk";
}

using KorvidOtherWriters = DamagedFixture<Row>;

TEST_P(KorvidOtherWriters, ReadAsFromDisk)
{
    const Row &r = GetParam();
    std::istringstream tools(r.recipe.tools);
    for (std::string tool; tools >> tool;)
        if (!have_tool(tool.c_str()))
            GTEST_SKIP() << tool << " is not installed: the file of this row cannot be made";

    // The file, and what it is held to.
    const std::string in = dir + "in." + r.ext;
    int status = 0;
    const std::string made = run_command("(" + r.recipe.command(in) + ") 2>&1 </dev/null", &status);
    const Bytes bytes = read_file_bytes(in);
    ASSERT_TRUE(status == 0 && !bytes.empty()) << "the file was not made: " << r.recipe.command(in) << "\n" << made;
    if (r.info_after_clusters) {
        ASSERT_TRUE(info_after_clusters(bytes)) << "the title set in place left the Info element before the "
                                                   "Clusters: this row would not show a late Info";
    }
    std::string reference = in;
    if (r.against == Against::Flagged) {
        Bytes flagged = bytes;
        int changed = 0;
        set_key_flags(EbmlTree(bytes).root(), &flagged, &changed);
        ASSERT_GT(changed, 0) << "every SimpleBlock is already flagged: this row would show nothing";
        reference = dir + "flagged." + r.ext;
        write_file_bytes(reference, flagged);
    }
    const double duration = duration_of(reference);
    ASSERT_GT(duration, 0) << "no duration read from " << reference;

    std::vector<double> points{-1};
    if (r.at == At::Seeks)
        points = {duration * 0.1, duration * 0.5, duration * 0.9, duration + 2};
    const std::string fifo = dir + "in.fifo";
    if (r.via == Via::Fifo) {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }

    auto read = [&](Via via, const std::string &file, double at, const std::string &out) {
        const std::string exe = std::string(KORVID_EXE) + " -nostdin -hide_banner -nostats -v warning -y " +
                                (at < 0 ? std::string() : "-ss " + std::to_string(at) + " ");
        const std::string tail = " -map 0 -c copy -bitexact -f " + std::string(r.format) + " " + quoted(out);
        std::string cmd;
        switch (via) {
        case Via::Disk: cmd = "timeout 60 " + exe + "-i " + quoted(file) + tail + "; echo \"exit $?\""; break;
        case Via::Pipe:
            cmd = "cat " + quoted(file) + " | timeout 60 " + exe + "-i -" + tail + "; echo \"exit $?\"";
            break;
        case Via::Fifo:
            // The writer is ended with the run, should it never have opened
            // the FIFO.
            cmd = "cat " + quoted(file) + " > " + quoted(fifo) + " & c=$!; timeout 60 " + exe + "-i " +
                  quoted(fifo) + tail + "; r=$?; kill $c 2>/dev/null; wait $c 2>/dev/null; echo \"exit $r\"";
            break;
        }
        Read got;
        got.log = run_command("{ " + cmd + "; } 2>&1 </dev/null", &status);
        const size_t at_exit = got.log.rfind("exit ");
        if (at_exit != std::string::npos) {
            got.code = std::stoi(got.log.substr(at_exit + 5));
            got.log.erase(at_exit);
        }
        got.lines = lines_of(got.log);
        got.packets = file_packets(out);
        return got;
    };

    for (size_t i = 0; i < points.size(); i++) {
        const double at = points[i];
        const bool past_end = at > duration;
        char where[96];
        if (at < 0)
            std::snprintf(where, sizeof(where), "a copy through %s", via_name(r.via));
        else
            std::snprintf(where, sizeof(where), "-ss %.3f (%s) through %s", at,
                          i == 0 ? "10 %" : i == 1 ? "50 %" : i == 2 ? "90 %" : "past the end", via_name(r.via));
        SCOPED_TRACE(std::string(r.name) + ": " + where);
        const std::string n = std::to_string(i);
        const Read disk = read(Via::Disk, reference, at, dir + "disk" + n + "." + r.format);
        const Read got = read(r.via, in, at, dir + "got" + n + "." + r.format);
        std::printf("[ other writers ] %-44s %-34s exit %3d (disk %d), %zu packets (disk %zu)\n", r.name, where,
                    got.code, disk.code, got.packets.size(), disk.packets.size());

        // The reference itself: an intact disk read.
        const char *ref_name = r.against == Against::Flagged ? "the disk read of the file with its key flags set"
                                                             : "the disk read";
        EXPECT_EQ(disk.code, 0) << ref_name << " fails:\n" << disk.log;
        if (!past_end) {
            EXPECT_FALSE(disk.packets.empty()) << ref_name << " wrote no packet:\n" << disk.log;
        }
        // This read.
        EXPECT_EQ(got.code, 0) << "exit " << got.code << " on an intact file, where " << ref_name << " gives exit "
                               << disk.code << "; its last line: " << last_line(got.log);
        for (const Read *run : {&got, &disk})
            for (const std::string &line : run->lines)
                if (std::regex_search(line, kBroken) && !(past_end && std::regex_match(line, kEmptyPastEnd)))
                    ADD_FAILURE() << (run == &got ? "this read" : ref_name)
                                  << " prints a line of damage, loss or an empty output on an intact file: "
                                  << line;
        if (r.cued_after_point) {
            // The same bytes from the disk seek's start on, at most a frame
            // before it (the times count from each copy's own start).
            auto same_payload = [](const FilePacket &a, const FilePacket &b) {
                return a.stream == b.stream && a.size == b.size && a.crc == b.crc;
            };
            EXPECT_TRUE(got.packets.size() >= disk.packets.size() && got.packets.size() <= disk.packets.size() + 1 &&
                        std::equal(disk.packets.begin(), disk.packets.end(),
                                   got.packets.end() - static_cast<std::ptrdiff_t>(disk.packets.size()),
                                   same_payload))
                << "the packets are not those of " << ref_name << " from its start on: "
                << difference(got.packets, disk.packets);
        } else {
            EXPECT_TRUE(got.packets == disk.packets)
                << "the packets differ from those of " << ref_name << " at the same point: "
                << difference(got.packets, disk.packets);
        }
    }
    if (HasFailure())
        std::printf("[ other writers ] %s: the file was made by: %s\n", r.name, r.recipe.command(in).c_str());
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidOtherWriters, ::testing::ValuesIn(kRows), nxtest::NameFrom<&Row::name>());

} // namespace
