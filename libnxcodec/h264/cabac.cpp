// H.264 CABAC macroblock layer: skip and field flags, macroblock and
// sub-macroblock types, intra modes, reference indices and motion-vector
// differences, coded block pattern, QP delta and I_PCM, with the residual
// decoded by h264_cabac_residual.cpp.
#include <climits>
#include <cstdint>
#include <cstring>

#include "libnxcodec/cabac_bins.h"
#include "libnxcodec/h264/cabac.h"
#include "libnxcodec/h264/mb.h"
#include "libnxcodec/h264/mc.h"
#include "libnxcodec/h264/mvpred.h"
#include "libnxcodec/h264/h264dsp.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

namespace {

// Parses the CABAC syntax of one H.264 macroblock into the slice context's grids and the picture's
// per-macroblock arrays. kr_h264_decode_mb_cabac drives it in bitstream order: skip and field
// flags, type, prediction data, coded block pattern, transform size, QP delta, then the residual.
// The helpers share the arithmetic decoder in sl->cabac and the adaptive states in
// sl->cabac_state; code that holds the engine in a KRCabacBins must store finish() back before
// anything else reads sl->cabac. Neighbour values sit in grids 8 entries wide, addressed through
// scan8, with the left block at -1 and the one above at -8.
constexpr const uint8_t *scan8 = kr_h264_scan8;

// The value 255 marks rows whose mode or pattern does not come from the type: 4x4 intra parses
// both later, and I_PCM uses neither.
struct IntraTypeInfo {
    uint16_t type;
    uint8_t pred_mode;
    uint8_t cbp;
};

// The type combines the partition shape with the lists each partition uses. In the macroblock
// tables a partition_count of 4 sends the macroblock to decode_inter_8x8.
struct PartTypeInfo {
    uint16_t type;
    uint8_t partition_count;
};

constexpr IntraTypeInfo make_intra_row(int r)
{
    if (r == 0)
        return {KR_MB_INTRA4x4, 255, 255};
    if (r == 25)
        return {KR_MB_INTRA_PCM, 255, 255};
    // Rows 1 to 24 run through 4 prediction modes for each of 6 patterns. Row 14 gives r - 1 = 13,
    // so mode entry 13 & 3 = 1 and pattern entry 13 >> 2 = 3: mode 1 with pattern 15, which is
    // full luma and no chroma.
    constexpr uint8_t modes[4] = {2, 1, 0, 3};
    constexpr uint8_t cbps[6] = {0, 16, 32, 15, 31, 47};
    return {KR_MB_INTRA16x16, modes[(r - 1) & 3], cbps[(r - 1) >> 2]};
}

constexpr auto build_i_mb_type_info()
{
    // A function cannot return a plain array, so the rows travel inside a struct.
    struct Table {
        IntraTypeInfo rows[26];
    } t{};
    for (int r = 0; r < 26; r++)
        t.rows[r] = make_intra_row(r);
    return t;
}

constexpr auto i_mb_type_info = build_i_mb_type_info();

constexpr PartTypeInfo p_mb_type_info[5] = {
    {0x1008, 1}, {0x3010, 2}, {0x3020, 2}, {0x3040, 4}, {0x3240, 4},
};

constexpr PartTypeInfo b_mb_type_info[23] = {
    {0xF100, 1}, {0x1008, 1}, {0x4008, 1}, {0x5008, 1}, {0x3010, 2}, {0x3020, 2},
    {0xC010, 2}, {0xC020, 2}, {0x9010, 2}, {0x9020, 2}, {0x6010, 2}, {0x6020, 2},
    {0xB010, 2}, {0xB020, 2}, {0xE010, 2}, {0xE020, 2}, {0x7010, 2}, {0x7020, 2},
    {0xD010, 2}, {0xD020, 2}, {0xF010, 2}, {0xF020, 2}, {0xF040, 4},
};

constexpr PartTypeInfo p_sub_mb_type_info[4] = {
    {0x1008, 1}, {0x1010, 2}, {0x1020, 2}, {0x1040, 4},
};

constexpr PartTypeInfo b_sub_mb_type_info[13] = {
    {0x100, 1},  {0x1008, 1}, {0x4008, 1}, {0x5008, 1}, {0x3010, 2}, {0x3020, 2}, {0xC010, 2},
    {0xC020, 2}, {0xF010, 2}, {0xF020, 2}, {0x3040, 4}, {0xC040, 4}, {0xF040, 4},
};

// I_PCM sample count by chroma_format_idc.
constexpr int kPcmSamples[4] = {256, 384, 512, 768};

// Decodes straight on sl->cabac and adapts the chosen context. Mixing it with a held KRCabacBins
// would put the two out of step until finish() is stored.
inline int bin(KRH264SliceContext *sl, int ctx)
{
    return kr_cabac_decode_decision(&sl->cabac, sl->cabac_state + ctx);
}

// A neighbour from another slice counts as unavailable when contexts are chosen, so the callers
// test this before they look at its type.
inline bool in_slice(const KRH264Context *h, const KRH264SliceContext *sl, int mb_xy)
{
    return kr_h264_mb_slice(h, mb_xy) == sl->slice_num;
}

// Call this on the top macroblock of a pair: two rows up from there is the top macroblock of the
// pair above.
int decode_field_decoding_flag(KRH264Context *h, KRH264SliceContext *sl)
{
    const int above = sl->mb_index - 2 * h->mb_stride;
    // mb_field_decoding_flag still holds the value from before this pair, which stands for the
    // left pair when mb_x > 0. The callers therefore assign the result after the call returns.
    int ctx = (sl->mb_field_decoding_flag && sl->mb_x > 0) ? 1 : 0;
    if (in_slice(h, sl, above) && kr_mb_is_interlaced(h->cur_pic.mb_type[above]))
        ctx++;
    return bin(sl, 70 + ctx);
}

// Returns a row of b_sub_mb_type_info, 0 to 12. The bins 1, 1, 1, 0, 1, 0 trace as 3 + 4 + 2 + 0 =
// row 9.
int decode_b_mb_sub_type(KRH264SliceContext *sl)
{
    if (!bin(sl, 36))
        return 0;
    if (!bin(sl, 37))
        return 1 + bin(sl, 39);
    int type = 3;
    if (bin(sl, 38)) {
        if (bin(sl, 39))
            return 11 + bin(sl, 39);
        type += 4;
    }
    type += 2 * bin(sl, 39);
    type += bin(sl, 39);
    return type;
}

// The bin strings 1, 00, 011 and 010 give rows 0, 1, 2 and 3 of p_sub_mb_type_info.
int decode_p_mb_sub_type(KRH264SliceContext *sl)
{
    if (bin(sl, 21))
        return 0;
    if (!bin(sl, 22))
        return 1;
    return bin(sl, 23) ? 2 : 3;
}

int predicted_intra_mode(const KRH264SliceContext *sl, int n)
{
    const int left = sl->intra_mode_grid[scan8[n] - 1];
    const int top = sl->intra_mode_grid[scan8[n] - 8];
    // The smaller neighbour mode is the prediction. A negative entry means no usable neighbour
    // and, being the minimum, turns the result into mode 2 (DC): 5 and 3 predict 3, while -1 and 3
    // predict 2.
    const int m = left < top ? left : top;
    return m < 0 ? 2 : m;
}

// On the held engine of the macroblock's modes; the three bins of a
// remaining mode share one context, held in a register.
[[gnu::always_inline]] inline int decode_intra_pred_mode(KRCabacBins &b, int pred)
{
    if (b.bin(68))
        return pred;
    intptr_t st = KRCabacBins::held_state(b.state[69]);
    int mode = b.bin_reg(st);
    mode += 2 * b.bin_reg(st);
    mode += 4 * b.bin_reg(st);
    // The adapted state has to go back before the next block's mode uses context 69 again.
    b.state[69] = KRCabacBins::stored_state(st);
    // The three bins number the modes other than pred, so values from pred upwards move up by one.
    // With pred = 2, a coded 1 stays 1 and a coded 2 becomes 3.
    return mode + (mode >= pred);
}

// Truncated unary code of 0 to 3: the first bin's context counts the neighbours with a nonzero
// mode, the later bins share context 67. Skipped and I_PCM macroblocks store mode 0, so they add
// nothing.
int decode_chroma_pred_mode(KRH264Context *h, KRH264SliceContext *sl)
{
    int ctx = 0;
    if (sl->left_mb_type[0] && h->mb_chroma_pred_mode[sl->left_mb_index[0]])
        ctx++;
    if (sl->top_mb_type && h->mb_chroma_pred_mode[sl->top_mb_index])
        ctx++;
    if (!bin(sl, 64 + ctx))
        return 0;
    if (!bin(sl, 67))
        return 1;
    return bin(sl, 67) ? 3 : 2;
}

// The luma bits of coded_block_pattern, then the chroma value (when
// decode_chroma) in bits 4..5, on the held engine.
[[gnu::always_inline]] inline int decode_cbp(KRCabacBins &e, const KRH264SliceContext *sl,
                                             bool decode_chroma)
{
    // Hides the file-level bin() so that the calls below go to the held engine instead of
    // sl->cabac.
    auto bin = [&](int ctx) { return e.bin(ctx); };
    const int a = sl->left_cbp, b = sl->top_cbp;
    // Each 8x8 block's context adds 1 when the block to its left has no coefficients and 2 when
    // the one above has none. Blocks 1 and 3 of the left macroblock and 2 and 3 of the top one
    // touch this macroblock; inner neighbours come from the bits just decoded. With a = 0x2F and b
    // = 0 the first bin uses 73 + 0 + 2 = 75.
    int cbp = bin(73 + !(a & 0x02) + 2 * !(b & 0x04));
    cbp |= bin(73 + !(cbp & 0x01) + 2 * !(b & 0x08)) << 1;
    cbp |= bin(73 + !(a & 0x08) + 2 * !(cbp & 0x01)) << 2;
    cbp |= bin(73 + !(cbp & 0x04) + 2 * !(cbp & 0x02)) << 3;
    if (decode_chroma) {
        const int ca = (a >> 4) & 3, cb = (b >> 4) & 3;
        // The first bin tells whether chroma is coded at all, the second picks value 1 or 2. Two
        // set bins add 2 << 4 = 32 to the pattern.
        if (bin(77 + (ca != 0) + 2 * (cb != 0)))
            cbp |= (1 + bin(81 + (ca == 2) + 2 * (cb == 2))) << 4;
    }
    return cbp;
}

// The skipped macroblock at mb_index, built from its neighbours.
void decode_mb_skip(KRH264Context *h, KRH264SliceContext *sl)
{
    const int mb_xy = sl->mb_index;
    uint32_t mb_type = sl->mb_field_decoding_flag ? KR_MB_INTERLACED : 0;
    if (sl->slice_type_base == KR_H264_SLICE_B) {
        std::memset(h->mb_nnz[mb_xy], 0, 48);
        mb_type |= KR_MB_L0L1 | KR_MB_DIRECT2 | KR_MB_SKIP;
        // Spatial direct prediction works from the neighbouring blocks, so the caches must be
        // filled before kr_h264_pred_direct_motion.
        if (sl->direct_spatial_mv_pred_flag) {
            kr_h264_fill_decode_neighbours(h, sl, (int)mb_type);
            kr_h264_fill_decode_caches(h, sl, (int)mb_type);
        }
        int t = (int)mb_type;
        kr_h264_pred_direct_motion(h, sl, &t);
        // The prediction may rewrite the type through its pointer, so the skip flag is set again.
        // Later skip-flag contexts depend on it.
        mb_type = (uint32_t)t | KR_MB_SKIP;
        kr_h264_write_back_motion(h, sl, mb_type);
        h->mb_cbp[mb_xy] = 0;
    } else {
        mb_type |= KR_MB_16x16 | KR_MB_L0 | KR_MB_SKIP;
        kr_h264_skip_mb_p(h, sl, mb_type);
    }
    h->cur_pic.mb_type[mb_xy] = mb_type;
    h->cur_pic.mb_qp[mb_xy] = (int8_t)sl->qp;
    kr_h264_set_mb_slice(h, mb_xy, sl->slice_num);
    h->mb_chroma_pred_mode[mb_xy] = 0;
    // For a top macroblock in MBAFF this tells the bottom one that its skip flag has been read
    // already. The zero delta picks context 60 for the next QP delta.
    sl->prev_mb_skipped = 1;
    sl->last_qp_delta = 0;
}

// Reads a reference index for partition block n and checks it against the
// list's count; -1 after "Reference %d >= %d".
int read_ref(KRH264Context *h, KRH264SliceContext *sl, int list, int n, int *ref)
{
    // A field macroblock in an MBAFF frame addresses single fields, which doubles the count. With
    // one choice nothing is coded and index 0 is implied; one frame reference seen as two fields
    // gives rc = 2, so an index is read.
    const unsigned rc = (unsigned)sl->ref_count[list] << sl->mbaff_field_mb;
    if (rc < 2) {
        *ref = 0;
        return 0;
    }
    *ref = kr_h264_decode_ref_idx(sl, list, n);
    // The unsigned comparison also catches the -1 that kr_h264_decode_ref_idx returns for an
    // overlong code.
    if ((unsigned)*ref >= rc) {
        nx_log(h->codec_ctx, NX_LOG_ERROR, "Reference %d >= %d\n", *ref, (int)rc);
        return -1;
    }
    return 0;
}

// One motion-vector difference component on a held engine: the signed
// value, its magnitude (capped at 70) into *magnitude; INT32_MIN after an
// overflowing escape.
[[gnu::always_inline]] inline int decode_mvd(KRCabacBins &b, KRH264SliceContext *sl,
                                             int ctx_base, int amvd, int *magnitude)
{
    uint8_t *state = sl->cabac_state + ctx_base;
    // amvd is the sum of the left and upper magnitudes. Sums below 3, from 3 to 32, and from 33 up
    // select the first, second and third context; a zero bin means no difference and no sign bin.
    if (!b.bin_at(state + (amvd >= 3) + (amvd >= 33))) {
        *magnitude = 0;
        return 0;
    }
    // Prefix bins 1..3 on contexts 3..5, the later ones all on context 6
    // (held in a register).
    uint8_t *prefix = state + 3;
    int mvd = 1;
    while (mvd < 4 && b.bin_at(prefix + mvd - 1))
        mvd++;
    if (mvd == 4) {
        intptr_t st = KRCabacBins::held_state(prefix[3]);
        while (mvd < 9 && b.bin_reg(st))
            mvd++;
        prefix[3] = KRCabacBins::stored_state(st);
    }
    // A full prefix of 9 continues as an Exp-Golomb escape with k starting at 3. Bypass bins 1, 0
    // give 9 + 8 = 17 with k = 4, and the suffix 0101 adds 5 for a total of 22.
    if (mvd >= 9) {
        int k = 3;
        while (b.bypass<true>()) {
            mvd += 1 << k;
            k++;
            // Bounding k keeps the sum within an int when the input is damaged.
            if (k > 24) {
                nx_log(sl->h ? sl->h->codec_ctx : nullptr, NX_LOG_ERROR,
                       "overflow in decode_cabac_mb_mvd\n");
                return INT_MIN;
            }
        }
        // Capping the stored magnitude at 70 keeps it within a byte and does not change a later
        // context: 70 alone already exceeds the highest threshold, 33.
        while (k--)
            mvd += b.bypass<true>() << k;
        *magnitude = mvd < 70 ? mvd : 70;
    } else {
        *magnitude = mvd;
    }
    return b.bypass_signed(mvd);
}

// Both difference components of block n; their magnitudes into mvd.
int read_mvd(KRH264SliceContext *sl, int list, int n, int *dx, int *dy, uint32_t *mvd)
{
    const uint8_t(*grid)[2] = sl->mvd_grid[list];
    const int at = scan8[n];
    // The context sums use the stored magnitudes of the left and upper blocks, so mvd_grid must be
    // up to date for the blocks decoded earlier.
    const int amvd0 = grid[at - 1][0] + grid[at - 8][0];
    const int amvd1 = grid[at - 1][1] + grid[at - 8][1];
    int mx_mag = 0, my_mag = 0;
    KRCabacBins b(sl->cabac, sl->cabac_state);
    *dx = decode_mvd(b, sl, 40, amvd0, &mx_mag);
    *dy = decode_mvd(b, sl, 47, amvd1, &my_mag);
    // The engine goes back before the overflow test, so sl->cabac is current on the error path
    // too.
    sl->cabac = b.finish();
    if (*dx == INT_MIN || *dy == INT_MIN)
        return NXERROR_INVALIDDATA;
    *mvd = (uint32_t)mx_mag | ((uint32_t)my_mag << 8);
    return 0;
}

// Sub-macroblock types, references and vectors of an 8x8 macroblock.
int decode_inter_8x8(KRH264Context *h, KRH264SliceContext *sl, uint32_t *mb_type,
                     int *dct8x8_allowed)
{
    const KRH264SPS *sps = h->ps.active_sps;
    // The stream holds the four sub-macroblock types first, then the reference indices of list 0
    // and list 1, then the vectors in the same list order. The separate loops follow that order
    // and cannot be merged.
    int sub_partition_count[4];
    int ref[2][4];
    if (sl->slice_type_base == KR_H264_SLICE_B) {
        for (int i = 0; i < 4; i++) {
            const PartTypeInfo &info = b_sub_mb_type_info[decode_b_mb_sub_type(sl)];
            sl->sub_mb_type[i] = info.type;
            sub_partition_count[i] = info.partition_count;
        }
        if ((sl->sub_mb_type[0] | sl->sub_mb_type[1] | sl->sub_mb_type[2] | sl->sub_mb_type[3]) &
            KR_MB_DIRECT2) {
            int t = (int)*mb_type;
            kr_h264_pred_direct_motion(h, sl, &t);
            *mb_type = (uint32_t)t;
            // Direct prediction has filled blocks 1 and 3, which come later in decoding order.
            // Their corner entries are marked unavailable so that vector prediction in an earlier
            // block does not use them as an upper-right neighbour; the vector loop restores them
            // in turn.
            sl->ref_grid[0][scan8[4]] = sl->ref_grid[1][scan8[4]] = KR_PART_NOT_AVAILABLE;
            sl->ref_grid[0][scan8[12]] = sl->ref_grid[1][scan8[12]] = KR_PART_NOT_AVAILABLE;
            // The grid holds bytes, so the type is shifted right by one to fit the direct flag.
            // kr_h264_decode_ref_idx tests KR_MB_DIRECT2 >> 1 to match.
            for (int i = 0; i < 4; i++)
                kr_h264_fill_rect(&sl->direct_grid[scan8[4 * i]], 2, 2, 8,
                                  (sl->sub_mb_type[i] >> 1) & 0xFF, 1);
        }
    } else {
        for (int i = 0; i < 4; i++) {
            const PartTypeInfo &info = p_sub_mb_type_info[decode_p_mb_sub_type(sl)];
            sl->sub_mb_type[i] = info.type;
            sub_partition_count[i] = info.partition_count;
        }
    }

    for (int list = 0; list < sl->list_count; list++) {
        for (int i = 0; i < 4; i++) {
            if (kr_mb_is_direct(sl->sub_mb_type[i]))
                continue;
            if (kr_mb_is_dir(sl->sub_mb_type[i], 0, list)) {
                if (read_ref(h, sl, list, 4 * i, &ref[list][i]) < 0)
                    return -1;
            } else {
                ref[list][i] = KR_LIST_NOT_USED;
            }
            // Three of the block's four entries are written, enough for the index contexts of the
            // blocks to the right and below. The corner r[0] waits for the vector loop, as it must
            // not look decoded to an earlier block.
            int8_t *r = &sl->ref_grid[list][scan8[4 * i]];
            r[1] = r[8] = r[9] = (int8_t)ref[list][i];
        }
    }

    if (*dct8x8_allowed) {
        // Sub-macroblock shapes are named at twice their size: KR_MB_16x16 is a whole 8x8 block,
        // 16x8 is 8x4, 8x16 is 4x8 and 8x8 is 4x4. An 8x8 transform may not span smaller
        // partitions, and direct blocks count as small unless direct_8x8_inference_flag is set.
        const uint32_t small = KR_MB_16x8 | KR_MB_8x16 | KR_MB_8x8 |
                               (sps->direct_8x8_inference_flag ? 0 : KR_MB_DIRECT2);
        for (int i = 0; i < 4; i++)
            if (sl->sub_mb_type[i] & small)
                *dct8x8_allowed = 0;
    }

    for (int list = 0; list < sl->list_count; list++) {
        for (int i = 0; i < 4; i++) {
            // This block's turn has come, so its corner takes the reference from the entry beside
            // it.
            sl->ref_grid[list][scan8[4 * i]] = sl->ref_grid[list][scan8[4 * i] + 1];
            const uint32_t sub_type = sl->sub_mb_type[i];
            if (kr_mb_is_direct(sub_type)) {
                // Direct blocks already have their vectors; no difference was coded, so later
                // context sums must see zeros.
                kr_h264_fill_rect(sl->mvd_grid[list][scan8[4 * i]], 2, 2, 8, 0, 2);
                continue;
            }
            if (!kr_mb_is_dir(sub_type, 0, list)) {
                kr_h264_fill_rect(sl->mv_grid[list][scan8[4 * i]], 2, 2, 8, 0, 4);
                kr_h264_fill_rect(sl->mvd_grid[list][scan8[4 * i]], 2, 2, 8, 0, 2);
                continue;
            }
            // Width in 4x4 units, also the step between partition indices. For i = 1, two 8x4
            // parts start at blocks 4 and 6, two 4x8 parts at 4 and 5, and four 4x4 parts at 4 to
            // 7.
            const int block_width = (sub_type & (KR_MB_16x16 | KR_MB_16x8)) ? 2 : 1;
            for (int j = 0; j < sub_partition_count[i]; j++) {
                const int index = 4 * i + block_width * j;
                int mx, my, dx, dy;
                uint32_t mvd;
                kr_h264_pred_motion(h, sl, index, block_width, list,
                                    sl->ref_grid[list][scan8[index]], &mx, &my);
                const int ret = read_mvd(sl, list, index, &dx, &dy, &mvd);
                if (ret < 0)
                    return ret;
                const uint32_t mv = kr_pack_mv(mx + dx, my + dy);
                int16_t(*mv_grid)[2] = &sl->mv_grid[list][scan8[index]];
                uint8_t(*mvd_grid)[2] = &sl->mvd_grid[list][scan8[index]];
                int w = 1, hgt = 1;
                if (sub_type & KR_MB_16x16)
                    w = hgt = 2;
                else if (sub_type & KR_MB_16x8)
                    w = 2;
                else if (sub_type & KR_MB_8x16)
                    hgt = 2;
                // Both grids must be filled before the next partition, whose prediction and
                // contexts read them.
                kr_h264_fill_rect(mv_grid, w, hgt, 8, mv, 4);
                kr_h264_fill_rect(mvd_grid, w, hgt, 8, mvd, 2);
            }
        }
    }
    return 0;
}

// References and vectors of 16x16, 16x8 and 8x16 macroblocks.
int decode_inter_partitions(KRH264Context *h, KRH264SliceContext *sl, uint32_t mb_type)
{
    if (mb_type & KR_MB_16x16) {
        // The reference indices of both lists precede the first vector in the stream, hence two
        // passes over the lists.
        for (int list = 0; list < sl->list_count; list++) {
            if (!kr_mb_is_dir(mb_type, 0, list))
                continue;
            int ref;
            if (read_ref(h, sl, list, 0, &ref) < 0)
                return -1;
            kr_h264_fill_rect(&sl->ref_grid[list][scan8[0]], 4, 4, 8, (uint8_t)ref, 1);
        }
        for (int list = 0; list < sl->list_count; list++) {
            if (!kr_mb_is_dir(mb_type, 0, list))
                continue;
            int mx, my, dx, dy;
            uint32_t mvd;
            kr_h264_pred_motion(h, sl, 0, 4, list, sl->ref_grid[list][scan8[0]], &mx, &my);
            const int ret = read_mvd(sl, list, 0, &dx, &dy, &mvd);
            if (ret < 0)
                return ret;
            kr_h264_fill_rect(sl->mvd_grid[list][scan8[0]], 4, 4, 8, mvd, 2);
            kr_h264_fill_rect(sl->mv_grid[list][scan8[0]], 4, 4, 8, kr_pack_mv(mx + dx, my + dy),
                              4);
        }
        return 0;
    }

    // 16x8: top and bottom halves at blocks 0 and 8; 8x16: left and right
    // halves at blocks 0 and 4.
    const bool is_16x8 = mb_type & KR_MB_16x8;
    // Sizes are in 4x4 blocks: 4 by 2 for the halves of 16x8, 2 by 4 for those of 8x16.
    const int w = is_16x8 ? 4 : 2, hgt = is_16x8 ? 2 : 4;
    for (int list = 0; list < sl->list_count; list++) {
        for (int i = 0; i < 2; i++) {
            const int n = is_16x8 ? 8 * i : 4 * i;
            int ref = KR_LIST_NOT_USED;
            // read_ref consumes bins, so it may run just for a partition that uses this list.
            // Otherwise ref keeps KR_LIST_NOT_USED, which survives the byte cast because the grid
            // is read back as signed.
            if (kr_mb_is_dir(mb_type, i, list) && read_ref(h, sl, list, n, &ref) < 0)
                return -1;
            kr_h264_fill_rect(&sl->ref_grid[list][scan8[n]], w, hgt, 8, (uint8_t)ref, 1);
        }
    }
    for (int list = 0; list < sl->list_count; list++) {
        for (int i = 0; i < 2; i++) {
            const int n = is_16x8 ? 8 * i : 4 * i;
            if (!kr_mb_is_dir(mb_type, i, list)) {
                // Partitions that skip this list leave zeros, so that neighbours do not pick up
                // values from an earlier macroblock.
                kr_h264_fill_rect(sl->mv_grid[list][scan8[n]], w, hgt, 8, 0, 4);
                kr_h264_fill_rect(sl->mvd_grid[list][scan8[n]], w, hgt, 8, 0, 2);
                continue;
            }
            int mx, my, dx, dy;
            uint32_t mvd;
            const int ref = sl->ref_grid[list][scan8[n]];
            if (is_16x8)
                kr_h264_pred_16x8_motion(h, sl, n, list, ref, &mx, &my);
            else
                kr_h264_pred_8x16_motion(h, sl, n, list, ref, &mx, &my);
            const int ret = read_mvd(sl, list, n, &dx, &dy, &mvd);
            if (ret < 0)
                return ret;
            kr_h264_fill_rect(sl->mvd_grid[list][scan8[n]], w, hgt, 8, mvd, 2);
            kr_h264_fill_rect(sl->mv_grid[list][scan8[n]], w, hgt, 8, kr_pack_mv(mx + dx, my + dy),
                              4);
        }
    }
    return 0;
}

// In 4:4:4 with the 8x8 transform, the counts facing a neighbour coded
// with 4x4 transforms are replaced.
void patch_444_neighbour_counts(const KRH264Context *h, KRH264SliceContext *sl, uint32_t mb_type)
{
    // The cast turns a negative build number into a huge one, which selects the newer rule.
    const bool old_rule = (unsigned)h->x264_build <= 150u;
    auto value_for = [&](uint32_t neighbour) -> uint8_t {
        // The older rule looks at the current macroblock and uses 64 if it is intra; the newer one
        // uses 64 just for an I_PCM neighbour.
        if (old_rule)
            return kr_mb_is_intra(mb_type) ? 64 : 0;
        return (neighbour & KR_MB_INTRA_PCM) ? 64 : 0;
    };
    for (int half = 0; half < 2; half++) {
        const uint32_t t = sl->left_mb_type[half];
        // A type of 0 means there is no such neighbour, and one with the 8x8 transform already has
        // matching counts; both stay as they are.
        if (!t || (t & KR_MB_8x8DCT))
            continue;
        const uint8_t v = value_for(t);
        for (int plane = 0; plane < 3; plane++) {
            // Planes lie 40 entries (five rows of 8) apart, and column 3 is the one left of the
            // macroblock. For plane 1 and half 1 this is 40 + 3 + 24 = 67, and col[8] is the row
            // below at 75.
            uint8_t *col = sl->nnz_grid + 40 * plane + 3 + 8 * (1 + 2 * half);
            col[0] = col[8] = v;
        }
    }
    const uint32_t top = sl->top_mb_type;
    if (top && !(top & KR_MB_8x8DCT)) {
        const uint8_t v = value_for(top);
        for (int plane = 0; plane < 3; plane++)
            std::memset(sl->nnz_grid + 40 * plane + 4, v, 4);
    }
}

} // namespace

