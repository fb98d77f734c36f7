// Whole runs of the program's entry point in child processes under a
// pseudo-terminal, over a fake container: stream copy to the end, the
// stream mapping, keys, signals, the size limit, -progress, -benchmark, a
// failing muxer, and the exit codes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "krtools/korvid.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/internal.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "pty_harness.h"

namespace {

// What the fake container delivers; set before the child is forked.
struct FakeInput {
    // -1: without end.
    int packets = 50;
    // Payload bytes per packet. The size checks in the tests add up from this number.
    int size = 1000;
    // Pause per packet, so that endless runs take their time.
    int pause_us = 0;
    // Packet number whose read fails, and with what; -1 for none.
    int fail_at = -1;
    // Returned only when the read numbered fail_at is reached.
    int fail_code = NXERROR_INVALIDDATA;
} input;

// What the fake muxer does.
struct FakeOutput {
    // Packet number whose write fails, and with what; -1 for none.
    int fail_at = -1;
    int fail_code = NXERROR(EIO);
} output;

// Gives the container a single H.264 video stream with a time base of 1/1000, so the timestamps
// set in demux_packet are milliseconds.
int demux_header(NXFormatContext *s)
{
    NXStream *st = nx_format_new_stream(s, nullptr);
    if (!st)
        return NXERROR(ENOMEM);
    st->codecpar->codec_type = NXMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = NX_CODEC_ID_H264;
    st->codecpar->width = 64;
    st->codecpar->height = 48;
    kr_set_pts_info(st, 64, 1, 1000);
    return 0;
}

// Delivers one packet per call. The number of packets so far is an int in the private data that
// priv_data_size asks for, and it has to start at zero.
int demux_packet(NXFormatContext *s, NXPacket *pkt)
{
    int *n = static_cast<int *>(s->priv_data);
    // The end is tested before the failure, so a fail_at at or beyond packets is never reached. A
    // negative packets switches the end off.
    if (input.packets >= 0 && *n >= input.packets)
        return NXERROR_EOF;
    // The count is not advanced here, so another read after the failure would get the same error
    // again.
    if (*n == input.fail_at)
        return input.fail_code;
    if (input.pause_us)
        usleep(input.pause_us);
    const int ret = nx_packet_new_payload(pkt, input.size);
    if (ret < 0)
        return ret;
    // 0x5a is the letter Z, which lets a test compare the written file with a plain string of Zs.
    memset(pkt->data, 0x5a, input.size);
    // Packets are 40 ms apart: packet 3 starts at 120 ms, and the default 50 packets make 2
    // seconds.
    pkt->pts = pkt->dts = 40 * (int64_t)*n;
    pkt->duration = 40;
    // Packets 0, 10, 20 and so on are key frames, so the stream starts with one.
    pkt->flags = *n % 10 == 0 ? NX_PKT_FLAG_KEY : 0;
    pkt->stream_index = 0;
    ++*n;
    return 0;
}

// Writes a four-byte mark, so a test can account for each byte of the file: header, payloads,
// trailer.
int mux_header(NXFormatContext *s)
{
    nxio_write(s->pb, reinterpret_cast<const uint8_t *>("HEAD"), 4);
    return 0;
}

int mux_packet(NXFormatContext *s, NXPacket *pkt)
{
    int *n = static_cast<int *>(s->priv_data);
    // The old count is compared and then advanced, even on failure. With fail_at 3, packets 0 to 2
    // are written, the fourth call fails, and a fifth would succeed. The default of -1 matches no
    // packet.
    if ((*n)++ == output.fail_at)
        return output.fail_code;
    nxio_write(s->pb, pkt->data, pkt->size);
    return 0;
}

// A file that ends in TAIL shows that the muxer was closed properly and not just abandoned.
int mux_trailer(NXFormatContext *s)
{
    nxio_write(s->pb, reinterpret_cast<const uint8_t *>("TAIL"), 4);
    return 0;
}

// NXFMT_NOFILE means that no file is opened for the input, so the name "in" on the command line
// need not exist.
const NXInputFormat fake_demuxer = {
    .name = "tdemux",
    .long_name = "test container",
    .flags = NXFMT_NOFILE,
    .priv_data_size = sizeof(int),
    .read_header = demux_header,
    .read_packet = demux_packet,
};
// Without NXFMT_NOFILE, since the callbacks write through s->pb and need an opened output.
const NXOutputFormat fake_muxer = {
    .name = "tmux",
    .long_name = "test container",
    .video_codec = NX_CODEC_ID_H264,
    .priv_data_size = sizeof(int),
    .write_header = mux_header,
    .write_packet = mux_packet,
    .write_trailer = mux_trailer,
};
// Both lists end with a null pointer, which marks their end for the library.
const NXInputFormat *const demuxers[] = {&fake_demuxer, nullptr};
const NXOutputFormat *const muxers[] = {&fake_muxer, nullptr};

bool fakes_registered()
{
    void *it = nullptr;
    while (const NXInputFormat *f = nx_demuxer_iterate(&it))
        if (f == &fake_demuxer)
            return true;
    return false;
}

// The program hands the container library its own (empty) device lists
// before it prints anything: the fakes go back in with the next message.
// Only a missing list is written, which happens on the main thread before
// any other starts; later messages from other threads only read the lists.
void register_and_log(void *avcl, int level, const char *fmt, va_list vl)
{
    if (!fakes_registered())
        kr_format_register_devices(muxers, demuxers);
    // The message still goes to the default callback, because the tests look for the program's log
    // lines in the child's output.
    nx_log_default_callback(avcl, level, fmt, vl);
}

// Each test sets the globals input and output first and then starts the child, which gets its copy
// of them through the fork. Changes made after that do not reach a running child.
class Run : public ::testing::Test {
protected:
    // Stays empty until SetUp has made the file, which TearDown checks before it unlinks.
    std::string out_path;

