// Generic FFT codelets: wrappers that apply a no-shuffle codelet's map
// (by gather or in place by cycles), prime-factor FFTs over two coprime
// sub-transforms, and naive DFTs for lengths nothing else factors.
#pragma once

#include <cerrno>
#include <cmath>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/tx_template.h"

namespace {

template <typename F> TXComplex<F> *tx_cx(void *p)
{
    return static_cast<TXComplex<F> *>(p);
}

// Applies the sub-transform's gather map, then runs the sub-transform on the result. A map of 0,
// 2, 1, 3 makes dst hold x0, x2, x1, x3. Without a scratch, out must not overlap in, or the loop
// would overwrite elements it has yet to read.
template <typename F> void fft_compound(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    TXComplex<F> *src = tx_cx<F>(in);
    // The in-place-capable row gathers into its scratch, the other one
    // into the output, where the sub-transform then runs in place.
    TXComplex<F> *dst = s->tmp ? tx_cx<F>(s->tmp) : tx_cx<F>(out);
    const int32_t *map = s->sub[0].map;
    for (int i = 0; i < s->len; i++)
        dst[i] = src[map[i]];
    s->fn[0](&s->sub[0], out, dst, stride);
}

// Permutes the input buffer itself, one cycle at a time, then transforms it, so the input is lost
// even when out is another buffer. s->map lists one start per cycle and ends with 0, which means
// index 0 can never be a start and has to stay in place.
template <typename F> void fft_inplace(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    TXComplex<F> *src = tx_cx<F>(in);
    const int32_t *map = s->sub[0].map;  // scatter form
    for (const int32_t *start = s->map; *start; start++) {
        const int c = *start;
        TXComplex<F> v = src[c];
        int j = map[c];
        for (;;) {
            // v carries the element to be dropped at map[...] of its old place. If the map sends 1
            // to 2, 2 to 3 and 3 to 1, then starting at 1 the old element 1 goes to slot 2 and old
            // 2 to slot 3; the loop ends there, and old 3 is stored in slot 1 after it.
            const TXComplex<F> t = src[j];
            src[j] = v;
            v = t;
            if (map[j] == c)
                break;
            j = map[j];
        }
        src[c] = v;
    }
    s->fn[0](&s->sub[0], out, in, stride);
}

template <typename F>
int fft_init(NXTXContext *s, const KRTXCodelet *, uint64_t flags, const KRTXCodeletOptions *opts,
             int len, int inv, const void *scale)
{
    // An in-place wrapper keeps its cycle list in the map: it cannot also
    // hand a parent an input order there.
    if ((flags & NX_TX_INPLACE) && opts && opts->map_dir != KR_TX_MAP_NONE)
        return NXERROR(ENOSYS);
    // The direction must match the loop that reads the map: fft_inplace scatters along cycles,
    // while fft_compound gathers.
    const KRTXCodeletOptions sub_opts = {(flags & NX_TX_INPLACE) ? KR_TX_MAP_SCATTER
                                                                 : KR_TX_MAP_GATHER};
    // The wrapper has permuted the data by the time it calls the sub-transform, and passes it a
    // buffer that may also be its output. Hence the sub-transform must accept permuted input and
    // run in place.
    const uint64_t sub_flags = (flags & ~KR_TX_OUT_OF_PLACE) | KR_TX_PRESHUF | NX_TX_INPLACE;
    const int ret =
        kr_tx_init_subtx(s, TXTraits<F>::fft_type, sub_flags, &sub_opts, len, inv, scale);
    if (ret < 0)
        return ret;
    // Must follow the sub-transform's init, because the cycles are those of the map that init has
    // built.
    if (flags & NX_TX_INPLACE)
        return kr_tx_gen_inplace_map(s, len);
    return ret;
}

template <typename F>
int fft_inplace_small_init(NXTXContext *s, const KRTXCodelet *cd, uint64_t flags,
                           const KRTXCodeletOptions *opts, int len, int inv, const void *scale)
{
    s->tmp = nx_malloc_array(len, sizeof(TXComplex<F>));
    if (!s->tmp)
        return NXERROR(ENOMEM);
    int ret = fft_init<F>(s, cd, flags & ~NX_TX_INPLACE, opts, len, inv, scale);
    // Running out of memory is returned at once; only other failures lead to the second attempt.
    if (ret < 0 && ret != NXERROR(ENOMEM) && (flags & NX_TX_INPLACE)) {
        // From the scratch copy the sub-transform runs out of place and
        // may order its input itself, so lengths without a pre-permuted
        // codelet (primes) can be done in place too.
        const KRTXCodeletOptions natural = {KR_TX_MAP_GATHER};
        const uint64_t plain = (flags & ~(NX_TX_INPLACE | KR_TX_PRESHUF)) | KR_TX_OUT_OF_PLACE;
        ret = kr_tx_init_subtx(s, TXTraits<F>::fft_type, plain, &natural, len, inv, scale);
    }
    return ret;
}

// Tries each split of len until both sub-transforms open: sub 0 of length n for the rows and sub 1
// of length m for the columns. It then builds the joint maps and buffers that fft_pfa reads. If no
// split works, the error of the last attempt is returned, or ENOSYS if there was no split to try.
template <typename F>
int fft_pfa_init(NXTXContext *s, const KRTXCodelet *, uint64_t flags,
                 const KRTXCodeletOptions *opts, int len, int inv, const void *scale)
{
    // The folded input order below is a gather order; its scatter form
    // would need the inverse of the folded permutation, which nothing
    // builds, so a parent wanting scatter must use another codelet.
    if (opts && opts->map_dir == KR_TX_MAP_SCATTER)
        return NXERROR(ENOSYS);

    int cands[KR_TX_MAX_DECOMPOSITIONS];
    const int count = kr_tx_decompose_length(cands, TXTraits<F>::fft_type, len, inv);
    if (count < 0)
        return count;

    constexpr int type = TXTraits<F>::fft_type;
    int ret = NXERROR(ENOSYS);
    int n = 0, m = 0;
    bool found = false;
    for (int c = 0; c < count && !found; c++) {
        const int d = cands[c];
        const int e = len / d;
        // e & (e - 1) is zero when e is a power of two, and that factor then becomes m. For len =
        // 12, d = 3 gives e = 4 and d = 4 gives e = 3; both end as n = 3, m = 4.
        if (!(e & (e - 1))) {
            n = d;
            m = e;
        } else {
            n = e;
            m = d;
        }
        // An earlier candidate may have opened its row transform before its column transform
        // failed, so each one starts from a cleared context.
        kr_tx_clear_ctx(s);

        const KRTXCodeletOptions gather = {KR_TX_MAP_GATHER};
        // Rows go from one buffer to another with a stride, so the row transform has to work out
        // of place. Permuted input is tried first, since that order can be folded into the input
        // map at no cost per transform.
        uint64_t f0 = (flags & ~NX_TX_INPLACE) | KR_TX_OUT_OF_PLACE | KR_TX_PRESHUF;
        ret = kr_tx_init_subtx(s, type, f0, &gather, n, inv, scale);
        if (ret == NXERROR(ENOMEM))
            return ret;
        if (ret < 0) {
            f0 &= ~KR_TX_PRESHUF;
            ret = kr_tx_init_subtx(s, type, f0, &gather, n, inv, scale);
            if (ret == NXERROR(ENOMEM))
                return ret;
            if (ret < 0)
                continue;
        }

        // Scatter form is needed because fft_pfa stores row r at position sub_map[r], so the
        // columns come out already permuted.
        const KRTXCodeletOptions scatter = {KR_TX_MAP_SCATTER};
        const uint64_t base = flags & ~(NX_TX_INPLACE | KR_TX_OUT_OF_PLACE | KR_TX_PRESHUF);
        const uint64_t tries[4] = {
            base | KR_TX_PRESHUF | NX_TX_INPLACE,
            base | KR_TX_PRESHUF | KR_TX_OUT_OF_PLACE,
            base | NX_TX_INPLACE,
            base | KR_TX_OUT_OF_PLACE,
        };
        for (uint64_t f1 : tries) {
            ret = kr_tx_init_subtx(s, type, f1, &scatter, m, inv, scale);
            if (ret == NXERROR(ENOMEM))
                return ret;
            if (ret >= 0)
                break;
        }
        found = ret >= 0;
    }
    if (!found)
        return ret;

    ret = kr_tx_gen_compound_mapping(s, opts, 0, n, m);
    if (ret)
        return ret;

    s->tmp = nx_malloc_array(len, sizeof(TXComplex<F>));
    if (!s->tmp)
        return NXERROR(ENOMEM);

    // Fold the row transform's own input order into the input map, when
    // it expects its input pre-permuted (otherwise it orders it itself).
    if (s->cd[0]->flags & KR_TX_PRESHUF) {
        int32_t *copy = static_cast<int32_t *>(s->tmp);
        const int32_t *sub_map = s->sub[0].map;
        for (int b = 0; b < len; b += n) {
            for (int t = 0; t < n; t++)
                copy[t] = s->map[b + t];
            for (int t = 0; t < n; t++)
                s->map[b + t] = copy[sub_map[t]];
        }
    }

    // An in-place column transform leaves its results in tmp, so exp needs to hold only one
    // gathered row. Otherwise exp receives all the columns: for 3 x 4 that is 3 or 12 elements.
    const int exp_len = (s->sub[1].flags & NX_TX_INPLACE) ? n : len;
    s->exp = nx_malloc_array(exp_len, sizeof(TXComplex<F>));
    if (!s->exp)
        return NXERROR(ENOMEM);
    return 0;
}

template <typename F, bool Preshuffled>
void fft_pfa(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    const int n = s->sub[0].len, m = s->sub[1].len, len = s->len;
    const int32_t *in_map = s->map;
    const int32_t *out_map = s->map + len;
    const int32_t *sub_map = s->sub[1].map;
    TXComplex<F> *src = tx_cx<F>(in);
    TXComplex<F> *tmp = tx_cx<F>(s->tmp);
    TXComplex<F> *exp = tx_cx<F>(s->exp);
    // Writing a row with a stride of m elements transposes it: output t of row r lands in tmp[t *
    // m + sub_map[r]]. Each column transform then reads m contiguous values.
    const ptrdiff_t row_stride = static_cast<ptrdiff_t>(m) * sizeof(TXComplex<F>);

    for (int r = 0; r < m; r++) {
        if constexpr (Preshuffled) {
            s->fn[0](&s->sub[0], tmp + sub_map[r], src + r * n, row_stride);
        } else {
            for (int t = 0; t < n; t++)
                exp[t] = src[in_map[r * n + t]];
            s->fn[0](&s->sub[0], tmp + sub_map[r], exp, row_stride);
        }
    }

    TXComplex<F> *buf = (s->sub[1].flags & NX_TX_INPLACE) ? tmp : exp;
    for (int k = 0; k < n; k++)
        s->fn[1](&s->sub[1], buf + k * m, tmp + k * m, sizeof(TXComplex<F>));

    // The output is first written here, after the last read of the input, so out and in may be the
    // same buffer.
    const TXStrided<F> dst(out, stride);
    for (int k = 0; k < len; k++)
        dst[k] = buf[out_map[k]];
}

// Evaluates the DFT sum directly, with a negative phase for the forward transform. Each output is
// stored before the next one reads the whole input again, so the buffers must not overlap.
template <typename F> void fft_naive(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    const TXComplex<F> *src = tx_cx<F>(in);
    const TXStrided<F> dst(out, stride);
    const int len = s->len;
    const double phase = s->inv ? 2.0 * M_PI / len : -2.0 * M_PI / len;
    for (int k = 0; k < len; k++) {
        TXComplex<F> acc = {0, 0};
        const double base = k * phase;
        for (int j = 0; j < len; j++) {
            const F c = static_cast<F>(cos(j * base));
            const F sn = static_cast<F>(sin(j * base));
            acc.re += src[j].re * c - src[j].im * sn;
            acc.im += src[j].re * sn + src[j].im * c;
        }
        dst[k] = acc;
    }
}

template <typename F>
int fft_naive_small_init(NXTXContext *s, const KRTXCodelet *, uint64_t,
                         const KRTXCodeletOptions *, int len, int inv, const void *)
{
    const double phase = inv ? 2.0 * M_PI / len : -2.0 * M_PI / len;
    s->exp = nx_malloc_array(static_cast<size_t>(len) * len, sizeof(TXComplex<F>));
    if (!s->exp)
        return NXERROR(ENOMEM);
    TXComplex<F> *exp = tx_cx<F>(s->exp);
    for (int k = 0; k < len; k++) {
        for (int j = 0; j < len; j++) {
            const double angle = j * (k * phase);
            // The table is indexed by the product k * j, at most (len - 1) squared. Equal products
            // mean equal angles, so repeated writes agree up to rounding. For len = 4, slot 6 is
            // written twice, while 5, 7 and 8 stay unset and are not read.
            exp[k * j] = {static_cast<F>(cos(angle)), static_cast<F>(sin(angle))};
        }
    }
    return 0;
}

// Takes no notice of s->inv: the direction is already in the table, so a context set up for one
// direction cannot be used for the other.
template <typename F> void fft_naive_small(NXTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    const TXComplex<F> *src = tx_cx<F>(in);
    const TXComplex<F> *exp = tx_cx<F>(s->exp);
    const TXStrided<F> dst(out, stride);
    const int len = s->len;
    for (int k = 0; k < len; k++) {
        TXComplex<F> acc = {0, 0};
        for (int j = 0; j < len; j++) {
            const TXComplex<F> w = exp[k * j];
            acc.re += src[j].re * w.re - src[j].im * w.im;
            acc.im += src[j].re * w.im + src[j].im * w.re;
        }
        dst[k] = acc;
    }
}

} // namespace
