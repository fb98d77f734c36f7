// The x86 members of the classic scaler beside their portable twins, the
// set-up's choice per CPU level and flags, and whole pictures scaled with
// and without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "libnxutil/cpu.h"
#include "libnxutil/mem.h"
#include "libpxscale/output_planar.h"
#include "libpxscale/x86/scale_x86.h"
#include "tests/libpxscale/picture.h"
#include "tests/libpxscale/scaler_ctx.h"
#include "tests/support/check_dsp.h"

namespace {

using pxs_test::Ctx;
using pxs_test::Picture;

// A context sized for the slot set-up only (it is large: on the heap).
struct Slots {
    // The deleter frees the struct's own block and nothing it points to. Arrays hung on a field
    // must be released by the code that put them there, as run_hscale does with
    // hscale_shared_luma. Zeroed memory also means that a pointer or slot nobody set reads as
    // null.
    std::unique_ptr<PXScaler, void (*)(PXScaler *)> c{
        static_cast<PXScaler *>(nx_mallocz(sizeof(PXScaler))), [](PXScaler *p) { nx_free(p); }};
};

// Tells apart the two members that read a rearranged coefficient bank. run_hscale shuffles its
// copy of the filter when this is true, and the set-up test holds pxs_x86_hscale_reads_blocks to
// the same answer, so a new member with that layout has to be added here.
bool is_avx2_hscale(PXHScaleFn fn)
{
    return fn == pxs_hscale_8to15_4_avx2 || fn == pxs_hscale_8to15_X4_avx2;
}

// -------------------------------------------------------- horizontal scalers

// Gray sources of each depth: depth code in * 100 + out.
NXPixelFormat gray_of(int depth)
{
    // A depth without a case of its own falls to the 16-bit format, so a new depth code needs its
    // case here or it would be tested as 16 bits.
    switch (depth) {
    case 8: return NX_PIX_FMT_GRAY;
    case 9: return NX_PIX_FMT_GRAY9LE;
    case 10: return NX_PIX_FMT_GRAY10LE;
    case 12: return NX_PIX_FMT_GRAY12LE;
    case 14: return NX_PIX_FMT_GRAY14LE;
    default: return NX_PIX_FMT_GRAY16LE;
    }
}

// Fills a cleared context from a depth code. The portable member goes in first and pxs_init_x86
// comes last, because it reads the formats, depths and filter sizes set above it and leaves the
// slot alone where it has no member to offer.
void setup_hscale(PXScaler *c, int code, int taps)
{
    // 815 splits into 8 bits in and 15 out, 1619 into 16 in and 19 out.
    const int in = code / 100, out = code % 100;
    *c = PXScaler{};
    c->src_format = gray_of(in);
    // The output depth follows from the destination: 15-bit lines go with an 8-bit destination,
    // 19-bit lines with a 16-bit one.
    c->dst_format = out == 15 ? NX_PIX_FMT_GRAY : NX_PIX_FMT_GRAY16LE;
    c->src_component_bits = in;
    c->dst_component_bits = out == 15 ? 8 : 16;
    c->hfilter_luma_size = c->hfilter_chroma_size = taps;
    // Sources of 9 to 16 bits share one portable reader per output depth, while the x86 members
    // are split further by source depth.
    c->hscale_luma = in == 8 ? (out == 15 ? pxs_hscale_8_to_15 : pxs_hscale_8_to_19)
                             : (out == 15 ? pxs_hscale_16_to_15 : pxs_hscale_16_to_19);
    pxs_init_x86(c);
}

// One row of `taps` coefficients per output, stored row after row in coef; pos holds the index of
// the first source sample that the row is applied to.
struct HFilter {
    std::vector<int16_t> coef;
    std::vector<int32_t> pos;
};

// Rows of W + 3 entries summing to 16384 (the last three repeat row W - 1).
HFilter random_filter(check_dsp::Rng &rng, int w, int taps, int src_w)
{
    HFilter f{std::vector<int16_t>(size_t(w + 3) * taps), std::vector<int32_t>(size_t(w + 3))};
    for (int i = 0; i < w; i++) {
        // The upper bound puts the last tap on sample src_w - 1, so a random row never reaches
        // past the source.
        f.pos[i] = rng.range(0, src_w - taps);
        int sum = 0;
        for (int j = 0; j < taps - 1; j++) {
            // The bounds keep the closing coefficient inside 16 bits. With 24 taps the others lie
            // in -600 to 1365, so their sum lies in -13800 to 31395 and the last one in -15011 to
            // 30184.
            f.coef[size_t(i) * taps + j] = int16_t(rng.range(-600, 2 * 16384 / taps));
            sum += f.coef[size_t(i) * taps + j];
        }
        f.coef[size_t(i) * taps + taps - 1] = int16_t(16384 - sum);
    }
    // Members that work in steps of four outputs read rows past the width: W 5 is computed as 8
    // outputs and uses rows 5 to 7. Without these copies such a step would read beyond the bank.
    for (int i = w; i < w + 3; i++) {
        f.pos[i] = f.pos[w - 1];
        std::copy_n(&f.coef[size_t(w - 1) * taps], taps, &f.coef[size_t(i) * taps]);
    }
    return f;
}

// Runs fn on a copy of the filter in the layout the member reads, the bank
// `shift` entries past a 16-byte boundary (the allocator's banks are on one;
// a bank elsewhere must give the same sums).
void run_hscale(PXHScaleFn fn, const check_dsp::Case &cs, HFilter f, int16_t *dst, int w,
                const uint8_t *src, int taps, const PXScaler *ctx = nullptr, int shift = 0)
{
    // Eight spare entries cover the worst start: up to 7 to reach the boundary and 1 more for the
    // shift.
    std::vector<int16_t> bank(f.coef.size() + 8);
    // Entries from the start of the vector to the next 16-byte boundary. An address 6 past a
    // boundary gives 10 bytes, so 5 entries; the outer remainder turns a full 16 into 0 when the
    // vector is already on one.
    const size_t lead = (16 - reinterpret_cast<uintptr_t>(bank.data()) % 16) % 16 / 2;
    int16_t *coef = bank.data() + lead + shift;
    std::copy(f.coef.begin(), f.coef.end(), coef);
    // The AVX2 members take the bank in the order the shuffle leaves it, which is written over
    // `coef` in place. The filter came in by value and was copied again, so the caller's rows keep
    // the plain order that the portable member needs.
    if (is_avx2_hscale(fn)) {
        // The helpers run under the flags of the level that fn was installed for, not under those
        // of the host. The flags return to their former state when this block is left.
        check_dsp::ScopedCpuFlags force(cs.level->flags);
        Slots s;
        // This context is not built by setup_hscale, so the fields describing an 8-bit source and
        // destination and the sixteen-wide blocks are set by hand before the two helpers see it.
        s.c->hscale_block16 = 1;
        s.c->src_component_bits = 8;
        s.c->dst_component_bits = 8;
        ASSERT_EQ(0, pxs_shuffle_filter_coefficients(s.c.get(), f.pos.data(), taps, coef, w));
        // Once more with the blocks marked where the shared reads hold
        // them, as the scaler's set-up marks its banks: the same sums.
        s.c->hfilter_luma_pos = f.pos.data();
        // The context only borrows the position vector, which outlives it: `s` is destroyed on
        // leaving this block, `f` when the function ends.
        s.c->hfilter_luma_size = taps;
        // The marks are made after the shuffle and handed to fn through the context. The second
        // run below gets the caller's context, in which setup_hscale left the marks null, so the
        // two runs take the shared and the unshared reads over the same bank.
        ASSERT_EQ(0, pxs_x86_hscale_mark_shared(s.c.get(), w));
        std::vector<int16_t> marked(size_t(w) + 3);
        fn(s.c.get(), marked.data(), w, src, coef, f.pos.data(), taps);
        // The mark array was allocated for this context and the Slots deleter would not release
        // it.
        nx_freep(&s.c->hscale_shared_luma);
        fn(ctx, dst, w, src, coef, f.pos.data(), taps);
        // Two bytes for each of the w outputs; what a whole step leaves after them is not
        // compared.
        EXPECT_TRUE(check_dsp::same(reinterpret_cast<const uint8_t *>(dst),
                                    reinterpret_cast<const uint8_t *>(marked.data()),
                                    size_t(2 * w)))
            << "blocks marked";
        return;
    }
    // The other members read the rows in plain order, from the copy placed at the requested
    // distance from the boundary.
    fn(ctx, dst, w, src, coef, f.pos.data(), taps);
}

TEST(PXScaleX86, HorizontalScalersMatchPortable)
{
    check_dsp::Rng rng;
    // Six source depths, each with 15-bit and 19-bit output, coded as setup_hscale splits them.
    const int codes[] = {815, 819, 915, 919, 1015, 1019, 1215, 1219, 1415, 1419, 1615, 1619};
    int checked = 0;
    for (int taps : {4, 8, 12, 16, 20, 24}) {
        int code_now = 0;
        for (int code : codes) {
            code_now = code;
            checked += check_dsp::check_slot<PXScaler>(
                "hscale_luma", [&](PXScaler *t, int d) { setup_hscale(t, d, taps); },
                &PXScaler::hscale_luma, {code_now}, [&](auto ref, auto fn, const check_dsp::Case &cs) {
                    // 15-bit results are stored in 16-bit lanes and 19-bit results in 32-bit
                    // lanes, although the slot's type says int16_t for both.
                    const int in = cs.depth / 100, out_bytes = cs.depth % 100 == 15 ? 2 : 4;
                    const int src_w = 300;
                    Slots ctx;
                    setup_hscale(ctx.c.get(), cs.depth, taps);
                    // 1 and 5 end inside a step of four, 15 and 17 lie on either side of a block
                    // of sixteen, 64 is whole blocks, and 203 is twelve blocks with 11 outputs
                    // left over.
                    for (int w : {1, 5, 15, 17, 64, 203}) {
                        for (int shift : {0, 1}) {
                            SCOPED_TRACE("taps " + std::to_string(taps) + " w " +
                                         std::to_string(w) + " bank shift " +
                                         std::to_string(shift));
                            // Sixteen samples lie past the row for members that load more than the
                            // taps they use. The fenced rows further down are where reads past the
                            // end are caught.
                            std::vector<uint16_t> src16(size_t(src_w) + 16);
                            // Samples are masked to the source depth, 0 to 511 for 9 bits, since
                            // the members may count on the unused high bits being clear.
                            for (auto &v : src16)
                                v = uint16_t(rng.u32() & ((1u << in) - 1));
                            // The narrowed copy keeps its values only for 8-bit input, where the
                            // mask already held them to 255, and it is used only then.
                            std::vector<uint8_t> src8(src16.begin(), src16.end());
                            const uint8_t *src =
                                in == 8 ? src8.data()
                                        : reinterpret_cast<const uint8_t *>(src16.data());
                            const HFilter f = random_filter(rng, w, taps, src_w);
                            // Whole steps write up to three values past W - 1.
                            check_dsp::Plane<uint8_t> want(out_bytes * (w + 3)),
                                got(out_bytes * (w + 3));
                            // The reference reads the untouched filter, the tested member a
                            // rearranged or shifted copy of it; both write to planes of the same
                            // size.
                            ref(ctx.c.get(), reinterpret_cast<int16_t *>(want.data()), w, src,
                                f.coef.data(), f.pos.data(), taps);
                            run_hscale(fn, cs, f, reinterpret_cast<int16_t *>(got.data()), w,
                                       src, taps, ctx.c.get(), shift);
                            EXPECT_TRUE(
                                check_dsp::same(want.data(), got.data(), size_t(out_bytes * w)));
                            // Up to three extra outputs fit in the plane by design, so a damaged
                            // guard means a write beyond the last whole step.
                            EXPECT_TRUE(got.guards_intact());
                        }
                    }
                });
        }
    }
    // Guards against a silent pass: if no level installed a member to compare, the loops above
    // would have checked nothing.
    EXPECT_GT(checked, 0);
}

// A row of `n` bytes between two inaccessible pages, so that a member
// reading a byte before or after it faults.
class FencedRow {
public:
    // The span is n rounded up to whole pages plus one page on each side. With 4096-byte pages and
    // n = 300 it is 12288 bytes, of which the middle 4096 are opened for use.
    explicit FencedRow(size_t n)
        : page_(size_t(sysconf(_SC_PAGESIZE))), span_((n + page_ - 1) / page_ * page_ + 2 * page_)
    {
        // The whole span is mapped without access first and only the middle is opened afterwards,
        // so the fences need no call of their own.
        void *m = mmap(nullptr, span_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return;
        // Stored before mprotect is tried, so the destructor unmaps the span even when that call
        // fails and row_ stays null.
        base_ = static_cast<uint8_t *>(m);
        if (mprotect(base_ + page_, span_ - 2 * page_, PROT_READ | PROT_WRITE) != 0)
            return;
        // The row is pushed against the upper fence. In the example of 300 bytes it starts at
        // offset 7892 and ends at 8192, where the closed page begins, so reading index 300 faults.
        row_ = base_ + span_ - page_ - n;
    }
    ~FencedRow()
    {
        if (base_)
            munmap(base_, span_);
    }
    // The destructor unmaps the span, so a copy would unmap it twice.
    FencedRow(const FencedRow &) = delete;
    FencedRow &operator=(const FencedRow &) = delete;
    // Null when the pages could not be set up.
    uint8_t *data() const { return row_; }

private:
    // page_ must stay declared before span_: members are initialised in the order of declaration,
    // and span_ is computed from page_.
    size_t page_, span_;
    uint8_t *base_ = nullptr, *row_ = nullptr;
};

// Filters of `taps` taps whose output i reads from i * step256 / 256 -
// lead (jittered by up to 3 or not, clamped to the row) against the
// portable member; the source row has exactly the bytes the filter reads,
// fenced on both sides.
// With `w` given, that many outputs, the last one's taps ending the row.
int check_stepped_runs(check_dsp::Rng &rng, int taps, std::initializer_list<int> steps, int lead,
                       int w_at_end = 0)
{
    // Only 8-bit input with 15-bit output is run, the one code that has the AVX2 kernels. The
    // return value is the count from check_slot, which callers require to be above 0.
    return check_dsp::check_slot<PXScaler>(
        "hscale_luma", [&](PXScaler *t, int d) { setup_hscale(t, d, taps); },
        &PXScaler::hscale_luma, {815}, [&](auto ref, auto fn, const check_dsp::Case &cs) {
            Slots ctx;
            setup_hscale(ctx.c.get(), cs.depth, taps);
            for (int step256 : steps) {
                // Jitter 0 gives positions that never go back; jitter 3 lets neighbours swap
                // order, so a member may not take the first and last row of a run as its bounds.
                for (int jitter : {0, 3}) {
                    const int w = w_at_end ? w_at_end : 203;
                    // With a width given, the row stops at the last output's final tap: 192
                    // outputs at step 384 with 8 taps and no lead put the last one at 191 * 384 /
                    // 256 = 286, so the row has 294 bytes. Otherwise the size is the scaled width
                    // rounded up plus the taps: 203 outputs at step 64 with 4 taps need 55 bytes.
                    const int src_w = w_at_end ? std::max((w - 1) * step256 / 256 - lead, 0) + taps
                                               : (w * step256 + 255) / 256 + taps;
                    // Only the coefficients of this filter are kept; its random positions are
                    // overwritten below.
                    HFilter f = random_filter(rng, w, taps, src_w);
                    for (int i = 0; i < w + 3; i++) {
                        // Padding rows use the place of output w - 1. At step 384 with a lead of
                        // 4, output 0 lands on -4 and is clamped to 0, while output 5 lands on 7 -
                        // 4 = 3.
                        const int at = std::min(i, w - 1) * step256 / 256 - lead +
                                       (jitter ? rng.range(-jitter, jitter) : 0);
                        // The clamp keeps the taps of padding rows inside the fenced row too,
                        // since a whole step really reads them.
                        f.pos[size_t(i)] = std::clamp(at, 0, src_w - taps);
                    }
                    // The row ends at a fence: a read past its last tap faults.
                    FencedRow row(static_cast<size_t>(src_w));
                    // The assertion leaves this lambda before the span is built over a null row.
                    ASSERT_NE(row.data(), nullptr);
                    const std::span<uint8_t> src(row.data(), size_t(src_w));
                    for (auto &v : src)
                        v = uint8_t(rng.u32());
                    SCOPED_TRACE("taps " + std::to_string(taps) + " step " +
                                 std::to_string(step256) + " jitter " + std::to_string(jitter));
                    check_dsp::Plane<uint8_t> want(2 * (w + 3)), got(2 * (w + 3));
                    ref(ctx.c.get(), reinterpret_cast<int16_t *>(want.data()), w, src.data(),
                        f.coef.data(), f.pos.data(), taps);
                    run_hscale(fn, cs, f, reinterpret_cast<int16_t *>(got.data()), w, src.data(),
                               taps, ctx.c.get());
                    EXPECT_TRUE(check_dsp::same(want.data(), got.data(), size_t(2 * w)));
                    EXPECT_TRUE(got.guards_intact());
                }
            }
        });
}

// Four-tap filters that scale up: runs of sixteen outputs whose taps fit in
// sixteen source bytes (read at once), runs that do not (steps of 1, taps
// out of order), and the first run near the row start.
TEST(PXScaleX86, HorizontalFourTapUpscaleRuns)
{
    check_dsp::Rng rng;
    // Sixteen outputs at step 192 advance 11 or 12 bytes, so with four taps they fit in sixteen.
    // At 205 they advance 12 or 13 and the fit depends on where the run starts; at 256 they
    // advance 15 and need 19 bytes, which never fits.
    EXPECT_GT(check_stepped_runs(rng, 4, {64, 192, 205, 256}, 1), 0);
}

// Filters of 4 to 16 taps that shrink by 1.5 and 3 (the wide members read
// each row's taps with one sixteen-byte load ending at its last tap) and
// keep the size, with positions near the row start (where such a load
// would begin before the row) and taps out of order.
TEST(PXScaleX86, HorizontalShrinkRuns)
{
    check_dsp::Rng rng;
    // A lead of half the taps drives the first positions below 0, where they are clamped. For 4
    // taps, a sixteen-byte load ending at the last tap starts 12 bytes before the first one, so
    // rows at positions below 12 cannot use it.
    for (int taps : {4, 8, 12, 16})
        EXPECT_GT(check_stepped_runs(rng, taps, {256, 384, 768}, taps / 2), 0);
}

// Filters of 4 to 16 taps that shrink by 1.25 to 4, where runs of outputs
// share one sixteen-byte read of the row per tap block: steps where every
// run fits, where only some do (the others read alone), positions jittered
// out of order, the first runs at the row start and the last at its end.
TEST(PXScaleX86, HorizontalSharedReadShrinkRuns)
{
    check_dsp::Rng rng;
    for (int taps : {4, 8, 12, 16}) {
        // Steps are in 1/256 of a sample: 320 is 1.25, 448 is 1.75 and 1024 is 4. With no lead the
        // first output starts exactly at byte 0.
        EXPECT_GT(check_stepped_runs(rng, taps, {320, 384, 440, 448, 512, 640, 700, 1024}, 0), 0);
        // The lead makes several leading outputs share position 0 through the clamp, so the first
        // run is not evenly spaced. The call after this one uses 192 outputs, twelve blocks of
        // sixteen with no remainder, so that the wide loop itself comes to the fence.
        EXPECT_GT(check_stepped_runs(rng, taps, {384, 512, 1024}, taps / 2), 0);
        // Whole runs up to the row's last byte.
        EXPECT_GT(check_stepped_runs(rng, taps, {320, 384, 512, 1024}, 0, 192), 0);
    }
}

// The scale filter's banks of 1080p -> 720p (and of its chroma): the
// set-up marks every block of the wide kernel but the first (its windows
// would begin before the row) and those at the row's end, where the filter
// is moved in, for the reads shared within each tap block.
TEST(PXScaleX86, SharedReadsMarkTheBlocksOfTheShrink)
{
    // Asks the flags in force on the host, because the context below is created with them and not
    // with a forced level.
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_AVX2))
        GTEST_SKIP() << "no AVX2";
    // The tap counts are those expected for a shrink by 1.5. They are asserted below, since the
    // marks checked here depend on the filter size.
    const struct {
        int flags, taps;
    } filters[] = {{PXS_BILINEAR, 4}, {PXS_BICUBIC, 8}, {PXS_LANCZOS, 12}};
    for (const auto &f : filters) {
        for (int sw : {1920, 960}) {
            // 1920 gives 1280 outputs in 80 blocks, 960 gives 640 in 40. The height stays at 64,
            // so only the horizontal filter shrinks.
            const int dw = sw * 2 / 3;
            SCOPED_TRACE("taps " + std::to_string(f.taps) + " width " + std::to_string(sw));
            Ctx c(pxs_get_context(sw, 64, NX_PIX_FMT_GRAY, dw, 64, NX_PIX_FMT_GRAY, f.flags,
                                  nullptr, nullptr, nullptr));
            ASSERT_TRUE(c);
            if (!c->hscale_block16)
                GTEST_SKIP() << "the wide kernel is not installed";
            ASSERT_EQ(f.taps, c->hfilter_luma_size);
            // Ctx owns the context here, and this array belongs to its set-up, so nothing is freed
            // by hand as in run_hscale.
            ASSERT_NE(nullptr, c->hscale_shared_luma);
            const int blocks = dw / 16;
            const uint8_t *marks = c->hscale_shared_luma;
            // There is one mark per block of sixteen outputs; zero means that the block reads its
            // taps without sharing.
            EXPECT_EQ(0, marks[0]);
            int unmarked = 0;
            // Counts zero marks only, so the test does not depend on which nonzero value stands
            // for a shared block.
            for (int b = 1; b < blocks; b++)
                unmarked += !marks[b];
            EXPECT_LE(unmarked, 1);
        }
    }
}

