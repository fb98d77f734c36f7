// Buffered byte I/O: buffer discipline, reading, writing, seeking,
// checksums and buffer management.
#include "libnxformat/nxio.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "libnxutil/crc.h"
#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"

namespace {

constexpr int IO_BUFFER_SIZE = 32768;
constexpr int SHORT_SEEK_THRESHOLD = 32768;
// Buffers kept besides the one in use, for regions read before.
constexpr int SPARE_WINDOWS = 3;

}  // namespace

// The buffer of a region left: bytes [start, end) of the resource.
struct KRIOWindow {
    uint8_t *buffer;
    int size;
    int64_t start;
    int64_t end;
};

struct KRIOReadWindows {
    // The most recently left first.
    KRIOWindow spare[SPARE_WINDOWS];
    int nb_spare;
    // Set when a switch to a kept window left the resource positioned
    // elsewhere than pos: the next read goes back to pos first.
    int stale_pos;
};

namespace {

int step_size(const NXIOContext *s)
{
    return s->max_packet_size ? s->max_packet_size : IO_BUFFER_SIZE;
}

// A read callback that delivers nothing without saying why would make
// every reader loop forever: take it as the end of the resource.
int read_packet_checked(NXIOContext *s, uint8_t *buf, int size)
{
    if (s->windows && s->windows->stale_pos) {
        const int64_t res = s->seek(s->opaque, s->pos, SEEK_SET);
        if (res < 0)
            return static_cast<int>(res);
        s->seek_count++;
        s->windows->stale_pos = 0;
    }
    const int n = s->read_packet(s->opaque, buf, size);
    return n == 0 ? NXERROR_EOF : n;
}

bool windows_usable(const NXIOContext *s)
{
    return s->windows && !s->write_flag && !s->direct && !s->update_checksum &&
           s->read_packet && s->seek && (s->seekable & NXIO_SEEKABLE_NORMAL);
}

KRIOWindow current_window(const NXIOContext *s)
{
    return {s->buffer_start, s->buffer_size, s->pos - (s->data_end - s->buffer_start), s->pos};
}

// Moves to the kept window that holds offset, keeping the region left as
// the most recent window. Returns whether there was one.
bool switch_to_window(NXIOContext *s, int64_t offset)
{
    KRIOReadWindows *w = s->windows;
    for (int i = 0; i < w->nb_spare; i++) {
        const KRIOWindow hit = w->spare[i];
        if (offset < hit.start || offset >= hit.end)
            continue;
        memmove(&w->spare[1], &w->spare[0], i * sizeof(KRIOWindow));
        w->spare[0] = current_window(s);
        s->buffer_start = hit.buffer;
        s->buffer_size = hit.size;
        s->data_end = hit.buffer + (hit.end - hit.start);
        s->pos = hit.end;
        s->cursor = s->cursor_max = hit.buffer + (offset - hit.start);
        s->checksum_start = s->buffer_start;
        s->hold_max = 0;
        w->stale_pos = 1;
        return true;
    }
    return false;
}

// After a seek away from the buffer's region: keeps the region as the most
// recent window and takes the buffer of the least recent one (or a new one)
// in its place.
void keep_region_left(NXIOContext *s, const KRIOWindow &left)
{
    KRIOReadWindows *w = s->windows;
    if (left.end <= left.start)
        return;
    uint8_t *buffer;
    int size;
    if (w->nb_spare == SPARE_WINDOWS) {
        buffer = w->spare[SPARE_WINDOWS - 1].buffer;
        size = w->spare[SPARE_WINDOWS - 1].size;
    } else {
        size = s->buffer_size;
        buffer = static_cast<uint8_t *>(nx_malloc(size));
        // Without memory the region is simply not kept.
        if (!buffer)
            return;
        w->nb_spare++;
    }
    memmove(&w->spare[1], &w->spare[0], (w->nb_spare - 1) * sizeof(KRIOWindow));
    w->spare[0] = left;
    s->buffer_start = buffer;
    s->buffer_size = size;
}

void drop_windows(NXIOContext *s)
{
    KRIOReadWindows *w = s->windows;
    if (!w)
        return;
    for (int i = 0; i < w->nb_spare; i++)
        nx_free(w->spare[i].buffer);
    w->nb_spare = 0;
    w->stale_pos = 0;
}

void add_bytes_read(NXIOContext *s, int n)
{
    s->internal_bytes_read += n;
    s->bytes_read = s->internal_bytes_read;
}

// Folds the bytes between checksum_start and end into the checksum.
void fold_checksum(NXIOContext *s, const uint8_t *end)
{
    if (s->update_checksum && end > s->checksum_start)
        s->checksum = s->update_checksum(s->checksum, s->checksum_start,
                                         (unsigned)(end - s->checksum_start));
}

// Replaces the buffer by a fresh one of buf_size bytes, dropping its data.
int set_buffer_size(NXIOContext *s, int buf_size)
{
    uint8_t *buffer = static_cast<uint8_t *>(nx_malloc(buf_size));
    if (!buffer)
        return NXERROR(ENOMEM);
    nx_free(s->buffer_start);
    s->buffer_start = buffer;
    s->buffer_size = buf_size;
    s->initial_buffer_size = buf_size;
    s->cursor = s->cursor_max = buffer;
    s->data_end = s->write_flag ? buffer + buf_size : buffer;
    return 0;
}

// Moves the keep bytes at from to the start of the buffer, which then has
// room for need more after them. A buffer they would fill more than half
// of is grown to twice its size (at most limit), so that each byte kept is
// moved a bounded number of times however long it stays. False, the
// buffer left as it was, where the memory is not there.
bool keep_at_start(NXIOContext *s, const uint8_t *from, int64_t keep, int64_t need, int64_t limit)
{
    const int64_t total = keep + need;
    const int64_t size = s->buffer_size;
    limit = NXMIN(NXMAX(limit, total), (int64_t)INT_MAX);
    if (total <= size && (2 * keep <= size || size >= limit)) {
        if (from != s->buffer_start) {
            memmove(s->buffer_start, from, keep);
            s->bytes_kept_moved += keep;
        }
        return true;
    }
    const int64_t grown = NXMIN(NXMAX(2 * size, total), limit);
    // Grown in place where the allocator can (large buffers are remapped,
    // not copied): a buffer of a hold's size and a copy of it are never
    // both held, which would double what the hold costs.
    const int64_t offset = from - s->buffer_start;
    uint8_t *buffer = static_cast<uint8_t *>(nx_realloc(s->buffer_start, grown));
    if (!buffer)
        return false;
    if (offset) {
        memmove(buffer, buffer + offset, keep);
        s->bytes_kept_moved += keep;
    }
    s->buffers_grown++;
    s->buffer_start = buffer;
    s->buffer_size = (int)grown;
    return true;
}

// Whether the hold in force still stands, its bytes from its start to the
// read position within its cap: past the cap it moves to its fallback
// where that keeps them within it, or else lapses.
bool hold_within_cap(NXIOContext *s)
{
    const int64_t base = s->pos - (s->data_end - s->buffer_start);
    if (s->pos - NXMAX(s->hold_pos, base) <= s->hold_max)
        return true;
    const int64_t to = s->hold_fallback;
    if (to <= s->hold_pos || to < base || s->pos - to > s->hold_max) {
        s->hold_max = 0;
        return false;
    }
    s->hold_pos = to;
    s->hold_fallback = 0;
    return true;
}

// Makes room for a step of reading after the bytes of a hold, moving them
// to the buffer's start and growing the buffer as needed. Returns where
// to read to: after them, or the buffer's start when nothing is held yet
// or the hold lapses.
uint8_t *keep_held(NXIOContext *s, int step)
{
    if (!hold_within_cap(s))
        return s->buffer_start;
    const int64_t base = s->pos - (s->data_end - s->buffer_start);
    const int64_t from = NXMAX(s->hold_pos, base);
    const int64_t keep = s->pos - from;
    if (keep <= 0)
        return s->buffer_start;
    const uint8_t *src = s->buffer_start + (from - base);
    const int64_t cursor_off = NXMIN(NXMAX((int64_t)(s->cursor - src), (int64_t)0), keep);
    fold_checksum(s, s->cursor);
    s->checksum_start = s->cursor;
    const int size = s->buffer_size;
    if (!keep_at_start(s, src, keep, step, s->hold_max + step)) {
        s->hold_max = 0;
        return s->buffer_start;
    }
    if (s->buffer_size > size)
        s->hold_grown = 1;
    s->data_end = s->buffer_start + keep;
    s->cursor = s->cursor_max = s->checksum_start = s->buffer_start + cursor_off;
    return s->data_end;
}

// Shrinks the buffer to room bytes, its data and read position kept: in
// place where the allocator can (large buffers are remapped, not copied).
// Left as it was where the memory cannot be had.
void shrink_buffer(NXIOContext *s, int64_t room)
{
    const ptrdiff_t cursor = s->cursor - s->buffer_start, cursor_max = s->cursor_max - s->buffer_start;
    const ptrdiff_t data_end = s->data_end - s->buffer_start, checksum = s->checksum_start - s->buffer_start;
    uint8_t *buffer = static_cast<uint8_t *>(nx_realloc(s->buffer_start, room));
    if (!buffer)
        return;
    s->buffer_start = buffer;
    s->buffer_size = (int)room;
    s->cursor = buffer + cursor;
    s->cursor_max = buffer + cursor_max;
    s->data_end = buffer + data_end;
    s->checksum_start = buffer + checksum;
}

// Bytes a buffer grown for a hold keeps behind the read position once the
// hold is released, for the short looks back of a reader.
constexpr ptrdiff_t kReleasedKeepsBehind = 1 << 20;

// A buffer grown for a hold, released since, is read through: the bytes
// read are given back as reading goes on, once they are half the buffer,
// so that what was held and what the reader makes of it (the packets a
// seek keeps up to its point) are never both held whole. Each byte is
// moved a bounded number of times.
void give_back_read(NXIOContext *s)
{
    ptrdiff_t behind = kReleasedKeepsBehind;
    const int64_t base = s->pos - (s->data_end - s->buffer_start);
    const int64_t at = base + (s->cursor - s->buffer_start);
    if (at <= s->seekback_end)
        behind = NXMAX(behind, (ptrdiff_t)(at - s->seekback_pos));
    const ptrdiff_t drop = (s->cursor - s->buffer_start) - behind;
    if (drop <= 0 || drop < s->buffer_size / 2 || s->buffer_size <= s->initial_buffer_size)
        return;
    const ptrdiff_t keep = s->data_end - (s->buffer_start + drop);
    const ptrdiff_t cursor = s->cursor - s->buffer_start - drop;
    const ptrdiff_t cursor_max = NXMAX(s->cursor_max - s->buffer_start - drop, cursor);
    fold_checksum(s, s->cursor);
    memmove(s->buffer_start, s->buffer_start + drop, keep);
    s->bytes_kept_moved += keep;
    s->cursor = s->checksum_start = s->buffer_start + cursor;
    s->cursor_max = s->buffer_start + cursor_max;
    s->data_end = s->buffer_start + keep;
    shrink_buffer(s, NXMAX(keep + (int64_t)step_size(s), (int64_t)s->initial_buffer_size));
}

inline void after_read_in_buffer(NXIOContext *s)
{
    if (s->hold_grown && !s->hold_max && !s->write_flag) [[unlikely]]
        give_back_read(s);
}

void fill_buffer(NXIOContext *s)
{
    const int max_buffer_size = step_size(s);
    uint8_t *dst = (s->data_end - s->buffer_start) + max_buffer_size <= s->buffer_size
                       ? s->data_end
                       : s->buffer_start;
    if (dst == s->buffer_start && s->hold_max && s->read_packet && !s->eof_reached && !s->write_flag)
        dst = keep_held(s, max_buffer_size);
    else if (dst == s->buffer_start && s->hold_grown && !s->hold_max && s->initial_buffer_size &&
             s->buffer_size > s->initial_buffer_size) {
        // Nothing of the buffer is kept from here: a buffer grown for a
        // hold released since goes back to its first size.
        uint8_t *buffer = static_cast<uint8_t *>(nx_malloc(s->initial_buffer_size));
        if (buffer) {
            fold_checksum(s, s->data_end);
            nx_free(s->buffer_start);
            s->buffer_start = s->cursor = s->cursor_max = s->checksum_start = s->data_end = dst = buffer;
            s->buffer_size = s->initial_buffer_size;
            s->hold_grown = 0;
        }
    }
    int len = s->buffer_size - (int)(dst - s->buffer_start);

    const bool exhausted_memory = !s->read_packet && s->cursor >= s->data_end;
    if (exhausted_memory)
        s->eof_reached = 1;
    if (s->eof_reached)
        return;

    if (s->update_checksum && dst == s->buffer_start) {
        fold_checksum(s, s->data_end);
        s->checksum_start = s->buffer_start;
    }

    if (!s->read_packet) {
        s->eof_reached = 1;
        s->error = NXERROR(EINVAL);
        return;
    }

    // Shrink back after the buffer was enlarged for probing or seek-back.
    if (s->initial_buffer_size && s->buffer_size > s->initial_buffer_size &&
        len >= s->initial_buffer_size) {
        if (dst == s->buffer_start && s->cursor != dst) {
            if (set_buffer_size(s, s->initial_buffer_size) < 0)
                nx_log(s, NX_LOG_WARNING, "Failed to decrease buffer size\n");
            s->checksum_start = dst = s->buffer_start;
        }
        len = s->initial_buffer_size;
    }

    const int n = read_packet_checked(s, dst, len);
    if (n == NXERROR_EOF) {
        s->eof_reached = 1;
    } else if (n < 0) {
        s->eof_reached = 1;
        s->error = n;
    } else {
        s->pos += n;
        s->cursor = dst;
        s->data_end = dst + n;
        add_bytes_read(s, n);
    }
}

// Writes data, preceded by head when head_len is above 0 (through the
// sink's write_pair), as one write-out.
void writeout(NXIOContext *s, const uint8_t *data, int len, const uint8_t *head = nullptr,
              int head_len = 0)
{
    if (!s->error) {
        int ret = 0;
        if (head_len > 0)
            ret = s->write_pair(s->opaque, head, head_len, data, len);
        else if (s->write_typed_packet)
            ret = s->write_typed_packet(s->opaque, data, len, s->current_type, s->last_time);
        else if (s->write_packet)
            ret = s->write_packet(s->opaque, data, len);
        len += head_len;
        if (ret < 0) {
            s->error = ret;
        } else {
            s->internal_bytes_written += len;
            s->bytes_written = s->internal_bytes_written;
            s->written_size = NXMAX(s->written_size, s->pos + len);
        }
    }
    if (s->current_type == NXIO_DATA_MARKER_SYNC_POINT ||
        s->current_type == NXIO_DATA_MARKER_BOUNDARY_POINT)
        s->current_type = NXIO_DATA_MARKER_UNKNOWN;
    s->last_time = NX_NOPTS_VALUE;
    s->writeout_count++;
    s->pos += len;
}

void flush_buffer(NXIOContext *s)
{
    s->cursor_max = NXMAX(s->cursor, s->cursor_max);
    if (s->write_flag && s->cursor_max > s->buffer_start) {
        writeout(s, s->buffer_start, (int)(s->cursor_max - s->buffer_start));
        if (s->update_checksum) {
            fold_checksum(s, s->cursor_max);
            s->checksum_start = s->buffer_start;
        }
    }
    s->cursor = s->cursor_max = s->buffer_start;
    if (!s->write_flag)
        s->data_end = s->buffer_start;
}

}  // namespace

