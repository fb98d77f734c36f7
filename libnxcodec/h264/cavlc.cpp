// H.264 CAVLC macroblock layer: skip runs, macroblock and sub-macroblock
// types, intra modes, reference indices, motion-vector differences, the
// coded block pattern, the quantiser delta and the residual blocks.
#include "libnxcodec/h264/cavlc.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libnxcodec/h264/cavlc_tables.h"
#include "libnxcodec/h264/mb.h"
#include "libnxcodec/h264/mc.h"
#include "libnxcodec/h264/mvpred.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/vlc.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/utils.h"

namespace {

constexpr int kLevelTabBits = 8;
constexpr int kCoeffTokenBits = 8;
constexpr int kChromaDcCoeffTokenBits = 8;
constexpr int kChroma422DcCoeffTokenBits = 13;
constexpr int kChromaDcTotalZerosBits = 3;
constexpr int kChroma422DcTotalZerosBits = 5;
constexpr int kRunBits = 3;
constexpr int kRun7Bits = 6;

constexpr int kLumaDcBlock = 48;
constexpr int kChromaDcBlock = 49;

KRVLCElem g_chroma_dc_coeff_token_storage[256];
KRVLCElem g_chroma422_dc_coeff_token_storage[8192];
KRVLCElem g_shared_storage[9460];

const KRVLCElem *g_chroma_dc_coeff_token;
const KRVLCElem *g_chroma422_dc_coeff_token;
// The coeff_token table of each nC (0..16), so that a block's table is one
// load after its neighbours' counts rather than two.
const KRVLCElem *g_coeff_token_by_nc[17];
const KRVLCElem *g_chroma_dc_total_zeros[3];
const KRVLCElem *g_chroma422_dc_total_zeros[7];
const KRVLCElem *g_total_zeros[15];
// Each total_zeros table indexed by its longest code's bits, not the
// longest of all (9 bits only at one coefficient): 4 KB of tables
// instead of 30.
uint8_t g_total_zeros_bits[15];
const KRVLCElem *g_run[6];
const KRVLCElem *g_run7;
// The levels of up to three trailing ones from their three sign bits (a 1
// is -1), the first in the top bit.
alignas(16) constexpr int kTrailingOnes[8][4] = {
    {1, 1, 1, 0},   {1, 1, -1, 0},   {1, -1, 1, 0},   {1, -1, -1, 0},
    {-1, 1, 1, 0},  {-1, 1, -1, 0},  {-1, -1, 1, 0},  {-1, -1, -1, 0},
};

// A 4:2:0 chroma DC block decoded whole from its first 8 bits when it is
// empty or holds one coefficient of magnitude 1 (most such blocks): the
// bits used (0: neither, take the general path), the count, the scan
// position and the level.
struct ShortBlock {
    uint8_t length, count, pos;
    int8_t level;
};
ShortBlock g_chroma_dc_short[256];

// A 4x4 block (15 or 16 coefficients) decoded whole from its first
// kBlockShortBits bits when it is empty or holds one coefficient whose
// level needs no suffix bits (most blocks): same layout as above, the
// level before dequantisation. Where the block is longer but its
// coeff_token fits, length is 0 and the entry holds the token instead:
// count total_coeff, pos the token's length, level trailing_ones (all 0
// where the token is longer too); pos carries kSmallToken where the small
// block reader may take the block (one to three coefficients, all trailing
// ones but at most the last), so that the quarter reader tells so with one
// branch rather than three, each as good as random. One table per
// coeff_token table. Nine bits: the four tables (8 KB) stay in the
// first-level cache beside the pictures' rows far more often than at ten
// bits, and the blocks the tenth bit would finish are few enough that the
// general path taking them costs no more instructions.
constexpr int kBlockShortBits = 9;
constexpr uint8_t kSmallToken = 0x80;
ShortBlock g_block_short[4][1 << kBlockShortBits];

// The length of the token a short look-up entry holds (0: none).
[[gnu::always_inline]] inline int token_length(ShortBlock e) { return e.pos & ~kSmallToken; }

// The scan positions of a block's one to three coefficients (highest
// first) decoded from its total_zeros and run_before codes in one lookup
// of the next kPlaceBits bits; length 0 where the codes run longer or are
// unused (the general path then reads or refuses them). Positions assume
// 16 (or 4 for chroma DC) positions: the caller checks the first against
// its block's. [total_coeff - 1][bits], for chroma DC [total_coeff - 2].
// Four bits a field (the length at most kPlaceBits, a position below 16):
// half the bytes of a byte a field, which the residual reader's other
// tables need in the first-level cache more.
struct PlaceEntry {
    uint16_t bits;
    [[gnu::always_inline]] int length() const { return bits & 15; }
    [[gnu::always_inline]] int pos(int i) const { return (bits >> (4 + 4 * i)) & 15; }
};
// An entry as it is built: the length and the three positions.
struct PlaceCodes {
    uint8_t length;
    uint8_t pos[3];
    PlaceEntry packed() const
    {
        return {uint16_t(length | pos[0] << 4 | pos[1] << 8 | pos[2] << 12)};
    }
};
constexpr int kPlaceBits = 10;
constexpr int kChromaDcPlaceBits = 6;
PlaceEntry g_place[3][1 << kPlaceBits];
PlaceEntry g_chroma_dc_place[2][1 << kChromaDcPlaceBits];

// The two levels of a block with two coefficients and no trailing ones
// (the commonest chroma DC block the short look-up misses) from the next
// kLevelPairBits bits: the bits used (0: longer codes, take the general
// path) and both levels, first read first.
struct LevelPair {
    uint8_t length;
    int8_t level[2];
};
constexpr int kLevelPairBits = 10;
LevelPair g_level_pair[1 << kLevelPairBits];

// The inter coded_block_pattern (4:2:0, 4:2:2) from the next kInterCbpBits
// bits: the code's length (0: longer, the general read takes it) and the
// pattern.
struct InterCbp {
    uint8_t length, cbp;
};
constexpr int kInterCbpBits = 9;
InterCbp g_inter_cbp[1 << kInterCbpBits];

// nC (0..16) to coeff_token table.
constexpr uint8_t kCoeffTokenTableIndex[17] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3};

// The same, two bits per nC in one constant: a block's short table is then
// a shift away from its nC rather than a load, which sits on the chain
// from one block's count to the next block's look-up.
constexpr uint64_t kCoeffTokenTablePacked = [] {
    uint64_t v = 0;
    for (int nc = 0; nc < 17; nc++)
        v |= (uint64_t)kCoeffTokenTableIndex[nc] << (2 * nc);
    return v;
}();

[[gnu::always_inline]] inline int coeff_token_table_of(int nc)
{
    return (int)(kCoeffTokenTablePacked >> (2 * nc)) & 3;
}

constexpr uint8_t kChromaDcScan[4] = {0, 16, 32, 48};
constexpr uint8_t kChroma422DcScan[8] = {0, 32, 16, 64, 96, 48, 80, 112};

// I_PCM size in samples per chroma_format_idc.
// [suffix_length][next bits]: the level, the bits used, the suffix
// length after it (for later levels, and for a first level after three
// trailing ones at suffix length 0) and the level as a first one after
// fewer than three trailing ones; a level code of 100 + prefix where
// the suffix runs past the bits, 100 + kLevelTabBits where the prefix does.
struct LevelTab {
    int8_t e[7][1 << kLevelTabBits][4];
};

constexpr int log2_of(unsigned v) { return v ? 31 - __builtin_clz(v) : 0; }
constexpr int abs_of(int v) { return v < 0 ? -v : v; }

// Built at compile time: nothing to fill at start-up.
constexpr LevelTab make_level_tab()
{
    LevelTab t{};
    for (int s = 0; s < 7; s++) {
        for (int i = 0; i < (1 << kLevelTabBits); i++) {
            int8_t *const e = t.e[s][i];
            const int prefix = kLevelTabBits - log2_of(2 * i);
            if (prefix + 1 + s <= kLevelTabBits) {
                int code = (prefix << s) + (i >> (log2_of(i) - s)) - (1 << s);
                const int mask = -(code & 1);
                code = (((2 + code) >> 1) ^ mask) - mask;
                e[0] = (int8_t)code;
                e[1] = (int8_t)(prefix + 1 + s);
                e[2] = (int8_t)(s ? s + (s < 6 && abs_of(code) > 3 << (s - 1))
                                  : 1 + (abs_of(code) > 3));
                // A first level after fewer than three trailing ones is one
                // larger in magnitude.
                e[3] = (int8_t)(code + (code < 0 ? -1 : 1));
            } else if (prefix + 1 <= kLevelTabBits) {
                e[0] = (int8_t)(prefix + 100);
                e[1] = (int8_t)(prefix + 1);
            } else {
                e[0] = kLevelTabBits + 100;
                e[1] = kLevelTabBits;
            }
        }
    }
    return t;
}

constexpr LevelTab kLevelTab = make_level_tab();
constexpr const auto &g_level_tab = kLevelTab.e;

constexpr int kPcmSamples[4] = {256, 384, 512, 768};


// Whether the code (length len, value bits) starts the len-bit prefix of
// the 8-bit value v at bit offset at (from the top).
bool code_at(unsigned v, int at, int len, unsigned bits)
{
    return at + len <= 8 && ((v >> (8 - at - len)) & ((1u << len) - 1)) == bits;
}

void init_chroma_dc_short()
{
    // coeff_token symbols: 4 * count + trailing ones.
    const int empty_len = kr_h264_chroma_dc_coeff_token_len[0];
    const unsigned empty_bits = kr_h264_chroma_dc_coeff_token_bits[0];
    const int one_len = kr_h264_chroma_dc_coeff_token_len[4 + 1];
    const unsigned one_bits = kr_h264_chroma_dc_coeff_token_bits[4 + 1];
    for (unsigned v = 0; v < 256; v++) {
        ShortBlock e = {0, 0, 0, 0};
        if (code_at(v, 0, empty_len, empty_bits)) {
            e.length = (uint8_t)empty_len;
        } else if (code_at(v, 0, one_len, one_bits)) {
            const int sign = (int)(v >> (8 - one_len - 1)) & 1;
            for (int tz = 0; tz < 4; tz++) {
                const int len = kr_h264_chroma_dc_total_zeros_len[0][tz];
                if (len && code_at(v, one_len + 1, len, kr_h264_chroma_dc_total_zeros_bits[0][tz])) {
                    e = {(uint8_t)(one_len + 1 + len), 1, (uint8_t)tz, (int8_t)(sign ? -1 : 1)};
                    break;
                }
            }
        }
        g_chroma_dc_short[v] = e;
    }
}

void init_inter_cbp()
{
    for (unsigned v = 0; v < (1u << kInterCbpBits); v++) {
        InterCbp e = {0, 0};
        const int zeros = v ? __builtin_clz(v) - (32 - kInterCbpBits) : kInterCbpBits;
        const int len = 2 * zeros + 1;
        if (len <= kInterCbpBits) {
            const unsigned code = (v >> (kInterCbpBits - len)) - 1;
            if (code < 48)
                e = {(uint8_t)len, kr_h264_golomb_to_inter_cbp[code]};
        }
        g_inter_cbp[v] = e;
    }
}

