/*
 * Stores fixed-size elements in a circular buffer addressed by a read and a write offset, both
 * counted in elements. Writes first secure room, growing the storage if the flag and limit permit,
 * then copy in at the write offset; reads are a peek followed by a drain of whatever was
 * transferred. One run-by-run walker serves bulk copies and callbacks in both directions, while
 * single-element transfers normally bypass it. Because equal offsets can mean empty or full, code
 * that moves an offset must also keep the emptiness flag right.
 */
#include "libnxutil/fifo.h"

#include <cstdint>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"

struct NXFifo {
    uint8_t *buffer;
    size_t elem_size;
    size_t nb_elems;  // capacity
    size_t offset_r;
    size_t offset_w;
    // Tells an empty FIFO from a full one when both offsets are equal.
    int is_empty;
    unsigned flags;
    // Caps total capacity in elements, not the size of one growth step, and binds only automatic
    // growth: nx_fifo_grow never consults it.
    size_t auto_grow_limit;
};

namespace {

constexpr size_t kAutoGrowBytes = 1024 * 1024;

// Makes room for to_write more elements, growing when allowed.
int check_space(NXFifo *f, size_t to_write)
{
    const size_t can_write = nx_fifo_can_write(f);
    const size_t need = to_write > can_write ? to_write - can_write : 0;
    if (!need)
        return 0;
    const size_t can_grow =
        f->auto_grow_limit > f->nb_elems ? f->auto_grow_limit - f->nb_elems : 0;
    if ((f->flags & NX_FIFO_FLAG_AUTO_GROW) && need <= can_grow) {
        // Doubling the shortfall spares the next writes a reallocation: with 100 elements still
        // allowed, a need of 3 grows by 6, while a need of 60 takes all 100.
        const size_t inc = need < can_grow / 2 ? need * 2 : can_grow;
        return nx_fifo_grow(f, inc);
    }
    return NXERROR(ENOSPC);
}

// Direction of a transfer between the ring and the caller.
enum class Copy { IntoRing, OutOfRing };

// Walks *nb_elems elements of the ring from element position pos, run by
// run up to the end of storage, copying to or from buf or handing each run
// to cb. Lowers *nb_elems to what was transferred; returns the position
// after it in *pos.
int walk_ring(const NXFifo *f, size_t *pos, size_t *nb_elems, uint8_t *buf, Copy dir,
              NXFifoCB cb, void *opaque)
{
    size_t left = *nb_elems;
    size_t offset = *pos;
    int ret = 0;
    while (left > 0) {
        // A run stops at the end of storage, so a wrapped copy takes two: with capacity 8,
        // position 6 and 5 elements left, it handles 2, then 3 from position 0.
        const size_t run = NXMIN(f->nb_elems - offset, left);
        size_t len = run;
        uint8_t *ptr = f->buffer + offset * f->elem_size;
        if (cb) {
            ret = cb(opaque, ptr, &len);
            // A callback claiming more than it was offered went outside
            // the run it was given.
            if (ret >= 0 && len > run)
                ret = NXERROR(EINVAL);
            // Elements from a failing call are not counted, but those of earlier runs are. A
            // callback that handles nothing ends the walk without an error, as the loop would
            // otherwise never finish.
            if (ret < 0 || len == 0)
                break;
        } else {
            if (dir == Copy::IntoRing)
                memcpy(ptr, buf, len * f->elem_size);
            else
                memcpy(buf, ptr, len * f->elem_size);
            buf += len * f->elem_size;
        }
        offset += len;
        if (offset >= f->nb_elems)
            offset = 0;
        left -= len;
    }
    *pos = offset;
    *nb_elems -= left;
    return ret;
}

int write_common(NXFifo *f, const uint8_t *buf, size_t *nb_elems, NXFifoCB read_cb,
                 void *opaque)
{
    // The whole request must fit before anything moves, so a write can be refused even if its
    // callback would have produced less.
    const int ret = check_space(f, *nb_elems);
    if (ret < 0) {
        *nb_elems = 0;
        return ret;
    }
    // Writing copies out of the caller's buffer only.
    const int r = walk_ring(f, &f->offset_w, nb_elems, const_cast<uint8_t *>(buf),
                            Copy::IntoRing, read_cb, opaque);
    if (*nb_elems)
        f->is_empty = 0;
    return r;
}

int peek_common(const NXFifo *f, uint8_t *buf, size_t *nb_elems, size_t offset,
                NXFifoCB write_cb, void *opaque)
{
    const size_t can_read = nx_fifo_can_read(f);
    if (offset > can_read || *nb_elems > can_read - offset) {
        *nb_elems = 0;
        return NXERROR(EINVAL);
    }
    size_t pos = f->offset_r;
    // Comparing against the distance to the end wraps without forming pos + offset, which could
    // overflow: capacity 8, offset_r 6 and offset 3 give 6 - 5 = 1.
    if (pos >= f->nb_elems - offset)
        pos -= f->nb_elems - offset;
    else
        pos += offset;
    return walk_ring(f, &pos, nb_elems, buf, Copy::OutOfRing, write_cb, opaque);
}

}  // namespace

