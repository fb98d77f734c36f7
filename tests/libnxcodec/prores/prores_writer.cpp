/*
 * Writes ProRes bitstreams for tests, from quantised coefficients and alpha samples up to a framed
 * byte string. Each level returns plain bytes that the next one wraps: codewords fill a bit
 * string, a coded plane is padded to whole bytes, planes are joined into slices, slices into a
 * picture, and pictures into a frame. Size fields are computed from the finished inner parts, so
 * the inner parts must be built first. The coefficient scan is shared state: coding a picture
 * selects it, and it stays selected for later plane coding.
 */
#include "tests/libnxcodec/prores/prores_writer.h"

#include <cstdlib>

namespace {

constexpr uint8_t kFirstDC = 0xB8;
// Codebooks adapt to what was just coded: the previous DC code, run or level is the index, clamped
// to the last entry. Each byte packs the three parameters that prores_put_codeword unpacks.
constexpr uint8_t dc_cb[7] = {0x04, 0x28, 0x28, 0x4D, 0x4D, 0x70, 0x70};
constexpr uint8_t run_cb[16] = {0x06, 0x06, 0x05, 0x05, 0x04, 0x29, 0x29, 0x29,
                                0x29, 0x28, 0x28, 0x28, 0x28, 0x28, 0x28, 0x4C};
// Indexed by the previous absolute level, not by the coded level minus one. The index starts at 2
// and is at least 1 afterwards, so entry 0 is never selected.
constexpr uint8_t level_cb[10] = {0x04, 0x0A, 0x05, 0x06, 0x04, 0x28, 0x28, 0x28, 0x28, 0x4C};

// Entry i is the raster position, row * 8 + column, of the i-th coefficient in scan order. The
// interlaced table goes down before it goes right: its second entry is 8 (row 1, column 0), where
// this one has 1.
constexpr uint8_t progressive[64] = {
    0,  1,  8,  9,  2,  3,  10, 11, 16, 17, 24, 25, 18, 19, 26, 27, 4,  5,  12, 20, 13, 6,
    7,  14, 21, 28, 29, 22, 15, 23, 30, 31, 32, 33, 40, 48, 41, 34, 35, 42, 49, 56, 57, 50,
    43, 36, 37, 44, 51, 58, 59, 52, 45, 38, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};
constexpr uint8_t interlaced[64] = {
    0,  8,  1,  9,  16, 24, 17, 25, 2,  10, 3,  11, 18, 26, 19, 27, 32, 40, 33, 34, 41, 48,
    56, 49, 42, 35, 43, 50, 57, 58, 51, 59, 4,  12, 5,  6,  13, 20, 28, 21, 14, 7,  15, 22,
    29, 36, 44, 37, 30, 23, 31, 38, 45, 52, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};

const uint8_t *g_scan = progressive;

// Multi-byte fields are big-endian: 0x1234 is stored as 0x12, 0x34. Only the low 16 bits are kept,
// so a larger size would lose its high part.
void put16(Bytes *b, unsigned v)
{
    b->push_back((uint8_t)(v >> 8));
    b->push_back((uint8_t)v);
}
void put32(Bytes *b, uint32_t v)
{
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}

// Appends zero bits to the caller's bit string until it ends on a byte boundary; a string that is
// already aligned gains nothing.
Bytes padded(BitString &bits)
{
    while (bits.size() % 8)
        bits.append(0, 1);
    return bits.bytes();
}

} // namespace

// Small values use a Rice code and larger ones an exponential Golomb code, told apart by the
// number of leading zeros. With 0x28 (k = 1, e = 2, sw = 0) values 0 and 1 give 10 and 11, while 5
// gives 0111.
void prores_put_codeword(BitString *bits, unsigned codebook, unsigned value)
{
    const unsigned k = codebook >> 5, e = (codebook >> 2) & 7, sw = codebook & 3;
    if (value < ((sw + 1) << k)) {
        bits->append(0, (int)(value >> k));
        bits->append(1, 1);
        if (k)
            bits->append(value & ((1u << k) - 1), (int)k);
        return;
    }
    // The offset makes the smallest escaped value equal 1 << e, which takes e + 1 bits and so gets
    // sw + 1 leading zeros, one more than the longest Rice prefix. The top set bit of u ends the
    // zero prefix, so no separate stop bit is written. For 0x28 and value 5, u = 5 - 2 + 4 = 7, nb
    // = 3, and one zero comes first.
    const uint64_t u = (uint64_t)value - ((sw + 1) << k) + (1u << e);
    const int nb = 64 - __builtin_clzll(u);
    bits->append(0, nb - (int)e + (int)sw);
    bits->append(u, nb);
}

