// x86 kernels of the LPC analysis (same contracts as the portable slots).
#pragma once

#include <cstddef>
#include <cstdint>

// Every lag summed over the whole block in two lanes (even and odd
// samples): reads up to lag values before data and, for an odd len, the
// one just past it, which must be zero. Writes nothing for lag <= 0.
void kr_lpc_compute_autocorr_sse2(const double *data, ptrdiff_t len, int lag, double *autoc);
void kr_lpc_apply_window_sse2(const int32_t *data, ptrdiff_t len, double *out);
// 1 - x^2 as one fused multiply-add.
void kr_lpc_apply_window_avx2(const int32_t *data, ptrdiff_t len, double *out);
