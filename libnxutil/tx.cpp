// Transform contexts: creation, codelet selection, length decomposition,
// reset and the debug printing of candidates and trees.
#include "libnxutil/tx.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "libnxutil/bprint.h"
#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/tx_priv.h"

namespace {

// Slow-CPU bits (0x7E000000) never qualify a codelet, they only lower its
// priority.
constexpr int kCpuQualifyMask = static_cast<int>(0x81FFFFFFu);
// Bits that must be equal in request and codelet.
constexpr uint64_t kExactFlags = NX_TX_IMDCT_FULL | NX_TX_REAL_TO_REAL |
                                 NX_TX_REAL_TO_IMAGINARY | KR_TX_ASM_CALL | KR_TX_PRESHUF;

// Builds transform contexts as trees whose nodes each run a codelet chosen from static tables.
// nx_tx_init normalises the request and passes a zeroed root to kr_tx_init_subtx, which filters
// codelets by type, direction, flags, length and CPU, sorts the matches by priority and tries them
// until one initialises. The winner takes the parent's next sub slot, with its function and
// descriptor at the same index in fn and cd. kr_tx_decompose_length proposes coprime splits of a
// length using the same tables. Teardown resets children before their parent, and nx_tx_uninit
// then frees the root.
void null_transform(NXTXContext *, void *out, void *in, ptrdiff_t stride)
{
    // The stride doubles as the byte count: an FFT caller passes the size of one complex value,
    // which is the whole of a one-point transform. The test also keeps a negative stride from
    // becoming a huge size_t.
    if (stride > 0)
        memcpy(out, in, static_cast<size_t>(stride));
}

// Refuses MDCT and real DFT types, for which a plain copy of one element is not the transform. The
// error makes kr_tx_init_subtx go on to the next candidate.
int null_init(NXTXContext *s, const KRTXCodelet *, uint64_t, const KRTXCodeletOptions *, int,
              int, const void *)
{
    switch (s->type) {
    case NX_TX_MDCT_FLOAT:
    case NX_TX_MDCT_DOUBLE:
    case NX_TX_MDCT_INT32:
    case NX_TX_RDFT_FLOAT:
    case NX_TX_RDFT_DOUBLE:
    case NX_TX_RDFT_INT32:
        return NXERROR(EINVAL);
    default:
        return 0;
    }
}

// Matches length 1 for any type, since the -1 factor accepts whatever length remains and no factor
// is required. At that length its priority comes to 32768 + 64 = 32832, because min_len and
// max_len both equal the length.
const KRTXCodelet null_codelet = {
    .name = "null",
    .function = null_transform,
    .type = KR_TX_TYPE_ANY,
    .flags = NX_TX_INPLACE | NX_TX_UNALIGNED | KR_TX_ALIGNED | KR_TX_OUT_OF_PLACE,
    .factors = {-1},
    .nb_factors = 0,
    .min_len = 1,
    .max_len = 1,
    .init = null_init,
    .uninit = nullptr,
    .cpu_flags = 0,
    .prio = 32768,
};

// A candidate with its priority computed once for the requested length and CPU, so that sorting
// need not recompute it.
struct Match {
    const KRTXCodelet *cd;
    int prio;
};

// In-place quicksort with median-of-three pivots and an early exit for
// ranges found in order. Not stable: among equal priorities the outcome
// depends on this exact procedure, and the selection relies on it.
// cmp(a, b) > 0 when a belongs after b.
template <typename T, typename Cmp>
void tx_sort(T *base, int nb, Cmp cmp)
{
    if (nb < 2)
        return;
    struct Range {
        T *start, *end;
    } stack[64];
    // The larger part of each split is pushed and the smaller one is handled at once. Every range
    // worked on directly is therefore at most half of its parent, which keeps the depth near
    // log2(nb) and well within 64 entries.
    int sp = 0;
    stack[sp++] = {base, base + nb - 1};
    while (sp > 0) {
        sp--;
        T *start = stack[sp].start;
        T *end = stack[sp].end;
        while (start < end) {
            if (start == end - 1) {
                if (cmp(*start, *end) > 0)
                    std::swap(*start, *end);
                break;
            }
            T *mid = start + ((end - start) >> 1);
            T *left = start + 1;
            T *right = end - 2;
            bool checksort = false;
            // These comparisons leave the smallest of the three samples at start, the median at
            // mid and the largest at end. checksort survives only if they were in order already.
            if (cmp(*start, *end) > 0) {
                if (cmp(*end, *mid) > 0)
                    std::swap(*start, *mid);
                else
                    std::swap(*start, *end);
            } else {
                if (cmp(*start, *mid) > 0)
                    std::swap(*start, *mid);
                else
                    checksort = true;
            }
            if (cmp(*mid, *end) > 0) {
                std::swap(*mid, *end);
                checksort = false;
            }
            // Three elements are fully sorted by the median step.
            if (start == end - 2)
                break;
            // Park the pivot next to the end, outside the range that left and right scan. Both
            // scans stop at elements equal to the pivot and swap them, which splits long runs of
            // equal priorities but also changes their order.
            std::swap(end[-1], *mid);
            T *pivot = end - 1;
            while (left <= right) {
                while (left <= right && cmp(*left, *pivot) < 0)
                    left++;
                while (left <= right && cmp(*right, *pivot) > 0)
                    right--;
                if (left <= right) {
                    std::swap(*left, *right);
                    left++;
                    right--;
                }
            }
            std::swap(end[-1], *left);
            // The samples were in order and the pivot landed about where it came from, so the
            // range may be sorted already. One linear walk confirms this and avoids further
            // splitting; at the first inversion, partitioning goes on as usual.
            if (checksort && (mid == left - 1 || mid == left)) {
                T *walk = start;
                while (walk < end && cmp(*walk, walk[1]) <= 0)
                    walk++;
                if (walk == end)
                    break;
            }
            if (end - left < left - start) {
                stack[sp++] = {start, right};
                start = left + 1;
            } else {
                stack[sp++] = {left + 1, end};
                end = right;
            }
        }
    }
}

// Orders descending: for 100 and 50 it gives -1, so the higher priority goes first. Comparing
// instead of subtracting avoids integer overflow.
int cmp_prio(int a, int b)
{
    return (a < b) - (a > b);
}

bool type_matches(const KRTXCodelet *cd, int type)
{
    return cd->type == type || cd->type == KR_TX_TYPE_ANY;
}

// Besides the explicit one-way flags, a full-output IMDCT exists only as an inverse, and the
// real-to-real and real-to-imaginary variants only as forward transforms.
bool direction_matches(const KRTXCodelet *cd, int inv)
{
    if (inv && (cd->flags & KR_TX_FWD_ONLY))
        return false;
    if (!inv && (cd->flags & (KR_TX_INV_ONLY | NX_TX_IMDCT_FULL)))
        return false;
    if (inv && (cd->flags & (NX_TX_REAL_TO_REAL | NX_TX_REAL_TO_IMAGINARY)))
        return false;
    return true;
}

// A codelet without CPU flags runs anywhere; otherwise one shared bit that is not a slow-CPU bit
// is enough.
bool cpu_matches(const KRTXCodelet *cd, int cpu_flags)
{
    return !cd->cpu_flags || (cpu_flags & cd->cpu_flags & kCpuQualifyMask);
}

// Divides out each listed factor completely and counts those that occur. The codelet fits if at
// least nb_factors of them were found and nothing is left over, unless -1 allows a remainder. With
// factors 15 and 2, length 240 goes to 16 and then to 1, so it matches; length 210 goes to 14 and
// then to 7, so it does not.
bool factors_match(const KRTXCodelet *cd, int len)
{
    int remaining = len;
    int found = 0;
    bool any = false;
    for (int i = 0; i < KR_TX_MAX_FACTORS; i++) {
        const int f = cd->factors[i];
        // Tested before the exit below, so that -1 still counts when earlier factors have reduced
        // the length to 1.
        if (f == -1) {
            any = true;
            found++;
            continue;
        }
        if (remaining <= 1 || f == 0)
            break;
        if (f == 2) {
            if (!(remaining & 1)) {
                found++;
                // Strips all powers of two at once; remaining is at least 2 here, as counting the
                // trailing zeros of 0 would be undefined.
                remaining >>= __builtin_ctz(static_cast<unsigned>(remaining));
            }
        } else if (remaining % f == 0) {
            found++;
            while (remaining % f == 0)
                remaining /= f;
        }
    }
    return found >= cd->nb_factors && (remaining == 1 || any);
}

void free_match_list(Match **list)
{
    nx_freep(list);
}

const char *type_name(int type)
{
    switch (type) {
    case NX_TX_FFT_FLOAT: return "fft_float";
    case NX_TX_MDCT_FLOAT: return "mdct_float";
    case NX_TX_FFT_DOUBLE: return "fft_double";
    case NX_TX_MDCT_DOUBLE: return "mdct_double";
    case NX_TX_FFT_INT32: return "fft_int32";
    case NX_TX_MDCT_INT32: return "mdct_int32";
    case NX_TX_RDFT_FLOAT: return "rdft_float";
    case NX_TX_RDFT_DOUBLE: return "rdft_double";
    case NX_TX_RDFT_INT32: return "rdft_int32";
    case NX_TX_DCT_I_FLOAT: return "dctI_float";
    case NX_TX_DCT_I_DOUBLE: return "dctI_double";
    case NX_TX_DCT_I_INT32: return "dctI_int32";
    case NX_TX_DST_I_FLOAT: return "dstI_float";
    case NX_TX_DST_I_DOUBLE: return "dstI_double";
    case NX_TX_DST_I_INT32: return "dstI_int32";
    case KR_TX_TYPE_ANY: return "any";
    default: return "unknown";
    }
}

} // namespace

