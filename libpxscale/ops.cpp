// Operation lists: the list container, evaluating one op on rational
// component values, and propagating component knowledge through a list.
#include "libpxscale/ops.h"

#include <cstring>
#include <initializer_list>

#include "libnxutil/mem.h"
#include "libnxutil/refstruct.h"

namespace {

// The 0/0 marker for a value nothing is known about. It travels with the real numbers: an op
// evaluated on a bound leaves it alone or carries it on, and the range pass replaces it once a
// later op fixes a limit. A numerator over 0 is a different thing, an infinite bound that still
// has a sign.
constexpr NXRational kUndefined = {0, 0};

// False for infinite bounds as well as for 0/0, so the ops guarded by it pass both through
// unchanged and avoid dividing by zero.
bool defined(NXRational q) { return q.den != 0; }

// Zero and exact survive only when both sides have them, garbage when
// either has it; byte-swapped is dropped.
PXCompFlags merge_flags(PXCompFlags a, PXCompFlags b)
{
    return ((a & b) & (PXS_COMP_ZERO | PXS_COMP_EXACT)) | ((a | b) & PXS_COMP_GARBAGE);
}

// A sign on either half counts: -1/2 and 1/-2 are negative, -1/-2 is not.
bool q_negative(NXRational q) { return (q.num < 0) != (q.den < 0); }

// Start bit of each field: component 3 sits in the lowest bits.
void field_shifts(const uint8_t pattern[4], unsigned shift[4])
{
    // Pattern {5, 6, 5, 0} gives shifts {11, 5, 0, 0}: an absent field adds no width, so it shares
    // its start with the next higher field.
    unsigned s = 0;
    for (int i = 3; i >= 0; i--) {
        shift[i] = s;
        s += pattern[i];
    }
}

uint32_t field_mask(unsigned width)
{
    // Shifting a 32-bit value by 32 is undefined, so a full-width field gets its mask directly.
    // Width 0 gives 0 and width 10 gives 1023.
    return width >= 32 ? 0xFFFFFFFFu : (uint32_t(1) << width) - 1;
}

// Shifts of 32 or more are undefined in C++ but do arise here: pattern {0, 32, 0, 0} puts the
// absent component 0 at bit 32.
uint32_t shift_left(uint32_t v, unsigned s) { return s >= 32 ? 0 : v << s; }
uint32_t shift_right(uint32_t v, unsigned s) { return s >= 32 ? 0 : v >> s; }

NXRational mul_pow2(NXRational q, uint32_t u)
{
    while (u) {
        // 2^30 is the largest power of two an int numerator holds, so u = 40 multiplies by 2^30
        // and then by 2^10.
        const unsigned step = u > 30 ? 30 : u;
        q = nx_mul_q(q, NXRational{1 << step, 1});
        u -= step;
    }
    return q;
}

// Factor that replicates a value's bytes so that the source maximum maps
// to the target maximum.
int64_t expand_factor(PXPixelType from, PXPixelType to)
{
    const int s = pxs_pixel_type_size(from), t = pxs_pixel_type_size(to);
    // An unsized source or a narrowing pair has no replication factor; the 0 would turn every
    // expanded value into 0.
    if (!s || s > t)
        return 0;
    if (t / s <= 1)
        return 1;
    // One set bit per copy of the source: U8 to U16 gives 1 + 256 = 257, and 255 * 257 = 65535.
    int64_t f = 0;
    for (int k = 0; k < t / s; k++)
        f += int64_t(1) << (8 * s * k);
    return f;
}

void release_range(PXOp *ops, int from, int to)
{
    for (int i = from; i < to; i++)
        pxs_op_uninit(&ops[i]);
}

// Room for one more op, on the growable array's capacities (1, 2, 4, ...).
// Unlike the generic growth, a failure leaves the ops in place so that the
// list still owns (and later releases) every matrix reference.
int reserve_one(PXOpList *ops)
{
    const int n = ops->num_ops;
    // The capacity is not stored but derived from the count: only at 0 or a power of two can the
    // array be full. With 4 ops it grows to 8, and with 5 to 7 there is room already. Every other
    // allocation of the array has to follow the same rule.
    if (n & (n - 1))
        return 0;
    const size_t cap = n ? 2 * size_t(n) : 1;
    void *grown = nx_realloc_array(ops->ops, cap, sizeof(PXOp));
    if (!grown)
        return -12;
    ops->ops = static_cast<PXOp *>(grown);
    return 0;
}

}  // namespace

