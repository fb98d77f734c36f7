// HEVC decoder context: the codec entry, its options, init, close and flush,
// SPS activation with the per-picture arrays and DSP tables of a layer, the
// multilayer exports and the frame-thread context copy.
#include "libnxcodec/hevc/hevcdec.h"

#include <cstddef>
#include <cstring>
#include <memory>

#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/decode.h"
#include "libnxcodec/internal.h"
#include "libnxcodec/hevc/cabac.h"
#include "libnxcodec/hevc/ctu.h"
#include "libnxcodec/hevc/extradata.h"
#include "libnxcodec/hevc/filter.h"
#include "libnxcodec/hevc/mvs.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/threadprogress.h"
#include "libnxutil/container_fifo.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/md5.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/refstruct.h"
#include "libnxutil/version.h"
#include "libnxutil/video_side_data.h"

// Sets up, shares and tears down the decoder state that the picture decoding code works on. Init
// allocates what does not depend on the picture format, reads the extradata and exports stream
// facts to the codec context; the arrays sized by the picture follow when an SPS is activated for
// a layer. With frame threads, each context takes over its predecessor's frames, parameter sets
// and SEI by reference before it continues. Close releases both kinds of state, flush drops frames
// and SEI but keeps parameter sets and arrays. The class pointer must stay the first member
// because option code finds the class through the start of the private data.
NX_ASSERT_CLASS_FIRST(KRHEVCContext, nx_class);

