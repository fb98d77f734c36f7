// The x86 back end of the op path: whole-list byte shuffles and kernel
// chains over seven tables of SSE4.1 and AVX2 kernels. Declarations shared
// by the baseline back-end file and the per-ISA kernel files.
#pragma once

#include <cstdint>

#include "libpxscale/ops_chain.h"
#include "libpxscale/ops_dispatch.h"

// The block a chain works on: each component's bytes for one block, pixel p
// of a type of s bytes at bytes p * s (at most 64 bytes: 64 u8, 32 u16, 16
// u32 or f32), and the plane cursors. Every table uses this one layout, so
// kernels of different tables follow each other in a chain.
struct PXX86Block {
    alignas(64) uint8_t c[4][64];
    const uint8_t *in[4];
    uint8_t *out[4];
    int32_t y;     // the line of the block (ordered dither)
    int32_t bx;    // the block's index in its line (ordered dither)
    int32_t last;  // the last block of its line in this call: no access
                   // may reach past its bytes (the next line may belong
                   // to another slice, or lie outside the frame)
};

// Kernels have the portable kernel shape: the PXOpIter argument carries
// the PXX86Block (pxs_x86_block converts back), and x, y, z, w are always
// the block's four component arrays. A kernel receives the step after its
// own: its private data is there, and so is the next kernel, which it
// calls last (a tail call wherever the compiler makes one).
static inline PXX86Block *pxs_x86_block(PXOpIter *it)
{
    return reinterpret_cast<PXX86Block *>(it);
}

extern const PXOpBackend pxs_ops_backend_x86;

int pxs_ops_x86_compile(void *log_ctx, PXOpList *ops, PXCompiledOps *out);

#define PXS_OPS_X86_NB_TABLES 7
extern const PXOpTable *const pxs_ops_x86_tables[PXS_OPS_X86_NB_TABLES];

extern const PXOpTable pxs_ops_x86_u8_sse4_16;
extern const PXOpTable pxs_ops_x86_u8_avx2_32;
extern const PXOpTable pxs_ops_x86_u8_sse4_32;
extern const PXOpTable pxs_ops_x86_u8_avx2_64;
extern const PXOpTable pxs_ops_x86_u16_avx2_16;
extern const PXOpTable pxs_ops_x86_u16_avx2_32;
extern const PXOpTable pxs_ops_x86_u32_avx2_16;

// Process routines by the number of planes the chain touches, and their
// block-end entries (the last step of every chain).
void pxs_ops_x86_process1(const PXOpExec *exec, const void *chain, int bx_start, int y_start,
                          int bx_end, int y_end);
void pxs_ops_x86_process2(const PXOpExec *exec, const void *chain, int bx_start, int y_start,
                          int bx_end, int y_end);
void pxs_ops_x86_process3(const PXOpExec *exec, const void *chain, int bx_start, int y_start,
                          int bx_end, int y_end);
void pxs_ops_x86_process4(const PXOpExec *exec, const void *chain, int bx_start, int y_start,
                          int bx_end, int y_end);
void pxs_ops_x86_block_end1(PXOpIter *, const PXOpImpl *, void *, void *, void *, void *);
void pxs_ops_x86_block_end2(PXOpIter *, const PXOpImpl *, void *, void *, void *, void *);
void pxs_ops_x86_block_end3(PXOpIter *, const PXOpImpl *, void *, void *, void *, void *);
void pxs_ops_x86_block_end4(PXOpIter *, const PXOpImpl *, void *, void *, void *, void *);

// Whole-list shuffles: R bytes read and S written per step of plane 0, the
// 16-byte mask as priv.
#define PXS_X86_SHUFFLE(r, s)                                                                  \
    void pxs_ops_x86_shuffle_##r##_##s(const PXOpExec *exec, const void *mask, int bx_start, \
                                       int y_start, int bx_end, int y_end)
PXS_X86_SHUFFLE(5, 15);
PXS_X86_SHUFFLE(4, 16);
PXS_X86_SHUFFLE(2, 12);
PXS_X86_SHUFFLE(16, 8);
PXS_X86_SHUFFLE(10, 15);
PXS_X86_SHUFFLE(8, 16);
PXS_X86_SHUFFLE(4, 12);
PXS_X86_SHUFFLE(15, 15);
PXS_X86_SHUFFLE(12, 16);
PXS_X86_SHUFFLE(6, 12);
PXS_X86_SHUFFLE(16, 12);
PXS_X86_SHUFFLE(16, 16);
PXS_X86_SHUFFLE(8, 12);
PXS_X86_SHUFFLE(12, 12);
PXS_X86_SHUFFLE(32, 32);
PXS_X86_SHUFFLE(64, 64);
#undef PXS_X86_SHUFFLE

// Setups named by the tables: 0, or -12 when memory runs out.
int pxs_ops_x86_setup_clear(const PXOp *op, PXOpPriv *out);
int pxs_ops_x86_setup_shift(const PXOp *op, PXOpPriv *out);
int pxs_ops_x86_setup_swap_bytes(const PXOp *op, PXOpPriv *out);
int pxs_ops_x86_setup_linear(const PXOp *op, PXOpPriv *out);
// -95 for a component row offset outside the matrix.
int pxs_ops_x86_setup_dither(const PXOp *op, PXOpPriv *out);
void pxs_ops_x86_free(void *ptr);
