// A seek through an input read forward only (a pipe, a FIFO) lands on the
// samples the same seek on the file lands on. Two things stand in its way:
// the probe after the header may have read past the point (a file of many
// tracks stored one after the other is read to its end before every track
// has shown a packet), and in a fragmented file the point's fragments are
// not known yet. So the bytes after the header are held while the probe
// reads, and the seek first reads the fragments on, moof after moof, until
// every track's index reaches the time it lands on; while it does, the
// bytes are held from the earliest sample a track may still start at. The
// reading then comes back to the held bytes it starts at.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <vector>

#include "libnxformat/index_runs.h"
#include "libnxformat/mov.h"
#include "libnxformat/seek.h"
#include "libnxformat/seek_unreached.h"
#include "libnxformat/url.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"

namespace {

// Past what the probe may read (its packet bytes count towards
// -probesize), room for the boxes around them.
constexpr int64_t kProbeHoldSlack = 1 << 20;
// Room kept for the box headers and the moof read after a skip (an eighth
// of a small hold).
constexpr int64_t kBoxSlack = 1 << 20;
// Where every track lands is looked at again once this many bytes a track
// were read since the last look: a look walks all the tracks, so that many
// tracks of small fragments cost the bytes read, not the tracks times the
// fragments. Few tracks are looked at after every moof.
constexpr int64_t kBytesPerTrackLook = 32;

bool reads_forward_only(NXFormatContext *s)
{
    auto *mov = static_cast<KRMovContext *>(s->priv_data);
    return s->pb && !(s->pb->seekable & NXIO_SEEKABLE_NORMAL) && !kr_mov_followed(mov);
}

// A file followed as it is written (or that was, up to its closing index)
// has its fragments read one by one, as they come: a seek reads them on to
// the point as a pipe does, with no need to hold what it passes.
bool read_as_it_grew(NXFormatContext *s)
{
    auto *mov = static_cast<KRMovContext *>(s->priv_data);
    return s->pb && (kr_mov_followed(mov) || mov->followed == 3);
}

int64_t probe_hold_cap(const NXFormatContext *s)
{
    return std::max<int64_t>(s->probesize, 0) + kProbeHoldSlack;
}

// Whether the track's index holds the sample a seek to `t` lands on for
// good: the samples still to come are all later. A track none of whose
// samples came yet starts at its first, as from the file, wherever it
// comes.
bool reaches(NXFormatContext *s, NXStream *st, int64_t t, int sample, int flags)
{
    const auto *mov = static_cast<KRMovContext *>(s->priv_data);
    const KRStreamInternal *sti = kr_sti(st);
    if (!mov->trex_data || !mov->next_root_atom || !sti->nb_index_entries)
        return true;
    if (flags & NXSEEK_FLAG_BACKWARD)
        return sti->nb_index_entries && sti->index_entries[sti->nb_index_entries - 1].timestamp > t;
    return sample >= 0;
}

struct Landing {
    bool reached = true;     // every track's index holds its landing sample
    int64_t low = INT64_MAX; // the earliest byte a track may still start at
};

// The runs of each track's index, brought up to date before each look:
// a look then costs each track a few searches of the runs, not a walk of
// its entries, however many a fragment adds without a key among them.
struct TrackRuns {
    std::vector<KRIndexRuns> runs;

    explicit TrackRuns(unsigned nb_streams) : runs(nb_streams) {}
    ~TrackRuns()
    {
        for (KRIndexRuns &r : runs)
            kr_index_runs_free(&r);
    }
    TrackRuns(const TrackRuns &) = delete;
    TrackRuns &operator=(const TrackRuns &) = delete;

