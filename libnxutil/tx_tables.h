// Constant tables of the single-precision transforms: quarter-wave cosine
// tables per power of two and the odd-length butterfly constants. Filled
// on first need by kr_tx_init_tabs_float, read-only afterwards.
#pragma once

#include <cstdint>

extern float kr_tx_cos_8_float[8 / 4 + 1];
extern float kr_tx_cos_16_float[16 / 4 + 1];
extern float kr_tx_cos_32_float[32 / 4 + 1];
extern float kr_tx_cos_64_float[64 / 4 + 1];
extern float kr_tx_cos_128_float[128 / 4 + 1];
extern float kr_tx_cos_256_float[256 / 4 + 1];
extern float kr_tx_cos_512_float[512 / 4 + 1];
extern float kr_tx_cos_1024_float[1024 / 4 + 1];
extern float kr_tx_cos_2048_float[2048 / 4 + 1];
extern float kr_tx_cos_4096_float[4096 / 4 + 1];
extern float kr_tx_cos_8192_float[8192 / 4 + 1];
extern float kr_tx_cos_16384_float[16384 / 4 + 1];
extern float kr_tx_cos_32768_float[32768 / 4 + 1];
extern float kr_tx_cos_65536_float[65536 / 4 + 1];
extern float kr_tx_cos_131072_float[131072 / 4 + 1];

extern float kr_tx_tab_fft5_fft3_float[12];
extern float kr_tx_tab_fft7_float[6];
extern float kr_tx_tab_fft9_float[8];

// The cosine tables by log2(N) - 3.
extern float *const kr_tx_cos_tabs_float[15];

// The cosine table of a power of two n from 8 to 131072, else null.
const float *kr_tx_cos_tab_float(int n);

// Makes every table a transform of this length reads ready. The length's
// odd part must be 1, 3, 5, 7, 9 or 15 and its power-of-two part at most
// 131072 for all of them to exist.
void kr_tx_init_tabs_float(int len);

// The double and Q31 twins: cosine tables of 8 << i (N/4 + 1 entries,
// the last one 0) and the 3/5-, 7- and 9-point butterfly constants.
extern double *const kr_tx_cos_tables_double[15];
extern int32_t *const kr_tx_cos_tables_int32[15];
extern double kr_tx_consts_35_double[12];
extern double kr_tx_consts_7_double[6];
extern double kr_tx_consts_9_double[8];
extern int32_t kr_tx_consts_35_int32[12];
extern int32_t kr_tx_consts_7_int32[6];
extern int32_t kr_tx_consts_9_int32[8];

void kr_tx_init_tabs_double(int len);
void kr_tx_init_tabs_int32(int len);

// Q31 value of x: x * 2^31 rounded through single precision, then to the
// nearest integer, clipped to the int32 range.
int32_t kr_tx_q31(double x);
