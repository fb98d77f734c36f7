// Tables shared by the AAC decoder and encoder: band layouts per frame
// length and sampling index, Huffman codebooks, gain and power tables and
// the windows of the filter banks. Constant tables are literal data; the
// computed ones are filled by the once-only initialisations below and
// read-only afterwards.
#pragma once

#include <cstdint>

// Band start offsets by sampling index (16 slots, null where the frame
// length has no table); each array starts at 0 and ends with the length.
extern const uint16_t *const kr_aac_band_offsets_1024[16];
extern const uint16_t *const kr_aac_band_offsets_960[16];
extern const uint16_t *const kr_aac_band_offsets_768[16];
extern const uint16_t *const kr_aac_band_offsets_512[16];
extern const uint16_t *const kr_aac_band_offsets_480[16];
extern const uint16_t *const kr_aac_band_offsets_128[16];
extern const uint16_t *const kr_aac_band_offsets_120[16];
extern const uint16_t *const kr_aac_band_offsets_96[16];

// Band widths for the encoder, by sampling index.
extern const uint8_t *const kr_aac_band_widths_1024[16];
extern const uint8_t *const kr_aac_band_widths_128[16];

// Band counts by sampling index 0..12 (0: no table); the 128 counts also
// serve 120-line windows.
extern const uint8_t kr_aac_band_count_1024[13];
extern const uint8_t kr_aac_band_count_960[13];
extern const uint8_t kr_aac_band_count_768[13];
extern const uint8_t kr_aac_band_count_512[13];
extern const uint8_t kr_aac_band_count_480[13];
extern const uint8_t kr_aac_band_count_128[13];
extern const uint8_t kr_aac_band_count_96[13];

// Highest band a TNS filter may reach, by sampling index.
extern const uint8_t kr_aac_tns_band_limit_1024[13];
extern const uint8_t kr_aac_tns_band_limit_128[13];
extern const uint8_t kr_aac_tns_band_limit_512[13];
extern const uint8_t kr_aac_tns_band_limit_480[13];
extern const uint8_t kr_aac_tns_band_limit_usac_1024[13];
extern const uint8_t kr_aac_tns_band_limit_usac_128[13];

// Main-profile prediction band limit by sampling index.
extern const uint8_t kr_aac_predictor_band_limit[13];

// What distinguishes the spectral codebooks 1..11 (slot book - 1; slot 11
// is zero). One table drives the decoder's readers and the quantisers.
struct KRAACCodebookTraits {
    uint8_t dim;      // values per codeword: 4 (quads) or 2 (pairs)
    uint8_t is_signed; // values carry their sign in the codeword
    uint8_t modulo;   // digits per value
    uint8_t max_value; // largest magnitude (16 for book 11 means escape)
    uint8_t escape;   // escape codes follow value 16
};

inline constexpr KRAACCodebookTraits kr_aac_codebook_traits[12] = {
    {4, 1, 3, 1, 0},   {4, 1, 3, 1, 0},   {4, 0, 3, 2, 0},   {4, 0, 3, 2, 0},
    {2, 1, 9, 4, 0},   {2, 1, 9, 4, 0},   {2, 0, 8, 7, 0},   {2, 0, 8, 7, 0},
    {2, 0, 13, 12, 0}, {2, 0, 13, 12, 0}, {2, 0, 17, 16, 1}, {0, 0, 0, 0, 0},
};

extern const uint16_t kr_aac_spectrum_book_sizes[11];
// Slots 0..10 for books 1..11, slot 11 null.
extern const uint16_t *const kr_aac_spectrum_codewords[12];
extern const uint8_t *const kr_aac_spectrum_code_lengths[12];
// Packed symbol word per codebook entry (see the spectral reader).
extern const uint16_t *const kr_aac_spectrum_symbols[12];
// Dequantised value per digit.
extern const float *const kr_aac_spectrum_values[12];

// Scalefactor codebook, index = difference + 60.
extern const uint32_t kr_aac_sf_codewords[121];
extern const uint8_t kr_aac_sf_code_lengths[121];

// Computed tables.
extern float kr_aac_sf_gain_tab[428];   // 2^((i - 200) / 4)
extern float kr_aac_sf_gain34_tab[428]; // 2^(3 (i - 200) / 16)
extern float kr_aac_pow43_tab[8192];    // i^(4/3)
extern float kr_aac_kbd_window_1024[1024];
extern float kr_aac_kbd_window_128[128];
extern float kr_aac_kbd_window_960[960];
extern float kr_aac_kbd_window_120[120];
extern float kr_aac_kbd_window_768[768];
extern float kr_aac_kbd_window_96[96];
extern float kr_sine_window_960[960];
extern float kr_sine_window_120[120];
extern float kr_sine_window_480[480];
extern float kr_sine_window_768[768];
extern float kr_sine_window_96[96];

// AAC-ELD low-delay synthesis windows of 4N coefficients (N = 512, 480),
// w[0 .. 4N - 1] as the synthesis reads them.
extern const float kr_aac_eld_synthesis_window_512[2048];
extern const float kr_aac_eld_synthesis_window_480[1920];

// Gain tables, KBD 1024/128 and sine 1024/128, once per process.
void kr_aac_shared_tables_init_once();
void kr_aac_pow43_init();
// The decoder's once-only set-up: cube roots, every window the decoder
// reads, then the shared tables.
void kr_aac_dec_tables_init();

// The noise generator of perceptual noise substitution.
inline uint32_t kr_aac_noise_next(uint32_t state)
{
    return state * 1664525u + 1013904223u;
}

// Step-up from reflection coefficients k[0..order-1] to the direct-form
// coefficients a[0..order-1] of the TNS filters (r = -k[m]).
inline void kr_aac_lpc_from_reflection(float *a, const float *k, int order)
{
    for (int m = 0; m < order; m++) {
        const float r = -k[m];
        a[m] = r;
        for (int i = 0; i < (m + 1) / 2; i++) {
            const float f0 = a[i];
            const float b0 = a[m - 1 - i];
            a[i] = f0 + r * b0;
            a[m - 1 - i] = b0 + r * f0;
        }
    }
}