namespace {

KRHEVCContext *hevc_ctx(NXCodecContext *avctx)
{
    return static_cast<KRHEVCContext *>(avctx->priv_data);
}

// Stores the result in *p even on failure, so a failed array is null and can go through the normal
// free path. With zeroed false the content is undefined until something writes it.
template <typename T> int alloc_array(T **p, size_t count, bool zeroed)
{
    *p = static_cast<T *>(zeroed ? nx_calloc(count, sizeof(T)) : nx_malloc_array(count, sizeof(T)));
    return *p ? 0 : NXERROR(ENOMEM);
}

// Allocates the arrays and pools of one layer from the SPS dimensions. It frees nothing when a
// step fails: kr_hevc_activate_sps clears the old pointers before the call and releases a partial
// set after it, so call it in no other state.
int alloc_layer_arrays(KRHEVCLayerContext *l, const KRHEVCSPS *sps)
{
    const int w = sps->pic_width_in_luma_samples;
    const int h = sps->pic_height_in_luma_samples;
    const size_t ctbs = (size_t)sps->pic_size_in_ctbs;
    const size_t min_cbs = (size_t)sps->pic_width_in_min_cbs * sps->pic_height_in_min_cbs;
    const size_t min_tbs = (size_t)sps->pic_width_in_min_tbs * sps->pic_height_in_min_tbs;
    const size_t min_pbs = (size_t)sps->pic_width_in_min_pbs * sps->pic_height_in_min_pbs;
    // One extra column and row beyond the minimum prediction blocks of the picture, so an index
    // one past the right or bottom edge still falls inside the map.
    const size_t pcm = (size_t)(sps->pic_width_in_min_pbs + 1) * (sps->pic_height_in_min_pbs + 1);
    // Counted in minimum coding blocks, not CTBs, with one spare column and row. For 1920x1080 and
    // 8x8 minimum blocks this gives (240 + 1) * (135 + 1) = 32776 entries, used for both
    // ctb_slice_addr and qp_y_map.
    const size_t slice_addrs =
        (size_t)((w >> sps->log2_min_cb_size) + 1) * ((h >> sps->log2_min_cb_size) + 1);
    // Boundary strengths are kept per 4 luma samples, plus one spare column and row. A 1920x1080
    // picture gets a map of 481 by 271, or 130351 entries for each direction. The dimensions are
    // stored because code that indexes the maps needs the same width.
    l->bs_map_width = (w >> 2) + 1;
    l->bs_map_height = (h >> 2) + 1;
    const size_t bs = (size_t)l->bs_map_width * l->bs_map_height;

    // The calls return 0 or one and the same error code, so OR-ing them shows whether at least one
    // failed, and a single check covers the whole group.
    int ret = 0;
    ret |= alloc_array(&l->sao_params, ctbs, true);
    ret |= alloc_array(&l->deblock_params, ctbs, true);
    ret |= alloc_array(&l->cu_skip_map, min_cbs, false);
    ret |= alloc_array(&l->cu_depth_map, min_cbs, false);
    ret |= alloc_array(&l->cbf_luma_map, min_tbs, false);
    ret |= alloc_array(&l->intra_mode_map, min_pbs, true);
    ret |= alloc_array(&l->pcm_map, pcm, false);
    ret |= alloc_array(&l->slice_lf_across, ctbs, true);
    ret |= alloc_array(&l->ctb_slice_addr, slice_addrs, false);
    ret |= alloc_array(&l->qp_y_map, slice_addrs, true);
    ret |= alloc_array(&l->bs_horizontal, bs, true);
    ret |= alloc_array(&l->bs_vertical, bs, true);
    if (ret)
        return NXERROR(ENOMEM);

    if (sps->sample_adaptive_offset_enabled_flag) {
        // Monochrome streams have chroma_format_idc 0 and get luma borders alone; the chroma
        // pointers stay null.
        const int planes = sps->chroma_format_idc ? 3 : 1;
        for (int c = 0; c < planes; c++) {
            // Two lines of the plane's width are kept for each CTB row, and below two columns of
            // its height for each CTB column. With 1920x1080 luma and 64x64 CTBs, the rows take
            // 1920 * 17 * 2 = 65280 samples. The shift by sample_shift turns samples into bytes,
            // so a shift of 1 doubles that to 130560.
            const size_t row = (size_t)(w >> sps->chroma_shift_x[c]) * sps->pic_height_in_ctbs * 2;
            const size_t col = (size_t)(h >> sps->chroma_shift_y[c]) * sps->pic_width_in_ctbs * 2;
            l->sao_border_rows[c] = static_cast<uint8_t *>(nx_malloc(row << sps->sample_shift));
            l->sao_border_cols[c] = static_cast<uint8_t *>(nx_malloc(col << sps->sample_shift));
            if (!l->sao_border_rows[c] || !l->sao_border_cols[c])
                return NXERROR(ENOMEM);
        }
    }

    // These are pools and not plain arrays because each picture holds its own motion field and
    // slice list table, which other pictures or threads may still reference after the picture is
    // decoded.
    l->motion_field_pool = nx_refstruct_pool_alloc(min_pbs * sizeof(KRHEVCBlockMotion), 0);
    l->ctb_slice_lists_pool = nx_refstruct_pool_alloc(ctbs * sizeof(KRHEVCSliceRefLists), 0);
    if (!l->motion_field_pool || !l->ctb_slice_lists_pool)
        return NXERROR(ENOMEM);
    return 0;
}

// Compares counts first, so the memcmp sees arrays of equal length. With both counts zero it is
// skipped, as the pointers may then be null.
bool view_ids_equal(const KRHEVCContext *a, const KRHEVCContext *b)
{
    return a->view_ids_count == b->view_ids_count &&
           (!a->view_ids_count ||
            !std::memcmp(a->view_ids, b->view_ids, a->view_ids_count * sizeof(*a->view_ids)));
}

// The stream-level SEI facts the codec context reports (also after new
// extradata and at every picture start).
void export_stream_properties(KRHEVCContext *s)
{
    NXCodecContext *avctx = s->avctx;
    const KRH2645SEI &sei = s->sei.common;
    // Property bits are added here and not cleared, so a caption or film grain flag stays set when
    // a later picture lacks that SEI.
    if (sei.a53_captions)
        avctx->properties |= NX_CODEC_PROPERTY_CLOSED_CAPTIONS;
    const KRH2645SEIAlternativeTransfer &at = sei.alternative_transfer;
    // The preferred transfer replaces color_trc just when it has a known name and is not 2;
    // otherwise the value already in the codec context stands.
    if (at.present && nx_color_transfer_name((NXColorTransferCharacteristic)
                                                 at.preferred_transfer_characteristics) &&
        at.preferred_transfer_characteristics != 2)
        avctx->color_trc = (NXColorTransferCharacteristic)at.preferred_transfer_characteristics;
    if ((sei.film_grain && sei.film_grain->present) || sei.aom_film_grain.enable)
        avctx->properties |= NX_CODEC_PROPERTY_FILM_GRAIN;
}

// Converts the parsed reference display SEI into a side data buffer on the codec context. The
// header and its display entries are one allocation, whose size nx_tdrdi_alloc reports, so a
// single buffer can own it.
int export_ref_displays(KRHEVCContext *s)
{
    const KRHEVCSEITDRDI &t = s->sei.ref_displays;
    size_t size = 0;
    NX3DReferenceDisplaysInfo *info = nx_tdrdi_alloc(t.num_ref_displays, &size);
    if (!info)
        return NXERROR(ENOMEM);
    info->prec_ref_display_width = t.prec_ref_display_width;
    info->ref_viewing_distance_flag = t.ref_viewing_distance_flag;
    info->prec_ref_viewing_dist = t.prec_ref_viewing_dist;
    info->num_ref_displays = t.num_ref_displays;
    for (unsigned i = 0; i < t.num_ref_displays; i++) {
        NX3DReferenceDisplay *d = nx_tdrdi_get_display(info, i);
        d->left_view_id = t.left_view_id[i];
        d->right_view_id = t.right_view_id[i];
        d->exponent_ref_display_width = t.exponent_ref_display_width[i];
        d->mantissa_ref_display_width = (uint8_t)t.mantissa_ref_display_width[i];
        d->exponent_ref_viewing_distance = t.exponent_ref_viewing_distance[i];
        d->mantissa_ref_viewing_distance = (uint8_t)t.mantissa_ref_viewing_distance[i];
        d->additional_shift_present_flag = t.additional_shift_present_flag[i];
        d->num_sample_shift = t.num_sample_shift[i];
    }
    NXBufferRef *buf = nx_buffer_create(reinterpret_cast<uint8_t *>(info), size,
                                        nx_buffer_default_free, nullptr, 0);
    // Until the buffer exists, info belongs to this function and has to be freed by hand;
    // afterwards the buffer's free callback does it.
    if (!buf) {
        nx_free(info);
        return NXERROR(ENOMEM);
    }
    const int ret = kr_frame_side_data_add_buf(s->avctx, &s->avctx->decoded_side_data,
                                               &s->avctx->nb_decoded_side_data,
                                               NX_FRAME_DATA_3D_REFERENCE_DISPLAYS, &buf);
    // Runs on success and failure alike, so a reference still left in buf after the call does not
    // leak.
    nx_buffer_unref(&buf);
    return ret;
}

} // namespace

