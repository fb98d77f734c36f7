// Fuzz target for the Matroska/WebM demuxer: open an input in memory, find
// the stream information, read every packet, seek once and close.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/matroskadec.h"
#include "libnxformat/nxio.h"
#include "libnxformat/seek.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// State that both callbacks reach through the opaque pointer. The bytes are borrowed from the
// fuzzer, and pos stays within 0..size because read_cb clamps its step and seek_cb refuses
// anything outside.
struct Input {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

int read_cb(void *opaque, uint8_t *buf, int size)
{
    Input *in = static_cast<Input *>(opaque);
    // With size 10 and pos 8, a request for 4096 bytes copies 2; the next call finds pos at 10 and
    // reports the end.
    if (in->pos >= in->size)
        return NXERROR_EOF;
    const size_t n = std::min<size_t>(static_cast<size_t>(size), in->size - in->pos);
    memcpy(buf, in->data + in->pos, n);
    in->pos += n;
    return static_cast<int>(n);
}

int64_t seek_cb(void *opaque, int64_t offset, int whence)
{
    Input *in = static_cast<Input *>(opaque);
    // A size query is answered before the switch, so it leaves pos where it was.
    if (whence == NXSEEK_SIZE)
        return static_cast<int64_t>(in->size);
    int64_t pos;
    // The force bit is masked off first, or it would keep a valid whence from matching its case.
    switch (whence & ~NXSEEK_FORCE) {
    case SEEK_SET:
        pos = offset;
        break;
    case SEEK_CUR:
        pos = static_cast<int64_t>(in->pos) + offset;
        break;
    case SEEK_END:
        pos = static_cast<int64_t>(in->size) + offset;
        break;
    default:
        return NXERROR(EINVAL);
    }
    // Landing exactly on size is allowed, and the next read then gives end of file. A refused seek
    // leaves in->pos unchanged.
    if (pos < 0 || pos > static_cast<int64_t>(in->size))
        return NXERROR(EIO);
    in->pos = static_cast<size_t>(pos);
    return pos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    nx_log_set_level(NX_LOG_QUIET);
    // Large allocations are hostile sizes, not findings.
    nx_max_alloc(256 << 20);

    Input in{data, size, 0};
    uint8_t *buf = static_cast<uint8_t *>(nx_malloc(4096));
    if (!buf)
        return 0;
    NXIOContext *pb = nxio_alloc_context(buf, 4096, 0, &in, read_cb, nullptr, seek_cb);
    if (!pb) {
        nx_free(buf);
        return 0;
    }
    NXFormatContext *s = nxformat_alloc_context();
    if (s) {
        s->pb = pb;
        if (nx_format_open_input(&s, "fuzz", &kr_matroska_demuxer, nullptr) >= 0) {
            nxformat_find_stream_info(s, nullptr);
            NXPacket *pkt = nx_packet_create();
            // The cap bounds the time spent on one input, and a failed packet allocation skips the
            // loop altogether.
            for (int i = 0; pkt && i < 100000 && nx_read_frame(s, pkt) >= 0; i++)
                nx_packet_clear(pkt);
            // Stream 0 exists only if the demuxer created a stream. The single read afterwards
            // runs the demuxer from wherever the seek left it.
            if (pkt && s->nb_streams) {
                nx_seek_frame(s, 0, 0, NXSEEK_FLAG_BACKWARD);
                if (nx_read_frame(s, pkt) >= 0)
                    nx_packet_clear(pkt);
            }
            nx_packet_destroy(&pkt);
            nx_format_close_input(&s);
        } else {
            // open_input freed the context on failure.
        }
    }
    // Done last on both paths, since the demuxer reads through pb until it is closed. The buffer
    // goes first because its pointer is taken from pb.
    nx_freep(&pb->buffer_start);
    krio_context_free(&pb);
    return 0;
}
