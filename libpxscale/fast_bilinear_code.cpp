// The fast-bilinear planner: per group of four outputs a code fragment
// with two patched shuffle immediates, a weight table and a position
// table. Everything is written to ordinary memory and nothing executes the
// fragments: the x86 fast-bilinear scalers loop over the weight table and
// the split advance of the position table instead.
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libpxscale/pxscale_internal.h"

namespace {

// Group whose four left samples span 3 or more bytes: two 4-byte loads.
constexpr uint8_t kFragmentA[52] = {
    0x0F, 0x6F, 0x1C, 0x02,        // movq   mm3, [rdx + rax]
    0x0F, 0x6E, 0x04, 0x31,        // movd   mm0, [rcx + rsi]
    0x0F, 0x6E, 0x4C, 0x31, 0x01,  // movd   mm1, [rcx + rsi + 1]
    0x0F, 0x60, 0xCF,              // punpcklbw mm1, mm7
    0x0F, 0x60, 0xC7,              // punpcklbw mm0, mm7
    0x0F, 0x70, 0xC9, 0x00,        // pshufw mm1, mm1, imm (right samples)
    0x0F, 0x70, 0xC0, 0x00,        // pshufw mm0, mm0, imm (left samples)
    0x0F, 0xF9, 0xC1,              // psubw  mm0, mm1
    0x8B, 0x74, 0x03, 0x08,        // mov    esi, [rbx + rax + 8]
    0x0F, 0xD5, 0xC3,              // pmullw mm0, mm3
    0x0F, 0x71, 0xF1, 0x07,        // psllw  mm1, 7
    0x0F, 0xFD, 0xC1,              // paddw  mm0, mm1
    0x0F, 0x7F, 0x04, 0x07,        // movq   [rdi + rax], mm0
    0x48, 0x83, 0xC0, 0x08,        // add    rax, 8
};
constexpr int kAImm1 = 22, kAImm2 = 26;

// Group within one 4-byte source word: one load.
constexpr uint8_t kFragmentB[44] = {
    0x0F, 0x6F, 0x1C, 0x02,  // movq   mm3, [rdx + rax]
    0x0F, 0x6E, 0x04, 0x31,  // movd   mm0, [rcx + rsi]
    0x0F, 0x60, 0xC7,        // punpcklbw mm0, mm7
    0x0F, 0x70, 0xC8, 0x00,  // pshufw mm1, mm0, imm (right samples)
    0x0F, 0x70, 0xC0, 0x00,  // pshufw mm0, mm0, imm (left samples)
    0x0F, 0xF9, 0xC1,        // psubw  mm0, mm1
    0x8B, 0x74, 0x03, 0x08,  // mov    esi, [rbx + rax + 8]
    0x0F, 0xD5, 0xC3,        // pmullw mm0, mm3
    0x0F, 0x71, 0xF1, 0x07,  // psllw  mm1, 7
    0x0F, 0xFD, 0xC1,        // paddw  mm0, mm1
    0x0F, 0x7F, 0x04, 0x07,  // movq   [rdi + rax], mm0
    0x48, 0x83, 0xC0, 0x08,  // add    rax, 8
};
constexpr int kBImm1 = 14, kBImm2 = 18;

constexpr uint8_t kRet = 0xC3;

}  // namespace

