// Timestamp repair for demuxed packets: undoing wrap-around, filling in
// missing pts, dts and durations from each stream's history, and moving
// relative timestamps into real time once a stream's first dts is known.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libnxcodec/codec_desc.h"
#include "libnxcodec/h264/h264dec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/audio_frame_stands_alone.h"
#include "libnxformat/demux.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/rational.h"

namespace {

// A stream's times count up from this base while its real start is unknown. cur_dts minus REL is
// then the time elapsed so far, which kr_anchor_initial_timestamps uses to work out the first real
// dts.
constexpr int64_t REL = KR_RELATIVE_TS_BASE;

// Chooses the route in kr_compute_pkt_fields. When true, dts and pts can come from simple
// one-picture rules. The three codecs named here go through the reorder buffer and its error
// scores instead, and are anchored only after that has produced a dts.
bool is_onein_oneout(const NXStream *st)
{
    NXCodecID id = st->codecpar->codec_id;
    return id != NX_CODEC_ID_H264 && id != NX_CODEC_ID_HEVC && id != NX_CODEC_ID_VVC;
}

// The queued packets the repair revisits: the packet buffer, then the parse
// queue.
KRPacketListEntry *queue_head(NXFormatContext *s)
{
    KRFormatContextInternal *fci = kr_fci(s);
    return fci->packet_buffer.head ? fci->packet_buffer.head : fci->parse_queue.head;
}

// The two lists are linked separately, so the step from one to the other has to be made by hand.
// The entry passed in must not be null.
KRPacketListEntry *queue_next(NXFormatContext *s, KRPacketListEntry *e)
{
    KRFormatContextInternal *fci = kr_fci(s);
    if (e->next)
        return e->next;
    // Both lists end in an entry with a null next. Only the packet buffer's tail leads on to the
    // parse queue; the parse queue's own last entry ends the walk.
    if (e == fci->packet_buffer.tail)
        return fci->parse_queue.head;
    return nullptr;
}

// One stream's packets in the queues, in order: from its first to its
// last, past no other stream's packets before or after them.
struct StreamWalk {
    NXFormatContext *s;
    int stream;
    int left; // the stream's packets not yet handed out
    KRPacketListEntry *e;

    // The search includes the entry it is given, so a caller that wants the following packet must
    // step past the current one first.
    KRPacketListEntry *find(KRPacketListEntry *from)
    {
        while (from && from->pkt.stream_index != stream)
            from = queue_next(s, from);
        return from;
    }
};

// The stream's own packet count bounds the walk, so it ends at the stream's last packet without
// scanning what other streams queued behind it. Where no first entry is recorded, the search
// begins at the head of the queues.
StreamWalk walk_start(NXFormatContext *s, int stream_index)
{
    const KRStreamInternal *sti = kr_sti(s->streams[stream_index]);
    StreamWalk w{s, stream_index, sti->queued_packets, nullptr};
    if (w.left > 0)
        w.e = w.find(sti->first_queued ? sti->first_queued : queue_head(s));
    return w;
}

// The count drops before the search: with one packet left it reaches 0 and the walk ends at once.
// Call this only while w->e is set, since queue_next reads the entry.
void walk_next(StreamWalk *w)
{
    w->e = --w->left > 0 ? w->find(queue_next(w->s, w->e)) : nullptr;
}

bool has_queued(NXFormatContext *s)
{
    return queue_head(s) != nullptr;
}

// Restores ascending order after a new time was stored in buf[0] over the previous smallest. With
// delay 2, [10, 20, 30] given 25 becomes [25, 20, 30] and then [20, 25, 30], so buf[0] is again
// the smallest. It touches buf[delay], which is why callers check delay against
// KR_MAX_REORDER_DELAY first.
void bubble_pts(int64_t *buf, int delay)
{
    for (int i = 0; i < delay && buf[i] > buf[i + 1]; i++) {
        int64_t t = buf[i];
        buf[i] = buf[i + 1];
        buf[i + 1] = t;
    }
}

// Turns a sample count into stream ticks: 1024 samples at 48000 Hz are 1920 ticks of 1/90000. The
// sample rate is a divisor here, so callers test that it is above 0.
int64_t skip_samples_in_tb(const NXStream *st)
{
    int sr = st->codecpar->sample_rate;
    return nx_rescale_q(kr_sti(st)->skip_samples, NXRational{1, sr}, st->time_base);
}

// Applies only to streams outside every program. Streams within a program take the reference their
// programs agree on, and overwriting it here would split them from one another.
void set_wrap_all(NXFormatContext *s, NXStream *st, int64_t ref, int behavior)
{
    (void)st;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        NXStream *other = s->streams[i];
        if (kr_find_program_from_stream(s, nullptr, static_cast<int>(i)))
            continue;
        kr_sti(other)->pts_wrap_reference = ref;
        kr_sti(other)->pts_wrap_behavior = behavior;
    }
}


