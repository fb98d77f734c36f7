// Fills the HEVC intra prediction table for a bit depth.
#include "libnxcodec/hevc/hevcpred.h"

#include "libnxcodec/dsp/bit_depth.h"
#include "libnxcodec/hevc/hevcpred_template.h"
#include "libnxcodec/hevc/intra_block_template.h"

namespace {

// Planar and DC have no depth-dependent step: one member per sample type.
// The angular members below 32x32 clip their edge filter to the depth.
template <int Depth>
void setup_portable(KRHEVCPredFuncs *p)
{
    using Pixel = typename KRHevcPredDepth<Depth>::Pixel;
    constexpr int kSize = hevc_pred_size_class(Depth);
    p->intra_block[0] = kr_hevc_intra_block<Depth, 4>;
    p->intra_block[1] = kr_hevc_intra_block<Depth, 8>;
    p->intra_block[2] = kr_hevc_intra_block<Depth, 16>;
    p->intra_block[3] = kr_hevc_intra_block<Depth, 32>;
    p->planar[0] = kr_hevc_intra_planar<Pixel, 4>;
    p->planar[1] = kr_hevc_intra_planar<Pixel, 8>;
    p->planar[2] = kr_hevc_intra_planar<Pixel, 16>;
    p->planar[3] = kr_hevc_intra_planar<Pixel, 32>;
    p->dc = kr_hevc_intra_dc<Pixel>;
    p->angular[0] = kr_hevc_intra_angular<Depth, 4>;
    p->angular[1] = kr_hevc_intra_angular<Depth, 8>;
    p->angular[2] = kr_hevc_intra_angular<Depth, 16>;
    p->angular[3] = kr_hevc_intra_angular<kSize, 32>;
}

} // namespace

void kr_hevc_pred_init(KRHEVCPredFuncs *p, int bit_depth)
{
    // The decoder admits 8, 9, 10 and 12; anything else gets the 8-bit set
    // rather than an unfilled table.
    kr_for_bit_depth<8, 9, 10, 12>(bit_depth, [p]<int Depth>() { setup_portable<Depth>(p); });
}
