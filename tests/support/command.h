// Test helpers for running the independent tools that interoperability
// tests check output with.
#pragma once

#include <string>

// Output of a shell command (standard output only) and its exit status.
std::string run_command(const std::string &cmd, int *status);
// The same, with the peak resident memory (KiB) of the largest of the
// processes the command ran in *peak_kib.
// The processor time (user and system, seconds) of the command and the
// processes it waited for in *cpu_s, where given.
std::string run_command_peak(const std::string &cmd, int *status, long *peak_kib,
                             double *cpu_s = nullptr);

// Whether a program of that name is on the PATH.
bool have_tool(const char *name);

// What mediainfo reads of a file with an --Inform template ("Video;%Format%").
std::string mediainfo(const std::string &inform, const std::string &path);
