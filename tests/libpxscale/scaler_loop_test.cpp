// The main loop, the band entry and the slice interface, end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "libnxutil/buffer.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "tests/libpxscale/frame_run.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/check_dsp.h"
#include "tests/support/log_capture.h"

namespace {

using pxs_test::Ctx;
using pxs_test::get_ctx;
using pxs_test::Picture;

// Runs `src` in the given source bands (first line, count) and returns
// the lines written in total, or the first error.
int run_bands(PXScaler *c, Picture &src, Picture &dst, std::initializer_list<std::pair<int, int>> bands)
{
    int total = 0;
    for (auto [y0, h] : bands) {
        const uint8_t *s[4];
        for (int i = 0; i < 4; i++) {
            const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(src.fmt);
            const int lines = (i == 1 || i == 2) ? y0 >> d->log2_chroma_h : y0;
            s[i] = src.data(i) ? src.data(i) + size_t(lines) * size_t(src.stride[i]) : nullptr;
        }
        uint8_t *d[4];
        // Destination pointers are those of the whole picture for each band; pxs_scale keeps count
        // of the lines already written and carries on from there.
        dst.pointers(d);
        const int r = pxs_scale(c, s, src.stride, y0, h, d, dst.stride);
        // The first failure ends the run, and the lines written by earlier bands are then not
        // reported.
        if (r < 0)
            return r;
        total += r;
    }
    return total;
}

TEST(PXLoop, TwoBandsEqualOneCall)
{
    Picture src(480, 1080, NX_PIX_FMT_YUV420P);
    src.fill(7);
    Picture whole(320, 720, NX_PIX_FMT_YUV420P), parts(320, 720, NX_PIX_FMT_YUV420P),
        bottom_first(320, 720, NX_PIX_FMT_YUV420P);
    Ctx a = get_ctx(480, 1080, NX_PIX_FMT_YUV420P, 320, 720, NX_PIX_FMT_YUV420P);
    Ctx b = get_ctx(480, 1080, NX_PIX_FMT_YUV420P, 320, 720, NX_PIX_FMT_YUV420P);
    Ctx c = get_ctx(480, 1080, NX_PIX_FMT_YUV420P, 320, 720, NX_PIX_FMT_YUV420P);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(720, run_bands(a.get(), src, whole, {{0, 1080}}));
    int first = -1;
    {
        uint8_t *d[4];
        parts.pointers(d);
        const uint8_t *s[4] = {src.data(0), src.data(1), src.data(2), nullptr};
        // How many lines come out of the first half is left open: the vertical filter near the
        // seam needs source lines from the second band, so fewer than 720 can be finished, and the
        // second call on the same context must deliver exactly the rest.
        first = pxs_scale(b.get(), s, src.stride, 0, 540, d, parts.stride);
        EXPECT_GT(first, 0);
        EXPECT_LT(first, 720);
    }
    EXPECT_EQ(720 - first, run_bands(b.get(), src, parts, {{540, 540}}));
    EXPECT_TRUE(whole == parts);
    // Bottom first runs the picture upside down: the vertical filter
    // positions mirror, with their own rounding, so samples may differ by
    // a code or so.
    EXPECT_EQ(720, run_bands(c.get(), src, bottom_first, {{540, 540}, {0, 540}}));
    int max_diff = 0;
    for (int p = 0; p < 3; p++)
        for (size_t i = 0; i < whole.plane[p].size(); i++)
            max_diff = std::max(max_diff, std::abs(int(whole.plane[p][i]) -
                                                   int(bottom_first.plane[p][i])));
    EXPECT_LE(max_diff, 2);
}

// Counts the horizontal scaler's calls, then runs the scaler it replaced.
struct HscaleCount {
    // A scaler pointer has no room for user data, so counters and saved originals are static; they
    // must be set again for each counted context.
    static inline int luma = 0, chroma = 0;
    static inline PXHScaleFn luma_fn = nullptr, chroma_fn = nullptr;
    static void count_luma(const PXScaler *c, int16_t *dst, int w, const uint8_t *src,
                           const int16_t *f, const int32_t *pos, int n)
    {
        luma++;
        luma_fn(c, dst, w, src, f, pos, n);
    }
    static void count_chroma(const PXScaler *c, int16_t *dst, int w, const uint8_t *src,
                             const int16_t *f, const int32_t *pos, int n)
    {
        chroma++;
        chroma_fn(c, dst, w, src, f, pos, n);
    }
};

// The ring is filled ahead of the vertical filter; every source line is
// scaled across once per picture, also when an output line's filter
// starts past the lines the one before it needed, and the picture is the
// one the uncounted context gives.
TEST(PXLoop, EachSourceLineIsScaledAcrossOnce)
{
    struct Case {
        int sw, sh, dw, dh, flags;
    };
    const Case cases[] = {
        {480, 270, 320, 180, PXS_BILINEAR}, {320, 180, 480, 270, PXS_BILINEAR},
        {480, 270, 320, 180, PXS_BICUBIC},  {320, 180, 480, 270, PXS_BICUBIC},
        {480, 270, 320, 180, PXS_LANCZOS},  {320, 180, 480, 270, PXS_SPLINE},
        {480, 270, 160, 90, PXS_BILINEAR},  {160, 90, 480, 270, PXS_BILINEAR},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.sw) + "x" + std::to_string(k.sh) + " -> " +
                     std::to_string(k.dw) + "x" + std::to_string(k.dh) + " flags " +
                     std::to_string(k.flags));
        Picture src(k.sw, k.sh, NX_PIX_FMT_YUV420P);
        check_dsp::Rng rng;
        for (int i = 0; i < 3; i++)
            rng.fill(src.data(i), src.plane[i].size());
        Picture want(k.dw, k.dh, NX_PIX_FMT_YUV420P), got(k.dw, k.dh, NX_PIX_FMT_YUV420P);
        Ctx plain = get_ctx(k.sw, k.sh, NX_PIX_FMT_YUV420P, k.dw, k.dh, NX_PIX_FMT_YUV420P, k.flags);
        Ctx counted = get_ctx(k.sw, k.sh, NX_PIX_FMT_YUV420P, k.dw, k.dh, NX_PIX_FMT_YUV420P, k.flags);
        ASSERT_TRUE(plain && counted);
        // The originals are saved before the slots are overwritten, otherwise the counters would
        // forward to themselves without end. Only this context is altered, leaving the plain one
        // as the reference picture.
        HscaleCount::luma_fn = counted->hscale_luma;
        HscaleCount::chroma_fn = counted->hscale_chroma;
        counted->hscale_luma = HscaleCount::count_luma;
        counted->hscale_chroma = HscaleCount::count_chroma;
        // A second frame on the same context checks that the ring starts afresh after a complete
        // picture, with no line left over from the first and none scaled twice.
        for (int frame = 0; frame < 2; frame++) {
            HscaleCount::luma = HscaleCount::chroma = 0;
            EXPECT_EQ(k.dh, pxs_test::scale_whole(counted.get(), src, got));
            EXPECT_EQ(k.sh, HscaleCount::luma);
            // Chroma has half the lines but two planes: for 270 source lines that is 2 x 135 = 270
            // calls.
            EXPECT_EQ(2 * (k.sh / 2), HscaleCount::chroma);
        }
        EXPECT_EQ(k.dh, pxs_test::scale_whole(plain.get(), src, want));
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(want.plane[i] == got.plane[i]) << "plane " << i;
    }
}

