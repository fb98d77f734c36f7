// H.264 SEI NAL units: message framing and the H.264-only payloads.
#include "libnxcodec/h264/sei.h"

#include <climits>
#include <cstring>

#include "libnxcodec/bytestream.h"
#include "libnxcodec/codec_id.h"
#include "libnxutil/log.h"

namespace {

// Splits an SEI NAL unit into its messages and stores what they carry in the caller's
// KRH264SEIState. kr_h264_read_sei gives each payload its own readers, bounded to that payload, so
// its contents cannot shift where the next message starts. Picture timing takes two steps: the raw
// bytes are kept during reading, and kr_h264_decode_pic_timing interprets them later with the SPS
// that supplies the field lengths. The remaining functions clear the state and turn a frame
// packing message into a label.
enum {
    SEI_TYPE_BUFFERING_PERIOD = 0,
    SEI_TYPE_PIC_TIMING = 1,
    SEI_TYPE_RECOVERY_POINT = 6,
    SEI_TYPE_GREEN_METADATA = 56,
};

// NumClockTS of Table D-1 by pic_struct.
constexpr uint8_t num_clock_ts[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};

// The counts and bit lengths come from the SPS the message names, so it must be stored already. An
// id above 31 is malformed data and ends the whole read, while a valid id with an empty slot gives
// the error that kr_h264_read_sei carries past. present is set only on success.
int decode_buffering_period(KRH264BufferingPeriod *h, KRBitReader *gb,
                            const KRH264ParamSetStore *ps, void *logctx)
{
    const unsigned sps_id = kr_br_read_ue31(gb);
    if (sps_id > 31 || !ps->sps_slots[sps_id]) {
        nx_log(logctx, NX_LOG_ERROR, "non-existing SPS %d referenced in buffering period\n",
               (int)sps_id);
        return sps_id > 31 ? NXERROR_INVALIDDATA : KR_H264_ERROR_PS_NOT_FOUND;
    }
    const KRH264SPS *sps = ps->sps_slots[sps_id];
    // NAL, then VCL parameters; the second set overwrites the first.
    for (int hrd : {sps->nal_hrd_parameters_present_flag, sps->vcl_hrd_parameters_present_flag}) {
        if (!hrd)
            continue;
        // Each entry is a delay and an offset of equal length; the offset must be read past to
        // reach the next delay. Two entries of 24 bits take 2 * 48 = 96 bits per parameter set.
        for (int i = 0; i < sps->cpb_cnt; i++) {
            h->initial_cpb_removal_delay[i] =
                (int)kr_br_read_long(gb, sps->initial_cpb_removal_delay_length);
            kr_br_skip_long(gb, sps->initial_cpb_removal_delay_length); // offset
        }
    }
    h->present = 1;
    return 0;
}

// An empty payload resets the type, period and percentages. Otherwise only the members of the
// received type are written, and the others keep their earlier values.
void decode_green_metadata(KRH264GreenMetadata *h, KRByteReader *gb)
{
    if (!kr_bytes_left(gb)) {
        h->green_metadata_type = 0;
        h->period_type = 0;
        h->percent_non_zero_macroblocks = 0;
        h->percent_intra_coded_macroblocks = 0;
        h->percent_six_tap_filtering = 0;
        h->percent_alpha_point_deblocking_instance = 0;
        return;
    }
    h->green_metadata_type = (uint8_t)kr_bytes_read_u8(gb);
    if (h->green_metadata_type == 0) {
        h->period_type = (uint8_t)kr_bytes_read_u8(gb);
        // Just period types 2 and 3 carry a 16-bit count; for other values the percentages follow
        // at once.
        if (h->period_type == 2)
            h->num_seconds = (uint16_t)kr_bytes_read_be16(gb);
        else if (h->period_type == 3)
            h->num_pictures = (uint16_t)kr_bytes_read_be16(gb);
        h->percent_non_zero_macroblocks = (uint8_t)kr_bytes_read_u8(gb);
        h->percent_intra_coded_macroblocks = (uint8_t)kr_bytes_read_u8(gb);
        h->percent_six_tap_filtering = (uint8_t)kr_bytes_read_u8(gb);
        h->percent_alpha_point_deblocking_instance = (uint8_t)kr_bytes_read_u8(gb);
    } else if (h->green_metadata_type == 1) {
        h->xsd_metric_type = (uint8_t)kr_bytes_read_u8(gb);
        h->xsd_metric_value = (uint16_t)kr_bytes_read_be16(gb);
    }
}

} // namespace

