// The one allocator family of the project: 64-byte aligned fresh blocks, a
// process-wide ceiling per request, overflow-checked array forms and the
// small growth helpers for scratch buffers and pointer arrays.
#pragma once

#include <cstddef>
#include <cstdint>

void nx_max_alloc(size_t max);
// The ceiling nx_max_alloc set.
size_t nx_max_alloc_size();

void *nx_malloc(size_t size);
void *nx_mallocz(size_t size);
// A small bookkeeping record (a buffer's reference, a list node): aligned
// for any object, not to the 64 bytes media data want, so that it comes
// from the allocator's per-thread cache rather than its aligned search,
// which splits a larger block and frees the ends on every call. Freed
// with nx_free like the rest.
void *nx_malloc_record(size_t size);
void *nx_mallocz_record(size_t size);
void *nx_realloc(void *ptr, size_t size);
void *nx_malloc_array(size_t nmemb, size_t size);
void *nx_calloc(size_t nmemb, size_t size);
void *nx_realloc_array(void *ptr, size_t nmemb, size_t size);
void *nx_realloc_f(void *ptr, size_t nmemb, size_t size);
int nx_reallocp(void *ptr, size_t size);
int nx_reallocp_array(void *ptr, size_t nmemb, size_t size);

void nx_free(void *ptr);
// Takes the address of the pointer (any T **), clears it, frees the block.
void nx_freep(void *ptr);

char *nx_strdup(const char *s);
char *nx_strndup(const char *s, size_t len);
void *nx_memdup(const void *p, size_t size);

int nx_size_mult(size_t a, size_t b, size_t *r);

int nx_dynarray_add_nofree(void *tab_ptr, int *nb_ptr, void *elem);
void nx_dynarray_add(void *tab_ptr, int *nb_ptr, void *elem);
void *nx_dynarray2_add(void **tab_ptr, int *nb_ptr, size_t elem_size,
                       const uint8_t *elem_data);

void nx_memcpy_backptr(uint8_t *dst, int back, int cnt);

void *nx_fast_realloc(void *ptr, unsigned int *size, size_t min_size);
void nx_fast_malloc(void *ptr, unsigned int *size, size_t min_size);
void nx_fast_mallocz(void *ptr, unsigned int *size, size_t min_size);

// Typed convenience for C++ callers: nx_freep_t(&p) for any pointer type.
template <typename T> inline void nx_freep_t(T **p) { nx_freep(p); }
