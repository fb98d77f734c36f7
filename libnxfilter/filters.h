// The filter library's public shapes: filter descriptors and their pads,
// filter instances, links between pads, filter graphs, and the parsed form
// of a graph description with its lists of open pads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxfilter/framequeue.h"
#include "libnxutil/buffer.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/rational.h"
#include "libnxutil/side_data.h"

// Declares the shared data shapes for building and running filter graphs. A constant descriptor
// says what a filter offers, a context is one instance of it, and a link joins an output pad of
// one context to an input pad of another. The link carries the stream properties as well as the
// format lists from which they are negotiated. Each side of a link has its own set of lists, which
// the filter on that side fills before the two are merged. Graph text has its own set of structs,
// nested from segment to chain to filter to pad label.
struct NXExpr;
struct NXFilterContext;
struct NXFilterLink;
struct NXFilterGraph;
struct NXFilterFormats;
struct NXFilterChannelLayouts;
struct KRFramePool;
struct KRGraphThreadContext;
struct KRFilterCommand;

// Descriptor flags.
#define NXFILTER_FLAG_DYNAMIC_INPUTS            (1u << 0)
#define NXFILTER_FLAG_DYNAMIC_OUTPUTS           (1u << 1)
#define NXFILTER_FLAG_SLICE_THREADS             (1u << 2)
#define NXFILTER_FLAG_METADATA_ONLY             (1u << 3)
// These two bits are joined below into one mask, so testing a descriptor's flags against
// NXFILTER_FLAG_SUPPORT_TIMELINE gives nonzero when either of them is set.
#define NXFILTER_FLAG_SUPPORT_TIMELINE_GENERIC  (1u << 16)
#define NXFILTER_FLAG_SUPPORT_TIMELINE_INTERNAL (1u << 17)
#define NXFILTER_FLAG_SUPPORT_TIMELINE \
    (NXFILTER_FLAG_SUPPORT_TIMELINE_GENERIC | NXFILTER_FLAG_SUPPORT_TIMELINE_INTERNAL)

// Internal descriptor flags.
#define KR_FILTER_FLAG_HWFRAME_AWARE (1 << 0)

// Pad flags.
#define NXFILTERPAD_FLAG_NEEDS_WRITABLE (1 << 0)
#define NXFILTERPAD_FLAG_FREE_NAME      (1 << 1)

// Thread types.
#define NXFILTER_THREAD_SLICE (1 << 0)

// Flags of nx_filter_graph_send_command.
#define NXFILTER_CMD_FLAG_ONE  1
#define NXFILTER_CMD_FLAG_FAST 2

// How a descriptor states its formats (NXFilterDescriptor::formats_kind).
enum KRFilterFormatsKind : uint8_t {
    // Being zero, this is what a descriptor gets when it leaves formats_kind out.
    // kr_default_query_formats has no case for it and takes the default branch, which offers every
    // format of the media type it finds.
    KR_FILTER_FORMATS_PASSTHROUGH = 0,
    KR_FILTER_FORMATS_QUERY_FUNC,
    KR_FILTER_FORMATS_QUERY_FUNC2,
    // For this kind and the three after it, kr_default_query_formats reads the matching member of
    // the descriptor's formats union. The kind and the member that was filled in must therefore
    // agree.
    KR_FILTER_FORMATS_PIXFMT_LIST,
    KR_FILTER_FORMATS_SAMPLEFMT_LIST,
    KR_FILTER_FORMATS_SINGLE_PIXFMT,
    KR_FILTER_FORMATS_SINGLE_SAMPLEFMT,
};

