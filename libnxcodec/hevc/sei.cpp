// HEVC SEI NAL units: the message loop and the messages only HEVC has;
// everything else of a prefix unit goes to the reader shared with H.264.
#include "libnxcodec/hevc/sei.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "libnxcodec/bytestream.h"
#include "libnxcodec/codec_id.h"
#include "libnxcodec/hevc/ps.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

namespace {

// Splits one SEI NAL unit into its messages and stores what they carry in a KRHEVCSEI record.
// kr_hevc_decode_sei reads each message's type and size, cuts out the payload and hands it to
// decode_prefix or decode_suffix, which pick a payload reader by type. Each payload gets its own
// bounded readers, so one may stop early without disturbing the next message. An active parameter
// sets message stores the SPS id that a later picture timing message needs to find its SPS, so
// their order matters.
enum {
    SEI_PIC_TIMING = 1,
    SEI_RECOVERY_POINT = 6,
    SEI_ACTIVE_PARAMETER_SETS = 129,
    SEI_DECODED_PICTURE_HASH = 132,
    SEI_TIME_CODE = 136,
    SEI_3D_REFERENCE_DISPLAYS_INFO = 176,
    // Above 255, so in the stream this type takes two bytes: 0xFF and 0x01 add up to 256.
    SEI_DECODED_PICTURE_HASH_PREFIX = 256,
};

// Counts only complete digests. A payload of 17 bytes, the type byte and one digest, leaves
// md5_planes at 1 and the other two planes zeroed.
int decode_picture_hash(KRHEVCSEIPictureHash *s, KRByteReader *gb)
{
    const unsigned hash_type = kr_bytes_read_u8(gb);
    if (hash_type != 0)
        return 0; // CRC and checksum are not kept
    s->is_md5 = 1;
    s->md5_planes = 0;
    for (auto &plane : s->md5) {
        memset(plane, 0, sizeof(plane));
        if (kr_bytes_read_buffer(gb, plane, 16) == 16)
            s->md5_planes++;
    }
    return 0;
}

int decode_pic_timing(KRHEVCSEI *s, KRBitReader *gb, const KRHEVCParamSetStore *ps,
                      void *logctx)
{
    const int id = s->active_seq_parameter_set_id;
    // The id comes from the record and not from this message, so both the id and its slot are
    // checked before use.
    if (id < 0 || id >= KR_HEVC_MAX_SPS_COUNT || !ps || !ps->sps_list[id])
        return NXERROR_INVALIDDATA;
    const KRHEVCSPS *sps = ps->sps_list[id];
    // Without this flag the payload has no pic_struct; picture_struct keeps its earlier value and
    // the message still counts as read.
    if (!sps->vui.frame_field_info_present_flag)
        return 0;
    const unsigned pic_struct = kr_br_read(gb, 4);
    // Reset before the switch so that codes without a case, such as 0 or 3, do not keep the
    // previous picture's value.
    s->picture_struct = KR_HEVC_PICT_UNSPECIFIED;
    switch (pic_struct) {
    case 1:
    case 9:
    case 11:
        nx_log(logctx, NX_LOG_DEBUG, "TOP Field\n");
        s->picture_struct = KR_HEVC_PICT_TOP_FIELD;
        break;
    case 2:
    case 10:
    case 12:
        nx_log(logctx, NX_LOG_DEBUG, "BOTTOM Field\n");
        s->picture_struct = KR_HEVC_PICT_BOTTOM_FIELD;
        break;
    case 7:
        nx_log(logctx, NX_LOG_DEBUG, "Frame/Field Doubling\n");
        s->picture_struct = KR_HEVC_PICT_FRAME_DOUBLING;
        break;
    case 8:
        nx_log(logctx, NX_LOG_DEBUG, "Frame/Field Tripling\n");
        s->picture_struct = KR_HEVC_PICT_FRAME_TRIPLING;
        break;
    default:
        break;
    }
    return 0;
}

int decode_recovery_point(KRHEVCSEIRecoveryPoint *s, KRBitReader *gb)
{
    const int cnt = kr_br_read_se(gb);
    // The range is tested on the full int because the field is 16 bits wide; nothing is stored
    // when it fails.
    if (cnt < -32768 || cnt > 32767)
        return NXERROR_INVALIDDATA;
    s->recovery_poc_cnt = (int16_t)cnt;
    s->exact_match_flag = (uint8_t)kr_br_read1(gb);
    s->broken_link_flag = (uint8_t)kr_br_read1(gb);
    s->has_recovery_poc = 1;
    return 0;
}

// Keeps just the first SPS id. Further ids stay unread, which does not matter because the caller
// has already stepped past the payload.
int decode_active_parameter_sets(KRHEVCSEI *s, KRBitReader *gb, void *logctx)
{
    kr_br_skip(gb, 6); // active_video_parameter_set_id, two flags
    const uint32_t num_sps_ids_minus1 = kr_br_read_ue_long(gb);
    if (num_sps_ids_minus1 > 15) {
        nx_log(logctx, NX_LOG_ERROR, "num_sps_ids_minus1 %d invalid\n", (int)num_sps_ids_minus1);
        return NXERROR_INVALIDDATA;
    }
    const uint32_t id = kr_br_read_ue_long(gb);
    if (id > 15) {
        nx_log(logctx, NX_LOG_ERROR, "active_parameter_set_id %d invalid\n", (int)id);
        return NXERROR_INVALIDDATA;
    }
    s->active_seq_parameter_set_id = (int)id;
    return 0;
}

int decode_time_code(KRHEVCSEITimeCode *s, KRBitReader *gb)
{
    // Two bits give at most 3, the size of the per-timestamp arrays.
    s->num_clock_ts = (uint8_t)kr_br_read(gb, 2);
    for (int i = 0; i < s->num_clock_ts; i++) {
        s->clock_timestamp_flag[i] = (uint8_t)kr_br_read1(gb);
        // No further bits follow for such a slot and its other fields keep their old values, so
        // users must look at clock_timestamp_flag first.
        if (!s->clock_timestamp_flag[i])
            continue;
        s->units_field_based_flag[i] = (uint8_t)kr_br_read1(gb);
        s->counting_type[i] = (uint8_t)kr_br_read(gb, 5);
        s->full_timestamp_flag[i] = (uint8_t)kr_br_read1(gb);
        s->discontinuity_flag[i] = (uint8_t)kr_br_read1(gb);
        s->cnt_dropped_flag[i] = (uint8_t)kr_br_read1(gb);
        s->n_frames[i] = (uint16_t)kr_br_read(gb, 9);
        // The raw fields can exceed a clock's range, as 6 bits reach 63 and 5 bits reach 31: 61
        // seconds is stored as 59, 30 hours as 23.
        const auto seconds = [&] { s->seconds_value[i] = (uint8_t)std::min(kr_br_read(gb, 6), 59u); };
        const auto minutes = [&] { s->minutes_value[i] = (uint8_t)std::min(kr_br_read(gb, 6), 59u); };
        const auto hours = [&] { s->hours_value[i] = (uint8_t)std::min(kr_br_read(gb, 5), 23u); };
        // A full timestamp has all three values back to back. Otherwise each flag guards the next,
        // so hours can only follow minutes, and minutes only seconds.
        if (s->full_timestamp_flag[i]) {
            seconds();
            minutes();
            hours();
        } else {
            s->seconds_flag[i] = (uint8_t)kr_br_read1(gb);
            if (s->seconds_flag[i]) {
                seconds();
                s->minutes_flag[i] = (uint8_t)kr_br_read1(gb);
                if (s->minutes_flag[i]) {
                    minutes();
                    s->hours_flag[i] = (uint8_t)kr_br_read1(gb);
                    if (s->hours_flag[i])
                        hours();
                }
            }
        }
        s->time_offset_length[i] = (uint8_t)kr_br_read(gb, 5);
        if (s->time_offset_length[i])
            s->time_offset_value[i] = (int32_t)kr_br_read_long(gb, s->time_offset_length[i]);
    }
    s->present = 1;
    return 0;
}

// A precision field: ue(v) of at most 31.
int read_precision(KRBitReader *gb, uint8_t *out)
{
    const int v = kr_br_read_ue(gb);
    if (v < 0 || v > 31)
        return NXERROR_INVALIDDATA;
    *out = (uint8_t)v;
    return 0;
}

// An exponent of 6 bits (63 is invalid) and its mantissa of up to 62 bits.
int read_exponent_mantissa(KRBitReader *gb, int prec, uint8_t *exponent, uint64_t *mantissa)
{
    *exponent = (uint8_t)kr_br_read(gb, 6);
    if (*exponent == 63)
        return NXERROR_INVALIDDATA;
    // The mantissa's width follows from exponent and precision: exponent 0 with prec 31 gives 1
    // bit, exponent 40 with prec 20 gives 29, and exponent 5 with prec 10 gives none, since 5 + 10
    // - 31 is negative.
    const int len = *exponent == 0 ? std::max(0, prec - 30) : std::max(0, *exponent + prec - 31);
    // Longer mantissas are read in two parts, high bits first. The largest, 62 + 31 - 31 = 62
    // bits, is read as 30 and then 32.
    if (len > 32) {
        const uint64_t high = kr_br_read_long(gb, len - 32);
        *mantissa = high << 32 | kr_br_read_long(gb, 32);
    } else {
        *mantissa = kr_br_read_long(gb, len);
    }
    return 0;
}

int decode_3d_reference_displays(KRHEVCSEITDRDI *s, KRBitReader *gb)
{
    int ret = read_precision(gb, &s->prec_ref_display_width);
    if (ret < 0)
        return ret;
    s->ref_viewing_distance_flag = (uint8_t)kr_br_read1(gb);
    if (s->ref_viewing_distance_flag) {
        ret = read_precision(gb, &s->prec_ref_viewing_dist);
        if (ret < 0)
            return ret;
    }
    uint8_t num_minus1 = 0;
    ret = read_precision(gb, &num_minus1);
    if (ret < 0)
        return ret;
    // The limit of 31 in read_precision serves this count too: plus one it is at most 32, the
    // length of the per-display arrays.
    s->num_ref_displays = (uint8_t)(num_minus1 + 1);
    for (int i = 0; i < s->num_ref_displays; i++) {
        const int left = kr_br_read_ue(gb);
        if (left < 0)
            return left;
        const int right = kr_br_read_ue(gb);
        if (right < 0)
            return right;
        s->left_view_id[i] = (uint16_t)left;
        s->right_view_id[i] = (uint16_t)right;
        ret = read_exponent_mantissa(gb, s->prec_ref_display_width,
                                     &s->exponent_ref_display_width[i],
                                     &s->mantissa_ref_display_width[i]);
        if (ret < 0)
            return ret;
        if (s->ref_viewing_distance_flag) {
            ret = read_exponent_mantissa(gb, s->prec_ref_viewing_dist,
                                         &s->exponent_ref_viewing_distance[i],
                                         &s->mantissa_ref_viewing_distance[i]);
            if (ret < 0)
                return ret;
        }
        s->additional_shift_present_flag[i] = (uint8_t)kr_br_read1(gb);
        // The 10-bit code is offset by 512: 0 means -512, 512 means 0 and 1023 means 511.
        if (s->additional_shift_present_flag[i])
            s->num_sample_shift[i] = (int16_t)((int)kr_br_read(gb, 10) - 512);
    }
    s->three_dimensional_reference_displays_extension_flag = (uint8_t)kr_br_read1(gb);
    // Raised last, so a message that fails on the way does not set it.
    s->present = 1;
    return 0;
}

// Both readers cover the same payload; each message uses the one that suits its layout, bits or
// whole bytes, and the shared reader gets both.
int decode_prefix(KRHEVCSEI *s, int type, KRBitReader *gb, KRByteReader *gbyte,
                  const KRHEVCParamSetStore *ps, void *logctx)
{
    switch (type) {
    case SEI_PIC_TIMING:
        return decode_pic_timing(s, gb, ps, logctx);
    case SEI_RECOVERY_POINT:
        return decode_recovery_point(&s->recovery_point, gb);
    case SEI_ACTIVE_PARAMETER_SETS:
        return decode_active_parameter_sets(s, gb, logctx);
    case SEI_TIME_CODE:
        return decode_time_code(&s->time_code, gb);
    case SEI_3D_REFERENCE_DISPLAYS_INFO:
        return decode_3d_reference_displays(&s->ref_displays, gb);
    case SEI_DECODED_PICTURE_HASH_PREFIX:
        return decode_picture_hash(&s->picture_hash, gbyte);
    default: {
        const int ret =
            kr_h2645_sei_message_decode(&s->common, type, NX_CODEC_ID_HEVC, gb, gbyte, logctx);
        // A 1 counts as skipped and becomes 0, so that such a type does not end the unit.
        if (ret == 1) {
            nx_log(logctx, NX_LOG_DEBUG, "Skipped PREFIX SEI %d\n", type);
            return 0;
        }
        return ret;
    }
    }
}

int decode_suffix(KRHEVCSEI *s, int type, KRByteReader *gbyte, void *logctx)
{
    if (type == SEI_DECODED_PICTURE_HASH)
        return decode_picture_hash(&s->picture_hash, gbyte);
    nx_log(logctx, NX_LOG_DEBUG, "Skipped SUFFIX SEI %d\n", type);
    return 0;
}

} // namespace

