// Index maps of the transform contexts: the orders in which codelets want
// their input (split-radix, prime-factor, cycle lists for in-place runs).
#include <cerrno>
#include <cstring>
#include <utility>

#include "libnxutil/error.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/tx_priv.h"

namespace {

// Undoes one split-radix level per call: the first half of the order holds the even indices, the
// last two quarters the odd ones. Higher bits of i stay set, since each level tests only its own
// bit. The result is unreduced and may be negative; kr_tx_split_radix_index negates and masks it.
int split_radix_permutation(int i, int n, int inv)
{
    const int h = n >> 1;
    if (h <= 1)
        return i & 1;
    if (!(i & h))
        return split_radix_permutation(i, h, inv) * 2;
    const int q = h >> 1;
    // The two odd quarters differ only in the sign of the 1 next to 4p, and inv swaps them. For n
    // = 8, i = 4 yields -1 forward, hence index 1, and +1 inverse, hence index 7.
    const int b = !(i & q);
    return split_radix_permutation(i, q, inv) * 4 + 1 - 2 * (b ^ (inv & 1));
}

int32_t *alloc_map(int len)
{
    return static_cast<int32_t *>(nx_malloc_array(len, sizeof(int32_t)));
}

KRTXMapDirection direction_of(const KRTXCodeletOptions *opts)
{
    return opts ? opts->map_dir : KR_TX_MAP_GATHER;
}

bool wants_scatter(const KRTXCodeletOptions *opts)
{
    return opts && opts->map_dir == KR_TX_MAP_SCATTER;
}

// Fills a split-radix map whose leaf blocks store their even-position entries first and their
// odd-position entries after them. Two sibling quarter blocks that are both leaves can be
// interleaved in chunks of dual_stride.
struct ParityGen {
    int32_t *map;
    int len;
    int inv;
    int basis;
    int dual_stride;
    bool gather;

    void run(int offset, bool dual, bool high, int l) const
    {
        const int h = l >> 1;
        if (h > basis) {
            run(offset, false, false, h);
            run(offset + h, true, false, h >> 1);
            run(offset + h + (h >> 1), true, true, h >> 1);
            return;
        }
        const bool d = dual && dual_stride;
        const bool hi = d && high;
        // Interleaved siblings share a span of 4h slots. With h = 4, s = 2 and the low block at
        // 16, its evens take 16, 17, 20, 21 and its odds 24, 25, 28, 29; the high block, offset
        // 24, starts at 18 and fills the gaps.
        const int s = d ? (dual_stride < h ? dual_stride : h) : 0;
        int even = offset + (hi ? s - 2 * h : 0);
        int odd = even + h + ((d && !hi) ? h : 0) + (hi ? h : 0);
        for (int i = 0; i < h; i++) {
            const int k1 = kr_tx_split_radix_index(offset + 2 * i, len, inv);
            const int k2 = kr_tx_split_radix_index(offset + 2 * i + 1, len, inv);
            if (gather) {
                map[even] = k1;
                map[odd] = k2;
            } else {
                map[k1] = even;
                map[k2] = odd;
            }
            even++;
            odd++;
            if (s && !((i + 1) % s)) {
                even += s;
                odd += s;
            }
        }
    }
};

} // namespace

int kr_tx_split_radix_index(int i, int n, int inv)
{
    // The mask is a modulo only because n is a power of two; it also brings negative values into
    // 0..n-1.
    return (0 - split_radix_permutation(i, n, inv)) & (n - 1);
}

int kr_tx_gen_ptwo_revtab(NXTXContext *s, const KRTXCodeletOptions *opts)
{
    const int len = s->len;
    s->map = alloc_map(len);
    if (!s->map)
        return NXERROR(ENOMEM);
    // The scatter table is the inverse permutation of the gather one. For len 8 forward, gather is
    // 0 4 2 6 1 5 7 3, so scatter has map[4] = 1.
    if (wants_scatter(opts)) {
        for (int i = 0; i < len; i++)
            s->map[kr_tx_split_radix_index(i, len, s->inv)] = i;
    } else {
        for (int i = 0; i < len; i++)
            s->map[i] = kr_tx_split_radix_index(i, len, s->inv);
    }
    s->map_dir = direction_of(opts);
    return 0;
}

int kr_tx_gen_split_radix_parity_revtab(NXTXContext *s, int len, int inv,
                                        const KRTXCodeletOptions *opts, int basis,
                                        int dual_stride)
{
    // The caller's basis is a block length, while ParityGen compares half lengths.
    basis >>= 1;
    if (len < basis)
        return NXERROR(EINVAL);
    s->map = static_cast<int32_t *>(nx_mallocz(static_cast<size_t>(len) * sizeof(int32_t)));
    if (!s->map)
        return NXERROR(ENOMEM);
    // A power of two no larger than the halved basis lets the chunks divide a leaf evenly; 0 turns
    // interleaving off.
    nx_assert0(!dual_stride || !(dual_stride & (dual_stride - 1)));
    nx_assert0(dual_stride <= basis);

    const ParityGen gen = {s->map, len, inv, basis, dual_stride,
                           opts ? opts->map_dir == KR_TX_MAP_GATHER : true};
    gen.run(0, false, false, len);
    s->map_dir = direction_of(opts);
    return 0;
}

