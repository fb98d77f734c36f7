// H.264 bitstream parser: finds access-unit boundaries and describes each
// unit from its parameter sets, SEI and first slice header.
#include "libnxcodec/h264/parser.h"

#include <climits>
#include <cstring>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/h2645_parse.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixfmt.h"
#include "libnxutil/rational.h"
#include "libnxutil/refstruct.h"

namespace {

enum {
    NAL_SLICE = 1,
    NAL_DPA = 2,
    NAL_IDR_SLICE = 5,
    NAL_SEI = 6,
    NAL_SPS = 7,
    NAL_PPS = 8,
    NAL_AUD = 9,
};

// The low two bits of PICT_SI (5) and PICT_SP (6) equal PICT_I (1) and PICT_P (2), and
// kr_h264_scan_mmco_reset relies on that when it masks with 3, so renumbering breaks it.
enum { PICT_I = 1, PICT_P = 2, PICT_B = 3, PICT_SI = 5, PICT_SP = 6 };
enum { FIELD_UNKNOWN = 0, FIELD_PROGRESSIVE = 1, FIELD_TT = 2, FIELD_BB = 3 };

// Bounds the marking loop in kr_h264_scan_mmco_reset: a list that reaches this many operations
// without an end or a reset counts as having no reset.
constexpr int kMaxMmcoCount = 67;

// The format the decoder would pick for this SPS.
int pixel_format_of(const KRH264SPS *sps)
{
    // Full range matters only at 8 bits, where separate YUVJ formats exist; at higher depths the
    // flag does not change the result.
    const bool full = sps->vui.video_full_range_flag == 1;
    const bool rgb = sps->vui.matrix_coeffs == 0;
    const int cf = sps->chroma_format_idc;
    switch (sps->bit_depth_luma) {
    case 8:
        // RGB is considered only for 4:4:4 and wins over full range. Any chroma format other than
        // 3 or 2, monochrome included, ends up as 4:2:0.
        if (cf == 3)
            return rgb ? NX_PIX_FMT_GBRP : full ? NX_PIX_FMT_YUVJ444P : NX_PIX_FMT_YUV444P;
        if (cf == 2)
            return full ? NX_PIX_FMT_YUVJ422P : NX_PIX_FMT_YUV422P;
        return full ? NX_PIX_FMT_YUVJ420P : NX_PIX_FMT_YUV420P;
    case 9:
        if (cf == 3)
            return rgb ? NX_PIX_FMT_GBRP9LE : NX_PIX_FMT_YUV444P9LE;
        return cf == 2 ? NX_PIX_FMT_YUV422P9LE : NX_PIX_FMT_YUV420P9LE;
    case 10:
        if (cf == 3)
            return rgb ? NX_PIX_FMT_GBRP10LE : NX_PIX_FMT_YUV444P10LE;
        return cf == 2 ? NX_PIX_FMT_YUV422P10LE : NX_PIX_FMT_YUV420P10LE;
    case 12:
        if (cf == 3)
            return rgb ? NX_PIX_FMT_GBRP12LE : NX_PIX_FMT_YUV444P12LE;
        return cf == 2 ? NX_PIX_FMT_YUV422P12LE : NX_PIX_FMT_YUV420P12LE;
    case 14:
        if (cf == 3)
            return rgb ? NX_PIX_FMT_GBRP14LE : NX_PIX_FMT_YUV444P14LE;
        return cf == 2 ? NX_PIX_FMT_YUV422P14LE : NX_PIX_FMT_YUV420P14LE;
    // Depths without a case, such as 11, give NX_PIX_FMT_NONE, which describe_slice stores in
    // s->format as it is.
    default:
        return NX_PIX_FMT_NONE;
    }
}

// Length of the next length-prefixed unit, 0 for an empty unit (skipped,
// reported once per stream), or -1 to end the walk.
int get_nalsize(int nal_length_size, const uint8_t *buf, int buf_size, int *buf_index,
                void *logctx, int *empty_warned)
{
    if (*buf_index >= buf_size - nal_length_size)
        return -1; // no room for a prefix and a header byte
    int64_t nalsize = 0;
    // The prefix is big-endian: bytes 00 00 01 2C give 300. The 64-bit accumulator keeps a
    // four-byte prefix from turning negative before the range check below.
    for (int i = 0; i < nal_length_size; i++)
        nalsize = (nalsize << 8) | buf[(*buf_index)++];
    const int left = buf_size - *buf_index;
    if (nalsize == 0 && nal_length_size > 0) {
        if (!*empty_warned)
            nx_log(logctx, NX_LOG_WARNING, "Invalid NAL unit size (%d > %d).\n", 0, left);
        *empty_warned = 1;
        return 0;
    }
    // A zero nal_length_size reads no prefix, leaves nalsize at 0 and also ends here, so the walk
    // stops instead of looping on the same position.
    if (nalsize <= 0 || nalsize > left || nalsize > INT_MAX) {
        nx_log(logctx, NX_LOG_ERROR, "Invalid NAL unit size (%d > %d).\n", (int)nalsize, left);
        return -1;
    }
    return (int)nalsize;
}

// Reads the slice header field by field in bitstream order, since each value's position depends on
// those before it. Expects gb just after the unit's header byte. An early return leaves the
// remaining fields of s as they were, while pict_type and perhaps key_frame are already set.
void describe_slice(NXCodecParserContext *s, NXCodecContext *avctx, KRH264ParserContext *p,
                    KRBitReader *gb, int nal_type, int nal_ref_idc)
{
    static const uint8_t slice_type_to_pict[5] = {PICT_P, PICT_B, PICT_I, PICT_SP, PICT_SI};

    kr_br_read_ue_long(gb); // first_mb_in_slice
    const unsigned slice_type = kr_br_read_ue31(gb);
    // Slice types 5 to 9 repeat 0 to 4, so 7 % 5 = 2 gives PICT_I. The modulo also keeps the table
    // index in range for damaged input.
    s->pict_type = slice_type_to_pict[slice_type % 5];
    if (p->sei.recovery_frame_cnt >= 0)
        s->key_frame = 1; // a recovery point makes the unit a key frame

    // The cast turns a negative read result into a huge value, so the single range test below
    // rejects it too.
    const unsigned pps_id = (unsigned)kr_br_read_ue(gb);
    if (pps_id >= KR_H264_MAX_PPS_COUNT) {
        nx_log(avctx, NX_LOG_ERROR, "pps_id %u out of range\n", pps_id);
        return;
    }
    if (!p->ps.pps_slots[pps_id]) {
        nx_log(avctx, NX_LOG_ERROR, "non-existing PPS %u referenced\n", pps_id);
        return;
    }
    // The active sets must be in place before the calls below, because kr_h264_scan_mmco_reset
    // takes them from p->ps and not from its arguments. active_sps is a plain copy of the PPS's
    // pointer, so the two have to change together.
    nx_refstruct_replace(&p->ps.active_pps, p->ps.pps_slots[pps_id]);
    const KRH264PPS *pps = p->ps.active_pps;
    const KRH264SPS *sps = pps->sps_ref;
    p->ps.active_sps = sps;

    // Intra-only streams carry no IDR or recovery point to go by.
    if (sps->max_num_ref_frames <= 1 && pps->num_ref_idx_default_active[0] <= 1 &&
        s->pict_type == PICT_I)
        s->key_frame = 1;

    p->poc.frame_num = (int)kr_br_read(gb, sps->log2_max_frame_num);

    s->coded_width = 16 * sps->mb_width;
    s->coded_height = 16 * sps->mb_height;
    // Coded sizes are whole macroblocks: 68 rows give 1088 lines, and a bottom crop of 8 gives a
    // height of 1080.
    s->width = s->coded_width - (int)(sps->crop_left + sps->crop_right);
    s->height = s->coded_height - (int)(sps->crop_top + sps->crop_bottom);
    // A crop that leaves no picture is ignored and the coded size is reported instead.
    if (s->width <= 0 || s->height <= 0) {
        s->width = s->coded_width;
        s->height = s->coded_height;
    }
    s->format = pixel_format_of(sps);
    avctx->profile = kr_h264_profile_of_sps(sps);
    avctx->level = sps->level_idc;

    if (sps->frame_mbs_only_flag) {
        p->picture_structure = KR_H264_PICT_FRAME;
    } else if (kr_br_read1(gb)) { // field_pic_flag
        // The bit read here is bottom_field_flag: 0 gives KR_H264_PICT_TOP_FIELD (1), 1 gives
        // KR_H264_PICT_BOTTOM_FIELD (2).
        p->picture_structure = KR_H264_PICT_TOP_FIELD + (int)kr_br_read1(gb);
    } else {
        p->picture_structure = KR_H264_PICT_FRAME;
    }

    // The value is not used, but it must be consumed or the picture order count fields after it
    // would be read from the wrong bits.
    if (nal_type == NAL_IDR_SLICE)
        kr_br_read_ue_long(gb); // idr_pic_id
    if (sps->pic_order_cnt_type == 0) {
        p->poc.poc_lsb = (int)kr_br_read(gb, sps->log2_max_pic_order_cnt_lsb);
        if (pps->bottom_field_pic_order_in_frame_present_flag &&
            p->picture_structure == KR_H264_PICT_FRAME)
            p->poc.delta_pic_order_cnt_bottom = kr_br_read_se(gb);
    }
    if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        p->poc.delta_pic_order_cnt[0] = kr_br_read_se(gb);
        if (pps->bottom_field_pic_order_in_frame_present_flag &&
            p->picture_structure == KR_H264_PICT_FRAME)
            p->poc.delta_pic_order_cnt[1] = kr_br_read_se(gb);
    }

