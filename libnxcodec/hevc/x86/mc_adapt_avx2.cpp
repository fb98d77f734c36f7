// The AVX2 width adapters of the HEVC put, uni and bi arrays: depth 8
// widths 32 to 64 (all but the 8-tap hv cells), depth 10 widths 16 to 64;
// none at depth 12.
#include "libnxcodec/hevc/x86/mc_adapt_template.h"

constexpr KRHEVCDSPFuncs kr_hevc_mc_cells_avx2[3] = {
    hevc_cells<kALevel_avx2, 8>(), hevc_cells<kALevel_avx2, 10>(), KRHEVCDSPFuncs{}};
