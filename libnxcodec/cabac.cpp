// Start of the CABAC decoding engine on a byte range, and the engine's
// read-only tables.
#include "libnxcodec/cabac.h"

#include <climits>
#include <cstdint>

#include "libnxutil/error.h"

namespace {

// rangeTabLPS by probability state and range quarter.
constexpr uint8_t kLpsRange[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158},  {90, 110, 130, 150},  {85, 104, 123, 142},  {81, 99, 117, 135},
    {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},   {66, 80, 95, 110},
    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},
    {41, 50, 59, 69},     {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},
    {33, 41, 48, 56},     {32, 39, 46, 53},     {30, 37, 43, 50},     {29, 35, 41, 48},
    {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},     {23, 28, 33, 39},
    {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},
    {14, 18, 21, 24},     {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},
    {12, 14, 17, 20},     {11, 14, 16, 19},     {11, 13, 15, 18},     {10, 12, 15, 17},
    {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},      {8, 10, 12, 14},
    {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2},
};

// Next probability state after a least probable symbol.
constexpr uint8_t kTransIdxLps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
};

constexpr KRCabacTables build_tables()
{
    KRCabacTables t{};
    // Zero has no highest set bit, so it gets its value outside the loop.
    t.norm_shift[0] = 9;
    for (int r = 1; r < 512; r++) {
        int log2 = 0;
        while ((r >> (log2 + 1)) != 0)
            log2++;
        // Moves the highest set bit to bit 8: 128 needs 1 shift to reach 256, 6 needs 6 to reach
        // 384.
        t.norm_shift[r] = (uint8_t)(8 - log2);
    }
    // A state byte is 2p + mps, so both symbol values share the row of p.
    for (int q = 0; q < 4; q++)
        for (int s = 0; s < 128; s++)
            t.lps_range[q][s] = kLpsRange[s >> 1][q];
    for (int s = 0; s < 128; s++) {
        const int p = s >> 1, mps = s & 1;
        // The probability state stops rising at 62, and 63 maps to itself.
        const int next_mps = p >= 62 ? p : p + 1;
        t.state_transition[128 + s] = (uint8_t)(2 * next_mps + mps);
        const int flip = p == 0 ? 1 : 0;
        // Entries for the least probable symbol run downwards from 127, so they never meet those
        // above. At p = 0 the most probable symbol flips: state 1 stores 0 in [126], and state 0
        // stores 1 in [127].
        t.state_transition[127 - s] = (uint8_t)(2 * kTransIdxLps[p] + (mps ^ flip));
    }
    // Run lengths of the values 0 to 8. They add up to 63, the size of the table: position 0 gets
    // 0, 1 to 15 get 1, 16 to 31 get 2.
    const uint8_t counts[9] = {1, 15, 16, 8, 8, 4, 4, 4, 3};
    int pos = 0;
    for (int v = 0; v < 9; v++)
        for (int k = 0; k < counts[v]; k++)
            t.last_coeff_ctx_8x8[pos++] = (uint8_t)v;
    return t;
}

} // namespace

// The initializer is a constant expression, so the tables are ready before any dynamic
// initialization can read them.
const KRCabacTables kr_cabac_tables = build_tables();

int kr_init_cabac_decoder(KRCabacDecoder *c, const uint8_t *buf, int size)
{
    if (size < 0)
        size = 0;
    // A short slice must not make the start read beyond its data.
    auto byte_at = [&](int i) -> int { return i < size ? buf[i] : 0; };

    c->bytestream_start = c->bytestream = buf;
    c->bytestream_end = buf + size;

    // The 9-bit offset sits at bits 17 to 25, which leaves 7 look-ahead bits of these two bytes
    // below it.
    c->low = (byte_at(0) << 18) + (byte_at(1) << 10);
    c->bytestream += 2;
    // Later loads are 16-bit loads from even addresses.
    if (!(reinterpret_cast<uintptr_t>(c->bytestream) & 1)) {
        // The lowest set bit of low marks where the loaded bits end. Here it is bit 9, below 7
        // look-ahead bits; in the other branch a third byte makes it 15 bits and the mark is bit
        // 1. New data is due when the mark has moved up to bit 16.
        c->low += 1 << 9;
    } else {
        c->low += (byte_at(2) << 2) + 2;
        c->bytestream++;
    }
    c->range = 0x1FE;
    // The mark keeps low above the exact product, so a starting offset of 510 is refused as well
    // as 511.
    if ((unsigned)c->low > 0x1FEu << 17)
        return NXERROR_INVALIDDATA;
    return 0;
}

int kr_cabac_skip_bytes(KRCabacDecoder *c, ptrdiff_t n, const uint8_t **skipped)
{
    const uint8_t *ptr = c->bytestream;
    if (!ptr)
        return NXERROR_INVALIDDATA;
    // Finds the whole bytes still unread in low from the position of its end mark. At bit 0, 16
    // bits are held and both tests step back, two bytes in all; at bits 1 to 8 only the second
    // does; higher up no whole byte is left.
    if (c->low & 0x1)
        ptr--;
    if (c->low & 0x1FF)
        ptr--;
    const ptrdiff_t left = c->bytestream_end - ptr;
    // The last test keeps the remaining length within the int that the restart takes.
    if (n < 0 || left < n || left - n > INT_MAX)
        return NXERROR_INVALIDDATA;
    // Stored before the restart, so the position is set even if the restart then fails.
    if (skipped)
        *skipped = ptr;
    return kr_init_cabac_decoder(c, ptr + n, (int)(left - n));
}
