// Inverse 8x8 DCT table: clamped writing of coefficient blocks to 8-bit
// pixels, the inverse transform (in place, put, add) chosen by depth and
// codec options, and the coefficient order that transform expects.
#pragma once

#include <cstddef>
#include <cstdint>

struct NXCodecContext;

// Order of the coefficients inside a block handed to the transforms.
enum KRIDCTPermutationKind : int32_t {
    KR_IDCT_PERM_IDENTITY = 0,
    KR_IDCT_PERM_EVEN_ODD = 1,  // per row: frequencies 0 2 4 6 1 3 5 7
    KR_IDCT_PERM_COLUMN_MAJOR = 3,
    KR_IDCT_PERM_QUAD_TRANSPOSE = 4,
    KR_IDCT_PERM_EVEN_ODD_TABLE = 5,
};

// Values of the codec context's "idct" option that the set-ups test.
enum : int {
    KR_IDCT_AUTO = 0,
    KR_IDCT_INT = 1,
    KR_IDCT_SIMPLE = 2,
    KR_IDCT_SIMPLEMMX = 3,
    KR_IDCT_XVID = 14,
    KR_IDCT_FAAN = 20,
    KR_IDCT_SIMPLEAUTO = 128,
};

using KRIDCTClampFunc = void (*)(const int16_t *block, uint8_t *pixels, ptrdiff_t line_size);
using KRIDCTInplaceFunc = void (*)(int16_t *block);
// Pixels are bytes for the 8-bit transforms and 16-bit samples for the 9, 10
// and 12-bit ones; the block is int16_t[64] except for the 32-bit-coefficient
// 10-bit put, whose block is int32_t[64].
using KRIDCTPixelsFunc = void (*)(uint8_t *dest, ptrdiff_t line_size, int16_t *block);

struct KRIDCTDSPFuncs {
    KRIDCTClampFunc clamp_put;
    KRIDCTClampFunc clamp_put_signed;
    KRIDCTClampFunc clamp_add;
    KRIDCTInplaceFunc transform_inplace;  // may be null
    KRIDCTPixelsFunc transform_put;
    KRIDCTPixelsFunc transform_add;  // may be null
    uint8_t scan_permutation[64];
    KRIDCTPermutationKind permutation_kind;
    // Set by the caller before the set-up: at depths 9 and 10 ask for the
    // put transform on 32-bit coefficients.
    int32_t wide_coefficients;
};

void kr_idctdsp_setup(KRIDCTDSPFuncs *c, const NXCodecContext *ctx);
void kr_idctdsp_setup_x86(KRIDCTDSPFuncs *c, const NXCodecContext *ctx, int high_depth);

// Writes the 64 block positions of a permutation kind; a kind without a
// mapping is logged and leaves the array as it was.
void kr_init_scantable_permutation(uint8_t *permutation, int kind);
// Builds the kinds that only the x86 code uses; 1 when it handled the kind.
int kr_init_scantable_permutation_x86(uint8_t *permutation, int kind);
// dst[i] = permutation[src[i]]: a scan order re-expressed in block positions.
void kr_permute_scantable(uint8_t *dst, const uint8_t *src, const uint8_t *permutation);

void kr_clamp_put_8x8(const int16_t *block, uint8_t *pixels, ptrdiff_t line_size);
void kr_clamp_put_signed_8x8(const int16_t *block, uint8_t *pixels, ptrdiff_t line_size);
void kr_clamp_add_8x8(const int16_t *block, uint8_t *pixels, ptrdiff_t line_size);
