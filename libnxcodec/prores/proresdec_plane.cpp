// ProRes slice planes: DC and run/level AC codes interleaved over the
// slice's blocks, the transform into the picture, and the alpha plane's
// differential and run-length code.
#include <cstring>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/prores/proresdec.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

namespace {

// Turns the compressed bytes of one slice plane into samples. For colour planes decode_plane
// clears a local block array, lets decode_dc and then decode_ac fill it from a single bit reader,
// and sends each block through the inverse transform into the picture. The order matters, as the
// AC codes start where the DC codes end. Alpha takes another path: its samples are unpacked in
// raster order over the whole slice and copied out row by row, with no transform.
constexpr uint8_t kFirstDCCodebook = 0xB8;
constexpr uint8_t dc_codebook[7] = {0x04, 0x28, 0x28, 0x4D, 0x4D, 0x70, 0x70};
constexpr uint8_t run_to_cb[16] = {0x06, 0x06, 0x05, 0x05, 0x04, 0x29, 0x29, 0x29,
                                   0x29, 0x28, 0x28, 0x28, 0x28, 0x28, 0x28, 0x4C};
constexpr uint8_t lev_to_cb[10] = {0x04, 0x0A, 0x05, 0x06, 0x04, 0x28, 0x28, 0x28, 0x28, 0x4C};

// Largest slice: 8 macroblocks of 4 blocks.
constexpr int kMaxBlocks = 32;

// Rice code below the switch threshold, exponential Golomb above it; false
// when the Golomb code would be longer than 31 bits.
inline bool decode_codeword(KRBitReader *br, unsigned codebook, unsigned *out)
{
    // A codebook byte packs three fields: the Rice order in the top three bits, the Golomb order
    // in the next three, and the switch threshold in the low two. 0xB8 thus gives k 5, e 6 and sw
    // 0.
    const int k = (int)(codebook >> 5);
    const int e = (int)((codebook >> 2) & 7);
    const int sw = (int)(codebook & 3);
    const uint32_t w = kr_br_window32(br);
    // __builtin_clz is undefined for 0. The substitute 31 exceeds any threshold and makes n at
    // least 59, so an all-zero window is rejected below.
    const int q = w ? __builtin_clz(w) : 31;
    if (q > sw) {
        // The code's full length, leading zeros included. With k 5, e 6, sw 0 and one leading
        // zero, n is 8; the bits 01000000 read as 64, and 64 - 64 + 32 = 32, the value just after
        // the 0 to 31 that the Rice branch covers.
        const int n = e - sw + 2 * q;
        if (n > 31)
            return false;
        *out = kr_br_peek_long(br, n) - (1u << e) + ((unsigned)(sw + 1) << k);
        kr_br_skip(br, n);
    } else if (k) {
        kr_br_skip(br, q + 1);
        *out = ((unsigned)q << k) + kr_br_read(br, k);
    } else {
        *out = (unsigned)q;
        kr_br_skip(br, q + 1);
    }
    return true;
}

// Unfolds the sign from the low bit: 0, 1, 2, 3 become 0, -1, 1, -2.
inline int to_signed(unsigned code)
{
    return (int)(code >> 1) ^ -(int)(code & 1);
}

// Writes the DC value of each block, 64 coefficients apart. The first is coded whole and the rest
// as differences from the block before, with a codebook chosen by the size of the previous code.
int decode_dc(KRBitReader *br, int16_t *out, int blocks_per_slice)
{
    unsigned code;
    if (!decode_codeword(br, kFirstDCCodebook, &code))
        return NXERROR_INVALIDDATA;
    int dc = to_signed(code);
    out[0] = (int16_t)dc;
    unsigned prev = 5;
    int sign = 0;
    for (int i = 1; i < blocks_per_slice; i++) {
        out += 64;
        if (!decode_codeword(br, dc_codebook[prev < 6 ? prev : 6], &code))
            return NXERROR_INVALIDDATA;
        // An odd code flips the running sign, an even one keeps it, and zero resets it to
        // positive. From a positive sign, code 3 gives -2 and a following 4 gives another -2.
        if (code)
            sign ^= -(int)(code & 1);
        else
            sign = 0;
        dc = (int16_t)(dc + ((((int)((code + 1) >> 1)) ^ sign) - sign));
        out[0] = (int16_t)dc;
        prev = code;
    }
    return 0;
}

// True when nothing but zero padding is left.
inline bool ac_done(const KRBitReader *br)
{
    const int left = kr_br_left(br);
    return left <= 0 || (left < 32 && !kr_br_peek_long(br, left));
}

// Reads run and level pairs until only zero padding is left. Coefficients are interleaved: the
// first one of each block, then the second of each, and so on. So the low bits of pos name the
// block and the high bits the place in scan order.
int decode_ac(NXCodecContext *ctx, const uint8_t *scan, KRBitReader *br, int16_t *out,
              int blocks_per_slice)
{
    // Mask and shift are valid only for a power of two, which holds because a slice has 1, 2, 4 or
    // 8 macroblocks of 2 or 4 blocks.
    const int log2_blocks = __builtin_ctz((unsigned)blocks_per_slice);
    const int block_mask = blocks_per_slice - 1;
    const int max_coeffs = 64 << log2_blocks;
    unsigned run = 4, level = 2;
    // Starts on the last DC position, so a run of 0 lands on the first AC coefficient of block 0.
    // With 32 blocks, a first run of 40 gives pos 72: block 8, scan index 2.
    for (int pos = block_mask; !ac_done(br);) {
        unsigned code;
        if (!decode_codeword(br, run_to_cb[run < 15 ? run : 15], &code))
            return NXERROR_INVALIDDATA;
        run = code;
        // The cap keeps pos from overflowing, yet is above the largest max_coeffs, 2048, so an
        // oversized run still fails the test below.
        pos += (int)(run < 4096 ? run : 4096) + 1;
        if (pos >= max_coeffs) {
            nx_log(ctx, NX_LOG_ERROR, "ac tex damaged %d, %d\n", pos, max_coeffs);
            return NXERROR_INVALIDDATA;
        }
        if (!decode_codeword(br, lev_to_cb[level < 9 ? level : 9], &code))
            return NXERROR_INVALIDDATA;
        // Zero levels are never coded, so the code is one less than the magnitude; the sign
        // follows as a separate bit.
        level = code + 1;
        const int sign = (int)kr_br_read1(br);
        const int v = sign ? -(int)level : (int)level;
        out[((pos & block_mask) << 6) + scan[pos >> log2_blocks]] = (int16_t)v;
    }
    return 0;
}

struct BlockOffset {
    int x, y; // samples
};

int decode_plane(NXCodecContext *ctx, const KRProresSlice *slice, uint16_t *dst, int linesize,
                 const uint8_t *buf, unsigned buf_size, const int32_t *qmat,
                 int log2_blocks_per_mb, bool luma)
{
    const auto *s = static_cast<const KRProresContext *>(ctx->priv_data);
    alignas(32) int16_t blocks[kMaxBlocks * 64];
    const int blocks_per_mb = 1 << log2_blocks_per_mb;
    const int blocks_per_slice = (int)slice->mb_count << log2_blocks_per_mb;
    // The parsers store only coded coefficients, so the rest must already be zero.
    for (int i = 0; i < blocks_per_slice; i++)
        s->bdsp.zero_block(blocks + 64 * i);

    // An empty chroma section is accepted and leaves its blocks all zero; they still go through
    // the transform so that the picture area is written.
    if (luma || buf_size) {
        KRBitReader br;
        kr_br_init8(&br, buf, (int)buf_size);
        int ret = decode_dc(&br, blocks, blocks_per_slice);
        if (ret < 0)
            return ret;
        ret = decode_ac(ctx, s->scan, &br, blocks, blocks_per_slice);
        if (ret < 0)
            return ret;
    }

    static constexpr BlockOffset luma_offsets[4] = {{0, 0}, {8, 0}, {0, 8}, {8, 8}};
    // In 4:4:4 the chroma blocks go down the left column before the right one, unlike luma, which
    // goes row by row.
    static constexpr BlockOffset chroma444_offsets[4] = {{0, 0}, {0, 8}, {8, 0}, {8, 8}};
    static constexpr BlockOffset chroma422_offsets[2] = {{0, 0}, {0, 8}};
    const BlockOffset *offsets = luma                      ? luma_offsets
                                 : log2_blocks_per_mb == 2 ? chroma444_offsets
                                                           : chroma422_offsets;
    const int mb_width = luma || log2_blocks_per_mb == 2 ? 16 : 8;
    auto *base = reinterpret_cast<uint8_t *>(dst);
    const int16_t *block = blocks;
    for (uint32_t mb = 0; mb < slice->mb_count; mb++) {
        for (int b = 0; b < blocks_per_mb; b++, block += 64) {
            // Block offsets are in samples, hence the factor 2 for bytes; linesize is already in
            // bytes.
            auto *p = base + (ptrdiff_t)offsets[b].y * linesize +
                      ((ptrdiff_t)mb * mb_width + offsets[b].x) * 2;
            s->prodsp.idct_put(reinterpret_cast<uint16_t *>(p), linesize,
                               const_cast<int16_t *>(block), qmat);
        }
    }
    return 0;
}

// The decoded value of an 8- or 16-bit alpha sample at the output depth.
template <int OutDepth, int SrcBits>
inline uint16_t alpha_out(unsigned v)
{
    if constexpr (SrcBits == 16)
        return (uint16_t)(v >> (16 - OutDepth));
    else
        return (uint16_t)((v << (OutDepth - 8)) | (v >> (16 - OutDepth)));
}

// Fills exactly num_coeffs samples, each a change to the running value, with runs for repeats.
// Every outer pass stores at least one sample, so the loop ends even when the data run out.
template <int OutDepth, int SrcBits>
void unpack_alpha(KRBitReader *br, uint16_t *dst, int num_coeffs)
{
    constexpr unsigned mask = (1u << SrcBits) - 1;
    constexpr int diff_bits = SrcBits == 16 ? 7 : 4;
    // The running value starts at the maximum, fully opaque, and sums wrap within SrcBits.
    unsigned val = mask;
    int idx = 0;
    do {
        do {
            if (kr_br_read1(br)) {
                val = (val + kr_br_read(br, SrcBits)) & mask;
            } else {
                const unsigned v = kr_br_read(br, diff_bits);
                // The low bit is the sign and the magnitude starts at 1: codes 0, 1, 2, 3 mean 1,
                // -1, 2, -2. No short code is spent on "unchanged", which the runs express.
                const int diff = (v & 1) ? -(int)((v + 2) >> 1) : (int)((v + 2) >> 1);
                val = (val + (unsigned)diff) & mask;
            }
            dst[idx++] = alpha_out<OutDepth, SrcBits>(val);
        } while (idx < num_coeffs && kr_br_left(br) > 0 && kr_br_read1(br));
        if (idx >= num_coeffs)
            break;
        // A run of 1 to 15 fits in four bits; 0 there announces an 11-bit length.
        int run = (int)kr_br_read(br, 4);
        if (!run)
            run = (int)kr_br_read(br, 11);
        // Clipped so that a damaged length can't write past the slice's samples.
        if (run > num_coeffs - idx)
            run = num_coeffs - idx;
        const uint16_t out = alpha_out<OutDepth, SrcBits>(val);
        for (int i = 0; i < run; i++)
            dst[idx++] = out;
    } while (idx < num_coeffs);
}

} // namespace

