// Chooses the x86 uncached plane copy at run time.
#include <cerrno>
#include <cstdint>

#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "libnxutil/x86/imgutils.h"

int kr_image_copy_plane_uc_from_x86(uint8_t *dst, ptrdiff_t dst_linesize, const uint8_t *src,
                                    ptrdiff_t src_linesize, ptrdiff_t bytewidth, int height)
{
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSE4) || !dst || !src || bytewidth <= 0)
        return NXERROR(ENOSYS);
    // Streaming loads and aligned stores fault on unaligned addresses.
    if (((uintptr_t)dst | (uintptr_t)src | (uintptr_t)dst_linesize |
         (uintptr_t)src_linesize) & 15)
        return NXERROR(ENOSYS);
    ptrdiff_t bw_aligned = NXALIGN(bytewidth, (ptrdiff_t)64);
    if (bw_aligned > dst_linesize || bw_aligned > src_linesize)
        return NXERROR(ENOSYS);
    kr_image_copy_plane_sse4(dst, dst_linesize, src, src_linesize, bw_aligned, height);
    return 0;
}