// The portable lists are in tx_float.cpp, tx_double.cpp and tx_int32.cpp,
// the x86 list in x86/.
const KRTXCodelet *const kr_tx_codelet_list_null[] = {&null_codelet, nullptr};

// Searches run from the last list to the first, so the x86 codelets are met before the portable
// ones. That order feeds the unstable sort and can decide between equal priorities, so moving an
// entry may change which codelet is picked.
const KRTXCodelet *const *const kr_tx_codelet_lists[KR_TX_NB_LISTS] = {
    kr_tx_codelet_list_float_c, kr_tx_codelet_list_double_c, kr_tx_codelet_list_int32_c,
    kr_tx_codelet_list_null,    kr_tx_codelet_list_float_x86,
};

// Adjusts the static priority for one CPU and length. As an example, a codelet of base priority 0
// with the single factor 15, fixed length 15 and aligned buffers only scores 64 + 64 + 16 * 15 =
// 368 at length 15.
int kr_tx_codelet_prio(const KRTXCodelet *cd, int cpu_flags, int len)
{
    int prio = cd->prio;
    // A penalty needs the slow bit in both masks, so a codelet has to list the bit itself to be
    // demoted on such a CPU.
    const int slow = cpu_flags & cd->cpu_flags;
    if (slow & NX_CPU_FLAG_SSE2SLOW)
        prio -= 65;
    if (slow & NX_CPU_FLAG_SSE3SLOW)
        prio -= 65;
    if (slow & NX_CPU_FLAG_SSSE3SLOW)
        prio -= 65;
    if (slow & NX_CPU_FLAG_ATOM)
        prio -= 129;
    if (slow & NX_CPU_FLAG_AVXSLOW)
        prio -= 129;
    if (slow & NX_CPU_FLAG_SLOW_GATHER)
        prio -= 33;
    if ((cd->flags & KR_TX_ALIGNED) && !(cd->flags & NX_TX_UNALIGNED))
        prio += 64;
    if (len == cd->min_len && len == cd->max_len)
        prio += 64;
    if (cd->flags & (KR_TX_FWD_ONLY | KR_TX_INV_ONLY))
        prio += 64;
    // Starting from 0 leaves out both the -1 entry and unused zero entries, so a codelet for any
    // length gets no factor bonus from them.
    int max_factor = 0;
    for (int i = 0; i < 4; i++)
        if (cd->factors[i] > max_factor)
            max_factor = cd->factors[i];
    if (max_factor > 0)
        prio += 16 * max_factor;
    return prio;
}

