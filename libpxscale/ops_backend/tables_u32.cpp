// The portable kernel table for u32 data; its read, write, byte-swap and
// swizzle entries also serve f32 data (matched by element size).
#include "libpxscale/ops_backend/table_builder.h"

namespace {

constexpr EntryList<87> build_u32()
{
    EntryList<87> t;
    const PXPixelType u32 = PXS_PIXEL_U32;
    add_reads_writes<uint32_t>(t, PXS_OP_READ, u32);
    add_reads_writes<uint32_t>(t, PXS_OP_WRITE, u32);
    add_pack_pair_pack<uint32_t, 2, 10, 10, 10>(t, u32);
    add_pack_pair_pack<uint32_t, 10, 10, 10, 2>(t, u32);
    add_pack_pair_unpack<uint32_t, 2, 10, 10, 10>(t, u32);
    add_pack_pair_unpack<uint32_t, 10, 10, 10, 2>(t, u32);
    add_swap_bytes<uint32_t>(t, u32);
    add_clamp_scale<uint32_t>(t, u32);
    add_clears<uint32_t>(t, u32);
    add_swizzles<uint32_t>(t, u32);
    add_shifts<uint32_t>(t, u32);
    add_convert<uint32_t, uint8_t, false, false>(t, u32, PXS_PIXEL_U8);
    add_convert<uint32_t, uint16_t, false, false>(t, u32, PXS_PIXEL_U16);
    add_convert<uint32_t, float, false, true>(t, u32, PXS_PIXEL_F32);
    return t;
}

constexpr EntryList<87> u32_list = build_u32();
static_assert(u32_list.n == 87);
constexpr auto u32_entries = entry_pointers(u32_list.e);

}  // namespace

const PXOpTable pxs_ops_c_table_u32 = {0, PXS_OPS_C_BLOCK, u32_entries.p};
