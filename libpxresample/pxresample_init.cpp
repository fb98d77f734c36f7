// Initialisation of a resampling context: validation, layout completion,
// the internal format, which stages run, and their set-up; and the clear
// that takes it back to its configured state.
#include <cfloat>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libpxresample/pxresample.h"
#include "libpxresample/pxresample_internal.h"
#include "libpxresample/rematrix.h"

namespace {

bool is_unspec(const NXChannelLayout *l)
{
    return l->order == NX_CHANNEL_ORDER_UNSPEC;
}

// The old layout is released before the default for nb_channels takes its place. The result is
// always 0, so callers ignore it.
int set_default(NXChannelLayout *l, int nb_channels)
{
    nx_channel_layout_uninit(l);
    nx_channel_layout_default(l, nb_channels);
    return 0;
}

// Fails with a clear of everything built so far.
int fail_close(PXResampler *s, int ret)
{
    pxr_clear_context(s);
    return ret;
}

}  // namespace

// Chooses by bytes per sample, and the first matching test wins. For example, s16 to s16 at one
// rate gives s16p, even with mixing or a forced resample. At 44100 to 48000 the sizes add up to 4
// and the rates differ, so the choice falls through to fltp. It never returns s64p, which
// therefore has to be requested through internal_sample_fmt.
NXSampleFormat pxr_pick_internal_fmt(NXSampleFormat in_fmt, NXSampleFormat out_fmt, int in_rate,
                                     int out_rate, int need_rematrix, int flags)
{
    const int ib = nx_get_bytes_per_sample(in_fmt);
    const int ob = nx_get_bytes_per_sample(out_fmt);
    const bool same_rate = in_rate == out_rate;
    const bool forced = flags & PXR_FLAG_RESAMPLE;
    if (ib <= 2 && ob <= 2 && same_rate)
        return NX_SAMPLE_FMT_S16P;
    // Reached with small formats only when the rates differ: u8 to s16 adds up to 3 and stays in
    // 16 bits while resampling.
    if (ib + ob <= 3)
        return NX_SAMPLE_FMT_S16P;
    if (ib <= 2 && !need_rematrix && same_rate && !forced)
        return NX_SAMPLE_FMT_S16P;
    // Comparing the planar forms lets packed and planar s32 both qualify, so plain 32-bit integer
    // conversion does not pass through float.
    if (nx_get_planar_sample_fmt(in_fmt) == NX_SAMPLE_FMT_S32P &&
        nx_get_planar_sample_fmt(out_fmt) == NX_SAMPLE_FMT_S32P && !need_rematrix && same_rate &&
        !forced)
        return NX_SAMPLE_FMT_S32P;
    if (ib <= 4)
        return NX_SAMPLE_FMT_FLTP;
    return NX_SAMPLE_FMT_DBLP;
}

// Only working state goes: the option layouts (in_chlayout, out_chlayout, used_chlayout) survive,
// so pxr_init_context can run again from them. The engine in s->resample also stays, and the next
// initialisation either hands it back to setup() or releases it.
void pxr_clear_context(PXResampler *s)
{
    if (!s)
        return;
    s->pending_index = 0;
    s->pending_count = 0;
    s->input_limited = 0;
    // The caller's planes are only described, never owned.
    std::memset(&s->in, 0, sizeof(s->in));
    std::memset(&s->out, 0, sizeof(s->out));
    pxr_buffer_free(&s->converted_in);
    pxr_buffer_free(&s->midbuf);
    pxr_buffer_free(&s->preout);
    pxr_buffer_free(&s->pending);
    pxr_buffer_free(&s->silence_buf);
    pxr_buffer_free(&s->drop_buf);
    pxr_buffer_free(&s->dither.noise);
    pxr_buffer_free(&s->dither.scratch);
    nx_channel_layout_uninit(&s->in_ch_layout);
    nx_channel_layout_uninit(&s->out_ch_layout);
    nx_channel_layout_uninit(&s->used_ch_layout);
    pxr_converter_free(&s->in_converter);
    pxr_converter_free(&s->out_converter);
    pxr_converter_free(&s->full_converter);
    pxr_rematrix_free(s);
    s->flushed = 0;
}

// Same effect as a clear, including the harmless return on a null context.
void pxr_close_context(PXResampler *s)
{
    pxr_clear_context(s);
}

int pxr_is_initialized(const PXResampler *s)
{
    // pending.ch_count serves as the marker: pxr_init_context gives it a nonzero count only after
    // the channel counts have been validated.
    return s && s->pending.ch_count;
}

