/*
 * Computes CRCs of 8 to 32 bits over byte buffers, with either lookup tables or constants for
 * carry-less multiplication. The CPU flags decide the form when a context is built or fetched, and
 * nx_crc then recognises it from the context's own words, so callers treat both alike. Constants
 * for the standard CRCs are computed at compile time, whereas their lookup tables are filled on
 * first use under a pthread_once. Normal-order tables are stored byte-swapped so that one
 * right-shifting loop serves both bit orders.
 */
#include "libnxutil/crc.h"

#include <pthread.h>

#include <array>
#include <cstring>

#include "libnxutil/cpu.h"
#include "libnxutil/error.h"
#include "libnxutil/nxassert.h"

namespace {

// Bit i moves to bits - 1 - i and higher input bits are dropped: 0xA001 over 16 bits gives 0x8005.
constexpr uint64_t reflect_bits(uint64_t value, int bits)
{
    uint64_t r = 0;
    for (int i = 0; i < bits; i++)
        if (value & (1ULL << i))
            r |= 1ULL << (bits - 1 - i);
    return r;
}

struct ClmulConstant {
    uint64_t remainder; // x^n mod P
    uint64_t quotient;  // floor(x^n / P), low 64 bits
};

// Long division of x^n by P = x^32 + poly, one power of x at a time.
constexpr ClmulConstant clmul_constant(int n, uint32_t poly)
{
    const uint64_t p = (1ULL << 32) | poly;
    // r is below 2^32 after each step, since the subtraction clears bit 32. For n = 32 the one
    // subtraction comes in the last step and leaves r = poly and q = 1.
    uint64_t r = 1, q = 0;
    for (int i = 0; i < n; i++) {
        r <<= 1;
        q <<= 1;
        if (r & (1ULL << 32)) {
            r ^= p;
            q |= 1;
        }
    }
    return {r, q};
}

// The 17-word constant form. poly32 is the normal-order polynomial
// aligned to bit 31.
constexpr std::array<NXCRC, NX_CRC_CLMUL_CTX_WORDS> clmul_context(bool reflected,
                                                                    uint32_t poly32)
{
    uint64_t k[8] = {};
    const uint64_t p = (1ULL << 32) | poly32;
    const uint64_t mu = clmul_constant(64, poly32).quotient;
    if (!reflected) {
        const int exps[6] = {576, 512, 192, 128, 64, 96};
        for (int i = 0; i < 6; i++)
            k[i] = clmul_constant(exps[i], poly32).remainder;
        k[6] = mu;
        k[7] = p;
    } else {
        const int exps[6] = {480, 544, 96, 160, 96, 64};
        for (int i = 0; i < 6; i++)
            k[i] = reflect_bits(clmul_constant(exps[i], poly32).remainder, 33);
        k[6] = reflect_bits(mu, 33);
        // Reflecting over 33 bits keeps the x^32 term, which lands in bit 0: 0x104C11DB7 becomes
        // 0x1DB710641.
        k[7] = reflect_bits(p, 33);
    }
    std::array<NXCRC, NX_CRC_CLMUL_CTX_WORDS> ctx = {};
    ctx[0] = reflected ? NX_CRC_CLMUL_REFLECTED : NX_CRC_CLMUL_NORMAL;
    for (int i = 0; i < 8; i++) {
        // Low word first, so k[7] fills words 15 and 16.
        ctx[1 + 2 * i] = (uint32_t)k[i];
        ctx[2 + 2 * i] = (uint32_t)(k[i] >> 32);
    }
    return ctx;
}

// Moves a short polynomial to the top of 32 bits, so that P is the real polynomial times a power
// of x and one 32-bit reduction serves the narrower widths too. Reflected 0xA001 turns into 0x8005
// and then 0x80050000.
constexpr uint32_t aligned_poly(bool reflected, int bits, uint32_t poly)
{
    const uint64_t normal = reflected ? reflect_bits(poly, bits) : poly;
    return (uint32_t)(normal << (32 - bits));
}

struct StandardCRC {
    bool le;
    int bits;
    uint32_t poly;
};

// Indexed by NXCRCId, so the order must follow that enum and the values must agree with the
// DECLARE_CRC_TABLE lines below.
constexpr StandardCRC standard_crcs[NX_CRC_MAX] = {
    {false, 8, 0x07},         {false, 16, 0x8005},     {false, 16, 0x1021},
    {false, 32, 0x04C11DB7},  {true, 32, 0xEDB88320},  {true, 16, 0xA001},
    {false, 24, 0x864CFB},    {false, 8, 0x1D},
};

constexpr auto make_clmul_tables()
{
    std::array<std::array<NXCRC, NX_CRC_CLMUL_CTX_WORDS>, NX_CRC_MAX> t = {};
    for (int i = 0; i < NX_CRC_MAX; i++) {
        const StandardCRC &s = standard_crcs[i];
        t[i] = clmul_context(s.le, aligned_poly(s.le, s.bits, s.poly));
    }
    return t;
}

constexpr auto clmul_tables = make_clmul_tables();

bool have_clmul()
{
    return (nx_get_cpu_flags() & NX_CPU_FLAG_CLMUL) != 0;
}

} // namespace

