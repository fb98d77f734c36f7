// H.264 syntax shared by the decoder and the parser outside the parameter
// sets themselves.
#include "libnxcodec/h264/parse.h"

#include <climits>
#include <cstring>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/h2645_parse.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// Reads parameter sets from extradata and the slice header parts that need little decoder state:
// reference counts, prediction weights and picture order count. It also checks intra prediction
// modes against the samples available. Extradata goes through kr_h264_read_extradata, which tells
// avcC from a start-code stream and hands each piece to kr_h264_decode_extradata, which fills the
// parameter set store. The remaining functions are independent of one another and work on what the
// caller passes in. The weight table needs the counts from kr_h264_read_ref_counts first, and the
// POC state must carry the values of the previous picture.
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;

bool fits_int(int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

// Re-inserts emulation prevention bytes into one avcC entry (its 2-byte
// length included) and decodes it again.
int decode_extradata_ps_mp4(const uint8_t *buf, int buf_size, KRH264ParamSetStore *ps,
                            NXCodecContext *avctx, bool is_pps, int index)
{
    const char *what = is_pps ? "pps" : "sps";
    // The bound keeps the escaped size within the 16-bit length written below: the largest entry,
    // 21801 bytes with its prefix, grows to at most 32701.
    if (buf_size - 2 > 21799) {
        nx_log(avctx, NX_LOG_ERROR, "Decoding %s %d from avcC failed\n", what, index);
        return NXERROR(ERANGE);
    }
    // Escaping turns at worst every 2 input bytes into 3, hence the factor 3/2. The last 64 bytes
    // are never written and stay zero as padding for the reader.
    const int cap = 3 * buf_size / 2 + 64;
    auto *escaped = static_cast<uint8_t *>(nx_mallocz((size_t)cap));
    if (!escaped) {
        nx_log(avctx, NX_LOG_ERROR, "Decoding %s %d from avcC failed\n", what, index);
        return NXERROR(ENOMEM);
    }
    const int limit = cap - 64;
    int in = 0, out = 0;
    while (in < buf_size && out < limit) {
        // Three bytes of value 0 to 3 would read as a start code or an escape. Only the two zeros
        // are consumed, because the third byte may begin another such run: 00 00 00 00 01 becomes
        // 00 00 03 00 00 03 01.
        if (buf_size - in >= 3 && NX_RB24(buf + in) <= 3) {
            if (out + 3 > limit)
                break;
            escaped[out++] = 0;
            escaped[out++] = 0;
            escaped[out++] = 3;
            in += 2;
        } else {
            escaped[out++] = buf[in++];
        }
    }
    // The copied prefix still holds the old length, so it is replaced by the escaped size without
    // the prefix itself.
    NX_WB16(escaped, out - 2);
    const int ret = kr_h264_decode_extradata(escaped, out, ps, 1, avctx);
    nx_free(escaped);
    return ret;
}

} // namespace

int kr_h264_decode_extradata(const uint8_t *data, int size, KRH264ParamSetStore *ps, int is_avc,
                             NXCodecContext *avctx)
{
    // The length size is fixed at 2 because avcC stores its parameter sets with 16-bit lengths,
    // whatever length size the stream's own NAL units use.
    KRH2645Packet pkt = {};
    int ret = kr_h2645_packet_split(&pkt, data, size, avctx, 2, NX_CODEC_ID_H264,
                                    (is_avc ? KR_H2645_FLAG_IS_NALFF : 0) |
                                        KR_H2645_FLAG_SMALL_PADDING);
    if (ret < 0) {
        kr_h2645_packet_uninit(&pkt);
        return ret; // nothing decodable is a failure, not success
    }
    // Clears the splitter's result, so that data holding neither SPS nor PPS returns 0. The first
    // parameter set that fails ends the loop and its error is returned.
    ret = 0;
    for (int i = 0; i < pkt.nal_count; i++) {
        KRH2645NAL *nal = &pkt.nals[i];
        switch (nal->type) {
        case kNalSps: {
            // Each attempt works on a copy of the reader, because parsing consumes bits and the
            // third attempt must start from the beginning again.
            KRBitReader gb = nal->gb;
            ret = kr_h264_decode_sps(&gb, avctx, ps, 0);
            if (ret >= 0)
                break;
            nx_log(avctx, NX_LOG_DEBUG,
                   "SPS decoding failure, trying again with the complete NAL\n");
            // The second attempt reads the raw bytes, before escape removal, and skips the
            // one-byte NAL header.
            kr_br_init8(&gb, nal->raw_data + 1, nal->raw_size - 1);
            ret = kr_h264_decode_sps(&gb, avctx, ps, 0);
            if (ret >= 0)
                break;
            gb = nal->gb;
            ret = kr_h264_decode_sps(&gb, avctx, ps, 1);
            break;
        }
        case kNalPps: {
            KRBitReader gb = nal->gb;
            ret = kr_h264_decode_pps(&gb, avctx, ps, nal->size_bits);
            break;
        }
        default:
            nx_log(avctx, NX_LOG_VERBOSE, "Ignoring NAL type %d in extradata\n", nal->type);
            break;
        }
        if (ret < 0)
            break;
    }
    kr_h2645_packet_uninit(&pkt);
    return ret;
}

