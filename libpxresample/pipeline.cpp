// The conversion pipeline: input conversion, rematrixing and resampling in
// the order the rates and channel counts favour, dither, output conversion;
// buffering of what cannot be produced yet, flushing, dropping and
// injecting samples, and timestamp drift compensation.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/mathematics.h"
#include "libpxresample/pxresample.h"
#include "libpxresample/pxresample_internal.h"
#include "libpxresample/rematrix.h"

namespace {

// Upper bound on one block of dropped output or injected silence, so drop_buf and silence_buf do
// not grow with the request: 40000 samples of silence go in as 16384, 16384 and 7232.
constexpr int kChunk = 16384;
// Inserted silence waits in the pending input until output is read: one
// timestamp fills at most this many seconds of a gap, and the timestamps
// after it (still late by the rest) fill the rest as output drains, so a
// far-off timestamp cannot make the resampler buffer gigabytes at once.
constexpr int kMaxSilenceSeconds = 10;

// Moves `count` samples that start at sample `from` to the start.
void move_to_start(PXAudioBuffer *a, int from, int count)
{
    // Source and destination may overlap, hence memmove. Interleaved data sits in plane 0 alone,
    // so its unit is a frame of ch_count * bps bytes. Resetting pending_index is left to the
    // caller.
    if (a->planar) {
        for (int ch = 0; ch < a->ch_count; ch++)
            std::memmove(a->planes[ch], a->planes[ch] + size_t(from) * size_t(a->bps),
                         size_t(count) * size_t(a->bps));
    } else {
        const size_t frame = size_t(a->ch_count) * size_t(a->bps);
        std::memmove(a->planes[0], a->planes[0] + size_t(from) * frame, size_t(count) * frame);
    }
}

// Room for `incoming` more samples after the pending ones: the pending
// samples move to the start when that suffices, else the buffer grows.
int make_pending_room(PXResampler *s, int incoming)
{
    const int size = s->pending_index + s->pending_count + incoming;
    // Moving is chosen when old and new samples together fit below pending_index. With capacity
    // 1000, index 700, 100 pending and 300 incoming, the end would be 1100, but 400 samples fit
    // below 700, so nothing is allocated. With index 300 and 600 pending, the buffer grows
    // instead.
    if (size > s->pending.count && s->pending_count + incoming <= s->pending_index) {
        move_to_start(&s->pending, s->pending_index, s->pending_count);
        s->pending_index = 0;
        return 0;
    }
    // A positive result means the buffer was reallocated, not that something failed, so callers
    // test for a negative value.
    return pxr_buffer_realloc(&s->pending, size);
}

// Appends `count` samples of `in` after the last pending sample.
void append_pending(PXResampler *s, const PXAudioBuffer *in, int count)
{
    PXAudioBuffer tail = s->pending;
    // `tail` is a view whose planes start just past the last pending sample, so the copy lands in
    // `pending` itself. Capacity is not checked here: make_pending_room must have run for at least
    // `count` samples.
    pxr_buffer_offset(&tail, &s->pending, s->pending_index + s->pending_count);
    pxr_buffer_copy(&tail, in, count);
    s->pending_count += count;
}

// Adds with saturation, for integer dither near full scale.
void add_s32_sat(uint8_t *out, const uint8_t *a, const uint8_t *b, int len)
{
    auto *o = reinterpret_cast<int32_t *>(out);
    const auto *x = reinterpret_cast<const int32_t *>(a);
    const auto *y = reinterpret_cast<const int32_t *>(b);
    // The sum is taken in 64 bits and then clamped: 2147483647 + 5 stays 2147483647 instead of
    // overflowing. `len` counts samples, not bytes.
    for (int i = 0; i < len; i++)
        o[i] = int32_t(std::clamp<int64_t>(int64_t(x[i]) + y[i], INT32_MIN, INT32_MAX));
}

// Adds noise to `pre` (or shapes it) into the dither's scratch buffer,
// which becomes the source of the output conversion. Writing to scratch
// rather than in place keeps the caller's input intact when stage planes
// point into it.
int dither_step(PXResampler *s, const PXAudioBuffer *pre, int out_count, PXAudioBuffer **source)
{
    PXDither *d = &s->dither;
    // The floor of 65536 samples lets many short calls share one block of noise without
    // reallocating.
    const int n = std::max(out_count, 65536);
    int ret = pxr_buffer_realloc(&d->scratch, n);
    if (ret < 0)
        return ret;
    ret = pxr_buffer_realloc(&d->noise, n);
    if (ret < 0)
        return ret;
    // Noise is generated after a reallocation and otherwise reused from earlier calls. The seed
    // depends on the channel number alone (3141592 for channel 0), so it does not vary between
    // runs.
    if (ret > 0) {
        for (int ch = 0; ch < d->noise.ch_count; ch++) {
            const uint64_t seed = (3141592ull + 12345678913579ull * uint64_t(ch)) % 2718281828ull;
            ret = pxr_dither_gen_noise(s, d->noise.planes[ch], d->noise.count, unsigned(seed),
                                       NXSampleFormat(d->noise.fmt));
            if (ret < 0)
                return ret;
        }
    }
    // The noise is read as a ring without splitting a call across its end. At offset 60000 of
    // 65536, a call for 10000 samples starts again at 0. It then fits, because the buffer was
    // sized for at least out_count.
    if (d->noise_offset + out_count > d->noise.count)
        d->noise_offset = 0;

    PXAudioBuffer *dst = &d->scratch;
    if (d->method < PXR_DITHER_NS) {
        const ptrdiff_t noff = ptrdiff_t(d->noise_offset) * d->noise.bps;
        // The SIMD kernel gets a multiple of 16 samples and the scalar code below does the rest:
        // 1000 samples split into 992 and 8. `off` is that split point in bytes, 1984 for 16-bit
        // samples.
        const int len1 = s->mix_two_simd ? out_count & ~15 : 0;
        const ptrdiff_t off = ptrdiff_t(len1) * pre->bps;
        for (int ch = 0; ch < pre->ch_count; ch++) {
            uint8_t *o = dst->planes[ch];
            const uint8_t *a = pre->planes[ch];
            const uint8_t *b = d->noise.planes[ch] + noff;
            // 32-bit samples bypass both mix kernels, so the saturating add covers the whole
            // count, tail included.
            if (s->internal_fmt == NX_SAMPLE_FMT_S32P) {
                add_s32_sat(o, a, b, out_count);
                continue;
            }
            if (len1)
                s->mix_two_simd(o, a, b, s->simd_coeff_one, 0, 0, len1);
            if (out_count > len1) {
                // The SIMD kernel saturates; so must the tail.
                if (s->internal_fmt == NX_SAMPLE_FMT_S16P)
                    pxr_mix_2_1_s16_clip(o + off, a + off, b + off, s->coeff_one, 0, 0,
                                         out_count - len1);
                else
                    s->mix_two(o + off, a + off, b + off, s->coeff_one, 0, 0, out_count - len1);
            }
        }
    } else {
        switch (s->internal_fmt) {
        case NX_SAMPLE_FMT_S16P: pxr_noise_shaping_s16p(s, dst, pre, &d->noise, out_count); break;
        case NX_SAMPLE_FMT_S32P: pxr_noise_shaping_s32p(s, dst, pre, &d->noise, out_count); break;
        case NX_SAMPLE_FMT_FLTP: pxr_noise_shaping_fltp(s, dst, pre, &d->noise, out_count); break;
        default: pxr_noise_shaping_dblp(s, dst, pre, &d->noise, out_count); break;
        }
    }
    // The next call continues in the noise where this one stopped, rather than repeating the same
    // stretch.
    d->noise_offset += out_count;
    *source = dst;
    return 0;
}

int resample_stage(PXResampler *s, PXAudioBuffer *out, int out_count, PXAudioBuffer *in,
                   int in_count)
{
    // Copies of the buffer descriptions, so stepping through input and output leaves the caller's
    // plane pointers unchanged.
    PXAudioBuffer outv = *out, inv = *in;
    const PXResampleEngineOps *ops = s->engine_ops;
    // Samples held back from a direct pass over `in`. They go through `pending` instead, and a
    // last round with this set to 0 lets the engine have them.
    int padless = 7;
    int total = 0;
    int consumed = 0;

    // INT_MAX ends the call without output and a negative value is an error. Another nonzero value
    // is the number of samples of `in` already dealt with, so the view steps past them. From then
    // on `border` counts how many samples at the end of `pending` also lie directly before `inv`
    // in the caller's buffer.
    int border = ops->mirror_initial_history(s->resample, &s->pending, &inv, in_count,
                                             &s->pending_index, &s->pending_count);
    if (border == INT_MAX)
        return 0;
    if (border < 0)
        return border;
    if (border) {
        pxr_buffer_offset(&inv, &inv, border);
        in_count -= border;
        s->input_limited = 0;
    }

    for (;;) {
        // Older samples must go first to keep the order. input_limited says that the engine
        // already ran out of input on what is pending, so it is not tried again until samples are
        // added or a flush starts.
        if (!s->input_limited && s->pending_count > 0) {
            PXAudioBuffer tmp = s->pending;
            pxr_buffer_offset(&tmp, &s->pending, s->pending_index);
            const int r = ops->resample_channels(s->resample, &outv, out_count, &tmp,
                                                 s->pending_count, &consumed);
            out_count -= r;
            total += r;
            pxr_buffer_offset(&outv, &outv, r);
            s->pending_count -= consumed;
            s->pending_index += consumed;
            if (!in_count)
                break;
            // Stepping `inv` back lets the engine read these samples from the caller's buffer,
            // without copying the rest of the input. If 22 samples were appended and 20 are left,
            // `inv` moves back 20, in_count grows by 20 and `pending` is emptied.
            if (s->pending_count <= border) {
                // What is left of `pending` is this call's own input.
                pxr_buffer_offset(&inv, &inv, -s->pending_count);
                in_count += s->pending_count;
                s->pending_count = 0;
                s->pending_index = 0;
                border = 0;
            }
        }

        // Direct pass over the caller's samples, allowed when nothing older is waiting. After a
        // flush it runs even with in_count 0, so the engine can still deliver what remains; the
        // max keeps the count from going negative.
        if ((s->flushed || in_count > padless) && !s->pending_count) {
            s->pending_index = 0;
            const int r = ops->resample_channels(s->resample, &outv, out_count, &inv,
                                                 std::max(in_count - padless, 0), &consumed);
            out_count -= r;
            total += r;
            pxr_buffer_offset(&outv, &outv, r);
            in_count -= consumed;
            pxr_buffer_offset(&inv, &inv, consumed);
        }

        const int ret = make_pending_room(s, in_count);
        if (ret < 0)
            return ret;

        if (in_count) {
            int k = in_count;
            // Only a short stretch is copied while old samples are in the way: with 20 pending and
            // 1000 new, 22 are appended. That can be enough for the engine to use up the old ones,
            // after which the input is read in place.
            if (s->pending_count && s->pending_count + 2 < k && out_count)
                k = s->pending_count + 2;
            append_pending(s, &inv, k);
            in_count -= k;
            border += k;
            pxr_buffer_offset(&inv, &inv, k);
            s->input_limited = 0;
            // Another round is due while input remains or older samples are mixed with the new
            // ones. Otherwise `pending` holds just the samples appended now, and one final round
            // without the hold-back offers them to the engine in this call.
            if (s->pending_count != k || in_count)
                continue;
            if (padless) {
                padless = 0;
                continue;
            }
        }
        break;
    }
    // Room left in the output means that the input ran out, not the space.
    s->input_limited = out_count > 0;
    return total;
}

// Grows a stage buffer and refreshes the working view taken of it.
int grow_view(PXAudioBuffer *buf, PXAudioBuffer *view, int count)
{
    const int ret = pxr_buffer_realloc(buf, count);
    // Reallocation replaces the plane pointers, so a view taken earlier would point at the old
    // memory.
    if (ret > 0)
        *view = *buf;
    return ret;
}

int convert_internal(PXResampler *s, PXAudioBuffer *out, int out_count, PXAudioBuffer *in,
                     int in_count)
{
    // One converter covers the whole job when no stage lies in between. It converts in_count
    // samples but reports out_count, so the two must be equal, as they are in the calls
    // pxr_convert makes without a resampler.
    if (s->full_converter) {
        pxr_converter_run(s->full_converter, out, in, in_count);
        return out_count;
    }
    int ret;
    // Working views: plane pointers redirected by the matrix stage never
    // reach the context's own buffers. Only the stages the routing below
    // ends up using are grown: an unused one (the output stage when the
    // caller's planes take the result) would cost a zeroed block of the
    // caller's output size on every stream.
    PXAudioBuffer midbuf = s->midbuf, preout = s->preout;
    // Input conversion is skipped when the samples are already planar, in the internal format and
    // not remapped. A channel map forces it, because the mapping is not applied by the later
    // stages here.
    PXAudioBuffer *postin = s->internal_fmt == s->in_sample_fmt && in->planar && !s->channel_map
                                ? in
                                : &s->converted_in;
    PXAudioBuffer *mid, *pre;
    // `mid` is the result of the first stage and `pre` that of the second. A stage that is not
    // needed shares the buffer of the one before it, and the pointer comparisons below use this to
    // decide what runs. With neither resampling nor rematrixing, postin, mid and pre are the same.
    if (s->resample_before_rematrix) {
        mid = s->resample ? &midbuf : postin;
        pre = s->need_rematrix ? &preout : mid;
    } else {
        mid = s->need_rematrix ? &midbuf : postin;
        pre = s->resample ? &preout : mid;
    }

    // The last active stage can write straight into the caller's planes when no output conversion
    // is needed. 32-bit output with, say, 24 significant bits is excluded (24 % 32 is nonzero)
    // because it still has to pass through dither and the output converter.
    if (s->internal_fmt == s->out_sample_fmt && out->planar &&
        !(s->out_sample_fmt == NX_SAMPLE_FMT_S32P && s->dither.output_sample_bits % 32)) {
        // No stage has work to do, so the input is copied as it is.
        if (pre == in) {
            const int n = std::min(out_count, in_count);
            pxr_buffer_copy(out, in, n);
            return n;
        }
        if (pre == postin)
            postin = mid = pre = out;
        else if (pre == mid)
            mid = pre = out;
        else
            pre = out;
    }

    // Sizes follow the sample count at each point: midbuf holds output samples if resampling comes
    // first, input samples if rematrixing does. This runs after the redirection to `out`, so
    // buffers that dropped out of the route are not grown.
    if ((postin == &s->converted_in && (ret = pxr_buffer_realloc(&s->converted_in, in_count)) < 0) ||
        ((mid == &midbuf || pre == &midbuf) &&
         (ret = grow_view(&s->midbuf, &midbuf, s->resample_before_rematrix ? out_count : in_count)) < 0) ||
        (pre == &preout && (ret = grow_view(&s->preout, &preout, out_count)) < 0))
        return ret;

    if (postin != in)
        pxr_converter_run(s->in_converter, postin, in, in_count);

    if (s->resample_before_rematrix) {
        if (mid != postin) {
            out_count = resample_stage(s, mid, out_count, postin, in_count);
            if (out_count < 0)
                return out_count;
        }
        if (pre != mid)
            pxr_rematrix(s, pre, mid, out_count, pre == out);
    } else {
        if (mid != postin)
            pxr_rematrix(s, mid, postin, in_count, mid == out);
        if (pre != mid) {
            out_count = resample_stage(s, pre, out_count, mid, in_count);
            if (out_count < 0)
                return out_count;
        }
    }

    // Samples already written to `out` skip this step, and dither with it. dither_step points
    // `source` at its scratch buffer, leaving `pre` untouched.
    if (pre != out && out_count > 0) {
        PXAudioBuffer *source = pre;
        if (s->dither.method && (ret = dither_step(s, pre, out_count, &source)) < 0)
            return ret;
        pxr_converter_run(s->out_converter, out, source, out_count);
    }
    return out_count;
}

}  // namespace

