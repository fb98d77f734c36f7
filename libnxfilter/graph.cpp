// Filter graphs: instances, options, configuration of a linked graph,
// runtime commands, scheduling of the most ready filter, the heap of sink
// links, and slice threading for the graph's filters.
#include <climits>
#include <cstring>

#include "libnxfilter/buffersink.h"
#include "libnxfilter/filter_internal.h"
#include "libnxfilter/formats.h"
#include "libnxfilter/version.h"
#include "libnxutil/error.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/opt.h"
#include "libnxutil/side_data.h"
#include "libnxutil/slicethread.h"
#include "libnxutil/utils.h"

// Builds a filter graph, configures its links and drives it until a sink gets a frame. Filters are
// first allocated into the graph; nx_filter_graph_config then checks the pads, negotiates formats,
// configures links from each sink back towards its sources and builds the heap of sink links. That
// heap holds the link with the smallest current_time_us at its root, and
// nx_filter_graph_request_oldest keeps asking that link, running the readiest filter through
// kr_graph_run_once until the link's frame counter moves. A link's heap_index mirrors its slot in
// sink_links and is -1 outside the heap. Slice threading is set up when the first filter is
// allocated, so the thread options have to be set before that.
NX_ASSERT_CLASS_FIRST(NXFilterGraph, nx_class);

// One instance serves a whole graph: it is held in graph->threads_state and is also the private
// pointer of the slice threads. The job fields are overwritten by each kr_graph_execute_threaded
// call, so they describe one run at a time.
struct KRGraphThreadContext {
    NXSliceThread *thread;
    NXFilterJobFn func;
    NXFilterContext *ctx;
    void *arg;
    // May be null; otherwise it needs one slot per job, because each worker stores its result at
    // its own job number.
    int *rets;
};

