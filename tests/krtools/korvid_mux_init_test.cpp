// Opening transcoder outputs over fake inputs and muxers: time limits,
// stream choice with and without -map, attachments, per-stream values,
// stream copy parameters and the sync queues.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "korvid_output_fixture.h"
#include "libnxutil/dict.h"
#include "libnxutil/intreadwrite.h"

namespace {

using outfix::InStream;
using outfix::OutputSetupTest;

// Each test describes its inputs as lists of InStream, passes them with a command line to open(),
// and then reads the result from out(), sources() or a LogCapture. The suites are aliases of one
// fixture, so they differ only in name, except GraphOutputs, which derives from it and plants a
// filter graph before the output opens. A test that opens more than once calls TearDown() and
// SetUp() by hand in between, and the last SetUp() is matched by the TearDown() that gtest runs
// itself. Two tests in AutoMapping and ExplicitMapping do the steps of opening one at a time,
// because they must change an input stream after the input is open and before the output is.
const InStream kVideo{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_RAWVIDEO, 640, 480};
// Tests that need another size, channel count, disposition or tag change a copy; the shared
// constants stay const, so no case can alter the input of the next.
const InStream kAudio{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE, 0, 0, 2};

using TimeLimits = OutputSetupTest;

TEST_F(TimeLimits, StopTimeBeforeStartFails)
{
    LogCapture log;
    // The limits contradict each other: stopping at 20 s with a start at 30 s would give a length
    // of -10 s, which is refused instead of being held at zero.
    EXPECT_EQ(open({{kVideo}}, {"-c", "copy", "-ss", "30", "-to", "20"}), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("-to value smaller than -ss; aborting.\n"));
}

TEST_F(TimeLimits, RecordingTimeFromLimits)
{
    struct Case {
        std::vector<std::string> args;
        int64_t recording_time;
        bool warns;
    };
    // Times are in microseconds. With -t 10 and -to 20 the -t value wins and gives 10000000; -ss 5
    // with -to 12 leaves 12 - 5 = 7 s; -to alone counts from zero; with no limit the value is
    // INT64_MAX.
    const Case cases[] = {
        {{"-t", "10", "-to", "20"}, 10000000, true},
        {{"-ss", "5", "-to", "12"}, 7000000, false},
        {{"-to", "3"}, 3000000, false},
        {{}, INT64_MAX, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "none" : c.args[0] + " " + c.args[1]);
        // gtest has already set the fixture up once, so even the first case tears that down and
        // starts afresh. Without this pair a second open() would run on top of the files left by
        // the case before.
        TearDown();
        SetUp();
        // Made anew for each case, so the warning of the first case cannot satisfy or spoil the
        // check in a later one.
        LogCapture log;
        std::vector<std::string> args = {"-c", "copy"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(open({{kVideo}}, args), 0);
        EXPECT_EQ(out()->recording_time, c.recording_time);
        // "No limit" is written differently in the two places: INT64_MAX in recording_time, but 0
        // in the muxer context's duration.
        EXPECT_EQ(out()->ctx->duration, c.recording_time == INT64_MAX ? 0 : c.recording_time);
        EXPECT_EQ(log.contains("-t and -to cannot be used together; using -t.\n"), c.warns);
    }
}

TEST_F(TimeLimits, HugeMuxDelayIsHeldAtTheTop)
{
    // Both options are given in seconds and stored in microseconds. 1e12 s would be 1e18, far
    // beyond an int, so max_delay stops at INT_MAX; 2.5 s fits and becomes the string "2500000" in
    // the options dictionary.
    ASSERT_EQ(open({{kVideo}}, {"-c", "copy", "-muxdelay", "1e12", "-muxpreload", "2.5"}), 0);
    EXPECT_EQ(out()->ctx->max_delay, INT_MAX);
    const NXDictionaryEntry *e = nx_dict_get(out()->opts, "preload", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "2500000");
}

using FileSetup = OutputSetupTest;

TEST_F(FileSetup, NamesAndRegistersTheFile)
{
    ASSERT_EQ(open({{kVideo, kAudio}}, {"-c", "copy"}), 0);
    OutputFile *of = out();
    // The names carry the file index and the format, then for streams a type letter, file:stream
    // and "copy" in the place of an encoder. They turn up in log messages, so a change of pattern
    // is visible to users.
    EXPECT_STREQ(of->name, "out#0/tmux");
    EXPECT_STREQ(of->url, "out.tm");
    ASSERT_EQ(of->nb_streams, 2);
    EXPECT_STREQ(of->streams[0]->name, "vost#0:0/copy");
    EXPECT_STREQ(of->streams[1]->name, "aost#0:1/copy");
    // The link to the scheduler is checked in both directions: entry 1 of the file's table gives
    // 1, and stream 1 holds 1 as its own sch_idx. An attachment has -1 there instead, as
    // FileBecomesExtradata shows.
    ASSERT_EQ(of->nb_sch_stream_idx, 2);
    EXPECT_EQ(of->sch_stream_idx[1], 1u);
    EXPECT_EQ(of->streams[1]->sch_idx, 1);
}

TEST_F(FileSetup, BitexactFromFormatFlags)
{
    // The flag is given as a format option, not as a setting of the output file, so this checks
    // that it is read back from the format flags into the file's own field.
    ASSERT_EQ(open({{kVideo}}, {"-c", "copy", "-fflags", "+bitexact"}), 0);
    EXPECT_EQ(out()->bitexact, 1);
}

TEST_F(FileSetup, AudioOnlyInputToImageSequenceHasNoStream)
{
    LogCapture log;
    // No -map is given, so streams are chosen automatically, and nothing is taken from an input
    // that has only audio. An output left with no streams is an error, not an empty success.
    EXPECT_EQ(open({{kAudio}}, {}, "out%03d.jpg"), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Output file does not contain any stream\n"));
}

TEST_F(FileSetup, ImageSequenceNeedsNumberPattern)
{
    LogCapture log;
    // The format is forced with -f, so the fixed name "out.jpg" reaches a muxer that needs one
    // name per image. A name such as out%03d.jpg has the pattern that is asked for.
    EXPECT_EQ(open({{kVideo}}, {"-c", "copy", "-f", "imgseq"}, "out.jpg"), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Output filename 'out.jpg' does not contain a numeric pattern "
                             "like '%d', which is required by output format 'imgseq'.\n"));
}

TEST_F(FileSetup, OpensItsOwnFileAndRefusesToOverwrite)
{
    // mkdtemp() replaces the X characters in place, so the template must be a writable array and
    // not a string literal.
    char dir[] = "/tmp/korvid_outXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/out.tf";

    ASSERT_EQ(open({{kVideo}}, {"-c", "copy", "-f", "tfile"}, path), 0);
    EXPECT_NE(out()->ctx->pb, nullptr);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);

    // Freed before its header was written: the file this run created is
    // gone again.
    TearDown();
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // A file that exists: with -n the second opening stops quietly.
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // A fresh fixture is needed after the explicit TearDown() above, both for the second open()
    // and for the TearDown() that gtest runs at the end.
    SetUp();
    opt_n = 1;
    // NXERROR_EXIT is a code of its own, which lets a caller tell a refusal to overwrite from a
    // real failure to open.
    EXPECT_EQ(open({{kVideo}}, {"-c", "copy", "-f", "tfile"}, path), NXERROR_EXIT);
    // rmdir() removes only an empty directory, so the file has to go first.
    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(FileSetup, DecodingOnlyCodecOptionFails)
{
    LogCapture log;
    // The option name is known, but only for decoding, and that is an error on an output. An
    // encoding option that merely finds no use gives a warning, as the next test shows.
    EXPECT_EQ(open({{kVideo}}, {"-c", "copy", "-lowres", "1"}), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Codec NXOption lowres"));
    EXPECT_TRUE(log.contains("is not a encoding option.\n"));
}

TEST_F(FileSetup, UnusedEncodingOptionOnlyWarns)
{
    LogCapture log;
    // A copied stream has no encoder to take the bit rate, so -b is left over once the streams are
    // set up. The opening still returns 0.
    ASSERT_EQ(open({{kVideo}}, {"-c", "copy", "-b", "1000"}), 0);
    EXPECT_TRUE(log.contains("(average bit rate in bits per second) has not been used for any "
                             "stream."))
        << log.text();
}

using AutoMapping = OutputSetupTest;

TEST_F(AutoMapping, PicksBestVideoAndAudio)
{
    InStream small = kVideo, big = kVideo, cover = kVideo, dflt = kVideo;
    big.width = 1920;
    big.height = 1080;
    cover.width = 4000;
    cover.height = 4000;
    // 4000x4000 is 16000000 pixels against 307200 for the small video, so if size alone decided,
    // the cover would win. The cases below show that it loses to any ordinary video and is used
    // only when there is none.
    cover.disposition = NX_DISPOSITION_ATTACHED_PIC;
    dflt.disposition = NX_DISPOSITION_DEFAULT;
    InStream mono = kAudio, surround = kAudio;
    mono.channels = 1;
    surround.channels = 6;

    struct Case {
        const char *name;
        std::vector<std::vector<InStream>> inputs;
        std::vector<std::string> expected;
    };
    // Sources are written file:stream, in output order. Within one file a default stream beats
    // another of equal size; between files an equal candidate does not displace the earlier one,
    // so two defaults give 0:0, while 1920x1080 in the second file beats 640x480 in the first and
    // gives 1:0.
    const Case cases[] = {
        {"largest video, most channels", {{small, mono, big, surround}}, {"0:2", "0:3"}},
        {"cover picture loses to any video", {{cover, small}}, {"0:1"}},
        {"cover picture when nothing else", {{cover, mono}}, {"0:0", "0:1"}},
        {"default disposition breaks no tie across files", {{dflt}, {dflt}}, {"0:0"}},
        {"later file with larger video", {{small}, {big}}, {"1:0"}},
        {"default within a file", {{small, dflt}}, {"0:1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_EQ(open(c.inputs, {"-c", "copy"}), 0);
        EXPECT_EQ(sources(), c.expected);
    }
}

TEST_F(AutoMapping, StreamWithPacketsBeatsLargerOne)
{
    InStream big = kVideo;
    big.width = 1920;
    big.height = 1080;
    // The small stream has already delivered packets before the output opens.
    outfix::g_inputs = {{big, kVideo}};
    std::vector<std::string> args = {"-f", "tfakeout", "-i", "in0", "-c", "copy", "out.tm"};
    cl = std::make_unique<CommandLine>(args);
    ASSERT_EQ(cl->split(), 0);
    // The input group is applied and opened before the output group, because the output's streams
    // are chosen from input_files, which must be filled by then.
    ASSERT_EQ(cl->apply(GROUP_INFILE), 0);
    ASSERT_EQ(input_file_setup(&cl->o, "in0", sch), 0);
    // This is why open() is not used here: the flag can be set only once the input stream exists,
    // and must be set before the output looks at it. Size alone would pick 0:0, so the result 0:1
    // shows that delivered packets count for more.
    input_files[0]->streams[1]->st->event_flags |= NXSTREAM_EVENT_FLAG_NEW_PACKETS;
    ASSERT_EQ(cl->apply(GROUP_OUTFILE), 0);
    ASSERT_EQ(output_file_setup(&cl->o, "out.tm", sch), 0);
    EXPECT_EQ(sources(), std::vector<std::string>{"0:1"});
}

TEST_F(AutoMapping, DiscardedStreamsAreNeverChosen)
{
    InStream big = kVideo;
    big.width = 1920;
    big.height = 1080;
    // The last argument holds options for the input, not the output. They discard the first video
    // stream, 0:0, which would otherwise win on size, so the choice falls on the smaller 0:1.
    ASSERT_EQ(open({{big, kVideo}}, {"-c", "copy"}, "out.tm", {"-discard:v:0", "all"}), 0);
    EXPECT_EQ(sources(), std::vector<std::string>{"0:1"});
}

using ExplicitMapping = OutputSetupTest;

TEST_F(ExplicitMapping, MapsInCommandLineOrder)
{
    const InStream sub{NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_SUBRIP};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;
    };
    // The input has video 0:0, audio 0:1 and subtitle 0:2. Output order follows the -map options,
    // not the input; "-0:a" takes 0:1 away from what "-map 0" added; the trailing "?" lets "0:d"
    // match nothing without an error; -an and -sn drop streams even though they were mapped.
    const Case cases[] = {
        {{"-map", "0:a", "-map", "0:v"}, {"0:1", "0:0"}},
        {{"-map", "0", "-map", "-0:a"}, {"0:0", "0:2"}},
        {{"-map", "0:v", "-map", "0:d?"}, {"0:0"}},
        {{"-map", "0:v", "-map", "0:a", "-an"}, {"0:0"}},
        {{"-map", "0", "-sn"}, {"0:0", "0:1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[c.args.size() - 1]);
        TearDown();
        SetUp();
        std::vector<std::string> args = {"-c", "copy"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(open({{kVideo, kAudio, sub}}, args), 0);
        EXPECT_EQ(sources(), c.expected);
    }
}

TEST_F(ExplicitMapping, DisabledStreamCannotBeMapped)
{
    // The -map option itself skips disabled streams; a stream disabled
    // after the map was read is still refused.
    outfix::g_inputs = {{kVideo, kAudio}};
    std::vector<std::string> args = {"-f",   "tfakeout", "-i",  "in0",   "-c",
                                     "copy", "-map",     "0:1", "out.tm"};
    cl = std::make_unique<CommandLine>(args);
    ASSERT_EQ(cl->split(), 0);
    ASSERT_EQ(cl->apply(GROUP_INFILE), 0);
    ASSERT_EQ(input_file_setup(&cl->o, "in0", sch), 0);
    // The -map option is read here, while stream 0:1 is still enabled, so the map keeps it. Moving
    // the next line above this one would make -map skip the stream, and the check in
    // output_file_setup() would not be reached.
    ASSERT_EQ(cl->apply(GROUP_OUTFILE), 0);
    input_files[0]->streams[1]->user_set_discard = NX_DISCARD_ALL;
    LogCapture log;
    EXPECT_EQ(output_file_setup(&cl->o, "out.tm", sch), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Stream #0:1 is disabled and cannot be mapped.\n"));
}

TEST_F(ExplicitMapping, UnknownTypes)
{
    // Only the type is given, and it is one that cannot be handled as video, audio, subtitle or
    // data. The same mapping is tried three times: refused by default, left out with
    // ignore_unknown, and kept with copy_unknown.
    const InStream odd{NXMEDIA_TYPE_UNKNOWN};
    {
        LogCapture log;
        EXPECT_EQ(open({{kVideo, odd}}, {"-c", "copy", "-map", "0"}), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("Cannot map stream #0:1 - unsupported type.\n"));
        EXPECT_TRUE(log.contains("please use -copy_unknown\n"));
    }
    TearDown();
    SetUp();
    ignore_unknown = 1;
    ASSERT_EQ(open({{kVideo, odd}}, {"-c", "copy", "-map", "0"}), 0);
    EXPECT_EQ(sources(), std::vector<std::string>{"0:0"});
    // Cleared so that the next opening is decided by copy_unknown alone.
    ignore_unknown = 0;

    TearDown();
    SetUp();
    copy_unknown = 1;
    ASSERT_EQ(open({{kVideo, odd}}, {"-c", "copy", "-map", "0"}), 0);
    EXPECT_EQ(sources(), (std::vector<std::string>{"0:0", "0:1"}));
    // An unknown type has no letter of its own, so "?" stands where "v" or "a" would be in the
    // stream's name.
    EXPECT_STREQ(out()->streams[1]->name, "?ost#0:1/copy");
    copy_unknown = 0;
}

TEST_F(ExplicitMapping, DataStreamsOnlyCopy)
{
    const InStream data{NXMEDIA_TYPE_DATA, NX_CODEC_ID_NONE};
    LogCapture log;
    // For a data stream any codec name other than copy is refused, whether or not such an encoder
    // exists, hence ENOSYS and not NXERROR_ENCODER_NOT_FOUND.
    EXPECT_EQ(open({{data}}, {"-map", "0", "-c:d", "foo"}), NXERROR(ENOSYS));
    EXPECT_TRUE(log.contains(
        "Encoder 'foo' specified, but only '-codec copy' supported for data streams\n"));
    EXPECT_TRUE(log.contains("Error selecting an encoder\n"));
}

TEST_F(ExplicitMapping, MissingDefaultEncoderIsReported)
{
    LogCapture log;
    // Without -c the encoder is picked from the format's default codec. No encoder is found for
    // rawvideo, and the message names both format and codec, so that the user can choose one by
    // hand.
    EXPECT_EQ(open({{kVideo}}, {}), NXERROR_ENCODER_NOT_FOUND);
    EXPECT_TRUE(log.contains("Automatic encoder selection failed Default encoder for format "
                             "tmux (codec rawvideo) is probably disabled. Please choose an "
                             "encoder manually.\n"));
}

using Attachments = OutputSetupTest;

TEST_F(Attachments, FileBecomesExtradata)
{
    char path[] = "/tmp/korvid_attachXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "font", 4), 4);
    close(fd);

    ASSERT_EQ(open({{kVideo}}, {"-c", "copy", "-attach", path}), 0);
    ASSERT_EQ(out()->nb_streams, 2);
    OutputStream *ost = out()->streams[1];
    EXPECT_EQ(ost->type, NXMEDIA_TYPE_ATTACHMENT);
    // The content travels in the extradata and not as packets, so the stream has no place in the
    // scheduler and keeps -1.
    EXPECT_EQ(ost->sch_idx, -1);
    EXPECT_STREQ(ost->attachment_filename, path);
    ASSERT_EQ(ost->par_in->extradata_size, 4);
    // Eight bytes are compared although the size is 4: the buffer must carry zeroed padding after
    // the content, which extradata_size does not count.
    EXPECT_EQ(memcmp(ost->par_in->extradata, "font\0\0\0\0", 8), 0);
    const NXDictionaryEntry *e = nx_dict_get(ost->st->metadata, "filename", nullptr, 0);
    ASSERT_NE(e, nullptr);
    // The metadata holds only the last part of the path, while attachment_filename keeps the path
    // in full.
    EXPECT_STREQ(e->value, strrchr(path, '/') + 1);
    unlink(path);
}

TEST_F(Attachments, EmptyOrMissingFileFails)
{
    char path[] = "/tmp/korvid_attachXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        LogCapture log;
        // The file opens, but its size is 0, and that is treated as invalid data. Once it is
        // unlinked, the same path fails one step earlier, at opening, with a different message.
        EXPECT_EQ(open({{kVideo}}, {"-c", "copy", "-attach", path}), NXERROR_INVALIDDATA);
        EXPECT_TRUE(log.contains("Could not get size of the attachment"));
    }
    unlink(path);
    TearDown();
    SetUp();
    LogCapture log;
    EXPECT_LT(open({{kVideo}}, {"-c", "copy", "-attach", path}), 0);
    EXPECT_TRUE(log.contains(std::string("Could not open attachment file ") + path + ".\n"));
}

using StreamValues = OutputSetupTest;

TEST_F(StreamValues, TagAndStreamId)
{
    // A tag that reads wholly as a number is taken as one, so "0x31" gives 0x31, while "abcd"
    // becomes four character codes packed in little-endian order. "1:0x20" means output stream 1
    // with id 0x20, which is 32.
    ASSERT_EQ(open({{kVideo, kAudio}},
                   {"-c", "copy", "-tag:v", "abcd", "-tag:a", "0x31", "-streamid", "1:0x20"}),
              0);
    EXPECT_EQ(out()->streams[0]->par_in->codec_tag, NXMKTAG_LE('a', 'b', 'c', 'd'));
    EXPECT_EQ(out()->streams[1]->par_in->codec_tag, 0x31u);
    EXPECT_EQ(out()->streams[1]->st->id, 0x20);

    TearDown();
    SetUp();
    LogCapture log;
    // "12ab" starts like a number but has characters left over, so the whole id is refused rather
    // than cut to 12.
    EXPECT_EQ(open({{kVideo}}, {"-c", "copy", "-streamid", "0:12ab"}), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Invalid stream id: 12ab\n"));
}

TEST_F(StreamValues, FramesTimeBaseAndBitstreamFilters)
{
    {
        LogCapture log;
        // Without a stream specifier -frames applies to the audio stream too, so both get 5;
        // "-time_base:v" touches only the video.
        ASSERT_EQ(open({{kVideo, kAudio}}, {"-c", "copy", "-frames", "5", "-time_base:v", "1:50"}),
                  0);
        EXPECT_EQ(out()->streams[0]->max_frames, 5);
        EXPECT_EQ(out()->streams[1]->max_frames, 5);
        EXPECT_EQ(out()->streams[0]->st->time_base.den, 50);
        const std::string text = log.text();
        const std::string warning =
            "Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n";
        const size_t first = text.find(warning);
        EXPECT_NE(first, std::string::npos);
        // Searching again from just past the first hit proves the warning appears once: the input
        // has one stream that is not video.
        EXPECT_EQ(text.find(warning, first + 1), std::string::npos);
    }
    TearDown();
    SetUp();
    LogCapture log;
    EXPECT_LT(open({{kVideo}}, {"-c", "copy", "-bsf:v", "nosuchfilter"}), 0);
    EXPECT_TRUE(log.contains("Error parsing bitstream filter sequence 'nosuchfilter'"));
    TearDown();
    SetUp();
    // A time base with a zero numerator would make every timestamp zero seconds long, so 0:1 is
    // refused.
    EXPECT_EQ(open({{kVideo}}, {"-c", "copy", "-time_base", "0:1"}), NXERROR(EINVAL));
}

using StreamCopy = OutputSetupTest;

TEST_F(StreamCopy, FilterWithCopyFails)
{
    LogCapture log;
    // Copied packets are never decoded, so there are no frames a filter could work on; the request
    // is an error and the filter is not silently dropped.
    EXPECT_EQ(open({{kVideo}}, {"-c", "copy", "-vf", "null"}), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Filtergraph 'null' was specified, but codec copy was selected. "
                             "Filtering and streamcopy cannot be used together.\n"));
}

TEST_F(StreamCopy, CopiesParametersAndSideData)
{
    InStream v = kVideo;
    v.codec_tag = NXMKTAG_LE('r', 'a', 'w', ' ');
    v.sar = NXRational{4, 3};
    v.avg_frame_rate = NXRational{30, 1};
    v.side_data = {1, 2, 3, 4};
    ASSERT_EQ(open({{v}}, {"-c", "copy"}), 0);
    OutputStream *ost = out()->streams[0];
    EXPECT_EQ(ost->par_in->codec_id, NX_CODEC_ID_RAWVIDEO);
    EXPECT_EQ(ost->par_in->width, 640);
    EXPECT_EQ(ost->par_in->codec_tag, v.codec_tag);
    EXPECT_EQ(ost->st->sample_aspect_ratio.num, 4);
    EXPECT_EQ(ost->par_in->sample_aspect_ratio.den, 3);
    EXPECT_EQ(ost->st->avg_frame_rate.num, 30);
    // No option here sets a time base. With -r 25, as in FrameRateAndAspectOverride, the
    // denominator becomes 25 instead.
    EXPECT_EQ(ost->st->time_base.den, 90000);
    // Side data is checked on the muxer stream's own parameters, not on par_in, so this covers the
    // step that carries it on to the container.
    ASSERT_EQ(ost->st->codecpar->nb_coded_side_data, 1);
    EXPECT_EQ(memcmp(ost->st->codecpar->coded_side_data[0].data, "\1\2\3\4", 4), 0);
    EXPECT_EQ(ost->stream_duration, 900000);
}

TEST_F(StreamCopy, AudioBlockAlignment)
{
    struct Case {
        NXCodecID id;
        int block_align;
        int expected;
    };
    // Clearing depends on the codec and the value together: MP3 loses 1152, 576 and 1 but keeps
    // 417, and AC3 loses 1536. PCM keeps its 4, which is two channels of two bytes each.
    const Case cases[] = {
        {NX_CODEC_ID_MP3, 1152, 0}, {NX_CODEC_ID_MP3, 576, 0}, {NX_CODEC_ID_MP3, 1, 0},
        {NX_CODEC_ID_MP3, 417, 417}, {NX_CODEC_ID_AC3, 1536, 0}, {NX_CODEC_ID_PCM_S16LE, 4, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.block_align);
        TearDown();
        SetUp();
        InStream a = kAudio;
        a.codec_id = c.id;
        a.block_align = c.block_align;
        ASSERT_EQ(open({{a}}, {"-c", "copy"}), 0);
        EXPECT_EQ(out()->streams[0]->par_in->block_align, c.expected);
    }
}

TEST_F(StreamCopy, FrameRateAndAspectOverride)
{
    InStream v = kVideo;
    v.width = 1440;
    v.height = 1080;
    LogCapture log;
    ASSERT_EQ(open({{v}}, {"-c", "copy", "-r", "25", "-aspect", "16:9"}), 0);
    OutputStream *ost = out()->streams[0];
    EXPECT_EQ(ost->st->avg_frame_rate.num, 25);
    EXPECT_EQ(ost->st->avg_frame_rate.den, 1);
    EXPECT_EQ(ost->st->time_base.num, 1);
    EXPECT_EQ(ost->st->time_base.den, 25);
    // The option gives the shape of the picture, while the stream stores the shape of a pixel:
    // 16/9 * 1080/1440 = 17280/12960 = 4/3.
    EXPECT_EQ(ost->st->sample_aspect_ratio.num, 4);
    EXPECT_EQ(ost->st->sample_aspect_ratio.den, 3);
    EXPECT_TRUE(log.contains("Overriding aspect ratio with stream copy may produce invalid "
                             "files\n"));
}

TEST_F(StreamCopy, TagDroppedWhenContainerKnowsItAsAnotherCodec)
{
    InStream v = kVideo;
    v.codec_tag = NXMKTAG_LE('j', 'p', 'e', 'g');
    // The container's tag table lists this tag for a different codec, so keeping it would make
    // readers take the stream for something else. It is reset to 0; a tag given with -tag, as in
    // the second opening, is used as it stands.
    ASSERT_EQ(open({{v}}, {"-c", "copy", "-f", "ttags"}), 0);
    EXPECT_EQ(out()->streams[0]->par_in->codec_tag, 0u);

    TearDown();
    SetUp();
    ASSERT_EQ(open({{v}}, {"-c", "copy", "-f", "ttags", "-tag", "wxyz"}), 0);
    EXPECT_EQ(out()->streams[0]->par_in->codec_tag, NXMKTAG_LE('w', 'x', 'y', 'z'));
}

TEST_F(StreamCopy, CopyStartTime)
{
    ASSERT_EQ(open({{kVideo}}, {"-c", "copy", "-copypriorss", "0", "-ss", "10"}), 0);
    EXPECT_EQ(out()->streams[0]->ts_copy_start, 10000000);

    TearDown();
    SetUp();
    copyts = 1;
    // With copyts the input's start counts as well: -ss 3 plus -itsoffset 2 gives 5 s, which is
    // later than the output's own -ss 1, so copying starts at 5000000.
    ASSERT_EQ(open({{kVideo}}, {"-c", "copy", "-copypriorss", "0", "-ss", "1"}, "out.tm",
                   {"-ss", "3", "-itsoffset", "2"}),
              0);
    EXPECT_EQ(out()->streams[0]->ts_copy_start, 5000000);
}

using SyncQueues = OutputSetupTest;

TEST_F(SyncQueues, CopiedStreamsShareAMuxerQueueWhenLimited)
{
    struct Case {
        std::vector<std::string> args;
        bool queue;
    };
    // A limit on one stream is enough to put both in the queue: "-frames:v 100" bounds only the
    // video, yet the audio gets index 1. With no limit there is no queue, and both indexes stay at
    // -1.
    const Case cases[] = {
        {{}, false},
        {{"-shortest"}, true},
        {{"-frames:v", "100"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "none" : c.args[0]);
        TearDown();
        SetUp();
        std::vector<std::string> args = {"-c", "copy"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(open({{kVideo, kAudio}}, args), 0);
        EXPECT_EQ(out()->sq_mux != nullptr, c.queue);
        EXPECT_EQ(out()->streams[0]->sq_idx_mux, c.queue ? 0 : -1);
        EXPECT_EQ(out()->streams[1]->sq_idx_mux, c.queue ? 1 : -1);
    }
}

} // namespace

namespace {

// One complex graph with one video output, registered as the process's
// only graph for the test's lifetime.
class GraphOutputs : public OutputSetupTest {
protected:
    void SetUp() override
    {
        // The base class is set up first and torn down last, so the graph is registered only while
        // the base fixture is in place.
        OutputSetupTest::SetUp();
        ofp.graph = &fg;
        ofp.name = name;
        ofp.type = NXMEDIA_TYPE_VIDEO;
        outputs[0] = &ofp;
        fg.outputs = outputs;
        fg.nb_outputs = 1;
        graphs[0] = &fg;
        // The globals point into this object: filter_graphs leads to graphs, then fg, outputs and
        // ofp. Nothing here is on the heap, so these members must outlive each use of the globals.
        // linklabel is not set, so the output counts as unlabelled until a test gives it a label.
        filter_graphs = graphs;
        nb_filter_graphs = 1;
    }
    void TearDown() override
    {
        // Detached before the base teardown runs, so that nothing it does can reach or free
        // members of this object.
        filter_graphs = nullptr;
        nb_filter_graphs = 0;
        OutputSetupTest::TearDown();
    }

    char name[4] = "out";
    char label[4] = "out";
    OutputFilter ofp{};
    OutputFilter *outputs[1] = {};
    FilterGraph fg{};
    FilterGraph *graphs[1] = {};
};

TEST_F(GraphOutputs, LabelledOutputs)
{
    ofp.linklabel = label;
    {
        LogCapture log;
        EXPECT_EQ(open({{kVideo}}, {"-map", "[other]"}), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("Output with label 'other' does not exist in any defined filter "
                                 "graph, or was already used elsewhere.\n"));
    }
    TearDown();
    SetUp();
    // The label is stated again for the second opening, because SetUp() fills in graph, name and
    // type but not linklabel.
    ofp.linklabel = label;
    LogCapture log;
    // This time the label matches and the stream is begun, as the first message shows; the failure
    // comes afterwards, when copy is asked for on frames that come out of a filter graph.
    EXPECT_EQ(open({{kVideo}}, {"-map", "[out]", "-c", "copy"}), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Creating output stream from an explicitly mapped complex "
                             "filtergraph 0, output [out]\n"));
    EXPECT_TRUE(log.contains("Streamcopy requested for output stream fed from a complex "
                             "filtergraph. Filtering and streamcopy cannot be used together.\n"));
}

TEST_F(GraphOutputs, UnlabelledOutputComesFirstAndReplacesAutomaticVideo)
{
    LogCapture log;
    // The graph's output has no label and no -map names it, so it is added on its own, ahead of
    // the automatic choice. "-c copy" then makes the opening fail at this first stream, before the
    // audio is reached.
    EXPECT_EQ(open({{kVideo, kAudio}}, {"-c", "copy"}), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Creating output stream from unlabeled output of complex "
                             "filtergraph 0."));
    EXPECT_TRUE(log.contains(" This overrides automatic video mapping."));
    // The graph output's stream was created before anything else failed.
    ASSERT_EQ(out()->nb_streams, 1);
    // A stream fed by a graph has no single input stream behind it, so code that walks the output
    // streams must expect null here.
    EXPECT_EQ(out()->streams[0]->ist, nullptr);
    EXPECT_EQ(out()->streams[0]->type, NXMEDIA_TYPE_VIDEO);
}

} // namespace
