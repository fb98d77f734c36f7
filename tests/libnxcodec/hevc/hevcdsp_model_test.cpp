// Every slot of the portable HEVC DSP table at depths 8, 9, 10 and 12
// against a per-sample model of the standard's equations written here in
// 64-bit arithmetic, on seeded random input (KORVID_CHECK_SEED replays a run),
// on extremes and on smooth areas. Read-only inputs are sized exactly to
// what a kernel may read and written outputs carry guard bytes, so the same
// runs are the kernels' fuzzing under the sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "libnxcodec/defs.h"
#include "libnxcodec/hevc/hevcdsp.h"
#include "tests/libnxcodec/hevc/hevcdsp_helpers.h"

namespace {

using check_dsp::Rng;

// A family's value needs two partners: a row in kFamilies, which makes its test cases, and a
// branch in run_case, which has no default. With the row but no branch, the case would run nothing
// and still pass.
enum class Kind {
    PcmCopy,
    ResidualAdd,
    ResidualScale,
    ResidualDpcm,
    Dst4x4,
    Idct,
    IdctDc,
    SaoBand,
    SaoEdge,
    SaoEdgeRestore,
    DeblockLuma,
    DeblockChroma,
};

// One slot of the table: its family and its index (block size, width
// class, variant, or h / v / h_ref / v_ref for deblocking).
struct Case {
    Kind kind;
    // Where a family has one function for several block sizes (ResidualScale, ResidualDpcm) this
    // is log2 of the size minus 2. PcmCopy and Dst4x4 ignore it.
    int index;
};

// Depth 8 runs on one-byte samples, the other depths on two-byte samples.
constexpr int kDepths[] = {8, 9, 10, 12};
constexpr Fill kFills[] = {Fill::Uniform, Fill::Extremes, Fill::Smooth};
// Several checks tie special input to a round number (empty blocks, odd limits, wide offsets), so
// a count below 8 would silently drop some of them. The edge restore and deblocking checks run
// three times as many.
constexpr int kRounds = 10;  // random parameter sets per depth and fill

// ------------------------------------------------------------ snapshots

// The values of a rectangle of a plane, to be changed by a model and
// compared with the plane after the kernel ran.
struct Snap {
    // Half-open bounds in block coordinates; they may be negative, as in the deblocking windows
    // that start at -reach.
    int x0, y0, x1, y1;
    std::vector<int64_t> v;
    // Row-major index without a bounds check: in a snapshot of [-4, 4) x [0, 8), sample (-1, 2) is
    // value 2 * 8 + 3 = 19.
    int64_t &operator()(int x, int y) { return v[size_t(y - y0) * (x1 - x0) + (x - x0)]; }
};

Snap snap(GuardedSamples &p, int x0, int y0, int x1, int y1)
{
    Snap s{x0, y0, x1, y1, {}};
    // Row by row, the order in which Snap's operator() looks the values up.
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            s.v.push_back(p.get(x, y));
    return s;
}

// The snapshot comes by value because its operator() is not const. Samples are compared first, so
// a failure names the first wrong sample; the guard bytes are looked at only when the whole
// rectangle agrees.
testing::AssertionResult same(Snap want, GuardedSamples &got)
{
    for (int y = want.y0; y < want.y1; y++)
        for (int x = want.x0; x < want.x1; x++)
            if (want(x, y) != got.get(x, y))
                return testing::AssertionFailure() << "sample x=" << x << " y=" << y << ": model "
                                                   << want(x, y) << ", kernel " << got.get(x, y);
    return got.guards_intact();
}

template <typename T>
testing::AssertionResult same_values(const std::vector<int64_t> &want, const check_dsp::Plane<T> &got)
{
    // The length comes from the model's side, so `want` must not be longer than the plane's data.
    for (size_t i = 0; i < want.size(); i++)
        if (want[i] != int64_t(got.data()[i]))
            return testing::AssertionFailure() << "value " << i << ": model " << want[i] << ", kernel "
                                               << int64_t(got.data()[i]);
    return got.guards_intact();
}

// Coefficients: the full 16-bit range, only its ends, or small values.
int16_t coefficient(Rng &rng, Fill how, int small)
{
    if (how == Fill::Uniform)
        return int16_t(rng.range(-32768, 32767));
    // The two ends drive sums past 16 bits, which is where the kernels' saturation and wrapping
    // show.
    if (how == Fill::Extremes)
        return int16_t(rng.range(0, 1) ? 32767 : -32768);
    return int16_t(rng.range(-small, small));
}

// ------------------------------------------------------------ PCM copy

void check_pcm_copy(const KRHEVCDSPFuncs &t, int depth, int, Rng &rng, Fill how)
{
    for (int round = 0; round < kRounds; round++) {
        // Round 0 takes full-depth samples, which need no scaling, and round 1 single bits, which
        // need the largest shift; later rounds draw any length between.
        const int n = round == 0 ? depth : round == 1 ? 1 : rng.range(1, depth);
        // Rounds 2 and 3 make one dimension zero or negative. The model's loops then do not run,
        // so the kernel must leave both the plane and the reader's position alone.
        int w = rng.range(1, 16), h = rng.range(1, 16);
        if (round == 2)
            w = rng.range(-2, 0);
        if (round == 3)
            h = rng.range(-2, 0);
        // Starting up to seven bits into the first byte makes the samples straddle byte
        // boundaries.
        const int skip = rng.range(0, 7);
        // An empty block adds no bits. For example, skip 3 and a 4x2 block of 5-bit samples give 3
        // + 40 = 43 bits, which round up to 6 bytes.
        const int bits = skip + (w > 0 && h > 0 ? w * h * n : 0);
        const size_t bytes = size_t(bits + 7) / 8;
        // The padding after the payload stays zero and is not counted in `bits`, so the reader is
        // told the exact payload length.
        std::vector<uint8_t> data(bytes + NX_INPUT_BUFFER_PADDING_SIZE, 0);
        for (size_t i = 0; i < bytes; i++)
            data[i] = uint8_t(how == Fill::Extremes ? (rng.range(0, 1) ? 0xFF : 0) : rng.range(0, 255));
        KRBitReader br;
        // For an empty block with skip 0 this sets up a reader over 0 bits, which has to succeed
        // too.
        ASSERT_EQ(kr_br_init(&br, data.data(), bits), 0);
        kr_br_skip(&br, skip);

        // At least one sample each way, so that an empty block still has a plane in which a stray
        // write shows.
        GuardedSamples dst(depth, 0, 0, std::max(w, 1), std::max(h, 1));
        hevc_fill(dst, rng, how, 0, 0, std::max(w, 1), std::max(h, 1));
        Snap want = snap(dst, 0, 0, std::max(w, 1), std::max(h, 1));
        int b = skip;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int64_t v = 0;
                // Most significant bit first: bit 10 is in byte 1, shifted down by 7 - 2 = 5. The
                // position b runs on across samples and rows, with no alignment between them.
                for (int i = 0; i < n; i++, b++)
                    v = 2 * v + ((data[size_t(b) >> 3] >> (7 - (b & 7))) & 1);
                // Short samples are scaled up to the bit depth: the 5-bit value 31 becomes 31 << 3
                // = 248 at depth 8.
                want(x, y) = v << (depth - n);
            }
        t.pcm_copy(dst.origin(), dst.stride(), w, h, &br, n);
        ASSERT_TRUE(same(want, dst)) << w << "x" << h << " n " << n << " from bit " << skip;
        // The kernel must consume exactly w * h * n bits, since whatever follows in the stream is
        // read from this position.
        ASSERT_EQ(int(br.bit_pos), bits);
    }
}