// Decides whether a codelet may serve a request; kr_tx_init_subtx passes req_flags after relaxing
// them.
bool kr_tx_codelet_matches(const KRTXCodelet *cd, int type, uint64_t req_flags, int len, int inv,
                           int cpu_flags)
{
    if (!type_matches(cd, type) || !direction_matches(cd, inv))
        return false;
    // The first test lets a codelet offer more than was asked. The second works both ways for
    // kExactFlags: a codelet that expects preshuffled input, for instance, must not be chosen for
    // a request that did not ask for it.
    if ((req_flags & cd->flags) != req_flags ||
        (req_flags & kExactFlags) != (cd->flags & kExactFlags))
        return false;
    if (cd->min_len > len || (cd->max_len != -1 && cd->max_len < len))
        return false;
    if (!cpu_matches(cd, cpu_flags))
        return false;
    return factors_match(cd, len);
}

// Fills dst with one part of each split of len into two coprime parts, best first, and returns how
// many there are, or an error if there are none. The caller gets the other part by dividing len by
// the entry.
int kr_tx_decompose_length(int dst[KR_TX_MAX_DECOMPOSITIONS], int type, int len, int inv)
{
    struct Entry {
        int len;
        int len2;
        int prio;
        const KRTXCodelet *cd;
    };
    Entry ld[KR_TX_MAX_DECOMPOSITIONS];
    int nb = 0;
    const int cpu_flags = nx_get_cpu_flags();

    for (int l = KR_TX_NB_LISTS - 1; l >= 0 && nb < KR_TX_MAX_DECOMPOSITIONS; l--) {
        for (const KRTXCodelet *const *p = kr_tx_codelet_lists[l]; *p; p++) {
            if (nb >= KR_TX_MAX_DECOMPOSITIONS)
                break;
            const KRTXCodelet *cd = *p;
            if (!type_matches(cd, type) || !direction_matches(cd, inv) ||
                !cpu_matches(cd, cpu_flags))
                continue;

            // Until a -1 factor is met, product * remaining equals len. For len 240 a codelet with
            // factor 15 gives 15 and 16, and one with factor 2 gives 16 and 15.
            int remaining = len;
            int product = 1;
            int found = 0;
            for (int i = 0; i < KR_TX_MAX_FACTORS; i++) {
                const int f = cd->factors[i];
                if (!f || remaining == 1)
                    break;
                if (f == -1) {
                    product *= remaining;
                    found++;
                } else if (f == 2) {
                    if (!(remaining & 1)) {
                        const int tz = __builtin_ctz(static_cast<unsigned>(remaining));
                        remaining >>= tz;
                        product <<= tz;
                        found++;
                    }
                } else if (remaining % f == 0) {
                    found++;
                    while (remaining % f == 0) {
                        product *= f;
                        remaining /= f;
                    }
                }
            }
            // Rejects a codelet that lacks enough of its factors, covers the whole length and so
            // splits nothing, leaves parts with a common divisor, or cannot run at the length it
            // would get.
            if (found < cd->nb_factors || product == len || nx_gcd(product, remaining) != 1 ||
                product < cd->min_len || (cd->max_len != -1 && product > cd->max_len))
                continue;

            // Weighting by the covered length favours codelets that take the larger share of the
            // work: priority 368 at length 15 scores 5520. The multiplication is done in 64 bits.
            const int score = static_cast<int>(
                static_cast<int64_t>(kr_tx_codelet_prio(cd, cpu_flags, product)) * product);
            bool merged = false;
            // Each covered length is listed once. A later codelet can raise the score, but the
            // first one found stays in the entry, and its nb_factors decides below which part is
            // reported.
            for (int i = 0; i < nb; i++) {
                if (ld[i].len == product) {
                    if (score > ld[i].prio)
                        ld[i].prio = score;
                    merged = true;
                    break;
                }
            }
            if (!merged)
                ld[nb++] = {product, remaining, score, cd};
        }
    }
    if (!nb)
        return NXERROR(EINVAL);

    tx_sort(ld, nb, [](const Entry &a, const Entry &b) { return cmp_prio(a.prio, b.prio); });
    // A codelet with several required factors reports the part it leaves over, one with a single
    // factor the part it covers.
    for (int i = 0; i < nb; i++)
        dst[i] = ld[i].cd->nb_factors > 1 ? ld[i].len2 : ld[i].len;
    return nb;
}

