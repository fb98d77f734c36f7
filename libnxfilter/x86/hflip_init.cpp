// Chooses the x86 row kernels of the horizontal flip for 1- and 2-byte pixels.
#include "libnxfilter/hflip.h"
#include "libnxutil/cpu.h"

// Picks a row kernel for each plane from its pixel step and the CPU flags, and stores it in
// flip_line. Planes with another step, or on a CPU without these flags, keep the pointer they had,
// so a usable default must be in place before the call.
void kr_hflip_row_px1_ssse3(const uint8_t *src, uint8_t *dst, int w);
void kr_hflip_row_px2_ssse3(const uint8_t *src, uint8_t *dst, int w);
void kr_hflip_row_px1_avx2(const uint8_t *src, uint8_t *dst, int w);
void kr_hflip_row_px2_avx2(const uint8_t *src, uint8_t *dst, int w);

void kr_hflip_init_x86(KRFlipContext *s, const int step[4], int nb_planes)
{
    const int flags = nx_get_cpu_flags();
    for (int i = 0; i < nb_planes; i++) {
        if (step[i] == 1) {
            if (flags & NX_CPU_FLAG_SSSE3)
                s->flip_line[i] = kr_hflip_row_px1_ssse3;
            // Tested after SSSE3 so that AVX2 replaces it when both are present; a CPU flagged
            // AVXSLOW keeps the earlier choice.
            if ((flags & NX_CPU_FLAG_AVX2) && !(flags & NX_CPU_FLAG_AVXSLOW))
                s->flip_line[i] = kr_hflip_row_px1_avx2;
        } else if (step[i] == 2) {
            if (flags & NX_CPU_FLAG_SSSE3)
                s->flip_line[i] = kr_hflip_row_px2_ssse3;
            if ((flags & NX_CPU_FLAG_AVX2) && !(flags & NX_CPU_FLAG_AVXSLOW))
                s->flip_line[i] = kr_hflip_row_px2_avx2;
        }
    }
}
