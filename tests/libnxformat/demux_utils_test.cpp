// Demux helpers: chapters, attached pictures, extradata, parameter-change
// side data, stream lookups and the play, pause and command pass-throughs.
#include "libnxformat/demux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libnxformat/internal.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "tests/libnxformat/mem_io.h"
#include "tests/support/log_capture.h"

namespace {

// Null when the chapter has no title entry. The result points into the chapter's dictionary, so
// read it again after the title has been replaced.
const char *title_of(const NXChapter *ch)
{
    const NXDictionaryEntry *e = nx_dict_get(ch->metadata, "title", nullptr, 0);
    return e ? e->value : nullptr;
}

// Value-initialised, so the callbacks are null: the pass-through tests use this format as a
// demuxer that implements neither play state nor commands.
const NXInputFormat plain_fmt = [] {
    NXInputFormat f{};
    f.name = "plain";
    return f;
}();

// Each test gets a fresh context, so stream and chapter counts start at zero. TearDown frees it
// after the test body's locals are gone, so a test that attaches a local format or I/O object has
// to detach it before returning.
class DemuxUtilsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s = nxformat_alloc_context();
        s->iformat = &plain_fmt; // an input: closing drops its packet queues
    }
    void TearDown() override { nx_format_free_context(s); }
    NXFormatContext *s = nullptr;
};

TEST_F(DemuxUtilsTest, ChaptersAppendWhileIdsIncreaseAndUpdateOtherwise)
{
    const NXRational tb = {1, 1000};
    NXChapter *c1 = kr_new_chapter(s, 1, tb, 0, 100, "one");
    NXChapter *c2 = kr_new_chapter(s, 2, tb, 100, 200, "two");
    NXChapter *c3 = kr_new_chapter(s, 3, tb, 200, 300, "three");
    ASSERT_TRUE(c1 && c2 && c3);
    EXPECT_EQ(s->nb_chapters, 3u);
    EXPECT_EQ(kr_fci(s)->chapter_ids_monotonic, 1);

    // Id 2 is not above the newest id, 3, so it cannot simply be appended. The existing chapter is
    // found and overwritten in place: same pointer, same count, new title, time base and range.
    NXChapter *again = kr_new_chapter(s, 2, {1, 90000}, 5, 6, "second");
    EXPECT_EQ(again, c2);
    EXPECT_EQ(s->nb_chapters, 3u);
    EXPECT_STREQ(title_of(c2), "second");
    EXPECT_EQ(c2->time_base.den, 90000);
    EXPECT_EQ(c2->start, 5);
    EXPECT_EQ(c2->end, 6);
    // An update leaves the ids in the order 1, 2, 3, so the flag stays set.
    EXPECT_EQ(kr_fci(s)->chapter_ids_monotonic, 1);

    // A lower id that does not exist yet is appended and ends the fast path.
    NXChapter *c0 = kr_new_chapter(s, 0, tb, 0, 1, nullptr);
    ASSERT_TRUE(c0);
    EXPECT_EQ(s->nb_chapters, 4u);
    EXPECT_EQ(kr_fci(s)->chapter_ids_monotonic, 0);
    EXPECT_EQ(title_of(c0), nullptr);
}

TEST_F(DemuxUtilsTest, ChapterEndBeforeStartIsRefused)
{
    // An end equal to the start is accepted, and an unknown end is exempt from the order check.
    // Only 10 to 9 is refused, and it adds nothing to the count.
    EXPECT_NE(kr_new_chapter(s, 1, {1, 1}, 10, 10, "same"), nullptr);
    EXPECT_NE(kr_new_chapter(s, 2, {1, 1}, 10, NX_NOPTS_VALUE, "open"), nullptr);
    LogCapture log;
    EXPECT_EQ(kr_new_chapter(s, 3, {1, 1}, 10, 9, "bad"), nullptr);
    EXPECT_EQ(log.text(), "Chapter end time 9 before start 10\n");
    EXPECT_EQ(s->nb_chapters, 2u);
}

TEST_F(DemuxUtilsTest, EmptyAttachedPicturesAreSkippedWithAWarning)
{
    // A new stream carries no picture data, so marking it as an attached picture gives the
    // size-zero case. Skipping it still counts as success: the call returns 0 and queues nothing.
    NXStream *st = nx_format_new_stream(s, nullptr);
    ASSERT_TRUE(st);
    st->disposition |= NX_DISPOSITION_ATTACHED_PIC;
    LogCapture log;
    EXPECT_EQ(kr_queue_stream_pictures(s), 0);
    EXPECT_EQ(log.text(), "Attached picture on stream 0 has invalid size, ignoring\n");
    EXPECT_EQ(kr_fci(s)->raw_packet_buffer.head, nullptr);
}

