// Error concealment of damaged pictures: status bookkeeping per slice, and
// at the end of a picture the repair of every damaged macroblock (guessed
// motion through the decoder's redraw callback, guessed DC values painted
// in, edges between damaged and intact blocks smoothed).
#include "libnxcodec/h264/error_resilience.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libnxcodec/h264/mvpred.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/thread.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/utils.h"

namespace {

// State bits of a macroblock in guess_mv, where 0 means damaged and not yet listed. They are
// separate bits so that the states of four neighbours can be OR-ed and tested at once. Each value
// above kMvListed means the macroblock has a settled vector, so "state > 1" is the test for a
// usable neighbour; a new state must keep that order.
constexpr int kMvFrozen = 8;
constexpr int kMvChanged = 4;
constexpr int kMvUnchanged = 2;
constexpr int kMvListed = 1;
// Reference index of a list a macroblock does not use.
constexpr int kNoRef = -1;

// Not the complement of is_inter: a type with neither kind of bit set fails both tests. Callers
// choose between is_intra and !is_inter with that third case in mind.
inline bool is_intra(uint32_t t) { return t & KR_MB_INTRA_MASK; }
inline bool is_inter(uint32_t t) { return t & KR_MB_PARTITIONS; }

// Slice threads lower the counter at the same time, so it is reached through an atomic view of the
// plain int in the context.
inline std::atomic_ref<int> error_count(KRERContext *s) { return std::atomic_ref<int>(s->error_count); }

// Also false for a view that kr_er_frame_end has reset, which is how a reference of a different
// shape drops out of every later choice.
inline bool has_data(const KRERPictureView &p) { return p.f && p.f->data[0]; }

// The list-0 motion of an 8x8 block (b8: its reference index entry, four
// a macroblock; v: the index of its vector). The decoder stores vectors only
// for the lists a block uses; an intra macroblock, or a block predicted
// from list 1 alone, keeps whatever its buffer held before, which depends
// on how earlier pictures (and frame threads) reused it. Those read as no
// motion: the zero vector, no reference.
struct ListMotion {
    int x, y, ref;
};
ListMotion list0_motion(const KRERPictureView &p, int mb_xy, int b8, int v)
{
    // When the picture carries no type table, the reference index alone decides whether the block
    // has motion.
    if (p.mb_type && is_intra(p.mb_type[mb_xy]))
        return {0, 0, kNoRef};
    const int ref = p.ref_index[0][b8];
    if (ref < 0)
        return {0, 0, kNoRef};
    return {p.motion_val[0][v][0], p.motion_val[0][v][1], ref};
}

// Samples are bytes up to 8 bits and 16-bit words above; byte pointers and
// byte strides come in and each sample-touching step converts them once.
template <typename Pixel>
inline Pixel *at(uint8_t *p)
{
    return reinterpret_cast<Pixel *>(p);
}
template <typename Pixel>
inline const Pixel *at(const uint8_t *p)
{
    return reinterpret_cast<const Pixel *>(p);
}

// Calls f.template operator()<Pixel>() with the picture's sample type.
template <typename F>
inline decltype(auto) with_pixel(const KRERContext *s, F &&f)
{
    // Both instantiations of f must return the same type, because the result type of this function
    // is deduced from both branches.
    if (s->pixel_shift)
        return f.template operator()<uint16_t>();
    return f.template operator()<uint8_t>();
}

// Byte offset of macroblock (mb_x, mb_y) in plane p.
inline ptrdiff_t mb_offset(const KRERContext *s, const int *ls, int p, int mb_x, int mb_y)
{
    // Plane 0 is luma; for the others the chroma shifts shrink the block. For macroblock column 3
    // in 16-bit samples with halved chroma width, the horizontal part is 3 * 8 << 1 = 48 bytes.
    // The vertical part needs no pixel_shift, since strides are already in bytes.
    const int w = p ? 16 >> s->chroma_x_shift : 16;
    const int h = p ? 16 >> s->chroma_y_shift : 16;
    return (static_cast<ptrdiff_t>(mb_x) * w << s->pixel_shift) +
           static_cast<ptrdiff_t>(mb_y) * h * ls[p];
}

// Vector step and stride of the motion planes: one vector per 4x4 block.
constexpr int kMotStep = 4;
// Built from mb_width, while the per-macroblock tables use mb_stride, so a vector index can't be
// computed from mb_xy. Macroblock (2, 1) in a picture 10 macroblocks wide has its first vector at
// (2 + 1 * 40) * 4 = 168, which is vector row 4, column 8.
inline int mot_stride(const KRERContext *s) { return 4 * s->mb_width; }

void wait_rows(const KRERPictureView &p, int row)
{
    // A picture without a progress object has nothing to wait for and is read at once.
    if (p.tf && p.tf->progress)
        kr_thread_await_progress(p.tf, row, 0);
}

// The sample value of a DC value: 8 x the mean, scaled down by dc_shift.
inline int dc_sample(const KRERContext *s, int dc)
{
    // The clamp comes first because a guessed or filtered DC can lie outside the range of a
    // sample. With 8-bit samples, dc 800 gives 800 >> 3 = 100 and anything above 2040 ends at 255.
    return (std::clamp(dc, 0, (8 * s->sample_max) >> s->dc_shift) << s->dc_shift) >> 3;
}

template <typename Pixel>
void fill_block(uint8_t *dst, int ls, int w, int h, int v)
{
    for (int y = 0; y < h; y++)
        std::fill_n(at<Pixel>(dst + static_cast<ptrdiff_t>(y) * ls), w, static_cast<Pixel>(v));
}

// Paints a damaged intra macroblock with its guessed DC values: each luma
// 8x8 block its own, each chroma block one per plane.
void put_dc(KRERContext *s, int mb_x, int mb_y)
{
    NXFrame *f = s->cur_pic.f;
    const int *ls = f->linesize;
    with_pixel(s, [&]<typename Pixel>() {
        uint8_t *dest_y = f->data[0] + mb_offset(s, ls, 0, mb_x, mb_y);
        // Block i counts 0 and 1 across the top, 2 and 3 across the bottom. The DC plane has two
        // entries per macroblock in each direction, hence mb_x * 2 and mb_y * 2 with b8_stride.
        for (int i = 0; i < 4; i++) {
            const int dc =
                s->dc_values[0][mb_x * 2 + (i & 1) + (mb_y * 2 + (i >> 1)) * s->b8_stride];
            fill_block<Pixel>(dest_y + ((i & 1) * 8 * sizeof(Pixel)) + (i >> 1) * 8 * ls[0], ls[0],
                              8, 8, dc_sample(s, dc));
        }
        // Without a third plane there is no chroma to paint.
        if (!f->data[2])
            return;
        const int cw = 16 >> s->chroma_x_shift, ch = 16 >> s->chroma_y_shift;
        for (int p = 1; p < 3; p++)
            fill_block<Pixel>(f->data[p] + mb_offset(s, ls, p, mb_x, mb_y), ls[p], cw, ch,
                              dc_sample(s, s->dc_values[p][mb_x + mb_y * s->mb_stride]));
    });
}

// Smooths the luma DC plane: a 1-8-1 high-boost in both directions.
void filter_dc_plane(int16_t *data, int w, int h, int stride)
{
    // Multiplying by 10923 and shifting right by 16 divides by 6, the sum of the weights 8 - 1 -
    // 1, so a flat area keeps its level: 8 * 100 - 200 = 600, and 600 * 10923 + 32768 >> 16 is 100
    // again. The clamp keeps the product within an int.
    auto filt = [](int prev, int cur, int next) {
        const int dc = 8 * cur - prev - next;
        return static_cast<int16_t>(
            (std::clamp(dc, INT_MIN / 10923, INT_MAX / 10923 - 32768) * 10923 + 32768) >> 16);
    };
    // The outermost rows and columns are left alone because they lack a neighbour on one side. The
    // plane is filtered in place, so prev carries the value a block had before this pass overwrote
    // it; reading it back from data would feed filtered values into the next block.
    for (int y = 1; y < h - 1; y++) {
        int prev = data[y * stride];
        for (int x = 1; x < w - 1; x++) {
            const int cur = data[x + y * stride];
            data[x + y * stride] = filt(prev, cur, data[x + 1 + y * stride]);
            prev = cur;
        }
    }
    // The vertical pass works on the output of the horizontal one, again with the value from
    // before its own overwrite in prev.
    for (int x = 1; x < w - 1; x++) {
        int prev = data[x];
        for (int y = 1; y < h - 1; y++) {
            const int cur = data[x + y * stride];
            data[x + y * stride] = filt(prev, cur, data[x + (y + 1) * stride]);
            prev = cur;
        }
    }
}

// DC values of damaged intra blocks from the nearest intact blocks in the
// four directions, weighted by inverse distance.
void guess_dc(KRERContext *s, int16_t *dc, int w, int h, int stride, int is_luma)
{
    // Mid-grey where no intact block is in sight.
    const int grey = (4 * (s->sample_max + 1)) >> s->dc_shift;
    // One entry of four directions per DC position, addressed like dc itself with its stride.
    const size_t n = static_cast<size_t>(stride) * h;
    auto *col = static_cast<int16_t(*)[4]>(nx_malloc_array(n, sizeof(int16_t[4])));
    auto *dist = static_cast<uint32_t(*)[4]>(nx_malloc_array(n, sizeof(uint32_t[4])));
    // Either allocation may have failed, so both pointers are freed. The DC values then stay as
    // measured, and the damaged blocks are painted with those.
    if (!col || !dist) {
        nx_log(s->codec_ctx, NX_LOG_ERROR, "guess_dc() is out of memory\n");
        nx_free(col);
        nx_free(dist);
        return;
    }
    // A block can serve as a source if it isn't intra, because its samples were decoded or redrawn
    // from a reference, or if its DC arrived intact. The shift by is_luma maps the two luma blocks
    // per macroblock and direction onto one status entry.
    auto source = [&](int bx, int by) {
        const int mb = (bx >> is_luma) + (by >> is_luma) * s->mb_stride;
        return !is_intra(s->cur_pic.mb_type[mb]) ||
               !(s->error_status_table[mb] & KR_ER_DC_ERROR);
    };
    // Nearest source along rows (directions 1 rightwards, 0 leftwards) and
    // columns (3 downwards, 2 upwards): its DC and its distance.
    auto sweep = [&](int dir, bool rows, bool backward) {
        const int lines = rows ? h : w;
        const int len = rows ? w : h;
        for (int l = 0; l < lines; l++) {
            // Until the first source turns up, the entries get grey with a distance of 9999, so
            // that direction still takes part but with almost no weight.
            int color = grey, pos = -1;
            for (int i = 0; i < len; i++) {
                const int k = backward ? len - 1 - i : i;
                const int bx = rows ? k : l;
                const int by = rows ? l : k;
                if (source(bx, by)) {
                    color = dc[bx + by * stride];
                    pos = k;
                }
                col[bx + by * stride][dir] = static_cast<int16_t>(color);
                dist[bx + by * stride][dir] = pos >= 0 ? std::abs(k - pos) : 9999;
            }
        }
    };
    // All four sweeps finish before any DC value is written. Guesses are therefore drawn from
    // sources alone, and one guess never feeds another.
    sweep(1, true, false);
    sweep(0, true, true);
    sweep(3, false, false);
    sweep(2, false, true);
    for (int by = 0; by < h; by++) {
        for (int bx = 0; bx < w; bx++) {
            const int mb = (bx >> is_luma) + (by >> is_luma) * s->mb_stride;
            if (is_inter(s->cur_pic.mb_type[mb]) || !(s->error_status_table[mb] & KR_ER_DC_ERROR))
                continue;
            int64_t guess = 0, weight_sum = 0;
            for (int j = 0; j < 4; j++) {
                // Fixed-point 1 / distance. The lower bound of 1 matters for a block whose type is
                // neither intra nor inter: it counts as a source at distance 0 and is still
                // guessed below, which would divide by zero. 64-bit sums are needed since one
                // weight alone can reach 2^28.
                const int64_t weight =
                    (int64_t{1} << 28) / std::max<uint32_t>(dist[bx + by * stride][j], 1);
                guess += weight * col[bx + by * stride][j];
                weight_sum += weight;
            }
            // Rounded weighted mean. With DC 800 at distance 1 on the left, 1200 at distance 3 on
            // the right and no source above or below, the weights are close to 3 : 1 and the
            // result is 900; the two grey entries shift it by a few hundredths. With no source at
            // all, the result is grey.
            dc[bx + by * stride] = static_cast<int16_t>((guess + weight_sum / 2) / weight_sum);
        }
    }
    nx_free(col);
    nx_free(dist);
}

// Smooths the edges between horizontally (vertical false) or vertically
// adjacent 8x8 blocks of which at least one is damaged; a macroblock holds
// 1 << sx blocks across and 1 << sy down in this plane.
template <typename Pixel>
void block_filter(KRERContext *s, uint8_t *plane, int byte_stride, int sx, int sy, bool vertical)
{
    const int w = s->mb_width << sx, h = s->mb_height << sy;
    const int max = s->sample_max;
    // From here on strides and offsets count samples, not bytes.
    const ptrdiff_t stride = byte_stride / static_cast<int>(sizeof(Pixel));
    Pixel *dst = at<Pixel>(plane);
    auto clip = [max](int v) { return static_cast<Pixel>(std::clamp(v, 0, max)); };
    // Distance between the vectors of neighbouring 8x8 blocks of this plane. With two blocks per
    // macroblock it is 2 vectors; with one, as in halved chroma, it is the whole macroblock's 4.
    const int mvx_stride = kMotStep >> sx;
    const int mvy_stride = mot_stride(s) * (kMotStep >> sy);
    // The 8x8 block of a macroblock that holds block (x, y) of this plane.
    auto block8 = [&](int mb, int x, int y) {
        // In a plane with one block per macroblock the shift by 1 clears the low bit, so this
        // selects entry 0; with two, the low bits of x and y select one of the four entries.
        return 4 * mb + ((x << (1 - sx)) & 1) + 2 * ((y << (1 - sy)) & 1);
    };
    // The last column, or the last row when vertical, has no partner across the edge.
    const int xe = vertical ? w : w - 1;
    const int ye = vertical ? h - 1 : h;
    // Step across the edge (p) and along it (q).
    const ptrdiff_t p = vertical ? stride : 1;
    const ptrdiff_t q = vertical ? 1 : stride;
    for (int by = 0; by < ye; by++) {
        for (int bx = 0; bx < xe; bx++) {
            const int bx2 = vertical ? bx : bx + 1;
            const int by2 = vertical ? by + 1 : by;
            const int mb1 = (bx >> sx) + (by >> sy) * s->mb_stride;
            const int mb2 = (bx2 >> sx) + (by2 >> sy) * s->mb_stride;
            const int damage1 = s->error_status_table[mb1] & KR_ER_MB_ERROR;
            const int damage2 = s->error_status_table[mb2] & KR_ER_MB_ERROR;
            if (!damage1 && !damage2)
                continue;
            const bool intra1 = is_intra(s->cur_pic.mb_type[mb1]);
            const bool intra2 = is_intra(s->cur_pic.mb_type[mb2]);
            if (!intra1 && !intra2) {
                const ListMotion m1 = list0_motion(s->cur_pic, mb1, block8(mb1, bx, by),
                                                   mvy_stride * by + mvx_stride * bx);
                const ListMotion m2 = list0_motion(s->cur_pic, mb2, block8(mb2, bx2, by2),
                                                   mvy_stride * by2 + mvx_stride * bx2);
                // Two inter blocks with nearly equal vectors were copied from adjoining places in
                // a picture, so the edge between them is taken to be real content and is kept. If
                // either side is intra this test is skipped and the edge is always examined.
                if (std::abs(m1.x - m2.x) + std::abs(m1.y - m2.y) < 2)
                    continue;
            }
            Pixel *base = dst + bx * 8 + by * stride * 8;
            for (int k = 0; k < 8; k++) {
                Pixel *e = base + k * q + 8 * p; // first sample past the edge
                const int a = e[-p] - e[-2 * p];
                const int b = e[0] - e[-p];
                const int c = e[p] - e[0];
                // The step across the edge counts only as far as it exceeds the mean of the steps
                // just inside either block. A gradient that runs evenly through the edge thus
                // gives d = 0 and is left as it is; otherwise d takes the sign of the step.
                int d = std::max(std::abs(b) - ((std::abs(a) + std::abs(c) + 1) >> 1), 0);
                if (b < 0)
                    d = -d;
                if (d == 0)
                    continue;
                // If just one side may change, it has to close most of the gap alone, so the
                // correction is enlarged.
                if (!(damage1 && damage2))
                    d = d * 16 / 9;
                // Only damaged samples are altered, with weights falling away from the edge.
                // Damaged samples of 100 next to intact ones of 118 give d = 18, enlarged to 32,
                // and the four samples become 102, 106, 110 and 114, an even ramp up to 118. At
                // most four samples a side change, so edges of the same direction, 8 samples
                // apart, never touch each other's samples.
                if (damage1) {
                    e[-p] = clip(e[-p] + ((d * 7) >> 4));
                    e[-2 * p] = clip(e[-2 * p] + ((d * 5) >> 4));
                    e[-3 * p] = clip(e[-3 * p] + ((d * 3) >> 4));
                    e[-4 * p] = clip(e[-4 * p] + ((d * 1) >> 4));
                }
                if (damage2) {
                    e[0] = clip(e[0] - ((d * 7) >> 4));
                    e[p] = clip(e[p] - ((d * 5) >> 4));
                    e[2 * p] = clip(e[2 * p] - ((d * 3) >> 4));
                    e[3 * p] = clip(e[3 * p] - ((d * 1) >> 4));
                }
            }
        }
    }
}

// Both directions over every plane.
void deblock_concealed(KRERContext *s)
{
    NXFrame *f = s->cur_pic.f;
    const int planes = f->data[2] ? 3 : 1;
    with_pixel(s, [&]<typename Pixel>() {
        for (bool vertical : {false, true})
            for (int p = 0; p < planes; p++) {
                // Turns the chroma shift into the log2 of the 8x8 blocks per macroblock: halved
                // chroma has one block in that direction, full chroma has two.
                const int sx = p ? 1 - s->chroma_x_shift : 1;
                const int sy = p ? 1 - s->chroma_y_shift : 1;
                block_filter<Pixel>(s, f->data[p], f->linesize[p], sx, sy, vertical);
            }
    });
}

// Discontinuity along the edges of a redrawn 16x16 luma block to the
// neighbours that are set.
int edge_score(const KRERContext *s, const uint8_t *block, bool set_l, bool set_r, bool set_t,
               bool set_b)
{
    return with_pixel(s, [&]<typename Pixel>() {
        const Pixel *src = at<Pixel>(block);
        const ptrdiff_t ls = s->cur_pic.f->linesize[0] / static_cast<int>(sizeof(Pixel));
        int score = 0;
        // Each flag opens a read one sample outside the block on that side, so it may be set only
        // where a neighbour exists in the picture. The score adds up over the set sides and is
        // comparable only between candidates scored with the same flags.
        for (int r = 0; r < 16; r++) {
            if (set_l)
                score += std::abs(src[r * ls - 1] - src[r * ls]);
            if (set_r)
                score += std::abs(src[r * ls + 15] - src[r * ls + 16]);
            if (set_t)
                score += std::abs(src[r - ls] - src[r]);
            if (set_b)
                score += std::abs(src[r + ls * 15] - src[r + ls * 16]);
        }
        return score;
    });
}

// Appends a macroblock unless it already has a state. Since the state is set here and never
// returns to 0 within a picture, a macroblock is listed at most once, so a list never outgrows one
// entry per cell of the scratch buffer.
void add_to_list(int (*list)[2], int *length, uint8_t *state, int mb_x, int mb_y, int mb_xy)
{
    if (state[mb_xy])
        return;
    state[mb_xy] = kMvListed;
    list[*length][0] = mb_x;
    list[*length][1] = mb_y;
    (*length)++;
}

// Has the decoder draw the macroblock from reference ref with the vectors in s->mv, which the
// caller must fill first. Calling it again for the same place replaces the earlier attempt, which
// is what lets guess_mv try out candidates.
void redraw(KRERContext *s, int ref, int dir, int type, int mb_x, int mb_y)
{
    s->decode_mb(s->opaque, ref, dir, type, &s->mv, mb_x, mb_y, 0, 0);
}

// Motion vectors of damaged inter macroblocks of a P picture, grown
// outward from the intact ones: each candidate is drawn and scored by the
// discontinuity along its edges to settled neighbours.
void guess_mv(KRERContext *s)
{
    const int mb_stride = s->mb_stride;
    const int mb_width = s->mb_width;
    int mb_height = s->mb_height;
    const int vstride = mot_stride(s);
    if (has_data(s->last_pic))
        mb_height = std::min(mb_height, (s->last_pic.f->height + 15) >> 4);
    if (has_data(s->next_pic))
        mb_height = std::min(mb_height, (s->next_pic.f->height + 15) >> 4);

    // Carves the scratch buffer into two lists of coordinate pairs and one state byte per cell.
    // This takes 4 ints and 1 byte per cell, exactly what kr_er_init allocates; the two sizes must
    // change together.
    const size_t cells = static_cast<size_t>(mb_stride) * s->mb_height;
    auto *list = reinterpret_cast<int(*)[2]>(s->scratch);
    auto *next_list = list + cells;
    uint8_t *state = reinterpret_cast<uint8_t *>(next_list + cells);

    // Progress counts sample rows: the previous picture is read down to
    // the last row of macroblock row mb_height - 1.
    if (s->last_pic.motion_val[0])
        wait_rows(s->last_pic, 16 * mb_height - 1);

    int num_avail = 0;
    for (int i = 0; i < mb_width * mb_height; i++) {
        const int mb_xy = s->mb_index2xy[i];
        const int error = s->error_status_table[mb_xy];
        int f = 0;
        // Frozen macroblocks are the fixed points the search grows from: intra ones, which have no
        // vector to guess, and those whose motion arrived intact.
        if (is_intra(s->cur_pic.mb_type[mb_xy]) || !(error & KR_ER_MV_ERROR))
            f = kMvFrozen;
        state[mb_xy] = static_cast<uint8_t>(f);
        if (f == kMvFrozen) {
            num_avail++;
        } else {
            // Damaged: start from the previous picture's motion here.
            const int mb_y = mb_xy / mb_stride;
            const int mb_x = mb_xy % mb_stride;
            const int v = (mb_x + mb_y * vstride) * kMotStep;
            const bool last = has_data(s->last_pic) && s->last_pic.motion_val[0] &&
                              s->last_pic.ref_index[0];
            const ListMotion m =
                last ? list0_motion(s->last_pic, mb_xy, 4 * mb_xy, v) : ListMotion{0, 0, kNoRef};
            s->cur_pic.motion_val[0][v][0] = static_cast<int16_t>(m.x);
            s->cur_pic.motion_val[0][v][1] = static_cast<int16_t>(m.y);
            s->cur_pic.ref_index[0][4 * mb_xy] = static_cast<int8_t>(m.ref);
        }
    }

    const int ec = s->codec_ctx->ec;
    // With guessing switched off, or too few fixed points, each damaged macroblock is simply
    // copied from the same place in a reference. At 120 x 68 macroblocks the limit is 60, so at
    // least 61 must be frozen before the search is worth running. The forward reference is
    // preferred, the backward one used only when there is no previous picture.
    if (!(ec & KR_EC_GUESS_MVS) || num_avail <= std::max(mb_width, mb_height) / 2) {
        const int dir = has_data(s->last_pic) ? KR_ER_DIR_FORWARD : KR_ER_DIR_BACKWARD;
        for (int mb_y = 0; mb_y < mb_height; mb_y++)
            for (int mb_x = 0; mb_x < mb_width; mb_x++) {
                const int mb_xy = mb_x + mb_y * mb_stride;
                if (is_intra(s->cur_pic.mb_type[mb_xy]) ||
                    !(s->error_status_table[mb_xy] & KR_ER_MV_ERROR))
                    continue;
                s->mv[0][0][0] = s->mv[0][0][1] = 0;
                redraw(s, 0, dir, KR_ER_MV_16X16, mb_x, mb_y);
            }
        return;
    }

    // Lists the neighbours that lie inside the searched area; the bounds here also keep later
    // state lookups within the cells set up above.
    auto list_neighbours = [&](int (*dst)[2], int *len, int mb_x, int mb_y, int mb_xy) {
        if (mb_x)
            add_to_list(dst, len, state, mb_x - 1, mb_y, mb_xy - 1);
        if (mb_y)
            add_to_list(dst, len, state, mb_x, mb_y - 1, mb_xy - mb_stride);
        if (mb_x + 1 < mb_width)
            add_to_list(dst, len, state, mb_x + 1, mb_y, mb_xy + 1);
        if (mb_y + 1 < mb_height)
            add_to_list(dst, len, state, mb_x, mb_y + 1, mb_xy + mb_stride);
    };

    // The first front is every damaged macroblock that touches a frozen one.
    int length = 0;
    for (int mb_y = 0; mb_y < mb_height; mb_y++)
        for (int mb_x = 0; mb_x < mb_width; mb_x++) {
            const int mb_xy = mb_x + mb_y * mb_stride;
            if (state[mb_xy] == kMvFrozen)
                list_neighbours(list, &length, mb_x, mb_y, mb_xy);
        }

    const int *ls = s->cur_pic.f->linesize;
    // Each round settles the current front and freezes it, then its untouched neighbours form the
    // next front. Every listed macroblock has a frozen neighbour, the one that listed it, and
    // hence at least one candidate vector. The search ends when a front is empty.
    for (;;) {
        bool none_left = true;
        int changed = 1;
        // At least two passes are needed to visit both colours of the checkerboard. Further passes
        // run only while vectors still change, and ten is the ceiling in case they never settle.
        for (int pass = 0; (changed || pass < 2) && pass < 10; pass++) {
            changed = 0;
            for (int li = 0; li < length; li++) {
                const int mb_x = list[li][0];
                const int mb_y = list[li][1];
                const int mb_xy = mb_x + mb_y * mb_stride;
                // Each pass takes one colour of a checkerboard, so the four neighbours of a
                // macroblock stay put while it is being scored. Macroblock (2, 3) has odd parity
                // and is handled in passes 1, 3, 5 and so on.
                if ((mb_x ^ mb_y ^ pass) & 1)
                    continue;
                const bool has_l = mb_x > 0, has_r = mb_x + 1 < mb_width;
                const bool has_t = mb_y > 0, has_b = mb_y + 1 < mb_height;
                int j = 0;
                if (has_l)
                    j |= state[mb_xy - 1];
                if (has_r)
                    j |= state[mb_xy + 1];
                if (has_t)
                    j |= state[mb_xy - mb_stride];
                if (has_b)
                    j |= state[mb_xy + mb_stride];
                // After both colours have had their first visit, another look is worthwhile only
                // if a neighbour's vector changed.
                if (!(j & kMvChanged) && pass > 1)
                    continue;
                none_left = false;

                // A neighbour that is merely listed is left out, both as a source of vectors and
                // in the edge score, because its samples and vector are not settled yet.
                const bool set_l = has_l && state[mb_xy - 1] > 1;
                const bool set_r = has_r && state[mb_xy + 1] > 1;
                const bool set_t = has_t && state[mb_xy - mb_stride] > 1;
                const bool set_b = has_b && state[mb_xy + mb_stride] > 1;
                // Eight entries suffice: four neighbours, their mean and median, the zero vector
                // and the vector the macroblock holds now.
                int pred[8][2];
                int ref[8];
                int count = 0;
                const int v = (mb_x + mb_y * vstride) * kMotStep;
                auto add_pred = [&](int vi, int mb) {
                    const ListMotion m = list0_motion(s->cur_pic, mb, 4 * mb, vi);
                    pred[count][0] = m.x;
                    pred[count][1] = m.y;
                    ref[count] = m.ref;
                    count++;
                };
                if (set_l)
                    add_pred(v - kMotStep, mb_xy - 1);
                if (set_r)
                    add_pred(v + kMotStep, mb_xy + 1);
                if (set_t)
                    add_pred(v - vstride * kMotStep, mb_xy - mb_stride);
                if (set_b)
                    add_pred(v + vstride * kMotStep, mb_xy + mb_stride);
                if (count == 0)
                    continue;

                if (count > 1) {
                    bool same_ref = true;
                    int sum_x = 0, sum_y = 0, sum_r = 0;
                    for (int k = 0; k < count; k++) {
                        sum_x += pred[k][0];
                        sum_y += pred[k][1];
                        sum_r += ref[k];
                        // Vectors into different references span different distances in time, so a
                        // mean or median of them would be meaningless; both are added only if all
                        // the references agree.
                        if (k && ref[k] != ref[k - 1])
                            same_ref = false;
                    }
                    if (same_ref) {
                        pred[count][0] = sum_x / count;
                        pred[count][1] = sum_y / count;
                        ref[count] = sum_r / count;
                        int max_x, max_y, max_r, min_x, min_y, min_r;
                        // Sum minus maximum minus minimum gives the median. Of three values 2, 4
                        // and 12 it leaves 18 - 12 - 2 = 4. With two values the extremes start at
                        // 0, which makes zero the third value: 4 and 10 give 14 - 10 - 0 = 4,
                        // while -4 and 10 give 0.
                        if (count >= 3) {
                            min_x = min_y = min_r = 99999;
                            max_x = max_y = max_r = -99999;
                        } else {
                            min_x = min_y = min_r = max_x = max_y = max_r = 0;
                        }
                        for (int k = 0; k < count; k++) {
                            max_x = std::max(max_x, pred[k][0]);
                            max_y = std::max(max_y, pred[k][1]);
                            max_r = std::max(max_r, ref[k]);
                            min_x = std::min(min_x, pred[k][0]);
                            min_y = std::min(min_y, pred[k][1]);
                            min_r = std::min(min_r, ref[k]);
                        }
                        pred[count + 1][0] = sum_x - max_x - min_x;
                        pred[count + 1][1] = sum_y - max_y - min_y;
                        ref[count + 1] = sum_r - max_r - min_r;
                        // With four values the two middle ones remain and are averaged: 2, 4, 6
                        // and 20 leave 10, hence 5.
                        if (count == 4) {
                            pred[count + 1][0] /= 2;
                            pred[count + 1][1] /= 2;
                            ref[count + 1] /= 2;
                        }
                        count += 2;
                    }
                }
                // The zero vector into reference 0 is always tried. It guarantees one candidate
                // that can be drawn even when every neighbour is intra and so has no reference.
                pred[count][0] = pred[count][1] = 0;
                ref[count] = 0;
                count++;
                // The current vector goes last on purpose, since later entries win ties below.
                const int prev_x = s->cur_pic.motion_val[0][v][0];
                const int prev_y = s->cur_pic.motion_val[0][v][1];
                pred[count][0] = prev_x;
                pred[count][1] = prev_y;
                ref[count] = s->cur_pic.ref_index[0][4 * mb_xy];
                count++;

                int best = 0;
                int best_score = 1 << 30;
                const uint8_t *src = s->cur_pic.f->data[0] + mb_offset(s, ls, 0, mb_x, mb_y);
                for (int k = 0; k < count; k++) {
                    s->cur_pic.motion_val[0][v][0] = static_cast<int16_t>(s->mv[0][0][0] = pred[k][0]);
                    s->cur_pic.motion_val[0][v][1] = static_cast<int16_t>(s->mv[0][0][1] = pred[k][1]);
                    // A candidate without a reference, such as one from an intra neighbour, can't
                    // be drawn and takes no part in the scoring.
                    if (ref[k] < 0)
                        continue;
                    redraw(s, ref[k], KR_ER_DIR_FORWARD, KR_ER_MV_16X16, mb_x, mb_y);
                    const int score = edge_score(s, src, set_l, set_r, set_t, set_b);
                    // On equal scores the later candidate wins, so a macroblock keeps its present
                    // vector unless another is strictly better. Without that, passes could swap
                    // between equally good vectors and never come to rest.
                    if (score <= best_score) {
                        best_score = score;
                        best = k;
                    }
                }
                s->mv[0][0][0] = pred[best][0];
                s->mv[0][0][1] = pred[best][1];
                // The chosen vector is stored for all sixteen 4x4 blocks, as the decoder does for
                // its own motion; block_filter reads other entries than the first.
                for (int y = 0; y < kMotStep; y++)
                    for (int x = 0; x < kMotStep; x++) {
                        s->cur_pic.motion_val[0][v + x + y * vstride][0] =
                            static_cast<int16_t>(s->mv[0][0][0]);
                        s->cur_pic.motion_val[0][v + x + y * vstride][1] =
                            static_cast<int16_t>(s->mv[0][0][1]);
                    }
                // The picture still shows the last candidate tried, so the best one has to be
                // drawn again.
                redraw(s, ref[best], KR_ER_DIR_FORWARD, KR_ER_MV_16X16, mb_x, mb_y);
                // Marking a change makes the neighbours eligible in later passes and keeps the
                // pass loop going.
                if (s->mv[0][0][0] != prev_x || s->mv[0][0][1] != prev_y) {
                    state[mb_xy] = kMvChanged;
                    changed++;
                } else {
                    state[mb_xy] = kMvUnchanged;
                }
            }
        }
        if (none_left)
            return;

        int next_length = 0;
        for (int li = 0; li < length; li++) {
            const int mb_x = list[li][0];
            const int mb_y = list[li][1];
            const int mb_xy = mb_x + mb_y * mb_stride;
            if (state[mb_xy] & (kMvChanged | kMvUnchanged | kMvFrozen)) {
                // Freezing ends the revisits: the macroblock isn't listed again, and its vector
                // now serves the next front.
                state[mb_xy] = kMvFrozen;
                list_neighbours(next_list, &next_length, mb_x, mb_y, mb_xy);
            }
        }
        std::swap(length, next_length);
        std::swap(list, next_list);
    }
}

// Sum of absolute differences of two 16x16 luma blocks.
int sad16(const KRERContext *s, const uint8_t *a, const uint8_t *b, int byte_stride)
{
    // The decoder's comparison function handles byte samples only here; wider samples are summed
    // below, with the byte stride halved to count samples.
    if (!s->pixel_shift)
        return s->block_cmp(nullptr, a, b, byte_stride, 16);
    const ptrdiff_t ls = byte_stride / 2;
    int sum = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            sum += std::abs(at<uint16_t>(a)[x + y * ls] - at<uint16_t>(b)[x + y * ls]);
    return sum;
}

// Decides how macroblocks that lost both type and motion are to be concealed. It samples about 50
// of the intact ones and lets them vote: a positive sum means intra, and a tie means inter.
bool is_intra_more_likely(KRERContext *s)
{
    // With no previous picture there is nothing to predict from.
    if (!has_data(s->last_pic))
        return true;
    if (s->codec_ctx->ec & KR_EC_FAVOR_INTER)
        return false;
    int undamaged = 0;
    for (int i = 0; i < s->mb_num; i++) {
        const int error = s->error_status_table[s->mb_index2xy[i]];
        if (!((error & KR_ER_DC_ERROR) && (error & KR_ER_MV_ERROR)))
            undamaged++;
    }
    // Too few intact macroblocks to judge by, so inter is assumed.
    if (undamaged < 5)
        return false;
    // Sampling step: 8160 undamaged macroblocks give 163, hence about 50 samples. The lower bound
    // of 1 avoids a modulo by zero when fewer than 50 are intact.
    const int skip = std::max(undamaged / 50, 1);
    int likely = 0, j = 0;
    const int *ls = s->cur_pic.f->linesize;
    // The last row is left out because the comparison below reads the previous picture one
    // macroblock row further down.
    for (int mb_y = 0; mb_y < s->mb_height - 1; mb_y++) {
        for (int mb_x = 0; mb_x < s->mb_width; mb_x++) {
            const int mb_xy = mb_x + mb_y * s->mb_stride;
            const int error = s->error_status_table[mb_xy];
            if ((error & KR_ER_DC_ERROR) && (error & KR_ER_MV_ERROR))
                continue;
            j++;
            if (j % skip)
                continue;
            if (s->cur_pic.f->pict_type == NX_PICTURE_TYPE_I) {
                const ptrdiff_t off = mb_offset(s, ls, 0, mb_x, mb_y);
                const uint8_t *mb = s->cur_pic.f->data[0] + off;
                const uint8_t *last = s->last_pic.f->data[0] + off;
                // The previous picture may still be decoding on another
                // frame thread: it is read down to the macroblock row below.
                wait_rows(s->last_pic, 16 * (mb_y + 2) - 1);
                likely += sad16(s, last, mb, ls[0]);
                likely -= sad16(s, last, last + ls[0] * 16, ls[0]);
            } else {
                likely += is_intra(s->cur_pic.mb_type[mb_xy]) ? 1 : -1;
            }
        }
    }
    return likely > 0;
}

// Takes the sample layout of the picture: byte or 16-bit planar samples of
// up to 16 bits, chroma halved or full in each direction (or no chroma).
// Anything else is refused, with one log line per format.
bool take_layout(KRERContext *s, const NXFrame *f)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get(f->format);
    const bool chroma = f->data[2] != nullptr;
    constexpr uint64_t kOther = NX_PIX_FMT_FLAG_BE | NX_PIX_FMT_FLAG_PAL |
                                NX_PIX_FMT_FLAG_BITSTREAM | NX_PIX_FMT_FLAG_HWACCEL |
                                NX_PIX_FMT_FLAG_BAYER | NX_PIX_FMT_FLAG_FLOAT |
                                NX_PIX_FMT_FLAG_XYZ;
    // Nothing in the context's layout is touched when a format is refused. A format whose third
    // plane is absent passes with chroma false, and only its luma is concealed.
    if (!d || (d->flags & kOther) ||
        (!(d->flags & NX_PIX_FMT_FLAG_PLANAR) && d->nb_components > 1) || d->comp[0].depth > 16 ||
        d->comp[0].step != (d->comp[0].depth > 8 ? 2 : 1) ||
        (chroma && (d->log2_chroma_w > 1 || d->log2_chroma_h > 1))) {
        if (s->refused_format != f->format) {
            s->refused_format = f->format;
            nx_log(s->codec_ctx, NX_LOG_WARNING,
                   "error concealment does not handle pixel format %s; damaged pictures are "
                   "output as decoded\n",
                   d ? d->name : "?");
        }
        return false;
    }
    const int depth = d->comp[0].depth;
    s->pixel_shift = depth > 8;
    s->sample_max = (1 << depth) - 1;
    s->chroma_x_shift = chroma ? d->log2_chroma_w : 1;
    s->chroma_y_shift = chroma ? d->log2_chroma_h : 1;
    // Keeps 8 x the largest sample below 8192 at any depth, so DC values fit 16 bits: 10-bit
    // samples need no shift and reach 8184, 16-bit samples are shifted by 6 and reach 8191.
    s->dc_shift = std::max(depth - 10, 0);
    return true;
}