// The numbered edges of the horizontal scalers, on the member each level
// installs: a single output row (W 1) with a given source and row.
TEST(PXScaleX86, HorizontalScalerEdges)
{
    // One expected value per limit of the arithmetic. The code is split as in setup_hscale, and
    // the source is constant so that the position of the taps does not matter.
    struct Edge {
        const char *what;
        int code, taps;
        int sample;                 // every source sample
        std::vector<int16_t> row;   // coefficients of the row
        // The result as a 32-bit number, also for 15-bit outputs, which are widened before the
        // comparison.
        int32_t want;
    };
    // 65535 * 16384 >> 15 is 32767. 1000 * 16383 >> 11 would be 7999, and the added 32768 makes it
    // 8015. 255 * -16449 is -4194495, which >> 7 is -32770 and saturates to -32768. With the sign
    // turned, 4194495 >> 3 is 524311 and is held to 524287. 100 * -8 >> 3 is -100, so a negative
    // 19-bit result stays negative.
    const Edge edges[] = {
        {"16-bit all 65535, row 16384", 1615, 4, 65535, {16384, 0, 0, 0}, 32767},
        {"16-bit row 16383: exact + 32768, 19-bit", 1619, 4, 1000, {16383, 0, 0, 0},
         int32_t((int64_t(1000) * 16383 + 32768) >> 11)},
        {"8-bit sum below -4194304 saturates", 815, 4, 255, {-16449, 0, 0, 0}, -32768},
        {"8-bit 19-bit sum above 4194303 bounded", 819, 4, 255, {16449, 0, 0, 0}, 524287},
        {"8-bit 19-bit sum -800", 819, 4, 100, {-8, 0, 0, 0}, -100},
    };
    for (const Edge &e : edges) {
        SCOPED_TRACE(e.what);
        for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
            // The level without flags would install no x86 member, and this test is about the
            // installed ones.
            if (!level.flags)
                continue;
            Slots s;
            {
                // Flags are forced only while the member is chosen. run_hscale forces them again
                // on its own where the bank has to be shuffled.
                check_dsp::ScopedCpuFlags force(level.flags);
                setup_hscale(s.c.get(), e.code, e.taps);
            }
            const int in = e.code / 100;
            std::vector<uint16_t> src16(64, uint16_t(e.sample));
            std::vector<uint8_t> src8(64, uint8_t(e.sample));
            const uint8_t *src =
                in == 8 ? src8.data() : reinterpret_cast<const uint8_t *>(src16.data());
            // Four rows for a width of 1: the output itself and the three that a whole step adds,
            // here with the same coefficients and position 0.
            HFilter f{std::vector<int16_t>(size_t(4) * e.taps), std::vector<int32_t>(4, 0)};
            for (int r = 0; r < 4; r++)
                std::copy(e.row.begin(), e.row.end(), &f.coef[size_t(r) * e.taps]);
            // Eight 32-bit lanes leave room for a whole step of four 19-bit outputs.
            int32_t out[8] = {};
            const check_dsp::Case cs{"hscale", &level, e.code};
            run_hscale(s.c->hscale_luma, cs, f, reinterpret_cast<int16_t *>(out), 1, src, e.taps);
            // A 15-bit member writes 16-bit lanes, so only the first two bytes form the result;
            // the copy avoids reading the int32_t array through another type.
            int16_t narrow;
            std::memcpy(&narrow, out, 2);
            const int32_t got = e.code % 100 == 15 ? narrow : out[0];
            EXPECT_EQ(e.want, got) << level.name;
        }
    }
}

