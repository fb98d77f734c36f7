// Test helper: an input opened through the Matroska/WebM demuxer over bytes
// in memory, and the raw packets its read-packet callback gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/matroskadec.h"
#include "libnxutil/adler32.h"
#include "tests/libnxformat/mem_io.h"

struct MkvPacket {
    uint64_t track;  // TrackNumber
    int size;
    uint32_t adler;
    bool key;
    int64_t pts;
    int64_t dts;
    std::vector<uint8_t> data;
};

struct MkvInput {
    MemFile mem;
    NXFormatContext *s = nullptr;
    int ret = 0;

    // seek_hold: the input's -seek_hold (0: its default).
    explicit MkvInput(std::vector<uint8_t> bytes, bool seekable = true, int64_t seek_hold = 0)
        : mem(std::move(bytes), seekable)
    {
        s = nxformat_alloc_context();
        s->pb = mem.pb;
        if (seek_hold)
            s->seek_hold = seek_hold;
        ret = nx_format_open_input(&s, "mem", &kr_matroska_demuxer, nullptr);
    }
    ~MkvInput() { nx_format_close_input(&s); }
    MkvInput(const MkvInput &) = delete;
    MkvInput &operator=(const MkvInput &) = delete;

    KRMatroskaDemuxContext *ctx() { return static_cast<KRMatroskaDemuxContext *>(s->priv_data); }

    // TrackNumber of a stream.
    uint64_t track_num(int stream_index)
    {
        auto *tracks = static_cast<KRMatroskaTrack *>(ctx()->tracks.elem);
        for (int i = 0; i < ctx()->tracks.nb_elem; i++)
            if (tracks[i].stream && tracks[i].stream->index == stream_index)
                return tracks[i].num;
        return 0;
    }

    // Every packet the demuxer gives, straight from its callback; *end is
    // the result that ended the reading.
    std::vector<MkvPacket> packets(int *end = nullptr)
    {
        std::vector<MkvPacket> out;
        NXPacket *pkt = nx_packet_create();
        int r;
        while ((r = kr_matroska_read_packet(s, pkt)) >= 0) {
            MkvPacket p;
            p.track = track_num(pkt->stream_index);
            p.size = pkt->size;
            p.adler = nx_adler32_update(1, pkt->data, pkt->size);
            p.key = pkt->flags & NX_PKT_FLAG_KEY;
            p.pts = pkt->pts;
            p.dts = pkt->dts;
            p.data.assign(pkt->data, pkt->data + pkt->size);
            out.push_back(std::move(p));
            nx_packet_clear(pkt);
        }
        nx_packet_destroy(&pkt);
        if (end)
            *end = r;
        return out;
    }
};

