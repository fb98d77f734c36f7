// Stand-ins for pipeline set-up stages that are not written yet: each one
// says so and fails, so that a command line reaching it stops cleanly.
// The real stages replace these definitions one by one.
#include "krtools/korvid.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

int not_built(const char *name)
{
    nx_log(nullptr, NX_LOG_ERROR, "%s is not built yet\n", name);
    return NXERROR(ENOSYS);
}

} // namespace

int write_execution_graphs(FilterGraph **, int, InputFile **, int, OutputFile **, int)
{
    return not_built("write_execution_graphs");
}