// One side of a link during format negotiation: the lists that the filter
// on that side offers.
struct NXFilterFormatsConfig {
    // Holds pixel formats on a video link and sample formats on an audio link; both merger tables
    // point at this one slot. Null means that nothing has been offered yet, and the kr_set_common
    // functions fill a slot only in that state.
    NXFilterFormats *formats;
    // A list that exists but is empty means any rate. That differs from the other value lists
    // here, whose check functions report an empty list as an error.
    NXFilterFormats *samplerates;
    // Has a type of its own because layouts must be released one by one and because a list can
    // also be a wildcard for all layouts or all channel counts.
    NXFilterChannelLayouts *channel_layouts;
    // This list and the two below belong to video. The kr_set_common functions skip audio links
    // when they fill them.
    NXFilterFormats *color_spaces;
    NXFilterFormats *color_ranges;
    NXFilterFormats *alpha_modes;
};

// One connection point of a filter. Descriptors hold constant arrays of these, while a context has
// its own modifiable arrays, so the pads of an instance can differ from those of its descriptor.
struct NXFilterPad {
    const char *name;
    int type; // NXMediaType: 0 video, 1 audio
    int flags;
    // The union carries no tag of its own; the pad's type tells which of the two callbacks is the
    // valid one.
    union {
        NXFrame *(*video)(NXFilterLink *link, int w, int h);
        NXFrame *(*audio)(NXFilterLink *link, int nb_samples);
    } get_buffer;
    int (*filter_frame)(NXFilterLink *link, NXFrame *frame);
    int (*request_frame)(NXFilterLink *link);
    int (*config_props)(NXFilterLink *link);
};

// A runner is given one arg for the whole batch, so the jobs share it and have jobnr and nb_jobs
// to work out which part is theirs.
typedef int (*NXFilterJobFn)(NXFilterContext *ctx, void *arg, int jobnr, int nb_jobs);
typedef int (*NXFilterSliceRunner)(NXFilterContext *ctx, NXFilterJobFn job, void *arg, int *ret,
                                   int nb_jobs);

// The fixed description of a kind of filter. It is reached through a const pointer from each
// context, so whatever varies between instances has to live in the context instead.
struct NXFilterDescriptor {
    const char *name;
    const char *description;
    const NXFilterPad *inputs;
    const NXFilterPad *outputs;
    const NXClass *private_class;
    uint32_t flags;
    // Eight bits wide, so a static pad table is limited to 255 entries. The counts in a context
    // are full unsigned values.
    uint8_t nb_inputs;
    uint8_t nb_outputs;
    // Stores a KRFilterFormatsKind and acts as the tag of the formats union below. A wrong value
    // would make code read a plain format number as a pointer, or the reverse.
    uint8_t formats_kind;
    int (*preinit)(NXFilterContext *ctx);
    int (*init)(NXFilterContext *ctx);
    void (*uninit)(NXFilterContext *ctx);
    union {
        int (*query_func)(NXFilterContext *ctx);
        // Gets a const context and writes into arrays with one config per input and per output. It
        // therefore does not depend on links being present: the _cfg helpers take the media type
        // from the pad where a link is null.
        int (*query_func2)(const NXFilterContext *ctx, NXFilterFormatsConfig **cfg_in,
                           NXFilterFormatsConfig **cfg_out);
        // Copied up to the terminator by kr_default_query_formats; without the -1 the copy would
        // run past the end of the array.
        const int *pixels_list;  // ends with -1
        const int *samples_list; // ends with -1
        int pix_fmt;
        int sample_fmt;
    } formats;
    int private_size;
    int internal_flags;
    int (*process_command)(NXFilterContext *ctx, const char *cmd, const char *arg, char *res,
                           int res_len, int flags);
    int (*activate)(NXFilterContext *ctx);
};

struct NXFilterContext {
    const NXClass *nx_class;
    const NXFilterDescriptor *filter;
    char *name;
    // Parallel to inputs: index i means the same connection in both arrays, and both have
    // nb_inputs entries. The output side follows the same pattern.
    NXFilterPad *input_pads;
    // An entry is null while its pad is not linked, so code that walks the array must test each
    // pointer before use.
    NXFilterLink **inputs;
    unsigned nb_inputs;
    NXFilterPad *output_pads;
    NXFilterLink **outputs;
    unsigned nb_outputs;
    void *priv;
    NXFilterGraph *graph;
    int thread_type;
    int nb_threads;
    char *enable_text;
    int disabled;
    NXBufferRef *hw_device_ctx;
    int extra_hw_frames;
    // Maintained by the core.
    NXFilterSliceRunner slice_runner;
    int state; // bit 0: initialised
    unsigned ready;
    NXExpr *enable;
    double *enable_vars; // t, n, w, h
    KRFilterCommand *commands;
};

