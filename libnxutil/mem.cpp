/*
 * Allocates, resizes and frees memory under one shared size ceiling, and builds growing arrays and
 * reusable scratch buffers on top. Array forms check their product for overflow and then go
 * through the plain forms, which compare the request with the ceiling before calling the C
 * library. Every block ends in free(), whichever function made it. Functions that take the address
 * of a pointer as void * copy the pointer in and out with memcpy, so that they work for a pointer
 * to any object type.
 */
#include "libnxutil/mem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/nxassert.h"

namespace {

constexpr size_t kAlign = 64;
// Set once at start-up; relaxed atomics keep concurrent readers defined.
std::atomic<size_t> max_alloc_size{2147483647};

size_t max_alloc() { return max_alloc_size.load(std::memory_order_relaxed); }

// True when the product does not fit. The check has to come before the ceiling test, since a
// wrapped product looks small: 2^61 + 1 elements of 8 bytes would wrap to 8.
bool mul_overflows(size_t a, size_t b, size_t *r)
{
    return __builtin_mul_overflow(a, b, r);
}

}  // namespace

void nx_max_alloc(size_t max) { max_alloc_size.store(max, std::memory_order_relaxed); }

size_t nx_max_alloc_size() { return max_alloc(); }

void *nx_malloc(size_t size)
{
    if (size > max_alloc())
        return nullptr;
    void *ptr = nullptr;
    // A size of 0 still asks for one byte, so a null result means failure and not an empty block.
    if (posix_memalign(&ptr, kAlign, size ? size : 1))
        return nullptr;
    return ptr;
}

void *nx_mallocz(size_t size)
{
    void *ptr = nx_malloc(size);
    if (ptr)
        memset(ptr, 0, size);
    return ptr;
}

void *nx_malloc_record(size_t size)
{
    if (size > max_alloc())
        return nullptr;
    return malloc(size ? size : 1);
}

void *nx_mallocz_record(size_t size)
{
    // Not calloc, which passes the per-thread cache by.
    void *ptr = nx_malloc_record(size);
    if (ptr)
        memset(ptr, 0, size);
    return ptr;
}

// On failure the old block stays valid and still belongs to the caller. realloc promises only
// malloc's alignment, so a block that moves may lose the 64-byte alignment nx_malloc gave it.
void *nx_realloc(void *ptr, size_t size)
{
    if (size > max_alloc())
        return nullptr;
    return realloc(ptr, size ? size : 1);
}

void *nx_malloc_array(size_t nmemb, size_t size)
{
    size_t result;
    if (mul_overflows(nmemb, size, &result))
        return nullptr;
    return nx_malloc(result);
}

void *nx_calloc(size_t nmemb, size_t size)
{
    size_t result;
    if (mul_overflows(nmemb, size, &result))
        return nullptr;
    return nx_mallocz(result);
}

void *nx_realloc_array(void *ptr, size_t nmemb, size_t size)
{
    size_t result;
    if (mul_overflows(nmemb, size, &result))
        return nullptr;
    return nx_realloc(ptr, result);
}

// Frees the old block on either failure, so a caller may assign the result straight over its only
// pointer without leaking.
void *nx_realloc_f(void *ptr, size_t nmemb, size_t size)
{
    size_t result;
    if (mul_overflows(nmemb, size, &result)) {
        nx_free(ptr);
        return nullptr;
    }
    void *r = nx_realloc(ptr, result);
    if (!r)
        nx_free(ptr);
    return r;
}

int nx_reallocp(void *ptr, size_t size)
{
    void *val;
    // Size 0 frees the block, leaves a null pointer and counts as success.
    if (!size) {
        nx_freep(ptr);
        return 0;
    }
    memcpy(&val, ptr, sizeof(val));
    val = nx_realloc(val, size);
    if (!val) {
        nx_freep(ptr);
        return NXERROR(ENOMEM);
    }
    memcpy(ptr, &val, sizeof(val));
    return 0;
}

int nx_reallocp_array(void *ptr, size_t nmemb, size_t size)
{
    void *val;
    memcpy(&val, ptr, sizeof(val));
    // The old block is already freed if this returns null, so the null must be written back. A
    // zero product gives a one-byte block here, unlike in nx_reallocp.
    val = nx_realloc_f(val, nmemb, size);
    memcpy(ptr, &val, sizeof(val));
    if (!val && nmemb && size)
        return NXERROR(ENOMEM);
    return 0;
}

