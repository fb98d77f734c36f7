// Test helpers for the op path: building single ops and small lists, and
// running one op of the portable back end on a block of component arrays.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "libpxscale/ops.h"
#include "libpxscale/ops_backend/ops_backend.h"
#include "libpxscale/ops_chain.h"
#include "tests/libpxscale/ops_lists.h"

namespace ops_test {

inline PXOp op_rw(PXOpKind kind, PXPixelType type, int elems, bool packed, int frac = 0)
{
    return pxs_ops_test::rw_op(kind, type, elems, packed, frac);
}

inline PXOp op_kind(PXOpKind kind, PXPixelType type)
{
    PXOp op{};
    op.kind = kind;
    op.type = type;
    return op;
}

inline PXOp op_swizzle(PXPixelType type, int a, int b, int c, int d)
{
    PXOp op = pxs_ops_test::swizzle_op(uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d));
    op.type = type;
    return op;
}

inline PXOp op_pack(PXOpKind kind, PXPixelType type, int a, int b, int c, int d)
{
    return pxs_ops_test::pack_op(kind, type, uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d));
}

inline PXOp op_shift(PXOpKind kind, PXPixelType type, uint32_t n)
{
    PXOp op = pxs_ops_test::shift_op(kind, n);
    op.type = type;
    return op;
}

// q4 entries with den 0 are absent.
inline PXOp op_q4(PXOpKind kind, PXPixelType type, NXRational a, NXRational b, NXRational c,
                  NXRational d)
{
    PXOp op = pxs_ops_test::q4_op(kind, a, b, c, d);
    op.type = type;
    return op;
}

inline PXOp op_scale(PXPixelType type, NXRational q)
{
    PXOp op = pxs_ops_test::scale_op(q);
    op.type = type;
    return op;
}

inline PXOp op_convert(PXPixelType from, PXPixelType to, bool expand = false)
{
    return pxs_ops_test::convert_op(from, to, expand);
}

// Identity matrix; callers change entries and the mask follows.
inline PXOp op_linear()
{
    PXOp op = op_kind(PXS_OP_LINEAR, PXS_PIXEL_F32);
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 5; c++)
            op.lin.m[r][c] = NXRational{r == c ? 1 : 0, 1};
    return op;
}

inline void set_unused(PXOp &op, bool x, bool y, bool z, bool w)
{
    op.comps.unused[0] = x;
    op.comps.unused[1] = y;
    op.comps.unused[2] = z;
    op.comps.unused[3] = w;
}

inline const PXOpTable *const *c_tables()
{
    static const PXOpTable *const tables[] = {&pxs_ops_c_table_u8, &pxs_ops_c_table_u16,
                                              &pxs_ops_c_table_u32, &pxs_ops_c_table_f32};
    return tables;
}

struct ChainDeleter {
    void operator()(PXOpChain *c) const { pxs_ops_chain_free(c); }
};
using ChainPtr = std::unique_ptr<PXOpChain, ChainDeleter>;

// Compiles op alone against a following op whose unused flags are given
// (all true by default: nothing after it needs anything). Returns the
// chain compiler's result (-11 on success here, since a follower remains).
inline int compile_one(const PXOp &op, PXOpChain *chain, const bool next_unused[4] = nullptr,
                       const PXOpTable *const *tables = c_tables(), int num_tables = 4,
                       int block_size = PXS_OPS_C_BLOCK)
{
    PXOp ops[2] = {op, PXOp{}};
    for (int i = 0; i < 4; i++)
        ops[1].comps.unused[i] = next_unused ? next_unused[i] : true;
    PXOpList rest{};
    rest.ops = ops;
    rest.num_ops = 2;
    return pxs_ops_chain_compile(tables, num_tables, &rest, block_size, chain);
}

