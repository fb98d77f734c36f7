// Filter vectors that callers build and hand to initialisation.
#include <cmath>
#include <cstring>

#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libpxscale/pxscale.h"

namespace {

// pxs_alloc_vec does not clear the coefficients itself. Shifting writes only part of its new
// vector and adding accumulates with +=, so both need this zeroed variant.
PXVector *zeroed_vec(int length)
{
    PXVector *v = pxs_alloc_vec(length);
    if (v)
        memset(v->coeff, 0, size_t(length) * sizeof(double));
    return v;
}

PXVector *identity_vec()
{
    PXVector *v = pxs_alloc_vec(1);
    if (v)
        v->coeff[0] = 1.0;
    return v;
}

double vec_sum(const PXVector *a)
{
    double sum = 0;
    for (int i = 0; i < a->length; i++)
        sum += a->coeff[i];
    return sum;
}

// A failed allocation poisons the vector so that callers can tell.
void poison(PXVector *a)
{
    // Length and buffer stay valid, so the vector can still be freed. NaN survives later scaling
    // and normalising, which lets has_nan catch the failure at the end.
    for (int i = 0; i < a->length; i++)
        a->coeff[i] = NAN;
}

// Takes ownership of b, which must not be used afterwards. The address of a does not change, so
// pointers to it held in a PXFilter stay good.
void replace_coeffs(PXVector *a, PXVector *b)
{
    nx_free(a->coeff);
    a->coeff = b->coeff;
    a->length = b->length;
    // Frees only the struct, since a now owns the coefficient buffer.
    nx_free(b);
}

bool has_nan(const PXVector *a)
{
    for (int i = 0; i < a->length; i++)
        if (std::isnan(a->coeff[i]))
            return true;
    return false;
}

// v := identity - sharpen * v; false when the identity cannot be made.
bool sharpen_vec(PXVector *v, float sharpen)
{
    // With v = [0.25, 0.5, 0.25] and sharpen 0.5, scaling gives [-0.125, -0.25, -0.125] and the
    // identity lifts the centre to 0.75. The sum is then 0.5, which the caller's final
    // normalisation brings back to 1.
    pxs_scale_vec(v, -double(sharpen));
    PXVector *id = identity_vec();
    if (!id)
        return false;
    pxs_add_vec(v, id);
    pxs_free_vec(id);
    return true;
}

// trunc(shift + 0.5); false for a shift no vector could hold (NaN
// included), which would otherwise overflow the conversion.
bool shift_amount(float shift, int *out)
{
    const double s = double(shift) + 0.5;
    // Written negated because a comparison with NaN is false, so NaN lands in the rejecting
    // branch.
    if (!(std::fabs(s) < 0xfffffff))
        return false;
    *out = int(s);
    return true;
}

}  // namespace

// The coefficients are left for the caller to fill. Release the result with pxs_free_vec.
PXVector *pxs_alloc_vec(int length)
{
    if (length <= 0 || length > 0xfffffff)
        return nullptr;
    auto *v = static_cast<PXVector *>(nx_mallocz(sizeof(PXVector)));
    if (!v)
        return nullptr;
    v->length = length;
    v->coeff = static_cast<double *>(nx_malloc_array(size_t(length), sizeof(double)));
    if (!v->coeff) {
        nx_free(v);
        return nullptr;
    }
    return v;
}

PXVector *pxs_get_gaussian_vec(double variance, double quality)
{
    if (!(variance >= 0) || !(quality >= 0))
        return nullptr;
    const double len = variance * quality + 0.5;
    if (!(len < 0xfffffff))
        return nullptr;
    // Setting the low bit makes the length odd, so there is a true centre tap. Variance 2 and
    // quality 3 give 6.5, then 6, then 7 taps with the middle at 3.
    const int length = int(len) | 1;
    PXVector *v = pxs_alloc_vec(length);
    if (!v)
        return nullptr;
    const double middle = (length - 1) * 0.5;
    for (int i = 0; i < length; i++) {
        const double dist = i - middle;
        // The square root factor is the same for each tap, so the normalisation below cancels it.
        v->coeff[i] = std::exp(-dist * dist / (2 * variance * variance)) / std::sqrt(2 * variance * M_PI);
    }
    pxs_normalize_vec(v, 1.0);
    return v;
}

void pxs_scale_vec(PXVector *a, double scalar)
{
    for (int i = 0; i < a->length; i++)
        a->coeff[i] *= scalar;
}

void pxs_normalize_vec(PXVector *a, double height)
{
    // The sum is taken before any coefficient changes: [1, 2, 1] with height 1 is scaled by 1/4.
    pxs_scale_vec(a, height / vec_sum(a));
}

void pxs_shift_vec(PXVector *a, int shift)
{
    // Growing by twice the shift keeps the centre in place and leaves room for each tap. The
    // 64-bit arithmetic keeps the doubling from overflowing.
    const int64_t length = int64_t(a->length) + 2 * std::abs(int64_t(shift));
    PXVector *v = length <= 0xfffffff ? zeroed_vec(int(length)) : nullptr;
    if (!v) {
        poison(a);
        return;
    }
    // For 3 taps and shift 1 the new length is 5 and base is 2 - 1 - 1 = 0; shift -1 gives base 2.
    // A positive shift therefore moves taps towards lower indexes.
    const int base = (v->length - 1) / 2 - (a->length - 1) / 2 - shift;
    for (int i = 0; i < a->length; i++)
        v->coeff[base + i] = a->coeff[i];
    replace_coeffs(a, v);
}

