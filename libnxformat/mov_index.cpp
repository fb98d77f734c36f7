// Turning a track's sample tables into the stream's index: one entry a
// sample (or a piece of raw audio) that the file holds, with its position,
// size, time and key flag, and one timing entry a sample; the edit list is
// applied to it afterwards.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/mov.h"
#include "libnxformat/mov_claims.h"
#include "libnxformat/seek.h"
#include "libnxformat/url.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/utils.h"

namespace {

constexpr unsigned kMaxIndexEntries = kKRMovMaxIndexEntries;
constexpr unsigned kMaxEntrySize = 0x3FFFFFFF;
// Index building checks the interrupt callback this often, in entries.
constexpr unsigned kInterruptCheckEntries = 1 << 16;

// Open-GOP key points of HEVC: the samples of the CRA sync group.
bool build_open_gop_key_points(NXStream *st)
{
    auto *sc = static_cast<KRMovTrack *>(st->priv_data);
    if (st->codecpar->codec_id != NX_CODEC_ID_HEVC || !sc->sync_group_count || !sc->sync_group)
        return true;

    // Only the track's own samples have offsets and key points: counts
    // claiming more are held to its sample count.
    uint64_t total = 0;
    for (unsigned i = 0; i < sc->ctts_count; i++)
        total += sc->ctts_data[i].count;
    total = std::min<uint64_t>(total, sc->sample_count);
    if (total > INT_MAX)
        return false;
    nx_freep(&sc->sample_offsets);
    sc->sample_offsets_count = 0;
    sc->sample_offsets =
        static_cast<int32_t *>(nx_calloc(total ? total : 1, sizeof(*sc->sample_offsets)));
    if (!sc->sample_offsets)
        return false;
    sc->sample_offsets_count = static_cast<unsigned>(total);
    for (unsigned i = 0, k = 0; i < sc->ctts_count && k < total; i++)
        for (unsigned j = 0; j < sc->ctts_data[i].count && k < total; j++)
            sc->sample_offsets[k++] = sc->ctts_data[i].offset;

    unsigned cra_index = 0;
    for (unsigned i = 0; i < sc->sgpd_sync_count; i++) {
        if (sc->sgpd_sync[i] == 21) {
            cra_index = i + 1;
            break;
        }
    }
    if (!cra_index)
        return true;

    uint64_t nb = 0, first = 0;
    for (unsigned i = 0; i < sc->sync_group_count && first < sc->sample_count; i++) {
        if (sc->sync_group[i].index == cra_index)
            nb += std::min<uint64_t>(sc->sync_group[i].count, sc->sample_count - first);
        first += sc->sync_group[i].count;
    }
    if (nb > INT_MAX)
        return false;
    nx_freep(&sc->open_key_samples);
    sc->open_key_samples_count = 0;
    sc->open_key_samples = static_cast<int *>(nx_calloc(nb ? nb : 1, sizeof(int)));
    if (!sc->open_key_samples)
        return false;
    sc->open_key_samples_count = static_cast<unsigned>(nb);

    uint64_t sample_id = 0;
    unsigned k = 0;
    for (unsigned i = 0; i < sc->sync_group_count; i++) {
        const KRMovSbgp *sg = &sc->sync_group[i];
        if (sg->index == cra_index)
            for (uint64_t j = 0; j < sg->count && k < nb; j++)
                sc->open_key_samples[k++] = static_cast<int>(sample_id + j);
        if (sg->count > INT_MAX - sample_id)
            return false;
        sample_id += sg->count;
    }

    unsigned min_duration = UINT_MAX;
    for (unsigned i = 0; i < sc->stts_count; i++)
        min_duration = std::min(min_duration, sc->stts_data[i].duration);
    sc->min_sample_duration = static_cast<int>(min_duration);
    return true;
}

// Grows the stream's index to hold `extra` more entries.
bool reserve_index(KRStreamInternal *sti, uint64_t extra)
{
    const uint64_t total = static_cast<uint64_t>(sti->nb_index_entries) + extra;
    if (total >= kMaxIndexEntries)
        return false;
    auto *e = static_cast<KRIndexEntry *>(
        nx_realloc(sti->index_entries, static_cast<size_t>(total) * sizeof(KRIndexEntry)));
    if (!e) {
        nx_freep(&sti->index_entries);
        sti->nb_index_entries = 0;
        sti->index_entries_allocated_size = 0;
        return false;
    }
    sti->index_entries = e;
    sti->index_entries_allocated_size = static_cast<unsigned>(total * sizeof(KRIndexEntry));
    return true;
}

bool interrupted(KRMovContext *mov, uint64_t entry)
{
    return !(entry % kInterruptCheckEntries) && kr_check_interrupt(&mov->fc->interrupt_callback);
}

// The bytes of a piece of raw audio of `samples` samples.
uint64_t piece_bytes(const KRMovTrack *sc, unsigned samples)
{
    const unsigned spf = sc->samples_per_frame;
    return spf > 1 ? static_cast<uint64_t>(samples / spf) * sc->bytes_per_frame
                   : static_cast<uint64_t>(samples) * sc->sample_size;
}

// How a chunk of raw audio is cut into index entries: `count` pieces of
// `samples` samples and `bytes` bytes, the last one holding what is left
// (with frames of 160 samples or more, whole frames only).
struct Pieces {
    uint64_t count = 0;
    unsigned samples = 0;
    uint64_t bytes = 0;
};

// False, reported, when the track's frames cannot be cut.
bool chunk_pieces(KRMovContext *mov, const KRMovTrack *sc, unsigned chunk_samples, Pieces *p)
{
    const unsigned spf = sc->samples_per_frame;
    if (spf > 1 && !sc->bytes_per_frame) {
        nxpriv_report_missing_feature(mov->fc, "Zero bytes per frame, but %d samples per frame",
                                      spf);
        return false;
    }
    if (spf >= 160) {
        p->samples = spf;
        p->bytes = sc->bytes_per_frame;
        p->count = chunk_samples / spf;
        return true;
    }
    p->samples = spf > 1 ? (1024 / spf) * spf : 1024;
    p->bytes = piece_bytes(sc, p->samples);
    p->count = (static_cast<uint64_t>(chunk_samples) + p->samples - 1) / p->samples;
    return true;
}

int build_chunk_index(KRMovContext *mov, NXStream *st, int64_t current_dts)
{
    auto *sc = static_cast<KRMovTrack *>(st->priv_data);
    KRStreamInternal *sti = kr_sti(st);
    if (!sc->chunk_count || sc->tts_count || !sc->stsc_count)
        return 0;
    const unsigned spf = sc->samples_per_frame;
    for (unsigned i = 0; i + 1 < sc->stsc_count; i++) {
        if (spf && static_cast<unsigned>(sc->stsc_data[i].count) % spf) {
            nx_log(mov->fc, NX_LOG_ERROR, "error unaligned chunk\n");
            return 0;
        }
    }

    // Where the chunks' pieces lie, before anything is allocated for them.
    const int64_t file_size = kr_mov_samples_file_size(mov, sc);
    KRMovClaimedEntries claims(mov, st, file_size);
    for (unsigned i = 0, stsc_index = 0; i < sc->chunk_count; i++) {
        if (stsc_index + 1 < sc->stsc_count &&
            i + 1 == static_cast<unsigned>(sc->stsc_data[stsc_index + 1].first))
            stsc_index++;
        Pieces p;
        if (!chunk_pieces(mov, sc, static_cast<unsigned>(sc->stsc_data[stsc_index].count), &p))
            return 0;
        claims.plan(kr_mov_chunk_claim_of(mov, st, i, p.count, p.bytes, file_size), p.bytes);
    }
    const uint64_t total = claims.planned_entries();
    nx_log(mov->fc, NX_LOG_TRACE, "chunk count %" PRIu64 "\n", total);
    // Pieces of chunks, and with composition offsets one timing entry per
    // sample: on a pipe both must be backed by what was read.
    int ret = kr_mov_check_unsized_index(mov, st, total, "stsc");
    if (!ret && sc->ctts_data)
        ret = kr_mov_check_unsized_index(mov, st, sc->sample_count, "stsz");
    if (ret < 0)
        return ret;
    if (!reserve_index(sti, total))
        return 0;
    const uint64_t limit = static_cast<uint64_t>(sti->nb_index_entries) + total;

    KRMovHeaderChunks header_chunks(mov, st);
    unsigned stsc_index = 0;
    for (unsigned i = 0; i < sc->chunk_count; i++) {
        int64_t current_offset = sc->chunk_offsets[i];
        if (stsc_index + 1 < sc->stsc_count &&
            i + 1 == static_cast<unsigned>(sc->stsc_data[stsc_index + 1].first))
            stsc_index++;
        unsigned chunk_samples = static_cast<unsigned>(sc->stsc_data[stsc_index].count);
        const bool in_header = header_chunks.inside(i, current_offset, chunk_samples);
        Pieces p;
        chunk_pieces(mov, sc, chunk_samples, &p);
        const uint64_t taken =
            claims.take(kr_mov_chunk_claim_of(mov, st, i, p.count, p.bytes, file_size));
        for (uint64_t k = 0; k < taken; k++) {
            const unsigned samples = spf >= 160 ? spf : std::min(p.samples, chunk_samples);
            const uint64_t size = spf >= 160 ? p.bytes : piece_bytes(sc, samples);
            if (static_cast<uint64_t>(sti->nb_index_entries) >= limit) {
                nx_log(mov->fc, NX_LOG_ERROR, "wrong chunk count %" PRIu64 "\n", total);
                return 0;
            }
            if (size > kMaxEntrySize) {
                nx_log(mov->fc, NX_LOG_ERROR, "Sample size %" PRIu64 " is too large\n", size);
                return 0;
            }
            if (interrupted(mov, static_cast<uint64_t>(sti->nb_index_entries)))
                return NXERROR_EXIT;
            KRIndexEntry *e = &sti->index_entries[sti->nb_index_entries++];
            e->pos = in_header ? sc->chunk_offsets[i] : current_offset;
            e->timestamp = current_dts;
            e->size = static_cast<int>(size);
            e->min_distance = 0;
            e->flags = NX_INDEX_FLAG_KEYFRAME;
            nx_log(mov->fc, NX_LOG_TRACE,
                   "NXIndex stream %d, chunk %u, offset %" PRIx64 ", dts %" PRId64
                   ", size %" PRIu64 ", duration %u\n",
                   st->index, i, current_offset, current_dts, size, samples);
            current_offset += static_cast<int64_t>(size);
            current_dts += samples;
            chunk_samples -= samples;
        }
        // The samples left out still take their time: the later chunks
        // keep theirs.
        const uint64_t dropped = spf >= 160 ? (p.count - taken) * spf : chunk_samples;
        claims.lost(i, dropped);
        current_dts += static_cast<int64_t>(dropped);
    }
    // The packets are read one an entry: so are their composition offsets.
    return kr_mov_merge_timing_entries(sc, 1, static_cast<unsigned>(sti->nb_index_entries)) >= 0
               ? 1
               : 0;
}

// The constant sample size a chunk is read with: a size from stsz larger
// than the description's that the chunk cannot hold, or smaller than it,
// gives way to the description's; `why` names the fault (null: none).
unsigned checked_constant_size(const KRMovTrack *sc, unsigned stsz, unsigned count,
                               int64_t offset, int64_t next, const char **why)
{
    *why = nullptr;
    if (next > offset && sc->sample_size > 0 && sc->sample_size < stsz &&
        static_cast<uint64_t>(count) * stsz > static_cast<uint64_t>(next - offset)) {
        *why = "too large";
        return sc->sample_size;
    }
    if (stsz > 0 && stsz < sc->sample_size) {
        *why = "too small";
        return sc->sample_size;
    }
    return stsz;
}

// Calls set(k, run) for every sample k that the runs cover, up to limit
// samples; returns the samples covered.
template <typename Run, typename Set>
unsigned expand_runs(const Run *runs, unsigned nb_runs, unsigned limit, Set set)
{
    unsigned k = 0;
    for (unsigned i = 0; i < nb_runs && k < limit; i++)
        for (unsigned j = 0; j < runs[i].count && k < limit; j++)
            set(k++, runs[i]);
    return k;
}

// The samples the runs cover, at most limit.
template <typename Run>
unsigned covered_samples(const Run *runs, unsigned nb_runs, unsigned limit)
{
    uint64_t n = 0;
    for (unsigned i = 0; i < nb_runs && n < limit; i++)
        n += runs[i].count;
    return static_cast<unsigned>(std::min<uint64_t>(n, limit));
}

// The durations and composition offsets of a track's samples in order,
// read from its stts and ctts runs as they are. The samples the runs of
// either table cover (at most the track's count) are timed, a duration or
// an offset past its own table's runs being 0; the samples after them take
// the last timed one's duration. Only the samples put into the index get a
// timing entry: those left out are passed over a run at a time, their time
// still passing.
class SampleTimes {
public:
    explicit SampleTimes(const KRMovTrack *sc)
        : stts_(sc->stts_data), nb_stts_(sc->stts_data ? sc->stts_count : 0),
          ctts_(sc->ctts_data), nb_ctts_(sc->ctts_data ? sc->ctts_count : 0)
    {
        stts_timed_ = covered_samples(stts_, nb_stts_, sc->sample_count);
        ctts_timed_ = covered_samples(ctts_, nb_ctts_, sc->sample_count);
        timed_ = std::max(stts_timed_, ctts_timed_);
        if (timed_ && timed_ == stts_timed_) {
            uint64_t first = 0;
            for (unsigned i = 0; i < nb_stts_; i++) {
                first += stts_[i].count;
                if (first >= timed_) {
                    last_duration_ = stts_[i].duration;
                    break;
                }
            }
        }
        normalize();
    }

