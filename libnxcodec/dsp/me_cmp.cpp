// Block comparison table set-up, metric selection and the portable metrics.
#include "libnxcodec/dsp/me_cmp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/dsp/simple_idct.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

namespace {

// Callers pass small differences: at most 255 in size for plain samples and 510 for vertical
// differences, whose square is 260100.
inline int sq(int v)
{
    return v * v;
}

// The context is unused, so it may be null. For a 16x16 block the sum is at most 256 * 255 =
// 65280.
template <int W>
int sad(KRMPVEncContext *, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int h)
{
    int sum = 0;
    for (int y = 0; y < h; y++, a += stride, b += stride)
        for (int x = 0; x < W; x++)
            sum += std::abs(a[x] - b[x]);
    return sum;
}

// Position: 1 horizontal, 2 vertical, 3 diagonal half sample of block 2.
template <int W, int Pos>
int sad_hpel(KRMPVEncContext *, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int h)
{
    int sum = 0;
    for (int y = 0; y < h; y++, a += stride, b += stride) {
        // Read only for positions 2 and 3, which need h + 1 rows of b. Positions 1 and 3 need one
        // extra column.
        const uint8_t *n = b + stride;
        for (int x = 0; x < W; x++) {
            int p;
            if (Pos == 1)
                p = (b[x] + b[x + 1] + 1) >> 1;
            else if (Pos == 2)
                p = (b[x] + n[x] + 1) >> 1;
            else
                p = (b[x] + b[x + 1] + n[x] + n[x + 1] + 2) >> 2;
            // The interpolation rounds to nearest with halves up: neighbours 10 and 11 give 11, so
            // a sample of 9 in a costs 2.
            sum += std::abs(a[x] - p);
        }
    }
    return sum;
}

// A 16x16 block scores at most 256 * 65025 = 16646400, well inside int.
template <int W>
int sse(KRMPVEncContext *, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int h)
{
    int sum = 0;
    for (int y = 0; y < h; y++, a += stride, b += stride)
        for (int x = 0; x < W; x++)
            sum += sq(a[x] - b[x]);
    return sum;
}

// Vertical differences of d = a - b (or of a alone with Intra); Square
// picks squares over absolute values.
template <int W, bool Intra, bool Square>
int vertical(KRMPVEncContext *, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int h)
{
    int sum = 0;
    // Starts at row 1 because each row is compared with the one above it; h = 1 therefore scores
    // 0.
    for (int y = 1; y < h; y++) {
        const uint8_t *a0 = a + (y - 1) * stride, *a1 = a + y * stride;
        const uint8_t *b0 = b + (y - 1) * stride, *b1 = b + y * stride;
        for (int x = 0; x < W; x++) {
            // A constant offset between the blocks cancels out: a rising from 10 to 20 over b
            // rising from 7 to 17 gives 3 - 3 = 0. The Intra form sees only a and gives 10; it
            // never reads the samples of b.
            const int v = Intra ? a1[x] - a0[x] : (a1[x] - b1[x]) - (a0[x] - b0[x]);
            sum += Square ? sq(v) : std::abs(v);
        }
    }
    return sum;
}

// Adds a penalty for a change in texture to the plain squared error, so a smoothed match can score
// worse than a noisier one with the same error.
template <int W>
int nsse(KRMPVEncContext *c, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int h)
{
    int score1 = 0, score2 = 0;
    for (int y = 0; y < h; y++) {
        const uint8_t *ar = a + y * stride, *br = b + y * stride;
        for (int x = 0; x < W; x++)
            score1 += sq(ar[x] - br[x]);
        // Each 2x2 neighbourhood needs the row below and the column to the right, hence h - 1 rows
        // and W - 1 columns. The terms are signed, so extra detail in one place can offset lost
        // detail elsewhere; the absolute value is taken only on the block total.
        if (y + 1 < h)
            for (int x = 0; x < W - 1; x++)
                score2 += std::abs(ar[x] - ar[x + 1] - ar[x + stride] + ar[x + stride + 1]) -
                          std::abs(br[x] - br[x + 1] - br[x + stride] + br[x + stride + 1]);
    }
    // A null context is accepted and gives weight 8. A texture difference of 10 then adds 80 to
    // the score.
    const int weight = c ? c->c.avctx->nssew : 8;
    return score1 + std::abs(score2) * weight;
}

// Median of three: for 3, 9, 5 the inner terms are 3 and min(9, 5) = 5, and the larger is 5.
int mid3(int a, int b, int c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Scores how badly the difference a - b is predicted from its neighbours. A difference of 3 over
// the whole block costs 3 in total, paid once at the top left sample.
template <int W>
int msad(KRMPVEncContext *, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int h)
{
    int sum = 0;
    for (int y = 0; y < h; y++) {
        const uint8_t *ar = a + y * stride, *br = b + y * stride;
        auto d = [&](int dy, int x) { return ar[dy * stride + x] - br[dy * stride + x]; };
        // Row 0 is predicted from the left alone, because d(-1, x) would read above the block.
        if (y == 0) {
            sum += std::abs(d(0, 0));
            for (int x = 1; x < W; x++)
                sum += std::abs(d(0, x) - d(0, x - 1));
            continue;
        }
        // Column 0 has no left neighbour, so it is predicted from the sample above.
        sum += std::abs(d(0, 0) - d(-1, 0));
        for (int x = 1; x < W; x++) {
            // Median prediction from left, top and the gradient left + top - tl. With 4, 6 and 5
            // the gradient is 5 and so is the median; an actual difference of 7 then costs 2.
            const int left = d(0, x - 1), top = d(-1, x), tl = d(-1, x - 1);
            sum += std::abs(d(0, x) - mid3(left, top, left + top - tl));
        }
    }
    return sum;
}

// Unnormalised 8-point Walsh-Hadamard of the rows then the columns of t.
void hadamard8x8(int t[64])
{
    for (int pass = 0; pass < 2; pass++) {
        const int step = pass ? 8 : 1, line = pass ? 1 : 8;
        for (int l = 0; l < 8; l++) {
            int *v = t + l * line;
            for (int half = 1; half < 8; half <<= 1)
                for (int i = 0; i < 8; i++)
                    if (!(i & half)) {
                        // Both inputs are saved first because the two writes replace them. With
                        // half = 1, 2, 4 the three stages combine all eight values, so a block of
                        // ones ends with 64 in t[0] and zeros elsewhere.
                        const int p = v[i * step], q = v[(i + half) * step];
                        v[i * step] = p + q;
                        v[(i + half) * step] = p - q;
                    }
        }
    }
}

// Covers exactly 8 rows and ignores the height argument; wide16 builds the larger sizes from it.
template <bool Intra>
int satd8x8(KRMPVEncContext *, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int)
{
    int t[64];
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            t[8 * y + x] = Intra ? a[y * stride + x] : b[y * stride + x] - a[y * stride + x];
    hadamard8x8(t);
    int sum = 0;
    for (int v : t)
        sum += std::abs(v);
    // t[0] is the sum of all 64 samples. Intra drops it so that average brightness costs nothing
    // and a flat block scores 0.
    return Intra ? sum - std::abs(t[0]) : sum;
}

// The 64 differences through the encoder's forward DCT.
void dct_of_difference(KRMPVEncContext *s, int16_t *block, const uint8_t *a, const uint8_t *b,
                       ptrdiff_t stride)
{
    // Dereferences the encoder context, so unlike the plain pixel metrics this path cannot take a
    // null one. kr_set_cmp turns down the metrics built on it when there is no encoder.
    s->pdsp.diff_block_unaligned(block, a, b, stride);
    s->fdsp.fdct_8x8(block);
}

int dct8x8(KRMPVEncContext *s, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int)
{
    alignas(32) int16_t block[64];
    dct_of_difference(s, block, a, b, stride);
    return s->sum_abs_dctelem(block);
}

// Scores the single largest coefficient. Under wide16 the maxima of the 8x8 blocks are added
// together, so 40 and 10 side by side give 50.
int dctmax8x8(KRMPVEncContext *s, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int)
{
    alignas(32) int16_t block[64];
    dct_of_difference(s, block, a, b, stride);
    int best = 0;
    for (int v : block)
        best = std::max(best, std::abs(v));
    return best;
}

// Measures the loss from quantising: the difference is quantised, dequantised, inverse transformed
// and compared with its saved copy. It writes encoder state on the way, leaving mb_intra at 0 and
// block_last_index[0] set for this block.
int psnr8x8(KRMPVEncContext *s, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int)
{
    alignas(32) int16_t block[64], copy[64];
    s->c.mb_intra = 0;
    s->pdsp.diff_block_unaligned(block, a, b, stride);
    // The later steps work in place on block, so the reference must be saved before quantising.
    std::memcpy(copy, block, sizeof(block));
    int overflow;
    s->c.block_last_index[0] = s->dct_quantize(s, block, 0, s->c.qscale, &overflow);
    s->c.dct_unquantize_inter(&s->c, block, 0, s->c.qscale);
    kr_simple_idct_8(block);
    int sum = 0;
    for (int i = 0; i < 64; i++)
        sum += sq(block[i] - copy[i]);
    return sum;
}

int length_of(const uint8_t *table, int run, int level, int esc)
{
    level += 64;
    // After the offset, only levels from -64 to 63 fit the 128 columns; the mask catches both too
    // large and negative values. Run 2 with level -3 reads entry 2 * 128 + 61 = 317, and level 64
    // returns esc.
    if (!table || (level & ~127))
        return esc;
    return table[run * 128 + level];
}

// Quantises the difference block and counts its bits with the encoder's
// code-length tables (an absent table counts as the escape length).
int count_bits(KRMPVEncContext *s, int16_t *block, int *last_out)
{
    int overflow;
    // The last index is stored in the context as well as returned through last_out. On return
    // block holds the quantised coefficients, which rd8x8 goes on to dequantise.
    const int last = s->c.block_last_index[0] = s->dct_quantize(s, block, 0, s->c.qscale, &overflow);
    *last_out = last;
    int start, bits;
    const uint8_t *length, *last_length;
    // An intra block's first coefficient is priced from its own table, so the run and level scan
    // starts at 1. An inter block prices everything from position 0.
    if (s->c.mb_intra) {
        start = 1;
        length = s->intra_ac_vlc_length;
        last_length = s->intra_ac_vlc_last_length;
        bits = s->luma_dc_vlc_length ? s->luma_dc_vlc_length[block[0] + 256] : s->ac_esc_length;
    } else {
        start = 0;
        length = s->inter_ac_vlc_length;
        last_length = s->inter_ac_vlc_last_length;
        bits = 0;
    }
    // Skipped when no coefficient lies at or after start; an inter block then costs 0 bits.
    if (last >= start) {
        const uint8_t *scan = s->c.intra_scantable.permutated;
        int run = 0;
        // Stops short of last, because the final coefficient is priced from a separate table. For
        // inter levels 5, 0, 0, -1 with last = 3, the loop prices run 0 with level 5, and the line
        // after it prices run 2 with level -1.
        for (int i = start; i < last; i++) {
            const int level = block[scan[i]];
            if (level) {
                bits += length_of(length, run, level, s->ac_esc_length);
                run = 0;
            } else {
                run++;
            }
        }
        bits += length_of(last_length, run, block[scan[last]], s->ac_esc_length);
    }
    return bits;
}

// Rate only: the distortion caused by quantising is not counted, unlike in rd8x8.
int bit8x8(KRMPVEncContext *s, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int)
{
    alignas(32) int16_t block[64];
    s->pdsp.diff_block_unaligned(block, a, b, stride);
    int last;
    return count_bits(s, block, &last);
}

int rd8x8(KRMPVEncContext *s, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int)
{
    alignas(32) int16_t block[64];
    alignas(16) uint8_t src[2][64];
    // Works on packed copies with a stride of 8. The reconstruction is added onto src[1], so the
    // caller's b stays untouched.
    for (int y = 0; y < 8; y++) {
        std::memcpy(src[0] + 8 * y, a + y * stride, 8);
        std::memcpy(src[1] + 8 * y, b + y * stride, 8);
    }
    s->pdsp.diff_block(block, src[0], src[1], 8);
    int last;
    const int bits = count_bits(s, block, &last);
    // A negative last means there is nothing to dequantise.
    if (last >= 0) {
        if (s->c.mb_intra)
            s->c.dct_unquantize_intra(&s->c, block, 0, s->c.qscale);
        else
            s->c.dct_unquantize_inter(&s->c, block, 0, s->c.qscale);
    }
    // The table's add transform may be null, in which case the 8-bit simple transform takes its
    // place.
    if (s->c.idsp.transform_add) {
        s->c.idsp.transform_add(src[1], 8, block);
    } else {
        kr_simple_idct_add_8(src[1], 8, block);
    }
    // Compares the reconstruction with the samples of a, so the distortion is measured on clamped
    // pixels rather than on coefficients.
    const int distortion = s->sse_cmp[1](nullptr, src[1], src[0], 8, 8);
    const int q = s->c.qscale;
    // Each bit costs about 0.85 * q * q (109 / 128), and the 64 rounds to nearest. For 20 bits at
    // q = 4 this is (20 * 16 * 109 + 64) >> 7 = 273.
    return distortion + (int)(((unsigned)bits * q * q * 109 + 64) >> 7);
}

// A 16-wide transform metric: the 8x8 scores at columns 0 and 8, and the
// two blocks below when h is 16.
template <KRCmpFunc F>
int wide16(KRMPVEncContext *s, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int h)
{
    // F is called with height 8 whatever h is. Any h other than 16 scores just the top two blocks.
    int score = F(s, a, b, stride, 8) + F(s, a + 8, b + 8, stride, 8);
    if (h == 16) {
        a += 8 * stride;
        b += 8 * stride;
        score += F(s, a, b, stride, 8) + F(s, a + 8, b + 8, stride, 8);
    }
    return score;
}

} // namespace

int kr_cmp_sad_16(KRMPVEncContext *c, const uint8_t *blk1, const uint8_t *blk2, ptrdiff_t stride,
                  int h)
{
    return sad<16>(c, blk1, blk2, stride, h);
}

// Gives callers a valid function to call when comparison is switched off, so every candidate ties
// at 0.
int kr_cmp_zero(KRMPVEncContext *, const uint8_t *, const uint8_t *, ptrdiff_t, int)
{
    return 0;
}

int kr_sum_abs_coeffs(const int16_t *block)
{
    int sum = 0;
    for (int i = 0; i < 64; i++)
        sum += std::abs(block[i]);
    return sum;
}

// Index 0 is 16 wide, 1 is 8 wide and sse[2] is 4 wide; indices 4 and 5 hold the intra forms of 0
// and 1, which look only at the first block.
void kr_me_cmp_setup(KRMECmpFuncs *c, NXCodecContext *avctx)
{
    // Clears the table first, so a slot without a metric is null rather than stale.
    std::memset(c, 0, sizeof(*c));
    c->sum_abs_coeffs = kr_sum_abs_coeffs;

    // Full-sample SAD doubles as position 0 of the half-sample table.
    c->sad[0] = c->sad_hpel[0][0] = kr_cmp_sad_16;
    c->sad[1] = c->sad_hpel[1][0] = sad<8>;
    c->sse[0] = sse<16>;
    c->sse[1] = sse<8>;
    c->sse[2] = sse<4>;
    c->satd[0] = wide16<satd8x8<false>>;
    c->satd[1] = satd8x8<false>;
    c->satd[4] = wide16<satd8x8<true>>;
    c->satd[5] = satd8x8<true>;
    c->dct[0] = wide16<dct8x8>;
    c->dct[1] = dct8x8;
    c->psnr[0] = wide16<psnr8x8>;
    c->psnr[1] = psnr8x8;
    c->bit[0] = wide16<bit8x8>;
    c->bit[1] = bit8x8;
    c->rd[0] = wide16<rd8x8>;
    c->rd[1] = rd8x8;
    c->vsad[0] = vertical<16, false, false>;
    c->vsad[1] = vertical<8, false, false>;
    c->vsad[4] = vertical<16, true, false>;
    c->vsad[5] = vertical<8, true, false>;
    c->vsse[0] = vertical<16, false, true>;
    c->vsse[1] = vertical<8, false, true>;
    c->vsse[4] = vertical<16, true, true>;
    c->vsse[5] = vertical<8, true, true>;
    c->nsse[0] = nsse<16>;
    c->nsse[1] = nsse<8>;
    c->dctmax[0] = wide16<dctmax8x8>;
    c->dctmax[1] = dctmax8x8;
    c->sad_hpel[0][1] = sad_hpel<16, 1>;
    c->sad_hpel[0][2] = sad_hpel<16, 2>;
    c->sad_hpel[0][3] = sad_hpel<16, 3>;
    c->sad_hpel[1][1] = sad_hpel<8, 1>;
    c->sad_hpel[1][2] = sad_hpel<8, 2>;
    c->sad_hpel[1][3] = sad_hpel<8, 3>;
    c->msad[0] = msad<16>;
    c->msad[1] = msad<8>;

    // Runs last so that its kernels replace portable ones and the rest remain in place.
    kr_me_cmp_setup_x86(c, avctx);
}

// Copies one metric's row into cmp, which must have room for six entries. Only the low byte of
// type selects the metric; higher bits are ignored.
int kr_set_cmp(const KRMECmpFuncs *c, KRCmpFunc *cmp, int type, int mpvenc)
{
    const int code = type & 0xFF;
    if (code == KR_CMP_ZERO) {
        for (int i = 0; i < 6; i++)
            cmp[i] = kr_cmp_zero;
        return 0;
    }
    const KRCmpFunc *row = nullptr;
    bool needs_encoder = false;
    switch (code) {
    case KR_CMP_SAD: row = c->sad; break;
    case KR_CMP_SSE: row = c->sse; break;
    case KR_CMP_SATD: row = c->satd; break;
    case KR_CMP_DCT: row = c->dct; needs_encoder = true; break;
    case KR_CMP_PSNR: row = c->psnr; needs_encoder = true; break;
    case KR_CMP_BIT: row = c->bit; needs_encoder = true; break;
    case KR_CMP_RD: row = c->rd; needs_encoder = true; break;
    case KR_CMP_VSAD: row = c->vsad; break;
    case KR_CMP_VSSE: row = c->vsse; break;
    case KR_CMP_NSSE: row = c->nsse; break;
    case KR_CMP_DCTMAX: row = c->dctmax; needs_encoder = true; break;
    case KR_CMP_MEDIAN_SAD: row = c->msad; break;
    default: break;
    }
    // Unknown codes and metrics that dereference the encoder context without one are refused
    // before cmp is touched, so a failed call leaves the earlier selection intact.
    if (!row || (needs_encoder && !mpvenc)) {
        nx_log(nullptr, NX_LOG_ERROR, "invalid cmp function selection\n");
        return NXERROR(EINVAL);
    }
    // Null slots are copied too, so a size or intra form that a metric lacks stays null in cmp.
    std::memcpy(cmp, row, 6 * sizeof(*cmp));
    return 0;
}
