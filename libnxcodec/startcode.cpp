// Start-code candidate search, eight bytes at a time.
#include "libnxcodec/startcode.h"

#include "libnxutil/intreadwrite.h"

namespace {

// Non-zero exactly when one of the eight bytes of w is zero.
inline uint64_t has_zero_byte(uint64_t w)
{
    return (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
}

} // namespace

int kr_startcode_find_candidate(const uint8_t *buf, int size)
{
    int i = 0;
    while (i < size && !has_zero_byte(nx_rn64(buf + i)))
        i += 8;
    for (; i < size; i++)
        if (!buf[i])
            break;
    return i;
}
