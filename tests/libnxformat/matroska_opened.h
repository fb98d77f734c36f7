// Test helper: a Matroska input over bytes in memory, seekable or read in
// one pass, after its stream probe as a caller opens it, and the frames it
// gives through the generic read.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/seek.h"
#include "libnxutil/crc.h"
#include "tests/libnxformat/matroska_input.h"

struct MkvFrame {
    int stream;
    int64_t pts, dts;
    int size;
    uint32_t crc;
    bool key;
    uint8_t first; // the first byte (0 for an empty frame)
    bool operator==(const MkvFrame &) const = default;
};

struct MkvOpened {
    MkvInput in;
    MkvOpened(const std::vector<uint8_t> &bytes, bool seekable) : in(bytes, seekable)
    {
        EXPECT_EQ(in.ret, 0);
        if (in.ret == 0) {
            EXPECT_GE(nxformat_find_stream_info(in.s, nullptr), 0);
        }
    }
    // To seconds, backward as -ss seeks.
    int seek(double seconds)
    {
        return nx_seek_frame(in.s, -1, (int64_t)(seconds * 1000000), NXSEEK_FLAG_BACKWARD);
    }
    // Up to max frames (all when negative).
    std::vector<MkvFrame> frames(int max = -1)
    {
        std::vector<MkvFrame> out;
        NXPacket *pkt = nx_packet_create();
        const NXCRC *table = nx_crc_get_table(NX_CRC_32_IEEE_LE);
        while ((max < 0 || (int)out.size() < max) && nx_read_frame(in.s, pkt) >= 0) {
            out.push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->size,
                           nx_crc(table, 0, pkt->data, (size_t)pkt->size), (pkt->flags & NX_PKT_FLAG_KEY) != 0,
                           pkt->size ? pkt->data[0] : (uint8_t)0});
            nx_packet_clear(pkt);
        }
        nx_packet_destroy(&pkt);
        return out;
    }
};
