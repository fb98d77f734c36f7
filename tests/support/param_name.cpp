/*
 * Turns a case's text into a test name suffix: "a-b" at index 3 gives "a_b_3", null text "_3".
 */
#include "tests/support/param_name.h"

namespace nxtest {

std::string case_name(const char *text, size_t index)
{
    std::string name;
    for (const char *p = text ? text : ""; *p; p++) {
        const char c = *p;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        name += keep ? c : '_';
    }
    return name + "_" + std::to_string(index);
}

} // namespace nxtest
