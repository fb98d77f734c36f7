// Common context of the video encoder core: geometry, slice rows, the
// macroblock index table, quantiser set-up and scratch buffers.
#include <gtest/gtest.h>

#include <memory>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/mpegvideo/mpegvideo.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/refstruct.h"
#include "libnxutil/pixfmt.h"
#include "tests/support/log_capture.h"

namespace {

// Tests the common encoder context by calling its set-up functions one at a time and reading back
// the fields they fill. Common owns the codec context and the heap-allocated KRMPVContext that
// points to it. Its constructor only applies defaults and then the test's geometry, so a test can
// still change fields before it calls kr_mpv_common_init or a narrower function. The destructor
// ends the common context first, since that context still refers to the codec context freed after
// it, and this also runs for tests that never initialised it or whose initialisation failed.
struct Common {
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    std::unique_ptr<KRMPVContext> s = std::make_unique<KRMPVContext>();

    Common(int width, int height, int threads = 1, int slices = 0)
    {
        avctx->width = width;
        avctx->height = height;
        avctx->pix_fmt = NX_PIX_FMT_YUV420P;
        avctx->threads = threads;
        avctx->active_thread_type = threads > 1 ? NX_THREAD_SLICE : 0;
        avctx->slices = slices;
        kr_mpv_common_set_defaults(s.get());
        s->avctx = avctx;
        s->width = width;
        s->height = height;
        s->encoding = 1;
        s->slice_ctx_size = sizeof(KRMPVContext);
    }
    ~Common()
    {
        kr_mpv_common_end(s.get());
        nx_codec_context_free(&avctx);
    }
};

// 1090 lines need 68.125 macroblock rows, hence 69. Both strides are one more than the width they
// span: 2 + 1 macroblocks and 2 * 2 + 1 blocks of 8x8.
TEST(MpegVideoCommon, MacroblockRows)
{
    Common c(32, 1090);
    ASSERT_EQ(kr_mpv_common_init(c.s.get()), 0);
    EXPECT_EQ(c.s->mb_height, 69);
    EXPECT_EQ(c.s->mb_width, 2);
    EXPECT_EQ(c.s->mb_stride, 3);
    EXPECT_EQ(c.s->b8_stride, 5);

    // Interlaced MPEG-2 rounds the rows to field pairs.
    Common i(32, 1090);
    i.s->codec_id = NX_CODEC_ID_MPEG2VIDEO;
    i.s->progressive_sequence = 0;
    ASSERT_EQ(kr_mpv_common_init(i.s.get()), 0);
    EXPECT_EQ(i.s->mb_height, 70);
}

TEST(MpegVideoCommon, MacroblockIndexTable)
{
    Common c(32, 32);
    ASSERT_EQ(kr_mpv_common_init(c.s.get()), 0);
    // With a stride of 3, the second row starts at 3, skipping the spare column at 2. The fifth
    // entry is an end mark one past the last macroblock: 1 * 3 + 2 = 5.
    const int want[] = {0, 1, 3, 4, 5};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(c.s->mb_index2xy[i], want[i]) << i;
}

TEST(MpegVideoCommon, SliceCounts)
{
    struct Case {
        int height, threads, slices, count;
        bool warns;
    };
    // With slices at 0 the thread count decides; a nonzero slice count wins over it. Forty threads
    // are cut to the 10 rows available, or to 32 when there are no rows to limit them.
    const Case cases[] = {
        {160, 40, 0, 10, true}, // 10 rows
        {0, 40, 0, 32, true},   // no rows
        {160, 4, 0, 4, false},
        {160, 1, 3, 3, false},
    };
    for (const Case &k : cases) {
        Common c(32, k.height, k.threads, k.slices);
        LogCapture log;
        // Called without the full init, so that a height of 0 can reach the slice count.
        ASSERT_EQ(kr_mpv_alloc_frame_tables(c.s.get()), 0);
        EXPECT_EQ(c.s->slice_context_count, k.count);
        EXPECT_EQ(log.contains("too many threads/slices (40), reducing to " +
                               std::to_string(k.count) + "\n"),
                  k.warns)
            << log.text();
    }
}

TEST(MpegVideoCommon, SliceRows)
{
    Common c(32, 160, 1, 3);
    ASSERT_EQ(kr_mpv_common_init(c.s.get()), 0);
    ASSERT_EQ(kr_mpv_init_duplicate_contexts(c.s.get()), 0);
    ASSERT_EQ(c.s->slice_context_count, 3);
    // Ten rows in three parts divide at 3.33 and 6.67, rounded to 3 and 7. Each end is the next
    // start, so no row is lost or done twice.
    const int rows[3][2] = {{0, 3}, {3, 7}, {7, 10}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(c.s->thread_context[i]->start_mb_y, rows[i][0]) << i;
        EXPECT_EQ(c.s->thread_context[i]->end_mb_y, rows[i][1]) << i;
    }
    // Slice 0 is the main context itself, not a duplicate.
    EXPECT_EQ(c.s->thread_context[0], c.s.get());

    // A refresh copies the main context but keeps the slice's own rows and
    // sizes its scratch for the line size.
    c.s->qscale = 17;
    c.s->linesize = 64;
    KRMPVContext *t = c.s->thread_context[2];
    ASSERT_EQ(kr_mpv_sync_slice_context(t, c.s.get()), 0);
    EXPECT_EQ(t->qscale, 17);
    EXPECT_EQ(t->start_mb_y, 7);
    EXPECT_EQ(t->end_mb_y, 10);
    EXPECT_EQ(t->sc.linesize, 64);
    // Slices need separate scratch memory, so the refresh must not leave the main context's
    // pointer in the copy.
    EXPECT_NE(t->sc.edge_emu_buffer, c.s->sc.edge_emu_buffer);
    c.s->linesize = 0;
}

TEST(MpegVideoCommon, SetQscaleClips)
{
    Common c(32, 32);
    // Entry i holds 100 + i, so a scale read back reveals the index used: 101 means quantiser 1
    // and 131 means 31.
    uint8_t dc[32];
    for (int i = 0; i < 32; i++)
        dc[i] = (uint8_t)(100 + i);
    c.s->y_dc_scale_table = c.s->c_dc_scale_table = dc;
    kr_set_qscale(c.s.get(), 0);
    EXPECT_EQ(c.s->qscale, 1);
    EXPECT_EQ(c.s->chroma_qscale, 1);
    EXPECT_EQ(c.s->y_dc_scale, 101);
    kr_set_qscale(c.s.get(), 40);
    EXPECT_EQ(c.s->qscale, 31);
    EXPECT_EQ(c.s->c_dc_scale, 131);
}

TEST(MpegVideoCommon, ScratchBuffers)
{
    Common c(32, 32);
    KRMPVScratch sc{};
    {
        LogCapture log;
        EXPECT_EQ(kr_mpv_scratch_alloc(c.avctx, &sc, 23), NXERROR_PATCHWELCOME);
        EXPECT_TRUE(log.contains("Image too small, temporary buffers cannot function\n"));
    }
    // A negative line size counts by its magnitude. The smaller request that follows must keep the
    // same buffer, so pointers into it stay valid.
    ASSERT_EQ(kr_mpv_scratch_alloc(c.avctx, &sc, -256), 0);
    EXPECT_EQ(sc.linesize, 256);
    uint8_t *edge = sc.edge_emu_buffer;
    ASSERT_EQ(kr_mpv_scratch_alloc(c.avctx, &sc, 128), 0);
    EXPECT_EQ(sc.edge_emu_buffer, edge);
    EXPECT_EQ(sc.obmc_scratchpad, sc.scratchpad_buf + 16);
    c.s->sc = sc; // freed with the context
}

TEST(MpegVideoCommon, GrayFill)
{
    uint8_t buf[16 * 4];
    // The null source shows that the fill does not read its second argument. Four lines of 16 at
    // stride 16 cover the buffer exactly.
    kr_mpv_gray_fill16(buf, nullptr, 16, 4);
    for (uint8_t v : buf)
        EXPECT_EQ(v, 128);
}

TEST(MpegVideoCommon, PixelFormatNone)
{
    Common c(32, 32);
    c.avctx->pix_fmt = NX_PIX_FMT_NONE;
    LogCapture log;
    EXPECT_EQ(kr_mpv_common_init(c.s.get()), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("decoding to NX_PIX_FMT_NONE is not supported.\n"));
}

} // namespace

