// MJPEG encoder: the private record that follows the video encoder core's
// main record, the header and marker writer and the Huffman block coder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/put_bits.h"

struct NXCodecContext;
struct NXFrame;
struct KRMPVEncContext;
struct KRMPVMainEncContext;

enum KRHuffmanTableOption : int32_t {
    KR_HUFFMAN_TABLE_DEFAULT = 0,
    KR_HUFFMAN_TABLE_OPTIMAL = 1,
};

// One recorded symbol of the optimal-table mode: four bytes, read back as
// one word whose low ten bits (table_id << 8 | code) index the flat
// count and code tables.
struct KRMJpegHuffmanCode {
    uint8_t code;     // DC size category, or AC run << 4 | size
    uint8_t table_id; // 0 DC luma, 1 DC chroma, 2 AC luma, 3 AC chroma
    uint16_t mant;    // the value bits, as many as code's low four bits say
};

struct KRMJpegContext {
    int32_t huffman;
    int32_t force_duplicated_matrix;
    uint8_t huff_size_dc_luminance[12];
    uint16_t huff_code_dc_luminance[12];
    uint8_t huff_size_dc_chrominance[12];
    uint16_t huff_code_dc_chrominance[12];
    uint8_t huff_size_ac_luminance[256];
    uint16_t huff_code_ac_luminance[256];
    uint8_t huff_size_ac_chrominance[256];
    uint16_t huff_code_ac_chrominance[256];
    uint8_t uni_ac_vlc_len[64 * 128];
    uint8_t uni_chroma_ac_vlc_len[64 * 128];
    uint8_t bits_dc_luminance[17], val_dc_luminance[12];
    uint8_t bits_dc_chrominance[17], val_dc_chrominance[12];
    uint8_t bits_ac_luminance[17], val_ac_luminance[256];
    uint8_t bits_ac_chrominance[17], val_ac_chrominance[256];
    size_t huff_ncode;
    KRMJpegHuffmanCode *huff_buffer;
    // How often each symbol of the recorded ones occurs, by table id,
    // counted as they are recorded.
    uint32_t huff_counts[4][256];
    // Every symbol by the recorded table id, with room for its value bits
    // (as many as the symbol's low four bits say): (code << those) << 5 |
    // (code length + those). A symbol and its value bits are then one
    // look-up and one write.
    uint32_t vlc[4][256];
    // The same split: length, and code shifted past its value bits. The
    // records' write-back reads them as [table id << 8 | code].
    uint8_t vlc_len[4][256];
    uint32_t vlc_code[4][256];
    // The same for an AC level within -64..63 after a run of 0..15 zeros,
    // value bits included: [chroma][run << 7 | (level & 127)].
    uint32_t ac_small[2][16 * 128];
    // Scan-order bits of the non-zero coefficients among four in the
    // block's order: [group of four][their non-zero nibble]. For blocks
    // whose quantiser left no non-zero bits.
    uint64_t nonzero_to_scan[16][16];
};

// Standard tables of ITU-T T.81 annex K.3 (bits[0] unused).
extern const uint8_t kr_mjpeg_bits_dc_luminance[17];
extern const uint8_t kr_mjpeg_val_dc[12];
extern const uint8_t kr_mjpeg_bits_dc_chrominance[17];
extern const uint8_t kr_mjpeg_bits_ac_luminance[17];
extern const uint8_t kr_mjpeg_val_ac_luminance[162];
extern const uint8_t kr_mjpeg_bits_ac_chrominance[17];
extern const uint8_t kr_mjpeg_val_ac_chrominance[162];

// Block coding (default tables) and symbol recording (optimal tables).
void kr_mjpeg_encode_mb(KRMPVEncContext *s, int16_t block[][64], int motion_x, int motion_y);
void kr_mjpeg_record_mb(KRMPVEncContext *s, int16_t block[][64], int motion_x, int motion_y);
// Builds the tables from huff_counts.
void kr_mjpeg_build_optimal_huffman(KRMJpegContext *m);
// Empties the recorded symbols and their counts.
void kr_mjpeg_reset_recorded(KRMJpegContext *m);
// Writes the recorded symbols with the tables in vlc; bits is their coded
// size (from the counts), or -1 when not known.
void kr_mjpeg_write_recorded(const KRMJpegContext *m, KRBitWriter *pb, int64_t bits);
// Fills vlc from the code and size tables; and the non-zero to scan table
// from the permutated scan order (scan position -> place in the block).
void kr_mjpeg_build_vlc(KRMJpegContext *m);
// Fills ac_small from vlc (the default-table coder's).
void kr_mjpeg_build_small_ac(KRMJpegContext *m);
void kr_mjpeg_build_scan_masks(KRMJpegContext *m, const uint8_t permutated[64]);
void kr_mjpeg_encode_dc(KRBitWriter *pb, int val, const uint8_t *huff_size,
                        const uint16_t *huff_code);
void kr_mjpeg_huffman_build_table(const uint32_t counts[256], uint8_t bits[17], uint8_t *val);
struct KRPTable {
    int value;
    int prob;
};
void kr_mjpeg_huffman_compute_bits(KRPTable *prob_table, int size, uint8_t bits[17]);
void kr_mjpeg_build_huffman_codes(uint8_t *huff_size, uint16_t *huff_code, const uint8_t *bits,
                                  const uint8_t *val);
void kr_mjpeg_init_uni_ac_vlc(const uint8_t huff_size_ac[256], uint8_t *uni_ac_vlc_len);

// Headers, markers and slice ends.
int kr_mjpeg_header_hook(KRMPVMainEncContext *m);
void kr_mjpeg_encode_picture_header(NXCodecContext *avctx, KRBitWriter *pb, const NXFrame *frame,
                                    KRMJpegContext *m, const uint8_t intra_matrix_permutation[64],
                                    int pred, const uint16_t luma_intra_matrix[64],
                                    const uint16_t chroma_intra_matrix[64], int use_slices);
int kr_mjpeg_add_icc_profile_size(NXCodecContext *avctx, const NXFrame *frame, size_t *max_pkt_size);
void kr_mjpeg_init_hvsample(NXCodecContext *avctx, int hsample[4], int vsample[4]);
int kr_mjpeg_encode_stuffing(KRMPVEncContext *s);
void kr_mjpeg_byte_stuff(KRBitWriter *pb, int start);
void kr_mjpeg_encode_picture_trailer(KRBitWriter *pb);
int kr_mjpeg_put_huffman_table(KRBitWriter *p, int table_class, int table_id, const uint8_t *bits,
                               const uint8_t *value_table);

// Encoder entry points and the codec table.
struct KRCodec;
int kr_mjpeg_check_color_range(NXCodecContext *avctx);
int kr_mjpeg_encode_init(NXCodecContext *avctx);
int kr_mjpeg_encode_close(NXCodecContext *avctx);
extern KRCodec kr_mjpeg_encoder;
