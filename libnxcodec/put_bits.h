// Bit writer: packs bits most significant bit first into a byte buffer.
//
// Bits collect in a 64-bit accumulator that is stored as one big-endian
// word when it fills. A word that does not fit is dropped with an error
// log; the writer carries on, and remembers the loss in `overflow`, which
// kr_put_bits_flush() reports to the caller.
#pragma once

#include <cstdint>

#include "libnxcodec/golomb.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/nxassert.h"

struct KRBitWriter {
    uint64_t bit_acc; // pending bits in the low 64 - bits_free bits
    int bits_free;    // 1..64 between calls; 64 when nothing is pending
    uint8_t *buf_start;
    uint8_t *buf_ptr; // where the next word (or, after a flush, byte) goes
    uint8_t *buf_end;
    int overflow;     // non-zero once output was dropped for lack of room
};

inline void kr_put_bits_init(KRBitWriter *pb, uint8_t *buffer, int buffer_size)
{
    if (buffer_size < 0) {
        buffer_size = 0;
        buffer = nullptr;
    }
    pb->buf_start = buffer;
    pb->buf_ptr = buffer;
    pb->buf_end = buffer + buffer_size;
    pb->bit_acc = 0;
    pb->bits_free = 64;
    pb->overflow = 0;
}

// Bits written so far, pending ones included.
inline int put_bits_count(const KRBitWriter *pb)
{
    return (int)(pb->buf_ptr - pb->buf_start) * 8 + 64 - pb->bits_free;
}

// Bits that still fit.
inline int put_bits_left(const KRBitWriter *pb)
{
    return (int)(pb->buf_end - pb->buf_ptr) * 8 - 64 + pb->bits_free;
}

inline int kr_put_bytes_left(const KRBitWriter *pb)
{
    return (int)(pb->buf_end - pb->buf_ptr) - (64 - pb->bits_free) / 8;
}

// Stores a full accumulator word, or drops it when it does not fit.
inline void kr_put_bits_store(KRBitWriter *pb, uint64_t word)
{
    if (pb->buf_end - pb->buf_ptr >= 8) {
        NX_WB64(pb->buf_ptr, word);
        pb->buf_ptr += 8;
    } else {
        nx_log(nullptr, NX_LOG_ERROR, "Internal error, put_bits buffer too small\n");
        pb->overflow = 1;
    }
}

// Appends the n low bits of value; 0 <= n <= 63 and value < 2^n.
inline void kr_put_bits(KRBitWriter *pb, int n, uint64_t value)
{
    if (n < pb->bits_free) {
        pb->bit_acc = (pb->bit_acc << n) | value;
        pb->bits_free -= n;
        return;
    }
    kr_put_bits_store(pb, (pb->bit_acc << pb->bits_free) |
                              (value >> (n - pb->bits_free)));
    pb->bit_acc = value;
    pb->bits_free += 64 - n;
}

// Appends value as an n-bit two's-complement field, 0 <= n <= 32.
inline void kr_put_sbits(KRBitWriter *pb, int n, int32_t value)
{
    kr_put_bits(pb, n, (uint64_t)(uint32_t)value & ((UINT64_C(1) << n) - 1));
}

// Appends the unsigned Exp-Golomb code of v.
inline void kr_put_ue_golomb(KRBitWriter *pb, uint32_t v)
{
    uint64_t code = (uint64_t)v + 1;
    int len = v < 256 ? kr_golomb_put_len_table[v]
                      : 2 * (63 - __builtin_clzll(code)) + 1;
    kr_put_bits(pb, len, code);
}

// Stores the pending bits as whole bytes, the last one padded with zeros.
// Returns 0, or NXERROR(ENOSPC) when any output was dropped since the
// writer was initialised.
inline int kr_put_bits_flush(KRBitWriter *pb)
{
    if (pb->bits_free < 64)
        pb->bit_acc <<= pb->bits_free;
    while (pb->bits_free < 64) {
        if (pb->buf_ptr < pb->buf_end) {
            *pb->buf_ptr++ = (uint8_t)(pb->bit_acc >> 56);
        } else {
            // After a dropped word the tail is lost anyway; otherwise the
            // caller sized the buffer wrongly.
            nx_assert0(pb->overflow);
        }
        pb->bit_acc <<= 8;
        pb->bits_free += 8;
    }
    pb->bits_free = 64;
    pb->bit_acc = 0;
    return pb->overflow ? NXERROR(ENOSPC) : 0;
}

// Appends zero bits up to the next byte boundary.
inline void kr_put_bits_align(KRBitWriter *pb)
{
    kr_put_bits(pb, pb->bits_free & 7, 0);
}

// After a flush: accounts for n bytes the caller wrote at buf_ptr.
inline void kr_put_bits_skip_bytes(KRBitWriter *pb, int n)
{
    nx_assert0(n <= pb->buf_end - pb->buf_ptr);
    pb->buf_ptr += n;
}

// Moves to a larger buffer that already holds a copy of the bytes written.
inline void kr_put_bits_rebase(KRBitWriter *pb, uint8_t *buffer, int buffer_size)
{
    nx_assert0(8 * (int64_t)buffer_size >= put_bits_count(pb));
    ptrdiff_t offset = pb->buf_ptr - pb->buf_start;
    pb->buf_start = buffer;
    pb->buf_ptr = buffer + offset;
    pb->buf_end = buffer + buffer_size;
}

// Writes the bytes of a zero-terminated string, and a zero byte after them
// when terminate is non-zero.
void kr_put_string(KRBitWriter *pb, const char *string, int terminate);

// Appends the first length bits of src.
void kr_copy_bits(KRBitWriter *pb, const uint8_t *src, int length);
