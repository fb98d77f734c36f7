// ITU-T H.274 film-grain synthesis (frequency-filtering model, additive
// blending) by the block method of SMPTE RDD 5-2006, and a checker for
// the decoded picture hashes of H.274 / H.265 SEI messages.
#pragma once

#include <array>
#include <cstdint>

struct NXFrame;
struct NXFilmGrainParams;
struct NXMD5;

// Writes in with the grain that params describe added into out (same
// geometry; planes allocated to the plane size rounded up to 8). 0, or
// NXERROR(ENOSYS) for other models or formats than 8-bit 4:2:0 (out is
// then untouched).
int kr_h274_add_film_grain(NXFrame *out, const NXFrame *in, const NXFilmGrainParams *params);

// Tables of the synthesis.
extern const std::array<uint32_t, 256> kr_h274_seed_table;
// 2048 values, then the first 4 again.
extern const std::array<int8_t, 2052> kr_h274_gaussian_table;
// Attenuation of a pattern's block-edge rows by vertical class (x/128).
extern const std::array<uint8_t, 13> kr_h274_deblock_factors;

// The generator: a 31-bit shift register with inverted feedback.
inline uint32_t kr_h274_prng_step(uint32_t x)
{
    const uint32_t f = ~((x >> 2) ^ (x >> 30)) & 1;
    return x << 1 | f;
}

// The 64x64 grain pattern of cut-off classes (hc, vc), generated on first
// use (thread safe); rows of 64 values.
const int8_t *kr_h274_pattern(int hc, int vc);
// Generates a pattern into dst as the store does (for tests).
void kr_h274_generate_pattern(int hc, int vc, int8_t dst[64 * 64]);

// Picture hashes of a decoded picture hash message.
enum KRH274HashType {
    KR_H274_HASH_MD5 = 0,
    KR_H274_HASH_CRC = 1,
    KR_H274_HASH_CHECKSUM = 2,
};

struct KRH274HashContext {
    int type;
    NXMD5 *md5; // present while the type is MD5
};

struct KRH274PictureHash {
    int present;
    union {
        uint8_t md5[3][16];
        uint16_t crc[3];
        uint32_t checksum[3];
    };
    uint8_t hash_type;
};

int kr_h274_picture_hash_start(KRH274HashContext **ctx, int type);
// 0 when every component of the frame matches, NXERROR_INVALIDDATA on the
// first mismatch, NXERROR(EINVAL) for a bad call.
int kr_h274_picture_hash_check(KRH274HashContext *ctx, const KRH274PictureHash *hash,
                               const NXFrame *frame, int coded_width, int coded_height);
void kr_h274_picture_hash_free(KRH274HashContext **ctx);
