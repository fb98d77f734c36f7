// Block clearing and filling, byte swaps and pixel-block fetches: the
// worked values of the portable members and every x86 member against its
// portable twin at each CPU level.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxcodec/dsp/blockdsp.h"
#include "libnxcodec/dsp/bswapdsp.h"
#include "libnxcodec/dsp/pixblockdsp.h"
#include "libnxutil/cpu.h"
#include "tests/support/check_dsp.h"

namespace {

// Fills a table while the given CPU flags are forced. The override lives only as long as this
// function's scope, but the function pointers picked under it stay in the returned copy, so
// callers can run the members of one CPU level after the override has ended. The guard must
// therefore be declared before the set-up call.
KRBlockDSPFuncs block_table(int cpu_flags)
{
    KRBlockDSPFuncs t{};
    check_dsp::ScopedCpuFlags force(cpu_flags);
    kr_blockdsp_setup(&t);
    return t;
}

TEST(BlockDSP, ZeroingClearsExactlyItsBlocks)
{
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        SCOPED_TRACE(level.name);
        const KRBlockDSPFuncs t = block_table(level.flags);
        // Room for seven blocks: six to be cleared and a seventh that must keep its pattern. Index
        // 384 = 6 * 64 is the first coefficient past the six.
        alignas(32) int16_t blocks[7 * 64];
        for (int16_t &v : blocks)
            v = 0x1234;
        t.zero_block(blocks);
        // Index 63 is the last coefficient of the first block and 64 the first of the next, so
        // this pair catches a clear that stops short or runs over.
        EXPECT_EQ(blocks[63], 0);
        EXPECT_EQ(blocks[64], 0x1234);
        t.zero_six_blocks(blocks);
        for (int i = 0; i < 384; i++)
            ASSERT_EQ(blocks[i], 0) << i;
        EXPECT_EQ(blocks[384], 0x1234);
    }
}

// Compares one fill slot with its reference at each height. The slot comes as a pointer to member,
// so one body serves both widths; width also picks the name given to check_slot and must match the
// slot passed.
void check_fill(KRFillRowsFunc KRBlockDSPFuncs::*slot, int width)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRBlockDSPFuncs>(
        width == 16 ? "fill_rows_16" : "fill_rows_8", [](KRBlockDSPFuncs *t, int) { kr_blockdsp_setup(t); },
        [slot](const KRBlockDSPFuncs &t) { return t.*slot; }, {0},
        [&](auto ref, auto fn, const check_dsp::Case &) {
            // Heights are multiples of 4 from 4 to 32; other heights are not exercised here.
            for (int h = 4; h <= 32; h += 4) {
                check_dsp::Plane<uint8_t> want(width, h), got(width, h);
                const uint8_t v = uint8_t(rng.u32());
                ref(want.data(), v, want.stride(), h);
                fn(got.data(), v, got.stride(), h);
                ASSERT_TRUE(check_dsp::same(want, got)) << "h " << h;
            }
        });
}

TEST(BlockDSP, FillsWriteTheirRowsOnly)
{
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        SCOPED_TRACE(level.name);
        const KRBlockDSPFuncs t = block_table(level.flags);
        for (const int width : {16, 8}) {
            // Nine rows of 32 bytes with a stride of 32, of which eight are filled. Row 8 shows a
            // fill that runs one row too far, and the byte at index width in each filled row shows
            // one that runs too wide.
            alignas(16) uint8_t rows[9][32];
            std::memset(rows, 0x11, sizeof rows);
            (width == 16 ? t.fill_rows_16 : t.fill_rows_8)(rows[0], 0xAB, 32, 8);
            for (int r = 0; r < 8; r++) {
                for (int x = 0; x < width; x++)
                    ASSERT_EQ(rows[r][x], 0xAB);
                EXPECT_EQ(rows[r][width], 0x11) << "byte " << width << " of row " << r;
            }
            for (int x = 0; x < 32; x++)
                EXPECT_EQ(rows[8][x], 0x11) << "row 8";
        }
    }
    // The portable fills write nothing for h of 0 or less.
    uint8_t row[16] = {};
    kr_fill_rows_16(row, 1, 16, 0);
    kr_fill_rows_8(row, 1, 16, -4);
    EXPECT_EQ(row[0], 0);
    check_fill(&KRBlockDSPFuncs::fill_rows_16, 16);
    check_fill(&KRBlockDSPFuncs::fill_rows_8, 8);
}