// Releases what a context owns and empties it for reuse. Children go first, and uninit runs while
// the context's own map, exp and tmp are still there to be read.
void kr_tx_reset_ctx(NXTXContext *s, int depth)
{
    if (!s)
        return;
    if (s->sub)
        for (int i = 0; i < KR_TX_MAX_SUB; i++)
            kr_tx_reset_ctx(&s->sub[i], depth + 1);
    if (s->cd_self && s->cd_self->uninit)
        s->cd_self->uninit(s);
    // At depth 0 the sub array itself is kept, so the next candidate tried in this context reuses
    // the block; deeper arrays are freed.
    if (depth)
        nx_freep(&s->sub);
    nx_freep(&s->map);
    nx_freep(&s->exp);
    nx_freep(&s->tmp);
    s->nb_sub = 0;
    s->opaque = nullptr;
    for (auto &f : s->fn)
        f = nullptr;
}

// Frees the sub array too, but not s itself, which stays with the caller.
void kr_tx_uninit_tree(NXTXContext *s)
{
    kr_tx_reset_ctx(s, 1);
}

// Used between candidates: s lives inside its parent's sub array and is about to be filled again.
void kr_tx_clear_ctx(NXTXContext *s)
{
    kr_tx_reset_ctx(s, 0);
}

void kr_tx_print_type(NXBPrint *bp, int type)
{
    nx_bprintf(bp, "%s", type_name(type));
}

