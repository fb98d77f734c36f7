// Where the boxes of a moof whose size cannot be right stop, walked box by
// box from its payload. A walk that meets neither an mdat nor a moof notes
// the starts of the boxes it read, each leading to where it stopped. A
// later walk that lands on one of them (that of a damaged moof a few bytes
// on, over the same boxes) goes on from there: from that box on, its boxes
// are the same. One that lands elsewhere, even inside a box an earlier
// walk went over (a payload it skipped), walks its own. The boxes read
// over all the walks are then the file's boxes once, not once per damaged
// moof, noted in 8 bytes each.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <new>
#include <utility>
#include <vector>

#include "libnxformat/mov.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/mem.h"

namespace {

// Where a walk that found nothing stopped.
struct Stop {
    int64_t end;
    // It stopped at `end` on a box whose size is below its header: every
    // walk that gets there stops there, without reading it again.
    bool dead_end;
};

// Box starts of walks that found nothing, sorted, none twice; `runs` says
// which walk each stretch of them is from: (its first entry, the walk).
// Held in blocks, so that they grow without being copied: 8 bytes a box.
struct Level {
    std::deque<int64_t> starts;
    std::vector<std::pair<size_t, uint32_t>> runs;
};

} // namespace

// The box starts are kept in levels each under half the size of the one
// before, merged as they fill: a box start is merged a number of times
// that grows with the log of the boxes noted, and a look-up searches each
// level.
struct KRMovMoofWalks {
    // A deque, that moves no level when it grows (a level's blocks would
    // be copied).
    std::deque<Level> levels;
    // By walk; a walk that went on from another's boxes leads those boxes
    // on to where it stopped itself.
    std::vector<Stop> stops;
    // The boxes the walk under way reads.
    std::deque<int64_t> walking;
};

namespace {

// The walk whose boxes include one starting at `at`, or -1.
int64_t walk_at(const KRMovMoofWalks *w, int64_t at)
{
    if (!w)
        return -1;
    for (const Level &l : w->levels) {
        auto it = std::lower_bound(l.starts.begin(), l.starts.end(), at);
        if (it == l.starts.end() || *it != at)
            continue;
        const size_t entry = static_cast<size_t>(it - l.starts.begin());
        auto run = std::upper_bound(l.runs.begin(), l.runs.end(), entry,
                                    [](size_t e, const std::pair<size_t, uint32_t> &r) {
                                        return e < r.first;
                                    });
        return std::prev(run)->second;
    }
    return -1;
}

Level merge(const Level &a, const Level &b)
{
    Level out;
    size_t i = 0, j = 0, ri = 0, rj = 0;
    while (i < a.starts.size() || j < b.starts.size()) {
        const bool from_a =
            j == b.starts.size() || (i < a.starts.size() && a.starts[i] < b.starts[j]);
        const Level &l = from_a ? a : b;
        size_t &k = from_a ? i : j;
        size_t &r = from_a ? ri : rj;
        while (r + 1 < l.runs.size() && l.runs[r + 1].first <= k)
            r++;
        const uint32_t walk = l.runs[r].second;
        if (out.runs.empty() || out.runs.back().second != walk)
            out.runs.emplace_back(out.starts.size(), walk);
        out.starts.push_back(l.starts[k++]);
    }
    return out;
}

// The notes, made at the first walk; null when there is no room (the walks
// go on unnoted).
KRMovMoofWalks *walks_of(KRMovContext *c)
{
    if (c->moof_walks)
        return c->moof_walks;
    void *mem = nx_malloc(sizeof(KRMovMoofWalks));
    if (!mem)
        return nullptr;
    try {
        c->moof_walks = new (mem) KRMovMoofWalks();
    } catch (const std::bad_alloc &) {
        nx_free(mem);
    }
    return c->moof_walks;
}

// Notes the boxes of the walk that found nothing (`walking`, ascending and
// none noted before) as leading to `stop`. Nothing is lost when there is no
// room: later walks go over them again.
void note_walk(KRMovMoofWalks *w, Stop stop)
{
    if (w->walking.empty())
        return;
    try {
        const auto walk = static_cast<uint32_t>(w->stops.size());
        w->stops.push_back(stop);
        Level l;
        l.runs.emplace_back(0, walk);
        l.starts = std::move(w->walking);
        w->levels.push_back(std::move(l));
        std::deque<Level> &v = w->levels;
        while (v.size() >= 2 && v[v.size() - 2].starts.size() <= 2 * v.back().starts.size()) {
            Level merged = merge(v[v.size() - 2], v.back());
            v.pop_back();
            v.back() = std::move(merged);
        }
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
    // The boxes this walk reads, and the walks it goes on from; when there
    // is no room for them the walk is not noted (nor are those it went on
    // from led further).
    KRMovMoofWalks *w = walks_of(c);
    std::vector<uint32_t> through;
    bool noting = w;
    while (back >= 0 && at - back <= kMaxWalked && (file_size < 0 || at <= file_size - 8)) {
        // A box an earlier walk read: on from where that walk stopped, its
        // limits checked again.
        if (const int64_t walk = walk_at(w, at); walk >= 0) {
            const Stop known = w->stops[walk];
            if (noting) {
                try {
                    through.push_back(static_cast<uint32_t>(walk));
                } catch (const std::bad_alloc &) {
                    noting = false;
                }
            }
            at = known.end;
            if (known.dead_end) {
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
        const bool past = size > static_cast<uint64_t>(INT64_MAX - at) ||
                          (file_size >= 0 && static_cast<int64_t>(size) > file_size - at);
        // A box a later walk that lands on it reads the same: noted, but
        // for one whose size is past the file, where such a walk stops
        // having read it.
        if (noting && !past) {
            try {
                w->walking.push_back(at);
            } catch (const std::bad_alloc &) {
                noting = false;
            }
        }
        if (dead_end || past)
            break;
        at += static_cast<int64_t>(size);
    }
    if (noting) {
        // The walks gone on from lead where this one stopped, or to what it
        // found: each later walk that lands on their boxes goes there at once.
        const Stop stop = found >= 0 ? Stop{found, false} : Stop{at, dead_end};
        for (const uint32_t walk : through)
            w->stops[walk] = stop;
        if (found < 0)
            note_walk(w, stop);
    }
    if (w)
        w->walking.clear();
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
