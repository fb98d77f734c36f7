// The x86 single-precision codelet list and the inits of its rows (built
// at the baseline level; the kernels live in the instruction-set files).
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/tx_tables.h"
#include "libnxutil/x86/tx_float_sr_walk.h"
#include "libnxutil/x86/tx_float_x86.h"

namespace {

// The AVX2 kernels also execute FMA3 instructions, while a row matches on
// any one of its CPU flags: refuse them unless both are present.
bool fma_missing(const KRTXCodelet *cd)
{
    // Rows built from the AVX or FMA3 masks carry no AVX2 bit and pass here. Without FMA3 only the
    // AVX2 rows are refused, and their inits return ENOSYS before they allocate anything.
    return (cd->cpu_flags & NX_CPU_FLAG_AVX2) && !(nx_get_cpu_flags() & NX_CPU_FLAG_FMA3);
}

// From this length on the gathering split-radix entries run their leaves
// first, in input order.
constexpr int kLeafOrderMin = 128;

// Flags for a sub-transform that works in place on input already in its own order: the
// out-of-place bit is swapped for the in-place one, and the parent's other bits pass through.
uint64_t direct_call_flags(uint64_t flags)
{
    return (flags & ~KR_TX_OUT_OF_PLACE) | NX_TX_INPLACE | KR_TX_PRESHUF | KR_TX_ASM_CALL;
}

// The 15-point slot order, applied to a block in prime-factor order.
void to_slot_order(int32_t *blk)
{
    // Slot i takes entry kSlot[i]: slot 0 takes entry 1 and slot 3 takes entry 4. Entries 3 to 14
    // end up grouped by their index modulo 3, in the order 1, 2, 0.
    static constexpr int kSlot[15] = {1, 2, 0, 4, 7, 10, 13, 5, 8, 11, 14, 3, 6, 9, 12};
    int32_t old[15];
    // The permutation overwrites blk as it goes, so it has to read from a copy.
    memcpy(old, blk, sizeof(old));
    for (int i = 0; i < 15; i++)
        blk[i] = old[kSlot[i]];
}

} // namespace

int kr_tx_init_x86_fft_small(NXTXContext *s, const KRTXCodelet *cd, uint64_t,
                             const KRTXCodeletOptions *opts, int len, int inv, const void *)
{
    kr_tx_init_tabs_float(len);
    // The 2-point rows take the plain power-of-two table; the 4- and 8-point rows that use this
    // init take the split-radix order.
    if (cd->max_len == 2)
        return kr_tx_gen_ptwo_revtab(s, opts);
    return kr_tx_gen_split_radix_parity_revtab(s, len, inv, opts, 8, 0);
}

int kr_tx_init_x86_fft_sr(NXTXContext *s, const KRTXCodelet *cd, uint64_t,
                          const KRTXCodeletOptions *opts, int len, int inv, const void *)
{
    if (fma_missing(cd))
        return NXERROR(ENOSYS);
    // The tables must be set up first, as kr_tx_sr_twiddles_float copies its values out of them.
    kr_tx_init_tabs_float(len);
    int ret = kr_tx_sr_twiddles_float(s, len);
    if (ret < 0)
        return ret;
    // The map has to exist before kr_tx_sr_leaf_order, which sorts the leaves by the input indices
    // found in it.
    ret = kr_tx_gen_split_radix_parity_revtab(s, len, inv, opts, 8, 2);
    // Only the gathering entries read the input out of order.
    if (ret < 0 || (cd->flags & KR_TX_PRESHUF) || len < kLeafOrderMin)
        return ret;
    // Running the leaves out of walk order needs separate buffers, or one leaf could store over
    // input another has yet to read. The gathering rows this long do not carry NX_TX_INPLACE, so
    // that holds.
    return kr_tx_sr_leaf_order(s, len);
}