void kr_tx_print_flags(NXBPrint *bp, uint64_t flags)
{
    static const struct {
        uint64_t flag;
        const char *name;
    } names[] = {
        {KR_TX_ALIGNED, "aligned"},
        {NX_TX_UNALIGNED, "unaligned"},
        {NX_TX_INPLACE, "inplace"},
        {KR_TX_OUT_OF_PLACE, "out_of_place"},
        {KR_TX_FWD_ONLY, "fwd_only"},
        {KR_TX_INV_ONLY, "inv_only"},
        {KR_TX_PRESHUF, "preshuf"},
        {NX_TX_IMDCT_FULL, "imdct_full"},
        {NX_TX_REAL_TO_REAL, "real_to_real"},
        {NX_TX_REAL_TO_IMAGINARY, "real_to_imaginary"},
        {KR_TX_ASM_CALL, "asm_call"},
    };
    bool prev = false;
    nx_bprintf(bp, "flags: [");
    for (const auto &n : names) {
        if (!(flags & n.flag))
            continue;
        nx_bprintf(bp, "%s%s", prev ? ", " : "", n.name);
        prev = true;
    }
    nx_bprintf(bp, "]");
}

// Logs one codelet on a single line. A positive len prints that length; 0 prints the supported
// range, such as [2, ∞] for min_len 2 and max_len -1.
void kr_tx_print_codelet(const KRTXCodelet *cd, int prio, int len, int print_prio, int level)
{
    NXBPrint bp;
    nx_bprint_init(&bp, 0, NX_BPRINT_SIZE_AUTOMATIC);
    nx_bprintf(&bp, "%s - type: ", cd->name);
    kr_tx_print_type(&bp, cd->type);
    nx_bprintf(&bp, ", len: ");
    if (len > 0) {
        nx_bprintf(&bp, "%i", len);
    } else {
        if (cd->min_len != cd->max_len)
            nx_bprintf(&bp, "[%i, ", cd->min_len);
        if (cd->max_len == -1)
            nx_bprintf(&bp, "∞");
        else
            nx_bprintf(&bp, "%i", cd->max_len);
    }
    // Closes the bracket opened above, so its condition has to mirror the one that printed the
    // opening bracket.
    const char *close = (!len && cd->min_len != cd->max_len) ? "]" : "";
    if (cd->factors[1]) {
        nx_bprintf(&bp, "%s, factors", close);
        if (!cd->nb_factors)
            nx_bprintf(&bp, ": [");
        else
            nx_bprintf(&bp, "[%i]: [", cd->nb_factors);
        for (int i = 0; i < KR_TX_MAX_FACTORS && cd->factors[i]; i++) {
            if (i)
                nx_bprintf(&bp, ", ");
            if (cd->factors[i] == -1)
                nx_bprintf(&bp, "any");
            else
                nx_bprintf(&bp, "%i", cd->factors[i]);
        }
        nx_bprintf(&bp, "], ");
    } else {
        nx_bprintf(&bp, "%s, factor: %i, ", close, cd->factors[0]);
    }
    kr_tx_print_flags(&bp, cd->flags);
    if (print_prio)
        nx_bprintf(&bp, ", prio: %i", prio);
    nx_log(nullptr, level, "%s\n", bp.str);
    nx_bprint_finalize(&bp, nullptr);
}

