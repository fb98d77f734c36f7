/*
 * Keeps several streams of frames or packets in step by holding an item back until its end time is
 * no later than the head of the slowest limiting stream. Sending puts an item in its stream's FIFO
 * and raises that stream's head timestamp; receiving compares the oldest item with the head of the
 * stream that queue_head points to. When a limiting stream finishes, finished_head marks the point
 * where the others must end as well. Streams have to be added before they are used, and a receive
 * that finds nothing may push lagging streams forward once too much is buffered.
 */
#include "krtools/sync_queue.h"

#include <climits>

#include "libnxcodec/packet.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/container_fifo.h"
#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/timestamp.h"

namespace {

const NXRational kMicroseconds = {1, 1000000};

bool is_frames(const SyncQueue *sq) { return sq->type == SYNC_QUEUE_FRAMES; }

// Items travel as untyped pointers, and the queue's type alone decides the cast here and in the
// helpers below. Passing a packet to a frame queue would read the wrong structure.
NXRational item_tb(const SyncQueue *sq, const void *item)
{
    return is_frames(sq) ? static_cast<const NXFrame *>(item)->time_base
                         : static_cast<const NXPacket *>(item)->time_base;
}

// Packets report 0, which keeps the sample counters at zero for packet queues.
int item_samples(const SyncQueue *sq, const void *item)
{
    return is_frames(sq) ? static_cast<const NXFrame *>(item)->nb_samples : 0;
}

// End timestamp of an item, or of its first nb_samples samples when
// nb_samples > 0 (audio frames only).
int64_t item_end(const SyncQueue *sq, const void *item, int nb_samples)
{
    if (!is_frames(sq)) {
        const NXPacket *pkt = static_cast<const NXPacket *>(item);
        return pkt->pts == NX_NOPTS_VALUE ? NX_NOPTS_VALUE : pkt->pts + pkt->duration;
    }
    const NXFrame *frame = static_cast<const NXFrame *>(item);
    if (frame->pts == NX_NOPTS_VALUE)
        return NX_NOPTS_VALUE;
    // Converts the sample count to the frame's time base. With pts 1000, 480 samples at 48000 Hz
    // and a time base of 1/1000, the end is 1010. A count of 0 uses the stored duration instead.
    if (nb_samples) {
        nx_assert0(frame->sample_rate > 0);
        return frame->pts + nx_rescale_q(nb_samples, NXRational{1, frame->sample_rate},
                                         frame->time_base);
    }
    return frame->pts + frame->duration;
}

void ts_text(char buf[NX_TS_MAX_STRING_SIZE], int64_t ts, NXRational tb)
{
    nx_ts_make_time_string(buf, ts, tb);
}

// Points queue_head at the limiting stream with the earliest head timestamp, which is the release
// limit for the whole queue.
void queue_head_update(SyncQueue *sq)
{
    // No head is chosen until all limiting streams have a timestamp; choosing earlier could
    // release items beyond a stream that has yet to report.
    if (sq->queue_head < 0) {
        for (unsigned i = 0; i < sq->nb_streams; i++) {
            const SyncQueueStream *st = &sq->streams[i];
            if (st->is_limiting && st->head_ts == NX_NOPTS_VALUE)
                return;
        }
        for (unsigned i = 0; i < sq->nb_streams; i++) {
            if (sq->streams[i].is_limiting) {
                sq->queue_head = i;
                break;
            }
        }
        // Still negative when no stream is limiting, so there is nothing to compare.
        if (sq->queue_head < 0)
            return;
    }
    // The comparison is strict, so on a tie the current head stays. Time bases are passed along
    // because the raw numbers of two streams aren't comparable.
    for (unsigned i = 0; i < sq->nb_streams; i++) {
        const SyncQueueStream *st = &sq->streams[i];
        const SyncQueueStream *head = &sq->streams[sq->queue_head];
        if (st->is_limiting && st->head_ts != NX_NOPTS_VALUE &&
            nx_compare_ts(st->head_ts, st->tb, head->head_ts, head->tb) < 0)
            sq->queue_head = i;
    }
}

// Marks a stream as done and ends the streams that have already reached the same point. It can run
// again for a stream that is done; the flags stay set and the message is logged once.
void finish_stream(SyncQueue *sq, unsigned idx)
{
    SyncQueueStream *st = &sq->streams[idx];
    char buf[NX_TS_MAX_STRING_SIZE];

    if (!st->done) {
        ts_text(buf, st->head_ts, st->tb);
        nx_log(sq->log_ctx, NX_LOG_DEBUG, "sq: finish %u; head ts %s\n", idx, buf);
    }
    st->done = 1;

    // finished_head keeps the earliest end among finished limiting streams. One that finishes
    // later with a higher head leaves it unchanged.
    if (st->is_limiting && st->head_ts != NX_NOPTS_VALUE) {
        if (sq->finished_head < 0 ||
            nx_compare_ts(st->head_ts, st->tb, sq->streams[sq->finished_head].head_ts,
                          sq->streams[sq->finished_head].tb) < 0)
            sq->finished_head = idx;

        // Nothing ending after the earliest finished limiting stream is
        // released, so streams already past it are done too.
        const SyncQueueStream *fh = &sq->streams[sq->finished_head];
        // A head equal to the finished one counts as reached. With the finished stream at 2 s,
        // another at 3 s or exactly 2 s is closed, while one at 1 s stays open until raise_head
        // brings it there.
        for (unsigned i = 0; i < sq->nb_streams; i++) {
            SyncQueueStream *other = &sq->streams[i];
            if (other == fh || other->head_ts == NX_NOPTS_VALUE ||
                nx_compare_ts(fh->head_ts, fh->tb, other->head_ts, other->tb) > 0)
                continue;
            if (!other->done) {
                ts_text(buf, other->head_ts, other->tb);
                nx_log(sq->log_ctx, NX_LOG_DEBUG, "sq: finish secondary %u; head ts %s\n", i,
                       buf);
            }
            other->done = 1;
        }
    }

    // The queue as a whole is done once no open stream remains; receiving then reports the end
    // even if items beyond the limit are still in a FIFO.
    for (unsigned i = 0; i < sq->nb_streams; i++)
        if (!sq->streams[i].done)
            return;
    if (!sq->all_done)
        nx_log(sq->log_ctx, NX_LOG_DEBUG, "sq: finish queue\n");
    sq->all_done = 1;
}

// Moves a stream's head forward and never back: a missing timestamp, or one not above the current
// head, is ignored. Both sending and the overflow heartbeat go through here, so the finish and
// queue head checks apply to both.
void raise_head(SyncQueue *sq, unsigned idx, int64_t ts)
{
    SyncQueueStream *st = &sq->streams[idx];
    if (ts == NX_NOPTS_VALUE || (st->head_ts != NX_NOPTS_VALUE && ts <= st->head_ts))
        return;
    st->head_ts = ts;

    // It has passed a stream that already ended.
    if (sq->finished_head >= 0) {
        const SyncQueueStream *fh = &sq->streams[sq->finished_head];
        if (nx_compare_ts(fh->head_ts, fh->tb, ts, st->tb) <= 0)
            finish_stream(sq, idx);
    }

    // Heads only rise here, so moving a stream that isn't the current minimum can't change which
    // one is lowest. The search is needed only when the head itself moved or none was chosen yet.
    if (st->is_limiting && (sq->queue_head < 0 || sq->queue_head == (int)idx))
        queue_head_update(sq);
}

// Switches the stream to a new time base and converts the head so that it marks the same moment: 2
// in 1/1 becomes 2000 in 1/1000.
void tb_update(SyncQueueStream *st, NXRational tb)
{
    nx_assert0(tb.num > 0 && tb.den > 0);
    if (tb.num == st->tb.num && tb.den == st->tb.den)
        return;
    if (st->head_ts != NX_NOPTS_VALUE)
        st->head_ts = nx_rescale_q(st->head_ts, st->tb, tb);
    st->tb = tb;
}

NXSampleFormat sample_fmt(const NXFrame *f) { return static_cast<NXSampleFormat>(f->format); }

// Checks the first plane's address and line size against the alignment, and requires the line size
// to be at least one full unit. With a mask of 63, a line size of 3840 passes (60 times 64) and
// 400 fails. While the mask is 0 the alignment is 1, so any address fits.
bool frame_aligned(const SyncQueue *sq, const NXFrame *f)
{
    const uintptr_t align = sq->align_mask + 1;
    return !(reinterpret_cast<uintptr_t>(f->data[0]) % align) && !(f->linesize[0] % align) &&
           static_cast<uintptr_t>(f->linesize[0]) > sq->align_mask;
}

// Drops the first k samples of an audio frame without copying.
void split_audio(NXFrame *f, int k)
{
    const int bps = nx_get_bytes_per_sample(sample_fmt(f));
    nx_assert0(bps > 0);
    // At least one sample has to remain; a frame that is used up is drained from the FIFO by the
    // caller instead.
    nx_assert0(k < f->nb_samples);
    const bool planar = nx_sample_fmt_is_planar(sample_fmt(f));
    const int planes = planar ? f->ch_layout.nb_channels : 1;
    // Planar audio moves each plane by its own samples, packed audio moves one plane by all
    // channels. For 16-bit stereo and k = 100 that is 200 bytes in each of two planes, or 400
    // bytes in one.
    const int shift = planar ? bps * k : bps * k * f->ch_layout.nb_channels;

    for (int i = 0; i < planes; i++) {
        f->extended_data[i] += shift;
        // When extended_data is a separate array, the copies of the pointers in data must move
        // too. When both are the same array, this would shift them twice.
        if (f->extended_data != f->data && i < NX_NUM_DATA_POINTERS)
            f->data[i] += shift;
    }
    f->linesize[0] -= shift;
    f->nb_samples -= k;
    const NXRational sr_tb = {1, f->sample_rate};
    // Duration is recomputed from what is left, and pts moves by what was dropped. Dropping 480 of
    // 1024 samples at 48000 Hz with a 1/48000 time base leaves 544 and adds 480 to pts.
    f->duration = nx_rescale_q(f->nb_samples, sr_tb, f->time_base);
    f->pts += nx_rescale_q(k, sr_tb, f->time_base);
}

// Builds a frame of exactly n samples from the stream's queued frames.
int receive_samples(SyncQueue *sq, SyncQueueStream *st, NXFrame *dst, int n)
{
    NXFrame *src;
    // The caller must have made sure that the FIFO holds a frame and that n doesn't exceed
    // samples_queued; otherwise the assertions on peek fail.
    int ret = nx_container_fifo_peek(st->fifo, reinterpret_cast<void **>(&src), 0);
    nx_assert0(ret >= 0);

    // A longer, aligned frame is shared rather than copied: dst takes a reference and the queued
    // frame is trimmed. The reference has to come first, since split_audio moves the source's
    // pointers past the samples dst needs.
    if (src->nb_samples > n && frame_aligned(sq, src)) {
        ret = nx_frame_ref(dst, src);
        if (ret < 0)
            return ret;
        dst->nb_samples = n;
        split_audio(src, n);
    } else {
        // Otherwise the samples are gathered in a new buffer. Errors up to this point leave the
        // FIFO and counters as they were, and dst is emptied.
        dst->format = src->format;
        dst->nb_samples = n;
        ret = nx_channel_layout_copy(&dst->ch_layout, &src->ch_layout);
        if (ret >= 0)
            ret = nx_frame_get_buffer(dst, 0);
        if (ret >= 0)
            ret = nx_frame_copy_props(dst, src);
        if (ret < 0) {
            nx_frame_unref(dst);
            return ret;
        }
        dst->nb_samples = n;

        int filled = 0;
        // The front frame is peeked again on each turn because draining replaces it. For n = 1024
        // and two queued frames of 600, the first gives 600 and is drained, the second gives 424
        // and keeps 176. A count equal to the frame's size goes to drain, which keeps
        // split_audio's precondition.
        while (filled < n) {
            ret = nx_container_fifo_peek(st->fifo, reinterpret_cast<void **>(&src), 0);
            nx_assert0(ret >= 0);
            const int count = NXMIN(n - filled, src->nb_samples);
            nx_samples_copy(dst->extended_data, src->extended_data, filled, 0, count,
                            src->ch_layout.nb_channels, sample_fmt(src));
            filled += count;
            if (count == src->nb_samples)
                nx_container_fifo_drain(st->fifo, 1);
            else
                split_audio(src, count);
        }
    }

    // Done after both branches, so the counter drops by exactly what was handed out. The duration
    // uses the sample rate and time base that dst took over from the source.
    st->samples_queued -= n;
    dst->duration = nx_rescale_q(n, NXRational{1, dst->sample_rate}, dst->time_base);
    return 0;
}

// Tries to release one item from a single stream. Returns the stream's index on success, end of
// file when nothing more will come from it, or EAGAIN when it has to wait.
int receive_for_stream(SyncQueue *sq, unsigned idx, void *item)
{
    SyncQueueStream *st = &sq->streams[idx];
    int n = st->fixed_frame_size;
    // A finished stream may give a short last frame: with a size of 1024 and 300 samples left, n
    // becomes 300. An open stream waits until the full size is there.
    if (st->done && (uint64_t)n > st->samples_queued)
        n = static_cast<int>(st->samples_queued);

    void *peek;
    if (nx_container_fifo_peek(st->fifo, &peek, 0) >= 0 &&
        (st->done || st->samples_queued >= (uint64_t)n)) {
        // Measures the end of the n samples about to be handed out, not of the front frame, so a
        // long queued frame can be released in parts.
        const int64_t ts = item_end(sq, peek, n);
        const SyncQueueStream *head = sq->queue_head >= 0 ? &sq->streams[sq->queue_head] : nullptr;
        // Items without a timestamp and queues without limiting streams aren't held back. With
        // limiting streams but no queue head yet, the null head keeps the item waiting.
        if (ts == NX_NOPTS_VALUE || !sq->have_limiting ||
            (head && nx_compare_ts(ts, st->tb, head->head_ts, head->tb) <= 0)) {
            int ret;
            // The item passes through whole if no frame size is set, or if it already has the
            // right size and alignment. Anything else is cut or joined by receive_samples.
            if (!n || (n == item_samples(sq, peek) &&
                       frame_aligned(sq, static_cast<NXFrame *>(peek)))) {
                // The sample count is read from the peeked item before the read takes it out of
                // the FIFO.
                st->samples_queued -= item_samples(sq, peek);
                ret = nx_container_fifo_read(st->fifo, item, 0);
            } else {
                ret = receive_samples(sq, st, static_cast<NXFrame *>(item), n);
            }
            if (ret < 0)
                return ret;

            char b1[NX_TS_MAX_STRING_SIZE], b2[NX_TS_MAX_STRING_SIZE] = "N/A";
            ts_text(b1, ts, st->tb);
            if (head)
                ts_text(b2, head->head_ts, head->tb);
            nx_log(sq->log_ctx, NX_LOG_DEBUG, "sq: receive %u ts %s queue head %d ts %s\n", idx,
                   b1, sq->queue_head, b2);
            return idx;
        }
    }

    // A done stream that still holds items returns EAGAIN, as the queue head may yet rise far
    // enough to release them; once the whole queue is done it can't, and the answer is end of
    // file.
    return (sq->all_done || (st->done && !nx_container_fifo_can_read(st->fifo)))
               ? NXERROR_EOF
               : NXERROR(EAGAIN);
}

// A negative index tries the streams in index order and returns the first item or real error. End
// of file is reported only when all streams report it; a single waiting one turns the result into
// EAGAIN.
int receive_internal(SyncQueue *sq, int stream_idx, void *item)
{
    if (stream_idx >= 0)
        return receive_for_stream(sq, stream_idx, item);

    int nb_eof = 0;
    for (unsigned i = 0; i < sq->nb_streams; i++) {
        int ret = receive_for_stream(sq, i, item);
        if (ret == NXERROR_EOF)
            nb_eof++;
        else if (ret != NXERROR(EAGAIN))
            return ret;
    }
    return nb_eof == (int)sq->nb_streams ? NXERROR_EOF : NXERROR(EAGAIN);
}

// A lagging stream has held everything back for too long: give the others
// a timestamp just past the reference stream's tail so that it can flow.
bool overflow_heartbeat(SyncQueue *sq, int stream_idx)
{
    // The reference is the requested stream, or the one with the latest head if any stream will
    // do.
    int ref = stream_idx;
    if (ref < 0) {
        for (unsigned i = 0; i < sq->nb_streams; i++) {
            const SyncQueueStream *st = &sq->streams[i];
            if (st->head_ts == NX_NOPTS_VALUE)
                continue;
            if (ref < 0 || nx_compare_ts(st->head_ts, st->tb, sq->streams[ref].head_ts,
                                         sq->streams[ref].tb) > 0)
                ref = i;
        }
    }
    if (ref < 0)
        return false;
    const SyncQueueStream *st = &sq->streams[ref];
    if (st->head_ts == NX_NOPTS_VALUE)
        return false;

    // Takes the end of the oldest queued item that has a timestamp. If there is none, nothing is
    // being held back that could be measured, and the heartbeat is skipped.
    int64_t tail = NX_NOPTS_VALUE;
    void *peek;
    for (size_t off = 0; nx_container_fifo_peek(st->fifo, &peek, off) >= 0; off++) {
        tail = item_end(sq, peek, 0);
        if (tail != NX_NOPTS_VALUE)
            break;
    }
    // Compares the buffered span with the limit in microseconds. In a 1/1000 time base, a tail of
    // 40 and a head of 10040 span 10000000, which reaches a limit of that size and lets the
    // heartbeat go on.
    if (tail == NX_NOPTS_VALUE || tail >= st->head_ts ||
        nx_rescale_q(st->head_ts - tail, st->tb, kMicroseconds) < sq->max_buffer_us)
        return false;

    const int64_t t = tail + 1;
    for (unsigned i = 0; i < sq->nb_streams; i++) {
        SyncQueueStream *other = &sq->streams[i];
        if ((int)i == ref || other->done)
            continue;
        // Streams already at or beyond the new timestamp aren't the ones holding things up.
        if (other->head_ts != NX_NOPTS_VALUE &&
            nx_compare_ts(other->head_ts, other->tb, t, st->tb) >= 0)
            continue;
        int64_t new_head = nx_rescale_q(t, st->tb, other->tb);
        // Rounding to a coarser time base can land on the current head, which raise_head would
        // ignore. From 41 in 1/1000 to 1/25 the result is 1; if the head is already 1, this makes
        // it 2.
        if (other->head_ts != NX_NOPTS_VALUE && other->head_ts + 1 > new_head)
            new_head = other->head_ts + 1;
        char b1[NX_TS_MAX_STRING_SIZE], b2[NX_TS_MAX_STRING_SIZE];
        ts_text(b1, other->head_ts, other->tb);
        ts_text(b2, new_head, other->tb);
        nx_log(sq->log_ctx, NX_LOG_DEBUG, "sq: %u overflow heardbeat %s -> %s\n", i, b1, b2);
        raise_head(sq, i, new_head);
    }
    return true;
}

}  // namespace