int pxs_init_fast_bilinear_code(int dst_w, int xinc, uint8_t *code, int16_t *weights,
                                int32_t *positions, int splits)
{
    const bool fill = code && weights && positions;
    const int n = dst_w / splits;
    int64_t x = 0;
    int code_pos = 0;
    for (int i = 0; i < n; i++) {
        if ((i & 3) == 0) {
            const int64_t xx = x >> 16;
            const int b = int(((x + xinc) >> 16) - xx);
            const int c = int(((x + 2 * int64_t(xinc)) >> 16) - xx);
            const int d = int(((x + 3 * int64_t(xinc)) >> 16) - xx);
            const int inc = d + 1 < 4 ? 1 : 0;
            const int max_shift = 3 - (d + inc);
            const int length = inc ? int(sizeof(kFragmentB)) : int(sizeof(kFragmentA));
            if (fill) {
                for (int k = 0; k < 4; k++)
                    weights[i + k] = int16_t((((x + k * int64_t(xinc)) & 0xffff) ^ 0xffff) >> 9);
                positions[i / 2] = int32_t(xx);
                uint8_t *frag = code + code_pos;
                memcpy(frag, inc ? kFragmentB : kFragmentA, size_t(length));
                uint8_t *imm1 = frag + (inc ? kBImm1 : kAImm1);
                uint8_t *imm2 = frag + (inc ? kBImm2 : kAImm2);
                *imm1 = uint8_t(inc | (b + inc) << 2 | (c + inc) << 4 | (d + inc) << 6);
                *imm2 = uint8_t(b << 2 | c << 4 | d << 6);

                int shift;
                if (i + 4 - inc >= dst_w)
                    shift = max_shift;
                else if ((positions[i / 2] & 3) <= max_shift)
                    shift = positions[i / 2] & 3;
                else
                    shift = 0;
                if (shift && i >= shift) {
                    *imm1 = uint8_t(*imm1 + 0x55 * shift);
                    *imm2 = uint8_t(*imm2 + 0x55 * shift);
                    positions[i / 2] -= shift;
                }
            }
            code_pos += length;
            if (fill)
                code[code_pos] = kRet;
        }
        x += xinc;
    }
    if (fill)
        positions[((n / 2) + 1) & ~1] = int32_t((int64_t(n) * xinc) >> 16);
    return code_pos + 1;
}

int pxs_init_fast_bilinear_tables(PXScaler *c)
{
    c->lum_code_size = pxs_init_fast_bilinear_code(c->dst_w, c->lum_xinc, nullptr, nullptr,
                                                   nullptr, 8);
    c->chr_code_size = pxs_init_fast_bilinear_code(c->chr_dst_w, c->chr_xinc, nullptr, nullptr,
                                                   nullptr, 4);
    nx_freep(&c->lum_code);
    nx_freep(&c->chr_code);
    nx_freep(&c->hfilter_luma);
    nx_freep(&c->hfilter_chroma);
    nx_freep(&c->hfilter_luma_pos);
    nx_freep(&c->hfilter_chroma_pos);
    c->lum_code = static_cast<uint8_t *>(nx_malloc(size_t(c->lum_code_size)));
    c->chr_code = static_cast<uint8_t *>(nx_malloc(size_t(c->chr_code_size)));
    c->hfilter_luma = static_cast<int16_t *>(nx_calloc(size_t(c->dst_w / 8 + 8), sizeof(int16_t)));
    c->hfilter_chroma =
        static_cast<int16_t *>(nx_calloc(size_t(c->chr_dst_w / 4 + 8), sizeof(int16_t)));
    c->hfilter_luma_pos =
        static_cast<int32_t *>(nx_calloc(size_t(c->dst_w / 16 + 8), sizeof(int32_t)));
    c->hfilter_chroma_pos =
        static_cast<int32_t *>(nx_calloc(size_t(c->chr_dst_w / 8 + 8), sizeof(int32_t)));
    if (!c->lum_code || !c->chr_code || !c->hfilter_luma || !c->hfilter_chroma ||
        !c->hfilter_luma_pos || !c->hfilter_chroma_pos)
        return NXERROR(ENOMEM);
    pxs_init_fast_bilinear_code(c->dst_w, c->lum_xinc, c->lum_code, c->hfilter_luma,
                                c->hfilter_luma_pos, 8);
    pxs_init_fast_bilinear_code(c->chr_dst_w, c->chr_xinc, c->chr_code, c->hfilter_chroma,
                                c->hfilter_chroma_pos, 4);
    return 0;
}
