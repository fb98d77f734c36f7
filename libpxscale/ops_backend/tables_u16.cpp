// The portable kernel table for u16 data.
#include "libpxscale/ops_backend/table_builder.h"

namespace {

// Builds, at compile time, the list of kernel entries for 16-bit pixels and publishes it as an op
// table that asks for no CPU flags. Helper calls fill a fixed-size list, which is then turned into
// the pointer array the table holds.
constexpr EntryList<89> build_u16()
{
    EntryList<89> t;
    const PXPixelType u16 = PXS_PIXEL_U16;
    add_reads_writes<uint16_t>(t, PXS_OP_READ, u16);
    add_reads_writes<uint16_t>(t, PXS_OP_WRITE, u16);
    add_pack_pair_pack<uint16_t, 4, 4, 4, 0>(t, u16);
    add_pack_pair_pack<uint16_t, 5, 5, 5, 0>(t, u16);
    add_pack_pair_pack<uint16_t, 5, 6, 5, 0>(t, u16);
    add_pack_pair_unpack<uint16_t, 4, 4, 4, 0>(t, u16);
    add_pack_pair_unpack<uint16_t, 5, 5, 5, 0>(t, u16);
    add_pack_pair_unpack<uint16_t, 5, 6, 5, 0>(t, u16);
    add_swap_bytes<uint16_t>(t, u16);
    add_clamp_scale<uint16_t>(t, u16);
    add_clears<uint16_t>(t, u16);
    add_swizzles<uint16_t>(t, u16);
    add_shifts<uint16_t>(t, u16);
    add_convert<uint16_t, uint8_t, false, false>(t, u16, PXS_PIXEL_U8);
    add_convert<uint16_t, uint32_t, false, false>(t, u16, PXS_PIXEL_U32);
    add_convert<uint16_t, float, false, true>(t, u16, PXS_PIXEL_F32);
    return t;
}

constexpr EntryList<89> u16_list = build_u16();
// A change to the add calls that alters the entry count has to be matched in the list size and
// here, or the build stops.
static_assert(u16_list.n == 89);
constexpr auto u16_entries = entry_pointers(u16_list.e);

}  // namespace

const PXOpTable pxs_ops_c_table_u16 = {0, PXS_OPS_C_BLOCK, u16_entries.p};
