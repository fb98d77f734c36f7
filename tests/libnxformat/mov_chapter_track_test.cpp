// Chapters from QuickTime chapter tracks: the text samples of the track a
// "chap" reference names become chapters; a video chapter track gives its
// first frame as the attached picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxutil/dict.h"
#include "tests/libnxformat/mov_builder.h"
#include "tests/libnxformat/mov_frag_builder.h"
#include "tests/libnxformat/mov_input.h"
#include "tests/support/log_capture.h"

namespace {

using namespace movbuild;

struct Chapter {
    int64_t id, start, end;
    std::string title;
    bool operator==(const Chapter &o) const
    {
        return id == o.id && start == o.start && end == o.end && title == o.title;
    }
};

std::vector<Chapter> chapters_of(const NXFormatContext *s)
{
    std::vector<Chapter> out;
    for (unsigned i = 0; i < s->nb_chapters; i++) {
        const NXChapter *c = s->chapters[i];
        const NXDictionaryEntry *t = nx_dict_get(c->metadata, "title", nullptr, 0);
        out.push_back({c->id, c->start, c->end, t ? t->value : ""});
    }
    return out;
}

// A track of the given handler with samples of 1000 ticks at 1/1000 lying
// one after another from `offset`; `extra` goes into the trak after tkhd,
// and `description`, when given, is its stsd.
Bytes track(uint32_t id, const char *handler, const std::vector<Bytes> &samples, uint32_t offset,
            const Bytes &extra = {}, const Bytes &description = {})
{
    Table t;
    t.stts = {{static_cast<uint32_t>(samples.size()), 1000}};
    t.stsc = {{1, static_cast<uint32_t>(samples.size()), 1}};
    for (const Bytes &s : samples)
        t.sizes.push_back(static_cast<uint32_t>(s.size()));
    t.chunks = {offset};
    const uint32_t duration = static_cast<uint32_t>(samples.size()) * 1000;
    const Bytes entries = description.empty() ? plain_stsd(handler) : description;
    return box("trak", cat({tkhd(id, 0, 0), extra,
                            box("mdia", cat({mdhd(1000, duration), hdlr(handler),
                                             box("minf", stbl(entries, t))}))}));
}

// A video track whose "chap" reference names track `chapter_id`, and the
// chapter track 2 of the given handler with the given samples.
Bytes movie(const char *chapter_handler, const std::vector<Bytes> &chapter_samples,
            uint32_t chapter_id = 2)
{
    const Bytes head = ftyp("qt  ");
    Bytes mdat_payload = {9, 9, 9, 9};
    for (const Bytes &s : chapter_samples)
        mdat_payload.insert(mdat_payload.end(), s.begin(), s.end());
    const auto base = static_cast<uint32_t>(head.size() + 8);
    Bytes chap;
    put32(chap, chapter_id);
    const Bytes video = track(1, "vide", {{9, 9, 9, 9}}, base, box("tref", box("chap", chap)));
    const Bytes text = track(2, chapter_handler, chapter_samples, base + 4);
    return cat({head, box("mdat", mdat_payload), box("moov", cat({mvhd(1000, 4000), video, text}))});
}

// The same movie with its index first, as a pipe can read it: the media
// data, the video's sample and then the chapter samples, follows the moov
// after `gap` bytes of padding.
Bytes movie_index_first(const std::vector<Bytes> &chapter_samples, uint32_t gap = 0,
                        const char *chapter_handler = "text")
{
    const Bytes head = ftyp("qt  ");
    Bytes mdat_payload(gap, 0);
    mdat_payload.insert(mdat_payload.end(), {9, 9, 9, 9});
    for (const Bytes &s : chapter_samples)
        mdat_payload.insert(mdat_payload.end(), s.begin(), s.end());
    auto moov = [&](uint32_t base) {
        Bytes chap;
        put32(chap, 2);
        const Bytes video = track(1, "vide", {{9, 9, 9, 9}}, base, box("tref", box("chap", chap)));
        const Bytes text = track(2, chapter_handler, chapter_samples, base + 4);
        return box("moov", cat({mvhd(1000, 4000), video, text}));
    };
    // The offsets do not change the index's size.
    const auto base = static_cast<uint32_t>(head.size() + moov(0).size() + 8 + gap);
    return cat({head, moov(base), box("mdat", mdat_payload)});
}

Bytes text_sample(const std::string &s)
{
    Bytes b(2 + s.size());
    b[0] = static_cast<uint8_t>(s.size() >> 8);
    b[1] = static_cast<uint8_t>(s.size());
    std::copy(s.begin(), s.end(), b.begin() + 2);
    return b;
}

} // namespace

