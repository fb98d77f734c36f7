/*
 * These tests run the index-map generators on bare contexts and compare the resulting permutations
 * with literal tables or closed formulas. A generator takes the length and direction from the
 * context or its arguments and leaves its result in s.map, which the tests read directly. The
 * later tests check the float twiddle tables, which are process-wide state: once filled they stay
 * filled. A check that a table is still empty therefore needs a process of its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libnxutil/mem.h"
#include "libnxutil/tx_priv.h"
#include "libnxutil/tx_tables.h"

namespace {

// A zeroed context with just length and direction set, enough for a generator to run on. The
// destructor tears down whatever the generator attached, so an instance must not be copied: two
// destructors would get the same pointers. map(n) doesn't check n, which must not exceed the
// entries the generator wrote.
struct MapCtx {
    NXTXContext s;
    MapCtx(int len, int inv)
    {
        memset(&s, 0, sizeof(s));
        s.len = len;
        s.inv = inv;
    }
    ~MapCtx() { kr_tx_uninit_tree(&s); }
    std::vector<int> map(int n) const { return std::vector<int>(s.map, s.map + n); }
};

using V = std::vector<int>;

// A gather map names the input index for each position. Length 8 forward lists the even indices
// first (0, 4, 2, 6), then 1, 5, then 7, 3. The inverse map is the forward one negated modulo the
// length: 2 becomes 6 and 1 becomes 7. A scatter map is the inverse permutation: at length 16
// input 8 lands at position 1, so entry 8 is 1. Null options mean gather.
TEST(TXMaps, PowerOfTwoRevtab)
{
    const KRTXCodeletOptions scatter = {KR_TX_MAP_SCATTER};
    const struct {
        int len, inv;
        const KRTXCodeletOptions *opts;
        V expect;
        KRTXMapDirection dir;
    } cases[] = {
        {2, 0, nullptr, {0, 1}, KR_TX_MAP_GATHER},
        {2, 1, &scatter, {0, 1}, KR_TX_MAP_SCATTER},
        {4, 0, nullptr, {0, 2, 1, 3}, KR_TX_MAP_GATHER},
        {4, 1, nullptr, {0, 2, 3, 1}, KR_TX_MAP_GATHER},
        {8, 0, nullptr, {0, 4, 2, 6, 1, 5, 7, 3}, KR_TX_MAP_GATHER},
        {8, 1, nullptr, {0, 4, 6, 2, 7, 3, 1, 5}, KR_TX_MAP_GATHER},
        {16, 0, &scatter, {0, 8, 4, 14, 2, 10, 7, 13, 1, 9, 5, 15, 3, 11, 6, 12},
         KR_TX_MAP_SCATTER},
    };
    for (const auto &c : cases) {
        MapCtx m(c.len, c.inv);
        ASSERT_EQ(kr_tx_gen_ptwo_revtab(&m.s, c.opts), 0);
        EXPECT_EQ(m.map(c.len), c.expect) << c.len << " " << c.inv;
        EXPECT_EQ(m.s.map_dir, c.dir);
    }
    // Options asking for no direction: gather layout, direction none.
    const KRTXCodeletOptions none = {KR_TX_MAP_NONE};
    MapCtx m(4, 0);
    ASSERT_EQ(kr_tx_gen_ptwo_revtab(&m.s, &none), 0);
    EXPECT_EQ(m.map(4), (V{0, 2, 1, 3}));
    EXPECT_EQ(m.s.map_dir, KR_TX_MAP_NONE);
}

// The layout is the power-of-two order with each block split into its even and then its odd
// positions. For length 8, {0, 4, 2, 6, 1, 5, 7, 3} gives 0, 2, 1, 7 followed by 4, 6, 5, 3.
TEST(TXMaps, SplitRadixParity)
{
    const struct {
        int len, dual;
        V expect;
    } cases[] = {
        {8, 0, {0, 2, 1, 7, 4, 6, 5, 3}},
        {16, 0, {0, 4, 2, 14, 8, 12, 10, 6, 1, 5, 9, 13, 15, 3, 7, 11}},
        {32, 2, {0, 8, 4, 28, 16, 24, 20, 12, 2, 10, 30, 6, 18, 26, 14, 22,
                 1, 9, 31, 7, 5, 29, 3, 27, 17, 25, 15, 23, 21, 13, 19, 11}},
    };
    for (const auto &c : cases) {
        MapCtx m(c.len, 0);
        ASSERT_EQ(kr_tx_gen_split_radix_parity_revtab(&m.s, c.len, 0, nullptr, 8, c.dual), 0);
        EXPECT_EQ(m.map(c.len), c.expect) << c.len;
    }
    MapCtx small(2, 0);
    EXPECT_EQ(kr_tx_gen_split_radix_parity_revtab(&small.s, 2, 0, nullptr, 8, 0), -22);
    // Direction none gives the scatter layout here.
    const KRTXCodeletOptions none = {KR_TX_MAP_NONE};
    MapCtx sc(8, 0);
    ASSERT_EQ(kr_tx_gen_split_radix_parity_revtab(&sc.s, 8, 0, &none, 8, 0), 0);
    // Scatter is checked as the inverse of the gather table: gather[3] is 7, so map[7] must be 3.
    const V gather = {0, 2, 1, 7, 4, 6, 5, 3};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(sc.s.map[gather[i]], i);
}

// Row j, column i of the forward 3x5 map is (3j + 5i) mod 15; the last row is 12, 17 - 15 = 2, 22
// - 15 = 7. The inverse map negates every index modulo 15, so 5 becomes 10 and 3 becomes 12.
TEST(TXMaps, PrimeFactorInputMap)
{
    MapCtx fwd(30, 0);
    ASSERT_EQ(kr_tx_gen_pfa_input_map(&fwd.s, nullptr, 3, 5), 0);
    const V f = {0, 5, 10, 3, 8, 13, 6, 11, 1, 9, 14, 4, 12, 2, 7};
    EXPECT_EQ(fwd.map(15), f);
    // A context of length 30 holds two blocks of 15. The second repeats the first without adding
    // 15, so its indices count from the start of its own block.
    EXPECT_EQ(std::vector<int>(fwd.s.map + 15, fwd.s.map + 30), f);
    MapCtx inv(15, 1);
    ASSERT_EQ(kr_tx_gen_pfa_input_map(&inv.s, nullptr, 3, 5), 0);
    EXPECT_EQ(inv.map(15), (V{0, 10, 5, 12, 7, 2, 9, 4, 14, 6, 1, 11, 3, 13, 8}));
}

// The generator writes two maps back to back, 2 * len entries: input first, then output. Input row
// j, column i is (3j + 4i) mod 12 forward and (3j - 4i) mod 12 inverse, so only the order within a
// row of three changes. The output map is the same in both directions.
TEST(TXMaps, CompoundMapping)
{
    MapCtx fwd(12, 0);
    ASSERT_EQ(kr_tx_gen_compound_mapping(&fwd.s, nullptr, 0, 3, 4), 0);
    EXPECT_EQ(fwd.map(12), (V{0, 4, 8, 3, 7, 11, 6, 10, 2, 9, 1, 5}));
    const V out = {0, 5, 10, 3, 4, 9, 2, 7, 8, 1, 6, 11};
    EXPECT_EQ(std::vector<int>(fwd.s.map + 12, fwd.s.map + 24), out);
    MapCtx inv(12, 1);
    ASSERT_EQ(kr_tx_gen_compound_mapping(&inv.s, nullptr, 1, 3, 4), 0);
    EXPECT_EQ(inv.map(12), (V{0, 8, 4, 3, 11, 7, 6, 2, 10, 9, 5, 1}));
    EXPECT_EQ(std::vector<int>(inv.s.map + 12, inv.s.map + 24), out);

    // 5 and 10 share a factor, so the index pairs (k % 5, k % 10) would not be unique and no such
    // mapping exists. The refusal must leave map null.
    MapCtx bad(50, 0);
    EXPECT_EQ(kr_tx_gen_compound_mapping(&bad.s, nullptr, 0, 5, 10), -22);
    EXPECT_EQ(bad.s.map, nullptr);
    MapCtx one(5, 0);
    EXPECT_EQ(kr_tx_gen_compound_mapping(&one.s, nullptr, 0, 5, 1), -22);
    EXPECT_EQ(kr_tx_gen_compound_mapping(&one.s, nullptr, 0, 1, 5), -22);
    EXPECT_EQ(one.s.map, nullptr);
}

// Long splits: the output map stays a permutation (no 32-bit overflow).
TEST(TXMaps, CompoundMappingLongSplit)
{
    // The length is 983040, which fits an int, but a product such as m * m is 2^32 and does not.
    const int n = 15, m = 65536, len = n * m;
    MapCtx c(len, 0);
    ASSERT_EQ(kr_tx_gen_compound_mapping(&c.s, nullptr, 0, n, m), 0);
    std::vector<char> seen(len, 0);
    for (int k = 0; k < len; k++) {
        const int v = c.s.map[len + k];
        // The range check has to come first because v indexes seen. With len values all in range
        // and none repeated, the map is a permutation.
        ASSERT_TRUE(v >= 0 && v < len);
        ASSERT_EQ(seen[v]++, 0);
        // For k = 65537, k % 15 is 2 and k % 65536 is 1, giving 2 * 65536 + 1 = 131073.
        ASSERT_EQ(v, (k % n) * m + (k % m));
    }
}

TEST(TXMaps, InplaceCycleList)
{
    MapCtx parent(16, 0);
    parent.s.sub = static_cast<NXTXContext *>(nx_mallocz(KR_TX_MAX_SUB * sizeof(NXTXContext)));
    ASSERT_NE(parent.s.sub, nullptr);
    // The cycles are read from the sub-context's map, so the call is refused while that map does
    // not exist.
    EXPECT_EQ(kr_tx_gen_inplace_map(&parent.s, 16), -22);

    NXTXContext &sub = parent.s.sub[0];
    sub.len = 16;
    const KRTXCodeletOptions scatter = {KR_TX_MAP_SCATTER};
    ASSERT_EQ(kr_tx_gen_ptwo_revtab(&sub, &scatter), 0);
    ASSERT_EQ(kr_tx_gen_inplace_map(&parent.s, 16), 0);
    // The list holds the lowest index of each cycle longer than one, ended by 0. Here 1 and 8
    // swap, as do 2 and 4, and 5 and 10; 3 runs through 14, 6, 7, 13, 11, 15 and 12. Index 9 maps
    // to itself and is left out. Zero can serve as the end mark because entry 0 stays in place.
    EXPECT_EQ(parent.map(5), (V{1, 2, 3, 5, 0}));

    // An identity map has only fixed points, so the new list must consist of the end mark alone.
    nx_freep(&parent.s.map);
    for (int i = 0; i < 16; i++)
        sub.map[i] = i;
    ASSERT_EQ(kr_tx_gen_inplace_map(&parent.s, 16), 0);
    EXPECT_EQ(parent.s.map[0], 0);
}

TEST(TXMaps, DefaultMap)
{
    // Reading the input as 0, n - 1, ..., 1 turns a forward DFT into an inverse one, so an inverse
    // needs a real map where forward gets the identity.
    MapCtx inv(5, 1);
    ASSERT_EQ(kr_tx_gen_default_map(&inv.s, nullptr), 0);
    EXPECT_EQ(inv.map(5), (V{0, 4, 3, 2, 1}));
    EXPECT_EQ(inv.s.map_dir, KR_TX_MAP_GATHER);
    MapCtx fwd(5, 0);
    ASSERT_EQ(kr_tx_gen_default_map(&fwd.s, nullptr), 0);
    EXPECT_EQ(fwd.map(5), (V{0, 1, 2, 3, 4}));
}

TEST(TXTables, CosineAndOddTables)
{
    kr_tx_init_tabs_float(1024 * 15);
    kr_tx_init_tabs_float(9);
    kr_tx_init_tabs_float(7);
    EXPECT_EQ(kr_tx_cos_8_float[0], 1.0f);
    EXPECT_EQ(kr_tx_cos_8_float[1], 0.70710677f);
    EXPECT_EQ(kr_tx_cos_8_float[2], 0.0f);
    // Entry k is cos(2 pi k / n). The exact comparison at n / 4 matters: cos(M_PI / 2) evaluated
    // in double is about 6e-17, so that entry has to be a true zero.
    for (int n = 8; n <= 1024; n *= 2) {
        const float *tab = kr_tx_cos_tab_float(n);
        ASSERT_NE(tab, nullptr);
        EXPECT_EQ(tab[0], 1.0f) << n;
        EXPECT_EQ(tab[n / 4], 0.0f) << n;
        EXPECT_EQ(tab[1], static_cast<float>(cos(2 * M_PI / n))) << n;
    }
    const float t53[12] = {0.309017003f, 0.309017003f, 0.809017003f, 0.809017003f,
                           0.95105654f,  0.95105654f,  0.587785244f, 0.587785244f,
                           0.866025388f, 0.866025388f, 0.5f,         -0.5f};
    const float t7[6] = {0.623489797f, 0.781831503f, 0.222520933f,
                         0.974927902f, 0.90096885f,  0.433883727f};
    const float t9[8] = {-0.5f,       0.866025388f, 0.766044438f, 0.642787635f,
                         0.98480773f, 0.173648179f, 0.939692616f, -0.342020094f};
    for (int i = 0; i < 12; i++)
        EXPECT_FLOAT_EQ(kr_tx_tab_fft5_fft3_float[i], t53[i]) << i;
    for (int i = 0; i < 6; i++)
        EXPECT_FLOAT_EQ(kr_tx_tab_fft7_float[i], t7[i]) << i;
    for (int i = 0; i < 8; i++)
        EXPECT_FLOAT_EQ(kr_tx_tab_fft9_float[i], t9[i]) << i;
    // A second fill changes nothing.
    const float before = kr_tx_cos_1024_float[17];
    kr_tx_init_tabs_float(1024);
    EXPECT_EQ(kr_tx_cos_1024_float[17], before);
    EXPECT_EQ(kr_tx_cos_tab_float(12), nullptr);
}

// Tables are filled only as far as a length needs them. Run in a fresh
// process, where no other test has filled any yet.
TEST(TXTablesDeathTest, FilledOnDemand)
{
    // This style starts the test binary again for the child, so its tables are empty even if
    // earlier tests filled them here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each failed stage sets its own bit in the exit code, so 5 would mean the first and third
    // checks failed. The stages go from the least filling to the most, since a filled table cannot
    // be emptied again.
    EXPECT_EXIT(
        {
            int bad = 0;
            kr_tx_init_tabs_float(4);
            kr_tx_init_tabs_float(45);
            if (kr_tx_cos_8_float[0] != 0.0f || kr_tx_tab_fft5_fft3_float[0] != 0.0f ||
                kr_tx_tab_fft9_float[0] != 0.0f)
                bad |= 1;
            kr_tx_init_tabs_float(1024);
            for (int n = 8; n <= 1024; n *= 2)
                if (kr_tx_cos_tab_float(n)[0] != 1.0f)
                    bad |= 2;
            for (int n = 2048; n <= 131072; n *= 2)
                if (kr_tx_cos_tab_float(n)[0] != 0.0f)
                    bad |= 4;
            kr_tx_init_tabs_float(480);
            if (kr_tx_tab_fft5_fft3_float[0] == 0.0f || kr_tx_tab_fft7_float[0] != 0.0f)
                bad |= 8;
            exit(bad);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