int pxs_pixel_type_size(PXPixelType type)
{
    switch (type) {
    case PXS_PIXEL_U8:
        return 1;
    case PXS_PIXEL_U16:
        return 2;
    case PXS_PIXEL_U32:
    case PXS_PIXEL_F32:
        return 4;
    default:
        return 0;
    }
}

bool pxs_pixel_type_is_int(PXPixelType type)
{
    // Relies on the enum order, with F32 after the integer types; NONE counts as an integer too.
    return type <= PXS_PIXEL_U32;
}

PXQOrder pxs_q_compare(NXRational a, NXRational b)
{
    // Cross-multiplied in 64 bits, so no precision is lost: 1/2 against 2/3 gives 3 - 4 = -1,
    // less.
    const int64_t d = int64_t(a.num) * b.den - int64_t(b.num) * a.den;
    // A negative denominator flips the sign of the difference; the xor of the three sign bits
    // undoes that. For 1/-2 against 1/3 the difference is 5, yet the result is less.
    if (d)
        return (d ^ a.den ^ b.den) < 0 ? PXS_Q_LESS : PXS_Q_GREATER;
    if (a.den && b.den)
        return PXS_Q_EQUAL;
    // With a zero difference and a zero denominator, two nonzero numerators mean two infinite
    // bounds, which are ordered by sign alone. Otherwise a 0/0 is involved.
    if (a.num && b.num) {
        const bool na = a.num < 0, nb = b.num < 0;
        if (na == nb)
            return PXS_Q_EQUAL;
        return na ? PXS_Q_LESS : PXS_Q_GREATER;
    }
    return PXS_Q_UNORDERED;
}

uint32_t pxs_linear_mask(PXLinearOp lin)
{
    return pxs_linear_mask(lin.m);
}

PXOp kr_op_new(PXOpKind kind, PXPixelType type)
{
    PXOp op;
    // Clears the whole union, whichever member the kind uses: a dither matrix starts null, and all
    // constants start as 0/0, which for CLEAR means leaving the component.
    std::memset(static_cast<void *>(&op), 0, sizeof(op));
    op.kind = kind;
    op.type = type;
    return op;
}

void pxs_op_uninit(PXOp *op)
{
    if (op->kind == PXS_OP_DITHER)
        nx_refstruct_unref(&op->dither.matrix);
    // Zeroing turns the record into INVALID, so a second call on it drops no further reference.
    std::memset(static_cast<void *>(op), 0, sizeof(*op));
}