TEST(MovChapterTrack, TextSamplesBecomeChapters)
{
    // The length counts the byte-order mark; what follows the text (here a
    // stray character, as in a style record) is not part of the title.
    const Bytes utf16 = {0, 8, 0xFE, 0xFF, 0, 'T', 0, 'w', 0, 'o', 0, 'X'};
    const Bytes utf16le = {0, 6, 0xFF, 0xFE, 'N', 0, 'o', 0, 'Y', 0};
    const Bytes too_long = {0, 50, 'x'};
    MovInput in(movie("text", {text_sample("Intro"), utf16, text_sample("Hi"), utf16le,
                               too_long}));
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(chapters_of(in.s), (std::vector<Chapter>{{0, 0, 1000, "Intro"},
                                                      {1, 1000, 2000, "Two"},
                                                      {2, 2000, 3000, "Hi"},
                                                      {3, 3000, 4000, "No"}}));
    // The text track read as chapters is no stream of the file: a copy
    // would carry it beside the chapters it writes again.
    ASSERT_EQ(in.s->nb_streams, 1u);
    EXPECT_EQ(in.s->streams[0]->codecpar->codec_type, NXMEDIA_TYPE_VIDEO);
    EXPECT_EQ(in.s->streams[0]->index, 0);
}

// An enhancement track (lvc1) whose base is the chapter text track: the
// group made for them goes with the text track (a group that counts its
// streams by place describes nothing without it), and the streams after
// it move down.
TEST(MovChapterTrack, ChapterTrackTakenOutLeavesTheGroupsThatListIt)
{
    const Bytes head = ftyp("qt  ");
    const auto base = static_cast<uint32_t>(head.size() + 8);
    Bytes chap, sbas;
    put32(chap, 2);
    put32(sbas, 2);
    const Bytes video = track(1, "vide", {{9, 9, 9, 9}}, base, box("tref", box("chap", chap)));
    const Bytes text = track(2, "text", {text_sample("Intro")}, base + 4);
    const Bytes enhancement = track(3, "vide", {{8, 8, 8, 8}}, base + 11,
                                    box("tref", box("sbas", sbas)),
                                    stsd({visual_entry("lvc1", 64, 64)}));
    const Bytes payload = cat({{9, 9, 9, 9}, text_sample("Intro"), {8, 8, 8, 8}});
    MovInput in(cat({head, box("mdat", payload),
                     box("moov", cat({mvhd(1000, 1000), video, text, enhancement}))}));
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(chapters_of(in.s), (std::vector<Chapter>{{0, 0, 1000, "Intro"}}));
    ASSERT_EQ(in.s->nb_streams, 2u);
    EXPECT_EQ(in.s->nb_stream_groups, 0u);
    for (unsigned i = 0; i < in.s->nb_stream_groups; i++)
        for (unsigned j = 0; j < in.s->stream_groups[i]->nb_streams; j++)
            EXPECT_NE(std::find(in.s->streams, in.s->streams + in.s->nb_streams,
                                in.s->stream_groups[i]->streams[j]),
                      in.s->streams + in.s->nb_streams);
    const NXStream *st = in.s->streams[1];
    EXPECT_EQ(st->codecpar->codec_id, NX_CODEC_ID_LCEVC);
    EXPECT_EQ(st->index, 1);
    std::vector<std::pair<int, Bytes>> got;
    for (const Packet &p : read_packets(in.s))
        got.emplace_back(p.stream, p.data);
    EXPECT_EQ(got, (std::vector<std::pair<int, Bytes>>{{0, {9, 9, 9, 9}}, {1, {8, 8, 8, 8}}}));
}

