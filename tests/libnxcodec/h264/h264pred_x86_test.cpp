// The x86 H.264 intra predictors: each beside its portable twin on random
// and extreme neighbourhoods (with every flag value the 8x8 luma modes can
// see, and out-of-depth values where a mode must not look), the dispatch
// by depth, chroma format, codec and CPU flags, and the codec-specific
// kernels that have no portable twin against per-sample models.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "libnxcodec/h264/h264pred.h"
#include "libnxcodec/h264/x86/h264pred_x86.h"
#include "libnxutil/cpu.h"
#include "tests/support/check_dsp.h"

namespace {

using check_dsp::Plane;

// The dispatch tests force this set whatever the host supports, which works because they only
// compare the addresses in the resulting tables. A member taken from such a table must not be
// called, since the host may lack its instructions.
constexpr int kAllFlags = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2 |
                          NX_CPU_FLAG_SSE3 | NX_CPU_FLAG_SSSE3 | NX_CPU_FLAG_SSE4 |
                          NX_CPU_FLAG_AVX | NX_CPU_FLAG_AVX2;
constexpr int kSse2Flags = NX_CPU_FLAG_MMX | NX_CPU_FLAG_MMXEXT | NX_CPU_FLAG_SSE | NX_CPU_FLAG_SSE2;
constexpr int kIterations = 10000;

// Builds the predictor table as kr_h264_pred_setup would on a CPU with exactly these flags. With
// flags 0 the result is the portable table, which the dispatch and sweep tests use as their base.
KRH264PredFuncs table_for(int flags, NXCodecID codec, int depth, int idc)
{
    // Zeroed first, so that a slot the setup leaves alone is null in each table built here and
    // compares equal between two of them.
    KRH264PredFuncs p{};
    // Must be alive when the setup runs, because the forced flags are what the setup is meant to
    // see; declared after the call it would have no effect on the table.
    check_dsp::ScopedCpuFlags force(flags);
    kr_h264_pred_setup(&p, codec, depth, idc);
    return p;
}

// The block sits at (kX, kY) of a plane whose other samples hold 16-bit
// noise (beyond any depth); a call first gives the neighbours the mode may
// use values of the depth.
constexpr int kX = 8, kY = 8, kPlaneW = 40, kPlaneH = 32;

struct Neighbourhood {
    int w, h;         // block size
    // May exceed w: an 8x8 luma block whose top-right flag is set gets 16. Columns from top_len
    // onwards are not drawn and keep the plane's noise.
    int top_len;      // samples of the row above from column 0
    bool top_right;   // 8x8 luma: the flag, which makes T[8..15] usable
};

// Draws the neighbours: uniform most of the time, else one of the
// patterns that reach the ends of the range (constant, alternating, ramps).
template <typename Pixel>
void draw(Plane<Pixel> &p, const Neighbourhood &n, int depth, check_dsp::Rng &rng)
{
    // 255 at depth 8, 1023 at depth 10.
    const int max = (1 << depth) - 1;
    // Drawn once per call, so the row above and the left column share a pattern. Numbers 0 to 4
    // pick the cases below; the rest fall to the default, which draws each sample on its own.
    const int pattern = rng.range(0, 7);
    auto value = [&](int i) {
        switch (pattern) {
        case 0:
            return max;
        case 1:
            return 0;
        case 2:
            return i & 1 ? max : 0;
        case 3:
            // Rising ramp over indices 0 to 16: at depth 8, index 1 gives 255 / 16 = 15 and index
            // 16 gives 255.
            return std::min(max, i * max / 16);
        case 4:
            // The mirror of the ramp above: at depth 8, index 1 gives 255 - 15 = 240 and index 16
            // gives 0.
            return std::max(0, max - i * max / 16);
        default:
            return rng.range(0, max);
        }
    };
    // The corner is drawn apart from the edges so that it can oppose them, for instance 0 beside
    // edges of all max. That drives sums which subtract the corner, as in the plane and TrueMotion
    // rules, to their limits. Otherwise it takes index 0 of the pattern, and the row above carries
    // on from it at index 1.
    const int corner_pattern = rng.range(0, 3);
    p.at(kX - 1, kY - 1) = Pixel(corner_pattern == 0 ? 0 : corner_pattern == 1 ? max : value(0));
    for (int i = 0; i < n.top_len; i++)
        p.at(kX + i, kY - 1) = Pixel(value(i + 1));
    // Left column: the other ramp direction for the plane patterns.
    const int left_pattern = rng.range(0, 1);
    // One direction continues the ramp from the corner downwards, the other runs it backwards from
    // index 16. The indices stay within 1 to 16 only while h is at most 16, as it is for the
    // callers here.
    for (int j = 0; j < n.h; j++)
        p.at(kX - 1, kY + j) = Pixel(left_pattern ? value(j + 1) : value(16 - j));
}

template <typename Pixel>
Plane<Pixel> noise_plane(check_dsp::Rng &rng)
{
    Plane<Pixel> p(kPlaneW, kPlaneH);
    // Sixteen random bits exceed the 14-bit maximum, so at higher depths a kernel that uses a
    // sample outside its neighbours tends to give a result the portable twin does not.
    p.fill_random(rng, 16);
    return p;
}

// The members take a byte pointer at every depth, so planes of 16-bit samples are cast here; the
// stride is passed beside it.
template <typename Pixel>
uint8_t *block(Plane<Pixel> &p)
{
    return reinterpret_cast<uint8_t *>(&p.at(kX, kY));
}

template <typename Pixel>
::testing::AssertionResult same_block(const Plane<Pixel> &a, const Plane<Pixel> &b, int w, int h)
{
    return check_dsp::same(&a.at(kX, kY), a.stride(), &b.at(kX, kY), b.stride(), w, h);
}

// Runs ref and fn on twin planes for kIterations neighbourhoods; set(rng,
// want, got) draws them and returns the block size compared.
template <typename Pixel, typename Call>
void twin_runs(int depth, const Neighbourhood &n, Call &&call)
{
    check_dsp::Rng rng;
    Plane<Pixel> want = noise_plane<Pixel>(rng), got(kPlaneW, kPlaneH);
    // got starts with the same noise as want, so the samples around the block, which no draw
    // touches, agree from the first iteration.
    got.copy_from(want);
    for (int it = 0; it < kIterations; it++) {
        draw(want, n, depth, rng);
        // The neighbours are drawn in want alone and the whole plane is then copied, so both calls
        // start from identical memory. The block itself still holds the previous iteration's
        // prediction in both planes, so a sample that fn fails to write shows up as a stale value.
        got.copy_from(want);
        call(want, got, rng);
        // A failed ASSERT returns from this function only, not from the test, so the caller goes
        // on with its next member. It also requires this function to return void.
        ASSERT_TRUE(same_block(want, got, n.w, n.h)) << "iteration " << it;
        // The copy at the top of the loop wipes stray writes, so the whole-plane comparison sees
        // those of its own iteration only. Running it on every thousandth iteration, starting with
        // 0, gives ten such checks for each run.
        if (it % 1000 == 0) {
            ASSERT_TRUE(check_dsp::same(want, got)) << "iteration " << it;
        }
    }
}

// Depths 9, 12 and 14 are included although OtherDepthsKeepThePortableTable expects no x86 member
// there: should one be installed, the twin tests would already cover its depth.
constexpr int kDepthsAll[] = {8, 9, 10, 12, 14};

// Returns the number of members checked.
template <typename SlotOf, typename Body>
int check_all(const std::string &name, SlotOf slot_of, Body body)
{
    // Summed over both chroma formats and all depths. Callers compare the total with a lower
    // bound, so that a twin test cannot pass because it found nothing to run.
    int checked = 0;
    // Both formats are needed because the setup chooses chroma members by idc. The body is handed
    // idc too, since a 4:2:2 chroma block is 16 rows high and a 4:2:0 one 8.
    for (int idc : {1, 2})
        for (int depth : kDepthsAll)
            checked += check_dsp::check_slot<KRH264PredFuncs>(
                name + (idc == 1 ? " 4:2:0" : " 4:2:2"),
                [idc](KRH264PredFuncs *t, int d) { kr_h264_pred_setup(t, NX_CODEC_ID_H264, d, idc); },
                slot_of, {depth},
                [&](auto ref, auto fn, const check_dsp::Case &c) { body(ref, fn, c, idc); });
    return checked;
}

// Runs each of the 4x4 modes 0 to 11 against its portable twin. Each level and depth is selected
// by check_slot, while twin_runs supplies the neighbours and does the comparing.
TEST(H264PredX86, Intra4x4Twins)
{
    int checked = 0;
    for (int mode = 0; mode < 12; mode++) {
        checked += check_all(
            "intra4x4[" + std::to_string(mode) + "]",
            [mode](const KRH264PredFuncs &t) { return t.intra4x4[mode]; },
            [&](auto ref, auto fn, const check_dsp::Case &c, int) {
                check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                    using Pixel = decltype(zero);
                    // Only diagonal-down-left (3) and vertical-left (7) reach past column 3 of the
                    // row above. The other modes get a null pointer, so a kernel that reads
                    // through it without need crashes instead of passing unnoticed.
                    const bool right = mode == 3 || mode == 7;
                    // Columns 4..7 of the row above stay noise: the modes
                    // that use T[4..7] take them through the pointer only.
                    twin_runs<Pixel>(c.depth, {4, 4, 4, false}, [&](auto &want, auto &got, auto &rng) {
                        // Kept within the depth and handed to both calls, so the twins differ only
                        // if one reads the samples wrongly or takes them from the plane's noise.
                        Pixel tr[4];
                        for (Pixel &v : tr)
                            v = Pixel(rng.range(0, (1 << c.depth) - 1));
                        const uint8_t *above_right = right ? reinterpret_cast<uint8_t *>(tr) : nullptr;
                        ref(block(want), above_right, int(want.stride()));
                        fn(block(got), above_right, int(got.stride()));
                    });
                });
            });
    }
    // Depth 8 and 10 members at the SSE2 level and above.
    EXPECT_GE(checked, 14);
}