// Codes the DC values of all blocks first, then the AC values interleaved across the blocks. At
// least one block is required, because the first DC is read unconditionally.
Bytes prores_code_plane(const std::vector<const int16_t *> &blocks)
{
    BitString bits;
    const int n = (int)blocks.size();
    int prev_dc = blocks[0][0];
    // Signed values are folded to unsigned ones: 3 becomes 6 and -3 becomes 5.
    prores_put_codeword(&bits, kFirstDC, prev_dc >= 0 ? 2u * prev_dc : -2u * prev_dc - 1);
    // These starting values are part of the code: the first DC difference uses dc_cb[5], whatever
    // the first DC was.
    unsigned prev_code = 5;
    int sign = 0;
    for (int i = 1; i < n; i++) {
        const int d = blocks[i][0] - prev_dc;
        unsigned code = 0;
        if (d) {
            const int ns = d < 0 ? -1 : 0;
            const unsigned m = (unsigned)std::abs(d);
            // The low bit tells whether the sign changed since the previous difference, not the
            // sign itself. From sign 0, differences 3, -2, -2 give codes 6, 3, 4. A zero
            // difference resets the sign to non-negative.
            code = ns == sign ? 2 * m : 2 * m - 1;
            sign = ns;
        } else {
            sign = 0;
        }
        prores_put_codeword(&bits, dc_cb[prev_code < 6 ? prev_code : 6], code);
        prev_code = code;
        prev_dc = blocks[i][0];
    }
    unsigned prev_run = 4, prev_level = 2;
    // Position n - 1 stands for the last DC, so a nonzero value at p = n, the first AC position,
    // has run 0.
    int last = n - 1;
    // p / n is the scan position and p % n the block, so one frequency is visited in every block
    // before the next. With 4 blocks, nonzero values only at p = 4 and p = 9 give runs 0 and 4.
    // Zeros after the last nonzero value are not coded.
    for (int p = n; p < 64 * n; p++) {
        const int v = blocks[p % n][g_scan[p / n]];
        if (!v)
            continue;
        const unsigned run = (unsigned)(p - last - 1);
        const unsigned level = (unsigned)std::abs(v);
        prores_put_codeword(&bits, run_cb[prev_run < 15 ? prev_run : 15], run);
        // A coded level is never zero, so level - 1 is written to use the shortest code; the sign
        // follows as one bit, 1 for negative.
        prores_put_codeword(&bits, level_cb[prev_level < 9 ? prev_level : 9], level - 1);
        bits.append(v < 0, 1);
        prev_run = run;
        prev_level = level;
        last = p;
    }
    return padded(bits);
}

