// Runs of the built program on damaged inputs: its log and exit status,
// the log's last line (the one scripts keep, which must name the cause),
// and a fresh directory per test for the inputs and the outputs.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/command.h"

// The program's output and error lines for `args` (standard input closed,
// stopped after a minute), its exit status in *code (-1 when killed).
inline std::string korvid(const std::string &args, int *code)
{
    int status = 0;
    const std::string log = run_command("timeout 60 " + std::string(KORVID_EXE) +
                                            " -nostdin -hide_banner -y " + args +
                                            " </dev/null 2>&1",
                                        &status);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return log;
}

// A shell's log that ends in "exit N" (echoed after the program, with
// others running beside it): N, the line taken off the log; -1 without it.
inline int take_exit_line(std::string *log)
{
    const size_t at = log->rfind("exit ");
    if (at == std::string::npos)
        return -1;
    const int code = std::stoi(log->substr(at + 5));
    log->erase(at);
    return code;
}

inline std::string last_line(const std::string &log)
{
    const size_t end = log.find_last_not_of("\r\n ");
    if (end == std::string::npos)
        return "";
    const size_t start = log.find_last_of("\r\n", end);
    return log.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1));
}

// How many times a log holds a text.
inline size_t count_of(const std::string &log, const std::string &text)
{
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        n++;
    return n;
}

template <typename Param>
class DamagedFixture : public ::testing::TestWithParam<Param> {
protected:
    std::string dir;
    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "korvid_damaged_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl + "/";
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};
