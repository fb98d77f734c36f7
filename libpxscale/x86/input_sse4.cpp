// SSE4.1 planar GBR(A) readers: 32-bit multiplies, four pixels a register.
#include "libpxscale/x86/input_kernels.h"

#define PXS_LV LV128
#define PXS_LVL sse4

PXS_X86_GBR_INT(PXS_DEF_PLANAR_LC)
PXS_X86_GBR_FLOAT(PXS_DEF_PLANAR_LC)
PXS_X86_GBRA_FLOAT(PXS_DEF_PLANAR_ALPHA)
