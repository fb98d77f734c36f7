// The x86 back end: CPU level, the whole-list shuffle attempt, the chain
// compile over the seven kernel tables, the process routines and the
// setups the tables name. Built at the baseline level.
#include "libpxscale/x86/ops_x86.h"

#include <emmintrin.h>

#include <cstring>
#include <mutex>

#include "libnxutil/cpu.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libpxscale/ops_shuffle_solver.h"

const PXOpTable *const pxs_ops_x86_tables[PXS_OPS_X86_NB_TABLES] = {
    &pxs_ops_x86_u8_sse4_16,  &pxs_ops_x86_u8_avx2_32,  &pxs_ops_x86_u8_sse4_32,
    &pxs_ops_x86_u8_avx2_64,  &pxs_ops_x86_u16_avx2_16, &pxs_ops_x86_u16_avx2_32,
    &pxs_ops_x86_u32_avx2_16,
};

const PXOpBackend pxs_ops_backend_x86 = {"x86", pxs_ops_x86_compile, NX_PIX_FMT_NONE};

namespace {

struct CpuLevel {
    int chain_bytes;
    int shuffle_bytes;
    int lanes;
};

bool cpu_level(CpuLevel *level)
{
    const int flags = nx_get_cpu_flags();
    if (flags & NX_CPU_FLAG_AVX512)
        *level = {64, 64, 4};
    else if (flags & NX_CPU_FLAG_AVX2)
        *level = {64, 32, 2};
    else if (flags & NX_CPU_FLAG_SSE4)
        *level = {32, 16, 1};
    else
        return false;
    return true;
}

PXOpProcessFunc shuffle_routine(int r, int s)
{
    static const struct {
        int r, s;
        PXOpProcessFunc func;
    } routines[] = {
        {5, 15, pxs_ops_x86_shuffle_5_15},   {4, 16, pxs_ops_x86_shuffle_4_16},
        {2, 12, pxs_ops_x86_shuffle_2_12},   {16, 8, pxs_ops_x86_shuffle_16_8},
        {10, 15, pxs_ops_x86_shuffle_10_15}, {8, 16, pxs_ops_x86_shuffle_8_16},
        {4, 12, pxs_ops_x86_shuffle_4_12},   {15, 15, pxs_ops_x86_shuffle_15_15},
        {12, 16, pxs_ops_x86_shuffle_12_16}, {6, 12, pxs_ops_x86_shuffle_6_12},
        {16, 12, pxs_ops_x86_shuffle_16_12}, {16, 16, pxs_ops_x86_shuffle_16_16},
        {8, 12, pxs_ops_x86_shuffle_8_12},   {12, 12, pxs_ops_x86_shuffle_12_12},
        {32, 32, pxs_ops_x86_shuffle_32_32}, {64, 64, pxs_ops_x86_shuffle_64_64},
    };
    for (const auto &e : routines) {
        if (e.r == r && e.s == s)
            return e.func;
    }
    return nullptr;
}

// 0 with out filled, or -95 when no routine has the solver's shape (the
// chain path then takes the list).
int compile_shuffle(const CpuLevel &level, const uint8_t mask[16], int pixels, int rd, int wr,
                    PXCompiledOps *out)
{
    int over_read, over_write;
    uint32_t flags = NX_CPU_FLAG_SSE4;
    if (rd >= 16 && wr >= 16) {
        rd *= level.lanes;
        wr *= level.lanes;
        pixels *= level.lanes;
        over_read = level.shuffle_bytes - rd;
        over_write = level.shuffle_bytes - wr;
        flags = level.shuffle_bytes > 32   ? NX_CPU_FLAG_AVX512
                : level.shuffle_bytes == 16 ? NX_CPU_FLAG_SSE4
                                            : NX_CPU_FLAG_AVX2;
    } else if (rd >= 16) {
        over_read = 16 - rd;
        over_write = 16 - wr;
    } else {
        over_write = 16 - wr;
        over_read = (rd <= 4 ? 4 : rd <= 8 ? 8 : 16) - rd;
    }
    const PXOpProcessFunc func = shuffle_routine(rd, wr);
    if (!func || pixels <= 0)
        return -95;
    void *copy = nx_memdup(mask, 16);
    if (!copy)
        return -12;
    *out = PXCompiledOps{};
    out->func = func;
    out->slice_align = 1;
    out->block_size = pixels;
    out->over_read = over_read;
    out->over_write = over_write;
    out->cpu_flags = flags;
    out->priv = copy;
    out->free = nx_free;
    return 0;
}

int planes_of(const PXOp *rw)
{
    return rw->rw.packed ? 1 : rw->rw.elems;
}

bool is_packed3(const PXOp *rw)
{
    return rw->rw.packed && rw->rw.elems == 3;
}

// The 32-bit word repeating a cleared value across its type's width.
int clear_pattern(PXPixelType type, NXRational q)
{
    const int64_t v = q.den ? int64_t(q.num) / int64_t(q.den) : 0;
    switch (type) {
    case PXS_PIXEL_U8:
        return int(uint32_t(uint8_t(v)) * 0x01010101u);
    case PXS_PIXEL_U16:
        return int(uint32_t(uint16_t(v)) * 0x00010001u);
    case PXS_PIXEL_U32:
        return int(uint32_t(v));
    case PXS_PIXEL_F32: {
        const float f = pxs_ops_q_to_float(q);
        uint32_t bits;
        memcpy(&bits, &f, 4);
        return int(bits);
    }
    default:
        return 0;
    }
}

// The fixed scales turn 1 into the type's maximum and everything else into
// 0: they serve only an input known to stay within 0 and 1.
bool fixed_scale_unsafe(const PXOp *op, const PXOp *prev)
{
    if (op->kind != PXS_OP_SCALE || !prev)
        return false;
    if (op->type != PXS_PIXEL_U8 && op->type != PXS_PIXEL_U16)
        return false;
    const int64_t num = op->c.q.num, den = op->c.q.den;
    if (den == 0 || (num != 255 * den && num != 65535 * den))
        return false;
    const NXRational mx = prev->comps.max[0];
    const NXRational one = {1, 1};
    const PXQOrder o = pxs_q_compare(mx, one);
    return o == PXS_Q_GREATER || o == PXS_Q_UNORDERED;
}

bool q_equals(NXRational q, int num, int den)
{
    return q.den != 0 && pxs_q_compare(q, NXRational{num, den}) == PXS_Q_EQUAL;
}

// A lower bound that raises nothing a float-to-integer conversion would
// not also turn into 0.
bool at_most_zero(NXRational b)
{
    const PXQOrder o = pxs_q_compare(b, NXRational{0, 1});
    return o == PXS_Q_LESS || o == PXS_Q_EQUAL;
}

// Clamps that a saturating float-to-integer conversion after them makes
// redundant. The conversion truncates, then packs with unsigned
// saturation, and turns NaN, infinities and everything from 2^31 into 0;
// to u8 it packs twice, through signed 16 bits, so 32768 and more give 0
// there. So a lower bound of at most 0 changes nothing (what it raises
// still converts to 0), and an upper bound of at least the type's maximum
// changes nothing as long as no value reaches the point where the packs
// stop saturating (the bound would have kept those at the maximum).
bool clamp_redundant(const PXOp &clamp, const PXOp *input, const PXOp &cvt)
{
    const bool u8 = cvt.convert.to == PXS_PIXEL_U8;
    const NXRational top = {u8 ? 255 : 65535, 1};
    const NXRational limit = {u8 ? 32767 : 2147483647, 1};
    for (int i = 0; i < 4; i++) {
        const NXRational b = clamp.c.q4[i];
        if (cvt.comps.unused[i] || b.den == 0)
            continue;
        if (clamp.kind == PXS_OP_MAX) {
            if (!at_most_zero(b))
                return false;
        } else {
            const PXQOrder o = pxs_q_compare(b, top);
            if (o != PXS_Q_GREATER && o != PXS_Q_EQUAL)
                return false;
            if (!input || pxs_q_compare(input->comps.max[i], limit) != PXS_Q_LESS)
                return false;
        }
    }
    return true;
}

// A kernel the chain compile places itself at op index at, in place of a
// run of steps it proved equal to it; the run is cut down to that op.
struct Fused {
    int at;
    PXOpKernel func;
    PXOpPriv priv;
    float k[10];  // constants copied to priv.ptr when used (alloc)
    bool alloc;
};

struct FusedSteps {
    int n = 0;
    Fused f[PXS_OPS_MAX_KERNELS];
    const Fused *at(int i) const
    {
        for (int j = 0; j < n; j++) {
            if (f[j].at == i)
                return &f[j];
        }
        return nullptr;
    }
};

// Drops the redundant clamps directly before each float to u8 or u16
// conversion (the list is this compile's own copy). The fused steps'
// indices follow the removals before them.
void drop_saturated_clamps(PXOpList *ops, FusedSteps *fused)
{
    for (int k = 1; k < ops->num_ops; k++) {
        const PXOp &cvt = ops->ops[k];
        if (cvt.kind != PXS_OP_CONVERT || cvt.type != PXS_PIXEL_F32 ||
            (cvt.convert.to != PXS_PIXEL_U8 && cvt.convert.to != PXS_PIXEL_U16) ||
            fused->at(k))
            continue;
        // A run of MIN and MAX on floats right before the conversion: each
        // clamp's bounds only ever meet the other clamps of the run, which
        // keep values within what the conversion saturates alike.
        int first = k;
        while (first > 1 && !fused->at(first - 1) && ops->ops[first - 1].type == PXS_PIXEL_F32 &&
               (ops->ops[first - 1].kind == PXS_OP_MIN || ops->ops[first - 1].kind == PXS_OP_MAX))
            first--;
        for (int j = k - 1; j >= first; j--) {
            const PXOp &c = ops->ops[j];
            if (clamp_redundant(c, &ops->ops[first - 1], ops->ops[k])) {
                pxs_ops_remove_at(ops, j, 1);
                k--;
                for (int f = 0; f < fused->n; f++) {
                    if (fused->f[f].at > j)
                        fused->f[f].at--;
                }
            }
        }
    }
}

// A run of float steps between a 16-bit and an 8-bit integer that gives,
// for every 16-bit input v, min((v + r) >> k, 255):
//   CONVERT u16 -> f32, SCALE by 2^-k (1 <= k <= 8), then a 1 x 1 DITHER
//   (which adds 1/2: r = 2^(k-1)) or none (r = 0), then MAX by at most 0
//   and MIN by 255 in any order, then CONVERT f32 -> u8.
// In float v * 2^-k is exact, and so is the sum with 1/2: both are
// multiples of 2^-k below 2^16, at most 24 significant bits. So the
// truncation gives floor((v + r) / 2^k), never below 0 (MAX changes
// nothing), and MIN by 255 makes it the minimum with 255. Without the MIN
// the run qualifies only when no input goes past 255, as the conversion
// would keep low bits in the portable back end where the x86 one
// saturates.
struct RoundNarrow {
    int from = -1;  // the CONVERT to float
    int to = -1;    // the CONVERT to u8
    int shift = 0;
    int round = 0;
    int pattern = 0;  // the kernel's component pattern, in table order
};


// The smallest of the patterns x; x, w; x, y, z; all that holds every
// component in use.
int round_narrow_pattern(const bool used[4])
{
    if (!used[1] && !used[2])
        return used[3] ? 1 : 0;
    return used[3] ? 3 : 2;
}

bool round_narrow_run(const PXOpList *ops, int from, RoundNarrow *rn)
{
    const int n = ops->num_ops;
    const PXOp &cvt = ops->ops[from];
    if (cvt.kind != PXS_OP_CONVERT || cvt.type != PXS_PIXEL_U16 ||
        cvt.convert.to != PXS_PIXEL_F32 || cvt.convert.expand)
        return false;
    int j = from + 1;
    if (j >= n || ops->ops[j].kind != PXS_OP_SCALE || ops->ops[j].type != PXS_PIXEL_F32)
        return false;
    int k = 1;
    while (k <= 8 && !q_equals(ops->ops[j].c.q, 1, 1 << k))
        k++;
    if (k > 8)
        return false;
    j++;
    int round = 0;
    if (j < n && ops->ops[j].kind == PXS_OP_DITHER) {
        // The portable back end adds 1/2 for any 1 x 1 matrix, the x86 one
        // the matrix's value: only 1/2 is the same in both.
        const PXOp &d = ops->ops[j];
        if (d.type != PXS_PIXEL_F32 || d.dither.size_log2 != 0 || !d.dither.matrix ||
            !q_equals(d.dither.matrix[0], 1, 2))
            return false;
        round = 1 << (k - 1);
        j++;
    }
    const int clamps = j;
    while (j < n && ops->ops[j].type == PXS_PIXEL_F32 &&
           (ops->ops[j].kind == PXS_OP_MIN || ops->ops[j].kind == PXS_OP_MAX))
        j++;
    if (j >= n)
        return false;
    const PXOp &out = ops->ops[j];
    if (out.kind != PXS_OP_CONVERT || out.type != PXS_PIXEL_F32 ||
        out.convert.to != PXS_PIXEL_U8 || out.convert.expand)
        return false;
    bool used[4];
    for (int i = 0; i < 4; i++)
        used[i] = !out.comps.unused[i];
    bool capped = true;
    for (int i = 0; i < 4; i++) {
        if (!used[i])
            continue;
        bool min255 = false;
        for (int c = clamps; c < j; c++) {
            const PXOp &op = ops->ops[c];
            const NXRational b = op.c.q4[i];
            if (b.den == 0)
                return false;
            if (op.kind == PXS_OP_MIN) {
                if (!q_equals(b, 255, 1))
                    return false;
                min255 = true;
            } else if (!at_most_zero(b)) {
                return false;
            }
        }
        capped = capped && min255;
    }
    if (!capped && ((65535 + round) >> k) > 255)
        return false;
    rn->from = from;
    rn->to = j;
    rn->shift = k;
    rn->round = round;
    rn->pattern = round_narrow_pattern(used);
    return true;
}

// Cuts the run from..to down to the op at from, which keeps its own
// components in use and takes the ranges the run ends with.
void cut_run(PXOpList *ops, int from, int to)
{
    PXOp &step = ops->ops[from];
    bool unused[4];
    memcpy(unused, step.comps.unused, sizeof(unused));
    step.comps = ops->ops[to].comps;
    memcpy(step.comps.unused, unused, sizeof(unused));
    pxs_ops_remove_at(ops, from + 1, to - from);
}

// Puts the fused step in place of the first run that qualifies, if its
// kernels exist at this level and the list then runs in blocks of 32 (no
// other op wider than 16 bits). The step becomes a CONVERT u16 -> u8.
bool fuse_round_narrow(const CpuLevel &level, PXOpList *ops, FusedSteps *fused)
{
    if (level.chain_bytes != 64 || !pxs_ops_x86_round_narrow_avx2[0])
        return false;
    RoundNarrow rn;
    for (int i = 0; i < ops->num_ops; i++) {
        if (!round_narrow_run(ops, i, &rn))
            continue;
        for (int o = 0; o < ops->num_ops; o++) {
            if ((o < rn.from || o > rn.to) && pxs_pixel_type_size(ops->ops[o].type) > 2)
                return false;
        }
        ops->ops[rn.from].convert = PXConvertOp{PXS_PIXEL_U8, false};
        cut_run(ops, rn.from, rn.to);
        Fused &f = fused->f[fused->n++];
        f = Fused{};
        f.at = rn.from;
        f.func = pxs_ops_x86_round_narrow_avx2[rn.pattern];
        f.priv.u16[0] = uint16_t(rn.shift);
        f.priv.u16[1] = uint16_t(rn.round);
        return true;
    }
    return false;
}

int used_pattern(const PXOp &op)
{
    bool used[4];
    for (int i = 0; i < 4; i++)
        used[i] = !op.comps.unused[i];
    return round_narrow_pattern(used);
}

// CONVERT u8 or u16 -> f32 and a SCALE right after it: one kernel.
bool float_in_run(const PXOpList *ops, int at, Fused *f)
{
    if (at + 1 >= ops->num_ops)
        return false;
    const PXOp &cvt = ops->ops[at], &sc = ops->ops[at + 1];
    if (cvt.kind != PXS_OP_CONVERT || cvt.convert.to != PXS_PIXEL_F32 || cvt.convert.expand ||
        (cvt.type != PXS_PIXEL_U8 && cvt.type != PXS_PIXEL_U16))
        return false;
    if (sc.kind != PXS_OP_SCALE || sc.type != PXS_PIXEL_F32 || sc.c.q.den == 0)
        return false;
    *f = Fused{};
    f->func = pxs_ops_x86_float_in_avx2[cvt.type == PXS_PIXEL_U16][used_pattern(cvt)];
    f->priv.f32[0] = pxs_ops_q_to_float(sc.c.q);
    return true;
}

// The planar READ right before such a run, of the run's type, filling
// exactly the components the conversion uses: the read goes into the
// kernel too (one dispatch less per block).
bool read_before_float_in(const PXOpList *ops, int at, Fused *f)
{
    if (at < 1)
        return false;
    const PXOp &rd = ops->ops[at - 1], &cvt = ops->ops[at];
    if (rd.kind != PXS_OP_READ || rd.rw.packed || rd.rw.frac != 0 || rd.type != cvt.type)
        return false;
    for (int i = 0; i < 4; i++) {
        if (cvt.comps.unused[i] != (i >= rd.rw.elems))
            return false;
    }
    // Kernels for the patterns x; x, y, z; all.
    if (rd.rw.elems != 1 && rd.rw.elems != 3 && rd.rw.elems != 4)
        return false;
    f->func = pxs_ops_x86_read_float_in_avx2[cvt.type == PXS_PIXEL_U16][used_pattern(cvt)];
    return f->func != nullptr;
}

// On floats: a SCALE, a 1 x 1 DITHER of 1/2 (what the portable back end
// adds for any 1 x 1 matrix), each optional and in that order, then one
// MAX and one MIN in either order, then CONVERT f32 -> u16. The kernel
// does the same float operations (times 1 and plus -0 stand in for what is
// missing: both give every value back), so it matches the portable back
// end wherever the conversions agree: the clamps must keep every value of
// a component in use above -1 and below 65536, where the truncation is
// exact in both and nothing saturates. The clamps also turn NaN into a
// bound.
bool float_out_run(const PXOpList *ops, int at, Fused *f, int *to)
{
    const int n = ops->num_ops;
    int j = at;
    float k[10] = {1.0f, -0.0f, 0, 0, 0, 0, 0, 0, 0, 0};
    if (j < n && ops->ops[j].kind == PXS_OP_SCALE && ops->ops[j].type == PXS_PIXEL_F32) {
        if (ops->ops[j].c.q.den == 0)
            return false;
        k[0] = pxs_ops_q_to_float(ops->ops[j].c.q);
        j++;
    }
    if (j < n && ops->ops[j].kind == PXS_OP_DITHER) {
        const PXOp &d = ops->ops[j];
        if (d.type != PXS_PIXEL_F32 || d.dither.size_log2 != 0 || !d.dither.matrix ||
            !q_equals(d.dither.matrix[0], 1, 2))
            return false;
        k[1] = 0.5f;
        j++;
    }
    if (j + 2 >= n)
        return false;
    const PXOp &c1 = ops->ops[j], &c2 = ops->ops[j + 1], &cvt = ops->ops[j + 2];
    const bool max_first = c1.kind == PXS_OP_MAX;
    if (c1.type != PXS_PIXEL_F32 || c2.type != PXS_PIXEL_F32 ||
        (c1.kind != PXS_OP_MAX && c1.kind != PXS_OP_MIN) ||
        c2.kind != (max_first ? PXS_OP_MIN : PXS_OP_MAX))
        return false;
    if (cvt.kind != PXS_OP_CONVERT || cvt.type != PXS_PIXEL_F32 ||
        cvt.convert.to != PXS_PIXEL_U16 || cvt.convert.expand)
        return false;
    const PXOp &mx = max_first ? c1 : c2, &mn = max_first ? c2 : c1;
    for (int i = 0; i < 4; i++) {
        if (cvt.comps.unused[i])
            continue;
        if (mx.c.q4[i].den == 0 || mn.c.q4[i].den == 0)
            return false;
        const float a = pxs_ops_q_to_float(mx.c.q4[i]), b = pxs_ops_q_to_float(mn.c.q4[i]);
        // The values a component can leave the clamps with.
        const float lo = max_first ? (a < b ? a : b) : a;
        const float hi = max_first ? b : (a > b ? a : b);
        if (!(lo > -1.0f && hi < 65536.0f))
            return false;
        k[2 + i] = a;
        k[6 + i] = b;
    }
    *f = Fused{};
    f->func = pxs_ops_x86_float_out_avx2[max_first][used_pattern(ops->ops[at])];
    memcpy(f->k, k, sizeof(k));
    f->alloc = true;
    *to = j + 2;
    return true;
}

// Replaces the float runs that have a kernel of their own, at a level
// with the AVX2 tables and where the list runs in blocks of 16.
void fuse_float_runs(const CpuLevel &level, PXOpList *ops, FusedSteps *fused)
{
    if (level.chain_bytes != 64 || !pxs_ops_x86_float_in_avx2[0][0] ||
        pxs_ops_max_pixel_size(ops) != 4)
        return;
    for (int i = 0; i < ops->num_ops && fused->n < PXS_OPS_MAX_KERNELS; i++) {
        if (fused->at(i))
            continue;
        Fused f;
        int from = i, to;
        if (float_in_run(ops, i, &f)) {
            to = i + 1;
            if (!fused->at(i - 1) && read_before_float_in(ops, i, &f))
                from = i - 1;
        } else if (!float_out_run(ops, i, &f, &to)) {
            continue;
        }
        for (int j = 0; j < fused->n; j++) {
            if (fused->f[j].at > from)
                fused->f[j].at -= to - from;
        }
        // A READ cut down keeps its access, which the compile reads for
        // the planes and over-reads.
        cut_run(ops, from, to);
        f.at = from;
        fused->f[fused->n++] = f;
    }
}

// Appends a fused step: its constants move to memory the chain frees.
int append_fused(PXOpChain *chain, const Fused &f)
{
    PXOpPriv priv = f.priv;
    if (!f.alloc)
        return pxs_ops_chain_append(chain, f.func, nullptr, &priv);
    float *k = static_cast<float *>(nx_mallocz(sizeof(f.k)));
    if (!k)
        return -12;
    memcpy(k, f.k, sizeof(f.k));
    priv.ptr = k;
    const int ret = pxs_ops_chain_append(chain, f.func, pxs_ops_x86_free, &priv);
    if (ret < 0)
        nx_free(k);
    return ret;
}

int compile_chain(void *log_ctx, const CpuLevel &level, PXOpList *ops, PXCompiledOps *out)
{
    FusedSteps fused;
    fuse_round_narrow(level, ops, &fused);
    fuse_float_runs(level, ops, &fused);
    drop_saturated_clamps(ops, &fused);
    const int max_size = pxs_ops_max_pixel_size(ops);
    if (max_size <= 0)
        return -95;
    PXOpChain *chain = pxs_ops_chain_alloc();
    if (!chain)
        return -12;
    const int block_size = level.chain_bytes / max_size;

    const PXOp *read = pxs_ops_first_read(ops);
    const PXOp *write = pxs_ops_last_write(ops);
    if (!read || !write) {
        pxs_ops_chain_free(chain);
        return -22;
    }
    const int over_read = is_packed3(read) ? 4 : 0;
    const int over_write = is_packed3(write) ? 4 : 0;
    const int planes = planes_of(read) > planes_of(write) ? planes_of(read) : planes_of(write);

    PXOpList rest = *ops;
    int ret;
    do {
        PXOp *op = &rest.ops[0];
        const PXOp *prev = rest.ops != ops->ops ? op - 1 : nullptr;
        int block = block_size;
        const bool bytewise = op->kind == PXS_OP_SWIZZLE ||
                              ((op->kind == PXS_OP_READ || op->kind == PXS_OP_WRITE) &&
                               op->rw.frac == 0 && (!op->rw.packed || op->rw.elems == 1));
        if (fixed_scale_unsafe(op, prev)) {
            ret = -95;
            break;
        }
        if (const Fused *f = fused.at(int(op - ops->ops))) {
            ret = append_fused(chain, *f);
            if (ret < 0)
                break;
            chain->cpu_flags |= NX_CPU_FLAG_AVX2;
            rest.ops++;
            rest.num_ops--;
            ret = rest.num_ops ? -11 : 0;
            continue;
        }
        if (bytewise) {
            block *= pxs_pixel_type_size(op->type);
            op->type = PXS_PIXEL_U8;
        } else if (op->kind == PXS_OP_CLEAR) {
            for (NXRational &q : op->c.q4) {
                if (q.den)
                    q = NXRational{clear_pattern(op->type, q), 1};
            }
            block *= pxs_pixel_type_size(op->type);
            op->type = PXS_PIXEL_U8;
        }
        ret = pxs_ops_chain_compile(pxs_ops_x86_tables, PXS_OPS_X86_NB_TABLES, &rest, block,
                                    chain);
    } while (ret == -11);

    if (ret < 0)
        return pxs_ops_chain_abandon(log_ctx, chain, ops, &rest, ret);

    static const PXX86BlockEnd block_ends[4] = {pxs_ops_x86_block_end1, pxs_ops_x86_block_end2,
                                                 pxs_ops_x86_block_end3, pxs_ops_x86_block_end4};
    static const PXOpProcessFunc processes[4] = {pxs_ops_x86_process1, pxs_ops_x86_process2,
                                                 pxs_ops_x86_process3, pxs_ops_x86_process4};
    const int p = planes < 1 ? 1 : planes > 4 ? 4 : planes;
    PXOpPriv zero;
    memset(&zero, 0, sizeof(zero));
    ret = pxs_ops_chain_append(chain, pxs_x86_fn_cast<PXOpKernel>(block_ends[p - 1]), nullptr,
                               &zero);
    if (ret < 0) {
        pxs_ops_chain_free(chain);
        return ret;
    }
    *out = PXCompiledOps{};
    out->func = processes[p - 1];
    out->slice_align = 1;
    out->block_size = block_size;
    out->over_read = over_read;
    out->over_write = over_write;
    out->cpu_flags = chain->cpu_flags;
    out->priv = chain;
    out->free = pxs_ops_chain_free;
    return 0;
}

// The first kernel as this file calls it: the block registers start as
// zeros (a read fills what the chain uses), passed as 16-byte vectors, the
// low halves of the wider registers of the AVX2 tables.
using X86Entry = void (*)(PXX86State *, const PXOpImpl *, intptr_t, __m128i, __m128i, __m128i,
                          __m128i, __m128i, __m128i, __m128i, __m128i);

// Blocks a call of the first kernel runs: the block-end step starts each
// next one by a jump, so that a block costs no call and return. Runs are
// short, so where the compiler makes no tail calls the stack grows by a
// bounded number of frames.
constexpr int kRunBlocks = 16;

// Non-temporal stores need every block of every destination plane at a
// register-aligned address: plane starts and line sizes aligned to the
// widest register (blocks are whole registers).
template <int P>
bool outputs_aligned(const PXOpExec *exec)
{
    for (int i = 0; i < P; i++) {
        if (exec->out[i] &&
            ((reinterpret_cast<uintptr_t>(exec->out[i]) | uint64_t(exec->out_stride[i])) & 31))
            return false;
    }
    return true;
}

template <int P>
void process(const PXOpExec *exec, const void *priv, int bx_start, int y_start, int bx_end,
             int y_end)
{
    if (bx_start >= bx_end || y_start >= y_end)
        return;
    const PXOpImpl *const impl = static_cast<const PXOpChain *>(priv)->impl;
    const X86Entry first = pxs_x86_fn_cast<X86Entry>(impl[0].cont);
    PXX86State st;
    for (int i = P; i < 4; i++) {
        st.in[i] = nullptr;
        st.out[i] = nullptr;
    }
    st.next = &impl[1];
    st.stream = exec->stream_out && outputs_aligned<P>(exec);
    const __m128i z = _mm_setzero_si128();
    for (int y = y_start; y < y_end; y++) {
        const int64_t lines = y - y_start;
        for (int i = 0; i < P; i++) {
            // Slots the list leaves unused may be null: no arithmetic there.
            st.in[i] = exec->in[i] ? exec->in[i] + lines * exec->in_stride[i] : nullptr;
            st.out[i] = exec->out[i] ? exec->out[i] + lines * exec->out_stride[i] : nullptr;
        }
        st.y = y;
        st.bx = bx_start;
        const intptr_t blocks = bx_end - bx_start;
        for (intptr_t blk = 0; blk < blocks; blk = st.run_end) {
            st.run_end = blocks - blk > kRunBlocks ? blk + kRunBlocks : blocks;
            first(&st, st.next, blk, z, z, z, z, z, z, z, z);
        }
    }
    // Whoever reads the frame next, on any thread, must find the stores.
    if (st.stream)
        _mm_sfence();
}

// The chain's last step: the run's next block, or back to the process
// routine after its last.
void block_end(PXX86State *s, intptr_t blk)
{
    if (++blk == s->run_end)
        return;
    const __m128i z = _mm_setzero_si128();
    pxs_x86_fn_cast<X86Entry>(s->next[-1].cont)(s, s->next, blk, z, z, z, z, z, z, z, z);
}

}  // namespace

