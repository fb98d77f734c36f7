// The "aresample" filter: converts sample rate, sample format and channel
// layout through the resampler, keeping output timestamps continuous. It is
// also the converter that negotiation inserts between audio filters.
#include <algorithm>
#include <climits>
#include <cstring>

#include "libnxfilter/allfilters.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/formats.h"
#include "libnxfilter/framepool.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/downmix_info.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/opt.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/utils.h"
#include "libpxresample/pxresample.h"

// Feeds input frames to a resampler context and pushes what comes out. Preinit allocates that
// context, the format query reads the output parameters set on it to narrow negotiation,
// config_output initialises it for the negotiated links, and activate then converts. Samples can
// stay buffered after the frame that brought them is gone, so activate calls the flush function
// before taking new input and again once the input has ended. The steps share KRAResampleContext:
// ratio sizes output buffers, more_data asks for a drain, and next_pts goes out with the end
// status.
int kr_aresample_preinit(NXFilterContext *ctx);
void kr_aresample_uninit(NXFilterContext *ctx);
int kr_aresample_query_formats(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                               NXFilterFormatsConfig **cfg_out);
int kr_aresample_config_output(NXFilterLink *outlink);
int kr_aresample_activate(NXFilterContext *ctx);
int kr_aresample_flush(NXFilterLink *outlink, int final, NXFrame **out);
void *kr_aresample_child_next(void *obj, void *prev);
const NXClass *kr_aresample_child_class_iterate(void **iter);

