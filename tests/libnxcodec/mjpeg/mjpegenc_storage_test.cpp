// The "mjpeg" encoder and the storage of its input: the packets of twelve
// option sets fixed by their MD5, pictures in the encoder's own layout
// referenced and others copied, line sizes that change between
// pictures, the caller's pictures never written, the gray reconstruction
// and the refusal of a picture of another size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libnxcodec/encode.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/buffer.h"
#include "libnxutil/cpu.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/md5.h"
#include "libnxutil/mem.h"
#include "tests/support/log_capture.h"

namespace {

uint8_t sample(int plane, int x, int y, int f)
{
    const double v = 128 + 60 * std::sin((x + 3 * f) * 0.07 + plane) * std::cos(y * 0.05) +
                     20 * std::sin((x + y) * 0.31 + plane * 2);
    return (uint8_t)std::lround(std::clamp(v, 16.0, 235.0));
}

int chroma_x_shift(NXPixelFormat fmt)
{
    return fmt == NX_PIX_FMT_YUVJ444P ? 0 : 1;
}

int chroma_y_shift(NXPixelFormat fmt)
{
    return fmt == NX_PIX_FMT_YUVJ420P ? 1 : 0;
}

// How the caller's pictures are laid out.
enum class Layout {
    Tight,   // nx_frame_get_buffer
    Encoder, // the line sizes of the encoder's own buffers, 64-byte aligned data
    Wide,    // line sizes of the encoder's plus 64 (never the encoder's)
};

// A picture with planes of the given line sizes in buffers of its own;
// data[0] starts misalign bytes past a 64-byte boundary.
NXFrame *frame_with_layout(int w, int h, NXPixelFormat fmt, int ls, int cls, int misalign = 0)
{
    NXFrame *f = nx_frame_alloc();
    f->width = w;
    f->height = h;
    f->format = fmt;
    const int ch = -((-h) >> chroma_y_shift(fmt));
    for (int p = 0; p < 3; p++) {
        const int stride = p ? cls : ls;
        const int rows = p ? ch : h;
        f->buf[p] = nx_buffer_allocz((size_t)stride * rows + 128);
        f->data[p] = f->buf[p]->data + (p ? 0 : misalign);
        f->linesize[p] = stride;
    }
    f->extended_data = f->data;
    return f;
}

// The line sizes of the buffers the encoder allocates for itself: those of
// a picture 32 samples wider and higher, from its own allocator.
void encoder_line_sizes(NXCodecContext *ctx, int *ls, int *cls)
{
    NXFrame *probe = nx_frame_alloc();
    probe->width = ctx->width + 32;
    probe->height = ctx->height + 32;
    ASSERT_EQ(kr_encode_alloc_frame(ctx, probe), 0);
    *ls = probe->linesize[0];
    *cls = probe->linesize[1];
    nx_frame_free(&probe);
}

void fill(NXFrame *f, int content)
{
    const auto fmt = (NXPixelFormat)f->format;
    for (int p = 0; p < 3; p++) {
        const int w = p ? -((-f->width) >> chroma_x_shift(fmt)) : f->width;
        const int h = p ? -((-f->height) >> chroma_y_shift(fmt)) : f->height;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                f->data[p][y * f->linesize[p] + x] = sample(p, x, y, content);
    }
}

std::string plane_bytes(const NXFrame *f, int p)
{
    const auto fmt = (NXPixelFormat)f->format;
    const int w = p ? -((-f->width) >> chroma_x_shift(fmt)) : f->width;
    const int h = p ? -((-f->height) >> chroma_y_shift(fmt)) : f->height;
    std::string s;
    for (int y = 0; y < h; y++)
        s.append((const char *)f->data[p] + y * f->linesize[p], (size_t)w);
    return s;
}

struct Case {
    const char *name;
    int width = 64, height = 48;
    NXPixelFormat fmt = NX_PIX_FMT_YUVJ420P;
    int q = 3; // 0: rate control
    int64_t bit_rate = 0, maxrate = 0;
    int bufsize = 0;
    int flags = 0;
    int threads = 1;
    bool frame_threads = false;
    Layout layout = Layout::Tight;
    int misalign = 0; // of data[0] in the Encoder and Wide layouts
    std::map<std::string, std::string> options;
    int frames = 6;
    // Content of picture n.
    std::function<int(int)> content = [](int n) { return n; };
    // Layout of picture n (overrides layout when set).
    std::function<Layout(int)> layout_of;
    int flat_chroma = -1; // every chroma sample this value (-1: content)
};

struct Encoded {
    int open_ret = 0, ret = 0;
    std::vector<std::string> packets;
    std::vector<int64_t> pts;
    uint64_t error[3] = {};
    // Whether the encoder's source of each coded picture was the caller's
    // own buffer (read after the picture's packet came out).
    std::vector<bool> referenced;
    // Whether the source of each coded picture was a copy stored 16 bytes
    // right of its reconstruction.
    std::vector<bool> in_place;
    // The caller's pictures as they were before and after encoding.
    bool caller_untouched = true;
    std::string md5;
};

Encoded encode(const Case &c)
{
    Encoded out;
    const NXCodec *codec = nx_codec_find_encoder_by_name("mjpeg");
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    ctx->width = c.width;
    ctx->height = c.height;
    ctx->pix_fmt = c.fmt;
    ctx->time_base = NXRational{1, 25};
    ctx->framerate = NXRational{25, 1};
    ctx->flags |= c.flags;
    if (c.q) {
        ctx->flags |= NX_CODEC_FLAG_QSCALE;
        ctx->global_quality = c.q * 118;
    } else {
        ctx->bit_rate = c.bit_rate;
    }
    ctx->maxrate = c.maxrate;
    ctx->bufsize = c.bufsize;
    ctx->threads = c.threads;
    if (c.threads > 1)
        ctx->thread_type = c.frame_threads ? NX_THREAD_FRAME : NX_THREAD_SLICE;
    NXDictionary *opts = nullptr;
    for (const auto &o : c.options)
        nx_dict_set(&opts, o.first.c_str(), o.second.c_str(), 0);
    out.open_ret = nxcodec_open2(ctx, codec, &opts);
    nx_dict_free(&opts);
    if (out.open_ret < 0) {
        nx_codec_context_free(&ctx);
        return out;
    }
    int enc_ls = 0, enc_cls = 0;
    if (!c.frame_threads)
        encoder_line_sizes(ctx, &enc_ls, &enc_cls);
    auto *m = c.frame_threads ? nullptr : static_cast<KRMPVMainEncContext *>(ctx->priv_data);

    NXPacket *pkt = nx_packet_create();
    NXMD5 md5;
    nx_md5_init(&md5);
    for (int n = 0; n < c.frames + 1 && !out.ret; n++) {
        NXFrame *frame = nullptr;
        std::vector<std::string> before;
        if (n < c.frames) {
            const Layout layout = c.layout_of ? c.layout_of(n) : c.layout;
            if (layout == Layout::Tight || c.frame_threads) {
                frame = nx_frame_alloc();
                frame->width = c.width;
                frame->height = c.height;
                frame->format = c.fmt;
                if (nx_frame_get_buffer(frame, 0) < 0) {
                    out.ret = NXERROR(ENOMEM);
                    nx_frame_free(&frame);
                    break;
                }
            } else {
                const int extra = layout == Layout::Wide ? 64 : 0;
                frame = frame_with_layout(c.width, c.height, c.fmt, enc_ls + extra,
                                          enc_cls + extra, c.misalign);
            }
            fill(frame, c.content(n));
            if (c.flat_chroma >= 0)
                for (int p = 1; p < 3; p++)
                    for (int y = 0; y < -((-c.height) >> chroma_y_shift(c.fmt)); y++)
                        memset(frame->data[p] + y * frame->linesize[p], c.flat_chroma,
                               (size_t)-((-c.width) >> chroma_x_shift(c.fmt)));
            frame->pts = n;
            frame->quality = ctx->global_quality;
            for (int p = 0; p < 3; p++)
                before.push_back(plane_bytes(frame, p));
        }
        out.ret = nx_codec_send_frame(ctx, frame);
        if (out.ret == NXERROR_EOF)
            out.ret = 0;
        while (!out.ret) {
            const int r = nx_codec_receive_packet(ctx, pkt);
            if (r == NXERROR(EAGAIN) || r == NXERROR_EOF)
                break;
            if (r < 0) {
                out.ret = r;
                break;
            }
            out.packets.emplace_back((const char *)pkt->data, (size_t)pkt->size);
            out.pts.push_back(pkt->pts);
            const uint8_t head[12] = {(uint8_t)pkt->size,         (uint8_t)(pkt->size >> 8),
                                      (uint8_t)(pkt->size >> 16), (uint8_t)(pkt->size >> 24),
                                      (uint8_t)pkt->pts,          (uint8_t)(pkt->pts >> 8),
                                      (uint8_t)pkt->flags};
            nx_md5_update(&md5, head, sizeof(head));
            nx_md5_update(&md5, pkt->data, (size_t)pkt->size);
            if (m && frame) {
                const uint8_t *src = m->s.new_pic->data[0];
                out.referenced.push_back(src == frame->data[0]);
                out.in_place.push_back(src == m->s.c.next_pic.data[0] + KR_MPV_INPLACE_OFFSET);
            }
            nx_packet_clear(pkt);
        }
        if (frame) {
            for (int p = 0; p < 3; p++)
                if (plane_bytes(frame, p) != before[(size_t)p])
                    out.caller_untouched = false;
            nx_frame_free(&frame);
        }
    }
    uint8_t digest[16];
    nx_md5_final(&md5, digest);
    char hex[33];
    for (int i = 0; i < 16; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    out.md5 = hex;
    nx_packet_destroy(&pkt);
    for (int i = 0; i < 3; i++)
        out.error[i] = ctx->error[i];
    nx_codec_context_free(&ctx);
    return out;
}

// The kernels' SIMD forms need not round as the portable ones do: packets
// fixed by their MD5 are those of one processor level, forced while the
// object lives.
struct FixedCpuLevel {
    static constexpr int kLevel = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE |
                                  NX_CPU_FLAG_SSE2 | NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3 |
                                  NX_CPU_FLAG_SSE4 | NX_CPU_FLAG_SSE42 | NX_CPU_FLAG_CMOV |
                                  NX_CPU_FLAG_AVX | NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_FMA3 |
                                  NX_CPU_FLAG_BMI1 | NX_CPU_FLAG_BMI2;
    static bool available() { return (nx_get_cpu_flags() & kLevel) == kLevel; }
    FixedCpuLevel() { nx_force_cpu_flags(kLevel); }
    ~FixedCpuLevel() { nx_force_cpu_flags(-1); }
    FixedCpuLevel(const FixedCpuLevel &) = delete;
    FixedCpuLevel &operator=(const FixedCpuLevel &) = delete;
};

std::vector<Case> option_sets()
{
    std::vector<Case> v;
    {
        Case c{"plain"};
        c.layout = Layout::Encoder;
        c.q = 2;
        v.push_back(c);
    }
    {
        Case c{"not-whole-macroblocks"};
        c.width = 40;
        c.height = 24;
        v.push_back(c);
    }
    {
        Case c{"422-odd-optimal"};
        c.width = 33;
        c.height = 17;
        c.fmt = NX_PIX_FMT_YUVJ422P;
        c.q = 5;
        c.options["huffman"] = "optimal";
        v.push_back(c);
    }
    {
        Case c{"444"};
        c.width = 48;
        c.height = 32;
        c.fmt = NX_PIX_FMT_YUVJ444P;
        c.q = 4;
        c.layout = Layout::Encoder;
        v.push_back(c);
    }
    {
        Case c{"psnr"};
        c.flags = NX_CODEC_FLAG_PSNR;
        c.layout = Layout::Encoder;
        v.push_back(c);
    }
    {
        Case c{"mbd-rd-odd"};
        c.width = 40;
        c.height = 40;
        c.options["mbd"] = "2";
        v.push_back(c);
    }
    {
        Case c{"slice-threads"};
        c.width = c.height = 64;
        c.q = 2;
        c.threads = 2;
        c.layout = Layout::Encoder;
        v.push_back(c);
    }
    {
        Case c{"vbv"};
        c.width = c.height = 96;
        c.q = 0;
        c.bit_rate = c.maxrate = 200000;
        c.bufsize = 20000;
        c.layout = Layout::Encoder;
        v.push_back(c);
    }
    {
        Case c{"noise-shaping-trellis"};
        c.q = 4;
        c.options["quantizer_noise_shaping"] = "2";
        c.options["trellis"] = "1";
        c.layout = Layout::Encoder;
        v.push_back(c);
    }
    {
        Case c{"skip"};
        c.width = c.height = 48;
        c.options["skip_threshold"] = "300";
        c.options["skip_cmp"] = "sad";
        c.content = [](int n) { return n / 3; };
        c.layout = Layout::Encoder;
        v.push_back(c);
    }
    {
        Case c{"frame-threads-psnr"};
        c.width = 50;
        c.height = 30;
        c.q = 6;
        c.threads = 2;
        c.frame_threads = true;
        c.flags = NX_CODEC_FLAG_PSNR;
        v.push_back(c);
    }
    {
        Case c{"skip-odd-psnr"};
        c.width = 56;
        c.height = 40;
        c.flags = NX_CODEC_FLAG_PSNR;
        c.options["skip_threshold"] = "300";
        c.options["skip_cmp"] = "sad";
        c.content = [](int n) { return n / 2; };
        v.push_back(c);
    }
    return v;
}

// Whether a picture is referenced or copied, where the copy sits and
// where reconstruction goes change nothing in what is written: these are
// the packets (with their sizes, timestamps and flags) and the squared
// error sums of the pictures coded before input storage and the picture's
// own buffers took their present form. Non-gray output must stay the same.
TEST(MJpegEncStorage, PacketsOfTwelveOptionSets)
{
    struct Want {
        const char *md5;
        size_t packets;
        uint64_t error[3];
    };
    if (!FixedCpuLevel::available())
        GTEST_SKIP() << "the table is of an AVX2 machine";
    const FixedCpuLevel level;
    const std::map<std::string, Want> want = {
        {"plain", {"08646057d8430bb64b93109f664c9a33", 6, {0, 0, 0}}},
        {"not-whole-macroblocks", {"57fb17779f493df2359b34f1427d8fb7", 6, {0, 0, 0}}},
        {"422-odd-optimal", {"a7e15c79b37689ce87dfb6a425d28899", 6, {0, 0, 0}}},
        {"444", {"c1c12cfba2f347f1cb179790ea4343ee", 6, {0, 0, 0}}},
        {"psnr", {"54ac2783735b09f63669e19f333daeab", 6, {39215, 10819, 9937}}},
        {"mbd-rd-odd", {"d569e455460b8927fa6825054f895457", 6, {0, 0, 0}}},
        {"slice-threads", {"7ba68e7ce410df475bf60917e49e27a1", 6, {0, 0, 0}}},
        {"vbv", {"c58f4be31a91e24210ad81f43816e27f", 6, {0, 0, 0}}},
        {"noise-shaping-trellis", {"322b0c0aa6cba561fbbf702c8fa66cb6", 6, {0, 0, 0}}},
        {"skip", {"1d6e0d6c2131c2361e326f96136945f5", 2, {0, 0, 0}}},
        {"frame-threads-psnr", {"963e47b4d049e5df64f5030d2cc04b7f", 6, {0, 0, 0}}},
        {"skip-odd-psnr", {"b494ce3628b1608164f462b15d3216d0", 3, {14582, 3853, 4135}}},
    };
    for (const Case &c : option_sets()) {
        SCOPED_TRACE(c.name);
        const Encoded r = encode(c);
        ASSERT_EQ(r.open_ret, 0);
        ASSERT_EQ(r.ret, 0);
        EXPECT_TRUE(r.caller_untouched);
        const Want &w = want.at(c.name);
        EXPECT_EQ(r.md5, w.md5);
        EXPECT_EQ(r.packets.size(), w.packets);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(r.error[i], w.error[i]) << i;
    }
}

// Pictures with the line sizes of the encoder's own buffers, whole
// macroblocks and 64-byte aligned luma are referenced, the first one
// included, with or without reconstruction; the caller's buffers are never
// written.
TEST(MJpegEncStorage, ReferencedWhenTheLayoutIsTheEncoders)
{
    for (int flags : {0, NX_CODEC_FLAG_PSNR}) {
        for (NXPixelFormat fmt : {NX_PIX_FMT_YUVJ420P, NX_PIX_FMT_YUVJ422P, NX_PIX_FMT_YUVJ444P}) {
            SCOPED_TRACE(std::to_string(flags) + " " + std::to_string(fmt));
            Case c{"direct"};
            c.fmt = fmt;
            c.flags = flags;
            c.layout = Layout::Encoder;
            const Encoded r = encode(c);
            ASSERT_EQ(r.ret, 0);
            EXPECT_EQ(r.referenced, std::vector<bool>(6, true));
            EXPECT_TRUE(r.caller_untouched);
        }
    }
}

// Any other layout is copied: in place (16 bytes right of where the
// reconstruction goes) unless a VBV buffer is set, whose re-encode reads
// the source again after reconstruction.
TEST(MJpegEncStorage, CopiedOtherwise)
{
    struct Variant {
        const char *name;
        Layout layout;
        int misalign, width, height, bufsize;
    } variants[] = {
        {"other line sizes", Layout::Wide, 0, 64, 48, 0},
        {"tight", Layout::Tight, 0, 64, 48, 0},
        {"unaligned luma", Layout::Encoder, 16, 64, 48, 0},
        {"no whole macroblocks", Layout::Encoder, 0, 56, 40, 0},
        {"vbv buffer", Layout::Wide, 0, 64, 48, 2000000},
    };
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.name);
        Case c{"copy"};
        c.layout = v.layout;
        c.misalign = v.misalign;
        c.width = v.width;
        c.height = v.height;
        c.flags = NX_CODEC_FLAG_PSNR;
        if (v.bufsize) {
            c.q = 0;
            c.bit_rate = c.maxrate = 1000000;
            c.bufsize = v.bufsize;
        }
        const Encoded r = encode(c);
        ASSERT_EQ(r.ret, 0);
        ASSERT_EQ(r.packets.size(), 6u);
        EXPECT_EQ(r.referenced, std::vector<bool>(6, false));
        EXPECT_EQ(r.in_place, std::vector<bool>(6, v.bufsize == 0));
        EXPECT_TRUE(r.caller_untouched);
    }
    // The same pictures referenced and copied give the same packets.
    Case direct{"direct"};
    direct.layout = Layout::Encoder;
    direct.flags = NX_CODEC_FLAG_PSNR;
    Case copied = direct;
    copied.misalign = 16;
    const Encoded a = encode(direct), b = encode(copied);
    EXPECT_EQ(a.referenced, std::vector<bool>(6, true));
    EXPECT_EQ(a.packets, b.packets);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(a.error[i], b.error[i]);
}