// Reached from a write kernel with the state, the cursor and the block's
// index only.
void pxs_ops_x86_block_end1(PXX86State *s, const PXOpImpl *, intptr_t blk)
{
    block_end(s, blk);
}
void pxs_ops_x86_block_end2(PXX86State *s, const PXOpImpl *, intptr_t blk)
{
    block_end(s, blk);
}
void pxs_ops_x86_block_end3(PXX86State *s, const PXOpImpl *, intptr_t blk)
{
    block_end(s, blk);
}
void pxs_ops_x86_block_end4(PXX86State *s, const PXOpImpl *, intptr_t blk)
{
    block_end(s, blk);
}

void pxs_ops_x86_process1(const PXOpExec *exec, const void *chain, int bx_start, int y_start,
                          int bx_end, int y_end)
{
    process<1>(exec, chain, bx_start, y_start, bx_end, y_end);
}

void pxs_ops_x86_process2(const PXOpExec *exec, const void *chain, int bx_start, int y_start,
                          int bx_end, int y_end)
{
    process<2>(exec, chain, bx_start, y_start, bx_end, y_end);
}

void pxs_ops_x86_process3(const PXOpExec *exec, const void *chain, int bx_start, int y_start,
                          int bx_end, int y_end)
{
    process<3>(exec, chain, bx_start, y_start, bx_end, y_end);
}