// Where the stream's next packet is due, a packet of the given duration
// after pts (a count of the stream's ticks, or a fraction of a second), or
// cur_dts where no duration of 0 or more is known. Whole ticks whose
// fraction of a second reduces exactly add as they are, which is what the
// stable addition of that fraction comes to, without reducing it.
int64_t next_dts_after(NXRational tb, int64_t pts, bool in_ticks, int ticks, NXRational duration, int64_t cur_dts)
{
    int64_t next;
    // The product must fit an int because the slow path would hold it as a numerator. If that
    // limit or the 64-bit addition overflows, the code falls through to the rational path.
    if (in_ticks && ticks >= 0 && tb.num > 0 && tb.den > 0 && (int64_t)ticks * tb.num <= INT_MAX &&
        !__builtin_add_overflow(pts, (int64_t)ticks, &next))
        return next;
    if (in_ticks)
        duration = nx_mul_q(NXRational{ticks, 1}, tb);
    // A negative duration would move the stream backwards, so cur_dts is kept in that case. A
    // duration of zero is accepted and gives pts itself.
    return duration.num >= 0 ? nx_add_stable(tb, pts, duration, 1) : cur_dts;
}
} // namespace

// The buffer must hold at least 32 bytes. It is returned so that the call can stand directly among
// log arguments, and each time printed in one log call therefore needs a buffer of its own.
char *kr_ts_text(char *buf, int64_t ts)
{
    if (ts == NX_NOPTS_VALUE)
        snprintf(buf, 32, "NOPTS");
    else
        snprintf(buf, 32, "%" PRId64, ts);
    return buf;
}

namespace {

// Settles the reference from the stream's first time, ref.
[[gnu::noinline]] int settle_wrap_reference(NXFormatContext *s, NXStream *st, int stream_index, int64_t ref)
{
    KRStreamInternal *sti = kr_sti(st);
    const int bits = st->pts_wrap_bits;
    // The shift needs a width below 63, which kr_settle_wrap_reference has checked before calling.
    const int64_t w = 1LL << bits;
    // Reduces the first time to its place within one wrap period, so the comparisons below hold
    // even if it was already extended past the period.
    ref &= w - 1;
    // One minute in stream ticks, for example 5400000 with a time base of 1/90000.
    const int64_t sixty = nx_rescale(60, st->time_base.den, st->time_base.num);
    // The result is -1 only if ref lies both in the last eighth of the range and within its last
    // minute. With 33 bits at 1/90000 the range is 8589934592, the eighth starts at 7516192768 and
    // the last minute at 8584534592, so the later limit decides. A stream starting that near the
    // end will soon wrap, so its early times are moved below zero; otherwise, times after a wrap
    // are moved up.
    const int behavior = (ref < w - (1LL << (bits - 3)) || ref < w - sixty) ? 1 : -1;
    // The reference sits a minute before the first time, so packets that arrive slightly earlier
    // than the first are not taken for wrapped ones.
    const int64_t wrap_ref = ref - sixty;

    NXProgram *first = kr_find_program_from_stream(s, nullptr, stream_index);
    if (first) {
        int64_t pref = wrap_ref;
        int pbeh = behavior;
        // A program that already has a reference wins over the one computed from this packet, so a
        // stream that joins late is unwrapped the same way as its neighbours.
        for (NXProgram *p = first; p; p = kr_find_program_from_stream(s, p, stream_index)) {
            if (p->pts_wrap_reference != NX_NOPTS_VALUE) {
                pref = p->pts_wrap_reference;
                pbeh = p->pts_wrap_behavior;
                break;
            }
        }
        // Brings every program holding this stream to the same reference, and with each changed
        // program all its streams. Programs that already agree are skipped.
        for (NXProgram *p = first; p; p = kr_find_program_from_stream(s, p, stream_index)) {
            if (p->pts_wrap_reference == pref)
                continue;
            p->pts_wrap_reference = pref;
            p->pts_wrap_behavior = pbeh;
            for (unsigned k = 0; k < p->nb_stream_indexes; k++) {
                // A program may list an index for which no stream exists yet.
                if (p->stream_index[k] >= s->nb_streams)
                    continue;
                KRStreamInternal *o = kr_sti(s->streams[p->stream_index[k]]);
                o->pts_wrap_reference = pref;
                o->pts_wrap_behavior = pbeh;
            }
        }
        // A stream whose programs all agreed already still takes their value.
        sti->pts_wrap_reference = pref;
        sti->pts_wrap_behavior = pbeh;
    } else {
        int def = nx_find_default_stream_index(s);
        KRStreamInternal *dsti =
            def >= 0 && static_cast<unsigned>(def) < s->nb_streams ? kr_sti(s->streams[def])
                                                                   : nullptr;
        // A stream in no program follows the default stream if that one is settled. If not, this
        // packet's reference goes to all streams outside programs, this one among them.
        if (dsti && dsti->pts_wrap_reference != NX_NOPTS_VALUE) {
            sti->pts_wrap_reference = dsti->pts_wrap_reference;
            sti->pts_wrap_behavior = dsti->pts_wrap_behavior;
        } else {
            set_wrap_all(s, st, wrap_ref, behavior);
        }
    }
    return 1;
}

} // namespace

