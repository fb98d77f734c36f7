// The built program copying raw PCM from Matroska files as mkvmerge writes
// a WAV file (see scripts/make-mkv-pcm-fixtures.sh: frames laced 8 to a
// block, a DefaultDuration, a TimestampScale of a sample's length) whose
// BitDepth is lost or damaged, from disk, through a pipe and followed. The
// blocks give the sample size where they can be measured (laced or not,
// through a pipe as from disk, however far into the file they start);
// where they cannot, a BitDepth left out is 16, as writers mean it, and an
// impossible one is named. Per row the exit status, the log and every
// packet of the copy against the copy of the intact file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "libnxformat/matroska.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/mkv_damage_edit.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/ebml_tree.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using mkv_damage::quoted;

const EbmlNode *bit_depth(const EbmlTree &tree)
{
    return tree.root().find({MATROSKA_ID_SEGMENT, MATROSKA_ID_TRACKS, MATROSKA_ID_TRACKENTRY,
                             MATROSKA_ID_TRACKAUDIO, MATROSKA_ID_AUDIOBITDEPTH});
}

Bytes bytes_of(const Bytes &b, const EbmlNode &n)
{
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(n.offset),
                 b.begin() + static_cast<std::ptrdiff_t>(n.data_offset + n.size));
}

// The same file with 5 MB of padding (a Void) in its first Cluster before
// the first block, so that the blocks start that far past the Cluster: the
// EBML header, Info, Tracks and the Clusters as they are; the SeekHead and
// the Cues, whose positions the padding moves, left out.
Bytes padded(const Bytes &b)
{
    const EbmlTree tree(b);
    const EbmlNode *ebml = tree.root().child(EBML_ID_HEADER);
    const EbmlNode *segment = tree.root().child(MATROSKA_ID_SEGMENT);
    if (!ebml || !segment)
        return {};
    Bytes children;
    bool first = true;
    for (const EbmlNode &c : segment->children) {
        if (c.id == MATROSKA_ID_INFO || c.id == MATROSKA_ID_TRACKS) {
            const Bytes e = bytes_of(b, c);
            children.insert(children.end(), e.begin(), e.end());
        } else if (c.id == MATROSKA_ID_CLUSTER) {
            Bytes inner;
            for (const EbmlNode &k : c.children) {
                const Bytes e = bytes_of(b, k);
                inner.insert(inner.end(), e.begin(), e.end());
                if (first && k.id == MATROSKA_ID_CLUSTERTIMECODE) {
                    const Bytes pad = ebml::el(EBML_ID_VOID, Bytes(5 << 20, 0));
                    inner.insert(inner.end(), pad.begin(), pad.end());
                    first = false;
                }
            }
            const Bytes e = ebml::el(MATROSKA_ID_CLUSTER, inner);
            children.insert(children.end(), e.begin(), e.end());
        }
    }
    return ebml::cat({bytes_of(b, *ebml), ebml::el(MATROSKA_ID_SEGMENT, children)});
}

enum class Via { Disk, Pipe, Follow };
enum class Damage { Void, Ff };