void pxs_ops_x86_process4(const PXOpExec *exec, const void *chain, int bx_start, int y_start,
                          int bx_end, int y_end)
{
    process<4>(exec, chain, bx_start, y_start, bx_end, y_end);
}

void pxs_ops_x86_init_tables(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The CPU's own flags: forced flags may change later, the tables not.
        const int have = kr_cpu_flags_x86();
        if (have & NX_CPU_FLAG_SSE4)
            pxs_ops_x86_u8_sse4_fill();
        if (have & NX_CPU_FLAG_AVX2) {
            pxs_ops_x86_u8_avx2_fill();
            pxs_ops_x86_wide_avx2_fill();
        }
    });
}

int pxs_ops_x86_compile(void *log_ctx, PXOpList *ops, PXCompiledOps *out)
{
    pxs_ops_x86_init_tables();
    CpuLevel level;
    if (!cpu_level(&level))
        return -95;
    if (!ops || ops->num_ops <= 0)
        return -22;

    alignas(16) uint8_t mask[16];
    int rd = 0, wr = 0;
    const int n = pxs_ops_solve_shuffle(ops, mask, 16, 0x80, &rd, &wr);
    if (n >= 0) {
        const int ret = compile_shuffle(level, mask, n, rd, wr, out);
        if (ret != -95)
            return ret;
    } else if (n != -95) {
        return n;
    }
    return compile_chain(log_ctx, level, ops, out);
}

