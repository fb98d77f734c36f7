// Dynamic buffers (write contexts over a growing memory block, plain or
// split into length-prefixed records) and counting buffers.
#include <climits>
#include <cstdio>
#include <cstring>

#include "libnxformat/nxio.h"
#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"

namespace {

// Allocated in one block: the context, this record, then the I/O buffer.
struct KRDynBuffer {
    // Next write position; after a seek it may lie below size or beyond it.
    int pos;
    // End of the furthest byte written, which is the length handed to the caller.
    int size;
    int allocated_size;
    uint8_t *data;
    // Kept so that a reset can set up the same I/O buffer again.
    int io_buffer_size;
};

constexpr int DYN_BUF_IO_SIZE = 1024;
// Zero bytes that follow the payload of a closed plain buffer.
constexpr int DYN_BUF_PADDING = 64;

KRDynBuffer *dyn_of(NXIOContext *s) { return static_cast<KRDynBuffer *>(s->opaque); }

uint8_t *io_buffer_of(KRDynBuffer *d) { return reinterpret_cast<uint8_t *>(d + 1); }

int dyn_buf_write(void *opaque, const uint8_t *buf, int buf_size)
{
    KRDynBuffer *d = static_cast<KRDynBuffer *>(opaque);
    // Two non-negative ints cannot wrap an unsigned sum, so the INT_MAX test catches a block too
    // large for the int fields.
    const unsigned new_size = (unsigned)d->pos + (unsigned)buf_size;
    if (new_size < (unsigned)d->pos || new_size > INT_MAX)
        return NXERROR(ERANGE);
    if (new_size > (unsigned)d->allocated_size) {
        // The first write allocates exactly what it needs, later ones grow by about half: with
        // 1024 allocated and 2048 needed, the steps are 1537, then 2306.
        unsigned new_allocated = d->allocated_size ? (unsigned)d->allocated_size : new_size;
        while (new_size > new_allocated)
            new_allocated += new_allocated / 2 + 1;
        new_allocated = NXMIN(new_allocated, (unsigned)INT_MAX);
        const int err = nx_reallocp(&d->data, new_allocated);
        if (err < 0) {
            // With the capacity back at zero, a later write allocates afresh instead of relying on
            // the old block.
            d->allocated_size = 0;
            d->size = 0;
            return err;
        }
        d->allocated_size = (int)new_allocated;
    }
    // A seek past the end leaves a gap: hand out zeros there, not stale memory.
    if (d->pos > d->size)
        memset(d->data + d->size, 0, d->pos - d->size);
    memcpy(d->data + d->pos, buf, buf_size);
    d->pos = (int)new_size;
    // Patching earlier bytes after a seek back must not shorten the buffer.
    d->size = NXMAX(d->size, d->pos);
    return buf_size;
}

// Each call, meaning each flush of the I/O buffer, becomes one record behind a big-endian length:
// 300 bytes get the prefix 00 00 01 2C.
int dyn_packet_buf_write(void *opaque, const uint8_t *buf, int buf_size)
{
    const uint8_t header[4] = {(uint8_t)(buf_size >> 24), (uint8_t)(buf_size >> 16),
                               (uint8_t)(buf_size >> 8), (uint8_t)buf_size};
    const int ret = dyn_buf_write(opaque, header, 4);
    if (ret < 0)
        return ret;
    return dyn_buf_write(opaque, buf, buf_size);
}

// Only moves pos and returns 0, not the new position. Seeking past the end allocates nothing until
// the next write.
int64_t dyn_buf_seek(void *opaque, int64_t offset, int whence)
{
    KRDynBuffer *d = static_cast<KRDynBuffer *>(opaque);
    if (whence == SEEK_CUR)
        offset += d->pos;
    else if (whence == SEEK_END)
        offset += d->size;
    if (offset < 0)
        return NXERROR(EINVAL);
    if (offset > INT_MAX)
        return NXERROR(ERANGE);
    d->pos = (int)offset;
    return 0;
}

// Advances the counters as a real write would, but never touches data, which stays null.
int null_buf_write(void *opaque, const uint8_t *, int buf_size)
{
    KRDynBuffer *d = static_cast<KRDynBuffer *>(opaque);
    if ((int64_t)d->pos + buf_size > INT_MAX)
        return NXERROR(ERANGE);
    d->pos += buf_size;
    d->size = NXMAX(d->size, d->pos);
    return buf_size;
}

int open_dyn_buf(NXIOContext **ps, int max_packet_size)
{
    // In packet mode the I/O buffer is as large as one packet. That mode gets no seek callback, as
    // the inserted prefixes shift block offsets away from the caller's byte count.
    const int io_buffer_size = max_packet_size ? max_packet_size : DYN_BUF_IO_SIZE;
    void *block = nx_mallocz(sizeof(NXIOContext) + sizeof(KRDynBuffer) + (size_t)io_buffer_size);
    if (!block) {
        *ps = nullptr;
        return NXERROR(ENOMEM);
    }
    NXIOContext *s = static_cast<NXIOContext *>(block);
    KRDynBuffer *d = reinterpret_cast<KRDynBuffer *>(s + 1);
    d->io_buffer_size = io_buffer_size;
    krio_init_context(s, io_buffer_of(d), io_buffer_size, 1, d, nullptr,
                      max_packet_size ? dyn_packet_buf_write : dyn_buf_write,
                      max_packet_size ? nullptr : dyn_buf_seek);
    s->max_packet_size = max_packet_size;
    *ps = s;
    return 0;
}

}  // namespace

