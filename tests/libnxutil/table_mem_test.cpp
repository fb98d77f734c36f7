#include "libnxutil/table_mem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "libnxutil/mem.h"

namespace {

// Fills entries [from, to) with a value made from each index.
void fill(uint32_t *t, size_t from, size_t to)
{
    for (size_t i = from; i < to; i++)
        t[i] = static_cast<uint32_t>(i * 2654435761u);
}

size_t first_wrong(const uint32_t *t, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (t[i] != static_cast<uint32_t>(i * 2654435761u))
            return i;
    return n;
}

} // namespace

// Growth from the heap into a mapping of its own, within the mapping, and
// shrinking again keep every entry.
TEST(TableMem, ResizesKeepEntriesAcrossEverySize)
{
    uint32_t *t = nullptr;
    size_t n = 0;
    // Tiny, heap-sized, crossing to mapped, 2 MiB steps, a remap that
    // moves, shrink, grow again.
    const std::vector<size_t> sizes = {1,       100,         1000,        600000,
                                       1200000, 5000000,     5000001,     9000000,
                                       3000,    2000000,     12000000};
    for (size_t m : sizes) {
        SCOPED_TRACE(m);
        ASSERT_EQ(nx_table_resize_array(&t, m), 0);
        ASSERT_NE(t, nullptr);
        const size_t kept = std::min(n, m);
        EXPECT_EQ(first_wrong(t, kept), kept);
        fill(t, kept, m);
        EXPECT_EQ(first_wrong(t, m), m);
        n = m;
    }
    nx_table_freep(&t);
    EXPECT_EQ(t, nullptr);
    nx_table_freep(&t); // freeing null is harmless
}

// Requests past the allocation ceiling or overflowing the byte count fail
// and leave the table as it was.
TEST(TableMem, RefusedRequestsLeaveTheTable)
{
    uint32_t *t = nullptr;
    ASSERT_EQ(nx_table_resize_array(&t, 1000), 0);
    fill(t, 0, 1000);
    uint32_t *before = t;
    const size_t ceiling = nx_max_alloc_size();
    for (size_t count : {ceiling / sizeof(uint32_t) + 1, SIZE_MAX / 2, SIZE_MAX}) {
        SCOPED_TRACE(count);
        EXPECT_LT(nx_table_resize_array(&t, count), 0);
        EXPECT_EQ(t, before);
        EXPECT_EQ(first_wrong(t, 1000), 1000u);
    }
    nx_table_freep(&t);
}