namespace {

TEST(MpegVideoCommon, PicturePoolAndTables)
{
    Common c(64, 48);
    ASSERT_EQ(kr_mpv_common_init(c.s.get()), 0);
    KRRefStructPool *pool = kr_mpv_picture_pool_create(0);
    ASSERT_NE(pool, nullptr);
    auto *pic = static_cast<KRMPVPictureRecord *>(nx_refstruct_pool_get(pool));
    ASSERT_NE(pic, nullptr);
    ASSERT_NE(pic->f, nullptr);
    // Format and dimensions must be set before nx_frame_get_buffer, which sizes the planes from
    // them.
    pic->f->format = NX_PIX_FMT_YUV420P;
    pic->f->width = 64;
    pic->f->height = 48;
    ASSERT_EQ(nx_frame_get_buffer(pic->f, 32), 0);

    KRMPVPictureView view{};
    kr_mpv_workpic_set(&view, pic);
    ASSERT_EQ(kr_mpv_picture_alloc_tables(c.avctx, &view, &c.s->sc, &c.s->buffer_pools,
                                          c.s->mb_height),
              0);
    EXPECT_EQ(view.data[0], pic->f->data[0]);
    EXPECT_EQ(view.linesize[1], pic->f->linesize[1]);
    EXPECT_EQ(pic->mb_stride, c.s->mb_stride);
    // The table pointers start inside their allocations, here at 2 * 5 + 1 = 11 entries, which
    // leaves room for negative indices to neighbours above and to the left.
    EXPECT_EQ(view.qscale_table, pic->qscale_table_base + 2 * c.s->mb_stride + 1);
    EXPECT_EQ(view.motion_val[0], pic->motion_val_base[0] + 4);
    EXPECT_GE(c.s->sc.linesize, 64);

    // Line sizes: taken from the first frame, a change refused.
    ptrdiff_t ls = 0, uvls = 0;
    // Zero stands for a line size not yet known, so the call adopts the frame's own values.
    // Afterwards uvls matches the frame, so only the altered luma size can cause the refusal
    // below.
    EXPECT_EQ(kr_mpv_check_line_sizes(c.avctx, pic->f, &ls, &uvls), 0);
    EXPECT_EQ(ls, pic->f->linesize[0]);
    ptrdiff_t other = ls + 32;
    {
        LogCapture log;
        EXPECT_EQ(kr_mpv_check_line_sizes(c.avctx, pic->f, &other, &uvls), NXERROR_PATCHWELCOME);
        EXPECT_TRUE(log.contains("Stride change unsupported"));
    }

    KRMPVPictureView copy{};
    kr_mpv_workpic_copy(&copy, &view);
    EXPECT_EQ(copy.ptr, pic);
    EXPECT_EQ(copy.mb_type, view.mb_type);
    // The copy, the view and pic are each let go separately, so releasing one must leave the
    // picture alive for the rest.
    kr_mpv_workpic_release(&copy);
    kr_mpv_workpic_release(&view);
    EXPECT_EQ(view.ptr, nullptr);
    nx_refstruct_unref(&pic);
    nx_refstruct_unref(&pool);
}

} // namespace
