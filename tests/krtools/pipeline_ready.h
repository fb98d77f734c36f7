// Whole runs need every set-up stage of the pipeline; while one is still a
// stand-in ("... is not built yet"), tests of whole runs are skipped.
#pragma once

#include "krtools/korvid.h"
#include "libnxutil/error.h"
#include "tests/support/log_capture.h"

inline bool pipeline_setup_built()
{
    LogCapture quiet;
    // With no graphs the real binding has nothing to do.
    return filter_graphs_bind_all() != NXERROR(ENOSYS);
}