// Finds the left (mba_xy) and upper (mbb_xy) neighbours and picks one of three contexts by how
// many of them are in the slice and not skipped. In MBAFF, mb_field_decoding_flag must already
// hold the value to assume for this pair.
int kr_h264_decode_mb_skip_flag(KRH264Context *h, KRH264SliceContext *sl, int mb_x, int mb_y)
{
    const int stride = h->mb_stride;
    int mba_xy, mbb_xy;
    if (h->mbaff_frame) {
        const int pair_top = mb_x + (mb_y & ~1) * stride;
        mba_xy = pair_top - 1;
        // A bottom macroblock pairs with the left pair's bottom one if both pairs are of the same
        // kind, frame or field. Otherwise the left pair's top macroblock is used.
        if ((mb_y & 1) && in_slice(h, sl, mba_xy) &&
            sl->mb_field_decoding_flag == (kr_mb_is_interlaced(h->cur_pic.mb_type[mba_xy]) ? 1 : 0))
            mba_xy += stride;
        if (sl->mb_field_decoding_flag) {
            // One row above the pair is the bottom macroblock of the upper pair. A top field
            // macroblock moves one row further up, to the top one, if that pair is field coded
            // too.
            mbb_xy = pair_top - stride;
            if (!(mb_y & 1) && in_slice(h, sl, mbb_xy) &&
                kr_mb_is_interlaced(h->cur_pic.mb_type[mbb_xy]))
                mbb_xy -= stride;
        } else {
            mbb_xy = mb_x + (mb_y - 1) * stride;
        }
    } else {
        const int mb_xy = mb_x + mb_y * stride;
        mba_xy = mb_xy - 1;
        // Rows of the two fields alternate in a field picture, so the upper neighbour is two rows
        // away. With a stride of 120, macroblock 485 looks at 245.
        mbb_xy = mb_xy - (stride << (h->picture_structure != KR_H264_PICT_FRAME ? 1 : 0));
    }
    int ctx = 0;
    if (in_slice(h, sl, mba_xy) && !(h->cur_pic.mb_type[mba_xy] & KR_MB_SKIP))
        ctx++;
    if (in_slice(h, sl, mbb_xy) && !(h->cur_pic.mb_type[mbb_xy] & KR_MB_SKIP))
        ctx++;
    return bin(sl, (sl->slice_type_base == KR_H264_SLICE_B ? 24 : 11) + ctx);
}

