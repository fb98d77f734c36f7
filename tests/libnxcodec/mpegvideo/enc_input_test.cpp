// Input storage of the video encoder core's picture driver, through a test
// client of the core: a frame in the encoder's own layout referenced, any
// other copied into a padded buffer of the encoder (16 bytes right of its
// place unless a VBV buffer is set) with its right and bottom edges
// repeated, and the frame-skip score reading a copy where it lies; a B
// picture coded by an inter client into buffers of the encoder's, never the
// caller's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/encode.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/packet.h"
#include "libnxutil/buffer.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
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

// ---------------------------------------------------------------------------
// An inter client coding I, B, P (display order) with only I and P
// reconstructed: the B picture's prediction goes to a buffer of the
// encoder's, so its residual is against the source and the caller's frames
// stay as they were sent.

// What the client's macroblock coder saw while a B picture was coded.
struct BLog {
    std::string headers; // picture types in coded order
    int inter_mbs = 0;
    int64_t residual = 0; // luma |source - prediction| over inter macroblocks
    std::vector<const uint8_t *> sources;
    static BLog *&current()
    {
        static thread_local BLog *log = nullptr;
        return log;
    }
    static int header(KRMPVMainEncContext *m)
    {
        current()->headers += " IPB"[m->s.c.pict_type];
        kr_put_bits(&m->s.pb, 8, 0x50 | m->s.c.pict_type);
        return 0;
    }
    static void code_mb(KRMPVEncContext *s, int16_t[][64], int, int)
    {
        BLog *log = current();
        kr_put_bits(&s->pb, 8, s->c.mb_intra ? 0x80 : 0x40);
        if (s->c.pict_type != KR_PICTURE_TYPE_B)
            return;
        const ptrdiff_t ls = s->c.linesize;
        const uint8_t *src = s->new_pic->data[0] + 16 * (s->c.mb_y * ls + s->c.mb_x);
        if (!s->c.mb_x && !s->c.mb_y)
            log->sources.push_back(s->new_pic->data[0]);
        if (s->c.mb_intra)
            return;
        log->inter_mbs++;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                log->residual += std::abs(src[y * ls + x] - s->c.dest[0][y * ls + x]);
    }
};

uint64_t checksum(const NXFrame *f)
{
    uint64_t sum = 0;
    for (int p = 0; p < 3; p++) {
        const int w = p ? (f->width + 1) / 2 : f->width, h = p ? (f->height + 1) / 2 : f->height;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                sum = sum * 1000003 + f->data[p][y * f->linesize[p] + x];
    }
    return sum;
}

