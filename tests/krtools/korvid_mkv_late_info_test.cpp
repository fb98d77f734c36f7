// The built program copying Matroska files whose Info an editor moved after
// the Clusters (a title set in place: a Void where the Info stood, the
// SeekHead pointing to its new place). From disk the SeekHead is followed;
// through a pipe, a FIFO or a file followed as it is written the Info comes
// after the blocks, and a pipe or a FIFO holds the Clusters till it is
// read. Of the default scale (1 ms) nothing was lost: exit 0, the packets
// of the disk read. Of another scale, the same through a pipe or a FIFO;
// followed, the blocks already returned had the wrong times: exit 183, the
// loss named on the last line.
// Cut before its Info, a file is named as the disk read of the same bytes
// names it. A live stream's file (a Segment and Clusters of unknown size)
// edited so is read as the unedited one is, in every way and without a
// line: the edit gives its first Cluster a size that spans the Clusters of
// unknown size after it. The files are made at run time with GStreamer and
// the Matroska tools.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "libnxformat/matroska.h"
#include "tests/krtools/file_packets.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/libnxformat/ebml_tree.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/param_name.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string sh_quoted(const std::string &s)
{
    return "'" + s + "'";
}

// A run of commands and its log; its exit status in *code (-1 when killed).
std::string run(const std::string &cmd, int *code)
{
    int status = 0;
    const std::string log = run_command("(" + cmd + ") 2>&1", &status);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return log;
}

const char *const kVideo = "videotestsrc pattern=ball num-buffers=75 ! video/x-raw,width=96,height=64,framerate=25/1 "
                           "! vp8enc keyframe-max-dist=25 deadline=1 ! queue ! m. ";
const char *const kAudio = "audiotestsrc wave=sine num-buffers=30 samplesperbuffer=4410 ! "
                           "audio/x-raw,rate=44100,channels=2 ! vorbisenc ! queue ! m. ";

struct Source {
    const char *file;
    const char *mux;    // matroskamux's settings ("": none; null: remuxed by mkvmerge)
    bool video;
    const char *title;  // set in place: long enough, it moves the Info past the room mkvmerge keeps
};

const Source kSources[] = {
    {"vorbis.mka", "", false, "x"},
    {"vp8-vorbis.mkv", "", true, "x"},
    {"vorbis-fine.mka", "timecodescale=100000", false, "x"},
    {"mkvmerge-vp8-vorbis.mkv", nullptr, true, nullptr},
    {"live-vorbis.mka", "streamable=true", false, "x"},
    {"live-vp8-vorbis.mkv", "streamable=true", true, "x"},
};

// The edited live-stream file with the sizes the other way round: the
// Segment's size known, every Cluster's unknown.
const char *const kSizedSegment = "live-vp8-vorbis-sized.mkv";

bool unknown_size(const EbmlTree &tree, const EbmlNode &n)
{
    const uint8_t *field = tree.bytes().data() + n.data_offset - n.size_length;
    if (field[0] != (0x200 >> n.size_length) - 1)
        return false;
    for (int i = 1; i < n.size_length; i++)
        if (field[i] != 0xff)
            return false;
    return true;
}

// The elements of an id in the Segment at any depth of Clusters (the tree
// puts what follows a Cluster of unknown size inside it).
void top_level(const EbmlNode &n, uint32_t id, std::vector<const EbmlNode *> *out)
{
    for (const EbmlNode &c : n.children) {
        if (c.id == id)
            out->push_back(&c);
        if (c.id == MATROSKA_ID_SEGMENT || c.id == MATROSKA_ID_CLUSTER)
            top_level(c, id, out);
    }
}

// Sets an element's size field, of its own length, to a value (or to the
// unknown size).
void set_size(Bytes *b, const EbmlNode &n, uint64_t size, bool unknown)
{
    uint8_t *field = b->data() + n.data_offset - n.size_length;
    for (int i = n.size_length - 1; i >= 0; i--, size >>= 8)
        field[i] = unknown ? 0xff : static_cast<uint8_t>(size);
    field[0] = unknown ? (0x200 >> n.size_length) - 1 : field[0] | (0x100 >> n.size_length);
}