// Returns 1 if this call settled the reference and 0 if there was nothing to do. The dts is
// preferred to the pts as the first time, and a packet with neither leaves the question open for a
// later one.
int kr_settle_wrap_reference(NXFormatContext *s, NXStream *st, int stream_index,
                             const NXPacket *pkt)
{
    // Asked for every packet, and settled once or never (a stream whose
    // times cannot wrap): those leave here, before the work is set up.
    const int64_t ref = pkt->dts != NX_NOPTS_VALUE ? pkt->dts : pkt->pts;
    if (kr_sti(st)->pts_wrap_reference != NX_NOPTS_VALUE || st->pts_wrap_bits >= 63 ||
        ref == NX_NOPTS_VALUE || !s->correct_ts_overflow)
        return 0;
    return settle_wrap_reference(s, st, stream_index, ref);
}

// Undoes a single wrap. With 33 bits, behavior 1 and reference 1000, a time of 5 becomes
// 8589934597. With behavior -1 and reference 8580000000, a time of 8589934590 becomes -2. Until a
// reference is settled, times pass through unchanged.
int64_t kr_unwrap_timestamp(const NXStream *st, int64_t ts)
{
    const KRStreamInternal *sti = kr_sti(st);
    if (sti->pts_wrap_behavior != 0 && st->pts_wrap_bits < 64 &&
        sti->pts_wrap_reference != NX_NOPTS_VALUE && ts != NX_NOPTS_VALUE) {
        // Wrap widths of 63 and 64 bits never reach here: settling the
        // reference refuses them.
        const int64_t w = st->pts_wrap_bits >= 63 ? 0 : (1LL << st->pts_wrap_bits);
        if (sti->pts_wrap_behavior == 1 && ts < sti->pts_wrap_reference)
            return ts + w;
        if (sti->pts_wrap_behavior == -1 && ts >= sti->pts_wrap_reference)
            return ts - w;
    }
    return ts;
}

// Guards the use of the reorder buffer, since a depth that is still being discovered would pick
// the wrong slot. Codecs other than H.264 count as known, and so does a stream without discovery
// info.
bool kr_reorder_depth_known(NXStream *st)
{
    KRStreamInternal *sti = kr_sti(st);
    if (st->codecpar->codec_id != NX_CODEC_ID_H264)
        return true;
    if (!sti->info)
        return true;
    nx_assert0(sti->avctx->codec_id == NX_CODEC_ID_H264 ||
               (sti->avctx->codec_id == NX_CODEC_ID_NONE && !nx_codec_is_open(sti->avctx)));
    // A depth the active sequence parameter set declares is trusted at once;
    // only that decoder's private state can say so.
    const int delay = sti->avctx->has_b_frames;
    // A depth of zero is not accepted on this path and must earn its trust through the frame
    // counts below.
    if (delay && nx_codec_is_open(sti->avctx) && sti->avctx->codec == &kr_h264_decoder &&
        kr_h264_has_reorder_frames(sti->avctx) == delay)
        return true;
    // Otherwise only after enough frames were decoded during discovery.
    if (delay <= 2)
        return sti->nb_decoded_frames >= 7;
    // Deeper reordering takes more frames to show itself: depth 3 with 17 decoded frames is still
    // unknown, and with 18 it is known.
    if (delay == 3)
        return sti->nb_decoded_frames >= 18;
    return sti->nb_decoded_frames >= 20;
}

