// Every slot of the HEVC DSP table through the kernel check harness: each
// member the x86 step installs at a CPU level is run beside the portable
// one on the same random input, outputs compared with guard bytes around
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "libnxcodec/get_bits.h"
#include "libnxcodec/hevc/hevcdsp.h"
#include "tests/support/check_dsp.h"

namespace {

using check_dsp::Plane;
using check_dsp::Rng;

// Fresh random inputs per case in the bodies that loop. The portable and the tested member share
// the same input within a round.
constexpr int kRounds = 4;

// Passed to check_slot as the function that fills a table for one bit depth.
void setup(KRHEVCDSPFuncs *t, int depth)
{
    kr_hevc_dsp_setup(t, depth);
}

// Registers one slot, given by its byte offset in the table, with a body
// run(member, want_or_got, pixel_type_zero, rng) that the harness calls for
// the portable and the tested member alike; the body compares.
template <typename Func, typename Body>
void check(const std::string &name, size_t offset, Body &&body)
{
    // The slot is found by offset alone, so nothing verifies that Func is the type really stored
    // there. A wrong pairing of type and offset would call the member with the wrong arguments.
    // Each slot is run at depths 8, 9, 10 and 12.
    check_dsp::check_slot<KRHEVCDSPFuncs>(
        name, setup,
        [offset](const KRHEVCDSPFuncs &t) {
            Func f;
            // Copying the bytes reads the pointer without casting the table to another type, and
            // works for plain members and array elements alike.
            std::memcpy(&f, reinterpret_cast<const uint8_t *>(&t) + offset, sizeof(f));
            return f;
        },
        {8, 9, 10, 12}, body);
}

// Random coefficients of at most `bits` bits, signed.
std::vector<int16_t> coeffs(Rng &rng, int n, int bits)
{
    // The element type makes the values signed: 10 bits give -512 to 511, and 16 bits cover the
    // whole int16_t range.
    std::vector<int16_t> c(static_cast<size_t>(n));
    rng.fill(c.data(), c.size(), bits);
    return c;
}

TEST(HEVCDSPCheck, TransformAndResidualSlots)
{
    Rng rng;
    for (int i = 0; i < 4; i++) {
        // Index i stands for block sizes 4, 8, 16 and 32, the order of the table's arrays. The
        // offsets below step by one pointer per size.
        const int n = 4 << i;
        check<KRHEVCResidualAddFunc>(
            "residual_add[" + std::to_string(i) + "]",
            offsetof(KRHEVCDSPFuncs, residual_add) + i * sizeof(void *),
            [&](auto ref, auto fn, const check_dsp::Case &c) {
                // The callback receives a zero of the sample type for this depth. Only its type
                // matters: decltype turns it into Pixel for the planes.
                check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                    using Pixel = decltype(zero);
                    for (int r = 0; r < kRounds; r++) {
                        Plane<Pixel> want(n, n), got(n, n);
                        want.fill_random(rng, c.depth);
                        // The residual is added to what the block already holds, so both members
                        // must start from identical samples.
                        got.copy_from(want);
                        // Two bits more than a sample has, so sums run past both ends and the
                        // clipping is exercised. At 8 bits the residual spans -512 to 511 against
                        // samples of 0 to 255.
                        const auto res = coeffs(rng, n * n, c.depth + 2);
                        ref(want.bytes(), res.data(), want.stride());
                        fn(got.bytes(), res.data(), got.stride());
                        ASSERT_TRUE(check_dsp::same(want, got));
                    }
                });
            });
        check<KRHEVCIdctFunc>("idct[" + std::to_string(i) + "]",
                              offsetof(KRHEVCDSPFuncs, idct) + i * sizeof(void *),
                              [&](auto ref, auto fn, const check_dsp::Case &) {
                                  for (int r = 0; r < kRounds; r++) {
                                      auto want = coeffs(rng, n * n, 12), got = want;
                                      // The decoder's limit: x + y + 4 at the
                                      // last coefficient, none beyond.
                                      const int limit = rng.range(4, 2 * n + 2);
                                      // Clears the coefficients that the limit declares absent,
                                      // since a member may skip them and the results would then
                                      // differ for no fault of its own. For n = 4, limit 4 keeps
                                      // only the first coefficient, and limit 10 keeps all of
                                      // them, because the largest x + y is 6.
                                      for (int k = 0; k < n * n; k++)
                                          if (k % n + k / n > limit - 4)
                                              want[size_t(k)] = got[size_t(k)] = 0;
                                      ref(want.data(), limit);
                                      fn(got.data(), limit);
                                      ASSERT_TRUE(check_dsp::same(want.data(), got.data(), want.size()));
                                  }
                              });
        check<KRHEVCBlockFunc>("idct_dc[" + std::to_string(i) + "]",
                               offsetof(KRHEVCDSPFuncs, idct_dc) + i * sizeof(void *),
                               [&](auto ref, auto fn, const check_dsp::Case &) {
                                   for (int r = 0; r < kRounds; r++) {
                                       std::vector<int16_t> want(size_t(n * n)), got;
                                       // Only the first coefficient is set, the one input this
                                       // shortcut is meant for. It is drawn from the full 16-bit
                                       // range so that rounding and overflow at the extremes are
                                       // compared too.
                                       want[0] = int16_t(rng.range(-32768, 32767));
                                       got = want;
                                       ref(want.data());
                                       fn(got.data());
                                       ASSERT_TRUE(check_dsp::same(want.data(), got.data(), want.size()));
                                   }
                               });
    }
    check<KRHEVCBlockFunc>("dst_4x4", offsetof(KRHEVCDSPFuncs, dst_4x4),
                           [&](auto ref, auto fn, const check_dsp::Case &) {
                               // The transform works in place, so each member gets its own copy of
                               // the same 16 coefficients.
                               auto want = coeffs(rng, 16, 16), got = want;
                               ref(want.data());
                               fn(got.data());
                               ASSERT_TRUE(check_dsp::same(want.data(), got.data(), 16));
                           });
    check<KRHEVCResidualScaleFunc>("residual_scale", offsetof(KRHEVCDSPFuncs, residual_scale),
                                   [&](auto ref, auto fn, const check_dsp::Case &) {
                                       // The member takes the size as a logarithm: 2 to 5 mean
                                       // blocks of 4 to 32, and 1 << (2 * log2) is the number of
                                       // coefficients, 16 to 1024.
                                       for (int16_t log2 = 2; log2 <= 5; log2++) {
                                           auto want = coeffs(rng, 1 << (2 * log2), 16), got = want;
                                           ref(want.data(), log2);
                                           fn(got.data(), log2);
                                           ASSERT_TRUE(check_dsp::same(want.data(), got.data(), want.size()));
                                       }
                                   });
    check<KRHEVCResidualDpcmFunc>("residual_dpcm", offsetof(KRHEVCDSPFuncs, residual_dpcm),
                                  [&](auto ref, auto fn, const check_dsp::Case &) {
                                      // Both directions are run at each size, because accumulating
                                      // along rows and along columns are separate paths through
                                      // the same member.
                                      for (int16_t log2 = 2; log2 <= 5; log2++)
                                          for (int dir : {0, 1}) {
                                              auto want = coeffs(rng, 1 << (2 * log2), 16), got = want;
                                              ref(want.data(), log2, dir);
                                              fn(got.data(), log2, dir);
                                              ASSERT_TRUE(check_dsp::same(want.data(), got.data(), want.size()));
                                          }
                                  });
    check<KRHEVCPcmCopyFunc>(
        "pcm_copy", offsetof(KRHEVCDSPFuncs, pcm_copy), [&](auto ref, auto fn, const check_dsp::Case &c) {
            check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                using Pixel = decltype(zero);
                // The reader is given 256 bytes, and the other 64 are padding for reads ahead of
                // the current position. An 8x8 block of 12-bit samples takes only 96 bytes, so the
                // data cannot run out.
                std::vector<uint8_t> bits(256 + 64);
                rng.fill(bits.data(), bits.size());
                // PCM samples may have fewer bits than the picture. They are then scaled up to its
                // depth, so the coded depth is drawn anywhere from 1 to the full depth.
                const int pcm_depth = rng.range(1, c.depth);
                Plane<Pixel> want(8, 8), got(8, 8);
                // Each member advances the reader it is given, so each needs its own, started at
                // the same bit.
                KRBitReader a, b;
                kr_br_init8(&a, bits.data(), 256);
                kr_br_init8(&b, bits.data(), 256);
                ref(want.bytes(), want.stride(), 8, 8, &a, pcm_depth);
                fn(got.bytes(), got.stride(), 8, 8, &b, pcm_depth);
                ASSERT_TRUE(check_dsp::same(want, got));
            });
        });
}