void kr_hevc_copy_dovi_config(KRHEVCContext *s, const uint8_t *data, size_t size)
{
    // The record's first eight bytes and the compression byte after them.
    if (size <= 8)
        return;
    uint8_t *cfg = reinterpret_cast<uint8_t *>(&s->dovi_ctx.cfg);
    std::memcpy(cfg, data, 8);
    cfg[8] = data[8];
}

void kr_hevc_export_sei_properties(KRHEVCContext *s) { export_stream_properties(s); }

// Works on a fully, partly or never allocated layer, since freed pointers are reset to null and
// freeing null does nothing. The three planes are covered whatever the chroma format. The SPS
// reference is not touched and stays with the caller.
void kr_hevc_free_layer_arrays(KRHEVCLayerContext *l)
{
    nx_freep_t(&l->sao_params);
    nx_freep_t(&l->deblock_params);
    nx_freep_t(&l->cu_skip_map);
    nx_freep_t(&l->cu_depth_map);
    nx_freep_t(&l->cbf_luma_map);
    nx_freep_t(&l->intra_mode_map);
    nx_freep_t(&l->pcm_map);
    nx_freep_t(&l->slice_lf_across);
    nx_freep_t(&l->ctb_slice_addr);
    nx_freep_t(&l->qp_y_map);
    nx_freep_t(&l->bs_horizontal);
    nx_freep_t(&l->bs_vertical);
    for (int c = 0; c < 3; c++) {
        nx_freep_t(&l->sao_border_rows[c]);
        nx_freep_t(&l->sao_border_cols[c]);
    }
    nx_refstruct_unref(&l->motion_field_pool);
    nx_refstruct_unref(&l->ctb_slice_lists_pool);
}