void pxs_add_vec(PXVector *a, const PXVector *b)
{
    const int length = a->length > b->length ? a->length : b->length;
    PXVector *v = zeroed_vec(length);
    if (!v) {
        poison(a);
        return;
    }
    // Both inputs are aligned on their centres, so a single tap added to 5 taps lands on index 2.
    for (int i = 0; i < a->length; i++)
        v->coeff[(length - 1) / 2 - (a->length - 1) / 2 + i] += a->coeff[i];
    for (int i = 0; i < b->length; i++)
        v->coeff[(length - 1) / 2 - (b->length - 1) / 2 + i] += b->coeff[i];
    replace_coeffs(a, v);
}

void pxs_print_vec(const PXVector *a)
{
    double max = 0, min = 0;
    for (int i = 0; i < a->length; i++) {
        if (a->coeff[i] > max)
            max = a->coeff[i];
        if (a->coeff[i] < min)
            min = a->coeff[i];
    }
    const double range = max - min;
    for (int i = 0; i < a->length; i++) {
        // Maps the smallest value to column 0 and the largest to column 60; an all-zero vector has
        // no range to divide by.
        const int x = range > 0 ? int((a->coeff[i] - min) * 60.0 / range + 0.5) : 0;
        nx_log(nullptr, NX_LOG_DEBUG, "%1.3f ", a->coeff[i]);
        for (int k = x; k > 0; k--)
            nx_log(nullptr, NX_LOG_DEBUG, " ");
        nx_log(nullptr, NX_LOG_DEBUG, "|\n");
    }
}

void pxs_free_vec(PXVector *a)
{
    if (!a)
        return;
    nx_free(a->coeff);
    nx_free(a);
}

void pxs_free_filter(PXFilter *filter)
{
    if (!filter)
        return;
    pxs_free_vec(filter->lum_h);
    pxs_free_vec(filter->lum_v);
    pxs_free_vec(filter->chr_h);
    pxs_free_vec(filter->chr_v);
    nx_free(filter);
}

PXFilter *pxs_get_default_filter(float luma_gblur, float chroma_gblur, float luma_sharpen,
                                 float chroma_sharpen, float chroma_hshift, float chroma_vshift,
                                 int verbose)
{
    auto *f = static_cast<PXFilter *>(nx_mallocz(sizeof(PXFilter)));
    if (!f)
        return nullptr;
    // NaN compares unequal to 0, so it counts as set.
    if (luma_gblur != 0.0f) {
        f->lum_h = pxs_get_gaussian_vec(luma_gblur, 3.0);
        f->lum_v = pxs_get_gaussian_vec(luma_gblur, 3.0);
    } else {
        f->lum_h = identity_vec();
        f->lum_v = identity_vec();
    }
    if (chroma_gblur != 0.0f) {
        f->chr_h = pxs_get_gaussian_vec(chroma_gblur, 3.0);
        f->chr_v = pxs_get_gaussian_vec(chroma_gblur, 3.0);
    } else {
        f->chr_h = identity_vec();
        f->chr_v = identity_vec();
    }
    if (!f->lum_h || !f->lum_v || !f->chr_h || !f->chr_v) {
        pxs_free_filter(f);
        return nullptr;
    }
    // Chroma first, then luma: both vectors of a pair or none.
    const struct {
        float amount;
        PXVector *h, *v;
    } sharpen[2] = {{chroma_sharpen, f->chr_h, f->chr_v}, {luma_sharpen, f->lum_h, f->lum_v}};
    for (const auto &s : sharpen) {
        // A zero amount must be skipped, because sharpening by 0 would replace a blur with the
        // plain identity.
        if (s.amount != 0.0f && (!sharpen_vec(s.h, s.amount) || !sharpen_vec(s.v, s.amount))) {
            pxs_free_filter(f);
            return nullptr;
        }
    }
    int hshift = 0, vshift = 0;
    if ((chroma_hshift != 0.0f && !shift_amount(chroma_hshift, &hshift)) ||
        (chroma_vshift != 0.0f && !shift_amount(chroma_vshift, &vshift))) {
        pxs_free_filter(f);
        return nullptr;
    }
    // Shifting has to follow sharpening, which adds its identity tap at the centre of the vector.
    if (chroma_hshift != 0.0f)
        pxs_shift_vec(f->chr_h, hshift);
    if (chroma_vshift != 0.0f)
        pxs_shift_vec(f->chr_v, vshift);
    pxs_normalize_vec(f->chr_h, 1.0);
    pxs_normalize_vec(f->chr_v, 1.0);
    pxs_normalize_vec(f->lum_h, 1.0);
    pxs_normalize_vec(f->lum_v, 1.0);
    // Catches poisoned vectors and also a zero sum: an identity sharpened by 1 becomes [0], and
    // normalising multiplies that by infinity, giving NaN.
    if (has_nan(f->chr_h) || has_nan(f->chr_v) || has_nan(f->lum_h) || has_nan(f->lum_v)) {
        pxs_free_filter(f);
        return nullptr;
    }
    if (verbose) {
        pxs_print_vec(f->chr_h);
        pxs_print_vec(f->lum_h);
    }
    return f;
}