// The encoder's buffers keep their line sizes whatever the caller's are:
// pictures whose line sizes change from one to the next are coded as if
// they had not changed, with or without reconstruction.
TEST(MJpegEncStorage, LineSizesMayChangeBetweenPictures)
{
    for (int flags : {0, NX_CODEC_FLAG_PSNR}) {
        for (int width : {64, 40}) {
            SCOPED_TRACE(std::to_string(flags) + " " + std::to_string(width));
            Case c{"changing"};
            c.width = width;
            c.flags = flags;
            c.layout_of = [](int n) {
                static const Layout order[] = {Layout::Tight, Layout::Wide,  Layout::Encoder,
                                               Layout::Wide,  Layout::Tight, Layout::Encoder};
                return order[n];
            };
            LogCapture log;
            const Encoded changing = encode(c);
            ASSERT_EQ(changing.ret, 0) << log.text();
            EXPECT_FALSE(log.contains("Stride change unsupported"));
            c.layout_of = nullptr;
            const Encoded steady = encode(c);
            EXPECT_EQ(changing.packets, steady.packets);
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(changing.error[i], steady.error[i]);
            EXPECT_TRUE(changing.caller_untouched);
        }
    }
}

// With the gray flag the chroma is coded as a flat mid-grey DC, and
// reconstructed as such: the chroma error sums are those of the source
// against 128. The packets are those of before.
TEST(MJpegEncStorage, GrayReconstructsMidGreyChroma)
{
    struct Variant {
        NXPixelFormat fmt;
        int width, height;
        Layout layout;
        const char *md5; // empty: not fixed
    } variants[] = {
        {NX_PIX_FMT_YUVJ420P, 64, 48, Layout::Encoder, "c0ffdf49a7a27c8a79aba0f424f538ba"},
        {NX_PIX_FMT_YUVJ420P, 40, 24, Layout::Tight, "9fde5c589abdb4db04ce100c050bb150"},
        {NX_PIX_FMT_YUVJ422P, 48, 32, Layout::Encoder, ""},
        {NX_PIX_FMT_YUVJ444P, 33, 17, Layout::Tight, ""},
    };
    // The packets are compared where the processor level is that of the
    // MD5s; the sums everywhere.
    const bool fixed = FixedCpuLevel::available();
    std::unique_ptr<FixedCpuLevel> level(fixed ? new FixedCpuLevel : nullptr);
    for (const Variant &v : variants) {
        SCOPED_TRACE(std::to_string(v.fmt) + " " + std::to_string(v.width));
        Case c{"gray"};
        c.fmt = v.fmt;
        c.width = v.width;
        c.height = v.height;
        c.layout = v.layout;
        c.flags = NX_CODEC_FLAG_PSNR | NX_CODEC_FLAG_GRAY;
        const Encoded r = encode(c);
        ASSERT_EQ(r.ret, 0);
        ASSERT_EQ(r.packets.size(), 6u);
        if (*v.md5 && fixed) {
            EXPECT_EQ(r.md5, v.md5);
        }
        const int cw = -((-v.width) >> chroma_x_shift(v.fmt));
        const int ch = -((-v.height) >> chroma_y_shift(v.fmt));
        uint64_t want[3] = {};
        for (int n = 0; n < 6; n++)
            for (int p = 1; p < 3; p++)
                for (int y = 0; y < ch; y++)
                    for (int x = 0; x < cw; x++) {
                        const int d = sample(p, x, y, n) - 128;
                        want[p] += (uint64_t)(d * d);
                    }
        EXPECT_EQ(r.error[1], want[1]);
        EXPECT_EQ(r.error[2], want[2]);
        EXPECT_GT(r.error[0], 0u);
    }
}

