// ALAC decoder DSP: inter-channel unmixing and the merge of the low bits
// that a frame carries verbatim beside the compressed high bits.
#pragma once

#include <cstdint>

// Caller contract, whatever is installed: every buffer 16-byte aligned and
// writable up to the next multiple of 8 samples (at least 8 samples even
// for a length of 0), as the x86 members work 8 samples per step.
struct KRALACDSPFuncs {
    // a = ch0 - ((weight * ch1) >> shift); ch0 = ch1 + a; ch1 = a, in
    // 32-bit wrapping arithmetic.
    void (*unmix_stereo)(int32_t *buffer[2], int len, int shift, int weight);
    // value = (value << extra_bits) | extra, over the first ch buffers.
    void (*merge_extra_bits_mono)(int32_t *buffer[2], int32_t *extra[2], int extra_bits, int ch,
                                  int len);
    void (*merge_extra_bits_stereo)(int32_t *buffer[2], int32_t *extra[2], int extra_bits,
                                    int ch, int len);
};

void kr_alacdsp_setup(KRALACDSPFuncs *c);
void kr_alacdsp_setup_x86(KRALACDSPFuncs *c);