// Memory starts zeroed, so there are no streams and no alignment demand yet. The two head indexes
// need -1 because 0 is a valid stream. Returns null when out of memory.
SyncQueue *sync_queue_alloc(int type, int64_t buffer_duration_us, void *log_ctx)
{
    SyncQueue *sq = static_cast<SyncQueue *>(nx_mallocz(sizeof(*sq)));
    if (!sq)
        return nullptr;
    sq->type = type;
    sq->log_ctx = log_ctx;
    sq->queue_head = -1;
    sq->finished_head = -1;
    sq->max_buffer_us = buffer_duration_us;
    return sq;
}

// Frees the FIFOs before the array that holds their pointers, then clears the caller's pointer. A
// null queue is accepted, but psq itself must be valid.
void sync_queue_free(SyncQueue **psq)
{
    SyncQueue *sq = *psq;
    if (!sq)
        return;
    for (unsigned i = 0; i < sq->nb_streams; i++)
        nx_container_fifo_free(&sq->streams[i].fifo);
    nx_freep(&sq->streams);
    nx_freep(psq);
}

// Returns the new stream's index, which the other calls take. Growing the array may move it, so
// pointers to streams must not be kept across this call.
int sync_queue_add_stream(SyncQueue *sq, int limiting)
{
    if (sq->nb_streams >= INT_MAX / sizeof(*sq->streams))
        return NXERROR(ENOMEM);
    SyncQueueStream *tmp = static_cast<SyncQueueStream *>(
        nx_realloc_array(sq->streams, sq->nb_streams + 1, sizeof(*sq->streams)));
    if (!tmp)
        return NXERROR(ENOMEM);
    // Stored at once because the old block may be gone after the reallocation, even if the FIFO
    // allocation below fails. The stream count rises last, so a failed slot isn't counted and gets
    // reused.
    sq->streams = tmp;

    SyncQueueStream *st = &sq->streams[sq->nb_streams];
    *st = SyncQueueStream{};
    st->fifo = is_frames(sq) ? nx_container_fifo_alloc_frame(0) : nx_packet_fifo_alloc(0);
    if (!st->fifo)
        return NXERROR(ENOMEM);
    // A placeholder; the first item sent replaces it through tb_update. With no timestamp the
    // stream has no head, and the maximum frame count means no limit.
    st->tb = NXRational{1, 1};
    st->head_ts = NX_NOPTS_VALUE;
    st->frames_max = UINT64_MAX;
    st->is_limiting = limiting;
    sq->have_limiting |= limiting;
    return sq->nb_streams++;
}

