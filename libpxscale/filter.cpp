// Filter banks of the classic scaler: for every output sample a first
// source position and a fixed number of 16-bit coefficients.
#include <cmath>
#include <cstring>
#include <memory>

#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/scoped.h"
#include "libpxscale/pxscale_internal.h"

namespace {

using I64Buf = NxMemPtr<int64_t[]>;

I64Buf alloc_i64(int64_t count)
{
    // Asks for at least one element, so a null result can be read as an allocation failure.
    if (count <= 0)
        count = 1;
    return I64Buf(static_cast<int64_t *>(nx_calloc(size_t(count), sizeof(int64_t))));
}

// Size factors of the algorithm table in its order; -1: not from here.
struct Algorithm {
    int flag;
    // Filter width in source samples when enlarging, before the extra tap initFilter adds. Entries
    // of -1 are skipped by size_factor_of.
    int size_factor;
};
constexpr Algorithm kAlgorithms[] = {
    {PXS_AREA, 1},     {PXS_BICUBIC, 4}, {PXS_BICUBLIN, -1}, {PXS_BILINEAR, 2},
    {PXS_FAST_BILINEAR, -1}, {PXS_GAUSS, 8},  {PXS_LANCZOS, -1},  {PXS_POINT, -1},
    {PXS_SINC, 20},    {PXS_SPLINE, 20}, {PXS_X, 8},
};

double param_or(const double param[2], int i, double def)
{
    return param[i] == PXS_PARAM_DEFAULT ? def : param[i];
}

// Natural cubic spline through the integer points, at distance fd.
double spline_coeff(double a, double b, double c, double e, double dist)
{
    // Each pass moves one integer point outwards. The new polynomial starts at 0 with the old
    // slope (b + 2c + 3e) and curvature (c + 3e), and ne makes it reach 0 again at distance 1,
    // since nb + nc + ne = 0.
    while (dist > 1.0) {
        const double na = 0.0, nb = b + 2.0 * c + 3.0 * e, nc = c + 3.0 * e,
                     ne = -b - 3.0 * c - 6.0 * e;
        a = na;
        b = nb;
        c = nc;
        e = ne;
        dist -= 1.0;
    }
    return ((e * dist + c) * dist + b) * dist + a;
}

// One coefficient of the general case at distance d (2^30 = one sample).
int64_t general_coeff(int flags, int64_t d, int64_t fone, int xinc, const double param[2])
{
    // Only ratios between the taps of a row matter, as initFilter normalises each row at the end;
    // branches may therefore differ in overall scale.
    const double fd = double(d) * (1.0 / (1 << 30));
    if (flags & PXS_BICUBIC) {
        const int64_t B = int64_t(param_or(param, 0, 0) * (1 << 24));
        const int64_t C = int64_t(param_or(param, 1, 0.6) * (1 << 24));
        if (d >= int64_t(1) << 31)
            return 0;
        // Unsigned: large parameters wrap instead of overflowing.
        const uint64_t ud = uint64_t(d);
        // Squares and cubes are shifted back to 30 fraction bits. With 24-bit parameters v then
        // has 54, which the final division brings to the scale of fone. At d = 0 with B = 0 the
        // result is 6 * fone, and normalisation removes the 6.
        const uint64_t dd = (ud * ud) >> 30;
        const uint64_t ddd = (dd * ud) >> 30;
        const uint64_t uB = uint64_t(B), uC = uint64_t(C);
        const uint64_t one24 = uint64_t(1) << 24, one30 = uint64_t(1) << 30;
        uint64_t v;
        if (d < int64_t(1) << 30)
            v = (12 * one24 - 9 * uB - 6 * uC) * ddd + (0 - 18 * one24 + 12 * uB + 6 * uC) * dd +
                (6 * one24 - 2 * uB) * one30;
        else
            v = (0 - uB - 6 * uC) * ddd + (6 * uB + 30 * uC) * dd + (0 - 12 * uB - 48 * uC) * ud +
                (8 * uB + 24 * uC) * one30;
        return int64_t(v) / ((int64_t(1) << 54) / fone);
    }
    if (flags & PXS_X) {
        const double A = param_or(param, 0, 1.0);
        double c = fd < 1.0 ? std::cos(fd * M_PI) : -1.0;
        // pow of a negative base with a fractional exponent is NaN, so the sign is taken out first
        // and put back.
        c = c < 0.0 ? -std::pow(-c, A) : std::pow(c, A);
        return int64_t((c * 0.5 + 0.5) * double(fone));
    }
    if (flags & PXS_AREA) {
        // d counts output samples here, so d2 is the distance past the edge of the output's
        // footprint. With xinc 0x20000, a tap exactly on that edge has prod 0 and gets 2^45, half
        // of the full 2^46; the ramp between the limits weights source samples that are only
        // partly covered.
        const int64_t d2 = d - (int64_t(1) << 29);
        const int64_t prod = d2 * xinc;
        int64_t coeff;
        if (prod < -(int64_t(1) << 45))
            coeff = int64_t(1) << 46;
        else if (prod < (int64_t(1) << 45))
            coeff = (int64_t(1) << 45) - prod;
        else
            coeff = 0;
        // Shifting fone first avoids overflow and loses nothing: fone is a power of two and at
        // least 2^46.
        return coeff * (fone >> 46);
    }
    if (flags & PXS_GAUSS) {
        const double p = param_or(param, 0, 3.0);
        // With the default 3 the weight falls to 1/8 at one sample distance.
        return int64_t(std::exp2(-p * fd * fd) * double(fone));
    }
    if (flags & PXS_SINC)
        return d ? int64_t(std::sin(fd * M_PI) / (fd * M_PI) * double(fone)) : fone;
    if (flags & PXS_LANCZOS) {
        const double p = param_or(param, 0, 3.0);
        // The formula below would divide 0 by 0 at the centre tap.
        if (!d)
            return fone;
        if (fd > p)
            return 0;
        return int64_t(std::sin(fd * M_PI) * std::sin(fd * M_PI / p) / (fd * fd * M_PI * M_PI / p) *
                       double(fone));
    }
    if (flags & PXS_BILINEAR) {
        int64_t coeff = (int64_t(1) << 30) - d;
        if (coeff < 0)
            coeff = 0;
        return coeff * (fone >> 30);
    }
    if (flags & PXS_SPLINE)
        return int64_t(spline_coeff(1.0, 0.0, -2.196152422706632, 1.196152422706632, fd) *
                       double(fone));
    return 0;
}

// The size factor of the general case, or a negative error.
int size_factor_of(int flags, const double param[2])
{
    if (flags & PXS_LANCZOS) {
        const double p = param[0];
        if (p == PXS_PARAM_DEFAULT)
            return 6;
        // Zero, negative or NaN parameters give no usable filter.
        // Above 25 the factor passes 50; checked here before the
        // conversion to int could overflow.
        if (!(p > 0) || p > 25)
            return NXERROR(EINVAL);
        // The window reaches p samples to both sides: the default 3 gives 6 and 2.5 gives 5. The
        // largest accepted p, 25, gives exactly the 50 that initFilter still allows.
        return int(std::ceil(2 * p));
    }
    for (const Algorithm &a : kAlgorithms)
        if ((flags & a.flag) && a.size_factor > 0)
            return a.size_factor;
    return NXERROR(EINVAL);
}

int log2_floor(unsigned v)
{
    int n = 0;
    while (v >>= 1)
        n++;
    return n;
}

int64_t rounded_div(int64_t a, int64_t b)
{
    // Division truncates towards zero, so half of b is added with the sign of a: 7/2 gives 4 and
    // -7/2 gives -4. This is meant for positive b.
    return a >= 0 ? (a + b / 2) / b : (a - b / 2) / b;
}

int fail(int ret)
{
    // Needing a cascade is logged at debug level, apart from the real errors.
    nx_log(nullptr, ret == PXS_ERROR_NEEDS_CASCADE ? NX_LOG_DEBUG : NX_LOG_ERROR,
           "pxs: initFilter failed\n");
    return ret;
}

}  // namespace