// W 5 with four taps writes eight outputs; a planted wrong member fails.
TEST(PXScaleX86, HorizontalWholeStepsAndPlantedFault)
{
    // Uses the four-tap SSE2 member directly, to pin down how far whole steps write and to show
    // that the comparison can fail.
    check_dsp::Rng rng;
    std::vector<uint8_t> src(64);
    rng.fill(src.data(), src.size());
    const HFilter f = random_filter(rng, 5, 4, 40);
    int16_t out[16];
    // The fill value marks lanes that were not written. W 5 takes two steps of four, so lane 7
    // must change and lane 8 must keep it.
    std::fill(std::begin(out), std::end(out), int16_t(0x5555));
    pxs_hscale_8to15_4_sse2(nullptr, out, 5, src.data(), f.coef.data(), f.pos.data(), 4);
    EXPECT_NE(0x5555, out[7]);
    EXPECT_EQ(0x5555, out[8]);

    // A planted wrong member (the 8-tap one on a 4-tap filter) fails the
    // comparison the check runs.
    int16_t want[8], bad[8];
    pxs_hscale_8_to_15(nullptr, want, 5, src.data(), f.coef.data(), f.pos.data(), 4);
    // Taking eight coefficients per output, this member joins rows 0 and 1 for its first result.
    // Its width of 2 is rounded up to a step of four, which uses 32 coefficients, exactly the (5 +
    // 3) * 4 in the bank.
    pxs_hscale_8to15_8_sse2(nullptr, bad, 2, src.data(), f.coef.data(), f.pos.data(), 4);
    EXPECT_FALSE(check_dsp::same(want, bad, 2));
}

// ------------------------------------------------------------ plane writers

struct WriterCase {
    int depth;  // dstBpc
    NXPixelFormat fmt;
};