namespace {

constexpr int kF = NX_OPT_FLAG_FILTERING_PARAM;
constexpr int kV = NX_OPT_FLAG_VIDEO_PARAM;
constexpr int kA = NX_OPT_FLAG_AUDIO_PARAM;

// Zero has a meaning of its own in two numeric options: "threads" 0 lets the slice thread code
// pick the count, and "max_buffered_frames" 0 leaves the queue limit set at allocation untouched.
// A "threads" value of 1 turns slice threading off in kr_graph_thread_init.
const NXOption kGraphOptions[] = {
    {"thread_type", "Allowed thread types", offsetof(NXFilterGraph, thread_type),
     NX_OPT_TYPE_FLAGS, {.i64 = NXFILTER_THREAD_SLICE}, 0, 2147483647, kF | kV | kA, "thread_type"},
    {"slice", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NXFILTER_THREAD_SLICE}, 0, 0, kF | kV | kA,
     "thread_type"},
    {"threads", "Maximum number of threads", offsetof(NXFilterGraph, nb_threads), NX_OPT_TYPE_INT,
     {.i64 = 0}, 0, 2147483647, kF | kV | kA, "threads"},
    {"auto", "autodetect a suitable number of threads to use", 0, NX_OPT_TYPE_CONST, {.i64 = 0},
     0, 0, kF | kV | kA, "threads"},
    {"scale_pxs_opts", "default scale filter options", offsetof(NXFilterGraph, scale_pxs_opts),
     NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, kF | kV, nullptr},
    {"aresample_pxr_opts", "default aresample filter options",
     offsetof(NXFilterGraph, aresample_pxr_opts), NX_OPT_TYPE_STRING, {.str = nullptr}, 0, 0,
     kF | kA, nullptr},
    {"max_buffered_frames", "maximum number of buffered frames allowed",
     offsetof(NXFilterGraph, max_buffered_frames), NX_OPT_TYPE_UINT, {.i64 = 0}, 0, 4294967295.0,
     kF | kV | kA, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

const NXClass kGraphClass = {
    .class_name = "NXFilterGraph",
    .item_name = nx_default_item_name,
    .option = kGraphOptions,
    .version = LIBNXFILTER_VERSION_INT,
    .category = NX_CLASS_CATEGORY_FILTER,
};

// A target is "all", an instance name or a filter type name, so one target can match several
// filters. Instances may have no name, hence the null check; the type name is compared without
// one.
bool target_matches(const NXFilterContext *f, const char *target)
{
    return !strcmp(target, "all") || (f->name && !strcmp(target, f->name)) ||
           !strcmp(target, f->filter->name);
}

int64_t heap_time(const NXFilterLink *l) { return l->current_time_us; }

// Both sides are written together so that heap_index always equals the link's slot;
// kr_graph_update_sink_heap starts from that index and would move the wrong entry if they
// differed.
void heap_place(NXFilterGraph *g, NXFilterLink *link, int i)
{
    g->sink_links[i] = link;
    link->heap_index = i;
}

// Treats the slot at index as a hole: later parents slide down into it and link is written once at
// the end. From index 5 the hole climbs to (5-1)>>1 = 2 and then to (2-1)>>1 = 0. A parent with an
// equal time stops the climb.
void heap_bubble_up(NXFilterGraph *g, NXFilterLink *link, int index)
{
    while (index) {
        const int parent = (index - 1) >> 1;
        if (heap_time(g->sink_links[parent]) <= heap_time(link))
            break;
        heap_place(g, g->sink_links[parent], index);
        index = parent;
    }
    heap_place(g, link, index);
}

// Also moves a hole, here towards the leaves, pulling up the earlier of the two children at each
// step. The children of slot i are 2i+1 and 2i+2, and the second may lie past the end of the heap.
void heap_bubble_down(NXFilterGraph *g, NXFilterLink *link, int index)
{
    for (;;) {
        int child = 2 * index + 1;
        if (child >= g->sink_links_count)
            break;
        if (child + 1 < g->sink_links_count &&
            heap_time(g->sink_links[child + 1]) < heap_time(g->sink_links[child]))
            child++;
        // Strictly less, so a link with the same time as its child still sinks below it. With two
        // sinks both at time 5, updating the root hands the root to the other one, so equal sinks
        // take turns.
        if (heap_time(link) < heap_time(g->sink_links[child]))
            break;
        heap_place(g, g->sink_links[child], index);
        index = child;
    }
    heap_place(g, link, index);
}

// The heap must not be empty. With times [1, 4, 2, 9] the count drops to 3, the 9 from the old
// last slot is put in at the root, 2 moves up and the result is [2, 4, 9].
void heap_remove_oldest(NXFilterGraph *g)
{
    NXFilterLink *oldest = g->sink_links[0];
    oldest->heap_index = -1;
    g->sink_links_count--;
    if (!g->sink_links_count)
        return;
    // The count is already lowered, so this index is the former last slot, still intact. The early
    // return above covers the case where that slot held the removed link itself.
    NXFilterLink *last = g->sink_links[g->sink_links_count];
    heap_bubble_down(g, last, 0);
}

// Finds unconnected pads before anything dereferences them. A pad fails if it has no link or if
// its link lacks the far end, and the first such pad ends the check.
int validate_pads(NXFilterGraph *graph, void *log_ctx)
{
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        NXFilterContext *f = graph->filters[i];
        for (unsigned j = 0; j < f->nb_inputs; j++) {
            const NXFilterLink *l = f->inputs[j];
            if (!l || !l->src) {
                const char *t = nx_get_media_type_string(static_cast<NXMediaType>(f->input_pads[j].type));
                nx_log(log_ctx, NX_LOG_ERROR,
                       "Input pad \"%s\" with type %s of the filter instance \"%s\" of %s not "
                       "connected to any source\n",
                       f->input_pads[j].name, t ? t : "?", f->name ? f->name : "", f->filter->name);
                return NXERROR(EINVAL);
            }
        }
        for (unsigned j = 0; j < f->nb_outputs; j++) {
            const NXFilterLink *l = f->outputs[j];
            if (!l || !l->dst) {
                const char *t = nx_get_media_type_string(static_cast<NXMediaType>(f->output_pads[j].type));
                nx_log(log_ctx, NX_LOG_ERROR,
                       "Output pad \"%s\" with type %s of the filter instance \"%s\" of %s not "
                       "connected to any destination\n",
                       f->output_pads[j].name, t ? t : "?", f->name ? f->name : "", f->filter->name);
                return NXERROR(EINVAL);
            }
        }
    }
    return 0;
}

// Counts the inputs of filters without outputs, then fills the array in filter order. No sorting
// is needed, since kr_graph_config_links has just reset current_time_us to the same value on the
// links it visited, and equal times in any order form a valid heap.
int config_sink_heap(NXFilterGraph *graph)
{
    // Summed in 64 bits because heap indexes are int and the pad counts are unsigned; the sum is
    // compared with INT_MAX before it is used.
    int64_t count = 0;
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        NXFilterContext *f = graph->filters[i];
        for (unsigned j = 0; j < f->nb_inputs; j++)
            if (f->inputs[j])
                f->inputs[j]->heap_index = -1;
        for (unsigned j = 0; j < f->nb_outputs; j++)
            if (f->outputs[j])
                f->outputs[j]->heap_index = -1;
        if (!f->nb_outputs)
            count += f->nb_inputs;
    }
    if (count > INT_MAX)
        return NXERROR(EINVAL);
    // Drops the array of an earlier configuration, so configuring again does not leak it. The
    // count is zeroed with it, which leaves an empty heap if the allocation below fails.
    nx_freep(&graph->sink_links);
    graph->sink_links_count = 0;
    if (!count)
        return 0;
    graph->sink_links =
        static_cast<NXFilterLink **>(nx_malloc_array(static_cast<size_t>(count), sizeof(NXFilterLink *)));
    if (!graph->sink_links)
        return NXERROR(ENOMEM);
    int n = 0;
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        NXFilterContext *f = graph->filters[i];
        if (f->nb_outputs)
            continue;
        for (unsigned j = 0; j < f->nb_inputs; j++) {
            if (!f->inputs[j])
                continue;
            graph->sink_links[n] = f->inputs[j];
            f->inputs[j]->heap_index = n++;
        }
    }
    // Taken from the slots really filled, as null inputs are counted in the allocation but skipped
    // here.
    graph->sink_links_count = n;
    return 0;
}

} // namespace