// The range pass runs this once on the lower and once on the upper bounds, so each case must cope
// with 0/0 and n/0 inputs. READ and WRITE do not alter values.
void pxs_apply_op_q(const PXOp *op, NXRational x[4])
{
    switch (op->kind) {
    case PXS_OP_INVALID:
    case PXS_OP_READ:
    case PXS_OP_WRITE:
    case PXS_OP_NB:
        return;
    case PXS_OP_SWAP_BYTES:
        // Works on the numerators only, so the values are taken to be integers: U16 0x1234 becomes
        // 0x3412.
        switch (pxs_pixel_type_size(op->type)) {
        case 2:
            for (int i = 0; i < 4; i++) {
                const uint32_t v = uint32_t(x[i].num);
                x[i].num = int(((v & 0xFF) << 8) | ((v >> 8) & 0xFF));
            }
            break;
        case 4:
            for (int i = 0; i < 4; i++)
                x[i].num = int(__builtin_bswap32(uint32_t(x[i].num)));
            break;
        default:
            break;
        }
        return;
    case PXS_OP_SWIZZLE: {
        // Outputs overwrite inputs still to be read; without the copy, a swap {1, 0, 2, 3} would
        // yield component 1 twice.
        const NXRational old[4] = {x[0], x[1], x[2], x[3]};
        for (int i = 0; i < 4; i++)
            x[i] = old[op->swizzle.in[i] & 3];
        return;
    }
    case PXS_OP_UNPACK: {
        unsigned s[4];
        field_shifts(op->pack.pattern, s);
        // Saved first, because the loop's first turn overwrites x[0]. With pattern {5, 6, 5, 0},
        // 0xF81F unpacks to 31, 0, 31, and the absent field gives 0.
        const uint32_t v = uint32_t(x[0].num);
        for (int i = 0; i < 4; i++) {
            const uint32_t f = shift_right(v, s[i]) & field_mask(op->pack.pattern[i]);
            x[i] = NXRational{int(f), 1};
        }
        return;
    }
    case PXS_OP_PACK: {
        unsigned s[4];
        field_shifts(op->pack.pattern, s);
        uint32_t v = 0;
        // The mask keeps a component too large for its field from spilling into its neighbour. The
        // result goes to x[0]; the other three keep their old values.
        for (int i = 0; i < 4; i++)
            v += shift_left(uint32_t(x[i].num) & field_mask(op->pack.pattern[i]), s[i]);
        x[0] = NXRational{int(v), 1};
        return;
    }
    case PXS_OP_LSHIFT:
        for (int i = 0; i < 4; i++)
            if (defined(x[i]))
                x[i] = mul_pow2(x[i], op->c.u);
        return;
    case PXS_OP_RSHIFT:
        for (int i = 0; i < 4; i++)
            if (defined(x[i])) {
                // The fraction is cut before shifting, so 7/2 shifted by 1 gives 3 >> 1 = 1. The
                // cap at 63 keeps the 64-bit shift defined.
                const int64_t v = int64_t(x[i].num) / x[i].den;
                const unsigned s = op->c.u > 63 ? 63 : op->c.u;
                x[i] = NXRational{int(v >> s), 1};
            }
        return;
    case PXS_OP_CLEAR:
        for (int i = 0; i < 4; i++)
            if (op->c.q4[i].den)
                x[i] = op->c.q4[i];
        return;
    case PXS_OP_CONVERT: {
        // A conversion to float leaves the rational as it is; float rounding is not modelled.
        if (!pxs_pixel_type_is_int(op->convert.to))
            return;
        // Integer targets truncate toward zero: 5/2 becomes 2 and -5/2 becomes -2.
        for (int i = 0; i < 4; i++)
            if (defined(x[i]))
                x[i] = NXRational{int(int64_t(x[i].num) / x[i].den), 1};
        if (op->convert.expand) {
            const int64_t f = expand_factor(op->type, op->convert.to);
            // 16843009 and 65537 fit; the product is reduced by nx_mul_q.
            for (int i = 0; i < 4; i++)
                x[i] = nx_mul_q(x[i], NXRational{int(f), 1});
        }
        return;
    }
    case PXS_OP_MIN:
        // An unordered comparison changes nothing: a 0/0 limit does not clamp, and a 0/0 value
        // stays unknown here, which the range pass then handles itself.
        for (int i = 0; i < 4; i++)
            if (pxs_q_compare(x[i], op->c.q4[i]) == PXS_Q_GREATER)
                x[i] = op->c.q4[i];
        return;
    case PXS_OP_MAX:
        for (int i = 0; i < 4; i++)
            if (pxs_q_compare(x[i], op->c.q4[i]) == PXS_Q_LESS)
                x[i] = op->c.q4[i];
        return;
    case PXS_OP_SCALE:
        for (int i = 0; i < 4; i++)
            if (defined(x[i]))
                x[i] = nx_mul_q(x[i], op->c.q);
        return;
    case PXS_OP_LINEAR: {
        // Each row reads all four original inputs, so they are saved before the first output is
        // stored. A row {2, 0, 0, 0} with offset 1/2 turns 3 into 13/2.
        const NXRational old[4] = {x[0], x[1], x[2], x[3]};
        for (int i = 0; i < 4; i++) {
            NXRational sum = op->lin.m[i][4];
            // A zero coefficient ignores its input, as the kernels do: an
            // undefined unused component must not make the row undefined.
            for (int j = 0; j < 4; j++)
                if (op->lin.m[i][j].num || !op->lin.m[i][j].den)
                    sum = nx_add_q(sum, nx_mul_q(op->lin.m[i][j], old[j]));
            x[i] = sum;
        }
        return;
    }
    case PXS_OP_DITHER:
        // The matrix is not read; each dithered component moves by a flat 1/2. An upper bound of
        // 255 becomes 511/2, which a later conversion to an integer type cuts back to 255.
        for (int i = 0; i < 4; i++)
            if (defined(x[i]) && op->dither.y_offset[i] >= 0)
                x[i] = nx_add_q(x[i], NXRational{1, 2});
        return;
    }
}