int kr_hevc_decode_sei(KRBitReader *gb, void *logctx, KRHEVCSEI *s,
                       const KRHEVCParamSetStore *ps, int nal_type)
{
    const int pos = kr_br_count(gb);
    if (pos > gb->bit_size)
        return NXERROR_INVALIDDATA;
    KRByteReader unit;
    // The position must be on a byte boundary: after the two-byte NAL header it is 16 and reading
    // starts at data + 2. A trailing partial byte is dropped, and gb itself is not advanced.
    kr_byte_reader_init(&unit, gb->data + pos / 8, (gb->bit_size - pos) / 8);

    do {
        nx_log(logctx, NX_LOG_DEBUG, "Decoding SEI\n");
        int type = 0;
        for (;;) {
            // A message needs at least one type byte and one size byte. The second test stops the
            // sum before another 255 could overflow it.
            if (kr_bytes_left(&unit) < 2 || type > INT_MAX - 255)
                return NXERROR_INVALIDDATA;
            const unsigned byte = kr_bytes_read_u8(&unit);
            type += (int)byte;
            // 0xFF means that another byte follows: 0xFF 0x05 gives 255 + 5 = 260. The size below
            // is coded the same way.
            if (byte != 0xFF)
                break;
        }
        int size = 0;
        for (;;) {
            // Testing the partial sum in each round also keeps it below the bytes left, so it
            // cannot overflow.
            if (size >= kr_bytes_left(&unit))
                return NXERROR_INVALIDDATA;
            const unsigned byte = kr_bytes_read_u8(&unit);
            size += (int)byte;
            if (byte != 0xFF)
                break;
        }
        if (size > kr_bytes_left(&unit))
            return NXERROR_INVALIDDATA;

        KRBitReader msg_gb;
        kr_br_init8(&msg_gb, unit.cur, size);
        KRByteReader msg_bytes;
        kr_byte_reader_init(&msg_bytes, unit.cur, size);
        // Moved on before the payload is parsed, so the next message starts at the right byte
        // however much of this one is read.
        unit.cur += size;

        const int ret = nal_type == KR_HEVC_NAL_SEI_PREFIX
                            ? decode_prefix(s, type, &msg_gb, &msg_bytes, ps, logctx)
                            : decode_suffix(s, type, &msg_bytes, logctx);
        if (ret < 0)
            return ret;
    } while (kr_bytes_left(&unit) > 0);
    return 1;
}

// Only the present marks of the two HEVC records are cleared; the fields behind them keep stale
// values and must not be used while present is 0. The active SPS id survives for later picture
// timing messages.
void kr_hevc_reset_sei(KRHEVCSEI *s)
{
    s->time_code.present = 0;
    s->ref_displays.present = 0;
    kr_h2645_sei_reset(&s->common);
}