int pxr_convert(PXResampler *s, uint8_t **out_arg, int out_count, const uint8_t **in_arg,
                int in_count)
{
    if (!pxr_is_initialized(s)) {
        nx_log(s, NX_LOG_ERROR, "Context has not been initialized\n");
        return NXERROR(EINVAL);
    }
    if (out_count < 0 || in_count < 0 || (!in_arg && in_count))
        return NXERROR(EINVAL);

    // Owed drops are paid from real output, in blocks: 20000 samples take passes of up to 16384.
    // The first pass consumes or buffers the whole input, hence in_count = 0 afterwards. If a pass
    // yields nothing, the rest of the drop stays owed for later calls; once it is paid, the code
    // below fills the caller's output from what is buffered.
    while (s->drop_output > 0) {
        int ret = pxr_buffer_realloc(&s->drop_buf, std::min(s->drop_output, kChunk));
        if (ret < 0)
            return ret;
        uint8_t *scratch[PXR_MAX_CHANNELS] = {};
        pxr_buffer_export_planes(scratch, &s->drop_buf);
        const int n = std::min(s->drop_output, kChunk);
        // Negative while nested: that call neither drops nor moves out_pts.
        s->drop_output = -s->drop_output;
        ret = pxr_convert(s, scratch, n, in_arg, in_count);
        s->drop_output = -s->drop_output;
        in_count = 0;
        if (ret < 0)
            return ret;
        if (!ret)
            return 0;
        s->drop_output -= ret;
        if (!s->drop_output && !out_arg)
            return 0;
    }

    // Without output planes the input is still accepted and buffered, which pxr_inject_silence
    // relies on.
    if (!out_arg)
        out_count = 0;
    // A null in_arg marks the end of the input, unlike an array with in_count 0. The engine is
    // flushed once, and later calls go on draining it. input_limited is cleared so that pending
    // samples are tried again.
    if (!in_arg) {
        pxr_buffer_fill_planes(&s->in, nullptr);
        if (s->resample) {
            if (!s->flushed) {
                const int ret = s->engine_ops->flush(s);
                if (ret < 0)
                    return ret;
            }
            s->input_limited = 0;
            s->flushed = 1;
        } else if (!s->pending_count) {
            return 0;
        }
    } else {
        pxr_buffer_fill_planes(&s->in, const_cast<uint8_t *const *>(in_arg));
    }
    pxr_buffer_fill_planes(&s->out, out_arg);

    if (s->resample) {
        const int r = convert_internal(s, &s->out, out_count, &s->in, in_count);
        // out_pts counts in units of 1 / (in_sample_rate * out_sample_rate) second, so an output
        // sample is worth in_sample_rate units. From 44100 to 48000 Hz, 480 samples add 21168000
        // units, which is 0.01 s.
        if (r > 0 && !s->drop_output)
            s->out_pts += int64_t(r) * s->in_sample_rate;
        return r;
    }

    // Without a resampler, input and output counts match one to one and `pending` holds samples in
    // the input format. With room for 1000, 300 pending and 1024 new, 300 come from `pending`, 700
    // from the input, and 324 are appended for the next call.
    int total = 0;
    const int k = std::min(out_count, s->pending_count);
    if (k > 0) {
        PXAudioBuffer tmp = s->pending;
        pxr_buffer_offset(&tmp, &s->pending, s->pending_index);
        const int r = convert_internal(s, &s->out, k, &tmp, k);
        if (r < 0)
            return r;
        s->pending_count -= r;
        s->pending_index += r;
        pxr_buffer_offset(&s->out, &s->out, r);
        out_count -= r;
        total = r;
        if (!s->pending_count)
            s->pending_index = 0;
    }
    if (in_count > 0) {
        if (in_count > out_count) {
            const int ret = make_pending_room(s, in_count - out_count);
            if (ret < 0)
                return ret;
        }
        if (out_count > 0) {
            const int n = std::min(in_count, out_count);
            const int r = convert_internal(s, &s->out, n, &s->in, n);
            if (r < 0)
                return r;
            pxr_buffer_offset(&s->in, &s->in, r);
            in_count -= r;
            total += r;
        }
        if (in_count > 0)
            append_pending(s, &s->in, in_count);
    }
    if (total > 0 && !s->drop_output)
        s->out_pts += int64_t(total) * s->in_sample_rate;
    return total;
}

