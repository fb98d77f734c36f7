// Opening inputs and reading their packets through a small fake demuxer
// whose records live in a byte buffer: "FAKE", then per packet: stream (u8),
// flags (u8), pts, dts (le64), duration (le32), size (le32), payload.
#include "libnxformat/demux.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "libnxformat/nxio.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/mem_io.h"
#include "tests/support/log_capture.h"

namespace {

// Serialises packet records into bytes, has a scripted demuxer read them back, and checks what
// nx_format_open_input and nx_read_frame make of them. build writes the layout that fake_header
// and fake_packet parse, so the three have to change together. The global cfg tells the callbacks
// which streams to create and which errors to return, and it counts their calls; a test fills it
// before opening, and SetUp resets it and registers the demuxer list used for probing. Most tests
// open through open_mem and collect results with read_all, while those that need a real path or
// descriptor use temp_file or a pipe.
constexpr int64_t NOPTS = NX_NOPTS_VALUE;

// Tests fill this by position, so the field order matters: {type, codec, 33, 1, 90000} means 33
// timestamp bits and a time base of 1/90000. The defaults give 64 bits and millisecond ticks.
struct FakeStream {
    NXMediaType type;
    NXCodecID codec;
    int wrap_bits = 64;
    int tb_num = 1, tb_den = 1000;
    int request_probe = 0;
    int sample_rate = 0;
    int video_delay = 0;
};

struct FakeConfig {
    std::vector<FakeStream> streams;
    int header_error = 0;
    int close_calls = 0;
    // packets_read counts up from 0, so -1 never matches and no error is injected.
    int eagain_after = -1; // packet count after which one -11 is returned
    int packets_read = 0;
} cfg;

int fake_probe(const NXProbeData *p)
{
    return p->buf_size >= 4 && !memcmp(p->buf, "FAKE", 4) ? NXPROBE_SCORE_MAX : 0;
}

int fake_header(NXFormatContext *s)
{
    // The scripted error is returned before any stream is created or any byte is read.
    if (cfg.header_error)
        return cfg.header_error;
    uint8_t magic[4];
    // Consumes the magic without comparing it, since matching is fake_probe's job. This leaves the
    // read position at 4, where the first record starts.
    if (nxio_read(s->pb, magic, 4) != 4)
        return NXERROR_INVALIDDATA;
    for (const FakeStream &f : cfg.streams) {
        NXStream *st = nx_format_new_stream(s, nullptr);
        if (!st)
            return NXERROR(ENOMEM);
        st->codecpar->codec_type = f.type;
        st->codecpar->codec_id = f.codec;
        st->codecpar->sample_rate = f.sample_rate;
        st->codecpar->video_delay = f.video_delay;
        kr_set_pts_info(st, f.wrap_bits, f.tb_num, f.tb_den);
        kr_sti(st)->request_probe = f.request_probe;
        kr_sti(st)->need_context_update = 1;
    }
    return 0;
}

int fake_packet(NXFormatContext *s, NXPacket *pkt)
{
    // Tested before any byte is read, so the record is still intact for the next call. Resetting
    // the trigger makes the error occur once; otherwise packets_read would stay equal to it and
    // each later call would fail too.
    if (cfg.eagain_after == cfg.packets_read) {
        cfg.eagain_after = -1;
        return NXERROR(EAGAIN);
    }
    int stream = nxio_r8(s->pb);
    // The end is checked after trying to read a record's first byte, so a buffer that stops
    // between records gives NXERROR_EOF and that byte is not taken for a stream number.
    if (nxio_feof(s->pb))
        return NXERROR_EOF;
    int flags = nxio_r8(s->pb);
    int64_t pts = static_cast<int64_t>(nxio_rl64(s->pb));
    int64_t dts = static_cast<int64_t>(nxio_rl64(s->pb));
    int duration = static_cast<int>(nxio_rl32(s->pb));
    int size = static_cast<int>(nxio_rl32(s->pb));
    int ret = nx_get_packet(s->pb, pkt, size);
    if (ret < 0)
        return ret;
    // The index is passed on without a range check; PacketForAMissingStreamIsRefused depends on
    // that to hand the reader a stream that does not exist.
    pkt->stream_index = stream;
    // OR keeps flags that nx_get_packet may already have set on the packet.
    pkt->flags |= flags;
    pkt->pts = pts;
    pkt->dts = dts;
    pkt->duration = duration;
    cfg.packets_read++;
    return 0;
}

int fake_close(NXFormatContext *)
{
    cfg.close_calls++;
    return 0;
}

NXInputFormat make_format(const char *name, int flags_internal = 0)
{
    NXInputFormat f{};
    f.name = name;
    f.long_name = "test input";
    f.flags_internal = flags_internal;
    f.read_probe = fake_probe;
    f.read_header = fake_header;
    f.read_packet = fake_packet;
    f.read_close = fake_close;
    return f;
}

NXInputFormat fake_fmt = make_format("fake");
// Differs from fake_fmt only in the flag that makes a failed header read call fake_close.
NXInputFormat fake_cleanup_fmt = make_format("fakeclean", KR_FMT_FLAG_INIT_CLEANUP);

// Recognises ADTS-looking payloads, standing in for the AAC demuxer's probe.
int aac_probe(const NXProbeData *p)
{
    // Matches the twelve set bits of the ADTS sync word: for 0xFF 0xF1, 0xF1 & 0xF0 is 0xF0, so
    // the score is 50. The size test comes first because two bytes are read.
    return p->buf_size >= 2 && p->buf[0] == 0xFF && (p->buf[1] & 0xF0) == 0xF0 ? 50 : 0;
}
NXInputFormat aac_fmt = [] {
    NXInputFormat f{};
    f.name = "aac";
    f.read_probe = aac_probe;
    return f;
}();
NXInputFormat nofile_fmt = [] {
    NXInputFormat f{};
    f.name = "nofile";
    f.flags = NXFMT_NOFILE;
    return f;
}();
// The null entry ends the list. fake_cleanup_fmt and nofile_fmt are left out, so tests have to
// pass them explicitly.
const NXInputFormat *const demuxers[] = {&fake_fmt, &aac_fmt, nullptr};

struct Rec {
    int stream;
    int flags;
    int64_t pts, dts;
    int duration;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> build(const std::vector<Rec> &recs)
{
    std::vector<uint8_t> out = {'F', 'A', 'K', 'E'};
    // Appends the low n bytes of v, lowest first: le(500, 4) gives F4 01 00 00. Negative times
    // such as NOPTS survive because they are cast to unsigned here and back to signed in
    // fake_packet.
    auto le = [&](uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    for (const Rec &r : recs) {
        out.push_back(static_cast<uint8_t>(r.stream));
        out.push_back(static_cast<uint8_t>(r.flags));
        le(static_cast<uint64_t>(r.pts), 8);
        le(static_cast<uint64_t>(r.dts), 8);
        le(static_cast<uint32_t>(r.duration), 4);
        le(r.data.size(), 4);
        out.insert(out.end(), r.data.begin(), r.data.end());
    }
    return out;
}

// Values are copied out because read_all clears the packet after each read. Unlike in Rec, flags
// come last.
struct Got {
    int stream;
    int64_t pts, dts, duration;
    int flags;
};

class DemuxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg = FakeConfig{};
        kr_format_register_devices(nullptr, demuxers);
    }
    void TearDown() override
    {
        nx_format_close_input(&s);
        // Registration is global, so the list is withdrawn to keep it from reaching other tests.
        kr_format_register_devices(nullptr, nullptr);
    }