    int field_poc[2] = {INT_MAX, INT_MAX};
    if (kr_h264_compute_poc(field_poc, &s->output_picture_number, sps, &p->poc,
                            p->picture_structure, nal_ref_idc) < 0)
        return;

    int got_reset = 0;
    // A non-reference slice has no marking syntax and an IDR slice has a different form of it, so
    // neither is scanned and got_reset stays 0.
    if (nal_ref_idc && nal_type != NAL_IDR_SLICE) {
        got_reset = kr_h264_scan_mmco_reset(p, s->pict_type, gb, avctx);
        if (got_reset < 0)
            return;
    }
    // The previous-picture values for the next picture's POC.
    p->poc.prev_frame_num = got_reset ? 0 : p->poc.frame_num;
    p->poc.prev_frame_num_offset = got_reset ? 0 : p->poc.frame_num_offset;
    // A non-reference picture leaves the stored order count alone, because the next picture's most
    // significant part is derived from the last reference picture.
    if (nal_ref_idc) {
        if (!got_reset) {
            p->poc.prev_poc_msb = p->poc.poc_msb;
            p->poc.prev_poc_lsb = p->poc.poc_lsb;
        } else {
            p->poc.prev_poc_msb = 0;
            p->poc.prev_poc_lsb =
                p->picture_structure == KR_H264_PICT_BOTTOM_FIELD ? 0 : field_poc[0];
        }
    }

