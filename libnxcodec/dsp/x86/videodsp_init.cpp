// Chooses the x86 video DSP members; built at the baseline level.
#include "libnxcodec/dsp/videodsp.h"
#include "libnxcodec/dsp/x86/videodsp_x86.h"
#include "libnxutil/cpu.h"

void kr_videodsp_setup_x86(KRVideoDSPFuncs *c, int depth)
{
    const int flags = nx_get_cpu_flags();
    if (flags & NX_CPU_FLAG_MMXEXT)
        c->prefetch_rows = kr_prefetch_rows_mmxext;
    // The x86 copies move bytes; deeper samples keep the portable copy.
    if ((flags & NX_CPU_FLAG_SSE2) && depth <= 8)
        c->emulate_edge_copy = kr_emulate_edge_copy_sse2;
    if ((flags & NX_CPU_FLAG_AVX2) && depth <= 8)
        c->emulate_edge_copy = kr_emulate_edge_copy_avx2;
}

// Three kernel calls per block: the vertical copy of the covered columns,
// then the left and right extensions. Every kernel runs its row loop at
// least once, so an empty block never reaches them.
void kr_emulate_edge_copy_x86(uint8_t *dst, const uint8_t *src, ptrdiff_t dst_linesize,
                              ptrdiff_t src_linesize, int block_w, int block_h, int src_x,
                              int src_y, int pic_w, int pic_h, const KREdgeHExtendFunc *hextend,
                              KREdgeHExtendGenericFunc hextend_generic)
{
    KREdgeSpan sp;
    if (!kr_edge_span(&sp, src, src_linesize, 1, block_w, block_h, src_x, src_y, pic_w, pic_h))
        return;
    const int copy_w = sp.end_x - sp.start_x;
    if (copy_w <= 22)
        kr_edge_vcopy_table[copy_w - 1](dst + sp.start_x, dst_linesize, sp.first, src_linesize,
                                        sp.start_y, sp.end_y, block_h);
    else
        kr_edge_vcopy_generic(dst + sp.start_x, dst_linesize, sp.first, src_linesize,
                              sp.start_y, sp.end_y, block_h, copy_w);

    // An odd extension is widened by one byte towards the copied columns,
    // which it rewrites with their own value; never past the block.
    if (sp.start_x > 0) {
        const int n = sp.start_x;
        if (n <= 22)
            hextend[(n - 1) >> 1](dst, dst_linesize, n, block_h);
        else
            hextend_generic(dst, dst_linesize, n, (n + 1) >> 1, block_h);
    }
    if (block_w - sp.end_x > 0) {
        const int n = block_w - sp.end_x;
        const int odd = n & 1;
        uint8_t *d = dst + sp.end_x - odd;
        if (n <= 22)
            hextend[(n - 1) >> 1](d, dst_linesize, odd - 1, block_h);
        else
            hextend_generic(d, dst_linesize, odd - 1, (n + 1) >> 1, block_h);
    }
}
