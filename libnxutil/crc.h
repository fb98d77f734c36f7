// Table-driven CRCs of 8 to 32 bits in normal or bit-reflected order, with
// a carry-less-multiplication path on x86. Running values carry no pre- or
// post-inversion; normal-order values are held byte-reversed (the register
// shifted to the top of 32 bits, then byte-swapped).
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t NXCRC;

enum NXCRCId : int {
    NX_CRC_8_ATM,
    NX_CRC_16_ANSI,
    NX_CRC_16_CCITT,
    NX_CRC_32_IEEE,
    NX_CRC_32_IEEE_LE,
    NX_CRC_16_ANSI_LE,
    NX_CRC_24_IEEE,
    NX_CRC_8_EBU,
    NX_CRC_MAX,
};

// Fills ctx (ctx_size bytes: 1028 for a byte table, 4096 for a four-byte
// table; with carry-less multiplication the 17-word constant form is
// written instead). poly is given in the bit order the CRC uses.
int nx_crc_init(NXCRC *ctx, int le, int bits, uint32_t poly, int ctx_size);
const NXCRC *nx_crc_get_table(NXCRCId crc_id);
uint32_t nx_crc(const NXCRC *ctx, uint32_t crc, const uint8_t *buffer, size_t length);

uint64_t nx_crc_reflect_bits(uint64_t value, int bits);
// x^n mod P for P = x^32 + poly (poly aligned to bit 31); the quotient
// floor(x^n / P) (its low 64 bits) goes to *quotient when not null. With
// reflected set both come back bit-reflected in 33 bits.
uint64_t nx_crc_clmul_constant(int n, uint32_t poly, uint64_t *quotient, int reflected);

// Context word 0 of the constant form: 1 normal order, 2 reflected order.
#define NX_CRC_CLMUL_NORMAL    1
#define NX_CRC_CLMUL_REFLECTED 2
#define NX_CRC_CLMUL_CTX_WORDS 17
uint32_t kr_crc_clmul_be(const NXCRC *ctx, uint32_t crc, const uint8_t *buffer, size_t length);
uint32_t kr_crc_clmul_le(const NXCRC *ctx, uint32_t crc, const uint8_t *buffer, size_t length);