    // Opens the records through a caller-supplied I/O context.
    int open_mem(const std::vector<Rec> &recs, const NXInputFormat *fmt = &fake_fmt,
                 int fflags = 0)
    {
        // Replaces the MemFile of an earlier call, so a context still using that one has to be
        // closed before opening again.
        mem = std::make_unique<MemFile>(build(recs));
        s = nxformat_alloc_context();
        s->pb = mem->pb;
        s->flags |= fflags;
        return nx_format_open_input(&s, "mem", fmt, nullptr);
    }

    // Reads until the first negative result and hands that code back through last if asked. It
    // does not check for NXERROR_EOF itself, so a test that cares about how reading ended has to
    // pass last.
    std::vector<Got> read_all(int *last = nullptr)
    {
        std::vector<Got> out;
        NXPacket *pkt = nx_packet_create();
        int ret;
        while ((ret = nx_read_frame(s, pkt)) >= 0) {
            out.push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->duration, pkt->flags});
            nx_packet_clear(pkt);
        }
        nx_packet_destroy(&pkt);
        if (last)
            *last = ret;
        return out;
    }

    std::string temp_file(const std::vector<uint8_t> &bytes)
    {
        // mkstemp writes the generated name over the X's, so this has to be a writable array.
        // tmp_path remembers one name for the destructor to remove, which allows one temporary
        // file per test.
        char path[] = "/tmp/demuxtestXXXXXX";
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        tmp_path = path;
        return tmp_path;
    }

    NXFormatContext *s = nullptr;
    std::unique_ptr<MemFile> mem;
    std::string tmp_path;
    // Runs after TearDown, so the input is already closed when its file is removed.
    ~DemuxTest() override
    {
        if (!tmp_path.empty())
            unlink(tmp_path.c_str());
    }
};