namespace {

// A visitor for tx_sr_walk that writes the leaves down instead of computing them. Each entry packs
// position and size: a 32-point leaf at position 64 becomes 129, a 16-point one there 128, and
// tx_sr_run unpacks them with >> 1 and & 1. The cursor is reached through a pointer because the
// methods are const and the nested walks must all advance the same one.
struct LeafRecorder {
    int32_t **next;
    void leaf(int pos, int n) const { *(*next)++ = 2 * pos + (n == 32); }
    void quarter(int pos, int n) const { tx_sr_walk(*this, pos, n); }
    void combine(int, int) const {}
};

} // namespace

// Builds the list tx_sr_run reads: the number of leaves in order[0], then one packed entry for
// each leaf. Needs s->map filled and len a power of two, since the sort key is taken with a mask.
int kr_tx_sr_leaf_order(NXTXContext *s, int len)
{
    // At most len / 16 leaves, after the count.
    int32_t *order = static_cast<int32_t *>(nx_malloc_array(len / 16 + 1, sizeof(int32_t)));
    if (!order)
        return NXERROR(ENOMEM);
    int32_t *next = order + 1;
    tx_sr_walk(LeafRecorder{&next}, 0, len);
    // The count leaves out slot 0 itself.
    order[0] = static_cast<int32_t>(next - order - 1);
    // A leaf of n points reads the input at a stride of len / n from the
    // index of its first element on: ordered by that index modulo len / 32,
    // leaves sharing cache lines follow each other.
    const int32_t *map = s->map;
    // For len = 128 the mask is 3, so leaves whose first input indices are 5 and 37 both get key 1
    // and count as neighbours.
    const int32_t mask = len / 32 - 1;
    // The shift drops the size bit to leave the position, which indexes the map. Leaves with equal
    // keys stay in walk order because the sort is stable.
    std::stable_sort(order + 1, next, [map, mask](int32_t a, int32_t b) {
        return (map[a >> 1] & mask) < (map[b >> 1] & mask);
    });
    // The context holds the list from here on. A non-null tmp is also what makes tx_sr_run do all
    // leaves first and then only the combines.
    s->tmp = order;
    return 0;
}

namespace {

// cos(2 pi m / n) for any m, from the cosine table of n.
float table_cos(const float *tab, int n, int m)
{
    // The table is read only from 0 to n / 4, the first quarter turn; the other three quadrants
    // are folded back onto it.
    const int q = n >> 2;
    // The mask wraps negative m too, given that n is a power of two: for n = 16, m = -4 becomes
    // 12.
    m &= n - 1;
    // With n = 16 and q = 4, m = 6 gives -tab[2], m = 9 gives -tab[1] and m = 14 gives tab[2].
    if (m <= q)
        return tab[m];
    if (m <= 2 * q)
        return -tab[2 * q - m];
    if (m <= 3 * q)
        return -tab[m - 2 * q];
    return tab[n - m];
}

// The rows of w^(r k), w = e^(-2 pi i / n), of the n-point leaf, in the
// leaves' lane order k = 0, 2, 1, 3.
void leaf_twiddles(float *dst, int n, int rows)
{
    // Row 0 would be all ones and is not stored; the leaves use tx_lane_dft4 without a product for
    // that register. So row r starts at 16 * (r - 1) floats.
    const float *tab = kr_tx_cos_tab_float(n);
    static constexpr int kLane[4] = {0, 2, 1, 3};
    for (int r = 1; r <= rows; r++, dst += 16)
        for (int j = 0; j < 4; j++) {
            // For n = 16, r = 3 and j = 1, k is 2 and m is 6, an angle of 135 degrees.
            const int m = r * kLane[j];
            dst[2 * j] = dst[2 * j + 1] = table_cos(tab, n, m);
            // Moving back a quarter turn makes the cosine a sine, and the sign gives the imaginary
            // part of e^(-ix). In the case of m = 6 this is -cos(45 degrees) = -0.7071. Cosines
            // fill the first eight floats of a row and these the last eight, as tx_lane_dft4_tw
            // loads them.
            dst[8 + 2 * j] = dst[8 + 2 * j + 1] = -table_cos(tab, n, m - (n >> 2));
        }
}

} // namespace

