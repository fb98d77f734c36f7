// Test helper: every packet of a media file as the library reads it, with
// its times and a checksum of its bytes, to compare a run's output with
// that of the same run on another input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/crc.h"
#include "libnxutil/dict.h"

struct FilePacket {
    int stream;
    int64_t pts, dts;
    int size;
    uint32_t crc;
    bool operator==(const FilePacket &) const = default;
};

// In the order read; empty when the file does not open. With
// `ignore_editlist`, every sample an MP4/MOV file stores, edit lists aside.
inline std::vector<FilePacket> file_packets(const std::string &path, bool ignore_editlist = false)
{
    std::vector<FilePacket> out;
    NXDictionary *opts = nullptr;
    if (ignore_editlist)
        nx_dict_set(&opts, "ignore_editlist", "1", 0);
    NXFormatContext *ic = nullptr;
    const int ret = nx_format_open_input(&ic, path.c_str(), nullptr, &opts);
    nx_dict_free(&opts);
    if (ret < 0)
        return out;
    NXPacket *pkt = nx_packet_create();
    const NXCRC *table = nx_crc_get_table(NX_CRC_32_IEEE_LE);
    while (nx_read_frame(ic, pkt) >= 0) {
        out.push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->size,
                       nx_crc(table, 0, pkt->data, static_cast<size_t>(pkt->size))});
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    return out;
}