// The block as the chain hands it on: four arrays of 32 elements of up to
// 4 bytes.
struct Block {
    alignas(64) uint8_t c[4][128];
    template <typename T>
    T *comp(int i)
    {
        return reinterpret_cast<T *>(c[i]);
    }
    // Element p of component i, whatever the type.
    double value(PXPixelType t, int i, int p = 5)
    {
        switch (t) {
        case PXS_PIXEL_U8:
            return comp<uint8_t>(i)[p];
        case PXS_PIXEL_U16:
            return comp<uint16_t>(i)[p];
        case PXS_PIXEL_U32:
            return comp<uint32_t>(i)[p];
        default:
            return comp<float>(i)[p];
        }
    }
    // All 32 elements of component i.
    void fill(PXPixelType t, int i, double v)
    {
        for (int p = 0; p < 32; p++) {
            switch (t) {
            case PXS_PIXEL_U8:
                comp<uint8_t>(i)[p] = uint8_t(v);
                break;
            case PXS_PIXEL_U16:
                comp<uint16_t>(i)[p] = uint16_t(v);
                break;
            case PXS_PIXEL_U32:
                comp<uint32_t>(i)[p] = uint32_t(v);
                break;
            default:
                comp<float>(i)[p] = float(v);
                break;
            }
        }
    }
};

namespace detail {
inline void capture(PXOpIter *, const PXOpImpl *impl, void *x, void *y, void *z, void *w)
{
    Block *out = static_cast<Block *>(impl->priv.ptr);
    const int bytes = 32 * impl->priv.u8[8];  // the arrays hold 32 elements
    void *c[4] = {x, y, z, w};
    for (int i = 0; i < 4; i++)
        memcpy(out->c[i], c[i], bytes);
}
}  // namespace detail

// Runs op (through the portable tables) on the block `in`, returning what
// it hands on in `out`. iter positions and line can be set by the caller.
inline ::testing::AssertionResult run_op(const PXOp &op, Block &in, Block &out,
                                         PXOpIter *iter = nullptr,
                                         const bool next_unused[4] = nullptr)
{
    ChainPtr chain(pxs_ops_chain_alloc());
    const int ret = compile_one(op, chain.get(), next_unused);
    if (ret != -11)
        return ::testing::AssertionFailure() << "compile gave " << ret;
    PXOpPriv priv{};
    priv.ptr = &out;
    const PXPixelType out_type = op.kind == PXS_OP_CONVERT ? op.convert.to : op.type;
    priv.u8[8] = uint8_t(out_type == PXS_PIXEL_NONE ? 1 : pxs_pixel_type_size(out_type));
    pxs_ops_chain_append(chain.get(), detail::capture, nullptr, &priv);
    PXOpIter local{};
    PXOpIter *it = iter ? iter : &local;
    memset(&out, 0xEE, sizeof(out));
    Block work = in;  // kernels work in place; the caller's input stays
    chain->impl[0].cont(it, &chain->impl[1], work.c[0], work.c[1], work.c[2], work.c[3]);
    return ::testing::AssertionSuccess();
}

using pxs_ops_test::ListPtr;

// A list of the given ops (copied), ranges brought up to date.
inline ListPtr make_list(const std::vector<PXOp> &ops)
{
    ListPtr list(pxs_ops_list_alloc());
    for (PXOp op : ops) {
        if (pxs_ops_append(list.get(), &op) < 0)
            return nullptr;
    }
    pxs_ops_update_ranges(list.get());
    return list;
}

// The same, with a source that claims 0 to src_max in every component.
inline ListPtr make_list(const std::vector<PXOp> &ops, NXRational src_max)
{
    ListPtr list(pxs_ops_list_alloc());
    for (PXOp op : ops) {
        if (pxs_ops_append(list.get(), &op) < 0)
            return nullptr;
    }
    for (int i = 0; i < 4; i++) {
        list->comps_src.min[i] = NXRational{0, 1};
        list->comps_src.max[i] = src_max;
    }
    pxs_ops_update_ranges(list.get());
    return list;
}

}  // namespace ops_test