// ------------------------------------------------------------ residuals

void check_residual_add(const KRHEVCDSPFuncs &t, int depth, int index, Rng &rng, Fill how)
{
    const int n = 4 << index;
    for (int round = 0; round < kRounds; round++) {
        GuardedSamples dst(depth, 0, 0, n, n);
        hevc_fill(dst, rng, how, 0, 0, n, n);
        std::vector<int16_t> res(size_t(n) * n);
        // Odd rounds use residuals no larger than the sample range, so that a good share of the
        // sums stays inside it; with full 16-bit residuals nearly every sum would be clipped.
        for (int16_t &r : res)
            r = coefficient(rng, round & 1 ? Fill::Smooth : how, dst.max() + 1);
        Snap want = snap(dst, 0, 0, n, n);
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                want(x, y) = clip_sample(want(x, y) + res[size_t(y) * n + x], dst.max());
        // The residual is packed, n values to a row, while the destination's stride is in bytes.
        t.residual_add[index](dst.origin(), res.data(), dst.stride());
        ASSERT_TRUE(same(want, dst));
    }
}

std::vector<int64_t> values(const check_dsp::Plane<int16_t> &p)
{
    return std::vector<int64_t>(p.data(), p.data() + p.size());
}

void random_block(check_dsp::Plane<int16_t> &p, Rng &rng, Fill how, int small)
{
    for (size_t i = 0; i < p.size(); i++)
        p.data()[i] = coefficient(rng, how, small);
}

// Transform skip: (c << (5 + log2 N) + 2^(bdShift - 1)) >> bdShift with
// bdShift = 20 - depth. Where that grows a value past 16 bits (12 bits,
// N 16 and 32) the kernel saturates.
void check_residual_scale(const KRHEVCDSPFuncs &t, int depth, int index, Rng &rng, Fill how)
{
    const int log2 = index + 2, n = 1 << log2;
    // At depth 8 and N 4 the shifts are 7 and 12: c = 100 gives (12800 + 2048) >> 12 = 3. At depth
    // 12 and N 32 they are 10 and 8, a gain of 4, so c = 10000 becomes 40000 and saturates to
    // 32767.
    const int ts_shift = 5 + log2, bd_shift = 20 - depth;
    for (int round = 0; round < kRounds; round++) {
        check_dsp::Plane<int16_t> blk(n * n);
        random_block(blk, rng, how, 4096);
        std::vector<int64_t> want = values(blk);
        for (int64_t &c : want)
            c = hevc_clip16_model(((c << ts_shift) + (int64_t(1) << (bd_shift - 1))) >> bd_shift);
        t.residual_scale(blk.data(), int16_t(log2));
        ASSERT_TRUE(same_values(want, blk));
    }
}

void check_residual_dpcm(const KRHEVCDSPFuncs &t, int, int index, Rng &rng, Fill how)
{
    const int log2 = index + 2, n = 1 << log2;
    // Zero accumulates along rows and any other value down columns. The negative and extreme
    // values catch a kernel that tests for 1 or for a positive number.
    const int directions[] = {0, 1, 2, -1, INT_MIN, INT_MAX};
    for (int round = 0; round < kRounds; round++) {
        const int dir = directions[round % 6];
        check_dsp::Plane<int16_t> blk(n * n);
        random_block(blk, rng, how, 64);
        // The model sums from this untouched copy, while the kernel accumulates in place.
        const std::vector<int64_t> in = values(blk);
        std::vector<int64_t> want(in.size());
        // Each value plus all before it in its row (or above it in its
        // column), modulo 2^16.
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) {
                int64_t s = 0;
                for (int k = 0; k <= (dir ? y : x); k++)
                    s += dir ? in[size_t(k) * n + x] : in[size_t(y) * n + k];
                // Wraps and does not saturate: 30000 followed by 10000 in a row gives 40000,
                // stored as -25536.
                want[size_t(y) * n + x] = hevc_wrap16(s);
            }
        t.residual_dpcm(blk.data(), int16_t(log2), dir);
        ASSERT_TRUE(same_values(want, blk)) << "direction " << dir;
    }
}

// ------------------------------------------------------------ transforms

// transMatrix of the standard, rebuilt from its cosine pattern: entry
// (k, n) has the sign of cos((2n + 1) k pi / 64) and, for the reduced angle
// of that cosine, the magnitude the standard picks at that angle.
struct TransMatrix {
    // Row is the frequency k, column the output position n.
    int m[32][32];
    TransMatrix()
    {
        // Magnitudes by reduced angle in units of pi / 64: `odd` holds angles 1, 3, 5 up to 31,
        // `two` holds 2, 6, 10 up to 30, `four` holds 4, 12, 20 and 28, and `eight` holds 8 and
        // 24.
        const int odd[16] = {90, 90, 88, 85, 82, 78, 73, 67, 61, 54, 46, 38, 31, 22, 13, 4};
        const int two[8] = {90, 87, 80, 70, 57, 43, 25, 9};
        const int four[4] = {89, 75, 50, 18};
        const int eight[2] = {83, 36};
        for (int k = 0; k < 32; k++)
            for (int n = 0; n < 32; n++) {
                // Used for its sign alone. It is never zero: that would need (2n + 1) k to be an
                // odd multiple of 32, and k stays below 32, so rounding cannot flip the sign.
                const double c = std::cos((2 * n + 1) * k * M_PI / 64);
                // 128 units are a full turn. The two folds bring the angle into 0..32, where the
                // magnitude repeats. For k 3 and n 5 the angle is 33, folded to 31, so the
                // magnitude is odd[15] = 4; the cosine is negative, and the entry is -4.
                int a = ((2 * n + 1) * k) % 128;  // angle in pi / 64
                if (a > 64)
                    a = 128 - a;
                if (a > 32)
                    a = 64 - a;
                // Stays 64 for the angles the branches below leave over: 0, which is row 0, and
                // 16, which is row 16.
                int mag = 64;
                if (a & 1)
                    mag = odd[a / 2];
                else if (a % 4 == 2)
                    mag = two[a / 4];
                else if (a % 8 == 4)
                    mag = four[a / 8];
                else if (a % 16 == 8)
                    mag = eight[a / 16];
                m[k][n] = c < 0 ? -mag : mag;
            }
    }
};

const TransMatrix &trans_matrix()
{
    // Built on the first call and shared by every model after that.
    static const TransMatrix t;
    return t;
}

