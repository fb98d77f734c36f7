/*
 * Exercises the libnxutil allocation helpers: size ceiling, zero-size requests, alignment,
 * overflow checks, growing arrays, string duplication and overlapping copies. The tests share one
 * piece of state, the ceiling set by nx_max_alloc, which stays in force between calls; a test that
 * lowers it therefore puts 2147483647 back before it ends. Several checks pin down who owns a
 * block after a failed resize: the caller, or nobody because it was freed.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"

TEST(Mem, MaximumAllocationSize)
{
    // One byte over the default ceiling fails at once, without trying.
    EXPECT_EQ(nx_malloc(2147483648ull), nullptr);
    EXPECT_EQ(nx_realloc(nullptr, 2147483648ull), nullptr);
    // Exactly the ceiling is attempted (and succeeds on this machine).
    void *p = nx_malloc(2147483647ull);
    EXPECT_NE(p, nullptr);
    nx_free(p);

    // The limit is inclusive: 101 bytes fail and 100 succeed. EXPECT carries on after a failure,
    // so the call that restores the ceiling is still reached.
    nx_max_alloc(100);
    EXPECT_EQ(nx_malloc(101), nullptr);
    p = nx_malloc(100);
    EXPECT_NE(p, nullptr);
    nx_free(p);
    nx_max_alloc(2147483647);
}

TEST(Mem, ZeroSizeAndAlignment)
{
    // A zero-size request yields a real block: non-null, so it can be told from a failure, and
    // distinct from other live blocks, so each needs its own nx_free.
    void *a = nx_malloc(0);
    void *b = nx_malloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
    void *c = nx_realloc(nullptr, 0);
    EXPECT_NE(c, nullptr);
    nx_free(a);
    nx_free(b);
    nx_free(c);

    uint8_t *z = static_cast<uint8_t *>(nx_mallocz(333));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 333; i++)
        ASSERT_EQ(z[i], 0);
    nx_free(z);
}

// A record is aligned for any object, under the same ceiling as the rest,
// zeroed when asked, and freed like the rest.
TEST(Mem, RecordsKeepTheCeilingAndTheObjectAlignment)
{
    nx_max_alloc(100);
    EXPECT_EQ(nx_malloc_record(101), nullptr);
    EXPECT_EQ(nx_mallocz_record(101), nullptr);
    void *p = nx_malloc_record(100);
    EXPECT_NE(p, nullptr);
    nx_free(p);
    nx_max_alloc(2147483647);

    void *empty[2] = {nx_malloc_record(0), nx_mallocz_record(0)};
    EXPECT_NE(empty[0], nullptr);
    EXPECT_NE(empty[1], nullptr);
    EXPECT_NE(empty[0], empty[1]);
    nx_free(empty[0]);
    nx_free(empty[1]);

    for (size_t size : {1u, 24u, 80u, 333u}) {
        // Dirty the blocks the allocator hands out next.
        for (int i = 0; i < 8; i++) {
            // Without this, memory fresh from the system could already be zero and the check on
            // nx_mallocz_record would prove nothing.
            void *d = nx_malloc_record(size);
            ASSERT_NE(d, nullptr);
            memset(d, 0xA5, size);
            nx_free(d);
        }
        uint8_t *z = static_cast<uint8_t *>(nx_mallocz_record(size));
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(z) % alignof(std::max_align_t), 0u) << size;
        for (size_t i = 0; i < size; i++)
            ASSERT_EQ(z[i], 0) << "size " << size << " byte " << i;
        nx_free(z);
    }
}

TEST(Mem, ArrayOverflowIsRefusedBeforeAllocating)
{
    // 2^33 times 2^33 is 2^66, which wraps to 0 in a 64-bit size_t. Zero-size requests succeed, so
    // an unchecked product would return a tiny block for a huge array.
    const size_t big = size_t(1) << 33;
    EXPECT_EQ(nx_malloc_array(big, big), nullptr);
    EXPECT_EQ(nx_calloc(SIZE_MAX, 2), nullptr);
    void *p = nx_malloc(16);
    EXPECT_EQ(nx_realloc_array(p, big, big), nullptr);  // p still owned
    nx_free(p);

    size_t out = 7;
    EXPECT_EQ(nx_size_mult(size_t(1) << 32, size_t(1) << 32, &out), NXERROR(EINVAL));
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(nx_size_mult(3, 5, &out), 0);
    EXPECT_EQ(out, 15u);
}

TEST(Mem, ReallocpForms)
{
    char *p = static_cast<char *>(nx_malloc(4));
    // Size 0 means free here: the block goes, p becomes null and the call reports success. The
    // next nx_reallocp then starts from that null with a new block.
    ASSERT_EQ(nx_reallocp(&p, 0), 0);
    EXPECT_EQ(p, nullptr);

    ASSERT_EQ(nx_reallocp(&p, 8), 0);
    ASSERT_NE(p, nullptr);
    memcpy(p, "abcdefg", 8);
    ASSERT_EQ(nx_reallocp(&p, 64), 0);
    EXPECT_STREQ(p, "abcdefg");

    // A failure frees the old block and clears the pointer.
    EXPECT_EQ(nx_reallocp(&p, 2147483648ull), NXERROR(ENOMEM));
    EXPECT_EQ(p, nullptr);

    int64_t *arr = static_cast<int64_t *>(nx_malloc(64));
    EXPECT_EQ(nx_reallocp_array(&arr, 0, 8), 0);  // shrinks to one byte
    EXPECT_NE(arr, nullptr);
    // 2^62 times 8 is 2^65, which wraps to 0 and would look like the successful zero-count call
    // above. After the failure the block is gone and must not be freed again.
    EXPECT_EQ(nx_reallocp_array(&arr, size_t(1) << 62, 8), NXERROR(ENOMEM));
    EXPECT_EQ(arr, nullptr);

    void *f = nx_malloc(8);
    EXPECT_EQ(nx_realloc_f(f, size_t(1) << 62, 8), nullptr);  // f is freed
}

TEST(Mem, FreepClearsPointer)
{
    int *p = static_cast<int *>(nx_malloc(sizeof(int)));
    nx_freep(&p);
    EXPECT_EQ(p, nullptr);
    nx_freep(&p);  // a pointer to null is fine
    EXPECT_EQ(p, nullptr);
}

TEST(Mem, StringDuplicates)
{
    EXPECT_EQ(nx_strdup(nullptr), nullptr);
    EXPECT_EQ(nx_strndup(nullptr, 3), nullptr);
    EXPECT_EQ(nx_memdup(nullptr, 3), nullptr);
    char *s = nx_strdup("korvid");
    EXPECT_STREQ(s, "korvid");
    nx_free(s);
    s = nx_strndup("korvid", 3);
    EXPECT_STREQ(s, "kor");
    nx_free(s);
    const char noterm[4] = {'a', 'b', 'c', 'd'};
    s = nx_strndup(noterm, 4);  // reads no further than the given length
    EXPECT_STREQ(s, "abcd");
    nx_free(s);
    s = nx_strndup("ab\0cd", 5);
    EXPECT_STREQ(s, "ab");
    nx_free(s);
    uint8_t *d = static_cast<uint8_t *>(nx_memdup("xyz", 3));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 64, 0u);
    EXPECT_EQ(memcmp(d, "xyz", 3), 0);
    nx_free(d);
}

TEST(Mem, DynarrayGrowsByPowersOfTwo)
{
    // The calls receive only the table and the count, so the capacity has to follow from the
    // count. The fifth add makes room for 8 slots, the next three must leave tab where it is, and
    // the ninth needs a larger block.
    void **tab = nullptr;
    int nb = 0;
    int vals[9];
    void *after5 = nullptr;
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(nx_dynarray_add_nofree(&tab, &nb, &vals[i]), 0);
        if (i == 4)
            after5 = tab;
        if (i > 4) {  // slots 6 to 8 fit without reallocating
            EXPECT_EQ(tab, after5);
        }
    }
    EXPECT_EQ(nb, 8);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(tab[i], &vals[i]);
    nx_dynarray_add(&tab, &nb, &vals[8]);
    EXPECT_EQ(nb, 9);
    nx_freep(&tab);

    struct Pair {
        int a, b;
    };
    Pair *pairs = nullptr;
    int np = 0;
    const Pair one{1, 2};
    // nx_dynarray2_add copies the element in and returns its slot, which a later add may move.
    // Each slot starts as {1, 2}, so adding i makes the fifth b 2 + 4 = 6.
    for (int i = 0; i < 5; i++) {
        Pair *slot = static_cast<Pair *>(
            nx_dynarray2_add(reinterpret_cast<void **>(&pairs), &np, sizeof(Pair),
                             reinterpret_cast<const uint8_t *>(&one)));
        ASSERT_NE(slot, nullptr);
        slot->b += i;
    }
    EXPECT_EQ(np, 5);
    EXPECT_EQ(pairs[4].a, 1);
    EXPECT_EQ(pairs[4].b, 6);
    nx_freep(&pairs);
}

TEST(Mem, MemcpyBackptrMatchesForwardCopy)
{
    // Every back distance and count against the byte-at-a-time definition.
    for (int back = 1; back <= 40; back++) {
        for (int cnt = 0; cnt <= 100; cnt++) {
            uint8_t got[200], want[200];
            // The 200 pattern bytes all differ, because i * 7 repeats modulo 256 only after 256
            // steps, so a copy from a wrong offset shows. Correct accesses stay within bytes 10 to
            // 149; comparing the whole array catches stray writes on either side.
            for (int i = 0; i < 200; i++)
                got[i] = want[i] = static_cast<uint8_t>(i * 7 + 3);
            for (int i = 0; i < cnt; i++)
                want[50 + i] = want[50 + i - back];
            nx_memcpy_backptr(got + 50, back, cnt);
            ASSERT_EQ(memcmp(got, want, sizeof(got)), 0) << "back " << back << " cnt " << cnt;
        }
    }
    uint8_t buf[16] = "abc";
    // The count exceeds the distance, so the copy reads bytes it has just written and repeats the
    // pattern.
    nx_memcpy_backptr(buf + 3, 3, 7);
    EXPECT_EQ(memcmp(buf, "abcabcabca", 10), 0);
    uint8_t one[8] = "a";
    nx_memcpy_backptr(one + 1, 1, 5);
    EXPECT_EQ(memcmp(one, "aaaaaa", 6), 0);
    uint8_t untouched[4] = "xyz";
    nx_memcpy_backptr(untouched + 1, 0, 2);
    EXPECT_STREQ(reinterpret_cast<char *>(untouched), "xyz");
}

TEST(Mem, FastReallocGrowthRule)
{
    unsigned cap = 0;
    void *p = nx_fast_realloc(nullptr, &cap, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(cap, 100u + 6 + 32);
    // New capacity is size + size / 16 + 32. Lowering cap to 100 stays within the real block and
    // puts the next two requests on either side of the limit: 100 returns p unchanged, 101 grows
    // to 101 + 6 + 32 = 139.
    cap = 100;
    EXPECT_EQ(nx_fast_realloc(p, &cap, 100), p);
    EXPECT_EQ(cap, 100u);
    p = nx_fast_realloc(p, &cap, 101);
    EXPECT_EQ(cap, 139u);

    // Beyond the ceiling: capacity 0, null, old block still the caller's.
    void *q = nx_fast_realloc(p, &cap, 2147483648ull);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(cap, 0u);
    nx_free(p);

    uint8_t *m = nullptr;
    unsigned mcap = 0;
    nx_fast_mallocz(&m, &mcap, 50);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(mcap, 50u + 3 + 32);
    for (unsigned i = 0; i < mcap; i++)
        ASSERT_EQ(m[i], 0);
    nx_fast_malloc(&m, &mcap, 2147483648ull);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(mcap, 0u);

    // Growth near the ceiling is cut to it.
    nx_max_alloc(1000);
    unsigned c2 = 0;
    // 990 + 61 + 32 is 1083, over the ceiling of 1000. The request itself fits, so only the spare
    // room is trimmed and the call succeeds.
    void *r = nx_fast_realloc(nullptr, &c2, 990);
    EXPECT_EQ(c2, 1000u);
    nx_free(r);
    nx_max_alloc(2147483647);
}