// Two passes: the first walks forward, deriving each op's flags and bounds from those of the op
// before; the second walks backward, finding the inputs no later op needs. Inserting or removing
// ops does not run it, so comps are stale until it is called again.
void pxs_ops_update_ranges(PXOpList *ops)
{
    PXComps prev{};
    for (int i = 0; i < 4; i++) {
        prev.flags[i] = PXS_COMP_GARBAGE;
        prev.min[i] = prev.max[i] = kUndefined;
    }

    for (int n = 0; n < ops->num_ops; n++) {
        PXOp *op = &ops->ops[n];
        PXComps &c = op->comps;
        // The other kinds get their bounds by evaluating the op on both ends of the input range.
        // These four cannot: READ takes bounds from the source, byte swapping does not preserve
        // order, UNPACK splits one word, and LINEAR may need the opposite end for a negative
        // coefficient.
        if (op->kind != PXS_OP_READ && op->kind != PXS_OP_SWAP_BYTES &&
            op->kind != PXS_OP_UNPACK && op->kind != PXS_OP_LINEAR) {
            for (int i = 0; i < 4; i++) {
                c.min[i] = prev.min[i];
                c.max[i] = prev.max[i];
            }
            pxs_apply_op_q(op, c.min);
            pxs_apply_op_q(op, c.max);
        }

        switch (op->kind) {
        case PXS_OP_READ:
            for (int i = 0; i < 4; i++) {
                if (i < op->rw.elems) {
                    // A packed read delivers components in order, while a planar one takes
                    // component i from the plane order_src names. Components beyond elems keep
                    // what was known before.
                    const int k = op->rw.packed ? i : (ops->order_src[i] & 3);
                    c.flags[i] = ops->comps_src.flags[k];
                    c.min[i] = ops->comps_src.min[k];
                    c.max[i] = ops->comps_src.max[k];
                } else {
                    c.flags[i] = prev.flags[i];
                    c.min[i] = prev.min[i];
                    c.max[i] = prev.max[i];
                }
            }
            break;
        case PXS_OP_SWAP_BYTES:
            for (int i = 0; i < 4; i++) {
                c.min[i] = prev.min[i];
                c.max[i] = prev.max[i];
                // The xor lets a second swap cancel the first. The bounds go on describing the
                // unswapped value.
                c.flags[i] = prev.flags[i] ^ PXS_COMP_SWAPPED;
            }
            break;
        case PXS_OP_SWIZZLE:
            for (int i = 0; i < 4; i++)
                c.flags[i] = prev.flags[op->swizzle.in[i] & 3];
            break;
        case PXS_OP_UNPACK:
            for (int i = 0; i < 4; i++) {
                const unsigned p = op->pack.pattern[i];
                if (p) {
                    c.flags[i] = prev.flags[0];
                    c.min[i] = NXRational{0, 1};
                    // Limited to 31 bits because an int numerator cannot hold 2^32 - 1; a 10-bit
                    // field gets the range 0 to 1023.
                    c.max[i] = NXRational{int(field_mask(p > 31 ? 31 : p)), 1};
                } else {
                    // No field: nothing is known; stale bounds are not kept.
                    c.flags[i] = PXS_COMP_GARBAGE;
                    c.min[i] = c.max[i] = kUndefined;
                }
            }
            break;
        case PXS_OP_PACK: {
            // Neutral start for merge_flags: the first field with a width leaves just its own
            // zero, exact and garbage bits. Fields of width 0 have no say.
            PXCompFlags f = PXS_COMP_ZERO | PXS_COMP_EXACT;
            for (int i = 0; i < 4; i++)
                if (op->pack.pattern[i])
                    f = merge_flags(f, prev.flags[i]);
            c.flags[0] = f;
            for (int i = 1; i < 4; i++)
                c.flags[i] = PXS_COMP_GARBAGE;
            break;
        }
        case PXS_OP_CLEAR:
            for (int i = 0; i < 4; i++) {
                const NXRational q = op->c.q4[i];
                if (!q.den) {
                    c.flags[i] = prev.flags[i];
                    continue;
                }
                // A constant wipes the component's history, garbage included: 0/1 is zero and
                // exact, 1/2 has no flags.
                c.flags[i] = 0;
                if (!q.num)
                    c.flags[i] |= PXS_COMP_ZERO;
                if (q.den == 1)
                    c.flags[i] |= PXS_COMP_EXACT;
            }
            break;
        case PXS_OP_CONVERT:
            for (int i = 0; i < 4; i++) {
                c.flags[i] = prev.flags[i];
                if (pxs_pixel_type_is_int(op->convert.to))
                    c.flags[i] |= PXS_COMP_EXACT;
            }
            break;
        case PXS_OP_MIN:
            for (int i = 0; i < 4; i++) {
                c.flags[i] = prev.flags[i];
                // Whatever the unknown input was, the result cannot exceed the limit, so the limit
                // becomes the upper bound. The lower bound stays unknown; MAX below mirrors this.
                if (!c.max[i].den)
                    c.max[i] = op->c.q4[i];
            }
            break;
        case PXS_OP_MAX:
            for (int i = 0; i < 4; i++) {
                c.flags[i] = prev.flags[i];
                if (!c.min[i].den)
                    c.min[i] = op->c.q4[i];
            }
            break;
        case PXS_OP_SCALE:
            for (int i = 0; i < 4; i++) {
                c.flags[i] = prev.flags[i];
                // A whole factor keeps integers whole; a fractional one may not.
                if (op->c.q.den != 1)
                    c.flags[i] &= ~PXS_COMP_EXACT;
                // A negative factor reverses the order: 0 to 255 times -1 evaluates to 0 and -255,
                // and the exchange restores min below max.
                if (q_negative(op->c.q)) {
                    const NXRational t = c.min[i];
                    c.min[i] = c.max[i];
                    c.max[i] = t;
                }
            }
            break;
        case PXS_OP_LINEAR:
            for (int i = 0; i < 4; i++) {
                PXCompFlags f = PXS_COMP_ZERO | PXS_COMP_EXACT;
                NXRational lo = {0, 1}, hi = {0, 1};
                for (int j = 0; j < 4; j++) {
                    const NXRational k = op->lin.m[i][j];
                    // An input with a zero coefficient adds neither flags nor bounds, so an
                    // undefined component does not spoil the row.
                    if (!k.num)
                        continue;
                    f = merge_flags(f, prev.flags[j]);
                    if (k.den != 1)
                        f &= ~PXS_COMP_EXACT;
                    const NXRational a = nx_mul_q(prev.min[j], k);
                    const NXRational b = nx_mul_q(prev.max[j], k);
                    const bool neg = q_negative(k);
                    // A negative coefficient draws the lower bound from the input's maximum. With
                    // k = -2, input 0 to 10 and offset 20, the sums are -20 and 0, and the offset
                    // makes them 0 and 20.
                    lo = nx_add_q(lo, neg ? b : a);
                    hi = nx_add_q(hi, neg ? a : b);
                }
                const NXRational off = op->lin.m[i][4];
                if (off.num) {
                    f &= ~PXS_COMP_ZERO;
                    if (off.den != 1)
                        f &= ~PXS_COMP_EXACT;
                    lo = nx_add_q(lo, off);
                    hi = nx_add_q(hi, off);
                }
                c.flags[i] = f;
                c.min[i] = lo;
                c.max[i] = hi;
            }
            break;
        case PXS_OP_DITHER:
            for (int i = 0; i < 4; i++)
                c.flags[i] = prev.flags[i] & ~PXS_COMP_ZERO;
            break;
        default:  // WRITE, shifts, INVALID
            for (int i = 0; i < 4; i++)
                c.flags[i] = prev.flags[i];
            break;
        }
        prev = c;
    }

    // After the end of the list nothing is needed; need arises at WRITE and spreads backward from
    // there.
    bool next[4] = {true, true, true, true};
    for (int n = ops->num_ops - 1; n >= 0; n--) {
        PXOp *op = &ops->ops[n];
        bool *u = op->comps.unused;
        switch (op->kind) {
        case PXS_OP_READ:
        case PXS_OP_WRITE:
            // WRITE needs its first elems components. READ replaces them, so whatever they held
            // earlier is unused. The rest pass through in both cases.
            for (int i = 0; i < 4; i++)
                u[i] = i < op->rw.elems ? op->kind == PXS_OP_READ : next[i];
            break;
        case PXS_OP_UNPACK: {
            // Only component 0 is read, and it is unused only if every field that has a width is.
            bool all = true;
            for (int i = 0; i < 4; i++)
                if (op->pack.pattern[i])
                    all = all && next[i];
            u[0] = all;
            u[1] = u[2] = u[3] = true;
            break;
        }
        case PXS_OP_PACK:
            for (int i = 0; i < 4; i++)
                u[i] = op->pack.pattern[i] ? next[0] : true;
            break;
        case PXS_OP_CLEAR:
            for (int i = 0; i < 4; i++)
                u[i] = op->c.q4[i].den ? true : next[i];
            break;
        case PXS_OP_SWIZZLE:
            // An input feeding several outputs is unused only when all of them are; one that no
            // output takes stays unused. With {0, 0, 0, 3}, inputs 1 and 2 stay true.
            for (int i = 0; i < 4; i++)
                u[i] = true;
            for (int i = 0; i < 4; i++)
                u[op->swizzle.in[i] & 3] = u[op->swizzle.in[i] & 3] && next[i];
            break;
        case PXS_OP_LINEAR:
            for (int j = 0; j < 4; j++) {
                // Looks down column j: the input is unused when each row with a nonzero
                // coefficient for it is unused, which includes a column of zeros.
                bool all = true;
                for (int i = 0; i < 4; i++)
                    if (op->lin.m[i][j].num)
                        all = all && next[i];
                u[j] = all;
            }
            break;
        default:
            for (int i = 0; i < 4; i++)
                u[i] = next[i];
            break;
        }
        for (int i = 0; i < 4; i++)
            next[i] = u[i];
    }
}

