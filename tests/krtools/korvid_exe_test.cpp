// The built korvid program itself: exit codes and messages of runs that
// need no output, and a stream copy of a real file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxfilter/filters.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/rational.h"
#include "pty_harness.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

// Starts the built korvid binary on a pseudo-terminal and checks its exit status, its messages and
// the files it leaves. Expected values come from fixed text, from the libraries linked into the
// test, such as the filter registry, or from reading the output back. Runs given an input but no
// output end with status 1 after listing the input, and several tests use that as a probe. Tests
// that write files create temporary paths of their own, and first_times reads a finished file
// through the demuxer to compare when its streams start.
bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

class Executable : public ::testing::Test {
};

TEST_F(Executable, WithoutArgumentsPrintsTheUsage)
{
    PtyChild child(std::vector<std::string>{KORVID_EXE});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 1) << child.output();
    EXPECT_TRUE(has(child.output(), "usage: korvid [options] [[infile options] -i infile]... "
                                    "{[outfile options] outfile}...\n"))
        << child.output();
    EXPECT_TRUE(has(child.output(), "Use -h to get full help or, even better, run 'man korvid'\n"))
        << child.output();
}

// -filters lists every filter of the build, one line each, in registry order.
TEST_F(Executable, FiltersListsTheFiltersOfTheBuild)
{
    PtyChild child(std::vector<std::string>{KORVID_EXE, "-hide_banner", "-filters"});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 0) << child.output();
    const std::string out = child.output();
    // The list begins on the line after the dashes, so whatever heading stands above them is not
    // parsed.
    const size_t start = out.find("------");
    ASSERT_NE(start, std::string::npos) << out;
    std::vector<std::string> listed;
    size_t pos = out.find('\n', start);
    // pos stands on the newline before the next line to read. The loop ends when no newline is
    // left or when the last one closes the text.
    while (pos != std::string::npos && pos + 1 < out.size()) {
        const size_t end = out.find('\n', pos + 1);
        const std::string line = out.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        char name[64] = {0};
        // Skips the first word of the line and takes the second as the filter's name. The width 63
        // leaves room for the terminating zero in name, and a line with fewer than two words is
        // passed over.
        if (std::sscanf(line.c_str(), " %*s %63s", name) == 1)
            listed.emplace_back(name);
        pos = end;
    }
    std::vector<std::string> want;
    // Holds the iterator's position between calls, so it has to start at zero and be left alone
    // until the null that ends the walk.
    unsigned cursor = 0;
    while (const NXFilterDescriptor *f = nx_filter_iterate(&cursor))
        want.emplace_back(f->name);
    // The fixed number catches a filter that vanishes from the registry and the listing alike,
    // which the comparison below can't see. It has to change whenever the build gains or loses a
    // filter.
    EXPECT_EQ(want.size(), 24u);
    EXPECT_EQ(listed, want) << out;
    EXPECT_TRUE(has(out, " scale ")) << out;
}

TEST_F(Executable, InputWithoutOutputFails)
{
    PtyChild child(std::vector<std::string>{KORVID_EXE, "-hide_banner", "-i",
                                            test_data_path("h264-main-aac.mp4")});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 1) << child.output();
    EXPECT_TRUE(has(child.output(), "At least one output file must be specified\n"))
        << child.output();
}

TEST_F(Executable, InputListingShowsTheProfileTheH264ParserRead)
{
    PtyChild child(std::vector<std::string>{KORVID_EXE, "-hide_banner", "-i",
                                            test_data_path("h264-high10.mp4")});
    ASSERT_TRUE(child.started());
    // Status 1 is expected because no output is named; the streams are listed before the run gives
    // up.
    EXPECT_EQ(child.finish(), 1) << child.output();
    // The number is the tag avc1 read as a little-endian integer: the bytes 61 76 63 31 are its
    // four letters in order.
    EXPECT_TRUE(has(child.output(), "Video: h264 (High 10) (avc1 / 0x31637661)")) << child.output();
}

// The HEVC stream of a Matroska file is described as mediainfo reads it:
// Main 10 profile, 10-bit 4:2:0, 320x240.
TEST_F(Executable, InputListingOfAnHevcStream)
{
    const std::string file = test_data_path("hevc-main10-320x240.mkv");
    PtyChild child(std::vector<std::string>{KORVID_EXE, "-hide_banner", "-i", file});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 1) << child.output();
    const std::string &out = child.output();
    EXPECT_TRUE(has(out, "Video: hevc (Main 10)")) << out;
    EXPECT_TRUE(has(out, "yuv420p10le")) << out;
    EXPECT_TRUE(has(out, "320x240")) << out;
    // Skipping this late lets the checks on korvid's own listing count on machines without
    // mediainfo.
    if (!have_tool("mediainfo"))
        GTEST_SKIP() << "mediainfo missing";
    int status = -1;
    const std::string mi = run_command(
        "mediainfo --Inform='Video;%Format%|%Format_Profile%|%Width%x%Height%|%BitDepth%|"
        "%ChromaSubsampling%' '" + file + "'", &status);
    // The text stops at the @ so that the level after it is left open.
    EXPECT_TRUE(has(mi, "HEVC|Main 10@")) << mi;
    EXPECT_TRUE(has(mi, "|320x240|10|4:2:0")) << mi;
}

