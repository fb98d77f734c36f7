// Same-size yuv420p to RGB through the table-driven converters and the
// SSSE3 ones against zimg's portable code with nearest-sample chroma (the
// pairs both use): BT.601 limited range, chroma centred, 1920x1080.
#include <gtest/gtest.h>

#include <zimg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libnxutil/mem.h"
#include "libnxutil/cpu.h"
#include "libpxscale/x86/yuv2rgb_x86.h"
#include "libpxscale/yuv_rgb_converters.h"
#include "tests/libpxscale/hscale_reference.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/same_size.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/libpxscale/zimg_rgb.h"
#include "tests/support/check_dsp.h"

namespace {

using pxs_test::Ctx;
using pxs_test::Picture;

// One fixed size serves the source picture, zimg's reference and the output under test, so pixel
// (x, y) is the same place in all three and no scaling enters the comparison. The test converts
// source() through a context, zimg_rgb() converts the same picture for reference, and the
// differences are bounded twice: by range in flat areas and by PSNR over the whole picture. Both
// dimensions are even, so the chroma planes are exactly 960x540.
constexpr int kW = 1920, kH = 1080;

// Memory from nx_mallocz has to go back through nx_free; unique_ptr's default deleter would use
// delete instead.
struct Free {
    void operator()(void *p) const { nx_free(p); }
};
using Buf = std::unique_ptr<uint8_t, Free>;

// Limited-range luma with the shared edges and noise; smooth chroma
// reaching well into saturated colours.
const Picture &source()
{
    // Built on the first call and then shared by the later cases, so nothing may write to it.
    static const Picture pic = [] {
        Picture p(kW, kH, NX_PIX_FMT_YUV420P);
        const std::vector<uint8_t> luma = hscale_ref::synthetic_picture(kW, kH, 11);
        // Maps 0..255 onto 16..235 with truncation: 255 gives 16 + 219 = 235, and 128 gives 16 +
        // 109 = 125.
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++)
                p.plane[0][size_t(y) * size_t(p.stride[0]) + size_t(x)] =
                    uint8_t(16 + luma[size_t(y) * kW + size_t(x)] * 219 / 255);
        for (int y = 0; y < kH / 2; y++)
            for (int x = 0; x < kW / 2; x++) {
                // The product of sine and cosine stays within -1..1, so the result lies in 28..228
                // and cannot wrap in uint8_t.
                p.plane[1][size_t(y) * size_t(p.stride[1]) + size_t(x)] =
                    uint8_t(std::lround(128 + 100 * std::sin(x / 47.0) * std::cos(y / 31.0)));
                p.plane[2][size_t(y) * size_t(p.stride[2]) + size_t(x)] =
                    uint8_t(std::lround(128 + 100 * std::cos(x / 59.0 + y / 43.0)));
            }
        return p;
    }();
    return pic;
}

// zimg's R, G, B planes (full range, 8 bits).
std::vector<uint8_t> zimg_rgb(bool &ok)
{
    // The const is dropped just to reach data(); the samples are read, not written, so the shared
    // picture stays intact for the next case.
    Picture &s = const_cast<Picture &>(source());
    pxs_test::ZimgYuvToRgb zimg(kW, kH, kW, kH, 5, ZIMG_PIXEL_BYTE, 8, ZIMG_CPU_NONE, true);
    ok = zimg.ok();
    // The caller must test ok before indexing, because the vector is empty here.
    if (!ok)
        return {};
    const int sw[3] = {kW, kW / 2, kW / 2}, sh[3] = {kH, kH / 2, kH / 2};
    // Owns the planes that in[] and out[] point into. When the vector grows it moves the owners,
    // not the memory, so the stored pointers stay valid until return.
    std::vector<Buf> bufs;
    const uint8_t *in[3];
    uint8_t *out[3];
    ptrdiff_t in_stride[3], out_stride[3];
    const ptrdiff_t os = (kW + 63) / 64 * 64;
    for (int p = 0; p < 3; p++) {
        // Rounds the row up to a multiple of 64 bytes, so that each line starts at the same
        // alignment as the first; 1920 and 960 are multiples already.
        in_stride[p] = (sw[p] + 63) / 64 * 64;
        bufs.emplace_back(static_cast<uint8_t *>(nx_mallocz(size_t(in_stride[p]) * size_t(sh[p]))));
        for (int y = 0; y < sh[p]; y++)
            memcpy(bufs.back().get() + y * in_stride[p], s.data(p) + size_t(y) * size_t(s.stride[p]),
                   size_t(sw[p]));
        in[p] = bufs.back().get();
        bufs.emplace_back(static_cast<uint8_t *>(nx_mallocz(size_t(os) * kH)));
        out[p] = bufs.back().get();
        out_stride[p] = os;
    }
    ok = zimg.run(in, in_stride, out, out_stride);
    // Drops the stride: sample (x, y) of plane p lands at (p * kH + y) * kW + x, the formula the
    // test's zim lambda repeats. After a failed run the vector still has full size, so ok alone
    // tells.
    std::vector<uint8_t> rgb(size_t(3) * kW * kH);
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < kH; y++)
            memcpy(&rgb[(size_t(p) * kH + size_t(y)) * kW], out[p] + y * os, kW);
    return rgb;
}

