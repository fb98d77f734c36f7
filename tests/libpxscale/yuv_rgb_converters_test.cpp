// Table-driven YUV-to-RGB converters: which member a context gets, and
// what each member writes, against a per-pixel reading of the lookup
// tables and against fixed pixels. The contexts are made with the CPU
// flags forced off, so that the portable members are the ones chosen.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/intreadwrite.h"
#include "libnxutil/mem.h"
#include "libpxscale/yuv_rgb_converters.h"
#include "tests/libpxscale/frames.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/same_size.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/check_dsp.h"
#include "tests/support/log_capture.h"

namespace {

using pxs_test::Ctx;
using pxs_test::Picture;
using Kind = PXYuvRgbKind;

struct Geometry {
    int w = 37, h = 10;
    unsigned flags = PXS_BICUBIC;
    int dither = PXS_DITHER_AUTO;
};

// An initialised same-size context without SIMD members, or null.
Ctx portable_ctx(int sf, int df, int w, int h, int threads = 1,
                 const pxs_test::SameSizeOptions &o = {})
{
    check_dsp::ScopedCpuFlags none(0);
    return pxs_test::same_size_ctx(sf, df, w, h, threads, o);
}

// The converter the chooser gives without SIMD members.
PXConvertUnscaledFn portable_converter(PXScaler *c)
{
    check_dsp::ScopedCpuFlags none(0);
    return pxs_yuv2rgb_get_converter(c);
}

// The same with one thread.
Ctx init_ctx(int sf, int df, const Geometry &s = {})
{
    return portable_ctx(sf, df, s.w, s.h, 1, {s.flags, s.dither});
}

// Runs the context's converter over the slices [cuts[i], cuts[i + 1]).
void convert(PXScaler *c, Picture &src, Picture &dst, const std::vector<int> &cuts)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(src.fmt);
    for (size_t i = 0; i + 1 < cuts.size(); i++) {
        const int y = cuts[i], h = cuts[i + 1] - y;
        const uint8_t *s[4];
        for (int p = 0; p < 4; p++) {
            const int line = (p == 1 || p == 2) ? y >> d->log2_chroma_h : y;
            s[p] = src.data(p) ? src.data(p) + size_t(line) * size_t(src.stride[p]) : nullptr;
        }
        uint8_t *o[4];
        dst.pointers(o);
        ASSERT_EQ(h, c->convert_unscaled(c, s, src.stride, y, h, o, dst.stride));
    }
}

// ------------------------------------------------------------- reference

Kind kind_of(int df)
{
    switch (df) {
    case NX_PIX_FMT_MONOB: return Kind::Mono;
    case NX_PIX_FMT_RGB48BE: case NX_PIX_FMT_RGB48LE: return Kind::Rgb48;
    case NX_PIX_FMT_BGR48BE: case NX_PIX_FMT_BGR48LE: return Kind::Bgr48;
    case NX_PIX_FMT_ARGB: case NX_PIX_FMT_RGBA: case NX_PIX_FMT_ABGR: case NX_PIX_FMT_BGRA:
        return Kind::Rgb32;
    case NX_PIX_FMT_RGB24: return Kind::Rgb24;
    case NX_PIX_FMT_BGR24: return Kind::Bgr24;
    case NX_PIX_FMT_GBRP: return Kind::Gbrp;
    case NX_PIX_FMT_RGB565LE: case NX_PIX_FMT_BGR565LE: return Kind::Rgb16;
    case NX_PIX_FMT_RGB555LE: case NX_PIX_FMT_BGR555LE: return Kind::Rgb15;
    case NX_PIX_FMT_RGB444LE: case NX_PIX_FMT_BGR444LE: return Kind::Rgb12;
    case NX_PIX_FMT_RGB8: case NX_PIX_FMT_BGR8: return Kind::Rgb8;
    case NX_PIX_FMT_RGB4: case NX_PIX_FMT_BGR4: return Kind::Rgb4;
    default: return Kind::Rgb4Byte;
    }
}

// Dither column of pixel x on a line of w pixels: x mod 8 in the blocks
// of 8, then the 4- and 2-pixel tails and the odd last pixel from 0.
int column(int w, int x)
{
    int rel = x - w / 8 * 8;
    if (rel < 0)
        return x & 7;
    if (w & 4) {
        if (rel < 4)
            return rel;
        rel -= 4;
    }
    return (w & 2) && rel < 2 ? rel : 0;
}

