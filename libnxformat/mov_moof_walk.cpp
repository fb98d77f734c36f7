// Where the boxes of a moof whose size cannot be right stop, walked box by
// box from its payload. A walk that meets neither an mdat nor a moof is
// noted: each box it went through leads where it stopped, so that a later
// walk meeting one of them (that of a damaged moof a few bytes on, over the
// same boxes) goes on from there. The boxes walked over all the walks are
// then the file's boxes once, not once per damaged moof.
#include <algorithm>
#include <cstdio>
#include <new>
#include <unordered_map>
#include <vector>

#include "libnxformat/mov.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/mem.h"

struct KRMovMoofWalks {
    // A box a fruitless walk went through: where that walk stopped.
    std::unordered_map<int64_t, int64_t> stop;
};

namespace {

// Boxes noted at most (a few tens of MB); boxes past that are not noted.
constexpr size_t kMaxNoted = size_t{1} << 20;

// Where the walks noted lead from the box at `at` (`at` when none went
// through it). A walk that went on from where an earlier one stopped (its
// limit came later) leads further, and the look-up follows it; every box
// on the way is then noted to lead there, so that the next look-up does
// not follow the same steps (walks each a box further than the one before
// would make them as many as the walks).
int64_t noted_stop(KRMovMoofWalks *w, int64_t at)
{
    if (!w)
        return at;
    int64_t to = at;
    for (auto it = w->stop.find(to); it != w->stop.end(); it = w->stop.find(to))
        to = it->second;
    for (auto it = w->stop.find(at); it != w->stop.end() && it->second != to;
         it = w->stop.find(at)) {
        at = it->second;
        it->second = to;
    }
    return to;
}

// Notes the boxes of a fruitless walk: each leads to `stop`. Nothing is
// lost when there is no room: later walks go over them again.
void note_walk(KRMovContext *c, const std::vector<int64_t> &walked, int64_t stop)
{
    if (walked.empty())
        return;
    if (!c->moof_walks) {
        void *mem = nx_malloc(sizeof(KRMovMoofWalks));
        if (!mem)
            return;
        c->moof_walks = new (mem) KRMovMoofWalks();
    }
    KRMovMoofWalks *w = c->moof_walks;
    // Those nearest its start first: the walks of the damaged moofs just
    // after it meet them soonest.
    try {
        for (size_t i = 0; i < walked.size() && w->stop.size() < kMaxNoted; i++)
            w->stop[walked[i]] = stop;
    } catch (const std::bad_alloc &) {
    }
}

bool push(std::vector<int64_t> *walked, int64_t at)
{
    try {
        walked->push_back(at);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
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
    std::vector<int64_t> walked;
    bool noting = true;
    int64_t at = back, found = -1, kept = 0;
    while (back >= 0 && at - back <= kMaxWalked && (file_size < 0 || at <= file_size - 8)) {
        // The boxes from here on were walked: on from where that walk
        // stopped, its limits checked again.
        if (const int64_t known = noted_stop(c->moof_walks, at); known != at) {
            if (noting)
                noting = push(&walked, at);
            at = known;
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
        if (size < 8 || size > static_cast<uint64_t>(INT64_MAX - at) ||
            (file_size >= 0 && static_cast<int64_t>(size) > file_size - at))
            break;
        if (noting)
            noting = push(&walked, at);
        at += static_cast<int64_t>(size);
    }
    if (found < 0 && noting)
        note_walk(c, walked, at);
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
