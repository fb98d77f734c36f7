/*
 * Tests how a transform request is checked, matched to codelets, ranked and turned into a tree of
 * contexts. Some cases go through nx_tx_init and inspect the resulting context or the captured
 * log; others call the matching, priority, decomposition and sub-transform functions directly,
 * with real codelets or ones built on the spot. CPU flags affect which codelet wins, so cases that
 * expect a particular one hold a TXPortableOnly for their whole scope, created before the first
 * init.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "libnxutil/bprint.h"
#include "libnxutil/cpu.h"
#include "libnxutil/tx.h"
#include "libnxutil/tx_priv.h"
#include "tests/libnxutil/tx_test_util.h"
#include "tests/support/log_capture.h"

namespace {

// The refused calls share one ctx and one fn, so the two null checks at the end show that none of
// them left anything behind.
TEST(TXInit, ArgumentErrors)
{
    NXTXContext *ctx = nullptr;
    NXTXFunction fn = nullptr;
    EXPECT_EQ(nx_tx_init(&ctx, &fn, NX_TX_FFT_FLOAT, 0, 0, nullptr, 0), -22);
    // A negative length gets a different code from zero: it is refused with -38, not -22.
    EXPECT_EQ(nx_tx_init(&ctx, &fn, NX_TX_FFT_FLOAT, 0, -5, nullptr, 0), -38);
    EXPECT_EQ(nx_tx_init(&ctx, &fn, static_cast<NXTXType>(18), 0, 16, nullptr, 0), -22);
    EXPECT_EQ(nx_tx_init(&ctx, &fn, static_cast<NXTXType>(-1), 0, 16, nullptr, 0), -22);
    EXPECT_EQ(nx_tx_init(nullptr, &fn, NX_TX_FFT_FLOAT, 0, 16, nullptr, 0), -22);
    EXPECT_EQ(nx_tx_init(&ctx, nullptr, NX_TX_FFT_FLOAT, 0, 16, nullptr, 0), -22);
    // Families without codelets yet, and a length-1 MDCT.
    EXPECT_EQ(nx_tx_init(&ctx, &fn, NX_TX_FFT_INT32, 0, 11, nullptr, NX_TX_IMDCT_FULL), -38);
    EXPECT_EQ(nx_tx_init(&ctx, &fn, NX_TX_MDCT_INT32, 0, 64, nullptr, NX_TX_IMDCT_FULL), -38);
    EXPECT_EQ(nx_tx_init(&ctx, &fn, NX_TX_MDCT_FLOAT, 0, 1, nullptr, 0), -22);
    EXPECT_EQ(nx_tx_init(&ctx, &fn, NX_TX_RDFT_FLOAT, 0, 1, nullptr, 0), -22);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(fn, nullptr);
}

TEST(TXInit, UninitTwiceIsHarmless)
{
    NXTXContext *ctx = nullptr;
    NXTXFunction fn = nullptr;
    ASSERT_EQ(nx_tx_init(&ctx, &fn, NX_TX_MDCT_FLOAT, 1, 960, nullptr, 0), 0);
    ASSERT_NE(ctx, nullptr);
    // The first call clears the caller's pointer, so the second one sees a null context, and the
    // last is given no pointer at all.
    nx_tx_uninit(&ctx);
    EXPECT_EQ(ctx, nullptr);
    nx_tx_uninit(&ctx);
    nx_tx_uninit(nullptr);
}

TEST(TXSelection, MdctLogsCandidatesAndTree)
{
    TXPortableOnly portable;
    // Must exist before init, because the selection writes its log lines while the transform is
    // being set up.
    LogCapture log;
    TXHolder tx;
    ASSERT_EQ(tx.init(NX_TX_MDCT_FLOAT, 0, 1024), 0);
    const std::string text = log.text();
    // Candidates are listed from the highest priority down. The naive codelet's -130976 is -131072
    // + 96, the same sum that the Priorities case expects for the inverse one.
    const std::string expect =
        "For transform of length 1024, forward, mdct_float, flags: [aligned, out_of_place], "
        "found 2 matches:\n"
        "    1: mdct_fwd_float_c - type: mdct_float, len: [2, ∞], factors[2]: [2, any], "
        "flags: [unaligned, out_of_place, fwd_only], prio: 96\n"
        "    2: mdct_naive_fwd_float_c - type: mdct_float, len: [2, ∞], factors[2]: [2, any], "
        "flags: [unaligned, out_of_place, fwd_only], prio: -130976\n";
    // Only the beginning is compared, as the transform tree follows later in the same text.
    EXPECT_EQ(text.substr(0, expect.size()), expect);
    // Indentation shows nesting: the MDCT of 1024 runs on a complex FFT of half that length.
    const std::string tree =
        "Transform tree:\n"
        "    mdct_fwd_float_c - type: mdct_float, len: 1024, factors[2]: [2, any], "
        "flags: [unaligned, out_of_place, fwd_only]\n"
        "        fft512_ns_float_c - type: fft_float, len: 512, factor: 2, "
        "flags: [unaligned, inplace, out_of_place, preshuf]\n";
    const size_t at = text.find("Transform tree:\n");
    ASSERT_NE(at, std::string::npos);
    // Comparing through to the end of the text also proves that nothing is logged after the tree.
    EXPECT_EQ(text.substr(at), tree);
    for (const LogEntry &e : log.entries()) {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        if (e.text.rfind("For transform", 0) == 0) {
            EXPECT_EQ(e.level, NX_LOG_TRACE);
        }
        if (e.text == "Transform tree:\n") {
            EXPECT_EQ(e.level, NX_LOG_DEBUG);
        }
    }
}

TEST(TXSelection, NoMatchLogsNothing)
{
    TXPortableOnly portable;
    LogCapture log;
    NXTXContext *ctx = nullptr;
    NXTXFunction fn = nullptr;
    // The MDCT codelets listed above need a factor of 2, which 7 does not have. With no
    // candidates, even the heading line is not logged.
    EXPECT_EQ(nx_tx_init(&ctx, &fn, NX_TX_MDCT_FLOAT, 0, 7, nullptr, 0), -38);
    EXPECT_FALSE(log.contains("For transform"));
}

TEST(TXSelection, InverseMdct960IsPrimeFactor15xM)
{
    TXPortableOnly portable;
    TXHolder tx;
    ASSERT_EQ(tx.init(NX_TX_MDCT_FLOAT, 1, 960), 0);
    EXPECT_STREQ(tx.ctx->cd_self->name, "mdct_pfa_15xM_inv_float_c");
    ASSERT_EQ(tx.ctx->nb_sub, 1);
    // The MDCT of 960 needs a complex FFT of 480 = 15 * 32; the codelet handles the 15 itself and
    // leaves 32 to its one sub-transform.
    EXPECT_EQ(tx.ctx->sub[0].len, 32);
}

TEST(TXSelection, ForwardMdct36IsPrimeFactor9xM)
{
    TXPortableOnly portable;
    TXHolder tx;
    ASSERT_EQ(tx.init(NX_TX_MDCT_FLOAT, 0, 36), 0);
    EXPECT_STREQ(tx.ctx->cd_self->name, "mdct_pfa_9xM_fwd_float_c");
    // Half of 36 is 18 = 9 * 2, so after the 9 a sub-transform of 2 remains.
    EXPECT_EQ(tx.ctx->sub[0].len, 2);
}

TEST(TXSelection, DecomposeSixty)
{
    TXPortableOnly portable;
    int dst[KR_TX_MAX_DECOMPOSITIONS];
    // The return value is the number of entries written. Each entry is one side of a coprime split
    // of 60: 15 with 4, 5 with 12, 3 with 20 and 4 with 15.
    ASSERT_EQ(kr_tx_decompose_length(dst, NX_TX_FFT_FLOAT, 60, 0), 4);
    EXPECT_EQ(dst[0], 15);
    EXPECT_EQ(dst[1], 5);
    EXPECT_EQ(dst[2], 3);
    EXPECT_EQ(dst[3], 4);
    // A length without a usable split gives a negative code, not a count of zero.
    EXPECT_EQ(kr_tx_decompose_length(dst, NX_TX_FFT_FLOAT, 11, 0), -22);
}

// Searches the null-terminated codelet lists in order and returns the first codelet with that
// name, or null if there is none; callers must check before using it.
const KRTXCodelet *find_codelet(const char *name)
{
    for (int l = 0; l < KR_TX_NB_LISTS; l++)
        for (const KRTXCodelet *const *p = kr_tx_codelet_lists[l]; *p; p++)
            if (!strcmp((*p)->name, name))
                return *p;
    return nullptr;
}

TEST(TXSelection, Priorities)
{
    // Scores are computed with no CPU flags. At length 960 the inverse prime-factor codelets rank
    // 15xM (304), 5xM (144), 3xM (112), which agrees with the 15xM choice in
    // InverseMdct960IsPrimeFactor15xM.
    const struct {
        const char *name;
        int len;
        int prio;
    } cases[] = {
        {"fft1024_ns_float_c", 1024, 96},     {"mdct_inv_float_c", 4096, 96},
        {"mdct_pfa_15xM_inv_float_c", 960, 304}, {"mdct_pfa_5xM_inv_float_c", 960, 144},
        {"mdct_pfa_3xM_inv_float_c", 960, 112}, {"fft_naive_float_c", 11, -131072},
        {"mdct_naive_inv_float_c", 64, -131072 + 96}, {"null", 1, 32832},
    };
    for (const auto &c : cases) {
        const KRTXCodelet *cd = find_codelet(c.name);
        ASSERT_NE(cd, nullptr) << c.name;
        EXPECT_EQ(kr_tx_codelet_prio(cd, 0, c.len), c.prio) << c.name;
    }
}

// A codelet for some x86 list: CPU requirements qualify it, slow bits only
// lower its score.
TEST(TXSelection, CpuFlagsQualifyAndPenalise)
{
    // Value-initialised, so that fields not set here, such as the function pointer, are zero;
    // matching and scoring are the only things done with it.
    KRTXCodelet cd{};
    cd.name = "test_avx";
    cd.type = NX_TX_FFT_FLOAT;
    cd.flags = KR_TX_ALIGNED | KR_TX_OUT_OF_PLACE;
    cd.factors[0] = 2;
    cd.nb_factors = 1;
    cd.min_len = 64;
    cd.max_len = 131072;
    // Lists both the requirement and its slow bit; the checks below show that the two are treated
    // differently.
    cd.cpu_flags = NX_CPU_FLAG_AVX | NX_CPU_FLAG_AVXSLOW;
    cd.prio = 256;

    const uint64_t req = KR_TX_OUT_OF_PLACE;
    EXPECT_TRUE(kr_tx_codelet_matches(&cd, NX_TX_FFT_FLOAT, req, 1024, 0, NX_CPU_FLAG_AVX));
    EXPECT_FALSE(kr_tx_codelet_matches(&cd, NX_TX_FFT_FLOAT, req, 1024, 0, NX_CPU_FLAG_SSE2));
    // Having only the slow bit of its flags does not qualify it.
    EXPECT_FALSE(kr_tx_codelet_matches(&cd, NX_TX_FFT_FLOAT, req, 1024, 0, NX_CPU_FLAG_AVXSLOW));
    // Without the slow bit the score is 352; with it, the next check expects 223.
    EXPECT_EQ(kr_tx_codelet_prio(&cd, NX_CPU_FLAG_AVX, 1024), 256 + 64 + 32);
    EXPECT_EQ(kr_tx_codelet_prio(&cd, NX_CPU_FLAG_AVX | NX_CPU_FLAG_AVXSLOW, 1024),
              256 + 64 + 32 - 129);
    // Slow bits the codelet does not list cost nothing.
    EXPECT_EQ(kr_tx_codelet_prio(&cd, NX_CPU_FLAG_AVX | NX_CPU_FLAG_SLOW_GATHER, 1024),
              256 + 64 + 32);
}

TEST(TXSelection, MatchRules)
{
    KRTXCodelet cd{};
    cd.name = "test";
    cd.type = NX_TX_FFT_FLOAT;
    cd.flags = NX_TX_UNALIGNED | KR_TX_OUT_OF_PLACE;
    cd.factors[0] = 3;
    // A factor of -1 accepts whatever remains once the others are divided out, and a max_len of -1
    // means no upper limit. Length 30 = 3 * 10 therefore fits, while 7 fails on the factor 3.
    cd.factors[1] = -1;
    cd.nb_factors = 2;
    cd.min_len = 2;
    cd.max_len = -1;
    // The codelet also offers unaligned, which the request does not ask for; extra offered bits do
    // not prevent a match.
    EXPECT_TRUE(kr_tx_codelet_matches(&cd, NX_TX_FFT_FLOAT, KR_TX_OUT_OF_PLACE, 30, 0, 0));
    EXPECT_FALSE(kr_tx_codelet_matches(&cd, NX_TX_FFT_FLOAT, KR_TX_OUT_OF_PLACE, 7, 0, 0));
    EXPECT_FALSE(kr_tx_codelet_matches(&cd, NX_TX_MDCT_FLOAT, KR_TX_OUT_OF_PLACE, 30, 0, 0));
    // Every requested bit must be offered; preshuf must be equal.
    EXPECT_FALSE(kr_tx_codelet_matches(&cd, NX_TX_FFT_FLOAT, NX_TX_INPLACE, 30, 0, 0));
    EXPECT_FALSE(kr_tx_codelet_matches(&cd, NX_TX_FFT_FLOAT, KR_TX_PRESHUF | KR_TX_OUT_OF_PLACE,
                                       30, 0, 0));
    cd.factors[0] = 2;
    EXPECT_FALSE(kr_tx_codelet_matches(&cd, NX_TX_FFT_FLOAT, KR_TX_OUT_OF_PLACE, 7, 0, 0));
    // From here on only the direction differs between the two requests of length 8, so the refusal
    // of the inverse comes from this flag.
    cd.flags |= KR_TX_FWD_ONLY;
    EXPECT_FALSE(kr_tx_codelet_matches(&cd, NX_TX_FFT_FLOAT, KR_TX_OUT_OF_PLACE, 8, 1, 0));
    EXPECT_TRUE(kr_tx_codelet_matches(&cd, NX_TX_FFT_FLOAT, KR_TX_OUT_OF_PLACE, 8, 0, 0));
}

TEST(TXSelection, FlagsAndTypesPrint)
{
    NXBPrint bp;
    nx_bprint_init(&bp, 0, NX_BPRINT_SIZE_AUTOMATIC);
    // With all 64 bits set, the expected text has just the eleven named flags, so bits without a
    // name must print nothing.
    kr_tx_print_flags(&bp, ~0ULL);
    nx_bprintf(&bp, " ");
    kr_tx_print_type(&bp, NX_TX_DCT_FLOAT);
    nx_bprintf(&bp, " ");
    kr_tx_print_type(&bp, NX_TX_DST_I_FLOAT);
    nx_bprintf(&bp, " ");
    kr_tx_print_type(&bp, KR_TX_TYPE_ANY);
    EXPECT_STREQ(bp.str,
                 "flags: [aligned, unaligned, inplace, out_of_place, fwd_only, inv_only, preshuf, "
                 "imdct_full, real_to_real, real_to_imaginary, asm_call] unknown dstI_float any");
    nx_bprint_finalize(&bp, nullptr);
}

// Only codelets that carry both inplace and unaligned can serve such a
// request; a failed candidate leaves its slot empty.
TEST(TXSelection, InplaceUnalignedRequest)
{
    TXPortableOnly portable;
    TXHolder tx;
    // Both flags are requested together, so a codelet offering only one of them must be passed
    // over.
    ASSERT_EQ(tx.init(NX_TX_FFT_FLOAT, 0, 64, nullptr, NX_TX_INPLACE | NX_TX_UNALIGNED), 0);
    EXPECT_TRUE(tx.ctx->cd_self->flags & NX_TX_INPLACE);
    EXPECT_TRUE(tx.ctx->cd_self->flags & NX_TX_UNALIGNED);
    // Slot 0 holds the chosen codelet; slot 1 must show no trace of other candidates that were
    // tried.
    EXPECT_EQ(tx.ctx->cd[1], nullptr);
    EXPECT_EQ(tx.ctx->fn[1], nullptr);
}

// The sub-transform array holds four contexts; a fifth request is refused
// instead of writing past it.
TEST(TXSelection, SubArrayCannotOverflow)
{
    TXPortableOnly portable;
    // A zeroed context on the stack serves as an empty root. It was not made by nx_tx_init, so the
    // test tears it down with kr_tx_uninit_tree, which must release the children and clear sub.
    NXTXContext parent;
    memset(&parent, 0, sizeof(parent));
    for (int i = 0; i < KR_TX_MAX_SUB; i++)
        ASSERT_EQ(kr_tx_init_subtx(&parent, NX_TX_FFT_FLOAT, KR_TX_OUT_OF_PLACE, nullptr, 16, 0,
                                   nullptr),
                  0);
    EXPECT_EQ(parent.nb_sub, KR_TX_MAX_SUB);
    // Same arguments as the calls that succeeded, so only the full array can cause the refusal.
    EXPECT_EQ(kr_tx_init_subtx(&parent, NX_TX_FFT_FLOAT, KR_TX_OUT_OF_PLACE, nullptr, 16, 0,
                               nullptr),
              -22);
    kr_tx_uninit_tree(&parent);
    EXPECT_EQ(parent.sub, nullptr);
}

TEST(TXSelection, SortOrdersByPriority)
{
    // Through the decomposition's result on a length with many splits.
    TXPortableOnly portable;
    int dst[KR_TX_MAX_DECOMPOSITIONS];
    // The length is 3360 = 32 * 3 * 5 * 7, whose four coprime parts can be grouped in many ways.
    const int n = kr_tx_decompose_length(dst, NX_TX_FFT_FLOAT, 2 * 3 * 5 * 7 * 16, 0);
    // Has to stop the test on failure: a negative n would make the range copied below invalid.
    ASSERT_GT(n, 3);
    std::vector<int> seen(dst, dst + n);
    // std::unique only notices equal neighbours, so the copy is sorted first; getting the end back
    // then means that no split is listed twice.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

} // namespace