NXFifo *nx_fifo_alloc(size_t elems, size_t elem_size, unsigned flags)
{
    if (!elem_size)
        return nullptr;
    uint8_t *buffer = nullptr;
    if (elems) {
        // Grown later with nx_realloc, so never allocated aligned.
        buffer = static_cast<uint8_t *>(nx_realloc_array(nullptr, elems, elem_size));
        if (!buffer)
            return nullptr;
    }
    NXFifo *f = static_cast<NXFifo *>(nx_mallocz(sizeof(*f)));
    if (!f) {
        nx_free(buffer);
        return nullptr;
    }
    f->buffer = buffer;
    f->nb_elems = elems;
    f->elem_size = elem_size;
    f->is_empty = 1;
    f->flags = flags;
    // At least one element, so that a FIFO of elements larger than 1 MiB can still grow from zero
    // capacity; 4-byte elements get 262144.
    f->auto_grow_limit = NXMAX(kAutoGrowBytes / elem_size, size_t(1));
    return f;
}

void nx_fifo_auto_grow_limit(NXFifo *f, size_t max_elems) { f->auto_grow_limit = max_elems; }

size_t nx_fifo_elem_size(const NXFifo *f) { return f->elem_size; }

size_t nx_fifo_can_read(const NXFifo *f)
{
    // The offsets subtract directly unless the data wraps; equal offsets give 0 when empty and
    // otherwise fall through to the full capacity. With capacity 8, offset_r 6 and offset_w 2, the
    // result is 4.
    if (f->offset_w > f->offset_r || f->is_empty)
        return f->offset_w - f->offset_r;
    return f->nb_elems - f->offset_r + f->offset_w;
}

size_t nx_fifo_can_write(const NXFifo *f) { return f->nb_elems - nx_fifo_can_read(f); }

int nx_fifo_grow(NXFifo *f, size_t inc)
{
    size_t bytes;
    if (inc > SIZE_MAX - f->nb_elems || nx_size_mult(f->nb_elems + inc, f->elem_size, &bytes))
        return NXERROR(EINVAL);
    uint8_t *tmp = static_cast<uint8_t *>(nx_realloc(f->buffer, bytes));
    if (!tmp)
        return NXERROR(ENOMEM);
    f->buffer = tmp;

    // A wrapped ring: move its head from the start into the new space.
    if (f->offset_w <= f->offset_r && !f->is_empty) {
        // Only as much of the head as fits moves behind the old end, and the rest slides down to
        // position 0. A full ring of 4 with both offsets at 2, grown by 1, moves element 0 to
        // position 4 and element 1 to position 0, leaving offset_w at 1. Grown by 4, both fit and
        // offset_w becomes 6.
        const size_t copy = NXMIN(inc, f->offset_w);
        memcpy(tmp + f->nb_elems * f->elem_size, tmp, copy * f->elem_size);
        if (copy < f->offset_w) {
            memmove(tmp, tmp + copy * f->elem_size, (f->offset_w - copy) * f->elem_size);
            f->offset_w -= copy;
        } else {
            f->offset_w = copy == inc ? 0 : f->nb_elems + copy;
        }
    }
    f->nb_elems += inc;
    return 0;
}

