// The x86 back end of the op path: whole-list byte shuffles and kernel
// chains over seven tables of SSE4.1 and AVX2 kernels. Declarations shared
// by the baseline back-end file and the per-ISA kernel files.
#pragma once

#include <cstdint>

#include "libpxscale/ops_chain.h"
#include "libpxscale/ops_dispatch.h"

// What a chain carries besides the block registers: the plane cursors and
// the block's position. The block itself lives in eight vector registers
// (x, y, z, w, then their high halves xh, yh, zh, wh), passed from kernel
// to kernel as the first eight vector arguments, so that every kernel of a
// chain finds it in the same registers and passes it on by a jump. A
// component of a block takes the low register, and the high one too when
// it holds more bytes than one register (pixel p of a type of s bytes at
// byte p * s of the pair).
//
// The plane pointers stay at the line's first block; the block's index
// from there (blk) travels in a register beside the block, and the
// block-end step moves it on. Kernels thus store nothing here: a pointer
// store per plane and an index store per block queued behind the pixel
// stores, and with large pictures that queue held up the reads.
struct PXX86State {
    const uint8_t *in[4];
    uint8_t *out[4];
    int32_t y;     // the line of the block (ordered dither)
    int32_t bx;    // the index in its line of the block at the plane pointers
    // The process routine's own: the chain's second step (the first
    // kernel is the step before it), and the blk after the run of blocks
    // that the block-end step starts without returning.
    const PXOpImpl *next;
    intptr_t run_end;
    // Planar writes go past the caches (non-temporal stores): the process
    // routine sets it for aligned destinations marked stream_out and
    // fences the stores before it returns.
    bool stream = false;
};

// A block held in memory, each component's bytes at c[i] (low register
// first): running one kernel on it loads the registers from c and stores
// what the kernel passes on back into c. For tests of single kernels.
struct PXX86Block : PXX86State {
    intptr_t blk = 0;  // the block the kernel runs on, from the plane pointers
    alignas(64) uint8_t c[4][64];
};

// The chain's last step, reached from a write kernel: the state, the
// cursor and the block's index.
using PXX86BlockEnd = void (*)(PXX86State *, const PXOpImpl *, intptr_t blk);

// Kernels are stored in the tables as PXOpKernel but have the register
// signature of their table's vector width; only the chain's own entry
// points (the process routines and these) call them.
// Converting between those signatures goes through void (*)(), the type
// that stands for any function.
template <typename To, typename From>
To pxs_x86_fn_cast(From f)
{
    return reinterpret_cast<To>(reinterpret_cast<void (*)()>(f));
}

void pxs_ops_x86_run_block_sse4(PXX86Block *b, PXOpKernel kernel, const PXOpPriv *priv);
void pxs_ops_x86_run_block_avx2(PXX86Block *b, PXOpKernel kernel, const PXOpPriv *priv);

extern const PXOpBackend pxs_ops_backend_x86;

int pxs_ops_x86_compile(void *log_ctx, PXOpList *ops, PXCompiledOps *out);

#define PXS_OPS_X86_NB_TABLES 7
extern const PXOpTable *const pxs_ops_x86_tables[PXS_OPS_X86_NB_TABLES];

// The tables' entries are built on first use, for the levels the CPU has
// (the back end's compile does it; tests that read a table call it first).
// Their kernels are compiled for higher ISA levels, so nothing of theirs may
// run on a CPU without those levels, not even when the library loads.
void pxs_ops_x86_init_tables(void);
void pxs_ops_x86_u8_sse4_fill(void);
void pxs_ops_x86_u8_avx2_fill(void);
void pxs_ops_x86_wide_avx2_fill(void);

extern const PXOpTable pxs_ops_x86_u8_sse4_16;
extern const PXOpTable pxs_ops_x86_u8_avx2_32;
extern const PXOpTable pxs_ops_x86_u8_sse4_32;
extern const PXOpTable pxs_ops_x86_u8_avx2_64;
extern const PXOpTable pxs_ops_x86_u16_avx2_16;
extern const PXOpTable pxs_ops_x86_u16_avx2_32;
extern const PXOpTable pxs_ops_x86_u32_avx2_16;