TEST_F(DemuxUtilsTest, AttachedPictureReadFromInputMakesAVideoStream)
{
    MemFile mem({1, 2, 3, 4, 5});
    // With a null stream and a null buffer the helper creates the stream itself and reads the 5
    // bytes from the input.
    ASSERT_EQ(kr_add_attached_pic(s, nullptr, mem.pb, nullptr, 5), 0);
    ASSERT_EQ(s->nb_streams, 1u);
    NXStream *st = s->streams[0];
    EXPECT_EQ(st->codecpar->codec_type, NXMEDIA_TYPE_VIDEO);
    EXPECT_TRUE(st->disposition & NX_DISPOSITION_ATTACHED_PIC);
    EXPECT_EQ(st->attached_pic.size, 5);
    EXPECT_TRUE(st->attached_pic.flags & NX_PKT_FLAG_KEY);
    ASSERT_EQ(kr_queue_stream_pictures(s), 0);
    ASSERT_NE(kr_fci(s)->raw_packet_buffer.head, nullptr);
    EXPECT_EQ(kr_fci(s)->raw_packet_buffer.head->pkt.size, 5);
    EXPECT_EQ(st->attached_pic.size, 5); // the stream keeps its own copy

    // A failed read removes the stream it created.
    MemFile empty;
    EXPECT_EQ(kr_add_attached_pic(s, nullptr, empty.pb, nullptr, 5), NXERROR_EOF);
    EXPECT_EQ(s->nb_streams, 1u);
}

TEST_F(DemuxUtilsTest, ExtradataReadFailureLeavesNone)
{
    // One parameter block serves all the reads, so the null pointer after the first failure also
    // shows that the bytes of the earlier success were dropped.
    NXCodecParameters *par = nx_codec_params_create();
    MemFile mem({9, 8, 7});
    EXPECT_EQ(kr_read_extradata(nullptr, par, mem.pb, 3), 3);
    EXPECT_EQ(par->extradata_size, 3);
    EXPECT_EQ(par->extradata[2], 7);
    MemFile short_mem({9}, false); // size unknown: the read itself fails
    LogCapture log;
    EXPECT_LT(kr_read_extradata(nullptr, par, short_mem.pb, 3), 0);
    EXPECT_EQ(par->extradata, nullptr);
    EXPECT_EQ(par->extradata_size, 0);
    EXPECT_EQ(log.text(), "Failed to read extradata of size 3\n");

    // A size beyond what the input holds is refused before anything is
    // allocated for it.
    MemFile small({1, 2, 3, 4});
    // Leaves 2 of the 4 bytes: a request for 3 is one too many, while 2 fits exactly and ends with
    // the value 4.
    nxio_skip(small.pb, 2);
    EXPECT_EQ(kr_read_extradata(nullptr, par, small.pb, 1 << 30), NXERROR_INVALIDDATA);
    EXPECT_EQ(par->extradata, nullptr);
    EXPECT_EQ(kr_read_extradata(nullptr, par, small.pb, 3), NXERROR_INVALIDDATA);
    EXPECT_EQ(kr_read_extradata(nullptr, par, small.pb, 2), 2);
    EXPECT_EQ(par->extradata[1], 4);
    nx_codec_params_destroy(&par);
}

// Field order 1 gets 81 bytes at widths 1920 and 1440, where the other orders tried get 97; 1280
// gets 89 for both orders tried. Width 720 has no parameter sets, yet the call returns 0 and
// leaves the extradata null.
TEST_F(DemuxUtilsTest, AvcIntraParameterSetsFollowWidthAndFieldOrder)
{
    struct Case {
        int width, field_order, size;
        uint8_t last;
    } cases[] = {
        {1920, 1, 81, 0xd0}, {1920, 2, 97, 0xd0}, {1440, 1, 81, 0x11}, {1440, 0, 97, 0x11},
        {1280, 1, 89, 0x11}, {1280, 3, 89, 0x11}, {960, 2, 81, 0x11},  {720, 1, 0, 0},
    };
    for (const Case &c : cases) {
        NXStream *st = nx_format_new_stream(s, nullptr);
        ASSERT_TRUE(st);
        st->codecpar->width = c.width;
        st->codecpar->field_order = c.field_order;
        ASSERT_EQ(kr_h264_intra_extradata(st), 0);
        ASSERT_EQ(st->codecpar->extradata_size, c.size) << c.width << " " << c.field_order;
        if (!c.size) {
            EXPECT_EQ(st->codecpar->extradata, nullptr);
            continue;
        }
        const uint8_t *d = st->codecpar->extradata;
        // A sequence parameter set, then a picture parameter set.
        EXPECT_EQ(NX_RB32(d), 1u);
        EXPECT_EQ(d[4], 0x67);
        // The picture parameter set takes the last 9 bytes: a 4-byte start code, the unit header
        // and 4 more. In an 81-byte block it starts at 72.
        const uint8_t *pps = d + c.size - 9;
        EXPECT_EQ(NX_RB32(pps), 1u) << c.width;
        EXPECT_EQ(pps[4] & 0x1f, 8);
        EXPECT_EQ(d[c.size - 1], c.last);
    }
}

