// The "hevc" parser: cuts an H.265 elementary stream into access units and
// reports what a demuxer needs of each without decoding it.
#include <cstdint>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/h2645_parse.h"
#include "libnxcodec/hevc/extradata.h"
#include "libnxcodec/hevc/ps.h"
#include "libnxcodec/hevc/sei.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/parser.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"

namespace {

enum {
    NAL_RADL_N = 6,
    NAL_RASL_R = 9,
    NAL_BLA_W_LP = 16,
    NAL_IDR_W_RADL = 19,
    NAL_IDR_N_LP = 20,
    NAL_CRA_NUT = 21,
    NAL_VPS = 32,
    NAL_SPS = 33,
    NAL_PPS = 34,
};

enum { PICT_I = 1, PICT_P = 2, PICT_B = 3 };
enum { FIELD_UNKNOWN = 0, FIELD_PROGRESSIVE = 1, FIELD_TT = 2, FIELD_BB = 3 };

// State kept between calls: parameter sets persist across access units, whereas sei is reset for
// each one. poc_tid0 carries the anchor from which the next picture order count is derived.
struct KRHEVCParserContext {
    KRParseContext pc;
    KRH2645Packet pkt;
    KRHEVCParamSetStore ps;
    KRHEVCSEI sei;
    int is_nalff;
    int nal_length_size;
    int extradata_parsed;
    int poc;
    int poc_tid0;
};

bool is_slice(int type)
{
    return (type >= 0 && type <= NAL_RASL_R) || (type >= NAL_BLA_W_LP && type <= NAL_CRA_NUT);
}

// Types that open a new access unit when a picture has started.
bool starts_access_unit(int type)
{
    return (type >= NAL_VPS && type <= 37) || type == KR_HEVC_NAL_SEI_PREFIX ||
           (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
}

// End of the access unit in this input (negative: before it), or
// KR_END_NOT_FOUND.
int find_frame_end(KRParseContext *pc, const uint8_t *buf, int buf_size)
{
    for (int i = 0; i < buf_size; i++) {
        // state64 lives in the parse context, so a start code split over two inputs is still
        // recognised. A match needs three bytes after it: two of NAL header and the first payload
        // byte, which is buf[i].
        pc->state64 = (pc->state64 << 8) | buf[i];
        if (((pc->state64 >> 24) & 0xFFFFFF) != 1)
            continue;
        // With the start code in bits 24 to 47, the header fills bits 8 to 23: a first header byte
        // of 0x40 gives type 32. The layer id straddles both header bytes, which explains the
        // shift by 11.
        const int type = (int)((pc->state64 >> 17) & 0x3F);
        const int layer_id = (int)((pc->state64 >> 11) & 0x3F);
        if (layer_id > 0)
            continue;
        bool end = false;
        if (starts_access_unit(type)) {
            end = pc->frame_start_found;
            pc->frame_start_found = 0;
        } else if (is_slice(type) && (buf[i] & 0x80)) {
            end = pc->frame_start_found;
            pc->frame_start_found = !end;
        }
        // The start code begins at i - 5, or at i - 6 if a zero byte precedes it. If it began in
        // an earlier input the result is negative, e.g. -5 for i = 0.
        if (end)
            return ((pc->state64 >> 48) & 0xFF) ? i - 5 : i - 6;
    }
    return KR_END_NOT_FOUND;
}

// What a picture structure from a picture timing message says of the field
// order.
int field_order_of(int picture_struct)
{
    switch (picture_struct) {
    case KR_HEVC_PICT_TOP_FIELD:
        return FIELD_TT;
    case KR_HEVC_PICT_BOTTOM_FIELD:
        return FIELD_BB;
    case KR_HEVC_PICT_FRAME_DOUBLING:
    case KR_HEVC_PICT_FRAME_TRIPLING:
        return FIELD_PROGRESSIVE;
    default:
        return FIELD_UNKNOWN;
    }
}

// Gives the bit length of a slice address: 510 CTBs need 9 bits, and a single CTB needs 0.
int ceil_log2(int v)
{
    int n = 0;
    while ((1 << n) < v)
        n++;
    return n;
}

// Reads the first slice segment header of a picture. 1 when the access
// unit is described (or cannot be), 0 for a dependent segment.
int describe_slice(NXCodecParserContext *s, NXCodecContext *avctx, KRHEVCParserContext *p,
                   const KRH2645NAL *nal)
{
    // Works on a copy of the reader, so the position in the NAL itself does not move.
    KRBitReader gb = nal->gb;
    if (p->sei.picture_struct == KR_HEVC_PICT_FRAME_DOUBLING)
        s->repeat_pict = 1;
    else if (p->sei.picture_struct == KR_HEVC_PICT_FRAME_TRIPLING)
        s->repeat_pict = 2;
    const unsigned first_slice_in_pic = kr_br_read1(&gb);
    s->picture_structure = p->sei.picture_struct;
    s->field_order = field_order_of(p->sei.picture_struct);

    if (nal->type >= NAL_BLA_W_LP && nal->type <= NAL_CRA_NUT) {
        s->key_frame = 1;
        kr_br_skip(&gb, 1); // no_output_of_prior_pics_flag
    }

    const int pps_id = kr_br_read_ue(&gb);
    // An id in range is not enough: the parameter set must also have been received, as everything
    // below is read through it.
    if (pps_id < 0 || pps_id >= KR_HEVC_MAX_PPS_COUNT || !p->ps.pps_list[pps_id]) {
        nx_log(avctx, NX_LOG_ERROR, "PPS id out of range: %d\n", pps_id);
        return 1;
    }
    const KRHEVCPPS *pps = p->ps.pps_list[pps_id];
    const KRHEVCSPS *sps = pps->sps;
    const KRHEVCVPS *vps = sps->vps;

    s->coded_width = sps->pic_width_in_luma_samples;
    s->coded_height = sps->pic_height_in_luma_samples;
    s->width = sps->pic_width_in_luma_samples - (int)sps->cropping_window.left -
               (int)sps->cropping_window.right;
    s->height = sps->pic_height_in_luma_samples - (int)sps->cropping_window.top -
                (int)sps->cropping_window.bottom;
    s->format = sps->pixel_format;
    avctx->profile = sps->ptl.general.profile_idc;
    avctx->level = sps->ptl.general.level_idc;

    uint32_t num = 0, den = 0;
    if (vps && vps->vps_timing_info_present_flag) {
        num = vps->vps_num_units_in_tick;
        den = vps->vps_time_scale;
    } else if (sps->vui.vui_timing_info_present_flag) {
        num = sps->vui.vui_num_units_in_tick;
        den = sps->vui.vui_time_scale;
    }
    if (num > 0 && den > 0)
        nx_reduce(&avctx->framerate.num, &avctx->framerate.den, den, num, 1 << 30);

    // The fields have to be read in bitstream order, so the address is consumed even for a
    // dependent segment. Such a segment carries no slice type of its own, and returning 0 lets the
    // caller try the next NAL.
    if (!first_slice_in_pic) {
        const unsigned dependent =
            pps->dependent_slice_segments_enabled_flag ? kr_br_read1(&gb) : 0;
        const unsigned address =
            kr_br_read_long(&gb, ceil_log2(sps->pic_size_in_ctbs));
        if (address >= (unsigned)sps->pic_size_in_ctbs) {
            nx_log(avctx, NX_LOG_ERROR, "Invalid slice segment address: %u.\n", address);
            return 1;
        }
        if (dependent)
            return 0;
    }

    kr_br_skip(&gb, pps->num_extra_slice_header_bits);
    const unsigned slice_type = kr_br_read_ue31(&gb);
    if (slice_type > 2) {
        nx_log(avctx, NX_LOG_ERROR, "Unknown slice type: %d.\n", (int)slice_type);
        return 1;
    }
    // Indexed by the coded slice type: 0 is B, 1 is P and 2 is I.
    static const int pict_of_slice[3] = {PICT_B, PICT_P, PICT_I};
    s->pict_type = pict_of_slice[slice_type];

    // Neither field is reported, but both must be skipped or the order count bits after them would
    // be misread.
    if (pps->output_flag_present_flag)
        kr_br_skip(&gb, 1);
    if (sps->separate_colour_plane_flag)
        kr_br_skip(&gb, 2);

    if (nal->type == NAL_IDR_W_RADL || nal->type == NAL_IDR_N_LP) {
        p->poc = 0;
    } else {
        const int lsb = (int)kr_br_read_long(&gb, sps->log2_max_poc_lsb);
        p->poc = kr_hevc_compute_poc(sps->log2_max_poc_lsb, p->poc_tid0, lsb, nal->type);
    }
    s->output_picture_number = p->poc;

    // Sub-layer non-reference, RADL and RASL pictures do not anchor the
    // next picture order count.
    const bool non_anchor = nal->type == 0 || nal->type == 2 || nal->type == 4 ||
                            (nal->type >= NAL_RADL_N && nal->type <= NAL_RASL_R);
    // Runs after p->poc is computed from the old anchor. Only temporal layer 0 pictures may
    // replace it; otherwise later order counts would be derived from a picture that a decoder does
    // not use as anchor.
    if (nal->temporal_id == 0 && !non_anchor)
        p->poc_tid0 = p->poc;
    return 1;
}

void parse_nal_units(NXCodecParserContext *s, NXCodecContext *avctx, const uint8_t *buf,
                     int buf_size)
{
    auto *p = static_cast<KRHEVCParserContext *>(s->priv_data);
    // Defaults for a unit whose slice header cannot be read. Resetting the SEI state keeps the
    // previous picture's structure from being applied to this one.
    s->pict_type = PICT_I;
    s->key_frame = 0;
    s->picture_structure = 0;
    kr_hevc_reset_sei(&p->sei);

    const int flags = KR_H2645_FLAG_SMALL_PADDING | (p->is_nalff ? KR_H2645_FLAG_IS_NALFF : 0);
    if (kr_h2645_packet_split(&p->pkt, buf, buf_size, avctx, p->nal_length_size,
                              NX_CODEC_ID_HEVC, flags) < 0)
        return;

    // NALs are handled in stream order, so parameter sets and SEI ahead of the slice are in place
    // when describe_slice reads them. The loop ends at the first slice that settles the unit, and
    // what follows it is not parsed.
    for (int i = 0; i < p->pkt.nal_count; i++) {
        KRH2645NAL *nal = &p->pkt.nals[i];
        if (nal->nuh_layer_id > 0)
            continue;
        switch (nal->type) {
        case NAL_VPS:
            kr_hevc_decode_vps(&nal->gb, avctx, &p->ps);
            break;
        case NAL_SPS:
            kr_hevc_decode_sps(&nal->gb, avctx, &p->ps, 0, 1);
            break;
        case NAL_PPS:
            kr_hevc_decode_pps(&nal->gb, avctx, &p->ps);
            break;
        case KR_HEVC_NAL_SEI_PREFIX:
        case KR_HEVC_NAL_SEI_SUFFIX:
            kr_hevc_decode_sei(&nal->gb, avctx, &p->sei, &p->ps, nal->type);
            break;
        default:
            if (is_slice(nal->type) && describe_slice(s, avctx, p, nal))
                return;
            break;
        }
    }
    nx_log(avctx, NX_LOG_ERROR, "missing picture in access unit with size %d\n", buf_size);
}

int hevc_parser_parse(NXCodecParserContext *s, NXCodecContext *avctx, const uint8_t **poutbuf,
                      int *poutbuf_size, const uint8_t *buf, int buf_size)
{
    auto *p = static_cast<KRHEVCParserContext *>(s->priv_data);
    KRParseContext *pc = &p->pc;

    // Done once, before any splitting, because it supplies the initial parameter sets and tells
    // whether NALs carry length prefixes and how long these are.
    if (avctx->extradata && avctx->extradata_size > 0 && !p->extradata_parsed) {
        kr_hevc_decode_extradata(avctx->extradata, avctx->extradata_size, &p->ps, &p->sei,
                                 &p->is_nalff, &p->nal_length_size, avctx->err_detect, 1,
                                 avctx);
        p->extradata_parsed = 1;
    }

    int next;
    const uint8_t *const in = buf;
    if (s->flags & NX_PARSER_FLAG_COMPLETE_FRAMES) {
        next = buf_size;
    } else {
        next = find_frame_end(pc, buf, buf_size);
        // While the unit is incomplete, the whole input is reported as consumed and no output is
        // given. Otherwise buf and buf_size are updated to describe the assembled unit.
        if (kr_combine_frame(pc, next, &buf, &buf_size) < 0) {
            *poutbuf = nullptr;
            *poutbuf_size = 0;
            return buf_size;
        }
    }

    // An empty input is parsed only if kr_combine_frame pointed buf at other data; with nothing
    // pending there is no unit to describe.
    if (buf_size || buf != in)
        parse_nal_units(s, avctx, buf, buf_size);

    *poutbuf = buf;
    *poutbuf_size = buf_size;
    // May be negative when the unit ended before this input began.
    return next;
}

void hevc_parser_close(NXCodecParserContext *s)
{
    auto *p = static_cast<KRHEVCParserContext *>(s->priv_data);
    kr_hevc_ps_uninit(&p->ps);
    kr_h2645_packet_uninit(&p->pkt);
    kr_hevc_reset_sei(&p->sei);
    kr_parse_close(s);
}

} // namespace

extern const NXCodecParser kr_hevc_parser = {
    .codec_ids = {NX_CODEC_ID_HEVC},
    .priv_data_size = sizeof(KRHEVCParserContext),
    .parser_init = nullptr,
    .parser_parse = hevc_parser_parse,
    .parser_close = hevc_parser_close,
    .split = nullptr,
};