TEST(PXLoop, FirstBandInTheMiddleIsRefused)
{
    LogCapture log;
    Picture src(64, 1080, NX_PIX_FMT_YUV420P), dst(32, 540, NX_PIX_FMT_YUV420P);
    Ctx c = get_ctx(64, 1080, NX_PIX_FMT_YUV420P, 32, 540, NX_PIX_FMT_YUV420P);
    ASSERT_TRUE(c);
    EXPECT_EQ(-22, run_bands(c.get(), src, dst, {{270, 540}}));
    EXPECT_TRUE(log.contains("Slices start in the middle!\n"));
}

TEST(PXLoop, InvalidBandsAreRefused)
{
    LogCapture log;
    Picture src(64, 64, NX_PIX_FMT_YUV420P), dst(32, 32, NX_PIX_FMT_YUV420P);
    Ctx c = get_ctx(64, 64, NX_PIX_FMT_YUV420P, 32, 32, NX_PIX_FMT_YUV420P);
    ASSERT_TRUE(c);
    // For 4:2:0 a band has to begin on an even line, and a band of 15 lines that stops short of
    // the picture's end is refused as well. An empty band is no error and yields 0 lines.
    EXPECT_EQ(-22, run_bands(c.get(), src, dst, {{1, 16}}));
    EXPECT_TRUE(log.contains("Slice parameters 1, 16 are invalid\n"));
    EXPECT_EQ(-22, run_bands(c.get(), src, dst, {{0, 15}}));
    EXPECT_EQ(0, run_bands(c.get(), src, dst, {{0, 0}}));
    uint8_t *d[4];
    dst.pointers(d);
    const uint8_t *s[4] = {src.data(0), src.data(1), src.data(2), nullptr};
    EXPECT_EQ(-22, pxs_scale_internal(c.get(), s, src.stride, 0, 64, d, dst.stride, -2, 8));
    s[1] = nullptr;
    EXPECT_EQ(-22, pxs_scale(c.get(), s, src.stride, 0, 64, d, dst.stride));
    EXPECT_TRUE(log.contains("bad src image pointers\n"));
}

