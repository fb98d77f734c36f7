// MP4 read without seeking (standard input, a FIFO) and fragmented MP4
// followed as it is written (-follow 1), made at test time from
// tests/data/h264-aac-fragmented.mp4 and a copy of h264-main-aac.mp4 with
// its index first. A file cut inside a box reads through a pipe or a FIFO
// as from disk: the same exit status, the same last line naming the cut,
// the same packets; one that ends between fragments ends there. A followed
// file is waited for: fragments that come are read, one that stops growing
// between fragments ends the run well, one that stops inside a box is cut.
// A fragmented file with an mdat of size 0 ("to the end of the file")
// before more fragments reads through a pipe, a FIFO or followed as from
// disk, and so does one whose moof has a size of 0, below its header or
// past the end. Files of many tracks whose samples lie track after track,
// built from nothing, read through a pipe as from disk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/krtools/file_packets.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/libnxformat/mov_frag_builder.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The offset of a file's n-th (0 the first) top-level box of a type, 0
// when there is none.
size_t nth_box(const Bytes &b, const char *type, int n)
{
    for (size_t at = 0; at + 8 <= b.size() && get_be32(b, at) >= 8; at += get_be32(b, at))
        if (!memcmp(&b[at + 4], type, 4) && n-- == 0)
            return at;
    return 0;
}

enum class Source { Fragmented, IndexFirst };

// Where a file is cut, from its top-level boxes.
enum class Cut {
    Whole,
    ThirdMdatMiddle,   // inside the media data of the third fragment
    ThirdMoofInside,   // inside the third fragment's moof
    BeforeThirdMoof,   // between the second and the third fragment
    MdatPayloadStart,  // where the first sample starts
    At60000,           // inside the media data, 60000 bytes in
};

size_t cut_at(const Bytes &b, Cut cut)
{
    const size_t moof = nth_box(b, "moof", 2), mdat = nth_box(b, "mdat", 2);
    switch (cut) {
    case Cut::Whole:
        return b.size();
    case Cut::ThirdMdatMiddle:
        return mdat ? mdat + get_be32(b, mdat) / 2 : 0;
    case Cut::ThirdMoofInside:
        // Into its first track fragment's run.
        return moof ? moof + 54 : 0;
    case Cut::BeforeThirdMoof:
        return moof;
    case Cut::MdatPayloadStart:
        return nth_box(b, "mdat", 0) ? nth_box(b, "mdat", 0) + 8 : 0;
    case Cut::At60000:
        return 60000;
    }
    return 0;
}

enum class Way { Pipe, Fifo };

struct Row {
    const char *name;
    Source source;
    Cut cut;
    Way way;
    int exit;
    // What the last line of a failed run names, from disk as through the
    // pipe.
    const char *names;
};

const Row kRows[] = {
    {"IndexFirstCutInMdatPipe", Source::IndexFirst, Cut::At60000, Way::Pipe, 183,
     "past the end of the file"},
    {"IndexFirstCutInMdatFifo", Source::IndexFirst, Cut::At60000, Way::Fifo, 183,
     "past the end of the file"},
    {"IndexFirstNoSampleLeftPipe", Source::IndexFirst, Cut::MdatPayloadStart, Way::Pipe, 183,
     "the file is truncated"},
    {"IndexFirstNoSampleLeftFifo", Source::IndexFirst, Cut::MdatPayloadStart, Way::Fifo, 183,
     "the file is truncated"},
    {"FragmentedCutInMdatPipe", Source::Fragmented, Cut::ThirdMdatMiddle, Way::Pipe, 183,
     "past the end of the file"},
    {"FragmentedCutInMdatFifo", Source::Fragmented, Cut::ThirdMdatMiddle, Way::Fifo, 183,
     "past the end of the file"},
    {"FragmentedCutInMoofPipe", Source::Fragmented, Cut::ThirdMoofInside, Way::Pipe, 183,
     "it ends inside the box at"},
    {"FragmentedCutInMoofFifo", Source::Fragmented, Cut::ThirdMoofInside, Way::Fifo, 183,
     "it ends inside the box at"},
    {"FragmentedEndsBetweenFragmentsPipe", Source::Fragmented, Cut::BeforeThirdMoof, Way::Pipe,
     0, ""},
    {"FragmentedEndsBetweenFragmentsFifo", Source::Fragmented, Cut::BeforeThirdMoof, Way::Fifo,
     0, ""},
    {"FragmentedWholePipe", Source::Fragmented, Cut::Whole, Way::Pipe, 0, ""},
    {"IndexFirstWholePipe", Source::IndexFirst, Cut::Whole, Way::Pipe, 0, ""},
};