    // The samples timed: the entries a table of every sample would hold.
    unsigned timed() const { return timed_; }
    bool is_timed() const { return k_ < timed_; }

    // The current sample's timing entry.
    KRMovTimeToSample entry() const
    {
        return {1, k_ < stts_timed_ ? stts_[si_].duration : 0u,
                k_ < ctts_timed_ ? ctts_[ci_].offset : 0};
    }

    // Moves on past the current sample: its duration.
    unsigned step()
    {
        unsigned d = k_ < timed_ ? 0 : last_duration_;
        if (k_ < stts_timed_) {
            d = stts_[si_].duration;
            if (++sj_ >= stts_[si_].count)
                normalize();
        }
        if (k_ < ctts_timed_ && ++cj_ >= ctts_[ci_].count)
            normalize();
        k_++;
        return d;
    }

    // Passes over n samples: the sum of their durations, held to INT64_MAX.
    int64_t pass(uint64_t n)
    {
        uint64_t sum = 0;
        for (uint64_t m = k_ < stts_timed_ ? std::min<uint64_t>(n, stts_timed_ - k_) : 0; m;) {
            const uint64_t take = std::min<uint64_t>(m, stts_[si_].count - sj_);
            sum = kr_mov_sat_add(sum, take * stts_[si_].duration);
            sj_ += take;
            m -= take;
            normalize();
        }
        const uint64_t from = std::max<uint64_t>(k_, timed_);
        if (k_ + n > from)
            sum = kr_mov_sat_add(sum, kr_mov_sat_mul(k_ + n - from, last_duration_));
        for (uint64_t m = k_ < ctts_timed_ ? std::min<uint64_t>(n, ctts_timed_ - k_) : 0; m;) {
            const uint64_t take = std::min<uint64_t>(m, ctts_[ci_].count - cj_);
            cj_ += take;
            m -= take;
            normalize();
        }
        k_ += n;
        return static_cast<int64_t>(std::min<uint64_t>(sum, INT64_MAX));
    }

private:
    // Runs of no samples are passed at once.
    void normalize()
    {
        while (si_ < nb_stts_ && sj_ >= stts_[si_].count) {
            si_++;
            sj_ = 0;
        }
        while (ci_ < nb_ctts_ && cj_ >= ctts_[ci_].count) {
            ci_++;
            cj_ = 0;
        }
    }

