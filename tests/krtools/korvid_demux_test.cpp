// Opening transcoder inputs over a fake container: file-level options,
// start and limits, read rate, streams and their options, attachment
// dumps and closing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "korvid_opt_fixture.h"
#include "krtools/korvid_sched.h"
#include "libnxcodec/codec_par.h"
#include "libnxformat/internal.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"

namespace {

// Tests fill this by position, as in {NXMEDIA_TYPE_ATTACHMENT, NX_CODEC_ID_TTF, 0, "font-1.ttf",
// {7, 8, 9}}, so the field order matters. Trailing fields left out keep no delay, no tag and no
// extradata.
struct FakeStreamCfg {
    NXMediaType type;
    NXCodecID codec_id;
    int video_delay = 0;
    std::string filename_tag;
    std::vector<uint8_t> extradata;
};

// What the fake container holds; read by its header and seek callbacks.
struct FakeContainer {
    std::vector<FakeStreamCfg> streams;
    // In microseconds, so the default container lasts 4 seconds. The -sseof test sets it to 0 to
    // stand for an unknown duration.
    int64_t duration = 4000000;
    bool seek_by_pts = false;
    // Collects targets across opens. A test that opens twice clears it in between, so that the
    // next check sees only the later open.
    std::vector<int64_t> seek_targets;
} fake;

// Runs while an input is being opened and copies the settings in fake at that moment. Changes to
// fake.streams or fake.duration therefore affect only later opens.
int fake_header(NXFormatContext *s)
{
    for (const FakeStreamCfg &c : fake.streams) {
        NXStream *st = nx_format_new_stream(s, nullptr);
        if (!st)
            return NXERROR(ENOMEM);
        NXCodecParameters *par = st->codecpar;
        par->codec_type = c.type;
        par->codec_id = c.codec_id;
        par->video_delay = c.video_delay;
        if (c.type == NXMEDIA_TYPE_VIDEO) {
            par->width = 64;
            par->height = 48;
            par->format = 0;
        } else if (c.type == NXMEDIA_TYPE_AUDIO) {
            par->sample_rate = 48000;
            par->format = 1;
            // Two channels by default, which is what makes a "mono" override fail in
            // PerStreamOptionErrors.
            nx_channel_layout_default(&par->ch_layout, 2);
        }
        // With no bytes configured, extradata stays unset, which is the "No extradata to dump"
        // case.
        if (!c.extradata.empty()) {
            // The buffer has 64 bytes more than the data, and extradata_size counts only the data.
            par->extradata = static_cast<uint8_t *>(nx_mallocz(c.extradata.size() + 64));
            memcpy(par->extradata, c.extradata.data(), c.extradata.size());
            par->extradata_size = (int)c.extradata.size();
        }
        // An empty tag adds no metadata entry at all, so the attachment code finds no "filename"
        // rather than a blank one.
        if (!c.filename_tag.empty())
            nx_dict_set(&st->metadata, "filename", c.filename_tag.c_str(), 0);
        // One tick is one microsecond, the unit of duration too, so seek targets and offsets can
        // be compared without rescaling.
        kr_set_pts_info(st, 64, 1, 1000000);
    }
    s->duration = fake.duration;
    s->start_time = 0;
    return 0;
}

// Reports end of file at once, so no packet ever reaches the reader and the inputs stay at zero
// packets.
int fake_packet(NXFormatContext *, NXPacket *)
{
    return NXERROR_EOF;
}

// Succeeds without moving anything. It records only the wanted timestamp and ignores the stream
// index, the bounds and the flags.
int fake_seek2(NXFormatContext *, int, int64_t, int64_t ts, int64_t, int)
{
    fake.seek_targets.push_back(ts);
    return 0;
}

NXInputFormat make_fake(const char *name, int flags)
{
    NXInputFormat f{};
    f.name = name;
    f.long_name = "test container";
    f.flags = NXFMT_NOFILE | flags;
    f.read_header = fake_header;
    f.read_packet = fake_packet;
    f.read_seek2 = fake_seek2;
    return f;
}

NXInputFormat fake_fmt = make_fake("tfake", 0);
// Differs from fake_fmt only in its name and NXFMT_SEEK_TO_PTS, so a difference in the seek target
// comes from that flag.
NXInputFormat fake_pts_fmt = make_fake("tfakepts", NXFMT_SEEK_TO_PTS);
// The list ends with a null pointer. It has static lifetime because the library is handed the
// pointer in SetUp and uses it until TearDown.
const NXInputFormat *const fake_demuxers[] = {&fake_fmt, &fake_pts_fmt, nullptr};

// Each test adjusts fake, calls open() with command-line options and then inspects file(). Several
// opens in one test add inputs rather than replace them, and all stay open until TearDown.
class InputOpenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // fake is a global that outlives the fixture object, so it is reset here to keep one
        // test's streams and seeks out of the next.
        fake = FakeContainer{};
        // Stream 0 is video and stream 1 is audio. Tests that keep this default rely on those
        // indexes.
        fake.streams = {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_RAWVIDEO},
                        {NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE}};
        kr_format_register_devices(nullptr, fake_demuxers);
        sch = scheduler_alloc();
        ASSERT_NE(sch, nullptr);
    }
    void TearDown() override
    {
        // Inputs are closed before the scheduler they were set up with is freed. A slot may
        // already be null here, since OpensStreamsWithNamesAndDefaults closes its input itself.
        for (int i = 0; i < nb_input_files; i++)
            input_file_close(&input_files[i]);
        nx_freep(&input_files);
        // Zeroing the count makes the next test's first input number 0 again, which names like
        // "in#0/tfake" depend on.
        nb_input_files = 0;
        scheduler_free(&sch);
        kr_format_register_devices(nullptr, nullptr);
    }

    // Opens url with the given input options (the container is forced to
    // the fake one unless the options name another).
    int open(std::vector<std::string> args, const char *url = "fake://in")
    {
        bool forced = false;
        for (auto &a : args)
            forced |= a == "-f";
        if (!forced) {
            args.insert(args.begin(), "tfake");
            args.insert(args.begin(), "-f");
        }
        args.push_back("-i");
        args.push_back(url);
        // Kept in a member because setup reads the parsed options from it. Each open replaces the
        // previous command line.
        cl = std::make_unique<CommandLine>(args);
        int ret = cl->parse(GROUP_INFILE);
        // Parse errors and setup errors come back through the same return value. The log message
        // tells a test which check failed.
        if (ret < 0)
            return ret;
        return input_file_setup(&cl->o, url, sch);
    }

    // The most recently opened input, or null when there is none.
    InputFile *file() { return nb_input_files ? input_files[nb_input_files - 1] : nullptr; }

    SettingsGuard settings;
    Scheduler *sch = nullptr;
    std::unique_ptr<CommandLine> cl;
};

