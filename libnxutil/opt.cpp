// Option rows: iteration, lookup in objects and their children, field
// addresses, release and copy of owned values, and range queries.
#include <climits>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/opt_internal.h"

namespace {

// One row of kTypes. A size of 0 with a null name marks an index without a type, and
// kr_opt_elem_size and kr_opt_type_name give the same answers for an index past the table.
struct TypeInfo {
    size_t size;
    const char *name;
};

// Indexed by base type. Binary values are a pointer and an int count, so an
// element of a binary array spans both members.
constexpr TypeInfo kTypes[] = {
    {0, nullptr},
    {sizeof(uint32_t), "<flags>"},
    {sizeof(int), "<int>"},
    {sizeof(int64_t), "<int64>"},
    {sizeof(double), "<double>"},
    {sizeof(float), "<float>"},
    {sizeof(char *), "<string>"},
    {sizeof(NXRational), "<rational>"},
    {sizeof(uint8_t *) * 2, "<binary>"},
    {sizeof(NXDictionary *), "<dictionary>"},
    {sizeof(uint64_t), "<uint64>"},
    {0, nullptr},
    {sizeof(int) * 2, "<image_size>"},
    {sizeof(int), "<pix_fmt>"},
    {sizeof(int), "<sample_fmt>"},
    {sizeof(NXRational), "<video_rate>"},
    {sizeof(int64_t), "<duration>"},
    {4, "<color>"},
    {sizeof(int), "<boolean>"},
    {sizeof(NXChannelLayout), "<channel_layout>"},
    {sizeof(unsigned), "<unsigned>"},
};
// Ties the table length to the highest type number, so adding a type without a row fails to
// compile. The order of the rows is not checked and must follow the type values.
static_assert(NX_ARRAY_ELEMS(kTypes) == NX_OPT_TYPE_UINT + 1);
static_assert(sizeof(NXChannelLayout) == 24);

// Lists the types whose value holds no pointer to owned memory, so a byte copy is a full copy. A
// new type that owns memory must not be added here; it needs its own cases in kr_opt_free_elem and
// kr_opt_copy_elem.
bool is_plain_type(unsigned type)
{
    switch (type) {
    case NX_OPT_TYPE_FLAGS: case NX_OPT_TYPE_INT: case NX_OPT_TYPE_INT64:
    case NX_OPT_TYPE_DOUBLE: case NX_OPT_TYPE_FLOAT: case NX_OPT_TYPE_RATIONAL:
    case NX_OPT_TYPE_UINT64: case NX_OPT_TYPE_IMAGE_SIZE: case NX_OPT_TYPE_PIXEL_FMT:
    case NX_OPT_TYPE_SAMPLE_FMT: case NX_OPT_TYPE_VIDEO_RATE: case NX_OPT_TYPE_DURATION:
    case NX_OPT_TYPE_COLOR: case NX_OPT_TYPE_BOOL: case NX_OPT_TYPE_UINT:
        return true;
    default:
        return false;
    }
}

// Releases elements [from, to) of an array of the given base type.
void free_elems(unsigned type, void *elems, unsigned from, unsigned to)
{
    const size_t size = kr_opt_elem_size(type);
    // Elements lie back to back, so element i starts i * size bytes into the block. The block
    // itself is left for the caller to free.
    for (unsigned i = from; i < to; i++)
        kr_opt_free_elem(type, static_cast<uint8_t *>(elems) + i * size);
}

// Replaces the destination array with a deep copy. The new block is built aside and attached only
// when every element has been copied, so a failure leaves the destination empty rather than half
// filled.
int copy_array(void *log_obj, const NXOption *o, void *dst, const void *src)
{
    const unsigned type = kr_opt_base_type(o);
    const size_t size = kr_opt_elem_size(type);
    void **dst_elems = kr_opt_array_elems(dst);
    unsigned *dst_count = kr_opt_array_count(dst);
    void *const src_elems = *kr_opt_array_elems(const_cast<void *>(src));
    const unsigned src_count = *kr_opt_array_count(const_cast<void *>(src));

    // A destination that is a byte copy of the source shares its elements:
    // detach them rather than free what the source still owns.
    if (*dst_elems == src_elems) {
        *dst_elems = nullptr;
        *dst_count = 0;
    } else {
        kr_opt_free_array(o, dst);
    }
    // The destination is already empty at this point, which is the right result for an empty
    // source.
    if (!src_count)
        return 0;

    // Zeroed memory is required, because kr_opt_copy_elem looks at the old value of each
    // destination element and releases it when it differs from the source.
    auto *elems = static_cast<uint8_t *>(nx_calloc(src_count, size));
    if (!elems)
        return NXERROR(ENOMEM);
    for (unsigned i = 0; i < src_count; i++) {
        const int ret = kr_opt_copy_elem(log_obj, type, elems + i * size,
                                         static_cast<const uint8_t *>(src_elems) + i * size);
        if (ret < 0) {
            // The range ends at i + 1 so that whatever the failed copy left in element i is
            // released together with the finished ones. The source elements are not touched.
            free_elems(type, elems, 0, i + 1);
            nx_free(elems);
            return ret;
        }
    }
    *dst_elems = elems;
    *dst_count = src_count;
    return 0;
}

}  // namespace