TEST_F(DemuxTest, OpensAFileByProbing)
{
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE}};
    std::string path = temp_file(build({{0, 1, 0, 0, 10, {1, 2, 3}}}));
    ASSERT_EQ(nx_format_open_input(&s, ("file:" + path).c_str(), nullptr, nullptr), 0);
    EXPECT_STREQ(s->iformat->name, "fake");
    EXPECT_EQ(s->probe_score, NXPROBE_SCORE_MAX);
    EXPECT_EQ(s->nb_streams, 1u);
    // The first record starts right after the four magic bytes.
    EXPECT_EQ(kr_fci(s)->data_offset, 4);
    EXPECT_EQ(s->duration, NOPTS);
    auto got = read_all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pts, 0);
    nx_format_close_input(&s);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(cfg.close_calls, 1);
}

TEST_F(DemuxTest, OpensAPipeWithAnExplicitFormat)
{
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE}};
    std::vector<uint8_t> bytes = build({{0, 1, 5, 5, 10, {9}}, {0, 1, 15, 15, 10, {9}}});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Everything is written before anyone reads, so the data has to fit in the pipe's buffer. It
    // is 58 bytes: 4 of magic plus two records of 26 header bytes and 1 payload byte.
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Without closing the write end the reader would wait for more data instead of reaching the
    // end.
    close(fds[1]);
    ASSERT_EQ(nx_format_open_input(&s, ("pipe:" + std::to_string(fds[0])).c_str(), &fake_fmt,
                                   nullptr),
              0);
    EXPECT_EQ(s->probe_score, 0);
    auto got = read_all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].pts, 15);
    nx_format_close_input(&s);
    close(fds[0]);
}

TEST_F(DemuxTest, CallerIoIsKeptOpenAndMarkedCustom)
{
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE}};
    ASSERT_EQ(open_mem({}), 0);
    EXPECT_TRUE(s->flags & NXFMT_FLAG_CUSTOM_IO);
    EXPECT_EQ(s->probe_score, 0);
    nx_format_close_input(&s);
    // The caller's context is still usable.
    EXPECT_EQ(nxio_seek(mem->pb, 0, SEEK_SET), 0);
    EXPECT_EQ(nxio_r8(mem->pb), 'F');
}

TEST_F(DemuxTest, NoFileFormatScores25WithoutIo)
{
    ASSERT_EQ(nx_format_open_input(&s, "whatever", &nofile_fmt, nullptr), 0);
    EXPECT_EQ(s->probe_score, 25);
    EXPECT_EQ(s->pb, nullptr);
}

TEST_F(DemuxTest, UnconsumedOptionsComeBack)
{
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE}};
    mem = std::make_unique<MemFile>(build({}));
    s = nxformat_alloc_context();
    s->pb = mem->pb;
    NXDictionary *opts = nullptr;
    nx_dict_set(&opts, "probesize", "5000", 0);
    nx_dict_set(&opts, "no_such_option", "1", 0);
    ASSERT_EQ(nx_format_open_input(&s, "mem", &fake_fmt, &opts), 0);
    EXPECT_EQ(s->probesize, 5000);
    // The open takes the entry it recognises and leaves the other in opts, which the test still
    // has to free.
    EXPECT_EQ(nx_dict_count(opts), 1);
    EXPECT_NE(nx_dict_get(opts, "no_such_option", nullptr, 0), nullptr);
    nx_dict_free(&opts);
}

TEST_F(DemuxTest, WhitelistRefusal)
{
    LogCapture log;
    mem = std::make_unique<MemFile>(build({}));
    s = nxformat_alloc_context();
    s->pb = mem->pb;
    s->format_whitelist = nx_strdup("mov,wav");
    EXPECT_EQ(nx_format_open_input(&s, "mem", &fake_fmt, nullptr), NXERROR(EINVAL));
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(log.contains("Format not on whitelist 'mov,wav'\n"));
}