TEST(H264PredX86, Intra8x8FilteredTwins)
{
    // Exactly the decoder's values, other non-zero values, and none.
    const int tl_values[] = {0, 0x8000, 1, -7};
    // Entry 0 is the clear flag and the others are set flags. 0x10000 has its low 16 bits all
    // zero, so a kernel that tests only a 16-bit part of the argument would take it for clear.
    const int tr_values[] = {0, 0x4000, 0x10000, 3};
    int checked = 0;
    for (int mode = 0; mode < 12; mode++) {
        checked += check_all(
            "intra8x8[" + std::to_string(mode) + "]",
            [mode](const KRH264PredFuncs &t) { return t.intra8x8[mode]; },
            [&](auto ref, auto fn, const check_dsp::Case &c, int) {
                check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                    using Pixel = decltype(zero);
                    // With right false, only 8 samples of the row above are drawn and tr is 0, so
                    // columns 8 to 15 hold noise that a mode must ignore. With right true, all 16
                    // are valid and tr is non-zero.
                    for (bool right : {false, true})
                        twin_runs<Pixel>(c.depth, {8, 8, right ? 16 : 8, right},
                                         [&](auto &want, auto &got, auto &rng) {
                                             const int tl = tl_values[rng.range(0, 3)];
                                             // Index 0 is left out when the top-right samples are
                                             // valid, because a zero there would tell the kernel
                                             // the opposite of what was drawn.
                                             const int tr = right ? tr_values[rng.range(1, 3)] : 0;
                                             ref(block(want), tl, tr, int(want.stride()));
                                             fn(block(got), tl, tr, int(got.stride()));
                                         });
                });
            });
    }
    // Depth 8 and 10 members at the SSE2 level and above.
    EXPECT_GE(checked, 30);
}

TEST(H264PredX86, BlockTwins)
{
    int checked = 0;
    // 45 and 46 hold nothing for H.264.
    for (int slot = 27; slot <= 44; slot++) {
        // Translates the flat slot number into a group and an index within it: slot 27 is
        // intra_chroma[0] and slot 38 is intra16x16[0].
        const KRH264PredSlot m = kH264PredSlots[slot];
        checked += check_all(
            "slot " + std::to_string(slot),
            [m](const KRH264PredFuncs &t) {
                return m.group == KRH264PredGroup::Chroma ? t.intra_chroma[m.index]
                                                          : t.intra16x16[m.index];
            },
            [&](auto ref, auto fn, const check_dsp::Case &c, int idc) {
                const int w = m.group == KRH264PredGroup::Chroma ? 8 : 16;
                // Chroma is 8 wide and 8 or 16 high depending on idc; 16x16 luma ignores idc.
                // Using 8 rows for 4:2:2 would leave the lower half undrawn and uncompared.
                const int h = w == 8 && idc == 2 ? 16 : w;
                check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                    using Pixel = decltype(zero);
                    twin_runs<Pixel>(c.depth, {w, h, w, false}, [&](auto &want, auto &got, auto &) {
                        ref(block(want), int(want.stride()));
                        fn(block(got), int(got.stride()));
                    });
                });
            });
    }
    // Depth 8 and 10 members at the SSE2 level and above.
    EXPECT_GE(checked, 25);
}

// ------------------------------------------------ reads at picture edges