// Dither values (red, green, blue) of pixel column col on slice line ly of
// a slice starting at picture line y0.
void dither(Kind k, int y0, int ly, int col, int d[3])
{
    const int s = ly & 1, first = y0 + ly - s, l8 = (first & 7) + s;
    d[0] = d[1] = d[2] = 0;
    switch (k) {
    case Kind::Rgb8:
        d[0] = d[1] = pxs_dither_8x8_0to31[l8][col];
        d[2] = pxs_dither_8x8_0to72[l8][col];
        break;
    case Kind::Rgb4: case Kind::Rgb4Byte: case Kind::Mono:
        d[0] = d[2] = pxs_dither_8x8_0to217[l8][col];
        d[1] = pxs_dither_8x8_0to72[l8][col];
        break;
    case Kind::Rgb12:
        d[0] = d[1] = d[2] = pxs_dither_4x4_0to15[((ly - s) & 3) + s][col];
        break;
    case Kind::Rgb16:
        d[0] = pxs_dither_2x2_0to6[s][col];
        d[1] = pxs_dither_2x2_0to3[s][col];
        d[2] = pxs_dither_2x2_0to6[1 + s][col];
        break;
    case Kind::Rgb15:
        d[0] = pxs_dither_2x2_0to6[s][col];
        d[1] = pxs_dither_2x2_0to6[s][(col + 1) & 1];
        d[2] = pxs_dither_2x2_0to6[1 + s][col];
        break;
    default:
        break;
    }
}

unsigned entry(const uint8_t *p, int k, int bytes)
{
    return bytes == 1 ? p[k] : bytes == 2 ? nx_rn16(p + 2 * k) : nx_rn32(p + 4 * k);
}

// The slice [y0, y0 + h) of `out` as the pixel rules give it, pixel by
// pixel from the context's tables.
void reference(const PXScaler *c, Picture &src, Picture &out, int y0, int h)
{
    const PXYuv2RgbTables &t = c->yuv2rgb;
    const Kind k = kind_of(out.fmt);
    const int bpp = c->dst_bpp;
    const int bytes = bpp >= 30 && bpp <= 32 ? 4 : bpp >= 12 && bpp <= 16 ? 2 : 1;
    const bool s420 = src.fmt != NX_PIX_FMT_YUV422P;
    const bool alpha = src.fmt == NX_PIX_FMT_YUVA420P;
    const bool alpha_low = out.fmt == NX_PIX_FMT_ARGB || out.fmt == NX_PIX_FMT_ABGR;
    for (int ly = 0; ly < h; ly++) {
        const int y = y0 + ly;
        const uint8_t *sy = src.data(0) + size_t(y) * size_t(src.stride[0]);
        const int cy = s420 ? y / 2 : y;
        const uint8_t *su = src.data(1) + size_t(cy) * size_t(src.stride[1]);
        const uint8_t *sv = src.data(2) + size_t(cy) * size_t(src.stride[2]);
        uint8_t *o[3];
        for (int p = 0; p < 3; p++)
            o[p] = out.data(p) ? out.data(p) + size_t(y) * size_t(out.stride[p]) : nullptr;
        for (int x = 0; x < out.w; x++) {
            int d[3];
            const int col = k == Kind::Mono ? x & 7 : column(out.w, x);
            dither(k, y0, ly, col, d);
            const int u = su[x / 2] + 512, v = sv[x / 2] + 512, Y = sy[x];
            if (k == Kind::Mono) {
                const uint8_t *g0 = t.table_g_by_u[640] + t.table_g_by_v[640];
                if (!(x & 7))
                    o[0][x / 8] = 0;
                o[0][x / 8] |= uint8_t(g0[Y + d[1]] << (7 - (x & 7)));
                continue;
            }
            const unsigned r = entry(t.table_r_by_v[v], Y + d[0], bytes);
            const unsigned g = entry(t.table_g_by_u[u] + t.table_g_by_v[v], Y + d[1], bytes);
            const unsigned b = entry(t.table_b_by_u[u], Y + d[2], bytes);
            const unsigned a = alpha ? src.data(3)[size_t(y) * size_t(src.stride[3]) + size_t(x)] : 0;
            const unsigned sum = r + g + b;
            switch (k) {
            case Kind::Rgb32: nx_wl32(o[0] + 4 * x, sum + (alpha_low ? a : a << 24)); break;
            case Kind::Rgb24: o[0][3 * x] = uint8_t(r), o[0][3 * x + 1] = uint8_t(g), o[0][3 * x + 2] = uint8_t(b); break;
            case Kind::Bgr24: o[0][3 * x] = uint8_t(b), o[0][3 * x + 1] = uint8_t(g), o[0][3 * x + 2] = uint8_t(r); break;
            case Kind::Rgb48: case Kind::Bgr48: {
                const unsigned first = k == Kind::Rgb48 ? r : b, last = k == Kind::Rgb48 ? b : r;
                const uint8_t px[6] = {uint8_t(first), uint8_t(first), uint8_t(g), uint8_t(g), uint8_t(last), uint8_t(last)};
                memcpy(o[0] + 6 * x, px, 6);
                break;
            }
            case Kind::Gbrp: o[0][x] = uint8_t(g), o[1][x] = uint8_t(b), o[2][x] = uint8_t(r); break;
            case Kind::Rgb16: case Kind::Rgb15: case Kind::Rgb12: nx_wl16(o[0] + 2 * x, uint16_t(sum)); break;
            case Kind::Rgb4:
                if (!(x & 1))
                    o[0][x / 2] = 0;
                o[0][x / 2] |= uint8_t(sum << (4 * (x & 1)));
                break;
            default: o[0][x] = uint8_t(sum); break;
            }
        }
    }
}

