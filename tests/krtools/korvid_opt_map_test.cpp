// -map and -target over opened-input stand-ins.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "korvid_opt_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

// Shared state for the -map and -target tests: option handlers write into t, and file indexes are
// resolved against inputs. Members are destroyed in reverse order, so the record goes first, then
// the inputs, and the settings guard last.
struct MapFixture : ::testing::Test {
    SettingsGuard sg;
    FakeInputs inputs;
    FileTarget t;

    // (file, stream, disabled) of every entry.
    std::vector<std::tuple<int, int, int>> entries() const
    {
        // Whole tuples are collected so that one EXPECT_EQ covers count, order and content of the
        // list.
        std::vector<std::tuple<int, int, int>> v;
        for (int i = 0; i < t.o.nb_stream_maps; i++) {
            const StreamMapEntry &m = t.o.stream_maps[i];
            v.emplace_back(m.file_index, m.stream_index, m.disabled);
        }
        return v;
    }
};

using Entries = std::vector<std::tuple<int, int, int>>;

TEST_F(MapFixture, MissingMediaTypeNeedsQuestionMark)
{
    inputs.add({{NXMEDIA_TYPE_VIDEO, {1, 25}}});
    LogCapture log;
    EXPECT_EQ(option_map(&t.o, "map", "0:a"), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains(
        "Stream map '0:a' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n"));
    // The trailing '?' turns the same mismatch into a success with a log line, and no entry is
    // added.
    EXPECT_EQ(option_map(&t.o, "map", "0:a?"), 0);
    EXPECT_TRUE(log.contains("Stream map '0:a?' matches no streams; ignoring.\n"));
    EXPECT_EQ(t.o.nb_stream_maps, 0);
}

TEST_F(MapFixture, MapsMatchingStreamsInOrder)
{
    inputs.add({{NXMEDIA_TYPE_VIDEO, {1, 25}}});
    inputs.add({{NXMEDIA_TYPE_AUDIO, {1, 48000}},
                {NXMEDIA_TYPE_VIDEO, {1, 25}},
                {NXMEDIA_TYPE_AUDIO, {1, 44100}}});
    // File 1 has audio at indexes 0 and 2, so this one call adds two entries and skips the video
    // stream between them.
    EXPECT_EQ(option_map(&t.o, "map", "1:a"), 0);
    EXPECT_EQ(option_map(&t.o, "map", "0"), 0);
    // The last number counts within the media type: the first video stream of file 1 has index 1
    // in the file, hence the final entry {1, 1, 0}.
    EXPECT_EQ(option_map(&t.o, "map", "1:v:0"), 0);
    EXPECT_EQ(entries(), (Entries{{1, 0, 0}, {1, 2, 0}, {0, 0, 0}, {1, 1, 0}}));
    // A plain stream entry carries no group and no label, shown as -1 and null.
    EXPECT_EQ(t.o.stream_maps[0].group_index, -1);
    EXPECT_EQ(t.o.stream_maps[0].linklabel, nullptr);
}

TEST_F(MapFixture, DisablingMarksEarlierEntries)
{
    inputs.add({{NXMEDIA_TYPE_VIDEO, {1, 25}}, {NXMEDIA_TYPE_AUDIO, {1, 48000}}});
    LogCapture log;
    // Nothing mapped from the file yet: nothing to disable.
    EXPECT_EQ(option_map(&t.o, "map", "-0:a"), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Stream map '-0:a' matches no streams.\n"));
    EXPECT_EQ(option_map(&t.o, "map", "0"), 0);
    // Disabling sets the flag on the matching entry and does not remove it, so the list keeps its
    // length and order: {0, 1, 0} becomes {0, 1, 1}.
    EXPECT_EQ(option_map(&t.o, "map", "-0:a"), 0);
    EXPECT_EQ(entries(), (Entries{{0, 0, 0}, {0, 1, 1}}));
}

TEST_F(MapFixture, DiscardedStreamsAreNotMapped)
{
    inputs.add({{NXMEDIA_TYPE_VIDEO, {1, 25}}, {NXMEDIA_TYPE_AUDIO, {1, 48000}, NX_NOPTS_VALUE,
                                                NX_DISCARD_ALL}});
    LogCapture log;
    // The audio stream exists but is set to be discarded. That has its own message, so a user can
    // tell it from a stream that is not there.
    EXPECT_EQ(option_map(&t.o, "map", "0:a"), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Stream map '0:a' matches disabled streams.\n"
                             "To ignore this, add a trailing '?' to the map.\n"));
    // Mapping the whole file skips the discarded stream without an error, because the video stream
    // still matches.
    EXPECT_EQ(option_map(&t.o, "map", "0"), 0);
    EXPECT_EQ(entries(), (Entries{{0, 0, 0}}));
}