template <typename Param>
class UnseekableInput : public DamagedFixture<Param> {
protected:
    using DamagedFixture<Param>::dir;

    Bytes source(Source s)
    {
        if (s == Source::Fragmented)
            return read_file_bytes(test_data_path("h264-aac-fragmented.mp4"));
        int status = 0;
        run_command(std::string(KORVID_EXE) + " -nostdin -loglevel error -y -i '" +
                        test_data_path("h264-main-aac.mp4") +
                        "' -map 0 -c copy -movflags faststart '" + dir + "faststart.mp4' 2>&1",
                    &status);
        return status == 0 ? read_file_bytes(dir + "faststart.mp4") : Bytes();
    }

    // The program copies `input` to `out`, with `options` before the
    // input; the shell set-up `before` runs beside it, and `feed` (a
    // command and a pipe sign) gives its standard input. The exit status,
    // the log, and its last line with the input's name as "IN".
    int run(const std::string &before, const std::string &feed, const std::string &options,
            const std::string &input, const std::string &out, std::string *log,
            std::string *line, const std::string &format = "mp4")
    {
        int status = 0;
        *log = run_command("(" + before + feed + "timeout 60 " + std::string(KORVID_EXE) +
                               " -nostdin -hide_banner -y " + options + " -i '" + input +
                               "' -map 0 -c copy -f " + format + " '" + out + "'" +
                               (feed.empty() ? " </dev/null" : "") +
                               " 2>&1; echo \"exit $?\"; wait)",
                           &status);
        const int code = take_exit_line(log);
        if (code < 0)
            return -1;
        *line = last_line(*log);
        const std::string name = "(" + input + ")";
        if (const size_t n = line->find(name); n != std::string::npos)
            line->replace(n, name.size(), "(IN)");
        std::printf("[ movpipe  ] exit %3d  %s\n", code, line->c_str());
        return code;
    }

    // The disk read of `file`: its exit status and last line.
    int from_disk(const std::string &file, const std::string &out, std::string *line,
                  const std::string &format = "mp4")
    {
        std::string log;
        return run("", "", "", file, out, &log, line, format);
    }
};

class CutThroughPipe : public UnseekableInput<Row> {};