int kr_tx_sr_twiddles_float(NXTXContext *s, int len)
{
    // The offset of the level after the last one is the total size in floats. Below 64 points
    // there are no combine levels, so the offset of level 64 covers just the leaf rows.
    const int size = len >= 64 ? kr_tx_sr_twiddle_offset(2 * len) : kr_tx_sr_twiddle_offset(64);
    // The kernels read these values with _mm256_load_ps, so the block and the rows in it must lie
    // on 32-byte boundaries.
    float *w = static_cast<float *>(nx_mallocz(size * sizeof(float)));
    if (!w)
        return NXERROR(ENOMEM);
    leaf_twiddles(w + kr_tx_sr_leaf16_twiddles, 16, 3);
    if (len >= 32)
        leaf_twiddles(w + kr_tx_sr_leaf32_twiddles, 32, 7);
    // One level for each combine size, n floats long: n / 4 values of k, each taking two floats of
    // cosine and two of sine.
    for (int n = 64; n <= len; n <<= 1) {
        const float *tab = kr_tx_cos_tab_float(n);
        const int q = n >> 2;
        float *lv = w + kr_tx_sr_twiddle_offset(n);
        static constexpr int kLane[4] = {0, 2, 1, 3};
        for (int k = 0; k < q; k += 4, lv += 16)
            for (int j = 0; j < 4; j++) {
                // For n = 64, k = 4 and j = 1, kk is 6: the cosine is tab[6] and the sine tab[10].
                // As kk stays below q, both lie in the first quadrant and table_cos is not needed.
                const int kk = k + kLane[j];
                lv[2 * j] = lv[2 * j + 1] = tab[kk];
                // The sine is stored positive here, unlike in the leaf rows, because tx_sr_bfly
                // applies the signs itself, c - i s to one quarter and c + i s to the other.
                lv[8 + 2 * j] = lv[8 + 2 * j + 1] = tab[q - kk];
            }
    }
    s->exp = w;
    return 0;
}

int kr_tx_init_x86_fft15(NXTXContext *s, const KRTXCodelet *cd, uint64_t, const KRTXCodeletOptions *,
                         int len, int, const void *)
{
    if (fma_missing(cd))
        return NXERROR(ENOSYS);
    // Both 15-point rows get a gather map, whatever map direction the caller's options ask for.
    const KRTXCodeletOptions gather = {KR_TX_MAP_GATHER};
    kr_tx_init_tabs_float(len);
    const int ret = kr_tx_gen_pfa_input_map(s, &gather, 3, 5);
    if (ret < 0)
        return ret;
    to_slot_order(s->map);
    return 0;
}

int kr_tx_init_x86_fft_pfa(NXTXContext *s, const KRTXCodelet *cd, uint64_t flags,
                           const KRTXCodeletOptions *opts, int len, int inv, const void *scale)
{
    if (fma_missing(cd))
        return NXERROR(ENOSYS);
    // A length of 120 gives m = 8 and passes; 90 gives m = 6, and 6 & 5 is not zero, so it is
    // refused.
    const int m = len / cd->factors[0];
    // Only 15 times a power of two: the two factors must be coprime.
    if (m * cd->factors[0] != len || (m & (m - 1)))
        return NXERROR(EINVAL);
    const KRTXCodeletOptions sub_opts = {KR_TX_MAP_SCATTER};
    int ret = kr_tx_init_subtx(s, NX_TX_FFT_FLOAT, direct_call_flags(flags), &sub_opts, m, inv, scale);
    if (ret < 0)
        return ret;
    ret = kr_tx_gen_compound_mapping(s, opts, s->inv, 15, m);
    if (ret < 0)
        return ret;
    // Reorders each block of 15 input indices in two steps, first into prime-factor order and then
    // into slot order, so the compound map must already be there.
    for (int j = 0; j < m; j++) {
        int32_t *blk = s->map + 15 * j;
        int32_t old[15];
        memcpy(old, blk, sizeof(old));
        // Since 3 and 5 are coprime, 3q + 5i modulo 15 reaches each index exactly once: q = 1, i =
        // 2 takes entry 13, and q = 4, i = 1 takes entry 2. After the slot order as well, slots 0,
        // 1 and 2 hold entries 5, 10 and 0.
        for (int q = 0; q < 5; q++)
            for (int i = 0; i < 3; i++)
                blk[3 * q + i] = old[(3 * q + 5 * i) % 15];
        to_slot_order(blk);
    }
    // Here tmp is a buffer of len complex values, not a leaf order as in the split-radix init.
    s->tmp = nx_malloc_array(len, sizeof(NXComplexFloat));
    if (!s->tmp)
        return NXERROR(ENOMEM);
    kr_tx_init_tabs_float(15);
    return 0;
}

