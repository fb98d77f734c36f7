// Building the x86 kernel tables at compile time: entries in table order
// (the order breaks ties between equal scores) and the null-terminated
// pointer list the chain compiler walks. Internal to the per-ISA files.
#pragma once

#include "libpxscale/ops_backend/table_builder.h"
#include "libpxscale/x86/ops_x86.h"

// The entry lists, pointer lists, component sets and pattern order are
// those of the portable tables; the helpers below take the components an
// entry leaves alone, as the x86 tables list them.
namespace {

template <std::size_t N>
using X86Entries = EntryList<N>;

// unused: the components the entry marks as not processed.
constexpr PXOpTableEntry x86_entry(PXOpKind kind, PXPixelType type, unsigned unused,
                                   PXOpKernel func)
{
    return make_entry(kind, type, kXYZW & ~unused, func);
}

constexpr PXOpTableEntry x86_rw(PXOpKind kind, int elems, int frac, bool packed,
                                PXOpKernel func)
{
    return read_write(kind, PXS_PIXEL_U8, elems, frac, packed, func);
}

constexpr PXOpTableEntry x86_flexible(PXOpKind kind, PXPixelType type, unsigned unused,
                                      PXOpKernel func, PXOpSetupFunc setup,
                                      PXOpFreeFunc free = nullptr)
{
    PXOpTableEntry e = flexible(kind, type, kXYZW & ~unused, func, setup);
    e.free = free;
    return e;
}

// The kernel signature, and passing the block on to the next step.
#define X86_KERNEL_ARGS PXOpIter *it, const PXOpImpl *step, void *x, void *y, void *z, void *w
#define X86_NEXT() step->cont(it, step + 1, x, y, z, w)

}  // namespace
