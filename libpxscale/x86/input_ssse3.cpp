// SSSE3 input readers of 24-bit RGB: one byte shuffle forms each pair
// register.
#include "libpxscale/x86/input_kernels.h"

#define PXS_LV LV128
#define PXS_LVL ssse3

PXS_X86_RGB24(PXS_DEF_RGB24)