    KRH264PicTiming *pt = &p->sei.pic_timing;
    // The timing message precedes the slice, so its payload is decoded only now, when the slice
    // has told which SPS applies. Clearing present on failure makes the code below fall back to
    // its defaults.
    if (pt->present && kr_h264_decode_pic_timing(pt, sps, avctx) < 0) {
        nx_log(avctx, NX_LOG_ERROR, "Error processing the picture timing SEI\n");
        pt->present = 0;
    }

    const bool frame = p->picture_structure == KR_H264_PICT_FRAME;
    const bool have_pic_struct = sps->pic_struct_present_flag && pt->present;
    // repeat_pict is the number of field periods shown, less one: a single field gives 0, a frame
    // 1, top-bottom-top 2, a doubled frame (four fields) 3 and a tripled one (six) 5.
    if (have_pic_struct) {
        switch (pt->pic_struct) {
        case KR_H264_SEI_PIC_STRUCT_TOP_FIELD:
        case KR_H264_SEI_PIC_STRUCT_BOTTOM_FIELD:
            s->repeat_pict = 0;
            break;
        case KR_H264_SEI_PIC_STRUCT_FRAME:
        case KR_H264_SEI_PIC_STRUCT_TOP_BOTTOM:
        case KR_H264_SEI_PIC_STRUCT_BOTTOM_TOP:
            s->repeat_pict = 1;
            break;
        case KR_H264_SEI_PIC_STRUCT_TOP_BOTTOM_TOP:
        case KR_H264_SEI_PIC_STRUCT_BOTTOM_TOP_BOTTOM:
            s->repeat_pict = 2;
            break;
        case KR_H264_SEI_PIC_STRUCT_FRAME_DOUBLING:
            s->repeat_pict = 3;
            break;
        case KR_H264_SEI_PIC_STRUCT_FRAME_TRIPLING:
            s->repeat_pict = 5;
            break;
        default:
            s->repeat_pict = frame ? 1 : 0;
            break;
        }
    } else {
        s->repeat_pict = frame ? 1 : 0;
    }

    if (frame) {
        s->picture_structure = KR_H264_PICT_FRAME;
        if (have_pic_struct) {
            switch (pt->pic_struct) {
            case KR_H264_SEI_PIC_STRUCT_TOP_BOTTOM:
            case KR_H264_SEI_PIC_STRUCT_TOP_BOTTOM_TOP:
                s->field_order = FIELD_TT;
                break;
            case KR_H264_SEI_PIC_STRUCT_BOTTOM_TOP:
            case KR_H264_SEI_PIC_STRUCT_BOTTOM_TOP_BOTTOM:
                s->field_order = FIELD_BB;
                break;
            default:
                s->field_order = FIELD_PROGRESSIVE;
                break;
            }
        } else if (field_poc[0] < field_poc[1]) {
            s->field_order = FIELD_TT;
        } else if (field_poc[0] > field_poc[1]) {
            s->field_order = FIELD_BB;
        } else {
            s->field_order = FIELD_PROGRESSIVE;
        }
    } else {
        s->picture_structure = p->picture_structure;
        // A field completes a pair when the last field seen had the same frame_num and the
        // opposite parity, and the earlier one then gives the order: top then bottom, both with
        // frame_num 7, is FIELD_TT. The first field of a pair reports FIELD_UNKNOWN, as its
        // partner has not been seen.
        if (p->poc.frame_num == p->last_frame_num &&
            (p->last_picture_structure == KR_H264_PICT_TOP_FIELD ||
             p->last_picture_structure == KR_H264_PICT_BOTTOM_FIELD) &&
            p->last_picture_structure != s->picture_structure) {
            s->field_order =
                p->last_picture_structure == KR_H264_PICT_TOP_FIELD ? FIELD_TT : FIELD_BB;
        } else {
            s->field_order = FIELD_UNKNOWN;
        }
        p->last_frame_num = p->poc.frame_num;
        p->last_picture_structure = s->picture_structure;
    }