PXOpList *pxs_ops_list_alloc()
{
    auto *ops = static_cast<PXOpList *>(nx_mallocz(sizeof(PXOpList)));
    if (!ops)
        return nullptr;
    for (PXFormat *f : {&ops->src, &ops->dst}) {
        f->format = NX_PIX_FMT_NONE;
        f->hw_format = NX_PIX_FMT_NONE;
        f->matrix = NXCOL_SPC_UNSPECIFIED;
        f->colour.prim = NXCOL_PRI_UNSPECIFIED;
        f->colour.trc = NXCOL_TRC_UNSPECIFIED;
    }
    for (int i = 0; i < 4; i++)
        ops->order_src[i] = ops->order_dst[i] = uint8_t(i);
    return ops;
}

void pxs_ops_list_free(PXOpList **pops)
{
    PXOpList *ops = *pops;
    if (!ops)
        return;
    // The matrix references live inside the op records, so they are dropped before the array goes.
    release_range(ops->ops, 0, ops->num_ops);
    nx_freep(&ops->ops);
    nx_freep(pops);
}

PXOpList *pxs_ops_list_duplicate(const PXOpList *src)
{
    auto *ops = static_cast<PXOpList *>(nx_malloc(sizeof(PXOpList)));
    if (!ops)
        return nullptr;
    std::memcpy(static_cast<void *>(ops), src, sizeof(*ops));
    // Detached at once, so that the copy of an empty list does not share the source's array.
    ops->ops = nullptr;
    if (src->num_ops > 0) {
        // The capacity the growable array would have after num_ops appends.
        size_t cap = 1;
        // reserve_one assumes this size: for 5 ops it sees room for more without reallocating, so
        // an array of exactly 5 would be overrun by the next append.
        while (cap < size_t(src->num_ops))
            cap *= 2;
        ops->ops = static_cast<PXOp *>(nx_malloc_array(cap, sizeof(PXOp)));
        // No matrix reference has been taken yet, so freeing the list record is enough.
        if (!ops->ops) {
            nx_free(ops);
            return nullptr;
        }
        std::memcpy(static_cast<void *>(ops->ops), src->ops, src->num_ops * sizeof(PXOp));
        // The byte copy duplicated the matrix pointers; each copy needs its own reference because
        // both lists release theirs.
        for (int i = 0; i < ops->num_ops; i++)
            if (ops->ops[i].kind == PXS_OP_DITHER && ops->ops[i].dither.matrix)
                nx_refstruct_ref(ops->ops[i].dither.matrix);
    }
    return ops;
}