TEST(BswapDSP, WorkedValues)
{
    KRBswapDSPFuncs t{};
    kr_bswapdsp_setup(&t);
    // The word is built and read back through memcpy, so the expected reversal of 1 2 3 4 into 4 3
    // 2 1 holds for either host byte order.
    uint8_t w[4] = {1, 2, 3, 4};
    uint32_t v;
    std::memcpy(&v, w, 4);
    // Source and destination are the same word: swapping in place has to work.
    t.swap32_buffer(&v, &v, 1);
    std::memcpy(w, &v, 4);
    EXPECT_EQ(w[0], 4);
    EXPECT_EQ(w[1], 3);
    EXPECT_EQ(w[2], 2);
    EXPECT_EQ(w[3], 1);
    // Counts of 0 and below must leave the word alone; a single further swap would bring w[0] back
    // to 1.
    t.swap32_buffer(&v, &v, 0);
    t.swap32_buffer(&v, &v, -3);
    std::memcpy(w, &v, 4);
    EXPECT_EQ(w[0], 4);

    // Nine elements leave one over after a group of eight, and the last is checked: h[8] starts as
    // 0x0102 + 0x1010 = 0x1112 and must end as 0x1211.
    uint16_t h[9];
    for (int i = 0; i < 9; i++)
        h[i] = uint16_t(0x0102 + 0x0202 * i);
    t.swap16_buffer(h, h, 9);
    uint8_t b[2];
    std::memcpy(b, &h[0], 2);
    EXPECT_EQ(b[0], 1);  // was 02 01 in memory on a little-endian host
    EXPECT_EQ(h[8], __builtin_bswap16(uint16_t(0x0102 + 0x0202 * 8)));
}

TEST(BswapDSP, X86MatchesPortable)
{
    check_dsp::Rng rng;
    check_dsp::check_slot<KRBswapDSPFuncs>(
        "swap32_buffer", [](KRBswapDSPFuncs *t, int) { kr_bswapdsp_setup(t); },
        [](const KRBswapDSPFuncs &t) { return t.swap32_buffer; }, {0},
        [&](auto ref, auto fn, const check_dsp::Case &) {
            // The counts sit on and around multiples of 4, 8, 16 and 32, so that whole groups and
            // leftover words are both met; 0 must write nothing.
            for (const int count : {0, 1, 2, 3, 4, 5, 7, 8, 13, 16, 31, 33, 100}) {
                for (int misalign = 0; misalign < 2; misalign++) {
                    for (const bool in_place : {false, true}) {
                        // Byte buffers, so that a word may start off its
                        // alignment.
                        check_dsp::Plane<uint8_t> src(4 * count + 8), want(4 * count + 8), got(4 * count + 8);
                        src.fill_random(rng);
                        // Both destinations start as copies of the source. This gives the in-place
                        // runs their input and makes bytes outside the swapped words equal
                        // beforehand, so a difference can only come from the calls.
                        want.copy_from(src);
                        got.copy_from(src);
                        // The start is 0 or 5 bytes in. At 5 the words end at 4 * count + 5, still
                        // inside the 4 * count + 8 bytes allocated.
                        auto words = [&](check_dsp::Plane<uint8_t> &p) {
                            return reinterpret_cast<uint32_t *>(p.data() + misalign * 4 + misalign);
                        };
                        // In place, each function must read its own buffer, because the reference
                        // call has already swapped the words in want.
                        const uint32_t *s = in_place ? nullptr : words(src);
                        ref(words(want), in_place ? words(want) : s, count);
                        fn(words(got), in_place ? words(got) : s, count);
                        ASSERT_TRUE(check_dsp::same(want, got)) << "count " << count << " misalign " << misalign;
                    }
                }
            }
        });
}

