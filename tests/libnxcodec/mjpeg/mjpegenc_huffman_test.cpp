// MJPEG block coding symbols and optimal table construction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/mjpeg/mjpegenc.h"
#include "libnxcodec/mpegvideo/mpegvideo.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

struct Recorder {
    KRMPVEncContext *s;
    KRMJpegContext mj{};
    std::vector<KRMJpegHuffmanCode> buffer = std::vector<KRMJpegHuffmanCode>(12 * 64);
    Recorder()
    {
        s = static_cast<KRMPVEncContext *>(nx_mallocz(sizeof(KRMPVEncContext)));
        s->c.chroma_format = 1;
        s->c.width = 16;
        for (int i = 0; i < 64; i++)
            s->c.intra_scantable.permutated[i] = (uint8_t)i;
        kr_mjpeg_build_scan_masks(&mj, s->c.intra_scantable.permutated);
        mj.huff_buffer = buffer.data();
        s->mjpeg_ctx = &mj;
        for (int &dc : s->last_dc)
            dc = 128;
    }
    ~Recorder() { nx_free(s); }
    // Symbols of luma block 0 (all other blocks empty at the DC predictor).
    std::vector<KRMJpegHuffmanCode> luma(const int16_t coeffs[64], int last)
    {
        int16_t blocks[6][64] = {};
        std::memcpy(blocks[0], coeffs, sizeof(blocks[0]));
        for (int i = 1; i < 6; i++) {
            blocks[i][0] = 128;
            s->c.block_last_index[i] = 0;
        }
        s->c.block_last_index[0] = last;
        kr_mjpeg_reset_recorded(&mj);
        kr_mjpeg_record_mb(s, blocks, 0, 0);
        // Block 0's symbols end where block 1's DC begins.
        std::vector<KRMJpegHuffmanCode> own{buffer[0]};
        for (size_t i = 1; i < mj.huff_ncode && buffer[i].table_id != 0; i++)
            own.push_back(buffer[i]);
        return own;
    }
};

TEST(MJpegBlockCoding, LongZeroRunWritesTwoSixteenZeroCodes)
{
    Recorder r;
    int16_t c[64] = {};
    c[0] = 128;
    c[36] = 5; // 35 zeros at positions 1..35
    const auto sym = r.luma(c, 36);
    ASSERT_EQ(sym.size(), 5u);
    EXPECT_EQ(sym[0].table_id, 0);
    EXPECT_EQ(sym[0].code, 0); // DC difference 0
    EXPECT_EQ(sym[1].code, 0xf0);
    EXPECT_EQ(sym[2].code, 0xf0);
    EXPECT_EQ(sym[3].code, (3 << 4) | 3);
    EXPECT_EQ(sym[3].mant, 5);
    EXPECT_EQ(sym[4].code, 0x00); // end of block
}

TEST(MJpegBlockCoding, LastCoefficientNonZeroWritesNoEndOfBlock)
{
    Recorder r;
    int16_t c[64] = {};
    c[0] = 127; // DC difference -1: size 1, value bits 0
    c[63] = -2;
    r.luma(c, 63);
    const KRMJpegHuffmanCode *b = r.buffer.data();
    EXPECT_EQ(b[0].code, 1);
    EXPECT_EQ(b[0].mant & 1, 0);
    EXPECT_EQ(b[1].code, 0xf0);
    EXPECT_EQ(b[2].code, 0xf0);
    EXPECT_EQ(b[3].code, 0xf0);
    EXPECT_EQ(b[4].code, (14 << 4) | 2);
    EXPECT_EQ(b[4].mant & 3, 1); // -2 - 1 = -3 -> low bits 01
    // The next symbol is block 1's DC, not an end of block.
    EXPECT_EQ(b[5].table_id, 0);
}