const NXClass *nx_filter_graph_class(void) { return &kGraphClass; }

NXFilterGraph *nx_filter_graph_alloc(void)
{
    auto *g = static_cast<NXFilterGraph *>(nx_mallocz(sizeof(NXFilterGraph)));
    if (!g)
        return nullptr;
    // The class pointer has to be in place before the defaults are set, because the option code
    // finds the option table through it.
    g->nx_class = &kGraphClass;
    nx_opt_set_defaults(g);
    kr_frame_queue_global_init(&g->queue_limits);
    return g;
}

// Returns a filter that is allocated and registered but not initialised;
// nx_filter_graph_create_filter does both steps. Null stands for any failure, including one from
// starting the threads.
NXFilterContext *nx_filter_graph_alloc_filter(NXFilterGraph *graph,
                                              const NXFilterDescriptor *filter, const char *name)
{
    // Runs until a runner exists: a runner supplied by the user wins over the built-in threads.
    // When kr_graph_thread_init settles on a single thread it clears thread_type, so later filters
    // do not try again.
    if (graph->thread_type && !graph->slice_runner) {
        if (graph->user_slice_runner) {
            graph->slice_runner = graph->user_slice_runner;
        } else {
            const int ret = kr_graph_thread_init(graph);
            if (ret < 0) {
                nx_log(graph, NX_LOG_ERROR, "Error initializing threading: %s.\n", nx_err2str(ret));
                return nullptr;
            }
        }
    }
    auto **filters = static_cast<NXFilterContext **>(
        nx_realloc_array(graph->filters, graph->nb_filters + 1, sizeof(NXFilterContext *)));
    if (!filters)
        return nullptr;
    // Stored at once, since the reallocation may have moved the array and the old pointer would be
    // stale. If the context allocation then fails, the array merely has a spare slot, as
    // nb_filters is raised only on success.
    graph->filters = filters;
    NXFilterContext *s = kr_filter_context_alloc(filter, name);
    if (!s)
        return nullptr;
    graph->filters[graph->nb_filters++] = s;
    s->graph = graph;
    return s;
}