TEST(PixblockDSP, WorkedValuesAndSetup)
{
    KRPixblockDSPFuncs t{};
    {
        check_dsp::ScopedCpuFlags force(0);
        kr_pixblockdsp_setup(&t, 8);
    }
    alignas(16) uint8_t pix[8 * 16];
    std::memset(pix, 255, sizeof pix);
    alignas(16) int16_t block[64];
    t.fetch_block(block, pix, 16);
    EXPECT_EQ(block[63], 255);

    alignas(16) uint16_t deep[8 * 8];
    for (uint16_t &v : deep)
        v = 1023;
    KRPixblockDSPFuncs t10{};
    kr_pixblockdsp_setup(&t10, 10);
    // The stride is in bytes even for deep samples: eight 16-bit samples make 16.
    t10.fetch_block(block, reinterpret_cast<const uint8_t *>(deep), 16);
    EXPECT_EQ(block[0], 1023);

    uint8_t zero[8 * 8] = {}, full[8 * 8];
    std::memset(full, 255, sizeof full);
    // The first source minus the second: 0 - 255 = -255, which needs the signed 16-bit output.
    t.diff_block(block, zero, full, 8);
    for (int16_t v : block)
        EXPECT_EQ(v, -255);
    t.diff_block(block, full, full, 8);
    for (int16_t v : block)
        EXPECT_EQ(v, 0);

    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        if (!(level.flags & NX_CPU_FLAG_SSE2))
            continue;
        for (int depth : {10, 12}) {
            KRPixblockDSPFuncs deep_table{}, portable{};
            {
                check_dsp::ScopedCpuFlags force(level.flags);
                kr_pixblockdsp_setup(&deep_table, depth);
            }
            {
                check_dsp::ScopedCpuFlags force(0);
                kr_pixblockdsp_setup(&portable, depth);
            }
            // At depths 10 and 12 the SSE2 levels keep the portable fetches, while the difference
            // member is still replaced.
            EXPECT_EQ(deep_table.fetch_block, portable.fetch_block);
            EXPECT_EQ(deep_table.fetch_block_unaligned, portable.fetch_block_unaligned);
            EXPECT_NE(deep_table.diff_block, portable.diff_block);
        }
    }
}

TEST(PixblockDSP, X86MatchesPortable)
{
    check_dsp::Rng rng;
    for (const bool aligned_slot : {true, false}) {
        check_dsp::check_slot<KRPixblockDSPFuncs>(
            aligned_slot ? "fetch_block" : "fetch_block_unaligned",
            [](KRPixblockDSPFuncs *t, int depth) { kr_pixblockdsp_setup(t, depth); },
            [aligned_slot](const KRPixblockDSPFuncs &t) {
                return aligned_slot ? t.fetch_block : t.fetch_block_unaligned;
            },
            {8}, [&](auto ref, auto fn, const check_dsp::Case &) {
                // Both fetch slots get even and odd source offsets in turn; the ninth column keeps
                // an eight-pixel row inside the plane at offset 1.
                for (int i = 0; i < 100; i++) {
                    check_dsp::Plane<uint8_t> src(9, 8);
                    src.fill_random(rng);
                    const int off = i % 2;
                    alignas(16) int16_t want[64], got[64];
                    ref(want, src.data() + off, src.stride());
                    fn(got, src.data() + off, src.stride());
                    ASSERT_TRUE(check_dsp::same(want, got, 64));
                }
            });
    }
    // The depths 8 and 10 go to the set-up only; the sources are byte planes at both.
    check_dsp::check_slot<KRPixblockDSPFuncs>(
        "diff_block", [](KRPixblockDSPFuncs *t, int depth) { kr_pixblockdsp_setup(t, depth); },
        [](const KRPixblockDSPFuncs &t) { return t.diff_block; }, {8, 10},
        [&](auto ref, auto fn, const check_dsp::Case &) {
            for (int i = 0; i < 100; i++) {
                // diff_block takes a single stride for both sources, so b is created with the
                // stride of a.
                check_dsp::Plane<uint8_t> a(9, 8), b(9, 8, a.stride());
                a.fill_random(rng);
                b.fill_random(rng);
                // The first round forces the most negative difference, -255 everywhere, which
                // random bytes would hardly produce.
                if (i == 0) {
                    a.fill(0);
                    b.fill(255);
                }
                alignas(16) int16_t want[64], got[64];
                ref(want, a.data() + i % 2, b.data(), a.stride());
                fn(got, a.data() + i % 2, b.data(), a.stride());
                ASSERT_TRUE(check_dsp::same(want, got, 64));
            }
        });
}

} // namespace
