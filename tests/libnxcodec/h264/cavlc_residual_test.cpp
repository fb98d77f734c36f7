// CAVLC 4x4 residual blocks as the macroblock layer reads them (short
// look-ups first) against the general path alone: every code start of a
// few bits, at each coeff_token table, 15 and 16 positions (the intra
// 16x16 DC blocks among them) and both coefficient widths, gives the same
// result, coefficients, count and reader position; and hand-written blocks
// decode to known coefficients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "libnxcodec/defs.h"
#include "libnxcodec/get_bits.h"
#include "libnxcodec/h264/cavlc.h"
#include "libnxcodec/h264/cavlc_tables.h"
#include "libnxcodec/h264/mb.h"
#include "libnxcodec/h264/h264dec.h"
#include "tests/support/log_capture.h"

namespace {

// A scan that is not the identity, so that a coefficient stored at the
// wrong scan index shows. It sits behind 8 entries that point far outside
// the block: a corrupt run that stepped before the scan's start would store
// there, and the guard around the block shows it.
constexpr uint8_t kScanStorage[8 + 16] = {200, 200, 200, 200, 200, 200, 200, 200, 0, 1, 4, 8,
                                          5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
const uint8_t *const kScan = kScanStorage + 8;
constexpr int16_t kGuard = 0x5A5A;

struct Outcome {
    int ret = 0;
    uint32_t bit_pos = 0;
    int count = 0;
    std::vector<int32_t> coeffs;
    bool outside_written = false;
};

struct Decoder {
    std::unique_ptr<KRH264Context> h = std::make_unique<KRH264Context>();
    std::unique_ptr<KRH264SliceContext> sl = std::make_unique<KRH264SliceContext>();
    uint32_t qmul[16];

    explicit Decoder(int pixel_shift)
    {
        kr_h264_cavlc_init_tables();
        h->pixel_shift = pixel_shift;
        // Distinct factors: a level dequantised at the wrong position
        // differs.
        for (int i = 0; i < 16; i++)
            qmul[i] = 64 + 16 * i;
    }

    // Block n with both neighbours' counts at nc (so that nC is nc); the
    // DC block of plane p (n 48 + p) takes them from the plane's first
    // block's neighbours.
    Outcome run(bool short_path, const std::vector<uint8_t> &bits, int n, int nc, int max_coeff)
    {
        const int i8 = kr_h264_scan8[n];
        const int i8_nc = kr_h264_scan8[n >= 48 ? 16 * (n - 48) : n];
        std::memset(sl->nnz_grid, 0, sizeof(sl->nnz_grid));
        sl->nnz_grid[i8_nc - 1] = (uint8_t)nc;
        sl->nnz_grid[i8_nc - 8] = (uint8_t)nc;
        sl->nnz_grid[i8] = 99;
        // The block (up to 16 32-bit coefficients) followed by a guard that
        // reaches past the farthest index a stray scan entry can name.
        alignas(16) int16_t area[32 + 2 * 256];
        std::fill(std::begin(area), std::end(area), kGuard);
        std::fill(area, area + 32, int16_t(0));
        int16_t *const block = area;
        KRBitReader br;
        kr_br_init(&br, bits.data(), (int)(bits.size() - NX_INPUT_BUFFER_PADDING_SIZE) * 8);
        const uint8_t *scan = max_coeff == 15 ? kScan + 1 : kScan;
        Outcome o;
        o.ret = short_path ? kr_h264_decode_residual_4x4(h.get(), sl.get(), &br, block, n, scan,
                                                         qmul, max_coeff)
                           : kr_h264_decode_residual(h.get(), sl.get(), &br, block, n, scan,
                                                     qmul, max_coeff);
        o.bit_pos = br.bit_pos;
        o.count = sl->nnz_grid[i8];
        o.outside_written = !std::all_of(area + 32, std::end(area), [](int16_t v) { return v == kGuard; });
        for (int i = 0; i < 16; i++) {
            if (h->pixel_shift) {
                int32_t v;
                std::memcpy(&v, reinterpret_cast<const uint8_t *>(block) + 4 * i, 4);
                o.coeffs.push_back(v);
            } else {
                o.coeffs.push_back(block[i]);
            }
        }
        return o;
    }
};

// The bits of s ('0'/'1'), then tail, then the padding.
std::vector<uint8_t> pack(const std::string &s, uint64_t tail = 0)
{
    std::vector<uint8_t> out((s.size() + 64 + 7) / 8 + NX_INPUT_BUFFER_PADDING_SIZE, 0);
    size_t pos = 0;
    auto put = [&](int bit) {
        if (bit)
            out[pos / 8] |= (uint8_t)(0x80 >> (pos % 8));
        pos++;
    };
    for (char c : s)
        put(c == '1');
    for (int i = 63; i >= 0; i--)
        put((int)(tail >> i) & 1);
    return out;
}

std::string bits_of(unsigned v, int len)
{
    std::string s;
    for (int i = len - 1; i >= 0; i--)
        s += (v >> i) & 1 ? '1' : '0';
    return s;
}

struct Shape {
    int n, max_coeff;
};

// Luma (16 positions), a Cb AC block and a Cr AC block of the second row
// (15), and the intra 16x16 DC blocks of luma and of a 4:4:4 chroma plane
// (16, stored without dequantisation).
constexpr Shape kShapes[] = {{5, 16}, {18, 15}, {42, 15}, {48, 16}, {50, 16}};
// nC values that pick each coeff_token table, at both ends of its range.
constexpr int kNc[] = {0, 1, 2, 3, 4, 7, 8, 16};

TEST(H264CavlcResidual, ShortAndGeneralPathsAgreeOnEveryCodeStart)
{
    LogCapture quiet; // refused codes log
    // Tails after the 13 enumerated bits: a long run of zeros (refusals
    // and long codes), ones, and a mixed pattern.
    const uint64_t tails[] = {0, ~0ull, 0x9b5e0d2c71a4f368ull};
    for (int ps = 0; ps < 2; ps++) {
        Decoder d(ps);
        for (const Shape &shape : kShapes) {
            for (int nc : kNc) {
                for (unsigned v = 0; v < (1u << 13); v++) {
                    for (uint64_t tail : tails) {
                        const std::vector<uint8_t> bits = pack(bits_of(v, 13), tail);
                        const Outcome g = d.run(false, bits, shape.n, nc, shape.max_coeff);
                        const Outcome s = d.run(true, bits, shape.n, nc, shape.max_coeff);
                        const std::string where = "ps " + std::to_string(ps) + " n " +
                                                  std::to_string(shape.n) + " nc " +
                                                  std::to_string(nc) + " code " +
                                                  bits_of(v, 13) + " tail " +
                                                  std::to_string(tail);
                        ASSERT_FALSE(g.outside_written) << where;
                        ASSERT_FALSE(s.outside_written) << where;
                        ASSERT_EQ(s.ret, g.ret) << where;
                        if (g.ret < 0)
                            continue;
                        ASSERT_EQ(s.bit_pos, g.bit_pos) << where;
                        ASSERT_EQ(s.count, g.count) << where;
                        ASSERT_EQ(s.coeffs, g.coeffs) << where;
                    }
                }
            }
        }
    }
}

// Blocks of two or three coefficients (any number of them trailing ones,
// the others the smallest levels) followed by every 14-bit start of their
// total_zeros and run_before codes: all placements, codes too long for one
// look-up, zeros past 15 positions, runs longer than the zeros left.
TEST(H264CavlcResidual, TwoAndThreeCoefficientPlacementsAgree)
{
    LogCapture quiet; // refused codes log
    const uint64_t tails[] = {0, ~0ull};
    for (int ps = 0; ps < 2; ps++) {
        Decoder d(ps);
        for (const Shape &shape : kShapes) {
            for (int nc : {0, 8}) {
                const int t = nc < 2 ? 0 : 3; // coeff_token table
                for (int tc = 2; tc <= 3; tc++) {
                    for (int t1 = 0; t1 <= tc; t1++) {
                        const int sym = 4 * tc + t1;
                        std::string head = bits_of(kr_h264_coeff_token_bits[t][sym],
                                                   kr_h264_coeff_token_len[t][sym]);
                        head += std::string("101").substr(0, t1);
                        // Level prefix 1 at suffix length 0, then "1" and
                        // a suffix bit at length 1.
                        for (int i = t1; i < tc; i++)
                            head += i == t1 ? "1" : "10";
                        int accepted = 0;
                        for (unsigned v = 0; v < (1u << 14); v++) {
                            for (uint64_t tail : tails) {
                                const std::vector<uint8_t> bits =
                                    pack(head + bits_of(v, 14), tail);
                                const Outcome g = d.run(false, bits, shape.n, nc, shape.max_coeff);
                                const Outcome s = d.run(true, bits, shape.n, nc, shape.max_coeff);
                                const std::string where =
                                    "ps " + std::to_string(ps) + " n " + std::to_string(shape.n) +
                                    " nc " + std::to_string(nc) + " code " + head + " " +
                                    bits_of(v, 14);
                                ASSERT_FALSE(g.outside_written) << where;
                                ASSERT_FALSE(s.outside_written) << where;
                                ASSERT_EQ(s.ret, g.ret) << where;
                                if (g.ret < 0)
                                    continue;
                                accepted++;
                                ASSERT_EQ(g.count, tc) << where;
                                ASSERT_EQ(s.bit_pos, g.bit_pos) << where;
                                ASSERT_EQ(s.count, g.count) << where;
                                ASSERT_EQ(s.coeffs, g.coeffs) << where;
                            }
                        }
                        EXPECT_GT(accepted, 1000) << head;
                    }
                }
            }
        }
    }
}

// A block written by a plain writer of the code (coefficients in scan
// order): coeff_token, trailing-one signs, levels with their growing suffix
// lengths (escapes at prefix 15 included), total_zeros and run_before. The
// bits written.
std::string write_block(const int (&coef)[16], int nc)
{
    int level[16], run[16];
    int tc = 0, last = -1;
    for (int i = 15; i >= 0; i--) {
        if (!coef[i])
            continue;
        if (last < 0)
            last = i;
        level[tc] = coef[i];
        run[tc] = 0;
        for (int j = i - 1; j >= 0 && !coef[j]; j--)
            run[tc]++;
        tc++;
    }
    const int table = nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
    int t1 = 0;
    while (t1 < tc && t1 < 3 && (level[t1] == 1 || level[t1] == -1))
        t1++;
    const int sym = 4 * tc + t1;
    std::string out = bits_of(kr_h264_coeff_token_bits[table][sym],
                              kr_h264_coeff_token_len[table][sym]);
    if (!tc)
        return out;
    for (int i = 0; i < t1; i++)
        out += level[i] < 0 ? "1" : "0";
    int suffix_length = tc > 10 && t1 < 3;
    for (int i = t1; i < tc; i++) {
        int code = level[i] > 0 ? 2 * level[i] - 2 : -2 * level[i] - 1;
        if (i == t1 && t1 < 3)
            code -= 2;
        int prefix, suffix_bits, suffix;
        if (suffix_length == 0 && code < 14) {
            prefix = code, suffix_bits = 0, suffix = 0;
        } else if (suffix_length == 0 && code < 30) {
            prefix = 14, suffix_bits = 4, suffix = code - 14;
        } else if (suffix_length > 0 && code < 15 << suffix_length) {
            prefix = code >> suffix_length, suffix_bits = suffix_length;
            suffix = code & ((1 << suffix_length) - 1);
        } else {
            prefix = 15, suffix_bits = 12;
            suffix = code - (suffix_length ? 15 << suffix_length : 30);
        }
        out += std::string(prefix, '0') + "1" + bits_of(suffix, suffix_bits);
        if (suffix_length == 0)
            suffix_length = 1;
        if (std::abs(level[i]) > 3 << (suffix_length - 1) && suffix_length < 6)
            suffix_length++;
    }
    int zeros = last + 1 - tc;
    if (tc < 16)
        out += bits_of(kr_h264_total_zeros_bits[tc - 1][zeros],
                       kr_h264_total_zeros_len[tc - 1][zeros]);
    for (int i = 0; i < tc - 1 && zeros > 0; i++) {
        const int z = std::min(zeros, 7) - 1;
        out += bits_of(kr_h264_run_bits[z][run[i]], kr_h264_run_len[z][run[i]]);
        zeros -= run[i];
    }
    return out;
}

// Random blocks of every count, most levels small and some large enough
// to climb every suffix length and take the prefix-15 escape, read back by
// both paths at each coeff_token table and both coefficient widths.
TEST(H264CavlcResidual, WrittenBlocksReadBack)
{
    std::mt19937 rng(12345);
    for (int ps = 0; ps < 2; ps++) {
        Decoder d(ps);
        for (int nc : {0, 2, 4, 8}) {
            for (int round = 0; round < 3000; round++) {
                int coef[16] = {};
                const int tc = 1 + (int)(rng() % 16);
                int order[16];
                for (int i = 0; i < 16; i++)
                    order[i] = i;
                std::shuffle(order, order + 16, rng);
                const int range = round % 3 == 0 ? 2000 : round % 3 == 1 ? 40 : 3;
                for (int i = 0; i < tc; i++) {
                    const int mag = 1 + (int)(rng() % range);
                    coef[order[i]] = rng() & 1 ? -mag : mag;
                }
                const std::string code = write_block(coef, nc);
                const std::vector<uint8_t> bits = pack(code, rng());
                std::vector<int32_t> want(16, 0);
                for (int i = 0; i < 16; i++)
                    want[kScan[i]] = (coef[i] * (int)d.qmul[kScan[i]] + 32) >> 6;
                for (int short_path = 0; short_path < 2; short_path++) {
                    const Outcome o = d.run(short_path, bits, 5, nc, 16);
                    const std::string where = "ps " + std::to_string(ps) + " nc " +
                                              std::to_string(nc) + " short " +
                                              std::to_string(short_path) + " code " + code;
                    ASSERT_EQ(o.ret, 0) << where;
                    ASSERT_FALSE(o.outside_written) << where;
                    ASSERT_EQ(o.bit_pos, code.size()) << where;
                    ASSERT_EQ(o.count, tc) << where;
                    ASSERT_EQ(o.coeffs, want) << where;
                }
            }
        }
    }
}

struct Case {
    const char *name;
    int nc, max_coeff;
    const char *bits;
    int ret;
    int used;        // bits read
    int count;       // non-zero count stored
    int pos, level; // the one coefficient's scan index and level (count 1)
};

// Codes that the short look-ups take, and their neighbours just beyond
// (longer total_zeros codes, larger levels, two coefficients), with what
// they must decode to.
const Case kCases[] = {
    {"empty_nc0", 0, 16, "1", 0, 1, 0, 0, 0},
    {"empty_nc2", 2, 15, "11", 0, 2, 0, 0, 0},
    {"empty_nc4", 4, 16, "1111", 0, 4, 0, 0, 0},
    {"empty_nc8", 8, 15, "000011", 0, 6, 0, 0, 0},
    // coeff_token "01": one trailing one, its sign, total_zeros.
    {"one_plus_first", 0, 16, "01" "0" "1", 0, 4, 1, 0, 1},
    {"one_minus_third", 0, 16, "01" "1" "010", 0, 6, 1, 2, -1},
    {"one_tz_5", 0, 15, "01" "0" "00011", 0, 8, 1, 5, 1},
    {"one_tz_9", 2, 16, "10" "1" "0000011", 0, 10, 1, 9, -1},
    // 10 bits and beyond: the general path.
    {"one_tz_11", 0, 16, "01" "0" "00000011", 0, 11, 1, 11, 1},
    {"one_tz_14", 0, 15, "01" "1" "000000010", 0, 12, 1, 14, -1},
    {"one_tz_15_of_16", 0, 16, "01" "0" "000000001", 0, 12, 1, 15, 1},
    // Zeros past the 15 positions of an AC block.
    {"one_tz_15_of_15", 0, 15, "01" "0" "000000001", -1, 0, 0, 0, 0},
    // coeff_token "000101": one larger level, prefix "1" is +2, "01" -2,
    // "001" +3, "0001" -3.
    {"two_first", 0, 16, "000101" "1" "1", 0, 8, 1, 0, 2},
    {"minus_two_second", 0, 16, "000101" "01" "011", 0, 11, 1, 1, -2},
    {"three_first", 0, 15, "000101" "001" "1", 0, 10, 1, 0, 3},
    {"minus_three_first", 3, 16, "001011" "0001" "1", 0, 11, 1, 0, -3},
    {"nc8_one_plus", 8, 16, "000001" "0" "1", 0, 8, 1, 0, 1},
    {"nc4_one_minus_tz2", 4, 16, "1110" "1" "010", 0, 8, 1, 2, -1},
    // A level with suffix bits (prefix 14: 4 more bits, level code
    // 14 + 0 + 2): general path.
    {"prefix_14", 0, 16, "000101" "000000000000001" "0000" "1", 0, 26, 1, 0, 9},
    // An unused coeff_token code at nC 0 (15 zeros then 1).
    {"bad_token", 0, 16, "0000000000000001", -1, 0, 0, 0, 0},
    // Two trailing ones, 7 zeros, then a run of 14 before the second: the
    // run steps 7 places before the scan's start and must be refused before
    // anything is stored there.
    {"run_past_the_zeros", 0, 16, "001" "00" "0011" "00000000001", -1, 0, 0, 0, 0},
};

class H264CavlcResidualCase : public ::testing::TestWithParam<std::tuple<int, Case>> {};

TEST_P(H264CavlcResidualCase, DecodesToTheCoefficient)
{
    const int ps = std::get<0>(GetParam());
    const Case &c = std::get<1>(GetParam());
    LogCapture quiet;
    Decoder d(ps);
    const std::vector<uint8_t> bits = pack(c.bits, 0x5555555555555555ull);
    for (int short_path = 0; short_path < 2; short_path++) {
        SCOPED_TRACE(short_path ? "short" : "general");
        const int n = c.max_coeff == 16 ? 5 : 18;
        const Outcome o = d.run(short_path, bits, n, c.nc, c.max_coeff);
        ASSERT_FALSE(o.outside_written);
        ASSERT_EQ(o.ret, c.ret);
        if (c.ret < 0)
            continue;
        EXPECT_EQ((int)o.bit_pos, c.used);
        EXPECT_EQ(o.count, c.count);
        std::vector<int32_t> want(16, 0);
        if (c.count) {
            const int pos = (c.max_coeff == 15 ? kScan + 1 : kScan)[c.pos];
            want[pos] = (c.level * (int)d.qmul[pos] + 32) >> 6;
        }
        EXPECT_EQ(o.coeffs, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, H264CavlcResidualCase,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::ValuesIn(kCases)),
                         [](const ::testing::TestParamInfo<std::tuple<int, Case>> &info) {
                             return std::string(std::get<1>(info.param).name) +
                                    (std::get<0>(info.param) ? "_wide" : "_narrow");
                         });

} // namespace
