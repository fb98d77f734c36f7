// AVX2 horizontal scalers, 8-bit source to 15-bit lines: sixteen outputs
// per step over the 16-output block layout of the filter (positions in the
// order 0 1 4 5 2 3 6 7 8 9 12 13 10 11 14 15, coefficients tap block by
// tap block), the rest four outputs per step. The source runs are fetched
// with plain loads, eight bytes per row for two tap blocks at once, and
// spread into words by byte shuffles: on many cores a gather costs more
// than the sixteen loads it replaces.
#include <immintrin.h>

#include <cstdint>

#include "libpxscale/pxscale_internal.h"
#include "libpxscale/x86/scale_x86.h"

namespace {

inline __m128i load8(const uint8_t *p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

inline int32_t load4(const uint8_t *p)
{
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

// Eight bytes at each of four rows: row 0 and 1 in the low lane, 2 and 3
// in the high lane, each row's bytes in one half of its lane.
inline __m256i rows8(const uint8_t *s0, const uint8_t *s1, const uint8_t *s2, const uint8_t *s3)
{
    const __m128i a = _mm_unpacklo_epi64(load8(s0), load8(s1));
    const __m128i b = _mm_unpacklo_epi64(load8(s2), load8(s3));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
}

// Four bytes at each of four rows, in the same places as the first four
// of rows8.
inline __m256i rows4(const uint8_t *s0, const uint8_t *s1, const uint8_t *s2, const uint8_t *s3)
{
    const __m128i a = _mm_setr_epi32(load4(s0), 0, load4(s1), 0);
    const __m128i b = _mm_setr_epi32(load4(s2), 0, load4(s3), 0);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
}

// The pair sums of four rows over all tap blocks: per lane row 2k's two
// sums, then row 2k + 1's. The coefficients of tap block b for the four
// rows are the 16 words at coef + b * stride. Blocks = 0 means n / 4 at
// run time.
template <int Blocks>
inline __m256i four_rows(const uint8_t *src, int p0, int p1, int p2, int p3, const int16_t *coef,
                         int stride, int n)
{
    const int nb = Blocks ? Blocks : n / 4;
    // Bytes 0-3 of each row's half as words (tap block b), or bytes 4-7
    // (block b + 1).
    const __m256i first = _mm256_setr_epi8(0, -1, 1, -1, 2, -1, 3, -1, 8, -1, 9, -1, 10, -1, 11, -1,
                                           0, -1, 1, -1, 2, -1, 3, -1, 8, -1, 9, -1, 10, -1, 11, -1);
    const __m256i second = _mm256_setr_epi8(4, -1, 5, -1, 6, -1, 7, -1, 12, -1, 13, -1, 14, -1, 15, -1,
                                            4, -1, 5, -1, 6, -1, 7, -1, 12, -1, 13, -1, 14, -1, 15, -1);
    auto cf = [&](int b) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(coef + b * stride));
    };
    __m256i acc = _mm256_setzero_si256();
    int b = 0;
    for (; b + 2 <= nb; b += 2) {
        const int o = 4 * b;
        const __m256i s = rows8(src + p0 + o, src + p1 + o, src + p2 + o, src + p3 + o);
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(s, first), cf(b)));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(s, second), cf(b + 1)));
    }
    if (b < nb) {
        const int o = 4 * b;
        const __m256i s = rows4(src + p0 + o, src + p1 + o, src + p2 + o, src + p3 + o);
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(s, first), cf(b)));
    }
    return acc;
}