    void SetUp() override
    {
        // The tests change these globals, so both go back to their defaults before each test.
        input = FakeInput{};
        output = FakeOutput{};
        char tmpl[] = "/tmp/korvid_run_XXXXXX";
        // mkstemp also creates the file, so the output already exists when the program starts.
        // Tests that need it absent unlink it first.
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        out_path = tmpl;
    }
    void TearDown() override
    {
        if (!out_path.empty())
            unlink(out_path.c_str());
    }

    // The program with these arguments, in a child under a terminal.
    static std::function<int()> korvid(std::vector<std::string> args)
    {
        // The arguments are captured by value because the returned function runs after the
        // parameter is gone. The pointers in argv point into that copy, which lasts for the whole
        // call.
        return [args] {
            kr_format_register_devices(muxers, demuxers);
            nx_log_set_callback(register_and_log);
            std::vector<char *> argv = {const_cast<char *>("korvid")};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            // argv ends with a null pointer that argc does not count, hence size() - 1 below.
            argv.push_back(nullptr);
            return transcoder_main((int)argv.size() - 1, argv.data());
        };
    }

    // A copy of the fake input into the output file.
    std::vector<std::string> copy_args(std::vector<std::string> extra = {})
    {
        // -y is needed because the output file already exists, and the program would otherwise ask
        // before overwriting it.
        std::vector<std::string> a = {"-hide_banner", "-y", "-f", "tdemux", "-i", "in"};
        // The extra options stand after the input and before the output file, so they apply to the
        // output.
        a.insert(a.end(), extra.begin(), extra.end());
        for (const char *s : {"-map", "0", "-c", "copy", "-f", "tmux"})
            a.push_back(s);
        a.push_back(out_path);
        return a;
    }

