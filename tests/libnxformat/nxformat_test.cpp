// Format contexts: option defaults, classes, streams, stream groups,
// programs, URLs and protocol lists.
#include "libnxformat/nxformat.h"

#include <gtest/gtest.h>

#include <cstring>

#include "libnxformat/internal.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"

namespace {

// Frees through nx_format_free_context, so a test left early by a failed ASSERT still releases its
// context.
struct ContextDeleter {
    void operator()(NXFormatContext *s) const { nx_format_free_context(s); }
};
using ContextPtr = std::unique_ptr<NXFormatContext, ContextDeleter>;

// File-wide because the callback receives nothing but the context. A test that reads it has to set
// it to zero first.
int deinit_calls;
void count_deinit(NXFormatContext *) { deinit_calls++; }
// Only the name and deinit are set; the other members are zero or null. Contexts store a pointer
// to it, so it has to outlive them.
const NXOutputFormat deinit_muxer = {.name = "deinit", .deinit = count_deinit};

} // namespace

TEST(FormatContext, OptionDefaults)
{
    ContextPtr s(nxformat_alloc_context());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->flags, NXFMT_FLAG_AUTO_BSF);
    EXPECT_EQ(s->probesize, 5000000);
    EXPECT_EQ(s->format_probesize, 1 << 20);
    EXPECT_EQ(s->max_delay, -1);
    EXPECT_EQ(s->max_streams, 1000);
    EXPECT_EQ(s->max_interleave_delta, 10000000);
    EXPECT_EQ(s->avoid_negative_ts, -1);
    EXPECT_EQ(s->flush_packets, -1);
    EXPECT_EQ(s->error_recognition, 1);
    EXPECT_EQ(s->correct_ts_overflow, 1u);
    EXPECT_EQ(s->max_probe_packets, 2500);
    EXPECT_EQ(s->start_time_realtime, NX_NOPTS_VALUE);
    EXPECT_STREQ(s->dump_separator, ", ");
    EXPECT_NE(s->io_open, nullptr);
    // 256 << 20 is 268,435,456 bytes, or 256 MiB.
    EXPECT_EQ(s->seek_hold, int64_t{256} << 20);

    int count = 0;
    // Null starts the walk, each call takes the option returned before it, and null ends it. The
    // total is exact, so adding or removing a context option means changing the number here.
    for (const NXOption *o = nullptr; (o = nx_opt_next(s.get(), o));)
        count++;
    EXPECT_EQ(count, 71);
    // The flags start as NXFMT_FLAG_AUTO_BSF alone. Adding one flag and removing that one has to
    // leave exactly NXFMT_FLAG_BITEXACT, so the equality check covers both signs.
    ASSERT_EQ(nx_opt_set(s.get(), "fflags", "+bitexact-autobsf", 0), 0);
    EXPECT_EQ(s->flags, NXFMT_FLAG_BITEXACT);
    // Options also take named constants: make_zero stores 2 over the default of -1, and
    // experimental below stores -2.
    ASSERT_EQ(nx_opt_set(s.get(), "avoid_negative_ts", "make_zero", 0), 0);
    EXPECT_EQ(s->avoid_negative_ts, 2);
    ASSERT_EQ(nx_opt_set(s.get(), "strict", "experimental", 0), 0);
    EXPECT_EQ(s->strict_std_compliance, -2);
}

