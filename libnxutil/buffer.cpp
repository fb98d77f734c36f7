#include "libnxutil/buffer.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/pool_stack.h"

// What the holder dropping a block reads and writes (the count, the
// spare and its flag, how the block is freed) lies in the first 64 bytes:
// a packet read on one thread and dropped on another costs the record two
// lines (with a pool entry's own fields), not three.
struct NXBuffer {
    std::atomic<uint32_t> refcount;
    int flags_internal;
    // Claimed and given back through spare_taken (see spare_ref).
    std::atomic<bool> spare_taken{false};
    NXBufferFreeFn free;
    void *opaque;
    uint8_t *data;
    // One more reference kept in the record, for the first holder after
    // the owner that finds it free (a packet taking a part of a block read
    // for it): no allocation, and nothing but the record for another
    // thread to fetch when it drops the packet.
    NXBufferRef spare_ref;
    size_t size;
    int flags;
    // The first reference to the block, kept in the record so that making
    // a buffer costs no allocation of its own for it; later references are
    // allocated. It stays valid as long as the record does.
    NXBufferRef own_ref;
};

namespace {

// The block came from nx_realloc and may be resized in place.
constexpr int kBufferReallocatable = 1 << 0;
// The record lives inside a pool entry and is never freed on its own.
constexpr int kBufferEmbedded = 1 << 1;

}  // namespace

// One per block a pool ever allocated; the embedded buffer record is reused
// for every later hand-out of the block. The record comes first, on the
// entry's first line (entries are allocated aligned), and what the return
// to the pool touches right after it.
struct KRBufferPoolEntry {
    NXBuffer buffer;
    NXBufferPool *pool;
    KRBufferPoolEntry *next;
    uint8_t *data;
    void *opaque;
    NXBufferFreeFn free;
};

static_assert(offsetof(NXBuffer, spare_ref) + sizeof(NXBufferRef) <= 64);
static_assert(offsetof(KRBufferPoolEntry, next) + sizeof(KRBufferPoolEntry *) <= 128);

struct NXBufferPool {
    KRPoolStack<KRBufferPoolEntry, &KRBufferPoolEntry::next> idle;
    size_t size;
    void *opaque;
    NXBufferRef *(*alloc)(size_t size);
    NXBufferRef *(*alloc2)(void *opaque, size_t size);
    void (*pool_free)(void *opaque);
    // The owner's count plus one per buffer handed out, plus the counts the
    // takers' side of idle holds ahead of need. On a line of its own: the
    // returning threads write it for every buffer, takers read the fields
    // above for every one.
    alignas(64) std::atomic<uint32_t> refcount;
};

namespace {

void init_buffer(NXBuffer *buf, uint8_t *data, size_t size, NXBufferFreeFn free,
                 void *opaque, int flags)
{
    buf->data = data;
    buf->size = size;
    buf->refcount.store(1);
    buf->free = free ? free : nx_buffer_default_free;
    buf->opaque = opaque;
    buf->flags = flags;
    buf->flags_internal = 0;
}

NXBufferRef *new_ref(NXBuffer *buf, uint8_t *data, size_t size)
{
    NXBufferRef *ref = static_cast<NXBufferRef *>(nx_mallocz_record(sizeof(*ref)));
    if (!ref)
        return nullptr;
    ref->buffer = buf;
    ref->data = data;
    ref->size = size;
    return ref;
}

// The record's own reference, for the first holder of a new buffer.
NXBufferRef *first_ref(NXBuffer *buf, uint8_t *data, size_t size)
{
    NXBufferRef *ref = &buf->own_ref;
    ref->buffer = buf;
    ref->data = data;
    ref->size = size;
    return ref;
}

// Drops the caller's reference and stores the new one in its place.
void move_into(NXBufferRef **dst, NXBufferRef *src)
{
    nx_buffer_unref(dst);
    *dst = src;
}

}  // namespace

NXBufferRef *nx_buffer_create(uint8_t *data, size_t size, NXBufferFreeFn free,
                              void *opaque, int flags)
{
    void *mem = nx_malloc_record(sizeof(NXBuffer));
    if (!mem)
        return nullptr;
    NXBuffer *buf = new (mem) NXBuffer();
    init_buffer(buf, data, size, free, opaque, flags);
    return first_ref(buf, data, size);
}

void nx_buffer_default_free(void *, uint8_t *data) { nx_free(data); }

NXBufferRef *nx_buffer_alloc(size_t size)
{
    uint8_t *data = static_cast<uint8_t *>(nx_malloc(size));
    if (!data)
        return nullptr;
    NXBufferRef *ref = nx_buffer_create(data, size, nx_buffer_default_free, nullptr, 0);
    if (!ref)
        nx_free(data);
    return ref;
}