// Whether input k of an N-point transform takes part under limit L.
bool takes_part(int n, int k, int64_t lim)
{
    // The 4-point transform ignores the limit, and so do the inputs at multiples of 4 in every
    // size, even under a negative limit.
    if (n == 4 || k % 4 == 0)
        return true;
    if (k & 1)
        return k < lim;
    // Inputs 2, 6, 10 and so on are dropped by the 32-point transform alone. With limit 12 it uses
    // odd inputs up to 11 and these up to 10; input 14 is left out.
    return n == 32 ? k + 2 <= lim : true;
}

// An N-point transform uses every (32 / N)th row of the 32-point matrix and its first N columns:
// for N 4, input 1 takes row 8, which starts 83, 36, -36, -83. The 64-bit sum cannot overflow with
// 16-bit inputs.
int64_t transform_sum(int n, const int64_t *u, int out, int64_t lim)
{
    int64_t s = 0;
    for (int k = 0; k < n; k++)
        if (takes_part(n, k, lim))
            s += int64_t(trans_matrix().m[k * (32 / n)][out]) * u[k];
    return s;
}

// Two passes: columns with the running limit (less 4 after every fourth
// column from column 4 on), then rows with col_limit itself.
std::vector<int64_t> model_idct(std::vector<int64_t> c, int n, int depth, int64_t col_limit)
{
    const int shift = 20 - depth;
    // Capped so that it starts at N at most. It is 64 bits wide because a col_limit near INT_MIN,
    // lowered further below, would leave the range of int.
    int64_t lim = std::min<int64_t>(col_limit, n - 4) + 4;
    // Holds one column or row at a time, since c is overwritten while its outputs are computed.
    std::vector<int64_t> u(n);
    for (int x = 0; x < n; x++) {
        for (int k = 0; k < n; k++)
            u[k] = c[size_t(k) * n + x];
        for (int o = 0; o < n; o++)
            c[size_t(o) * n + x] = hevc_clip16_model((transform_sum(n, u.data(), o, lim) + 64) >> 7);
        // Runs after the column is done, so column 4 still has the starting limit. With N 16 and
        // col_limit 9, columns 0 to 4 use 13, 5 to 8 use 9, 9 to 12 use 5 and the rest 1. A limit
        // that starts at N is never lowered.
        if (lim < n && x % 4 == 0 && x != 0)
            lim -= 4;
    }
    // The rows need the finished columns, because the first pass rounds and saturates; swapping
    // the passes would change results.
    for (int y = 0; y < n; y++) {
        for (int k = 0; k < n; k++)
            u[k] = c[size_t(y) * n + k];
        for (int o = 0; o < n; o++)
            c[size_t(y) * n + o] = hevc_clip16_model(
                (transform_sum(n, u.data(), o, col_limit) + (int64_t(1) << (shift - 1))) >> shift);
    }
    return c;
}

// What the decoder passes: x + y + 4 for the last coefficient (x, y),
// capped by max(x, y).
int decoder_col_limit(int x, int y)
{
    // For (5, 2) the sum gives 11 and the cap lowers it to 8; for (11, 11) 26 becomes 24; from a
    // maximum of 12 on the sum is used as it is.
    const int m = std::max(x, y), v = x + y + 4;
    return m < 4 ? std::min(v, 4) : m < 8 ? std::min(v, 8) : m < 12 ? std::min(v, 24) : v;
}

void check_idct(const KRHEVCDSPFuncs &t, int depth, int index, Rng &rng, Fill how)
{
    const int n = 4 << index;
    for (int round = 0; round < kRounds; round++) {
        // A single row of n * n coefficients, with the plane's guard bytes to show a write outside
        // the block.
        check_dsp::Plane<int16_t> blk(n * n);
        int64_t col_limit;
        if (round < 4) {
            // As the decoder calls it: zeros beyond a last position on the
            // diagonal scan's side of it.
            const int lx = rng.range(0, n - 1), ly = rng.range(lx ? 0 : 1, n - 1);
            // The last position is never (0, 0), since ly starts at 1 when lx is 0. The limit can
            // still leave out nonzero input: for N 16 and a last position of (5, 5) it is 8, so
            // the row pass drops column 9, although (9, 1) is inside the filled area. Model and
            // kernel have to agree on that.
            col_limit = decoder_col_limit(lx, ly);
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++)
                    blk.at(y * n + x, 0) = x + y <= lx + ly ? coefficient(rng, how, 300) : 0;
        } else {
            // Limits around the points where the rules change, such as n - 4, at which the running
            // limit reaches N and stops falling, and the ends of int. Rounds 4 to 6 draw from this
            // list, later ones from a plain range.
            const int64_t odd[] = {INT_MIN, INT_MAX, -5, -4, -3, 0, 1, 2, n - 4, n, 100};
            col_limit = round < 7 ? odd[rng.range(0, 10)] : rng.range(-30, 80);
            // Fills the whole block, so that an input wrongly kept or dropped beyond the limit
            // changes the output.
            random_block(blk, rng, how, 600);
            // Odd rounds clear about three values in four.
            if (round & 1)  // sparse
                for (size_t i = 0; i < blk.size(); i++)
                    if (rng.range(0, 3))
                        blk.data()[i] = 0;
        }
        // Must come before the call, which overwrites the coefficients in place.
        const std::vector<int64_t> want = model_idct(values(blk), n, depth, col_limit);
        t.idct[index](blk.data(), int(col_limit));
        ASSERT_TRUE(same_values(want, blk)) << "col_limit " << col_limit;
    }
}

void check_idct_dc(const KRHEVCDSPFuncs &t, int depth, int index, Rng &rng, Fill how)
{
    const int n = 4 << index;
    for (int round = 0; round < kRounds; round++) {
        check_dsp::Plane<int16_t> blk(n * n);
        random_block(blk, rng, Fill::Uniform, 0);  // overwritten, never read
        blk.data()[0] = coefficient(rng, how, 200);
        // The expected block is the full transform of a lone first coefficient, so the short cut
        // is held to the same two rounding steps. At depth 8 a value of 100 becomes (6400 + 64) >>
        // 7 = 50, then (3200 + 2048) >> 12 = 1, in the whole block.
        std::vector<int64_t> dc_only(size_t(n) * n, 0);
        dc_only[0] = blk.data()[0];
        const std::vector<int64_t> want = model_idct(dc_only, n, depth, n);
        t.idct_dc[index](blk.data());
        ASSERT_TRUE(same_values(want, blk)) << "dc " << dc_only[0];
    }
}

// The inverse DST matrix (transform type 1): row = frequency.
constexpr int kDst[4][4] = {{29, 55, 74, 84}, {74, 74, 0, -74}, {84, -29, -74, 55}, {55, -84, 74, -29}};