// On failure *filt_ctx is null, and a filter whose initialisation failed is freed here, so the
// caller has nothing to release.
int nx_filter_graph_create_filter(NXFilterContext **filt_ctx, const NXFilterDescriptor *filt,
                                  const char *name, const char *args, void *opaque,
                                  NXFilterGraph *graph_ctx)
{
    (void)opaque;
    // A failed lookup by name is not a lack of memory.
    if (!filt) {
        *filt_ctx = nullptr;
        return NXERROR(EINVAL);
    }
    *filt_ctx = nx_filter_graph_alloc_filter(graph_ctx, filt, name);
    if (!*filt_ctx)
        return NXERROR(ENOMEM);
    const int ret = nx_filter_init_str(*filt_ctx, args);
    if (ret < 0) {
        nx_filter_context_free(*filt_ctx);
        *filt_ctx = nullptr;
        return ret;
    }
    return 0;
}

// Unnamed filters are skipped. With duplicate names the first in array order wins, and that order
// can change when a filter is removed.
NXFilterContext *nx_filter_graph_get_filter(NXFilterGraph *graph, const char *name)
{
    for (unsigned i = 0; i < graph->nb_filters; i++)
        if (graph->filters[i]->name && !strcmp(name, graph->filters[i]->name))
            return graph->filters[i];
    return nullptr;
}

// Detaches the filter without freeing it. A filter that is not in this graph is left as it is.
void nx_filter_graph_remove_filter(NXFilterGraph *graph, NXFilterContext *filter)
{
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        if (graph->filters[i] != filter)
            continue;
        // The last filter fills the gap, so removal takes no shifting but does not keep the order:
        // removing A from [A, B, C] gives [C, B]. Code that walks the array by index must not
        // count on its position after a removal.
        graph->filters[i] = graph->filters[graph->nb_filters - 1];
        graph->nb_filters--;
        filter->graph = nullptr;
        for (unsigned j = 0; j < filter->nb_outputs; j++)
            if (filter->outputs[j])
                filter->outputs[j]->graph = nullptr;
        return;
    }
}

// Accepts a pointer to null and sets the caller's pointer to null at the end.
void nx_filter_graph_free(NXFilterGraph **pgraph)
{
    NXFilterGraph *graph = *pgraph;
    if (!graph)
        return;
    // Slot 0 is freed again and again, which ends only because freeing a filter takes it out of
    // the graph and lowers nb_filters. The threads are stopped after the filters are gone, so a
    // filter's teardown still finds them.
    while (graph->nb_filters)
        nx_filter_context_free(graph->filters[0]);
    kr_graph_thread_free(graph);
    nx_freep(&graph->sink_links);
    nx_opt_free(graph);
    nx_freep(&graph->filters);
    nx_freep(pgraph);
}

void nx_filter_graph_set_auto_convert(NXFilterGraph *graph, unsigned flags)
{
    graph->no_auto_convert = flags;
}