// DC values of every macroblock as decoded (or redrawn): 8 x the mean of
// each luma 8x8 block and of each chroma block, >> dc_shift.
void measure_dc(KRERContext *s, const uint32_t *types)
{
    const NXFrame *f = s->cur_pic.f;
    const int *ls = f->linesize;
    with_pixel(s, [&]<typename Pixel>() {
        // Sum of a w x h block, rounded to 8 x its mean >> dc_shift; the
        // blocks hold 64 << log2_extra samples.
        auto block_dc = [&](const uint8_t *p, int stride, int w, int h, int log2_extra) {
            int sum = 0;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    sum += at<Pixel>(p + static_cast<ptrdiff_t>(y) * stride)[x];
            // Dividing 64 samples by 64 and multiplying by 8 is a shift by 3. A luma block of 100s
            // sums to 6400 and gives 800; a full-size 16x16 chroma block sums to 25600, is shifted
            // by 5 and also gives 800.
            const int shift = 3 + log2_extra + s->dc_shift;
            return static_cast<int16_t>((sum + (1 << (shift - 1))) >> shift);
        };
        const int cw = 16 >> s->chroma_x_shift, ch = 16 >> s->chroma_y_shift;
        const int chroma_extra = 2 - s->chroma_x_shift - s->chroma_y_shift;
        for (int mb_y = 0; mb_y < s->mb_height; mb_y++) {
            for (int mb_x = 0; mb_x < s->mb_width; mb_x++) {
                const int xy = mb_x + mb_y * s->mb_stride;
                // With data partitioning, intra macroblocks keep the DC values already in the
                // table, which can be intact although the samples are not.
                if (is_intra(types[xy]) && s->partitioned_frame)
                    continue;
                const uint8_t *dy = f->data[0] + mb_offset(s, ls, 0, mb_x, mb_y);
                int16_t *dc = &s->dc_values[0][mb_x * 2 + mb_y * 2 * s->b8_stride];
                for (int n = 0; n < 4; n++)
                    dc[(n & 1) + (n >> 1) * s->b8_stride] =
                        block_dc(dy + (n & 1) * 8 * sizeof(Pixel) + (n >> 1) * 8 * ls[0], ls[0],
                                 8, 8, 0);
                if (!f->data[2])
                    continue;
                for (int p = 1; p < 3; p++)
                    s->dc_values[p][xy] = block_dc(f->data[p] + mb_offset(s, ls, p, mb_x, mb_y),
                                                   ls[p], cw, ch, chroma_extra);
            }
        }
    });
}

