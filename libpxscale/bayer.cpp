// Bayer demosaicing.  A slice is walked two lines at a time: its first and
// last line pair fill every 2 x 2 cell from the cell's own four samples
// (the copy rule), the pairs between interpolate each pixel bilinearly
// from its neighbours.  No line outside the slice is read, so the result
// near a slice cut depends on where the picture was cut.
#include <cstddef>

#include "libnxutil/intreadwrite.h"
#include "libpxscale/bayer.h"
#include "libpxscale/packed_pixel.h"

namespace {

// What a position of the cell holds: R, B, or G on a line with R or B.
enum Site { kR, kB, kGonR, kGonB };
enum class Cell { bggr, rggb, gbrg, grbg };
enum class Sample { u8, u16le, u16be };
enum Out { kRgb24, kRgb48, kYuv420p };

constexpr Site site(Cell cell, int row, int col)
{
    constexpr Site sites[4][2][2] = {
        {{kB, kGonB}, {kGonR, kR}},
        {{kR, kGonR}, {kGonB, kB}},
        {{kGonB, kB}, {kR, kGonR}},
        {{kGonR, kR}, {kB, kGonB}},
    };
    return sites[int(cell)][row][col];
}

template <Sample S>
unsigned at(const uint8_t *line, int x)
{
    if constexpr (S == Sample::u8)
        return line[x];
    else if constexpr (S == Sample::u16le)
        return nx_rl16(line + 2 * x);
    else
        return nx_rb16(line + 2 * x);
}

// One demosaiced pixel at the sample depth.
struct Rgb {
    unsigned r, g, b;
};

// The four pixels of one cell; rows x cols of them lie in the picture.
struct CellPixels {
    Rgb px[2][2];
    int rows, cols;
};

// Copy rule.  A cell may lack its odd column (last cell of an odd width)
// or its lower line (a one-line slice): a missing odd column repeats the
// column left of the cell, which holds the same sites; with no such
// column (width 1), and for a missing lower line, a missing sample takes
// the diagonally opposite one of the cell (the other G for a G site).
template <Cell C, Sample S>
CellPixels copy_cell(const uint8_t *l0, const uint8_t *l1, int x, int w, int lines)
{
    unsigned s[2][2] = {};
    const uint8_t *line[2] = {l0, l1};
    const bool inside = x + 1 < w;
    const bool odd_col = inside || x >= 2;
    const int xo = inside ? x + 1 : x - 1;
    for (int r = 0; r < lines; r++) {
        s[r][0] = at<S>(line[r], x);
        if (odd_col)
            s[r][1] = at<S>(line[r], xo);
    }
    if (!odd_col) {
        if (lines == 2) {
            s[0][1] = s[1][0];
            s[1][1] = s[0][0];
        } else {
            s[0][1] = s[0][0];
        }
    }
    if (lines == 1) {
        s[1][0] = s[0][1];
        s[1][1] = s[0][0];
    }
    unsigned red = 0, blue = 0, greens = 0;
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < 2; c++) {
            switch (site(C, r, c)) {
            case kR: red = s[r][c]; break;
            case kB: blue = s[r][c]; break;
            default: greens += s[r][c]; break;
            }
        }
    CellPixels out;
    out.rows = lines;
    out.cols = inside ? 2 : 1;
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < 2; c++) {
            const Site st = site(C, r, c);
            out.px[r][c] = {red, (st == kR || st == kB) ? greens >> 1 : s[r][c], blue};
        }
    return out;
}

// Interpolation rule for a cell whose columns x - 1 .. x + 2 and the
// lines above and below the pair lie in the slice.
template <Cell C, Sample S>
CellPixels interpolate_cell(const uint8_t *l0, ptrdiff_t stride, int x)
{
    const uint8_t *line[4] = {l0 - stride, l0, l0 + stride, l0 + 2 * stride};
    CellPixels out;
    out.rows = out.cols = 2;
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < 2; c++) {
            const uint8_t *up = line[r], *mid = line[r + 1], *down = line[r + 2];
            const int xx = x + c;
            const unsigned own = at<S>(mid, xx);
            const unsigned vert = at<S>(up, xx) + at<S>(down, xx);
            const unsigned horz = at<S>(mid, xx - 1) + at<S>(mid, xx + 1);
            Rgb &p = out.px[r][c];
            switch (site(C, r, c)) {
            case kR:
            case kB: {
                const unsigned diag = at<S>(up, xx - 1) + at<S>(up, xx + 1) +
                                      at<S>(down, xx - 1) + at<S>(down, xx + 1);
                const unsigned g = (vert + horz) >> 2;
                p = site(C, r, c) == kR ? Rgb{own, g, diag >> 2} : Rgb{diag >> 2, g, own};
                break;
            }
            case kGonR: p = {horz >> 1, own, vert >> 1}; break;
            case kGonB: p = {vert >> 1, own, horz >> 1}; break;
            }
        }
    return out;
}