// Alternates a value, coded as a difference from the one before it, with a count of repeats. The
// predictor starts at the largest value (255 for 8 bits), and a count of zero yields no bytes.
Bytes prores_code_alpha(const uint16_t *values, int count, int src_bits)
{
    BitString bits;
    const unsigned mask = (1u << src_bits) - 1;
    const int short_bits = src_bits == 16 ? 7 : 4;
    const int max_short = 1 << (short_bits - 1);
    unsigned cur = mask;
    int idx = 0;
    while (idx < count) {
        const unsigned v = values[idx];
        const int diff = (int)((v - cur) & mask);
        // Maps the modular difference to the signed range. For 8 bits, going from 255 to 250 gives
        // diff 251 and sdiff -5.
        const int sdiff = diff > (int)mask / 2 ? diff - (int)mask - 1 : diff;
        // Short codes interleave the signs: 1, -1, 2, -2 become 0, 1, 2, 3, and for 8 bits the
        // range ends at 8 and -8, coded 14 and 15. Zero has no short code and takes the long form;
        // it occurs when the first value equals the starting predictor or after a run cut at 2047.
        if (sdiff && std::abs(sdiff) <= max_short) {
            bits.append(0, 1);
            bits.append(sdiff > 0 ? 2 * sdiff - 2 : -2 * sdiff - 1, short_bits);
        } else {
            bits.append(1, 1);
            bits.append((unsigned)diff, src_bits);
        }
        cur = v;
        idx++;
        // No run flag follows the final value.
        if (idx >= count)
            break;
        int run = 0;
        // Counts repeats beyond the value just written; 2047 is the largest count that fits the
        // 11-bit field.
        while (idx + run < count && values[idx + run] == cur && run < 2047)
            run++;
        if (!run) {
            bits.append(1, 1);
            continue;
        }
        bits.append(0, 1);
        if (run < 16) {
            bits.append(run, 4);
        } else {
            // A run here is at least 1, so four zero bits can serve as the escape to the 11-bit
            // count.
            bits.append(0, 4);
            bits.append(run, 11);
        }
        idx += run;
    }
    return padded(bits);
}

Bytes prores_slice(int qindex, const Bytes &y, const Bytes &u, const Bytes &v, const Bytes &a,
                   bool short_header)
{
    Bytes s;
    const int hdr = short_header ? 6 : 8;
    // The header length sits in the upper five bits, so the byte reads as the length in bits: 64
    // or 48.
    s.push_back((uint8_t)(hdr << 3));
    s.push_back((uint8_t)qindex);
    put16(&s, (unsigned)y.size());
    put16(&s, (unsigned)u.size());
    if (!short_header)
        put16(&s, (unsigned)v.size());
    for (const Bytes *p : {&y, &u, &v})
        s.insert(s.end(), p->begin(), p->end());
    // Alpha has no size field of its own, and the short form drops both the third plane's size and
    // the alpha data.
    if (!short_header)
        s.insert(s.end(), a.begin(), a.end());
    return s;
}

Bytes prores_picture(int log2_slice_mb_width, const std::vector<Bytes> &slices)
{
    Bytes p;
    p.push_back(8 << 3);
    // The size covers the 8-byte header, a 2-byte table entry per slice and the slice data: slices
    // of 10 and 12 bytes give 8 + 4 + 22 = 34. The whole table precedes the first slice.
    size_t total = 8 + 2 * slices.size();
    for (const Bytes &s : slices)
        total += s.size();
    put32(&p, (uint32_t)total);
    put16(&p, (unsigned)slices.size());
    p.push_back((uint8_t)(log2_slice_mb_width << 4));
    for (const Bytes &s : slices)
        put16(&p, (unsigned)s.size());
    for (const Bytes &s : slices)
        p.insert(p.end(), s.begin(), s.end());
    return p;
}

Bytes prores_frame(const ProresFrameHeader &h, const std::vector<Bytes> &pictures)
{
    Bytes hdr;
    // The fixed fields below add up to 20 bytes, and each matrix present adds 64. Adding a field
    // means changing this sum too.
    const int hdr_size = 20 + 64 * h.luma_matrix + 64 * h.chroma_matrix;
    put16(&hdr, (unsigned)hdr_size);
    put16(&hdr, (unsigned)h.version);
    for (char c : {'k', 'r', 't', 's'})
        hdr.push_back((uint8_t)c);
    put16(&hdr, (unsigned)h.width);
    put16(&hdr, (unsigned)h.height);
    hdr.push_back((uint8_t)((h.chroma444 ? 3 : 2) << 6 | h.frame_type << 2));
    hdr.push_back(0);
    hdr.push_back(1); // BT.709 primaries, transfer, matrix
    hdr.push_back(1);
    hdr.push_back(1);
    hdr.push_back((uint8_t)h.alpha_mode);
    hdr.push_back(0);
    hdr.push_back((uint8_t)(h.luma_matrix << 1 | h.chroma_matrix));
    if (h.luma_matrix)
        hdr.insert(hdr.end(), h.luma, h.luma + 64);
    if (h.chroma_matrix)
        hdr.insert(hdr.end(), h.chroma, h.chroma + 64);
    Bytes f;
    // The frame size counts its own four bytes and the four-byte tag after it.
    size_t total = 8 + hdr.size();
    for (const Bytes &p : pictures)
        total += p.size();
    put32(&f, (uint32_t)total);
    for (char c : {'i', 'c', 'p', 'f'})
        f.push_back((uint8_t)c);
    f.insert(f.end(), hdr.begin(), hdr.end());
    for (const Bytes &p : pictures)
        f.insert(f.end(), p.begin(), p.end());
    return f;
}