    // The whole output file as bytes; a missing file gives an empty string.
    std::string written() const
    {
        std::ifstream in(out_path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

TEST_F(Run, StreamCopyRunsToTheEnd)
{
    PtyChild child(korvid(copy_args()));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 0) << child.output();
    const std::string out = child.output();
    EXPECT_TRUE(has(out, "Stream mapping:\n  Stream #0:0 -> #0:0 (copy)\n")) << out;
    EXPECT_TRUE(has(out, "Press [q] to stop, [?] for help\n")) << out;
    EXPECT_FALSE(has(out, "Conversion failed!")) << out;
    const std::string file = written();
    // 4 bytes HEAD, 50 packets of 1000 bytes and 4 bytes TAIL make 50008, so a lost or repeated
    // packet shows.
    EXPECT_EQ(file.size(), 4 + 50 * 1000 + 4u);
    EXPECT_EQ(file.substr(file.size() - 4), "TAIL");
}

TEST_F(Run, KeyOrSignalStopsTheRunWithTrailers)
{
    struct Case {
        const char *name;
        bool signal;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"q", false, 0, "[q] command received. Exiting."},
        {"SIGINT", true, 255, "Exiting normally, received signal 2.\n"},
    };
    // Without an end to the input, only the key or the signal can finish the run. The pause of 2
    // ms per packet keeps the file small meanwhile.
    input.packets = -1;
    input.pause_us = 2000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PtyChild child(korvid(copy_args()));
        ASSERT_TRUE(child.started());
        // Waits until the program is up and says it takes keys; a SIGINT sent sooner could kill
        // the child before it handles signals.
        ASSERT_TRUE(child.wait_for("Press [q] to stop, [?] for help\n")) << child.output();
        if (c.signal)
            kill(child.pid(), SIGINT);
        else
            child.type("q");
        EXPECT_EQ(child.finish(), c.status) << child.output();
        EXPECT_TRUE(has(child.output(), c.message)) << child.output();
        const std::string file = written();
        // HEAD and TAIL alone are 8 bytes. The check also keeps size() - 4 below from wrapping on
        // a short file.
        ASSERT_GE(file.size(), 8u);
        EXPECT_EQ(file.substr(file.size() - 4), "TAIL");
        struct termios t;
        if (child.attributes(&t)) {
            // Line mode must be on again after the exit, or the user's shell would be left with a
            // terminal in single-key mode.
            EXPECT_TRUE(t.c_lflag & ICANON);
        }
    }
}

TEST_F(Run, SizeLimitEndsTheMuxerAndTheRunSucceeds)
{
    // The input never ends, so the run can only succeed by way of the limit.
    input.packets = -1;
    input.size = 10000;
    PtyChild child(korvid(copy_args({"-v", "verbose", "-fs", "1000000"})));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 0) << child.output();
    EXPECT_TRUE(has(child.output(), "Muxer returned EOF\n")) << child.output();
    const std::string file = written();
    // Room for one packet beyond the limit plus header and trailer: at most 1010008 bytes.
    EXPECT_LE(file.size(), 1000000u + 10000u + 8u);
    // Stopping a packet early would give 4 + 99 * 10000 + 4 = 990008 bytes and fail here.
    EXPECT_GE(file.size(), 1000000u);
}

TEST_F(Run, ProgressBlocksGoToTheProgressOutput)
{
    const std::string progress = out_path + ".progress";
    PtyChild child(korvid(copy_args({"-progress", progress})));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 0) << child.output();
    std::ifstream in(progress);
    std::stringstream ss;
    ss << in.rdbuf();
    // TearDown removes only out_path, so this file is deleted here, before an assertion can leave
    // the test.
    unlink(progress.c_str());
    const std::string text = ss.str();
    EXPECT_TRUE(has(text, "total_size=")) << text;
    // "progress=end" and its newline are 13 characters; a shorter text would make the substr
    // position wrap.
    ASSERT_GE(text.size(), 13u);
    EXPECT_EQ(text.substr(text.size() - 13), "progress=end\n") << text;
    // Every block before the last is closed by progress=continue.
    size_t blocks = 0, pos = 0;
    while ((pos = text.find("progress=", pos)) != std::string::npos) {
        blocks++;
        pos++;
    }
    size_t continues = 0;
    pos = 0;
    while ((pos = text.find("progress=continue\n", pos)) != std::string::npos) {
        continues++;
        pos++;
    }
    // Three blocks, for example, hold two continues and one end. A run too short for an interim
    // report has one block and no continue.
    EXPECT_EQ(continues + 1, blocks);
}

TEST_F(Run, BenchmarkPrintsTheTimesAndTheMemory)
{
    PtyChild child(korvid(copy_args({"-benchmark"})));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 0) << child.output();
    EXPECT_TRUE(has(child.output(), "bench: utime=")) << child.output();
    EXPECT_TRUE(has(child.output(), "bench: maxrss=")) << child.output();
}