// Creation and release.

void krio_init_context(NXIOContext *s, uint8_t *buffer, int buffer_size, int write_flag,
                       void *opaque, NXIOReadPacket read_packet,
                       NXIOWritePacket write_packet, NXIOSeek seek)
{
    memset(s, 0, sizeof(*s));
    s->buffer_start = buffer;
    s->buffer_size = buffer_size;
    s->initial_buffer_size = buffer_size;
    s->cursor = s->cursor_max = buffer;
    s->opaque = opaque;
    s->read_packet = read_packet;
    s->write_packet = write_packet;
    s->seek = seek;
    s->seekable = seek ? NXIO_SEEKABLE_NORMAL : 0;
    s->short_seek_threshold = SHORT_SEEK_THRESHOLD;
    s->current_type = NXIO_DATA_MARKER_UNKNOWN;
    s->last_time = NX_NOPTS_VALUE;
    if (write_flag) {
        s->write_flag = 1;
        s->data_end = buffer + buffer_size;
    } else {
        s->data_end = buffer;
        if (!read_packet) {
            s->pos = buffer_size;
            s->data_end = buffer + buffer_size;
        }
    }
}

void krio_init_read_context(NXIOContext *s, const uint8_t *buffer, int buffer_size)
{
    // The context never writes into a read-only memory block.
    krio_init_context(s, const_cast<uint8_t *>(buffer), buffer_size, 0, nullptr, nullptr,
                      nullptr, nullptr);
}

