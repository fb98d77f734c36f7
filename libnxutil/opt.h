// Option tables: typed rows that describe the configurable fields of an
// object whose first member points to its NXClass (libnxutil/log.h), and
// the generic code that finds, sets, reads, lists, copies and frees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/log.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/rational.h"
#include "libnxutil/samplefmt.h"

// Base type in the low 16 bits; NX_OPT_TYPE_FLAG_ARRAY marks an array.
enum NXOptionType : unsigned {
    NX_OPT_TYPE_FLAGS = 1,
    NX_OPT_TYPE_INT,
    NX_OPT_TYPE_INT64,
    NX_OPT_TYPE_DOUBLE,
    NX_OPT_TYPE_FLOAT,
    NX_OPT_TYPE_STRING,
    NX_OPT_TYPE_RATIONAL,
    NX_OPT_TYPE_BINARY,     // uint8_t *data followed by int size
    NX_OPT_TYPE_DICT,
    NX_OPT_TYPE_UINT64,
    NX_OPT_TYPE_CONST,
    NX_OPT_TYPE_IMAGE_SIZE, // int width followed by int height
    NX_OPT_TYPE_PIXEL_FMT,
    NX_OPT_TYPE_SAMPLE_FMT,
    NX_OPT_TYPE_VIDEO_RATE,
    NX_OPT_TYPE_DURATION,
    NX_OPT_TYPE_COLOR,
    NX_OPT_TYPE_BOOL,
    NX_OPT_TYPE_CHLAYOUT,
    NX_OPT_TYPE_UINT,

    // The field is a pointer to packed elements followed by an unsigned count.
    NX_OPT_TYPE_FLAG_ARRAY = 1u << 16,
};

#define NX_OPT_FLAG_ENCODING_PARAM  (1 << 0)
#define NX_OPT_FLAG_DECODING_PARAM  (1 << 1)
#define NX_OPT_FLAG_AUDIO_PARAM     (1 << 3)
#define NX_OPT_FLAG_VIDEO_PARAM     (1 << 4)
#define NX_OPT_FLAG_SUBTITLE_PARAM  (1 << 5)
#define NX_OPT_FLAG_EXPORT          (1 << 6)
#define NX_OPT_FLAG_READONLY        (1 << 7)
#define NX_OPT_FLAG_BSF_PARAM       (1 << 8)
#define NX_OPT_FLAG_RUNTIME_PARAM   (1 << 15)
#define NX_OPT_FLAG_FILTERING_PARAM (1 << 16)
#define NX_OPT_FLAG_DEPRECATED      (1 << 17)
#define NX_OPT_FLAG_CHILD_CONSTS    (1 << 18)
// The value is confidential (keys, passwords): messages that echo option
// values show a placeholder instead, and serialisation leaves it out.
#define NX_OPT_FLAG_SECRET          (1 << 19)

// Search flags for lookups, setters and getters.
#define NX_OPT_SEARCH_CHILDREN         (1 << 0)
#define NX_OPT_SEARCH_FAKE_OBJ         (1 << 1)
#define NX_OPT_ALLOW_NULL              (1 << 2)
#define NX_OPT_ARRAY_REPLACE           (1 << 3)
#define NX_OPT_MULTI_COMPONENT_RANGE   (1 << 12)

// Flags of nx_opt_serialize.
#define NX_OPT_SERIALIZE_SKIP_DEFAULTS   (1 << 0)
#define NX_OPT_SERIALIZE_OPT_FLAGS_EXACT (1 << 1)
#define NX_OPT_SERIALIZE_SEARCH_CHILDREN (1 << 2)

// Text shown in place of the value of an NX_OPT_FLAG_SECRET option.
#define NX_OPT_REDACTED "<redacted>"

struct NXOptionArrayDef {
    const char *def;   // default elements as text, or null
    unsigned size_min; // 0: no minimum
    unsigned size_max; // 0: no maximum
    char sep;          // 0 means ','
};

struct NXOption {
    const char *name;
    const char *help;
    int offset;
    unsigned type;
    union {
        int64_t i64;
        double dbl;
        const char *str;
        const NXOptionArrayDef *arr;
    } default_val;
    double min;
    double max;
    int flags;
    const char *unit;
};

struct NXOptionRange {
    char *str;
    double value_min, value_max;
    double component_min, component_max;
    int is_range;
};

struct NXOptionRanges {
    NXOptionRange **range;
    int nb_ranges;
    int nb_components;
};

// Every function below reads the class pointer from the first bytes of the
// object it is given. Option-bearing structs state that they comply with
// NX_ASSERT_CLASS_FIRST(Type, member) next to their definition.
template <typename T, typename M>
constexpr bool nx_class_member_ok = std::is_standard_layout_v<T> &&
                                    std::is_same_v<std::remove_cv_t<M>, const NXClass *>;
