// Fuzz target for the MOV/MP4 demuxer read through a pipe: probe, open on
// an input that cannot seek, stream information, some packets, then seeks
// (which read on through the fragments under a hold of the bytes after
// the header) each followed by packets.
//
// The input is the file itself; its last four bytes pick the seeks: a
// stream, where (the start, the middle, the last packet, past it, the
// ends of the range) and how.
#include <climits>
#include <cstdint>

#include "libnxformat/seek.h"
#include "tests/fuzz/mov_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    if (size > (1 << 20))
        return 0;
    fuzz::MovSource in(data, size, false);
    if (in.ret < 0)
        return 0;
    nxformat_find_stream_info(in.s, nullptr);
    if (!in.s->nb_streams)
        return 0;

    int64_t first = NX_NOPTS_VALUE, last = NX_NOPTS_VALUE;
    const unsigned head = size ? data[size - 1] : 0;
    fuzz::read_packets(in.s, 1 + (head & 0x3f), [&](const NXPacket *pkt) {
        if (pkt->dts == NX_NOPTS_VALUE)
            return;
        if (first == NX_NOPTS_VALUE)
            first = pkt->dts;
        last = pkt->dts;
    });
    for (size_t i = 2; i <= 4 && i <= size; i++) {
        const unsigned knob = data[size - i];
        const int stream = static_cast<int>(knob % in.s->nb_streams);
        const int64_t a = first == NX_NOPTS_VALUE ? 0 : first;
        const int64_t b = last == NX_NOPTS_VALUE ? 0 : last;
        const int64_t points[8] = {a, a / 2 + b / 2, b, b + 1000, INT64_MAX / 2, INT64_MIN / 2, 0, -1};
        const int64_t ts = points[(knob >> 3) & 7];
        const int flags = (knob & 0x40) ? NXSEEK_FLAG_ANY : NXSEEK_FLAG_BACKWARD;
        if (nx_seek_frame(in.s, stream, ts, flags) >= 0)
            fuzz::read_packets(in.s, 1 << 10, [](const NXPacket *) {});
    }
    return 0;
}