    const KRMovStts *stts_;
    unsigned nb_stts_;
    const KRMovCtts *ctts_;
    unsigned nb_ctts_;
    unsigned stts_timed_ = 0, ctts_timed_ = 0, timed_ = 0;
    unsigned last_duration_ = 0;
    uint64_t k_ = 0;
    unsigned si_ = 0, ci_ = 0;
    uint64_t sj_ = 0, cj_ = 0;
};

// Which of a track's samples are key samples, sample by sample (the sync
// sample table, else the partial sync table, the random-access groups),
// and the distance from the last one; samples left out of the index are
// passed over an entry of those tables at a time.
class KeySamples {
public:
    KeySamples(const KRMovTrack *sc, bool audio)
        : sc_(sc), audio_(audio), rap_present_(sc->rap_group_count && sc->rap_group),
          key_off_((sc->keyframe_count && sc->keyframes[0] > 0) ||
                   (sc->stps_count && sc->stps_data[0] > 0))
    {
    }

    // Whether sample s (the next one; `first` for the track's first) is a
    // key sample; moves on past it.
    bool next(unsigned s, bool first)
    {
        bool key = false;
        if (!sc_->keyframe_absent &&
            (!sc_->keyframe_count || static_cast<int64_t>(s) + key_off_ == sc_->keyframes[stss_])) {
            key = true;
            if (stss_ + 1 < sc_->keyframe_count)
                stss_++;
        } else if (sc_->stps_count && static_cast<int64_t>(s) + key_off_ == sc_->stps_data[stps_]) {
            key = true;
            if (stps_ + 1 < sc_->stps_count)
                stps_++;
        }
        if (rap_present_ && rap_ < sc_->rap_group_count) {
            if (sc_->rap_group[rap_].index > 0)
                key = true;
            if (++rap_sample_ == sc_->rap_group[rap_].count) {
                rap_sample_ = 0;
                rap_++;
            }
        }
        if (sc_->keyframe_absent && !sc_->stps_count && !rap_present_ && (audio_ || first))
            key = true;
        if (key)
            distance_ = 0;
        return key;
    }
    unsigned distance() const { return distance_; }
    void step() { distance_++; }

