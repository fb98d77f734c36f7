/*
 * Works out a packet's duration from its first byte, and its second when that holds the frame
 * count, without decoding audio.
 */
#include "libnxcodec/opus_toc.h"

int kr_opus_packet_samples(const uint8_t *buf, int size)
{
    if (!buf || size < 1)
        return 0;
    static const int silk[4] = {480, 960, 1920, 2880}; // 10, 20, 40, 60 ms
    const int config = buf[0] >> 3;
    int frame;
    if (config < 12) // SILK
        frame = silk[config & 3];
    else if (config < 16) // hybrid: 10 or 20 ms
        frame = (config & 1) ? 960 : 480;
    else // CELT: 2.5, 5, 10 or 20 ms
        frame = 120 << (config & 3);
    int frames;
    switch (buf[0] & 3) {
    case 0:
        frames = 1;
        break;
    case 1:
    case 2:
        frames = 2;
        break;
    default: // the count follows the TOC
        if (size < 2)
            return 0;
        frames = buf[1] & 0x3f;
        break;
    }
    // TOC 0x7B is config 15 (960 samples) with code 3: a count of 6 gives 5760 and passes, 7 gives
    // 6720 and returns 0.
    const int samples = frame * frames;
    return samples > 5760 ? 0 : samples;
}