void check_dst_4x4(const KRHEVCDSPFuncs &t, int depth, int, Rng &rng, Fill how)
{
    const int shift = 20 - depth;
    for (int round = 0; round < kRounds; round++) {
        check_dsp::Plane<int16_t> blk(16);
        random_block(blk, rng, how, 2000);
        std::vector<int64_t> c = values(blk), mid(16), want(16);
        // Columns first, then rows, as in model_idct; `mid` holds the saturated result of the
        // first pass.
        for (int x = 0; x < 4; x++)
            for (int o = 0; o < 4; o++) {
                int64_t s = 0;
                for (int k = 0; k < 4; k++)
                    s += kDst[k][o] * c[4 * k + x];
                mid[4 * o + x] = hevc_clip16_model((s + 64) >> 7);
            }
        for (int y = 0; y < 4; y++)
            for (int o = 0; o < 4; o++) {
                int64_t s = 0;
                for (int k = 0; k < 4; k++)
                    s += kDst[k][o] * mid[4 * y + k];
                // Needs no saturation: the absolute weights of one output add up to 242 at most,
                // and 242 * 32768 >> 8 is 30976 even at depth 12, the smallest shift. The first
                // pass shifts by 7 and could reach 61952, so it is clipped.
                want[4 * y + o] = (s + (int64_t(1) << (shift - 1))) >> shift;
                ASSERT_EQ(want[4 * y + o], hevc_clip16_model(want[4 * y + o]));  // fits unclipped
            }
        t.dst_4x4(blk.data());
        ASSERT_TRUE(same_values(want, blk));
    }
}

// ------------------------------------------------------------ SAO

// Widths of each width class.
int class_width(Rng &rng, int k)
{
    // Inclusive bounds, so that both ends of a class can come up: class 2 takes widths 17 to 32.
    const int lo[5] = {1, 9, 17, 33, 49}, hi[5] = {8, 16, 32, 48, 64};
    return rng.range(lo[k], hi[k]);
}

int sao_height(Rng &rng, int round)
{
    // The full 64 rows come once per depth and fill, in round 0.
    return round == 0 ? 64 : rng.range(1, 12);
}

void random_offsets(int16_t off[5], Rng &rng, int depth, bool wide)
{
    // Ordinary offsets span an eighth of the sample range each way, plus or minus 32 at depth 8.
    // The wide ones use all of int16_t, so that a kernel adding in 16 bits without saturation is
    // caught.
    for (int k = 0; k < 5; k++)
        off[k] = int16_t(wide ? rng.range(-32768, 32767) : rng.range(-(1 << (depth - 3)), 1 << (depth - 3)));
}

void check_sao_band(const KRHEVCDSPFuncs &t, int depth, int index, Rng &rng, Fill how)
{
    for (int round = 0; round < kRounds; round++) {
        const int w = class_width(rng, index), h = sao_height(rng, round);
        // Odd rounds pass the destination as its own source.
        const bool in_place = round & 1;
        int16_t off[5];
        random_offsets(off, rng, depth, round == 2);
        const int pos = rng.range(0, 255);  // only the low five bits count
        GuardedSamples dst(depth, 0, 0, w, h);
        SamplePlane src(depth, 0, 0, w, h, false);
        hevc_fill(dst, rng, how, 0, 0, w, h);
        hevc_fill(src, rng, how, 0, 0, w, h);
        Snap want = snap(dst, 0, 0, w, h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // In place, `want` still holds the old value here, because a band offset depends
                // on nothing but the sample itself.
                const int64_t s = in_place ? want(x, y) : src.get(x, y);
                // The sample range is cut into 32 bands and k counts from the start band, wrapping
                // at 32. At depth 8, sample 100 is in band 12; with position 10, k is 2 and off[3]
                // applies. Band 1 with position 30 wraps to k 3. Entry 0 is not used here.
                const int band = int(s >> (depth - 5)), k = (band - pos) & 31;
                want(x, y) = k < 4 ? clip_sample(s + off[k + 1], dst.max()) : s;
            }
        if (in_place)
            t.sao_band[index](dst.origin(), dst.origin(), dst.stride(), dst.stride(), off, pos, w, h);
        else
            t.sao_band[index](dst.origin(), src.origin(), dst.stride(), src.stride(), off, pos, w, h);
        ASSERT_TRUE(same(want, dst)) << w << "x" << h << " position " << pos << (in_place ? " in place" : "");
    }
}

// The edge-offset work area: rows 192 bytes apart, holding exactly the
// block and its one-sample frame (columns -1..w, rows -1..h).
class EdgeSource {
public:
    // There are h + 2 rows, but the last one ends right after its frame sample instead of filling
    // 192 bytes, so a read past column w in that row leaves the buffer.
    EdgeSource(int depth, int w, int h)
        : bps_(hevc_bps(depth)), max_((1 << depth) - 1), bytes_(size_t(h + 1) * 192 + size_t(w + 2) * bps_)
    {
    }
    int max() const { return max_; }
    // One row and one sample in, so that (-1, -1) falls on byte 0.
    uint8_t *origin() { return bytes_.data() + 192 + bps_; }
    int64_t get(int x, int y) { return hevc_load(origin() + ptrdiff_t(y) * 192 + x * bps_, bps_); }
    void set(int x, int y, int64_t v) { hevc_store(origin() + ptrdiff_t(y) * 192 + x * bps_, bps_, v); }

private:
    int bps_, max_;
    std::vector<uint8_t> bytes_;
};

constexpr int kEdgeNeighbours[4][2][2] = {
    {{-1, 0}, {1, 0}}, {{0, -1}, {0, 1}}, {{-1, -1}, {1, 1}}, {{1, -1}, {-1, 1}}};

void check_sao_edge(const KRHEVCDSPFuncs &t, int depth, int index, Rng &rng, Fill how)
{
    for (int round = 0; round < kRounds; round++) {
        const int w = class_width(rng, index), h = sao_height(rng, round);
        // Goes through all four directions, so the wide offsets of round 5 meet class 1.
        const int cls = round % 4;
        int16_t off[5];
        random_offsets(off, rng, depth, round == 5);
        EdgeSource src(depth, w, h);
        // Fills the frame too, since the samples at the block's edge are compared with it.
        hevc_fill(src, rng, how, -1, -1, w + 1, h + 1);
        GuardedSamples dst(depth, 0, 0, w, h);
        // Unrelated noise, so that a sample the kernel fails to write stands out.
        hevc_fill(dst, rng, Fill::Uniform, 0, 0, w, h);
        Snap want = snap(dst, 0, 0, w, h);
        auto sign = [](int64_t v) { return v > 0 ? 1 : v < 0 ? -1 : 0; };
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const int64_t c = src.get(x, y);
                const int64_t a = src.get(x + kEdgeNeighbours[cls][0][0], y + kEdgeNeighbours[cls][0][1]);
                const int64_t b = src.get(x + kEdgeNeighbours[cls][1][0], y + kEdgeNeighbours[cls][1][1]);
                // From -2 to 2. With c = 10, neighbours 12 and 12 give -2, entry 1; neighbours 10
                // and 12 give -1, entry 2.
                const int s = sign(c - a) + sign(c - b);
                // local minimum, one side equal and one greater, no edge,
                // one equal and one smaller, local maximum
                const int entry = s == -2 ? 1 : s == -1 ? 2 : s == 0 ? 0 : s == 1 ? 3 : 4;
                // Entry 0 is added to samples without an edge as well; random_offsets seldom
                // leaves it zero, so the kernel cannot skip them.
                want(x, y) = clip_sample(c + off[entry], dst.max());
            }
        // No source stride is passed: the 192-byte row distance is part of this slot's contract,
        // and EdgeSource is laid out to match.
        t.sao_edge[index](dst.origin(), src.origin(), dst.stride(), off, cls, w, h);
        ASSERT_TRUE(same(want, dst)) << w << "x" << h << " class " << cls;
    }
}