// Works in dependent steps: validate the options, copy the layouts, settle mixing and the internal
// format, set up the engine, then shape the buffers and create converters. Later steps read what
// earlier ones stored, so the order matters. Failures after the layout copies go through
// fail_close, which leaves a cleared context.
int pxr_init_context(PXResampler *s)
{
    if (!s)
        return NXERROR(EINVAL);
    // Dropping the previous set-up first is what allows a repeated call, and it means the early
    // returns below have nothing to undo.
    pxr_clear_context(s);

    // The unsigned cast turns a negative format into a huge value, so one comparison rejects both
    // ends of the range.
    if (unsigned(s->in_sample_fmt) >= NX_SAMPLE_FMT_NB) {
        nx_log(s, NX_LOG_ERROR, "Requested input sample format %d is invalid\n", s->in_sample_fmt);
        return NXERROR(EINVAL);
    }
    if (unsigned(s->out_sample_fmt) >= NX_SAMPLE_FMT_NB) {
        nx_log(s, NX_LOG_ERROR, "Requested output sample format %d is invalid\n",
               s->out_sample_fmt);
        return NXERROR(EINVAL);
    }
    // The input rate is a divisor further down, so zero must be stopped here.
    if (s->in_sample_rate <= 0) {
        nx_log(s, NX_LOG_ERROR, "Requested input sample rate %d is invalid\n", s->in_sample_rate);
        return NXERROR(EINVAL);
    }
    if (s->out_sample_rate <= 0) {
        nx_log(s, NX_LOG_ERROR, "Requested output sample rate %d is invalid\n",
               s->out_sample_rate);
        return NXERROR(EINVAL);
    }
    s->out.ch_count = s->out_chlayout.nb_channels;
    s->in.ch_count = s->in_chlayout.nb_channels;

    if (pxr_check_layout(s, &s->in_chlayout, "input") < 0 ||
        pxr_check_layout(s, &s->out_chlayout, "output") < 0)
        return NXERROR(EINVAL);

    int ret = nx_channel_layout_copy(&s->in_ch_layout, &s->in_chlayout);
    const int ret2 = nx_channel_layout_copy(&s->out_ch_layout, &s->out_chlayout);
    const int ret3 = nx_channel_layout_copy(&s->used_ch_layout, &s->used_chlayout);
    // All three copies are attempted before this check; the first failing one, in input, output,
    // used order, supplies the error code.
    if (ret < 0 || ret2 < 0 || ret3 < 0)
        return fail_close(s, ret < 0 ? ret : ret2 < 0 ? ret2 : ret3);

    // Starting again from the option each time lets a repeated initialisation pick a new format
    // instead of keeping the one chosen earlier.
    s->internal_fmt = s->internal_sample_fmt;
    s->dither.method = s->dither_method;

    if (s->engine != 0) {
        nx_log(s, NX_LOG_ERROR, "Requested resampling engine is unavailable\n");
        return fail_close(s, NXERROR(EINVAL));
    }
    s->engine_ops = &pxr_engine_ops;

    if (!nx_channel_layout_check(&s->used_ch_layout))
        set_default(&s->used_ch_layout, s->in.ch_count);
    // When a channel map uses a different number of channels than the input has, the input layout
    // no longer describes what gets mixed, so it is dropped in favour of the used layout.
    if (s->used_ch_layout.nb_channels != s->in_ch_layout.nb_channels)
        nx_channel_layout_uninit(&s->in_ch_layout);
    if (is_unspec(&s->used_ch_layout))
        set_default(&s->used_ch_layout, s->used_ch_layout.nb_channels);
    if (is_unspec(&s->in_ch_layout)) {
        nx_channel_layout_uninit(&s->in_ch_layout);
        if ((ret = nx_channel_layout_copy(&s->in_ch_layout, &s->used_ch_layout)) < 0)
            return fail_close(s, ret);
    }
    if (is_unspec(&s->out_ch_layout))
        set_default(&s->out_ch_layout, s->out.ch_count);

    // Equal layouts still need the mixing stage when a volume other than 1.0 or a custom matrix is
    // set.
    s->need_rematrix = nx_channel_layout_compare(&s->out_ch_layout, &s->in_ch_layout) != 0 ||
                       s->rematrix_volume != 1.0f || s->custom_matrix;

    if (s->internal_fmt == NX_SAMPLE_FMT_NONE)
        s->internal_fmt = pxr_pick_internal_fmt(
            NXSampleFormat(s->in_sample_fmt), NXSampleFormat(s->out_sample_fmt),
            s->in_sample_rate, s->out_sample_rate, s->need_rematrix, s->flags);
    const char *fmt_name = nx_get_sample_fmt_name(NXSampleFormat(s->internal_fmt));
    nx_log(s, NX_LOG_DEBUG, "Using %s internally between filters\n", fmt_name ? fmt_name : "none");

    if (s->internal_fmt != NX_SAMPLE_FMT_S16P && s->internal_fmt != NX_SAMPLE_FMT_S32P &&
        s->internal_fmt != NX_SAMPLE_FMT_FLTP && s->internal_fmt != NX_SAMPLE_FMT_DBLP &&
        s->internal_fmt != NX_SAMPLE_FMT_S64P) {
        nx_log(s, NX_LOG_ERROR,
               "Requested sample format %s is not supported internally, "
               "s16p/s32p/s64p/fltp/dblp are supported\n",
               fmt_name ? fmt_name : "none");
        return fail_close(s, NXERROR(EINVAL));
    }

    pxr_buffer_set_format(&s->in, NXSampleFormat(s->in_sample_fmt));
    pxr_buffer_set_format(&s->out, NXSampleFormat(s->out_sample_fmt));

    // out_pts counts in 1/(in rate x out rate) units, hence the multiplication: a first_pts of
    // 1000 with 48000 Hz output starts at 48000000. An already set first_out_pts is kept on a
    // repeated initialisation.
    if (s->first_pts != NX_NOPTS_VALUE) {
        if (!s->async && s->min_comp >= FLT_MAX / 2)
            s->async = 1.0f;
        if (s->first_out_pts == NX_NOPTS_VALUE)
            s->out_pts = s->first_out_pts = s->first_pts * s->out_sample_rate;
    } else {
        s->first_out_pts = NX_NOPTS_VALUE;
    }
    // A min_comp near FLT_MAX counts as unset and becomes 0.001. An async above 1.0001 is read as
    // samples per second: 1000 at 48000 Hz gives a max_soft_comp of about 0.0208. These writes
    // land in the option fields, and a clear does not undo them.
    if (s->async) {
        if (s->min_comp >= FLT_MAX / 2)
            s->min_comp = 0.001f;
        if (double(s->async) > 1.0001)
            s->max_soft_comp = float(double(s->async) / s->in_sample_rate);
    }

    // No resampling, mixing or dither kernels exist for 64-bit integers.
    if (s->internal_fmt == NX_SAMPLE_FMT_S64P) {
        if (s->out_sample_rate != s->in_sample_rate || (s->flags & PXR_FLAG_RESAMPLE)) {
            nx_log(s, NX_LOG_ERROR,
                   "Resampling only supported with internal s16p/s32p/fltp/dblp\n");
            return fail_close(s, NXERROR(EINVAL));
        }
        if (s->need_rematrix || s->dither.method) {
            nx_log(s, NX_LOG_ERROR,
                   "Rematrixing and dither are only supported with internal "
                   "s16p/s32p/fltp/dblp\n");
            return fail_close(s, NXERROR(EINVAL));
        }
    }

    // The flag forces an engine even at equal rates. The existing engine, if there is one, is
    // passed in, and the returned pointer replaces it.
    if (s->out_sample_rate != s->in_sample_rate || (s->flags & PXR_FLAG_RESAMPLE)) {
        s->resample = s->engine_ops->setup(
            s->resample, s->out_sample_rate, s->in_sample_rate, s->filter_size, s->phase_shift,
            s->linear_interp, s->cutoff, NXSampleFormat(s->internal_fmt), s->filter_type,
            s->kaiser_beta, s->precision, s->cheby, s->exact_rational);
        if (!s->resample) {
            nx_log(s, NX_LOG_ERROR, "Failed to initialize resampler\n");
            return fail_close(s, NXERROR(ENOMEM));
        }
    } else {
        // An engine left from an earlier initialisation must go, because the code below takes a
        // non-null s->resample to mean that resampling is on.
        s->engine_ops->release(&s->resample);
    }

    if (!s->in.ch_count)
        s->in.ch_count = s->in_ch_layout.nb_channels;
    if (!nx_channel_layout_check(&s->used_ch_layout))
        set_default(&s->used_ch_layout, s->in.ch_count);
    if (!s->out.ch_count)
        s->out.ch_count = s->out_ch_layout.nb_channels;

    if (!s->in.ch_count) {
        nx_log(s, NX_LOG_ERROR, "Input channel count and layout are unset\n");
        return fail_close(s, NXERROR(EINVAL));
    }

    char l1[1024] = "", l2[1024] = "";
    nx_channel_layout_describe(&s->out_ch_layout, l1, sizeof(l1));
    nx_channel_layout_describe(&s->in_ch_layout, l2, sizeof(l2));
    const int used = s->used_ch_layout.nb_channels;
    if (!is_unspec(&s->in_ch_layout) && used != s->in_ch_layout.nb_channels) {
        nx_log(s, NX_LOG_ERROR, "Input channel layout %s mismatches specified channel count %d\n",
               l2, used);
        return fail_close(s, NXERROR(EINVAL));
    }
    // Without a known layout on both sides, differing counts can only be mixed through a custom
    // matrix: 3 used channels to 2 outputs fails here, 2 to 2 passes.
    if ((is_unspec(&s->in_ch_layout) || is_unspec(&s->out_ch_layout)) && used != s->out.ch_count &&
        !s->custom_matrix) {
        nx_log(s, NX_LOG_ERROR,
               "Rematrix is needed between %s and %s but there is not enough information to do "
               "it\n",
               l2, l1);
        return fail_close(s, NXERROR(EINVAL));
    }
    // These bounds protect the fixed arrays of PXR_MAX_CHANNELS entries and the division by `used`
    // just below.
    if (used <= 0 || used > PXR_MAX_CHANNELS || s->out.ch_count <= 0 ||
        s->out.ch_count > PXR_MAX_CHANNELS)
        return fail_close(s, NXERROR(EINVAL));

    // The channel quotient is an integer division. Stereo to stereo gives 0, so 44100 to 48000
    // (about 0.088) resamples first and 48000 to 44100 (about -0.081) mixes first. Six channels to
    // two gives 0 - 1 = -1, so both of those rates resample first.
    s->resample_before_rematrix =
        double(float(s->out_sample_rate) / float(s->in_sample_rate)) - 1.0 >
        double(s->out.ch_count / used - 1);

    // After the clear, s->in and s->out hold just a channel count and format, so these copies take
    // over the shape without sharing any sample memory.
    s->pending = s->in;
    s->silence_buf = s->in;
    s->drop_buf = s->out;

    if ((ret = pxr_dither_init(s, NXSampleFormat(s->out_sample_fmt),
                               NXSampleFormat(s->internal_fmt))) < 0)
        return fail_close(s, ret);

    // With no resampling, mixing, mapping or dither, one converter goes straight from input to
    // output format. The two-step converters and the intermediate buffers then stay unset.
    if (!s->resample && !s->need_rematrix && !s->channel_map && !s->dither.method) {
        s->full_converter = pxr_converter_alloc(NXSampleFormat(s->out_sample_fmt),
                                                NXSampleFormat(s->in_sample_fmt), s->in.ch_count,
                                                nullptr, 0);
        if (!s->full_converter)
            return fail_close(s, NXERROR(ENOMEM));
        return 0;
    }

    // The channel map is applied in this first conversion, so everything after it sees `used`
    // channels rather than the input's count.
    s->in_converter = pxr_converter_alloc(NXSampleFormat(s->internal_fmt),
                                          NXSampleFormat(s->in_sample_fmt), used, s->channel_map, 0);
    s->out_converter = pxr_converter_alloc(NXSampleFormat(s->out_sample_fmt),
                                           NXSampleFormat(s->internal_fmt), s->out.ch_count,
                                           nullptr, 0);
    if (!s->in_converter || !s->out_converter)
        return fail_close(s, NXERROR(ENOMEM));

    s->converted_in = s->in;
    s->midbuf = s->in;
    s->preout = s->out;
    if (s->channel_map) {
        s->converted_in.ch_count = used;
        s->midbuf.ch_count = used;
        if (s->resample)
            s->pending.ch_count = used;
    }
    // When mixing comes first, midbuf and the resampler's pending input already carry output
    // channels. Otherwise both keep the input-side count.
    if (!s->resample_before_rematrix) {
        s->midbuf.ch_count = s->out.ch_count;
        if (s->resample)
            s->pending.ch_count = s->out.ch_count;
    }
    pxr_buffer_set_format(&s->converted_in, NXSampleFormat(s->internal_fmt));
    pxr_buffer_set_format(&s->midbuf, NXSampleFormat(s->internal_fmt));
    pxr_buffer_set_format(&s->preout, NXSampleFormat(s->internal_fmt));
    // Without an engine, pending keeps the caller's input format instead of the internal one.
    if (s->resample)
        pxr_buffer_set_format(&s->pending, NXSampleFormat(s->internal_fmt));

    // Copied only after preout has its internal format, so both buffers inherit that format and
    // the output channel count.
    s->dither.noise = s->preout;
    s->dither.scratch = s->preout;
    // Noise-shaping methods take their noise as 4-byte float whatever the internal format is, so
    // the inherited format is overridden.
    if (s->dither.method > PXR_DITHER_NS) {
        s->dither.noise.bps = 4;
        s->dither.noise.fmt = NX_SAMPLE_FMT_FLTP;
        s->dither.noise_scale = 1.0f;
    }

    // Dither needs this set-up too, even when no channels are mixed.
    if (s->dither.method || s->need_rematrix) {
        if ((ret = pxr_rematrix_init(s)) < 0)
            return fail_close(s, ret);
    }
    return 0;
}
