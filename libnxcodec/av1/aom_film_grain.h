// AV1 film grain: the AFGS1 parameter sets that decoders read from ITU-T
// T.35 messages, and grain synthesis onto decoded frames.
#pragma once

#include <array>
#include <cstdint>

#include "libnxutil/film_grain_params.h"

struct NXBufferRef;
struct NXFrame;

// The AFGS1 state of a decoder: the enable bit of the last message and
// one reference-counted NXFilmGrainParams buffer per set index.
struct KRAOMFilmGrainSets {
    int enable;
    NXBufferRef *sets[8];
};

// Parses one AFGS1 message (the bytes after the four T.35 header bytes).
int kr_aom_parse_film_grain_sets(KRAOMFilmGrainSets *s, const uint8_t *payload, uint32_t size);
// Adds every stored set to the frame as "Film grain parameters" side data.
int kr_aom_film_grain_attach(const KRAOMFilmGrainSets *s, NXFrame *frame);
void kr_aom_film_grain_sets_clear(KRAOMFilmGrainSets *s);

// Grain material (sizes in entries).
#define KR_AOM_GRAIN_W 82
#define KR_AOM_GRAIN_H 73

// Advances the 16-bit register one step and returns an n-bit number.
int kr_aom_grain_random(unsigned *reg, int n);
// The Gaussian sequence of the film-grain model, 12-bit precision.
extern const std::array<int16_t, 2048> kr_aom_gaussian_sequence;

// Templates hold int8_t entries at depth 8 and int16_t above.
void kr_aom_make_luma_grain(void *grain, const NXFilmGrainParams *params, int depth);
void kr_aom_make_chroma_grain(void *grain, const void *luma_grain,
                              const NXFilmGrainParams *params, int plane, int sx, int sy,
                              int depth);
void kr_aom_make_scaling_lut(const uint8_t (*points)[2], int count, uint8_t *table, int depth);

// Writes in + grain into out (same format, size and line sizes). Returns
// 0, or the invalid-data code for a format without grain synthesis and
// the invalid-argument code for mismatched frames or out-of-range
// parameters.
int kr_aom_apply_film_grain(NXFrame *out, const NXFrame *in, const NXFilmGrainParams *params);
