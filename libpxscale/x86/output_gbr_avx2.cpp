// AVX2 planar GBR(A) writers: sixteen samples a step.
#include "libpxscale/x86/output_gbr_kernels.h"

#define PXS_LV LV256
#define PXS_LVL avx2

PXS_X86_GBR_OUT(PXS_DEF_WRITE_GBR)
