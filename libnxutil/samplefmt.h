// Audio sample formats: the id table, packed/planar conversion and the
// helpers that size, lay out, allocate, copy and silence sample buffers.
#pragma once

#include <cstdint>

// The values index a table in samplefmt.cpp, so a new format goes before NX_SAMPLE_FMT_NB with a
// row at the same position there.
enum NXSampleFormat : int {
    NX_SAMPLE_FMT_NONE = -1,
    NX_SAMPLE_FMT_U8,
    NX_SAMPLE_FMT_S16,
    NX_SAMPLE_FMT_S32,
    NX_SAMPLE_FMT_FLT,
    NX_SAMPLE_FMT_DBL,
    NX_SAMPLE_FMT_U8P,
    NX_SAMPLE_FMT_S16P,
    NX_SAMPLE_FMT_S32P,
    NX_SAMPLE_FMT_FLTP,
    NX_SAMPLE_FMT_DBLP,
    NX_SAMPLE_FMT_S64,
    NX_SAMPLE_FMT_S64P,
    NX_SAMPLE_FMT_NB,
};

// Null for an id outside the table; the string is static and must not be freed.
const char *nx_get_sample_fmt_name(NXSampleFormat sample_fmt);
NXSampleFormat nx_get_sample_fmt(const char *name);
NXSampleFormat nx_get_alt_sample_fmt(NXSampleFormat sample_fmt, int planar);
NXSampleFormat nx_get_packed_sample_fmt(NXSampleFormat sample_fmt);
NXSampleFormat nx_get_planar_sample_fmt(NXSampleFormat sample_fmt);
char *nx_get_sample_fmt_string(char *buf, int buf_size, NXSampleFormat sample_fmt);
// Zero for an invalid id, which also makes this a validity test.
int nx_get_bytes_per_sample(NXSampleFormat sample_fmt);
int nx_sample_fmt_is_planar(NXSampleFormat sample_fmt);

// align 0 picks a default (sample count rounded up to 32); otherwise align
// must be a positive power of two.
int nx_samples_get_buffer_size(int *linesize, int nb_channels, int nb_samples,
                               NXSampleFormat sample_fmt, int align);
// The plane pointers refer into buf without copying, so buf must outlive them. Returns the buffer
// size or a negative error.
int nx_samples_fill_arrays(uint8_t **audio_data, int *linesize, const uint8_t *buf,
                           int nb_channels, int nb_samples,
                           NXSampleFormat sample_fmt, int align);
// Returns the buffer size or a negative error; the caller supplies the array of plane pointers.
int nx_samples_alloc(uint8_t **audio_data, int *linesize, int nb_channels,
                     int nb_samples, NXSampleFormat sample_fmt, int align);
int nx_samples_alloc_array_and_samples(uint8_t ***audio_data, int *linesize,
                                       int nb_channels, int nb_samples,
                                       NXSampleFormat sample_fmt, int align);
// Offsets and nb_samples count sample positions per channel, not bytes. Source and destination may
// overlap.
int nx_samples_copy(uint8_t *const *dst, uint8_t *const *src, int dst_offset,
                    int src_offset, int nb_samples, int nb_channels,
                    NXSampleFormat sample_fmt);
// Returns 0, or NXERROR(EINVAL) for an invalid format or a negative offset or count.
int nx_samples_set_silence(uint8_t *const *audio_data, int offset, int nb_samples,
                           int nb_channels, NXSampleFormat sample_fmt);