int kr_h264_read_extradata(const uint8_t *data, int size, KRH264ParamSetStore *ps, int *is_avc,
                           int *nal_length_size, int err_recognition, NXCodecContext *avctx)
{
    // Success returns size. *nal_length_size is written only after both avcC lists have been read,
    // so start-code input and failures leave it as it was.
    if (!data || size <= 0)
        return NXERROR(EINVAL);

    // avcC opens with version byte 1, whereas a start-code stream opens with a zero byte, so the
    // first byte is enough to tell them apart.
    if (data[0] != 1) {
        *is_avc = 0;
        const int ret = kr_h264_decode_extradata(data, size, ps, 0, avctx);
        return ret < 0 ? ret : size;
    }

    *is_avc = 1;
    // Seven bytes are the least a record can have: five of header, the SPS count and the PPS
    // count.
    if (size < 7) {
        nx_log(avctx, NX_LOG_ERROR, "avcC %d too short\n", size);
        return NXERROR_INVALIDDATA;
    }
    const uint8_t *p = data + 6;
    const uint8_t *const end = data + size;

    auto read_entries = [&](int count, bool is_pps) -> int {
        for (int i = 0; i < count; i++) {
            if (end - p < 2)
                return NXERROR_INVALIDDATA;
            // n includes the 2-byte prefix, because both decoding functions expect it in front: a
            // stored length of 25 gives 27. It is checked against the bytes left before anything
            // is read.
            const int n = (int)NX_RB16(p) + 2;
            if (n > end - p)
                return NXERROR_INVALIDDATA;
            int ret = kr_h264_decode_extradata(p, n, ps, 1, avctx);
            if (ret < 0 && !(err_recognition & NX_EF_EXPLODE)) {
                nx_log(avctx, NX_LOG_WARNING,
                       "SPS decoding failure, trying again after escaping the NAL\n");
                ret = decode_extradata_ps_mp4(p, n, ps, avctx, is_pps, i);
                if (ret < 0)
                    return ret;
            }
            p += n;
        }
        return 0;
    };

    // The count is in the low five bits; the upper three are reserved, so 0xE1 means one SPS.
    int ret = read_entries(data[5] & 31, false);
    if (ret < 0)
        return ret;
    // The count byte may lie beyond a record that ends after its SPS.
    const int pps_count = p < end ? *p++ : 0;
    ret = read_entries(pps_count, true);
    if (ret < 0)
        return ret;

    *nal_length_size = (data[4] & 3) + 1;
    return size;
}