// The cut file through a pipe or a FIFO, against the same file from disk.
TEST_P(CutThroughPipe, IsJudgedAsFromDisk)
{
    const Row &r = GetParam();
    const Bytes whole = source(r.source);
    ASSERT_FALSE(whole.empty());
    const size_t cut = cut_at(whole, r.cut);
    ASSERT_GT(cut, 0u);
    ASSERT_LE(cut, whole.size());
    const std::string file = dir + "cut.mp4";
    write_file_bytes(file, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));

    std::string disk_line;
    ASSERT_EQ(from_disk(file, dir + "disk.mp4", &disk_line), r.exit) << disk_line;
    if (r.exit) {
        ASSERT_NE(disk_line.find(r.names), std::string::npos) << disk_line;
    }

    std::string log, line;
    int code;
    if (r.way == Way::Pipe) {
        code = run("", "cat '" + file + "' | ", "", "pipe:0", dir + "out.mp4", &log, &line);
    } else {
        const std::string fifo = dir + "in.mp4";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // The writer gives up with the program, should it never open the FIFO.
        code = run("timeout 60 sh -c \"cat '" + file + "' > '" + fifo + "'\" & ", "", "", fifo,
                   dir + "out.mp4", &log, &line);
    }
    EXPECT_EQ(code, r.exit) << log;
    if (r.exit) {
        EXPECT_EQ(line, disk_line) << log;
    }
    const std::vector<FilePacket> want = file_packets(dir + "disk.mp4");
    // Cut where its first sample starts, the file has none.
    if (r.cut != Cut::MdatPayloadStart) {
        ASSERT_FALSE(want.empty());
    }
    EXPECT_TRUE(file_packets(dir + "out.mp4") == want) << log;
    // What is whole copies to the byte as from disk.
    if (r.cut == Cut::Whole) {
        EXPECT_EQ(read_file_bytes(dir + "out.mp4"), read_file_bytes(dir + "disk.mp4"));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CutThroughPipe, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

// ------------------------------------------------------------- followed

enum class Growth {
    Grows,          // a quarter on disk, the rest appended a second later
    StopsBetween,   // never grows past the end of its second fragment
    StopsInside,    // never grows past the middle of its third mdat
    IndexFirstDone, // a finished file with its index first
};

struct FollowRow {
    const char *name;
    Growth growth;
    const char *options;
    int exit;
};

// Without a time-out a finished file with its index first must end by
// itself: its index says it is whole.
const FollowRow kFollowRows[] = {
    {"FragmentedGrows", Growth::Grows, "-follow 1 -rw_timeout 4000000", 0},
    {"FragmentedStopsBetweenFragments", Growth::StopsBetween, "-follow 1 -rw_timeout 500000", 0},
    {"FragmentedStopsInsideABox", Growth::StopsInside, "-follow 1 -rw_timeout 500000", 183},
    {"IndexFirstFinished", Growth::IndexFirstDone, "-follow 1", 0},
};

class FollowedFile : public UnseekableInput<FollowRow> {};

// The followed file against the disk read of what it holds once it stopped
// growing.
TEST_P(FollowedFile, EndsAsWhatItHolds)
{
    const FollowRow &r = GetParam();
    const Bytes whole =
        source(r.growth == Growth::IndexFirstDone ? Source::IndexFirst : Source::Fragmented);
    ASSERT_FALSE(whole.empty());
    size_t end = whole.size();
    if (r.growth == Growth::StopsBetween)
        end = cut_at(whole, Cut::BeforeThirdMoof);
    else if (r.growth == Growth::StopsInside)
        end = cut_at(whole, Cut::ThirdMdatMiddle);
    ASSERT_GT(end, 0u);
    const std::string full = dir + "full.mp4", in = dir + "in.mp4";
    write_file_bytes(full, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(end)));

    std::string disk_line;
    ASSERT_EQ(from_disk(full, dir + "disk.mp4", &disk_line), r.exit) << disk_line;

    std::string before;
    if (r.growth == Growth::Grows) {
        // Into the second fragment: the first is read before the rest comes.
        const size_t first = whole.size() / 4;
        write_file_bytes(in, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(first)));
        before = "(sleep 1; tail -c +" + std::to_string(first + 1) + " '" + full + "' >> '" + in +
                 "') & ";
    } else {
        std::filesystem::copy_file(full, in);
    }
    std::string log, line;
    const int code = run(before, "", r.options, in, dir + "out.mp4", &log, &line);
    EXPECT_EQ(code, r.exit) << log;
    const std::string name = "(" + full + ")";
    if (const size_t n = disk_line.find(name); n != std::string::npos)
        disk_line.replace(n, name.size(), "(IN)");
    if (r.exit) {
        EXPECT_EQ(line, disk_line) << log;
    } else {
        EXPECT_EQ(log.find(" is damaged"), std::string::npos) << log;
    }
    // Stopping growing is said once, and only when the file did.
    const size_t said = log.find("The input stopped growing");
    if (r.growth == Growth::StopsBetween || r.growth == Growth::StopsInside) {
        EXPECT_NE(said, std::string::npos) << log;
        EXPECT_EQ(log.find("The input stopped growing", said + 1), std::string::npos) << log;
    } else {
        EXPECT_EQ(said, std::string::npos) << log;
    }
    const std::vector<FilePacket> want = file_packets(dir + "disk.mp4");
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(file_packets(dir + "out.mp4") == want) << log;
    if (r.growth == Growth::Grows || r.growth == Growth::IndexFirstDone) {
        EXPECT_EQ(read_file_bytes(dir + "out.mp4"), read_file_bytes(dir + "disk.mp4"));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FollowedFile, ::testing::ValuesIn(kFollowRows),
                         [](const ::testing::TestParamInfo<FollowRow> &info) {
                             return std::string(info.param.name);
                         });

// A followed file waited for without a time-out: an interrupt ends the
// wait, and the run.
class FollowedWait : public UnseekableInput<const char *> {};

