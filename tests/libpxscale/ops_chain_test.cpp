// Kernel tables and chains: matching, scores and ties, CPU flags, the
// length limit, the shared setups; and the portable back end's compile
// callback and process loop.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/log.h"
#include "tests/libpxscale/ops_build.h"
#include "tests/support/check_dsp.h"
#include "tests/support/log_capture.h"

using namespace ops_test;

namespace {

// Checks the chain compiler, the shared setups and the portable back end through return codes,
// chosen kernels and stored values. The table tests build entries on the stack, hand them to
// compile_one and inspect the chain it filled; the two empty kernels here are never run and serve
// as addresses to tell the winner by. The back end tests build a list with make_list, compile it
// and check the result, or run it on real lines. Two file-level variables, a free counter and a
// sink pointer, carry results out of callbacks, so a test must set them before it triggers those
// callbacks.
void kernel_a(PXOpIter *, const PXOpImpl *, void *, void *, void *, void *) {}
void kernel_b(PXOpIter *, const PXOpImpl *, void *, void *, void *, void *) {}

// An entry without setup or free callback. It matches the U16 byte swap that the tests below
// compile, so whether it is taken depends on the table around it.
PXOpTableEntry swap_entry(PXOpKernel func)
{
    PXOpTableEntry e{};
    e.kind = PXS_OP_SWAP_BYTES;
    e.type = PXS_PIXEL_U16;
    e.func = func;
    return e;
}

TEST(OpsChain, EqualScoresGoToTheEarlierTableAndOnlyItsFlagsCount)
{
    // Both tables' flags have to count as present here, or one table would drop out and there
    // would be no tie to break.
    const check_dsp::ScopedCpuFlags cpu(NX_CPU_FLAG_SSE4 | NX_CPU_FLAG_AVX2);
    const PXOpTableEntry ea = swap_entry(kernel_a), eb = swap_entry(kernel_b);
    const PXOpTableEntry *la[] = {&ea, nullptr}, *lb[] = {&eb, nullptr};
    // The entry lists carry no count, so the trailing nullptr ends them. The 16 is the block size,
    // which the compile call below has to repeat.
    const PXOpTable ta = {NX_CPU_FLAG_SSE4, 16, la}, tb = {NX_CPU_FLAG_AVX2, 16, lb};
    const PXOpTable *tables[] = {&ta, &tb};
    ChainPtr chain(pxs_ops_chain_alloc());
    // -11 is success here: the op found a kernel and its follower is still to be compiled.
    ASSERT_EQ(compile_one(op_kind(PXS_OP_SWAP_BYTES, PXS_PIXEL_U16), chain.get(), nullptr,
                          tables, 2, 16),
              -11);
    EXPECT_EQ(chain->impl[0].cont, kernel_a);
    // If flags of tables that were merely considered were merged in, the AVX2 bit would show up
    // here as well.
    EXPECT_EQ(chain->cpu_flags, uint32_t(NX_CPU_FLAG_SSE4));

    // A table of another block size is not looked at.
    ChainPtr other(pxs_ops_chain_alloc());
    // 32 equals neither table's 16, so no candidate is left and the result is -95 instead of -11.
    ASSERT_EQ(compile_one(op_kind(PXS_OP_SWAP_BYTES, PXS_PIXEL_U16), other.get(), nullptr,
                          tables, 2, 32),
              -95);
}

TEST(OpsChain, TableNeedingAnAbsentCpuFlagIsIgnored)
{
    const check_dsp::ScopedCpuFlags cpu(NX_CPU_FLAG_SSE4);
    const PXOpTableEntry e = swap_entry(kernel_a);
    const PXOpTableEntry *l[] = {&e, nullptr};
    // Block size 0 does not tie the table to one size: other tests here match such tables at
    // compile_one's default. That leaves the CPU flag as the reason for the refusal.
    const PXOpTable t = {NX_CPU_FLAG_AVX2, 0, l};
    const PXOpTable *tables[] = {&t};
    ChainPtr chain(pxs_ops_chain_alloc());
    EXPECT_EQ(compile_one(op_kind(PXS_OP_SWAP_BYTES, PXS_PIXEL_U16), chain.get(), nullptr,
                          tables, 1),
              -95);
    EXPECT_EQ(chain->num_impl, 0);
    // With a count of 0 the same array offers no table, and the answer is the same -95.
    EXPECT_EQ(compile_one(op_kind(PXS_OP_SWAP_BYTES, PXS_PIXEL_U16), chain.get(), nullptr,
                          tables, 0),
              -95);
}

// The free callback gets nothing but the data pointer, so the count has to live outside the test
// body.
int frees = 0;
void count_free(void *) { frees++; }

TEST(OpsChain, SeventeenthKernelIsRefusedAndItsDataReleased)
{
    PXOpTableEntry e = swap_entry(kernel_a);
    // Returning 0 reports success. The setup stores nothing, yet the free callback is still
    // expected to run for the entry.
    e.setup = [](const PXOp *, PXOpPriv *) { return 0; };
    e.free = count_free;
    const PXOpTableEntry *l[] = {&e, nullptr};
    const PXOpTable t = {0, 0, l};
    const PXOpTable *tables[] = {&t};
    frees = 0;
    // A raw pointer, because the chain must be freed by hand before the last count is checked.
    PXOpChain *chain = pxs_ops_chain_alloc();
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(compile_one(op_kind(PXS_OP_SWAP_BYTES, PXS_PIXEL_U16), chain, nullptr, tables,
                              1),
                  -11);
    // The entry matches and its setup succeeds, but the chain already holds 16 kernels. The data
    // of the refused one has no owner, so it is released at once: one free before the chain itself
    // goes away.
    EXPECT_EQ(compile_one(op_kind(PXS_OP_SWAP_BYTES, PXS_PIXEL_U16), chain, nullptr, tables, 1),
              -22);
    EXPECT_EQ(frees, 1);
    pxs_ops_chain_free(chain);
    // The 16 stored kernels add their frees to the earlier one, 16 + 1 = 17.
    EXPECT_EQ(frees, 17);
}

TEST(OpsChain, ExactScaleEntryComparesRationals)
{
    PXOpTableEntry e{};
    e.kind = PXS_OP_SCALE;
    e.type = PXS_PIXEL_U8;
    e.scale_q = NXRational{255, 1};
    e.func = kernel_a;
    const PXOpTableEntry *l[] = {&e, nullptr};
    const PXOpTable t = {0, 0, l};
    const PXOpTable *tables[] = {&t};
    ChainPtr chain(pxs_ops_chain_alloc());
    // 510/2 and 255/1 differ in both fields but have the same value, so a comparison field by
    // field would fail here.
    EXPECT_EQ(compile_one(op_scale(PXS_PIXEL_U8, {510, 2}), chain.get(), nullptr, tables, 1), -11);
    // A zero denominator means no value, which must not pass for equal to 255.
    EXPECT_EQ(compile_one(op_scale(PXS_PIXEL_U8, {0, 0}), chain.get(), nullptr, tables, 1), -95);
    EXPECT_EQ(compile_one(op_scale(PXS_PIXEL_U8, {254, 1}), chain.get(), nullptr, tables, 1), -95);
}

TEST(OpsChain, ExactClearEntryNeedsItsValueWhereItIsUsed)
{
    PXOpTableEntry e{};
    e.kind = PXS_OP_CLEAR;
    e.type = PXS_PIXEL_U8;
    // Entry and op both flag w alone, the one component that is cleared.
    e.unused[3] = true;
    e.clear_value = 255;
    e.func = kernel_a;
    const PXOpTableEntry *l[] = {&e, nullptr};
    const PXOpTable t = {0, 0, l};
    const PXOpTable *tables[] = {&t};
    // Denominator 0 leaves x, y and z alone; w is cleared to 0, which is not the entry's 255.
    PXOp op = op_q4(PXS_OP_CLEAR, PXS_PIXEL_U8, {0, 0}, {0, 0}, {0, 0}, {0, 1});
    set_unused(op, false, false, false, true);
    // Empty braces make the four flags false, so the following op needs w and the wrong clear
    // value matters.
    const bool all_used[4] = {};
    ChainPtr chain(pxs_ops_chain_alloc());
    EXPECT_EQ(compile_one(op, chain.get(), all_used, tables, 1), -95);
    // Alone in its list nothing after it looks at w: another value matches.
    EXPECT_EQ(compile_one(op, chain.get(), nullptr, tables, 1), -11);
}

struct SetupCase {
    PXPixelType type;
    NXRational q;
    uint32_t want_bits;  // the element as stored (float bits for f32)
};

TEST(OpsChain, RationalsBecomePixelValues)
{
    // Integer types divide first and drop the fraction, so 7/2 gives 3. A zero denominator gives 0
    // instead of a division fault.
    const SetupCase cases[] = {
        {PXS_PIXEL_U8, {7, 2}, 3},
        {PXS_PIXEL_U8, {510, 2}, 255},  // divided first, then cut to 8 bits
        {PXS_PIXEL_U8, {255, 1}, 255},
        {PXS_PIXEL_U16, {131070, 2}, 65535},
        {PXS_PIXEL_U16, {1023, 1}, 1023},
        {PXS_PIXEL_U32, {4, 2}, 2},
        {PXS_PIXEL_U8, {5, 0}, 0},
        {PXS_PIXEL_U16, {5, 0}, 0},
        {PXS_PIXEL_U32, {5, 0}, 0},
        {PXS_PIXEL_F32, {5, 0}, 0},
    };
    for (const SetupCase &c : cases) {
        PXOpPriv p{};
        // The four entries are equal, so looking at element 3 below also shows that the setup
        // filled the array to its end.
        const PXOp op = op_q4(PXS_OP_MIN, c.type, c.q, c.q, c.q, c.q);
        ASSERT_EQ(pxs_ops_setup_q4(&op, &p), 0);
        uint32_t got = 0;
        switch (c.type) {
        case PXS_PIXEL_U8:
            got = p.u8[3];
            break;
        case PXS_PIXEL_U16:
            got = p.u16[3];
            break;
        // Takes u32 and f32 together: the float shares its storage with u32[3], and 0.0f has all
        // bits clear.
        default:
            got = p.u32[3];
            break;
        }
        EXPECT_EQ(got, c.want_bits) << c.type << " " << c.q.num << "/" << c.q.den;
    }
    PXOpPriv p{};
    const PXOp third = op_scale(PXS_PIXEL_F32, {1, 3});
    ASSERT_EQ(pxs_ops_setup_q(&third, &p), 0);
    EXPECT_FLOAT_EQ(p.f32[0], 1.0f / 3.0f);
    // Without a pixel type there is no format to store the value in, hence -22.
    const PXOp bad = op_scale(PXS_PIXEL_NONE, {1, 3});
    EXPECT_EQ(pxs_ops_setup_q(&bad, &p), -22);

    // 0x104 does not fit in 8 bits, and its low byte 4 is what gets stored. Byte 1 staying 0 shows
    // that the upper part is not written next to it.
    const PXOp shift = op_shift(PXS_OP_LSHIFT, PXS_PIXEL_U16, 0x104);
    PXOpPriv s{};
    ASSERT_EQ(pxs_ops_setup_u8(&shift, &s), 0);
    EXPECT_EQ(s.u8[0], 4);
    EXPECT_EQ(s.u8[1], 0);
}

// ------------------------------------------------------------ portable back end

PXOp read_u8(int elems, bool packed) { return op_rw(PXS_OP_READ, PXS_PIXEL_U8, elems, packed); }
PXOp write_u8(int elems, bool packed) { return op_rw(PXS_OP_WRITE, PXS_PIXEL_U8, elems, packed); }

// Releases the compiled ops when the test's scope ends, also when an ASSERT returns early.
// comp.free stays null if nothing was compiled, hence the check.
struct CompiledDeleter {
    PXCompiledOps comp{};
    ~CompiledDeleter()
    {
        if (comp.free)
            comp.free(comp.priv);
    }
};

TEST(OpsBackendC, PlanarCopyCompilesToTheU8EntryPoint)
{
    ListPtr list = make_list({read_u8(3, false), write_u8(3, false)});
    CompiledDeleter c;
    ASSERT_EQ(pxs_ops_c_compile(nullptr, list.get(), &c.comp), 0);
    EXPECT_EQ(c.comp.func, pxs_ops_c_process_u8);
    EXPECT_EQ(c.comp.block_size, 32);
    EXPECT_EQ(c.comp.over_read, 0);
    EXPECT_EQ(c.comp.over_write, 0);
    EXPECT_EQ(c.comp.slice_align, 1);
    EXPECT_EQ(c.comp.cpu_flags, 0u);
    // The caller's list keeps its ops, although compiling works through them one by one.
    EXPECT_EQ(list->num_ops, 2);
}

TEST(OpsBackendC, FloatListUsesTheF32EntryPoint)
{
    ListPtr list = make_list({op_rw(PXS_OP_READ, PXS_PIXEL_F32, 3, false),
                              op_rw(PXS_OP_WRITE, PXS_PIXEL_F32, 3, false)});
    CompiledDeleter c;
    ASSERT_EQ(pxs_ops_c_compile(nullptr, list.get(), &c.comp), 0);
    EXPECT_EQ(c.comp.func, pxs_ops_c_process_f32);
}

TEST(OpsBackendC, RemainderIsLoggedOnlyAfterACompiledOp)
{
    LogCapture log;
    // The third op (an expanding u16 -> u32 conversion) has no kernel.
    ListPtr list = make_list({op_rw(PXS_OP_READ, PXS_PIXEL_U16, 1, false),
                              op_shift(PXS_OP_LSHIFT, PXS_PIXEL_U16, 2),
                              op_convert(PXS_PIXEL_U16, PXS_PIXEL_U32, true),
                              op_rw(PXS_OP_WRITE, PXS_PIXEL_U32, 1, false)});
    PXCompiledOps comp{};
    EXPECT_EQ(pxs_ops_c_compile(nullptr, list.get(), &comp), -95);
    EXPECT_EQ(comp.func, nullptr);
    EXPECT_EQ(list->num_ops, 4);
    const std::string text = log.text();
    const size_t at = text.find("Uncompiled remainder:\n");
    ASSERT_NE(at, std::string::npos);
    // Searching from the heading on ignores earlier log text. Read and shift had kernels, so the
    // remainder starts at the conversion.
    EXPECT_NE(text.find("PXS_OP_CONVERT", at), std::string::npos);
    EXPECT_EQ(text.find("PXS_OP_LSHIFT", at), std::string::npos);

    log.clear();
    // A read with frac 2 fails as the first op, so nothing was compiled and no remainder is
    // reported.
    ListPtr first = make_list({op_rw(PXS_OP_READ, PXS_PIXEL_U8, 1, false, 2),
                               write_u8(1, false)});
    EXPECT_EQ(pxs_ops_c_compile(nullptr, first.get(), &comp), -95);
    EXPECT_FALSE(log.contains("Uncompiled remainder:"));
}

TEST(OpsBackendC, MoreThanSixteenKernelsFail)
{
    ListPtr list = make_list({read_u8(1, false)});
    // Read, 16 swizzles and write make 18 ops. The read and 15 swizzles fill the 16 places, so the
    // last swizzle is already one too many.
    for (int i = 0; i < 16; i++) {
        PXOp sw = op_swizzle(PXS_PIXEL_U8, 3, 0, 1, 2);
        ASSERT_EQ(pxs_ops_append(list.get(), &sw), 0);
    }
    PXOp wr = write_u8(4, false);
    ASSERT_EQ(pxs_ops_append(list.get(), &wr), 0);
    pxs_ops_update_ranges(list.get());
    PXCompiledOps comp{};
    EXPECT_EQ(pxs_ops_c_compile(nullptr, list.get(), &comp), -22);
}

TEST(OpsBackendC, EmptyListIsMalformed)
{
    ListPtr list = make_list({});
    PXCompiledOps comp{};
    EXPECT_EQ(pxs_ops_c_compile(nullptr, list.get(), &comp), -22);
}

// Records the column and line of every block it sees.
struct Seen {
    std::vector<std::pair<int, int>> blocks;
};
// Must point at a live Seen before a chain with record in it runs, since record does not check it.
Seen *seen_sink = nullptr;
void record(PXOpIter *it, const PXOpImpl *, void *, void *, void *, void *)
{
    seen_sink->blocks.emplace_back(it->x, it->y);
}

TEST(OpsBackendC, ProcessVisitsTheGivenBlocks)
{
    PXOpChain *chain = pxs_ops_chain_alloc();
    const PXOpPriv none{};
    pxs_ops_chain_append(chain, record, nullptr, &none);
    Seen seen;
    seen_sink = &seen;
    PXOpExec exec{};
    // Slots the chain does not touch may be null with any stride.
    exec.in_stride[1] = 4096;
    exec.out_stride[2] = -4096;
    pxs_ops_c_process_u8(&exec, chain, 3, 7, 5, 9);
    const std::vector<std::pair<int, int>> want = {{96, 7}, {128, 7}, {96, 8}, {128, 8}};
    EXPECT_EQ(seen.blocks, want);
    seen.blocks.clear();
    // Equal start and end in blocks, then in lines below: either way the range is empty and no
    // kernel may run.
    pxs_ops_c_process_u8(&exec, chain, 2, 0, 2, 4);
    pxs_ops_c_process_u8(&exec, chain, 0, 4, 2, 4);
    EXPECT_TRUE(seen.blocks.empty());
    pxs_ops_chain_free(chain);
}

// Bottom-up images: every line starts at the exec pointers plus (y -
// y_start) strides, negative ones included.
TEST(OpsBackendC, NegativeStridesCopyLines)
{
    ListPtr list = make_list({op_rw(PXS_OP_READ, PXS_PIXEL_U16, 2, true),
                              op_swizzle(PXS_PIXEL_U16, 1, 0, 2, 3),
                              op_rw(PXS_OP_WRITE, PXS_PIXEL_U16, 2, true)});
    CompiledDeleter c;
    ASSERT_EQ(pxs_ops_c_compile(nullptr, list.get(), &c.comp), 0);
    constexpr int lines = 3, stride = 128;  // one block of 32 pixels, 2 x u16
    std::vector<uint16_t> src(lines * stride / 2), dst(lines * stride / 2, 0);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = uint16_t(i);
    PXOpExec exec{};
    exec.in[0] = reinterpret_cast<const uint8_t *>(src.data()) + (lines - 1) * stride;
    exec.out[0] = reinterpret_cast<uint8_t *>(dst.data()) + (lines - 1) * stride;
    exec.in_stride[0] = -stride;
    exec.out_stride[0] = -stride;
    c.comp.func(&exec, c.comp.priv, 0, 0, 1, lines);
    // Source and destination are both flipped, so positions in memory agree and just the two
    // components of a pixel change places.
    for (size_t i = 0; i < src.size(); i += 2) {
        ASSERT_EQ(dst[i], src[i + 1]) << i;
        ASSERT_EQ(dst[i + 1], src[i]) << i;
    }
}

}  // namespace