size_t kr_opt_elem_size(unsigned type)
{
    return type < NX_ARRAY_ELEMS(kTypes) ? kTypes[type].size : 0;
}

const char *kr_opt_type_name(unsigned type)
{
    return type < NX_ARRAY_ELEMS(kTypes) ? kTypes[type].name : nullptr;
}

// The secret flag is tested before the value, so a secret option shows the placeholder even when
// its value is null. Messages that print option values should take the text from here.
const char *kr_opt_shown_value(const NXOption *o, const char *val)
{
    if (o && (o->flags & NX_OPT_FLAG_SECRET))
        return NX_OPT_REDACTED;
    return val ? val : "(null)";
}

// Releases what one value owns, not the storage of the value itself. For binary data only the
// pointer is handled, and the count beside it keeps its old number. Types without owned memory
// fall through to the default and need nothing.
void kr_opt_free_elem(unsigned type, void *ptr)
{
    switch (type) {
    case NX_OPT_TYPE_STRING:
    case NX_OPT_TYPE_BINARY:
        nx_freep(ptr);
        break;
    case NX_OPT_TYPE_DICT:
        nx_dict_free(static_cast<NXDictionary **>(ptr));
        break;
    case NX_OPT_TYPE_CHLAYOUT:
        nx_channel_layout_uninit(static_cast<NXChannelLayout *>(ptr));
        break;
    default:
        break;
    }
}

void kr_opt_free_array(const NXOption *o, void *field)
{
    void **elems = kr_opt_array_elems(field);
    unsigned *count = kr_opt_array_count(field);
    // The elements must be released before the block that holds them, and while the count is still
    // valid.
    if (*elems)
        free_elems(kr_opt_base_type(o), *elems, 0, *count);
    nx_freep(elems);
    *count = 0;
}