int nx_fifo_write(NXFifo *f, const void *buf, size_t nb_elems)
{
    if (!f || (!buf && nb_elems))
        return NXERROR(EINVAL);
    // One element where there is room, as queues of pointers and indices
    // write for every object they pass: no run to walk.
    if (nb_elems == 1 && nx_fifo_can_write(f)) {
        memcpy(f->buffer + f->offset_w * f->elem_size, buf, f->elem_size);
        if (++f->offset_w == f->nb_elems)
            f->offset_w = 0;
        f->is_empty = 0;
        return 0;
    }
    return write_common(f, static_cast<const uint8_t *>(buf), &nb_elems, nullptr, nullptr);
}

int nx_fifo_write_from_cb(NXFifo *f, NXFifoCB read_cb, void *opaque, size_t *nb_elems)
{
    if (!f || !read_cb || !nb_elems)
        return NXERROR(EINVAL);
    return write_common(f, nullptr, nb_elems, read_cb, opaque);
}

int nx_fifo_read(NXFifo *f, void *buf, size_t nb_elems)
{
    if (!f || (!buf && nb_elems))
        return NXERROR(EINVAL);
    if (nb_elems == 1) {
        const size_t can_read = nx_fifo_can_read(f);
        if (!can_read)
            return NXERROR(EINVAL);
        memcpy(buf, f->buffer + f->offset_r * f->elem_size, f->elem_size);
        if (++f->offset_r == f->nb_elems)
            f->offset_r = 0;
        if (can_read == 1)
            f->is_empty = 1;
        return 0;
    }
    const int ret = peek_common(f, static_cast<uint8_t *>(buf), &nb_elems, 0, nullptr, nullptr);
    // The peek zeroes nb_elems when it refuses a request, so asking for more than is stored
    // consumes nothing.
    nx_fifo_drain(f, nb_elems);
    return ret;
}

int nx_fifo_read_to_cb(NXFifo *f, NXFifoCB write_cb, void *opaque, size_t *nb_elems)
{
    if (!f || !write_cb || !nb_elems)
        return NXERROR(EINVAL);
    const int ret = peek_common(f, nullptr, nb_elems, 0, write_cb, opaque);
    nx_fifo_drain(f, *nb_elems);
    return ret;
}

int nx_fifo_peek(const NXFifo *f, void *buf, size_t nb_elems, size_t offset)
{
    if (!f || (!buf && nb_elems))
        return NXERROR(EINVAL);
    return peek_common(f, static_cast<uint8_t *>(buf), &nb_elems, offset, nullptr, nullptr);
}

int nx_fifo_peek_to_cb(const NXFifo *f, NXFifoCB write_cb, void *opaque,
                       size_t *nb_elems, size_t offset)
{
    if (!f || !write_cb || !nb_elems)
        return NXERROR(EINVAL);
    return peek_common(f, nullptr, nb_elems, offset, write_cb, opaque);
}

void nx_fifo_drain(NXFifo *f, size_t size)
{
    const size_t cur_size = nx_fifo_can_read(f);
    nx_assert0(cur_size >= size);
    // Draining everything makes the offsets equal, which would read as full without the flag.
    if (cur_size == size)
        f->is_empty = 1;
    if (f->offset_r >= f->nb_elems - size)
        f->offset_r -= f->nb_elems - size;
    else
        f->offset_r += size;
}

void nx_fifo_reset(NXFifo *f)
{
    // Storage, capacity and limit are kept, so the FIFO can be refilled without allocating.
    f->offset_r = f->offset_w = 0;
    f->is_empty = 1;
}

void nx_fifo_freep(NXFifo **f)
{
    if (!f || !*f)
        return;
    nx_free((*f)->buffer);
    nx_freep(f);
}