TEST_P(FollowedWait, EndsOnSigterm)
{
    const Bytes whole = source(Source::Fragmented);
    const size_t end = cut_at(whole, Cut::BeforeThirdMoof);
    ASSERT_GT(end, 0u);
    const std::string in = dir + "in.mp4";
    write_file_bytes(in, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(end)));
    int status = 0;
    const std::string log = run_command(
        "timeout -s KILL 60 " + std::string(KORVID_EXE) + " -nostdin -hide_banner -y " +
            GetParam() + " -i '" + in + "' -map 0 -c copy -f mp4 '" + dir + "out.mp4' </dev/null >'" + dir +
            "log' 2>&1 & pid=$!; sleep 2; kill -TERM $pid; wait $pid; echo \"exit $?\"",
        &status);
    const Bytes run_log = read_file_bytes(dir + "log");
    EXPECT_NE(log.find("exit 255"), std::string::npos)
        << log << std::string(run_log.begin(), run_log.end());
}

INSTANTIATE_TEST_SUITE_P(NoTimeout, FollowedWait, ::testing::Values("-follow 1"),
                         [](const ::testing::TestParamInfo<const char *> &) {
                             return std::string("Follow");
                         });

// ------------------------------------------------ a box to the end

// tests/data/fmp4-third-mdat-size0.mp4: a fragmented file whose third mdat
// has size 0 ("to the end of the file") while six fragments and the index
// (mfra) follow it. From disk it is read up to the next fragment, with a
// warning; a pipe, a FIFO and a followed file read the same.
enum class EndEdit {
    Mdat0,        // as it is
    Mdat0NoIndex, // its index cut off: nothing says the file is finished
    Mdat4,        // the size 4, below its header
    Free0,        // the box typed 'free'
};

enum class EndWay { Pipe, Fifo, Follow, FollowGrows };

struct EndRow {
    const char *name;
    EndEdit edit;
    EndWay way;
};

const EndRow kEndRows[] = {
    {"Mdat0Pipe", EndEdit::Mdat0, EndWay::Pipe},
    {"Mdat0Fifo", EndEdit::Mdat0, EndWay::Fifo},
    {"Mdat0Follow", EndEdit::Mdat0, EndWay::Follow},
    {"Mdat0FollowGrows", EndEdit::Mdat0, EndWay::FollowGrows},
    {"Mdat0NoIndexPipe", EndEdit::Mdat0NoIndex, EndWay::Pipe},
    {"Mdat0NoIndexFollow", EndEdit::Mdat0NoIndex, EndWay::Follow},
    {"Mdat0NoIndexFollowGrows", EndEdit::Mdat0NoIndex, EndWay::FollowGrows},
    {"Mdat4Pipe", EndEdit::Mdat4, EndWay::Pipe},
    {"Mdat4Follow", EndEdit::Mdat4, EndWay::Follow},
    {"Free0Pipe", EndEdit::Free0, EndWay::Pipe},
    {"Free0Follow", EndEdit::Free0, EndWay::Follow},
};

void PrintTo(const EndRow &r, std::ostream *os)
{
    *os << r.name;
}

class BoxToTheEnd : public UnseekableInput<EndRow> {};

// The lines of a log that warn of a box's size.
std::vector<std::string> size_lines(const std::string &log)
{
    std::vector<std::string> out;
    for (size_t at = 0; (at = log.find("box at 0x", at)) != std::string::npos; at++) {
        const size_t end = log.find('\n', at);
        out.push_back(log.substr(at, end == std::string::npos ? end : end - at));
    }
    return out;
}