// The connection from src to dst. It holds the stream properties, the two sets of lists used to
// settle them, and the queue and status that serve while frames flow.
struct NXFilterLink {
    NXFilterContext *src;
    NXFilterPad *srcpad;
    NXFilterContext *dst;
    NXFilterPad *dstpad;
    int type;
    int format;
    int w, h;
    NXRational sample_aspect_ratio;
    int colorspace;
    int color_range;
    int sample_rate;
    NXChannelLayout ch_layout;
    NXRational time_base;
    NXFrameSideData **side_data;
    int nb_side_data;
    int alpha_mode;
    // Offers of the source filter, which reaches this link through its outputs array. The names
    // are seen from the link: what comes in is what the source puts out.
    NXFilterFormatsConfig incfg;
    // Offers of the destination filter, which reaches this link through its inputs array.
    // Negotiation merges these lists with those of incfg.
    NXFilterFormatsConfig outcfg;
    // Maintained by the core.
    NXFilterGraph *graph;
    int64_t current_time;
    int64_t current_time_us;
    int min_samples, max_samples;
    int64_t frames_in, frames_out;
    int64_t samples_in, samples_out;
    NXRational frame_rate;
    NXBufferRef *hw_frames_ctx;
    KRFramePool *pool;
    KRFrameQueue queue;
    int request_pending;
    int status_in;
    int64_t status_in_time;
    int status_out;
    int frame_wanted_out;
    int heap_index;
    int config_state;
};

struct NXFilterGraph {
    const NXClass *nx_class;
    NXFilterContext **filters;
    unsigned nb_filters;
    // Found by offset through the video merger table, next to the name of the "scale" converter.
    // The audio rows refer to aresample_pxr_opts in the same way, so both must remain members of
    // this struct.
    char *scale_pxs_opts;
    int thread_type;
    int nb_threads;
    void *opaque;
    NXFilterSliceRunner user_slice_runner;
    char *aresample_pxr_opts;
    unsigned max_buffered_frames;
    // Maintained by the library.
    NXFilterLink **sink_links;
    int sink_links_count;
    unsigned no_auto_convert;
    KRGraphThreadContext *threads_state;
    NXFilterSliceRunner slice_runner;
    KRFrameQueueGlobal queue_limits;
};

// Registry and instances.
const NXFilterDescriptor *nx_filter_iterate(unsigned *cursor);
const NXFilterDescriptor *nx_filter_find_by_name(const char *name);
int nx_filter_init_dict(NXFilterContext *ctx, NXDictionary **options);
int nx_filter_init_str(NXFilterContext *ctx, const char *args);
// Takes the pointer by value, so the caller's variable still holds the old address afterwards and
// must not be used again.
void nx_filter_context_free(NXFilterContext *ctx);
unsigned nx_filter_pad_count(const NXFilterDescriptor *filter, int is_output);
const char *nx_filter_pad_name(const NXFilterPad *pads, int pad_idx);
int nx_filter_pad_type(const NXFilterPad *pads, int pad_idx);
const NXClass *nx_filter_class(void);
unsigned nx_filter_version(void);
const char *nx_filter_configuration(void);

// Links.
int nx_filter_link(NXFilterContext *src, unsigned srcpad, NXFilterContext *dst, unsigned dstpad);
NXBufferRef *nx_filter_link_get_hw_frames_ctx(NXFilterLink *link);
int nx_filter_insert_filter(NXFilterLink *link, NXFilterContext *filt, unsigned filt_srcpad_idx,
                            unsigned filt_dstpad_idx);

