// MJPEG block coding with the standard or per-picture optimal Huffman
// tables, the canonical code builder and the (run, level) length tables.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "libnxcodec/mjpeg/mjpegenc.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxutil/intreadwrite.h"

extern constexpr uint8_t kr_mjpeg_bits_dc_luminance[17] = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
extern constexpr uint8_t kr_mjpeg_val_dc[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
extern constexpr uint8_t kr_mjpeg_bits_dc_chrominance[17] = {0, 0, 3, 1, 1, 1, 1, 1, 1,
                                                  1, 1, 1, 0, 0, 0, 0, 0};
extern constexpr uint8_t kr_mjpeg_bits_ac_luminance[17] = {0, 0, 2, 1, 3, 3, 2, 4, 3,
                                                5, 5, 4, 4, 0, 0, 1, 0x7d};
extern constexpr uint8_t kr_mjpeg_val_ac_luminance[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
extern constexpr uint8_t kr_mjpeg_bits_ac_chrominance[17] = {0, 0, 2, 1, 2, 4, 4, 3, 4,
                                                  7, 5, 4, 4, 0, 1, 2, 0x77};
extern constexpr uint8_t kr_mjpeg_val_ac_chrominance[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

namespace {

constexpr int count_codes(const uint8_t *bits)
{
    int n = 0;
    for (int i = 1; i <= 16; i++)
        n += bits[i];
    return n;
}
static_assert(count_codes(kr_mjpeg_bits_ac_luminance) == 162);
static_assert(count_codes(kr_mjpeg_bits_ac_chrominance) == 162);
static_assert(count_codes(kr_mjpeg_bits_dc_luminance) == 12);
static_assert(count_codes(kr_mjpeg_bits_dc_chrominance) == 12);

inline int size_of(int v)
{
    // The bit width of |v| without a branch for zero.
    const unsigned a = (unsigned)(v < 0 ? -v : v);
    return 31 - __builtin_clz(2 * a | 1);
}

// The n value bits of v: v itself, or v - 1 when negative.
inline unsigned mantissa(int v, int n)
{
    return (unsigned)(v + (v >> 31)) & ((1u << n) - 1);
}

// Size category and value bits of every value within the 11-bit range,
// (size << 12) | bits: one load instead of the bit arithmetic per symbol.
struct SizeBits {
    uint16_t entry[4095];
    constexpr SizeBits() : entry{}
    {
        for (int v = -2047; v <= 2047; v++) {
            const unsigned a = (unsigned)(v < 0 ? -v : v);
            int n = 0;
            while (a >> n)
                n++;
            entry[v + 2047] = (uint16_t)(n << 12 | ((unsigned)(v + (v < 0 ? -1 : 0)) & ((1u << n) - 1)));
        }
    }
};
constexpr SizeBits kSizeBits;

inline uint32_t size_bits(int v)
{
    if ((unsigned)(v + 2047) < 4095) [[likely]]
        return kSizeBits.entry[v + 2047];
    const int n = size_of(v);
    return (uint32_t)n << 12 | mantissa(v, n);
}

// The bits of one macroblock: fewer than 32 pending between symbols. After
// every symbol the top 32 pending bits are stored whether or not that many
// are pending, and the pointer moves past them only when they were: no
// branch waits on a code length (those would be mispredicted every few
// symbols). Needs 4 bytes of room past what it writes.
struct BitSink {
    uint64_t acc;     // pending bits at the low end
    uint32_t pending; // < 32 between symbols
    uint8_t *ptr;
    // n <= 32 bits.
    [[gnu::always_inline]] void put(uint32_t n, uint64_t bits)
    {
        acc = acc << n | bits;
        pending += n;
        NX_WB32(ptr, (uint32_t)(acc >> ((pending - 32) & 63)));
        ptr += (pending >> 5) << 2;
        pending &= 31;
    }
};

// Takes over the writer's pending bits, storing at ptr.
BitSink take_pending(const KRBitWriter &pb, uint8_t *ptr)
{
    BitSink b{pb.bit_acc, (uint32_t)(64 - pb.bits_free), ptr};
    if (b.pending >= 32) {
        NX_WB32(b.ptr, (uint32_t)(b.acc >> (b.pending - 32)));
        b.ptr += 4;
        b.pending -= 32;
    }
    return b;
}

// The recorded symbols' bits: fewer than 8 pending after a flush, so two
// symbols (at most 28 bits each) fit between flushes. A flush stores the
// top 64 pending bits whatever their count and moves past the complete
// bytes; the partial byte is stored again by the next one. Half the stores
// and pointer moves of the word sink. Needs 8 bytes of room past what it
// writes.
struct PairSink {
    uint64_t acc;     // pending bits at the low end
    uint32_t pending; // < 8 after a flush
    uint8_t *ptr;
    [[gnu::always_inline]] void add(uint32_t n, uint64_t bits)
    {
        acc = acc << n | bits;
        pending += n;
    }
    // At least one bit pending.
    [[gnu::always_inline]] void flush()
    {
        NX_WB64(ptr, acc << (64 - pending));
        ptr += pending >> 3;
        pending &= 7;
    }
};

// Takes over the writer's pending bits, storing at its position.
PairSink take_pending_bytes(const KRBitWriter &pb)
{
    PairSink b{pb.bit_acc, (uint32_t)(64 - pb.bits_free), pb.buf_ptr};
    if (b.pending)
        b.flush();
    return b;
}

// The record of an AC level within -64..63 after no zeros as one word
// (record_word's layout): value bits << 16 | table id << 8 | size, by
// chroma kind and level + 64. The run goes in by OR; a kilobyte of table,
// not one per run.
struct SmallLevels {
    uint32_t word[2][128];
    constexpr SmallLevels() : word{}
    {
        for (int chroma = 0; chroma < 2; chroma++)
            for (int v = -64; v < 64; v++) {
                const uint32_t sb = kSizeBits.entry[v + 2047];
                word[chroma][v + 64] = (sb & 0xfff) << 16 | (uint32_t)(2 + chroma) << 8 | sb >> 12;
            }
    }
};
constexpr SmallLevels kSmallLevels;

// Where the coded symbols of a block go: straight into the bit writer, or
// into the recorded-symbol buffer of the optimal-table mode. Table ids as
// recorded: 0 DC luma, 1 DC chroma, 2 AC luma, 3 AC chroma.
struct WriterSink {
    BitSink bits;
    const uint32_t (*vlc)[256];
    // The code and its value bits in one write (at most 16 + 16 bits).
    void put(int table, int code, uint32_t sb)
    {
        const uint32_t e = vlc[table][code];
        bits.put(e & 31, (e >> 5) | (sb & 0xfff));
    }
    void dc(int chroma, int val)
    {
        const uint32_t sb = size_bits(val);
        put(chroma, (int)(sb >> 12), sb);
    }
    void ac(int chroma, int code) { put(2 + chroma, code, 0); }
    // A coefficient after a run of fewer than 16 zeros: levels within the
    // small-level table in one look-up.
    const uint32_t (*small)[16 * 128];
    void coef(int chroma, int run, int v)
    {
        if ((unsigned)(v + 64) < 128) [[likely]] {
            const uint32_t e = small[chroma][run << 7 | (v & 127)];
            bits.put(e & 31, e >> 5);
            return;
        }
        const uint32_t sb = size_bits(v);
        put(2 + chroma, run << 4 | (int)(sb >> 12), sb);
    }
};

// The write position is its own (written back by the caller): the stores
// of the records would otherwise make the context's count reload after
// every symbol. Each record is counted as it is stored (two instructions;
// a pass over the records afterwards cost more).
struct RecorderSink {
    KRMJpegHuffmanCode *out;
    uint32_t *counts; // by table id << 8 | code
    // One record as one word store (record_word's layout), counted.
    void store(uint32_t w)
    {
        static_assert(std::endian::native == std::endian::little,
                      "record words are laid out low byte first");
        std::memcpy(out++, &w, sizeof(w));
        counts[w & 0xffff]++;
    }
    void put(int table, int code, uint32_t sb)
    {
        store((uint32_t)code | (uint32_t)table << 8 | (sb & 0xfff) << 16);
    }
    void dc(int chroma, int val)
    {
        const uint32_t sb = size_bits(val);
        put(chroma, (int)(sb >> 12), sb);
    }
    void ac(int chroma, int code) { put(2 + chroma, code, 0); }
    void coef(int chroma, int run, int v)
    {
        if ((unsigned)(v + 64) < 128) [[likely]] {
            store(kSmallLevels.word[chroma][v + 64] | (uint32_t)run << 4);
            return;
        }
        const uint32_t sb = size_bits(v);
        put(2 + chroma, run << 4 | (int)(sb >> 12), sb);
    }
};

// A record's table_id << 8 | code, its low half as a word.
inline unsigned record_id(const KRMJpegHuffmanCode &c)
{
    static_assert(std::endian::native == std::endian::little,
                  "record words are laid out low byte first");
    uint16_t id;
    std::memcpy(&id, &c, sizeof(id));
    return id;
}

// A record as one word: table_id << 8 | code in the low ten bits, the
// value bits from bit 16.
inline uint32_t record_word(const KRMJpegHuffmanCode &c)
{
    return (uint32_t)c.code | (uint32_t)c.table_id << 8 | (uint32_t)c.mant << 16;
}

// Scan-order bits of the non-zero coefficients of a block: each group of
// four coefficients in natural order gives a 4-bit non-zero pattern, and a
// table turns the pattern into its scan positions. No per-coefficient
// gather or test in scan order.
inline uint64_t nonzero_scan_mask(const KRMJpegContext *m, const int16_t *block)
{
    constexpr uint64_t low15 = 0x7fff7fff7fff7fffull, top = 0x8000800080008000ull;
    uint64_t mask = 0;
    for (int g = 0; g < 16; g++) {
        uint64_t w;
        std::memcpy(&w, block + 4 * g, sizeof(w));
        // Top bit of each lane set when the lane is non-zero.
        const uint64_t t = (((w & low15) + low15) | w) & top;
        // Lane k's top bit (15 + 16k) lands at bit 60 + k.
        mask |= m->nonzero_to_scan[g][(t * 0x0000200040008001ull) >> 60];
    }
    return mask;
}

// Both block coders' start: the DC difference through the sink, then the
// scan positions of the AC levels to code.
template <typename Sink>
inline uint64_t code_dc(KRMPVEncContext *s, const KRMJpegContext *m, Sink &sink,
                        const int16_t *block, int n, int chroma)
{
    const int component = n < 4 ? 0 : (n & 1) + 1;
    const int dc = block[0];
    sink.dc(chroma, dc - s->last_dc[component]);
    s->last_dc[component] = dc;

    const int last = s->c.block_last_index[n];
    if (last <= 0)
        return 0;
    const uint64_t nonzero =
        s->block_nonzero_valid >> n & 1 ? s->block_nonzero[n] : nonzero_scan_mask(m, block);
    // AC positions 1..last; nothing past last is coded.
    return nonzero & ((2ull << last) - 1) & ~1ull;
}

template <typename Sink>
void encode_block(KRMPVEncContext *s, const KRMJpegContext *m, Sink &sink, const int16_t *block,
                  int n)
{
    const int chroma = n >= 4;
    const uint64_t nonzero = code_dc(s, m, sink, block, n, chroma);
    const uint8_t *perm = s->c.intra_scantable.permutated;
    int prev = 0;
    for (uint64_t rest = nonzero; rest; rest &= rest - 1) {
        const int i = std::countr_zero(rest);
        int run = i - prev - 1;
        prev = i;
        for (; run >= 16; run -= 16)
            sink.ac(chroma, 0xf0);
        sink.coef(chroma, run, block[perm[i]]);
    }
    // No end of block when the last coefficient is coded.
    if (prev != 63)
        sink.ac(chroma, 0x00);
}

// The recorder's block: the same symbols as encode_block, with the loop
// over the coefficients kept to what a record needs (the position after
// the last coded coefficient instead of its own, level words with the
// table id in them).
void record_block(KRMPVEncContext *s, const KRMJpegContext *m, RecorderSink &sink,
                  const int16_t *block, int n)
{
    const int chroma = n >= 4;
    const uint64_t nonzero = code_dc(s, m, sink, block, n, chroma);
    const uint8_t *perm = s->c.intra_scantable.permutated;
    const uint32_t *small = kSmallLevels.word[chroma] + 64;
    const uint32_t table = (uint32_t)(2 + chroma) << 8;
    uint64_t next = 1; // the scan position after the last coded one
    for (uint64_t rest = nonzero; rest; rest &= rest - 1) {
        const uint64_t i = (uint64_t)std::countr_zero(rest);
        uint32_t run = (uint32_t)(i - next);
        next = i + 1;
        if (run >= 16) [[unlikely]] {
            for (; run >= 16; run -= 16)
                sink.store(table | 0xf0);
        }
        const int v = block[perm[i]];
        if ((unsigned)(v + 64) < 128) [[likely]] {
            sink.store(small[v] | run << 4);
        } else {
            const uint32_t sb = size_bits(v);
            sink.store((sb & 0xfff) << 16 | table | run << 4 | sb >> 12);
        }
    }
    // No end of block when the last coefficient is coded.
    if (next != 64)
        sink.store(table);
}

// Stream order of the blocks of a macroblock by chroma format (3 = 4:4:4).
template <typename Sink>
void encode_mb_blocks(KRMPVEncContext *s, Sink &sink, int16_t block[][64])
{
    static constexpr uint8_t order420[] = {0, 1, 2, 3, 4, 5};
    static constexpr uint8_t order422[] = {0, 1, 2, 3, 4, 6, 5, 7};
    static constexpr uint8_t order444[] = {0, 2, 4, 8, 5, 9, 1, 3, 6, 10, 7, 11};
    const uint8_t *order;
    int count;
    switch (s->c.chroma_format) {
    case 3:
        order = order444;
        count = 16 * s->c.mb_x + 8 < s->c.width ? 12 : 6;
        break;
    case 2:
        order = order422;
        count = 8;
        break;
    default:
        order = order420;
        count = 6;
        break;
    }
    const KRMJpegContext *m = s->mjpeg_ctx;
    for (int i = 0; i < count; i++) {
        if constexpr (std::is_same_v<Sink, RecorderSink>)
            record_block(s, m, sink, block[order[i]], order[i]);
        else
            encode_block(s, m, sink, block[order[i]], order[i]);
    }
}

} // namespace

void kr_mjpeg_encode_dc(KRBitWriter *pb, int val, const uint8_t *huff_size,
                        const uint16_t *huff_code)
{
    const int n = size_of(val);
    kr_put_bits(pb, huff_size[n] + n, ((uint64_t)huff_code[n] << n) | mantissa(val, n));
}

void kr_mjpeg_encode_mb(KRMPVEncContext *s, int16_t block[][64], int, int)
{
    KRBitWriter &pb = s->pb;
    // At most 64 symbols of 32 bits a block, twelve blocks, the writer's
    // pending bits and the sink's spare 4 bytes.
    constexpr ptrdiff_t kRoom = 12 * 64 * 4 + 16;
    // Near the end of the buffer the macroblock is coded aside, then goes
    // through the checked writer, which drops what does not fit and says so.
    uint8_t aside[kRoom];
    const bool room = pb.buf_end - pb.buf_ptr >= kRoom;
    const KRMJpegContext *m = s->mjpeg_ctx;
    WriterSink sink{take_pending(pb, room ? pb.buf_ptr : aside), m->vlc, m->ac_small};
    encode_mb_blocks(s, sink, block);
    if (room) [[likely]] {
        pb.buf_ptr = sink.bits.ptr;
        pb.bit_acc = sink.bits.acc;
        pb.bits_free = 64 - (int)sink.bits.pending;
    } else {
        pb.bit_acc = 0;
        pb.bits_free = 64;
        for (const uint8_t *p = aside; p < sink.bits.ptr; p++)
            kr_put_bits(&pb, 8, *p);
        const uint32_t n = sink.bits.pending;
        if (n)
            kr_put_bits(&pb, (int)n, sink.bits.acc & ((1ull << n) - 1));
    }
    s->i_tex_bits += put_bits_count(&s->pb) - s->last_bits;
    s->last_bits = put_bits_count(&s->pb);
}

void kr_mjpeg_record_mb(KRMPVEncContext *s, int16_t block[][64], int, int)
{
    KRMJpegContext *m = s->mjpeg_ctx;
    KRMJpegHuffmanCode *const start = m->huff_buffer + m->huff_ncode;
    RecorderSink sink{start, &m->huff_counts[0][0]};
    encode_mb_blocks(s, sink, block);
    m->huff_ncode = (size_t)(sink.out - m->huff_buffer);
}

void kr_mjpeg_reset_recorded(KRMJpegContext *m)
{
    m->huff_ncode = 0;
    std::memset(m->huff_counts, 0, sizeof(m->huff_counts));
}

void kr_mjpeg_write_recorded(const KRMJpegContext *m, KRBitWriter *pb, int64_t bits)
{
    const uint32_t *vlc = &m->vlc[0][0];
    const KRMJpegHuffmanCode *c = m->huff_buffer, *const end = c + m->huff_ncode;
    // With room for the known coded size (the writer's pending bits and the
    // sink's stores ahead within the spare 16 bytes) every record goes
    // through the pair sink: no per-symbol room test.
    if (bits >= 0 && pb->buf_end - pb->buf_ptr >= bits / 8 + 16) {
        PairSink b = take_pending_bytes(*pb);
        // The low half of a record word is its table id << 8 | code: each
        // half one load, length and code one load each.
        const uint8_t *len = &m->vlc_len[0][0];
        const uint32_t *code = &m->vlc_code[0][0];
        const auto add = [&](const KRMJpegHuffmanCode &rec) {
            const unsigned id = record_id(rec);
            b.add(len[id], code[id] | rec.mant);
        };
        for (const KRMJpegHuffmanCode *const pairs_end = c + ((end - c) & ~ptrdiff_t(1));
             c != pairs_end; c += 2) {
            add(c[0]);
            add(c[1]);
            b.flush();
        }
        if (c < end) {
            add(*c);
            b.flush();
        }
        pb->buf_ptr = b.ptr;
        pb->bit_acc = b.acc & ((1ull << b.pending) - 1);
        pb->bits_free = 64 - (int)b.pending;
        return;
    }
    // Otherwise as many symbols as the room left takes at their worst case
    // (32 bits each) go through the unchecked sink; what remains through
    // the checked writer.
    const ptrdiff_t room = (pb->buf_end - pb->buf_ptr - 16) / 4;
    if (room > 0) {
        const KRMJpegHuffmanCode *const stop = c + std::min(room, end - c);
        BitSink sink = take_pending(*pb, pb->buf_ptr);
        for (; c < stop; c++) {
            const uint32_t r = record_word(*c), e = vlc[r & 0x3ff];
            sink.put(e & 31, (e >> 5) | r >> 16);
        }
        pb->buf_ptr = sink.ptr;
        pb->bit_acc = sink.acc;
        pb->bits_free = 64 - (int)sink.pending;
    }
    KRBitWriter w = *pb; // the accumulator in registers
    for (; c < end; c++) {
        const uint32_t r = record_word(*c), e = vlc[r & 0x3ff];
        kr_put_bits(&w, (int)(e & 31), (e >> 5) | r >> 16);
    }
    *pb = w;
}

void kr_mjpeg_build_vlc(KRMJpegContext *m)
{
    const uint8_t *sizes[4] = {m->huff_size_dc_luminance, m->huff_size_dc_chrominance,
                               m->huff_size_ac_luminance, m->huff_size_ac_chrominance};
    const uint16_t *codes[4] = {m->huff_code_dc_luminance, m->huff_code_dc_chrominance,
                                m->huff_code_ac_luminance, m->huff_code_ac_chrominance};
    for (int t = 0; t < 4; t++) {
        const int count = t < 2 ? 12 : 256;
        for (int c = 0; c < 256; c++) {
            // The symbol's low four bits count its value bits.
            const uint32_t code = c < count ? codes[t][c] : 0, size = c < count ? sizes[t][c] : 0;
            m->vlc[t][c] = (code << (c & 15)) << 5 | (size + (c & 15));
            m->vlc_len[t][c] = (uint8_t)(m->vlc[t][c] & 31);
            m->vlc_code[t][c] = m->vlc[t][c] >> 5;
        }
    }
}

void kr_mjpeg_build_small_ac(KRMJpegContext *m)
{
    for (int chroma = 0; chroma < 2; chroma++)
        for (int run = 0; run < 16; run++)
            for (int v = -64; v < 64; v++) {
                const int n = size_of(v);
                const uint32_t e = m->vlc[2 + chroma][run << 4 | n];
                m->ac_small[chroma][run << 7 | (v & 127)] =
                    v ? ((e >> 5 | mantissa(v, n)) << 5 | (e & 31)) : 0;
            }
}

void kr_mjpeg_build_scan_masks(KRMJpegContext *m, const uint8_t permutated[64])
{
    std::memset(m->nonzero_to_scan, 0, sizeof(m->nonzero_to_scan));
    for (int i = 0; i < 64; i++) {
        const int pos = permutated[i] & 63;
        for (int v = 0; v < 16; v++)
            if (v >> (pos & 3) & 1)
                m->nonzero_to_scan[pos >> 2][v] |= 1ull << i;
    }
}

void kr_mjpeg_build_huffman_codes(uint8_t *huff_size, uint16_t *huff_code, const uint8_t *bits,
                                  const uint8_t *val)
{
    unsigned code = 0;
    int k = 0;
    for (int len = 1; len <= 16; len++) {
        for (int i = 0; i < bits[len]; i++) {
            const int sym = val[k++];
            huff_size[sym] = (uint8_t)len;
            huff_code[sym] = (uint16_t)code++;
        }
        code <<= 1;
    }
}

void kr_mjpeg_init_uni_ac_vlc(const uint8_t huff_size_ac[256], uint8_t *uni_ac_vlc_len)
{
    // Run by run: a size covers one range of positive levels and one of
    // negative ones, each filled at once (rebuilt every picture with
    // optimal tables).
    for (int run = 0; run < 64; run++) {
        uint8_t *row = uni_ac_vlc_len + run * 128 + 64; // by level
        const int extra = (run >> 4) * huff_size_ac[0xf0];
        for (int size = 1; size <= 7; size++) {
            const int len = huff_size_ac[(run & 15) << 4 | size] + size + extra;
            const int lo = 1 << (size - 1), hi = std::min((1 << size) - 1, 63);
            if (lo <= 63)
                std::memset(row + lo, (uint8_t)len, (size_t)(hi - lo + 1));
            // Negative levels -(2^size - 1)..-lo, none below -64.
            const int nhi = std::min((1 << size) - 1, 64);
            std::memset(row - nhi, (uint8_t)len, (size_t)(nhi - lo + 1));
        }
    }
}

// Package merge limited to 16-bit codes. Entries are sorted by count with a
// stable sort so equal counts keep their symbol order. Packages live in one
// arena as trees (an entry a leaf, a merged package a node over the two it
// joins): a code length is how often its symbol lies under the packages
// taken, found by walking them. No allocation per package: one arena and
// one pair of lists a call (a call a table, four a picture).
void kr_mjpeg_huffman_compute_bits(KRPTable *prob_table, int size, uint8_t bits[17])
{
    // Insertion sort: stable, in place, and short for at most 257 entries.
    for (int i = 1; i < size; i++) {
        const KRPTable e = prob_table[i];
        int k = i;
        for (; k > 0 && e.prob < prob_table[k - 1].prob; k--)
            prob_table[k] = prob_table[k - 1];
        prob_table[k] = e;
    }
    struct Node {
        int64_t weight;
        int32_t left, right; // -1 for an entry's leaf
    };
    // Leaves 0..size-1, then at most size merged packages a pass for 17
    // passes; and the two package lists of at most 2 size entries.
    const size_t max_nodes = (size_t)size * 18;
    std::unique_ptr<Node[]> arena(new Node[max_nodes]);
    std::unique_ptr<int32_t[]> lists(new int32_t[(size_t)size * 4]);
    for (int e = 0; e < size; e++)
        arena[e] = Node{prob_table[e].prob, -1, -1};
    int32_t used = size;
    int32_t *prev = lists.get(), *cur = prev + 2 * size;
    int nprev = 0;
    for (int t = 0; t <= 16; t++) {
        int ncur = 0, pi = 0;
        int ei = t == 16 ? size : 0;
        while (ei < size || nprev - pi >= 2) {
            const bool two = nprev - pi >= 2;
            if (ei < size && (!two || prob_table[ei].prob <
                                          arena[prev[pi]].weight + arena[prev[pi + 1]].weight)) {
                cur[ncur++] = ei++;
            } else {
                arena[used] = Node{arena[prev[pi]].weight + arena[prev[pi + 1]].weight, prev[pi],
                                   prev[pi + 1]};
                cur[ncur++] = used++;
                pi += 2;
            }
        }
        std::swap(prev, cur);
        nprev = ncur;
    }
    int lengths[257] = {};
    const int take = std::min(size - 1, nprev);
    int32_t stack[64];
    for (int i = 0; i < take; i++) {
        // Trees are at most 17 deep: one level per pass.
        int depth = 0;
        stack[depth++] = prev[i];
        while (depth) {
            const Node &node = arena[stack[--depth]];
            if (node.left < 0) {
                lengths[prob_table[&node - arena.get()].value]++;
            } else {
                stack[depth++] = node.left;
                stack[depth++] = node.right;
            }
        }
    }
    std::memset(bits, 0, 17);
    for (int i = 0; i < 256; i++)
        if (lengths[i] <= 16)
            bits[lengths[i]]++;
}

void kr_mjpeg_huffman_build_table(const uint32_t counts[256], uint8_t bits[17], uint8_t *val)
{
    KRPTable list[257];
    int n = 0;
    for (int i = 0; i < 256; i++)
        if (counts[i])
            list[n++] = {i, (int)counts[i]};
    list[n++] = {256, 0};
    kr_mjpeg_huffman_compute_bits(list, n, bits);
    for (int k = 0; k < n - 1; k++)
        val[k] = (uint8_t)list[n - 1 - k].value;
}

void kr_mjpeg_build_optimal_huffman(KRMJpegContext *m)
{
    const uint32_t(*counts)[256] = m->huff_counts;
    kr_mjpeg_huffman_build_table(counts[0], m->bits_dc_luminance, m->val_dc_luminance);
    kr_mjpeg_huffman_build_table(counts[1], m->bits_dc_chrominance, m->val_dc_chrominance);
    kr_mjpeg_huffman_build_table(counts[2], m->bits_ac_luminance, m->val_ac_luminance);
    kr_mjpeg_huffman_build_table(counts[3], m->bits_ac_chrominance, m->val_ac_chrominance);
    kr_mjpeg_build_huffman_codes(m->huff_size_dc_luminance, m->huff_code_dc_luminance,
                                 m->bits_dc_luminance, m->val_dc_luminance);
    kr_mjpeg_build_huffman_codes(m->huff_size_dc_chrominance, m->huff_code_dc_chrominance,
                                 m->bits_dc_chrominance, m->val_dc_chrominance);
    kr_mjpeg_build_huffman_codes(m->huff_size_ac_luminance, m->huff_code_ac_luminance,
                                 m->bits_ac_luminance, m->val_ac_luminance);
    kr_mjpeg_build_huffman_codes(m->huff_size_ac_chrominance, m->huff_code_ac_chrominance,
                                 m->bits_ac_chrominance, m->val_ac_chrominance);
    kr_mjpeg_build_vlc(m);
}