TEST_P(BoxToTheEnd, IsReadAsFromDisk)
{
    const EndRow &r = GetParam();
    Bytes b = read_file_bytes(test_data_path("fmp4-third-mdat-size0.mp4"));
    ASSERT_GT(b.size(), 16u);
    size_t open = 0;
    for (size_t at = 0; at + 8 <= b.size() && !open; at += get_be32(b, at))
        if (get_be32(b, at) == 0)
            open = at;
        else if (get_be32(b, at) < 8)
            break;
    ASSERT_GT(open, 0u);
    ASSERT_EQ(memcmp(&b[open + 4], "mdat", 4), 0);
    if (r.edit == EndEdit::Mdat0NoIndex)
        b.resize(b.size() - get_be32(b, b.size() - 4));
    else if (r.edit == EndEdit::Mdat4)
        set_be32(&b, open, 4);
    else if (r.edit == EndEdit::Free0)
        memcpy(&b[open + 4], "free", 4);
    const std::string full = dir + "full.mp4", in = dir + "in.mp4";
    write_file_bytes(full, b);

    std::string disk_log, disk_line;
    ASSERT_EQ(run("", "", "", full, dir + "disk.mp4", &disk_log, &disk_line), 0) << disk_log;
    const std::vector<std::string> warned = size_lines(disk_log);
    ASSERT_EQ(warned.size(), 1u) << disk_log;

    std::string log, line;
    int code = -1;
    switch (r.way) {
    case EndWay::Pipe:
        code = run("", "cat '" + full + "' | ", "", "pipe:0", dir + "out.mp4", &log, &line);
        break;
    case EndWay::Fifo:
        ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
        code = run("timeout 60 sh -c \"cat '" + full + "' > '" + in + "'\" & ", "", "", in,
                   dir + "out.mp4", &log, &line);
        break;
    case EndWay::Follow:
        std::filesystem::copy_file(full, in);
        code = run("", "", "-follow 1 -rw_timeout 500000", in, dir + "out.mp4", &log, &line);
        break;
    case EndWay::FollowGrows: {
        // Up to inside the open box: its end is not there yet.
        const size_t first = open + 64;
        write_file_bytes(in, Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(first)));
        code = run("(sleep 1; tail -c +" + std::to_string(first + 1) + " '" + full + "' >> '" +
                       in + "') & ",
                   "", "-follow 1 -rw_timeout 3000000", in, dir + "out.mp4", &log, &line);
        break;
    }
    }
    EXPECT_EQ(code, 0) << log;
    EXPECT_EQ(size_lines(log), warned) << log;
    // Only a file that nothing says is finished is said to stop growing.
    const bool followed = r.way == EndWay::Follow || r.way == EndWay::FollowGrows;
    EXPECT_EQ(log.find("The input stopped growing") != std::string::npos,
              followed && r.edit == EndEdit::Mdat0NoIndex)
        << log;
    const std::vector<FilePacket> want = file_packets(dir + "disk.mp4");
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(file_packets(dir + "out.mp4") == want) << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, BoxToTheEnd, ::testing::ValuesIn(kEndRows),
                         [](const ::testing::TestParamInfo<EndRow> &info) {
                             return std::string(info.param.name);
                         });

// ------------------------------------------------- a moof of damaged size

// tests/data/h264-aac-fragmented.mp4 with one moof's size damaged: its
// boxes are read up to its mdat, whatever follows, and nothing is lost; a
// pipe, a FIFO and a followed file read it as from disk. Where no moof
// follows and the fragment is lost, the loss is named the same way.
enum class MoofEdit {
    LastSize0,          // the last moof's size 0
    ThirdSize0,         // the third moof's size 0, six fragments after it
    ThirdSize4,         // below its header
    ThirdPastTheEnd,    // 0xFFFFFFFF
    LastHeaderZeroed,   // the last moof's size and type 0: the index lists it
    LastSize0CutAtMdat, // the last moof's size 0, the file ending where its mdat starts
};

enum class MoofWay { Pipe, Fifo, Follow, FollowGrows };

struct MoofRow {
    const char *name;
    MoofEdit edit;
    MoofWay way;
    int exit;
    // What the last line of a failed run names, from disk as the other way.
    const char *names;
};

const MoofRow kMoofRows[] = {
    {"LastSize0Pipe", MoofEdit::LastSize0, MoofWay::Pipe, 0, ""},
    {"LastSize0Fifo", MoofEdit::LastSize0, MoofWay::Fifo, 0, ""},
    {"LastSize0Follow", MoofEdit::LastSize0, MoofWay::Follow, 0, ""},
    {"ThirdSize0Pipe", MoofEdit::ThirdSize0, MoofWay::Pipe, 0, ""},
    {"ThirdSize0Fifo", MoofEdit::ThirdSize0, MoofWay::Fifo, 0, ""},
    {"ThirdSize0Follow", MoofEdit::ThirdSize0, MoofWay::Follow, 0, ""},
    {"ThirdSize0FollowGrows", MoofEdit::ThirdSize0, MoofWay::FollowGrows, 0, ""},
    {"ThirdSize4Pipe", MoofEdit::ThirdSize4, MoofWay::Pipe, 0, ""},
    {"ThirdPastTheEndPipe", MoofEdit::ThirdPastTheEnd, MoofWay::Pipe, 0, ""},
    {"ThirdPastTheEndFollow", MoofEdit::ThirdPastTheEnd, MoofWay::Follow, 0, ""},
    {"LastHeaderZeroedPipe", MoofEdit::LastHeaderZeroed, MoofWay::Pipe, 183,
     "that the fragment index ('tfra') lists is lost"},
    {"LastHeaderZeroedFifo", MoofEdit::LastHeaderZeroed, MoofWay::Fifo, 183,
     "that the fragment index ('tfra') lists is lost"},
    {"LastHeaderZeroedFollow", MoofEdit::LastHeaderZeroed, MoofWay::Follow, 183,
     "that the fragment index ('tfra') lists is lost"},
    {"LastSize0CutAtMdatPipe", MoofEdit::LastSize0CutAtMdat, MoofWay::Pipe, 183,
     "the file is truncated"},
    {"LastSize0CutAtMdatFifo", MoofEdit::LastSize0CutAtMdat, MoofWay::Fifo, 183,
     "the file is truncated"},
    {"LastSize0CutAtMdatFollow", MoofEdit::LastSize0CutAtMdat, MoofWay::Follow, 183,
     "the file is truncated"},
};

