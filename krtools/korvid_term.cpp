// The terminal while a run lasts: raw single-key input on standard input,
// the signal handlers that turn signals into an orderly end of the run, and
// the keyboard commands the main thread polls for.
#include <signal.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

namespace {

// The handler reads these from signal context: the flag is a lock-free
// atomic published after the settings are stored.
std::atomic<int> terminal_saved;
struct termios saved_terminal_settings;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free flags");

int64_t last_key_poll_us;

constexpr char hard_exit_msg[] = "Received > 3 system signals, hard exiting\n";

constexpr char keyboard_help[] =
    "key    function\n"
    "?      show this help\n"
    "+      increase verbosity\n"
    "-      decrease verbosity\n"
    "c      Send command to first matching filter supporting it\n"
    "C      Send/Queue command to all matching filters\n"
    "h      dump packets/hex press to cycle through the 3 states\n"
    "q      quit\n"
    "s      Show QP histogram\n";

// Nothing is waiting on standard input.
constexpr int KEY_NONE = -2;

// One key without waiting (or waiting at most wait_us): the byte, 0 at end
// of input, -1 on a read error, KEY_NONE when nothing is there.
int read_key(int64_t wait_us)
{
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(0, &rfds);
    struct timeval tv = {(time_t)(wait_us / 1000000), (suseconds_t)(wait_us % 1000000)};
    if (select(1, &rfds, nullptr, nullptr, &tv) <= 0)
        return KEY_NONE;
    unsigned char ch;
    const ssize_t n = read(0, &ch, 1);
    if (n == 1)
        return ch;
    return (int)n;
}

void set_echo(bool on)
{
    struct termios tty;
    if (tcgetattr(0, &tty) != 0)
        return;
    if (on)
        tty.c_lflag |= ECHO;
    else
        tty.c_lflag &= ~(tcflag_t)ECHO;
    tcsetattr(0, TCSANOW, &tty);
}

void send_filter_command(int key)
{
    char buf[4096], target[64], command[256], arg[256] = {0};
    double time;
    int k = 0;
    size_t i = 0;

    fprintf(stderr, "\nEnter command: <target>|all <time>|-1 <command>[ <argument>]\n");
    set_echo(true);
    for (;;) {
        // Wait in short slices rather than spinning; give up at the end of
        // input or when a signal asks the run to stop, which would
        // otherwise leave the run waiting for a line that never comes.
        k = read_key(10000);
        if (k == KEY_NONE) {
            if (signal_count.load())
                break;
            continue;
        }
        if (k <= 0 || k == '\n' || k == '\r' || i >= sizeof(buf) - 1)
            break;
        buf[i++] = (char)k;
    }
    buf[i] = 0;
    set_echo(false);
    fprintf(stderr, "\n");

    int n = 0;
    if (k > 0)
        n = sscanf(buf, "%63[^ ] %lf %255[^ ] %255[^\n]", target, &time, command, arg);
    if (k <= 0 || n < 3) {
        nx_log(nullptr, NX_LOG_ERROR,
               "Parse error, at least 3 arguments were expected, only %d given in string '%s'\n",
               n < 0 ? 0 : n, buf);
        return;
    }
    nx_log(nullptr, NX_LOG_DEBUG, "Processing command target:%s time:%f command:%s arg:%s",
           target, time, command, arg);
    const int all = key == 'C';
    for (OutputStream *ost = output_streams_next(nullptr); ost; ost = output_streams_next(ost))
        if (ost->fg_simple)
            filter_graph_send_keyboard_command(ost->fg_simple, time, target, command, arg, all);
    for (int j = 0; j < nb_filter_graphs; j++)
        filter_graph_send_keyboard_command(filter_graphs[j], time, target, command, arg, all);
}

} // namespace

void terminal_restore(void)
{
    nx_log(nullptr, NX_LOG_QUIET, "%s", "");
    if (terminal_saved.load())
        tcsetattr(0, TCSANOW, &saved_terminal_settings);
}

void signal_handler(int sig)
{
    // Signal context: only atomics and async-signal-safe calls.
    last_signal.store(sig);
    const int count = signal_count.fetch_add(1) + 1;
    if (terminal_saved.load())
        tcsetattr(0, TCSANOW, &saved_terminal_settings);
    if (count > 3) {
        ssize_t ret = write(2, hard_exit_msg, sizeof(hard_exit_msg) - 1);
        (void)ret;
        _exit(123);
    }
}

void terminal_and_signals_init(void)
{
    struct sigaction action = {};
    action.sa_handler = signal_handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;

    if (opt_stdin) {
        struct termios tty;
        if (tcgetattr(0, &tty) == 0) {
            saved_terminal_settings = tty;
            terminal_saved.store(1);

            tty.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                       ICRNL | IXON);
            tty.c_oflag |= OPOST;
            tty.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | IEXTEN);
            tty.c_cflag &= ~(tcflag_t)(CSIZE | PARENB);
            tty.c_cflag |= CS8;
            tty.c_cc[VMIN] = 1;
            tty.c_cc[VTIME] = 0;
            tcsetattr(0, TCSANOW, &tty);
        }
        sigaction(SIGQUIT, &action, nullptr);
    }
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGXCPU, &action, nullptr);
    // A closed terminal or a dropped session ends the run as SIGTERM does;
    // started under nohup, the hang-up stays ignored.
    struct sigaction hangup;
    if (!sigaction(SIGHUP, nullptr, &hangup) && hangup.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int keyboard_poll(int64_t cur_time)
{
    if (cur_time - last_key_poll_us < 100000)
        return 0;
    int key = read_key(0);
    last_key_poll_us = cur_time;

    switch (key) {
    case 'q':
        nx_log(nullptr, NX_LOG_INFO, "\n\n[q] command received. Exiting.\n\n");
        return NXERROR_EXIT;
    case '+':
        nx_log_set_level(nx_log_get_level() + 10);
        break;
    case '-':
        nx_log_set_level(nx_log_get_level() - 10);
        break;
    case 'c':
    case 'C':
        send_filter_command(key);
        break;
    case '?':
        fputs(keyboard_help, stderr);
        break;
    default:
        break;
    }
    return 0;
}