// four_rows for 4 * Blocks taps (Blocks 1 to 4) from one sixteen-byte load
// per row that ends at the row's last tap, so it reads nothing outside the
// taps' row; the caller sees to it that every position is at least
// 16 - 4 * Blocks. Rows 0 and 2 share a vector, rows 1 and 3 another;
// interleaving their dwords and widening the bytes gives each tap block
// in four_rows' order without byte shuffles.
template <int Blocks>
inline __m256i four_rows_wide(const uint8_t *src, int p0, int p1, int p2, int p3,
                              const int16_t *coef, int stride)
{
    static_assert(Blocks >= 1 && Blocks <= 4);
    constexpr int kBack = 16 - 4 * Blocks;
    auto rows = [&](int pa, int pb) {
        return _mm256_inserti128_si256(
            _mm256_castsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + pa - kBack))),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + pb - kBack)), 1);
    };
    auto cf = [&](int b) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(coef + b * stride));
    };
    const __m256i a = rows(p0, p2), b = rows(p1, p3), z = _mm256_setzero_si256();
    // Dword k of each loaded run holds tap block k - (4 - Blocks).
    const __m256i lo = _mm256_unpacklo_epi32(a, b), hi = _mm256_unpackhi_epi32(a, b);
    __m256i acc = _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, z), cf(Blocks - 1));
    if constexpr (Blocks >= 2)
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, z), cf(Blocks - 2)));
    if constexpr (Blocks >= 3)
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, z), cf(Blocks - 3)));
    if constexpr (Blocks >= 4)
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, z), cf(0)));
    return acc;
}

// Whether all sixteen positions at p are at least `back`.
inline bool all_at_least(const int32_t *p, int back)
{
    const __m256i k = _mm256_set1_epi32(back);
    const __m256i d0 = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), k);
    const __m256i d1 =
        _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 8)), k);
    return !_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(d0, d1)));
}

// The four tap sums of sixteen outputs of a four-tap filter (a0 .. a3 as
// four_rows gives them in the block order) when every output's taps lie in
// the sixteen bytes that end at output 15's last tap, as they do when
// scaling up: one load, spread by byte shuffles built from the positions.
// Those bytes lie between output 15's position - 12 and its last tap, so
// none is outside the row when that position is at least 12; otherwise,
// or when a tap lies outside them, false.
inline bool window4(const uint8_t *src, const int32_t *p, const int16_t *c, __m256i &a0,
                    __m256i &a1, __m256i &a2, __m256i &a3)
{
    const int32_t e = p[15] - 12;
    if (e < 0)
        return false;
    const __m256i base = _mm256_set1_epi32(e), top = _mm256_set1_epi32(12);
    const __m256i d0 = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), base);
    const __m256i d1 =
        _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 8)), base);
    // A sign bit set: an offset below 0 or above 12.
    const __m256i out = _mm256_or_si256(_mm256_or_si256(d0, d1),
                                        _mm256_or_si256(_mm256_cmpgt_epi32(d0, top),
                                                        _mm256_cmpgt_epi32(d1, top)));
    if (_mm256_movemask_ps(_mm256_castsi256_ps(out)))
        return false;
    const __m256i win =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + e)));
    // Per lane, the offsets of its outputs 0 and 1 (or 2 and 3) four times
    // each as words, plus the tap number; the high byte 0x80 zeroes the
    // high byte of each word.
    const __m256i pick01 = _mm256_setr_epi8(0, -1, 0, -1, 0, -1, 0, -1, 4, -1, 4, -1, 4, -1, 4, -1,
                                            0, -1, 0, -1, 0, -1, 0, -1, 4, -1, 4, -1, 4, -1, 4, -1);
    const __m256i pick23 =
        _mm256_setr_epi8(8, -1, 8, -1, 8, -1, 8, -1, 12, -1, 12, -1, 12, -1, 12, -1, 8, -1, 8, -1,
                         8, -1, 8, -1, 12, -1, 12, -1, 12, -1, 12, -1);
    const __m256i taps = _mm256_set1_epi64x(int64_t(0x8003800280018000ull));
    auto group = [&](__m256i d, __m256i pick, int g) {
        const __m256i idx = _mm256_add_epi16(_mm256_shuffle_epi8(d, pick), taps);
        return _mm256_madd_epi16(_mm256_shuffle_epi8(win, idx),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c + 16 * g)));
    };
    a0 = group(d0, pick01, 0);
    a1 = group(d0, pick23, 1);
    a2 = group(d1, pick01, 2);
    a3 = group(d1, pick23, 3);
    return true;
}

