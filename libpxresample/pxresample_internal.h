// The resampler's shared internal records: the context, the sample buffer
// descriptor every stage uses, the converter and the polyphase engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/channel_layout.h"
#include "libnxutil/log.h"
#include "libnxutil/samplefmt.h"

#define PXR_MAX_CHANNELS 64
// Context flag: resample even when the rates are equal.
#define PXR_FLAG_RESAMPLE 1

struct PXResampler;
struct PXResampleEngine;

// One stage's samples: per-channel pointers into `data` (owned) or into
// caller memory (`data` null).
struct PXAudioBuffer {
    uint8_t *planes[PXR_MAX_CHANNELS];
    uint8_t *data;
    int ch_count;
    int bps;
    int count;   // capacity in samples per channel of `data`
    int planar;
    int fmt;
    // The record that allocated `data`: a plain copy of a descriptor still
    // points at the original, so only the original frees the block.
    const PXAudioBuffer *owner;
};

void pxr_buffer_set_format(PXAudioBuffer *a, NXSampleFormat fmt);
void pxr_buffer_free(PXAudioBuffer *a);
// 1 when reallocated, 0 when the capacity already sufficed, or an error.
int pxr_buffer_realloc(PXAudioBuffer *a, int count);
void pxr_buffer_copy(PXAudioBuffer *out, const PXAudioBuffer *in, int count);
void pxr_buffer_offset(PXAudioBuffer *out, const PXAudioBuffer *in, int count);
void pxr_buffer_fill_planes(PXAudioBuffer *out, uint8_t *const *in_arg);
void pxr_buffer_export_planes(uint8_t **out_arg, const PXAudioBuffer *in);

// ------------------------------------------------------- sample conversion

typedef void (*PXConvertKernel)(uint8_t *po, const uint8_t *pi, int is, int os, uint8_t *end);
typedef void (*PXBulkKernel)(uint8_t *const *out, uint8_t *const *in, int len);

struct PXSampleConverter {
    int channels;
    int in_align_mask;
    int out_align_mask;
    PXConvertKernel convert_kernel;
    PXBulkKernel bulk_kernel;
    const int *channel_map;
    uint8_t silence[8];
};

PXSampleConverter *pxr_converter_alloc(NXSampleFormat out_fmt, NXSampleFormat in_fmt, int channels,
                                       const int *channel_map, int flags);
void pxr_converter_free(PXSampleConverter **ctx);
int pxr_converter_run(PXSampleConverter *ctx, PXAudioBuffer *out, const PXAudioBuffer *in, int len);
void pxr_converter_init_x86(PXSampleConverter *ctx, NXSampleFormat out_fmt, NXSampleFormat in_fmt,
                            int channels);

// ----------------------------------------------------------------- dither

enum {
    PXR_DITHER_NONE = 0,
    PXR_DITHER_RECTANGULAR = 1,
    PXR_DITHER_TRIANGULAR = 2,
    PXR_DITHER_TRIANGULAR_HIGHPASS = 3,
    PXR_DITHER_NS = 64,  // methods above this one shape the noise
    PXR_DITHER_NS_LIPSHITZ = 65,
    PXR_DITHER_NS_F_WEIGHTED = 66,
    PXR_DITHER_NS_MODIFIED_E_WEIGHTED = 67,
    PXR_DITHER_NS_IMPROVED_E_WEIGHTED = 68,
    PXR_DITHER_NS_SHIBATA = 69,
    PXR_DITHER_NS_LOW_SHIBATA = 70,
    PXR_DITHER_NS_HIGH_SHIBATA = 71,
    PXR_DITHER_NB = 72,
};

struct PXDither {
    int method;
    int noise_offset;
    float dither_scale;
    float noise_scale;
    int shaping_taps;
    float lsb_scale;
    float inv_lsb_scale;
    int history_pos;
    float shaping_coeffs[20];
    float error_history[PXR_MAX_CHANNELS][40];
    PXAudioBuffer noise;
    PXAudioBuffer scratch;
    int output_sample_bits;
};

int pxr_dither_init(PXResampler *s, NXSampleFormat out_fmt, NXSampleFormat internal_fmt);
// `count` noise samples into one plane of `noise_fmt`.
int pxr_dither_gen_noise(PXResampler *s, uint8_t *dst, int count, unsigned seed,
                         NXSampleFormat noise_fmt);
void pxr_noise_shaping_s16p(PXResampler *s, PXAudioBuffer *dsts, const PXAudioBuffer *srcs,
                            const PXAudioBuffer *noises, int count);
void pxr_noise_shaping_s32p(PXResampler *s, PXAudioBuffer *dsts, const PXAudioBuffer *srcs,
                            const PXAudioBuffer *noises, int count);
void pxr_noise_shaping_fltp(PXResampler *s, PXAudioBuffer *dsts, const PXAudioBuffer *srcs,
                            const PXAudioBuffer *noises, int count);