// Detaches the stand-by motion buffers from the current picture and frees them. A pointer in the
// picture is cleared only if it still refers to the fallback, so the decoder's own motion is never
// dropped. Without a fallback in place this does nothing.
void free_fallback(KRERContext *s)
{
    for (int i = 0; i < 2; i++) {
        if (s->fallback_ref_index[i] && s->cur_pic.ref_index[i] == s->fallback_ref_index[i])
            s->cur_pic.ref_index[i] = nullptr;
        if (s->fallback_motion_val[i] &&
            s->cur_pic.motion_val[i] == s->fallback_motion_val[i] + 4)
            s->cur_pic.motion_val[i] = nullptr;
        nx_freep(&s->fallback_ref_index[i]);
        nx_freep(&s->fallback_motion_val[i]);
    }
}

} // namespace

// Allocates the per-macroblock tables for the current dimensions. It may be called again after a
// size change, as earlier buffers are freed first. On failure both pointers end up null, which the
// other entry points test before doing any work.
int kr_er_init(KRERContext *er)
{
    const size_t cells = static_cast<size_t>(er->mb_stride) * er->mb_height;
    nx_freep(&er->error_status_table);
    nx_freep(&er->scratch);
    er->error_status_table = static_cast<uint8_t *>(nx_mallocz(cells));
    er->scratch = static_cast<uint8_t *>(nx_malloc_array(cells, 4 * sizeof(int) + 1));
    if (!er->error_status_table || !er->scratch) {
        nx_freep(&er->error_status_table);
        nx_freep(&er->scratch);
        return NXERROR(ENOMEM);
    }
    KRMECmpFuncs cmp;
    kr_me_cmp_setup(&cmp, er->codec_ctx);
    er->block_cmp = cmp.sad[0];
    return 0;
}