// What a mode may read: the row above (columns 0..top-1, and -1 with the
// corner), the left column.
struct Legal {
    // Zero means that nothing from column 0 onwards may be read; the corner is governed by its own
    // flag.
    int top;
    bool left, corner;
};

// The legal reads of a 4x4 or 8x8 mode. The 4x4 modes pass zero for both flags, since they have
// none. Mode 11, the mid-level fill, appears in no list and so may read nothing.
Legal legal_square(int mode, int n, int tl, int tr)
{
    const bool top = mode == 0 || mode == 2 || mode == 3 || mode == 4 || mode == 5 || mode == 6 ||
                     mode == 7 || mode == 10;
    const bool left = mode == 1 || mode == 2 || mode == 4 || mode == 5 || mode == 6 || mode == 8 ||
                      mode == 9;
    // Modes 4, 5 and 6 predict across the corner. Any other 8x8 mode with an edge may read it only
    // when tl is set, because the smoothing of the first edge sample then takes it in: horizontal
    // (1) with tl set gives top 0, left and corner.
    const bool corner = mode == 4 || mode == 5 || mode == 6 || (tl && (top || left));
    // A set tr opens all 16 columns for an 8x8 mode that uses the row above. With tr clear, a read
    // of column 8 is illegal and must fault.
    return {top ? (n == 8 && tr ? 16 : n) : 0, left, corner};
}

// The chroma and 16x16 groups number their modes alike: DC 0, horizontal 1, vertical 2, plane 3,
// left DC 4, top DC 5 and mid-level 6. Only the plane mode needs the corner. Indices above 6 are
// not described, so callers must skip them.
Legal legal_block(int mode, int w)
{
    const bool top = mode == 0 || mode == 2 || mode == 3 || mode == 5;
    const bool left = mode == 0 || mode == 1 || mode == 3 || mode == 4;
    return {top ? w : 0, left, mode == 3};
}