    // Passes over samples [s, s + n), as next() and step() for each would;
    // `first` when s is the track's first.
    void pass(uint64_t s, uint64_t n, bool first)
    {
        if (!n)
            return;
        const uint64_t end = s + n;
        int64_t last = -1; // the last key sample among them
        if (!sc_->keyframe_absent && !sc_->keyframe_count) {
            last = static_cast<int64_t>(end - 1);
        } else {
            // A table entry behind the samples (out of order) matches none
            // of them again.
            for (uint64_t at = s;;) {
                const int64_t a = !sc_->keyframe_absent
                                      ? static_cast<int64_t>(sc_->keyframes[stss_]) - key_off_
                                      : -1;
                const int64_t b = sc_->stps_count
                                      ? static_cast<int64_t>(sc_->stps_data[stps_]) - key_off_
                                      : -1;
                const int64_t ea = a >= static_cast<int64_t>(at) ? a : INT64_MAX;
                const int64_t eb = b >= static_cast<int64_t>(at) ? b : INT64_MAX;
                const int64_t e = std::min(ea, eb);
                if (e >= static_cast<int64_t>(end))
                    break;
                if (e == ea) {
                    if (stss_ + 1 < sc_->keyframe_count)
                        stss_++;
                } else if (stps_ + 1 < sc_->stps_count) {
                    stps_++;
                }
                last = e;
                at = static_cast<uint64_t>(e) + 1;
            }
        }
        for (uint64_t at = s; rap_present_ && at < end && rap_ < sc_->rap_group_count;) {
            const KRMovSbgp &g = sc_->rap_group[rap_];
            // A group of no samples never ends.
            const uint64_t take = g.count > rap_sample_ ? std::min<uint64_t>(end - at, g.count - rap_sample_)
                                                        : end - at;
            if (g.index > 0)
                last = std::max(last, static_cast<int64_t>(at + take - 1));
            rap_sample_ += static_cast<unsigned>(take);
            at += take;
            if (rap_sample_ == g.count) {
                rap_sample_ = 0;
                rap_++;
            }
        }
        if (sc_->keyframe_absent && !sc_->stps_count && !rap_present_ && (audio_ || first))
            last = std::max(last, static_cast<int64_t>(audio_ ? end - 1 : s));
        distance_ = last >= 0 ? static_cast<unsigned>(end - static_cast<uint64_t>(last))
                              : distance_ + static_cast<unsigned>(n);
    }

private:
    const KRMovTrack *sc_;
    bool audio_;
    bool rap_present_;
    int key_off_;
    unsigned stss_ = 0, stps_ = 0, rap_ = 0, rap_sample_ = 0;
    unsigned distance_ = 0;
};

// The timing tables read as runs are let go once the index is built: the
// per-sample timing holds what is read.
struct TimingRunsRelease {
    KRMovTrack *sc;
    ~TimingRunsRelease()
    {
        if (!sc->ctts_data)
            sc->ctts_count = 0;
        nx_freep(&sc->ctts_data);
        sc->ctts_allocated_size = 0;
        nx_freep(&sc->stts_data);
        sc->stts_allocated_size = 0;
    }
};

int build_sample_index(KRMovContext *mov, NXStream *st, int64_t current_dts)
{
    auto *sc = static_cast<KRMovTrack *>(st->priv_data);
    KRStreamInternal *sti = kr_sti(st);
    NXCodecParameters *par = st->codecpar;

    current_dts -= sc->dts_shift;
    if (!sc->sample_count || sti->nb_index_entries || sc->tts_count)
        return 0;

    // Samples of one size are laid out from their chunks' offsets: where
    // they lie is known before anything is allocated for them. A size
    // table's rows back each of its samples. Either way no more go into the
    // index than it holds.
    const bool constant = sc->stsz_sample_size > 0 || !sc->sample_sizes;
    const int64_t file_size = kr_mov_samples_file_size(mov, sc);
    KRMovClaimedEntries claims(mov, st, file_size);
    uint64_t reserve = std::min<uint64_t>(sc->sample_count, kMaxIndexEntries - 1);
    if (constant) {
        uint64_t left = sc->sample_count;
        unsigned stsz = sc->stsz_sample_size;
        for (unsigned i = 0, k = 0; i < sc->chunk_count && left && sc->stsc_count; i++) {
            while (k + 1 < sc->stsc_count &&
                   i + 1 == static_cast<unsigned>(sc->stsc_data[k + 1].first))
                k++;
            const unsigned count = static_cast<unsigned>(std::max(sc->stsc_data[k].count, 0));
            const int64_t next = kr_mov_next_chunk_offset(sc, i);
            const char *why;
            stsz = checked_constant_size(sc, stsz, count, sc->chunk_offsets[i], next, &why);
            const uint64_t n = std::min<uint64_t>(count, left);
            left -= n;
            const unsigned size = stsz > 0 ? stsz : sc->sample_size;
            claims.plan(kr_mov_chunk_claim_of(mov, st, i, n, size, file_size), size);
            if (interrupted(mov, i + 1))
                return NXERROR_EXIT;
        }
        reserve = claims.planned_entries();
    }
    const int ret = kr_mov_check_unsized_index(mov, st, sc->sample_count, "stsz");
    if (ret < 0)
        return ret;
    if (!reserve_index(sti, reserve))
        return 0;

    TimingRunsRelease release{sc};
    SampleTimes times(sc);
    if (times.timed() && (sc->stts_data || sc->ctts_data)) {
        const unsigned entries =
            static_cast<unsigned>(std::max<uint64_t>(std::min<uint64_t>(reserve, times.timed()), 1));
        nx_freep(&sc->timing_entries);
        sc->timing_entries =
            static_cast<KRMovTimeToSample *>(nx_calloc(entries, sizeof(KRMovTimeToSample)));
        if (!sc->timing_entries)
            return 0;
        sc->tts_allocated_size = entries * static_cast<unsigned>(sizeof(KRMovTimeToSample));
    }
    if (!sc->stts_data)
        sc->stts_count = 0;
    const unsigned timing_room = sc->tts_allocated_size / sizeof(KRMovTimeToSample);

    KeySamples keys(sc, par->codec_type == NXMEDIA_TYPE_AUDIO);
    unsigned stsc_index = 0;
    unsigned current_sample = 0;
    uint64_t stream_size = 0, steps = 0;
    KRMovHeaderChunks header_chunks(mov, st);

    for (unsigned i = 0; i < sc->chunk_count; i++) {
        const int64_t next_offset = kr_mov_next_chunk_offset(sc, i);
        int64_t current_offset = sc->chunk_offsets[i];
        while (stsc_index + 1 < sc->stsc_count &&
               i + 1 == static_cast<unsigned>(sc->stsc_data[stsc_index + 1].first))
            stsc_index++;
        if (!sc->stsc_count)
            return 0;
        const KRMovStsc *stsc = &sc->stsc_data[stsc_index];

        const char *why;
        const unsigned stsz = sc->stsz_sample_size;
        sc->stsz_sample_size = checked_constant_size(
            sc, stsz, static_cast<unsigned>(stsc->count), current_offset, next_offset, &why);
        if (why)
            nx_log(mov->fc, NX_LOG_WARNING, "STSZ sample size %d invalid (%s), ignoring\n", stsz,
                   why);

        // The chunk's first samples that go into the index.
        uint64_t taken = UINT64_MAX;
        if (current_sample < sc->sample_count) {
            const uint64_t n = std::min<uint64_t>(static_cast<unsigned>(std::max(stsc->count, 0)),
                                                  sc->sample_count - current_sample);
            const unsigned size = sc->stsz_sample_size > 0 ? sc->stsz_sample_size : sc->sample_size;
            taken = constant ? claims.take(kr_mov_chunk_claim_of(mov, st, i, n, size, file_size))
                             : claims.take_listed(n);
            claims.lost(i, n - taken);
        }

        const bool in_header =
            stsc->count > 0 && current_sample < sc->sample_count &&
            header_chunks.inside(i, current_offset,
                                 std::min(static_cast<unsigned>(stsc->count),
                                          sc->sample_count - current_sample));

        for (int j = 0; j < stsc->count; j++) {
            if (current_sample >= sc->sample_count) {
                nx_log(mov->fc, NX_LOG_ERROR, "wrong sample count\n");
                return 0;
            }
            if (interrupted(mov, ++steps))
                return NXERROR_EXIT;
            if (static_cast<uint64_t>(j) >= taken) {
                // The rest of the chunk is left out of the index: its
                // samples cost no entry and no step each, their time and
                // their bytes still pass. They are of a constant size.
                const uint64_t n = std::min<uint64_t>(static_cast<unsigned>(stsc->count - j),
                                                      sc->sample_count - current_sample);
                const uint64_t bytes = kr_mov_sat_mul(n, sc->stsz_sample_size > 0 ? sc->stsz_sample_size
                                                                           : sc->sample_size);
                if (current_offset >= 0 && bytes > static_cast<uint64_t>(INT64_MAX - current_offset)) {
                    nx_log(mov->fc, NX_LOG_ERROR,
                           "Current offset %" PRId64 " or sample size %" PRIu64 " is too large\n",
                           current_offset, bytes);
                    return 0;
                }
                current_offset += static_cast<int64_t>(bytes);
                keys.pass(current_sample, n, i == 0 && j == 0);
                current_dts = nx_sat_add64(current_dts, times.pass(n));
                current_sample += static_cast<unsigned>(n);
                j += static_cast<int>(n) - 1;
                continue;
            }
            const bool keyframe = keys.next(current_sample, i == 0 && j == 0);

            // A missing size table falls back to the description's size.
            const unsigned sample_size =
                sc->stsz_sample_size > 0 || !sc->sample_sizes
                    ? (sc->stsz_sample_size > 0 ? sc->stsz_sample_size : sc->sample_size)
                    : static_cast<unsigned>(sc->sample_sizes[current_sample]);
            if (current_offset > INT64_MAX - static_cast<int64_t>(sample_size)) {
                nx_log(mov->fc, NX_LOG_ERROR,
                       "Current offset %" PRId64 " or sample size %u is too large\n",
                       current_offset, sample_size);
                return 0;
            }
            if (sc->sample_entry_filter == -1 || sc->sample_entry_filter == stsc->id - 1) {
                // A size no sample can have is a damaged entry: it is kept at
                // the largest size an entry holds, so that packet reading
                // finds it past the end of the file and names it, and the
                // samples of the later chunks stay in the index.
                if (sample_size > kMaxEntrySize && !sc->oversized_size) {
                    sc->oversized_pos = current_offset;
                    sc->oversized_size = sample_size;
                }
                KRIndexEntry *e = &sti->index_entries[sti->nb_index_entries++];
                e->pos = in_header ? sc->chunk_offsets[i] : current_offset;
                e->timestamp = current_dts;
                e->size = std::min(sample_size, kMaxEntrySize);
                e->min_distance = static_cast<int>(keys.distance());
                e->flags = keyframe ? NX_INDEX_FLAG_KEYFRAME : 0;
                if (times.is_timed() && sc->tts_count < timing_room)
                    sc->timing_entries[sc->tts_count++] = times.entry();
                nx_log(mov->fc, NX_LOG_TRACE,
                       "NXIndex stream %d, sample %u, offset %" PRIx64 ", dts %" PRId64
                       ", size %u, distance %u, keyframe %d\n",
                       st->index, current_sample, current_offset, current_dts, sample_size,
                       keys.distance(), keyframe);
                if (par->codec_type == NXMEDIA_TYPE_VIDEO && sti->nb_index_entries <= 100)
                    kr_rfps_add_frame(mov->fc, st, current_dts);
            }
            // A size that runs past the start of the track's next chunk,
            // or is larger than the file holding it, is damaged: it does
            // not count towards the stream's bit rate.
            if (sample_size <= kMaxEntrySize &&
                !(current_offset >= 0 && current_offset < next_offset &&
                  sample_size > static_cast<uint64_t>(next_offset - current_offset)) &&
                sample_size <= static_cast<uint64_t>(file_size))
                stream_size += sample_size;
            current_offset += sample_size;
            current_dts = nx_sat_add64(current_dts, times.step());
            keys.step();
            current_sample++;
        }
    }
    if (st->duration > 0)
        par->bit_rate = static_cast<int64_t>(stream_size * static_cast<uint64_t>(sc->time_scale) *
                                             8 / static_cast<uint64_t>(st->duration));
    return 1;
}

void set_video_delay(NXStream *st)
{
    auto *sc = static_cast<KRMovTrack *>(st->priv_data);
    KRStreamInternal *sti = kr_sti(st);
    NXCodecParameters *par = st->codecpar;
    if (par->codec_id != NX_CODEC_ID_H264 || par->video_delay > 0 || !sc->ctts_count)
        return;
    int64_t pts_buf[17];
    for (auto &v : pts_buf)
        v = NX_NOPTS_VALUE;
    int buf_start = 0;
    unsigned tts_index = 0, tts_sample = 0;
    par->video_delay = 0;
    for (int i = 0; i < sti->nb_index_entries && tts_index < sc->tts_count; i++) {
        int j = buf_start;
        buf_start = (buf_start + 1) % 17;
        pts_buf[j] = sti->index_entries[i].timestamp + sc->timing_entries[tts_index].offset;
        int num_swaps = 0;
        while (j != buf_start) {
            const int r = j == 0 ? 16 : j - 1;
            if (pts_buf[j] < pts_buf[r]) {
                std::swap(pts_buf[j], pts_buf[r]);
                num_swaps++;
            } else {
                break;
            }
            j = r;
        }
        par->video_delay = std::max(par->video_delay, num_swaps);
        if (++tts_sample == sc->timing_entries[tts_index].count) {
            tts_index++;
            tts_sample = 0;
        }
    }
    nx_log(sti->fmtctx, NX_LOG_DEBUG, "Setting codecpar->delay to %d for stream st: %d\n",
           par->video_delay, st->index);
}

} // namespace

