/*
 * Supplies the objects that the option tests read and write. The tables tie option names to byte
 * offsets in OptObj and OptChild, with defaults and ranges, and the two class descriptors publish
 * them to the option code. make_opt_obj allocates zeroed memory, sets the class pointer and then
 * applies defaults, an order that matters because the defaults are found through the class.
 * OptObjDeleter goes the opposite way and releases option values before the memory holding them.
 * The two child callbacks make the child reachable both from a live object and from the class
 * alone.
 */
#include "tests/libnxutil/opt_fixture.h"

#include <cfloat>
#include <climits>
#include <cstddef>

#include "libnxutil/mem.h"
#include "libnxutil/version.h"

// The option calls take a bare object pointer without its type, so the class pointer must sit at
// the very start of the object.
NX_ASSERT_CLASS_FIRST(OptObj, cls);
NX_ASSERT_CLASS_FIRST(OptChild, cls);

namespace {

// Works for OptObj fields only; the child table has to spell out its own offsetof.
#define OFF(x) static_cast<int>(offsetof(OptObj, x))
constexpr int kE = NX_OPT_FLAG_ENCODING_PARAM | NX_OPT_FLAG_VIDEO_PARAM;
constexpr int kArr = NX_OPT_TYPE_FLAG_ARRAY;

// The fields are default text, minimum count, maximum count and separator. Zero counts set no
// limit and a zero separator means a comma, so this default gives three elements.
constexpr NXOptionArrayDef kIntsDef = {"1,2,3", 0, 0, 0};
constexpr NXOptionArrayDef kMax2Def = {nullptr, 0, 2, 0};
constexpr NXOptionArrayDef kMin2Def = {nullptr, 2, 0, 0};
constexpr NXOptionArrayDef kChsDef = {"mono|stereo", 0, 0, '|'};

// Where a value needs two fields, the table names just the first: size points at w and relies on h
// following it, as ints does on nb_ints and bin on bin_size, so the field order in OptObj matters.
// Constants have no storage and belong to an option through the shared unit string, "fl" for
// flags. Limits are doubles, so the largest 64-bit limits round up to a power of two. The row with
// a null name ends the table.
const NXOption kOptions[] = {
    {"flags", "flag set", OFF(flags), NX_OPT_TYPE_FLAGS, {.i64 = 1}, 0, UINT_MAX, kE, "fl"},
    {"a", "bit a", 0, NX_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, kE, "fl"},
    {"b", "bit b", 0, NX_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, kE, "fl"},
    {"c", "bit c", 0, NX_OPT_TYPE_CONST, {.i64 = 4}, 0, 0, kE, "fl"},
    {"int", "small int", OFF(i), NX_OPT_TYPE_INT, {.i64 = 3}, 0, 10, kE, nullptr},
    {"count", "a count", OFF(count), NX_OPT_TYPE_INT, {.i64 = 1}, 0, INT_MAX, kE, nullptr},
    {"i64", nullptr, OFF(i64), NX_OPT_TYPE_INT64, {.i64 = -5}, -9223372036854775808.0,
     9223372036854775807.0, kE, nullptr},
    {"dbl", nullptr, OFF(d), NX_OPT_TYPE_DOUBLE, {.dbl = 0.25}, -1000, 1000, kE, nullptr},
    {"flt", nullptr, OFF(f), NX_OPT_TYPE_FLOAT, {.dbl = 1.5}, -FLT_MAX, FLT_MAX, kE, nullptr},
    {"str", nullptr, OFF(str), NX_OPT_TYPE_STRING, {.str = "hello"}, 0, 0, kE, nullptr},
    {"q", nullptr, OFF(q), NX_OPT_TYPE_RATIONAL, {.dbl = 0.5}, -1000, 1000, kE, nullptr},
    {"bin", nullptr, OFF(bin), NX_OPT_TYPE_BINARY, {.str = "0aff"}, 0, 0, kE, nullptr},
    {"dict", nullptr, OFF(dict), NX_OPT_TYPE_DICT, {.str = "k=v:x=y"}, 0, 0, kE, nullptr},
    {"u64", nullptr, OFF(u64), NX_OPT_TYPE_UINT64, {.i64 = 0}, 0, 18446744073709551616.0, kE,
     nullptr},
    {"size", nullptr, OFF(w), NX_OPT_TYPE_IMAGE_SIZE, {.str = "320x240"}, 0, INT_MAX, kE,
     nullptr},
    {"pix", nullptr, OFF(pix), NX_OPT_TYPE_PIXEL_FMT, {.i64 = 0}, -1, INT_MAX, kE, nullptr},
    {"pix0", nullptr, OFF(pix0), NX_OPT_TYPE_PIXEL_FMT, {.i64 = 0}, 0, 0, kE, nullptr},
    {"smp", nullptr, OFF(smp), NX_OPT_TYPE_SAMPLE_FMT, {.i64 = 1}, -1, INT_MAX, kE, nullptr},
    {"rate", nullptr, OFF(rate), NX_OPT_TYPE_VIDEO_RATE, {.str = "25"}, 0, INT_MAX, kE, nullptr},
    {"dur", nullptr, OFF(dur), NX_OPT_TYPE_DURATION, {.i64 = 1500000}, 0,
     9223372036854775807.0, kE, nullptr},
    {"color", nullptr, OFF(color), NX_OPT_TYPE_COLOR, {.str = "red"}, 0, 0, kE, nullptr},
    {"bool", nullptr, OFF(boolean), NX_OPT_TYPE_BOOL, {.i64 = -1}, -1, 1, kE, nullptr},
    {"ch", nullptr, OFF(ch), NX_OPT_TYPE_CHLAYOUT, {.str = "stereo"}, 0, 0, kE, nullptr},
    {"uint", nullptr, OFF(u), NX_OPT_TYPE_UINT, {.i64 = 7}, 0, UINT32_MAX, kE, nullptr},
    {"ints", nullptr, OFF(ints), NX_OPT_TYPE_INT | kArr, {.arr = &kIntsDef}, 0, 100, kE, nullptr},
    {"strs", nullptr, OFF(strs), NX_OPT_TYPE_STRING | kArr, {.arr = nullptr}, 0, 0, kE, nullptr},
    {"max2", nullptr, OFF(max2), NX_OPT_TYPE_INT | kArr, {.arr = &kMax2Def}, 0, 100, kE, nullptr},
    {"min2", nullptr, OFF(min2), NX_OPT_TYPE_INT | kArr, {.arr = &kMin2Def}, 0, 100, kE, nullptr},
    {"chs", nullptr, OFF(chs), NX_OPT_TYPE_CHLAYOUT | kArr, {.arr = &kChsDef}, 0, 0, kE, nullptr},
    {"key", "secret key", OFF(key), NX_OPT_TYPE_BINARY, {.str = nullptr}, 0, 0,
     kE | NX_OPT_FLAG_SECRET, nullptr},
    {"ro", nullptr, OFF(ro), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 10, kE | NX_OPT_FLAG_READONLY,
     nullptr},
    {"dep", "use int instead", OFF(dep), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 10,
     kE | NX_OPT_FLAG_DEPRECATED, nullptr},
    {"rt", nullptr, OFF(rt), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 10, kE | NX_OPT_FLAG_RUNTIME_PARAM,
     nullptr},
    {"prof", nullptr, OFF(prof), NX_OPT_TYPE_INT, {.i64 = 0}, 0, 1000,
     kE | NX_OPT_FLAG_CHILD_CONSTS, "prof"},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

// "int" repeats a name of the parent table on purpose of lookup order, while "cint" exists just
// here. "high" belongs to the unit "prof", whose option is in the parent table.
const NXOption kChildOptions[] = {
    {"int", "child int", static_cast<int>(offsetof(OptChild, value)), NX_OPT_TYPE_INT,
     {.i64 = 42}, 0, 100, kE, nullptr},
    {"cint", nullptr, static_cast<int>(offsetof(OptChild, cint)), NX_OPT_TYPE_INT, {.i64 = 0},
     0, 100, kE, nullptr},
    {"high", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = 100}, 0, 0, kE, "prof"},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

// There is at most one child: a null prev yields it, or null when none is attached, and any other
// prev ends the walk.
void *child_next(void *obj, void *prev)
{
    auto *o = static_cast<OptObj *>(obj);
    return prev ? nullptr : o->child;
}

const NXClass *child_class_iterate(void **iter)
{
    // The iterator must be read before it is overwritten below. It holds no real address, just a
    // non-null mark that the single class has been handed out.
    const NXClass *c = *iter ? nullptr : &opt_child_class;
    *iter = reinterpret_cast<void *>(static_cast<uintptr_t>(1));
    return c;
}

}  // namespace

// state_flags_offset is what lets the option code see that an object is initialised; tests switch
// this on by setting state to 1.
const NXClass opt_test_class = {
    .class_name = "OptObj",
    .item_name = nx_default_item_name,
    .option = kOptions,
    .version = LIBNXUTIL_VERSION_INT,
    .log_level_offset_offset = OFF(log_offset),
    .child_next = child_next,
    .child_class_iterate = child_class_iterate,
    .state_flags_offset = OFF(state),
};

// Has no state offset and no child callbacks, so a child object cannot tell by itself whether it
// is initialised.
const NXClass opt_child_class = {
    .class_name = "OptChild",
    .item_name = nx_default_item_name,
    .option = kChildOptions,
    .version = LIBNXUTIL_VERSION_INT,
};

void OptObjDeleter::operator()(OptObj *obj) const
{
    if (!obj)
        return;
    // The child isn't listed in the option table, so freeing the options of the parent doesn't
    // reach it and it needs its own two steps.
    if (obj->child) {
        nx_opt_free(obj->child);
        nx_free(obj->child);
    }
    nx_opt_free(obj);
    nx_free(obj);
}

OptObjPtr make_opt_obj(bool defaults, bool with_child)
{
    // Zeroed memory leaves the owned pointers null, so applying defaults and freeing options both
    // start from empty values even when no defaults are requested.
    auto *obj = static_cast<OptObj *>(nx_mallocz(sizeof(OptObj)));
    obj->cls = &opt_test_class;
    if (defaults)
        nx_opt_set_defaults(obj);
    if (with_child) {
        obj->child = static_cast<OptChild *>(nx_mallocz(sizeof(OptChild)));
        obj->child->cls = &opt_child_class;
        // The child gets its defaults even when the caller asked for a parent without them.
        nx_opt_set_defaults(obj->child);
    }
    return OptObjPtr(obj);
}