// Rows -2..h of a block at a picture edge, each in two pages of which one
// is unreadable: with left_edge the page before the first legal column,
// else the page after the last. Rows -2 and h, and row -1 when the mode
// uses neither the row above nor the corner, are unreadable whole.
class EdgePicture {
public:
    // Maps h + 3 rows of two pages each. With 4096-byte pages a block of 4 rows takes 7 * 8192 =
    // 57344 bytes. The contents must be written before any page is protected, since the protected
    // ones refuse writes as well.
    EdgePicture(int w, int h, int bps, const Legal &legal, bool left_edge)
        : page_(size_t(sysconf(_SC_PAGESIZE))), h_(h), bytes_((h + 3) * 2 * page_)
    {
        map_ = static_cast<uint8_t *>(
            mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(map_, MAP_FAILED);
        // The fill depends on the position alone, so every picture of a given size has the same
        // contents and a failure repeats.
        for (size_t i = 0; i < bytes_; i++)
            map_[i] = uint8_t(i * 0x9E3779B1u >> 13);
        // The odd bytes are the high halves of little-endian samples; keeping two bits of each
        // limits samples to 0x3FF, that is 1023, which is in range at depth 10.
        if (bps == 2)
            for (size_t i = 1; i < bytes_; i += 2)
                map_[i] &= 3;
        // The first column a read may touch: -1 when the left column or the corner is legal, else
        // the block's own first column.
        const int first = legal.left || legal.corner ? -1 : 0;
        // The block's width counts even when the row above is closed, because the block itself
        // must stay writable.
        const int last = std::max(w, legal.top) - 1;
        // At the left edge, column first begins exactly at the second page. At the right edge,
        // column last ends just before it: with 4096-byte pages, 8-bit samples and 16 legal
        // columns, col0 is 4080 and column 15 is byte 4095. One sample further in either case
        // lands in a closed page.
        const ptrdiff_t col0 = left_edge ? ptrdiff_t(page_) - first * bps
                                         : ptrdiff_t(page_) - (last + 1) * bps;
        // Two rows precede row 0: the row above and the guard row -2.
        dst_ = map_ + 2 * stride() + col0;
        for (int r = -2; r <= h; r++) {
            // A stride of two whole pages puts each row on a page boundary, as mprotect requires
            // of the address it is given.
            uint8_t *row = map_ + (r + 2) * stride();
            // Closing row -1 altogether catches modes that should not look up at all, such as
            // horizontal without the corner, wherever in the row they read.
            const bool closed = r == -2 || r == h || (r == -1 && !legal.top && !legal.corner);
            if (closed)
                mprotect(row, 2 * page_, PROT_NONE);
            else
                mprotect(left_edge ? row : row + page_, page_, PROT_NONE);
        }
    }
    ~EdgePicture() { munmap(map_, bytes_); }
    // The object owns its mapping and dst_ points into it, so a copy would unmap the same pages a
    // second time.
    EdgePicture(const EdgePicture &) = delete;
    EdgePicture &operator=(const EdgePicture &) = delete;

    uint8_t *dst() { return dst_; }
    int stride() const { return int(2 * page_); }
    // Gathers the predicted rows into a vector of their own, so the portable result survives the
    // tested member overwriting the same picture.
    std::vector<uint8_t> block(int row_bytes) const
    {
        std::vector<uint8_t> v;
        for (int r = 0; r < h_; r++)
            v.insert(v.end(), dst_ + r * stride(), dst_ + r * stride() + row_bytes);
        return v;
    }

private:
    // page_ has to stay declared before bytes_: members are initialised in declaration order and
    // bytes_ is computed from page_.
    size_t page_;
    int h_;
    size_t bytes_;
    uint8_t *map_ = nullptr;
    uint8_t *dst_ = nullptr;
};

// The portable and the tested member on the same edge picture: a read
// outside the legal neighbours faults; the results must agree.
template <typename Run>
void at_both_edges(int w, int h, int bps, const Legal &legal, Run run)
{
    // Each edge needs a picture of its own, as a block this small cannot have both limits on a
    // page boundary. The portable member runs first and faces the same closed pages, so Legal is
    // checked against it too. An illegal read ends the process with a signal, not with a failed
    // expectation.
    for (bool left_edge : {true, false}) {
        EdgePicture pic(w, h, bps, legal, left_edge);
        run(pic, true);
        const std::vector<uint8_t> want = pic.block(w * bps);
        run(pic, false);
        EXPECT_EQ(pic.block(w * bps), want) << (left_edge ? "left" : "right") << " edge";
    }
}

TEST(H264PredX86, ReadsOnlyTheLegalNeighbours)
{
    for (int mode = 0; mode < 12; mode++) {
        check_all("intra4x4[" + std::to_string(mode) + "]",
                  [mode](const KRH264PredFuncs &t) { return t.intra4x4[mode]; },
                  [&](auto ref, auto fn, const check_dsp::Case &c, int) {
                      const int bps = c.depth > 8 ? 2 : 1;
                      // The same bytes serve every depth. A 16-bit member sees 1, 2, 3, 200, while
                      // an 8-bit one sees the first four bytes, 1, 0, 2, 0; both twins read the
                      // same array, so the results stay comparable.
                      uint16_t tr[4] = {1, 2, 3, 200};
                      const uint8_t *right = mode == 3 || mode == 7 ? reinterpret_cast<uint8_t *>(tr) : nullptr;
                      // The row above is legal for 4 columns even in modes 3 and 7, so at the
                      // right edge a kernel that fetches columns 4 to 7 from the picture instead
                      // of through the pointer faults.
                      at_both_edges(4, 4, bps, legal_square(mode, 4, 0, 0), [&](EdgePicture &pic, bool portable) {
                          (portable ? ref : fn)(pic.dst(), right, pic.stride());
                      });
                  });
        check_all("intra8x8[" + std::to_string(mode) + "]",
                  [mode](const KRH264PredFuncs &t) { return t.intra8x8[mode]; },
                  [&](auto ref, auto fn, const check_dsp::Case &c, int) {
                      const int bps = c.depth > 8 ? 2 : 1;
                      // All four flag combinations are run, since each one changes which
                      // neighbours legal_square allows.
                      for (int tl : {0, 0x8000})
                          for (int tr : {0, 0x4000})
                              at_both_edges(8, 8, bps, legal_square(mode, 8, tl, tr),
                                            [&](EdgePicture &pic, bool portable) {
                                                (portable ? ref : fn)(pic.dst(), tl, tr, pic.stride());
                                            });
                  });
    }
    for (int slot = 27; slot <= 44; slot++) {
        const KRH264PredSlot m = kH264PredSlots[slot];
        check_all(
            "slot " + std::to_string(slot),
            [m](const KRH264PredFuncs &t) {
                return m.group == KRH264PredGroup::Chroma ? t.intra_chroma[m.index]
                                                          : t.intra16x16[m.index];
            },
            [&](auto ref, auto fn, const check_dsp::Case &c, int idc) {
                const int w = m.group == KRH264PredGroup::Chroma ? 8 : 16;
                const int h = w == 8 && idc == 2 ? 16 : w;
                // legal_block knows only modes 0 to 6. The higher chroma indices would get an
                // empty set of legal reads, so they are left to BlockTwins.
                if (m.index > 6)
                    return;
                at_both_edges(w, h, c.depth > 8 ? 2 : 1, legal_block(m.index, w),
                              [&](EdgePicture &pic, bool portable) {
                                  (portable ? ref : fn)(pic.dst(), pic.stride());
                              });
            });
    }
}

// ------------------------------------------------------------ dispatch

struct Install {
    // The flat number over all groups of the table, as taken by kr_h264_pred_slot_member.
    int slot;
    KRH264PredAnyFunc fn;
};

// Gives members of different signatures one pointer type so that they can be listed and compared.
// The result must not be called, because its type is no longer the function's own.
template <typename F>
KRH264PredAnyFunc any(F f)
{
    return reinterpret_cast<KRH264PredAnyFunc>(f);
}

// Every slot of t equals the portable table's but those listed.
void expect_table(const KRH264PredFuncs &t, const KRH264PredFuncs &portable,
                  const std::vector<Install> &installs)
{
    for (int slot = 0; slot < kH264PredSlotCount; slot++) {
        // Starting from the portable member makes the check work both ways: an unlisted slot that
        // changed fails, and so does a listed slot that stayed portable.
        KRH264PredAnyFunc want = kr_h264_pred_slot_member(portable, slot);
        for (const Install &i : installs)
            if (i.slot == slot)
                want = i.fn;
        EXPECT_EQ(kr_h264_pred_slot_member(t, slot), want) << "slot " << slot;
    }
}

// What a fully equipped CPU should get for 8-bit H.264 luma in every chroma format. Slots not
// listed, such as 0, 1, 9, 10, 24 and 26, are thereby expected to stay portable.
std::vector<Install> h264_8bit_luma()
{
    return {
        {2, any(kr_h264_pred_dc_4x4_8_mmxext)},
        {3, any(kr_h264_pred_diag_down_left_4x4_8_mmxext)},
        {4, any(kr_h264_pred_diag_down_right_4x4_8_mmxext)},
        {5, any(kr_h264_pred_vertical_right_4x4_8_mmxext)},
        {6, any(kr_h264_pred_horizontal_down_4x4_8_mmxext)},
        {7, any(kr_h264_pred_vertical_left_4x4_8_mmxext)},
        {8, any(kr_h264_pred_horizontal_up_4x4_8_mmxext)},
        {15, any(kr_h264_pred_vertical_8x8l_8_ssse3)},
        {16, any(kr_h264_pred_horizontal_8x8l_8_ssse3)},
        {17, any(kr_h264_pred_dc_8x8l_8_ssse3)},
        {18, any(kr_h264_pred_diag_down_left_8x8l_8_ssse3)},
        {19, any(kr_h264_pred_diag_down_right_8x8l_8_ssse3)},
        {20, any(kr_h264_pred_vertical_right_8x8l_8_ssse3)},
        {21, any(kr_h264_pred_horizontal_down_8x8l_8_ssse3)},
        {22, any(kr_h264_pred_vertical_left_8x8l_8_ssse3)},
        {23, any(kr_h264_pred_horizontal_up_8x8l_8_ssse3)},
        {25, any(kr_h264_pred_top_dc_8x8l_8_ssse3)},
        {38, any(kr_h264_pred_dc_16x16_8_ssse3)},
        {39, any(kr_h264_pred_horizontal_16x16_8_ssse3)},
        {40, any(kr_h264_pred_vertical_16x16_8_sse)},
        {41, any(kr_h264_pred_plane_16x16_8_ssse3)},
    };
}

TEST(H264PredX86Dispatch, OtherDepthsKeepThePortableTable)
{
    // The empty list demands equality in every slot, even with all CPU flags on.
    for (int depth : {9, 12, 14})
        for (int idc : {1, 2})
            expect_table(table_for(kAllFlags, NX_CODEC_ID_H264, depth, idc),
                         table_for(0, NX_CODEC_ID_H264, depth, idc), {});
}

TEST(H264PredX86Dispatch, Depth8H264)
{
    // Luma only at this point. The chroma entries are appended after the idc 2 and 3 checks, which
    // must not expect them.
    std::vector<Install> full = h264_8bit_luma();
    const KRH264PredFuncs portable2 = table_for(0, NX_CODEC_ID_H264, 8, 2);
    // 4:2:2 keeps its 8x16 chroma predictors.
    expect_table(table_for(kAllFlags, NX_CODEC_ID_H264, 8, 2), portable2, full);
    // idc 3 is held against the portable table of idc 2, so the two formats must also agree in
    // their portable chroma members.
    expect_table(table_for(kAllFlags, NX_CODEC_ID_H264, 8, 3), portable2, full);
    full.insert(full.end(), {
                                {27, any(kr_h264_pred_dc_8x8c_8_mmxext)},
                                {28, any(kr_h264_pred_horizontal_8x8c_8_ssse3)},
                                {29, any(kr_h264_pred_vertical_8x8c_8_sse2)},
                                {30, any(kr_h264_pred_plane_8x8c_8_ssse3)},
                                {32, any(kr_h264_pred_top_dc_8x8c_8_mmxext)},
                            });
    const KRH264PredFuncs portable = table_for(0, NX_CODEC_ID_H264, 8, 1);
    expect_table(table_for(kAllFlags, NX_CODEC_ID_H264, 8, 1), portable, full);
    // AVX2 adds nothing for H.264.
    expect_table(table_for(kAllFlags & ~NX_CPU_FLAG_AVX2, NX_CODEC_ID_H264, 8, 1), portable, full);

    // SSE2 without SSSE3.
    expect_table(table_for(kSse2Flags, NX_CODEC_ID_H264, 8, 1), portable,
                 {
                     {2, any(kr_h264_pred_dc_4x4_8_mmxext)},
                     {3, any(kr_h264_pred_diag_down_left_4x4_8_mmxext)},
                     {4, any(kr_h264_pred_diag_down_right_4x4_8_mmxext)},
                     {5, any(kr_h264_pred_vertical_right_4x4_8_mmxext)},
                     {6, any(kr_h264_pred_horizontal_down_4x4_8_mmxext)},
                     {7, any(kr_h264_pred_vertical_left_4x4_8_mmxext)},
                     {8, any(kr_h264_pred_horizontal_up_4x4_8_mmxext)},
                     {15, any(kr_h264_pred_vertical_8x8l_8_mmxext)},
                     {16, any(kr_h264_pred_horizontal_8x8l_8_mmxext)},
                     {17, any(kr_h264_pred_dc_8x8l_8_mmxext)},
                     {18, any(kr_h264_pred_diag_down_left_8x8l_8_sse2)},
                     {19, any(kr_h264_pred_diag_down_right_8x8l_8_sse2)},
                     {20, any(kr_h264_pred_vertical_right_8x8l_8_sse2)},
                     {21, any(kr_h264_pred_horizontal_down_8x8l_8_sse2)},
                     {22, any(kr_h264_pred_vertical_left_8x8l_8_sse2)},
                     {23, any(kr_h264_pred_horizontal_up_8x8l_8_mmxext)},
                     {25, any(kr_h264_pred_top_dc_8x8l_8_mmxext)},
                     {27, any(kr_h264_pred_dc_8x8c_8_mmxext)},
                     {28, any(kr_h264_pred_horizontal_8x8c_8_mmxext)},
                     {29, any(kr_h264_pred_vertical_8x8c_8_sse2)},
                     {30, any(kr_h264_pred_plane_8x8c_8_sse2)},
                     {32, any(kr_h264_pred_top_dc_8x8c_8_mmxext)},
                     {38, any(kr_h264_pred_dc_16x16_8_sse2)},
                     {39, any(kr_h264_pred_horizontal_16x16_8_sse2)},
                     {40, any(kr_h264_pred_vertical_16x16_8_sse)},
                     {41, any(kr_h264_pred_plane_16x16_8_sse2)},
                 });
}

TEST(H264PredX86Dispatch, Depth10)
{
    // Slots 21, 22 and 41 are absent, so at depth 10 horizontal-down and vertical-left 8x8 and the
    // 16x16 plane are expected to stay portable even with every flag set.
    const std::vector<Install> luma = {
        {2, any(kr_h264_pred_dc_4x4_10_mmxext)},
        {3, any(kr_h264_pred_diag_down_left_4x4_10_avx)},
        {4, any(kr_h264_pred_diag_down_right_4x4_10_avx)},
        {5, any(kr_h264_pred_vertical_right_4x4_10_avx)},
        {6, any(kr_h264_pred_horizontal_down_4x4_10_avx)},
        {7, any(kr_h264_pred_vertical_left_4x4_10_avx)},
        {8, any(kr_h264_pred_horizontal_up_4x4_10_mmxext)},
        {15, any(kr_h264_pred_vertical_8x8l_10_avx)},
        {16, any(kr_h264_pred_horizontal_8x8l_10_avx)},
        {17, any(kr_h264_pred_dc_8x8l_10_avx)},
        {18, any(kr_h264_pred_diag_down_left_8x8l_10_avx)},
        {19, any(kr_h264_pred_diag_down_right_8x8l_10_avx)},
        {20, any(kr_h264_pred_vertical_right_8x8l_10_avx)},
        {23, any(kr_h264_pred_horizontal_up_8x8l_10_avx)},
        {25, any(kr_h264_pred_top_dc_8x8l_10_avx)},
        {26, any(kr_h264_pred_dc_mid_8x8l_10_sse2)},
        {38, any(kr_h264_pred_dc_16x16_10_sse2)},
        {39, any(kr_h264_pred_horizontal_16x16_10_sse2)},
        {40, any(kr_h264_pred_vertical_16x16_10_sse2)},
        {42, any(kr_h264_pred_left_dc_16x16_10_sse2)},
        {43, any(kr_h264_pred_top_dc_16x16_10_sse2)},
        {44, any(kr_h264_pred_dc_mid_16x16_10_sse2)},
    };
    // A copy, because the 4:2:2 check at the end still needs the list without the 8x8 chroma
    // members.
    std::vector<Install> full = luma;
    full.insert(full.end(), {
                                {27, any(kr_h264_pred_dc_8x8c_10_sse2)},
                                {28, any(kr_h264_pred_horizontal_8x8c_10_sse2)},
                                {29, any(kr_h264_pred_vertical_8x8c_10_sse2)},
                                {30, any(kr_h264_pred_plane_8x8c_10_sse2)},
                                {32, any(kr_h264_pred_top_dc_8x8c_10_sse2)},
                            });
    expect_table(table_for(kAllFlags, NX_CODEC_ID_H264, 10, 1), table_for(0, NX_CODEC_ID_H264, 10, 1),
                 full);
    expect_table(table_for(kAllFlags, NX_CODEC_ID_H264, 10, 2), table_for(0, NX_CODEC_ID_H264, 10, 2),
                 luma);
}

// AVX2 without AVX (a forced set) installs nothing in VEX encoding at
// depth 10, and the 8-bit AVX2 member is the vp8 one alone.
TEST(H264PredX86Dispatch, Avx2WithoutAvx)
{
    const int flags = kAllFlags & ~NX_CPU_FLAG_AVX;
    const KRH264PredFuncs t = table_for(flags, NX_CODEC_ID_H264, 10, 1);
    EXPECT_EQ(any(t.intra4x4[3]), any(kr_h264_pred_diag_down_left_4x4_10_sse2));
    EXPECT_EQ(any(t.intra8x8[0]), any(kr_h264_pred_vertical_8x8l_10_sse2));
    // This member steps down to SSSE3 where the two above step down to SSE2: each slot falls back
    // to the best level it has below AVX.
    EXPECT_EQ(any(t.intra8x8[3]), any(kr_h264_pred_diag_down_left_8x8l_10_ssse3));
    // The full-flag table is passed as the base with an empty list, so this asks for two identical
    // tables: dropping AVX must change nothing for 8-bit H.264.
    expect_table(table_for(flags, NX_CODEC_ID_H264, 8, 1), table_for(kAllFlags, NX_CODEC_ID_H264, 8, 1), {});
}

TEST(H264PredX86Dispatch, OtherCodecs)
{
    const KRH264PredFuncs vp8 = table_for(kAllFlags, NX_CODEC_ID_VP8, 8, 1);
    const KRH264PredFuncs vp7 = table_for(kAllFlags, NX_CODEC_ID_VP7, 8, 1);
    // The AVX2 TrueMotion member goes to VP8 alone; VP7 gets the SSE2 one from the same flags. The
    // loop below holds what the two codecs share.
    EXPECT_EQ(any(vp8.intra16x16[3]), any(kr_h264_pred_tm_vp8_16x16_8_avx2));
    EXPECT_EQ(any(vp7.intra16x16[3]), any(kr_h264_pred_tm_vp8_16x16_8_sse2));
    for (const KRH264PredFuncs &t : {vp8, vp7}) {
        EXPECT_EQ(any(t.intra_chroma[3]), any(kr_h264_pred_tm_vp8_8x8c_8_ssse3));
        EXPECT_EQ(any(t.intra_chroma[0]), any(kr_h264_pred_dc_vp8_8x8c_8_mmxext));
        EXPECT_EQ(any(t.intra4x4[9]), any(kr_h264_pred_tm_vp8_4x4_8_ssse3));
        EXPECT_EQ(any(t.intra4x4[0]), any(kr_h264_pred_vertical_vp8_4x4_8_mmxext));
        EXPECT_EQ(any(t.intra4x4[3]), any(kr_h264_pred_diag_down_left_4x4_8_mmxext));
    }
    // No vp8 TrueMotion without AVX2 for vp8 either.
    EXPECT_EQ(any(table_for(kAllFlags & ~NX_CPU_FLAG_AVX2, NX_CODEC_ID_VP8, 8, 1).intra16x16[3]),
              any(kr_h264_pred_tm_vp8_16x16_8_sse2));

    const KRH264PredFuncs portable = table_for(0, NX_CODEC_ID_RV40, 8, 1);
    const KRH264PredFuncs rv40 = table_for(kAllFlags, NX_CODEC_ID_RV40, 8, 1);
    // Five of these slots, 3, 7, 8, 27 and 32, do get x86 members for H.264. For RV40 they must
    // keep the portable RV40 table's members.
    for (int slot : {0, 3, 7, 8, 9, 27, 32})
        EXPECT_EQ(kr_h264_pred_slot_member(rv40, slot), kr_h264_pred_slot_member(portable, slot))
            << "slot " << slot;
    EXPECT_EQ(any(rv40.intra16x16[3]), any(kr_h264_pred_plane_rv40_16x16_8_ssse3));
    EXPECT_EQ(any(rv40.intra_chroma[1]), any(kr_h264_pred_horizontal_8x8c_8_ssse3));
    EXPECT_EQ(any(rv40.intra4x4[2]), any(kr_h264_pred_dc_4x4_8_mmxext));

    // For SVQ3 only the plane member and slot 3 are told apart from H.264 here; slot 7 shares the
    // H.264 kernel.
    const KRH264PredFuncs svq3 = table_for(kAllFlags, NX_CODEC_ID_SVQ3, 8, 1);
    EXPECT_EQ(any(svq3.intra16x16[3]), any(kr_h264_pred_plane_svq3_16x16_8_ssse3));
    EXPECT_EQ(any(svq3.intra4x4[7]), any(kr_h264_pred_vertical_left_4x4_8_mmxext));
    EXPECT_EQ(any(svq3.intra4x4[3]), kr_h264_pred_slot_member(table_for(0, NX_CODEC_ID_SVQ3, 8, 1), 3));
}

// ------------------------------------- members without a portable twin

int clip8(int v)
{
    return std::clamp(v, 0, 255);
}

// The 1-2-1 smoothing filter, rounded to nearest; a flat input stays unchanged, as (4 * 255 + 2)
// >> 2 = 255.
int f3(int a, int b, int c)
{
    return (a + 2 * b + c + 2) >> 2;
}

using Model = std::function<int(const Plane<uint8_t> &, const uint8_t *tr, int x, int y)>;

// x may be -1, which gives the corner; the models rely on that.
int T(const Plane<uint8_t> &p, int x)
{
    return p.at(kX + x, kY - 1);
}

int L(const Plane<uint8_t> &p, int y)
{
    return p.at(kX - 1, kY + y);
}

// Plane rules of 16x16 slot 41 for the other codecs.
int plane16(const Plane<uint8_t> &p, int x, int y, NXCodecID codec)
{
    // Sums of differences mirrored about position 7, each weighted by its distance k. At k = 8 the
    // far sample is the corner, for both the row and the column.
    int gh = 0, gv = 0;
    for (int k = 1; k <= 8; k++) {
        gh += k * (T(p, 7 + k) - T(p, 7 - k));
        gv += k * (L(p, 7 + k) - (7 - k < 0 ? T(p, -1) : L(p, 7 - k)));
    }
    int b, c;
    // The codecs round differently and this shows for negative sums. With a sum of -100, RV40
    // shifts -500 by 6 and gets -8, while SVQ3 computes (5 * -25) / 16 and truncates to -7.
    if (codec == NX_CODEC_ID_RV40) {
        b = (5 * gh) >> 6;
        c = (5 * gv) >> 6;
    } else {
        // For SVQ3 the axes are swapped: the vertical sum gives the slope along x and the
        // horizontal sum the slope along y.
        b = (5 * (gv / 4)) / 16;
        c = (5 * (gh / 4)) / 16;
    }
    // Where x and y are both 7 the slopes drop out and the result is the rounded mean of the last
    // left and last top sample. The sum may be negative or too large, so the clip comes after the
    // shift.
    return clip8((16 * (L(p, 15) + T(p, 15)) + b * (x - 7) + c * (y - 7) + 16) >> 5);
}

struct ModelCase {
    // Also decides whether the case runs: a kernel that needs SSSE3 or AVX2 must have that word in
    // its name.
    const char *name;
    int size;
    std::function<void(uint8_t *, const uint8_t *, int)> fn;
    Model model;
};

TEST(H264PredX86, CodecSpecificMembersMatchModels)
{
    // Top plus left minus corner, clipped: 255 + 255 - 0 gives 510 and becomes 255.
    const auto tm = [](const Plane<uint8_t> &p, const uint8_t *, int x, int y) {
        return clip8(T(p, x) + L(p, y) - T(p, -1));
    };
    // Adapts the kernels without an above-right argument to the signature of ModelCase::fn by
    // dropping that argument.
    const auto wrap = [](void (*f)(uint8_t *, int)) {
        return [f](uint8_t *d, const uint8_t *, int s) { f(d, s); };
    };
    const std::vector<ModelCase> cases = {
        {"tm_vp8_4x4 mmxext", 4, kr_h264_pred_tm_vp8_4x4_8_mmxext, tm},
        {"tm_vp8_4x4 ssse3", 4, kr_h264_pred_tm_vp8_4x4_8_ssse3, tm},
        {"tm_vp8_8x8c sse2", 8, wrap(kr_h264_pred_tm_vp8_8x8c_8_sse2), tm},
        {"tm_vp8_8x8c ssse3", 8, wrap(kr_h264_pred_tm_vp8_8x8c_8_ssse3), tm},
        {"tm_vp8_16x16 sse2", 16, wrap(kr_h264_pred_tm_vp8_16x16_8_sse2), tm},
        {"tm_vp8_16x16 avx2", 16, wrap(kr_h264_pred_tm_vp8_16x16_8_avx2), tm},
        {"vertical_vp8_4x4", 4, kr_h264_pred_vertical_vp8_4x4_8_mmxext,
         [](const Plane<uint8_t> &p, const uint8_t *tr, int x, int) {
             // Column 0 takes the corner as its left neighbour. Column 3 takes tr[0] as its right
             // one, not column 4 of the row above, which holds noise here.
             return f3(T(p, x - 1), T(p, x), x == 3 ? tr[0] : T(p, x + 1));
         }},
        {"dc_vp8_8x8c", 8, wrap(kr_h264_pred_dc_vp8_8x8c_8_mmxext),
         [](const Plane<uint8_t> &p, const uint8_t *, int, int) {
             // The 8 is half of the 16 samples summed and rounds the mean: sixteen samples of 100
             // give 1608 >> 4 = 100.
             int s = 8;
             for (int i = 0; i < 8; i++)
                 s += T(p, i) + L(p, i);
             return s >> 4;
         }},
        {"plane_rv40 sse2", 16, wrap(kr_h264_pred_plane_rv40_16x16_8_sse2),
         [](const Plane<uint8_t> &p, const uint8_t *, int x, int y) { return plane16(p, x, y, NX_CODEC_ID_RV40); }},
        {"plane_rv40 ssse3", 16, wrap(kr_h264_pred_plane_rv40_16x16_8_ssse3),
         [](const Plane<uint8_t> &p, const uint8_t *, int x, int y) { return plane16(p, x, y, NX_CODEC_ID_RV40); }},
        {"plane_svq3 sse2", 16, wrap(kr_h264_pred_plane_svq3_16x16_8_sse2),
         [](const Plane<uint8_t> &p, const uint8_t *, int x, int y) { return plane16(p, x, y, NX_CODEC_ID_SVQ3); }},
        {"plane_svq3 ssse3", 16, wrap(kr_h264_pred_plane_svq3_16x16_8_ssse3),
         [](const Plane<uint8_t> &p, const uint8_t *, int x, int y) { return plane16(p, x, y, NX_CODEC_ID_SVQ3); }},
    };
    const bool avx2 = nx_get_cpu_flags() & NX_CPU_FLAG_AVX2;
    const bool ssse3 = nx_get_cpu_flags() & NX_CPU_FLAG_SSSE3;
    check_dsp::Rng rng;
    Plane<uint8_t> p = noise_plane<uint8_t>(rng);
    for (const ModelCase &mc : cases) {
        const std::string name = mc.name;
        // These kernels are called directly, not through a table chosen for the CPU, so the test
        // itself has to pass over those the host cannot execute.
        if ((!avx2 && name.find("avx2") != std::string::npos) ||
            (!ssse3 && name.find("ssse3") != std::string::npos))
            continue;
        SCOPED_TRACE(name);
        for (int it = 0; it < 2000; it++) {
            draw(p, {mc.size, mc.size, mc.size, false}, 8, rng);
            uint8_t tr[4];
            for (uint8_t &v : tr)
                v = uint8_t(rng.range(0, 255));
            // The model reads its neighbours from a copy taken before the call, so a kernel that
            // damages them cannot alter the expected values as well.
            Plane<uint8_t> before(kPlaneW, kPlaneH);
            before.copy_from(p);
            mc.fn(block(p), tr, int(p.stride()));
            for (int y = 0; y < mc.size; y++)
                for (int x = 0; x < mc.size; x++)
                    ASSERT_EQ(p.at(kX + x, kY + y), mc.model(before, tr, x, y))
                        << "x=" << x << " y=" << y << " iteration " << it;
        }
    }
}

// --------------------------------------------- the cases named outright

TEST(H264PredX86, NamedCases)
{
    // 10-bit 16x16 DC of all-1023 neighbours, and the mid-level fills.
    const KRH264PredFuncs t10 = table_for(nx_get_cpu_flags(), NX_CODEC_ID_H264, 10, 1);
    Plane<uint16_t> p(kPlaneW, kPlaneH);
    // The 32 neighbours sum to 32736, or 32752 with the rounding term, just within a signed 16-bit
    // lane; the shift by 5 gives back 1023.
    p.fill(1023);
    // The table is built from the host's own flags, so its members can be called here, unlike
    // those of the dispatch tests.
    t10.intra16x16[0](reinterpret_cast<uint8_t *>(&p.at(kX, kY)), int(p.stride()));
    EXPECT_EQ(p.at(kX + 15, kY + 15), 1023);
    p.fill(0);
    t10.intra16x16[6](reinterpret_cast<uint8_t *>(&p.at(kX, kY)), int(p.stride()));
    // Placed directly to the right of the 16x16 block, so the loop below can check both fills in
    // one pass.
    t10.intra8x8[11](reinterpret_cast<uint8_t *>(&p.at(kX + 16, kY)), 0, 0, int(p.stride()));
    // The mid level at 10 bits is 1 << 9 = 512. Columns 16 to 23 below row 7 must still be 0,
    // which shows that the 8x8 fill stops after 8 rows.
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 24; x++)
            ASSERT_EQ(p.at(kX + x, kY + y), x < 16 || y < 8 ? 512 : 0) << x << "," << y;