// Prepares the vertical writer slots for one destination depth. It must fill in formats, depths
// and flags before the two init calls, which choose by them.
void setup_writers(PXScaler *c, int depth)
{
    *c = PXScaler{};
    c->src_format = NX_PIX_FMT_YUV420P;
    c->dst_format = depth == 8    ? NX_PIX_FMT_YUV420P
                    : depth == 9  ? NX_PIX_FMT_YUV420P9LE
                    : depth == 10 ? NX_PIX_FMT_YUV420P10LE
                                  : NX_PIX_FMT_YUV420P16LE;
    c->src_component_bits = 8;
    c->dst_component_bits = depth;
    c->flags = PXS_BITEXACT;  // plain X-tap writers at 8 bits
    c->hfilter_luma_size = c->hfilter_chroma_size = 4;
    // The portable writers are installed first, then pxs_init_x86 replaces those it has a member
    // for. In the other order the portable choice would overwrite the x86 one.
    pxs_init_output_funcs(c, &c->write_plane_1, &c->write_plane_x, &c->write_chroma_x,
                          &c->write_packed_1, &c->write_packed_2, &c->write_packed_x,
                          &c->write_any_x);
    pxs_init_x86(c);
}

// Intermediate lines as the scaler allocates them: 16-byte aligned with
// room past the width.
struct Lines {
    // Owns the samples; `ptr` only points into these planes, in the form the writers take, so it
    // is valid as long as they are.
    std::vector<check_dsp::Plane<int32_t>> planes;
    std::vector<const int16_t *> ptr;
    Lines(check_dsp::Rng &rng, int n, int w, bool wide, int lo, int hi)
    {
        for (int j = 0; j < n; j++) {
            // Planes are sized in 32-bit units for both kinds, so a narrow line has twice as many
            // samples as a wide one.
            planes.emplace_back(w + 16);
            auto &p = planes.back();
            if (wide) {
                for (int x = 0; x < w + 16; x++)
                    p.data()[x] = rng.range(lo, hi);
            } else {
                auto *s = reinterpret_cast<int16_t *>(p.data());
                for (int x = 0; x < 2 * (w + 16); x++)
                    s[x] = int16_t(rng.range(lo, hi));
            }
        }
        // Pointers are collected after the last plane was added, because growing the vector may
        // move the planes.
        for (auto &p : planes)
            ptr.push_back(reinterpret_cast<const int16_t *>(p.data()));
    }
};

// Random vertical weights that sum to 4096. With one tap the loop does nothing and the weight is
// 4096 itself.
std::vector<int16_t> vfilter(check_dsp::Rng &rng, int taps)
{
    std::vector<int16_t> f(static_cast<size_t>(taps));
    int sum = 0;
    // The inner assignment narrows to 16 bits before the sum sees the value, so the last weight
    // balances what is really stored. With 6 taps that last weight lies between -7904 and 8096.
    for (int j = 0; j + 1 < taps; j++)
        sum += f[size_t(j)] = int16_t(rng.range(-800, 2400));
    f[size_t(taps - 1)] = int16_t(4096 - sum);
    return f;
}

TEST(PXScaleX86, PlaneWritersMatchPortable)
{
    check_dsp::Rng rng;
    // Compares a multi-line writer with the portable one. The lines hold 32-bit samples only for a
    // depth of 16; the other depths use 16-bit samples.
    const auto plane_x = [&](auto ref, auto fn, const check_dsp::Case &cs) {
        const int bytes = cs.depth == 8 ? 1 : 2;
        for (int w : {1, 9, 16, 37}) {
            for (int taps : {2, 4, 6}) {
                // The ranges go beyond what a clean line holds, to reach the clamps at both ends.
                // Wide samples pass 524287; narrow ones above 32767 wrap when stored, 34000
                // becoming -31536.
                Lines l(rng, taps, w, cs.depth == 16, cs.depth == 16 ? -20000 : -2000,
                        cs.depth == 16 ? 540000 : 34000);
                const std::vector<int16_t> f = vfilter(rng, taps);
                const uint8_t *dither = pxs_dither_8x8_0to126[rng.range(0, 7)];
                for (int offset : {0, 3}) {
                    check_dsp::Plane<uint8_t> want(bytes * w), got(bytes * w);
                    // The slot's type takes an array of non-const pointers, hence the cast; the
                    // same lines are then given to the member under test.
                    ref(f.data(), taps, const_cast<const int16_t **>(l.ptr.data()), want.data(), w,
                        dither, offset);
                    fn(f.data(), taps, const_cast<const int16_t **>(l.ptr.data()), got.data(), w,
                       dither, offset);
                    EXPECT_TRUE(check_dsp::same(want, got)) << "w " << w << " taps " << taps;
                }
            }
        }
    };
    // The single-line counterpart: no weights, so the range of the line itself has to reach both
    // clamps, -600 at the bottom and 530000 at the top for wide samples.
    const auto plane_1 = [&](auto ref, auto fn, const check_dsp::Case &cs) {
        const int bytes = cs.depth == 8 ? 1 : 2;
        for (int w : {1, 9, 16, 37}) {
            Lines l(rng, 1, w, cs.depth == 16, -600, cs.depth == 16 ? 530000 : 32767);
            const uint8_t *dither = pxs_dither_8x8_0to126[rng.range(0, 7)];
            for (int offset : {0, 3}) {
                check_dsp::Plane<uint8_t> want(bytes * w), got(bytes * w);
                ref(l.ptr[0], want.data(), w, dither, offset);
                fn(l.ptr[0], got.data(), w, dither, offset);
                EXPECT_TRUE(check_dsp::same(want, got)) << "w " << w;
            }
        }
    };
    EXPECT_GT(check_dsp::check_slot<PXScaler>("write_plane_x", setup_writers,
                                               &PXScaler::write_plane_x, {8, 9, 10, 16}, plane_x),
              0);
    EXPECT_GT(check_dsp::check_slot<PXScaler>("write_plane_1", setup_writers,
                                               &PXScaler::write_plane_1, {8, 9, 10, 16}, plane_1),
              0);
}

TEST(PXScaleX86, PlaneWriterEdges)
{
    // Calls SSE4.1 members directly.
    if (!(nx_get_cpu_flags() & NX_CPU_FLAG_SSE4))
        GTEST_SKIP() << "no sse4.1";
    // A flat dither row, so the value of a sample does not depend on its column.
    const uint8_t flat127[8] = {127, 127, 127, 127, 127, 127, 127, 127};
    alignas(16) int16_t line[32];
    alignas(16) int32_t line32[32];
    uint16_t out16[32];
    uint8_t out8[32];
    const int16_t *lines[2] = {line, line};

    std::fill(std::begin(line), std::end(line), int16_t(32767));
    // Width 9 puts sample 8 past the first eight, where the end of the row is handled. 511 and
    // 1023 are the largest 9-bit and 10-bit values.
    pxs_vscale_plane_1_9_sse2(line, reinterpret_cast<uint8_t *>(out16), 9, flat127, 0);
    EXPECT_EQ(511, out16[8]);
    pxs_vscale_plane_1_10_sse4(line, reinterpret_cast<uint8_t *>(out16), 9, flat127, 0);
    EXPECT_EQ(1023, out16[0]);
    // 32767 + 127 is 32894, and >> 7 that is 256, one more than a byte holds, so the writer has to
    // saturate rather than wrap to 0. Sample 16 is the one left after sixteen.
    pxs_vscale_plane_1_8_sse2(line, out8, 17, flat127, 0);
    EXPECT_EQ(255, out8[0]);
    EXPECT_EQ(255, out8[16]);
    std::fill(std::begin(line), std::end(line), int16_t(-40));
    pxs_vscale_plane_1_9_sse4(line, reinterpret_cast<uint8_t *>(out16), 9, flat127, 0);
    EXPECT_EQ(0, out16[0]);

    // 16 bits: a tap sum of 2^31 - 16384 is 65535, little-endian; below
    // 16384 it is 0.
    const int16_t two[2] = {4096, 0};
    // The fill is 524284, and 524284 * 4096 is 2^31 - 16384. The later fill of 3 gives 12288,
    // which stays under the 16384 needed for an output of 1.
    std::fill(std::begin(line32), std::end(line32), int32_t((2147483648u - 16384u) / 4096u));
    // Both taps point at the same line, and the second weighs nothing, so the sum is that of the
    // first alone.
    const int16_t *l32[2] = {reinterpret_cast<int16_t *>(line32), reinterpret_cast<int16_t *>(line32)};
    uint8_t bytes[64];
    pxs_vscale_plane_x_16_sse4(two, 2, l32, bytes, 9, flat127, 0);
    EXPECT_EQ(0xFF, bytes[0]);
    EXPECT_EQ(0xFF, bytes[1]);
    // Byte 17 is the upper half of sample 8, the last of the nine.
    EXPECT_EQ(0xFF, bytes[17]);
    std::fill(std::begin(line32), std::end(line32), 3);
    pxs_vscale_plane_x_16_sse4(two, 2, l32, bytes, 9, flat127, 0);
    EXPECT_EQ(0, bytes[0] | bytes[1]);

    // Offset 3: sample 0 takes dither byte 3, sample 5 byte 0; 1 acts as 3.
    const uint8_t ramp[8] = {0, 16, 32, 48, 64, 80, 96, 112};
    std::fill(std::begin(line), std::end(line), int16_t(100 * 128 + 60));
    uint8_t a[16], b[16];
    // The line holds 100 * 128 + 60 = 12860, and one output step is 128, so only a dither byte of
    // 68 or more lifts the result to 101.
    pxs_vscale_plane_1_8_sse2(line, a, 16, ramp, 3);
    pxs_vscale_plane_1_8_sse2(line, b, 16, ramp, 1);
    EXPECT_EQ(0, std::memcmp(a, b, 16));
    EXPECT_EQ(100, a[5]);  // 12860 + 0
    EXPECT_EQ(100, a[0]);  // 12860 + 48 = 12908 -> 100
    EXPECT_EQ(101, a[4]);  // 12860 + 112
    (void)lines;
}

