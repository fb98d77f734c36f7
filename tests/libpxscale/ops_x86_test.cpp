// The x86 back end of the op path: which routine or chain a list compiles
// to at each CPU level, the setups, and its output beside the portable
// back end, kernel by kernel and for whole format conversions with tight
// line sizes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/refstruct.h"
#include "libpxscale/format_ops.h"
#include "libpxscale/x86/ops_x86.h"
#include "tests/libpxscale/ops_build.h"
#include "tests/libpxscale/ops_frames.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/check_dsp.h"
#include "tests/support/log_capture.h"

using namespace ops_test;

namespace {

// The kernel tables are built on first use; these tests also read them
// before any compile.
[[maybe_unused]] const bool tables_ready = (pxs_ops_x86_init_tables(), true);

// The masks build on one another, so a higher level contains the flags of the lower ones. A test
// passes one of them to ScopedCpuFlags to make the library see a CPU of that level.
constexpr int kSse2 = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2;
constexpr int kSse4 = kSse2 | NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3 | NX_CPU_FLAG_SSE4 |
                      NX_CPU_FLAG_SSE42;
constexpr int kAvx2 = kSse4 | NX_CPU_FLAG_AVX | NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_FMA3;
constexpr int kAvx512 = kAvx2 | NX_CPU_FLAG_AVX512;

// The block-end steps as a chain holds them.
const PXOpKernel kBlockEnd3 = pxs_x86_fn_cast<PXOpKernel>(pxs_ops_x86_block_end3);
// Four-plane variant of the block end, the last step of the chains put together by hand below.
// They run under pxs_ops_x86_process4 and need the step that matches it.
const PXOpKernel kBlockEnd4 = pxs_x86_fn_cast<PXOpKernel>(pxs_ops_x86_block_end4);

struct Mask {
    const char *name;
    int flags;
};

// The masks this machine can run.
std::vector<Mask> masks()
{
    // The last entry of cpu_levels is taken as the full set of flags of this machine. The result
    // lists the levels from the lowest up, and it is empty on a machine without SSE4.1, in which
    // case the loops over it do nothing.
    const int have = check_dsp::cpu_levels().back().flags;
    std::vector<Mask> v;
    for (const Mask &m : {Mask{"sse4.1", kSse4}, Mask{"avx2", kAvx2}, Mask{"avx512", kAvx512}}) {
        // Only the three flags that set the levels apart are compared. For avx2 that means both
        // the SSE4 and the AVX2 flag have to be present.
        const int need = m.flags & (NX_CPU_FLAG_SSE4 | NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_AVX512);
        if ((have & need) == need)
            v.push_back(m);
    }
    return v;
}

bool have(int flag)
{
    return (check_dsp::cpu_levels().back().flags & flag) == flag;
}

// Owns the result of one compile attempt. ret starts as a failure, so an object that was not used,
// or whose compile was declined, frees nothing. Copying is disabled because two copies would free
// the same priv.
struct Compiled {
    int ret = -1;
    PXCompiledOps comp{};
    Compiled() = default;
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;
    ~Compiled()
    {
        if (ret == 0 && comp.free)
            comp.free(comp.priv);
    }
};

// Compiles a copy of the list (ranges brought up to date) with the x86
// back end under the given CPU flags.
void compile_x86(const PXOpList *list, int flags, Compiled *out)
{
    // The flags apply until this function returns, so they steer the choice of kernels but not the
    // later run. Tests that execute the result set the flags again around the call.
    check_dsp::ScopedCpuFlags cpu(flags);
    out->ret = pxs_ops_try_backend(nullptr, &pxs_ops_backend_x86, list, &out->comp);
}

// The same with the portable back end, the reference of the x86 one.
void compile_portable(const PXOpList *list, Compiled *out)
{
    out->ret = pxs_ops_try_backend(nullptr, &pxs_backend_c, list, &out->comp);
}

// Runs a compiled pass over the whole blocks of `lines` lines, plane p
// read from in[p] and written to out[p] with the given line sizes.
template <size_t N>
void run_planes(const PXCompiledOps &comp, std::vector<uint8_t> (&in)[N],
                std::vector<uint8_t> (&out)[N], int64_t in_stride, int64_t out_stride, int width,
                int lines)
{
    // The plane count N comes from the array type and has to be the same for input and output.
    // Planes that a list does not use may be empty vectors.
    PXOpExec exec{};
    for (size_t p = 0; p < N; p++) {
        exec.in[p] = in[p].data();
        exec.out[p] = out[p].data();
        exec.in_stride[p] = in_stride;
        exec.out_stride[p] = out_stride;
    }
    // Positions are counted in blocks, so the pixels left over from width / block_size stay
    // unconverted. A line of 43 pixels with blocks of 16 ends after pixel 31.
    comp.func(&exec, comp.priv, 0, 0, width / comp.block_size, lines);
}

PXOp u8_rw(PXOpKind kind, int elems, bool packed, int frac = 0)
{
    return op_rw(kind, PXS_PIXEL_U8, elems, packed, frac);
}

// The remaining components are given 0/0, which a CLEAR takes as "leave alone".
PXOp clear_of(PXPixelType type, int comp, int value)
{
    NXRational q[4] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    q[comp] = NXRational{value, 1};
    return op_q4(PXS_OP_CLEAR, type, q[0], q[1], q[2], q[3]);
}

}  // namespace

// ------------------------------------------------------------ compiling

TEST(OpsX86Compile, NeedsSse41)
{
    // Without SSE4.1 the back end declines with -95 instead of failing, and the search over all
    // back ends then settles on the portable one.
    ListPtr list = make_list({u8_rw(PXS_OP_READ, 3, false), u8_rw(PXS_OP_WRITE, 3, true)});
    Compiled x86;
    compile_x86(list.get(), kSse2, &x86);
    EXPECT_EQ(x86.ret, -95);

    // compile_x86 restored the machine's flags when it returned. This second scope lasts to the
    // end of the test so that the search below sees the reduced CPU too.
    check_dsp::ScopedCpuFlags cpu(kSse2);
    LogCapture log;
    PXCompiledOps comp{};
    ASSERT_EQ(pxs_ops_compile_first_backend(nullptr, list.get(), &comp), 0);
    EXPECT_TRUE(log.contains("Compiled using backend 'c'"));
    // This result is not held by a Compiled object, so it has to be freed by hand.
    comp.free(comp.priv);
}

TEST(OpsX86Compile, WholeListShuffles)
{
    const PXOp rgb_read = u8_rw(PXS_OP_READ, 3, true);
    // One row per list and CPU level, with the routine that has to be chosen. The block is in
    // pixels and the overruns are in bytes. Four pixels of three bytes take 12 bytes, and an
    // over_read of 4 makes that a load of 16. In the last row five pixels give 15 bytes, and an
    // over_write of 1 makes the store 16 bytes. The cpu column holds what the routine itself
    // needs, which is why the 3 to 4 byte shuffle reports SSE4 even when compiled for AVX2.
    const struct {
        const char *what;
        std::vector<PXOp> ops;
        int flags;
        PXOpProcessFunc func;
        int block, over_read, over_write;
        uint32_t cpu;
    } cases[] = {
        {"3 to 4 bytes, sse4.1",
         {rgb_read, u8_rw(PXS_OP_WRITE, 4, true)},
         kSse4,
         pxs_ops_x86_shuffle_12_16,
         4, 4, 0, NX_CPU_FLAG_SSE4},
        {"3 to 4 bytes, avx2",
         {rgb_read, u8_rw(PXS_OP_WRITE, 4, true)},
         kAvx2,
         pxs_ops_x86_shuffle_12_16,
         4, 4, 0, NX_CPU_FLAG_SSE4},
        {"16 to 16, sse4.1",
         {u8_rw(PXS_OP_READ, 4, true), op_swizzle(PXS_PIXEL_U8, 2, 1, 0, 3),
          u8_rw(PXS_OP_WRITE, 4, true)},
         kSse4,
         pxs_ops_x86_shuffle_16_16,
         4, 0, 0, NX_CPU_FLAG_SSE4},
        {"16 to 16, avx2",
         {u8_rw(PXS_OP_READ, 4, true), op_swizzle(PXS_PIXEL_U8, 2, 1, 0, 3),
          u8_rw(PXS_OP_WRITE, 4, true)},
         kAvx2,
         pxs_ops_x86_shuffle_32_32,
         8, 0, 0, NX_CPU_FLAG_AVX2},
        {"16 to 16, avx512",
         {u8_rw(PXS_OP_READ, 4, true), op_swizzle(PXS_PIXEL_U8, 2, 1, 0, 3),
          u8_rw(PXS_OP_WRITE, 4, true)},
         kAvx512,
         pxs_ops_x86_shuffle_64_64,
         16, 0, 0, NX_CPU_FLAG_AVX512},
        {"5 to 15",
         {u8_rw(PXS_OP_READ, 1, false), op_swizzle(PXS_PIXEL_U8, 0, 0, 0, 3),
          u8_rw(PXS_OP_WRITE, 3, true)},
         kAvx2,
         pxs_ops_x86_shuffle_5_15,
         5, 3, 1, NX_CPU_FLAG_SSE4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.flags & NX_CPU_FLAG_AVX512) && !have(NX_CPU_FLAG_AVX512))
            continue;
        // The list is filled by hand because the ops come from a vector. The loop variable is a
        // copy, as append wants an op it may modify and the cases are const.
        ListPtr list(pxs_ops_list_alloc());
        for (PXOp op : c.ops)
            ASSERT_EQ(pxs_ops_append(list.get(), &op), 0);
        Compiled x86;
        compile_x86(list.get(), c.flags, &x86);
        ASSERT_EQ(x86.ret, 0);
        EXPECT_EQ(x86.comp.func, c.func);
        EXPECT_EQ(x86.comp.block_size, c.block);
        EXPECT_EQ(x86.comp.over_read, c.over_read);
        EXPECT_EQ(x86.comp.over_write, c.over_write);
        EXPECT_EQ(x86.comp.cpu_flags, c.cpu);
        EXPECT_EQ(x86.comp.slice_align, 1);
    }
}

TEST(OpsX86Compile, ChainsByCpuLevelAndPlanes)
{
    if (!have(NX_CPU_FLAG_AVX2))
        GTEST_SKIP() << "no avx2: its tables stay empty on this CPU";
    // gbrp -> rgb24: three planes in, one packed plane out.
    ListPtr list = make_list({u8_rw(PXS_OP_READ, 3, false), op_swizzle(PXS_PIXEL_U8, 2, 0, 1, 3),
                              u8_rw(PXS_OP_WRITE, 3, true)});
    // The same list is compiled twice, so that the differences in block size, flags and first
    // kernel come from the CPU level alone.
    Compiled avx2, sse4;
    compile_x86(list.get(), kAvx2, &avx2);
    ASSERT_EQ(avx2.ret, 0);
    // The process routine follows the larger plane count of the two sides: three planes in and one
    // out need the one for three. The reverse conversion below has one plane in and three out and
    // gets the same routine.
    EXPECT_EQ(avx2.comp.func, pxs_ops_x86_process3);
    EXPECT_EQ(avx2.comp.block_size, 64);
    EXPECT_EQ(avx2.comp.cpu_flags, uint32_t(NX_CPU_FLAG_AVX2));
    EXPECT_EQ(avx2.comp.over_read, 0);
    // The write packs three components, so the last store reaches 4 bytes past the data and the
    // caller has to leave room or treat the line end apart. For the reverse list the same 4 bytes
    // appear as over-read.
    EXPECT_EQ(avx2.comp.over_write, 4);
    const PXOpChain *chain = static_cast<const PXOpChain *>(avx2.comp.priv);
    // Read, swizzle, write and the block end. The ops map one to one to kernels here, with the
    // closing step added behind them.
    ASSERT_EQ(chain->num_impl, 4);
    EXPECT_EQ(chain->impl[0].cont, pxs_ops_x86_u8_avx2_64.entries[2]->func);  // planar read of 3
    EXPECT_EQ(chain->impl[3].cont, kBlockEnd3);

    // At this level the 8-bit table with blocks of 32 pixels is used, half of the 64 above, and
    // the reported flag drops to SSE4.
    compile_x86(list.get(), kSse4, &sse4);
    ASSERT_EQ(sse4.ret, 0);
    EXPECT_EQ(sse4.comp.block_size, 32);
    EXPECT_EQ(sse4.comp.cpu_flags, uint32_t(NX_CPU_FLAG_SSE4));
    EXPECT_EQ(static_cast<const PXOpChain *>(sse4.comp.priv)->impl[0].cont,
              pxs_ops_x86_u8_sse4_32.entries[2]->func);

    // rgb24 -> gbrp: packed in, over-read 4.
    ListPtr back = make_list({u8_rw(PXS_OP_READ, 3, true), u8_rw(PXS_OP_WRITE, 3, false)});
    Compiled b;
    compile_x86(back.get(), kAvx2, &b);
    ASSERT_EQ(b.ret, 0);
    EXPECT_EQ(b.comp.func, pxs_ops_x86_process3);
    EXPECT_EQ(b.comp.over_read, 4);
    EXPECT_EQ(b.comp.over_write, 0);
}

// Kernels that only move data, or set it to a constant, do not care about the element width. Lists
// of wider types can therefore use the 8-bit tables with the block counted in bytes.
TEST(OpsX86Compile, WideTypesMoveAsBytes)
{
    if (!have(NX_CPU_FLAG_AVX2))
        GTEST_SKIP() << "no avx2: its tables stay empty on this CPU";
    // A planar u32 read and write move 64 bytes per plane through table 4;
    // a u16 clear to 0xFFFF meets the all-ones 8-bit clear.
    ListPtr list = make_list({op_rw(PXS_OP_READ, PXS_PIXEL_U16, 2, false),
                              clear_of(PXS_PIXEL_U16, 3, 0xFFFF),
                              op_rw(PXS_OP_WRITE, PXS_PIXEL_U16, 4, false)});
    Compiled x86;
    compile_x86(list.get(), kAvx2, &x86);
    ASSERT_EQ(x86.ret, 0);
    // 32 pixels of two bytes are the 64 bytes per plane that the widest 8-bit table moves at once.
    // Four planes are written, so the routine for four planes is needed although just two are
    // read.
    EXPECT_EQ(x86.comp.block_size, 32);
    EXPECT_EQ(x86.comp.func, pxs_ops_x86_process4);
    const PXOpChain *chain = static_cast<const PXOpChain *>(x86.comp.priv);
    ASSERT_EQ(chain->num_impl, 4);
    // The fixed clear of w has no setup: its step holds no pattern.
    EXPECT_EQ(chain->impl[2].priv.u32[3], 0u);
}