void krio_init_write_context(NXIOContext *s, uint8_t *buffer, int buffer_size)
{
    krio_init_context(s, buffer, buffer_size, 1, nullptr, nullptr, nullptr, nullptr);
}

NXIOContext *nxio_alloc_context(uint8_t *buffer, int buffer_size, int write_flag,
                                void *opaque, NXIOReadPacket read_packet,
                                NXIOWritePacket write_packet, NXIOSeek seek)
{
    NXIOContext *s = static_cast<NXIOContext *>(nx_mallocz(sizeof(NXIOContext)));
    if (!s)
        return nullptr;
    krio_init_context(s, buffer, buffer_size, write_flag, opaque, read_packet, write_packet,
                      seek);
    return s;
}

void krio_context_free(NXIOContext **ps)
{
    NXIOContext *s = *ps;
    if (!s)
        return;
    drop_windows(s);
    nx_freep(&s->windows);
    nx_freep(&s->protocol_whitelist);
    nx_freep(&s->protocol_blacklist);
    nx_freep(ps);
}

// Reading.

int nxio_r8(NXIOContext *s)
{
    if (s->cursor >= s->data_end)
        fill_buffer(s);
    if (s->cursor < s->data_end)
        return *s->cursor++;
    return 0;
}

int nxio_feof(NXIOContext *s)
{
    if (!s)
        return 0;
    if (s->eof_reached) {
        s->eof_reached = 0;
        fill_buffer(s);
    }
    return s->eof_reached;
}

