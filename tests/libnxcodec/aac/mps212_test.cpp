// MPEG Surround 2-1-2 parameter reading: every codebook walked against its
// code list, grouped PCM, hand-built frames through each syntax path with
// the exact bit count they take, and the refusals.
#include "libnxcodec/aac/mps212.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "libnxcodec/get_bits.h"
#include "libnxutil/error.h"
#include "tests/libnxcodec/aac/decoder_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/table_checksum.h"

namespace {

struct Code {
    int value, length;
    uint32_t word;
};

struct Book {
    std::string name;
    int pairs;
    uint32_t checksum;
    std::vector<Code> codes;
};

#define MPS212_BOOK(name, pairs, sum, ...) {#name, pairs, sum, {__VA_ARGS__}},
const std::vector<Book> kBooks = {
#include "tests/libnxcodec/aac/mps212_codes.inc"
};
#undef MPS212_BOOK

const char *const kTypes[3] = {"cld", "icc", "ipd"};

// The reader's tree of a codebook named as in the data.
const KRMps212Huff *tree_of(const std::string &name)
{
    if (name == "lav_index")
        return &kr_mps212_huff_lav_index;
    if (name == "reshape")
        return &kr_mps212_huff_reshape;
    for (int t = 0; t < 3; t++) {
        const std::string ty = kTypes[t];
        if (name == ty + "_first_band")
            return &kr_mps212_huff_first_band[t];
        for (int d = 0; d < 2; d++) {
            const std::string dir = d ? "dt" : "df";
            if (name == ty + "_1d_" + dir)
                return &kr_mps212_huff_1d[t][d];
            for (int p = 0; p < 2; p++)
                for (int l = 0; l < 4; l++)
                    if (name == ty + "_2d_" + dir + (p ? "_tp" : "_fp") + "_lav" +
                                    std::to_string(kr_mps212_lav_table[t][l]))
                        return &kr_mps212_huff_2d[t][d][p][l];
        }
    }
    return nullptr;
}

const Book &book(const std::string &name)
{
    for (const Book &b : kBooks)
        if (b.name == name)
            return b;
    ADD_FAILURE() << "no codebook " << name;
    return kBooks[0];
}

// Writes the codeword of value in the named codebook.
void code(AacBits &w, const std::string &name, int value)
{
    for (const Code &c : book(name).codes)
        if (c.value == value) {
            w.put(c.length, c.word);
            return;
        }
    ADD_FAILURE() << name << " has no value " << value;
}

int pair_leaf(int a, int b)
{
    return 16 * a + b;
}

TEST(Mps212Tables, EveryCodeDecodesToItsValue)
{
    ASSERT_EQ(kBooks.size(), 59u);
    for (const Book &b : kBooks) {
        const KRMps212Huff *tree = tree_of(b.name);
        ASSERT_NE(tree, nullptr) << b.name;
        EXPECT_EQ(tree->pairs, b.pairs) << b.name;
        EXPECT_EQ(table_checksum(&tree->tree[0][0], size_t(2 * tree->pairs)), b.checksum)
            << b.name;
        EXPECT_EQ(b.codes.size(), size_t(b.pairs + 1)) << b.name;
        for (const Code &c : b.codes) {
            AacBits w;
            w.put(c.length, c.word).put(8, 0xA5);
            const std::vector<uint8_t> bytes = w.bytes();
            std::vector<uint8_t> padded(bytes);
            padded.resize(bytes.size() + NX_INPUT_BUFFER_PADDING_SIZE);
            KRBitReader gb;
            kr_br_init(&gb, padded.data(), int(bytes.size() * 8));
            EXPECT_EQ(kr_mps212_huff_read(&gb, tree), c.value) << b.name;
            EXPECT_EQ(kr_br_count(&gb), c.length) << b.name << " value " << c.value;
        }
    }
    // The LAV of each two-dimensional codebook by LAV index.
    EXPECT_EQ(kr_mps212_lav_table[KR_MPS212_CLD][3], 9);
    EXPECT_EQ(kr_mps212_lav_table[KR_MPS212_ICC][0], 1);
    EXPECT_EQ(kr_mps212_lav_table[KR_MPS212_IPD][0], 7);
}

struct Reader {
    std::vector<uint8_t> data;
    KRBitReader gb;
    explicit Reader(AacBits &w)
    {
        data = w.bytes();
        const size_t n = data.size();
        data.resize(n + NX_INPUT_BUFFER_PADDING_SIZE);
        kr_br_init(&gb, data.data(), int(n * 8));
    }
};

// Grouped PCM: several values share a code word of ceil(log2(levels^n))
// bits, the first value most significant; a shorter last group is shorter.
TEST(Mps212Pcm, GroupsShareCodeWords)
{
    struct Case {
        int levels, count, bits;
    };
    for (const Case &c : {Case{3, 7, 8 + 4}, Case{7, 6, 17}, Case{11, 3, 7 + 4},
                          Case{19, 5, 17 + 5}, Case{31, 2, 10}, Case{16, 3, 12}}) {
        std::vector<int> values;
        for (int i = 0; i < c.count; i++)
            values.push_back((i * 5 + 1) % c.levels);
        const int group = c.levels == 3 ? 5 : c.levels == 7 ? 6 : c.levels == 11 ? 2
                                            : c.levels == 19 ? 4 : 1;
        AacBits w;
        for (int i = 0; i < c.count; i += group) {
            const int n = std::min(group, c.count - i);
            uint64_t word = 0, max = 1;
            for (int j = 0; j < n; j++) {
                word = word * uint64_t(c.levels) + uint64_t(values[i + j]);
                max *= uint64_t(c.levels);
            }
            int bits = 0;
            while ((uint64_t(1) << bits) < max)
                bits++;
            w.put(bits, uint32_t(word));
        }
        EXPECT_EQ(w.count(), c.bits) << c.levels;
        Reader r(w);
        int16_t out[16];
        kr_mps212_read_pcm(&r.gb, out, c.count, c.levels, 2);
        EXPECT_EQ(kr_br_count(&r.gb), c.bits) << c.levels;
        for (int i = 0; i < c.count; i++)
            EXPECT_EQ(out[i], values[i] - 2) << c.levels << " value " << i;
    }
}

KRMps212Config config(int freq_res, int flags = 0, int temp_shape = 0, int phase_bands = 0)
{
    KRMps212Config c{};
    c.core_sbr_frame_length_index = 3;
    c.freq_res = uint8_t(freq_res);
    c.rate_phase_flags = uint8_t(flags);
    c.temp_shape_config = uint8_t(temp_shape);
    c.ott_bands_phase = uint8_t(phase_bands);
    return c;
}

std::unique_ptr<KRMps212State> fresh_state()
{
    return std::make_unique<KRMps212State>(KRMps212State{});
}

// Low-rate mode: no framing bits, one parameter set; CLD in PCM, ICC
// default; the next frame keeps the CLD values.
TEST(Mps212Frame, LowRatePcmAndKeep)
{
    AacBits w;
    w.put(2, 3);                               // CLD mode: coded
    w.put(1, 0).put(1, 0).put(2, 0);           // no pair, fine, stride 1
    w.put(1, 1);                               // PCM
    for (int v : {18, 13, 15, 30})
        w.put(5, uint32_t(v));                 // 4 bands of 31 levels
    w.put(2, 0);                               // ICC mode: default
    const int bits = w.count();
    Reader r(w);
    auto st = fresh_state();
    const KRMps212Config cfg = config(7); // 4 bands
    ASSERT_EQ(kr_mps212_read_frame(nullptr, &cfg, st.get(), &r.gb, 1), 0);
    EXPECT_EQ(kr_br_count(&r.gb), bits);
    EXPECT_EQ(st->num_param_sets, 1);
    EXPECT_EQ(st->framing_type, 0);
    const int want[4] = {3, -2, 0, 15};
    for (int b = 0; b < 4; b++) {
        EXPECT_EQ(st->cld_index[0][b], want[b]);
        EXPECT_EQ(st->cld.last[b], want[b]);
        EXPECT_EQ(st->icc_index[0][b], 0);
    }

    AacBits next;
    next.put(1, 0).put(2, 1).put(2, 0);        // own independency bit, CLD keep, ICC default
    Reader r2(next);
    ASSERT_EQ(kr_mps212_read_frame(nullptr, &cfg, st.get(), &r2.gb, 0), 0);
    EXPECT_EQ(kr_br_count(&r2.gb), 5);
    for (int b = 0; b < 4; b++)
        EXPECT_EQ(st->cld_index[0][b], want[b]);
}

// Without usacIndependencyFlag the data carries its own independency bit,
// which decides whether a first set may keep the stored values.
TEST(Mps212Frame, OwnIndependencyBitWhenTheFrameIsNotIndependent)
{
    for (int own : {0, 1}) {
        AacBits w;
        w.put(1, uint32_t(own));
        w.put(2, 1);           // CLD: keep
        w.put(2, 0);           // ICC: default
        const int bits = w.count();
        Reader r(w);
        auto st = fresh_state();
        const KRMps212Config cfg = config(7);
        LogCapture log;
        const int ret = kr_mps212_read_frame(nullptr, &cfg, st.get(), &r.gb, 0);
        if (own) {
            EXPECT_EQ(ret, NXERROR(EINVAL));
            EXPECT_TRUE(log.contains("Error parsing OTT CLD data!\n")) << log.text();
        } else {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(kr_br_count(&r.gb), bits);
        }
    }
}

// A coarse CLD value of 7 stored from one frame is 15 in the next, fine,
// frame: a time-differential set of zero differences keeps it.
TEST(Mps212Frame, CoarseSevenBecomesFineFifteen)
{
    auto st = fresh_state();
    const KRMps212Config cfg = config(7);
    {
        AacBits w;
        w.put(2, 3).put(1, 0).put(1, 1).put(2, 0).put(1, 1); // coarse PCM
        for (int v : {14, 7, 7, 7})
            w.put(4, uint32_t(v));
        w.put(2, 0);
        Reader r(w);
        ASSERT_EQ(kr_mps212_read_frame(nullptr, &cfg, st.get(), &r.gb, 1), 0);
        EXPECT_EQ(st->cld.last[0], 7);
        EXPECT_EQ(st->cld.last_coarse, 1);
    }
    AacBits w;
    w.put(1, 0);                                 // own independency bit
    w.put(2, 3).put(1, 0).put(1, 0).put(2, 0).put(1, 0); // fine, Huffman
    w.put(1, 1);                                 // time-differential
    w.put(1, 0);                                 // one-dimensional
    for (int b = 0; b < 4; b++)
        code(w, "cld_1d_dt", 0);
    w.put(2, 0);
    const int bits = w.count();
    Reader r(w);
    ASSERT_EQ(kr_mps212_read_frame(nullptr, &cfg, st.get(), &r.gb, 0), 0);
    EXPECT_EQ(kr_br_count(&r.gb), bits);
    EXPECT_EQ(st->cld_index[0][0], 15);
    EXPECT_EQ(st->cld_index[0][1], 0);
    EXPECT_EQ(st->cld.last[0], 15);
    EXPECT_EQ(st->cld.last_coarse, 0);
}

// High-rate mode with every remaining path: explicit framing, a CLD pair
// in two-dimensional frequency pairs (first band, symmetry bits, a lone
// band, an escape to PCM) and a third set in one-dimensional time
// differences; ICC time pairs; fine IPD with its extra bits; smoothing;
// transient steering with its combinatorial slot code.
TEST(Mps212Frame, HighRateEverySyntaxPath)
{
    const KRMps212Config cfg = config(5, 3, 3, 3); // 7 bands, high rate, phase, TSD
    AacBits w;
    w.put(1, 1).put(3, 2);                     // explicit framing, 3 sets
    for (int slot : {5, 20, 31})
        w.put(5, uint32_t(slot));

    // CLD: sets 0 and 1 as a pair, stride 2 (4 groups); set 2 alone.
    w.put(2, 3).put(2, 3).put(2, 3);
    w.put(1, 1).put(1, 0).put(2, 1);           // pair, fine, stride 2
    w.put(1, 0);                               // Huffman
    w.put(1, 0).put(1, 1);                     // set 0 frequency, set 1 time
    w.put(1, 1).put(1, 0);                     // two-dimensional, frequency pairs
    code(w, "lav_index", 0);                   // set 0: LAV 3
    code(w, "cld_first_band", 15);             // band 0
    code(w, "cld_2d_df_fp_lav3", pair_leaf(1, 0));
    w.put(1, 0);                               // sign bit of (1, 1); no swap bit
    code(w, "cld_1d_df", 0);                   // the lone band
    code(w, "lav_index", 3);                   // set 1: LAV 9, no first band
    code(w, "cld_2d_dt_fp_lav9", -1);          // escape
    code(w, "cld_2d_dt_fp_lav9", pair_leaf(2, 3));
    w.put(1, 1).put(1, 0);                     // (5, -1): sign and swap bits
    w.put(9, 13 * 19 + 8);                     // the escaped pair, 19 levels
    w.put(1, 0).put(1, 1).put(2, 3);           // set 2: alone, coarse, stride 28
    w.put(1, 0).put(1, 1).put(1, 0);           // Huffman, time, one-dimensional
    code(w, "cld_1d_dt", 2);
    w.put(1, 1);                               // negative

    // ICC: a pair of sets in time pairs, 7 bands; the third set default.
    w.put(2, 3).put(2, 3).put(2, 0);
    w.put(1, 1).put(1, 0).put(2, 0);
    w.put(1, 0).put(1, 0).put(1, 0);           // Huffman, both frequency
    w.put(1, 1).put(1, 1);                     // two-dimensional, time pairs
    code(w, "lav_index", 1);                   // LAV 3
    code(w, "icc_first_band", 3);
    code(w, "icc_first_band", 5);
    for (int b = 1; b < 6; b++)
        code(w, "icc_2d_df_tp_lav3", pair_leaf(0, 0));
    code(w, "icc_2d_df_tp_lav3", pair_leaf(1, 1));
    w.put(1, 0).put(1, 1);                     // (2, 0): sign and swap bits

    // IPD over the 3 phase bands: one fine set, one-dimensional.
    w.put(1, 1);                               // bsPhaseMode
    w.put(2, 3).put(2, 0).put(2, 0);
    w.put(1, 0).put(1, 0).put(2, 0);
    w.put(1, 0).put(1, 0);                     // Huffman (first set: no time bit), 1-D
    code(w, "ipd_first_band", 2);
    code(w, "ipd_1d_df", 1);
    code(w, "ipd_1d_df", 7);
    w.put(3, 5);                               // the three extra bits

    // Smoothing: mode 3 (time, stride 2: 4 flags), mode 0, mode 2 (time).
    w.put(2, 3).put(2, 1).put(2, 1).put(4, 0xA);
    w.put(2, 0);
    w.put(2, 2).put(2, 3);

    // Transient steering: 2 transient slots of 32, 3 and 10, as the
    // combination binom(10, 2) + binom(3, 1) = 48 in 9 bits.
    w.put(1, 1).put(4, 1).put(9, 48);
    w.put(3, 5).put(3, 2);
    const int bits = w.count();

    Reader r(w);
    auto st = fresh_state();
    LogCapture log;
    ASSERT_EQ(kr_mps212_read_frame(nullptr, &cfg, st.get(), &r.gb, 1), 0) << log.text();
    EXPECT_EQ(kr_br_count(&r.gb), bits);
    EXPECT_EQ(st->num_param_sets, 3);
    EXPECT_EQ(st->param_slot[1], 20);
    EXPECT_EQ(st->phase_mode, 1);
    EXPECT_EQ(st->smooth_mode[0], 3);
    EXPECT_EQ(st->smooth_stride[0], 1);
    EXPECT_EQ(st->smooth_flags[0][0], 1);
    EXPECT_EQ(st->smooth_flags[0][1], 0);
    EXPECT_EQ(st->smooth_time[2], 3);
    EXPECT_EQ(st->tsd_enable, 1);
    EXPECT_EQ(st->tsd_num_tr_slots, 1);
    for (int slot = 0; slot < 32; slot++)
        EXPECT_EQ(st->tsd_phase[slot], slot == 3 ? 5 : slot == 10 ? 2 : 0) << slot;
    // Set 0: first band 0, then +1 +1 (the pair), then +0 (the lone band).
    EXPECT_EQ(st->cld.coded[0][0], 0);
    EXPECT_EQ(st->cld.coded[0][1], 1);
    EXPECT_EQ(st->cld.coded[0][2], 2);
    EXPECT_EQ(st->cld.coded[0][3], 2);
    // Set 1, time differences to set 0: the escaped pair (4, -1), then
    // (-1, 5).
    EXPECT_EQ(st->cld.coded[1][0], 0 + 4);
    EXPECT_EQ(st->cld.coded[1][1], 1 - 1);
    EXPECT_EQ(st->cld.coded[1][2], 2 - 5);
    EXPECT_EQ(st->cld.coded[1][3], 2 + 1);
    // ICC set 1: first band 5, then zero differences, the last +2.
    EXPECT_EQ(st->icc.coded[1][0], 5);
    EXPECT_EQ(st->icc.coded[1][5], 5);
    EXPECT_EQ(st->icc.coded[1][6], 7);
    EXPECT_EQ(st->icc.coded[0][6], 3);
    // Fine IPD: codes 2, 1, 7 with extra bits 1, 0, 1 are 5, 2, 15, summed
    // along the bands modulo 16.
    EXPECT_EQ(st->ipd.coded[0][0], 5);
    EXPECT_EQ(st->ipd.coded[0][1], 7);
    EXPECT_EQ(st->ipd.coded[0][2], 6);
}

// 64 QMF slots: 6-bit parameter slots, 5-bit transient count and the
// combination code of binom(64, n) (here n = 32: 61 bits).
TEST(Mps212Frame, SixtyFourSlots)
{
    KRMps212Config cfg = config(7, 1, 3);
    cfg.core_sbr_frame_length_index = 4;
    AacBits w;
    w.put(1, 1).put(3, 0).put(6, 63);          // explicit, one set at slot 63
    w.put(2, 0);                               // CLD default
    w.put(2, 0);                               // ICC default
    w.put(2, 0);                               // smoothing
    w.put(1, 1).put(5, 31);                    // 32 transient slots
    w.put(29, 0).put(32, 0);                   // code 0: slots 0..31
    for (int i = 0; i < 32; i++)
        w.put(3, uint32_t(i & 7));
    const int bits = w.count();
    Reader r(w);
    auto st = fresh_state();
    ASSERT_EQ(kr_mps212_read_frame(nullptr, &cfg, st.get(), &r.gb, 1), 0);
    EXPECT_EQ(kr_br_count(&r.gb), bits);
    EXPECT_EQ(st->param_slot[0], 63);
    EXPECT_EQ(st->tsd_phase[31], 7);
    EXPECT_EQ(st->tsd_phase[32], 0);
}

// Malformed data: each refusal with its message and the invalid-argument
// error.
TEST(Mps212Frame, RefusesMalformedData)
{
    struct Case {
        const char *name;
        KRMps212Config cfg;
        void (*write)(AacBits &);
        const char *message;
    };
    const Case cases[] = {
        {"interpolated last set", config(7),
         [](AacBits &w) { w.put(2, 2); }, "Error parsing OTT CLD data!\n"},
        {"ICC keeps at an independent frame", config(7),
         [](AacBits &w) { w.put(2, 0).put(2, 1); },
         "Error parsing OTT ICC data!\n"},
        {"IPD interpolates last", config(7, 2, 0, 2),
         [](AacBits &w) { w.put(2, 0).put(2, 0).put(1, 1).put(2, 2); },
         "Error parsing OTT IPD data!\n"},
        {"reshape run past 16", config(7, 0, 2),
         [](AacBits &w) {
             w.put(2, 0).put(2, 0).put(1, 1).put(2, 3);
             code(w, "reshape", 0x27); // 8 of value 2
             code(w, "reshape", 0x06); // 7 of value 0
             code(w, "reshape", 0x31); // 2 of value 3: 17
         },
         "Error parsing TSD reshape data!\n"},
        {"reserved frequency resolution", config(0), [](AacBits &) {},
         "Error parsing OTT CLD data!\n"},
    };
    for (const Case &c : cases) {
        AacBits w;
        c.write(w);
        w.put(32, 0);
        Reader r(w);
        auto st = fresh_state();
        LogCapture log;
        EXPECT_EQ(kr_mps212_read_frame(nullptr, &c.cfg, st.get(), &r.gb, 1), NXERROR(EINVAL))
            << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << log.text();
    }
}

// Reshaping runs that fill the 16 values exactly are accepted.
TEST(Mps212Frame, ReshapeRunsFillSixteen)
{
    AacBits w;
    w.put(2, 0).put(2, 0).put(1, 1).put(2, 2);
    code(w, "reshape", 0x27); // 8 of value 2
    code(w, "reshape", 0x06); // 7 of value 0
    code(w, "reshape", 0x40); // 1 of value 4
    const int bits = w.count();
    Reader r(w);
    auto st = fresh_state();
    const KRMps212Config cfg = config(7, 0, 2);
    ASSERT_EQ(kr_mps212_read_frame(nullptr, &cfg, st.get(), &r.gb, 1), 0);
    EXPECT_EQ(kr_br_count(&r.gb), bits);
    EXPECT_EQ(st->temp_shape_channel[0], 1);
    EXPECT_EQ(st->temp_shape_channel[1], 0);
    EXPECT_EQ(st->env_reshape[7], 2);
    EXPECT_EQ(st->env_reshape[14], 0);
    EXPECT_EQ(st->env_reshape[15], 4);
}

} // namespace

namespace {

// Random data under every configuration kind: a result of 0 or the
// invalid-argument error, and never a read outside the state (the sanitize
// build checks the latter).
TEST(Mps212Frame, RandomDataIsReadOrRefused)
{
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 24;
    };
    auto st = fresh_state();
    for (int round = 0; round < 3000; round++) {
        KRMps212Config cfg = config(1 + round % 7, round % 4, (round / 4) % 4, round % 29);
        cfg.core_sbr_frame_length_index = round % 3 ? 3 : 4;
        std::vector<uint8_t> data(64 + NX_INPUT_BUFFER_PADDING_SIZE);
        for (int i = 0; i < 64; i++)
            data[size_t(i)] = uint8_t(next());
        KRBitReader gb;
        kr_br_init(&gb, data.data(), 64 * 8);
        LogCapture log;
        const int ret = kr_mps212_read_frame(nullptr, &cfg, st.get(), &gb, round % 5 == 0);
        EXPECT_TRUE(ret == 0 || ret == NXERROR(EINVAL)) << round;
    }
}

} // namespace