TEST(OpsX86Compile, DeclinesWhatItCannotRun)
{
    // A u16 conversion has no kernel yet: the read before it compiled, so
    // the rest is logged; the portable back end takes the list.
    ListPtr conv = make_list({op_rw(PXS_OP_READ, PXS_PIXEL_U8, 1, false),
                              op_convert(PXS_PIXEL_U8, PXS_PIXEL_U16),
                              op_shift(PXS_OP_LSHIFT, PXS_PIXEL_U16, 2),
                              op_rw(PXS_OP_WRITE, PXS_PIXEL_U16, 1, false)});
    {
        // The capture covers the attempt itself, because the remainder is logged while compiling.
        // It starts with the op that could not be matched, the CONVERT.
        LogCapture log;
        Compiled x86;
        compile_x86(conv.get(), kSse4, &x86);
        EXPECT_EQ(x86.ret, -95);
        EXPECT_TRUE(log.contains("Uncompiled remainder:"));
        EXPECT_TRUE(log.contains("PXS_OP_CONVERT"));
    }
    if (!have(NX_CPU_FLAG_AVX2))
        GTEST_SKIP() << "no avx2: its tables stay empty on this CPU";
    // The fixed scale by 255 serves only inputs of 0 and 1.
    ListPtr mono = make_list({u8_rw(PXS_OP_READ, 1, false, 3), op_scale(PXS_PIXEL_U8, {255, 1}),
                              u8_rw(PXS_OP_WRITE, 1, false)});
    // A read with frac 3 takes eight pixels from a byte, so its values are 0 and 1. Stating this
    // range and the exact flag on the source is what lets the compiler use the fixed scale, and
    // the gray list below, without such a range, is declined.
    mono->comps_src.min[0] = NXRational{0, 1};
    mono->comps_src.max[0] = NXRational{1, 1};
    mono->comps_src.flags[0] = PXS_COMP_EXACT;
    Compiled ok;
    compile_x86(mono.get(), kAvx2, &ok);
    EXPECT_EQ(ok.ret, 0);
    ListPtr gray = make_list({u8_rw(PXS_OP_READ, 1, false), op_scale(PXS_PIXEL_U8, {255, 1}),
                              u8_rw(PXS_OP_WRITE, 1, false)});
    Compiled no;
    compile_x86(gray.get(), kAvx2, &no);
    EXPECT_EQ(no.ret, -95);

    // 16 kernels leave no room for the block end.
    ListPtr full(pxs_ops_list_alloc());
    PXOp rd = u8_rw(PXS_OP_READ, 3, false);
    ASSERT_EQ(pxs_ops_append(full.get(), &rd), 0);
    // One read, 14 swizzles and one write make 16 kernels. The list is not passed through
    // pxs_ops_optimize, so the swizzles, which undo each other in pairs, all stay and fill the
    // chain.
    for (int i = 0; i < 14; i++) {
        PXOp sw = op_swizzle(PXS_PIXEL_U8, 2, 1, 0, 3);
        ASSERT_EQ(pxs_ops_append(full.get(), &sw), 0);
    }
    PXOp wr = u8_rw(PXS_OP_WRITE, 3, false);
    ASSERT_EQ(pxs_ops_append(full.get(), &wr), 0);
    Compiled f;
    compile_x86(full.get(), kAvx2, &f);
    // Running out of room gives -22 and not the -95 of a list the back end does not support, so
    // the two cases can be told apart.
    EXPECT_EQ(f.ret, -22);
}

// The two lists lead to the two kinds of entry point, a whole-list shuffle and a chain run by a
// process routine. Both have to check for an empty range before they touch a plane.
TEST(OpsX86Compile, EmptyRangesTouchNothing)
{
    if (!have(NX_CPU_FLAG_AVX2))
        GTEST_SKIP() << "no avx2: its tables stay empty on this CPU";
    ListPtr shuffle = make_list({u8_rw(PXS_OP_READ, 3, true), u8_rw(PXS_OP_WRITE, 4, true)});
    ListPtr chain = make_list({u8_rw(PXS_OP_READ, 3, false), u8_rw(PXS_OP_WRITE, 3, true)});
    for (const PXOpList *l : {shuffle.get(), chain.get()}) {
        Compiled x86;
        compile_x86(l, kAvx2, &x86);
        ASSERT_EQ(x86.ret, 0);
        PXOpExec exec{};  // null planes: any access would fault
        x86.comp.func(&exec, x86.comp.priv, 3, 0, 3, 5);
        x86.comp.func(&exec, x86.comp.priv, 0, 2, 4, 2);
    }
}

// ------------------------------------------------------------ setups

TEST(OpsX86Setup, DitherRowsAndOffsets)
{
    // A 4 x 4 matrix holding i / 16 makes each float in the table traceable to its place.
    // Sixteenths are exact in binary, so equality is the right comparison.
    NXRational m[16];
    for (int i = 0; i < 16; i++)
        m[i] = NXRational{i, 16};
    PXOp op = op_kind(PXS_OP_DITHER, PXS_PIXEL_F32);
    op.dither.matrix = m;
    op.dither.size_log2 = 2;
    // Row offsets for the four components. The kernel adds them to the current row without
    // wrapping, so the table needs as many extra rows as the largest offset: 4 + 3 rows of 4
    // floats are the 28 values checked below.
    const int8_t offsets[4] = {0, 3, 2, -1};
    memcpy(op.dither.y_offset, offsets, 4);
    PXOpPriv priv{};
    ASSERT_EQ(pxs_ops_x86_setup_dither(&op, &priv), 0);
    const float *t = static_cast<const float *>(priv.ptr);
    // (4 + 3) rows of 4: rows 4 to 6 repeat rows 0 to 2.
    for (int i = 0; i < 28; i++)
        EXPECT_EQ(t[i], float(i % 16) / 16.0f) << i;
    // Behind the pointer, the upper half of the step's data holds the offsets in bytes. A row is 4
    // floats or 16 bytes, so 3 rows are 48 and 2 rows are 32, and -1 stays 0xFFFF as the mark for
    // a component that is not dithered.
    EXPECT_EQ(priv.u16[4], 0);
    EXPECT_EQ(priv.u16[5], 48);
    EXPECT_EQ(priv.u16[6], 32);
    EXPECT_EQ(priv.u16[7], 0xFFFF);
    pxs_ops_x86_free(priv.ptr);

    // A row offset past what 16 bits address is declined, not wrapped.
    NXRational *big = static_cast<NXRational *>(nx_mallocz(sizeof(NXRational) * 256 * 256));
    ASSERT_NE(big, nullptr);
    PXOp wide = op;
    wide.dither.matrix = big;
    wide.dither.size_log2 = 8;
    // Rows of 256 floats are 1024 bytes, so an offset of 40 rows is 40960 bytes. That is more than
    // the 32767 of a signed 16-bit number, and the setup has to refuse it and leave the pointer
    // null.
    wide.dither.y_offset[1] = 40;
    PXOpPriv declined{};
    EXPECT_EQ(pxs_ops_x86_setup_dither(&wide, &declined), -95);
    EXPECT_EQ(declined.ptr, nullptr);
    nx_free(big);

    // Size 1: the single value, nothing allocated.
    op.dither.size_log2 = 0;
    // With a single entry the value itself goes into the step, here 0/16 = 0. There is no table
    // behind it, so this priv must not be passed to the free function.
    PXOpPriv one{};
    ASSERT_EQ(pxs_ops_x86_setup_dither(&op, &one), 0);
    EXPECT_EQ(one.f32[0], 0.0f);
    EXPECT_EQ(one.u32[2], 0u);
}

// Checks the data that the simple setups leave in a step, byte by byte where the kernel uses it as
// a shuffle mask.
TEST(OpsX86Setup, ClearShiftSwapLinear)
{
    PXOpPriv p{};
    PXOp clear = op_q4(PXS_OP_CLEAR, PXS_PIXEL_U8, {0x10101010, 1}, {0, 0},
                       {int(0x80808080u), 1}, {0, 0});
    ASSERT_EQ(pxs_ops_x86_setup_clear(&clear, &p), 0);
    EXPECT_EQ(p.u32[0], 0x10101010u);
    EXPECT_EQ(p.u32[2], 0x80808080u);

    PXOpPriv s{};
    // Only the low 16 bits of the count are kept and the word above them is zero, so the kernel
    // can use the field as a shift count without masking it.
    PXOp shift = op_shift(PXS_OP_LSHIFT, PXS_PIXEL_U16, 0x12345);
    ASSERT_EQ(pxs_ops_x86_setup_shift(&shift, &s), 0);
    EXPECT_EQ(s.u16[0], 0x2345);
    EXPECT_EQ(s.u16[1], 0);

    for (PXPixelType t : {PXS_PIXEL_U16, PXS_PIXEL_U32}) {
        PXOpPriv w{};
        PXOp swap = op_kind(PXS_OP_SWAP_BYTES, t);
        ASSERT_EQ(pxs_ops_x86_setup_swap_bytes(&swap, &w), 0);
        const int size = pxs_pixel_type_size(t);
        // XOR with size - 1 reverses the bytes inside each element: for u16 the indices run 1, 0,
        // 3, 2 and for u32 they run 3, 2, 1, 0, 7, 6, 5, 4. The result is a byte shuffle control
        // for 16 bytes.
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(w.u8[i], i ^ (size - 1));
    }

    // The matrix is stored row by row with five floats a row. Index 9 is therefore row 1, column
    // 4, where the 1/4 was put, index 6 is the diagonal of row 1, and index 19 is the offset of
    // the last row.
    PXOp lin = op_linear();
    lin.lin.m[1][4] = NXRational{1, 4};
    PXOpPriv l{};
    ASSERT_EQ(pxs_ops_x86_setup_linear(&lin, &l), 0);
    const float *f = static_cast<const float *>(l.ptr);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[6], 1.0f);
    EXPECT_EQ(f[9], 0.25f);
    EXPECT_EQ(f[19], 0.0f);
    pxs_ops_x86_free(l.ptr);
}

// ------------------------------------------------ kernels beside the twins

