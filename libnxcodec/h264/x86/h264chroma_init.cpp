// x86 step of the chroma motion compensation set-up: tests in ascending
// instruction-set order, each on its own flag. Depth 9 takes the 10-bit
// members (no sum exceeds the largest input sample, nothing is clipped);
// depths 11 to 16 keep the portable members.
#include "libnxcodec/h264/h264chroma.h"
#include "libnxcodec/h264/x86/h264chroma_x86.h"
#include "libnxutil/cpu.h"

// Replaces entries of a chroma function table with the fastest x86 versions that the CPU flags and
// the bit depth allow. Later tests overwrite what earlier ones stored, so the blocks must stay in
// ascending order. Entries that no test matches keep their value, so the table has to be filled
// before the call.
void kr_h264chroma_setup_x86(KRH264ChromaFuncs *c, int bit_depth)
{
    const int flags = nx_get_cpu_flags();
    const bool depth8 = bit_depth <= 8;
    const bool depth10 = bit_depth == 9 || bit_depth == 10;
    // Index 0 is the 8-wide member, 1 the 4-wide and 2 the 2-wide. Nothing below replaces the
    // 8-bit 2-wide entries.
    if ((flags & NX_CPU_FLAG_MMXEXT) && depth8) {
        c->chroma_mc_put[2] = kr_h264chroma_put_mc2_mmxext;
        c->chroma_mc_avg[2] = kr_h264chroma_avg_mc2_mmxext;
    }
    if ((flags & NX_CPU_FLAG_MMXEXT) && depth10) {
        c->chroma_mc_put[1] = kr_h264chroma_put_mc4_10_mmxext;
        c->chroma_mc_put[2] = kr_h264chroma_put_mc2_10_mmxext;
        c->chroma_mc_avg[1] = kr_h264chroma_avg_mc4_10_mmxext;
        c->chroma_mc_avg[2] = kr_h264chroma_avg_mc2_10_mmxext;
    }
    // Only the 8-wide entries change; the narrower 10-bit ones stay as set above.
    if ((flags & NX_CPU_FLAG_SSE2) && depth10) {
        c->chroma_mc_put[0] = kr_h264chroma_put_mc8_10_sse2;
        c->chroma_mc_avg[0] = kr_h264chroma_avg_mc8_10_sse2;
    }
    if ((flags & NX_CPU_FLAG_SSSE3) && depth8) {
        c->chroma_mc_put[0] = kr_h264chroma_put_mc8_ssse3;
        c->chroma_mc_put[1] = kr_h264chroma_put_mc4_ssse3;
        c->chroma_mc_avg[0] = kr_h264chroma_avg_mc8_ssse3;
        c->chroma_mc_avg[1] = kr_h264chroma_avg_mc4_ssse3;
        // The pair entries are set for 8-bit samples only.
        c->chroma_mc_put_pair = kr_h264chroma_put_mc8_pair_ssse3;
        c->chroma_mc_put_pair4 = kr_h264chroma_put_mc4_pair_ssse3;
    }
    if ((flags & NX_CPU_FLAG_AVX) && depth8) {
        c->chroma_mc_put[0] = kr_h264chroma_put_mc8_avx;
        c->chroma_mc_put[1] = kr_h264chroma_put_mc4_avx;
        c->chroma_mc_avg[0] = kr_h264chroma_avg_mc8_avx;
        c->chroma_mc_avg[1] = kr_h264chroma_avg_mc4_avx;
        c->chroma_mc_put_pair = kr_h264chroma_put_mc8_pair_avx;
        c->chroma_mc_put_pair4 = kr_h264chroma_put_mc4_pair_avx;
    }
    // Must follow the SSE2 block, whose 8-wide entries it replaces.
    if ((flags & NX_CPU_FLAG_AVX) && depth10) {
        c->chroma_mc_put[0] = kr_h264chroma_put_mc8_10_avx;
        c->chroma_mc_avg[0] = kr_h264chroma_avg_mc8_10_avx;
    }
}