// The interleaved writers against a model of their dither pattern, the
// flat row against the portable writer, and the 127 case.
TEST(PXScaleX86, InterleavedChromaWriters)
{
    // Runs only with AVX2 present and without the AVXSLOW flag, the condition under which the
    // set-up table expects these members to be installed.
    if ((nx_get_cpu_flags() & (NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_AVXSLOW)) != NX_CPU_FLAG_AVX2)
        GTEST_SKIP() << "no AVX2";
    check_dsp::Rng rng;
    for (int w : {1, 8, 13, 40}) {
        for (int taps : {1, 3, 4}) {
            Lines u(rng, taps, w, false, -1000, 33000), v(rng, taps, w, false, -1000, 33000);
            const std::vector<int16_t> f = vfilter(rng, taps);
            const uint8_t *dither = pxs_dither_8x8_0to126[rng.range(0, 7)];
            for (bool v_first : {false, true}) {
                check_dsp::Plane<uint8_t> got(2 * w), flat_want(2 * w), flat_got(2 * w);
                (v_first ? pxs_vscale_nv21_chroma_x_avx2 : pxs_vscale_nv12_chroma_x_avx2)(
                    NX_PIX_FMT_NV12, dither, f.data(), taps, u.ptr.data(), v.ptr.data(), got.data(), w);
                for (int x = 0; x < w; x++) {
                    // Columns repeat every eight. The first four pairs take dither bytes 0 to 7 in
                    // order, the next four the same order moved on by 3: column 1 uses bytes 2 and
                    // 3, column 4 bytes 3 and 4, column 5 bytes 5 and 6.
                    const int i = x & 7, e = i >= 4 ? 3 : 0;
                    // The dither is added at the scale of the tap sum. The final shift is 19, so a
                    // byte of 64 becomes 262144, half an output step, which is plain rounding.
                    // 64-bit sums keep the model free of overflow.
                    int64_t au = int64_t(dither[(2 * i + e) & 7]) << 12;
                    int64_t av = int64_t(dither[(2 * i + 1 + e) & 7]) << 12;
                    for (int j = 0; j < taps; j++) {
                        au += int64_t(u.ptr[size_t(j)][x]) * f[size_t(j)];
                        av += int64_t(v.ptr[size_t(j)][x]) * f[size_t(j)];
                    }
                    const int bu = int(std::clamp<int64_t>(au >> 19, 0, 255));
                    const int bv = int(std::clamp<int64_t>(av >> 19, 0, 255));
                    // NV12 stores U in the even byte and NV21 stores V there, but the dither byte
                    // belongs to the component and not to its place in the pair.
                    ASSERT_EQ(v_first ? bv : bu, got.data()[2 * x]) << "x " << x;
                    ASSERT_EQ(v_first ? bu : bv, got.data()[2 * x + 1]) << "x " << x;
                }
                EXPECT_TRUE(got.guards_intact());
                // With equal bytes the order of the dither no longer matters, so the member can be
                // compared directly with the portable writer.
                const uint8_t flat[8] = {64, 64, 64, 64, 64, 64, 64, 64};
                if (!v_first) {
                    pxs_write_nv12_chromax(NX_PIX_FMT_NV12, flat, f.data(), taps, u.ptr.data(),
                                           v.ptr.data(), flat_want.data(), w);
                    pxs_vscale_nv12_chroma_x_avx2(NX_PIX_FMT_NV12, flat, f.data(), taps,
                                                  u.ptr.data(), v.ptr.data(), flat_got.data(), w);
                    EXPECT_TRUE(check_dsp::same(flat_want, flat_got));
                }
            }
        }
    }
    // Byte 1 of the row 127, the rest 0; one tap of 4096; lines of 64.
    const uint8_t d[8] = {0, 127, 0, 0, 0, 0, 0, 0};
    alignas(16) int16_t line[24];
    std::fill(std::begin(line), std::end(line), int16_t(64));
    const int16_t *l[1] = {line};
    const int16_t one[1] = {4096};
    uint8_t out[32];
    // 64 * 4096 is 262144, which >> 19 is 0. V0 adds 127 << 12 = 520192 and reaches 782336, which
    // gives 1. U1 takes dither byte 2, which is 0, so a wrong dither order shows up here.
    pxs_vscale_nv12_chroma_x_avx2(NX_PIX_FMT_NV12, d, one, 1, l, l, out, 8);
    EXPECT_EQ(0, out[0]);  // U0
    EXPECT_EQ(1, out[1]);  // V0
    EXPECT_EQ(0, out[2]);  // U1
}

// The record-array writers against a model of their 16-bit arithmetic.
TEST(PXScaleX86, RecordArrayWriters)
{
    check_dsp::Rng rng;
    const PXPlaneWriterX members[] = {pxs_vscale_plane_x_lines_mmxext,
                                      pxs_vscale_plane_x_lines_sse3,
                                      pxs_vscale_plane_x_lines_avx2};
    const bool avx2 = (nx_get_cpu_flags() & (NX_CPU_FLAG_AVX2 | NX_CPU_FLAG_AVXSLOW)) == NX_CPU_FLAG_AVX2;
    for (int w : {1, 7, 40, 100, 130}) {
        for (int taps : {2, 6}) {
            // The 64 samples past the width cover the reads at offset 16 and the whole vectors at
            // the end of the row.
            Lines l(rng, taps, w + 64, false, 0, 32767);
            const std::vector<int16_t> f = vfilter(rng, taps);
            // Eight zeroed records for at most six taps, so a record with a null line always
            // follows the last one used.
            alignas(16) PXVRecord rec[8] = {};
            for (int j = 0; j < taps; j++) {
                rec[j].line = l.ptr[size_t(j)];
                // The weight is repeated in the lanes of its record, so a member can multiply a
                // group of samples by it without spreading it first.
                std::fill(std::begin(rec[j].coeff), std::end(rec[j].coeff), f[size_t(j)]);
            }
            const uint8_t *dither = pxs_dither_8x8_0to126[rng.range(0, 7)];
            // Offset 16 starts sixteen samples into the lines and also turns the dither row by 3,
            // as the model below does.
            for (int offset : {0, 16}) {
                std::vector<uint8_t> want(static_cast<size_t>(w));
                for (int x = 0; x < w; x++) {
                    // The start value makes up for the cut in the products: 8 before >> 4 is half
                    // a unit, about what one >> 16 drops. With 6 taps and a dither byte of 126 it
                    // is (126 + 40) >> 4 = 10.
                    int16_t acc = int16_t((dither[(x + (offset ? 3 : 0)) & 7] + 8 * (taps - 1)) >> 4);
                    // The products are cut to their upper 16 bits one by one and added in 16 bits,
                    // so the sum differs from an exact one. A sample of 32767 with weight 4096
                    // gives 2047, which >> 3 is 255.
                    for (int j = 0; j < taps; j++)
                        acc = int16_t(acc + ((l.ptr[size_t(j)][x + offset] * f[size_t(j)]) >> 16));
                    want[size_t(x)] = uint8_t(std::clamp(acc >> 3, 0, 255));
                }
                for (PXPlaneWriterX fn : members) {
                    if (fn == pxs_vscale_plane_x_lines_avx2 && !avx2)
                        continue;
                    // The second round writes from an address one byte further on, so that members
                    // which handle alignment take that path.
                    for (int mis : {0, 1}) {
                        check_dsp::Plane<uint8_t> got(w + mis);
                        // The first argument carries the record array in place of the weights. The
                        // records hold the line pointers too, so the separate array of lines is
                        // null.
                        fn(reinterpret_cast<const int16_t *>(rec), taps, nullptr, got.data() + mis,
                           w, dither, offset);
                        EXPECT_TRUE(check_dsp::same(want.data(), got.data() + mis, size_t(w)))
                            << "w " << w << " taps " << taps << " misaligned " << mis;
                        EXPECT_TRUE(got.guards_intact());
                    }
                }
            }
        }
    }
}