int kr_mov_merge_timing_entries(KRMovTrack *sc, int flags, unsigned limit)
{
    // Only the samples read get an entry: a count may claim far more
    // samples than the index (or the file) holds.
    const unsigned samples = std::min(sc->sample_count, limit);
    unsigned ctts_filled = 0, stts_filled = 0;
    if (sc->ctts_data) {
        // One entry a sample that a run times: a constant size may claim
        // far more samples than the runs (or the file) hold, and the
        // samples past the runs read no entry. The durations below grow
        // the table if they time more samples.
        const unsigned entries =
            std::max(covered_samples(sc->ctts_data, sc->ctts_count, samples), 1u);
        nx_freep(&sc->timing_entries);
        sc->tts_allocated_size = 0;
        sc->timing_entries =
            static_cast<KRMovTimeToSample *>(nx_calloc(entries, sizeof(KRMovTimeToSample)));
        if (!sc->timing_entries)
            return -1;
        sc->tts_allocated_size = entries * sizeof(KRMovTimeToSample);
        ctts_filled = expand_runs(sc->ctts_data, sc->ctts_count, samples,
                                  [&](unsigned k, const KRMovCtts &run) {
                                      sc->timing_entries[k].count = 1;
                                      sc->timing_entries[k].offset = run.offset;
                                  });
        sc->tts_count = ctts_filled;
        nx_freep(&sc->ctts_data);
        sc->ctts_allocated_size = 0;
    } else {
        if (!sc->stts_data)
            return 0;
        sc->ctts_count = 0;
    }

    if ((flags & 2) && sc->stts_data) {
        const size_t need =
            static_cast<size_t>(std::max(covered_samples(sc->stts_data, sc->stts_count, samples),
                                         1u)) *
            sizeof(KRMovTimeToSample);
        if (sc->tts_allocated_size < need) {
            const size_t old = sc->timing_entries ? sc->tts_allocated_size : 0;
            auto *t = static_cast<KRMovTimeToSample *>(nx_realloc(sc->timing_entries, need));
            if (!t)
                return -1;
            memset(reinterpret_cast<uint8_t *>(t) + old, 0, need - old);
            sc->timing_entries = t;
            sc->tts_allocated_size = static_cast<unsigned>(need);
        }
        stts_filled = expand_runs(sc->stts_data, sc->stts_count, samples,
                                  [&](unsigned k, const KRMovStts &run) {
                                      sc->timing_entries[k].count = 1;
                                      sc->timing_entries[k].duration = run.duration;
                                  });
        sc->tts_count = std::max(ctts_filled, stts_filled);
    } else {
        sc->stts_count = 0;
    }
    nx_freep(&sc->stts_data);
    sc->stts_allocated_size = 0;
    return 0;
}

