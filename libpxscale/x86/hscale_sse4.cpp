// SSE4.1 horizontal scalers of 19-bit lines: a signed minimum for the bound.
#include "libpxscale/x86/hscale_kernels.h"

PXS_HSCALE_DEPTHS(19, sse4, kSse4)