bool make_sized_segment(const std::string &from, const std::string &to)
{
    Bytes b = read_file_bytes(from);
    const EbmlTree tree(b);
    const EbmlNode *segment = tree.root().child(MATROSKA_ID_SEGMENT);
    const EbmlNode *first = segment ? segment->child(MATROSKA_ID_CLUSTER) : nullptr;
    if (!first || segment->size_length != 8)
        return false;
    set_size(&b, *segment, b.size() - segment->data_offset, false);
    set_size(&b, *first, 0, true);
    write_file_bytes(to, b);
    return true;
}

// The fixtures, made once and removed at exit.
struct Fixtures {
    std::string dir; // empty when a tool is missing
    ~Fixtures()
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};

const std::string &fixtures()
{
    static Fixtures f;
    static bool made = false;
    if (made)
        return f.dir;
    made = true;
    if (!have_tool("gst-launch-1.0") || !have_tool("mkvpropedit") || !have_tool("mkvmerge"))
        return f.dir;
    std::string tmpl = ::testing::TempDir() + "korvid_late_info_XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return f.dir;
    const std::string at = tmpl + "/";
    const std::string long_title(6000, 't');
    for (const Source &s : kSources) {
        const std::string out = at + s.file;
        std::string cmd;
        if (s.mux)
            cmd = "gst-launch-1.0 -q matroskamux name=m " + std::string(s.mux) + " " + (s.video ? kVideo : "") +
                  kAudio + "m. ! filesink location=" + sh_quoted(out);
        else
            // mkvmerge exits 1 on warnings only.
            cmd = "mkvmerge -q -o " + sh_quoted(out) + " " + sh_quoted(at + "vp8-vorbis.mkv") + "; [ $? -le 1 ]";
        cmd += " && cp " + sh_quoted(out) + " " + sh_quoted(out + ".unedited") + " && mkvpropedit -q " +
               sh_quoted(out) + " --edit info --set title=" + (s.title ? s.title : long_title);
        int code = 0;
        run("timeout 60 sh -c \"" + cmd + "\"", &code);
        if (code != 0) {
            std::filesystem::remove_all(tmpl);
            return f.dir;
        }
    }
    const std::string sized = at + kSizedSegment;
    if (!make_sized_segment(at + "live-vp8-vorbis.mkv", sized)) {
        std::filesystem::remove_all(tmpl);
        return f.dir;
    }
    std::filesystem::copy_file(at + "live-vp8-vorbis.mkv.unedited", sized + ".unedited");
    f.dir = at;
    return f.dir;
}

// Whether the Segment's Info lies after its last Cluster.
bool info_after_clusters(const std::string &path)
{
    const EbmlTree tree(read_file_bytes(path));
    const EbmlNode *segment = tree.root().child(MATROSKA_ID_SEGMENT);
    if (!segment)
        return false;
    const EbmlNode *info = segment->child(MATROSKA_ID_INFO);
    const std::vector<const EbmlNode *> clusters = segment->all(MATROSKA_ID_CLUSTER);
    return info && !clusters.empty() && info->offset > clusters.back()->offset;
}

enum class Via { Pipe, Fifo, Follow };