// Switches a layer to another SPS, or to none when sps is null. The old arrays, SPS and VPS go
// first, so after a failure the layer has no SPS and no arrays instead of a mix of two formats.
// The caller needs its own reference to sps, because the layer's reference is dropped before the
// new one is taken.
int kr_hevc_activate_sps(KRHEVCContext *s, KRHEVCLayerContext *l, const KRHEVCSPS *sps)
{
    kr_hevc_free_layer_arrays(l);
    nx_refstruct_unref(&l->sps);
    nx_refstruct_unref(&s->vps);
    if (!sps)
        return 0;

    if (alloc_layer_arrays(l, sps) < 0) {
        kr_hevc_free_layer_arrays(l);
        return NXERROR(ENOMEM);
    }
    // These tables belong to the decoder context, not the layer, and are chosen by the luma bit
    // depth. The latest activation therefore sets them for the layers together.
    kr_hevc_pred_init(&s->hpc, sps->bit_depth_luma);
    kr_hevc_dsp_setup(&s->hevcdsp, sps->bit_depth_luma);
    kr_videodsp_setup(&s->vdsp, sps->bit_depth_luma);

    // References are taken last, once nothing can fail. A non-null l->sps thus means that the
    // arrays match it, which kr_hevc_update_thread_context relies on when it skips activation for
    // an unchanged pointer.
    l->sps = static_cast<const KRHEVCSPS *>(nx_refstruct_ref_c(sps));
    s->vps = static_cast<const KRHEVCVPS *>(nx_refstruct_ref_c(sps->vps));
    return 0;
}

// Rebuilds the exported view lists from the VPS and, if present, the reference display SEI. The
// old lists are dropped first and the counts are set at the very end, so an allocation failure
// leaves counts of zero.
int kr_hevc_export_view_info(KRHEVCContext *s, const KRHEVCVPS *vps)
{
    nx_freep_t(&s->view_ids_available);
    nx_freep_t(&s->view_pos_available);
    s->view_ids_available_count = 0;
    s->view_pos_available_count = 0;
    // A single layer with view id 0 is an ordinary stream, for which nothing is exported. A single
    // layer with another id still gets a list.
    if (!vps || (vps->num_layers <= 1 && vps->view_id_val[0] == 0))
        return 0;

    const int layers = vps->num_layers < KR_HEVC_MAX_LAYERS ? vps->num_layers : KR_HEVC_MAX_LAYERS;
    s->view_ids_available = static_cast<unsigned *>(nx_calloc((size_t)layers, sizeof(unsigned)));
    if (!s->view_ids_available)
        return NXERROR(ENOMEM);
    const KRHEVCSEITDRDI &t = s->sei.ref_displays;
    if (t.present) {
        s->view_pos_available =
            static_cast<unsigned *>(nx_calloc((size_t)layers, sizeof(unsigned)));
        if (!s->view_pos_available)
            return NXERROR(ENOMEM);
    }
    for (int i = 0; i < layers; i++) {
        s->view_ids_available[i] = vps->view_id_val[i];
        if (s->view_pos_available) {
            const unsigned id = vps->view_id_val[i];
            // Positions come from the first reference display alone. With left id 0 and right id
            // 1, views 0, 1 and 2 become left, right and unspecified. The left id is tested first,
            // so it wins if both ids are equal.
            s->view_pos_available[i] = id == t.left_view_id[0]    ? NX_STEREO3D_VIEW_LEFT
                                       : id != t.right_view_id[0] ? NX_STEREO3D_VIEW_UNSPEC
                                                                  : NX_STEREO3D_VIEW_RIGHT;
        }
    }
    s->view_ids_available_count = (unsigned)layers;
    s->view_pos_available_count = s->view_pos_available ? (unsigned)layers : 0;
    return 0;
}

// Returns 0 while no VPS is active. Otherwise it takes exactly two layers, a nonzero NAL layer id
// for the second one and the scalability bit tested here to report alpha.
int kr_hevc_stream_has_alpha(KRHEVCContext *s)
{
    const KRHEVCVPS *vps = s->vps;
    const int alpha = vps && vps->num_layers == 2 && vps->layer_id_in_nuh[1] != 0 &&
                      (vps->scalability_mask >> 3 & 1);
    nx_log(s->avctx, NX_LOG_DEBUG, "Multi layer video, %s alpha video\n", alpha ? "is" : "not");
    return alpha;
}

