// Option rows and classes: iteration, lookup, field addresses, children,
// copying and freeing owned values, range queries, the log-level offset.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "tests/libnxutil/opt_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// Exercises the option table of a class and the objects built on it: walking and finding rows,
// addressing fields, reaching children, and copying and freeing owned values. An object starts
// with a pointer to its NXClass, which is how the generic calls find the table, so a bare pointer
// to a class pointer can stand in for an object in some tests. The helper here reads an option as
// text, turning an error or a null string into a visible marker and freeing the library's string
// after copying it.
std::string get_text(void *obj, const char *name, int flags = 0)
{
    char *s = nullptr;
    const int ret = nx_opt_get(obj, name, flags, &s);
    if (ret < 0)
        return "<error " + std::to_string(ret) + ">";
    std::string out = s ? s : "<null>";
    nx_free(s);
    return out;
}

TEST(OptClass, NextWalksEveryRowInTableOrder)
{
    auto obj = make_opt_obj(false);
    EXPECT_EQ(nx_opt_next(nullptr, nullptr), nullptr);
    int rows = 0;
    const NXOption *first = nx_opt_next(obj.get(), nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->name, "flags");
    // Each row returned is passed back in to get the next one; null both starts the walk and ends
    // it.
    for (const NXOption *o = first; o; o = nx_opt_next(obj.get(), o))
        rows++;
    int table_rows = 0;
    // The table has no stored length; a row with a null name ends it.
    while (opt_test_class.option[table_rows].name)
        table_rows++;
    EXPECT_EQ(rows, table_rows);

    const NXClass *no_table = &opt_child_class;
    // A copy is changed because the class itself is shared. The address of empty_ptr then serves
    // as an object that has a class but no option table.
    NXClass empty = *no_table;
    empty.option = nullptr;
    const NXClass *empty_ptr = &empty;
    EXPECT_EQ(nx_opt_next(&empty_ptr, nullptr), nullptr);
}

TEST(OptClass, FindSeparatesOptionsFromNamedConstants)
{
    auto obj = make_opt_obj(false);
    // "a" is only a constant of unit "fl": no unit never finds it.
    EXPECT_EQ(nx_opt_find(obj.get(), "a", nullptr, 0, 0), nullptr);
    // Constants are found only through their unit, so the same name could be an option and a
    // constant without a clash.
    const NXOption *c = nx_opt_find(obj.get(), "a", "fl", 0, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type, NX_OPT_TYPE_CONST);
    EXPECT_EQ(nx_opt_find(obj.get(), "a", "other", 0, 0), nullptr);
    // A unit lookup never returns a non-constant row.
    EXPECT_EQ(nx_opt_find(obj.get(), "flags", "fl", 0, 0), nullptr);
    // Required flags must all be present; names are case-sensitive.
    EXPECT_NE(nx_opt_find(obj.get(), "rt", nullptr, NX_OPT_FLAG_RUNTIME_PARAM, 0), nullptr);
    EXPECT_EQ(nx_opt_find(obj.get(), "int", nullptr, NX_OPT_FLAG_RUNTIME_PARAM, 0), nullptr);
    EXPECT_EQ(nx_opt_find(obj.get(), "INT", nullptr, 0, 0), nullptr);
    EXPECT_EQ(nx_opt_find(nullptr, "int", nullptr, 0, 0), nullptr);
}

TEST(OptClass, ChildrenAreSearchedFirstAndReportedAsTarget)
{
    auto obj = make_opt_obj(true, true);
    void *target = nullptr;
    const NXOption *o = nx_opt_find2(obj.get(), "int", nullptr, 0, 0, &target);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(target, obj.get());
    // Both classes have an int row, so the help text is what tells which one was found.
    EXPECT_STREQ(o->help, "small int");

    o = nx_opt_find2(obj.get(), "int", nullptr, 0, NX_OPT_SEARCH_CHILDREN, &target);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->help, "child int");
    EXPECT_EQ(target, obj->child);

    // Setting through the child lands in the child's field only.
    EXPECT_EQ(nx_opt_set(obj.get(), "cint", "9", NX_OPT_SEARCH_CHILDREN), 0);
    EXPECT_EQ(obj->child->cint, 9);
    // Without the search flag the parent does not know the child's options.
    EXPECT_EQ(nx_opt_set(obj.get(), "cint", "9", 0), NXERROR_OPTION_NOT_FOUND);

    // Child iteration ends after the one child.
    EXPECT_EQ(nx_opt_child_next(obj.get(), nullptr), obj->child);
    EXPECT_EQ(nx_opt_child_next(obj.get(), obj->child), nullptr);
    EXPECT_EQ(nx_opt_child_next(obj->child, nullptr), nullptr);
}

