// Helpers shared by the option files (lookup, setters, getters, strings).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxutil/opt.h"

inline unsigned kr_opt_base_type(const NXOption *o)
{
    return o->type & ~static_cast<unsigned>(NX_OPT_TYPE_FLAG_ARRAY);
}
inline bool kr_opt_is_array(const NXOption *o) { return o->type & NX_OPT_TYPE_FLAG_ARRAY; }

inline const NXClass *kr_opt_class_of(const void *obj)
{
    return *static_cast<const NXClass *const *>(obj);
}

// Array fields: element pointer, then the element count.
inline void **kr_opt_array_elems(void *field) { return static_cast<void **>(field); }
inline unsigned *kr_opt_array_count(void *field)
{
    return reinterpret_cast<unsigned *>(static_cast<uint8_t *>(field) + sizeof(void *));
}

// Bytes one value of the base type occupies in a field or array; 0 for the
// named constant and for invalid types.
size_t kr_opt_elem_size(unsigned type);
// Listing name of a base type ("<int>"), or null.
const char *kr_opt_type_name(unsigned type);
// What a message may show for a value of the option.
const char *kr_opt_shown_value(const NXOption *o, const char *val);

void kr_opt_free_elem(unsigned type, void *ptr);
void kr_opt_free_array(const NXOption *o, void *field);
// Deep copy of one value of the base type; logs on log_obj.
int kr_opt_copy_elem(void *log_obj, unsigned type, void *dst, const void *src);

// The value is num * intnum / den.
int kr_opt_write_number(void *log_obj, const NXOption *o, void *dst, double num, int den,
                        int64_t intnum);
int kr_opt_read_number(const NXOption *o, const void *dst, double *num, int *den,
                       int64_t *intnum);
// Nearest rational with terms bounded by 2^24, widened to INT_MAX when that
// degenerates for a non-zero value.
NXRational kr_opt_double_to_q(double d);
// Truncation to int64 that saturates (NaN gives 0).
int64_t kr_opt_trunc_i64(double d);

int kr_opt_set_elem_from_string(void *log_obj, void *target, const NXOption *o,
                                const char *val, void *dst);
int kr_opt_set_array_from_string(void *log_obj, void *target, const NXOption *o,
                                 const char *val, void *dst);
// Binary from hexadecimal text; null or empty text gives no data.
int kr_opt_set_binary_from_hex(const char *val, void *dst);

// Text of one value; *out receives a new string (null only under
// NX_OPT_ALLOW_NULL).
int kr_opt_elem_to_string(const NXOption *o, const void *dst, int search_flags, char **out);
// Text of an array field; *out is null for an empty array.
int kr_opt_array_to_string(const NXOption *o, const void *field, char **out);
void kr_format_duration(char *buf, size_t size, int64_t d);
