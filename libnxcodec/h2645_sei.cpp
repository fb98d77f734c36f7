// Decoding of the SEI messages H.264 and HEVC share (mostly ITU-T H.274).
#include "libnxcodec/h2645_sei.h"

#include <climits>
#include <cstring>

#include "libnxcodec/atsc_a53.h"
#include "libnxcodec/codec_id.h"
#include "libnxcodec/dynamic_hdr_vivid_t35.h"
#include "libnxutil/buffer.h"
#include "libnxutil/error.h"
#include "libnxutil/hdr_dynamic_metadata.h"
#include "libnxutil/hdr_dynamic_vivid_metadata.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxsscanf.h"
#include "libnxutil/refstruct.h"

namespace {

// Parses single SEI payloads into the shared KRH2645SEI record, and can also copy or clear that
// record. kr_h2645_sei_message_decode picks a parser by payload type; film grain, frame packing
// and display orientation go through the bit reader, the other types through the byte reader. A
// new LCEVC, HDR or film grain payload replaces the one held before, while unregistered messages
// pile up in a counted array. Those payloads are owned references, so kr_h2645_sei_ctx_replace
// takes references of its own and kr_h2645_sei_reset releases them. Consumers must test a record's
// present field first, as the other fields can hold old values.
void skip_bytes(KRByteReader *b, int n) { kr_bytes_seek(b, kr_bytes_tell(b) + n); }

// Hands a freshly parsed side-data payload to *dst, replacing what it held.
int store_payload(NXBufferRef **dst, void *payload, size_t size)
{
    // Ownership of payload passes to this function whatever the outcome: the new buffer frees it
    // later, or it is freed here on failure. Callers must not touch it after the call.
    NXBufferRef *ref = nx_buffer_create(static_cast<uint8_t *>(payload), size,
                                        nx_buffer_default_free, nullptr, 0);
    if (!ref) {
        nx_free(payload);
        return NXERROR(ENOMEM);
    }
    // The old buffer goes only once the new one exists, so running out of memory leaves *dst as it
    // was.
    nx_buffer_unref(dst);
    *dst = ref;
    return 0;
}

// Country code, then provider code, then a provider-specific identifier select the payload. A
// recognised payload returns from its own branch; any other combination drops through to the log
// line at the end and yields 0, so unknown user data is not an error.
int decode_registered_user_data(KRH2645SEI *h, KRByteReader *gb, int codec_id, void *logctx)
{
    // Three bytes cover the country code and a 16-bit provider code, which is why the 0xB5/0x26
    // branch reads its provider code without another check.
    if (kr_bytes_left(gb) < 3)
        return NXERROR_INVALIDDATA;

    const int country_code = (int)kr_bytes_read_u8(gb);
    int provider_code = -1;
    if (country_code == 0xFF) {
        if (kr_bytes_left(gb) < 3)
            return NXERROR_INVALIDDATA;
        skip_bytes(gb, 1); // country code extension
    } else if (country_code == 0xB4) {
        skip_bytes(gb, 1);
        if (kr_bytes_left(gb) < 2)
            return NXERROR_INVALIDDATA;
        provider_code = (int)kr_bytes_read_be16(gb);
        // A matching provider with fewer than two bytes left is logged as unsupported instead of
        // failing.
        if (provider_code == 0x5000 && kr_bytes_left(gb) >= 2) {
            const int n = kr_bytes_left(gb);
            NXBufferRef *lcevc = nx_buffer_alloc((size_t)n);
            if (!lcevc)
                return NXERROR(ENOMEM);
            // The copy is complete before the old LCEVC buffer is released, so a failed allocation
            // keeps the earlier data.
            kr_bytes_read_buffer(gb, lcevc->data, n);
            nx_buffer_unref(&h->lcevc_data);
            h->lcevc_data = lcevc;
            return 0;
        }
    } else if (country_code == 0xB5 || country_code == 0x26) {
        provider_code = (int)kr_bytes_read_be16(gb);
        if (country_code == 0xB5 && provider_code == 0x0031) { // ATSC
            if (kr_bytes_left(gb) < 4)
                return NXERROR_INVALIDDATA;
            const uint32_t user_identifier = kr_bytes_read_be32(gb);
            if (user_identifier == NXMKBETAG('D', 'T', 'G', '1')) {
                if (kr_bytes_left(gb) < 1)
                    return NXERROR_INVALIDDATA;
                const unsigned flags = kr_bytes_read_u8(gb);
                // With the flag clear, the message still counts as handled and any AFD value
                // stored earlier stays in place.
                if (flags & 0x40) { // active_format_flag
                    if (kr_bytes_left(gb) < 1)
                        return NXERROR_INVALIDDATA;
                    // Only the low four bits carry the format: a byte of 0xF8 is stored as 8.
                    h->afd = (uint8_t)(kr_bytes_read_u8(gb) & 0x0F);
                    h->afd_present = 1;
                }
                return 0;
            }
            if (user_identifier == NXMKBETAG('G', 'A', '9', '4')) {
                const int ret = kr_parse_a53_cc(&h->a53_captions, gb->cur, kr_bytes_left(gb));
                // Positive results are folded to 0, because a 1 passed up through
                // kr_h2645_sei_message_decode would mean that the type is not handled here.
                return ret < 0 ? ret : 0;
            }
            nx_log(logctx, NX_LOG_VERBOSE,
                   "Unsupported User Data Registered ITU-T T35 SEI message (atsc "
                   "user_identifier = 0x%04x)\n",
                   user_identifier);
        } else if (country_code == 0xB5 && provider_code == 0x003C &&
                   codec_id == NX_CODEC_ID_HEVC) { // SMPTE
            // This branch and the two after it require HEVC; the same codes in an H.264 stream end
            // at the log line.
            if (kr_bytes_left(gb) < 3)
                return NXERROR_INVALIDDATA;
            const unsigned oriented_code = kr_bytes_read_be16(gb);
            const unsigned application_identifier = kr_bytes_read_u8(gb);
            if (oriented_code == 1 && application_identifier == 4) {
                size_t size = 0;
                NXDynamicHDRPlus *meta = nx_dynamic_hdr_plus_alloc(&size);
                if (!meta)
                    return NXERROR(ENOMEM);
                const int ret =
                    nx_dynamic_hdr_plus_from_t35(meta, gb->cur, (size_t)kr_bytes_left(gb));
                // Until store_payload is called, meta belongs to this function and must be freed
                // here. The previous hdr_plus is still untouched at this point.
                if (ret < 0) {
                    nx_free(meta);
                    return ret;
                }
                return store_payload(&h->hdr_plus, meta, size);
            }
        } else if (country_code == 0xB5 && provider_code == 0x5890 &&
                   codec_id == NX_CODEC_ID_HEVC) { // AOM
            if (kr_bytes_left(gb) < 2)
                return NXERROR_INVALIDDATA;
            // The film grain parser gets only the bytes after this code; other code values end at
            // the log line.
            if (kr_bytes_read_u8(gb) == 0x01) // provider-oriented code: AFGS1
                return kr_aom_parse_film_grain_sets(&h->aom_film_grain, gb->cur,
                                                    (uint32_t)kr_bytes_left(gb));
        } else if (country_code == 0x26 && provider_code == 0x0004 &&
                   codec_id == NX_CODEC_ID_HEVC) { // CUVA
            if (kr_bytes_left(gb) < 2)
                return NXERROR_INVALIDDATA;
            if (kr_bytes_read_be16(gb) == 0x0005) {
                size_t size = 0;
                NXDynamicHDRVivid *meta = nx_dynamic_hdr_vivid_alloc(&size);
                if (!meta)
                    return NXERROR(ENOMEM);
                const int ret =
                    kr_parse_itu_t_t35_to_dynamic_hdr_vivid(meta, gb->cur, kr_bytes_left(gb));
                // Same ownership rule as for HDR10+: free meta on a parse error, hand it over on
                // success.
                if (ret < 0) {
                    nx_free(meta);
                    return ret;
                }
                return store_payload(&h->hdr_vivid, meta, size);
            }
        }
    }
    nx_log(logctx, NX_LOG_VERBOSE,
           "Unsupported User Data Registered ITU-T T35 SEI message (country_code = %d, "
           "provider_code = %d)\n",
           country_code, provider_code);
    return 0;
}

int decode_unregistered_user_data(KRH2645SEI *h, KRByteReader *gb, int codec_id)
{
    const int size = kr_bytes_left(gb);
    // The payload starts with a 16-byte UUID, so anything shorter is malformed. The upper bound
    // keeps size + 1 within int.
    if (size < 16 || size >= INT_MAX - 1)
        return NXERROR_INVALIDDATA;

    auto *grown = static_cast<NXBufferRef **>(
        nx_realloc_array(h->unregistered, (size_t)h->unregistered_count + 1, sizeof(NXBufferRef *)));
    if (!grown)
        return NXERROR(ENOMEM);
    // Stored at once because the reallocation may have moved the array. If the next allocation
    // fails, the extra slot is merely uncounted, as the count rises only when a buffer is in
    // place.
    h->unregistered = grown;

    // The extra byte holds a terminator so that the text can be scanned as a C string; size is
    // then set back to exclude it. A 20-byte payload allocates 21 bytes and reports 20.
    NXBufferRef *buf = nx_buffer_alloc((size_t)size + 1);
    if (!buf)
        return NXERROR(ENOMEM);
    kr_bytes_read_buffer(gb, buf->data, size);
    buf->data[size] = 0;
    buf->size = (size_t)size;
    h->unregistered[h->unregistered_count++] = buf;

    if (codec_id == NX_CODEC_ID_H264) {
        int build = 0;
        // The text begins after the UUID: "x264 - core 164" gives build 164. A payload of exactly
        // 16 bytes scans as an empty string, and without a match x264_build keeps its value.
        const int e = nx_sscanf(reinterpret_cast<const char *>(buf->data) + 16, "x264 - core %d",
                                &build);
        if (e == 1 && build > 0)
            h->x264_build = build;
    }
    return 0;
}

int decode_film_grain(KRH2645SEI *h, KRBitReader *gb, int codec_id)
{
    // The old record is dropped before parsing, so even a cancelled or malformed message ends the
    // earlier grain. A fresh record is used instead of overwriting, since kr_h2645_sei_ctx_replace
    // may have shared the old one with another state.
    nx_refstruct_unref(&h->film_grain);
    auto *fg = static_cast<KRH2645SEIFilmGrainCharacteristics *>(
        nx_refstruct_alloc_ext(sizeof(KRH2645SEIFilmGrainCharacteristics), 0, nullptr, nullptr));
    if (!fg)
        return NXERROR(ENOMEM);
    h->film_grain = fg;

    if (kr_br_read1(gb)) // film_grain_characteristics_cancel_flag
        return 0;
    fg->model_id = (int)kr_br_read(gb, 2);
    fg->separate_colour_description_present_flag = (int)kr_br_read1(gb);
    if (fg->separate_colour_description_present_flag) {
        // Depths are coded minus 8 in three bits, giving 8 to 15; a coded 2 means 10 bits.
        fg->bit_depth_luma = (int)kr_br_read(gb, 3) + 8;
        fg->bit_depth_chroma = (int)kr_br_read(gb, 3) + 8;
        fg->full_range = (int)kr_br_read1(gb);
        fg->color_primaries = (int)kr_br_read(gb, 8);
        fg->transfer_characteristics = (int)kr_br_read(gb, 8);
        fg->matrix_coeffs = (int)kr_br_read(gb, 8);
    }
    fg->blending_mode_id = (int)kr_br_read(gb, 2);
    fg->log2_scale_factor = (int)kr_br_read(gb, 4);
    for (int c = 0; c < 3; c++)
        fg->comp_model_present_flag[c] = (int)kr_br_read1(gb);
    // The three presence flags come together ahead of the model data, so this has to be a second
    // loop.
    for (int c = 0; c < 3; c++) {
        if (!fg->comp_model_present_flag[c])
            continue;
        // Coded minus one: 255 means 256 intervals, which needs more than 8 bits and exactly fills
        // the 256-entry tables.
        fg->num_intensity_intervals[c] = (uint16_t)(kr_br_read(gb, 8) + 1);
        fg->num_model_values[c] = (uint8_t)(kr_br_read(gb, 3) + 1);
        // Three bits can code up to 8 values, but comp_model_value has room for 6 per interval;
        // without this test the loop below would write past the row.
        if (fg->num_model_values[c] > 6)
            return NXERROR_INVALIDDATA;
        for (int i = 0; i < fg->num_intensity_intervals[c]; i++) {
            fg->intensity_interval_lower_bound[c][i] = (uint8_t)kr_br_read(gb, 8);
            fg->intensity_interval_upper_bound[c][i] = (uint8_t)kr_br_read(gb, 8);
            for (int j = 0; j < fg->num_model_values[c]; j++)
                fg->comp_model_value[c][i][j] = (int16_t)kr_br_read_se(gb);
        }
    }
    // The last syntax element differs by codec: HEVC has a single persistence bit, H.264 an
    // Exp-Golomb repetition period.
    if (codec_id == NX_CODEC_ID_HEVC)
        fg->persistence_flag = (int)kr_br_read1(gb);
    else
        fg->repetition_period = (int)kr_br_read_ue_long(gb);
    // Set last, so neither the cancel return nor the error return above gets as far as marking the
    // record present.
    fg->present = 1;
    return 0;
}

int decode_frame_packing(KRH2645SEIFramePacking *s, KRBitReader *gb, int codec_id)
{
    s->arrangement_id = (int)kr_br_read_ue_long(gb);
    s->arrangement_cancel_flag = (int)kr_br_read1(gb);
    // A cancel message clears present and leaves the layout fields below at their old values.
    s->present = !s->arrangement_cancel_flag;
    if (s->present) {
        s->arrangement_type = (int)kr_br_read(gb, 7);
        s->quincunx_sampling_flag = (int)kr_br_read1(gb);
        s->content_interpretation_type = (int)kr_br_read(gb, 6);
        kr_br_skip(gb, 3); // spatial_flipping, frame0_flipped, field_views
        s->current_frame_is_frame0_flag = (int)kr_br_read1(gb);
        kr_br_skip(gb, 2); // frame0_self_contained, frame1_self_contained
        // Four 4-bit grid positions, coded only when sampling is not quincunx and the type is not
        // 5 (frame sequence). Skipping them wrongly would shift each later field.
        if (!s->quincunx_sampling_flag && s->arrangement_type != 5)
            kr_br_skip(gb, 16); // frame0/frame1 grid positions
        kr_br_skip(gb, 8);      // reserved byte
        if (codec_id == NX_CODEC_ID_HEVC)
            kr_br_skip(gb, 1); // persistence
        else
            s->arrangement_repetition_period = (int)kr_br_read_ue_long(gb);
    }
    kr_br_skip(gb, 1); // extension or upsampled aspect ratio flag
    return 0;
}

} // namespace