// Kernels the chain compile places itself, in place of a run of float
// steps it proved equal to them: 16-bit values to 8 bits as
// min((v + r) >> k, 255), blocks of 32, priv.u16[0] = k, priv.u16[1] = r.
// By component pattern (x; x, w; x, y, z; all); set with the AVX2 tables,
// null without them.
extern PXOpKernel pxs_ops_x86_round_narrow_avx2[4];
// Float runs as one kernel each, blocks of 16, by component pattern:
// [0: u8, 1: u16][pattern] converts to float and multiplies by
// priv.f32[0]; [0: MIN first, 1: MAX first][pattern] multiplies, adds,
// clamps and truncates to u16 with the constants at priv.ptr (factor,
// addend, four lower then four upper bounds). Set with the AVX2 tables.
// The read_float_in kernels also do the planar READ before the conversion
// (patterns x; x, y, z; all, null for x, w).
extern PXOpKernel pxs_ops_x86_float_in_avx2[2][4];
extern PXOpKernel pxs_ops_x86_read_float_in_avx2[2][4];
extern PXOpKernel pxs_ops_x86_float_out_avx2[2][4];

// Process routines by the number of planes the chain touches, and their
// block-end entries (the last step of every chain, reached from a write
// kernel with the state, the cursor and the block's index only; they start
// the run's next block or return to their process routine).
void pxs_ops_x86_process1(const PXOpExec *exec, const void *chain, int bx_start, int y_start,
                          int bx_end, int y_end);
void pxs_ops_x86_process2(const PXOpExec *exec, const void *chain, int bx_start, int y_start,
                          int bx_end, int y_end);
void pxs_ops_x86_process3(const PXOpExec *exec, const void *chain, int bx_start, int y_start,
                          int bx_end, int y_end);
void pxs_ops_x86_process4(const PXOpExec *exec, const void *chain, int bx_start, int y_start,
                          int bx_end, int y_end);
void pxs_ops_x86_block_end1(PXX86State *, const PXOpImpl *, intptr_t blk);
void pxs_ops_x86_block_end2(PXX86State *, const PXOpImpl *, intptr_t blk);
void pxs_ops_x86_block_end3(PXX86State *, const PXOpImpl *, intptr_t blk);
void pxs_ops_x86_block_end4(PXX86State *, const PXOpImpl *, intptr_t blk);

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
// The same shuffles over one run of bytes (the packed-pixel permutations
// call them too): len source bytes, whole pixels of the mask's layout,
// into len * S / R destination bytes; nothing outside the two runs is read
// or written. mask: the 16-byte table, any alignment. 16 and 15: SSSE3;
// 32: AVX2; 64: AVX-512 (BW).
void pxs_ops_x86_shuffle_run_16_16(const uint8_t *src, uint8_t *dst, int len, const uint8_t *mask);
void pxs_ops_x86_shuffle_run_15_15(const uint8_t *src, uint8_t *dst, int len, const uint8_t *mask);
void pxs_ops_x86_shuffle_run_32_32(const uint8_t *src, uint8_t *dst, int len, const uint8_t *mask);
void pxs_ops_x86_shuffle_run_64_64(const uint8_t *src, uint8_t *dst, int len, const uint8_t *mask);

// Setups named by the tables: 0, or -12 when memory runs out.
int pxs_ops_x86_setup_clear(const PXOp *op, PXOpPriv *out);
int pxs_ops_x86_setup_shift(const PXOp *op, PXOpPriv *out);
int pxs_ops_x86_setup_swap_bytes(const PXOp *op, PXOpPriv *out);
int pxs_ops_x86_setup_linear(const PXOp *op, PXOpPriv *out);
// -95 for a component row offset outside the matrix.
int pxs_ops_x86_setup_dither(const PXOp *op, PXOpPriv *out);
void pxs_ops_x86_free(void *ptr);
