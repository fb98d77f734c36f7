// H.264 CAVLC code tables (coeff_token, total_zeros, run_before) as code
// lengths and values, and the macroblock-type tables of the CAVLC and
// CABAC macroblock layers.
#pragma once

#include <cstdint>

struct KRH264MbInfo {
    uint32_t type;
    int8_t partition_count;
};

struct KRH264IMbInfo {
    uint32_t type;
    int8_t pred_mode;
    int8_t cbp;
};

extern const KRH264IMbInfo kr_h264_i_mb_type_info[26];
extern const KRH264MbInfo kr_h264_p_mb_type_info[5];
extern const KRH264MbInfo kr_h264_b_mb_type_info[23];
extern const KRH264MbInfo kr_h264_p_sub_mb_type_info[4];
extern const KRH264MbInfo kr_h264_b_sub_mb_type_info[13];

// coded_block_pattern code numbers (intra 4x4 and inter columns), for
// chroma formats 1 and 2, and for 0 and 3.
extern const uint8_t kr_h264_golomb_to_intra4x4_cbp[48];
extern const uint8_t kr_h264_golomb_to_inter_cbp[48];
extern const uint8_t kr_h264_golomb_to_intra4x4_cbp_gray[16];
extern const uint8_t kr_h264_golomb_to_inter_cbp_gray[16];

// Code lengths and values, indexed by total_coeff * 4 + trailing_ones.
extern const uint8_t kr_h264_coeff_token_len[4][4 * 17];
extern const uint8_t kr_h264_coeff_token_bits[4][4 * 17];
extern const uint8_t kr_h264_chroma_dc_coeff_token_len[4 * 5];
extern const uint8_t kr_h264_chroma_dc_coeff_token_bits[4 * 5];
extern const uint8_t kr_h264_chroma422_dc_coeff_token_len[4 * 9];
extern const uint8_t kr_h264_chroma422_dc_coeff_token_bits[4 * 9];
// [total_coeff - 1][total_zeros]
extern const uint8_t kr_h264_total_zeros_len[15][16];
extern const uint8_t kr_h264_total_zeros_bits[15][16];
extern const uint8_t kr_h264_chroma_dc_total_zeros_len[3][4];
extern const uint8_t kr_h264_chroma_dc_total_zeros_bits[3][4];
extern const uint8_t kr_h264_chroma422_dc_total_zeros_len[7][8];
extern const uint8_t kr_h264_chroma422_dc_total_zeros_bits[7][8];
// [min(zeros_left, 7) - 1][run_before]
extern const uint8_t kr_h264_run_len[7][16];
extern const uint8_t kr_h264_run_bits[7][16];