static NXCRC nx_crc_table[NX_CRC_MAX][1024];

#define DECLARE_CRC_TABLE(id, suffix, le, bits, poly)                                 \
    static pthread_once_t kr_crc_table_once_##suffix = PTHREAD_ONCE_INIT;            \
    static void crc_init_table_once_##suffix(void)                                   \
    {                                                                                 \
        nx_assert0(nx_crc_init(nx_crc_table[id], le, bits, poly,                     \
                               sizeof(nx_crc_table[id])) >= 0);                      \
    }

DECLARE_CRC_TABLE(NX_CRC_8_ATM, 8_atm, 0, 8, 0x07)
DECLARE_CRC_TABLE(NX_CRC_16_ANSI, 16_ansi, 0, 16, 0x8005)
DECLARE_CRC_TABLE(NX_CRC_16_CCITT, 16_ccitt, 0, 16, 0x1021)
DECLARE_CRC_TABLE(NX_CRC_32_IEEE, 32_ieee, 0, 32, 0x04C11DB7)
DECLARE_CRC_TABLE(NX_CRC_32_IEEE_LE, 32_ieee_le, 1, 32, 0xEDB88320)
DECLARE_CRC_TABLE(NX_CRC_16_ANSI_LE, 16_ansi_le, 1, 16, 0xA001)
DECLARE_CRC_TABLE(NX_CRC_24_IEEE, 24_ieee, 0, 24, 0x864CFB)
DECLARE_CRC_TABLE(NX_CRC_8_EBU, 8_ebu, 0, 8, 0x1D)

uint64_t nx_crc_reflect_bits(uint64_t value, int bits)
{
    // Counts outside 1 to 64 would lead to undefined shifts.
    if (bits <= 0 || bits > 64)
        return 0;
    return reflect_bits(value, bits);
}

uint64_t nx_crc_clmul_constant(int n, uint32_t poly, uint64_t *quotient, int reflected)
{
    if (n < 0)
        n = 0;
    const ClmulConstant c = clmul_constant(n, poly);
    if (quotient)
        *quotient = reflected ? reflect_bits(c.quotient, 33) : c.quotient;
    return reflected ? reflect_bits(c.remainder, 33) : c.remainder;
}

