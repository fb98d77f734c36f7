// Test helper: a seek (-ss) whose start lies farther back than input read
// in one pass keeps (-seek_hold, set small so that the files stay small),
// from disk, through standard input and through a FIFO. Where the hold
// reaches the start, the pipe and the FIFO copy the disk seek's packets
// with exit 0; where it does not, they fail (non-zero exit, nothing
// written) with a last line that names the start and says to read the
// file from disk. Never exit 0 over a lost span.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/krtools/file_packets.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/support/command.h"

struct HoldCase {
    const char *hold; // the -seek_hold value, "" for the default
    bool reached;
    const char *names = ""; // what the last line names, where not reached
};

// Runs korvid copying `input` from `seek` on into `out`, `feed` running
// beside it; the exit status, the log in *log, the peak memory of the
// largest process (KiB) in *peak_kib.
inline int seek_hold_copy(const std::string &feed, const std::string &input, const HoldCase &c,
                          const char *seek, const char *format, const std::string &out,
                          std::string *log, long *peak_kib)
{
    int status = 0;
    const std::string hold = *c.hold ? std::string(" -seek_hold ") + c.hold : "";
    *log = run_command_peak("(" + feed + "timeout 60 " + std::string(KORVID_EXE) +
                                " -nostdin -hide_banner -v warning -y" + hold + " -ss " + seek + " -i '" +
                                input + "' -map 0 -c copy -f " + format + " '" + out + "'" +
                                (feed.empty() ? " </dev/null" : "") + " 2>&1; echo \"exit $?\"; wait)",
                            &status, peak_kib);
    return take_exit_line(log);
}

// A -seek_hold value in KiB ("1100k", "2M": powers of 1000, as the option
// reads them).
inline long hold_kib(const char *hold)
{
    char *end = nullptr;
    const double v = strtod(hold, &end);
    const double unit = *end == 'k' ? 1e3 : *end == 'M' ? 1e6 : *end == 'G' ? 1e9 : 1;
    return static_cast<long>(v * unit / 1024);
}

// What a seek through a pipe may cost beside the disk seek's peak and the
// bytes of its hold: the pipe's own buffers and threads. The address
// sanitizer keeps freed blocks a while, which moves each peak by more.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPipeWorkingSetKib = 16 << 10;
#else
constexpr long kPipeWorkingSetKib = 8 << 10;
#endif

inline void expect_seek_hold_cases(const std::string &dir, const std::string &file, const char *seek,
                                   const char *format, const std::vector<HoldCase> &cases)
{
    for (const HoldCase &c : cases) {
        SCOPED_TRACE(std::string("-seek_hold '") + c.hold + "' -ss " + seek);
        std::string disk_log;
        long disk_peak = 0;
        ASSERT_EQ(seek_hold_copy("", file, c, seek, format, dir + "disk.out", &disk_log, &disk_peak), 0)
            << disk_log;
        const std::vector<FilePacket> want = file_packets(dir + "disk.out");
        ASSERT_FALSE(want.empty());
        for (const bool fifo : {false, true}) {
            SCOPED_TRACE(fifo ? "FIFO" : "pipe");
            const std::string out = dir + "one-pass.out";
            std::filesystem::remove(out);
            std::string log, input = "pipe:0";
            int code;
            long peak = 0;
            if (!fifo) {
                code = seek_hold_copy("cat '" + file + "' | ", input, c, seek, format, out, &log, &peak);
            } else {
                input = dir + "in.fifo";
                std::filesystem::remove(input);
                ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
                // The writer gives up with the program, should it never open the FIFO.
                code = seek_hold_copy("timeout 60 sh -c \"cat '" + file + "' > '" + input + "' 2>/dev/null\" & ",
                                      input, c, seek, format, out, &log, &peak);
            }
            // The peak of a seek through the pipe follows its hold, not the
            // bytes it reads.
            if (*c.hold) {
                std::printf("[ seek hold ] -seek_hold %-6s %-4s peak %ld KiB, from disk %ld KiB\n", c.hold,
                            fifo ? "fifo" : "pipe", peak, disk_peak);
                EXPECT_LE(peak, disk_peak + hold_kib(c.hold) + kPipeWorkingSetKib) << log;
            }
            if (c.reached) {
                EXPECT_EQ(code, 0) << log;
                EXPECT_EQ(log.find("cannot reach"), std::string::npos) << log;
                const std::vector<FilePacket> got = file_packets(out);
                EXPECT_EQ(got.size(), want.size());
                EXPECT_TRUE(got == want) << log;
                continue;
            }
            EXPECT_NE(code, 0) << log;
            const std::string last = last_line(log);
            EXPECT_NE(last.find(input), std::string::npos) << log;
            EXPECT_NE(last.find(std::string("cannot reach ") + c.names), std::string::npos) << log;
            EXPECT_NE(last.find("read the file from disk"), std::string::npos) << log;
            EXPECT_TRUE(file_packets(out).empty()) << log;
        }
    }
}