// A packet that has a dts keeps it and, for H.264, HEVC and VVC, teaches the stream how far each
// sorted pts slot lies from real dts values. A packet without one takes the slot with the smallest
// average distance. The scores live in the stream, so every call with a dts changes later guesses.
// For other codecs a missing dts is simply the smallest pts in the buffer.
int64_t kr_pick_dts_from_reorder_buffer(NXStream *st, int64_t *pts_buffer, int64_t dts)
{
    KRStreamInternal *sti = kr_sti(st);
    if (!is_onein_oneout(st)) {
        const int delay = sti->avctx->has_b_frames;
        if (dts == NX_NOPTS_VALUE) {
            int64_t best_score = INT64_MAX;
            for (int i = 0; i < delay && i <= KR_MAX_REORDER_DELAY; i++) {
                // Slots never measured are skipped, which also avoids dividing by zero. For
                // example, errors of 300 over 3 packets and 60 over 3 average 100 and 20, so the
                // second slot supplies the dts.
                if (sti->pts_reorder_error_count[i]) {
                    int64_t score = sti->pts_reorder_error[i] / sti->pts_reorder_error_count[i];
                    if (score < best_score) {
                        best_score = score;
                        dts = pts_buffer[i];
                    }
                }
            }
        } else {
            for (int i = 0; i < delay && i <= KR_MAX_REORDER_DELAY; i++) {
                if (pts_buffer[i] == NX_NOPTS_VALUE)
                    continue;
                int64_t diff = pts_buffer[i] - dts;
                // Negating in unsigned arithmetic is defined even for the most negative
                // difference, whose positive value does not fit a signed 64-bit integer.
                uint64_t d = diff < 0 ? 0 - static_cast<uint64_t>(diff) : static_cast<uint64_t>(diff);
                uint64_t sum = static_cast<uint64_t>(sti->pts_reorder_error[i]) + d;
                // The total stops at the largest signed value instead of turning negative, which
                // would make a poor slot look like the best.
                sti->pts_reorder_error[i] =
                    sum > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(sum);
                sti->pts_reorder_error_count[i]++;
                // Halving both numbers keeps the average while letting recent packets weigh more:
                // 5020 over 251 becomes 2510 over 125, still 20.
                if (sti->pts_reorder_error_count[i] > 250) {
                    sti->pts_reorder_error[i] >>= 1;
                    sti->pts_reorder_error_count[i] >>= 1;
                }
            }
        }
    }
    // Reached with no dts if no slot was measured, if the chosen slot held no time, or if the
    // codec does not use the scores.
    if (dts == NX_NOPTS_VALUE)
        dts = pts_buffer[0];
    return dts;
}

// Fills the missing dts of one stream's queued packets, starting at e, through a fresh local
// buffer, so the stream's own pts_buffer is untouched. Packets must be visited in queue order
// because each pick depends on the pts values before it. Packets without a pts are passed over.
void kr_rederive_queued_dts(NXFormatContext *s, int stream_index, KRPacketListEntry *e)
{
    NXStream *st = s->streams[stream_index];
    int64_t pts_buffer[KR_MAX_REORDER_DELAY + 1];
    const int delay = kr_sti(st)->avctx->has_b_frames;
    if (!kr_sti(st)->queued_packets)
        return;
    for (int64_t &v : pts_buffer)
        v = NX_NOPTS_VALUE;
    // From the head, the stream's packets are those of its own walk.
    StreamWalk w = walk_start(s, stream_index);
    // The stream's packet count is only right when starting at its first packet. From any other
    // entry the count is made effectively endless, and the walk ends when the search finds no
    // further packet.
    if (e != queue_head(s)) {
        w.left = INT_MAX;
        w.e = w.find(e);
    }
    for (; w.e; walk_next(&w)) {
        NXPacket *p = &w.e->pkt;
        if (p->pts != NX_NOPTS_VALUE && delay <= KR_MAX_REORDER_DELAY) {
            pts_buffer[0] = p->pts;
            bubble_pts(pts_buffer, delay);
            p->dts = kr_pick_dts_from_reorder_buffer(st, pts_buffer, p->dts);
        }
    }
}

// Here wanted is indexed by stream, and a nonzero entry asks for that stream. It must not be
// longer than the stream list, because the index is used on s->streams after being checked only
// against wanted.
void kr_rederive_queued_dts_of(NXFormatContext *s, const std::vector<uint8_t> &wanted)
{
    // One walk of the queue for all of them, each stream with its own
    // reorder buffer, as a walk a stream would do.
    constexpr size_t kRow = KR_MAX_REORDER_DELAY + 1;
    std::vector<int64_t> buffers(wanted.size() * kRow, NX_NOPTS_VALUE);
    for (KRPacketListEntry *e = queue_head(s); e; e = queue_next(s, e)) {
        NXPacket *p = &e->pkt;
        const int i = p->stream_index;
        if (i < 0 || static_cast<size_t>(i) >= wanted.size() || !wanted[i])
            continue;
        NXStream *st = s->streams[i];
        const int delay = kr_sti(st)->avctx->has_b_frames;
        if (p->pts != NX_NOPTS_VALUE && delay <= KR_MAX_REORDER_DELAY) {
            // Each stream owns one row of kRow slots, so stream 2 starts at 2 * kRow. Sharing a
            // row would mix the pts order of different streams.
            int64_t *pts_buffer = &buffers[static_cast<size_t>(i) * kRow];
            pts_buffer[0] = p->pts;
            bubble_pts(pts_buffer, delay);
            p->dts = kr_pick_dts_from_reorder_buffer(st, pts_buffer, p->dts);
        }
    }
}