void init_level_pair()
{
    // Leading zeros of v (kLevelPairBits wide) from bit at on.
    auto zeros_from = [](unsigned v, int at) {
        int z = 0;
        while (at + z < kLevelPairBits && !((v >> (kLevelPairBits - 1 - at - z)) & 1))
            z++;
        return z;
    };
    // A level code to its level: even codes positive, odd ones negative.
    auto level_of = [](int code) { return (code & 1) ? -((code + 2) >> 1) : (code + 2) >> 1; };
    for (unsigned v = 0; v < (1u << kLevelPairBits); v++) {
        LevelPair e = {0, {0, 0}};
        // The first level: suffix length 0, prefix only (below 8 here), its
        // code 2 larger without trailing ones.
        const int p0 = zeros_from(v, 0);
        int used = p0 + 1;
        if (p0 < 8 && used <= kLevelPairBits) {
            const int l0 = level_of(p0 + 2);
            const int suffix = (l0 > 3 || l0 < -3) ? 2 : 1;
            const int p1 = zeros_from(v, used);
            const int end = used + p1 + 1 + suffix;
            if (end <= kLevelPairBits) {
                used += p1 + 1;
                const int bits = (int)(v >> (kLevelPairBits - used - suffix)) & ((1 << suffix) - 1);
                e = {(uint8_t)end, {(int8_t)l0, (int8_t)level_of((p1 << suffix) + bits)}};
            }
        }
        g_level_pair[v] = e;
    }
}

// Every index of the table whose top bits are the code (len bits) gets e.
void set_short(ShortBlock *table, unsigned code, int len, ShortBlock e)
{
    if (len > kBlockShortBits)
        return;
    const int free_bits = kBlockShortBits - len;
    for (unsigned i = 0; i < (1u << free_bits); i++)
        table[(code << free_bits) | i] = e;
}

void init_block_short(int t)
{
    ShortBlock *table = g_block_short[t];
    const uint8_t *len = kr_h264_coeff_token_len[t];
    const uint8_t *bits = kr_h264_coeff_token_bits[t];
    // The tokens first, the blocks taken whole over them.
    for (int sym = 4; sym < 4 * 17; sym++) {
        const int count = sym >> 2, trailing_ones = sym & 3;
        const bool small = count <= 3 && trailing_ones + 1 >= count;
        if (len[sym])
            set_short(table, bits[sym], len[sym],
                      {0, (uint8_t)count, (uint8_t)(len[sym] | (small ? kSmallToken : 0)),
                       (int8_t)trailing_ones});
    }
    set_short(table, bits[0], len[0], {len[0], 0, 0, 0});
    // One coefficient: its level, then total_zeros (15 is left to the
    // general path, which alone knows whether the block has 16 positions).
    auto with_zeros = [&](unsigned code, int code_len, int level) {
        for (int tz = 0; tz < 15; tz++) {
            const int tz_len = kr_h264_total_zeros_len[0][tz];
            const unsigned c = (code << tz_len) | kr_h264_total_zeros_bits[0][tz];
            const int l = code_len + tz_len;
            set_short(table, c, l, {(uint8_t)l, 1, (uint8_t)tz, (int8_t)level});
        }
    };
    // A trailing one: its sign bit.
    for (unsigned sign = 0; sign < 2; sign++)
        with_zeros((bits[4 + 1] << 1) | sign, len[4 + 1] + 1, sign ? -1 : 1);
    // A larger level with suffix length 0 and a prefix below 14 (no suffix
    // bits): level code prefix + 2, as the first level after fewer than
    // three trailing ones; odd codes are negative.
    for (int prefix = 0; prefix < 14; prefix++) {
        const int code = prefix + 2;
        const int level = (code & 1) ? -((code + 2) >> 1) : (code + 2) >> 1;
        with_zeros((unsigned)bits[4] << (prefix + 1) | 1u, len[4] + prefix + 1, level);
    }
}

// Entries of a place table for the codes read so far (code, len bits):
// the coefficients from the i-th on, zl zeros left below position p.
void set_place(PlaceEntry *table, int table_bits, unsigned code, int len, PlaceCodes e, int i,
               int tc, int zl, int p)
{
    if (len > table_bits)
        return;
    e.pos[i] = (uint8_t)p;
    if (i + 1 == tc || zl == 0) {
        // Without zeros left the others follow one by one.
        for (int k = i + 1; k < tc; k++)
            e.pos[k] = (uint8_t)(p - (k - i));
        e.length = (uint8_t)len;
        const int free_bits = table_bits - len;
        static_assert(kPlaceBits < 16, "a length in four bits");
        for (unsigned j = 0; j < (1u << free_bits); j++)
            table[(code << free_bits) | j] = e.packed();
        return;
    }
    const int t = (zl < 7 ? zl : 7) - 1;
    for (int run = 0; run <= zl && run < 16; run++) {
        const int rl = kr_h264_run_len[t][run];
        if (rl)
            set_place(table, table_bits, (code << rl) | kr_h264_run_bits[t][run], len + rl, e,
                      i + 1, tc, zl - run, p - 1 - run);
    }
}

void init_place(PlaceEntry *table, int table_bits, int tc, const uint8_t *tz_len,
                const uint8_t *tz_bits, int positions)
{
    for (int tz = 0; tz + tc <= positions; tz++)
        if (tz_len[tz])
            set_place(table, table_bits, tz_bits[tz], tz_len[tz], PlaceCodes{0, {0, 0, 0}}, 0,
                      tc, tz, tz + tc - 1);
}

void init_tables()
{
    kr_vlc_init_static_sparse(g_chroma_dc_coeff_token_storage, 256, kChromaDcCoeffTokenBits,
                              4 * 5, kr_h264_chroma_dc_coeff_token_len, 1, 1,
                              kr_h264_chroma_dc_coeff_token_bits, 1, 1, nullptr, 0, 0, 0);
    g_chroma_dc_coeff_token = g_chroma_dc_coeff_token_storage;
    kr_vlc_init_static_sparse(g_chroma422_dc_coeff_token_storage, 8192,
                              kChroma422DcCoeffTokenBits, 4 * 9,
                              kr_h264_chroma422_dc_coeff_token_len, 1, 1,
                              kr_h264_chroma422_dc_coeff_token_bits, 1, 1, nullptr, 0, 0, 0);
    g_chroma422_dc_coeff_token = g_chroma422_dc_coeff_token_storage;

    KRVLCInitState state = {g_shared_storage, sizeof(g_shared_storage) / sizeof(g_shared_storage[0])};
    g_run7 = kr_vlc_init_tables_sparse(&state, kRun7Bits, 16, kr_h264_run_len[6], 1, 1,
                                       kr_h264_run_bits[6], 1, 1, nullptr, 0, 0, 0);
    for (int i = 0; i < 6; i++)
        g_run[i] = kr_vlc_init_tables_sparse(&state, kRunBits, 7, kr_h264_run_len[i], 1, 1,
                                             kr_h264_run_bits[i], 1, 1, nullptr, 0, 0, 0);
    const KRVLCElem *coeff_token[4];
    for (int i = 0; i < 4; i++)
        coeff_token[i] = kr_vlc_init_tables_sparse(&state, kCoeffTokenBits, 4 * 17,
                                                   kr_h264_coeff_token_len[i], 1, 1,
                                                   kr_h264_coeff_token_bits[i], 1, 1, nullptr, 0,
                                                   0, 0);
    for (int nc = 0; nc < 17; nc++)
        g_coeff_token_by_nc[nc] = coeff_token[kCoeffTokenTableIndex[nc]];
    for (int i = 0; i < 3; i++)
        g_chroma_dc_total_zeros[i] = kr_vlc_init_tables_sparse(
            &state, kChromaDcTotalZerosBits, 4, kr_h264_chroma_dc_total_zeros_len[i], 1, 1,
            kr_h264_chroma_dc_total_zeros_bits[i], 1, 1, nullptr, 0, 0, 0);
    for (int i = 0; i < 7; i++)
        g_chroma422_dc_total_zeros[i] = kr_vlc_init_tables_sparse(
            &state, kChroma422DcTotalZerosBits, 8, kr_h264_chroma422_dc_total_zeros_len[i], 1,
            1, kr_h264_chroma422_dc_total_zeros_bits[i], 1, 1, nullptr, 0, 0, 0);
    for (int i = 0; i < 15; i++) {
        int bits = 1;
        for (int tz = 0; tz < 16; tz++)
            bits = kr_h264_total_zeros_len[i][tz] > bits ? kr_h264_total_zeros_len[i][tz] : bits;
        g_total_zeros_bits[i] = (uint8_t)bits;
        g_total_zeros[i] = kr_vlc_init_tables_sparse(&state, bits, 16,
                                                     kr_h264_total_zeros_len[i], 1, 1,
                                                     kr_h264_total_zeros_bits[i], 1, 1, nullptr,
                                                     0, 0, 0);
    }
    init_chroma_dc_short();
    init_level_pair();
    init_inter_cbp();
    for (int t = 0; t < 4; t++)
        init_block_short(t);
    init_place(g_place[0], kPlaceBits, 1, kr_h264_total_zeros_len[0],
               kr_h264_total_zeros_bits[0], 16);
    for (int tc = 2; tc <= 3; tc++) {
        init_place(g_place[tc - 1], kPlaceBits, tc, kr_h264_total_zeros_len[tc - 1],
                   kr_h264_total_zeros_bits[tc - 1], 16);
        init_place(g_chroma_dc_place[tc - 2], kChromaDcPlaceBits, tc,
                   kr_h264_chroma_dc_total_zeros_len[tc - 1],
                   kr_h264_chroma_dc_total_zeros_bits[tc - 1], 4);
    }
}

// nC from the counts left of and above a block (64 where unavailable).
[[gnu::always_inline]] constexpr int nc_of(int left, int top)
{
    const int s = left + top;
    return s < 64 ? (s + 1) >> 1 : s & 31;
}

// The short look-up table of a block from the sum of its neighbours' counts
// (at most 64 + 64), as an entry offset into g_block_short: one load in
// place of the nC arithmetic and the table choice, a dozen instructions on
// every block of the quarter reader.
constexpr int kCountSums = 129;
constexpr auto kShortTableOfSum = [] {
    std::array<uint16_t, kCountSums> t{};
    // Sums of 33 to 63 do not occur (counts are at most 16).
    for (int s = 0; s < kCountSums; s++)
        t[s] = (uint16_t)(kCoeffTokenTableIndex[std::min(nc_of(s, 0), 16)] << kBlockShortBits);
    return t;
}();

// nC of block n from the counts in the grid.
[[gnu::always_inline]] inline int pred_non_zero_count(const KRH264SliceContext *sl, int n)
{
    const int index8 = kr_h264_scan8[n];
    return nc_of(sl->nnz_grid[index8 - 1], sl->nnz_grid[index8 - 8]);
}

// The residual reader: the bit reader's position and limit with a 64-bit
// window loaded at a byte boundary and loaded again only when fewer than
// 32 of its bits are ahead, so that a read is a shift of a register rather
// than a load at the new position. The position is clamped to the limit
// only when the window is loaded and at the end (pos()), not at every
// skip: in between it may run at most one window past the limit, where
// the reads give the padding bits that follow, and loads stay within a
// window past the limit.
// A window reader's moving part, handed to an out-of-line reader and back
// in two registers (a copy of the reader in memory would be written a
// field at a time and read back whole, which stalls): base is a multiple
// of 8, so its low bit carries a failure on the way back.
struct WindowState {
    uint64_t cache;
    uint32_t cur, base;
};

struct WindowReader {
    const uint8_t *data;
    uint32_t cur, limit, base;
    uint64_t cache;

