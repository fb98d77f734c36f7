// The AVX2 8-bit kernel tables: blocks of 32 and of 64 bytes.
#define PXS_X86_VEC_BYTES 32
#include "libpxscale/x86/ops_x86_kernels_u8.h"

#include "libnxutil/cpu.h"

PXS_X86_U8_TABLE(pxs_ops_x86_u8_avx2_32, NX_CPU_FLAG_AVX2, 32);
PXS_X86_U8_TABLE(pxs_ops_x86_u8_avx2_64, NX_CPU_FLAG_AVX2, 64);

void pxs_ops_x86_u8_avx2_fill()
{
    pxs_ops_x86_u8_avx2_32_fill();
    pxs_ops_x86_u8_avx2_64_fill();
}

void pxs_ops_x86_run_block_avx2(PXX86Block *b, PXOpKernel kernel, const PXOpPriv *priv)
{
    x86_run_block(b, kernel, priv);
}