namespace {

constexpr int kW = 128;  // pixels per line: whole blocks of every table
constexpr int kH = 2;
constexpr int kStride = kW * 16 + 64;  // four packed 32-bit components

// Four planes with the line layout above. The fill of 0xA5 makes stray writes visible, and the 64
// bytes at the end give kernels that overrun the last line room inside the buffer.
struct Planes {
    std::vector<uint8_t> buf[4];
    Planes()
    {
        for (auto &b : buf)
            b.assign(kStride * kH + 64, 0xA5);
    }
};

// How one entry is exercised: the op for each back end, the input ranges
// and which output bytes carry the op's result.
struct EntryCase {
    PXOp op_x86;   // what the x86 setup sees (clear patterns)
    PXOp op_c;     // the portable equivalent
    uint8_t in_mask[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    int out_planes = 4;         // planar output planes compared
    int out_bytes = kW;         // bytes per line compared in each
    bool bytes_only_x = false;  // compare plane 0 only
};

// Translates a table entry back into an op that this entry would be chosen for, and narrows inputs
// and comparison to what the entry defines. Entries without a branch of their own run with the
// defaults: random bytes in and four planes compared.
EntryCase case_of(const PXOpTableEntry &e, check_dsp::Rng &rng)
{
    EntryCase c;
    PXOp op = op_kind(e.kind, PXS_PIXEL_U8);
    switch (e.kind) {
    case PXS_OP_READ:
    case PXS_OP_WRITE:
        op.rw = e.rw;
        if (e.kind == PXS_OP_READ) {
            c.out_planes = e.rw.elems;
        } else if (e.rw.packed) {
            c.out_planes = 1;
            // A packed write puts all its components into plane 0, so a line grows to elems bytes
            // per pixel and the other planes receive nothing.
            c.out_bytes = kW * e.rw.elems;
        } else if (e.rw.frac == 3) {
            c.out_planes = 1;
            // Eight pixels share a byte at frac 3, so 128 pixels come out as 16 bytes.
            c.out_bytes = kW / 8;
        } else {
            c.out_planes = e.rw.elems;
        }
        break;
    case PXS_OP_SCALE:
        op.c.q = e.scale_q;
        // The fixed scales are chosen only for inputs of 0 and 1. Other bytes would ask the kernel
        // for something it does not promise, so the mask leaves just the lowest bit.
        c.in_mask[0] = 1;
        c.out_planes = 1;
        break;
    case PXS_OP_PACK:
        op.pack = e.pack;
        // Field widths of {3, 3, 2} give the masks 7, 7 and 3. Inputs that fit their fields keep
        // stray high bits from running into a neighbouring field.
        for (int i = 0; i < 3; i++)
            c.in_mask[i] = uint8_t((1 << e.pack.pattern[i]) - 1);
        c.out_planes = 1;
        break;
    case PXS_OP_UNPACK:
        op.pack = e.pack;
        c.out_planes = 3;
        break;
    case PXS_OP_SWIZZLE:
        op.swizzle = e.swizzle;
        break;
    case PXS_OP_CLEAR: {
        // The two back ends want the constant in different forms. The portable op takes the byte
        // value, and the x86 setup takes it repeated over 32 bits, so 0x12 becomes 0x12121212.
        PXOp px = op;
        for (int i = 0; i < 4; i++) {
            op.c.q4[i] = NXRational{0, 0};
            px.c.q4[i] = NXRational{0, 0};
            // In a clear entry the components marked unused are the ones being cleared, as their
            // old content is not needed.
            if (!e.unused[i])
                continue;
            // A flexible entry accepts whatever byte the step supplies and gets a random one. A
            // fixed entry has its constant built in, so the portable op must use the matching 0 or
            // 255.
            const int v = e.flexible ? rng.range(0, 255) : (e.clear_value ? 255 : 0);
            op.c.q4[i] = NXRational{v, 1};
            px.c.q4[i] = NXRational{int(uint32_t(v) * 0x01010101u), 1};
        }
        c.op_x86 = px;
        c.op_c = op;
        return c;
    }
    default:
        break;
    }
    c.op_x86 = op;
    c.op_c = op;
    return c;
}

// Runs the two lines of a Planes pair in blocks of the given size. The block size has to divide
// 128, which holds for 16, 32 and 64.
void run(PXOpProcessFunc func, const void *priv, int block, Planes &in, Planes &out)
{
    PXOpExec exec{};
    for (int i = 0; i < 4; i++) {
        exec.in[i] = in.buf[i].data();
        exec.out[i] = out.buf[i].data();
        exec.in_stride[i] = exec.out_stride[i] = kStride;
    }
    func(&exec, priv, 0, 0, kW / block, kH);
}

// Runs one entry of an 8-bit table between a planar read and a planar
// write of the same table, and the portable list of the same ops.
void check_entry(const PXOpTable &table, int index, check_dsp::Rng &rng)
{
    // Puts the entry into the shortest complete chain, planar read, entry, planar write, block
    // end, and runs the portable list of the same ops on the same input. Reads and writes stand in
    // for the neighbour they replace.
    const PXOpTableEntry &e = *table.entries[index];
    // The order of the entries in a table is relied on here: index 3 is the planar read of four
    // components and index 7 the planar write. The two checks below catch a table whose order has
    // changed.
    const PXOpTableEntry &read4 = *table.entries[3];
    const PXOpTableEntry &write4 = *table.entries[7];
    ASSERT_EQ(read4.kind, PXS_OP_READ);
    ASSERT_EQ(write4.kind, PXS_OP_WRITE);
    EntryCase c = case_of(e, rng);

    ChainPtr chain(pxs_ops_chain_alloc());
    PXOpPriv zero{};
    if (e.kind != PXS_OP_READ) {
        ASSERT_EQ(pxs_ops_chain_append(chain.get(), read4.func, nullptr, &zero), 0);
    }
    PXOpPriv priv{};
    if (e.setup) {
        ASSERT_EQ(e.setup(&c.op_x86, &priv), 0);
    }
    // The entry's free function goes in together with its priv, so from here on the chain releases
    // what the setup allocated. The neighbours have no setup and pass null.
    ASSERT_EQ(pxs_ops_chain_append(chain.get(), e.func, e.free, &priv), 0);
    if (e.kind != PXS_OP_WRITE) {
        ASSERT_EQ(pxs_ops_chain_append(chain.get(), write4.func, nullptr, &zero), 0);
    }
    ASSERT_EQ(pxs_ops_chain_append(chain.get(), kBlockEnd4, nullptr, &zero), 0);

    PXOp ops[3];
    int n = 0;
    if (e.kind != PXS_OP_READ)
        ops[n++] = op_rw(PXS_OP_READ, PXS_PIXEL_U8, 4, false);
    ops[n++] = c.op_c;
    if (e.kind != PXS_OP_WRITE)
        ops[n++] = op_rw(PXS_OP_WRITE, PXS_PIXEL_U8, 4, false);
    ListPtr list(pxs_ops_list_alloc());
    for (int i = 0; i < n; i++)
        ASSERT_EQ(pxs_ops_append(list.get(), &ops[i]), 0);
    pxs_ops_update_ranges(list.get());
    PXCompiledOps comp{};
    ASSERT_EQ(pxs_ops_c_compile(nullptr, list.get(), &comp), 0);

    Planes in, got, want;
    // The whole buffer is filled, padding included, so a kernel that mistakes padding for pixels
    // is unlikely to find matching values.
    for (int p = 0; p < 4; p++)
        for (size_t i = 0; i < in.buf[p].size(); i++)
            in.buf[p][i] = uint8_t(rng.u32()) & c.in_mask[p];
    run(pxs_ops_x86_process4, chain.get(), table.block_size, in, got);
    run(comp.func, comp.priv, 32, in, want);
    comp.free(comp.priv);

    for (int p = 0; p < c.out_planes; p++) {
        for (int y = 0; y < kH; y++) {
            // Bytes are compared one at a time so that a failure names the exact plane, line and
            // byte.
            for (int x = 0; x < c.out_bytes; x++) {
                const size_t at = size_t(y) * kStride + x;
                ASSERT_EQ(int(got.buf[p][at]), int(want.buf[p][at]))
                    << "plane " << p << " line " << y << " byte " << x;
            }
        }
        // Nothing past the line's bytes (packed 3 writes included).
        for (int y = 0; y < kH; y++)
            for (int x = c.out_bytes; x < kStride; x++)
                ASSERT_EQ(got.buf[p][size_t(y) * kStride + x], 0xA5)
                    << "plane " << p << " line " << y << " byte " << x;
    }
}

}  // namespace

// Goes through the four 8-bit tables at each CPU level the machine has. The flags are set as well
// as the tables chosen, since kernels can depend on both.
TEST(OpsX86Kernels, EightBitTablesMatchThePortableKernels)
{
    check_dsp::Rng rng;
    const PXOpTable *tables[] = {&pxs_ops_x86_u8_sse4_16, &pxs_ops_x86_u8_avx2_32,
                                 &pxs_ops_x86_u8_sse4_32, &pxs_ops_x86_u8_avx2_64};
    for (const Mask &m : masks()) {
        check_dsp::ScopedCpuFlags cpu(m.flags);
        for (const PXOpTable *t : tables) {
            // A table is skipped unless all flags it asks for are in the mask, so the AVX2 tables
            // do not run at the sse4.1 level.
            if ((uint32_t(m.flags) & t->cpu_flags) != t->cpu_flags)
                continue;
            int count = 0;
            for (const PXOpTableEntry *const *e = t->entries; *e; e++, count++) {
                SCOPED_TRACE(std::string(m.name) + ", block " + std::to_string(t->block_size) +
                             ", entry " + std::to_string(count));
                check_entry(*t, count, rng);
                // A failing ASSERT inside check_entry leaves only that function. Without this
                // check the loop would go on and repeat the failure for the entries after it.
                if (HasFatalFailure())
                    return;
            }
            // Other tests address entries by number, so a table with an entry added or dropped has
            // to show up here.
            EXPECT_EQ(count, 62);
        }
    }
}

TEST(OpsX86Kernels, BitsNibblesAndFields)
{
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSE4))
        GTEST_SKIP() << "no sse4.1: these kernels need it";
    // Table 1 kernels on one block, read straight from the chain's arrays.
    const PXOpTable &t = pxs_ops_x86_u8_sse4_16;
    // Runs a single kernel outside a chain. The block keeps its component registers between calls,
    // so one call can work on what the call before it left behind.
    auto run_one = [&](int index, const uint8_t *src, PXX86Block *b, uint8_t *dst) {
        const PXOpTableEntry &e = *t.entries[index];
        b->in[0] = src;
        b->out[0] = dst;
        pxs_ops_x86_run_block_sse4(b, e.func, nullptr);
    };
    PXX86Block b{};
    // The highest bit is the first pixel: 0xA0 is 1010 0000 and gives 1, 0, 1, 0 and four zeros.
    // Entry 16 packs the same pixels back, and the 0x55 in its target shows that both bytes were
    // written.
    const uint8_t bits[2] = {0xA0, 0x00};
    run_one(15, bits, &b, nullptr);
    const uint8_t want_bits[8] = {1, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(b.c[0], want_bits, 8), 0);
    uint8_t back[2] = {0x55, 0x55};
    run_one(16, nullptr, &b, back);
    EXPECT_EQ(back[0], 0xA0);
    EXPECT_EQ(back[1], 0x00);

    // The high half of the byte comes first as well, so 0x3C gives 3 and then 12.
    const uint8_t nib[8] = {0x3C};
    run_one(14, nib, &b, nullptr);
    EXPECT_EQ(b.c[0][0], 3);
    EXPECT_EQ(b.c[0][1], 12);

    // 0xE5 is 111 001 01 in binary, so fields of 3, 3 and 2 bits are 7, 1 and 1. Packing them
    // again has to restore the same byte.
    memset(b.c[0], 0xE5, 16);
    run_one(22, nullptr, &b, nullptr);  // unpack {3, 3, 2}
    EXPECT_EQ(b.c[0][0], 7);
    EXPECT_EQ(b.c[1][0], 1);
    EXPECT_EQ(b.c[2][0], 1);
    run_one(19, nullptr, &b, nullptr);  // pack {3, 3, 2}
    EXPECT_EQ(b.c[0][0], 0xE5);

    // Packed three components: 48 bytes consumed, x y z in order.
    uint8_t rgb[52];
    for (int i = 0; i < 52; i++)
        rgb[i] = uint8_t(i);
    const uint8_t *src = rgb;
    b.in[0] = src;
    run_one(9, rgb, &b, nullptr);
    for (int p = 0; p < 16; p++) {
        EXPECT_EQ(b.c[0][p], 3 * p);
        EXPECT_EQ(b.c[1][p], 3 * p + 1);
        EXPECT_EQ(b.c[2][p], 3 * p + 2);
    }
}

TEST(OpsX86Compile, SaturatingConversionsDropRedundantClamps)
{
    if (!have(NX_CPU_FLAG_AVX2))
        GTEST_SKIP() << "no avx2";
    // u8 -> f32, * k, clamp to 0..255, -> u8: the conversion saturates
    // below 0 always, above 255 only up to 32767 (the second pack reads
    // 16 bits as signed), so the upper clamp goes only while k * 255 stays
    // below that.
    const struct {
        // With k = 100 the largest value is 25500, below 32767, so both clamps can go and four
        // steps remain. With k = 200 it is 51000, which the signed second pack would turn into 0,
        // so the MIN stays and makes a fifth step.
        int k;
        int steps;  // read, convert and scale (one kernel), [min], convert, write, block end
    } cases[] = {{100, 4}, {200, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.k);
        const NXRational none = {0, 0}, zero = {0, 1}, top = {255, 1};
        ListPtr list = make_list({u8_rw(PXS_OP_READ, 1, false),
                                  op_convert(PXS_PIXEL_U8, PXS_PIXEL_F32),
                                  op_scale(PXS_PIXEL_F32, NXRational{c.k, 1}),
                                  op_q4(PXS_OP_MAX, PXS_PIXEL_F32, zero, none, none, none),
                                  op_q4(PXS_OP_MIN, PXS_PIXEL_F32, top, none, none, none),
                                  op_convert(PXS_PIXEL_F32, PXS_PIXEL_U8),
                                  u8_rw(PXS_OP_WRITE, 1, false)});
        // The compiler can drop a clamp only if it knows the range at that point. The bounds are
        // set on the source and carried through the ops.
        list->comps_src.min[0] = NXRational{0, 1};
        list->comps_src.max[0] = NXRational{255, 1};
        pxs_ops_update_ranges(list.get());
        Compiled x86, portable;
        compile_x86(list.get(), kAvx2, &x86);
        ASSERT_EQ(x86.ret, 0);
        EXPECT_EQ(static_cast<const PXOpChain *>(x86.comp.priv)->num_impl, c.steps);
        compile_portable(list.get(), &portable);
        ASSERT_EQ(portable.ret, 0);
        // Every byte value once.
        Planes in, want, got;
        // 256 values over lines of 128 pixels fill the two lines exactly.
        for (int i = 0; i < 256; i++)
            in.buf[0][(i / kW) * kStride + i % kW] = uint8_t(i);
        run(portable.comp.func, portable.comp.priv, portable.comp.block_size, in, want);
        {
            // The flags are in force for the run as well as for the compile, which had its own
            // scope inside compile_x86.
            check_dsp::ScopedCpuFlags cpu(kAvx2);
            run(x86.comp.func, x86.comp.priv, x86.comp.block_size, in, got);
        }
        for (int y = 0; y < kH; y++)
            EXPECT_EQ(memcmp(got.buf[0].data() + y * kStride, want.buf[0].data() + y * kStride,
                             kW),
                      0)
                << "line " << y;
    }

    // A float source has no known bound: the upper clamp must hold for
    // values from 2^31 (which the conversion turns into 0). Both clamps and
    // the conversion run as one kernel: read, that kernel, write, block end.
    const NXRational none = {0, 0}, zero = {0, 1}, top = {65535, 1};
    ListPtr list = make_list({op_rw(PXS_OP_READ, PXS_PIXEL_F32, 1, false),
                              op_q4(PXS_OP_MAX, PXS_PIXEL_F32, zero, none, none, none),
                              op_q4(PXS_OP_MIN, PXS_PIXEL_F32, top, none, none, none),
                              op_convert(PXS_PIXEL_F32, PXS_PIXEL_U16),
                              op_rw(PXS_OP_WRITE, PXS_PIXEL_U16, 1, false)});
    Compiled x86;
    compile_x86(list.get(), kAvx2, &x86);
    ASSERT_EQ(x86.ret, 0);
    EXPECT_EQ(static_cast<const PXOpChain *>(x86.comp.priv)->num_impl, 4);
    const float inf = std::numeric_limits<float>::infinity();
    // The nine values cover what a plain conversion gets wrong: fractions and large values above
    // the top, 3e9 past the signed 32-bit range, both infinities and NaN, which has to come out as
    // 0. 65535.5 is clamped to 65535 and 1234.7 is truncated.
    const float src[9] = {-5.0f, 0.5f, 1234.7f, 65535.5f, 70000.0f, 3e9f, inf, -inf, NAN};
    const uint16_t want[9] = {0, 0, 1234, 65535, 65535, 65535, 65535, 0, 0};
    // Nine samples do not fill a block. The rest of the input is the 0xA5 filling, whose results
    // are not looked at.
    Planes in, out;
    memcpy(in.buf[0].data(), src, sizeof(src));
    {
        check_dsp::ScopedCpuFlags cpu(kAvx2);
        run(x86.comp.func, x86.comp.priv, x86.comp.block_size, in, out);
    }
    uint16_t got[9];
    memcpy(got, out.buf[0].data(), sizeof(got));
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(got[i], want[i]) << src[i];
}

// ------------------------------------------------ whole lists, tight lines

namespace {


using ops_frames::Frame;

// stream_min: the destination size from which the pass marks it for
// non-temporal stores (-1 keeps the pass's own); returns the mark.
bool run_pass(PXCompiledOps comp, const PXOpList *list, const PXFormat &dst, const Frame &in,
              Frame &out, int64_t stream_min = -1)
{
    // Wraps the compiled ops in a pass as the frame path does. Setting up the frame decides about
    // partial blocks at the line ends and about streaming, and the slice then covers all lines at
    // once.
    PXOpPass p{};
    p.comp = comp;
    pxs_ops_pass_init(&p, list, &dst);
    // This has to come after pxs_ops_pass_init, which would otherwise overwrite it, and before the
    // frame setup, which compares the destination size with it. A value of 0 marks a destination
    // of whatever size.
    if (stream_min >= 0)
        p.stream_out_min = stream_min;
    const PXImage i = in.image(), o = out.image();
    pxs_ops_pass_setup_frame(&p, &o, &i);
    pxs_ops_pass_run_slice(&p, 0, in.h);
    return p.exec_base.stream_out;
}

using ops_frames::PairCase;

class OpsX86Lists : public ::testing::TestWithParam<PairCase> {};

// Alpha dropped from planar RGB: the list optimises to nothing and the
// frame entry copies the planes (the end-to-end suite checks that), so no
// back end has anything to compile.
bool plane_copy_pair(const PairCase &c)
{
    return c.src == NX_PIX_FMT_GBRAP && c.dst == NX_PIX_FMT_GBRP;
}

// The pairs with an op path minus the plane copies, which leave nothing to compile. The
// parameterised suite below is built from this list.
std::vector<PairCase> x86_list_pairs()
{
    std::vector<PairCase> v = ops_frames::op_path_pairs();
    std::erase_if(v, plane_copy_pair);
    return v;
}

}  // namespace