    [[gnu::always_inline]] WindowReader(const uint8_t *d, uint32_t l, WindowState w)
        : data(d), cur(w.cur), limit(l), base(w.base), cache(w.cache)
    {
    }
    [[gnu::always_inline]] WindowState state(bool failed = false) const { return {cache, cur, base | failed}; }
    // The window an out-of-line reader handed back; whether it failed.
    [[gnu::always_inline]] bool resume(WindowState w)
    {
        cache = w.cache;
        cur = w.cur;
        base = w.base & ~1u;
        return w.base & 1;
    }
    [[gnu::always_inline]] explicit WindowReader(const KRBitReader &br)
        : data(br.data), cur(br.bit_pos), limit(static_cast<uint32_t>(br.bit_limit))
    {
        fill();
    }
    [[gnu::always_inline]] void fill()
    {
        cur = cur < limit ? cur : limit;
        base = cur & ~7u;
        cache = NX_RB64(data + (cur >> 3));
    }
    [[gnu::always_inline]] uint32_t pos() const { return cur < limit ? cur : limit; }
    // At least n bits (at most 56: a fill leaves 57 or more) ahead in the
    // window.
    [[gnu::always_inline]] void ensure(int n)
    {
        if (cur - base > 64 - static_cast<uint32_t>(n))
            fill();
    }
    // The next n bits when ensure() has left at least n ahead.
    [[gnu::always_inline]] uint32_t peek_ahead(int n) const
    {
        return static_cast<uint32_t>((cache << (cur - base)) >> (64 - n));
    }
    // The 32 bits starting at the position.
    [[gnu::always_inline]] uint32_t window32()
    {
        if (cur - base > 32)
            fill();
        return static_cast<uint32_t>((cache << (cur - base)) >> 32);
    }
};

// The bit reader's calls for the window reader (n at most 25). A peek
// loads the window again only when fewer than n of its bits are ahead, not
// 32: short reads refill less often, and the refill branch is as good as
// random.
[[gnu::always_inline]] inline unsigned kr_br_peek(WindowReader *r, int n)
{
    r->ensure(n);
    return r->peek_ahead(n);
}

[[gnu::always_inline]] inline void kr_br_skip(WindowReader *r, int n) { r->cur += static_cast<uint32_t>(n); }

[[gnu::always_inline]] inline unsigned kr_br_read(WindowReader *r, int n)
{
    const unsigned v = kr_br_peek(r, n);
    kr_br_skip(r, n);
    return v;
}

[[gnu::always_inline]] inline unsigned kr_br_read1(WindowReader *r) { return kr_br_read(r, 1); }

[[gnu::always_inline]] inline uint32_t kr_br_read_long(WindowReader *r, int n) { return n ? kr_br_read(r, n) : 0; }

// The slice reader's Exp-Golomb reads, with the same results and positions
// (past the limit both read padding zeros; pos() clamps as its skips do).
// The 9-bit look-ups need only 9 bits of the window ahead, the longer
// codes 32.
[[gnu::always_inline]] inline unsigned kr_br_read_ue31(WindowReader *r)
{
    const unsigned p = kr_br_peek(r, 9);
    kr_br_skip(r, kr_golomb_len_table[p]);
    return kr_golomb_ue_table[p];
}

[[gnu::always_inline]] inline int kr_br_read_ue(WindowReader *r)
{
    const unsigned p = kr_br_peek(r, 9);
    if (p >= 16) [[likely]] {
        kr_br_skip(r, kr_golomb_len_table[p]);
        return kr_golomb_ue_table[p];
    }
    const uint32_t w = r->window32();
    const int s = 2 * (31 - __builtin_clz(w | 1)) - 31;
    kr_br_skip(r, 32 - s);
    if (s < 7)
        return NXERROR_INVALIDDATA;
    return (int)(w >> s) - 1;
}

[[gnu::always_inline]] inline uint32_t kr_br_read_ue_long(WindowReader *r)
{
    const int z = __builtin_clz(r->window32() | 1);
    kr_br_skip(r, z);
    return kr_br_read_long(r, z + 1) - 1;
}

// A signed code longer than 9 bits. The reads are inlined so that the
// caller's reader stays in registers.
[[gnu::always_inline]] inline int read_se_long(WindowReader *r)
{
    const int z = __builtin_clz(r->window32() | 1);
    kr_br_skip(r, z);
    const uint32_t v = kr_br_read_long(r, z + 1);
    return (v & 1) ? -(int)(v >> 1) : (int)(v >> 1);
}

// A signed code that is mostly short (the quantiser delta): the vectors'
// differences, often longer, keep the 32-bit window below.
[[gnu::always_inline]] inline int kr_br_read_se_short(WindowReader *r)
{
    const unsigned p = kr_br_peek(r, 9);
    if (p >= 16) [[likely]] {
        kr_br_skip(r, kr_golomb_len_table[p]);
        return kr_golomb_se_table[p];
    }
    return read_se_long(r);
}

[[gnu::always_inline]] inline int kr_br_read_se(WindowReader *r)
{
    const uint32_t w = r->window32();
    if (w >= 1u << 27) [[likely]] {
        kr_br_skip(r, kr_golomb_len_table[w >> 23]);
        return kr_golomb_se_table[w >> 23];
    }
    return read_se_long(r);
}

// A vector difference, both components: from one window check where both
// codes are short (9 bits at most, most of them), else as two signed reads.
[[gnu::always_inline]] inline void read_mvd(WindowReader *r, int *x, int *y)
{
    r->ensure(18);
    const uint64_t v = r->cache << (r->cur - r->base);
    const unsigned p0 = (unsigned)(v >> 55);
    if (p0 >= 16) [[likely]] {
        const int len0 = kr_golomb_len_table[p0];
        const unsigned p1 = (unsigned)((v << len0) >> 55);
        if (p1 >= 16) [[likely]] {
            *x = kr_golomb_se_table[p0];
            *y = kr_golomb_se_table[p1];
            kr_br_skip(r, len0 + kr_golomb_len_table[p1]);
            return;
        }
    }
    *x = kr_br_read_se(r);
    *y = kr_br_read_se(r);
}

[[gnu::always_inline]] inline int kr_br_read_vlc(WindowReader *r, const KRVLCElem *table, int bits,
                                                 int max_depth)
{
    const KRVLCElem *e = &table[kr_br_peek(r, bits)];
    for (int depth = 1; depth < max_depth && e->length < 0; depth++) {
        kr_br_skip(r, bits);
        bits = -e->length;
        e = &table[e->symbol + kr_br_peek(r, bits)];
    }
    if (e->length > 0)
        kr_br_skip(r, e->length);
    return e->symbol;
}

// Zeros after the level prefix's first 8 bits, up to the terminating 1,
// and the position after them. Out of line and given the reader's fields
// by value, so that the callers' readers never have their address taken
// (which would keep them in memory).
struct PrefixTail {
    int zeros;
    uint32_t cur;
};

[[gnu::noinline]] PrefixTail level_prefix_tail(const uint8_t *data, uint32_t pos, uint32_t limit)
{
    KRBitReader br{data, pos, 0, static_cast<int32_t>(limit)};
    const int n = kr_br_read_unary(&br, 1, 32);
    return {n, br.bit_pos};
}

[[gnu::always_inline]] inline int level_prefix_tail(WindowReader *r)
{
    const PrefixTail t = level_prefix_tail(r->data, r->pos(), r->limit);
    r->cur = t.cur;
    return t.zeros;
}

template <typename Coef>
[[gnu::always_inline]] inline void place_levels(WindowReader *gb, Coef *block,
                                                const uint8_t *scantable, const int *level,
                                                int total_coeff, int *zeros_left, bool dc,
                                                const uint32_t *qmul)
{
    auto store = [&](int pos, int lv) {
        block[pos] = dc ? (Coef)lv : (Coef)((int)(lv * qmul[pos] + 32) >> 6);
    };
    scantable += *zeros_left + total_coeff - 1;
    store(*scantable, level[0]);
    int i = 1;
    for (; i < total_coeff && *zeros_left > 0; i++) {
        const int run = *zeros_left < 7
                            ? kr_br_read_vlc(gb, g_run[*zeros_left - 1], kRunBits, 1)
                            : kr_br_read_vlc(gb, g_run7, kRun7Bits, 2);
        *zeros_left -= run;
        // A run longer than the zeros left (a corrupt stream) would place
        // the level before the start of the scan: the caller refuses the
        // block on the negative count, so nothing more is stored.
        if (*zeros_left < 0)
            return;
        scantable -= 1 + run;
        store(*scantable, level[i]);
    }
    for (; i < total_coeff; i++) {
        scantable--;
        store(*scantable, level[i]);
    }
}

} // namespace

void kr_h264_cavlc_init_tables()
{
    static std::once_flag once;
    std::call_once(once, init_tables);
}