TEST_F(DemuxTest, ContextWithoutClassIsRefused)
{
    LogCapture log;
    NXFormatContext *raw = nxformat_alloc_context();
    const NXClass *cls = raw->class_record;
    raw->class_record = nullptr;
    NXFormatContext *p = raw;
    EXPECT_EQ(nx_format_open_input(&p, "x", &fake_fmt, nullptr), NXERROR(EINVAL));
    // Here the pointer is left alone, whereas the other failed opens in these tests set it to
    // null. The caller still owns the context, so the test restores its class and frees it.
    EXPECT_EQ(p, raw);
    EXPECT_TRUE(log.contains("Input context has not been properly allocated by "
                             "nxformat_alloc_context() and is not NULL either\n"));
    raw->class_record = cls;
    nx_format_free_context(raw);
}

TEST_F(DemuxTest, HeaderFailureCleansUpOnlyWhenAsked)
{
    cfg.header_error = NXERROR_INVALIDDATA;
    EXPECT_EQ(open_mem({}, &fake_fmt), NXERROR_INVALIDDATA);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(cfg.close_calls, 0);
    // The first open already set s to null when it failed, so a second context can be opened
    // without a close in between.
    EXPECT_EQ(open_mem({}, &fake_cleanup_fmt), NXERROR_INVALIDDATA);
    EXPECT_EQ(cfg.close_calls, 1);
}

TEST_F(DemuxTest, InterruptCallbackStopsTheOpen)
{
    std::string path = temp_file(build({}));
    s = nxformat_alloc_context();
    s->interrupt_callback.callback = [](void *) { return 1; };
    int ret = nx_format_open_input(&s, path.c_str(), nullptr, nullptr);
    EXPECT_EQ(ret, NXERROR_EXIT);
    EXPECT_EQ(s, nullptr);
}

TEST_F(DemuxTest, UnrecognisedInputFails)
{
    // Neither registered probe matches: the bytes are not the fake magic and the first one is not
    // 0xFF.
    std::string path = temp_file({'J', 'U', 'N', 'K', 0, 0, 0, 0});
    EXPECT_LT(nx_format_open_input(&s, path.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(s, nullptr);
}

// Packets with only a pts get dts = pts; packets without timestamps continue
// from the last one at steps of their duration.
TEST_F(DemuxTest, FillsMissingTimestamps)
{
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE}};
    ASSERT_EQ(open_mem({{0, 1, 100, NOPTS, 20, {1}},
                        {0, 1, NOPTS, NOPTS, 20, {1}},
                        {0, 1, NOPTS, NOPTS, 20, {1}}}),
              0);
    auto got = read_all();
    ASSERT_EQ(got.size(), 3u);
    // The second record has no times and gets 100 + 20 = 120; the third gets 120 + 20 = 140.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].pts, 100 + 20 * i) << i;
        EXPECT_EQ(got[i].dts, 100 + 20 * i) << i;
        EXPECT_EQ(got[i].duration, 20);
    }
    EXPECT_EQ(kr_sti(s->streams[0])->first_dts, 100);
    EXPECT_EQ(s->streams[0]->start_time, 100);
}

// Until a real dts is seen, timestamps count from the relative base; the
// public read removes it.
TEST_F(DemuxTest, RelativeTimestampsStartAtZero)
{
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE}};
    ASSERT_EQ(open_mem({{0, 1, NOPTS, NOPTS, 7, {1}}, {0, 1, NOPTS, NOPTS, 7, {1}}}), 0);
    auto got = read_all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].pts, 0);
    EXPECT_EQ(got[1].pts, 7);
    EXPECT_EQ(got[1].dts, 7);
}

TEST_F(DemuxTest, UndoesWrapAround)
{
    // Timestamps of 33 bits repeat after 2^33 ticks. The first packet is 1000 ticks short of that,
    // so the reader moves values before the wrap down by w, giving w - 1000 - w = -1000, and
    // leaves 0 and 500 as they are. The sequence then keeps rising across the wrap.
    const int64_t w = 1LL << 33;
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE, 33, 1, 90000}};
    ASSERT_EQ(open_mem({{0, 1, w - 1000, w - 1000, 500, {1}},
                        {0, 1, w - 500, w - 500, 500, {1}},
                        {0, 1, 0, 0, 500, {1}},
                        {0, 1, 500, 500, 500, {1}}}),
              0);
    auto got = read_all();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(kr_sti(s->streams[0])->pts_wrap_behavior, -1);
    const int64_t want[] = {-1000, -500, 0, 500};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(got[i].pts, want[i]) << i;
        EXPECT_EQ(got[i].dts, want[i]) << i;
    }
}

