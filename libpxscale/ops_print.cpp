// Printing an operation list to the log: one line per op with its
// component states and parameters, and optionally one with its ranges.
#include <cstdio>
#include <cstdlib>

#include "libnxutil/log.h"
#include "libnxutil/nxstring.h"
#include "libpxscale/ops.h"

namespace {

// Turns an operation list into log text. For each op the printer writes a bracketed prefix with
// the component states, has a switch over the kind finish the line with the parameters, and adds a
// line of ranges at a second log level when a bound is known. Numbers are formatted into 32-byte
// buffers supplied by the caller, which must stay alive and distinct until the log call that
// prints them.
struct ShapeName {
    const char *name;
    uint32_t mask;
};

// First row whose mask covers the op's mask wins; the last covers all.
constexpr ShapeName kShapes[] = {
    {"noop", 0x0},
    {"luma", 0x11},
    {"alpha", 0xc0000},
    {"luma+alpha", 0xc0011},
    {"dot3", 0x7},
    {"dot4", 0xf},
    {"row0", 0x1f},
    {"row0+alpha", 0xc001f},
    {"col0", 0x8421},
    {"col0+off3", 0xc631},
    {"off3", 0x4210},
    {"off3+alpha", 0xc4210},
    {"diag3", 0x1041},
    {"diag4", 0x41041},
    {"diag3+alpha", 0xc1041},
    {"diag3+off3", 0x5251},
    {"diag3+off3+alpha", 0xc5251},
    {"diag4+off4", 0xc5251},
    {"matrix3", 0x1ce7},
    {"matrix3+off3", 0x5ef7},
    {"matrix3+off3+alpha", 0xc5ef7},
    {"matrix4", 0x7bdef},
    {"matrix4+off4", 0xfffff},
};

// A row covers the mask when the mask has no bit outside it, so the order of the rows decides the
// name: 0x41 fits diag3, diag4 and others, and diag3 comes first.
const char *shape_name(uint32_t mask)
{
    for (const ShapeName &s : kShapes)
        if (!(mask & ~s.mask))
            return s.name;
    // Reached only when the mask has bits above the twenty of the last row.
    return kShapes[sizeof(kShapes) / sizeof(kShapes[0]) - 1].name;
}

// Indexed by the kind's value, so the names must stay in the order of the enumerators.
constexpr const char *kKindNames[PXS_OP_NB] = {
    "PXS_OP_INVALID", "PXS_OP_READ",   "PXS_OP_WRITE",  "PXS_OP_SWAP_BYTES",
    "PXS_OP_SWIZZLE", "PXS_OP_UNPACK", "PXS_OP_PACK",   "PXS_OP_LSHIFT",
    "PXS_OP_RSHIFT",  "PXS_OP_CLEAR",  "PXS_OP_CONVERT", "PXS_OP_MIN",
    "PXS_OP_MAX",     "PXS_OP_SCALE",  "PXS_OP_LINEAR", "PXS_OP_DITHER",
};

// Constants of CLEAR, MIN and MAX: "_" for a component left alone.
const char *const_text(NXRational q, char buf[32])
{
    return q.den ? pxs_format_rational(q, buf) : "_";
}

// Several flags can be set at once and the first match wins: garbage hides the rest, and an exact
// zero shows as 0, not +.
char state_char(PXCompFlags f)
{
    if (f & PXS_COMP_GARBAGE)
        return 'X';
    if (f & PXS_COMP_ZERO)
        return '0';
    if (f & PXS_COMP_SWAPPED)
        return 'z';
    if (f & PXS_COMP_EXACT)
        return '+';
    return '.';
}

// ", via {a, b, c}" when the plane order is not the identity.
void plane_suffix(const PXOp *op, const uint8_t order[4], char buf[32])
{
    buf[0] = 0;
    if (order[0] == 0 && order[1] == 1 && order[2] == 2 && order[3] == 3)
        return;
    // A packed op uses one plane whatever its elems, and the clamp keeps the index inside order.
    // Order {2, 0, 1, 3} with three planar elems gives ", via {2, 0, 1}".
    const int planes = op->rw.packed ? 1 : (op->rw.elems > 4 ? 4 : op->rw.elems);
    nx_strlcpy(buf, ", via {", 32);
    for (int i = 0; i < planes; i++)
        nx_strlcatf(buf, 32, "%s%d", i ? ", " : "", order[i]);
    nx_strlcat(buf, "}", 32);
}

// Finishes the line pxs_ops_print began, each branch ending it with a newline. Rationals printed
// together get a buffer each; sharing one would repeat the last value.
void print_params(void *log_ctx, int level, const PXOpList *ops, const PXOp *op)
{
    char b[5][32];
    const char *name = op->kind < PXS_OP_NB ? kKindNames[op->kind] : kKindNames[0];
    switch (op->kind) {
    case PXS_OP_READ:
    case PXS_OP_WRITE: {
        plane_suffix(op, op->kind == PXS_OP_READ ? ops->order_src : ops->order_dst, b[0]);
        nx_log(log_ctx, level, "%-20s: %d elem(s) %s >> %d%s\n", name, op->rw.elems,
               op->rw.packed ? "packed" : "planar", op->rw.frac, b[0]);
        break;
    }
    case PXS_OP_SWAP_BYTES:
        nx_log(log_ctx, level, "PXS_OP_SWAP_BYTES\n");
        break;
    case PXS_OP_SWIZZLE:
        nx_log(log_ctx, level, "%-20s: %d%d%d%d\n", name, op->swizzle.in[0], op->swizzle.in[1],
               op->swizzle.in[2], op->swizzle.in[3]);
        break;
    case PXS_OP_UNPACK:
    case PXS_OP_PACK:
        nx_log(log_ctx, level, "%-20s: {%d %d %d %d}\n", name, op->pack.pattern[0],
               op->pack.pattern[1], op->pack.pattern[2], op->pack.pattern[3]);
        break;
    case PXS_OP_LSHIFT:
        nx_log(log_ctx, level, "%-20s: << %u\n", name, op->c.u);
        break;
    case PXS_OP_RSHIFT:
        nx_log(log_ctx, level, "%-20s: >> %u\n", name, op->c.u);
        break;
    case PXS_OP_CLEAR:
        nx_log(log_ctx, level, "%-20s: {%s %s %s %s}\n", name, const_text(op->c.q4[0], b[0]),
               const_text(op->c.q4[1], b[1]), const_text(op->c.q4[2], b[2]),
               const_text(op->c.q4[3], b[3]));
        break;
    case PXS_OP_CONVERT:
        nx_log(log_ctx, level, "%-20s: %s -> %s%s\n", name, pxs_pixel_type_name(op->type),
               pxs_pixel_type_name(op->convert.to), op->convert.expand ? " (expand)" : "");
        break;
    case PXS_OP_MIN:
        nx_log(log_ctx, level, "%-20s: x <= {%s %s %s %s}\n", name,
               const_text(op->c.q4[0], b[0]), const_text(op->c.q4[1], b[1]),
               const_text(op->c.q4[2], b[2]), const_text(op->c.q4[3], b[3]));
        break;
    case PXS_OP_MAX:
        nx_log(log_ctx, level, "%-20s: {%s %s %s %s} <= x\n", name,
               const_text(op->c.q4[0], b[0]), const_text(op->c.q4[1], b[1]),
               const_text(op->c.q4[2], b[2]), const_text(op->c.q4[3], b[3]));
        break;
    case PXS_OP_SCALE:
        nx_log(log_ctx, level, "%-20s: * %s\n", name, pxs_format_rational(op->c.q, b[0]));
        break;
    case PXS_OP_LINEAR: {
        char e[4][5][32];
        const char *t[4][5];
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 5; j++)
                t[i][j] = pxs_format_rational(op->lin.m[i][j], e[i][j]);
        nx_log(log_ctx, level,
               "%-20s: %s [[%s %s %s %s %s] [%s %s %s %s %s] [%s %s %s %s %s] [%s %s %s %s %s]]\n",
               name, shape_name(op->lin.mask), t[0][0], t[0][1], t[0][2], t[0][3], t[0][4],
               t[1][0], t[1][1], t[1][2], t[1][3], t[1][4], t[2][0], t[2][1], t[2][2], t[2][3],
               t[2][4], t[3][0], t[3][1], t[3][2], t[3][3], t[3][4]);
        break;
    }
    case PXS_OP_DITHER: {
        const int lg = op->dither.size_log2;
        // Shifting by a negative count is undefined and 1 << 31 does not fit an int, so such sizes
        // print as 0; 4 gives 16x16.
        const int size = lg >= 0 && lg < 31 ? 1 << lg : 0;
        nx_log(log_ctx, level, "%-20s: %dx%d matrix + {%d %d %d %d}\n", name, size, size,
               op->dither.y_offset[0], op->dither.y_offset[1], op->dither.y_offset[2],
               op->dither.y_offset[3]);
        break;
    }
    default:
        nx_log(log_ctx, level, "PXS_OP_INVALID\n");
        break;
    }
}

}  // namespace