// Keeps the exclusion above honest: a pair is left out only because its optimised list really is a
// no-op. The final count of 1 fails if the pair disappears from the list of pairs or if the filter
// starts to match more.
TEST(OpsX86Lists, PlaneCopyPairsOptimiseToNothing)
{
    int seen = 0;
    for (const PairCase &c : ops_frames::op_path_pairs()) {
        if (!plane_copy_pair(c))
            continue;
        seen++;
        pxs_test::Ctx opts = pxs_test::make_ctx(c.src, c.dst);
        opts->flags = PXS_UNSTABLE;
        ops_frames::ListPtr list;
        ASSERT_GE(ops_frames::build_list(ops_frames::rec(c.src, 17, 3),
                                         ops_frames::rec(c.dst, 17, 3), opts.get(), &list),
                  0);
        ASSERT_GE(pxs_ops_optimize(list.get()), 0);
        pxs_ops_update_ranges(list.get());
        EXPECT_TRUE(pxs_ops_is_noop(list.get()));
    }
    EXPECT_EQ(seen, 1);
}

// Builds and optimises the list of a pair, converts a random frame with the portable back end, and
// expects the same bytes from the x86 back end at each level, once into tight lines and once into
// padded ones.
TEST_P(OpsX86Lists, EqualThePortableBackEndOnTightLines)
{
    const PairCase &c = GetParam();
    pxs_test::Ctx opts = pxs_test::make_ctx(c.src, c.dst);
    opts->dither = PXS_DITHER_AUTO;
    opts->flags = PXS_UNSTABLE;
    check_dsp::Rng rng;
    int compiled = 0;
    // Widths 1 and 15 do not fill a 16-pixel block, 17 leaves one pixel after it, and 1921 has
    // many blocks and a short end. The tail handling is therefore needed at each of them.
    for (int w : {1, 15, 17, 1921}) {
        const int h = 3;
        const PXFormat src = ops_frames::rec(c.src, w, h), dst = ops_frames::rec(c.dst, w, h);
        ops_frames::ListPtr list;
        const int ret = ops_frames::build_list(src, dst, opts.get(), &list);
        if (ret == -95)
            GTEST_SKIP() << "no op list for this pair";
        ASSERT_GE(ret, 0);
        ASSERT_GE(pxs_ops_optimize(list.get()), 0);
        pxs_ops_update_ranges(list.get());
        // A pair whose list does nothing belongs with the plane copies.
        ASSERT_FALSE(pxs_ops_is_noop(list.get())) << "the list optimises to nothing";

        Compiled portable;
        compile_portable(list.get(), &portable);
        if (portable.ret < 0)
            GTEST_SKIP() << "no portable compile";
        // An alignment of 1 gives lines without padding. A kernel that reads or writes past its
        // pixels would then reach into the next line, or past the plane on the last one.
        Frame in(c.src, w, h, 1), want(c.dst, w, h, 1);
        ops_frames::fill_random(in, rng.u32());
        run_pass(portable.comp, list.get(), dst, in, want);
        int line_bytes[4];
        // Bytes per line and plane, taken from the destination format, so the comparison leaves
        // padding out and works for packed and planar formats.
        nx_image_fill_linesizes(line_bytes, c.dst, w);

        for (const Mask &m : masks()) {
            SCOPED_TRACE(std::string(m.name) + ", width " + std::to_string(w));
            Compiled x86;
            compile_x86(list.get(), m.flags, &x86);
            // Declining a list at one level is allowed, since the portable back end takes over.
            // The pair counts as tested as soon as one level compiles it.
            if (x86.ret == -95)
                continue;
            ASSERT_EQ(x86.ret, 0);
            compiled++;
            Frame got(c.dst, w, h, 1);
            {
                check_dsp::ScopedCpuFlags cpu(m.flags);
                run_pass(x86.comp, list.get(), dst, in, got);
            }
            // Padded, aligned lines, written past the caches where the
            // back end can (planar destinations).
            Frame streamed(c.dst, w, h, 64);
            {
                check_dsp::ScopedCpuFlags cpu(m.flags);
                // Passing 0 as the size limit marks even the smallest frame for streaming. The
                // returned mark is checked because the comparison below would also succeed if the
                // pass had quietly used normal stores.
                ASSERT_TRUE(run_pass(x86.comp, list.get(), dst, in, streamed, 0));
            }
            // The loop ends at the first plane without data, so formats with fewer than four
            // planes need no separate count.
            for (int p = 0; p < 4 && got.data[p]; p++)
                for (int y = 0; y < h; y++) {
                    ASSERT_EQ(memcmp(got.data[p] + y * got.linesize[p],
                                     want.data[p] + y * want.linesize[p], line_bytes[p]),
                              0)
                        << "plane " << p << " line " << y;
                    ASSERT_EQ(memcmp(streamed.data[p] + y * streamed.linesize[p],
                                     want.data[p] + y * want.linesize[p], line_bytes[p]),
                              0)
                        << "streamed, plane " << p << " line " << y;
                }
        }
    }
    if (!compiled)
        GTEST_SKIP() << "no x86 compile for this pair";
}