TEST(FormatContext, ClassesAndItemNames)
{
    ContextPtr s(nxformat_alloc_context());
    const NXClass *cls = s->class_record;
    EXPECT_STREQ(cls->class_name, "NXFormatContext");
    // Three numbers packed into one integer: 3,932,160 + 6,656 + 101 = 3,938,917.
    EXPECT_EQ(cls->version, (60 << 16) | (26 << 8) | 101);
    // The item name is looked up in steps: the context's own name first, then the format's name,
    // then the class name. The checks go from the last fallback to the first choice, so each new
    // value has to override the one before.
    EXPECT_STREQ(cls->item_name(s.get()), "NXFormatContext");
    EXPECT_EQ(cls->get_category(s.get()), NX_CLASS_CATEGORY_MUXER);
    s->oformat = &deinit_muxer;
    EXPECT_STREQ(cls->item_name(s.get()), "deinit");
    s->name = nx_strdup("out#0");
    EXPECT_STREQ(cls->item_name(s.get()), "out#0");
    s->oformat = nullptr;

    // The cursor is shared with the loop below, which therefore goes on after nxio_class instead
    // of starting again.
    void *iter = nullptr;
    EXPECT_EQ(cls->child_class_iterate(&iter), &nxio_class);
    // Then the private classes of the registered formats, and the end.
    int children = 0;
    // The limit keeps an iterator that never returns null from hanging the test; the check after
    // the loop then fails at 1000.
    for (const NXClass *child; (child = cls->child_class_iterate(&iter)) && children < 1000;
         children++)
        EXPECT_TRUE(child->class_name);
    EXPECT_LT(children, 1000);

    int count = 0;
    NXStream *st = nx_format_new_stream(s.get(), nullptr);
    for (const NXOption *o = nullptr; (o = nx_opt_next(st, o));)
        count++;
    EXPECT_EQ(count, 28);
}

TEST(FormatContext, NewStreamDefaults)
{
    ContextPtr s(nxformat_alloc_context());
    NXStream *st = nx_format_new_stream(s.get(), nullptr);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->index, 0);
    EXPECT_EQ(st->start_time, NX_NOPTS_VALUE);
    EXPECT_EQ(st->duration, NX_NOPTS_VALUE);
    EXPECT_EQ(st->sample_aspect_ratio.den, 1);
    EXPECT_EQ(kr_sti(st)->cur_dts, NX_NOPTS_VALUE) << "output streams";
    EXPECT_EQ(kr_sti(st)->pts_buffer[16], NX_NOPTS_VALUE);
    EXPECT_EQ(kr_sti(st)->avctx, nullptr);
    EXPECT_EQ(kr_sti(st)->fmtctx, s.get());

    // Having an iformat is what gives a new stream the input defaults, so it is set before the
    // stream is created.
    static const NXInputFormat demuxer = {.name = "in"};
    ContextPtr in(nxformat_alloc_context());
    in->iformat = &demuxer;
    NXStream *ist = nx_format_new_stream(in.get(), nullptr);
    ASSERT_NE(ist, nullptr);
    EXPECT_EQ(ist->time_base.num, 1);
    EXPECT_EQ(ist->time_base.den, 90000);
    // At 90,000 ticks a second, 33 bits wrap after 8,589,934,592 / 90,000, about 95,444 seconds or
    // 26.5 hours.
    EXPECT_EQ(ist->pts_wrap_bits, 33);
    EXPECT_EQ(kr_sti(ist)->cur_dts, KR_RELATIVE_TS_BASE);
    ASSERT_NE(kr_sti(ist)->avctx, nullptr);
    EXPECT_EQ(kr_sti(ist)->info->fps_last_dts, NX_NOPTS_VALUE);
}

TEST(FormatContext, MaxStreamsRefusesTheFirstStream)
{
    ContextPtr s(nxformat_alloc_context());
    // With a limit of 0, the count of 0 streams has already reached it, so even the first stream
    // is refused and nothing is added.
    s->max_streams = 0;
    LogCapture log;
    EXPECT_EQ(nx_format_new_stream(s.get(), nullptr), nullptr);
    EXPECT_TRUE(log.contains("Number of streams exceeds max_streams parameter (0), see the "
                             "documentation if you wish to increase it\n"));
    EXPECT_EQ(s->nb_streams, 0u);
}

