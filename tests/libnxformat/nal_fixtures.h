// Test helper: pulls the H.264 track of a small unfragmented MP4 fixture
// apart (its stored avcC and its samples) by walking the boxes directly, and
// splits length-prefixed samples into NAL units.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "tests/support/log_capture.h"

inline std::vector<uint8_t> read_test_file(const std::string &name)
{
    std::ifstream in(test_data_path(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

using NalUnits = std::vector<std::vector<uint8_t>>;

struct Mp4AvcTrack {
    std::vector<uint8_t> avcc;   // payload of the stored avcC box
    NalUnits samples;            // every sample, length-prefixed as stored
};

namespace mp4_walk {

inline uint32_t rb32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

struct TrackTables {
    std::vector<uint8_t> avcc;
    std::vector<uint32_t> sizes, chunk_offsets;
    std::vector<uint32_t> stsc; // triples: first chunk, samples per chunk, entry
};

inline void walk(const std::vector<uint8_t> &f, size_t pos, size_t end, TrackTables *t,
                 std::vector<TrackTables> *done)
{
    while (pos + 8 <= end) {
        size_t size = rb32(&f[pos]);
        if (size < 8 || pos + size > end)
            return;
        const std::string type(reinterpret_cast<const char *>(&f[pos + 4]), 4);
        const uint8_t *body = &f[pos + 8];
        if (type == "trak") {
            TrackTables track;
            walk(f, pos + 8, pos + size, &track, done);
            done->push_back(track);
        } else if (type == "moov" || type == "mdia" || type == "minf" || type == "stbl") {
            walk(f, pos + 8, pos + size, t, done);
        } else if (type == "stsd") {
            walk(f, pos + 16, pos + size, t, done);
        } else if (type == "avc1") {
            walk(f, pos + 8 + 78, pos + size, t, done);
        } else if (type == "avcC" && t) {
            t->avcc.assign(body, body + size - 8);
        } else if (type == "stsz" && t) {
            const uint32_t fixed = rb32(body + 4), count = rb32(body + 8);
            for (uint32_t i = 0; i < count; i++)
                t->sizes.push_back(fixed ? fixed : rb32(body + 12 + 4 * i));
        } else if (type == "stco" && t) {
            for (uint32_t i = 0, n = rb32(body + 4); i < n; i++)
                t->chunk_offsets.push_back(rb32(body + 8 + 4 * i));
        } else if (type == "stsc" && t) {
            for (uint32_t i = 0, n = rb32(body + 4); i < 3 * n; i++)
                t->stsc.push_back(rb32(body + 8 + 4 * i));
        }
        pos += size;
    }
}

} // namespace mp4_walk

// The first track with an avcC; false when there is none.
inline bool read_mp4_avc_track(const std::vector<uint8_t> &file, Mp4AvcTrack *out)
{
    std::vector<mp4_walk::TrackTables> tracks;
    mp4_walk::walk(file, 0, file.size(), nullptr, &tracks);
    for (const auto &t : tracks) {
        if (t.avcc.empty())
            continue;
        out->avcc = t.avcc;
        size_t sample = 0;
        for (size_t e = 0; e < t.stsc.size(); e += 3) {
            const uint32_t first = t.stsc[e] - 1;
            const uint32_t last = e + 3 < t.stsc.size() ? t.stsc[e + 3] - 1
                                                        : (uint32_t)t.chunk_offsets.size();
            for (uint32_t c = first; c < last; c++) {
                size_t off = t.chunk_offsets[c];
                for (uint32_t k = 0; k < t.stsc[e + 1] && sample < t.sizes.size(); k++) {
                    const uint32_t n = t.sizes[sample++];
                    out->samples.emplace_back(file.begin() + off, file.begin() + off + n);
                    off += n;
                }
            }
        }
        return sample == t.sizes.size() && !out->samples.empty();
    }
    return false;
}

// The units of a buffer of 4-byte length-prefixed NAL units.
inline NalUnits split_length_prefixed(const std::vector<uint8_t> &buf)
{
    NalUnits units;
    for (size_t p = 0; p + 4 <= buf.size();) {
        const uint32_t n = mp4_walk::rb32(&buf[p]);
        units.emplace_back(buf.begin() + p + 4, buf.begin() + p + 4 + n);
        p += 4 + n;
    }
    return units;
}

// The units joined into Annex B with four-byte start codes.
inline std::vector<uint8_t> join_annexb(const NalUnits &units)
{
    std::vector<uint8_t> out;
    for (const auto &u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Replaces the payload of a demuxed packet, keeping its timing, stream
// and flags; false when out of memory.
inline bool replace_payload(NXPacket *pkt, const std::vector<uint8_t> &data)
{
    const int64_t pts = pkt->pts, dts = pkt->dts, duration = pkt->duration;
    const int stream = pkt->stream_index, flags = pkt->flags;
    nx_packet_clear(pkt);
    if (nx_packet_new_payload(pkt, (int)data.size()) < 0)
        return false;
    std::memcpy(pkt->data, data.data(), data.size());
    pkt->pts = pts;
    pkt->dts = dts;
    pkt->duration = duration;
    pkt->stream_index = stream;
    pkt->flags = flags;
    return true;
}

// Inserts emulation-prevention bytes into an RBSP so it can stand in a NAL
// unit: a 03 after every 00 00 that a byte of 03 or less follows.
inline std::vector<uint8_t> escape_rbsp(const std::vector<uint8_t> &rbsp)
{
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b ? 0 : zeros + 1;
    }
    return out;
}
