// 1-bit writers: thresholds of both dither modes, monow as the complement
// of monob, error diffusion state, and whole pictures.
#include <gtest/gtest.h>

#include <vector>

#include "libnxutil/mem.h"
#include "libpxscale/output_yuv.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"

using pxs_test::Ctx;
using pxs_test::make_ctx;

namespace {

// A context with the given dither mode and a zeroed error line for `w`.
Ctx mono_ctx(int dither, int w)
{
    Ctx c = make_ctx(NX_PIX_FMT_GRAY, NX_PIX_FMT_MONOB);
    c->dither = dither;
    // Zeroed, so the first row starts with no carried error. The line stays in the context and
    // carries error from one write() to the next.
    c->dither_error[0] = static_cast<int32_t *>(nx_mallocz(sizeof(int32_t) * size_t(w + 3)));
    return c;
}

const int16_t kOne[1] = {4096};

// One line from a 15-bit luma line (w + 1 elements), by writer kind 1, 2 or x.
std::vector<uint8_t> write(PXScaler *c, int fmt, const std::vector<int16_t> &l, int w, char kind,
                           int y = 0)
{
    const PXPackedWriterSet *s = pxs_mono_writers(fmt);
    // Rounds up to whole bytes: width 10 takes 2 bytes and width 33 takes 5.
    std::vector<uint8_t> dst(size_t((w + 7) / 8));
    // Both rows are the same line, so the two-line and X-tap kinds see the same luma as the
    // one-line kind.
    const int16_t *ll[2] = {l.data(), l.data()};
    if (kind == '1')
        s->w1(c, l.data(), nullptr, nullptr, nullptr, dst.data(), w, 0, y);
    else if (kind == '2')
        s->w2(c, ll, nullptr, nullptr, nullptr, dst.data(), w, 0, 0, y);
    else
        s->wx(c, kOne, ll, 1, nullptr, nullptr, nullptr, 0, nullptr, dst.data(), w, y);
    return dst;
}

TEST(OutputMono, ErrorDiffusionThresholdOnAFreshContext)
{
    // Each case gets a new context, because a write leaves error behind that would shift the next
    // threshold. The first pixel is the top bit of the first byte, hence the shift by 7.
    for (auto [lum, bit] : {std::pair{144, 1}, std::pair{143, 0}}) {
        Ctx c = mono_ctx(PXS_DITHER_ED, 8);
        std::vector<int16_t> l(9, 0);
        l[0] = int16_t(lum * 128);
        EXPECT_EQ(write(c.get(), NX_PIX_FMT_MONOB, l, 8, '1')[0] >> 7, bit) << lum;
    }
}

TEST(OutputMono, OrderedLimitsAndPeriod)
{
    Ctx c = mono_ctx(PXS_DITHER_BAYER, 16);
    for (char kind : {'1', '2', 'x'}) {
        // Luma 16 must stay under every threshold of the pattern and luma 234 must reach every
        // one, whatever the column.
        EXPECT_EQ(write(c.get(), NX_PIX_FMT_MONOB, std::vector<int16_t>(17, 16 * 128), 16, kind),
                  (std::vector<uint8_t>{0, 0}));
        EXPECT_EQ(write(c.get(), NX_PIX_FMT_MONOB, std::vector<int16_t>(17, 234 * 128), 16, kind),
                  (std::vector<uint8_t>{0xff, 0xff}));
        const std::vector<int16_t> mid(17, 120 * 128);
        // Rows 3 and 11 are 8 apart, so equal output shows that the pattern repeats every 8 rows.
        EXPECT_EQ(write(c.get(), NX_PIX_FMT_MONOB, mid, 16, kind, 3),
                  write(c.get(), NX_PIX_FMT_MONOB, mid, 16, kind, 11));
    }
}

TEST(OutputMono, MonowIsTheComplementInEveryMode)
{
    // One element more than the widest line, 33. The values climb in steps of 977 from 0 to 32241,
    // almost the whole 15-bit range.
    std::vector<int16_t> l(34);
    for (size_t i = 0; i < l.size(); i++)
        l[i] = int16_t((i * 977) % 32768);
    for (int mode : {PXS_DITHER_BAYER, PXS_DITHER_ED, PXS_DITHER_NONE})
        for (char kind : {'1', '2', 'x'})
            for (int w : {1, 7, 10, 33}) {
                // One context per format, so that each keeps its own error line; sharing one would
                // mix the two diffusions.
                Ctx b = mono_ctx(mode, w), wh = mono_ctx(mode, w);
                // Later rows start from the error left by earlier ones, so the complement must
                // hold for the carried state too.
                for (int y = 0; y < 3; y++) {
                    std::vector<uint8_t> ob = write(b.get(), NX_PIX_FMT_MONOB, l, w, kind, y);
                    std::vector<uint8_t> ow = write(wh.get(), NX_PIX_FMT_MONOW, l, w, kind, y);
                    ASSERT_EQ(ob.size(), ow.size());
                    // Whole bytes are compared, so the unused low bits of the last byte must be
                    // complemented as well.
                    for (size_t k = 0; k < ob.size(); k++)
                        EXPECT_EQ(ow[k], uint8_t(~ob[k])) << mode << kind << w;
                }
            }
}

// Frames of a gray picture to monow with error diffusion.
std::vector<uint8_t> mono_frames(int threads, int flags, int frames)
{
    const int sw = 97, sh = 41, dw = 75, dh = 53;
    pxs_test::Picture src(sw, sh, NX_PIX_FMT_GRAY);
    src.fill(7);
    std::vector<uint8_t> out;
    Ctx c(pxs_alloc_context());
    c->src_w = sw, c->src_h = sh, c->dst_w = dw, c->dst_h = dh;
    c->src_format = NX_PIX_FMT_GRAY;
    c->dst_format = NX_PIX_FMT_MONOW;
    c->flags = flags;
    c->dither = PXS_DITHER_ED;
    c->threads = threads;
    // An empty result marks failure; the callers assert that it is not empty before they compare.
    if (pxs_init_context(c.get(), nullptr, nullptr) != 0)
        return out;
    // All frames go through one context, so diffusion error left over from a frame would show in
    // the next.
    for (int f = 0; f < frames; f++) {
        pxs_test::Picture dst(dw, dh, NX_PIX_FMT_MONOW);
        if (pxs_test::scale_whole(c.get(), src, dst) != dh)
            return {};
        out.insert(out.end(), dst.plane[0].begin(), dst.plane[0].end());
    }
    return out;
}

TEST(OutputMono, ErrorDiffusionPicturesAreTheSameAtAnyThreadCount)
{
    // Each row depends on the error of the row above, so splitting the picture among threads must
    // not change a single bit.
    const std::vector<uint8_t> one = mono_frames(1, PXS_BICUBIC, 1);
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one, mono_frames(4, PXS_BICUBIC, 1));
}

TEST(OutputMono, BitexactFramesRepeat)
{
    const std::vector<uint8_t> two = mono_frames(1, PXS_BICUBIC | PXS_BITEXACT, 2);
    ASSERT_FALSE(two.empty());
    // Both frames have the same size, so the halves are frame one and frame two.
    const size_t half = two.size() / 2;
    EXPECT_TRUE(std::equal(two.begin(), two.begin() + long(half), two.begin() + long(half)));
}

}  // namespace
