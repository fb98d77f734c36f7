// The portable vertical filters of 8-bit source rows (the vertical-first
// order's first pass): into a 14- or 15-bit line, or straight into 8-bit
// samples where no horizontal pass follows.
#include "libpxscale/pxscale_internal.h"
#include "libpxscale/vrows_template.h"

void pxs_vscale_rows_8(int16_t *dst, int w, const uint8_t *const *rows, const int16_t *coeffs,
                       int n, int shift, int max)
{
    vrows_8_span(dst, 0, w, rows, coeffs, n, shift, max);
}

void pxs_vscale_rows_8_to_8(uint8_t *dst, int w, const uint8_t *const *rows,
                            const int16_t *coeffs, int n)
{
    vrows_8_span(dst, 0, w, rows, coeffs, n, 12, 255);
}
