// Input storage of the video encoder core's picture driver, through a test
// client of the core: a frame in the encoder's own layout referenced, any
// other copied into a padded buffer of the encoder (16 bytes right of its
// place unless a VBV buffer is set) with its right and bottom edges
// repeated, and the frame-skip score reading a copy where it lies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "libnxcodec/encode.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxutil/buffer.h"
#include "libnxutil/frame.h"
#include "libnxutil/pixfmt.h"
#include "tests/libnxcodec/mpegvideo/enc_harness.h"

namespace {

using mpv_harness::Encoder;

uint8_t value(int plane, int x, int y)
{
    return (uint8_t)(plane * 70 + x * 3 + y * 5 + (x * y) % 7);
}

// A 4:2:0 picture with the given line sizes (0: nx_frame_get_buffer's),
// data[0] misalign bytes past a 64-byte boundary.
NXFrame *picture(int w, int h, int ls = 0, int cls = 0, int misalign = 0)
{
    NXFrame *f = nx_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = NX_PIX_FMT_YUVJ420P;
    if (!ls) {
        EXPECT_EQ(nx_frame_get_buffer(f, 0), 0);
    } else {
        for (int p = 0; p < 3; p++) {
            const int stride = p ? cls : ls;
            f->buf[p] = nx_buffer_allocz((size_t)stride * (p ? (h + 1) / 2 : h) + 128);
            f->data[p] = f->buf[p]->data + (p ? 0 : misalign);
            f->linesize[p] = stride;
        }
        f->extended_data = f->data;
    }
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < (p ? (h + 1) / 2 : h); y++)
            for (int x = 0; x < (p ? (w + 1) / 2 : w); x++)
                f->data[p][y * f->linesize[p] + x] = value(p, x, y);
    return f;
}

// The line sizes of the encoder's own picture buffers.
void own_line_sizes(Encoder &e, int *ls, int *cls)
{
    NXFrame *probe = nx_frame_alloc();
    probe->width = e.ctx->width + 32;
    probe->height = e.ctx->height + 32;
    ASSERT_EQ(kr_encode_alloc_frame(e.ctx, probe), 0);
    *ls = probe->linesize[0];
    *cls = probe->linesize[1];
    nx_frame_free(&probe);
}

// Loads one frame; the stored picture is the first input entry (the
// harness's client codes without delay).
const KRMPVPictureRecord *load(Encoder &e, NXFrame *f, int64_t pts)
{
    f->pts = pts;
    EXPECT_EQ(kr_mpv_load_input_picture(e.m, f), 0);
    return e.m->input_picture[0];
}

// The stored copy: the visible area at the offset, then the right edge
// (16 >> shift columns) repeating each row's last sample and the bottom
// rows (16 >> shift) repeating the last row, edges included.
void expect_copy(const KRMPVPictureRecord *pic, int w, int h, int offset, bool edges)
{
    for (int p = 0; p < 3; p++) {
        SCOPED_TRACE("plane " + std::to_string(p));
        const int pw = p ? (w + 1) / 2 : w, ph = p ? (h + 1) / 2 : h, pad = p ? 8 : 16;
        const uint8_t *d = pic->f->data[p] + offset;
        const ptrdiff_t ls = pic->f->linesize[p];
        for (int y = 0; y < ph + (edges ? pad : 0); y++) {
            const int sy = std::min(y, ph - 1);
            for (int x = edges ? -pad : 0; x < pw + (edges ? pad : 0); x++) {
                const int sx = std::clamp(x, 0, pw - 1);
                ASSERT_EQ(d[y * ls + x], value(p, sx, sy)) << x << "," << y;
            }
        }
    }
}

TEST(MpegVideoInput, CopyLiesRightOfItsPlaceWithItsEdgesRepeated)
{
    for (const int size : {0, 1}) {
        const int w = size ? 40 : 64, h = size ? 24 : 48;
        SCOPED_TRACE(w);
        Encoder e(w, h);
        ASSERT_EQ(e.open(), 0);
        NXFrame *f = picture(w, h);
        const KRMPVPictureRecord *pic = load(e, f, 0);
        ASSERT_NE(pic, nullptr);
        EXPECT_EQ(pic->shared, 0);
        EXPECT_NE(pic->f->data[0], f->data[0]);
        // The encoder's line sizes are those of its own buffers.
        EXPECT_EQ(e.m->s.c.linesize, pic->f->linesize[0]);
        EXPECT_EQ(e.m->s.c.uvlinesize, pic->f->linesize[1]);
        expect_copy(pic, w, h, KR_MPV_INPLACE_OFFSET, size == 1);
        for (int p = 0; p < 3; p++)
            EXPECT_EQ(kr_mpv_input_plane(e.m, pic, p), pic->f->data[p] + KR_MPV_INPLACE_OFFSET);
        EXPECT_EQ(pic->f->pts, 0);
        EXPECT_EQ(pic->f->width, w);
        nx_frame_free(&f);
    }
}

