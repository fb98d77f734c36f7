// Portable encoder DSP kernels and the table set-up.
#include "libnxcodec/mpegvideo/mpegvideoencdsp.h"

#include <cstdlib>
#include <cstring>

#include "libnxcodec/nxcodec.h"
#include "libnxutil/imgutils.h"

// Supplies the portable pixel and coefficient kernels of an encoder, reached through the function
// table that kr_mpv_encdsp_setup fills. The coefficient kernels work on 64 entries, either in
// place or to give a score; the pixel kernels work on 16x16 blocks or on planes addressed by a
// line stride. Nothing is remembered between calls, so running totals such as error_sum live in
// the caller's arrays. The shrink and edge entry points only pick a template instance with a
// constant factor or width.
void kr_encdsp_denoise_block(int16_t *block, int32_t *error_sum, const uint16_t *offset)
{
    for (int i = 0; i < 64; i++) {
        int level = block[i];
        if (!level)
            continue;
        if (level > 0) {
            // The magnitude is added before the offset comes off, so error_sum gathers the
            // original sizes. With offset 8, a level of 20 adds 20 and becomes 12, while a level
            // of 5 adds 5 and becomes 0 instead of changing sign.
            error_sum[i] += level;
            level -= offset[i];
            block[i] = (int16_t)(level > 0 ? level : 0);
        } else {
            error_sum[i] -= level;
            level += offset[i];
            block[i] = (int16_t)(level < 0 ? level : 0);
        }
    }
}

// Scores rem as it would stand after kr_encdsp_add_basis with the same scale, without writing it.
// The rounding in both must stay identical, or the trial would rate a different change from the
// one applied.
int kr_encdsp_try_basis(const int16_t *rem, const int16_t *weight, const int16_t *basis,
                        int scale)
{
    unsigned sum = 0;
    for (int i = 0; i < 64; i++) {
        int b = rem[i] + ((basis[i] * scale + 512) >> 10);
        b >>= 6;
        const int w = weight[i];
        // Widened before squaring: a product of 70000 already squares to 4900000000, beyond 32
        // bits.
        const int64_t t = (int64_t)w * b;
        sum += (unsigned)((t * t) >> 4);
    }
    return (int)(sum >> 2);
}

void kr_encdsp_add_basis(int16_t *rem, const int16_t *basis, int scale)
{
    // Adding 512 before the shift by 10 rounds to nearest, so basis 300 at scale 5 gives (1500 +
    // 512) >> 10 = 1.
    for (int i = 0; i < 64; i++)
        rem[i] = (int16_t)(rem[i] + ((basis[i] * scale + 512) >> 10));
}

int kr_encdsp_pixel_sum16(const uint8_t *pix, ptrdiff_t line_size)
{
    int sum = 0;
    for (int y = 0; y < 16; y++, pix += line_size)
        for (int x = 0; x < 16; x++)
            sum += pix[x];
    return sum;
}

int kr_encdsp_pixel_norm16(const uint8_t *pix, ptrdiff_t line_size)
{
    // The largest total is 256 * 255 * 255 = 16646400, which fits an int.
    int sum = 0;
    for (int y = 0; y < 16; y++, pix += line_size)
        for (int x = 0; x < 16; x++)
            sum += pix[x] * pix[x];
    return sum;
}

namespace {

// Each destination sample is the rounded mean of a Factor x Factor square
// (a plain copy for 1).
template <int Factor>
void shrink(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src, ptrdiff_t src_linesize,
            int width, int height)
{
    if constexpr (Factor == 1) {
        nx_image_copy_plane(dst, dst_linesize, src, src_linesize, width, height);
        return;
    }
    // The shift is log2 of the Factor * Factor samples summed; for 4 that is 16 samples, shift 4,
    // with 8 added first to round.
    constexpr int shift = Factor == 1 ? 1 : Factor == 2 ? 2 : Factor == 4 ? 4 : 6;
    for (int y = 0; y < height; y++, dst += dst_linesize, src += Factor * src_linesize) {
        for (int x = 0; x < width; x++) {
            int sum = 0;
            for (int j = 0; j < Factor; j++)
                for (int i = 0; i < Factor; i++)
                    sum += src[j * src_linesize + Factor * x + i];
            dst[x] = (uint8_t)((sum + (1 << (shift - 1))) >> shift);
        }
    }
}

// Edges of W samples (16, 8 or 4): each row's end samples repeated, then
// the extended first and last rows copied outward.
template <int W>
void draw_edges(uint8_t *buf, ptrdiff_t wrap, int width, int height, int h, int sides)
{
    uint8_t *ptr = buf;
    // The buffer must have W writable samples on both sides of the rows, and h spare rows above or
    // below for the sides requested.
    for (int i = 0; i < height; i++, ptr += wrap) {
        std::memset(ptr - W, ptr[0], W);
        std::memset(ptr + width, ptr[width - 1], W);
    }
    // Starting W samples left of the picture makes the copied rows carry the corners too, which is
    // why the side loop has to run first.
    uint8_t *const first = buf - W;
    uint8_t *const last = buf + (height - 1) * wrap - W;
    if (sides & KR_EDGE_TOP)
        for (int i = 1; i <= h; i++)
            std::memcpy(first - i * wrap, first, (size_t)(width + 2 * W));
    if (sides & KR_EDGE_BOTTOM)
        for (int i = 1; i <= h; i++)
            std::memcpy(last + i * wrap, last, (size_t)(width + 2 * W));
}

} // namespace

void kr_encdsp_shrink1(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                       ptrdiff_t src_linesize, int width, int height)
{
    shrink<1>(dst, dst_linesize, src, src_linesize, width, height);
}

void kr_encdsp_shrink2(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                       ptrdiff_t src_linesize, int width, int height)
{
    shrink<2>(dst, dst_linesize, src, src_linesize, width, height);
}

void kr_encdsp_shrink4(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                       ptrdiff_t src_linesize, int width, int height)
{
    shrink<4>(dst, dst_linesize, src, src_linesize, width, height);
}

void kr_encdsp_shrink8(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                       ptrdiff_t src_linesize, int width, int height)
{
    shrink<8>(dst, dst_linesize, src, src_linesize, width, height);
}

// Left and right edges are drawn whatever sides says; it governs only top and bottom. Any w other
// than 16 or 8 is treated as 4.
void kr_encdsp_draw_edges(uint8_t *buf, ptrdiff_t wrap, int width, int height, int w, int h,
                          int sides)
{
    if (w == 16)
        draw_edges<16>(buf, wrap, width, height, h, sides);
    else if (w == 8)
        draw_edges<8>(buf, wrap, width, height, h, sides);
    else
        draw_edges<4>(buf, wrap, width, height, h, sides);
}

void kr_mpv_encdsp_setup(KRMPVEncDSPFuncs *c, const NXCodecContext *avctx)
{
    c->denoise_block = kr_encdsp_denoise_block;
    c->try_basis = kr_encdsp_try_basis;
    c->add_basis = kr_encdsp_add_basis;
    c->pixel_sum = kr_encdsp_pixel_sum16;
    c->pixel_norm = kr_encdsp_pixel_norm16;
    c->shrink[0] = kr_encdsp_shrink1;
    c->shrink[1] = kr_encdsp_shrink2;
    c->shrink[2] = kr_encdsp_shrink4;
    c->shrink[3] = kr_encdsp_shrink8;
    c->draw_edges = kr_encdsp_draw_edges;
    // Runs after the portable pointers are stored, so whatever it sets takes precedence.
    kr_mpv_encdsp_setup_x86(c, avctx);
}