TEST(HEVCDSPCheck, SaoAndDeblockingSlots)
{
    Rng rng;
    // The position in this list is the index into the sao_band and sao_edge arrays, so the order
    // must match the table's.
    constexpr int kSaoWidths[] = {8, 16, 32, 48, 64};
    for (int k = 0; k < 5; k++) {
        const int w = kSaoWidths[k];
        check<KRHEVCSaoBandFunc>(
            "sao_band[" + std::to_string(k) + "]", offsetof(KRHEVCDSPFuncs, sao_band) + k * sizeof(void *),
            [&](auto ref, auto fn, const check_dsp::Case &c) {
                check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                    using Pixel = decltype(zero);
                    for (int r = 0; r < kRounds; r++) {
                        // Heights are not tied to the width class: any number of rows from 1 to 64
                        // can occur, including odd ones.
                        const int h = rng.range(1, 64);
                        Plane<Pixel> src(w, h), want(w, h), got(w, h);
                        src.fill_random(rng, c.depth);
                        // Entry 0 stays 0, for samples that get no offset. The other four are
                        // scaled with the depth: -8 to 7 at 8 bits, -32 to 28 at 10 bits.
                        int16_t off[5] = {0};
                        for (int i = 1; i < 5; i++)
                            off[i] = int16_t(rng.range(-(8 << (c.depth - 8)), 7 << (c.depth - 8)));
                        // The first of four consecutive bands out of 32. Positions from 29 on wrap
                        // round: 30 selects bands 30, 31, 0 and 1.
                        const int pos = rng.range(0, 31);
                        ref(want.bytes(), src.bytes(), want.stride(), src.stride(), off, pos, w, h);
                        fn(got.bytes(), src.bytes(), got.stride(), src.stride(), off, pos, w, h);
                        ASSERT_TRUE(check_dsp::same(want, got));
                    }
                });
            });
        check<KRHEVCSaoEdgeFunc>(
            "sao_edge[" + std::to_string(k) + "]", offsetof(KRHEVCDSPFuncs, sao_edge) + k * sizeof(void *),
            [&](auto ref, auto fn, const check_dsp::Case &c) {
                check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                    using Pixel = decltype(zero);
                    for (int r = 0; r < kRounds; r++) {
                        const int h = rng.range(1, 64);
                        // The work area: rows 192 bytes apart, one sample of
                        // frame around the block.
                        Plane<Pixel> area(int(192 / sizeof(Pixel)), h + 2, 192);
                        area.fill_random(rng, c.depth);
                        // Steps one row and one sample into the area, so that every sample of the
                        // block has neighbours on all sides. The member takes no source stride,
                        // which makes the 192-byte row distance a fixed part of its contract.
                        const uint8_t *src = area.bytes() + 192 + sizeof(Pixel);
                        Plane<Pixel> want(w, h), got(w, h);
                        int16_t off[5] = {0};
                        for (int i = 1; i < 5; i++)
                            off[i] = int16_t(rng.range(-(8 << (c.depth - 8)), 7 << (c.depth - 8)));
                        // The four edge classes: horizontal, vertical and the two diagonals.
                        const int eo = rng.range(0, 3);
                        ref(want.bytes(), src, want.stride(), off, eo, w, h);
                        fn(got.bytes(), src, got.stride(), off, eo, w, h);
                        ASSERT_TRUE(check_dsp::same(want, got));
                    }
                });
            });
    }
    for (int v = 0; v < 2; v++)
        check<KRHEVCSaoEdgeRestoreFunc>(
            "sao_edge_restore[" + std::to_string(v) + "]",
            offsetof(KRHEVCDSPFuncs, sao_edge_restore) + v * sizeof(void *),
            [&](auto ref, auto fn, const check_dsp::Case &c) {
                check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                    using Pixel = decltype(zero);
                    // One size and a single round: each run of this body draws one edge class and
                    // one combination of the flags below.
                    const int w = 32, h = 32;
                    Plane<Pixel> area(int(192 / sizeof(Pixel)), h + 2, 192), want(w, h), got(w, h);
                    area.fill_random(rng, c.depth);
                    want.fill_random(rng, c.depth);
                    // The member may leave parts of the block alone, so both outputs start from
                    // the same random samples and untouched ones compare equal.
                    got.copy_from(want);
                    const uint8_t *src = area.bytes() + 192 + sizeof(Pixel);
                    KRHEVCSAOParams sao{};
                    // Type 2 is edge offset. Only component 0 is filled in, matching the component
                    // index 0 passed in the calls.
                    sao.sao_type_idx[0] = 2;
                    sao.sao_eo_class[0] = rng.range(0, 3);
                    const int32_t edge[4] = {rng.range(0, 1), rng.range(0, 1), rng.range(0, 1),
                                             rng.range(0, 1)};
                    const uint8_t lr[2] = {uint8_t(rng.range(0, 1)), uint8_t(rng.range(0, 1))};
                    const uint8_t tb[2] = {uint8_t(rng.range(0, 1)), uint8_t(rng.range(0, 1))};
                    const uint8_t diag[4] = {uint8_t(rng.range(0, 1)), uint8_t(rng.range(0, 1)),
                                             uint8_t(rng.range(0, 1)), uint8_t(rng.range(0, 1))};
                    // Unlike sao_edge, this member is told the source stride, so the 192 of the
                    // work area is passed explicitly.
                    ref(want.bytes(), src, want.stride(), 192, &sao, edge, w, h, 0, lr, tb, diag);
                    fn(got.bytes(), src, got.stride(), 192, &sao, edge, w, h, 0, lr, tb, diag);
                    ASSERT_TRUE(check_dsp::same(want, got));
                });
            });

    // Deblocking: an 8-line piece of an edge in the middle of a 16x16 block.
    const size_t luma[4] = {offsetof(KRHEVCDSPFuncs, deblock_luma_h),
                            offsetof(KRHEVCDSPFuncs, deblock_luma_v),
                            offsetof(KRHEVCDSPFuncs, deblock_luma_h_ref),
                            offsetof(KRHEVCDSPFuncs, deblock_luma_v_ref)};
    const size_t chroma[4] = {offsetof(KRHEVCDSPFuncs, deblock_chroma_h),
                              offsetof(KRHEVCDSPFuncs, deblock_chroma_v),
                              offsetof(KRHEVCDSPFuncs, deblock_chroma_h_ref),
                              offsetof(KRHEVCDSPFuncs, deblock_chroma_v_ref)};
    const char *names[4] = {"h", "v", "h_ref", "v_ref"};
    for (int i = 0; i < 4; i++) {
        // The offset arrays and the names share one order: h, v, h_ref, v_ref. Odd indices are
        // therefore vertical edges, and 2 and 3 are the _ref members.
        const bool vertical = i & 1;
        // Shared by luma and chroma. The call argument hides their different parameter lists, and
        // this body prepares the samples, places the edge and compares.
        auto body = [&, vertical](auto ref, auto fn, const check_dsp::Case &c, auto call) {
            check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                using Pixel = decltype(zero);
                for (int r = 0; r < kRounds; r++) {
                    Plane<Pixel> want(16, 16), got(16, 16);
                    // Smooth areas, so that the filters take their decisions
                    // both ways.
                    const int base = rng.range(0, (1 << c.depth) - 1);
                    // Samples stay within 8 steps of a common base, a step growing with the depth,
                    // such as 4 at 10 bits. The clamp keeps bases near 0 or the maximum inside the
                    // sample range.
                    for (int y = 0; y < 16; y++)
                        for (int x = 0; x < 16; x++)
                            want.at(x, y) = Pixel(std::min((1 << c.depth) - 1,
                                                           std::max(0, base + rng.range(-8, 8) *
                                                                                  (1 << (c.depth - 8)))));
                    got.copy_from(want);
                    // Byte offset of the first sample after the edge. A vertical edge starts at
                    // row 4, column 8 and a horizontal one at row 8, column 4. Its 8 lines thus
                    // run from 4 to 11, with 8 samples on either side of the edge to catch stray
                    // writes.
                    const ptrdiff_t at = vertical ? 4 * want.stride() + 8 * ptrdiff_t(sizeof(Pixel))
                                                  : 8 * want.stride() + 4 * ptrdiff_t(sizeof(Pixel));
                    call(ref, want.bytes() + at, want.stride());
                    call(fn, got.bytes() + at, got.stride());
                    ASSERT_TRUE(check_dsp::same(want, got));
                }
            });
        };
        // One value for each 4-line half of the edge. They are drawn outside the bodies, so every
        // run for this index, luma and chroma, uses the same thresholds.
        const int32_t tc[2] = {rng.range(0, 24), rng.range(0, 24)};
        const int beta = rng.range(0, 64);
        // Only the _ref members can get a nonzero skip flag. It is possible for the p side in the
        // first half and for the q side in the second, so sides or halves that were mixed up would
        // show.
        const uint8_t skip_p[2] = {uint8_t(i >= 2 && rng.range(0, 1)), 0};
        const uint8_t skip_q[2] = {0, uint8_t(i >= 2 && rng.range(0, 1))};
        check<KRHEVCDeblockLumaFunc>(std::string("deblock_luma_") + names[i], luma[i],
                                     [&](auto ref, auto fn, const check_dsp::Case &c) {
                                         body(ref, fn, c, [&](auto f, uint8_t *pix, ptrdiff_t s) {
                                             f(pix, s, beta, tc, skip_p, skip_q);
                                         });
                                     });
        check<KRHEVCDeblockChromaFunc>(std::string("deblock_chroma_") + names[i], chroma[i],
                                       [&](auto ref, auto fn, const check_dsp::Case &c) {
                                           body(ref, fn, c, [&](auto f, uint8_t *pix, ptrdiff_t s) {
                                               // Same thresholds and flags as for luma, but chroma
                                               // filtering takes no beta.
                                               f(pix, s, tc, skip_p, skip_q);
                                           });
                                       });
    }
}

