// Test helper: builds EBML elements and small Matroska files byte by byte,
// so that tests can make exactly the structure (or damage) they need.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libnxformat/matroska.h"

namespace ebml {

using Bytes = std::vector<uint8_t>;

inline Bytes id_bytes(uint32_t id)
{
    Bytes out;
    int len = id >= 0x10000000 ? 4 : id >= 0x200000 ? 3 : id >= 0x4000 ? 2 : 1;
    for (int i = len - 1; i >= 0; i--)
        out.push_back(static_cast<uint8_t>(id >> (8 * i)));
    return out;
}

// A size as an EBML number of the smallest length (or of `len` bytes).
inline Bytes size_bytes(uint64_t size, int len = 0)
{
    if (!len) {
        len = 1;
        while (len < 8 && size >= (1ULL << (7 * len)) - 1)
            len++;
    }
    Bytes out;
    const uint64_t v = size | (1ULL << (7 * len));
    for (int i = len - 1; i >= 0; i--)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

// The all-ones size: unknown length.
inline Bytes unknown_size() { return {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}; }

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes el(uint32_t id, const Bytes &payload)
{
    return cat({id_bytes(id), size_bytes(payload.size()), payload});
}

inline Bytes el_unknown(uint32_t id, const Bytes &payload)
{
    return cat({id_bytes(id), unknown_size(), payload});
}

inline Bytes uint_el(uint32_t id, uint64_t v)
{
    Bytes p;
    int n = 1;
    while (n < 8 && (v >> (8 * n)))
        n++;
    for (int i = n - 1; i >= 0; i--)
        p.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return el(id, p);
}

inline Bytes sint_el(uint32_t id, int64_t v)
{
    Bytes p;
    for (int i = 7; i >= 0; i--)
        p.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    return el(id, p);
}

inline Bytes float_el(uint32_t id, double v)
{
    uint64_t bits;
    memcpy(&bits, &v, 8);
    Bytes p;
    for (int i = 7; i >= 0; i--)
        p.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return el(id, p);
}

inline Bytes str_el(uint32_t id, const std::string &s) { return el(id, Bytes(s.begin(), s.end())); }

inline Bytes header(const std::string &doctype = "matroska", uint64_t read_version = 2)
{
    return el(EBML_ID_HEADER, cat({uint_el(EBML_ID_EBMLVERSION, 1), uint_el(EBML_ID_EBMLREADVERSION, 1),
                                   uint_el(EBML_ID_EBMLMAXIDLENGTH, 4), uint_el(EBML_ID_EBMLMAXSIZELENGTH, 8),
                                   str_el(EBML_ID_DOCTYPE, doctype), uint_el(EBML_ID_DOCTYPEVERSION, 4),
                                   uint_el(EBML_ID_DOCTYPEREADVERSION, read_version)}));
}

inline Bytes info(uint64_t timescale = 1000000, const Bytes &extra = {})
{
    return el(MATROSKA_ID_INFO, cat({uint_el(MATROSKA_ID_TIMECODESCALE, timescale),
                                     str_el(MATROSKA_ID_MUXINGAPP, "test"), extra}));
}

// A TrackEntry with number, type and CodecID, plus any further children.
inline Bytes track(uint64_t num, uint64_t type, const std::string &codec, const Bytes &extra = {})
{
    return el(MATROSKA_ID_TRACKENTRY, cat({uint_el(MATROSKA_ID_TRACKNUMBER, num),
                                           uint_el(MATROSKA_ID_TRACKUID, num),
                                           uint_el(MATROSKA_ID_TRACKTYPE, type),
                                           str_el(MATROSKA_ID_CODECID, codec), extra}));
}

inline Bytes audio(double rate, uint64_t channels, const Bytes &extra = {})
{
    return el(MATROSKA_ID_TRACKAUDIO, cat({float_el(MATROSKA_ID_AUDIOSAMPLINGFREQ, rate),
                                           uint_el(MATROSKA_ID_AUDIOCHANNELS, channels), extra}));
}

inline Bytes video(uint64_t w, uint64_t h, const Bytes &extra = {})
{
    return el(MATROSKA_ID_TRACKVIDEO, cat({uint_el(MATROSKA_ID_VIDEOPIXELWIDTH, w),
                                           uint_el(MATROSKA_ID_VIDEOPIXELHEIGHT, h), extra}));
}

// A block payload: track number, relative time, flags, then the rest.
inline Bytes block_payload(uint64_t track, int16_t rel, uint8_t flags, const Bytes &rest)
{
    Bytes p = size_bytes(track);
    p.push_back(static_cast<uint8_t>(static_cast<uint16_t>(rel) >> 8));
    p.push_back(static_cast<uint8_t>(rel & 0xFF));
    p.push_back(flags);
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

inline Bytes simple_block(uint64_t track, int16_t rel, uint8_t flags, const Bytes &rest)
{
    return el(MATROSKA_ID_SIMPLEBLOCK, block_payload(track, rel, flags, rest));
}

inline Bytes cluster(uint64_t time, const Bytes &blocks)
{
    return el(MATROSKA_ID_CLUSTER, cat({uint_el(MATROSKA_ID_CLUSTERTIMECODE, time), blocks}));
}

// A whole file: header, then a Segment of known size holding the children.
inline Bytes file(const Bytes &segment_children, const std::string &doctype = "matroska")
{
    return cat({header(doctype), el(MATROSKA_ID_SEGMENT, segment_children)});
}

// An unsigned integer element whose value takes exactly `len` bytes, so
// that its size does not depend on the value (a position written before it
// is known).
inline Bytes uint_el_len(uint32_t id, uint64_t v, int len)
{
    Bytes p;
    for (int i = len - 1; i >= 0; i--)
        p.push_back(static_cast<uint8_t>(i < 8 ? v >> (8 * i) : 0));
    return el(id, p);
}

// A SeekHead entry: the id of a level-1 element and its position from the
// start of the Segment's data, in 8 bytes.
inline Bytes seek_entry(uint32_t id, uint64_t pos)
{
    return el(MATROSKA_ID_SEEKENTRY, cat({el(MATROSKA_ID_SEEKID, id_bytes(id)),
                                          uint_el_len(MATROSKA_ID_SEEKPOSITION, pos, 8)}));
}

// A CuePoint of one track: its time, its Cluster's position from the start
// of the Segment's data and, when not negative, the block's position in the
// Cluster's data.
inline Bytes cue_point(uint64_t time, uint64_t track, uint64_t cluster_pos, int64_t relative_pos = -1)
{
    Bytes pos = cat({uint_el(MATROSKA_ID_CUETRACK, track), uint_el(MATROSKA_ID_CUECLUSTERPOSITION, cluster_pos)});
    if (relative_pos >= 0)
        pos = cat({pos, uint_el(MATROSKA_ID_CUERELATIVEPOSITION, static_cast<uint64_t>(relative_pos))});
    return el(MATROSKA_ID_POINTENTRY, cat({uint_el(MATROSKA_ID_CUETIME, time), el(MATROSKA_ID_CUETRACKPOSITION, pos)}));
}

// Where each Cluster starts, from the start of the Segment's data, in a
// Segment that holds a SeekHead of one entry, then head, then the Clusters;
// last, where the last one ends (where Cues after them start).
inline std::vector<uint64_t> cluster_positions(const Bytes &head, const std::vector<Bytes> &clusters)
{
    uint64_t at = el(MATROSKA_ID_SEEKHEAD, seek_entry(MATROSKA_ID_CUES, 0)).size() + head.size();
    std::vector<uint64_t> positions;
    for (const Bytes &c : clusters) {
        positions.push_back(at);
        at += c.size();
    }
    positions.push_back(at);
    return positions;
}

inline Bytes filled(size_t n, uint8_t base = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(base + i);
    return b;
}

} // namespace ebml