TEST_F(InputOpenTest, OpensStreamsWithNamesAndDefaults)
{
    LogCapture log;
    ASSERT_EQ(open({}), 0);
    InputFile *f = file();
    ASSERT_NE(f, nullptr);
    // Built from the input's index and the format's name. The stream names below add a type
    // letter, file index, stream index and codec name, as in "vist#0:0/rawvideo".
    EXPECT_STREQ(f->log_name, "in#0/tfake");
    EXPECT_STREQ(f->ctx->name, "in#0/tfake");
    ASSERT_EQ(f->nb_streams, 2);
    EXPECT_STREQ(f->streams[0]->log_name, "vist#0:0/rawvideo");
    EXPECT_STREQ(f->streams[1]->log_name, "aist#0:1/pcm_s16le");
    for (int i = 0; i < 2; i++) {
        InputStream *ist = f->streams[i];
        // A stream starts discarded until something uses it. user_set_discard is separate and
        // holds what the options asked for, here nothing.
        EXPECT_EQ(ist->discard, 1);
        EXPECT_EQ(ist->st->discard, NX_DISCARD_ALL);
        EXPECT_EQ(ist->user_set_discard, NX_DISCARD_NONE);
        // -1 means not yet registered with the scheduler. Opening alone registers neither the
        // stream nor a decoder.
        EXPECT_EQ(ist->sch_idx_stream, -1);
        EXPECT_EQ(ist->sch_idx_dec, -1);
        EXPECT_EQ(ist->next_dts, NX_NOPTS_VALUE);
        EXPECT_DOUBLE_EQ(ist->ts_scale, 1.0);
        ASSERT_NE(ist->par, nullptr);
        // The stream has its own parameters object, distinct from the container's.
        EXPECT_NE(ist->par, ist->st->codecpar);
    }
    // Without -ss there is no start time, and without -t or -to the length is unlimited.
    EXPECT_EQ(f->start_time, NX_NOPTS_VALUE);
    EXPECT_EQ(f->recording_time, INT64_MAX);
    EXPECT_EQ(f->nb_streams_warn, 2);
    EXPECT_EQ(f->min_pts, NX_NOPTS_VALUE);
    EXPECT_EQ(f->readrate, 0.0f);
    EXPECT_TRUE(fake.seek_targets.empty());
    // Nothing was read, so closing prints no statistics.
    log.clear();
    input_file_close(&input_files[0]);
    EXPECT_EQ(input_files[0], nullptr);
    EXPECT_FALSE(log.contains("Input file #0"));
}

