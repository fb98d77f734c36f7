// A FIFO of whole objects (frames, packets) that queues them without
// copying their contents: each slot is a pooled holder whose container
// object the caller's object is moved or referenced into.
#pragma once

#include <cstddef>

struct NXContainerFifo;

// Take a new reference instead of moving the caller's object.
#define NX_CONTAINER_FIFO_FLAG_REF (1 << 0)

typedef void *(*NXContainerAllocFn)(void *opaque);
typedef void (*NXContainerResetFn)(void *opaque, void *obj);
typedef void (*NXContainerFreeFn)(void *opaque, void *obj);
typedef int (*NXContainerTransferFn)(void *opaque, void *dst, void *src, unsigned flags);

NXContainerFifo *nx_container_fifo_alloc(void *opaque, NXContainerAllocFn container_alloc,
                                         NXContainerResetFn container_reset,
                                         NXContainerFreeFn container_free,
                                         NXContainerTransferFn fifo_transfer,
                                         unsigned flags);
void nx_container_fifo_free(NXContainerFifo **cf);
int nx_container_fifo_write(NXContainerFifo *cf, void *obj, unsigned flags);
int nx_container_fifo_read(NXContainerFifo *cf, void *obj, unsigned flags);
// Stores the queued object at offset (0 = oldest) without dequeuing it.
int nx_container_fifo_peek(NXContainerFifo *cf, void **pobj, size_t offset);
void nx_container_fifo_drain(NXContainerFifo *cf, size_t nb_elems);
size_t nx_container_fifo_can_read(const NXContainerFifo *cf);

// A FIFO of NXFrame objects; flag NX_CONTAINER_FIFO_FLAG_REF on write and
// read references instead of moving.
NXContainerFifo *nx_container_fifo_alloc_frame(unsigned flags);