NXBufferRef *nx_buffer_allocz(size_t size)
{
    NXBufferRef *ref = nx_buffer_alloc(size);
    if (ref)
        memset(ref->data, 0, size);
    return ref;
}

NXBufferRef *nx_buffer_ref(const NXBufferRef *buf)
{
    if (!buf)
        return nullptr;
    NXBuffer *b = buf->buffer;
    bool was_taken = false;
    if (!b->spare_taken.load(std::memory_order_relaxed) &&
        b->spare_taken.compare_exchange_strong(was_taken, true, std::memory_order_acquire)) {
        NXBufferRef *ref = &b->spare_ref;
        ref->buffer = b;
        ref->data = buf->data;
        ref->size = buf->size;
        b->refcount.fetch_add(1);
        return ref;
    }
    NXBufferRef *ref = new_ref(buf->buffer, buf->data, buf->size);
    if (!ref)
        return nullptr;
    buf->buffer->refcount.fetch_add(1);
    return ref;
}

void nx_buffer_unref(NXBufferRef **pbuf)
{
    if (!pbuf || !*pbuf)
        return;
    NXBufferRef *ref = *pbuf;
    NXBuffer *b = ref->buffer;
    *pbuf = nullptr;
    // The spare is given back before the count drops: past that the record
    // may be gone.
    if (ref == &b->spare_ref)
        b->spare_taken.store(false, std::memory_order_release);
    else if (ref != &b->own_ref)
        nx_free(ref);
    if (b->refcount.fetch_sub(1) == 1) {
        // The free callback of a pooled buffer may hand the record to
        // another thread, so nothing of it is read after the call.
        const bool embedded = b->flags_internal & kBufferEmbedded;
        b->free(b->opaque, b->data);
        if (!embedded) {
            b->~NXBuffer();
            nx_free(b);
        }
    }
}

int nx_buffer_is_writable(const NXBufferRef *buf)
{
    if (!buf || (buf->buffer->flags & NX_BUFFER_FLAG_READONLY))
        return 0;
    return buf->buffer->refcount.load() == 1;
}

void *nx_buffer_get_opaque(const NXBufferRef *buf)
{
    return buf ? buf->buffer->opaque : nullptr;
}

int nx_buffer_get_ref_count(const NXBufferRef *buf)
{
    return buf ? static_cast<int>(buf->buffer->refcount.load()) : 0;
}

int nx_buffer_make_writable(NXBufferRef **pbuf)
{
    if (!pbuf || !*pbuf)
        return NXERROR(EINVAL);
    NXBufferRef *buf = *pbuf;
    if (nx_buffer_is_writable(buf))
        return 0;
    NXBufferRef *copy = nx_buffer_alloc(buf->size);
    if (!copy)
        return NXERROR(ENOMEM);
    if (buf->size)
        memcpy(copy->data, buf->data, buf->size);
    move_into(pbuf, copy);
    return 0;
}

int nx_buffer_realloc(NXBufferRef **pbuf, size_t size)
{
    if (!pbuf)
        return NXERROR(EINVAL);
    NXBufferRef *buf = *pbuf;

    if (!buf) {
        uint8_t *data = static_cast<uint8_t *>(nx_realloc(nullptr, size));
        if (!data)
            return NXERROR(ENOMEM);
        buf = nx_buffer_create(data, size, nx_buffer_default_free, nullptr, 0);
        if (!buf) {
            nx_free(data);
            return NXERROR(ENOMEM);
        }
        buf->buffer->flags_internal |= kBufferReallocatable;
        *pbuf = buf;
        return 0;
    }
    if (buf->size == size)
        return 0;

    NXBuffer *b = buf->buffer;
    if ((b->flags_internal & kBufferReallocatable) && nx_buffer_is_writable(buf) &&
        buf->data == b->data) {
        uint8_t *data = static_cast<uint8_t *>(nx_realloc(b->data, size));
        if (!data)
            return NXERROR(ENOMEM);
        b->data = buf->data = data;
        b->size = buf->size = size;
        return 0;
    }

    NXBufferRef *fresh = nullptr;
    const int ret = nx_buffer_realloc(&fresh, size);
    if (ret < 0)
        return ret;
    const size_t keep = NXMIN(buf->size, size);
    if (keep)
        memcpy(fresh->data, buf->data, keep);
    move_into(pbuf, fresh);
    return 0;
}

int nx_buffer_replace(NXBufferRef **pdst, const NXBufferRef *src)
{
    if (!pdst)
        return NXERROR(EINVAL);
    NXBufferRef *dst = *pdst;
    if (!src) {
        nx_buffer_unref(pdst);
        return 0;
    }
    if (dst && dst->buffer == src->buffer) {
        dst->data = src->data;
        dst->size = src->size;
        return 0;
    }
    NXBufferRef *tmp = nx_buffer_ref(src);
    if (!tmp)
        return NXERROR(ENOMEM);
    move_into(pdst, tmp);
    return 0;
}

