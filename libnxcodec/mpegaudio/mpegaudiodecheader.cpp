// MPEG audio frame header reader.
#include "libnxcodec/mpegaudio/mpegaudiodecheader.h"

// Index 0 stands for free format and index 15 has no entry, so the parser must reject 15 before
// the lookup.
const uint16_t kr_mpa_bitrate_tab[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};

const uint16_t kr_mpa_freq_tab[3] = {44100, 48000, 32000};

int kr_mpa_parse_header(KRMPAHeader *h, uint32_t header)
{
    // The top 11 bits are the sync pattern. All checks that return -1 come before the first write,
    // so an invalid header leaves h unchanged.
    if ((header & 0xffe00000u) != 0xffe00000u)
        return -1;
    if (((header >> 19) & 3) == 1) // reserved version
        return -1;
    if (((header >> 17) & 3) == 0) // reserved layer
        return -1;
    if (((header >> 12) & 0xf) == 0xf)
        return -1;
    const int sr_index = (header >> 10) & 3;
    if (sr_index == 3)
        return -1;

    int mpeg25 = 0;
    // Bit 20 is clear only for MPEG-2.5, which also counts as low rate.
    if (header & (1u << 20)) {
        h->low_rates = (header & (1u << 19)) ? 0 : 1;
    } else {
        h->low_rates = 1;
        mpeg25 = 1;
    }
    h->layer = 4 - ((header >> 17) & 3);
    h->crc_present = ((header >> 16) & 1) ^ 1;
    // MPEG-2.5 with sr_index 2 gives row 8 and 32000 >> 2 = 8000 Hz; MPEG-2 with sr_index 0 gives
    // row 3 and 22050 Hz.
    h->rate_index = sr_index + (mpeg25 ? 6 : 3 * h->low_rates);
    h->sample_rate = kr_mpa_freq_tab[sr_index] >> (mpeg25 ? 2 : h->low_rates);
    h->mode = (header >> 6) & 3;
    h->mode_extension = (header >> 4) & 3;
    h->channels = h->mode == 3 ? 1 : 2;

    const int br_index = (header >> 12) & 0xf;
    if (br_index == 0)
        return 1;
    const int kbps = kr_mpa_bitrate_tab[h->low_rates][h->layer - 1][br_index];
    const int padding = (header >> 9) & 1;
    h->bit_rate = kbps * 1000;
    switch (h->layer) {
    case 1:
        h->frame_size = (kbps * 12000 / h->sample_rate + padding) * 4;
        break;
    case 2:
        h->frame_size = kbps * 144000 / h->sample_rate + padding;
        break;
    default:
        // A low-rate layer III frame has 576 samples instead of 1152, so the doubled divisor
        // halves its size. At 128 kbit/s and 44100 Hz a frame has 417 bytes, or 418 with padding;
        // at 64 kbit/s and 22050 Hz it has 208.
        h->frame_size = kbps * 144000 / (h->sample_rate << h->low_rates) + padding;
        break;
    }
    return 0;
}

int kr_mpa_header_info(uint32_t header, int *sample_rate, int *channels, int *frame_samples,
                       int *bit_rate, NXCodecID *codec_id)
{
    KRMPAHeader h{};
    // Free format is turned down too, as it has no size to return. The outputs are then left as
    // they were.
    if (kr_mpa_parse_header(&h, header) != 0)
        return -1;
    switch (h.layer) {
    case 1:
        *codec_id = NX_CODEC_ID_MP1;
        *frame_samples = 384;
        break;
    case 2:
        *codec_id = NX_CODEC_ID_MP2;
        *frame_samples = 1152;
        break;
    default:
        // *codec_id is also an input here, so the caller must set it before the call.
        if (*codec_id != NX_CODEC_ID_MP3ADU)
            *codec_id = NX_CODEC_ID_MP3;
        *frame_samples = h.low_rates ? 576 : 1152;
        break;
    }
    *sample_rate = h.sample_rate;
    *channels = h.channels;
    *bit_rate = h.bit_rate;
    return h.frame_size;
}