PXOp *pxs_ops_first_read(PXOpList *ops)
{
    // Only position 0 counts; a READ further down is not reported.
    return ops->num_ops > 0 && ops->ops[0].kind == PXS_OP_READ ? &ops->ops[0] : nullptr;
}

const PXOp *pxs_ops_first_read(const PXOpList *ops)
{
    return pxs_ops_first_read(const_cast<PXOpList *>(ops));
}

PXOp *pxs_ops_last_write(PXOpList *ops)
{
    const int n = ops->num_ops;
    return n > 0 && ops->ops[n - 1].kind == PXS_OP_WRITE ? &ops->ops[n - 1] : nullptr;
}

const PXOp *pxs_ops_last_write(const PXOpList *ops)
{
    return pxs_ops_last_write(const_cast<PXOpList *>(ops));
}

int pxs_ops_insert_at(PXOpList *ops, int index, PXOp *op)
{
    // The index is checked first, so a bad one does not grow the array. Growth may move the array,
    // so op must not point into it, and earlier pointers to its ops become invalid.
    if (index < 0 || index > ops->num_ops || reserve_one(ops) < 0) {
        pxs_op_uninit(op);
        return index < 0 || index > ops->num_ops ? -22 : -12;
    }
    PXOp *at = &ops->ops[index];
    std::memmove(static_cast<void *>(at + 1), at, size_t(ops->num_ops - index) * sizeof(PXOp));
    // Moves the bytes without taking a matrix reference: after success the caller's record still
    // holds the pointer but must not be passed to pxs_op_uninit.
    std::memcpy(static_cast<void *>(at), op, sizeof(PXOp));
    ops->num_ops++;
    return 0;
}

