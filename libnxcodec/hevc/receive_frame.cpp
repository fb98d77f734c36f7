// HEVC access-unit decoding: packet intake, NAL unit dispatch with the skip
// and error rules, picture start (parameter-set activation, format and layer
// selection, frame side data), picture end and the output queue.
#include <climits>
#include <cstring>

#include "libnxcodec/codec_internal.h"
#include "libnxcodec/decode.h"
#include "libnxcodec/h2645_sei.h"
#include "libnxcodec/av1/h274.h"
#include "libnxcodec/av1/aom_film_grain.h"
#include "libnxcodec/hevc/ctu.h"
#include "libnxcodec/hevc/extradata.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/hevc/picture_hash.h"
#include "libnxcodec/internal.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/thread.h"
#include "libnxutil/buffer.h"
#include "libnxutil/container_fifo.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/film_grain_params.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/refstruct.h"
#include "libnxutil/timecode.h"

namespace {

constexpr int kNalVps = 32, kNalSps = 33, kNalPps = 34, kNalAud = 35, kNalEos = 36,
              kNalEob = 37, kNalFd = 38, kNalSeiPrefix = 39, kNalSeiSuffix = 40,
              kNalDoviRpu = 62, kNalUnspec63 = 63;

// Types 10 to 15 and 22 to 31 are left out, so decode_nal_unit skips them with a log line.
bool is_slice_type(int type) { return (type >= 0 && type <= 9) || (type >= 16 && type <= 21); }

bool frame_threads(const KRHEVCContext *s)
{
    return s->avctx->active_thread_type & NX_THREAD_FRAME;
}

bool explode(const KRHEVCContext *s) { return s->avctx->err_detect & NX_EF_EXPLODE; }

// Grain can come from either of two SEI sources, and one is enough.
bool grain_present(const KRHEVCContext *s)
{
    const KRH2645SEI &sei = s->sei.common;
    return (sei.film_grain && sei.film_grain->present) || sei.aom_film_grain.enable;
}

// Maps a coded layer id to an index into s->layers. Before a VPS is active, everything maps to the
// base layer. A negative result means the layer cannot be decoded, and callers skip such NAL units
// without an error.
int layer_index(const KRHEVCContext *s, int nuh_layer_id)
{
    if (!s->vps)
        return 0;
    if (nuh_layer_id < 0 || nuh_layer_id > 62)
        return -1;
    return s->vps->layer_idx[nuh_layer_id];
}

// A format with no alpha counterpart is returned unchanged after a warning. select_layers then
// finds no alpha flag in the negotiated format and leaves the masks at the base layer.
NXPixelFormat alpha_variant(KRHEVCContext *s, NXPixelFormat fmt)
{
    switch (fmt) {
    case NX_PIX_FMT_YUV420P:
    case NX_PIX_FMT_YUVJ420P: return NX_PIX_FMT_YUVA420P;
    case NX_PIX_FMT_YUV422P: return NX_PIX_FMT_YUVA422P;
    case NX_PIX_FMT_YUV444P: return NX_PIX_FMT_YUVA444P;
    case NX_PIX_FMT_YUV420P10LE: return NX_PIX_FMT_YUVA420P10LE;
    case NX_PIX_FMT_YUV422P10LE: return NX_PIX_FMT_YUVA422P10LE;
    case NX_PIX_FMT_YUV444P10LE: return NX_PIX_FMT_YUVA444P10LE;
    case NX_PIX_FMT_YUV422P12LE: return NX_PIX_FMT_YUVA422P12LE;
    case NX_PIX_FMT_YUV444P12LE: return NX_PIX_FMT_YUVA444P12LE;
    default:
        nx_log(s->avctx, NX_LOG_WARNING, "No alpha pixel format map for %s\n",
               nx_get_pix_fmt_name(fmt));
        return fmt;
    }
}

// Layer masks after the base layer's format was negotiated.
int select_layers(KRHEVCContext *s, const KRHEVCVPS *vps)
{
    // The caller has set both masks to 1, so returning early with 0 means that just the base layer
    // is decoded and output.
    const unsigned all = (1u << vps->num_layers) - 1;
    if (kr_hevc_stream_has_alpha(s)) {
        const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(s->avctx->pix_fmt);
        // The alpha layer is decoded but not output as a picture of its own, so the output mask
        // keeps only bit 0. This depends on the format that was negotiated, not on the one
        // offered.
        if (desc && (desc->flags & NX_PIX_FMT_FLAG_ALPHA)) {
            s->output_layer_mask = 1;
            s->decode_layer_mask = all;
        }
        return 0;
    }
    if (!s->view_ids_count)
        return 0;

    unsigned mask = 0;
    // A single view ID of -1 asks for all layers. In a longer list a negative ID is rejected
    // below.
    if (s->view_ids_count == 1 && s->view_ids[0] == -1) {
        mask = all;
        if (!mask) {
            nx_log(s->avctx, NX_LOG_ERROR, "No layers selected\n");
            return NXERROR_BUG;
        }
    } else {
        for (unsigned i = 0; i < s->view_ids_count; i++) {
            const int id = s->view_ids[i];
            if (id < 0) {
                nx_log(s->avctx, NX_LOG_ERROR, "Invalid view ID requested: %d\n", id);
                return NXERROR(EINVAL);
            }
            // View IDs are values from the VPS, not layer indexes, so each one is looked up; the
            // first layer with that ID is taken.
            int found = -1;
            for (int li = 0; li < vps->num_layers && li < KR_HEVC_MAX_LAYERS; li++)
                if (vps->view_id_val[li] == id) {
                    found = li;
                    break;
                }
            if (found < 0) {
                nx_log(s->avctx, NX_LOG_ERROR, "View ID %d not present in VPS\n", id);
                return NXERROR(EINVAL);
            }
            mask |= 1u << found;
        }
    }
    // A bit at or above KR_HEVC_MAX_LAYERS would have no entry in s->layers.
    if (mask >> KR_HEVC_MAX_LAYERS) {
        nx_log(s->avctx, NX_LOG_ERROR, "Too many layers requested: %u\n", mask);
        return NXERROR(EINVAL);
    }
    s->output_layer_mask = mask;
    // Every layer below the highest selected one is needed for prediction.
    unsigned decode = 0;
    // If only layer 1 is to be output, mask is 2, the highest bit is b = 1, and decode becomes (2
    // << 1) - 1 = 3: layers 0 and 1.
    for (int b = 31; b >= 0; b--)
        if (mask >> b & 1) {
            decode = (2u << b) - 1;
            break;
        }
    s->decode_layer_mask = decode;
    nx_log(s->avctx, NX_LOG_DEBUG, "decode/output layers: %x/%x\n", s->decode_layer_mask,
           s->output_layer_mask);
    return 0;
}

// Base-layer SPS change: arrays, stream parameters, pixel format, layers.
int activate_base_sps(KRHEVCContext *s, KRHEVCLayerContext *l, const KRHEVCSPS *sps)
{
    // Reference marks are dropped before the switch because pictures decoded under the old SPS
    // cannot serve as references under the new one.
    kr_hevc_dpb_clear_marks(l);
    int ret = kr_hevc_activate_sps(s, l, sps);
    if (ret < 0)
        return ret;
    kr_hevc_export_sps_params(s->avctx, sps);

    NXPixelFormat fmt = (NXPixelFormat)sps->pixel_format;
    if (kr_hevc_stream_has_alpha(s))
        fmt = alpha_variant(s, fmt);
    // The offer is a list closed by NX_PIX_FMT_NONE, here with a single real choice. A negative
    // answer is passed on as the error.
    const NXPixelFormat offer[] = {fmt, NX_PIX_FMT_NONE};
    ret = kr_hevc_export_view_info(s, sps->vps);
    if (ret >= 0) {
        const NXPixelFormat got = kr_get_format(s->avctx, offer);
        if (got < 0)
            ret = got;
        else
            s->avctx->pix_fmt = got;
    }
    // Layer selection has to follow the format negotiation, since it tests avctx->pix_fmt for an
    // alpha plane. The masks go back to base only first, so that a choice made for the previous
    // SPS does not carry over.
    if (ret >= 0) {
        s->decode_layer_mask = s->output_layer_mask = 1;
        ret = select_layers(s, sps->vps);
    }
    // If the view info, format or layer step fails, the SPS is taken out again, so the layer is
    // not left active with an unsettled format.
    if (ret < 0)
        kr_hevc_activate_sps(s, l, nullptr);
    return ret;
}

// SPS change of the second layer: it must match the base layer's picture.
int activate_layer_sps(KRHEVCContext *s, KRHEVCLayerContext *l, const KRHEVCSPS *sps)
{
    // The base layer's SPS is the yardstick for the checks below, so it has to be active before a
    // picture of this layer can start.
    const KRHEVCSPS *base = s->layers[0].sps;
    if (!base) {
        nx_log(s->avctx, NX_LOG_ERROR, "Access unit starts with a non-base layer frame\n");
        return NXERROR_INVALIDDATA;
    }
    // A layer that does not signal its video range takes the base layer's: YUV420P is treated as
    // YUVJ420P when the base is full range. An explicitly signalled range is left alone.
    int fmt = sps->pixel_format;
    if (base->pixel_format == NX_PIX_FMT_YUVJ420P && fmt == NX_PIX_FMT_YUV420P &&
        !sps->vui.common.video_signal_type_present_flag)
        fmt = NX_PIX_FMT_YUVJ420P;
    const bool alpha_ok = kr_hevc_stream_has_alpha(s) && fmt == NX_PIX_FMT_YUVJ420P &&
                          base->pixel_format == NX_PIX_FMT_YUV420P;
    if (!alpha_ok && (fmt != base->pixel_format ||
                      sps->pic_width_in_luma_samples != base->pic_width_in_luma_samples ||
                      sps->pic_height_in_luma_samples != base->pic_height_in_luma_samples)) {
        nx_log(s->avctx, NX_LOG_ERROR,
               "Base/non-base layer SPS have unsupported parameter combination\n");
        return NXERROR(ENOSYS);
    }
    kr_hevc_dpb_clear_marks(l);
    return kr_hevc_activate_sps(s, l, sps);
}

void export_time_code(KRHEVCContext *s, NXFrame *f)
{
    KRHEVCSEITimeCode &tc = s->sei.time_code;
    NXFrameSideData *sd = nullptr;
    // The 16 bytes are four 32-bit words: the count, then up to three timestamps. Failing to get
    // the side data is not an error; the picture just goes without a time code.
    if (kr_frame_new_side_data(s->avctx, f, NX_FRAME_DATA_S12M_TIMECODE, 16, &sd) < 0 || !sd) {
        tc.num_clock_ts = 0;
        return;
    }
    uint32_t *words = reinterpret_cast<uint32_t *>(sd->data);
    const int n = tc.num_clock_ts < 3 ? tc.num_clock_ts : 3;
    words[0] = (uint32_t)n;
    for (int i = 0; i < n; i++) {
        const uint32_t w = nx_timecode_get_smpte(s->avctx->framerate, tc.cnt_dropped_flag[i],
                                                 tc.hours_value[i], tc.minutes_value[i],
                                                 tc.seconds_value[i], tc.n_frames[i]);
        words[i + 1] = w;
        char text[NX_TIMECODE_STR_SIZE];
        nx_timecode_make_smpte_tc_string2(text, s->avctx->framerate, w, 0, 0);
        nx_dict_set(&f->metadata, "timecode", text, 0);
    }
    // The count is zeroed once used, so that these timestamps are not written to the next picture
    // as well.
    tc.num_clock_ts = 0;
}

int attach_buffer_copy(KRHEVCContext *s, NXFrame *f, NXFrameSideDataType type,
                       const NXBufferRef *src)
{
    // Despite the name no bytes are copied: the frame gets a new reference, and the SEI state
    // keeps its own for later pictures.
    NXBufferRef *ref = nx_buffer_ref(src);
    if (!ref)
        return NXERROR(ENOMEM);
    return kr_frame_new_side_data_from_buf(s->avctx, f, type, &ref);
}

// Side data and flags of the new picture's frame (picture start steps 13-20).
int export_picture_side_data(KRHEVCContext *s, KRHEVCLayerContext *l)
{
    const KRHEVCSPS *sps = l->sps;
    KRHEVCFrame *pic = l->current_pic;
    NXFrame *f = pic->tf.f;
    KRH2645SEI &common = s->sei.common;

    if (kr_hevc_is_irap(s->nal_unit_type))
        f->flags |= NX_FRAME_FLAG_KEY;
    else
        f->flags &= ~NX_FRAME_FLAG_KEY;

    // Grain is applied here only if the caller did not ask for the parameters instead. With the
    // export flag set, the caller receives them and the picture stays without grain.
    pic->grain_pending = grain_present(s) &&
                         !(s->avctx->export_side_data & NX_CODEC_EXPORT_DATA_FILM_GRAIN);

    // present is a countdown rather than a plain flag. It drops only at an IRAP picture that
    // starts a sequence, so the metadata holds for the pictures in between; 2 becomes 1 and still
    // counts, 1 becomes 0 and ends. This comes before the export below, so that the frame sees the
    // new value.
    if (kr_hevc_is_irap(s->nal_unit_type) && s->no_rasl_output_flag) {
        if (common.mastering_display.present > 0)
            common.mastering_display.present--;
        if (common.content_light.present > 0)
            common.content_light.present--;
    }
    int ret = kr_h2645_sei_to_frame(f, &common, NX_CODEC_ID_HEVC, s->avctx, &sps->vui.common,
                                    (unsigned)sps->bit_depth_luma,
                                    (unsigned)sps->bit_depth_chroma, (uint64_t)s->poc);
    if (ret < 0)
        return ret;

    if (s->sei.time_code.present)
        export_time_code(s, f);

    if (common.hdr_plus) {
        ret = attach_buffer_copy(s, f, NX_FRAME_DATA_DYNAMIC_HDR_PLUS, common.hdr_plus);
        if (ret < 0)
            return ret;
    }
    // An RPU belongs to one access unit. The context's pointer is released whether or not
    // attaching worked, so a later picture cannot pick it up.
    if (s->dovi_rpu) {
        ret = kr_frame_new_side_data_from_buf(s->avctx, f, NX_FRAME_DATA_DOVI_RPU_BUFFER,
                                              &s->dovi_rpu);
        nx_buffer_unref(&s->dovi_rpu);
        if (ret < 0)
            return ret;
    }
    ret = kr_dovi_attach_frame_metadata(&s->dovi_ctx, f);
    if (ret < 0)
        return ret;
    if (common.hdr_vivid) {
        ret = attach_buffer_copy(s, f, NX_FRAME_DATA_DYNAMIC_HDR_VIVID, common.hdr_vivid);
        if (ret < 0)
            return ret;
    }

    if (pic->grain_pending) {
        // H.274 grain is handled for YUV420P with model 0 only. The second test looks for usable
        // parameters on the frame itself, so it must come after the SEI export above. A mismatch
        // turns grain off for this picture and is not an error; the warning appears once and is a
        // debug message after that.
        const bool h274_unfit = common.film_grain && common.film_grain->present &&
                                (f->format != NX_PIX_FMT_YUV420P || common.film_grain->model_id);
        if (h274_unfit || !nx_film_grain_params_select(f)) {
            nx_log(s->avctx, s->film_grain_warning_shown ? NX_LOG_DEBUG : NX_LOG_WARNING,
                   "Unsupported film grain parameters. Ignoring film grain.\n");
            s->film_grain_warning_shown = 1;
            pic->grain_pending = 0;
        }
    }
    // Grain goes into a buffer of its own, because later pictures predict from f and need it
    // without grain. The properties are copied from f, so the side data has to be attached by now.
    if (pic->grain_pending) {
        NXFrame *g = pic->grain_frame;
        g->format = f->format;
        g->width = f->width;
        g->height = f->height;
        ret = thread_get_buffer(s->avctx, g, 0);
        if (ret < 0)
            return ret;
        ret = nx_frame_copy_props(g, f);
        if (ret < 0)
            return ret;
    }
    // slice_type is 0 for B, 1 for P and 2 for I, so the subtraction gives 3, 2 and 1, the
    // numbering pict_type uses. It reflects the picture's first slice.
    f->pict_type = 3 - s->sh.slice_type;
    return 0;
}

void mark_setup_done_index(KRHEVCContext *s)
{
    // Finds the last NAL unit in the packet that can still change shared setup: a parameter set,
    // or the first slice of a picture in a decoded layer. For VPS, SPS, PPS, base slice and layer
    // 1 slice the result is 4 if both layers are decoded, and 3 if only the base is.
    s->setup_done_nal_index = 0;
    for (int i = 0; i < s->pkt.nal_count; i++) {
        const KRH2645NAL *nal = &s->pkt.nals[i];
        if (nal->nuh_layer_id > 62)
            continue;
        const int li = layer_index(s, nal->nuh_layer_id);
        if (li < 0 || !(s->decode_layer_mask >> li & 1))
            continue;
        const bool ps = nal->type == kNalVps || nal->type == kNalSps || nal->type == kNalPps;
        // Two bytes of NAL header come first, so the top bit of byte 2 is the first-slice flag.
        // Reading it directly avoids parsing the slice header, and the size test keeps the access
        // in range.
        const bool first_slice = is_slice_type(nal->type) && nal->size > 2 &&
                                 (nal->data[2] & 0x80);
        if (ps || first_slice)
            s->setup_done_nal_index = i;
    }
}

int start_picture(KRHEVCContext *s, KRHEVCLayerContext *l, int nal_idx)
{
    const KRHEVCPPS *pps = s->ps.pps_list[s->sh.pps_id];
    const KRHEVCSPS *sps = s->ps.sps_list[pps->sps_id];
    // SPS activation below may change both masks. The pictures waiting from the old sequence have
    // to be flushed with the masks they were decoded under, so those are saved here.
    const unsigned prev_decode = s->decode_layer_mask, prev_output = s->output_layer_mask;
    const int layer = (int)(l - s->layers);
    bool new_sequence;
    int ret;

    if (layer == 0) {
        // Types 16 to 20 are BLA and IDR. A CRA picture starts a sequence only after an
        // end-of-sequence NAL unit or together with an SPS change.
        new_sequence = (s->nal_unit_type >= 16 && s->nal_unit_type <= 20) || s->after_eos;
        nx_refstruct_replace(&s->pps, pps);
        if (l->sps != sps) {
            ret = activate_base_sps(s, l, sps);
            if (ret < 0)
                return ret;
            new_sequence = true;
        }
    } else {
        // The base picture has already fixed the VPS for this access unit, so another layer may
        // not bring in a different one.
        if (sps->vps != s->vps) {
            nx_log(s->avctx, NX_LOG_ERROR, "VPS changed in a non-base layer\n");
            kr_hevc_activate_sps(s, l, nullptr);
            return NXERROR_INVALIDDATA;
        }
        nx_refstruct_replace(&s->pps, pps);
        if (l->sps != sps) {
            ret = activate_layer_sps(s, l, sps);
            if (ret < 0)
                return ret;
        }
        new_sequence = false;
    }

    // These maps describe one picture. Clearing them keeps values of the layer's previous picture
    // out of blocks that this one does not write. Their sizes follow from the SPS, so this has to
    // come after activation.
    std::memset(l->bs_horizontal, 0, (size_t)l->bs_map_width * l->bs_map_height);
    std::memset(l->bs_vertical, 0, (size_t)l->bs_map_width * l->bs_map_height);
    std::memset(l->cbf_luma_map, 0, (size_t)sps->pic_width_in_min_tbs * sps->pic_height_in_min_tbs);
    std::memset(l->pcm_map, 0,
                (size_t)(sps->pic_width_in_min_pbs + 1) * (sps->pic_height_in_min_pbs + 1));
    const size_t addrs =
        (size_t)((sps->pic_width_in_luma_samples >> sps->log2_min_cb_size) + 1) *
        ((sps->pic_height_in_luma_samples >> sps->log2_min_cb_size) + 1);
    // 0xff in every byte gives all-ones entries, which keeps old slice addresses from being taken
    // for slices of this picture. Setting decoded_ts_end to 0 lets the overlap check in
    // decode_slice accept CTBs from the start again.
    std::memset(l->ctb_slice_addr, 0xff, addrs * sizeof(*l->ctb_slice_addr));
    l->decoded_ts_end = 0;

    if (kr_hevc_is_idr(s->nal_unit_type))
        kr_hevc_dpb_clear_marks(l);

    s->slice_number = 0;
    s->pic_nal_type = s->nal_unit_type;
    s->poc = s->sh.poc;

    // no_rasl_output_flag is set for IDR and BLA, and for CRA only after an end of sequence. It
    // changes at IRAP pictures alone, so the RASL pictures that follow are judged by the IRAP
    // before them.
    if (kr_hevc_is_irap(s->nal_unit_type)) {
        s->no_rasl_output_flag = s->nal_unit_type <= KR_HEVC_NAL_IDR_N_LP ? 1
                                 : s->nal_unit_type == KR_HEVC_NAL_CRA_NUT ? s->after_eos
                                                                           : 0;
        // INT_MIN means recovered, INT_MAX means waiting for a recovery point. A recovery SEI with
        // count 4 on a picture with POC 8 sets the target to 12, and the first picture at 12 or
        // above that gets here ends recovery. An IRAP picture ends it at once.
        s->recovery_poc = INT_MIN;
    } else if (s->recovery_poc != INT_MIN && s->sei.recovery_point.has_recovery_poc) {
        if (s->recovery_poc == INT_MAX)
            s->recovery_poc = s->poc + s->sei.recovery_point.recovery_poc_cnt;
        else if (s->poc >= s->recovery_poc)
            s->recovery_poc = INT_MIN;
    }
    // Only pictures of temporal layer 0 that others may reference, without the leading ones,
    // become the base for deriving later POCs. Types 1, 3 and 5 are the reference variants among
    // the ordinary trailing, TSA and STSA pictures.
    if (s->temporal_id == 0 &&
        (kr_hevc_is_irap(s->nal_unit_type) || s->nal_unit_type == 1 || s->nal_unit_type == 3 ||
         s->nal_unit_type == 5))
        s->poc_tid0 = s->poc;

    // The first tile ends at its width in CTBs times the CTB size: 5 columns of 64 samples give
    // 320.
    if (pps->tiles_enabled_flag)
        s->thread_ctx[0].tile_end_x = pps->col_width[0] << sps->log2_ctb_size;

    // Zero limits push out what is left of the old sequence, unless the slice header says that
    // prior pictures are not to be output. This has to happen before the new picture enters the
    // DPB.
    if (new_sequence) {
        ret = kr_hevc_dpb_bump(s, prev_decode, prev_output, 0, 0, s->sh.no_output_of_prior_pics_flag);
        if (ret < 0)
            return ret;
    }
    kr_hevc_export_sei_properties(s);

    ret = kr_hevc_dpb_new_picture(s, l, s->poc);
    if (ret >= 0) {
        ret = kr_hevc_mark_rps(s, l);
        if (ret < 0)
            nx_log(s->avctx, NX_LOG_ERROR, "Error constructing the frame RPS.\n");
    }
    if (ret >= 0)
        ret = export_picture_side_data(s, l);
    if (ret >= 0) {
        // The limits come from the highest sub-layer, index 2 when there are 3. This second bump
        // uses the current masks and lets out pictures beyond the allowed reorder depth or
        // buffering.
        const KRHEVCSubLayerDpb &dpb = sps->sub_layer_dpb[sps->sps_max_sub_layers - 1];
        ret = kr_hevc_dpb_bump(s, s->decode_layer_mask, s->output_layer_mask,
                               dpb.max_num_reorder_pics, dpb.max_dec_pic_buffering, 0);
    }
    // A picture that failed to start is released and its pointers are cleared. Its later slices
    // then find no current picture and are rejected in decode_slice, rather than being written
    // into a half-prepared frame.
    if (ret < 0) {
        if (l->current_pic)
            kr_hevc_dpb_release(l->current_pic, ~0);
        l->current_pic = nullptr;
        s->current_pic = nullptr;
        s->collocated_ref = nullptr;
        return ret;
    }

    // The index needs the active VPS and the decode mask, both settled by the base picture's
    // activation above. Other frame threads may go on once setup is finished, so the call waits
    // for the last NAL unit that could still alter it.
    if (layer == 0)
        mark_setup_done_index(s);
    if (nal_idx >= s->setup_done_nal_index)
        kr_thread_finish_setup(s->avctx);
    return 0;
}

int decode_slice(KRHEVCContext *s, const KRH2645NAL *nal, int nal_idx)
{
    const int li = layer_index(s, s->nuh_layer_id);
    // The base layer is exempt from the mask test, because the mask is set only when its first
    // picture activates an SPS.
    if (li < 0 || (s->nuh_layer_id > 0 && !(s->decode_layer_mask >> li & 1)))
        return 0;

    // The NAL unit is const, so the header is parsed on a copy of its reader. Parsing overwrites
    // s->sh even when the slice is then skipped, hence slice_data_started is cleared straight
    // afterwards, before the result is looked at.
    KRBitReader gb = nal->gb;
    int ret = kr_hevc_slice_header(&s->sh, s, &gb);
    s->slice_data_started = 0;
    if (ret < 0)
        return ret;

    // Skipped slices return 0 before any picture is started. RASL pictures are dropped when their
    // IRAP began a sequence, since they may refer to pictures from before it.
    const int skip = s->avctx->skip_frame;
    if ((skip >= NX_DISCARD_BIDIR && s->sh.slice_type == KR_HEVC_SLICE_B) ||
        (skip >= NX_DISCARD_NONINTRA && s->sh.slice_type != KR_HEVC_SLICE_I) ||
        (skip >= NX_DISCARD_NONKEY && !kr_hevc_is_irap(s->nal_unit_type)) ||
        ((s->nal_unit_type == KR_HEVC_NAL_RASL_N || s->nal_unit_type == KR_HEVC_NAL_RASL_R) &&
         s->no_rasl_output_flag))
        return 0;

    // Moving to another layer means that the previous layer's picture gets no more slices. Its
    // gaps are filled first and only then is it reported complete, because waiting threads may
    // read it right after the report.
    if (li != s->current_layer) {
        KRHEVCLayerContext *prev = &s->layers[s->current_layer];
        if (prev->current_pic) {
            kr_hevc_conceal_rest(prev);
            if (frame_threads(s))
                kr_progress_frame_report(&prev->current_pic->tf, INT_MAX);
        }
    }
    s->current_layer = li;
    KRHEVCLayerContext *l = &s->layers[li];

    // A picture's first slice must find the layer without a current picture, and any other slice
    // must find one. decode_nal_units clears the pointers for each packet, so slices of one
    // picture have to arrive in the same packet.
    if (s->sh.first_slice_in_pic_flag) {
        if (l->current_pic) {
            nx_log(s->avctx, NX_LOG_ERROR,
                   "Two slices reporting being the first in the same frame.\n");
            return NXERROR_INVALIDDATA;
        }
        ret = start_picture(s, l, nal_idx);
        if (ret < 0)
            return ret;
    } else if (!l->current_pic) {
        nx_log(s->avctx, NX_LOG_ERROR, "First slice in a frame missing.\n");
        return NXERROR_INVALIDDATA;
    }

    // pic_nal_type was stored by start_picture, so this holds later slices to the type of the
    // picture's first one.
    if (s->nal_unit_type != s->pic_nal_type) {
        nx_log(s->avctx, NX_LOG_ERROR, "Non-matching NAL types of the VCL NALUs: %d %d\n",
               s->pic_nal_type, s->nal_unit_type);
        return NXERROR_INVALIDDATA;
    }
    // Slice segments come in CTB order; one that goes back (a damaged
    // address, or an earlier slice that ran on through damage) would
    // rewrite CTBs that other threads may already be reading.
    if (!s->sh.first_slice_in_pic_flag &&
        s->pps->ctb_addr_rs_to_ts[s->sh.slice_ctb_addr_rs] < l->decoded_ts_end) {
        nx_log(s->avctx, NX_LOG_ERROR, "Slice segment at CTB %d overlaps decoded CTBs.\n",
               s->sh.slice_ctb_addr_rs);
        return NXERROR_INVALIDDATA;
    }
    if (!s->sh.first_slice_in_pic_flag && !s->sh.dependent_slice_segment_flag)
        s->slice_number++;
    s->current_pic = l->current_pic;

    if (!s->sh.dependent_slice_segment_flag && s->sh.slice_type != KR_HEVC_SLICE_I) {
        ret = kr_hevc_build_slice_lists(s);
        if (ret < 0) {
            nx_log(s->avctx, NX_LOG_WARNING,
                   "Error constructing the reference lists for the current slice.\n");
            return ret;
        }
    }
    s->slice_data_started = 1;
    ret = kr_hevc_slice_payload(s, nal);
    return ret < 0 ? ret : 0;
}

int decode_nal_unit(KRHEVCContext *s, const KRH2645NAL *nal, int nal_idx)
{
    // These fields describe the NAL unit in hand. decode_slice and start_picture read them from
    // the context, so they must be set before the dispatch.
    s->nal_unit_type = nal->type;
    s->nuh_layer_id = nal->nuh_layer_id;
    s->temporal_id = nal->temporal_id;
    KRBitReader gb = nal->gb;

    switch (nal->type) {
    case kNalVps:
        return kr_hevc_decode_vps(&gb, s->avctx, &s->ps);
    case kNalSps: {
        const int ret = kr_hevc_decode_sps(&gb, s->avctx, &s->ps, (unsigned)nal->nuh_layer_id,
                                           s->apply_defdispwin);
        // The SPS of a layer the VPS does not describe leaves that layer
        // undecoded; the base layer goes on.
        return ret == NXERROR(ENOSYS) && nal->nuh_layer_id > 0 ? 0 : ret;
    }
    case kNalPps:
        return kr_hevc_decode_pps(&gb, s->avctx, &s->ps);
    case kNalSeiPrefix:
    case kNalSeiSuffix:
        return kr_hevc_decode_sei(&gb, s->avctx, &s->sei, &s->ps, nal->type);
    // Nothing is left to do for end-of-sequence units and the Dolby Vision RPU here:
    // decode_nal_units deals with both before its main loop.
    case kNalAud:
    case kNalEos:
    case kNalEob:
    case kNalFd:
    case kNalDoviRpu:
    case kNalUnspec63:
        return 0;
    default:
        if (is_slice_type(nal->type))
            return decode_slice(s, nal, nal_idx);
        nx_log(s->avctx, NX_LOG_VERBOSE, "Skipping NAL unit %d\n", nal->type);
        return 0;
    }
}

// After a fatal error: the pictures stay in the DPB, with defined content.
void report_current_pictures(KRHEVCContext *s)
{
    for (KRHEVCLayerContext &l : s->layers) {
        if (!l.current_pic)
            continue;
        kr_hevc_conceal_rest(&l);
        if (frame_threads(s))
            kr_progress_frame_report(&l.current_pic->tf, INT_MAX);
    }
}

int take_dovi_rpu(KRHEVCContext *s)
{
    // Needs at least one NAL unit in the packet, which the caller checks. The RPU is recognised
    // only as the last of several units, in layer 0 and temporal layer 0.
    const KRH2645NAL *last = &s->pkt.nals[s->pkt.nal_count - 1];
    if (s->pkt.nal_count <= 1 || last->type != kNalDoviRpu || last->size <= 2 ||
        last->temporal_id != 0 || last->nuh_layer_id != 0)
        return 0;
    if (s->dovi_rpu) {
        nx_log(s->avctx, NX_LOG_WARNING,
               "Multiple Dolby Vision RPUs found in one AU. Skipping previous.\n");
        nx_buffer_unref(&s->dovi_rpu);
    }
    // The frame later receives the raw bytes without the two-byte header, whereas the parser below
    // reads the unit's processed data.
    s->dovi_rpu = nx_buffer_alloc((size_t)(last->raw_size - 2));
    if (!s->dovi_rpu)
        return NXERROR(ENOMEM);
    std::memcpy(s->dovi_rpu->data, last->raw_data + 2, (size_t)(last->raw_size - 2));
    // A parse failure drops the RPU with a warning, and the picture is decoded without it. Only a
    // failed allocation is passed on as an error.
    if (kr_dovi_rpu_parse(&s->dovi_ctx, last->data + 2, (size_t)(last->size - 2),
                          s->avctx->err_detect) < 0) {
        nx_buffer_unref(&s->dovi_rpu);
        nx_log(s->avctx, NX_LOG_WARNING, "Error parsing DOVI NAL unit.\n");
    }
    return 0;
}

// Even types up to 14 are the sub-layer non-reference ones: 8 is skipped and 9 is kept. The upper
// bound keeps parameter sets such as 32 out of the test.
bool is_noref_type(int type) { return type <= 14 && !(type & 1); }

int decode_nal_units(KRHEVCContext *s, const uint8_t *buf, int size)
{
    // An end of sequence seen late in the previous packet takes effect now. The move comes before
    // anything can fail, so it is consumed even if this packet cannot be split.
    s->after_eos = s->eos_in_packet;
    s->eos_in_packet = 0;
    s->slice_data_started = 0;
    s->current_pic = nullptr;
    s->collocated_ref = nullptr;
    if (s->after_eos) {
        s->recovery_poc = INT_MAX;
        s->sei.recovery_point.has_recovery_poc = 0;
    }
    // The pictures themselves stay in the DPB; this just detaches the layers from the last
    // packet's pictures, so that each picture has to begin with a first slice.
    for (KRHEVCLayerContext &l : s->layers)
        l.current_pic = nullptr;

    int ret = kr_h2645_packet_split(&s->pkt, buf, size, s->avctx, s->nal_length_size,
                                    NX_CODEC_ID_HEVC,
                                    KR_H2645_FLAG_SMALL_PADDING |
                                        (s->is_nalff ? KR_H2645_FLAG_IS_NALFF : 0));
    if (ret < 0) {
        nx_log(s->avctx, NX_LOG_ERROR, "Error splitting the input into NAL units.\n");
        return ret;
    }

    // Where the end-of-sequence unit sits decides what it affects. In EOS, slice it applies to
    // this packet's picture through after_eos; in slice, EOS it is kept in eos_in_packet for the
    // next packet. This scan comes before decoding because start_picture reads after_eos.
    bool only_eos = true;
    for (int i = 0; i < s->pkt.nal_count; i++) {
        const int type = s->pkt.nals[i].type;
        if (type == kNalEos || type == kNalEob) {
            if (only_eos) {
                s->after_eos = 1;
                s->recovery_poc = INT_MAX;
                s->sei.recovery_point.has_recovery_poc = 0;
            } else {
                s->eos_in_packet = 1;
            }
        } else {
            only_eos = false;
        }
    }

    if (s->pkt.nal_count > 0) {
        ret = take_dovi_rpu(s);
        if (ret < 0)
            return ret;
    }

    s->setup_done_nal_index = 0;
    // At NX_DISCARD_ALL the loop does not run at all, so parameter sets in the packet are not
    // parsed either.
    for (int i = 0; i < s->pkt.nal_count && s->avctx->skip_frame < NX_DISCARD_ALL; i++) {
        const KRH2645NAL *nal = &s->pkt.nals[i];
        if (s->avctx->skip_frame >= NX_DISCARD_NONREF && is_noref_type(nal->type))
            continue;
        ret = decode_nal_unit(s, nal, i);
        if (ret >= 0)
            continue;
        // Invalid data costs one NAL unit unless strict error handling is on. Other errors end the
        // packet, after the current pictures have been filled and reported so that no thread keeps
        // waiting for them.
        if (ret == NXERROR_INVALIDDATA && !explode(s)) {
            nx_log(s->avctx, NX_LOG_WARNING, "Skipping invalid undecodable NALU: %d\n", nal->type);
            continue;
        }
        nx_log(s->avctx, NX_LOG_WARNING, "Error parsing NAL unit #%d.\n", i);
        report_current_pictures(s);
        return ret;
    }
    return 0;
}

int end_picture(KRHEVCContext *s, KRHEVCLayerContext *l)
{
    KRHEVCFrame *pic = l->current_pic;
    NXFrame *f = pic->tf.f;
    // The order matters: gaps are concealed first, so that the grain and the checksum work on a
    // fully defined picture, and the completion report comes last. An early error return skips
    // that report, which the caller then makes up for.
    kr_hevc_conceal_rest(l);
    if (pic->grain_pending) {
        // The grain is written to grain_frame with f as the source, so f keeps the plain picture
        // for reference and for the checksum below.
        if (const NXFilmGrainParams *p = nx_film_grain_params_select(f)) {
            if (p->type == NX_FILM_GRAIN_PARAMS_AV1)
                kr_aom_apply_film_grain(pic->grain_frame, f, p);
            else
                kr_h274_add_film_grain(pic->grain_frame, f, p);
        }
    }
    // A mismatch ends decoding only when strict error handling is on.
    if ((s->avctx->err_detect & NX_EF_CRCCHECK) && s->sei.picture_hash.is_md5) {
        const int ret = kr_hevc_verify_md5(s->avctx, &s->sei.picture_hash, s->md5_ctx, pic->poc, f);
        if (ret < 0 && explode(s))
            return ret;
    }
    // The hash belongs to one picture. Clearing it keeps a later picture without a hash from being
    // compared with this one.
    s->sei.picture_hash.is_md5 = 0;
    nx_log(s->avctx, NX_LOG_DEBUG, "Decoded frame with POC %zu/%d.\n", (size_t)(l - s->layers),
           pic->poc);
    if (frame_threads(s))
        kr_progress_frame_report(&pic->tf, INT_MAX);
    return 0;
}

int take_new_extradata(KRHEVCContext *s, const NXPacket *pkt)
{
    size_t size = 0;
    const uint8_t *data = nx_packet_side_data_get(pkt, NX_PKT_DATA_NEW_EXTRADATA, &size);
    // This has to run before the packet's NAL units are split, since new extradata can change
    // is_nalff and nal_length_size as well as the parameter sets.
    if (data && size) {
        const int ret = kr_hevc_decode_extradata(data, (int)size, &s->ps, &s->sei, &s->is_nalff,
                                                 &s->nal_length_size, s->avctx->err_detect,
                                                 s->apply_defdispwin, s->avctx);
        if (ret < 0)
            return ret;
        kr_hevc_export_sei_properties(s);
    }
    data = nx_packet_side_data_get(pkt, NX_PKT_DATA_DOVI_CONF, &size);
    // Records of 8 bytes or fewer are ignored. The change is logged only if a profile was set
    // before.
    if (data && size > 8) {
        const int old = s->dovi_ctx.cfg.dv_profile;
        kr_hevc_copy_dovi_config(s, data, size);
        if (old)
            nx_log(s->avctx, NX_LOG_DEBUG,
                   "New DOVI configuration record from input packet (profile %d -> %u).\n", old,
                   (unsigned)s->dovi_ctx.cfg.dv_profile);
    }
    return 0;
}

} // namespace