// Mid-grey chroma under gray and psnr: the chroma is coded and rebuilt
// exactly, so its error sums are 0 while the luma's are not.
TEST(MJpegEncStorage, GrayOfMidGreyChromaHasNoChromaError)
{
    for (Layout layout : {Layout::Encoder, Layout::Tight}) {
        Case c{"gray 128"};
        c.layout = layout;
        c.flags = NX_CODEC_FLAG_PSNR | NX_CODEC_FLAG_GRAY;
        c.flat_chroma = 128;
        const Encoded r = encode(c);
        ASSERT_EQ(r.ret, 0);
        ASSERT_EQ(r.packets.size(), 6u);
        EXPECT_GT(r.error[0], 0u);
        EXPECT_EQ(r.error[1], 0u);
        EXPECT_EQ(r.error[2], 0u);
    }
}

// A picture of another size than the encoder's is refused, before and
// after the first picture; pictures of the right size still code.
TEST(MJpegEncStorage, PictureOfAnotherSizeIsRefused)
{
    const NXCodec *codec = nx_codec_find_encoder_by_name("mjpeg");
    for (int flags : {0, NX_CODEC_FLAG_PSNR}) {
        NXCodecContext *ctx = nx_codec_context_alloc(codec);
        ctx->width = 64;
        ctx->height = 48;
        ctx->pix_fmt = NX_PIX_FMT_YUVJ420P;
        ctx->time_base = NXRational{1, 25};
        ctx->flags |= NX_CODEC_FLAG_QSCALE | flags;
        ctx->global_quality = 3 * 118;
        ASSERT_EQ(nxcodec_open2(ctx, codec, nullptr), 0);
        NXPacket *pkt = nx_packet_create();
        const int sizes[][2] = {{32, 32}, {64, 48}, {96, 96}, {64, 32}, {64, 48}};
        int64_t pts = 0;
        int packets = 0;
        for (const auto &size : sizes) {
            SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]));
            NXFrame *f = nx_frame_alloc();
            f->width = size[0];
            f->height = size[1];
            f->format = NX_PIX_FMT_YUVJ420P;
            ASSERT_EQ(nx_frame_get_buffer(f, 0), 0);
            fill(f, 0);
            f->pts = pts++;
            LogCapture log;
            const bool right = size[0] == 64 && size[1] == 48;
            EXPECT_EQ(nx_codec_send_frame(ctx, f), right ? 0 : NXERROR(EINVAL));
            if (!right) {
                EXPECT_TRUE(log.contains("Picture size " + std::to_string(size[0]) + "x" +
                                         std::to_string(size[1]) +
                                         " differs from the encoder's 64x48\n"))
                    << log.text();
            } else {
                ASSERT_EQ(nx_codec_receive_packet(ctx, pkt), 0);
                packets++;
                nx_packet_clear(pkt);
            }
            nx_frame_free(&f);
        }
        EXPECT_EQ(packets, 2);
        nx_packet_destroy(&pkt);
        nx_codec_context_free(&ctx);
    }
}

} // namespace