struct Row {
    const char *name;
    const char *file;
    bool cut; // its first half only: the Info never comes
    Via via;
    int exit;
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

const Row kRows[] = {
    {"VorbisThroughPipe", "vorbis.mka", false, Via::Pipe, 0},
    {"VorbisThroughFifo", "vorbis.mka", false, Via::Fifo, 0},
    {"VorbisFollowed", "vorbis.mka", false, Via::Follow, 0},
    {"Vp8VorbisThroughPipe", "vp8-vorbis.mkv", false, Via::Pipe, 0},
    {"Vp8VorbisThroughFifo", "vp8-vorbis.mkv", false, Via::Fifo, 0},
    {"Vp8VorbisFollowed", "vp8-vorbis.mkv", false, Via::Follow, 0},
    {"MkvmergeThroughPipe", "mkvmerge-vp8-vorbis.mkv", false, Via::Pipe, 0},
    // A scale of 0.1 ms: held for through a pipe or a FIFO; followed,
    // every block was returned before the Info came.
    {"FineScaleThroughPipe", "vorbis-fine.mka", false, Via::Pipe, 0},
    {"FineScaleThroughFifo", "vorbis-fine.mka", false, Via::Fifo, 0},
    {"FineScaleFollowed", "vorbis-fine.mka", false, Via::Follow, 183},
    // Cut in a Cluster, before the Info: named as the disk read of the same
    // bytes names it.
    {"Vp8VorbisCutThroughPipe", "vp8-vorbis.mkv", true, Via::Pipe, 183},
    {"VorbisCutThroughFifo", "vorbis.mka", true, Via::Fifo, 183},
};

constexpr const char *kLost = "is damaged: its Info element (the segment information) is lost: the timestamps "
                              "were read with the default TimestampScale (1 ms), which may not be the file's";

std::string korvid_cmd(const std::string &options, const std::string &in, const std::string &out)
{
    return "timeout 60 " + std::string(KORVID_EXE) + " -nostdin -hide_banner -y " + options + " -i " + in +
           " -map 0 -c copy -f webm " + sh_quoted(out);
}

// What the last line says of the input's damage, without the input's name.
std::string damage_of(const std::string &last)
{
    const size_t at = last.find(") is damaged: ");
    return at == std::string::npos ? last : last.substr(at + 2);
}

// The run's exit status, from the line the shell prints at its end.
int status_line(const std::string &log)
{
    const size_t at = log.rfind("exit ");
    return at == std::string::npos ? -1 : std::stoi(log.substr(at + 5));
}

using MkvLateInfo = DamagedFixture<Row>;

TEST_P(MkvLateInfo, ExitLastLineAndPackets)
{
    const Row &r = GetParam();
    const std::string &made = fixtures();
    if (made.empty())
        GTEST_SKIP() << "gst-launch-1.0 (vp8enc, vorbisenc, matroskamux), mkvpropedit or mkvmerge missing";
    std::string src = made + r.file;
    ASSERT_TRUE(info_after_clusters(src)) << "the Info did not move: " << src;
    if (r.cut) {
        const Bytes all = read_file_bytes(src);
        src = dir + "cut.mkv";
        write_file_bytes(src, Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2)));
    }

    // The disk read follows the SeekHead to the Info: nothing is lost but
    // what a cut takes.
    int disk_code = 0;
    const std::string disk_log = run(korvid_cmd("", sh_quoted(src), dir + "disk.webm"), &disk_code);
    ASSERT_EQ(disk_code, r.cut ? 183 : 0) << disk_log;
    if (!r.cut) {
        EXPECT_EQ(disk_log.find(" is damaged"), std::string::npos) << disk_log;
    }
    const std::vector<FilePacket> want = file_packets(dir + "disk.webm");
    ASSERT_FALSE(want.empty());

    const std::string out = dir + "out.webm", in = dir + "in.mkv";
    std::string log;
    int code = 0;
    switch (r.via) {
    case Via::Pipe:
        log = run(korvid_cmd("", "pipe:0", out) + " < " + sh_quoted(src), &code);
        break;
    case Via::Fifo:
        ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
        // The writer gives up with the program, should it never open the FIFO.
        log = run("timeout 60 sh -c \"cat '" + src + "' > '" + in + "'\" & " + korvid_cmd("", sh_quoted(in), out) +
                      "; echo \"exit $?\"; wait",
                  &code);
        code = status_line(log);
        log = log.substr(0, log.rfind("exit "));
        break;
    case Via::Follow: {
        // Half the file at first (its Info not yet written), the rest a
        // second later.
        const Bytes all = read_file_bytes(src);
        const size_t half = all.size() / 2;
        write_file_bytes(in, Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(half)));
        log = run("(sleep 1; tail -c +" + std::to_string(half + 1) + " " + sh_quoted(src) + " >> " + sh_quoted(in) +
                      ") & " + korvid_cmd("-follow 1 -rw_timeout 30000000", sh_quoted(in), out) +
                      "; echo \"exit $?\"; wait",
                  &code);
        code = status_line(log);
        log = log.substr(0, log.rfind("exit "));
        break;
    }
    }
    const std::string last = last_line(log);
    std::printf("[ late info ] %-24s exit %3d  %s\n", r.name, code, last.c_str());
    EXPECT_EQ(code, r.exit) << log;
    const std::vector<FilePacket> got = file_packets(out);
    ASSERT_EQ(got.size(), want.size()) << log;
    if (r.exit == 0) {
        EXPECT_EQ(log.find(" is damaged"), std::string::npos) << log;
        EXPECT_EQ(log.find("Info element"), std::string::npos) << log;
        EXPECT_TRUE(got == want) << log;
        return;
    }
    if (r.cut) {
        EXPECT_EQ(damage_of(last), damage_of(last_line(disk_log))) << log << disk_log;
        EXPECT_NE(last.find(kLost), std::string::npos) << log;
        EXPECT_TRUE(got == want) << log;
        return;
    }
    // The loss is the last line, and said once; every block is there, its
    // bytes whole, its time read with the default scale.
    EXPECT_NE(last.find(kLost), std::string::npos) << log;
    EXPECT_EQ(count_of(log, kLost), 1u) << log;
    EXPECT_EQ(count_of(log, "The Info element came after Clusters, with a TimestampScale of 100000 ns"), 1u)
        << log;
    bool retimed = false;
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].stream, want[i].stream);
        EXPECT_EQ(got[i].size, want[i].size);
        EXPECT_EQ(got[i].crc, want[i].crc);
        retimed = retimed || got[i].pts != want[i].pts;
    }
    EXPECT_TRUE(retimed);
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvLateInfo, ::testing::ValuesIn(kRows), nxtest::NameFrom<&Row::name>());