namespace {

// A block the short look-up decoded whole (e.length not 0): its count into
// its grid cell, its coefficient (or the 0 of an empty block, stored over a
// first coefficient that is 0 already) into the block. The count.
[[gnu::always_inline]] inline int take_short(uint8_t *cell, WindowReader *gb, ShortBlock e,
                                             int16_t *block, const uint8_t *scantable,
                                             const uint32_t *qmul, bool dc, bool ps)
{
    kr_br_skip(gb, e.length);
    *cell = e.count;
    const int pos = scantable[e.pos];
    const int v = dc ? e.level : (int)(e.level * qmul[pos] + 32) >> 6;
    if (ps)
        reinterpret_cast<int32_t *>(block)[pos] = v;
    else
        block[pos] = (int16_t)v;
    return e.count;
}

// The reader is a local window reader so that its position and bits stay
// in registers across the byte stores into the count grid (everything here
// is inlined for that); the caller's reader is updated once at the end.
// Kind is the block's maximum coefficient count when the caller knows it
// (4 or 8 for chroma DC, 15 or 16 for 4x4 blocks that are not DC), else 0:
// max_coeff and the block number then tell. LumaDc: Kind 16 is the DC
// block of an intra 16x16 plane (levels stored as read, nC from the plane's
// first block). ps: 32-bit coefficients.
// nc_known: the block's nC when the caller has it from counts in registers
// (the grid's copy of a count just stored would be reloaded on the way to
// the next block's table), else negative. token: the short look-up's entry
// when it missed but holds the block's coeff_token (pos not 0). The block's
// count, or negative.
// TryShort: whether 4x4 blocks try the short look-up first (not when the
// caller has just tried it).
template <int Kind, bool LumaDc = false, bool TryShort = true>
[[gnu::always_inline]] inline int decode_residual_block(const KRH264Context *h,
                                                        KRH264SliceContext *sl, WindowReader *gb,
                                                        int16_t *block, int n,
                                                        const uint8_t *scantable,
                                                        const uint32_t *qmul, int max_coeff,
                                                        bool ps, int nc_known = -1,
                                                        ShortBlock token = {})
{
    const int limit = Kind ? Kind : max_coeff;
    const bool dc = LumaDc || (Kind ? Kind <= 8 : n >= kLumaDcBlock);
    int level[16];
    int coeff_token, total_coeff;

    if (limit <= 8) {
        coeff_token = limit == 4
                          ? kr_br_read_vlc(gb, g_chroma_dc_coeff_token, kChromaDcCoeffTokenBits, 1)
                          : kr_br_read_vlc(gb, g_chroma422_dc_coeff_token,
                                           kChroma422DcCoeffTokenBits, 1);
    } else {
        const int nc = nc_known >= 0 ? nc_known
                                     : pred_non_zero_count(sl, dc ? (n - kLumaDcBlock) * 16 : n);
        if constexpr (TryShort && (Kind == 15 || Kind == 16)) {
            const ShortBlock e =
                g_block_short[coeff_token_table_of(nc)][kr_br_peek(gb, kBlockShortBits)];
            if (e.length)
                return take_short(&sl->nnz_grid[kr_h264_scan8[n]], gb, e, block, scantable,
                                  qmul, dc, ps);
            token = e;
        }
        if (token_length(token)) {
            kr_br_skip(gb, token_length(token));
            coeff_token = 4 * token.count + token.level;
        } else {
            coeff_token = kr_br_read_vlc(gb, g_coeff_token_by_nc[nc], kCoeffTokenBits, 2);
        }
    }
    // An unused code reads as -1 and is refused with the count it gives.
    total_coeff = coeff_token >> 2;
    sl->nnz_grid[kr_h264_scan8[n]] = (uint8_t)total_coeff;
    if (total_coeff == 0)
        return 0;
    if ((unsigned)total_coeff > (unsigned)limit) {
        nx_log(h->codec_ctx, NX_LOG_ERROR, "corrupted macroblock %d %d (total_coeff=%d)\n",
               sl->mb_x, sl->mb_y, total_coeff);
        return -1;
    }
    const int trailing_ones = coeff_token & 3;

    const unsigned signs = kr_br_peek(gb, 3);
    kr_br_skip(gb, trailing_ones);
    // The three trailing ones of the sign bits, one 16-byte copy (the
    // fourth cell is read only after a level has been written there).
    std::memcpy(level, kTrailingOnes[signs], sizeof(kTrailingOnes[0]));

    bool levels_read = false;
    if constexpr (Kind == 4 || Kind == 15 || Kind == 16) {
        if (total_coeff == 2 && trailing_ones == 0) {
            const LevelPair e = g_level_pair[kr_br_peek(gb, kLevelPairBits)];
            if (e.length) [[likely]] {
                kr_br_skip(gb, e.length);
                level[0] = e.level[0];
                level[1] = e.level[1];
                levels_read = true;
            }
        }
    }
    if (!levels_read && trailing_ones < total_coeff) {
        int suffix_length = total_coeff > 10 && trailing_ones < 3;
        unsigned bits = kr_br_peek(gb, kLevelTabBits);
        const int8_t *const first = g_level_tab[suffix_length][bits];
        int level_code = first[0];
        kr_br_skip(gb, first[1]);
        if (level_code >= 100) {
            int prefix = level_code - 100;
            if (prefix == kLevelTabBits)
                prefix += level_prefix_tail(gb);
            if (prefix < 14) {
                level_code = suffix_length ? (prefix << 1) + (int)kr_br_read1(gb) : prefix;
            } else if (prefix == 14) {
                level_code = suffix_length ? (prefix << 1) + (int)kr_br_read1(gb)
                                           : prefix + (int)kr_br_read(gb, 4);
            } else {
                level_code = 30;
                if (prefix >= 16) {
                    if (prefix > 25 + 3) {
                        nx_log(h->codec_ctx, NX_LOG_ERROR, "Invalid level prefix\n");
                        return -1;
                    }
                    level_code += (1 << (prefix - 3)) - 4096;
                }
                level_code += (int)kr_br_read_long(gb, prefix - 3);
            }
            if (trailing_ones < 3)
                level_code += 2;
            suffix_length = 2;
            const int mask = -(level_code & 1);
            level[trailing_ones] = (((2 + level_code) >> 1) ^ mask) - mask;
        } else if (trailing_ones < 3) {
            level[trailing_ones] = first[3];
            suffix_length = 1 + (std::abs(first[3]) > 3);
        } else {
            level[trailing_ones] = level_code;
            suffix_length = first[2];
        }

        static const int suffix_limit[7] = {0, 3, 6, 12, 24, 48, 0};
        for (int i = trailing_ones + 1; i < total_coeff; i++) {
            bits = kr_br_peek(gb, kLevelTabBits);
            const int8_t *const e = g_level_tab[suffix_length][bits];
            level_code = e[0];
            kr_br_skip(gb, e[1]);
            if (level_code < 100) [[likely]] {
                level[i] = level_code;
                suffix_length = e[2];
                continue;
            }
            // A suffix past the look-up's bits, or a longer prefix.
            int prefix = level_code - 100;
            if (prefix == kLevelTabBits)
                prefix += level_prefix_tail(gb);
            if (prefix < 15) {
                level_code = (prefix << suffix_length) +
                             (int)kr_br_read_long(gb, suffix_length);
            } else {
                level_code = 15 << suffix_length;
                if (prefix >= 16) {
                    if (prefix > 25 + 3) {
                        nx_log(h->codec_ctx, NX_LOG_ERROR, "Invalid level prefix\n");
                        return NXERROR_INVALIDDATA;
                    }
                    level_code += (1 << (prefix - 3)) - 4096;
                }
                level_code += (int)kr_br_read_long(gb, prefix - 3);
            }
            const int mask = -(level_code & 1);
            level_code = (((2 + level_code) >> 1) ^ mask) - mask;
            level[i] = level_code;
            if (suffix_length < 6 && std::abs(level_code) > suffix_limit[suffix_length])
                suffix_length++;
        }
    }

    if constexpr (Kind == 4 || Kind == 15 || Kind == 16) {
        if (total_coeff == 2 || total_coeff == 3) {
            const PlaceEntry e =
                Kind == 4 ? g_chroma_dc_place[total_coeff - 2][kr_br_peek(gb, kChromaDcPlaceBits)]
                          : g_place[total_coeff - 1][kr_br_peek(gb, kPlaceBits)];
            if (e.length() && e.pos(0) < limit) {
                kr_br_skip(gb, e.length());
                for (int i = 0; i < total_coeff; i++) {
                    const int pos = scantable[e.pos(i)];
                    const int v = dc ? level[i] : (int)(level[i] * qmul[pos] + 32) >> 6;
                    if (ps)
                        reinterpret_cast<int32_t *>(block)[pos] = v;
                    else
                        block[pos] = (int16_t)v;
                }
                return total_coeff;
            }
        }
    }

    int zeros_left;
    if (total_coeff == limit) {
        zeros_left = 0;
    } else if (limit == 4) {
        zeros_left = kr_br_read_vlc(gb, g_chroma_dc_total_zeros[total_coeff - 1],
                                    kChromaDcTotalZerosBits, 1);
    } else if (limit == 8) {
        zeros_left = kr_br_read_vlc(gb, g_chroma422_dc_total_zeros[total_coeff - 1],
                                    kChroma422DcTotalZerosBits, 1);
    } else {
        zeros_left = kr_br_read_vlc(gb, g_total_zeros[total_coeff - 1],
                                    g_total_zeros_bits[total_coeff - 1], 1);
    }
    // An unused code, or more zeros than the block has positions: no
    // placement stays inside the scan.
    if (zeros_left < 0 || zeros_left + total_coeff > limit) {
        nx_log(h->codec_ctx, NX_LOG_ERROR, "negative number of zero coeffs at %d %d\n",
               sl->mb_x, sl->mb_y);
        return NXERROR_INVALIDDATA;
    }

    if (ps)
        place_levels(gb, reinterpret_cast<int32_t *>(block), scantable, level, total_coeff,
                     &zeros_left, dc, qmul);
    else
        place_levels(gb, block, scantable, level, total_coeff, &zeros_left, dc, qmul);

    if (zeros_left < 0) {
        nx_log(h->codec_ctx, NX_LOG_ERROR, "negative number of zero coeffs at %d %d\n",
               sl->mb_x, sl->mb_y);
        return NXERROR_INVALIDDATA;
    }
    return total_coeff;
}

// Blocks n .. n + count - 1, their coefficients block_step apart (in
// coefficients) and their scans scan_step apart: one reader copy and one
// call for the group. The or of the blocks' counts, or negative.
[[gnu::noinline]] int decode_residual_group(const KRH264Context *h, KRH264SliceContext *sl,
                                            KRBitReader *gb, int16_t *block, ptrdiff_t block_step,
                                            int n, int count, const uint8_t *scantable,
                                            int scan_step, const uint32_t *qmul, int max_coeff)
{
    const bool ps = h->pixel_shift;
    WindowReader br(*gb);
    int counts = 0;
    for (int i = 0; i < count; i++) {
        if (decode_residual_block<0>(h, sl, &br, block, n + i, scantable, qmul, max_coeff, ps) <
            0) {
            gb->bit_pos = br.pos();
            return -1;
        }
        counts |= sl->nnz_grid[kr_h264_scan8[n + i]];
        block += block_step << ps;
        scantable += scan_step;
    }
    gb->bit_pos = br.pos();
    return counts;
}

// Zero counts for the 16 blocks of plane p: four rows of four cells.
[[gnu::always_inline]] inline void zero_plane_counts(KRH264SliceContext *sl, int p)
{
    uint8_t *g = &sl->nnz_grid[kr_h264_scan8[p * 16]];
    const uint32_t zero = 0;
    for (int row = 0; row < 4; row++)
        std::memcpy(g + 8 * row, &zero, 4);
}

// A block that the short look-up left to the general path, out of line so
// that the quarter loop keeps its state in registers; the count goes to
// the block's grid cell. One copy per coefficient width (Ps: 32-bit), so
// that the stores of the common 16-bit one take no branch on it.
template <int Kind, bool Ps>
[[gnu::noinline]] WindowState general_block(const KRH264Context *h, KRH264SliceContext *sl,
                                            const uint8_t *data, uint32_t limit, WindowState w,
                                            int16_t *block, int n, const uint8_t *scan,
                                            const uint32_t *qmul, int nc, ShortBlock token)
{
    WindowReader r(data, limit, w);
    // The caller always has the block's nC: no look-up of the neighbours.
    if (nc < 0)
        __builtin_unreachable();
    const int c = decode_residual_block<Kind, false, false>(h, sl, &r, block, n, scan, qmul, Kind,
                                                            Ps, nc, token);
    return r.state(c < 0);
}

// A block of one to three coefficients, all trailing ones but at most
// the last read (a level without suffix bits), whose total_zeros and
// run_before codes the place look-up covers, from the token the short
// look-up found (e: count total_coeff, pos the token's length and
// kSmallToken, level trailing_ones). false, with nothing read or stored,
// for the general path to take it.
[[gnu::always_inline]] inline bool small_block(WindowReader *gb, ShortBlock e, int16_t *block,
                                               const uint8_t *scan, const uint32_t *qmul,
                                               bool ps, int limit)
{
    const int tc = e.count, t1 = e.level, token = token_length(e);
    // Token (kBlockShortBits at most), signs, a level prefix below 14 and its 1,
    // and the place codes.
    constexpr int kMost = kBlockShortBits + 2 + 14 + kPlaceBits;
    static_assert(kMost <= 56);
    gb->ensure(kMost);
    const uint64_t v = gb->cache << (gb->cur - gb->base) << token;
    int level[3];
    for (int i = 0; i < 3; i++)
        level[i] = (int)(v >> (63 - i)) & 1 ? -1 : 1;
    int used = token + t1;
    if (t1 < tc) {
        // Suffix length 0 (three coefficients at most): the level code is
        // the prefix, 2 larger after fewer than three trailing ones.
        const int prefix = __builtin_clzll((v << t1) | 1);
        if (prefix >= 14)
            return false;
        const int code = prefix + 2;
        level[t1] = (code & 1) ? -((code + 2) >> 1) : (code + 2) >> 1;
        used += prefix + 1;
    }
    const PlaceEntry p =
        g_place[tc - 1][(v << (used - token)) >> (64 - kPlaceBits)];
    if (!p.length() || p.pos(0) >= limit)
        return false;
    kr_br_skip(gb, used + p.length());
    for (int i = 0; i < tc; i++) {
        const int pos = scan[p.pos(i)];
        const int x = (int)(level[i] * qmul[pos] + 32) >> 6;
        if (ps)
            reinterpret_cast<int32_t *>(block)[pos] = x;
        else
            block[pos] = (int16_t)x;
    }
    return true;
}

// The four 4x4 blocks n0 .. n0 + 3 of one 8x8 (grid cells 0, 1, 8, 9 from
// n0's), their coefficients block_step apart and their scans scan_step
// apart, each block's nC from the counts of the ones before it kept in
// registers. With empty_first (chroma AC, where a plane without
// coefficients is common) four empty blocks at nC below 2, four 1 bits,
// are taken in one step. The or of the counts, or negative.
template <int Kind>
[[gnu::always_inline]] inline int decode_quad(const KRH264Context *h, KRH264SliceContext *sl,
                                              WindowReader *gb, int16_t *block,
                                              ptrdiff_t block_step, int n0, const uint8_t *scan,
                                              int scan_step, const uint32_t *qmul, bool ps,
                                              bool empty_first)
{
    uint8_t *g = &sl->nnz_grid[kr_h264_scan8[n0]];
    const int left0 = g[-1], left1 = g[7];
    // The counts above the block of each column: first the grid's, then
    // the top row's.
    int top0 = g[-8], top1 = g[-7];
    if (empty_first && (nc_of(left0, top0) | nc_of(0, top1) | nc_of(left1, 0)) < 2 &&
        kr_br_peek(gb, 4) == 0xF) {
        kr_br_skip(gb, 4);
        g[0] = g[1] = g[8] = g[9] = 0;
        return 0;
    }
    const ptrdiff_t step = block_step << ps;
    int prev = 0, counts = 0;
    // Four short blocks take at most 36 bits: with the window loaded afresh
    // (57 bits or more ahead) their look-ups need no window check of their
    // own. The load is unconditional: a check here would be taken about
    // half the time, as good as at random.
    static_assert(4 * kBlockShortBits <= 56);
    gb->fill();
    // Only the short look-up is unrolled; the general path is one call.
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
        const bool right = k & 1;
        const int left = right ? prev : k ? left1 : left0;
        const int top = right ? top1 : top0;
        int16_t *const b = block + k * step;
        const ShortBlock e = (&g_block_short[0][0])[kShortTableOfSum[left + top] +
                                                    gb->peek_ahead(kBlockShortBits)];
        int c;
        if (e.length) [[likely]] {
            c = take_short(g + (k & 1) + 8 * (k >> 1), gb, e, b, scan + k * scan_step, qmul,
                           false, ps);
        } else if ((e.pos & kSmallToken) &&
                   small_block(gb, e, b, scan + k * scan_step, qmul, ps, Kind)) {
            c = e.count;
            g[(k & 1) + 8 * (k >> 1)] = (uint8_t)c;
            gb->ensure(4 * kBlockShortBits);
        } else {
            const auto general = ps ? general_block<Kind, true> : general_block<Kind, false>;
            if (gb->resume(general(h, sl, gb->data, gb->limit, gb->state(), b, n0 + k,
                                   scan + k * scan_step, qmul, nc_of(left, top), e)))
                return -1;
            c = g[(k & 1) + 8 * (k >> 1)];
            gb->ensure(4 * kBlockShortBits);
        }
        if (right)
            top1 = c;
        else
            top0 = c;
        prev = c;
        counts |= c;
    }
    return counts;
}

