// Reference-counted byte buffers shared without copying, and pools that
// recycle equally sized buffers.
#pragma once

#include <cstddef>
#include <cstdint>

// The shared block with its count; only reached through references.
struct NXBuffer;

// One holder's view of a buffer: data may point past the block's start.
struct NXBufferRef {
    NXBuffer *buffer;
    uint8_t *data;
    size_t size;
};

#define NX_BUFFER_FLAG_READONLY (1 << 0)

typedef void (*NXBufferFreeFn)(void *opaque, uint8_t *data);

NXBufferRef *nx_buffer_create(uint8_t *data, size_t size, NXBufferFreeFn free,
                              void *opaque, int flags);
void nx_buffer_default_free(void *opaque, uint8_t *data);
NXBufferRef *nx_buffer_alloc(size_t size);
NXBufferRef *nx_buffer_allocz(size_t size);
NXBufferRef *nx_buffer_ref(const NXBufferRef *buf);
void nx_buffer_unref(NXBufferRef **buf);
int nx_buffer_is_writable(const NXBufferRef *buf);
void *nx_buffer_get_opaque(const NXBufferRef *buf);
int nx_buffer_get_ref_count(const NXBufferRef *buf);
int nx_buffer_make_writable(NXBufferRef **buf);
int nx_buffer_realloc(NXBufferRef **buf, size_t size);
int nx_buffer_replace(NXBufferRef **dst, const NXBufferRef *src);

struct NXBufferPool;

NXBufferPool *nx_buffer_pool_init(size_t size, NXBufferRef *(*alloc)(size_t size));
NXBufferPool *nx_buffer_pool_init2(size_t size, void *opaque,
                                   NXBufferRef *(*alloc)(void *opaque, size_t size),
                                   void (*pool_free)(void *opaque));
void nx_buffer_pool_uninit(NXBufferPool **pool);
NXBufferRef *nx_buffer_pool_get(NXBufferPool *pool);
// The opaque pointer the pool's allocator gave the block behind ref.
void *nx_buffer_pool_buffer_get_opaque(const NXBufferRef *ref);
