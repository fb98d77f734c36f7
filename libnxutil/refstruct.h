// Reference-counted objects: the caller holds a plain pointer to its own
// structure while the count and callbacks sit in a hidden header in front
// of it. Pools recycle such objects with init, reset and free callbacks.
#pragma once

#include <cstddef>

// Do not zero the new object.
#define NX_REFSTRUCT_FLAG_NO_ZEROING 1

typedef void (*NXRefStructFreeFn)(void *opaque, void *obj);

void *nx_refstruct_alloc_ext(size_t size, unsigned flags, void *opaque,
                             NXRefStructFreeFn free_cb);
void *nx_refstruct_ref(void *obj);
const void *nx_refstruct_ref_c(const void *obj);
// Takes the address of an object pointer (any T **); stores null.
void nx_refstruct_unref(void *objp);
// dstp is the address of an object pointer (any T **).
void nx_refstruct_replace(void *dstp, const void *src);
int nx_refstruct_exclusive(const void *obj);

struct KRRefStructPool;

// Entries are not zeroed when first allocated.
#define NX_REFSTRUCT_POOL_FLAG_NO_ZEROING          NX_REFSTRUCT_FLAG_NO_ZEROING
// A failing init callback is followed by the reset callback on the object.
#define NX_REFSTRUCT_POOL_FLAG_RESET_ON_INIT_ERROR (1 << 16)
// A failing init callback is followed by the free-entry callback.
#define NX_REFSTRUCT_POOL_FLAG_FREE_ON_INIT_ERROR  (1 << 17)
// Zero the object every time it is handed out.
#define NX_REFSTRUCT_POOL_FLAG_ZERO_EVERY_TIME     (1 << 18)

KRRefStructPool *nx_refstruct_pool_alloc(size_t size, unsigned flags);
KRRefStructPool *nx_refstruct_pool_alloc_ext(size_t size, unsigned flags, void *opaque,
                                             int (*init_cb)(void *opaque, void *obj),
                                             void (*reset_cb)(void *opaque, void *obj),
                                             void (*free_entry_cb)(void *opaque, void *obj),
                                             void (*free_cb)(void *opaque));
// An object with count 1, reused or new; dropped with nx_refstruct_unref.
// The pool itself is dropped with nx_refstruct_unref as well.
void *nx_refstruct_pool_get(KRRefStructPool *pool);
