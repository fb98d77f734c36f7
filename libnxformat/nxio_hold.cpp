// Holding the bytes of an input read forward only: from a position on,
// what is read stays in the buffer (which grows, up to a cap), so that a
// reader that learns late where it must start (a seek through a pipe) can
// come back to bytes it has passed.
#include <algorithm>
#include <climits>
#include <cstring>

#include "libnxformat/nxio.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"

namespace {

// The buffer grows by at least a read step past what it holds.
constexpr int kReadStep = 32768;

int64_t buffer_pos(const NXIOContext *s)
{
    return s->pos - (s->data_end - s->buffer_start);
}

} // namespace

int64_t krio_buffered_from(const NXIOContext *s)
{
    return buffer_pos(s);
}

int64_t krio_hold(NXIOContext *s, int64_t from, int64_t cap)
{
    if (s->write_flag || (s->seekable & NXIO_SEEKABLE_NORMAL) || !s->read_packet || cap <= 0)
        return NXERROR(EINVAL);
    from = std::max(from, buffer_pos(s));
    s->hold_at = from;
    // The buffer's size is an int, with room for a read past what it holds.
    s->hold_cap = std::min<int64_t>(cap, INT_MAX / 2);
    return from;
}

void krio_release_hold(NXIOContext *s)
{
    s->hold_cap = 0;
}

void krio_hold_make_room(NXIOContext *s, int64_t need)
{
    if (s->hold_cap <= 0)
        return;
    // A checksum runs over the buffer as it is read: not moved under it.
    if (s->update_checksum) {
        s->hold_cap = 0;
        return;
    }
    const int64_t filled = s->data_end - s->buffer_start;
    if (filled + need <= s->buffer_size)
        return;
    const int64_t base = buffer_pos(s);
    const int64_t cursor_pos = base + (s->cursor - s->buffer_start);
    // Unread bytes stay, held or not.
    const int64_t keep_from = std::min(std::max(s->hold_at, base), cursor_pos);
    const int64_t kept = s->pos - keep_from;
    if (kept + need > s->hold_cap) {
        s->hold_cap = 0;
        return;
    }
    uint8_t *keep = s->buffer_start + (keep_from - base);
    uint8_t *buffer = s->buffer_start;
    // Moving the held bytes down pays only when they fill at most half
    // the buffer; else it grows, so that each byte is moved a bounded
    // number of times.
    if (kept + need > s->buffer_size || kept > s->buffer_size / 2) {
        const int64_t size = std::min(std::max<int64_t>(2 * static_cast<int64_t>(s->buffer_size),
                                                        kept + need + kReadStep),
                                      std::min<int64_t>(s->hold_cap + need + kReadStep, INT_MAX));
        buffer = static_cast<uint8_t *>(nx_malloc(static_cast<size_t>(size)));
        // Without memory the bytes are simply not held.
        if (!buffer) {
            s->hold_cap = 0;
            return;
        }
        memcpy(buffer, keep, static_cast<size_t>(kept));
        nx_free(s->buffer_start);
        s->buffer_start = buffer;
        s->buffer_size = static_cast<int>(size);
    } else {
        memmove(buffer, keep, static_cast<size_t>(kept));
    }
    s->cursor = s->cursor_max = s->checksum_start = buffer + (cursor_pos - keep_from);
    s->data_end = buffer + kept;
}
