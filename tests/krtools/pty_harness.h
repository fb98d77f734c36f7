// Runs a function or a program in a child process whose standard input,
// output and error are a new pseudo-terminal, so that tests can type keys,
// send signals and read what the child printed.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

class PtyChild {
public:
    // fn's result is the child's exit status.
    explicit PtyChild(const std::function<int()> &fn)
    {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            const int ret = fn();
            fflush(stdout);
            fflush(stderr);
            _exit(ret);
        }
    }
    // Runs argv[0] with the given arguments.
    explicit PtyChild(const std::vector<std::string> &argv)
        : PtyChild([argv] {
              std::vector<char *> args;
              for (const std::string &a : argv)
                  args.push_back(const_cast<char *>(a.c_str()));
              args.push_back(nullptr);
              execv(args[0], args.data());
              return 127;
          })
    {
    }
    ~PtyChild()
    {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    PtyChild(const PtyChild &) = delete;
    PtyChild &operator=(const PtyChild &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void type(const std::string &keys)
    {
        ssize_t n = write(master_, keys.data(), keys.size());
        (void)n;
    }

    // Reads until text contains needle; false after limit_ms without it
    // (a guard against hanging, not a timing check).
    bool wait_for(const std::string &needle, int limit_ms = 20000)
    {
        for (int waited = 0; output().find(needle) == std::string::npos; waited += 50) {
            if (waited >= limit_ms || !read_some(50))
                return output().find(needle) != std::string::npos;
        }
        return true;
    }

    // Waits for the child to end and returns its exit status (128 + the
    // signal number when a signal ended it).
    int finish()
    {
        while (read_some(50)) {
        }
        if (status_ < 0)
            reap(0);
        while (read_some(0)) {
        }
        return status_;
    }

    // The processor time (user and system, all its threads) the child
    // used, once finish() has reaped it: the work a run did, which a loaded
    // machine spreads over more wall time but does not make more of.
    double cpu_seconds() const { return cpu_s_; }

    // Everything the child wrote, with the terminal's CR LF as LF.
    std::string output() const
    {
        std::string s;
        for (size_t i = 0; i < output_.size(); i++)
            if (!(output_[i] == '\r' && i + 1 < output_.size() && output_[i + 1] == '\n'))
                s += output_[i];
        return s;
    }

    // Closes the terminal under the child, as a closed terminal window or a
    // dropped session does: the child gets its hang-up and can no longer
    // be read from.
    void hang_up()
    {
        if (master_ >= 0)
            close(master_);
        master_ = -1;
    }

    // The terminal's settings as the child left them.
    bool attributes(struct termios *t) const { return tcgetattr(master_, t) == 0; }

private:
    // False once the child closed its side.
    bool read_some(int timeout_ms)
    {
        struct pollfd p = {master_, POLLIN, 0};
        const int r = poll(&p, 1, timeout_ms);
        if (r < 0)
            return errno == EINTR;
        if (r == 0)
            return timeout_ms > 0 && !exited();
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof(buf));
        if (n <= 0)
            return false;
        output_.append(buf, (size_t)n);
        return true;
    }
    static int decode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }
    bool exited()
    {
        if (status_ < 0)
            reap(WNOHANG);
        return status_ >= 0;
    }
    void reap(int options)
    {
        int st = 0;
        struct rusage ru {};
        if (wait4(pid_, &st, options, &ru) != pid_)
            return;
        status_ = decode(st);
        cpu_s_ = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    double cpu_s_ = -1;
    std::string output_;
};

// A run still going this long after its signal (or its failure) hangs:
// an idle machine ends one in tens of milliseconds, a loaded one or a
// sanitizer build in seconds, none in a minute. How promptly a run stops depends on the
// machine and is measured in bench/signal_stop.py; a test bounds the work
// a stopped run does (frames written, processor time) instead.
constexpr double kStopHangS = 60.0;

// Processor time given for work that takes `optimized` seconds of an
// optimized build; the sanitizers (address or thread) make it several
// times more.
constexpr double cpu_limit_s(double optimized)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return optimized * 10.0;
#else
    return optimized;
#endif
}

// Whether the child has ended, leaving it for its owner to reap.
inline bool has_ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Sends SIGTERM; whether the child ended within `limit_s` seconds (it is
// killed if not). The child is left for its owner to reap.
inline bool ends_on_sigterm(pid_t pid, double limit_s)
{
    kill(pid, SIGTERM);
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < limit_s) {
        if (has_ended(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    return false;
}

// Whether the child still runs this test program: between fork and exec it
// holds the handlers of the test process (an in-process test of the front
// end installs its own), which exec then resets to the default action.
inline bool before_exec(pid_t pid)
{
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto child = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec || child == self;
}

// Waits until the child catches `sig` (its handler is installed) or has
// ended; false if neither within `limit_s` seconds. A signal sent before
// then would meet the default action, not the program.
inline bool catches_signal(pid_t pid, int sig, double limit_s)
{
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < limit_s) {
        if (has_ended(pid))
            return true;
        if (before_exec(pid)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigCgt:", 0) == 0 &&
                (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1))
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
