/*
 * Runs fake encoders through the public encode API and checks return codes, packet contents and
 * log text. The helpers build contexts that are valid but not yet opened, so a test can spoil one
 * field before nxcodec_open2 looks at it. After opening, frames go in through nx_codec_send_frame
 * and packets come out through nx_codec_receive_packet; a null frame starts draining, which ends
 * in NXERROR_EOF. A LogCapture has to exist before the call whose message is checked.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/libnxcodec/fake_codecs.h"
#include "tests/support/log_capture.h"

namespace {

using namespace fake;

// Flow control rather than failure: receiving returns it when more input is needed, and sending
// returns it when packets must be read first.
constexpr int kEAgain = NXERROR(EAGAIN);

// The time base is one sample, so pts values count samples: consecutive full frames of 1024 carry
// pts 0, 1024 and 2048.
Ctx aac_context(int sample_rate = 44100)
{
    Ctx c = alloc(audio_encoder);
    c->sample_rate = sample_rate;
    c->sample_fmt = NX_SAMPLE_FMT_FLTP;
    nx_channel_layout_default(&c->ch_layout, 1);
    c->time_base = NXRational{1, sample_rate};
    return c;
}

// Passing fmt lets the open checks ask for a format the encoder refuses while every other field
// stays valid.
Ctx video_context(const KRCodec &codec, NXPixelFormat fmt = NX_PIX_FMT_YUV420P)
{
    Ctx c = alloc(codec);
    c->width = c->height = 16;
    c->pix_fmt = fmt;
    c->time_base = NXRational{1, 25};
    return c;
}

// The value marks the first luma byte alone; the rest of the picture is left unset, so tests must
// not compare other pixels. Returns null when the buffers cannot be allocated.
Frame video_frame(uint8_t value, int64_t pts)
{
    Frame f(nx_frame_alloc());
    f->format = NX_PIX_FMT_YUV420P;
    f->width = f->height = 16;
    // The call gets no size of its own, so format, width and height have to be set before it.
    if (nx_frame_get_buffer(f.get(), 0) < 0)
        return nullptr;
    f->data[0][0] = value;
    f->pts = pts;
    return f;
}

TEST(EncodeApi, LastShortAudioFrameIsPaddedAndMustBeLast)
{
    Ctx c = aac_context();
    ASSERT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), 0);
    EXPECT_EQ(c->frame_size, 1024);
    EXPECT_EQ(c->bits_per_raw_sample, 32);
    Pkt p(nx_packet_create());

    ASSERT_EQ(nx_codec_send_frame(c.get(), audio_frame(1024, 0).get()), 0);
    // The encoder holds one frame back: with pts 0 and 1024 sent, one packet (pts 0) is ready and
    // the next receive asks for more input.
    ASSERT_EQ(nx_codec_send_frame(c.get(), audio_frame(1024, 1024).get()), 0);
    ASSERT_EQ(nx_codec_receive_packet(c.get(), p.get()), 0);
    EXPECT_EQ(p->pts, 0);
    EXPECT_EQ(nx_codec_receive_packet(c.get(), p.get()), kEAgain);
    // 500 is less than the frame size of 1024, so this frame is padded with 524 silent samples and
    // marks the end of the stream.
    ASSERT_EQ(nx_codec_send_frame(c.get(), audio_frame(500, 2048).get()), 0);
    ASSERT_EQ(nx_codec_receive_packet(c.get(), p.get()), 0);
    EXPECT_EQ(p->pts, 1024);

    LogCapture log;
    // After a short frame just the drain request is allowed. The refusal leaves the held frame
    // alone, since draining still returns pts 2048.
    EXPECT_EQ(nx_codec_send_frame(c.get(), audio_frame(1024, 3072).get()), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("frame_size (1024) was not respected for a non-last frame\n"));

    // Draining gives the padded frame: 1024 samples ending in silence.
    ASSERT_EQ(nx_codec_send_frame(c.get(), nullptr), 0);
    ASSERT_EQ(nx_codec_receive_packet(c.get(), p.get()), 0);
    int nb;
    float last;
    // The fake encoder's payload starts with the sample count as an int, followed by the last
    // sample as a float.
    memcpy(&nb, p->data, 4);
    memcpy(&last, p->data + 4, 4);
    EXPECT_EQ(nb, 1024);
    EXPECT_EQ(last, 0.0f);
    EXPECT_EQ(p->pts, 2048);
    EXPECT_EQ(nx_codec_receive_packet(c.get(), p.get()), NXERROR_EOF);
    EXPECT_EQ(nx_codec_send_frame(c.get(), nullptr), NXERROR_EOF);
}

// The full frame sent at the end shows that neither refusal changed the encoder's state; had the
// 10-sample frame counted as the last one, that send would fail.
TEST(EncodeApi, AudioFrameValidation)
{
    Ctx c = aac_context();
    ASSERT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), 0);
    LogCapture log;
    EXPECT_EQ(nx_codec_send_frame(c.get(), audio_frame(1025, 0).get()), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("nb_samples (1025) > frame_size (1024)\n"));
    // A short frame whose channels differ from the context's is refused
    // rather than read out of bounds, and does not count as the last one.
    EXPECT_EQ(nx_codec_send_frame(c.get(), audio_frame(10, 0, 2).get()), NXERROR(EINVAL));
    EXPECT_EQ(nx_codec_send_frame(c.get(), audio_frame(1024, 0).get()), 0);
}

// Each block has its own context and log, so a message from one case cannot satisfy the check of
// another.
TEST(EncodeApi, OpenChecks)
{
    {
        Ctx c = aac_context(44000);
        LogCapture log;
        EXPECT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("Specified sample rate 44000 is not supported by the fakeaac "
                                 "encoder\n"));
        EXPECT_TRUE(log.contains("Supported sample rates:\n"));
        EXPECT_TRUE(log.contains("  7350\n"));
    }
    {
        Ctx c = aac_context();
        c->sample_fmt = NX_SAMPLE_FMT_FLT; // mono: the planar twin is taken
        ASSERT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), 0);
        // With one channel, interleaved and planar samples have the same memory layout, so open
        // can switch the format and store its choice in the context.
        EXPECT_EQ(c->sample_fmt, NX_SAMPLE_FMT_FLTP);
    }
    {
        Ctx c = video_context(video_encoder);
        // A zero numerator counts as an unset time base, even though the denominator is valid.
        c->time_base = NXRational{0, 1};
        LogCapture log;
        EXPECT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("The encoder timebase is not set.\n"));
    }
    {
        Ctx c = video_context(video_encoder, NX_PIX_FMT_RGB24);
        LogCapture log;
        EXPECT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains(
            "Specified pixel format rgb24 is not supported by the fakevenc encoder.\n"));
        EXPECT_TRUE(log.contains("  yuvj420p\n"));
    }
    {
        Ctx c = video_context(video_encoder, NX_PIX_FMT_YUVJ420P);
        // A suspiciously low bit rate is just a warning, so open still succeeds here.
        c->bit_rate = 128;
        LogCapture log;
        ASSERT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), 0);
        // The YUVJ pixel format implies full-range samples, and open carries that over to
        // color_range.
        EXPECT_EQ(c->color_range, NXCOL_RANGE_JPEG);
        EXPECT_TRUE(log.contains("Bitrate 128 is extremely low, maybe you mean 128k\n"));
    }
    {
        Ctx c = video_context(video_encoder);
        c->width = 0;
        LogCapture log;
        EXPECT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("dimensions not set\n"));
    }
    {
        Ctx c = video_context(video_encoder);
        c->flags |= NX_CODEC_FLAG_RECON_FRAME;
        LogCapture log;
        // ENOSYS instead of EINVAL: the flag itself is valid, but this encoder cannot serve it.
        EXPECT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), NXERROR(ENOSYS));
        EXPECT_TRUE(log.contains(
            "Reconstructed frame output requested from an encoder not supporting it\n"));
    }
}

// The encoder writes into byte_buffer, which belongs to the context and is reused. Each packet
// must leave with its own reference-counted copy, or the next encode would overwrite data the
// caller still holds.
TEST(EncodeApi, ScratchPacketsBecomeRefcountedWithPadding)
{
    Ctx c = video_context(video_encoder);
    ASSERT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), 0);
    Pkt p(nx_packet_create());
    for (int i = 0; i < 3; i++) {
        Frame f = video_frame(uint8_t(i + 1), i * 2);
        f->duration = 2;
        ASSERT_EQ(nx_codec_send_frame(c.get(), f.get()), 0);
        ASSERT_EQ(nx_codec_receive_packet(c.get(), p.get()), 0);
        ASSERT_TRUE(p->buf);
        EXPECT_NE(p->data, c->internal->byte_buffer);
        EXPECT_EQ(p->size, 10);
        // The last of the 10 bytes carries the frame's value, so a copy that stops short is
        // noticed.
        EXPECT_EQ(p->data[9], i + 1);
        EXPECT_TRUE(padding_is_zero(p->data + p->size));
        EXPECT_EQ(p->pts, i * 2);
        EXPECT_EQ(p->dts, i * 2);
        EXPECT_EQ(p->duration, 0); // without the frame_duration flag
        EXPECT_TRUE(p->flags & NX_PKT_FLAG_KEY); // intra-only identifier
    }
    ASSERT_EQ(nx_codec_send_frame(c.get(), nullptr), 0);
    EXPECT_EQ(nx_codec_receive_packet(c.get(), p.get()), NXERROR_EOF);
    // Three pictures were sent but the counter ends at 4, so it cannot be read as the number of
    // packets produced.
    EXPECT_EQ(c->frame_number, 4);
}

TEST(EncodeApi, ReceivePacketKind)
{
    Ctx c = video_context(receive_packet_encoder);
    ASSERT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), 0);
    Pkt p(nx_packet_create());
    EXPECT_EQ(nx_codec_receive_packet(c.get(), p.get()), kEAgain);
    ASSERT_EQ(nx_codec_send_frame(c.get(), video_frame(7, 70).get()), 0);
    // The frame was pulled at once; the next one is accepted.
    ASSERT_EQ(nx_codec_send_frame(c.get(), video_frame(8, 80).get()), 0);
    // Picture 7 waits as a finished packet and picture 8 as a queued frame, so there is no room
    // for a third. Picture 9 is not kept: after 7 and 8 the stream ends.
    EXPECT_EQ(nx_codec_send_frame(c.get(), video_frame(9, 90).get()), kEAgain);
    ASSERT_EQ(nx_codec_receive_packet(c.get(), p.get()), 0);
    EXPECT_EQ(p->data[0], 7);
    ASSERT_EQ(nx_codec_receive_packet(c.get(), p.get()), 0);
    EXPECT_EQ(p->data[0], 8);
    ASSERT_EQ(nx_codec_send_frame(c.get(), nullptr), 0);
    EXPECT_EQ(nx_codec_receive_packet(c.get(), p.get()), NXERROR_EOF);

    // Draining has ended the stream, and the flush makes the same context accept frames again
    // without reopening it.
    nx_codec_flush(c.get());
    EXPECT_EQ(stats.flush_calls, 1);
    ASSERT_EQ(nx_codec_send_frame(c.get(), video_frame(3, 30).get()), 0);
    ASSERT_EQ(nx_codec_receive_packet(c.get(), p.get()), 0);
    EXPECT_EQ(p->pts, 30);
}

// The calls check the context's role: encode calls refuse a decoder, and receiving frames from an
// encoder needs the reconstruction flag set before opening.
TEST(EncodeApi, ContextChecks)
{
    Ctx dec = open_video(video_decoder);
    Pkt p(nx_packet_create());
    EXPECT_EQ(nx_codec_send_frame(dec.get(), nullptr), NXERROR(EINVAL));
    EXPECT_EQ(nx_codec_receive_packet(dec.get(), p.get()), NXERROR(EINVAL));

    Ctx c = video_context(video_encoder);
    ASSERT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), 0);
    Frame f(nx_frame_alloc());
    EXPECT_EQ(nx_codec_receive_frame(c.get(), f.get()), NXERROR(EINVAL)); // no recon output
}

TEST(EncodeApi, PacketBufferHelpers)
{
    Ctx c = video_context(video_encoder);
    ASSERT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), 0);
    Pkt p(nx_packet_create());
    LogCapture log;
    // One byte over the limit: 2147483584 + 64 is 2^31, which no longer fits a signed 32-bit int.
    EXPECT_EQ(kr_alloc_packet(c.get(), p.get(), 2147483584LL), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains(
        "Invalid minimum required packet size 2147483584 (max allowed is 2147483583)\n"));
    EXPECT_EQ(kr_get_encode_buffer(c.get(), p.get(), -1, 0), NXERROR(EINVAL));
    ASSERT_EQ(kr_get_encode_buffer(c.get(), p.get(), 100, 0), 0);
    EXPECT_TRUE(p->buf);
    EXPECT_TRUE(padding_is_zero(p->data + 100));
    // The packet still holds the 100-byte buffer from above, and the default callback refuses to
    // replace one, so this check depends on that order.
    EXPECT_EQ(nxcodec_default_get_encode_buffer(c.get(), p.get(), 0), NXERROR(EINVAL));
    EXPECT_TRUE(
        log.contains("nxpkt->{data,buf} != NULL in nxcodec_default_get_encode_buffer()\n"));

    const int64_t errors[2] = {5, 6};
    ASSERT_EQ(kr_packet_add_quality_stats(p.get(), 77, errors, 2, 1), 0);
    size_t size = 0;
    const uint8_t *q = nx_packet_side_data_get(p.get(), NX_PKT_DATA_QUALITY_STATS, &size);
    // 8 header bytes plus two 8-byte errors make 24. The quality starts at byte 0, the picture
    // type is byte 4, the error count byte 5, and the second error starts at byte 16.
    ASSERT_EQ(size, 24u);
    EXPECT_EQ(q[0], 77);
    EXPECT_EQ(q[4], 1);
    EXPECT_EQ(q[5], 2);
    EXPECT_EQ(q[16], 6);
    const int64_t more[3] = {};
    // Three errors need 8 + 3 * 8 = 32 bytes, but the existing block has 24 and is not enlarged.
    EXPECT_EQ(kr_packet_add_quality_stats(p.get(), 1, more, 3, 1), NXERROR(ENOMEM));

    NXCPBProperties *cpb = kr_encode_add_cpb_side_data(c.get());
    ASSERT_TRUE(cpb);
    // A second request returns the block already attached instead of adding another.
    EXPECT_EQ(kr_encode_add_cpb_side_data(c.get()), cpb);

    Frame f(nx_frame_alloc());
    ASSERT_EQ(kr_encode_alloc_frame(c.get(), f.get()), 0);
    EXPECT_EQ(f->width, 16);
    EXPECT_EQ(f->format, NX_PIX_FMT_YUV420P);
}

TEST(EncodeApi, MatrixRangeCheck)
{
    Ctx c = video_context(video_encoder);
    c->intra_matrix = static_cast<uint16_t *>(nx_malloc(64 * sizeof(uint16_t)));
    for (int i = 0; i < 64; i++)
        c->intra_matrix[i] = 16;
    // The inter matrix is requested but was not set; an absent matrix is skipped, not reported.
    EXPECT_EQ(kr_check_codec_matrices(c.get(), KR_MATRIX_INTRA | KR_MATRIX_INTER, 1, 255), 0);
    c->intra_matrix[7] = 0;
    LogCapture log;
    EXPECT_EQ(kr_check_codec_matrices(c.get(), KR_MATRIX_INTRA, 1, 255), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Intra matrix[7] is 0 which is out of the allowed range [1-255].\n"));
    // The mask limits the check, so the bad intra value goes unnoticed when just the inter matrix
    // is requested.
    EXPECT_EQ(kr_check_codec_matrices(c.get(), KR_MATRIX_INTER, 1, 255), 0);
}

TEST(EncodeApi, SubtitleStartTimeMustBeZero)
{
    Ctx c = video_context(video_encoder);
    NXSubtitle sub{};
    sub.start_display_time = 5;
    uint8_t buf[16];
    LogCapture log;
    // The context was not opened, so the start time is checked without needing a working encoder.
    // The result is a plain -1, not an NXERROR code.
    EXPECT_EQ(nx_codec_encode_subtitle(c.get(), buf, sizeof(buf), &sub), -1);
    EXPECT_TRUE(log.contains("start_display_time must be 0.\n"));
}

} // namespace