// Only destinations of at least 16 MiB are marked: 1920x729 gbrpf32le is,
// 1920x728 is not (three planes of 7680-byte lines: 16,796,160 and
// 16,773,120 bytes).
TEST(OpsX86Lists, LargeDestinationsAreMarkedForStreaming)
{
    pxs_test::Ctx opts = pxs_test::make_ctx(NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRPF32LE);
    opts->flags = PXS_UNSTABLE;
    // The two heights are neighbours around the limit: 16 MiB are 16,777,216 bytes, which 728
    // lines miss and 729 lines pass.
    for (const int h : {728, 729}) {
        SCOPED_TRACE(h);
        const PXFormat src = ops_frames::rec(NX_PIX_FMT_GBRP, 1920, h),
                       dst = ops_frames::rec(NX_PIX_FMT_GBRPF32LE, 1920, h);
        ops_frames::ListPtr list;
        ASSERT_GE(ops_frames::build_list(src, dst, opts.get(), &list), 0);
        ASSERT_GE(pxs_ops_optimize(list.get()), 0);
        pxs_ops_update_ranges(list.get());
        Compiled portable;
        compile_portable(list.get(), &portable);
        ASSERT_EQ(portable.ret, 0);
        Frame in(NX_PIX_FMT_GBRP, 1920, h, 64), out(NX_PIX_FMT_GBRPF32LE, 1920, h, 64);
        // The sizes worked out above hold only if lines of 7680 bytes get no padding. 7680 is a
        // multiple of 64, and this check makes sure the frame agrees.
        ASSERT_EQ(out.linesize[0], 7680);
        EXPECT_EQ(run_pass(portable.comp, list.get(), dst, in, out), h == 729);
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, OpsX86Lists, ::testing::ValuesIn(x86_list_pairs()),
                         [](const ::testing::TestParamInfo<PairCase> &i) {
                             // Test names may contain only letters, digits and underscores, so
                             // anything else in a format name is replaced.
                             std::string s = std::string(nx_get_pix_fmt_name(i.param.src)) +
                                             "_to_" + nx_get_pix_fmt_name(i.param.dst);
                             for (char &ch : s)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return s;
                         });

// ------------------------------------- 16-bit, 32-bit and float kernels

namespace {

// Selects the 8-bit table whose block moves the given number of bytes per component. A block of 16
// pixels needs the 32-byte table for u16 and the 64-byte one for u32 and f32. Reading and writing
// are plain byte moves, so the element type does not matter.
const PXOpTable *u8_table_for_bytes(int bytes)
{
    switch (bytes) {
    case 16:
        return &pxs_ops_x86_u8_sse4_16;
    case 32:
        return &pxs_ops_x86_u8_avx2_32;
    default:
        return &pxs_ops_x86_u8_avx2_64;
    }
}

// Fills a plane with values of the type no larger than max.
void fill_typed(std::vector<uint8_t> &buf, PXPixelType t, double max, check_dsp::Rng &rng)
{
    // Steps through the buffer by element size and stops before an element that would not fit
    // whole.
    const int s = pxs_pixel_type_size(t);
    for (size_t i = 0; i + s <= buf.size(); i += s) {
        if (t == PXS_PIXEL_F32) {
            const float v = float(rng.uniform(0.0, max));
            memcpy(&buf[i], &v, 4);
        } else {
            // The arithmetic is in 64 bits because max + 1 is 2^32 for a full u32 range. Copying
            // the first s bytes of v takes its low part, as x86 stores the low byte first.
            const uint32_t v = uint32_t(rng.u64() % (uint64_t(max) + 1));
            memcpy(&buf[i], &v, size_t(s));
        }
    }
}

// Largest input for a type. Floats get 1.0, the nominal range of float samples, so integer
// conversions have to raise the limit themselves.
double type_max(PXPixelType t)
{
    switch (t) {
    case PXS_PIXEL_U8:
        return 255;
    case PXS_PIXEL_U16:
        return 65535;
    case PXS_PIXEL_U32:
        return 4294967295.0;
    default:
        return 1.0;
    }
}

// The counterpart of check_entry for the tables of 16-bit, 32-bit and float ops. It rebuilds an op
// for the entry, chooses inputs for which both back ends define the same result, and compares the
// components the entry produces.
void check_wide_entry(const PXOpTable &table, const PXOpTableEntry &e, check_dsp::Rng &rng)
{
    const int block = table.block_size;
    PXPixelType from = e.type, to = e.type;
    PXOp op = op_kind(e.kind, e.type);
    // Bit i says that plane i is compared. It starts from the components the entry uses, and the
    // branches below replace it where the outputs differ from the inputs.
    unsigned cmp = 0;
    for (int i = 0; i < 4; i++)
        cmp |= e.unused[i] ? 0 : 1u << i;
    double in_max[4];
    for (double &m : in_max)
        m = type_max(from);
    switch (e.kind) {
    case PXS_OP_READ:
    case PXS_OP_WRITE:
        op.rw = e.rw;
        cmp = (1u << e.rw.elems) - 1;
        break;
    case PXS_OP_PACK:
    case PXS_OP_UNPACK:
        op.pack = e.pack;
        if (e.kind == PXS_OP_PACK) {
            for (int i = 0; i < 4; i++)
                in_max[i] = e.pack.pattern[i] ? double((1u << e.pack.pattern[i]) - 1) : 0;
            cmp = 1;
        } else {
            cmp = e.pack.pattern[3] ? 15 : 7;
        }
        break;
    case PXS_OP_SCALE:
        // A flexible scale takes its factor from the step and is tried with random fractions. A
        // fixed one contains its factor and serves inputs of 0 and 1, hence the input limit of 1
        // and the single plane.
        op.c.q = e.flexible ? NXRational{rng.range(1, 300), rng.range(1, 100)} : e.scale_q;
        if (!e.flexible) {
            in_max[0] = 1;
            cmp = 1;
        }
        break;
    case PXS_OP_LSHIFT:
    case PXS_OP_RSHIFT:
        // A count of up to 15 is below the width of both element types, so the shift is defined in
        // either back end.
        op.c.u = uint32_t(rng.range(0, 15));
        break;
    case PXS_OP_MIN:
    case PXS_OP_MAX:
        // Bounds between 0 and 1 in hundredths lie inside the range of the float inputs, so some
        // pixels are clamped and others are not.
        for (int i = 0; i < 4; i++)
            op.c.q4[i] = NXRational{rng.range(0, 100), 100};
        break;
    case PXS_OP_CONVERT:
        op.convert = e.convert;
        to = e.convert.to;
        if (to == PXS_PIXEL_F32) {
            // exact integers
        } else if (from == PXS_PIXEL_F32) {
            // Inputs stay within the target type. Beyond it the x86 conversions saturate in their
            // own way, which NarrowingSaturates checks against written values and not against the
            // portable kernels.
            for (double &m : in_max)
                m = type_max(to);
        } else if (pxs_pixel_type_size(to) < pxs_pixel_type_size(from)) {
            for (double &m : in_max)
                m = type_max(to);
        }
        break;
    case PXS_OP_DITHER: {
        const int n = 1 << e.dither_size;
        // The list takes over this reference.
        NXRational *matrix = static_cast<NXRational *>(
            nx_refstruct_alloc_ext(sizeof(NXRational) * size_t(n) * size_t(n), 0, nullptr, nullptr));
        ASSERT_NE(matrix, nullptr);
        // Multiples of 1/256 are exact in float, so both back ends can give identical sums. The
        // single entry is 1/2 because the portable back end adds 1/2 for a 1 x 1 matrix whatever
        // it holds.
        for (int i = 0; i < n * n; i++)
            matrix[i] = e.dither_size ? NXRational{rng.range(0, 255), 256} : NXRational{1, 2};
        op.dither.matrix = matrix;
        op.dither.size_log2 = e.dither_size;
        // Offsets run from -1, which means no dither, to the last row, but not further than the
        // 16-bit byte offset allows. For 256 rows the limit is 8192 / 256 - 1 = 31 rows of 1024
        // bytes, or 31744.
        for (int i = 0; i < 4; i++)
            op.dither.y_offset[i] = int8_t(rng.range(-1, std::min(n - 1, 8192 / n - 1)));
        if (e.dither_size)
            cmp = 15;
        break;
    }
    case PXS_OP_LINEAR:
        op = op_linear();
        // Walks the 20 places of the matrix with bit / 5 as row and bit % 5 as column. Numerators
        // up to 200 over 64 are exact in float and at most 3.125 in size, with either sign.
        for (int bit = 0; bit < 20; bit++)
            if (e.linear_mask & (1u << bit))
                // Non-zero, so every input the entry reads stays in use.
                op.lin.m[bit / 5][bit % 5] =
                    NXRational{rng.range(1, 200) * (rng.u32() & 1 ? -1 : 1), 64};
        // The mask is computed from the coefficients and may come out smaller than the entry's,
        // since a random 64/64 on the diagonal equals the identity. The kernel still has to give
        // the right result for it.
        op.lin.mask = pxs_linear_mask(op.lin);
        cmp = 15;
        break;
    default:
        break;
    }

    const int s_in = pxs_pixel_type_size(from), s_out = pxs_pixel_type_size(to);
    // The read and write tables are chosen separately because a conversion changes the bytes per
    // block. From u16 to f32 at 16 pixels the read moves 32 bytes per plane and the write 64.
    const PXOpTable &rt = *u8_table_for_bytes(block * s_in);
    const PXOpTable &wt = *u8_table_for_bytes(block * s_out);
    ChainPtr chain(pxs_ops_chain_alloc());
    PXOpPriv zero{};
    if (e.kind != PXS_OP_READ) {
        ASSERT_EQ(pxs_ops_chain_append(chain.get(), rt.entries[3]->func, nullptr, &zero), 0);
    }
    PXOpPriv priv{};
    if (e.setup) {
        ASSERT_EQ(e.setup(&op, &priv), 0);
    }
    ASSERT_EQ(pxs_ops_chain_append(chain.get(), e.func, e.free, &priv), 0);
    if (e.kind != PXS_OP_WRITE) {
        ASSERT_EQ(pxs_ops_chain_append(chain.get(), wt.entries[7]->func, nullptr, &zero), 0);
    }
    ASSERT_EQ(pxs_ops_chain_append(chain.get(), kBlockEnd4, nullptr, &zero), 0);

    PXOp ops[3];
    int n = 0;
    if (e.kind != PXS_OP_READ)
        ops[n++] = op_rw(PXS_OP_READ, from, 4, false);
    ops[n++] = op;
    if (e.kind != PXS_OP_WRITE)
        ops[n++] = op_rw(PXS_OP_WRITE, to, 4, false);
    ListPtr list(pxs_ops_list_alloc());
    for (int i = 0; i < n; i++)
        ASSERT_EQ(pxs_ops_append(list.get(), &ops[i]), 0);
    pxs_ops_update_ranges(list.get());
    PXCompiledOps comp{};
    ASSERT_EQ(pxs_ops_c_compile(nullptr, list.get(), &comp), 0);

    Planes in, got, want;
    for (int p = 0; p < 4; p++)
        fill_typed(in.buf[p], from, in_max[p], rng);
    run(pxs_ops_x86_process4, chain.get(), block, in, got);
    run(comp.func, comp.priv, 32, in, want);
    comp.free(comp.priv);

    const bool packed_out = e.kind == PXS_OP_WRITE;
    const int line_bytes = packed_out ? kW * e.rw.elems * s_out : kW * s_out;
    // A write entry is judged by plane 0 over elems components per pixel. Other entries go through
    // the planar write, where the planes outside cmp may hold anything.
    for (int p = 0; p < 4; p++) {
        if (packed_out ? p > 0 : !(cmp & (1u << p)))
            continue;
        for (int y = 0; y < kH; y++)
            ASSERT_EQ(memcmp(&got.buf[p][size_t(y) * kStride], &want.buf[p][size_t(y) * kStride],
                             size_t(line_bytes)),
                      0)
                << "plane " << p << " line " << y;
    }
}

}  // namespace

TEST(OpsX86Kernels, WideTablesMatchThePortableKernels)
{
    if (!have(NX_CPU_FLAG_AVX2))
        GTEST_SKIP() << "no avx2";
    check_dsp::Rng rng;
    const PXOpTable *tables[] = {&pxs_ops_x86_u16_avx2_16, &pxs_ops_x86_u16_avx2_32,
                                 &pxs_ops_x86_u32_avx2_16};
    // The expected number of entries in each table, in the same order as the tables. It fails when
    // an entry is added or lost without this test noticing.
    const int sizes[] = {37, 37, 88};
    for (const Mask &m : masks()) {
        if (!(m.flags & NX_CPU_FLAG_AVX2))
            continue;
        check_dsp::ScopedCpuFlags cpu(m.flags);
        for (int t = 0; t < 3; t++) {
            int count = 0;
            for (const PXOpTableEntry *const *e = tables[t]->entries; *e; e++, count++) {
                SCOPED_TRACE(std::string(m.name) + ", table " + std::to_string(5 + t) +
                             ", entry " + std::to_string(count + 1));
                check_wide_entry(*tables[t], **e, rng);
                if (HasFatalFailure())
                    return;
            }
            EXPECT_EQ(count, sizes[t]);
        }
    }
}

// ------------------------------------------------ narrowing, dither, linear

namespace {

// Runs one wide-table entry on a block filled by the caller.
void run_entry(const PXOpTableEntry &e, const PXOp *op, PXX86Block *b, int bx = 0, int y = 0)
{
    // Takes the entry through its whole life: setup, one block, free. The block position and line
    // matter to entries whose result depends on them, such as the dither.
    PXOpPriv priv{};
    if (e.setup) {
        ASSERT_EQ(e.setup(op, &priv), 0);
    }
    b->bx = bx;
    b->y = y;
    // The kernel works on b->c in place, so the caller fills the components first and finds the
    // results in the same arrays.
    pxs_ops_x86_run_block_avx2(b, e.func, &priv);
    if (e.free)
        e.free(priv.ptr);
}

// The plain conversion entry that transforms exactly the components of
// comps (bit i: component i).
const PXOpTableEntry *find_convert(const PXOpTable &t, PXPixelType from, PXPixelType to,
                                   unsigned comps = 1)
{
    for (const PXOpTableEntry *const *e = t.entries; *e; e++) {
        // The table marks components an entry does not use, so the set is inverted here before it
        // is compared with the one asked for.
        unsigned used = 0;
        for (int i = 0; i < 4; i++)
            used |= (*e)->unused[i] ? 0 : 1u << i;
        if ((*e)->kind == PXS_OP_CONVERT && (*e)->type == from && (*e)->convert.to == to &&
            !(*e)->convert.expand && used == comps)
            return *e;
    }
    return nullptr;
}

}  // namespace

// Checks the narrowing conversions against written results, including inputs outside the target
// range where saturation and the signed packs decide the value.
TEST(OpsX86Kernels, NarrowingSaturates)
{
    if (!have(NX_CPU_FLAG_AVX2))
        GTEST_SKIP() << "no avx2";
    PXX86Block b{};
    const PXOpTableEntry *u16_u8 =
        find_convert(pxs_ops_x86_u16_avx2_16, PXS_PIXEL_U16, PXS_PIXEL_U8);
    ASSERT_NE(u16_u8, nullptr);
    // The pack reads its 16-bit inputs as signed. Up to 32767 they saturate to 255, while 32768
    // and 65535 count as negative and become 0. A list whose values can go that high therefore has
    // to keep its clamp.
    const uint16_t in16[6] = {255, 256, 32767, 32768, 65535, 7};
    const uint8_t want16[6] = {255, 255, 255, 0, 0, 7};
    memcpy(b.c[0], in16, sizeof(in16));
    run_entry(*u16_u8, nullptr, &b);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(b.c[0][i], want16[i]) << in16[i];

    const PXOpTableEntry *f_u8 = find_convert(pxs_ops_x86_u32_avx2_16, PXS_PIXEL_F32, PXS_PIXEL_U8);
    ASSERT_NE(f_u8, nullptr);
    const float inf = std::numeric_limits<float>::infinity();
    const float inf32[10] = {0.99f,  -0.5f,  -3.0f,        255.9f,        300.0f,
                             40000.f, NAN,   inf,          2147483648.0f, -inf};
    // 0.99 truncates to 0, and 255.9 and 300 end at 255. 40000 survives the first step to 16 bits
    // but is negative to the second one, so it gives 0. NaN, infinity and 2^31 do not fit a signed
    // 32-bit integer; the conversion turns them into the most negative one, which saturates to 0.
    const uint8_t want32[10] = {0, 0, 0, 255, 255, 0, 0, 0, 0, 0};
    memcpy(b.c[0], inf32, sizeof(inf32));
    run_entry(*f_u8, nullptr, &b);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(b.c[0][i], want32[i]) << inf32[i];

    const PXOpTableEntry *f_u16 =
        find_convert(pxs_ops_x86_u32_avx2_16, PXS_PIXEL_F32, PXS_PIXEL_U16);
    ASSERT_NE(f_u16, nullptr);
    // Going to u16 takes a single unsigned saturation, so 70000 gives 65535 here where the path to
    // u8 loses large values. NaN is 0 again.
    const float f16[3] = {70000.0f, 65535.5f, NAN};
    memcpy(b.c[0], f16, sizeof(f16));
    run_entry(*f_u16, nullptr, &b);
    uint16_t got[3];
    memcpy(got, b.c[0], sizeof(got));
    EXPECT_EQ(got[0], 65535);
    EXPECT_EQ(got[1], 65535);
    EXPECT_EQ(got[2], 0);
}

TEST(OpsX86Kernels, DitherColumnsFollowTheBlock)
{
    if (!have(NX_CPU_FLAG_AVX2))
        GTEST_SKIP() << "no avx2";
    const PXOpTable &t = pxs_ops_x86_u32_avx2_16;
    // The entry is looked up by kind and matrix size instead of by number, so it does not depend
    // on the order of the table.
    const PXOpTableEntry *entry = nullptr;
    for (const PXOpTableEntry *const *e = t.entries; *e; e++)
        if ((*e)->kind == PXS_OP_DITHER && (*e)->dither_size == 5)
            entry = *e;
    ASSERT_NE(entry, nullptr);
    NXRational m[32 * 32];
    for (int i = 0; i < 32 * 32; i++)
        m[i] = NXRational{i, 1};  // row * 32 + column
    PXOp op = op_kind(PXS_OP_DITHER, PXS_PIXEL_F32);
    op.dither.matrix = m;
    op.dither.size_log2 = 5;
    const int8_t off[4] = {0, 1, 31, -1};
    memcpy(op.dither.y_offset, off, 4);
    for (int bx : {1, 2}) {
        for (int y : {3, 35}) {
            // The components start at zero, so what comes back is the dither value itself.
            PXX86Block b{};
            run_entry(*entry, &op, &b, bx, y);
            for (int c = 0; c < 4; c++) {
                const float *v = reinterpret_cast<const float *>(b.c[c]);
                for (int p = 0; p < 16; p++) {
                    const int row = (y + off[c]) & 31, col = (16 * bx + p) & 31;
                    EXPECT_EQ(v[p], off[c] < 0 ? 0.0f : float(row * 32 + col))
                        << "bx " << bx << " y " << y << " c " << c << " p " << p;
                }
            }
        }
    }
}

TEST(OpsX86Kernels, LinearEntriesByMask)
{
    if (!have(NX_CPU_FLAG_AVX2))
        GTEST_SKIP() << "no avx2";
    check_dsp::ScopedCpuFlags cpu(kAvx2);
    const struct {
        // mask is what the op needs and want is the mask of the entry chosen for it. The entry
        // must cover the op but may be wider: 0x2, one coefficient of row 0, is served by 0x7,
        // three columns of that row, while 0x1041, the diagonal of three rows, has an entry of its
        // own.
        uint32_t mask;
        uint32_t want;
    } cases[] = {{0x40001, 0xc0011}, {0x10, 0x11}, {0x1041, 0x1041}, {0x2, 0x7}};
    for (const auto &c : cases) {
        PXOp op = op_linear();
        for (int bit = 0; bit < 20; bit++)
            if (c.mask & (1u << bit))
                op.lin.m[bit / 5][bit % 5] = NXRational{3, 2};
        op.lin.mask = pxs_linear_mask(op.lin);
        ASSERT_EQ(op.lin.mask, c.mask);
        ChainPtr chain(pxs_ops_chain_alloc());
        // The list borrows this array and owns nothing. The second, empty op makes sure that
        // something is left after the linear op, and -11 reports just that: progress was made and
        // more remains to be compiled.
        PXOp ops[2] = {op, PXOp{}};
        PXOpList rest{};
        rest.ops = ops;
        rest.num_ops = 2;
        ASSERT_EQ(pxs_ops_chain_compile(pxs_ops_x86_tables, PXS_OPS_X86_NB_TABLES, &rest, 16,
                                        chain.get()),
                  -11);
        const PXOpTableEntry *chosen = nullptr;
        for (const PXOpTableEntry *const *e = pxs_ops_x86_u32_avx2_16.entries; *e; e++)
            if ((*e)->func == chain->impl[0].cont)
                chosen = *e;
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->linear_mask, c.want) << std::hex << c.mask;
    }
}

// ------------------------------------- 8-bit kernels: registers and bounds

namespace {

// Pairs a table with the function that runs one block under the matching register set.
struct U8Table {
    const PXOpTable *t;
    void (*run)(PXX86Block *, PXOpKernel, const PXOpPriv *);
    bool avx2;
};

// The 8-bit tables this machine can run, each with its block entry.
std::vector<U8Table> u8_tables()
{
    std::vector<U8Table> v = {{&pxs_ops_x86_u8_sse4_16, pxs_ops_x86_run_block_sse4, false},
                              {&pxs_ops_x86_u8_sse4_32, pxs_ops_x86_run_block_sse4, false}};
    // The AVX2 tables join the list only where the CPU has AVX2, since their kernels would stop
    // the process with an illegal instruction elsewhere.
    if (have(NX_CPU_FLAG_AVX2)) {
        v.push_back({&pxs_ops_x86_u8_avx2_32, pxs_ops_x86_run_block_avx2, true});
        v.push_back({&pxs_ops_x86_u8_avx2_64, pxs_ops_x86_run_block_avx2, true});
    }
    return v;
}

// Bytes that end where a page the process may not touch begins.
class GuardedBytes {
public:
    // Maps two pages and locks the second one. The bytes are placed at the end of the first, so
    // the byte after the last one is already out of bounds and a read there faults at once. n must
    // not be larger than a page, or data() would point before the mapping.
    explicit GuardedBytes(size_t n) : n_(n)
    {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        map_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                    0);
        // A failed mapping becomes null, which data() passes on. Users have to check it before
        // they write.
        if (map_ == MAP_FAILED)
            map_ = nullptr;
        else
            mprotect(static_cast<uint8_t *>(map_) + page_, page_, PROT_NONE);
    }
    ~GuardedBytes()
    {
        if (map_)
            munmap(map_, 2 * page_);
    }
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;
    // Counts back from the page boundary, so the address is generally not aligned for vector
    // access.
    uint8_t *data() { return map_ ? static_cast<uint8_t *>(map_) + page_ - n_ : nullptr; }

private:
    size_t n_, page_ = 0;
    void *map_ = nullptr;
};

}  // namespace