// Configures the input links of a filter depth first: each link's source is configured before the
// link, so properties flow from the sources down to the sink. The config_state goes to
// KR_LINK_STARTINIT on entry and to KR_LINK_INIT when done; a link that several paths reach is
// configured once.
int kr_graph_config_links(NXFilterContext *filter)
{
    for (unsigned i = 0; i < filter->nb_inputs; i++) {
        NXFilterLink *link = filter->inputs[i];
        if (!link)
            continue;
        if (!link->src || !link->dst) {
            nx_log(filter, NX_LOG_ERROR, "Not all input and output are properly linked (%u).\n", i);
            return NXERROR(EINVAL);
        }
        // Done before the state is looked at, so links that are already configured have their
        // clocks reset too.
        link->current_time = link->current_time_us = NX_NOPTS_VALUE;
        NXFilterContext *src = link->src;
        // The source's first input is the model for whatever its output leaves unset; further
        // inputs are never consulted. It is null for a true source.
        NXFilterLink *in = src->nb_inputs ? src->inputs[0] : nullptr;
        switch (link->config_state) {
        case KR_LINK_INIT:
            continue;
        // Meeting a link that is still in progress means the recursion has come back to it through
        // a loop. Returning 0 stops the descent without an error, and the outer call that marked
        // the link finishes it.
        case KR_LINK_STARTINIT:
            nx_log(filter, NX_LOG_INFO, "circular filter chain detected\n");
            return 0;
        default:
            break;
        }
        link->config_state = KR_LINK_STARTINIT;
        int ret = kr_graph_config_links(src);
        if (ret < 0)
            return ret;
        // Only a filter with exactly one input has an unambiguous link to inherit from, so other
        // filters must supply a callback.
        if (!link->srcpad->config_props && src->nb_inputs != 1) {
            nx_log(src, NX_LOG_ERROR,
                   "Source filters and filters with more than one input must set config_props() "
                   "callbacks on all outputs\n");
            return NXERROR(EINVAL);
        }
        // Copied before the output callback runs, so that callback sees the inherited side data
        // and can change it. A link that already has its own is left alone, and a partial copy is
        // freed on failure.
        if (in && in->nb_side_data && !link->nb_side_data) {
            for (int j = 0; j < in->nb_side_data; j++) {
                ret = nx_frame_side_data_clone(&link->side_data, &link->nb_side_data,
                                               in->side_data[j], 0);
                if (ret < 0) {
                    nx_frame_side_data_free(&link->side_data, &link->nb_side_data);
                    return ret;
                }
            }
        }
        if (link->srcpad->config_props && (ret = link->srcpad->config_props(link)) < 0) {
            nx_log(src, NX_LOG_ERROR, "Failed to configure output pad on %s\n",
                   src->name ? src->name : "");
            return ret;
        }
        // Fills in only what the output callback left at zero. A video source gets a 1/1000000
        // time base and square pixels by default, but has to set its size itself.
        switch (link->type) {
        case NXMEDIA_TYPE_VIDEO:
            if (!link->time_base.num && !link->time_base.den)
                link->time_base = in ? in->time_base : NXRational{1, 1000000};
            if (!link->sample_aspect_ratio.num && !link->sample_aspect_ratio.den)
                link->sample_aspect_ratio = in ? in->sample_aspect_ratio : NXRational{1, 1};
            if (in) {
                if (!link->frame_rate.num && !link->frame_rate.den)
                    link->frame_rate = in->frame_rate;
                if (!link->w)
                    link->w = in->w;
                if (!link->h)
                    link->h = in->h;
            } else if (!link->w || !link->h) {
                nx_log(src, NX_LOG_ERROR,
                       "Video source filters must set their output link's width and height\n");
                return NXERROR(EINVAL);
            }
            break;
        case NXMEDIA_TYPE_AUDIO:
            if (in && !link->time_base.num && !link->time_base.den)
                link->time_base = in->time_base;
            // Reached with the time base still unset when the source has no input or its input has
            // none either: at 48000 Hz the link gets 1/48000.
            if (!link->time_base.num && !link->time_base.den)
                link->time_base = NXRational{1, link->sample_rate};
            break;
        default:
            break;
        }
        // Filters that do not declare themselves aware of hardware frames pass the first input's
        // context through by reference. The assertion holds their callbacks to not setting one,
        // which would otherwise be overwritten and leaked.
        if (src->nb_inputs && !(src->filter->internal_flags & KR_FILTER_FLAG_HWFRAME_AWARE)) {
            nx_assert0(!link->hw_frames_ctx);
            if (in && in->hw_frames_ctx) {
                link->hw_frames_ctx = nx_buffer_ref(in->hw_frames_ctx);
                if (!link->hw_frames_ctx)
                    return NXERROR(ENOMEM);
            }
        }
        // Comes last, so the destination's callback sees the link with its inherited values filled
        // in.
        if (link->dstpad->config_props && (ret = link->dstpad->config_props(link)) < 0) {
            nx_log(link->dst, NX_LOG_ERROR, "Failed to configure input pad on %s\n",
                   link->dst->name ? link->dst->name : "");
            return ret;
        }
        link->config_state = KR_LINK_INIT;
    }
    return 0;
}

