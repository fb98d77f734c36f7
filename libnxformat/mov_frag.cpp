// Movie fragments: the moof, tfhd, tfdt, trun and trex readers that turn
// fragments into index entries and per-sample timing, the segment index
// (sidx) and the random-access box at the end of the file (mfra/tfra) that
// place fragments in time, and the switch to the top-level boxes of another
// fragment used by packet reading and seeking.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxformat/mov_byte_claims.h"
#include "libnxformat/seek.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/log_wanted.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"

namespace {

constexpr unsigned kTfhdBaseDataOffset = 0x1;
constexpr unsigned kTfhdStsdId = 0x2;
constexpr unsigned kTfhdDefaultDuration = 0x8;
constexpr unsigned kTfhdDefaultSize = 0x10;
constexpr unsigned kTfhdDefaultFlags = 0x20;
constexpr unsigned kTfhdDefaultBaseIsMoof = 0x20000;

constexpr unsigned kTrunDataOffset = 0x001;
constexpr unsigned kTrunFirstSampleFlags = 0x004;
constexpr unsigned kTrunSampleDuration = 0x100;
constexpr unsigned kTrunSampleSize = 0x200;
constexpr unsigned kTrunSampleFlags = 0x400;
constexpr unsigned kTrunSampleCts = 0x800;

constexpr uint32_t kFragSampleIsNonSync = 0x10000;
constexpr uint32_t kFragSampleDependsYes = 0x1000000;

// Index entries are budgeted at 24 bytes and timing entries at 12 within a
// 32-bit allocation size.
constexpr unsigned kMaxIndexEntries = 178956970;
constexpr unsigned kMaxTimingEntries = 357913941;
constexpr unsigned kMaxTrex = 214748364;
// The index entry's size field holds 30 bits.
constexpr uint32_t kMaxIndexSampleSize = (1u << 30) - 1;

NXStream *stream_of_track(NXFormatContext *s, unsigned track_id, KRMovTrack **out)
{
    for (unsigned i = 0; i < s->nb_streams; i++) {
        KRMovTrack *sc = kr_mov_track(s->streams[i]);
        if (sc && static_cast<unsigned>(sc->id) == track_id) {
            *out = sc;
            return s->streams[i];
        }
    }
    *out = nullptr;
    return nullptr;
}

// The stream of the traf being read, or null (its boxes are then skipped)
// when there is none or the traf's sample description is filtered out.
NXStream *traf_stream(KRMovContext *c, KRMovTrack **sc)
{
    const KRMovFragment *frag = &c->fragment;
    NXStream *st = stream_of_track(c->fc, frag->track_id, sc);
    if (!st) {
        nx_log(c->fc, NX_LOG_WARNING, "could not find corresponding track id %u\n",
               frag->track_id);
        return nullptr;
    }
    // A track lost to damage in its header boxes stays left out.
    if ((*sc)->lost)
        return nullptr;
    // A fragment inside the 'trak' of its own track, read before the
    // track's tables are whole: its samples cannot be placed among them.
    if (st->index == c->trak_index) {
        nx_log(c->fc, NX_LOG_WARNING,
               "the fragment at 0x%" PRIx64 " lies inside the 'trak' of its track %u\n",
               frag->moof_offset, frag->track_id);
        kr_format_damage_lost(c->fc, st->index,
                              "stream %d: the fragment ('moof') at 0x%" PRIx64 " lies inside "
                              "the 'trak' of its track %u: its samples are lost",
                              st->index, frag->moof_offset, frag->track_id);
        return nullptr;
    }
    if ((*sc)->sample_entry_filter != -1 &&
        static_cast<unsigned>((*sc)->sample_entry_filter + 1) != frag->stsd_id)
        return nullptr;
    return st;
}

// The stream whose frame timing a fragment entry names: the last one with
// that track id.
NXStream *last_stream_of_id(NXFormatContext *s, int id)
{
    NXStream *found = nullptr;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        const KRMovTrack *sc = kr_mov_track(s->streams[i]);
        if (sc && sc->id == id)
            found = s->streams[i];
    }
    return found;
}

// Removes count entries at pos from the index and count timing entries at
// tpos, the later ones moving down; keeps the read position on the same
// sample.
void remove_entries(KRMovTrack *sc, KRStreamInternal *sti, int pos, int tpos, int count)
{
    if (count <= 0)
        return;
    memmove(sti->index_entries + pos, sti->index_entries + pos + count,
            sizeof(*sti->index_entries) * (sti->nb_index_entries - pos - count));
    memmove(sc->timing_entries + tpos, sc->timing_entries + tpos + count,
            sizeof(*sc->timing_entries) * (sc->tts_count - tpos - count));
    sti->nb_index_entries -= count;
    sc->tts_count -= count;
    sc->stts_count -= std::min<unsigned>(sc->stts_count, count);
    if (pos < sc->current_sample) {
        const int back = std::min(count, sc->current_sample - pos);
        sc->current_sample -= back;
        if (!sc->index_ranges)
            sc->current_index -= back;
    }
}

// The fragment time of an item for seeking in st: from sidx when the track
// has one, else from the first stream info that knows a time.
int64_t frag_item_time(NXFormatContext *s, const KRMovFragmentIndex *fi, int index, NXStream *st)
{
    const KRMovTrack *sc = kr_mov_track(st);
    if (sc->has_sidx) {
        const KRMovFragmentStreamInfo *info = kr_mov_frag_stream_info(fi, index, sc->id);
        if (!info)
            return NX_NOPTS_VALUE;
        if (info->sidx_pts != NX_NOPTS_VALUE)
            return info->sidx_pts;
        return info->first_tfra_pts;
    }
    for (int j = fi->item[index].first_info; j >= 0; j = fi->info[j].next) {
        const KRMovFragmentStreamInfo *info = &fi->info[j];
        NXStream *frag_st = last_stream_of_id(s, info->id);
        if (!frag_st) {
            nx_log(s, NX_LOG_WARNING, "No stream matching sidx ID found.\n");
            continue;
        }
        int64_t t = info->sidx_pts;
        if (t == NX_NOPTS_VALUE)
            t = info->first_tfra_pts;
        if (t == NX_NOPTS_VALUE)
            t = info->tfdt_dts;
        if (t != NX_NOPTS_VALUE)
            return nx_rescale_q(t, frag_st->time_base, st->time_base);
    }
    return NX_NOPTS_VALUE;
}

