// The resampler's public entry points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/channel_layout.h"
#include "libnxutil/samplefmt.h"

struct NXClass;
struct PXResampler;

// The resampler class ("PXResampler").
const NXClass *pxr_get_class(void);
unsigned pxr_version(void);
const char *pxr_configuration(void);
const char *pxr_license(void);

// A context with every option at its default, or null.
PXResampler *pxr_alloc_context(void);
// Allocates (when *ps is null) and sets the six format options; on failure
// frees the context and nulls *ps.
int pxr_alloc_set_options(PXResampler **ps, const NXChannelLayout *out_ch_layout,
                          NXSampleFormat out_sample_fmt, int out_sample_rate,
                          const NXChannelLayout *in_ch_layout, NXSampleFormat in_sample_fmt,
                          int in_sample_rate, int log_offset, void *log_ctx);
void pxr_free_context(PXResampler **ps);
// Releases what initialisation built; the options stay.
void pxr_clear_context(PXResampler *s);
// Validates the options and builds the conversion chain; may be called
// again with changed options.
int pxr_init_context(PXResampler *s);
int pxr_is_initialized(const PXResampler *s);
void pxr_close_context(PXResampler *s);

// Converts up to in_count input samples per channel into at most out_count
// output samples; null input flushes, null output only buffers or drops.
// Returns the samples per channel written, or a negative error.
int pxr_convert(PXResampler *s, uint8_t **out, int out_count, const uint8_t **in, int in_count);
int pxr_drop_output(PXResampler *s, int count);
int pxr_inject_silence(PXResampler *s, int count);
// The buffered input in units of 1/base seconds.
int64_t pxr_get_delay(PXResampler *s, int64_t base);
int pxr_get_out_samples(PXResampler *s, int in_samples);
int pxr_set_compensation(PXResampler *s, int sample_delta, int compensation_distance);
// The timestamp of the next output sample, in 1/(in rate x out rate) units.
int64_t pxr_next_pts(PXResampler *s, int64_t pts);

// A custom matrix (outputs x inputs, `stride` apart), set before
// initialisation.
int pxr_set_matrix(PXResampler *s, const double *matrix, int stride);
// The default mixing matrix between two layouts into matrix[o * stride + i];
// the caller zeroes it first.
int pxr_build_matrix(const NXChannelLayout *in_layout, const NXChannelLayout *out_layout,
                     double center_mix_level, double surround_mix_level, double lfe_mix_level,
                     double maxval, double rematrix_volume, double *matrix, ptrdiff_t stride,
                     int matrix_encoding, void *log_context);

// The map (one entry per used input channel) is copied into the context.
int pxr_set_channel_mapping(PXResampler *s, const int *channel_map);