TEST(FormatContext, PtsInfo)
{
    ContextPtr s(nxformat_alloc_context());
    NXStream *st = nx_format_new_stream(s.get(), nullptr);
    LogCapture log;
    // 2/50 is reduced by its common factor 2 to 1/25 before it is stored.
    kr_set_pts_info(st, 64, 2, 50);
    EXPECT_EQ(st->time_base.num, 1);
    EXPECT_EQ(st->time_base.den, 25);
    EXPECT_TRUE(log.contains("st:0 removing common factor 2 from timebase"));
    // A zero numerator makes the whole call a no-op: the wrap bits stay at 64 instead of becoming
    // 33, and the time base stays 1/25.
    kr_set_pts_info(st, 33, 0, 1);
    EXPECT_TRUE(log.contains("Ignoring attempt to set invalid timebase 0/1 for st:0"));
    EXPECT_EQ(st->time_base.den, 25);
    EXPECT_EQ(st->pts_wrap_bits, 64);
}

TEST(FormatContext, ProgramsAndGroups)
{
    ContextPtr s(nxformat_alloc_context());
    nx_format_new_stream(s.get(), nullptr);
    nx_format_new_stream(s.get(), nullptr);
    NXProgram *p = nx_new_program(s.get(), 7);
    ASSERT_NE(p, nullptr);
    // Asking for an id already in use returns the existing program, not a second one.
    EXPECT_EQ(nx_new_program(s.get(), 7), p);
    EXPECT_EQ(p->discard, NX_DISCARD_NONE);
    EXPECT_EQ(p->pmt_version, -1);
    // Of these four additions just one counts: the repeat is dropped, program 8 does not exist,
    // and index 5 is beyond the two streams.
    nx_program_add_stream(s.get(), 7, 1);
    nx_program_add_stream(s.get(), 7, 1);
    nx_program_add_stream(s.get(), 8, 0);
    LogCapture log;
    nx_program_add_stream(s.get(), 7, 5);
    EXPECT_TRUE(log.contains("stream index 5 is not valid"));
    ASSERT_EQ(p->nb_stream_indexes, 1u);
    EXPECT_EQ(kr_find_program_from_stream(s.get(), nullptr, 1), p);
    // The search resumes after the program passed in, so callers can loop until null to find each
    // program holding a stream.
    EXPECT_EQ(kr_find_program_from_stream(s.get(), p, 1), nullptr);

    NXStreamGroup *g = nx_stream_group_create(s.get(), NX_STREAM_GROUP_PARAMS_TILE_GRID, nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->index, 0u);
    EXPECT_EQ(g->params.tile_grid->background[3], 0xff) << "opaque black";
    EXPECT_EQ(nx_stream_group_add_stream(g, s->streams[1]), 0);
    EXPECT_EQ(nx_stream_group_add_stream(g, s->streams[1]), NXERROR(EEXIST));
    // A group accepts only streams of its own context; one from elsewhere gives EINVAL, while a
    // repeat gives EEXIST.
    ContextPtr other(nxformat_alloc_context());
    NXStream *foreign = nx_format_new_stream(other.get(), nullptr);
    EXPECT_EQ(nx_stream_group_add_stream(g, foreign), NXERROR(EINVAL));
    EXPECT_EQ(nx_stream_group_create(s.get(), NX_STREAM_GROUP_PARAMS_NONE, nullptr), nullptr);
    EXPECT_STREQ(nx_stream_group_name(NX_STREAM_GROUP_PARAMS_LCEVC),
                 "LCEVC (Split video and enhancement)");

    // One dictionary serves two objects: video_size reaches the group's parameters and id reaches
    // the group itself. The caller still frees the dictionary.
    NXDictionary *opts = nullptr;
    nx_dict_set(&opts, "video_size", "640x480", 0);
    nx_dict_set(&opts, "id", "9", 0);
    NXStreamGroup *l = nx_stream_group_create(s.get(), NX_STREAM_GROUP_PARAMS_LCEVC, &opts);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->params.lcevc->width, 640);
    EXPECT_EQ(l->id, 9);
    nx_dict_free(&opts);
    // Two groups exist at this point, so removing the newer one leaves the tile grid group g,
    // which is used again below.
    kr_remove_stream_group(s.get(), l);
    EXPECT_EQ(s->nb_stream_groups, 1u);

    NXStreamGroup *iamf =
        nx_stream_group_create(s.get(), NX_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT, nullptr);
    ASSERT_NE(iamf, nullptr);
    EXPECT_NE(iamf->params.iamf_audio_element, nullptr);
    EXPECT_NE(nx_stream_group_create(s.get(), NX_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION,
                                     nullptr),
              nullptr);

    const NXClass *gcls = nx_stream_group_get_class();
    void *iter = nullptr;
    int classes = 0;
    while (gcls->child_class_iterate(&iter))
        classes++;
    EXPECT_EQ(classes, 4);
    EXPECT_EQ(gcls->child_next(g, nullptr), g->params.ptr);
}