struct Case {
    const char *name;
    NXPixelFormat fmt;
    // The converter the context is expected to choose; the test compares the pointer, so a case
    // cannot silently measure another routine.
    PXConvertUnscaledFn member;
    bool simd;  // with the detected CPU flags, else with none
    int lo, hi;  // bounds of ours minus zimg in flat areas
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

const Case kCases[] = {
    // The table rounds luma exactly but steps chroma in whole luma
    // entries: 1 code below and 2 above zimg in flat areas (measured).
    {"rgb24", NX_PIX_FMT_RGB24, yuv420_to_rgb24_converter, false, -1, 2},
    {"bgra", NX_PIX_FMT_BGRA, yuv420_to_rgb32_converter, false, -1, 2},
    {"gbrp", NX_PIX_FMT_GBRP, yuv420_to_gbrp_converter, false, -1, 2},
    // Three truncating Q13 products: up to 3 codes below zimg.
    {"rgb24_ssse3", NX_PIX_FMT_RGB24, pxs_yuv_to_rgb24_ssse3, true, -3, 1},
    {"bgra_ssse3", NX_PIX_FMT_BGRA, pxs_yuv_to_bgra_ssse3, true, -3, 1},
    {"gbrp_ssse3", NX_PIX_FMT_GBRP, pxs_yuv_to_gbrp_ssse3, true, -3, 1},
};

class PXZimgLookup : public ::testing::TestWithParam<Case> {};

TEST_P(PXZimgLookup, PictureAgreesAndFlatAreasStayClose)
{
    const Case &k = GetParam();
    Picture in = source(), out(kW, kH, k.fmt);
    if (k.simd && !(nx_get_cpu_flags() & NX_CPU_FLAG_SSSE3))
        GTEST_SKIP() << "no SSSE3";
    Ctx ctx;
    {
        // The override covers context creation, which is when the converter is picked; the braces
        // end it before any scaling. The pointer check below confirms the choice.
        check_dsp::ScopedCpuFlags flags(k.simd ? nx_get_cpu_flags() : 0);
        ctx = pxs_test::same_size_ctx(NX_PIX_FMT_YUV420P, k.fmt, kW, kH);
    }
    ASSERT_TRUE(ctx);
    ASSERT_EQ(k.member, ctx->convert_unscaled);
    ASSERT_EQ(kH, pxs_test::scale_whole(ctx.get(), in, out));

    bool ok = false;
    const std::vector<uint8_t> want = zimg_rgb(ok);
    ASSERT_TRUE(ok);
    auto zim = [&](int c, int x, int y) { return int(want[(size_t(c) * kH + size_t(y)) * kW + size_t(x)]); };

    // Flat: zimg's 5x5 neighbourhood spans at most 5 codes.
    int lo = 0, hi = 0;
    double sq = 0;
    for (int c = 0; c < 3; c++)
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++) {
                // Signed, ours minus zimg: negative means our sample is darker.
                const int d = pxs_test::sample(out, c, x, y) - zim(c, x, y);
                sq += double(d) * d;
                // The 5x5 window would leave the plane here. The squared error above has already
                // been counted, so PSNR still covers the border.
                if (x < 2 || y < 2 || x >= kW - 2 || y >= kH - 2)
                    continue;
                int mn = 255, mx = 0;
                for (int dy = -2; dy <= 2; dy++)
                    for (int dx = -2; dx <= 2; dx++) {
                        mn = std::min(mn, zim(c, x + dx, y + dy));
                        mx = std::max(mx, zim(c, x + dx, y + dy));
                    }
                // A window of 100..105 counts as flat, 100..106 does not.
                if (mx - mn > 5)
                    continue;
                // Both limits start at 0, so lo is never positive and hi never negative, even if
                // no area is flat.
                lo = std::min(lo, d);
                hi = std::max(hi, d);
            }
    // The 38 dB floor below allows a mean squared error of about 10.3, or 3.2 codes RMS. Identical
    // pictures divide by zero in floating point, giving infinity, which passes.
    const double psnr = 10 * std::log10(255.0 * 255.0 / (sq / (3.0 * kW * kH)));
    // Recorded before the checks, so the measured values reach the report when a bound fails too.
    RecordProperty("lo", std::to_string(lo));
    RecordProperty("hi", std::to_string(hi));
    RecordProperty("psnr", std::to_string(psnr));
    EXPECT_GE(lo, k.lo);
    EXPECT_LE(hi, k.hi);
    EXPECT_GE(psnr, 38.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, PXZimgLookup, ::testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.name); });

}  // namespace
