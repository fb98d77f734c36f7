// Helpers for running pipeline stages under the scheduler in tests.
#pragma once

#include "krtools/korvid_sched.h"
#include "libnxutil/log.h"

// The scheduler logs with task arguments as contexts: test task arguments
// start with this class.
inline const NXClass test_task_class = {.class_name = "TestTask"};

// Starts the scheduler, waits until the run is over and stops it; the
// result of the start or of the stop.
inline int run_scheduler(Scheduler *sch)
{
    int ret = scheduler_start(sch);
    if (ret < 0)
        return ret;
    int64_t dts;
    while (!scheduler_wait(sch, 10000, &dts)) {
    }
    return scheduler_stop(sch, &dts);
}
