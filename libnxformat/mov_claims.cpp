// What a track's sample tables may claim of the file, summed over all its
// tracks: the entries of its chunks, where they lie, and which go into the
// index.
#include "libnxformat/mov_claims.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "libnxformat/demux.h"
#include "libnxutil/log.h"

int64_t kr_mov_samples_file_size(KRMovContext *mov, const KRMovTrack *sc)
{
    const int64_t size = kr_mov_samples_elsewhere(sc) || !mov->fc->pb || kr_mov_followed(mov)
                             ? -1
                             : kr_mov_file_size(mov, mov->fc->pb, 0);
    // A size of 0 or below counts as unknown too, so callers have one value to test for, and
    // offsets can be compared with the result directly.
    return size > 0 ? size : INT64_MAX;
}

// Splits the entries by where they start, so the four counts add up to `entries`. Ten entries of
// 100 bytes at offset 1000, with another track's chunk at 1500, the file ending at 1600 and the
// mdat box at 1800: five start before 1500 (own), one more before 1600 (shared), two more before
// 1800 (past_end), and the last two are beyond.
KRMovChunkClaim kr_mov_chunk_claim_of(KRMovContext *mov, NXStream *st, unsigned i,
                                      uint64_t entries, uint64_t entry_bytes, int64_t file_size)
{
    const auto *sc = static_cast<const KRMovTrack *>(st->priv_data);
    KRMovChunkClaim c;
    c.offset = sc->chunk_offsets[i];
    // The chunk's room ends at the track's next chunk (chunks out of file
    // order bound nothing) and at the end of the mdat box holding it; its
    // own bytes at the next chunk of any track. A track whose samples are
    // in another file has only its own chunks to go by.
    int64_t end = kr_mov_next_chunk_offset(sc, i);
    // A next chunk at the same or a lower offset would leave this one no room, and all its entries
    // would count as beyond.
    if (end <= c.offset)
        end = INT64_MAX;
    int64_t own_end = end;
    bool taken = false;
    // The chunk map holds offsets of this file, so comparing those of another file with it would
    // give meaningless bounds.
    if (!kr_mov_samples_elsewhere(sc)) {
        const KRMovChunkRoom room = kr_mov_chunk_room(mov, c.offset, st->index);
        end = std::min(end, room.end);
        own_end = std::min(end, room.own_end);
        taken = room.taken;
    }
    // The entries that start before byte x.
    const auto before = [&](int64_t x) -> uint64_t {
        if (c.offset >= x)
            return 0;
        // Entries without bytes all start at the chunk's offset, which is before x here; this also
        // keeps the division below from dividing by zero.
        if (!entry_bytes)
            return entries;
        // An entry that starts before x counts even if it ends after it, so the division rounds
        // up: a span of 250 bytes with entries of 100 gives 3. The subtraction is unsigned because
        // a negative offset could overflow a signed one.
        const uint64_t span = static_cast<uint64_t>(x) - static_cast<uint64_t>(c.offset);
        return std::min<uint64_t>(entries, span / entry_bytes + (span % entry_bytes != 0));
    };
    const uint64_t inside = before(std::min(end, file_size));
    // With own at 0, everything inside the file falls to shared and draws on the common pool.
    c.own = taken || !entry_bytes ? 0 : std::min(inside, before(std::min(own_end, file_size)));
    c.shared = inside - c.own;
    // Without a bound on the room nothing is beyond it, however large the entries are.
    const uint64_t upto = end == INT64_MAX ? entries : before(end);
    c.past_end = upto - inside;
    c.beyond = entries - upto;
    return c;
}

// The limit is what the index has left after the entries it already holds; the inner min keeps the
// subtraction from wrapping when it is already full.
KRMovClaimedEntries::KRMovClaimedEntries(KRMovContext *mov, NXStream *st, int64_t file_size)
    : mov_(mov), st_(st), file_size_(file_size),
      limit_(kKRMovMaxIndexEntries - 1 -
             std::min<uint64_t>(static_cast<unsigned>(kr_sti(st)->nb_index_entries),
                                kKRMovMaxIndexEntries - 1))
{
    // The pools belong to the movie: the first track with a known file size fills them, and later
    // tracks find what is left.
    if (!mov->claim_pools_set && file_size != INT64_MAX) {
        mov->claim_pools_set = true;
        mov->shared_entries_left = static_cast<uint64_t>(file_size);
        mov->past_end_bytes_left = static_cast<uint64_t>(file_size);
    }
}

