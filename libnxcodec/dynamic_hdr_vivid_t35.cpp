// HDR Vivid dynamic metadata from registered user data.
#include "libnxcodec/dynamic_hdr_vivid_t35.h"

#include <climits>

#include "libnxcodec/get_bits.h"
#include "libnxutil/error.h"
#include "libnxutil/hdr_dynamic_vivid_metadata.h"

namespace {

// Decodes the bit-packed payload field by field into the caller's structure, mostly as rationals
// whose numerator is the raw code and whose denominator sets the scale. Flags and counts read
// along the way decide which later groups are present, so the reads must stay in this order.
// Before a group is read, its total bit count is compared with what is left, and a short payload
// ends the parse with an error.
NXRational read_q(KRBitReader *gb, int bits, int den)
{
    return NXRational{(int)kr_br_read(gb, bits), den};
}

} // namespace

int kr_parse_itu_t_t35_to_dynamic_hdr_vivid(NXDynamicHDRVivid *s, const uint8_t *data, int size)
{
    if (!s)
        return NXERROR(ENOMEM);
    // The size limit keeps the length in bits within an int.
    if (!data || size <= 0 || size > INT_MAX / 8)
        return NXERROR_INVALIDDATA;

    KRBitReader gb;
    kr_br_init8(&gb, data, size);
    // Every field is checked before it is read, so that no value comes from
    // bytes beyond the payload.
    auto need = [&](int bits) { return kr_br_left(&gb) >= bits; };

    // Needs no bit check, because size is at least 1 here.
    s->system_start_code = (uint8_t)kr_br_read(&gb, 8);
    // A start code outside 1 to 7 ends the parse with success and only system_start_code written,
    // so callers must look at that field before using the rest.
    if (s->system_start_code < 1 || s->system_start_code > 7)
        return 0;

    s->num_windows = 1;
    NXHDRVividColorTransformParams *p = &s->params[0];
    // Four fields of 12 bits.
    if (!need(48))
        return NXERROR_INVALIDDATA;
    p->minimum_maxrgb = read_q(&gb, 12, 4095);
    p->average_maxrgb = read_q(&gb, 12, 4095);
    p->variance_maxrgb = read_q(&gb, 12, 4095);
    p->maximum_maxrgb = read_q(&gb, 12, 4095);

    if (!need(1))
        return NXERROR_INVALIDDATA;
    p->tone_mapping_mode_flag = (int)kr_br_read1(&gb);
    if (p->tone_mapping_mode_flag) {
        if (!need(1))
            return NXERROR_INVALIDDATA;
        // One bit codes the count less one, so there are one or two parameter sets.
        p->tone_mapping_param_num = (int)kr_br_read1(&gb) + 1;
        for (int i = 0; i < p->tone_mapping_param_num; i++) {
            NXHDRVividColorToneMappingParams *tm = &p->tm_params[i];
            if (!need(13))
                return NXERROR_INVALIDDATA;
            tm->targeted_system_display_maximum_luminance = read_q(&gb, 12, 4095);
            tm->base_enable_flag = (int)kr_br_read1(&gb);
            if (tm->base_enable_flag) {
                // 64 is the sum of the ten widths below: 14 + 6 + 10 + 10 + 6 + 2 + 2 + 4 + 3 + 7.
                // Changing a field means changing this total.
                if (!need(64))
                    return NXERROR_INVALIDDATA;
                tm->base_param_m_p = read_q(&gb, 14, 16383);
                tm->base_param_m_m = read_q(&gb, 6, 10);
                tm->base_param_m_a = read_q(&gb, 10, 1023);
                tm->base_param_m_b = read_q(&gb, 10, 1023);
                tm->base_param_m_n = read_q(&gb, 6, 10);
                tm->base_param_k1 = (int)kr_br_read(&gb, 2);
                tm->base_param_k2 = (int)kr_br_read(&gb, 2);
                tm->base_param_k3 = (int)kr_br_read(&gb, 4);
                tm->base_param_delta_enable_mode = (int)kr_br_read(&gb, 3);
                tm->base_param_delta = read_q(&gb, 7, 127);
            }
            if (!need(1))
                return NXERROR_INVALIDDATA;
            tm->three_spline_enable_flag = (int)kr_br_read1(&gb);
            if (tm->three_spline_enable_flag) {
                if (!need(1))
                    return NXERROR_INVALIDDATA;
                tm->three_spline_num = (int)kr_br_read1(&gb) + 1;
                for (int j = 0; j < tm->three_spline_num; j++) {
                    NXHDRVivid3SplineParams *sp = &tm->three_spline[j];
                    if (!need(2))
                        return NXERROR_INVALIDDATA;
                    sp->th_mode = (int)kr_br_read(&gb, 2);
                    // Only modes 0 and 2 carry this extra byte; for modes 1 and 3 th_enable_mb
                    // keeps its former value.
                    if (sp->th_mode == 0 || sp->th_mode == 2) {
                        if (!need(8))
                            return NXERROR_INVALIDDATA;
                        sp->th_enable_mb = read_q(&gb, 8, 255);
                    }
                    if (!need(40))
                        return NXERROR_INVALIDDATA;
                    sp->th_enable = read_q(&gb, 12, 4095);
                    sp->th_delta1 = read_q(&gb, 10, 1023);
                    sp->th_delta2 = read_q(&gb, 10, 1023);
                    sp->enable_strength = read_q(&gb, 8, 255);
                }
            }
        }
    }

    if (!need(1))
        return NXERROR_INVALIDDATA;
    p->color_saturation_mapping_flag = (int)kr_br_read1(&gb);
    if (!p->color_saturation_mapping_flag)
        return 0;
    if (!need(3))
        return NXERROR_INVALIDDATA;
    p->color_saturation_num = (int)kr_br_read(&gb, 3);
    // Three bits allow up to 7 gains, checked together; a count of 0 passes and reads nothing.
    if (!need(8 * p->color_saturation_num))
        return NXERROR_INVALIDDATA;
    // With denominator 128 a code of 128 means a gain of 1, and 255 just under 2.
    for (int i = 0; i < p->color_saturation_num; i++)
        p->color_saturation_gain[i] = read_q(&gb, 8, 128);
    return 0;
}
