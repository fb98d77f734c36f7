/*
 * Runs shell commands and hands back their standard output with a wait status. The plain runner
 * goes through popen, and the tool check and the mediainfo query build on it; the measuring runner
 * forks by hand because wait4 needs the child's pid to report its resource usage. Both runners
 * drain the output before they wait, since a child blocked on a full pipe would not exit.
 */
#include "tests/support/command.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// The status is in wait form, so an exit code of 1 reads as 256; it stays -1 when the pipe or the
// fork fails.
std::string run_command_peak(const std::string &cmd, int *status, long *peak_kib, double *cpu_s)
{
    std::string out;
    *status = -1;
    *peak_kib = 0;
    int fds[2];
    if (pipe(fds) != 0)
        return out;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return out;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails; _exit skips the exit handlers and stdio buffers inherited
        // from the parent.
        _exit(127);
    }
    // While the parent held this write end open, read would not report the end of the output.
    close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    // The shell's usage counts its children's: the largest of them is the
    // peak.
    struct rusage usage = {};
    while (wait4(pid, status, 0, &usage) < 0 && errno == EINTR) {
    }
    *peak_kib = usage.ru_maxrss;
    if (cpu_s)
        *cpu_s = (double)usage.ru_utime.tv_sec + (double)usage.ru_stime.tv_sec +
                 1e-6 * (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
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
