// The built program copying Matroska/WebM files read without seeking
// (standard input, a FIFO) and files followed as they are written
// (-follow 1). Bytes that stop inside an element end the read the same way
// from a pipe as from disk: exit 183, the cut named alike on the last line,
// the same packets. An end between whole Clusters of a Segment of unknown
// size is an honest end. A followed file is read up to the end its Segment
// states, or, of unknown size, up to where it stopped growing: its size did
// not grow for the whole time-out (a file that grows slower than reads are
// served is not cut, nor waited for at the elements its SeekHead places
// past its end). Per row the
// exit status, the last line and every packet of the copy, against the
// disk read of the whole file (and of the same bytes, where they are cut).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "libnxformat/matroska.h"
#include "tests/krtools/file_packets.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/mkv_damage_edit.h"
#include "tests/libnxformat/ebml_tree.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The file as a live stream writes it: its Segment of unknown size, and no
// SeekHead (a writer that cannot come back cannot point to what follows),
// the same bytes spanned by a Void element. Empty when the layout differs
// from the one made here (an 8-byte Segment size, a SeekHead first).
Bytes as_live_stream(const Bytes &b)
{
    const EbmlTree tree(b);
    const EbmlNode *segment = tree.root().child(MATROSKA_ID_SEGMENT);
    if (!segment || segment->size_length != 8 || segment->children.empty() ||
        segment->children[0].id != MATROSKA_ID_SEEKHEAD)
        return {};
    Bytes out = b;
    const uint64_t size_at = segment->offset + 4;
    out[size_at] = 0x01;
    for (int i = 1; i < 8; i++)
        out[size_at + i] = 0xff;
    const EbmlNode &head = segment->children[0];
    const uint64_t span = head.data_offset + head.size - head.offset;
    if (span < 10)
        return {};
    out[head.offset] = EBML_ID_VOID;
    out[head.offset + 1] = 0x01;
    for (int i = 0; i < 7; i++)
        out[head.offset + 2 + i] = static_cast<uint8_t>((span - 9) >> (8 * (6 - i)));
    return out;
}

const EbmlNode *cluster(const EbmlTree &tree, int n)
{
    const EbmlNode *segment = tree.root().child(MATROSKA_ID_SEGMENT);
    if (!segment)
        return nullptr;
    const std::vector<const EbmlNode *> all = segment->all(MATROSKA_ID_CLUSTER);
    return n < static_cast<int>(all.size()) ? all[n] : nullptr;
}

const EbmlNode *block(const EbmlTree &tree, int n, int k)
{
    const EbmlNode *c = cluster(tree, n);
    if (!c)
        return nullptr;
    const std::vector<const EbmlNode *> all = c->all(MATROSKA_ID_SIMPLEBLOCK);
    return k < static_cast<int>(all.size()) ? all[k] : nullptr;
}

// How many bytes are there at first: a function of the file's bytes
// (0 when the place is not found).
using Cut = std::function<size_t(const Bytes &)>;

// Halfway through the data of the k-th SimpleBlock of the n-th Cluster.
Cut inside_block(int n, int k)
{
    return [n, k](const Bytes &b) -> size_t {
        const EbmlTree tree(b);
        const EbmlNode *blk = block(tree, n, k);
        return blk ? blk->data_offset + blk->size / 2 : 0;
    };
}

// Right before the k-th SimpleBlock of the n-th Cluster: between two
// elements of a Cluster.
Cut before_block(int n, int k)
{
    return [n, k](const Bytes &b) -> size_t {
        const EbmlTree tree(b);
        const EbmlNode *blk = block(tree, n, k);
        return blk ? blk->offset : 0;
    };
}

// Right before the n-th Cluster: after whole Clusters.
Cut before_cluster(int n)
{
    return [n](const Bytes &b) -> size_t {
        const EbmlTree tree(b);
        const EbmlNode *c = cluster(tree, n);
        return c ? c->offset : 0;
    };
}

Cut share(int percent)
{
    return [percent](const Bytes &b) { return b.size() * percent / 100; };
}

Cut whole()
{
    return [](const Bytes &b) { return b.size(); };
}

enum class Via { Disk, Pipe, Fifo, Follow };

// How a followed file grows: not at all, by the rest at once about a second
// later, or slowly: a sixth of the rest every 0.3 s, each step shorter than
// the time-out and the whole longer.
enum class Grow { No, Rest, Slowly };

// What the copy's packets are held against: the disk read of the whole
// file, or the disk read of the same bytes (a cut file).
enum class Want { Whole, AsDisk };

