// AVX simple IDCT members: the SSE2 sequences in the three-operand encoding.
#include "libnxcodec/dsp/x86/idctdsp_x86.h"
#include "libnxcodec/dsp/x86/simple_idct_x86_template.h"

// Instantiates the shared IDCT templates at 8, 10 and 12 bits under AVX names, with the same calls
// as the SSE2 members, so kr_idctdsp_setup_x86 can swap one set for the other when the CPU reports
// AVX. Only the 8-bit depth has an add form.
void kr_simple_idct_8_avx(int16_t *block)
{
    idct_x86_inplace<8>(block);
}
void kr_simple_idct_put_8_avx(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    idct_x86_put<8>(dest, line_size, block);
}
void kr_simple_idct_add_8_avx(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    idct_x86_add8(dest, line_size, block);
}
void kr_simple_idct_10_avx(int16_t *block)
{
    idct_x86_inplace<10>(block);
}
void kr_simple_idct_put_10_avx(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    idct_x86_put<10>(dest, line_size, block);
}
void kr_simple_idct_12_avx(int16_t *block)
{
    idct_x86_inplace<12>(block);
}
void kr_simple_idct_put_12_avx(uint8_t *dest, ptrdiff_t line_size, int16_t *block)
{
    idct_x86_put<12>(dest, line_size, block);
}