// Bands whose end lies past INT_MAX: their sum must not wrap round to a
// value that passes for the picture's end.
TEST(PXLoop, BandsEndingPastIntMaxAreRefused)
{
    LogCapture log;
    Picture src(64, 64, NX_PIX_FMT_YUV420P), dst(32, 32, NX_PIX_FMT_YUV420P);
    Ctx c = get_ctx(64, 64, NX_PIX_FMT_YUV420P, 32, 32, NX_PIX_FMT_YUV420P);
    ASSERT_TRUE(c);
    uint8_t *d[4];
    dst.pointers(d);
    const uint8_t *s[4] = {src.data(0), src.data(1), src.data(2), nullptr};
    // Each value is a valid int, 1073741824, but two of them add up to 2147483648, one more than
    // INT_MAX. A wrapped sum would be negative and would pass a test for not exceeding the
    // picture's height.
    const int big = 0x40000000;
    EXPECT_EQ(-22, pxs_scale_internal(c.get(), s, src.stride, big, big, d, dst.stride, 0, 32));
    EXPECT_EQ(-22, pxs_scale_internal(c.get(), s, src.stride, 0, 64, d, dst.stride, big, big));
    EXPECT_TRUE(log.contains("Slice parameters 1073741824, 1073741824 are invalid\n"));
}

TEST(PXLoop, BandModeWritesExactlyItsLines)
{
    Picture src(480, 1080, NX_PIX_FMT_YUV420P);
    src.fill(3);
    Picture whole(320, 1080, NX_PIX_FMT_YUV420P), band(320, 1080, NX_PIX_FMT_YUV420P);
    for (auto &p : band.plane)
        std::fill(p.begin(), p.end(), uint8_t(0xAA));
    Ctx a = get_ctx(480, 1080, NX_PIX_FMT_YUV420P, 320, 1080, NX_PIX_FMT_YUV420P);
    Ctx b = get_ctx(480, 1080, NX_PIX_FMT_YUV420P, 320, 1080, NX_PIX_FMT_YUV420P);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(1080, run_bands(a.get(), src, whole, {{0, 1080}}));
    const uint8_t *s[4] = {src.data(0), src.data(1), src.data(2), nullptr};
    // Band mode expects pointers to the band itself, not to the picture: luma moves down 540 lines
    // and chroma 270. The top half keeps its 0xAA fill, which is how a stray write above the band
    // would show.
    uint8_t *d[4] = {band.data(0) + 540 * band.stride[0], band.data(1) + 270 * band.stride[1],
                     band.data(2) + 270 * band.stride[2], nullptr};
    EXPECT_EQ(540, pxs_scale_internal(b.get(), s, src.stride, 0, 1080, d, band.stride, 540, 540));
    const size_t half0 = size_t(540) * size_t(band.stride[0]);
    EXPECT_TRUE(std::all_of(band.plane[0].begin(), band.plane[0].begin() + long(half0),
                            [](uint8_t v) { return v == 0xAA; }));
    EXPECT_TRUE(std::equal(band.plane[0].begin() + long(half0), band.plane[0].end(),
                           whole.plane[0].begin() + long(half0)));
    const size_t half1 = size_t(270) * size_t(band.stride[1]);
    EXPECT_TRUE(std::equal(band.plane[1].begin() + long(half1), band.plane[1].end(),
                           whole.plane[1].begin() + long(half1)));
}