// Starts a picture by assuming that everything is lost; kr_er_add_slice then takes back what
// arrives. A macroblock no slice reports thus stays marked damaged without further bookkeeping.
void kr_er_frame_start(KRERContext *er)
{
    if (!er->codec_ctx->ec || !er->error_status_table)
        return;
    std::memset(er->error_status_table, KR_ER_MB_ERROR | KR_ER_SLICE_START | KR_ER_MB_END,
                static_cast<size_t>(er->mb_stride) * er->mb_height);
    // One count per macroblock and kind of data (AC, DC, MV). Intact slices that cover the picture
    // exactly bring it to 0, and kr_er_frame_end then returns at once: 100 macroblocks start at
    // 300, and two good slices of 50 take off 150 each.
    error_count(er).store(3 * er->mb_num, std::memory_order_relaxed);
    er->error_occurred = 0;
}

// Records one decoded stretch from start to end, both inclusive, in decoding order. Status says
// for each kind of data whether it ended properly or with an error; kinds it doesn't mention keep
// their earlier state.
void kr_er_add_slice(KRERContext *s, int start_x, int start_y, int end_x, int end_y, int status)
{
    if (!s->error_status_table || s->mb_num <= 0)
        return;
    // Positions are clamped because they can come from a damaged stream. An end of mb_num, one
    // past the last macroblock, is allowed, so mb_index2xy must have an entry there.
    const int start_i = std::clamp(start_x + start_y * s->mb_width, 0, s->mb_num - 1);
    const int end_i = std::clamp(end_x + end_y * s->mb_width, 0, s->mb_num);
    const int start_xy = s->mb_index2xy[start_i];
    const int end_xy = s->mb_index2xy[end_i];
    NXCodecContext *avctx = s->codec_ctx;
    if (avctx->hwaccel)
        return;
    if (start_i > end_i || start_xy > end_xy) {
        nx_log(avctx, NX_LOG_ERROR, "internal error, slice end before start\n");
        return;
    }
    if (!avctx->ec)
        return;

    int mask = 0xFE;
    auto count = error_count(s);
    static constexpr int kKinds[3][2] = {{KR_ER_AC_ERROR, KR_ER_AC_END},
                                         {KR_ER_DC_ERROR, KR_ER_DC_END},
                                         {KR_ER_MV_ERROR, KR_ER_MV_END}};
    for (const auto &k : kKinds) {
        // An error report also covers its kind: the old bits are cleared and the count lowered,
        // since the precise state is written at the end macroblock below.
        if (status & (k[0] | k[1])) {
            mask &= ~(k[0] | k[1]);
            count.fetch_sub(end_i - start_i + 1, std::memory_order_relaxed);
        }
    }
    // INT_MAX makes the count useless as a tally on purpose: later slices may subtract from it,
    // but it can't reach 0 and hide the damage. It must be stored after the subtractions above.
    if (status & KR_ER_MB_ERROR) {
        std::atomic_ref<int>(s->error_occurred).store(1, std::memory_order_relaxed);
        count.store(INT_MAX, std::memory_order_relaxed);
    }
    // Slice threads write disjoint ranges; the bytes at the ends may be
    // touched by a neighbouring slice that went wrong, so those are atomic.
    uint8_t *table = s->error_status_table;
    // All three kinds were reported, which removes all six bits from 0xFE and leaves 0x80, so the
    // range can be zeroed outright instead of masked byte by byte.
    if (mask == 0x80) {
        if (end_xy > start_xy)
            std::memset(table + start_xy, 0, static_cast<size_t>(end_xy - start_xy));
    } else {
        for (int i = start_xy; i < end_xy; i++)
            table[i] &= static_cast<uint8_t>(mask);
    }
    // The slice claims to run past the last macroblock. There is no table entry for that position,
    // so only the count is set to force a look at the picture.
    if (end_i == s->mb_num) {
        count.store(INT_MAX, std::memory_order_relaxed);
    } else {
        std::atomic_ref<uint8_t> end(table[end_xy]);
        end.fetch_and(static_cast<uint8_t>(mask), std::memory_order_relaxed);
        end.fetch_or(static_cast<uint8_t>(status), std::memory_order_relaxed);
    }
    // Set after the range has been cleared, since the clearing includes the first macroblock.
    std::atomic_ref<uint8_t>(table[start_xy]).fetch_or(KR_ER_SLICE_START,
                                                       std::memory_order_relaxed);

    // A slice must follow directly on one that ended well in all three kinds; anything else before
    // it means a gap or an overlap. With slice threads the preceding slice may simply not be
    // finished, so the check is left out there, as it is for the first slice after skipped top
    // rows.
    if (start_i > 0 && !(avctx->active_thread_type & NX_THREAD_SLICE) && s->cur_pic.f &&
        !s->cur_pic.field_picture && avctx->skip_top * s->mb_width < start_i) {
        const int prev = table[s->mb_index2xy[start_i - 1]] & ~KR_ER_SLICE_START;
        if (prev != KR_ER_MB_END) {
            std::atomic_ref<int>(s->error_occurred).store(1, std::memory_order_relaxed);
            count.store(INT_MAX, std::memory_order_relaxed);
        }
    }
}

