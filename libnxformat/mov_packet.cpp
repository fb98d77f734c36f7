// Packet reading: choosing the track whose sample comes next, reading the
// sample and stamping the packet with its times, flags and side data.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <climits>
#include <cstring>

#include "libnxcodec/opus_toc.h"
#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxformat/mov_sample_entry.h"
#include "libnxformat/seek.h"
#include "libnxformat/url.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/utils.h"

// Packets no other sample depends on.
#ifndef NX_PKT_FLAG_DISPOSABLE
#define NX_PKT_FLAG_DISPOSABLE 0x0010
#endif

namespace {

bool is_terminator(const KRMovIndexRange *r)
{
    return r->start == 0 && r->end == 0;
}

// Closed captions stored as "cdat"/"cdt2" boxes become byte triples.
int read_eia608_sample(NXIOContext *pb, NXPacket *pkt, int size)
{
    int new_size = ((size - 8) / 2) * 3;
    int ret = nx_packet_new_payload(pkt, new_size);
    if (ret < 0)
        return ret;
    new_size = 0;
    while (size > 0) {
        const unsigned atom_size = nxio_rb32(pb);
        const uint32_t type = nxio_rl32(pb);
        int cc_field;
        if (type == KR_MOV_TAG('c', 'd', 'a', 't'))
            cc_field = 0;
        else if (type == KR_MOV_TAG('c', 'd', 't', '2'))
            cc_field = 1;
        else
            cc_field = -1;
        if (atom_size - 8 < 2 || atom_size - 8 > static_cast<unsigned>(size - 8) ||
            atom_size < 8 || (atom_size & 1)) {
            nxio_skip(pb, size - 8);
            nx_packet_shrink(pkt, new_size);
            return NXERROR_INVALIDDATA;
        }
        if (cc_field >= 0) {
            for (unsigned i = 0; i < (atom_size - 8) / 2; i++) {
                if (new_size + 3 > pkt->size)
                    break;
                pkt->data[new_size++] = cc_field ? 0xFD : 0xFC;
                pkt->data[new_size++] = static_cast<uint8_t>(nxio_r8(pb));
                pkt->data[new_size++] = static_cast<uint8_t>(nxio_r8(pb));
            }
        } else {
            nxio_skip(pb, atom_size - 8);
        }
        size -= static_cast<int>(atom_size);
        if (size <= 9)
            break;
    }
    if (size > 0)
        nxio_skip(pb, size);
    nx_packet_shrink(pkt, new_size);
    return 0;
}

bool valid_mpa_header(const uint8_t *p)
{
    const uint32_t h = (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    return (h & 0xFFE00000u) == 0xFFE00000u && ((h >> 19) & 3) != 1 && ((h >> 17) & 3) != 0 &&
           ((h >> 12) & 0xF) != 15 && ((h >> 10) & 3) != 3;
}

// Moves the track's positions in its per-sample timing and in its
// sample-to-chunk table past one sample. Reading a sample does this, and
// so must passing over one unread: the samples after it then keep their
// own composition offsets and sample descriptions.
void pass_sample_tables(KRMovTrack *sc)
{
    if (sc->timing_entries && static_cast<unsigned>(sc->tts_index) < sc->tts_count) {
        sc->tts_sample++;
        if (static_cast<unsigned>(sc->tts_sample) == sc->timing_entries[sc->tts_index].count) {
            sc->tts_index++;
            sc->tts_sample = 0;
        }
    }
    if (sc->stsc_data && static_cast<unsigned>(sc->stsc_index) < sc->stsc_count) {
        const KRMovStsc *e = &sc->stsc_data[sc->stsc_index];
        sc->stsc_sample++;
        if (static_cast<unsigned>(sc->stsc_index) + 1 < sc->stsc_count) {
            const int64_t chunks =
                static_cast<int64_t>(sc->stsc_data[sc->stsc_index + 1].first) - e->first;
            if (sc->stsc_sample == e->count * chunks) {
                sc->stsc_index++;
                sc->stsc_sample = 0;
            }
        }
    }
}

// Forgets the fragment index and every stream's index, then reads the
// file's top-level boxes again from the current position.
int reset_fragments(NXFormatContext *s, KRMovContext *mov)
{
    KRMovFragmentIndex *fi = &mov->frag_index;
    if (fi->allocated_size > 0) {
        kr_mov_frag_index_free(fi);
        fi->current = -1;
        fi->complete = 0;
    }
    for (unsigned i = 0; i < s->nb_streams; i++) {
        KRMovTrack *sc = kr_mov_track(s->streams[i]);
        if (!sc)
            continue;
        KRStreamInternal *sti = kr_sti(s->streams[i]);
        kr_mov_current_sample_set(sc, 0);
        sc->tts_index = 0;
        sc->tts_sample = 0;
        sc->index_unchanged_below = 0;
        if (sti->index_entries_allocated_size) {
            nx_freep(&sti->index_entries);
            sti->nb_index_entries = 0;
            sti->index_entries_allocated_size = 0;
            // The per-sample timing goes with the samples it describes.
            sc->tts_count = sc->stts_count = sc->ctts_count = 0;
        }
    }
    // Reading every fragment up to the end of the input is no failure: the
    // index holds them all again.
    const int ret = kr_mov_switch_root(s, -1, -1);
    return ret < 0 && ret != NXERROR_EOF ? ret : 0;
}

} // namespace

void kr_mov_current_sample_set(KRMovTrack *sc, int current_sample)
{
    // After a seek, a damaged sample may again find one inside the file.
    sc->resync_exhausted = 0;
    sc->current_sample = current_sample;
    sc->current_index = current_sample;
    if (!sc->index_ranges)
        return;
    int64_t remaining = current_sample;
    KRMovIndexRange *range = sc->index_ranges;
    while (!is_terminator(range) && remaining >= range->end - range->start) {
        remaining -= range->end - range->start;
        range++;
    }
    sc->current_index_range = range;
    sc->current_index = range->start + remaining;
}

void kr_mov_current_sample_inc(KRMovTrack *sc)
{
    sc->current_sample++;
    sc->current_index++;
    if (sc->index_ranges && sc->current_index_range &&
        sc->current_index >= sc->current_index_range->end && sc->current_index_range->end) {
        sc->current_index_range++;
        sc->current_index = sc->current_index_range->start;
    }
}

void kr_mov_current_sample_dec(KRMovTrack *sc)
{
    sc->current_sample--;
    sc->current_index--;
    if (sc->index_ranges && sc->current_index_range &&
        sc->current_index < sc->current_index_range->start &&
        sc->current_index_range > sc->index_ranges) {
        sc->current_index_range--;
        sc->current_index = sc->current_index_range->end - 1;
    }
}

int kr_mov_finalize_packet(NXStream *st, const KRIndexEntry *sample, NXPacket *pkt)
{
    KRMovTrack *sc = kr_mov_track(st);
    KRStreamInternal *sti = kr_sti(st);

    pkt->stream_index = sc->stream_index;
    pkt->dts = sample->timestamp;
    if (sample->flags & NX_INDEX_FLAG_DISCARD_FRAME)
        pkt->flags |= NX_PKT_FLAG_DISCARD;
    const bool in_tts = sc->timing_entries && static_cast<unsigned>(sc->tts_index) < sc->tts_count;
    if (sc->stts_count && in_tts)
        pkt->duration = sc->timing_entries[sc->tts_index].duration;
    if (sc->ctts_count && in_tts) {
        const int64_t off =
            static_cast<int64_t>(sc->dts_shift) + sc->timing_entries[sc->tts_index].offset;
        int64_t pts;
        if (__builtin_add_overflow(pkt->dts, off, &pts))
            pts = off > 0 ? INT64_MAX : INT64_MIN;
        pkt->pts = pts;
    } else {
        if (pkt->duration == 0) {
            const int64_t next_dts = sc->current_sample < sti->nb_index_entries
                                         ? sti->index_entries[sc->current_sample].timestamp
                                         : st->duration;
            if (next_dts >= pkt->dts)
                pkt->duration = next_dts - pkt->dts;
        }
        pkt->pts = pkt->dts;
    }

    if (sc->sdtp_data && sc->current_sample >= 1 &&
        static_cast<unsigned>(sc->current_sample) <= sc->sdtp_count) {
        const uint8_t sample_flags = sc->sdtp_data[sc->current_sample - 1];
        if (((sample_flags >> 2) & 3) == 2)
            pkt->flags |= NX_PKT_FLAG_DISPOSABLE;
    }
    if (sample->flags & NX_INDEX_FLAG_KEYFRAME)
        pkt->flags |= NX_PKT_FLAG_KEY;
    pkt->pos = sample->pos;

    const KRMovStsc *e = sc->stsc_data && static_cast<unsigned>(sc->stsc_index) < sc->stsc_count
                             ? &sc->stsc_data[sc->stsc_index]
                             : nullptr;
    pass_sample_tables(sc);
    if (e && e->id > 0 && e->id <= sc->stsd_count && e->id - 1 != sc->last_stsd_index) {
        sc->last_stsd_index = e->id - 1;
        if (st->discard != NX_DISCARD_ALL && sc->extradata && sc->extradata_size &&
            sc->extradata_size[sc->last_stsd_index] > 0) {
            const int n = sc->extradata_size[sc->last_stsd_index];
            uint8_t *side = nx_packet_side_data_new(pkt, NX_PKT_DATA_NEW_EXTRADATA,
                                                    static_cast<size_t>(n));
            if (!side)
                return NXERROR(ENOMEM);
            memcpy(side, sc->extradata[sc->last_stsd_index], static_cast<size_t>(n));
        }
    }
    return 0;
}

namespace {

// The largest size an index entry holds; a sample claiming more keeps its
// claim in the track record.
constexpr int kMaxEntrySize = (1 << 30) - 1;

// The size a sample claims: an oversized claim from the track record, else
// the index entry's.
uint64_t claimed_size(const KRMovTrack *sc, const KRIndexEntry *sample)
{
    if (sc->oversized_size && sample->pos == sc->oversized_pos && sample->size == kMaxEntrySize)
        return sc->oversized_size;
    return static_cast<uint64_t>(sample->size);
}

// The size of the input the track's samples are read from, when known: a
// file's (asked again when `reach` lies past it as last asked), or where a
// stream read without seeking was found to end; else 0. A file followed as
// it is written has no end yet: its samples are waited for. Asked for
// every packet, so kept inline.
inline __attribute__((always_inline)) int64_t input_size(NXFormatContext *s, const KRMovTrack *sc,
                                                         uint64_t reach)
{
    auto *mov = static_cast<KRMovContext *>(s->priv_data);
    if (!sc->io_shared || kr_mov_followed(mov))
        return 0;
    if (!(s->pb->seekable & NXIO_SEEKABLE_NORMAL))
        return kr_mov_stream_end(mov);
    const int64_t size = kr_mov_file_size(mov, sc->io, reach);
    return size > 0 ? size : 0;
}

// The input's size when a sample starts inside it and ends past it, else 0.
inline __attribute__((always_inline)) int64_t sample_past_end(NXFormatContext *s, const KRMovTrack *sc,
                                                              const KRIndexEntry *sample)
{
    if (sample->pos < 0)
        return 0;
    const uint64_t claim = claimed_size(sc, sample);
    const int64_t size = input_size(s, sc, static_cast<uint64_t>(sample->pos) + claim);
    return size > 0 && sample->pos < size && claim > static_cast<uint64_t>(size - sample->pos)
               ? size
               : 0;
}

bool inside(const KRIndexEntry *e, int64_t size)
{
    return e->pos >= 0 && e->pos < size && e->size <= size - e->pos;
}

// For a sample past the end of a file of `size` bytes: the track's next
// sample lies wholly inside, so the size field is damaged rather than the
// file cut, and the one sample is skipped (never read from beyond the
// file) while reading resynchronises on the next.
bool next_sample_inside(NXStream *st, const KRMovTrack *sc, const KRIndexEntry *sample,
                        int64_t size)
{
    const KRStreamInternal *sti = kr_sti(st);
    if (sc->current_index < 0 || sc->current_index >= sti->nb_index_entries)
        return false;
    const KRIndexEntry *next = &sti->index_entries[sc->current_index];
    return next->pos > sample->pos && inside(next, size);
}

// For a damaged size whose sample displaced the ones after it in its chunk
// past the end of the file: moves the track on to its first later sample
// that lies wholly inside the file (the next chunk, found from the chunk
// offsets), its timing with it, and returns how many samples were passed
// over; 0 when there is none, the file then being cut. Every step moves
// forward.
int64_t skip_to_sample_inside(NXStream *st, KRMovTrack *sc, const KRIndexEntry *sample,
                              int64_t size)
{
    const KRStreamInternal *sti = kr_sti(st);
    if (sc->resync_exhausted || sc->current_sample < 0)
        return 0;
    int found = -1;
    for (int i = sc->current_sample; i < sti->nb_index_entries; i++) {
        if (sti->index_entries[i].pos > sample->pos && inside(&sti->index_entries[i], size)) {
            found = i;
            break;
        }
    }
    if (found < 0) {
        sc->resync_exhausted = 1;
        return 0;
    }
    int64_t skipped = 0;
    while (sc->current_sample < found) {
        kr_mov_current_sample_inc(sc);
        pass_sample_tables(sc);
        skipped++;
    }
    return skipped;
}

// For a sample that starts at or after the end of the input (the file is
// cut or, after a damaged size, the sample displaced): the input's size,
// else 0.
inline __attribute__((always_inline)) int64_t sample_after_end(NXFormatContext *s, const KRMovTrack *sc,
                                                               const KRIndexEntry *sample)
{
    if (sample->pos < 0)
        return 0;
    const int64_t size = input_size(s, sc, static_cast<uint64_t>(sample->pos) + 1);
    return size > 0 && sample->pos >= size ? size : 0;
}

// Names a sample that the end of the input cuts: a cut file, or a damaged
// size that displaced the samples after it. What is left of the stream
// cannot be trusted.
void name_cut_sample(NXFormatContext *s, const NXStream *st, const KRMovTrack *sc,
                     const KRIndexEntry *sample, int64_t sample_index, int64_t size)
{
    const uint64_t claim = claimed_size(sc, sample);
    nx_log(s, NX_LOG_WARNING,
           "stream %d, sample %" PRId64 " at 0x%" PRIx64 " claims %" PRIu64 " bytes, past "
           "the end of the file (%" PRId64 " bytes).\n",
           sc->stream_index, sample_index, sample->pos, claim, size);
    kr_format_damage_lost(s, st->index,
                          "stream %d, sample %" PRId64 " claims %" PRIu64 " bytes, past "
                          "the end of the file (cut, or its size is damaged): the "
                          "stream's samples from there on are lost",
                          sc->stream_index, sample_index, claim);
}

// The input of no size yet ended before the sample was read whole. A file
// followed as it is written is read again from the sample on as a file of
// its size (true: the sample is to be read again). The bytes of a stream
// are read once: a sample cut short keeps the part read, named as from a
// file of that size, and one past the end is passed over as there (true).
bool ended_before(NXFormatContext *s, NXStream *st, KRMovTrack *sc, const KRIndexEntry *sample,
                  int64_t sample_index, NXPacket *pkt, bool partial)
{
    auto *mov = static_cast<KRMovContext *>(s->priv_data);
    // An end known before the read was judged by the checks before it.
    if (sample->pos < 0 || input_size(s, sc, static_cast<uint64_t>(sample->pos) + 1) ||
        !kr_mov_input_ended(mov, sc->io))
        return false;
    const int64_t cut = sample_past_end(s, sc, sample);
    if (partial && cut && !(sc->io->seekable & NXIO_SEEKABLE_NORMAL)) {
        name_cut_sample(s, st, sc, sample, sample_index, cut);
        return false;
    }
    // Read again, each check now knowing the size: none of them reads
    // past it, so that the same sample cannot come back here.
    if (!cut && !sample_after_end(s, sc, sample))
        return false;
    nx_packet_clear(pkt);
    kr_mov_current_sample_dec(sc);
    kr_mov_samples_moved(mov);
    return true;
}

// Samples passed over between two checks of the interrupt callback.
constexpr unsigned kInterruptCheckPasses = 1 << 12;

// Passes over the track's next samples while their positions lie in
// [from, to): a run of lost samples costs no choice of track and no packet
// each. -1 when interrupted.
[[gnu::cold, gnu::noinline]] int pass_samples_within(NXFormatContext *s, NXStream *st,
                                                     KRMovTrack *sc, int64_t from, int64_t to)
{
    const KRStreamInternal *sti = kr_sti(st);
    for (unsigned n = 1; sc->current_sample >= 0 && sc->current_sample < sti->nb_index_entries &&
                         sti->index_entries[sc->current_sample].pos >= from &&
                         sti->index_entries[sc->current_sample].pos < to;
         n++) {
        if (!(n % kInterruptCheckPasses) && kr_check_interrupt(&s->interrupt_callback))
            return -1;
        kr_mov_current_sample_inc(sc);
        pass_sample_tables(sc);
    }
    return 0;
}

// Passes over the track's next samples that also start at or after `end`,
// the end of the file just asked: the loss is named once, and the file is
// not asked its size again for each of them. A sample back inside the
// file ends the pass. -1 when interrupted.
int pass_samples_after_end(NXFormatContext *s, NXStream *st, KRMovTrack *sc, int64_t end)
{
    return pass_samples_within(s, st, sc, end, INT64_MAX);
}

// Passes over a sample that starts inside a box read as the file's header
// (ftyp, moov): its bytes are not media data. The samples of a chunk found
// there were named when the index was built; a sample reaching there from
// the media data is named when it comes first. The packet takes the
// sample's times and is dropped, so that the next one takes its own; the
// track's samples after it inside the same box are passed over with it.
// -1 when interrupted, else whether the sample was passed over.
int pass_over_header_sample(NXFormatContext *s, NXStream *st, const KRIndexEntry *sample,
                            int64_t sample_index, NXPacket *pkt)
{
    auto *mov = static_cast<KRMovContext *>(s->priv_data);
    KRMovTrack *sc = kr_mov_track(st);
    if (!sc->io_shared || !mov->nb_header_boxes)
        return 0;
    const KRMovHeaderBox *box = kr_mov_header_box_at(mov, sample->pos);
    if (!box)
        return 0;
    if (!nx_format_damage(s, nullptr)) {
        char type[NX_FOURCC_MAX_STRING_SIZE];
        nx_fourcc_make_string(type, box->type);
        nx_log(s, NX_LOG_WARNING,
               "stream %d, sample %" PRId64 " at 0x%" PRIx64 " lies inside the '%s' box: it is "
               "not media data, it is skipped.\n",
               sc->stream_index, sample_index, sample->pos, type);
        kr_format_damage_lost(s, st->index,
                              "stream %d, sample %" PRId64 " at 0x%" PRIx64 " lies inside the "
                              "'%s' box: it is not media data and is lost",
                              sc->stream_index, sample_index, sample->pos, type);
    }
    kr_mov_finalize_packet(st, sample, pkt);
    nx_packet_clear(pkt);
    const int64_t end =
        box->open && s->pb ? std::min(box->end, nxio_tell(s->pb)) : box->end;
    return pass_samples_within(s, st, sc, box->start, end) < 0 ? -1 : 1;
}

// The end of the samples. A fragmented file whose top-level walk stopped in
// a box cut by the end of the file lost the fragments from there on.
int end_of_samples(NXFormatContext *s, KRMovContext *mov)
{
    kr_mov_witness_input_end(mov);
    if (mov->trex_data && mov->cut_box_at > 0 && !nx_format_damage(s, nullptr)) {
        nx_log(s, NX_LOG_WARNING,
               "The file is truncated: it ends inside the box at 0x%" PRIx64 ".\n",
               mov->cut_box_at - 1);
        kr_format_damage_lost(s, -1,
                              "the file is truncated: it ends inside the box at 0x%" PRIx64
                              ", the fragments from there on are lost",
                              mov->cut_box_at - 1);
    }
    return NXERROR_EOF;
}

// The next packet of the file, its sample taken from its track.
int read_next_packet(NXFormatContext *s, NXPacket *pkt)
{
    auto *mov = static_cast<KRMovContext *>(s->priv_data);
    mov->fc = s;

    // Damage may make every sample of a long index one to pass over.
    for (unsigned passes = 1;; passes++) {
        if (!(passes % kInterruptCheckPasses) && kr_check_interrupt(&s->interrupt_callback))
            return NXERROR_EXIT;
        if (nxio_tell(s->pb) == 0 && (mov->trex_data || mov->frag_index.allocated_size)) {
            // The input was rewound: fragments are read again from the start.
            // A plain file keeps its index: its samples are sought one by one.
            const int ret = reset_fragments(s, mov);
            kr_mov_samples_moved(mov);
            if (ret < 0)
                return ret;
        }
        NXStream *st = nullptr;
        const KRIndexEntry *found = kr_mov_find_next_sample(s, &st);
        if (!found || (mov->next_root_atom && found->pos > mov->next_root_atom)) {
            if (!mov->next_root_atom)
                return end_of_samples(s, mov);
            const int ret = kr_mov_switch_root(s, mov->next_root_atom, -1);
            kr_mov_samples_moved(mov);
            // The samples the walk indexed before the end of the input are
            // read (or named lost) before the end.
            if (ret < 0 && ret != NXERROR_EOF)
                return ret;
            continue;
        }
        KRMovTrack *sc = kr_mov_track(st);
        KRIndexEntry sample = *found;
        const int64_t sample_index = sc->current_index;
        kr_mov_current_sample_inc(sc);

        if (mov->next_root_atom) {
            sample.pos = std::min(sample.pos, mov->next_root_atom);
            // The next box may be unbounded (an mdat of size 0) while the
            // position comes from the file.
            sample.size = static_cast<int>(
                std::min<int64_t>(sample.size, nx_sat_sub64(mov->next_root_atom, sample.pos)));
        }

        if (const int passed = pass_over_header_sample(s, st, &sample, sample_index, pkt)) {
            if (passed < 0)
                return NXERROR_EXIT;
            continue;
        }

        if (const int64_t file_size = sample_past_end(s, sc, &sample)) {
            const uint64_t claim = claimed_size(sc, &sample);
            // A stream's bytes before its end are passed: no sample there
            // can be read again.
            const bool rereads = s->pb->seekable & NXIO_SEEKABLE_NORMAL;
            if (rereads && next_sample_inside(st, sc, &sample, file_size)) {
                nx_log(s, NX_LOG_WARNING,
                       "stream %d, sample %" PRId64 " at 0x%" PRIx64 " claims %" PRIu64 " bytes, "
                       "past the end of the file (%" PRId64 " bytes): 1 sample skipped, reading "
                       "goes on with the next one.\n",
                       sc->stream_index, sample_index, sample.pos, claim, file_size);
                pass_sample_tables(sc);
                continue;
            }
            // A damaged size that displaced the rest of its chunk: reading
            // goes on at the next chunk, and the samples passed over are
            // named as lost.
            if (const int64_t skipped =
                    rereads ? skip_to_sample_inside(st, sc, &sample, file_size) : 0) {
                nx_log(s, NX_LOG_WARNING,
                       "stream %d, sample %" PRId64 " at 0x%" PRIx64 " claims %" PRIu64 " bytes, "
                       "past the end of the file (%" PRId64 " bytes), which displaces the %" PRId64
                       " samples after it in its chunk: they are skipped, reading goes on with "
                       "the next chunk.\n",
                       sc->stream_index, sample_index, sample.pos, claim, file_size, skipped);
                kr_format_damage_lost(s, st->index,
                                      "stream %d, sample %" PRId64 " claims %" PRIu64 " bytes, "
                                      "past the end of the file: it and the %" PRId64 " samples "
                                      "after it in its chunk are lost",
                                      sc->stream_index, sample_index, claim, skipped);
                pass_sample_tables(sc);
                continue;
            }
            name_cut_sample(s, st, sc, &sample, sample_index, file_size);
        }

        if (const int64_t file_size = sample_after_end(s, sc, &sample)) {
            // Passed over, so that the other tracks' samples still inside
            // the file are read; the first names the cut.
            if (!nx_format_damage(s, nullptr)) {
                nx_log(s, NX_LOG_WARNING,
                       "stream %d, sample %" PRId64 " starts at 0x%" PRIx64 ", past the end of "
                       "the file (%" PRId64 " bytes): the file is truncated.\n",
                       sc->stream_index, sample_index, sample.pos, file_size);
                kr_format_damage_lost(s, -1,
                                      "the file is truncated: stream %d, sample %" PRId64
                                      " starts at 0x%" PRIx64 ", past its end (%" PRId64
                                      " bytes), and the samples from there on are lost",
                                      sc->stream_index, sample_index, sample.pos, file_size);
            }
            pass_sample_tables(sc);
            if (pass_samples_after_end(s, st, sc, file_size) < 0)
                return NXERROR_EXIT;
            continue;
        }

        if (st->discard != NX_DISCARD_ALL || sc->iamf) {
            const int64_t ret64 = nxio_seek(sc->io, sample.pos, SEEK_SET);
            if (ret64 != sample.pos) {
                if (ended_before(s, st, sc, &sample, sample_index, pkt, false))
                    continue;
                // A wait for a followed file's bytes that the user's stop
                // cut short is no damage.
                if (ret64 == NXERROR_EXIT || sc->io->error == NXERROR_EXIT) {
                    kr_mov_current_sample_dec(sc);
                    return NXERROR_EXIT;
                }
                nx_log(s, NX_LOG_ERROR, "stream %d, offset 0x%" PRIx64 ": partial file\n",
                       sc->stream_index, sample.pos);
                if (ret64 != NXERROR_EOF && !nxio_feof(sc->io)) {
                    kr_mov_current_sample_dec(sc);
                    return NXERROR_INVALIDDATA;
                }
                return ret64 < 0 ? static_cast<int>(ret64) : NXERROR_INVALIDDATA;
            }
            if (st->discard == NX_DISCARD_NONKEY && !(sample.flags & NX_INDEX_FLAG_KEYFRAME)) {
                nx_log(s, NX_LOG_DEBUG,
                       "Nonkey frame from stream %d discarded due to NXDISCARD_NONKEY\n",
                       sc->stream_index);
                pass_sample_tables(sc);
                continue;
            }

            // An IAMF sample holds one packet per substream.
            if (sc->iamf)
                return kr_mov_read_iamf_sample(s, st, &sample, pkt);

            int ret;
            const NXCodecID id = st->codecpar->codec_id;
            if (id == NX_CODEC_ID_EIA_608 && sample.size > 8) {
                ret = read_eia608_sample(sc->io, pkt, sample.size);
            } else if (id == NX_CODEC_ID_APV && sample.size > 4) {
                const int au_size = static_cast<int>(nxio_rb32(sc->io));
                ret = au_size < 0 ? NXERROR_INVALIDDATA
                                  : nx_get_packet(sc->io, pkt, std::min(au_size, sample.size - 4));
            } else {
                ret = kr_packet_pools_read(&mov->packet_pools, sc->io, pkt, sample.size);
                if ((ret < 0 || pkt->size < sample.size) &&
                    ended_before(s, st, sc, &sample, sample_index, pkt, ret > 0))
                    continue;
            }
            if (ret < 0) {
                if (ret == NXERROR_EOF)
                    return ret;
                if (!nxio_feof(sc->io))
                    kr_mov_current_sample_dec(sc);
                return ret;
            }

            if (sc->has_palette) {
                uint8_t *pal = nx_packet_side_data_new(pkt, NX_PKT_DATA_PALETTE, 1024);
                if (!pal) {
                    nx_log(s, NX_LOG_ERROR, "Cannot append palette to packet\n");
                } else {
                    memcpy(pal, sc->palette, 1024);
                    sc->has_palette = 0;
                }
            }
            if (id == NX_CODEC_ID_MP3 && !kr_sti(st)->need_parsing && pkt->size > 4 &&
                !valid_mpa_header(pkt->data))
                kr_stream_set_parsing_mode(st, KR_STREAM_PARSE_FULL);
        }

        int ret = kr_mov_finalize_packet(st, &sample, pkt);
        if (ret < 0)
            return ret;
        if (st->discard == NX_DISCARD_ALL)
            continue;
        ret = kr_mov_cenc_decrypt(mov, st, sc, pkt, sample_index);
        if (ret < 0) {
            nx_packet_clear(pkt);
            return ret;
        }
        return 0;
    }
}

// The end padding of a track's last Opus packet, which the packet then
// says as the samples to discard at its end: what its frame decodes past
// the end of its edit (where the edit ends inside it) or past the duration
// its table states (a writer that shortens the last sample instead).
int opus_end_padding(const NXStream *st, const KRMovTrack *sc, NXPacket *pkt)
{
    if (pkt->duration <= 0 || pkt->pts == NX_NOPTS_VALUE || st->time_base.num <= 0 ||
        st->time_base.den <= 0)
        return 0;
    const int samples = kr_opus_packet_samples(pkt->data, pkt->size);
    int64_t kept = pkt->duration, to_edit_end;
    if (sc->opus_edit_end > pkt->pts &&
        !__builtin_sub_overflow(sc->opus_edit_end, pkt->pts, &to_edit_end) && to_edit_end < kept)
        kept = to_edit_end;
    int64_t stated = nx_rescale_q(kept, st->time_base, NXRational{1, 48000});
    // A track of one packet whose edit does not skip the pre-skip states
    // only what it presents: the pre-skip is not padding.
    if (sc->current_sample == 1 && !sc->start_pad && st->codecpar->initial_padding > 0)
        stated += st->codecpar->initial_padding;
    if (samples <= 0 || stated >= samples)
        return 0;
    size_t size = 0;
    const uint8_t *own = nx_packet_side_data_get(pkt, NX_PKT_DATA_SKIP_SAMPLES, &size);
    if (own && size >= 10 && NX_RL32(own + 4))
        return 0;
    const uint32_t skip = own && size >= 10 ? NX_RL32(own) : 0;
    uint8_t *side = nx_packet_side_data_new(pkt, NX_PKT_DATA_SKIP_SAMPLES, 10);
    if (!side)
        return NXERROR(ENOMEM);
    NX_WL32(side, skip);
    NX_WL32(side + 4, static_cast<uint32_t>(samples - stated));
    return 0;
}

} // namespace

int kr_mov_read_packet(NXFormatContext *s, NXPacket *pkt)
{
    const int ret = read_next_packet(s, pkt);
    // The packet was its track's last: its stream has ended. A track that
    // can still grow (fragments, a later moov) never ends here. The index
    // is looked at first: a packet costs a compare, not the call.
    if (ret >= 0 && pkt->stream_index >= 0 && static_cast<unsigned>(pkt->stream_index) < s->nb_streams) {
        NXStream *st = s->streams[pkt->stream_index];
        const KRMovTrack *sc = kr_mov_track(st);
        if (sc && sc->current_sample >= kr_sti(st)->nb_index_entries &&
            kr_mov_read_stream_done(s, pkt->stream_index)) {
            if (st->codecpar->codec_id == NX_CODEC_ID_OPUS && !sc->iamf) {
                const int padded = opus_end_padding(st, sc, pkt);
                if (padded < 0) {
                    nx_packet_clear(pkt);
                    return padded;
                }
            }
            kr_streams_read_changed(s);
        }
    }
    return ret;
}