// Macroblocks of random levels through the default-table writer against
// their recorded symbols written one by one through the checked writer,
// with 0..63 bits already pending before each macroblock; in a roomy
// buffer, in one of the output's size (the last macroblocks coded aside),
// and in one too small for the output (the loss is reported, nothing
// written past the end).
TEST(MJpegBlockCoding, WriterMatchesRecordedSymbols)
{
    Recorder r;
    KRMJpegContext &mj = r.mj;
    kr_mjpeg_build_huffman_codes(mj.huff_size_dc_luminance, mj.huff_code_dc_luminance,
                                 kr_mjpeg_bits_dc_luminance, kr_mjpeg_val_dc);
    kr_mjpeg_build_huffman_codes(mj.huff_size_dc_chrominance, mj.huff_code_dc_chrominance,
                                 kr_mjpeg_bits_dc_chrominance, kr_mjpeg_val_dc);
    kr_mjpeg_build_huffman_codes(mj.huff_size_ac_luminance, mj.huff_code_ac_luminance,
                                 kr_mjpeg_bits_ac_luminance, kr_mjpeg_val_ac_luminance);
    kr_mjpeg_build_huffman_codes(mj.huff_size_ac_chrominance, mj.huff_code_ac_chrominance,
                                 kr_mjpeg_bits_ac_chrominance, kr_mjpeg_val_ac_chrominance);
    kr_mjpeg_build_vlc(&mj);
    kr_mjpeg_build_small_ac(&mj);
    KRMPVEncContext *s = r.s;

    uint32_t seed = 777;
    const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    constexpr int kMbs = 24;
    int16_t blocks[kMbs][6][64] = {};
    int last[kMbs][6];
    int lead_bits[kMbs];
    for (int mb = 0; mb < kMbs; mb++) {
        lead_bits[mb] = (int)(next() % 64);
        for (int b = 0; b < 6; b++) {
            int16_t *c = blocks[mb][b];
            c[0] = (int16_t)(next() % 2048);
            // Sparse, dense or full blocks; levels up to the clipping bound.
            const unsigned density = mb % 8 == 7 ? 1 : 2 + next() % 12;
            last[mb][b] = 0;
            for (int i = 1; i < 64; i++)
                if (next() % density == 0) {
                    const int mag = next() % 4 ? 1 + (int)(next() % 7) : 1 + (int)(next() % 1023);
                    c[i] = (int16_t)(next() & 1 ? -mag : mag);
                    last[mb][b] = i;
                }
        }
    }
    const auto set_up = [&](int mb, bool mask_bits) {
        s->block_nonzero_valid = 0;
        for (int b = 0; b < 6; b++) {
            s->c.block_last_index[b] = last[mb][b];
            uint64_t nz = 0;
            for (int i = 1; i < 64; i++)
                if (blocks[mb][b][i])
                    nz |= 1ull << i;
            s->block_nonzero[b] = nz;
            if (mask_bits)
                s->block_nonzero_valid |= 1u << b;
        }
    };

    // The reference: the recorded symbols through kr_put_bits.
    std::vector<uint8_t> want(1 << 16);
    KRBitWriter pb;
    kr_put_bits_init(&pb, want.data(), (int)want.size());
    for (int &dc : s->last_dc)
        dc = 128;
    for (int mb = 0; mb < kMbs; mb++) {
        kr_put_bits(&pb, lead_bits[mb], (1ull << lead_bits[mb]) - 1 - (unsigned)mb);
        set_up(mb, false);
        kr_mjpeg_reset_recorded(&mj);
        kr_mjpeg_record_mb(s, blocks[mb], 0, 0);
        for (size_t i = 0; i < mj.huff_ncode; i++) {
            const KRMJpegHuffmanCode &c = mj.huff_buffer[i];
            const uint32_t e = mj.vlc[c.table_id][c.code];
            kr_put_bits(&pb, (int)(e & 31),
                        (e >> 5) | (c.mant & ((1u << (c.code & 15)) - 1)));
        }
    }
    ASSERT_EQ(kr_put_bits_flush(&pb), 0);
    want.resize((size_t)(pb.buf_ptr - pb.buf_start));
    // In a buffer of the output's size the last few kilobytes are less room
    // than the writer's direct path wants for a macroblock: the first
    // macroblocks go direct, the later ones aside.
    ASSERT_GT(want.size(), 4000u);

    // The dropped words are logged each time.
    const int level = nx_log_get_level();
    nx_log_set_level(NX_LOG_QUIET);
    for (const size_t size : {size_t(1) << 16, want.size() + 8, size_t(600)}) {
        std::vector<uint8_t> buf(size);
        kr_put_bits_init(&pb, buf.data(), (int)size);
        s->pb = pb;
        for (int &dc : s->last_dc)
            dc = 128;
        for (int mb = 0; mb < kMbs; mb++) {
            kr_put_bits(&s->pb, lead_bits[mb], (1ull << lead_bits[mb]) - 1 - (unsigned)mb);
            set_up(mb, mb & 1);
            kr_mjpeg_encode_mb(s, blocks[mb], 0, 0);
        }
        const int ret = kr_put_bits_flush(&s->pb);
        const size_t written = (size_t)(s->pb.buf_ptr - s->pb.buf_start);
        if (size < want.size()) {
            EXPECT_LT(ret, 0);
            EXPECT_LE(written, size);
            continue;
        }
        EXPECT_EQ(ret, 0) << "buffer of " << size;
        ASSERT_EQ(written, want.size()) << "buffer of " << size;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << "buffer of " << size;
    }

    // The whole sequence recorded, then written in one go (chunks through
    // the unchecked sink while the room lasts, the rest checked).
    std::vector<KRMJpegHuffmanCode> all((size_t)kMbs * 6 * 64);
    mj.huff_buffer = all.data();
    kr_mjpeg_reset_recorded(&mj);
    for (int &dc : s->last_dc)
        dc = 128;
    for (int mb = 0; mb < kMbs; mb++) {
        set_up(mb, mb & 1);
        kr_mjpeg_record_mb(s, blocks[mb], 0, 0);
    }
    ASSERT_GT(mj.huff_ncode, 1000u);
    // The counts kept macroblock by macroblock are those of the whole
    // buffer; a reset empties both.
    uint32_t want_counts[4][256] = {};
    for (size_t i = 0; i < mj.huff_ncode; i++)
        want_counts[all[i].table_id][all[i].code]++;
    EXPECT_EQ(std::memcmp(want_counts, mj.huff_counts, sizeof(want_counts)), 0);
    std::vector<uint8_t> seq(1 << 16);
    kr_put_bits_init(&pb, seq.data(), (int)seq.size());
    for (size_t i = 0; i < mj.huff_ncode; i++) {
        const KRMJpegHuffmanCode &c = all[i];
        const uint32_t e = mj.vlc[c.table_id][c.code];
        kr_put_bits(&pb, (int)(e & 31), (e >> 5) | (c.mant & ((1u << (c.code & 15)) - 1)));
    }
    ASSERT_EQ(kr_put_bits_flush(&pb), 0);
    seq.resize((size_t)(pb.buf_ptr - pb.buf_start));
    // The coded size as the encoder takes it from the counts.
    int64_t coded_bits = 0;
    for (size_t i = 0; i < mj.huff_ncode; i++)
        coded_bits += mj.vlc[all[i].table_id][all[i].code] & 31;
    ASSERT_EQ((coded_bits + 7) / 8, (int64_t)seq.size());
    // Unknown size (chunks by the room), then the known size with and
    // without the spare room its unchecked path wants; leads of 0..63
    // pending bits, so the takeover stores none, a partial byte or whole
    // bytes first.
    struct Case {
        size_t size;
        bool known;
        int lead;
    };
    const Case cases[] = {
        {size_t(1) << 16, false, 5}, {seq.size() + 8, false, 5},   {600, false, 5},
        {size_t(1) << 16, true, 5},  {seq.size() + 8, true, 5},    {seq.size() + 24, true, 5},
        {seq.size() + 24, true, 0},  {seq.size() + 24, true, 8},   {seq.size() + 24, true, 31},
        {seq.size() + 24, true, 32}, {seq.size() + 24, true, 63},  {600, true, 5},
    };
    for (const Case &k : cases) {
        std::vector<uint8_t> buf(k.size, 0xa5);
        kr_put_bits_init(&pb, buf.data(), (int)k.size);
        const uint64_t lead_value = 0x5a5a5a5a5a5a5a5aull & ((1ull << k.lead) - 1);
        if (k.lead)
            kr_put_bits(&pb, k.lead, lead_value);
        kr_mjpeg_write_recorded(&mj, &pb, k.known ? coded_bits : -1);
        const int ret = kr_put_bits_flush(&pb);
        const std::string what = "buffer of " + std::to_string(k.size) + (k.known ? " known" : "") +
                                 " lead " + std::to_string(k.lead);
        if (k.size < seq.size()) {
            EXPECT_LT(ret, 0) << what;
            continue;
        }
        // The same bits lead places later. Bytes past the flushed end are
        // not output (the unchecked sinks may have stored ahead there).
        ASSERT_EQ(ret, 0) << what;
        const size_t written = (size_t)(pb.buf_ptr - buf.data());
        ASSERT_EQ(written, (size_t)((k.lead + coded_bits + 7) / 8)) << what;
        std::vector<uint8_t> want(written, 0);
        for (int b = 0; b < k.lead; b++)
            want[(size_t)b >> 3] |= (uint8_t)((lead_value >> (k.lead - 1 - b) & 1) << (7 - (b & 7)));
        for (int64_t b = 0; b < coded_bits; b++) {
            const int bit = seq[(size_t)(b >> 3)] >> (7 - (b & 7)) & 1;
            const int64_t at = b + k.lead;
            want[(size_t)(at >> 3)] |= (uint8_t)(bit << (7 - (at & 7)));
        }
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << what;
    }
    kr_mjpeg_reset_recorded(&mj);
    EXPECT_EQ(mj.huff_ncode, 0u);
    const uint32_t none[4][256] = {};
    EXPECT_EQ(std::memcmp(none, mj.huff_counts, sizeof(none)), 0);
    mj.huff_buffer = r.buffer.data();
    nx_log_set_level(level);
}