// Replaces *dst with an independent copy of *src. The destination must hold a valid value, be
// zeroed, or be a byte copy of the source. In the last case both hold the same pointer, and the
// pointer comparisons below keep the source's memory from being freed.
int kr_opt_copy_elem(void *log_obj, unsigned type, void *dst, const void *src)
{
    switch (type) {
    case NX_OPT_TYPE_STRING: {
        auto **d = static_cast<char **>(dst);
        const char *s = *static_cast<char *const *>(src);
        if (*d != s)
            nx_freep(d);
        *d = nullptr;
        if (s) {
            *d = nx_strdup(s);
            if (!*d)
                return NXERROR(ENOMEM);
        }
        return 0;
    }
    case NX_OPT_TYPE_BINARY: {
        auto **d = static_cast<uint8_t **>(dst);
        const uint8_t *s = *static_cast<uint8_t *const *>(src);
        // The count is read from directly behind the pointer, so any structure with a binary
        // option must declare its int length right after the data pointer.
        int *dlen = reinterpret_cast<int *>(d + 1);
        const int slen = *reinterpret_cast<const int *>(static_cast<uint8_t *const *>(src) + 1);
        if (*d != s)
            nx_freep(d);
        *d = nullptr;
        if (s && slen > 0) {
            *d = static_cast<uint8_t *>(nx_memdup(s, slen));
            // The count is cleared on failure so that it never describes data that is not there.
            if (!*d) {
                *dlen = 0;
                return NXERROR(ENOMEM);
            }
        }
        *dlen = slen;
        return 0;
    }
    case NX_OPT_TYPE_CONST:
        return 0;
    case NX_OPT_TYPE_DICT: {
        auto **d = static_cast<NXDictionary **>(dst);
        const NXDictionary *s = *static_cast<NXDictionary *const *>(src);
        if (*d != s)
            nx_dict_free(d);
        *d = nullptr;
        return nx_dict_copy(d, s, 0);
    }
    case NX_OPT_TYPE_CHLAYOUT: {
        // Copying a layout onto itself must stop here; otherwise the detaching step below would
        // wipe the source as well.
        if (dst == src)
            return 0;
        auto *d = static_cast<NXChannelLayout *>(dst);
        const auto *s = static_cast<const NXChannelLayout *>(src);
        // A byte copy shares the custom map; detach it before the copy
        // releases the destination.
        if (d->order == NX_CHANNEL_ORDER_CUSTOM && s->order == NX_CHANNEL_ORDER_CUSTOM &&
            d->u.map == s->u.map)
            memset(d, 0, sizeof(*d));
        return nx_channel_layout_copy(d, s);
    }
    default:
        if (is_plain_type(type)) {
            memcpy(dst, src, kr_opt_elem_size(type));
            return 0;
        }
        nx_log(log_obj, NX_LOG_ERROR, "Unhandled option type: %d\n", static_cast<int>(type));
        return NXERROR(EINVAL);
    }
}

// Walks the rows of the object's class: a null prev starts, and each returned row is passed back
// to get the next. A row with a null name ends the table, so every table needs one, and prev must
// come from the same table.
const NXOption *nx_opt_next(const void *obj, const NXOption *prev)
{
    if (!obj)
        return nullptr;
    const NXClass *c = kr_opt_class_of(obj);
    if (!prev)
        return c && c->option && c->option[0].name ? c->option : nullptr;
    return prev[1].name ? prev + 1 : nullptr;
}

// Searches depth first, children before the object's own rows, so an option in a child hides one
// of the same name in its parent. *target_obj is set only on a match, to the object that owns the
// row, or to null when searching classes without real objects.
const NXOption *nx_opt_find2(void *obj, const char *name, const char *unit, int opt_flags,
                             int search_flags, void **target_obj)
{
    if (!obj || !name)
        return nullptr;
    const NXClass *c = kr_opt_class_of(obj);
    if (!c)
        return nullptr;

    if (search_flags & NX_OPT_SEARCH_CHILDREN) {
        if (search_flags & NX_OPT_SEARCH_FAKE_OBJ) {
            void *iter = nullptr;
            const NXClass *child;
            while ((child = nx_opt_child_class_iterate(c, &iter))) {
                // In this mode the address of a class pointer stands in for an object, since only
                // the class is read from it. No instance exists, so the recursive call gets no
                // target.
                const NXOption *o =
                    nx_opt_find2(&child, name, unit, opt_flags, search_flags, nullptr);
                if (o) {
                    if (target_obj)
                        *target_obj = nullptr;
                    return o;
                }
            }
        } else {
            void *child = nullptr;
            while ((child = nx_opt_child_next(obj, child))) {
                const NXOption *o =
                    nx_opt_find2(child, name, unit, opt_flags, search_flags, target_obj);
                if (o)
                    return o;
            }
        }
    }

    const NXOption *o = nullptr;
    while ((o = nx_opt_next(obj, o))) {
        // Every requested flag must be set: with opt_flags 3, a row whose flags are 1 is passed
        // over.
        if (strcmp(o->name, name) || (o->flags & opt_flags) != opt_flags)
            continue;
        const bool is_const = o->type == NX_OPT_TYPE_CONST;
        // Named constants are found only when their unit is given, and ordinary options only when
        // it is not. A constant may therefore share its name with an option without being mistaken
        // for it.
        const bool match = unit ? is_const && o->unit && !strcmp(o->unit, unit) : !is_const;
        if (!match)
            continue;
        if (target_obj)
            *target_obj = (search_flags & NX_OPT_SEARCH_FAKE_OBJ) ? nullptr : obj;
        return o;
    }
    return nullptr;
}

