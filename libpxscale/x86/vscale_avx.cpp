// AVX (128-bit, VEX-encoded) vertical plane writers.
#include "libpxscale/x86/vscale_kernels.h"

PXS_VPLANE_MEMBERS(avx)
