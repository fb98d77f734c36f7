// AVX2 input readers: packed RGB and planar GBR(A), sixteen pixels a step,
// each 128-bit lane holding eight consecutive ones.
#include "libpxscale/x86/input_kernels.h"

#define PXS_LV LV256
#define PXS_LVL avx2

PXS_X86_RGB24(PXS_DEF_RGB24)
PXS_X86_RGB32(PXS_DEF_RGB32)
PXS_X86_GBR_INT(PXS_DEF_PLANAR_LC)
PXS_X86_GBR_FLOAT(PXS_DEF_PLANAR_LC)
PXS_X86_GBRA_INT(PXS_DEF_PLANAR_ALPHA)
PXS_X86_GBRA_FLOAT(PXS_DEF_PLANAR_ALPHA)