// Returns one queued frame, and takes in at most one packet to get it. A packet may yield no frame
// or several: with none the result is EAGAIN, and the extra ones are handed out by later calls
// before another packet is read.
int kr_hevc_receive_frame(NXCodecContext *avctx, NXFrame *frame)
{
    auto *s = static_cast<KRHEVCContext *>(avctx->priv_data);
    NXPacket *pkt = avctx->internal->in_pkt;
    s->input_dts = NX_NOPTS_VALUE;

    bool eof = false;
    if (!nx_container_fifo_can_read(s->output_queue)) {
        nx_packet_clear(pkt);
        int ret = kr_decode_get_packet(avctx, pkt);
        if (ret == NXERROR_EOF) {
            eof = true;
            // At the end of input, zero limits move the pictures still waiting into the output
            // queue. Once that is empty, a further call comes back here, finds nothing and returns
            // EOF.
            ret = kr_hevc_dpb_bump(s, s->decode_layer_mask, s->output_layer_mask, 0, 0, 0);
            if (ret < 0)
                return ret;
        } else if (ret < 0) {
            return ret;
        } else {
            s->input_dts = pkt->dts;
            ret = take_new_extradata(s, pkt);
            if (ret < 0)
                return ret;
            ret = decode_nal_units(s, pkt->data, pkt->size);
            if (ret < 0)
                return ret;
            // Pictures are finished after the whole packet, one per layer that started one. Layers
            // without a picture are passed over.
            for (KRHEVCLayerContext &l : s->layers) {
                if (!l.current_pic)
                    continue;
                ret = end_picture(s, &l);
                if (ret < 0) {
                    // Threads waiting on these pictures must not wait on.
                    report_current_pictures(s);
                    return ret;
                }
            }
        }
    }

    // An empty queue means the end only when no more input is coming; otherwise another packet is
    // needed.
    if (nx_container_fifo_read(s->output_queue, frame, 0) < 0)
        return eof ? NXERROR_EOF : NXERROR(EAGAIN);
    // The parameters had to stay on the frame until now because end_picture selects from them. A
    // caller who did not ask for them gets the frame without them, so it does not add grain a
    // second time.
    if (!(avctx->export_side_data & NX_CODEC_EXPORT_DATA_FILM_GRAIN))
        nx_frame_remove_side_data(frame, NX_FRAME_DATA_FILM_GRAIN_PARAMS);
    return 0;
}