    if (sps->timing_info_present_flag) {
        // A tick is a field period, hence the 2 in the denominator: time_scale 50 with
        // num_units_in_tick 1 is 50/2, or 25 frames per second. Builds 0 to 43 get a doubled
        // numerator, so 25 with 1 also gives 25. The value -1 set in parse_nal_units means no
        // build is known.
        const int64_t build = p->sei.common.x264_build;
        const int64_t num = (int64_t)sps->time_scale * (build >= 0 && build < 44 ? 2 : 1);
        const int64_t den = 2 * (int64_t)sps->num_units_in_tick;
        // The unreduced pair is remembered so that the reduction is repeated only when the SPS
        // timing changes, when avctx->framerate no longer holds the last result, or when there is
        // no result yet.
        if (num != p->framerate_num || den != p->framerate_den ||
            avctx->framerate.num != p->framerate.num ||
            avctx->framerate.den != p->framerate.den || !p->framerate.den) {
            nx_reduce(&avctx->framerate.num, &avctx->framerate.den, num, den, 1 << 30);
            p->framerate_num = num;
            p->framerate_den = den;
            p->framerate = avctx->framerate;
        }
    }
}

// Whether a parameter set's unit is byte for byte the one stored from
// before (the raw copy holds the unit and, after a whole last byte, a stop
// bit): streams that repeat their headers at every key frame then cost no
// new decode of them.
bool same_raw(const uint8_t *raw, int64_t raw_size, const uint8_t *nal, int size)
{
    // The tests run from cheap to costly, and the size tests come first so that raw[size] is read
    // only when the stored copy has that byte. A 20-byte unit matches a copy of 21 bytes whose
    // byte 20 is 0x80.
    return size > 0 && size < KR_H264_PS_RAW_SIZE && raw_size == size + 1 &&
           raw[size] == 0x80 && !memcmp(raw, nal, (size_t)size);
}

// The first value of a unit after its header byte, or -1.
int first_ue(const uint8_t *nal, int size)
{
    KRBitReader gb;
    kr_br_init8(&gb, nal, size);
    // Skips the one-byte unit header. In a PPS the value that follows is pic_parameter_set_id,
    // which is what same_pps_as_stored needs.
    kr_br_skip(&gb, 8);
    const int v = kr_br_read_ue(&gb);
    return v;
}

bool same_sps_as_stored(const KRH264ParamSetStore *ps, const uint8_t *nal, int size)
{
    // seq_parameter_set_id follows the profile, constraint and level bytes.
    if (size < 5)
        return false;
    KRBitReader gb;
    kr_br_init8(&gb, nal, size);
    // These 32 bits are the header byte and the three bytes after it, so the id starts in the
    // fifth byte, which is why shorter units were turned away above.
    kr_br_skip(&gb, 32);
    const int id = kr_br_read_ue(&gb);
    if (id < 0 || id >= KR_H264_MAX_SPS_COUNT || !ps->sps_slots[id])
        return false;
    const KRH264SPS *sps = ps->sps_slots[id];
    return same_raw(sps->raw_data, sps->raw_data_size, nal, size);
}

bool same_pps_as_stored(const KRH264ParamSetStore *ps, const uint8_t *nal, int size)
{
    const int id = first_ue(nal, size);
    if (id < 0 || id >= KR_H264_MAX_PPS_COUNT || !ps->pps_slots[id])
        return false;
    // The pointers are compared, not the ids: when an SPS is replaced under the same id, a PPS
    // with unchanged bytes still refers to the old one and has to be decoded again.
    const KRH264PPS *pps = ps->pps_slots[id];
    // Its sequence parameter set must still be the one stored.
    return pps->sps_id < KR_H264_MAX_SPS_COUNT && pps->sps_ref == ps->sps_slots[pps->sps_id] &&
           same_raw(pps->raw_data, pps->raw_data_size, nal, size);
}

