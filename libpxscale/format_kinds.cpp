// Kinds of pixel formats as the scaler sorts them.
#include "libpxscale/pxscale_internal.h"

namespace {

const NXPixFmtDescriptor *desc_of(int pix_fmt)
{
    return nx_pix_fmt_desc_get(pix_fmt);
}

}  // namespace

int pxs_is_mono(int pix_fmt)
{
    return pix_fmt == NX_PIX_FMT_MONOW || pix_fmt == NX_PIX_FMT_MONOB;
}

int pxs_is_yuv(int pix_fmt)
{
    const NXPixFmtDescriptor *d = desc_of(pix_fmt);
    return d && !(d->flags & NX_PIX_FMT_FLAG_RGB) && d->nb_components >= 2;
}

// Luma with alpha passes as well, because the test counts components; palette and hardware formats
// are ruled out by their flags and the mono formats by name.
int pxs_is_gray(int pix_fmt)
{
    const NXPixFmtDescriptor *d = desc_of(pix_fmt);
    return d && !(d->flags & (NX_PIX_FMT_FLAG_PAL | NX_PIX_FMT_FLAG_HWACCEL)) &&
           d->nb_components <= 2 && !pxs_is_mono(pix_fmt);
}

int pxs_is_float(int pix_fmt)
{
    const NXPixFmtDescriptor *d = desc_of(pix_fmt);
    return d && (d->flags & NX_PIX_FMT_FLAG_FLOAT);
}

int pxs_is_be(int pix_fmt)
{
    const NXPixFmtDescriptor *d = desc_of(pix_fmt);
    return d && (d->flags & NX_PIX_FMT_FLAG_BE);
}

// Formats whose 16-bit intermediate reads use the RGB shifts.
int pxs_is_pal8_like(int pix_fmt)
{
    const NXPixFmtDescriptor *d = desc_of(pix_fmt);
    return d && ((d->flags & NX_PIX_FMT_FLAG_RGB) || pxs_is_mono(pix_fmt) ||
                 pix_fmt == NX_PIX_FMT_PAL8);
}

int pxs_has_alpha(int pix_fmt)
{
    const NXPixFmtDescriptor *d = desc_of(pix_fmt);
    return pix_fmt == NX_PIX_FMT_PAL8 || (d && (d->flags & NX_PIX_FMT_FLAG_ALPHA));
}

int pxs_is_palette_source(int f)
{
    return f == NX_PIX_FMT_GRAY || f == NX_PIX_FMT_PAL8 || f == NX_PIX_FMT_BGR8 ||
           f == NX_PIX_FMT_BGR4_BYTE || f == NX_PIX_FMT_RGB8 || f == NX_PIX_FMT_RGB4_BYTE;
}

// Defined by exclusion: a number without a descriptor fails both tests and so counts as RGB-like,
// as do the one-component mono formats that pxs_is_gray turns away.
int pxs_is_rgb_like_format(int pix_fmt)
{
    return !(pxs_is_yuv(pix_fmt) || pxs_is_gray(pix_fmt));
}

// The descriptor is read without a null check, so callers must pass one they have already looked
// up. Sharing one plane between components 1 and 2 is what marks interleaved chroma.
int pxs_is_semi_planar_yuv(const NXPixFmtDescriptor *d)
{
    return (d->flags & NX_PIX_FMT_FLAG_PLANAR) && !(d->flags & NX_PIX_FMT_FLAG_RGB) &&
           d->nb_components >= 2 && d->comp[1].plane == d->comp[2].plane;
}

int pxs_is_high_bit_aligned(const NXPixFmtDescriptor *d)
{
    if (d->flags & (NX_PIX_FMT_FLAG_BITSTREAM | NX_PIX_FMT_FLAG_HWACCEL))
        return 0;
    // Each component needs spare bits below it and must end on a byte boundary: 10 bits at shift 6
    // end at bit 16 and pass, while 10 bits at shift 0 or 12 bits at shift 2 fail.
    for (int i = 0; i < d->nb_components; i++)
        if (!d->comp[i].shift || (d->comp[i].shift + d->comp[i].depth) % 8)
            return 0;
    return 1;
}
