// The buffer sources "buffer" and "abuffer": they describe the stream they
// will be fed, offer exactly that to negotiation, check each frame added
// against it and pass it on; end of stream closes their output link.
#include "libnxfilter/buffersrc.h"

#include <cinttypes>
#include <cstring>

#include "libnxfilter/filter_internal.h"
#include "libnxfilter/formats.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/side_data.h"
#include "libnxutil/timestamp.h"
#include "libnxutil/utils.h"

namespace {

// Starts a filter graph with frames that the caller supplies. Options and
// nx_buffersrc_parameters_set fill the context, the init functions validate it, query_formats
// offers its values to negotiation, and config_output writes the rest to the output link. After
// that, each added frame is compared with the context, given the link's values where its own are
// unspecified, and pushed to the link. The end of the stream, reached by a null frame, by closing
// or by the output link having ended, is recorded in the context and refuses further frames.
struct BufferSourceContext {
    const NXClass *nx_class;
    NXRational time_base;
    NXRational frame_rate;
    // Activations that found neither a frame nor the end of the stream since the caller last added
    // something.
    unsigned failed_requests;
    // The video_size option points at w and fills both, so h has to stay right behind it.
    int w, h;
    // Values of the last frame that check_video saw, here and in the other prev_ fields.
    // nx_buffersrc_parameters_set sets them too but the options do not, so a source set up by
    // options can report its first frame as a change.
    int prev_w, prev_h;
    int pix_fmt;
    int prev_pix_fmt;
    int color_space;
    int prev_color_space;
    int color_range;
    int prev_color_range;
    int alpha_mode;
    int prev_alpha_mode;
    NXRational pixel_aspect;
    // A reference of the context's own, released in uninit; config_output takes another one for
    // the link.
    NXBufferRef *hw_frames_ctx;
    int sample_rate;
    int sample_fmt;
    // Equal to ch_layout.nb_channels once init_audio has succeeded, whichever of the two was
    // given.
    int channels;
    NXChannelLayout ch_layout;
    NXFrameSideData **side_data;
    int nb_side_data;
    // Goes from 0 to 1 and is not reset, so a source that has ended cannot be started again.
    int at_end;
    // Where the stream ends if it is closed by a null frame: pts 100 with duration 40 gives 140.
    // Without a usable duration, or if the sum would overflow, it is the pts itself.
    int64_t end_time;
    // Despite the name, the comparison is with the values in this context, not with those on the
    // link.
    int differs_from_link;
    int differs_from_previous;
};
NX_ASSERT_CLASS_FIRST(BufferSourceContext, nx_class);

// Options write straight into the context through these offsets, so a field's type must match the
// option type given for it.
#define OFF(x) static_cast<int>(offsetof(BufferSourceContext, x))
constexpr int kV = NX_OPT_FLAG_VIDEO_PARAM | NX_OPT_FLAG_FILTERING_PARAM;
constexpr int kA = NX_OPT_FLAG_AUDIO_PARAM | NX_OPT_FLAG_FILTERING_PARAM;
// The largest finite double, used as an upper bound that leaves the rational options practically
// unlimited.
constexpr double kDblMax = 1.7976931348623157e308;

// Entries of type CONST are no options: they are names for values of the option that shares their
// last string, such as "colorspace". Several names may stand for one value, as "tv", "mpeg" and
// "limited" do. width and video_size write to the same field, as do sar and pixel_aspect.
const NXOption kBufferOptions[] = {
    {"width", nullptr, OFF(w), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 2147483647, kV, nullptr},
    {"video_size", nullptr, OFF(w), NX_OPT_TYPE_IMAGE_SIZE, {.str = nullptr}, 0, 0, kV, nullptr},
    {"height", nullptr, OFF(h), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 2147483647, kV, nullptr},
    {"pix_fmt", nullptr, OFF(pix_fmt), NX_OPT_TYPE_PIXEL_FMT, {.i64 = -1}, -1, 2147483647, kV, nullptr},
    {"sar", "sample aspect ratio", OFF(pixel_aspect), NX_OPT_TYPE_RATIONAL, {.dbl = 0}, 0, kDblMax, kV, nullptr},
    {"pixel_aspect", "sample aspect ratio", OFF(pixel_aspect), NX_OPT_TYPE_RATIONAL, {.dbl = 0}, 0, kDblMax, kV, nullptr},
    {"time_base", nullptr, OFF(time_base), NX_OPT_TYPE_RATIONAL, {.dbl = 0}, 0, kDblMax, kV, nullptr},
    {"frame_rate", nullptr, OFF(frame_rate), NX_OPT_TYPE_RATIONAL, {.dbl = 0}, 0, kDblMax, kV, nullptr},
    {"colorspace", "select colorspace", OFF(color_space), NX_OPT_TYPE_INT, {.i64 = NXCOL_SPC_UNSPECIFIED}, 0, NXCOL_SPC_NB - 1, kV, "colorspace"},
    {"gbr", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_SPC_RGB}, 0, 0, kV, "colorspace"},
    {"bt709", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_SPC_BT709}, 0, 0, kV, "colorspace"},
    {"unknown", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_SPC_UNSPECIFIED}, 0, 0, kV, "colorspace"},
    {"fcc", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_SPC_FCC}, 0, 0, kV, "colorspace"},
    {"bt470bg", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_SPC_BT470BG}, 0, 0, kV, "colorspace"},
    {"smpte170m", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_SPC_SMPTE170M}, 0, 0, kV, "colorspace"},
    {"smpte240m", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_SPC_SMPTE240M}, 0, 0, kV, "colorspace"},
    {"ycgco", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_SPC_YCGCO}, 0, 0, kV, "colorspace"},
    {"ycgco-re", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_SPC_YCGCO_RE}, 0, 0, kV, "colorspace"},
    {"ycgco-ro", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_SPC_YCGCO_RO}, 0, 0, kV, "colorspace"},
    {"bt2020nc", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_SPC_BT2020_NCL}, 0, 0, kV, "colorspace"},
    {"bt2020c", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_SPC_BT2020_CL}, 0, 0, kV, "colorspace"},
    {"smpte2085", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_SPC_SMPTE2085}, 0, 0, kV, "colorspace"},
    {"chroma-derived-nc", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_SPC_CHROMA_DERIVED_NCL}, 0, 0, kV, "colorspace"},
    {"chroma-derived-c", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_SPC_CHROMA_DERIVED_CL}, 0, 0, kV, "colorspace"},
    {"ictcp", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_SPC_ICTCP}, 0, 0, kV, "colorspace"},
    {"ipt-c2", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_SPC_IPT_C2}, 0, 0, kV, "colorspace"},
    {"range", "select color range", OFF(color_range), NX_OPT_TYPE_INT, {.i64 = NXCOL_RANGE_UNSPECIFIED}, 0, NXCOL_RANGE_NB - 1, kV, "range"},
    {"unspecified", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_RANGE_UNSPECIFIED}, 0, 0, kV, "range"},
    {"unknown", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_RANGE_UNSPECIFIED}, 0, 0, kV, "range"},
    {"limited", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_RANGE_MPEG}, 0, 0, kV, "range"},
    {"tv", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_RANGE_MPEG}, 0, 0, kV, "range"},
    {"mpeg", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_RANGE_MPEG}, 0, 0, kV, "range"},
    {"full", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_RANGE_JPEG}, 0, 0, kV, "range"},
    {"pc", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_RANGE_JPEG}, 0, 0, kV, "range"},
    {"jpeg", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXCOL_RANGE_JPEG}, 0, 0, kV, "range"},
    {"alpha_mode", "select alpha mode", OFF(alpha_mode), NX_OPT_TYPE_INT, {.i64 = NX_ALPHA_MODE_UNSPECIFIED}, 0, NX_ALPHA_MODE_NB - 1, kV, "alpha"},
    {"unspecified", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NX_ALPHA_MODE_UNSPECIFIED}, 0, 0, kV, "alpha"},
    {"unknown", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NX_ALPHA_MODE_UNSPECIFIED}, 0, 0, kV, "alpha"},
    {"straight", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NX_ALPHA_MODE_STRAIGHT}, 0, 0, kV, "alpha"},
    {"premultiplied", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NX_ALPHA_MODE_PREMULTIPLIED}, 0, 0, kV, "alpha"},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

