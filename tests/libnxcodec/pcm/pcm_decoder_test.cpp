// The PCM decoders' packet rules: partial blocks, byte order, set-up.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "tests/support/log_capture.h"

namespace {

// Holds one opened decoder with its packet and frame, and releases them in the destructor. An
// unknown codec name or a failed open leaves ctx null, so a test has to assert ctx before it sends
// anything.
struct Decoder {
    NXCodecContext *ctx = nullptr;
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();

    Decoder(const char *name, int channels)
    {
        const NXCodec *codec = nx_codec_find_decoder_by_name(name);
        if (!codec)
            return;
        ctx = nx_codec_context_alloc(codec);
        nx_channel_layout_default(&ctx->ch_layout, channels);
        ctx->sample_rate = 48000;
        if (nxcodec_open2(ctx, codec, nullptr) < 0)
            nx_codec_context_free(&ctx);
    }
    ~Decoder()
    {
        nx_codec_context_free(&ctx);
        nx_packet_destroy(&pkt);
        nx_frame_free(&frame);
    }
    // Copies the caller's bytes into a payload belonging to pkt. The packet is cleared first, so
    // one Decoder can send several times. The return value is that of the send, not of the
    // decoding that a later receive reports.
    int send(const uint8_t *data, int size)
    {
        nx_packet_clear(pkt);
        if (nx_packet_new_payload(pkt, size) < 0)
            return NXERROR(ENOMEM);
        std::memcpy(pkt->data, data, size);
        return nx_codec_send_packet(ctx, pkt);
    }
};

} // namespace

// 1,001 bytes of 16-bit stereo: 250 sample frames from 1,000 bytes, then
// the framework hands back the last byte, which is refused.
TEST(PcmDecoder, PartialBlockIsDroppedThenRefused)
{
    Decoder d("pcm_s16le", 2);
    ASSERT_NE(d.ctx, nullptr);
    std::vector<uint8_t> data(1001);
    // Because 7 is odd, the low byte of i * 7 repeats only after 256 bytes, so output shifted by a
    // few bytes fails the memcmp below.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 7);
    LogCapture log;
    ASSERT_EQ(d.send(data.data(), (int)data.size()), 0);
    ASSERT_EQ(nx_codec_receive_frame(d.ctx, d.frame), 0);
    EXPECT_EQ(d.frame->nb_samples, 250);
    EXPECT_EQ(d.frame->format, NX_SAMPLE_FMT_S16);
    EXPECT_EQ(std::memcmp(d.frame->data[0], data.data(), 1000), 0);
    nx_frame_unref(d.frame);
    EXPECT_EQ(nx_codec_receive_frame(d.ctx, d.frame), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains(
        "Invalid PCM packet, data has size 1 but at least a size of 4 was expected\n"));
}

// 24-bit samples land in the top bits of s32 whatever the byte order; the
// 24-bit decoders announce 24 raw bits, the others leave the field alone.
TEST(PcmDecoder, ByteOrdersAndWidths)
{
    // One mono sample per case: its coded bytes, the expected format and raw bit count, and the
    // expected bit pattern. For pcm_s24be, 80 00 01 is 0x800001, which shifted up by 8 gives
    // 0x80000100.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        NXSampleFormat fmt;
        int bits;
        uint32_t sample;
    } cases[] = {
        {"pcm_s24be", {0x80, 0x00, 0x01}, NX_SAMPLE_FMT_S32, 24, 0x80000100u},
        {"pcm_s24le", {0x01, 0x00, 0x80}, NX_SAMPLE_FMT_S32, 24, 0x80000100u},
        {"pcm_s16be", {0x12, 0x34}, NX_SAMPLE_FMT_S16, 0, 0x1234},
        {"pcm_s16le", {0x34, 0x12}, NX_SAMPLE_FMT_S16, 0, 0x1234},
        {"pcm_f32le", {0x00, 0x00, 0x80, 0xbf}, NX_SAMPLE_FMT_FLT, 0, 0xbf800000u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d(c.name, 1);
        ASSERT_NE(d.ctx, nullptr);
        EXPECT_EQ(d.ctx->sample_fmt, c.fmt);
        EXPECT_EQ(d.ctx->bits_per_raw_sample, c.bits);
        ASSERT_EQ(d.send(c.bytes.data(), (int)c.bytes.size()), 0);
        ASSERT_EQ(nx_codec_receive_frame(d.ctx, d.frame), 0);
        ASSERT_EQ(d.frame->nb_samples, 1);
        // Zeroed first because a 16-bit case fills only two of the four bytes; the comparison with
        // 0x1234 needs the rest to be 0. The float is compared as bits too, 0xbf800000 being -1.0.
        uint32_t v = 0;
        std::memcpy(&v, d.frame->data[0], c.fmt == NX_SAMPLE_FMT_S16 ? 2 : 4);
        EXPECT_EQ(v, c.sample);
    }
}