// Which samples the restore rewrites, per sample, in the order it runs:
// border samples (source plus offset entry 0) in the outer column on a
// picture border (classes 0, 2, 3) and the outer row (classes 1, 2, 3),
// rows leaving out the columns already done; then copies (variant 1) of
// the outer columns and rows towards flagged CTBs, leaving out the border
// rows and columns and the corner samples whose diagonal CTB is not
// flagged; then the flagged corners.
struct RestoreFlags {
    int cls, w, h;
    // Left, top, right and bottom picture borders, in the order of pic_edge.
    bool l, t, r, b;
    // Left then right, top then bottom, and the corners clockwise from the top left. Nonzero means
    // flagged.
    const uint8_t *lr, *tb, *diag;
};

bool restore_border(const RestoreFlags &f, int x, int y)
{
    // The columns left to the row runs. The range decides which run owns a corner, not the answer:
    // any x it leaves out is one for which `col` is already true.
    const int x0 = f.cls != 1 && f.l, x1 = f.w - 1 - (f.cls != 1 && f.r);
    const bool col = f.cls != 1 && ((x == 0 && f.l) || (x == f.w - 1 && f.r));
    const bool row = f.cls != 0 && ((y == 0 && f.t) || (y == f.h - 1 && f.b)) && x >= x0 && x <= x1;
    return col || row;
}

bool restore_copy(const RestoreFlags &f, int x, int y)
{
    const int c = f.cls;
    // The span that the border runs leave over: with a top border in class 2, copies towards the
    // left start at row 1.
    const int x0 = c != 1 && f.l, x1 = f.w - 1 - (c != 1 && f.r);
    const int y0 = c != 0 && f.t, y1 = f.h - 1 - (c != 0 && f.b);
    // Each is 1 where a column or row run must stop one sample short, because that corner is
    // compared with the diagonal CTB and not with the one beside it. The border tests avoid
    // trimming twice: with a top border, y0 is 1 already.
    const int ktl = c == 2 && !f.diag[0] && !f.l && !f.t, ktr = c == 3 && !f.diag[1] && !f.t && !f.r;
    const int kbr = c == 2 && !f.diag[2] && !f.r && !f.b, kbl = c == 3 && !f.diag[3] && !f.l && !f.b;
    bool copy = false;
    if (c != 1) {
        copy = copy || (f.lr[0] && x == 0 && y >= y0 + ktl && y <= y1 - kbl);
        copy = copy || (f.lr[1] && x == x1 && y >= y0 + ktr && y <= y1 - kbr);
    }
    if (c != 0) {
        copy = copy || (f.tb[0] && y == 0 && x >= x0 + ktl && x <= x1 - ktr);
        copy = copy || (f.tb[1] && y == y1 && x >= x0 + kbl && x <= x1 - kbr);
    }
    // The corner samples spared above are copied here when their own diagonal CTB is flagged.
    copy = copy || (c == 2 && f.diag[0] && x == 0 && y == 0);
    copy = copy || (c == 3 && f.diag[1] && x == x1 && y == 0);
    copy = copy || (c == 2 && f.diag[2] && x == x1 && y == y1);
    copy = copy || (c == 3 && f.diag[3] && x == 0 && y == y1);
    return copy;
}

// What the runs mean on blocks of two or more samples each way: a sample
// takes the border value when one of its compared neighbours lies outside
// the picture, else its source value when one lies in a flagged CTB.
int restore_meaning(const RestoreFlags &f, int x, int y)
{
    // Derived from the compared neighbours alone, independently of the runs, so that it can check
    // restore_border and restore_copy.
    bool border = false, copy = false;
    for (const auto &d : kEdgeNeighbours[f.cls]) {
        const int nx = x + d[0], ny = y + d[1];
        border = border || (nx < 0 && f.l) || (nx >= f.w && f.r) || (ny < 0 && f.t) || (ny >= f.h && f.b);
        // Places the neighbour on a 3x3 grid of CTBs whose centre, this block, is never flagged.
        // In class 2, sample (0, 0) looks at (-1, -1) and finds diag[0], while (0, 3) looks at
        // (-1, 2) and finds lr[0].
        const int rx = nx < 0 ? 0 : nx >= f.w ? 2 : 1, ry = ny < 0 ? 0 : ny >= f.h ? 2 : 1;
        const uint8_t across[3][3] = {{f.diag[0], f.tb[0], f.diag[1]}, {f.lr[0], 0, f.lr[1]}, {f.diag[3], f.tb[1], f.diag[2]}};
        copy = copy || across[ry][rx];
    }
    // A picture border wins over a flagged CTB when the two neighbours disagree.
    return border ? 1 : copy ? 2 : 0;
}

