// XYZ <-> RGB conversion: the shared gamma tables, the two conversion
// blocks of a context and the two line converters.
#include <cmath>
#include <mutex>

#include "libnxutil/intreadwrite.h"
#include "libpxscale/pxscale_internal.h"

namespace {

// The decode tables turn a 12-bit code into linear light scaled to 0..65535, and the encode tables
// turn such a linear value back into a 12-bit code. All contexts point at these same arrays, so
// they must not change once fill_tables has run.
uint16_t xyz_decode[4096];   // code^2.6
uint16_t rgb_decode[4096];   // code^2.2
uint16_t rgb_encode[65536];  // value^(1/2.2), 12-bit
uint16_t xyz_encode[65536];  // value^(1/2.6), 12-bit
std::once_flag tables_once;

void fill_tables()
{
    for (int i = 0; i < 4096; i++) {
        xyz_decode[i] = uint16_t(std::lrint(65535.0 * std::pow(i / 4095.0, 2.6)));
        rgb_decode[i] = uint16_t(std::lrint(65535.0 * std::pow(i / 4095.0, 2.2)));
    }
    for (int i = 0; i < 65536; i++) {
        rgb_encode[i] = uint16_t(std::lrint(4095.0 * std::pow(i / 65535.0, 1.0 / 2.2)));
        xyz_encode[i] = uint16_t(std::lrint(4095.0 * std::pow(i / 65535.0, 1.0 / 2.6)));
    }
}

// Fixed point with 4096 as 1.0, matching the shift by 12 in convert_block. The first row sums to
// 4934, so three full-scale inputs give 78942, which has to be clipped before the table lookup.
constexpr int16_t kXyzToRgb[3][3] = {
    {13270, -6295, -2041}, {-3969, 7682, 170}, {228, -835, 4329}};
constexpr int16_t kRgbToXyz[3][3] = {
    {1689, 1464, 739}, {871, 2929, 296}, {79, 488, 3891}};

inline uint16_t read16(const uint8_t *p, bool be)
{
    return be ? nx_rb16(p) : nx_rl16(p);
}

inline void write16(uint8_t *p, uint16_t v, bool be)
{
    if (be)
        nx_wb16(p, v);
    else
        nx_wl16(p, v);
}

// The result indexes a 65536-entry table, so both ends matter: negative coefficients can take a
// sum below 0, and rows summing to more than 4096 can exceed 65535.
inline int clip16(int v)
{
    return v < 0 ? 0 : v > 65535 ? 65535 : v;
}

// Samples hold 12 bits at the top of 16-bit words: the low four bits are dropped on reading and
// written as 0. Strides are in bytes, and one flag sets the byte order for both reading and
// writing.
void convert_block(const PXXyzBlock &b, bool be, uint8_t *dst, ptrdiff_t dst_stride,
                   const uint8_t *src, ptrdiff_t src_stride, int w, int h)
{
    for (int y = 0; y < h; y++) {
        const uint8_t *s = src + y * src_stride;
        uint8_t *d = dst + y * dst_stride;
        for (int x = 0; x < w; x++, s += 6, d += 6) {
            // Read all three first: source and destination may coincide.
            const int in[3] = {b.gamma[read16(s, be) >> 4], b.gamma[read16(s + 2, be) >> 4],
                               b.gamma[read16(s + 4, be) >> 4]};
            for (int k = 0; k < 3; k++) {
                const int v = clip16((b.matrix[k][0] * in[0] + b.matrix[k][1] * in[1] +
                                      b.matrix[k][2] * in[2]) >> 12);
                write16(d + 2 * k, uint16_t(b.inv_gamma[v] << 4), be);
            }
        }
    }
}

void set_block(PXXyzBlock *b, const uint16_t *gamma, const uint16_t *inv, const int16_t (*m)[3])
{
    b->gamma = gamma;
    b->inv_gamma = inv;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            b->matrix[i][j] = m[i][j];
}

}  // namespace

// A set xyz_in.gamma marks both blocks as ready, so repeated calls return early. Contexts
// initialised concurrently wait in call_once until the shared tables are complete.
int pxs_init_xyz_tables(PXScaler *c)
{
    if (c->xyz_in.gamma)
        return 0;
    std::call_once(tables_once, fill_tables);
    set_block(&c->xyz_in, xyz_decode, rgb_encode, kXyzToRgb);
    set_block(&c->xyz_out, rgb_decode, xyz_encode, kRgbToXyz);
    return 0;
}

// The output keeps the byte order of the source format, whatever the destination's is.
void pxs_xyz12_to_rgb48(const PXScaler *c, uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                        ptrdiff_t src_stride, int w, int h)
{
    convert_block(c->xyz_in, pxs_is_be(c->src_format), dst, dst_stride, src, src_stride, w, h);
}

// The input must already be in the destination's byte order, since that order is used for reading
// as well.
void pxs_rgb48_to_xyz12(const PXScaler *c, uint8_t *dst, ptrdiff_t dst_stride, const uint8_t *src,
                        ptrdiff_t src_stride, int w, int h)
{
    convert_block(c->xyz_out, pxs_is_be(c->dst_format), dst, dst_stride, src, src_stride, w, h);
}

// This sets only the function pointers; pxs_init_xyz_tables must also have run before either is
// called, because the converters read the tables through the context's blocks.
void pxs_init_xyz_converters(PXScaler *c)
{
    c->xyz12_to_rgb48 = pxs_xyz12_to_rgb48;
    c->rgb48_to_xyz12 = pxs_rgb48_to_xyz12;
}