int kr_h264_read_sei(KRH264SEIState *h, KRBitReader *gb, const KRH264ParamSetStore *ps,
                     void *logctx)
{
    // This counts bits, and only whole bytes are used below. A reader already past its end yields
    // no messages and no error.
    const int left = kr_br_left(gb);
    if (left < 0)
        return 0;
    const uint8_t *p = gb->data + (gb->bit_pos >> 3);
    const uint8_t *const end = p + left / 8;
    int master_ret = 0;

    // A message needs at least its two header bytes, and two zero bytes there end the loop.
    while (end - p > 2 && (p[0] || p[1])) {
        // Type and size share one coding: bytes are summed up to and including the first that is
        // not 255, so 255, 255, 4 means 514.
        int type = 0, size = 0;
        for (;;) {
            if (p >= end)
                return NXERROR_INVALIDDATA;
            const int b = *p++;
            type += b;
            if (b != 255)
                break;
        }
        for (;;) {
            if (p >= end)
                return NXERROR_INVALIDDATA;
            const int b = *p++;
            size += b;
            if (b != 255)
                break;
        }
        // Checked before the readers are set up, so neither they nor the copy of the timing
        // payload can run past the NAL unit.
        if (size > end - p) {
            nx_log(logctx, NX_LOG_ERROR, "SEI type %d size %d truncated at %d\n", type, size,
                   (int)(end - p));
            return NXERROR_INVALIDDATA;
        }

        KRBitReader pgb;
        if (kr_br_init8(&pgb, p, size) < 0)
            return NXERROR_INVALIDDATA;
        KRByteReader gbyte;
        kr_byte_reader_init(&gbyte, p, size);

        int ret = 0;
        bool check_overread = true;
        switch (type) {
        case SEI_TYPE_BUFFERING_PERIOD:
            ret = decode_buffering_period(&h->buffering_period, &pgb, ps, logctx);
            break;
        case SEI_TYPE_PIC_TIMING:
            // The payload is copied without using pgb, so there is no overread to check. The size
            // test keeps the copy within the fixed buffer.
            check_overread = false;
            if (size > (int)sizeof(h->pic_timing.payload)) {
                nx_log(logctx, NX_LOG_ERROR, "Picture timing SEI payload too large\n");
                return NXERROR_INVALIDDATA;
            }
            memcpy(h->pic_timing.payload, p, (size_t)size);
            h->pic_timing.payload_size = size;
            h->pic_timing.present = 1;
            break;
        case SEI_TYPE_RECOVERY_POINT: {
            // frame_num has at most 16 bits, so a larger count cannot be a distance in frames.
            const uint32_t cnt = kr_br_read_ue_long(&pgb);
            if (cnt > 65535) {
                nx_log(logctx, NX_LOG_ERROR, "recovery_frame_cnt %u is out of range\n", cnt);
                return NXERROR_INVALIDDATA;
            }
            h->recovery_frame_cnt = (int)cnt;
            kr_br_skip(&pgb, 4); // exact_match, broken_link, changing_slice_group_idc
            break;
        }
        case SEI_TYPE_GREEN_METADATA:
            check_overread = false;
            decode_green_metadata(&h->green_metadata, &gbyte);
            break;
        default:
            // A result of 1 means the shared decoder does not know the type; that is no error, and
            // the message is skipped.
            ret = kr_h2645_sei_message_decode(&h->common, type, NX_CODEC_ID_H264, &pgb, &gbyte,
                                              logctx);
            if (ret == 1) {
                nx_log(logctx, NX_LOG_DEBUG, "unknown SEI type %d\n", type);
                ret = 0;
            }
            break;
        }
        // A missing parameter set spoils only its own message: the rest are still read, and the
        // code is returned at the end unless a harder error comes first.
        if (ret == KR_H264_ERROR_PS_NOT_FOUND)
            master_ret = ret;
        else if (ret < 0)
            return ret;

        // An overread is only reported. The next message starts at the declared size, whatever the
        // payload's decoder consumed.
        if (check_overread && kr_br_left(&pgb) < 0)
            nx_log(logctx, NX_LOG_WARNING, "SEI type %d overread by %d bits\n", type,
                   -kr_br_left(&pgb));

        p += size;
        if (end - p < 3)
            break;
    }
    return master_ret;
}

