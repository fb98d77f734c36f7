// SSSE3 horizontal scalers.
#include "libpxscale/x86/hscale_kernels.h"

PXS_HSCALE_DEPTHS(15, ssse3, kSsse3)
PXS_HSCALE_DEPTHS(19, ssse3, kSsse3)