// Relies on private data that starts zeroed. The error paths return without undoing earlier steps,
// so what was allocated remains in the context for kr_hevc_close_decoder to release.
int kr_hevc_init_decoder(NXCodecContext *avctx)
{
    KRHEVCContext *s = hevc_ctx(avctx);
    s->avctx = avctx;

    s->wpp_snapshot = static_cast<KRHEVCEntropySnapshot *>(nx_mallocz(sizeof(KRHEVCEntropySnapshot)));
    s->thread_ctx = static_cast<KRHEVCLocalContext *>(nx_mallocz(sizeof(KRHEVCLocalContext)));
    if (!s->wpp_snapshot || !s->thread_ctx)
        return NXERROR(ENOMEM);
    // The local context borrows the snapshot and the decoder pointer; the snapshot is owned and
    // freed through s.
    s->thread_ctx->wpp_snapshot = s->wpp_snapshot;
    s->thread_ctx->log_context = avctx;
    s->thread_ctx->decoder = s;
    s->nb_thread_ctx = 1;

    s->output_queue = nx_container_fifo_alloc_frame(0);
    if (!s->output_queue)
        return NXERROR(ENOMEM);
    for (KRHEVCLayerContext &l : s->layers)
        for (KRHEVCFrame &f : l.dpb) {
            // Each slot gets an empty frame up front and keeps it until close. Code that later
            // attaches film grain output, such as kr_hevc_update_thread_context, can then
            // reference into it without allocating.
            f.grain_frame = nx_frame_alloc();
            if (!f.grain_frame)
                return NXERROR(ENOMEM);
        }
    s->md5_ctx = nx_md5_alloc();
    if (!s->md5_ctx)
        return NXERROR(ENOMEM);

    s->dovi_ctx.logctx = avctx;
    kr_hevc_reset_sei(&s->sei);
    // Flush sets the same flag, so the first packet after opening and the first one after a flush
    // start from the same state.
    s->eos_in_packet = 1;
    s->sei.picture_struct = 0;

    // Frame thread copies stop here: parameter sets, SEI and the rest of the stream state reach
    // them through kr_hevc_update_thread_context, so parsing the extradata again would be wasted
    // work.
    if (avctx->internal->is_worker_copy)
        return 0;

    if (avctx->extradata_size > 0 && avctx->extradata) {
        int ret = kr_hevc_decode_extradata(avctx->extradata, avctx->extradata_size, &s->ps,
                                           &s->sei, &s->is_nalff, &s->nal_length_size,
                                           avctx->err_detect, s->apply_defdispwin, avctx);
        if (ret < 0)
            return ret;
        for (const KRHEVCSPS *sps : s->ps.sps_list) {
            if (!sps)
                continue;
            // The first SPS present in the list describes the stream until a picture activates
            // one; the break below ignores the others. Empty slots are skipped because the list is
            // indexed by id and may have gaps.
            kr_hevc_export_sps_params(avctx, sps);
            ret = kr_hevc_export_view_info(s, sps->vps);
            if (ret < 0)
                return ret;
            break;
        }
    }
    // Has to follow the extradata, whose SEI messages may already announce captions, film grain or
    // a transfer function.
    export_stream_properties(s);

    if (s->sei.ref_displays.present) {
        const int ret = export_ref_displays(s);
        if (ret < 0)
            return ret;
    }
    int ret = kr_h2645_sei_to_context(avctx, &s->sei.common);
    if (ret < 0)
        return ret;

    // Dolby Vision configuration from the container is optional; without it the record in dovi_ctx
    // stays as it was.
    if (const NXPacketSideData *sd = nx_side_data_array_get(
            avctx->coded_side_data, avctx->nb_coded_side_data, NX_PKT_DATA_DOVI_CONF))
        kr_hevc_copy_dovi_config(s, sd->data, sd->size);
    return 0;
}