int kr_h264_decode_intra_mb_type(KRH264SliceContext *sl, int ctx_base, int intra_slice)
{
    int base = ctx_base;
    if (intra_slice) {
        int ctx = 0;
        if (sl->left_mb_type[0] & (KR_MB_INTRA16x16 | KR_MB_INTRA_PCM))
            ctx++;
        if (sl->top_mb_type & (KR_MB_INTRA16x16 | KR_MB_INTRA_PCM))
            ctx++;
        if (!bin(sl, base + ctx))
            return 0;
        base += 2;
    } else if (!bin(sl, base)) {
        return 0;
    }
    // I_PCM is signalled by a terminate bin, not by an adaptive context.
    if (kr_cabac_decode_terminate(&sl->cabac))
        return 25;
    int type = 1;
    type += 12 * bin(sl, base + 1);
    if (bin(sl, base + 2))
        type += 4 + 4 * bin(sl, base + 2 + intra_slice);
    type += 2 * bin(sl, base + 3 + intra_slice);
    type += bin(sl, base + 3 + 2 * intra_slice);
    return type;
}

int kr_h264_decode_ref_idx(KRH264SliceContext *sl, int list, int n)
{
    const int at = scan8[n];
    const int ref_a = sl->ref_grid[list][at - 1];
    const int ref_b = sl->ref_grid[list][at - 8];
    int ctx = 0;
    if (sl->slice_type_base == KR_H264_SLICE_B) {
        // A direct neighbour got its reference by prediction, not from the stream, so it does not
        // raise the context.
        if (ref_a > 0 && !(sl->direct_grid[at - 1] & (KR_MB_DIRECT2 >> 1)))
            ctx++;
        if (ref_b > 0 && !(sl->direct_grid[at - 8] & (KR_MB_DIRECT2 >> 1)))
            ctx += 2;
    } else {
        if (ref_a > 0)
            ctx++;
        if (ref_b > 0)
            ctx += 2;
    }
    int ref = 0;
    while (bin(sl, 54 + ctx)) {
        ref++;
        // The first bin uses offset 0 to 3, the second 4, and later ones stay at 5 because (5 >>
        // 2) + 4 is 5 again.
        ctx = (ctx >> 2) + 4;
        // Ends a runaway unary code; read_ref then rejects the -1.
        if (ref >= 32)
            return -1;
    }
    return ref;
}