struct Row {
    const char *name;
    const char *file;
    bool live; // made a live stream's (as_live_stream)
    Cut cut;
    Via via;
    Grow grow;           // followed: how the rest is appended
    const char *options; // before -i
    int exit;
    const char *last; // the last line holds this ("" not checked)
    const char *once; // the log holds this exactly once ("" not checked)
    Want want;
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

constexpr const char *kTruncated = "is damaged: the file is truncated: it ends inside the ";
constexpr const char *kStopped = "The input stopped growing at ";

const Row kRows[] = {
    // Cut inside a Cluster: from disk, from standard input, from a FIFO.
    {"HevcCutInBlockFromDisk", "hevc-main-320x240.mkv", false, inside_block(1, 2), Via::Disk, Grow::No, "", 183,
     "is damaged: the file is truncated: it ends inside the SimpleBlock at 0x", "", Want::AsDisk},
    {"HevcCutInBlockThroughPipe", "hevc-main-320x240.mkv", false, inside_block(1, 2), Via::Pipe, Grow::No, "",
     183, kTruncated, "", Want::AsDisk},
    {"HevcCutInBlockThroughFifo", "hevc-main-320x240.mkv", false, inside_block(1, 2), Via::Fifo, Grow::No, "",
     183, kTruncated, "", Want::AsDisk},
    {"AvcMp3CutInBlockThroughPipe", "h264-mp3-chapters.mkv", false, inside_block(1, 3), Via::Pipe, Grow::No, "",
     183, kTruncated, "", Want::AsDisk},
    {"Av1OpusCutInBlockThroughFifo", "av1-opus.webm", false, inside_block(0, 20), Via::Fifo, Grow::No, "", 183,
     kTruncated, "", Want::AsDisk},
    // Between two blocks of a Cluster whose size says that more follows.
    {"AvcMp3CutBetweenBlocksThroughPipe", "h264-mp3-chapters.mkv", false, before_block(1, 4), Via::Pipe,
     Grow::No, "", 183, "is damaged: the file is truncated: it ends inside the Cluster at 0x", "", Want::AsDisk},
    // Between Clusters: a Segment of known size was cut there, one of
    // unknown size (a live stream) may end there.
    {"HevcSegmentCutBetweenClustersThroughPipe", "hevc-main-320x240.mkv", false, before_cluster(1), Via::Pipe,
     Grow::No, "", 183, "is damaged: the file is truncated: it ends inside the Segment at 0x28", "",
     Want::AsDisk},
    {"HevcLiveEndsBetweenClustersThroughPipe", "hevc-main-320x240.mkv", true, before_cluster(1), Via::Pipe,
     Grow::No, "", 0, "", "", Want::AsDisk},
    {"AvcMp3LiveEndsBetweenClustersThroughFifo", "h264-mp3-chapters.mkv", true, before_cluster(1), Via::Fifo,
     Grow::No, "", 0, "", "", Want::AsDisk},
    // Followed while it is written: its headers are waited for, then the
    // rest; the end its Segment states ends the read.
    {"HevcFollowedFromAQuarter", "hevc-main-320x240.mkv", false, share(25), Via::Follow, Grow::Rest,
     "-rw_timeout 30000000", 0, "", "", Want::Whole},
    {"AvcMp3FollowedFromAFifth", "h264-mp3-chapters.mkv", false, share(20), Via::Follow, Grow::Rest,
     "-rw_timeout 30000000", 0, "", "", Want::Whole},
    {"Av1OpusFollowedFromThirtyPercent", "av1-opus.webm", false, share(30), Via::Follow, Grow::Rest,
     "-rw_timeout 30000000", 0, "", "", Want::Whole},
    // Growing slower than reads are served, faster than the time-out: the
    // Tags its SeekHead places at the finished file's end are not waited
    // for, and the file is followed to its end.
    {"AvcMp3FollowedGrowingSlowly", "h264-mp3-chapters.mkv", false, share(20), Via::Follow, Grow::Slowly,
     "-rw_timeout 1000000", 0, "", "", Want::Whole},
    {"HevcFollowedWithoutTimeout", "hevc-main-320x240.mkv", false, share(25), Via::Follow, Grow::Rest, "", 0, "", "",
     Want::Whole},
    // Finished files: the Segment's size ends the read, with no wait (a
    // wait would outlast the run's one-minute bound).
    {"HevcFinishedFollowed", "hevc-main-320x240.mkv", false, whole(), Via::Follow, Grow::No,
     "-rw_timeout 600000000", 0, "", "", Want::Whole},
    {"AvcMp3FinishedFollowedWithoutTimeout", "h264-mp3-chapters.mkv", false, whole(), Via::Follow, Grow::No, "", 0,
     "", "", Want::Whole},
    // A live stream that stops growing: after a whole Cluster it has ended,
    // inside one it is cut.
    {"HevcLiveStopsBetweenClusters", "hevc-main-320x240.mkv", true, before_cluster(1), Via::Follow, Grow::No,
     "-rw_timeout 1000000", 0, "", kStopped, Want::AsDisk},
    {"AvcMp3LiveStopsBetweenClusters", "h264-mp3-chapters.mkv", true, before_cluster(1), Via::Follow, Grow::No,
     "-rw_timeout 1000000", 0, "", kStopped, Want::AsDisk},
    {"HevcLiveStopsInBlock", "hevc-main-320x240.mkv", true, inside_block(1, 2), Via::Follow, Grow::No,
     "-rw_timeout 1000000", 183, kTruncated, kStopped, Want::AsDisk},
    {"Av1OpusLiveStopsInBlock", "av1-opus.webm", true, inside_block(0, 20), Via::Follow, Grow::No,
     "-rw_timeout 1000000", 183, kTruncated, kStopped, Want::AsDisk},
};

std::string quoted(const std::string &s)
{
    return "'" + s + "'";
}

// A run of the program ending in a command line's output; its exit status
// in *code (-1 when killed).
std::string run(const std::string &cmd, int *code)
{
    int status = 0;
    const std::string log = run_command("(" + cmd + ") 2>&1", &status);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return log;
}

const std::string kCopy = " -map 0 -c copy -f mp4 ";

std::string korvid_cmd(const std::string &options, const std::string &in, const std::string &out)
{
    return "timeout 60 " + std::string(KORVID_EXE) + " -nostdin -hide_banner -y " + options + " -i " + in +
           kCopy + quoted(out);
}

// The run's exit status, for a line that a shell prints at its end.
int status_line(const std::string &log)
{
    const size_t at = log.rfind("exit ");
    return at == std::string::npos ? -1 : std::stoi(log.substr(at + 5));
}

// What the last line says of the input's damage, without the input's name.
std::string damage_of(const std::string &last)
{
    const size_t at = last.find(") is damaged: ");
    return at == std::string::npos ? last : last.substr(at + 2);
}

using MkvPipeFollow = DamagedFixture<Row>;

TEST_P(MkvPipeFollow, ExitLastLineAndPackets)
{
    const Row &r = GetParam();
    Bytes all = read_file_bytes(test_data_path(r.file));
    ASSERT_FALSE(all.empty());
    if (r.live) {
        all = as_live_stream(all);
        ASSERT_FALSE(all.empty());
    }
    const size_t cut = r.cut(all);
    ASSERT_GT(cut, 0u);
    ASSERT_LE(cut, all.size());
    const Bytes first(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::string full = dir + "full.mkv", part = dir + "part.mkv", in = dir + "in.mkv";
    write_file_bytes(full, all);
    write_file_bytes(part, first);

    // The disk reads: of the whole file, and of the bytes that are there.
    int code = 0;
    std::string log = run(korvid_cmd("", quoted(full), dir + "full.mp4"), &code);
    ASSERT_EQ(code, 0) << log;
    const std::vector<FilePacket> whole_packets = file_packets(dir + "full.mp4");
    ASSERT_FALSE(whole_packets.empty());
    int disk_code = 0;
    const std::string disk_log = run(korvid_cmd("", quoted(part), dir + "disk.mp4"), &disk_code);
    const std::vector<FilePacket> disk_packets = file_packets(dir + "disk.mp4");

    const std::string out = dir + "out.mp4";
    switch (r.via) {
    case Via::Disk:
        log = disk_log;
        code = disk_code;
        if (!disk_packets.empty())
            std::filesystem::copy_file(dir + "disk.mp4", out);
        break;
    case Via::Pipe:
        log = run(korvid_cmd("", "pipe:0", out) + " < " + quoted(part), &code);
        break;
    case Via::Fifo:
        ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
        // The writer gives up with the program, should it never open the FIFO.
        log = run("timeout 60 sh -c \"cat '" + part + "' > '" + in + "'\" & " +
                      korvid_cmd("", quoted(in), out) + "; echo \"exit $?\"; wait",
                  &code);
        code = status_line(log);
        break;
    case Via::Follow: {
        write_file_bytes(in, first);
        std::string rest;
        if (r.grow == Grow::Rest) {
            rest = "(sleep 1; tail -c +" + std::to_string(cut + 1) + " " + quoted(full) + " >> " + quoted(in) +
                   ") & ";
        } else if (r.grow == Grow::Slowly) {
            const size_t step = (all.size() - cut + 5) / 6;
            rest = "(for at in";
            for (size_t at = cut; at < all.size(); at += step)
                rest += " " + std::to_string(at + 1);
            rest += "; do sleep 0.3; tail -c +$at " + quoted(full) + " | head -c " + std::to_string(step) +
                    " >> " + quoted(in) + "; done) & ";
        }
        log = run(rest + korvid_cmd("-follow 1 " + std::string(r.options), quoted(in), out) +
                      "; echo \"exit $?\"; wait",
                  &code);
        code = status_line(log);
        break;
    }
    }
    const std::string last = last_line(r.via == Via::Fifo || r.via == Via::Follow
                                           ? log.substr(0, log.rfind("exit "))
                                           : log);
    std::printf("[ mkv pipe ] %-40s exit %3d  %s\n", r.name, code, last.c_str());
    EXPECT_EQ(code, r.exit) << log;
    EXPECT_NE(last.find(r.last), std::string::npos) << log;
    if (*r.once) {
        EXPECT_EQ(count_of(log, r.once), 1u) << log;
    }
    if (r.exit == 0) {
        EXPECT_EQ(log.find(" is damaged"), std::string::npos) << log;
    }
    if (r.want == Want::Whole) {
        EXPECT_EQ(log.find(kStopped), std::string::npos) << log;
    }

    const std::vector<FilePacket> got = file_packets(out);
    if (r.want == Want::Whole) {
        EXPECT_EQ(got.size(), whole_packets.size()) << log;
        EXPECT_TRUE(got == whole_packets) << log;
        return;
    }
    // The same as from disk: exit status, the cut's name, every packet;
    // and what was read is the whole file's beginning.
    EXPECT_EQ(disk_code, r.exit) << disk_log;
    if (r.exit) {
        EXPECT_EQ(damage_of(last), damage_of(last_line(disk_log))) << log << disk_log;
    }
    ASSERT_FALSE(disk_packets.empty()) << disk_log;
    EXPECT_EQ(got.size(), disk_packets.size()) << log;
    EXPECT_TRUE(got == disk_packets) << log;
    ASSERT_LT(disk_packets.size(), whole_packets.size());
    // Per stream (the copy's chunks interleave the streams as its end
    // falls): each packet is the whole file's next one of its stream.
    std::vector<size_t> next(8, 0);
    for (const FilePacket &p : disk_packets) {
        ASSERT_LT(static_cast<size_t>(p.stream), next.size());
        size_t &at = next[p.stream];
        while (at < whole_packets.size() && whole_packets[at].stream != p.stream)
            at++;
        ASSERT_LT(at, whole_packets.size()) << "stream " << p.stream;
        EXPECT_TRUE(whole_packets[at] == p) << "stream " << p.stream << " packet " << at;
        at++;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvPipeFollow, ::testing::ValuesIn(kRows), nxtest::NameFrom<&Row::name>());

// The lines the reader logged, without the address of its context.
std::vector<std::string> reader_lines(const std::string &log)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(start, end - start);
        const size_t at = line.find("matroska,webm @ ");
        const size_t close = line.find("] ", at);
        if (at != std::string::npos && close != std::string::npos)
            out.push_back(line.substr(close + 2));
        start = end + 1;
    }
    return out;
}

// Sound files, intact, copy to the same bytes from disk and through a
// pipe, with no other word from their reader.
class MkvSoundThroughPipe : public DamagedFixture<const char *> {};

TEST_P(MkvSoundThroughPipe, CopiesToTheSameBytes)
{
    const std::string file = test_data_path(GetParam());
    int disk_code = 0, pipe_code = 0;
    const std::string disk_log = run(korvid_cmd("", quoted(file), dir + "disk.mp4"), &disk_code);
    const std::string pipe_log = run(korvid_cmd("", "pipe:0", dir + "pipe.mp4") + " < " + quoted(file), &pipe_code);
    EXPECT_EQ(disk_code, 0) << disk_log;
    EXPECT_EQ(pipe_code, 0) << pipe_log;
    // The reader says the same through the pipe as from disk.
    EXPECT_EQ(reader_lines(pipe_log), reader_lines(disk_log)) << pipe_log << disk_log;
    const Bytes disk = read_file_bytes(dir + "disk.mp4");
    ASSERT_FALSE(disk.empty());
    EXPECT_TRUE(disk == read_file_bytes(dir + "pipe.mp4"));
    EXPECT_FALSE(file_packets(dir + "disk.mp4").empty());
}

INSTANTIATE_TEST_SUITE_P(Files, MkvSoundThroughPipe,
                         ::testing::Values("mpa-l2-48k-112.mkv", "pcm-f32le.mka"), nxtest::NameFromText());

// A damaged element through a pipe, beside the same file from disk: the
// disk read has the Cues as witness, the pipe only what comes before them.
struct PipeDamage {
    const char *name;
    const char *file;
    std::function<Bytes(const Bytes &)> damage; // null: the intact file
    int exit;
    const char *last; // the pipe's last line holds this ("" not checked)
    // Where set, the file is made at the test's time by these programs
    // with this shell recipe (in $D/made.mkv; $DATA is tests/data).
    const char *tools = nullptr;
    const char *recipe = nullptr;
    // Where the pipe cannot give what the disk read gives (the disk read
    // has a witness the pipe has not yet), its exit status, which names the
    // damage instead; -1: the disk read's.
    int pipe_exit = -1;
};

void PrintTo(const PipeDamage &r, std::ostream *os)
{
    *os << r.name;
}

class MkvDamageThroughPipe : public DamagedFixture<PipeDamage> {};

// The same exit status and packets as from disk; a loss named by what the
// pipe read can see.
TEST_P(MkvDamageThroughPipe, AsFromDisk)
{
    const PipeDamage &r = GetParam();
    std::string source = test_data_path(r.file);
    if (r.recipe) {
        for (const std::string tool : {"gst-launch-1.0", "mkvmerge"})
            if (std::string(r.tools).find(tool) != std::string::npos && !have_tool(tool.c_str()))
                GTEST_SKIP() << tool << " is not installed";
        const std::string data = test_data_path("h264-main-aac.mp4");
        int made = 0;
        const std::string log = run("D='" + dir.substr(0, dir.size() - 1) + "' DATA='" +
                                        data.substr(0, data.rfind('/')) + "'; " + r.recipe + " </dev/null",
                                    &made);
        ASSERT_EQ(made, 0) << r.recipe << "\n" << log;
        source = dir + "made.mkv";
    }
    const Bytes intact = read_file_bytes(source);
    ASSERT_FALSE(intact.empty());
    const Bytes b = r.damage ? r.damage(intact) : intact;
    ASSERT_EQ(b.size(), intact.size());
    const std::string in = dir + "in.mkv";
    write_file_bytes(in, b);
    int disk_code = 0, pipe_code = 0;
    const std::string disk_log = run(korvid_cmd("", quoted(in), dir + "disk.mp4"), &disk_code);
    const std::string pipe_log = run(korvid_cmd("", "pipe:0", dir + "pipe.mp4") + " < " + quoted(in), &pipe_code);
    const std::string last = last_line(pipe_log);
    std::printf("[ mkv pipe ] %-40s exit %3d  %s\n", r.name, pipe_code, last.c_str());
    const int pipe_exit = r.pipe_exit < 0 ? r.exit : r.pipe_exit;
    EXPECT_EQ(disk_code, r.exit) << disk_log;
    EXPECT_EQ(pipe_code, pipe_exit) << pipe_log;
    EXPECT_NE(last.find(r.last), std::string::npos) << pipe_log;
    if (!pipe_exit) {
        EXPECT_EQ(pipe_log.find(" is damaged"), std::string::npos) << pipe_log;
        EXPECT_EQ(pipe_log.find("Non-monotonic"), std::string::npos) << pipe_log;
    }
    const std::vector<FilePacket> disk = file_packets(dir + "disk.mp4"), pipe = file_packets(dir + "pipe.mp4");
    ASSERT_FALSE(disk.empty()) << disk_log;
    if (pipe_exit == r.exit) {
        EXPECT_EQ(pipe.size(), disk.size()) << pipe_log;
        EXPECT_TRUE(pipe == disk) << pipe_log;
        return;
    }
    // The damage named instead: what the pipe gives is what the disk read
    // gives without the blocks named as lost (the copy's tracks start at
    // their first packet kept, so the bytes are compared, not the times).
    ASSERT_FALSE(pipe.empty()) << pipe_log;
    EXPECT_LT(pipe.size(), disk.size()) << pipe_log;
    for (const FilePacket &p : pipe)
        EXPECT_NE(std::find_if(disk.begin(), disk.end(),
                               [&p](const FilePacket &d) {
                                   return d.stream == p.stream && d.size == p.size && d.crc == p.crc;
                               }),
                  disk.end())
            << "stream " << p.stream << " at " << p.pts << "\n" << pipe_log;
}

// The k-th block (SimpleBlock or BlockGroup) of a track in the file made a
// Void (k < 0 counts from the end: -1 is the last); empty where there is
// none.
std::function<Bytes(const Bytes &)> void_track_block(uint64_t track, int k)
{
    return [track, k](const Bytes &b) {
        const EbmlTree tree(b);
        const EbmlNode *segment = tree.root().child(MATROSKA_ID_SEGMENT);
        std::vector<const EbmlNode *> blocks;
        for (const EbmlNode *c : segment ? segment->all(MATROSKA_ID_CLUSTER) : std::vector<const EbmlNode *>{})
            for (const EbmlNode &e : c->children) {
                const EbmlNode *blk = e.id == MATROSKA_ID_SIMPLEBLOCK ? &e
                                      : e.id == MATROSKA_ID_BLOCKGROUP ? e.child(MATROSKA_ID_BLOCK)
                                                                       : nullptr;
                // A TrackNumber of one byte, as every file here has.
                if (blk && blk->size && (b[blk->data_offset] & 0x80) && (b[blk->data_offset] & 0x7f) == track)
                    blocks.push_back(&e);
            }
        const int n = static_cast<int>(blocks.size());
        const int at = k < 0 ? n + k : k;
        if (at < 0 || at >= n)
            return Bytes();
        return mkv_damage::make_void(b, *blocks[static_cast<size_t>(at)]);
    };
}

// The k-th key frame of a track made a Void: a SimpleBlock flagged so, or
// a BlockGroup without ReferenceBlock.
std::function<Bytes(const Bytes &)> void_key_block(uint64_t track, int k)
{
    return [track, k](const Bytes &b) {
        const EbmlTree tree(b);
        const EbmlNode *segment = tree.root().child(MATROSKA_ID_SEGMENT);
        int n = 0;
        for (const EbmlNode *c : segment ? segment->all(MATROSKA_ID_CLUSTER) : std::vector<const EbmlNode *>{})
            for (const EbmlNode &e : c->children) {
                const bool simple = e.id == MATROSKA_ID_SIMPLEBLOCK;
                const EbmlNode *blk = simple ? &e : e.id == MATROSKA_ID_BLOCKGROUP ? e.child(MATROSKA_ID_BLOCK) : nullptr;
                if (!blk || blk->size < 4 || (b[blk->data_offset] & 0x7f) != track ||
                    !(simple ? (b[blk->data_offset + 3] & 0x80) != 0 : !e.child(MATROSKA_ID_BLOCKREFERENCE)))
                    continue;
                if (n++ == k)
                    return mkv_damage::make_void(b, e);
            }
        return Bytes();
    };
}

// The file with its Cues before the Clusters, as some writers place them:
// moved into the Void that lies before the first Cluster (none of the
// Clusters moves, so the cues still address them), the SeekHead pointing
// there, their old place a Void. Empty where no such Void holds them.
Bytes cues_first(const Bytes &b)
{
    const EbmlTree tree(b);
    const EbmlNode *segment = tree.root().child(MATROSKA_ID_SEGMENT);
    const EbmlNode *cues = segment ? segment->child(MATROSKA_ID_CUES) : nullptr;
    if (!cues)
        return {};
    const uint64_t len = cues->data_offset + cues->size - cues->offset;
    const EbmlNode *room = nullptr;
    for (const EbmlNode &e : segment->children) {
        if (e.id == MATROSKA_ID_CLUSTER)
            break;
        const uint64_t span = e.data_offset + e.size - e.offset;
        if (e.id == EBML_ID_VOID && span >= len + 2 && (span - len < 128 || span - len >= 9))
            room = &e;
    }
    if (!room)
        return {};
    Bytes out = mkv_damage::make_void(b, *cues);
    std::copy(b.begin() + (std::ptrdiff_t)cues->offset, b.begin() + (std::ptrdiff_t)(cues->offset + len),
              out.begin() + (std::ptrdiff_t)room->offset);
    const uint64_t left = room->data_offset + room->size - room->offset - len, at = room->offset + len;
    out[at] = EBML_ID_VOID;
    if (left - 2 < 127) {
        out[at + 1] = (uint8_t)(0x80 | (left - 2));
    } else {
        out[at + 1] = 0x01;
        for (int i = 0; i < 7; i++)
            out[at + 2 + i] = (uint8_t)((left - 9) >> (8 * (6 - i)));
    }
    const uint64_t place = room->offset - segment->data_offset;
    for (const EbmlNode *head : segment->all(MATROSKA_ID_SEEKHEAD))
        for (const EbmlNode *seek : head->all(MATROSKA_ID_SEEKENTRY)) {
            const EbmlNode *id = seek->child(MATROSKA_ID_SEEKID), *pos = seek->child(MATROSKA_ID_SEEKPOSITION);
            if (!id || !pos || tree.uint(id) != MATROSKA_ID_CUES || pos->size > 8 ||
                (pos->size < 8 && place >> (8 * pos->size)))
                continue;
            for (uint64_t i = 0; i < pos->size; i++)
                out[pos->data_offset + i] = (uint8_t)(place >> (8 * (pos->size - 1 - i)));
        }
    return out;
}

std::function<Bytes(const Bytes &)> cues_first_then(std::function<Bytes(const Bytes &)> damage)
{
    return [damage](const Bytes &b) {
        const Bytes moved = cues_first(b);
        return moved.empty() ? moved : damage ? damage(moved) : moved;
    };
}

constexpr uint32_t kSegment = MATROSKA_ID_SEGMENT, kCluster = MATROSKA_ID_CLUSTER,
                   kTimestamp = MATROSKA_ID_CLUSTERTIMECODE, kSimpleBlock = MATROSKA_ID_SIMPLEBLOCK,
                   kPrevSize = MATROSKA_ID_CLUSTERPREVSIZE;
constexpr const char *kGstAvcFlac =
    "gst-launch-1.0 -q matroskamux name=m ! filesink location=$D/made.mkv filesrc location=$DATA/h264-main-aac.mp4 "
    "! qtdemux name=q q.video_0 ! queue ! m. audiotestsrc num-buffers=86 ! audio/x-raw,rate=44100 ! flacenc ! "
    "queue ! m.";
constexpr const char *kGstS16 = "gst-launch-1.0 -q audiotestsrc num-buffers=200 ! "
                                "audio/x-raw,format=S16LE,rate=44100,channels=2 ! matroskamux ! "
                                "filesink location=$D/made.mkv";
constexpr const char *kPcmLost = "track 1: the 0.02";
constexpr const char *kPcmLostWhy = " s of samples before the block at 0x";
constexpr const char *kPcmEndLost = " s of samples at its end are missing (a Void element at 0x";
constexpr const char *kFramesLost = " s of frames before the block at 0x";
constexpr const char *kFramesEndLost = " s of frames at its end are missing (a Void element at 0x";
constexpr const char *kCuedBlockLost = " that a cue addresses is missing (a Void element is in its place)";
constexpr const char *kCuedTimeLost = " that a cue places in the Cluster at 0x";
constexpr uint64_t kFirst = 0;
constexpr int kLast = -1;
constexpr const char *kGstS16Mjpeg =
    "gst-launch-1.0 -q matroskamux name=m ! filesink location=$D/made.mkv videotestsrc num-buffers=12 ! "
    "video/x-raw,width=64,height=48,framerate=10/1 ! jpegenc ! queue ! m. audiotestsrc num-buffers=30 "
    "samplesperbuffer=4800 ! audio/x-raw,format=S16LE,rate=48000,channels=1 ! queue ! m.";
constexpr const char *kGstMp3 = "gst-launch-1.0 -q audiotestsrc num-buffers=60 ! audio/x-raw,rate=44100 ! "
                                "lamemp3enc ! mpegaudioparse ! matroskamux ! filesink location=$D/made.mkv";
// Its last blocks are of short windows, 2 ms each: too short a gap to
// tell from the blocks' times, every one cued by time.
constexpr const char *kGstVorbis44k = "gst-launch-1.0 -q audiotestsrc num-buffers=100 ! audio/x-raw,rate=44100 ! "
                                      "vorbisenc ! matroskamux ! filesink location=$D/made.mkv";
constexpr const char *kMkvmergeVorbis =
    "set -e; gst-launch-1.0 -q audiotestsrc num-buffers=60 ! audio/x-raw,rate=8000 ! vorbisenc ! "
    "matroskamux ! filesink location=$D/gst.mka; mkvmerge -q -o $D/made.mkv $D/gst.mka";

const PipeDamage kPipeDamages[] = {
    // matroskamux PCM, every block cued: a block made a Void is named from
    // disk by its cue, through a pipe by the samples it held, which the
    // next block's time skips. In a Cluster, its first, and its last
    // (the next block in the next Cluster).
    {"GstPcmIntact", "gst-pcm-cues.mka", nullptr, 0, ""},
    {"GstPcmBlockVoid", "gst-pcm-cues.mka", mkv_damage::damage("void", {{kSegment}, {kCluster, 0}, {kSimpleBlock, 5}}),
     183, kPcmLost},
    {"GstPcmFirstBlockOfSecondClusterVoid", "gst-pcm-cues.mka",
     mkv_damage::damage("void", {{kSegment}, {kCluster, 1}, {kSimpleBlock, 0}}), 183, kPcmLostWhy},
    {"GstPcmLastBlockOfFirstClusterVoid", "gst-pcm-cues.mka",
     mkv_damage::damage("void", {{kSegment}, {kCluster, 0}, {kSimpleBlock, 21}}), 183, kPcmLostWhy},
    // Cues of the video's key frames only: the PCM block made a Void is
    // named by the samples it held, from disk as through a pipe.
    {"GstMjpegPcmIntact", "matroskamux-mjpeg-pcm24.mkv", nullptr, 0, ""},
    {"GstMjpegPcmBlockVoid", "matroskamux-mjpeg-pcm24.mkv",
     mkv_damage::damage("void", {{kSegment}, {kCluster, 1}, {kSimpleBlock, 1}}), 183,
     "track 2: the 0.128 s of samples before the block at 0x"},
    // The first Cluster's Timestamp made 0xFF: from disk its cue gives it;
    // through a pipe the next Cluster's Timestamp leaves its blocks one
    // time (B-frames run past the next Timestamp, and laced audio).
    {"AvcMp3Intact", "h264-mp3-chapters.mkv", nullptr, 0, ""},
    {"AvcMp3FirstTimestampFf", "h264-mp3-chapters.mkv",
     mkv_damage::damage("ff", {{kSegment}, {kCluster, 0}, {kTimestamp}}), 0, ""},
    {"MkvmergeAvcAacFirstTimestampFf", "mkvmerge-cues-h264-aac.mkv",
     mkv_damage::damage("ff", {{kSegment}, {kCluster, 0}, {kTimestamp}}), 0, ""},
    {"HevcFirstTimestampFf", "hevc-main-320x240.mkv",
     mkv_damage::damage("ff", {{kSegment}, {kCluster, 0}, {kTimestamp}}), 0, ""},
    {"MkvmergeAacLacedFirstTimestampFf", "mkvmerge-cues-aac.mka",
     mkv_damage::damage("ff", {{kSegment}, {kCluster, 0}, {kTimestamp}}), 0, ""},
    // Made by matroskamux, and remuxed by mkvmerge: H.264 with B-frames
    // and FLAC; S16LE stereo at 44.1 kHz.
    {"GstAvcFlacFirstTimestampFf", "", mkv_damage::damage("ff", {{kSegment}, {kCluster, 0}, {kTimestamp}}), 0, "",
     "gst-launch-1.0", kGstAvcFlac},
    {"MkvmergeAvcFlacFirstTimestampFf", "", mkv_damage::damage("ff", {{kSegment}, {kCluster, 0}, {kTimestamp}}), 0,
     "", "gst-launch-1.0 mkvmerge",
     "set -e; gst-launch-1.0 -q matroskamux name=m ! filesink location=$D/gst.mkv filesrc "
     "location=$DATA/h264-main-aac.mp4 ! qtdemux name=q q.video_0 ! queue ! m. audiotestsrc num-buffers=86 ! "
     "audio/x-raw,rate=44100 ! flacenc ! queue ! m.; mkvmerge -q -o $D/made.mkv $D/gst.mkv"},
    {"GstS16StereoBlockVoid", "", mkv_damage::damage("void", {{kSegment}, {kCluster, 1}, {kSimpleBlock, 7}}), 183,
     kPcmLostWhy, "gst-launch-1.0", kGstS16},
    {"GstS16StereoIntact", "", nullptr, 0, "", "gst-launch-1.0", kGstS16},
    // A track's first block made a Void: its samples are due from the first
    // Cluster's Timestamp; its last: up to the Segment's Duration, or the
    // other tracks' end. From disk as through a pipe (a cue of the picture
    // track only names nothing of the sound).
    {"GstPcmFirstBlockVoid", "gst-pcm-cues.mka", void_track_block(1, kFirst), 183, kPcmLostWhy},
    {"GstPcmLastBlockVoid", "gst-pcm-cues.mka", void_track_block(1, kLast), 183, kPcmEndLost},
    {"GstMjpegPcmFirstPcmBlockVoid", "matroskamux-mjpeg-pcm24.mkv", void_track_block(2, kFirst), 183,
     "track 2: the 0.128 s of samples before the block at 0x"},
    {"GstMjpegPcmLastPcmBlockVoid", "matroskamux-mjpeg-pcm24.mkv", void_track_block(2, kLast), 183,
     "track 2: the 0.128 s of samples at its end"},
    {"GstS16StereoFirstBlockVoid", "", void_track_block(1, kFirst), 183, kPcmLostWhy, "gst-launch-1.0", kGstS16},
    {"GstS16StereoLastBlockVoid", "", void_track_block(1, kLast), 183, kPcmEndLost, "gst-launch-1.0", kGstS16},
    {"GstS16MjpegIntact", "", nullptr, 0, "", "gst-launch-1.0", kGstS16Mjpeg},
    {"GstS16MjpegFirstPcmBlockVoid", "", void_track_block(2, kFirst), 183, kPcmLostWhy, "gst-launch-1.0",
     kGstS16Mjpeg},
    {"GstS16MjpegLastPcmBlockVoid", "", void_track_block(2, kLast), 183, kPcmEndLost, "gst-launch-1.0",
     kGstS16Mjpeg},
    // Blocks of other codecs: an intra-coded picture a frame after the
    // last, sound where the last block ends (its DefaultDuration, its
    // BlockDuration, or its frames' lengths).
    {"GstMjpegPcmPictureVoid", "matroskamux-mjpeg-pcm24.mkv", void_track_block(1, 2), 183,
     "track 1: the 0.125 s of frames before the block at 0x"},
    {"GstMjpegPcmFirstPictureVoid", "matroskamux-mjpeg-pcm24.mkv", void_track_block(1, kFirst), 183,
     "track 1: the 0.125 s of frames before the block at 0x"},
    {"GstMjpegPcmLastPictureVoid", "matroskamux-mjpeg-pcm24.mkv", void_track_block(1, kLast), 183,
     "track 1: the 0.143 s of frames at its end"},
    {"GstS16MjpegPictureVoid", "", void_track_block(1, 5), 183, kFramesLost, "gst-launch-1.0", kGstS16Mjpeg},
    {"GstAacIntact", "matroskamux-aac.mka", nullptr, 0, ""},
    {"GstAacBlockVoid", "matroskamux-aac.mka", void_track_block(1, 7), 183, kFramesLost},
    {"GstAacFirstBlockVoid", "matroskamux-aac.mka", void_track_block(1, kFirst), 183, kFramesLost},
    {"GstAacLastBlockVoid", "matroskamux-aac.mka", void_track_block(1, kLast), 183, kFramesEndLost},
    {"MkvmergeAacLacedBlockVoid", "mkvmerge-cues-aac.mka", void_track_block(1, 4), 183, kFramesLost},
    {"MkvmergeAacLacedFirstBlockVoid", "mkvmerge-cues-aac.mka", void_track_block(1, kFirst), 183, kFramesLost},
    {"GstFlacIntact", "gst-flac-cues.mka", nullptr, 0, ""},
    {"GstFlacBlockVoid", "gst-flac-cues.mka", void_track_block(1, 2), 183, kFramesLost},
    {"GstFlacFirstBlockVoid", "gst-flac-cues.mka", void_track_block(1, kFirst), 183, kFramesLost},
    {"GstFlacLastBlockVoid", "gst-flac-cues.mka", void_track_block(1, kLast), 183, kFramesEndLost},
    {"GstVorbisIntact", "gst-vorbis-cues.mka", nullptr, 0, ""},
    {"GstVorbisBlockVoid", "gst-vorbis-cues.mka", void_track_block(1, 30), 183, kFramesLost},
    {"GstMp3Intact", "", nullptr, 0, "", "gst-launch-1.0", kGstMp3},
    {"GstMp3BlockVoid", "", void_track_block(1, 20), 183, kFramesLost, "gst-launch-1.0", kGstMp3},
    {"GstMp3FirstBlockVoid", "", void_track_block(1, kFirst), 183, kFramesLost, "gst-launch-1.0", kGstMp3},
    {"GstMp3LastBlockVoid", "", void_track_block(1, kLast), 183, kFramesEndLost, "gst-launch-1.0", kGstMp3},
    // The first Cluster's Timestamp made 0xFF where no track has a
    // DefaultDuration: the blocks' own durations (FLAC), the frames'
    // lengths from their windows (Vorbis) leave it one time. Where the
    // sound runs past the next Timestamp, the pictures do not, and no
    // single time is left: the damage is named.
    {"GstFlacFirstTimestampFf", "gst-flac-cues.mka",
     mkv_damage::damage("ff", {{kSegment}, {kCluster, 0}, {kTimestamp}}), 0, ""},
    {"MkvmergeVorbis8kIntact", "mkvmerge-vorbis-8k.mka", nullptr, 0, ""},
    {"MkvmergeVorbis8kFirstTimestampFf", "mkvmerge-vorbis-8k.mka",
     mkv_damage::damage("ff", {{kSegment}, {kCluster, 0}, {kTimestamp}}), 0, ""},
    {"MkvmergeVorbisFirstTimestampFf", "", mkv_damage::damage("ff", {{kSegment}, {kCluster, 0}, {kTimestamp}}),
     0, "", "gst-launch-1.0 mkvmerge", kMkvmergeVorbis},
    {"MkvmergeVorbisIntact", "", nullptr, 0, "", "gst-launch-1.0 mkvmerge", kMkvmergeVorbis},
    // mkvmerge laces Vorbis eight frames a block, a Cluster's last block
    // one frame alone, the file's last one with its BlockDuration: the
    // frames' windows tell each block's length, so a block made a Void is
    // named where the next one starts late or the track ends short (the
    // disk read names the cued ones by their cues).
    {"MkvmergeVorbis8kFirstBlockVoid", "mkvmerge-vorbis-8k.mka", void_track_block(1, kFirst), 183, kFramesLost},
    {"MkvmergeVorbis8kLoneFrameBlockVoid", "mkvmerge-vorbis-8k.mka", void_track_block(1, 16), 183, kFramesLost},
    {"MkvmergeVorbis8kBlockAfterLoneFrameVoid", "mkvmerge-vorbis-8k.mka", void_track_block(1, 17), 183,
     kFramesLost},
    {"MkvmergeVorbis8kLastClusterFirstBlockVoid", "mkvmerge-vorbis-8k.mka", void_track_block(1, -2), 183,
     kFramesLost},
    {"MkvmergeVorbis8kLastBlockVoid", "mkvmerge-vorbis-8k.mka", void_track_block(1, kLast), 183, kFramesEndLost},
    {"MkvmergeVorbisFirstBlockVoid", "", void_track_block(1, kFirst), 183, kFramesLost, "gst-launch-1.0 mkvmerge",
     kMkvmergeVorbis},
    {"MkvmergeVorbisLastBlockVoid", "", void_track_block(1, kLast), 183, kFramesEndLost, "gst-launch-1.0 mkvmerge",
     kMkvmergeVorbis},
    // A key frame of H.264 or HEVC made a Void, which no gap in the times
    // shows: the Cues after the Clusters name it through a pipe as they
    // name it from disk, by its place (mkvmerge) or by its time in its
    // Cluster (matroskamux, also of a sound track's short block). Cues
    // before the Clusters are witnesses from the first Cluster on.
    {"MkvmergeAvcAacIntact", "mkvmerge-cues-h264-aac.mkv", nullptr, 0, ""},
    {"MkvmergeAvcAacFirstKeyFrameVoid", "mkvmerge-cues-h264-aac.mkv", void_key_block(1, 0), 183, kCuedBlockLost},
    {"MkvmergeAvcAacKeyFrameVoid", "mkvmerge-cues-h264-aac.mkv", void_key_block(1, 1), 183, kCuedBlockLost},
    {"HevcIntact", "hevc-main-320x240.mkv", nullptr, 0, ""},
    {"HevcKeyFrameVoid", "hevc-main-320x240.mkv", void_key_block(1, 1), 183, kCuedBlockLost},
    {"GstAvcFlacIntact", "", nullptr, 0, "", "gst-launch-1.0", kGstAvcFlac},
    {"GstAvcFlacKeyFrameVoid", "", void_key_block(1, 1), 183, kCuedTimeLost, "gst-launch-1.0", kGstAvcFlac},
    // A Void in a Cluster that took no block (its PrevSize, which a
    // reader may do without): the Cues after it find every key frame.
    {"GstAvcFlacPrevSizeVoid", "", mkv_damage::damage("void", {{kSegment}, {kCluster, 1}, {kPrevSize}}), 0, "",
     "gst-launch-1.0", kGstAvcFlac},
    {"AvcMp3KeyFrameVoid", "h264-mp3-chapters.mkv", void_key_block(1, 1), 183, kCuedBlockLost},
    {"GstVorbis44kIntact", "", nullptr, 0, "", "gst-launch-1.0", kGstVorbis44k},
    {"GstVorbis44kShortBlocksFirstVoid", "", void_track_block(1, -7), 183, kFramesLost, "gst-launch-1.0",
     kGstVorbis44k},
    {"GstVorbis44kShortBlockVoid", "", void_track_block(1, -6), 183, kCuedTimeLost, "gst-launch-1.0",
     kGstVorbis44k},
    {"MkvmergeAvcAacCuesFirstIntact", "mkvmerge-cues-h264-aac.mkv", cues_first_then(nullptr), 0, ""},
    {"MkvmergeAvcAacCuesFirstKeyFrameVoid", "mkvmerge-cues-h264-aac.mkv", cues_first_then(void_key_block(1, 1)),
     183, kCuedBlockLost},
    {"GstMjpegPcmFirstTimestampFf", "matroskamux-mjpeg-pcm24.mkv",
     mkv_damage::damage("ff", {{kSegment}, {kCluster, 0}, {kTimestamp}}), 0,
     "has a damaged Timestamp: its blocks cannot be timed and are lost", nullptr, nullptr, 183},
};

INSTANTIATE_TEST_SUITE_P(Rows, MkvDamageThroughPipe, ::testing::ValuesIn(kPipeDamages),
                         nxtest::NameFrom<&PipeDamage::name>());

// A file cut before its headers end fails through a pipe as it does from
// disk, with a last line that names the cut.
struct HeaderCut {
    const char *name;
    const char *file;
    size_t keep;
};

class HeaderCutThroughPipe : public DamagedFixture<HeaderCut> {};

TEST_P(HeaderCutThroughPipe, NamedAsFromDisk)
{
    const HeaderCut &c = GetParam();
    Bytes b = read_file_bytes(test_data_path(c.file));
    ASSERT_GT(b.size(), c.keep);
    b.resize(c.keep);
    const std::string in = dir + "cut";
    write_file_bytes(in, b);
    int disk_code = 0, pipe_code = 0;
    const std::string disk_log = run(korvid_cmd("", quoted(in), dir + "disk.mp4"), &disk_code);
    const std::string pipe_log = run(korvid_cmd("", "pipe:0", dir + "pipe.mp4") + " < " + quoted(in), &pipe_code);
    EXPECT_NE(disk_code, 0) << disk_log;
    EXPECT_NE(pipe_code, 0) << pipe_log;
    const std::string named = "is truncated (it ends before its headers were all read)";
    EXPECT_NE(last_line(disk_log).find(named), std::string::npos) << disk_log;
    EXPECT_NE(last_line(pipe_log).find("pipe:0 " + named), std::string::npos) << pipe_log;
}

const HeaderCut kHeaderCuts[] = {
    {"MatroskaInItsTracks", "hevc-main-320x240.mkv", 300},
    {"Mp4InItsFileType", "h264-aac-fragmented.mp4", 20},
    {"Mp4InItsIndex", "h264-aac-fragmented.mp4", 600},
};

INSTANTIATE_TEST_SUITE_P(Cuts, HeaderCutThroughPipe, ::testing::ValuesIn(kHeaderCuts),
                         nxtest::NameFrom<&HeaderCut::name>());

} // namespace