// The order matters: the pad check makes the links usable for negotiation, negotiation comes
// before the properties are propagated, and the heap is built once the links are configured. The
// first failing step ends the call with its error.
int nx_filter_graph_config(NXFilterGraph *graph, void *log_ctx)
{
    if (graph->max_buffered_frames)
        graph->queue_limits.limit = graph->max_buffered_frames;
    int ret = validate_pads(graph, log_ctx);
    if (ret < 0)
        return ret;
    if ((ret = kr_graph_negotiate(graph, log_ctx)) < 0)
        return ret;
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        NXFilterContext *f = graph->filters[i];
        // Starting from filters without outputs is enough, as the recursion reaches everything
        // upstream of them.
        if (!f->nb_outputs && (ret = kr_graph_config_links(f)))
            return ret;
    }
    // Links that no sink reaches (a closed loop of filters) would never run.
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        NXFilterContext *f = graph->filters[i];
        for (unsigned j = 0; j < f->nb_inputs; j++) {
            if (f->inputs[j] && f->inputs[j]->config_state != KR_LINK_INIT) {
                nx_log(log_ctx, NX_LOG_ERROR, "circular filter chain detected\n");
                return NXERROR(EINVAL);
            }
        }
    }
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        NXFilterContext *f = graph->filters[i];
        for (unsigned j = 0; j < f->nb_outputs; j++) {
            // Sizes can be checked only now, because w and h may have been inherited during link
            // configuration.
            const NXFilterLink *l = f->outputs[j];
            if (l && l->type == NXMEDIA_TYPE_VIDEO &&
                (ret = nx_image_check_size2(static_cast<unsigned>(l->w), static_cast<unsigned>(l->h),
                                            INT64_MAX, l->format, 0, f)) < 0)
                return ret;
        }
    }
    return config_sink_heap(graph);
}

// Sends the command to the matching filters in array order. NXERROR(ENOSYS) means not supported
// and lets the search go on; any other error stops it. Without NXFILTER_CMD_FLAG_ONE the result is
// that of the last matching filter, and with no match it is NXERROR(ENOSYS).
int nx_filter_graph_send_command(NXFilterGraph *graph, const char *target, const char *cmd,
                                 const char *arg, char *res, int res_len, int flags)
{
    if (!graph)
        return NXERROR(ENOSYS);
    int r = NXERROR(ENOSYS);
    // With ONE but not FAST, a first pass over all the filters adds FAST, and the normal pass
    // follows only if that one yields NXERROR(ENOSYS). The inner call carries both flags, so it
    // does not recurse again.
    if ((flags & NXFILTER_CMD_FLAG_ONE) && !(flags & NXFILTER_CMD_FLAG_FAST)) {
        r = nx_filter_graph_send_command(graph, target, cmd, arg, res, res_len,
                                         flags | NXFILTER_CMD_FLAG_FAST);
        if (r != NXERROR(ENOSYS))
            return r;
    }
    if (res && res_len > 0)
        res[0] = 0;
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        NXFilterContext *f = graph->filters[i];
        if (!target_matches(f, target))
            continue;
        r = kr_filter_process_command(f, cmd, arg, res, res_len, flags);
        if (r != NXERROR(ENOSYS) && ((flags & NXFILTER_CMD_FLAG_ONE) || r < 0))
            return r;
    }
    return r;
}