int kr_prores_decode_luma_plane(NXCodecContext *ctx, const KRProresSlice *slice, uint16_t *dst,
                                int linesize, const uint8_t *buf, unsigned buf_size,
                                const int32_t *qmat)
{
    return decode_plane(ctx, slice, dst, linesize, buf, buf_size, qmat, 2, true);
}

int kr_prores_decode_chroma_plane(NXCodecContext *ctx, const KRProresSlice *slice,
                                  uint16_t *dst, int linesize, const uint8_t *buf,
                                  unsigned buf_size, const int32_t *qmat,
                                  int log2_blocks_per_mb)
{
    return decode_plane(ctx, slice, dst, linesize, buf, buf_size, qmat, log2_blocks_per_mb,
                        false);
}

void kr_prores_unpack_alpha10(KRBitReader *br, uint16_t *dst, int num_coeffs, int num_bits)
{
    if (num_bits == 16)
        unpack_alpha<10, 16>(br, dst, num_coeffs);
    else
        unpack_alpha<10, 8>(br, dst, num_coeffs);
}

void kr_prores_unpack_alpha12(KRBitReader *br, uint16_t *dst, int num_coeffs, int num_bits)
{
    if (num_bits == 16)
        unpack_alpha<12, 16>(br, dst, num_coeffs);
    else
        unpack_alpha<12, 8>(br, dst, num_coeffs);
}

void kr_prores_decode_alpha_plane(const KRProresContext *s, uint16_t *dst, int linesize,
                                  const uint8_t *buf, int buf_size, int mb_count)
{
    alignas(32) uint16_t values[kMaxBlocks * 64];
    for (int i = 0; i < mb_count * 4; i++)
        s->bdsp.zero_block(reinterpret_cast<int16_t *>(values + 64 * i));
    KRBitReader br;
    kr_br_init8(&br, buf, buf_size);
    const int count = mb_count * 256;
    // count is 256 per macroblock, at most 2048 for 8 of them, which is exactly what values holds.
    s->unpack_alpha(&br, values, count, s->alpha_info == 2 ? 16 : 8);
    const int width = mb_count * 16;
    auto *row = reinterpret_cast<uint8_t *>(dst);
    // Clears the low bit so that each row starts on a whole 16-bit sample.
    const ptrdiff_t step = linesize & ~1;
    for (int y = 0; y < 16; y++, row += step)
        std::memcpy(row, values + y * width, (size_t)width * sizeof(*values));
}
