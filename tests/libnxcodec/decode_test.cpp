/*
 * Drives the decoding API with small fake decoders whose output can be predicted from the packet.
 * Most tests send a packet, receive frames until more input is asked for, and drain with a null
 * packet, checking the return code at each step. On top of that cycle come flushing, error
 * handling, cropping, timestamps, trimming of audio samples and the merging of side data from
 * stream, packet and decoder. Local decoders with deliberate misbehaviour cover the checks made on
 * what a decoder returns. Options and stream side data are set before opening.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/libnxcodec/fake_codecs.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/opt.h"
#include "tests/support/log_capture.h"

namespace {

using namespace fake;

constexpr int kEAgain = NXERROR(EAGAIN);

// The fake video decoders carry the packet's first byte over to the picture, so this value tells
// which packet a frame came from.
int first_pixel(const NXFrame *f)
{
    return f->data[0][0];
}

TEST(DecodeApi, SendReceivePerPacketAndEof)
{
    // Both callback kinds: one frame per packet in order, -11 when input is
    // needed, end of file after draining, and again end of file after that.
    for (const KRCodec *codec : {&video_decoder, &receive_frame_decoder}) {
        SCOPED_TRACE(codec->p.name);
        Ctx c = open_video(*codec);
        ASSERT_TRUE(c);
        Frame f(nx_frame_alloc());
        // Nothing has been sent yet, which counts as needing input and not as the end of the
        // stream.
        EXPECT_EQ(nx_codec_receive_frame(c.get(), f.get()), kEAgain);
        for (int i = 1; i <= 3; i++) {
            // The temporary packet is gone at the end of this statement, so the context cannot
            // rely on the caller's packet when the frame is received.
            ASSERT_EQ(nx_codec_send_packet(c.get(), packet(uint8_t(i), 4, i * 10).get()), 0);
            ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
            EXPECT_EQ(first_pixel(f.get()), i);
            EXPECT_EQ(f->pts, i * 10);
            EXPECT_EQ(f->width, 16);
            EXPECT_EQ(nx_codec_receive_frame(c.get(), f.get()), kEAgain);
        }
        // A null packet starts draining. It is accepted once, and from then on the context takes
        // no more input until it is flushed.
        EXPECT_EQ(nx_codec_send_packet(c.get(), nullptr), 0);
        EXPECT_EQ(nx_codec_receive_frame(c.get(), f.get()), NXERROR_EOF);
        EXPECT_EQ(nx_codec_receive_frame(c.get(), f.get()), NXERROR_EOF);
        EXPECT_EQ(nx_codec_send_packet(c.get(), packet(9).get()), NXERROR_EOF);
        // Counts the three frames returned; the failed and end-of-file calls add nothing.
        EXPECT_EQ(c->frame_number, 3);
        EXPECT_EQ(stats.unpadded_packets, 0);
    }
}

TEST(DecodeApi, DelayDecoderDrainsHeldFrames)
{
    Ctx c = open_video(delay_decoder);
    ASSERT_TRUE(c);
    Frame f(nx_frame_alloc());
    ASSERT_EQ(nx_codec_send_packet(c.get(), packet(1).get()), 0);
    // This decoder keeps one frame back, so the first packet gives no output and the second
    // releases the first picture.
    EXPECT_EQ(nx_codec_receive_frame(c.get(), f.get()), kEAgain);
    ASSERT_EQ(nx_codec_send_packet(c.get(), packet(2).get()), 0);
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
    EXPECT_EQ(first_pixel(f.get()), 1);
    ASSERT_EQ(nx_codec_send_packet(c.get(), nullptr), 0);
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
    EXPECT_EQ(first_pixel(f.get()), 2);
    EXPECT_EQ(nx_codec_receive_frame(c.get(), f.get()), NXERROR_EOF);
    // Draining has already begun, so asking for it again reports the end of file, not success.
    EXPECT_EQ(nx_codec_send_packet(c.get(), nullptr), NXERROR_EOF);
}

TEST(DecodeApi, FlushReturnsToRunning)
{
    Ctx c = open_video(delay_decoder);
    ASSERT_TRUE(c);
    Frame f(nx_frame_alloc());
    ASSERT_EQ(nx_codec_send_packet(c.get(), packet(1).get()), 0);
    ASSERT_EQ(nx_codec_send_packet(c.get(), nullptr), 0);
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), NXERROR_EOF);

    // The context has reached the end of file here. Flushing is what makes it accept packets
    // again.
    nx_codec_flush(c.get());
    EXPECT_EQ(stats.flush_calls, 1);
    // Running again: packets are accepted and decoded from a clean state.
    ASSERT_EQ(nx_codec_send_packet(c.get(), packet(5).get()), 0);
    // Asking for input shows that no picture from before the flush is left in the decoder.
    EXPECT_EQ(nx_codec_receive_frame(c.get(), f.get()), kEAgain);
    ASSERT_EQ(nx_codec_send_packet(c.get(), nullptr), 0);
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
    EXPECT_EQ(first_pixel(f.get()), 5);
}

TEST(DecodeApi, SecondSendWaitsForTheFilterChain)
{
    // A decoder that consumes a packet per frame: the frame waits in the
    // context and does not block the next send; a packet that the chain
    // has not yet taken does.
    Ctx c = open_video(video_decoder);
    ASSERT_TRUE(c);
    ASSERT_EQ(nx_codec_send_packet(c.get(), packet(1).get()), 0);
    ASSERT_EQ(nx_codec_send_packet(c.get(), packet(2).get()), 0);
    // Packet 1 has become the waiting frame and packet 2 occupies the input, so there is no room
    // for a third. A refused packet is not kept: the caller would have to send it again, and here
    // only 1 and 2 come out.
    EXPECT_EQ(nx_codec_send_packet(c.get(), packet(3).get()), kEAgain);
    Frame f(nx_frame_alloc());
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
    EXPECT_EQ(first_pixel(f.get()), 1);
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
    EXPECT_EQ(first_pixel(f.get()), 2);
}

TEST(DecodeApi, BadPacketsAndClosedContexts)
{
    Ctx c = open_video(video_decoder);
    ASSERT_TRUE(c);
    uint8_t byte = 1;
    NXPacket p{};
    nx_packet_init_defaults(&p);
    p.data = &byte;
    p.size = 0;
    // A data pointer with size 0 is an error. It must not be mistaken for the empty packet that
    // starts draining.
    EXPECT_EQ(nx_codec_send_packet(c.get(), &p), NXERROR(EINVAL));

    // Side data alone is accepted; the decoder sees an empty payload.
    Pkt sd(nx_packet_create());
    ASSERT_TRUE(nx_packet_side_data_new(sd.get(), NX_PKT_DATA_REPLAYGAIN, 16));
    EXPECT_EQ(nx_codec_send_packet(c.get(), sd.get()), 0);
    // Shows that the packet without a payload did not start draining, since further input is still
    // taken.
    ASSERT_EQ(nx_codec_send_packet(c.get(), packet(7).get()), 0);
    Frame f(nx_frame_alloc());
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
    EXPECT_EQ(first_pixel(f.get()), 7);

    // Allocated but not opened. Both calls must refuse it with EINVAL.
    Ctx closed = alloc(video_decoder);
    EXPECT_EQ(nx_codec_send_packet(closed.get(), packet(1).get()), NXERROR(EINVAL));
    EXPECT_EQ(nx_codec_receive_frame(closed.get(), f.get()), NXERROR(EINVAL));
}

TEST(DecodeApi, DecoderErrorDropsPacketAndContinues)
{
    Ctx c = open_video(video_decoder);
    ASSERT_TRUE(c);
    Frame f(nx_frame_alloc());
    // The error comes from the send itself, because sending already tries to decode when no frame
    // is waiting.
    ASSERT_EQ(nx_codec_send_packet(c.get(), packet(0xEE).get()), NXERROR_INVALIDDATA);
    // The bad packet has been used up and the error is not reported a second time, so the context
    // simply asks for the next one.
    EXPECT_EQ(nx_codec_receive_frame(c.get(), f.get()), kEAgain);
    ASSERT_EQ(nx_codec_send_packet(c.get(), packet(3).get()), 0);
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
    EXPECT_EQ(first_pixel(f.get()), 3);
}

TEST(DecodeApi, DiscardFlagFramesAreNeverReturned)
{
    Ctx c = open_video(video_decoder);
    ASSERT_TRUE(c);
    Pkt p = packet(1);
    p->flags |= NX_PKT_FLAG_DISCARD;
    ASSERT_EQ(nx_codec_send_packet(c.get(), p.get()), 0);
    Frame f(nx_frame_alloc());
    EXPECT_EQ(nx_codec_receive_frame(c.get(), f.get()), kEAgain);
    // The decoder did run on the discarded packet, as later pictures may depend on it. Only the
    // output is withheld.
    EXPECT_EQ(stats.decode_calls, 1);
    ASSERT_EQ(nx_codec_send_packet(c.get(), packet(2).get()), 0);
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
    EXPECT_EQ(first_pixel(f.get()), 2);
}

// A decoder that marks bad cropping on its frames.
int crop_decode(NXCodecContext *ctx, NXFrame *frame, int *got, NXPacket *pkt)
{
    const int ret = video_decode(ctx, frame, got, pkt);
    // Cropping is set only when a frame exists. A payload of 1 asks for 10 + 10 = 20 columns off a
    // width of 16, which is impossible; a payload of 2 takes 4 columns on the right and 4 rows at
    // the top.
    if (*got) {
        frame->crop_left = pkt->data[0] == 1 ? 10 : 0;
        frame->crop_right = pkt->data[0] == 1 ? 10 : 4;
        frame->crop_top = pkt->data[0] == 2 ? 4 : 0;
    }
    return ret;
}
const KRCodec crop_decoder = {
    .p = {.name = "fakecrop", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_H264,
          .capabilities = NX_CODEC_CAP_DR1},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .cb = {.decode = crop_decode},
};

TEST(DecodeApi, CroppingIsCheckedThenApplied)
{
    Ctx c = open_video(crop_decoder);
    ASSERT_TRUE(c);
    Frame f(nx_frame_alloc());
    {
        LogCapture log;
        ASSERT_EQ(nx_codec_send_packet(c.get(), packet(1).get()), 0);
        ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
        EXPECT_TRUE(log.contains("Invalid cropping information set by a decoder: 10/10/0/0 "
                                 "(frame size 16x16). This is a bug, please report it\n"));
        // Invalid cropping is cleared rather than treated as an error, so the full picture is
        // still delivered.
        EXPECT_EQ(f->width, 16);
        EXPECT_EQ(f->crop_left + f->crop_right, 0u);
    }
    ASSERT_EQ(nx_codec_send_packet(c.get(), packet(2).get()), 0);
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
    // Valid cropping is applied to the frame itself: 16 - 4 = 12 in both directions.
    EXPECT_EQ(f->width, 12);
    EXPECT_EQ(f->height, 12);
}

TEST(DecodeApi, BestEffortTimestampFollowsPtsWhenDtsGoesBack)
{
    Ctx c = open_video(video_decoder);
    ASSERT_TRUE(c);
    const int64_t pts[] = {10, 20, 30, 40};
    // Falls after the first entry while pts keeps rising, so a best-effort value taken from dts
    // would run backwards.
    const int64_t dts[] = {10, 5, 3, 1};
    Frame f(nx_frame_alloc());
    for (int i = 0; i < 4; i++) {
        Pkt p = packet(1, 4, pts[i]);
        p->dts = dts[i];
        ASSERT_EQ(nx_codec_send_packet(c.get(), p.get()), 0);
        ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
        EXPECT_EQ(f->best_effort_timestamp, pts[i]);
        EXPECT_EQ(f->pkt_dts, dts[i]);
    }
}

// Opens a mono 16-bit decoder at 48 kHz. The packet time base of 1/48000 makes one tick equal one
// sample, so sample counts and timestamps can be compared directly. Returns null if opening fails.
Ctx open_audio(int skip_manual = 0)
{
    Ctx c = alloc(audio_decoder);
    c->sample_rate = 48000;
    c->sample_fmt = NX_SAMPLE_FMT_S16;
    nx_channel_layout_default(&c->ch_layout, 1);
    c->pkt_timebase = NXRational{1, 48000};
    if (skip_manual)
        c->flags2 |= NX_CODEC_FLAG2_SKIP_MANUAL;
    if (nxcodec_open2(c.get(), nullptr, nullptr) < 0)
        return nullptr;
    return c;
}

// Makes a packet of mono 16-bit samples in which sample i has the value i. After trimming, the
// first remaining value therefore tells how many were cut. The side data is left out for a
// negative skip, while a skip of 0 still attaches it so that discard can be used alone.
Pkt audio_packet(int samples, int64_t pts, int skip = -1, uint32_t discard = 0)
{
    Pkt p = packet(0, samples * 2, pts);
    for (int i = 0; i < samples; i++)
        NX_WL16(p->data + 2 * i, static_cast<uint16_t>(i));
    p->duration = samples;
    if (skip >= 0) {
        // Ten bytes: the count to skip at the start, the count to discard at the end, both
        // little-endian 32-bit, and two further bytes set to 0.
        uint8_t *sd = nx_packet_side_data_new(p.get(), NX_PKT_DATA_SKIP_SAMPLES, 10);
        NX_WL32(sd, static_cast<uint32_t>(skip));
        NX_WL32(sd + 4, discard);
        sd[8] = sd[9] = 0;
    }
    return p;
}

TEST(DecodeApi, SkipSamplesAtStart)
{
    // 2048 samples skipped: the first 1024-sample frame vanishes, the
    // second loses 1024 of its 1536 and its pts moves forward by 1024.
    Ctx c = open_audio();
    ASSERT_TRUE(c);
    Frame f(nx_frame_alloc());
    ASSERT_EQ(nx_codec_send_packet(c.get(), audio_packet(1024, 0, 2048).get()), 0);
    // The whole frame was swallowed, so the caller is asked for input. Of the 2048 samples to
    // skip, 1024 are still owed by the next frame, which has no side data of its own.
    EXPECT_EQ(nx_codec_receive_frame(c.get(), f.get()), kEAgain);
    ASSERT_EQ(nx_codec_send_packet(c.get(), audio_packet(1536, 1024).get()), 0);
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
    // 1536 - 1024 = 512 samples remain, and the pts moves from 1024 to 2048.
    EXPECT_EQ(f->nb_samples, 512);
    EXPECT_EQ(f->pts, 2048);
    EXPECT_EQ(f->duration, 512);
    // The ramp restarts in each packet, so a first value of 1024 proves that the cut was made at
    // the front and at the right place.
    EXPECT_EQ(NX_RL16(f->extended_data[0]), 1024);
    // Once the skip has been carried out its side data is removed, or the caller could trim a
    // second time.
    EXPECT_FALSE(nx_frame_get_side_data(f.get(), NX_FRAME_DATA_SKIP_SAMPLES));
}

TEST(DecodeApi, DiscardPaddingAtEnd)
{
    Ctx c = open_audio();
    ASSERT_TRUE(c);
    Frame f(nx_frame_alloc());
    ASSERT_EQ(nx_codec_send_packet(c.get(), audio_packet(1024, 0, 0, 24).get()), 0);
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
    // 1024 - 24 = 1000, and the duration shrinks along with it because a tick is one sample.
    EXPECT_EQ(f->nb_samples, 1000);
    EXPECT_EQ(f->duration, 1000);
    // A discard count above the frame's samples is ignored.
    ASSERT_EQ(nx_codec_send_packet(c.get(), audio_packet(100, 2000, 0, 0xFFFFFFF0u).get()), 0);
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
    EXPECT_EQ(f->nb_samples, 100);
}

TEST(DecodeApi, SkipManualKeepsSamplesAndReportsCounts)
{
    Ctx c = open_audio(1);
    ASSERT_TRUE(c);
    Frame f(nx_frame_alloc());
    // With manual skipping the samples stay untouched and the counts are passed on, so trimming
    // becomes the caller's job.
    ASSERT_EQ(nx_codec_send_packet(c.get(), audio_packet(1024, 0, 100, 7).get()), 0);
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
    EXPECT_EQ(f->nb_samples, 1024);
    const NXFrameSideData *sd = nx_frame_get_side_data(f.get(), NX_FRAME_DATA_SKIP_SAMPLES);
    ASSERT_TRUE(sd);
    ASSERT_GE(sd->size, 10u);
    EXPECT_EQ(NX_RL32(sd->data), 100u);
    EXPECT_EQ(NX_RL32(sd->data + 4), 7u);
}

TEST(DecodeApi, ParamChange)
{
    Ctx c = open_audio();
    ASSERT_TRUE(c);
    Frame f(nx_frame_alloc());
    Pkt p = audio_packet(16, 0);
    uint8_t *sd = nx_packet_side_data_new(p.get(), NX_PKT_DATA_PARAM_CHANGE, 8);
    // The side data starts with a flag word that says which values follow. Here a single value
    // follows, and it must arrive in the context's sample_rate.
    NX_WL32(sd, 4);
    NX_WL32(sd + 4, 44100);
    ASSERT_EQ(nx_codec_send_packet(c.get(), p.get()), 0);
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
    EXPECT_EQ(c->sample_rate, 44100);

    // Too short: logged and ignored without "explode", returned with it.
    for (int explode : {0, 1}) {
        Ctx a = open_audio();
        if (explode)
            a->err_detect |= NX_EF_EXPLODE;
        Pkt q = audio_packet(16, 0);
        // Only 2 bytes are left behind the 4-byte flag word, too few for the values the flags
        // announce.
        sd = nx_packet_side_data_new(q.get(), NX_PKT_DATA_PARAM_CHANGE, 6);
        NX_WL32(sd, 8);
        LogCapture log;
        const int ret = nx_codec_send_packet(a.get(), q.get());
        EXPECT_TRUE(log.contains("PARAM_CHANGE side data too small.\n"));
        EXPECT_TRUE(log.contains("Error applying parameter changes.\n"));
        // Both runs log the same messages. Only the explode flag turns the problem into a failed
        // send.
        EXPECT_EQ(ret, explode ? NXERROR_INVALIDDATA : 0);
    }

    // A decoder without the capability.
    Ctx v = open_video(video_decoder);
    Pkt q = packet(1);
    sd = nx_packet_side_data_new(q.get(), NX_PKT_DATA_PARAM_CHANGE, 4);
    NX_WL32(sd, 0);
    LogCapture log;
    // The unsupported change is logged, but the packet itself is still decoded.
    ASSERT_EQ(nx_codec_send_packet(v.get(), q.get()), 0);
    EXPECT_TRUE(log.contains("This decoder does not support parameter changes, but PARAM_CHANGE "
                             "side data was sent to it.\n"));
    ASSERT_EQ(nx_codec_receive_frame(v.get(), f.get()), 0);
}

TEST(DecodeApi, SideDataFromPacketsAndStream)
{
    Ctx c = alloc(video_decoder);
    c->width = c->height = 16;
    c->pix_fmt = NX_PIX_FMT_YUV420P;
    // Stream-level side data is applied before the packet's, so the
    // stream's display matrix stays; packet-only types come through.
    NXPacketSideData *s = nx_side_data_array_new(&c->coded_side_data, &c->nb_coded_side_data,
                                                 NX_PKT_DATA_DISPLAYMATRIX, 36);
    memset(s->data, 0x11, 36);
    ASSERT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), 0);

    Pkt p = packet(1);
    memset(nx_packet_side_data_new(p.get(), NX_PKT_DATA_A53_CC, 3), 0x22, 3);
    memset(nx_packet_side_data_new(p.get(), NX_PKT_DATA_DISPLAYMATRIX, 36), 0x33, 36);
    ASSERT_EQ(nx_codec_send_packet(c.get(), p.get()), 0);
    Frame f(nx_frame_alloc());
    ASSERT_EQ(nx_codec_receive_frame(c.get(), f.get()), 0);
    const NXFrameSideData *dm = nx_frame_get_side_data(f.get(), NX_FRAME_DATA_DISPLAYMATRIX);
    ASSERT_TRUE(dm);
    // 0x11 is the stream's matrix and 0x33 the packet's, so the first one attached wins.
    EXPECT_EQ(dm->data[0], 0x11);
    const NXFrameSideData *cc = nx_frame_get_side_data(f.get(), NX_FRAME_DATA_A53_CC);
    ASSERT_TRUE(cc);
    EXPECT_EQ(cc->size, 3u);
}

TEST(DecodeApi, SideDataPreference)
{
    // With replay gain preferred from the container, a decoder's own entry
    // does not replace the stream's; other types are replaced.
    Ctx c = alloc(video_decoder);
    c->width = c->height = 16;
    c->pix_fmt = NX_PIX_FMT_YUV420P;
    ASSERT_EQ(nx_opt_set(c.get(), "side_data_prefer_packet", "replaygain", 0), 0);
    ASSERT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), 0);
    // The mask has one bit per frame side data type, set from the names given in the option.
    EXPECT_EQ(kr_decode_ctx(c->internal)->side_data_pref_mask, 1ULL << NX_FRAME_DATA_REPLAYGAIN);

    Frame f(nx_frame_alloc());
    NXFrameSideData *rg = nx_frame_new_side_data(f.get(), NX_FRAME_DATA_REPLAYGAIN, 4);
    rg->data[0] = 9;
    ASSERT_TRUE(nx_frame_new_side_data(f.get(), NX_FRAME_DATA_ICC_PROFILE, 4));
    NXFrameSideData *out = nullptr;
    // Success with a null result means that the container's entry was kept. Callers have to test
    // the pointer as well as the return code before writing to it.
    EXPECT_EQ(kr_frame_new_side_data(c.get(), f.get(), NX_FRAME_DATA_REPLAYGAIN, 8, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(nx_frame_get_side_data(f.get(), NX_FRAME_DATA_REPLAYGAIN)->data[0], 9);
    EXPECT_EQ(kr_frame_new_side_data(c.get(), f.get(), NX_FRAME_DATA_ICC_PROFILE, 8, &out), 0);
    ASSERT_NE(out, nullptr);
    // The entry of 4 bytes was replaced by the new one of 8, not kept beside it.
    EXPECT_EQ(nx_frame_get_side_data(f.get(), NX_FRAME_DATA_ICC_PROFILE)->size, 8u);

    NXMasteringDisplayMetadata *mdm = nullptr;
    EXPECT_EQ(kr_decode_mastering_display_new_frame(c.get(), f.get(), &mdm), 0);
    // No preference was stated for this type, so the decoder does get a structure to fill in.
    EXPECT_NE(mdm, nullptr);
}

TEST(DecodeApi, CopyPalette)
{
    // A palette is 256 entries of 4 bytes, and only that exact size is accepted.
    uint8_t pal[1024] = {};
    Pkt p = packet(1);
    EXPECT_EQ(kr_copy_palette(pal, p.get(), nullptr), 0);
    memset(nx_packet_side_data_new(p.get(), NX_PKT_DATA_PALETTE, 1024), 7, 1024);
    // The return value says whether a palette was copied: 1 here, 0 for a packet that has none.
    EXPECT_EQ(kr_copy_palette(pal, p.get(), nullptr), 1);
    EXPECT_EQ(pal[1023], 7);
    Pkt q = packet(1);
    // One byte short. It is reported in the log and treated as if there were no palette, so
    // nothing is copied from it.
    ASSERT_TRUE(nx_packet_side_data_new(q.get(), NX_PKT_DATA_PALETTE, 1023));
    LogCapture log;
    EXPECT_EQ(kr_copy_palette(pal, q.get(), nullptr), 0);
    EXPECT_TRUE(log.contains("Palette size 1023 is wrong\n"));
}

// A decoder whose frames miss their dimensions.
int bad_decode(NXCodecContext *ctx, NXFrame *frame, int *got, NXPacket *pkt)
{
    // The normal decode comes first, so the frame has buffers when its width is then cleared. The
    // context's width is cleared too, leaving no valid value to fall back on.
    const int ret = video_decode(ctx, frame, got, pkt);
    ctx->width = 0;
    frame->width = 0;
    return ret;
}
const KRCodec bad_decoder = {
    .p = {.name = "fakebad", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_H264,
          .capabilities = NX_CODEC_CAP_DR1},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .cb = {.decode = bad_decode},
};

TEST(DecodeApi, InvalidFramesAreDropped)
{
    Ctx c = open_video(bad_decoder);
    ASSERT_TRUE(c);
    // The send still reports success; the invalid frame is only reported when the caller tries to
    // receive it.
    ASSERT_EQ(nx_codec_send_packet(c.get(), packet(1).get()), 0);
    Frame f(nx_frame_alloc());
    LogCapture log;
    EXPECT_EQ(nx_codec_receive_frame(c.get(), f.get()), NXERROR_BUG);
    EXPECT_TRUE(log.contains(
        "An invalid frame was output by a decoder. This is a bug, please report it.\n"));
    // The rejected frame's buffers were released and not handed to the caller.
    EXPECT_FALSE(f->buf[0]);
}

// Keeps failing while draining.
int failing_drain(NXCodecContext *, NXFrame *, int *got, NXPacket *)
{
    *got = 0;
    // Fails without ever producing a frame, so draining would go on for ever if nothing limited
    // it.
    return NXERROR_INVALIDDATA;
}
// Declares the delay capability, so it is still called for held frames after the null packet.
const KRCodec failing_decoder = {
    .p = {.name = "fakefail", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_H264,
          .capabilities = NX_CODEC_CAP_DELAY},
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_DECODE,
    .cb = {.decode = failing_drain},
};

TEST(DecodeApi, TooManyDrainingErrorsForceEof)
{
    Ctx c = open_video(failing_decoder);
    ASSERT_TRUE(c);
    ASSERT_EQ(nx_codec_send_packet(c.get(), nullptr), 0);
    Frame f(nx_frame_alloc());
    LogCapture log;
    int ret, n = 0;
    // The cap of 100 keeps the test itself from looping endlessly if the limit stops working.
    while ((ret = nx_codec_receive_frame(c.get(), f.get())) == NXERROR_INVALIDDATA && n < 100)
        n++;
    // The first 21 calls pass the decoder's own error through. The next one gives up with
    // NXERROR_BUG, which ends the loop.
    EXPECT_EQ(n, 21);
    EXPECT_EQ(ret, NXERROR_BUG);
    EXPECT_TRUE(log.contains(
        "Too many errors when draining, this is a bug. Stop draining and force EOF.\n"));
    // After giving up, the context stays at the end of file and no longer repeats the error, so a
    // caller's receive loop can finish.
    EXPECT_EQ(nx_codec_receive_frame(c.get(), f.get()), NXERROR_EOF);
}

} // namespace