int nxio_read(NXIOContext *s, uint8_t *buf, int size)
{
    const int size1 = size;
    while (size > 0) {
        int len = (int)NXMIN(s->data_end - s->cursor, (ptrdiff_t)size);
        if (len == 0 || s->write_flag) {
            if ((s->direct || size >= s->buffer_size) && !s->update_checksum &&
                s->read_packet && !s->hold_max) {
                // Large reads go straight into the caller's memory.
                len = read_packet_checked(s, buf, size);
                if (len == NXERROR_EOF) {
                    s->eof_reached = 1;
                    break;
                } else if (len < 0) {
                    s->eof_reached = 1;
                    s->error = len;
                    break;
                }
                s->pos += len;
                add_bytes_read(s, len);
                size -= len;
                buf += len;
                s->cursor = s->data_end = s->buffer_start;
            } else {
                fill_buffer(s);
                if (s->data_end - s->cursor == 0)
                    break;
            }
        } else {
            memcpy(buf, s->cursor, len);
            buf += len;
            s->cursor += len;
            size -= len;
            after_read_in_buffer(s);
        }
    }
    if (size1 == size) {
        if (s->error)
            return s->error;
        if (nxio_feof(s))
            return NXERROR_EOF;
    }
    return size1 - size;
}

int krio_read_size(NXIOContext *s, uint8_t *buf, int size)
{
    const int ret = nxio_read(s, buf, size);
    if (ret == size)
        return ret;
    if (ret < 0 && ret != NXERROR_EOF)
        return ret;
    return NXERROR_INVALIDDATA;
}