// Graphs.
NXFilterGraph *nx_filter_graph_alloc(void);
const NXClass *nx_filter_graph_class(void);
NXFilterContext *nx_filter_graph_alloc_filter(NXFilterGraph *graph,
                                              const NXFilterDescriptor *filter, const char *name);
int nx_filter_graph_create_filter(NXFilterContext **filt_ctx, const NXFilterDescriptor *filt,
                                  const char *name, const char *args, void *opaque,
                                  NXFilterGraph *graph_ctx);
NXFilterContext *nx_filter_graph_get_filter(NXFilterGraph *graph, const char *name);
void nx_filter_graph_remove_filter(NXFilterGraph *graph, NXFilterContext *filter);
void nx_filter_graph_free(NXFilterGraph **graph);
void nx_filter_graph_set_auto_convert(NXFilterGraph *graph, unsigned flags);
int nx_filter_graph_config(NXFilterGraph *graphctx, void *log_ctx);
int nx_filter_graph_send_command(NXFilterGraph *graph, const char *target, const char *cmd,
                                 const char *arg, char *res, int res_len, int flags);
int nx_filter_graph_queue_command(NXFilterGraph *graph, const char *target, const char *cmd,
                                  const char *arg, int flags, double ts);
int nx_filter_graph_request_oldest(NXFilterGraph *graph);

// Graph descriptions.
struct NXFilterPadParams {
    char *label;
};

struct NXFilterParams {
    NXFilterContext *filter;
    char *filter_name;
    char *instance_name;
    NXDictionary *opts;
    NXFilterPadParams **inputs;
    unsigned nb_inputs;
    NXFilterPadParams **outputs;
    unsigned nb_outputs;
};

struct NXFilterChain {
    NXFilterParams **filters;
    size_t nb_filters;
};

// Parsed graph text as nested arrays: a segment has chains, a chain has filters, and a filter has
// labelled input and output pads.
struct NXFilterGraphSegment {
    NXFilterGraph *graph;
    NXFilterChain **chains;
    size_t nb_chains;
    char *scale_pxs_opts;
};

// Singly linked list node for one open pad, identified by a context and the index of the pad on
// it.
struct NXFilterInOut {
    char *name;
    NXFilterContext *filter_ctx;
    int pad_idx;
    NXFilterInOut *next;
};

NXFilterInOut *nx_filter_inout_alloc(void);
void nx_filter_inout_free(NXFilterInOut **inout);
int nx_filter_graph_segment_parse(NXFilterGraph *graph, const char *graph_str, int flags,
                                  NXFilterGraphSegment **seg);
int nx_filter_graph_segment_create_filters(NXFilterGraphSegment *seg, int flags);
int nxfilter_graph_segment_apply_opts(NXFilterGraphSegment *seg, int flags);
int nxfilter_graph_segment_init(NXFilterGraphSegment *seg, int flags);
int nxfilter_graph_segment_link(NXFilterGraphSegment *seg, int flags, NXFilterInOut **inputs,
                                NXFilterInOut **outputs);
int nx_filter_graph_segment_apply(NXFilterGraphSegment *seg, int flags, NXFilterInOut **inputs,
                                  NXFilterInOut **outputs);
void nx_filter_graph_segment_free(NXFilterGraphSegment **seg);
int nx_filter_graph_parse2(NXFilterGraph *graph, const char *filters, NXFilterInOut **inputs,
                           NXFilterInOut **outputs);
// Takes the addresses of both list heads, so the call is able to replace the caller's lists.
int nx_filter_graph_parse_ptr(NXFilterGraph *graph, const char *filters,
                              NXFilterInOut **open_inputs_ptr, NXFilterInOut **open_outputs_ptr);
// Takes the list heads by value, so unlike nx_filter_graph_parse_ptr it cannot change the caller's
// own pointers.
int nx_filter_graph_parse(NXFilterGraph *graph, const char *filters, NXFilterInOut *open_inputs,
                          NXFilterInOut *open_outputs, void *log_ctx);