int nxio_open_dyn_buf(NXIOContext **s)
{
    return open_dyn_buf(s, 0);
}

int krio_open_dyn_packet_buf(NXIOContext **s, int max_packet_size)
{
    if (max_packet_size <= 0)
        return NXERROR(EINVAL);
    return open_dyn_buf(s, max_packet_size);
}

// The returned pointer still belongs to the context: it must not be freed, and a later write may
// move or overwrite the bytes.
int nxio_get_dyn_buf(NXIOContext *s, uint8_t **pbuffer)
{
    if (!s) {
        *pbuffer = nullptr;
        return 0;
    }
    KRDynBuffer *d = dyn_of(s);
    if (!s->error && !d->size) {
        // Nothing written out yet: the bytes are still in the I/O buffer.
        *pbuffer = s->buffer_start;
        return (int)(NXMAX(s->cursor, s->cursor_max) - s->buffer_start);
    }
    nxio_flush(s);
    *pbuffer = d->data;
    return d->size;
}

// Empties the buffer for reuse but keeps the data block and its capacity, so the next round can
// write without allocating.
void krio_reset_dyn_buf(NXIOContext *s)
{
    KRDynBuffer *d = dyn_of(s);
    const int max_packet_size = s->max_packet_size;
    krio_init_context(s, io_buffer_of(d), d->io_buffer_size, 1, d, nullptr, s->write_packet,
                      s->seek);
    // Closing tells packet mode from plain mode by this field, so it has to survive the new
    // initialisation.
    s->max_packet_size = max_packet_size;
    d->pos = d->size = 0;
}

// Ownership of the data passes to the caller, and the context is gone afterwards. The returned
// size leaves out the padding; packet buffers get none.
int nxio_close_dyn_buf(NXIOContext *s, uint8_t **pbuffer)
{
    if (!s) {
        *pbuffer = nullptr;
        return 0;
    }
    KRDynBuffer *d = dyn_of(s);
    int padding = 0;
    if (!s->max_packet_size) {
        // The padding goes after the whole body, also when the writer last
        // moved back to patch something earlier.
        nxio_flush(s);
        // Both positions move to the end together, so the record and the context agree on where
        // the padding lands.
        d->pos = d->size;
        s->pos = d->size;
        krio_fill(s, 0, DYN_BUF_PADDING);
        padding = DYN_BUF_PADDING;
    }
    nxio_flush(s);

    int ret;
    if (s->error) {
        nx_freep(&d->data);
        ret = s->error;
    } else {
        ret = d->size - padding;
    }
    *pbuffer = d->data;
    // The record lives inside the context's block, so data and size have to be read before this.
    krio_context_free(&s);
    return ret;
}

void krio_free_dyn_buf(NXIOContext **s)
{
    if (!*s)
        return;
    // Data is a separate allocation and is reachable only through the context, so it goes first.
    nx_freep(&dyn_of(*s)->data);
    krio_context_free(s);
}

int krio_open_null_buf(NXIOContext **s)
{
    const int ret = open_dyn_buf(s, 0);
    // The plain seek callback stays in place, since it uses only pos and size; going back to patch
    // bytes leaves the count unchanged.
    if (ret >= 0)
        (*s)->write_packet = null_buf_write;
    return ret;
}

// Returns the furthest position reached, or the stored error. There is no data block to free.
int krio_close_null_buf(NXIOContext *s)
{
    KRDynBuffer *d = dyn_of(s);
    nxio_flush(s);
    const int ret = s->error ? s->error : d->size;
    krio_context_free(&s);
    return ret;
}