// ------------------------------------------------------------------ setups

void pxs_ops_x86_free(void *ptr)
{
    nx_free(ptr);
}

int pxs_ops_x86_setup_clear(const PXOp *op, PXOpPriv *out)
{
    for (int i = 0; i < 4; i++)
        out->u32[i] = uint32_t(op->c.q4[i].num);
    return 0;
}

int pxs_ops_x86_setup_shift(const PXOp *op, PXOpPriv *out)
{
    out->u16[0] = uint16_t(op->c.u);
    return 0;
}

int pxs_ops_x86_setup_swap_bytes(const PXOp *op, PXOpPriv *out)
{
    const int s = pxs_pixel_type_size(op->type);
    for (int i = 0; i < 16; i++)
        out->u8[i] = uint8_t(i ^ (s > 0 ? s - 1 : 0));
    return 0;
}


int pxs_ops_x86_setup_linear(const PXOp *op, PXOpPriv *out)
{
    float *m = static_cast<float *>(nx_mallocz(20 * sizeof(float)));
    if (!m)
        return -12;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 5; c++)
            m[r * 5 + c] = pxs_ops_q_to_float(op->lin.m[r][c]);
    out->ptr = m;
    return 0;
}

int pxs_ops_x86_setup_dither(const PXOp *op, PXOpPriv *out)
{
    const int log2 = op->dither.size_log2;
    if (log2 == 0) {
        out->f32[0] = op->dither.matrix ? pxs_ops_q_to_float(op->dither.matrix[0]) : 0.0f;
        return 0;
    }
    // Row offsets are kept as signed 16-bit byte offsets: larger matrices
    // cannot be addressed and go to another back end.
    if (log2 < 0 || log2 > 8 || !op->dither.matrix)
        return -95;
    const int n = 1 << log2;
    int m = 0;
    for (int i = 0; i < 4; i++) {
        const int off = op->dither.y_offset[i];
        if (off >= 0 && (off & (n - 1)) > m)
            m = off & (n - 1);
    }
    for (int i = 0; i < 4; i++) {
        const int off = op->dither.y_offset[i];
        if (off >= 0 && (off & (n - 1)) * n * 4 >= 32768)
            return -95;
    }
    float *t = static_cast<float *>(nx_mallocz(size_t(n + m) * size_t(n) * sizeof(float)));
    if (!t)
        return -12;
    for (int i = 0; i < n * n; i++)
        t[i] = pxs_ops_q_to_float(op->dither.matrix[i]);
    memcpy(t + n * n, t, size_t(m) * size_t(n) * sizeof(float));
    out->ptr = t;
    for (int i = 0; i < 4; i++) {
        const int off = op->dither.y_offset[i];
        out->u16[4 + i] = off < 0 ? 0xFFFF : uint16_t((off & (n - 1)) * n * 4);
    }
    return 0;
}