// Moves a stream from relative to real time at its first real dts. If cur_dts is REL + 3000 and a
// packet arrives with dts 93000, first_dts becomes 90000 and a queued packet at REL moves to
// 90000. The pts parameter is a local copy and only serves the start time; the caller's packet is
// not shifted here.
void kr_anchor_initial_timestamps(NXFormatContext *s, int stream_index, int64_t dts,
                                  int64_t pts, NXPacket *pkt)
{
    NXStream *st = s->streams[stream_index];
    KRStreamInternal *sti = kr_sti(st);

    // Runs once per stream, and only with a real dts while cur_dts is still relative. The margin
    // of 2^31 ticks lets cur_dts sit somewhat below the base, and refuses a dts that would put the
    // start more than that far below zero.
    if (sti->first_dts != NX_NOPTS_VALUE || dts == NX_NOPTS_VALUE ||
        sti->cur_dts == NX_NOPTS_VALUE || sti->cur_dts < REL - (1LL << 31) ||
        dts < sti->cur_dts - REL - (1LL << 31) || kr_is_relative(dts))
        return;

    // first_dts must be computed before cur_dts is overwritten, since the elapsed time is read
    // from it.
    sti->first_dts = dts - (sti->cur_dts - REL);
    sti->cur_dts = dts;
    const int64_t shift = sti->first_dts - REL;

    if (kr_is_relative(pts))
        pts += shift;

    const bool audio_sr =
        st->codecpar->codec_type == NXMEDIA_TYPE_AUDIO && st->codecpar->sample_rate > 0;
    for (StreamWalk w = walk_start(s, stream_index); w.e; walk_next(&w)) {
        NXPacket *p = &w.e->pkt;
        if (kr_is_relative(p->pts))
            p->pts += shift;
        if (kr_is_relative(p->dts))
            p->dts += shift;
        // The first queued packet with a pts sets the start time. For audio, the samples to be
        // skipped are added, so the stream starts after them.
        if (st->start_time == NX_NOPTS_VALUE && p->pts != NX_NOPTS_VALUE) {
            st->start_time = p->pts;
            if (audio_sr)
                st->start_time = nx_sat_add64(st->start_time, skip_samples_in_tb(st));
        }
    }

    // Runs after the shift so that any missing dts is taken from real pts values.
    if (kr_reorder_depth_known(st))
        kr_rederive_queued_dts(s, stream_index, queue_head(s));

    // No queued packet supplied a start, so the current one does. A packet flagged for discard
    // counts only for audio.
    if (st->start_time == NX_NOPTS_VALUE) {
        if (st->codecpar->codec_type == NXMEDIA_TYPE_AUDIO || !(pkt->flags & NX_PKT_FLAG_DISCARD))
            st->start_time = pts;
        if (audio_sr && st->start_time != NX_NOPTS_VALUE)
            st->start_time = nx_sat_add64(st->start_time, skip_samples_in_tb(st));
    }
}

// Gives queued packets without times or durations a run of evenly spaced times. With first_dts
// 9000, a duration of 3000 and two untimed packets ahead of it, the start moves back to 3000 and
// the two receive 3000 and 6000. Without a first_dts the run starts at REL instead.
void kr_backfill_initial_durations(NXFormatContext *s, NXStream *st, int stream_index,
                                   int64_t duration)
{
    KRStreamInternal *sti = kr_sti(st);
    int64_t cur = REL;
    char b1[32], b2[32], b3[32];

    if (sti->first_dts != NX_NOPTS_VALUE) {
        if (sti->update_initial_durations_done)
            return;
        // Set before the checks below, so a queue that does not match is not tried again.
        sti->update_initial_durations_done = 1;
        cur = sti->first_dts;
        StreamWalk w = walk_start(s, stream_index);
        for (; w.e; walk_next(&w)) {
            NXPacket *p = &w.e->pkt;
            // Counts back one duration for each leading packet that has no pts, no dts and no
            // duration.
            if (p->pts != p->dts || p->dts != NX_NOPTS_VALUE || p->duration)
                break;
            cur -= duration;
        }
        KRPacketListEntry *e = w.e;
        // Counting back is only valid if the first packet with any information is the one
        // first_dts came from. Otherwise nothing is changed.
        if (e && e->pkt.dts != sti->first_dts) {
            nx_log(s, NX_LOG_DEBUG,
                   "first_dts %s not matching first dts %s (pts %s, duration %" PRId64
                   ") in the queue\n",
                   kr_ts_text(b1, sti->first_dts), kr_ts_text(b2, e->pkt.dts),
                   kr_ts_text(b3, e->pkt.pts), e->pkt.duration);
            return;
        }
        if (!e) {
            nx_log(s, NX_LOG_DEBUG, "first_dts %s but no packet with dts in the queue\n",
                   kr_ts_text(b1, sti->first_dts));
            return;
        }
        sti->first_dts = cur;
    } else if (sti->cur_dts != REL) {
        // Without a first dts, the run may only start while the stream has not advanced; otherwise
        // these times would overlap ones already given out.
        return;
    }

    StreamWalk w = walk_start(s, stream_index);
    for (; w.e; walk_next(&w)) {
        NXPacket *p = &w.e->pkt;
        int64_t end;
        // The first packet that has its own duration, times that do not fit the run, or an end
        // that would overflow stops the filling, so stated values are not overwritten.
        if ((p->pts == p->dts || p->pts == NX_NOPTS_VALUE) &&
            (p->dts == NX_NOPTS_VALUE || p->dts == sti->first_dts || p->dts == REL) &&
            !p->duration && !__builtin_add_overflow(cur, duration, &end)) {
            p->dts = cur;
            // With reordering the pts can differ from the dts, so it is left as it was.
            if (!sti->avctx->has_b_frames)
                p->pts = cur;
            p->duration = duration;
            cur = p->dts + p->duration;
        } else {
            break;
        }
    }
    // Only if every queued packet was filled does the next time follow directly from the end of
    // the run.
    if (!w.e)
        sti->cur_dts = cur;
}

