// Kernel chains: matching ops against table entries, the one-op compile
// step and the setups that several tables share.
#include "libpxscale/ops_chain.h"

#include <cstring>

#include "libnxutil/cpu.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

// Picks one kernel per op from the tables and links the picks into a zeroed heap chain. The
// compile step scores the first remaining op against the entries of the usable tables, lets the
// winner's setup fill its private data and appends it; -11 asks for another call. Data and release
// function are stored one slot after the kernel pointer, and both append and free depend on that
// offset. The free function also works on a partly built chain.
PXOpChain *pxs_ops_chain_alloc()
{
    return static_cast<PXOpChain *>(nx_mallocz(sizeof(PXOpChain)));
}

void pxs_ops_chain_free(void *ptr)
{
    PXOpChain *chain = static_cast<PXOpChain *>(ptr);
    if (!chain)
        return;
    // Runs up to and including num_impl, because the last kernel's data sits one slot past its
    // function. Append never sets a free function in slot 0, which stays null from the zeroed
    // allocation.
    for (int s = 0; s <= chain->num_impl; s++) {
        if (chain->free[s])
            chain->free[s](chain->impl[s].priv.ptr);
    }
    nx_free(chain);
}

int pxs_ops_chain_append(PXOpChain *chain, PXOpKernel func, PXOpFreeFunc free,
                         const PXOpPriv *priv)
{
    const int n = chain->num_impl;
    // With 15 kernels held, the new one takes impl[15] and data slot 16, the last of the 17. On
    // failure nothing is stored, so the caller still owns the private data.
    if (n >= PXS_OPS_MAX_KERNELS)
        return -22;
    chain->impl[n].cont = func;
    chain->impl[n + 1].priv = *priv;
    chain->free[n + 1] = free;
    chain->num_impl = n + 1;
    return 0;
}

