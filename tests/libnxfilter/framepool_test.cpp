/*
 * Checks the pools that supply frames to a link, both directly and through the link's default
 * buffer calls, which keep their pool in l->pool. A request that fits the current pool reuses it,
 * which the tests see by an unchanged pool pointer; a request that does not fit gets a new pool. A
 * frame keeps its own hold on its memory, so it may be used and freed after its pool is gone.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "libnxfilter/framepool.h"
#include "libnxutil/buffer.h"
#include "libnxutil/imgutils.h"
#include "tests/libnxfilter/filter_test_util.h"

namespace {

TEST(FramePool, VideoPoolIsReusedWhileSizesRoundAlike)
{
    Chain c(false, "video_size=16x16:pix_fmt=yuv420p:time_base=1/25", nullptr, false);
    ASSERT_EQ(c.config(), 0);
    NXFilterLink *l = c.sink->inputs[0];
    NXFrame *a = kr_link_default_video_buffer(l, 1920, 1080, 64);
    ASSERT_NE(a, nullptr);
    KRFramePool *pool = l->pool;
    // 1918 rounds up to 1920, so the pool made for the first frame fits, and the frame comes back
    // 1920 wide and not 1918.
    NXFrame *b = kr_link_default_video_buffer(l, 1918, 1080, 64);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(l->pool, pool);
    EXPECT_EQ(b->width, 1920);
    // A height of 1080 had already been rounded up to 1088 (17 * 64), so this request fits as
    // well.
    NXFrame *d = kr_link_default_video_buffer(l, 1920, 1088, 64);
    EXPECT_EQ(l->pool, pool);
    NXFrame *e = kr_link_default_video_buffer(l, 1280, 720, 64);
    // Comparing with the old pointer would prove nothing, as the allocator may place the new pool
    // at the same address.
    EXPECT_NE(l->pool, nullptr);
    EXPECT_EQ(e->width, 1280);
    // Frames handed out before the pool was replaced stay usable.
    memset(a->data[0], 1, a->linesize[0]);
    for (NXFrame *f : {a, b, d, e})
        nx_frame_free(&f);
}

TEST(FramePool, PaletteFormatGetsTheSystematicPalette)
{
    KRFramePool *pool = kr_frame_pool_video_init(nx_buffer_allocz, 8, 8, NX_PIX_FMT_PAL8, 32);
    ASSERT_NE(pool, nullptr);
    NXFrame *f = kr_frame_pool_get(pool);
    ASSERT_NE(f, nullptr);
    uint32_t want[256];
    // A PAL8 frame has its 256 palette entries in data[1]. The pool must fill them in, or the
    // pixel indices would have no defined colours.
    ASSERT_GE(nx_image_systematic_palette(want, NX_PIX_FMT_BGR8), 0);
    EXPECT_EQ(memcmp(f->data[1], want, sizeof(want)), 0);
    kr_frame_pool_uninit(&pool);
    EXPECT_EQ(pool, nullptr);
    nx_frame_free(&f);
}

TEST(FramePool, ManyPlanarChannelsUseExtendedBuffers)
{
    KRFramePool *pool = kr_frame_pool_audio_init(nx_buffer_allocz, 10, 256, NX_SAMPLE_FMT_FLTP, 32);
    ASSERT_NE(pool, nullptr);
    NXFrame *f = kr_frame_pool_get(pool);
    ASSERT_NE(f, nullptr);
    // data has room for 8 planes, so 10 planar channels leave 10 - 8 = 2 buffers for the extended
    // array.
    EXPECT_EQ(f->nb_extended_buf, 2);
    for (int i = 0; i < 10; i++) {
        ASSERT_NE(f->extended_data[i], nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f->extended_data[i]) % 32, 0u);
        // 256 samples of 4 bytes each: the whole plane must be writable.
        memset(f->extended_data[i], 0, 256 * 4);
    }
    EXPECT_EQ(f->data[7], f->extended_data[7]);
    kr_frame_pool_uninit(&pool);
    nx_frame_free(&f);
}

TEST(FramePool, AudioRequestReusesLargerPoolWithSilence)
{
    Chain c(true, "sample_rate=48000:sample_fmt=u8:channel_layout=stereo", nullptr, false);
    ASSERT_EQ(c.config(), 0);
    NXFilterLink *l = c.sink->inputs[0];
    NXFrame *a = kr_link_default_audio_buffer(l, 2048);
    KRFramePool *pool = l->pool;
    // Fills all 2048 stereo one-byte samples with something that is not silence. Freeing the frame
    // returns its memory to the pool, so the next frame may get these bytes again.
    memset(a->data[0], 7, 2048 * 2);
    nx_frame_free(&a);
    NXFrame *b = kr_link_default_audio_buffer(l, 1024);
    EXPECT_EQ(l->pool, pool);
    EXPECT_EQ(b->nb_samples, 1024);
    // 1024 samples in 2 channels are 2048 bytes. Silence in unsigned 8-bit audio is the midpoint
    // 0x80, not zero.
    for (int i = 0; i < 2048; i++)
        ASSERT_EQ(b->data[0][i], 0x80) << i;
    // 4096 samples exceed the 2048 the pool was made for, so it cannot serve this request.
    NXFrame *d = kr_link_default_audio_buffer(l, 4096);
    EXPECT_EQ(d->nb_samples, 4096);
    nx_frame_free(&b);
    nx_frame_free(&d);
}

} // namespace