struct Row {
    const char *name;
    const char *file;
    Damage damage; // of the track's BitDepth
    bool far;      // the blocks start 5 MB into the first Cluster
    Via via;
    int exit;
    // The log holds this once; for a failed run, its last line does (the
    // track is left out), else every packet is the intact file's copy's.
    const char *log;
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

const char *const kLaced = "mkvmerge-pcm24-laced.mka", *const kOneLace = "mkvmerge-pcm24-one-lace.mka",
                  *const kOneBlock = "mkvmerge-pcm16-one-block.mka";
const char *const k24 = "Track 1 (audio) states no BitDepth; its blocks hold 24-bit samples.";
const char *const k16 = "Track 1 (audio) states no BitDepth, and its blocks could not be measured: it "
                        "is read as 16-bit.";

const Row kRows[] = {
    // Laced blocks: their bytes over the time between them.
    {"LacedFromDisk", kLaced, Damage::Void, false, Via::Disk, 0, k24},
    {"LacedThroughPipe", kLaced, Damage::Void, false, Via::Pipe, 0, k24},
    {"LacedFollowed", kLaced, Damage::Void, false, Via::Follow, 0, k24},
    {"LacedBitDepthFf", kLaced, Damage::Ff, false, Via::Disk, 0,
     "Track 1 (audio): its BitDepth (255) is not one raw PCM has; its blocks hold 24-bit samples."},
    // The first block far into the file.
    {"LacedFarFromDisk", kLaced, Damage::Void, true, Via::Disk, 0, k24},
    {"LacedFarThroughPipe", kLaced, Damage::Void, true, Via::Pipe, 0, k24},
    // A track of one laced block: its frames' DefaultDuration.
    {"OneLacedBlockFromDisk", kOneLace, Damage::Void, false, Via::Disk, 0, k24},
    {"OneLacedBlockThroughPipe", kOneLace, Damage::Void, false, Via::Pipe, 0, k24},
    // One block, not laced: nothing to measure.
    {"OneBlockFromDisk", kOneBlock, Damage::Void, false, Via::Disk, 0, k16},
    {"OneBlockThroughPipe", kOneBlock, Damage::Void, false, Via::Pipe, 0, k16},
    {"OneBlockBitDepthFf", kOneBlock, Damage::Ff, false, Via::Disk, 183,
     "track 1 (audio) cannot be read: its BitDepth (255) is not one raw PCM has, and its blocks do "
     "not tell it"},
};

// The program's log and exit status for a copy of `input` (a path, or
// pipe:0 reading `stdin_file`) to out.
std::string copy(const std::string &options, const std::string &input, const std::string &stdin_file,
                 const std::string &out, int *code)
{
    int status = 0;
    const std::string log = run_command("timeout 60 " + std::string(KORVID_EXE) + " -nostdin -hide_banner -y " +
                                            options + " -i " + input + " -map 0 -c copy " + quoted(out) +
                                            " < " + (stdin_file.empty() ? "/dev/null" : quoted(stdin_file)) +
                                            " 2>&1",
                                        &status);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return log;
}

using MkvPcmDepth = DamagedFixture<Row>;

TEST_P(MkvPcmDepth, ExitLogAndPackets)
{
    const Row &r = GetParam();
    Bytes intact = read_file_bytes(test_data_path(r.file));
    ASSERT_FALSE(intact.empty());
    if (r.far) {
        intact = padded(intact);
        ASSERT_GT(intact.size(), 5u << 20);
    }
    const EbmlTree tree(intact);
    const EbmlNode *depth = bit_depth(tree);
    ASSERT_NE(depth, nullptr);
    const Bytes damaged = r.damage == Damage::Void ? mkv_damage::make_void(intact, *depth)
                                                   : mkv_damage::make_ff(intact, *depth);
    const std::string good = dir + "intact.mka", in = dir + "in.mka";
    write_file_bytes(good, intact);
    write_file_bytes(in, damaged);

    int code = 0;
    const std::string out = dir + "out.mp4";
    const std::string log = r.via == Via::Pipe     ? copy("", "pipe:0", in, out, &code)
                            : r.via == Via::Follow ? copy("-follow 1 -rw_timeout 2000000", quoted(in), "", out, &code)
                                                   : copy("", quoted(in), "", out, &code);
    const std::string last = last_line(log);
    std::printf("[ mkv pcm  ] %-28s exit %3d  %s\n", r.name, code, last.c_str());
    EXPECT_EQ(code, r.exit) << log;
    EXPECT_EQ(count_of(log, r.log), 1u) << log;
    if (r.exit) {
        EXPECT_NE(last.find(r.log), std::string::npos) << log;
        return;
    }
    EXPECT_EQ(log.find(" is damaged"), std::string::npos) << log;

    int good_code = 0;
    const std::string good_log = copy("", quoted(good), "", dir + "intact.mp4", &good_code);
    ASSERT_EQ(good_code, 0) << good_log;
    EXPECT_EQ(good_log.find("BitDepth"), std::string::npos) << good_log;
    const std::vector<mkv_damage::Stream> want = mkv_damage::streams_of(dir + "intact.mp4");
    const std::vector<mkv_damage::Stream> got = mkv_damage::streams_of(out);
    ASSERT_EQ(want.size(), 1u);
    ASSERT_EQ(got.size(), 1u) << log;
    EXPECT_EQ(got[0].codec_id, want[0].codec_id) << log;
    EXPECT_FALSE(want[0].packets.empty());
    EXPECT_TRUE(got[0].packets == want[0].packets) << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvPcmDepth, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

} // namespace