// One tfra box: its entries noted as witnesses, and unless `witness_only`
// (the fragments were read before it) placed in the fragment index as
// use_mfra_for asks. 1 when the box is not a tfra.
int read_tfra(KRMovContext *c, NXIOContext *pb, bool witness_only = false)
{
    const int64_t pos = nxio_tell(pb);
    const int64_t size = nxio_rb32(pb);
    if (nxio_rl32(pb) != kr_mov_tag("tfra"))
        return 1;
    // A box shorter than its own fields would send the walk backwards.
    if (size < 24)
        return NXERROR_INVALIDDATA;
    nx_log(c->fc, NX_LOG_VERBOSE, "found tfra\n");
    const int version = nxio_r8(pb);
    nxio_rb24(pb);
    const unsigned track_id = nxio_rb32(pb);
    const unsigned fieldlength = nxio_rb32(pb);
    const int skip = static_cast<int>(((fieldlength >> 4) & 3) + ((fieldlength >> 2) & 3) +
                                      (fieldlength & 3) + 3);
    // A count beyond what the box's bytes hold is damage: the index is not
    // read, and costs no more than its own bytes.
    const int64_t entry_bytes = (version == 1 ? 16 : 8) + skip;
    const unsigned count = nxio_rb32(pb);
    if (count > (size - 24) / entry_bytes)
        return NXERROR_INVALIDDATA;
    KRMovTrack *sc;
    NXStream *st = stream_of_track(c->fc, track_id, &sc);
    for (unsigned i = 0; i < count; i++) {
        if (nxio_feof(pb))
            return NXERROR_INVALIDDATA;
        int64_t time, offset;
        if (version == 1) {
            time = static_cast<int64_t>(nxio_rb64(pb));
            offset = static_cast<int64_t>(nxio_rb64(pb));
        } else {
            time = nxio_rb32(pb);
            offset = nxio_rb32(pb);
        }
        if (!kr_mov_note_listed_fragment(c, track_id, offset))
            return NXERROR(ENOMEM);
        nxio_skip(pb, skip);
        // Read as a witness only, the index leaves the reading of the
        // fragments as it was.
        if (c->use_mfra_for <= 0 || witness_only)
            continue;
        const int index = kr_mov_frag_index_add(c, offset);
        if (index < 0)
            return NXERROR(ENOMEM);
        if (!st)
            continue;
        KRMovFragmentStreamInfo *info = kr_mov_frag_stream_info_add(&c->frag_index, index, st);
        if (!info)
            return NXERROR(ENOMEM);
        if (info->first_tfra_pts == NX_NOPTS_VALUE)
            info->first_tfra_pts = time;
    }
    if (nxio_seek(pb, pos + size, SEEK_SET) < 0)
        return NXERROR_INVALIDDATA;
    return 0;
}

// A movie fragment box starts at p: a size of at least its header and an
// mfhd, within the `left` bytes from p to the end of the file.
bool looks_like_moof(const uint8_t *p, int64_t left)
{
    const uint32_t size = nx_rb32(p);
    return nx_rl32(p + 4) == kr_mov_tag("moof") && nx_rl32(p + 12) == kr_mov_tag("mfhd") &&
           size >= 24 && size <= left;
}

// A random-access box starts at p: its first child a tfra or its mfro.
bool looks_like_mfra(const uint8_t *p)
{
    const uint32_t child = nx_rl32(p + 12);
    return nx_rl32(p + 4) == kr_mov_tag("mfra") && nx_rb32(p) >= 24 &&
           (child == kr_mov_tag("tfra") || child == kr_mov_tag("mfro"));
}

bool moof_at(NXIOContext *pb, int64_t pos, int64_t file_size)
{
    uint8_t head[16];
    return pos >= 0 && pos <= file_size - 16 && nxio_seek(pb, pos, SEEK_SET) == pos &&
           nxio_read(pb, head, 16) == 16 && looks_like_moof(head, file_size - pos);
}

} // namespace

int64_t kr_mov_find_next_moof(KRMovContext *c, NXIOContext *pb, int64_t from, int64_t file_size)
{
    const int64_t back = nxio_tell(pb);
    if (from < 0 || file_size <= 0 || back < 0)
        return -1;
    // The fragment index names fragments where they start; a scan up to the
    // first one it names finds any it does not list (it may name only
    // the fragments that start with a key frame).
    int64_t limit = file_size, found = -1;
    const KRMovFragmentIndex *fi = &c->frag_index;
    for (int i = kr_mov_frag_search_offset(fi, from); i < fi->nb_items; i++) {
        if (moof_at(pb, fi->item[i].moof_offset, file_size)) {
            found = limit = fi->item[i].moof_offset;
            break;
        }
    }
    constexpr int kStep = 4096;
    uint8_t buf[kStep + 16];
    for (int64_t pos = from; pos < limit && nxio_seek(pb, pos, SEEK_SET) == pos; pos += kStep) {
        const int got = nxio_read(pb, buf, static_cast<int>(std::min<int64_t>(
                                               kStep + 16, file_size - pos)));
        if (got < 16)
            break;
        for (int i = 0; i + 16 <= got && i < kStep && pos + i < limit; i++) {
            if (buf[i + 4] == 'm' && looks_like_moof(buf + i, file_size - pos - i)) {
                found = pos + i;
                limit = -1;
                break;
            }
        }
    }
    nxio_seek(pb, back, SEEK_SET);
    return found;
}

int64_t kr_mov_read_up_to_next_moof(NXIOContext *pb, bool *at_index)
{
    // Each step keeps the bytes it looked at, to step back to a box found.
    constexpr int kStep = 4096;
    uint8_t buf[kStep + 16];
    *at_index = false;
    for (;;) {
        const int64_t pos = nxio_tell(pb);
        if (pos < 0 || krio_ensure_seekback(pb, kStep + 16) < 0)
            return -1;
        const int got = nxio_read(pb, buf, kStep + 16);
        if (got < 16)
            return -1;
        // The size of the box is checked once its bytes come. The index
        // after the last fragment is read as from disk, where it is read
        // first.
        int found = -1;
        for (int i = 0; i + 16 <= got && i < kStep && found < 0; i++) {
            if (buf[i + 4] != 'm')
                continue;
            if (looks_like_moof(buf + i, INT64_MAX)) {
                found = i;
            } else if (looks_like_mfra(buf + i)) {
                found = i;
                *at_index = true;
            }
        }
        const int64_t next = found >= 0 ? pos + found : pos + std::min(kStep, got - 15);
        if (nxio_seek(pb, next, SEEK_SET) != next)
            return -1;
        if (found >= 0)
            return next;
    }
}