int kr_h264_read_weight_table(KRBitReader *gb, const KRH264SPS *sps, const int *ref_count,
                              int slice_type, KRH264PredWeightTable *pwt, int picture_structure,
                              void *logctx)
{
    // The table belongs to the caller and may hold an earlier slice's result, so the mode flags
    // are cleared before any early return.
    pwt->weighting_mode = 0;
    pwt->chroma_weighting = 0;

    pwt->luma_log2_weight_denom = (int)kr_br_read_ue31(gb);
    // The unsigned comparison also rejects a negative value. The field is zeroed on failure so
    // that no later shift uses a bad count.
    if ((unsigned)pwt->luma_log2_weight_denom > 7U) {
        nx_log(logctx, NX_LOG_ERROR, "luma_log2_weight_denom %d is out of range\n",
               pwt->luma_log2_weight_denom);
        pwt->luma_log2_weight_denom = 0;
        return NXERROR_INVALIDDATA;
    }
    // This weight leaves samples unchanged: with a denominator exponent of 5 it is 32, since 32 /
    // 2^5 is 1.
    const int luma_def = 1 << pwt->luma_log2_weight_denom;

    int chroma_def = 1;
    if (sps->chroma_format_idc) {
        pwt->chroma_log2_weight_denom = (int)kr_br_read_ue31(gb);
        if ((unsigned)pwt->chroma_log2_weight_denom > 7U) {
            nx_log(logctx, NX_LOG_ERROR, "chroma_log2_weight_denom %d is out of range\n",
                   pwt->chroma_log2_weight_denom);
            pwt->chroma_log2_weight_denom = 0;
            return NXERROR_INVALIDDATA;
        }
        chroma_def = 1 << pwt->chroma_log2_weight_denom;
    }

    const int lists = slice_type == KR_H264_SLICE_B ? 2 : 1;
    for (int list = 0; list < lists; list++) {
        pwt->luma_weights_present[list] = 0;
        pwt->chroma_weights_present[list] = 0;
        for (int i = 0; i < ref_count[list] && i < 48; i++) {
            int *lw = pwt->luma_weights[i][list];
            if (kr_br_read1(gb)) {
                lw[0] = kr_br_read_se(gb);
                lw[1] = kr_br_read_se(gb);
                // The limit applies to coded weights only. With an exponent of 7 the default is
                // 128, which is valid although it could not be coded explicitly.
                if (lw[0] < -128 || lw[0] > 127 || lw[1] < -128 || lw[1] > 127) {
                    nxpriv_request_sample(logctx, "Out of range weight");
                    return NXERROR_INVALIDDATA;
                }
                // An explicit weight equal to the default with offset 0 changes nothing, so it
                // does not switch weighting on.
                if (lw[0] != luma_def || lw[1]) {
                    pwt->weighting_mode = 1;
                    pwt->luma_weights_present[list] = 1;
                }
            } else {
                lw[0] = luma_def;
                lw[1] = 0;
            }
            if (sps->chroma_format_idc) {
                if (kr_br_read1(gb)) {
                    for (int c = 0; c < 2; c++) {
                        int *cw = pwt->chroma_weights[i][list][c];
                        cw[0] = kr_br_read_se(gb);
                        cw[1] = kr_br_read_se(gb);
                        if (cw[0] < -128 || cw[0] > 127 || cw[1] < -128 || cw[1] > 127) {
                            nxpriv_request_sample(logctx, "Out of range weight");
                            return NXERROR_INVALIDDATA;
                        }
                        if (cw[0] != chroma_def || cw[1]) {
                            pwt->chroma_weighting = 1;
                            pwt->chroma_weights_present[list] = 1;
                        }
                    }
                } else {
                    for (int c = 0; c < 2; c++) {
                        pwt->chroma_weights[i][list][c][0] = chroma_def;
                        pwt->chroma_weights[i][list][c][1] = 0;
                    }
                }
            }
            // Both fields of a frame reference, for MBAFF macroblock pairs.
            if (picture_structure == KR_H264_PICT_FRAME && i < 16) {
                // Frame reference i also fills entries 16 + 2i and 17 + 2i, so reference 3 fills
                // 22 and 23. The limit i < 16 keeps the last one at 47, inside the 48 entries.
                for (int f = 16 + 2 * i; f <= 17 + 2 * i; f++) {
                    memcpy(pwt->luma_weights[f][list], lw, sizeof(pwt->luma_weights[0][0]));
                    memcpy(pwt->chroma_weights[f][list], pwt->chroma_weights[i][list],
                           sizeof(pwt->chroma_weights[0][0]));
                }
            }
        }
    }
    // Chroma weighting alone also sets the general flag, so one test of weighting_mode tells
    // whether anything is weighted.
    pwt->weighting_mode = pwt->weighting_mode || pwt->chroma_weighting;
    return 0;
}

