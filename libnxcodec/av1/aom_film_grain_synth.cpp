// AV1 film-grain synthesis: grain templates and scaling tables built per
// frame, then laid over the picture in 32-row stripes of 32x32 blocks
// with a two-sample overlap blend. One template over the bit depth.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "libnxcodec/av1/aom_film_grain.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/pixfmt.h"

// Lays pseudo-random noise over a decoded picture, scaled by sample brightness. The entry point
// checks the parameters, copies planes that have no scaling points and picks the instantiation for
// the bit depth. That one builds the luma template, then the chroma templates whose filter can
// read it, then the scaling tables, and last walks the stripes, reading samples from the input
// frame and writing to the output frame. Random choices come from a 16-bit shift register
// restarted from the frame seed for each template and stripe, so the number and order of draws
// decide the picture.
int kr_aom_grain_random(unsigned *reg, int n)
{
    unsigned r = *reg & 0xFFFF;
    // Bits 0, 1, 3 and 12 are combined into the bit that enters at the top. A register of 1 gives
    // a feedback bit of 1 and becomes 0x8000. A register of 0 stays 0 and yields nothing but
    // zeros.
    const unsigned bit = (r ^ (r >> 1) ^ (r >> 3) ^ (r >> 12)) & 1;
    r = (r >> 1) | (bit << 15);
    *reg = r;
    // The result is the top n bits of the new state: n = 8 turns 0x8000 into 128, and n = 11 gives
    // an index below 2048, the length of the Gaussian table.
    return static_cast<int>((r >> (16 - n)) & ((1u << n) - 1));
}