// Prints a node and then its children, indented one step deeper. The priority passed is the static
// one, and it is not shown.
void kr_tx_print_tree(const NXTXContext *s, int depth)
{
    for (int i = 0; i <= depth; i++)
        nx_log(nullptr, NX_LOG_DEBUG, "    ");
    kr_tx_print_codelet(s->cd_self, s->cd_self->prio, s->len, 0, NX_LOG_DEBUG);
    for (int i = 0; i < s->nb_sub; i++)
        kr_tx_print_tree(&s->sub[i], depth + 1);
}

// Adds one sub-transform to s, in slot nb_sub. On success nb_sub has grown by one; on failure it
// is unchanged, and the result is the error of the last candidate tried, or ENOSYS if none
// matched.
int kr_tx_init_subtx(NXTXContext *s, int type, uint64_t flags, const KRTXCodeletOptions *opts,
                     int len, int inv, const void *scale)
{
    // A context has room for four sub-transforms and no more.
    if (s->nb_sub >= KR_TX_MAX_SUB)
        return NXERROR(EINVAL);

    const int cpu_flags = nx_get_cpu_flags();
    // Relaxes the request for matching only; the original flags still go to init. Aligned buffers
    // suit both kinds of codelet, so an aligned request ends up with neither alignment bit, while
    // an unaligned one keeps its bit and shuts out aligned-only codelets. If both in-place and
    // out-of-place are set, either kind will do.
    uint64_t req = flags;
    if (req & KR_TX_ALIGNED)
        req |= NX_TX_UNALIGNED;
    if ((req & NX_TX_INPLACE) && (req & KR_TX_OUT_OF_PLACE))
        req &= ~(NX_TX_INPLACE | KR_TX_OUT_OF_PLACE);
    if ((req & KR_TX_ALIGNED) && (req & NX_TX_UNALIGNED))
        req &= ~(KR_TX_ALIGNED | NX_TX_UNALIGNED);

    Match *list = nullptr;
    unsigned list_size = 0;
    int nb = 0;
    for (int l = KR_TX_NB_LISTS - 1; l >= 0; l--) {
        for (const KRTXCodelet *const *p = kr_tx_codelet_lists[l]; *p; p++) {
            const KRTXCodelet *cd = *p;
            if (!kr_tx_codelet_matches(cd, type, req, len, inv, cpu_flags))
                continue;
            // The result goes into its own pointer first, so that the old block can still be freed
            // if growing fails.
            Match *grown = static_cast<Match *>(
                nx_fast_realloc(list, &list_size, (nb + 1) * sizeof(*list)));
            if (!grown) {
                free_match_list(&list);
                return NXERROR(ENOMEM);
            }
            list = grown;
            list[nb++] = {cd, kr_tx_codelet_prio(cd, cpu_flags, len)};
        }
    }
    if (!nb)
        return NXERROR(ENOSYS);

    tx_sort(list, nb, [](const Match &a, const Match &b) { return cmp_prio(a.prio, b.prio); });

    if (nx_log_get_level() >= NX_LOG_TRACE) {
        NXBPrint bp;
        nx_bprint_init(&bp, 0, NX_BPRINT_SIZE_AUTOMATIC);
        nx_bprintf(&bp, "For transform of length %i, %s, ", len, inv ? "inverse" : "forward");
        kr_tx_print_type(&bp, type);
        nx_bprintf(&bp, ", ");
        kr_tx_print_flags(&bp, flags);
        nx_bprintf(&bp, ", found %i matches%s", nb, nb ? ":" : ".");
        nx_log(nullptr, NX_LOG_TRACE, "%s\n", bp.str);
        nx_bprint_finalize(&bp, nullptr);
        for (int i = 0; i < nb; i++) {
            nx_log(nullptr, NX_LOG_TRACE, "    %i: ", i + 1);
            kr_tx_print_codelet(list[i].cd, list[i].prio, 0, 1, NX_LOG_TRACE);
        }
    }

    // Allocated once for the full number of slots, so adding a sibling never moves the contexts
    // already built. Zeroing matters because resets and map checks read fields that init may not
    // have set.
    if (!s->sub) {
        s->sub = static_cast<NXTXContext *>(nx_mallocz(KR_TX_MAX_SUB * sizeof(*s->sub)));
        if (!s->sub) {
            free_match_list(&list);
            return NXERROR(ENOMEM);
        }
    }

    int ret = 0;
    for (int i = 0; i < nb; i++) {
        const KRTXCodelet *cd = list[i].cd;
        NXTXContext *sctx = &s->sub[s->nb_sub];
        // Filled in before init runs, since init functions read them: null_init looks at the type.
        sctx->len = len;
        sctx->inv = inv;
        sctx->type = type;
        sctx->flags = cd->flags | flags;
        sctx->cd_self = cd;
        s->fn[s->nb_sub] = cd->function;
        s->cd[s->nb_sub] = cd;

        ret = cd->init ? cd->init(sctx, cd, flags, opts, len, inv, scale) : 0;
        if (ret >= 0) {
            // The caller asked for a map, but the codelet set no direction, so it gets the
            // identity map and the parent can index through it like any other.
            if (opts && opts->map_dir != KR_TX_MAP_NONE && sctx->map_dir == KR_TX_MAP_NONE) {
                // The parent permutes for this sub-transform, which keeps no
                // order of its own: natural order.
                nx_freep(&sctx->map);
                sctx->map = static_cast<int32_t *>(nx_malloc_array(len, sizeof(*sctx->map)));
                if (!sctx->map) {
                    ret = NXERROR(ENOMEM);
                } else {
                    for (int j = 0; j < len; j++)
                        sctx->map[j] = j;
                }
            } else if (opts && opts->map_dir != sctx->map_dir && sctx->map) {
                int32_t *copy =
                    static_cast<int32_t *>(nx_memdup(sctx->map, len * sizeof(*sctx->map)));
                if (!copy) {
                    ret = NXERROR(ENOMEM);
                } else {
                    for (int j = 0; j < len; j++)
                        sctx->map[copy[j]] = j;
                    nx_free(copy);
                }
            }
            if (ret >= 0) {
                s->nb_sub++;
                free_match_list(&list);
                return ret;
            }
            // The converted map could not be built: undo this candidate.
        }
        // Clear the slot before the next candidate is written to the same index.
        s->fn[s->nb_sub] = nullptr;
        s->cd[s->nb_sub] = nullptr;
        kr_tx_clear_ctx(sctx);
        // Running out of memory ends the search; other errors only rule out this candidate.
        if (ret == NXERROR(ENOMEM))
            break;
    }

    // The array goes only if no sibling is using it.
    if (!s->nb_sub)
        nx_freep(&s->sub);
    free_match_list(&list);
    return ret;
}