// The defaults stand for "not given" and are settled in init_audio: a missing sample format or
// rate is an error, a missing time base is derived from the rate, and channels and channel_layout
// can each stand in for the other.
const NXOption kAbufferOptions[] = {
    {"time_base", nullptr, OFF(time_base), NX_OPT_TYPE_RATIONAL, {.dbl = 0}, 0, 2147483647, kA, nullptr},
    {"sample_rate", nullptr, OFF(sample_rate), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 2147483647, kA, nullptr},
    {"sample_fmt", nullptr, OFF(sample_fmt), NX_OPT_TYPE_SAMPLE_FMT, {.i64 = -1}, -1, 2147483647, kA, nullptr},
    {"channel_layout", nullptr, OFF(ch_layout), NX_OPT_TYPE_CHLAYOUT, {.str = nullptr}, 0, 0, kA, nullptr},
    {"channels", nullptr, OFF(channels), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 2147483647, kA, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const NXClass kBufferClass = {
    .class_name = "buffer",
    .item_name = nx_default_item_name,
    .option = kBufferOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
};
const NXClass kAbufferClass = {
    .class_name = "abuffer",
    .item_name = nx_default_item_name,
    .option = kAbufferOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
};

BufferSourceContext *priv_of(NXFilterContext *ctx)
{
    return static_cast<BufferSourceContext *>(ctx->priv);
}

// The name lookups may yield null for a value they do not know, and passing null to %s is
// undefined.
const char *or_unknown(const char *s) { return s ? s : "unknown"; }

// For a hardware format, the pixel layout is known only from the frames context. query_formats
// needs it to decide whether color space, range and alpha mode matter at all. In the other cases
// the configured format is the answer itself.
int software_format(const BufferSourceContext *s)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(s->pix_fmt);
    if (d && (d->flags & NX_PIX_FMT_FLAG_HWACCEL) && s->hw_frames_ctx)
        return reinterpret_cast<const NXHWFramesContext *>(s->hw_frames_ctx->data)->sw_format;
    return s->pix_fmt;
}

// Adds clones to whatever dst already holds. On failure it frees all of dst, including entries
// that were there before, so no partial list is left. With nothing to copy it succeeds and changes
// nothing.
int copy_side_data(NXFrameSideData ***dst, int *nb_dst, NXFrameSideData *const *src, int nb_src)
{
    for (int i = 0; i < nb_src; i++) {
        const int ret = nx_frame_side_data_clone(dst, nb_dst, src[i], 0);
        if (ret < 0) {
            nx_frame_side_data_free(dst, nb_dst);
            return ret;
        }
    }
    return 0;
}

// Checks the values after options and parameters have been merged, since neither path validates
// them by itself.
int init_video(NXFilterContext *ctx)
{
    BufferSourceContext *c = priv_of(ctx);
    if (c->pix_fmt == NX_PIX_FMT_NONE) {
        nx_log(ctx, NX_LOG_ERROR, "Unspecified pixel format\n");
        return NXERROR(EINVAL);
    }
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(c->pix_fmt);
    // software_format and config_output both rely on the frames context, and a hardware format
    // says nothing about its pixel layout without it.
    if (d && (d->flags & NX_PIX_FMT_FLAG_HWACCEL) && !c->hw_frames_ctx) {
        nx_log(ctx, NX_LOG_ERROR,
               "Setting BufferSourceContext.pix_fmt to a HW format requires hw_frames_ctx to be "
               "non-NULL!\n");
        return NXERROR(EINVAL);
    }
    if (c->w <= 0 || c->h <= 0) {
        nx_log(ctx, NX_LOG_ERROR, "Invalid size %dx%d\n", c->w, c->h);
        return NXERROR(EINVAL);
    }
    // The cast matters: 1/25 is 0.04 and passes, while integer division would make it 0 and refuse
    // it. A numerator of zero, as in the option's default, is refused.
    if (c->time_base.den && static_cast<double>(c->time_base.num) / c->time_base.den <= 0) {
        nx_log(ctx, NX_LOG_ERROR, "Invalid time base %d/%d\n", c->time_base.num, c->time_base.den);
        return NXERROR(EINVAL);
    }
    nx_log(ctx, NX_LOG_VERBOSE,
           "w:%d h:%d pixfmt:%s tb:%d/%d fr:%d/%d sar:%d/%d csp:%s range:%s alpha:%s\n", c->w,
           c->h, or_unknown(nx_get_pix_fmt_name(c->pix_fmt)), c->time_base.num, c->time_base.den,
           c->frame_rate.num, c->frame_rate.den, c->pixel_aspect.num, c->pixel_aspect.den,
           or_unknown(nx_color_space_name(c->color_space)),
           or_unknown(nx_color_range_name(c->color_range)),
           or_unknown(nx_alpha_mode_name(c->alpha_mode)));
    return 0;
}

// Leaves channels and ch_layout in agreement, which check_audio depends on. A layout of 6 channels
// sets channels to 6 if that was 0 and is an error if it was 2. With channels = 2 and no layout,
// the source gets a layout of two channels in unspecified order.
int init_audio(NXFilterContext *ctx)
{
    BufferSourceContext *c = priv_of(ctx);
    if (c->sample_fmt == NX_SAMPLE_FMT_NONE) {
        nx_log(ctx, NX_LOG_ERROR, "Sample format was not set or was invalid\n");
        return NXERROR(EINVAL);
    }
    if (c->ch_layout.nb_channels > 0 && nx_channel_layout_check(&c->ch_layout)) {
        char buf[128];
        nx_channel_layout_describe(&c->ch_layout, buf, sizeof(buf));
        if (c->channels && c->channels != c->ch_layout.nb_channels) {
            nx_log(ctx, NX_LOG_ERROR, "Mismatching channel count %d and layout '%s' (%d channels)\n",
                   c->channels, buf, c->ch_layout.nb_channels);
            return NXERROR(EINVAL);
        }
        c->channels = c->ch_layout.nb_channels;
    } else {
        // Also reached with a layout that fails its check, in which case the channel count alone
        // decides.
        if (!c->channels) {
            nx_log(ctx, NX_LOG_ERROR, "Neither number of channels nor channel layout specified\n");
            return NXERROR(EINVAL);
        }
        // Releases what the old layout may hold before its fields are overwritten.
        nx_channel_layout_uninit(&c->ch_layout);
        c->ch_layout.order = NX_CHANNEL_ORDER_UNSPEC;
        c->ch_layout.nb_channels = c->channels;
    }
    if (c->sample_rate <= 0) {
        nx_log(ctx, NX_LOG_ERROR, "Sample rate not set\n");
        return NXERROR(EINVAL);
    }
    // One tick per sample: a rate of 48000 gives 1/48000. This has to follow the check of the
    // rate, which would otherwise end up as a zero denominator.
    if (!c->time_base.num)
        c->time_base = NXRational{1, c->sample_rate};
    char layout[128];
    nx_channel_layout_describe(&c->ch_layout, layout, sizeof(layout));
    nx_log(ctx, NX_LOG_VERBOSE, "tb:%d/%d samplefmt:%s samplerate:%d chlayout:%s\n",
           c->time_base.num, c->time_base.den,
           or_unknown(nx_get_sample_fmt_name(static_cast<NXSampleFormat>(c->sample_fmt))),
           c->sample_rate, layout);
    return 0;
}

// Gives up what the context owns: its reference to the hardware frames, the layout and the cloned
// side data. The link has its own copies, made in config_output.
void uninit(NXFilterContext *ctx)
{
    BufferSourceContext *c = priv_of(ctx);
    nx_buffer_unref(&c->hw_frames_ctx);
    nx_channel_layout_uninit(&c->ch_layout);
    nx_frame_side_data_free(&c->side_data, &c->nb_side_data);
}

// A list with a single entry leaves negotiation no choice, so the link either gets this value or a
// conversion has to come after the source.
int ref_single(int value, NXFilterFormats **slot)
{
    return kr_formats_ref(kr_formats_make_single(value), slot);
}

// Describes the stream to negotiation by filling the output side; a source has no inputs, so
// cfg_in is ignored. Format, sample rate and channel layout are offered as the one value that is
// configured, while range and alpha mode get a second choice when unspecified.
int query_formats(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                  NXFilterFormatsConfig **cfg_out)
{
    (void)cfg_in;
    // Cast by hand because priv_of takes a context that is not const.
    const auto *c = static_cast<const BufferSourceContext *>(ctx->priv);
    NXFilterFormatsConfig *cfg = cfg_out[0];
    int ret;
    switch (ctx->output_pads[0].type) {
    case NXMEDIA_TYPE_VIDEO: {
        // The link is offered pix_fmt itself, but the tests below need the real pixel layout,
        // which for hardware frames is a different format.
        const int swfmt = software_format(c);
        if ((ret = ref_single(c->pix_fmt, &cfg->formats)) < 0)
            return ret;
        // Color space and range are offered for these formats only; for others, such as RGB, both
        // lists are left untouched.
        if (kr_fmt_is_regular_yuv(swfmt)) {
            if ((ret = ref_single(c->color_space, &cfg->color_spaces)) < 0)
                return ret;
            NXFilterFormats *ranges = nullptr;
            // A format that implies full range offers just that, whatever range is configured.
            // Otherwise the configured one counts, and an unspecified range also offers limited,
            // giving {UNSPECIFIED, MPEG}, so it can still meet a filter that asks for limited
            // range. A configured full range is offered alone.
            if (kr_fmt_is_forced_full_range(swfmt)) {
                ret = kr_formats_add_value(&ranges, NXCOL_RANGE_JPEG);
            } else {
                ret = kr_formats_add_value(&ranges, c->color_range);
                if (ret >= 0 && c->color_range == NXCOL_RANGE_UNSPECIFIED)
                    ret = kr_formats_add_value(&ranges, NXCOL_RANGE_MPEG);
            }
            // ret is tested first, so a list that could not be built is not handed on.
            if (ret < 0 || (ret = kr_formats_ref(ranges, &cfg->color_ranges)) < 0)
                return ret;
        }
        const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(swfmt);
        if (d && (d->flags & NX_PIX_FMT_FLAG_ALPHA)) {
            NXFilterFormats *modes = nullptr;
            ret = kr_formats_add_value(&modes, c->alpha_mode);
            // Same idea as for the range: unspecified also offers straight alpha, while a
            // configured mode such as premultiplied is offered alone.
            if (ret >= 0 && c->alpha_mode == NX_ALPHA_MODE_UNSPECIFIED)
                ret = kr_formats_add_value(&modes, NX_ALPHA_MODE_STRAIGHT);
            if (ret < 0 || (ret = kr_formats_ref(modes, &cfg->alpha_modes)) < 0)
                return ret;
        }
        return 0;
    }
    case NXMEDIA_TYPE_AUDIO: {
        if ((ret = ref_single(c->sample_fmt, &cfg->formats)) < 0 ||
            (ret = ref_single(c->sample_rate, &cfg->samplerates)) < 0)
            return ret;
        NXFilterChannelLayouts *layouts = nullptr;
        if ((ret = kr_channel_layouts_add(&layouts, &c->ch_layout)) < 0)
            return ret;
        return kr_channel_layouts_ref(layouts, &cfg->channel_layouts);
    }
    default:
        return NXERROR(EINVAL);
    }
}

// Completes the output link with what the lists of query_formats do not carry: size, aspect ratio,
// hardware frames, side data, time base and frame rate.
int config_output(NXFilterLink *link)
{
    BufferSourceContext *c = priv_of(link->src);
    int ret;
    switch (link->type) {
    case NXMEDIA_TYPE_VIDEO:
        link->w = c->w;
        link->h = c->h;
        link->sample_aspect_ratio = c->pixel_aspect;
        if (c->hw_frames_ctx) {
            // Drops a reference that the link may already have, which would be lost by the
            // assignment below.
            nx_buffer_unref(&link->hw_frames_ctx);
            link->hw_frames_ctx = nx_buffer_ref(c->hw_frames_ctx);
            if (!link->hw_frames_ctx)
                return NXERROR(ENOMEM);
        }
        break;
    case NXMEDIA_TYPE_AUDIO:
        // The other way round from the rest: a source that knew only its channel count takes over
        // the layout negotiated for the link, and check_audio then compares frames with that one.
        if (!c->ch_layout.nb_channels || c->ch_layout.order == NX_CHANNEL_ORDER_UNSPEC) {
            if ((ret = nx_channel_layout_copy(&c->ch_layout, &link->ch_layout)) < 0)
                return ret;
        }
        break;
    default:
        return NXERROR(EINVAL);
    }
    if ((ret = copy_side_data(&link->side_data, &link->nb_side_data, c->side_data,
                              c->nb_side_data)) < 0)
        return ret;
    link->time_base = c->time_base;
    link->frame_rate = c->frame_rate;
    return 0;
}

// Called when the graph gives the source a turn. Frames are pushed when they are added, so there
// is none to send here: the source either notes that its output has ended, passes on its own end,
// or reports that it has nothing.
int activate(NXFilterContext *ctx)
{
    BufferSourceContext *c = priv_of(ctx);
    NXFilterLink *outlink = ctx->outputs[0];
    // A status on the output means that the link is finished, so later calls to add a frame get
    // EOF.
    if (!c->at_end && kr_outlink_get_status(outlink)) {
        c->at_end = 1;
        return 0;
    }
    if (c->at_end) {
        kr_link_set_in_status(outlink, NXERROR_EOF, c->end_time);
        return 0;
    }
    // The count grows with each turn that found nothing. The special code is no failure:
    // push_graph and the sink's read loop both recognize it and carry on.
    c->failed_requests++;
    return KR_ERROR_BUFFERSRC_EMPTY;
}

// Runs the graph until no filter has work left, which EAGAIN signals and which counts as success
// here. An empty source does not stop the loop, as filters further on may still have frames to
// process.
int push_graph(NXFilterContext *ctx)
{
    for (;;) {
        const int ret = kr_graph_run_once(ctx->graph);
        if (ret == NXERROR(EAGAIN))
            return 0;
        if (ret < 0 && ret != KR_ERROR_BUFFERSRC_EMPTY)
            return ret;
    }
}

// Reports changed properties but does not refuse the frame: it returns zero in all cases. Each
// frame is compared with the configuration, for whether to report, and with the frame before it,
// for how loudly.
int check_video(NXFilterContext *ctx, const NXFrame *frame)
{
    BufferSourceContext *c = priv_of(ctx);
    c->differs_from_link = frame->width != c->w || frame->height != c->h ||
                           frame->format != c->pix_fmt || frame->colorspace != c->color_space ||
                           frame->color_range != c->color_range || frame->alpha_mode != c->alpha_mode;
    c->differs_from_previous = frame->width != c->prev_w || frame->height != c->prev_h ||
                               frame->format != c->prev_pix_fmt ||
                               frame->colorspace != c->prev_color_space ||
                               frame->color_range != c->prev_color_range ||
                               frame->alpha_mode != c->prev_alpha_mode;
    char ts[NX_TS_MAX_STRING_SIZE];
    nx_ts_make_time_string(ts, frame->pts, ctx->outputs[0]->time_base);
    if (c->differs_from_link) {
        // With a source set up for 1280x720, the first frame of 640x480 logs a warning and the
        // ones that follow at the same size log at debug level, so a lasting change is announced
        // once.
        const int level = c->differs_from_previous ? NX_LOG_WARNING : NX_LOG_DEBUG;
        nx_log(ctx, level,
               "Changing video frame properties on the fly is not supported by all filters.\n");
        nx_log(ctx, level,
               "filter context - w: %d h: %d fmt: %d csp: %s range: %s alpha: %s, incoming frame "
               "- w: %d h: %d fmt: %d csp: %s range: %s alpha: %s pts_time: %s\n",
               c->w, c->h, c->pix_fmt, or_unknown(nx_color_space_name(c->color_space)),
               or_unknown(nx_color_range_name(c->color_range)),
               or_unknown(nx_alpha_mode_name(c->alpha_mode)), frame->width, frame->height,
               frame->format, or_unknown(nx_color_space_name(frame->colorspace)),
               or_unknown(nx_color_range_name(frame->color_range)),
               or_unknown(nx_alpha_mode_name(frame->alpha_mode)), ts);
    }
    // The prev_ fields need writing only after a difference, as they are equal otherwise. A frame
    // that differs from the last one but fits the configuration means that the stream is back to
    // its declared form.
    if (c->differs_from_previous) {
        if (!c->differs_from_link)
            nx_log(ctx, NX_LOG_VERBOSE, "video frame properties congruent with link at pts_time: %s\n",
                   ts);
        c->prev_w = frame->width;
        c->prev_h = frame->height;
        c->prev_pix_fmt = frame->format;
        c->prev_color_space = frame->colorspace;
        c->prev_color_range = frame->color_range;
        c->prev_alpha_mode = frame->alpha_mode;
    }
    return 0;
}

// Stricter than the video check: a frame that does not fit the configuration is refused with
// EINVAL.
int check_audio(NXFilterContext *ctx, NXFrame *frame)
{
    BufferSourceContext *c = priv_of(ctx);
    // An unspecified order with the right number of channels is taken to mean the configured
    // layout. This comes before the comparison, so such a frame is measured by that layout, and
    // the frame also carries it from then on.
    if (frame->ch_layout.order == NX_CHANNEL_ORDER_UNSPEC &&
        frame->ch_layout.nb_channels == c->ch_layout.nb_channels) {
        const int ret = nx_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
        if (ret < 0)
            return ret;
    }
    // The comparison returns zero for equal layouts; any other result, an error included, counts
    // as a mismatch.
    if (frame->format != c->sample_fmt || frame->sample_rate != c->sample_rate ||
        nx_channel_layout_compare(&frame->ch_layout, &c->ch_layout) ||
        frame->ch_layout.nb_channels != c->channels) {
        char ts[NX_TS_MAX_STRING_SIZE];
        nx_ts_make_time_string(ts, frame->pts, ctx->outputs[0]->time_base);
        // The mask is one member of a union and has meaning only in native order, so other layouts
        // are printed as 0.
        auto mask = [](const NXChannelLayout &l) -> unsigned long {
            return l.order == NX_CHANNEL_ORDER_NATIVE ? static_cast<unsigned long>(l.u.mask) : 0;
        };
        nx_log(ctx, NX_LOG_INFO,
               "filter context - fmt: %s r: %d layout: %lX ch: %d, incoming frame - fmt: %s r: %d "
               "layout: %lX ch: %d pts_time: %s\n",
               or_unknown(nx_get_sample_fmt_name(static_cast<NXSampleFormat>(c->sample_fmt))),
               c->sample_rate, mask(c->ch_layout), c->ch_layout.nb_channels,
               or_unknown(nx_get_sample_fmt_name(static_cast<NXSampleFormat>(frame->format))),
               frame->sample_rate, mask(frame->ch_layout), frame->ch_layout.nb_channels, ts);
        nx_log(ctx, NX_LOG_ERROR, "Changing audio frame properties on the fly is not supported.\n");
        return NXERROR(EINVAL);
    }
    return 0;
}

const NXFilterPad kVideoOutputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, config_output},
};
const NXFilterPad kAudioOutputs[] = {
    {"default", NXMEDIA_TYPE_AUDIO, 0, {nullptr}, nullptr, nullptr, config_output},
};

} // namespace

