// Shared between the filter-graph set-up, the graph configuration, the
// filter thread and the frame-rate conversion; nothing else uses these.
#pragma once

#include <cstdint>

#include "krtools/korvid.h"

struct NXFilterGraph;
struct NXFrame;
struct NXSubtitle;

// The filter thread's own state.
struct FilterThreadState {
    NXFilterGraph *graph;
    NXFrame *frame;
    // The input the scheduler is asked for next; nb_inputs for none.
    unsigned next_in;
    // Some output of this thread has sent a frame.
    int got_frame;
    uint8_t *eof_in;
    uint8_t *eof_out;
};

// The filter thread body; arg is the FilterGraph.
int filter_stage_thread(void *arg);

// Builds and configures a new library graph into fgt->graph.
int filter_graph_configure(FilterGraph *fg, FilterThreadState *fgt);

// Converts one filtered frame of ofp (null flushes and closes the output)
// and sends what results.
int fps_mode_dup_drop(OutputFilter *ofp, FilterThreadState *fgt, NXFrame *frame);
// Chooses and locks ofp's output time base from its first frame.
int choose_out_timebase(OutputFilter *ofp, NXFrame *frame);

// Filter chain text ("name=args,...") that undoes the rotation and flips
// of a display matrix; empty when nothing is needed.
void display_matrix_filter_chain(const int32_t matrix[9], char *buf, size_t size);

int sub2video_handle_frame(InputFilter *ifp, NXFrame *frame, int buffer);
void sub2video_render(InputFilter *ifp, int64_t heartbeat_pts, const NXSubtitle *sub);

// "NOPTS" or the decimal timestamp, into a buffer of 32 bytes.
const char *filter_pts_text(char buf[32], int64_t pts);
// The media type's name, "unknown" for none.
const char *filter_media_type_name(int type);

// Executes a filter command on the thread's current graph.
void filter_graph_command(FilterGraph *fg, NXFilterGraph *graph, double time, const char *target,
                          const char *command, const char *arg, int all_filters);