int kr_h264_read_ref_counts(int *plist_count, int ref_count[2], KRBitReader *gb,
                            const KRH264PPS *pps, int slice_type, int picture_structure,
                            void *logctx)
{
    ref_count[0] = pps->num_ref_idx_default_active[0];
    ref_count[1] = pps->num_ref_idx_default_active[1];

    if (slice_type == KR_H264_SLICE_I) {
        ref_count[0] = ref_count[1] = 0;
        *plist_count = 0;
        return 0;
    }

    // The limit applies to count minus one: 16 references for a frame and 32 for a field, where
    // each frame counts as two fields.
    const unsigned max = picture_structure == KR_H264_PICT_FRAME ? 15 : 31;
    if (kr_br_read1(gb)) { // num_ref_idx_active_override_flag
        ref_count[0] = kr_br_read_ue(gb) + 1;
        if (slice_type == KR_H264_SLICE_B)
            ref_count[1] = kr_br_read_ue(gb) + 1;
        else
            ref_count[1] = 1;
    }
    const int list_count = slice_type == KR_H264_SLICE_B ? 2 : 1;

    // In unsigned arithmetic a count of 0 or below wraps to a huge number and fails too. On error
    // the counts are zeroed, leaving no unchecked value behind.
    if ((unsigned)ref_count[0] - 1 > max ||
        (list_count == 2 && (unsigned)ref_count[1] - 1 > max)) {
        nx_log(logctx, NX_LOG_ERROR, "reference overflow %u > %u or %u > %u\n",
               (unsigned)ref_count[0] - 1, max, (unsigned)ref_count[1] - 1, max);
        ref_count[0] = ref_count[1] = 0;
        *plist_count = 0;
        return NXERROR_INVALIDDATA;
    }
    // Only slices without a second list get here, for example a P slice in a frame whose PPS
    // default is 20. List 1 is unused there, so the count is dropped rather than treated as an
    // error.
    if ((unsigned)ref_count[1] - 1 > max) {
        nx_log(logctx, NX_LOG_DEBUG, "reference overflow %u > %u \n",
               (unsigned)ref_count[1] - 1, max);
        ref_count[1] = 0;
    }
    *plist_count = list_count;
    return 0;
}

