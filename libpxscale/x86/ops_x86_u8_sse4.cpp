// The SSE4.1 8-bit kernel tables: blocks of 16 and of 32 bytes.
#define PXS_X86_VEC_BYTES 16
#include "libpxscale/x86/ops_x86_kernels_u8.h"

#include "libnxutil/cpu.h"

PXS_X86_U8_TABLE(pxs_ops_x86_u8_sse4_16, NX_CPU_FLAG_SSE4, 16);
PXS_X86_U8_TABLE(pxs_ops_x86_u8_sse4_32, NX_CPU_FLAG_SSE4, 32);

void pxs_ops_x86_u8_sse4_fill()
{
    pxs_ops_x86_u8_sse4_16_fill();
    pxs_ops_x86_u8_sse4_32_fill();
}

void pxs_ops_x86_run_block_sse4(PXX86Block *b, PXOpKernel kernel, const PXOpPriv *priv)
{
    x86_run_block(b, kernel, priv);
}
