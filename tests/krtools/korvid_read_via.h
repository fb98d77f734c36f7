// Test helpers for copies of files made at test time by other programs:
// making the input with a shell recipe, and running the built program on
// it read from disk, through a pipe or through a FIFO, with the lines it
// prints (at -v warning) and its exit status.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/krtools/korvid_damage_run.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

enum class Via { Disk, Pipe, Fifo };

inline const char *via_name(Via v)
{
    return v == Via::Pipe ? "a pipe" : v == Via::Fifo ? "a FIFO" : "disk";
}

inline std::string single_quoted(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The first of the space-separated programs that is not installed, or "".
inline std::string missing_tool(const std::string &tools)
{
    std::istringstream in(tools);
    for (std::string tool; in >> tool;)
        if (!have_tool(tool.c_str()))
            return tool;
    return "";
}

// Skips the test when one of the space-separated programs is missing.
#define SKIP_WITHOUT_TOOLS(tools)                                                                                     \
    do {                                                                                                              \
        const std::string missing_ = missing_tool(tools);                                                             \
        if (!missing_.empty())                                                                                        \
            GTEST_SKIP() << missing_ << " is not installed";                                                          \
    } while (0)

// Runs a shell recipe with $D (the test's directory, no trailing slash),
// $DATA (tests/data) and $K (the built program) set; "" on success, else
// the recipe and what it printed.
inline std::string run_recipe(const std::string &dir, const std::string &recipe)
{
    const std::string data = test_data_path("h264-main-aac.mp4");
    const std::string cmd = "D=" + single_quoted(dir.substr(0, dir.size() - 1)) +
                            " DATA=" + single_quoted(data.substr(0, data.rfind('/'))) +
                            " K=" + single_quoted(KORVID_EXE) + "; " + recipe;
    int status = 0;
    const std::string log = run_command("(" + cmd + ") 2>&1 </dev/null", &status);
    return status == 0 ? "" : cmd + "\n" + log + "(exit status " + std::to_string(status) + ")";
}

struct ViaRun {
    int code = -1;
    std::string log;
};

// The program reading `in` the given way with `args` after the input; a
// FIFO is made in `dir`.
inline ViaRun korvid_via(Via via, const std::string &dir, const std::string &in,
                         const std::string &args)
{
    const std::string exe = "timeout 60 " + std::string(KORVID_EXE) +
                            " -nostdin -hide_banner -nostats -v warning -y ";
    const std::string fifo = dir + "in.fifo";
    std::string cmd;
    switch (via) {
    case Via::Disk: cmd = exe + "-i " + single_quoted(in) + " " + args + "; echo \"exit $?\""; break;
    case Via::Pipe:
        cmd = "cat " + single_quoted(in) + " | " + exe + "-i - " + args + "; echo \"exit ${PIPESTATUS[1]}\"";
        break;
    case Via::Fifo:
        unlink(fifo.c_str());
        if (mkfifo(fifo.c_str(), 0600) != 0)
            return {};
        cmd = "cat " + single_quoted(in) + " > " + single_quoted(fifo) + " & c=$!; " + exe + "-i " +
              single_quoted(fifo) + " " + args + "; r=$?; kill $c 2>/dev/null; wait $c 2>/dev/null; echo \"exit $r\"";
        break;
    }
    int status = 0;
    ViaRun r;
    r.log = run_command("bash -c " + single_quoted("{ " + cmd + "; } 2>&1 </dev/null"), &status);
    r.code = take_exit_line(&r.log);
    return r;
}

// The lines of a log that are not blank.
inline std::vector<std::string> log_lines(const std::string &log)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find_first_not_of(" \r") != std::string::npos)
            out.push_back(line);
    return out;
}

// A run on an intact file: it ends well and says nothing.
inline void expect_quiet(const ViaRun &got)
{
    EXPECT_EQ(got.code, 0) << got.log;
    for (const std::string &line : log_lines(got.log))
        ADD_FAILURE() << "a line on an intact file: " << line;
}