// Adds a copy of the command to each matching filter's list, or only to the first match with
// NXFILTER_CMD_FLAG_ONE. The texts are duplicated, so the caller keeps its strings. If memory runs
// out midway, filters handled earlier keep their entry.
int nx_filter_graph_queue_command(NXFilterGraph *graph, const char *target, const char *command,
                                  const char *arg, int flags, double ts)
{
    if (!graph)
        return 0;
    for (unsigned i = 0; i < graph->nb_filters; i++) {
        NXFilterContext *f = graph->filters[i];
        if (!target_matches(f, target))
            continue;
        KRFilterCommand **queue = &f->commands;
        // Walks the address of the next pointer, so inserting at the head needs no special case.
        // Because of <=, equal times keep their order of arrival: a new 2.0 in [1.0, 2.0, 3.0]
        // lands just before 3.0.
        while (*queue && (*queue)->time <= ts)
            queue = &(*queue)->next;
        auto *next = *queue;
        auto *c = static_cast<KRFilterCommand *>(nx_mallocz(sizeof(KRFilterCommand)));
        if (!c)
            return NXERROR(ENOMEM);
        c->command = nx_strdup(command);
        c->arg = nx_strdup(arg ? arg : "");
        if (!c->command || !c->arg) {
            // A command without its text must never run.
            nx_free(c->command);
            nx_free(c->arg);
            nx_free(c);
            return NXERROR(ENOMEM);
        }
        c->time = ts;
        c->flags = flags;
        c->next = next;
        *queue = c;
        if (flags & NXFILTER_CMD_FLAG_ONE)
            return 0;
    }
    return 0;
}

// Activates a single filter, the one with the highest ready value; on a tie the earliest in the
// array wins. NXERROR(EAGAIN) means that no filter is ready. The graph must hold at least one
// filter.
int kr_graph_run_once(NXFilterGraph *graph)
{
    nx_assert0(graph->nb_filters);
    NXFilterContext *best = graph->filters[0];
    for (unsigned i = 1; i < graph->nb_filters; i++)
        if (graph->filters[i]->ready > best->ready)
            best = graph->filters[i];
    if (!best->ready)
        return NXERROR(EAGAIN);
    return kr_filter_activate(best);
}

// To be called after a link's current_time_us has changed, in either direction. The link must
// still be in the heap, as an index of -1 trips the assertion.
void kr_graph_update_sink_heap(NXFilterGraph *graph, NXFilterLink *link)
{
    const int index = link->heap_index;
    nx_assert0(index >= 0);
    heap_bubble_up(graph, link, index);
    // Reads heap_index afresh, since the climb may have changed it. At most one of the two passes
    // moves the link.
    heap_bubble_down(graph, link, link->heap_index);
}

