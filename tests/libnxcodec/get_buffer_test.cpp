/*
 * Checks how decoders obtain frame buffers: pooled video and audio planes, refused requests,
 * reget, pixel format negotiation and progress frames. Tests open a fake decoder, change fields of
 * its context and call the buffer functions directly, with no packets decoded. Pool behaviour is
 * observed by comparing addresses, and refusals by return code together with the captured log
 * text.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/libnxcodec/fake_codecs.h"
#include "libnxcodec/progressframe.h"
#include "libnxutil/refstruct.h"
#include "tests/support/log_capture.h"

namespace {

using namespace fake;

// Used only to compare identity: an unchanged address means the pool set was kept.
const void *pool_of(const NXCodecContext *c)
{
    return c->internal->frame_pool;
}

TEST(GetBuffer, VideoPoolsAlignedAndReused)
{
    Ctx c = open_video(video_decoder, 1920, 1080);
    ASSERT_TRUE(c);
    Frame a(nx_frame_alloc());
    ASSERT_EQ(kr_get_buffer(c.get(), a.get(), 0), 0);
    EXPECT_EQ(a->width, 1920);
    EXPECT_EQ(a->height, 1080);
    // The size check counts 1088 luma rows, which is 1080 rounded up to a multiple of 16, and half
    // of that, 544, for each chroma plane.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(a->buf[i]);
        EXPECT_EQ(a->linesize[i] % 64, 0);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a->data[i]) % 64, 0u);
        // Room for the aligned height plus slack after the last row.
        EXPECT_GE(a->buf[i]->size, static_cast<size_t>(a->linesize[i]) * (i ? 544 : 1088) + 79);
    }
    EXPECT_EQ(a->buf[3], nullptr);
    EXPECT_EQ(a->data[3], nullptr);
    EXPECT_TRUE(a->private_ref); // decode data attached
    const void *pool = pool_of(c.get());

    // Same geometry again: the pool set stays and a released buffer is
    // handed out again.
    uint8_t *first = a->data[0];
    // Dropping the only reference lets the buffer go back to the pool, which is why the next
    // request can return the same address.
    nx_frame_unref(a.get());
    ASSERT_EQ(kr_get_buffer(c.get(), a.get(), 0), 0);
    EXPECT_EQ(pool_of(c.get()), pool);
    EXPECT_EQ(a->data[0], first);

    // New size: a new pool set, and frames of the old one stay valid.
    Frame b(nx_frame_alloc());
    c->width = 640;
    c->height = 480;
    // The coded size still describes the old picture; clearing it leaves width and height as the
    // only dimensions given.
    c->coded_width = c->coded_height = 0;
    ASSERT_EQ(kr_get_buffer(c.get(), b.get(), 0), 0);
    EXPECT_NE(pool_of(c.get()), pool);
    EXPECT_EQ(b->width, 640);
    // The old pool set has been replaced, but this frame holds references of its own, so its
    // memory must still be writable.
    memset(a->data[0], 1, a->linesize[0]);
    nx_frame_unref(a.get());
}

TEST(GetBuffer, AudioPlanes)
{
    Ctx c = alloc(audio_decoder);
    c->sample_rate = 48000;
    c->sample_fmt = NX_SAMPLE_FMT_FLTP;
    nx_channel_layout_default(&c->ch_layout, 2);
    ASSERT_EQ(nxcodec_open2(c.get(), nullptr, nullptr), 0);
    Frame f(nx_frame_alloc());
    f->nb_samples = 1024;
    ASSERT_EQ(kr_get_buffer(c.get(), f.get(), 0), 0);
    // Planar audio has one buffer per channel, so stereo fills two and leaves the third empty.
    ASSERT_TRUE(f->buf[0] && f->buf[1]);
    EXPECT_EQ(f->buf[2], nullptr);
    EXPECT_GE(f->linesize[0], 1024 * 4);
    EXPECT_EQ(f->extended_data, f->data);

    // Ten planar channels: eight in buf, two more in extended_buf.
    nx_channel_layout_uninit(&c->ch_layout);
    nx_channel_layout_default(&c->ch_layout, 10);
    Frame g(nx_frame_alloc());
    g->nb_samples = 256;
    ASSERT_EQ(kr_get_buffer(c.get(), g.get(), 0), 0);
    for (int i = 0; i < 8; i++)
        EXPECT_TRUE(g->buf[i]);
    // buf has eight places, so channels 8 and 9 land in extended_buf[0] and extended_buf[1].
    ASSERT_EQ(g->nb_extended_buf, 2);
    EXPECT_TRUE(g->extended_buf[0] && g->extended_buf[1]);
    EXPECT_EQ(g->extended_data[9], g->extended_buf[1]->data);
    // Writes the whole plane, 256 float samples of 4 bytes, to show that the memory is really
    // there.
    memset(g->extended_data[9], 0, 256 * 4);
}

TEST(GetBuffer, RequestErrors)
{
    Ctx c = open_video(video_decoder);
    ASSERT_TRUE(c);
    Frame f(nx_frame_alloc());
    uint8_t byte = 0;
    // Any non-null plane marks the frame as already filled, which is enough for the request to be
    // refused.
    f->data[0] = &byte;
    LogCapture log;
    EXPECT_EQ(kr_get_buffer(c.get(), f.get(), 0), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("pic->data[*]!=NULL in get_buffer_internal\n"));
    EXPECT_TRUE(log.contains("get_buffer() failed\n"));

    // The default provider itself refuses a frame that has planes.
    Frame g(nx_frame_alloc());
    // The direct call below bypasses kr_get_buffer, so format and size are filled in by hand.
    g->format = NX_PIX_FMT_YUV420P;
    g->width = g->height = 16;
    g->data[0] = &byte;
    // The provider returns a plain -1 here, unlike the EINVAL that kr_get_buffer gives for the
    // same condition.
    EXPECT_EQ(nxcodec_default_get_buffer(c.get(), g.get(), 0), -1);
    EXPECT_TRUE(log.contains("pic->data[*]!=NULL in nxcodec_default_get_buffer\n"));

    c->pix_fmt = NX_PIX_FMT_NONE;
    Frame h(nx_frame_alloc());
    EXPECT_EQ(kr_get_buffer(c.get(), h.get(), 0), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("video_get_buffer: image parameters invalid\n"));

    Ctx a = alloc(audio_decoder);
    a->sample_rate = 8000;
    nx_channel_layout_default(&a->ch_layout, 2);
    a->max_samples = 1000;
    ASSERT_EQ(nxcodec_open2(a.get(), nullptr, nullptr), 0);
    Frame s(nx_frame_alloc());
    // Two channels of 501 samples make 1002, just over the limit of 1000.
    s->nb_samples = 501;
    EXPECT_EQ(kr_get_buffer(a.get(), s.get(), 0), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("samples per frame 501, exceeds max_samples 1000\n"));
}

TEST(GetBuffer, DebugBuffersLogsEachAllocation)
{
    Ctx c = open_video(video_decoder);
    ASSERT_TRUE(c);
    c->debug |= NX_DEBUG_BUFFERS;
    LogCapture log;
    for (int i = 0; i < 2; i++) {
        Frame f(nx_frame_alloc());
        ASSERT_EQ(kr_get_buffer(c.get(), f.get(), 0), 0);
    }
    int lines = 0;
    // Counts entries that begin with the text; rfind with position 0 can match only at the start.
    // Two requests must give two lines.
    for (const LogEntry &e : log.entries())
        lines += e.text.rfind("default_get_buffer called on pic ", 0) == 0;
    EXPECT_EQ(lines, 2);
}

TEST(GetBuffer, RegetKeepsContentOrStartsOver)
{
    Ctx c = open_video(video_decoder);
    ASSERT_TRUE(c);
    Frame f(nx_frame_alloc());
    ASSERT_EQ(kr_get_buffer(c.get(), f.get(), KR_GET_BUFFER_FLAG_REF), 0);
    f->data[0][5] = 42;
    Frame other(nx_frame_alloc());
    ASSERT_EQ(nx_frame_ref(other.get(), f.get()), 0); // not writable any more
    // The second reference forces a new buffer, and the old content is copied into it: the
    // addresses differ but the 42 is still there.
    ASSERT_EQ(reget_buffer(c.get(), f.get(), 0), 0);
    EXPECT_NE(f->data[0], other->data[0]);
    EXPECT_EQ(f->data[0][5], 42);

    c->width = 32;
    c->height = 32;
    LogCapture log;
    // After a size change the old picture cannot be kept, so a new frame is allocated and a
    // message is logged.
    ASSERT_EQ(reget_buffer(c.get(), f.get(), 0), 0);
    EXPECT_TRUE(log.contains("Picture changed from size:16x16 fmt:yuv420p to size:32x32 "
                             "fmt:yuv420p in reget buffer()\n"));
    EXPECT_EQ(f->width, 32);
}

// Ignores the offered list, to provoke the check on the callback's answer.
NXPixelFormat pick_rgb24(NXCodecContext *, const NXPixelFormat *)
{
    return NX_PIX_FMT_RGB24;
}
NXPixelFormat pick_first(NXCodecContext *, const NXPixelFormat *fmt)
{
    return fmt[0];
}

TEST(GetFormat, Negotiation)
{
    Ctx c = open_video(video_decoder);
    ASSERT_TRUE(c);
    const NXPixelFormat list[] = {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV444P, NX_PIX_FMT_NONE};
    // The default choice is the second entry, so a result of YUV420P further down can only come
    // from the pick_first callback.
    EXPECT_EQ(nx_codec_default_get_format(c.get(), list), NX_PIX_FMT_YUV444P);
    EXPECT_EQ(kr_get_format(c.get(), list), NX_PIX_FMT_YUV444P);
    // kr_get_format also records its choice in the context.
    EXPECT_EQ(c->sw_pix_fmt, NX_PIX_FMT_YUV444P);

    c->get_format = pick_first;
    EXPECT_EQ(kr_get_format(c.get(), list), NX_PIX_FMT_YUV420P);

    c->get_format = pick_rgb24;
    const NXPixelFormat one[] = {NX_PIX_FMT_YUV420P, NX_PIX_FMT_NONE};
    LogCapture log;
    // RGB24 was not offered, so the result is NONE and the bad answer is logged.
    EXPECT_EQ(kr_get_format(c.get(), one), NX_PIX_FMT_NONE);
    EXPECT_TRUE(log.contains("Invalid return from get_format(): rgb24 not in possible list.\n"));

    // A list holding only the terminator offers nothing, and NONE comes back.
    const NXPixelFormat empty[] = {NX_PIX_FMT_NONE};
    EXPECT_EQ(nx_codec_default_get_format(c.get(), empty), NX_PIX_FMT_NONE);
}

TEST(ProgressFrame, PoolEntriesAndProgress)
{
    // Declared before the context so that it outlives it.
    const KRCodec codec = {
        .p = {.name = "fakeprog", .type = NXMEDIA_TYPE_VIDEO, .id = NX_CODEC_ID_HEVC,
              .capabilities = NX_CODEC_CAP_DR1},
        .caps_internal = KR_CODEC_CAP_USES_PROGRESS_FRAMES,
        .is_decoder = 1,
        .cb_type = KR_CODEC_CB_TYPE_DECODE,
        .cb = {.decode = video_decode},
    };
    Ctx c = open_video(codec);
    ASSERT_TRUE(c);
    KRProgressFrame a = {}, b = {};
    ASSERT_EQ(kr_progress_frame_get_buffer(c.get(), &a, 0), 0);
    ASSERT_TRUE(a.f && a.f->buf[0]);
    // b now holds its own reference to the same frame, so dropping a must not release the buffers.
    kr_progress_frame_replace(&b, &a);
    EXPECT_EQ(b.f, a.f);
    // Single-threaded: progress never blocks.
    kr_progress_frame_report(&a, 10);
    // Only row 10 was reported, yet waiting for row 1000 must return at once, as no other thread
    // could ever report it.
    kr_progress_frame_await(&b, 1000);
    kr_progress_frame_unref(&a);
    EXPECT_TRUE(b.f->buf[0]); // still referenced by b
    // Replacing a frame by itself must not drop the last reference along the way.
    kr_progress_frame_replace(&b, &b);
    kr_progress_frame_unref(&b);
    EXPECT_EQ(b.f, nullptr);

    // The entry comes back from the pool with its frame cleared.
    ASSERT_EQ(kr_progress_frame_alloc(c.get(), &a), 0);
    // alloc supplies the frame without picture buffers, so one found here would be left over from
    // the earlier use.
    EXPECT_FALSE(a.f->buf[0]);
    kr_progress_frame_unref(&a);
}

} // namespace
