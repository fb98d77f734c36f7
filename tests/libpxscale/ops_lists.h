// Building, describing and checking operation lists in tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libpxscale/ops.h"

namespace pxs_ops_test {

// unique_ptr calls this with non-null pointers only. The free function wants the address of a
// pointer, and l is a by-value copy, so whatever is written there touches the copy.
struct ListDeleter {
    void operator()(PXOpList *l) const { pxs_ops_list_free(&l); }
};
using ListPtr = std::unique_ptr<PXOpList, ListDeleter>;

// A failed allocation is recorded but not fatal, because the ASSERT macros can't be used in a
// function that returns a value. The caller then holds a null list.
inline ListPtr new_list()
{
    ListPtr l(pxs_ops_list_alloc());
    EXPECT_TRUE(l);
    return l;
}

// The fraction is kept as given and not reduced: q(2, 2) stays 2/2.
inline NXRational q(int n, int d = 1) { return NXRational{n, d}; }

// Compares the parts and not the values, so 1/2 and 2/4 differ, while 0/0 equals itself.
inline bool same_q(NXRational a, NXRational b) { return a.num == b.num && a.den == b.den; }

inline PXOp make_op(PXOpKind kind, PXPixelType type) { return kr_op_new(kind, type); }

inline PXOp rw_op(PXOpKind kind, PXPixelType type, int elems, bool packed, int frac = 0)
{
    PXOp op = make_op(kind, type);
    op.rw.elems = uint8_t(elems);
    op.rw.packed = packed;
    op.rw.frac = uint8_t(frac);
    return op;
}

inline PXOp linear_op(const NXRational rows[4][5])
{
    PXOp op = make_op(PXS_OP_LINEAR, PXS_PIXEL_F32);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 5; j++)
            op.lin.m[i][j] = rows[i][j];
    // The mask is derived from the matrix, so it has to be computed after the coefficients are in
    // place, and again by whoever changes them later.
    op.lin.mask = pxs_linear_mask(op.lin);
    return op;
}

inline void identity(NXRational m[4][5])
{
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 5; j++)
            m[i][j] = q(i == j ? 1 : 0);
}

inline void append(PXOpList *l, PXOp op)
{
    ASSERT_EQ(0, pxs_ops_append(l, &op));
}

inline PXOp pack_op(PXOpKind kind, PXPixelType type, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    PXOp op = make_op(kind, type);
    op.pack.pattern[0] = a;
    op.pack.pattern[1] = b;
    op.pack.pattern[2] = c;
    op.pack.pattern[3] = d;
    return op;
}

inline PXOp shift_op(PXOpKind kind, uint32_t u)
{
    PXOp op = make_op(kind, PXS_PIXEL_U16);
    op.c.u = u;
    return op;
}

inline PXOp q4_op(PXOpKind kind, NXRational a, NXRational b, NXRational c, NXRational d)
{
    PXOp op = make_op(kind, PXS_PIXEL_F32);
    op.c.q4[0] = a;
    op.c.q4[1] = b;
    op.c.q4[2] = c;
    op.c.q4[3] = d;
    return op;
}

inline PXOp convert_op(PXPixelType from, PXPixelType to, bool expand)
{
    PXOp op = make_op(PXS_OP_CONVERT, from);
    op.convert.to = to;
    op.convert.expand = expand;
    return op;
}

// Output i takes input in[i]. The type is set to u8, so describe prints u8 for it even in a list
// of floats unless the caller changes it.
inline PXOp swizzle_op(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    PXOp op = make_op(PXS_OP_SWIZZLE, PXS_PIXEL_U8);
    op.swizzle.in[0] = a;
    op.swizzle.in[1] = b;
    op.swizzle.in[2] = c;
    op.swizzle.in[3] = d;
    return op;
}

inline PXOp scale_op(NXRational f)
{
    PXOp op = make_op(PXS_OP_SCALE, PXS_PIXEL_F32);
    op.c.q = f;
    return op;
}

inline PXOp swap_op(PXPixelType type)
{
    return make_op(PXS_OP_SWAP_BYTES, type);
}

inline PXOp linear_row0(NXRational a, NXRational off)
{
    NXRational m[4][5];
    identity(m);
    m[0][0] = a;
    m[0][4] = off;
    // Row 1 takes in x as well as y, so y becomes x + y. With a = 2 and off = 3, the input x = 5,
    // y = 7 gives x = 13, y = 12.
    m[1][0] = q(1);
    return linear_op(m);
}