int pxs_ops_append(PXOpList *ops, PXOp *op)
{
    return pxs_ops_insert_at(ops, ops->num_ops, op);
}

void pxs_ops_remove_at(PXOpList *ops, int index, int count)
{
    if (index < 0 || count <= 0 || index >= ops->num_ops)
        return;
    // Removing 5 ops at index 3 of 6 removes the last 3.
    if (count > ops->num_ops - index)
        count = ops->num_ops - index;
    // Must come before the move, which overwrites these records and would lose their matrix
    // references.
    release_range(ops->ops, index, index + count);
    PXOp *at = &ops->ops[index];
    std::memmove(static_cast<void *>(at), at + count,
                 size_t(ops->num_ops - index - count) * sizeof(PXOp));
    ops->num_ops -= count;
}

bool pxs_ops_is_noop(const PXOpList *ops)
{
    if (!ops->num_ops)
        return true;
    if (ops->num_ops != 2)
        return false;
    const PXOp &r = ops->ops[0], &w = ops->ops[1];
    if (r.kind != PXS_OP_READ || w.kind != PXS_OP_WRITE || r.type != w.type ||
        r.rw.elems != w.rw.elems || r.rw.frac != w.rw.frac || r.rw.packed != w.rw.packed)
        return false;
    // A packed access touches a single plane, so only entry 0 is compared; a planar one compares
    // an entry per component, and exchanged planes make the list real work.
    const int planes = r.rw.packed ? 1 : r.rw.elems;
    for (int i = 0; i < planes && i < 4; i++)
        if (ops->order_src[i] != ops->order_dst[i])
            return false;
    return true;
}

int pxs_ops_max_pixel_size(const PXOpList *ops)
{
    int size = 0;
    for (int i = 0; i < ops->num_ops; i++) {
        // A CONVERT counts with its source type, so its target size shows up only through the ops
        // after it.
        const int s = pxs_pixel_type_size(ops->ops[i].type);
        if (s > size)
            size = s;
    }
    return size;
}