void nx_free(void *ptr) { free(ptr); }

void nx_freep(void *arg)
{
    void *val;
    memcpy(&val, arg, sizeof(val));
    void *null = nullptr;
    // Cleared before the free, so the caller's variable does not hold the address of a released
    // block.
    memcpy(arg, &null, sizeof(val));
    nx_free(val);
}

char *nx_strdup(const char *s)
{
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    char *ptr = static_cast<char *>(nx_realloc(nullptr, len));
    if (ptr)
        memcpy(ptr, s, len);
    return ptr;
}

char *nx_strndup(const char *s, size_t len)
{
    if (!s)
        return nullptr;
    // The search stops at len, so s needs no terminator when it holds at least len bytes.
    const void *end = memchr(s, 0, len);
    if (end)
        len = static_cast<const char *>(end) - s;
    // len + 1 would wrap to 0.
    if (len == SIZE_MAX)
        return nullptr;
    char *ret = static_cast<char *>(nx_realloc(nullptr, len + 1));
    if (!ret)
        return nullptr;
    memcpy(ret, s, len);
    ret[len] = 0;
    return ret;
}

void *nx_memdup(const void *p, size_t size)
{
    if (!p)
        return nullptr;
    void *ptr = nx_malloc(size);
    if (ptr)
        memcpy(ptr, p, size);
    return ptr;
}

int nx_size_mult(size_t a, size_t b, size_t *r)
{
    size_t t;
    if (mul_overflows(a, b, &t))
        return NXERROR(EINVAL);
    *r = t;
    return 0;
}

int nx_dynarray_add_nofree(void *tab_ptr, int *nb_ptr, void *elem)
{
    void **tab;
    memcpy(&tab, tab_ptr, sizeof(tab));
    const int nb = *nb_ptr;
    // The capacity is not stored but follows from the count, which must therefore change only
    // through these functions. At 4 entries 4 & 3 is 0 and the table grows to 8; at 5, 5 & 4 is 4
    // and there is still room.
    if (!(nb & (nb - 1))) {
        // Full whenever the count is 0 or a power of two.
        size_t cap;
        if (nb == 0) {
            cap = 1;
        } else {
            const uint32_t doubled = 2u * static_cast<uint32_t>(nb);
            // Keeps the table's byte size within INT32_MAX; the zero test catches a doubling that
            // wrapped.
            if (!doubled || doubled > INT32_MAX / sizeof(void *))
                return NXERROR(ENOMEM);
            cap = doubled;
        }
        void **grown = static_cast<void **>(nx_realloc(tab, cap * sizeof(*tab)));
        // Table and count are untouched here, so the caller still owns both the array and elem.
        if (!grown)
            return NXERROR(ENOMEM);
        tab = grown;
        memcpy(tab_ptr, &tab, sizeof(tab));
    }
    tab[nb] = elem;
    *nb_ptr = nb + 1;
    return 0;
}

void nx_dynarray_add(void *tab_ptr, int *nb_ptr, void *elem)
{
    if (nx_dynarray_add_nofree(tab_ptr, nb_ptr, elem) < 0) {
        // Frees the table only, not the elements it points to. A null table with a zero count is
        // the sole sign of failure.
        nx_freep(tab_ptr);
        *nb_ptr = 0;
    }
}

// Stores elements by value and returns the new slot, which is left unset when elem_data is null. A
// later call may move the array, so slot pointers must not be kept across calls. Failure discards
// the whole array.
void *nx_dynarray2_add(void **tab_ptr, int *nb_ptr, size_t elem_size,
                       const uint8_t *elem_data)
{
    const int nb = *nb_ptr;
    uint8_t *tab = static_cast<uint8_t *>(*tab_ptr);
    if (!(nb & (nb - 1))) {
        const size_t cap = nb == 0 ? 1 : 2 * static_cast<size_t>(nb);
        if (!elem_size || INT32_MAX / elem_size < cap)
            goto fail;
        uint8_t *grown = static_cast<uint8_t *>(nx_realloc(tab, cap * elem_size));
        if (!grown)
            goto fail;
        tab = grown;
        *tab_ptr = tab;
    }
    {
        // The inner scope keeps this initialisation out of the way of goto fail, which may not
        // jump past it.
        uint8_t *slot = tab + static_cast<size_t>(nb) * elem_size;
        if (elem_data)
            memcpy(slot, elem_data, elem_size);
        *nb_ptr = nb + 1;
        return slot;
    }
fail:
    nx_freep(tab_ptr);
    *nb_ptr = 0;
    return nullptr;
}