template <Sample S>
uint8_t to8(unsigned v)
{
    return uint8_t(S == Sample::u8 ? v : v >> 8);
}

template <Sample S>
uint16_t to16(unsigned v)
{
    return uint16_t(S == Sample::u8 ? v << 8 : v);
}

// Writes one cell: RGB output into the pair's two lines; yuv420p output
// through the packed-pixel rgb24_to_yuv420p on a block of B, G, R pixels,
// luma into the pair's lines and one sample into each chroma row.
template <Sample S, Out O>
void emit(const CellPixels &cell, int x, uint8_t *const dst[3], ptrdiff_t dst_stride,
          const int32_t *coeffs)
{
    if constexpr (O == kYuv420p) {
        uint8_t block[12];
        for (int r = 0; r < cell.rows; r++)
            for (int c = 0; c < cell.cols; c++) {
                const Rgb &p = cell.px[r][c];
                uint8_t *b = block + 6 * r + 3 * c;
                b[0] = to8<S>(p.b);
                b[1] = to8<S>(p.g);
                b[2] = to8<S>(p.r);
            }
        pxs_packed_pixel.rgb24_to_yuv420p(block, dst[0] + x, dst[1] + x / 2, dst[2] + x / 2,
                                          cell.cols, cell.rows, int(dst_stride), 0, 0, 6, coeffs);
    } else {
        for (int r = 0; r < cell.rows; r++) {
            uint8_t *line = dst[0] + r * dst_stride;
            for (int c = 0; c < cell.cols; c++) {
                const Rgb &p = cell.px[r][c];
                if constexpr (O == kRgb24) {
                    uint8_t *d = line + 3 * (x + c);
                    d[0] = to8<S>(p.r);
                    d[1] = to8<S>(p.g);
                    d[2] = to8<S>(p.b);
                } else {
                    uint8_t *d = line + 6 * (x + c);
                    nx_wl16(d, to16<S>(p.r));
                    nx_wl16(d + 2, to16<S>(p.g));
                    nx_wl16(d + 4, to16<S>(p.b));
                }
            }
        }
    }
}

// One line pair (or the single line of a one-line slice).  The second
// line lies one stride after the first; the strides may be negative.
// The interpolating form keeps the copy rule for its first and last cell.
template <Cell C, Sample S, Out O, bool Interpolate>
void bayer_pair(const uint8_t *src, ptrdiff_t src_stride, uint8_t *const dst[3],
                ptrdiff_t dst_stride, int w, int lines, const int32_t *coeffs)
{
    const int cells = (w + 1) / 2;
    for (int k = 0; k < cells; k++) {
        const int x = 2 * k;
        const CellPixels cell = Interpolate && k > 0 && k < cells - 1
                                    ? interpolate_cell<C, S>(src, src_stride, x)
                                    : copy_cell<C, S>(src, src + src_stride, x, w, lines);
        emit<S, O>(cell, x, dst, dst_stride, coeffs);
    }
}

using PairFn = void (*)(const uint8_t *, ptrdiff_t, uint8_t *const[3], ptrdiff_t, int, int,
                        const int32_t *);

// Copy and interpolating routine of each output, by source format.
struct Members {
    int format;
    PairFn pair[3][2];
};

template <Cell C, Sample S>
constexpr Members members(int format)
{
    return {format,
            {{bayer_pair<C, S, kRgb24, false>, bayer_pair<C, S, kRgb24, true>},
             {bayer_pair<C, S, kRgb48, false>, bayer_pair<C, S, kRgb48, true>},
             {bayer_pair<C, S, kYuv420p, false>, bayer_pair<C, S, kYuv420p, true>}}};
}