// Packed three components: every block, not only the line's last, reads
// and writes exactly its 3 * B bytes (here the second block of a line, as
// the kernels find it from the line's plane pointer).
TEST(OpsX86U8Registers, PackedThreeStaysInsideEveryBlock)
{
    for (const U8Table &u : u8_tables()) {
        const int B = u.t->block_size;
        SCOPED_TRACE("block " + std::to_string(B) + (u.avx2 ? " avx2" : " sse4.1"));
        const PXOpTableEntry &rd = *u.t->entries[9], &wr = *u.t->entries[12];
        ASSERT_TRUE(rd.rw.packed && rd.rw.elems == 3 && rd.kind == PXS_OP_READ);
        ASSERT_TRUE(wr.rw.packed && wr.rw.elems == 3 && wr.kind == PXS_OP_WRITE);

        // Two blocks of three bytes per pixel. The second one ends at the locked page, so a load
        // that runs past its block faults instead of passing unnoticed.
        GuardedBytes src(size_t(6 * B));
        ASSERT_NE(src.data(), nullptr);
        for (int i = 0; i < 6 * B; i++)
            src.data()[i] = uint8_t(i * 7 + 1);
        PXX86Block b{};
        // The kernel works out the address from the plane pointer and the block index, so block 1
        // must start 3 * B bytes in. Component 3 gets a fill value because a three-component read
        // has to leave it alone.
        b.blk = 1;
        memset(b.c[3], 0x5C, sizeof(b.c[3]));
        b.in[0] = src.data();
        u.run(&b, rd.func, nullptr);
        const uint8_t *second = src.data() + 3 * B;
        for (int p = 0; p < B; p++)
            for (int c = 0; c < 3; c++)
                ASSERT_EQ(b.c[c][p], second[3 * p + c]) << "pixel " << p << " comp " << c;
        for (int p = 0; p < B; p++)
            ASSERT_EQ(b.c[3][p], 0x5C) << "w, pixel " << p;

        // The 16 spare bytes make an overrun of the store visible as a changed 0xA5 instead of a
        // write outside the vector.
        std::vector<uint8_t> dst(size_t(6 * B) + 16, 0xA5);
        for (int c = 0; c < 3; c++)
            for (int p = 0; p < B; p++)
                b.c[c][p] = uint8_t(31 * c + p);
        b.out[0] = dst.data();
        u.run(&b, wr.func, nullptr);
        // The write goes to block 1, so the first block has to be untouched. The checks after it
        // cover the written block and the spare bytes behind it.
        for (int i = 0; i < 3 * B; i++)
            ASSERT_EQ(dst[size_t(i)], 0xA5) << "first block, byte " << i;
        for (int p = 0; p < B; p++)
            for (int c = 0; c < 3; c++)
                ASSERT_EQ(dst[size_t(3 * B + 3 * p + c)], uint8_t(31 * c + p))
                    << "pixel " << p << " comp " << c;
        for (size_t i = size_t(6 * B); i < dst.size(); i++)
            ASSERT_EQ(dst[i], 0xA5) << "byte " << i;
    }
}

// What the portable twins cannot see: the components an entry leaves alone
// (reads of fewer components, the packed 3 read, unpacks, the scale, the
// clears) keep every byte of their registers.
TEST(OpsX86U8Registers, KernelsKeepWhatTheyDoNotTouch)
{
    const struct {
        int entry;
        // The mask follows from what an entry writes: entry 0 reads one component and keeps the
        // other three, 0xE, and entry 9 reads three and keeps the last, 0x8.
        unsigned kept;  // bit c: component c unchanged
    } cases[] = {
        {0, 0xE}, {1, 0xC}, {2, 0x8}, {8, 0xC},  {9, 0x8},  {14, 0xE}, {15, 0xE},
        {17, 0xE}, {21, 0x8}, {22, 0x8}, {23, 0x8}, {46, 0xE}, {48, 0x7}, {52, 0x7},
        {55, 0x9}, {57, 0xA},
    };
    std::vector<uint8_t> src(4 * 256);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = uint8_t(i * 13 + 5);
    for (const U8Table &u : u8_tables()) {
        const int B = u.t->block_size;
        for (const auto &c : cases) {
            SCOPED_TRACE("block " + std::to_string(B) + (u.avx2 ? " avx2" : " sse4.1") +
                         ", entry " + std::to_string(c.entry));
            const PXOpTableEntry &e = *u.t->entries[c.entry];
            PXOpPriv priv{};
            // Gives each component its own byte pattern, from 0x20202020 to 0x23232323, as the
            // constant for clears that take one from the step.
            for (int i = 0; i < 4; i++)
                priv.u32[i] = 0x01010101u * uint32_t(0x20 + i);
            PXX86Block b{};
            // Each component starts with its own values, component in the high half and position
            // within 16 bytes in the low half. A register that was swapped or shuffled by mistake
            // no longer matches: component 1 at pixel 3 must be 0x93.
            for (int comp = 0; comp < 4; comp++)
                for (int p = 0; p < 64; p++)
                    b.c[comp][p] = uint8_t(0x80 + 16 * comp + (p & 15));
            // The inputs are set for all four planes but the outputs stay null, so an entry added
            // to the list above must not be one that stores to memory.
            for (int i = 0; i < 4; i++)
                b.in[i] = src.data() + 256 * i;
            u.run(&b, e.func, e.setup ? &priv : nullptr);
            for (int comp = 0; comp < 4; comp++) {
                if (!(c.kept & (1u << comp)))
                    continue;
                for (int p = 0; p < B; p++)
                    ASSERT_EQ(b.c[comp][p], uint8_t(0x80 + 16 * comp + (p & 15)))
                        << "component " << comp << " pixel " << p;
            }
        }
    }
}

// ------------------------- wide kernels on registers: narrowed blocks passed on

// A conversion down to 16 bytes a component hands on only the low register
// halves (cleared above): a following AVX2 kernel at block 16 must find the
// bytes there, as the SSE4.1 kernels of the twin chains do.
TEST(OpsX86Kernels, NarrowedBlocksReachTheNextAvx2Kernel)
{
    if (!have(NX_CPU_FLAG_AVX2))
        GTEST_SKIP() << "no avx2";
    check_dsp::ScopedCpuFlags cpu(kAvx2);
    const struct {
        // The chains narrow to u8 and widen again at once, which puts the narrowed block directly
        // in front of another AVX2 kernel. The read and write tables follow the bytes per block:
        // 64 for f32 and 32 for u16 at 16 pixels.
        PXPixelType from, to;
        const PXOpTable *narrow_table, *widen_table, *read_table, *write_table;
    } cases[] = {
        // f32 -> u8 (table 7), u8 -> u16 (table 5)
        {PXS_PIXEL_F32, PXS_PIXEL_U16, &pxs_ops_x86_u32_avx2_16, &pxs_ops_x86_u16_avx2_16,
         &pxs_ops_x86_u8_avx2_64, &pxs_ops_x86_u8_avx2_32},
        // u16 -> u8 (table 5), u8 -> f32 (table 7)
        {PXS_PIXEL_U16, PXS_PIXEL_F32, &pxs_ops_x86_u16_avx2_16, &pxs_ops_x86_u32_avx2_16,
         &pxs_ops_x86_u8_avx2_32, &pxs_ops_x86_u8_avx2_64},
    };
    check_dsp::Rng rng;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(pxs_pixel_type_name(c.from)) + " -> u8 -> " +
                     pxs_pixel_type_name(c.to));
        // The mask 15 asks for the entries that convert all four components, so a high half lost
        // in any of the registers shows up.
        const PXOpTableEntry *narrow = find_convert(*c.narrow_table, c.from, PXS_PIXEL_U8, 15);
        const PXOpTableEntry *widen = find_convert(*c.widen_table, PXS_PIXEL_U8, c.to, 15);
        ASSERT_NE(narrow, nullptr);
        ASSERT_NE(widen, nullptr);
        ChainPtr chain(pxs_ops_chain_alloc());
        PXOpPriv zero{};
        for (PXOpKernel k : {c.read_table->entries[3]->func, narrow->func, widen->func,
                             c.write_table->entries[7]->func, kBlockEnd4})
            ASSERT_EQ(pxs_ops_chain_append(chain.get(), k, nullptr, &zero), 0);

        // Values past 255 saturate on the way down.
        auto at = [](int i, PXPixelType t) {
            return size_t(i / kW) * kStride + size_t(i % kW) * size_t(pxs_pixel_type_size(t));
        };
        Planes in, got;
        std::vector<uint16_t> want[4];
        for (int p = 0; p < 4; p++) {
            for (int i = 0; i < kW * kH; i++) {
                uint8_t *d = &in.buf[p][at(i, c.from)];
                if (c.from == PXS_PIXEL_F32) {
                    const float f = float(rng.uniform(0.0, 300.0));
                    memcpy(d, &f, 4);
                    // The conversion truncates and saturates at 255, so 254.7 is expected as 254
                    // and 290 as 255.
                    want[p].push_back(uint16_t(std::min(f, 255.0f)));
                } else {
                    // Values stay below 400, well under the 32768 from which the signed pack would
                    // return 0, so the expected result is a simple minimum.
                    const uint16_t u = uint16_t(rng.u32() % 400);
                    memcpy(d, &u, 2);
                    want[p].push_back(std::min<uint16_t>(u, 255));
                }
            }
        }
        run(pxs_ops_x86_process4, chain.get(), 16, in, got);
        for (int p = 0; p < 4; p++) {
            for (int i = 0; i < kW * kH; i++) {
                const uint8_t *d = &got.buf[p][at(i, c.to)];
                // Both types are copied from the same position and the one belonging to the case
                // is used. For u16 the four-byte copy also reads the next pixel, which the spare
                // bytes of the plane allow.
                float f;
                uint16_t u;
                memcpy(&f, d, 4);
                memcpy(&u, d, 2);
                const double v = c.to == PXS_PIXEL_F32 ? double(f) : double(u);
                ASSERT_EQ(v, double(want[p][size_t(i)])) << "plane " << p << " pixel " << i;
            }
        }
    }
}

// ----------------------- 16-bit to 8-bit float runs as one rounding shift

namespace {

// One run of steps between CONVERT u16 -> f32 and CONVERT f32 -> u8 (den 0
// leaves a step out).
struct NarrowCase {
    const char *name;
    NXRational scale;
    NXRational dither;  // a 1 x 1 matrix holding this
    bool dither_first;  // the dither before the scale
    NXRational offset;  // a LINEAR adding this to x, y and z, after the scale
    NXRational floor;   // MAX
    NXRational top;     // MIN
    bool fused;         // takes the rounding-shift kernel
    int elems = 3;      // planes read and written
};

constexpr NXRational kNone = {0, 0};

// The op is returned with the only reference to its matrix, which passes to the list it is
// appended to.
PXOp one_by_one_dither(NXRational v)
{
    PXOp op = op_kind(PXS_OP_DITHER, PXS_PIXEL_F32);
    auto *m = static_cast<NXRational *>(
        nx_refstruct_alloc_ext(sizeof(NXRational), 0, nullptr, nullptr));
    if (m)
        m[0] = v;
    op.dither.matrix = m;
    op.dither.size_log2 = 0;
    return op;
}

// Planes of u16 read, the run, planes of u8 written; the source spans all
// 16-bit values.
ListPtr narrow_list(const NarrowCase &c)
{
    // Builds the ops in the order the kernels are expected to find them: convert, dither or scale
    // in either order, offset, MAX, MIN, convert back. Small deviations from that pattern are what
    // the cases differ in.
    std::vector<PXOp> ops = {op_rw(PXS_OP_READ, PXS_PIXEL_U16, c.elems, false),
                             op_convert(PXS_PIXEL_U16, PXS_PIXEL_F32)};
    if (c.dither.den && c.dither_first)
        ops.push_back(one_by_one_dither(c.dither));
    ops.push_back(op_scale(PXS_PIXEL_F32, c.scale));
    if (c.dither.den && !c.dither_first)
        ops.push_back(one_by_one_dither(c.dither));
    if (c.offset.den) {
        PXOp lin = op_linear();
        for (int r = 0; r < c.elems; r++)
            lin.lin.m[r][4] = c.offset;
        // op_linear starts as the identity, so the mask must be computed again after the offsets
        // are set; otherwise the op would claim to do nothing.
        lin.lin.mask = pxs_linear_mask(lin.lin);
        ops.push_back(lin);
    }
    // Bounds the components that exist and leaves the others at 0/0, so the clamp covers just the
    // planes being read.
    auto bound = [&](PXOpKind kind, NXRational q) {
        NXRational b[4] = {kNone, kNone, kNone, kNone};
        for (int i = 0; i < c.elems; i++)
            b[i] = q;
        ops.push_back(op_q4(kind, PXS_PIXEL_F32, b[0], b[1], b[2], b[3]));
    };
    if (c.floor.den)
        bound(PXS_OP_MAX, c.floor);
    if (c.top.den)
        bound(PXS_OP_MIN, c.top);
    ops.push_back(op_convert(PXS_PIXEL_F32, PXS_PIXEL_U8));
    ops.push_back(op_rw(PXS_OP_WRITE, PXS_PIXEL_U8, c.elems, false));
    return make_list(ops, NXRational{65535, 1});
}

// Searches the chain for one of the rounding-shift kernels by address. Empty places in the set are
// null and must not match a step without a kernel.
bool takes_round_narrow(const PXCompiledOps &comp)
{
    const PXOpChain *chain = static_cast<const PXOpChain *>(comp.priv);
    for (int i = 0; i < chain->num_impl; i++) {
        for (PXOpKernel k : pxs_ops_x86_round_narrow_avx2) {
            if (k && chain->impl[i].cont == k)
                return true;
        }
    }
    return false;
}

// Every 16-bit value once in each of four planes, each plane in another
// order; 256 lines of 256 pixels.
constexpr int kNarrowW = 256;
// Input lines hold two bytes a pixel and output lines one, each with 64 bytes of padding, so
// mixing up the strides breaks the comparison.
constexpr int kNarrowInStride = 2 * kNarrowW + 64, kNarrowOutStride = kNarrowW + 64;

struct NarrowPlanes {
    std::vector<uint8_t> in[4], out[4];
    NarrowPlanes()
    {
        // The multipliers are odd, and multiplying by an odd number is a one-to-one mapping modulo
        // 65536. Each plane therefore holds every 16-bit value exactly once, and 65535 acts as -1
        // and runs through them downwards.
        static const uint32_t mul[4] = {1, 65535, 40503, 7919};
        for (int p = 0; p < 4; p++) {
            in[p].assign(size_t(kNarrowInStride) * kNarrowW, 0);
            out[p].assign(size_t(kNarrowOutStride) * kNarrowW, 0xA5);
            for (uint32_t i = 0; i < 65536; i++) {
                const uint16_t u = uint16_t(i * mul[p] + uint32_t(p) * 12345u);
                memcpy(&in[p][(i / kNarrowW) * kNarrowInStride + (i % kNarrowW) * 2], &u, 2);
            }
        }
    }
    void run(const PXCompiledOps &comp)
    {
        run_planes(comp, in, out, kNarrowInStride, kNarrowOutStride, kNarrowW, kNarrowW);
    }
};

}  // namespace