TEST_F(Run, FailingMuxerFailsTheConversion)
{
    output.fail_at = 3;
    PtyChild child(korvid(copy_args({"-benchmark"})));
    // Only the low eight bits of an exit status survive: with EIO as 5, -5 becomes 251.
    ASSERT_TRUE(child.started());
    // The negative error code, as the system reports it.
    EXPECT_EQ(child.finish(), NXERROR(EIO) & 0xff) << child.output();
    const std::string out = child.output();
    EXPECT_TRUE(has(out, "Error muxing a packet\n")) << out;
    EXPECT_TRUE(has(out, "Conversion failed!\n")) << out;
    // Memory is reported even for a failed run, the times only for a good one.
    EXPECT_TRUE(has(out, "bench: maxrss=")) << out;
    EXPECT_FALSE(has(out, "bench: utime=")) << out;
}

// With fail_at 0 no packet reaches the muxer and no file may remain. With 10, packets 0 to 9 are
// kept in a finished file.
TEST_F(Run, InputErrorFailsTheRunAndKeepsOnlyAFileWithPackets)
{
    struct Case {
        int fail_at;
        bool kept;
    };
    for (const Case c : {Case{0, false}, Case{10, true}}) {
        SCOPED_TRACE(c.fail_at);
        // The run creates the file itself.
        unlink(out_path.c_str());
        input.fail_at = c.fail_at;
        PtyChild child(korvid(copy_args()));
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.finish(), NXERROR_INVALIDDATA & 0xff) << child.output();
        const std::string out = child.output();
        EXPECT_TRUE(has(out, "Error during demuxing: Invalid data found when processing input\n"))
            << out;
        // The line naming the input and the cause comes last, after
        // "Conversion failed!", because scripts log the last line.
        const size_t failed = out.rfind("Conversion failed!\n");
        // Must hold before the positions are compared, since npos is larger than any real
        // position.
        ASSERT_NE(failed, std::string::npos) << out;
        const size_t cause =
            out.rfind("Error reading input file #0 (in): Invalid data found when processing input\n");
        ASSERT_NE(cause, std::string::npos) << out;
        EXPECT_GT(cause, failed) << out;
        // The first newline after the cause is also the last one of the output, so nothing follows
        // that line.
        EXPECT_EQ(out.find('\n', cause), out.find_last_of('\n')) << out;
        struct stat st;
        ASSERT_EQ(stat(out_path.c_str(), &st) == 0, c.kept);
        if (c.kept) {
            // The trailer is written although the input failed, so the ten packets stay in a
            // complete file.
            EXPECT_EQ(written(), "HEAD" + std::string(10 * 1000, 'Z') + "TAIL");
        }
    }
}

TEST_F(Run, FailingMuxerRemovesTheFileItCreatedOnly)
{
    // In the first round the run creates the file and must remove it; in the second the file was
    // there before and must stay. The second round makes it anew, because the first one left none.
    for (const bool created : {true, false}) {
        SCOPED_TRACE(created);
        if (created)
            unlink(out_path.c_str());
        else
            std::ofstream(out_path).close();
        output.fail_at = 3;
        PtyChild child(korvid(copy_args()));
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.finish(), NXERROR(EIO) & 0xff) << child.output();
        struct stat st;
        EXPECT_EQ(stat(out_path.c_str(), &st) == 0, !created);
    }
}

TEST_F(Run, DecodeErrorRateExitsWith69)
{
    // A task that ends with the error-rate code, wherever it comes from.
    output.fail_at = 3;
    output.fail_code = KRERROR_DECODE_ERROR_RATE;
    PtyChild child(korvid(copy_args()));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 69) << child.output();
    EXPECT_TRUE(has(child.output(), "Conversion failed!\n")) << child.output();
}

TEST_F(Run, MissingOutputOrArguments)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    // One run with no files at all and one with an input but no output. Both are usage errors with
    // status 1, and "Conversion failed!" is kept for runs that got under way.
    const Case cases[] = {
        {{"-hide_banner"}, "Use -h to get full help or, even better, run 'man korvid'\n"},
        {{"-hide_banner", "-f", "tdemux", "-i", "in"},
         "At least one output file must be specified\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        PtyChild child(korvid(c.args));
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.finish(), 1) << child.output();
        EXPECT_TRUE(has(child.output(), c.message)) << child.output();
        EXPECT_FALSE(has(child.output(), "Conversion failed!")) << child.output();
    }
}

// Asking for help is a success although no output file is given, unlike the cases above.
TEST_F(Run, HelpExitsWithZero)
{
    PtyChild child(korvid({"-hide_banner", "-h"}));
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 0);
    EXPECT_FALSE(has(child.output(), "Conversion failed!")) << child.output();
}

} // namespace