const Members kMembers[] = {
    members<Cell::bggr, Sample::u8>(NX_PIX_FMT_BAYER_BGGR8),
    members<Cell::rggb, Sample::u8>(NX_PIX_FMT_BAYER_RGGB8),
    members<Cell::gbrg, Sample::u8>(NX_PIX_FMT_BAYER_GBRG8),
    members<Cell::grbg, Sample::u8>(NX_PIX_FMT_BAYER_GRBG8),
    members<Cell::bggr, Sample::u16le>(NX_PIX_FMT_BAYER_BGGR16LE),
    members<Cell::bggr, Sample::u16be>(NX_PIX_FMT_BAYER_BGGR16BE),
    members<Cell::rggb, Sample::u16le>(NX_PIX_FMT_BAYER_RGGB16LE),
    members<Cell::rggb, Sample::u16be>(NX_PIX_FMT_BAYER_RGGB16BE),
    members<Cell::gbrg, Sample::u16le>(NX_PIX_FMT_BAYER_GBRG16LE),
    members<Cell::gbrg, Sample::u16be>(NX_PIX_FMT_BAYER_GBRG16BE),
    members<Cell::grbg, Sample::u16le>(NX_PIX_FMT_BAYER_GRBG16LE),
    members<Cell::grbg, Sample::u16be>(NX_PIX_FMT_BAYER_GRBG16BE),
};

// Lines 0 and 1 by the copy rule, pairs (i, i + 1) with a line above and
// below inside the slice interpolated, the last pair by the copy rule; an
// odd last line is paired with the line above it (negated strides), which
// rewrites that line.  A one-line slice (only the frame graph hands one
// over, as the last slice of an odd height) is filled by the copy rule
// from that line alone.
template <Out O>
int bayer_convert(PXScaler *c, const uint8_t *const src[], const int src_stride[], int y0, int h,
                  uint8_t *const dst[], const int dst_stride[])
{
    const Members *m = nullptr;
    for (const Members &e : kMembers)
        if (e.format == c->src_format)
            m = &e;
    if (!m || h <= 0)
        return 0;
    const PairFn copy = m->pair[O][0], interpolate = m->pair[O][1];
    const int w = c->src_w;
    const int32_t *coeffs = c->rgb_to_yuv_coeffs;
    const uint8_t *s = src[0];
    const ptrdiff_t ss = src_stride[0], ds = dst_stride[0];
    uint8_t *d[3] = {dst[0] + ptrdiff_t(y0) * ds, nullptr, nullptr};
    if constexpr (O == kYuv420p) {
        d[1] = dst[1] + ptrdiff_t(y0 / 2) * dst_stride[1];
        d[2] = dst[2] + ptrdiff_t(y0 / 2) * dst_stride[2];
    }
    auto next_pair = [&] {
        s += 2 * ss;
        d[0] += 2 * ds;
        if constexpr (O == kYuv420p) {
            d[1] += dst_stride[1];
            d[2] += dst_stride[2];
        }
    };

    if (h == 1) {
        copy(s, ss, d, ds, w, 1, coeffs);
        return h;
    }
    copy(s, ss, d, ds, w, 2, coeffs);
    next_pair();
    int i = 2;
    for (; i < h - 2; i += 2) {
        interpolate(s, ss, d, ds, w, 2, coeffs);
        next_pair();
    }
    if (h & 1)
        copy(s, -ss, d, -ds, w, 2, coeffs);
    else if (h >= 4)
        copy(s, ss, d, ds, w, 2, coeffs);
    return h;
}

}  // namespace

int bayer_to_rgb24_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                             int src_slice_y, int src_slice_h, uint8_t *const dst[],
                             const int dst_stride[])
{
    return bayer_convert<kRgb24>(c, src, src_stride, src_slice_y, src_slice_h, dst, dst_stride);
}

int bayer_to_rgb48_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                             int src_slice_y, int src_slice_h, uint8_t *const dst[],
                             const int dst_stride[])
{
    return bayer_convert<kRgb48>(c, src, src_stride, src_slice_y, src_slice_h, dst, dst_stride);
}

int bayer_to_yuv420p_converter(PXScaler *c, const uint8_t *const src[], const int src_stride[],
                               int src_slice_y, int src_slice_h, uint8_t *const dst[],
                               const int dst_stride[])
{
    return bayer_convert<kYuv420p>(c, src, src_stride, src_slice_y, src_slice_h, dst,
                                   dst_stride);
}
