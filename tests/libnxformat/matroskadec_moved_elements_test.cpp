// Matroska Segments whose Tracks, Chapters or Info lie after the Clusters,
// where a SeekHead places them (the first one, or a second one that the
// first lists and that itself lies at the end), read in one pass: the
// packets, streams (their time bases too), duration, chapters, title and
// damage of the read from a seekable input. Each stands beside its twin whose element is not where the
// SeekHead says, which both reads name alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/support/log_capture.h"
#include "tests/support/param_name.h"

namespace {

using namespace ebml;

// A top-level element of the Segment, and those it lists when it is a
// SeekHead (by index; one past the last: the Segment's end).
struct TopElement {
    Bytes bytes;
    std::vector<std::pair<uint32_t, size_t>> lists;
};

// The Segment of the elements in their order, each SeekHead pointing
// where its elements lie (its size does not depend on the positions).
Bytes segment(std::vector<TopElement> elements)
{
    std::vector<uint64_t> at(elements.size() + 1, 0);
    for (int pass = 0; pass < 2; pass++) {
        for (size_t i = 0; i < elements.size(); i++) {
            if (elements[i].lists.empty())
                continue;
            Bytes entries;
            for (const auto &[id, to] : elements[i].lists)
                entries = cat({entries, seek_entry(id, at[to])});
            elements[i].bytes = el(MATROSKA_ID_SEEKHEAD, entries);
        }
        for (size_t i = 0; i < elements.size(); i++)
            at[i + 1] = at[i] + elements[i].bytes.size();
    }
    Bytes all;
    for (const TopElement &p : elements)
        all = cat({all, p.bytes});
    return file(all);
}

Bytes tracks()
{
    return el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_OPUS", audio(48000, 2)));
}

Bytes titled(uint64_t scale = 1000000)
{
    return info(scale, cat({str_el(MATROSKA_ID_TITLE, "late"), float_el(MATROSKA_ID_DURATION, 60.0)}));
}

Bytes chapters()
{
    return el(MATROSKA_ID_CHAPTERS,
              el(MATROSKA_ID_EDITIONENTRY,
                 el(MATROSKA_ID_CHAPTERATOM, cat({uint_el(MATROSKA_ID_CHAPTERUID, 7),
                                                  uint_el(MATROSKA_ID_CHAPTERTIMESTART, 20000000),
                                                  el(MATROSKA_ID_CHAPTERDISPLAY,
                                                     str_el(MATROSKA_ID_CHAPSTRING, "Two"))}))));
}

Bytes tags() { return el(MATROSKA_ID_TAGS, el(MATROSKA_ID_TAG, el(MATROSKA_ID_SIMPLETAG, Bytes{}))); }

TopElement element(const Bytes &b) { return {b, {}}; }

TopElement head(std::vector<std::pair<uint32_t, size_t>> lists) { return {Bytes{}, std::move(lists)}; }

// Three Clusters of a block each.
std::vector<TopElement> clusters()
{
    return {element(cluster(0, simple_block(1, 0, 0x80, filled(6, 0)))),
            element(cluster(20, simple_block(1, 0, 0x80, filled(6, 10)))),
            element(cluster(40, simple_block(1, 0, 0x80, filled(6, 20))))};
}

struct Row {
    const char *name;
    std::vector<TopElement> elements;
    const char *damage; // of both reads ("": none)
    unsigned chapters;
    const char *title;
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

std::vector<TopElement> with_clusters(std::vector<TopElement> before, std::vector<TopElement> after)
{
    for (TopElement &c : clusters())
        before.push_back(c);
    for (TopElement &p : after)
        before.push_back(p);
    return before;
}

constexpr const char *kInfoLost = "its Info element (the segment information) is lost: the timestamps were read "
                                  "with the default TimestampScale (1 ms), which may not be the file's";
constexpr const char *kNoTracks = "it has Clusters but no Tracks element: no block can be read";

const std::vector<Row> &rows()
{
    static const std::vector<Row> r = {
        // Tracks after the Clusters: held for.
        {"TracksAfterClusters",
         with_clusters({head({{MATROSKA_ID_TRACKS, 5}}), element(titled())}, {element(tracks())}),
         "", 0, "late"},
        // Listed where the Segment ends: not there from disk either.
        {"TracksListedPastTheEnd", with_clusters({head({{MATROSKA_ID_TRACKS, 5}}), element(titled())}, {}), kNoTracks,
         0, "late"},
        // The Info listed only in a second SeekHead at the end.
        {"InfoInSecondSeekHead",
         with_clusters({head({{MATROSKA_ID_SEEKHEAD, 6}}), element(tracks())}, {element(titled()),
                                                                            head({{MATROSKA_ID_INFO, 5}})}),
         "", 0, "late"},
        // The second SeekHead lists Tags: there is no Info.
        {"NoInfoInSecondSeekHead",
         with_clusters({head({{MATROSKA_ID_SEEKHEAD, 6}}), element(tracks())}, {element(tags()),
                                                                            head({{MATROSKA_ID_TAGS, 5}})}),
         kInfoLost, 0, ""},
        // The Info of a scale of its own (10 ms) after the Clusters, as a
        // title set in place leaves it: every block is timed by it.
        {"CoarseInfoAfterClusters",
         with_clusters({head({{MATROSKA_ID_INFO, 5}}), element(tracks())}, {element(titled(10000000))}), "", 0,
         "late"},
        {"CoarseInfoInSecondSeekHead",
         with_clusters({head({{MATROSKA_ID_SEEKHEAD, 6}}), element(tracks())},
                       {element(titled(10000000)), head({{MATROSKA_ID_INFO, 5}})}),
         "", 0, "late"},
        // Its twin with Tags where the Info is listed: lost from disk too.
        {"TagsWhereInfoIsListed",
         with_clusters({head({{MATROSKA_ID_INFO, 5}}), element(tracks())}, {element(tags())}), kInfoLost, 0, ""},
        // Chapters after the Clusters, with the Info that ends them listed
        // only in the second SeekHead after them.
        {"ChaptersAndInfoAfterClusters",
         with_clusters({head({{MATROSKA_ID_CHAPTERS, 5}, {MATROSKA_ID_SEEKHEAD, 7}}), element(tracks())},
                       {element(chapters()), element(titled()), head({{MATROSKA_ID_INFO, 6}})}),
         "", 1, "late"},
    };
    return r;
}

std::string damage(MkvInput &in)
{
    const char *d = nx_format_damage(in.s, nullptr);
    return d ? d : "";
}

std::string title(MkvInput &in)
{
    const NXDictionaryEntry *e = nx_dict_get(in.s->metadata, "title", nullptr, 0);
    return e ? e->value : "";
}

class MatroskaMovedElements : public ::testing::TestWithParam<Row> {};

TEST_P(MatroskaMovedElements, PipeReadsAsTheSeekableInput)
{
    const Row &r = GetParam();
    const Bytes bytes = segment(r.elements);
    LogCapture log;
    MkvInput disk(bytes, true);
    MkvInput pipe(bytes, false);
    ASSERT_EQ(disk.ret, 0);
    ASSERT_EQ(pipe.ret, 0) << log.text();
    EXPECT_EQ(pipe.s->nb_streams, disk.s->nb_streams);
    EXPECT_EQ(pipe.s->nb_chapters, r.chapters);
    EXPECT_EQ(disk.s->nb_chapters, r.chapters);
    int disk_end = 0, pipe_end = 0;
    const std::vector<MkvPacket> want = disk.packets(&disk_end);
    const std::vector<MkvPacket> got = pipe.packets(&pipe_end);
    EXPECT_EQ(pipe_end, disk_end);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(want.size(), *r.damage && r.damage == std::string(kNoTracks) ? 0u : 3u);
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].data, want[i].data);
        EXPECT_EQ(got[i].pts, want[i].pts);
    }
    for (unsigned i = 0; i < pipe.s->nb_streams && i < disk.s->nb_streams; i++) {
        EXPECT_EQ(pipe.s->streams[i]->time_base.num, disk.s->streams[i]->time_base.num);
        EXPECT_EQ(pipe.s->streams[i]->time_base.den, disk.s->streams[i]->time_base.den);
    }
    EXPECT_EQ(pipe.s->duration, disk.s->duration);
    EXPECT_EQ(damage(disk), r.damage);
    EXPECT_EQ(damage(pipe), r.damage) << log.text();
    EXPECT_EQ(title(pipe), r.title);
    EXPECT_EQ(title(disk), r.title);
}

