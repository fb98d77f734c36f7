// Test helper: the packets of one stream of a media file as the library
// reads them, their times in microseconds (an output's time base may differ
// from its input's), to compare a run's output with that of the same run on
// another input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/crc.h"
#include "libnxutil/mathematics.h"

struct Packet {
    int64_t pts, dts;
    int size;
    uint32_t crc;
    uint32_t running; // over the stream's bytes up to here
};

inline bool operator==(const Packet &a, const Packet &b)
{
    return a.pts == b.pts && a.dts == b.dts && a.size == b.size && a.crc == b.crc;
}

// The packets of the stream `index` when it is of that type, else (index
// -1) of the file's first stream of the type.
inline std::vector<Packet> packets(const std::string &path, NXMediaType type, int index = -1)
{
    std::vector<Packet> out;
    NXFormatContext *ic = nullptr;
    if (nx_format_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return out;
    int stream = index >= 0 && static_cast<unsigned>(index) < ic->nb_streams &&
                         ic->streams[index]->codecpar->codec_type == type
                     ? index
                     : -1;
    for (unsigned i = 0; i < ic->nb_streams && stream < 0 && index < 0; i++)
        if (ic->streams[i]->codecpar->codec_type == type)
            stream = static_cast<int>(i);
    NXPacket *pkt = nx_packet_create();
    const NXCRC *table = nx_crc_get_table(NX_CRC_32_IEEE_LE);
    uint32_t running = 0;
    while (stream >= 0 && nx_read_frame(ic, pkt) >= 0) {
        const NXRational tb = ic->streams[pkt->stream_index]->time_base;
        if (pkt->stream_index == stream) {
            const size_t n = static_cast<size_t>(pkt->size);
            running = nx_crc(table, running, pkt->data, n);
            out.push_back({nx_rescale_q(pkt->pts, tb, {1, 1000000}),
                           nx_rescale_q(pkt->dts, tb, {1, 1000000}), pkt->size,
                           nx_crc(table, 0, pkt->data, n), running});
        }
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    return out;
}

// Raw audio packets as one: the first's times, the bytes' size and CRC
// (the muxer cuts raw audio into packets where it puts its chunks).
inline Packet joined(const std::vector<Packet> &p)
{
    Packet all{p.empty() ? 0 : p[0].pts, p.empty() ? 0 : p[0].dts, 0, 0, 0};
    for (const Packet &q : p)
        all.size += q.size;
    all.crc = all.running = p.empty() ? 0 : p.back().running;
    return all;
}
