#include "libnxutil/refstruct.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "libnxutil/mem.h"
#include "libnxutil/pool_stack.h"

// Sits in the 64 bytes in front of every object, so the object keeps the
// 64-byte alignment of the block.
struct alignas(64) KRRefStructHeader {
    std::atomic<uint64_t> refcount;
    // The pool, for a pool entry.
    void *opaque;
    NXRefStructFreeFn free_cb;
    void (*release)(KRRefStructHeader *h);
    // The next idle entry while a pool entry waits in its pool.
    KRRefStructHeader *next;
};

struct KRRefStructPool {
    size_t size;
    void *opaque;
    int (*init_cb)(void *opaque, void *obj);
    void (*reset_cb)(void *opaque, void *obj);
    void (*free_entry_cb)(void *opaque, void *obj);
    void (*free_cb)(void *opaque);
    unsigned entry_flags;
    unsigned pool_flags;
    // Set once the pool's user has dropped it: entries returned after that
    // are destroyed instead of kept.
    std::atomic<int> uninited;
    // The user's pool reference plus one per entry handed out, plus the
    // counts the takers' side of available_entries holds ahead of need.
    std::atomic<uint64_t> refcount;
    KRPoolStack<KRRefStructHeader, &KRRefStructHeader::next> available_entries;
};

namespace {

constexpr size_t kHeaderSize = 64;
static_assert(sizeof(KRRefStructHeader) == kHeaderSize);

KRRefStructHeader *header_of(const void *obj)
{
    return reinterpret_cast<KRRefStructHeader *>(
        const_cast<char *>(static_cast<const char *>(obj)) - kHeaderSize);
}

void *object_of(KRRefStructHeader *h)
{
    return reinterpret_cast<char *>(h) + kHeaderSize;
}

void release_block(KRRefStructHeader *h)
{
    h->~KRRefStructHeader();
    nx_free(h);
}

void *load_ptr(const void *pp)
{
    void *p;
    memcpy(&p, pp, sizeof(p));
    return p;
}

void store_ptr(void *pp, const void *p) { memcpy(pp, &p, sizeof(p)); }

void destroy_entry(KRRefStructPool *pool, KRRefStructHeader *h)
{
    if (pool->free_entry_cb)
        pool->free_entry_cb(pool->opaque, object_of(h));
    release_block(h);
}

// Destroys every idle entry; returns how many of them held a pool count.
size_t destroy_idle_entries(KRRefStructPool *pool)
{
    return pool->available_entries.drain([pool](KRRefStructHeader *h) { destroy_entry(pool, h); });
}

void pool_destroy(KRRefStructPool *pool)
{
    // Entries returned while the user was dropping the pool may have been
    // pushed after it emptied the stack (the takers' counts held ahead went
    // with the user's).
    destroy_idle_entries(pool);
    pool->available_entries.destroy();
    if (pool->free_cb)
        pool->free_cb(pool->opaque);
    pool->~KRRefStructPool();
    release_block(header_of(pool));
}

void pool_unref(KRRefStructPool *pool)
{
    if (pool->refcount.fetch_sub(1) == 1)
        pool_destroy(pool);
}

// Free callback of entries when the pool has a reset callback.
void pool_reset_entry(void *opaque, void *obj)
{
    KRRefStructPool *pool = static_cast<KRRefStructPool *>(opaque);
    pool->reset_cb(pool->opaque, obj);
}

// Release function of entries: back to the list, or gone when the pool's
// user has dropped it.
void pool_return_entry(KRRefStructHeader *h)
{
    KRRefStructPool *pool = static_cast<KRRefStructPool *>(h->opaque);
    if (pool->uninited.load(std::memory_order_acquire)) {
        destroy_entry(pool, h);
    } else {
        pool->available_entries.push(h);
    }
    pool_unref(pool);
}

// Free callback of the pool object: runs when its user drops it.
void pool_uninit(void *, void *obj)
{
    KRRefStructPool *pool = static_cast<KRRefStructPool *>(obj);
    pool->uninited.store(1, std::memory_order_release);
    // The user's count, dropped after this, keeps the pool alive here.
    pool->refcount.fetch_sub(destroy_idle_entries(pool));
}

// Release function of the pool object.
void pool_release(KRRefStructHeader *h)
{
    pool_unref(static_cast<KRRefStructPool *>(object_of(h)));
}

}  // namespace

void *nx_refstruct_alloc_ext(size_t size, unsigned flags, void *opaque,
                             NXRefStructFreeFn free_cb)
{
    if (size > SIZE_MAX - kHeaderSize)
        return nullptr;
    void *mem = nx_malloc(size + kHeaderSize);
    if (!mem)
        return nullptr;
    KRRefStructHeader *h = new (mem) KRRefStructHeader();
    h->refcount.store(1);
    h->opaque = opaque;
    h->free_cb = free_cb;
    h->release = release_block;
    void *obj = object_of(h);
    if (!(flags & NX_REFSTRUCT_FLAG_NO_ZEROING))
        memset(obj, 0, size);
    return obj;
}