// The out-of-line readers below take the caller's window and hand it back
// (WindowState), so that the macroblock layer's reader stays in registers.

// The coded 8x8 quarters of plane p (luma, or a 4:4:4 chroma plane), four
// 4x4 blocks a quarter, or the four interleaved scans of one 8x8 transform
// (whose summed count then stands in the quarter's first position); the
// coded-8x8 word into *coded8x8. Plain: 4x4 transforms of 8-bit samples
// (dct8 and the pixel shift false), whose steps are then constants and
// whose stores take no branch on the coefficient width.
template <bool Plain>
[[gnu::noinline]] WindowState residual_quarters(const KRH264Context *h, KRH264SliceContext *sl,
                                                const uint8_t *data, uint32_t limit,
                                                WindowState w, int16_t *plane_coeffs, int p,
                                                int cbp, bool dct8, const uint8_t *scan,
                                                const uint32_t *qmul, int *coded8x8)
{
    const bool ps = !Plain && h->pixel_shift;
    dct8 = !Plain && dct8;
    WindowReader br(data, limit, w);
    const ptrdiff_t block_step = dct8 ? 0 : 16;
    const int scan_step = dct8 ? 16 : 0;
    int new_cbp = 0;
    // The plane's counts cleared first (four row stores), then only the
    // coded quarters visited: no per-quarter branch on the pattern, which
    // is as good as random. A quarter's own cells are never read as its
    // neighbours, so clearing the coded ones too changes nothing.
    zero_plane_counts(sl, p);
    for (unsigned coded = (unsigned)cbp & 15; coded; coded &= coded - 1) {
        const int i8x8 = __builtin_ctz(coded);
        uint8_t *nnz = &sl->nnz_grid[kr_h264_scan8[4 * i8x8 + p * 16]];
        const int counts = decode_quad<16>(h, sl, &br, plane_coeffs + (64 * i8x8 << ps),
                                           block_step, 4 * i8x8 + p * 16, scan, scan_step, qmul,
                                           ps, false);
        if (counts < 0)
            return br.state(true);
        if (dct8) {
            nnz[0] = (uint8_t)(nnz[0] + nnz[1] + nnz[8] + nnz[9]);
            new_cbp |= !!nnz[0] << i8x8;
        } else {
            new_cbp |= (counts != 0) << i8x8;
        }
    }
    *coded8x8 = new_cbp;
    return br.state();
}

// The quarters through the plain reader when it serves.
[[gnu::always_inline]] inline WindowState quarters(const KRH264Context *h, KRH264SliceContext *sl,
                                                   const uint8_t *data, uint32_t limit,
                                                   WindowState w, int16_t *plane_coeffs, int p,
                                                   int cbp, bool dct8, const uint8_t *scan,
                                                   const uint32_t *qmul, int *coded8x8)
{
    if (dct8 || h->pixel_shift)
        return residual_quarters<false>(h, sl, data, limit, w, plane_coeffs, p, cbp, dct8, scan,
                                        qmul, coded8x8);
    return residual_quarters<true>(h, sl, data, limit, w, plane_coeffs, p, cbp, false, scan, qmul,
                                   coded8x8);
}

// The DC block of an intra 16x16 plane p through the short look-ups of
// the 4x4 blocks.
[[gnu::noinline]] WindowState residual_luma_dc(const KRH264Context *h, KRH264SliceContext *sl,
                                               const uint8_t *data, uint32_t limit,
                                               WindowState w, int16_t *block, int p,
                                               const uint8_t *scan)
{
    WindowReader br(data, limit, w);
    const int ret = decode_residual_block<16, true>(h, sl, &br, block, kLumaDcBlock + p, scan,
                                                    nullptr, 16, h->pixel_shift);
    return br.state(ret < 0);
}

// The 16 AC blocks (15 positions) of an intra 16x16 plane p, a quarter at
// a time.
[[gnu::noinline]] WindowState residual_intra16_ac(const KRH264Context *h,
                                                  KRH264SliceContext *sl, const uint8_t *data,
                                                  uint32_t limit, WindowState w,
                                                  int16_t *plane_coeffs, int p,
                                                  const uint8_t *scan, const uint32_t *qmul)
{
    const bool ps = h->pixel_shift;
    WindowReader br(data, limit, w);
    int ret = 0;
    for (int i8x8 = 0; i8x8 < 4 && ret >= 0; i8x8++)
        ret = decode_quad<15>(h, sl, &br, plane_coeffs + (64 * i8x8 << ps), 16,
                              4 * i8x8 + p * 16, scan, 0, qmul, ps, false);
    return br.state(ret < 0);
}

// Both chroma DC blocks (dc_max coefficients: 4, or 8 for 4:2:2) and,
// when coded, the AC blocks of both planes (dc_max / 4 8x8s a plane).
// Kind is 4 for the common 4:2:0 case, else 0.
template <int Kind>
[[gnu::noinline]] WindowState residual_chroma(const KRH264Context *h, KRH264SliceContext *sl,
                                              const uint8_t *data, uint32_t limit, WindowState w,
                                              int16_t *chroma_coeffs, bool ac, int dc_max,
                                              const uint8_t *dc_scan, const uint8_t *ac_scan,
                                              const uint32_t *const qmul[2])
{
    const bool ps = h->pixel_shift;
    WindowReader br(data, limit, w);
    int ret = 0;
    for (int c = 0; c < 2 && ret >= 0; c++) {
        int16_t *block = chroma_coeffs + (256 * c << ps);
        if constexpr (Kind == 4) {
            const ShortBlock e = g_chroma_dc_short[kr_br_peek(&br, 8)];
            if (e.length) {
                kr_br_skip(&br, e.length);
                sl->nnz_grid[kr_h264_scan8[kChromaDcBlock + c]] = e.count;
                // An empty block stores 0 over its first coefficient, which
                // is 0 already.
                if (ps)
                    reinterpret_cast<int32_t *>(block)[dc_scan[e.pos]] = e.level;
                else
                    block[dc_scan[e.pos]] = e.level;
                continue;
            }
        }
        ret = decode_residual_block<Kind>(h, sl, &br, block, kChromaDcBlock + c, dc_scan, nullptr, dc_max, ps);
    }
    for (int c = 0; ac && c < 2 && ret >= 0; c++) {
        int16_t *block = chroma_coeffs + (256 * c << ps);
        if constexpr (Kind == 4) {
            ret = decode_quad<15>(h, sl, &br, block, 16, 16 + 16 * c, ac_scan, 0, qmul[c], ps,
                                  true);
        } else {
            for (int i = 0; i < dc_max && ret >= 0; i++, block += 16 << ps)
                ret = decode_residual_block<15>(h, sl, &br, block,
                                                16 + 16 * c + (i & 3) + 8 * (i >> 2), ac_scan,
                                                qmul[c], 15, ps);
        }
    }
    return br.state(ret < 0);
}

} // namespace

int kr_h264_decode_residual(const KRH264Context *h, KRH264SliceContext *sl, KRBitReader *gb,
                            int16_t *block, int n, const uint8_t *scantable,
                            const uint32_t *qmul, int max_coeff)
{
    return decode_residual_group(h, sl, gb, block, 0, n, 1, scantable, 0, qmul, max_coeff) < 0
               ? -1
               : 0;
}