int nxio_read_partial(NXIOContext *s, uint8_t *buf, int size)
{
    if (size < 0)
        return NXERROR(EINVAL);
    if (s->write_flag && s->read_packet) {
        const int len = read_packet_checked(s, buf, size);
        if (len > 0)
            s->pos += len;
        return len;
    }
    int len = (int)(s->data_end - s->cursor);
    if (len == 0) {
        fill_buffer(s);
        len = (int)(s->data_end - s->cursor);
    }
    if (len > size)
        len = size;
    memcpy(buf, s->cursor, len);
    s->cursor += len;
    if (!len) {
        if (s->error)
            return s->error;
        if (nxio_feof(s))
            return NXERROR_EOF;
    }
    return len;
}

int krio_read_indirect(NXIOContext *s, uint8_t *buf, int size, const uint8_t **data)
{
    if (s->data_end - s->cursor >= size && !s->write_flag) {
        *data = s->cursor;
        s->cursor += size;
        return size;
    }
    *data = buf;
    return nxio_read(s, buf, size);
}

int nxio_read_to_bprint(NXIOContext *s, NXBPrint *pb, size_t max_size)
{
    while (max_size) {
        uint8_t buf[1024];
        const int to_read = (int)NXMIN(max_size, sizeof(buf));
        const int ret = nxio_read(s, buf, to_read);
        if (ret == NXERROR_EOF)
            return 0;
        if (ret <= 0)
            return ret;
        nx_bprint_append_data(pb, reinterpret_cast<const char *>(buf), ret);
        if (!nx_bprint_is_complete(pb))
            return NXERROR(ENOMEM);
        max_size -= ret;
    }
    return 0;
}

// Writing.

void nxio_w8(NXIOContext *s, int b)
{
    *s->cursor++ = (uint8_t)b;
    if (s->cursor >= s->data_end)
        flush_buffer(s);
}

void nxio_write(NXIOContext *s, const uint8_t *buf, int size)
{
    if (size <= 0)
        return;
    if (s->direct && !s->update_checksum) {
        nxio_flush(s);
        writeout(s, buf, size);
        return;
    }
    const bool has_sink = s->write_packet || s->write_typed_packet;
    // Payload-sized data leaves together with what the buffer holds, in
    // one write-out of at most a buffer's size, without being copied in.
    if (s->write_pair && !s->write_typed_packet && !s->update_checksum &&
        size >= IO_BUFFER_SIZE && s->cursor >= s->cursor_max) {
        const int held = static_cast<int>(s->cursor - s->buffer_start);
        const int len = NXMIN(size, s->buffer_size - held);
        writeout(s, buf, len, s->buffer_start, held);
        s->cursor = s->cursor_max = s->buffer_start;
        buf += len;
        size -= len;
    }
    while (size > 0) {
        if (has_sink && !s->update_checksum && s->cursor == s->buffer_start &&
            s->cursor_max == s->buffer_start && size >= s->buffer_size) {
            // A whole buffer's worth from an empty buffer: the same write-out
            // as copying it in first, without the copy.
            writeout(s, buf, s->buffer_size);
            buf += s->buffer_size;
            size -= s->buffer_size;
            continue;
        }
        const int len = (int)NXMIN(s->data_end - s->cursor, (ptrdiff_t)size);
        memcpy(s->cursor, buf, len);
        s->cursor += len;
        if (s->cursor >= s->data_end)
            flush_buffer(s);
        buf += len;
        size -= len;
    }
}

void krio_fill(NXIOContext *s, int b, int64_t count)
{
    while (count > 0) {
        const int len = (int)NXMIN(s->data_end - s->cursor, (ptrdiff_t)count);
        memset(s->cursor, b, len);
        s->cursor += len;
        if (s->cursor >= s->data_end)
            flush_buffer(s);
        count -= len;
    }
}

void nxio_flush(NXIOContext *s)
{
    const int seekback = s->write_flag ? (int)NXMIN(0, s->cursor - s->cursor_max) : 0;
    flush_buffer(s);
    // Keep the logical position where the writer left it.
    if (seekback)
        nxio_seek(s, seekback, SEEK_CUR);
}

void nxio_write_marker(NXIOContext *s, int64_t time, int type)
{
    if (type == NXIO_DATA_MARKER_FLUSH_POINT) {
        if (s->cursor - s->buffer_start >= s->min_packet_size)
            nxio_flush(s);
        return;
    }
    if (!s->write_typed_packet)
        return;
    if (type == NXIO_DATA_MARKER_BOUNDARY_POINT && s->ignore_boundary_marks)
        type = NXIO_DATA_MARKER_UNKNOWN;
    if (type == NXIO_DATA_MARKER_UNKNOWN && s->current_type != NXIO_DATA_MARKER_HEADER &&
        s->current_type != NXIO_DATA_MARKER_TRAILER)
        return;
    // Consecutive header or trailer markers merge into one write-out.
    if ((type == NXIO_DATA_MARKER_HEADER || type == NXIO_DATA_MARKER_TRAILER) &&
        type == s->current_type)
        return;
    nxio_flush(s);
    s->current_type = type;
    s->last_time = time;
}

