// The portable kernel table for u8 data.
#include "libpxscale/ops_backend/table_builder.h"

namespace {

// Builds the entry list for 8-bit pixels at compile time and wraps it in an op table with no CPU
// flag requirement. Besides the shared read and write groups it holds entries for pixels smaller
// than a byte, and it has neither the shift nor the byte-swap group of the u16 table.
constexpr EntryList<89> build_u8()
{
    EntryList<89> t;
    const PXPixelType u8 = PXS_PIXEL_U8;
    add_reads_writes<uint8_t>(t, PXS_OP_READ, u8);
    add_reads_writes<uint8_t>(t, PXS_OP_WRITE, u8);
    // The second number is frac, the shift from a byte down to a pixel: 3 gives 8 >> 3 = 1 bit, 1
    // gives 4 bits.
    t.add(read_write(PXS_OP_READ, u8, 1, 3, false, read_bits));
    t.add(read_write(PXS_OP_READ, u8, 1, 1, false, read_nibbles));
    t.add(read_write(PXS_OP_WRITE, u8, 1, 3, false, write_bits));
    t.add(read_write(PXS_OP_WRITE, u8, 1, 1, false, write_nibbles));
    add_pack_pair_pack<uint8_t, 1, 2, 1, 0>(t, u8);
    add_pack_pair_pack<uint8_t, 2, 3, 3, 0>(t, u8);
    add_pack_pair_pack<uint8_t, 3, 3, 2, 0>(t, u8);
    add_pack_pair_unpack<uint8_t, 1, 2, 1, 0>(t, u8);
    add_pack_pair_unpack<uint8_t, 2, 3, 3, 0>(t, u8);
    add_pack_pair_unpack<uint8_t, 3, 3, 2, 0>(t, u8);
    add_clamp_scale<uint8_t>(t, u8);
    add_clears<uint8_t>(t, u8);
    add_swizzles<uint8_t>(t, u8);
    add_convert<uint8_t, uint16_t, true, false>(t, u8, PXS_PIXEL_U16);
    add_convert<uint8_t, uint32_t, true, true>(t, u8, PXS_PIXEL_U32);
    add_convert<uint8_t, float, false, true>(t, u8, PXS_PIXEL_F32);
    add_convert<uint8_t, uint16_t, false, false>(t, u8, PXS_PIXEL_U16);
    add_convert<uint8_t, uint32_t, false, false>(t, u8, PXS_PIXEL_U32);
    return t;
}

constexpr EntryList<89> u8_list = build_u8();
static_assert(u8_list.n == 89);
constexpr auto u8_entries = entry_pointers(u8_list.e);

}  // namespace

const PXOpTable pxs_ops_c_table_u8 = {0, PXS_OPS_C_BLOCK, u8_entries.p};