TEST(OptClass, FakeObjectSearchesChildClassesWithoutTarget)
{
    const NXClass *cls = &opt_test_class;
    // Starting from a non-null value proves that the call itself writes null. A fake object is
    // only a class pointer, so there is no child instance to report as the target.
    void *target = &target;
    const NXOption *o = nx_opt_find2(&cls, "cint", nullptr, 0,
                                     NX_OPT_SEARCH_CHILDREN | NX_OPT_SEARCH_FAKE_OBJ, &target);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(target, nullptr);
    EXPECT_EQ(nx_opt_find2(&cls, "cint", nullptr, 0, NX_OPT_SEARCH_FAKE_OBJ, nullptr), nullptr);

    // The iterator is an opaque position that has to be null at the start, hence the reset before
    // the second class is walked.
    void *iter = nullptr;
    EXPECT_EQ(nx_opt_child_class_iterate(cls, &iter), &opt_child_class);
    EXPECT_EQ(nx_opt_child_class_iterate(cls, &iter), nullptr);
    iter = nullptr;
    EXPECT_EQ(nx_opt_child_class_iterate(&opt_child_class, &iter), nullptr);
}

TEST(OptClass, PtrAddressesFieldsButNotArrays)
{
    auto obj = make_opt_obj();
    EXPECT_EQ(nx_opt_ptr(&opt_test_class, obj.get(), "int"), &obj->i);
    // For a size the address is that of the first of its fields, w.
    EXPECT_EQ(nx_opt_ptr(&opt_test_class, obj.get(), "size"), &obj->w);
    // Arrays give null just as an unknown name does, so the result alone does not tell the two
    // apart.
    EXPECT_EQ(nx_opt_ptr(&opt_test_class, obj.get(), "ints"), nullptr);
    EXPECT_EQ(nx_opt_ptr(&opt_test_class, obj.get(), "nope"), nullptr);
}

TEST(OptClass, LogLevelOffsetShiftsMessagesOfTheObject)
{
    auto obj = make_opt_obj();
    LogCapture cap;
    // The offset is added to the level of messages logged with this object: 8 turns an error into
    // a warning. Setting it back to 0 restores the plain level, so it is read at each call.
    obj->log_offset = 8;
    nx_log(obj.get(), NX_LOG_ERROR, "shifted\n");
    obj->log_offset = 0;
    nx_log(obj.get(), NX_LOG_ERROR, "plain\n");
    const auto entries = cap.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, NX_LOG_WARNING);
    EXPECT_EQ(entries[1].level, NX_LOG_ERROR);
}

TEST(OptClass, FreeReleasesOwnedValuesAndClearsThem)
{
    auto obj = make_opt_obj();
    // strs is filled first so that the free has an array of strings to release; the assertions
    // below make sure the later null checks are not met from the start.
    ASSERT_EQ(nx_opt_set(obj.get(), "strs", "x,y", 0), 0);
    ASSERT_NE(obj->str, nullptr);
    ASSERT_NE(obj->bin, nullptr);
    ASSERT_NE(obj->dict, nullptr);
    nx_opt_free(obj.get());
    EXPECT_EQ(obj->str, nullptr);
    EXPECT_EQ(obj->bin, nullptr);
    // Array counts go to 0 but this one does not, so code must test the bin pointer before it
    // relies on bin_size.
    EXPECT_EQ(obj->bin_size, 2);  // the count of a binary is left as it was
    EXPECT_EQ(obj->dict, nullptr);
    EXPECT_EQ(obj->ch.nb_channels, 0);
    EXPECT_EQ(obj->ints, nullptr);
    EXPECT_EQ(obj->nb_ints, 0u);
    EXPECT_EQ(obj->strs, nullptr);
    EXPECT_EQ(obj->nb_strs, 0u);
    EXPECT_EQ(obj->chs, nullptr);
    nx_opt_free(obj.get());  // idempotent
}