// Discards earlier contents and zeroes everything. One macroblock gives 256 luma levels (4 blocks)
// and, without 4:4:4, 128 per chroma plane (2 blocks).
void ProresCoefPicture::resize(int mbw, int mbh, bool c444, bool with_alpha)
{
    mb_width = mbw;
    mb_height = mbh;
    chroma444 = c444;
    for (int p = 0; p < 3; p++)
        plane[p].assign((size_t)plane_width(p) * mbh * 16, 0);
    alpha.assign(with_alpha ? (size_t)mbw * 16 * mbh * 16 : 0, 0);
}

Bytes prores_code_picture(const ProresCoefPicture &pic, int log2_slice_mb_width, int qindex,
                          int alpha_src_bits, bool interlaced_scan)
{
    g_scan = interlaced_scan ? interlaced : progressive;
    // block() is not a const member, so the cast is needed to call it; the picture is only read
    // here.
    auto &p = const_cast<ProresCoefPicture &>(pic);
    std::vector<Bytes> slices;
    for (int my = 0; my < pic.mb_height; my++) {
        int mx = 0;
        int sw = 1 << log2_slice_mb_width;
        while (mx < pic.mb_width) {
            // Halves the slice width until it fits what is left of the row. With 11 macroblocks
            // and a width of 8, the slices are 8, 2 and 1 wide. The width starts afresh on each
            // row.
            while (pic.mb_width - mx < sw)
                sw >>= 1;
            Bytes planes[4];
            for (int pl = 0; pl < 3; pl++) {
                std::vector<const int16_t *> blocks;
                for (int m = mx; m < mx + sw; m++) {
                    if (pl == 0 || pic.chroma444) {
                        // Luma: raster 2x2; 4:4:4 chroma: columns first.
                        static const int lx[4] = {0, 1, 0, 1}, ly[4] = {0, 0, 1, 1};
                        static const int cx[4] = {0, 0, 1, 1}, cy[4] = {0, 1, 0, 1};
                        for (int b = 0; b < 4; b++)
                            blocks.push_back(pl == 0 ? p.block(pl, 2 * m + lx[b], 2 * my + ly[b])
                                                     : p.block(pl, 2 * m + cx[b], 2 * my + cy[b]));
                    } else {
                        // Without 4:4:4, a macroblock's chroma is 8 wide and 16 high: one block
                        // above the other.
                        blocks.push_back(p.block(pl, m, 2 * my));
                        blocks.push_back(p.block(pl, m, 2 * my + 1));
                    }
                }
                planes[pl] = prores_code_plane(blocks);
            }
            // Alpha is gathered row by row across the whole slice, not per macroblock. Without it
            // planes[3] stays empty and adds nothing to the slice.
            if (!pic.alpha.empty()) {
                std::vector<uint16_t> vals;
                const int aw = pic.mb_width * 16;
                for (int y = 0; y < 16; y++)
                    for (int x = mx * 16; x < (mx + sw) * 16; x++)
                        vals.push_back(pic.alpha[(size_t)(my * 16 + y) * aw + x]);
                planes[3] = prores_code_alpha(vals.data(), (int)vals.size(), alpha_src_bits);
            }
            slices.push_back(prores_slice(qindex, planes[0], planes[1], planes[2], planes[3]));
            mx += sw;
        }
    }
    return prores_picture(log2_slice_mb_width, slices);
}
