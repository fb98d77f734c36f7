// Building the x86 kernel tables at compile time: entries in table order
// (the order breaks ties between equal scores) and the null-terminated
// pointer list the chain compiler walks. Internal to the per-ISA files.
#pragma once

#include <array>
#include <cstddef>

#include "libpxscale/x86/ops_x86.h"

namespace {

constexpr unsigned kX = 1, kY = 2, kZ = 4, kW = 8, kXYZW = 15;

template <std::size_t N>
struct X86Entries {
    std::array<PXOpTableEntry, N> e{};
    std::size_t n = 0;
    constexpr void add(const PXOpTableEntry &entry) { e[n++] = entry; }
};

template <std::size_t N>
struct X86EntryPointers {
    const PXOpTableEntry *p[N + 1];
};

template <std::size_t N>
constexpr X86EntryPointers<N> x86_entry_pointers(const std::array<PXOpTableEntry, N> &e)
{
    X86EntryPointers<N> r{};
    for (std::size_t i = 0; i < N; i++)
        r.p[i] = &e[i];
    r.p[N] = nullptr;
    return r;
}

// unused: the components the entry marks as not processed.
constexpr PXOpTableEntry x86_entry(PXOpKind kind, PXPixelType type, unsigned unused,
                                   PXOpKernel func)
{
    PXOpTableEntry e{};
    e.kind = kind;
    e.type = type;
    for (int i = 0; i < 4; i++)
        e.unused[i] = (unused >> i) & 1;
    e.func = func;
    return e;
}

constexpr PXOpTableEntry x86_rw(PXOpKind kind, int elems, int frac, bool packed,
                                PXOpKernel func)
{
    PXOpTableEntry e = x86_entry(kind, PXS_PIXEL_U8, 0, func);
    e.rw = PXReadWriteOp{uint8_t(elems), uint8_t(frac), packed};
    return e;
}

constexpr PXOpTableEntry x86_flexible(PXOpKind kind, PXPixelType type, unsigned unused,
                                      PXOpKernel func, PXOpSetupFunc setup,
                                      PXOpFreeFunc free = nullptr)
{
    PXOpTableEntry e = x86_entry(kind, type, unused, func);
    e.flexible = true;
    e.setup = setup;
    e.free = free;
    return e;
}

// The kernel signature, and passing the block on to the next step.
#define X86_KERNEL_ARGS PXOpIter *it, const PXOpImpl *step, void *x, void *y, void *z, void *w
#define X86_NEXT() step->cont(it, step + 1, x, y, z, w)

}  // namespace