TEST(MJpegOptimalTables, TwoDcSymbolsGetLengthsOneAndTwo)
{
    uint32_t counts[256] = {};
    counts[0] = 3;
    counts[1] = 9;
    uint8_t bits[17], val[256];
    kr_mjpeg_huffman_build_table(counts, bits, val);
    EXPECT_EQ(bits[1], 1);
    EXPECT_EQ(bits[2], 1);
    for (int i = 3; i <= 16; i++)
        EXPECT_EQ(bits[i], 0);
    // Decreasing count order.
    EXPECT_EQ(val[0], 1);
    EXPECT_EQ(val[1], 0);
    uint8_t size[12] = {};
    uint16_t code[12] = {};
    kr_mjpeg_build_huffman_codes(size, code, bits, val);
    EXPECT_EQ(size[1], 1);
    EXPECT_EQ(code[1], 0);
    EXPECT_EQ(size[0], 2);
    EXPECT_EQ(code[0], 2); // 10; the all-ones code 11 stays unassigned
}

TEST(MJpegOptimalTables, ManySkewedSymbolsStayWithinSixteenBits)
{
    uint32_t counts[256] = {};
    uint32_t c = 1;
    for (int i = 0; i < 40; i++, c = c * 3 / 2 + 1)
        counts[i] = c;
    uint8_t bits[17], val[256];
    kr_mjpeg_huffman_build_table(counts, bits, val);
    int n = 0;
    double kraft = 0;
    for (int l = 1; l <= 16; l++) {
        n += bits[l];
        kraft += bits[l] / double(1 << l);
    }
    EXPECT_EQ(n, 40);
    EXPECT_LT(kraft, 1.0); // the all-ones code is never assigned
}

