// The terminal under a pseudo-terminal: raw mode and its restoration,
// single-key commands, and the signal handler's counting and hard exit.
#include <gtest/gtest.h>

#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "pty_harness.h"

namespace {

// Blocks until standard input has something to read.
void wait_input()
{
    // Waits with no timeout and takes no byte, so the key is still there for the poll that
    // follows. The tests call this after raw mode is on: a line-buffered terminal would not report
    // a lone key as readable before a newline.
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(0, &rfds);
    select(1, &rfds, nullptr, nullptr, nullptr);
}

// Raw here means line editing and echo both off, carriage return not turned into newline, and a
// read satisfied by one byte. One setting out of place makes this false.
bool is_raw()
{
    struct termios t;
    tcgetattr(0, &t);
    return !(t.c_lflag & (ICANON | ECHO)) && !(t.c_iflag & ICRNL) && t.c_cc[VMIN] == 1;
}

TEST(Terminal, RawModeIsInstalledAndRestored)
{
    // The child's return value becomes its exit status, so 2, 3 or 4 tells which of the three
    // checks failed.
    PtyChild child([] {
        if (is_raw())
            return 2;
        terminal_and_signals_init();
        if (!is_raw())
            return 3;
        terminal_restore();
        if (is_raw())
            return 4;
        return 0;
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 0) << child.output();
}

TEST(Terminal, WithoutStdinTheTerminalIsLeftAlone)
{
    PtyChild child([] {
        // Cleared before the setup call, which must then leave the line settings as they were.
        opt_stdin = 0;
        terminal_and_signals_init();
        return is_raw() ? 1 : 0;
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.finish(), 0);
}

TEST(Terminal, QuitKeyAsksForAnOrderlyExit)
{
    PtyChild child([] {
        terminal_and_signals_init();
        wait_input();
        // The argument is the current time in microseconds, given by the caller, so the tests need
        // no real delays.
        const int ret = keyboard_poll(1000000);
        terminal_restore();
        return ret == NXERROR_EXIT ? 0 : 1;
    });
    ASSERT_TRUE(child.started());
    child.type("q");
    EXPECT_EQ(child.finish(), 0);
    EXPECT_NE(child.output().find("\n\n[q] command received. Exiting.\n\n"), std::string::npos)
        << child.output();
}

TEST(Terminal, OneKeyPerPollAtMostEveryTenthOfASecond)
{
    PtyChild child([] {
        nx_log_set_level(NX_LOG_INFO);
        terminal_and_signals_init();
        wait_input();
        keyboard_poll(1000000); // '+': 42
        // This is 50000 after the first poll, under the 100000 needed. Had it read the second '+',
        // the level here would be 52, while the final level would still be 42; hence the separate
        // reading in after_two.
        keyboard_poll(1050000); // too soon: nothing read
        const int after_two = nx_log_get_level();
        // Exactly 100000 after the first poll is enough. The refused poll must not restart the
        // interval, or this one would be refused too and the run would end at 52.
        keyboard_poll(1100000); // '+': 52
        keyboard_poll(1200000); // '-': 42
        printf("levels %d %d\n", after_two, nx_log_get_level());
        terminal_restore();
        return 0;
    });
    ASSERT_TRUE(child.started());
    child.type("++-");
    EXPECT_EQ(child.finish(), 0);
    EXPECT_NE(child.output().find("levels 42 42\n"), std::string::npos) << child.output();
}

TEST(Terminal, HelpKeyPrintsTheKeyList)
{
    PtyChild child([] {
        terminal_and_signals_init();
        wait_input();
        keyboard_poll(1000000);
        terminal_restore();
        return 0;
    });
    ASSERT_TRUE(child.started());
    child.type("?");
    EXPECT_EQ(child.finish(), 0);
    EXPECT_NE(child.output().find("key    function\n?      show this help\n+      increase "
                                  "verbosity\n-      decrease verbosity\nc      Send command to "
                                  "first matching filter supporting it\nC      Send/Queue "
                                  "command to all matching filters\nh      dump packets/hex "
                                  "press to cycle through the 3 states\nq      quit\ns      "
                                  "Show QP histogram\n"),
              std::string::npos)
        << child.output();
}

TEST(Terminal, CommandLineWithTooFewFieldsIsRefused)
{
    PtyChild child([] {
        terminal_and_signals_init();
        wait_input();
        keyboard_poll(1000000);
        // Taken before the restore: a refused command line must still leave the terminal raw for
        // the next key.
        const bool raw_again = is_raw();
        terminal_restore();
        return raw_again ? 0 : 1;
    });
    ASSERT_TRUE(child.started());
    child.type("c");
    // The line is typed once the prompt is out, so that it reaches the command entry. Its single
    // field, 'volume', gives the count of 1 in the message.
    ASSERT_TRUE(child.wait_for("Enter command: <target>|all <time>|-1 <command>[ <argument>]\n"));
    child.type("volume\r");
    EXPECT_EQ(child.finish(), 0);
    EXPECT_NE(child.output().find("Parse error, at least 3 arguments were expected, only 1 "
                                  "given in string 'volume'\n"),
              std::string::npos)
        << child.output();
}

// Prints the signal count every time it changes, until the handler ends
// the process.
int count_signals()
{
    terminal_and_signals_init();
    // Printed after the handlers are installed: a signal sent earlier could simply kill the child.
    printf("ready\n");
    fflush(stdout);
    int seen = 0;
    // About 20 seconds of one-millisecond sleeps bound the wait. Running out returns 1, which
    // cannot be mistaken for the handler's 123.
    for (int i = 0; i < 20000; i++) {
        const int n = signal_count.load();
        if (n != seen) {
            seen = n;
            printf("count=%d last=%d\n", n, last_signal.load());
            fflush(stdout);
        }
        usleep(1000);
    }
    return 1;
}

TEST(Terminal, SignalsAreCountedAndTheFourthExitsAtOnce)
{
    PtyChild child(count_signals);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("ready\n"));
    const int sigs[] = {SIGINT, SIGTERM, SIGQUIT};
    for (int i = 0; i < 3; i++) {
        kill(child.pid(), sigs[i]);
        // Each count is awaited before the next signal, since two signals between two looks of the
        // child's loop would print one line and skip a number.
        ASSERT_TRUE(child.wait_for("count=" + std::to_string(i + 1) + " last=" +
                                   std::to_string(sigs[i]) + "\n"));
    }
    kill(child.pid(), SIGINT);
    EXPECT_EQ(child.finish(), 123);
    EXPECT_NE(child.output().find("Received > 3 system signals, hard exiting\n"),
              std::string::npos)
        << child.output();
    // The handler put the terminal back before leaving.
    struct termios t;
    if (child.attributes(&t)) {
        EXPECT_TRUE(t.c_lflag & ICANON);
    }
}

} // namespace
