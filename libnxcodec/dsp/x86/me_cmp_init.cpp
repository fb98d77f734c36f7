// Chooses the x86 block comparison kernels; built at the baseline level.
#include "libnxcodec/dsp/me_cmp.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/dsp/x86/me_cmp_x86.h"
#include "libnxutil/cpu.h"

namespace {
// The codec whose callers give block 1 no alignment.
constexpr int kUnalignedCodec = 208;
} // namespace

// Runs from the oldest instruction set to the newest, so a later block replaces what an earlier
// one chose. A null avctx counts as not bitexact and with block 1 aligned.
void kr_me_cmp_setup_x86(KRMECmpFuncs *c, NXCodecContext *avctx)
{
    const int cpu = nx_get_cpu_flags();
    const bool bitexact = avctx && (avctx->flags & NX_CODEC_FLAG_BITEXACT);
    const bool unaligned = avctx && (int)avctx->codec_id == kUnalignedCodec;

    if (cpu & NX_CPU_FLAG_MMXEXT) {
        // In these tables the first index is the width, 0 for 16 and 1 for 8; the second index of
        // sad_hpel is the half-sample position: full, horizontal, vertical, diagonal.
        c->sad[1] = c->sad_hpel[1][0] = kr_cmp_sad_8_mmxext;
        c->sad_hpel[1][1] = kr_cmp_sad_8_h_mmxext;
        c->sad_hpel[1][2] = kr_cmp_sad_8_v_mmxext;
        c->vsad[5] = kr_cmp_vsad_intra_8_mmxext;
        // The fast diagonal and the fast vertical metric can differ from the exact sums, so
        // bitexact mode leaves these slots alone.
        if (!bitexact) {
            c->sad_hpel[1][3] = kr_cmp_sad_8_hv_fast_mmxext;
            c->vsad[1] = kr_cmp_vsad_8_fast_mmxext;
        }
    }
    if (cpu & NX_CPU_FLAG_SSE2) {
        c->sum_abs_coeffs = kr_sum_abs_coeffs_sse2;
        c->sse[0] = kr_cmp_sse_16_sse2;
        c->sse[1] = kr_cmp_sse_8_sse2;
        c->sad_hpel[0][0] = kr_cmp_sad_16_sse2;
        c->sad_hpel[0][1] = kr_cmp_sad_16_h_sse2;
        c->sad_hpel[0][2] = kr_cmp_sad_16_v_sse2;
        c->sad_hpel[0][3] = kr_cmp_sad_16_hv_sse2;
        c->satd[0] = kr_cmp_satd_16_sse2;
        c->satd[1] = kr_cmp_satd_8x8_sse2;
        // The plain kernels load block 1 with an aligned instruction that faults on other
        // addresses, hence the variants for the codec that promises no alignment.
        c->sad[0] = unaligned ? kr_cmp_sad_16_sse2_unaligned : kr_cmp_sad_16_sse2;
        c->vsad[4] = unaligned ? kr_cmp_vsad_intra_16_sse2_unaligned : kr_cmp_vsad_intra_16_sse2;
        if (bitexact) {
            c->sad_hpel[1][3] = kr_cmp_sad_8_hv_sse2;
        } else {
            c->vsad[0] = unaligned ? kr_cmp_vsad_16_fast_sse2_unaligned : kr_cmp_vsad_16_fast_sse2;
            // Replaces the exact 16-wide diagonal stored a few lines above, which therefore
            // remains only in bitexact mode.
            c->sad_hpel[0][3] = kr_cmp_sad_16_hv_fast_sse2;
        }
    }
    if (cpu & NX_CPU_FLAG_SSSE3) {
        c->nsse[0] = kr_cmp_nsse_16_ssse3;
        c->nsse[1] = kr_cmp_nsse_8_ssse3;
        // The sum and the two Hadamard scores equal those of the SSE2 versions; only the way the
        // magnitude is computed changes.
        c->sum_abs_coeffs = kr_sum_abs_coeffs_ssse3;
        c->satd[0] = kr_cmp_satd_16_ssse3;
        c->satd[1] = kr_cmp_satd_8x8_ssse3;
    }
}
