#include "libnxutil/table_mem.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "libnxutil/mem.h"

namespace {

// Ahead of the entries: their size and the mapping's length (0 on the heap);
// 64 bytes long so that the entries keep the block's alignment.
struct TableHead {
    size_t bytes;
    size_t mapped;
    unsigned char pad[64 - 2 * sizeof(size_t)];
};
constexpr size_t kHead = sizeof(TableHead);
constexpr size_t kHuge = size_t(2) << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapBig = false; // heap tables keep their overflow checks
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMapBig = false;
#else
constexpr bool kMapBig = true;
#endif
#else
constexpr bool kMapBig = true;
#endif
// Below this a table's page faults cost little next to a mapping of its own.
constexpr size_t kMapFrom = size_t(512) << 10;

TableHead *head_of(void *table)
{
    return table ? reinterpret_cast<TableHead *>(static_cast<uint8_t *>(table) - kHead)
                 : nullptr;
}

void ask_huge_pages(void *base, size_t len)
{
#ifdef MADV_HUGEPAGE
    madvise(base, len, MADV_HUGEPAGE); // advice only: ordinary pages still work
#else
    (void)base;
    (void)len;
#endif
}

// A fresh mapping of len bytes starting on a huge-page boundary, so that
// every 2 MiB of it can be a huge page.
void *map_aligned(size_t len)
{
    void *p = mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    const auto at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = (at + kHuge - 1) & ~(kHuge - 1);
    if (start > at)
        munmap(p, start - at);
    if (at + kHuge > start)
        munmap(reinterpret_cast<void *>(start + len), at + kHuge - start);
    return reinterpret_cast<void *>(start);
}

TableHead *resize_mapped(TableHead *h, size_t total)
{
    const size_t len = (total + kHuge - 1) / kHuge * kHuge;
    if (h && h->mapped) {
        if (len == h->mapped)
            return h;
        void *p = mremap(h, h->mapped, len, 0);
        if (p == MAP_FAILED) {
            // No room to grow in place: the pages move (not their bytes)
            // to a new aligned range.
            void *dst = map_aligned(len);
            if (!dst)
                return nullptr;
            p = mremap(h, h->mapped, len, MREMAP_MAYMOVE | MREMAP_FIXED, dst);
            if (p == MAP_FAILED) {
                munmap(dst, len);
                return nullptr;
            }
        }
        ask_huge_pages(p, len);
        auto *n = static_cast<TableHead *>(p);
        n->mapped = len;
        return n;
    }
    void *p = map_aligned(len);
    if (!p)
        return nullptr;
    ask_huge_pages(p, len);
    auto *n = static_cast<TableHead *>(p);
    n->bytes = 0;
    if (h) {
        memcpy(n + 1, h + 1, h->bytes);
        n->bytes = h->bytes;
        nx_free(h);
    }
    n->mapped = len;
    return n;
}

} // namespace

int nx_table_resize(void **table, size_t bytes)
{
    TableHead *h = head_of(*table);
    if (bytes > SIZE_MAX - kHuge - kHead)
        return NXERROR(ENOMEM);
    const size_t total = kHead + bytes;
    TableHead *n;
    if (kMapBig && (total >= kMapFrom || (h && h->mapped))) {
        // The same ceiling as the heap functions.
        if (total > nx_max_alloc_size())
            return NXERROR(ENOMEM);
        n = resize_mapped(h, total);
    } else {
        n = static_cast<TableHead *>(nx_realloc(h, total));
        if (n)
            n->mapped = 0;
    }
    if (!n)
        return NXERROR(ENOMEM);
    n->bytes = bytes;
    *table = n + 1;
    return 0;
}

void nx_table_free(void **table)
{
    TableHead *h = head_of(*table);
    *table = nullptr;
    if (!h)
        return;
    if (h->mapped)
        munmap(h, h->mapped);
    else
        nx_free(h);
}
