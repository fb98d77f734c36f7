// The per-line record arrays of the record-array vertical writers: for
// output line y, each tap's intermediate line and coefficient, with the
// first and last source lines repeated where the filter reaches past the
// picture.
#include <algorithm>

#include "libpxscale/x86/scale_x86.h"

namespace {

// The line pointers of taps 0 .. n - 1 starting at source line first,
// replicated at the picture edges into the plane's spare array.
const int16_t *const *tap_lines(PXSlicePlane &p, int first, int n, int src_h)
{
    uint8_t **lines = p.line + (first - p.first_line);
    if (first >= 0 && first + n <= src_h)
        return reinterpret_cast<const int16_t *const *>(lines);
    const int k = first < 0 ? -first : 0;
    const int e = std::min(src_h - first, n);
    for (int i = 0; i < n; i++) {
        const int at = i < k ? k : i < e ? i : e - 1;
        p.scratch[i] = lines[at];
    }
    return reinterpret_cast<const int16_t *const *>(p.scratch);
}

PXVRecord *records_of(int32_t *array)
{
    return reinterpret_cast<PXVRecord *>(array);
}

void fill_records(PXVRecord *rec, const int16_t *const *lines, const int16_t *coeffs, int n,
                  bool accurate)
{
    if (!accurate) {
        // A tap of weight 0 adds nothing to the 16-bit sums (the high half
        // of a product with 0 is 0), so it has no record: the writers read
        // one line fewer per such tap (the filters' banks are padded with
        // them).
        int k = 0;
        for (int i = 0; i < n; i++) {
            if (!coeffs[i])
                continue;
            rec[k].line = lines[i];
            for (int16_t &lane : rec[k].coeff)
                lane = coeffs[i];
            k++;
        }
        rec[k].line = nullptr;
        return;
    }
    // Accurate rounding: 24-byte records of a line pair and its two
    // coefficients (twice), one per pair of taps.
    auto *bytes = reinterpret_cast<uint8_t *>(rec);
    int i = 0;
    for (; i < n; i += 2) {
        const int16_t *l0 = lines[i], *l1 = n == 1 ? lines[0] : lines[i + 1];
        const uint32_t cc = uint16_t(coeffs[i]) | uint32_t(n == 1 ? 0 : uint16_t(coeffs[i + 1])) << 16;
        uint8_t *r = bytes + 12 * i;
        __builtin_memcpy(r, &l0, 8);
        __builtin_memcpy(r + 8, &l1, 8);
        __builtin_memcpy(r + 16, &cc, 4);
        __builtin_memcpy(r + 20, &cc, 4);
    }
    const int16_t *none = nullptr;
    __builtin_memcpy(bytes + 12 * i, &none, 8);
}

}  // namespace

void pxs_update_simd_vfilter_lines(PXScaler *c, int y)
{
    if (y >= c->dst_h - 2)
        return;
    PXSlice *ring = &c->slices[c->nb_slices - 2];
    const bool accurate = c->flags & PXS_ACCURATE_RND;
    const int cy = y >> c->dst_chroma_shift_y;
    const int fl = c->vfilter_luma_pos[y], fc = c->vfilter_chroma_pos[cy];
    const int n = c->vfilter_luma_size, m = c->vfilter_chroma_size;

    fill_records(records_of(c->simd_luma_coeffs), tap_lines(ring->plane[0], fl, n, c->src_h),
                 c->vfilter_luma + int64_t(y) * n, n, accurate);
    fill_records(records_of(c->simd_chroma_coeffs),
                 tap_lines(ring->plane[1], fc, m, c->chr_src_h), c->vfilter_chroma + int64_t(cy) * m,
                 m, accurate);
    if (c->needs_alpha)
        fill_records(records_of(c->simd_alpha_coeffs), tap_lines(ring->plane[3], fl, n, c->src_h),
                     c->vfilter_luma + int64_t(y) * n, n, accurate);
}