// The records of an output line as the scaler fills them from its ring:
// taps of weight 0 (the padding of the filters' banks) have none, as they
// add nothing to the writers' sums; the others keep their order, lines and
// weights, with the edge lines repeated where the filter reaches past the
// picture. Accurate rounding keeps a record pair for every tap.
TEST(PXScaleX86, RecordsLeaveOutTapsOfWeightZero)
{
    constexpr int kLines = 12, kTaps = 6;
    // Output line y reads from source line first[y]; its weights.
    const int first[] = {-2, 3, 8};
    // Each row sums to 4096. Lines -2 and -1 of the first row and 12 and 13 of the last lie
    // outside the picture and have weight 0, so their repeated edge lines are seen only with
    // accurate rounding.
    const int16_t weights[][kTaps] = {{0, 0, 1000, 3000, 96, 0},
                                      {700, 0, 3000, 0, 396, 0},
                                      {0, 2000, 2096, 0, 0, 0}};
    const int n = int(std::size(first));
    Slots s;
    PXScaler *c = s.c.get();
    // The sixteen samples per line only give the lines distinct addresses; the test compares
    // pointers and weights, not sample values.
    std::vector<int16_t> rows(size_t(kLines) * 16);
    std::vector<uint8_t *> lines(kLines), scratch(kLines);
    for (int i = 0; i < kLines; i++)
        lines[size_t(i)] = reinterpret_cast<uint8_t *>(&rows[size_t(i) * 16]);
    // The slices are zeroed and live on the stack; the context borrows them, and its deleter does
    // not follow the pointer.
    PXSlice slices[2] = {};
    for (int p : {0, 1}) {
        slices[0].plane[p].line = lines.data();
        slices[0].plane[p].scratch = scratch.data();
    }
    c->slices = slices;
    c->nb_slices = 2;
    std::vector<int32_t> pos(first, first + n);
    std::vector<int16_t> bank(&weights[0][0], &weights[0][0] + n * kTaps);
    c->vfilter_luma_pos = c->vfilter_chroma_pos = pos.data();
    c->vfilter_luma = c->vfilter_chroma = bank.data();
    c->vfilter_luma_size = c->vfilter_chroma_size = kTaps;
    c->src_h = c->chr_src_h = kLines;
    c->dst_h = n + 2;
    for (bool accurate : {false, true}) {
        c->flags = accurate ? PXS_ACCURATE_RND : 0;
        for (int y = 0; y < n; y++) {
            SCOPED_TRACE("line " + std::to_string(y) + (accurate ? " accurate" : ""));
            pxs_update_simd_vfilter_lines(c, y);
            // Luma and chroma were given the same lines, positions and weights, so both arrays
            // must hold the same records.
            for (const int32_t *array : {c->simd_luma_coeffs, c->simd_chroma_coeffs}) {
                auto *bytes = reinterpret_cast<const uint8_t *>(array);
                // Counts the records stored so far, which falls behind j as soon as a tap of
                // weight 0 is passed over.
                int k = 0;
                for (int j = 0; j < kTaps; j++) {
                    const int16_t wt = weights[y][j];
                    const int16_t *line = reinterpret_cast<const int16_t *>(
                        lines[size_t(std::clamp(first[y] + j, 0, kLines - 1))]);
                    if (accurate) {
                        // Pairs: two lines, then the two weights twice.
                        const uint8_t *r = bytes + 24 * (j / 2);
                        const int16_t *got;
                        // A pair takes 24 bytes: two 8-byte pointers, then weights in the order
                        // first, second, first, second. Tap 3 is the second of pair 1, so its
                        // pointer is at byte 32 and its weight in lanes 1 and 3 from byte 40.
                        int16_t cw[4];
                        std::memcpy(&got, r + 8 * (j % 2), sizeof(got));
                        std::memcpy(cw, r + 16, sizeof(cw));
                        EXPECT_EQ(line, got) << "tap " << j;
                        EXPECT_EQ(wt, cw[j % 2]) << "tap " << j;
                        EXPECT_EQ(wt, cw[2 + j % 2]) << "tap " << j;
                        continue;
                    }
                    if (!wt)
                        continue;
                    // The counter moves on only for a stored tap, so this also checks that the
                    // records are packed without gaps.
                    const auto *rec = reinterpret_cast<const PXVRecord *>(array) + k++;
                    EXPECT_EQ(line, rec->line) << "tap " << j;
                    for (int16_t lane : rec->coeff)
                        EXPECT_EQ(wt, lane) << "tap " << j;
                }
                const int16_t *end;
                // A null line pointer must close the list. With accurate rounding it is at 24 * 3
                // = 72 bytes; otherwise it follows the last stored record, at 32 bytes for the
                // last output line with its two weights.
                std::memcpy(&end, bytes + (accurate ? 24 * (kTaps / 2) : 16 * k), sizeof(end));
                EXPECT_EQ(nullptr, end);
            }
        }
    }
}

// ---------------------------------------------------------- range convert

void setup_range(PXScaler *c, int code)
{
    *c = PXScaler{};
    c->src_format = NX_PIX_FMT_YUV420P;
    c->dst_format = code % 100 == 16 ? NX_PIX_FMT_YUV420P16LE : NX_PIX_FMT_YUV420P;
    c->dst_component_bits = code % 100;
    // The hundreds give the source range and the rest the destination depth: 8 is limited to full
    // at 8 bits, 116 is full to limited at 16.
    c->src_range = code / 100;
    // Always the opposite of the source, since equal ranges would leave nothing to convert.
    c->dst_range = !c->src_range;
    pxs_init_range_convert(c);
}

TEST(PXScaleX86, RangeConvertersMatchPortable)
{
    check_dsp::Rng rng;
    const auto luma = [&](auto ref, auto fn, const check_dsp::Case &cs) {
        // The slot check hands over only the two functions, so a context is set up here for the
        // multipliers and offsets they take.
        Slots s;
        setup_range(s.c.get(), cs.depth);
        const bool wide = cs.depth % 100 == 16;
        for (int w : {1, 7, 33}) {
            check_dsp::Plane<int32_t> a(w + 16), b(w + 16);
            // Multiplying by 65537 puts the same 15-bit value in both halves of the 32-bit unit,
            // so the narrow line is filled by the same loop. Even 32767 * 65537 still fits in an
            // int32_t.
            for (int x = 0; x < w + 16; x++)
                a.data()[x] = wide ? rng.range(0, 524287) : rng.range(0, 32767) * 65537;
            // The converters work in place, so the two members need a line each with the same
            // start.
            b.copy_from(a);
            ref(reinterpret_cast<int16_t *>(a.data()), w, s.c->lum_conv_mul, s.c->lum_conv_offset);
            fn(reinterpret_cast<int16_t *>(b.data()), w, s.c->lum_conv_mul, s.c->lum_conv_offset);
            // Only the first w samples count, at 4 bytes for 19-bit lines and 2 for 15-bit ones.
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), size_t(w) * (wide ? 4 : 2))) << "w " << w;
            EXPECT_TRUE(b.guards_intact());
        }
    };
    const auto chroma = [&](auto ref, auto fn, const check_dsp::Case &cs) {
        Slots s;
        setup_range(s.c.get(), cs.depth);
        const bool wide = cs.depth % 100 == 16;
        // 21 samples are whole groups of four, eight or sixteen with a remainder after them.
        const int w = 21;
        check_dsp::Plane<int32_t> u0(w + 16), v0(w + 16), u1(w + 16), v1(w + 16);
        for (auto *p : {&u0, &v0})
            for (int x = 0; x < w + 16; x++)
                p->data()[x] = wide ? rng.range(0, 524287) : rng.range(0, 32767) * 65537;
        u1.copy_from(u0);
        v1.copy_from(v0);
        auto i16 = [](check_dsp::Plane<int32_t> &p) { return reinterpret_cast<int16_t *>(p.data()); };
        ref(i16(u0), i16(v0), w, s.c->chr_conv_mul, s.c->chr_conv_offset);
        fn(i16(u1), i16(v1), w, s.c->chr_conv_mul, s.c->chr_conv_offset);
        const size_t bytes = size_t(w) * (wide ? 4 : 2);
        EXPECT_EQ(0, std::memcmp(u0.data(), u1.data(), bytes));
        EXPECT_EQ(0, std::memcmp(v0.data(), v1.data(), bytes));
    };
    const std::initializer_list<int> codes = {8, 10, 16, 108, 110, 116};
    EXPECT_GT(check_dsp::check_slot<PXScaler>("luma_convert", setup_range, &PXScaler::luma_convert,
                                               codes, luma),
              0);
    EXPECT_GT(check_dsp::check_slot<PXScaler>("chroma_convert", setup_range,
                                               &PXScaler::chroma_convert, codes, chroma),
              0);
}

TEST(PXScaleX86, RangeConverterEdges)
{
    // The level without flags is not skipped here, so the portable converters have to give the
    // same numbers.
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        Slots s;
        {
            check_dsp::ScopedCpuFlags force(level.flags);
            setup_range(s.c.get(), 8);
        }
        PXScaler *c = s.c.get();
        // Limited black and white, 16 and 235, at 128 steps per 8-bit value. White becomes 255 *
        // 128 = 32640 and black -1 rather than 0, so a member that rounds differently fails.
        alignas(16) int16_t l[32] = {16 * 128, 235 * 128};
        c->luma_convert(l, 2, c->lum_conv_mul, c->lum_conv_offset);
        EXPECT_EQ(-1, l[0]) << level.name;
        EXPECT_EQ(32640, l[1]) << level.name;
        // Chroma runs from 16 to 240 in limited range. The low end goes through U and the high end
        // through V, so both lines of the call are checked.
        alignas(16) int16_t u[32] = {16 * 128}, v[32] = {240 * 128};
        c->chroma_convert(u, v, 1, c->chr_conv_mul, c->chr_conv_offset);
        EXPECT_EQ(-1, u[0]) << level.name;
        EXPECT_EQ(32640, v[0]) << level.name;
    }
}