// Releases what init, activation and decoding left in the context. Counts go back to zero along
// with their arrays, so no loop can run over freed memory afterwards.
int kr_hevc_close_decoder(NXCodecContext *avctx)
{
    KRHEVCContext *s = hevc_ctx(avctx);
    for (KRHEVCLayerContext &l : s->layers) {
        // Drops the layer's pool references while DPB frames may still hold entries from those
        // pools. This order depends on the pools being reference counted and living until their
        // last entry is returned.
        kr_hevc_free_layer_arrays(&l);
        nx_refstruct_unref(&l.sps);
    }
    nx_refstruct_unref(&s->vps);
    nx_refstruct_unref(&s->pps);
    kr_dovi_ctx_unref(&s->dovi_ctx);
    nx_buffer_unref(&s->dovi_rpu);
    nx_freep_t(&s->md5_ctx);
    nx_container_fifo_free(&s->output_queue);
    for (KRHEVCLayerContext &l : s->layers)
        for (KRHEVCFrame &f : l.dpb) {
            // The mask ~0 clears every reason for keeping the frame, so its buffers go whether it
            // was waiting for output or used as a reference. The grain frame itself is freed
            // separately, since a release keeps it for reuse.
            kr_hevc_dpb_release(&f, ~0);
            nx_frame_free(&f.grain_frame);
        }
    kr_hevc_ps_uninit(&s->ps);
    // The progress objects need their own destroy call before the array that holds them is freed,
    // and nb_row_progress tells how many there are.
    for (int i = 0; i < s->nb_row_progress; i++)
        kr_threadprogress_destroy(&s->row_progress[i]);
    nx_freep_t(&s->row_progress);
    nx_freep_t(&s->row_end);
    s->nb_row_progress = 0;
    kr_hevc_slice_header_free(&s->sh);
    nx_freep_t(&s->thread_ctx);
    s->nb_thread_ctx = 0;
    nx_freep_t(&s->wpp_snapshot);
    kr_h2645_packet_uninit(&s->pkt);
    kr_hevc_reset_sei(&s->sei);
    return 0;
}

// Prepares for decoding from a new position, for example after a seek. Parameter sets, active SPS
// and layer arrays survive, so a stream that does not repeat its headers can go on.
void kr_hevc_flush_decoder(NXCodecContext *avctx)
{
    KRHEVCContext *s = hevc_ctx(avctx);
    kr_hevc_dpb_release_all(s);
    kr_hevc_reset_sei(&s->sei);
    kr_dovi_ctx_flush(&s->dovi_ctx);
    nx_buffer_unref(&s->dovi_rpu);
    s->eos_in_packet = 1;
}