void pxr_noise_shaping_dblp(PXResampler *s, PXAudioBuffer *dsts, const PXAudioBuffer *srcs,
                            const PXAudioBuffer *noises, int count);

// ------------------------------------------------------------------ engine

typedef int (*PXFilterKernel)(PXResampleEngine *c, void *dst, const void *src, int n, int update_ctx);
// Two channels through one walk, each row fetched once for both.
typedef int (*PXFilterPairKernel)(PXResampleEngine *c, void *dst0, void *dst1, const void *src0,
                                  const void *src1, int n, int update_ctx);
typedef void (*PXNearestKernel)(void *dst, const void *src, int n, int64_t index, int64_t incr);

// The bank of an exact ratio laid out for computing outputs sixteen at a
// time. The phases repeat after `cycle` outputs, which move the window by
// `cycle_advance` input samples; the cycle is cut into `groups` groups of
// sixteen consecutive outputs (the last one may be short). Column j of a
// group holds, for each of its sixteen outputs, the coefficient that meets
// input sample (group start + j): the tap (j - lane offset) of that
// output's row, or zero outside its window. Each output's even and odd taps
// then fall into the even and odd columns, in tap order, so a group sums
// exactly the terms the filter kernel sums, in the same order.
struct PXResampleTable {
    uint8_t *coeffs;       // groups x span columns of 16 samples
    int32_t *group_start;  // per group: window start of its first output, from the cycle start
    int32_t *lane_offset;  // per group, 16 lanes: window start minus the group's
    int32_t *cycle_pos;    // per phase: its output index in the cycle, -1 when never reached
    int groups;
    int span;              // columns per group
    int lanes_last;        // outputs in the last group
    int cycle;
    int cycle_advance;
    int phases;            // the bank and step the table was built for
    int dst_incr;
};

// Writes n outputs per channel from cycle position `pos` on, the first
// output's window starting at src[ch]; `ch_count` channels.
typedef void (*PXFilterTableKernel)(const PXResampleTable *t, int taps, int pos, uint8_t *const *dst,
                                    uint8_t *const *src, int ch_count, int n);

struct PXResampleEngine {
    uint8_t *bank;
    int taps;
    int taps_alloc;
    int nominal_dst_incr;
    int dst_incr;
    int dst_incr_int;
    int dst_incr_mod;
    int phase_pos;
    int frac;
    int frac_den;
    int comp_distance;
    int phases;
    int linear_interp;
    int filter_type;
    double kaiser_beta;
    double bandwidth;
    int sample_fmt;
    int elem_size;
    int coeff_shift;
    int compensation_phases;
    PXNearestKernel nearest_kernel;
    PXFilterKernel filter_kernel;
    PXFilterKernel linear_kernel;
    // Null where the single-channel filter kernel is the faster choice.
    PXFilterPairKernel filter_pair_kernel;
    // For exact ratios (null otherwise, or when it would be too large).
    PXResampleTable *table;
    PXFilterTableKernel filter_table_kernel;
};

// Linear interpolation between the sums a and b of neighbouring phases,
// a + (b - a) x frac / den with inv_den = 1.0 / den: one term order for
// every kernel, portable and x86, so that levels differ only by how the
// sums themselves were rounded.
inline float pxr_lerp(float a, float b, int frac, double inv_den)
{
    return float((double(b - a) * inv_den) * frac + a);
}

inline double pxr_lerp(double a, double b, int frac, double inv_den)
{
    return ((b - a) * inv_den) * frac + a;
}

struct PXResampleEngineOps {
    PXResampleEngine *(*setup)(PXResampleEngine *c, int out_rate, int in_rate, int filter_size,
                               int phase_shift, int linear, double cutoff, NXSampleFormat format,
                               int filter_type, double kaiser_beta, double precision, int cheby,
                               int exact_rational);
    void (*release)(PXResampleEngine **c);
    int (*resample_channels)(PXResampleEngine *c, PXAudioBuffer *dst, int dst_size,
                             PXAudioBuffer *src, int src_size, int *consumed);
    int (*flush)(PXResampler *s);
    int (*set_compensation)(PXResampleEngine *c, int sample_delta, int compensation_distance);
    int64_t (*get_delay)(PXResampler *s, int64_t base);
    int (*mirror_initial_history)(PXResampleEngine *c, PXAudioBuffer *pending, PXAudioBuffer *in,
                                  int in_count, int *pending_index, int *pending_count);
    int64_t (*max_out_samples)(PXResampler *s, int in_samples);
};

extern const PXResampleEngineOps pxr_engine_ops;

PXResampleEngine *pxr_engine_setup(PXResampleEngine *c, int out_rate, int in_rate, int filter_size,
                                   int phase_shift, int linear, double cutoff,
                                   NXSampleFormat format, int filter_type, double kaiser_beta,
                                   double precision, int cheby, int exact_rational);