namespace {

template <int BitDepth>
struct Depth {
    using Pixel = std::conditional_t<BitDepth == 8, uint8_t, uint16_t>;
    using Entry = std::conditional_t<BitDepth == 8, int8_t, int16_t>;
    // Grain is signed and centred on zero: -128 to 127 at depth 8, -512 to 511 at depth 10. Both
    // limits fit Entry, so a clipped value can be stored without loss.
    static constexpr int kMin = -(128 << (BitDepth - 8));
    static constexpr int kMax = (128 << (BitDepth - 8)) - 1;
    // One table entry per possible sample value: 256 at depth 8, 4096 at depth 12.
    static constexpr int kLutSize = 1 << BitDepth;
};

// Rows come first, so entries are addressed as g[y][x]. Subsampled chroma fills just the top left
// part of the same array.
template <int BitDepth>
using Grain = typename Depth<BitDepth>::Entry[KR_AOM_GRAIN_H][KR_AOM_GRAIN_W];

int clip(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Rounds to nearest with halves going up, also for negative values: -3 with shift 1 gives -1. The
// test for zero is needed because 1 << (shift - 1) would otherwise shift by -1.
int round2(int v, int shift)
{
    return shift ? (v + (1 << (shift - 1))) >> shift : v;
}

// Takes one draw per entry in raster order, so changing rows, cols or the loop order changes the
// whole template, not just its edges.
template <int BitDepth>
void fill_gaussian(Grain<BitDepth> &g, unsigned seed, int rows, int cols, int gss)
{
    // The sequence has 12-bit precision, so it is reduced to the target depth and then by gss more
    // bits: depth 8 with gss 1 shifts by 5, depth 12 with gss 0 by nothing.
    const int shift = 12 - BitDepth + gss;
    unsigned reg = seed & 0xFFFF;
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) {
            const int v = kr_aom_gaussian_sequence[kr_aom_grain_random(&reg, 11)];
            g[y][x] = static_cast<typename Depth<BitDepth>::Entry>(round2(v, shift));
        }
}

template <int BitDepth>
void make_luma(Grain<BitDepth> &g, const NXFilmGrainParams *params)
{
    const NXFilmGrainAOMParams &aom = params->codec.aom;
    fill_gaussian<BitDepth>(g, static_cast<unsigned>(params->seed), KR_AOM_GRAIN_H,
                            KR_AOM_GRAIN_W, aom.grain_scale_shift);
    const int lag = aom.ar_coeff_lag;
    const int shift = aom.ar_coeff_shift;
    // Three entries at the top, left and right stay unfiltered. They give the filter its
    // neighbours: with the largest lag of 3, x - 3 and x + 3 still fall inside the row. Filtering
    // works in place, so entries above and to the left already hold filtered values, and the scan
    // order is part of the result.
    for (int y = 3; y < KR_AOM_GRAIN_H; y++)
        for (int x = 3; x < KR_AOM_GRAIN_W - 3; x++) {
            int sum = 0, k = 0;
            for (int dy = -lag; dy <= 0; dy++)
                for (int dx = -lag; dx <= lag; dx++) {
                    // The window ends just before the current entry, as later ones are not
                    // filtered yet. Here dy is 0, the last row, so this break ends the outer loop
                    // too. Lag 3 uses 3 * 7 + 3 = 24 coefficients, lag 0 uses none.
                    if (!dy && !dx)
                        break;
                    sum += aom.ar_coeffs_y[k++] * g[y + dy][x + dx];
                }
            g[y][x] = static_cast<typename Depth<BitDepth>::Entry>(
                clip(g[y][x] + round2(sum, shift), Depth<BitDepth>::kMin, Depth<BitDepth>::kMax));
        }
}

template <int BitDepth>
void make_chroma(Grain<BitDepth> &g, const Grain<BitDepth> &luma,
                 const NXFilmGrainParams *params, int plane, int sx, int sy)
{
    const NXFilmGrainAOMParams &aom = params->codec.aom;
    // A subsampled template keeps the unfiltered border of three and halves the rest: (73 - 3) / 2
    // + 3 = 38 rows and (82 - 6) / 2 + 6 = 44 columns.
    const int rows = sy ? 38 : 73, cols = sx ? 44 : 82;
    // The constant differs per plane, so the two chroma planes start from different register
    // states and do not repeat each other's noise.
    fill_gaussian<BitDepth>(g, static_cast<unsigned>(params->seed) ^ (plane ? 0x49D8 : 0xB524),
                            rows, cols, aom.grain_scale_shift);
    const int lag = aom.ar_coeff_lag;
    const int shift = aom.ar_coeff_shift;
    const int8_t *coef = aom.ar_coeffs_uv[plane];
    for (int y = 3; y < rows; y++)
        for (int x = 3; x < cols - 3; x++) {
            int sum = 0, k = 0;
            for (int dy = -lag; dy <= 0; dy++)
                for (int dx = -lag; dx <= lag; dx++) {
                    if (!dy && !dx)
                        break;
                    sum += coef[k++] * g[y + dy][x + dx];
                }
            // After the neighbour loops k stands one past the last neighbour coefficient, and that
            // entry weighs the luma grain. The luma template must therefore be completely filtered
            // before this runs.
            if (aom.num_y_points) {
                // Maps a chroma entry to its luma entry while keeping the border of three fixed:
                // with sx = 1, x = 4 maps to 5. The largest row, y = 37, reads luma rows 71 and
                // 72, the last of the 73.
                const int ly = ((y - 3) << sy) + 3, lx = ((x - 3) << sx) + 3;
                int l = 0;
                for (int i = 0; i <= sy; i++)
                    for (int j = 0; j <= sx; j++)
                        l += luma[ly + i][lx + j];
                // The shift turns the sum of 4, 2 or 1 luma entries into their rounded mean.
                sum += coef[k] * round2(l, sx + sy);
            }
            g[y][x] = static_cast<typename Depth<BitDepth>::Entry>(
                clip(g[y][x] + round2(sum, shift), Depth<BitDepth>::kMin, Depth<BitDepth>::kMax));
        }
}

// Builds a piecewise linear curve through the points, which are given on the 8-bit scale at any
// depth. The curve is flat before the first point and after the last. The points are expected in
// rising order of their first value.
void make_lut(const uint8_t (*points)[2], int n, uint8_t *table, int depth)
{
    const int size = 1 << depth;
    const int e = depth - 8;
    // Without points the scaling is zero, so noise taken through this table vanishes. Returning
    // here also keeps points[0] and points[n - 1] from being read.
    if (!n) {
        memset(table, 0, static_cast<size_t>(size));
        return;
    }
    for (int i = 0; i < (points[0][0] << e); i++)
        table[i] = points[0][1];
    for (int i = 0; i < n - 1; i++) {
        const int dx = points[i + 1][0] - points[i][0];
        const int dy = points[i + 1][1] - points[i][1];
        // Two points at the same position span no interval, and dx is the divisor below.
        if (dx <= 0)
            continue;
        // The slope is 16.16 fixed point, built from a rounded reciprocal. With dx = 64 and dy =
        // 32 it is 32 * 1024 = 32768, half a step per entry, so k = 1 adds 1, k = 2 adds 1 and k =
        // 3 adds 2.
        const int delta = dy * ((65536 + (dx >> 1)) / dx);
        for (int k = 0; k < dx; k++)
            table[(points[i][0] + k) << e] =
                static_cast<uint8_t>(points[i][1] + ((32768 + k * delta) >> 16));
    }
    // This fill also writes the entry at the last point itself, which the gap filling below reads
    // as the right end of the final interval.
    for (int i = points[n - 1][0] << e; i < size; i++)
        table[i] = points[n - 1][1];
    if (!e)
        return;
    // Above depth 8 the intervals so far hold a value at each multiple of pad only, and the
    // entries between are interpolated now. At depth 10, neighbours 10 and 14 get 11, 12 and 13
    // between them.
    const int pad = 1 << e;
    for (int i = 0; i < n - 1; i++) {
        const int dx = points[i + 1][0] - points[i][0];
        if (dx <= 0)
            continue;
        for (int k = 0; k < dx; k++) {
            const int q = (points[i][0] + k) << e;
            const int range = table[q + pad] - table[q];
            for (int m = 1; m < pad; m++)
                table[q + m] = static_cast<uint8_t>(table[q] + ((pad / 2 + m * range) >> e));
        }
    }
}

// Mixes the stripe number into both bytes of the low 16 seed bits. Stripe 1 uses 37 + 178 = 215
// for the high byte and (173 + 105) & 255 = 22 for the low one. Since the result depends on
// nothing but seed and r, the numbers of an earlier stripe can be drawn again instead of being
// stored.
unsigned stripe_seed(uint64_t seed, int r)
{
    return static_cast<unsigned>(seed & 0xFFFF) ^ (((r * 37 + 178) & 255) << 8) ^
           ((r * 173 + 105) & 255);
}

// The random numbers of a stripe, block by block: this stripe's register
// and, with overlap below the first stripe, the one of the stripe above.
struct StripeRandom {
    unsigned reg, reg_up;
    bool two;
    // The zeros stand in for a left neighbour at the first block, where the horizontal overlap is
    // zero and the left windows are not read.
    int cur = 0, up = 0, left_cur = 0, left_up = 0;