// Makes dst continue where src stands in decoding order. Frames, parameter sets and SEI buffers
// are shared by reference, plain values are copied, and the layer arrays are not shared: dst keeps
// its own set. A failure returns at once and leaves dst partly updated.
int kr_hevc_update_thread_context(NXCodecContext *dst, const NXCodecContext *src)
{
    KRHEVCContext *s = hevc_ctx(dst);
    const auto *s0 = static_cast<const KRHEVCContext *>(src->priv_data);
    if (s == s0)
        return 0;

    for (int li = 0; li < KR_HEVC_MAX_LAYERS; li++) {
        KRHEVCLayerContext *l = &s->layers[li];
        const KRHEVCLayerContext *l0 = &s0->layers[li];
        for (int i = 0; i < KR_HEVC_DPB_SIZE; i++) {
            KRHEVCFrame *f = &l->dpb[i];
            const KRHEVCFrame *f0 = &l0->dpb[i];
            // The slot is emptied before the source slot is looked at, so a frame that src has
            // already dropped disappears here too. Slots keep their index.
            kr_hevc_dpb_release(f, ~0);
            if (!f0->tf.f)
                continue;
            kr_progress_frame_ref(&f->tf, &f0->tf);
            // The grain frame holds a picture just while grain_pending is set. The flag is set
            // here after the reference succeeded, so it cannot announce an empty frame.
            if (f0->grain_pending) {
                const int ret = nx_frame_ref(f->grain_frame, f0->grain_frame);
                if (ret < 0) {
                    kr_hevc_dpb_release(f, ~0);
                    return ret;
                }
                f->grain_pending = 1;
            }
            // The frame brings its own references to the PPS, motion field and slice lists. They
            // stay valid when the activation below replaces this layer's pools, so pictures from
            // before a format change can still be used.
            f->pps = static_cast<const KRHEVCPPS *>(nx_refstruct_ref_c(f0->pps));
            f->motion_field = static_cast<KRHEVCBlockMotion *>(nx_refstruct_ref(f0->motion_field));
            f->ctb_slice_lists =
                static_cast<KRHEVCSliceRefLists **>(nx_refstruct_ref(f0->ctb_slice_lists));
            f->rpl = static_cast<KRHEVCSliceRefLists *>(nx_refstruct_ref(f0->rpl));
            f->nb_slice_lists = f0->nb_slice_lists;
            f->poc = f0->poc;
            f->ctb_count = f0->ctb_count;
            f->flags = f0->flags;
            f->base_entry = f0->base_entry;
            // Hardware state is not carried over to the copy.
            f->hwaccel_priv = nullptr;
        }
        // Comparing pointers is enough since contexts share SPS objects by reference. An unchanged
        // SPS keeps the arrays and avoids reallocating them for each picture; a null source SPS
        // empties the layer.
        if (l->sps != l0->sps) {
            const int ret = kr_hevc_activate_sps(s, l, l0->sps);
            if (ret < 0)
                return ret;
        }
    }

    for (size_t i = 0; i < std::size(s->ps.vps_list); i++)
        nx_refstruct_replace(&s->ps.vps_list[i], s0->ps.vps_list[i]);
    for (size_t i = 0; i < std::size(s->ps.sps_list); i++)
        nx_refstruct_replace(&s->ps.sps_list[i], s0->ps.sps_list[i]);
    for (size_t i = 0; i < std::size(s->ps.pps_list); i++)
        nx_refstruct_replace(&s->ps.pps_list[i], s0->ps.pps_list[i]);
    // The active PPS is not taken over, so it stays null until one is selected for the next
    // picture. The frames copied above hold their own PPS references.
    nx_refstruct_unref(&s->pps);

    // Sequence state that must follow decoding order. New fields of this kind have to be added
    // here, or a thread goes on with the value from its own previous picture.
    s->poc_tid0 = s0->poc_tid0;
    s->eos_in_packet = s0->eos_in_packet;
    s->no_rasl_output_flag = s0->no_rasl_output_flag;
    s->is_nalff = s0->is_nalff;
    s->nal_length_size = s0->nal_length_size;
    s->decode_layer_mask = s0->decode_layer_mask;
    s->output_layer_mask = s0->output_layer_mask;
    s->film_grain_warning_shown = s0->film_grain_warning_shown;

    // The list is copied in full, as each context owns and frees its own. The count is zero while
    // the pointer is null, so a failed allocation leaves a consistent empty list.
    if (!view_ids_equal(s, s0)) {
        nx_freep_t(&s->view_ids);
        s->view_ids_count = 0;
        if (s0->view_ids_count) {
            s->view_ids = static_cast<int *>(nx_malloc_array(s0->view_ids_count, sizeof(int)));
            if (!s->view_ids)
                return NXERROR(ENOMEM);
            std::memcpy(s->view_ids, s0->view_ids, s0->view_ids_count * sizeof(int));
            s->view_ids_count = s0->view_ids_count;
        }
    }

    // These SEI parts hold buffer references, whose replacement can fail and is checked. The ones
    // assigned further down are plain structs that a simple copy covers.
    int ret = kr_h2645_sei_ctx_replace(&s->sei.common, &s0->sei.common);
    if (ret < 0)
        return ret;
    ret = nx_buffer_replace(&s->sei.common.hdr_plus, s0->sei.common.hdr_plus);
    if (ret < 0)
        return ret;
    ret = nx_buffer_replace(&s->dovi_rpu, s0->dovi_rpu);
    if (ret < 0)
        return ret;
    ret = nx_buffer_replace(&s->sei.common.hdr_vivid, s0->sei.common.hdr_vivid);
    if (ret < 0)
        return ret;
    kr_dovi_ctx_replace(&s->dovi_ctx, &s0->dovi_ctx);

    s->sei.common.frame_packing = s0->sei.common.frame_packing;
    s->sei.common.display_orientation = s0->sei.common.display_orientation;
    s->sei.common.alternative_transfer = s0->sei.common.alternative_transfer;
    s->sei.ref_displays = s0->sei.ref_displays;
    s->sei.recovery_point = s0->sei.recovery_point;
    s->recovery_poc = s0->recovery_poc;
    return 0;
}