int kr_tx_init_x86_mdct_inv(NXTXContext *s, const KRTXCodelet *cd, uint64_t flags,
                            const KRTXCodeletOptions *, int len, int inv, const void *scale)
{
    if (fma_missing(cd))
        return NXERROR(ENOSYS);
    // The scale pointer is read unconditionally and must point to a float; scale_d therefore
    // carries only single precision.
    s->scale_f = *static_cast<const float *>(scale);
    s->scale_d = s->scale_f;
    const KRTXCodeletOptions sub_opts = {KR_TX_MAP_GATHER};
    const int h = len >> 1;
    // The half-length transform takes input that is already shuffled, so its map is copied below
    // for this transform to apply.
    int ret = kr_tx_init_subtx(s, NX_TX_FFT_FLOAT, direct_call_flags(flags), &sub_opts, h, inv, scale);
    if (ret < 0)
        return ret;
    // Room for two tables of h entries: the sub-transform's map, then its inverse.
    s->map = static_cast<int32_t *>(nx_malloc_array(len, sizeof(*s->map)));
    if (!s->map)
        return NXERROR(ENOMEM);
    memcpy(s->map, s->sub[0].map, h * sizeof(*s->map));
    // With h = 4 and a map of 0, 2, 3, 1, the second half becomes 0, 3, 1, 2. The map must be a
    // permutation of 0 to h - 1, or entries would stay unset.
    for (int i = 0; i < h; i++)
        s->map[h + s->map[i]] = i;
    // Has to come last, as it is given the finished map.
    return kr_tx_mdct_gen_exp_float(s, s->map);
}