// Repairs the finished picture. The status table is completed first, then types are guessed for
// lost macroblocks, inter ones are redrawn, intra ones are painted from DC guesses, and edges are
// smoothed last. Each stage reads what the one before produced, so the order is fixed.
void kr_er_frame_end(KRERContext *s, int *decode_error_flags)
{
    NXCodecContext *avctx = s->codec_ctx;
    const int count = error_count(s).load(std::memory_order_relaxed);
    // A count that equals just the rows the user chose to skip isn't damage. take_layout stands
    // last because it logs and stores the sample layout, which should happen only when the picture
    // is really to be repaired; all sample access below depends on its values.
    if (!avctx->ec || count == 0 || avctx->lowres || avctx->hwaccel || !s->cur_pic.f ||
        !s->error_status_table || !s->scratch || !s->decode_mb || !s->dc_values[0] ||
        s->cur_pic.field_picture ||
        count == 3 * s->mb_width * (avctx->skip_top + avctx->skip_bottom) ||
        !take_layout(s, s->cur_pic.f)) {
        return;
    }
    NXFrame *cur = s->cur_pic.f;
    uint8_t *status = s->error_status_table;

    // References are read at offsets, and partly with strides, of the current picture, so one of
    // another size or format can't be used. Resetting the view makes has_data false and later
    // steps do without it.
    auto same_shape = [&](const KRERPictureView &p) {
        return p.f->width == cur->width && p.f->height == cur->height &&
               p.f->format == cur->format;
    };
    if (s->last_pic.f && !same_shape(s->last_pic)) {
        nx_log(avctx, NX_LOG_WARNING, "Cannot use previous picture in error concealment\n");
        s->last_pic = KRERPictureView{};
    }
    if (s->next_pic.f && !same_shape(s->next_pic)) {
        nx_log(avctx, NX_LOG_WARNING, "Cannot use next picture in error concealment\n");
        s->next_pic = KRERPictureView{};
    }

    if (!s->cur_pic.motion_val[0] || !s->cur_pic.ref_index[0]) {
        nx_log(avctx, NX_LOG_ERROR, "Warning MVs not available\n");
        const size_t planes = 2 * static_cast<size_t>(s->b8_stride) * s->mb_height + 4;
        for (int i = 0; i < 2; i++) {
            s->fallback_ref_index[i] = static_cast<int8_t *>(
                nx_calloc(static_cast<size_t>(s->mb_stride) * s->mb_height, 4));
            s->fallback_motion_val[i] =
                static_cast<int16_t(*)[2]>(nx_calloc(planes, sizeof(int16_t[2])));
            // One list may already be in place when the other fails; free_fallback undoes both,
            // and the picture is left as decoded.
            if (!s->fallback_ref_index[i] || !s->fallback_motion_val[i]) {
                free_fallback(s);
                return;
            }
            s->cur_pic.ref_index[i] = s->fallback_ref_index[i];
            s->cur_pic.motion_val[i] = s->fallback_motion_val[i] + 4;
        }
    }

    if (avctx->debug & NX_DEBUG_ER) {
        for (int mb_y = 0; mb_y < s->mb_height; mb_y++) {
            for (int mb_x = 0; mb_x < s->mb_width; mb_x++)
                nx_log(avctx, NX_LOG_DEBUG, "%2X ", status[mb_x + mb_y * s->mb_stride]);
            nx_log(avctx, NX_LOG_DEBUG, "\n");
        }
    }

    // Parts of an overlapping slice that never reported an end are damaged.
    for (int kind = 1; kind <= 3; kind++) {
        int end_ok = 0;
        // Walks backwards in decoding order. An end or error mark vouches for the macroblocks
        // before it down to the start of its slice. If a second slice begins at 15 inside one that
        // began at 10, its start mark cancels end_ok, so 14 down to 10 are flagged unless a mark
        // lies among them.
        for (int i = s->mb_num - 1; i >= 0; i--) {
            const int xy = s->mb_index2xy[i];
            const int error = status[xy];
            if (error & ((1 << kind) | (8 << kind)))
                end_ok = 1;
            if (!end_ok)
                status[xy] |= static_cast<uint8_t>(1 << kind);
            if (error & KR_ER_SLICE_START)
                end_ok = 0;
        }
    }

    // With partitions, the AC part has to end at a macroblock where DC or MV ends too. An AC end
    // on its own clears end_ok, so that macroblock and those before it are flagged as lacking AC
    // data until another mark or a slice start is met.
    if (s->partitioned_frame) {
        int end_ok = 0;
        for (int i = s->mb_num - 1; i >= 0; i--) {
            const int xy = s->mb_index2xy[i];
            const int error = status[xy];
            if (error & KR_ER_AC_END)
                end_ok = 0;
            if ((error & KR_ER_MV_END) || (error & KR_ER_DC_END) || (error & KR_ER_AC_ERROR))
                end_ok = 1;
            if (!end_ok)
                status[xy] |= KR_ER_AC_ERROR;
            if (error & KR_ER_SLICE_START)
                end_ok = 0;
        }
    }

    if (avctx->err_detect & NX_EF_EXPLODE) {
        int end_ok = 1;
        for (int i = s->mb_num - 2; i >= s->mb_width + 100; i--) {
            const int xy = s->mb_index2xy[i];
            const int e1 = status[xy];
            const int e2 = status[s->mb_index2xy[i + 1]];
            // The value kr_er_frame_start wrote, so a macroblock still holding it was not reached
            // by any slice. If a slice ended cleanly right before such a gap, it probably stopped
            // early on damaged data, and in this strict mode its macroblocks are flagged back
            // towards its start.
            constexpr int kUnknown = KR_ER_SLICE_START | KR_ER_MB_ERROR | KR_ER_MB_END;
            if (e1 & KR_ER_SLICE_START)
                end_ok = 1;
            if (e2 == kUnknown && e1 != kUnknown && (e1 & KR_ER_MB_END))
                end_ok = 0;
            if (!end_ok)
                status[xy] |= KR_ER_MB_ERROR;
        }
    }

    // Errors spread backwards over the macroblocks before them in the slice.
    int distance = 9999999;
    for (int kind = 1; kind <= 3; kind++) {
        for (int i = s->mb_num - 1; i >= 0; i--) {
            const int xy = s->mb_index2xy[i];
            const int error = status[xy];
            // A skipped macroblock carries hardly any data in which an error could hide, so it
            // doesn't add to the distance.
            if (!s->skip_table || !s->skip_table[xy])
                distance++;
            if (error & (1 << kind))
                distance = 0;
            // Decoders tend to notice an error some time after it occurred. An error at macroblock
            // 200 therefore flags 151 to 200 without partitions, or 101 to 200 with them, if none
            // is skipped and no slice starts in between. The slice start stops the spread because
            // slices are decoded independently.
            if (distance < (s->partitioned_frame ? 100 : 50))
                status[xy] |= static_cast<uint8_t>(1 << kind);
            if (error & KR_ER_SLICE_START)
                distance = 9999999;
        }
    }

    // And forwards to the end of the slice.
    int error = 0;
    for (int i = 0; i < s->mb_num; i++) {
        const int xy = s->mb_index2xy[i];
        const int old = status[xy];
        if (old & KR_ER_SLICE_START) {
            error = old & KR_ER_MB_ERROR;
        } else {
            error |= old & KR_ER_MB_ERROR;
            status[xy] |= static_cast<uint8_t>(error);
        }
    }

    // KR_ER_MB_ERROR is the mask of all three error bits: without partitions one lost kind means
    // the whole macroblock is lost, so any single bit sets the other two.
    if (!s->partitioned_frame)
        for (int i = 0; i < s->mb_num; i++) {
            const int xy = s->mb_index2xy[i];
            if (status[xy] & KR_ER_MB_ERROR)
                status[xy] |= KR_ER_MB_ERROR;
        }

    int dc_error = 0, ac_error = 0, mv_error = 0;
    for (int i = 0; i < s->mb_num; i++) {
        const int e = status[s->mb_index2xy[i]];
        dc_error += !!(e & KR_ER_DC_ERROR);
        ac_error += !!(e & KR_ER_AC_ERROR);
        mv_error += !!(e & KR_ER_MV_ERROR);
    }
    nx_log(avctx, NX_LOG_INFO, "concealing %d DC, %d AC, %d MV errors in %c frame\n", dc_error,
           ac_error, mv_error, nx_get_picture_type_char(static_cast<NXPictureType>(cur->pict_type)));
    if (decode_error_flags)
        *decode_error_flags |= KR_DECODE_ERROR_CONCEALMENT_ACTIVE;
    else
        cur->decode_error_flags |= KR_DECODE_ERROR_CONCEALMENT_ACTIVE;

    uint32_t *types = s->cur_pic.mb_type;
    // Only macroblocks that lost both DC and motion get a guessed type; the rest keep the decoded
    // one. This has to precede every repair step, since each branches on the type.
    const uint32_t guessed = is_intra_more_likely(s) ? KR_MB_INTRA4x4 : (KR_MB_16x16 | KR_MB_L0);
    for (int i = 0; i < s->mb_num; i++) {
        const int xy = s->mb_index2xy[i];
        if ((status[xy] & KR_ER_DC_ERROR) && (status[xy] & KR_ER_MV_ERROR))
            types[xy] = guessed;
    }
    // Redrawing an inter macroblock needs a reference. With neither picture at hand, all inter
    // macroblocks become intra and are handled through their DC values.
    if (!has_data(s->last_pic) && !has_data(s->next_pic))
        for (int i = 0; i < s->mb_num; i++) {
            const int xy = s->mb_index2xy[i];
            if (!is_intra(types[xy]))
                types[xy] = KR_MB_INTRA4x4;
        }

    // Inter macroblocks whose motion is intact but whose residual is lost
    // are redrawn with their own vectors.
    const int vstride = mot_stride(s);
    // This comes before guess_mv because these macroblocks count as settled there, and the edges
    // of candidates are scored against their samples.
    for (int mb_y = 0; mb_y < s->mb_height; mb_y++) {
        for (int mb_x = 0; mb_x < s->mb_width; mb_x++) {
            const int xy = mb_x + mb_y * s->mb_stride;
            const int e = status[xy];
            if (is_intra(types[xy]) || (e & KR_ER_MV_ERROR) || !(e & KR_ER_AC_ERROR))
                continue;
            // The list index matches the reference used: list 0 for the previous picture, list 1
            // for the next when there is no previous one.
            const int dir = has_data(s->last_pic) ? 0 : 1;
            const int v = (mb_x + mb_y * vstride) * kMotStep;
            int type;
            if (types[xy] & KR_MB_8x8) {
                type = KR_ER_MV_8X8;
                for (int j = 0; j < 4; j++) {
                    // First vector of each 8x8 block, two 4x4 blocks apart in each direction: for
                    // j = 3 it is v + 2 + 2 * vstride.
                    const int b = v + 2 * (j & 1) + 2 * (j >> 1) * vstride;
                    s->mv[0][j][0] = s->cur_pic.motion_val[dir][b][0];
                    s->mv[0][j][1] = s->cur_pic.motion_val[dir][b][1];
                }
            } else {
                type = KR_ER_MV_16X16;
                s->mv[0][0][0] = s->cur_pic.motion_val[dir][v][0];
                s->mv[0][0][1] = s->cur_pic.motion_val[dir][v][1];
            }
            redraw(s, 0, dir ? KR_ER_DIR_BACKWARD : KR_ER_DIR_FORWARD, type, mb_x, mb_y);
        }
    }

    if (cur->pict_type == NX_PICTURE_TYPE_B) {
        for (int mb_y = 0; mb_y < s->mb_height; mb_y++)
            for (int mb_x = 0; mb_x < s->mb_width; mb_x++) {
                const int xy = mb_x + mb_y * s->mb_stride;
                const int e = status[xy];
                if (is_intra(types[xy]) || !(e & KR_ER_MV_ERROR) || !(e & KR_ER_AC_ERROR))
                    continue;
                // B pictures get no search: both references are blended with zero vectors. The
                // type change above ensures that at least one direction is left for a macroblock
                // that is still inter here.
                int dir = KR_ER_DIR_FORWARD | KR_ER_DIR_BACKWARD;
                if (!has_data(s->last_pic))
                    dir &= ~KR_ER_DIR_FORWARD;
                if (!has_data(s->next_pic))
                    dir &= ~KR_ER_DIR_BACKWARD;
                std::memset(s->mv, 0, sizeof(s->mv));
                redraw(s, 0, dir, KR_ER_MV_16X16, mb_x, mb_y);
            }
    } else {
        guess_mv(s);
    }

    // Measured after all redrawing, so that concealed inter macroblocks can serve as DC sources
    // for the intra ones.
    measure_dc(s, types);

    guess_dc(s, s->dc_values[0], s->mb_width * 2, s->mb_height * 2, s->b8_stride, 1);
    guess_dc(s, s->dc_values[1], s->mb_width, s->mb_height, s->mb_stride, 0);
    guess_dc(s, s->dc_values[2], s->mb_width, s->mb_height, s->mb_stride, 0);
    // The filter runs over intact blocks too, but that doesn't reach the picture, as only damaged
    // intra macroblocks are painted from these values.
    filter_dc_plane(s->dc_values[0], s->mb_width * 2, s->mb_height * 2, s->b8_stride);

    for (int mb_y = 0; mb_y < s->mb_height; mb_y++)
        for (int mb_x = 0; mb_x < s->mb_width; mb_x++) {
            const int xy = mb_x + mb_y * s->mb_stride;
            // The test is for lost AC data, so an intra macroblock whose DC did arrive is painted
            // as well, with its own DC instead of a guess.
            if (is_inter(types[xy]) || !(status[xy] & KR_ER_AC_ERROR))
                continue;
            put_dc(s, mb_x, mb_y);
        }

    // Must follow the painting, because it smooths the steps that flat blocks leave against their
    // surroundings.
    if (avctx->ec & KR_EC_DEBLOCK)
        deblock_concealed(s);

    for (int i = 0; i < s->mb_num; i++) {
        const int xy = s->mb_index2xy[i];
        // Cleared only now, as the spreading of errors above still needed the skip marks. The
        // intra marks are set for every macroblock, damaged or not.
        if (s->skip_table && cur->pict_type != NX_PICTURE_TYPE_B && (status[xy] & KR_ER_MB_ERROR))
            s->skip_table[xy] = 0;
        if (s->intra_table)
            s->intra_table[xy] = 1;
    }

    free_fallback(s);
    // The views are valid for one picture only. Dropping them leaves no references behind, and the
    // caller has to set them again before the next picture; with cur_pic.f null a repeated call
    // returns at once.
    s->cur_pic = KRERPictureView{};
    s->last_pic = KRERPictureView{};
    s->next_pic = KRERPictureView{};
}