int pxr_drop_output(PXResampler *s, int count)
{
    // Drops accumulate, and a negative balance left by `count` ends the call here. The conversion
    // that follows passes a non-null array of null planes, so it discards buffered output without
    // being taken for a flush. What cannot be dropped yet remains in drop_output.
    s->drop_output += count;
    if (s->drop_output <= 0)
        return 0;
    nx_log(s, NX_LOG_VERBOSE, "discarding %d audio samples\n", count);
    const uint8_t *empty[PXR_MAX_CHANNELS] = {};
    return pxr_convert(s, nullptr, s->drop_output, empty, 0);
}

int pxr_inject_silence(PXResampler *s, int count)
{
    if (count <= 0)
        return 0;
    while (count > kChunk) {
        const int ret = pxr_inject_silence(s, kChunk);
        if (ret < 0)
            return ret;
        count -= kChunk;
    }
    const int ret = pxr_buffer_realloc(&s->silence_buf, count);
    if (ret < 0)
        return ret;
    PXAudioBuffer *b = &s->silence_buf;
    // Unsigned 8-bit audio has its midpoint at 0x80; the wider formats are silent at zero.
    const int fill = b->bps == 1 ? 0x80 : 0;
    if (b->planar) {
        for (int ch = 0; ch < b->ch_count; ch++)
            std::memset(b->planes[ch], fill, size_t(count) * size_t(b->bps));
    } else {
        std::memset(b->planes[0], fill, size_t(count) * size_t(b->ch_count) * size_t(b->bps));
    }
    uint8_t *planes[PXR_MAX_CHANNELS] = {};
    pxr_buffer_export_planes(planes, b);
    nx_log(s, NX_LOG_VERBOSE, "adding %d audio samples of silence\n", count);
    // With no output planes the silence is queued behind earlier input, as if the caller had
    // supplied it.
    return pxr_convert(s, nullptr, 0, const_cast<const uint8_t **>(planes), count);
}