// The tap sums of sixteen outputs of 4 * Blocks taps (as four_rows gives
// them in the block order) when several outputs' taps share sixteen source
// bytes per tap block, as they do when scaling down by up to 1.7 (four
// taps) or 2.4 (eight or twelve): one load per tap block feeds eight
// outputs (four taps) or a group of four (more), spread by byte shuffles
// built from the positions. The window of tap block t begins 4 * t bytes
// after the first, so that one index serves every block, and the last ends
// at the last tap of the group's last output: it reads nothing outside
// that output's row.
// Each window holds four bytes of every output whose position lies at most
// twelve before the last output's. False when the first window would begin
// before the row, or when an output's taps lie outside its window
// (positions too far apart or out of order). Mode kCheck: only that check;
// kSums: the block is known to fit (its mark, or the check made apart) and
// only the sums are taken. Apart, the check leaves the sums' loop tighter
// (measured).
enum SharedMode { kCheck, kSums };
template <int Blocks, SharedMode Mode>
inline bool shared_windows(const uint8_t *src, const int32_t *p, const int16_t *c, __m256i &a0,
                           __m256i &a1, __m256i &a2, __m256i &a3)
{
    static_assert(Blocks >= 1 && Blocks <= 3);
    // The first window begins this far before the last output's position.
    constexpr int kBack = 12;
    // Per dword of eight block-order entries, the entry of its window's
    // last output: entries 0-7 share one window (four taps), a group's four
    // outputs one (more; group 0 on dwords 0 and 1 of each lane, group 1 on
    // 2 and 3).
    const __m256i last = Blocks == 1 ? _mm256_set1_epi32(7)
                                     : _mm256_setr_epi32(5, 5, 7, 7, 5, 5, 7, 7);
    const __m256i back = _mm256_set1_epi32(kBack);
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 8));
    const __m256i e0 = _mm256_sub_epi32(_mm256_permutevar8x32_epi32(v0, last), back);
    const __m256i e1 = _mm256_sub_epi32(_mm256_permutevar8x32_epi32(v1, last), back);
    const __m256i d0 = _mm256_sub_epi32(v0, e0), d1 = _mm256_sub_epi32(v1, e1);
    // A sign bit set: a window before the row, an offset below 0 or above
    // twelve.
    const __m256i out = _mm256_or_si256(
        _mm256_or_si256(_mm256_or_si256(e0, e1), _mm256_or_si256(d0, d1)),
        _mm256_or_si256(_mm256_cmpgt_epi32(d0, back), _mm256_cmpgt_epi32(d1, back)));
    if constexpr (Mode == kCheck)
        return !_mm256_movemask_ps(_mm256_castsi256_ps(out));
    auto at = [&](int entry, int t) {
        return reinterpret_cast<const __m128i *>(src + p[entry] - kBack + 4 * t);
    };
    // The window of group g (outputs 4g .. 4g + 3) for tap block t, in
    // both lanes.
    auto window = [&](int g, int t) {
        const int hi = 8 * (g >> 1), odd = 2 * (g & 1);
        return _mm256_broadcastsi128_si256(
            _mm_loadu_si128(at(Blocks == 1 ? hi + 7 : hi + 5 + odd, t)));
    };
    // Per lane, the offsets of its two outputs four times each as words
    // (dwords 0 and 1 of the lane, or 2 and 3); the high byte 0x80 the tap
    // numbers add zeroes the high byte of each word.
    const __m256i pick01 = _mm256_setr_epi8(0, -1, 0, -1, 0, -1, 0, -1, 4, -1, 4, -1, 4, -1, 4, -1,
                                            0, -1, 0, -1, 0, -1, 0, -1, 4, -1, 4, -1, 4, -1, 4, -1);
    const __m256i pick23 =
        _mm256_setr_epi8(8, -1, 8, -1, 8, -1, 8, -1, 12, -1, 12, -1, 12, -1, 12, -1, 8, -1, 8, -1,
                         8, -1, 8, -1, 12, -1, 12, -1, 12, -1, 12, -1);
    constexpr int64_t k = 0x8000;
    const __m256i taps = _mm256_set1_epi64x(k | (k + 1) << 16 | (k + 2) << 32 | (k + 3) << 48);
    auto index = [&](int g) {
        return _mm256_add_epi16(
            _mm256_shuffle_epi8(g < 2 ? d0 : d1, (g & 1) ? pick23 : pick01), taps);
    };
    auto tap_block = [&](int g, int t, __m256i win, __m256i idx) {
        return _mm256_madd_epi16(
            _mm256_shuffle_epi8(win, idx),
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c + 16 * g + 64 * t)));
    };
    auto group = [&](int g) {
        const __m256i idx = index(g), win = window(g, 0);
        __m256i acc = tap_block(g, 0, win, idx);
        for (int t = 1; t < Blocks; t++)
            acc = _mm256_add_epi32(acc, tap_block(g, t, window(g, t), idx));
        return acc;
    };
    if constexpr (Blocks == 1) {
        const __m256i w0 = window(0, 0), w1 = window(2, 0);
        a0 = tap_block(0, 0, w0, index(0));
        a1 = tap_block(1, 0, w0, index(1));
        a2 = tap_block(2, 0, w1, index(2));
        a3 = tap_block(3, 0, w1, index(3));
    } else {
        a0 = group(0);
        a1 = group(1);
        a2 = group(2);
        a3 = group(3);
    }
    return true;
}

