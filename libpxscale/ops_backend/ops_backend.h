// The portable back end ("c"): kernel tables per pixel type, the compile
// callback and the process functions that drive a chain over blocks of 32
// pixels held as four component arrays.
#pragma once

#include <cstdint>

#include "libpxscale/ops_chain.h"
#include "libpxscale/ops_dispatch.h"

#define PXS_OPS_C_BLOCK 32

// The cursor of one line that every portable kernel receives. Read kernels
// advance in and write kernels out by one block; x is the block's first
// column, y the line.
struct PXOpIter {
    const uint8_t *in[4];
    uint8_t *out[4];
    int32_t x;
    int32_t y;
};

// Passed to the chain compiler in this order.
extern const PXOpTable pxs_ops_c_table_u8;
extern const PXOpTable pxs_ops_c_table_u16;
extern const PXOpTable pxs_ops_c_table_u32;
extern const PXOpTable pxs_ops_c_table_f32;

int pxs_ops_c_compile(void *log_ctx, PXOpList *ops, PXCompiledOps *out);

void pxs_ops_c_process_u8(const PXOpExec *exec, const void *priv, int bx_start, int y_start,
                          int bx_end, int y_end);
void pxs_ops_c_process_u16(const PXOpExec *exec, const void *priv, int bx_start, int y_start,
                           int bx_end, int y_end);
void pxs_ops_c_process_u32(const PXOpExec *exec, const void *priv, int bx_start, int y_start,
                           int bx_end, int y_end);
void pxs_ops_c_process_f32(const PXOpExec *exec, const void *priv, int bx_start, int y_start,
                           int bx_end, int y_end);

// Setups of the float kernels: the matrix as 20 floats, the dither matrix
// as a table padded to rows of at least 32 values. 0 or -12.
int pxs_ops_setup_linear(const PXOp *op, PXOpPriv *out);
int pxs_ops_setup_dither(const PXOp *op, PXOpPriv *out);