// The sums saturate, since a wrapped total would look small and pass the checks in
// planned_entries().
void KRMovClaimedEntries::plan(const KRMovChunkClaim &r, uint64_t entry_bytes)
{
    planned_own_ = kr_mov_sat_add(planned_own_, r.own);
    planned_shared_ = kr_mov_sat_add(planned_shared_, r.shared);
    // Entries of no bytes are charged one byte each, so that they too use up the pool.
    planned_past_end_ = kr_mov_sat_add(planned_past_end_, r.past_end);
    past_end_bytes_ = kr_mov_sat_add(past_end_bytes_,
                                     kr_mov_sat_mul(r.past_end, std::max<uint64_t>(entry_bytes, 1)));
}

// Call it once, after the last plan() and before the first take(): it charges the pool for the
// past-end bytes, and take() relies on the decision made here.
uint64_t KRMovClaimedEntries::planned_entries()
{
    if (past_end_bytes_ && file_size_ != INT64_MAX && past_end_bytes_ <= mov_->past_end_bytes_left) {
        keep_past_end_ = true;
        mov_->past_end_bytes_left -= past_end_bytes_;
    }
    const uint64_t own = std::min(planned_own_, free_inside());
    // Own entries come first; shared ones get only what those leave of the file's size, and no
    // more than the pool holds.
    const uint64_t shared = std::min({planned_shared_, free_inside() - own, shared_left()});
    return std::min(limit_, kr_mov_sat_add(own + shared, keep_past_end_ ? planned_past_end_ : 0));
}

// The entries are granted in file order, own, shared, then past the end, so the count is always a
// run from the chunk's start. A cut in one group therefore drops the groups after it.
uint64_t KRMovClaimedEntries::take(const KRMovChunkClaim &r)
{
    if (exhausted_)
        return 0;
    uint64_t n = std::min(r.own, free_inside());
    inside_taken_ += n;
    if (n)
        kr_mov_chunk_claim(mov_, r.offset, st_->index);
    if (n < r.own) {
        exhausted_ = true;
        why(kFile);
        return held(n);
    }
    // Bytes other tracks claim too: what the pool still holds. The track's
    // later chunks may still hold their own bytes.
    const uint64_t shared = std::min({r.shared, free_inside(), shared_left()});
    inside_taken_ += shared;
    if (file_size_ != INT64_MAX)
        mov_->shared_entries_left -= shared;
    n += shared;
    if (shared < r.shared) {
        why(free_inside() ? kShared : kFile);
        // An empty pool ends only this chunk, while a used-up file size ends the track.
        exhausted_ = !free_inside();
        return held(n);
    }
    if (keep_past_end_)
        n += r.past_end;
    else if (r.past_end)
        why(kPastEnd);
    // This also holds when past-end entries were refused, but why() keeps the first reason, so
    // that one stands.
    if (n < r.own + r.shared + r.past_end + r.beyond)
        why(kBeyond);
    return held(n);
}

// Expects one call per chunk, since each call with samples counts a chunk; chunk numbers in the
// messages start at 1.
void KRMovClaimedEntries::lost(unsigned i, uint64_t samples)
{
    if (!samples)
        return;
    if (!chunks_++)
        first_chunk_ = i + 1;
    samples_ += samples;
}

// n entries, or what the index can still take of them.
uint64_t KRMovClaimedEntries::held(uint64_t n)
{
    // taken_ never exceeds limit_, so the difference cannot wrap. Reaching the limit replaces an
    // earlier reason, unlike why().
    if (n > limit_ - taken_) {
        n = limit_ - taken_;
        exhausted_ = true;
        why_ = kLimit;
    }
    taken_ += n;
    return n;
}

// The entries inside the file that the track may still take.
uint64_t KRMovClaimedEntries::free_inside() const
{
    if (file_size_ == INT64_MAX)
        return UINT64_MAX;
    const uint64_t size = static_cast<uint64_t>(file_size_);
    return inside_taken_ < size ? size - inside_taken_ : 0;
}

