/*
 * Queues container objects, such as frames, by transferring their contents into pooled holders,
 * while a FIFO carries pointers to the filled holders. Writing takes a holder, transfers the
 * caller's object into it and queues the pointer; reading takes a pointer off the queue, transfers
 * the other way and releases the holder. Whatever depends on the object type is done by callbacks
 * given at allocation, and the frame functions at the end are one such set. The holder callbacks
 * reach the FIFO struct through the pool's opaque pointer, so the struct must stay valid while
 * they can run.
 */
#include "libnxutil/container_fifo.h"

#include "libnxutil/error.h"
#include "libnxutil/fifo.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/refstruct.h"

struct NXContainerFifo {
    // Pointers to holders, oldest first.
    NXFifo *fifo;
    // Holders: pooled objects holding one container object each.
    KRRefStructPool *pool;
    void *opaque;
    NXContainerAllocFn container_alloc;
    NXContainerResetFn container_reset;
    NXContainerFreeFn container_free;
    NXContainerTransferFn fifo_transfer;
};

namespace {

// A holder is one pointer to its container object.
typedef void *Holder;

int holder_init(void *opaque, void *obj)
{
    NXContainerFifo *cf = static_cast<NXContainerFifo *>(opaque);
    Holder *h = static_cast<Holder *>(obj);
    *h = cf->container_alloc(cf->opaque);
    return *h ? 0 : NXERROR(ENOMEM);
}

// Empties the container but keeps it allocated, so that the holder can be used again without
// another container_alloc call.
void holder_reset(void *opaque, void *obj)
{
    NXContainerFifo *cf = static_cast<NXContainerFifo *>(opaque);
    cf->container_reset(cf->opaque, *static_cast<Holder *>(obj));
}

void holder_free(void *opaque, void *obj)
{
    NXContainerFifo *cf = static_cast<NXContainerFifo *>(opaque);
    Holder *h = static_cast<Holder *>(obj);
    // The pointer is null when container_alloc failed in holder_init(), and then there is no
    // container to free.
    if (*h)
        cf->container_free(cf->opaque, *h);
    *h = nullptr;
}

}  // namespace

NXContainerFifo *nx_container_fifo_alloc(void *opaque, NXContainerAllocFn container_alloc,
                                         NXContainerResetFn container_reset,
                                         NXContainerFreeFn container_free,
                                         NXContainerTransferFn fifo_transfer, unsigned)
{
    // All four callbacks are required, because they are later called without a null check.
    if (!container_alloc || !container_reset || !container_free || !fifo_transfer)
        return nullptr;
    NXContainerFifo *cf = static_cast<NXContainerFifo *>(nx_mallocz(sizeof(*cf)));
    if (!cf)
        return nullptr;
    // The callbacks are stored before the pool is created, because the holder functions read them
    // through cf.
    cf->opaque = opaque;
    cf->container_alloc = container_alloc;
    cf->container_reset = container_reset;
    cf->container_free = container_free;
    cf->fifo_transfer = fifo_transfer;

    // Elements are pointers to holders, not the holders themselves. There is room for one at first
    // and the FIFO grows on demand.
    cf->fifo = nx_fifo_alloc(1, sizeof(Holder *), NX_FIFO_FLAG_AUTO_GROW);
    cf->pool = nx_refstruct_pool_alloc_ext(sizeof(Holder), 0, cf, holder_init, holder_reset,
                                           holder_free, nullptr);
    // Either allocation may have failed. The struct was zero-filled, and nx_container_fifo_free()
    // skips the draining when there is no FIFO.
    if (!cf->fifo || !cf->pool) {
        nx_container_fifo_free(&cf);
        return nullptr;
    }
    return cf;
}

