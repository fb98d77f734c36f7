// Set-up of the inverse DCT table, the clamped pixel writers and the
// coefficient permutations.
#include "libnxcodec/dsp/idctdsp.h"

#include "libnxcodec/dsp/dct_wrap.h"
#include "libnxcodec/dsp/faandct.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/dsp/ref_idct.h"
#include "libnxcodec/dsp/simple_idct.h"
#include "libnxutil/log.h"

// Clamping comes before the narrowing cast: 300 is stored as 255, where a bare cast would wrap it
// to 44, and -5 becomes 0. The block is read as eight consecutive values per row whatever
// line_size is.
void kr_clamp_put_8x8(const int16_t *block, uint8_t *pixels, ptrdiff_t line_size)
{
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            pixels[y * line_size + x] = static_cast<uint8_t>(clip_int(block[8 * y + x], 0, 255));
}

// For blocks centred on zero: -128 is stored as 0, 0 as 128 and 127 as 255. The clamp uses the
// signed range, so adding 128 cannot leave the byte range.
void kr_clamp_put_signed_8x8(const int16_t *block, uint8_t *pixels, ptrdiff_t line_size)
{
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            pixels[y * line_size + x] =
                static_cast<uint8_t>(clip_int(block[8 * y + x], -128, 127) + 128);
}

// Adds a residual to the prediction already in pixels.
void kr_clamp_add_8x8(const int16_t *block, uint8_t *pixels, ptrdiff_t line_size)
{
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            // The sum is formed in int, so a pixel of 250 plus a residual of 10 reaches 260 and is
            // then clamped to 255.
            uint8_t *p = pixels + y * line_size + x;
            *p = static_cast<uint8_t>(clip_int(*p + block[8 * y + x], 0, 255));
        }
}

void kr_init_scantable_permutation(uint8_t *permutation, int kind)
{
    // The x86 builder is asked first; a nonzero return means the array is already complete.
    if (kr_init_scantable_permutation_x86(permutation, kind))
        return;
    switch (kind) {
    case KR_IDCT_PERM_IDENTITY:
        for (int i = 0; i < 64; i++)
            permutation[i] = static_cast<uint8_t>(i);
        break;
    // The row bits stay and the column bits rotate: i = 3 gives 1 | 4 = 5, so frequency 3 sits at
    // position 5.
    case KR_IDCT_PERM_EVEN_ODD:
        for (int i = 0; i < 64; i++)
            permutation[i] = static_cast<uint8_t>((i & 0x38) | ((i & 6) >> 1) | ((i & 1) << 2));
        break;
    // Swaps row and column: i = 10 (row 1, column 2) goes to 17 (row 2, column 1).
    case KR_IDCT_PERM_COLUMN_MAJOR:
        for (int i = 0; i < 64; i++)
            permutation[i] = static_cast<uint8_t>(((i & 7) << 3) | (i >> 3));
        break;
    // Transposes inside each 4x4 quadrant. Mask 0x24 keeps the two bits that select the quadrant,
    // so i = 6 (row 0, column 6) goes to 20 (row 2, column 4).
    case KR_IDCT_PERM_QUAD_TRANSPOSE:
        for (int i = 0; i < 64; i++)
            permutation[i] = static_cast<uint8_t>((i & 0x24) | ((i & 3) << 3) | ((i >> 3) & 3));
        break;
    // KR_IDCT_PERM_EVEN_ODD_TABLE has no case above, so it ends here unless the x86 builder took
    // it.
    default:
        nx_log(nullptr, NX_LOG_ERROR, "Internal error, IDCT permutation not set\n");
    }
}

// Entries of src index permutation and must be below 64. Working in place with dst equal to src is
// fine, but dst must not overlap permutation.
void kr_permute_scantable(uint8_t *dst, const uint8_t *src, const uint8_t *permutation)
{
    for (int i = 0; i < 64; i++)
        dst[i] = permutation[src[i]];
}

namespace {

// Sets the transforms and their coefficient order in one call, because a transform paired with
// another kind would read its coefficients from the wrong positions.
void set_transforms(KRIDCTDSPFuncs *c, KRIDCTInplaceFunc inplace, KRIDCTPixelsFunc put,
                    KRIDCTPixelsFunc add, KRIDCTPermutationKind kind)
{
    c->transform_inplace = inplace;
    c->transform_put = put;
    c->transform_add = add;
    c->permutation_kind = kind;
}

} // namespace

// The tests run in priority order: lowres, then depth, then the idct option, which therefore
// counts only at full resolution and at depths other than 9, 10 and 12. c->wide_coefficients is
// read here, so it must be set beforehand.
void kr_idctdsp_setup(KRIDCTDSPFuncs *c, const NXCodecContext *ctx)
{
    const int bits = ctx->bits_per_raw_sample;
    // Reduced resolution always gets the 8-bit reduced forms, whatever the
    // depth.
    if (ctx->lowres == 1)
        set_transforms(c, kr_ref_idct_4x4, kr_ref_idct_4x4_put, kr_ref_idct_4x4_add,
                       KR_IDCT_PERM_IDENTITY);
    else if (ctx->lowres == 2)
        set_transforms(c, kr_ref_idct_2x2, kr_ref_idct_2x2_put, kr_ref_idct_2x2_add,
                       KR_IDCT_PERM_IDENTITY);
    else if (ctx->lowres == 3)
        set_transforms(c, kr_ref_idct_1x1, kr_ref_idct_1x1_put, kr_ref_idct_1x1_add,
                       KR_IDCT_PERM_IDENTITY);
    else if ((bits == 9 || bits == 10) && c->wide_coefficients)
        set_transforms(c, nullptr, kr_simple_idct_put_10_int32, nullptr, KR_IDCT_PERM_IDENTITY);
    else if (bits == 9 || bits == 10)
        set_transforms(c, kr_simple_idct_10, kr_simple_idct_put_10, kr_simple_idct_add_10,
                       KR_IDCT_PERM_IDENTITY);
    else if (bits == 12)
        set_transforms(c, kr_simple_idct_12, kr_simple_idct_put_12, kr_simple_idct_add_12,
                       KR_IDCT_PERM_IDENTITY);
    else if (ctx->idct == KR_IDCT_INT)
        set_transforms(c, kr_ref_idct_8x8, kr_ref_idct_put, kr_ref_idct_add,
                       KR_IDCT_PERM_EVEN_ODD);
    else if (ctx->idct == KR_IDCT_FAAN)
        set_transforms(c, kr_idct_float_aan, kr_idct_float_aan_put, kr_idct_float_aan_add,
                       KR_IDCT_PERM_IDENTITY);
    else
        set_transforms(c, kr_simple_idct_8, kr_simple_idct_put_8, kr_simple_idct_add_8,
                       KR_IDCT_PERM_IDENTITY);

    c->clamp_put = kr_clamp_put_8x8;
    c->clamp_put_signed = kr_clamp_put_signed_8x8;
    c->clamp_add = kr_clamp_add_8x8;

    // Runs before the permutation is built, so that a change it makes to permutation_kind is
    // reflected in the table.
    kr_idctdsp_setup_x86(c, ctx, bits > 8);
    kr_init_scantable_permutation(c->scan_permutation, c->permutation_kind);
}