int kr_h264_decode_residual_4x4(const KRH264Context *h, KRH264SliceContext *sl, KRBitReader *gb,
                                int16_t *block, int n, const uint8_t *scantable,
                                const uint32_t *qmul, int max_coeff)
{
    const bool ps = h->pixel_shift;
    WindowReader br(*gb);
    int ret;
    if (n >= kLumaDcBlock)
        ret = br.resume(residual_luma_dc(h, sl, br.data, br.limit, br.state(), block,
                                         n - kLumaDcBlock, scantable))
                  ? -1
                  : 0;
    else if (max_coeff == 15)
        ret = decode_residual_block<15>(h, sl, &br, block, n, scantable, qmul, 15, ps);
    else
        ret = decode_residual_block<16>(h, sl, &br, block, n, scantable, qmul, 16, ps);
    gb->bit_pos = br.pos();
    return ret < 0 ? -1 : 0;
}

namespace {

// 4:2:0 chroma: without AC, two short DC blocks (most of them) are read
// here, without the call of the general routine. 0 or negative.
[[gnu::always_inline]] inline int decode_chroma420(const KRH264Context *h,
                                                   KRH264SliceContext *sl, WindowReader *gb,
                                                   int16_t *chroma_coeffs, bool ac,
                                                   const uint8_t *ac_scan,
                                                   const uint32_t *const qmul[2])
{
    if (!ac) {
        const uint32_t w = gb->window32();
        const ShortBlock cb = g_chroma_dc_short[w >> 24];
        // A short block takes at most 5 bits: 27 of the window are left.
        const ShortBlock cr = g_chroma_dc_short[(w << cb.length) >> 24];
        if (cb.length && cr.length) {
            kr_br_skip(gb, cb.length + cr.length);
            sl->nnz_grid[kr_h264_scan8[kChromaDcBlock]] = cb.count;
            sl->nnz_grid[kr_h264_scan8[kChromaDcBlock + 1]] = cr.count;
            // An empty block stores 0 over a coefficient that is 0 already.
            if (h->pixel_shift) {
                int32_t *c = reinterpret_cast<int32_t *>(chroma_coeffs);
                c[kChromaDcScan[cb.pos]] = cb.level;
                c[256 + kChromaDcScan[cr.pos]] = cr.level;
            } else {
                chroma_coeffs[kChromaDcScan[cb.pos]] = cb.level;
                chroma_coeffs[256 + kChromaDcScan[cr.pos]] = cr.level;
            }
            return 0;
        }
    }
    return gb->resume(residual_chroma<4>(h, sl, gb->data, gb->limit, gb->state(), chroma_coeffs,
                                         ac, 4, kChromaDcScan, ac_scan, qmul))
               ? -1
               : 0;
}

} // namespace

int kr_h264_decode_chroma420_residual(const KRH264Context *h, KRH264SliceContext *sl,
                                      KRBitReader *gb, int16_t *chroma_coeffs, bool ac,
                                      const uint8_t *ac_scan, const uint32_t *const qmul[2])
{
    WindowReader br(*gb);
    const int ret = decode_chroma420(h, sl, &br, chroma_coeffs, ac, ac_scan, qmul);
    gb->bit_pos = br.pos();
    return ret;
}

int kr_h264_cavlc_read_golomb(KRBitReader *gb, const int *kinds, int count, int64_t *values)
{
    WindowReader r(*gb);
    for (int i = 0; i < count; i++) {
        switch (kinds[i]) {
        case 0: values[i] = kr_br_read_ue31(&r); break;
        case 1: values[i] = kr_br_read_ue(&r); break;
        case 2: values[i] = kr_br_read_ue_long(&r); break;
        case 3: values[i] = kr_br_read_se(&r); break;
        default: {
            int x, y;
            read_mvd(&r, &x, &y);
            values[i] = x;
            if (i + 1 < count)
                values[++i] = y;
            break;
        }
        }
    }
    gb->bit_pos = r.pos();
    return 0;
}

int kr_h264_decode_intra16_ac(const KRH264Context *h, KRH264SliceContext *sl, KRBitReader *gb,
                              int16_t *plane_coeffs, int p, const uint8_t *ac_scan,
                              const uint32_t *qmul)
{
    WindowReader br(*gb);
    const bool failed = br.resume(
        residual_intra16_ac(h, sl, br.data, br.limit, br.state(), plane_coeffs, p, ac_scan, qmul));
    gb->bit_pos = br.pos();
    return failed ? -1 : 0;
}

int kr_h264_decode_luma_quarters(const KRH264Context *h, KRH264SliceContext *sl,
                                 KRBitReader *gb, int16_t *plane_coeffs, int p, int cbp,
                                 bool dct8, const uint8_t *scan, const uint32_t *qmul)
{
    WindowReader br(*gb);
    int coded8x8 = 0;
    const bool failed = br.resume(quarters(h, sl, br.data, br.limit, br.state(), plane_coeffs, p,
                                           cbp, dct8, scan, qmul, &coded8x8));
    gb->bit_pos = br.pos();
    return failed ? -1 : coded8x8;
}