void pxr_engine_release(PXResampleEngine **c);
int pxr_engine_resample_channels(PXResampleEngine *c, PXAudioBuffer *dst, int dst_size,
                                 PXAudioBuffer *src, int src_size, int *consumed);
int pxr_engine_flush(PXResampler *s);
int pxr_engine_set_compensation(PXResampleEngine *c, int sample_delta, int compensation_distance);
int64_t pxr_engine_get_delay(PXResampler *s, int64_t base);
int pxr_engine_mirror_initial_history(PXResampleEngine *c, PXAudioBuffer *pending,
                                      PXAudioBuffer *in, int in_count, int *pending_index,
                                      int *pending_count);
int64_t pxr_engine_max_out_samples(PXResampler *s, int in_samples);

// The filter bank (rows 0 .. phases - 1) for the engine's sample type.
int pxr_engine_build_filter(const PXResampleEngine *c, void *bank, int tap_count, int taps_alloc,
                            int phases, int scale, double bandwidth, double kaiser_beta,
                            int filter_type);
// (Re)builds the engine's table for its bank and nominal step, or leaves
// none where the step is inexact or the table would not pay; -12 when out
// of memory (the engine then runs without one).
int pxr_engine_build_table(PXResampleEngine *c);
void pxr_engine_free_table(PXResampleEngine *c);
void pxr_engine_select_kernels(PXResampleEngine *c);
void pxr_engine_select_kernels_x86(PXResampleEngine *c);

// ------------------------------------------------------------------ context

struct PXResampler {
    const NXClass *nx_class;
    int log_level_offset;
    void *log_ctx;
    int in_sample_fmt;
    int internal_fmt;
    int out_sample_fmt;
    NXChannelLayout used_ch_layout;
    NXChannelLayout in_ch_layout;
    NXChannelLayout out_ch_layout;
    int in_sample_rate;
    int out_sample_rate;
    int flags;
    float slev;
    float clev;
    float lfe_mix_level;
    float rematrix_volume;
    float rematrix_maxval;
    int matrix_encoding;
    // Per used input channel, the source channel (negative: silence); points
    // at channel_map_storage once set.
    const int *channel_map;
    int engine;
    NXChannelLayout used_chlayout;
    NXChannelLayout in_chlayout;
    NXChannelLayout out_chlayout;
    int internal_sample_fmt;
    int dither_method;
    PXDither dither;
    int filter_size;
    int phase_shift;
    int linear_interp;
    int exact_rational;
    double cutoff;
    int filter_type;
    double kaiser_beta;
    double precision;
    int cheby;
    float min_comp;
    float min_hard_comp;
    float comp_duration;
    float max_soft_comp;
    float async;
    int64_t first_pts;
    int resample_before_rematrix;
    int need_rematrix;
    int custom_matrix;
    PXAudioBuffer in;
    PXAudioBuffer converted_in;
    PXAudioBuffer midbuf;
    PXAudioBuffer preout;
    PXAudioBuffer out;
    PXAudioBuffer pending;
    PXAudioBuffer silence_buf;
    PXAudioBuffer drop_buf;
    int pending_index;
    int pending_count;
    int input_limited;
    int flushed;
    int64_t out_pts;
    int64_t first_out_pts;
    int drop_output;
    PXSampleConverter *in_converter;
    PXSampleConverter *out_converter;
    PXSampleConverter *full_converter;
    PXResampleEngine *resample;
    const PXResampleEngineOps *engine_ops;
    double matrix[PXR_MAX_CHANNELS][PXR_MAX_CHANNELS];
    union {
        float f;
        int32_t i;
    } matrix_single[PXR_MAX_CHANNELS][PXR_MAX_CHANNELS];
    uint8_t coeff_one[8];
    uint8_t *coeffs;
    uint8_t simd_coeff_one[8];
    uint8_t *simd_coeffs;
    uint8_t mix_inputs[PXR_MAX_CHANNELS][PXR_MAX_CHANNELS + 1];
    void (*mix_one)(void *out, const void *in, void *coeffp, int index, int len);
    void (*mix_one_simd)(void *out, const void *in, void *coeffp, int index, int len);
    void (*mix_two)(void *out, const void *in1, const void *in2, void *coeffp, int index1,
                    int index2, int len);
    void (*mix_two_simd)(void *out, const void *in1, const void *in2, void *coeffp, int index1,
                         int index2, int len);
    void (*mix_any)(uint8_t **out, const uint8_t **in1, void *coeffp, int len);
    // Copy of the caller's channel map: the caller may free its own first.
    int channel_map_storage[PXR_MAX_CHANNELS];
};

int pxr_check_layout(void *logctx, const NXChannelLayout *layout, const char *name);
// The internal sample format chosen when none is set.
NXSampleFormat pxr_pick_internal_fmt(NXSampleFormat in_fmt, NXSampleFormat out_fmt, int in_rate,
                                     int out_rate, int need_rematrix, int flags);
