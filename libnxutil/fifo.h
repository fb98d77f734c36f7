// A ring buffer of fixed-size elements that can grow on demand. Counts are
// in elements, never bytes. Not locked: one owner at a time.
#pragma once

#include <cstddef>

struct NXFifo;

// Grow automatically on writes, up to the auto-grow limit.
#define NX_FIFO_FLAG_AUTO_GROW (1 << 0)

// Produces or consumes up to *nb_elems elements at buf and lowers *nb_elems
// to the number it handled; a negative return stops the transfer.
typedef int NXFifoCB(void *opaque, void *buf, size_t *nb_elems);

NXFifo *nx_fifo_alloc(size_t elems, size_t elem_size, unsigned flags);
void nx_fifo_auto_grow_limit(NXFifo *f, size_t max_elems);
size_t nx_fifo_elem_size(const NXFifo *f);
size_t nx_fifo_can_read(const NXFifo *f);
size_t nx_fifo_can_write(const NXFifo *f);
int nx_fifo_grow(NXFifo *f, size_t inc);
int nx_fifo_write(NXFifo *f, const void *buf, size_t nb_elems);
int nx_fifo_write_from_cb(NXFifo *f, NXFifoCB read_cb, void *opaque, size_t *nb_elems);
int nx_fifo_read(NXFifo *f, void *buf, size_t nb_elems);
int nx_fifo_read_to_cb(NXFifo *f, NXFifoCB write_cb, void *opaque, size_t *nb_elems);
int nx_fifo_peek(const NXFifo *f, void *buf, size_t nb_elems, size_t offset);
int nx_fifo_peek_to_cb(const NXFifo *f, NXFifoCB write_cb, void *opaque,
                       size_t *nb_elems, size_t offset);
void nx_fifo_drain(NXFifo *f, size_t size);
void nx_fifo_reset(NXFifo *f);
void nx_fifo_freep(NXFifo **f);
