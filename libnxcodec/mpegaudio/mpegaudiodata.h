// Tables of the MPEG audio decoder: the constants of the standards and the
// process-wide tables computed once when the first decoder opens.
#pragma once

#include <cstdint>

#include "libnxcodec/vlc.h"

// ---- constants of the standards

// Layer III pair Huffman tables as code lengths and symbols (x << 4 | y) in
// code order; kr_mpa_huff_sizes gives the codes of each table.
extern const int8_t kr_mpa_huff_lens[1378];
extern const uint8_t kr_mpa_huff_syms[1378];
extern const uint16_t kr_mpa_huff_sizes[15];
// Count1 table A: codes and lengths by symbol.
extern const uint8_t kr_mpa_quad_codes_a[16];
extern const uint8_t kr_mpa_quad_bits_a[16];

// table_select -> VLC slot (0 = no codes) and linbits.
extern const uint8_t kr_mpa_huff_slot[32];
extern const uint8_t kr_mpa_huff_linbits[32];

// Scale-factor band widths by rate_index: 22 long bands, 13 short bands.
extern const uint8_t kr_mpa_long_band_width[9][22];
extern const uint8_t kr_mpa_short_band_width[9][13];
extern const uint8_t kr_mpa_pretab[2][22];
// MPEG-1 scalefac_compress -> slen1, slen2.
extern const uint8_t kr_mpa_slen[2][16];
// LSF scale-factor counts per [class][long, short, mixed][group].
extern const uint8_t kr_mpa_lsf_nsf[6][3][4];

// Layers I and II.
struct KRMPAQuantClass {
    int32_t levels;
    int8_t bits; // negative: three samples grouped in -bits bits
};
extern const KRMPAQuantClass kr_mpa_quant_classes[17];
extern const int32_t kr_mpa_l2_group_mult[3][3];
extern const uint8_t *const kr_mpa_l2_alloc_tables[5];
extern const uint8_t kr_mpa_l2_sblimit[5];

// ---- computed once (kr_mp3_init_tables, kr_mpa_init_common_tables)

extern int32_t kr_mpa_l1_scale_mult[15][3];
extern uint32_t kr_mpa_expval_fixed[512][16];
extern uint32_t kr_mpa_exp_fixed[512];
extern int32_t kr_mpa_is_lsf[2][2][16];
extern uint16_t kr_mpa_sf_modshift[64];
extern KRVLC kr_mpa_pair_vlc[16];
extern KRVLC kr_mpa_quad_vlc[2];
extern uint16_t kr_mpa_long_band_start[9][23];
extern uint16_t kr_mpa_l2_group_3[64];
extern uint16_t kr_mpa_l2_group_5[256];
extern uint16_t kr_mpa_l2_group_9[2048];
extern int32_t kr_mpa_pow43_mant[32828];
extern int8_t kr_mpa_pow43_exp[32828];

void kr_mp3_init_tables();
void kr_mpa_init_common_tables();