void check_sao_edge_restore(const KRHEVCDSPFuncs &t, int depth, int variant, Rng &rng, Fill how)
{
    const uint8_t none[4] = {};
    for (int round = 0; round < 3 * kRounds; round++) {
        // Rounds 0 and 1 force a block one sample wide in class 0 and one sample high in class 1,
        // where both compared neighbours of a sample lie outside the block.
        const int w = round == 0 ? 1 : rng.range(1, 64), h = round == 1 ? 1 : rng.range(1, 64);
        const int c_idx = rng.range(0, 2), cls = round % 4;
        KRHEVCSAOParams sao{};
        for (int c = 0; c < 3; c++) {
            // The other components get random classes and offsets too, so that using the wrong
            // component's entry shows.
            sao.sao_eo_class[c] = rng.range(0, 3);
            for (int16_t &o : sao.sao_offset_val[c])
                o = int16_t(rng.range(-50, 50));
        }
        sao.sao_eo_class[c_idx] = cls;
        // Two rounds in three use 0, which makes the border samples plain copies; the rest reach
        // the full sample range, so that clipping is exercised.
        const int o = sao.sao_offset_val[c_idx][0] = int16_t(round % 3 ? 0 : rng.range(-(1 << depth), 1 << depth));
        int32_t pic_edge[4];
        // Any nonzero value counts as a border, not just 1.
        for (int32_t &e : pic_edge)
            e = rng.range(0, 2) ? 0 : rng.range(1, 1000);
        const bool l = pic_edge[0], tp = pic_edge[1], r = pic_edge[2], b = pic_edge[3];
        // Flags never point at a picture border (a corner only when both
        // sides beside it lie inside); variant 0 ignores them.
        const bool v1 = variant == 1;
        auto flag = [&](bool allowed) { return uint8_t(allowed && rng.range(0, 2) == 0 ? rng.range(1, 255) : 0); };
        const uint8_t lr[2] = {flag(!v1 || !l), flag(!v1 || !r)};
        const uint8_t tb[2] = {flag(!v1 || !tp), flag(!v1 || !b)};
        const uint8_t diag[4] = {flag(!v1 || (!l && !tp)), flag(!v1 || (!tp && !r)), flag(!v1 || (!r && !b)),
                                 flag(!v1 || (!l && !b))};
        // Variant 0 still receives the random flags in the call, but the model sees zeros, so a
        // kernel that acts on them fails.
        const RestoreFlags f{cls, w, h, l, tp, r, b, v1 ? lr : none, v1 ? tb : none, v1 ? diag : none};

        SamplePlane src(depth, 0, 0, w + rng.range(0, 4), h, false);  // varied source strides
        hevc_fill(src, rng, how, 0, 0, w, h);
        GuardedSamples dst(depth, 0, 0, w, h);
        hevc_fill(dst, rng, Fill::Uniform, 0, 0, w, h);
        Snap want = snap(dst, 0, 0, w, h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const bool copy = restore_copy(f, x, y), border = restore_border(f, x, y);
                // Copies run after the border samples and overwrite them. Both can apply when the
                // block is one sample wide: in class 0 with a picture border on the left and a
                // flagged CTB on the right, the source value is what remains. A sample with
                // neither keeps its noise.
                if (copy) {
                    want(x, y) = src.get(x, y);
                } else if (border) {
                    want(x, y) = clip_sample(src.get(x, y) + o, dst.max());
                }
                if (w > 1 && h > 1) {
                    // Checks the model itself, by comparing the runs with the meaning of the
                    // restore.
                    ASSERT_EQ(copy ? 2 : border ? 1 : 0, restore_meaning(f, x, y)) << "x " << x << " y " << y;
                }
            }
        t.sao_edge_restore[variant](dst.origin(), src.origin(), dst.stride(), src.stride(), &sao, pic_edge, w, h,
                                    c_idx, lr, tb, diag);
        ASSERT_TRUE(same(want, dst)) << w << "x" << h << " class " << cls << " picture edges " << l << tp << r << b
                                     << " lr " << !!lr[0] << !!lr[1] << " tb " << !!tb[0] << !!tb[1] << " diag "
                                     << !!diag[0] << !!diag[1] << !!diag[2] << !!diag[3];
    }
}

// ------------------------------------------------------------ deblocking

// An 8-line edge piece with `reach` samples on each side: line i is row i
// of a vertical edge or column i of a horizontal one.
struct EdgeWindow {
    bool vertical;
    // The samples a filter may touch on a side, 4 for luma and 2 for chroma; beyond them lie guard
    // bytes.
    int reach;
    GuardedSamples plane;
    EdgeWindow(int depth, bool v, int r)
        : vertical(v), reach(r), plane(v ? GuardedSamples(depth, -r, 0, r, 8) : GuardedSamples(depth, 0, -r, 8, r))
    {
    }
    // Sample k of line i: p_(-1-k) for k < 0, q_k for k >= 0.
    int px(int i, int k) const { return vertical ? k : i; }
    int py(int i, int k) const { return vertical ? i : k; }
    Snap snap_all() { return vertical ? snap(plane, -reach, 0, reach, 8) : snap(plane, 0, -reach, 8, reach); }
    // Smooth sides with a step between them, so that the filters run; a
    // step given (nonzero) on flat sides puts the decisions on their
    // thresholds.
    void fill(Rng &rng, Fill how, int step = 0)
    {
        // A given step needs exactly flat sides, as noise would move the decisions off their
        // thresholds.
        const int max = plane.max(), noise = step ? 0 : 2;
        // Keeps both sides in range without clipping, which would shrink the step: at depth 8 a
        // step of 50 allows bases 0 to 205, and one of -20 allows 20 to 255.
        const int base = step ? rng.range(std::max(0, -step), std::min(max, max - step)) : rng.range(0, max);
        if (!step)
            step = rng.range(-(max + 1) / 16, (max + 1) / 16);
        // The step matters for the smooth fill alone; the other two draw each sample on its own.
        for (int i = 0; i < 8; i++)
            for (int k = -reach; k < reach; k++)
                plane.set(px(i, k), py(i, k),
                          how == Fill::Smooth ? clip_sample(base + (k >= 0 ? step : 0) + rng.range(-noise, noise), max)
                                              : hevc_sample(rng, how, max, base));
    }
};

uint8_t skip_byte(Rng &rng)
{
    // Zero comes up four times in seven, so most pieces are filtered on at least one side; 2 and
    // 255 check that any nonzero byte means skip.
    const uint8_t v[] = {0, 0, 0, 0, 1, 2, 255};
    return v[rng.range(0, 6)];
}

