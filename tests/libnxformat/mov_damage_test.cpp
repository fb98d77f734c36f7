// Damaged MP4 files: cut short at several points, or with bytes overwritten,
// the demuxer gives an error or the packets that lie before the damage, and
// always stops.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxutil/crc.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/mem_io.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Far more than any fixture holds: reaching it means the reader looped.
constexpr size_t kMaxPackets = 100000;

struct Pkt {
    int stream;
    int64_t dts, pos;
    int size;
    uint32_t crc;
};

Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Opens bytes as MP4; returns the open error, or 0 with every packet read.
int demux(const Bytes &bytes, std::vector<Pkt> *out)
{
    LogCapture quiet; // damage is reported through the log; keep it out of the test output
    MemFile mem(bytes);
    NXFormatContext *s = nxformat_alloc_context();
    s->pb = mem.pb;
    int ret = nx_format_open_input(&s, "mem", &kr_mov_demuxer, nullptr);
    if (ret < 0)
        return ret;
    NXPacket *pkt = nx_packet_create();
    while (out->size() < kMaxPackets && kr_mov_read_packet(s, pkt) >= 0) {
        out->push_back({pkt->stream_index, pkt->dts, pkt->pos, pkt->size,
                        nx_crc(nx_crc_get_table(NX_CRC_32_IEEE_LE), 0, pkt->data,
                               static_cast<size_t>(pkt->size))});
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&s);
    return 0;
}

bool same(const Pkt &a, const Pkt &b)
{
    return a.stream == b.stream && a.dts == b.dts && a.pos == b.pos && a.size == b.size &&
           a.crc == b.crc;
}

class MovDamage : public ::testing::Test {
protected:
    void SetUp() override
    {
        file_ = read_file(test_data_path("h264-main-aac.mp4"));
        ASSERT_EQ(demux(file_, &whole_), 0);
        ASSERT_GT(whole_.size(), 10u);
    }
    Bytes file_;
    std::vector<Pkt> whole_;
};

TEST_F(MovDamage, TruncatedGivesErrorOrLeadingPackets)
{
    // In the header, in the media data, at the start of the movie box, inside
    // it, and one byte short of the end.
    const size_t cuts[] = {0, 7, 30, 100, 40000, 83556, 83600, 84500, file_.size() - 1};
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        std::vector<Pkt> got;
        const int ret = demux(Bytes(file_.begin(), file_.begin() + static_cast<long>(cut)), &got);
        if (ret < 0)
            continue;
        ASSERT_LT(got.size(), kMaxPackets);
        ASSERT_LE(got.size(), whole_.size());
        for (size_t i = 0; i < got.size(); i++) {
            // Only packets whose bytes all lie before the cut must be whole.
            if (got[i].pos + got[i].size <= static_cast<int64_t>(cut)) {
                EXPECT_TRUE(same(got[i], whole_[i])) << i;
            }
        }
    }
}

TEST_F(MovDamage, OverwrittenBytesSpoilOnlyWhatTheyCover)
{
    struct Case {
        size_t at, len;
        bool in_media; // the sample tables are intact
    } cases[] = {{40000, 4096, true}, {83556 + 8, 64, false}, {84500, 512, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.at);
        Bytes bad = file_;
        std::fill(bad.begin() + static_cast<long>(k.at), bad.begin() + static_cast<long>(k.at + k.len),
                  0xFF);
        std::vector<Pkt> got;
        const int ret = demux(bad, &got);
        ASSERT_LT(got.size(), kMaxPackets);
        if (!k.in_media)
            continue; // an error or any packets, as long as it stops
        ASSERT_EQ(ret, 0);
        ASSERT_EQ(got.size(), whole_.size());
        for (size_t i = 0; i < got.size(); i++) {
            const bool hit = got[i].pos < static_cast<int64_t>(k.at + k.len) &&
                             got[i].pos + got[i].size > static_cast<int64_t>(k.at);
            EXPECT_EQ(got[i].size, whole_[i].size) << i;
            EXPECT_EQ(got[i].dts, whole_[i].dts) << i;
            if (!hit) {
                EXPECT_EQ(got[i].crc, whole_[i].crc) << i;
            }
        }
    }
}

} // namespace