// Decodes a single component on its own held engine and stores the engine back even when the
// result is INT_MIN.
int kr_h264_decode_cabac_mb_mvd(KRH264SliceContext *sl, int ctx_base, int amvd, int *magnitude)
{
    KRCabacBins b(sl->cabac, sl->cabac_state);
    const int mvd = decode_mvd(b, sl, ctx_base, amvd, magnitude);
    sl->cabac = b.finish();
    return mvd;
}

// Parses the macroblock at sl->mb_x, sl->mb_y and returns 0 or a negative error. Macroblocks must
// come in decoding order, since the skip state, last QP delta, running QP and neighbour arrays
// carry over from one call to the next.
int kr_h264_decode_mb_cabac(KRH264Context *h, KRH264SliceContext *sl)
{
    const KRH264SPS *sps = h->ps.active_sps;
    const KRH264PPS *pps = h->ps.active_pps;
    void *logctx = h->codec_ctx;
    // No conforming stream codes SI slices with CABAC; their syntax differs.
    if (sl->slice_type == KR_H264_SLICE_SI)
        return NXERROR_INVALIDDATA;

    const int mb_xy = sl->mb_index = sl->mb_x + sl->mb_y * h->mb_stride;
    // Format 0 has no chroma, and format 3 codes its chroma planes like luma, so the chroma mode
    // and pattern are read for formats 1 and 2.
    const int decode_chroma = sps->chroma_format_idc == 1 || sps->chroma_format_idc == 2;
    uint32_t mb_type = 0;
    int partition_count = 0;
    int cbp = 0;
    int dct8x8_allowed = pps->transform_8x8_mode_flag;

    if (sl->slice_type_base != KR_H264_SLICE_I) {
        int skip;
        // The bottom flag was read ahead while the skipped top macroblock was parsed; reading it
        // again would consume foreign bins.
        if (h->mbaff_frame && (sl->mb_y & 1) && sl->prev_mb_skipped)
            skip = sl->next_mb_skipped;
        else
            skip = kr_h264_decode_mb_skip_flag(h, sl, sl->mb_x, sl->mb_y);
        if (skip) {
            if (h->mbaff_frame && !(sl->mb_y & 1)) {
                // The bottom macroblock's context sees a skipped one above.
                h->cur_pic.mb_type[mb_xy] = KR_MB_SKIP;
                // The pair's field flag is coded if at least one of its macroblocks is not
                // skipped. The bottom skip flag is therefore read first, and the field flag next
                // if needed, because the top macroblock's inferred motion depends on it.
                sl->next_mb_skipped = kr_h264_decode_mb_skip_flag(h, sl, sl->mb_x, sl->mb_y + 1);
                if (!sl->next_mb_skipped)
                    sl->mbaff_field_mb = sl->mb_field_decoding_flag =
                        decode_field_decoding_flag(h, sl);
            }
            decode_mb_skip(h, sl);
            return 0;
        }
    }
    // A bottom macroblock reuses the pair's flag, including the one read ahead after a skipped top
    // macroblock.
    if (h->mbaff_frame && !(sl->mb_y & 1))
        sl->mbaff_field_mb = sl->mb_field_decoding_flag = decode_field_decoding_flag(h, sl);
    sl->prev_mb_skipped = 0;
    kr_h264_fill_decode_neighbours(h, sl, sl->mb_field_decoding_flag ? KR_MB_INTERLACED : 0);

    int intra_row = -1;
    if (sl->slice_type_base == KR_H264_SLICE_B) {
        int ctx = 0;
        // A missing neighbour has type 0, and 0 - 1 sets all bits, so it passes the test as direct
        // and adds nothing to the context.
        if (!((sl->left_mb_type[0] - 1) & KR_MB_DIRECT2))
            ctx++;
        if (!((sl->top_mb_type - 1) & KR_MB_DIRECT2))
            ctx++;
        int row;
        if (!bin(sl, 27 + ctx)) {
            row = 0;
        } else if (!bin(sl, 30)) {
            row = 1 + bin(sl, 32);
        } else {
            // Four bins select the row: below 8 gives rows 3 to 10, 13 leads to an intra type, 14
            // and 15 are rows 11 and 22. For 8 to 12 one more bin completes the code: bits = 10
            // with a set bin gives 20 + 1 - 4 = row 17.
            int bits = bin(sl, 31) << 3;
            bits |= bin(sl, 32) << 2;
            bits |= bin(sl, 32) << 1;
            bits |= bin(sl, 32);
            if (bits < 8)
                row = bits + 3;
            else if (bits == 13)
                row = -1, intra_row = kr_h264_decode_intra_mb_type(sl, 32, 0);
            else if (bits == 14)
                row = 11;
            else if (bits == 15)
                row = 22;
            else
                row = 2 * bits + bin(sl, 32) - 4;
        }
        if (row >= 0) {
            partition_count = b_mb_type_info[row].partition_count;
            mb_type = b_mb_type_info[row].type;
        }
    } else if (sl->slice_type_base == KR_H264_SLICE_P) {
        if (!bin(sl, 14)) {
            int row;
            // Contexts 15 to 17 yield rows 0 or 3 on a clear first bin, and 2 or 1 on a set one.
            if (!bin(sl, 15))
                row = 3 * bin(sl, 16);
            else
                row = 2 - bin(sl, 17);
            partition_count = p_mb_type_info[row].partition_count;
            mb_type = p_mb_type_info[row].type;
        } else {
            intra_row = kr_h264_decode_intra_mb_type(sl, 17, 0);
        }
    } else {
        intra_row = kr_h264_decode_intra_mb_type(sl, 3, 1);
    }
    if (intra_row >= 0) {
        partition_count = 0;
        // This pattern holds for 16x16 intra; for 4x4 intra decode_cbp replaces the 255 later.
        cbp = i_mb_type_info.rows[intra_row].cbp;
        sl->intra16x16_pred_mode = i_mb_type_info.rows[intra_row].pred_mode;
        mb_type = i_mb_type_info.rows[intra_row].type;
    }
    if (sl->mb_field_decoding_flag)
        mb_type |= KR_MB_INTERLACED;
    kr_h264_set_mb_slice(h, mb_xy, sl->slice_num);

    if (mb_type & KR_MB_INTRA_PCM) {
        // Size in bytes of the raw samples: 384 for 4:2:0 at 8 bits, 384 * 10 / 8 = 480 at 10
        // bits.
        const ptrdiff_t size = (ptrdiff_t)kPcmSamples[sps->chroma_format_idc] *
                               sps->bit_depth_luma / 8;
        const int ret = kr_cabac_skip_bytes(&sl->cabac, size, &sl->pcm_samples);
        if (ret < 0)
            return ret;
        // In the layout of decode_cbp the low six bits read as luma 15 and chroma 2, so everything
        // counts as coded. The counts of 16 below say the same for each 4x4 block.
        h->mb_cbp[mb_xy] = 0xF7EF;
        h->mb_chroma_pred_mode[mb_xy] = 0;
        // The stored QP is 0, but sl->qp is left alone, so the next delta still builds on the
        // earlier running value.
        h->cur_pic.mb_qp[mb_xy] = 0;
        std::memset(h->mb_nnz[mb_xy], 16, 48);
        h->cur_pic.mb_type[mb_xy] = mb_type;
        sl->last_qp_delta = 0;
        return 0;
    }

    // The caches depend on the type, including its interlaced bit, so they are filled once both
    // are known and before any prediction reads them.
    kr_h264_fill_decode_caches(h, sl, (int)mb_type);

    if (kr_mb_is_intra(mb_type)) {
        if (mb_type & KR_MB_INTRA4x4) {
            if (pps->transform_8x8_mode_flag && bin(sl, 399 + sl->neighbour_transform_size))
                mb_type |= KR_MB_8x8DCT;
            {
                KRCabacBins e(sl->cabac, sl->cabac_state);
                if (mb_type & KR_MB_8x8DCT) {
                    for (int i = 0; i < 16; i += 4) {
                        const int mode = decode_intra_pred_mode(e, predicted_intra_mode(sl, i));
                        // One mode covers four 4x4 blocks. It must be stored before the next
                        // block, whose prediction reads it.
                        kr_h264_fill_rect(&sl->intra_mode_grid[scan8[i]], 2, 2, 8,
                                          (uint8_t)mode, 1);
                    }
                } else {
                    for (int i = 0; i < 16; i++)
                        sl->intra_mode_grid[scan8[i]] =
                            (int8_t)decode_intra_pred_mode(e, predicted_intra_mode(sl, i));
                }
                // Later readers such as decode_chroma_pred_mode use sl->cabac, so the held engine
                // has to end here.
                sl->cabac = e.finish();
            }
            // The modes are written back as parsed, before the availability check is handed the
            // grid.
            kr_h264_write_back_intra_pred_mode(h, sl);
            if (kr_h264_check_intra4x4_modes(sl->intra_mode_grid, logctx, sl->top_avail_mask,
                                             sl->left_avail_mask) < 0)
                return -1;
        } else {
            sl->intra16x16_pred_mode = kr_h264_check_intra_mode(
                logctx, sl->top_avail_mask, sl->left_avail_mask, sl->intra16x16_pred_mode, 0);
            if (sl->intra16x16_pred_mode < 0)
                return -1;
        }
        if (decode_chroma) {
            const int mode = decode_chroma_pred_mode(h, sl);
            // The parsed mode is kept for neighbour contexts, while the checked result in
            // sl->chroma_pred_mode may differ or be negative for an error.
            h->mb_chroma_pred_mode[mb_xy] = (uint8_t)mode;
            sl->chroma_pred_mode = kr_h264_check_intra_mode(logctx, sl->top_avail_mask,
                                                            sl->left_avail_mask, mode, 1);
            if (sl->chroma_pred_mode < 0)
                return -1;
        } else {
            sl->chroma_pred_mode = 6; // fills with the middle value
        }
    } else if (partition_count == 4) {
        const int ret = decode_inter_8x8(h, sl, &mb_type, &dct8x8_allowed);
        if (ret < 0)
            return ret;
    } else if (kr_mb_is_direct(mb_type)) {
        int t = (int)mb_type;
        kr_h264_pred_direct_motion(h, sl, &t);
        mb_type = (uint32_t)t;
        // Direct macroblocks code no differences, so both lists get zeros for later context sums.
        kr_h264_fill_rect(sl->mvd_grid[0][scan8[0]], 4, 4, 8, 0, 2);
        kr_h264_fill_rect(sl->mvd_grid[1][scan8[0]], 4, 4, 8, 0, 2);
        dct8x8_allowed &= sps->direct_8x8_inference_flag;
    } else {
        const int ret = decode_inter_partitions(h, sl, mb_type);
        if (ret < 0)
            return ret;
    }

    if (mb_type & KR_MB_PARTITIONS) {
        kr_h264_write_back_motion(h, sl, mb_type);
        h->mb_chroma_pred_mode[mb_xy] = 0;
    }

    // The pattern, the transform size and the QP delta on one held engine.
    KRCabacBins e(sl->cabac, sl->cabac_state);
    // For 16x16 intra the pattern came with the type and no bins are read. Without separate chroma
    // syntax a value above 15 would claim chroma coefficients, so it is rejected.
    if (!(mb_type & KR_MB_INTRA16x16)) {
        cbp = decode_cbp(e, sl, decode_chroma);
    } else if (!decode_chroma && cbp > 15) {
        nx_log(logctx, NX_LOG_ERROR, "gray chroma\n");
        return NXERROR_INVALIDDATA;
    }
    h->mb_cbp[mb_xy] = (uint16_t)cbp;
    sl->coded_pattern = cbp;

    // The flag is in the stream just under these conditions, and the bin must be tested last so
    // that it is not consumed otherwise. Intra macroblocks read theirs before the modes.
    if (dct8x8_allowed && (cbp & 15) && !kr_mb_is_intra(mb_type) &&
        e.bin(399 + sl->neighbour_transform_size))
        mb_type |= KR_MB_8x8DCT;

    // Must precede the residual, which takes its contexts from these counts.
    if (sps->chroma_format_idc == 3 && (mb_type & KR_MB_8x8DCT))
        patch_444_neighbour_counts(h, sl, mb_type);

    h->cur_pic.mb_type[mb_xy] = mb_type;

    // A 16x16 intra macroblock carries a QP delta even with an empty pattern, because its luma DC
    // coefficients are still coded.
    if (cbp || (mb_type & KR_MB_INTRA16x16)) {
        // The range grows by 6 per extra bit of depth: 51 at 8 bits, 63 at 10.
        const int max_qp = 51 + 6 * (sps->bit_depth_luma - 8);
        int delta = 0;
        if (e.bin(60 + (sl->last_qp_delta != 0))) {
            int v = 1;
            int ctx = 62;
            while (e.bin(ctx)) {
                ctx = 63;
                // Bounds the unary code, and with it the delta, to max_qp in either direction. The
                // single wrap below relies on that.
                if (++v > 2 * max_qp) {
                    nx_log(logctx, NX_LOG_ERROR, "cabac decode of qscale diff failed at %d %d\n",
                           sl->mb_x, sl->mb_y);
                    sl->cabac = e.finish();
                    return -1;
                }
            }
            // Maps 1, 2, 3, 4 to +1, -1, +2, -2.
            delta = (v & 1) ? (v + 1) / 2 : -((v + 1) / 2);
        }
        // The residual decoder reads sl->cabac, so the engine is stored back first.
        sl->cabac = e.finish();
        sl->last_qp_delta = delta;
        sl->qp += delta;
        // QP wraps modulo max_qp + 1. At 8 bits, 50 + 5 = 55 becomes 3, and 2 - 4 = -2 becomes 50.
        if (sl->qp < 0)
            sl->qp += max_qp + 1;
        else if (sl->qp > max_qp)
            sl->qp -= max_qp + 1;
        // The chroma tables are indexed by the wrapped QP, so the lookup has to follow the
        // correction.
        sl->chroma_qp[0] = pps->chroma_qp_map[0][sl->qp];
        sl->chroma_qp[1] = pps->chroma_qp_map[1][sl->qp];
        kr_h264_decode_cabac_residual(h, sl, mb_type, cbp);
    } else {
        sl->cabac = e.finish();
        // No residual is parsed on this path, so the counts of all three planes are cleared here.
        for (int plane = 0; plane < 3; plane++)
            kr_h264_fill_rect(&sl->nnz_grid[scan8[16 * plane]], 4, 4, 8, 0, 1);
        sl->last_qp_delta = 0;
    }

    // Stored after the delta is applied, so it is the QP this macroblock really uses.
    h->cur_pic.mb_qp[mb_xy] = (int8_t)sl->qp;
    return 0; // the caller writes the counts back after reconstruction
}
