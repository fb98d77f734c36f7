// Building the portable kernel tables at compile time: entries appended in
// table order (the order breaks ties between equal scores), then the
// null-terminated pointer list the chain compiler walks. Internal to the
// table files.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "libnxutil/mem.h"
#include "libpxscale/ops_backend/kernels_convert.h"
#include "libpxscale/ops_backend/kernels_float.h"
#include "libpxscale/ops_backend/kernels_move.h"

namespace {

template <std::size_t N>
struct EntryList {
    std::array<PXOpTableEntry, N> e{};
    std::size_t n = 0;
    constexpr void add(const PXOpTableEntry &entry) { e[n++] = entry; }
};

template <std::size_t N>
struct EntryPointers {
    const PXOpTableEntry *p[N + 1];
};

template <std::size_t N>
constexpr EntryPointers<N> entry_pointers(const std::array<PXOpTableEntry, N> &e)
{
    EntryPointers<N> r{};
    for (std::size_t i = 0; i < N; i++)
        r.p[i] = &e[i];
    r.p[N] = nullptr;
    return r;
}

constexpr PXOpTableEntry make_entry(PXOpKind kind, PXPixelType type, unsigned comps,
                                    PXOpKernel func)
{
    PXOpTableEntry e{};
    e.kind = kind;
    e.type = type;
    for (int i = 0; i < 4; i++)
        e.unused[i] = !(comps & (1u << i));
    e.func = func;
    return e;
}

// A flexible entry takes its parameters from the op through its setup.
constexpr PXOpTableEntry flexible(PXOpKind kind, PXPixelType type, unsigned comps,
                                  PXOpKernel func, PXOpSetupFunc setup)
{
    PXOpTableEntry e = make_entry(kind, type, comps, func);
    e.flexible = true;
    e.setup = setup;
    return e;
}

constexpr PXOpTableEntry read_write(PXOpKind kind, PXPixelType type, int elems, int frac,
                                    bool packed, PXOpKernel func)
{
    PXOpTableEntry e = make_entry(kind, type, kXYZW, func);
    e.rw = PXReadWriteOp{uint8_t(elems), uint8_t(frac), packed};
    return e;
}

constexpr PXOpTableEntry pack_entry(PXOpKind kind, PXPixelType type, PXPackOp pattern,
                                    PXOpKernel func)
{
    PXOpTableEntry e = make_entry(kind, type, kXYZW, func);
    e.pack = pattern;
    return e;
}

constexpr PXOpTableEntry convert_entry(PXPixelType from, PXPixelType to, bool expand,
                                       unsigned comps, PXOpKernel func)
{
    PXOpTableEntry e = make_entry(PXS_OP_CONVERT, from, comps, func);
    e.convert = PXConvertOp{to, expand};
    return e;
}

// The four component patterns, in table order: x; x and w; x, y and z; all.
template <typename F>
constexpr void for_patterns(F &&f)
{
    f(std::integral_constant<unsigned, kX>{});
    f(std::integral_constant<unsigned, kXW>{});
    f(std::integral_constant<unsigned, kXYZ>{});
    f(std::integral_constant<unsigned, kXYZW>{});
}

// Reads and writes of one element type: planar 1 to 4, packed 2 to 4.
template <typename T, std::size_t N>
constexpr void add_reads_writes(EntryList<N> &t, PXOpKind kind, PXPixelType type)
{
    const bool rd = kind == PXS_OP_READ;
    t.add(read_write(kind, type, 1, 0, false, rd ? read_planar<T, 1> : write_planar<T, 1>));
    t.add(read_write(kind, type, 2, 0, false, rd ? read_planar<T, 2> : write_planar<T, 2>));
    t.add(read_write(kind, type, 3, 0, false, rd ? read_planar<T, 3> : write_planar<T, 3>));
    t.add(read_write(kind, type, 4, 0, false, rd ? read_planar<T, 4> : write_planar<T, 4>));
    t.add(read_write(kind, type, 2, 0, true, rd ? read_packed<T, 2> : write_packed<T, 2>));
    t.add(read_write(kind, type, 3, 0, true, rd ? read_packed<T, 3> : write_packed<T, 3>));
    t.add(read_write(kind, type, 4, 0, true, rd ? read_packed<T, 4> : write_packed<T, 4>));
}

template <typename T, int A, int B, int C, int D, std::size_t N>
constexpr void add_pack_pair_pack(EntryList<N> &t, PXPixelType type)
{
    t.add(pack_entry(PXS_OP_PACK, type, PXPackOp{{A, B, C, D}}, pack_kernel<T, A, B, C, D>));
}

template <typename T, int A, int B, int C, int D, std::size_t N>
constexpr void add_pack_pair_unpack(EntryList<N> &t, PXPixelType type)
{
    t.add(pack_entry(PXS_OP_UNPACK, type, PXPackOp{{A, B, C, D}},
                     unpack_kernel<T, A, B, C, D>));
}

template <typename T, std::size_t N>
constexpr void add_swap_bytes(EntryList<N> &t, PXPixelType type)
{
    for_patterns([&](auto c) {
        t.add(make_entry(PXS_OP_SWAP_BYTES, type, c.value, swap_bytes_kernel<T, c.value>));
    });
}

// MIN for the four patterns, then MAX, then SCALE.
template <typename T, std::size_t N>
constexpr void add_clamp_scale(EntryList<N> &t, PXPixelType type)
{
    for_patterns([&](auto c) {
        t.add(flexible(PXS_OP_MIN, type, c.value, clamp_kernel<T, c.value, true>,
                       pxs_ops_setup_q4));
    });
    for_patterns([&](auto c) {
        t.add(flexible(PXS_OP_MAX, type, c.value, clamp_kernel<T, c.value, false>,
                       pxs_ops_setup_q4));
    });
    for_patterns([&](auto c) {
        t.add(flexible(PXS_OP_SCALE, type, c.value, scale_kernel<T, c.value>,
                       pxs_ops_setup_q));
    });
}

// A CLEAR entry's unused pattern names what it overwrites.
template <typename T, unsigned Comps, std::size_t N>
constexpr void add_clear(EntryList<N> &t, PXPixelType type)
{
    t.add(flexible(PXS_OP_CLEAR, type, kXYZW & ~Comps, clear_kernel<T, Comps>,
                   pxs_ops_setup_q4));
}

// The eleven sets the integer tables clear, in table order.
template <typename T, std::size_t N>
constexpr void add_clears(EntryList<N> &t, PXPixelType type)
{
    add_clear<T, kW>(t, type);
    add_clear<T, kX>(t, type);
    add_clear<T, kX | kY>(t, type);
    add_clear<T, kY>(t, type);
    add_clear<T, kY | kZ>(t, type);
    add_clear<T, kZ | kW>(t, type);
    add_clear<T, kX | kZ>(t, type);
    add_clear<T, kY | kW>(t, type);
    add_clear<T, kY | kZ | kW>(t, type);
    add_clear<T, kX | kZ | kW>(t, type);
    add_clear<T, kX | kY | kW>(t, type);
}

constexpr PXSwizzleOp swizzle_of(const char (&s)[5])
{
    PXSwizzleOp sw{};
    for (int i = 0; i < 4; i++)
        sw.in[i] = s[i] == 'w' ? 3 : uint8_t(s[i] - 'x');
    return sw;
}

template <typename T, std::size_t N>
constexpr void add_swizzles(EntryList<N> &t, PXPixelType type)
{
    auto add = [&](const char(&s)[5], PXOpKernel func) {
        PXOpTableEntry e = make_entry(PXS_OP_SWIZZLE, type, kXYZW, func);
        e.swizzle = swizzle_of(s);
        t.add(e);
    };
    // Permutations: the letters name the source of x, y, z and w.
    add("wxyz", swizzle_permute<3, 0, 1, 2>);
    add("wxzy", swizzle_permute<3, 0, 2, 1>);
    add("zyxw", swizzle_permute<2, 1, 0, 3>);
    add("wzyx", swizzle_permute<3, 2, 1, 0>);
    add("wyxz", swizzle_permute<3, 1, 0, 2>);
    add("wzxy", swizzle_permute<3, 2, 0, 1>);
    add("yzxw", swizzle_permute<1, 2, 0, 3>);
    add("yxzw", swizzle_permute<1, 0, 2, 3>);
    add("zxyw", swizzle_permute<2, 0, 1, 3>);
    add("zwyx", swizzle_permute<2, 3, 1, 0>);
    add("zywx", swizzle_permute<2, 1, 3, 0>);
    add("yzwx", swizzle_permute<1, 2, 3, 0>);
    add("ywzx", swizzle_permute<1, 3, 2, 0>);
    add("xzyw", swizzle_permute<0, 2, 1, 3>);
    add("xzwy", swizzle_permute<0, 2, 3, 1>);
    add("xwyz", swizzle_permute<0, 3, 1, 2>);
    add("wyzx", swizzle_permute<3, 1, 2, 0>);
    add("xwzy", swizzle_permute<0, 3, 2, 1>);
    // Repeats of x: copied into two dead arrays, then handed on.
    add("xxxw", swizzle_repeat<T, 1, 2, 0, 1, 2, 3>);
    add("wxxx", swizzle_repeat<T, 1, 2, 3, 1, 2, 0>);
    add("yxxx", swizzle_repeat<T, 2, 3, 1, 2, 3, 0>);
    add("xxxy", swizzle_repeat<T, 2, 3, 0, 2, 3, 1>);
}

// Four LSHIFT entries, then four RSHIFT: one kernel each, shifting all four
// components whatever the entry's pattern.
template <typename T, std::size_t N>
constexpr void add_shifts(EntryList<N> &t, PXPixelType type)
{
    for_patterns([&](auto c) {
        t.add(flexible(PXS_OP_LSHIFT, type, c.value, shift_kernel<T, true>,
                       pxs_ops_setup_u8));
    });
    for_patterns([&](auto c) {
        t.add(flexible(PXS_OP_RSHIFT, type, c.value, shift_kernel<T, false>,
                       pxs_ops_setup_u8));
    });
}

// One conversion for the four patterns; AllComps makes one kernel serve
// them all (it converts every component).
template <typename From, typename To, bool Expand, bool AllComps, std::size_t N>
constexpr void add_convert(EntryList<N> &t, PXPixelType from, PXPixelType to)
{
    for_patterns([&](auto c) {
        constexpr unsigned comps = AllComps ? kXYZW : decltype(c)::value;
        t.add(convert_entry(from, to, Expand, c.value,
                            convert_kernel<From, To, Expand, comps>));
    });
}

}  // namespace