namespace {

int pred_intra_mode(const KRH264SliceContext *sl, int n)
{
    const int index8 = kr_h264_scan8[n];
    const int left = sl->intra_mode_grid[index8 - 1];
    const int top = sl->intra_mode_grid[index8 - 8];
    const int m = left < top ? left : top;
    return m < 0 ? 2 : m;
}

bool dct8x8_allowed_by_sub_types(const KRH264SliceContext *sl, const KRH264SPS *sps)
{
    unsigned mask = KR_MB_16x8 | KR_MB_8x16 | KR_MB_8x8;
    if (!sps->direct_8x8_inference_flag)
        mask |= KR_MB_DIRECT2;
    for (int i = 0; i < 4; i++)
        if (sl->sub_mb_type[i] & mask)
            return false;
    return true;
}

void decode_mb_skip(KRH264Context *h, KRH264SliceContext *sl)
{
    const int mb_xy = sl->mb_index;
    int mb_type = 0;

    if (sl->mb_field_decoding_flag)
        mb_type |= KR_MB_INTERLACED;

    if (sl->slice_type_base == KR_H264_SLICE_B) {
        std::memset(h->mb_nnz[mb_xy], 0, 48);
        // The real type comes from direct prediction.
        mb_type |= KR_MB_L0L1 | KR_MB_DIRECT2 | KR_MB_SKIP;
        if (sl->direct_spatial_mv_pred_flag) {
            kr_h264_fill_decode_neighbours(h, sl, mb_type);
            kr_h264_fill_decode_caches(h, sl, mb_type);
        }
        kr_h264_pred_direct_motion(h, sl, &mb_type);
        mb_type |= KR_MB_SKIP;
        kr_h264_write_back_motion(h, sl, (uint32_t)mb_type);
    } else {
        mb_type |= KR_MB_16x16 | KR_MB_P0L0 | KR_MB_P1L0 | KR_MB_SKIP;
        kr_h264_skip_mb_p(h, sl, (uint32_t)mb_type);
    }

    h->cur_pic.mb_type[mb_xy] = (uint32_t)mb_type;
    h->cur_pic.mb_qp[mb_xy] = (int8_t)sl->qp;
    kr_h264_set_mb_slice(h, mb_xy, sl->slice_num);
    sl->prev_mb_skipped = 1;
}

// A reference index of a partition: count 1 reads nothing, 2 one inverted
// bit, more an Exp-Golomb value below the count.
[[gnu::always_inline]] inline int read_ref(KRH264Context *h, WindowReader *gb, unsigned count,
                                           unsigned *val)
{
    if (count == 1) {
        *val = 0;
    } else if (count == 2) {
        *val = kr_br_read1(gb) ^ 1;
    } else {
        *val = kr_br_read_ue31(gb);
        if (*val >= count) {
            nx_log(h->codec_ctx, NX_LOG_ERROR, "ref %u overflow\n", *val);
            return -1;
        }
    }
    return 0;
}

// References, then vectors, of the two partitions of a 16x8 (top, bottom)
// or 8x16 (left, right) macroblock. 0 or -1.
[[gnu::always_inline]] inline int decode_two_partitions(KRH264Context *h,
                                                        KRH264SliceContext *sl, WindowReader *gb,
                                                        uint32_t mb_type, bool is_16x8)
{
    const unsigned shift = (unsigned)sl->mbaff_field_mb;
    const int step = is_16x8 ? 16 : 2; // grid offset of the second partition
    const int w = is_16x8 ? 4 : 2, rows = is_16x8 ? 2 : 4;
    for (int list = 0; list < sl->list_count; list++) {
        for (int i = 0; i < 2; i++) {
            unsigned v = (uint8_t)KR_LIST_NOT_USED;
            if (kr_mb_is_dir(mb_type, i, list) &&
                read_ref(h, gb, (unsigned)sl->ref_count[list] << shift, &v) < 0)
                return -1;
            kr_h264_fill_rect(&sl->ref_grid[list][kr_h264_scan8[0] + step * i], w, rows, 8, v, 1);
        }
    }
    for (int list = 0; list < sl->list_count; list++) {
        for (int i = 0; i < 2; i++) {
            const int pos = kr_h264_scan8[0] + step * i;
            uint32_t v = 0;
            if (kr_mb_is_dir(mb_type, i, list)) {
                int mx, my;
                if (is_16x8)
                    kr_h264_pred_16x8_motion(h, sl, 8 * i, list, sl->ref_grid[list][pos], &mx, &my);
                else
                    kr_h264_pred_8x16_motion(h, sl, 4 * i, list, sl->ref_grid[list][pos], &mx, &my);
                int dx, dy;
                read_mvd(gb, &dx, &dy);
                mx = (int)((unsigned)mx + (unsigned)dx);
                my = (int)((unsigned)my + (unsigned)dy);
                v = kr_pack_mv(mx, my);
            }
            kr_h264_fill_rect(sl->mv_grid[list][pos], w, rows, 8, v, 4);
        }
    }
    return 0;
}

// Luma (or a 4:4:4 plane p) residual; the coded-8x8 word for the loop
// filter, or negative. Inlined, as the callers below, so that the
// macroblock layer's reader stays in registers.
[[gnu::always_inline]] inline int decode_luma_residual(KRH264Context *h, KRH264SliceContext *sl,
                                                       WindowReader *gb, const uint8_t *scan,
                                                       const uint8_t *scan8x8, uint32_t mb_type,
                                                       int cbp, int p)
{
    const KRH264PPS *pps = h->ps.active_pps;
    const int ps = h->pixel_shift;
    const int qp = p == 0 ? sl->qp : sl->chroma_qp[p - 1];

    if (mb_type & KR_MB_INTRA16x16) {
        std::memset(sl->dc_coeffs[p], 0, sizeof(sl->dc_coeffs[p]));
        if (gb->resume(residual_luma_dc(h, sl, gb->data, gb->limit, gb->state(), sl->dc_coeffs[p],
                                        p, scan)))
            return -1;
        if (cbp & 15) {
            if (gb->resume(residual_intra16_ac(h, sl, gb->data, gb->limit, gb->state(),
                                               sl->mb_coeffs + (16 * p * 16 << ps), p, scan + 1,
                                               pps->dequant4_lists[p][qp])))
                return -1;
            return 0xF;
        }
        kr_h264_fill_rect(&sl->nnz_grid[kr_h264_scan8[p * 16]], 4, 4, 8, 0, 1);
        return 0;
    }

    // Most macroblocks with a residual code only chroma: no quarter to read.
    if (!(cbp & 15)) {
        kr_h264_fill_rect(&sl->nnz_grid[kr_h264_scan8[p * 16]], 4, 4, 8, 0, 1);
        return 0;
    }
    const int cqm = (kr_mb_is_intra(mb_type) ? 0 : 3) + p;
    const bool dct8 = mb_type & KR_MB_8x8DCT;
    const uint32_t *qmul = dct8 ? pps->dequant8_lists[cqm][qp] : pps->dequant4_lists[cqm][qp];
    int16_t *coeffs = sl->mb_coeffs + (256 * p << ps);
    int coded8x8 = 0;
    if (gb->resume(quarters(h, sl, gb->data, gb->limit, gb->state(), coeffs, p, cbp, dct8,
                            dct8 ? scan8x8 : scan, qmul, &coded8x8)))
        return -1;
    return coded8x8;
}

// The residual of a macroblock with coded blocks or of an intra 16x16 one,
// after its quantiser: luma, then chroma. 0 or -1.
[[gnu::always_inline]] inline int decode_mb_residual(KRH264Context *h, KRH264SliceContext *sl,
                                                     WindowReader *gb, uint32_t mb_type, int cbp,
                                                     bool decode_chroma)
{
    const KRH264SPS *sps = h->ps.active_sps;
    const KRH264PPS *pps = h->ps.active_pps;
    const int ps = h->pixel_shift;
    const uint8_t *scan, *scan8x8;
    if (mb_type & KR_MB_INTERLACED) {
        scan8x8 = sl->qp ? h->scan8x8_field_cavlc : h->scan8x8_field_cavlc_lossless;
        scan = sl->qp ? h->scan4x4_field : h->scan4x4_field_lossless;
    } else {
        scan8x8 = sl->qp ? h->scan8x8_frame_cavlc : h->scan8x8_frame_cavlc_lossless;
        scan = sl->qp ? h->scan4x4_frame : h->scan4x4_frame_lossless;
    }

    // Most coded macroblocks carry chroma only: their luma counts are
    // cleared here rather than through the luma reader's call.
    if (!(cbp & 15) && !(mb_type & KR_MB_INTRA16x16)) {
        zero_plane_counts(sl, 0);
    } else {
        const int coded8x8 = decode_luma_residual(h, sl, gb, scan, scan8x8, mb_type, cbp, 0);
        if (coded8x8 < 0)
            return -1;
        h->mb_cbp[sl->mb_index] |= (uint16_t)(coded8x8 << 12);
    }
    if (sps->chroma_format_idc == 3) {
        if (decode_luma_residual(h, sl, gb, scan, scan8x8, mb_type, cbp, 1) < 0 ||
            decode_luma_residual(h, sl, gb, scan, scan8x8, mb_type, cbp, 2) < 0)
            return -1;
    } else if (decode_chroma) {
        if (cbp & 0x30) {
            const int cq = kr_mb_is_intra(mb_type) ? 0 : 3;
            const uint32_t *const qmul[2] = {
                pps->dequant4_lists[1 + cq][sl->chroma_qp[0]],
                pps->dequant4_lists[2 + cq][sl->chroma_qp[1]]};
            const bool ac = cbp & 0x20;
            int16_t *coeffs = sl->mb_coeffs + (256 << ps);
            if (sps->chroma_format_idc == 2) {
                if (gb->resume(residual_chroma<0>(h, sl, gb->data, gb->limit, gb->state(), coeffs,
                                                  ac, 8, kChroma422DcScan, scan + 1, qmul)))
                    return -1;
            } else if (decode_chroma420(h, sl, gb, coeffs, ac, scan + 1, qmul) < 0) {
                return -1;
            }
        }
        if (!(cbp & 0x20)) {
            kr_h264_fill_rect(&sl->nnz_grid[kr_h264_scan8[16]], 4, 4, 8, 0, 1);
            kr_h264_fill_rect(&sl->nnz_grid[kr_h264_scan8[32]], 4, 4, 8, 0, 1);
        }
    } else {
        kr_h264_fill_rect(&sl->nnz_grid[kr_h264_scan8[16]], 4, 4, 8, 0, 1);
        kr_h264_fill_rect(&sl->nnz_grid[kr_h264_scan8[32]], 4, 4, 8, 0, 1);
    }
    return 0;
}

// One macroblock read through gb, a window reader on the slice's reader
// that the caller keeps in registers: the slice's reader would be stored
// and reloaded at every read, and loaded from the data at every read.
[[gnu::always_inline]] inline int decode_mb(KRH264Context *h, KRH264SliceContext *sl,
                                            WindowReader *gb)
{
    const KRH264SPS *sps = h->ps.active_sps;
    const KRH264PPS *pps = h->ps.active_pps;
    const bool decode_chroma = sps->chroma_format_idc == 1 || sps->chroma_format_idc == 2;
    bool dct8x8_allowed = pps->transform_8x8_mode_flag;
    const int mb_xy = sl->mb_index = sl->mb_x + sl->mb_y * h->mb_stride;
    int partition_count;
    uint32_t mb_type;
    int cbp = 0;

    if (sl->slice_type_base != KR_H264_SLICE_I) {
        if (sl->skip_run_left == -1) {
            const uint32_t run = kr_br_read_ue_long(gb);
            if (run > (uint32_t)h->mb_num) {
                nx_log(h->codec_ctx, NX_LOG_ERROR, "mb_skip_run %d is invalid\n", (int)run);
                return NXERROR_INVALIDDATA;
            }
            sl->skip_run_left = (int)run;
        }
        if (sl->skip_run_left--) {
            if (h->mbaff_frame && (sl->mb_y & 1) == 0 && sl->skip_run_left == 0)
                sl->mbaff_field_mb = sl->mb_field_decoding_flag = (int)kr_br_read1(gb);
            decode_mb_skip(h, sl);
            return 0;
        }
    }
    if (h->mbaff_frame && (sl->mb_y & 1) == 0)
        sl->mbaff_field_mb = sl->mb_field_decoding_flag = (int)kr_br_read1(gb);
    sl->prev_mb_skipped = 0;

    // P_L0_16x16, most coded P macroblocks, is the one code "1": the branch
    // on that bit resolves without the two look-ups of the general read, so
    // that a mispredicted one costs less. Codes longer than 12 leading zeros
    // read as a value far out of range.
    if (sl->slice_type_base == KR_H264_SLICE_P && kr_br_peek(gb, 1)) {
        kr_br_skip(gb, 1);
        partition_count = 1;
        mb_type = KR_MB_16x16 | KR_MB_P0L0;
    } else if (const unsigned raw0 = (unsigned)kr_br_read_ue(gb);
               sl->slice_type_base == KR_H264_SLICE_B && raw0 < 23) {
        partition_count = kr_h264_b_mb_type_info[raw0].partition_count;
        mb_type = kr_h264_b_mb_type_info[raw0].type;
    } else if (sl->slice_type_base == KR_H264_SLICE_P && raw0 < 5) {
        partition_count = kr_h264_p_mb_type_info[raw0].partition_count;
        mb_type = kr_h264_p_mb_type_info[raw0].type;
    } else {
        unsigned raw = raw0;
        if (sl->slice_type_base == KR_H264_SLICE_B)
            raw -= 23;
        else if (sl->slice_type_base == KR_H264_SLICE_P)
            raw -= 5;
        else if (sl->slice_type == KR_H264_SLICE_SI && raw)
            raw--;
        if (raw > 25) {
            nx_log(h->codec_ctx, NX_LOG_ERROR, "mb_type %d in %c slice too large at %d %d\n",
                   (int)raw, nx_get_picture_type_char((NXPictureType)sl->slice_type), sl->mb_x,
                   sl->mb_y);
            return -1;
        }
        partition_count = 0;
        cbp = kr_h264_i_mb_type_info[raw].cbp;
        sl->intra16x16_pred_mode = kr_h264_i_mb_type_info[raw].pred_mode;
        mb_type = kr_h264_i_mb_type_info[raw].type;
    }

    if (sl->mb_field_decoding_flag)
        mb_type |= KR_MB_INTERLACED;
    kr_h264_set_mb_slice(h, mb_xy, sl->slice_num);

    if (mb_type & KR_MB_INTRA_PCM) {
        const int mb_size = kPcmSamples[sps->chroma_format_idc] * sps->bit_depth_luma;
        // The samples through the slice's reader.
        KRBitReader *const sgb = &sl->bit_reader;
        sgb->bit_pos = gb->pos();
        kr_br_align(sgb);
        sl->pcm_samples = sgb->data + (kr_br_count(sgb) >> 3);
        const bool enough = kr_br_left(sgb) >= mb_size;
        if (enough)
            kr_br_skip_long(sgb, mb_size);
        gb->cur = sgb->bit_pos;
        gb->fill();
        if (!enough) {
            nx_log(h->codec_ctx, NX_LOG_ERROR, "Not enough data for an intra PCM block.\n");
            return NXERROR_INVALIDDATA;
        }
        // The loop filter sees quantiser 0; every block counts as coded.
        h->cur_pic.mb_qp[mb_xy] = 0;
        std::memset(h->mb_nnz[mb_xy], 16, 48);
        h->cur_pic.mb_type[mb_xy] = mb_type;
        return 0;
    }

    // The commonest macroblock of a one-list 4:2:0 slice without MBAFF: its
    // neighbours' motion goes straight from the picture-wide arrays into
    // its prediction, not through the grid fill.
    const bool inter16 = (mb_type & KR_MB_16x16) && sl->list_count == 1 && !h->mbaff_frame &&
                         sps->chroma_format_idc == 1;
    if (!inter16) {
        kr_h264_fill_decode_neighbours(h, sl, (int)mb_type);
        kr_h264_fill_decode_caches(h, sl, (int)mb_type);
    }

    if (inter16) {
        unsigned ref;
        if (read_ref(h, gb, (unsigned)sl->ref_count[0] << sl->mbaff_field_mb, &ref) < 0)
            return -1;
        int mvdx, mvdy;
        read_mvd(gb, &mvdx, &mvdy);
        kr_h264_inter16_mb_p(h, sl, mb_type, (int)ref, mvdx, mvdy);
    } else if (kr_mb_is_intra(mb_type)) {
        if (mb_type & KR_MB_INTRA4x4) {
            int di = 1;
            if (dct8x8_allowed && kr_br_read1(gb)) {
                mb_type |= KR_MB_8x8DCT;
                di = 4;
            }
            for (int i = 0; i < 16; i += di) {
                // The flag and three bits of a mode read without a branch on
                // the flag (as good as random); when the flag keeps the
                // predicted mode, the second window check is the one the
                // next read would make at the same position.
                const int pred = pred_intra_mode(sl, i);
                const int keep = (int)(gb->window32() >> 31);
                kr_br_skip(gb, 1);
                const int rem = (int)(gb->window32() >> 29);
                const int other = rem + (rem >= pred);
                const int mode = other + ((pred - other) & -keep);
                kr_br_skip(gb, 3 & (keep - 1));
                if (di == 4)
                    kr_h264_fill_rect(&sl->intra_mode_grid[kr_h264_scan8[i]], 2, 2, 8,
                                      (uint32_t)mode, 1);
                else
                    sl->intra_mode_grid[kr_h264_scan8[i]] = (int8_t)mode;
            }
            kr_h264_write_back_intra_pred_mode(h, sl);
            if (kr_h264_check_intra4x4_modes(sl->intra_mode_grid, h->codec_ctx,
                                             sl->top_avail_mask, sl->left_avail_mask) < 0)
                return -1;
        } else {
            sl->intra16x16_pred_mode =
                kr_h264_check_intra_mode(h->codec_ctx, sl->top_avail_mask, sl->left_avail_mask,
                                         sl->intra16x16_pred_mode, 0);
            if (sl->intra16x16_pred_mode < 0)
                return -1;
        }
        if (decode_chroma) {
            const int mode = kr_h264_check_intra_mode(h->codec_ctx, sl->top_avail_mask,
                                                      sl->left_avail_mask,
                                                      (int)kr_br_read_ue31(gb), 1);
            if (mode < 0)
                return -1;
            sl->chroma_pred_mode = mode;
        } else {
            sl->chroma_pred_mode = 6; // DC with the value 128
        }
    } else if (partition_count == 4) {
        int sub_partition_count[4];
        int ref[2][4];

        if (sl->slice_type_base == KR_H264_SLICE_B) {
            for (int i = 0; i < 4; i++) {
                const unsigned t = kr_br_read_ue31(gb);
                if (t >= 13) {
                    nx_log(h->codec_ctx, NX_LOG_ERROR, "B sub_mb_type %u out of range at %d %d\n",
                           t, sl->mb_x, sl->mb_y);
                    return -1;
                }
                sub_partition_count[i] = kr_h264_b_sub_mb_type_info[t].partition_count;
                sl->sub_mb_type[i] = (uint16_t)kr_h264_b_sub_mb_type_info[t].type;
            }
            if ((sl->sub_mb_type[0] | sl->sub_mb_type[1] | sl->sub_mb_type[2] |
                 sl->sub_mb_type[3]) & KR_MB_DIRECT2) {
                int t = (int)mb_type;
                kr_h264_pred_direct_motion(h, sl, &t);
                mb_type = (uint32_t)t;
                sl->ref_grid[0][kr_h264_scan8[4]] = sl->ref_grid[1][kr_h264_scan8[4]] =
                    sl->ref_grid[0][kr_h264_scan8[12]] = sl->ref_grid[1][kr_h264_scan8[12]] =
                        KR_PART_NOT_AVAILABLE;
            }
        } else {
            for (int i = 0; i < 4; i++) {
                const unsigned t = kr_br_read_ue31(gb);
                if (t >= 4) {
                    nx_log(h->codec_ctx, NX_LOG_ERROR, "P sub_mb_type %u out of range at %d %d\n",
                           t, sl->mb_x, sl->mb_y);
                    return -1;
                }
                sub_partition_count[i] = kr_h264_p_sub_mb_type_info[t].partition_count;
                sl->sub_mb_type[i] = (uint16_t)kr_h264_p_sub_mb_type_info[t].type;
            }
        }

        for (int list = 0; list < sl->list_count; list++) {
            const unsigned count = (mb_type & KR_MB_REF0)
                                       ? 1
                                       : (unsigned)sl->ref_count[list] << sl->mbaff_field_mb;
            for (int i = 0; i < 4; i++) {
                if (sl->sub_mb_type[i] & KR_MB_DIRECT2)
                    continue;
                if (kr_mb_is_dir(sl->sub_mb_type[i], 0, list)) {
                    unsigned v;
                    if (read_ref(h, gb, count, &v) < 0)
                        return -1;
                    ref[list][i] = (int)v;
                } else {
                    ref[list][i] = -1;
                }
            }
        }

        if (dct8x8_allowed)
            dct8x8_allowed = dct8x8_allowed_by_sub_types(sl, sps);

        for (int list = 0; list < sl->list_count; list++) {
            for (int i = 0; i < 4; i++) {
                int8_t *rc = &sl->ref_grid[list][kr_h264_scan8[4 * i]];
                if (sl->sub_mb_type[i] & KR_MB_DIRECT2) {
                    rc[0] = rc[1];
                    continue;
                }
                rc[0] = rc[1] = rc[8] = rc[9] = (int8_t)ref[list][i];

                int16_t(*mvc)[2] = &sl->mv_grid[list][kr_h264_scan8[4 * i]];
                if (!kr_mb_is_dir(sl->sub_mb_type[i], 0, list)) {
                    std::memset(mvc[0], 0, 8);
                    std::memset(mvc[8], 0, 8);
                    continue;
                }
                const unsigned sub = sl->sub_mb_type[i];
                const int block_width = (sub & (KR_MB_16x16 | KR_MB_16x8)) ? 2 : 1;
                for (int j = 0; j < sub_partition_count[i]; j++) {
                    const int index = 4 * i + block_width * j;
                    int16_t(*mv)[2] = &sl->mv_grid[list][kr_h264_scan8[index]];
                    int mx, my;
                    kr_h264_pred_motion(h, sl, index, block_width, list,
                                        sl->ref_grid[list][kr_h264_scan8[index]], &mx, &my);
                    int dx, dy;
                    read_mvd(gb, &dx, &dy);
                    mx = (int)((unsigned)mx + (unsigned)dx);
                    my = (int)((unsigned)my + (unsigned)dy);
                    const int16_t x = (int16_t)mx, y = (int16_t)my;
                    if (sub & KR_MB_16x16) {
                        mv[1][0] = mv[8][0] = mv[9][0] = x;
                        mv[1][1] = mv[8][1] = mv[9][1] = y;
                    } else if (sub & KR_MB_16x8) {
                        mv[1][0] = x;
                        mv[1][1] = y;
                    } else if (sub & KR_MB_8x16) {
                        mv[8][0] = x;
                        mv[8][1] = y;
                    }
                    mv[0][0] = x;
                    mv[0][1] = y;
                }
            }
        }
    } else if (mb_type & KR_MB_DIRECT2) {
        int t = (int)mb_type;
        kr_h264_pred_direct_motion(h, sl, &t);
        mb_type = (uint32_t)t;
        dct8x8_allowed = dct8x8_allowed && sps->direct_8x8_inference_flag;
    } else {
        const unsigned shift = (unsigned)sl->mbaff_field_mb;
        if (mb_type & KR_MB_16x16) {
            for (int list = 0; list < sl->list_count; list++) {
                if (!kr_mb_is_dir(mb_type, 0, list))
                    continue;
                unsigned v;
                if (read_ref(h, gb, (unsigned)sl->ref_count[list] << shift, &v) < 0)
                    return -1;
                kr_h264_fill_rect(&sl->ref_grid[list][kr_h264_scan8[0]], 4, 4, 8, v, 1);
            }
            for (int list = 0; list < sl->list_count; list++) {
                if (!kr_mb_is_dir(mb_type, 0, list))
                    continue;
                int mx, my;
                kr_h264_pred_motion(h, sl, 0, 4, list, sl->ref_grid[list][kr_h264_scan8[0]], &mx,
                                    &my);
                int dx, dy;
                read_mvd(gb, &dx, &dy);
                mx = (int)((unsigned)mx + (unsigned)dx);
                my = (int)((unsigned)my + (unsigned)dy);
                kr_h264_fill_rect(sl->mv_grid[list][kr_h264_scan8[0]], 4, 4, 8,
                                  kr_pack_mv(mx, my), 4);
            }
        } else if (decode_two_partitions(h, sl, gb, mb_type, (mb_type & KR_MB_16x8) != 0) < 0) {
            return -1;
        }
    }

    if (!kr_mb_is_intra(mb_type)) {
        if (!inter16)
            kr_h264_write_back_motion(h, sl, mb_type);
    }

    if (!(mb_type & KR_MB_INTRA16x16)) {
        // An inter pattern of 4:2:0 or 4:2:2 in one look-up of its code,
        // most of them: the branches on it resolve a load sooner.
        const InterCbp e = decode_chroma && !(mb_type & KR_MB_INTRA4x4)
                               ? g_inter_cbp[kr_br_peek(gb, kInterCbpBits)]
                               : InterCbp{0, 0};
        if (e.length) [[likely]] {
            kr_br_skip(gb, e.length);
            cbp = e.cbp;
        } else if (const unsigned code = (unsigned)kr_br_read_ue(gb); decode_chroma) {
            if (code > 47) {
                nx_log(h->codec_ctx, NX_LOG_ERROR, "cbp too large (%u) at %d %d\n", code, sl->mb_x,
                       sl->mb_y);
                return -1;
            }
            cbp = (mb_type & KR_MB_INTRA4x4) ? kr_h264_golomb_to_intra4x4_cbp[code]
                                              : kr_h264_golomb_to_inter_cbp[code];
        } else {
            if (code > 15) {
                nx_log(h->codec_ctx, NX_LOG_ERROR, "cbp too large (%u) at %d %d\n", code, sl->mb_x,
                       sl->mb_y);
                return -1;
            }
            cbp = (mb_type & KR_MB_INTRA4x4) ? kr_h264_golomb_to_intra4x4_cbp_gray[code]
                                              : kr_h264_golomb_to_inter_cbp_gray[code];
        }
    } else if (!decode_chroma && cbp > 15) {
        nx_log(h->codec_ctx, NX_LOG_ERROR, "gray chroma\n");
        return NXERROR_INVALIDDATA;
    }

    if (dct8x8_allowed && (cbp & 15) && !kr_mb_is_intra(mb_type))
        mb_type |= KR_MB_8x8DCT * kr_br_read1(gb);
    sl->coded_pattern = cbp;
    h->mb_cbp[mb_xy] = (uint16_t)cbp;
    h->cur_pic.mb_type[mb_xy] = mb_type;

    if (cbp || (mb_type & KR_MB_INTRA16x16)) {
        const int max_qp = 51 + 6 * (sps->bit_depth_luma - 8);
        const int dquant = kr_br_read_se_short(gb);
        sl->qp = (int)((unsigned)sl->qp + (unsigned)dquant);
        if ((unsigned)sl->qp > (unsigned)max_qp) {
            if (sl->qp < 0)
                sl->qp += max_qp + 1;
            else
                sl->qp -= max_qp + 1;
            if ((unsigned)sl->qp > (unsigned)max_qp) {
                nx_log(h->codec_ctx, NX_LOG_ERROR, "dquant out of range (%d) at %d %d\n", dquant,
                       sl->mb_x, sl->mb_y);
                sl->qp = max_qp;
                return -1;
            }
        }
        sl->chroma_qp[0] = pps->chroma_qp_map[0][sl->qp];
        sl->chroma_qp[1] = pps->chroma_qp_map[1][sl->qp];

        if (decode_mb_residual(h, sl, gb, mb_type, cbp, decode_chroma) < 0)
            return -1;
    } else {
        kr_h264_fill_rect(&sl->nnz_grid[kr_h264_scan8[0]], 4, 4, 8, 0, 1);
        kr_h264_fill_rect(&sl->nnz_grid[kr_h264_scan8[16]], 4, 4, 8, 0, 1);
        kr_h264_fill_rect(&sl->nnz_grid[kr_h264_scan8[32]], 4, 4, 8, 0, 1);
    }
    h->cur_pic.mb_qp[mb_xy] = (int8_t)sl->qp;
    return 0; // the caller writes the counts back after reconstruction
}

} // namespace

int kr_h264_decode_mb_cavlc(KRH264Context *h, KRH264SliceContext *sl)
{
    // Within a run of skipped macroblocks there is nothing to read (but an
    // MBAFF pair's field flag): no reader to set up.
    if (sl->skip_run_left > 0 && !h->mbaff_frame) {
        sl->mb_index = sl->mb_x + sl->mb_y * h->mb_stride;
        sl->skip_run_left--;
        decode_mb_skip(h, sl);
        return 0;
    }
    WindowReader gb(sl->bit_reader);
    const int ret = decode_mb(h, sl, &gb);
    sl->bit_reader.bit_pos = gb.pos();
    return ret;
}
