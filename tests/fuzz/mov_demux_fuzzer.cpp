// Fuzz target for the MOV/MP4 demuxer: probe, open from memory, stream
// information, every packet, then one seek and the packets after it.
//
// The input is the file itself; its last byte also picks the stream and
// point of the seek and whether the input can seek at all.
#include <cstdint>

#include "libnxformat/seek.h"
#include "tests/fuzz/mov_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    if (size > (1 << 20))
        return 0;
    fuzz::probe_mov(data, size);
    const unsigned knob = size ? data[size - 1] : 0;
    fuzz::MovSource in(data, size, !(knob & 0x80));
    if (in.ret < 0)
        return 0;
    nxformat_find_stream_info(in.s, nullptr);

    const int stream = in.s->nb_streams ? static_cast<int>(knob % in.s->nb_streams) : -1;
    int64_t first = NX_NOPTS_VALUE, last = NX_NOPTS_VALUE;
    fuzz::read_packets(in.s, 1 << 16, [&](const NXPacket *pkt) {
        if (pkt->stream_index != stream || pkt->dts == NX_NOPTS_VALUE)
            return;
        if (first == NX_NOPTS_VALUE)
            first = pkt->dts;
        last = pkt->dts;
    });
    if (stream < 0)
        return 0;

    // Into the middle, or back to the start.
    int64_t ts = 0;
    if (first != NX_NOPTS_VALUE)
        ts = (knob & 0x40) ? first / 2 + last / 2 : first;
    const int flags = (knob & 0x20) ? NXSEEK_FLAG_ANY : NXSEEK_FLAG_BACKWARD;
    if (nx_seek_frame(in.s, stream, ts, flags) >= 0)
        fuzz::read_packets(in.s, 1 << 12, [](const NXPacket *) {});
    return 0;
}
