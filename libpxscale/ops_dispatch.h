// Back ends of the op path, the record of a compiled list, and the graph
// pass that runs a compiled list over frames block by block.
#pragma once

#include <cstdint>

#include "libpxscale/format.h"
#include "libpxscale/ops.h"

struct PXOpExec;

// Processes blocks bx_start to bx_end - 1 of lines y_start to y_end - 1;
// the exec record's plane pointers point at block bx_start of line y_start.
typedef void (*PXOpProcessFunc)(const PXOpExec *exec, const void *priv, int bx_start,
                                int y_start, int bx_end, int y_end);

struct PXCompiledOps {
    PXOpProcessFunc func;
    int slice_align;
    int block_size;  // pixels per block
    int over_read;   // bytes past a line's last block that reads may touch
    int over_write;  // likewise for writes
    uint32_t cpu_flags;
    void *priv;
    void (*free)(void *priv);
};

struct PXOpExec {
    const uint8_t *in[4];
    uint8_t *out[4];
    int64_t in_stride[4];
    int64_t out_stride[4];
    int64_t in_bump[4];
    int64_t out_bump[4];
    int width;
    int height;
    int slice_y;
    int slice_h;
    int block_size_in;
    int block_size_out;
    uint8_t in_sub_y[4];
    uint8_t out_sub_y[4];
    uint8_t in_sub_x[4];
    uint8_t out_sub_x[4];
    const PXImage *in_img;
    const PXImage *out_img;
    // The destination is larger than the caches hold, so the next stage
    // reads it from memory anyway: back ends may write it past the caches.
    bool stream_out;
};

struct PXOpBackend {
    const char *name;
    int (*compile)(void *log_ctx, PXOpList *ops, PXCompiledOps *out);
    NXPixelFormat hw_format;  // NX_PIX_FMT_NONE: software frames
};

// The pass's private data.
struct PXOpPass {
    PXCompiledOps comp;
    PXOpExec exec_base;  // filled once per frame, copied by every run
    int num_blocks;
    int tail_off_in;
    int tail_off_out;
    int tail_size_in;
    int tail_size_out;
    int planes_in;
    int planes_out;
    int pixel_bits_in;
    int pixel_bits_out;
    int idx_in[4];
    int idx_out[4];
    bool memcpy_in;   // the frame's last line is read through line buffers
    bool memcpy_out;  // every line's last block is written through them
    bool tail_in;     // every line's last block is read through them
    // Destinations of at least this many bytes are marked stream_out; set
    // by init.
    int64_t stream_out_min;
};

// Tried in this order; null-terminated.
extern const PXOpBackend *const pxs_op_backends[];

extern const PXOpBackend pxs_backend_memcpy;
extern const PXOpBackend pxs_backend_c;

int pxs_ops_compile_first_backend(void *log_ctx, PXOpList *ops, PXCompiledOps *out);
int pxs_ops_try_backend(void *log_ctx, const PXOpBackend *backend, const PXOpList *ops,
                        PXCompiledOps *out);

// Pass callbacks. The ops pass's geometry: blocks, tails and line-buffer
// decisions are made once per frame in setup.
void pxs_ops_pass_setup(const PXImage *out, const PXImage *in, const PXPass *pass);
void pxs_ops_pass_run(const PXImage *out, const PXImage *in, int y, int h, const PXPass *pass);
void pxs_ops_pass_free(void *priv);

// Fills the pass geometry that compiling derives from the list's first read
// and last write (planes, bits per pixel, plane slots, block bytes).
void pxs_ops_pass_init(PXOpPass *p, const PXOpList *ops, const PXFormat *dst);
// The per-frame setup and per-slice run on a pass record, for callers that
// hold the record without a graph pass.
void pxs_ops_pass_setup_frame(PXOpPass *p, const PXImage *out, const PXImage *in);
void pxs_ops_pass_run_slice(const PXOpPass *p, int y, int h);

// The memcpy back end.
int pxs_ops_memcpy_compile(void *log_ctx, PXOpList *ops, PXCompiledOps *out);
void pxs_ops_memcpy_process(const PXOpExec *exec, const void *priv, int bx_start, int y_start,
                            int bx_end, int y_end);
