// Samples to discard at the end of a stream: the reader marks the packets
// that reach into the range, and damaged timestamps cannot make the sample
// arithmetic wrap.
#include "libnxformat/demux.h"

#include <gtest/gtest.h>

#include <vector>

#include "libnxutil/intreadwrite.h"
#include "tests/libnxformat/fake_demux.h"

namespace {

using fakedmx::cfg;

NXInputFormat scripted = fakedmx::make_format("scripted");

TEST(DemuxSkip, EndDiscardRange)
{
    cfg = fakedmx::Config{};
    // One sample per tick; samples 90 to 100 are to be dropped.
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE, 1, 1000, [](NXStream *st) {
                        st->codecpar->sample_rate = 1000;
                        kr_sti(st)->first_discard_sample = 90;
                        kr_sti(st)->last_discard_sample = 100;
                    }}};
    fakedmx::Input in;
    ASSERT_EQ(in.open({{0, 1, 0, 0, 50}, {0, 1, 50, 50, 50}, {0, 1, 100, 100, 50}}, &scripted),
              0);
    std::vector<int64_t> discards;
    NXPacket *pkt = nx_packet_create();
    while (nx_read_frame(in.s, pkt) >= 0) {
        size_t size = 0;
        const uint8_t *sd = nx_packet_side_data_get(pkt, NX_PKT_DATA_SKIP_SAMPLES, &size);
        discards.push_back(sd ? static_cast<int64_t>(NX_RL32(sd + 4)) : -1);
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    EXPECT_EQ(discards, (std::vector<int64_t>{-1, 10, -1}));
}

TEST(DemuxSkip, HugeTimestampsDoNotWrapTheSampleCount)
{
    cfg = fakedmx::Config{};
    cfg.streams = {{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_PCM_S16LE, 1, 1, [](NXStream *st) {
                        st->codecpar->sample_rate = 48000;
                        kr_sti(st)->first_discard_sample = 1;
                        kr_sti(st)->last_discard_sample = INT64_MAX;
                    }}};
    // Start and length in samples each fit, their sum does not.
    const int64_t pts = 192153000000000;
    fakedmx::Input in;
    ASSERT_EQ(in.open({{0, 1, pts, pts, INT32_MAX}}, &scripted), 0);
    NXPacket *pkt = nx_packet_create();
    ASSERT_EQ(nx_read_frame(in.s, pkt), 0);
    EXPECT_EQ(nx_packet_side_data_get(pkt, NX_PKT_DATA_SKIP_SAMPLES, nullptr), nullptr);
    nx_packet_destroy(&pkt);
}

} // namespace
