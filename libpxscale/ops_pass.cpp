// The ops pass: runs a compiled list over a frame, whole blocks straight
// from the planes, and the blocks that would reach past a plane's line
// through small line buffers, so that no kernel reads or writes outside the
// frame.
#include <cstring>

#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "libpxscale/graph.h"
#include "libpxscale/ops_dispatch.h"

namespace {

constexpr int kLineBuf = 512;

// Frames whose destination reaches this size no longer fit the caches
// beside their source: writing them past the caches saves reading every
// destination line in before it is overwritten. Smaller ones (a 2160p
// 8-bit 4:2:0 picture) stay cached for the next stage.
constexpr int64_t kStreamOutBytes = int64_t(16) << 20;

int pixel_bits(const PXOp &rw)
{
    int bits = pxs_pixel_type_size(rw.type) * (8 >> rw.rw.frac);
    if (rw.rw.packed)
        bits *= rw.rw.elems;
    return bits;
}

struct Sub {
    uint8_t x, y;
};

Sub plane_sub(NXPixelFormat format, int plane)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(format);
    if (!desc || (plane != 1 && plane != 2))
        return {0, 0};
    return {desc->log2_chroma_w, desc->log2_chroma_h};
}

struct Slot {
    uint8_t *data;
    int64_t stride;
    Sub sub;
    bool tight;  // the line size cannot hold the aligned width and padding
};

// Image plane k as a slot. A bottom-up plane (negative line size) counts as
// tight: the line after its first one in memory lies outside the frame.
Slot slot(const PXImage *img, int k, int aligned, int over, int bits)
{
    Slot s;
    s.data = img->data[k];
    s.stride = img->linesize[k];
    s.sub = plane_sub(img->format, k);
    const int64_t plane_w = (aligned + s.sub.x) >> s.sub.x;
    const int64_t pad = (over + s.sub.x) >> s.sub.x;
    s.tight = s.stride < 0 || ((plane_w * bits) >> 3) + pad > s.stride;
    return s;
}

// Points the exec record at line l of every plane in use.
void point_at(PXOpExec &e, const PXOpPass &p, int l)
{
    const PXOpExec &b = p.exec_base;
    for (int i = 0; i < p.planes_in; i++)
        e.in[i] = b.in[i] + int64_t(l >> b.in_sub_y[i]) * b.in_stride[i];
    for (int i = 0; i < p.planes_out; i++)
        e.out[i] = b.out[i] + int64_t(l >> b.out_sub_y[i]) * b.out_stride[i];
}

}  // namespace

void pxs_ops_pass_init(PXOpPass *p, const PXOpList *ops, const PXFormat *dst)
{
    const PXOp *rd = pxs_ops_first_read(ops);
    const PXOp *wr = pxs_ops_last_write(ops);
    p->planes_in = rd->rw.packed ? 1 : rd->rw.elems;
    p->planes_out = wr->rw.packed ? 1 : wr->rw.elems;
    p->pixel_bits_in = pixel_bits(*rd);
    p->pixel_bits_out = pixel_bits(*wr);
    p->exec_base = PXOpExec{};
    p->exec_base.width = dst->width;
    p->exec_base.height = dst->height;
    p->exec_base.block_size_in = (p->comp.block_size * p->pixel_bits_in) >> 3;
    p->exec_base.block_size_out = (p->comp.block_size * p->pixel_bits_out) >> 3;
    p->stream_out_min = kStreamOutBytes;
    for (int i = 0; i < 4; i++) {
        p->idx_in[i] = i < p->planes_in ? ops->order_src[i] : -1;
        p->idx_out[i] = i < p->planes_out ? ops->order_dst[i] : -1;
    }
}