// A reordering codec with one frame of delay: dts comes from the sorted
// pts history and never exceeds pts.
TEST_F(DemuxTest, DerivesDtsForBFrames)
{
    FakeStream v{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_HEVC};
    v.video_delay = 1;
    v.tb_den = 25;
    cfg.streams = {v};
    // Packets are listed in decoding order, so pts goes 1, 3, 2, 5, 4. A dts run of 1, 2, 3, 4 on
    // the last four would meet the checks below.
    ASSERT_EQ(open_mem({{0, 1, 1, NOPTS, 1, {1}},
                        {0, 0, 3, NOPTS, 1, {1}},
                        {0, 0, 2, NOPTS, 1, {1}},
                        {0, 0, 5, NOPTS, 1, {1}},
                        {0, 0, 4, NOPTS, 1, {1}}}),
              0);
    auto got = read_all();
    ASSERT_EQ(got.size(), 5u);
    // The first frame has no history to take a dts from.
    EXPECT_EQ(got[0].dts, NOPTS);
    for (int i = 1; i < 5; i++) {
        EXPECT_NE(got[i].dts, NOPTS) << i;
        EXPECT_LE(got[i].dts, got[i].pts) << i;
        // The second frame is not compared with its predecessor because the first has no dts.
        if (i > 1) {
            EXPECT_LE(got[i - 1].dts, got[i].dts) << i;
        }
    }
}

TEST_F(DemuxTest, GenptsTakesTheNextDts)
{
    cfg.streams = {{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_HEVC}};
    // NOFILLIN stops the ordinary timestamp filling, so a pts seen here comes from GENPTS. The
    // first two packets take the next packet's dts, 20 and 30; the last has no successor and gets
    // its own dts plus duration, 30 + 10 = 40.
    ASSERT_EQ(open_mem({{0, 1, NOPTS, 10, 10, {1}},
                        {0, 0, NOPTS, 20, 10, {1}},
                        {0, 0, NOPTS, 30, 10, {1}}},
                       &fake_fmt, NXFMT_FLAG_GENPTS | NXFMT_FLAG_NOFILLIN),
              0);
    auto got = read_all();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].pts, 20);
    EXPECT_EQ(got[1].pts, 30);
    EXPECT_EQ(got[2].pts, 40);
}

TEST_F(DemuxTest, CorruptPacketsWarnAndCanBeDropped)
{
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE}};
    const std::vector<Rec> recs = {{0, 1 | NX_PKT_FLAG_CORRUPT, 0, 0, 1, {1}}, {0, 1, 1, 1, 1, {1}}};
    {
        LogCapture log;
        ASSERT_EQ(open_mem(recs), 0);
        auto got = read_all();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(got[0].flags & NX_PKT_FLAG_CORRUPT);
        EXPECT_TRUE(log.contains("Packet corrupt (stream = 0, dts = 0).\n"));
        nx_format_close_input(&s);
    }
    LogCapture log;
    ASSERT_EQ(open_mem(recs, &fake_fmt, NXFMT_FLAG_DISCARD_CORRUPT), 0);
    auto got = read_all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pts, 1);
    EXPECT_TRUE(log.contains("Packet corrupt (stream = 0, dts = 0), dropping it.\n"));
}

TEST_F(DemuxTest, EagainPassesThroughWithoutLoss)
{
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE}};
    // One packet is delivered, the second call gets the injected error, and the third must return
    // the packet with pts 1 that was still waiting.
    cfg.eagain_after = 1;
    ASSERT_EQ(open_mem({{0, 1, 0, 0, 1, {1}}, {0, 1, 1, 1, 1, {1}}}), 0);
    NXPacket *pkt = nx_packet_create();
    EXPECT_EQ(nx_read_frame(s, pkt), 0);
    nx_packet_clear(pkt);
    EXPECT_EQ(nx_read_frame(s, pkt), NXERROR(EAGAIN));
    EXPECT_EQ(nx_read_frame(s, pkt), 0);
    EXPECT_EQ(pkt->pts, 1);
    nx_packet_clear(pkt);
    EXPECT_EQ(nx_read_frame(s, pkt), NXERROR_EOF);
    nx_packet_destroy(&pkt);
}