const NXOption *nx_opt_find(void *obj, const char *name, const char *unit, int opt_flags,
                            int search_flags)
{
    return nx_opt_find2(obj, name, unit, opt_flags, search_flags, nullptr);
}

void *nx_opt_child_next(void *obj, void *prev)
{
    const NXClass *c = kr_opt_class_of(obj);
    return c && c->child_next ? c->child_next(obj, prev) : nullptr;
}

// The caller starts with a null *iter and passes it back unchanged; its meaning belongs to the
// class's callback. Null ends the walk, also when the class has no callback.
const NXClass *nx_opt_child_class_iterate(const NXClass *parent, void **iter)
{
    return parent && parent->child_class_iterate ? parent->child_class_iterate(iter) : nullptr;
}

// The name is looked up through avclass alone, so obj must really have the layout that this class
// describes: the row's offset is added to it unchecked. Unknown names and array options give null,
// and children are not searched.
void *nx_opt_ptr(const NXClass *avclass, void *obj, const char *name)
{
    const NXOption *o = nx_opt_find2(&avclass, name, nullptr, 0, NX_OPT_SEARCH_FAKE_OBJ,
                                     nullptr);
    if (!o || kr_opt_is_array(o))
        return nullptr;
    return static_cast<uint8_t *>(obj) + o->offset;
}

// Releases the values held in the object's fields, not the object or its children. The class
// pointer must still be in place, since the rows are found through it.
void nx_opt_free(void *obj)
{
    const NXOption *o = nullptr;
    while ((o = nx_opt_next(obj, o))) {
        void *field = static_cast<uint8_t *>(obj) + o->offset;
        if (kr_opt_is_array(o))
            kr_opt_free_array(o, field);
        else if (o->type != NX_OPT_TYPE_CONST)
            kr_opt_free_elem(o->type, field);
    }
}

// Both objects must have the same class, because one set of offsets is applied to both. dst may be
// a byte copy of src; each field then receives its own memory in turn.
int nx_opt_copy(void *dst, const void *src)
{
    if (!src || !dst)
        return NXERROR(EINVAL);
    const NXClass *c = kr_opt_class_of(src);
    if (!c || kr_opt_class_of(dst) != c)
        return NXERROR(EINVAL);

    int ret = 0;
    const NXOption *o = nullptr;
    while ((o = nx_opt_next(src, o))) {
        if (o->type == NX_OPT_TYPE_CONST)
            continue;
        void *field_dst = static_cast<uint8_t *>(dst) + o->offset;
        const void *field_src = static_cast<const uint8_t *>(src) + o->offset;
        const int err = kr_opt_is_array(o) ? copy_array(dst, o, field_dst, field_src)
                                           : kr_opt_copy_elem(dst, o->type, field_dst, field_src);
        // The loop goes on after an error, since stopping would leave later fields of a
        // byte-copied dst sharing memory with src. The last error is the one returned.
        if (err < 0)
            ret = err;
    }
    return ret;
}