// Works on the payload kept by kr_h264_read_sei. Without pic_struct in the SPS it returns 0 early,
// leaving pic_struct and the timecodes as they were.
int kr_h264_decode_pic_timing(KRH264PicTiming *h, const KRH264SPS *sps, void *logctx)
{
    KRBitReader gb;
    kr_br_init8(&gb, h->payload, h->payload_size);

    // The two delays are in the payload only when the SPS has NAL or VCL HRD parameters; reading
    // them otherwise would shift all that follows.
    if (sps->nal_hrd_parameters_present_flag || sps->vcl_hrd_parameters_present_flag) {
        // Lengths reach 32 bits.
        h->cpb_removal_delay = (int)kr_br_read_long(&gb, sps->cpb_removal_delay_length);
        h->dpb_output_delay = (int)kr_br_read_long(&gb, sps->dpb_output_delay_length);
    }
    if (!sps->pic_struct_present_flag)
        return 0;

    h->pic_struct = (int)kr_br_read(&gb, 4);
    h->ct_type = 0;
    // Four bits can hold up to 15 but num_clock_ts has nine entries, so this bounds the index
    // below.
    if (h->pic_struct > KR_H264_SEI_PIC_STRUCT_FRAME_TRIPLING)
        return NXERROR_INVALIDDATA;

    h->timecode_count = 0;
    for (int i = 0; i < num_clock_ts[h->pic_struct]; i++) {
        if (!kr_br_read1(&gb)) // clock_timestamp_flag
            continue;
        // Only timestamps whose flag is set take an entry, packed from 0. With pic_struct 5, flags
        // 1, 0, 1 fill entries 0 and 1 and give a count of 2.
        KRH264Timecode *tc = &h->timecodes[h->timecode_count++];
        const int ct_type = (int)kr_br_read(&gb, 2);
        // Collects the types seen as bits: timestamps of type 0 and 1 together give 3.
        h->ct_type |= 1 << ct_type;
        kr_br_skip(&gb, 1); // nuit_field_based_flag
        const int counting_type = (int)kr_br_read(&gb, 5);
        const int full_timestamp_flag = (int)kr_br_read1(&gb);
        kr_br_skip(&gb, 1); // discontinuity_flag
        const int cnt_dropped_flag = (int)kr_br_read1(&gb);
        // Set per timestamp, so that an earlier drop does not carry over.
        tc->drop_frame = cnt_dropped_flag && counting_type >= 2 && counting_type <= 6;
        tc->n_frames = (int)kr_br_read(&gb, 8);
        if (full_timestamp_flag) {
            tc->full_timestamp_flag = 1;
            tc->seconds_value = (int)kr_br_read(&gb, 6);
            tc->minutes_value = (int)kr_br_read(&gb, 6);
            tc->hours_value = (int)kr_br_read(&gb, 5);
        } else {
            tc->full_timestamp_flag = 0;
            // Minutes can follow only if seconds are present, and hours only if minutes are, so
            // whatever is not sent stays 0.
            tc->seconds_value = tc->minutes_value = tc->hours_value = 0;
            if (kr_br_read1(&gb)) {
                tc->seconds_value = (int)kr_br_read(&gb, 6);
                if (kr_br_read1(&gb)) {
                    tc->minutes_value = (int)kr_br_read(&gb, 6);
                    if (kr_br_read1(&gb))
                        tc->hours_value = (int)kr_br_read(&gb, 5);
                }
            }
        }
        // The offset is not kept, but it must be skipped for the next timestamp to start at the
        // right bit.
        if (sps->time_offset_length > 0)
            kr_br_skip(&gb, sps->time_offset_length);
    }
    nx_log(logctx, NX_LOG_DEBUG, "ct_type:%X pic_struct:%d\n", (unsigned)h->ct_type,
           h->pic_struct);
    return 0;
}

// -1 marks the recovery count and the removal delay as unset, since 0 is a value a stream can
// send. Green metadata and the stored timecodes are not cleared here.
void kr_h264_sei_reset(KRH264SEIState *h)
{
    h->recovery_frame_cnt = -1;
    h->pic_timing.dpb_output_delay = 0;
    h->pic_timing.cpb_removal_delay = -1;
    h->pic_timing.present = 0;
    h->buffering_period.present = 0;
    h->common.frame_packing.present = 0;
    h->common.display_orientation.present = 0;
    h->common.afd_present = 0;
    kr_h2645_sei_reset(&h->common);
}

// Interpretation type 2 selects the name with the views swapped, so arrangement 3 becomes
// right_left instead of left_right. A cancelled arrangement or an unlisted type gives "mono"; a
// cancel flag other than 0 or 1 gives null, which callers must handle.
const char *kr_h264_sei_stereo_mode_name(const KRH2645SEIFramePacking *h)
{
    if (h->arrangement_cancel_flag == 0) {
        const bool inverted = h->content_interpretation_type == 2;
        switch (h->arrangement_type) {
        case 0: return inverted ? "checkerboard_rl" : "checkerboard_lr";
        case 1: return inverted ? "col_interleaved_rl" : "col_interleaved_lr";
        case 2: return inverted ? "row_interleaved_rl" : "row_interleaved_lr";
        case 3: return inverted ? "right_left" : "left_right";
        case 4: return inverted ? "bottom_top" : "top_bottom";
        case 5: return inverted ? "block_rl" : "block_lr";
        default: return "mono";
        }
    }
    if (h->arrangement_cancel_flag == 1)
        return "mono";
    return nullptr;
}