struct AlphaCase {
    const char *name;
    NXPixelFormat dst;
    uint8_t lo, hi;  // first two bytes of every alpha sample
    int bytes;
};
// Opaque at ten bits is 1023 = 0x03FF, stored as FF 03 in little-endian and 03 FF in big-endian
// order; at eight bits only lo is compared.
constexpr AlphaCase kAlphaCases[] = {
    {"yuva420p", NX_PIX_FMT_YUVA420P, 255, 255, 1},
    {"yuva420p10le", NX_PIX_FMT_YUVA420P10LE, 0xFF, 0x03, 2},
    {"yuva420p10be", NX_PIX_FMT_YUVA420P10BE, 0x03, 0xFF, 2},
};

// Googletest finds this overload through the argument's namespace and prints the case name in
// place of raw bytes.
void PrintTo(const AlphaCase &c, std::ostream *os)
{
    *os << c.name;
}

class PXAlphaFill : public ::testing::TestWithParam<AlphaCase> {};

TEST_P(PXAlphaFill, UnfedAlphaPlaneIsOpaque)
{
    const AlphaCase k = GetParam();
    Picture src(96, 64, NX_PIX_FMT_YUV420P), dst(67, 41, k.dst);
    src.fill();
    Ctx c = get_ctx(96, 64, NX_PIX_FMT_YUV420P, 67, 41, k.dst);
    ASSERT_TRUE(c);
    ASSERT_EQ(41, pxs_test::scale_whole(c.get(), src, dst));
    const auto &a = dst.plane[3];
    for (int y = 0; y < 41; y++)
        for (int x = 0; x < 67; x++) {
            // The offset steps by stride, so the padding right of the 67 samples is not checked;
            // bytes turns the sample index into a byte offset.
            const size_t o = size_t(y) * size_t(dst.stride[3]) + size_t(x * k.bytes);
            ASSERT_EQ(k.lo, a[o]) << x << "," << y;
            if (k.bytes == 2) {
                ASSERT_EQ(k.hi, a[o + 1]);
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Formats, PXAlphaFill, ::testing::ValuesIn(kAlphaCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A 64x64 yuv420p source with its buffers, or null.
NXFrame *source_64()
{
    NXFrame *src = nx_frame_alloc();
    src->width = src->height = 64;
    src->format = NX_PIX_FMT_YUV420P;
    // On failure nx_frame_free clears src through its address, so the return below hands back
    // null. Otherwise the caller owns the frame and must free it.
    if (nx_frame_get_buffer(src, 0) < 0)
        nx_frame_free(&src);
    return src;
}

TEST(PXSliceInterface, ReceiveBeforeTheWholeSourceTriesAgain)
{
    Ctx c = get_ctx(64, 64, NX_PIX_FMT_YUV420P, 32, 32, NX_PIX_FMT_YUV420P);
    ASSERT_TRUE(c);
    NXFrame *src = source_64();
    NXFrame *dst = nx_frame_alloc();
    ASSERT_TRUE(src);
    // dst arrives as an empty frame; the start call gives it the context's output size. Until all
    // 64 source lines are sent, receiving returns -11, which asks for more input and is not a
    // failure of the frame.
    ASSERT_EQ(0, pxs_frame_start(c.get(), dst, src));
    EXPECT_EQ(32, dst->width);
    ASSERT_EQ(0, pxs_send_slice(c.get(), 0, 16));
    EXPECT_EQ(-11, pxs_receive_slice(c.get(), 0, 32));
    ASSERT_EQ(0, pxs_send_slice(c.get(), 16, 48));
    EXPECT_EQ(2u, pxs_receive_slice_alignment(c.get()));
    {
        LogCapture log;
        // Start 3 is odd, so the request fails although the height of 8 fits; the frame stays
        // usable, as the full receive after it shows.
        EXPECT_EQ(-22, pxs_receive_slice(c.get(), 3, 8));
        EXPECT_TRUE(log.contains("Incorrectly aligned output: 3/8 not multiples of 2\n"));
    }
    EXPECT_EQ(0, pxs_receive_slice(c.get(), 0, 32));
    pxs_frame_end(c.get());
    nx_frame_free(&src);
    nx_frame_free(&dst);
}

// A frame start that cannot allocate the destination holds no reference
// to the source afterwards.
TEST(PXSliceInterface, FailedStartReleasesTheSource)
{
    Ctx c = get_ctx(64, 64, NX_PIX_FMT_YUV420P, 32, 32, NX_PIX_FMT_YUV420P);
    ASSERT_TRUE(c);
    NXFrame *src = source_64();
    NXFrame *dst = nx_frame_alloc();
    ASSERT_TRUE(src);
    nx_max_alloc(256);  // the source reference fits, the destination planes do not
    const int ret = pxs_frame_start(c.get(), dst, src);
    // The allocation limit is not tied to a context, so it is lifted before the first expectation
    // runs; the result is kept in ret for checking afterwards. A 32x32 luma plane alone takes 1024
    // bytes, far above the 256 allowed.
    nx_max_alloc(2147483647);
    EXPECT_LT(ret, 0);
    EXPECT_FALSE(dst->buf[0]);
    EXPECT_EQ(1, nx_buffer_get_ref_count(src->buf[0]));
    nx_frame_free(&src);
    nx_frame_free(&dst);
}

// The same frame through 1, 2, 4 and 8 slice threads.
TEST(PXSliceInterface, ThreadCountsGiveIdenticalPictures)
{
    constexpr int kSw = 640, kSh = 360, kDw = 1280, kDh = 720;
    NXFrame *src = nx_frame_alloc();
    src->width = kSw;
    src->height = kSh;
    src->format = NX_PIX_FMT_YUV420P;
    ASSERT_EQ(0, nx_frame_get_buffer(src, 0));
    uint32_t s = 9;
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < (p ? kSh / 2 : kSh); y++)
            for (int x = 0; x < (p ? kSw / 2 : kSw); x++) {
                s = s * 1664525u + 1013904223u;
                // A diagonal ramp plus 0 to 15 of noise, from the top four bits of a generator
                // with a fixed start; the cast wraps sums above 255, which adds hard edges. Each
                // thread count therefore meets the same detailed picture.
                src->data[p][y * src->linesize[p] + x] = uint8_t((x + y) / 3 + (s >> 28));
            }
    std::vector<std::vector<uint8_t>> results;
    for (int threads : {1, 2, 4, 8}) {
        Ctx c(pxs_alloc_context());
        c->src_w = kSw;
        c->src_h = kSh;
        c->dst_w = kDw;
        c->dst_h = kDh;
        c->src_format = c->dst_format = NX_PIX_FMT_YUV420P;
        c->flags = PXS_LANCZOS;
        c->threads = threads;
        ASSERT_EQ(0, pxs_init_context(c.get(), nullptr, nullptr));
        results.push_back(pxs_test::scale_frame_420(c.get(), src, kDw, kDh));
    }
    for (size_t i = 1; i < results.size(); i++)
        EXPECT_TRUE(results[i] == results[0]) << "thread set " << i;
    nx_frame_free(&src);
}

TEST(PXPalette, FixedPalettesMapToTheirColours)
{
    Ctx c = pxs_test::make_ctx(NX_PIX_FMT_RGB8, NX_PIX_FMT_RGB24);
    pxs_update_palette(c.get(), nullptr);
    EXPECT_EQ(0xFF000000u, c->palette_rgb[0]);
    // Entries hold alpha in the top byte and red in the lowest. Index 255 has all of the 3-3-2
    // bits set: 7 x 36 = 252 for the three-bit fields and 3 x 85 = 255 for the two-bit one.
    EXPECT_EQ(0xFFFFFCFCu, c->palette_rgb[255]);  // (252, 252, 255)
    c->src_format = NX_PIX_FMT_BGR4_BYTE;
    pxs_update_palette(c.get(), nullptr);
    EXPECT_EQ(0xFF0000FFu, c->palette_rgb[1]);  // pure red
}

TEST(PXRational, Equality)
{
    // A zero denominator stands for an infinity whose sign is the numerator's, so 1/0 equals 5/0
    // but not -1/0, while 0/0 equals itself but not 0/1.
    EXPECT_TRUE(pxs_rational_equal({0, 0}, {0, 0}));
    EXPECT_TRUE(pxs_rational_equal({1, 0}, {5, 0}));
    EXPECT_FALSE(pxs_rational_equal({1, 0}, {-1, 0}));
    EXPECT_TRUE(pxs_rational_equal({1, 2}, {2, 4}));
    EXPECT_FALSE(pxs_rational_equal({0, 0}, {0, 1}));
}

// Exact-size planes for every width from 1 to 67 (run under ASan).
TEST(PXLoop, NarrowPicturesStayInsideTheirPlanes)
{
    for (int w = 1; w <= 67; w++) {
        for (auto [sf, df] : {std::pair{NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P10LE},
                              std::pair{NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_NV12},
                              std::pair{NX_PIX_FMT_GRAY, NX_PIX_FMT_P010LE}}) {
            // Integer division gives 1 for width 1 and 100 for width 67, so the widths run across
            // vector sizes and their leftovers on both sides of the scale.
            const int dw = std::max(1, w * 3 / 2);
            Picture src(w, 18, sf), dst(dw, 12, df);
            src.fill(uint32_t(w));
            Ctx c = get_ctx(w, 18, sf, dw, 12, df, PXS_LANCZOS);
            ASSERT_TRUE(c) << w;
            ASSERT_EQ(12, pxs_test::scale_whole(c.get(), src, dst)) << w;
        }
    }
}

// A flat picture stays flat through every path of the chain: readers
// absent, chroma scaled or not, alpha fed or not, each writer kind.
struct FlatCase {
    const char *name;
    NXPixelFormat src, dst;
    // Values are listed by component, not by plane, so the interleaved chroma of nv12 and p010 is
    // written the same way. Going from 8 to 10 bits multiplies by 4, 100 to 400, and 16-bit 25600
    // is 100 x 256.
    int in[4], out[4];
};
constexpr FlatCase kFlatCases[] = {
    {"p420_to_p444", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV444P, {100, 50, 200, 0}, {100, 50, 200, 0}},
    {"p420_to_p420p10", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P10LE, {100, 50, 200, 0}, {400, 200, 800, 0}},
    {"p420p10_to_p420", NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P, {400, 200, 800, 0}, {100, 50, 200, 0}},
    {"p420p16_to_p422", NX_PIX_FMT_YUV420P16LE, NX_PIX_FMT_YUV422P, {25600, 12800, 51200, 0}, {100, 50, 200, 0}},
    {"yuva_to_yuva", NX_PIX_FMT_YUVA420P, NX_PIX_FMT_YUVA444P, {100, 50, 200, 77}, {100, 50, 200, 77}},
    {"gray16_to_gray", NX_PIX_FMT_GRAY16LE, NX_PIX_FMT_GRAY, {25600, 0, 0, 0}, {100, 0, 0, 0}},
    {"p420_to_nv12", NX_PIX_FMT_YUV420P, NX_PIX_FMT_NV12, {100, 50, 200, 0}, {100, 50, 200, 0}},
    {"p420_to_p010", NX_PIX_FMT_YUV420P, NX_PIX_FMT_P010LE, {100, 50, 200, 0}, {400, 200, 800, 0}},
    // gray16le output is full range: 84 x 65535 / 219 = 25136.7.
    {"p444_to_gray16_full", NX_PIX_FMT_YUV444P, NX_PIX_FMT_GRAY16LE, {100, 50, 200, 0}, {25137, 0, 0, 0}},
};

void PrintTo(const FlatCase &c, std::ostream *os)
{
    *os << c.name;
}

class PXFlat : public ::testing::TestWithParam<FlatCase> {};

TEST_P(PXFlat, FlatInFlatOut)
{
    // The portable writers' arithmetic (the x86 record writers may differ by one).
    check_dsp::ScopedCpuFlags portable(0);
    const FlatCase &k = GetParam();
    const NXPixFmtDescriptor *sd = nx_pix_fmt_desc_get(k.src);
    const NXPixFmtDescriptor *dd = nx_pix_fmt_desc_get(k.dst);
    Picture src(67, 45, k.src), dst(50, 61, k.dst);
    for (int comp = 0; comp < sd->nb_components; comp++) {
        const int sh = comp == 1 || comp == 2 ? sd->log2_chroma_h : 0;
        const int sw = comp == 1 || comp == 2 ? sd->log2_chroma_w : 0;
        // Shifting the negated size rounds the chroma count up: 45 lines give 23, because -45 >> 1
        // is -23, where 45 >> 1 would be 22 and leave the last chroma line unfilled.
        for (int y = 0; y < -((-45) >> sh); y++)
            for (int x = 0; x < -((-67) >> sw); x++)
                pxs_test::put(src, comp, x, y, k.in[comp]);
    }
    // The filters differ in length and shape, yet each has to weigh a flat picture to exactly its
    // own value, so the comparison allows no tolerance.
    for (int flags : {PXS_BICUBIC, PXS_POINT, PXS_LANCZOS}) {
        Ctx c = get_ctx(67, 45, k.src, 50, 61, k.dst, flags);
        ASSERT_TRUE(c);
        ASSERT_EQ(61, pxs_test::scale_whole(c.get(), src, dst));
        for (int comp = 0; comp < dd->nb_components; comp++) {
            const int sh = comp == 1 || comp == 2 ? dd->log2_chroma_h : 0;
            const int sw = comp == 1 || comp == 2 ? dd->log2_chroma_w : 0;
            for (int y = 0; y < -((-61) >> sh); y++)
                for (int x = 0; x < -((-50) >> sw); x++)
                    ASSERT_EQ(k.out[comp], pxs_test::sample(dst, comp, x, y))
                        << "flags " << flags << " comp " << comp << " at " << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, PXFlat, ::testing::ValuesIn(kFlatCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Choices keyed on CPU flags follow the installed kernels: the picture is
// the same under every forced x86 level, fast bilinear included (on x86 it
// runs the general scalers on the two-tap filter, and 8-bit planes go
// through the record-array writers, so the portable level may differ).
TEST(PXLoop, OutputIsTheSameAtEveryCpuLevel)
{
    for (int flags : {PXS_FAST_BILINEAR, PXS_BICUBIC}) {
        Picture src(320, 96, NX_PIX_FMT_YUV420P);
        src.fill(5);
        std::vector<Picture> out;
        for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
            // The forced flags have to stay in effect for both steps: the initialisation picks
            // kernels by them, and scaling comes before the scope ends.
            check_dsp::ScopedCpuFlags force(level.flags);
            Ctx c = get_ctx(320, 96, NX_PIX_FMT_YUV420P, 640, 64, NX_PIX_FMT_YUV420P, flags);
            ASSERT_TRUE(c) << level.name;
            out.emplace_back(640, 64, NX_PIX_FMT_YUV420P);
            ASSERT_EQ(64, pxs_test::scale_whole(c.get(), src, out.back()));
        }
        // out[0] is the portable level, which may differ, so the first x86 level is the reference.
        // With two levels or fewer nothing is compared.
        for (size_t i = 2; i < out.size(); i++)
            EXPECT_TRUE(out[i] == out[1]) << check_dsp::cpu_levels()[i].name;
    }
}

}  // namespace