// Uses the class's own callback if it has one, else the default. A callback that returns success
// must have set *ranges, because it is written to right after. Unless the caller asks for several
// components, both the result and nb_components become 1.
int nx_opt_query_ranges(NXOptionRanges **ranges, void *obj, const char *key, int flags)
{
    const NXClass *c = kr_opt_class_of(obj);
    auto *callback = c && c->query_ranges ? c->query_ranges : nx_opt_query_ranges_default;
    int ret = callback(ranges, obj, key, flags);
    if (ret >= 0) {
        if (!(flags & NX_OPT_MULTI_COMPONENT_RANGE))
            ret = 1;
        (*ranges)->nb_components = ret;
    }
    return ret;
}

int nx_opt_query_ranges_default(NXOptionRanges **ranges_arg, void *obj, const char *key,
                                int flags)
{
    auto *ranges = static_cast<NXOptionRanges *>(nx_mallocz(sizeof(NXOptionRanges)));
    auto **range_array = static_cast<NXOptionRange **>(nx_mallocz(sizeof(NXOptionRange *)));
    auto *range = static_cast<NXOptionRange *>(nx_mallocz(sizeof(NXOptionRange)));
    const NXOption *field = nx_opt_find(obj, key, nullptr, 0, flags);
    *ranges_arg = nullptr;

    // Shared exit for all failures. It frees the three blocks, any of which may be null, while
    // *ranges_arg has already been set to null.
    auto fail = [&](int err) {
        nx_free(ranges);
        nx_free(range);
        nx_free(range_array);
        return err;
    };
    if (!ranges || !range || !range_array || !field)
        return fail(NXERROR(ENOMEM));

    ranges->range = range_array;
    ranges->range[0] = range;
    ranges->nb_ranges = 1;
    ranges->nb_components = 1;
    range->is_range = 1;
    // The row's own limits are the starting point. Types in the first group below keep them, while
    // strings, image sizes and video rates replace them, and rationals only add component limits.
    range->value_min = field->min;
    range->value_max = field->max;

    switch (field->type) {
    case NX_OPT_TYPE_INT: case NX_OPT_TYPE_INT64: case NX_OPT_TYPE_DOUBLE:
    case NX_OPT_TYPE_FLOAT: case NX_OPT_TYPE_UINT64: case NX_OPT_TYPE_PIXEL_FMT:
    case NX_OPT_TYPE_SAMPLE_FMT: case NX_OPT_TYPE_DURATION: case NX_OPT_TYPE_COLOR:
    case NX_OPT_TYPE_BOOL: case NX_OPT_TYPE_UINT:
        break;
    case NX_OPT_TYPE_STRING:
        range->component_min = 0;
        range->component_max = 0x10FFFF;
        range->value_min = -1;
        range->value_max = INT_MAX;
        break;
    case NX_OPT_TYPE_RATIONAL:
        range->component_min = INT_MIN;
        range->component_max = INT_MAX;
        break;
    case NX_OPT_TYPE_IMAGE_SIZE:
        range->component_min = 0;
        range->component_max = INT_MAX / 1024;
        range->value_min = 0;
        range->value_max = INT_MAX / 8;
        break;
    case NX_OPT_TYPE_VIDEO_RATE:
        range->component_min = 1;
        range->component_max = INT_MAX;
        range->value_min = 1;
        range->value_max = INT_MAX;
        break;
    default:
        // Types without a meaningful numeric range, such as dictionaries or binary data, end here.
        // The blocks are released and the caller is left with a null result.
        return fail(NXERROR(ENOSYS));
    }
    *ranges_arg = ranges;
    return 1;
}

void nx_opt_freep_ranges(NXOptionRanges **rangesp)
{
    NXOptionRanges *ranges = *rangesp;
    if (!ranges)
        return;
    // The array holds one entry per range and component, so 2 ranges of 3 components make 6
    // pointers to release. Both counts must still match what was allocated.
    for (int i = 0; i < ranges->nb_ranges * ranges->nb_components; i++) {
        NXOptionRange *range = ranges->range[i];
        if (range) {
            // Release runs from the inside out: the string, its range, the pointer array, then the
            // structure, as each is reached through the next.
            nx_freep(&range->str);
            nx_freep(&ranges->range[i]);
        }
    }
    nx_freep(&ranges->range);
    nx_freep(rangesp);
}