// ------------------------------------------------------------------ set-up

struct SetupCase {
    const char *what;
    // The flags forced while pxs_init_x86 runs, whatever the host has.
    int cpu;
    NXPixelFormat src, dst;
    unsigned flags;
    int hsize;
    // Expected members (null: the portable one stays).
    PXHScaleFn hscale;
    PXPlaneWriterX plane_x;
    PXPlaneWriter1 plane_1;
    PXChromaWriterX chroma_x;
    int use_simd_vfilter;
};

// Each mask includes the one before it, as a CPU of that level reports them. The table test only
// compares pointers and calls none of the members, so it also runs on a host that lacks these
// instructions.
constexpr int kSse2 = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2;
constexpr int kSse4 = kSse2 | NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3 | NX_CPU_FLAG_SSE4;
constexpr int kAvx2 = kSse4 | NX_CPU_FLAG_AVX | NX_CPU_FLAG_AVX2;

TEST(PXScaleX86, SetupChoosesPerLevelAndFlags)
{
    // Bit-exact or accurate output turns the record-array writers off, and accurate rounding also
    // keeps the portable single-line writer. Slow AVX or split 256-bit units lower the horizontal
    // member to SSSE3, but only slow AVX takes away the AVX2 chroma writer.
    const SetupCase cases[] = {
        {"SSE2-only 16-bit", kSse2, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P16LE, 0, 8,
         pxs_hscale_8to19_8_sse2, nullptr, pxs_vscale_plane_1_16_sse2, nullptr, 0},
        {"AVX2 16-bit", kAvx2, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P16LE, 0, 12,
         pxs_hscale_8to19_X4_sse4, pxs_vscale_plane_x_16_sse4, pxs_vscale_plane_1_16_avx, nullptr, 0},
        {"accurate_rnd", kAvx2, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, PXS_ACCURATE_RND, 4,
         pxs_hscale_8to15_4_avx2, pxs_vscale_plane_x_8_avx, nullptr, nullptr, 0},
        {"bitexact", kAvx2, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, PXS_BITEXACT, 16,
         pxs_hscale_8to15_X4_avx2, pxs_vscale_plane_x_8_avx, pxs_vscale_plane_1_8_avx, nullptr, 0},
        {"default 8-bit", kAvx2, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 0, 8,
         pxs_hscale_8to15_X4_avx2, pxs_vscale_plane_x_lines_avx2, pxs_vscale_plane_1_8_avx, nullptr, 1},
        {"SSE2 8-bit", kSse2, NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 0, 12,
         pxs_hscale_8to15_X4_sse2, pxs_vscale_plane_x_lines_mmxext, pxs_vscale_plane_1_8_sse2, nullptr, 1},
        {"split 256-bit units", kAvx2 | NX_CPU_FLAG_SPLIT256, NX_PIX_FMT_YUV420P, NX_PIX_FMT_NV12, 0,
         8, pxs_hscale_8to15_8_ssse3, pxs_vscale_plane_x_8_avx, pxs_vscale_plane_1_8_avx,
         pxs_vscale_nv12_chroma_x_avx2, 0},
        // The horizontal kernels gather nothing.
        {"slow gather", kAvx2 | NX_CPU_FLAG_SLOW_GATHER, NX_PIX_FMT_YUV420P, NX_PIX_FMT_NV12, 0, 8,
         pxs_hscale_8to15_X4_avx2, pxs_vscale_plane_x_8_avx, pxs_vscale_plane_1_8_avx,
         pxs_vscale_nv12_chroma_x_avx2, 0},
        {"avxslow", kAvx2 | NX_CPU_FLAG_AVXSLOW, NX_PIX_FMT_YUV420P, NX_PIX_FMT_NV21, 0, 16,
         pxs_hscale_8to15_X8_ssse3, pxs_vscale_plane_x_8_avx, pxs_vscale_plane_1_8_avx, nullptr, 0},
        {"nv21 AVX2", kAvx2, NX_PIX_FMT_YUV420P, NX_PIX_FMT_NV21, 0, 4, pxs_hscale_8to15_4_avx2,
         pxs_vscale_plane_x_8_avx, pxs_vscale_plane_1_8_avx, pxs_vscale_nv21_chroma_x_avx2, 0},
        {"nv12 accurate", kAvx2, NX_PIX_FMT_YUV420P, NX_PIX_FMT_NV12, PXS_ACCURATE_RND, 4,
         pxs_hscale_8to15_4_avx2, pxs_vscale_plane_x_8_avx, nullptr, nullptr, 0},
        {"10-bit source", kAvx2, NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P10LE, 0, 20,
         pxs_hscale_10to15_X4_ssse3, pxs_vscale_plane_x_10_avx, pxs_vscale_plane_1_10_avx, nullptr, 0},
        {"p010 destination", kAvx2, NX_PIX_FMT_YUV420P, NX_PIX_FMT_P010LE, 0, 4,
         pxs_hscale_8to15_4_avx2, nullptr, nullptr, nullptr, 0},
        {"rgb24 source", kSse4, NX_PIX_FMT_RGB24, NX_PIX_FMT_YUV420P, 0, 4,
         pxs_hscale_14to15_4_ssse3, pxs_vscale_plane_x_lines_sse3, pxs_vscale_plane_1_8_sse2, nullptr, 1},
        {"rgb48 source", kSse4, NX_PIX_FMT_RGB48LE, NX_PIX_FMT_YUV420P16LE, 0, 8,
         pxs_hscale_16to19_8_sse4, pxs_vscale_plane_x_16_sse4, pxs_vscale_plane_1_16_sse4, nullptr, 0},
        {"big-endian 9-bit", kAvx2, NX_PIX_FMT_YUV420P9LE, NX_PIX_FMT_YUV420P9BE, 0, 4,
         pxs_hscale_9to15_4_ssse3, nullptr, nullptr, nullptr, 0},
    };
    for (const SetupCase &k : cases) {
        SCOPED_TRACE(k.what);
        Slots s;
        PXScaler *c = s.c.get();
        c->src_format = k.src;
        c->dst_format = k.dst;
        c->flags = k.flags;
        const NXPixFmtDescriptor *sd = nx_pix_fmt_desc_get(k.src), *dd = nx_pix_fmt_desc_get(k.dst);
        // Depths below 8 count as 8. RGB sources are then set to 16 whatever they store, although
        // the member expected for rgb24 is the 14-bit one.
        c->src_component_bits = std::max(8, int(sd->comp[0].depth));
        if (sd->flags & NX_PIX_FMT_FLAG_RGB)
            c->src_component_bits = 16;
        c->dst_component_bits = std::max(8, int(dd->comp[0].depth));
        c->hfilter_luma_size = c->hfilter_chroma_size = k.hsize;
        PXScaler portable{};
        {
            check_dsp::ScopedCpuFlags force(0);
            pxs_init_output_funcs(c, &c->write_plane_1, &c->write_plane_x, &c->write_chroma_x,
                                  &c->write_packed_1, &c->write_packed_2, &c->write_packed_x,
                                  &c->write_any_x);
            // The snapshot has to be taken before pxs_init_x86 overwrites the slots, as it is what
            // a null entry in the table is compared with.
            portable = *c;
        }
        {
            check_dsp::ScopedCpuFlags force(k.cpu);
            pxs_init_x86(c);
            // Asked while the flags are still forced, so that the answer and the installed member
            // belong to the same CPU.
            EXPECT_EQ(is_avx2_hscale(k.hscale), pxs_x86_hscale_reads_blocks(c) != 0);
        }
        EXPECT_EQ(k.hscale, c->hscale_luma);
        EXPECT_EQ(k.hscale, c->hscale_chroma);
        EXPECT_EQ(k.plane_x ? k.plane_x : portable.write_plane_x, c->write_plane_x);
        EXPECT_EQ(k.plane_1 ? k.plane_1 : portable.write_plane_1, c->write_plane_1);
        EXPECT_EQ(k.chroma_x ? k.chroma_x : portable.write_chroma_x, c->write_chroma_x);
        EXPECT_EQ(k.use_simd_vfilter, c->use_simd_vfilter);
        // None of the cases asks for the fast bilinear scaler, so its slot must stay empty.
        EXPECT_EQ(nullptr, c->hscale_fast_luma);
    }
}

// ---------------------------------------------------------- whole pictures

struct PictureCase {
    const char *what;
    NXPixelFormat src, dst;
    int sw, sh, dw, dh;
    unsigned flags;
    // The largest difference allowed in a sample; 0 demands equal pictures.
    int tolerance;  // 0: bit-identical to the portable road
    int dst_range = 0;
};

