// Portable ALAC unmixing and extra-bit merging.
#include "libnxcodec/alac/alacdsp.h"

namespace {

void unmix_stereo(int32_t *buffer[2], int len, int shift, int weight)
{
    int32_t *ch0 = buffer[0];
    int32_t *ch1 = buffer[1];
    for (int i = 0; i < len; i++) {
        // The product wraps in 32 bits; the shift stays arithmetic.
        const int32_t prod = (int32_t)((uint32_t)weight * (uint32_t)ch1[i]);
        // ch1 is overwritten last because both results need its old value. With ch0 = 10, ch1 = 4,
        // weight 1 and shift 1, a is 10 - 2 = 8, giving ch0 = 12 and ch1 = 8.
        const uint32_t a = (uint32_t)ch0[i] - (uint32_t)(prod >> shift);
        ch0[i] = (int32_t)((uint32_t)ch1[i] + a);
        ch1[i] = (int32_t)a;
    }
}

template <int Channels>
void merge_extra_bits(int32_t *buffer[2], int32_t *extra[2], int extra_bits, int, int len)
{
    for (int c = 0; c < Channels; c++)
        for (int i = 0; i < len; i++)
            buffer[c][i] =
                (int32_t)(((uint32_t)buffer[c][i] << extra_bits) | (uint32_t)extra[c][i]);
}

} // namespace

void kr_alacdsp_setup(KRALACDSPFuncs *c)
{
    // The portable versions go in first; the x86 setup then replaces just those members the CPU
    // supports, so no pointer stays unset.
    c->unmix_stereo = unmix_stereo;
    c->merge_extra_bits_mono = merge_extra_bits<1>;
    c->merge_extra_bits_stereo = merge_extra_bits<2>;
    kr_alacdsp_setup_x86(c);
}
