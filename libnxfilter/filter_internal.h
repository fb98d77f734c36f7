// What filters and the core use of one another: the activation protocol on
// links, commands, slice jobs, pad appending and the core's own codes.
#pragma once

#include <cstdint>

#include "libnxfilter/filters.h"
#include "libnxutil/error.h"

// An activate callback had nothing to do; activation turns it into 0.
#define KR_ERROR_NOT_READY NXERRTAG('N', 'R', 'D', 'Y')
// A buffer source was asked for a frame and none had been added.
#define KR_ERROR_BUFFERSRC_EMPTY NXERRTAG('E', 'M', 'P', 'T')

// Readiness priorities.
#define KR_READY_REQUEST 100
#define KR_READY_STATUS  200
#define KR_READY_FRAME   300

// Link configuration states.
#define KR_LINK_UNINIT 0
#define KR_LINK_STARTINIT 1
#define KR_LINK_INIT 2

struct KRFilterCommand {
    double time;
    char *command;
    char *arg;
    int flags;
    KRFilterCommand *next;
};

// Instances.
NXFilterContext *kr_filter_context_alloc(const NXFilterDescriptor *filter, const char *inst_name);
int kr_filter_process_command(NXFilterContext *ctx, const char *cmd, const char *arg, char *res,
                              int res_len, int flags);
int kr_filter_process_command_generic(NXFilterContext *ctx, const char *cmd, const char *arg,
                                      char *res, int res_len, int flags);
int kr_filter_append_input_pad(NXFilterContext *f, const NXFilterPad *p);
int kr_filter_append_output_pad(NXFilterContext *f, const NXFilterPad *p);
int kr_filter_append_input_pad_owned_name(NXFilterContext *f, NXFilterPad *p);
int kr_filter_append_output_pad_owned_name(NXFilterContext *f, NXFilterPad *p);
int kr_filter_thread_count(const NXFilterContext *ctx);
int kr_filter_execute_slices(NXFilterContext *ctx, NXFilterJobFn job, void *arg, int *ret,
                             int nb_jobs);
int kr_filter_execute_serial(NXFilterContext *ctx, NXFilterJobFn job, void *arg, int *ret,
                             int nb_jobs);
int kr_filter_init_hw_frames(NXFilterContext *ctx, NXFilterLink *link, int default_pool_size);
// Parses "key=value:bare:..." option text into *options, bare values taking
// the names of the private class's options in table order.
int kr_filter_parse_options(void *log_ctx, const NXClass *priv_class, const char *args,
                            NXDictionary **options);
// Installs (or replaces) the timeline expression of an instance.
int kr_filter_set_enable_expr(NXFilterContext *ctx, const char *expr);
// 1 when the timeline expression says the instance is off for this frame.
int kr_filter_timeline_disabled(NXFilterLink *link, const NXFrame *frame);

// Links and activation.
void kr_link_free(NXFilterLink **link);
void kr_filter_set_ready(NXFilterContext *filter, unsigned priority);
int kr_filter_activate(NXFilterContext *filter);
int kr_filter_default_filter_frame(NXFilterLink *link, NXFrame *frame);

int kr_link_push_frame(NXFilterLink *link, NXFrame *frame);
void kr_link_set_in_status(NXFilterLink *link, int status, int64_t pts);
void kr_link_set_out_status(NXFilterLink *link, int status);
void kr_link_record_out_status(NXFilterLink *link, int status, int64_t pts);
int kr_link_request_frame(NXFilterLink *link);
int kr_link_request_from_source(NXFilterLink *link);
int kr_outlink_get_status(const NXFilterLink *link);
int kr_outlink_frame_wanted(const NXFilterLink *link);
int kr_inoutlink_check_flow(const NXFilterLink *inlink, const NXFilterLink *outlink);

int kr_inlink_consume_frame(NXFilterLink *link, NXFrame **rframe);
int kr_inlink_consume_samples(NXFilterLink *link, unsigned min, unsigned max, NXFrame **rframe);
int kr_inlink_acknowledge_status(NXFilterLink *link, int *rstatus, int64_t *rpts);
void kr_inlink_request_frame(NXFilterLink *link);
size_t kr_inlink_queued_frames(const NXFilterLink *link);
uint64_t kr_inlink_queued_samples(const NXFilterLink *link);
int kr_inlink_check_available_frame(const NXFilterLink *link);
int kr_inlink_check_available_samples(const NXFilterLink *link, unsigned min);
NXFrame *kr_inlink_peek_frame(NXFilterLink *link, size_t idx);
int kr_inlink_make_frame_writable(NXFilterLink *link, NXFrame **rframe);
int kr_inlink_process_commands(NXFilterLink *link, const NXFrame *frame);

// Graph scheduling and threads.
int kr_graph_run_once(NXFilterGraph *graph);
void kr_graph_update_sink_heap(NXFilterGraph *graph, NXFilterLink *link);
int kr_graph_config_links(NXFilterContext *filter);
int kr_graph_thread_init(NXFilterGraph *graph);
void kr_graph_thread_free(NXFilterGraph *graph);
int kr_graph_execute_threaded(NXFilterContext *ctx, NXFilterJobFn job, void *arg, int *ret,
                              int nb_jobs);
void kr_graph_thread_worker(void *priv, int jobnr, int threadnr, int nb_jobs, int nb_threads);

// Negotiation.
int kr_graph_query_formats(NXFilterGraph *graph, void *log_ctx);
int kr_graph_negotiate(NXFilterGraph *graph, void *log_ctx);
int kr_filter_query_formats(NXFilterContext *ctx);
int kr_filter_formats_declared(NXFilterContext *ctx);
int kr_graph_pick_format(NXFilterLink *link, NXFilterLink *ref);
int kr_sample_fmt_score(int dst_fmt, int src_fmt);
int kr_fmt_is_regular_yuv(int fmt);
int kr_fmt_is_forced_full_range(int fmt);

// The registry list (allfilters.cpp).
extern const NXFilterDescriptor *const kr_filter_list[];
