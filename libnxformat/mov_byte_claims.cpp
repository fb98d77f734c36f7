// The bytes that trun boxes without per-sample fields claim, file-wide. Such
// a trun names only a count, up to 2^32 - 1, of samples of one default size:
// its samples are held to the media data box they start in, and together,
// over every track, to the file's bytes. Bytes no earlier trun claimed are
// the trun's own and taken freely (disjoint, they cannot add up to more
// than the file); bytes an earlier trun claimed, and empty samples (one
// byte each), draw on one pool of as many samples as the file has bytes.
// Two tracks over the same bytes stay whole; claims beyond the pool are
// cut, and what a file costs follows its bytes, whatever its tracks claim.
#include "libnxformat/mov_byte_claims.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "libnxformat/mov.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"

namespace {

// The most top-level boxes passed over from a moof's end to the box that
// holds its samples; real files put the mdat right after the moof.
constexpr int kMaxBoxesToData = 16;

// The top-level boxes after one moof, as far as they were walked: every
// trun of the moof finds its media data there without walking again.
struct BoxesAfterMoof {
    uint64_t moof_offset;
    uint64_t moof_end;
    uint64_t file_size;
    uint64_t next; // where the walk goes on
    int nb;
    bool stopped; // no box can be followed from `next`
    uint64_t end[kMaxBoxesToData];
    bool mdat[kMaxBoxesToData];
};

} // namespace

struct KRMovByteClaims {
    // The bytes claimed so far: disjoint ranges, start to end, merged with
    // the ranges they touch. Each trun's data follows the last in real
    // files, so the set stays a few ranges long.
    std::map<uint64_t, uint64_t> claimed;
    // What each trun was granted, by where its payload starts: those read
    // in file order in a sorted array (no allocation a trun), the others
    // (read after a seek) beside it.
    std::vector<std::pair<int64_t, KRMovTrunClaim>> granted_in_order;
    std::map<int64_t, KRMovTrunClaim> granted_elsewhere;
    // Of the shared pool (as many samples as the file has bytes), the part
    // spent.
    uint64_t pool_spent = 0;
    BoxesAfterMoof boxes{};
};