// Positioning.

namespace {

[[gnu::noinline]] int64_t seek_anywhere(NXIOContext *s, int64_t offset, int whence)
{
    if (whence & NXSEEK_SIZE)
        return s->seek ? s->seek(s->opaque, offset, NXSEEK_SIZE) : NXERROR(ENOSYS);

    for (;;) {
        whence &= ~NXSEEK_FORCE;
        if (whence != SEEK_CUR && whence != SEEK_SET)
            return NXERROR(EINVAL);

        const int64_t filled = s->data_end - s->buffer_start;
        int64_t base = s->write_flag ? s->pos : s->pos - filled;

        if (whence == SEEK_CUR) {
            const int64_t current = base + (s->cursor - s->buffer_start);
            if (offset == 0)
                return current;
            if (offset > INT64_MAX - current)
                return NXERROR(EINVAL);
            offset += current;
        }
        if (offset < 0)
            return NXERROR(EINVAL);

        int64_t short_seek = s->short_seek_threshold;
        if (s->short_seek_query) {
            const int answer = s->short_seek_query(s->opaque);
            short_seek = NXMAX(short_seek, (int64_t)answer);
        }

        const int64_t rel = offset - base;
        s->cursor_max = NXMAX(s->cursor_max, s->cursor);
        const bool may_use_buffer = !s->direct || !s->seek;

        if (may_use_buffer && rel >= 0 &&
            rel <= (s->write_flag ? s->cursor_max - s->buffer_start : filled)) {
            s->cursor = s->buffer_start + rel;
            after_read_in_buffer(s);
        } else if (windows_usable(s) && switch_to_window(s, offset)) {
            // A region read before: no seek, no read.
        } else if (!s->write_flag && may_use_buffer && rel >= 0 &&
                   (!(s->seekable & NXIO_SEEKABLE_NORMAL) || rel <= filled + short_seek)) {
            // Cheaper (or only possible) to read forward than to seek.
            while (s->pos < offset && !s->eof_reached)
                fill_buffer(s);
            if (s->eof_reached)
                return NXERROR_EOF;
            s->cursor = s->data_end - (s->pos - offset);
        } else if (!s->write_flag && rel < 0 && -rel < filled / 2 && s->seek && offset > 0) {
            // Re-read from a little before the target so that the next short
            // backward seeks stay in the buffer.
            const int64_t p = base - NXMIN(base, filled / 2);
            const int64_t res = s->seek(s->opaque, p, SEEK_SET);
            if (res < 0)
                return res;
            if (s->windows)
                s->windows->stale_pos = 0;
            s->hold_max = 0;
            s->data_end = s->cursor = s->buffer_start;
            s->pos = p;
            s->eof_reached = 0;
            fill_buffer(s);
            whence = SEEK_SET;
            continue;
        } else {
            if (s->write_flag)
                flush_buffer(s);
            if (!s->seek)
                return NXERROR(EPIPE);
            const KRIOWindow left = current_window(s);
            const int64_t res = s->seek(s->opaque, offset, SEEK_SET);
            if (res < 0)
                return res;
            s->seek_count++;
            if (s->windows) {
                s->windows->stale_pos = 0;
                if (windows_usable(s))
                    keep_region_left(s, left);
            }
            if (!s->write_flag)
                s->data_end = s->buffer_start;
            s->cursor = s->cursor_max = s->checksum_start = s->buffer_start;
            s->pos = offset;
            s->hold_max = 0;
        }
        s->eof_reached = 0;
        return offset;
    }
}

}  // namespace

int64_t nxio_seek(NXIOContext *s, int64_t offset, int whence)
{
    if (!s)
        return NXERROR(EINVAL);
    // Where the reading is (nxio_tell), asked for every box: the arithmetic
    // of the seek, without the rest of its work.
    if (whence == SEEK_CUR && !offset)
        return (s->write_flag ? s->pos : s->pos - (s->data_end - s->buffer_start)) +
               (s->cursor - s->buffer_start);
    return seek_anywhere(s, offset, whence);
}

int64_t nxio_skip(NXIOContext *s, int64_t offset)
{
    return nxio_seek(s, offset, SEEK_CUR);
}

int64_t nxio_size(NXIOContext *s)
{
    if (!s)
        return NXERROR(EINVAL);
    if (s->written_size)
        return s->written_size;
    if (!s->seek)
        return NXERROR(ENOSYS);
    int64_t size = s->seek(s->opaque, 0, NXSEEK_SIZE);
    if (size < 0) {
        size = s->seek(s->opaque, -1, SEEK_END);
        if (size < 0)
            return size;
        size++;
        if (s->seek(s->opaque, s->pos, SEEK_SET) >= 0 && s->windows)
            s->windows->stale_pos = 0;
    }
    return size;
}

