// The AAC encoder's coder table and the layer under it: band quantisers
// that price (and optionally write) one band of one window with a given
// scalefactor and codebook, the band cost cache and the helpers that the
// quantiser searches share.
#pragma once

#include <cstdint>
#include <limits>

#include "libnxcodec/aac/aacenc.h"
#include "libnxcodec/aac/tables.h"

struct NXCodecContext;

// Operations of a coder; slots a coder lacks are null.
struct KRAACCoder {
    void (*choose_scalefactors)(NXCodecContext *avctx, KRAACEncContext *s, KRAACEncChannel *sce,
                                float lambda);
    void (*write_section_data)(KRAACEncContext *s, KRAACEncChannel *sce, int win, int group_len,
                               float lambda);
    void (*quantize_and_write_band)(KRAACEncContext *s, KRBitWriter *pb, const float *in,
                                    float *out, int size, int scale_idx, int cb,
                                    const float lambda, int rtz);
    void (*write_tns_data)(KRAACEncContext *s, KRAACEncChannel *sce);
    void (*apply_tns_filter)(KRAACEncContext *s, KRAACEncChannel *sce);
    void (*set_special_scalefactors)(KRAACEncContext *s, KRAACEncChannel *sce);
    void (*choose_noise_bands)(KRAACEncContext *s, NXCodecContext *avctx, KRAACEncChannel *sce);
    void (*mark_noise_candidates)(KRAACEncContext *s, NXCodecContext *avctx,
                                  KRAACEncChannel *sce);
    void (*choose_tns)(KRAACEncContext *s, KRAACEncChannel *sce);
    void (*choose_mid_side)(KRAACEncContext *s, KRAACEncElement *cpe);
    void (*choose_intensity)(KRAACEncContext *s, NXCodecContext *avctx, KRAACEncElement *cpe);
};

enum KRAACCoderType {
    KR_AAC_CODER_TWOLOOP = 0,
    KR_AAC_CODER_FAST = 1,
    KR_AAC_CODER_NB,
};

// By the "aac_coder" option: two-loop, fast. They share every operation but
// the quantiser search and the TNS decision; the searches, stereo, noise and TNS operations live
// in files of their own.
extern const KRAACCoder kr_aac_coders[KR_AAC_CODER_NB];

// Rounding of the quantisers: standard, and toward zero for windows near
// clipping (escape book only).
#define KR_AAC_ROUND_STANDARD 0.4054f
#define KR_AAC_ROUND_TO_ZERO 0.1054f
// Largest escape magnitude 8191^(4/3); values beyond it clip.
#define KR_AAC_CLIPPED_ESCAPE 165140.0f

// A band quantiser: returns lambda * distortion + bits, or uplim as soon as
// the running cost reaches it (bits_out and energy_out then untouched).
// pb null: price only; out null: no reconstruction; scaled null: the
// |in|^(3/4) are computed into scaled_scratch. size is a multiple of 4, at
// most 96.
typedef float (*KRAACQuantizeBandFunc)(KRAACEncContext *s, KRBitWriter *pb, const float *in,
                                       float *out, const float *scaled, int size, int scale_idx,
                                       int cb, const float lambda, const float uplim,
                                       int *bits_out, float *energy_out);

float kr_aac_quantize_band_zero(KRAACEncContext *s, KRBitWriter *pb, const float *in, float *out,
                                const float *scaled, int size, int scale_idx, int cb,
                                const float lambda, const float uplim, int *bits_out,
                                float *energy_out);
float kr_aac_quantize_band_squad(KRAACEncContext *s, KRBitWriter *pb, const float *in,
                                 float *out, const float *scaled, int size, int scale_idx, int cb,
                                 const float lambda, const float uplim, int *bits_out,
                                 float *energy_out);
float kr_aac_quantize_band_uquad(KRAACEncContext *s, KRBitWriter *pb, const float *in,
                                 float *out, const float *scaled, int size, int scale_idx, int cb,
                                 const float lambda, const float uplim, int *bits_out,
                                 float *energy_out);
float kr_aac_quantize_band_spair(KRAACEncContext *s, KRBitWriter *pb, const float *in,
                                 float *out, const float *scaled, int size, int scale_idx, int cb,
                                 const float lambda, const float uplim, int *bits_out,
                                 float *energy_out);