void model_luma(Snap &s, const EdgeWindow &e, int depth, int beta8, const int32_t tc8[2], const uint8_t sp[2],
                const uint8_t sq[2])
{
    // beta and tC arrive on the 8-bit scale and are raised to the depth, by 16 at 12 bits.
    const int64_t scale = int64_t(1) << (depth - 8), max = (int64_t(1) << depth) - 1;
    const int64_t beta = beta8 * scale;
    auto abs64 = [](int64_t a) { return a < 0 ? -a : a; };
    auto clip3 = [](int64_t lo, int64_t hi, int64_t a) { return a < lo ? lo : a > hi ? hi : a; };
    // Two segments of four lines, each with its own tC, skip flags and decisions. The second reads
    // the snapshot after the first has changed it, which is harmless as they share no line.
    for (int seg = 0; seg < 2; seg++) {
        const int64_t tc = tc8[seg] * scale;
        int64_t p[8][4], q[8][4];
        for (int i = 0; i < 8; i++)
            for (int k = 0; k < 4; k++) {
                p[i][k] = s(e.px(i, -1 - k), e.py(i, -1 - k));
                q[i][k] = s(e.px(i, k), e.py(i, k));
            }
        // The decisions are taken on the first and last line of the segment and hold for all four.
        const int first = 4 * seg, last = first + 3;
        auto dp = [&](int i) { return abs64(p[i][2] - 2 * p[i][1] + p[i][0]); };
        auto dq = [&](int i) { return abs64(q[i][2] - 2 * q[i][1] + q[i][0]); };
        // The segment is too uneven to filter. With beta 0 this holds for any input, since the sum
        // cannot be negative.
        if (dp(first) + dq(first) + dp(last) + dq(last) >= beta)
            continue;
        // With beta 64 and tC 2 at depth 8, a line needs 2 * (dp + dq) below 16, end-to-end
        // differences below 8 and a step below 5.
        auto strong = [&](int i) {
            return 2 * (dp(i) + dq(i)) < (beta >> 2) && abs64(p[i][3] - p[i][0]) + abs64(q[i][0] - q[i][3]) < (beta >> 3) &&
                   abs64(p[i][0] - q[i][0]) < ((5 * tc + 1) >> 1);
        };
        const bool is_strong = strong(first) && strong(last);
        // Limit for also changing the second sample of a side: beta 64 gives 96 >> 3 = 12.
        const int64_t side = (beta + (beta >> 1)) >> 3;
        const bool p2 = dp(first) + dp(last) < side, q2 = dq(first) + dq(last) < side;
        for (int i = first; i <= last; i++) {
            // Start as the unfiltered values, so that a sample the chosen filter does not change
            // is written back as it was.
            int64_t np[3] = {p[i][0], p[i][1], p[i][2]}, nq[3] = {q[i][0], q[i][1], q[i][2]};
            const int64_t P0 = p[i][0], P1 = p[i][1], P2 = p[i][2], P3 = p[i][3];
            const int64_t Q0 = q[i][0], Q1 = q[i][1], Q2 = q[i][2], Q3 = q[i][3];
            if (is_strong) {
                // No clip to the sample range is needed: each result lies between the old sample
                // and a weighted mean of samples, both of which are in range.
                const int64_t c = 2 * tc;
                np[0] = clip3(P0 - c, P0 + c, (P2 + 2 * P1 + 2 * P0 + 2 * Q0 + Q1 + 4) >> 3);
                np[1] = clip3(P1 - c, P1 + c, (P2 + P1 + P0 + Q0 + 2) >> 2);
                np[2] = clip3(P2 - c, P2 + c, (2 * P3 + 3 * P2 + P1 + P0 + Q0 + 4) >> 3);
                nq[0] = clip3(Q0 - c, Q0 + c, (P1 + 2 * P0 + 2 * Q0 + 2 * Q1 + Q2 + 4) >> 3);
                nq[1] = clip3(Q1 - c, Q1 + c, (P0 + Q0 + Q1 + Q2 + 2) >> 2);
                nq[2] = clip3(Q2 - c, Q2 + c, (P0 + Q0 + Q1 + 3 * Q2 + 2 * Q3 + 4) >> 3);
            } else {
                // Flat sides of 100 and 110 give (90 - 30 + 8) >> 4 = 4. With tC 2 that is below
                // 20, so the line is filtered; d is clipped to 2, and the samples become 102 and
                // 108.
                int64_t d = (9 * (Q0 - P0) - 3 * (Q1 - P1) + 8) >> 4;
                // A step this large is taken as picture content and the line stays as it is. With
                // tC 0 this is so for every line.
                if (abs64(d) >= 10 * tc)
                    continue;
                d = clip3(-tc, tc, d);
                np[0] = clip_sample(P0 + d, int(max));
                nq[0] = clip_sample(Q0 - d, int(max));
                // The second sample moves by half of tC at most, so by 1 when tC is 3.
                if (p2)
                    np[1] = clip_sample(P1 + clip3(-(tc >> 1), tc >> 1, (((P2 + P0 + 1) >> 1) - P1 + d) >> 1), int(max));
                if (q2)
                    nq[1] = clip_sample(Q1 + clip3(-(tc >> 1), tc >> 1, (((Q2 + Q0 + 1) >> 1) - Q1 - d) >> 1), int(max));
            }
            for (int k = 0; k < 3; k++) {
                // A skip flag holds back the write alone; the other side is still filtered with
                // this side's samples as input.
                if (!sp[seg])
                    s(e.px(i, -1 - k), e.py(i, -1 - k)) = np[k];
                if (!sq[seg])
                    s(e.px(i, k), e.py(i, k)) = nq[k];
            }
        }
    }
}

void model_chroma(Snap &s, const EdgeWindow &e, int depth, const int32_t tc8[2], const uint8_t sp[2],
                  const uint8_t sq[2])
{
    const int max = (1 << depth) - 1;
    for (int i = 0; i < 8; i++) {
        const int64_t tc = int64_t(tc8[i / 4]) << (depth - 8);
        // Zero or negative tC turns the segment off. It must be tested before the clamp, which
        // needs its lower bound not above the upper.
        if (tc <= 0)
            continue;
        const int64_t p1 = s(e.px(i, -2), e.py(i, -2)), p0 = s(e.px(i, -1), e.py(i, -1));
        const int64_t q0 = s(e.px(i, 0), e.py(i, 0)), q1 = s(e.px(i, 1), e.py(i, 1));
        // Sides of 100 and 108 give (32 - 8 + 4) >> 3 = 3, clamped to 2 when tC is 2. Just the
        // sample next to the edge changes on each side, and there is no decision on beta.
        const int64_t d = std::clamp(((q0 - p0) * 4 + p1 - q1 + 4) >> 3, -tc, tc);
        if (!sp[i / 4])
            s(e.px(i, -1), e.py(i, -1)) = clip_sample(p0 + d, max);
        if (!sq[i / 4])
            s(e.px(i, 0), e.py(i, 0)) = clip_sample(q0 - d, max);
    }
}

void check_deblock(const KRHEVCDSPFuncs &t, int depth, int index, Rng &rng, Fill how, bool luma)
{
    // Follows the order of the function arrays below: h, v, h_ref, v_ref. Reordering them would
    // run a filter across the wrong direction.
    const bool vertical = index & 1;
    for (int round = 0; round < 3 * kRounds; round++) {
        EdgeWindow e(depth, vertical, luma ? 4 : 2);
        // Round 0 turns luma filtering off altogether.
        const int beta = round == 0 ? 0 : rng.range(0, 64);
        int32_t tc[2] = {rng.range(luma ? 0 : -3, 24), rng.range(luma ? 0 : -3, 24)};
        // Some rounds step from p0 to q0 at the strong filter's bound
        // (5 tC + 1) >> 1, or where the normal filter's delta meets 10 tC.
        int step = 0;
        if (round % 3 == 2) {
            const int tcs = tc[round & 1] << (depth - 8);
            // With tC 2 at depth 8 the bound is 5, so the step is 5, which the strong filter
            // refuses, or 4, which it accepts if the other conditions hold.
            step = ((5 * tcs + 1) >> 1) - rng.range(0, 1);
        } else if (round % 3 == 1 && luma) {
            // Kept small so that the step below fits the sample range: tC 3 at depth 8 already
            // needs about 80.
            tc[round & 1] = rng.range(1, 3);
            const int tcs = tc[round & 1] << (depth - 8);
            // On flat sides the delta is (6 step + 8) >> 4; the + 5 rounds the division up. For a
            // scaled tC of 1 this gives 26, where the delta reaches 10, while 25 gives 9, so the
            // spread of one covers both outcomes.
            step = (160 * tcs - 8 + 5) / 6 + rng.range(-1, 1);  // (6 step + 8) >> 4 = 10 tC
        }
        // A step of zero or less, as a small or negative tC can give, falls back to the random
        // step of fill. The sign is drawn so that either side can be the brighter one.
        e.fill(rng, how, step > 0 ? (rng.range(0, 1) ? step : -step) : 0);
        const uint8_t sp[2] = {skip_byte(rng), skip_byte(rng)}, sq[2] = {skip_byte(rng), skip_byte(rng)};
        Snap want = e.snap_all();
        if (luma) {
            model_luma(want, e, depth, beta, tc, sp, sq);
            // The _ref slots are held to the same model as the plain ones, skip flags included.
            const KRHEVCDeblockLumaFunc f[4] = {t.deblock_luma_h, t.deblock_luma_v, t.deblock_luma_h_ref,
                                                t.deblock_luma_v_ref};
            f[index](e.plane.origin(), e.plane.stride(), beta, tc, sp, sq);
        } else {
            model_chroma(want, e, depth, tc, sp, sq);
            const KRHEVCDeblockChromaFunc f[4] = {t.deblock_chroma_h, t.deblock_chroma_v, t.deblock_chroma_h_ref,
                                                  t.deblock_chroma_v_ref};
            f[index](e.plane.origin(), e.plane.stride(), tc, sp, sq);
        }
        ASSERT_TRUE(same(want, e.plane)) << "beta " << beta << " tc " << tc[0] << "," << tc[1] << " skip_p "
                                         << int(sp[0]) << "," << int(sp[1]) << " skip_q " << int(sq[0]) << ","
                                         << int(sq[1]);
    }
}

