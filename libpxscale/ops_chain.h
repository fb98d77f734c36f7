// Kernel tables and kernel chains: the kernel back ends turn an operation
// list into a chain of ready-made kernels, one per op, picked from tables
// by matching the op's shape against each entry and keeping the best score.
#pragma once

#include <cstdint>

#include "libnxutil/rational.h"
#include "libpxscale/ops.h"

struct PXOpIter;
struct PXOpImpl;

// 16 bytes of private data of one kernel, filled by its entry's setup.
union alignas(16) PXOpPriv {
    uint8_t u8[16];
    int8_t i8[16];
    uint16_t u16[8];
    uint32_t u32[4];
    float f32[4];
    void *ptr;  // what the entry's free function receives
};

// A kernel: works on one block held as four component arrays and passes it
// on through its step's cont (a write kernel ends the chain).
typedef void (*PXOpKernel)(PXOpIter *iter, const PXOpImpl *impl, void *x, void *y, void *z,
                           void *w);
typedef void (*PXOpFreeFunc)(void *ptr);
typedef int (*PXOpSetupFunc)(const PXOp *op, PXOpPriv *out);

#define PXS_OPS_MAX_KERNELS 16

// One step: kernel k sits in cont of impl[k]; its private data and release
// function sit one step later, so a kernel given step s reads its data from
// s and continues with cont of s and step s + 1.
struct PXOpImpl {
    PXOpKernel cont;
    PXOpPriv priv;
};

struct PXOpChain {
    PXOpImpl impl[PXS_OPS_MAX_KERNELS + 1];
    PXOpFreeFunc free[PXS_OPS_MAX_KERNELS + 1];
    int num_impl;
    uint32_t cpu_flags;  // OR of the flags of every table a kernel came from
};

struct PXOpTableEntry {
    PXOpKind kind;
    PXPixelType type;
    bool flexible;   // any parameters of its kind; matched 5 lower
    bool unused[4];  // components the kernel leaves alone (CLEAR: overwrites)
    union {
        PXReadWriteOp rw;
        PXPackOp pack;
        PXSwizzleOp swizzle;
        PXConvertOp convert;
        uint32_t linear_mask;  // matrix entries the kernel computes
        int dither_size;       // log2 of the matrix side
        int clear_value;       // the value an exact CLEAR writes, as 32 bits
        NXRational scale_q;    // the factor an exact SCALE multiplies by
    };
    PXOpKernel func;
    PXOpSetupFunc setup;
    PXOpFreeFunc free;
};

struct PXOpTable {
    uint32_t cpu_flags;  // all must be present
    int block_size;      // pixels per block; 0 accepts any
    const PXOpTableEntry *const *entries;  // null-terminated
};

PXOpChain *pxs_ops_chain_alloc();
// Releases every step's private data, then the chain. Takes void * so that
// it can stand as the free function of compiled ops.
void pxs_ops_chain_free(void *chain);
// 0, or -22 when the chain already holds 16 kernels.
int pxs_ops_chain_append(PXOpChain *chain, PXOpKernel func, PXOpFreeFunc free,
                         const PXOpPriv *priv);

// Compiles the first op of rest and removes it from rest (a shallow copy of
// the caller's list record: its op pointer advances, the op array is never
// written). -11 while ops remain, 0 after the last, else a negative error
// with rest left at the op that failed.
int pxs_ops_chain_compile(const PXOpTable *const *tables, int num_tables, PXOpList *rest,
                          int block_size, PXOpChain *chain);

// A back end's chain compile that stopped at rest with error ret: frees the
// chain, prints the ops left when some were compiled, and returns ret.
int pxs_ops_chain_abandon(void *log_ctx, PXOpChain *chain, const PXOpList *ops,
                          const PXOpList *rest, int ret);

// Setups shared by several tables; 0, or -22 for a type outside the four.
int pxs_ops_setup_u8(const PXOp *op, PXOpPriv *out);
int pxs_ops_setup_u(const PXOp *op, PXOpPriv *out);
int pxs_ops_setup_q(const PXOp *op, PXOpPriv *out);
int pxs_ops_setup_q4(const PXOp *op, PXOpPriv *out);

// A constant as the float kernels take it: num / den in single precision,
// 0 for den 0. Every back end converts through this, so that their float
// steps meet the same values.
float pxs_ops_q_to_float(NXRational q);
