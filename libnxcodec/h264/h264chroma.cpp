// Fills the chroma motion compensation table by sample size.
#include "libnxcodec/h264/h264chroma.h"

#include "libnxcodec/h264/h264chroma_template.h"

namespace {

template <int Depth>
void fill(KRH264ChromaFuncs *c)
{
    c->chroma_mc_put[0] = h264_chroma_mc<Depth, 8, false>;
    c->chroma_mc_put[1] = h264_chroma_mc<Depth, 4, false>;
    c->chroma_mc_put[2] = h264_chroma_mc<Depth, 2, false>;
    c->chroma_mc_avg[0] = h264_chroma_mc<Depth, 8, true>;
    c->chroma_mc_avg[1] = h264_chroma_mc<Depth, 4, true>;
    c->chroma_mc_avg[2] = h264_chroma_mc<Depth, 2, true>;
    c->chroma_mc_put_pair = h264_chroma_mc_pair<Depth, 8>;
    c->chroma_mc_put_pair4 = h264_chroma_mc_pair<Depth, 4>;
}

} // namespace

void kr_h264chroma_setup(KRH264ChromaFuncs *c, int bit_depth)
{
    // The arithmetic does not depend on the depth, only on the sample size.
    if (bit_depth > 8 && bit_depth <= 16)
        fill<16>(c);
    else
        fill<8>(c);
    kr_h264chroma_setup_x86(c, bit_depth);
}
