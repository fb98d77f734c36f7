#pragma once

#include <cerrno>
#include <cstddef>

#include "libnxutil/error.h"

// Growable storage for per-sample tables that reach many megabytes (a long
// track's sample list). Past a few megabytes a table lives in its own
// mapping that grows by remapping, with huge pages asked for: the kernel
// backs it in 2 MiB steps instead of one fault per 4 KiB page, and growing
// it moves page tables instead of copying the entries. Smaller tables stay
// on the ordinary heap.
//
// A table from this family is freed only with nx_table_free.

// Resizes *table to bytes (keeping the first min(old, new) bytes; the rest
// is unspecified). *table may be null. Returns 0, or a negative error with
// *table unchanged.
int nx_table_resize(void **table, size_t bytes);

// Frees *table and sets it to null.
void nx_table_free(void **table);

template <typename T>
int nx_table_resize_array(T **table, size_t count)
{
    if (count > static_cast<size_t>(-1) / sizeof(T))
        return NXERROR(ENOMEM);
    void *p = *table;
    const int ret = nx_table_resize(&p, count * sizeof(T));
    if (ret >= 0)
        *table = static_cast<T *>(p);
    return ret;
}

template <typename T>
void nx_table_freep(T **table)
{
    void *p = *table;
    nx_table_free(&p);
    *table = nullptr;
}
