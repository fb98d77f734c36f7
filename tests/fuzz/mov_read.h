// Helpers of the MOV/MP4 fuzz targets: the demuxer opened on bytes in
// memory through a custom I/O context, and every packet read from it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxformat/nxformat.h"
#include "tests/fuzz/input_split.h"
#include "tests/libnxformat/mem_io.h"

namespace fuzz {

// The demuxer's probe over a padded copy, as format probing calls it.
inline int probe_mov(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> buf(size + NXPROBE_PADDING_SIZE, 0);
    if (size)
        memcpy(buf.data(), data, size);
    NXProbeData pd = {"mem", buf.data(), static_cast<int>(size), nullptr};
    return kr_mov_demuxer.read_probe(&pd);
}

// Whether an input can seek: as the target chose, unless the replay sets
// KORVID_FUZZ_SEEKABLE to 0 or 1 so that a corpus runs in either mode.
inline bool seekable_mode(bool chosen)
{
    const char *forced = getenv("KORVID_FUZZ_SEEKABLE");
    return forced && *forced ? *forced != '0' : chosen;
}

// An input opened through the MOV demuxer over bytes in memory.
struct MovSource {
    MemFile mem;
    NXFormatContext *s = nullptr;
    int ret;

    MovSource(const uint8_t *data, size_t size, bool seekable)
        : mem(std::vector<uint8_t>(data, data + size), seekable_mode(seekable))
    {
        s = nxformat_alloc_context();
        if (!s) {
            ret = NXERROR(ENOMEM);
            return;
        }
        s->pb = mem.pb;
        // Small budgets keep one input fast; the reading paths are the same.
        s->probesize = 1 << 16;
        s->max_analyze_duration = 500000;
        ret = nx_format_open_input(&s, "mem", &kr_mov_demuxer, nullptr);
    }
    ~MovSource() { nx_format_close_input(&s); }
    MovSource(const MovSource &) = delete;
    MovSource &operator=(const MovSource &) = delete;
};

// Reads at most limit packets, handing each to fn; returns how many.
template <typename Fn>
int read_packets(NXFormatContext *s, int limit, Fn &&fn)
{
    NXPacket *pkt = nx_packet_create();
    if (!pkt)
        return 0;
    int n = 0;
    while (n < limit && nx_read_frame(s, pkt) >= 0) {
        fn(pkt);
        nx_packet_clear(pkt);
        n++;
    }
    nx_packet_destroy(&pkt);
    return n;
}

} // namespace fuzz