// Applies to frames already sent as well: if the count has been reached, the stream finishes right
// away, so a limit of 0 closes it before its first item.
void sync_queue_limit_stream_frames(SyncQueue *sq, unsigned int stream_idx, uint64_t max_frames)
{
    nx_assert0(stream_idx < sq->nb_streams);
    SyncQueueStream *st = &sq->streams[stream_idx];
    st->frames_max = max_frames;
    if (st->frames_in >= st->frames_max)
        finish_stream(sq, stream_idx);
}

// Makes receiving return audio frames of this many samples, apart from a shorter last one. The
// alignment mask is shared by the whole queue; an alignment of 64 gives 63.
void sync_queue_set_frame_size(SyncQueue *sq, unsigned int stream_idx, int frame_size)
{
    nx_assert0(stream_idx < sq->nb_streams);
    nx_assert0(is_frames(sq));
    sq->streams[stream_idx].fixed_frame_size = frame_size;
    sq->align_mask = nx_cpu_max_align() - 1;
}

// A null item ends the stream. A stream that is done refuses further items with end of file,
// without touching the item.
int sync_queue_send(SyncQueue *sq, unsigned int stream_idx, void *item)
{
    nx_assert0(stream_idx < sq->nb_streams);
    SyncQueueStream *st = &sq->streams[stream_idx];

    if (!item) {
        nx_log(sq->log_ctx, NX_LOG_DEBUG, "sq: %u EOF\n", stream_idx);
        finish_stream(sq, stream_idx);
        return 0;
    }
    if (st->done)
        return NXERROR_EOF;

    // Has to run before the head is raised, since the item's end timestamp is in the item's own
    // time base.
    tb_update(st, item_tb(sq, item));

    if (is_frames(sq)) {
        NXFrame *frame = static_cast<NXFrame *>(item);
        if (frame->nb_samples) {
            nx_assert0(frame->sample_rate > 0);
            // Derives the duration from the sample count, overriding what the frame carried, so
            // that end timestamps follow the audio actually present.
            frame->duration = nx_rescale_q(frame->nb_samples, NXRational{1, frame->sample_rate},
                                           frame->time_base);
        }
    }
    // Both values are read before the write, so nothing below depends on what the FIFO leaves in
    // the item.
    const int64_t ts = item_end(sq, item, 0);
    const int nb_samples = item_samples(sq, item);

    char buf[NX_TS_MAX_STRING_SIZE];
    ts_text(buf, ts, st->tb);
    nx_log(sq->log_ctx, NX_LOG_DEBUG, "sq: send %u ts %s\n", stream_idx, buf);

    int ret = nx_container_fifo_write(st->fifo, item, 0);
    if (ret < 0)
        return ret;

    // Reached only after a successful write; a failed one changes neither the head nor the
    // counters.
    raise_head(sq, stream_idx, ts);

    st->samples_queued += nb_samples;
    st->samples_in += nb_samples;
    // With a fixed size, the limit counts output frames rather than sent ones: 2500 samples at a
    // size of 1024 count as 2.
    if (st->fixed_frame_size)
        st->frames_in = st->samples_in / st->fixed_frame_size;
    else
        st->frames_in++;
    if (st->frames_in >= st->frames_max) {
        nx_log(sq->log_ctx, NX_LOG_DEBUG, "sq: %u frames_max %lu reached\n", stream_idx,
               (unsigned long)st->frames_max);
        finish_stream(sq, stream_idx);
    }
    return 0;
}

// Returns the index of the stream the item came from, or a negative error. The heartbeat is tried
// once per call, so a retry that still finds nothing returns EAGAIN and the caller has to send
// more.
int sync_queue_receive(SyncQueue *sq, int stream_idx, void *item)
{
    nx_assert0(stream_idx < 0 || (unsigned)stream_idx < sq->nb_streams);
    int ret = receive_internal(sq, stream_idx, item);
    if (ret == NXERROR(EAGAIN) && overflow_heartbeat(sq, stream_idx))
        ret = receive_internal(sq, stream_idx, item);
    return ret;
}

// True once the stream accepts no more input and its FIFO is empty; a finished stream with items
// still held back isn't drained.
int sync_queue_stream_drained(const SyncQueue *sq, unsigned int stream_idx)
{
    nx_assert0(stream_idx < sq->nb_streams);
    const SyncQueueStream *st = &sq->streams[stream_idx];
    return st->done && !nx_container_fifo_can_read(st->fifo);
}
