// The portable kernel table for f32 data: conversions to integers, clears,
// clamps and scaling, dithering and linear maps.
#include "libpxscale/ops_backend/table_builder.h"

namespace {

// The size is a base-2 logarithm and must match the kernel's template argument, which sets the row
// and column wrap. For 3, rows wrap at 8 while the stride stays 32.
constexpr PXOpTableEntry dither_entry(int size_log2, PXOpKernel func)
{
    PXOpTableEntry e = make_entry(PXS_OP_DITHER, PXS_PIXEL_F32, kXYZW, func);
    e.dither_size = size_log2;
    e.setup = pxs_ops_setup_dither;
    e.free = nx_free;
    return e;
}

// Mask bit 5 * row + col keeps one matrix entry, with column 4 as the row's offset. 0xc0000 sets
// bits 18 and 19, so only w changes, to m33 * w + k3.
template <uint32_t Mask>
constexpr PXOpTableEntry linear_entry()
{
    PXOpTableEntry e = make_entry(PXS_OP_LINEAR, PXS_PIXEL_F32, kXYZW, linear_kernel<Mask>);
    e.linear_mask = Mask;
    e.setup = pxs_ops_setup_linear;
    e.free = nx_free;
    return e;
}

constexpr EntryList<51> build_f32()
{
    EntryList<51> t;
    const PXPixelType f32 = PXS_PIXEL_F32;
    // Expand is false because convert_value ignores it for float sources. Components outside an
    // entry's pattern reach the next kernel as unwritten arrays.
    add_convert<float, uint8_t, false, false>(t, f32, PXS_PIXEL_U8);
    add_convert<float, uint16_t, false, false>(t, f32, PXS_PIXEL_U16);
    add_convert<float, uint32_t, false, false>(t, f32, PXS_PIXEL_U32);
    add_clear<float, kW>(t, f32);
    add_clamp_scale<float>(t, f32);
    t.add(dither_entry(0, dither_half));
    t.add(dither_entry(1, dither_kernel<1>));
    t.add(dither_entry(2, dither_kernel<2>));
    t.add(dither_entry(3, dither_kernel<3>));
    t.add(dither_entry(4, dither_kernel<4>));
    t.add(dither_entry(5, dither_kernel<5>));
    t.add(dither_entry(6, dither_kernel<6>));
    t.add(dither_entry(7, dither_kernel<7>));
    t.add(dither_entry(8, dither_kernel<8>));
    add_clear<float, kW>(t, f32);
    add_clear<float, kX>(t, f32);
    add_clear<float, kX | kY>(t, f32);
    // Smallest sufficient pattern wins; on equal size the earlier entry.
    t.add(linear_entry<0x11>());
    t.add(linear_entry<0xc0000>());
    t.add(linear_entry<0xc0011>());
    t.add(linear_entry<0x7>());
    t.add(linear_entry<0x1f>());
    t.add(linear_entry<0xc001f>());
    // Bits 0, 6 and 12 scale x, y and z independently, with no offsets.
    t.add(linear_entry<0x1041>());
    t.add(linear_entry<0x41041>());
    t.add(linear_entry<0x5251>());
    t.add(linear_entry<0x1ce7>());
    t.add(linear_entry<0x5ef7>());
    t.add(linear_entry<0xc5ef7>());
    t.add(linear_entry<0x7bdef>());
    t.add(linear_entry<0xfffff>());
    return t;
}

constexpr EntryList<51> f32_list = build_f32();
// 12 conversions, 4 clears, 12 clamps and scales, 9 dithers and 14 linear maps fill the array
// exactly.
static_assert(f32_list.n == 51);
constexpr auto f32_entries = entry_pointers(f32_list.e);

}  // namespace

const PXOpTable pxs_ops_c_table_f32 = {0, PXS_OPS_C_BLOCK, f32_entries.p};