namespace {

// What the trun at `trun_at` was granted when it was read before, or null.
const KRMovTrunClaim *granted_before(const KRMovByteClaims *b, int64_t trun_at)
{
    const auto &v = b->granted_in_order;
    const auto it = std::lower_bound(
        v.begin(), v.end(), trun_at,
        [](const std::pair<int64_t, KRMovTrunClaim> &e, int64_t at) { return e.first < at; });
    if (it != v.end() && it->first == trun_at)
        return &it->second;
    const auto m = b->granted_elsewhere.find(trun_at);
    return m != b->granted_elsewhere.end() ? &m->second : nullptr;
}

void note_granted(KRMovByteClaims *b, int64_t trun_at, const KRMovTrunClaim &claim)
{
    auto &v = b->granted_in_order;
    if (v.empty() || v.back().first < trun_at)
        v.emplace_back(trun_at, claim);
    else
        b->granted_elsewhere.emplace(trun_at, claim);
}

// Where the media data holding a trun's first sample (at `offset`) ends:
// the end of the mdat box it lies in; the start of the moof for data before
// it; the offset itself for data inside the moof or any other box, which is
// no media data. The file's end when the boxes from the moof on cannot be
// followed to the offset. The read position is kept.
uint64_t data_end(BoxesAfterMoof *w, const KRMovFragment *frag, NXIOContext *pb, uint64_t offset,
                  uint64_t file_size)
{
    if (offset < frag->moof_offset)
        return frag->moof_offset;
    if (offset < frag->moof_end)
        return offset;
    if (!(pb->seekable & NXIO_SEEKABLE_NORMAL))
        return file_size;
    if (w->moof_offset != frag->moof_offset || w->moof_end != frag->moof_end ||
        w->file_size != file_size || !w->next) {
        *w = BoxesAfterMoof{};
        w->moof_offset = frag->moof_offset;
        w->moof_end = frag->moof_end;
        w->file_size = file_size;
        w->next = frag->moof_end;
    }
    // The boxes are contiguous from the moof's end: the first that ends
    // after the offset holds it.
    for (int i = 0; i < w->nb; i++)
        if (offset < w->end[i])
            return w->mdat[i] ? w->end[i] : offset;
    const int64_t back = nxio_tell(pb);
    uint64_t end = file_size;
    while (!w->stopped && w->nb < kMaxBoxesToData) {
        const uint64_t at = w->next;
        const int64_t pos = static_cast<int64_t>(at);
        w->stopped = true;
        if (at > file_size - std::min<uint64_t>(file_size, 8) || nxio_seek(pb, pos, SEEK_SET) != pos)
            break;
        uint64_t size = nxio_rb32(pb);
        const uint32_t type = nxio_rl32(pb);
        if (size == 1)
            size = nxio_rb64(pb);
        else if (size == 0)
            size = file_size - at;
        if (nxio_feof(pb) || size < 8)
            break;
        w->stopped = false;
        const uint64_t box_end = size > file_size - at ? file_size : at + size;
        w->end[w->nb] = box_end;
        w->mdat[w->nb++] = type == kr_mov_tag("mdat");
        w->next = box_end;
        if (offset < box_end) {
            end = type == kr_mov_tag("mdat") ? box_end : offset;
            break;
        }
    }
    nxio_seek(pb, back, SEEK_SET);
    return end;
}

// Adds [start, end) to the claimed ranges, merged with those it overlaps or
// touches. A range merged away lends its node, so that growing a range
// allocates nothing.
void add_claim(std::map<uint64_t, uint64_t> *claimed, uint64_t start, uint64_t end)
{
    auto it = claimed->upper_bound(start);
    if (it != claimed->begin() && std::prev(it)->second >= start)
        --it;
    std::map<uint64_t, uint64_t>::node_type node;
    while (it != claimed->end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        if (node) {
            it = claimed->erase(it);
        } else {
            const auto next = std::next(it);
            node = claimed->extract(it);
            it = next;
        }
    }
    if (!node) {
        claimed->emplace(start, end);
        return;
    }
    node.key() = start;
    node.mapped() = end;
    claimed->insert(std::move(node));
}

// How many of `count` samples of `size` bytes from `start` the account
// grants: the bytes earlier truns claimed draw on the pool, and the samples
// from the first byte the pool cannot pay are cut. A cut spends the pool:
// the file claims more than it holds, and later truns find their shared
// bytes with nothing left to draw on (which also keeps each trun's walk of
// the ranges short).
unsigned claim_range(KRMovByteClaims *b, uint64_t start, uint32_t size, unsigned count,
                     uint64_t pool)
{
    const uint64_t end = start + static_cast<uint64_t>(count) * size;
    uint64_t shared = 0;
    unsigned kept = count;
    auto it = b->claimed.upper_bound(start);
    if (it != b->claimed.begin() && std::prev(it)->second > start)
        --it;
    for (; it != b->claimed.end() && it->first < end; ++it) {
        const uint64_t lo = std::max(start, it->first);
        const uint64_t hi = std::min(end, it->second);
        if (hi - lo > pool - shared) {
            kept = static_cast<unsigned>((lo + (pool - shared) - start) / size);
            shared = pool;
            break;
        }
        shared += hi - lo;
    }
    b->pool_spent += shared;
    if (kept)
        add_claim(&b->claimed, start, start + static_cast<uint64_t>(kept) * size);
    return kept;
}

} // namespace

int kr_mov_claim_trun(KRMovContext *c, NXIOContext *pb, int64_t trun_at, uint64_t offset,
                      uint32_t sample_size, unsigned entries, uint64_t file_size,
                      KRMovTrunClaim *claim)
{
    if (!c->byte_claims) {
        void *mem = nx_malloc(sizeof(KRMovByteClaims));
        if (!mem)
            return NXERROR(ENOMEM);
        c->byte_claims = new (mem) KRMovByteClaims();
    }
    KRMovByteClaims *b = c->byte_claims;
    try {
        if (const KRMovTrunClaim *before = granted_before(b, trun_at)) {
            // Read again: the same answer, and the same lines naming its cuts.
            *claim = *before;
            return 0;
        }
        claim->data_end = data_end(&b->boxes, &c->fragment, pb, offset, file_size);
        const uint64_t left = offset < claim->data_end ? claim->data_end - offset : 0;
        claim->held = static_cast<unsigned>(std::min<uint64_t>(entries, left / std::max(sample_size, 1u)));
        const uint64_t pool = file_size > b->pool_spent ? file_size - b->pool_spent : 0;
        claim->pool = pool;
        if (sample_size) {
            claim->kept = claim_range(b, offset, sample_size, claim->held, pool);
        } else {
            claim->kept = static_cast<unsigned>(std::min<uint64_t>(claim->held, pool));
            b->pool_spent += claim->kept;
        }
        note_granted(b, trun_at, *claim);
    } catch (const std::bad_alloc &) {
        return NXERROR(ENOMEM);
    }
    return 0;
}

void kr_mov_free_byte_claims(KRMovContext *c)
{
    if (!c->byte_claims)
        return;
    c->byte_claims->~KRMovByteClaims();
    nx_freep(&c->byte_claims);
}