// ------------------------------------------------------------ selection

struct ChooseCase {
    const char *name;
    int sf, df;
    PXConvertUnscaledFn want;
};

void PrintTo(const ChooseCase &c, std::ostream *os)
{
    *os << c.name;
}

const ChooseCase kChooseCases[] = {
    {"yuv420p_rgb24", NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24, yuv420_to_rgb24_converter},
    {"yuv420p_bgr24", NX_PIX_FMT_YUV420P, NX_PIX_FMT_BGR24, yuv420_to_bgr24_converter},
    {"yuv420p_bgra", NX_PIX_FMT_YUV420P, NX_PIX_FMT_BGRA, yuv420_to_rgb32_converter},
    {"yuva420p_bgra", NX_PIX_FMT_YUVA420P, NX_PIX_FMT_BGRA, yuva420_to_rgba32_converter},
    {"yuva420p_rgba", NX_PIX_FMT_YUVA420P, NX_PIX_FMT_RGBA, yuva420_to_rgba32_converter},
    {"yuva420p_argb", NX_PIX_FMT_YUVA420P, NX_PIX_FMT_ARGB, yuva420_to_argb32_converter},
    {"yuva420p_abgr", NX_PIX_FMT_YUVA420P, NX_PIX_FMT_ABGR, yuva420_to_argb32_converter},
    {"yuva420p_rgb24", NX_PIX_FMT_YUVA420P, NX_PIX_FMT_RGB24, yuv420_to_rgb24_converter},
    {"yuv422p_argb", NX_PIX_FMT_YUV422P, NX_PIX_FMT_ARGB, yuv422_to_rgb32_converter},
    {"yuv422p_gbrp", NX_PIX_FMT_YUV422P, NX_PIX_FMT_GBRP, yuv422_to_gbrp_converter},
    {"yuv420p_gbrp", NX_PIX_FMT_YUV420P, NX_PIX_FMT_GBRP, yuv420_to_gbrp_converter},
    {"yuv420p_rgb48be", NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB48BE, yuv420_to_rgb48_converter},
    {"yuv422p_bgr48le", NX_PIX_FMT_YUV422P, NX_PIX_FMT_BGR48LE, yuv422_to_bgr48_converter},
    {"yuv420p_bgr565le", NX_PIX_FMT_YUV420P, NX_PIX_FMT_BGR565LE, yuv420_to_rgb16_converter},
    {"yuv420p_rgb555le", NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB555LE, yuv420_to_rgb15_converter},
    {"yuv422p_rgb444le", NX_PIX_FMT_YUV422P, NX_PIX_FMT_RGB444LE, yuv422_to_rgb12_converter},
    {"yuv420p_bgr8", NX_PIX_FMT_YUV420P, NX_PIX_FMT_BGR8, yuv420_to_rgb8_converter},
    {"yuv420p_rgb4", NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB4, yuv420_to_rgb4_converter},
    {"yuv422p_bgr4_byte", NX_PIX_FMT_YUV422P, NX_PIX_FMT_BGR4_BYTE, yuv422_to_rgb4_byte_converter},
    {"yuv420p_monob", NX_PIX_FMT_YUV420P, NX_PIX_FMT_MONOB, yuv_to_monob_converter},
    {"yuv422p_monob", NX_PIX_FMT_YUV422P, NX_PIX_FMT_MONOB, yuv_to_monob_converter},
    {"yuv420p_rgb565be", NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB565BE, nullptr},
    {"yuv420p_monow", NX_PIX_FMT_YUV420P, NX_PIX_FMT_MONOW, nullptr},
    {"yuv420p_x2rgb10le", NX_PIX_FMT_YUV420P, NX_PIX_FMT_X2RGB10LE, nullptr},
    {"yuv420p_rgba64le", NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGBA64LE, nullptr},
};