// Whether the shared windows hold the taps of the block of sixteen outputs
// at p.
template <int Blocks>
bool shared_fits(const int32_t *p)
{
    __m256i a0, a1, a2, a3;
    return shared_windows<Blocks, kCheck>(nullptr, p, nullptr, a0, a1, a2, a3);
}

// marks: per block, whether shared_fits holds (null: checked here).
template <int Blocks>
void hscale_8to15_avx2(int16_t *dst, int w, const uint8_t *src, const int16_t *filter,
                       const int32_t *pos, int n, const uint8_t *marks)
{
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // The one window of sixteen outputs can only hold their taps when
    // they spread over fewer source samples than outputs (scaling up);
    // scaling down, the attempt is skipped.
    const bool up = w > 0 && pos[w - 1] - pos[0] < w;
    // Sixteen taps would read four windows per group, as many loads as the
    // wide reads, and were slower than them (measured).
    constexpr int kShared = Blocks >= 1 && Blocks <= 3 ? Blocks : 0;
    constexpr int kS = kShared ? kShared : 1;
    int i = 0;
    for (; i + 16 <= w; i += 16) {
        const int16_t *c = filter + int64_t(i) * n;
        const int32_t *p = pos + i;
        // Source rows come from memory once per picture: a hint 2 KiB
        // ahead (no fault past the picture) keeps the loads below from
        // waiting on them.
        _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(src) +
                                                    uintptr_t(p[0]) + 2048),
                     _MM_HINT_T0);
        __m256i a0, a1, a2, a3;
        // Coefficient rows 4g .. 4g + 3 meet the positions of outputs
        // 4g .. 4g + 3, stored at the entries the block order gives them.
        if (Blocks == 1 && up && window4(src, p, c, a0, a1, a2, a3)) {
            // done by the one window
        } else if (kShared && (marks ? marks[i / 16] != 0 : shared_fits<kS>(p))) {
            shared_windows<kS, kSums>(src, p, c, a0, a1, a2, a3);
        } else if (Blocks >= 3 && all_at_least(p, 16 - 4 * Blocks)) {
            // Wide loads pay from twelve taps on; with fewer, four_rows'
            // shorter loads and byte shuffles are faster.
            constexpr int kWide = Blocks >= 3 ? Blocks : 3;
            a0 = four_rows_wide<kWide>(src, p[0], p[1], p[4], p[5], c, 64);
            a1 = four_rows_wide<kWide>(src, p[2], p[3], p[6], p[7], c + 16, 64);
            a2 = four_rows_wide<kWide>(src, p[8], p[9], p[12], p[13], c + 32, 64);
            a3 = four_rows_wide<kWide>(src, p[10], p[11], p[14], p[15], c + 48, 64);
        } else {
            a0 = four_rows<Blocks>(src, p[0], p[1], p[4], p[5], c, 64, n);
            a1 = four_rows<Blocks>(src, p[2], p[3], p[6], p[7], c + 16, 64, n);
            a2 = four_rows<Blocks>(src, p[8], p[9], p[12], p[13], c + 32, 64, n);
            a3 = four_rows<Blocks>(src, p[10], p[11], p[14], p[15], c + 48, 64, n);
        }
        // Sums of outputs 0 1 4 5 | 2 3 6 7 and 8 9 12 13 | 10 11 14 15.
        const __m256i s01 = _mm256_srai_epi32(_mm256_hadd_epi32(a0, a1), 7);
        const __m256i s23 = _mm256_srai_epi32(_mm256_hadd_epi32(a2, a3), 7);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i),
                            _mm256_permutevar8x32_epi32(_mm256_packs_epi32(s01, s23), order));
    }
    // Groups of four rows after the blocks (positions in natural order).
    for (; i < w; i += 4) {
        const int32_t *p = pos + i;
        const __m256i a =
            four_rows<Blocks>(src, p[0], p[1], p[2], p[3], filter + int64_t(i) * n, 16, n);
        const __m128i s = _mm_srai_epi32(
            _mm_hadd_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)), 7);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + i), _mm_packs_epi32(s, s));
    }
    _mm256_zeroupper();
}