// Has no inputs: frames enter through the nx_buffersrc functions below, not through a link.
const NXFilterDescriptor kr_vsrc_buffer = {
    .name = "buffer",
    .description = "Buffer video frames, and make them accessible to the filterchain.",
    .outputs = kVideoOutputs,
    .private_class = &kBufferClass,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_QUERY_FUNC2,
    .init = init_video,
    .uninit = uninit,
    .formats = {.query_func2 = query_formats},
    .private_size = sizeof(BufferSourceContext),
    .activate = activate,
};

// Shares query_formats, uninit and activate with the video source, and both pads use
// config_output. The first and last of these pick their branch by media type.
const NXFilterDescriptor kr_asrc_abuffer = {
    .name = "abuffer",
    .description = "Buffer audio frames, and make them accessible to the filterchain.",
    .outputs = kAudioOutputs,
    .private_class = &kAbufferClass,
    .nb_outputs = 1,
    .formats_kind = KR_FILTER_FORMATS_QUERY_FUNC2,
    .init = init_audio,
    .uninit = uninit,
    .formats = {.query_func2 = query_formats},
    .private_size = sizeof(BufferSourceContext),
    .activate = activate,
};

// Beyond zeroing the struct, this sets the fields whose zero could be a real value to their "not
// given" values, so nx_buffersrc_parameters_set skips whatever the caller does not fill in.
// Returns null when out of memory.
NXBufferSrcParameters *nx_buffersrc_parameters_alloc(void)
{
    auto *p = static_cast<NXBufferSrcParameters *>(nx_mallocz(sizeof(NXBufferSrcParameters)));
    if (!p)
        return nullptr;
    p->format = -1;
    p->color_space = NXCOL_SPC_UNSPECIFIED;
    p->color_range = NXCOL_RANGE_UNSPECIFIED;
    p->alpha_mode = NX_ALPHA_MODE_UNSPECIFIED;
    return p;
}