void nx_container_fifo_free(NXContainerFifo **pcf)
{
    if (!pcf || !*pcf)
        return;
    NXContainerFifo *cf = *pcf;
    // Queued holders are released first, then the pool, and cf last, because resetting or freeing
    // a holder still reads the callbacks in cf.
    if (cf->fifo) {
        Holder *h;
        while (nx_fifo_read(cf->fifo, &h, 1) >= 0)
            nx_refstruct_unref(&h);
        nx_fifo_freep(&cf->fifo);
    }
    nx_refstruct_unref(&cf->pool);
    nx_freep(pcf);
}

int nx_container_fifo_write(NXContainerFifo *cf, void *obj, unsigned flags)
{
    if (!cf || !obj)
        return NXERROR(EINVAL);
    Holder *h = static_cast<Holder *>(nx_refstruct_pool_get(cf->pool));
    if (!h)
        return NXERROR(ENOMEM);
    int ret = cf->fifo_transfer(cf->opaque, *h, obj, flags);
    // Queued only after a successful transfer, so a reader does not meet a holder that failed to
    // fill. On either failure the holder is released below.
    if (ret >= 0)
        ret = nx_fifo_write(cf->fifo, &h, 1);
    if (ret < 0) {
        nx_refstruct_unref(&h);
        return ret;
    }
    return 0;
}

int nx_container_fifo_read(NXContainerFifo *cf, void *obj, unsigned flags)
{
    if (!cf || !obj)
        return NXERROR(EINVAL);
    Holder *h;
    int ret = nx_fifo_read(cf->fifo, &h, 1);
    if (ret < 0)
        return ret;
    ret = cf->fifo_transfer(cf->opaque, obj, *h, flags);
    // The entry has already left the FIFO, so the holder is released whether or not the transfer
    // worked. A failed read therefore cannot be retried for the same entry.
    nx_refstruct_unref(&h);
    return ret;
}

int nx_container_fifo_peek(NXContainerFifo *cf, void **pobj, size_t offset)
{
    if (!cf || !pobj)
        return NXERROR(EINVAL);
    Holder *h;
    // The holder stays queued and no reference is taken, so the object handed out still belongs to
    // the FIFO. The caller must not free it or use it after the entry is read or drained.
    const int ret = nx_fifo_peek(cf->fifo, &h, 1, offset);
    if (ret < 0)
        return ret;
    *pobj = *h;
    return 0;
}

void nx_container_fifo_drain(NXContainerFifo *cf, size_t nb_elems)
{
    // Asking to drain more entries than are queued is a caller error, not a request that gets cut
    // short.
    nx_assert0(nb_elems <= nx_fifo_can_read(cf->fifo));
    while (nb_elems--) {
        Holder *h;
        nx_fifo_read(cf->fifo, &h, 1);
        nx_refstruct_unref(&h);
    }
}

size_t nx_container_fifo_can_read(const NXContainerFifo *cf)
{
    return cf ? nx_fifo_can_read(cf->fifo) : 0;
}

namespace {

void *frame_alloc(void *) { return nx_frame_alloc(); }
void frame_reset(void *, void *obj) { nx_frame_unref(static_cast<NXFrame *>(obj)); }
void frame_free(void *, void *obj)
{
    NXFrame *frame = static_cast<NXFrame *>(obj);
    nx_frame_free(&frame);
}
int frame_transfer(void *, void *dst, void *src, unsigned flags)
{
    // With the flag, dst gets a new reference and src keeps its own; without it, the contents move
    // and src is left empty. On a write dst is the holder's frame, on a read it is the caller's.
    if (flags & NX_CONTAINER_FIFO_FLAG_REF)
        return nx_frame_ref(static_cast<NXFrame *>(dst), static_cast<NXFrame *>(src));
    nx_frame_move_ref(static_cast<NXFrame *>(dst), static_cast<NXFrame *>(src));
    return 0;
}

}  // namespace

NXContainerFifo *nx_container_fifo_alloc_frame(unsigned flags)
{
    // The opaque pointer is null because the frame callbacks ignore it.
    return nx_container_fifo_alloc(nullptr, frame_alloc, frame_reset, frame_free, frame_transfer,
                                   flags);
}
