// Test helper: builds MOV/MP4 boxes in memory (big-endian fields, the
// structure boxes of a movie, and the sample tables of a track) for the
// demuxer's tests and benchmark.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace movbuild {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes &b, uint32_t v)
{
    for (int i = 3; i >= 0; i--)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put16(Bytes &b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void put_tag(Bytes &b, const char *t)
{
    b.insert(b.end(), t, t + 4);
}
inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes box(const char *type, const Bytes &payload)
{
    Bytes b;
    put32(b, static_cast<uint32_t>(payload.size() + 8));
    put_tag(b, type);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
// A full box payload: version, flags, then 32-bit words.
inline Bytes full(int version, std::initializer_list<uint32_t> words)
{
    Bytes b;
    put32(b, static_cast<uint32_t>(version) << 24);
    for (uint32_t w : words)
        put32(b, w);
    return b;
}

inline Bytes ftyp(const char *brand)
{
    // Sized up front: GCC 12 (-O1, sanitizers) otherwise loses track of the
    // growth across the appends and warns of an overflow that is not there.
    Bytes p;
    p.reserve(12);
    put_tag(p, brand);
    put32(p, 0x200);
    put_tag(p, "isom");
    return box("ftyp", p);
}

inline Bytes mvhd(uint32_t time_scale, uint32_t duration)
{
    Bytes p = full(0, {0, 0, time_scale, duration, 0x10000});
    put16(p, 0x100);
    p.insert(p.end(), 10, 0);
    const uint32_t m[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m)
        put32(p, v);
    for (int i = 0; i < 7; i++)
        put32(p, 0);
    return box("mvhd", p);
}

inline Bytes tkhd(uint32_t id, uint32_t w, uint32_t h)
{
    Bytes p = full(0, {0, 0, id, 0, 0, 0, 0});
    put16(p, 0);
    put16(p, 0);
    put16(p, 0);
    put16(p, 0);
    const uint32_t m[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m)
        put32(p, v);
    put32(p, w << 16);
    put32(p, h << 16);
    Bytes b = box("tkhd", p);
    b[11] = 1; // enabled
    return b;
}

inline Bytes mdhd(uint32_t time_scale, uint32_t duration)
{
    Bytes p = full(0, {0, 0, time_scale, duration});
    put16(p, 0x55C4); // "und"
    put16(p, 0);
    return box("mdhd", p);
}

inline Bytes hdlr(const char *type)
{
    Bytes p = full(0, {0});
    put_tag(p, type);
    put32(p, 0);
    put32(p, 0);
    put32(p, 0);
    p.push_back(0);
    return box("hdlr", p);
}

// A visual sample entry of the given format with child boxes.
inline Bytes visual_entry(const char *format, uint16_t w, uint16_t h, const Bytes &children = {})
{
    Bytes p(6, 0);
    put16(p, 1); // data reference index
    p.insert(p.end(), 16, 0);
    put16(p, w);
    put16(p, h);
    put32(p, 0x480000);
    put32(p, 0x480000);
    put32(p, 0);
    put16(p, 1);
    p.insert(p.end(), 32, 0);
    put16(p, 24);
    put16(p, 0xFFFF);
    p.insert(p.end(), children.begin(), children.end());
    return box(format, p);
}

inline Bytes stsd(std::initializer_list<Bytes> entries)
{
    Bytes p = full(0, {static_cast<uint32_t>(entries.size())});
    for (const Bytes &e : entries)
        p.insert(p.end(), e.begin(), e.end());
    return box("stsd", p);
}

// A sample description of one entry of an unknown format ("test"), a
// visual or sound one by the handler: the samples read as they are.
inline Bytes plain_stsd(const char *handler)
{
    if (!strcmp(handler, "vide"))
        return stsd({visual_entry("test", 0, 0)});
    Bytes p(6, 0);
    put16(p, 1); // data reference index
    if (!strcmp(handler, "soun")) {
        p.insert(p.end(), 8, 0); // version, revision, vendor
        put16(p, 1);             // channels
        put16(p, 16);            // bits
        put32(p, 0);             // compression id, packet size
        put32(p, 0);             // sample rate: the time scale's
    }
    return stsd({box("test", p)});
}

struct Table {
    std::vector<std::pair<uint32_t, uint32_t>> stts;
    std::vector<std::pair<uint32_t, int32_t>> ctts;
    std::vector<uint32_t> sizes;
    uint32_t const_size = 0;
    uint32_t count = 0;
    std::vector<std::array<uint32_t, 3>> stsc;
    std::vector<uint32_t> chunks;
    std::vector<uint32_t> stss;
    std::vector<std::pair<uint32_t, int32_t>> elst; // duration, media time
};

inline Bytes stbl(const Table &t)
{
    Bytes stts = full(0, {static_cast<uint32_t>(t.stts.size())});
    for (auto [c, d] : t.stts) {
        put32(stts, c);
        put32(stts, d);
    }
    Bytes stsc = full(0, {static_cast<uint32_t>(t.stsc.size())});
    for (auto &e : t.stsc)
        for (uint32_t v : e)
            put32(stsc, v);
    Bytes stsz = full(0, {t.const_size, t.const_size ? t.count
                                                     : static_cast<uint32_t>(t.sizes.size())});
    for (uint32_t s : t.sizes)
        put32(stsz, s);
    Bytes stco = full(0, {static_cast<uint32_t>(t.chunks.size())});
    for (uint32_t c : t.chunks)
        put32(stco, c);
    Bytes out = cat({box("stts", stts), box("stsc", stsc), box("stsz", stsz), box("stco", stco)});
    if (!t.ctts.empty()) {
        Bytes ctts = full(0, {static_cast<uint32_t>(t.ctts.size())});
        for (auto [c, o] : t.ctts) {
            put32(ctts, c);
            put32(ctts, static_cast<uint32_t>(o));
        }
        out = cat({out, box("ctts", ctts)});
    }
    if (!t.stss.empty()) {
        Bytes stss = full(0, {static_cast<uint32_t>(t.stss.size())});
        for (uint32_t k : t.stss)
            put32(stss, k);
        out = cat({out, box("stss", stss)});
    }
    return box("stbl", out);
}

// The sample tables led by a sample description.
inline Bytes stbl(const Bytes &description, const Table &t)
{
    const Bytes tables = stbl(t);
    return box("stbl", cat({description, Bytes(tables.begin() + 8, tables.end())}));
}

inline Bytes trak(uint32_t id, const char *handler, uint32_t time_scale, uint32_t duration,
           const Table &t)
{
    Bytes edts;
    if (!t.elst.empty()) {
        Bytes e = full(0, {static_cast<uint32_t>(t.elst.size())});
        for (auto [d, m] : t.elst) {
            put32(e, d);
            put32(e, static_cast<uint32_t>(m));
            put32(e, 0x10000);
        }
        edts = box("edts", box("elst", e));
    }
    return box("trak", cat({tkhd(id, 0, 0), edts,
                            box("mdia", cat({mdhd(time_scale, duration), hdlr(handler),
                                             box("minf", stbl(plain_stsd(handler), t))}))}));
}

} // namespace movbuild
