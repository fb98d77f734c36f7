// Test helper: whether GStreamer's tools and the elements a row's pipeline
// names are on this machine (a row skips, naming them, where they are not).
#pragma once

#include <string>
#include <vector>

#include "tests/support/command.h"

inline bool have_gst_elements(const std::vector<const char *> &elements)
{
    if (!have_tool("gst-launch-1.0") || !have_tool("gst-inspect-1.0"))
        return false;
    for (const char *e : elements) {
        int status = -1;
        run_command(std::string("gst-inspect-1.0 ") + e + " >/dev/null 2>&1", &status);
        if (status != 0)
            return false;
    }
    return true;
}
