// Benchmark helper: reads every packet of a file through one demuxer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "libnxformat/demux.h"

// The payload bytes of all packets; aborts when the file does not open.
inline int64_t demux_all(const std::string &path, const NXInputFormat *fmt)
{
    NXFormatContext *s = nullptr;
    if (nx_format_open_input(&s, ("file:" + path).c_str(), fmt, nullptr) < 0)
        abort();
    NXPacket *pkt = nx_packet_create();
    int64_t bytes = 0;
    while (nx_read_frame(s, pkt) >= 0) {
        bytes += pkt->size;
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&s);
    return bytes;
}
