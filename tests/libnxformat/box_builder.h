// Test helper: builds big-endian box payloads and whole boxes byte by byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

// Appends to one growing vector. The writing methods return the object itself, so a payload can be
// written as a single chain in file order.
struct BoxBytes {
    std::vector<uint8_t> b;

    // Keeps the low eight bits only. The wider writers rely on this: u16(0x1234) passes 0x12 and
    // then 0x1234, which is stored as 0x34.
    BoxBytes &u8(unsigned v)
    {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    BoxBytes &u16(unsigned v) { return u8(v >> 8).u8(v); }
    BoxBytes &u24(uint32_t v) { return u8(v >> 16).u16(v & 0xFFFF); }
    BoxBytes &u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
    BoxBytes &u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
    // Copies exactly four characters and no terminator, so t must have at least four.
    BoxBytes &fourcc(const char *t) { return raw(t, 4); }
    BoxBytes &raw(const void *p, size_t n)
    {
        const auto *c = static_cast<const uint8_t *>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
    BoxBytes &bytes(std::initializer_list<uint8_t> v)
    {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    BoxBytes &str(const std::string &s) { return raw(s.data(), s.size()); }
    BoxBytes &zeros(size_t n)
    {
        b.insert(b.end(), n, 0);
        return *this;
    }
    BoxBytes &append(const BoxBytes &o) { return raw(o.b.data(), o.b.size()); }
    size_t size() const { return b.size(); }
};

// A whole box: 32-bit size, type, payload.
inline BoxBytes box(const char *type, const BoxBytes &payload)
{
    BoxBytes out;
    // The size includes its own eight header bytes: a 5-byte payload gives 13.
    out.u32(static_cast<uint32_t>(payload.size() + 8)).fourcc(type).append(payload);
    return out;
}