// Builds raw weights in 64-bit fixed point, convolves and trims them, folds edge taps inward and
// then normalises to 16 bits. The caller owns both output arrays; *filter_pos is already set if a
// later step fails. src_pos and dst_pos are sample phases in 1/256, so 128 is the centre.
int initFilter(int16_t **out_filter, int32_t **filter_pos, int *out_filter_size, int xinc,
               int src_w, int dst_w, int filter_align, int one, int flags, int cpu_flags,
               const PXVector *src_filter, const PXVector *dst_filter, const double param[2],
               int src_pos, int dst_pos)
{
    if (src_w < 1 || dst_w < 1)
        return fail(NXERROR(EINVAL));
    // One weight of 1.0, lowered for strong reduction because wider rows add more terms to a sum.
    // 1920 to 480 gives a ratio of 4, so 2^52; the cap of 8 keeps it at 2^46 or more.
    const int64_t fone = int64_t(1) << (54 - std::min(log2_floor(unsigned(src_w / dst_w) | 1), 8));

    *filter_pos = static_cast<int32_t *>(nx_calloc(size_t(dst_w) + 3, sizeof(int32_t)));
    if (!*filter_pos)
        return fail(NXERROR(ENOMEM));
    int32_t *pos = *filter_pos;

    int filter_size;
    I64Buf filter;
    // Nearly unscaled with matching phases: each output copies its own source sample, whatever
    // algorithm was asked for.
    if (std::abs(xinc - 0x10000) <= 9 && src_pos == dst_pos) {
        filter_size = 1;
        filter = alloc_i64(dst_w);
        if (!filter)
            return fail(NXERROR(ENOMEM));
        for (int i = 0; i < dst_w; i++) {
            filter[i] = fone;
            pos[i] = i;
        }
    } else if (flags & PXS_POINT) {
        filter_size = 1;
        filter = alloc_i64(dst_w);
        if (!filter)
            return fail(NXERROR(ENOMEM));
        // x is a 16.16 source position and 0x8000 rounds it to the nearest sample. Halving with
        // both phases at 128 gives 65536 - 32768 + 32768, so the first output takes sample 1.
        int64_t x = ((int64_t(dst_pos) * xinc) >> 8) - int64_t(src_pos) * 256 + 0x8000;
        for (int i = 0; i < dst_w; i++) {
            pos[i] = int32_t(x >> 16);
            filter[i] = fone;
            x += xinc;
        }
    } else if ((xinc <= 0x10000 && (flags & PXS_AREA)) || (flags & PXS_FAST_BILINEAR)) {
        filter_size = 2;
        filter = alloc_i64(int64_t(dst_w) * 2);
        if (!filter)
            return fail(NXERROR(ENOMEM));
        int64_t x = ((int64_t(dst_pos) * xinc) >> 8) - int64_t(src_pos) * 256;
        for (int i = 0; i < dst_w; i++) {
            const int64_t p = x >> 16;
            pos[i] = int32_t(p);
            for (int j = 0; j < 2; j++) {
                // Linear weights from the distance to the two neighbours. Doubling (xinc 0x8000,
                // phases 128) starts at x = -16384, so p = -1 and the weights are 1/4 and 3/4 of
                // fone.
                int64_t coeff = fone - std::abs((p + j) * 65536 - x) * (fone >> 16);
                filter[i * 2 + j] = coeff < 0 ? 0 : coeff;
            }
            x += xinc;
        }
    } else {
        const int factor = size_factor_of(flags, param);
        if (factor < 0 || factor > 50)
            return fail(NXERROR(EINVAL));
        if (xinc <= 0x10000)
            filter_size = 1 + factor;
        else
            filter_size = int(1 + (int64_t(factor) * src_w + dst_w - 1) / dst_w);
        if (filter_size >= src_w - 1)
            filter_size = src_w - 2;
        if (filter_size < 1)
            filter_size = 1;
        filter = alloc_i64(int64_t(dst_w) * filter_size);
        if (!filter)
            return fail(NXERROR(ENOMEM));
        // This branch counts 131072 per source sample, one bit finer than the others, so that half
        // a filter width remains a whole number.
        int64_t x = ((int64_t(dst_pos) * xinc) >> 7) - int64_t(src_pos) * 512;
        for (int i = 0; i < dst_w; i++) {
            const int64_t p = (x - int64_t(filter_size - 2) * 65536) / 131072;
            pos[i] = int32_t(p);
            for (int j = 0; j < filter_size; j++) {
                // Multiplying by 8192 turns 2^17 per sample into the 2^30 general_coeff expects.
                // When reducing, the distance is rescaled to output samples, which stretches the
                // kernel over more source samples.
                int64_t d = std::abs((p + j) * 131072 - x) * 8192;
                if (xinc > 0x10000)
                    d = int64_t(uint64_t(d) * uint64_t(dst_w)) / src_w;
                filter[int64_t(i) * filter_size + j] = general_coeff(flags, d, fone, xinc, param);
            }
            x += 2 * int64_t(xinc);
        }
    }

    // Convolve with the source vector; a destination vector only widens.
    const int f2 = filter_size + (src_filter ? src_filter->length - 1 : 0) +
                   (dst_filter ? dst_filter->length - 1 : 0);
    I64Buf filter2 = alloc_i64(int64_t(dst_w) * f2);
    if (!filter2)
        return fail(NXERROR(ENOMEM));
    for (int i = 0; i < dst_w; i++) {
        int64_t *row2 = &filter2[int64_t(i) * f2];
        const int64_t *row = &filter[int64_t(i) * filter_size];
        if (src_filter) {
            for (int k = 0; k < src_filter->length; k++)
                for (int j = 0; j < filter_size; j++)
                    row2[k + j] = int64_t(double(row2[k + j]) + src_filter->coeff[k] * double(row[j]));
        } else {
            for (int j = 0; j < filter_size; j++)
                row2[j] = row[j];
        }
        // Keeps the widened row centred: 4 taps and a source vector of 3 give f2 = 6, and the
        // position moves by 1 - 2 = -1.
        pos[i] += (filter_size - 1) / 2 - (f2 - 1) / 2;
    }
    filter.reset();

    // Trim near-zero taps on the left (keeping positions monotonic) and
    // find the widest filter the trimmed rows still need.
    const double cutoff = 0.002 * double(fone);
    int min_filter_size = 0;
    // Runs from the last row back, because the monotonic test needs the final position of row i +
    // 1.
    for (int i = dst_w - 1; i >= 0; i--) {
        int64_t *row2 = &filter2[int64_t(i) * f2];
        int64_t sum = 0;
        for (int j = 0; j < f2; j++) {
            // The sum is cumulative, so the cutoff bounds the total weight dropped on this side,
            // not each tap. Tap 0 is read each time because the row moves left after every drop.
            sum += std::abs(row2[0]);
            if (double(sum) > cutoff)
                break;
            if (i < dst_w - 1 && pos[i] >= pos[i + 1])
                break;
            memmove(row2, row2 + 1, size_t(f2 - 1) * sizeof(int64_t));
            row2[f2 - 1] = 0;
            pos[i]++;
        }
        // The right side is only measured here; the copy into the narrower table cuts it. At least
        // one tap is always kept.
        int min = f2;
        sum = 0;
        for (int j = f2 - 1; j > 0; j--) {
            sum += std::abs(row2[j]);
            if (double(sum) > cutoff)
                break;
            min--;
        }
        if (min > min_filter_size)
            min_filter_size = min;
    }

    if ((cpu_flags & NX_CPU_FLAG_MMX) && min_filter_size == 1 && filter_align == 2)
        filter_align = 1;
    // Rounds up to a multiple of filter_align: 5 taps with an alignment of 4 become 8.
    filter_size = (min_filter_size + filter_align - 1) / filter_align * filter_align;
    if (filter_size >= ((flags & PXS_ACCURATE_RND) ? 4096 / 24 : 4096 / 16))
        return fail(PXS_ERROR_NEEDS_CASCADE);
    if (flags & PXS_PRINT_INFO)
        nx_log(nullptr, NX_LOG_VERBOSE, "PxScaler: reducing / aligning filtersize %d -> %d\n", f2,
               filter_size);
    *out_filter_size = filter_size;

    filter = alloc_i64(int64_t(dst_w) * filter_size);
    if (!filter)
        return fail(NXERROR(ENOMEM));
    for (int i = 0; i < dst_w; i++)
        for (int j = 0; j < filter_size; j++) {
            int64_t v = j >= f2 ? 0 : filter2[int64_t(i) * f2 + j];
            // Alignment may leave room for taps that were trimmed as negligible. Keeping them
            // would make the result depend on filter_align, so bit-exact mode clears them.
            if ((flags & PXS_BITEXACT) && j >= min_filter_size)
                v = 0;
            filter[int64_t(i) * filter_size + j] = v;
        }
    filter2.reset();

    // Fold taps that read outside the source back onto the edge samples.
    for (int i = 0; i < dst_w; i++) {
        int64_t *row = &filter[int64_t(i) * filter_size];
        if (pos[i] < 0) {
            // Taps left of sample 0 are added to the tap for sample 0 and the rest move down. The
            // ascending order means a target has been emptied before it receives a value. Position
            // -1 with weights 1/4, 3/4 becomes position 0 with 1, 0.
            for (int j = 1; j < filter_size; j++) {
                const int left = std::max(j + pos[i], 0);
                row[left] += row[j];
                row[j] = 0;
            }
            pos[i] = 0;
        }
        if (int64_t(pos[i]) + filter_size > src_w) {
            // Moves the window left until it ends at the last sample, or starts at 0 if it is
            // wider than the source. With src_w 10, 4 taps and position 8, shift is 2: the two
            // outside taps go into acc, the others move up two places, and acc joins tap 3 at
            // position 6.
            const int shift = pos[i] + std::min(filter_size - src_w, 0);
            int64_t acc = 0;
            for (int j = filter_size - 1; j >= 0; j--)
                if (int64_t(pos[i]) + j >= src_w) {
                    acc += row[j];
                    row[j] = 0;
                }
            // Descending, so that each row[j - shift] is read before it is overwritten.
            for (int j = filter_size - 1; j >= 0; j--)
                row[j] = j < shift ? 0 : row[j - shift];
            pos[i] -= shift;
            row[src_w - 1 - pos[i]] += acc;
        }
    }

    // Normalise each row to `one`, carrying the rounding error along.
    const int64_t rows = int64_t(dst_w) + 3;
    *out_filter = static_cast<int16_t *>(nx_calloc(size_t(rows * filter_size), sizeof(int16_t)));
    if (!*out_filter)
        return fail(NXERROR(ENOMEM));
    int16_t *out = *out_filter;
    for (int i = 0; i < dst_w; i++) {
        const int64_t *row = &filter[int64_t(i) * filter_size];
        int64_t sum = 0;
        for (int j = 0; j < filter_size; j++)
            sum += row[j];
        // From here sum is the divisor that brings the row total to about `one`. A zero would
        // divide by zero below, hence the replacement by 1.
        sum = (sum + one / 2) / one;
        if (!sum) {
            nx_log(nullptr, NX_LOG_WARNING, "PxScaler: zero vector in scaling\n");
            sum = 1;
        }
        int64_t error = 0;
        for (int j = 0; j < filter_size; j++) {
            const int64_t v = row[j] + error;
            const int64_t q = rounded_div(v, sum);
            out[int64_t(i) * filter_size + j] = int16_t(q);
            // The remainder moves into the next tap. Three equal taps with a total of 16384 become
            // 5461, 5462, 5461 and still add up exactly, where separate rounding would give 16383.
            error = v - q * sum;
        }
    }

    // Repeats the last row in the three spare entries, so reading in groups past dst_w finds valid
    // positions and coefficients.
    for (int i = 0; i < 3; i++) {
        pos[dst_w + i] = pos[dst_w - 1];
        memcpy(out + int64_t(dst_w + i) * filter_size, out + int64_t(dst_w - 1) * filter_size,
               size_t(filter_size) * sizeof(int16_t));
    }
    return 0;
}

