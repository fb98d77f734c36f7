// Reader selection: which slots a source fills, by the half-width chroma
// flag and whether alpha is made.
#include <gtest/gtest.h>

#include "libpxscale/input_readers.h"
#include "tests/libpxscale/scaler_ctx.h"

using pxs_test::Ctx;
using pxs_test::make_ctx;

namespace {

// Builds a context and reruns the reader selection with the two given settings. Both fields must
// be set before pxs_init_input_funcs, because the slots compared by the tests have to reflect
// them.
Ctx selected(NXPixelFormat fmt, bool half, bool alpha)
{
    Ctx c = make_ctx(fmt, NX_PIX_FMT_YUV420P);
    c->src_chroma_shift_x = half ? 1 : 0;
    c->needs_alpha = alpha;
    pxs_init_input_funcs(c.get(), &c->luma_reader, &c->alpha_reader, &c->chroma_reader,
                         &c->planar_luma_reader, &c->planar_alpha_reader,
                         &c->planar_chroma_reader);
    return c;
}

// True only if all six slots are null, so a single stray reader, packed or planar, makes it false.
bool empty(const PXScaler *c)
{
    return !c->luma_reader && !c->alpha_reader && !c->chroma_reader && !c->planar_luma_reader &&
           !c->planar_alpha_reader && !c->planar_chroma_reader;
}

TEST(InputSelect, PlanesReadDirectlyGetNoReader)
{
    // Alpha is asked for here, so the YUVA source shows that even a wanted alpha plane gets no
    // reader.
    for (NXPixelFormat f : {NX_PIX_FMT_YUV420P, NX_PIX_FMT_GRAY16LE, NX_PIX_FMT_YUVA420P10LE})
        EXPECT_TRUE(empty(selected(f, false, true).get()));
}

TEST(InputSelect, PackedRgbFollowsTheHalfWidthFlag)
{
    // Readers are compared by address with the tables' entries; none of them is called.
    const PXRgbReaderSet *r = pxs_rgb_readers(NX_PIX_FMT_RGBA64BE);
    Ctx c = selected(NX_PIX_FMT_RGBA64BE, true, true);
    EXPECT_EQ(c->luma_reader, r->luma);
    EXPECT_EQ(c->chroma_reader, r->chroma_half);
    EXPECT_EQ(c->alpha_reader, pxs_alpha_palette_readers(NX_PIX_FMT_RGBA64BE)->alpha);
    c = selected(NX_PIX_FMT_RGBA64BE, false, false);
    EXPECT_EQ(c->chroma_reader, r->chroma);
    EXPECT_EQ(c->alpha_reader, nullptr);
}

TEST(InputSelect, PlanarGbrKeepsItsPlanarSlots)
{
    const PXGbrReaderSet *g = pxs_gbr_readers(NX_PIX_FMT_GBRP);
    // With the flag set both chroma slots are filled: the half-width reader sits in chroma_reader,
    // while the planar slot still holds the full-width one. Without it chroma_reader is null.
    Ctx c = selected(NX_PIX_FMT_GBRP, true, false);
    EXPECT_EQ(c->chroma_reader, g->chroma_half);
    EXPECT_EQ(c->planar_chroma_reader, g->chroma);
    EXPECT_EQ(c->planar_luma_reader, g->luma);
    c = selected(NX_PIX_FMT_GBRP, false, false);
    EXPECT_EQ(c->chroma_reader, nullptr);
    // gbrap12be: alpha from the planar slot, none in alpha_reader.
    c = selected(NX_PIX_FMT_GBRAP12BE, false, true);
    EXPECT_EQ(c->alpha_reader, nullptr);
    EXPECT_EQ(c->planar_alpha_reader, pxs_gbr_readers(NX_PIX_FMT_GBRAP12BE)->alpha);
}

TEST(InputSelect, BigEndianYuvaAlwaysHasItsAlphaReader)
{
    // Alpha is not requested, yet the slot must be filled. Luma and alpha are both big-endian
    // 16-bit planes, so one gray16be luma reader serves both.
    Ctx c = selected(NX_PIX_FMT_YUVA444P16BE, false, false);
    EXPECT_EQ(c->alpha_reader, pxs_yuv_readers(NX_PIX_FMT_GRAY16BE)->luma);
    EXPECT_EQ(c->luma_reader, c->alpha_reader);
    // Packed alpha only when alpha is made.
    EXPECT_EQ(selected(NX_PIX_FMT_VUYA, false, false)->alpha_reader, nullptr);
    EXPECT_EQ(selected(NX_PIX_FMT_VUYA, false, true)->alpha_reader,
              pxs_yuv_readers(NX_PIX_FMT_VUYA)->alpha);
    EXPECT_EQ(selected(NX_PIX_FMT_YA16BE, false, true)->alpha_reader,
              pxs_alpha_palette_readers(NX_PIX_FMT_YA16BE)->alpha);
}

TEST(InputSelect, FloatSourcesFillTheirSlots)
{
    // Packed float uses the three packed slots, and chroma follows the half-width flag as for
    // integer RGB.
    const PXFloatReaderSet *f = pxs_float_readers(NX_PIX_FMT_RGBAF16LE);
    Ctx c = selected(NX_PIX_FMT_RGBAF16LE, true, true);
    EXPECT_EQ(c->luma_reader, f->luma);
    EXPECT_EQ(c->chroma_reader, f->chroma_half);
    EXPECT_EQ(c->alpha_reader, f->alpha);
    // Planar float alpha belongs in the planar slot, so alpha_reader must stay null even though
    // alpha is made.
    c = selected(NX_PIX_FMT_GBRAPF32LE, false, true);
    EXPECT_EQ(c->planar_alpha_reader, pxs_float_readers(NX_PIX_FMT_GBRAPF32LE)->planar_alpha);
    EXPECT_EQ(c->alpha_reader, nullptr);
}

}  // namespace