int nx_crc_init(NXCRC *ctx, int le, int bits, uint32_t poly, int ctx_size)
{
    // poly leaves out its leading term, so it must fit in the given width; the 64-bit shift keeps
    // the test valid for bits = 32.
    if (!ctx || bits < 8 || bits > 32 || (uint64_t)poly >= (1ULL << bits))
        return NXERROR(EINVAL);
    if (ctx_size != (int)sizeof(NXCRC) * 257 && ctx_size != (int)sizeof(NXCRC) * 1024)
        return NXERROR(EINVAL);

    if (have_clmul()) {
        const auto c = clmul_context(le != 0, aligned_poly(le != 0, bits, poly));
        memcpy(ctx, c.data(), sizeof(c));
        return 0;
    }

    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c;
        if (le) {
            c = i;
            for (int j = 0; j < 8; j++)
                c = (c >> 1) ^ (poly & (-(c & 1)));
        } else {
            // The register sits at the top of 32 bits, and shifting its sign bit down
            // arithmetically gives an all-ones or zero mask. For 0x8005 and i = 1 the eighth step
            // yields 0x80050000, stored swapped as 0x00000580.
            c = i << 24;
            for (int j = 0; j < 8; j++)
                c = (c << 1) ^ ((poly << (32 - bits)) & (((int32_t)c) >> 31));
            c = __builtin_bswap32(c);
        }
        ctx[i] = c;
    }
    // Nonzero marks a byte-only table. With four tables the loop below overwrites this slot with
    // the second table's entry for byte 0, which is 0, and nx_crc takes that as the sign that it
    // may read four bytes at a time.
    ctx[256] = 1;

    // Table j + 1 holds the entries of table j advanced by one more zero byte.
    if (ctx_size >= (int)sizeof(NXCRC) * 1024)
        for (int i = 0; i < 256; i++)
            for (int j = 0; j < 3; j++)
                ctx[256 * (j + 1) + i] =
                    (ctx[256 * j + i] >> 8) ^ ctx[ctx[256 * j + i] & 0xFF];
    return 0;
}

const NXCRC *nx_crc_get_table(NXCRCId crc_id)
{
    if ((unsigned)crc_id >= NX_CRC_MAX)
        return nullptr;
    if (have_clmul())
        return clmul_tables[crc_id].data();

    switch (crc_id) {
    case NX_CRC_8_ATM: pthread_once(&kr_crc_table_once_8_atm, crc_init_table_once_8_atm); break;
    case NX_CRC_16_ANSI: pthread_once(&kr_crc_table_once_16_ansi, crc_init_table_once_16_ansi); break;
    case NX_CRC_16_CCITT: pthread_once(&kr_crc_table_once_16_ccitt, crc_init_table_once_16_ccitt); break;
    case NX_CRC_32_IEEE: pthread_once(&kr_crc_table_once_32_ieee, crc_init_table_once_32_ieee); break;
    case NX_CRC_32_IEEE_LE: pthread_once(&kr_crc_table_once_32_ieee_le, crc_init_table_once_32_ieee_le); break;
    case NX_CRC_16_ANSI_LE: pthread_once(&kr_crc_table_once_16_ansi_le, crc_init_table_once_16_ansi_le); break;
    case NX_CRC_24_IEEE: pthread_once(&kr_crc_table_once_24_ieee, crc_init_table_once_24_ieee); break;
    case NX_CRC_8_EBU: pthread_once(&kr_crc_table_once_8_ebu, crc_init_table_once_8_ebu); break;
    default: return nullptr;
    }
    return nx_crc_table[crc_id];
}

uint32_t nx_crc(const NXCRC *ctx, uint32_t crc, const uint8_t *buffer, size_t length)
{
    // A lookup table has 0 in word 0, so it cannot be mistaken for the markers 1 and 2.
    if (ctx[0] == NX_CRC_CLMUL_NORMAL)
        return kr_crc_clmul_be(ctx, crc, buffer, length);
    if (ctx[0] == NX_CRC_CLMUL_REFLECTED)
        return kr_crc_clmul_le(ctx, crc, buffer, length);

    const uint8_t *end = buffer + length;
    if (!ctx[256]) {
        while (((uintptr_t)buffer & 3) && buffer < end)
            crc = ctx[(uint8_t)crc ^ *buffer++] ^ (crc >> 8);
        while (end - buffer >= 4) {
            uint32_t word;
            memcpy(&word, buffer, 4); // little-endian on this platform
            crc ^= word;
            // The low byte came first in memory and has three bytes after it, so it goes through
            // table 3; the last byte uses table 0.
            crc = ctx[3 * 256 + (crc & 0xFF)] ^ ctx[2 * 256 + ((crc >> 8) & 0xFF)] ^
                  ctx[1 * 256 + ((crc >> 16) & 0xFF)] ^ ctx[0 * 256 + (crc >> 24)];
            buffer += 4;
        }
    }
    while (buffer < end)
        crc = ctx[(uint8_t)crc ^ *buffer++] ^ (crc >> 8);
    return crc;
}
