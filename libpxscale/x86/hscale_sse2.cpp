// SSE2 horizontal scalers.
#include "libpxscale/x86/hscale_kernels.h"

PXS_HSCALE_DEPTHS(15, sse2, kSse2)
PXS_HSCALE_DEPTHS(19, sse2, kSse2)
