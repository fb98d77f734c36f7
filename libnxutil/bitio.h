// Internal to the utility library: a small most-significant-bit-first bit
// reader and writer for the metadata payloads it parses and writes. Both
// stay inside their buffer: the reader yields zero bits past the end
// (callers check nx_bits_left first) and the writer drops what does not
// fit and remembers that it overflowed.
#pragma once

#include <cstddef>
#include <cstdint>

struct NXBitReader {
    const uint8_t *data;
    size_t size_bits;
    size_t pos;
};

inline void nx_bits_reader_init(NXBitReader *br, const uint8_t *data, size_t size)
{
    br->data = data;
    br->size_bits = size * 8;
    br->pos = 0;
}

// Bits not yet read.
inline size_t nx_bits_left(const NXBitReader *br)
{
    return br->pos < br->size_bits ? br->size_bits - br->pos : 0;
}

// Reads n bits, 0 <= n <= 32.
inline uint32_t nx_bits_read(NXBitReader *br, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++, br->pos++) {
        unsigned bit = 0;
        if (br->pos < br->size_bits)
            bit = (br->data[br->pos >> 3] >> (7 - (br->pos & 7))) & 1;
        v = (v << 1) | bit;
    }
    return v;
}

struct NXBitWriter {
    uint8_t *buf;
    size_t size_bits;
    size_t pos;
    bool overflow;
};

// The buffer is cleared so that the last byte ends in zero bits.
inline void nx_bits_writer_init(NXBitWriter *bw, uint8_t *buf, size_t size)
{
    bw->buf = buf;
    bw->size_bits = size * 8;
    bw->pos = 0;
    bw->overflow = false;
    for (size_t i = 0; i < size; i++)
        buf[i] = 0;
}

// Appends the n low bits of value, 0 <= n <= 32.
inline void nx_bits_write(NXBitWriter *bw, int n, uint32_t value)
{
    if (bw->overflow || (n > 0 && bw->size_bits - bw->pos < static_cast<size_t>(n))) {
        bw->overflow = true;
        return;
    }
    for (int i = n - 1; i >= 0; i--, bw->pos++)
        if ((value >> i) & 1)
            bw->buf[bw->pos >> 3] |= static_cast<uint8_t>(0x80 >> (bw->pos & 7));
}

// Whole bytes holding what was written.
inline size_t nx_bits_written_bytes(const NXBitWriter *bw) { return (bw->pos + 7) / 8; }