// The motion-compensation slots: blocks of the cell's width class (widths
// of class 0 other than 2 too), random heights, fractions and weights,
// exact source windows and intermediate blocks.
TEST(HEVCDSPCheck, MotionCompensationSlots)
{
    Rng rng;
    // Indexed by width class, so the order must match the second dimension of the table's arrays.
    static constexpr int kWidths[] = {2, 4, 6, 8, 12, 16, 24, 32, 48, 64};
    static const char *kNames[] = {"qpel_put", "qpel_uni", "qpel_uni_w", "qpel_bi", "qpel_bi_w",
                                   "epel_put", "epel_uni", "epel_uni_w", "epel_bi", "epel_bi_w"};
    for (int array = 0; array < 10; array++)
        for (int cls = 0; cls < 10; cls++)
            for (int cell = 0; cell < 4; cell++) {
                const bool chroma = array >= 5;
                // Within the luma and the chroma group the five kinds repeat in the same order:
                // put, uni, uni_w, bi, bi_w. The cell's high bit is the vertical fraction and its
                // low bit the horizontal one, so cell 2 filters vertically only.
                const int kind = array % 5, w = kWidths[cls], cy = cell >> 1, cx = cell & 1;
                // Treats the ten arrays as one run of pointers, 40 to each array. For example
                // epel_put[3][1][0] is 5 * 40 + 3 * 4 + 2 = 214 pointers after qpel_put. This
                // holds only while the arrays stay adjacent in the table and in the order of
                // kNames.
                const size_t offset = offsetof(KRHEVCDSPFuncs, qpel_put) +
                                      size_t(array * 40 + cls * 4 + cell) * sizeof(void *);
                const std::string name = std::string(kNames[array]) + "[" + std::to_string(cls) +
                                         "][" + std::to_string(cy) + "][" + std::to_string(cx) + "]";
                auto body = [&](auto ref, auto fn, const check_dsp::Case &c) {
                    check_dsp::with_pixel_type(c.depth, [&](auto zero) {
                        using Pixel = decltype(zero);
                        // Extra samples that the interpolation filters need on each side: 3 and 4
                        // for the 8-tap luma filter, 1 and 2 for the 4-tap chroma filter.
                        const int before = chroma ? 1 : 3, after = chroma ? 2 : 4;
                        for (int r = 0; r < kRounds; r++) {
                            const int h = rng.range(1, 64);
                            const int bx = cx ? before : 0, by = cy ? before : 0;
                            // The window grows only in a direction that is filtered. A luma block
                            // of width 8 with a horizontal fraction gets rows of 8 + 3 + 4 = 15
                            // samples, without one it gets 8.
                            const int sw = w + bx + (cx ? after : 0), sh = h + by + (cy ? after : 0);
                            // The x86 members may read up to 16 samples
                            // past a row (the next row's, or this padding).
                            std::vector<Pixel> src(size_t(sw) * sh + 16);
                            rng.fill(src.data(), src.size(), c.depth);
                            const uint8_t *s =
                                reinterpret_cast<const uint8_t *>(src.data() + by * sw + bx);
                            // Rows are packed without gaps, so the stride is just the window width
                            // in bytes and is often not a multiple of any vector size.
                            const ptrdiff_t ss = sw * ptrdiff_t(sizeof(Pixel));
                            // The second prediction has rows 64 values apart, whatever the block
                            // width. The last row needs only w values, plus 8 of padding.
                            std::vector<int16_t> src2(size_t(h - 1) * 64 + w + 8);
                            rng.fill(src2.data(), src2.size(), 15);
                            // Quarter positions for luma, eighths for chroma, and never 0. Cells
                            // without a fraction in one direction receive a nonzero value for it
                            // as well, which must not affect their result.
                            const intptr_t mx = rng.range(1, chroma ? 7 : 3),
                                           my = rng.range(1, chroma ? 7 : 3);
                            const int denom = rng.range(0, 7);
                            const int w0 = rng.range(-128, 127), w1 = rng.range(-128, 127);
                            const int o0 = rng.range(-128, 127), o1 = rng.range(-128, 127);
                            const bool put = kind == 0;
                            // The put members write 16-bit values in rows of 64, so their plane is
                            // 128 bytes wide: 128 samples of one byte or 64 of two. The other
                            // kinds write real samples and get a plane of the block's width.
                            Plane<Pixel> want(put ? 64 * 2 / int(sizeof(Pixel)) : w, h,
                                              put ? 128 : 0),
                                got(put ? 64 * 2 / int(sizeof(Pixel)) : w, h, put ? 128 : 0);
                            // Both outputs start equal and whole planes are compared. In a put
                            // plane, values beyond the block width that only one member overwrites
                            // therefore count as a difference.
                            want.fill_random(rng);
                            got.copy_from(want);
                            // Picks the argument list from the type of the function pointer. The
                            // choice is made at compile time, since a call with another kind's
                            // arguments would not compile. This relies on the five kinds having
                            // distinct pointer types, while luma and chroma share them.
                            auto call = [&](auto f, Plane<Pixel> &out) {
                                using F = decltype(f);
                                uint8_t *d = out.bytes();
                                if constexpr (std::is_same_v<F, KRHEVCPutFunc>)
                                    f(reinterpret_cast<int16_t *>(d), s, ss, h, mx, my, w);
                                else if constexpr (std::is_same_v<F, KRHEVCUniFunc>)
                                    f(d, out.stride(), s, ss, h, mx, my, w);
                                else if constexpr (std::is_same_v<F, KRHEVCUniWFunc>)
                                    f(d, out.stride(), s, ss, h, denom, w1, o1, mx, my, w);
                                else if constexpr (std::is_same_v<F, KRHEVCBiFunc>)
                                    f(d, out.stride(), s, ss, src2.data(), h, mx, my, w);
                                else
                                    f(d, out.stride(), s, ss, src2.data(), h, denom, w0, w1, o0,
                                      o1, mx, my, w);
                            };
                            call(ref, want);
                            call(fn, got);
                            ASSERT_TRUE(check_dsp::same(want, got));
                        }
                    });
                };
                // The pointer type has to be known at compile time but kind is a loop variable, so
                // each kind gets its own instantiation of check with the same generic body.
                switch (kind) {
                case 0:
                    check<KRHEVCPutFunc>(name, offset, body);
                    break;
                case 1:
                    check<KRHEVCUniFunc>(name, offset, body);
                    break;
                case 2:
                    check<KRHEVCUniWFunc>(name, offset, body);
                    break;
                case 3:
                    check<KRHEVCBiFunc>(name, offset, body);
                    break;
                default:
                    check<KRHEVCBiWFunc>(name, offset, body);
                    break;
                }
            }
}

} // namespace
