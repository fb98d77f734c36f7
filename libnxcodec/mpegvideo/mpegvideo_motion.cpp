// Motion-compensated prediction of a macroblock for reconstruction: block,
// field, 16x8, dual-prime, four-vector, quarter-sample and overlapped-block
// prediction from one reference picture.
#include "libnxcodec/mpegvideo/mpegvideo_motion.h"

#include <algorithm>
#include <cstdint>

#include "libnxcodec/mpegvideo/mpegvideo.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/log.h"

namespace {

using HpelTable = const KRHpelFunc (*)[4];
using QpelTable = const KRQpelFunc (*)[16];

// Passed by value, so a callee can advance the pointers without disturbing its caller.
struct Planes {
    uint8_t *y, *cb, *cr;
};

// The position may lie outside the plane; callers test it and switch to the edge buffer before any
// sample is read. The cast keeps the product in pointer width, also for negative rows.
const uint8_t *at(const uint8_t *plane, int x, int y, ptrdiff_t linesize)
{
    return plane + (ptrdiff_t)y * linesize + x;
}

// Emulated-edge copies of the luma block and both chroma blocks into the
// edge buffer, laid out one under the other; the pointers are redirected.
void emulate_block(KRMPVContext *s, const uint8_t **py, const uint8_t **pcb,
                   const uint8_t **pcr, int src_x, int src_y, int uv_x, int uv_y, int lw,
                   int lh, int cw, int ch)
{
    // 18 luma lines hold the 17 of a frame block or the 18 of a field block, and 10 chroma lines
    // hold 9 or 10 in the same way.
    uint8_t *ybuf = s->sc.edge_emu_buffer;
    uint8_t *ubuf = ybuf + 18 * s->linesize;
    uint8_t *vbuf = ubuf + 10 * s->uvlinesize;
    // This workaround starts Cr nine lines after Cb instead of ten.
    if (s->workaround_bugs & KR_BUG_IEDGE)
        vbuf -= s->uvlinesize;
    // Works in frame lines with the frame stride, even for field prediction: the copy then holds
    // both fields interleaved and the caller can go on stepping by two lines. src_y and uv_y must
    // therefore be frame positions.
    s->vdsp.emulate_edge_copy(ybuf, *py, s->linesize, s->linesize, lw, lh, src_x, src_y,
                              s->h_edge_pos, s->v_edge_pos);
    s->vdsp.emulate_edge_copy(ubuf, *pcb, s->uvlinesize, s->uvlinesize, cw, ch, uv_x, uv_y,
                              s->h_edge_pos >> 1, s->v_edge_pos >> 1);
    s->vdsp.emulate_edge_copy(vbuf, *pcr, s->uvlinesize, s->uvlinesize, cw, ch, uv_x, uv_y,
                              s->h_edge_pos >> 1, s->v_edge_pos >> 1);
    *py = ybuf;
    *pcb = ubuf;
    *pcr = vbuf;
}

// The bottom field's destination and the selected field's source lie one
// line further down.
void to_fields(const KRMPVContext *s, Planes *dst, const uint8_t **py, const uint8_t **pcb,
               const uint8_t **pcr, int bottom_field, int field_select)
{
    if (bottom_field) {
        dst->y += s->linesize;
        dst->cb += s->uvlinesize;
        dst->cr += s->uvlinesize;
    }
    if (field_select) {
        *py += s->linesize;
        *pcb += s->uvlinesize;
        *pcr += s->uvlinesize;
    }
}

// Block (field_based 0) and field (1) prediction of a 16 x h area.
template <bool Mpeg12>
void mc_internal(KRMPVContext *s, Planes dst, int field_based, int bottom_field,
                 int field_select, uint8_t *const *ref, HpelTable pix, int vx, int vy, int h,
                 int is_16x8, int mb_y)
{
    // A field block steps over the lines of the other field.
    const ptrdiff_t linesize = s->cur_pic.linesize[0] * (1 << field_based);
    const ptrdiff_t uvlinesize = s->cur_pic.linesize[1] * (1 << field_based);
    // In field and 16x8 prediction a unit of mb_y is 8 lines instead of 16.
    const int half = field_based | is_16x8;
    const int v_edge_pos = s->v_edge_pos >> field_based;
    // Bit 0 asks for a horizontal half sample, bit 1 for a vertical one. The shift rounds down, so
    // the half is added to the lower position: vy = -3 gives line -2 plus a half, which is -1.5.
    const int dxy = ((vy & 1) << 1) | (vx & 1);
    const int src_x = 16 * s->mb_x + (vx >> 1);
    const int src_y = mb_y * (1 << (4 - half)) + (vy >> 1);
    int uvdxy, uv_x, uv_y;

    if (!Mpeg12 && s->out_format == KR_FMT_H263) {
        if ((s->workaround_bugs & KR_BUG_HPEL_CHROMA) && field_based) {
            // The workaround halves the vector first and keeps the odd bit horizontally, but drops
            // it vertically: vx = 5 becomes 3, while vy = 5 becomes 2.
            const int mx = (vx >> 1) | (vx & 1), my = vy >> 1;
            uvdxy = ((my & 1) << 1) | (mx & 1);
            uv_x = 8 * s->mb_x + (mx >> 1);
            uv_y = mb_y * (1 << (3 - half)) + (my >> 1);
        } else {
            // At half resolution the vector has quarter samples, and every fraction becomes a
            // half: vx = 5 is 1.25 chroma samples and is predicted at 1.5, vx = 3 is 0.75 and is
            // predicted at 0.5.
            uvdxy = dxy | (vy & 2) | ((vx & 2) >> 1);
            uv_x = src_x >> 1;
            uv_y = src_y >> 1;
        }
    } else if (!Mpeg12) {
        // Full-sample chroma.
        uvdxy = 0;
        // The division truncates toward zero, so vx = -5 moves by -1 and not by -2.
        uv_x = vx / 4 + 8 * s->mb_x;
        uv_y = vy / 4 + 8 * mb_y;
    } else if (s->chroma_y_shift) {
        // 4:2:0 halves both components, truncating toward zero as MPEG requires: vx = -3 becomes
        // -1, half a sample to the left. A shift would give -2, a whole sample.
        const int mx = vx / 2, my = vy / 2;
        uvdxy = ((my & 1) << 1) | (mx & 1);
        uv_x = 8 * s->mb_x + (mx >> 1);
        uv_y = mb_y * (1 << (3 - half)) + (my >> 1);
    } else if (s->chroma_x_shift) {
        // 4:2:2 has full chroma height, so the vector is halved horizontally and kept vertically.
        const int mx = vx / 2;
        uvdxy = ((vy & 1) << 1) | (mx & 1);
        uv_x = 8 * s->mb_x + (mx >> 1);
        uv_y = src_y;
    } else {
        // 4:4:4 chroma has the size of luma and uses the same position.
        uvdxy = dxy;
        uv_x = src_x;
        uv_y = src_y;
    }

    const uint8_t *py = at(ref[0], src_x, src_y, linesize);
    const uint8_t *pcb = at(ref[1], uv_x, uv_y, uvlinesize);
    const uint8_t *pcr = at(ref[2], uv_x, uv_y, uvlinesize);

    // The unsigned comparison also catches negative positions. With an edge at 1920 a full-sample
    // block may start at up to 1904, and a half-sample one at up to 1903 because it reads a 17th
    // column. The maximum with 0 keeps a small picture from wrapping to a huge limit.
    if ((unsigned)src_x >= (unsigned)std::max(s->h_edge_pos - (vx & 1) - 15, 0) ||
        (unsigned)src_y >= (unsigned)std::max(v_edge_pos - (vy & 1) - h + 1, 0)) {
        // For MPEG-1/2 such a block is not predicted: the destination keeps its contents.
        if (Mpeg12) {
            nx_log(s->avctx, NX_LOG_DEBUG, "MPEG motion vector out of boundary (%d %d)\n",
                   src_x, src_y);
            return;
        }
        // Field positions are converted to frame lines, as emulate_block expects. The copy has
        // room for the extra interpolation row and column whether or not they are used.
        emulate_block(s, &py, &pcb, &pcr, src_x, src_y * (1 << field_based), uv_x,
                      uv_y * (1 << field_based), 17, 17 + field_based, 9, 9 + field_based);
    }

    // Must come after the edge emulation, so that the field offset is applied to whichever buffer
    // is read.
    to_fields(s, &dst, &py, &pcb, &pcr, bottom_field, field_select);
    pix[0][dxy](dst.y, py, linesize, h);
    // The chroma shift doubles as the table index: 1 picks the 8 wide functions, 0 the 16 wide
    // ones needed for 4:4:4.
    pix[s->chroma_x_shift][uvdxy](dst.cb, pcb, uvlinesize, h >> s->chroma_y_shift);
    pix[s->chroma_x_shift][uvdxy](dst.cr, pcr, uvlinesize, h >> s->chroma_y_shift);
}

template <bool Mpeg12>
void kr_mpv_mc_block(KRMPVContext *s, Planes dst, int field_select, uint8_t *const *ref,
                     HpelTable pix, int vx, int vy, int h, int is_16x8, int mb_y)
{
    // Frame form: the destination is not moved, but field_select can still pick the second line of
    // the reference, which the callers use in field pictures.
    mc_internal<Mpeg12>(s, dst, 0, 0, field_select, ref, pix, vx, vy, h, is_16x8, mb_y);
}

template <bool Mpeg12>
void kr_mpv_mc_field(KRMPVContext *s, Planes dst, int bottom_field, int field_select,
                     uint8_t *const *ref, HpelTable pix, int vx, int vy, int mb_y)
{
    // A field takes 8 of the macroblock's 16 lines, so covering a macroblock takes one call for
    // each field.
    mc_internal<Mpeg12>(s, dst, 1, bottom_field, field_select, ref, pix, vx, vy, 8, 0, mb_y);
}

// Chroma of four-vector macroblocks from the sum of the four luma vectors
// (ITU-T H.263 chroma vector rounding).
void kr_mpv_mc_chroma_4mv(KRMPVContext *s, uint8_t *dest_cb, uint8_t *dest_cr,
                          uint8_t *const *ref, const KRHpelFunc *pix, int sx, int sy)
{
    // The sum of four half-sample vectors is in sixteenths of a chroma sample, and the table
    // rounds it to halves: 2 gives 0, 5 gives half a sample, and 14 gives 1 + 1 = 2, a whole
    // sample.
    static constexpr uint8_t kRound[16] = {0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1};
    const int mx = (sx >> 3) + kRound[sx & 15];
    const int my = (sy >> 3) + kRound[sy & 15];
    int dxy = ((my & 1) << 1) | (mx & 1);
    // Far vectors are held just outside the picture. At the right or bottom limit the fraction is
    // dropped too, so no interpolation reaches beyond it.
    const int src_x = std::clamp(8 * s->mb_x + (mx >> 1), -8, s->width >> 1);
    if (src_x == (s->width >> 1))
        dxy &= ~1;
    const int src_y = std::clamp(8 * s->mb_y + (my >> 1), -8, s->height >> 1);
    if (src_y == (s->height >> 1))
        dxy &= ~2;

    // An 8 wide block needs 7 samples after its first and one more for a fraction: at a chroma
    // edge of 960 the last full-sample start is 952.
    const bool emu =
        (unsigned)src_x >= (unsigned)std::max((s->h_edge_pos >> 1) - (dxy & 1) - 7, 0) ||
        (unsigned)src_y >= (unsigned)std::max((s->v_edge_pos >> 1) - (dxy >> 1) - 7, 0);
    uint8_t *const dests[2] = {dest_cb, dest_cr};
    for (int p = 0; p < 2; p++) {
        const uint8_t *ptr = at(ref[1 + p], src_x, src_y, s->uvlinesize);
        if (emu) {
            // Cb and Cr can share the buffer because each is predicted before the next copy is
            // made.
            s->vdsp.emulate_edge_copy(s->sc.edge_emu_buffer, ptr, s->uvlinesize, s->uvlinesize,
                                      9, 9, src_x, src_y, s->h_edge_pos >> 1,
                                      s->v_edge_pos >> 1);
            ptr = s->sc.edge_emu_buffer;
        }
        pix[dxy](dests[p], ptr, s->uvlinesize, 8);
    }
}

// Source of one 8x8 luma block at picture position (x, y) with a vector of
// `bits` fraction bits (1 half, 2 quarter samples): clamped to the picture
// widened by 16, the fraction dropped at the far edges, and copied through
// the edge buffer when it reaches outside the picture. *dxy receives the
// interpolation position.
const uint8_t *block8_source(KRMPVContext *s, const uint8_t *ref, int x, int y, int vx, int vy,
                             int bits, int *dxy)
{
    // 1 for half and 3 for quarter samples. The horizontal fraction takes the low bits of the
    // index and the vertical one the bits above: with two bits, vx = -5 is position -2 with
    // fraction 3, that is -1.25.
    const int mask = (1 << bits) - 1;
    int d = ((vy & mask) << bits) | (vx & mask);
    const int src_x = std::clamp(x + (vx >> bits), -16, s->width);
    // Clears the horizontal part of the index at the right limit; the bottom limit below does the
    // same for the vertical part.
    if (src_x == s->width)
        d &= ~mask;
    const int src_y = std::clamp(y + (vy >> bits), -16, s->height);
    if (src_y == s->height)
        d &= ~(mask << bits);
    *dxy = d;
    const uint8_t *ptr = at(ref, src_x, src_y, s->linesize);
    if ((unsigned)src_x >= (unsigned)std::max(s->h_edge_pos - (vx & mask) - 7, 0) ||
        (unsigned)src_y >= (unsigned)std::max(s->v_edge_pos - (vy & mask) - 7, 0)) {
        // The returned pointer may refer to the shared edge buffer, so the block has to be
        // predicted before the next call overwrites it. 9x9 covers the 8x8 block and the row and
        // column for interpolation.
        s->vdsp.emulate_edge_copy(s->sc.edge_emu_buffer, ptr, s->linesize, s->linesize, 9, 9,
                                  src_x, src_y, s->h_edge_pos, s->v_edge_pos);
        ptr = s->sc.edge_emu_buffer;
    }
    return ptr;
}

// Expects the 8 wide row of the function table, so callers pass pix[1].
void hpel_block8(KRMPVContext *s, uint8_t *dest, const uint8_t *ref, int x, int y,
                 const KRHpelFunc *pix, int vx, int vy)
{
    int dxy;
    const uint8_t *ptr = block8_source(s, ref, x, y, vx, vy, 1, &dxy);
    pix[dxy](dest, ptr, s->linesize, 8);
}

void qpel_block8(KRMPVContext *s, uint8_t *dest, const uint8_t *ref, int x, int y,
                 const KRQpelFunc *qpix, int vx, int vy)
{
    int dxy;
    const uint8_t *ptr = block8_source(s, ref, x, y, vx, vy, 2, &dxy);
    qpix[dxy](dest, ptr, s->linesize);
}

// Quarter-sample prediction of a 16 x h area, frame (field_based 0) or
// field form.
void qpel_motion(KRMPVContext *s, Planes dst, int field_based, int bottom_field,
                 int field_select, uint8_t *const *ref, HpelTable pix, QpelTable qpix, int vx,
                 int vy, int h)
{
    // Sixteen positions: quarter steps across in the low two bits, down in the high two.
    const int dxy = ((vy & 3) << 2) | (vx & 3);
    const int src_x = 16 * s->mb_x + (vx >> 2);
    const int src_y = s->mb_y * (16 >> field_based) + (vy >> 2);
    const int v_edge_pos = s->v_edge_pos >> field_based;
    const ptrdiff_t linesize = s->linesize * (1 << field_based);
    const ptrdiff_t uvlinesize = s->uvlinesize * (1 << field_based);

    int mx, my;
    // Brings the vector to half-sample luma units for chroma. In fields the two components round
    // differently: -3 becomes -1 across but -2 down.
    if (field_based) {
        mx = vx / 2;
        my = vy >> 1;
    } else if (s->workaround_bugs & KR_BUG_QPEL_CHROMA2) {
        // Adds a correction chosen by the low three bits: 2 becomes 1 + 1 = 2, and 7 becomes 3 + 1
        // = 4.
        static constexpr int kRound[8] = {0, 0, 1, 1, 0, 0, 0, 1};
        mx = (vx >> 1) + kRound[vx & 7];
        my = (vy >> 1) + kRound[vy & 7];
    } else if (s->workaround_bugs & KR_BUG_QPEL_CHROMA) {
        // Keeps the odd bit instead of dropping it, so 5 becomes 3 and 4 stays at 2.
        mx = (vx >> 1) | (vx & 1);
        my = (vy >> 1) | (vy & 1);
    } else {
        mx = vx / 2;
        my = vy / 2;
    }
    // The second halving goes to half-sample chroma units and turns a leftover quarter into a
    // half. With no workaround, vx = 10 becomes 5 and then 3, so 1.25 chroma samples are predicted
    // at 1.5.
    mx = (mx >> 1) | (mx & 1);
    my = (my >> 1) | (my & 1);
    const int uvdxy = (mx & 1) | ((my & 1) << 1);
    const int uv_x = 8 * s->mb_x + (mx >> 1);
    const int uv_y = s->mb_y * (8 >> field_based) + (my >> 1);

    const uint8_t *py = at(ref[0], src_x, src_y, linesize);
    const uint8_t *pcb = at(ref[1], uv_x, uv_y, uvlinesize);
    const uint8_t *pcr = at(ref[2], uv_x, uv_y, uvlinesize);
    // The same test as for half samples, but with up to 3 quarter steps counted as extra columns
    // or lines, so it switches to the edge buffer a little earlier.
    if ((unsigned)src_x >= (unsigned)std::max(s->h_edge_pos - (vx & 3) - 15, 0) ||
        (unsigned)src_y >= (unsigned)std::max(v_edge_pos - (vy & 3) - h + 1, 0))
        emulate_block(s, &py, &pcb, &pcr, src_x, src_y * (1 << field_based), uv_x,
                      uv_y * (1 << field_based), 17, 17 + field_based, 9, 9 + field_based);

    to_fields(s, &dst, &py, &pcb, &pcr, bottom_field, field_select);
    // The quarter-sample functions take no height. A frame block uses the 16x16 one, while a 16x8
    // field block is built from two 8x8 blocks side by side.
    if (!field_based) {
        qpix[0][dxy](dst.y, py, linesize);
    } else {
        qpix[1][dxy](dst.y, py, linesize);
        qpix[1][dxy](dst.y + 8, py + 8, linesize);
    }
    // Chroma is predicted with half-sample functions, 8 wide and half as high, which fits 4:2:0.
    pix[1][uvdxy](dst.cr, pcr, uvlinesize, h >> 1);
    pix[1][uvdxy](dst.cb, pcb, uvlinesize, h >> 1);
}

// Weights of ITU-T H.263 Annex F: the block's own prediction, the one of
// the vertical neighbour (above in the top half, below in the bottom half)
// and of the horizontal neighbour (left half, right half); each sums to 8.
constexpr uint8_t kObmcOwn[8][8] = {
    {4, 5, 5, 5, 5, 5, 5, 4}, {5, 5, 5, 5, 5, 5, 5, 5}, {5, 5, 6, 6, 6, 6, 5, 5},
    {5, 5, 6, 6, 6, 6, 5, 5}, {5, 5, 6, 6, 6, 6, 5, 5}, {5, 5, 6, 6, 6, 6, 5, 5},
    {5, 5, 5, 5, 5, 5, 5, 5}, {4, 5, 5, 5, 5, 5, 5, 4},
};
// In the top left corner the weights are 4 + 2 + 2, and at row 2, column 2 they are 6 + 1 + 1. A
// changed entry needs its counterpart in the other tables changed as well.
constexpr uint8_t kObmcVertical[8][8] = {
    {2, 2, 2, 2, 2, 2, 2, 2}, {1, 1, 2, 2, 2, 2, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 2, 2, 2, 2, 1, 1}, {2, 2, 2, 2, 2, 2, 2, 2},
};
constexpr uint8_t kObmcHorizontal[8][8] = {
    {2, 1, 1, 1, 1, 1, 1, 2}, {2, 2, 1, 1, 1, 1, 2, 2}, {2, 2, 1, 1, 1, 1, 2, 2},
    {2, 2, 1, 1, 1, 1, 2, 2}, {2, 2, 1, 1, 1, 1, 2, 2}, {2, 2, 1, 1, 1, 1, 2, 2},
    {2, 2, 1, 1, 1, 1, 2, 2}, {2, 1, 1, 1, 1, 1, 1, 2},
};

// This order is shared by the vector lists built in apply_obmc and the scratch layout in
// obmc_block8, so it must change in both places or not at all.
enum { kMid, kTop, kLeft, kRight, kBottom };

// Overlapped prediction of one 8x8 block from its own vector and those of
// its four neighbours (mid, top, left, right, bottom).
void obmc_block8(KRMPVContext *s, uint8_t *dest, const uint8_t *ref, int x, int y,
                 const KRHpelFunc *pix, const int mv[5][2])
{
    const uint8_t *pred[5];
    for (int i = 0; i < 5; i++) {
        // A neighbour with the same vector would give the same samples, so the block's own
        // prediction is reused. Index 0 is excluded because it has to be computed first.
        if (i && mv[i][0] == mv[kMid][0] && mv[i][1] == mv[kMid][1]) {
            pred[i] = pred[kMid];
            continue;
        }
        // The blocks lie two per row in the scratch: own and top, then left and right, then
        // bottom. They must not overlap, as the blend below reads them together.
        uint8_t *p = s->sc.obmc_scratchpad + 8 * (i & 1) + s->linesize * 8 * (i >> 1);
        hpel_block8(s, p, ref, x, y, pix, mv[i][0], mv[i][1]);
        pred[i] = p;
    }
    for (int r = 0; r < 8; r++) {
        // Rows 0 to 3 blend with the block above, rows 4 to 7 with the one below.
        const uint8_t *vert = pred[r < 4 ? kTop : kBottom] + r * s->linesize;
        for (int c = 0; c < 8; c++) {
            const uint8_t *horz = pred[c < 4 ? kLeft : kRight] + r * s->linesize;
            // Since the weights sum to 8, adding 4 and shifting by 3 rounds to nearest and cannot
            // exceed a byte: three inputs of 255 give 2044 >> 3 = 255.
            const int sum = kObmcOwn[r][c] * pred[kMid][r * s->linesize + c] +
                            kObmcVertical[r][c] * vert[c] + kObmcHorizontal[r][c] * horz[c];
            dest[r * s->linesize + c] = (uint8_t)((sum + 4) >> 3);
        }
    }
}

// Any of the low three type bits marks the macroblock as intra.
bool is_intra_type(uint32_t mb_type)
{
    return mb_type & 7;
}

// Reads vectors from the current picture's motion table, not from s->mv, so those of this
// macroblock and of its right neighbour must be stored before it is predicted.
void apply_obmc(KRMPVContext *s, Planes dst, uint8_t *const *ref, HpelTable pix)
{
    const int mb_x = s->mb_x, mb_y = s->mb_y;
    const int xy = mb_x + mb_y * s->mb_stride;
    const int w = s->b8_stride;
    // Index of the upper left 8x8 vector: macroblock (3, 2) with a b8_stride of 241 gives 2 * (482
    // + 3) = 970, which is row 4, column 6.
    const int p = 2 * (mb_y * w + mb_x);
    const int16_t(*mvt)[2] = s->cur_pic.motion_val[0];
    const uint32_t *types = s->cur_pic.mb_type;

    // cache[row][column]: the macroblock's four vectors at rows and
    // columns 1-2, the neighbours' around them.
    int cache[4][4][2];
    auto put = [&](int r, int c, int idx) {
        cache[r][c][0] = mvt[idx][0];
        cache[r][c][1] = mvt[idx][1];
    };
    auto copy = [&](int r, int c, int fr, int fc) {
        cache[r][c][0] = cache[fr][fc][0];
        cache[r][c][1] = cache[fr][fc][1];
    };
    put(1, 1, p);
    put(1, 2, p + 1);
    put(2, 1, p + w);
    put(2, 2, p + w + 1);
    // The macroblock below is not consulted; the lower blocks use their own vectors in its place.
    copy(3, 1, 2, 1);
    copy(3, 2, 2, 2);
    // At the picture border, or next to an intra macroblock, which has no usable vector, the
    // block's own vector stands in. The left and right sides follow the same rule.
    if (mb_y > 0 && !is_intra_type(types[xy - s->mb_stride])) {
        put(0, 1, p - w);
        put(0, 2, p - w + 1);
    } else {
        copy(0, 1, 1, 1);
        copy(0, 2, 1, 2);
    }
    if (mb_x > 0 && !is_intra_type(types[xy - 1])) {
        put(1, 0, p - 1);
        put(2, 0, p - 1 + w);
    } else {
        copy(1, 0, 1, 1);
        copy(2, 0, 2, 1);
    }
    if (mb_x + 1 < s->mb_width && !is_intra_type(types[xy + 1])) {
        put(1, 3, p + 2);
        put(2, 3, p + 2 + w);
    } else {
        copy(1, 3, 1, 2);
        copy(2, 3, 2, 2);
    }

    // Chroma is not overlapped: it takes one vector from the sum of the macroblock's own four.
    int sx = 0, sy = 0;
    for (int i = 0; i < 4; i++) {
        const int x = (i & 1) + 1, y = (i >> 1) + 1;
        const int mv[5][2] = {
            {cache[y][x][0], cache[y][x][1]},         {cache[y - 1][x][0], cache[y - 1][x][1]},
            {cache[y][x - 1][0], cache[y][x - 1][1]}, {cache[y][x + 1][0], cache[y][x + 1][1]},
            {cache[y + 1][x][0], cache[y + 1][x][1]},
        };
        obmc_block8(s, dst.y + 8 * (i & 1) + (i >> 1) * 8 * s->linesize, ref[0],
                    16 * mb_x + 8 * (i & 1), 16 * mb_y + 8 * (i >> 1), pix[1], mv);
        sx += mv[kMid][0];
        sy += mv[kMid][1];
    }
    kr_mpv_mc_chroma_4mv(s, dst.cb, dst.cr, ref, pix[1], sx, sy);
}

// Warms the cache for the reference area of the macroblock four ahead. The
// addresses may lie outside the planes: they are only hints.
void prefetch_motion(KRMPVContext *s, uint8_t *const *ref, int dir)
{
    // mv[dir][0] stands for the whole macroblock here; a wrong guess costs speed but not
    // correctness.
    const int shift = s->quarter_sample ? 2 : 1;
    const int mx = (s->mv[dir][0][0] >> shift) + 16 * s->mb_x + 8;
    const int my = (s->mv[dir][0][1] >> shift) + 16 * s->mb_y;
    // 64 bytes are four macroblocks. Each call fetches 4 lines, and the start moves by 4 lines
    // with mb_x, so four macroblocks in a row cover the 16 lines. The address is computed on
    // integers because it may lie outside the plane.
    const intptr_t off = mx + (intptr_t)(my + (s->mb_x & 3) * 4) * s->linesize + 64;
    s->vdsp.prefetch_rows(reinterpret_cast<const uint8_t *>((uintptr_t)ref[0] + (uintptr_t)off),
                          s->linesize, 4);
    const intptr_t uvoff = (mx >> 1) + (intptr_t)((my >> 1) + (s->mb_x & 7)) * s->uvlinesize + 64;
    // The stride is the distance from Cb to Cr, so the two rows fetched are one line from each
    // plane.
    s->vdsp.prefetch_rows(reinterpret_cast<const uint8_t *>((uintptr_t)ref[1] + (uintptr_t)uvoff),
                          (ptrdiff_t)((uintptr_t)ref[2] - (uintptr_t)ref[1]), 2);
}

// Chooses position, reference and field for each MPEG-1/2 vector type. The recurring question is
// whether a field comes from the reference picture or from the current frame, whose first field
// can serve as reference for the second.
void mpeg12_motion(KRMPVContext *s, Planes dst, int dir, uint8_t *const *ref, HpelTable pix)
{
    const int mb_y = s->mb_y;
    uint8_t *const *cur = s->cur_pic.data;
    const bool frame = s->picture_structure == KR_PICT_FRAME;
    const bool b_pic = s->pict_type == KR_PICTURE_TYPE_B;
    switch (s->mv_type) {
    case KR_MV_TYPE_16X16:
        kr_mpv_mc_block<true>(s, dst, 0, ref, pix, s->mv[dir][0][0], s->mv[dir][0][1], 16, 0,
                              mb_y);
        break;
    case KR_MV_TYPE_8X8:
        // MPEG-1/2 has no four-vector macroblocks, so nothing is predicted.
        break;
    case KR_MV_TYPE_16X8:
        for (int i = 0; i < 2; i++) {
            const int fs = s->field_select[dir][i];
            // The current frame is the source in one case: the second field of a non-B picture
            // selecting the field of opposite parity, which was reconstructed just before. fs + 1
            // turns the selection 0 or 1 into KR_PICT_TOP_FIELD or KR_PICT_BOTTOM_FIELD.
            uint8_t *const *r =
                s->picture_structure == fs + 1 || b_pic || s->first_field ? ref : cur;
            kr_mpv_mc_block<true>(s, dst, fs, r, pix, s->mv[dir][i][0], s->mv[dir][i][1], 8, 1,
                                  (mb_y & ~1) + i);
            dst.y += 16 * s->linesize;
            dst.cb += (16 >> s->chroma_y_shift) * s->uvlinesize;
            dst.cr += (16 >> s->chroma_y_shift) * s->uvlinesize;
        }
        break;
    case KR_MV_TYPE_FIELD:
        if (frame) {
            // Each destination field has a vector of its own and may come from either field of the
            // reference.
            for (int i = 0; i < 2; i++)
                kr_mpv_mc_field<true>(s, dst, i, s->field_select[dir][i], ref, pix,
                                      s->mv[dir][i][0], s->mv[dir][i][1], mb_y);
        } else {
            const int fs = s->field_select[dir][0];
            // The same choice as for 16x8, with the condition inverted.
            uint8_t *const *r =
                s->picture_structure != fs + 1 && !b_pic && !s->first_field ? cur : ref;
            kr_mpv_mc_block<true>(s, dst, fs, r, pix, s->mv[dir][0][0], s->mv[dir][0][1], 16, 0,
                                  mb_y >> 1);
        }
        break;
    case KR_MV_TYPE_DMV:
        if (frame) {
            for (int i = 0; i < 2; i++) {
                // The first pass predicts each field from the one of equal parity, as j ^ 0 is j,
                // and the second from the opposite one. Vectors 0 and 1 belong to the first pass,
                // 2 and 3 to the second.
                for (int j = 0; j < 2; j++)
                    kr_mpv_mc_field<true>(s, dst, j, j ^ i, ref, pix, s->mv[dir][2 * i + j][0],
                                          s->mv[dir][2 * i + j][1], mb_y);
                // The second pass averages into the result of the first, so the order of the
                // passes matters.
                pix = s->hdsp.avg;
            }
        } else {
            for (int i = 0; i < 2; i++) {
                // Pass 0 selects the field of the picture's own parity and pass 1 the other: for a
                // bottom field the selections are 1 and then 0.
                kr_mpv_mc_block<true>(s, dst, s->picture_structure != i + 1, ref, pix,
                                      s->mv[dir][2 * i][0], s->mv[dir][2 * i][1], 16, 0,
                                      mb_y >> 1);
                pix = s->hdsp.avg;
                // The opposite parity of a second field is in this frame.
                if (!s->first_field)
                    ref = cur;
            }
        }
        break;
    default:
        break;
    }
}

void h263_motion(KRMPVContext *s, Planes dst, int dir, uint8_t *const *ref, HpelTable pix,
                 QpelTable qpix)
{
    // Overlapped prediction takes precedence over mv_type, because apply_obmc reads four vectors
    // from the motion table whatever the type is. B pictures take the normal path.
    if (s->obmc && s->pict_type != KR_PICTURE_TYPE_B) {
        apply_obmc(s, dst, ref, pix);
        return;
    }
    switch (s->mv_type) {
    case KR_MV_TYPE_8X8: {
        int sx = 0, sy = 0;
        for (int i = 0; i < 4; i++) {
            const int vx = s->mv[dir][i][0], vy = s->mv[dir][i][1];
            uint8_t *dest = dst.y + 8 * (i & 1) + (i >> 1) * 8 * s->linesize;
            const int x = 16 * s->mb_x + 8 * (i & 1), y = 16 * s->mb_y + 8 * (i >> 1);
            if (s->quarter_sample) {
                qpel_block8(s, dest, ref[0], x, y, qpix[1], vx, vy);
                // Quarter samples are reduced to halves before summing, as kr_mpv_mc_chroma_4mv
                // expects half-sample sums. Each vector truncates on its own: four times 7 gives
                // 12, not 14.
                sx += vx / 2;
                sy += vy / 2;
            } else {
                hpel_block8(s, dest, ref[0], x, y, pix[1], vx, vy);
                sx += vx;
                sy += vy;
            }
        }
        kr_mpv_mc_chroma_4mv(s, dst.cb, dst.cr, ref, pix[1], sx, sy);
        break;
    }
    case KR_MV_TYPE_FIELD:
        // Field i of the destination gets its own vector and source field; the quarter-sample path
        // passes the field height of 8 itself.
        for (int i = 0; i < 2; i++) {
            if (s->quarter_sample)
                qpel_motion(s, dst, 1, i, s->field_select[dir][i], ref, pix, qpix,
                            s->mv[dir][i][0], s->mv[dir][i][1], 8);
            else
                kr_mpv_mc_field<false>(s, dst, i, s->field_select[dir][i], ref, pix,
                                       s->mv[dir][i][0], s->mv[dir][i][1], s->mb_y);
        }
        break;
    // Covers 16x16 and any other type, using the first vector for the whole macroblock.
    default:
        if (s->quarter_sample)
            qpel_motion(s, dst, 0, 0, 0, ref, pix, qpix, s->mv[dir][0][0], s->mv[dir][0][1], 16);
        else
            kr_mpv_mc_block<false>(s, dst, 0, ref, pix, s->mv[dir][0][0], s->mv[dir][0][1], 16,
                                   0, s->mb_y);
        break;
    }
}

} // namespace

// Predicts one macroblock from one reference; dir picks the vector set in s->mv. Whether the
// result overwrites or averages is decided by the function tables, so a caller can combine two
// directions by passing averaging tables in a second call. The MPEG-1/2 path ignores the
// quarter-sample table.
void kr_mpv_motion_compensate(KRMPVContext *s, uint8_t *dest_y, uint8_t *dest_cb,
                              uint8_t *dest_cr, int dir, uint8_t *const *ref_picture,
                              const KRHpelFunc (*pix_op)[4], const KRQpelFunc (*qpix_op)[16])
{
    prefetch_motion(s, ref_picture, dir);
    const Planes dst{dest_y, dest_cb, dest_cr};
    // Every format other than KR_FMT_MPEG1 takes the second path; there mc_internal tells
    // KR_FMT_H263 from the rest, which get full-sample chroma.
    if (s->out_format == KR_FMT_MPEG1)
        mpeg12_motion(s, dst, dir, ref_picture, pix_op);
    else
        h263_motion(s, dst, dir, ref_picture, pix_op, qpix_op);
}