TEST(FormatContext, CloneStream)
{
    ContextPtr s(nxformat_alloc_context());
    NXStream *src = nx_format_new_stream(s.get(), nullptr);
    // These values differ from a new stream's defaults, so finding them in the clone shows they
    // were copied.
    src->id = 33;
    src->time_base = NXRational{1, 1000};
    src->disposition = NX_DISPOSITION_DEFAULT;
    nx_dict_set(&src->metadata, "language", "eng", 0);
    src->codecpar->codec_id = NX_CODEC_ID_H264;
    ContextPtr dst(nxformat_alloc_context());
    NXStream *st = kr_stream_clone(dst.get(), src);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->id, 33);
    EXPECT_EQ(st->time_base.den, 1000);
    EXPECT_EQ(st->disposition, NX_DISPOSITION_DEFAULT);
    EXPECT_STREQ(nx_dict_get(st->metadata, "language", nullptr, 0)->value, "eng");
    EXPECT_EQ(st->codecpar->codec_id, NX_CODEC_ID_H264);
}

TEST(FormatContext, UrlsAndProtocolLists)
{
    ContextPtr s(nxformat_alloc_context());
    s->protocol_whitelist = nx_strdup("file,pipe");
    EXPECT_EQ(kr_format_check_set_url(s.get(), "file:a.mp4"), 0);
    EXPECT_STREQ(s->url, "file:a.mp4");
    LogCapture log;
    // A protocol missing from the whitelist is refused before the URL is accepted.
    EXPECT_EQ(kr_format_check_set_url(s.get(), "http://x/a.mp4"), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Protocol 'http' not on whitelist 'file,pipe'!"));
    // pipe is now on both lists, and the blacklist wins.
    s->protocol_blacklist = nx_strdup("pipe");
    EXPECT_EQ(kr_format_check_set_url(s.get(), "pipe:1"), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Protocol 'pipe' on blacklist 'pipe'!"));

    ContextPtr copy(nxformat_alloc_context());
    EXPECT_EQ(kr_copy_whiteblacklists(copy.get(), s.get()), 0);
    EXPECT_STREQ(copy->protocol_whitelist, "file,pipe");
    EXPECT_STREQ(copy->protocol_blacklist, "pipe");
    // A list that is unset in the source stays null in the copy.
    EXPECT_EQ(copy->codec_whitelist, nullptr);
}

TEST(FormatContext, FreeingAnUninitialisedOutputSkipsDeinit)
{
    deinit_calls = 0;
    // A plain pointer, because the context must be freed before the counter is checked. Its output
    // was never initialised, so the muxer's deinit must not run.
    NXFormatContext *s = nxformat_alloc_context();
    s->oformat = &deinit_muxer;
    nx_format_free_context(s);
    EXPECT_EQ(deinit_calls, 0);
    // Freeing null is allowed and does nothing.
    nx_format_free_context(nullptr);
}