void PrintTo(const MoofRow &r, std::ostream *os)
{
    *os << r.name;
}

// The fixture with the edit made, and where the moof edited lies.
Bytes moof_edited(Bytes b, MoofEdit edit, size_t *moof)
{
    int last = 0;
    while (nth_box(b, "moof", last + 1))
        last++;
    const bool third = edit == MoofEdit::ThirdSize0 || edit == MoofEdit::ThirdSize4 ||
                       edit == MoofEdit::ThirdPastTheEnd;
    *moof = nth_box(b, "moof", third ? 2 : last);
    const size_t mdat = nth_box(b, "mdat", last);
    if (!*moof || !mdat || last < 4)
        return {};
    switch (edit) {
    case MoofEdit::ThirdSize4:
        set_be32(&b, *moof, 4);
        break;
    case MoofEdit::ThirdPastTheEnd:
        set_be32(&b, *moof, 0xFFFFFFFF);
        break;
    case MoofEdit::LastHeaderZeroed:
        set_be32(&b, *moof, 0);
        set_be32(&b, *moof + 4, 0);
        break;
    case MoofEdit::LastSize0CutAtMdat:
        set_be32(&b, *moof, 0);
        b.resize(mdat);
        break;
    default:
        set_be32(&b, *moof, 0);
    }
    return b;
}

class MoofOfDamagedSize : public UnseekableInput<MoofRow> {};

TEST_P(MoofOfDamagedSize, IsReadAsFromDisk)
{
    const MoofRow &r = GetParam();
    const Bytes whole = source(Source::Fragmented);
    ASSERT_FALSE(whole.empty());
    std::string line;
    write_file_bytes(dir + "whole.mp4", whole);
    ASSERT_EQ(from_disk(dir + "whole.mp4", dir + "intact.mp4", &line), 0) << line;
    const std::vector<FilePacket> intact = file_packets(dir + "intact.mp4");
    ASSERT_EQ(intact.size(), 149u);

    size_t moof = 0;
    const Bytes b = moof_edited(whole, r.edit, &moof);
    ASSERT_FALSE(b.empty());
    const std::string full = dir + "full.mp4", in = dir + "in.mp4";
    write_file_bytes(full, b);

    std::string disk_log, disk_line;
    ASSERT_EQ(run("", "", "", full, dir + "disk.mp4", &disk_log, &disk_line), r.exit) << disk_log;
    const std::vector<FilePacket> want = file_packets(dir + "disk.mp4");
    if (r.exit) {
        EXPECT_NE(disk_line.find(r.names), std::string::npos) << disk_log;
        // Only the last fragment is lost: every other packet is kept, as it was.
        ASSERT_LT(want.size(), intact.size()) << disk_log;
        size_t kept = 0;
        for (size_t i = 0; i < intact.size() && kept < want.size(); i++)
            kept += intact[i] == want[kept];
        EXPECT_EQ(kept, want.size()) << disk_log;
    } else {
        EXPECT_TRUE(want == intact) << disk_log;
        // The damaged size is told, and where the moof is taken to end.
        char text[64];
        snprintf(text, sizeof(text), "The 'moof' box at 0x%zx has a damaged size", moof);
        EXPECT_NE(disk_log.find(text), std::string::npos) << disk_log;
    }

    std::string log;
    int code = -1;
    switch (r.way) {
    case MoofWay::Pipe:
        code = run("", "cat '" + full + "' | ", "", "pipe:0", dir + "out.mp4", &log, &line);
        break;
    case MoofWay::Fifo:
        ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
        code = run("timeout 60 sh -c \"cat '" + full + "' > '" + in + "'\" & ", "", "", in,
                   dir + "out.mp4", &log, &line);
        break;
    case MoofWay::Follow:
        std::filesystem::copy_file(full, in);
        code = run("", "", "-follow 1 -rw_timeout 500000", in, dir + "out.mp4", &log, &line);
        break;
    case MoofWay::FollowGrows: {
        // Up to inside the moof's boxes: where they end is not there yet.
        const size_t first = moof + 40;
        write_file_bytes(in, Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(first)));
        code = run("(sleep 1; tail -c +" + std::to_string(first + 1) + " '" + full + "' >> '" +
                       in + "') & ",
                   "", "-follow 1 -rw_timeout 3000000", in, dir + "out.mp4", &log, &line);
        break;
    }
    }
    EXPECT_EQ(code, r.exit) << log;
    if (r.exit) {
        std::string name = "(" + full + ")";
        if (const size_t n = disk_line.find(name); n != std::string::npos)
            disk_line.replace(n, name.size(), "(IN)");
        EXPECT_EQ(line, disk_line) << log;
    }
    EXPECT_EQ(size_lines(log), size_lines(disk_log)) << log;
    EXPECT_TRUE(file_packets(dir + "out.mp4") == want) << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, MoofOfDamagedSize, ::testing::ValuesIn(kMoofRows),
                         [](const ::testing::TestParamInfo<MoofRow> &info) {
                             return std::string(info.param.name);
                         });

