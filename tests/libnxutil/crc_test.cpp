/*
 * Checks the CRC routines against known check values, a bit-at-a-time reference, and their own
 * results for split input and caller-built contexts. Tests built on CRCPaths loop over paths(),
 * force the CPU flags for one path, and only then fetch or build a context, since its contents
 * depend on those flags. The reference works on the conventional register, so to_value() and
 * from_value() translate on the way into and out of nx_crc(). The remaining tests cover rejected
 * parameters and the constants used for carry-less folding.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libnxutil/cpu.h"
#include "libnxutil/crc.h"

namespace {

struct CRCParams {
    NXCRCId id;
    bool reflected;
    int bits;
    uint32_t poly; // normal-order polynomial
};

// Rows must stand in the order of the id values, because StandardCheckValues picks its row with
// kCRCs[c.id].
constexpr CRCParams kCRCs[] = {
    {NX_CRC_8_ATM, false, 8, 0x07},          {NX_CRC_16_ANSI, false, 16, 0x8005},
    {NX_CRC_16_CCITT, false, 16, 0x1021},    {NX_CRC_32_IEEE, false, 32, 0x04C11DB7},
    {NX_CRC_32_IEEE_LE, true, 32, 0x04C11DB7}, {NX_CRC_16_ANSI_LE, true, 16, 0x8005},
    {NX_CRC_24_IEEE, false, 24, 0x864CFB},   {NX_CRC_8_EBU, false, 8, 0x1D},
};

// Conversions between the conventional register and the running value.
uint32_t to_value(const CRCParams &p, uint32_t reg)
{
    // A normal-order register is moved to the top of 32 bits and byte-swapped, which puts its most
    // significant byte lowest: for 16 bits, 0x31C3 becomes 0x31C30000 and then 0xC331. A reflected
    // register already is the running value.
    return p.reflected ? reg : __builtin_bswap32(reg << (32 - p.bits));
}
uint32_t from_value(const CRCParams &p, uint32_t v)
{
    // The swap happens before the shift, undoing to_value(): 0xC331 becomes 0x31C30000 and then
    // 0x31C3.
    return p.reflected ? v : __builtin_bswap32(v) >> (32 - p.bits);
}

// Bit-at-a-time reference in the conventional register form.
uint32_t reference_crc(const CRCParams &p, uint32_t reg, const uint8_t *data, size_t len)
{
    const uint32_t top = 1u << (p.bits - 1);
    // Shifting a 32-bit one by 32 is undefined, so the full width needs its own case.
    const uint32_t mask = p.bits == 32 ? 0xFFFFFFFFu : (1u << p.bits) - 1;
    for (size_t i = 0; i < len; i++)
        for (int b = 0; b < 8; b++) {
            // A reflected CRC takes the lowest bit of each byte first, a normal one the highest.
            const int bit = p.reflected ? (data[i] >> b) & 1 : (data[i] >> (7 - b)) & 1;
            if (p.reflected) {
                // The bit leaving the register is read before the shift destroys it. The reflected
                // form shifts right, so the polynomial is reflected as well: 0x8005 is applied as
                // 0xA001.
                const int out = reg & 1;
                reg >>= 1;
                if (out ^ bit)
                    reg ^= (uint32_t)nx_crc_reflect_bits(p.poly, p.bits);
            } else {
                const int out = (reg & top) != 0;
                reg = (reg << 1) & mask;
                if (out ^ bit)
                    reg ^= p.poly;
            }
        }
    return reg;
}

// Runs a test body once on the table path and once on the carry-less
// multiplication path (when the CPU has it), forcing the flag each way.
class CRCPaths : public ::testing::Test {
protected:
    // A failed ASSERT in the table pass leaves the body with the reduced flags still forced.
    // Teardown runs even then, so a later paths() does not inherit them.
    void TearDown() override { nx_force_cpu_flags(-1); }
    std::vector<std::pair<std::string, int>> paths()
    {
        // The flags are read before the caller forces anything, and a range-for evaluates paths()
        // once, so the "clmul" entry keeps the full set although the table pass runs first.
        const int cpu = nx_get_cpu_flags();
        std::vector<std::pair<std::string, int>> p = {{"table", cpu & ~NX_CPU_FLAG_CLMUL}};
        if (cpu & NX_CPU_FLAG_CLMUL)
            p.push_back({"clmul", cpu});
        return p;
    }
};

// An array of characters rather than a string literal, so sizeof gives the 9 data bytes with no
// terminator.
const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST_F(CRCPaths, StandardCheckValues)
{
    // init, xorout and check are in register form, not running-value form.
    const struct {
        NXCRCId id;
        uint32_t init, xorout, check;
        const char *name;
    } cases[] = {
        {NX_CRC_8_ATM, 0, 0, 0xF4, "CRC-8"},
        {NX_CRC_16_ANSI, 0, 0, 0xFEE8, "CRC-16/UMTS"},
        {NX_CRC_16_CCITT, 0, 0, 0x31C3, "CRC-16/XMODEM"},
        {NX_CRC_16_CCITT, 0xFFFF, 0, 0x29B1, "CRC-16/IBM-3740"},
        {NX_CRC_32_IEEE, 0xFFFFFFFF, 0xFFFFFFFF, 0xFC891918, "CRC-32/BZIP2"},
        {NX_CRC_32_IEEE, 0xFFFFFFFF, 0, 0x0376E6E7, "CRC-32/MPEG-2"},
        {NX_CRC_32_IEEE_LE, 0xFFFFFFFF, 0xFFFFFFFF, 0xCBF43926, "CRC-32"},
        {NX_CRC_16_ANSI_LE, 0, 0, 0xBB3D, "CRC-16/ARC"},
        {NX_CRC_16_ANSI_LE, 0xFFFF, 0, 0x4B37, "CRC-16/MODBUS"},
        {NX_CRC_24_IEEE, 0xB704CE, 0, 0x21CF02, "CRC-24/OPENPGP"},
        {NX_CRC_8_EBU, 0, 0, 0x37, "CRC-8/GSM-A"},
        {NX_CRC_8_EBU, 0xFF, 0xFF, 0x4B, "CRC-8/SAE-J1850"},
    };
    for (const auto &path : paths()) {
        nx_force_cpu_flags(path.second);
        for (const auto &c : cases) {
            const CRCParams &p = kCRCs[c.id];
            const NXCRC *ctx = nx_crc_get_table(c.id);
            ASSERT_NE(ctx, nullptr);
            // The first element tells the two kinds of context apart: it is 0 for the lookup table
            // and nonzero for carry-less multiplication. This also proves that the forced flags
            // took effect.
            EXPECT_EQ(ctx[0] != 0, path.first == "clmul");
            const uint32_t v = nx_crc(ctx, to_value(p, c.init), kCheck, sizeof(kCheck));
            // The final XOR belongs to the register, so it follows from_value(). The two CRC-32
            // rows in normal order show it: 0x0376E6E7 XOR 0xFFFFFFFF is 0xFC891918.
            EXPECT_EQ(from_value(p, v) ^ c.xorout, c.check) << c.name << " on " << path.first;
        }
        // The plain running values of the two simplest cases.
        EXPECT_EQ(nx_crc(nx_crc_get_table(NX_CRC_8_ATM), 0, kCheck, 9), 0xF4u);
        // A reflected CRC needs no conversion, and the complement stands in for the final XOR with
        // 0xFFFFFFFF.
        EXPECT_EQ(~nx_crc(nx_crc_get_table(NX_CRC_32_IEEE_LE), 0xFFFFFFFF, kCheck, 9),
                  0xCBF43926u);
    }
}

// Every length from 0 to past several folding blocks, at every alignment,
// with random running values: both paths equal a bit-at-a-time reference.
TEST_F(CRCPaths, AllLengthsAndAlignmentsMatchReference)
{
    // The fixed seed makes a failing length repeatable.
    std::mt19937 rng(2024);
    std::vector<uint8_t> data(600);
    for (uint8_t &b : data)
        b = (uint8_t)rng();
    for (const auto &path : paths()) {
        nx_force_cpu_flags(path.second);
        for (const CRCParams &p : kCRCs) {
            const NXCRC *ctx = nx_crc_get_table(p.id);
            for (size_t len = 0; len <= 300; len++) {
                // The offset follows from the length, so each length runs at one offset, and the
                // 301 lengths visit each of the 16 offsets at least 18 times. The furthest read
                // ends at 300 + 12 = 312, well inside the buffer.
                const size_t align = len % 16;
                const uint32_t mask = p.bits == 32 ? 0xFFFFFFFFu : (1u << p.bits) - 1;
                // Bits above the CRC's width are no part of the register. In a reflected CRC they
                // would be shifted down into the result.
                const uint32_t init = (uint32_t)rng() & mask;
                const uint32_t want = reference_crc(p, init, data.data() + align, len);
                const uint32_t got = nx_crc(ctx, to_value(p, init), data.data() + align, len);
                ASSERT_EQ(from_value(p, got), want)
                    << path.first << " id " << p.id << " len " << len << " align " << align;
                if (!len) {
                    // Compares the raw value, because from_value() shifts out the unused bytes of
                    // a narrow normal-order CRC and would hide stray bits there.
                    ASSERT_EQ(got, to_value(p, init));
                }
            }
        }
    }
}

// Splitting the data anywhere gives the same result as one call.
TEST_F(CRCPaths, IncrementalUpdatesCompose)
{
    std::vector<uint8_t> data(257);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 37 + 11);
    for (const auto &path : paths()) {
        nx_force_cpu_flags(path.second);
        const NXCRC *ctx = nx_crc_get_table(NX_CRC_32_IEEE);
        const uint32_t whole = nx_crc(ctx, 0x12345678, data.data(), data.size());
        // The cuts fall on and beside 16 and 64 bytes, and the two extremes leave a single byte on
        // one side.
        for (size_t cut : {1, 3, 15, 16, 63, 64, 100, 256}) {
            uint32_t v = nx_crc(ctx, 0x12345678, data.data(), cut);
            // The returned value goes back in unchanged: it carries the whole state between calls,
            // with no final XOR to undo.
            v = nx_crc(ctx, v, data.data() + cut, data.size() - cut);
            EXPECT_EQ(v, whole) << path.first << " cut " << cut;
        }
    }
}

TEST_F(CRCPaths, CustomContextsOfBothSizes)
{
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i ^ 0x5A);
    for (const auto &path : paths()) {
        nx_force_cpu_flags(path.second);
        // The contexts are rebuilt in each pass because nx_crc_init() fills them to suit the
        // forced flags.
        NXCRC small[257], big[1024];
        ASSERT_EQ(nx_crc_init(small, 0, 16, 0x1021, sizeof(small)), 0);
        ASSERT_EQ(nx_crc_init(big, 0, 16, 0x1021, sizeof(big)), 0);
        const NXCRC *std_ctx = nx_crc_get_table(NX_CRC_16_CCITT);
        // 0xFFFF reads the same in both forms at 16 bits, so no conversion is needed here.
        const uint32_t want = nx_crc(std_ctx, 0xFFFF, data.data(), data.size());
        EXPECT_EQ(nx_crc(small, 0xFFFF, data.data(), data.size()), want) << path.first;
        EXPECT_EQ(nx_crc(big, 0xFFFF, data.data(), data.size()), want) << path.first;
        if (path.first == "table") {
            // In table form, element 256 tells the sizes apart: 1 in the 257-element context, 0 in
            // the larger one.
            EXPECT_EQ(small[256], 1u);
            EXPECT_EQ(big[256], 0u);
        }
        // A 12-bit reflected CRC, not among the standard ones.
        const CRCParams p12 = {NX_CRC_MAX, true, 12, 0x80F};
        // For a reflected CRC the polynomial is passed already reflected: 0x80F in 12 bits becomes
        // 0xF01. The reference takes the normal-order 0x80F and reflects it itself.
        ASSERT_EQ(nx_crc_init(big, 1, 12, (uint32_t)nx_crc_reflect_bits(0x80F, 12), sizeof(big)), 0);
        EXPECT_EQ(nx_crc(big, 0x123, data.data(), 77), reference_crc(p12, 0x123, data.data(), 77))
            << path.first;
    }
}

TEST(CRC, InvalidParameters)
{
    NXCRC ctx[1024];
    // -22 is -EINVAL. Rejected are widths just outside 8 to 32, a polynomial wider than its CRC, a
    // size that fits neither context layout, and a null context.
    EXPECT_EQ(nx_crc_init(ctx, 0, 7, 0x07, sizeof(ctx)), -22);
    EXPECT_EQ(nx_crc_init(ctx, 0, 33, 0x07, sizeof(ctx)), -22);
    EXPECT_EQ(nx_crc_init(ctx, 0, 8, 0x1FF, sizeof(ctx)), -22);
    EXPECT_EQ(nx_crc_init(ctx, 0, 8, 0x07, 2048), -22);
    EXPECT_EQ(nx_crc_init(nullptr, 0, 8, 0x07, 1028), -22);
    // The ids run from 0 to 7, so 8 and -1 are the nearest values outside.
    EXPECT_EQ(nx_crc_get_table((NXCRCId)8), nullptr);
    EXPECT_EQ(nx_crc_get_table((NXCRCId)-1), nullptr);
}

TEST(CRC, CarrylessConstants)
{
    // Well-known folding constants of CRC-32 in reflected form.
    uint64_t q = 0;
    // The polynomial is given in normal order even when the last argument asks for reflected
    // results. Those have 33 bits, which is why they exceed 32-bit range.
    EXPECT_EQ(nx_crc_clmul_constant(64, 0x04C11DB7, &q, 1), 0x163CD6124u);
    EXPECT_EQ(q, 0x1F7011641u);
    // The quotient is optional; null leaves it out.
    EXPECT_EQ(nx_crc_clmul_constant(160, 0x04C11DB7, nullptr, 1), 0x1751997D0u);
    EXPECT_EQ(nx_crc_clmul_constant(96, 0x04C11DB7, nullptr, 1), 0x0CCAA009Eu);
    // Normal order: x^32 mod P is the polynomial itself, the quotient 1.
    EXPECT_EQ(nx_crc_clmul_constant(32, 0x04C11DB7, &q, 0), 0x04C11DB7u);
    EXPECT_EQ(q, 1u);
    // A remainder modulo a degree-32 polynomial fits in 32 bits, so nothing may appear above them.
    EXPECT_EQ(nx_crc_clmul_constant(64, 0x04C11DB7, &q, 0) >> 32, 0u);
    EXPECT_EQ(q, 0x104D101DFu);
    EXPECT_EQ(nx_crc_reflect_bits(0x1, 33), 0x100000000u);
    EXPECT_EQ(nx_crc_reflect_bits(0x8005, 16), 0xA001u);
}

} // namespace
