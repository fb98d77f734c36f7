/*
 * Builds variable-length code tables through the library's different entry points and checks them
 * by layout or by decoding. The random tests create a complete prefix code with random_lengths,
 * turn it into explicit codes with canonical, and let check_decodes write a bit stream and read it
 * back through the table. Multi-symbol tables are compared with the single-symbol table built
 * alongside them. Tables from the ordinary builders own memory and must be freed; static ones live
 * in storage supplied by the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "libnxcodec/vlc.h"
#include "libnxutil/error.h"
#include "libnxutil/macros.h"
#include "tests/libnxcodec/bits_helpers.h"
#include "tests/support/log_capture.h"

namespace {

// One code as check_decodes writes it: the low len bits of code, most significant first, which
// must read back as symbol.
struct Code {
    int len;
    uint32_t code; // right-aligned
    int symbol;
};

// Lengths of a random complete prefix code, longest first.
std::vector<int8_t> random_lengths(std::mt19937 &rng, int count, int max_len)
{
    std::vector<int> leaves = {0};
    // Starts from one leaf at depth 0 and splits random leaves until there are enough. This ends
    // only if count is at most 2^max_len; beyond that, the leaves would all reach max_len and none
    // could split.
    while ((int)leaves.size() < count) {
        int i = rng() % leaves.size();
        if (leaves[i] >= max_len)
            continue;
        // A split puts the leaf one level deeper and adds a sibling at the same depth. Two halves
        // replace one whole, so the code stays complete: {0} becomes {1, 1}, then for example {2,
        // 1, 2}.
        int len = ++leaves[i];
        leaves.push_back(len);
    }
    // Sorting through reverse iterators gives descending order. With the longest codes first,
    // every code starts on a multiple of its own size, which the lengths-based builders require.
    std::sort(leaves.rbegin(), leaves.rend());
    return std::vector<int8_t>(leaves.begin(), leaves.end());
}

// Canonical codes in input order, as the lengths-based builders assign them.
std::vector<Code> canonical(const std::vector<int8_t> &lens, const std::vector<int> &syms)
{
    std::vector<Code> codes;
    // The next free code, left-aligned in 32 bits. A complete code ends at exactly 2^32, which
    // needs the 64-bit type. Lengths 2, 2, 1 start at 0, 0x40000000 and 0x80000000, giving 00, 01
    // and 1.
    uint64_t running = 0;
    for (size_t i = 0; i < lens.size(); i++) {
        // A negative length reserves that much code space without a symbol, so it yields no Code
        // but still moves running on. A zero length is an unused entry and takes no space.
        int len = lens[i] < 0 ? -lens[i] : lens[i];
        if (!len)
            continue;
        if (lens[i] > 0)
            codes.push_back({len, (uint32_t)(running >> (32 - len)), syms[i]});
        running += UINT64_C(1) << (32 - len);
    }
    return codes;
}

// Encodes a random run of the codes and checks that reading through the
// table gives every symbol back.
void check_decodes(const std::vector<Code> &codes, const KRVLCElem *table, int nb_bits,
                   std::mt19937 &rng)
{
    int max_len = 0;
    for (const Code &c : codes)
        max_len = std::max(max_len, c.len);
    // Number of table lookups the longest code can need, rounded up: 10 bits with nb_bits 4 take
    // (10 + 3) / 4 = 3.
    const int depth = (max_len + nb_bits - 1) / nb_bits;
    std::vector<int> order;
    for (size_t i = 0; i < codes.size(); i++)
        order.push_back((int)i); // every code at least once
    for (int i = 0; i < 2000; i++)
        order.push_back(rng() % codes.size());
    std::shuffle(order.begin(), order.end(), rng);
    BitString bits;
    for (int i : order)
        bits.append(codes[i].code, codes[i].len);
    // The reader may load bytes beyond the last code, so the stream goes into a padded buffer,
    // while the reader itself is given the exact bit count.
    PaddedBuffer buf(bits.bytes());
    KRBitReader br;
    ASSERT_EQ(kr_br_init(&br, buf.data(), (int)bits.size()), 0);
    for (int i : order) {
        // The position is compared as well as the symbol: a wrong length that happened to give the
        // right symbol would shift all that follows.
        int pos = kr_br_count(&br);
        ASSERT_EQ(kr_br_read_vlc(&br, table, nb_bits, depth), codes[i].symbol);
        ASSERT_EQ(kr_br_count(&br) - pos, codes[i].len);
    }
    EXPECT_EQ(kr_br_left(&br), 0);
}

TEST(Vlc, LengthsBuildFirstLevelAndSubTable)
{
    const int8_t lens[] = {1, 2, 3, 3};
    KRVLC vlc;
    // Lengths 1, 2, 3, 3 stand for 0, 10, 110 and 111. Two index bits give four first-level
    // entries, and the two 3-bit codes need a sub-table of two more, six in total. With no symbol
    // array, a code's symbol is its index.
    ASSERT_EQ(kr_vlc_init_from_lengths(&vlc, 2, 4, lens, 1, nullptr, 0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(vlc.used, 6);
    // Code 0 fills entries 0 and 1, since its second index bit is free. Entry 3 is a link: symbol
    // 4 is the sub-table's offset, and length -1 says it is indexed by one more bit. Lengths
    // inside the sub-table count just the remaining bit.
    const KRVLCElem want[6] = {{0, 1}, {0, 1}, {1, 2}, {4, -1}, {2, 1}, {3, 1}};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(vlc.entries[i].symbol, want[i].symbol) << i;
        EXPECT_EQ(vlc.entries[i].length, want[i].length) << i;
    }
    kr_vlc_free(&vlc);
    EXPECT_EQ(vlc.entries, nullptr);
}

TEST(Vlc, ReservedCodeSpaceReadsAsNoCode)
{
    const int8_t lens[] = {1, -2, 2};
    const uint8_t syms[] = {7, 8, 9};
    KRVLC vlc;
    ASSERT_EQ(kr_vlc_init_from_lengths(&vlc, 2, 3, lens, 1, syms, 1, 1, 100, 0, nullptr), 0);
    // The offset 100 is added to real symbols, so 7 becomes 107. The reserved code 10 keeps the
    // plain marker -1 with length 0, without the offset.
    EXPECT_EQ(vlc.entries[0].symbol, 107);
    EXPECT_EQ(vlc.entries[2].symbol, -1);
    EXPECT_EQ(vlc.entries[2].length, 0);
    EXPECT_EQ(vlc.entries[3].symbol, 109);
    EXPECT_EQ(vlc.entries[3].length, 2);
    kr_vlc_free(&vlc);
}

TEST(Vlc, BadLengthsAreRefused)
{
    struct Case {
        std::vector<int8_t> lens;
        int nb_bits;
        const char *message;
    };
    // With {2, 1}, the first code takes a quarter of the space, so a one-bit code cannot start on
    // its boundary. The other sets run past the end of the code space, where reserved lengths
    // count too, or exceed the 12 bits that three lookups of 4 reach.
    const Case cases[] = {
        {{2, 1}, 4, "Invalid VLC (length 1)\n"},
        {{1, 1, 1}, 4, "Overdetermined VLC tree\n"},
        {{1, 2, 2, 1}, 4, "Overdetermined VLC tree\n"},
        {{13}, 4, "Invalid VLC (length 13)\n"}, // above 3 * nb_bits
        {{1, -1, -1}, 4, "Overdetermined VLC tree\n"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        KRVLC vlc;
        EXPECT_EQ(kr_vlc_init_from_lengths(&vlc, c.nb_bits, (int)c.lens.size(), c.lens.data(),
                                           1, nullptr, 0, 0, 0, 0, nullptr),
                  NXERROR_INVALIDDATA);
        EXPECT_EQ(log.text(), c.message);
        // The struct was left uninitialised, so a null pointer here means the builder set it on
        // the failure path. The multi-symbol builder has to clear both of its outputs in the same
        // way.
        EXPECT_EQ(vlc.entries, nullptr);
        KRVLCMulti multi;
        EXPECT_EQ(kr_vlc_init_multi_from_lengths(&vlc, &multi, c.nb_bits, 10,
                                                 (int)c.lens.size(), c.lens.data(), 1,
                                                 nullptr, 0, 0, 0, 0, nullptr),
                  NXERROR_INVALIDDATA);
        EXPECT_EQ(multi.entries, nullptr);
        EXPECT_EQ(vlc.entries, nullptr);
    }
}

TEST(Vlc, BadExplicitCodesAreRefused)
{
    struct Case {
        std::vector<uint8_t> bits;
        std::vector<uint16_t> codes;
        std::vector<uint8_t> syms;
        int ret;
        const char *message;
    };
    // Code 5 does not fit into two bits, and 13 bits exceed three lookups of 4; such single-code
    // faults return EINVAL. Faults between codes return NXERROR_INVALIDDATA: the same code given
    // twice, or code 1 being a prefix of 10.
    const Case cases[] = {
        {{2, 1}, {5, 1}, {0, 1}, NXERROR(EINVAL), "Invalid code 5 for 0 in vlc_init\n"},
        {{1, 13}, {0, 1}, {0, 1}, NXERROR(EINVAL), "Too long VLC (13) in vlc_init\n"},
        {{2, 2}, {1, 1}, {0, 1}, NXERROR_INVALIDDATA, "incorrect codes\n"},
        {{1, 2}, {1, 2}, {0, 1}, NXERROR_INVALIDDATA, "incorrect codes\n"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        KRVLC vlc;
        EXPECT_EQ(vlc_init(&vlc, 4, (int)c.bits.size(), c.bits.data(), 1, 1, c.codes.data(),
                           2, 2, c.syms.data(), 1, 1, 0),
                  c.ret);
        EXPECT_EQ(log.text(), c.message);
        EXPECT_EQ(vlc.entries, nullptr);
    }
}

TEST(Vlc, RandomCodesFromLengthsDecode)
{
    std::mt19937 rng(11);
    for (int iter = 0; iter < 40; iter++) {
        int nb_bits = 3 + iter % 7;
        int count = 2 + rng() % 300;
        // Three lookups limit the length to 3 * nb_bits. The smallest case, nb_bits 3, allows 2^9
        // = 512 leaves, enough for the largest count of 301, so random_lengths can finish.
        std::vector<int8_t> lens = random_lengths(rng, count, std::min(32, 3 * nb_bits));
        std::vector<int> syms(count);
        std::vector<int16_t> syms16(count);
        // The symbols are distinct and partly negative, and they stay within int16_t: the last
        // possible one is 300 * 37 - 5000 = 6100. A mix-up of codes or a lost sign therefore
        // shows.
        for (int i = 0; i < count; i++)
            syms[i] = syms16[i] = (int16_t)(i * 37 - 5000);
        KRVLC vlc;
        ASSERT_EQ(kr_vlc_init_from_lengths(&vlc, nb_bits, count, lens.data(), 1,
                                           syms16.data(), 2, 2, 0, 0, nullptr),
                  0);
        check_decodes(canonical(lens, syms), vlc.entries, nb_bits, rng);
        kr_vlc_free(&vlc);
    }
}

// More codes than the on-stack working buffer holds.
TEST(Vlc, ManyCodesUseAnAllocatedBuffer)
{
    std::mt19937 rng(12);
    const int count = 2500;
    std::vector<int8_t> lens = random_lengths(rng, count, 24);
    std::vector<int> syms(count);
    for (int i = 0; i < count; i++)
        syms[i] = i + 3;
    KRVLC vlc;
    // No symbol array is passed, so the builder numbers the codes itself and adds the offset 3,
    // matching syms above.
    ASSERT_EQ(kr_vlc_init_from_lengths(&vlc, 9, count, lens.data(), 1, nullptr, 0, 0, 3, 0,
                                       nullptr),
              0);
    check_decodes(canonical(lens, syms), vlc.entries, 9, rng);
    kr_vlc_free(&vlc);
}

// Explicit, non-canonical codes in random input order, with strided inputs
// and either bit order of the code values.
TEST(Vlc, RandomExplicitCodesDecode)
{
    std::mt19937 rng(13);
    for (int iter = 0; iter < 30; iter++) {
        int nb_bits = 4 + iter % 6;
        int count = 2 + rng() % 200;
        std::vector<int8_t> lens = random_lengths(rng, count, std::min(32, 3 * nb_bits));
        std::vector<Code> codes = canonical(lens, std::vector<int>(count, 0));
        // Flip every code's second bit where it has one: still a prefix code.
        for (Code &c : codes)
            if (c.len >= 2)
                c.code ^= 1u << (c.len - 2);
        // The builder taking explicit codes must not depend on their order, unlike the
        // lengths-based one, where the order defines the codes.
        std::shuffle(codes.begin(), codes.end(), rng);
        const bool lsb = iter & 1;
        // The three inputs are interleaved in one struct, so the builder has to step by
        // sizeof(Row) and read fields of 1, 2 and 4 bytes.
        struct Row {
            uint32_t code;
            uint8_t len;
            int16_t sym;
        };
        std::vector<Row> rows;
        for (size_t i = 0; i < codes.size(); i++) {
            codes[i].symbol = (int)(rng() % 60000) - 30000;
            uint32_t v = codes[i].code;
            // Reverses the code within its own length, so 110 (6) is passed as 011 (3). The entry
            // in codes is left as it was, because the flag changes how the input is written and
            // not how the table is indexed.
            if (lsb) {
                uint32_t r = 0;
                for (int b = 0; b < codes[i].len; b++)
                    r |= ((v >> b) & 1) << (codes[i].len - 1 - b);
                v = r;
            }
            rows.push_back({v, (uint8_t)codes[i].len, (int16_t)codes[i].symbol});
        }
        KRVLC vlc;
        ASSERT_EQ(vlc_init(&vlc, nb_bits, count, &rows[0].len, sizeof(Row), 1, &rows[0].code,
                           sizeof(Row), 4, &rows[0].sym, sizeof(Row), 2,
                           lsb ? KR_VLC_CODES_LSB_FIRST : 0),
                  0);
        check_decodes(codes, vlc.entries, nb_bits, rng);
        kr_vlc_free(&vlc);
    }
}

TEST(Vlc, LsbFirstTableLayout)
{
    // Codes 0, 10, 110, 111 given MSB first; the table is indexed by the
    // next bits taken least significant first.
    const uint8_t bits[] = {1, 2, 3, 3};
    const uint8_t codes[] = {0, 2, 6, 7};
    KRVLC vlc;
    ASSERT_EQ(vlc_init(&vlc, 3, 4, bits, 1, 1, codes, 1, 1, nullptr, 0, 0,
                       KR_VLC_TABLE_LSB_FIRST),
              0);
    // Index bit k is the (k+1)-th bit of input.
    const int want_sym[8] = {0, 1, 0, 2, 0, 1, 0, 3};
    const int want_len[8] = {1, 2, 1, 3, 1, 2, 1, 3};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(vlc.entries[i].symbol, want_sym[i]) << i;
        EXPECT_EQ(vlc.entries[i].length, want_len[i]) << i;
    }
    kr_vlc_free(&vlc);
}

TEST(Vlc, StaticBuildsReportUnusedStorage)
{
    const int8_t lens[] = {1, 2, 3, 3};
    KRVLCElem storage[8] = {};
    {
        LogCapture log;
        // Static builds return no status, so the log is what shows a size mismatch. Storage of
        // exactly six entries is silent.
        kr_vlc_init_static_from_lengths(storage, 6, 2, 4, lens, 1, nullptr, 0, 0, 0, 0);
        EXPECT_EQ(log.text(), "");
        EXPECT_EQ(storage[3].length, -1);
        EXPECT_EQ(storage[5].symbol, 3);
    }
    {
        LogCapture log;
        // Eight entries for a table of six are reported. The table itself is built as before, and
        // the flag used in the next block accepts the surplus without a message.
        kr_vlc_init_static_from_lengths(storage, 8, 2, 4, lens, 1, nullptr, 0, 0, 0, 0);
        EXPECT_EQ(log.text(), "needed 6 had 8\n");
    }
    {
        LogCapture log;
        kr_vlc_init_static_from_lengths(storage, 8, 2, 4, lens, 1, nullptr, 0, 0, 0,
                                        KR_VLC_STATIC_SPARE);
        EXPECT_EQ(log.text(), "");
    }
    const uint8_t bits[] = {1, 2, 3, 3};
    const uint8_t codes[] = {0, 2, 6, 7};
    KRVLCElem sparse[6] = {};
    // Codes 0, 10, 110 and 111 are the ones the lengths imply, so the builder given explicit codes
    // must fill the same six entries, links included.
    kr_vlc_init_static_sparse(sparse, 6, 2, 4, bits, 1, 1, codes, 1, 1, nullptr, 0, 0, 0);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(sparse[i].symbol, storage[i].symbol);
        EXPECT_EQ(sparse[i].length, storage[i].length);
    }
}

TEST(Vlc, TablesAreCarvedConsecutively)
{
    static KRVLCElem storage[64];
    // Each build takes what it needs from the front of the pool and advances this state, so the
    // order of the calls fixes where the tables lie. The needs are 6, 8 and 2 entries, which
    // leaves 48 of 64.
    KRVLCInitState state = {storage, 64};
    const int8_t a[] = {1, 2, 3, 3};
    const int8_t b[] = {2, 2, 2, 2};
    const uint8_t bits[] = {1, 1};
    const uint8_t codes[] = {0, 1};
    LogCapture log;
    const KRVLCElem *ta = kr_vlc_init_tables_from_lengths(&state, 2, 4, a, 1, nullptr, 0, 0,
                                                          0, 0);
    const KRVLCElem *tb = kr_vlc_init_tables_from_lengths(&state, 3, 4, b, 1, nullptr, 0, 0,
                                                          10, 0);
    const KRVLCElem *tc = kr_vlc_init_tables_sparse(&state, 1, 2, bits, 1, 1, codes, 1, 1,
                                                    nullptr, 0, 0, 0);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(ta, storage);
    EXPECT_EQ(tb, storage + 6);
    EXPECT_EQ(tc, storage + 14);
    EXPECT_EQ(state.next, storage + 16);
    EXPECT_EQ(state.remaining, 48u);
    // Index 111 starts with code 11, the fourth one, so its symbol 3 plus the offset 10 gives 13.
    // Two of the three index bits belong to the code.
    EXPECT_EQ(tb[7].symbol, 13);
    EXPECT_EQ(tb[7].length, 2);
    EXPECT_EQ(tc[1].symbol, 1);
}

// A decoder's static table, built on first use behind a once-guard while
// several threads start at the same time.
KRVLCElem g_shared_storage[1 << 10];
std::once_flag g_shared_once;
std::atomic<int> g_shared_builds{0};
// A plain pointer is enough: it is written inside call_once, and a thread returning from call_once
// sees what the completed call wrote.
const KRVLCElem *g_shared_table;

const KRVLCElem *shared_table()
{
    std::call_once(g_shared_once, [] {
        // Six 3-bit codes 000 to 101 and the 2-bit code 11 fill the code space exactly, since 6/8
        // + 1/4 = 1. A 3-bit table therefore needs no sub-table.
        static const int8_t lens[] = {3, 3, 3, 3, 3, 3, 2};
        KRVLCInitState state = {g_shared_storage, (unsigned)NX_ARRAY_ELEMS(g_shared_storage)};
        g_shared_table = kr_vlc_init_tables_from_lengths(&state, 3, 7, lens, 1, nullptr, 0,
                                                         0, 0, 0);
        g_shared_builds++;
    });
    return g_shared_table;
}

TEST(Vlc, StaticTableIsBuiltOnce)
{
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; t++) {
        // Failures are counted through good and asserted after the joins on the main thread. The
        // lambda refers to a local of the test, so the threads have to be joined before it
        // returns.
        threads.emplace_back([&good] {
            PaddedBuffer buf({0xE8}); // 11 101 000: symbols 6 and 5
            KRBitReader br;
            kr_br_init8(&br, buf.data(), 1);
            const KRVLCElem *table = shared_table();
            if (kr_br_read_vlc(&br, table, 3, 1) == 6 && kr_br_read_vlc(&br, table, 3, 1) == 5)
                good++;
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(g_shared_builds.load(), 1);
    EXPECT_EQ(good.load(), 8);
}

// Every multi-symbol entry must be what reading its index bits code by code
// through the single-symbol table gives.
void check_multi(const KRVLC &vlc, const KRVLCMulti &multi, int nb_bits, bool is16bit,
                 int *max_count)
{
    *max_count = 0;
    for (int idx = 0; idx < 1 << nb_bits; idx++) {
        const KRVLCMultiElem &e = multi.entries[idx];
        if (e.count == 0) {
            // An index with no packed symbols has no complete code in the first level either: a
            // negative length is a link to a sub-table and 0 is reserved space.
            EXPECT_LE(vlc.entries[idx].length, 0);
            continue;
        }
        *max_count = std::max<int>(*max_count, e.count);
        BitString bits;
        // The index itself serves as input, with its highest bit first, which is the order in
        // which the table is indexed.
        bits.append(idx, nb_bits);
        PaddedBuffer buf(bits.bytes());
        KRBitReader br;
        kr_br_init(&br, buf.data(), nb_bits);
        for (int k = 0; k < e.count; k++) {
            // One lookup suffices, since packed codes lie within the nb_bits of the index and so
            // in the first level.
            int sym = kr_br_read_vlc(&br, vlc.entries, nb_bits, 1);
            int stored;
            if (is16bit) {
                // Wide symbols take two bytes each in the values array, so symbol k is at byte 2 *
                // k. Copying them out avoids an alignment and aliasing problem.
                int16_t v;
                memcpy(&v, e.values + 2 * k, 2);
                stored = v;
            } else {
                stored = e.values[k];
                // Narrow entries keep just the low byte, so the symbol from the single-symbol
                // table is cut down before comparing.
                sym &= 0xff;
            }
            ASSERT_EQ(stored, sym) << idx << " " << k;
        }
        // The entry's length is the sum of its code lengths, and a reader skips that many bits at
        // once; bits left over in the index belong to the next lookup.
        ASSERT_EQ(e.length, kr_br_count(&br)) << idx;
        ASSERT_LE(kr_br_count(&br), nb_bits);
    }
}

TEST(Vlc, MultiSymbolTablesHoldRunsOfCodes)
{
    std::mt19937 rng(21);
    for (int iter = 0; iter < 24; iter++) {
        const int nb_bits = 6 + iter % 5;
        const bool is16bit = iter & 1;
        // 200 symbol values fit into a byte and 1000 do not, so this choice decides the entry
        // format that check_multi is told to expect.
        const int nb_elems = is16bit ? 1000 : 200;
        // Some sets stay within the first level, some reach sub-tables.
        int max_len = iter % 3 == 0 ? nb_bits : std::min(32, 2 * nb_bits);
        // The bound keeps count within the 2^max_len leaves available: with 6 bits it is at most 3
        // + 31 = 34 of 64.
        int count = 3 + rng() % std::min(150, (1 << max_len) / 2);
        std::vector<int8_t> lens = random_lengths(rng, count, max_len);
        count = (int)lens.size();
        std::vector<int> syms(count);
        std::vector<int16_t> syms16(count);
        for (int i = 0; i < count; i++)
            syms[i] = syms16[i] = (int16_t)(rng() % nb_elems);
        KRVLC vlc;
        KRVLCMulti multi;
        ASSERT_EQ(kr_vlc_init_multi_from_lengths(&vlc, &multi, nb_bits, nb_elems, count,
                                                 lens.data(), 1, syms16.data(), 2, 2, 0, 0,
                                                 nullptr),
                  0);
        check_decodes(canonical(lens, syms), vlc.entries, nb_bits, rng);
        int max_count;
        check_multi(vlc, multi, nb_bits, is16bit, &max_count);
        kr_vlc_free(&vlc);
        kr_vlc_free_multi(&multi);
        EXPECT_EQ(multi.entries, nullptr);
    }
}

TEST(Vlc, MultiSymbolTablePacksShortCodes)
{
    // Codes 0000, 0001, 001, 01 and 1: the shortest comes last.
    const int8_t lens[] = {4, 4, 3, 2, 1};
    const uint8_t syms[] = {10, 11, 12, 13, 14};
    KRVLC vlc;
    KRVLCMulti multi;
    LogCapture log;
    // Twenty symbol values fit into a byte, so the narrow entry format applies and check_multi is
    // called with is16bit false.
    ASSERT_EQ(kr_vlc_init_multi_from_lengths(&vlc, &multi, 8, 20, 5, lens, 1, syms, 1, 1, 0,
                                             0, nullptr),
              0);
    int max_count;
    check_multi(vlc, multi, 8, false, &max_count);
    // Runs of the one-bit code fill the budget of the longest code, 4 bits.
    EXPECT_EQ(max_count, 3);
    // E0 is 1110 0000: three times the code 1, symbol 14, using three bits. The following 0000 is
    // a complete code and would fit into the index but is not packed, so an entry need not hold
    // all that fits.
    EXPECT_EQ(multi.entries[0xE0].count, 3);
    EXPECT_EQ(multi.entries[0xE0].length, 3);
    EXPECT_EQ(multi.entries[0xE0].values[2], 14);
    EXPECT_TRUE(log.contains("Joint: "));
    kr_vlc_free(&vlc);
    kr_vlc_free_multi(&multi);
}

} // namespace
