// H.264 sequence and picture parameter sets: parsing, derived tables and
// the reference-counted store.
#include "libnxcodec/h264/ps.h"
#include "libnxcodec/h264/scan.h"

#include <array>
#include <climits>
#include <cstring>
#include <memory>

#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/refstruct.h"

namespace {

// Tables 7-3 and 7-4, in raster order.
constexpr uint8_t default_scaling4[2][16] = {
    {6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42},
    {10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34},
};

// The weights in zz are listed in coded scan order, and the loop moves entry k to position
// kr_h264_zigzag8x8[k]. The result has the same raster order that decode_scaling_list writes, so
// it can be copied over a factor list with a plain memcpy.
constexpr std::array<std::array<uint8_t, 64>, 2> make_default_scaling8()
{
    constexpr uint8_t zz[2][64] = {
        {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
         25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
         31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42},
        {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
         22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
         27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35},
    };
    std::array<std::array<uint8_t, 64>, 2> t{};
    for (int l = 0; l < 2; l++)
        for (int k = 0; k < 64; k++)
            t[l][kr_h264_zigzag8x8[k]] = zz[l][k];
    return t;
}

// Built at compile time, which requires kr_h264_zigzag8x8 to be usable in a constant expression.
constexpr std::array<std::array<uint8_t, 64>, 2> default_scaling8 = make_default_scaling8();

// Rows are QP modulo 6 and columns are the class from norm_class4x4. For QP 0 at row 1, column 1
// the class is 2 and the factor 16.
constexpr uint8_t norm_adjust4x4[6][3] = {
    {10, 13, 16}, {11, 14, 18}, {13, 16, 20}, {14, 18, 23}, {16, 20, 25}, {18, 23, 29},
};

// Rows are QP modulo 6 and columns are the class looked up in norm_class8x8.
constexpr uint8_t norm_adjust8x8[6][6] = {
    {20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
    {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43},
};

// The class pattern repeats every four rows and columns, so 16 entries cover an 8x8 block. Row 5,
// column 6 reduces to row 1, column 2, index 6, class 5, which gives 24 in the first row of
// norm_adjust8x8.
constexpr uint8_t norm_class8x8[16] = {0, 3, 4, 3, 3, 1, 5, 1, 4, 5, 2, 5, 3, 1, 5, 1};

// Row d serves bit depth 8 + d, and the column is a QP that already includes the bit-depth offset
// 6 * d. The highest column written is 36 + 51 = 87, so KR_H264_QP_ROWS has to be at least 88.
constexpr std::array<std::array<uint8_t, KR_H264_QP_ROWS>, 7> make_chroma_qp()
{
    // Replacements for QP 30 to 51, where chroma QP grows more slowly than the index; below 30 the
    // two are equal.
    constexpr uint8_t top[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
    std::array<std::array<uint8_t, KR_H264_QP_ROWS>, 7> t{};
    for (int d = 0; d < 7; d++) {
        const int off = 6 * d;
        // The QPs that a higher bit depth adds at the low end map to themselves.
        for (int i = 0; i < off; i++)
            t[d][i] = (uint8_t)i;
        // The 8-bit curve, moved up by off in both index and value. For d = 2 and index 50, x is
        // 38, top[8] is 35 and the entry becomes 35 + 12 = 47.
        for (int x = 0; x <= 51; x++)
            t[d][off + x] = (uint8_t)((x < 30 ? x : top[x - 30]) + off);
    }
    return t;
}

// Decoded picture buffer capacity of a level, counted in macroblocks. Dividing it by the
// macroblocks of one frame gives the number of frames that fit.
struct LevelDpb {
    int level_idc;
    int max_dpb_mbs;
};

// Table A-1.
constexpr LevelDpb level_max_dpb_mbs[] = {
    {10, 396},    {11, 900},    {12, 2376},   {13, 2376},   {20, 2376},   {21, 4752},
    {22, 8100},   {30, 8100},   {31, 18000},  {32, 20480},  {40, 32768},  {41, 32768},
    {42, 34816},  {50, 110400}, {51, 184320}, {52, 184320},
};

// The parsers may run without a codec context, and flags then read as 0.
int codec_flags2(const NXCodecContext *avctx) { return avctx ? avctx->flags2 : 0; }
int codec_debug(const NXCodecContext *avctx) { return avctx ? avctx->debug : 0; }

// Copies the unit's bytes for later whole-record comparison.
int64_t copy_raw(uint8_t *raw, const KRBitReader *gb, int bit_length, void *logctx,
                 bool is_sps)
{
    // Rounds up to whole bytes, so 13 bits occupy 2 bytes.
    size_t n = ((size_t)gb->bit_size + 7) / 8;
    if (n > KR_H264_PS_RAW_SIZE) {
        if (is_sps)
            nx_log(logctx, NX_LOG_DEBUG, "Truncating likely oversized SPS\n");
        else
            nx_log(logctx, NX_LOG_DEBUG, "Truncating likely oversized PPS (%zu > %zu)\n", n,
                   (size_t)KR_H264_PS_RAW_SIZE);
        // A cut copy loses just the tail of the raw record; parsing goes on from the bit reader
        // and is not shortened.
        n = KR_H264_PS_RAW_SIZE;
    }
    // Copies from the start of the buffer and not from the read position, so a PPS record includes
    // its pps_id even though that has already been parsed.
    memcpy(raw, gb->data, n);
    // When bit_length ends on a byte boundary, the stop bit would open the next byte. A 16-bit
    // unit is thus stored as its 2 bytes plus 0x80, room permitting.
    if (!(bit_length & 7) && n < KR_H264_PS_RAW_SIZE)
        raw[n++] = 0x80; // the stop bit the unit's length left out
    return (int64_t)n;
}

// A list has three outcomes: absent, which copies fallback_list; present but starting with a zero
// scale, which copies jvt_list; or explicit deltas. Both source lists must be in raster order. On
// an error factors may be partly overwritten, so the caller has to discard its target.
int decode_scaling_list(KRBitReader *gb, uint8_t *factors, int size, const uint8_t *jvt_list,
                        const uint8_t *fallback_list, uint16_t *mask, int pos)
{
    const uint8_t *scan = size == 16 ? kr_h264_zigzag4x4 : kr_h264_zigzag8x8;
    // The presence bit is recorded in the mask even when the list turns out to select the default
    // one.
    const unsigned present = kr_br_read1(gb);
    *mask |= (uint16_t)(present << pos);
    if (!present) {
        memcpy(factors, fallback_list, (size_t)size);
        return 0;
    }
    // The first delta is relative to 8, so a coded -2 yields a first weight of 6.
    int last = 8, next = 8;
    for (int k = 0; k < size; k++) {
        // Once next becomes 0, no further codes are read and the remaining positions repeat last.
        // Reading on here would consume bits that belong to the next syntax element.
        if (next) {
            const int delta = kr_br_read_se(gb);
            if (delta < -128 || delta > 127) {
                nx_log(nullptr, NX_LOG_ERROR, "delta scale %d is invalid\n", delta);
                return NXERROR_INVALIDDATA;
            }
            // Scales wrap modulo 256: 250 + 10 gives 4, and 8 - 8 gives the terminating 0.
            next = (last + delta) & 0xff;
        }
        if (!k && !next) { // useDefaultScalingMatrixFlag
            memcpy(factors, jvt_list, (size_t)size);
            return 0;
        }
        // last keeps the latest nonzero scale, so the repeated tail is not filled with zeros.
        if (next)
            last = next;
        // Weights arrive in scan order and are stored in raster order.
        factors[scan[k]] = (uint8_t)last;
    }
    return 0;
}

int decode_hrd_or_fail(KRBitReader *gb, void *logctx, KRH264SPS *sps)
{
    return kr_h264_decode_hrd_parameters(gb, logctx, sps);
}

// Timing, HRD and bitstream restriction after the common part. Returns 1
// when the VUI was cut short, 0 when read, or an error.
int decode_vui(KRBitReader *gb, void *logctx, KRH264SPS *sps)
{
    // The common fields come first in the bitstream; the H.264-specific ones below continue from
    // the same reader position.
    kr_h2645_decode_common_vui(gb, &sps->vui, logctx);

    // A set next bit would announce two 32-bit timing fields, which cannot fit in fewer than 10
    // bits. The positive return lets the caller keep the SPS, as it rejects just negative results.
    if (kr_br_peek(gb, 1) && kr_br_left(gb) < 10) {
        nx_log(logctx, NX_LOG_WARNING, "Truncated VUI (%d)\n", kr_br_left(gb));
        return 1;
    }

    sps->timing_info_present_flag = (int)kr_br_read1(gb);
    if (sps->timing_info_present_flag) {
        const uint32_t num_units_in_tick = kr_br_read_long(gb, 32);
        const uint32_t time_scale = kr_br_read_long(gb, 32);
        if (!num_units_in_tick || !time_scale) {
            nx_log(logctx, NX_LOG_ERROR,
                   "time_scale/num_units_in_tick invalid or unsupported (%u/%u)\n", time_scale,
                   num_units_in_tick);
            // A zero in either field gives no usable frame rate, so timing is marked absent and
            // the pair is not stored. The fixed-rate bit below is still read, because it is in the
            // stream regardless and the reader has to stay aligned.
            sps->timing_info_present_flag = 0;
        } else {
            sps->num_units_in_tick = num_units_in_tick;
            sps->time_scale = time_scale;
        }
        sps->fixed_frame_rate_flag = (int)kr_br_read1(gb);
    }

    sps->nal_hrd_parameters_present_flag = (int)kr_br_read1(gb);
    if (sps->nal_hrd_parameters_present_flag && decode_hrd_or_fail(gb, logctx, sps) < 0)
        return NXERROR_INVALIDDATA;
    sps->vcl_hrd_parameters_present_flag = (int)kr_br_read1(gb);
    // Both HRD blocks are written to the same SPS fields, so when both are present the VCL values
    // replace the NAL ones.
    if (sps->vcl_hrd_parameters_present_flag && decode_hrd_or_fail(gb, logctx, sps) < 0)
        return NXERROR_INVALIDDATA;
    // This bit is coded once if at least one HRD block was present, after both of them.
    if (sps->nal_hrd_parameters_present_flag || sps->vcl_hrd_parameters_present_flag)
        kr_br_skip(gb, 1); // low_delay_hrd_flag
    sps->pic_struct_present_flag = (int)kr_br_read1(gb);
    // The data may end right after pic_struct_present_flag, in which case there is no restriction
    // flag to read.
    if (!kr_br_left(gb))
        return 0;

    sps->bitstream_restriction_flag = (int)kr_br_read1(gb);
    if (sps->bitstream_restriction_flag) {
        kr_br_skip(gb, 1); // motion_vectors_over_pic_boundaries_flag
        // These four values are not kept, but being variable-length codes they have to be parsed
        // to reach the two fields that follow.
        for (int i = 0; i < 4; i++)
            kr_br_read_ue31(gb); // bytes/bits limits, maximum vector lengths
        sps->num_reorder_frames = (int)kr_br_read_ue31(gb);
        sps->max_dec_frame_buffering = (int)kr_br_read_ue31(gb);
        // Fields read beyond the end are not real data. Clearing the flag sends kr_h264_decode_sps
        // to its level-based estimate of num_reorder_frames.
        if (kr_br_left(gb) < 0) {
            sps->num_reorder_frames = 0;
            sps->bitstream_restriction_flag = 0;
        } else if (sps->num_reorder_frames > KR_H264_MAX_DPB_FRAMES) {
            nx_log(logctx, NX_LOG_ERROR, "Clipping illegal num_reorder_frames %d\n",
                   sps->num_reorder_frames);
            return NXERROR_INVALIDDATA;
        }
    }
    return 0;
}

// Deleter for the unique_ptr in kr_h264_decode_sps, so that early error returns drop the
// half-built object. Taking p by value gives the unref call a local pointer whose address it can
// use.
struct SPSUnref {
    void operator()(KRH264SPS *p) const { nx_refstruct_unref(&p); }
};
// Does the same for a PPS; dropping the last reference runs kr_h264_pps_free, which releases the
// SPS reference and the dequantisation storage.
struct PPSUnref {
    void operator()(KRH264PPS *p) const { nx_refstruct_unref(&p); }
};

// Selects the profiles whose SPS carries chroma format, bit depth and scaling matrices. For others
// those fields are not in the stream, and reading them would misalign everything after.
bool is_high_profile(int profile_idc)
{
    switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 144:
        return true;
    default:
        return false;
    }
}

// Position class of a coefficient for the normalisation tables.
int norm_class4x4(int row, int col)
{
    // Class 0 is both coordinates even, class 2 both odd, class 1 mixed: (0,2) gives 0, (1,3)
    // gives 2 and (0,1) gives 1.
    if (!(row & 1) && !(col & 1))
        return 0;
    return (row & 1) && (col & 1) ? 2 : 1;
}

// Index of the first list with the same weights as each list, and the
// number of distinct lists.
template <int N>
int distinct_lists(const uint8_t (*weights)[N * N], int first[6])
{
    int count = 0;
    for (int i = 0; i < 6; i++) {
        int j = 0;
        // The search stops at the lowest matching index, or at i itself when nothing earlier
        // matches. Lists A A A B B B give first = 0 0 0 3 3 3 and a count of 2.
        while (j < i && memcmp(weights[j], weights[i], N * N))
            j++;
        first[i] = j;
        // first[i] == i marks the list that owns a block; build_dequant uses the same test, so the
        // count matches the number of blocks it takes.
        count += j == i;
    }
    return count;
}

// Dequantisation blocks of one transform size (N = 4 or 8), taken from
// *storage; lists with the same weights share the first such list's block.
// Rows past max_qp are zero, as they were when every block was zeroed.
template <int N>
void build_dequant(const uint8_t (*weights)[N * N], const int first[6], uint32_t **storage,
                   uint32_t (**lists)[N * N], int max_qp)
{
    for (int i = 0; i < 6; i++) {
        // The owner has a lower index, so its pointer was already set in an earlier pass of this
        // loop.
        if (first[i] < i) {
            lists[i] = lists[first[i]];
            continue;
        }
        // Takes the next KR_H264_QP_ROWS * N * N words and advances the caller's cursor. The
        // allocation must therefore hold that many words for each distinct list, and a following
        // call for another size continues where this one stopped.
        uint32_t (*block)[N * N] = reinterpret_cast<uint32_t (*)[N * N]>(*storage);
        *storage += KR_H264_QP_ROWS * N * N;
        lists[i] = block;
        for (int q = 0; q <= max_qp; q++) {
            // The scale doubles every 6 QP steps, and 4x4 blocks carry two extra bits. For a 4x4
            // list at QP 28 the shift is 4 + 2 = 6 and m is 4, so weight 16 at position (0,0)
            // gives 16 * 16 << 6 = 16384.
            const int shift = q / 6 + (N == 4 ? 2 : 0);
            const int m = q % 6;
            for (int x = 0; x < N * N; x++) {
                const int row = x / N, col = x % N;
                const int norm = N == 4 ? norm_adjust4x4[m][norm_class4x4(row, col)]
                                        : norm_adjust8x8[m][norm_class8x8[(row & 3) * 4 + (col & 3)]];
                // The output is transposed: the weight at row 0, column 1 of a 4x4 list lands at
                // index 4. At the top QP of 87 the shift reaches 16, and the largest product, 255
                // * 23 << 16, still fits in 32 bits.
                block[q][col * N + row] = (uint32_t)(weights[i][x] * norm) << shift;
            }
        }
        // The storage comes from a plain array allocation, so the unused rows need explicit
        // clearing. With 8-bit video max_qp is 51 and rows 52 onward are cleared; when max_qp is
        // the last row the size is 0.
        memset(block[max_qp + 1], 0, sizeof(block[0]) * (size_t)(KR_H264_QP_ROWS - 1 - max_qp));
    }
}

} // namespace

const std::array<std::array<uint8_t, KR_H264_QP_ROWS>, 7> kr_h264_chroma_qp = make_chroma_qp();

// Sets bit pos of mask if the list is coded. factors, jvt_list and fallback_list must each hold 16
// entries.
int kr_h264_decode_scaling_list4(KRBitReader *gb, uint8_t *factors, const uint8_t *jvt_list,
                                 const uint8_t *fallback_list, uint16_t *mask, int pos)
{
    return decode_scaling_list(gb, factors, 16, jvt_list, fallback_list, mask, pos);
}

// Does the same for 64-entry lists; here pos is a mask bit and not the slot number, as the
// caller's numbering of the 8x8 lists shows.
int kr_h264_decode_scaling_list8(KRBitReader *gb, uint8_t *factors, const uint8_t *jvt_list,
                                 const uint8_t *fallback_list, uint16_t *mask, int pos)
{
    return decode_scaling_list(gb, factors, 64, jvt_list, fallback_list, mask, pos);
}

// Returns a negative error, 0 when no matrix is present, and otherwise is_sps, so a successful SPS
// read gives 1 and a successful PPS read gives 0. Without a matrix the target arrays keep what the
// caller preset: flat weights for an SPS, the SPS weights for a PPS. pps may be null when is_sps
// is set.
int kr_h264_decode_scaling_matrices(KRBitReader *gb, const KRH264SPS *sps, const KRH264PPS *pps,
                                    int is_sps, int present_flag, uint16_t *mask,
                                    uint8_t (*scaling_matrix4)[16],
                                    uint8_t (*scaling_matrix8)[64])
{
    // A PPS inherits from the SPS only if that SPS sent a matrix of its own; otherwise the first
    // list of each group falls back to the standard defaults.
    const bool fallback_sps = !is_sps && sps->scaling_lists_present;
    const uint8_t *fallback[4] = {
        fallback_sps ? sps->weight_scale4x4[0] : default_scaling4[0],
        fallback_sps ? sps->weight_scale4x4[3] : default_scaling4[1],
        fallback_sps ? sps->weight_scale8x8[0] : default_scaling8[0].data(),
        fallback_sps ? sps->weight_scale8x8[3] : default_scaling8[1].data(),
    };
    *mask = 0;
    if (!present_flag)
        return 0;

    // Errors are collected and checked once at the end, so the remaining lists are still parsed
    // after a bad one.
    int ret = 0;
    auto list4 = [&](int i, const uint8_t *def, const uint8_t *fb) {
        ret |= kr_h264_decode_scaling_list4(gb, scaling_matrix4[i], def, fb, mask, i);
    };
    auto list8 = [&](int i, int bit, const uint8_t *def, const uint8_t *fb) {
        ret |= kr_h264_decode_scaling_list8(gb, scaling_matrix8[i], def, fb, mask, bit);
    };
    // Lists 0 and 3 start a group and use the outer fallback; the others fall back to the list
    // before them. The calls must stay in this order, both to follow the bitstream and because
    // each fallback has to be final before it is copied.
    list4(0, default_scaling4[0], fallback[0]);
    list4(1, default_scaling4[0], scaling_matrix4[0]);
    list4(2, default_scaling4[0], scaling_matrix4[1]);
    list4(3, default_scaling4[1], fallback[1]);
    list4(4, default_scaling4[1], scaling_matrix4[3]);
    list4(5, default_scaling4[1], scaling_matrix4[4]);
    // Testing is_sps first keeps a null pps from being dereferenced.
    if (is_sps || pps->transform_8x8_mode_flag) {
        // Coded order alternates between the two groups, 0 3 1 4 2 5, while slots are grouped as
        // 0-2 and 3-5. The mask follows coded order, so the third coded list goes to slot 1 but
        // sets bit 8.
        list8(0, 6, default_scaling8[0].data(), fallback[2]);
        list8(3, 7, default_scaling8[1].data(), fallback[3]);
        // The chroma 8x8 lists are coded just for 4:4:4. For other formats slots 1, 2, 4 and 5
        // keep the caller's preset weights.
        if (sps->chroma_format_idc == 3) {
            list8(1, 8, default_scaling8[0].data(), scaling_matrix8[0]);
            list8(4, 9, default_scaling8[1].data(), scaling_matrix8[3]);
            list8(2, 10, default_scaling8[0].data(), scaling_matrix8[1]);
            list8(5, 11, default_scaling8[1].data(), scaling_matrix8[4]);
        }
    }
    return ret ? NXERROR_INVALIDDATA : is_sps;
}

int kr_h264_decode_hrd_parameters(KRBitReader *gb, void *logctx, KRH264SPS *sps)
{
    const int cpb_count = (int)kr_br_read_ue31(gb) + 1;
    // The count limits the writes to the per-buffer arrays and the shift into cbr_flags below, so
    // it is checked before either is used.
    if (cpb_count > KR_H264_MAX_CPB_CNT) {
        nx_log(logctx, NX_LOG_ERROR, "cpb_count %d invalid\n", cpb_count);
        return NXERROR_INVALIDDATA;
    }
    sps->cbr_flags = 0;
    sps->bit_rate_scale = (int)kr_br_read(gb, 4);
    kr_br_skip(gb, 4); // cpb_size_scale
    for (int i = 0; i < cpb_count; i++) {
        sps->bit_rate_value[i] = kr_br_read_ue_long(gb) + 1;
        sps->cpb_size_value[i] = kr_br_read_ue_long(gb) + 1;
        // Bit i belongs to entry i: flags 1, 0, 1 give a value of 5.
        sps->cbr_flags |= kr_br_read1(gb) << i;
    }
    // The first three lengths are coded minus one and become 1 to 32. time_offset_length is coded
    // directly and may be 0.
    sps->initial_cpb_removal_delay_length = (int)kr_br_read(gb, 5) + 1;
    sps->cpb_removal_delay_length = (int)kr_br_read(gb, 5) + 1;
    sps->dpb_output_delay_length = (int)kr_br_read(gb, 5) + 1;
    sps->time_offset_length = (int)kr_br_read(gb, 5);
    sps->cpb_cnt = cpb_count;
    return 0;
}

// Parses into a new object and puts it in the store once everything has been accepted, so a bad
// SPS leaves the slot's previous content untouched. avctx may be null. ignore_truncation turns
// reading past the end into a warning instead of an error.
int kr_h264_decode_sps(KRBitReader *gb, NXCodecContext *avctx, KRH264ParamSetStore *ps,
                       int ignore_truncation)
{
    void *logctx = avctx;
    std::unique_ptr<KRH264SPS, SPSUnref> guard(
        static_cast<KRH264SPS *>(nx_refstruct_alloc_ext(sizeof(KRH264SPS), 0, nullptr, nullptr)));
    KRH264SPS *sps = guard.get();
    if (!sps)
        return NXERROR(ENOMEM);

    // Taken before parsing and part of the record, so the comparison at the end covers the raw
    // bytes as well as the parsed fields.
    sps->raw_data_size = copy_raw(sps->raw_data, gb, gb->bit_size, logctx, true);

    const int profile_idc = (int)kr_br_read(gb, 8);
    int constraint_flags = 0;
    // Flag i goes to bit i; kr_h264_decode_pps tests the lowest three with a mask of 7.
    for (int i = 0; i < 6; i++)
        constraint_flags |= (int)kr_br_read1(gb) << i;
    kr_br_skip(gb, 2); // reserved_zero_2bits
    const int level_idc = (int)kr_br_read(gb, 8);
    const unsigned sps_id = kr_br_read_ue31(gb);
    // The ID later indexes sps_slots, so it has to be checked first.
    if (sps_id >= KR_H264_MAX_SPS_COUNT) {
        nx_log(logctx, NX_LOG_ERROR, "sps_id %u out of range\n", sps_id);
        return NXERROR_INVALIDDATA;
    }
    sps->sps_id = sps_id;
    sps->profile_idc = profile_idc;
    sps->level_idc = level_idc;
    sps->constraint_flags = constraint_flags;

    // Weight 16 is the flat, neutral value. It stays in place when the stream carries no scaling
    // matrix.
    memset(sps->weight_scale4x4, 16, sizeof(sps->weight_scale4x4));
    memset(sps->weight_scale8x8, 16, sizeof(sps->weight_scale8x8));
    sps->scaling_lists_present = 0;
    // These defaults must precede the VUI parsing, which may replace them. 24 is the length in use
    // without HRD data, -1 marks the range flag as not signalled, and 2 means unspecified matrix
    // coefficients.
    sps->time_offset_length = 24;
    sps->vui.video_full_range_flag = -1;
    sps->vui.matrix_coeffs = 2;

    if (is_high_profile(profile_idc)) {
        sps->chroma_format_idc = (int)kr_br_read_ue31(gb);
        // The limit of 3 also keeps the index into the csp names of the debug output in range.
        if ((unsigned)sps->chroma_format_idc > 3U) {
            nxpriv_request_sample(logctx, "chroma_format_idc %u", sps->chroma_format_idc);
            return NXERROR_INVALIDDATA;
        }
        if (sps->chroma_format_idc == 3) {
            sps->separate_colour_plane_flag = (int)kr_br_read1(gb);
            if (sps->separate_colour_plane_flag) {
                nx_log(logctx, NX_LOG_ERROR, "separate color planes are not supported\n");
                return NXERROR_INVALIDDATA;
            }
        }
        sps->bit_depth_luma = (int)kr_br_read_ue31(gb) + 8;
        sps->bit_depth_chroma = (int)kr_br_read_ue31(gb) + 8;
        if (sps->bit_depth_chroma != sps->bit_depth_luma) {
            nxpriv_request_sample(logctx, "Different chroma and luma bit depth");
            return NXERROR_INVALIDDATA;
        }
        // Depths up to 14 keep bit depth minus 8 within the seven rows of kr_h264_chroma_qp.
        if (sps->bit_depth_luma > 14 || sps->bit_depth_chroma > 14) {
            nx_log(logctx, NX_LOG_ERROR, "illegal bit depth value (%d, %d)\n",
                   sps->bit_depth_luma, sps->bit_depth_chroma);
            return NXERROR_INVALIDDATA;
        }
        sps->qpprime_y_zero_transform_bypass_flag = (int)kr_br_read1(gb);
        const int present = (int)kr_br_read1(gb);
        // Passing a null PPS is allowed because is_sps is 1. A positive result means that a matrix
        // was read, and it becomes scaling_lists_present, which later steers PPS fallback.
        const int ret = kr_h264_decode_scaling_matrices(gb, sps, nullptr, 1, present,
                                                        &sps->scaling_list_present_mask,
                                                        sps->weight_scale4x4,
                                                        sps->weight_scale8x8);
        if (ret < 0)
            return ret;
        sps->scaling_lists_present |= ret;
    } else {
        sps->chroma_format_idc = 1;
        sps->bit_depth_luma = 8;
        sps->bit_depth_chroma = 8;
    }

    const unsigned log2_max_frame_num_minus4 = kr_br_read_ue31(gb);
    // Limits the stored log2_max_frame_num to 4 through 16.
    if (log2_max_frame_num_minus4 > 12) {
        nx_log(logctx, NX_LOG_ERROR, "log2_max_frame_num_minus4 out of range (0-12): %d\n",
               (int)log2_max_frame_num_minus4);
        return NXERROR_INVALIDDATA;
    }
    sps->log2_max_frame_num = (int)log2_max_frame_num_minus4 + 4;

    sps->pic_order_cnt_type = (int)kr_br_read_ue31(gb);
    if (sps->pic_order_cnt_type == 0) {
        const unsigned t = kr_br_read_ue31(gb);
        if (t > 12) {
            nx_log(logctx, NX_LOG_ERROR, "log2_max_poc_lsb (%d) is out of range\n", (int)t);
            return NXERROR_INVALIDDATA;
        }
        sps->log2_max_pic_order_cnt_lsb = (int)t + 4;
    } else if (sps->pic_order_cnt_type == 1) {
        sps->delta_pic_order_always_zero_flag = (int)kr_br_read1(gb);
        sps->offset_for_non_ref_pic = kr_br_read_se(gb);
        sps->offset_for_top_to_bottom_field = kr_br_read_se(gb);
        if (sps->offset_for_non_ref_pic == INT_MIN ||
            sps->offset_for_top_to_bottom_field == INT_MIN) {
            nx_log(logctx, NX_LOG_ERROR,
                   "offset_for_non_ref_pic or offset_for_top_to_bottom_field is out of range\n");
            return NXERROR_INVALIDDATA;
        }
        sps->num_ref_frames_in_pic_order_cnt_cycle = kr_br_read_ue(gb);
        // The unsigned comparison also rejects negative values, and the bound keeps the loop below
        // within indices 0 to 255.
        if ((unsigned)sps->num_ref_frames_in_pic_order_cnt_cycle >= 256) {
            nx_log(logctx, NX_LOG_ERROR, "poc_cycle_length overflow %d\n",
                   sps->num_ref_frames_in_pic_order_cnt_cycle);
            return NXERROR_INVALIDDATA;
        }
        for (int i = 0; i < sps->num_ref_frames_in_pic_order_cnt_cycle; i++) {
            sps->offset_for_ref_frame[i] = kr_br_read_se(gb);
            if (sps->offset_for_ref_frame[i] == INT_MIN) {
                nx_log(logctx, NX_LOG_ERROR, "offset_for_ref_frame is out of range\n");
                return NXERROR_INVALIDDATA;
            }
        }
    } else if (sps->pic_order_cnt_type != 2) {
        nx_log(logctx, NX_LOG_ERROR, "illegal POC type %d\n", sps->pic_order_cnt_type);
        return NXERROR_INVALIDDATA;
    }

    sps->max_num_ref_frames = (int)kr_br_read_ue31(gb);
    // Streams with the SMV2 tag get at least two reference frames, even if their SPS declares 0 or
    // 1.
    if (avctx && avctx->codec_tag == NXMKTAG_LE('S', 'M', 'V', '2') && sps->max_num_ref_frames < 2)
        sps->max_num_ref_frames = 2;
    if (sps->max_num_ref_frames > KR_H264_MAX_DPB_FRAMES) {
        nx_log(logctx, NX_LOG_ERROR, "too many reference frames %d\n", sps->max_num_ref_frames);
        return NXERROR_INVALIDDATA;
    }
    sps->gaps_in_frame_num_allowed_flag = (int)kr_br_read1(gb);
    const uint32_t mb_width = (uint32_t)kr_br_read_ue(gb) + 1;
    const uint32_t map_height = (uint32_t)kr_br_read_ue(gb) + 1;
    sps->frame_mbs_only_flag = (int)kr_br_read1(gb);
    if (map_height >= 1073741823U) {
        nx_log(logctx, NX_LOG_ERROR, "height overflow\n");
        return NXERROR_INVALIDDATA;
    }
    // For streams that allow field coding, a map unit covers two macroblock rows: 34 units become
    // 68 rows, or 1088 lines. The 64-bit product cannot wrap before the size check.
    const uint64_t mb_height = (uint64_t)map_height * (2 - sps->frame_mbs_only_flag);
    // The adaptive flag is present in the stream only when frame_mbs_only_flag is 0.
    sps->mb_adaptive_frame_field_flag = sps->frame_mbs_only_flag ? 0 : (int)kr_br_read1(gb);

    // Both sizes in samples must fit an int before the picture check.
    if (mb_width >= 134217727U || mb_height >= 134217727U ||
        nx_image_check_size(16 * mb_width, (unsigned)(16 * mb_height), 0, logctx)) {
        nx_log(logctx, NX_LOG_ERROR, "mb_width/height overflow\n");
        return NXERROR_INVALIDDATA;
    }
    sps->mb_width = (int)mb_width;
    sps->mb_height = (int)mb_height;

    sps->direct_8x8_inference_flag = (int)kr_br_read1(gb);

    sps->frame_cropping_flag = (int)kr_br_read1(gb);
    if (sps->frame_cropping_flag) {
        // All four offsets are read before the ignore flag is considered, since the VUI flag
        // follows them in the stream.
        const unsigned crop_left = kr_br_read_ue(gb);
        const unsigned crop_right = kr_br_read_ue(gb);
        const unsigned crop_top = kr_br_read_ue(gb);
        const unsigned crop_bottom = kr_br_read_ue(gb);
        const int width = 16 * sps->mb_width;
        const int height = 16 * sps->mb_height;
        if (codec_flags2(avctx) & NX_CODEC_FLAG2_IGNORE_CROP) {
            nx_log(logctx, NX_LOG_DEBUG,
                   "discarding sps cropping, original values are l:%d r:%d t:%d b:%d\n",
                   (int)crop_left, (int)crop_right, (int)crop_top, (int)crop_bottom);
            sps->crop_left = sps->crop_right = sps->crop_top = sps->crop_bottom = 0;
        } else {
            // Crop offsets are coded in chroma-sized units. Progressive 4:2:0 has steps of 2 by 2,
            // and interlaced 4:2:0 has 2 by 4.
            const unsigned vsub = sps->chroma_format_idc == 1 ? 1 : 0;
            const unsigned hsub = sps->chroma_format_idc == 1 || sps->chroma_format_idc == 2;
            const unsigned step_x = 1 << hsub;
            const unsigned step_y = (2 - sps->frame_mbs_only_flag) << vsub;
            // Bounding each scaled offset by 536870911 keeps the sum of two below 2^30, so the
            // unsigned sums cannot wrap. The >= tests then guarantee that at least one row and
            // column remain.
            if (crop_left > 536870911U / step_x || crop_right > 536870911U / step_x ||
                crop_top > 536870911U / step_y || crop_bottom > 536870911U / step_y ||
                (crop_left + crop_right) * step_x >= (unsigned)width ||
                (crop_top + crop_bottom) * step_y >= (unsigned)height) {
                nx_log(logctx, NX_LOG_ERROR, "crop values invalid %d %d %d %d / %d %d\n",
                       (int)crop_left, (int)crop_right, (int)crop_top, (int)crop_bottom, width,
                       height);
                return NXERROR_INVALIDDATA;
            }
            // Stored in luma samples: a coded bottom offset of 4 in progressive 4:2:0 becomes 8,
            // turning 1088 lines into 1080.
            sps->crop_left = crop_left * step_x;
            sps->crop_right = crop_right * step_x;
            sps->crop_top = crop_top * step_y;
            sps->crop_bottom = crop_bottom * step_y;
        }
    }

    sps->vui_parameters_present_flag = (int)kr_br_read1(gb);
    if (sps->vui_parameters_present_flag) {
        const int ret = decode_vui(gb, logctx, sps);
        if (ret < 0)
            return ret;
    }

    // A negative count means fields were read beyond the end. SPS and VUI overreads have separate
    // log states, so reporting one kind does not quieten the other.
    if (kr_br_left(gb) < 0) {
        const int vui = sps->vui_parameters_present_flag;
        nx_log_once(logctx, ignore_truncation ? NX_LOG_WARNING : NX_LOG_ERROR, NX_LOG_DEBUG,
                    &ps->overread_log_state[vui], "Overread %s by %d bits\n",
                    vui ? "VUI" : "SPS", -kr_br_left(gb));
        if (!ignore_truncation)
            return NXERROR_INVALIDDATA;
    }

    // Keeps the sample aspect ratio from having a zero denominator.
    if (!sps->vui.sar.den)
        sps->vui.sar.den = 1;

    // Without a signalled value, the reorder depth is estimated as the number of frames the
    // level's buffer can hold. Level 40 at 120x68 macroblocks gives 32768 / 8160 = 4. A level
    // missing from the table keeps the cap of KR_H264_MAX_DPB_FRAMES - 1.
    if (!sps->bitstream_restriction_flag &&
        (sps->max_num_ref_frames || (avctx && avctx->strict >= NX_COMPLIANCE_STRICT))) {
        sps->num_reorder_frames = KR_H264_MAX_DPB_FRAMES - 1;
        for (const LevelDpb &l : level_max_dpb_mbs) {
            if (l.level_idc == sps->level_idc) {
                const int n = l.max_dpb_mbs / (sps->mb_width * sps->mb_height);
                sps->num_reorder_frames = n < KR_H264_MAX_DPB_FRAMES - 1 ? n : KR_H264_MAX_DPB_FRAMES - 1;
                break;
            }
        }
    }

    if (codec_debug(avctx) & NX_DEBUG_PICT_INFO) {
        static const char *const csp[4] = {"Gray", "420", "422", "444"};
        nx_log(logctx, NX_LOG_DEBUG,
               "sps:%u profile:%d/%d poc:%d ref:%d %dx%d %s %s crop:%u/%u/%u/%u %s %s %d/%d "
               "b%d reo:%d\n",
               sps_id, sps->profile_idc, sps->level_idc, sps->pic_order_cnt_type,
               sps->max_num_ref_frames, sps->mb_width, sps->mb_height,
               sps->frame_mbs_only_flag ? "FRM"
               : sps->mb_adaptive_frame_field_flag ? "MB-AFF"
                                                   : "PIC-AFF",
               sps->direct_8x8_inference_flag ? "8B8" : "", sps->crop_left, sps->crop_right,
               sps->crop_top, sps->crop_bottom, sps->vui_parameters_present_flag ? "VUI" : "",
               csp[sps->chroma_format_idc],
               sps->timing_info_present_flag ? (int)sps->num_units_in_tick : 0,
               sps->timing_info_present_flag ? (int)sps->time_scale : 0, sps->bit_depth_luma,
               sps->bitstream_restriction_flag ? sps->num_reorder_frames : -1);
    }

    // An identical re-send keeps the stored object, so holders see no change.
    const KRH264SPS *old = ps->sps_slots[sps_id];
    // When the content differs, just the slot's reference is dropped. Stored PPSs hold references
    // of their own and go on using the SPS they were parsed against. When it matches, the guard
    // discards the new copy.
    if (!old || memcmp(old, sps, sizeof(*sps))) {
        nx_refstruct_unref(&ps->sps_slots[sps_id]);
        // release() hands the guard's reference to the slot without changing the count.
        ps->sps_slots[sps_id] = guard.release();
    }
    return 0;
}

// Runs when the last reference to a PPS goes away. The dequant list pointers all point into
// dequant_storage, so freeing that one block is enough.
void kr_h264_pps_free(void *, void *obj)
{
    auto *pps = static_cast<KRH264PPS *>(obj);
    nx_refstruct_unref(&pps->sps_ref);
    nx_freep_t(&pps->dequant_storage);
}

// The SPS named by the PPS must already be stored, since field parsing and the derived tables
// depend on its bit depth, chroma format and weights. bit_length decides whether the optional tail
// is present. As with an SPS, a failed parse leaves the slot unchanged.
int kr_h264_decode_pps(KRBitReader *gb, NXCodecContext *avctx, KRH264ParamSetStore *ps,
                       int bit_length)
{
    void *logctx = avctx;
    const unsigned pps_id = (unsigned)kr_br_read_ue(gb);
    if (pps_id >= KR_H264_MAX_PPS_COUNT) {
        nx_log(logctx, NX_LOG_ERROR, "pps_id %u out of range\n", pps_id);
        return NXERROR_INVALIDDATA;
    }
    std::unique_ptr<KRH264PPS, PPSUnref> guard(static_cast<KRH264PPS *>(
        nx_refstruct_alloc_ext(sizeof(KRH264PPS), 0, nullptr, kr_h264_pps_free)));
    KRH264PPS *pps = guard.get();
    if (!pps)
        return NXERROR(ENOMEM);

    pps->raw_data_size = copy_raw(pps->raw_data, gb, bit_length, logctx, false);
    pps->pps_id = pps_id;
    pps->sps_id = kr_br_read_ue31(gb);
    if (pps->sps_id >= KR_H264_MAX_SPS_COUNT || !ps->sps_slots[pps->sps_id]) {
        nx_log(logctx, NX_LOG_ERROR, "sps_id %u out of range\n", pps->sps_id);
        return NXERROR_INVALIDDATA;
    }
    // A reference of its own keeps the SPS alive and unchanged for this PPS even after the store's
    // slot is given a new one.
    pps->sps_ref = static_cast<const KRH264SPS *>(nx_refstruct_ref_c(ps->sps_slots[pps->sps_id]));
    const KRH264SPS *sps = pps->sps_ref;

    if (sps->bit_depth_luma > 14) {
        nx_log(logctx, NX_LOG_ERROR, "Invalid luma bit depth=%d\n", sps->bit_depth_luma);
        return NXERROR_INVALIDDATA;
    }
    if (sps->bit_depth_luma == 11 || sps->bit_depth_luma == 13) {
        nxpriv_report_missing_feature(logctx, "Unimplemented luma bit depth=%d",
                                      sps->bit_depth_luma);
        return NXERROR_PATCHWELCOME;
    }

    pps->entropy_coding_mode_flag = (int)kr_br_read1(gb);
    pps->bottom_field_pic_order_in_frame_present_flag = (int)kr_br_read1(gb);
    const int slice_groups_minus1 = kr_br_read_ue(gb);
    if (slice_groups_minus1 < 0) // a code too long to read
        return NXERROR_INVALIDDATA;
    pps->num_slice_groups = slice_groups_minus1 + 1;
    // Multiple slice groups are refused, so parsing never continues into the map data that would
    // follow.
    if (pps->num_slice_groups > 1) {
        pps->slice_group_map_type = kr_br_read_ue(gb);
        nxpriv_report_missing_feature(logctx, "FMO");
        return NXERROR_PATCHWELCOME;
    }
    pps->num_ref_idx_default_active[0] = kr_br_read_ue(gb) + 1;
    pps->num_ref_idx_default_active[1] = kr_br_read_ue(gb) + 1;
    // Subtracting 1 as unsigned turns 0 into a huge number, so one comparison accepts exactly 1 to
    // 32.
    if ((unsigned)pps->num_ref_idx_default_active[0] - 1 > 31 ||
        (unsigned)pps->num_ref_idx_default_active[1] - 1 > 31) {
        nx_log(logctx, NX_LOG_ERROR, "reference overflow (pps)\n");
        return NXERROR_INVALIDDATA;
    }

    // Each bit of depth beyond 8 adds 6 QP steps. At 10 bits the offset is 12, so a coded initial
    // QP of 0 is stored as 26 + 12 = 38.
    const int qp_bd_offset = 6 * (sps->bit_depth_luma - 8);
    pps->weighted_pred_flag = (int)kr_br_read1(gb);
    pps->weighted_bipred_idc = (int)kr_br_read(gb, 2);
    // Wrapping sums: the value is range-checked where a slice uses it.
    pps->pic_init_qp = (int)((unsigned)kr_br_read_se(gb) + 26u + (unsigned)qp_bd_offset);
    pps->pic_init_qs = (int)((unsigned)kr_br_read_se(gb) + 26u + (unsigned)qp_bd_offset);
    pps->chroma_qp_index_offset[0] = kr_br_read_se(gb);
    if (pps->chroma_qp_index_offset[0] < -12 || pps->chroma_qp_index_offset[0] > 12)
        return NXERROR_INVALIDDATA;
    pps->deblocking_filter_control_present_flag = (int)kr_br_read1(gb);
    pps->constrained_intra_pred_flag = (int)kr_br_read1(gb);
    pps->redundant_pic_cnt_present_flag = (int)kr_br_read1(gb);

    // Sets what applies when the optional tail is missing: no 8x8 transform and the weights of the
    // SPS. The copies also serve the lists that a PPS matrix does not code.
    pps->transform_8x8_mode_flag = 0;
    memcpy(pps->weight_scale4x4, sps->weight_scale4x4, sizeof(pps->weight_scale4x4));
    memcpy(pps->weight_scale8x8, sps->weight_scale8x8, sizeof(pps->weight_scale8x8));

    // The tail has no flag of its own; bits remaining before bit_length indicate it. For profiles
    // 66, 77 and 88 with one of the first three constraint flags set, the leftover bits are
    // ignored.
    if (kr_br_count(gb) < bit_length) {
        if ((sps->profile_idc == 66 || sps->profile_idc == 77 || sps->profile_idc == 88) &&
            (sps->constraint_flags & 7)) {
            nx_log(logctx, NX_LOG_VERBOSE,
                   "Current profile doesn't provide more RBSP data in PPS, skipping\n");
            // Without a second coded offset, both chroma planes share the first.
            pps->chroma_qp_index_offset[1] = pps->chroma_qp_index_offset[0];
        } else {
            pps->transform_8x8_mode_flag = (int)kr_br_read1(gb);
            pps->pic_scaling_matrix_present_flag = (int)kr_br_read1(gb);
            const int ret = kr_h264_decode_scaling_matrices(
                gb, sps, pps, 0, pps->pic_scaling_matrix_present_flag,
                &pps->scaling_list_present_mask, pps->weight_scale4x4, pps->weight_scale8x8);
            if (ret < 0)
                return ret;
            pps->chroma_qp_index_offset[1] = kr_br_read_se(gb);
            if (pps->chroma_qp_index_offset[1] < -12 || pps->chroma_qp_index_offset[1] > 12)
                return NXERROR_INVALIDDATA;
        }
    } else {
        pps->chroma_qp_index_offset[1] = pps->chroma_qp_index_offset[0];
    }

    // The top QP including the bit-depth offset: 51 at 8 bits, 63 at 10.
    const int max_qp = 51 + qp_bd_offset;
    const auto &qp_row = kr_h264_chroma_qp[sps->bit_depth_luma - 8];
    for (int t = 0; t < 2; t++) {
        for (int q = 0; q <= max_qp; q++) {
            int qpi = q + pps->chroma_qp_index_offset[t];
            // Clamping happens before the lookup, so it stays within the row. At 8 bits, q = 50
            // with offset 5 clamps to 51 and maps to 39; q = 5 with offset -12 clamps to 0.
            qpi = qpi < 0 ? 0 : qpi > max_qp ? max_qp : qpi;
            pps->chroma_qp_map[t][q] = qp_row[qpi];
        }
    }

    int first4[6], first8[6];
    const int lists4 = distinct_lists<4>(pps->weight_scale4x4, first4);
    // first8 is filled only with the 8x8 transform on, so later uses have to stay behind the same
    // flag.
    const int lists8 =
        pps->transform_8x8_mode_flag ? distinct_lists<8>(pps->weight_scale8x8, first8) : 0;
    // One allocation sized for the distinct lists. With flat weights and the 8x8 transform on
    // there is one list of each size, or 16 + 64 = 80 words per QP row.
    pps->dequant_storage = static_cast<uint32_t *>(
        nx_malloc_array((size_t)KR_H264_QP_ROWS * (lists4 * 16 + lists8 * 64), sizeof(uint32_t)));
    if (!pps->dequant_storage)
        return NXERROR(ENOMEM);
    // A separate cursor, so that dequant_storage keeps the start address needed to free the block.
    uint32_t *storage = pps->dequant_storage;
    build_dequant<4>(pps->weight_scale4x4, first4, &storage, pps->dequant4_lists, max_qp);
    if (pps->transform_8x8_mode_flag)
        build_dequant<8>(pps->weight_scale8x8, first8, &storage, pps->dequant8_lists, max_qp);

    // For bypass streams, row 0 is overwritten with the constant 64; with flat weights its first
    // 4x4 entry would otherwise be 16 * 10 << 2 = 640. Lists sharing a block write the same value
    // again, which changes nothing. This must follow build_dequant, which fills row 0.
    if (sps->qpprime_y_zero_transform_bypass_flag) {
        for (int i = 0; i < 6; i++) {
            for (int x = 0; x < 16; x++)
                pps->dequant4_lists[i][0][x] = 1 << 6;
            if (pps->transform_8x8_mode_flag)
                for (int x = 0; x < 64; x++)
                    pps->dequant8_lists[i][0][x] = 1 << 6;
        }
    }

    pps->chroma_qp_offsets_differ =
        pps->chroma_qp_index_offset[0] != pps->chroma_qp_index_offset[1];

    if (codec_debug(avctx) & NX_DEBUG_PICT_INFO) {
        nx_log(logctx, NX_LOG_DEBUG,
               "pps:%u sps:%u %s slice_groups:%d ref:%u/%u %s qp:%d/%d/%d/%d %s %s %s %s\n",
               pps_id, pps->sps_id, pps->entropy_coding_mode_flag ? "CABAC" : "CAVLC",
               pps->num_slice_groups, (unsigned)pps->num_ref_idx_default_active[0],
               (unsigned)pps->num_ref_idx_default_active[1],
               pps->weighted_pred_flag ? "weighted" : "", pps->pic_init_qp, pps->pic_init_qs,
               pps->chroma_qp_index_offset[0], pps->chroma_qp_index_offset[1],
               pps->deblocking_filter_control_present_flag ? "LPAR" : "",
               pps->constrained_intra_pred_flag ? "CONSTR" : "",
               pps->redundant_pic_cnt_present_flag ? "REDU" : "",
               pps->transform_8x8_mode_flag ? "8x8DCT" : "");
    }

    // Unlike an SPS, a PPS is replaced without comparing. Even an identical re-send thus binds to
    // the SPS now in the slot, while holders of the old object keep it through their own
    // references.
    nx_refstruct_unref(&ps->pps_slots[pps_id]);
    ps->pps_slots[pps_id] = guard.release();
    return 0;
}

// Empties the store; objects still referenced elsewhere survive. SPS slots can go first, because
// each PPS holds its own reference to its SPS.
void kr_h264_free_param_sets(KRH264ParamSetStore *ps)
{
    for (auto &s : ps->sps_slots)
        nx_refstruct_unref(&s);
    for (auto &p : ps->pps_slots)
        nx_refstruct_unref(&p);
    nx_refstruct_unref(&ps->active_pps);
    // Only active_pps is released as a counted reference. active_sps is a plain pointer here and
    // is cleared so that it does not outlive the SPS it points to.
    ps->active_sps = nullptr;
}
