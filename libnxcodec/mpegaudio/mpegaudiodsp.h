// MPEG audio signal processing: the polyphase synthesis filter bank (DCT32
// and windowing) and the layer III long-block IMDCT, in fixed point (23
// fractional bits, 16-bit output) and in float, with their window tables.
#pragma once

#include <cstddef>
#include <cstdint>

struct KRMPAudioDSPFuncs {
    void (*window_float)(float *synth_buf, const float *window, int *round_carry, float *out,
                         ptrdiff_t stride);
    void (*window_fixed)(int32_t *synth_buf, const int32_t *window, int *round_carry,
                         int16_t *out, ptrdiff_t stride);
    void (*synth_dct_float)(float *out, const float *in);
    void (*synth_dct_fixed)(int32_t *out, const int32_t *in);
    void (*long_imdct_float)(float *out, float *overlap, float *spectrum, int count,
                             int mixed_block_flag, int block_type);
    void (*long_imdct_fixed)(int32_t *out, int32_t *overlap, int32_t *spectrum, int count,
                             int mixed_block_flag, int block_type);
};

// Synthesis windows: D[0..256] of the standard times 65536 (float: times
// 2^-39 of that), mirrored to 512 entries, then reordered copies for the
// vector windowing at 512..767.
extern int32_t kr_mpa_synthesis_window_fixed[768];
extern float kr_mpa_synthesis_window_float[768];
// IMDCT windows by block type 0..3, then the same with odd entries negated
// (odd subbands); the IMDCT's last 1/cos factors and the value scale are
// folded in.
extern int32_t kr_mpa_mdct_window_fixed[8][40];
extern float kr_mpa_mdct_window_float[8][40];
// Four lanes of float windows side by side for the x86 four-subband
// kernels: [first group of a mixed block][block type][4 x 40].
extern float kr_mpa_mdct_window_x4[2][4][160];
// The same of the fixed-point windows, for the x86 fixed-point kernels.
extern int32_t kr_mpa_mdct_window_fixed_x4[2][4][160];

void kr_mpa_init_synth_window_fixed();
void kr_mpa_init_synth_window_float();
void kr_mpa_init_mdct_windows();

// Fills every slot with the portable version, then lets the x86 set-up
// replace what the CPU runs faster.
void kr_mpa_dsp_setup(KRMPAudioDSPFuncs *dsp);
void kr_mpa_dsp_setup_x86(KRMPAudioDSPFuncs *dsp);

// One synthesis step: 32 subband samples in, 32 output samples at out with
// the given stride; *offset steps down by 32 through the 512-entry ring.
void kr_mpa_synth_fixed(const KRMPAudioDSPFuncs *dsp, int32_t *synth_buf, int *offset,
                        const int32_t *window, int *round_carry, int16_t *out, ptrdiff_t stride,
                        const int32_t *samples);
void kr_mpa_synth_float(const KRMPAudioDSPFuncs *dsp, float *synth_buf, int *offset,
                        const float *window, int *round_carry, float *out, ptrdiff_t stride,
                        const float *samples);

// The portable members.
void kr_mpa_window_fixed(int32_t *synth_buf, const int32_t *window, int *round_carry,
                         int16_t *out, ptrdiff_t stride);
void kr_mpa_window_float(float *synth_buf, const float *window, int *round_carry, float *out,
                         ptrdiff_t stride);
void kr_mpa_dct32_fixed(int32_t *out, const int32_t *in);
void kr_mpa_dct32_float(float *out, const float *in);
void kr_mpa_imdct36_blocks_fixed(int32_t *out, int32_t *overlap, int32_t *spectrum, int count,
                                 int mixed_block_flag, int block_type);
void kr_mpa_imdct36_blocks_float(float *out, float *overlap, float *spectrum, int count,
                                 int mixed_block_flag, int block_type);