inline PXOp dither_offsets(int8_t a, int8_t b, int8_t c, int8_t d)
{
    PXOp op = make_op(PXS_OP_DITHER, PXS_PIXEL_F32);
    op.dither.y_offset[0] = a;
    op.dither.y_offset[1] = b;
    op.dither.y_offset[2] = c;
    op.dither.y_offset[3] = d;
    return op;
}

// One op, as text: kind, type and the parameters that tell ops apart.
inline std::string describe(const PXOp &op)
{
    // Indexed by op.kind, so the order must match the enumeration, and a new kind needs its name
    // here.
    static const char *const kinds[] = {"INVALID", "READ", "WRITE", "SWAP_BYTES", "SWIZZLE",
                                        "UNPACK",  "PACK", "LSHIFT", "RSHIFT",   "CLEAR",
                                        "CONVERT", "MIN",  "MAX",    "SCALE",    "LINEAR",
                                        "DITHER"};
    std::string s = std::string(kinds[op.kind]) + " " + pxs_pixel_type_name(op.type);
    char buf[96];
    auto q4 = [&](const NXRational *v) {
        std::string t = " {";
        for (int i = 0; i < 4; i++) {
            // The text is copied into a std::string before b goes out of scope. A component with
            // denominator 0 prints as an underscore.
            char b[32];
            t += (i ? " " : "") + std::string(v[i].den ? pxs_format_rational(v[i], b) : "_");
        }
        return t + "}";
    };
    switch (op.kind) {
    case PXS_OP_READ:
    case PXS_OP_WRITE:
        snprintf(buf, sizeof(buf), " %d %s >> %d", op.rw.elems, op.rw.packed ? "packed" : "planar",
                 op.rw.frac);
        s += buf;
        break;
    case PXS_OP_SWIZZLE:
        snprintf(buf, sizeof(buf), " %d%d%d%d", op.swizzle.in[0], op.swizzle.in[1],
                 op.swizzle.in[2], op.swizzle.in[3]);
        s += buf;
        break;
    case PXS_OP_UNPACK:
    case PXS_OP_PACK:
        snprintf(buf, sizeof(buf), " {%d %d %d %d}", op.pack.pattern[0], op.pack.pattern[1],
                 op.pack.pattern[2], op.pack.pattern[3]);
        s += buf;
        break;
    case PXS_OP_LSHIFT:
    case PXS_OP_RSHIFT:
        s += " " + std::to_string(op.c.u);
        break;
    case PXS_OP_CLEAR:
    case PXS_OP_MIN:
    case PXS_OP_MAX:
        s += q4(op.c.q4);
        break;
    case PXS_OP_CONVERT:
        s += std::string(" -> ") + pxs_pixel_type_name(op.convert.to) +
             (op.convert.expand ? " (expand)" : "");
        break;
    case PXS_OP_DITHER:
        snprintf(buf, sizeof(buf), " %d {%d %d %d %d}", 1 << op.dither.size_log2,
                 op.dither.y_offset[0], op.dither.y_offset[1], op.dither.y_offset[2],
                 op.dither.y_offset[3]);
        s += buf;
        break;
    // SCALE and LINEAR show kind and type but no numbers, so a test that depends on their factors
    // has to look at the operation itself.
    default:
        break;
    }
    return s;
}

// Covers the operations from "from" up to but not including "to", where a negative "to" means the
// end of the list. A given "to" must not exceed num_ops.
inline std::vector<std::string> describe(const PXOpList *l, int from = 0, int to = -1)
{
    std::vector<std::string> v;
    for (int i = from; i < (to < 0 ? l->num_ops : to); i++)
        v.push_back(describe(l->ops[i]));
    return v;
}

inline const PXOp *find(const PXOpList *l, PXOpKind kind, int nth = 0)
{
    // The && decrements nth just on operations of the wanted kind, so nth = 1 skips the first
    // match and returns the second. The result points into the list's own array.
    for (int i = 0; i < l->num_ops; i++)
        if (l->ops[i].kind == kind && !nth--)
            return &l->ops[i];
    return nullptr;
}

}  // namespace pxs_ops_test
