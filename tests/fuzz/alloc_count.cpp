// The allocation counter of the corpus replay. Sanitizer builds count
// through the sanitizer's allocation hooks; plain builds replace the C
// allocator's entry points with ones that count and call glibc's own.
#include "tests/fuzz/alloc_count.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVID_ALLOC_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, Clang through the feature test above.
#define KORVID_ALLOC_HOOKS 1
#endif

namespace {

// Signed, since in hook builds a block allocated before the hooks went in is subtracted when freed
// without ever having been added.
std::atomic<int64_t> held{0};
std::atomic<int64_t> peak{0};
std::atomic<int64_t> base{0};
std::atomic<int64_t> limit{0}; // absolute: start of the input + cap; 0 for none

void raise_peak(int64_t now);

void add(int64_t n) { raise_peak(held.fetch_add(n, std::memory_order_relaxed) + n); }

void sub(int64_t n) { held.fetch_sub(n, std::memory_order_relaxed); }

void raise_peak(int64_t now)
{
    int64_t p = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads p, so the loop also ends once another thread has stored a peak at
    // least as high.
    while (now > p && !peak.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
    }
}

// A refused request still counts toward the peak, so the input fails.
[[maybe_unused]] bool refused(size_t more)
{
    const int64_t l = limit.load(std::memory_order_relaxed);
    const int64_t want = held.load(std::memory_order_relaxed) + static_cast<int64_t>(more);
    // A total exactly at the limit still passes. With 1000 held and a limit of 1500, a request for
    // 600 is refused and the peak becomes 1600.
    if (!l || want <= l)
        return false;
    raise_peak(want);
    return true;
}

} // namespace

#ifdef KORVID_ALLOC_HOOKS

extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void *, size_t), void (*free_hook)(const volatile void *));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);

namespace {

void on_malloc(const volatile void *, size_t size) { add(static_cast<int64_t>(size)); }
void on_free(const volatile void *p)
{
    sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
}

} // namespace

#else

extern "C" {
// The replacements below must call these names; calling malloc or free from inside them would
// recurse.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t align, size_t size);
void __libc_free(void *p);

namespace {

void *counted(void *p)
{
    // Counts the usable size, not the requested one, because free() has only the pointer and must
    // subtract the same figure.
    if (p)
        add(static_cast<int64_t>(malloc_usable_size(p)));
    return p;
}

void *refuse()
{
    errno = ENOMEM;
    return nullptr;
}

} // namespace

void *malloc(size_t size) { return refused(size) ? refuse() : counted(__libc_malloc(size)); }

void free(void *p)
{
    // The size has to be read before the block is released.
    if (p)
        sub(static_cast<int64_t>(malloc_usable_size(p)));
    __libc_free(p);
}

void *calloc(size_t n, size_t size)
{
    size_t total;
    // An overflowing product skips the limit check and goes to glibc, whose calloc fails it with
    // null.
    if (!__builtin_mul_overflow(n, size, &total) && refused(total))
        return refuse();
    return counted(__libc_calloc(n, size));
}

void *realloc(void *p, size_t size)
{
    const size_t old = p ? malloc_usable_size(p) : 0;
    // Only growth is checked against the limit. A refusal leaves the old block valid and still
    // counted, as callers expect of a failed realloc.
    if (size > old && refused(size - old))
        return refuse();
    void *q = __libc_realloc(p, size);
    // Null with a non-zero size means failure: the old block lives on and the count stays. With
    // size zero glibc has freed it.
    if (q || !size) {
        // Subtracting first keeps old and new from being summed in the peak: with 1000 held,
        // growing a 400-byte block to 600 peaks at 1200, not 1600.
        sub(static_cast<int64_t>(old));
        counted(q);
    }
    return q;
}

void *memalign(size_t align, size_t size)
{
    return refused(size) ? refuse() : counted(__libc_memalign(align, size));
}

void *aligned_alloc(size_t align, size_t size) { return memalign(align, size); }

int posix_memalign(void **out, size_t align, size_t size)
{
    // With 8-byte pointers 8 and 16 pass, while 4 and 24 give EINVAL. Errors leave *out untouched.
    if (!align || (align & (align - 1)) || align % sizeof(void *))
        return EINVAL;
    void *p = memalign(align, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(size_t size) { return memalign(4096, size); }
// Rounds up to whole 4096-byte pages: 5000 becomes 8192.
void *pvalloc(size_t size) { return memalign(4096, (size + 4095) & ~size_t{4095}); }

} // extern "C"

#endif

namespace fuzz {

void alloc_count_begin(size_t cap)
{
#ifdef KORVID_ALLOC_HOOKS
    // A function-local static, so repeated calls install the hooks once and each allocation is
    // counted once.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    (void)installed;
#endif
    const int64_t now = held.load(std::memory_order_relaxed);
    base.store(now, std::memory_order_relaxed);
    peak.store(now, std::memory_order_relaxed);
    limit.store(cap ? now + static_cast<int64_t>(cap) : 0, std::memory_order_relaxed);
}

size_t alloc_count_end()
{
    // Lifts the cap first, so allocations made between inputs are not refused.
    limit.store(0, std::memory_order_relaxed);
    const int64_t over = peak.load(std::memory_order_relaxed) - base.load(std::memory_order_relaxed);
    return over > 0 ? static_cast<size_t>(over) : 0;
}

} // namespace fuzz