class PXYuvRgbChoose : public ::testing::TestWithParam<ChooseCase> {};

TEST_P(PXYuvRgbChoose, MemberForThePairAndTheWarningAtEveryChoice)
{
    const ChooseCase &k = GetParam();
    LogCapture log(NX_LOG_VERBOSE);
    Ctx c = init_ctx(k.sf, k.df, {64, 64});
    ASSERT_TRUE(c);
    EXPECT_EQ(k.want, c->convert_unscaled);
    EXPECT_EQ(2, c->dst_slice_align);
    const std::string warning = std::string("No accelerated colorspace conversion found from ") +
                                nx_get_pix_fmt_name(k.sf) + " to " + nx_get_pix_fmt_name(k.df) +
                                ".\n";
    EXPECT_TRUE(log.contains(warning)) << log.text();
}

// Without a SIMD member for the pair the portable one is the planned
// choice: a note at verbose level. A pair that has one but runs portable
// (flags forced off here) warns. Either is said once by a slice-threaded
// scaler rather than once per slice.
TEST(PXYuvRgbChoose, PortableChoiceNotedOncePerScaler)
{
    struct Case {
        int df;
        int level;
    };
    for (const Case &k :
         {Case{NX_PIX_FMT_RGB24, NX_LOG_WARNING}, Case{NX_PIX_FMT_ARGB, NX_LOG_VERBOSE}}) {
        LogCapture log(NX_LOG_VERBOSE);
        Ctx c = portable_ctx(NX_PIX_FMT_YUV420P, k.df, 64, 64, 4);
        ASSERT_TRUE(c);
        ASSERT_GT(c->nb_slice_ctx, 1);
        int notes = 0;
        for (const LogEntry &e : log.entries()) {
            if (e.text.find("No accelerated colorspace conversion") == std::string::npos)
                continue;
            notes++;
            EXPECT_EQ(k.level, e.level) << nx_get_pix_fmt_name(k.df);
        }
        EXPECT_EQ(1, notes) << log.text();
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, PXYuvRgbChoose, ::testing::ValuesIn(kChooseCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(PXYuvRgbChoose, ConditionsOfTheRule)
{
    struct Off {
        const char *what;
        Geometry s;
    };
    const Off offs[] = {
        {"accurate_rnd", {64, 64, PXS_BICUBIC | PXS_ACCURATE_RND, PXS_DITHER_AUTO}},
        {"dither none", {64, 64, PXS_BICUBIC, PXS_DITHER_NONE}},
        {"dither ed", {64, 64, PXS_BICUBIC, PXS_DITHER_ED}},
        {"odd height", {64, 63, PXS_BICUBIC, PXS_DITHER_AUTO}},
    };
    for (const Off &o : offs) {
        Ctx c = init_ctx(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24, o.s);
        ASSERT_TRUE(c) << o.what;
        EXPECT_EQ(nullptr, c->convert_unscaled) << o.what;
    }
    Ctx bayer = init_ctx(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24,
                         {64, 64, PXS_BICUBIC, PXS_DITHER_BAYER});
    ASSERT_TRUE(bayer);
    EXPECT_EQ(yuv420_to_rgb24_converter, bayer->convert_unscaled);
    // Without lookup tables (a failed build) nothing reads them.
    Ctx tableless = init_ctx(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24, {64, 64});
    ASSERT_TRUE(tableless);
    nx_freep(&tableless->yuv2rgb.rgb_table);
    EXPECT_EQ(nullptr, portable_converter(tableless.get()));
    // A source outside the three gets no table-driven member.
    Ctx nv12 = init_ctx(NX_PIX_FMT_NV12, NX_PIX_FMT_RGB24, {64, 64});
    ASSERT_TRUE(nv12);
    EXPECT_EQ(nullptr, nv12->convert_unscaled);
}

// -------------------------------------------------------------- members

struct MemberCase {
    std::string name;
    int sf, df;
};

std::vector<MemberCase> member_cases()
{
    const int dsts[] = {
        NX_PIX_FMT_MONOB,    NX_PIX_FMT_RGB48BE,   NX_PIX_FMT_RGB48LE,  NX_PIX_FMT_BGR48BE,
        NX_PIX_FMT_BGR48LE,  NX_PIX_FMT_ARGB,      NX_PIX_FMT_RGBA,     NX_PIX_FMT_ABGR,
        NX_PIX_FMT_BGRA,     NX_PIX_FMT_RGB24,     NX_PIX_FMT_BGR24,    NX_PIX_FMT_GBRP,
        NX_PIX_FMT_RGB565LE, NX_PIX_FMT_BGR565LE,  NX_PIX_FMT_RGB555LE, NX_PIX_FMT_BGR555LE,
        NX_PIX_FMT_RGB444LE, NX_PIX_FMT_BGR444LE,  NX_PIX_FMT_RGB8,     NX_PIX_FMT_BGR8,
        NX_PIX_FMT_RGB4,     NX_PIX_FMT_BGR4,      NX_PIX_FMT_RGB4_BYTE, NX_PIX_FMT_BGR4_BYTE,
    };
    std::vector<MemberCase> v;
    for (int sf : {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV422P, NX_PIX_FMT_YUVA420P})
        for (int df : dsts)
            v.push_back({std::string(nx_get_pix_fmt_name(sf)) + "_" + nx_get_pix_fmt_name(df),
                         sf, df});
    return v;
}

void PrintTo(const MemberCase &c, std::ostream *os)
{
    *os << c.name;
}

class PXYuvRgbMember : public ::testing::TestWithParam<MemberCase> {};

TEST_P(PXYuvRgbMember, WritesThePixelRulesAtAnyWidth)
{
    // Widths with every mix of 8-pixel blocks, 4- and 2-pixel tails and an
    // odd last pixel; the destination is prefilled so that a byte left
    // unwritten shows. (Initialisation sends odd widths of the byte
    // palette formats to error diffusion on the scaling path, so the
    // member is asked for directly.)
    const MemberCase &k = GetParam();
    for (int w : {1, 2, 5, 14, 37}) {
        Ctx c = init_ctx(k.sf, k.df, {w, 10});
        ASSERT_TRUE(c);
        c->convert_unscaled = portable_converter(c.get());
        ASSERT_TRUE(c->convert_unscaled) << w;
        Picture src(w, 10, k.sf), out(w, 10, k.df), want(w, 10, k.df);
        src.fill(uint32_t(w));
        for (auto &p : out.plane)
            std::fill(p.begin(), p.end(), uint8_t(0xA5));
        convert(c.get(), src, out, {0, 10});
        reference(c.get(), src, want, 0, 10);
        ASSERT_TRUE(out == want) << "width " << w;
    }
}

TEST_P(PXYuvRgbMember, SlicesFollowThePictureLineOrTheSliceLine)
{
    // Rows of the 8x8 and 2x2 dithers follow the picture line, so two
    // slices give the pixels of one; the 12-bit rows restart with each
    // slice, as the reference of each slice says.
    const MemberCase &k = GetParam();
    Ctx c = init_ctx(k.sf, k.df, {22, 12});
    ASSERT_TRUE(c && c->convert_unscaled);
    Picture src(22, 12, k.sf), one(22, 12, k.df), two(22, 12, k.df), want(22, 12, k.df);
    src.fill(5);
    convert(c.get(), src, one, {0, 12});
    convert(c.get(), src, two, {0, 6, 12});
    reference(c.get(), src, want, 0, 6);
    reference(c.get(), src, want, 6, 6);
    EXPECT_TRUE(two == want);
    if (kind_of(k.df) == Kind::Rgb12)
        EXPECT_FALSE(one == two);
    else
        EXPECT_TRUE(one == two);
}

// Line bytes of plane 0 of one frame converted through the slice interface
// with `threads` slice threads.
std::vector<uint8_t> frame_through_threads(NXPixelFormat df, int threads)
{
    constexpr int kW = 64, kH = 36;
    std::vector<uint8_t> out;
    pxs_test::Frame src = pxs_test::filled_frame(kW, kH, NX_PIX_FMT_YUV420P, 5);
    Ctx c = portable_ctx(NX_PIX_FMT_YUV420P, df, kW, kH, threads);
    if (!src || !c)
        return out;
    NXFrame *dst = nx_frame_alloc();
    if (pxs_frame_start(c.get(), dst, src.get()) == 0 && pxs_send_slice(c.get(), 0, kH) == 0 &&
        pxs_receive_slice(c.get(), 0, kH) == 0) {
        const int bytes = nx_image_get_linesize(df, kW, 0);
        for (int y = 0; y < kH; y++)
            out.insert(out.end(), dst->data[0] + y * dst->linesize[0],
                       dst->data[0] + y * dst->linesize[0] + bytes);
        pxs_frame_end(c.get());
    }
    nx_frame_free(&dst);
    return out;
}

TEST(PXYuvRgbMembers, TwelveBitDitherDependsOnTheThreadCount)
{
    // 36 lines on 4 threads are cut every 10 lines: the 8-bit rows follow
    // the picture line and give one picture; the 12-bit rows restart with
    // each slice, so slices starting at line 10 or 30 differ.
    const std::vector<uint8_t> rgb8_1 = frame_through_threads(NX_PIX_FMT_RGB8, 1);
    ASSERT_FALSE(rgb8_1.empty());
    EXPECT_EQ(rgb8_1, frame_through_threads(NX_PIX_FMT_RGB8, 4));
    const std::vector<uint8_t> rgb12_1 = frame_through_threads(NX_PIX_FMT_RGB444LE, 1);
    ASSERT_FALSE(rgb12_1.empty());
    EXPECT_NE(rgb12_1, frame_through_threads(NX_PIX_FMT_RGB444LE, 4));
}

INSTANTIATE_TEST_SUITE_P(All, PXYuvRgbMember, ::testing::ValuesIn(member_cases()),
                         [](const auto &i) { return i.param.name; });

// A flat picture of one (Y, U, V) in a w x h yuv420p picture.
Picture flat(int w, int h, int fmt, int y, int u, int v, int a = 255)
{
    Picture p(w, h, fmt);
    std::fill(p.plane[0].begin(), p.plane[0].end(), uint8_t(y));
    std::fill(p.plane[1].begin(), p.plane[1].end(), uint8_t(u));
    std::fill(p.plane[2].begin(), p.plane[2].end(), uint8_t(v));
    std::fill(p.plane[3].begin(), p.plane[3].end(), uint8_t(a));
    return p;
}

TEST(PXYuvRgbMembers, TailsRestartTheDitherColumns)
{
    // W = 14: pixels 8-11 take columns 0-3 and pixels 12 and 13 columns
    // 0 and 1; on a flat picture a pixel depends on its column only.
    Ctx c = init_ctx(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB8, {14, 2});
    ASSERT_TRUE(c);
    Picture src = flat(14, 2, NX_PIX_FMT_YUV420P, 100, 100, 160), out(14, 2, NX_PIX_FMT_RGB8);
    convert(c.get(), src, out, {0, 2});
    const uint8_t *l = out.data(0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(l[i], l[8 + i]) << i;
    EXPECT_EQ(l[0], l[12]);
    EXPECT_EQ(l[1], l[13]);
    // The columns do differ along the block.
    EXPECT_FALSE(l[4] == l[0] && l[5] == l[1] && l[6] == l[2] && l[7] == l[3] && l[0] == l[1]);
}

TEST(PXYuvRgbMembers, MonobOfElevenPixelsHasTwoBytes)
{
    Ctx c = init_ctx(NX_PIX_FMT_YUV420P, NX_PIX_FMT_MONOB, {11, 2});
    ASSERT_TRUE(c);
    Picture src = flat(11, 2, NX_PIX_FMT_YUV420P, 255, 128, 128), out(11, 2, NX_PIX_FMT_MONOB);
    ASSERT_EQ(2, out.stride[0]);
    convert(c.get(), src, out, {0, 2});
    const std::vector<uint8_t> want = {0xFF, 0xE0, 0xFF, 0xE0};
    EXPECT_EQ(want, out.plane[0]);
    Picture black = flat(11, 2, NX_PIX_FMT_YUV420P, 16, 128, 128);
    convert(c.get(), black, out, {0, 2});
    EXPECT_EQ(std::vector<uint8_t>(4, 0), out.plane[0]);
}

TEST(PXYuvRgbMembers, AlphaPlaneGoesToTheFourthByteOnly)
{
    Picture src(6, 2, NX_PIX_FMT_YUVA420P), plain(6, 2, NX_PIX_FMT_YUV420P);
    src.fill(9);
    for (int p = 0; p < 3; p++)
        plain.plane[p] = src.plane[p];
    Ctx bgra = init_ctx(NX_PIX_FMT_YUVA420P, NX_PIX_FMT_BGRA, {6, 2});
    Ctx argb = init_ctx(NX_PIX_FMT_YUVA420P, NX_PIX_FMT_ARGB, {6, 2});
    Ctx rgb_a = init_ctx(NX_PIX_FMT_YUVA420P, NX_PIX_FMT_RGB24, {6, 2});
    Ctx rgb = init_ctx(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24, {6, 2});
    ASSERT_TRUE(bgra && argb && rgb_a && rgb);
    Picture o_bgra(6, 2, NX_PIX_FMT_BGRA), o_argb(6, 2, NX_PIX_FMT_ARGB);
    Picture o_rgb_a(6, 2, NX_PIX_FMT_RGB24), o_rgb(6, 2, NX_PIX_FMT_RGB24);
    convert(bgra.get(), src, o_bgra, {0, 2});
    convert(argb.get(), src, o_argb, {0, 2});
    convert(rgb_a.get(), src, o_rgb_a, {0, 2});
    convert(rgb.get(), plain, o_rgb, {0, 2});
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 6; x++) {
            const uint8_t a = src.plane[3][size_t(y) * size_t(src.stride[3]) + size_t(x)];
            EXPECT_EQ(a, o_bgra.plane[0][size_t(y) * size_t(o_bgra.stride[0]) + 4 * size_t(x) + 3]);
            EXPECT_EQ(a, o_argb.plane[0][size_t(y) * size_t(o_argb.stride[0]) + 4 * size_t(x)]);
        }
    EXPECT_TRUE(o_rgb_a == o_rgb);
}

TEST(PXYuvRgbMembers, FixedPixels)
{
    // Limited-range gray: 16 -> 0, 235 -> 255;
    // a yuv422p source gives argb an opaque first byte.
    Ctx c = init_ctx(NX_PIX_FMT_YUV422P, NX_PIX_FMT_ARGB, {4, 2});
    ASSERT_TRUE(c);
    Picture out(4, 2, NX_PIX_FMT_ARGB);
    Picture white = flat(4, 2, NX_PIX_FMT_YUV422P, 235, 128, 128);
    convert(c.get(), white, out, {0, 2});
    for (int x = 0; x < 8; x++) {
        const uint8_t *px = out.data(0) + 4 * (x & 3) + size_t(x >> 2) * size_t(out.stride[0]);
        EXPECT_EQ(255, px[0]);
        EXPECT_EQ(255, px[1]);
        EXPECT_EQ(255, px[2]);
        EXPECT_EQ(255, px[3]);
    }
    Picture black = flat(4, 2, NX_PIX_FMT_YUV422P, 16, 128, 128);
    convert(c.get(), black, out, {0, 2});
    EXPECT_EQ(0x000000FFu, nx_rl32(out.data(0)));

    // Red (BT.601 limited 81, 90, 240) comes out near 255, 0, 0.
    Ctx r = init_ctx(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB24, {2, 2});
    ASSERT_TRUE(r);
    Picture red = flat(2, 2, NX_PIX_FMT_YUV420P, 81, 90, 240), o(2, 2, NX_PIX_FMT_RGB24);
    convert(r.get(), red, o, {0, 2});
    EXPECT_NEAR(255, o.plane[0][0], 3);
    EXPECT_NEAR(0, o.plane[0][1], 3);
    EXPECT_NEAR(0, o.plane[0][2], 3);
}

TEST(PXYuvRgbMembers, Rgb48ByteOrdersGetTheSameBytes)
{
    Picture src(13, 4, NX_PIX_FMT_YUV420P);
    src.fill(3);
    Ctx be = init_ctx(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB48BE, {13, 4});
    Ctx le = init_ctx(NX_PIX_FMT_YUV420P, NX_PIX_FMT_RGB48LE, {13, 4});
    ASSERT_TRUE(be && le);
    Picture o_be(13, 4, NX_PIX_FMT_RGB48BE), o_le(13, 4, NX_PIX_FMT_RGB48LE);
    convert(be.get(), src, o_be, {0, 4});
    convert(le.get(), src, o_le, {0, 4});
    EXPECT_EQ(o_be.plane[0], o_le.plane[0]);
}

TEST(PXYuvRgbMembers, SixteenBitDitherOfTheFirstPixels)
{
    // First pixel of the first line: red +6, green +1, blue +0; of the
    // second line red +0, green +2, blue +6 (15-bit green: +2 and +4).
    for (int df : {NX_PIX_FMT_RGB565LE, NX_PIX_FMT_RGB555LE}) {
        Ctx c = init_ctx(NX_PIX_FMT_YUV420P, df, {2, 2});
        ASSERT_TRUE(c);
        const int y = 100;
        Picture src = flat(2, 2, NX_PIX_FMT_YUV420P, y, 128, 128), out(2, 2, df);
        convert(c.get(), src, out, {0, 2});
        const PXYuv2RgbTables &t = c->yuv2rgb;
        auto e = [](const uint8_t *p, int k) { return unsigned(nx_rn16(p + 2 * k)); };
        const uint8_t *rp = t.table_r_by_v[640], *gp = t.table_g_by_u[640] + t.table_g_by_v[640],
                      *bp = t.table_b_by_u[640];
        const int g1 = df == NX_PIX_FMT_RGB565LE ? 1 : 2, g2 = df == NX_PIX_FMT_RGB565LE ? 2 : 4;
        EXPECT_EQ(e(rp, y + 6) + e(gp, y + g1) + e(bp, y), nx_rl16(out.data(0)));
        EXPECT_EQ(e(rp, y) + e(gp, y + g2) + e(bp, y + 6), nx_rl16(out.data(0) + out.stride[0]));
    }
}

TEST(PXYuvRgbMembers, OddSliceOfA422SourceStaysInside)
{
    // A 4:2:2 source may be handed slices of odd height: the last line
    // of such a slice is converted alone, nothing past it is touched.
    Ctx c = init_ctx(NX_PIX_FMT_YUV422P, NX_PIX_FMT_RGB24, {10, 6});
    ASSERT_TRUE(c);
    Picture src(10, 6, NX_PIX_FMT_YUV422P), out(10, 6, NX_PIX_FMT_RGB24), want(10, 6, NX_PIX_FMT_RGB24);
    src.fill(4);
    convert(c.get(), src, out, {0, 3});
    reference(c.get(), src, want, 0, 3);
    const size_t lines3 = 3 * size_t(out.stride[0]);
    EXPECT_TRUE(std::equal(want.plane[0].begin(), want.plane[0].begin() + long(lines3),
                           out.plane[0].begin()));
    EXPECT_TRUE(std::all_of(out.plane[0].begin() + long(lines3), out.plane[0].end(),
                            [](uint8_t b) { return b == 0; }));
}

TEST(PXYuvRgbMembers, IndexesStayInsideTheTablesForEveryChroma)
{
    // Strong adjustments push the chroma terms to their limits; every
    // address a member reads for chroma 0..255, luma 0..255 and the
    // largest dither lies inside the lookup buffer, and a picture of the
    // extreme chroma values converts cleanly (the buffer is a heap block,
    // so a stray read shows under the address sanitizer).
    const int dsts[] = {NX_PIX_FMT_RGB24, NX_PIX_FMT_BGRA, NX_PIX_FMT_RGB565LE,
                        NX_PIX_FMT_RGB444LE, NX_PIX_FMT_RGB8, NX_PIX_FMT_RGB4,
                        NX_PIX_FMT_MONOB};
    for (int df : dsts) {
        for (int adj : {1 << 16, 6 << 16}) {
            Ctx c = init_ctx(NX_PIX_FMT_YUV420P, df, {8, 2});
            ASSERT_TRUE(c);
            const int *row = pxs_get_coefficients(1);
            ASSERT_EQ(0, pxs_set_colorspace_details(c.get(), row, 0, row, 0, -(60 << 16) / 100,
                                                    adj, adj));
            const PXYuv2RgbTables &t = c->yuv2rgb;
            const int bpp = c->dst_bpp;
            const int bytes = bpp == 32 ? 4 : bpp >= 12 && bpp <= 16 ? 2 : 1;
            const size_t size = bpp == 1 || bpp == 24 ? 2048 : 3 * 2048 * size_t(bytes);
            const uint8_t *lo = t.rgb_table, *hi = t.rgb_table + size;
            auto inside = [&](const uint8_t *p) {
                return p >= lo && p + size_t(bytes) * (255 + 217) + bytes <= hi;
            };
            for (int v = 0; v < 256; v++)
                for (int u = 0; u < 256; u++) {
                    const uint8_t *g = t.table_g_by_u[u + 512] + t.table_g_by_v[v + 512];
                    ASSERT_TRUE(inside(g)) << df << " " << u << " " << v;
                    if (df != NX_PIX_FMT_MONOB) {
                        ASSERT_TRUE(inside(t.table_r_by_v[v + 512]));
                        ASSERT_TRUE(inside(t.table_b_by_u[u + 512]));
                    }
                }
            for (int u : {0, 255})
                for (int v : {0, 255}) {
                    Picture src = flat(8, 2, NX_PIX_FMT_YUV420P, 255, u, v), out(8, 2, df);
                    convert(c.get(), src, out, {0, 2});
                }
        }
    }
}

}  // namespace
