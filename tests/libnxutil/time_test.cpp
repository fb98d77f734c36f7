/*
 * Checks the wall clock, the relative clock and the sleep call, all in microseconds, with only
 * lower bounds on sleeping time because a busy machine may wake late.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

#include <sys/time.h>

#include "libnxutil/time.h"

namespace {

TEST(Time, WallClockIsMicrosecondsSince1970)
{
    const int64_t before = (int64_t)time(nullptr);
    const int64_t now = nx_gettime();
    const int64_t after = (int64_t)time(nullptr);
    EXPECT_GE(now / 1000000, before);
    // time() reads a coarse clock that can trail the precise one by a tick.
    EXPECT_LE(now / 1000000, after + 1);
}

TEST(Time, RelativeClockNeverGoesBackwards)
{
    EXPECT_EQ(nx_gettime_relative_is_monotonic(), 1);
    int64_t prev = nx_gettime_relative();
    for (int i = 0; i < 1000; i++) {
        const int64_t t = nx_gettime_relative();
        ASSERT_GE(t, prev);
        prev = t;
    }
}

TEST(Time, SleepLastsAtLeastTheRequestedTime)
{
    const int64_t start = nx_gettime_relative();
    EXPECT_EQ(nx_usleep(3000), 0);
    EXPECT_GE(nx_gettime_relative() - start, 3000);
    EXPECT_EQ(nx_usleep(0), 0);
}

// A type that a signal handler may write while the interrupted code reads it.
volatile sig_atomic_t g_alarms;

void on_alarm(int)
{
    g_alarms = g_alarms + 1;
}

// A signal handled during the sleep must not cut it short.
TEST(Time, SleepResumesAfterASignal)
{
    struct sigaction sa = {}, old_sa;
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);
    g_alarms = 0;
    // Fires after 2 ms and every 2 ms from then on, so a sleep of 20 ms is interrupted several
    // times.
    struct itimerval timer = {{0, 2000}, {0, 2000}}, old_timer;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, &old_timer), 0);

    const int64_t start = nx_gettime_relative();
    EXPECT_EQ(nx_usleep(20000), 0);
    const int64_t elapsed = nx_gettime_relative() - start;

    const struct itimerval off = {};
    // Stop the timer before restoring the old handler; a late SIGALRM under the default action
    // would end the process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_sa, nullptr);
    // Without a single signal the elapsed time would prove nothing about resuming.
    EXPECT_GT(g_alarms, 0);
    EXPECT_GE(elapsed, 20000);
}

}  // namespace
