// Benchmark helper: a stream copy through the library's demuxers and a
// muxer, several runs of one input joined into one output.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"
#include "libnxformat/url.h"

// Copies every packet of `passes` runs through `in` into one file of the
// muxer `format` at `out`, each run continuing the timestamps of the one
// before. Returns the bytes of packet payload written.
inline int64_t stream_copy(const std::string &in, const std::string &out, int passes,
                           const char *format)
{
    NXFormatContext *oc = nullptr;
    if (nx_format_alloc_output_context(&oc, nullptr, format, out.c_str()) < 0)
        abort();
    // Per stream: how far this run is moved, where the last one ended, and
    // whether this run has seen the stream yet.
    std::vector<int64_t> offset, next;
    std::vector<bool> seen;
    int64_t bytes = 0;
    for (int pass = 0; pass < passes; pass++) {
        NXFormatContext *ic = nullptr;
        if (nx_format_open_input(&ic, in.c_str(), nullptr, nullptr) < 0)
            abort();
        if (pass == 0) {
            for (unsigned i = 0; i < ic->nb_streams; i++) {
                NXStream *st = nx_format_new_stream(oc, nullptr);
                if (!st || nx_codec_params_copy(st->codecpar, ic->streams[i]->codecpar) < 0)
                    abort();
                st->codecpar->codec_tag = 0;
                st->time_base = ic->streams[i]->time_base;
            }
            offset.assign(ic->nb_streams, 0);
            next.assign(ic->nb_streams, INT64_MIN);
            if (nxio_open(&oc->pb, out.c_str(), NXIO_FLAG_WRITE) < 0 ||
                nx_format_write_header(oc, nullptr) < 0)
                abort();
        }
        seen.assign(ic->nb_streams, false);
        NXPacket *pkt = nx_packet_create();
        while (nx_read_frame(ic, pkt) >= 0) {
            const int idx = pkt->stream_index;
            if (!seen[idx]) {
                seen[idx] = true;
                offset[idx] = next[idx] == INT64_MIN ? 0 : next[idx] - pkt->dts;
            }
            pkt->pts += offset[idx];
            pkt->dts += offset[idx];
            if (pkt->dts + pkt->duration > next[idx])
                next[idx] = pkt->dts + pkt->duration;
            nx_packet_rescale_ts(pkt, ic->streams[idx]->time_base, oc->streams[idx]->time_base);
            bytes += pkt->size;
            if (nx_interleaved_write_frame(oc, pkt) < 0)
                abort();
        }
        nx_packet_destroy(&pkt);
        nx_format_close_input(&ic);
    }
    if (nx_write_trailer(oc) < 0)
        abort();
    nxio_closep(&oc->pb);
    nx_format_free_context(oc);
    return bytes;
}