INSTANTIATE_TEST_SUITE_P(Rows, MatroskaMovedElements, ::testing::ValuesIn(rows()),
                         nxtest::NameFrom<&Row::name>());

// The second SeekHead past what the input holds (16 bytes of Clusters): the
// Info is awaited wherever it comes. Of the default scale the blocks were
// timed right; of its own the read is refused at its end, nothing named as
// damage.
TEST(MatroskaMovedElementsPastTheHold, SecondSeekHeadLeavesTheInfoAwaited)
{
    for (const Row &r : rows()) {
        const std::string name = r.name;
        if (name != "InfoInSecondSeekHead" && name != "CoarseInfoInSecondSeekHead")
            continue;
        SCOPED_TRACE(name);
        const bool own_scale = name == "CoarseInfoInSecondSeekHead";
        const Bytes bytes = segment(r.elements);
        LogCapture log;
        MkvInput disk(bytes, true);
        MkvInput pipe(bytes, false, 16);
        ASSERT_EQ(pipe.ret, 0) << log.text();
        int disk_end = 0, pipe_end = 0;
        const std::vector<MkvPacket> want = disk.packets(&disk_end);
        const std::vector<MkvPacket> got = pipe.packets(&pipe_end);
        EXPECT_EQ(pipe_end, own_scale ? NXERROR(ESPIPE) : disk_end);
        ASSERT_EQ(got.size(), want.size());
        // In seconds: every block was timed before the Info came.
        const auto seconds = [](MkvInput &in, const MkvPacket &p) {
            return static_cast<double>(p.pts) * in.s->streams[0]->time_base.num / in.s->streams[0]->time_base.den;
        };
        for (size_t i = 1; i < got.size(); i++)
            EXPECT_EQ(seconds(pipe, got[i]) == seconds(disk, want[i]), !own_scale);
        EXPECT_EQ(log.text().find("The segment information (Info) of this file follows its media data") !=
                      std::string::npos,
                  own_scale)
            << log.text();
        EXPECT_EQ(damage(pipe), "");
        EXPECT_EQ(title(pipe), "late");
    }
}

} // namespace