TEST(OpsX86RoundNarrow, EveryU16ValueAsThePortableBackEnd)
{
    const NXRational half = {1, 2}, top = {255, 1}, zero = {0, 1};
    // The fused kernel stands for (v + half) >> n with saturation at 255. It fits a scale of 1/2
    // to 1/256, an optional 1/2 added after the scale, and a MIN of 255, which may be missing when
    // nothing can exceed it: 65535 / 256 is still 255 after truncation. A MAX of 0 changes
    // nothing. Another factor, rounding before the scale, or other bounds must keep the separate
    // steps.
    const NarrowCase cases[] = {
        {"1/256, + 1/2, min 255", {1, 256}, half, false, kNone, kNone, top, true},
        {"1/2, + 1/2, min 255", {1, 2}, half, false, kNone, kNone, top, true},
        {"1/16, min 255", {1, 16}, kNone, false, kNone, kNone, top, true},
        {"1/8, + 1/2, max 0, min 255", {1, 8}, half, false, kNone, zero, top, true},
        {"1/256 alone: nothing past 255", {1, 256}, kNone, false, kNone, kNone, kNone, true},
        {"1/512: past the shifts", {1, 512}, half, false, kNone, kNone, top, false},
        {"1/257", {1, 257}, half, false, kNone, kNone, top, false},
        {"+ 1/2 before the scale", {1, 256}, half, true, kNone, kNone, top, false},
        {"+ 1/4 as an offset", {1, 256}, kNone, false, {1, 4}, kNone, top, false},
        {"max 1", {1, 256}, half, false, kNone, {1, 1}, top, false},
        {"min 254", {1, 256}, half, false, kNone, kNone, {254, 1}, false},
        {"1 x 1 matrix of 1/4", {1, 256}, {1, 4}, false, kNone, kNone, top, false},
        {"one plane: 1/256, + 1/2, min 255", {1, 256}, half, false, kNone, kNone, top, true, 1},
        {"four planes: 1/64, + 1/2, min 255", {1, 64}, half, false, kNone, kNone, top, true, 4},
    };
    for (const NarrowCase &c : cases) {
        SCOPED_TRACE(c.name);
        ListPtr list = narrow_list(c);
        ASSERT_TRUE(list);
        Compiled portable;
        compile_portable(list.get(), &portable);
        ASSERT_EQ(portable.ret, 0);
        NarrowPlanes want;
        want.run(portable.comp);
        int compiled = 0;
        for (const Mask &m : masks()) {
            SCOPED_TRACE(m.name);
            Compiled x86;
            compile_x86(list.get(), m.flags, &x86);
            if (x86.ret == -95 && !(m.flags & NX_CPU_FLAG_AVX2))
                continue;  // 16-bit and float kernels need AVX2
            ASSERT_EQ(x86.ret, 0);
            compiled++;
            EXPECT_EQ(takes_round_narrow(x86.comp), c.fused);
            // The block size shows the choice as well. The fused kernel keeps 16-bit values, 32 of
            // which take 64 bytes, while the steps through float have room for 16 values of 4
            // bytes.
            EXPECT_EQ(x86.comp.block_size, c.fused ? 32 : 16);
            // A 1 x 1 matrix of another value than 1/2 adds its value on
            // x86 but 1/2 in the portable back end: only the choice counts.
            if (c.dither.den && !(c.dither.num == 1 && c.dither.den == 2))
                continue;
            NarrowPlanes got;
            {
                check_dsp::ScopedCpuFlags cpu(m.flags);
                got.run(x86.comp);
            }
            for (int p = 0; p < c.elems; p++)
                for (int y = 0; y < kNarrowW; y++)
                    ASSERT_EQ(memcmp(got.out[p].data() + y * kNarrowOutStride,
                                     want.out[p].data() + y * kNarrowOutStride, kNarrowW),
                              0)
                        << "plane " << p << " line " << y;
        }
        // On a machine with AVX2 at least one level has to compile the list. Without this check
        // the loop could decline each time and the test would still pass.
        if (!compiled && have(NX_CPU_FLAG_AVX2))
            ADD_FAILURE() << "no x86 compile";
    }
}

TEST(OpsX86RoundNarrow, UnclampedRunPastTheTopStaysFloat)
{
    if (!have(NX_CPU_FLAG_AVX2))
        GTEST_SKIP() << "no avx2";
    // (65535 + 128) >> 8 is 256: without a MIN the conversion alone decides
    // what such values give, so the run is not a saturated shift.
    const NarrowCase c = {"1/256, + 1/2", {1, 256}, {1, 2}, false, kNone, kNone, kNone, false};
    // The list has the same scale and rounding as the first fused case and lacks only the MIN, so
    // the refusal can come from nothing else.
    ListPtr list = narrow_list(c);
    ASSERT_TRUE(list);
    Compiled x86;
    compile_x86(list.get(), kAvx2, &x86);
    ASSERT_EQ(x86.ret, 0);
    EXPECT_FALSE(takes_round_narrow(x86.comp));
    EXPECT_EQ(x86.comp.block_size, 16);
}

TEST(OpsX86RoundNarrow, Yuv444p16ToYuv444pOnTightLines)
{
    // The pair as the same-size comparisons run it: no dither, accurate
    // rounding, so its list ends in the run the kernel replaces.
    const NXPixelFormat s = NX_PIX_FMT_YUV444P16LE, d = NX_PIX_FMT_YUV444P;
    pxs_test::Ctx opts = pxs_test::make_ctx(s, d);
    opts->flags = PXS_UNSTABLE | PXS_ACCURATE_RND;
    opts->dither = PXS_DITHER_NONE;
    check_dsp::Rng rng;
    // 31 and 33 stand on either side of the 32-pixel block of the fused kernel, in addition to the
    // widths around 16. Each of them needs the handling of partial blocks.
    for (int w : {1, 15, 17, 31, 33, 1921}) {
        const int h = 3;
        const PXFormat src = ops_frames::rec(s, w, h), dst = ops_frames::rec(d, w, h);
        ops_frames::ListPtr list;
        ASSERT_GE(ops_frames::build_list(src, dst, opts.get(), &list), 0);
        ASSERT_GE(pxs_ops_optimize(list.get()), 0);
        pxs_ops_update_ranges(list.get());
        Compiled portable;
        compile_portable(list.get(), &portable);
        ASSERT_EQ(portable.ret, 0);
        Frame in(s, w, h, 1), want(d, w, h, 1);
        ops_frames::fill_random(in, rng.u32());
        run_pass(portable.comp, list.get(), dst, in, want);
        for (const Mask &m : masks()) {
            SCOPED_TRACE(std::string(m.name) + ", width " + std::to_string(w));
            Compiled x86;
            compile_x86(list.get(), m.flags, &x86);
            if (x86.ret == -95 && !(m.flags & NX_CPU_FLAG_AVX2))
                continue;
            ASSERT_EQ(x86.ret, 0);
            // The list comes from the format pair here and is not written by hand, so this checks
            // that the real conversion reaches the fused kernel.
            EXPECT_TRUE(takes_round_narrow(x86.comp));
            Frame got(d, w, h, 1);
            {
                check_dsp::ScopedCpuFlags cpu(m.flags);
                run_pass(x86.comp, list.get(), dst, in, got);
            }
            for (int p = 0; p < 3; p++)
                for (int y = 0; y < h; y++)
                    ASSERT_EQ(memcmp(got.data[p] + y * got.linesize[p],
                                     want.data[p] + y * want.linesize[p], size_t(w)),
                              0)
                        << "plane " << p << " line " << y;
        }
    }
}

// ------------------------------------- process routines: block ranges and runs

// The block-end step starts the next block of a run itself: every block of
// the range runs exactly once, with its own index (the dither column) and
// line, whatever the range's start, length and runs; nothing outside the
// range is touched.
TEST(OpsX86Process, EveryBlockOfTheRangeOnceWithItsIndex)
{
    if (!have(NX_CPU_FLAG_AVX2))
        GTEST_SKIP() << "no avx2";
    // 70 blocks of 16 pixels give lines of 1120 pixels, long enough for several runs of blocks in
    // one line.
    constexpr int kBlocks = 70, kLines = 3, kLineW = kBlocks * 16;
    NXRational *matrix = static_cast<NXRational *>(
        nx_refstruct_alloc_ext(sizeof(NXRational) * 32 * 32, 0, nullptr, nullptr));
    ASSERT_NE(matrix, nullptr);
    for (int i = 0; i < 32 * 32; i++)
        matrix[i] = NXRational{i, 1};  // row * 32 + column: two blocks a row
    PXOp dither = op_kind(PXS_OP_DITHER, PXS_PIXEL_F32);
    dither.dither.matrix = matrix;  // the list takes over this reference
    dither.dither.size_log2 = 5;
    const int8_t off[4] = {5, -1, -1, -1};
    memcpy(dither.dither.y_offset, off, 4);
    ListPtr list = make_list({op_rw(PXS_OP_READ, PXS_PIXEL_F32, 1, false), dither,
                              op_rw(PXS_OP_WRITE, PXS_PIXEL_F32, 1, false)});
    ASSERT_NE(list, nullptr);
    Compiled x86;
    compile_x86(list.get(), kAvx2, &x86);
    ASSERT_EQ(x86.ret, 0);
    ASSERT_EQ(x86.comp.block_size, 16);

    std::vector<float> in(size_t(kLineW) * kLines);
    // Neighbouring inputs differ by 1000 and the dither adds at most 1023. The largest sum, about
    // 3.36 million, is below 2^24, so the float results are exact and can be compared with
    // equality.
    for (size_t i = 0; i < in.size(); i++)
        in[i] = float(1000 * i);
    const struct {
        // The ranges vary the start and the length on their own: one block, 16, 17, 32 and 37
        // blocks, starts at 3, 5 and 16, the last block alone, and the full line. The last two are
        // empty, one in blocks and one in lines.
        int bx_start, bx_end, y_start, y_end;
    } ranges[] = {{0, 1, 0, 1},   {0, 16, 0, 3},  {0, 17, 1, 3},  {3, 40, 0, 2},
                  {5, 37, 2, 3},  {16, 33, 0, 3}, {69, 70, 0, 3}, {0, 70, 0, 3},
                  {7, 7, 0, 3},   {0, 70, 2, 2}};
    for (const auto &r : ranges) {
        SCOPED_TRACE("blocks " + std::to_string(r.bx_start) + ".." + std::to_string(r.bx_end) +
                     ", lines " + std::to_string(r.y_start) + ".." + std::to_string(r.y_end));
        std::vector<float> out(in.size(), -1.0f);
        PXOpExec exec{};
        // The plane pointers go to the first pixel of the range and not to the start of the plane,
        // while the block and line numbers are still passed as absolute positions. The kernel
        // needs those numbers for the dither and must not add them to the pointers again.
        const size_t first = size_t(r.y_start) * kLineW + size_t(r.bx_start) * 16;
        exec.in[0] = reinterpret_cast<const uint8_t *>(in.data() + first);
        exec.out[0] = reinterpret_cast<uint8_t *>(out.data() + first);
        exec.in_stride[0] = exec.out_stride[0] = int64_t(kLineW * sizeof(float));
        {
            check_dsp::ScopedCpuFlags cpu(kAvx2);
            x86.comp.func(&exec, x86.comp.priv, r.bx_start, r.y_start, r.bx_end, r.y_end);
        }
        for (int y = 0; y < kLines; y++) {
            for (int x = 0; x < kLineW; x++) {
                const size_t i = size_t(y) * kLineW + size_t(x);
                const bool inside = y >= r.y_start && y < r.y_end && x >= 16 * r.bx_start &&
                                    x < 16 * r.bx_end;
                const float want =
                    inside ? in[i] + float(((y + off[0]) & 31) * 32 + (x & 31)) : -1.0f;
                ASSERT_EQ(out[i], want) << "line " << y << " pixel " << x;
            }
        }
    }
}

// ------------------------------------------------ float runs as one kernel

namespace {

// Takes the set by reference to its full array type, so the two rows of four are walked without
// passing sizes. Null places in the set are skipped.
bool takes_kernel_of(const PXCompiledOps &comp, const PXOpKernel (&set)[2][4])
{
    const PXOpChain *chain = static_cast<const PXOpChain *>(comp.priv);
    for (int i = 0; i < chain->num_impl; i++)
        for (const auto &row : set)
            for (PXOpKernel k : row)
                if (k && chain->impl[i].cont == k)
                    return true;
    return false;
}

// A run of float steps from a float read to a u16 write (den 0 leaves a
// step out); the clamps in the order given, bounds per component.
struct FloatOutCase {
    const char *name;
    NXRational scale;
    NXRational dither;  // a 1 x 1 matrix holding this
    bool min_first;
    NXRational floor[3];  // MAX
    NXRational top[3];    // MIN
    bool fused;
    int steps = 4;  // the chain's: read, the fused run, write, block end
};

// Whether a clamp is present is decided by component 0 alone, so a case that bounds another
// component has to bound component 0 as well. min_first matters only when both clamps are there.
ListPtr float_out_list(const FloatOutCase &c)
{
    std::vector<PXOp> ops = {op_rw(PXS_OP_READ, PXS_PIXEL_F32, 3, false)};
    if (c.scale.den)
        ops.push_back(op_scale(PXS_PIXEL_F32, c.scale));
    if (c.dither.den)
        ops.push_back(one_by_one_dither(c.dither));
    const PXOp mx = op_q4(PXS_OP_MAX, PXS_PIXEL_F32, c.floor[0], c.floor[1], c.floor[2], kNone);
    const PXOp mn = op_q4(PXS_OP_MIN, PXS_PIXEL_F32, c.top[0], c.top[1], c.top[2], kNone);
    if (c.floor[0].den && c.top[0].den) {
        ops.push_back(c.min_first ? mn : mx);
        ops.push_back(c.min_first ? mx : mn);
    } else if (c.floor[0].den) {
        ops.push_back(mx);
    } else if (c.top[0].den) {
        ops.push_back(mn);
    }
    ops.push_back(op_convert(PXS_PIXEL_F32, PXS_PIXEL_U16));
    ops.push_back(op_rw(PXS_OP_WRITE, PXS_PIXEL_U16, 3, false));
    // What float planes claim; the samples go past it.
    return make_list(ops, NXRational{1, 1});
}

// Values where clamping, truncation and the conversion to integer can go wrong: both zeros, the
// neighbours of 1/2 and 1, a denormal, values just past 65535 and past the signed 32-bit range,
// the infinities and NaN.
const float kEdges[] = {-5.0f,       -0.5f,      0.0f,      -0.0f,    0.49999997f, 0.5f,
                        1.0f,        1.0000001f, 65535.5f,  70000.0f, 3e9f,        -3e9f,
                        2147483648.0f, 1e-40f,   std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::quiet_NaN(), 7.7e-6f, 0.999999f, 254.5f};

// Plane p holds the edge values, each also divided by 65535 (the scaled
// lists meet them after the scale), in a rotation of its own; 3 lines.
constexpr int kEdgeW = 2 * int(sizeof(kEdges) / sizeof(kEdges[0])) + 3, kEdgeH = 3;

struct EdgePlanes {
    std::vector<uint8_t> in[3], out[3];
    EdgePlanes()
    {
        for (int p = 0; p < 3; p++) {
            in[p].assign(size_t(kEdgeW) * 4 * kEdgeH, 0);
            out[p].assign(size_t(kEdgeW) * 2 * kEdgeH, 0xA5);
            const int n = int(sizeof(kEdges) / sizeof(kEdges[0]));
            for (int y = 0; y < kEdgeH; y++)
                for (int x = 0; x < kEdgeW; x++) {
                    const int e = (x / 2 + 5 * p + 3 * y) % n;
                    const float v = x % 2 ? kEdges[e] / 65535.0f : kEdges[e];
                    memcpy(&in[p][(size_t(y) * kEdgeW + size_t(x)) * 4], &v, 4);
                }
        }
    }
    // Whole blocks only, the tail as the pass would leave it.
    void run(const PXCompiledOps &comp)
    {
        // A line is 43 pixels wide, so whole blocks end after 32. The other 11 keep the 0xA5 fill
        // in the portable and the x86 output alike, which lets the test compare complete vectors.
        run_planes(comp, in, out, kEdgeW * 4, kEdgeW * 2, kEdgeW, kEdgeH);
    }
};

}  // namespace