TEST(OptClass, CopyIntoByteCopyGivesEachObjectItsOwnValues)
{
    auto src = make_opt_obj();
    ASSERT_EQ(nx_opt_set(src.get(), "strs", "p,q", 0), 0);
    ASSERT_EQ(nx_opt_set(src.get(), "ch", "FR+FL", 0), 0);
    ASSERT_EQ(nx_opt_set(src.get(), "chs", "FR+FL|mono", 0), 0);

    auto dst = make_opt_obj(false);
    // After the byte copy both objects hold the same pointers. nx_opt_copy has to replace those in
    // dst without freeing them, since they still belong to src.
    memcpy(dst.get(), src.get(), sizeof(OptObj));
    ASSERT_EQ(nx_opt_copy(dst.get(), src.get()), 0);
    EXPECT_NE(dst->str, src->str);
    EXPECT_NE(dst->bin, src->bin);
    EXPECT_NE(dst->dict, src->dict);
    EXPECT_NE(dst->ints, src->ints);
    EXPECT_NE(dst->strs, src->strs);
    // The copy goes down to the elements: a new array holding the old string pointers would not be
    // enough.
    EXPECT_NE(dst->strs[0], src->strs[0]);
    EXPECT_NE(dst->chs, src->chs);

    // Freeing one leaves the other intact (the sanitizer build checks this).
    nx_opt_free(src.get());
    for (const char *name : {"str", "bin", "dict", "ints", "strs"})
        EXPECT_NE(get_text(dst.get(), name), "") << name;
    // Exact text is compared after src has been freed, so these values can come only from dst's
    // own storage.
    EXPECT_EQ(get_text(dst.get(), "strs"), "p,q");
    EXPECT_EQ(get_text(dst.get(), "chs"), "2 channels (FR+FL)|mono");
    // FR+FL is the reverse of the default order, so a copy that fell back to the default layout
    // would show here.
    EXPECT_EQ(get_text(dst.get(), "ch"), "2 channels (FR+FL)");
}

TEST(OptClass, CopyRefusesMismatchedClasses)
{
    auto a = make_opt_obj();
    OptChild child = {&opt_child_class, 1, 2};
    // The mismatch is refused before a field is written, so value is still 1.
    EXPECT_EQ(nx_opt_copy(&child, a.get()), NXERROR(EINVAL));
    EXPECT_EQ(child.value, 1);
    EXPECT_EQ(nx_opt_copy(a.get(), nullptr), NXERROR(EINVAL));
    // An object whose class pointer is null is refused even when source and target are the same.
    OptChild nocls = {nullptr, 0, 0};
    EXPECT_EQ(nx_opt_copy(&nocls, &nocls), NXERROR(EINVAL));
}

TEST(OptClass, RangeQueries)
{
    auto obj = make_opt_obj();
    NXOptionRanges *r = nullptr;
    // Success returns 1, matching nb_components, and not 0.
    ASSERT_EQ(nx_opt_query_ranges(&r, obj.get(), "int", 0), 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nb_ranges, 1);
    EXPECT_EQ(r->nb_components, 1);
    EXPECT_EQ(r->range[0]->is_range, 1);
    EXPECT_EQ(r->range[0]->value_min, 0);
    EXPECT_EQ(r->range[0]->value_max, 10);
    nx_opt_freep_ranges(&r);
    EXPECT_EQ(r, nullptr);
    // A second call on the null pointer left by the first is allowed.
    nx_opt_freep_ranges(&r);

    ASSERT_EQ(nx_opt_query_ranges(&r, obj.get(), "size", 0), 1);
    // A size has one limit for its components and another for the value as a whole.
    EXPECT_EQ(r->range[0]->component_max, 2097151);
    EXPECT_EQ(r->range[0]->value_max, 268435455);
    nx_opt_freep_ranges(&r);

    // Flags and arrays have no range to report, which is ENOSYS, and r is null afterwards, so
    // there is nothing to free.
    EXPECT_EQ(nx_opt_query_ranges(&r, obj.get(), "flags", 0), NXERROR(ENOSYS));
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(nx_opt_query_ranges(&r, obj.get(), "ints", 0), NXERROR(ENOSYS));
    EXPECT_EQ(nx_opt_query_ranges(&r, obj.get(), "missing", 0), NXERROR(ENOMEM));
    EXPECT_EQ(r, nullptr);
}

}  // namespace
