// Output metadata, chapters, programs and dispositions over fake inputs and
// a fake output file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krtools/korvid.h"
#include "tests/krtools/korvid_opt_fixture.h"
#include "tests/krtools/korvid_meta_fixture.h"
#include "tests/support/log_capture.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"

namespace {

std::string meta(const NXDictionary *m, const char *key)
{
    const NXDictionaryEntry *e = nx_dict_get(m, key, nullptr, 0);
    return e ? e->value : "<none>";
}

// Flags of 0 replace an existing value. The assertion returns from this helper alone, so after a
// failed set the calling test is marked failed but runs on.
void set(NXDictionary **m, const char *key, const char *value)
{
    ASSERT_GE(nx_dict_set(m, key, value, 0), 0);
}

// The command line's output group, ending with an output URL.
std::vector<std::string> out_args(std::vector<std::string> a)
{
    // The vector is taken by value, so appending the URL leaves the argument lists in the case
    // tables unchanged.
    a.push_back("out.mp4");
    return a;
}

// An input with a video and two audio streams, global and stream metadata.
InputFile *add_tagged_input(FakeInputs &in, const char *title)
{
    // The order is fixed: stream 0 is the video and streams 1 and 2 are the audio ones.
    // Expectations such as "eng" on stream 1 and "fra" on stream 2 depend on it, as do specifiers
    // like s:a:1, which means stream 2 here.
    InputFile *f = in.add({{NXMEDIA_TYPE_VIDEO, {1, 25}},
                           {NXMEDIA_TYPE_AUDIO, {1, 48000}},
                           {NXMEDIA_TYPE_AUDIO, {1, 48000}}});
    set(&f->ctx->metadata, "title", title);
    set(&f->ctx->metadata, "creation_time", "2020-01-01");
    set(&f->ctx->metadata, "company_name", "c");
    set(&f->ctx->metadata, "product_name", "p");
    set(&f->ctx->metadata, "product_version", "v");
    set(&f->ctx->metadata, "duration", "100");
    set(&f->streams[0]->st->metadata, "handler", "video handler");
    set(&f->streams[1]->st->metadata, "language", "eng");
    set(&f->streams[2]->st->metadata, "language", "fra");
    return f;
}

// Output streams fed by every stream of f, in order.
void map_all(FakeOutput &out, InputFile *f)
{
    // On an output that has no streams yet, output stream i is fed by input stream i, so the tests
    // can use one index for both sides.
    for (int i = 0; i < f->nb_streams; i++)
        out.add((NXMediaType)f->streams[i]->st->codecpar->codec_type, f->streams[i], true);
}

} // namespace