void pxs_ops_pass_setup_frame(PXOpPass *p, const PXImage *out, const PXImage *in)
{
    PXOpExec &e = p->exec_base;
    const int width = e.width;
    const int block = p->comp.block_size;
    p->num_blocks = (width + block - 1) / block;
    const int aligned = p->num_blocks * block;
    const int safe = aligned - block;
    const int tail = width - safe;
    p->tail_off_in = (safe * p->pixel_bits_in) >> 3;
    p->tail_off_out = (safe * p->pixel_bits_out) >> 3;
    // Rounded up: the last byte of a line of sub-byte pixels may be partial
    // and still belongs to the frame.
    p->tail_size_in = (tail * p->pixel_bits_in + 7) >> 3;
    p->tail_size_out = (tail * p->pixel_bits_out + 7) >> 3;
    p->memcpy_in = p->memcpy_out = false;
    p->tail_in = false;

    for (int i = 0; i < 4; i++) {
        e.in[i] = nullptr;
        e.out[i] = nullptr;
        e.in_stride[i] = e.out_stride[i] = 0;
        e.in_sub_x[i] = e.in_sub_y[i] = e.out_sub_x[i] = e.out_sub_y[i] = 0;
    }
    for (int i = 0; i < p->planes_in; i++) {
        const Slot s = slot(in, p->idx_in[i], aligned, p->comp.over_read, p->pixel_bits_in);
        e.in[i] = s.data;
        e.in_stride[i] = s.stride;
        e.in_sub_x[i] = s.sub.x;
        e.in_sub_y[i] = s.sub.y;
        // A tight source has every line's last block read through the
        // buffers, not only the last line's: a block may be longer than the
        // rest of a narrow frame.
        if (p->comp.slice_align && s.tight)
            p->memcpy_in = p->tail_in = true;
    }
    for (int i = 0; i < p->planes_out; i++) {
        const Slot s = slot(out, p->idx_out[i], aligned, p->comp.over_write, p->pixel_bits_out);
        e.out[i] = s.data;
        e.out_stride[i] = s.stride;
        e.out_sub_x[i] = s.sub.x;
        e.out_sub_y[i] = s.sub.y;
        if (p->comp.slice_align && s.tight)
            p->memcpy_out = true;
    }
    e.in_img = in;
    e.out_img = out;
    int64_t out_bytes = 0;
    for (int i = 0; i < p->planes_out; i++) {
        const int64_t lines = NX_CEIL_RSHIFT(int64_t(e.height), e.out_sub_y[i]);
        out_bytes += lines * (e.out_stride[i] < 0 ? -e.out_stride[i] : e.out_stride[i]);
    }
    e.stream_out = out_bytes >= p->stream_out_min;

    const int n = p->num_blocks - (p->memcpy_out ? 1 : 0);
    for (int i = 0; i < 4; i++) {
        e.in_bump[i] = e.in_stride[i] - int64_t(n) * e.block_size_in;
        e.out_bump[i] = e.out_stride[i] - int64_t(n) * e.block_size_out;
    }
}

void pxs_ops_pass_run_slice(const PXOpPass *p, int y, int h)
{
    const PXCompiledOps &comp = p->comp;
    const PXOpExec &base = p->exec_base;
    PXOpExec e = base;
    e.slice_y = y;
    e.slice_h = h;
    const int y_end = y + h;
    if (h <= 0)
        return;
    const int nb = p->num_blocks;
    const bool last = y_end == base.height && p->memcpy_in;
    const int y_main = y_end - (last ? 1 : 0);
    // Every line's last block goes through buffers when a destination is
    // tight or a source is bottom-up.
    const bool tail_cols = p->memcpy_out || p->tail_in;
    const int n_main = nb - (tail_cols ? 1 : 0);

    alignas(64) uint8_t in_buf[4][kLineBuf];
    alignas(64) uint8_t out_buf[4][kLineBuf];

    if (y < y_main) {
        point_at(e, *p, y);
        comp.func(&e, comp.priv, 0, y, n_main, y_main);
    }
    if (last && nb > 1) {
        point_at(e, *p, y_main);
        comp.func(&e, comp.priv, 0, y_main, nb - 1, y_end);
    }

    // One line's last block through the buffers: sources copied in (when
    // asked), destinations written to buffers and copied out (when asked).
    auto tail_block = [&](int line, bool buffer_in) {
        point_at(e, *p, line);
        // One block, often into a line buffer read back at once.
        e.stream_out = false;
        for (int i = 0; i < p->planes_in; i++) {
            const uint8_t *src = e.in[i] + p->tail_off_in;
            if (buffer_in) {
                // Kernels read whole blocks: what lies past the frame's
                // bytes is zero, never stale stack contents.
                memcpy(in_buf[i], src, p->tail_size_in);
                memset(in_buf[i] + p->tail_size_in, 0, kLineBuf - p->tail_size_in);
                e.in[i] = in_buf[i];
                e.in_stride[i] = kLineBuf;
            } else {
                e.in[i] = src;
            }
        }
        uint8_t *dst[4] = {};
        for (int i = 0; i < p->planes_out; i++) {
            dst[i] = e.out[i] + p->tail_off_out;
            if (p->memcpy_out) {
                e.out[i] = out_buf[i];
                e.out_stride[i] = kLineBuf;
            } else {
                e.out[i] = dst[i];
            }
        }
        comp.func(&e, comp.priv, nb - 1, line, nb, line + 1);
        if (p->memcpy_out) {
            for (int i = 0; i < p->planes_out; i++)
                memcpy(dst[i], out_buf[i], p->tail_size_out);
        }
        for (int i = 0; i < 4; i++) {
            e.in_stride[i] = base.in_stride[i];
            e.out_stride[i] = base.out_stride[i];
        }
        e.stream_out = base.stream_out;
    };

    if (tail_cols) {
        for (int line = y; line < y_main; line++)
            tail_block(line, p->tail_in);
    }
    if (last)
        tail_block(y_main, true);
}

void pxs_ops_pass_setup(const PXImage *out, const PXImage *in, const PXPass *pass)
{
    pxs_ops_pass_setup_frame(static_cast<PXOpPass *>(pass->priv), out, in);
}

void pxs_ops_pass_run(const PXImage *, const PXImage *, int y, int h, const PXPass *pass)
{
    pxs_ops_pass_run_slice(static_cast<const PXOpPass *>(pass->priv), y, h);
}

void pxs_ops_pass_free(void *priv)
{
    PXOpPass *p = static_cast<PXOpPass *>(priv);
    if (!p)
        return;
    if (p->comp.free)
        p->comp.free(p->comp.priv);
    nx_free(p);
}
