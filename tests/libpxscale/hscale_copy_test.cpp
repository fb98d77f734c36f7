// A horizontal pass whose width does not change is a copy: the bank must be
// found to be the identity exactly where it is one, and the copy must give
// what the filter gives.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "libpxscale/pxscale.h"
#include "libpxscale/pxscale_internal.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/check_dsp.h"

namespace {

struct Case {
    const char *what;
    int sw, sh, dw, dh;
    NXPixelFormat sf, df;
    int flags;
    // Luma and chroma are judged apart, because a chroma width can stay the same when the luma
    // width changes, and the other way round.
    bool luma_copy, chroma_copy;
};

class HScaleCopy : public ::testing::TestWithParam<Case> {};

TEST_P(HScaleCopy, CopiesOnlyAnIdentityBankAndGivesWhatTheFilterGives)
{
    const Case &k = GetParam();
    // The portable banks, which the wide kernels' layout leaves unshuffled.
    check_dsp::ScopedCpuFlags portable(0);
    // The context has to be built while the flags above are in force, since the bank layout and
    // the kernels compared below depend on them.
    pxs_test::Ctx c = pxs_test::get_ctx(k.sw, k.sh, k.sf, k.dw, k.dh, k.df, k.flags);
    ASSERT_TRUE(c);
    // The flags are compared for equality, so a bank wrongly taken for the identity fails just as
    // a missed one does.
    EXPECT_EQ(k.luma_copy, c->hscale_luma_identity != 0);
    EXPECT_EQ(k.chroma_copy, c->hscale_chroma_identity != 0);
    // Destinations above 14 bits a component use 19-bit intermediate lines, so the 16-bit case
    // must get the other pair of functions.
    const bool high = c->dst_component_bits > 14;
    const PXHScaleFn copy = high ? pxs_hscale_8_to_19_copy : pxs_hscale_8_to_15_copy;
    const PXHScaleFn filter = high ? pxs_hscale_8_to_19 : pxs_hscale_8_to_15;
    EXPECT_EQ(k.luma_copy, c->hscale_luma == copy);
    EXPECT_EQ(k.chroma_copy, c->hscale_chroma == copy);

    std::mt19937 rng(7);
    std::vector<uint8_t> src(size_t(k.sw) + 64);
    for (uint8_t &v : src)
        v = uint8_t(rng());
    // Puts both ends of the 8-bit range in the row, whatever the generator gives.
    src[0] = 255;
    src[1] = 0;
    const struct {
        bool is_copy;
        const int16_t *coeff;
        const int32_t *pos;
        int size, w;
    } banks[] = {
        {k.luma_copy, c->hfilter_luma, c->hfilter_luma_pos, c->hfilter_luma_size, k.dw},
        {k.chroma_copy, c->hfilter_chroma, c->hfilter_chroma_pos, c->hfilter_chroma_size,
         c->chr_dst_w},
    };
    for (const auto &b : banks) {
        // A bank that really scales has no copy to compare with, so "width changes" tests just the
        // selection above.
        if (!b.is_copy)
            continue;
        // Room for 19-bit lines, which are 32 bits a sample.
        std::vector<int16_t> want(size_t(b.w) * 2 + 8, -1), got(size_t(b.w) * 2 + 8, -1);
        filter(c.get(), want.data(), b.w, src.data(), b.coeff, b.pos, b.size);
        copy(c.get(), got.data(), b.w, src.data(), b.coeff, b.pos, b.size);
        // Whole buffers are compared, including the -1 filling after the line, so a stray write by
        // one of the two functions fails too. At width 200 a 15-bit line takes 200 of the 408
        // elements.
        EXPECT_EQ(want, got);
    }
}

// At the odd width 203 chroma has 102 samples on both sides, rounded up. From 4:2:0 to 4:4:4 at
// width 200 it goes from 100 to 200 samples, so that bank is a real filter.
const Case kCases[] = {
    {"height only, bicubic", 200, 120, 200, 80, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P,
     PXS_BICUBIC, true, true},
    {"height only, lanczos", 200, 120, 200, 80, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P,
     PXS_LANCZOS, true, true},
    {"height only, bilinear, odd width", 203, 120, 203, 90, NX_PIX_FMT_YUV420P,
     NX_PIX_FMT_YUV420P, PXS_BILINEAR, true, true},
    {"height only to 16 bits", 200, 120, 200, 80, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P16LE,
     PXS_BICUBIC, true, true},
    {"height only, 4:2:0 to 4:4:4: chroma widens", 200, 120, 200, 80, NX_PIX_FMT_YUV420P,
     NX_PIX_FMT_YUV444P, PXS_BICUBIC, true, false},
    {"width changes", 200, 120, 160, 80, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, PXS_BICUBIC,
     false, false},
    // Both widths' chroma is 100 samples.
    {"luma width by one sample", 200, 120, 199, 80, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P,
     PXS_BICUBIC, false, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, HScaleCopy, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             std::string n;
                             // gtest wants letters, digits and underscores: "height only, bicubic"
                             // becomes "height_only__bicubic". Descriptions that differ in
                             // punctuation alone would clash.
                             for (const char *p = i.param.what; *p; p++)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

}  // namespace
