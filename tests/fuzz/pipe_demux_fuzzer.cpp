// Fuzz target for the demuxers read through a pipe: an input that cannot
// seek, handed over in chunks of the sizes the input picks, opened (by
// probe or by a named demuxer), perhaps read for a while, then sought a few
// times, each seek followed by some packets.
//
// The input starts with its knobs, the file follows:
//   byte 0   bits 0-1 the demuxer (0 and 3 probe, 1 MOV/MP4, 2 Matroska),
//            bit 2 the stream probe, bits 3-4 one to four seeks, bit 5 a
//            read before the first seek, bit 6 the larger I/O buffer
//   byte 1   bits 0-1 one to four chunk sizes, read in turn, then one byte
//            each (see chunk_size)
//   then     for each seek four bytes: the stream (one past the last is
//            -1, in microseconds), the call and its flags, the point, and
//            how many packets to read after it
//   then     with bit 5, one byte: how many packets to read first
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/matroskadec.h"
#include "libnxformat/mov.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"
#include "libnxformat/seek.h"
#include "libnxutil/error.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "tests/fuzz/input_split.h"

namespace {

// A pipe over the file bytes: no seek callback, and each read gives at
// most the next of the chunk sizes, as a writer on the other end does.
struct Pipe {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    int chunks[4];
    int nb_chunks;
    int next = 0;

    static int read(void *opaque, uint8_t *buf, int size)
    {
        Pipe *p = static_cast<Pipe *>(opaque);
        if (p->pos >= p->size)
            return NXERROR_EOF;
        const int chunk = p->chunks[p->next];
        p->next = (p->next + 1) % p->nb_chunks;
        const size_t n = std::min({static_cast<size_t>(size), static_cast<size_t>(chunk), p->size - p->pos});
        memcpy(buf, p->data + p->pos, n);
        p->pos += n;
        return static_cast<int>(n);
    }
};

// Small reads byte by byte, then larger ones up to 64 KiB.
int chunk_size(unsigned b)
{
    return b < 192 ? static_cast<int>(b) + 1 : static_cast<int>(b - 191) * 1024;
}

struct Seek {
    unsigned stream, call, point, after;
};

// The first and last dts read of each stream, the range a seek aims into
// where the header states none.
struct Seen {
    std::vector<int64_t> first, last;

