// The SSE4.1 width adapters of the HEVC motion-compensation arrays (put,
// uni, bi and the weighted kinds) at depths 8, 10 and 12.
#include "libnxcodec/hevc/x86/mc_adapt_template.h"

constexpr KRHEVCDSPFuncs kr_hevc_mc_cells_sse4[3] = {
    hevc_cells<kALevel_sse4, 8>(), hevc_cells<kALevel_sse4, 10>(),
    hevc_cells<kALevel_sse4, 12>()};