TEST_F(DemuxTest, PacketForAMissingStreamIsRefused)
{
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE}};
    ASSERT_EQ(open_mem({{7, 1, 0, 0, 1, {1}}}), 0);
    int last = 0;
    auto got = read_all(&last);
    EXPECT_TRUE(got.empty());
    EXPECT_LT(last, 0);
    // A bad stream index has to show up as an error and not look like a normal end of input.
    EXPECT_NE(last, NXERROR_EOF);
}

TEST_F(DemuxTest, ProbesTheCodecFromPayloads)
{
    LogCapture log;
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_NONE}};
    cfg.streams[0].request_probe = 1;
    std::vector<uint8_t> adts(100, 0);
    adts[0] = 0xFF;
    adts[1] = 0xF1;
    ASSERT_EQ(open_mem({{0, 1, 0, 0, 1, adts}, {0, 1, 1, 1, 1, adts}}), 0);
    auto got = read_all();
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(s->streams[0]->codecpar->codec_id, NX_CODEC_ID_AAC);
    // The probe request starts at 1 and ends at -1 once the codec is settled. Both packets still
    // arrive, so the payloads used for probing are not lost.
    EXPECT_EQ(kr_sti(s->streams[0])->request_probe, -1);
    EXPECT_TRUE(log.contains("probed stream 0\n"));
}

TEST_F(DemuxTest, ForcedCodecOverridesProbe)
{
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_NONE}};
    cfg.streams[0].request_probe = 1;
    std::vector<uint8_t> adts = {0xFF, 0xF1, 0, 0};
    mem = std::make_unique<MemFile>(build({{0, 1, 0, 0, 1, adts}}));
    s = nxformat_alloc_context();
    s->pb = mem->pb;
    // Set before the open. The payload would score as AAC in aac_probe, so ending with MP3 shows
    // that the forced id wins.
    s->audio_codec_id = NX_CODEC_ID_MP3;
    ASSERT_EQ(nx_format_open_input(&s, "mem", &fake_fmt, nullptr), 0);
    read_all();
    EXPECT_EQ(s->streams[0]->codecpar->codec_id, NX_CODEC_ID_MP3);
}

TEST_F(DemuxTest, StartSkipSamplesAddSideData)
{
    LogCapture log;
    FakeStream a{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE};
    a.sample_rate = 48000;
    // The time base matches the sample rate, so a tick is a sample and the 1024 samples to skip
    // cover the whole packet.
    a.tb_den = 48000;
    cfg.streams = {a};
    mem = std::make_unique<MemFile>(build({{0, 1, 0, 0, 1024, {1}}}));
    s = nxformat_alloc_context();
    s->pb = mem->pb;
    ASSERT_EQ(nx_format_open_input(&s, "mem", &fake_fmt, nullptr), 0);
    kr_sti(s->streams[0])->start_skip_samples = 1024;
    NXPacket *pkt = nx_packet_create();
    ASSERT_EQ(nx_read_frame(s, pkt), 0);
    size_t size = 0;
    const uint8_t *sd = nx_packet_side_data_get(pkt, NX_PKT_DATA_SKIP_SAMPLES, &size);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(size, 10u);
    // The skip count is stored low byte first: 1024 is 0x0400, so the bytes are 0 and 4, and 0 | 4
    // << 8 gives 1024.
    EXPECT_EQ(sd[0] | sd[1] << 8, 1024);
    EXPECT_TRUE(log.contains("demuxer injecting skip 1024 / discard 0\n"));
    nx_packet_destroy(&pkt);
}

TEST_F(DemuxTest, MissingParserPassesPacketsThrough)
{
    LogCapture log;
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_MP3}}; // no parser in this build
    ASSERT_EQ(open_mem({{0, 1, 0, 0, 1, {1, 2}}}), 0);
    // Parsing is requested after the open because fake_header creates the stream there.
    kr_stream_set_parsing_mode(s->streams[0], KR_STREAM_PARSE_FULL);
    auto got = read_all();
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE(log.contains("parser not found for codec mp3, packets or times may be invalid.\n"));
}

} // namespace