namespace {

void fill_pattern(uint8_t *dst, int back, int cnt)
{
    // Repeat the last `back` (1..4) bytes: build a 32-bit pattern once and
    // store it with word writes.
    const uint8_t *src = dst - back;
    uint8_t pat[8];
    for (int i = 0; i < 8; i++)
        pat[i] = src[i % back];
    // The period of the pattern is `back`; step by a multiple of it.
    const int step = back == 3 ? 6 : 8;
    int i = 0;
    for (; i + 8 <= cnt; i += step)
        memcpy(dst + i, pat, 8);
    for (; i < cnt; i++)
        dst[i] = src[i % back];
}

}  // namespace

// Copies cnt bytes from back bytes before dst, repeating the run when cnt exceeds back. At least
// back valid bytes must precede dst.
void nx_memcpy_backptr(uint8_t *dst, int back, int cnt)
{
    if (!back || cnt <= 0)
        return;
    if (back <= 4) {
        fill_pattern(dst, back, cnt);
        return;
    }
    const uint8_t *src = dst - back;
    if (cnt >= 16) {
        // Non-overlapping blocks from the same source start; each block
        // doubles since the destination already holds the repeated run.
        int blocklen = back;
        // blocklen always equals dst - src, so the copies never overlap. With back 5 and cnt 20
        // they are 5, 10 and then the last 5 bytes.
        while (cnt > blocklen) {
            memcpy(dst, src, blocklen);
            dst += blocklen;
            cnt -= blocklen;
            blocklen <<= 1;
        }
        memcpy(dst, src, cnt);
        return;
    }
    // Short runs: plain forward copy, correct for any overlap.
    for (int i = 0; i < cnt; i++)
        dst[i] = src[i];
}

namespace {

// Capacities are kept in an unsigned int, so they may not exceed UINT32_MAX even under a higher
// ceiling.
size_t fast_ceiling() { return max_alloc() < UINT32_MAX ? max_alloc() : UINT32_MAX; }

size_t fast_new_size(size_t min_size)
{
    // Spare room spares repeated growth: 1600 becomes 1600 + 100 + 32 = 1732. Callers have checked
    // min_size against the ceiling, so the clamp below cannot go under it.
    size_t n = min_size + min_size / 16 + 32;
    if (n < min_size)
        n = min_size;
    const size_t ceiling = fast_ceiling();
    return n > ceiling ? ceiling : n;
}

// Old contents are not kept: a block that is too small is freed before the new one is requested. A
// block that is large enough is reused as it is, without zeroing even when zero is set.
void fast_malloc(void *ptr, unsigned int *size, size_t min_size, bool zero)
{
    void *val;
    memcpy(&val, ptr, sizeof(val));
    if (min_size <= *size) {
        nx_assert0(val || !min_size);
        return;
    }
    nx_freep(ptr);
    if (min_size > fast_ceiling()) {
        *size = 0;
        return;
    }
    const size_t n = fast_new_size(min_size);
    val = zero ? nx_mallocz(n) : nx_malloc(n);
    memcpy(ptr, &val, sizeof(val));
    *size = val ? static_cast<unsigned int>(n) : 0;
}

}  // namespace

void *nx_fast_realloc(void *ptr, unsigned int *size, size_t min_size)
{
    if (min_size <= *size)
        return ptr;
    // On failure the old block is not freed although *size becomes 0, so the caller must still
    // hold its pointer.
    if (min_size > fast_ceiling()) {
        *size = 0;
        return nullptr;
    }
    const size_t n = fast_new_size(min_size);
    ptr = nx_realloc(ptr, n);
    *size = ptr ? static_cast<unsigned int>(n) : 0;
    return ptr;
}

void nx_fast_malloc(void *ptr, unsigned int *size, size_t min_size)
{
    fast_malloc(ptr, size, min_size, false);
}

void nx_fast_mallocz(void *ptr, unsigned int *size, size_t min_size)
{
    fast_malloc(ptr, size, min_size, true);
}