TEST(MovChapterTrack, LongTitlesKeepTheirLengthAndIgnoreChaptersTurnsThemOff)
{
    // An 8-bit title of three or more characters is read up to its zero.
    Bytes sample = text_sample("Chapter One");
    sample.push_back(0);
    {
        MovInput in(movie("text", {sample}));
        ASSERT_EQ(in.ret, 0);
        EXPECT_EQ(chapters_of(in.s), (std::vector<Chapter>{{0, 0, 1000, "Chapter One"}}));
    }
    MovInput in(movie("text", {sample}), true, {{"ignore_chapters", "1"}});
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(in.s->nb_chapters, 0u);
}

TEST(MovChapterTrack, MissingChapterTrackIsReported)
{
    LogCapture log;
    MovInput in(movie("text", {text_sample("A")}, 9));
    ASSERT_EQ(in.ret, 0);
    EXPECT_TRUE(log.contains("Referenced QT chapter track not found\n"));
    EXPECT_EQ(in.s->nb_chapters, 0u);
}

TEST(MovChapterTrack, VideoChapterTrackGivesItsFirstFrameAsPicture)
{
    MovInput in(movie("vide", {{1, 2, 3}, {4, 5, 6}}));
    ASSERT_EQ(in.ret, 0);
    const NXStream *st = in.s->streams[1];
    EXPECT_TRUE(st->disposition & NX_DISPOSITION_ATTACHED_PIC);
    EXPECT_TRUE(st->disposition & NX_DISPOSITION_TIMED_THUMBNAILS);
    ASSERT_EQ(st->attached_pic.size, 3);
    EXPECT_EQ(Bytes(st->attached_pic.data, st->attached_pic.data + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(in.s->nb_chapters, 0u);
}

// Read forward only, the titles that follow the index are read as from a
// file, the track is no stream either, and the media is read from its
// start; titles farther than the input holds are named and left.
TEST(MovChapterTrack, InputReadForwardOnlyReadsTheTitlesAhead)
{
    const std::vector<Bytes> titles = {text_sample("Intro"), text_sample("Middle")};
    const std::vector<Chapter> want = {{0, 0, 1000, "Intro"}, {1, 1000, 2000, "Middle"}};
    for (const bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seekable" : "read forward only");
        LogCapture log;
        MovInput in(movie_index_first(titles), seekable);
        ASSERT_EQ(in.ret, 0);
        EXPECT_EQ(chapters_of(in.s), want);
        ASSERT_EQ(in.s->nb_streams, 1u);
        NXPacket *pkt = nx_packet_create();
        int packets = 0;
        while (nx_read_frame(in.s, pkt) >= 0) {
            EXPECT_EQ(pkt->stream_index, 0);
            EXPECT_EQ(Bytes(pkt->data, pkt->data + pkt->size), (Bytes{9, 9, 9, 9}));
            packets++;
            nx_packet_clear(pkt);
        }
        nx_packet_destroy(&pkt);
        EXPECT_EQ(packets, 1);
        EXPECT_FALSE(log.contains("chapter"));
    }

    LogCapture log;
    MovInput in(movie_index_first(titles, 70000), false, {{"seek_hold", "65536"}});
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(in.s->nb_chapters, 0u);
    EXPECT_EQ(in.s->nb_streams, 1u);
    EXPECT_TRUE(log.contains("The chapter track (track 2) lies farther into the media than"));
    NXPacket *pkt = nx_packet_create();
    EXPECT_EQ(nx_read_frame(in.s, pkt), 0);
    EXPECT_EQ(pkt->size, 4);
    nx_packet_destroy(&pkt);
}

// A video chapter track is a stream from disk, its first frame its
// picture; read forward only it stays one, its picture read when the
// first frame lies within what the input holds, whatever lies beyond.
struct VideoChapterRow {
    const char *name;
    uint32_t gap;
    std::vector<Bytes> samples;
    bool picture_ahead; // the picture is read forward only too
};

class MovVideoChapterTrack : public ::testing::TestWithParam<VideoChapterRow> {};

TEST_P(MovVideoChapterTrack, StaysAStreamReadForwardOnly)
{
    const VideoChapterRow &row = GetParam();
    const Bytes file = movie_index_first(row.samples, row.gap, "vide");
    const std::map<std::string, std::string> hold = {{"seek_hold", "65536"}};
    MovInput disk(file, true, hold);
    ASSERT_EQ(disk.ret, 0);
    ASSERT_EQ(disk.s->nb_streams, 2u);
    ASSERT_EQ(disk.s->streams[1]->attached_pic.size, 3);

    LogCapture log;
    MovInput pipe(file, false, hold);
    ASSERT_EQ(pipe.ret, 0);
    ASSERT_EQ(pipe.s->nb_streams, 2u);
    const NXStream *st = pipe.s->streams[1];
    EXPECT_EQ(st->codecpar->codec_type, NXMEDIA_TYPE_VIDEO);
    EXPECT_EQ(st->index, 1);
    EXPECT_EQ(pipe.s->nb_chapters, 0u);
    if (row.picture_ahead) {
        EXPECT_EQ(st->disposition, disk.s->streams[1]->disposition);
        ASSERT_EQ(st->attached_pic.size, 3);
        EXPECT_EQ(Bytes(st->attached_pic.data, st->attached_pic.data + 3), (Bytes{1, 2, 3}));
        EXPECT_FALSE(log.contains("chapter track"));
    } else {
        EXPECT_EQ(st->attached_pic.size, 0);
        EXPECT_TRUE(log.contains("The chapter track (track 2) lies farther into the media than "
                                 "the 0.0625 MiB an input that cannot seek holds (-seek_hold): "
                                 "its first frame is not given as its picture"));
    }
    // Both tracks' samples come as from disk.
    std::vector<std::pair<int, Bytes>> got, want;
    for (const Packet &p : read_packets(pipe.s))
        got.emplace_back(p.stream, p.data);
    for (const Packet &p : read_packets(disk.s))
        want.emplace_back(p.stream, p.data);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), row.samples.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MovVideoChapterTrack,
    ::testing::Values(VideoChapterRow{"Near", 0, {{1, 2, 3}, {4, 5, 6}}, true},
                      VideoChapterRow{"LastFrameBeyondTheHold", 0, {{1, 2, 3}, Bytes(70000, 7)},
                                      true},
                      VideoChapterRow{"BeyondTheHold", 70000, {{1, 2, 3}, {4, 5, 6}}, false}),
    [](const ::testing::TestParamInfo<VideoChapterRow> &info) {
        return std::string(info.param.name);
    });

// The chapter text track taken out of the streams, with streams after it:
// a subtitle track, covers from the item list. Each later stream moves
// down an index, and so does everything that names it: the cover's packet
// (read before the chapter track goes) reaches its own stream, and the
// subtitle's samples theirs, from disk as through a pipe.
namespace {

struct AfterChaptersRow {
    const char *name;
    bool subtitle;  // a subtitle track after the chapter track
    int covers;     // pictures in the item list
    bool seekable;
};

void PrintTo(const AfterChaptersRow &r, std::ostream *os)
{
    *os << r.name;
}

// A 3GPP timed-text sample description: the reserved bytes, the data
// reference, and a default box and style left zero.
Bytes tx3g_stsd()
{
    Bytes p(6, 0);
    put16(p, 1);
    p.insert(p.end(), 36, 0);
    return stsd({box("tx3g", p)});
}

Bytes cover_item(const std::vector<Bytes> &pictures)
{
    Bytes items;
    for (const Bytes &pic : pictures) {
        Bytes d;
        put32(d, pic[0] == 0x89 ? 14 : 13);
        put32(d, 0);
        items = cat({items, box("data", cat({d, pic}))});
    }
    return box("udta", box("meta", cat({full(0, {}), hdlr("mdir"), box("ilst", box("covr", items))})));
}

class MovAfterChapterTrack : public ::testing::TestWithParam<AfterChaptersRow> {};

TEST_P(MovAfterChapterTrack, LaterStreamsKeepTheirPackets)
{
    const AfterChaptersRow &row = GetParam();
    const std::vector<Bytes> pictures = {{0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0, 0, 1},
                                         {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 2}};
    const std::vector<Bytes> covers(pictures.begin(), pictures.begin() + row.covers);
    const Bytes head = ftyp("M4A ");
    const Bytes audio_sample = {9, 9, 9, 9}, cue = text_sample("Hello");
    const Bytes payload = cat({audio_sample, text_sample("Intro"), cue});
    auto moov = [&](uint32_t base) {
        Bytes chap;
        put32(chap, 2);
        Bytes tracks = cat({track(1, "soun", {audio_sample}, base, box("tref", box("chap", chap))),
                            track(2, "text", {text_sample("Intro")}, base + 4)});
        if (row.subtitle)
            tracks = cat({tracks, track(3, "sbtl", {cue}, base + 4 + 7, {}, tx3g_stsd())});
        return box("moov", cat({mvhd(1000, 1000), tracks, covers.empty() ? Bytes{} : cover_item(covers)}));
    };
    const auto base = static_cast<uint32_t>(head.size() + moov(0).size() + 8);
    MovInput in(cat({head, moov(base), box("mdat", payload)}), row.seekable);
    ASSERT_EQ(in.ret, 0);
    EXPECT_EQ(chapters_of(in.s), (std::vector<Chapter>{{0, 0, 1000, "Intro"}}));

    std::vector<NXMediaType> want_types = {NXMEDIA_TYPE_AUDIO};
    std::vector<std::pair<int, Bytes>> want = {{0, audio_sample}};
    if (row.subtitle) {
        want.emplace_back(static_cast<int>(want_types.size()), cue);
        want_types.push_back(NXMEDIA_TYPE_SUBTITLE);
    }
    const int first_cover = static_cast<int>(want_types.size());
    for (const Bytes &pic : covers) {
        want.emplace_back(static_cast<int>(want_types.size()), pic);
        want_types.push_back(NXMEDIA_TYPE_VIDEO);
    }
    ASSERT_EQ(in.s->nb_streams, want_types.size());
    for (unsigned i = 0; i < in.s->nb_streams; i++) {
        const NXStream *st = in.s->streams[i];
        EXPECT_EQ(st->index, static_cast<int>(i));
        EXPECT_EQ(st->codecpar->codec_type, want_types[i]) << "stream " << i;
        if (st->disposition & NX_DISPOSITION_ATTACHED_PIC)
            EXPECT_EQ(st->attached_pic.stream_index, static_cast<int>(i)) << "the picture of stream " << i;
        else
            EXPECT_LT(static_cast<int>(i), first_cover);
    }

    // The pictures come first, as the reader queues them; then the samples.
    std::vector<std::pair<int, Bytes>> got;
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(in.s, pkt) >= 0) {
        got.emplace_back(pkt->stream_index, Bytes(pkt->data, pkt->data + pkt->size));
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MovAfterChapterTrack,
    ::testing::Values(AfterChaptersRow{"NothingAfter", false, 0, true},
                      AfterChaptersRow{"Cover", false, 1, true},
                      AfterChaptersRow{"TwoCovers", false, 2, true},
                      AfterChaptersRow{"TwoCoversForwardOnly", false, 2, false},
                      AfterChaptersRow{"Subtitle", true, 0, true},
                      AfterChaptersRow{"SubtitleForwardOnly", true, 0, false},
                      AfterChaptersRow{"SubtitleAndCover", true, 1, true},
                      AfterChaptersRow{"SubtitleAndTwoCoversForwardOnly", true, 2, false}),
    [](const ::testing::TestParamInfo<AfterChaptersRow> &info) { return std::string(info.param.name); });

} // namespace