// Truns without per-sample fields, whose samples are held to the media
// data after their moof: with the last moof's size 0, that is its mdat,
// from disk as through a pipe, and every sample is read.
class MoofOfSize0OverPlainTruns : public UnseekableInput<MoofWay> {};

TEST_P(MoofOfSize0OverPlainTruns, HoldsItsSamplesToItsMdat)
{
    const Bytes whole = movbuild::pcm_fragments_track_after_track(2, 4, 5, 2000);
    write_file_bytes(dir + "whole.mp4", whole);
    std::string line;
    ASSERT_EQ(from_disk(dir + "whole.mp4", dir + "intact.mov", &line, "mov"), 0) << line;
    const std::vector<FilePacket> intact = file_packets(dir + "intact.mov");
    ASSERT_FALSE(intact.empty());
    Bytes b = whole;
    int last = 0;
    while (nth_box(b, "moof", last + 1))
        last++;
    ASSERT_EQ(last, 3);
    set_be32(&b, nth_box(whole, "moof", last), 0);
    const std::string full = dir + "full.mp4", in = dir + "in.mp4";
    write_file_bytes(full, b);
    std::string log;
    ASSERT_EQ(run("", "", "", full, dir + "disk.mov", &log, &line, "mov"), 0) << log;
    EXPECT_TRUE(file_packets(dir + "disk.mov") == intact) << log;
    int code = -1;
    if (GetParam() == MoofWay::Pipe) {
        code = run("", "cat '" + full + "' | ", "", "pipe:0", dir + "out.mov", &log, &line, "mov");
    } else {
        std::filesystem::copy_file(full, in);
        code = run("", "", "-follow 1 -rw_timeout 500000", in, dir + "out.mov", &log, &line,
                   "mov");
    }
    EXPECT_EQ(code, 0) << log;
    EXPECT_TRUE(file_packets(dir + "out.mov") == intact) << log;
}

INSTANTIATE_TEST_SUITE_P(Ways, MoofOfSize0OverPlainTruns,
                         ::testing::Values(MoofWay::Pipe, MoofWay::Follow),
                         [](const ::testing::TestParamInfo<MoofWay> &info) {
                             return std::string(info.param == MoofWay::Pipe ? "Pipe" : "Follow");
                         });

// ---------------------------------------------------------- many tracks

// A movie of 16-bit mono PCM tracks whose samples lie track after track:
// its index first, each track's 4 chunks together; or fragmented, each of 4
// fragments holding a trun of 5 samples a track, each track's together.
// Read by time, each track's next sample lies before the one read last,
// further back than an input buffer holds.
Bytes track_after_track(uint32_t tracks, bool fragmented)
{
    return fragmented ? movbuild::pcm_fragments_track_after_track(tracks, 4, 5, 2000)
                      : movbuild::pcm_track_after_track(tracks, 4, 2000);
}

struct ManyRow {
    const char *name;
    uint32_t tracks;
    bool fragmented;
};

