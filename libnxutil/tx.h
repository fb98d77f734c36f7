// Transforms of a length fixed at creation: complex DFT, MDCT, real DFT,
// DCT-II/III, DCT-I and DST-I. nx_tx_init picks the best implementation
// for the request and this CPU; the returned function is then called as
// often as needed (one thread per context at a time).
#pragma once

#include <cstddef>
#include <cstdint>

struct NXTXContext;

struct NXComplexFloat {
    float re, im;
};

struct NXComplexDouble {
    double re, im;
};

struct NXComplexInt32 {
    int32_t re, im;
};

enum NXTXType : int32_t {
    // Complex DFT, unscaled. Samples NXComplexFloat; the scale is not read.
    NX_TX_FFT_FLOAT = 0,
    // Forward MDCT: 2N contiguous input floats, N coefficients written at
    // the stride. Inverse: N coefficients read at the stride, N contiguous
    // output floats (2N with NX_TX_IMDCT_FULL). Scale: a float.
    NX_TX_MDCT_FLOAT = 1,
    // The double and int32 types follow the float ones of the same family
    // with NXComplexDouble / double samples (scale: a double) or
    // NXComplexInt32 / Q31 samples (value / 2^31; scale: a float). Q31 sums
    // wrap modulo 2^32 and each sum of products rounds once; the forward
    // Q31 MDCT carries an extra factor 1/64 (its fold). MDCTs of lengths
    // that 4 does not divide go to the direct-sum codelets. Buffers and
    // strides are as for the float type of the family.
    NX_TX_FFT_DOUBLE = 2,
    NX_TX_MDCT_DOUBLE = 3,
    NX_TX_FFT_INT32 = 4,
    NX_TX_MDCT_INT32 = 5,
    // Real DFT. Forward: L floats in, L/2 + 1 complex values out, so the
    // output holds L + 2 floats (with NX_TX_REAL_TO_REAL /
    // NX_TX_REAL_TO_IMAGINARY: L floats, all used as work space; L/2 + 1
    // real or L/2 - 1 imaginary parts come out). Inverse: L/2 + 1 complex
    // values in (overwritten), L floats out. L is at least 4. Scale: a
    // float.
    NX_TX_RDFT_FLOAT = 6,
    NX_TX_RDFT_DOUBLE = 7,
    NX_TX_RDFT_INT32 = 8,
    // DCT-II forward: L floats in (overwritten), L + 2 floats of output
    // room, result in the first L. DCT-III inverse: the context length is
    // twice the requested one; its input holds that length + 1 floats (the
    // last one is written) and is overwritten. Scale: a float.
    NX_TX_DCT_FLOAT = 9,
    NX_TX_DCT_DOUBLE = 10,
    NX_TX_DCT_INT32 = 11,
    // DCT-I: N floats read at the stride, 2(N - 1) floats of output room,
    // result in the first N. Scale: a float.
    NX_TX_DCT_I_FLOAT = 12,
    NX_TX_DCT_I_DOUBLE = 13,
    NX_TX_DCT_I_INT32 = 14,
    // DST-I: N floats read at the stride, 2(N + 1) floats of output room,
    // result in the first N. Scale: a float.
    NX_TX_DST_I_FLOAT = 15,
    NX_TX_DST_I_DOUBLE = 16,
    NX_TX_DST_I_INT32 = 17,
};

// Flag word of a request; the public bits are these five.
typedef uint64_t NXTXFlags;
constexpr NXTXFlags NX_TX_INPLACE = 1ULL << 0;            // called with output == input
constexpr NXTXFlags NX_TX_UNALIGNED = 1ULL << 1;          // buffers need not be 64-byte aligned
constexpr NXTXFlags NX_TX_IMDCT_FULL = 1ULL << 2;         // inverse MDCT, full mirrored output
constexpr NXTXFlags NX_TX_REAL_TO_REAL = 1ULL << 3;       // forward real DFT, real parts only
constexpr NXTXFlags NX_TX_REAL_TO_IMAGINARY = 1ULL << 4;  // forward real DFT, imaginary parts only

// (context, output, input, stride in bytes). What the stride spaces
// depends on the type (see above); FFT callers pass sizeof one complex.
typedef void (*NXTXFunction)(NXTXContext *s, void *out, void *in, ptrdiff_t stride);

// Creates a transform. inv is 0 (forward) or 1 (inverse); scale points to
// a value of the type's scale type or is null (1.0). Returns 0 and fills
// *ctx and *tx, or a negative error (-22 bad argument, -38 no
// implementation for the request, -12 out of memory); on failure the out
// pointers are left as they were.
int nx_tx_init(NXTXContext **ctx, NXTXFunction *tx, NXTXType type, int inv, int len,
               const void *scale, NXTXFlags flags);

// Frees a context made by nx_tx_init and clears the pointer; a null
// pointer is ignored.
void nx_tx_uninit(NXTXContext **ctx);