// Scales src once under the given CPU flags. They stay forced until the function returns, so both
// the choice of members and the scaling itself see them.
Picture scale_at(int cpu, const PictureCase &k, Picture &src, int threads = 1)
{
    check_dsp::ScopedCpuFlags force(cpu);
    Ctx c(pxs_alloc_context());
    Picture out(k.dw, k.dh, k.dst);
    if (!c)
        return out;
    // The fields are filled in by hand so that the thread count and the ranges are in place before
    // pxs_init_context, which makes its choices from them.
    c->src_w = k.sw;
    c->src_h = k.sh;
    c->src_format = k.src;
    c->dst_w = k.dw;
    c->dst_h = k.dh;
    c->dst_format = k.dst;
    c->flags = k.flags;
    c->threads = threads;
    c->src_range = 0;
    c->dst_range = k.dst_range;
    EXPECT_EQ(0, pxs_init_context(c.get(), nullptr, nullptr));
    // The scaler reports the lines it wrote, so a short picture fails here and not only in the
    // later comparison.
    EXPECT_EQ(k.dh, pxs_test::scale_whole(c.get(), src, out));
    return out;
}

// Gives the failure message a size and serves the cases with a tolerance. Both pictures must have
// the format and size of the first, as only its fields are read.
int max_difference(Picture &a, Picture &b)
{
    int worst = 0;
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(a.fmt);
    for (int comp = 0; comp < d->nb_components; comp++) {
        // Only components 1 and 2 are subsampled; luma and alpha have full size. For the RGB
        // formats the shifts are 0, so the same loop covers them.
        const int sh = comp == 1 || comp == 2 ? d->log2_chroma_h : 0;
        const int sw = comp == 1 || comp == 2 ? d->log2_chroma_w : 0;
        // Negating around the shift rounds up: a height of 101 with a shift of 1 gives 51 chroma
        // lines, where a plain shift would miss the last one.
        for (int y = 0; y < -((-a.h) >> sh); y++)
            for (int x = 0; x < -((-a.w) >> sw); x++)
                worst = std::max(worst, std::abs(pxs_test::sample(a, comp, x, y) -
                                                 pxs_test::sample(b, comp, x, y)));
    }
    return worst;
}

TEST(PXScaleX86, WholePicturesAgainstThePortableRoad)
{
    // A tolerance of 1 is given to the default 8-bit cases, where the x86 writers use shorter
    // arithmetic or a dither order of their own. The bit-exact, accurate and deeper cases have to
    // match the portable picture exactly.
    const PictureCase cases[] = {
        {"8-bit bitexact", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 333, 101, 250, 77,
         PXS_BICUBIC | PXS_BITEXACT, 0},
        {"8-bit accurate", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 120, 90, 301, 203,
         PXS_LANCZOS | PXS_ACCURATE_RND, 0},
        {"8-bit default", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 333, 101, 250, 77, PXS_BICUBIC, 1},
        {"8-bit range", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 97, 61, 130, 47,
         PXS_BILINEAR | PXS_BITEXACT, 0, 1},
        {"10-bit", NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_YUV420P10LE, 203, 64, 129, 80, PXS_BICUBIC, 0},
        {"10-bit range", NX_PIX_FMT_YUV422P10LE, NX_PIX_FMT_YUV420P10LE, 99, 40, 131, 33,
         PXS_BICUBIC, 0, 1},
        {"16-bit", NX_PIX_FMT_YUV420P16LE, NX_PIX_FMT_YUV420P16LE, 150, 70, 97, 101, PXS_LANCZOS, 0},
        {"16-bit range", NX_PIX_FMT_YUV444P16LE, NX_PIX_FMT_YUV444P16LE, 150, 70, 97, 101,
         PXS_BICUBIC, 0, 1},
        {"8 to 16-bit", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P16LE, 64, 64, 100, 50, PXS_AREA, 0},
        {"nv12 default", NX_PIX_FMT_YUV420P, NX_PIX_FMT_NV12, 190, 60, 133, 91, PXS_BICUBIC, 1},
        {"gray 9-bit", NX_PIX_FMT_GRAY, NX_PIX_FMT_GRAY9LE, 77, 33, 55, 66, PXS_BICUBIC, 0},
        // Sources through the x86 readers, destinations through the
        // planar GBR(A) writers.
        {"rgb24 source", NX_PIX_FMT_RGB24, NX_PIX_FMT_YUV420P, 203, 61, 130, 47,
         PXS_BICUBIC | PXS_BITEXACT, 0},
        {"bgra source, full-width chroma", NX_PIX_FMT_BGRA, NX_PIX_FMT_YUV444P, 99, 40, 131, 33,
         PXS_BICUBIC | PXS_BITEXACT, 0},
        {"argb source", NX_PIX_FMT_ARGB, NX_PIX_FMT_YUV420P, 61, 30, 45, 31,
         PXS_BILINEAR | PXS_BITEXACT, 0},
        {"yuyv422 source", NX_PIX_FMT_YUYV422, NX_PIX_FMT_YUV420P, 190, 60, 133, 91,
         PXS_BICUBIC | PXS_BITEXACT, 0},
        {"nv21 source", NX_PIX_FMT_NV21, NX_PIX_FMT_YUV420P, 190, 60, 133, 91,
         PXS_BICUBIC | PXS_BITEXACT, 0},
        {"ya8 source", NX_PIX_FMT_YA8, NX_PIX_FMT_YUVA420P, 77, 33, 55, 66,
         PXS_BICUBIC | PXS_BITEXACT, 0},
        {"gbrp10le source", NX_PIX_FMT_GBRP10LE, NX_PIX_FMT_YUV420P10LE, 203, 64, 129, 80,
         PXS_BICUBIC, 0},
        {"gbrap16be source", NX_PIX_FMT_GBRAP16BE, NX_PIX_FMT_YUVA444P16LE, 99, 40, 131, 33,
         PXS_BICUBIC, 0},
        {"gbrapf32le source", NX_PIX_FMT_GBRAPF32LE, NX_PIX_FMT_YUVA420P, 99, 40, 131, 33,
         PXS_BICUBIC | PXS_BITEXACT, 0},
        {"gbrp destination", NX_PIX_FMT_YUV420P, NX_PIX_FMT_GBRP, 203, 61, 130, 47,
         PXS_BICUBIC | PXS_FULL_CHR_H_INT, 0},
        {"gbrap12be destination", NX_PIX_FMT_YUVA420P, NX_PIX_FMT_GBRAP12BE, 99, 40, 131, 33,
         PXS_LANCZOS | PXS_FULL_CHR_H_INT, 0},
        {"gbrp16le destination", NX_PIX_FMT_YUV420P10LE, NX_PIX_FMT_GBRP16LE, 99, 40, 131, 33,
         PXS_BICUBIC | PXS_FULL_CHR_H_INT, 0},
        {"gbrapf32be destination", NX_PIX_FMT_YUVA444P, NX_PIX_FMT_GBRAPF32BE, 61, 30, 45, 31,
         PXS_BICUBIC | PXS_FULL_CHR_H_INT, 0},
    };
    for (const PictureCase &k : cases) {
        SCOPED_TRACE(k.what);
        Picture src(k.sw, k.sh, k.src);
        src.fill(7);
        // Samples of deeper formats inside their depth.
        const NXPixFmtDescriptor *sd = nx_pix_fmt_desc_get(k.src);
        // Clears the unused bits in the high byte, the odd one in little-endian samples: for 10
        // bits the mask is 3, so no sample exceeds 1023. The sources of 9 to 15 bits in the table
        // are all little-endian; a big-endian one would need the even bytes masked.
        if (sd->comp[0].depth > 8 && sd->comp[0].depth < 16)
            for (auto &p : src.plane)
                for (size_t i = 1; i < p.size(); i += 2)
                    p[i] &= uint8_t((1 << (sd->comp[0].depth - 8)) - 1);
        // The portable kernels on the filters an x86 CPU gets (sizes in
        // fours and pairs): MMX alone installs no member.
        Picture want = scale_at(NX_CPU_FLAG_MMX, k, src);
        for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
            // The level without flags is left out because the reference picture already stands for
            // the portable kernels.
            if (!level.flags)
                continue;
            Picture got = scale_at(level.flags, k, src);
            if (k.tolerance == 0)
                EXPECT_TRUE(got == want) << level.name << " differs by " << max_difference(want, got);
            else
                EXPECT_LE(max_difference(want, got), k.tolerance) << level.name;
        }
    }
}

// Slice threads each drive a context of their own: eight give the picture
// of one.
TEST(PXScaleX86, SliceThreadsGiveTheSamePicture)
{
    // The flags are neither bit-exact nor accurate, so the default writers run. Their output must
    // not depend on where the picture is cut into slices.
    const PictureCase k{"threads", NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV420P, 640, 360, 1280, 720,
                        PXS_BICUBIC, 0};
    Picture src(k.sw, k.sh, k.src);
    src.fill(3);
    // Both runs use the host's own flags, so the thread count is the only thing that differs.
    Picture one = scale_at(nx_get_cpu_flags(), k, src, 1);
    Picture eight = scale_at(nx_get_cpu_flags(), k, src, 8);
    EXPECT_TRUE(one == eight) << max_difference(one, eight);
}

}  // namespace
