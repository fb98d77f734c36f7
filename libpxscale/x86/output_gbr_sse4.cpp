// SSE4.1 planar GBR(A) writers: direct 32-bit multiplies and bounds.
#include "libpxscale/x86/output_gbr_kernels.h"

#define PXS_LV LV128
#define PXS_LVL sse4

PXS_X86_GBR_OUT(PXS_DEF_WRITE_GBR)
