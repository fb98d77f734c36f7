// The buffer sinks "buffersink" and "abuffersink": they restrict the
// formats they accept, and hand frames to the caller, running the graph as
// far as needed to produce them.
#include "libnxfilter/buffersink.h"

#include <cstring>

#include "libnxfilter/filter_internal.h"
#include "libnxfilter/formats.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/opt.h"
#include "libnxutil/utils.h"

namespace {

// Ends a filter graph: it narrows the formats that negotiation may pick and lets the caller pull
// the resulting frames. The init functions put end markers on the option lists and reject a mix of
// old and new ones; the query functions then turn the lists into limits for negotiation. Frames
// wait in the queue of the input link, not here, until get_frame_internal takes one, running the
// graph while the queue is empty. The single frame held in this context is one that was peeked at,
// and it goes out before anything still queued.
struct BufferSinkContext {
    const NXClass *nx_class;
    // Queue length at which sink_activate warns next; zero would turn the warning off.
    unsigned warn_threshold;
    // Samples wanted per audio frame, zero for frames as they arrive. It is kept here as well as
    // on the link so that a size set early survives until config_audio_input runs.
    unsigned frame_size;
    // Old-style list of packed 32-bit values. The size next to it counts bytes, so three formats
    // give 12.
    uint8_t *pix_fmts;
    int pix_fmts_size;
    uint8_t *color_spaces;
    int color_spaces_size;
    uint8_t *color_ranges;
    int color_ranges_size;
    // New-style list. Its count leaves out the -1 that init_video appends, so a count of zero
    // still means that nothing was set.
    int *pixel_formats;
    unsigned nb_pixel_formats;
    int *colorspaces;
    unsigned nb_colorspaces;
    int *colorranges;
    unsigned nb_colorranges;
    int *alphamodes;
    unsigned nb_alphamodes;
    uint8_t *sample_fmts;
    int sample_fmts_size;
    char *ch_layouts;
    int all_channel_counts;
    uint8_t *sample_rates;
    int sample_rates_size;
    int *sample_formats;
    unsigned nb_sample_formats;
    int *samplerates;
    unsigned nb_samplerates;
    // Filled by the new array option or by parse_old_layouts from the old string. A zeroed entry
    // beyond the count marks the end.
    NXChannelLayout *channel_layouts;
    unsigned nb_channel_layouts;
    // Frame owned by the sink between a peek and the call that takes it, otherwise null.
    NXFrame *peeked;
};
NX_ASSERT_CLASS_FIRST(BufferSinkContext, nx_class);

// The tables store the offset of a list's pointer alone. The size or count behind it has no entry
// of its own, so the order of each pair in the struct matters to the option code.
#define OFF(x) static_cast<int>(offsetof(BufferSinkContext, x))
constexpr int kV = NX_OPT_FLAG_VIDEO_PARAM | NX_OPT_FLAG_FILTERING_PARAM;
constexpr int kA = NX_OPT_FLAG_AUDIO_PARAM | NX_OPT_FLAG_FILTERING_PARAM;
constexpr int kDep = NX_OPT_FLAG_DEPRECATED;
constexpr unsigned kArr = NX_OPT_TYPE_FLAG_ARRAY;

// The first three entries are the old binary lists and the next four the arrays that replace them.
// A caller may use one style or the other, which check_format_lists enforces.
const NXOption kBuffersinkOptions[] = {
    {"pix_fmts", "set the supported pixel formats", OFF(pix_fmts), NX_OPT_TYPE_BINARY, {.str = nullptr}, 0, 0, kV | kDep, nullptr},
    {"color_spaces", "set the supported color spaces", OFF(color_spaces), NX_OPT_TYPE_BINARY, {.str = nullptr}, 0, 0, kV | kDep, nullptr},
    {"color_ranges", "set the supported color ranges", OFF(color_ranges), NX_OPT_TYPE_BINARY, {.str = nullptr}, 0, 0, kV | kDep, nullptr},
    {"pixel_formats", "array of supported pixel formats", OFF(pixel_formats), kArr | NX_OPT_TYPE_PIXEL_FMT, {.arr = nullptr}, 0, 0, kV, nullptr},
    {"colorspaces", "array of supported color spaces", OFF(colorspaces), kArr | NX_OPT_TYPE_INT, {.arr = nullptr}, 0, 2147483647, kV, nullptr},
    {"colorranges", "array of supported color ranges", OFF(colorranges), kArr | NX_OPT_TYPE_INT, {.arr = nullptr}, 0, 2147483647, kV, nullptr},
    {"alphamodes", "array of supported alpha modes", OFF(alphamodes), kArr | NX_OPT_TYPE_INT, {.arr = nullptr}, 0, 2147483647, kV, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

// The old ch_layouts is a string, unlike the other old lists, and needs parsing at init; the
// remaining old lists are read as bytes during the query.
const NXOption kAbuffersinkOptions[] = {
    {"sample_fmts", "set the supported sample formats", OFF(sample_fmts), NX_OPT_TYPE_BINARY, {.str = nullptr}, 0, 0, kA | kDep, nullptr},
    {"sample_rates", "set the supported sample rates", OFF(sample_rates), NX_OPT_TYPE_BINARY, {.str = nullptr}, 0, 0, kA | kDep, nullptr},
    {"ch_layouts", "set a '|'-separated list of supported channel layouts", OFF(ch_layouts), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kA | kDep, nullptr},
    {"all_channel_counts", "accept all channel counts", OFF(all_channel_counts), NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, kA | kDep, nullptr},
    {"sample_formats", "array of supported sample formats", OFF(sample_formats), kArr | NX_OPT_TYPE_SAMPLE_FMT, {.arr = nullptr}, 0, 0, kA, nullptr},
    {"samplerates", "array of supported sample rates", OFF(samplerates), kArr | NX_OPT_TYPE_INT, {.arr = nullptr}, 0, 2147483647, kA, nullptr},
    {"channel_layouts", "array of supported channel layouts", OFF(channel_layouts), kArr | NX_OPT_TYPE_CHLAYOUT, {.arr = nullptr}, 0, 0, kA, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const NXClass kBuffersinkClass = {
    .class_name = "buffersink",
    .item_name = nx_default_item_name,
    .option = kBuffersinkOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
};
const NXClass kAbuffersinkClass = {
    .class_name = "abuffersink",
    .item_name = nx_default_item_name,
    .option = kAbuffersinkOptions,
    .category = NX_CLASS_CATEGORY_FILTER,
};

// Both sinks use the same context struct, and both descriptors reserve its size, so the cast holds
// for either.
BufferSinkContext *priv_of(const NXFilterContext *ctx)
{
    return static_cast<BufferSinkContext *>(ctx->priv);
}

// The list helpers of the query functions receive a pointer without a count, so the array needs an
// end marker. With n = 2, {3, 7} becomes {3, 7, -1} while the caller's count stays 2. An unset
// list stays null and counts as success.
int terminate_int_array(int **arr, unsigned n)
{
    if (!*arr)
        return 0;
    // The result goes to a temporary first: if the allocation fails, *arr still points to the old
    // block.
    int *p = static_cast<int *>(nx_realloc_array(*arr, n + 1, sizeof(int)));
    if (!p)
        return NXERROR(ENOMEM);
    p[n] = -1;
    *arr = p;
    return 0;
}

// Old lists hold 4-byte values, so a length of 10 is refused and 8 passes. Zero passes too, which
// covers lists that were not set. The message is logged here; the caller only has to return the
// error.
bool bad_size(void *ctx, const char *name, int size)
{
    if (size % 4 == 0)
        return false;
    nx_log(ctx, NX_LOG_ERROR, "Invalid size for %s: %d, should be multiple of %d\n", name, size, 4);
    return true;
}

// Turns a string such as "mono|stereo" into entries of channel_layouts, the array that the new
// option also fills, so query_audio can offer both through the same helper. The first item that
// does not parse ends the work with its error.
int parse_old_layouts(NXFilterContext *ctx, BufferSinkContext *s)
{
    // Only a warning, since the list takes effect regardless: query_audio offers the parsed
    // layouts without looking at the flag.
    if (s->all_channel_counts)
        nx_log(ctx, NX_LOG_WARNING, "Conflicting all_channel_counts and list in options\n");
    char *save = nullptr;
    // strtok_r writes terminators into the option string itself, so afterwards it reads as its
    // first item and cannot be parsed again. Empty items, as in "mono||stereo", are skipped.
    for (char *item = strtok_r(s->ch_layouts, "|", &save); item; item = strtok_r(nullptr, "|", &save)) {
        // Room for the new entry and the end marker: with one layout stored, the array grows to
        // three, the new one going to index 1 and the marker to index 2.
        auto *arr = static_cast<NXChannelLayout *>(nx_realloc_array(
            s->channel_layouts, s->nb_channel_layouts + 2, sizeof(NXChannelLayout)));
        if (!arr)
            return NXERROR(ENOMEM);
        s->channel_layouts = arr;
        // Both slots are cleared before parsing, so the parser starts from an empty layout and the
        // slot after it is already a valid end marker.
        memset(&arr[s->nb_channel_layouts], 0, 2 * sizeof(NXChannelLayout));
        const int ret = nx_channel_layout_from_string(&arr[s->nb_channel_layouts], item);
        if (ret < 0) {
            nx_log(ctx, NX_LOG_ERROR, "Error parsing channel layout: %s.\n", item);
            return ret;
        }
        // Counted only once parsed, so the count covers complete entries alone.
        s->nb_channel_layouts++;
    }
    return 0;
}

// Final step of both init functions. The type of the input pad decides which half of the shared
// context is looked at, as the other half belongs to the other sink's options.
int check_format_lists(NXFilterContext *ctx)
{
    BufferSinkContext *s = priv_of(ctx);
    if (ctx->input_pads[0].type == NXMEDIA_TYPE_AUDIO) {
        // The styles must be compared before parse_old_layouts runs: it raises nb_channel_layouts,
        // after which an old string would look like a new-style list and be refused as a mix.
        const bool old_style = s->sample_fmts || s->ch_layouts || s->sample_rates;
        const bool new_style = s->nb_sample_formats || s->nb_samplerates || s->nb_channel_layouts;
        if (old_style && new_style) {
            nx_log(ctx, NX_LOG_ERROR, "Cannot combine old and new format lists\n");
            return NXERROR(EINVAL);
        }
        if (bad_size(ctx, "sample_fmts", s->sample_fmts_size) ||
            bad_size(ctx, "sample_rates", s->sample_rates_size))
            return NXERROR(EINVAL);
        if (s->ch_layouts) {
            const int ret = parse_old_layouts(ctx, s);
            if (ret < 0)
                return ret;
        }
    } else {
        const bool old_style = s->pix_fmts || s->color_spaces || s->color_ranges;
        const bool new_style =
            s->nb_pixel_formats || s->nb_colorspaces || s->nb_colorranges || s->nb_alphamodes;
        if (old_style && new_style) {
            nx_log(ctx, NX_LOG_ERROR, "Cannot combine old and new format lists\n");
            return NXERROR(EINVAL);
        }
        if (bad_size(ctx, "pixel_fmts", s->pix_fmts_size) ||
            bad_size(ctx, "color_spaces", s->color_spaces_size) ||
            bad_size(ctx, "color_ranges", s->color_ranges_size))
            return NXERROR(EINVAL);
    }
    // No option sets this, so init has to; sink_activate stays silent while it is zero.
    s->warn_threshold = 100;
    return 0;
}

// Adds the end markers before checking the lists. The chain stops at the first failure with the
// error in ret, and the counts are not changed, so check_format_lists can still tell which lists
// were given.
int init_video(NXFilterContext *ctx)
{
    BufferSinkContext *s = priv_of(ctx);
    int ret;
    if ((ret = terminate_int_array(&s->pixel_formats, s->nb_pixel_formats)) < 0 ||
        (ret = terminate_int_array(&s->colorranges, s->nb_colorranges)) < 0 ||
        (ret = terminate_int_array(&s->colorspaces, s->nb_colorspaces)) < 0 ||
        (ret = terminate_int_array(&s->alphamodes, s->nb_alphamodes)) < 0)
        return ret;
    return check_format_lists(ctx);
}

int init_audio(NXFilterContext *ctx)
{
    BufferSinkContext *s = priv_of(ctx);
    int ret;
    if ((ret = terminate_int_array(&s->sample_formats, s->nb_sample_formats)) < 0 ||
        (ret = terminate_int_array(&s->samplerates, s->nb_samplerates)) < 0)
        return ret;
    // Layouts are structs, so a zeroed entry takes the place of the -1 as end marker. At this
    // point the array can only come from the new option; layouts from the old string are parsed
    // later and bring their own marker.
    if (s->channel_layouts) {
        auto *arr = static_cast<NXChannelLayout *>(
            nx_realloc_array(s->channel_layouts, s->nb_channel_layouts + 1, sizeof(NXChannelLayout)));
        if (!arr)
            return NXERROR(ENOMEM);
        memset(&arr[s->nb_channel_layouts], 0, sizeof(NXChannelLayout));
        s->channel_layouts = arr;
    }
    return check_format_lists(ctx);
}

// Releases a frame that was peeked at but not taken before the sink went away.
void uninit(NXFilterContext *ctx) { nx_frame_free(&priv_of(ctx)->peeked); }

// An old-style binary list of 32-bit values, as a format list.
NXFilterFormats *binary_list(const uint8_t *data, int size, int *err)
{
    // Stays null when there is no complete value, which is why offer_binary refuses sizes below 4
    // before calling.
    NXFilterFormats *f = nullptr;
    for (int i = 0; i + 4 <= size; i += 4) {
        int v;
        // Copied bytewise because the option data is a plain byte buffer, with no promise of int
        // alignment.
        memcpy(&v, data + i, sizeof(v));
        if ((*err = kr_formats_add_value(&f, v)) < 0)
            return nullptr;
    }
    return f;
}

// Offers one old-style list through the setter that matches its property. An unset list returns
// success without calling the setter, so the sink puts no limit on that property. err starts at
// zero because binary_list writes it only when it adds a value.
int offer_binary(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                 NXFilterFormatsConfig **cfg_out, const uint8_t *data, int size,
                 int (*set)(const NXFilterContext *, NXFilterFormatsConfig **,
                            NXFilterFormatsConfig **, NXFilterFormats *))
{
    if (!data || size < 4)
        return 0;
    int err = 0;
    NXFilterFormats *f = binary_list(data, size, &err);
    if (err < 0)
        return err;
    return set(ctx, cfg_in, cfg_out, f);
}

// A single new-style list is enough to choose the array branch; the old lists are then not read,
// and check_format_lists has made sure that they are unset. A property without a list is skipped:
// with pixel_formats alone, the sink leaves color space, range and alpha mode open.
int query_video(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                NXFilterFormatsConfig **cfg_out)
{
    const BufferSinkContext *s = priv_of(ctx);
    int ret;
    if (s->nb_pixel_formats || s->nb_colorspaces || s->nb_colorranges || s->nb_alphamodes) {
        if (s->nb_pixel_formats &&
            (ret = kr_set_common_formats_from_list_cfg(ctx, cfg_in, cfg_out, s->pixel_formats)) < 0)
            return ret;
        if (s->nb_colorspaces &&
            (ret = kr_set_common_color_spaces_from_list_cfg(ctx, cfg_in, cfg_out, s->colorspaces)) < 0)
            return ret;
        if (s->nb_colorranges &&
            (ret = kr_set_common_color_ranges_from_list_cfg(ctx, cfg_in, cfg_out, s->colorranges)) < 0)
            return ret;
        if (s->nb_alphamodes &&
            (ret = kr_set_common_alpha_modes_from_list_cfg(ctx, cfg_in, cfg_out, s->alphamodes)) < 0)
            return ret;
        return 0;
    }
    if ((ret = offer_binary(ctx, cfg_in, cfg_out, s->pix_fmts, s->pix_fmts_size,
                            kr_set_common_formats_cfg)) < 0 ||
        (ret = offer_binary(ctx, cfg_in, cfg_out, s->color_spaces, s->color_spaces_size,
                            kr_set_common_color_spaces_cfg)) < 0 ||
        (ret = offer_binary(ctx, cfg_in, cfg_out, s->color_ranges, s->color_ranges_size,
                            kr_set_common_color_ranges_cfg)) < 0)
        return ret;
    return 0;
}

int query_audio(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                NXFilterFormatsConfig **cfg_out)
{
    const BufferSinkContext *s = priv_of(ctx);
    int ret;
    // The counts alone cannot tell the styles apart here. The old string "mono|stereo" has left
    // nb_channel_layouts at 2, and taking the array branch for it would ignore sample_fmts and
    // sample_rates.
    const bool old_style = s->sample_fmts || s->ch_layouts || s->sample_rates;
    if (!old_style && (s->nb_sample_formats || s->nb_samplerates || s->nb_channel_layouts)) {
        if (s->nb_sample_formats &&
            (ret = kr_set_common_formats_from_list_cfg(ctx, cfg_in, cfg_out, s->sample_formats)) < 0)
            return ret;
        if (s->nb_samplerates &&
            (ret = kr_set_common_sample_rates_from_list_cfg(ctx, cfg_in, cfg_out, s->samplerates)) < 0)
            return ret;
        if (s->nb_channel_layouts &&
            (ret = kr_set_common_channel_layouts_from_list_cfg(ctx, cfg_in, cfg_out,
                                                               s->channel_layouts)) < 0)
            return ret;
        return 0;
    }
    if ((ret = offer_binary(ctx, cfg_in, cfg_out, s->sample_fmts, s->sample_fmts_size,
                            kr_set_common_formats_cfg)) < 0)
        return ret;
    // Already parsed from the old string at init, so the layouts go out as an array even in the
    // old-style branch.
    if (s->nb_channel_layouts &&
        (ret = kr_set_common_channel_layouts_from_list_cfg(ctx, cfg_in, cfg_out, s->channel_layouts)) < 0)
        return ret;
    return offer_binary(ctx, cfg_in, cfg_out, s->sample_rates, s->sample_rates_size,
                        kr_set_common_sample_rates_cfg);
}

// Runs when the link is configured and applies a frame size chosen earlier. Equal minimum and
// maximum ask for frames of exactly that many samples; zero asks for no fixed size.
int config_audio_input(NXFilterLink *link)
{
    const BufferSinkContext *s = priv_of(link->dst);
    link->min_samples = link->max_samples = static_cast<int>(s->frame_size);
    return 0;
}

// Takes nothing from the queue, since frames leave it when the caller asks. It just watches for a
// caller that does not keep up.
int sink_activate(NXFilterContext *ctx)
{
    BufferSinkContext *s = priv_of(ctx);
    if (s->warn_threshold && kr_inlink_queued_frames(ctx->inputs[0]) >= s->warn_threshold) {
        nx_log(ctx, NX_LOG_WARNING, "%u buffers queued in %s, something may be wrong.\n",
               s->warn_threshold, ctx->name ? ctx->name : ctx->filter->name);
        // Warns at 100 queued frames, then at 1000, then at 10000, so a growing queue does not
        // flood the log.
        s->warn_threshold *= 10;
    }
    return 0;
}

// Settles who owns f. A peek keeps it in the context and gives the caller a further reference, so
// repeated peeks see the same frame. Otherwise its content moves to out and the emptied frame is
// freed.
int return_frame(BufferSinkContext *s, NXFrame *f, NXFrame *out, int flags)
{
    if (flags & NX_BUFFERSINK_FLAG_PEEK) {
        s->peeked = f;
        // A peek without an output frame merely asks whether a frame is available.
        return out ? nx_frame_ref(out, f) : 0;
    }
    // Cleared before f is freed, as f may be the peeked frame itself and uninit would free it a
    // second time.
    s->peeked = nullptr;
    nx_frame_move_ref(out, f);
    nx_frame_free(&f);
    return 0;
}

// Loops until it has a frame, an end status or a reason to give up. Each pass tries the queue
// first, then the link's status, and only then makes the graph work. A samples value of zero takes
// frames whole; any other value asks for exactly that many.
int get_frame_internal(NXFilterContext *ctx, NXFrame *frame, int flags, int samples)
{
    BufferSinkContext *s = priv_of(ctx);
    NXFilterLink *inlink = ctx->inputs[0];
    // Without a peek the frame leaves the queue, so it needs somewhere to go.
    if (!frame && !(flags & NX_BUFFERSINK_FLAG_PEEK))
        return NXERROR(EINVAL);
    // The peeked frame is older than anything in the queue, so it has to go first to keep the
    // order. It is returned as it is, even if this call asks for another number of samples.
    if (s->peeked)
        return return_frame(s, s->peeked, frame, flags);
    // Remembers across passes that some source ran dry; it is not reset within the call.
    bool found_empty_source = false;
    for (;;) {
        NXFrame *cur = nullptr;
        int ret = samples ? kr_inlink_consume_samples(inlink, static_cast<unsigned>(samples),
                                                      static_cast<unsigned>(samples), &cur)
                          : kr_inlink_consume_frame(inlink, &cur);
        if (ret < 0)
            return ret;
        if (ret > 0)
            return return_frame(s, cur, frame, flags);
        int status;
        int64_t pts;
        // Looked at only when the queue yields nothing, so frames queued before the end of the
        // stream are delivered before the status is.
        if (kr_inlink_acknowledge_status(inlink, &status, &pts))
            return status;
        // The caller wants only what is ready, so this returns before the graph is asked for more.
        if (flags & NX_BUFFERSINK_FLAG_NO_REQUEST)
            return NXERROR(EAGAIN);
        // Running the graph helps only when a request is pending on the link. If there is none,
        // this pass places it and the next one runs the graph.
        if (inlink->frame_wanted_out) {
            ret = kr_graph_run_once(ctx->graph);
            // An empty source does not end the call at once, because other filters may still hold
            // work that leads to a frame.
            if (ret == KR_ERROR_BUFFERSRC_EMPTY) {
                found_empty_source = true;
            } else if (ret == NXERROR(EAGAIN)) {
                // No filter has anything left to do. If a source was found empty on the way, only
                // new input can help, so the caller gets EAGAIN; otherwise the request is placed
                // again and the loop goes on.
                if (found_empty_source)
                    return ret;
                kr_inlink_request_frame(inlink);
            } else if (ret < 0) {
                return ret;
            }
        } else {
            kr_inlink_request_frame(inlink);
        }
    }
}

const NXFilterPad kVideoInputs[] = {
    {"default", NXMEDIA_TYPE_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
// Only the audio pad has a configure callback, as a fixed number of samples per frame has no
// meaning for video.
const NXFilterPad kAudioInputs[] = {
    {"default", NXMEDIA_TYPE_AUDIO, 0, {nullptr}, nullptr, nullptr, config_audio_input},
};

// Shared entry of the getters below. It stops on a context that is not one of the two sinks, and
// the input must already be linked, since the getters read through the returned pointer.
const NXFilterLink *sink_link(const NXFilterContext *ctx)
{
    nx_assert0(ctx->filter == &kr_vsink_buffer || ctx->filter == &kr_asink_abuffer);
    return ctx->inputs[0];
}

} // namespace

// formats_kind says which member of the formats union is in use, so the two must be changed
// together.
const NXFilterDescriptor kr_vsink_buffer = {
    .name = "buffersink",
    .description = "Buffer video frames, and make them available to the end of the filter graph.",
    .inputs = kVideoInputs,
    .private_class = &kBuffersinkClass,
    .nb_inputs = 1,
    .formats_kind = KR_FILTER_FORMATS_QUERY_FUNC2,
    .init = init_video,
    .uninit = uninit,
    .formats = {.query_func2 = query_video},
    .private_size = sizeof(BufferSinkContext),
    .activate = sink_activate,
};

// Differs from the video sink in its pad, options, init and query; the context, uninit and
// activate are the same.
const NXFilterDescriptor kr_asink_abuffer = {
    .name = "abuffersink",
    .description = "Buffer audio frames, and make them available to the end of the filter graph.",
    .inputs = kAudioInputs,
    .private_class = &kAbuffersinkClass,
    .nb_inputs = 1,
    .formats_kind = KR_FILTER_FORMATS_QUERY_FUNC2,
    .init = init_audio,
    .uninit = uninit,
    .formats = {.query_func2 = query_audio},
    .private_size = sizeof(BufferSinkContext),
    .activate = sink_activate,
};

// Takes the sample count from the link, so a size set with nx_buffersink_set_frame_size applies
// here. On a link without one it is zero, and frames come out whole.
int nx_buffersink_get_frame_flags(NXFilterContext *ctx, NXFrame *frame, int flags)
{
    return get_frame_internal(ctx, frame, flags, ctx->inputs[0]->min_samples);
}

int nx_buffersink_get_frame(NXFilterContext *ctx, NXFrame *frame)
{
    return nx_buffersink_get_frame_flags(ctx, frame, 0);
}

// The count holds for this call alone and replaces the link's frame size.
int nx_buffersink_get_samples(NXFilterContext *ctx, NXFrame *frame, int nb_samples)
{
    return get_frame_internal(ctx, frame, 0, nb_samples);
}

// Stores the size twice on purpose. The link's copy acts at once if the link exists; the context's
// copy is what config_audio_input writes to the link later, and a stale one would undo the
// setting.
void nx_buffersink_set_frame_size(NXFilterContext *ctx, unsigned frame_size)
{
    priv_of(ctx)->frame_size = frame_size;
    if (ctx->nb_inputs && ctx->inputs[0])
        ctx->inputs[0]->min_samples = ctx->inputs[0]->max_samples = static_cast<int>(frame_size);
}

int nx_buffersink_get_type(const NXFilterContext *ctx) { return sink_link(ctx)->type; }
NXRational nx_buffersink_get_time_base(const NXFilterContext *ctx) { return sink_link(ctx)->time_base; }
int nx_buffersink_get_format(const NXFilterContext *ctx) { return sink_link(ctx)->format; }
int nx_buffersink_get_width(const NXFilterContext *ctx) { return sink_link(ctx)->w; }
int nx_buffersink_get_height(const NXFilterContext *ctx) { return sink_link(ctx)->h; }
NXRational nx_buffersink_get_sample_aspect_ratio(const NXFilterContext *ctx)
{
    return sink_link(ctx)->sample_aspect_ratio;
}
int nx_buffersink_get_colorspace(const NXFilterContext *ctx) { return sink_link(ctx)->colorspace; }
int nx_buffersink_get_color_range(const NXFilterContext *ctx) { return sink_link(ctx)->color_range; }
int nx_buffersink_get_alpha_mode(const NXFilterContext *ctx) { return sink_link(ctx)->alpha_mode; }
int nx_buffersink_get_sample_rate(const NXFilterContext *ctx) { return sink_link(ctx)->sample_rate; }
NXRational nx_buffersink_get_frame_rate(const NXFilterContext *ctx)
{
    return sink_link(ctx)->frame_rate;
}
// Returns the link's own pointer without adding a reference, so a caller that needs it longer than
// the link must take its own.
NXBufferRef *nx_buffersink_get_hw_frames_ctx(const NXFilterContext *ctx)
{
    return sink_link(ctx)->hw_frames_ctx;
}
int nx_buffersink_get_channels(const NXFilterContext *ctx)
{
    return sink_link(ctx)->ch_layout.nb_channels;
}
int nx_buffersink_get_ch_layout(const NXFilterContext *ctx, NXChannelLayout *ch_layout)
{
    // Copied into an empty layout first, so *ch_layout is untouched on failure. On success it is
    // overwritten without being released, so the caller should pass one that holds nothing.
    NXChannelLayout tmp = {};
    const int ret = nx_channel_layout_copy(&tmp, &sink_link(ctx)->ch_layout);
    if (ret < 0)
        return ret;
    *ch_layout = tmp;
    return 0;
}
// The array still belongs to the link; the caller may read it but must not free it.
const NXFrameSideData *const *nx_buffersink_get_side_data(const NXFilterContext *ctx,
                                                          int *nb_side_data)
{
    const NXFilterLink *l = sink_link(ctx);
    *nb_side_data = l->nb_side_data;
    return l->side_data;
}