namespace {

// Options are written straight into KRHEVCContext at these offsets. apply_defdispwin and
// strict-displaywin name the same field, so whichever is set last decides.
#define OFFSET(x) static_cast<int>(offsetof(KRHEVCContext, x))
#define PAR (NX_OPT_FLAG_DECODING_PARAM | NX_OPT_FLAG_VIDEO_PARAM)
// The decoder fills these options and the user can read but not set them.
#define PARX (PAR | NX_OPT_FLAG_EXPORT | NX_OPT_FLAG_READONLY)

// With no default string, the array options start empty: no views requested and none exported.
constexpr NXOptionArrayDef kEmptyArray = {nullptr, 0, 0, 0};

// The available-view exports hold view ids and NXStereo3DView values, so
// their range is the whole unsigned range.
const NXOption hevc_options[] = {
    {"apply_defdispwin", "Apply default display window from VUI", OFFSET(apply_defdispwin),
     NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, PAR, nullptr},
    {"strict-displaywin", "strictly apply default display window size", OFFSET(apply_defdispwin),
     NX_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, PAR, nullptr},
    {"view_ids",
     "Array of view IDs that should be decoded and output; a single -1 to decode all views",
     OFFSET(view_ids), NX_OPT_TYPE_INT | NX_OPT_TYPE_FLAG_ARRAY, {.arr = &kEmptyArray}, -1,
     INT_MAX, PAR, nullptr},
    {"view_ids_available", "Array of available view IDs is exported here",
     OFFSET(view_ids_available), NX_OPT_TYPE_UINT | NX_OPT_TYPE_FLAG_ARRAY,
     {.arr = &kEmptyArray}, 0, UINT_MAX, PARX, nullptr},
    {"view_pos_available",
     "Array of view positions for view_ids_available is exported here, as NXStereo3DView",
     OFFSET(view_pos_available), NX_OPT_TYPE_UINT | NX_OPT_TYPE_FLAG_ARRAY,
     {.arr = &kEmptyArray}, 0, UINT_MAX, PARX, "view_pos"},
    {"unspecified", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NX_STEREO3D_VIEW_UNSPEC}, 0, 0, PARX,
     "view_pos"},
    {"left", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NX_STEREO3D_VIEW_LEFT}, 0, 0, PARX,
     "view_pos"},
    {"right", nullptr, 0, NX_OPT_TYPE_CONST, {.i64 = NX_STEREO3D_VIEW_RIGHT}, 0, 0, PARX,
     "view_pos"},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef OFFSET
#undef PAR
#undef PARX

const NXClass hevc_class = {
    .class_name = "HEVC decoder",
    .item_name = nx_default_item_name,
    .option = hevc_options,
    .version = LIBNXUTIL_VERSION_INT,
};

// Holds just the terminating null entry, so no hardware acceleration is offered.
const KRCodecHWConfig *const hevc_hw_configs[] = {nullptr};

} // namespace

// Ties the functions above to the generic codec layer, which allocates priv_data_size bytes for
// the context. Decoding is driven through receive_frame, and the progress frame flag matches the
// kr_progress_frame_ref calls used to share frames between threads.
const KRCodec kr_hevc_decoder = {
    .p = {.name = "hevc",
          .long_name = "HEVC (High Efficiency Video Coding)",
          .type = NXMEDIA_TYPE_VIDEO,
          .id = NX_CODEC_ID_HEVC,
          .capabilities = NX_CODEC_CAP_DR1 | NX_CODEC_CAP_DELAY | NX_CODEC_CAP_FRAME_THREADS |
                          NX_CODEC_CAP_SLICE_THREADS,
          .priv_class = &hevc_class,
          .profiles = kr_hevc_profiles},
    .caps_internal = KR_CODEC_CAP_INIT_CLEANUP | KR_CODEC_CAP_EXPORTS_CROPPING |
                     KR_CODEC_CAP_USES_PROGRESS_FRAMES,
    .is_decoder = 1,
    .cb_type = KR_CODEC_CB_TYPE_RECEIVE_FRAME,
    .priv_data_size = sizeof(KRHEVCContext),
    .update_thread_context = kr_hevc_update_thread_context,
    .init = kr_hevc_init_decoder,
    .cb = {.receive_frame = kr_hevc_receive_frame},
    .close = kr_hevc_close_decoder,
    .flush = kr_hevc_flush_decoder,
    .hw_configs = hevc_hw_configs,
};
