// CAVLC residual groups as the macroblock layer reads them (4:2:0 chroma
// with its empty-plane step, intra 16x16 AC, luma quarters, each block's
// nC from counts kept in registers) against the same blocks read one by one
// through the general path, on biased random bits at random neighbour
// counts: the result, the reader position, every count in the grid and
// every coefficient (with a guard after the buffer) must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "libnxcodec/defs.h"
#include "libnxcodec/get_bits.h"
#include "libnxcodec/h264/cavlc.h"
#include "libnxcodec/h264/cavlc_tables.h"
#include "libnxcodec/h264/mb.h"
#include "libnxcodec/h264/h264dec.h"
#include "tests/support/log_capture.h"

namespace {

// Scans that are not the identity, so that a coefficient stored at the
// wrong scan index shows.
constexpr uint8_t kScan[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
constexpr uint8_t kScan8x8[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};
constexpr uint8_t kChromaDcScan[4] = {0, 16, 32, 48};
constexpr int16_t kGuard = 0x5A5A;
constexpr int kCoeffs = 2 * 256; // two planes
// Counts a neighbour can hold: each coeff_token table's range and 64, the
// mark of an unavailable neighbour.
constexpr uint8_t kNeighbourCounts[] = {0, 0, 0, 1, 1, 2, 3, 4, 6, 8, 11, 16, 64};

struct Outcome {
    int ret = 0;
    uint32_t bit_pos = 0;
    std::vector<uint8_t> grid;
    std::vector<int16_t> coeffs;
};

struct Group {
    const char *name;
    // The macroblock layer's reading, and the same blocks one by one.
    std::function<int(const KRH264Context *, KRH264SliceContext *, KRBitReader *, int16_t *,
                      const uint32_t *const *)>
        grouped, one_by_one;
};

int block_by_block(const KRH264Context *h, KRH264SliceContext *sl, KRBitReader *gb,
                   int16_t *coeffs, int n, int offset, const uint8_t *scan, const uint32_t *qmul,
                   int max_coeff)
{
    return kr_h264_decode_residual(h, sl, gb, coeffs + (offset << h->pixel_shift), n, scan, qmul,
                                   max_coeff);
}

int chroma_one_by_one(const KRH264Context *h, KRH264SliceContext *sl, KRBitReader *gb,
                      int16_t *coeffs, bool ac, const uint32_t *const *qmul)
{
    for (int c = 0; c < 2; c++)
        if (block_by_block(h, sl, gb, coeffs, 49 + c, 256 * c, kChromaDcScan, nullptr, 4) < 0)
            return -1;
    for (int c = 0; ac && c < 2; c++)
        for (int i = 0; i < 4; i++)
            if (block_by_block(h, sl, gb, coeffs, 16 + 16 * c + i, 256 * c + 16 * i, kScan + 1,
                               qmul[c], 15) < 0)
                return -1;
    return 0;
}

// Quarters of plane p coded in cbp; uncoded quarters get zero counts.
int quarters_one_by_one(const KRH264Context *h, KRH264SliceContext *sl, KRBitReader *gb,
                        int16_t *coeffs, int p, int cbp, bool dct8, const uint32_t *qmul)
{
    int word = 0;
    for (int q = 0; q < 4; q++) {
        uint8_t *cell = &sl->nnz_grid[kr_h264_scan8[16 * p + 4 * q]];
        if (!(cbp & (1 << q))) {
            cell[0] = cell[1] = cell[8] = cell[9] = 0;
            continue;
        }
        for (int k = 0; k < 4; k++) {
            const int n = 16 * p + 4 * q + k;
            const int ret = dct8 ? block_by_block(h, sl, gb, coeffs, n, 64 * q, kScan8x8 + 16 * k,
                                                  qmul, 16)
                                 : block_by_block(h, sl, gb, coeffs, n, 64 * q + 16 * k, kScan,
                                                  qmul, 16);
            if (ret < 0)
                return -1;
        }
        if (dct8)
            cell[0] = (uint8_t)(cell[0] + cell[1] + cell[8] + cell[9]);
        if (cell[0] | cell[1] | cell[8] | cell[9])
            word |= 1 << q;
    }
    return word;
}

const Group kGroups[] = {
    {"chroma420_dc",
     [](auto h, auto sl, auto gb, auto c, auto q) {
         return kr_h264_decode_chroma420_residual(h, sl, gb, c, false, kScan + 1, q);
     },
     [](auto h, auto sl, auto gb, auto c, auto q) {
         return chroma_one_by_one(h, sl, gb, c, false, q);
     }},
    {"chroma420_dc_ac",
     [](auto h, auto sl, auto gb, auto c, auto q) {
         return kr_h264_decode_chroma420_residual(h, sl, gb, c, true, kScan + 1, q);
     },
     [](auto h, auto sl, auto gb, auto c, auto q) {
         return chroma_one_by_one(h, sl, gb, c, true, q);
     }},
    {"intra16_ac",
     [](auto h, auto sl, auto gb, auto c, auto q) {
         return kr_h264_decode_intra16_ac(h, sl, gb, c, 0, kScan + 1, q[0]);
     },
     [](auto h, auto sl, auto gb, auto c, auto q) {
         for (int i = 0; i < 16; i++)
             if (block_by_block(h, sl, gb, c, i, 16 * i, kScan + 1, q[0], 15) < 0)
                 return -1;
         return 0;
     }},
    {"quarters_all",
     [](auto h, auto sl, auto gb, auto c, auto q) {
         return kr_h264_decode_luma_quarters(h, sl, gb, c, 0, 15, false, kScan, q[0]);
     },
     [](auto h, auto sl, auto gb, auto c, auto q) {
         return quarters_one_by_one(h, sl, gb, c, 0, 15, false, q[0]);
     }},
    {"quarters_1_and_2",
     [](auto h, auto sl, auto gb, auto c, auto q) {
         return kr_h264_decode_luma_quarters(h, sl, gb, c, 0, 6, false, kScan, q[0]);
     },
     [](auto h, auto sl, auto gb, auto c, auto q) {
         return quarters_one_by_one(h, sl, gb, c, 0, 6, false, q[0]);
     }},
    {"quarters_8x8_plane1",
     [](auto h, auto sl, auto gb, auto c, auto q) {
         return kr_h264_decode_luma_quarters(h, sl, gb, c, 1, 13, true, kScan8x8, q[0]);
     },
     [](auto h, auto sl, auto gb, auto c, auto q) {
         return quarters_one_by_one(h, sl, gb, c, 1, 13, true, q[0]);
     }},
};

void PrintTo(const Group &g, std::ostream *os) { *os << g.name; }

struct Runner {
    std::unique_ptr<KRH264Context> h = std::make_unique<KRH264Context>();
    std::unique_ptr<KRH264SliceContext> sl = std::make_unique<KRH264SliceContext>();
    uint32_t qmul[2][64];

    explicit Runner(int pixel_shift)
    {
        kr_h264_cavlc_init_tables();
        h->pixel_shift = pixel_shift;
        // Distinct factors per position and plane: a level dequantised at
        // the wrong position or with the other plane's factors differs.
        for (int i = 0; i < 64; i++) {
            qmul[0][i] = 64 + 16 * i;
            qmul[1][i] = 80 + 24 * i;
        }
    }

    Outcome run(const Group &g, bool grouped, const std::vector<uint8_t> &bits, int bit_count,
                const std::vector<uint8_t> &grid, int skip_bits = 0)
    {
        std::memcpy(sl->nnz_grid, grid.data(), sizeof(sl->nnz_grid));
        // Both planes (32-bit coefficients at most), then a guard.
        std::vector<int16_t> area(2 * kCoeffs + 256, kGuard);
        std::fill(area.begin(), area.begin() + 2 * kCoeffs, int16_t(0));
        KRBitReader br;
        kr_br_init(&br, bits.data(), bit_count);
        kr_br_skip(&br, skip_bits);
        const uint32_t *const q[2] = {qmul[0], qmul[1]};
        Outcome o;
        o.ret = (grouped ? g.grouped : g.one_by_one)(h.get(), sl.get(), &br, area.data(), q);
        o.bit_pos = br.bit_pos;
        o.grid.assign(sl->nnz_grid, sl->nnz_grid + sizeof(sl->nnz_grid));
        o.coeffs = area;
        return o;
    }
};

// Random bits of the given density, padded as the reader expects.
std::vector<uint8_t> random_bits(std::mt19937 &rng, std::bernoulli_distribution &bit, int bytes)
{
    std::vector<uint8_t> bits(bytes + NX_INPUT_BUFFER_PADDING_SIZE, 0);
    for (int i = 0; i < 8 * bytes; i++)
        bits[i / 8] |= (uint8_t)(bit(rng) << (7 - i % 8));
    return bits;
}

// A count grid of values a neighbour can hold.
std::vector<uint8_t> random_grid(std::mt19937 &rng, size_t cells)
{
    std::vector<uint8_t> grid(cells);
    for (uint8_t &cell : grid)
        cell = kNeighbourCounts[rng() % std::size(kNeighbourCounts)];
    return grid;
}

// Both readings refused, or both accepted with the same result, reader
// position, counts and coefficients.
::testing::AssertionResult same_outcome(const Outcome &a, const Outcome &b)
{
    if ((a.ret < 0) != (b.ret < 0))
        return ::testing::AssertionFailure() << "refused " << (a.ret < 0) << " against " << (b.ret < 0);
    if (b.ret < 0)
        return ::testing::AssertionSuccess();
    if (a.ret != b.ret)
        return ::testing::AssertionFailure() << "result " << a.ret << " against " << b.ret;
    if (a.bit_pos != b.bit_pos)
        return ::testing::AssertionFailure() << "reader at " << a.bit_pos << " against " << b.bit_pos;
    if (a.grid != b.grid)
        return ::testing::AssertionFailure() << "counts differ";
    if (a.coeffs != b.coeffs)
        return ::testing::AssertionFailure() << "coefficients differ";
    return ::testing::AssertionSuccess();
}

class H264CavlcGroups : public ::testing::TestWithParam<Group> {};

TEST_P(H264CavlcGroups, GroupedReadingMatchesBlockByBlock)
{
    const Group &g = GetParam();
    LogCapture quiet; // refused codes log
    std::mt19937 rng(1234);
    int accepted = 0, refused = 0;
    for (int ps = 0; ps < 2; ps++) {
        Runner r(ps);
        // Mostly ones (empty blocks at small nC), even, and mostly zeros
        // (long codes and refusals).
        for (const double ones : {0.92, 0.75, 0.5, 0.3}) {
            std::bernoulli_distribution bit(ones);
            for (int trial = 0; trial < 1500; trial++) {
                const int bytes = 1 + (int)(rng() % 48);
                const std::vector<uint8_t> bits = random_bits(rng, bit, bytes);
                const std::vector<uint8_t> grid = random_grid(rng, sizeof(r.sl->nnz_grid));
                const Outcome a = r.run(g, true, bits, 8 * bytes, grid);
                const Outcome b = r.run(g, false, bits, 8 * bytes, grid);
                const std::string where = std::string(g.name) + " ps " + std::to_string(ps) +
                                          " ones " + std::to_string(ones) + " trial " +
                                          std::to_string(trial);
                ASSERT_TRUE(std::all_of(a.coeffs.begin() + 2 * kCoeffs, a.coeffs.end(),
                                        [](int16_t v) { return v == kGuard; }))
                    << where;
                ASSERT_TRUE(same_outcome(a, b)) << where;
                if (b.ret < 0)
                    refused++;
                else
                    accepted++;
            }
        }
    }
    // Both outcomes were exercised.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(refused, 50);
}

INSTANTIATE_TEST_SUITE_P(Residual, H264CavlcGroups, ::testing::ValuesIn(kGroups),
                         [](const ::testing::TestParamInfo<Group> &info) {
                             return std::string(info.param.name);
                         });

// Every coded pattern of the quarters (the reader visits only the coded
// ones and clears the plane's counts first), both transforms, luma and a
// 4:4:4 chroma plane: the same agreement on fewer trials each.
TEST(H264CavlcGroups, EveryQuarterPatternMatchesBlockByBlock)
{
    LogCapture quiet;
    std::mt19937 rng(99);
    int accepted = 0;
    Runner r(0);
    std::bernoulli_distribution bit(0.6);
    for (int cbp = 0; cbp < 16; cbp++) {
        for (const bool dct8 : {false, true}) {
            for (int p = 0; p < 3; p++) {
                const uint8_t *scan = dct8 ? kScan8x8 : kScan;
                const Group g{
                    "pattern",
                    [=](auto h, auto sl, auto gb, auto c, auto q) {
                        return kr_h264_decode_luma_quarters(h, sl, gb, c, p, cbp, dct8, scan,
                                                            q[0]);
                    },
                    [=](auto h, auto sl, auto gb, auto c, auto q) {
                        return quarters_one_by_one(h, sl, gb, c, p, cbp, dct8, q[0]);
                    }};
                for (int trial = 0; trial < 60; trial++) {
                    const int bytes = 4 + (int)(rng() % 40);
                    const std::vector<uint8_t> bits = random_bits(rng, bit, bytes);
                    const std::vector<uint8_t> grid = random_grid(rng, sizeof(r.sl->nnz_grid));
                    const Outcome a = r.run(g, true, bits, 8 * bytes, grid);
                    const Outcome b = r.run(g, false, bits, 8 * bytes, grid);
                    const std::string where = "cbp " + std::to_string(cbp) + " dct8 " +
                                              std::to_string(dct8) + " plane " +
                                              std::to_string(p) + " trial " +
                                              std::to_string(trial);
                    ASSERT_TRUE(same_outcome(a, b)) << where;
                    accepted += b.ret >= 0;
                }
            }
        }
    }
    EXPECT_GT(accepted, 1000);
}

// Every 10-bit continuation after the coeff_token of two coefficients
// without trailing ones (the two-level look-up's whole domain, and the
// longer codes it leaves to the general path), then random bits: a 4:2:0
// chroma DC block with and without AC, and a luma 4x4 block at nC 0.
TEST(H264CavlcGroups, TwoLevelCodesMatchBlockByBlock)
{
    LogCapture quiet;
    std::mt19937 rng(7);
    std::bernoulli_distribution bit(0.5);
    Runner r(0);
    struct Case {
        const char *name;
        int token_len;
        unsigned token_bits;
        const Group *group;
    };
    const Case cases[] = {
        {"chroma dc", kr_h264_chroma_dc_coeff_token_len[4 * 2],
         kr_h264_chroma_dc_coeff_token_bits[4 * 2], &kGroups[0]},
        {"chroma dc ac", kr_h264_chroma_dc_coeff_token_len[4 * 2],
         kr_h264_chroma_dc_coeff_token_bits[4 * 2], &kGroups[1]},
        {"luma nC 0", kr_h264_coeff_token_len[0][4 * 2], kr_h264_coeff_token_bits[0][4 * 2],
         &kGroups[3]},
    };
    int accepted = 0;
    for (const Case &c : cases) {
        for (unsigned tail = 0; tail < 1024; tail++) {
            const int bytes = 24;
            std::vector<uint8_t> bits(bytes + NX_INPUT_BUFFER_PADDING_SIZE, 0);
            auto put = [&](int at, int v) { bits[at / 8] |= (uint8_t)(v << (7 - at % 8)); };
            int at = 0;
            for (int i = c.token_len - 1; i >= 0; i--)
                put(at++, (c.token_bits >> i) & 1);
            for (int i = 9; i >= 0; i--)
                put(at++, (tail >> i) & 1);
            while (at < 8 * bytes)
                put(at++, bit(rng));
            // Neighbour counts 0: nC 0 for the first luma block.
            const std::vector<uint8_t> grid(sizeof(r.sl->nnz_grid), 0);
            const Outcome a = r.run(*c.group, true, bits, 8 * bytes, grid);
            const Outcome b = r.run(*c.group, false, bits, 8 * bytes, grid);
            const std::string where = std::string(c.name) + " tail " + std::to_string(tail);
            ASSERT_TRUE(same_outcome(a, b)) << where;
            accepted += b.ret >= 0;
        }
    }
    EXPECT_GT(accepted, 2000);
}

// Runs of the longest blocks the short look-up takes whole at nC 0 or 1
// (one coefficient: a 2-bit coeff_token, its sign and a 7-bit total_zeros,
// 10 bits), mixed with shorter ones, from every bit offset of the reader's
// window: the quarter reader checks its window once for four such blocks,
// so a check that leaves too few bits ahead shows here.
TEST(H264CavlcGroups, LongShortBlocksFromEveryOffsetMatchBlockByBlock)
{
    LogCapture quiet;
    std::mt19937 rng(5);
    Runner r(0);
    const int token_len = kr_h264_coeff_token_len[0][4 + 1];
    const unsigned token_bits = kr_h264_coeff_token_bits[0][4 + 1];
    for (int offset = 0; offset < 64; offset++) {
        for (int trial = 0; trial < 8; trial++) {
            const int bytes = 8 + 16 * 10 / 8 + 2;
            std::vector<uint8_t> bits(bytes + NX_INPUT_BUFFER_PADDING_SIZE, 0);
            auto put = [&](int at, unsigned code, int len) {
                for (int i = len - 1; i >= 0; i--, at++)
                    bits[at / 8] |= (uint8_t)(((code >> i) & 1) << (7 - at % 8));
                return at;
            };
            int at = 0;
            for (; at < offset; at++)
                put(at, rng() & 1, 1);
            int longest = 0;
            for (int block = 0; block < 16; block++) {
                // total_zeros 9 or 10 mostly (7 bits), else any up to 10.
                const int tz = rng() % 4 ? 9 + (int)(rng() % 2) : (int)(rng() % 11);
                at = put(at, token_bits, token_len);
                at = put(at, rng() & 1, 1);
                at = put(at, kr_h264_total_zeros_bits[0][tz], kr_h264_total_zeros_len[0][tz]);
                longest += tz >= 9;
            }
            ASSERT_LE(at, 8 * bytes);
            ASSERT_GT(longest, 0);
            const std::vector<uint8_t> grid(sizeof(r.sl->nnz_grid), 0);
            const Outcome a = r.run(kGroups[3], true, bits, 8 * bytes, grid, offset);
            const Outcome b = r.run(kGroups[3], false, bits, 8 * bytes, grid, offset);
            ASSERT_GE(b.ret, 0);
            ASSERT_EQ(b.bit_pos, (uint32_t)at);
            ASSERT_TRUE(same_outcome(a, b)) << "offset " << offset << " trial " << trial;
        }
    }
}

// Blocks of one to three coefficients that are all trailing ones or have
// one level after them, the quarter reader's token hand-off and placement
// path: every such coeff_token of each table, level prefixes around the
// longest it takes (13) and the first it leaves to the general path (14),
// then every 10-bit continuation (total_zeros and run_before codes, and
// the longer ones it leaves), as the first block of luma quarters (16
// positions) and of intra 16x16 AC (15).
TEST(H264CavlcGroups, SmallBlockCodesMatchBlockByBlock)
{
    LogCapture quiet;
    std::mt19937 rng(11);
    std::bernoulli_distribution bit(0.5);
    Runner r(0);
    int accepted = 0;
    for (const uint8_t nc : {0, 2, 4, 8}) {
        const int t = nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
        for (int tc = 1; tc <= 3; tc++) {
            for (int t1 = tc - 1; t1 <= tc; t1++) {
                const int token_len = kr_h264_coeff_token_len[t][4 * tc + t1];
                const unsigned token_bits = kr_h264_coeff_token_bits[t][4 * tc + t1];
                for (const int prefix : {0, 3, 13, 14}) {
                    if (t1 == tc && prefix)
                        continue; // no level to read
                    for (const Group *g : {&kGroups[3], &kGroups[2]}) {
                        for (unsigned tail = 0; tail < 1024; tail++) {
                            const int bytes = 24;
                            std::vector<uint8_t> bits(bytes + NX_INPUT_BUFFER_PADDING_SIZE, 0);
                            auto put = [&](int at, int v) {
                                bits[at / 8] |= (uint8_t)(v << (7 - at % 8));
                            };
                            int at = 0;
                            for (int i = token_len - 1; i >= 0; i--)
                                put(at++, (token_bits >> i) & 1);
                            for (int i = 0; i < t1; i++)
                                put(at++, bit(rng));
                            if (t1 < tc) {
                                at += prefix;
                                put(at++, 1);
                            }
                            for (int i = 9; i >= 0; i--)
                                put(at++, (tail >> i) & 1);
                            while (at < 8 * bytes)
                                put(at++, bit(rng));
                            const std::vector<uint8_t> grid(sizeof(r.sl->nnz_grid), nc);
                            const Outcome a = r.run(*g, true, bits, 8 * bytes, grid);
                            const Outcome b = r.run(*g, false, bits, 8 * bytes, grid);
                            ASSERT_TRUE(same_outcome(a, b))
                                << g->name << " nC " << (int)nc << " tc " << tc << " t1 " << t1
                                << " prefix " << prefix << " tail " << tail;
                            accepted += b.ret >= 0;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(accepted, 40000);
}

} // namespace

namespace {

// Runs of reads through the window reader (kinds as
// kr_h264_cavlc_read_golomb takes them, 4 a vector difference pair, each
// drawn by `draw`) against the slice reader's, on bits of each bias in
// `ones` that end near or past the end of the data (where the slice reader
// clamps and both must read padding zeros). Counts the runs that reached
// the clamped end and the pairs read.
template <typename Draw>
void expect_window_reads_as_slice_reader(uint32_t seed, std::initializer_list<double> ones_list,
                                         Draw draw, int *past_end, int *pairs)
{
    std::mt19937 rng(seed);
    for (const double ones : ones_list) {
        std::bernoulli_distribution bit(ones);
        for (int trial = 0; trial < 3000; trial++) {
            const int bytes = 1 + (int)(rng() % 24);
            std::vector<uint8_t> data(bytes + NX_INPUT_BUFFER_PADDING_SIZE, 0);
            for (int i = 0; i < 8 * bytes; i++)
                data[i / 8] |= (uint8_t)(bit(rng) << (7 - i % 8));
            const int count = 1 + (int)(rng() % 12);
            std::vector<int> kinds(count);
            for (int &k : kinds)
                k = draw(rng);
            KRBitReader a, b;
            kr_br_init(&a, data.data(), 8 * bytes);
            b = a;
            std::vector<int64_t> got(count);
            kr_h264_cavlc_read_golomb(&a, kinds.data(), count, got.data());
            for (int i = 0; i < count; i++) {
                std::vector<int64_t> want;
                switch (kinds[i]) {
                case 0: want = {kr_br_read_ue31(&b)}; break;
                case 1: want = {kr_br_read_ue(&b)}; break;
                case 2: want = {kr_br_read_ue_long(&b)}; break;
                case 3: want = {kr_br_read_se(&b)}; break;
                default:
                    want = {kr_br_read_se(&b)};
                    want.push_back(kr_br_read_se(&b));
                    ++*pairs;
                    break;
                }
                for (size_t j = 0; j < want.size() && i < count; j++, i++)
                    ASSERT_EQ(got[i], want[j]) << "ones " << ones << " trial " << trial
                                               << " read " << i << " kind " << kinds[i];
                i--;
            }
            ASSERT_EQ(a.bit_pos, b.bit_pos) << "ones " << ones << " trial " << trial;
            *past_end += kr_br_left(&b) < 0;
        }
    }
}

// The macroblock layer's Exp-Golomb reads through its window reader
// against the slice reader's, on runs of reads over biased random bits,
// and on all-zero data (the longest codes, refused by the 25-bit read).
TEST(H264CavlcGolomb, WindowReadsMatchTheSliceReader)
{
    int past_end = 0, pairs = 0;
    expect_window_reads_as_slice_reader(
        99, {0.5, 0.2, 0.05, 0.0}, [](std::mt19937 &rng) { return (int)(rng() % 4); }, &past_end,
        &pairs);
    // The clamped end was reached often.
    EXPECT_GT(past_end, 1000);
}

// Vector differences read as pairs (both codes from one window where both
// are short) against two signed reads of the slice reader, mixed with the
// other reads so that a pair starts anywhere in the window, on bits biased
// from mostly short codes to codes past nine bits and to the end of the
// data.
TEST(H264CavlcGolomb, VectorDifferencePairsMatchTwoSignedReads)
{
    int past_end = 0, pairs = 0;
    expect_window_reads_as_slice_reader(
        7, {0.7, 0.5, 0.25, 0.1},
        [](std::mt19937 &rng) { return rng() % 3 ? 4 : (int)(rng() % 4); }, &past_end, &pairs);
    EXPECT_GT(pairs, 10000);
    EXPECT_GT(past_end, 1000);
}

} // namespace
