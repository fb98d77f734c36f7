// Chooses the x86 members of the inverse and forward DCT tables; built at
// the baseline level.
#include "libnxcodec/codec_id.h"
#include "libnxcodec/dsp/fdctdsp.h"
#include "libnxcodec/dsp/idctdsp.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/dsp/x86/idctdsp_x86.h"
#include "libnxutil/cpu.h"

namespace {

// Fills slots of the DSP tables according to CPU flags, the requested transform and the sample
// depth. Later assignments overwrite earlier ones, so the order of the tests sets the priority:
// AVX replaces SSE2, and a matching 10- or 12-bit choice replaces an 8-bit one. The three inverse
// transforms and the permutation kind are set together here, because these transforms read
// coefficients in column-major order and a mismatch would scramble the block. Slots that no test
// matches keep the value the caller gave them.
void set_column_major(KRIDCTDSPFuncs *c, KRIDCTInplaceFunc inplace, KRIDCTPixelsFunc put,
                      KRIDCTPixelsFunc add)
{
    c->transform_inplace = inplace;
    c->transform_put = put;
    c->transform_add = add;
    c->permutation_kind = KR_IDCT_PERM_COLUMN_MAJOR;
}

} // namespace

void kr_idctdsp_setup_x86(KRIDCTDSPFuncs *c, const NXCodecContext *ctx, int high_depth)
{
    const int flags = nx_get_cpu_flags();
    const bool sse2 = flags & NX_CPU_FLAG_SSE2, avx = flags & NX_CPU_FLAG_AVX;
    const int idct = ctx->idct;
    const int bits = ctx->bits_per_raw_sample;

    if (sse2) {
        c->clamp_put = kr_clamp_put_8x8_sse2;
        c->clamp_put_signed = kr_clamp_put_signed_8x8_sse2;
        c->clamp_add = kr_clamp_add_8x8_sse2;
    }
    // Reduced-resolution decoding keeps the clamp writers set above, but leaves the transforms and
    // the permutation as they were.
    if (ctx->lowres)
        return;

    // The 10- and 12-bit pairs come without an add transform: callers at
    // those depths use only the in-place and put slots.
    if (!high_depth && (idct == KR_IDCT_AUTO || idct == KR_IDCT_SIMPLE ||
                        idct == KR_IDCT_SIMPLEMMX || idct == KR_IDCT_SIMPLEAUTO)) {
        if (sse2)
            set_column_major(c, kr_simple_idct_8_sse2, kr_simple_idct_put_8_sse2,
                             kr_simple_idct_add_8_sse2);
        if (avx)
            set_column_major(c, kr_simple_idct_8_avx, kr_simple_idct_put_8_avx,
                             kr_simple_idct_add_8_avx);
    }
    // This test does not look at high_depth, so with high_depth zero and 10 bits it overrides the
    // 8-bit set and clears the add slot.
    if (bits == 10 && ctx->codec_id != NX_CODEC_ID_MPEG4 &&
        (idct == KR_IDCT_AUTO || idct == KR_IDCT_SIMPLE || idct == KR_IDCT_SIMPLEAUTO)) {
        if (sse2)
            set_column_major(c, kr_simple_idct_10_sse2, kr_simple_idct_put_10_sse2, nullptr);
        if (avx)
            set_column_major(c, kr_simple_idct_10_avx, kr_simple_idct_put_10_avx, nullptr);
    }
    // KR_IDCT_SIMPLE is not accepted here, unlike at 8 and 10 bits; such a request keeps the
    // transforms already in the table.
    if (bits == 12 && (idct == KR_IDCT_AUTO || idct == KR_IDCT_SIMPLEMMX)) {
        if (sse2)
            set_column_major(c, kr_simple_idct_12_sse2, kr_simple_idct_put_12_sse2, nullptr);
        if (avx)
            set_column_major(c, kr_simple_idct_12_avx, kr_simple_idct_put_12_avx, nullptr);
    }
}

// Fills the 64 entries and returns 1 only for the even-odd kind; for other kinds it returns 0 and
// leaves the array untouched.
int kr_init_scantable_permutation_x86(uint8_t *permutation, int kind)
{
    static constexpr uint8_t kEvenOdd[8] = {0, 4, 1, 5, 2, 6, 3, 7};
    if (kind != KR_IDCT_PERM_EVEN_ODD_TABLE)
        return 0;
    // The row bits stay and the column goes through the table: i = 9 is row 1, column 1, and
    // becomes 8 | 4 = 12.
    for (int i = 0; i < 64; i++)
        permutation[i] = static_cast<uint8_t>((i & 0x38) | kEvenOdd[i & 7]);
    return 1;
}

void kr_fdctdsp_setup_x86(KRFDCTDSPFuncs *c, const NXCodecContext *ctx, int high_depth)
{
    // The SSE2 forward transform is offered for normal depth only.
    if (high_depth)
        return;
    if ((ctx->dct == KR_DCT_AUTO || ctx->dct == KR_DCT_MMX) &&
        (nx_get_cpu_flags() & NX_CPU_FLAG_SSE2))
        c->fdct_8x8 = kr_fdct_sse2;
}