// The record is a run of little-endian 32-bit words: flags, then the values they announce. Flag 4
// stands for the sample rate and 8 for the dimensions, so 44100 with height 576 gives 4 + 8 = 12
// and the words 12, 44100, 0, 576. One non-zero dimension brings in both.
TEST(ParamChange, RecordHoldsOnlyTheGivenValues)
{
    struct Case {
        int sample_rate, width, height;
        std::vector<uint32_t> words;
    } cases[] = {
        {48000, 0, 0, {4, 48000}},
        {0, 640, 480, {8, 640, 480}},
        {44100, 0, 576, {12, 44100, 0, 576}},
        {0, 0, 0, {0}},
    };
    for (const Case &c : cases) {
        NXPacket *pkt = nx_packet_create();
        ASSERT_EQ(kr_packet_add_param_change(pkt, 2, 3, c.sample_rate, c.width, c.height), 0);
        size_t size = 0;
        const uint8_t *p = nx_packet_side_data_get(pkt, NX_PKT_DATA_PARAM_CHANGE, &size);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(size, 4 * c.words.size());
        for (size_t i = 0; i < c.words.size(); i++)
            EXPECT_EQ(NX_RL32(p + 4 * i), c.words[i]) << i;
        nx_packet_destroy(&pkt);
    }
    EXPECT_EQ(kr_packet_add_param_change(nullptr, 0, 0, 48000, 0, 0), NXERROR(EINVAL));
}

TEST_F(DemuxUtilsTest, StreamLookupAndParsingMode)
{
    // The repeated id 7 shows that the lookup returns the first match, index 1; an id that is not
    // there gives -1.
    for (int id : {5, 7, 7}) {
        NXStream *st = nx_format_new_stream(s, nullptr);
        ASSERT_TRUE(st);
        st->id = id;
    }
    EXPECT_EQ(kr_stream_index_by_id(s, 7), 1);
    EXPECT_EQ(kr_stream_index_by_id(s, 5), 0);
    EXPECT_EQ(kr_stream_index_by_id(s, 9), -1);
    EXPECT_EQ(nx_stream_get_parser(s->streams[0]), nullptr);
    kr_stream_set_parsing_mode(s->streams[2], KR_STREAM_PARSE_HEADERS);
    EXPECT_EQ(kr_sti(s->streams[2])->need_parsing, KR_STREAM_PARSE_HEADERS);
}

// Play, pause and commands -------------------------------------------------

std::vector<int> play_states;
std::vector<std::pair<int, int>> commands;

// The result 100 + pause shows which layer answered and with which argument; io_pause uses 200 for
// the same purpose.
int record_play_state(NXFormatContext *, int pause)
{
    play_states.push_back(pause);
    return 100 + pause;
}

// One slot serves both directions: fetch is 0 for a posted command and 1 when the answer is
// wanted, and then data is the address of a pointer to fill in. The 7 shows that the result passes
// through unchanged.
int record_command(NXFormatContext *, int fetch, int id, void *data)
{
    commands.push_back({fetch, id});
    if (fetch)
        *static_cast<void **>(data) = &commands;
    return 7;
}

int io_pause(void *, int pause)
{
    return 200 + pause;
}

TEST_F(DemuxUtilsTest, PlayPauseGoToTheDemuxerThenTheIo)
{
    NXInputFormat with_slots{};
    with_slots.name = "slots";
    with_slots.read_play_state = record_play_state;
    with_slots.read_command = record_command;

    play_states.clear();
    s->iformat = &with_slots;
    EXPECT_EQ(nx_input_play(s), 100);
    EXPECT_EQ(nx_input_pause(s), 101);
    EXPECT_EQ(play_states, (std::vector<int>{0, 1}));

    s->iformat = &plain_fmt;
    EXPECT_EQ(nx_input_pause(s), NXERROR(ENOSYS));
    MemFile mem({0});
    s->pb = mem.pb;
    EXPECT_EQ(nx_input_pause(s), NXERROR(ENOSYS)); // the I/O layer has no pause either
    // plain_fmt has no play-state slot, so the I/O callback now gets the call; before this line
    // both layers lacked one, which gave ENOSYS.
    mem.pb->read_pause = io_pause;
    EXPECT_EQ(nx_input_play(s), 200);
    EXPECT_EQ(nx_input_pause(s), 201);
    // mem ends with the test body, before TearDown frees the context, so the pointer is cleared
    // first.
    s->pb = nullptr;
    s->iformat = &plain_fmt;
}

TEST_F(DemuxUtilsTest, CommandsGoToTheDemuxerOrAreNotImplemented)
{
    NXInputFormat with_slots{};
    with_slots.name = "slots";
    with_slots.read_command = record_command;

    commands.clear();
    s->iformat = &with_slots;
    EXPECT_EQ(nx_input_post_command(s, 3, nullptr), 7);
    void *answer = nullptr;
    EXPECT_EQ(nx_input_fetch_command_answer(s, 3, &answer), 7);
    EXPECT_EQ(answer, &commands);
    EXPECT_EQ(commands, (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}}));

    s->iformat = &plain_fmt;
    // -38 is the negated ENOSYS of Linux.
    EXPECT_EQ(nx_input_post_command(s, 3, nullptr), -38);
    EXPECT_EQ(nx_input_fetch_command_answer(s, 3, &answer), -38);
    s->iformat = &plain_fmt;
}

} // namespace