    StripeRandom(uint64_t seed, int r, bool overlap)
        : reg(stripe_seed(seed, r)), reg_up(r > 0 ? stripe_seed(seed, r - 1) : 0),
          two(overlap && r > 0)
    {
    }
    // Must run exactly once per block, from left to right and before block_grain. Both registers
    // advance together, which keeps up on the number the upper stripe used for the same column.
    void next()
    {
        left_cur = cur;
        left_up = up;
        cur = kr_aom_grain_random(&reg, 8);
        up = two ? kr_aom_grain_random(&reg_up, 8) : 0;
    }
};

// Each pair holds the weight of the older grain (left or upper) and then of the current one, in
// units of 1/32.
struct Weights {
    int w[2][2];
};

// First and second overlapped column or row.
Weights weights(int subsampled)
{
    // With subsampling the overlap is one sample wide, so the second pair is never read.
    if (subsampled)
        return {{{23, 22}, {0, 0}}};
    // The pairs do not add up to 32; their squares add up to nearly 32 * 32 (729 + 289 = 1018).
    // Mixing two independent grains this way keeps the noise about as strong as outside the
    // overlap.
    return {{{27, 17}, {17, 27}}};
}

// The clip is needed because the weights exceed 32 in sum: two grains of 100 with weights 27 and
// 17 give 4416 >> 5 = 138, which depth 8 limits to 127.
template <int BitDepth>
int blend(int old_g, int new_g, const int *w)
{
    return clip((old_g * w[0] + new_g * w[1] + 16) >> 5, Depth<BitDepth>::kMin,
                Depth<BitDepth>::kMax);
}

// The grain of one block position, overlap blends included.
template <int BitDepth>
struct BlockGrain {
    // Borrowed from the caller, so the template must outlive this object.
    const Grain<BitDepth> *g;
    int ox, oy;          // this block's window
    int lx, ly;          // left block's window
    int ux, uy;          // upper stripe's window of this block
    int ulx, uly;        // upper stripe's window of the left block
    int bw, bh;          // block width in the plane, stripe rows
    // A neighbour's grain is read one block past its own window origin, as if that block had
    // continued into this one.
    int step_x, step_y;  // offsets of the neighbouring windows
    // Overlapped columns and rows at the left and top; zero means no blending on that side.
    int xs, ys;
    Weights cw, rw;