int64_t nxio_seek_time(NXIOContext *s, int stream_index, int64_t timestamp, int flags)
{
    if (!s->read_seek)
        return NXERROR(ENOSYS);
    int64_t ret = s->read_seek(s->opaque, stream_index, timestamp, flags);
    if (ret >= 0) {
        // Positions before a time seek say nothing about the bytes after it.
        drop_windows(s);
        s->cursor = s->data_end;
        const int64_t pos = s->seek ? s->seek(s->opaque, 0, SEEK_CUR) : NXERROR(ENOSYS);
        if (pos >= 0)
            s->pos = pos;
        else if (pos != NXERROR(ENOSYS))
            ret = pos;
    }
    return ret;
}

int nxio_pause(NXIOContext *s, int pause)
{
    if (!s->read_pause)
        return NXERROR(ENOSYS);
    return s->read_pause(s->opaque, pause);
}

// Checksums.

void krio_init_checksum(NXIOContext *s,
                        unsigned long (*update_checksum)(unsigned long, const uint8_t *,
                                                         unsigned int),
                        unsigned long checksum)
{
    s->update_checksum = update_checksum;
    if (update_checksum) {
        s->checksum = checksum;
        s->checksum_start = s->cursor;
    }
}

unsigned long krio_get_checksum(NXIOContext *s)
{
    fold_checksum(s, s->cursor);
    s->update_checksum = nullptr;
    return s->checksum;
}

unsigned long krio_crc32_update(unsigned long checksum, const uint8_t *buf, unsigned int len)
{
    return nx_crc(nx_crc_get_table(NX_CRC_32_IEEE), (uint32_t)checksum, buf, len);
}

unsigned long krio_crc32le_update(unsigned long checksum, const uint8_t *buf, unsigned int len)
{
    return nx_crc(nx_crc_get_table(NX_CRC_32_IEEE_LE), (uint32_t)checksum, buf, len);
}

unsigned long krio_crc16le_update(unsigned long checksum, const uint8_t *buf, unsigned int len)
{
    return nx_crc(nx_crc_get_table(NX_CRC_16_ANSI_LE), (uint32_t)checksum, buf, len);
}

// Buffer management.

int krio_ensure_seekback(NXIOContext *s, int64_t buf_size)
{
    const int64_t unread = s->data_end - s->cursor;
    if (buf_size > 0 && buf_size <= INT_MAX && !s->write_flag) {
        s->seekback_pos = nxio_tell(s);
        s->seekback_end = s->seekback_pos + buf_size;
    }
    if (buf_size <= unread)
        return 0;
    const int max_buffer_size = step_size(s);
    if (buf_size > INT_MAX - max_buffer_size)
        return NXERROR(EINVAL);
    buf_size += max_buffer_size - 1;
    if (buf_size + (s->cursor - s->buffer_start) <= s->buffer_size || s->seekable ||
        !s->read_packet)
        return 0;
    nx_assert0(!s->write_flag);

    // The bytes of a hold before the cursor are kept too, as far as its
    // cap: past that it lapses, as it does when the buffer is refilled.
    const int64_t base = s->pos - (s->data_end - s->buffer_start);
    const int64_t cursor_off = s->cursor - s->buffer_start;
    int64_t held = 0;
    if (s->hold_max && hold_within_cap(s))
        held = NXMAX(base + cursor_off - NXMAX(s->hold_pos, base), (int64_t)0);
    if (buf_size > INT_MAX - held)
        return NXERROR(EINVAL);
    fold_checksum(s, s->cursor);
    s->checksum_start = s->cursor;
    const int size = s->buffer_size;
    const int64_t limit = s->hold_max ? s->hold_max + buf_size : INT_MAX;
    if (!keep_at_start(s, s->cursor - held, held + unread, buf_size - unread, limit))
        return NXERROR(ENOMEM);
    if (s->hold_max && s->buffer_size > size)
        s->hold_grown = 1;
    s->cursor = s->cursor_max = s->checksum_start = s->buffer_start + held;
    s->data_end = s->buffer_start + held + unread;
    return 0;
}

int krio_hold_from(NXIOContext *s, int64_t pos, int64_t max_bytes)
{
    s->hold_max = 0;
    if (s->write_flag || max_bytes <= 0)
        return NXERROR(EINVAL);
    const int64_t base = s->pos - (s->data_end - s->buffer_start);
    if (pos < base)
        return NXERROR(ESPIPE);
    s->hold_pos = pos;
    s->hold_max = NXMIN(max_bytes, (int64_t)INT_MAX - step_size(s));
    s->hold_fallback = 0;
    return 0;
}

void krio_hold_fallback(NXIOContext *s, int64_t pos)
{
    s->hold_fallback = pos;
}

void krio_release_hold(NXIOContext *s)
{
    // What was held stays for a seek back (a reader placed behind the read
    // position by the seek that ends the hold reads it next); the buffer
    // gives its room back as it is read through (give_back_read), and
    // whole when it is filled again from its start. The room past a step
    // after the bytes held goes back now: filled, it would cost up to the
    // hold's size again for bytes no one comes back to.
    s->hold_max = 0;
    const int64_t room = (s->data_end - s->buffer_start) + step_size(s);
    if (!s->hold_grown || s->write_flag || room >= s->buffer_size)
        return;
    shrink_buffer(s, room);
}