// The entries over shared bytes that the file's tracks may still take.
uint64_t KRMovClaimedEntries::shared_left() const
{
    return file_size_ == INT64_MAX ? UINT64_MAX : mov_->shared_entries_left;
}

// Runs from the destructor, when all losses are counted, and stays silent without any. The local
// buffer hides the method why() here.
void KRMovClaimedEntries::name_lost()
{
    if (!samples_)
        return;
    char why[256];
    switch (why_) {
    case kPastEnd:
        snprintf(why, sizeof(why),
                 "stream %d: the tables place %" PRIu64 " samples of %u chunk%s, from chunk %u "
                 "on, past the end of the file (%" PRId64 " bytes): they are lost",
                 st_->index, samples_, chunks_, chunks_ == 1 ? "" : "s", first_chunk_, file_size_);
        break;
    case kShared:
        snprintf(why, sizeof(why),
                 "stream %d: chunk %u claims bytes that other tracks' chunks claim too, more than "
                 "the file (%" PRId64 " bytes) holds for all of them: %" PRIu64
                 " samples of %u chunk%s are lost",
                 st_->index, first_chunk_, file_size_, samples_, chunks_, chunks_ == 1 ? "" : "s");
        break;
    case kFile:
        snprintf(why, sizeof(why),
                 "stream %d: the tables claim more samples than the file (%" PRId64
                 " bytes) can hold: %" PRIu64 " samples from chunk %u on are lost",
                 st_->index, file_size_, samples_, first_chunk_);
        break;
    case kLimit:
        snprintf(why, sizeof(why),
                 "stream %d: the tables claim more samples than an index holds (%u): %" PRIu64
                 " samples from chunk %u on are lost",
                 st_->index, kKRMovMaxIndexEntries - 1, samples_, first_chunk_);
        break;
    // Covers kBeyond, and also samples reported through lost() without a reason having been set.
    default:
        snprintf(why, sizeof(why),
                 "stream %d: chunk %u claims more samples than its bytes hold before the next "
                 "chunk or the end of its media data: %" PRIu64 " samples of %u chunk%s are "
                 "lost",
                 st_->index, first_chunk_, samples_, chunks_, chunks_ == 1 ? "" : "s");
        break;
    }
    nx_log(mov_->fc, NX_LOG_WARNING, "%s.\n", why);
    kr_format_damage_lost(mov_->fc, st_->index, "%s", why);
}

// A hit is counted as it is found, so asking twice about the same chunk would double its samples
// in the message.
bool KRMovHeaderChunks::inside(unsigned i, int64_t offset, uint64_t samples)
{
    if (kr_mov_samples_elsewhere(static_cast<const KRMovTrack *>(st_->priv_data)))
        return false;
    const KRMovHeaderBox *b = kr_mov_header_box_at(mov_, offset);
    if (!b)
        return false;
    if (!chunks_++) {
        first_chunk_ = i + 1;
        first_offset_ = offset;
        first_box_ = b->type;
    }
    samples_ += samples;
    return true;
}

void KRMovHeaderChunks::name_lost()
{
    // Tests the chunks, not the samples, so a misplaced chunk with no samples is still named.
    if (!chunks_)
        return;
    char box[NX_FOURCC_MAX_STRING_SIZE], why[256];
    nx_fourcc_make_string(box, first_box_);
    if (chunks_ == 1)
        snprintf(why, sizeof(why),
                 "stream %d: the offset of chunk %u (0x%" PRIx64 ") lies inside the '%s' "
                 "box: its %" PRIu64 " samples are not media data and are lost",
                 st_->index, first_chunk_, first_offset_, box, samples_);
    else
        snprintf(why, sizeof(why),
                 "stream %d: the offsets of %u chunks lie inside the file's header boxes, "
                 "the first (chunk %u, 0x%" PRIx64 ") inside the '%s' box: their %" PRIu64
                 " samples are not media data and are lost",
                 st_->index, chunks_, first_chunk_, first_offset_, box, samples_);
    nx_log(mov_->fc, NX_LOG_WARNING, "%s.\n", why);
    kr_format_damage_lost(mov_->fc, st_->index, "%s", why);
}