// Gives one packet's duration in seconds as a fraction, or 0/0 if nothing usable is known. Video
// tries the stream's frame rates first, then a time base whose tick exceeds a millisecond (1/25
// qualifies, 1/90000 does not), then the codec's frame rate. Audio divides samples by sample rate.
void kr_packet_frame_duration(NXFormatContext *s, int *pnum, int *pden, NXStream *st,
                              NXCodecParserContext *pc, const NXPacket *pkt)
{
    KRStreamInternal *sti = kr_sti(st);
    NXCodecContext *avctx = sti->avctx;
    *pnum = 0;
    *pden = 0;
    switch (st->codecpar->codec_type) {
    case NXMEDIA_TYPE_VIDEO: {
        const NXRational r = st->r_frame_rate;
        if (r.num && r.den && (!pc || !avctx->framerate.num)) {
            *pnum = r.den;
            *pden = r.num;
        } else if (!(r.num && r.den) && (s->iformat->flags & NXFMT_NOTIMESTAMPS) &&
                   !avctx->framerate.num && st->avg_frame_rate.num && st->avg_frame_rate.den) {
            *pnum = st->avg_frame_rate.den;
            *pden = st->avg_frame_rate.num;
        } else if (static_cast<int64_t>(st->time_base.num) * 1000 > st->time_base.den) {
            *pnum = st->time_base.num;
            *pden = st->time_base.den;
        } else if (static_cast<int64_t>(avctx->framerate.den) * 1000 > avctx->framerate.num) {
            const NXCodecDescriptor *desc = nx_codec_descriptor_by_id(avctx->codec_id);
            const int fields = desc && (desc->props & NX_CODEC_PROP_FIELDS);
            // For codecs that code fields, the base unit is one field: 25 frames per second give
            // 1/50. A parser repeat value of 1 then doubles that to 1/25.
            nx_reduce(pnum, pden, avctx->framerate.den,
                      static_cast<int64_t>(avctx->framerate.num) * (fields ? 2 : 1), INT_MAX);
            const int repeat = kr_parser_repeat_pict(pc);
            if (pc && repeat) {
                int n = *pnum, d = *pden;
                nx_reduce(pnum, pden, static_cast<int64_t>(n) * (1 + repeat), d, INT_MAX);
            }
            // Only a parser can tell whether a packet holds one field or more, so without one the
            // duration stays unknown.
            if (!pc && fields)
                *pnum = *pden = 0;
        }
        break;
    }
    case NXMEDIA_TYPE_AUDIO: {
        int frame_size, sample_rate;
        if (sti->avctx_inited) {
            frame_size = nx_codec_audio_frame_duration(avctx, pkt->size);
            sample_rate = avctx->sample_rate;
        } else {
            frame_size = nx_frame_duration(st->codecpar, pkt->size);
            sample_rate = st->codecpar->sample_rate;
        }
        if (frame_size <= 0 || sample_rate <= 0)
            break;
        *pnum = frame_size;
        *pden = sample_rate;
        break;
    }
    default:
        break;
    }
}