enum class Read { Disk, Pipe, Fifo, Follow, Seek };

struct LiveRow {
    const char *name;
    const char *file;
    Read read;
};

void PrintTo(const LiveRow &r, std::ostream *os)
{
    *os << r.name;
}

const LiveRow kLiveRows[] = {
    {"VorbisFromDisk", "live-vorbis.mka", Read::Disk},
    {"VorbisThroughPipe", "live-vorbis.mka", Read::Pipe},
    {"VorbisThroughFifo", "live-vorbis.mka", Read::Fifo},
    {"VorbisFollowed", "live-vorbis.mka", Read::Follow},
    {"VorbisSeek", "live-vorbis.mka", Read::Seek},
    {"Vp8VorbisFromDisk", "live-vp8-vorbis.mkv", Read::Disk},
    {"Vp8VorbisThroughPipe", "live-vp8-vorbis.mkv", Read::Pipe},
    {"Vp8VorbisThroughFifo", "live-vp8-vorbis.mkv", Read::Fifo},
    {"Vp8VorbisFollowed", "live-vp8-vorbis.mkv", Read::Follow},
    {"Vp8VorbisSeek", "live-vp8-vorbis.mkv", Read::Seek},
    {"SizedSegmentFromDisk", kSizedSegment, Read::Disk},
    {"SizedSegmentThroughPipe", kSizedSegment, Read::Pipe},
    {"SizedSegmentFollowed", kSizedSegment, Read::Follow},
};

// The lines of a log at the warning level that say something of the input:
// not the stream set-up guessing a layout the file never states, nor the
// end of a followed file that stopped growing.
std::vector<std::string> input_lines(const std::string &log)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.find("Guessed Channel Layout") == std::string::npos &&
            line.find("The input stopped growing at") == std::string::npos)
            out.push_back(line);
    }
    return out;
}

using MkvLiveEdited = DamagedFixture<LiveRow>;