    int at(int x, int y) const
    {
        const auto &t = *g;
        const int cur = t[oy + y][ox + x];
        if (x >= xs && y >= ys)
            return cur;
        // Left edge below the overlapped rows: just the left block takes part.
        if (y >= ys)
            return blend<BitDepth>(t[ly + y][lx + x + step_x], cur, cw.w[x]);
        const int up = t[uy + y + step_y][ux + x];
        if (x >= xs)
            return blend<BitDepth>(up, cur, rw.w[y]);
        // In the corner the horizontal blend is done in both stripes first and the vertical one
        // joins the results. Each blend rounds and clips, so swapping the directions would change
        // values.
        const int top = blend<BitDepth>(t[uly + y + step_y][ulx + x + step_x], up, cw.w[x]);
        const int left = blend<BitDepth>(t[ly + y][lx + x + step_x], cur, cw.w[x]);
        return blend<BitDepth>(top, left, rw.w[y]);
    }
};

// The windows and overlap of the block at column bx of a plane with
// subsampling sx, sy (luma: 0, 0) and the given width and stripe rows.
template <int BitDepth>
BlockGrain<BitDepth> block_grain(const Grain<BitDepth> &grain, const StripeRandom &rnd, int bx,
                                 int width, int rows, int r, bool overlap, int sx, int sy)
{
    // The high four bits choose the column and the low four the row. For 0x5A a luma window starts
    // at 3 + 2 * 8 = 19 across and 3 + 2 * 13 = 29 down; halved chroma gives 11 and 16, the
    // matching place. The largest luma offset is 39, so a block plus its two overlap samples ends
    // at row 72, still inside the template.
    auto offx = [sx](int v) { return 3 + (2 >> sx) * (3 + (v >> 4)); };
    auto offy = [sy](int v) { return 3 + (2 >> sy) * (3 + (v & 15)); };
    const int bsw = 32 >> sx;
    BlockGrain<BitDepth> bg;
    bg.g = &grain;
    bg.ox = offx(rnd.cur);
    bg.oy = offy(rnd.cur);
    bg.lx = offx(rnd.left_cur);
    bg.ly = offy(rnd.left_cur);
    bg.ux = offx(rnd.up);
    bg.uy = offy(rnd.up);
    bg.ulx = offx(rnd.left_up);
    bg.uly = offy(rnd.left_up);
    bg.bw = width - bx < bsw ? width - bx : bsw;
    bg.bh = rows;
    bg.step_x = bsw;
    bg.step_y = 32 >> sy;
    const int xmax = 2 >> sx, ymax = 2 >> sy;
    // The first column has no left neighbour and the first stripe no upper one. A narrow last
    // block limits the overlap: width 33 leaves a block of one column, so xs is 1.
    bg.xs = overlap && bx > 0 ? (bg.bw < xmax ? bg.bw : xmax) : 0;
    bg.ys = overlap && r > 0 ? (rows < ymax ? rows : ymax) : 0;
    // Columns and rows choose their weights separately, as 4:2:2 halves the width but not the
    // height.
    bg.cw = weights(sx);
    bg.rw = weights(sy);
    return bg;
}

// Here dst and src point at the first row of the stripe. One stride serves both, so the two frames
// must have equal line sizes.
template <int BitDepth>
void kr_aom_add_luma_grain_stripe(uint8_t *dst, const uint8_t *src, ptrdiff_t stride,
                                  const NXFilmGrainParams *params, int width,
                                  const uint8_t *lut, const Grain<BitDepth> &grain, int bh,
                                  int r, int ymin, int ymax)
{
    using Pixel = typename Depth<BitDepth>::Pixel;
    const NXFilmGrainAOMParams &aom = params->codec.aom;
    const bool overlap = aom.overlap_flag;
    StripeRandom rnd(params->seed, r, overlap);
    const int k = aom.scaling_shift;
    // A 10-bit sample sits in a 16-bit word that can hold larger numbers; the mask keeps the table
    // index below the table size.
    const int mask = Depth<BitDepth>::kLutSize - 1;
    for (int bx = 0; bx < width; bx += 32) {
        rnd.next();
        const BlockGrain<BitDepth> bg =
            block_grain<BitDepth>(grain, rnd, bx, width, bh, r, overlap, 0, 0);
        for (int y = 0; y < bh; y++) {
            const Pixel *s = reinterpret_cast<const Pixel *>(src + y * stride) + bx;
            Pixel *d = reinterpret_cast<Pixel *>(dst + y * stride) + bx;
            for (int x = 0; x < bg.bw; x++) {
                const int sv = s[x];
                // The table value scales the grain and k removes the fixed-point bits: scaling 80,
                // grain 50 and k = 8 give (4000 + 128) >> 8 = 16, so a sample of 100 becomes 116
                // before clipping.
                const int noise = round2(lut[sv & mask] * bg.at(x, y), k);
                d[x] = static_cast<Pixel>(clip(sv + noise, ymin, ymax));
            }
        }
    }
}

// Views into the two frames, positioned at the start of a stripe; nothing here is owned.
struct ChromaPlane {
    uint8_t *dst;
    const uint8_t *src;
    ptrdiff_t stride;
    const uint8_t *luma;  // stripe's first luma row of the input
    ptrdiff_t luma_stride;
    int luma_width;
};

template <int BitDepth>
void kr_aom_add_chroma_grain_stripe(const ChromaPlane &p, const NXFilmGrainParams *params,
                                    int cpw, const uint8_t *lut, const Grain<BitDepth> &grain,
                                    int bhc, int r, int plane, int sx, int sy, int cmin,
                                    int cmax)
{
    using Pixel = typename Depth<BitDepth>::Pixel;
    const NXFilmGrainAOMParams &aom = params->codec.aom;
    const bool overlap = aom.overlap_flag;
    const int bsw = 32 >> sx;
    StripeRandom rnd(params->seed, r, overlap);
    const int k = aom.scaling_shift;
    const int mask = Depth<BitDepth>::kLutSize - 1;
    const int e = BitDepth - 8;
    // Chroma has as many blocks per stripe as luma: width 33 gives two of each, at 0 and 32 in
    // luma and at 0 and 16 in halved chroma. With the same stripe seed, both planes thus draw the
    // same number for the same picture area.
    for (int bx = 0; bx < cpw; bx += bsw) {
        rnd.next();
        const BlockGrain<BitDepth> bg =
            block_grain<BitDepth>(grain, rnd, bx, cpw, bhc, r, overlap, sx, sy);
        for (int y = 0; y < bhc; y++) {
            const Pixel *s = reinterpret_cast<const Pixel *>(p.src + y * p.stride) + bx;
            Pixel *d = reinterpret_cast<Pixel *>(p.dst + y * p.stride) + bx;
            const Pixel *l =
                reinterpret_cast<const Pixel *>(p.luma + (static_cast<ptrdiff_t>(y) << sy) * p.luma_stride);
            for (int x = 0; x < bg.bw; x++) {
                const int lcol = (bx + x) << sx;
                int luma = l[lcol] & mask;
                // Horizontally subsampled chroma takes the rounded mean of two luma samples. With
                // an odd width the last column has no right neighbour and counts its own sample
                // twice. Rows are not averaged; the upper luma row is used.
                if (sx) {
                    const int next = lcol + 1 < p.luma_width ? l[lcol + 1] & mask : luma;
                    luma = (luma + next + 1) >> 1;
                }
                const int sv = s[x];
                int index;
                if (aom.chroma_scaling_from_luma) {
                    index = luma;
                } else {
                    const int combined = luma * aom.uv_mult_luma[plane] +
                                         (sv & mask) * aom.uv_mult[plane];
                    // The multipliers are in units of 1/64 and the offset is on the 8-bit scale.
                    // Luma 100 and chroma 128, both with multiplier 32, give 7296 >> 6 = 114. The
                    // sum can leave the table on either side, hence the clip.
                    index = clip((combined >> 6) + aom.uv_offset[plane] * (1 << e), 0, mask);
                }
                const int noise = round2(lut[index & mask] * bg.at(x, y), k);
                d[x] = static_cast<Pixel>(clip(sv + noise, cmin, cmax));
            }
        }
    }
}

template <int BitDepth>
int kr_aom_apply_film_grain_depth(NXFrame *out, const NXFrame *in,
                                  const NXFilmGrainParams *params, int sx, int sy,
                                  bool has_chroma)
{
    const NXFilmGrainAOMParams &aom = params->codec.aom;
    // These arrays start uninitialised, and the conditions that fill them below must cover those
    // under which the stripes read them. At depth 12 they and the tables take about 48 KB of
    // stack.
    Grain<BitDepth> luma_grain, cb_grain, cr_grain;
    uint8_t luma_lut[Depth<BitDepth>::kLutSize], cb_lut[Depth<BitDepth>::kLutSize],
        cr_lut[Depth<BitDepth>::kLutSize];

    make_luma<BitDepth>(luma_grain, params);
    if (has_chroma) {
        if (aom.num_uv_points[0] || aom.chroma_scaling_from_luma)
            make_chroma<BitDepth>(cb_grain, luma_grain, params, 0, sx, sy);
        if (aom.num_uv_points[1] || aom.chroma_scaling_from_luma)
            make_chroma<BitDepth>(cr_grain, luma_grain, params, 1, sx, sy);
    }
    // Chroma can borrow the luma table, so it is built for chroma_scaling_from_luma even with no
    // luma points; it is then all zeros.
    if (aom.num_y_points || aom.chroma_scaling_from_luma)
        make_lut(aom.y_points, aom.num_y_points, luma_lut, BitDepth);
    if (aom.num_uv_points[0])
        make_lut(aom.uv_points[0], aom.num_uv_points[0], cb_lut, BitDepth);
    if (aom.num_uv_points[1])
        make_lut(aom.uv_points[1], aom.num_uv_points[1], cr_lut, BitDepth);

    const int c = BitDepth - 8;
    const bool limit = aom.limit_output_range;
    // The limited range scales with depth: 16 to 235 for luma and 16 to 240 for chroma become 64
    // to 940 and 64 to 960 at depth 10. For RGB the upper limit of 235 holds for the other planes
    // too.
    const int vmin = limit ? 16 << c : 0;
    const int ymax = limit ? 235 << c : (1 << BitDepth) - 1;
    const int cmax = limit ? (out->colorspace == NXCOL_SPC_RGB ? 235 : 240) << c
                           : (1 << BitDepth) - 1;

    const int width = in->width, height = in->height;
    const int cpw = (width + sx) >> sx;
    const bool chroma = has_chroma && (aom.num_uv_points[0] || aom.num_uv_points[1] ||
                                       aom.chroma_scaling_from_luma);
    // Rounds up so that a short last stripe is covered: 1080 rows make 34 stripes, the last with
    // 24 rows.
    for (int r = 0; r < (height + 31) / 32; r++) {
        const int row = 32 * r;
        const int bh = height - row < 32 ? height - row : 32;
        if (aom.num_y_points)
            kr_aom_add_luma_grain_stripe<BitDepth>(
                out->data[0] + static_cast<ptrdiff_t>(row) * out->linesize[0],
                in->data[0] + static_cast<ptrdiff_t>(row) * in->linesize[0], in->linesize[0],
                params, width, luma_lut, luma_grain, bh, r, vmin, ymax);
        if (!chroma)
            continue;
        const int crow = row >> sy;
        const int bhc = (bh + sy) >> sy;
        for (int p = 0; p < 2; p++) {
            // A plane skipped here already got its samples from the copy in
            // kr_aom_apply_film_grain.
            if (!aom.chroma_scaling_from_luma && !aom.num_uv_points[p])
                continue;
            const ChromaPlane cp = {
                out->data[1 + p] + static_cast<ptrdiff_t>(crow) * out->linesize[1 + p],
                in->data[1 + p] + static_cast<ptrdiff_t>(crow) * in->linesize[1 + p],
                in->linesize[1 + p],
                in->data[0] + static_cast<ptrdiff_t>(row) * in->linesize[0],
                in->linesize[0],
                width,
            };
            const uint8_t *lut = aom.chroma_scaling_from_luma ? luma_lut : p ? cr_lut : cb_lut;
            kr_aom_add_chroma_grain_stripe<BitDepth>(cp, params, cpw, lut,
                                                     p ? cr_grain : cb_grain, bhc, r, p, sx,
                                                     sy, vmin, cmax);
        }
    }
    return 0;
}

// Returns 0 for a format without grain synthesis, which the caller turns into NXERROR_INVALIDDATA.
// A new depth needs a case here and in each switch over the depth.
int format_depth(int format)
{
    switch (format) {
    case NX_PIX_FMT_YUV420P: case NX_PIX_FMT_YUV422P: case NX_PIX_FMT_YUV444P:
    case NX_PIX_FMT_GRAY: case NX_PIX_FMT_YUVJ420P: case NX_PIX_FMT_YUVJ422P:
    case NX_PIX_FMT_YUVJ444P:
        return 8;
    case NX_PIX_FMT_YUV420P9LE: case NX_PIX_FMT_YUV422P9LE: case NX_PIX_FMT_YUV444P9LE:
    case NX_PIX_FMT_GRAY9LE:
        return 9;
    case NX_PIX_FMT_YUV420P10LE: case NX_PIX_FMT_YUV422P10LE: case NX_PIX_FMT_YUV444P10LE:
    case NX_PIX_FMT_GRAY10LE:
        return 10;
    case NX_PIX_FMT_YUV420P12LE: case NX_PIX_FMT_YUV422P12LE: case NX_PIX_FMT_YUV444P12LE:
    case NX_PIX_FMT_GRAY12LE:
        return 12;
    default:
        return 0;
    }
}

// Ranges that index the model's arrays and tables.
bool params_valid(const NXFilmGrainAOMParams &a)
{
    // A lag above 3 would reach past the unfiltered template border, and the point counts bound
    // the reads in make_lut.
    if (a.num_y_points < 0 || a.num_y_points > 14 || a.num_uv_points[0] < 0 ||
        a.num_uv_points[0] > 10 || a.num_uv_points[1] < 0 || a.num_uv_points[1] > 10 ||
        a.scaling_shift < 8 || a.scaling_shift > 11 || a.ar_coeff_lag < 0 ||
        a.ar_coeff_lag > 3 || a.ar_coeff_shift < 6 || a.ar_coeff_shift > 9 ||
        a.grain_scale_shift < 0 || a.grain_scale_shift > 3)
        return false;
    // With these limits the weighted sum of luma and chroma stays within 2 * 4095 * 128 = 1048320
    // at depth 12, far inside the range of int.
    for (int p = 0; p < 2; p++)
        if (a.uv_mult[p] < -128 || a.uv_mult[p] > 127 || a.uv_mult_luma[p] < -128 ||
            a.uv_mult_luma[p] > 127 || a.uv_offset[p] < -256 || a.uv_offset[p] > 255)
            return false;
    return true;
}

template <int BitDepth>
void make_luma_any(void *grain, const NXFilmGrainParams *params)
{
    make_luma<BitDepth>(*static_cast<Grain<BitDepth> *>(grain), params);
}

// Both buffers must have rows of 82 entries, even if subsampled chroma uses just 44 of them.
template <int BitDepth>
void make_chroma_any(void *grain, const void *luma, const NXFilmGrainParams *params, int plane,
                     int sx, int sy)
{
    make_chroma<BitDepth>(*static_cast<Grain<BitDepth> *>(grain),
                          *static_cast<const Grain<BitDepth> *>(luma), params, plane, sx, sy);
}

} // namespace

