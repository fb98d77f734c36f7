// Chooses the x86 filter and linear kernels of the resampling engine; a
// later block replaces an earlier one.
#include "libnxutil/cpu.h"
#include "libpxresample/x86/resample_x86.h"

// Reads the CPU flags once and, by sample format, overwrites the engine's kernel pointers in
// blocks that run from the oldest instruction set to the newest. A block writes just the pointers
// it has a kernel for, so the final set can mix instruction sets. A pointer that no block writes
// keeps its value from before the call, so usable defaults must be in place first.
void pxr_engine_select_kernels_x86(PXResampleEngine *c)
{
    const int flags = nx_get_cpu_flags();
    // Holds back the AVX and FMA3 blocks on a CPU that has them but is marked slow with them; such
    // a CPU keeps the SSE choices there.
    const bool fast_avx = !(flags & NX_CPU_FLAG_AVXSLOW);
    switch (c->sample_fmt) {
    case NX_SAMPLE_FMT_FLTP:
        if (flags & NX_CPU_FLAG_SSE) {
            c->filter_kernel = pxr_resample_filter_float_sse;
            c->linear_kernel = pxr_resample_linear_float_sse;
            // There is no SSE pair kernel, so the pointer is cleared rather than left at a value
            // from before the call.
            c->filter_pair_kernel = nullptr;
            c->filter_table_kernel = pxr_resample_table_float_sse;
        }
        if ((flags & NX_CPU_FLAG_AVX) && fast_avx) {
            c->filter_kernel = pxr_resample_filter_float_avx;
            c->linear_kernel = pxr_resample_linear_float_avx;
            c->filter_pair_kernel = pxr_resample_filter_pair_float_avx;
            c->filter_table_kernel = pxr_resample_table_float_avx;
        }
        // The table pointer is not touched: the table kernels multiply and add without fusing, so
        // the AVX one stays.
        if ((flags & NX_CPU_FLAG_FMA3) && fast_avx) {
            c->filter_kernel = pxr_resample_filter_float_fma3;
            c->linear_kernel = pxr_resample_linear_float_fma3;
            c->filter_pair_kernel = pxr_resample_filter_pair_float_fma3;
        }
        // The single-stream filter and linear kernels stay as chosen above. With all four flags
        // set and AVX not slow, those two are FMA3 while pair and table are AVX-512.
        if (flags & NX_CPU_FLAG_AVX512) {
            c->filter_pair_kernel = pxr_resample_filter_pair_float_avx512;
            c->filter_table_kernel = pxr_resample_table_float_avx512;
        }
        break;
    case NX_SAMPLE_FMT_DBLP:
        if (flags & NX_CPU_FLAG_SSE2) {
            c->filter_kernel = pxr_resample_filter_double_sse2;
            c->linear_kernel = pxr_resample_linear_double_sse2;
            c->filter_pair_kernel = nullptr;
            // Sixteen double lanes do not fit the SSE2 registers: the
            // per-output kernels are the faster choice.
            c->filter_table_kernel = nullptr;
        }
        if ((flags & NX_CPU_FLAG_AVX) && fast_avx) {
            c->filter_kernel = pxr_resample_filter_double_avx;
            c->linear_kernel = pxr_resample_linear_double_avx;
            c->filter_pair_kernel = pxr_resample_filter_pair_double_avx;
            c->filter_table_kernel = pxr_resample_table_double_avx;
        }
        if ((flags & NX_CPU_FLAG_FMA3) && fast_avx) {
            c->filter_kernel = pxr_resample_filter_double_fma3;
            c->linear_kernel = pxr_resample_linear_double_fma3;
            c->filter_pair_kernel = pxr_resample_filter_pair_double_fma3;
        }
        if (flags & NX_CPU_FLAG_AVX512)
            c->filter_table_kernel = pxr_resample_table_double_avx512;
        break;
    case NX_SAMPLE_FMT_S16P:
        // Newer flags change nothing for this format, and its table pointer is never written here.
        if (flags & NX_CPU_FLAG_SSE2) {
            c->filter_kernel = pxr_resample_filter_int16_sse2;
            c->linear_kernel = pxr_resample_linear_int16_sse2;
            c->filter_pair_kernel = nullptr;
        }
        break;
    default:
        break;
    }
}