#define NX_ASSERT_CLASS_FIRST(T, member)                                         \
    static_assert(nx_class_member_ok<T, decltype(T::member)> &&                  \
                      offsetof(T, member) == 0,                                  \
                  #T " must be standard-layout with its NXClass pointer first")

// Rows and children.
const NXOption *nx_opt_next(const void *obj, const NXOption *prev);
const NXOption *nx_opt_find2(void *obj, const char *name, const char *unit, int opt_flags,
                             int search_flags, void **target_obj);
const NXOption *nx_opt_find(void *obj, const char *name, const char *unit, int opt_flags,
                            int search_flags);
void *nx_opt_child_next(void *obj, void *prev);
const NXClass *nx_opt_child_class_iterate(const NXClass *parent, void **iter);
void *nx_opt_ptr(const NXClass *avclass, void *obj, const char *name);

// Owned values.
void nx_opt_free(void *obj);
int nx_opt_copy(void *dst, const void *src);

// Ranges.
int nx_opt_query_ranges(NXOptionRanges **ranges, void *obj, const char *key, int flags);
int nx_opt_query_ranges_default(NXOptionRanges **ranges, void *obj, const char *key,
                                int flags);
void nx_opt_freep_ranges(NXOptionRanges **ranges);

// Setting.
int nx_opt_set(void *obj, const char *name, const char *val, int search_flags);
int nx_opt_set_int(void *obj, const char *name, int64_t val, int search_flags);
int nx_opt_set_double(void *obj, const char *name, double val, int search_flags);
int nx_opt_set_q(void *obj, const char *name, NXRational val, int search_flags);
int nx_opt_set_bin(void *obj, const char *name, const uint8_t *val, int size,
                   int search_flags);
int nx_opt_set_image_size(void *obj, const char *name, int w, int h, int search_flags);
int nx_opt_set_pixel_fmt(void *obj, const char *name, NXPixelFormat fmt, int search_flags);
int nx_opt_set_sample_fmt(void *obj, const char *name, NXSampleFormat fmt, int search_flags);
int nx_opt_set_video_rate(void *obj, const char *name, NXRational val, int search_flags);
int nx_opt_set_chlayout(void *obj, const char *name, const NXChannelLayout *layout,
                        int search_flags);
int nx_opt_set_dict_val(void *obj, const char *name, const NXDictionary *val,
                        int search_flags);
// Inserts (or with NX_OPT_ARRAY_REPLACE overwrites) nb_elems values of
// val_type at start_elem; a null val deletes nb_elems elements there.
int nx_opt_set_array(void *obj, const char *name, int search_flags, unsigned start_elem,
                     unsigned nb_elems, unsigned val_type, const void *val);

void nx_opt_set_defaults(void *obj);
void nx_opt_set_defaults2(void *obj, int mask, int flags);

int nx_opt_eval_flags(void *obj, const NXOption *o, const char *val, int *flags_out);
int nx_opt_eval_int(void *obj, const NXOption *o, const char *val, int *int_out);
int nx_opt_eval_uint(void *obj, const NXOption *o, const char *val, unsigned *uint_out);
int nx_opt_eval_int64(void *obj, const NXOption *o, const char *val, int64_t *int64_out);
int nx_opt_eval_float(void *obj, const NXOption *o, const char *val, float *float_out);
int nx_opt_eval_double(void *obj, const NXOption *o, const char *val, double *double_out);
int nx_opt_eval_q(void *obj, const NXOption *o, const char *val, NXRational *q_out);

// Option strings, dictionaries, listing, defaults and serialising.
int nx_opt_get_key_value(const char **ropts, const char *key_val_sep, const char *pairs_sep,
                         unsigned flags, char **rkey, char **rval);
#define NX_OPT_FLAG_IMPLICIT_KEY 1
int nx_opt_set_from_string(void *ctx, const char *opts, const char *const *shorthand,
                           const char *key_val_sep, const char *pairs_sep);
int nx_set_options_string(void *ctx, const char *opts, const char *key_val_sep,
                          const char *pairs_sep);
int nx_opt_set_dict(void *obj, NXDictionary **options);
int nx_opt_set_dict2(void *obj, NXDictionary **options, int search_flags);
int nx_opt_show2(void *obj, void *log_obj, int req_flags, int rej_flags);
int nx_opt_is_set_to_default(void *obj, const NXOption *o);
int nx_opt_is_set_to_default_by_name(void *obj, const char *name, int search_flags);
int nx_opt_serialize(void *obj, int opt_flags, int flags, char **buffer, char key_val_sep,
                     char pairs_sep);

// Reading.
int nx_opt_get(void *obj, const char *name, int search_flags, char **out_val);
int nx_opt_get_int(void *obj, const char *name, int search_flags, int64_t *out_val);
int nx_opt_get_double(void *obj, const char *name, int search_flags, double *out_val);
int nx_opt_get_q(void *obj, const char *name, int search_flags, NXRational *out_val);
int nx_opt_get_video_rate(void *obj, const char *name, int search_flags, NXRational *out_val);
int nx_opt_get_image_size(void *obj, const char *name, int search_flags, int *w_out,
                          int *h_out);
int nx_opt_get_pixel_fmt(void *obj, const char *name, int search_flags,
                         NXPixelFormat *out_fmt);
int nx_opt_get_sample_fmt(void *obj, const char *name, int search_flags,
                          NXSampleFormat *out_fmt);
int nx_opt_get_chlayout(void *obj, const char *name, int search_flags,
                        NXChannelLayout *layout);
int nx_opt_get_dict_val(void *obj, const char *name, int search_flags,
                        NXDictionary **out_val);
int nx_opt_get_array_size(void *obj, const char *name, int search_flags, unsigned *out_val);
int nx_opt_get_array(void *obj, const char *name, int search_flags, unsigned start_elem,
                     unsigned nb_elems, unsigned out_type, void *out_val);
int nx_opt_flag_is_set(void *obj, const char *field_name, const char *flag_name);
