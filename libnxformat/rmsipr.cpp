// RealAudio SIPR payloads store their nibble blocks swapped in pairs.
#include "libnxformat/rmsipr.h"

namespace {

constexpr unsigned char sipr_swaps[38][2] = {
    {0, 63},  {1, 22},  {2, 44},  {3, 90},  {5, 81},  {7, 31},  {8, 86},  {9, 58},
    {10, 36}, {12, 68}, {13, 39}, {14, 73}, {15, 53}, {16, 69}, {17, 57}, {19, 88},
    {20, 34}, {21, 71}, {24, 46}, {25, 94}, {26, 54}, {28, 75}, {29, 50}, {32, 70},
    {33, 92}, {35, 74}, {38, 85}, {40, 56}, {42, 87}, {43, 65}, {45, 59}, {48, 79},
    {49, 93}, {51, 89}, {55, 95}, {61, 76}, {67, 83}, {77, 80},
};

} // namespace

void kr_rm_reorder_sipr_data(uint8_t *buf, int sub_packet_h, int framesize)
{
    // Nibbles per block; nibble i is the low half of byte i / 2 when even.
    const int bs = sub_packet_h * framesize * 2 / 96;
    for (const auto &swap : sipr_swaps) {
        int i = bs * swap[0];
        int o = bs * swap[1];
        for (int j = 0; j < bs; j++, i++, o++) {
            const int x = (buf[i >> 1] >> (4 * (i & 1))) & 0xF;
            const int y = (buf[o >> 1] >> (4 * (o & 1))) & 0xF;
            buf[o >> 1] = static_cast<uint8_t>((x << (4 * (o & 1))) | (buf[o >> 1] & (0xF << (4 * !(o & 1)))));
            buf[i >> 1] = static_cast<uint8_t>((y << (4 * (i & 1))) | (buf[i >> 1] & (0xF << (4 * !(i & 1)))));
        }
    }
}
