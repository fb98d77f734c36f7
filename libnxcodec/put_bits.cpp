// Out-of-line bit writer operations: strings and bit copies.
#include "libnxcodec/put_bits.h"

#include <cstring>

void kr_put_string(KRBitWriter *pb, const char *string, int terminate)
{
    for (; *string; string++)
        kr_put_bits(pb, 8, (uint8_t)*string);
    if (terminate)
        kr_put_bits(pb, 8, 0);
}

void kr_copy_bits(KRBitWriter *pb, const uint8_t *src, int length)
{
    if (length == 0)
        return;
    nx_assert0(length <= put_bits_left(pb));

    int words = length >> 4;
    int tail = length & 15;

    if (length >= 16) {
        if (length <= 255 || (pb->bits_free & 7)) {
            for (int i = 0; i < words; i++)
                kr_put_bits(pb, 16, NX_RB16(src + 2 * i));
        } else {
            // Byte-aligned and long: reach a word boundary, then block copy.
            int i = 0;
            for (; put_bits_count(pb) & 31; i++)
                kr_put_bits(pb, 8, src[i]);
            kr_put_bits_flush(pb);
            int rest = 2 * words - i;
            nx_assert0(rest <= pb->buf_end - pb->buf_ptr);
            memcpy(pb->buf_ptr, src + i, rest);
            kr_put_bits_skip_bytes(pb, rest);
        }
    }
    // Touch only the bytes that hold the tail.
    if (tail > 8)
        kr_put_bits(pb, tail, NX_RB16(src + 2 * words) >> (16 - tail));
    else if (tail)
        kr_put_bits(pb, tail, src[2 * words] >> (8 - tail));
}