struct BadMapCase {
    const char *map;
    // Text that has to appear somewhere in the log, so it may be just the start of a longer
    // message.
    const char *message;
};

// MapFixture already derives from testing::Test. WithParamInterface adds just the parameter, where
// TestWithParam would bring in a second Test base.
class MapErrors : public MapFixture, public ::testing::WithParamInterface<BadMapCase> {};

TEST_P(MapErrors, AreReported)
{
    inputs.add({{NXMEDIA_TYPE_VIDEO, {1, 25}}});
    LogCapture log;
    EXPECT_EQ(option_map(&t.o, "map", GetParam().map), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains(GetParam().message)) << log.text();
    // A refused map must leave the list empty, with no half-filled entry.
    EXPECT_EQ(t.o.nb_stream_maps, 0);
}

// The single input has index 0, so 1 is out of range. In "-1:v" the '-' is taken as the disabling
// mark, which is why the message names file 1 and not -1.
INSTANTIATE_TEST_SUITE_P(
    Maps, MapErrors,
    ::testing::Values(BadMapCase{"1", "Invalid input file index: 1.\n"},
                      BadMapCase{"-1:v", "Invalid input file index: 1.\n"},
                      BadMapCase{"0:v:x", "Trailing garbage after stream specifier: x\n"},
                      BadMapCase{"0:a:v", "Invalid stream specifier: a:v\n"},
                      BadMapCase{"0:v:vpos:middle", "Invalid view position: middle"}),
    nxtest::NameFrom<&BadMapCase::map>{});

TEST_F(MapFixture, LabelsNameGraphOutputs)
{
    inputs.add({{NXMEDIA_TYPE_VIDEO, {1, 25}}, {NXMEDIA_TYPE_AUDIO, {1, 48000}}});
    // Brackets mark a graph output label and are not stored. No graph exists here, so the handler
    // accepts the name without looking for a match.
    EXPECT_EQ(option_map(&t.o, "map", "[out]"), 0);
    EXPECT_EQ(option_map(&t.o, "map", "[0:a:0]"), 0);
    EXPECT_EQ(option_map(&t.o, "map", "[5:v]"), 0);
    ASSERT_EQ(t.o.nb_stream_maps, 3);
    EXPECT_STREQ(t.o.stream_maps[0].linklabel, "out");
    EXPECT_EQ(t.o.stream_maps[0].group_index, -1);
    // A label that reads as an input stream records it too.
    EXPECT_STREQ(t.o.stream_maps[1].linklabel, "0:a:0");
    EXPECT_EQ(t.o.stream_maps[1].file_index, 0);
    EXPECT_EQ(t.o.stream_maps[1].stream_index, 0);
    // Input 5 does not exist: only the label.
    EXPECT_STREQ(t.o.stream_maps[2].linklabel, "5:v");
    EXPECT_EQ(t.o.stream_maps[2].file_index, 0);
    EXPECT_EQ(t.o.stream_maps[2].stream_index, 0);
}

TEST_F(MapFixture, ViewSpecifierIsKept)
{
    inputs.add({{NXMEDIA_TYPE_VIDEO, {1, 25}}});
    // "0:v" picks the stream and "vidx:1" after it picks a view by index. The view part is stored
    // in vs beside the stream entry.
    EXPECT_EQ(option_map(&t.o, "map", "0:v:vidx:1"), 0);
    ASSERT_EQ(t.o.nb_stream_maps, 1);
    EXPECT_EQ(t.o.stream_maps[0].vs.kind, VIEW_SPEC_INDEX);
    EXPECT_EQ(t.o.stream_maps[0].vs.val, 1u);
}

std::string list_value(const PerStreamOptionList &l)
{
    return l.nb_opt ? l.opt[l.nb_opt - 1].u.str : "<none>";
}

struct TargetCase {
    const char *target;
    const char *size;
    const char *rate;
    const char *pix_fmt;
    const char *format;
};

class KorvidOptTarget : public MapFixture, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(KorvidOptTarget, SetsFormatOptions)
{
    const TargetCase &c = GetParam();
    // The prefix names the norm, so these cases need no inputs and the fixture's list stays empty.
    EXPECT_EQ(option_target(&t.o, "target", c.target), 0);
    EXPECT_STREQ(t.o.f, c.format);
    EXPECT_EQ(list_value(t.o.s), c.size);
    EXPECT_EQ(list_value(t.o.r), c.rate);
    EXPECT_EQ(list_value(t.o.pix_fmt), c.pix_fmt);
}