int kr_mov_frag_search_offset(const KRMovFragmentIndex *fi, int64_t offset)
{
    if (!fi->nb_items || fi->item[fi->nb_items - 1].moof_offset < offset)
        return fi->nb_items;
    int lo = -1, hi = fi->nb_items;
    while (hi - lo > 1) {
        const int mid = (lo + hi) >> 1;
        if (fi->item[mid].moof_offset >= offset)
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

KRMovFragmentStreamInfo *kr_mov_frag_stream_info(const KRMovFragmentIndex *fi, int index, int id)
{
    if (index < 0 || index >= fi->nb_items)
        return nullptr;
    for (int j = fi->item[index].first_info; j >= 0; j = fi->info[j].next)
        if (fi->info[j].id == id)
            return &fi->info[j];
    return nullptr;
}

KRMovFragmentStreamInfo *kr_mov_frag_stream_info_add(KRMovFragmentIndex *fi, int index, NXStream *st)
{
    const KRMovTrack *sc = kr_mov_track(st);
    KRMovFragmentStreamInfo *found = kr_mov_frag_stream_info(fi, index, sc->id);
    if (found)
        return found;
    if (index < 0 || index >= fi->nb_items)
        return nullptr;
    if (fi->nb_info == fi->info_allocated) {
        if (fi->info_allocated > INT_MAX / 2)
            return nullptr;
        const int grown = fi->info_allocated ? 2 * fi->info_allocated : 16;
        auto *info = static_cast<KRMovFragmentStreamInfo *>(
            nx_realloc_array(fi->info, static_cast<size_t>(grown), sizeof(*fi->info)));
        if (!info)
            return nullptr;
        fi->info = info;
        fi->info_allocated = grown;
    }
    const int at = fi->nb_info++;
    KRMovFragmentStreamInfo *info = &fi->info[at];
    info->id = sc->id;
    info->stream_index = st->index;
    info->sidx_pts = NX_NOPTS_VALUE;
    info->tfdt_dts = NX_NOPTS_VALUE;
    info->next_trun_dts = NX_NOPTS_VALUE;
    info->first_tfra_pts = NX_NOPTS_VALUE;
    info->index_base = -1;
    info->index_entry = -1;
    info->encryption_index = nullptr;
    info->stsd_id = -1;
    // A fragment holds a few tracks: linked in stream order.
    int *link = &fi->item[index].first_info;
    while (*link >= 0 && fi->info[*link].stream_index <= st->index)
        link = &fi->info[*link].next;
    info->next = *link;
    *link = at;
    return info;
}

KRMovFragmentStreamInfo *kr_mov_frag_current_stream_info(KRMovContext *c)
{
    KRMovFragmentIndex *fi = &c->frag_index;
    if (fi->current < 0 || fi->current >= fi->nb_items)
        return nullptr;
    const int j = fi->item[fi->current].current;
    return j >= 0 && j < fi->nb_info ? &fi->info[j] : nullptr;
}

int kr_mov_read_mfra(KRMovContext *c, NXIOContext *pb)
{
    const int64_t original_pos = nxio_tell(pb);
    int ret = 0;
    const int64_t file_size = nxio_size(pb);
    int64_t r = nxio_seek(pb, file_size - 4, SEEK_SET);
    if (r < 0) {
        ret = static_cast<int>(r);
    } else {
        c->mfra_size = nxio_rb32(pb);
        c->have_read_mfra_size = 1;
        if (!c->mfra_size || c->mfra_size > file_size) {
            nx_log(c->fc, NX_LOG_DEBUG, "doesn't look like mfra (unreasonable size)\n");
            ret = NXERROR_INVALIDDATA;
        } else if ((r = nxio_seek(pb, -static_cast<int64_t>(c->mfra_size), SEEK_CUR)) < 0) {
            ret = static_cast<int>(r);
        } else if (nxio_rb32(pb) != c->mfra_size) {
            nx_log(c->fc, NX_LOG_DEBUG, "doesn't look like mfra (size mismatch)\n");
            ret = NXERROR_INVALIDDATA;
        } else if (nxio_rl32(pb) != kr_mov_tag("mfra")) {
            nx_log(c->fc, NX_LOG_DEBUG, "doesn't look like mfra (tag mismatch)\n");
            ret = NXERROR_INVALIDDATA;
        } else {
            nx_log(c->fc, NX_LOG_VERBOSE, "stream has mfra\n");
            while (!(ret = read_tfra(c, pb))) {
            }
            if (ret > 0) {
                ret = 0;
                if (c->use_mfra_for > 0)
                    c->frag_index.complete = 1;
                kr_mov_check_last_listed_fragment(c, pb);
            } else {
                // A damaged index witnesses nothing.
                c->nb_listed_fragments = 0;
            }
        }
    }
    if (nxio_seek(pb, original_pos, SEEK_SET) < 0) {
        nx_log(c->fc, NX_LOG_ERROR, "failed to seek back after looking for mfra\n");
        ret = NXERROR_INVALIDDATA;
    }
    return ret;
}

int kr_mov_read_mfra_in_stream(KRMovContext *c, NXIOContext *pb, int64_t at, int64_t size)
{
    c->have_read_mfra_size = 1;
    const int64_t end = nx_sat_add64(nxio_tell(pb), size);
    int ret = 0;
    while (!ret && nxio_tell(pb) <= end - 8)
        ret = read_tfra(c, pb, true);
    if (ret < 0 || nxio_tell(pb) > end) {
        // A damaged index witnesses nothing.
        c->nb_listed_fragments = 0;
        return ret < 0 ? ret : NXERROR_INVALIDDATA;
    }
    kr_mov_witness_late_index(c, pb, at);
    return 0;
}

int kr_mov_read_moof(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    c->fragment.found_tfhd = 0;
    // The random-access index is read whatever use_mfra_for says: as a
    // witness of the fragments it lists.
    if (!c->has_looked_for_mfra) {
        c->has_looked_for_mfra = 1;
        // A followed file has no random-access box at its end until it is
        // finished; one that has is read from here on as a file on disk.
        if (kr_mov_followed(c) && kr_mov_closed_by_mfra(pb, nxio_size(pb)))
            kr_mov_stop_following(c, pb);
        if ((pb->seekable & NXIO_SEEKABLE_NORMAL) && !kr_mov_followed(c)) {
            nx_log(c->fc, NX_LOG_VERBOSE, "stream has moof boxes, will look for a mfra\n");
            if (kr_mov_read_mfra(c, pb) < 0)
                nx_log(c->fc, NX_LOG_VERBOSE,
                       "found a moof box but failed to read the mfra (may be a live ismv)\n");
        } else {
            nx_log(c->fc, NX_LOG_VERBOSE,
                   "found a moof box but stream is not seekable, can not look for mfra\n");
        }
    }
    // The moof starts where its box does, whatever its header's size (a
    // 64-bit size takes 8 bytes more): the top-level walk noted where.
    const int64_t payload = nxio_tell(pb);
    const int64_t start = c->atom_depth == 1 && c->root_box_at < payload ? c->root_box_at
                                                                         : payload - 8;
    c->fragment.moof_offset = c->fragment.implicit_offset = static_cast<uint64_t>(start);
    c->fragment.moof_end = static_cast<uint64_t>(nx_sat_add64(payload, atom.size));
    c->fragment.found_mfhd = 0;
    c->fragment_detail = nx_log_wanted(c->fc, NX_LOG_DEBUG);
    if (c->fragment_detail)
        nx_log(c->fc, NX_LOG_TRACE, "moof offset %" PRIx64 "\n", c->fragment.moof_offset);
    kr_mov_witness_moof(c, pb, start, atom.size);
    const int index = kr_mov_frag_index_add(c, start);
    if (index < 0)
        return NXERROR(ENOMEM);
    c->frag_index.current = index;
    c->frag_index.item[index].moof_read = 1;
    const int ret = kr_mov_read_default(c, pb, atom);
    if (ret >= 0 && nxio_tell(pb) == static_cast<int64_t>(c->fragment.moof_end)) {
        KRMovFragmentIndex *fi = &c->frag_index;
        // Where it was added, unless its boxes added fragments before it.
        const int now = index < fi->nb_items && fi->item[index].moof_offset == start
                            ? index
                            : kr_mov_frag_search_offset(fi, start);
        if (now < fi->nb_items && fi->item[now].moof_offset == start)
            fi->item[now].moof_read = 2;
        kr_mov_witness_moof_read(c, pb, start, static_cast<int>(payload - start));
    }
    return ret;
}

int kr_mov_read_trex(KRMovContext *c, NXIOContext *pb, KRMovBox)
{
    if (c->trex_count + 1 >= kMaxTrex)
        return NXERROR_INVALIDDATA;
    auto *trex = static_cast<KRMovTrackExt *>(
        nx_realloc_array(c->trex_data, c->trex_count + 1, sizeof(*c->trex_data)));
    if (!trex) {
        nx_freep(&c->trex_data);
        c->trex_count = 0;
        return NXERROR(ENOMEM);
    }
    c->trex_data = trex;
    // The movie header's duration does not cover the fragments.
    c->fc->duration = NX_NOPTS_VALUE;
    KRMovTrackExt *t = &trex[c->trex_count++];
    nxio_r8(pb);
    nxio_rb24(pb);
    t->track_id = nxio_rb32(pb);
    t->stsd_id = nxio_rb32(pb);
    t->duration = nxio_rb32(pb);
    t->size = nxio_rb32(pb);
    t->flags = nxio_rb32(pb);
    return 0;
}

int kr_mov_read_tfhd(KRMovContext *c, NXIOContext *pb, KRMovBox)
{
    KRMovFragment *frag = &c->fragment;
    nxio_r8(pb);
    const unsigned flags = nxio_rb24(pb);
    const unsigned track_id = nxio_rb32(pb);
    if (!track_id)
        return NXERROR_INVALIDDATA;
    const KRMovTrackExt *trex = nullptr;
    for (unsigned i = 0; i < c->trex_count; i++) {
        if (c->trex_data[i].track_id == track_id) {
            trex = &c->trex_data[i];
            break;
        }
    }
    if (!trex) {
        nx_log(c->fc, NX_LOG_WARNING, "could not find corresponding trex (id %u)\n", track_id);
        return 0;
    }
    // The movie header gave the track defaults but no track: its trak (or
    // the tkhd or stsd in it) was lost, and so are its fragments' samples.
    KRMovTrack *sc;
    NXStream *st = stream_of_track(c->fc, track_id, &sc);
    if (!st)
        kr_format_damage_lost(c->fc, -1,
                              "track %u cannot be read: its fragments name it, but its 'trak' "
                              "(or the 'tkhd' or 'stsd' in it) is missing",
                              track_id);
    frag->found_tfhd = 1;
    frag->track_id = track_id;
    KRMovFragmentIndex *fi = &c->frag_index;
    if (fi->current >= 0 && fi->current < fi->nb_items) {
        fi->item[fi->current].current = -1;
        if (st) {
            const KRMovFragmentStreamInfo *info = kr_mov_frag_stream_info_add(fi, fi->current, st);
            if (!info)
                return NXERROR(ENOMEM);
            fi->item[fi->current].current = static_cast<int>(info - fi->info);
        }
    }

    if (flags & kTfhdBaseDataOffset)
        frag->base_data_offset = nxio_rb64(pb);
    else if (flags & kTfhdDefaultBaseIsMoof)
        frag->base_data_offset = frag->moof_offset;
    else
        frag->base_data_offset = frag->implicit_offset;
    // A first trun without a data offset starts at the base; later ones
    // continue where the previous one's data ended.
    frag->implicit_offset = frag->base_data_offset;
    frag->stsd_id = flags & kTfhdStsdId ? nxio_rb32(pb) : trex->stsd_id;
    frag->duration = flags & kTfhdDefaultDuration ? nxio_rb32(pb) : trex->duration;
    frag->size = flags & kTfhdDefaultSize ? nxio_rb32(pb) : trex->size;
    frag->flags = flags & kTfhdDefaultFlags ? nxio_rb32(pb) : trex->flags;
    if (c->fragment_detail)
        nx_log(c->fc, NX_LOG_TRACE, "frag flags 0x%x\n", frag->flags);

    KRMovFragmentStreamInfo *info = kr_mov_frag_current_stream_info(c);
    if (info) {
        info->next_trun_dts = NX_NOPTS_VALUE;
        info->stsd_id = static_cast<int>(frag->stsd_id);
    }
    return 0;
}

int kr_mov_read_traf(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    // A traf's track is never the one of the traf before it.
    c->fragment.found_tfhd = 0;
    return kr_mov_read_default(c, pb, atom);
}

int kr_mov_read_tfdt(KRMovContext *c, NXIOContext *pb, KRMovBox)
{
    KRMovTrack *sc;
    NXStream *st = c->fragment.found_tfhd ? traf_stream(c, &sc) : nullptr;
    if (!st)
        return 0;
    const int version = nxio_r8(pb);
    nxio_rb24(pb);
    const int64_t dts = version ? static_cast<int64_t>(nxio_rb64(pb)) : nxio_rb32(pb);
    KRMovFragmentStreamInfo *info = kr_mov_frag_current_stream_info(c);
    if (info)
        info->tfdt_dts = dts;
    kr_mov_witness_tfdt(c, pb, st, sc, dts);
    sc->track_end = dts;
    return 0;
}

int kr_mov_read_trun(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    KRMovFragment *frag = &c->fragment;
    // Samples of no known track: lost, the other fragments are read (those
    // met before the movie header are read again once it is found).
    if (!frag->found_tfhd) {
        nx_log(c->fc, NX_LOG_ERROR, "trun track id unknown, no tfhd was found\n");
        if (c->found_moov)
            kr_format_damage_lost(c->fc, -1,
                                  "the fragment at 0x%" PRIx64 " names no track (its 'tfhd' "
                                  "is missing, or its track has no 'trex'): its samples are lost",
                                  frag->moof_offset);
        return 0;
    }
    KRMovTrack *sc;
    NXStream *st = traf_stream(c, &sc);
    if (sc)
        sc->witness_trun_moof = static_cast<int64_t>(frag->moof_offset);
    if (!st)
        return 0;
    KRStreamInternal *sti = kr_sti(st);
    const int64_t trun_at = nxio_tell(pb);

    // The samples go before those of the next fragment already indexed:
    // none lies past the last one indexed, however many the index lists.
    KRMovFragmentIndex *fi = &c->frag_index;
    int pos = sti->nb_index_entries;
    int next_frag_index = -1;
    for (int i = std::max(fi->current + 1, 0);
         i < fi->nb_items && fi->item[i].moof_offset < fi->indexed_end; i++) {
        fi->items_searched++;
        const KRMovFragmentStreamInfo *info = kr_mov_frag_stream_info(fi, i, sc->id);
        if (info && info->index_entry >= 0) {
            next_frag_index = i;
            pos = info->index_entry;
            break;
        }
    }
    if (pos > sti->nb_index_entries)
        return NXERROR_BUG;
    // Fragment samples keep one timing entry each at the end of the table,
    // whatever run-length form the samples of the movie header took.
    const int tail = sti->nb_index_entries - pos;
    if (static_cast<unsigned>(tail) > sc->tts_count)
        return NXERROR_INVALIDDATA;
    const int tpos = static_cast<int>(sc->tts_count) - tail;

    nxio_r8(pb);
    const unsigned flags = nxio_rb24(pb);
    unsigned entries = nxio_rb32(pb);
    if (c->fragment_detail)
        nx_log(c->fc, NX_LOG_TRACE, "flags 0x%x entries %u\n", flags, entries);
    const int32_t data_offset = flags & kTrunDataOffset ? static_cast<int32_t>(nxio_rb32(pb)) : 0;
    const uint32_t first_sample_flags =
        flags & kTrunFirstSampleFlags ? nxio_rb32(pb) : frag->flags;

    KRMovFragmentStreamInfo *s = kr_mov_frag_current_stream_info(c);
    int64_t dts = NX_NOPTS_VALUE;
    int64_t pts = NX_NOPTS_VALUE;
    if (!s) {
        dts = nx_sat_sub64(sc->track_end, sc->time_offset);
        nx_log(c->fc, NX_LOG_DEBUG, "found track end time %" PRId64 ", using it for dts\n",
               sc->track_end);
    } else if (s->next_trun_dts != NX_NOPTS_VALUE) {
        dts = nx_sat_sub64(s->next_trun_dts, sc->time_offset);
    } else if (s->first_tfra_pts != NX_NOPTS_VALUE && c->use_mfra_for == 2) {
        pts = s->first_tfra_pts;
        nx_log(c->fc, NX_LOG_DEBUG, "found mfra time %" PRId64 ", using it for pts\n", pts);
    } else if (s->first_tfra_pts != NX_NOPTS_VALUE && c->use_mfra_for == 1) {
        dts = s->first_tfra_pts;
        nx_log(c->fc, NX_LOG_DEBUG, "found mfra time %" PRId64 ", using it for dts\n", dts);
    } else {
        const bool has_tfdt = s->tfdt_dts != NX_NOPTS_VALUE;
        const bool has_sidx = s->sidx_pts != NX_NOPTS_VALUE;
        if (c->use_tfdt && !has_tfdt && has_sidx)
            nx_log(c->fc, NX_LOG_DEBUG, "use_tfdt set but no tfdt found, using sidx instead\n");
        if (!c->use_tfdt && !has_sidx && has_tfdt)
            nx_log(c->fc, NX_LOG_DEBUG,
                   "use_tfdt not set but no sidx found, using tfdt instead\n");
        if (has_tfdt && (c->use_tfdt || !has_sidx)) {
            dts = nx_sat_sub64(s->tfdt_dts, sc->time_offset);
            if (c->fragment_detail)
                nx_log(c->fc, NX_LOG_DEBUG, "found tfdt time %" PRId64 ", using it for dts\n",
                       s->tfdt_dts);
        } else if (has_sidx) {
            dts = s->sidx_pts;
            nx_log(c->fc, NX_LOG_DEBUG, "found sidx time %" PRId64 ", using it for dts\n",
                   s->sidx_pts);
        } else {
            dts = nx_sat_sub64(sc->track_end, sc->time_offset);
            nx_log(c->fc, NX_LOG_DEBUG, "found track end time %" PRId64 ", using it for dts\n",
                   sc->track_end);
        }
    }

    uint64_t offset = flags & kTrunDataOffset ? frag->base_data_offset + static_cast<int64_t>(data_offset)
                                              : frag->implicit_offset;
    if (c->fragment_detail)
        nx_log(c->fc, NX_LOG_TRACE, "first sample flags 0x%x\n", first_sample_flags);

    // A count is worth only the bytes behind it: the per-sample fields the
    // box holds or, with none, the data the samples take in their fragment's
    // media data. An empty sample is counted as one byte.
    const unsigned field_bytes = 4 * static_cast<unsigned>(__builtin_popcount(
        flags & (kTrunSampleDuration | kTrunSampleSize | kTrunSampleFlags | kTrunSampleCts)));
    if (field_bytes) {
        const int64_t fixed = 8 + (flags & kTrunDataOffset ? 4 : 0) +
                              (flags & kTrunFirstSampleFlags ? 4 : 0);
        const int64_t room = atom.size > fixed ? (atom.size - fixed) / field_bytes : 0;
        entries = static_cast<unsigned>(std::min<int64_t>(entries, room));
    } else {
        // A followed file's media data may not be written yet.
        const int64_t file_size = kr_mov_followed(c) ? -1 : kr_mov_file_size(c, pb, offset);
        if (file_size >= 0) {
            // From the data offset to the end of the media data holding it,
            // and, file-wide, no more than the file's bytes grant.
            KRMovTrunClaim claim;
            const int ret = kr_mov_claim_trun(c, pb, trun_at, offset, frag->size, entries,
                                              static_cast<uint64_t>(file_size), &claim);
            if (ret < 0)
                return ret;
            if (entries > claim.held) {
                nx_log(c->fc, NX_LOG_WARNING,
                       "trun of %u samples of %u bytes at 0x%" PRIx64 " but only %u fit in its "
                       "media data, which ends at 0x%" PRIx64 "\n",
                       entries, frag->size, offset, claim.held, claim.data_end);
                kr_format_damage_lost(c->fc, st->index,
                                      "stream %d: a trun places %u samples of %u bytes "
                                      "where its fragment's media data (up to 0x%" PRIx64
                                      " of a file of %" PRId64 " bytes) cannot hold them: they "
                                      "are lost",
                                      st->index, entries - claim.held, frag->size, claim.data_end,
                                      file_size);
            }
            if (claim.held > claim.kept) {
                const char *what = frag->size ? "samples on bytes other samples claim too,"
                                              : "empty samples";
                // Once the pool is spent, every later cut says the same.
                nx_log(c->fc, claim.pool ? NX_LOG_WARNING : NX_LOG_VERBOSE,
                       "trun of %u %s at 0x%" PRIx64 " but only %u fit in the %" PRIu64
                       " left of what the file holds\n",
                       claim.held, what, offset, claim.kept, claim.pool);
                kr_format_damage_lost(c->fc, st->index,
                                      "stream %d: a trun places %u %s beyond what the file of "
                                      "%" PRId64 " bytes holds: they are lost",
                                      st->index, claim.held - claim.kept, what, file_size);
            }
            entries = claim.kept;
        }
    }

    // Checked once the count is held to what the file holds: a damaged
    // count loses its own samples, not the file.
    if (static_cast<uint64_t>(entries) + sc->tts_count >= kMaxTimingEntries)
        return NXERROR_INVALIDDATA;
    const int unsized = kr_mov_check_unsized_index(c, st, entries, "trun");
    if (unsized < 0)
        return unsized;
    if (static_cast<uint64_t>(sti->nb_index_entries) + entries >= kMaxIndexEntries) {
        nx_log(c->fc, NX_LOG_ERROR, "Failed to add index entry\n");
        entries = kMaxIndexEntries - 1 - sti->nb_index_entries;
    }
    if (!entries)
        return 0;

    // Every entry written from here on lies at pos or after it.
    sc->index_unchanged_below = std::min(sc->index_unchanged_below, pos);
    const size_t new_entries = static_cast<size_t>(sti->nb_index_entries) + entries;
    auto *index = static_cast<KRIndexEntry *>(nx_fast_realloc(
        sti->index_entries, &sti->index_entries_allocated_size, new_entries * sizeof(KRIndexEntry)));
    if (!index)
        return NXERROR(ENOMEM);
    sti->index_entries = index;
    const size_t new_tts = static_cast<size_t>(sc->tts_count) + entries;
    auto *tts = static_cast<KRMovTimeToSample *>(nx_fast_realloc(
        sc->timing_entries, &sc->tts_allocated_size, new_tts * sizeof(KRMovTimeToSample)));
    if (!tts)
        return NXERROR(ENOMEM);
    sc->timing_entries = tts;
    memset(tts + sc->tts_count, 0, sizeof(*tts) * entries);

    if (pos < sti->nb_index_entries) {
        memmove(index + pos + entries, index + pos, sizeof(*index) * (sti->nb_index_entries - pos));
        memmove(tts + tpos + entries, tts + tpos, sizeof(*tts) * (sc->tts_count - tpos));
        if (pos < sc->current_sample) {
            sc->current_sample += static_cast<int>(entries);
            if (!sc->index_ranges)
                sc->current_index += entries;
        }
    }
    sti->nb_index_entries += static_cast<int>(entries);
    sc->tts_count += entries;
    sc->stts_count += entries;
    if (flags & kTrunSampleCts)
        sc->ctts_count += entries;
    const int saved_index_entry = s ? s->index_entry : -1;
    const int saved_index_base = s ? s->index_base : -1;
    if (s) {
        s->index_entry = pos;
        if (s->index_base < 0)
            s->index_base = pos;
        fi->indexed_end = std::max(fi->indexed_end, fi->item[fi->current].moof_offset + 1);
    }
    const int64_t prev_dts = pos > 0 ? index[pos - 1].timestamp : NX_NOPTS_VALUE;
    // The encryption data of a protected track's fragment counts its samples
    // one by one: none may be passed over.
    const bool protected_samples =
        sc->cenc.default_encrypted_sample || sc->cenc.encryption_index || (s && s->encryption_index);

    int distance = 0;
    unsigned i;
    int err = 0;
    int cur = pos, tcur = tpos;
    for (i = 0; i < entries && !nxio_feof(pb); i++) {
        const uint32_t sample_duration = flags & kTrunSampleDuration ? nxio_rb32(pb) : frag->duration;
        const uint32_t sample_size = flags & kTrunSampleSize ? nxio_rb32(pb) : frag->size;
        const uint32_t sample_flags =
            flags & kTrunSampleFlags ? nxio_rb32(pb) : (i ? frag->flags : first_sample_flags);
        int32_t ctts = 0;
        if (flags & kTrunSampleCts) {
            ctts = static_cast<int32_t>(nxio_rb32(pb));
            kr_mov_update_dts_shift(c, sc, ctts);
        }
        // Fields cut off by the end of the input describe no sample.
        if (nxio_feof(pb))
            break;
        // A time scale taken from the sample rate holds while the durations
        // fit it.
        if (!kr_mov_fragment_duration_agrees(c, st, sc, sample_duration, i + 1 == entries))
            break;
        if (pts != NX_NOPTS_VALUE) {
            dts = nx_sat_sub64(pts, sc->dts_shift);
            if (flags & kTrunSampleCts)
                dts = nx_sat_sub64(dts, ctts);
            else
                dts = nx_sat_sub64(dts, sc->time_offset);
            nx_log(c->fc, NX_LOG_DEBUG,
                   "pts %" PRId64 " calculated dts %" PRId64 " sc->dts_shift %d ctts.duration %d "
                   "sc->time_offset %" PRId64 " flags & MOV_TRUN_SAMPLE_CTS %d\n",
                   pts, dts, sc->dts_shift, ctts, sc->time_offset, !!(flags & kTrunSampleCts));
            pts = NX_NOPTS_VALUE;
        }
        int64_t next_dts;
        if ((!sample_size && protected_samples) || sample_size > kMaxIndexSampleSize ||
            __builtin_add_overflow(dts, static_cast<int64_t>(sample_duration), &next_dts)) {
            err = NXERROR_INVALIDDATA;
            break;
        }
        // An empty sample has nothing to read: it is passed over, its time
        // passing, and the samples around it keep theirs.
        if (!sample_size) {
            dts = next_dts;
            continue;
        }
        const bool keyframe = !(sample_flags & (kFragSampleIsNonSync | kFragSampleDependsYes));
        if (keyframe)
            distance = 0;
        KRIndexEntry *e = &index[cur];
        e->pos = static_cast<int64_t>(offset);
        e->timestamp = dts;
        e->size = sample_size;
        e->min_distance = distance;
        e->flags = (keyframe ? NX_INDEX_FLAG_KEYFRAME : 0) |
                   (prev_dts != NX_NOPTS_VALUE && prev_dts >= dts ? NX_INDEX_FLAG_DISCARD_FRAME : 0);
        tts[tcur].count = 1;
        tts[tcur].duration = sample_duration;
        tts[tcur].offset = ctts;
        if (c->fragment_detail)
            nx_log(c->fc, NX_LOG_TRACE,
                   "NXIndex stream %d, sample %d, offset %" PRIx64 ", dts %" PRId64 ", size %u, "
                   "distance %d, keyframe %d\n",
                   st->index, cur, offset, dts, sample_size, distance, keyframe);
        cur++;
        tcur++;
        distance++;
        dts = next_dts;
        offset += sample_size;
        sc->data_size += sample_size;
        if (sc->duration_for_fps <= INT64_MAX - static_cast<int64_t>(sample_duration) &&
            sc->nb_frames_for_fps < INT_MAX) {
            sc->duration_for_fps += sample_duration;
            sc->nb_frames_for_fps++;
        }
    }
    if (s && !err)
        s->next_trun_dts = nx_sat_add64(dts, sc->time_offset);
    // Entries that were not read, or were empty, leave no gap behind.
    const unsigned kept = static_cast<unsigned>(cur - pos);
    if (kept < entries) {
        remove_entries(sc, sti, cur, tcur, static_cast<int>(entries - kept));
        if (flags & kTrunSampleCts)
            sc->ctts_count -= std::min(sc->ctts_count, entries - kept);
    }
    if (s && !kept) {
        s->index_entry = saved_index_entry;
        s->index_base = saved_index_base;
    }

    // Later samples that do not come after the new ones are not shown.
    if (kept > 0) {
        const int64_t last = index[cur - 1].timestamp;
        for (int k = cur; k < sti->nb_index_entries; k++) {
            if (index[k].timestamp > last)
                break;
            index[k].flags |= NX_INDEX_FLAG_DISCARD_FRAME;
        }
    }
    if (next_frag_index >= 0) {
        for (int k = next_frag_index; k < fi->nb_items && fi->item[k].moof_offset < fi->indexed_end;
             k++) {
            KRMovFragmentStreamInfo *info = kr_mov_frag_stream_info(fi, k, sc->id);
            if (info && info->index_entry >= 0)
                info->index_entry += static_cast<int>(kept);
        }
    }
    if (err)
        return err;
    if (kr_mov_table_truncated(c, pb, "reached eof, corrupted TRUN atom\n"))
        return NXERROR_EOF;
    frag->implicit_offset = offset;
    sc->track_end = nx_sat_add64(dts, sc->time_offset);
    if (st->duration < sc->track_end)
        st->duration = sc->track_end;
    return 0;
}

int kr_mov_read_sidx(KRMovContext *c, NXIOContext *pb, KRMovBox atom)
{
    const int64_t file_size = nxio_size(pb);
    const int64_t end = nx_sat_add64(nxio_tell(pb), atom.size);
    const int version = nxio_r8(pb);
    if (version > 1) {
        nxpriv_report_missing_feature(c->fc, "sidx version %u", version);
        return 0;
    }
    nxio_rb24(pb);
    const unsigned track_id = nxio_rb32(pb);
    KRMovTrack *sc;
    NXStream *st = stream_of_track(c->fc, track_id, &sc);
    if (!st) {
        nx_log(c->fc, NX_LOG_WARNING, "could not find corresponding track id %d\n",
               static_cast<int>(track_id));
        return 0;
    }
    const int timescale = static_cast<int>(nxio_rb32(pb));
    if (timescale <= 0) {
        nx_log(c->fc, NX_LOG_ERROR, "Invalid sidx timescale 1/%d\n", timescale);
        return NXERROR_INVALIDDATA;
    }
    uint64_t pts, first_offset;
    if (!version) {
        pts = nxio_rb32(pb);
        first_offset = nxio_rb32(pb);
    } else {
        pts = nxio_rb64(pb);
        first_offset = nxio_rb64(pb);
    }
    if (first_offset > static_cast<uint64_t>(INT64_MAX - end))
        return NXERROR_INVALIDDATA;
    int64_t offset = end + static_cast<int64_t>(first_offset);
    nxio_rb16(pb);
    const unsigned item_count = nxio_rb16(pb);
    if (!item_count)
        return NXERROR_INVALIDDATA;

    // The references, in increasing order of offset, are placed in the
    // index together: one pass over it for the box, not one per reference.
    std::vector<int64_t> offsets;
    std::vector<uint64_t> times;
    offsets.reserve(item_count);
    times.reserve(item_count);
    int err = 0;
    for (unsigned i = 0; i < item_count; i++) {
        const uint32_t size = nxio_rb32(pb);
        const uint32_t duration = nxio_rb32(pb);
        if (size & 0x80000000u) {
            nxpriv_report_missing_feature(c->fc, "sidx reference_type 1");
            err = NXERROR_PATCHWELCOME;
            break;
        }
        nxio_rb32(pb); // stream access point fields
        offsets.push_back(offset);
        times.push_back(pts);
        if (offset > INT64_MAX - static_cast<int64_t>(size) ||
            pts > static_cast<uint64_t>(INT64_MAX) - duration) {
            err = NXERROR_INVALIDDATA;
            break;
        }
        offset += size;
        pts += duration;
    }
    std::vector<int> indices(offsets.size());
    if (!offsets.empty() &&
        kr_mov_frag_index_add_sorted(c, offsets.data(), static_cast<int>(offsets.size()), indices.data()) < 0)
        return NXERROR(ENOMEM);
    for (size_t i = 0; i < offsets.size(); i++) {
        KRMovFragmentStreamInfo *info = kr_mov_frag_stream_info_add(&c->frag_index, indices[i], st);
        if (!info)
            return NXERROR(ENOMEM);
        if (times[i] <= INT64_MAX)
            info->sidx_pts = nx_rescale_q(static_cast<int64_t>(times[i]), NXRational{1, timescale},
                                          st->time_base);
    }
    if (err)
        return err;

    st->duration = sc->track_end = static_cast<int64_t>(pts);
    sc->has_sidx = 1;

    bool complete = offset == file_size;
    if (!complete && (pb->seekable & NXIO_SEEKABLE_NORMAL) && file_size > 0) {
        if (!c->have_read_mfra_size) {
            const int64_t here = nxio_tell(pb);
            int64_t r = nxio_seek(pb, file_size - 4, SEEK_SET);
            if (r < 0)
                return static_cast<int>(r);
            c->mfra_size = nxio_rb32(pb);
            c->have_read_mfra_size = 1;
            r = nxio_seek(pb, here, SEEK_SET);
            if (r < 0)
                return static_cast<int>(r);
        }
        complete = offset == file_size - static_cast<int64_t>(c->mfra_size);
    }
    if (!complete)
        return 0;

    // Tracks the segment index does not name take their duration from the
    // first track it does.
    NXStream *ref_st = nullptr;
    const KRMovFragmentIndex *fi = &c->frag_index;
    for (int i = 0; i < fi->nb_items && !ref_st; i++) {
        for (int j = fi->item[i].first_info; j >= 0; j = fi->info[j].next) {
            if (fi->info[j].sidx_pts != NX_NOPTS_VALUE) {
                KRMovTrack *unused;
                ref_st = stream_of_track(c->fc, static_cast<unsigned>(fi->info[j].id), &unused);
                break;
            }
        }
    }
    const KRMovTrack *ref_sc = ref_st ? kr_mov_track(ref_st) : nullptr;
    if (ref_sc && ref_sc->time_scale > 0) {
        for (unsigned i = 0; i < c->fc->nb_streams; i++) {
            NXStream *other = c->fc->streams[i];
            KRMovTrack *osc = kr_mov_track(other);
            if (!osc || osc->has_sidx)
                continue;
            other->duration = osc->track_end =
                nx_rescale(ref_st->duration, osc->time_scale, ref_sc->time_scale);
        }
    }
    if (!first_offset)
        c->frag_index.complete = 1;
    return 0;
}

int kr_mov_switch_root(NXFormatContext *s, int64_t target, int index)
{
    auto *mov = static_cast<KRMovContext *>(s->priv_data);
    KRMovFragmentIndex *fi = &mov->frag_index;
    if (index >= 0 && index < fi->nb_items)
        target = fi->item[index].moof_offset;
    // Its samples read, an mdat of size 0 ends at a fragment after them,
    // as on a file of the same bytes, or else with the input.
    if (const int64_t open_at = mov->open_mdat_at; open_at && index < 0) {
        mov->open_mdat_at = 0;
        bool at_index;
        const int64_t next = kr_mov_read_up_to_next_moof(s->pb, &at_index);
        if (next < 0) {
            kr_mov_input_ended(mov, s->pb);
            mov->next_root_atom = 0;
            return NXERROR_EOF;
        }
        // Up to the index, it runs to the end of the fragments, as its size says.
        if (!at_index)
            kr_mov_box_ends_at_fragment(mov, open_at, kr_mov_tag("mdat"), 0, next);
        target = next;
    }
    if (target >= 0) {
        const int64_t r = nxio_seek(s->pb, target, SEEK_SET);
        if (r != target) {
            // An input of no size yet that ends before the next fragment:
            // the box it ends in is judged, and its samples read are kept.
            if (kr_mov_input_ended(mov, s->pb)) {
                mov->next_root_atom = 0;
                return NXERROR_EOF;
            }
            if (r == NXERROR_EXIT || s->pb->error == NXERROR_EXIT)
                return NXERROR_EXIT;
            nx_log(s, NX_LOG_ERROR, "root atom offset 0x%" PRIx64 ": partial file\n", target);
            return NXERROR_INVALIDDATA;
        }
    }
    mov->next_root_atom = 0;
    if ((index < 0 && target >= 0) || index >= fi->nb_items)
        index = kr_mov_frag_search_offset(fi, target);
    if (index >= 0 && index < fi->nb_items && fi->item[index].moof_offset == target) {
        if (index + 1 < fi->nb_items)
            mov->next_root_atom = fi->item[index + 1].moof_offset;
        if (fi->item[index].headers_read)
            return 0;
        fi->item[index].headers_read = 1;
    }
    mov->found_mdat = 0;
    const int ret = kr_mov_read_default(mov, s->pb, KRMovBox{kr_mov_tag("root"), INT64_MAX});
    if (ret < 0)
        return ret;
    if (nxio_feof(s->pb))
        return NXERROR_EOF;
    nx_log(s, NX_LOG_TRACE, "read fragments, offset 0x%" PRIx64 "\n", nxio_tell(s->pb));
    return 1;
}

int kr_mov_seek_fragment(NXFormatContext *s, NXStream *st, int64_t timestamp)
{
    auto *mov = static_cast<KRMovContext *>(s->priv_data);
    KRMovFragmentIndex *fi = &mov->frag_index;
    if (!fi->complete)
        return 0;
    int lo = -1, hi = fi->nb_items;
    while (hi - lo > 1) {
        const int mid = (lo + hi) >> 1;
        int m = mid;
        int64_t t = NX_NOPTS_VALUE;
        for (; m < hi; m++) {
            t = frag_item_time(s, fi, m, st);
            if (t != NX_NOPTS_VALUE)
                break;
        }
        if (m < hi && t <= timestamp)
            lo = m;
        else
            hi = mid;
    }
    const int index = lo < 0 ? 0 : lo;
    if (index >= fi->nb_items)
        return 0;
    // The reading jumps: the fragments it passes over are not lost.
    kr_mov_witness_reset(mov);
    if (!fi->item[index].headers_read) {
        const int ret = kr_mov_switch_root(s, -1, index);
        if (ret < 0)
            return ret;
    } else if (index + 1 < fi->nb_items) {
        mov->next_root_atom = fi->item[index + 1].moof_offset;
    }
    return 0;
}