namespace {

bool same_size(PXPixelType a, PXPixelType b)
{
    // NONE pairs with NONE alone, before any size is asked for. For other types equal width is
    // enough, which lets f32 data use a u32 read kernel.
    if (a == PXS_PIXEL_NONE || b == PXS_PIXEL_NONE)
        return a == b;
    return pxs_pixel_type_size(a) == pxs_pixel_type_size(b);
}

// 0 for no match, else the score: higher is better.
int match(const PXOp &op, const PXOpTableEntry &entry, const PXOp &next)
{
    if (op.kind != entry.kind || op.kind == PXS_OP_INVALID)
        return 0;
    switch (op.kind) {
    case PXS_OP_READ:
    case PXS_OP_WRITE:
    case PXS_OP_SWAP_BYTES:
    case PXS_OP_SWIZZLE:
        if (!same_size(op.type, entry.type))
            return 0;
        break;
    default:
        if (op.type != entry.type)
            return 0;
        break;
    }

    // An exact entry has to outrank a flexible one: a flexible match reaches at most 5 + 4 unused
    // components = 9, while an exact one starts at 5 + 5 = 10.
    int score = 5;
    for (int i = 0; i < 4; i++) {
        if (!entry.unused[i])
            continue;
        // An entry that marks a component unused cannot serve an op that uses it. One that handles
        // more than the op uses can still match, but scores lower.
        if (!op.comps.unused[i])
            return 0;
        score++;
    }

    if (op.kind == PXS_OP_CLEAR) {
        for (int i = 0; i < 4; i++) {
            if (next.comps.unused[i])
                continue;
            // For CLEAR the entry's unused flags name the components it overwrites. Among outputs
            // the next op needs, they must agree with the components the op sets, those whose den
            // is not 0.
            if (entry.unused[i] != (op.c.q4[i].den != 0))
                return 0;
        }
    }

    // A bound the analysis could not determine has no value a kernel could
    // clamp against: refuse rather than clamp a needed component to 0.
    if (op.kind == PXS_OP_MIN || op.kind == PXS_OP_MAX) {
        for (int i = 0; i < 4; i++) {
            if (!next.comps.unused[i] && op.c.q4[i].den == 0)
                return 0;
        }
    }

    if (entry.flexible)
        return score;
    score += 5;

    switch (op.kind) {
    case PXS_OP_READ:
    case PXS_OP_WRITE:
        if (op.rw.elems != entry.rw.elems || op.rw.frac != entry.rw.frac)
            return 0;
        // A single component is laid out the same packed or planar, so the flag counts from two
        // up.
        if (op.rw.elems > 1 && op.rw.packed != entry.rw.packed)
            return 0;
        break;
    case PXS_OP_SWAP_BYTES:
        break;
    case PXS_OP_SWIZZLE:
        for (int i = 0; i < 4; i++) {
            if (op.swizzle.in[i] != entry.swizzle.in[i] && !next.comps.unused[i])
                return 0;
        }
        break;
    case PXS_OP_UNPACK:
    case PXS_OP_PACK:
        // Stops at the op's first zero width, so a 5, 6, 5, 0 pattern is compared on three fields.
        for (int i = 0; i < 4 && op.pack.pattern[i]; i++) {
            if (op.pack.pattern[i] != entry.pack.pattern[i])
                return 0;
        }
        break;
    case PXS_OP_CLEAR:
        for (int i = 0; i < 4; i++) {
            const NXRational q = op.c.q4[i];
            if (!q.den || next.comps.unused[i])
                continue;
            // Cross-multiplied in 64 bits, so no rounding enters: 510/2 matches a clear value of
            // 255, 511/2 does not.
            if (int64_t(q.num) != int64_t(q.den) * entry.clear_value)
                return 0;
        }
        break;
    case PXS_OP_CONVERT:
        if (op.convert.to != entry.convert.to || op.convert.expand != entry.convert.expand)
            return 0;
        break;
    case PXS_OP_SCALE:
        if (pxs_q_compare(op.c.q, entry.scale_q) != PXS_Q_EQUAL)
            return 0;
        break;
    case PXS_OP_DITHER:
        if (op.dither.size_log2 != entry.dither_size)
            return 0;
        break;
    case PXS_OP_LINEAR: {
        const uint32_t mask = entry.linear_mask;
        if (op.lin.mask & ~mask)
            return 0;
        for (int c = 0; c < 4; c++) {
            // A kernel must not read an input that may be undefined.
            if ((mask & (0x8421u << c)) && op.comps.unused[c])
                return 0;
        }
        // One point for each matrix entry the kernel does not compute favours the smallest that
        // fits: a mask of four diagonal bits earns 16, a full one 0.
        for (int bit = 0; bit < 20; bit++) {
            if (!(mask & (1u << bit)))
                score++;
        }
        break;
    }
    default:
        return 0;  // LSHIFT, RSHIFT, MIN and MAX are only ever flexible
    }
    return score;
}

}  // namespace

int pxs_ops_chain_abandon(void *log_ctx, PXOpChain *chain, const PXOpList *ops,
                          const PXOpList *rest, int ret)
{
    pxs_ops_chain_free(chain);
    if (rest->num_ops < ops->num_ops) {
        nx_log(log_ctx, NX_LOG_TRACE, "Uncompiled remainder:\n");
        pxs_ops_print(log_ctx, NX_LOG_TRACE, NX_LOG_TRACE, rest);
    }
    return ret;
}