int kr_h264_compute_poc(int pic_field_poc[2], int *pic_poc, const KRH264SPS *sps,
                        KRH264POCState *pc, int picture_structure, int nal_ref_idc)
{
    // frame_num wraps at this value. With 4 bits, going from 15 to 0 raises the offset by 16, so
    // offset plus frame_num keeps growing.
    const int64_t max_frame_num = int64_t{1} << sps->log2_max_frame_num;
    int64_t frame_num_offset = pc->prev_frame_num_offset;
    if (pc->frame_num < pc->prev_frame_num)
        frame_num_offset += max_frame_num;
    if (!fits_int(frame_num_offset))
        return NXERROR_INVALIDDATA;
    pc->frame_num_offset = (int)frame_num_offset;

    int64_t field_poc[2];
    if (sps->pic_order_cnt_type == 0) {
        const int64_t max_poc_lsb = int64_t{1} << sps->log2_max_pic_order_cnt_lsb;
        // A negative prev_poc_lsb means there is no earlier value; taking the current one prevents
        // a false wrap.
        if (pc->prev_poc_lsb < 0)
            pc->prev_poc_lsb = pc->poc_lsb;
        int64_t msb = pc->prev_poc_msb;
        // A jump of half the range or more counts as a wrap. With 4 bits, 14 followed by 2 adds 16
        // and gives POC 18 from an MSB of 0; 2 followed by 14 subtracts 16. A forward jump of
        // exactly half does not count.
        if (pc->poc_lsb < pc->prev_poc_lsb &&
            (int64_t)pc->prev_poc_lsb - pc->poc_lsb >= max_poc_lsb / 2)
            msb += max_poc_lsb;
        else if (pc->poc_lsb > pc->prev_poc_lsb &&
                 (int64_t)pc->prev_poc_lsb - pc->poc_lsb < -max_poc_lsb / 2)
            msb -= max_poc_lsb;
        field_poc[0] = field_poc[1] = msb + pc->poc_lsb;
        if (picture_structure == KR_H264_PICT_FRAME)
            field_poc[1] += pc->delta_pic_order_cnt_bottom;
        if (!fits_int(msb) || !fits_int(field_poc[0]) || !fits_int(field_poc[1]))
            return NXERROR_INVALIDDATA;
        pc->poc_msb = (int)msb;
    } else if (sps->pic_order_cnt_type == 1) {
        const int cycle = sps->num_ref_frames_in_pic_order_cnt_cycle;
        // With an empty cycle the number stays 0, which also keeps the divisions by cycle below
        // from being reached.
        int64_t abs_frame_num = cycle ? frame_num_offset + pc->frame_num : 0;
        if (nal_ref_idc == 0 && abs_frame_num > 0)
            abs_frame_num--;
        int64_t delta_per_cycle = 0;
        for (int i = 0; i < cycle; i++)
            delta_per_cycle += sps->offset_for_ref_frame[i];
        __int128 expected = 0;
        if (abs_frame_num > 0) {
            // Whole cycles are multiplied, then the started one is added entry by entry. With
            // offsets 2 and 4 and frame number 5, two cycles give 12 and the first entry brings it
            // to 14.
            const int64_t cycle_cnt = (abs_frame_num - 1) / cycle;
            const int64_t in_cycle = (abs_frame_num - 1) % cycle;
            expected = (__int128)cycle_cnt * delta_per_cycle;
            for (int i = 0; i <= in_cycle; i++)
                expected += sps->offset_for_ref_frame[i];
        }
        if (nal_ref_idc == 0)
            expected += sps->offset_for_non_ref_pic;
        // The sums are kept in 128 bits so that the range check sees the exact value rather than a
        // wrapped one.
        const __int128 top = expected + pc->delta_pic_order_cnt[0];
        __int128 bottom = top + sps->offset_for_top_to_bottom_field;
        if (picture_structure == KR_H264_PICT_FRAME)
            bottom += pc->delta_pic_order_cnt[1];
        if (top < INT_MIN || top > INT_MAX || bottom < INT_MIN || bottom > INT_MAX)
            return NXERROR_INVALIDDATA;
        field_poc[0] = (int64_t)top;
        field_poc[1] = (int64_t)bottom;
    } else {
        // Here output order equals decoding order. Offset 16 and frame_num 3 give 38, or 37 for a
        // non-reference picture, which places it just before the reference picture with that
        // number.
        int64_t poc = 2 * (frame_num_offset + pc->frame_num);
        if (!nal_ref_idc)
            poc--;
        if (!fits_int(poc))
            return NXERROR_INVALIDDATA;
        field_poc[0] = field_poc[1] = poc;
    }

    // Only the fields being decoded are written, yet the minimum reads both. The caller must
    // therefore have set the other entry beforehand, to its own POC or to a large value such as
    // the INT_MAX that marks a missing field.
    if (picture_structure != KR_H264_PICT_BOTTOM_FIELD)
        pic_field_poc[0] = (int)field_poc[0];
    if (picture_structure != KR_H264_PICT_TOP_FIELD)
        pic_field_poc[1] = (int)field_poc[1];
    *pic_poc = pic_field_poc[0] < pic_field_poc[1] ? pic_field_poc[0] : pic_field_poc[1];
    return 0;
}