int64_t pxr_get_delay(PXResampler *s, int64_t base)
{
    if (s->engine_ops && s->resample)
        return s->engine_ops->get_delay(s, base);
    // `base` is the number of ticks per second wanted, and half the rate is added to round to the
    // nearest tick. 441 samples at 44100 Hz with base 1000 give 10.
    return (int64_t(s->pending_count) * base + (s->in_sample_rate >> 1)) / s->in_sample_rate;
}

int pxr_get_out_samples(PXResampler *s, int in_samples)
{
    if (in_samples < 0)
        return NXERROR(EINVAL);
    // Computed in 64 bits so that a count beyond int is reported as an error rather than
    // truncated. Without a resampler the result is the number of samples available; with one it
    // comes from the engine, and ENOSYS means that the engine offers no such bound.
    int64_t out;
    if (s->engine_ops && s->resample) {
        if (!s->engine_ops->max_out_samples)
            return NXERROR(ENOSYS);
        out = s->engine_ops->max_out_samples(s, in_samples);
    } else {
        out = int64_t(s->pending_count) + in_samples;
    }
    if (out > INT_MAX)
        return NXERROR(EINVAL);
    return int(out);
}

int pxr_set_compensation(PXResampler *s, int sample_delta, int compensation_distance)
{
    if (!s || compensation_distance < 0 || (!compensation_distance && sample_delta))
        return NXERROR(EINVAL);
    // Compensation works by bending the resampling ratio, so a context running without a resampler
    // is initialised again with resampling forced on. A distance of 0 is accepted only together
    // with a delta of 0.
    if (!s->resample) {
        s->flags |= PXR_FLAG_RESAMPLE;
        const int ret = pxr_init_context(s);
        if (ret < 0)
            return ret;
    }
    if (!s->engine_ops->set_compensation)
        return NXERROR(EINVAL);
    return s->engine_ops->set_compensation(s->resample, sample_delta, compensation_distance);
}