struct OptionErrorCase {
    std::vector<std::string> args;
    const char *message;
};

TEST_F(InputOpenTest, RejectsBadFileOptions)
{
    const OptionErrorCase cases[] = {
        {{"-ss", "7", "-to", "5"}, "-to value smaller than -ss; aborting.\n"},
        {{"-ss", "5", "-to", "5"}, "-to value smaller than -ss; aborting.\n"},
        {{"-sseof", "0"}, "-sseof value must be negative; aborting\n"},
        {{"-readrate", "-1"}, "Option -readrate is -1.000; it must be non-negative.\n"},
        {{"-readrate", "1", "-readrate_catchup", "0.5"},
         "Option -readrate_catchup is 0.500; it must be at least equal to 1.000.\n"},
        {{"-re", "-readrate_initial_burst", "-2"},
         "Option -readrate_initial_burst is -2.000; it must be non-negative.\n"},
        {{"-f", "nosuch"}, "Unknown input format: 'nosuch'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh capture for each case keeps an earlier case's message from satisfying a later
        // check.
        LogCapture log;
        EXPECT_EQ(open(c.args), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

TEST_F(InputOpenTest, RecordingTimeFromToAndT)
{
    {
        LogCapture log;
        ASSERT_EQ(open({"-ss", "1", "-to", "3"}), 0);
        // -to is a position, not a length: 3 s minus the 1 s start gives 2000000.
        EXPECT_EQ(file()->recording_time, 2000000);
        EXPECT_EQ(file()->start_time, 1000000);
    }
    {
        LogCapture log;
        ASSERT_EQ(open({"-t", "2", "-to", "3"}), 0);
        // -t wins. Had -to been used, the result would be 3000000.
        EXPECT_EQ(file()->recording_time, 2000000);
        EXPECT_TRUE(log.contains("-t and -to cannot be used together; using -t.\n"));
    }
}

TEST_F(InputOpenTest, SseofFromTheEnd)
{
    {
        ASSERT_EQ(open({"-sseof", "-1"}), 0);
        // Counted back from the end: 4000000 - 1000000 = 3000000. The timestamp offset is its
        // negative, so output times start near zero.
        EXPECT_EQ(file()->start_time, 3000000);
        ASSERT_EQ(fake.seek_targets.size(), 1u);
        EXPECT_EQ(fake.seek_targets[0], 3000000);
        EXPECT_EQ(file()->ts_offset, -3000000);
    }
    fake.seek_targets.clear();
    {
        LogCapture log;
        // 4000000 - 10000000 is below zero, so the option is dropped with a warning and the open
        // still succeeds from the beginning.
        ASSERT_EQ(open({"-sseof", "-10"}), 0);
        EXPECT_TRUE(log.contains("-sseof value seeks to before start of file; ignored\n"));
        EXPECT_EQ(file()->start_time, NX_NOPTS_VALUE);
        EXPECT_TRUE(fake.seek_targets.empty());
    }
    {
        LogCapture log;
        ASSERT_EQ(open({"-ss", "1", "-sseof", "-1"}), 0);
        EXPECT_TRUE(log.contains("Cannot use -ss and -sseof both, using -ss\n"));
        // -sseof would have given 3000000, so 1000000 shows that -ss was used.
        EXPECT_EQ(file()->start_time, 1000000);
    }
    // Takes effect at the next open, when fake_header copies it. Zero is treated as an unknown
    // duration.
    fake.duration = 0;
    {
        LogCapture log;
        ASSERT_EQ(open({"-sseof", "-1"}), 0);
        EXPECT_TRUE(log.contains("Cannot use -sseof, file duration not known\n"));
        EXPECT_EQ(file()->start_time, NX_NOPTS_VALUE);
    }
}

TEST_F(InputOpenTest, SeekLandsEarlierForDelayedVideoUnlessSeekingByPts)
{
    // A non-zero video delay is what triggers the lowered target. The setting stays for the second
    // open, where the format's flag alone prevents it.
    fake.streams[0].video_delay = 2;
    ASSERT_EQ(open({"-ss", "2", "-itsoffset", "0.5"}), 0);
    ASSERT_EQ(fake.seek_targets.size(), 1u);
    // The container is asked for 1869566, ahead of the requested 2000000.
    EXPECT_EQ(fake.seek_targets[0], 2000000 - 130434);
    // The offset is taken from the unlowered target.
    EXPECT_EQ(file()->ts_offset, 500000 - 2000000);
    EXPECT_EQ(file()->input_ts_offset, 500000);

    fake.seek_targets.clear();
    ASSERT_EQ(open({"-f", "tfakepts", "-ss", "2"}), 0);
    ASSERT_EQ(fake.seek_targets.size(), 1u);
    EXPECT_EQ(fake.seek_targets[0], 2000000);
}

TEST_F(InputOpenTest, TimestampOffsetWithCopyts)
{
    copyts = 1;
    ASSERT_EQ(open({"-ss", "2", "-itsoffset", "1"}), 0);
    // With copyts the seek position is not subtracted. Only the 1 s from -itsoffset remains, where
    // otherwise it would be 1000000 - 2000000.
    EXPECT_EQ(file()->ts_offset, 1000000);
}

TEST_F(InputOpenTest, ReadRateSettings)
{
    {
        ASSERT_EQ(open({"-re"}), 0);
        EXPECT_FLOAT_EQ(file()->readrate, 1.0f);
        // -re alone means rate 1 with these defaults for the burst and catch-up.
        EXPECT_DOUBLE_EQ(file()->readrate_initial_burst, 0.5);
        EXPECT_FLOAT_EQ(file()->readrate_catchup, 1.05f);
    }
    {
        LogCapture log;
        ASSERT_EQ(open({"-re", "-readrate", "2"}), 0);
        EXPECT_FLOAT_EQ(file()->readrate, 2.0f);
        EXPECT_TRUE(log.contains("Both -readrate and -re set. Using -readrate 2.000.\n"));
    }
    {
        LogCapture log;
        // Both options are accepted but have no effect without a rate. The open succeeds and the
        // rate stays 0.
        ASSERT_EQ(open({"-readrate_initial_burst", "1", "-readrate_catchup", "2"}), 0);
        EXPECT_EQ(file()->readrate, 0.0f);
        EXPECT_TRUE(log.contains("Option -readrate_initial_burst ignored since neither "
                                 "-readrate nor -re were given\n"));
        EXPECT_TRUE(log.contains("Option -readrate_catchup ignored since neither -readrate nor "
                                 "-re were given\n"));
    }
}

TEST_F(InputOpenTest, StandardInputUrlsTurnKeysOff)
{
    for (const char *url : {"-", "pipe:", "pipe:0", "/dev/stdin"}) {
        SCOPED_TRACE(url);
        // Set again for each URL, because the previous open has just turned it off.
        opt_stdin = 1;
        ASSERT_EQ(open({}, url), 0);
        EXPECT_EQ(opt_stdin, 0);
    }
    // "-" itself is opened as the pipe protocol's standard input.
    EXPECT_STREQ(input_files[0]->ctx->url, "pipe:");
    // The counter-case: an ordinary URL leaves the setting alone.
    opt_stdin = 1;
    ASSERT_EQ(open({}, "fake://file"), 0);
    EXPECT_EQ(opt_stdin, 1);
}

TEST_F(InputOpenTest, UnconsumedFormatOptionFails)
{
    // Bypasses open() so that an entry can be slipped into the format options between parsing and
    // setup. Neither the fake format nor the library takes it, and leftovers are an error.
    cl = std::make_unique<CommandLine>(std::vector<std::string>{"-f", "tfake", "-i", "x"});
    ASSERT_EQ(cl->parse(GROUP_INFILE), 0);
    nx_dict_set(&cl->o.group->format_opts, "no_such_option", "1", 0);
    LogCapture log;
    EXPECT_EQ(input_file_setup(&cl->o, "x", sch), NXERROR_OPTION_NOT_FOUND);
}

TEST_F(InputOpenTest, PerStreamOptionsAndDisabledTypes)
{
    ASSERT_EQ(open({"-an", "-itsscale:v", "2", "-reinit_filter", "0", "-tag:v", "abc",
                    "-top:v", "1"}),
              0);
    InputFile *f = file();
    EXPECT_EQ(f->streams[1]->user_set_discard, NX_DISCARD_ALL);
    // -an disables audio only, and the :v specifiers below likewise leave the audio stream at its
    // defaults.
    EXPECT_EQ(f->streams[0]->user_set_discard, NX_DISCARD_NONE);
    EXPECT_DOUBLE_EQ(f->streams[0]->ts_scale, 2.0);
    EXPECT_DOUBLE_EQ(f->streams[1]->ts_scale, 1.0);
    EXPECT_EQ(f->streams[0]->reinit_filters, 0);
    EXPECT_EQ(f->streams[0]->top_field_first, 1);
    // The tag's characters fill the value from the lowest byte up: 'a', 'b', 'c' give 0x636261,
    // with the fourth byte zero.
    EXPECT_EQ(f->streams[0]->st->codecpar->codec_tag, 'a' | 'b' << 8 | 'c' << 16);
    // The audio stream is unused but disabled, so the search skips it.
    EXPECT_EQ(input_stream_find_unused(NXMEDIA_TYPE_AUDIO), nullptr);
    EXPECT_EQ(input_stream_find_unused(NXMEDIA_TYPE_VIDEO), f->streams[0]);
}

TEST_F(InputOpenTest, PerStreamOptionErrors)
{
    const OptionErrorCase cases[] = {
        {{"-apply_cropping", "sideways"}, "Invalid apply_cropping value 'sideways'.\n"},
        {{"-drop_changed", "1", "-reinit_filter", "1"},
         "drop_changed and reinit_filters both enabled. These are mutually exclusive.\n"},
        {{"-discard", "bogus"}, "Error parsing discard bogus.\n"},
        {{"-ch_layout:a", "mono"},
         "Specified channel layout 'mono' has 1 channels, but input has 2 channels.\n"},
        {{"-r:v", "fast"}, "Error parsing framerate fast.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        // Only the sign is checked, as the message is what identifies each failure.
        EXPECT_LT(open(c.args), 0);
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
}

// Runs each test inside its own temporary directory, because attachments are written to names
// relative to the current one.
class AttachmentDumpTest : public InputOpenTest {
protected:
    void SetUp() override
    {
        InputOpenTest::SetUp();
        // An array rather than a pointer to a literal, because mkdtemp replaces the X characters
        // in place.
        char tmpl[] = "/tmp/kr_attach_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override
    {
        // Leaves the directory before deleting it, so that the process doesn't keep a removed
        // directory as its current one.
        ASSERT_EQ(chdir(old_cwd), 0);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        InputOpenTest::TearDown();
    }
    std::string dir;
    char old_cwd[4096];
};

TEST_F(AttachmentDumpTest, UnsafeFilenameTagsWriteNothing)
{
    for (const char *tag : {".hidden", "../up", "a/b", "a b", "x\\y"}) {
        SCOPED_TRACE(tag);
        fake.streams = {{NXMEDIA_TYPE_ATTACHMENT, NX_CODEC_ID_TTF, 0, tag, {1, 2, 3}}};
        LogCapture log;
        // An empty option value asks for the name from the stream's "filename" tag, so the tag is
        // what gets checked.
        EXPECT_EQ(open({"-dump_attachment:t", ""}), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains(std::string("Filename ") + tag + " is unsafe\n")) << log.text();
        // ls -A lists dot files too, so a written ".hidden" would be noticed. The test succeeds
        // only if the listing is empty.
        EXPECT_EQ(system("test -z \"$(ls -A)\""), 0) << "something was written";
    }
}

TEST_F(AttachmentDumpTest, WritesExtradataUnderTagOrGivenName)
{
    opt_y = 1;
    fake.streams = {{NXMEDIA_TYPE_ATTACHMENT, NX_CODEC_ID_TTF, 0, "font-1.ttf", {7, 8, 9}},
                    {NXMEDIA_TYPE_ATTACHMENT, NX_CODEC_ID_TTF, 0, "", {}}};
    LogCapture log;
    // Two options for the same attachment both apply, giving one file under the tag and one under
    // the given name. The second stream has no data, which is logged without failing the open.
    ASSERT_EQ(open({"-dump_attachment:t:0", "", "-dump_attachment:t:0", "copy.bin",
                    "-dump_attachment:t:1", "none.bin"}),
              0);
    for (const char *name : {"font-1.ttf", "copy.bin"}) {
        std::ifstream in(name, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration. The empty
        // braces make the end-of-stream iterator.
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(bytes, (std::vector<char>{7, 8, 9})) << name;
    }
    EXPECT_TRUE(log.contains("Wrote attachment (3 bytes) to 'font-1.ttf'\n"));
    EXPECT_TRUE(log.contains("No extradata to dump.\n"));
    EXPECT_FALSE(std::ifstream("none.bin").good());
}

TEST_F(AttachmentDumpTest, NoNameAndNoTagFails)
{
    // One byte of extradata is present, so the failure can only come from the missing name.
    fake.streams = {{NXMEDIA_TYPE_ATTACHMENT, NX_CODEC_ID_TTF, 0, "", {1}}};
    LogCapture log;
    EXPECT_EQ(open({"-dump_attachment:t", ""}), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("No filename specified and no 'filename' tag"));
}

} // namespace

namespace {

TEST_F(InputOpenTest, StreamCopyTurnsTheStreamOnOnce)
{
    ASSERT_EQ(open({}), 0);
    InputFile *f = file();
    InputStream *ist = f->streams[1];
    SchNodeRef src{};
    ASSERT_EQ(input_stream_enable_decoding(ist, INPUT_STREAM_COPY, nullptr, &src), 0);
    EXPECT_EQ(src.type, (uint32_t)SCH_NODE_DEMUXER);
    EXPECT_EQ(src.idx, 0u);
    // Counts streams registered with the scheduler, not positions in the file: the audio is stream
    // 1 of the input but the first one used, so it gets 0.
    EXPECT_EQ(src.idx_stream, 0u);
    EXPECT_EQ(ist->discard, 0);
    EXPECT_EQ(ist->st->discard, NX_DISCARD_NONE);
    EXPECT_EQ(ist->streamcopy_needed, 1);
    // Copying needs no decoder, so only the copy flag is set.
    EXPECT_EQ(ist->decoding_needed, 0);
    // A second use of the same stream registers nothing new.
    SchNodeRef again{};
    ASSERT_EQ(input_stream_enable_decoding(ist, INPUT_STREAM_COPY, nullptr, &again), 0);
    EXPECT_EQ(again.idx_stream, src.idx_stream);
    EXPECT_EQ(f->nb_streams_used, 1);
    // The stream is now in use, so it no longer counts as unused even though it isn't disabled.
    EXPECT_EQ(input_stream_find_unused(NXMEDIA_TYPE_AUDIO), nullptr);
}

TEST_F(InputOpenTest, DisabledOrDecoderlessStreamsCannotBeUsed)
{
    // Becomes stream 2, after the default video and audio. Its codec ID has no decoder.
    fake.streams.push_back({NXMEDIA_TYPE_DATA, NX_CODEC_ID_NONE});
    ASSERT_EQ(open({"-vn"}), 0);
    InputFile *f = file();
    SchNodeRef src{};
    {
        LogCapture log;
        // Copying and decoding both refuse a stream disabled by -vn, each with its own message.
        EXPECT_EQ(input_stream_enable_decoding(f->streams[0], INPUT_STREAM_COPY, nullptr, &src),
                  NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("Cannot streamcopy a disabled input stream\n"));
    }
    {
        LogCapture log;
        EXPECT_EQ(input_stream_enable_decoding(f->streams[0], INPUT_STREAM_DECODE_FOR_FILTER,
                                               nullptr, &src),
                  NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("Cannot decode a disabled input stream\n"));
    }
    {
        LogCapture log;
        EXPECT_EQ(input_stream_enable_decoding(f->streams[2], INPUT_STREAM_DECODE_FOR_OUTPUT,
                                               nullptr, &src),
                  NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("Decoding requested, but no decoder found for: none\n"));
    }
    // Refused requests leave the count of used streams untouched.
    EXPECT_EQ(f->nb_streams_used, 0);
}

} // namespace