namespace {

// next_pts is in output time base units and holds the timestamp computed for the latest input
// frame that carried one. more_data is set when a conversion filled its whole buffer, a sign that
// the resampler may hold more.
struct KRAResampleContext {
    const NXClass *nx_class;
    int sample_rate;
    double ratio;
    PXResampler *pxr;
    int64_t next_pts;
    int more_data;
};
NX_ASSERT_CLASS_FIRST(KRAResampleContext, nx_class);

#define OFF(x) static_cast<int>(offsetof(KRAResampleContext, x))
constexpr int kFA = NX_OPT_FLAG_FILTERING_PARAM | NX_OPT_FLAG_AUDIO_PARAM;

const NXOption kOptions[] = {
    {"sample_rate", nullptr, OFF(sample_rate), NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, kFA, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const NXClass kAresampleClass = {
    .class_name = "aresample",
    .item_name = nx_default_item_name,
    .option = kOptions,
    .version = 0,
    .category = NX_CLASS_CATEGORY_NA,
    .child_next = kr_aresample_child_next,
    .child_class_iterate = kr_aresample_child_class_iterate,
};

const NXFilterPad kInputs[] = {
    {"default", NXMEDIA_TYPE_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
// Configuration sits on the output pad because it needs the negotiated parameters of both links.
const NXFilterPad kOutputs[] = {
    {"default", NXMEDIA_TYPE_AUDIO, 0, {nullptr}, nullptr, nullptr, kr_aresample_config_output},
};

// A timestamp in 1/(in rate x out rate) units to 1/out rate, rounded to
// nearest with halves away from zero.
int64_t to_out_units(int64_t pts, int in_rate)
{
    // Integer division truncates towards zero, so half the divisor is added with the sign of pts.
    // With in_rate 48000, 72000 (1.5) gives 96000 / 48000 = 2, and -72000 gives -2.
    const int64_t half = in_rate / 2;
    return (pts >= 0 ? pts + half : pts - half) / in_rate;
}

}  // namespace

// Exposes the resampler as the only child object, which lets options such as its output format be
// reached through the filter. Passing any prev ends the iteration.
void *kr_aresample_child_next(void *obj, void *prev)
{
    auto *s = static_cast<KRAResampleContext *>(obj);
    return prev ? nullptr : s->pxr;
}

const NXClass *kr_aresample_child_class_iterate(void **iter)
{
    // *iter serves as a flag: null on the first call, which returns the resampler's class, and
    // non-null afterwards, which ends the iteration.
    const NXClass *c = *iter ? nullptr : pxr_get_class();
    *iter = reinterpret_cast<void *>(uintptr_t(1));
    return c;
}

int kr_aresample_preinit(NXFilterContext *ctx)
{
    auto *s = static_cast<KRAResampleContext *>(ctx->priv);
    // If no input frame ever carries a timestamp, this value is what the end status reports.
    s->next_pts = NX_NOPTS_VALUE;
    // The context is needed this early because child_next hands it out for options and the format
    // query reads its settings.
    s->pxr = pxr_alloc_context();
    return s->pxr ? 0 : NXERROR(ENOMEM);
}

void kr_aresample_uninit(NXFilterContext *ctx)
{
    auto *s = static_cast<KRAResampleContext *>(ctx->priv);
    pxr_free_context(&s->pxr);
}

int kr_aresample_query_formats(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                               NXFilterFormatsConfig **cfg_out)
{
    auto *s = static_cast<KRAResampleContext *>(ctx->priv);
    int ret;
    // The filter's own option overrides the resampler's "osr"; 0 leaves it alone. Reading the
    // value back below then covers a rate set in either way.
    if (s->sample_rate > 0 && (ret = nx_opt_set_int(s->pxr, "osr", s->sample_rate, 0)) < 0)
        return ret;
    NXSampleFormat out_format = NX_SAMPLE_FMT_NONE;
    int64_t out_rate = 0;
    if ((ret = nx_opt_get_sample_fmt(s->pxr, "osf", 0, &out_format)) < 0 ||
        (ret = nx_opt_get_int(s->pxr, "osr", 0, &out_rate)) < 0)
        return ret;

    // The input side is left open, since the resampler does the conversion; only the output side
    // can be narrowed.
    if ((ret = kr_formats_ref(kr_formats_all_for_type(NXMEDIA_TYPE_AUDIO), &cfg_in[0]->formats)) < 0 ||
        (ret = kr_formats_ref(kr_formats_all_sample_rates(), &cfg_in[0]->samplerates)) < 0 ||
        (ret = kr_channel_layouts_ref(kr_channel_layouts_all_counts(),
                                      &cfg_in[0]->channel_layouts)) < 0)
        return ret;

    // A rate below 1 means none was requested, so negotiation may pick any.
    NXFilterFormats *rates =
        out_rate < 1 ? kr_formats_all_sample_rates() : kr_formats_make_single(int(out_rate));
    if ((ret = kr_formats_ref(rates, &cfg_out[0]->samplerates)) < 0)
        return ret;
    NXFilterFormats *fmts = out_format == NX_SAMPLE_FMT_NONE
                                ? kr_formats_all_for_type(NXMEDIA_TYPE_AUDIO)
                                : kr_formats_make_single(out_format);
    if ((ret = kr_formats_ref(fmts, &cfg_out[0]->formats)) < 0)
        return ret;

    NXChannelLayout out_layout = {};
    if ((ret = nx_opt_get_chlayout(s->pxr, "ochl", 0, &out_layout)) < 0)
        return ret;
    NXFilterChannelLayouts *layouts;
    // A valid requested layout becomes a list of one, closed by a zeroed layout. Otherwise any
    // layout is accepted, including those known only by their channel count.
    if (nx_channel_layout_check(&out_layout)) {
        const NXChannelLayout list[2] = {out_layout, {}};
        layouts = kr_make_channel_layout_list(list);
    } else {
        layouts = kr_channel_layouts_all_counts();
    }
    nx_channel_layout_uninit(&out_layout);
    return kr_channel_layouts_ref(layouts, &cfg_out[0]->channel_layouts);
}

int kr_aresample_config_output(NXFilterLink *outlink)
{
    NXFilterContext *ctx = outlink->src;
    NXFilterLink *inlink = ctx->inputs[0];
    auto *s = static_cast<KRAResampleContext *>(ctx->priv);

    // Passes the output parameters first, then those of the input. The context is only configured
    // here; pxr_init_context must wait until the mix levels below are set.
    int ret = pxr_alloc_set_options(&s->pxr, &outlink->ch_layout, NXSampleFormat(outlink->format),
                                    outlink->sample_rate, &inlink->ch_layout,
                                    NXSampleFormat(inlink->format), inlink->sample_rate, 0, ctx);
    if (ret < 0)
        return ret;

    const NXFrameSideData *sd = nx_frame_side_data_get(inlink->side_data, inlink->nb_side_data,
                                                       NX_FRAME_DATA_DOWNMIX_INFO);
    // The size test ensures that the copy does not read past the side data. Copying into a local
    // also removes any demand on its alignment.
    if (sd && sd->size >= sizeof(NXDownmixInfo)) {
        NXDownmixInfo di;
        std::memcpy(&di, sd->data, sizeof(di));
        double center, surround;
        int encoding;
        // LTRT and DPLII share one pair of mix levels and differ only in the matrix encoding, 1 or
        // 2. Other types use the plain levels with encoding 0.
        if (di.preferred_downmix_type == NX_DOWNMIX_TYPE_LTRT ||
            di.preferred_downmix_type == NX_DOWNMIX_TYPE_DPLII) {
            center = di.center_mix_level_ltrt;
            surround = di.surround_mix_level_ltrt;
            encoding = di.preferred_downmix_type == NX_DOWNMIX_TYPE_LTRT ? 1 : 2;
        } else {
            center = di.center_mix_level;
            surround = di.surround_mix_level;
            encoding = 0;
        }
        nx_log(ctx, NX_LOG_VERBOSE, "Mix levels: center %f - surround %f - lfe %f.\n", center,
               surround, di.lfe_mix_level);
        nx_opt_set_double(s->pxr, "clev", center, 0);
        nx_opt_set_double(s->pxr, "slev", surround, 0);
        nx_opt_set_double(s->pxr, "lfe_mix_level", di.lfe_mix_level, 0);
        nx_opt_set_int(s->pxr, "matrix_encoding", encoding, 0);
        const NXChannelLayout zero = {};
        if (nx_channel_layout_compare(&outlink->ch_layout, &zero))
            nx_frame_side_data_remove(&outlink->side_data, &outlink->nb_side_data,
                                      NX_FRAME_DATA_DOWNMIX_INFO);
    }

    if ((ret = pxr_init_context(s->pxr)) < 0)
        return ret;

    int64_t out_rate = 0;
    NXSampleFormat out_format = NX_SAMPLE_FMT_NONE;
    NXChannelLayout out_layout = {};
    // Reads back what the resampler ended up with after initialisation. If it differs from the
    // negotiated link, configuration fails, because frames would otherwise carry a wrong format,
    // rate or layout.
    nx_opt_get_int(s->pxr, "osr", 0, &out_rate);
    nx_opt_get_sample_fmt(s->pxr, "osf", 0, &out_format);
    if ((ret = nx_opt_get_chlayout(s->pxr, "ochl", 0, &out_layout)) < 0)
        return ret;
    // One tick is one output sample, the unit that to_out_units produces.
    outlink->time_base = NXRational{1, int(out_rate)};
    const bool same = outlink->sample_rate == out_rate && outlink->format == out_format &&
                      !nx_channel_layout_compare(&outlink->ch_layout, &out_layout);
    nx_channel_layout_uninit(&out_layout);
    // A positive input rate is also needed as the divisor for ratio here and in to_out_units
    // later.
    if (!same || inlink->sample_rate <= 0)
        return NXERROR(EINVAL);
    s->ratio = double(outlink->sample_rate) / inlink->sample_rate;

    char in_desc[128] = "", out_desc[128] = "";
    nx_channel_layout_describe(&inlink->ch_layout, in_desc, sizeof(in_desc));
    nx_channel_layout_describe(&outlink->ch_layout, out_desc, sizeof(out_desc));
    const char *in_fmt = nx_get_sample_fmt_name(NXSampleFormat(inlink->format));
    const char *out_fmt = nx_get_sample_fmt_name(NXSampleFormat(outlink->format));
    nx_log(ctx, NX_LOG_VERBOSE, "ch:%d chl:%s fmt:%s r:%dHz -> ch:%d chl:%s fmt:%s r:%dHz\n",
           inlink->ch_layout.nb_channels, in_desc, in_fmt ? in_fmt : "none", inlink->sample_rate,
           outlink->ch_layout.nb_channels, out_desc, out_fmt ? out_fmt : "none",
           outlink->sample_rate);
    return 0;
}

// Takes up to 4096 buffered samples without new input. Returns 1 with a frame in *out that the
// caller owns, 0 when nothing was left, or a negative error; in the last two cases *out is null.
int kr_aresample_flush(NXFilterLink *outlink, int final, NXFrame **out)
{
    NXFilterContext *ctx = outlink->src;
    auto *s = static_cast<KRAResampleContext *>(ctx->priv);
    NXFilterLink *inlink = ctx->inputs[0];
    *out = nullptr;

    NXFrame *frame = kr_link_get_audio_buffer(outlink, 4096);
    if (!frame)
        return NXERROR(ENOMEM);
    // The timestamp must be taken before the conversion, which moves the resampler's position past
    // the samples it delivers.
    const int64_t pts = pxr_next_pts(s->pxr, NX_NOPTS_VALUE);
    const int64_t out_pts = to_out_units(pts, inlink->sample_rate);
    // The input count is 0 in both modes. A null input marks the end of the stream, so the
    // resampler gives up its remaining samples; a non-null pointer only collects output that is
    // already waiting.
    const int n = pxr_convert(s->pxr, frame->extended_data, 4096,
                              final ? nullptr : const_cast<const uint8_t **>(frame->extended_data), 0);
    if (n <= 0) {
        nx_frame_free(&frame);
        return n;
    }
    frame->pts = out_pts;
    frame->sample_rate = outlink->sample_rate;
    frame->nb_samples = n;
    *out = frame;
    return 1;
}

int kr_aresample_activate(NXFilterContext *ctx)
{
    auto *s = static_cast<KRAResampleContext *>(ctx->priv);
    NXFilterLink *inlink = ctx->inputs[0];
    NXFilterLink *outlink = ctx->outputs[0];
    int ret;

    // A closed output comes first: its status is passed upstream and nothing more is converted.
    const int out_status = kr_outlink_get_status(outlink);
    if (out_status) {
        kr_link_set_out_status(inlink, out_status);
        return 0;
    }

    // Waiting samples go out before new input is taken, which keeps the output in order. more_data
    // stays set while frames come out, so later activations drain again until a flush returns 0.
    if (s->more_data) {
        NXFrame *out = nullptr;
        ret = kr_aresample_flush(outlink, 0, &out);
        if (ret < 0)
            return ret;
        if (ret > 0)
            return kr_link_push_frame(outlink, out);
    }
    s->more_data = 0;

    NXFrame *in = nullptr;
    // Pushes at most one frame per activation. The loop goes round again only when a frame yielded
    // no output, for instance because the resampler kept all its samples.
    while ((ret = kr_inlink_consume_frame(inlink, &in)) != 0) {
        if (ret < 0)
            return ret;
        const int n_in = in->nb_samples;
        // In 64 bits: a large rate ratio must not wrap the buffer size.
        int64_t n_out = int64_t(n_in * s->ratio + 32);
        // The delay is counted in output samples. For 1024 samples from 44100 to 48000 Hz, n_out
        // starts at int(1114.56 + 32) = 1146, and a delay of 50 makes it 1196. The addition is
        // capped at the larger of 4096 and n_out, so a long backlog is spread over several frames
        // through more_data.
        const int64_t delay = pxr_get_delay(s->pxr, outlink->sample_rate);
        if (delay > 0)
            n_out += std::min(delay, std::max<int64_t>(4096, n_out));
        if (n_out > INT_MAX) {
            nx_log(ctx, NX_LOG_ERROR, "Output frame of %lld samples is too large\n",
                   static_cast<long long>(n_out));
            nx_frame_free(&in);
            return NXERROR(EINVAL);
        }

        NXFrame *out = kr_link_get_audio_buffer(outlink, int(n_out));
        if (!out) {
            nx_frame_free(&in);
            return NXERROR(ENOMEM);
        }
        // The copied properties describe the input, so the output's format, layout, rate and
        // timestamp are set after them.
        nx_frame_copy_props(out, in);
        out->format = outlink->format;
        nx_channel_layout_uninit(&out->ch_layout);
        if ((ret = nx_channel_layout_copy(&out->ch_layout, &outlink->ch_layout)) < 0) {
            nx_frame_free(&out);
            nx_frame_free(&in);
            return ret;
        }
        out->sample_rate = outlink->sample_rate;
        // Side data that depends on the channels no longer fits once the layout has changed.
        if (nx_channel_layout_compare(&out->ch_layout, &in->ch_layout))
            nx_frame_side_data_remove_by_props(&out->side_data, &out->nb_side_data,
                                               NX_SIDE_DATA_PROP_CHANNEL_DEPENDENT);

        if (in->pts != NX_NOPTS_VALUE) {
            // Scales to units of 1/(in rate x out rate), which hold both sample clocks exactly. At
            // 48000 to 44100 Hz with time base 1/48000, pts 1024 becomes 1024 x 44100 = 45158400,
            // and to_out_units turns that into 941, from 940.8.
            const int64_t scaled =
                nx_rescale(in->pts,
                           int64_t(inlink->time_base.num) * outlink->sample_rate * inlink->sample_rate,
                           inlink->time_base.den);
            out->pts = to_out_units(pxr_next_pts(s->pxr, scaled), inlink->sample_rate);
            s->next_pts = out->pts;
        } else {
            // Without an input timestamp the output has none either, and next_pts keeps its
            // earlier value.
            out->pts = NX_NOPTS_VALUE;
        }

        ret = pxr_convert(s->pxr, out->extended_data, int(n_out),
                          const_cast<const uint8_t **>(in->extended_data), n_in);
        if (ret > 0) {
            // A completely filled buffer suggests that more output is waiting; a shorter result
            // means the resampler gave what it could.
            s->more_data = ret == n_out;
            out->nb_samples = ret;
            nx_frame_free(&in);
            return kr_link_push_frame(outlink, out);
        }
        nx_frame_free(&out);
        nx_frame_free(&in);
        // A failed conversion is reported; an empty one only drops the frame.
        if (ret < 0)
            return ret;
    }

    int status;
    int64_t pts;
    // Reached when no input frame is left. Without an end status, new input is requested only if
    // the output wants a frame.
    if (!kr_inlink_acknowledge_status(inlink, &status, &pts)) {
        if (!kr_outlink_frame_wanted(outlink))
            return KR_ERROR_NOT_READY;
        kr_inlink_request_frame(inlink);
        return 0;
    }
    NXFrame *out = nullptr;
    ret = kr_aresample_flush(outlink, 1, &out);
    if (ret < 0)
        return ret;
    // The end may take several activations: 5000 remaining samples could leave as 4096, then 904,
    // and the next flush returns 0. Only then is the status sent on, so it cannot overtake audio.
    if (ret > 0) {
        // The status stays acknowledged: the next activation flushes again.
        kr_filter_set_ready(ctx, 100);
        return kr_link_push_frame(outlink, out);
    }
    kr_link_set_in_status(outlink, status, s->next_pts);
    return 0;
}

// Unlike the pass-through filters, this one has an activate function, which drives all the frame
// and status handling itself.
const NXFilterDescriptor kr_af_aresample = {
    .name = "aresample",
    .description = "Resample audio data.",
    .inputs = kInputs,
    .outputs = kOutputs,
    .private_class = &kAresampleClass,
    .flags = 0,
    .nb_inputs = 1,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_QUERY_FUNC2,
    .preinit = kr_aresample_preinit,
    .init = nullptr,
    .uninit = kr_aresample_uninit,
    .formats = {.query_func2 = kr_aresample_query_formats},
    .private_size = sizeof(KRAResampleContext),
    .internal_flags = 0,
    .process_command = nullptr,
    .activate = kr_aresample_activate,
};
