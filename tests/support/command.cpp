#include "tests/support/command.h"

#include <cstdio>

std::string run_command(const std::string &cmd, int *status)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    *status = pclose(f);
    return out;
}

bool have_tool(const char *name)
{
    int status = 0;
    run_command(std::string("command -v ") + name + " >/dev/null 2>&1", &status);
    return status == 0;
}

std::string mediainfo(const std::string &inform, const std::string &path)
{
    int status = 0;
    return run_command("mediainfo --Inform='" + inform + "' '" + path + "' 2>/dev/null", &status);
}