// Merges the given values into the context. A field that is unset or out of range is skipped
// without an error and keeps its earlier value, for example one from the options. Whether the
// result makes sense is checked in the init functions, so this belongs before them.
int nx_buffersrc_parameters_set(NXFilterContext *ctx, NXBufferSrcParameters *param)
{
    BufferSourceContext *c = priv_of(ctx);
    if (param->time_base.num > 0 && param->time_base.den > 0)
        c->time_base = param->time_base;
    switch (ctx->filter->outputs[0].type) {
    case NXMEDIA_TYPE_VIDEO:
        // The prev_ twin is set along with the value here and for the size and color fields, so a
        // first frame that matches the parameters is not taken for a change by check_video.
        if (param->format != NX_PIX_FMT_NONE)
            c->pix_fmt = c->prev_pix_fmt = param->format;
        if (param->width > 0)
            c->w = c->prev_w = param->width;
        if (param->height > 0)
            c->h = c->prev_h = param->height;
        if (param->sample_aspect_ratio.num > 0 && param->sample_aspect_ratio.den > 0)
            c->pixel_aspect = param->sample_aspect_ratio;
        if (param->frame_rate.num > 0 && param->frame_rate.den > 0)
            c->frame_rate = param->frame_rate;
        // Adds a reference for the context; the one in param remains the caller's.
        if (param->hw_frames_ctx) {
            nx_buffer_unref(&c->hw_frames_ctx);
            c->hw_frames_ctx = nx_buffer_ref(param->hw_frames_ctx);
            if (!c->hw_frames_ctx)
                return NXERROR(ENOMEM);
        }
        if (param->color_space != NXCOL_SPC_UNSPECIFIED)
            c->color_space = c->prev_color_space = param->color_space;
        if (param->color_range != NXCOL_RANGE_UNSPECIFIED)
            c->color_range = c->prev_color_range = param->color_range;
        if (param->alpha_mode != NX_ALPHA_MODE_UNSPECIFIED)
            c->alpha_mode = c->prev_alpha_mode = param->alpha_mode;
        break;
    case NXMEDIA_TYPE_AUDIO:
        if (param->format != NX_SAMPLE_FMT_NONE)
            c->sample_fmt = param->format;
        if (param->sample_rate > 0)
            c->sample_rate = param->sample_rate;
        // Zero channels means that no layout was given, so the present one stays.
        if (param->ch_layout.nb_channels) {
            const int ret = nx_channel_layout_copy(&c->ch_layout, &param->ch_layout);
            if (ret < 0)
                return ret;
        }
        break;
    default:
        return NXERROR_BUG;
    }
    // New side data replaces the old list as a whole instead of adding to it. An empty list in
    // param leaves the present one in place.
    if (param->nb_side_data > 0) {
        nx_frame_side_data_free(&c->side_data, &c->nb_side_data);
        const int ret =
            copy_side_data(&c->side_data, &c->nb_side_data, param->side_data, param->nb_side_data);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Ends the stream at pts. Frames already on the link are not touched, and later calls to add a
// frame return EOF. With the push flag the graph runs right away, so the end travels on without
// waiting for a reader.
int nx_buffersrc_close(NXFilterContext *ctx, int64_t pts, unsigned flags)
{
    BufferSourceContext *c = priv_of(ctx);
    c->at_end = 1;
    kr_link_set_in_status(ctx->outputs[0], NXERROR_EOF, pts);
    return (flags & NX_BUFFERSRC_FLAG_PUSH) ? push_graph(ctx) : 0;
}

// Main entry for input, used by the other two add functions. It records the end time, checks the
// frame, takes it over into a new one, fills in unspecified color properties and pushes the result
// to the output link.
int nx_buffersrc_add_frame_flags(NXFilterContext *ctx, NXFrame *frame, int flags)
{
    BufferSourceContext *c = priv_of(ctx);
    // Reset before anything can fail, so even a refused frame or the closing call starts the count
    // anew.
    c->failed_requests = 0;
    // A null frame closes the stream where the last frame with a timestamp ended. Since this comes
    // before the test of at_end, closing twice gives no error.
    if (!frame)
        return nx_buffersrc_close(ctx, c->end_time, static_cast<unsigned>(flags));
    if (c->at_end)
        return NXERROR_EOF;
    // Frames without a timestamp give no end time.
    if (frame->pts != NX_NOPTS_VALUE)
        c->end_time = frame->duration > 0 && frame->pts <= INT64_MAX - frame->duration
                          ? frame->pts + frame->duration
                          : frame->pts;
    NXFilterLink *outlink = ctx->outputs[0];
    int ret;
    // With the flag set, neither check runs: video changes go unreported, and audio frames are not
    // refused or given a missing layout.
    if (!(flags & NX_BUFFERSRC_FLAG_NO_CHECK_FORMAT)) {
        switch (outlink->type) {
        case NXMEDIA_TYPE_VIDEO: ret = check_video(ctx, frame); break;
        case NXMEDIA_TYPE_AUDIO: ret = check_audio(ctx, frame); break;
        default: ret = NXERROR(EINVAL); break;
        }
        if (ret < 0)
            return ret;
    }
    NXFrame *copy = nx_frame_alloc();
    if (!copy)
        return NXERROR(ENOMEM);
    // By default the caller's frame is emptied into the copy. A frame without reference-counted
    // buffers cannot be handed over in that way, and KEEP_REF asks for the caller's frame to stay
    // usable; both cases go through nx_frame_ref.
    if (!frame->buf[0] || (flags & NX_BUFFERSRC_FLAG_KEEP_REF)) {
        if ((ret = nx_frame_ref(copy, frame)) < 0) {
            nx_frame_free(&copy);
            return ret;
        }
    } else {
        nx_frame_move_ref(copy, frame);
    }
    // Replaces unspecified values with those negotiated for the link, so a frame of unspecified
    // range on a link that settled on limited goes on as limited. It is done on the copy, leaving
    // a frame that the caller keeps as it was.
    if (copy->colorspace == NXCOL_SPC_UNSPECIFIED)
        copy->colorspace = static_cast<NXColorSpace>(outlink->colorspace);
    if (copy->color_range == NXCOL_RANGE_UNSPECIFIED)
        copy->color_range = static_cast<NXColorRange>(outlink->color_range);
    if (copy->alpha_mode == NX_ALPHA_MODE_UNSPECIFIED)
        copy->alpha_mode = static_cast<NXAlphaMode>(outlink->alpha_mode);
    // The link takes over the copy, which must not be used or freed after this call.
    if ((ret = kr_link_push_frame(outlink, copy)) < 0)
        return ret;
    // Without the push flag the frame just waits on the link until something runs the graph, such
    // as a read from the sink.
    return (flags & NX_BUFFERSRC_FLAG_PUSH) ? push_graph(ctx) : 0;
}

// Takes over the content of a reference-counted frame, which comes back empty on success.
int nx_buffersrc_add_frame(NXFilterContext *ctx, NXFrame *frame)
{
    return nx_buffersrc_add_frame_flags(ctx, frame, 0);
}

// The flag rules out the move that would empty the caller's frame, so the same frame can be
// written again.
int nx_buffersrc_write_frame(NXFilterContext *ctx, const NXFrame *frame)
{
    return nx_buffersrc_add_frame_flags(ctx, const_cast<NXFrame *>(frame),
                                        NX_BUFFERSRC_FLAG_KEEP_REF);
}

// Besides reporting the end, this notices that the output link has ended and records it, so the
// caller can stop feeding. The output may still be null if the source is not linked yet, and then
// only the recorded state counts.
int nx_buffersrc_get_status(NXFilterContext *ctx)
{
    BufferSourceContext *c = priv_of(ctx);
    if (!c->at_end && ctx->outputs[0] && kr_outlink_get_status(ctx->outputs[0]))
        c->at_end = 1;
    return c->at_end;
}

// A caller that feeds several sources can compare these counts to see which one the graph is
// waiting for.
unsigned nx_buffersrc_get_nb_failed_requests(NXFilterContext *ctx)
{
    return priv_of(ctx)->failed_requests;
}