TEST(MpegVideoInput, BPictureIsCodedIntoTheEncodersBuffers)
{
    const int w = 64, h = 48;
    struct Case {
        const char *name;
        bool own_layout;
        int bufsize; // a VBV buffer keeps a copy apart from its reconstruction
    };
    for (const Case &k : {Case{"referenced", true, 0}, Case{"copied", false, 0},
                          Case{"copied, VBV buffer", false, 4000000}}) {
        SCOPED_TRACE(k.name);
        const bool own_layout = k.own_layout;
        Encoder e(w, h, NX_CODEC_ID_MJPEG, NX_CODEC_CAP_SLICE_THREADS | NX_CODEC_CAP_DELAY);
        e.ctx->bufsize = k.bufsize;
        e.ctx->maxrate = k.bufsize ? 4000000 : 0;
        e.ctx->max_b_frames = 1;
        e.ctx->gop_size = 12;
        e.ctx->flags |= NX_CODEC_FLAG_QSCALE;
        e.m->b_frame_strategy = 0;
        e.m->scenechange_threshold = 1000000000;
        ASSERT_EQ(e.open(), 0);
        KRMPVMainEncContext *m = e.m;
        KRMPVEncContext *s = &m->s;
        // Retargeted to an inter client whose pictures predict one another;
        // of them only I and P are reconstructed.
        m->intra_only = 0;
        s->c.low_delay = 0;
        s->c.out_format = KR_FMT_H263;
        s->c.codec_id = NX_CODEC_ID_H263;
        s->frame_reconstruction_bitfield = (1 << KR_PICTURE_TYPE_I) | (1 << KR_PICTURE_TYPE_P);
        std::vector<int> q_inter(32 * 64);
        std::vector<uint16_t> q_inter16(32 * 4 * 64);
        s->q_inter_matrix = reinterpret_cast<int(*)[64]>(q_inter.data());
        s->q_inter_matrix16 = reinterpret_cast<uint16_t(*)[4][64]>(q_inter16.data());
        for (int i = 0; i < 64; i++)
            s->c.inter_matrix[i] = 16;
        kr_convert_matrix(s, s->q_inter_matrix, s->q_inter_matrix16, s->c.inter_matrix,
                          s->inter_quant_bias, 1, 31, 0);
        // Vector costs: a bit per doubling of the difference.
        std::vector<uint8_t> penalty(8 * 16385);
        for (int f = 0; f < 8; f++)
            for (int d = -8192; d <= 8192; d++)
                penalty[(size_t)f * 16385 + 8192 + d] = (uint8_t)(1 + std::log2(std::abs(d) + 1));
        s->me.mv_penalty = penalty.data();
        s->me.motion_est = KR_ME_EPZS;
        m->encode_picture_header = &BLog::header;
        s->encode_mb = &BLog::code_mb;
        BLog log;
        BLog::current() = &log;

        int ls = 0, cls = 0;
        own_line_sizes(e, &ls, &cls);
        // A texture moving right two samples a picture; the middle one (the
        // B picture) with a grain of its own, so that no prediction is
        // exact.
        NXFrame *frames[3];
        uint64_t sums[3];
        for (int n = 0; n < 3; n++) {
            NXFrame *f = own_layout ? picture(w, h, ls, cls) : picture(w, h);
            ASSERT_TRUE(own_layout ? f->linesize[0] == ls : f->linesize[0] != ls);
            for (int p = 0; p < 3; p++)
                for (int y = 0; y < (p ? h / 2 : h); y++)
                    for (int x = 0; x < (p ? w / 2 : w); x++) {
                        const int sx = x - (p ? 1 : 2) * n;
                        double v = 128 + 50 * std::sin(0.45 * sx + p) * std::cos(0.3 * y) +
                                   20 * std::sin(0.9 * (sx + y));
                        if (n == 1)
                            v += 3 * ((x * 7 + y * 13) % 5 - 2);
                        f->data[p][y * f->linesize[p] + x] = (uint8_t)v;
                    }
            f->pts = n;
            f->quality = 4 * 118;
            sums[n] = checksum(f);
            frames[n] = f;
        }
        NXPacket *pkt = nx_packet_create();
        int packets = 0;
        for (int n = 0; n < 6; n++) {
            int got = 0;
            ASSERT_EQ(kr_mpv_encode_picture(e.ctx, pkt, n < 3 ? frames[n] : nullptr, &got), 0)
                << n;
            packets += got;
            pkt->data = nullptr; // the framework's buffer
            pkt->size = 0;
            nx_packet_clear(pkt);
        }
        EXPECT_EQ(packets, 3);
        EXPECT_EQ(log.headers, "IPB");
        for (int n = 0; n < 3; n++)
            EXPECT_EQ(checksum(frames[n]), sums[n]) << "frame " << n << " was written";
        // The caller's frame is the B picture's source only when referenced.
        ASSERT_EQ(log.sources.size(), 1u);
        EXPECT_EQ(log.sources[0] == frames[1]->data[0], own_layout);
        EXPECT_GT(log.inter_mbs, 0);
        EXPECT_GT(log.residual, 0);
        BLog::current() = nullptr;
        nx_packet_destroy(&pkt);
        for (NXFrame *&f : frames)
            nx_frame_free(&f);
        nx_freep(&e.internal.byte_buffer);
    }
}

} // namespace