// An unsupported depth leaves the buffer untouched. The parameter ranges are not checked on this
// path, so the caller must keep the lag within 3.
void kr_aom_make_luma_grain(void *grain, const NXFilmGrainParams *params, int depth)
{
    switch (depth) {
    case 8: make_luma_any<8>(grain, params); break;
    case 9: make_luma_any<9>(grain, params); break;
    case 10: make_luma_any<10>(grain, params); break;
    case 12: make_luma_any<12>(grain, params); break;
    default: break;
    }
}

void kr_aom_make_chroma_grain(void *grain, const void *luma_grain,
                              const NXFilmGrainParams *params, int plane, int sx, int sy,
                              int depth)
{
    switch (depth) {
    case 8: make_chroma_any<8>(grain, luma_grain, params, plane, sx, sy); break;
    case 9: make_chroma_any<9>(grain, luma_grain, params, plane, sx, sy); break;
    case 10: make_chroma_any<10>(grain, luma_grain, params, plane, sx, sy); break;
    case 12: make_chroma_any<12>(grain, luma_grain, params, plane, sx, sy); break;
    default: break;
    }
}

// The table must have room for 1 << depth bytes.
void kr_aom_make_scaling_lut(const uint8_t (*points)[2], int count, uint8_t *table, int depth)
{
    make_lut(points, count, table, depth);
}

