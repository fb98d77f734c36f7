// Stable names for value-parameterised tests: a readable suffix made from a
// text field of the case, so CTest names never carry a dump of the value.
#pragma once

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace nxtest {

// `text` with every character other than a letter or digit turned into '_',
// followed by the case's index so that equal texts still differ.
std::string case_name(const char *text, size_t index);

// Name generator over a `const char *` member of the case structure.
template <auto Member> struct NameFrom {
    template <typename P> std::string operator()(const ::testing::TestParamInfo<P> &info) const
    {
        return case_name(info.param.*Member, info.index);
    }
};

// Name generator for cases that are themselves texts.
struct NameFromText {
    std::string operator()(const ::testing::TestParamInfo<const char *> &info) const
    {
        return case_name(info.param, info.index);
    }
};

} // namespace nxtest