TEST(MpegVideoInput, CopyStaysInPlaceWithAVbvBuffer)
{
    Encoder e(40, 24);
    ASSERT_EQ(e.open(), 0);
    e.ctx->bufsize = 100000;
    NXFrame *f = picture(40, 24);
    const KRMPVPictureRecord *pic = load(e, f, 0);
    expect_copy(pic, 40, 24, 0, true);
    for (int p = 0; p < 3; p++)
        EXPECT_EQ(kr_mpv_input_plane(e.m, pic, p), pic->f->data[p]);
    nx_frame_free(&f);
}

TEST(MpegVideoInput, FrameInTheEncodersLayoutIsReferenced)
{
    Encoder e(64, 48);
    ASSERT_EQ(e.open(), 0);
    int ls = 0, cls = 0;
    own_line_sizes(e, &ls, &cls);
    ASSERT_EQ(ls % 64, 0);
    // The first picture too: the encoder's line sizes are known before it
    // is stored.
    NXFrame *f = picture(64, 48, ls, cls);
    const KRMPVPictureRecord *pic = load(e, f, 0);
    EXPECT_EQ(pic->shared, 1);
    EXPECT_EQ(pic->f->data[0], f->data[0]);
    EXPECT_EQ(kr_mpv_input_plane(e.m, pic, 0), f->data[0]);
    // Unaligned luma, and other line sizes, are copied.
    NXFrame *unaligned = picture(64, 48, ls, cls, 32);
    pic = load(e, unaligned, 1);
    EXPECT_EQ(pic->shared, 0);
    expect_copy(pic, 64, 48, KR_MPV_INPLACE_OFFSET, false);
    NXFrame *wide = picture(64, 48, ls + 64, cls + 64);
    pic = load(e, wide, 2);
    EXPECT_EQ(pic->shared, 0);
    expect_copy(pic, 64, 48, KR_MPV_INPLACE_OFFSET, false);
    EXPECT_EQ(e.m->s.c.linesize, ls);
    nx_frame_free(&f);
    nx_frame_free(&unaligned);
    nx_frame_free(&wide);
}

TEST(MpegVideoInput, PictureNotOfWholeMacroblocksIsCopied)
{
    Encoder e(56, 40);
    ASSERT_EQ(e.open(), 0);
    int ls = 0, cls = 0;
    own_line_sizes(e, &ls, &cls);
    NXFrame *f = picture(56, 40, ls, cls);
    const KRMPVPictureRecord *pic = load(e, f, 0);
    EXPECT_EQ(pic->shared, 0);
    expect_copy(pic, 56, 40, KR_MPV_INPLACE_OFFSET, true);
    nx_frame_free(&f);
}

// A copied candidate scores against a reference as the same picture
// referenced would: its samples are read where the copy put them.
TEST(MpegVideoInput, FrameSkipScoreReadsTheCopyWhereItLies)
{
    for (const int w : {64, 40}) {
        SCOPED_TRACE(w);
        Encoder e(w, 32);
        e.m->frame_skip_cmp = 0; // sad
        e.m->frame_skip_threshold = 1;
        e.m->frame_skip_exp = 1;
        ASSERT_EQ(e.open(), 0);
        // The reference covers whole macroblocks, as a reconstruction does.
        NXFrame *ref_frame = picture(64, 32);
        KRMPVPictureRecord ref{};
        ref.f = ref_frame;
        NXFrame *f = picture(w, 32);
        f->data[0][5 * f->linesize[0] + 9] ^= 0x10;
        f->data[2][3 * f->linesize[2] + 4] ^= 0x04;
        const KRMPVPictureRecord *copy = load(e, f, 0);
        ASSERT_EQ(copy->shared, 0);
        KRMPVPictureRecord shared{};
        shared.f = f;
        shared.shared = 1;
        const int64_t referenced = kr_mpv_frame_skip_score(e.m, &shared, &ref);
        EXPECT_EQ(kr_mpv_frame_skip_score(e.m, copy, &ref), referenced);
        if (w == 64) {
            EXPECT_EQ(referenced, 0x10 + 0x04);
        }
        nx_frame_free(&f);
        nx_frame_free(&ref_frame);
    }
}

} // namespace