int pxs_ops_chain_compile(const PXOpTable *const *tables, int num_tables, PXOpList *rest,
                          int block_size, PXOpChain *chain)
{
    if (rest->num_ops <= 0)
        return -22;
    const PXOp &op = rest->ops[0];
    // Stands in as the next op when the last one is compiled: no output counts as needed, so the
    // checks on needed outputs pass.
    static const PXOp all_unused = [] {
        PXOp o{};
        for (bool &u : o.comps.unused)
            u = true;
        return o;
    }();
    const PXOp &next = rest->num_ops > 1 ? rest->ops[1] : all_unused;
    const uint32_t cpu = uint32_t(nx_get_cpu_flags());
    if (!tables || num_tables <= 0)
        return -95;

    const PXOpTableEntry *best = nullptr;
    int best_score = 0;
    uint32_t best_flags = 0;
    for (int t = 0; t < num_tables; t++) {
        const PXOpTable *table = tables[t];
        if (table->block_size && table->block_size != block_size)
            continue;
        if ((table->cpu_flags & cpu) != table->cpu_flags)
            continue;
        if (!table->entries)
            continue;
        for (const PXOpTableEntry *const *e = table->entries; *e; e++) {
            const int score = match(op, **e, next);
            // Strictly greater, so on a tie the earlier entry stays and the order of tables and
            // entries decides.
            if (score > best_score) {
                best = *e;
                best_score = score;
                best_flags = table->cpu_flags;
            }
        }
    }
    if (!best)
        return -95;

    PXOpPriv priv;
    memset(&priv, 0, sizeof(priv));
    if (best->setup) {
        const int ret = best->setup(&op, &priv);
        if (ret < 0)
            return ret;
    }
    chain->cpu_flags |= best_flags;
    const int ret = pxs_ops_chain_append(chain, best->func, best->free, &priv);
    if (ret < 0) {
        // The chain takes over the private data only when append succeeds; until then it has to be
        // released here.
        if (best->free)
            best->free(priv.ptr);
        return ret;
    }
    rest->ops++;
    rest->num_ops--;
    return rest->num_ops ? -11 : 0;
}

// ------------------------------------------------------------------ setups

namespace {

// A rational as an integer pixel value: divided first, then cut to the
// type's width, so 510/2 gives 255 in u8 (not the quotient of cut parts).
uint32_t q_to_int(NXRational q)
{
    if (!q.den)
        return 0;
    return uint32_t(int64_t(q.num) / int64_t(q.den));
}

// The integer types drop the fraction and f32 keeps it: 1/2 is stored as 0 in u8 and as 0.5 in
// f32.
int store_q(PXPixelType type, int idx, NXRational q, PXOpPriv *out)
{
    switch (type) {
    case PXS_PIXEL_U8:
        out->u8[idx] = uint8_t(q_to_int(q));
        return 0;
    case PXS_PIXEL_U16:
        out->u16[idx] = uint16_t(q_to_int(q));
        return 0;
    case PXS_PIXEL_U32:
        out->u32[idx] = q_to_int(q);
        return 0;
    case PXS_PIXEL_F32:
        out->f32[idx] = pxs_ops_q_to_float(q);
        return 0;
    default:
        return -22;
    }
}

}  // namespace

// Keeps the low byte whatever the op's type, so 256 is stored as 0, and it cannot fail.
int pxs_ops_setup_u8(const PXOp *op, PXOpPriv *out)
{
    out->u8[0] = uint8_t(op->c.u);
    return 0;
}

int pxs_ops_setup_u(const PXOp *op, PXOpPriv *out)
{
    const uint32_t u = op->c.u;
    switch (op->type) {
    case PXS_PIXEL_U8:
        out->u8[0] = uint8_t(u);
        return 0;
    case PXS_PIXEL_U16:
        out->u16[0] = uint16_t(u);
        return 0;
    case PXS_PIXEL_U32:
        out->u32[0] = u;
        return 0;
    case PXS_PIXEL_F32:
        out->f32[0] = float(u);
        return 0;
    default:
        return -22;
    }
}

int pxs_ops_setup_q(const PXOp *op, PXOpPriv *out)
{
    return store_q(op->type, 0, op->c.q, out);
}

// Component i stays in slot i. One with den 0 is stored as 0, so its slot still has a defined
// value.
int pxs_ops_setup_q4(const PXOp *op, PXOpPriv *out)
{
    for (int i = 0; i < 4; i++) {
        const int ret = store_q(op->type, i, op->c.q4[i], out);
        if (ret < 0)
            return ret;
    }
    return 0;
}

float pxs_ops_q_to_float(NXRational q)
{
    if (!q.den)
        return 0.0f;
    // Both parts are rounded to float before the division. Dividing in double first could give
    // other low bits and break the match between back ends.
    return float(q.num) / float(q.den);
}