    // 8-bit chroma DC with a bright left column: quadrants by the rule.
    const KRH264PredFuncs t8 = table_for(nx_get_cpu_flags(), NX_CODEC_ID_H264, 8, 1);
    Plane<uint8_t> c(kPlaneW, kPlaneH);
    c.fill(10);
    for (int y = 0; y < 8; y++)
        c.at(kX - 1, kY + y) = 250;
    // DC does not use the corner, so this value must leave no trace in the results.
    c.at(kX - 1, kY - 1) = 0;
    t8.intra_chroma[0](block(c), int(c.stride()));
    // The top-left quadrant averages its four top and four left samples: 1044 >> 3 = 130.
    EXPECT_EQ(c.at(kX, kY), (40 + 1000 + 4) >> 3);
    // The top-right quadrant uses only the row above it, and the bottom-left one below only the
    // left column beside it, so these give a clean 10 and 250.
    EXPECT_EQ(c.at(kX + 4, kY), 10);
    EXPECT_EQ(c.at(kX, kY + 4), 250);
    // The bottom-right quadrant mixes top samples 4 to 7 with left samples 4 to 7, which gives 130
    // again.
    EXPECT_EQ(c.at(kX + 4, kY + 4), (40 + 1000 + 4) >> 3);

    // 8x8 luma, top-right clear: T'[7] = (T[6] + 3 T[7] + 2) >> 2 and the
    // row above past column 7 has no effect; horizontal-up ends in L'[7].
    Plane<uint8_t> l(kPlaneW, kPlaneH);
    l.fill(0);
    for (int i = 0; i < 16; i++)
        l.at(kX + i, kY - 1) = uint8_t(i < 8 ? 16 * i : 255);
    t8.intra8x8[0](block(l), 0x8000, 0, int(l.stride()));
    // (96 + 336 + 2) >> 2 = 108. Had the 255 in column 8 been used as the right neighbour, the
    // result would be 144.
    EXPECT_EQ(l.at(kX + 7, kY), (96 + 3 * 112 + 2) >> 2);
    // With tl set, the corner (0) is the left neighbour of T[0] = 0, and T[1] = 16 the right one:
    // 18 >> 2 = 4.
    EXPECT_EQ(l.at(kX + 0, kY), (0 + 0 + 16 + 2) >> 2);
    for (int y = 0; y < 8; y++)
        l.at(kX - 1, kY + y) = uint8_t(30 * y);
    t8.intra8x8[8](block(l), 0, 0, int(l.stride()));
    // The left column is 0, 30, up to 210. The filter gives l6 = 722 >> 2 = 180, and l7 = 812 >> 2
    // = 203, where the last sample is its own lower neighbour.
    const int l6 = (150 + 2 * 180 + 210 + 2) >> 2, l7 = (180 + 3 * 210 + 2) >> 2;
    // Horizontal-up depends on x + 2y. At 13 it blends the last two filtered samples, 791 >> 2 =
    // 197; beyond 13, as in the two checks below, it repeats l7.
    EXPECT_EQ(l.at(kX + 5, kY + 4), (l6 + 3 * l7 + 2) >> 2);
    EXPECT_EQ(l.at(kX + 7, kY + 7), l7);
    EXPECT_EQ(l.at(kX + 6, kY + 4), l7);
}


