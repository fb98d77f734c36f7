// The operation-list optimiser: per-kind rewrite rules, then moving CLEAR
// ops and SWIZZLE ops towards the end of the list, starting over with
// fresh component knowledge after every change.
#include <cstring>
#include <utility>

#include "libpxscale/ops_optimizer.h"

namespace {

// Rewrites an operation list in place, one small change at a time, until a sweep finds nothing to
// do. A sweep recomputes the component states, then tries the rules op by op, each rule seeing one
// op and its neighbours. The first change ends the sweep, because states and neighbour pointers
// then no longer describe the list. Only when no rule applies is an op moved past its successor,
// which may bring together new pairs for the rules.
enum { kNoChange = 0, kChanged = 1 };

// Far more sweeps than any real list needs; a guard against a pair of
// rules undoing each other. The list is valid after every sweep.
constexpr int kMaxSweeps = 100000;

// The unused flags describe an op's inputs, so asking them of op n + 1 tells whether anything op n
// produces is needed.
bool all_unused(const PXOp *op)
{
    return op->comps.unused[0] && op->comps.unused[1] && op->comps.unused[2] &&
           op->comps.unused[3];
}

bool is_planar_rw(const PXOp *op, PXOpKind kind)
{
    return op->kind == kind && !op->rw.packed && op->rw.elems > 0;
}

// A middle type that holds every value of the first, so that two
// conversions through it equal one.
bool lossless(PXPixelType from, PXPixelType via)
{
    if (from == via)
        return true;
    // f32 holds every u8 and u16 value exactly, but not every u32.
    if (via == PXS_PIXEL_F32)
        return from == PXS_PIXEL_U8 || from == PXS_PIXEL_U16;
    return pxs_pixel_type_is_int(from) && pxs_pixel_type_is_int(via) &&
           pxs_pixel_type_size(from) <= pxs_pixel_type_size(via);
}

// The factor that repeats a small integer's bytes across the wider type: u8 to u16 gives 0x101 =
// 257, which turns 0xAB into 0xABAB. 0 when the source has no size or is wider than the target.
int64_t expansion_factor(PXPixelType from, PXPixelType to)
{
    const int s = pxs_pixel_type_size(from), d = pxs_pixel_type_size(to);
    if (!s || s > d)
        return 0;
    int64_t f = 0;
    for (int i = 0; i < d / s; i++)
        f = (f << (8 * s)) | 1;
    return f;
}

// 2^k for a/b with k != 0, else 0 in *k and false.
bool power_of_two(NXRational q, int *k)
{
    auto log2_exact = [](int v) {
        // 1 gives 0 just like a value that is no power of two, so 0 means no shift; 8 gives 3.
        if (v <= 1 || (v & (v - 1)))
            return 0;
        return __builtin_ctz(unsigned(v));
    };
    if (q.den == 1 && (*k = log2_exact(q.num)))
        return true;
    if (q.num == 1 && (*k = -log2_exact(q.den)))
        return true;
    return false;
}

// Narrows a planar read to the components the next op uses. Their order_src entries close up at
// the front, and an inserted swizzle puts each component back in place. With four elems and
// component 1 unused, entries 0, 2 and 3 remain and the swizzle is {0, 3, 1, 2}.
int rule_read(PXOpList *ops, int n, const PXOp *next)
{
    PXOp *op = &ops->ops[n];
    if (op->rw.packed || !op->rw.elems)
        return kNoChange;
    int kept = 0;
    uint8_t in[4] = {0, 1, 2, 3};
    for (int i = 0; i < op->rw.elems && i < 4; i++) {
        if (next->comps.unused[i]) {
            // Unused outputs count down from 3, away from the used ones counted up from 0; i -
            // kept is the number of unused ones met before this one.
            in[i] = uint8_t(3 - (i - kept));
        } else {
            ops->order_src[kept] = ops->order_src[i];
            in[i] = uint8_t(kept++);
        }
    }
    if (kept >= op->rw.elems)
        return kNoChange;
    op->rw.elems = uint8_t(kept);
    PXOp swizzle = kr_op_new(PXS_OP_SWIZZLE, op->type);
    std::memcpy(swizzle.swizzle.in, in, 4);
    const int ret = pxs_ops_insert_at(ops, n + 1, &swizzle);
    return ret < 0 ? ret : kChanged;
}

// Drops constants without effect, removes the op when none is left, and otherwise folds a
// following CLEAR into it, whose constants win because it runs last. A zero denominator means the
// component is not cleared. Dropping only some constants is not reported as a change, since no
// used value differs.
int rule_clear(PXOpList *ops, int n, const PXOp *prev, const PXOp *next)
{
    PXOp *op = &ops->ops[n];
    bool needed = false;
    for (int i = 0; i < 4; i++) {
        NXRational &v = op->c.q4[i];
        if (!v.den)
            continue;
        const PXCompFlags f = prev->comps.flags[i];
        if ((f & PXS_COMP_ZERO) && !(f & PXS_COMP_GARBAGE) && !v.num)
            v = NXRational{0, 0};  // already 0
        else if (next->comps.unused[i])
            v = NXRational{0, 0};
        else
            needed = true;
    }
    if (!needed) {
        pxs_ops_remove_at(ops, n, 1);
        return kChanged;
    }
    if (next->kind == PXS_OP_CLEAR) {
        for (int i = 0; i < 4; i++)
            if (next->c.q4[i].den)
                op->c.q4[i] = next->c.q4[i];
        pxs_ops_remove_at(ops, n + 1, 1);
        return kChanged;
    }
    return kNoChange;
}

// Removes a conversion to the same type, joins two conversions when the middle type loses nothing,
// and absorbs a scale by the byte-repeating factor: u8 to u16 followed by * 257 becomes one u8 to
// u16 with expand set.
int rule_convert(PXOpList *ops, int n, const PXOp *next)
{
    PXOp *op = &ops->ops[n];
    if (op->type == op->convert.to) {
        pxs_ops_remove_at(ops, n, 1);
        return kChanged;
    }
    if (next->kind == PXS_OP_CONVERT && next->convert.expand == op->convert.expand &&
        lossless(op->type, op->convert.to)) {
        op->convert.to = next->convert.to;
        pxs_ops_remove_at(ops, n + 1, 1);
        return kChanged;
    }
    if (next->kind == PXS_OP_SCALE && !op->convert.expand && pxs_pixel_type_is_int(op->type) &&
        pxs_pixel_type_is_int(op->convert.to)) {
        const int64_t f = expansion_factor(op->type, op->convert.to);
        if (kr_opt_equal(next->c.q, NXRational{int(f), 1})) {
            op->convert.expand = true;
            pxs_ops_remove_at(ops, n + 1, 1);
            return kChanged;
        }
    }
    return kNoChange;
}

// MIN (upper) or MAX (lower) that no used component can reach.
int rule_bound(PXOpList *ops, int n, const PXOp *prev, const PXOp *next)
{
    const PXOp *op = &ops->ops[n];
    for (int i = 0; i < 4; i++) {
        const NXRational b = op->c.q4[i];
        if (next->comps.unused[i] || !b.den)
            continue;
        // An unknown range (0/0) compares as less and so keeps the op. A MIN of 255 is dropped
        // after a maximum of 255 but stays after 256.
        if (op->kind == PXS_OP_MIN ? kr_opt_less(b, prev->comps.max[i])
                                   : kr_opt_less(prev->comps.min[i], b))
            return kNoChange;
    }
    pxs_ops_remove_at(ops, n, 1);
    return kChanged;
}

// Removes a scale by 1 and turns an integer scale by a power of two into a shift: * 4 becomes
// LSHIFT by 2, * 1/4 becomes RSHIFT by 2.
int rule_scale(PXOpList *ops, int n)
{
    PXOp *op = &ops->ops[n];
    const NXRational q = op->c.q;
    if (q.num == 1 && q.den == 1) {
        pxs_ops_remove_at(ops, n, 1);
        return kChanged;
    }
    int k;
    if (!pxs_pixel_type_is_int(op->type) || !power_of_two(q, &k))
        return kNoChange;
    // This wipes the scale factor, which is why q was copied out above.
    std::memset(static_cast<void *>(&op->c), 0, sizeof(op->c));
    op->kind = k > 0 ? PXS_OP_LSHIFT : PXS_OP_RSHIFT;
    op->c.u = uint32_t(k > 0 ? k : -k);
    return kChanged;
}

// A negative y_offset marks a component without dither. One exact component is switched off per
// call, later sweeps handle the others, and the op goes once no used component is dithered.
int rule_dither(PXOpList *ops, int n, const PXOp *prev, const PXOp *next)
{
    PXOp *op = &ops->ops[n];
    bool dithered = false;
    for (int i = 0; i < 4; i++) {
        if (next->comps.unused[i] || op->dither.y_offset[i] < 0)
            continue;
        // Adding less than 1 to an exact integer changes nothing.
        if (prev->comps.flags[i] & PXS_COMP_EXACT) {
            op->dither.y_offset[i] = -1;
            return kChanged;
        }
        dithered = true;
    }
    if (dithered)
        return kNoChange;
    pxs_ops_remove_at(ops, n, 1);
    return kChanged;
}

// The first dst < in[dst] < elems, or -1.
int first_transposition(const uint8_t in[4], int elems)
{
    for (int dst = 0; dst < elems && dst < 4; dst++)
        if (dst < in[dst] && in[dst] < elems)
            return dst;
    return -1;
}

// Removes a swizzle whose used outputs are all in place, merges two in a row, or trades one
// transposition per call for a swap of planes in the neighbouring planar read or write.
int rule_swizzle(PXOpList *ops, int n, const PXOp *prev, const PXOp *next)
{
    PXOp *op = &ops->ops[n];
    uint8_t *in = op->swizzle.in;
    bool identity = true;
    for (int i = 0; i < 4; i++)
        if (!next->comps.unused[i] && in[i] != i)
            identity = false;
    if (identity) {
        pxs_ops_remove_at(ops, n, 1);
        return kChanged;
    }
    if (next->kind == PXS_OP_SWIZZLE) {
        // The second swizzle picks from the outputs of the first: {2, 1, 0, 3} then {1, 0, 2, 3}
        // gives {1, 2, 0, 3}. Writing straight into in would spoil entries still to be read.
        uint8_t merged[4];
        for (int i = 0; i < 4; i++)
            merged[i] = in[next->swizzle.in[i] & 3];
        std::memcpy(in, merged, 4);
        pxs_ops_remove_at(ops, n + 1, 1);
        return kChanged;
    }
    if (is_planar_rw(prev, PXS_OP_READ)) {
        const int dst = first_transposition(in, prev->rw.elems);
        if (dst >= 0) {
            const uint8_t src = in[dst];
            std::swap(ops->order_src[dst], ops->order_src[src]);
            // With the two planes swapped, each output that read one must read the other,
            // duplicates included. Entries before dst name neither plane: they are at most their
            // own index, or at least elems.
            for (int i = dst; i < 4; i++) {
                if (in[i] == dst)
                    in[i] = src;
                else if (in[i] == src)
                    in[i] = uint8_t(dst);
            }
            return kChanged;
        }
    }
    if (is_planar_rw(next, PXS_OP_WRITE)) {
        const int dst = first_transposition(in, next->rw.elems);
        if (dst >= 0) {
            const uint8_t src = in[dst];
            std::swap(ops->order_dst[dst], ops->order_dst[src]);
            // The outputs trade places together with the planes they go to, so each plane receives
            // the same data. As in[dst] was src, component src now passes straight through.
            std::swap(in[dst], in[src]);
            return kChanged;
        }
    }
    return kNoChange;
}

int rule_pass(PXOpList *ops)
{
    for (int n = 0; n < ops->num_ops; n++) {
        // An all-zero op stands in for the missing neighbour at either end. It marks nothing
        // unused, so the last op's results count as needed, and it claims nothing about ranges or
        // exactness.
        PXOp blank;
        std::memset(static_cast<void *>(&blank), 0, sizeof(blank));
        const PXOp *prev = n > 0 ? &ops->ops[n - 1] : &blank;
        const PXOp *next = n + 1 < ops->num_ops ? &ops->ops[n + 1] : &blank;
        PXOp *op = &ops->ops[n];

        if (all_unused(next)) {
            pxs_ops_remove_at(ops, n, 1);
            return kChanged;
        }
        int ret = kNoChange;
        switch (op->kind) {
        case PXS_OP_READ:
            ret = rule_read(ops, n, next);
            break;
        case PXS_OP_SWAP_BYTES:
            if (next->kind == PXS_OP_SWAP_BYTES) {
                pxs_ops_remove_at(ops, n, 2);
                ret = kChanged;
            }
            break;
        case PXS_OP_UNPACK:
            if (next->kind == PXS_OP_PACK && next->type == op->type &&
                !std::memcmp(next->pack.pattern, op->pack.pattern, 4)) {
                pxs_ops_remove_at(ops, n, 2);
                ret = kChanged;
            }
            break;
        case PXS_OP_LSHIFT:
        case PXS_OP_RSHIFT:
            // Shifts in the same direction add up: >> 2 then >> 3 is >> 5.
            if (next->kind == op->kind) {
                op->c.u += next->c.u;
                pxs_ops_remove_at(ops, n + 1, 1);
                ret = kChanged;
            } else if (!op->c.u) {
                pxs_ops_remove_at(ops, n, 1);
                ret = kChanged;
            }
            break;
        case PXS_OP_CLEAR:
            ret = rule_clear(ops, n, prev, next);
            break;
        case PXS_OP_CONVERT:
            ret = rule_convert(ops, n, next);
            break;
        case PXS_OP_MIN:
        case PXS_OP_MAX:
            ret = rule_bound(ops, n, prev, next);
            break;
        case PXS_OP_SCALE:
            ret = rule_scale(ops, n);
            break;
        case PXS_OP_LINEAR:
            ret = kr_ops_linear_rules(ops, n, prev, next);
            break;
        case PXS_OP_DITHER:
            ret = rule_dither(ops, n, prev, next);
            break;
        case PXS_OP_SWIZZLE:
            ret = rule_swizzle(ops, n, prev, next);
            break;
        default:  // INVALID, WRITE, PACK
            break;
        }
        if (ret)
            return ret;
    }
    return kNoChange;
}

// Exchanges ops k and k + 1 whole, so each still carries the component states of its old place
// until pxs_ops_update_ranges runs again.
void swap_ops(PXOpList *ops, int k)
{
    PXOp t;
    std::memcpy(static_cast<void *>(&t), &ops->ops[k], sizeof(t));
    std::memcpy(static_cast<void *>(&ops->ops[k]), &ops->ops[k + 1], sizeof(t));
    std::memcpy(static_cast<void *>(&ops->ops[k + 1]), &t, sizeof(t));
}

// Moves the CLEAR at k behind its successor by first running its constants through that op: 3
// before an LSHIFT by 2 becomes 12 after it. Returns false and leaves the list alone for kinds not
// handled here.
bool push_clear(PXOpList *ops, int k)
{
    PXOp *clear = &ops->ops[k];
    const PXOp *succ = &ops->ops[k + 1];
    NXRational *v = clear->c.q4;
    switch (succ->kind) {
    case PXS_OP_SWIZZLE:
    case PXS_OP_LSHIFT:
    case PXS_OP_RSHIFT:
    case PXS_OP_MIN:
    case PXS_OP_MAX:
    case PXS_OP_SCALE:
    case PXS_OP_DITHER:
    case PXS_OP_READ:
        pxs_apply_op_q(succ, v);
        break;
    case PXS_OP_CONVERT:
        clear->type = succ->convert.to;
        pxs_apply_op_q(succ, v);
        break;
    case PXS_OP_SWAP_BYTES:
        if (succ->type == PXS_PIXEL_U16) {
            pxs_apply_op_q(succ, v);
        } else if (succ->type == PXS_PIXEL_U32) {
            // num is an int, so a swapped value with bit 31 set cannot be stored: 1 becomes
            // 0x01000000, but 0x80 would become 0x80000000. All four are checked before one is
            // stored, so a refusal leaves the CLEAR as it was.
            uint32_t swapped[4];
            for (int i = 0; i < 4; i++) {
                swapped[i] = __builtin_bswap32(uint32_t(v[i].num));
                if (v[i].den && (swapped[i] & 0x80000000u))
                    return false;
            }
            for (int i = 0; i < 4; i++)
                if (v[i].den)
                    v[i] = NXRational{int(swapped[i]), 1};
        } else {
            return false;
        }
        break;
    default:
        return false;
    }
    swap_ops(ops, k);
    return true;
}

// Moves the successor's per-component values to the swizzle's inputs;
// false when two used outputs of one input need different values.
template <typename T, typename Equal>
bool reindex(const uint8_t in[4], const bool unused[4], T values[4], Equal equal)
{
    // With in {1, 0, 2, 3}, the values {10, 20, 30, 40} become {20, 10, 30, 40}. With in {0, 0, 0,
    // 3}, 235 and 240 for outputs 0 and 1 clash, and values stays untouched.
    T w[4], r[4];
    for (int i = 0; i < 4; i++)
        w[i] = r[i] = values[i];
    bool seen[4] = {false, false, false, false};
    for (int i = 0; i < 4; i++) {
        if (unused[i])
            continue;
        const int j = in[i] & 3;
        if (seen[j] && !equal(r[j], w[i]))
            return false;
        r[j] = w[i];
        seen[j] = true;
    }
    for (int i = 0; i < 4; i++)
        values[i] = r[i];
    return true;
}

// Judges the components op k uses by the flags of the op before it, so the first op, having none,
// gets false.
bool exact_inputs(const PXOpList *ops, int k)
{
    if (k == 0)
        return false;
    const PXOp *prev = &ops->ops[k - 1];
    const PXOp *op = &ops->ops[k];
    for (int i = 0; i < 4; i++) {
        const PXCompFlags f = prev->comps.flags[i];
        if (!op->comps.unused[i] && (!(f & PXS_COMP_EXACT) || (f & PXS_COMP_GARBAGE)))
            return false;
    }
    return true;
}

// Moves an integer SCALE behind a conversion, where rule_convert may absorb it, or a SWIZZLE
// behind an op that treats all components alike or whose per-component values can be reindexed.
bool push_swizzle(PXOpList *ops, int k)
{
    PXOp *op = &ops->ops[k];
    PXOp *succ = &ops->ops[k + 1];
    if (op->kind == PXS_OP_SCALE) {
        // Scaling after the conversion equals scaling before it only for
        // exact integers: 1.5 * 3 converts to 4, 1 * 3 is 3.
        if (op->c.q.den != 1 || succ->kind != PXS_OP_CONVERT ||
            !pxs_pixel_type_is_int(succ->convert.to) || !exact_inputs(ops, k))
            return false;
        op->type = succ->convert.to;
        swap_ops(ops, k);
        return true;
    }
    if (op->kind != PXS_OP_SWIZZLE)
        return false;
    switch (succ->kind) {
    case PXS_OP_SWAP_BYTES:
    case PXS_OP_LSHIFT:
    case PXS_OP_RSHIFT:
    case PXS_OP_SCALE:
        break;
    case PXS_OP_CONVERT:
        op->type = succ->convert.to;
        break;
    case PXS_OP_MIN:
    case PXS_OP_MAX:
        if (!reindex(op->swizzle.in, succ->comps.unused, succ->c.q4, kr_opt_equal))
            return false;
        break;
    case PXS_OP_DITHER:
        if (!reindex(op->swizzle.in, succ->comps.unused, succ->dither.y_offset,
                     [](int8_t a, int8_t b) { return a == b; }))
            return false;
        break;
    default:
        return false;
    }
    swap_ops(ops, k);
    return true;
}

}  // namespace

// Returns 0 when a sweep changes nothing, or a rule's negative code. CLEARs are tried before the
// other moves, and at most one op moves per sweep, so the rules see the result of each move first.
int pxs_ops_optimize(PXOpList *ops)
{
    for (int sweep = 0; sweep < kMaxSweeps; sweep++) {
        pxs_ops_update_ranges(ops);
        if (!ops->num_ops)
            return 0;
        const int ret = rule_pass(ops);
        if (ret < 0)
            return ret;
        if (ret)
            continue;
        if (ops->num_ops == 1)
            return 0;
        bool moved = false;
        for (int k = 0; k + 1 < ops->num_ops && !moved; k++)
            moved = ops->ops[k].kind == PXS_OP_CLEAR && push_clear(ops, k);
        for (int k = 0; k + 1 < ops->num_ops && !moved; k++)
            moved = push_swizzle(ops, k);
        if (!moved)
            return 0;
    }
    // At the limit the last sweep has just changed the list, so the states are recomputed for the
    // caller.
    pxs_ops_update_ranges(ops);
    return 0;
}