// Each case reads through just one of the two readers and leaves the other where it was.
int kr_h2645_sei_message_decode(KRH2645SEI *h, int type, int codec_id, KRBitReader *gb,
                                KRByteReader *gbyte, void *logctx)
{
    switch (type) {
    case KR_SEI_TYPE_USER_DATA_REGISTERED_ITU_T_T35:
        return decode_registered_user_data(h, gbyte, codec_id, logctx);
    case KR_SEI_TYPE_USER_DATA_UNREGISTERED:
        return decode_unregistered_user_data(h, gbyte, codec_id);
    case KR_SEI_TYPE_FILM_GRAIN_CHARACTERISTICS:
        return decode_film_grain(h, gb, codec_id);
    case KR_SEI_TYPE_FRAME_PACKING_ARRANGEMENT:
        return decode_frame_packing(&h->frame_packing, gb, codec_id);
    case KR_SEI_TYPE_DISPLAY_ORIENTATION: {
        KRH2645SEIDisplayOrientation *s = &h->display_orientation;
        // The bit is a cancel flag, hence the inversion: 0 means that an orientation follows.
        s->present = !kr_br_read1(gb);
        if (s->present) {
            s->hflip = (int)kr_br_read1(gb);
            s->vflip = (int)kr_br_read1(gb);
            s->anticlockwise_rotation = (int)kr_br_read(gb, 16);
        }
        return 0;
    }
    case KR_SEI_TYPE_MASTERING_DISPLAY_COLOUR_VOLUME: {
        KRH2645SEIMasteringDisplay *s = &h->mastering_display;
        // Six primary coordinates and two white point coordinates of 2 bytes, plus two 4-byte
        // luminances: 12 + 4 + 8 = 24. Checking once up front keeps a short payload from half
        // overwriting the record.
        if (kr_bytes_left(gbyte) < 24)
            return NXERROR_INVALIDDATA;
        for (int i = 0; i < 3; i++) {
            s->display_primaries[i][0] = (uint16_t)kr_bytes_read_be16(gbyte);
            s->display_primaries[i][1] = (uint16_t)kr_bytes_read_be16(gbyte);
        }
        s->white_point[0] = (uint16_t)kr_bytes_read_be16(gbyte);
        s->white_point[1] = (uint16_t)kr_bytes_read_be16(gbyte);
        s->max_luminance = kr_bytes_read_be32(gbyte);
        s->min_luminance = kr_bytes_read_be32(gbyte);
        s->present = 2;
        return 0;
    }
    case KR_SEI_TYPE_CONTENT_LIGHT_LEVEL_INFO: {
        KRH2645SEIContentLight *s = &h->content_light;
        if (kr_bytes_left(gbyte) < 4)
            return NXERROR_INVALIDDATA;
        s->max_content_light_level = (uint16_t)kr_bytes_read_be16(gbyte);
        s->max_pic_average_light_level = (uint16_t)kr_bytes_read_be16(gbyte);
        s->present = 2;
        return 0;
    }
    case KR_SEI_TYPE_ALTERNATIVE_TRANSFER_CHARACTERISTICS:
        if (kr_bytes_left(gbyte) < 1)
            return NXERROR_INVALIDDATA;
        h->alternative_transfer.preferred_transfer_characteristics =
            (int)kr_bytes_read_u8(gbyte);
        h->alternative_transfer.present = 1;
        return 0;
    case KR_SEI_TYPE_AMBIENT_VIEWING_ENVIRONMENT: {
        KRH2645SEIAmbientViewingEnvironment *s = &h->ambient_viewing_environment;
        if (kr_bytes_left(gbyte) < 8)
            return NXERROR_INVALIDDATA;
        const uint32_t illuminance = kr_bytes_read_be32(gbyte);
        const unsigned x = kr_bytes_read_be16(gbyte);
        const unsigned y = kr_bytes_read_be16(gbyte);
        // Coordinates are in steps of 0.00002, so 50000 is 1.0, the largest valid value. The
        // values sit in locals until they pass, so a bad message leaves the earlier environment
        // intact.
        if (!illuminance || x > 50000 || y > 50000)
            return NXERROR_INVALIDDATA;
        s->ambient_illuminance = illuminance;
        s->ambient_light_x = (uint16_t)x;
        s->ambient_light_y = (uint16_t)y;
        s->present = 1;
        return 0;
    }
    default:
        return 1;
    }
}