float kr_aac_quantize_band_upair(KRAACEncContext *s, KRBitWriter *pb, const float *in,
                                 float *out, const float *scaled, int size, int scale_idx, int cb,
                                 const float lambda, const float uplim, int *bits_out,
                                 float *energy_out);
float kr_aac_quantize_band_esc(KRAACEncContext *s, KRBitWriter *pb, const float *in, float *out,
                               const float *scaled, int size, int scale_idx, int cb,
                               const float lambda, const float uplim, int *bits_out,
                               float *energy_out);
float kr_aac_quantize_band_esc_rtz(KRAACEncContext *s, KRBitWriter *pb, const float *in,
                                   float *out, const float *scaled, int size, int scale_idx,
                                   int cb, const float lambda, const float uplim, int *bits_out,
                                   float *energy_out);
float kr_aac_quantize_band_reserved(KRAACEncContext *s, KRBitWriter *pb, const float *in,
                                    float *out, const float *scaled, int size, int scale_idx,
                                    int cb, const float lambda, const float uplim, int *bits_out,
                                    float *energy_out);
// Noise and intensity bands carry no codewords: priced as all-zero bands.
float kr_aac_quantize_band_noise(KRAACEncContext *s, KRBitWriter *pb, const float *in,
                                 float *out, const float *scaled, int size, int scale_idx, int cb,
                                 const float lambda, const float uplim, int *bits_out,
                                 float *energy_out);
float kr_aac_quantize_band_intensity(KRAACEncContext *s, KRBitWriter *pb, const float *in,
                                     float *out, const float *scaled, int size, int scale_idx,
                                     int cb, const float lambda, const float uplim,
                                     int *bits_out, float *energy_out);

// By codebook 0..15; the round-to-zero table differs in entry 11 only.
extern const KRAACQuantizeBandFunc kr_aac_band_quantizers[16];
extern const KRAACQuantizeBandFunc kr_aac_band_quantizers_rtz[16];

// The codebook the searches give a band whose largest quantised magnitude
// is q (0..13; above 13: 11).
extern const uint8_t kr_aac_peak_codebook[14];

// Price of a band with the standard table, no writer and no output.
float kr_aac_quantize_band_cost(KRAACEncContext *s, const float *in, const float *scaled,
                                int size, int scale_idx, int cb, const float lambda,
                                const float uplim, int *bits_out, float *energy_out);
// The spectral bits of a band (as kr_aac_quantize_band_cost gives them with
// the standard rounding) for every codebook first_cb..11 at once, into
// bits[first_cb..11]: books of equal largest value share one quantisation.
// first_cb >= 1; in and scaled as for the kernels.
void kr_aac_band_bits_by_codebook(KRAACEncContext *s, const float *in, const float *scaled,
                                  int size, int scale_idx, int first_cb, int bits[12]);
// Slot 2: quantises one band into pb (uplim infinite).
void kr_aac_quantize_and_write_band(KRAACEncContext *s, KRBitWriter *pb, const float *in,
                                    float *out, int size, int scale_idx, int cb,
                                    const float lambda, int rtz);

// Advances the cache generation once per search; a wrap to 0 clears the
// whole cache and restarts at 1.
void kr_aac_band_cost_cache_next(KRAACEncContext *s);
// The band's price through the cache, keyed by scalefactor, window * 16 +
// band, codebook and rounding (not lambda or uplim: the searches always ask
// with lambda 1 and uplim infinite).
// Inline with the group form below: the searches look up every band on
// every step and mostly hit. A miss prices the band out of line into the
// first of the key's two entries, the one it held moving to the second.
KRAACCostCacheEntry *kr_aac_band_cost_fill(KRAACEncContext *s, KRAACCostCacheEntry *ways,
                                           const float *in, const float *scaled, int size,
                                           int scale_idx, int cb, const float lambda,
                                           const float uplim, int rtz);