// Repairs one packet in place. The order matters: doubtful dts values are dropped, a wrap between
// pts and dts is undone, the duration is settled, and only then are missing times filled in. Each
// step leaves state in the stream (cur_dts, last_IP_pts, the reorder buffer) that the next packet
// relies on, so packets must come in stream order.
void kr_compute_pkt_fields(NXFormatContext *s, NXStream *st, NXCodecParserContext *pc,
                           NXPacket *pkt, int64_t next_dts, int64_t next_pts)
{
    KRStreamInternal *sti = kr_sti(st);
    const bool onein_oneout = is_onein_oneout(st);
    char b1[32], b2[32], b3[32];

    if (s->flags & NXFMT_FLAG_NOFILLIN)
        return;

    if (st->codecpar->codec_type == NXMEDIA_TYPE_VIDEO && pkt->dts != NX_NOPTS_VALUE) {
        if (pkt->dts == pkt->pts && sti->last_dts_for_order_check != NX_NOPTS_VALUE) {
            if (sti->last_dts_for_order_check <= pkt->dts) {
                sti->dts_ordered++;
            } else {
                nx_log(s, sti->dts_misordered ? NX_LOG_DEBUG : NX_LOG_WARNING,
                       "DTS %" PRId64 " < %" PRId64 " out of order\n", pkt->dts,
                       sti->last_dts_for_order_check);
                sti->dts_misordered++;
            }
            if (sti->dts_ordered + sti->dts_misordered > 250) {
                // Halving both counts keeps their ratio and lets older evidence fade.
                sti->dts_ordered >>= 1;
                sti->dts_misordered >>= 1;
            }
        }
        sti->last_dts_for_order_check = pkt->dts;
        // Misordered dts values suggest that the field really holds pts. With one misordered
        // packet, 7 ordered ones still drop the dts (7 < 8) and 8 keep it. Only packets whose dts
        // equals their pts are affected, and the value was remembered above even if it is dropped
        // here.
        if (sti->dts_ordered < 8 * sti->dts_misordered && pkt->dts == pkt->pts)
            pkt->dts = NX_NOPTS_VALUE;
    }

    if ((s->flags & NXFMT_FLAG_IGNDTS) && pkt->pts != NX_NOPTS_VALUE)
        pkt->dts = NX_NOPTS_VALUE;

    const int pict_type = kr_parser_pict_type(pc);
    // This may raise the reorder depth from 0 to 1, so delay must be read after it.
    if (pc && pict_type == 3 && !sti->avctx->has_b_frames)
        sti->avctx->has_b_frames = 1;
    int delay = sti->avctx->has_b_frames;
    int presentation_delayed = delay && pc && pict_type != 3;

    const int bits = st->pts_wrap_bits;
    // A dts more than half a period ahead of the pts means that only one of them wrapped. With 33
    // bits, dts 8589934000 and pts 500, the dts becomes -592 if the stream is still relative or
    // far behind; otherwise the pts becomes 8589935092. The first dts test keeps the subtraction
    // from overflowing.
    if (pkt->pts != NX_NOPTS_VALUE && pkt->dts != NX_NOPTS_VALUE && bits <= 62 &&
        pkt->dts > INT64_MIN + (1LL << bits) && pkt->dts - (1LL << (bits - 1)) > pkt->pts) {
        if (kr_is_relative(sti->cur_dts) || pkt->dts - (1LL << (bits - 1)) > sti->cur_dts)
            pkt->dts -= 1LL << bits;
        else
            pkt->pts += 1LL << bits;
    }

    // A picture that is shown later than it is decoded cannot have equal times, so the dts is
    // dropped and derived again. Inputs with the two format names below keep theirs.
    if (delay == 1 && pkt->dts == pkt->pts && pkt->dts != NX_NOPTS_VALUE &&
        presentation_delayed) {
        nx_log(s, NX_LOG_DEBUG, "invalid dts/pts combination %" PRId64 "\n", pkt->dts);
        if (strcmp(s->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") &&
            strcmp(s->iformat->name, "flv"))
            pkt->dts = NX_NOPTS_VALUE;
    }

    // The duration as the packet states it, in ticks of the stream; made a
    // fraction of a second only where the next time needs one.
    const int stated_ticks = static_cast<int>(pkt->duration);
    bool in_ticks = true;
    NXRational duration = NXRational{0, 1};
    if (pkt->duration <= 0) {
        int num, den;
        kr_packet_frame_duration(s, &num, &den, st, pc, pkt);
        if (den && num) {
            in_ticks = false;
            duration = NXRational{num, den};
            // Rounds down to whole ticks: 1024/48000 s in a time base of 1/1000 gives 21 instead
            // of 21.33. The exact fraction is kept in duration, so the rounding error does not
            // build up in cur_dts.
            pkt->duration = nx_rescale_rnd(1, static_cast<int64_t>(num) * st->time_base.den,
                                           static_cast<int64_t>(den) * st->time_base.num,
                                           NX_ROUND_DOWN);
        }
    }

    // Earlier packets may have been queued before any duration was known; this one's is used for
    // them.
    if (pkt->duration > 0 && has_queued(s))
        kr_backfill_initial_durations(s, st, pkt->stream_index, pkt->duration);

    if (pc && sti->need_parsing == KR_STREAM_PARSE_TIMESTAMPS && pkt->size) {
        // Shifts the times in proportion to the parser's byte offset: offset 500 in a packet of
        // 1000 bytes lasting 3000 ticks adds 1500.
        int64_t offset = nx_rescale(kr_parser_offset(pc), pkt->duration, pkt->size);
        if (pkt->pts != NX_NOPTS_VALUE)
            pkt->pts += offset;
        if (pkt->dts != NX_NOPTS_VALUE)
            pkt->dts += offset;
    }

    if (pkt->pts != NX_NOPTS_VALUE && pkt->dts != NX_NOPTS_VALUE && pkt->pts > pkt->dts)
        presentation_delayed = 1;

    if (s->debug & NXFMT_DEBUG_TS)
        nx_log(s, NX_LOG_DEBUG,
               "IN delayed:%d pts:%s, dts:%s cur_dts:%s st:%d pc:%p duration:%" PRId64
               " delay:%d onein_oneout:%d\n",
               presentation_delayed, kr_ts_text(b1, pkt->pts), kr_ts_text(b2, pkt->dts),
               kr_ts_text(b3, sti->cur_dts), pkt->stream_index, static_cast<void *>(pc),
               pkt->duration, delay, onein_oneout);

    // The simple rules cover no reordering, or a depth of one with a parser to tell the picture
    // types apart. Other streams depend on the reorder buffer further down.
    if ((delay == 0 || (delay == 1 && pc)) && onein_oneout) {
        if (presentation_delayed) {
            // With a reorder depth of one, a delayed picture is decoded when the previous delayed
            // one is shown, so that one's pts serves as the dts.
            if (pkt->dts == NX_NOPTS_VALUE)
                pkt->dts = sti->last_IP_pts;
            kr_anchor_initial_timestamps(s, pkt->stream_index, pkt->dts, pkt->pts, pkt);
            if (pkt->dts == NX_NOPTS_VALUE)
                pkt->dts = sti->cur_dts;
            if (sti->last_IP_duration == 0 && static_cast<uint64_t>(pkt->duration) <= INT32_MAX)
                sti->last_IP_duration = static_cast<int>(pkt->duration);
            // Advances by the duration of the previous delayed packet, not of this one, which is
            // why last_IP_duration is replaced only afterwards.
            if (pkt->dts != NX_NOPTS_VALUE)
                sti->cur_dts = nx_sat_add64(pkt->dts, sti->last_IP_duration);
            // The unsigned expression tests that cur_dts and next_dts differ by at most 1:
            // differences of -1, 0 and 1 become 0, 1 and 2, and anything else is larger.
            if (pkt->dts != NX_NOPTS_VALUE && pkt->pts == NX_NOPTS_VALUE &&
                sti->last_IP_duration > 0 &&
                static_cast<uint64_t>(sti->cur_dts) - static_cast<uint64_t>(next_dts) + 1 <= 2 &&
                next_dts != next_pts && next_pts != NX_NOPTS_VALUE)
                pkt->pts = next_dts;
            if (static_cast<uint64_t>(pkt->duration) <= INT32_MAX)
                sti->last_IP_duration = static_cast<int>(pkt->duration);
            sti->last_IP_pts = pkt->pts;
        } else if (pkt->pts != NX_NOPTS_VALUE || pkt->dts != NX_NOPTS_VALUE ||
                   pkt->duration > 0) {
            if (pkt->pts == NX_NOPTS_VALUE)
                pkt->pts = pkt->dts;
            // Without delay the pts also serves as dts for anchoring. It must run before the
            // fallback to cur_dts, which it may move into real time.
            kr_anchor_initial_timestamps(s, pkt->stream_index, pkt->pts, pkt->pts, pkt);
            if (pkt->pts == NX_NOPTS_VALUE)
                pkt->pts = sti->cur_dts;
            pkt->dts = pkt->pts;
            if (pkt->pts != NX_NOPTS_VALUE)
                sti->cur_dts = next_dts_after(st->time_base, pkt->pts, in_ticks, stated_ticks, duration,
                                              sti->cur_dts);
        }
    }

    if (pkt->pts != NX_NOPTS_VALUE && delay <= KR_MAX_REORDER_DELAY) {
        // The buffer is fed even while the depth is unknown, so that it already holds the recent
        // pts values once picking is allowed.
        sti->pts_buffer[0] = pkt->pts;
        bubble_pts(sti->pts_buffer, delay);
        if (kr_reorder_depth_known(st))
            pkt->dts = kr_pick_dts_from_reorder_buffer(st, sti->pts_buffer, pkt->dts);
    }

    // These codecs may have received their dts only from the buffer just above, so they could not
    // be anchored earlier.
    if (!onein_oneout)
        kr_anchor_initial_timestamps(s, pkt->stream_index, pkt->dts, pkt->pts, pkt);
    // Only moves forward, so a late or lower dts does not pull the stream's clock back.
    if (pkt->dts > sti->cur_dts)
        sti->cur_dts = pkt->dts;

    if (s->debug & NXFMT_DEBUG_TS)
        nx_log(s, NX_LOG_DEBUG, "OUTdelayed:%d/%d pts:%s, dts:%s cur_dts:%s st:%d (%d)\n",
               presentation_delayed, delay, kr_ts_text(b1, pkt->pts), kr_ts_text(b2, pkt->dts),
               kr_ts_text(b3, sti->cur_dts), st->index, st->id);

    // Audio whose frames decode alone is key, whatever its writer flagged.
    if (!(pkt->flags & NX_PKT_FLAG_KEY) &&
        (st->codecpar->codec_type == NXMEDIA_TYPE_DATA || kr_is_intra_only(st->codecpar->codec_id) ||
         kr_audio_frame_stands_alone(st->codecpar, pkt->data, pkt->size)))
        pkt->flags |= NX_PKT_FLAG_KEY;
}