// Walks the units of one access unit, storing parameter sets and SEI on the way, and stops at the
// first slice, which describe_slice turns into the fields of s. The order matters, since the slice
// refers to sets that may have arrived just before it.
void parse_nal_units(NXCodecParserContext *s, NXCodecContext *avctx, const uint8_t *buf,
                     int buf_size)
{
    auto *p = static_cast<KRH264ParserContext *>(s->priv_data);

    // Defaults for a unit in which no slice is found. The SEI state is cleared as well, so
    // messages from the previous access unit do not affect this one.
    s->pict_type = PICT_I;
    s->key_frame = 0;
    s->picture_structure = 0;
    kr_h264_sei_reset(&p->sei);
    p->sei.common.frame_packing.arrangement_cancel_flag = -1;
    p->sei.common.x264_build = -1;

    // Input starting with these four bytes only silences the missing-picture error at the end; it
    // is walked like any other. The size test keeps the comparison inside the buffer.
    const bool q264 = buf_size >= 4 && !memcmp("Q264", buf, 4);
    if (!buf_size)
        return;

    // Each unit is unescaped from the start of the buffer with its padding
    // zeroed after it, so the buffer needs no clearing between packets.
    nx_fast_malloc(&p->rbsp_buffer, &p->rbsp_buffer_size,
                   (size_t)buf_size + NX_INPUT_BUFFER_PADDING_SIZE);
    if (!p->rbsp_buffer)
        return;
    KRH2645Packet pkt = {};
    pkt.rbsp_buffer = p->rbsp_buffer;
    pkt.rbsp_capacity = buf_size + NX_INPUT_BUFFER_PADDING_SIZE;

    int buf_index = 0;
    // For start-code streams the whole buffer acts as one unit, so the prefix branch is reached
    // only at the end of the data, where get_nalsize finds no room and ends the walk.
    int next_avc = p->is_avc ? 0 : buf_size;
    bool found_slice = false;
    for (;;) {
        if (buf_index >= next_avc) {
            const int nalsize = get_nalsize(p->nal_length_size, buf, buf_size, &buf_index, avctx,
                                            &p->empty_nal_warned);
            if (nalsize < 0)
                break;
            // An empty unit puts next_avc at the current position, so the next pass goes straight
            // on to another prefix.
            next_avc = buf_index + nalsize;
            if (!nalsize)
                continue;
        } else {
            // The search returns the position after the header byte.
            uint32_t state = UINT32_MAX;
            buf_index =
                (int)(kr_find_start_code(buf + buf_index, buf + next_avc + 1, &state) - buf) - 1;
            if (buf_index > buf_size)
                buf_index = buf_size;
            if (buf_index >= buf_size)
                break;
            // In a length-prefixed stream the search ran past the current unit without finding a
            // start code inside it, so the next pass reads a prefix.
            if (buf_index >= next_avc)
                continue;
        }
        int src_length = next_avc - buf_index;
        const int header = buf[buf_index];
        const int type = header & 0x1F;
        if (type == NAL_SLICE || type == NAL_IDR_SLICE) {
            // Only the slice header is needed; IDR and non-reference slices
            // carry no memory management operations.
            const int limit = type == NAL_IDR_SLICE || !(header >> 5) ? 60 : 1000;
            if (src_length > limit)
                src_length = limit;
        }
        KRH2645NAL nal = {};
        // Rewinds the shared buffer, so the next unit overwrites this one. Nothing may keep a
        // pointer into nal.data beyond this pass.
        pkt.rbsp_used = 0;
        const int consumed = kr_h2645_extract_rbsp(buf + buf_index, src_length, &pkt, &nal, 0);
        if (consumed < 0)
            break;
        buf_index += consumed;

        KRBitReader gb;
        kr_br_init8(&gb, nal.data, nal.size);
        // Skips forbidden_zero_bit. Header byte 0x67 then splits into nal_ref_idc 3 and type 7, an
        // SPS, and the reader is left on the payload as the decode calls below expect.
        kr_br_skip(&gb, 1);
        const int nal_ref_idc = (int)kr_br_read(&gb, 2);
        const int nal_type = (int)kr_br_read(&gb, 5);

        switch (nal_type) {
        case NAL_SPS:
            if (!same_sps_as_stored(&p->ps, nal.data, nal.size))
                kr_h264_decode_sps(&gb, avctx, &p->ps, 0);
            break;
        case NAL_PPS:
            if (!same_pps_as_stored(&p->ps, nal.data, nal.size))
                kr_h264_decode_pps(&gb, avctx, &p->ps, nal.size * 8);
            break;
        case NAL_SEI:
            kr_h264_read_sei(&p->sei, &gb, &p->ps, avctx);
            break;
        case NAL_IDR_SLICE:
            s->key_frame = 1;
            // An IDR picture restarts the order count. These must be cleared before falling
            // through, because describe_slice computes the picture order count from them.
            p->poc.prev_frame_num = 0;
            p->poc.prev_frame_num_offset = 0;
            p->poc.prev_poc_msb = 0;
            p->poc.prev_poc_lsb = 0;
            [[fallthrough]];
        case NAL_SLICE:
            describe_slice(s, avctx, p, &gb, nal_type, nal_ref_idc);
            // Set even if describe_slice gave up early: one slice is enough to end the walk, and a
            // second is not tried.
            found_slice = true;
            break;
        default:
            break;
        }
        if (found_slice)
            break;
    }
    if (!found_slice && !q264)
        nx_log(avctx, NX_LOG_ERROR, "missing picture in access unit with size %d\n", buf_size);
}

} // namespace

