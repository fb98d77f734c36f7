// Building the library graph of a transcoder filter graph: buffer sources
// and sinks around the description, the filters the options ask for
// (crop, rotation, scaling, format constraints, padding, trimming), reading
// back what the sinks negotiated, and replaying what waited meanwhile.
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "krtools/cmdutils.h"
#include "krtools/korvid.h"
#include "krtools/korvid_filter_internal.h"
#include "krtools/korvid_opt.h"
#include "libnxfilter/buffersink.h"
#include "libnxfilter/buffersrc.h"
#include "libnxfilter/filters.h"
#include "libnxfilter/scoped.h"
#include "libnxutil/bprint.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/fifo.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/samplefmt.h"
#include "libnxutil/utils.h"

namespace {

// One filter of a rotation chain, kept as text so that insert_rotation can build it in a graph and
// display_matrix_filter_chain can print it. An empty args means the filter takes no arguments.
struct RotationStep {
    // Points at a string literal in rotation_steps, so the step doesn't own it.
    const char *name;
    // A copy, because the rotate expression is formatted in a local buffer that is gone once
    // rotation_steps returns.
    char args[64];
};

// The filters that undo the rotation and flips of a display matrix, in
// the order they are applied; returns how many.
int rotation_steps(const int32_t m[9], RotationStep steps[2])
{
    // Angles within one degree of 90, 180 or 270 count as exact, so 89.6 gives a transpose and not
    // the general rotate filter. An angle such as 45 matches none of them and ends as
    // "rotate=45.000000*PI/180". Near 0 only a possible vertical flip is left to undo.
    const double theta = display_matrix_rotation_degrees(m);
    int n = 0;
    auto add = [&](const char *name, const char *args) {
        steps[n].name = name;
        snprintf(steps[n].args, sizeof(steps[n].args), "%s", args ? args : "");
        n++;
    };
    if (fabs(theta - 90) < 1) {
        // The sign of m[3] tells a plain quarter turn from a mirrored one. Both need a transpose,
        // and the mirrored one picks the variant that also flips. The 270 degree branch tests the
        // opposite sign for the same reason.
        add("transpose", m[3] > 0 ? "cclock_flip" : "clock");
    } else if (fabs(theta - 180) < 1) {
        // A true half turn has both m[0] and m[4] negative and becomes hflip followed by vflip. If
        // only one of them is negative the picture is mirrored along one axis, and a single flip
        // is enough.
        if (m[0] < 0)
            add("hflip", nullptr);
        if (m[4] < 0)
            add("vflip", nullptr);
    } else if (fabs(theta - 270) < 1) {
        add("transpose", m[3] < 0 ? "clock_flip" : "cclock");
    } else if (fabs(theta) > 1) {
        char rot[64];
        snprintf(rot, sizeof(rot), "%f*PI/180", theta);
        add("rotate", rot);
    } else if (fabs(theta) < 1) {
        if (m[4] < 0)
            add("vflip", nullptr);
    }
    // At most 2, the size callers give their steps array: only the 180 degree branch can add two.
    // A new branch that adds more must enlarge the array in the signature and in both callers.
    return n;
}

// Declared ahead because insert_filter, which comes first, calls it.
int append_filter(NXFilterGraph *graph, NXFilterContext **last, int *pad, const char *filter_name,
                  const char *inst, const char *args);

// Creates filter_name with args after (*last, *pad) and makes it the last
// filter. A build without that filter gets an error naming it, not an
// internal error: the user can see which option asked for it.
int insert_filter(NXFilterContext **last, int *pad, const char *filter_name, const char *args)
{
    // The graph is taken from *last, so the chain must already have a filter. The instance gets
    // the filter's own name; callers that want a distinct one use append_filter directly.
    return append_filter((*last)->graph, last, pad, filter_name, filter_name, args);
}

// Creates filter_name named inst with args and appends it after
// (*last, *pad); a filter missing from this build is an error naming it.
int append_filter(NXFilterGraph *graph, NXFilterContext **last, int *pad, const char *filter_name,
                  const char *inst, const char *args)
{
    const NXFilterDescriptor *filt = nx_filter_find_by_name(filter_name);
    if (!filt) {
        nx_log(graph, NX_LOG_ERROR, "No such filter: '%s'\n", filter_name);
        return NXERROR(EINVAL);
    }
    NXFilterContext *ctx;
    int ret = nx_filter_graph_create_filter(&ctx, filt, inst, args, nullptr, graph);
    // *last and *pad move only after both creation and linking succeed, so on an error they still
    // name the old end of the chain. The new filter stays in the graph then, and goes away when
    // cleanup_graph frees it.
    if (ret >= 0)
        ret = nx_filter_link(*last, static_cast<unsigned>(*pad), ctx, 0);
    if (ret < 0)
        return ret;
    *last = ctx;
    *pad = 0;
    return 0;
}

// Creates the sink "out_<output name>" and starts the chain at the
// description's open output.
int create_sink(NXFilterGraph *graph, OutputFilter *ofp, const char *sink, NXFilterInOut *out,
                NXFilterContext **last, int *pad)
{
    char name[255];
    snprintf(name, sizeof(name), "out_%s", ofp->output_name ? ofp->output_name : "");
    // The sink is created first but not linked here. The caller grows the chain from the
    // description's output and links its end to ofp->filter as its last step, so everything
    // inserted sits between the two.
    const int ret = nx_filter_graph_create_filter(&ofp->filter, nx_filter_find_by_name(sink), name,
                                                  nullptr, nullptr, graph);
    *last = out->filter_ctx;
    *pad = out->pad_idx;
    return ret;
}

// Appends the steps of rotation_steps in order, each one linked after the one before. A matrix
// that needs no correction yields no steps, and the chain stays as it was.
int insert_rotation(NXFilterContext **last, int *pad, const int32_t m[9])
{
    RotationStep steps[2];
    const int n = rotation_steps(m, steps);
    for (int i = 0; i < n; i++) {
        const int ret = insert_filter(last, pad, steps[i].name, steps[i].args[0] ? steps[i].args : nullptr);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int insert_crop(NXFilterContext **last, int *pad, unsigned top, unsigned bottom, unsigned left,
                unsigned right)
{
    char args[64];
    // The size is written as an expression on iw and ih, so the input's dimensions needn't be
    // known here. Cropping only 8 lines off the bottom gives "w=iw-0-0:h=ih-0-8:x=0:y=0", which
    // turns 1920x1080 into 1920x1072.
    snprintf(args, sizeof(args), "w=iw-%u-%u:h=ih-%u-%u:x=%u:y=%u", left, right, top, bottom,
             left, top);
    return insert_filter(last, pad, "crop", args);
}

// Appends a trim or atrim that limits the stream to a start and a length. INT64_MAX as duration
// means no limit and NX_NOPTS_VALUE as start means no start; with both, nothing is inserted. As in
// append_filter, *last and *pad_idx change only on success.
int add_trim_filters(void *logctx, int64_t start_time, int64_t duration, NXFilterContext **last,
                     int *pad_idx, const char *filter_name)
{
    if (duration == INT64_MAX && start_time == NX_NOPTS_VALUE)
        return 0;
    NXFilterGraph *graph = (*last)->graph;
    // The media type comes from the pad the chain ends at, so the same function serves audio and
    // video, at inputs and at outputs.
    const int type = nx_filter_pad_type((*last)->output_pads, *pad_idx);
    const char *name = type == NXMEDIA_TYPE_VIDEO ? "trim" : "atrim";
    const NXFilterDescriptor *trim = nx_filter_find_by_name(name);
    if (!trim) {
        nx_log(logctx, NX_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", name);
        return NXERROR_FILTER_NOT_FOUND;
    }
    // Allocated without being initialised, so that the limits can be set as integer options first;
    // nx_filter_init_str below then starts the filter with them. NX_OPT_SEARCH_CHILDREN is needed
    // to reach options that belong to the filter itself and not to the generic context.
    NXFilterContext *ctx = nx_filter_graph_alloc_filter(graph, trim, filter_name);
    if (!ctx)
        return NXERROR(ENOMEM);
    int ret = 0;
    if (duration != INT64_MAX)
        ret = nx_opt_set_int(ctx, "durationi", duration, NX_OPT_SEARCH_CHILDREN);
    if (ret >= 0 && start_time != NX_NOPTS_VALUE)
        ret = nx_opt_set_int(ctx, "starti", start_time, NX_OPT_SEARCH_CHILDREN);
    // A start inside the last frame still shows that frame.
    if (ret >= 0 && start_time != NX_NOPTS_VALUE && type == NXMEDIA_TYPE_VIDEO)
        ret = nx_opt_set_int(ctx, "start_shown", 1, NX_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        nx_log(ctx, NX_LOG_ERROR, "Error configuring the %s filter", name);
        return ret;
    }
    ret = nx_filter_init_str(ctx, nullptr);
    if (ret < 0)
        return ret;
    ret = nx_filter_link(*last, static_cast<unsigned>(*pad_idx), ctx, 0);
    if (ret < 0)
        return ret;
    *last = ctx;
    *pad_idx = 0;
    return 0;
}

// Builds the head of a video input: buffer source, optional crop, optional rotation, optional
// trim, then the description's open input. The crop comes before the rotation, so its four edges
// refer to the picture as stored and not as displayed.
int configure_video_source(FilterGraph *fg, NXFilterGraph *graph, InputFilter *ifp,
                           NXFilterInOut *in)
{
    NxMemPtr<NXBufferSrcParameters> par(nx_buffersrc_parameters_alloc());
    if (!par)
        return NXERROR(ENOMEM);
    // Subtitles reach the graph as video frames. Their timing state is reset with each new graph,
    // so nothing remembered from the previous one carries over into it.
    if (ifp->type_src == NXMEDIA_TYPE_SUBTITLE) {
        ifp->sub2video.last_pts = INT64_MIN;
        ifp->sub2video.end_pts = INT64_MIN;
        ifp->sub2video.initialize = 1;
    }

    char name[255];
    snprintf(name, sizeof(name), "graph %d input from stream %s", fg->index,
             ifp->opts.name ? ifp->opts.name : "");
    // Allocated only, since the parameters must be in place before nx_filter_init_dict initialises
    // the source.
    ifp->filter = nx_filter_graph_alloc_filter(graph, nx_filter_find_by_name("buffer"), name);
    if (!ifp->filter)
        return NXERROR(ENOMEM);

    par->format = ifp->format;
    par->time_base = ifp->time_base;
    par->frame_rate = ifp->opts.framerate;
    par->width = ifp->width;
    par->height = ifp->height;
    // A ratio without a positive denominator is replaced by 0/1, the usual form of an unknown
    // aspect ratio, so a 0/0 never gets into the graph.
    par->sample_aspect_ratio =
        ifp->sample_aspect_ratio.den > 0 ? ifp->sample_aspect_ratio : NXRational{0, 1};
    par->color_space = ifp->color_space;
    par->color_range = ifp->color_range;
    par->alpha_mode = ifp->alpha_mode;
    par->hw_frames_ctx = ifp->hw_frames_ctx;
    par->side_data = ifp->side_data;
    par->nb_side_data = ifp->nb_side_data;
    int ret = nx_buffersrc_parameters_set(ifp->filter, par.get());
    if (ret < 0)
        return ret;
    par.reset();
    ret = nx_filter_init_dict(ifp->filter, nullptr);
    if (ret < 0)
        return ret;

    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(ifp->format);
    nx_assert0(desc);

    NXFilterContext *last = ifp->filter;
    int pad = 0;
    if (ifp->opts.flags & IFILTER_FLAG_CROP) {
        ret = insert_crop(&last, &pad, ifp->opts.crop_top, ifp->opts.crop_bottom,
                          ifp->opts.crop_left, ifp->opts.crop_right);
        if (ret < 0)
            return ret;
    }

    // Cleared on every configuration and set only once the rotation filters are in.
    // replay_queued_frames reads it to decide whether the matrix must come off the frames.
    // Hardware formats are skipped, because these filters work on pixels in system memory, and
    // such frames keep their matrix.
    ifp->displaymatrix_applied = 0;
    if ((ifp->opts.flags & IFILTER_FLAG_AUTOROTATE) && !(desc->flags & NX_PIX_FMT_FLAG_HWACCEL)) {
        ret = insert_rotation(&last, &pad, ifp->displaymatrix);
        if (ret < 0)
            return ret;
        ifp->displaymatrix_applied = 1;
    }

    snprintf(name, sizeof(name), "trim_in_%s", ifp->opts.name ? ifp->opts.name : "");
    ret = add_trim_filters(fg, ifp->opts.trim_start_us, ifp->opts.trim_end_us, &last, &pad, name);
    if (ret < 0)
        return ret;
    return nx_filter_link(last, static_cast<unsigned>(pad), in->filter_ctx,
                          static_cast<unsigned>(in->pad_idx));
}

// Builds the head of an audio input: abuffer source, optional trim, then the description's open
// input. Unlike the video source, this one is created and initialised in one call from an argument
// string.
int configure_audio_source(FilterGraph *fg, NXFilterGraph *graph, InputFilter *ifp,
                           NXFilterInOut *in)
{
    NXBPrint args;
    nx_bprint_init(&args, 0, NX_BPRINT_SIZE_AUTOMATIC);
    const char *fmt = nx_get_sample_fmt_name(static_cast<NXSampleFormat>(ifp->format));
    nx_bprintf(&args, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s", ifp->time_base.num,
               ifp->time_base.den, ifp->sample_rate, fmt ? fmt : "none");
    // A layout that is invalid or has no known channel order can't be described by name, so only
    // the channel count is passed. A stereo input gives "channel_layout=stereo", an unordered pair
    // gives "channels=2".
    if (nx_channel_layout_check(&ifp->ch_layout) &&
        ifp->ch_layout.order != NX_CHANNEL_ORDER_UNSPEC) {
        nx_bprintf(&args, ":channel_layout=");
        nx_channel_layout_describe_bprint(&ifp->ch_layout, &args);
    } else {
        nx_bprintf(&args, ":channels=%d", ifp->ch_layout.nb_channels);
    }
    char name[255];
    snprintf(name, sizeof(name), "graph_%d_in_%s", fg->index, ifp->opts.name ? ifp->opts.name : "");
    int ret = nx_filter_graph_create_filter(&ifp->filter, nx_filter_find_by_name("abuffer"), name,
                                            args.str, nullptr, graph);
    nx_bprint_finalize(&args, nullptr);
    if (ret < 0)
        return ret;

    // These parameters carry only the side data, which has no place in the argument string. Rate,
    // format and layout were already given when the source was created.
    NXBufferSrcParameters *par = nx_buffersrc_parameters_alloc();
    if (!par)
        return NXERROR(ENOMEM);
    par->side_data = ifp->side_data;
    par->nb_side_data = ifp->nb_side_data;
    ret = nx_buffersrc_parameters_set(ifp->filter, par);
    nx_free(par);
    if (ret < 0)
        return ret;

    NXFilterContext *last = ifp->filter;
    int pad = 0;
    snprintf(name, sizeof(name), "trim for input stream %s", ifp->opts.name ? ifp->opts.name : "");
    ret = add_trim_filters(fg, ifp->opts.trim_start_us, ifp->opts.trim_end_us, &last, &pad, name);
    if (ret < 0)
        return ret;
    return nx_filter_link(last, static_cast<unsigned>(pad), in->filter_ctx,
                          static_cast<unsigned>(in->pad_idx));
}

// Appends "key=" and either the single value's name or the list's names
// joined by "|", then ":".
template <typename T, typename Name, typename End>
void constraint(NXBPrint *bp, const char *key, bool single, T value, const T *list, End is_end,
                Name name)
{
    // A fixed value wins over the list, and with neither nothing is written, which leaves that
    // property open. The list yuv420p, nv12 gives "pix_fmts=yuv420p|nv12:", while a fixed nv12
    // gives "pix_fmts=nv12:".
    if (single) {
        const char *n = name(value);
        nx_bprintf(bp, "%s=%s:", key, n ? n : "unknown");
    } else if (list) {
        nx_bprintf(bp, "%s=", key);
        for (const T *p = list; !is_end(*p); p++) {
            const char *n = name(*p);
            nx_bprintf(bp, "%s|", n ? n : "unknown");
        }
        // Steps back over the last "|", so that the ":" written next takes its place.
        if (bp->len)
            bp->len--;
        nx_bprintf(bp, ":");
    }
}

// Builds the tail of a video output in a fixed order: crop, rotation, scaling, format constraints,
// trim, sink. Scaling follows the rotation, so the requested width and height apply to the upright
// picture.
int configure_video_sink(FilterGraph *fg, NXFilterGraph *graph, OutputFilter *ofp,
                         NXFilterInOut *out)
{
    NXFilterContext *last;
    int pad;
    int ret = create_sink(graph, ofp, "buffersink", out, &last, &pad);
    if (ret < 0)
        return ret;
    char name[255];

    if (ofp->flags & OFILTER_FLAG_CROP) {
        ret = insert_crop(&last, &pad, ofp->crop_top, ofp->crop_bottom, ofp->crop_left,
                          ofp->crop_right);
        if (ret < 0)
            return ret;
    }
    if (ofp->flags & OFILTER_FLAG_AUTOROTATE) {
        ret = insert_rotation(&last, &pad, ofp->displaymatrix);
        if (ret < 0)
            return ret;
        // The rotation is now done in the pixels. If the matrix stayed in the output's side data,
        // whoever honours it later would turn the picture a second time.
        nx_frame_side_data_remove(&ofp->side_data, &ofp->nb_side_data,
                                  NX_FRAME_DATA_DISPLAYMATRIX);
    }

    if ((ofp->flags & OFILTER_FLAG_AUTOSCALE) && (ofp->width || ofp->height)) {
        char args[255];
        int len = snprintf(args, sizeof(args), "%d:%d", ofp->width, ofp->height);
        const NXDictionaryEntry *e = nullptr;
        while ((e = nx_dict_iterate(ofp->sws_opts, e))) {
            // snprintf returns the length it wanted, so len can pass the end of the buffer once an
            // option is cut off. Without this stop, sizeof(args) - len would wrap to a huge size
            // and the next write would land outside args.
            if (len >= static_cast<int>(sizeof(args)))
                break;
            len += snprintf(args + len, sizeof(args) - len, ":%s=%s", e->key, e->value);
        }
        snprintf(name, sizeof(name), "scaler_out_%s", ofp->output_name ? ofp->output_name : "");
        ret = append_filter(graph, &last, &pad, "scale", name, args);
        if (ret < 0)
            return ret;
    }

    NXBPrint bp;
    nx_bprint_init(&bp, 0, NX_BPRINT_SIZE_UNLIMITED);
    constraint<int>(&bp, "pix_fmts", ofp->format != -1, ofp->format, ofp->formats,
                    [](int v) { return v == -1; }, [](int v) { return nx_get_pix_fmt_name(v); });
    constraint<int>(&bp, "color_spaces", ofp->color_space != NXCOL_SPC_UNSPECIFIED,
                    ofp->color_space, ofp->color_spaces,
                    [](int v) { return v == NXCOL_SPC_UNSPECIFIED; },
                    [](int v) { return nx_color_space_name(v); });
    constraint<int>(&bp, "color_ranges", ofp->color_range != NXCOL_RANGE_UNSPECIFIED,
                    ofp->color_range, ofp->color_ranges,
                    [](int v) { return v == NXCOL_RANGE_UNSPECIFIED; },
                    [](int v) { return nx_color_range_name(v); });
    constraint<int>(&bp, "alpha_modes", ofp->alpha_mode != NX_ALPHA_MODE_UNSPECIFIED,
                    ofp->alpha_mode, ofp->alpha_modes,
                    [](int v) { return v == NX_ALPHA_MODE_UNSPECIFIED; },
                    [](int v) { return nx_alpha_mode_name(v); });
    // A length that reaches the buffer size is how the print buffer reports truncation, which for
    // an unlimited buffer means an allocation failed. Checking once here covers all four
    // constraints above.
    if (bp.len >= bp.size) {
        nx_bprint_finalize(&bp, nullptr);
        return NXERROR(ENOMEM);
    }
    // With no constraints the string is empty and no format filter is inserted. bp.str must stay
    // valid during the call, so the buffer is finalised only afterwards.
    ret = bp.len ? append_filter(graph, &last, &pad, "format", "format", bp.str) : 0;
    nx_bprint_finalize(&bp, nullptr);
    if (ret < 0)
        return ret;

    snprintf(name, sizeof(name), "trim_out_%s", ofp->output_name ? ofp->output_name : "");
    ret = add_trim_filters(fg, ofp->trim_start_us, ofp->trim_duration_us, &last, &pad, name);
    if (ret < 0)
        return ret;
    return nx_filter_link(last, static_cast<unsigned>(pad), ofp->filter, 0);
}

// Builds the tail of an audio output: aformat for sample format, rate and layout, optional
// padding, trim, sink. As for video, a fixed value takes precedence over a list, and aformat is
// left out when nothing is constrained.
int configure_audio_sink(FilterGraph *fg, NXFilterGraph *graph, OutputFilter *ofp,
                         NXFilterInOut *out)
{
    NXFilterContext *last;
    int pad;
    int ret = create_sink(graph, ofp, "abuffersink", out, &last, &pad);
    if (ret < 0)
        return ret;
    char name[255];

    NXBPrint bp;
    nx_bprint_init(&bp, 0, NX_BPRINT_SIZE_UNLIMITED);
    constraint<int>(&bp, "sample_fmts", ofp->format != -1, ofp->format, ofp->formats,
                    [](int v) { return v == -1; },
                    [](int v) { return nx_get_sample_fmt_name(static_cast<NXSampleFormat>(v)); });
    if (ofp->sample_rate) {
        nx_bprintf(&bp, "sample_rates=%d:", ofp->sample_rate);
    } else if (ofp->sample_rates) {
        nx_bprintf(&bp, "sample_rates=");
        // The rate list ends at a 0 and the layout list further down at an entry with no channels.
        // Rates 44100 and 48000 give "sample_rates=44100|48000:", the last "|" being overwritten
        // as in constraint.
        for (const int *p = ofp->sample_rates; *p; p++)
            nx_bprintf(&bp, "%d|", *p);
        bp.len--;
        nx_bprintf(&bp, ":");
    }
    if (nx_channel_layout_check(&ofp->ch_layout)) {
        nx_bprintf(&bp, "channel_layouts=");
        nx_channel_layout_describe_bprint(&ofp->ch_layout, &bp);
        nx_bprintf(&bp, ":");
    } else if (ofp->ch_layouts) {
        nx_bprintf(&bp, "channel_layouts=");
        for (const NXChannelLayout *l = ofp->ch_layouts; l->nb_channels; l++) {
            nx_channel_layout_describe_bprint(l, &bp);
            nx_bprintf(&bp, "|");
        }
        bp.len--;
        nx_bprintf(&bp, ":");
    }
    if (bp.len >= bp.size) {
        nx_bprint_finalize(&bp, nullptr);
        return NXERROR(ENOMEM);
    }
    snprintf(name, sizeof(name), "format_out_%s", ofp->output_name ? ofp->output_name : "");
    ret = bp.len ? append_filter(graph, &last, &pad, "aformat", name, bp.str) : 0;
    nx_bprint_finalize(&bp, nullptr);
    if (ret < 0)
        return ret;

    // The padding goes in ahead of the trim, so the silence it adds counts towards the output's
    // duration limit and is cut off there.
    if (ofp->apad) {
        nx_log(ofp, NX_LOG_INFO, "-apad is forwarded to nxflt similarly to -af apad=%s.\n",
               ofp->apad);
        ret = append_filter(graph, &last, &pad, "apad", "apad", ofp->apad);
        if (ret < 0)
            return ret;
        fg->have_sources = 1;
    }

    snprintf(name, sizeof(name), "trim for output %s", ofp->output_name ? ofp->output_name : "");
    ret = add_trim_filters(fg, ofp->trim_start_us, ofp->trim_duration_us, &last, &pad, name);
    if (ret < 0)
        return ret;
    return nx_filter_link(last, static_cast<unsigned>(pad), ofp->filter, 0);
}

// Drops the current graph, both before a new configuration and after a failed one. The graph owns
// its filters, so the pointers held by inputs and outputs are cleared along with it; otherwise
// they would dangle. It also works when no graph was built yet.
void cleanup_graph(FilterGraph *fg, FilterThreadState *fgt)
{
    for (int i = 0; i < fg->nb_outputs; i++)
        fg->outputs[i]->filter = nullptr;
    for (int i = 0; i < fg->nb_inputs; i++)
        fg->inputs[i]->filter = nullptr;
    nx_filter_graph_free(&fgt->graph);
}

// True if no filter in the graph touches frame data. Sinks pass because they have no outputs, and
// buffer sources pass by name; anything else with outputs must carry the metadata-only flag. One
// scale filter between source and sink is enough to make the result false.
bool graph_is_meta(const NXFilterGraph *graph)
{
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        const NXFilterContext *f = graph->filters[i];
        if (!(f->filter->flags & NXFILTER_FLAG_METADATA_ONLY) && f->nb_outputs &&
            !(!f->nb_inputs &&
              (!strcmp(f->filter->name, "buffer") || !strcmp(f->filter->name, "abuffer"))))
            return false;
    }
    return true;
}

// Applies the options that belong to the graph as a whole, before the description is parsed. For a
// simple graph an explicit filter_nbthreads wins over fg->nb_threads, a negative nb_threads leaves
// the library's default, and the scaler and resampler options come from the first output.
int set_graph_options(FilterGraph *fg, NXFilterGraph *graph)
{
    int ret;
    if (fg->is_simple) {
        if (filter_nbthreads) {
            ret = nx_opt_set(graph, "threads", filter_nbthreads, 0);
        } else if (fg->nb_threads >= 0) {
            ret = nx_opt_set_int(graph, "threads", fg->nb_threads, 0);
        } else {
            ret = 0;
        }
        if (ret < 0)
            return ret;
        OutputFilter *ofp = fg->outputs[0];
        if (nx_dict_count(ofp->sws_opts)) {
            char *args;
            ret = nx_dict_get_string(ofp->sws_opts, &args, '=', ':');
            if (ret < 0)
                return ret;
            // The graph takes over the new string, so the old one is freed first and args must not
            // be freed here. The resampler string below is only passed to nx_opt_set and stays
            // ours to free.
            nx_free(graph->scale_pxs_opts);
            graph->scale_pxs_opts = args;
        }
        if (nx_dict_count(ofp->swr_opts)) {
            char *args;
            ret = nx_dict_get_string(ofp->swr_opts, &args, '=', ':');
            if (ret < 0)
                return ret;
            ret = nx_opt_set(graph, "aresample_pxr_opts", args, 0);
            nx_free(args);
            if (ret < 0)
                return ret;
        }
    } else {
        fg->nb_threads = filter_complex_threads;
    }
    if (filter_buffered_frames) {
        ret = nx_opt_set_int(graph, "max_buffered_frames", filter_buffered_frames, 0);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Copies what the sinks negotiated into the outputs, so it needs a configured graph. The values
// also steer the next configuration: once format, size, rate or layout is stored here, the sink
// functions see a fixed value instead of a list, and a rebuilt graph is held to what the first one
// settled on.
int read_back_outputs(FilterGraph *fg)
{
    for (int i = 0; i < fg->nb_outputs; i++) {
        OutputFilter *ofp = fg->outputs[i];
        NXFilterContext *sink = ofp->filter;
        ofp->format = nx_buffersink_get_format(sink);
        ofp->width = nx_buffersink_get_width(sink);
        ofp->height = nx_buffersink_get_height(sink);
        ofp->color_space = nx_buffersink_get_colorspace(sink);
        ofp->color_range = nx_buffersink_get_color_range(sink);
        ofp->alpha_mode = nx_buffersink_get_alpha_mode(sink);
        // Once the time base is locked, a rebuilt graph must not change it or the frame rate.
        // Before that, the sink's rate is taken only if it is valid and the output has none: 0/0
        // becomes 25/1, but a 30/1 already set stays.
        if (!ofp->tb_out_locked) {
            const NXRational fr = nx_buffersink_get_frame_rate(sink);
            if (ofp->framerate.num <= 0 && ofp->framerate.den <= 0 && fr.num > 0 && fr.den > 0)
                ofp->framerate = fr;
            ofp->tb_out = nx_buffersink_get_time_base(sink);
        }
        ofp->sample_aspect_ratio = nx_buffersink_get_sample_aspect_ratio(sink);
        ofp->sample_rate = nx_buffersink_get_sample_rate(sink);
        // The old layout may own memory, so it is released before the sink's layout is written
        // over it.
        nx_channel_layout_uninit(&ofp->ch_layout);
        int ret = nx_buffersink_get_ch_layout(sink, &ofp->ch_layout);
        if (ret < 0)
            return ret;
        int nb_sd = 0;
        const NXFrameSideData *const *sd = nx_buffersink_get_side_data(sink, &nb_sd);
        for (int j = 0; j < nb_sd; j++) {
            // The replace flag makes an entry take the place of an earlier one of its type, so
            // repeated configurations don't pile up duplicates.
            ret = nx_frame_side_data_clone(&ofp->side_data, &ofp->nb_side_data, sd[j],
                                           NX_FRAME_SIDE_DATA_FLAG_REPLACE);
            if (ret < 0) {
                nx_frame_side_data_free(&ofp->side_data, &ofp->nb_side_data);
                return ret;
            }
        }
    }
    return 0;
}

// Feeds the frames that waited in each input's queue into the new graph, oldest first. Each
// pointer read from the queue is owned here and freed whether or not the graph accepted it. On an
// error the remaining frames stay queued.
int replay_queued_frames(FilterGraph *fg)
{
    for (int i = 0; i < fg->nb_inputs; i++) {
        InputFilter *ifp = fg->inputs[i];
        NXFrame *frame;
        while (nx_fifo_read(ifp->frame_queue, &frame, 1) >= 0) {
            int ret = 0;
            if (ifp->type_src == NXMEDIA_TYPE_SUBTITLE) {
                sub2video_handle_frame(ifp, frame, 0);
            } else {
                // The graph already rotates these pictures, so the matrix comes off the frame
                // before it goes in; left on, it could be applied again downstream.
                if (ifp->type_src == NXMEDIA_TYPE_VIDEO && ifp->displaymatrix_applied)
                    nx_frame_remove_side_data(frame, NX_FRAME_DATA_DISPLAYMATRIX);
                ret = nx_buffersrc_add_frame(ifp->filter, frame);
            }
            nx_frame_free(&frame);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

} // namespace

// Writes the chain insert_rotation would build as filter description text. A half turn gives
// "hflip,vflip", a plain quarter turn "transpose=clock", and a matrix that needs nothing an empty
// string. With size 0 the buffer isn't touched.
void display_matrix_filter_chain(const int32_t matrix[9], char *buf, size_t size)
{
    RotationStep steps[2];
    const int n = rotation_steps(matrix, steps);
    size_t len = 0;
    if (size)
        buf[0] = 0;
    // len counts the untruncated length, so it reaches size as soon as a step was cut off. The
    // test ends the loop then, and the text stays terminated.
    for (int i = 0; i < n && len < size; i++) {
        const int w = snprintf(buf + len, size - len, "%s%s%s%s", i ? "," : "", steps[i].name,
                               steps[i].args[0] ? "=" : "", steps[i].args);
        if (w < 0)
            break;
        len += static_cast<size_t>(w);
    }
}

// Builds a fresh graph in fgt->graph, replacing any earlier one. The order matters: graph options,
// parsing, sources and sinks, configuration, reading back the outputs, queued frames, and end of
// stream last. On any error the half-built graph is freed, the filter pointers are cleared and the
// error is returned, so fgt->graph is never left partly configured.
int filter_graph_configure(FilterGraph *fg, FilterThreadState *fgt)
{
    cleanup_graph(fg, fgt);
    fgt->graph = nx_filter_graph_alloc();
    if (!fgt->graph)
        return NXERROR(ENOMEM);
    NXFilterGraph *graph = fgt->graph;
    bool printed = false;

    int ret = set_graph_options(fg, graph);
    if (ret < 0)
        goto fail;

    {
        // The braces keep these locals in their own scope. C++ forbids a goto past an
        // initialisation in the same scope, and the jumps to fail would otherwise cross them. The
        // later block around closed is there for the same reason.
        NXFilterInOut *raw_in = nullptr, *raw_out = nullptr;
        ret = filter_graph_parse(fg, graph, fg->graph_desc, &raw_in, &raw_out,
                                 hw_registry_filter_device());
        // Ownership is taken before ret is checked, so the lists are freed on the failure path
        // too.
        NxFilterInOutPtr inputs(raw_in), outputs(raw_out);
        if (ret < 0)
            goto fail;

        int i = 0;
        for (NXFilterInOut *cur = inputs.get(); cur; cur = cur->next, i++) {
            // The open pads are matched to fg->inputs purely by position: the first open input of
            // the description belongs to inputs[0]. Outputs follow the same rule, and more pads
            // than entries is an internal error.
            nx_assert0(i < fg->nb_inputs);
            InputFilter *ifp = fg->inputs[i];
            if (ifp->type == NXMEDIA_TYPE_VIDEO)
                ret = configure_video_source(fg, graph, ifp, cur);
            else if (ifp->type == NXMEDIA_TYPE_AUDIO)
                ret = configure_audio_source(fg, graph, ifp, cur);
            else
                nx_assert0(0);
            if (ret < 0)
                goto fail;
        }
        inputs.reset();
        i = 0;
        for (NXFilterInOut *cur = outputs.get(); cur; cur = cur->next, i++) {
            nx_assert0(i < fg->nb_outputs);
            OutputFilter *ofp = fg->outputs[i];
            if (ofp->type == NXMEDIA_TYPE_VIDEO)
                ret = configure_video_sink(fg, graph, ofp, cur);
            else if (ofp->type == NXMEDIA_TYPE_AUDIO)
                ret = configure_audio_sink(fg, graph, ofp, cur);
            else
                nx_assert0(0);
            if (ret < 0)
                goto fail;
        }
    }

    if (fg->disable_conversions)
        nx_filter_graph_set_auto_convert(graph, ~0u);
    ret = nx_filter_graph_config(graph, nullptr);
    // Printed even if the configuration failed, while the graph still exists to be shown. printed
    // then keeps the failure path from printing again without a graph.
    if (print_graphs || print_graphs_file) {
        graph_print_filtergraph(fg, graph);
        printed = true;
    }
    if (ret < 0)
        goto fail;

    // Decided after the configuration, so conversion filters the library inserted on its own are
    // counted as well.
    fg->is_meta = graph_is_meta(graph);

    ret = read_back_outputs(fg);
    if (ret < 0)
        goto fail;
    ret = replay_queued_frames(fg);
    if (ret < 0)
        goto fail;

    {
        bool closed = false;
        for (int i = 0; i < fg->nb_inputs; i++) {
            // Inputs that ended before this graph existed are closed now, a null frame being the
            // end-of-stream mark. This has to follow the replay, because a source takes no more
            // frames once it is closed.
            if (!fgt->eof_in[i])
                continue;
            ret = nx_buffersrc_add_frame(fg->inputs[i]->filter, nullptr);
            if (ret < 0)
                goto fail;
            closed = true;
        }
        if (closed) {
            // Pushes the end of stream on through the graph. Needing more input on another source,
            // or reaching the end, are normal results here, so neither counts as a failure.
            ret = nx_filter_graph_request_oldest(graph);
            if (ret < 0 && ret != NXERROR(EAGAIN) && ret != NXERROR_EOF)
                goto fail;
        }
    }
    return 0;
fail:
    cleanup_graph(fg, fgt);
    if (!printed && (print_graphs || print_graphs_file))
        graph_print_filtergraph(fg, nullptr);
    return ret;
}