int kr_mov_build_index(KRMovContext *mov, NXStream *st)
{
    auto *sc = static_cast<KRMovTrack *>(st->priv_data);
    KRStreamInternal *sti = kr_sti(st);
    NXCodecParameters *par = st->codecpar;
    int64_t current_dts = 0;

    if (!build_open_gop_key_points(st))
        return 0;

    // Without the movie header's time scale, an edit list is kept only
    // where its media time alone places the samples.
    if (sc->elst_count && mov->time_scale <= 0 && !kr_mov_edit_list_without_movie_scale(mov, st))
        sc->elst_count = 0;
    if (sc->elst_count) {
        int64_t empty_duration = 0, start_time = 0;
        bool multiple_edits = false;
        unsigned edit_start_index = 0;
        if (sc->elst_data[0].time == -1) {
            empty_duration = sc->elst_data[0].duration;
            edit_start_index = 1;
        }
        for (unsigned i = 0; i < sc->elst_count; i++) {
            if (i == 0 && sc->elst_data[0].time == -1)
                continue;
            if (i == edit_start_index && sc->elst_data[i].time >= 0)
                start_time = sc->elst_data[i].time;
            else
                multiple_edits = true;
        }
        if (multiple_edits && !mov->advanced_editlist) {
            if (mov->advanced_editlist_forced)
                nx_log(mov->fc, NX_LOG_WARNING,
                       "multiple edit list entries, not supported in fragmented MP4 files\n");
            else
                nx_log(mov->fc, NX_LOG_WARNING,
                       "multiple edit list entries, Use -advanced_editlist to correctly decode "
                       "otherwise a/v desync might occur\n");
        }
        if ((empty_duration || start_time) && (mov->time_scale > 0 || !empty_duration)) {
            if (empty_duration)
                empty_duration = nx_rescale(empty_duration, sc->time_scale, mov->time_scale);
            int64_t diff;
            if (__builtin_sub_overflow(start_time, empty_duration, &diff))
                nx_log(mov->fc, NX_LOG_WARNING,
                       "start_time - empty_duration is not representable\n");
            sc->time_offset = static_cast<int64_t>(static_cast<uint64_t>(start_time) -
                                                   static_cast<uint64_t>(empty_duration));
            sc->min_corrected_pts = start_time;
            if (!mov->advanced_editlist)
                current_dts = -sc->time_offset;
        }
        if (!multiple_edits && !mov->advanced_editlist &&
            par->codec_id == NX_CODEC_ID_AAC && start_time > 0)
            sc->start_pad = static_cast<int>(start_time);
    }

    const int built = par->codec_type == NXMEDIA_TYPE_AUDIO && sc->stts_count == 1 &&
                              sc->stts_data && sc->stts_data[0].duration == 1
                          ? build_chunk_index(mov, st, current_dts)
                          : build_sample_index(mov, st, current_dts);
    if (built <= 0)
        return built;

    if (!mov->ignore_editlist && mov->advanced_editlist) {
        const int ret = kr_mov_apply_edit_list(mov, st);
        if (ret < 0)
            return ret;
    }

    if (st->start_time == NX_NOPTS_VALUE && par->codec_type == NXMEDIA_TYPE_VIDEO &&
        sti->nb_index_entries > 0) {
        st->start_time = sti->index_entries[0].timestamp + sc->dts_shift;
        if (sc->timing_entries && sc->tts_count)
            st->start_time += sc->timing_entries[0].offset;
    }

    set_video_delay(st);
    return 0;
}