// Stops at the first failure, so dst may then hold a mix of old and new parts.
int kr_h2645_sei_ctx_replace(KRH2645SEI *dst, const KRH2645SEI *src)
{
    int ret = nx_buffer_replace(&dst->a53_captions, src->a53_captions);
    if (ret < 0)
        return ret;
    // The old references are released but the pointer array is kept, to be resized below or reused
    // by a later message.
    for (int i = 0; i < dst->unregistered_count; i++)
        nx_buffer_unref(&dst->unregistered[i]);
    dst->unregistered_count = 0;
    ret = nx_buffer_replace(&dst->lcevc_data, src->lcevc_data);
    if (ret < 0)
        return ret;
    if (src->unregistered_count) {
        auto *grown = static_cast<NXBufferRef **>(nx_realloc_array(
            dst->unregistered, (size_t)src->unregistered_count, sizeof(NXBufferRef *)));
        if (!grown)
            return NXERROR(ENOMEM);
        dst->unregistered = grown;
        for (int i = 0; i < src->unregistered_count; i++) {
            dst->unregistered[i] = nx_buffer_ref(src->unregistered[i]);
            if (!dst->unregistered[i])
                return NXERROR(ENOMEM);
            // Counting one by one means that, if taking a reference fails, the count covers just
            // the entries that hold one, and a later reset releases exactly those.
            dst->unregistered_count++;
        }
    }
    for (size_t i = 0; i < NX_ARRAY_ELEMS(dst->aom_film_grain.sets); i++) {
        ret = nx_buffer_replace(&dst->aom_film_grain.sets[i], src->aom_film_grain.sets[i]);
        if (ret < 0)
            return ret;
    }
    dst->aom_film_grain.enable = src->aom_film_grain.enable;
    // These records hold no pointers, so plain assignment copies them fully; the grain record
    // below is shared by reference instead.
    dst->ambient_viewing_environment = src->ambient_viewing_environment;
    dst->mastering_display = src->mastering_display;
    dst->content_light = src->content_light;
    nx_refstruct_replace(&dst->film_grain, src->film_grain);
    return 0;
}

// Frame packing, display orientation, alternative transfer, AFD and x264_build keep their values
// across a reset.
void kr_h2645_sei_reset(KRH2645SEI *s)
{
    nx_buffer_unref(&s->a53_captions);
    // The references must go before the array that holds them is freed.
    for (int i = 0; i < s->unregistered_count; i++)
        nx_buffer_unref(&s->unregistered[i]);
    s->unregistered_count = 0;
    nx_freep(&s->unregistered);
    nx_buffer_unref(&s->hdr_plus);
    nx_buffer_unref(&s->hdr_vivid);
    nx_buffer_unref(&s->lcevc_data);
    // Clearing present is enough, as the export tests it before it reads the other fields.
    s->ambient_viewing_environment.present = 0;
    s->mastering_display.present = 0;
    s->content_light.present = 0;
    nx_refstruct_unref(&s->film_grain);
    kr_aom_film_grain_sets_clear(&s->aom_film_grain);
}
