// Operation lists: a same-size conversion between two pixel formats written
// as a straight sequence of small per-pixel operations on up to four
// components, with the value analyses every later stage relies on, their
// printing, the optimiser and the compile entry of the op path.
#pragma once

#include <cstdint>

#include "libnxutil/rational.h"
#include "libpxscale/format.h"

struct PXGraph;
struct PXPass;

enum PXPixelType : uint32_t {
    PXS_PIXEL_NONE = 0,
    PXS_PIXEL_U8,
    PXS_PIXEL_U16,
    PXS_PIXEL_U32,
    PXS_PIXEL_F32,
};

enum PXOpKind : uint32_t {
    PXS_OP_INVALID = 0,
    PXS_OP_READ,
    PXS_OP_WRITE,
    PXS_OP_SWAP_BYTES,
    PXS_OP_SWIZZLE,
    PXS_OP_UNPACK,
    PXS_OP_PACK,
    PXS_OP_LSHIFT,
    PXS_OP_RSHIFT,
    PXS_OP_CLEAR,
    PXS_OP_CONVERT,
    PXS_OP_MIN,
    PXS_OP_MAX,
    PXS_OP_SCALE,
    PXS_OP_LINEAR,
    PXS_OP_DITHER,
    PXS_OP_NB,
};

// What is known about one component value (a bit set).
typedef uint32_t PXCompFlags;
enum : uint32_t {
    PXS_COMP_GARBAGE = 1,  // undefined
    PXS_COMP_EXACT = 2,    // an exact integer
    PXS_COMP_ZERO = 4,     // known to be 0
    PXS_COMP_SWAPPED = 8,  // held byte-swapped
};

// Knowledge about the four components: flags and ranges of the outputs,
// and which inputs nothing after the op needs. Ranges are 0/0 where
// undetermined, n/0 for an unbounded limit.
struct PXComps {
    PXCompFlags flags[4];
    bool unused[4];
    NXRational min[4];
    NXRational max[4];
};

struct PXReadWriteOp {
    uint8_t elems;  // 1 to 4 components
    uint8_t frac;   // log2 of the pixels in one unit of the type (3 for 1-bit)
    bool packed;    // all components interleaved in one plane
};

// Bit width of each field, component 0 in the most significant field; 0
// for an absent field.
struct PXPackOp {
    uint8_t pattern[4];
};

// Output component i takes input component in[i].
struct PXSwizzleOp {
    uint8_t in[4];
};

union PXConst {
    uint32_t u;          // LSHIFT, RSHIFT: shift in bits
    NXRational q4[4];    // CLEAR (den 0 leaves the component), MIN, MAX
    NXRational q;        // SCALE
};

struct PXConvertOp {
    PXPixelType to;
    bool expand;  // widening integer conversion maps maximum to maximum
};

// Rows are output components; columns 0 to 3 multiply the inputs, column 4
// is the offset. mask is pxs_linear_mask(m), kept up to date by whoever
// changes m.
struct PXLinearOp {
    NXRational m[4][5];
    uint32_t mask;
};

// A reference-counted matrix of 2^size_log2 squared values, row-major;
// y_offset is added to the line number per component, negative for a
// component left undithered.
struct PXDitherOp {
    NXRational *matrix;
    int size_log2;
    int8_t y_offset[4];
};

struct PXOp {
    PXOpKind kind;
    PXPixelType type;  // for CONVERT the source type
    union {
        PXReadWriteOp rw;
        PXPackOp pack;
        PXSwizzleOp swizzle;
        PXConst c;
        PXConvertOp convert;
        PXLinearOp lin;
        PXDitherOp dither;
    };
    PXComps comps;
};

struct PXOpList {
    PXOp *ops;  // growable array (nx_dynarray2_add), owned
    int num_ops;
    PXFormat src;
    PXFormat dst;
    uint8_t order_src[4];  // plane holding component i, planar accesses
    uint8_t order_dst[4];
    PXComps comps_src;  // what is known about the source values
};

// ---------------------------------------------------------------- the model

int pxs_pixel_type_size(PXPixelType type);
bool pxs_pixel_type_is_int(PXPixelType type);
const char *pxs_pixel_type_name(PXPixelType type);

// Rational order of the analyses: a 0/0 operand is unordered with
// everything; n/0 is an infinite bound.
enum PXQOrder { PXS_Q_LESS = -1, PXS_Q_EQUAL = 0, PXS_Q_GREATER = 1, PXS_Q_UNORDERED = 2 };
PXQOrder pxs_q_compare(NXRational a, NXRational b);

// Bit 5 * row + column for every entry of lin.m that differs from the
// identity extended by a zero offset column.
uint32_t pxs_linear_mask(PXLinearOp lin);

// A zeroed op of this kind and type, for builders to fill in.
PXOp kr_op_new(PXOpKind kind, PXPixelType type);

// Drops the dither matrix reference of a DITHER op and zeroes the record.
void pxs_op_uninit(PXOp *op);

// Evaluates one op on four component values in place.
void pxs_apply_op_q(const PXOp *op, NXRational x[4]);
// Recomputes comps of every op from comps_src.
void pxs_ops_update_ranges(PXOpList *ops);

PXOpList *pxs_ops_list_alloc();
void pxs_ops_list_free(PXOpList **ops);
PXOpList *pxs_ops_list_duplicate(const PXOpList *ops);

PXOp *pxs_ops_first_read(PXOpList *ops);
const PXOp *pxs_ops_first_read(const PXOpList *ops);
PXOp *pxs_ops_last_write(PXOpList *ops);
const PXOp *pxs_ops_last_write(const PXOpList *ops);

// The list takes over the op (and its matrix reference); on failure the op
// is released and -12 returned.
int pxs_ops_insert_at(PXOpList *ops, int index, PXOp *op);
int pxs_ops_append(PXOpList *ops, PXOp *op);
void pxs_ops_remove_at(PXOpList *ops, int index, int count);

bool pxs_ops_is_noop(const PXOpList *ops);
int pxs_ops_max_pixel_size(const PXOpList *ops);

// ---------------------------------------------------------------- printing

// Op lines and legend at level, value ranges at level_ranges.
void pxs_ops_print(void *log_ctx, int level, int level_ranges, const PXOpList *ops);
// Either a constant text or buf.
const char *pxs_format_rational(NXRational q, char buf[32]);

// ---------------------------------------------------- optimiser and compiler

// Rewrites the list in place into a cheaper equivalent; 0 or a negative
// error.
int pxs_ops_optimize(PXOpList *ops);

// Bit 0 of flags asks for pxs_ops_optimize first.
#define PXS_OPS_FLAG_OPTIMIZE 1

// Compiles the list with the first back end that accepts it and adds the
// pass to the graph; -95 when none accepts it. *output is input itself
// when the list does nothing.
int pxs_compile_ops_pass(PXGraph *graph, PXOpList *ops, int flags, const PXFormat *dst,
                         PXPass *input, PXPass **output);
