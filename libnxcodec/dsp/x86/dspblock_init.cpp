// Chooses the x86 members of the block, byte-swap and pixel-block tables;
// built at the baseline level.
#include "libnxcodec/dsp/blockdsp.h"
#include "libnxcodec/dsp/bswapdsp.h"
#include "libnxcodec/dsp/pixblockdsp.h"
#include "libnxcodec/dsp/x86/dspblock_x86.h"
#include "libnxutil/cpu.h"

// Replaces table entries according to the CPU flags, testing the instruction sets from oldest to
// newest so that the last match wins. Entries with no matching flag keep what the caller put
// there.
void kr_blockdsp_setup_x86(KRBlockDSPFuncs *c)
{
    const int flags = nx_get_cpu_flags();
    if (flags & NX_CPU_FLAG_SSE) {
        c->zero_block = kr_zero_block_sse;
        c->zero_six_blocks = kr_zero_six_blocks_sse;
    }
    if (flags & NX_CPU_FLAG_SSE2) {
        c->fill_rows_16 = kr_fill_rows_16_sse2;
        c->fill_rows_8 = kr_fill_rows_8_sse2;
    }
    if ((flags & NX_CPU_FLAG_AVX) && !(flags & NX_CPU_FLAG_AVXSLOW)) {
        c->zero_block = kr_zero_block_avx;
        c->zero_six_blocks = kr_zero_six_blocks_avx;
    }
    // Needs no AVXSLOW test, unlike the clears above: the shared fill stores at most 16 bytes at a
    // time.
    if (flags & NX_CPU_FLAG_AVX2) {
        c->fill_rows_16 = kr_fill_rows_16_avx2;
        c->fill_rows_8 = kr_fill_rows_8_avx2;
    }
}

void kr_bswapdsp_setup_x86(KRBswapDSPFuncs *c)
{
    const int flags = nx_get_cpu_flags();
    if (flags & NX_CPU_FLAG_SSE2)
        c->swap32_buffer = kr_swap32_buffer_sse2;
    if (flags & NX_CPU_FLAG_SSSE3)
        c->swap32_buffer = kr_swap32_buffer_ssse3;
    // This swap does use 32-byte vectors, so AVXSLOW CPUs stay with the SSSE3 or SSE2 choice.
    if ((flags & NX_CPU_FLAG_AVX2) && !(flags & NX_CPU_FLAG_AVXSLOW))
        c->swap32_buffer = kr_swap32_buffer_avx2;
}

void kr_pixblockdsp_setup_x86(KRPixblockDSPFuncs *c, int high)
{
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSE2))
        return;
    // The fetch widens 8-bit samples, so it is left alone when high is set; the difference is
    // replaced either way.
    if (!high) {
        c->fetch_block = kr_fetch_block_8_sse2;
        // One function fills both entries because its pixel loads accept any address.
        c->fetch_block_unaligned = kr_fetch_block_8_sse2;
    }
    c->diff_block = kr_diff_block_8_sse2;
    c->diff_block_unaligned = kr_diff_block_8_sse2;
}
