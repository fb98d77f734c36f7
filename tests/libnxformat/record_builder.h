// Test helpers for configuration-record writers: capturing what a writer
// puts into a byte I/O context, and building bitstreams field by field.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libnxformat/nxio.h"
#include "libnxutil/mem.h"

using Bytes = std::vector<uint8_t>;

struct WriteResult {
    int ret;
    Bytes out;
};

// Runs write(pb) on a fresh dynamic buffer and returns its result with the
// bytes it wrote.
template <typename F> WriteResult write_to_bytes(F &&write)
{
    NXIOContext *pb = nullptr;
    EXPECT_EQ(nxio_open_dyn_buf(&pb), 0);
    const int ret = write(pb);
    uint8_t *data = nullptr;
    const int size = nxio_close_dyn_buf(pb, &data);
    WriteResult r{ret, Bytes(data, data + size)};
    nx_free(data);
    return r;
}

// Packs fields most significant bit first.
struct BitBuilder {
    Bytes bytes;
    int bit_count = 0;

    BitBuilder &put(uint64_t value, int n)
    {
        for (int i = n - 1; i >= 0; i--) {
            if (bit_count % 8 == 0)
                bytes.push_back(0);
            if ((value >> i) & 1)
                bytes.back() |= (uint8_t)(0x80 >> (bit_count % 8));
            bit_count++;
        }
        return *this;
    }
    BitBuilder &flag(bool b) { return put(b ? 1 : 0, 1); }
    // Unsigned Exp-Golomb.
    BitBuilder &ue(uint32_t value)
    {
        const uint64_t v = (uint64_t)value + 1;
        int len = 0;
        while ((v >> len) > 1)
            len++;
        put(0, len);
        return put(v, len + 1);
    }
    // Zero bits up to the next byte boundary.
    BitBuilder &align()
    {
        while (bit_count % 8)
            put(0, 1);
        return *this;
    }
    // A one bit, then zero bits up to the byte boundary.
    BitBuilder &trailing_bits()
    {
        put(1, 1);
        return align();
    }
    BitBuilder &append(const Bytes &b)
    {
        align();
        bytes.insert(bytes.end(), b.begin(), b.end());
        bit_count += (int)b.size() * 8;
        return *this;
    }
};

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
