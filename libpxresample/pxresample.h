// The resampler's public entry points.
#pragma once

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
// The map (one entry per used input channel) is copied into the context.
int pxr_set_channel_mapping(PXResampler *s, const int *channel_map);