const ManyRow kManyRows[] = {
    {"IndexFirst65Tracks", 65, false},
    {"Fragmented65Tracks", 65, true},
    {"IndexFirst300Tracks", 300, false},
    {"Fragmented300Tracks", 300, true},
};

void PrintTo(const ManyRow &r, std::ostream *os)
{
    *os << r.name;
}

class ManyTracksThroughPipe : public UnseekableInput<ManyRow> {};

// Through a pipe every sample is read, as from disk.
TEST_P(ManyTracksThroughPipe, IsReadAsFromDisk)
{
    const ManyRow &r = GetParam();
    const std::string file = dir + "in.mp4";
    write_file_bytes(file, track_after_track(r.tracks, r.fragmented));
    std::string disk_line;
    ASSERT_EQ(from_disk(file, dir + "disk.mov", &disk_line, "mov"), 0) << disk_line;
    const std::vector<FilePacket> want = file_packets(dir + "disk.mov");
    ASSERT_FALSE(want.empty());
    std::string log, line;
    const int code = run("", "cat '" + file + "' | ", "", "pipe:0", dir + "out.mov", &log, &line,
                         "mov");
    EXPECT_EQ(code, 0) << log;
    EXPECT_TRUE(file_packets(dir + "out.mov") == want) << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, ManyTracksThroughPipe, ::testing::ValuesIn(kManyRows),
                         [](const ::testing::TestParamInfo<ManyRow> &info) {
                             return std::string(info.param.name);
                         });

// ------------------------------------------ a plain file being written

// A plain MP4 still being written: its media data without the index its
// writer puts after it once finished (the mdat's size set, or 0 as while
// it grows). Followed, the index is named not written yet and the run
// ends as the pipe read of the same bytes; the finished file followed is
// read as from disk.
enum class Plain { Finished, NoIndex, NoIndexMdatToEnd };

struct PlainRow {
    const char *name;
    Plain shape;
};

void PrintTo(const PlainRow &r, std::ostream *os)
{
    *os << r.name;
}

class FollowedPlain : public UnseekableInput<PlainRow> {};

TEST_P(FollowedPlain, IndexNotWrittenYetIsNamed)
{
    const PlainRow &r = GetParam();
    Bytes b = read_file_bytes(test_data_path("h264-main-aac.mp4"));
    const size_t mdat = nth_box(b, "mdat", 0), moov = nth_box(b, "moov", 0);
    ASSERT_GT(moov, mdat);
    if (r.shape != Plain::Finished)
        b.resize(moov);
    if (r.shape == Plain::NoIndexMdatToEnd)
        set_be32(&b, mdat, 0);
    const std::string in = dir + "in.mp4";
    write_file_bytes(in, b);

    std::string log, line, pipe_log, pipe_line;
    const int code = run("", "", "-follow 1 -rw_timeout 500000", in, dir + "out.mp4", &log, &line);
    if (r.shape == Plain::Finished) {
        std::string disk_line;
        ASSERT_EQ(from_disk(in, dir + "disk.mp4", &disk_line), 0) << disk_line;
        EXPECT_EQ(code, 0) << log;
        EXPECT_EQ(log.find("not written yet"), std::string::npos) << log;
        const std::vector<FilePacket> want = file_packets(dir + "disk.mp4");
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(file_packets(dir + "out.mp4") == want) << log;
        return;
    }
    const int pipe_code = run("", "cat '" + in + "' | ", "", "-", dir + "pipe.mp4", &pipe_log, &pipe_line);
    EXPECT_EQ(pipe_code, 251) << pipe_log;
    EXPECT_EQ(code, pipe_code) << log;
    EXPECT_NE(log.find("The index (moov) of this file is not written yet: it ends before its headers "
                       "were all read."),
              std::string::npos)
        << log;
    // The same last line, but for the input's name.
    const std::string cause = "is truncated (it ends before its headers were all read)";
    EXPECT_NE(pipe_line.find("pipe: " + cause), std::string::npos) << pipe_log;
    EXPECT_NE(line.find(in + " " + cause), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, FollowedPlain,
                         ::testing::Values(PlainRow{"Finished", Plain::Finished},
                                           PlainRow{"NoIndex", Plain::NoIndex},
                                           PlainRow{"NoIndexMdatToTheEnd", Plain::NoIndexMdatToEnd}),
                         [](const ::testing::TestParamInfo<PlainRow> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