// ------------------------------------------------------------ the table

void run_case(const Case &c, const KRHEVCDSPFuncs &t, int depth, Rng &rng, Fill how)
{
    switch (c.kind) {
    case Kind::PcmCopy: return check_pcm_copy(t, depth, c.index, rng, how);
    case Kind::ResidualAdd: return check_residual_add(t, depth, c.index, rng, how);
    case Kind::ResidualScale: return check_residual_scale(t, depth, c.index, rng, how);
    case Kind::ResidualDpcm: return check_residual_dpcm(t, depth, c.index, rng, how);
    case Kind::Dst4x4: return check_dst_4x4(t, depth, c.index, rng, how);
    case Kind::Idct: return check_idct(t, depth, c.index, rng, how);
    case Kind::IdctDc: return check_idct_dc(t, depth, c.index, rng, how);
    case Kind::SaoBand: return check_sao_band(t, depth, c.index, rng, how);
    case Kind::SaoEdge: return check_sao_edge(t, depth, c.index, rng, how);
    case Kind::SaoEdgeRestore: return check_sao_edge_restore(t, depth, c.index, rng, how);
    case Kind::DeblockLuma: return check_deblock(t, depth, c.index, rng, how, true);
    case Kind::DeblockChroma: return check_deblock(t, depth, c.index, rng, how, false);
    }
}

// (family, number of slots, name)
struct Family {
    Kind kind;
    // How many cases to make, which can exceed the number of table members.
    int slots;
    // Becomes part of the test name, so it may hold only letters, digits and underscores.
    const char *name;
};

constexpr Family kFamilies[] = {
    {Kind::PcmCopy, 1, "pcm_copy"},
    {Kind::ResidualAdd, 4, "residual_add"},
    {Kind::ResidualScale, 4, "residual_scale_log2size"},  // one slot, per block size
    {Kind::ResidualDpcm, 4, "residual_dpcm_log2size"},
    {Kind::Dst4x4, 1, "dst_4x4"},
    {Kind::Idct, 4, "idct"},
    {Kind::IdctDc, 4, "idct_dc"},
    {Kind::SaoBand, 5, "sao_band"},
    {Kind::SaoEdge, 5, "sao_edge"},
    {Kind::SaoEdgeRestore, 2, "sao_edge_restore"},
    {Kind::DeblockLuma, 4, "deblock_luma_h_v_href_vref"},
    {Kind::DeblockChroma, 4, "deblock_chroma_h_v_href_vref"},
};

std::vector<Case> all_cases()
{
    std::vector<Case> cases;
    for (const Family &f : kFamilies)
        for (int i = 0; i < f.slots; i++)
            cases.push_back({f.kind, i});
    return cases;
}

std::string case_name(const testing::TestParamInfo<Case> &info)
{
    // The index is appended when a family has several cases, as in idct_3; GoogleTest needs the
    // names to be unique.
    for (const Family &f : kFamilies)
        if (f.kind == info.param.kind)
            return std::string(f.name) + (f.slots > 1 ? "_" + std::to_string(info.param.index) : "");
    return "unknown";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// The index 0 is a filler that case_name does not read.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << case_name(testing::TestParamInfo<Case>(c, 0));
}

class HEVCDSPModel : public testing::TestWithParam<Case> {};

TEST_P(HEVCDSPModel, EqualsTheModel)
{
    // One generator runs through all depths and fills, so an added or removed draw changes every
    // later input of the case.
    Rng rng;
    for (int depth : kDepths) {
        SCOPED_TRACE(testing::Message() << "depth " << depth);
        // The portable members: the model covers their whole contract (odd
        // column limits, skip bytes, negative tc, any offset), beyond what
        // the decoder passes and the x86 members serve; those are checked
        // against the portable ones.
        const KRHEVCDSPFuncs t = hevc_portable_table(depth);
        for (Fill how : kFills) {
            SCOPED_TRACE(testing::Message() << "fill " << int(how));
            run_case(GetParam(), t, depth, rng, how);
            // A failed ASSERT in a check returns from that function alone; without this the
            // remaining fills and depths would still run.
            if (HasFatalFailure())
                return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, HEVCDSPModel, testing::ValuesIn(all_cases()), case_name);

// The matrix the models use is the standard's: its first odd rows as
// printed there, and rows orthogonal up to the integer approximation.
TEST(HEVCDSPModel, TransformMatrixIsTheStandards)
{
    const TransMatrix &t = trans_matrix();
    // Written out separately from the tables in TransMatrix, so that the angle folding and the
    // signs are checked and not just copied.
    const int row1[16] = {90, 90, 88, 85, 82, 78, 73, 67, 61, 54, 46, 38, 31, 22, 13, 4};
    const int row2[16] = {90, 87, 80, 70, 57, 43, 25, 9, -9, -25, -43, -57, -70, -80, -87, -90};
    const int row3[16] = {90, 82, 67, 46, 22, -4, -31, -54, -73, -85, -90, -88, -78, -61, -38, -13};
    const int row8[8] = {83, 36, -36, -83, -83, -36, 36, 83};
    for (int n = 0; n < 16; n++) {
        EXPECT_EQ(t.m[1][n], row1[n]) << n;
        EXPECT_EQ(t.m[2][n], row2[n]) << n;
        EXPECT_EQ(t.m[3][n], row3[n]) << n;
        // Row 8 repeats every 8 columns, because 8 more columns add 128 units to its angle, a full
        // turn.
        EXPECT_EQ(t.m[8][n], row8[n % 8]) << n;
        EXPECT_EQ(t.m[0][n], 64);
    }
    for (int a = 0; a < 32; a++)
        for (int b = 0; b < 32; b++) {
            int64_t dot = 0;
            for (int n = 0; n < 32; n++)
                dot += int64_t(t.m[a][n]) * t.m[b][n];
            // A row's product with itself hides wrong signs, and the products between rows reveal
            // them: flipping one entry of an odd row moves its product with row 0 from 0 to at
            // least 2 * 64 * 4 = 512, above the bound of 400.
            if (a == b)
                EXPECT_NEAR(double(dot), 32 * 64 * 64, 32 * 64 * 64 * 0.01) << a;
            else
                EXPECT_LT(std::abs(dot), 400) << a << "," << b;
        }
}

} // namespace
