// The portable back end: compiling a list into a chain from the four
// portable tables, and the process loop over lines and blocks.
#include "libpxscale/ops_backend/ops_backend.h"

#include "libnxutil/log.h"

namespace {

const PXOpTable *const c_tables[] = {
    &pxs_ops_c_table_u8,
    &pxs_ops_c_table_u16,
    &pxs_ops_c_table_u32,
    &pxs_ops_c_table_f32,
};

// One body for every entry point: the arrays are sized for four bytes per
// element and so serve every pixel type.
void process(const PXOpExec *exec, const void *priv, int bx_start, int y_start, int bx_end,
             int y_end)
{
    const PXOpImpl *impl = static_cast<const PXOpChain *>(priv)->impl;
    alignas(64) uint32_t block[4][PXS_OPS_C_BLOCK];
    PXOpIter iter;
    for (int y = y_start; y < y_end; y++) {
        const int64_t lines = y - y_start;
        for (int i = 0; i < 4; i++) {
            // Slots of planes the chain does not touch may hold anything,
            // null included: no arithmetic on them.
            iter.in[i] = exec->in[i] ? exec->in[i] + lines * exec->in_stride[i] : nullptr;
            iter.out[i] = exec->out[i] ? exec->out[i] + lines * exec->out_stride[i] : nullptr;
        }
        iter.y = y;
        for (int b = bx_start; b < bx_end; b++) {
            iter.x = b * PXS_OPS_C_BLOCK;
            impl[0].cont(&iter, &impl[1], block[0], block[1], block[2], block[3]);
        }
    }
}

}  // namespace

void pxs_ops_c_process_u8(const PXOpExec *exec, const void *priv, int bx_start, int y_start,
                          int bx_end, int y_end)
{
    process(exec, priv, bx_start, y_start, bx_end, y_end);
}

void pxs_ops_c_process_u16(const PXOpExec *exec, const void *priv, int bx_start, int y_start,
                           int bx_end, int y_end)
{
    process(exec, priv, bx_start, y_start, bx_end, y_end);
}

void pxs_ops_c_process_u32(const PXOpExec *exec, const void *priv, int bx_start, int y_start,
                           int bx_end, int y_end)
{
    process(exec, priv, bx_start, y_start, bx_end, y_end);
}

void pxs_ops_c_process_f32(const PXOpExec *exec, const void *priv, int bx_start, int y_start,
                           int bx_end, int y_end)
{
    process(exec, priv, bx_start, y_start, bx_end, y_end);
}

int pxs_ops_c_compile(void *log_ctx, PXOpList *ops, PXCompiledOps *out)
{
    // An empty list is malformed, not a reason to stop the process.
    if (!ops || ops->num_ops <= 0)
        return -22;
    PXOpChain *chain = pxs_ops_chain_alloc();
    if (!chain)
        return -12;

    PXOpList rest = *ops;  // shares the op array; only the copy advances
    int ret;
    do {
        ret = pxs_ops_chain_compile(c_tables, 4, &rest, PXS_OPS_C_BLOCK, chain);
    } while (ret == -11);
    if (ret < 0)
        return pxs_ops_chain_abandon(log_ctx, chain, ops, &rest, ret);

    PXOpProcessFunc func;
    switch (ops->ops[0].type) {
    case PXS_PIXEL_U8:
        func = pxs_ops_c_process_u8;
        break;
    case PXS_PIXEL_U16:
        func = pxs_ops_c_process_u16;
        break;
    case PXS_PIXEL_U32:
        func = pxs_ops_c_process_u32;
        break;
    case PXS_PIXEL_F32:
        func = pxs_ops_c_process_f32;
        break;
    default:
        pxs_ops_chain_free(chain);
        return -95;
    }
    *out = PXCompiledOps{};
    out->func = func;
    out->slice_align = 1;
    out->block_size = PXS_OPS_C_BLOCK;
    out->over_read = 0;
    out->over_write = 0;
    out->cpu_flags = chain->cpu_flags;
    out->priv = chain;
    out->free = pxs_ops_chain_free;
    return 0;
}

const PXOpBackend pxs_backend_c = {"c", pxs_ops_c_compile, NX_PIX_FMT_NONE};
