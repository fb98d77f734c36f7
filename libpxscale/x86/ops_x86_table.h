// Building the x86 kernel tables: entries in table order (the order breaks
// ties between equal scores) and the null-terminated pointer list the chain
// compiler walks; the kernel signature and the passing of the block from
// kernel to kernel. Internal to the per-ISA files, each of which defines
// PXS_X86_VEC_BYTES (16 or 32: the width of its block registers) first.
#pragma once

#include <immintrin.h>

#include "libpxscale/ops_backend/table_builder.h"
#include "libpxscale/x86/ops_x86.h"

#ifndef PXS_X86_VEC_BYTES
#error "define PXS_X86_VEC_BYTES before including this file"
#endif

namespace {

#if PXS_X86_VEC_BYTES == 32
using XVec = __m256i;
#elif PXS_X86_VEC_BYTES == 16
using XVec = __m128i;
#else
#error "PXS_X86_VEC_BYTES must be 16 or 32"
#endif
constexpr int kVecBytes = PXS_X86_VEC_BYTES;

// The block registers: the first eight vector arguments of every kernel.
#define X86_REGS                                                                               \
    [[maybe_unused]] XVec x, [[maybe_unused]] XVec y, [[maybe_unused]] XVec z,                 \
        [[maybe_unused]] XVec w, [[maybe_unused]] XVec xh, [[maybe_unused]] XVec yh,           \
        [[maybe_unused]] XVec zh, [[maybe_unused]] XVec wh
// blk: the block's index counted from the plane pointers of the cursor
// (PXX86State), which stay put for the line.
#define X86_KERNEL_ARGS PXX86State *s, const PXOpImpl *step, intptr_t blk, X86_REGS

using X86Kernel = void (*)(X86_KERNEL_ARGS);
// What a write kernel passes control to: the block end of the process
// routine, which takes no block registers (the call clears their upper
// halves).
using X86End = PXX86BlockEnd;

// Passing the block on: the next kernel sits in the step the cursor
// designates, and the cursor moves one step on. A tail call wherever the
// compiler makes one; chains are short, so nothing depends on it.
#define X86_PASS() \
    pxs_x86_fn_cast<X86Kernel>(step->cont)(s, step + 1, blk, x, y, z, w, xh, yh, zh, wh)
#define X86_END() pxs_x86_fn_cast<X86End>(step->cont)(s, step + 1, blk)

// Where block blk of plane c starts, for blocks of the given bytes in that
// plane.
inline const uint8_t *x86_src(const PXX86State *s, int c, intptr_t blk, intptr_t bytes)
{
    return s->in[c] + blk * bytes;
}
inline uint8_t *x86_dst(const PXX86State *s, int c, intptr_t blk, intptr_t bytes)
{
    return s->out[c] + blk * bytes;
}

inline XVec vload(const void *p)
{
#if PXS_X86_VEC_BYTES == 32
    return _mm256_load_si256(static_cast<const __m256i *>(p));
#else
    return _mm_load_si128(static_cast<const __m128i *>(p));
#endif
}

inline void vstore(void *p, XVec v)
{
#if PXS_X86_VEC_BYTES == 32
    _mm256_store_si256(static_cast<__m256i *>(p), v);
#else
    _mm_store_si128(static_cast<__m128i *>(p), v);
#endif
}

// Generic operations on the block registers, one spelling for both widths.
// Byte shuffles, shifts and unpacks work within each 16-byte lane, as the
// instructions do.
#if PXS_X86_VEC_BYTES == 32
#define X86_MM(op) _mm256_##op
#define X86_SI(op) _mm256_##op##_si256
#else
#define X86_MM(op) _mm_##op
#define X86_SI(op) _mm_##op##_si128
#endif
inline XVec vloadu(const void *p)
{
    return X86_SI(loadu)(static_cast<const XVec *>(p));
}
inline void vstoreu(void *p, XVec v)
{
    X86_SI(storeu)(static_cast<XVec *>(p), v);
}
// A store past the caches; p aligned to the register width.
inline void vstream(void *p, XVec v)
{
    X86_SI(stream)(static_cast<XVec *>(p), v);
}
inline XVec vset8(int8_t v)
{
    return X86_MM(set1_epi8)(v);
}
inline XVec vset32(uint32_t v)
{
    return X86_MM(set1_epi32)(int(v));
}
#define X86_BINARY(name, op)         \
    inline XVec name(XVec a, XVec b) \
    {                                \
        return op(a, b);             \
    }
X86_BINARY(vand, X86_SI(and))
X86_BINARY(vor, X86_SI(or))
X86_BINARY(vshuf8, X86_MM(shuffle_epi8))
X86_BINARY(vcmpeq8, X86_MM(cmpeq_epi8))
X86_BINARY(vmin8, X86_MM(min_epu8))
X86_BINARY(vunpacklo8, X86_MM(unpacklo_epi8))
X86_BINARY(vunpackhi8, X86_MM(unpackhi_epi8))
X86_BINARY(vunpacklo32, X86_MM(unpacklo_epi32))
X86_BINARY(vunpackhi32, X86_MM(unpackhi_epi32))
X86_BINARY(vunpacklo64, X86_MM(unpacklo_epi64))
X86_BINARY(vunpackhi64, X86_MM(unpackhi_epi64))
#undef X86_BINARY
template <int N>
XVec vsll16(XVec a)
{
    return X86_MM(slli_epi16)(a, N);
}
template <int N>
XVec vsrl16(XVec a)
{
    return X86_MM(srli_epi16)(a, N);
}
inline int vmovemask8(XVec a)
{
    return X86_MM(movemask_epi8)(a);
}
#undef X86_MM
#undef X86_SI

// A constant of 16 bytes per lane: the same in every lane, or the first
// and second lane of 32-byte registers (the second unused with 16-byte
// ones). Built from scalars, so that the compiler folds it to one load.
struct VLane {
    int8_t b[16];
};
#define X86_LANE(l)                                                                           \
    l.b[0], l.b[1], l.b[2], l.b[3], l.b[4], l.b[5], l.b[6], l.b[7], l.b[8], l.b[9], l.b[10],   \
        l.b[11], l.b[12], l.b[13], l.b[14], l.b[15]
inline XVec vconst(VLane lo, [[maybe_unused]] VLane hi)
{
#if PXS_X86_VEC_BYTES == 32
    return _mm256_setr_epi8(X86_LANE(lo), X86_LANE(hi));
#else
    return _mm_setr_epi8(X86_LANE(lo));
#endif
}
#undef X86_LANE
inline XVec vconst(VLane l)
{
    return vconst(l, l);
}

// Whether a component of B bytes per block also takes a high register.
template <int B>
constexpr bool kHigh = B > kVecBytes;

// Component C's register among four, for kernels written once over the
// component index.
template <int C>
XVec &vcomp(XVec &x, XVec &y, XVec &z, XVec &w)
{
    static_assert(C >= 0 && C < 4);
    if constexpr (C == 0)
        return x;
    else if constexpr (C == 1)
        return y;
    else if constexpr (C == 2)
        return z;
    else
        return w;
}

// The block registers stored as the components' bytes (low register
// first), and loaded back: single kernels run on a block in memory (tests).
inline void x86_store(uint8_t (*c)[64], XVec x, XVec y, XVec z, XVec w, XVec xh, XVec yh,
                      XVec zh, XVec wh)
{
    vstore(c[0], x);
    vstore(c[1], y);
    vstore(c[2], z);
    vstore(c[3], w);
    vstore(c[0] + kVecBytes, xh);
    vstore(c[1] + kVecBytes, yh);
    vstore(c[2] + kVecBytes, zh);
    vstore(c[3] + kVecBytes, wh);
}

inline void x86_reload(const uint8_t (*c)[64], XVec &x, XVec &y, XVec &z, XVec &w, XVec &xh,
                       XVec &yh, XVec &zh, XVec &wh)
{
    x = vload(c[0]);
    y = vload(c[1]);
    z = vload(c[2]);
    w = vload(c[3]);
    xh = vload(c[0] + kVecBytes);
    yh = vload(c[1] + kVecBytes);
    zh = vload(c[2] + kVecBytes);
    wh = vload(c[3] + kVecBytes);
}

// Running one kernel on a block in memory: the step after it captures the
// registers back into the block.
void x86_capture(X86_KERNEL_ARGS)
{
    (void)step;
    (void)blk;
    x86_store(static_cast<PXX86Block *>(s)->c, x, y, z, w, xh, yh, zh, wh);
}

[[maybe_unused]] void x86_run_block(PXX86Block *b, PXOpKernel kernel, const PXOpPriv *priv)
{
    PXOpImpl steps[2] = {};
    steps[0].cont = kernel;
    steps[1].cont = pxs_x86_fn_cast<PXOpKernel>(x86_capture);
    if (priv)
        steps[1].priv = *priv;
    XVec x, y, z, w, xh, yh, zh, wh;
    x86_reload(b->c, x, y, z, w, xh, yh, zh, wh);
    pxs_x86_fn_cast<X86Kernel>(kernel)(b, &steps[1], b->blk, x, y, z, w, xh, yh, zh, wh);
}

template <std::size_t N>
using X86Entries = EntryList<N>;

// A table's null-terminated pointer list, filled from its built entries.
template <std::size_t N>
void x86_fill_pointers(const PXOpTableEntry *(&ptrs)[N + 1], const X86Entries<N> &list)
{
    for (std::size_t i = 0; i < N; i++)
        ptrs[i] = i < list.n ? &list.e[i] : nullptr;
    ptrs[N] = nullptr;
}

// The entries hold the kernels as PXOpKernel, the type every table
// shares; the chain's entry points convert back before calling.
inline PXOpKernel as_op_kernel(X86Kernel k)
{
    return pxs_x86_fn_cast<PXOpKernel>(k);
}

// unused: the components the entry marks as not processed.
inline PXOpTableEntry x86_entry(PXOpKind kind, PXPixelType type, unsigned unused, X86Kernel func)
{
    return make_entry(kind, type, kXYZW & ~unused, as_op_kernel(func));
}

inline PXOpTableEntry x86_rw(PXOpKind kind, int elems, int frac, bool packed, X86Kernel func)
{
    return read_write(kind, PXS_PIXEL_U8, elems, frac, packed, as_op_kernel(func));
}

inline PXOpTableEntry x86_flexible(PXOpKind kind, PXPixelType type, unsigned unused,
                                   X86Kernel func, PXOpSetupFunc setup,
                                   PXOpFreeFunc free = nullptr)
{
    PXOpTableEntry e = flexible(kind, type, kXYZW & ~unused, as_op_kernel(func), setup);
    e.free = free;
    return e;
}

}  // namespace