int nx_tx_init(NXTXContext **ctx, NXTXFunction *tx, NXTXType type, int inv, int len,
               const void *scale, NXTXFlags flags)
{
    static const double default_scale_d = 1.0;
    static const float default_scale_f = 1.0f;

    // The unsigned comparison rejects negative types as well as those above 17.
    if (len == 0 || static_cast<uint32_t>(type) > 17u || !ctx || !tx)
        return NXERROR(EINVAL);

    // Maps and factor tables use the direction as a bit.
    inv = inv ? 1 : 0;
    // Each missing public flag becomes its explicit opposite, because matching compares set bits
    // only. Flags of 0 thus turn into aligned plus out of place.
    if (!(flags & NX_TX_UNALIGNED))
        flags |= KR_TX_ALIGNED;
    if (!(flags & NX_TX_INPLACE))
        flags |= KR_TX_OUT_OF_PLACE;

    // The default must have the width the codelet will read: a double for the double types, a
    // float for the others, int32 included. The complex DFTs do not read it.
    if (!scale) {
        switch (type) {
        case NX_TX_FFT_FLOAT:
        case NX_TX_FFT_DOUBLE:
        case NX_TX_FFT_INT32:
            break;
        case NX_TX_MDCT_DOUBLE:
        case NX_TX_RDFT_DOUBLE:
        case NX_TX_DCT_DOUBLE:
        case NX_TX_DCT_I_DOUBLE:
        case NX_TX_DST_I_DOUBLE:
            scale = &default_scale_d;
            break;
        default:
            scale = &default_scale_f;
            break;
        }
    }

    // A temporary parent that lends its first slot to the real transform. It must be zeroed, since
    // nb_sub and sub are read at once. The caller receives the sub array, whose first element is
    // the context, so nothing has to be freed from the root itself.
    NXTXContext root;
    memset(&root, 0, sizeof(root));
    const int ret = kr_tx_init_subtx(&root, type, flags, nullptr, len, inv, scale);
    if (ret < 0)
        return ret;

    *ctx = root.sub;
    *tx = root.fn[0];
    // The tree's text is built only when the log level lets it through:
    // decoders set up several transforms each time they open.
    if (nx_log_get_level() >= NX_LOG_DEBUG) {
        nx_log(nullptr, NX_LOG_DEBUG, "Transform tree:\n");
        kr_tx_print_tree(*ctx, 0);
    }
    return ret;
}

void nx_tx_uninit(NXTXContext **ctx)
{
    if (!ctx || !*ctx)
        return;
    // Empties the first context and everything below it; the block that holds it is freed next.
    kr_tx_uninit_tree(*ctx);
    nx_freep(ctx);
}