namespace {

// The index entries of c's streams: counted again where `all`, else
// brought up to date from the last count by the streams new since, the
// one counted last and `stream`.
int64_t unsized_sum(KRMovContext *c, int stream, bool all)
{
    NXFormatContext *s = c->fc;
    if (!c->unsized_counted) {
        c->unsized_counted = new (std::nothrow) std::vector<int>;
        if (!c->unsized_counted)
            all = true;
    }
    if (all || !c->unsized_counted) {
        int64_t indexed = 0;
        for (unsigned i = 0; i < s->nb_streams; i++)
            indexed += kr_sti(s->streams[i])->nb_index_entries;
        if (c->unsized_counted) {
            c->unsized_counted->resize(s->nb_streams);
            for (unsigned i = 0; i < s->nb_streams; i++)
                (*c->unsized_counted)[i] = kr_sti(s->streams[i])->nb_index_entries;
        }
        c->unsized_indexed = indexed;
        c->unsized_streams = s->nb_streams;
        c->unsized_last = stream;
        return indexed;
    }
    std::vector<int> &counted = *c->unsized_counted;
    if (s->nb_streams < c->unsized_streams)
        return unsized_sum(c, stream, true);
    counted.resize(s->nb_streams, 0);
    for (unsigned i = c->unsized_streams; i < s->nb_streams; i++) {
        counted[i] = kr_sti(s->streams[i])->nb_index_entries;
        c->unsized_indexed += counted[i];
    }
    c->unsized_streams = s->nb_streams;
    for (int i : {c->unsized_last, stream}) {
        if (i < 0 || static_cast<unsigned>(i) >= s->nb_streams)
            continue;
        const int now = kr_sti(s->streams[i])->nb_index_entries;
        c->unsized_indexed += now - counted[i];
        counted[i] = now;
    }
    c->unsized_last = stream;
    return c->unsized_indexed;
}

} // namespace