namespace {

// Frees every idle block; returns how many of them held a pool count.
size_t release_free_list(NXBufferPool *pool)
{
    return pool->idle.drain([](KRBufferPoolEntry *e) {
        if (e->free)
            e->free(e->opaque, e->data);
        e->buffer.~NXBuffer();
        nx_free(e);
    });
}

void pool_destroy(NXBufferPool *pool)
{
    // The takers' counts held ahead went with the owner's.
    release_free_list(pool);
    pool->idle.destroy();
    if (pool->pool_free)
        pool->pool_free(pool->opaque);
    pool->~NXBufferPool();
    nx_free(pool);
}

void pool_unref(NXBufferPool *pool)
{
    if (pool->refcount.fetch_sub(1) == 1)
        pool_destroy(pool);
}

// Free callback of every pooled buffer: the block goes back to the list.
void pool_release_buffer(void *opaque, uint8_t *)
{
    KRBufferPoolEntry *e = static_cast<KRBufferPoolEntry *>(opaque);
    NXBufferPool *pool = e->pool;
    pool->idle.push(e);
    pool_unref(pool);
}

NXBufferRef *pool_alloc_buffer(NXBufferPool *pool)
{
    nx_assert0(pool->alloc || pool->alloc2);
    NXBufferRef *ret = pool->alloc2 ? pool->alloc2(pool->opaque, pool->size)
                                    : pool->alloc(pool->size);
    if (!ret)
        return nullptr;
    void *mem = nx_mallocz(sizeof(KRBufferPoolEntry));
    if (!mem) {
        nx_buffer_unref(&ret);
        return nullptr;
    }
    KRBufferPoolEntry *e = new (mem) KRBufferPoolEntry();
    e->data = ret->buffer->data;
    e->opaque = ret->buffer->opaque;
    e->free = ret->buffer->free;
    e->pool = pool;
    ret->buffer->opaque = e;
    ret->buffer->free = pool_release_buffer;
    return ret;
}

NXBufferPool *pool_create(size_t size)
{
    void *mem = nx_mallocz(sizeof(NXBufferPool));
    if (!mem)
        return nullptr;
    NXBufferPool *pool = new (mem) NXBufferPool();
    if (pool->idle.init()) {
        pool->~NXBufferPool();
        nx_free(pool);
        return nullptr;
    }
    pool->size = size;
    pool->refcount.store(1);
    pool->alloc = nx_buffer_alloc;
    return pool;
}

}  // namespace

NXBufferPool *nx_buffer_pool_init(size_t size, NXBufferRef *(*alloc)(size_t size))
{
    NXBufferPool *pool = pool_create(size);
    if (pool && alloc)
        pool->alloc = alloc;
    return pool;
}

NXBufferPool *nx_buffer_pool_init2(size_t size, void *opaque,
                                   NXBufferRef *(*alloc)(void *opaque, size_t size),
                                   void (*pool_free)(void *opaque))
{
    NXBufferPool *pool = pool_create(size);
    if (!pool)
        return nullptr;
    pool->opaque = opaque;
    pool->alloc2 = alloc;
    pool->pool_free = pool_free;
    return pool;
}

void nx_buffer_pool_uninit(NXBufferPool **ppool)
{
    if (!ppool || !*ppool)
        return;
    NXBufferPool *pool = *ppool;
    *ppool = nullptr;
    // The owner's count keeps the pool alive through the subtraction.
    pool->refcount.fetch_sub(static_cast<uint32_t>(release_free_list(pool)));
    pool_unref(pool);
}

NXBufferRef *nx_buffer_pool_get(NXBufferPool *pool)
{
    if (!pool)
        return nullptr;
    NXBufferRef *ret = nullptr;
    pool->idle.lock();
    KRBufferPoolEntry *e = pool->idle.pop_locked();
    if (e) {
        if (const size_t add = pool->idle.count_for_one())
            pool->refcount.fetch_add(static_cast<uint32_t>(add));
        NXBuffer *b = &e->buffer;
        init_buffer(b, e->data, pool->size, pool_release_buffer, e, 0);
        b->flags_internal |= kBufferEmbedded;
        ret = first_ref(b, e->data, pool->size);
    } else {
        // Allocators are called one at a time, as they always were.
        ret = pool_alloc_buffer(pool);
        if (ret)
            pool->refcount.fetch_add(1);
    }
    pool->idle.unlock();
    return ret;
}

void *nx_buffer_pool_buffer_get_opaque(const NXBufferRef *ref)
{
    if (!ref)
        return nullptr;
    KRBufferPoolEntry *buf = static_cast<KRBufferPoolEntry *>(ref->buffer->opaque);
    nx_assert0(buf);
    return buf->opaque;
}
