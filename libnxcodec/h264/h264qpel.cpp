// Set-up of the H.264 luma quarter-sample table: one portable set per
// supported bit depth, then the x86 replacements.
#include "libnxcodec/h264/h264qpel.h"

#include <utility>

#include "libnxcodec/dsp/bit_depth.h"
#include "libnxcodec/h264/h264qpel_template.h"

namespace {

// Slot x + 4 * y of one size row gets the function of position (x, y).
template <int Depth, bool Avg, int N, size_t... I>
void fill_row(KRQpelMCFunc (&row)[16], std::index_sequence<I...>)
{
    ((row[I] = &kr_h264qpel_mc<Depth, Avg, N, (int)(I & 3), (int)(I >> 2)>), ...);
}

template <int Depth>
void setup_portable(KRH264QpelFuncs *c)
{
    constexpr auto positions = std::make_index_sequence<16>{};
    fill_row<Depth, false, 16>(c->put_qpel[0], positions);
    fill_row<Depth, false, 8>(c->put_qpel[1], positions);
    fill_row<Depth, false, 4>(c->put_qpel[2], positions);
    fill_row<Depth, true, 16>(c->avg_qpel[0], positions);
    fill_row<Depth, true, 8>(c->avg_qpel[1], positions);
    fill_row<Depth, true, 4>(c->avg_qpel[2], positions);
}

} // namespace

void kr_h264qpel_setup(KRH264QpelFuncs *c, int bit_depth)
{
    // The decoder admits only 8, 9, 10, 12 and 14; anything else gets the
    // 8-bit set rather than an unfilled table.
    kr_for_bit_depth<8, 9, 10, 12, 14>(bit_depth, [c]<int Depth>() { setup_portable<Depth>(c); });
    kr_h264qpel_setup_x86(c, bit_depth);
}