TEST(OpsX86FloatRuns, ClampedRunsToU16AsThePortableBackEnd)
{
    const NXRational s = {65535, 1}, half = {1, 2}, z = {0, 1}, t = {65535, 1};
    // Fusing needs both clamps, and the value left after them must fit a u16. A floor of -1/2 is
    // fine because it truncates to 0, but -1, a top of 65536, or a floor of 70000 applied last let
    // other values through. With the floor at 300 and the top at 200 the later MIN decides and
    // gives 200, which still fits. The matrix of 1/4 keeps scale and dither as kernels of their
    // own and makes six steps.
    const FloatOutCase cases[] = {
        {"x65535, + 1/2, max 0, min 65535", s, half, false, {z, z, z}, {t, t, t}, true},
        {"min first", s, half, true, {z, z, z}, {t, t, t}, true},
        {"no scale, no dither", kNone, kNone, false, {z, z, z}, {t, t, t}, true},
        {"scale, no dither", s, kNone, false, {z, z, z}, {t, t, t}, true},
        {"bounds per component",
         s,
         half,
         false,
         {{-1, 2}, {16, 1}, z},
         {{1000, 1}, {60000, 1}, {65535, 2}},
         true},
        {"max above min", s, half, false, {{300, 1}, z, z}, {{200, 1}, t, t}, true},
        {"max -1 lets -1 through", s, half, false, {{-1, 1}, z, z}, {t, t, t}, false},
        {"min 65536 lets 65536 through", s, half, false, {z, z, z}, {{65536, 1}, t, t}, false},
        {"min first, max 70000", s, half, true, {{70000, 1}, z, z}, {t, t, t}, false},
        {"only a max", s, half, false, {z, z, z}, {kNone, kNone, kNone}, false},
        {"only a min", s, half, false, {kNone, kNone, kNone}, {t, t, t}, false},
        // Only the clamps and the conversion fuse: scale and dither stay apart.
        {"1 x 1 matrix of 1/4", s, {1, 4}, false, {z, z, z}, {t, t, t}, true, 6},
    };
    for (const FloatOutCase &c : cases) {
        SCOPED_TRACE(c.name);
        ListPtr list = float_out_list(c);
        ASSERT_TRUE(list);
        Compiled portable;
        compile_portable(list.get(), &portable);
        ASSERT_EQ(portable.ret, 0);
        EdgePlanes want;
        want.run(portable.comp);
        for (const Mask &m : masks()) {
            SCOPED_TRACE(m.name);
            Compiled x86;
            compile_x86(list.get(), m.flags, &x86);
            // At the sse4.1 level the list has to be declined, not merely may be, because its
            // steps work on floats.
            if (!(m.flags & NX_CPU_FLAG_AVX2)) {
                EXPECT_EQ(x86.ret, -95);  // float kernels need AVX2
                continue;
            }
            ASSERT_EQ(x86.ret, 0);
            EXPECT_EQ(takes_kernel_of(x86.comp, pxs_ops_x86_float_out_avx2), c.fused);
            // Unfused, a conversion past the clamps saturates on x86 where
            // the portable one keeps low bits; a 1 x 1 matrix of another
            // value than 1/2 adds its value on x86, 1/2 in the portable
            // back end: only the choice counts there.
            if (!c.fused)
                continue;
            EXPECT_EQ(static_cast<const PXOpChain *>(x86.comp.priv)->num_impl, c.steps);
            if (c.dither.den && !(c.dither.num == 1 && c.dither.den == 2))
                continue;
            EXPECT_EQ(x86.comp.block_size, 16);
            EdgePlanes got;
            {
                check_dsp::ScopedCpuFlags cpu(m.flags);
                got.run(x86.comp);
            }
            for (int p = 0; p < 3; p++)
                EXPECT_EQ(got.out[p], want.out[p]) << "plane " << p;
        }
    }
}

TEST(OpsX86FloatRuns, IntegerToScaledFloatAsThePortableBackEnd)
{
    using Kernels = const PXOpKernel(*)[2][4];
    // Two sets of kernels: one does the read, the conversion and the scale together, the other
    // does the conversion and the scale after a separate read.
    const Kernels with_read = &pxs_ops_x86_read_float_in_avx2,
                  alone = &pxs_ops_x86_float_in_avx2;
    struct Case {
        const char *name;
        PXPixelType from;
        int planes;  // of the read; 0: packed, three components
        NXRational scale;
        bool then_max;  // a MAX instead of the SCALE
        bool swizzle;   // SWIZZLE {2 1 0 3} between the read and the conversion
        Kernels fused;  // the set the chain takes its kernel from; null: none
    };
    // The combined read is expected for one, three and four planes. Two planes, packed input or a
    // swizzle between read and conversion still fuse the conversion with the scale. A MAX in place
    // of the scale matches neither set.
    const Case cases[] = {
        {"u8 x 1/255", PXS_PIXEL_U8, 3, {1, 255}, false, false, with_read},
        {"u8 x 3/7", PXS_PIXEL_U8, 3, {3, 7}, false, false, with_read},
        {"u16 x 1/65535", PXS_PIXEL_U16, 3, {1, 65535}, false, false, with_read},
        {"u8, one plane", PXS_PIXEL_U8, 1, {1, 255}, false, false, with_read},
        {"u16, four planes", PXS_PIXEL_U16, 4, {1, 65535}, false, false, with_read},
        {"u8, two planes", PXS_PIXEL_U8, 2, {1, 255}, false, false, alone},
        {"u8, packed", PXS_PIXEL_U8, 0, {1, 255}, false, false, alone},
        {"u8, swizzled first", PXS_PIXEL_U8, 3, {1, 255}, false, true, alone},
        {"u8, then a max", PXS_PIXEL_U8, 3, {1, 255}, true, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int size = pxs_pixel_type_size(c.from);
        // A plane count of 0 stands for packed input, which means three components in a single
        // plane. The two numbers are kept apart because the ops need components and the buffers
        // need planes.
        const int comps = c.planes ? c.planes : 3, planes_in = c.planes ? c.planes : 1;
        PXOp second = c.then_max ? op_q4(PXS_OP_MAX, PXS_PIXEL_F32, c.scale, c.scale, c.scale,
                                         kNone)
                                 : op_scale(PXS_PIXEL_F32, c.scale);
        std::vector<PXOp> ops = {op_rw(PXS_OP_READ, c.from, comps, c.planes == 0)};
        if (c.swizzle)
            ops.push_back(op_swizzle(c.from, 2, 1, 0, 3));
        ops.push_back(op_convert(c.from, PXS_PIXEL_F32));
        ops.push_back(second);
        ops.push_back(op_rw(PXS_OP_WRITE, PXS_PIXEL_F32, comps, false));
        ListPtr list = make_list(ops);
        ASSERT_TRUE(list);
        // Every u8 value, or u16 values across the range; each plane in
        // its own order, 16 lines of 256 pixels.
        constexpr int kW = 256, kH = 16;
        // Packed lines hold three values per pixel, so they are three times as long and the input
        // stride grows with them.
        const int per_line = c.planes ? kW : 3 * kW;
        std::vector<uint8_t> in[4], want[4];
        for (int p = 0; p < planes_in; p++) {
            in[p].resize(size_t(per_line) * kH * size_t(size));
            for (int i = 0; i < per_line * kH; i++) {
                // The odd factors 2 * p + 1 give each plane its own order. For u16 the extra
                // factor spreads the 4096 samples of a plane over the 16-bit range instead of
                // leaving them at its lower end.
                const uint32_t v = uint32_t(i) * (2 * uint32_t(p) + 1) * (size == 1 ? 1 : 16411u);
                if (size == 1)
                    in[p][size_t(i)] = uint8_t(v);
                else {
                    const uint16_t u = uint16_t(v);
                    memcpy(&in[p][size_t(i) * 2], &u, 2);
                }
            }
        }
        auto run = [&](const PXCompiledOps &comp, std::vector<uint8_t> (&out)[4]) {
            // Each run starts from freshly filled outputs. Planes the list does not write then
            // hold the same bytes on both sides, and all four can be compared.
            for (auto &o : out)
                o.assign(size_t(kW) * kH * 4, 0xA5);
            run_planes(comp, in, out, per_line * size, kW * 4, kW, kH);
        };
        Compiled portable;
        compile_portable(list.get(), &portable);
        ASSERT_EQ(portable.ret, 0);
        run(portable.comp, want);
        for (const Mask &m : masks()) {
            SCOPED_TRACE(m.name);
            Compiled x86;
            compile_x86(list.get(), m.flags, &x86);
            if (!(m.flags & NX_CPU_FLAG_AVX2))
                continue;
            ASSERT_EQ(x86.ret, 0);
            // Both sets are checked in both directions, so a chain that takes its kernel from the
            // other set fails as well. With a null expectation neither set may appear.
            EXPECT_EQ(takes_kernel_of(x86.comp, *with_read), c.fused == with_read);
            EXPECT_EQ(takes_kernel_of(x86.comp, *alone), c.fused == alone);
            EXPECT_EQ(x86.comp.block_size, 16);
            std::vector<uint8_t> got[4];
            {
                check_dsp::ScopedCpuFlags cpu(m.flags);
                run(x86.comp, got);
            }
            for (int p = 0; p < 4; p++)
                EXPECT_EQ(got[p], want[p]) << "plane " << p;
        }
    }
}

// The two pairs as the benchmark runs them, on tight lines; the float
// source also holds the edge values at the start of each line.
TEST(OpsX86FloatRuns, GbrpFloatPairsOnTightLines)
{
    // The kernel set belongs to the direction: into float uses the set that includes the read, out
    // of float uses the one that ends in the integer conversion.
    struct Pair {
        NXPixelFormat s, d;
        const PXOpKernel (*kernels)[2][4];
    };
    const Pair pairs[] = {
        {NX_PIX_FMT_GBRP, NX_PIX_FMT_GBRPF32LE, &pxs_ops_x86_read_float_in_avx2},
        {NX_PIX_FMT_GBRPF32LE, NX_PIX_FMT_GBRP16LE, &pxs_ops_x86_float_out_avx2},
    };
    check_dsp::Rng rng;
    for (const Pair &pr : pairs) {
        pxs_test::Ctx opts = pxs_test::make_ctx(pr.s, pr.d);
        opts->flags = PXS_UNSTABLE;
        opts->dither = PXS_DITHER_AUTO;
        // Bytes per component of the destination, 4 for float and 2 for 16 bits, for the length of
        // the line comparison.
        const int bpc = pr.d == NX_PIX_FMT_GBRPF32LE ? 4 : 2;
        for (int w : {1, 15, 17, 1921}) {
            const int h = 3;
            SCOPED_TRACE(std::string(nx_get_pix_fmt_name(pr.s)) + ", width " +
                         std::to_string(w));
            const PXFormat src = ops_frames::rec(pr.s, w, h), dst = ops_frames::rec(pr.d, w, h);
            ops_frames::ListPtr list;
            ASSERT_GE(ops_frames::build_list(src, dst, opts.get(), &list), 0);
            ASSERT_GE(pxs_ops_optimize(list.get()), 0);
            pxs_ops_update_ranges(list.get());
            Compiled portable;
            compile_portable(list.get(), &portable);
            ASSERT_EQ(portable.ret, 0);
            Frame in(pr.s, w, h, 1), want(pr.d, w, h, 1);
            ops_frames::fill_random(in, rng.u32());
            if (pr.s == NX_PIX_FMT_GBRPF32LE) {
                const int n = int(sizeof(kEdges) / sizeof(kEdges[0]));
                for (int p = 0; p < 3; p++)
                    for (int y = 0; y < h; y++)
                        for (int x = 0; x < w && x < n; x++)
                            memcpy(in.data[p] + y * in.linesize[p] + 4 * x,
                                   &kEdges[(x + p + y) % n], 4);
            }
            run_pass(portable.comp, list.get(), dst, in, want);
            for (const Mask &m : masks()) {
                SCOPED_TRACE(m.name);
                Compiled x86;
                compile_x86(list.get(), m.flags, &x86);
                if (x86.ret == -95 && !(m.flags & NX_CPU_FLAG_AVX2))
                    continue;
                ASSERT_EQ(x86.ret, 0);
                // Confirms that the list made from the formats reaches the fused kernel, so the
                // comparison below does test that kernel and not the separate steps.
                EXPECT_TRUE(takes_kernel_of(x86.comp, *pr.kernels));
                Frame got(pr.d, w, h, 1);
                {
                    check_dsp::ScopedCpuFlags cpu(m.flags);
                    run_pass(x86.comp, list.get(), dst, in, got);
                }
                for (int p = 0; p < 3; p++)
                    for (int y = 0; y < h; y++)
                        ASSERT_EQ(memcmp(got.data[p] + y * got.linesize[p],
                                         want.data[p] + y * want.linesize[p],
                                         size_t(w) * size_t(bpc)),
                                  0)
                            << "plane " << p << " line " << y;
            }
        }
    }
}
