// The memcpy back end: lists that only move whole planes (possibly
// reordered) and fill others with a constant byte run as plain copies and
// fills of plane lines, without kernels.
#include <cstring>

#include "libnxutil/mem.h"
#include "libpxscale/ops_dispatch.h"

namespace {

struct PXMemcpyPriv {
    int num_planes;
    int src_plane[4];  // source slot copied into destination slot i, -1: fill
    uint8_t fill_value[4];
};

// The byte a CLEAR value repeats in every byte of its pixel, or -1.
int fill_byte(NXRational q, PXPixelType type)
{
    if (q.den != 1)
        return -1;
    const int64_t v = q.num & 0xff;
    int64_t want;
    switch (pxs_pixel_type_size(type)) {
    case 1:
        want = v;
        break;
    case 2:
        want = v * 257;
        break;
    case 4:
        want = int64_t(uint32_t(v * 0x01010101u));
        break;
    default:
        return -1;
    }
    // Compare as the pixel's 32-bit pattern so that 0xFFFFFFFF given as -1
    // is recognised as well.
    return uint32_t(q.num) == uint32_t(want) ? int(v) : -1;
}

}  // namespace

int pxs_ops_memcpy_compile(void *, PXOpList *ops, PXCompiledOps *out)
{
    PXMemcpyPriv p{};
    for (int n = 0; n < ops->num_ops; n++) {
        const PXOp &op = ops->ops[n];
        switch (op.kind) {
        case PXS_OP_READ:
            if (op.rw.frac || (op.rw.packed && op.rw.elems != 1) || op.rw.elems > 4 ||
                op.rw.elems < 1)
                return -95;
            for (int i = 0; i < op.rw.elems; i++)
                p.src_plane[i] = i;
            break;
        case PXS_OP_SWIZZLE: {
            bool seen[4] = {};
            for (int i = 0; i < 4; i++) {
                const int s = op.swizzle.in[i];
                if (s > 3 || seen[s])
                    return -95;
                seen[s] = true;
            }
            const PXMemcpyPriv old = p;
            for (int i = 0; i < 4; i++) {
                p.src_plane[i] = old.src_plane[op.swizzle.in[i]];
                p.fill_value[i] = old.fill_value[op.swizzle.in[i]];
            }
            break;
        }
        case PXS_OP_CLEAR:
            for (int i = 0; i < 4; i++) {
                if (!op.c.q4[i].den)
                    continue;
                const int v = fill_byte(op.c.q4[i], op.type);
                if (v < 0)
                    return -95;
                p.fill_value[i] = uint8_t(v);
                p.src_plane[i] = -1;
            }
            break;
        case PXS_OP_WRITE:
            if (op.rw.frac || (op.rw.packed && op.rw.elems != 1) || op.rw.elems > 4)
                return -95;
            p.num_planes = op.rw.elems;
            break;
        default:
            return -95;
        }
    }

    void *priv = nx_memdup(&p, sizeof(p));
    if (!priv)
        return -12;
    *out = PXCompiledOps{};
    out->func = pxs_ops_memcpy_process;
    out->slice_align = 1;
    out->block_size = 1;
    out->over_read = 0;
    out->over_write = 0;
    out->cpu_flags = 0;
    out->priv = priv;
    out->free = nx_free;
    return 0;
}

// The exec record points at block bx_start, so a call for the blocks of a
// line's tail (made through the pass's line buffers for bottom-up images)
// copies only those.
void pxs_ops_memcpy_process(const PXOpExec *exec, const void *priv_ptr, int bx_start,
                            int y_start, int bx_end, int y_end)
{
    const PXMemcpyPriv *p = static_cast<const PXMemcpyPriv *>(priv_ptr);
    const int lines = y_end - y_start;
    if (lines <= 0 || bx_end <= bx_start)
        return;
    const size_t bytes = size_t(bx_end - bx_start) * size_t(exec->block_size_out);
    for (int i = 0; i < p->num_planes; i++) {
        uint8_t *d = exec->out[i];
        const int64_t ds = exec->out_stride[i];
        const int src = p->src_plane[i];
        if (src < 0) {
            if (ds > 0) {
                // One fill over the lines and the padding between them, up
                // to the last line's bytes and no further.
                memset(d, p->fill_value[i], size_t(ds) * (lines - 1) + bytes);
            } else {
                for (int y = 0; y < lines; y++)
                    memset(d + y * ds, p->fill_value[i], bytes);
            }
            continue;
        }
        const uint8_t *s = exec->in[src];
        const int64_t ss = exec->in_stride[src];
        if (ss == ds && ds > 0) {
            memcpy(d, s, size_t(ds) * (lines - 1) + bytes);
        } else {
            for (int y = 0; y < lines; y++)
                memcpy(d + y * ds, s + y * ss, bytes);
        }
    }
}

const PXOpBackend pxs_backend_memcpy = {"memcpy", pxs_ops_memcpy_compile, NX_PIX_FMT_NONE};