// d1 and d2 must be coprime for each index to occur once, and s->len a multiple of d1 * d2, or the
// last block would overrun the map. Entries are relative to their block. For 3 and 5, the gather
// map starts 0 5 10 3 8 13.
int kr_tx_gen_pfa_input_map(NXTXContext *s, const KRTXCodeletOptions *opts, int d1, int d2)
{
    const int sl = d1 * d2;
    s->map = alloc_map(s->len);
    if (!s->map)
        return NXERROR(ENOMEM);
    for (int k = 0; k < s->len; k += sl) {
        int32_t *m = s->map + k;
        if (s->inv || wants_scatter(opts)) {
            for (int a = 0; a < d2; a++)
                for (int b = 0; b < d1; b++)
                    m[(a * d1 + b * d2) % sl] = a * d1 + b;
        } else {
            for (int a = 0; a < d2; a++)
                for (int b = 0; b < d1; b++)
                    m[a * d1 + b] = (a * d1 + b * d2) % sl;
        }
        // Negates the index modulo sl: entry 0 stays and the others reverse. For even sl the last
        // swap exchanges the middle entry with itself.
        if (s->inv)
            for (int w = 1; w <= (sl >> 1); w++)
                std::swap(m[w], m[sl - w]);
    }
    s->map_dir = direction_of(opts);
    return 0;
}

// Builds two maps of n * m entries in one allocation, input first and output second; mdct_pfa
// finds the second at s->map + h. Only the input half follows the requested direction.
int kr_tx_gen_compound_mapping(NXTXContext *s, const KRTXCodeletOptions *opts, int inv, int n,
                               int m)
{
    // A factor of 1 has no modular inverse to find: not a split.
    if (n < 2 || m < 2 || nx_gcd(n, m) != 1)
        return NXERROR(EINVAL);

    // Modular inverses of m mod n and n mod m, found by trial; coprime factors guarantee that both
    // exist.
    int m_inv = 0, n_inv = 0;
    for (int x = 1; x < n; x++)
        if (((m % n) * x) % n == 1) {
            m_inv = x;
            break;
        }
    for (int x = 1; x < m; x++)
        if (((n % m) * x) % m == 1) {
            n_inv = x;
            break;
        }
    nx_assert0(m_inv && n_inv);

    const int len = n * m;
    s->map = static_cast<int32_t *>(nx_malloc_array(2 * static_cast<size_t>(len), sizeof(int32_t)));
    if (!s->map)
        return NXERROR(ENOMEM);
    int32_t *in_map = s->map;
    int32_t *out_map = s->map + len;
    const bool scatter = wants_scatter(opts);
    for (int j = 0; j < m; j++) {
        for (int i = 0; i < n; i++) {
            if (scatter)
                in_map[(i * m + j * n) % len] = j * n + i;
            else
                in_map[j * n + i] = (i * m + j * n) % len;
            // 64-bit products: j * n * n_inv exceeds 32 bits for long splits.
            const int64_t pos = (static_cast<int64_t>(i) * m * m_inv +
                                 static_cast<int64_t>(j) * n * n_inv) % len;
            // By the Chinese remainder theorem, pos is the output index with remainders i mod n
            // and j mod m. For n = 3, m = 4, i = 1, j = 2, it is 22 % 12 = 10, so out_map[10] = 6:
            // row 1, column 2.
            out_map[pos] = i * m + j;
        }
    }
    // Reversing all but the first input of each n-point group turns a forward DFT into an inverse
    // one, so mdct_pfa can use the same dft_odd both ways.
    if (inv) {
        for (int i = 0; i < m; i++) {
            int32_t *in = &in_map[i * n + 1];
            for (int t = 0; t < (n - 1) / 2; t++)
                std::swap(in[t], in[n - 2 - t]);
        }
    }
    s->map_dir = direction_of(opts);
    return 0;
}

// Lists one starting index per cycle of the first sub-context's map, which must already exist and
// permute 0..len-1. The map 0 4 2 6 1 5 7 3 has cycles 1-4 and 3-6-7, giving 1 3 0.
int kr_tx_gen_inplace_map(NXTXContext *s, int len)
{
    if (!s->sub || !s->sub[0].map)
        return NXERROR(EINVAL);
    s->map = static_cast<int32_t *>(nx_mallocz(static_cast<size_t>(len) * sizeof(int32_t)));
    if (!s->map)
        return NXERROR(ENOMEM);
    uint8_t *seen = static_cast<uint8_t *>(nx_mallocz(static_cast<size_t>(len)));
    if (!seen) {
        nx_freep(&s->map);
        return NXERROR(ENOMEM);
    }
    // The smallest index of every cycle of two or more elements, in
    // increasing order: walking up, the first unseen member of a cycle is
    // its smallest; marking the whole cycle keeps this linear.
    const int32_t *src = s->sub[0].map;
    int count = 0;
    // Index 0 is not examined, as 0 serves as the end mark of the list.
    for (int i = 1; i < len; i++) {
        if (seen[i] || src[i] == i)
            continue;
        s->map[count++] = i;
        for (int d = i; !seen[d]; d = src[d])
            seen[d] = 1;
    }
    // The terminator fits: each listed cycle has at least two elements, so count stays below len.
    s->map[count] = 0;
    nx_free(seen);
    return 0;
}

// Identity for forward, index negation modulo len for inverse: len 4 gives 0 3 2 1. Both are their
// own inverse, so gather and scatter would read the same and the options can be ignored. Needs len
// of at least 1.
int kr_tx_gen_default_map(NXTXContext *s, const KRTXCodeletOptions *)
{
    s->map = alloc_map(s->len);
    if (!s->map)
        return NXERROR(ENOMEM);
    s->map[0] = 0;
    for (int i = 1; i < s->len; i++)
        s->map[i] = s->inv ? s->len - i : i;
    s->map_dir = KR_TX_MAP_GATHER;
    return 0;
}