// Returns 1 if the slice carries operation 5, which resets all reference marking, 0 if not, and a
// negative error on bad syntax. Expects gb just after the picture order count fields and p's
// active sets and picture_structure already set. Everything before the marking syntax is parsed
// only to reach it.
int kr_h264_scan_mmco_reset(KRH264ParserContext *p, int picture_type, KRBitReader *gb,
                            void *logctx)
{
    const KRH264PPS *pps = p->ps.active_pps;
    const KRH264SPS *sps = p->ps.active_sps;
    const int slice_type = picture_type & 3;

    if (pps->redundant_pic_cnt_present_flag)
        kr_br_read_ue(gb); // redundant_pic_count
    if (slice_type == KR_H264_SLICE_B)
        kr_br_skip(gb, 1); // direct_spatial_mv_pred_flag

    int list_count = 0;
    int ref_count[2];
    if (kr_h264_read_ref_counts(&list_count, ref_count, gb, pps, slice_type,
                                p->picture_structure, logctx) < 0)
        return NXERROR_INVALIDDATA;

    if (slice_type != KR_H264_SLICE_I) {
        for (int list = 0; list < list_count; list++) {
            if (!kr_br_read1(gb)) // ref_pic_list_modification_flag_lX
                continue;
            // Each entry is an idc and one value, and idc 3 ends the list. With a reference count
            // of 2, the entries at index 0 and 1 pass and a third is an error, which also bounds
            // the loop on damaged data.
            for (int index = 0;; index++) {
                const unsigned idc = kr_br_read_ue31(gb);
                if (idc == 3)
                    break;
                if (idc > 3) {
                    nx_log(logctx, NX_LOG_ERROR, "illegal reordering_of_pic_nums_idc %d\n",
                           (int)idc);
                    return NXERROR_INVALIDDATA;
                }
                kr_br_read_ue_long(gb);
                if (index >= ref_count[list]) {
                    nx_log(logctx, NX_LOG_ERROR, "reference count %d overflow\n", index);
                    return NXERROR_INVALIDDATA;
                }
            }
        }
    }

    if ((pps->weighted_pred_flag && slice_type == KR_H264_SLICE_P) ||
        (pps->weighted_bipred_idc == 1 && slice_type == KR_H264_SLICE_B)) {
        // The table is thrown away; reading it is the only way to move the reader past its
        // variable-length entries.
        KRH264PredWeightTable pwt;
        kr_h264_read_weight_table(gb, sps, ref_count, slice_type, &pwt, p->picture_structure,
                                  logctx);
    }

    if (kr_br_read1(gb)) { // adaptive_ref_pic_marking_mode_flag
        for (int i = 0; i < kMaxMmcoCount; i++) {
            // The caller cuts long slices short, so the data can run out in the middle of the
            // list; that is reported as an error and not as "no reset".
            if (kr_br_left(gb) <= 0)
                return NXERROR_INVALIDDATA;
            const unsigned opcode = kr_br_read_ue31(gb);
            if (opcode > 6) {
                nx_log(logctx, NX_LOG_ERROR,
                       "illegal memory management control operation %d\n", (int)opcode);
                return NXERROR_INVALIDDATA;
            }
            if (opcode == 0)
                return 0;
            // The caller asks only about this operation, so the rest of the list is left unread.
            if (opcode == 5)
                return 1;
            // Operations 1, 2, 4 and 6 have one operand and 3 has both. Skipping the wrong number
            // would make the next opcode start in the middle of a value.
            if (opcode == 1 || opcode == 3)
                kr_br_read_ue_long(gb); // difference_of_pic_nums_minus1
            if (opcode == 2 || opcode == 3 || opcode == 4 || opcode == 6)
                kr_br_read_ue31(gb); // long_term_pic_num, long_term_frame_idx, max index
        }
    }
    return 0;
}

