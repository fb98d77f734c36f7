// Reading through a parser: a raw demuxer hands out an ADTS file in
// fixed-size chunks and asks for full parsing; the reader must return the
// stream's frames one by one with their durations and timestamps.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "libnxcodec/aac/adts_header.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxio.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/libnxformat/mem_io.h"
#include "tests/support/log_capture.h"

namespace {

// Feeds an ADTS file to the reader in arbitrary chunks and compares the packets from nx_read_frame
// with frames cut out separately by adts_frames. The demuxer callbacks take their settings from
// the global raw, which SetUp resets, so a test changes it before reading. open builds a context
// on an in-memory file and read_all drains that context into an Out. raw_packet sets no
// timestamps, so the times that come back are worked out on the reading side.
struct RawConfig {
    int chunk = 500;
    bool side_data = false; // tag each chunk with a side-data entry
} raw;

int raw_header(NXFormatContext *s)
{
    NXStream *st = nx_format_new_stream(s, nullptr);
    if (!st)
        return NXERROR(ENOMEM);
    st->codecpar->codec_type = NXMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = NX_CODEC_ID_AAC;
    // What a raw demuxer learns from the first header.
    st->codecpar->sample_rate = 44100;
    st->codecpar->frame_size = 1024;
    nx_channel_layout_default(&st->codecpar->ch_layout, 2);
    // One tick is one sample at this time base, so a 1024-sample frame lasts 1024 ticks and frame
    // 88 is due at 88 * 1024 = 90112.
    kr_set_pts_info(st, 64, 1, 44100);
    kr_stream_set_parsing_mode(st, KR_STREAM_PARSE_FULL);
    return 0;
}

int raw_packet(NXFormatContext *s, NXPacket *pkt)
{
    const int ret = nx_get_packet(s->pb, pkt, raw.chunk);
    if (ret < 0)
        return ret;
    if (raw.side_data) {
        uint8_t *sd = nx_packet_side_data_new(pkt, NX_PKT_DATA_REPLAYGAIN, 4);
        if (!sd)
            return NXERROR(ENOMEM);
        sd[0] = 0x5A;
    }
    pkt->stream_index = 0;
    pkt->flags &= ~NX_PKT_FLAG_CORRUPT; // a short last chunk is no fault here
    return 0;
}

NXInputFormat raw_fmt = [] {
    NXInputFormat f{};
    f.name = "rawadts";
    f.long_name = "raw chunks";
    f.read_header = raw_header;
    f.read_packet = raw_packet;
    return f;
}();

std::vector<uint8_t> load(const std::string &name)
{
    std::ifstream in(test_data_path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Steps from header to header by the parsed length. It stops when fewer than 7 bytes, the size of
// an ADTS header without CRC, are left or when a header does not parse; a last frame that runs
// past the end is clipped to the file.
std::vector<std::vector<uint8_t>> adts_frames(const std::vector<uint8_t> &file)
{
    std::vector<std::vector<uint8_t>> out;
    for (size_t pos = 0; pos + 7 <= file.size();) {
        KRADTSHeader hdr;
        const int len = kr_adts_header_parse_buf(file.data() + pos, &hdr);
        if (len <= 0)
            break;
        const size_t end = std::min(file.size(), pos + static_cast<size_t>(len));
        out.emplace_back(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(end));
        pos = end;
    }
    return out;
}

struct Out {
    std::vector<std::vector<uint8_t>> data;
    std::vector<int64_t> pts, duration;
    int keys = 0, with_side_data = 0;
};

class DemuxParse : public ::testing::Test {
protected:
    void SetUp() override { raw = RawConfig{}; }
    void TearDown() override { nx_format_close_input(&s); }

    void open(std::vector<uint8_t> bytes, int fflags = 0)
    {
        mem = std::make_unique<MemFile>(std::move(bytes));
        s = nxformat_alloc_context();
        s->pb = mem->pb;
        s->flags |= fflags;
        ASSERT_EQ(nx_format_open_input(&s, "mem", &raw_fmt, nullptr), 0);
    }

    Out read_all()
    {
        Out o;
        NXPacket *pkt = nx_packet_create();
        int ret;
        while ((ret = nx_read_frame(s, pkt)) >= 0) {
            o.data.emplace_back(pkt->data, pkt->data + pkt->size);
            o.pts.push_back(pkt->pts);
            o.duration.push_back(pkt->duration);
            // This adds the masked bit itself, so the sum is a packet count only while the flag's
            // value is 1.
            o.keys += pkt->flags & NX_PKT_FLAG_KEY;
            size_t sz = 0;
            const uint8_t *sd = nx_packet_side_data_get(pkt, NX_PKT_DATA_REPLAYGAIN, &sz);
            o.with_side_data += sd && sz == 4 && sd[0] == 0x5A;
            nx_packet_clear(pkt);
        }
        // Checking the final code keeps a read that failed midway from passing as a complete
        // stream.
        EXPECT_EQ(ret, NXERROR_EOF);
        nx_packet_destroy(&pkt);
        return o;
    }

    // The context reads through mem->pb, so mem has to outlive it. TearDown closes the context
    // before the fixture's members are destroyed.
    std::unique_ptr<MemFile> mem;
    NXFormatContext *s = nullptr;
};

TEST_F(DemuxParse, SplitsChunksIntoFrames)
{
    const std::vector<uint8_t> file = load("aac-lc-stereo-44k.aac");
    const auto frames = adts_frames(file);
    ASSERT_EQ(frames.size(), 89u);
    for (int chunk : {500, 7, 4096}) {
        SCOPED_TRACE(chunk);
        raw.chunk = chunk;
        open(file);
        const Out o = read_all();
        EXPECT_EQ(o.data, frames);
        EXPECT_EQ(o.keys, 89);
        std::vector<int64_t> want_pts, want_dur(89, 1024);
        for (int i = 0; i < 89; i++)
            want_pts.push_back(1024LL * i);
        EXPECT_EQ(o.duration, want_dur);
        EXPECT_EQ(o.pts, want_pts);
        EXPECT_GT(s->streams[0]->codecpar->bit_rate, 100000) << "copied from the parser";
        // The next open overwrites s and replaces mem, so this context has to be closed first.
        nx_format_close_input(&s);
    }
}

TEST_F(DemuxParse, EndOfFileFlushesAPartialFrame)
{
    std::vector<uint8_t> file = load("aac-lc-stereo-44k.aac");
    const auto frames = adts_frames(file);
    // Integer division drops the smaller half: a 371-byte last frame would lose 185 bytes and keep
    // 186, which is why the size expected below is written as size - size / 2.
    const size_t cut = file.size() - frames.back().size() / 2;
    file.resize(cut);
    open(file);
    const Out o = read_all();
    ASSERT_EQ(o.data.size(), 89u);
    EXPECT_EQ(o.data[87], frames[87]);
    EXPECT_EQ(o.data[88].size(), frames.back().size() - frames.back().size() / 2);
    EXPECT_EQ(s->streams[0]->codecpar->codec_id, NX_CODEC_ID_AAC);
}

// Chunks all carry the same marker, so a frame spanning two of them passes whichever entry it
// gets.
TEST_F(DemuxParse, EveryFrameKeepsTheSideDataOfItsChunk)
{
    raw.side_data = true;
    raw.chunk = 1000; // several frames per chunk: the first takes the array, the rest copy it
    open(load("aac-lc-stereo-44k.aac"));
    const Out o = read_all();
    ASSERT_EQ(o.data.size(), 89u);
    EXPECT_EQ(o.with_side_data, 89);
}

TEST_F(DemuxParse, NoparseAndDiscardAll)
{
    const std::vector<uint8_t> file = load("aac-lc-stereo-44k.aac");
    raw.chunk = 4096;
    open(file, NXFMT_FLAG_NOPARSE);
    // Rounds up to count a short last chunk: 8193 bytes would give 3 chunks.
    EXPECT_EQ(read_all().data.size(), (file.size() + 4095) / 4096) << "chunks as read";
    nx_format_close_input(&s);

    open(file);
    // The stream exists only once raw_header has run, so this has to follow open.
    s->streams[0]->discard = NX_DISCARD_ALL;
    EXPECT_TRUE(read_all().data.empty());
}

} // namespace