inline bool kr_aac_band_cost_entry_holds(const KRAACEncContext *s, const KRAACCostCacheEntry *e,
                                         int cb, int rtz)
{
    return e->generation == s->band_cost_cache_generation && e->codebook == cb &&
           e->round_to_zero == rtz;
}
inline float kr_aac_band_cost_cached(KRAACEncContext *s, int w, int g, const float *in,
                                     const float *scaled, int size, int scale_idx, int cb,
                                     const float lambda, const float uplim, int *bits_out,
                                     float *energy_out, int rtz)
{
    KRAACCostCacheEntry *ways = s->band_cost_cache[scale_idx][w * 16 + g];
    const KRAACCostCacheEntry *e = ways;
    if (!kr_aac_band_cost_entry_holds(s, e, cb, rtz)) {
        e = ways + 1;
        if (!kr_aac_band_cost_entry_holds(s, e, cb, rtz))
            e = kr_aac_band_cost_fill(s, ways, in, scaled, size, scale_idx, cb, lambda, uplim,
                                      rtz);
    }
    if (bits_out)
        *bits_out = e->bits;
    if (energy_out)
        *energy_out = e->energy;
    return e->rd;
}

// The price of band g of the window group starting at window w, over the
// group's windows through the cache (lambda 1, no limit): the distortion
// plus bits; bits and quantised energy summed into the outputs not null.
// scaled holds |x|^(3/4) of the whole channel.
inline float kr_aac_group_band_cost(KRAACEncContext *s, const KRAACEncChannel *sce,
                                    const float *scaled, int w, int g, int scale_idx, int cb,
                                    int *bits_out, float *energy_out)
{
    const KRAACEncICS &ics = sce->ics;
    const int start = w * 128 + ics.swb_offset[g];
    const float inf = std::numeric_limits<float>::infinity();
    float dist = 0.0f, energy = 0.0f;
    int bits = 0;
    for (int w2 = 0; w2 < ics.window_group_length[w]; w2++) {
        int b = 0;
        float e = 0.0f;
        dist += kr_aac_band_cost_cached(s, w + w2, g, sce->spectrum + start + w2 * 128,
                                        scaled + start + w2 * 128, ics.swb_width[g], scale_idx,
                                        cb, 1.0f, inf, &b, &e, 0);
        bits += b;
        energy += e;
    }
    if (bits_out)
        *bits_out = bits;
    if (energy_out)
        *energy_out = energy;
    return dist;
}

// Calls fn(w, g, b, start) for every band g of every window group in coding
// order: w is the group's first window, b = w * 16 + g indexes the group's
// per-band arrays and start is the band's first coefficient in window w.
template <typename Fn> void kr_aac_for_each_group_band(const KRAACEncICS &ics, Fn &&fn)
{
    for (int w = 0; w < ics.num_windows; w += ics.window_group_length[w]) {
        int start = w * 128;
        for (int g = 0; g < ics.num_swb; g++) {
            fn(w, g, w * 16 + g, start);
            start += ics.swb_width[g];
        }
        if (!ics.window_group_length[w])
            break; // a malformed grouping would loop for ever
    }
}

// Largest scaled[w * 128 + i] over w < group_len and i < size.
float kr_aac_group_band_peak(int group_len, int size, const float *scaled);
// Smallest codebook for a peak at a scalefactor; 0 when the band quantises
// to zero. Inline: the searches ask it for every band on every step.
inline int kr_aac_min_codebook_for_peak(float peak, int scale_idx)
{
    const int q = int(peak * kr_aac_sf_gain34_tab[304 - scale_idx] + KR_AAC_ROUND_STANDARD);
    return q <= 13 ? kr_aac_peak_codebook[q] : 11;
}
// next[b]: the coded band after b in coding order (b itself at the end).
void kr_aac_build_next_band_map(const KRAACEncChannel *sce, uint8_t next[128]);
bool kr_aac_sf_gap_allows_removal(const KRAACEncChannel *sce, const uint8_t *next, int prev_sf,
                                  int band);
bool kr_aac_sf_gap_allows_value(const KRAACEncChannel *sce, const uint8_t *next, int prev_sf,
                                int new_sf, int band);
// Side-information bits of a noise band: 9 after a coded band or at the
// start, 5 after another noise candidate.
int kr_aac_noise_band_bits(const KRAACEncChannel *sce, int w, int g);

// Slot 1: codebook sections of one window group by a rate trellis, written
// to s->writer; sets band_codebook and zero_band of the group's bands.
void kr_aac_encode_window_bands_info(KRAACEncContext *s, KRAACEncChannel *sce, int win,
                                     int group_len, const float lambda);