    void update(NXFormatContext *s)
    {
        for (unsigned i = 0; i < s->nb_streams && i < runs.size(); i++) {
            KRMovTrack *sc = kr_mov_track(s->streams[i]);
            if (!sc)
                continue;
            const KRStreamInternal *sti = kr_sti(s->streams[i]);
            KRIndexRuns &r = runs[i];
            // Most looks find most tracks as they were.
            if (r.scanned == sti->nb_index_entries && sc->index_unchanged_below >= r.scanned)
                continue;
            kr_index_runs_update(&r, sti->index_entries, sti->nb_index_entries,
                                 sc->index_unchanged_below);
            sc->index_unchanged_below = sti->nb_index_entries;
        }
    }
    const KRIndexRuns *of(const NXStream *st) const
    {
        const unsigned i = static_cast<unsigned>(st->index);
        return i < runs.size() && !runs[i].failed ? &runs[i] : nullptr;
    }
};

// Where the seek would land with the indexes as they are, as
// kr_mov_read_seek lands: the seek stream on its sample, the others each
// on theirs at that sample's time (or, walked in file order, past the
// seek stream's sample). A landing sample only moves later as the
// indexes grow.
Landing landing(NXFormatContext *s, int stream_index, int64_t sample_time, int flags,
                const TrackRuns &runs)
{
    auto *mov = static_cast<KRMovContext *>(s->priv_data);
    Landing l;
    NXStream *st = s->streams[stream_index];
    const int64_t t = kr_mov_index_time(kr_mov_track(st), sample_time);
    const int sample = kr_mov_choose_sample(s, st, t, flags, runs.of(st));
    l.reached = reaches(s, st, t, sample, flags);
    if (sample < 0)
        return l;
    const KRIndexEntry *e = &kr_sti(st)->index_entries[sample];
    l.low = e->pos;
    if (!mov->seek_individually)
        return l;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *st2 = s->streams[i];
        KRMovTrack *sc2 = kr_mov_track(st2);
        if (st2 == st || !sc2)
            continue;
        const int64_t t2 =
            kr_mov_index_time(sc2, nx_rescale_q(e->timestamp, st->time_base, st2->time_base));
        const int sample2 = kr_mov_choose_sample(s, st2, t2, flags, runs.of(st2));
        l.reached = l.reached && reaches(s, st2, t2, sample2, flags);
        if (sample2 >= 0)
            l.low = std::min(l.low, kr_sti(st2)->index_entries[sample2].pos);
    }
    return l;
}

// The span from a track's last key sample before the point to where every
// track reaches it is more than may be held: landing where the fragments
// read so far say would start the tracks apart, or lose part of the span.
int hold_ends(NXFormatContext *s, int stream_index, int64_t sample_time, int64_t cap)
{
    const NXStream *st = s->streams[stream_index];
    return kr_format_seek_unreached(
        s,
        "the seek to %.3f s cannot reach the samples its tracks start at: they lie farther back "
        "than the %.3g MiB a pipe keeps (-seek_hold); read the file from disk",
        (double)sample_time * st->time_base.num / st->time_base.den, cap / 1048576.0);
}

} // namespace

void kr_mov_hold_for_seek(NXFormatContext *s)
{
    if (reads_forward_only(s))
        krio_hold(s->pb, nxio_tell(s->pb), probe_hold_cap(s));
}

int kr_mov_read_to_seek_point(NXFormatContext *s, int stream_index, int64_t sample_time, int flags)
{
    const bool forward = reads_forward_only(s);
    if (!forward && !read_as_it_grew(s))
        return 0;
    auto *mov = static_cast<KRMovContext *>(s->priv_data);
    NXIOContext *pb = s->pb;
    // The probe's hold may be longer: the start moves on to the earliest
    // landing sample before anything more is read.
    const int64_t cap = kr_format_seek_hold(s);
    // The bytes the probe's hold kept, or those the buffer still has.
    int64_t held = forward ? krio_hold(pb, std::max<int64_t>(krio_hold_start(pb), 0), cap) : 0;
    if (held < 0)
        return 0;
    const int64_t look_every = static_cast<int64_t>(s->nb_streams) * kBytesPerTrackLook;
    int64_t looked_at = -1;
    TrackRuns runs(s->nb_streams);
    for (;;) {
        if (kr_check_interrupt(&s->interrupt_callback))
            return NXERROR_EXIT;
        const int64_t here = nxio_tell(pb);
        if (looked_at < 0 || here - looked_at >= look_every) {
            looked_at = here;
            runs.update(s);
            const Landing l = landing(s, stream_index, sample_time, flags, runs);
            if (forward && l.low != INT64_MAX && l.low > held)
                held = krio_hold(pb, l.low, cap);
            if (l.reached)
                break;
        }
        // The tracks land where the indexes read so far say, rather than
        // read on past what can be held. An mdat of size 0 ends at the
        // fragment found after it, its bytes read under the hold's cap.
        const int64_t next = mov->next_root_atom;
        if (forward && (krio_hold_start(pb) < 0 || (!mov->open_mdat_at &&
                                                   next - held > cap - std::min(kBoxSlack, cap / 8))))
            return hold_ends(s, stream_index, sample_time, cap);
        const int ret = kr_mov_switch_root(s, next, -1);
        kr_mov_samples_moved(mov);
        if (ret < 0 && ret != NXERROR_EOF)
            return ret;
        if (forward && krio_hold_start(pb) < 0)
            return hold_ends(s, stream_index, sample_time, cap);
        if (ret == NXERROR_EOF)
            break;
    }
    return 0;
}

void kr_mov_seek_point_reached(NXFormatContext *s)
{
    if (reads_forward_only(s))
        krio_release_hold(s->pb);
}