namespace {

constexpr uint64_t I = NX_TX_INPLACE;
constexpr uint64_t AO = KR_TX_ALIGNED | KR_TX_OUT_OF_PLACE;
constexpr uint64_t AC = KR_TX_ASM_CALL;
constexpr uint64_t P = KR_TX_PRESHUF;
constexpr uint64_t FW = KR_TX_FWD_ONLY;
constexpr uint64_t IV = KR_TX_INV_ONLY;

constexpr int SSE2 = NX_CPU_FLAG_SSE2;
constexpr int SSE3 = NX_CPU_FLAG_SSE3;
constexpr int AVX = NX_CPU_FLAG_AVX | NX_CPU_FLAG_AVXSLOW;
constexpr int FMA3 = NX_CPU_FLAG_FMA3 | NX_CPU_FLAG_AVXSLOW;
// The AVX2 bit in this mask, and in AVX2G, is what fma_missing tests.
constexpr int AVX2 = NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_AVXSLOW;
constexpr int AVX2G = AVX2 | NX_CPU_FLAG_SLOW_GATHER;

constexpr KRTXCodeletInit SMALL = kr_tx_init_x86_fft_small;
constexpr KRTXCodeletInit SR = kr_tx_init_x86_fft_sr;

// Every x86 row wants aligned buffers and may run out of place.
constexpr KRTXCodelet row(const char *name, NXTXFunction fn, int type, uint64_t flags,
                          std::initializer_list<int> factors, int min_len, int max_len,
                          KRTXCodeletInit init, int cpu_flags, int prio)
{
    return kr_tx_codelet_row(name, fn, type, flags | AO, factors, -1, min_len, max_len, init,
                             cpu_flags, prio);
}

constexpr int FFT = NX_TX_FFT_FLOAT;
// The split-radix rows end at 2^17 points.
constexpr int BIG = 131072;

// The direct-call ("asm") entries take the ordinary codelet signature, so
// the small and AVX/FMA3 split-radix ones share the no-shuffle functions.
constexpr KRTXCodelet rows[] = {
    row("fft2_float_sse3", kr_tx_fft2_float_sse3, FFT, I, {2}, 2, 2, nullptr, SSE3, 128),
    row("fft2_asm_float_sse3", kr_tx_fft2_float_sse3, FFT, I | AC | P, {2}, 2, 2, SMALL, SSE3, 192),
    row("fft2_float_sse3", kr_tx_fft2_float_sse3, FFT, I | P, {2}, 2, 2, SMALL, SSE3, 192),
    row("fft4_fwd_float_sse2", kr_tx_fft4_fwd_float_sse2, FFT, I | FW, {2}, 4, 4, nullptr, SSE2, 128),
    row("fft4_fwd_asm_float_sse2", kr_tx_fft4_fwd_float_sse2, FFT, I | AC | P, {2}, 4, 4, SMALL, SSE2, 192),
    row("fft4_inv_asm_float_sse2", kr_tx_fft4_inv_float_sse2, FFT, I | AC | IV, {2}, 4, 4, nullptr, SSE2, 128),
    row("fft4_fwd_float_sse2", kr_tx_fft4_fwd_float_sse2, FFT, I | P, {2}, 4, 4, SMALL, SSE2, 192),
    row("fft4_inv_float_sse2", kr_tx_fft4_inv_float_sse2, FFT, I | IV, {2}, 4, 4, nullptr, SSE2, 128),
    row("fft8_float_sse3", kr_tx_fft8_float_sse3, FFT, I, {2}, 8, 8, SMALL, SSE3, 128),
    row("fft8_asm_float_sse3", kr_tx_fft8_ns_float_sse3, FFT, I | AC | P, {2}, 8, 8, SMALL, SSE3, 192),
    row("fft8_ns_float_sse3", kr_tx_fft8_ns_float_sse3, FFT, I | P, {2}, 8, 8, SMALL, SSE3, 192),
    row("fft8_float_avx", kr_tx_fft8_float_avx, FFT, I, {2}, 8, 8, SMALL, AVX, 256),
    row("fft8_asm_float_avx", kr_tx_fft8_ns_float_avx, FFT, I | AC | P, {2}, 8, 8, SMALL, AVX, 320),
    row("fft8_ns_float_avx", kr_tx_fft8_ns_float_avx, FFT, I | P, {2}, 8, 8, SMALL, AVX, 320),
    row("fft16_float_avx", kr_tx_fft_sr_float_avx, FFT, I, {2}, 16, 16, SR, AVX, 256),
    row("fft16_asm_float_avx", kr_tx_fft_sr_ns_float_avx, FFT, I | AC | P, {2}, 16, 16, SR, AVX, 320),
    row("fft16_ns_float_avx", kr_tx_fft_sr_ns_float_avx, FFT, I | P, {2}, 16, 16, SR, AVX, 320),
    row("fft16_float_fma3", kr_tx_fft_sr_float_fma3, FFT, I, {2}, 16, 16, SR, FMA3, 288),
    row("fft16_asm_float_fma3", kr_tx_fft_sr_ns_float_fma3, FFT, I | AC | P, {2}, 16, 16, SR, FMA3, 352),
    row("fft16_ns_float_fma3", kr_tx_fft_sr_ns_float_fma3, FFT, I | P, {2}, 16, 16, SR, FMA3, 352),
    row("fft32_float_avx", kr_tx_fft_sr_float_avx, FFT, I, {2}, 32, 32, SR, AVX, 256),
    row("fft32_asm_float_avx", kr_tx_fft_sr_ns_float_avx, FFT, I | AC | P, {2}, 32, 32, SR, AVX, 320),
    row("fft32_ns_float_avx", kr_tx_fft_sr_ns_float_avx, FFT, I | P, {2}, 32, 32, SR, AVX, 320),
    row("fft32_float_fma3", kr_tx_fft_sr_float_fma3, FFT, I, {2}, 32, 32, SR, FMA3, 288),
    row("fft32_asm_float_fma3", kr_tx_fft_sr_ns_float_fma3, FFT, I | AC | P, {2}, 32, 32, SR, FMA3, 352),
    row("fft32_ns_float_fma3", kr_tx_fft_sr_ns_float_fma3, FFT, I | P, {2}, 32, 32, SR, FMA3, 352),
    row("fft_sr_float_avx", kr_tx_fft_sr_float_avx, FFT, 0, {2}, 64, BIG, SR, AVX, 256),
    row("fft_sr_asm_float_avx", kr_tx_fft_sr_ns_float_avx, FFT, I | AC | P, {2}, 64, BIG, SR, AVX, 320),
    row("fft_sr_ns_float_avx", kr_tx_fft_sr_ns_float_avx, FFT, I | P, {2}, 64, BIG, SR, AVX, 320),
    row("fft_sr_float_fma3", kr_tx_fft_sr_float_fma3, FFT, 0, {2}, 64, BIG, SR, FMA3, 288),
    row("fft_sr_asm_float_fma3", kr_tx_fft_sr_ns_float_fma3, FFT, I | AC | P, {2}, 64, BIG, SR, FMA3, 352),
    row("fft_sr_ns_float_fma3", kr_tx_fft_sr_ns_float_fma3, FFT, I | P, {2}, 64, BIG, SR, FMA3, 352),
    row("fft15_float_avx2", kr_tx_fft15_float_avx2, FFT, I, {15}, 15, 15, kr_tx_init_x86_fft15, AVX2, 320),
    row("fft15_ns_float_avx2", kr_tx_fft15_ns_float_avx2, FFT, I | P, {15}, 15, 15, kr_tx_init_x86_fft15, AVX2, 384),
    row("fft_sr_float_avx2", kr_tx_fft_sr_float_avx2, FFT, 0, {2}, 64, BIG, SR, AVX2G, 320),
    row("fft_sr_asm_float_avx2", kr_tx_fft_sr_asm_float_avx2, FFT, I | AC | P, {2}, 64, BIG, SR, AVX2G, 384),
    row("fft_sr_ns_float_avx2", kr_tx_fft_sr_ns_float_avx2, FFT, I | P, {2}, 64, BIG, SR, AVX2G, 384),
    row("fft_pfa_15xM_float_avx2", kr_tx_fft_pfa_15xM_float_avx2, FFT, I, {15, 2}, 60, -1,
        kr_tx_init_x86_fft_pfa, AVX2G, 320),
    row("fft_pfa_15xM_asm_float_avx2", kr_tx_fft_pfa_15xM_asm_float_avx2, FFT, I | AC | P, {15, 2}, 60,
        -1, kr_tx_init_x86_fft_pfa, AVX2G, 384),
    row("fft_pfa_15xM_ns_float_avx2", kr_tx_fft_pfa_15xM_ns_float_avx2, FFT, I | P, {15, 2}, 60, -1,
        kr_tx_init_x86_fft_pfa, AVX2G, 384),
    row("mdct_inv_float_avx2", kr_tx_mdct_inv_float_avx2, NX_TX_MDCT_FLOAT, IV, {2, -1}, 16, -1,
        kr_tx_init_x86_mdct_inv, AVX2G, 384),
};

} // namespace

// The rows have internal linkage, so other files reach them through this list. A row added to the
// table must be listed here by its index as well, before the closing null pointer.
const KRTXCodelet *const kr_tx_codelet_list_float_x86[] = {
    &rows[0], &rows[1], &rows[2], &rows[3], &rows[4], &rows[5], &rows[6], &rows[7], &rows[8],
    &rows[9], &rows[10], &rows[11], &rows[12], &rows[13], &rows[14], &rows[15], &rows[16],
    &rows[17], &rows[18], &rows[19], &rows[20], &rows[21], &rows[22], &rows[23], &rows[24],
    &rows[25], &rows[26], &rows[27], &rows[28], &rows[29], &rows[30], &rows[31], &rows[32],
    &rows[33], &rows[34], &rows[35], &rows[36], &rows[37], &rows[38], &rows[39], &rows[40],
    nullptr,
};