int pxs_shuffle_filter_coefficients(PXScaler *c, int32_t *filter_pos, int filter_size,
                                    int16_t *filter, int dst_w)
{
    // Only the wide horizontal kernel reads the block layout.
    if (!c->hscale_block16 || !filter)
        return 0;
    const int cpu_flags = nx_get_cpu_flags();
    if (!(cpu_flags & NX_CPU_FLAG_AVX2) || (cpu_flags & (NX_CPU_FLAG_AVXSLOW | NX_CPU_FLAG_SPLIT256)))
        return 0;
    if (c->src_component_bits != 8 || c->dst_component_bits > 14)
        return 0;

    // Only whole blocks of 16 have their positions reordered. Each half becomes 0, 1, 4, 5, 2, 3,
    // 6, 7; a second call on the same table would undo this.
    const int blocks_end = dst_w / 16 * 16;
    for (int i = 0; i < blocks_end; i += 16) {
        std::swap(filter_pos[i + 2], filter_pos[i + 4]);
        std::swap(filter_pos[i + 3], filter_pos[i + 5]);
        std::swap(filter_pos[i + 10], filter_pos[i + 12]);
        std::swap(filter_pos[i + 11], filter_pos[i + 13]);
    }
    if (filter_size <= 4)
        return 0;

    // Several outputs exchange places within a block, so the coefficients are read from an
    // untouched copy.
    const size_t count = size_t(dst_w) * size_t(filter_size);
    NxMemPtr<int16_t[]> copy(
        static_cast<int16_t *>(nx_malloc_array(count, sizeof(int16_t))));
    if (!copy)
        return NXERROR(ENOMEM);
    memcpy(copy.get(), filter, count * sizeof(int16_t));
    // Stores the first 4 taps of all 16 outputs, then the next 4 taps, and so on. With 8 taps,
    // output 1's second group moves from index 12 to 64 + 4 = 68. Taps beyond a multiple of 4 are
    // not moved.
    for (int i = 0; i < blocks_end; i += 16)
        for (int j = 0; j < 16; j++)
            for (int k = 0; k + 4 <= filter_size; k += 4)
                memcpy(filter + int64_t(i) * filter_size + 16 * k + 4 * j,
                       copy.get() + int64_t(i + j) * filter_size + k, 4 * sizeof(int16_t));
    // The remaining outputs use the same layout in groups of 4. An incomplete group can write past
    // dst_w rows, as with dst_w 17 and 8 taps (index 144, beyond 136), so it needs the three spare
    // rows from initFilter.
    for (int i = blocks_end; i < dst_w; i += 4)
        for (int j = 0; j < 4 && i + j < dst_w; j++)
            for (int k = 0; k + 4 <= filter_size; k += 4)
                memcpy(filter + int64_t(i) * filter_size + 4 * k + 4 * j,
                       copy.get() + int64_t(i + j) * filter_size + k, 4 * sizeof(int16_t));
    return 0;
}

int pxs_chroma_filter_pos(int chr_pos, int shift)
{
    // Unset (or -1): the chroma sample centred on the luma samples it
    // covers.
    if (chr_pos == -1 || chr_pos < -512)
        chr_pos = (128 << shift) - 128;
    // Converts a luma-grid offset to a phase on the chroma grid. With shift 1, an unset position
    // becomes 128 and returns 128, the centre, while 0 returns 64.
    return (chr_pos + 128) >> shift;
}