const char *pxs_pixel_type_name(PXPixelType type)
{
    switch (type) {
    case PXS_PIXEL_U8:
        return "u8";
    case PXS_PIXEL_U16:
        return "u16";
    case PXS_PIXEL_U32:
        return "u32";
    case PXS_PIXEL_F32:
        return "f32";
    default:
        return "none";
    }
}

// The result is either buf or a fixed string, so callers must use the returned pointer and not
// buf. A zero denominator gives inf or -inf by the sign of num, and nan for 0/0. 5/1 prints as 5,
// 1/3 as 1/3 and 1001/2 as 500.500000.
const char *pxs_format_rational(NXRational q, char buf[32])
{
    if (!q.den)
        return q.num > 0 ? "inf" : q.num < 0 ? "-inf" : "nan";
    if (q.den == 1) {
        snprintf(buf, 32, "%d", q.num);
        return buf;
    }
    // The long long version is needed because the absolute value of the smallest int does not fit
    // an int.
    if (std::llabs(q.num) > 1000 || std::llabs(q.den) > 1000)
        snprintf(buf, 32, "%f", double(q.num) / q.den);
    else
        snprintf(buf, 32, "%d/%d", q.num, q.den);
    return buf;
}

void pxs_ops_print(void *log_ctx, int level, int level_ranges, const PXOpList *ops)
{
    if (!ops->num_ops) {
        nx_log(log_ctx, level, "  (empty)\n");
        return;
    }
    for (int n = 0; n < ops->num_ops; n++) {
        const PXOp *op = &ops->ops[n];
        // This op's outputs are the next op's inputs, so the next op's unused flags tell which
        // outputs matter. The last op stands in for its own successor.
        const PXOp *next = n + 1 < ops->num_ops ? &ops->ops[n + 1] : op;
        const PXComps &c = op->comps;
        char out[4];
        for (int i = 0; i < 4; i++)
            out[i] = next->comps.unused[i] ? 'X' : state_char(c.flags[i]);
        // There is no newline here: print_params completes the line, so nothing may be logged
        // between the two calls.
        nx_log(log_ctx, level, "  [%3s %c%c%c%c -> %c%c%c%c] ", pxs_pixel_type_name(op->type),
               c.unused[0] ? 'X' : '.', c.unused[1] ? 'X' : '.', c.unused[2] ? 'X' : '.',
               c.unused[3] ? 'X' : '.', out[0], out[1], out[2], out[3]);
        print_params(log_ctx, level, ops, op);

        bool any = false;
        // Unknown and infinite bounds both have a zero denominator, so an op with only those gets
        // no range line.
        for (int i = 0; i < 4; i++)
            any = any || c.min[i].den || c.max[i].den;
        if (!any)
            continue;
        char b[8][32];
        const char *t[8];
        for (int i = 0; i < 4; i++) {
            const bool skip = next->comps.unused[i];
            t[i] = skip ? "_" : pxs_format_rational(c.min[i], b[i]);
            t[4 + i] = skip ? "_" : pxs_format_rational(c.max[i], b[4 + i]);
        }
        nx_log(log_ctx, level_ranges, "    min: {%s, %s, %s, %s}, max: {%s, %s, %s, %s}\n", t[0],
               t[1], t[2], t[3], t[4], t[5], t[6], t[7]);
    }
    nx_log(log_ctx, level, "    (X = unused, z = byteswapped, + = exact, 0 = zero)\n");
}
