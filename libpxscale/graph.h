// The scaling graph: the chain of passes that turns one field or frame of
// a source format into a destination format, run in slices on a pool of
// its own. Passes are a plain copy, classic scaling contexts, compiled
// operation lists or a colour lookup.
#pragma once

#include <cstdint>

#include "libpxscale/format.h"

struct NXFrame;
struct NXSliceThread;
struct PXScaler;
struct PXGraph;
struct PXPass;

// Processes output lines y .. y + h - 1 of the pass.
typedef void (*PXPassRunFn)(const PXImage *out, const PXImage *in, int y, int h,
                            const PXPass *pass);
// Called once per frame, on the calling thread, before the slices run.
typedef void (*PXPassSetupFn)(const PXImage *out, const PXImage *in, const PXPass *pass);
// Releases the pass's private data when the graph is freed.
typedef void (*PXPassFreeFn)(void *priv);

// The output of a pass: a reference-counted object (refstruct). Its frame
// stays null until a later pass reads the buffer; the last pass writes the
// destination frame instead.
struct PXPassBuffer {
    PXImage img;
    int width, height;  // height rounded up to whole slices
    NXFrame *frame;
};

struct PXPass {
    PXGraph *graph;
    PXPassRunFn run;
    NXPixelFormat format;
    int width, height;
    int slice_h;
    int num_slices;
    PXPass *input;  // null: the graph's source
    PXPassBuffer *output;
    PXPassSetupFn setup;
    PXPassFreeFn free;
    void *priv;
};

// The owner's options the graph was built for.
struct PXGraphOptions {
    unsigned flags;
    double scaler_params[2];
    int threads;
    int dither;
    int alpha_blend;
    int gamma_flag;
    int src_v_chr_pos, src_h_chr_pos, dst_v_chr_pos, dst_h_chr_pos;
    int intent;
};

struct PXGraph {
    PXScaler *ctx;
    NXSliceThread *slicethread;
    int num_threads;
    uint8_t incomplete;
    uint8_t noop;
    PXPass **passes;
    int num_passes;
    PXGraphOptions opts;
    PXFormat src, dst;
    int field;  // 0 top, 1 bottom
    // What the slice workers read while one pass runs.
    struct {
        const PXPass *pass;
        PXImage input;
        PXImage output;
    } exec;
};

int pxs_graph_create(PXScaler *ctx, const PXFormat *dst, const PXFormat *src, int field,
                     PXGraph **pgraph);
int pxs_graph_alloc(PXScaler *ctx, const PXFormat *dst, const PXFormat *src, int field,
                    PXGraph **pgraph);
void pxs_graph_free(PXGraph **pgraph);
void pxs_graph_run(PXGraph *graph, NXFrame *dst, const NXFrame *src);

// Adds a pass producing `fmt` at w x h from `input` (null: the source);
// slices are multiples of `align` lines, 0 runs the pass as one slice.
// On success *out (when given) is the new pass, owned by the graph.
int pxs_graph_add_pass(PXGraph *graph, NXPixelFormat fmt, int w, int h, PXPass *input, int align,
                       void *priv, PXPassRunFn run, PXPass **out);
int pxs_graph_add_passes(PXGraph *graph);
int pxs_graph_add_conversion(PXGraph *graph, const PXFormat *src, const PXFormat *dst,
                             PXPass *input, PXPass **out);
void pxs_chroma_pos_from_format(PXGraph *graph, const PXFormat *fmt, int *h_pos, int *v_pos);
void pxs_graph_slice_worker(void *priv, int jobnr, int threadnr, int nb_jobs, int nb_threads);

// Plain copy of the input lines.
void pxs_pass_copy(const PXImage *out, const PXImage *in, int y, int h, const PXPass *pass);

// The colour lookup: applied per slice, told the source's scene values
// before every frame, destroyed with the graph.
void pxs_pass_lut_run(const PXImage *out, const PXImage *in, int y, int h, const PXPass *pass);
void pxs_pass_lut_setup(const PXImage *out, const PXImage *in, const PXPass *pass);
void pxs_pass_lut_free(void *priv);

// Classic passes around an initialised context, which the graph owns from
// this call on, whatever the result.
int pxs_add_legacy_passes(PXGraph *graph, PXScaler *c, PXPass *input, PXPass **out);
void pxs_pass_run_scaled(const PXImage *out, const PXImage *in, int y, int h, const PXPass *pass);
void pxs_pass_run_unscaled(const PXImage *out, const PXImage *in, int y, int h,
                           const PXPass *pass);
void pxs_pass_fill_alpha(const PXImage *out, const PXImage *in, int y, int h, const PXPass *pass);
void pxs_pass_xyz_in(const PXImage *out, const PXImage *in, int y, int h, const PXPass *pass);
void pxs_pass_xyz_out(const PXImage *out, const PXImage *in, int y, int h, const PXPass *pass);
void pxs_pass_legacy_setup(const PXImage *out, const PXImage *in, const PXPass *pass);
void pxs_pass_free_context(void *priv);

// Primaries, transfer, luminance range and primary coordinates agree (the
// scene values are not compared).
bool pxs_color_props_equal(const PXColorProps *a, const PXColorProps *b);

// An image view moved down by n lines (chroma planes by their share);
// a palette stays where it is.
PXImage pxs_image_at_line(const PXImage *img, int n);
