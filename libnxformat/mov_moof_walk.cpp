// Where the boxes of a moof whose size cannot be right stop, walked box by
// box from its payload. A walk that meets neither an mdat nor a moof is
// noted as the span of bytes it went over, up to where it stopped; spans
// that meet are merged. A later walk that lands in a span (that of a
// damaged moof a few bytes on, over the same boxes) goes on from its end.
// The bytes walked over all the walks are then the file's bytes once, not
// once per damaged moof, and the notes are one span per run of walks that
// met, however many boxes they went through.
#include <algorithm>
#include <cstdio>
#include <map>
#include <new>

#include "libnxformat/mov.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/mem.h"

namespace {

struct Span {
    int64_t end;
    // The walk stopped at `end` on a box whose size is below its header:
    // every walk that gets there stops there, without reading it again.
    bool dead_end;
};

} // namespace

struct KRMovMoofWalks {
    // The spans walked in vain, by their start; none meet.
    std::map<int64_t, Span> spans;
};

namespace {

// The span `at` lies in (or ends at, when it ends on a dead end), or null.
const Span *span_at(const KRMovMoofWalks *w, int64_t at)
{
    if (!w)
        return nullptr;
    auto it = w->spans.upper_bound(at);
    if (it == w->spans.begin())
        return nullptr;
    --it;
    const Span &s = it->second;
    return at < s.end || (at == s.end && s.dead_end) ? &s : nullptr;
}

// Notes the bytes from `from` to `to` as walked in vain, merged with the
// spans they meet; the merged span ends where the furthest of them does.
// Nothing is lost when there is no room: later walks go over them again.
void note_walk(KRMovContext *c, int64_t from, int64_t to, bool dead_end)
{
    if (to <= from)
        return;
    if (!c->moof_walks) {
        void *mem = nx_malloc(sizeof(KRMovMoofWalks));
        if (!mem)
            return;
        c->moof_walks = new (mem) KRMovMoofWalks();
    }
    auto &spans = c->moof_walks->spans;
    Span merged = {to, dead_end};
    auto it = spans.upper_bound(from);
    if (it != spans.begin() && std::prev(it)->second.end >= from)
        --it;
    while (it != spans.end() && it->first <= to) {
        from = std::min(from, it->first);
        if (it->second.end > merged.end || (it->second.end == merged.end && it->second.dead_end))
            merged = it->second;
        it = spans.erase(it);
    }
    try {
        spans.emplace(from, merged);
    } catch (const std::bad_alloc &) {
    }
}

} // namespace

int64_t kr_mov_moof_boxes_end(KRMovContext *c, NXIOContext *pb, int64_t file_size,
                              uint32_t *type, int64_t *input_end)
{
    // A moof's boxes are a header and its track fragments: a walk this
    // long is through something else.
    constexpr int64_t kMaxWalked = 1 << 24;
    const int64_t back = nxio_tell(pb);
    const bool forward_only = !(pb->seekable & NXIO_SEEKABLE_NORMAL);
    int64_t at = back, found = -1, kept = 0;
    bool dead_end = false;
    while (back >= 0 && at - back <= kMaxWalked && (file_size < 0 || at <= file_size - 8)) {
        // The bytes from here on were walked: on from where that walk
        // stopped, its limits checked again.
        if (const Span *known = span_at(c->moof_walks, at)) {
            at = known->end;
            if (known->dead_end) {
                dead_end = true;
                break;
            }
            continue;
        }
        // Read forward only, every byte walked stays to come back to.
        if (forward_only && at - back + 16 > kept) {
            kept = std::min(std::max(at - back + 16, 2 * kept), kMaxWalked + 16);
            if (nxio_seek(pb, back, SEEK_SET) != back || krio_ensure_seekback(pb, kept) < 0)
                break;
        }
        uint8_t head[16];
        if (nxio_seek(pb, at, SEEK_SET) != at || nxio_read(pb, head, 8) != 8)
            break;
        c->moof_walk_bytes += 8;
        *type = nx_rl32(head + 4);
        if (*type == kr_mov_tag("mdat") || *type == kr_mov_tag("moof")) {
            found = at;
            break;
        }
        uint64_t size = nx_rb32(head);
        if (size == 1) {
            if (nxio_read(pb, head + 8, 8) != 8)
                break;
            c->moof_walk_bytes += 8;
            size = nx_rb64(head + 8);
        }
        dead_end = size < 8;
        if (dead_end || size > static_cast<uint64_t>(INT64_MAX - at) ||
            (file_size >= 0 && static_cast<int64_t>(size) > file_size - at))
            break;
        at += static_cast<int64_t>(size);
    }
    if (found < 0)
        note_walk(c, back, at, dead_end);
    if (input_end && forward_only && found < 0 && pb->eof_reached)
        *input_end = pb->pos;
    nxio_seek(pb, back, SEEK_SET);
    return found;
}

void kr_mov_free_moof_walks(KRMovContext *c)
{
    if (!c->moof_walks)
        return;
    c->moof_walks->~KRMovMoofWalks();
    nx_freep(&c->moof_walks);
}
