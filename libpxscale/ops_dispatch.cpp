// Back-end dispatch: each back end gets a private copy of the list, and the
// first that compiles it wins.
#include "libpxscale/ops_dispatch.h"

#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libpxscale/graph.h"
#include "libpxscale/ops_backend/ops_backend.h"
#include "libpxscale/x86/ops_x86.h"

// Turns an op list into a graph pass. The entry point checks that the list starts with a read and
// ends with a write, optimises it or refreshes its ranges, and offers it to the back ends in array
// order. The winner's compiled record goes into a pass record, which the graph pass then carries
// as its private data. A result of -95 means the list cannot be handled here.
const PXOpBackend *const pxs_op_backends[] = {
    &pxs_backend_memcpy,
    &pxs_ops_backend_x86,
    &pxs_backend_c,
    nullptr,
};

int pxs_ops_try_backend(void *log_ctx, const PXOpBackend *backend, const PXOpList *ops,
                        PXCompiledOps *out)
{
    PXOpList *copy = pxs_ops_list_duplicate(ops);
    if (!copy)
        return -12;
    // Runs on the copy before compiling, so the back end sees current ranges and the caller's list
    // stays unchanged.
    pxs_ops_update_ranges(copy);
    // Compiled into a local record, so a failed attempt leaves out untouched for the next back
    // end.
    PXCompiledOps comp{};
    const int ret = backend->compile(log_ctx, copy, &comp);
    if (ret < 0) {
        char err[64];
        nx_strerror(ret, err, sizeof(err));
        // A result of -95 is an ordinary refusal and is logged quietly. Other errors are logged as
        // such, yet the search still moves on to the next back end.
        nx_log(log_ctx, ret == -95 ? NX_LOG_TRACE : NX_LOG_ERROR,
               "Backend '%s' failed to compile operations: %s\n", backend->name, err);
    } else {
        *out = comp;
    }
    pxs_ops_list_free(&copy);
    return ret;
}

int pxs_ops_compile_first_backend(void *log_ctx, PXOpList *ops, PXCompiledOps *out)
{
    for (const PXOpBackend *const *b = pxs_op_backends; *b; b++) {
        const PXOpBackend *backend = *b;
        // Both ends have to agree with the back end: one for software frames is passed over if
        // either side is a hardware format.
        if (backend->hw_format != ops->src.hw_format || backend->hw_format != ops->dst.hw_format)
            continue;
        if (pxs_ops_try_backend(log_ctx, backend, ops, out) < 0)
            continue;
        nx_log(log_ctx, NX_LOG_VERBOSE,
               "Compiled using backend '%s': block size = %d, over-read = %d, "
               "over-write = %d, cpu flags = 0x%x\n",
               backend->name, out->block_size, out->over_read, out->over_write,
               out->cpu_flags);
        return 0;
    }
    nx_log(log_ctx, NX_LOG_WARNING, "No backend found for operations:\n");
    pxs_ops_print(log_ctx, NX_LOG_WARNING, NX_LOG_TRACE, ops);
    return -95;
}

int pxs_compile_ops_pass(PXGraph *graph, PXOpList *ops, int flags, const PXFormat *dst,
                         PXPass *input, PXPass **output)
{
    void *log_ctx = graph->ctx;
    // Nothing to do means no pass: the caller gets its input pass back as the output.
    if (pxs_ops_is_noop(ops)) {
        *output = input;
        return 0;
    }
    if (!pxs_ops_first_read(ops) || !pxs_ops_last_write(ops)) {
        nx_log(log_ctx, NX_LOG_ERROR,
               "First and last operations must be a read and write, respectively.\n");
        return -22;
    }
    int ret;
    if (flags & PXS_OPS_FLAG_OPTIMIZE) {
        ret = pxs_ops_optimize(ops);
        if (ret < 0)
            return ret;
    } else {
        pxs_ops_update_ranges(ops);
    }
    // Optimising may drop a read whose outputs nothing uses (or leave it
    // reading no component): no back end can run that, so let the caller
    // fall back instead of failing the conversion.
    const PXOp *rd = pxs_ops_first_read(ops);
    const PXOp *wr = pxs_ops_last_write(ops);
    if (!rd || !wr || rd->rw.elems < 1 || wr->rw.elems < 1)
        return -95;

    PXOpPass *p = static_cast<PXOpPass *>(nx_mallocz(sizeof(PXOpPass)));
    if (!p)
        return -12;
    ret = pxs_ops_compile_first_backend(log_ctx, ops, &p->comp);
    if (ret < 0) {
        pxs_ops_pass_free(p);
        return ret;
    }
    pxs_ops_pass_init(p, ops, dst);

    PXPass *pass = nullptr;
    // Needs the compiled record, since slice_align comes from it.
    ret = pxs_graph_add_pass(graph, dst->format, dst->width, dst->height, input,
                             p->comp.slice_align, p, pxs_ops_pass_run, &pass);
    if (ret < 0) {
        // The record still belongs to this function here; it is handed over below, through the
        // pass's free callback.
        pxs_ops_pass_free(p);
        return ret;
    }
    pass->setup = pxs_ops_pass_setup;
    pass->free = pxs_ops_pass_free;
    *output = pass;
    return 0;
}