// ------------------------------------------------------- table-wide sweep

// Whether the twin tests above run a flat slot: 4x4 and 8x8 modes 0..11
// and the chroma and 16x16 slots 27..44.
bool twin_checked(int slot)
{
    // Slots 12 to 14 and those from 45 up are left out. The ranges must follow the loops of the
    // twin tests: widening them here without a test would hide unchecked members from the sweep.
    return slot <= 11 || (slot >= 15 && slot <= 44);
}

// The flat slots of t whose members differ from the portable table's and
// that no twin test runs.
std::vector<int> unchecked_slots(const KRH264PredFuncs &t, const KRH264PredFuncs &portable)
{
    std::vector<int> out;
    for (int slot = 0; slot < kH264PredSlotCount; slot++)
        if (kr_h264_pred_slot_member(t, slot) != kr_h264_pred_slot_member(portable, slot) && !twin_checked(slot))
            out.push_back(slot);
    return out;
}

// Every member any level installs for H.264, at every depth and chroma
// format, sits in a slot the twin tests run.
TEST(H264PredX86Sweep, EveryInstalledMemberIsChecked)
{
    // Counts the members that differ from the portable table, so that the sweep cannot pass merely
    // because no level installed anything.
    int installed = 0;
    for (const check_dsp::CpuLevel &level : check_dsp::cpu_levels()) {
        // A level without flags is the portable table itself and has nothing to compare.
        if (!level.flags)
            continue;
        SCOPED_TRACE(level.name);
        for (int idc : {1, 2})
            for (int depth : kDepthsAll) {
                const KRH264PredFuncs portable = table_for(0, NX_CODEC_ID_H264, depth, idc);
                const KRH264PredFuncs t = table_for(level.flags, NX_CODEC_ID_H264, depth, idc);
                // Collected into one string so that a failure names every uncovered slot at once.
                std::string slots;
                for (int slot : unchecked_slots(t, portable))
                    slots += " " + std::to_string(slot);
                EXPECT_EQ(slots, "") << "depth " << depth << " idc " << idc;
                for (int slot = 0; slot < kH264PredSlotCount; slot++)
                    installed += kr_h264_pred_slot_member(t, slot) != kr_h264_pred_slot_member(portable, slot);
            }
    }
    EXPECT_GT(installed, 0);
}

// A member planted (test-only) in a slot without a twin test fails the sweep.
TEST(H264PredX86Sweep, PlantedMemberFailsTheSweep)
{
    const KRH264PredFuncs portable = table_for(0, NX_CODEC_ID_H264, 8, 1);
    KRH264PredFuncs planted = portable;
    // Another portable member serves as the plant: the table is only compared, never called, and
    // all that matters is that the pointer differs from the one normally in the slot.
    // intra4x4_add[0] is flat slot 47.
    planted.intra4x4_add[0] = portable.intra4x4_add[1];
    EXPECT_EQ(unchecked_slots(planted, portable), std::vector<int>{47});
    planted = portable;
    // The counterpart: this slot, 38, differs as well, but BlockTwins runs it, so it must not be
    // reported.
    planted.intra16x16[0] = portable.intra16x16[1];
    EXPECT_TRUE(unchecked_slots(planted, portable).empty());
}

} // namespace