struct StuffCase {
    std::vector<uint8_t> before; // whole bytes already written
    int start;                   // where the entropy-coded data begins
    int pad_bits;                // bits of a partial last byte (value 0), 0..7
    std::vector<uint8_t> after;
};

// Each 0xFF from the start position on is followed by a zero byte; a
// partial last byte is filled with one bits (and may itself become 0xFF).
TEST(MJpegByteStuffing, ZeroAfterEveryFfFromTheStart)
{
    const StuffCase cases[] = {
        {{1, 2, 3}, 0, 0, {1, 2, 3}},
        {{0xff}, 0, 0, {0xff, 0}},
        {{0xff, 0xff}, 0, 0, {0xff, 0, 0xff, 0}},
        {{0xff, 7, 0xff, 0xff, 9}, 0, 0, {0xff, 0, 7, 0xff, 0, 0xff, 0, 9}},
        {{0xff, 5, 0xff}, 1, 0, {0xff, 5, 0xff, 0}},
        {{4}, 0, 3, {4, 0x1f}},
        {{0xff}, 0, 1, {0xff, 0, 0x7f}},
        {{}, 0, 0, {}},
    };
    for (const StuffCase &c : cases) {
        std::vector<uint8_t> buf(64, 0xaa);
        KRBitWriter pb;
        kr_put_bits_init(&pb, buf.data(), (int)buf.size());
        for (uint8_t v : c.before)
            kr_put_bits(&pb, 8, v);
        if (c.pad_bits)
            kr_put_bits(&pb, c.pad_bits, 0);
        kr_mjpeg_byte_stuff(&pb, c.start);
        ASSERT_EQ(put_bits_count(&pb), 8 * (int)c.after.size());
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + (long)c.after.size()), c.after)
            << "case of " << c.before.size() << " bytes from " << c.start;
    }
}

// Long stretches with 0xFF bytes alone, in runs and at every offset within
// eight bytes, against a byte-by-byte insertion; the last rounds are long
// (thousands of 0xFF bytes).
TEST(MJpegByteStuffing, LongDataMatchesByteByByte)
{
    uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 44; round++) {
        const bool long_run = round >= 40;
        const int size = long_run ? 20000 + round : 1 + (int)(next() % 600);
        const int start = (int)(next() % 20) % size;
        // One in density bytes is 0xFF.
        const unsigned density = long_run ? 1 + (unsigned)(round & 1) * 2 : 1 + next() % 64;
        std::vector<uint8_t> data((size_t)size);
        for (uint8_t &v : data)
            v = next() % density == 0 ? 0xff : (uint8_t)(next() % 255);
        std::vector<uint8_t> want(data.begin(), data.begin() + start);
        for (int i = start; i < size; i++) {
            want.push_back(data[(size_t)i]);
            if (data[(size_t)i] == 0xff)
                want.push_back(0);
        }
        std::vector<uint8_t> buf(2 * (size_t)size + 16, 0xaa);
        KRBitWriter pb;
        kr_put_bits_init(&pb, buf.data(), (int)buf.size());
        for (uint8_t v : data)
            kr_put_bits(&pb, 8, v);
        kr_mjpeg_byte_stuff(&pb, start);
        ASSERT_EQ(put_bits_count(&pb), 8 * (int)want.size()) << "round " << round;
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + (long)want.size()), want)
            << "round " << round << " size " << size << " start " << start;
    }
}

} // namespace