// Scans for the start of the next access unit, keeping its state in p so that a unit may be split
// over any number of calls. For start-code input it returns the offset of the next unit's start
// code, negative if that code began in an earlier buffer, or KR_END_NOT_FOUND. For length-prefixed
// input it returns the end of the last unit whose prefix it read, or buf_size on a bad prefix.
int kr_h264_find_frame_end(KRH264ParserContext *p, const uint8_t *buf, int buf_size,
                           void *logctx)
{
    KRParseContext *pc = &p->frame_state;
    int next_avc = p->is_avc ? 0 : buf_size;
    uint32_t state = pc->state;
    // States: 7 no zero seen; 2, 1 and 0 one, two, and three or more zeros; 4 and 5 a header byte
    // is next, after a start code of three or four bytes; 12 and 13 the same after a slice header
    // byte, while first_mb_in_slice is collected. Larger values are not states of this scan, so it
    // starts afresh.
    if (state > 13)
        state = 7;
    if (p->is_avc && !p->nal_length_size)
        nx_log(logctx, NX_LOG_ERROR, "AVC-parser: nal length size invalid\n");

    int i;
    for (i = 0; i < buf_size; i++) {
        if (i >= next_avc) {
            // The loop's increment may have carried i beyond the end of the unit, so it is set
            // back to the first byte of the prefix.
            i = next_avc;
            // A prefix that does not fit in this input cannot be read.
            if (p->nal_length_size > buf_size - i) {
                nx_log(logctx, NX_LOG_ERROR, "AVC-parser: nal size %ld remaining %d\n", 0L,
                       buf_size - i);
                return buf_size;
            }
            int64_t nalsize = 0;
            for (int j = 0; j < p->nal_length_size; j++)
                nalsize = (nalsize << 8) | buf[i++];
            if (!nalsize || nalsize > buf_size - i) {
                nx_log(logctx, NX_LOG_ERROR, "AVC-parser: nal size %ld remaining %d\n",
                       (long)nalsize, buf_size - i);
                return buf_size;
            }
            next_avc = i + (int)nalsize;
            // The byte after a length prefix is a unit header, so the scan goes directly to the
            // header state without looking for a start code.
            state = 5;
        }

        if (state == 7) {
            i += p->dsp.start_code_candidate(buf + i, next_avc - i);
            if (i < next_avc)
                state = 2;
        } else if (state <= 2) {
            // The xor recognises a start code from the zeros counted so far: 00 00 01 gives 1 ^ 5
            // = 4 and 00 00 00 01 gives 0 ^ 5 = 5, while a single zero before the 1 falls back to
            // 7.
            if (buf[i] == 1)
                state ^= 5; // 2->7, 1->4, 0->5
            else if (buf[i])
                state = 7;
            else
                state >>= 1; // 2->1, 1->0, 0->0
        } else if (state <= 5) {
            const int nalu_type = buf[i] & 0x1F;
            if (nalu_type == NAL_SEI || nalu_type == NAL_SPS || nalu_type == NAL_PPS ||
                nalu_type == NAL_AUD) {
                // These units come before the slices of a picture, so one that follows a slice
                // belongs to the next access unit. Before any slice they are simply part of the
                // current one.
                if (pc->frame_start_found) {
                    // Places i just after the header byte, where the slice branch also leaves it,
                    // so that the return at found works for both.
                    i++;
                    goto found;
                }
            } else if (nalu_type == NAL_SLICE || nalu_type == NAL_DPA ||
                       nalu_type == NAL_IDR_SLICE) {
                // Adding 8 leaves the bits selected by state & 5 unchanged, so the start code
                // length is still known at found. The continue avoids the reset to 7 below.
                state += 8;
                continue;
            }
            state = 7;
        } else {
            // first_mb_in_slice may span several bytes and even two inputs, so its bytes are
            // gathered in p, one per pass.
            p->parse_history[p->parse_history_count++] = buf[i];
            // Read from a zero-padded copy: the reader looks 8 bytes ahead.
            uint8_t history[sizeof(p->parse_history) + NX_INPUT_BUFFER_PADDING_SIZE] = {};
            memcpy(history, p->parse_history, (size_t)p->parse_history_count);
            KRBitReader gb;
            kr_br_init8(&gb, history, p->parse_history_count);
            const uint32_t mb = kr_br_read_ue_long(&gb);
            // A spare bit shows that the code is complete: the value 0 is a single 1 bit, so one
            // byte is enough. A value ending exactly on a byte boundary waits for another byte,
            // and at six bytes the result is accepted as it is, which bounds the history.
            if (kr_br_left(&gb) > 0 || p->parse_history_count > 5) {
                const uint32_t last_mb = (uint32_t)p->parse_last_mb;
                p->parse_last_mb = (int)mb;
                if (pc->frame_start_found) {
                    // Macroblock addresses rise within a picture, so one that does not rise starts
                    // a new picture: with slices at 0, 40 and 0 the third is the boundary.
                    // Repeated addresses count as a new picture too.
                    if (mb <= last_mb) {
                        // Goes back to the first byte after the slice header byte, undoing the
                        // bytes gathered for the history.
                        i -= p->parse_history_count - 1;
                        p->parse_history_count = 0;
                        goto found;
                    }
                } else {
                    pc->frame_start_found = 1;
                }
                p->parse_history_count = 0;
                state = 7;
            }
        }
    }
    // Saved so that a start code or slice header cut off by the end of this input is continued in
    // the next call.
    pc->state = state;
    if (p->is_avc)
        return next_avc;
    return KR_END_NOT_FOUND;

found:
    pc->state = 7;
    pc->frame_start_found = 0;
    if (p->is_avc)
        return next_avc;
    // state & 5 is 4 or 5, the start code plus its header byte. With 00 00 01 at offsets 100 to
    // 102 and the header at 103, i is 104 and the result is 100.
    return i - (int)(state & 5);
}

// Sets the fields whose starting value is not zero and relies on the rest of the private data
// being zeroed. INT_MAX as last_frame_num keeps the first field from matching an earlier one.
int kr_h264_parser_init(NXCodecParserContext *s)
{
    auto *p = static_cast<KRH264ParserContext *>(s->priv_data);
    p->reference_dts = NX_NOPTS_VALUE;
    p->last_frame_num = INT_MAX;
    kr_h264dsp_setup(&p->dsp, 8, 1);
    return 0;
}

