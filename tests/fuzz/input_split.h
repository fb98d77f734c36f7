// Helpers of the fuzz targets that cut one input into several pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/defs.h"
#include "libnxutil/log.h"

namespace fuzz {

// Silences the log once per process: the targets feed it garbage.
inline void quiet_log()
{
    static const bool done = (nx_log_set_level(NX_LOG_QUIET), true);
    (void)done;
}

// A copy followed by the zeroed padding that readers may look past the end
// into.
inline std::vector<uint8_t> padded(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> v(size + NX_INPUT_BUFFER_PADDING_SIZE, 0);
    if (size)
        memcpy(v.data(), data, size);
    return v;
}

// Reads the input front to back: bytes, 16-bit big-endian lengths, and
// pieces of a length read from the input (cut at its end).
struct Cursor {
    const uint8_t *p;
    size_t left;

    bool empty() const { return !left; }
    unsigned u8()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    size_t u16() { return u8() << 8 | u8(); }
    std::vector<uint8_t> take(size_t n)
    {
        n = n < left ? n : left;
        std::vector<uint8_t> out(p, p + n);
        p += n;
        left -= n;
        return out;
    }
    // A text up to the next zero byte (or the end), without the zero.
    std::string text()
    {
        const void *z = memchr(p, 0, left);
        const size_t n = z ? static_cast<size_t>(static_cast<const uint8_t *>(z) - p) : left;
        std::string s(reinterpret_cast<const char *>(p), n);
        p += n + (z ? 1 : 0);
        left -= n + (z ? 1 : 0);
        return s;
    }
};

} // namespace fuzz
