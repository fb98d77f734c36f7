// SSE2 input readers: packed 24- and 32-bit RGB, packed 4:2:2 luma and
// chroma, semi-planar chroma, planar GBR(A) chroma and alpha, and the
// float planar readers.
#include "libpxscale/x86/input_kernels.h"

#define PXS_LV LV128
#define PXS_LVL sse2

PXS_X86_RGB24(PXS_DEF_RGB24)
PXS_X86_RGB32(PXS_DEF_RGB32)
PXS_X86_GBR_INT(PXS_DEF_PLANAR_CHROMA)
PXS_X86_GBR_FLOAT(PXS_DEF_PLANAR_LC)
PXS_X86_GBRA_INT(PXS_DEF_PLANAR_ALPHA)
PXS_X86_GBRA_FLOAT(PXS_DEF_PLANAR_ALPHA)

// ya8 takes the yuyv422 luma member for Y and the uyvy422 one for A.
PXS_READ_PACKED(pxs_read_yuyv422_luma_sse2, yuv422_luma<false>)
PXS_READ_PACKED(pxs_read_uyvy422_luma_sse2, yuv422_luma<true>)
PXS_READ_PACKED_CHROMA(pxs_read_yuyv422_chroma_sse2, yuv422_chroma<true>)
PXS_READ_PACKED_CHROMA(pxs_read_uyvy422_chroma_sse2, yuv422_chroma<false>)
PXS_READ_PACKED_CHROMA(pxs_read_nv12_chroma_sse2, nv_chroma<false>)
PXS_READ_PACKED_CHROMA(pxs_read_nv21_chroma_sse2, nv_chroma<true>)