// Advances the sink that lags furthest behind, which keeps several sinks close together in time.
// Sinks at end of file leave the heap, and NXERROR_EOF is returned once none remain.
int nx_filter_graph_request_oldest(NXFilterGraph *graph)
{
    NXFilterLink *oldest;
    int r;
    for (;;) {
        if (!graph->sink_links_count)
            return NXERROR_EOF;
        oldest = graph->sink_links[0];
        // For a sink with an activate callback the peek does the whole job, so any result but end
        // of file is final. Other sinks only get a request here, and the loop below does the work.
        if (oldest->dst->filter->activate) {
            r = nx_buffersink_get_frame_flags(oldest->dst, nullptr, NX_BUFFERSINK_FLAG_PEEK);
            if (r != NXERROR_EOF)
                return r;
        } else {
            r = kr_link_request_frame(oldest);
            if (r != NXERROR_EOF)
                break;
        }
        nx_log(oldest->dst, NX_LOG_DEBUG, "EOF on sink link %s:%s.\n",
               oldest->dst->name ? oldest->dst->name : "", oldest->dstpad->name);
        heap_remove_oldest(graph);
    }
    if (r < 0)
        return r;
    // A change in the link's frame counter is the sign of success, as a filter that ran without
    // error may not have delivered anything to this link.
    const int64_t frame_count = oldest->frames_out;
    while (frame_count == oldest->frames_out) {
        r = kr_graph_run_once(graph);
        // An empty buffer source is not treated as a failure here; the loop goes on to other ready
        // filters.
        if (r == KR_ERROR_BUFFERSRC_EMPTY)
            r = 0;
        // With nothing ready, the request is renewed only if the link has no wanted frame, pending
        // request or status left. Otherwise asking again would change nothing, and the
        // NXERROR(EAGAIN) goes to the caller.
        if (r == NXERROR(EAGAIN) && !oldest->frame_wanted_out && !oldest->request_pending &&
            !oldest->status_in) {
            r = kr_link_request_frame(oldest);
            if (r < 0)
                return r;
        } else if (r < 0) {
            return r;
        }
    }
    return 0;
}

// Falls back to running without threads instead of failing: a single thread, or an error from the
// thread code, clears thread_type and returns 0. Only a failed allocation is reported.
int kr_graph_thread_init(NXFilterGraph *graph)
{
    if (graph->nb_threads == 1) {
        graph->thread_type = 0;
        return 0;
    }
    auto *c = static_cast<KRGraphThreadContext *>(nx_mallocz(sizeof(KRGraphThreadContext)));
    if (!c)
        return NXERROR(ENOMEM);
    const int ret = nx_slicethread_create(&c->thread, c, kr_graph_thread_worker, nullptr,
                                          graph->nb_threads);
    // Covers negative error codes as well as a count of 1. On success the count really obtained
    // replaces the requested one, so a request of 0 ends up as the actual number.
    if (ret <= 1) {
        nx_slicethread_free(&c->thread);
        nx_free(c);
        graph->thread_type = 0;
        graph->nb_threads = 1;
        return 0;
    }
    graph->nb_threads = ret;
    graph->threads_state = c;
    graph->slice_runner = kr_graph_execute_threaded;
    return 0;
}

// Does nothing when the user's own runner is used, as threads_state is then null. The threads go
// before the context, because the context is their private pointer.
void kr_graph_thread_free(NXFilterGraph *graph)
{
    if (!graph->threads_state)
        return;
    nx_slicethread_free(&graph->threads_state->thread);
    nx_freep(&graph->threads_state);
}

// Fills in the shared context before starting the run, since the workers read it from there. It
// always returns 0, so a job's failure shows only in ret, if the caller passed one.
int kr_graph_execute_threaded(NXFilterContext *ctx, NXFilterJobFn job, void *arg, int *ret,
                              int nb_jobs)
{
    if (nb_jobs <= 0)
        return 0;
    KRGraphThreadContext *c = ctx->graph->threads_state;
    c->ctx = ctx;
    c->func = job;
    c->arg = arg;
    c->rets = ret;
    nx_slicethread_execute(c->thread, nb_jobs, 0);
    return 0;
}

// Runs one job on a slice thread. Results are stored by job number and not by thread number, so
// two jobs do not write to the same slot.
void kr_graph_thread_worker(void *priv, int jobnr, int threadnr, int nb_jobs, int nb_threads)
{
    (void)threadnr;
    (void)nb_threads;
    auto *c = static_cast<KRGraphThreadContext *>(priv);
    const int r = c->func(c->ctx, c->arg, jobnr, nb_jobs);
    if (c->rets)
        c->rets[jobnr] = r;
}
