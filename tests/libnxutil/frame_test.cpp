/*
 * Exercises frames from allocation to release: default fields, buffer layout, references, copying,
 * side data, cropping, hardware context calls, and a queue of frames. Small helpers build video or
 * planar audio frames with real buffers, and a wrapper frees each frame at the end of its scope.
 * Many checks compare data pointers and reference counts, because these show whether an operation
 * shared, moved or copied the samples.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "libnxutil/channel_layout.h"
#include "libnxutil/container_fifo.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/samplefmt.h"

namespace {

// Owns one frame and converts to a plain pointer for the library calls. It should not be copied,
// as both copies would free the same frame.
struct FramePtr {
    NXFrame *f = nx_frame_alloc();
    ~FramePtr() { nx_frame_free(&f); }
    NXFrame *operator->() { return f; }
    operator NXFrame *() { return f; }
};

// Format and size must be set before the buffer is requested, since the library derives the layout
// from them. A failed ASSERT leaves just this helper, not the calling test.
void make_video(NXFrame *f, int w, int h, NXPixelFormat fmt = NX_PIX_FMT_YUV420P)
{
    f->format = fmt;
    f->width = w;
    f->height = h;
    ASSERT_EQ(nx_frame_get_buffer(f, 0), 0);
}

void make_planar_audio(NXFrame *f, int channels, int samples)
{
    // Planar float audio has one plane per channel, so the channel count decides how many data
    // pointers are needed.
    f->format = NX_SAMPLE_FMT_FLTP;
    f->nb_samples = samples;
    nx_channel_layout_default(&f->ch_layout, channels);
    ASSERT_EQ(nx_frame_get_buffer(f, 0), 0);
}

}  // namespace

TEST(Frame, Defaults)
{
    FramePtr f;
    EXPECT_EQ(f->format, -1);
    EXPECT_EQ(f->pts, NX_NOPTS_VALUE);
    EXPECT_EQ(f->best_effort_timestamp, NX_NOPTS_VALUE);
    EXPECT_EQ(f->time_base.num, 0);
    EXPECT_EQ(f->time_base.den, 1);
    EXPECT_EQ(f->colorspace, NXCOL_SPC_UNSPECIFIED);
    EXPECT_EQ(f->color_primaries, NXCOL_PRI_UNSPECIFIED);
    // While the planes fit the built-in array, extended_data points at the frame's own data
    // member.
    EXPECT_EQ(f->extended_data, f->data);
    // A frame without buffers does not count as writable.
    EXPECT_EQ(nx_frame_is_writable(f), 0);
}

TEST(Frame, VideoBufferLayout)
{
    FramePtr f;
    make_video(f, 1920, 1080);
    EXPECT_EQ(f->linesize[0], 1920);
    EXPECT_EQ(f->linesize[1], 960);
    EXPECT_EQ(f->linesize[2], 960);
    EXPECT_EQ(f->buf[1], nullptr);  // all planes in one buffer
    // The size is based on 1088 rows where the picture has 1080, and on 544 for each chroma plane,
    // plus 512 extra bytes: 2088960 + 1044480 + 512 = 3133952.
    EXPECT_EQ(f->buf[0]->size, size_t(1920 * 1088 + 2 * 960 * 544 + 4 * 64 + 4 * 64));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f->data[i]) % 64, 0u) << i;
        EXPECT_EQ(nx_frame_get_plane_buffer(f, i), f->buf[0]);
    }
    EXPECT_EQ(nx_frame_is_writable(f), 1);

    FramePtr g;
    make_video(g, 100, 10);
    // The line size can exceed the width, here 128 for 100 pixels, so rows must be stepped by
    // linesize.
    EXPECT_EQ(g->linesize[0], 128);
}

TEST(Frame, GetBufferRejectsIncompleteFrames)
{
    FramePtr f;
    EXPECT_EQ(nx_frame_get_buffer(f, 0), NXERROR(EINVAL));  // format -1
    f->format = NX_PIX_FMT_YUV420P;
    EXPECT_EQ(nx_frame_get_buffer(f, 0), NXERROR(EINVAL));  // no size, no samples
    // 16384 * 262144 is 2^32 pixels, too many for a 32-bit count. Any negative result is accepted.
    f->width = 16384;
    f->height = 16384 * 16;
    EXPECT_LT(nx_frame_get_buffer(f, 0), 0);
}

TEST(Frame, ManyChannelAudioUsesExtendedBuffers)
{
    FramePtr f;
    make_planar_audio(f, 10, 1000);
    // The first eight channels use buf; the other 10 - 8 = 2 go to extended_buf.
    EXPECT_EQ(f->nb_extended_buf, 2);
    EXPECT_NE(f->extended_data, f->data);
    for (int i = 0; i < 8; i++)
        EXPECT_NE(f->buf[i], nullptr);
    for (int i = 0; i < 10; i++) {
        ASSERT_NE(f->extended_data[i], nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f->extended_data[i]) % 64, 0u);
    }
    // Plane 9 maps to extended_buf index 9 - 8 = 1.
    EXPECT_EQ(nx_frame_get_plane_buffer(f, 9), f->extended_buf[1]);

    FramePtr r;
    ASSERT_EQ(nx_frame_ref(r, f), 0);
    EXPECT_NE(r->extended_data, f->extended_data);  // own array, same planes
    EXPECT_EQ(r->extended_data[9], f->extended_data[9]);
    // Taking a reference must raise the count on buffers in both arrays, and sharing makes the
    // source unwritable too.
    EXPECT_EQ(nx_buffer_get_ref_count(f->extended_buf[1]), 2);
    EXPECT_EQ(nx_buffer_get_ref_count(f->buf[7]), 2);
    EXPECT_EQ(nx_frame_is_writable(f), 0);
}

TEST(Frame, RefOfUnownedDataCopies)
{
    // One 4:2:0 picture: 256 luma bytes and two chroma planes of 64, which start at 256 and 320,
    // 384 in total.
    uint8_t pixels[16 * 16 * 3 / 2];
    for (size_t i = 0; i < sizeof(pixels); i++)
        pixels[i] = static_cast<uint8_t>(i);
    FramePtr src;
    src->format = NX_PIX_FMT_YUV420P;
    src->width = src->height = 16;
    // The planes are set but no buf entry is, so there is nothing to count references on and
    // nx_frame_ref has to allocate and copy.
    src->data[0] = pixels;
    src->data[1] = pixels + 256;
    src->data[2] = pixels + 320;
    src->linesize[0] = 16;
    src->linesize[1] = src->linesize[2] = 8;

    FramePtr dst;
    ASSERT_EQ(nx_frame_ref(dst, src), 0);
    ASSERT_NE(dst->buf[0], nullptr);
    EXPECT_NE(dst->data[0], pixels);
    // Compared row by row because the new frame may have longer lines than the 16-byte source
    // rows.
    for (int y = 0; y < 16; y++)
        EXPECT_EQ(memcmp(dst->data[0] + y * dst->linesize[0], pixels + y * 16, 16), 0);
    EXPECT_EQ(memcmp(dst->data[2], pixels + 320, 8), 0);
}

TEST(Frame, ReplaceMoveCloneAndMakeWritable)
{
    FramePtr a, b;
    make_video(a, 64, 32);
    a->pts = 42;
    EXPECT_EQ(nx_frame_replace(a, a), NXERROR(EINVAL));
    ASSERT_EQ(nx_frame_replace(b, a), 0);
    EXPECT_EQ(b->data[0], a->data[0]);
    EXPECT_EQ(b->pts, 42);
    EXPECT_EQ(nx_buffer_get_ref_count(a->buf[0]), 2);

    // Writing into a shared frame first makes a private copy.
    a->data[0][0] = 7;
    ASSERT_EQ(nx_frame_make_writable(b), 0);
    EXPECT_NE(b->data[0], a->data[0]);
    EXPECT_EQ(b->data[0][0], 7);
    EXPECT_EQ(b->pts, 42);
    // Once b has its own copy, a is the sole holder of the old buffer again.
    EXPECT_EQ(nx_buffer_get_ref_count(a->buf[0]), 1);

    FramePtr m;
    uint8_t *data = a->data[0];
    nx_frame_move_ref(m, a);
    EXPECT_EQ(m->data[0], data);
    // A plain copy of the struct would leave this pointing into the source frame; after a move
    // each frame must point at its own data array.
    EXPECT_EQ(m->extended_data, m->data);
    EXPECT_EQ(a->format, -1);
    EXPECT_EQ(a->buf[0], nullptr);
    EXPECT_EQ(a->extended_data, a->data);

    NXFrame *c = nx_frame_clone(m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->data[0], data);
    nx_frame_free(&c);
    EXPECT_EQ(c, nullptr);
}

TEST(Frame, CopyChecksFormatsAndSizes)
{
    FramePtr a, b;
    make_video(a, 32, 32);
    make_video(b, 16, 16);
    EXPECT_EQ(nx_frame_copy(b, a), NXERROR(EINVAL));  // destination too small
    // A smaller picture may be copied into a larger frame, but not the other way round.
    EXPECT_EQ(nx_frame_copy(a, b), 0);
    FramePtr c;
    make_video(c, 32, 32, NX_PIX_FMT_YUV444P);
    EXPECT_EQ(nx_frame_copy(c, a), NXERROR(EINVAL));

    FramePtr x, y;
    make_planar_audio(x, 2, 100);
    make_planar_audio(y, 2, 100);
    // The last sample of the second channel shows that later planes are copied, and to their full
    // length.
    reinterpret_cast<float *>(x->extended_data[1])[99] = 1.5f;
    ASSERT_EQ(nx_frame_copy(y, x), 0);
    EXPECT_EQ(reinterpret_cast<float *>(y->extended_data[1])[99], 1.5f);
}

TEST(Frame, CopyPropsSkipsPanScanOnSizeChange)
{
    // The different sizes matter: they are what causes the pan-scan entry to be left out, while
    // the ICC profile does not depend on size and is kept.
    FramePtr a, b;
    make_video(a, 32, 32);
    make_video(b, 16, 16);
    ASSERT_NE(nx_frame_new_side_data(a, NX_FRAME_DATA_PANSCAN, 8), nullptr);
    NXFrameSideData *icc = nx_frame_new_side_data(a, NX_FRAME_DATA_ICC_PROFILE, 4);
    ASSERT_NE(icc, nullptr);
    memcpy(icc->data, "icc!", 4);
    nx_dict_set(&a->metadata, "title", "x", 0);
    a->color_range = NXCOL_RANGE_JPEG;

    ASSERT_EQ(nx_frame_copy_props(b, a), 0);
    EXPECT_EQ(nx_frame_get_side_data(b, NX_FRAME_DATA_PANSCAN), nullptr);
    NXFrameSideData *copied = nx_frame_get_side_data(b, NX_FRAME_DATA_ICC_PROFILE);
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied->data, icc->data);  // payload copied, not shared
    EXPECT_EQ(memcmp(copied->data, "icc!", 4), 0);
    EXPECT_EQ(b->color_range, NXCOL_RANGE_JPEG);
    EXPECT_NE(nx_dict_get(b->metadata, "title", nullptr, 0), nullptr);

    nx_frame_remove_side_data(b, NX_FRAME_DATA_ICC_PROFILE);
    EXPECT_EQ(nx_frame_get_side_data(b, NX_FRAME_DATA_ICC_PROFILE), nullptr);
}

TEST(Frame, Cropping)
{
    FramePtr f;
    make_video(f, 64, 64);
    uint8_t *y = f->data[0];
    uint8_t *u = f->data[1];
    // A small left crop is dropped to keep every plane 32-byte aligned.
    f->crop_left = 2;
    f->crop_top = 4;
    // A left crop of 2 would move luma by 2 bytes and chroma by 1, so it is dropped and the width
    // stays 64. The top crop moves whole rows, 4 in luma and 2 in chroma, leaving 64 - 4 = 60.
    ASSERT_EQ(nx_frame_apply_cropping(f, 0), 0);
    EXPECT_EQ(f->data[0], y + 4 * f->linesize[0]);
    EXPECT_EQ(f->data[1], u + 2 * f->linesize[1]);
    EXPECT_EQ(f->width, 64);
    EXPECT_EQ(f->height, 60);
    EXPECT_EQ(f->crop_left, 0u);

    FramePtr g;
    make_video(g, 64, 64);
    y = g->data[0];
    u = g->data[1];
    g->crop_left = 2;
    g->crop_right = 2;
    // With the unaligned flag the left crop is kept: luma moves 2 bytes, chroma 1, and the width
    // becomes 64 - 2 - 2 = 60.
    ASSERT_EQ(nx_frame_apply_cropping(g, NX_FRAME_CROP_UNALIGNED), 0);
    EXPECT_EQ(g->data[0], y + 2);
    EXPECT_EQ(g->data[1], u + 1);
    EXPECT_EQ(g->width, 60);

    FramePtr h;
    make_video(h, 64, 64);
    // 32 + 32 equals the full width, so no column would remain.
    h->crop_left = 32;
    h->crop_right = 32;
    EXPECT_EQ(nx_frame_apply_cropping(h, 0), NXERROR(ERANGE));
}

TEST(HWContext, NoDeviceTypes)
{
    EXPECT_EQ(nx_hwdevice_find_type_by_name("vaapi"), NX_HWDEVICE_TYPE_VAAPI);
    // Pins the numeric value as well as the name, so reordering the enum fails here.
    EXPECT_EQ(static_cast<int>(nx_hwdevice_find_type_by_name("vaapi")), 3);
    EXPECT_EQ(nx_hwdevice_find_type_by_name("foo"), NX_HWDEVICE_TYPE_NONE);
    EXPECT_STREQ(nx_hwdevice_get_type_name(NX_HWDEVICE_TYPE_OHCODEC), "ohcodec");
    EXPECT_EQ(nx_hwdevice_get_type_name(NX_HWDEVICE_TYPE_NONE), nullptr);
    EXPECT_EQ(nx_hwdevice_get_type_name(static_cast<NXHWDeviceType>(15)), nullptr);
    EXPECT_EQ(nx_hwdevice_iterate_types(NX_HWDEVICE_TYPE_NONE), NX_HWDEVICE_TYPE_NONE);

    // An invalid non-null start value shows that the failing call resets the pointer to null.
    NXBufferRef *dev = reinterpret_cast<NXBufferRef *>(1);
    EXPECT_EQ(nx_hwdevice_ctx_create(&dev, NX_HWDEVICE_TYPE_CUDA, nullptr, nullptr, 0),
              NXERROR(ENOMEM));
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(nx_hwdevice_ctx_alloc(NX_HWDEVICE_TYPE_VAAPI), nullptr);

    FramePtr a, b;
    make_video(a, 16, 16);
    make_video(b, 16, 16);
    // Neither frame belongs to a hardware context, so the transfer is unsupported; a destination
    // without a format or buffers is an invalid argument instead.
    EXPECT_EQ(nx_hwframe_transfer_data(b, a, 0), NXERROR(ENOSYS));
    FramePtr empty;
    EXPECT_EQ(nx_hwframe_transfer_data(empty, a, 0), NXERROR(EINVAL));
}

TEST(Frame, ContainerFifoOfFrames)
{
    NXContainerFifo *cf = nx_container_fifo_alloc_frame(0);
    ASSERT_NE(cf, nullptr);
    FramePtr a;
    make_video(a, 16, 16);
    a->pts = 5;
    uint8_t *data = a->data[0];
    // The order matters: the referencing write leaves a intact, so the same frame can be written
    // again, and the second write then empties it.
    ASSERT_EQ(nx_container_fifo_write(cf, a, NX_CONTAINER_FIFO_FLAG_REF), 0);
    EXPECT_EQ(a->data[0], data);  // referenced, caller keeps its frame
    ASSERT_EQ(nx_container_fifo_write(cf, a, 0), 0);
    EXPECT_EQ(a->buf[0], nullptr);  // moved
    EXPECT_EQ(nx_container_fifo_can_read(cf), 2u);
    FramePtr out;
    ASSERT_EQ(nx_container_fifo_read(cf, out, 0), 0);
    // Both queued frames share one buffer, so the data pointer is the same as before either write.
    EXPECT_EQ(out->data[0], data);
    EXPECT_EQ(out->pts, 5);
    nx_container_fifo_free(&cf);  // drops the frame still queued
    EXPECT_EQ(cf, nullptr);
}
