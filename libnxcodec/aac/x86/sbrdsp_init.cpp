// Chooses the x86 SBR kernels; built at the baseline level.
#include "libnxcodec/aac/sbrdsp.h"
#include "libnxcodec/aac/x86/install_by_cpu.h"
#include "libnxcodec/aac/x86/sbrdsp_x86.h"
#include "libnxutil/cpu.h"

// Fills the SBR function table with SSE, SSE2 and SSE3 kernels according to the CPU flags. A
// member that no executed step assigns keeps the pointer it had on entry. Both the SSE and SSE3
// steps write autocorrelate, so the later write decides which kernel is used.
void kr_sbrdsp_setup_x86(KRSBRDSPFuncs *s)
{
    install_by_cpu(
        nx_get_cpu_flags(),
        NX_CPU_FLAG_SSE,
        [s] {
            s->sum_five_blocks = kr_sbr_sum_five_blocks_sse;
            s->sum_of_squares = kr_sbr_sum_of_squares_sse;
            s->negate_odd_64 = kr_sbr_negate_odd_64_sse;
            s->qmf_post_reorder = kr_sbr_qmf_post_reorder_sse;
            s->qmf_deinterleave_negate = kr_sbr_qmf_deinterleave_negate_sse;
            s->autocorrelate = kr_sbr_autocorrelate_sse;
            s->hf_predict = kr_sbr_hf_predict_sse;
            s->hf_apply_gain = kr_sbr_hf_apply_gain_sse;
        },
        NX_CPU_FLAG_SSE2,
        [s] {
            s->qmf_pre_reorder = kr_sbr_qmf_pre_reorder_sse2;
            s->qmf_deinterleave_butterfly = kr_sbr_qmf_deinterleave_butterfly_sse2;
            // Entry p is the template instance for phase p, so both tables must share the same
            // index.
            for (int p = 0; p < 4; p++)
                s->hf_add_noise[p] = kr_sbr_hf_add_noise_sse2[p];
        },
        NX_CPU_FLAG_SSE3, [s] { s->autocorrelate = kr_sbr_autocorrelate_sse3; });
}