int kr_h264_check_intra4x4_modes(int8_t *intra_mode_grid, void *logctx, int top_samples_available,
                                 int left_samples_available)
{
    // Substitute by mode: -1 impossible, 0 keep, else the mode to use.
    static const int8_t top[12] = {-1, 0, 9, -1, -1, -1, -1, -1, 0, 0, 0, 0};
    // A DC block (2) with neither edge passes through both tables: 2 becomes 9 for the missing
    // top, then 9 becomes 11 here. The top check must therefore run first.
    static const int8_t left[12] = {0, -1, 10, 0, -1, -1, -1, 0, -1, 11, 0, 0};
    // The grid is 8 entries wide, so offset 12 is row 1, column 4. The block's top row is modes[0]
    // to modes[3] and its left column modes[0], [8], [16] and [24].
    int8_t *modes = intra_mode_grid + 12;

    if (!(top_samples_available & 0x8000)) {
        for (int i = 0; i < 4; i++) {
            const int mode = modes[i];
            const int status = mode >= 0 && mode < 12 ? top[mode] : -1;
            if (status < 0) {
                nx_log(logctx, NX_LOG_ERROR,
                       "top block unavailable for requested intra mode %d\n", status);
                return NXERROR_INVALIDDATA;
            }
            if (status)
                modes[i] = (int8_t)status;
        }
    }
    if ((left_samples_available & 0x8888) != 0x8888) {
        // Block n in decoding order owns bit 15 - n; the left column holds blocks 0, 2, 8 and 10.
        static const int mask[4] = {0x8000, 0x2000, 0x80, 0x20};
        for (int i = 0; i < 4; i++) {
            if (left_samples_available & mask[i])
                continue;
            const int mode = modes[8 * i];
            const int status = mode >= 0 && mode < 12 ? left[mode] : -1;
            if (status < 0) {
                nx_log(logctx, NX_LOG_ERROR,
                       "left block unavailable for requested intra4x4 mode %d\n", status);
                return NXERROR_INVALIDDATA;
            }
            if (status)
                modes[8 * i] = (int8_t)status;
        }
    }
    return 0;
}

int kr_h264_check_intra_mode(void *logctx, int top_samples_available, int left_samples_available,
                             int mode, int is_chroma)
{
    // DC (0) becomes 4 without the top edge, 5 without the left and 6 without both, as 0 to 4 to
    // 6. The left table needs its fifth entry for that second step.
    static const int8_t top[4] = {4, 1, -1, -1};
    static const int8_t left[5] = {5, -1, 2, -1, 6};

    if ((unsigned)mode > 3) {
        nx_log(logctx, NX_LOG_ERROR, "out of range intra chroma pred mode\n");
        return NXERROR_INVALIDDATA;
    }
    if (!(top_samples_available & 0x8000)) {
        mode = top[mode];
        if (mode < 0) {
            nx_log(logctx, NX_LOG_ERROR, "top block unavailable for requested intra mode\n");
            return NXERROR_INVALIDDATA;
        }
    }
    if ((left_samples_available & 0x8080) != 0x8080) {
        mode = left[mode];
        if (mode < 0) {
            nx_log(logctx, NX_LOG_ERROR, "left block unavailable for requested intra mode\n");
            return NXERROR_INVALIDDATA;
        }
        // With top samples the result is 7 if the upper half of the left edge is usable and 8 if
        // the lower half is; without them it is 9 or 10. Modes that need the full left edge were
        // already rejected above.
        if (is_chroma && (left_samples_available & 0x8080)) {
            // Only half of the left edge: DC from the usable half. Vertical
            // needs no left samples and stays vertical.
            if (mode != 2)
                mode = 7 + !(left_samples_available & 0x8000) + 2 * (mode == 6);
        }
    }
    return mode;
}

int kr_h264_profile_of_sps(const KRH264SPS *sps)
{
    // The constraint bits are put above the 8-bit profile number, so 66 with constraint_set1
    // becomes 578 and 110 with constraint_set3 becomes 2158. Other profiles are returned
    // unchanged.
    int profile = sps->profile_idc;
    switch (sps->profile_idc) {
    case 66:
        profile |= (sps->constraint_flags & 2) ? 512 : 0; // constraint_set1_flag
        break;
    case 110:
    case 122:
    case 244:
        profile |= (sps->constraint_flags & 8) ? 2048 : 0; // constraint_set3_flag
        break;
    }
    return profile;
}