    void note(const NXPacket *pkt)
    {
        const size_t i = static_cast<size_t>(pkt->stream_index);
        if (pkt->dts == NX_NOPTS_VALUE || i >= first.size())
            return;
        if (first[i] == NX_NOPTS_VALUE)
            first[i] = pkt->dts;
        last[i] = pkt->dts;
    }
};

int read_packets(NXFormatContext *s, int limit, Seen &seen)
{
    NXPacket *pkt = nx_packet_create();
    if (!pkt)
        return 0;
    int n = 0;
    while (n < limit && nx_read_frame(s, pkt) >= 0) {
        seen.note(pkt);
        nx_packet_clear(pkt);
        n++;
    }
    nx_packet_destroy(&pkt);
    return n;
}

constexpr int64_t kExtremes[8] = {INT64_MIN, INT64_MIN + 1, -1, 0, 1, INT64_MAX - 1, INT64_MAX,
                                  NX_NOPTS_VALUE + 2};

// The point of a seek: a point of the stream's range (as the header
// states it, or as read so far) or as far again past its end, a value at
// the edges of the type, or a small step from the start.
int64_t seek_point(const NXFormatContext *s, int stream, const Seen &seen, unsigned mode,
                   unsigned b)
{
    int64_t start = 0, end = 0;
    if (stream < 0) {
        if (s->start_time != NX_NOPTS_VALUE)
            start = s->start_time;
        end = s->duration > 0 ? nx_sat_add64(start, s->duration) : start;
    } else {
        const NXStream *st = s->streams[stream];
        const size_t i = static_cast<size_t>(stream);
        if (mode >= 6 && i < seen.first.size() && seen.first[i] != NX_NOPTS_VALUE) {
            start = seen.first[i];
            end = seen.last[i];
        } else {
            if (st->start_time != NX_NOPTS_VALUE)
                start = st->start_time;
            end = st->duration > 0 ? nx_sat_add64(start, st->duration) : start;
        }
    }
    if (mode == 4)
        return kExtremes[b % 8];
    if (mode == 5)
        return nx_sat_add64(start, static_cast<int8_t>(b));
    // start + (end - start) * b / 128, without overflow for any range.
    const double span = static_cast<double>(end) - static_cast<double>(start);
    const double at = static_cast<double>(start) + span * b / 128.0;
    if (!(at > -9.2e18 && at < 9.2e18))
        return start;
    return static_cast<int64_t>(at);
}

void do_seek(NXFormatContext *s, const Seek &k, Seen &seen)
{
    const int nb = static_cast<int>(s->nb_streams);
    const int stream = static_cast<int>(k.stream % static_cast<unsigned>(nb + 1)) == nb
                           ? -1
                           : static_cast<int>(k.stream % static_cast<unsigned>(nb + 1));
    const int flags = static_cast<int>(k.call & 7);
    const int64_t ts = seek_point(s, stream, seen, k.call >> 5, k.point);
    int ret;
    switch ((k.call >> 3) & 3) {
    case 0:
        ret = nx_seek_frame(s, stream, ts, flags);
        break;
    case 1: // as -ss seeks
        ret = nx_format_seek_file(s, stream, INT64_MIN, ts, ts, flags);
        break;
    case 2:
        ret = nx_format_seek_file(s, stream, ts, ts, INT64_MAX, flags);
        break;
    default:
        ret = nx_format_seek_file(s, stream, INT64_MIN, ts, INT64_MAX, flags);
        break;
    }
    if (ret >= 0)
        read_packets(s, static_cast<int>(k.after) * 8, seen);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    // Large allocations are hostile sizes, not findings.
    nx_max_alloc(256 << 20);
    if (size > (1 << 20))
        return 0;

    fuzz::Cursor in{data, size};
    const unsigned knobs = in.u8();
    const unsigned chunking = in.u8();
    Pipe pipe{};
    pipe.nb_chunks = static_cast<int>(chunking & 3) + 1;
    for (int i = 0; i < pipe.nb_chunks; i++)
        pipe.chunks[i] = chunk_size(in.u8());
    Seek seeks[4];
    const int nb_seeks = static_cast<int>((knobs >> 3) & 3) + 1;
    for (int i = 0; i < nb_seeks; i++)
        seeks[i] = {in.u8(), in.u8(), in.u8(), in.u8()};
    const int before = (knobs & 0x20) ? static_cast<int>(in.u8()) * 16 : 0;
    pipe.data = in.p;
    pipe.size = in.left;

    const int buf_size = (knobs & 0x40) ? 32768 : 4096;
    uint8_t *buf = static_cast<uint8_t *>(nx_malloc(static_cast<size_t>(buf_size)));
    if (!buf)
        return 0;
    NXIOContext *pb = nxio_alloc_context(buf, buf_size, 0, &pipe, Pipe::read, nullptr, nullptr);
    if (!pb) {
        nx_free(buf);
        return 0;
    }
    NXFormatContext *s = nxformat_alloc_context();
    if (s) {
        s->pb = pb;
        // Small budgets keep one input fast; the reading paths are the same.
        s->probesize = 1 << 16;
        s->max_analyze_duration = 500000;
        const unsigned which = knobs & 3;
        const NXInputFormat *fmt = which == 1 ? &kr_mov_demuxer : which == 2 ? &kr_matroska_demuxer : nullptr;
        // On failure open_input frees the context.
        if (nx_format_open_input(&s, "pipe:", fmt, nullptr) >= 0) {
            if (knobs & 4)
                nxformat_find_stream_info(s, nullptr);
            Seen seen;
            seen.first.assign(s->nb_streams, NX_NOPTS_VALUE);
            seen.last.assign(s->nb_streams, NX_NOPTS_VALUE);
            read_packets(s, before, seen);
            for (int i = 0; i < nb_seeks && s->nb_streams; i++)
                do_seek(s, seeks[i], seen);
            nx_format_close_input(&s);
        }
    }
    nx_freep(&pb->buffer_start);
    krio_context_free(&pb);
    return 0;
}
