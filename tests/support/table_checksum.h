// Checksum of a constant table as the table generators under
// scripts/tablegen print it: 32-bit FNV-1a over the little-endian bytes of
// the entries in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

template <typename T>
uint32_t table_checksum(const T *values, size_t count)
{
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < count; i++) {
        unsigned char bytes[sizeof(T)];
        memcpy(bytes, &values[i], sizeof(T)); // x86-64: already little-endian
        for (unsigned char b : bytes)
            h = (h ^ b) * 0x01000193u;
    }
    return h;
}