// Joins input into whole access units, describes each through parse_nal_units, and then fills in
// missing timestamps from the SEI delays. While a unit is incomplete it returns no output and
// reports all the input as consumed.
int kr_h264_parser_parse(NXCodecParserContext *s, NXCodecContext *avctx,
                         const uint8_t **poutbuf, int *poutbuf_size, const uint8_t *buf,
                         int buf_size)
{
    auto *p = static_cast<KRH264ParserContext *>(s->priv_data);
    KRParseContext *pc = &p->frame_state;

    if (!p->got_first) {
        p->got_first = 1;
        // Done once, before any scanning, because is_avc and nal_length_size decide how both the
        // boundary search and the unit walk read the data.
        if (avctx->extradata_size > 0)
            kr_h264_read_extradata(avctx->extradata, avctx->extradata_size, &p->ps, &p->is_avc,
                                   &p->nal_length_size, avctx->err_detect, avctx);
    }

    int next;
    if (s->flags & NX_PARSER_FLAG_COMPLETE_FRAMES) {
        next = buf_size;
    } else {
        next = kr_h264_find_frame_end(p, buf, buf_size, avctx);
        if (kr_combine_frame(pc, next, &buf, &buf_size) < 0) {
            *poutbuf = nullptr;
            *poutbuf_size = 0;
            return buf_size;
        }
        // Bring the scan state up to date over the next unit's first bytes.
        if (next < 0 && next != KR_END_NOT_FOUND && pc->buffer && pc->last_index + next >= 0)
            kr_h264_find_frame_end(p, &pc->buffer[pc->last_index + next], -next, avctx);
    }

    parse_nal_units(s, avctx, buf, buf_size);

    const KRH264PicTiming *pt = &p->sei.pic_timing;
    // A negative delay means no timing is available; the INT_MIN values then keep the timestamp
    // step below from running.
    if (pt->cpb_removal_delay >= 0) {
        s->dts_sync_point = p->sei.buffering_period.present;
        s->dts_ref_dts_delta = pt->cpb_removal_delay;
        s->pts_dts_delta = pt->dpb_output_delay;
    } else {
        s->dts_sync_point = INT_MIN;
        s->dts_ref_dts_delta = INT_MIN;
        s->pts_dts_delta = INT_MIN;
    }

    // Keeps only the complete-frames flag, which also drops the once flag itself.
    if (s->flags & NX_PARSER_FLAG_ONCE)
        s->flags &= NX_PARSER_FLAG_COMPLETE_FRAMES;

    if (s->dts_sync_point >= 0) {
        NXRational time_base = {0, 1};
        // The delays count in field periods, half a frame each: 25 frames per second gives 1/50.
        // Without a frame rate the base stays 0/1 and the delays scale to zero.
        if (avctx->framerate.num)
            time_base = nx_div_q(NXRational{1, 1}, nx_mul_q(avctx->framerate, NXRational{2, 1}));
        const int64_t den = (int64_t)time_base.den * avctx->pkt_timebase.num;
        if (den > 0) {
            // num / den converts ticks to packet time units: at 1/50 with a packet time base of
            // 1/90000, a delay of 2 becomes 2 * 90000 / 50 = 3600.
            const int64_t num = (int64_t)time_base.num * avctx->pkt_timebase.den;
            // Removal delays count from the last sync point. A known dts is used to work back to
            // that point's time, and a missing one is computed forward from it.
            if (s->dts != NX_NOPTS_VALUE) {
                p->reference_dts =
                    nx_sat_sub64(s->dts, nx_rescale(s->dts_ref_dts_delta, num, den));
            } else if (p->reference_dts != NX_NOPTS_VALUE) {
                s->dts = nx_sat_add64(p->reference_dts, nx_rescale(s->dts_ref_dts_delta, num, den));
            }
            if (p->reference_dts != NX_NOPTS_VALUE && s->pts == NX_NOPTS_VALUE) {
                int64_t pts;
                // An overflowing sum leaves pts unset rather than storing a wrapped value.
                if (!__builtin_add_overflow(s->dts, nx_rescale(s->pts_dts_delta, num, den), &pts))
                    s->pts = pts;
            }
            // Later delays are measured from this unit, so it becomes the reference, but only
            // after its own timestamps were derived from the old one.
            if (s->dts_sync_point > 0)
                p->reference_dts = s->dts;
        }
    }

    *poutbuf = buf;
    *poutbuf_size = buf_size;
    return next;
}

void kr_h264_parser_close(NXCodecParserContext *s)
{
    auto *p = static_cast<KRH264ParserContext *>(s->priv_data);
    kr_parse_close(s);
    kr_h264_sei_reset(&p->sei);
    kr_h264_free_param_sets(&p->ps);
    nx_freep(&p->rbsp_buffer);
    // The size must be cleared with the pointer, as nx_fast_malloc uses it to decide whether the
    // existing buffer is large enough.
    p->rbsp_buffer_size = 0;
}

// The extern is needed because a const object at namespace scope otherwise has internal linkage in
// C++ and could not be referred to from other sources.
extern const NXCodecParser kr_h264_parser = {
    .codec_ids = {NX_CODEC_ID_H264},
    .priv_data_size = sizeof(KRH264ParserContext),
    .parser_init = kr_h264_parser_init,
    .parser_parse = kr_h264_parser_parse,
    .parser_close = kr_h264_parser_close,
    .split = nullptr,
};