// The prefix fixes the rate: 25 for pal, 30000/1001 for ntsc and 24000/1001 for film. For dv it
// also affects the pixel format, yuv411p against yuv420p. "dv50" changes that to yuv422p but still
// uses the "dv" format.
INSTANTIATE_TEST_SUITE_P(
    Targets, KorvidOptTarget,
    ::testing::Values(TargetCase{"pal-dvd", "720x576", "25", "yuv420p", "dvd"},
                      TargetCase{"ntsc-dvd", "720x480", "30000/1001", "yuv420p", "dvd"},
                      TargetCase{"pal-svcd", "480x576", "25", "yuv420p", "svcd"},
                      TargetCase{"ntsc-vcd", "352x240", "30000/1001", "<none>", "vcd"},
                      TargetCase{"ntsc-dv", "720x480", "30000/1001", "yuv411p", "dv"},
                      TargetCase{"pal-dv", "720x576", "25", "yuv420p", "dv"},
                      TargetCase{"film-dv50", "720x480", "24000/1001", "yuv422p", "dv"}),
    nxtest::NameFrom<&TargetCase::target>{});

TEST_F(MapFixture, TargetVcdCodecsAndPreload)
{
    EXPECT_EQ(option_target(&t.o, "target", "pal-vcd"), 0);
    // Video and audio codecs go into the one codec list as separate entries, told apart by the
    // specifiers "v" and "a".
    EXPECT_EQ(string_entries(t.o.codec), (std::vector<std::string>{"v=mpeg1video", "a=mp2"}));
    ASSERT_EQ(t.o.ar.nb_opt, 1);
    EXPECT_EQ(t.o.ar.opt[0].u.i, 44100);
    ASSERT_EQ(t.o.ac.nb_opt, 1);
    EXPECT_EQ(t.o.ac.opt[0].u.i, 2);
    EXPECT_FLOAT_EQ(t.o.muxpreload, 0.44f);
}

TEST_F(MapFixture, TargetNormFromOpenedVideo)
{
    inputs.add({{NXMEDIA_TYPE_AUDIO, {1, 25}}, {NXMEDIA_TYPE_VIDEO, {1, 25}}});
    LogCapture log;
    // Without a prefix the norm comes from the opened video: 1/25 inverts to 25 frames per second,
    // which means PAL and so 576 lines.
    EXPECT_EQ(option_target(&t.o, "target", "dvd"), 0);
    EXPECT_TRUE(log.contains("Assuming PAL for target.\n"));
    EXPECT_EQ(list_value(t.o.s), "720x576");
}

TEST_F(MapFixture, TargetNormFromNtscFilmRate)
{
    // 1001/24000 inverts to 24000/1001, about 23.976 frames per second. Detection reports this
    // film rate as NTSC, so "dv" gets the yuv411p of "ntsc-dv".
    inputs.add({{NXMEDIA_TYPE_VIDEO, {1001, 24000}}});
    LogCapture log;
    EXPECT_EQ(option_target(&t.o, "target", "dv"), 0);
    EXPECT_TRUE(log.contains("Assuming NTSC for target.\n"));
    EXPECT_EQ(list_value(t.o.pix_fmt), "yuv411p");
}

TEST_F(MapFixture, TargetWithoutNorm)
{
    // Exactly 30 frames per second is not 30000/1001, about 29.97, and 0/1 gives no usable rate.
    // Neither stream settles the norm.
    inputs.add({{NXMEDIA_TYPE_VIDEO, {1, 30}}, {NXMEDIA_TYPE_VIDEO, {0, 1}}});
    LogCapture log;
    EXPECT_EQ(option_target(&t.o, "target", "vcd"), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n"
                             "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n"
                             "or set a framerate with \"-r xxx\".\n"));
    // The norm is settled before any format is stored, so a failed call leaves the format null.
    EXPECT_EQ(t.o.f, nullptr);
}

TEST_F(MapFixture, UnknownTarget)
{
    LogCapture log;
    EXPECT_EQ(option_target(&t.o, "target", "pal-bluray"), NXERROR(EINVAL));
    // The norm prefix is cut off before the name is compared, so the message says "bluray" and not
    // "pal-bluray".
    EXPECT_TRUE(log.contains("Unknown target: bluray\n"));
}

} // namespace
