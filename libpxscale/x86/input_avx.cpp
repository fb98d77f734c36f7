// AVX input readers (128-bit, three-operand encodings): packed RGB, packed
// 4:2:2 chroma and semi-planar chroma.
#include "libpxscale/x86/input_kernels.h"

#define PXS_LV LV128
#define PXS_LVL avx

PXS_X86_RGB24(PXS_DEF_RGB24)
PXS_X86_RGB32(PXS_DEF_RGB32)

PXS_READ_PACKED_CHROMA(pxs_read_yuyv422_chroma_avx, yuv422_chroma<true>)
PXS_READ_PACKED_CHROMA(pxs_read_uyvy422_chroma_avx, yuv422_chroma<false>)
PXS_READ_PACKED_CHROMA(pxs_read_nv12_chroma_avx, nv_chroma<false>)
PXS_READ_PACKED_CHROMA(pxs_read_nv21_chroma_avx, nv_chroma<true>)
