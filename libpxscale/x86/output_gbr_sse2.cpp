// SSE2 planar GBR(A) writers: 32-bit multiplies from unsigned 64-bit ones, eight
// samples a step.
#include "libpxscale/x86/output_gbr_kernels.h"

#define PXS_LV LV128
#define PXS_LVL sse2

PXS_X86_GBR_OUT(PXS_DEF_WRITE_GBR)