TEST_P(MkvLiveEdited, ReadsAsTheUneditedFile)
{
    const LiveRow &r = GetParam();
    const std::string &made = fixtures();
    if (made.empty())
        GTEST_SKIP() << "gst-launch-1.0 (vp8enc, vorbisenc, matroskamux), mkvpropedit or mkvmerge missing";
    const std::string src = made + r.file;
    {
        // The Info after the Clusters, which after the first keep their
        // unknown size.
        const EbmlTree tree(read_file_bytes(src));
        std::vector<const EbmlNode *> clusters, info;
        top_level(tree.root(), MATROSKA_ID_CLUSTER, &clusters);
        top_level(tree.root(), MATROSKA_ID_INFO, &info);
        ASSERT_GE(clusters.size(), 3u) << src;
        ASSERT_EQ(info.size(), 1u) << src;
        ASSERT_GT(info[0]->offset, clusters.back()->offset) << "the Info did not move: " << src;
        for (size_t i = 1; i < clusters.size(); i++)
            ASSERT_TRUE(unknown_size(tree, *clusters[i])) << src << " Cluster at " << clusters[i]->offset;
    }

    // What the unedited file gives from disk (from the same time on a seek).
    const std::string seek = r.read == Read::Seek ? "-ss 1.5" : "";
    int want_code = 0;
    const std::string want_log =
        run(korvid_cmd("-v warning " + seek, sh_quoted(src + ".unedited"), dir + "want.webm"), &want_code);
    ASSERT_EQ(want_code, 0) << want_log;
    const std::vector<FilePacket> want = file_packets(dir + "want.webm");
    ASSERT_FALSE(want.empty());

    const std::string out = dir + "out.webm", in = dir + "in.mkv";
    std::string log;
    int code = 0;
    switch (r.read) {
    case Read::Disk:
    case Read::Seek:
        log = run(korvid_cmd("-v warning " + seek, sh_quoted(src), out), &code);
        break;
    case Read::Pipe:
        log = run(korvid_cmd("-v warning", "pipe:0", out) + " < " + sh_quoted(src), &code);
        break;
    case Read::Fifo:
        ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
        log = run("timeout 60 sh -c \"cat '" + src + "' > '" + in + "'\" & " +
                      korvid_cmd("-v warning", sh_quoted(in), out) + "; echo \"exit $?\"; wait",
                  &code);
        code = status_line(log);
        log = log.substr(0, log.rfind("exit "));
        break;
    case Read::Follow: {
        // Half the file at first, the rest a moment later; a Segment of
        // unknown size ends when the input stops growing.
        const Bytes all = read_file_bytes(src);
        const size_t half = all.size() / 2;
        write_file_bytes(in, Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(half)));
        log = run("(sleep 0.5; tail -c +" + std::to_string(half + 1) + " " + sh_quoted(src) + " >> " +
                      sh_quoted(in) + ") & " +
                      korvid_cmd("-v warning -follow 1 -rw_timeout 2000000", sh_quoted(in), out) +
                      "; echo \"exit $?\"; wait",
                  &code);
        code = status_line(log);
        log = log.substr(0, log.rfind("exit "));
        break;
    }
    }
    std::printf("[ live edit ] %-24s exit %3d  %s\n", r.name, code, last_line(log).c_str());
    EXPECT_EQ(code, 0) << log;
    // The title the edit set comes after the blocks to a followed read (a
    // pipe or a FIFO holds the blocks until its Info), when the output has
    // written its Info: it names the title as left out, which the disk read
    // of the edited file keeps.
    std::vector<std::string> lines = input_lines(log);
    const bool late = r.read == Read::Follow;
    const std::string title_left_out = "written where it goes (webm), left out: title.";
    size_t titles = 0;
    for (auto at = lines.begin(); at != lines.end();)
        if (at->find(title_left_out) != std::string::npos) {
            titles++;
            at = lines.erase(at);
        } else {
            ++at;
        }
    EXPECT_EQ(titles, late ? 1u : 0u) << log;
    EXPECT_EQ(lines, std::vector<std::string>{}) << log;
    const std::vector<FilePacket> got = file_packets(out);
    EXPECT_EQ(got.size(), want.size()) << log;
    EXPECT_TRUE(got == want) << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvLiveEdited, ::testing::ValuesIn(kLiveRows), nxtest::NameFrom<&LiveRow::name>());

} // namespace