int64_t krio_hold_start(const NXIOContext *s)
{
    return s->hold_max ? s->hold_pos : -1;
}

int64_t krio_buffered_from(const NXIOContext *s)
{
    return s->pos - (s->data_end - s->buffer_start);
}

int64_t krio_hold(NXIOContext *s, int64_t from, int64_t cap)
{
    if (s->write_flag || (s->seekable & NXIO_SEEKABLE_NORMAL) || !s->read_packet || cap <= 0)
        return NXERROR(EINVAL);
    from = NXMAX(from, krio_buffered_from(s));
    const int ret = krio_hold_from(s, from, cap);
    return ret < 0 ? ret : from;
}

int krio_keep_read_windows(NXIOContext *s)
{
    if (!s->windows) {
        s->windows = static_cast<KRIOReadWindows *>(nx_mallocz(sizeof(KRIOReadWindows)));
        if (!s->windows)
            return NXERROR(ENOMEM);
    }
    return 0;
}

int krio_limit(NXIOContext *s, int size)
{
    if (s->maxsize < 0)
        return size;
    const int64_t p = nxio_tell(s);
    int64_t remaining = s->maxsize - p;
    if (remaining >= size)
        return size;

    const int64_t newsize = nxio_size(s);
    if (!s->maxsize || s->maxsize < newsize)
        s->maxsize = newsize - !newsize;
    if (s->maxsize < 0)
        return size;
    if (p > s->maxsize) {
        s->maxsize = NXERROR(EIO);
        return size;
    }
    remaining = s->maxsize - p;
    if (remaining < size && size > 1) {
        const int result = remaining ? (int)remaining : 1;
        nx_log(nullptr, remaining ? NX_LOG_ERROR : NX_LOG_DEBUG,
               "Truncating packet of size %d to %ld\n", size, (long)result);
        return result;
    }
    return size;
}

int krio_grow_buffer(NXIOContext *s, int buf_size)
{
    if (!s->buffer_size)
        return set_buffer_size(s, buf_size);
    if (buf_size <= s->buffer_size)
        return 0;
    uint8_t *buffer = static_cast<uint8_t *>(nx_malloc(buf_size));
    if (!buffer)
        return NXERROR(ENOMEM);
    if (s->write_flag) {
        // Keep everything written so far, also past a cursor that was moved
        // back inside the buffer.
        const ptrdiff_t written = NXMAX(s->cursor, s->cursor_max) - s->buffer_start;
        const ptrdiff_t cursor_off = s->cursor - s->buffer_start;
        const ptrdiff_t checksum_off = s->checksum_start - s->buffer_start;
        memcpy(buffer, s->buffer_start, written);
        s->cursor = buffer + cursor_off;
        s->cursor_max = buffer + written;
        s->data_end = buffer + buf_size;
        if (s->update_checksum)
            s->checksum_start = buffer + checksum_off;
    } else {
        const ptrdiff_t pending = s->data_end - s->cursor;
        fold_checksum(s, s->cursor);
        memcpy(buffer, s->cursor, pending);
        s->cursor = s->cursor_max = s->checksum_start = buffer;
        s->data_end = buffer + pending;
    }
    nx_free(s->buffer_start);
    s->buffer_start = buffer;
    s->buffer_size = s->initial_buffer_size = buf_size;
    return 0;
}

int krio_rewind_with_probe_data(NXIOContext *s, uint8_t **bufp, int buf_size)
{
    uint8_t *buf = *bufp;
    if (s->write_flag) {
        nx_freep(bufp);
        return NXERROR(EINVAL);
    }
    const int64_t filled = s->data_end - s->buffer_start;
    const int64_t start = s->pos - filled;
    // The two pieces must touch or overlap, and the result fit in an int.
    if (start > buf_size || s->pos > INT_MAX) {
        nx_freep(bufp);
        return NXERROR(EINVAL);
    }
    const int64_t overlap = buf_size - start;
    const int64_t new_size = s->pos;
    const int64_t alloc_size = NXMAX((int64_t)s->buffer_size, new_size);

    if (alloc_size > buf_size) {
        buf = static_cast<uint8_t *>(nx_realloc_f(buf, 1, alloc_size));
        *bufp = buf;
        if (!buf)
            return NXERROR(ENOMEM);
    }
    if (new_size > buf_size) {
        memcpy(buf + buf_size, s->buffer_start + overlap, new_size - buf_size);
        buf_size = (int)new_size;
    }
    nx_free(s->buffer_start);
    s->buffer_start = s->cursor = s->cursor_max = s->checksum_start = buf;
    s->buffer_size = (int)alloc_size;
    s->pos = buf_size;
    s->data_end = buf + buf_size;
    s->eof_reached = 0;
    *bufp = nullptr;
    return 0;
}