TEST(MetadataSpec, ParsesTypesIndicesAndStreamSpecifiers)
{
    struct Case {
        const char *text;
        char type;
        int index;
        const char *stream_spec;
    };
    // An index is read after a colon and nowhere else: "c:3" gives 3 but "c3" gives 0. The number
    // may be hexadecimal, so "p:0x10" gives 16. For 's' the text after the colon is kept whole as
    // the stream specifier and the index stays 0.
    const Case cases[] = {
        {"", 'g', 0, ""},     {"g", 'g', 0, ""},       {"gx", 'g', 0, ""},
        {"s", 's', 0, ""},    {"s:a:1", 's', 0, "a:1"}, {"c:3", 'c', 3, ""},
        {"c", 'c', 0, ""},    {"c3", 'c', 0, ""},      {"p:0x10", 'p', 16, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The outputs are reset for each case, so a value left by the previous one cannot satisfy
        // the checks. The specifier starts as an empty string, so cases that want "" hold whether
        // or not the parser writes to it.
        char type = 0;
        int index = 0;
        const char *spec = "";
        ASSERT_EQ(metadata_spec_parse(nullptr, c.text, &type, &index, &spec), 0);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(index, c.index);
        EXPECT_STREQ(spec, c.stream_spec);
    }

    // An unknown type letter is reported as the type itself. After a valid 's', the text that
    // should have begun with a colon is reported instead, so "sa" complains about "a".
    const std::pair<const char *, const char *> bad[] = {
        {"x", "Invalid metadata type x.\n"},
        {"sa", "Invalid metadata specifier a.\n"},
    };
    for (const auto &b : bad) {
        // A new capture per case keeps an earlier message out of the exact text comparison.
        LogCapture log;
        char type;
        int index = 0;
        const char *spec = "";
        EXPECT_EQ(metadata_spec_parse(nullptr, b.first, &type, &index, &spec), NXERROR(EINVAL));
        EXPECT_EQ(log.text(), b.second);
    }
}

TEST(OutputMetaCopy, CopiesFirstInputAndStreamMetadataByDefault)
{
    FakeInputs in;
    InputFile *f0 = add_tagged_input(in, "first");
    add_tagged_input(in, "second");
    FakeOutput out;
    map_all(out, f0);
    set(&out.of.ctx->metadata, "title", "kept");
    set(&out.of.streams[1]->st->metadata, "encoder", "Nxcd x");
    set(&out.of.streams[1]->st->metadata, "language", "deu");

    // With nothing but the URL on the command line, no option directs the copying and the
    // automatic copies apply.
    CommandLine cl(out_args({}));
    ASSERT_EQ(cl.parse(), 0);
    ASSERT_EQ(output_meta_copy(&out.of, &cl.o), 0);

    // Input 0 has the title "first", but "kept" was set on the output before the copy and stays.
    const NXDictionary *g = out.of.ctx->metadata;
    EXPECT_EQ(meta(g, "title"), "kept");
    // Without a recording time the duration still holds.
    EXPECT_EQ(meta(g, "duration"), "100");
    // The input carries all four of these keys, so their absence shows that the automatic copy
    // filters them out rather than finding nothing to copy.
    for (const char *k : {"creation_time", "company_name", "product_name", "product_version"})
        EXPECT_EQ(meta(g, k), "<none>") << k;

    EXPECT_EQ(meta(out.of.streams[0]->st->metadata, "handler"), "video handler");
    // Copies never overwrite what the stream already has.
    EXPECT_EQ(meta(out.of.streams[1]->st->metadata, "encoder"), "Nxcd x");
    // Input stream 1 says "eng" while the output was preset to "deu", so the preset wins. Stream 2
    // had no preset and takes "fra" from its source.
    EXPECT_EQ(meta(out.of.streams[1]->st->metadata, "language"), "deu");
    EXPECT_EQ(meta(out.of.streams[2]->st->metadata, "language"), "fra");
}

TEST(OutputMetaCopy, RecordingTimeDropsDuration)
{
    FakeInputs in;
    add_tagged_input(in, "t");
    FakeOutput out;
    // The value is in microseconds, so this limits the output to 5 seconds.
    out.of.recording_time = 5000000;
    CommandLine cl(out_args({}));
    ASSERT_EQ(cl.parse(), 0);
    ASSERT_EQ(output_meta_copy(&out.of, &cl.o), 0);
    EXPECT_EQ(meta(out.of.ctx->metadata, "title"), "t");
    // The input's duration of "100" describes the whole input and is left out once a recording
    // time is set, while the title next to it is still copied.
    EXPECT_EQ(meta(out.of.ctx->metadata, "duration"), "<none>");
}

TEST(OutputMetaCopy, MapMetadataDirectsCopiesAndSwitchesAutomaticOnesOff)
{
    // The source keys are chosen so that the place where a value turns up tells which copy ran. In
    // the input, "handler" exists on the video stream alone, so finding it globally means a stream
    // was copied to the file level; "in" on an audio stream means the reverse.
    struct Expect {
        std::string global_title;
        std::string global_handler;
        std::string a1_title; // output stream 1 (audio)
        std::string v_handler;
        std::string a2_language;
        std::string chapter_title;
    };
    struct Case {
        std::vector<std::string> args;
        Expect want;
    };
    // A map switches off automatic copies of the kinds it names, on either side. "0:s:v" to the
    // file level names both global and stream, so both automatic copies stop, while chapter titles
    // still arrive. In the last case the first map brings "fra" to output stream 2, the second
    // offers "eng" and is ignored, and the global title is still copied because no map names the
    // global kind.
    const Case cases[] = {
        // Nothing at all is copied, not even chapter titles.
        {{"-map_metadata", "-1"}, {"<none>", "<none>", "<none>", "<none>", "<none>", "<none>"}},
        // Into every audio stream; the global and stream copies stop.
        {{"-map_metadata:s:a", "0:g"},
         {"<none>", "<none>", "in", "<none>", "<none>", "ch0"}},
        // The first video stream's tags become global; stream copies stop.
        {{"-map_metadata", "0:s:v"},
         {"<none>", "video handler", "<none>", "<none>", "<none>", "ch0"}},
        // From a chapter: the chapters' own metadata is not copied then,
        // and the global copy stops.
        {{"-map_metadata", "0:c:0"},
         {"ch0", "<none>", "<none>", "video handler", "fra", "<none>"}},
        // Later maps do not overwrite earlier ones.
        {{"-map_metadata:s:a:1", "0:s:a:1", "-map_metadata:s:a:1", "0:s:a:0"},
         {"in", "<none>", "<none>", "<none>", "fra", "ch0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        FakeInputs in;
        InputFile *f = add_tagged_input(in, "in");
        // One chapter from 0 to 1000 in milliseconds, titled "ch0". It serves both as a source for
        // 0:c:0 and as the probe for the automatic chapter copy.
        kr_new_chapter(f->ctx, 1, NXRational{1, 1000}, 0, 1000, "ch0");
        FakeOutput out;
        map_all(out, f);
        CommandLine cl(out_args(c.args));
        ASSERT_EQ(cl.parse(), 0);
        ASSERT_EQ(output_meta_copy(&out.of, &cl.o), 0);

        const NXDictionary *g = out.of.ctx->metadata;
        EXPECT_EQ(meta(g, "title"), c.want.global_title);
        EXPECT_EQ(meta(g, "handler"), c.want.global_handler);
        EXPECT_EQ(meta(out.of.streams[1]->st->metadata, "title"), c.want.a1_title);
        EXPECT_EQ(meta(out.of.streams[0]->st->metadata, "handler"), c.want.v_handler);
        EXPECT_EQ(meta(out.of.streams[2]->st->metadata, "language"), c.want.a2_language);
        // The chapter itself is copied in all the cases, even with -1; what the maps change is
        // whether its metadata comes along. The count is asserted first because the next line
        // indexes the array.
        ASSERT_EQ(out.of.ctx->nb_chapters, 1u);
        EXPECT_EQ(meta(out.of.ctx->chapters[0]->metadata, "title"), c.want.chapter_title);
    }
}

TEST(OutputMetaCopy, MapMetadataErrors)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    // The input has one chapter, no programs and no data stream, so chapter 3, program 0 and the
    // specifier "d" have nothing to refer to. File index 2 is out of range because a single input
    // was added.
    const Case cases[] = {
        {{"-map_metadata", "2:g"}, "Invalid input file index 2 while processing metadata maps\n"},
        {{"-map_metadata", "0:c:3"}, "Invalid chapter index 3 while processing metadata maps.\n"},
        {{"-map_metadata", "0:p:0"}, "Invalid program index 0 while processing metadata maps.\n"},
        // Output chapters are copied after the maps run.
        {{"-map_metadata:c:0", "0:g"},
         "Invalid chapter index 0 while processing metadata maps.\n"},
        {{"-map_metadata", "0:s:d"}, "Stream specifier d does not match  any streams.\n"},
        {{"-map_metadata", "0:x"}, "Invalid metadata type x.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1]);
        FakeInputs in;
        InputFile *f = add_tagged_input(in, "in");
        kr_new_chapter(f->ctx, 1, NXRational{1, 1000}, 0, 1000, "ch0");
        FakeOutput out;
        CommandLine cl(out_args(c.args));
        // Parsing succeeds for all of these: the map arguments are examined when the copy runs,
        // not when the options are read.
        ASSERT_EQ(cl.parse(), 0);
        // The capture starts after parsing, so the compared text comes from the copy step alone.
        LogCapture log(NX_LOG_WARNING);
        EXPECT_EQ(output_meta_copy(&out.of, &cl.o), NXERROR(EINVAL));
        EXPECT_EQ(log.text(), c.message);
    }
}

TEST(OutputChapters, CutToTheOutputsStartAndRecordingTime)
{
    FakeInputs in;
    InputFile *f = in.add({{NXMEDIA_TYPE_VIDEO, {1, 25}}});
    // Ends before the start, overlaps the start, inside, after the end.
    add_chapters(f->ctx, {{0, 8}, {5, 15}, {20, 35}, {40, 50}});
    FakeOutput out;
    // Both values are in microseconds, giving a window from 10 s to 30 s of the input, while the
    // chapters above are given in seconds.
    out.of.start_time = 10000000;
    out.of.recording_time = 20000000;
    CommandLine cl(out_args({}));
    ASSERT_EQ(cl.parse(), 0);
    ASSERT_EQ(output_meta_copy(&out.of, &cl.o), 0);

    // Chapter 0-8 ends before 10 s and 40-50 starts after 30 s, so both go. 5-15 shifts to -5 to 5
    // and is cut to 0 to 5 s. 20-35 shifts to 10 to 25 and is cut at the recording time to 10 to
    // 20 s. Results are in milliseconds, as the time base check confirms.
    ASSERT_EQ(out.of.ctx->nb_chapters, 2u);
    const NXChapter *a = out.of.ctx->chapters[0];
    const NXChapter *b = out.of.ctx->chapters[1];
    EXPECT_EQ(a->id, 1);
    EXPECT_EQ(a->start, 0);
    EXPECT_EQ(a->end, 5000);
    EXPECT_EQ(b->start, 10000);
    EXPECT_EQ(b->end, 20000);
    EXPECT_EQ(b->time_base.den, 1000);
}

TEST(OutputChapters, ChoiceOfInput)
{
    struct Case {
        std::vector<std::string> args;
        int ret;
        int nb_chapters;
        const char *message;
    };
    // Naming input 0, which has no chapters, yields none: an explicit choice does not fall back to
    // the next input that has some. -1 turns chapter copying off, and an index past the two inputs
    // is an error.
    const Case cases[] = {
        // The first input with chapters is the second one.
        {{}, 0, 3, ""},
        {{"-map_chapters", "0"}, 0, 0, ""},
        {{"-map_chapters", "1"}, 0, 3, ""},
        {{"-map_chapters", "-1"}, 0, 0, ""},
        {{"-map_chapters", "5"}, NXERROR(EINVAL), 0,
         "Invalid input file index 5 in chapter mapping.\n"},
    };
    for (const Case &c : cases) {
        // The automatic case has no arguments, so the second one may not be read there.
        SCOPED_TRACE(c.args.empty() ? "auto" : c.args[1]);
        FakeInputs in;
        in.add({{NXMEDIA_TYPE_VIDEO, {1, 25}}});
        InputFile *f = in.add({{NXMEDIA_TYPE_VIDEO, {1, 25}}});
        add_chapters(f->ctx, {{0, 1}, {1, 2}, {2, 3}});
        FakeOutput out;
        CommandLine cl(out_args(c.args));
        ASSERT_EQ(cl.parse(), 0);
        LogCapture log(NX_LOG_WARNING);
        EXPECT_EQ(output_meta_copy(&out.of, &cl.o), c.ret);
        // This is checked after a failure too, where no chapter may have been added. The cast
        // avoids comparing signed with unsigned.
        EXPECT_EQ((int)out.of.ctx->nb_chapters, c.nb_chapters);
        EXPECT_EQ(log.text(), c.message);
    }
}

TEST(OutputChapters, ExtremeTimesDoNotWrap)
{
    FakeInputs in;
    InputFile *f = in.add({{NXMEDIA_TYPE_VIDEO, {1, 25}}});
    // These bounds are in whole seconds, close to both ends of the 64-bit range, so a plain
    // conversion to microseconds or subtraction of the 10 s start could overflow. The minimum is
    // raised by one so that it differs from INT64_MIN itself.
    kr_new_chapter(f->ctx, 0, NXRational{1, 1}, INT64_MIN + 1, INT64_MAX, nullptr);
    FakeOutput out;
    out.of.start_time = 10000000;
    out.of.recording_time = 20000000;
    CommandLine cl(out_args({}));
    ASSERT_EQ(cl.parse(), 0);
    ASSERT_EQ(output_meta_copy(&out.of, &cl.o), 0);
    ASSERT_EQ(out.of.ctx->nb_chapters, 1u);
    EXPECT_EQ(out.of.ctx->chapters[0]->start, 0);
    // The chapter covers the whole window, so it becomes 0 to 20. The unit is still seconds
    // because the chapter's 1/1 time base is kept.
    EXPECT_EQ(out.of.ctx->chapters[0]->end, 20);
}

TEST(OutputPrograms, CreatesProgramsWithTitlesAndStreams)
{
    FakeInputs in;
    FakeOutput out;
    // The two streams get indexes 0 and 1, the numbers that the st= keys below refer to.
    out.add(NXMEDIA_TYPE_VIDEO);
    out.add(NXMEDIA_TYPE_AUDIO);
    // A program value is a colon-separated list of key=value pairs, and st may be repeated, adding
    // one stream index each time. Stream 1 is put in both programs to show that membership is not
    // exclusive.
    CommandLine cl(out_args({"-program", "program_num=7:title=Main:st=0:st=1", "-program",
                             "st=1"}));
    ASSERT_EQ(cl.parse(), 0);
    ASSERT_EQ(output_programs_create(&out.of, &cl.o), 0);

    ASSERT_EQ(out.of.ctx->nb_programs, 2u);
    const NXProgram *p = out.of.ctx->programs[0];
    EXPECT_EQ(p->id, 7);
    EXPECT_EQ(meta(p->metadata, "title"), "Main");
    ASSERT_EQ(p->nb_stream_indexes, 2u);
    EXPECT_EQ(p->stream_index[0], 0u);
    EXPECT_EQ(p->stream_index[1], 1u);
    // Without program_num the id is the value's position, counted from 1.
    const NXProgram *q = out.of.ctx->programs[1];
    EXPECT_EQ(q->id, 2);
    EXPECT_EQ(meta(q->metadata, "title"), "<none>");
    ASSERT_EQ(q->nb_stream_indexes, 1u);
    EXPECT_EQ(q->stream_index[0], 1u);
}

TEST(OutputPrograms, UnknownKeyFails)
{
    FakeInputs in;
    FakeOutput out;
    out.add(NXMEDIA_TYPE_VIDEO);
    // The unknown key sits between two valid ones, so the failure cannot come from the first or
    // last pair alone.
    CommandLine cl(out_args({"-program", "title=x:foo=1:st=0"}));
    ASSERT_EQ(cl.parse(), 0);
    LogCapture log(NX_LOG_WARNING);
    EXPECT_EQ(output_programs_create(&out.of, &cl.o), NXERROR(EINVAL));
    EXPECT_EQ(log.text(), "Unknown program key foo.\n");
}

TEST(OutputMetaSet, SetsOverwritesAndDeletes)
{
    FakeInputs in;
    FakeOutput out;
    out.add(NXMEDIA_TYPE_VIDEO);
    out.add(NXMEDIA_TYPE_AUDIO);
    out.add(NXMEDIA_TYPE_AUDIO);
    add_chapters(out.of.ctx, {{0, 1}, {1, 2}});
    // The program's id is 3 while the command line addresses it as p:0, so the specifier is
    // matched against the position and not the id.
    nx_new_program(out.of.ctx, 3);
    set(&out.of.ctx->metadata, "title", "from input");
    set(&out.of.ctx->metadata, "comment", "drop me");
    set(&out.of.streams[1]->st->metadata, "language", "und");

    // Entries apply in command line order and overwrite. "eng" goes to both audio streams, then
    // a:1 replaces it with "fra" on the second; in the opposite order both would end as "eng". The
    // last pair is split at its first '=', giving key "eq" and value "a=b".
    CommandLine cl(out_args({"-metadata", "title=New", "-metadata", "comment=", "-metadata:s:a",
                             "language=eng", "-metadata:s:a:1", "language=fra", "-metadata:c:1",
                             "title=Two", "-metadata:p:0", "service=S", "-metadata",
                             "eq=a=b"}));
    ASSERT_EQ(cl.parse(), 0);
    ASSERT_EQ(output_meta_set(&out.of, &cl.o), 0);

    EXPECT_EQ(meta(out.of.ctx->metadata, "title"), "New");
    // An empty value after '=' removes the key instead of storing an empty string.
    EXPECT_EQ(meta(out.of.ctx->metadata, "comment"), "<none>");
    EXPECT_EQ(meta(out.of.ctx->metadata, "eq"), "a=b");
    EXPECT_EQ(meta(out.of.streams[0]->st->metadata, "language"), "<none>");
    EXPECT_EQ(meta(out.of.streams[1]->st->metadata, "language"), "eng");
    EXPECT_EQ(meta(out.of.streams[2]->st->metadata, "language"), "fra");
    EXPECT_EQ(meta(out.of.ctx->chapters[1]->metadata, "title"), "Two");
    EXPECT_EQ(meta(out.of.ctx->chapters[0]->metadata, "title"), "<none>");
    EXPECT_EQ(meta(out.of.ctx->programs[0]->metadata, "service"), "S");
}

TEST(OutputMetaSet, Errors)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    // The output has chapters at positions 0 and 1 and one program at position 0. Its id is 1, yet
    // p:1 is refused, because positions are what counts. A negative index is rejected just like
    // one past the end.
    const Case cases[] = {
        {{"-metadata", "title"}, "No '=' character in metadata string title.\n"},
        {{"-metadata:c:3", "a=b"}, "Invalid chapter index 3 in metadata specifier.\n"},
        {{"-metadata:c:-1", "a=b"}, "Invalid chapter index -1 in metadata specifier.\n"},
        {{"-metadata:p:1", "a=b"}, "Invalid program index 1 in metadata specifier.\n"},
        {{"-metadata:q", "a=b"}, "Invalid metadata type q.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        FakeInputs in;
        FakeOutput out;
        out.add(NXMEDIA_TYPE_VIDEO);
        add_chapters(out.of.ctx, {{0, 1}, {1, 2}});
        nx_new_program(out.of.ctx, 1);
        CommandLine cl(out_args(c.args));
        ASSERT_EQ(cl.parse(), 0);
        LogCapture log(NX_LOG_WARNING);
        EXPECT_EQ(output_meta_set(&out.of, &cl.o), NXERROR(EINVAL));
        EXPECT_EQ(log.text(), c.message);
    }
}

TEST(OutputDispositions, DefaultsChosenOrGiven)
{
    // Short names keep the flag table below readable; 0 means no flags.
    const int D = NX_DISPOSITION_DEFAULT;
    const int C = NX_DISPOSITION_COMMENT;
    const int P = NX_DISPOSITION_ATTACHED_PIC;
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // Input dispositions of: video, attached picture, audio, audio,
        // subtitle.
        std::vector<int> in;
        std::vector<int> want;
    };
    // In the automatic case the attached picture counts towards the number of video streams but
    // cannot be chosen, so stream 0 gets the default. The comment flag does not keep the first
    // audio stream from being chosen. Choices are made per type: a copied audio default leaves the
    // video choice alone. One given disposition turns the choice off for all types, so the video
    // ends with 0. "+forced-comment" adds one flag and clears the other.
    const Case cases[] = {
        // One default per type that has several streams; a lone subtitle
        // stream and the attached picture get none.
        {"automatic", {}, {0, P, C, 0, 0}, {D, P, C | D, 0, 0}},
        // A default copied from the input suppresses the choice.
        {"copied default", {}, {0, P, 0, D, 0}, {D, P, 0, D, 0}},
        // Given values replace the copied flags of their streams only.
        {"given", {"-disposition:a:1", "default"}, {0, P, C, 0, 0}, {0, P, C, D, 0}},
        {"flags", {"-disposition:a:0", "+forced-comment"}, {0, P, C, 0, 0},
         {0, P, NX_DISPOSITION_FORCED, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeInputs in;
        InputFile *f = in.add({{NXMEDIA_TYPE_VIDEO, {1, 25}},
                               {NXMEDIA_TYPE_VIDEO, {1, 25}},
                               {NXMEDIA_TYPE_AUDIO, {1, 48000}},
                               {NXMEDIA_TYPE_AUDIO, {1, 48000}},
                               {NXMEDIA_TYPE_SUBTITLE, {1, 1000}}});
        for (size_t i = 0; i < c.in.size(); i++)
            f->streams[i]->st->disposition = c.in[i];
        FakeOutput out;
        map_all(out, f);
        CommandLine cl(out_args(c.args));
        ASSERT_EQ(cl.parse(), 0);
        ASSERT_EQ(output_dispositions_set(&out.of, &cl.o), 0);
        // All flags are gathered first so that a mismatch prints the whole row and not a single
        // stream.
        std::vector<int> got;
        for (int i = 0; i < out.of.nb_streams; i++)
            got.push_back(out.of.streams[i]->st->disposition);
        EXPECT_EQ(got, c.want);
    }
}

TEST(OutputDispositions, BadValueFails)
{
    FakeInputs in;
    FakeOutput out;
    out.add(NXMEDIA_TYPE_VIDEO);
    CommandLine cl(out_args({"-disposition", "nonsense"}));
    ASSERT_EQ(cl.parse(), 0);
    LogCapture log;
    // Any negative result is accepted here; the exact code and the message are not pinned down.
    EXPECT_LT(output_dispositions_set(&out.of, &cl.o), 0);
}

namespace {

// The answer is the same for any key, so all metadata of this format counts as writable until the
// trailer.
int written_at_trailer(const NXFormatContext *, const char *, int)
{
    return NXFMT_METADATA_AT_TRAILER;
}

} // namespace

// Keys an input meets after the set-up, carried into an output that writes
// its metadata at the trailer: each is copied once where the input keeps
// it, and once into the replay of the output's steps, however many there
// are (the twin has one key; before, every replay step copied them twice).
TEST(OutputLateMeta, LateKeysCopiedOnceKeptAndOnceReplayed)
{
    // One key and 3000 keys run the same steps, so the counter check at the end would catch a copy
    // count that grows faster than the number of keys.
    for (const int keys : {1, 3000}) {
        SCOPED_TRACE(keys);
        FakeInputs in;
        InputFile *f = in.add({{NXMEDIA_TYPE_AUDIO, {1, 48000}}});
        set(&f->ctx->metadata, "title", "set up");
        FakeOutput out;
        out.add(NXMEDIA_TYPE_AUDIO, f->streams[0]);
        NXOutputFormat fmt{};
        fmt.name = "trailer";
        fmt.metadata_written = written_at_trailer;
        out.of.ctx->oformat = &fmt;
        // The plan has to be recorded before the late keys arrive, because output_late_meta_apply
        // replays the recorded steps. The copy on the next line performs the set-up itself,
        // bringing "title" to the output.
        ASSERT_EQ(meta_plan_copy(&out.of, 0, 'g', 0, f->ctx->metadata, 'g', 0, NX_DICT_NO_OVERWRITE), 0);
        ASSERT_EQ(nx_dict_copy(&out.of.ctx->metadata, f->ctx->metadata, NX_DICT_NO_OVERWRITE), 0);
        for (int i = 0; i < keys; i++)
            set(&f->ctx->metadata, ("KEY" + std::to_string(i)).c_str(), "late");
        // This flag announces the late keys on the input. The input is updated first and the
        // output second, since the replay draws on what the update has kept.
        f->ctx->event_flags |= NXFMT_EVENT_FLAG_METADATA_LATE;
        ASSERT_EQ(input_late_meta_update(f), 0);
        ASSERT_EQ(output_late_meta_apply(&out.of), 0);
        EXPECT_EQ(nx_dict_count(out.of.ctx->metadata), keys + 1);
        EXPECT_EQ(meta(out.of.ctx->metadata, ("KEY" + std::to_string(keys - 1)).c_str()), "late");
        // The input then holds the title and the late keys, and each entry is copied twice in
        // total: with one key that is 2 * 2 = 4, with 3000 keys 2 * 3001 = 6002.
        EXPECT_EQ(input_late_meta_entries_copied(f), 2 * (uint64_t)(keys + 1));
        // fmt is declared after out and so is destroyed before it. Clearing the pointer keeps the
        // output's destructor from seeing a format that no longer exists.
        out.of.ctx->oformat = nullptr;
    }
}
