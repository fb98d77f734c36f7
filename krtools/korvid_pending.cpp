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

int filter_graph_setup(FilterGraph **, char **graph_desc, Scheduler *,
                       const FilterOutputOptions *)
{
    // The description is taken over whatever happens.
    nx_freep(graph_desc);
    return not_built("filter_graph_setup");
}

int filter_graphs_bind_all(void)
{
    return not_built("filter_graphs_bind_all");
}

// No graph can be created while the stage is missing, so there is never
// one to ask about, free or command.
int filter_graph_is_simple(const FilterGraph *)
{
    return 0;
}

void filter_graph_free(FilterGraph **pfg)
{
    *pfg = nullptr;
}

void filter_graph_send_keyboard_command(FilterGraph *, double, const char *, const char *,
                                        const char *, int)
{
}

int write_execution_graphs(FilterGraph **, int, InputFile **, int, OutputFile **, int)
{
    return not_built("write_execution_graphs");
}

int simple_filter_graph_init(FilterGraph **pfg, InputStream *, char **graph_desc, Scheduler *,
                             unsigned, const OutputFilterSettings *)
{
    *pfg = nullptr;
    // The description is taken over whatever happens.
    nx_freep(graph_desc);
    return not_built("simple_filter_graph_init");
}

int output_filter_bind_stream(OutputFilter *, unsigned, const OutputFilterSettings *)
{
    return not_built("output_filter_bind_stream");
}