// The marks of the bank whose positions are pos, where c holds them.
const uint8_t *marks_of(const PXScaler *c, const int32_t *pos)
{
    if (!c)
        return nullptr;
    if (pos == c->hfilter_luma_pos)
        return c->hscale_shared_luma;
    if (pos == c->hfilter_chroma_pos)
        return c->hscale_shared_chroma;
    return nullptr;
}

}  // namespace

void pxs_hscale_8to15_shared_blocks_avx2(uint8_t *flags, const int32_t *pos, int w, int n)
{
    for (int i = 0; i + 16 <= w; i += 16) {
        const int32_t *p = pos + i;
        switch (n) {
        case 4: flags[i / 16] = shared_fits<1>(p); break;
        case 8: flags[i / 16] = shared_fits<2>(p); break;
        case 12: flags[i / 16] = shared_fits<3>(p); break;
        default: flags[i / 16] = 0; break;
        }
    }
    _mm256_zeroupper();
}

void pxs_hscale_8to15_4_avx2(const PXScaler *c, int16_t *dst, int w, const uint8_t *src,
                             const int16_t *filter, const int32_t *pos, int)
{
    hscale_8to15_avx2<1>(dst, w, src, filter, pos, 4, marks_of(c, pos));
}

void pxs_hscale_8to15_X4_avx2(const PXScaler *c, int16_t *dst, int w, const uint8_t *src,
                              const int16_t *filter, const int32_t *pos, int n)
{
    const uint8_t *marks = marks_of(c, pos);
    // The common sizes unrolled; any other multiple of four by a loop.
    switch (n) {
    case 8: hscale_8to15_avx2<2>(dst, w, src, filter, pos, n, marks); break;
    case 12: hscale_8to15_avx2<3>(dst, w, src, filter, pos, n, marks); break;
    case 16: hscale_8to15_avx2<4>(dst, w, src, filter, pos, n, nullptr); break;
    default: hscale_8to15_avx2<0>(dst, w, src, filter, pos, n, nullptr); break;
    }
}
