// MPEG audio frame header: the fields every layer decoder and every frame
// splitter needs, read from the first four bytes of a frame.
#pragma once

#include <cstdint>

#include "libnxcodec/codec_id.h"

// Header fields, in the order the decoder context holds them.
struct KRMPAHeader {
    int32_t frame_size;     // bytes; -1 after a free-format header, 0 once consumed
    int32_t crc_present;    // a 16-bit CRC word follows the header
    int32_t layer;          // 1, 2 or 3
    int32_t sample_rate;    // Hz
    int32_t rate_index;     // 0..8: MPEG-1, MPEG-2, MPEG-2.5 rows of three
    int32_t bit_rate;       // bits per second
    int32_t channels;       // 1 or 2
    int32_t mode;           // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
    int32_t mode_extension; // layer III: bit 0 intensity, bit 1 M/S; else the bound
    int32_t low_rates;      // MPEG-2 or MPEG-2.5
};

// Bit rates in kbit/s by [low_rates][layer - 1][index].
extern const uint16_t kr_mpa_bitrate_tab[2][3][15];
// MPEG-1 sampling frequencies in Hz.
extern const uint16_t kr_mpa_freq_tab[3];

// -1 invalid header, 1 free format (bit_rate and frame_size untouched),
// 0 otherwise; fills h.
int kr_mpa_parse_header(KRMPAHeader *h, uint32_t header);

// The frame size in bytes, or -1 unless the header parses with result 0.
// *codec_id becomes mp1, mp2 or mp3 by layer (mp3adu stays mp3adu).
int kr_mpa_header_info(uint32_t header, int *sample_rate, int *channels, int *frame_samples,
                       int *bit_rate, NXCodecID *codec_id);