int kr_mov_check_unsized_index(KRMovContext *c, NXStream *st, uint64_t entries, const char *box)
{
    NXIOContext *pb = c->fc->pb;
    // A file followed as it is written has no final size yet.
    if (!pb || (!kr_mov_followed(c) && kr_mov_file_size(c, pb, 0) >= 0))
        return 0;
    // The per-byte margin of the known-size rule (compressed audio counted
    // in decoded samples) would let a pipe's header claim far more than the
    // data after it; 16 entries a byte read still covers the tables of real
    // files, whose rows take 4 bytes or more, and the budget the first
    // fragments and constant-size tracks.
    constexpr int64_t kEntriesPerByte = 16;
    constexpr int64_t kBudget = 1 << 18;
    // The bound holds for the file, summed over all its tracks: many
    // tracks take no more than one would.
    const int64_t read = std::clamp<int64_t>(nxio_tell(pb), 0, INT64_MAX / 32);
    const int64_t limit = read * kEntriesPerByte + kBudget;
    // The entries are added to the track just checked, so the sum is kept
    // up by the streams new since, that track and this one; before a
    // refusal every stream is counted again.
    int64_t indexed = unsized_sum(c, st ? st->index : -1, false);
    if (static_cast<uint64_t>(indexed) + entries <= static_cast<uint64_t>(limit))
        return 0;
    indexed = unsized_sum(c, st ? st->index : -1, true);
    if (static_cast<uint64_t>(indexed) + entries <= static_cast<uint64_t>(limit))
        return 0;
    nx_log(c->fc, NX_LOG_ERROR,
           "%s of %" PRIu64 " samples but only %" PRId64 " can be indexed from the %" PRId64
           " bytes read so far\n",
           box, entries, std::max<int64_t>(limit - indexed, 0), read);
    return NXERROR_INVALIDDATA;
}

bool kr_mov_table_room(void *table, unsigned *allocated, size_t rows, size_t row_size)
{
    auto **t = static_cast<void **>(table);
    if (rows > UINT_MAX / row_size)
        return false;
    if (rows * row_size <= *allocated)
        return true;
    size_t want = std::min<size_t>(std::max<size_t>(2 * rows, 1024), UINT_MAX / row_size);
    void *p = nx_realloc(*t, want * row_size);
    if (!p && want > rows) {
        // Without room to spare, the rows asked for may still fit.
        want = rows;
        p = nx_realloc(*t, want * row_size);
    }
    if (!p)
        return false;
    *t = p;
    *allocated = static_cast<unsigned>(want * row_size);
    return true;
}