void *nx_refstruct_ref(void *obj)
{
    if (obj)
        header_of(obj)->refcount.fetch_add(1);
    return obj;
}

const void *nx_refstruct_ref_c(const void *obj)
{
    if (obj)
        header_of(obj)->refcount.fetch_add(1);
    return obj;
}

void nx_refstruct_unref(void *objp)
{
    if (!objp)
        return;
    void *obj = load_ptr(objp);
    if (!obj)
        return;
    store_ptr(objp, nullptr);
    KRRefStructHeader *h = header_of(obj);
    if (h->refcount.fetch_sub(1) == 1) {
        if (h->free_cb)
            h->free_cb(h->opaque, obj);
        h->release(h);
    }
}

void nx_refstruct_replace(void *dstp, const void *src)
{
    if (!dstp || load_ptr(dstp) == src)
        return;
    nx_refstruct_unref(dstp);
    if (src)
        store_ptr(dstp, nx_refstruct_ref_c(src));
}

int nx_refstruct_exclusive(const void *obj)
{
    return obj && header_of(obj)->refcount.load() == 1;
}

KRRefStructPool *nx_refstruct_pool_alloc(size_t size, unsigned flags)
{
    return nx_refstruct_pool_alloc_ext(size, flags, nullptr, nullptr, nullptr, nullptr,
                                       nullptr);
}

KRRefStructPool *nx_refstruct_pool_alloc_ext(size_t size, unsigned flags, void *opaque,
                                             int (*init_cb)(void *opaque, void *obj),
                                             void (*reset_cb)(void *opaque, void *obj),
                                             void (*free_entry_cb)(void *opaque, void *obj),
                                             void (*free_cb)(void *opaque))
{
    void *mem = nx_refstruct_alloc_ext(sizeof(KRRefStructPool), 0, nullptr, pool_uninit);
    if (!mem)
        return nullptr;
    KRRefStructPool *pool = new (mem) KRRefStructPool();
    if (pool->available_entries.init()) {
        pool->~KRRefStructPool();
        release_block(header_of(pool));
        return nullptr;
    }
    header_of(pool)->release = pool_release;

    pool->size = size;
    pool->opaque = opaque;
    pool->init_cb = init_cb;
    pool->reset_cb = reset_cb;
    pool->free_entry_cb = free_entry_cb;
    pool->free_cb = free_cb;
    if (!reset_cb)
        flags &= ~NX_REFSTRUCT_POOL_FLAG_RESET_ON_INIT_ERROR;
    if (!free_entry_cb)
        flags &= ~NX_REFSTRUCT_POOL_FLAG_FREE_ON_INIT_ERROR;
    pool->pool_flags = flags;
    // Objects zeroed on every hand-out need no zeroing at allocation.
    if (flags & (NX_REFSTRUCT_POOL_FLAG_NO_ZEROING | NX_REFSTRUCT_POOL_FLAG_ZERO_EVERY_TIME))
        pool->entry_flags = NX_REFSTRUCT_FLAG_NO_ZEROING;
    pool->refcount.store(1);
    return pool;
}

void *nx_refstruct_pool_get(KRRefStructPool *pool)
{
    if (!pool)
        return nullptr;
    void *obj = nullptr;

    pool->available_entries.lock();
    KRRefStructHeader *h = pool->available_entries.pop_locked();
    if (h) {
        if (const size_t add = pool->available_entries.count_for_one())
            pool->refcount.fetch_add(add);
    }
    pool->available_entries.unlock();
    if (h) {
        h->refcount.store(1);
        obj = object_of(h);
    }

    if (!obj) {
        obj = nx_refstruct_alloc_ext(pool->size, pool->entry_flags, pool,
                                     pool->reset_cb ? pool_reset_entry : nullptr);
        if (!obj)
            return nullptr;
        KRRefStructHeader *h = header_of(obj);
        h->release = pool_return_entry;
        if (pool->init_cb) {
            const int ret = pool->init_cb(pool->opaque, obj);
            if (ret < 0) {
                if (pool->pool_flags & NX_REFSTRUCT_POOL_FLAG_RESET_ON_INIT_ERROR)
                    pool->reset_cb(pool->opaque, obj);
                if (pool->pool_flags & NX_REFSTRUCT_POOL_FLAG_FREE_ON_INIT_ERROR)
                    pool->free_entry_cb(pool->opaque, obj);
                release_block(h);
                return nullptr;
            }
        }
        pool->refcount.fetch_add(1);
    }

    if (pool->pool_flags & NX_REFSTRUCT_POOL_FLAG_ZERO_EVERY_TIME)
        memset(obj, 0, pool->size);
    return obj;
}