int64_t pxr_next_pts(PXResampler *s, int64_t pts)
{
    if (pts == NX_NOPTS_VALUE)
        return s->out_pts;
    if (s->first_out_pts == NX_NOPTS_VALUE)
        s->out_pts = s->first_out_pts = pts;
    const int64_t den = int64_t(s->in_sample_rate) * s->out_sample_rate;
    // The default min_comp turns compensation off: the output time is simply the input time minus
    // what is still buffered.
    if (s->min_comp >= FLT_MAX) {
        s->out_pts = pts - pxr_get_delay(s, den);
        return s->out_pts;
    }

    // Positive when the input is later than the output produced so far, which calls for silence;
    // negative calls for dropping. Drops still owed are added back, or the same excess would be
    // dropped twice. The unit is that of out_pts.
    const int64_t delta =
        pts - pxr_get_delay(s, den) - s->out_pts + int64_t(s->drop_output) * s->in_sample_rate;
    const double fdelta = double(delta) / double(den);
    if (std::fabs(fdelta) <= double(s->min_comp))
        return s->out_pts;

    // Jumps are corrected at once, and so is a difference at the very start, before output has
    // moved out_pts. Silence is counted in input samples and drops in output samples: 0.1 s from
    // 44100 to 48000 Hz is a delta of 211680000, giving 4410 samples to insert or 4800 to drop.
    if (s->out_pts == s->first_out_pts || std::fabs(fdelta) > double(s->min_hard_comp)) {
        int64_t silence = delta > 0 ? delta / s->out_sample_rate : 0;
        const int64_t max_silence = int64_t(kMaxSilenceSeconds) * s->in_sample_rate;
        if (silence > max_silence) {
            nx_log(s, NX_LOG_WARNING,
                   "Timestamp gap of %f seconds: filling %d seconds of it now.\n", fdelta,
                   kMaxSilenceSeconds);
            silence = max_silence;
        }
        const int ret = delta > 0 ? pxr_inject_silence(s, int(silence))
                                  : pxr_drop_output(s, int(-delta / s->in_sample_rate));
        if (ret < 0)
            nx_log(s, NX_LOG_ERROR, "Failed to compensate for timestamp delta of %f\n", fdelta);
        return s->out_pts;
    }

    if (s->comp_duration && s->max_soft_comp) {
        const int duration = int(float(s->out_sample_rate) * s->comp_duration);
        // A positive max_soft_comp is a ratio, a negative one a number of samples per second: -441
        // at 44100 Hz gives 0.01. A drift of 0.05 s is then clipped to 0.01, which over a duration
        // of 48000 samples asks for about 480 samples of correction.
        const float limit = s->max_soft_comp >= 0 ? s->max_soft_comp
                                                  : s->max_soft_comp / float(-s->in_sample_rate);
        const float clipped = std::clamp(float(fdelta), -limit, limit);
        const int comp = int(float(duration) * clipped);
        nx_log(s, NX_LOG_VERBOSE, "compensating audio timestamp drift:%f compensation:%d in:%d\n",
               fdelta, comp, duration);
        pxr_set_compensation(s, comp, duration);
    }
    return s->out_pts;
}