TEST_F(Executable, DecodersListHevc)
{
    int status = -1;
    const std::string out = run_command(std::string(KORVID_EXE) + " -hide_banner -decoders 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(has(out, " hevc ")) << out;
    EXPECT_TRUE(has(out, "HEVC (High Efficiency Video Coding)")) << out;
}

TEST_F(Executable, StreamCopyOfAnMp4)
{
    // Checked first, so that a build without the muxer fails with that reason and not with a
    // failed copy.
    ASSERT_TRUE(nx_guess_format("mp4", nullptr, nullptr)) << "no mp4 muxer is registered";
    char tmpl[] = "/tmp/korvid_copy_XXXXXX.mp4";
    // The 4 is the length of ".mp4", which mkstemps leaves in place after the random part so that
    // the format can be told from the name. The call also creates the file, hence -y in the run
    // below.
    const int fd = mkstemps(tmpl, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string out = tmpl;
    const std::string in = test_data_path("h264-main-aac.mp4");

    // -map 0 takes all streams of the input, and the mapping expected below shows both keeping
    // their places.
    PtyChild copy(std::vector<std::string>{KORVID_EXE, "-hide_banner", "-y", "-i", in, "-map",
                                           "0", "-c", "copy", out});
    ASSERT_TRUE(copy.started());
    EXPECT_EQ(copy.finish(), 0) << copy.output();
    EXPECT_TRUE(has(copy.output(), "Stream mapping:\n  Stream #0:0 -> #0:0 (copy)\n  Stream "
                                   "#0:1 -> #0:1 (copy)\n"))
        << copy.output();

    // Read back: the same streams and duration.
    PtyChild probe(std::vector<std::string>{KORVID_EXE, "-hide_banner", "-i", out});
    ASSERT_TRUE(probe.started());
    EXPECT_EQ(probe.finish(), 1);
    EXPECT_TRUE(has(probe.output(), "Duration: 00:00:02.07")) << probe.output();
    EXPECT_TRUE(has(probe.output(), "Video: h264 (Main) (avc1 / 0x31637661)")) << probe.output();
    EXPECT_TRUE(has(probe.output(), "Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, stereo, fltp"))
        << probe.output();
    unlink(out.c_str());
}

// A fresh directory for one test's outputs, removed with what is left in it.
struct TempDir {
    // Stays empty if the directory could not be made, so tests assert on it before building file
    // names from it.
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/korvid_exe_XXXXXX";
        if (mkdtemp(tmpl))
            path = tmpl;
    }
    ~TempDir()
    {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
};

TEST_F(Executable, RefusedOutputLeavesNoFileOfItsOwn)
{
    const std::string in = test_data_path("h264-main-aac.mp4");
    // Each pair is an option and a value the run has to refuse. The first two name inputs 5 and 3,
    // while the command has input 0 alone.
    const std::vector<std::vector<std::string>> refusals = {
        {"-map_metadata", "5"},
        {"-map_chapters", "3"},
        {"-movflags", "+nosuchflag"},
        {"-frag_duration", "-5"},
        {"-disposition:v", "nosuchdisposition"},
        {"-metadata:x", "title=a"},
    };
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    for (const auto &extra : refusals) {
        SCOPED_TRACE(extra[0]);
        // The same name serves every round, which works because the check at the end of a round
        // expects the file to be absent. The directory is new, so no -y is needed.
        const std::string out = dir.path + "/out.mp4";
        std::vector<std::string> args = {KORVID_EXE, "-hide_banner", "-i", in, "-c", "copy"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out);
        PtyChild run(args);
        ASSERT_TRUE(run.started());
        EXPECT_NE(run.finish(), 0) << run.output();
        EXPECT_NE(access(out.c_str(), F_OK), 0) << run.output();
    }
    // A file that was there before is not this run's to remove.
    const std::string kept = dir.path + "/kept.mp4";
    // An empty file is enough, since the check after the run looks at whether it exists and not at
    // its contents.
    FILE *f = fopen(kept.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    PtyChild run(std::vector<std::string>{KORVID_EXE, "-hide_banner", "-y", "-i", in, "-c",
                                          "copy", "-map_metadata", "5", kept});
    ASSERT_TRUE(run.started());
    EXPECT_NE(run.finish(), 0) << run.output();
    EXPECT_EQ(access(kept.c_str(), F_OK), 0);
}

// First presentation time in seconds of each stream of a file.
std::vector<double> first_times(const std::string &path)
{
    std::vector<double> first;
    NXFormatContext *s = nullptr;
    // A file that doesn't open gives an empty vector, which the caller's check for two streams
    // catches.
    if (nx_format_open_input(&s, path.c_str(), nullptr, nullptr) < 0)
        return first;
    // One entry per stream, starting above any real time so that the first timestamp replaces it.
    // A stream without timestamps keeps 1e9.
    first.assign(s->nb_streams, 1e9);
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(s, pkt) >= 0) {
        const NXStream *st = s->streams[pkt->stream_index];
        // The smallest time is kept, not that of the first packet, because packets come in
        // decoding order and B-frames can put a later picture first. The time base turns ticks
        // into seconds: 45000 ticks of 1/90000 are 0.5.
        if (pkt->pts != NX_NOPTS_VALUE)
            first[pkt->stream_index] =
                std::min(first[pkt->stream_index],
                         static_cast<double>(pkt->pts) * st->time_base.num / st->time_base.den);
        // The one packet is reused, so its data is released before the next read.
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&s);
    return first;
}

TEST_F(Executable, CopyAfterAnInputSeekKeepsThePictureBeforeTheStart)
{
    // The seek lands on the key frame before 0.5 s; the packets from there
    // to the start are kept by default, so the picture starts no later than
    // the sound. -copypriorss 0 drops them and the picture starts later.
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string in = test_data_path("h264-main-aac.mp4");
    struct Case {
        // Null means that the option is left off the command line, which tests the default.
        const char *copypriorss;
        bool video_first;
    } cases[] = {{nullptr, true}, {"-1", true}, {"1", true}, {"0", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.copypriorss ? c.copypriorss : "unset");
        const std::string out = dir.path + "/ss.mp4";
        // -ss stands before -i, which makes it seek in the input; after it, the option would apply
        // to the output.
        std::vector<std::string> args = {KORVID_EXE, "-hide_banner", "-y", "-ss", "0.5", "-i", in,
                                         "-c", "copy"};
        if (c.copypriorss) {
            args.push_back("-copypriorss");
            args.push_back(c.copypriorss);
        }
        args.push_back(out);
        PtyChild run(args);
        ASSERT_TRUE(run.started());
        ASSERT_EQ(run.finish(), 0) << run.output();
        const std::vector<double> first = first_times(out);
        ASSERT_EQ(first.size(), 2u);
        // Stream 0 is the picture, stream 1 the sound.
        if (c.video_first) {
            // One millisecond of slack absorbs the rounding between the two time bases. In the
            // opposite case the picture has to be later by more than that.
            EXPECT_LE(first[0], first[1] + 0.001);
        } else {
            EXPECT_GT(first[0], first[1] + 0.001);
        }
    }
}

// The colour converter note comes once per graph, not once per slice
// context. A layout no SIMD converter writes (argb) plans the portable
// converter: only a verbose note. rgb24 has a SIMD converter: nothing, but
// with the CPU flags forced off it runs portable, and that warns.
TEST_F(Executable, ColourConverterNoteOncePerGraph)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string in = test_data_path("h264-main-aac.mp4");
    // Runs one conversion and returns how often the note appears. The lambda returns an int, so it
    // uses EXPECT checks: ASSERT needs a function returning void.
    auto notes = [&](const char *format, const char *level, bool no_simd) {
        // Two frames are encoded, so a note repeated for every frame would push the count above
        // one.
        std::vector<std::string> args = {KORVID_EXE, "-nostdin", "-hide_banner", "-y", "-i", in,
                                         "-frames:v", "2", "-an", "-vf",
                                         std::string("format=") + format, "-c:v", "libsvtav1",
                                         "-preset", "12", dir.path + "/rgb.webm"};
        // Inserted straight after the program name, ahead of the input and output options. The
        // level goes in second and so lands in front: -v verbose -cpuflags 0 -nostdin.
        if (no_simd)
            args.insert(args.begin() + 1, {"-cpuflags", "0"});
        if (level)
            args.insert(args.begin() + 1, {"-v", level});
        PtyChild run(args);
        EXPECT_TRUE(run.started());
        EXPECT_EQ(run.finish(), 0) << run.output();
        // The closing full stop ends the format name, so a longer name beginning the same way is
        // not counted.
        const std::string line =
            std::string("No accelerated colorspace conversion found from yuv420p to ") + format +
            ".";
        int count = 0;
        const std::string &out = run.output();
        // Moving on by one character keeps find from returning the same match again. When nothing
        // is found, the condition ends the loop before the increment.
        for (size_t at = 0; (at = out.find(line, at)) != std::string::npos; at++)
            count++;
        return count;
    };
    struct Case {
        const char *format, *level;
        bool no_simd;
        int lines;
    };
    // The rgb24 rows cover both levels with and without SIMD. With the CPU flags off the count is
    // 1 even at the default level, whereas argb needs verbose to reach 1.
    for (const Case &k : {Case{"argb", nullptr, false, 0}, Case{"argb", "verbose", false, 1},
                          Case{"rgb24", nullptr, false, 0}, Case{"rgb24", "verbose", false, 0},
                          Case{"rgb24", nullptr, true, 1}, Case{"rgb24", "verbose", true, 1}})
        EXPECT_EQ(notes(k.format, k.level, k.no_simd), k.lines)
            << k.format << " -v " << (k.level ? k.level : "default")
            << (k.no_simd ? " -cpuflags 0" : "");
}

} // namespace