int kr_aom_apply_film_grain(NXFrame *out, const NXFrame *in, const NXFilmGrainParams *params)
{
    // The caller promises matching frames and an AV1-model set; both come
    // from outside data, so a breach is refused rather than trusted.
    if (!out || !in || !params || out->format != in->format || out->width != in->width ||
        out->height != in->height || params->type != NX_FILM_GRAIN_PARAMS_AV1 ||
        !params_valid(params->codec.aom))
        return NXERROR(EINVAL);
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(static_cast<NXPixelFormat>(in->format));
    if (!desc)
        return NXERROR_INVALIDDATA;
    const int sx = desc->log2_chroma_w, sy = desc->log2_chroma_h;
    const bool has_chroma = desc->nb_components >= 3;
    const int bps = desc->comp[0].depth > 8 ? 2 : 1;
    const NXFilmGrainAOMParams &aom = params->codec.aom;

    // The stripe loop writes no luma without luma points, so the copy is what fills the output
    // plane. The chroma copies below do the same per plane; with chroma_scaling_from_luma the
    // stripes overwrite them afterwards.
    if (!aom.num_y_points)
        nx_image_copy_plane(out->data[0], out->linesize[0], in->data[0], in->linesize[0],
                            static_cast<ptrdiff_t>(in->width) * bps, in->height);
    if (has_chroma) {
        // Rounds up, so an odd width of 5 copies 3 chroma samples, the same count the stripes
        // process.
        const int cw = (in->width + (1 << sx) - 1) >> sx;
        const int ch = (in->height + (1 << sy) - 1) >> sy;
        for (int p = 0; p < 2; p++)
            if (!aom.num_uv_points[p])
                nx_image_copy_plane(out->data[1 + p], out->linesize[1 + p], in->data[1 + p],
                                    in->linesize[1 + p], static_cast<ptrdiff_t>(cw) * bps, ch);
    }

    switch (format_depth(in->format)) {
    case 8: return kr_aom_apply_film_grain_depth<8>(out, in, params, sx, sy, has_chroma);
    case 9: return kr_aom_apply_film_grain_depth<9>(out, in, params, sx, sy, has_chroma);
    case 10: return kr_aom_apply_film_grain_depth<10>(out, in, params, sx, sy, has_chroma);
    case 12: return kr_aom_apply_film_grain_depth<12>(out, in, params, sx, sy, has_chroma);
    default: return NXERROR_INVALIDDATA;
    }
}
