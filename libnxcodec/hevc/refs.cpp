// The decoded picture buffer: picture allocation, reference picture sets
// with generated stand-ins for missing pictures, slice reference lists and
// bumping pictures to the output queue in POC order.
#include <climits>
#include <cstring>

#include "libnxcodec/decode.h"
#include "libnxcodec/progressframe.h"
#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/hevc/mvs.h"
#include "libnxcodec/thread.h"
#include "libnxutil/container_fifo.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/refstruct.h"
#include "libnxutil/video_side_data.h"

namespace {

// As a mask for kr_hevc_dpb_release this clears the whole flag byte, so the entry is freed
// whatever still held it.
constexpr int kAllFlags = ~0;

// Decides two things: whether a bad reference is tolerated (accept_unusable) and whether pictures
// before the recovery point may be output (kr_hevc_dpb_new_picture).
bool show_corrupt(const KRHEVCContext *s)
{
    return (s->avctx->flags & NX_CODEC_FLAG_OUTPUT_CORRUPT) ||
           (s->avctx->flags2 & NX_CODEC_FLAG2_SHOW_ALL);
}

// INT_MAX and INT_MIN are sentinels for no specific recovery POC. With any other value,
// kr_hevc_rps_add_ref accepts missing or damaged references without failing the picture.
bool recovery_pending(const KRHEVCContext *s)
{
    return s->recovery_poc != INT_MAX && s->recovery_poc != INT_MIN;
}

// Works on the planes that exist: one for monochrome, otherwise three. The value is half the
// sample range, so 128 for 8-bit and 1 << 9 = 512 for 10-bit video.
void fill_mid_grey(NXFrame *f, const KRHEVCSPS *sps)
{
    const int planes = sps->chroma_format_idc ? 3 : 1;
    for (int c = 0; c < planes; c++) {
        if (!f->data[c])
            continue;
        // Rounds up so that an odd size keeps its last chroma row: height 1081 with shift 1 gives
        // (1081 + 1) >> 1 = 541.
        const int h = (f->height + (1 << sps->chroma_shift_y[c]) - 1) >> sps->chroma_shift_y[c];
        const int w = (f->width + (1 << sps->chroma_shift_x[c]) - 1) >> sps->chroma_shift_x[c];
        for (int y = 0; y < h; y++) {
            uint8_t *row = f->data[c] + (ptrdiff_t)y * f->linesize[c];
            if (sps->bit_depth_luma == 8) {
                memset(row, 1 << 7, (size_t)f->linesize[c]);
            } else {
                const uint16_t v = (uint16_t)(1 << (sps->bit_depth_luma - 1));
                for (int x = 0; x < w; x++)
                    memcpy(row + 2 * x, &v, 2);
            }
        }
    }
}

// Takes a real DPB slot, so it fails when the DPB is full. The caller adds the reference mark;
// without an output flag the picture is not chosen by kr_hevc_dpb_bump.
KRHEVCFrame *generate_missing_ref(KRHEVCContext *s, KRHEVCLayerContext *l, int poc)
{
    KRHEVCFrame *frame = kr_hevc_dpb_alloc(s, l);
    if (!frame)
        return nullptr;
    fill_mid_grey(frame->tf.f, l->sps);
    frame->flags = KR_HEVC_PIC_GENERATED;
    frame->poc = poc;
    // Motion compensation elsewhere never waits on a stand-in.
    if (s->avctx->active_thread_type & NX_THREAD_FRAME)
        kr_progress_frame_report(&frame->tf, INT_MAX);
    return frame;
}

// Refuses a corrupt or generated reference unless corrupt output is shown,
// in which case the current picture inherits the mark.
int accept_unusable(KRHEVCContext *s)
{
    if (!show_corrupt(s))
        return NXERROR_INVALIDDATA;
    s->current_pic->flags |= KR_HEVC_PIC_CORRUPT;
    return 0;
}

// The view id of the layer and its stereo position (multiview streams).
int add_view_side_data(KRHEVCContext *s, NXFrame *f)
{
    const KRHEVCVPS *vps = s->vps;
    const int view_id = vps ? vps->view_id_val[s->current_layer] : 0;
    if (!vps || (vps->num_layers <= 1 && view_id == 0))
        return 0;
    NXFrameSideData *sd = nullptr;
    int ret = kr_frame_new_side_data(s->avctx, f, NX_FRAME_DATA_VIEW_ID, sizeof(int32_t), &sd);
    if (ret < 0)
        return ret;
    // A successful call may still leave sd null, so the pointer is tested separately from the
    // return code.
    if (sd)
        memcpy(sd->data, &view_id, sizeof(int32_t));
    const KRHEVCSEITDRDI &t = s->sei.ref_displays;
    if (t.present) {
        NXStereo3D *st = nx_stereo3d_create_side_data(f);
        if (!st)
            return NXERROR(ENOMEM);
        st->type = NX_STEREO3D_FRAMESEQUENCE;
        st->view = view_id == t.left_view_id[0]    ? NX_STEREO3D_VIEW_LEFT
                   : view_id == t.right_view_id[0] ? NX_STEREO3D_VIEW_RIGHT
                                                   : NX_STEREO3D_VIEW_UNSPEC;
    }
    return 0;
}

// The alpha layer decodes straight into the base picture's alpha plane.
int share_alpha_plane(KRHEVCContext *s, NXFrame *f)
{
    const KRHEVCFrame *base = s->layers[0].current_pic;
    if (!base)
        return NXERROR_BUG;
    const NXFrame *bf = base->tf.f;
    NXBufferRef *alpha = nx_frame_get_plane_buffer(bf, 3);
    if (!alpha)
        return NXERROR_BUG;
    // Looks for the buffer that backs data[0] by address range, since a plane need not start at
    // the beginning of its buffer. That reference is swapped first and only then are data[0] and
    // the stride redirected, because the search depends on the old pointer.
    for (NXBufferRef *&ref : f->buf) {
        if (!ref || f->data[0] < ref->data || f->data[0] >= ref->data + ref->size)
            continue;
        const int ret = nx_buffer_replace(&ref, alpha);
        if (ret < 0)
            return ret;
        f->data[0] = bf->data[3];
        f->linesize[0] = bf->linesize[3];
        return 0;
    }
    return NXERROR_BUG;
}

// Picture memory, side data, slice-list tables and motion field of a new
// DPB entry.
int attach_picture(KRHEVCContext *s, KRHEVCLayerContext *l, KRHEVCFrame *frame,
                   const KRHEVCSPS *sps)
{
    int ret = kr_progress_frame_alloc(s->avctx, &frame->tf);
    if (ret < 0)
        return ret;
    NXFrame *f = frame->tf.f;
    if (s->sei.common.lcevc_data) {
        NXBufferRef *ref = nx_buffer_ref(s->sei.common.lcevc_data);
        if (!ref)
            return NXERROR(ENOMEM);
        ret = kr_frame_new_side_data_from_buf(s->avctx, f, NX_FRAME_DATA_LCEVC, &ref);
        if (ret < 0)
            return ret;
    }
    const bool alpha = kr_hevc_stream_has_alpha(s);
    if (!alpha) {
        ret = add_view_side_data(s, f);
        if (ret < 0)
            return ret;
    }
    ret = thread_get_buffer(s->avctx, f, KR_GET_BUFFER_FLAG_REF);
    if (ret < 0)
        return ret;

    // Reserves one table per NAL unit in the packet, an upper bound on its slices, and at least
    // one so that rpl[0] exists. kr_hevc_build_slice_lists checks the slice number against this
    // count.
    const int nb = s->pkt.nal_count > 0 ? s->pkt.nal_count : 1;
    const int64_t ctbs = (int64_t)sps->pic_width_in_ctbs * sps->pic_height_in_ctbs;
    frame->rpl = static_cast<KRHEVCSliceRefLists *>(
        nx_refstruct_alloc_ext((size_t)nb * sizeof(KRHEVCSliceRefLists), 0, nullptr, nullptr));
    if (!frame->rpl || !l->motion_field_pool || !l->ctb_slice_lists_pool)
        return NXERROR(ENOMEM);
    frame->nb_slice_lists = nb;
    frame->motion_field = static_cast<KRHEVCBlockMotion *>(nx_refstruct_pool_get(l->motion_field_pool));
    frame->ctb_slice_lists =
        static_cast<KRHEVCSliceRefLists **>(nx_refstruct_pool_get(l->ctb_slice_lists_pool));
    if (!frame->motion_field || !frame->ctb_slice_lists)
        return NXERROR(ENOMEM);
    frame->ctb_count = (int)ctbs;
    // Points the whole map at the first table, so a CTB not yet covered by a slice still has a
    // pointer to follow.
    for (int64_t i = 0; i < ctbs; i++)
        frame->ctb_slice_lists[i] = frame->rpl;

    if (s->sei.picture_struct == 1)
        f->flags |= NX_FRAME_FLAG_INTERLACED | NX_FRAME_FLAG_TOP_FIELD_FIRST;
    else if (s->sei.picture_struct == 2)
        f->flags |= NX_FRAME_FLAG_INTERLACED;
    frame->hwaccel_priv = nullptr;
    // The picture keeps its own PPS reference because kr_hevc_get_ref_list needs the matching CTB
    // layout later, when the context may have moved on to another PPS.
    frame->pps = static_cast<const KRHEVCPPS *>(nx_refstruct_ref_c(s->pps));
    if (alpha && l != &s->layers[0])
        return share_alpha_plane(s, f);
    return 0;
}

} // namespace

// Clears the marks in mask and frees the entry once nothing but the corrupt mark is left. For
// example, output plus corrupt with the output mask leaves only corrupt, so the picture goes; a
// remaining reference mark would keep it. A mask of 0 clears nothing and just frees entries that
// are already unmarked.
void kr_hevc_dpb_release(KRHEVCFrame *frame, int mask)
{
    frame->flags &= (uint8_t)~mask;
    if (frame->flags & ~KR_HEVC_PIC_CORRUPT)
        return;
    frame->flags = 0;
    kr_progress_frame_unref(&frame->tf);
    if (frame->grain_frame)
        nx_frame_unref(frame->grain_frame);
    frame->grain_pending = 0;
    nx_refstruct_unref(&frame->pps);
    nx_refstruct_unref(&frame->rpl);
    frame->nb_slice_lists = 0;
    nx_refstruct_unref(&frame->ctb_slice_lists);
    nx_refstruct_unref(&frame->motion_field);
    frame->ref_lists = nullptr;
    frame->hwaccel_priv = nullptr;
}

// Returns an entry whose flags and POC are not set yet. The caller must set flags before the next
// release pass, since an entry with no marks would be freed there.
KRHEVCFrame *kr_hevc_dpb_alloc(KRHEVCContext *s, KRHEVCLayerContext *l)
{
    KRHEVCFrame *frame = nullptr;
    // A slot is free when its tf.f is null, not when its flags are 0.
    for (KRHEVCFrame &e : l->dpb)
        if (!e.tf.f) {
            frame = &e;
            break;
        }
    if (!frame) {
        nx_log(s->avctx, NX_LOG_ERROR, "Error allocating frame, DPB full.\n");
        return nullptr;
    }
    const KRHEVCSPS *sps = l->sps;
    const int ret = attach_picture(s, l, frame, sps);
    if (ret < 0) {
        kr_hevc_dpb_release(frame, kAllFlags);
        return nullptr;
    }
    return frame;
}

int kr_hevc_dpb_new_picture(KRHEVCContext *s, KRHEVCLayerContext *l, int poc)
{
    // References are looked up by POC, so two pictures of one layer with the same POC would be
    // ambiguous.
    for (const KRHEVCFrame &e : l->dpb)
        if (e.tf.f && e.poc == poc) {
            nx_log(s->avctx, NX_LOG_ERROR, "Duplicate POC in a sequence: %d.\n", poc);
            return NXERROR_INVALIDDATA;
        }
    KRHEVCFrame *frame = kr_hevc_dpb_alloc(s, l);
    if (!frame)
        return NXERROR(ENOMEM);
    s->current_pic = l->current_pic = frame;
    s->collocated_ref = nullptr;
    // Index of the base layer picture in the base DPB, or -1 when there is none. kr_hevc_dpb_bump
    // uses it to count the pictures of one access unit once.
    frame->base_entry = -1;
    if (l != &s->layers[0] && s->layers[0].current_pic)
        frame->base_entry = (int)(s->layers[0].current_pic - s->layers[0].dpb);
    // The short-term mark holds the picture in the DPB while it is decoded, even if it is not for
    // output.
    frame->flags = KR_HEVC_PIC_SHORT_REF;
    // With a recovery POC of 8, a non-IRAP picture at POC 5 is held back and one at POC 8 may be
    // shown. INT_MIN passes the comparison for any POC, and INT_MAX is let through explicitly.
    const bool may_output = kr_hevc_is_irap(s->nal_unit_type) || poc >= s->recovery_poc ||
                            s->recovery_poc == INT_MAX || show_corrupt(s);
    if (s->sh.pic_output_flag && may_output)
        frame->flags |= KR_HEVC_PIC_OUTPUT;
    frame->poc = poc;
    const KRHEVCWindowOffsets &win = l->sps->cropping_window;
    frame->tf.f->crop_top = win.top;
    frame->tf.f->crop_bottom = win.bottom;
    frame->tf.f->crop_left = win.left;
    frame->tf.f->crop_right = win.right;
    return 0;
}

int kr_hevc_rps_add_ref(KRHEVCContext *s, KRHEVCLayerContext *l, KRHEVCRefPicList *list, int poc,
                        int ref_flag, int use_msb)
{
    const int lsb_mask = (1 << l->sps->log2_max_poc_lsb) - 1;
    KRHEVCFrame *ref = nullptr;
    for (KRHEVCFrame &e : l->dpb) {
        if (!e.tf.f)
            continue;
        // Without the MSBs only the low POC bits are compared: with 4 LSB bits the mask is 15, and
        // a picture at POC 35 matches 3. The current picture is excluded here because its own low
        // bits could match too.
        if (use_msb ? e.poc == poc : ((e.poc & lsb_mask) == poc && e.poc != s->poc)) {
            ref = &e;
            break;
        }
    }
    // After a BLA or CRA picture start, references from before it can be legitimately absent, so
    // that case is not logged.
    if (!ref && !kr_hevc_is_bla(s->nal_unit_type) && s->nal_unit_type != KR_HEVC_NAL_CRA_NUT)
        nx_log(s->avctx, NX_LOG_ERROR, "Could not find ref with POC %d\n", poc);
    if (ref == s->current_pic || list->nb_refs >= KR_HEVC_MAX_REFS)
        return NXERROR_INVALIDDATA;
    if (!kr_hevc_is_irap(s->nal_unit_type)) {
        const bool unusable = !ref || (ref->flags & (KR_HEVC_PIC_GENERATED | KR_HEVC_PIC_CORRUPT));
        if (unusable && !recovery_pending(s)) {
            const int ret = accept_unusable(s);
            if (ret < 0)
                return ret;
        }
    }
    if (!ref) {
        ref = generate_missing_ref(s, l, poc);
        if (!ref)
            return NXERROR(ENOMEM);
    }
    // Stores the picture's own POC, which after an LSB-only match is the full value rather than
    // the one passed in.
    list->list[list->nb_refs] = ref->poc;
    list->ref[list->nb_refs] = ref;
    list->nb_refs++;
    // Short-term and long-term are exclusive, so both are cleared before the new mark is set; the
    // output and corrupt marks survive.
    ref->flags = (uint8_t)((ref->flags & ~(KR_HEVC_PIC_SHORT_REF | KR_HEVC_PIC_LONG_REF)) |
                           ref_flag);
    return 0;
}

// Rebuilds the reference sets of the current picture. Pictures of this layer that end up in no set
// lose their marks and are freed unless they still wait for output. The current picture is left
// alone and stays held by its own mark.
int kr_hevc_mark_rps(KRHEVCContext *s, KRHEVCLayerContext *l)
{
    const KRHEVCSliceHeader *sh = &s->sh;
    for (KRHEVCFrame &e : l->dpb)
        if (e.flags & KR_HEVC_PIC_GENERATED)
            kr_hevc_dpb_release(&e, kAllFlags);
    for (KRHEVCFrame &e : l->dpb)
        if (&e != s->current_pic)
            e.flags &= (uint8_t) ~(KR_HEVC_PIC_SHORT_REF | KR_HEVC_PIC_LONG_REF);
    for (KRHEVCRefPicList &list : s->rps)
        list.nb_refs = 0;

    int ret = 0;
    if (const KRHEVCStRefPicSet *rps = sh->short_term_rps) {
        for (int i = 0; i < rps->num_delta_pocs && ret >= 0; i++) {
            int list = KR_HEVC_ST_FOLL;
            // Negative deltas come first in the set. With two negative pictures, three deltas and
            // used = 0b101, entry 0 goes to the before set, entry 1 to the following set and entry
            // 2 to the after set.
            if (rps->used >> i & 1)
                list = i < rps->num_negative_pics ? KR_HEVC_ST_CURR_BEF : KR_HEVC_ST_CURR_AFT;
            // Entries the current picture does not use are added as well, since the mark is what
            // keeps them in the DPB for later pictures.
            ret = kr_hevc_rps_add_ref(s, l, &s->rps[list], s->poc + rps->delta_poc[i],
                                      KR_HEVC_PIC_SHORT_REF, 1);
        }
        const KRHEVCLongTermRefSet *lt = &sh->long_term_rps;
        for (int i = 0; i < lt->nb_refs && ret >= 0; i++)
            ret = kr_hevc_rps_add_ref(s, l, &s->rps[lt->used[i] ? KR_HEVC_LT_CURR : KR_HEVC_LT_FOLL],
                                      lt->poc[i], KR_HEVC_PIC_LONG_REF, lt->poc_msb_present[i]);
    }
    KRHEVCLayerContext *base = &s->layers[0];
    // The inter-layer reference is looked up in the base layer's DPB, not in l's, so the clearing
    // above did not touch its marks.
    if (ret >= 0 && sh->inter_layer_pred_enabled_flag && l != base && base->current_pic)
        ret = kr_hevc_rps_add_ref(s, base, &s->rps[KR_HEVC_INTER_LAYER0], base->current_pic->poc,
                                  KR_HEVC_PIC_SHORT_REF, 1);
    // Runs on failure too, so unreferenced pictures do not pile up in the DPB after a damaged
    // slice.
    for (KRHEVCFrame &e : l->dpb)
        kr_hevc_dpb_release(&e, 0);
    return ret;
}

// Fills the list table of the current slice from the sets that kr_hevc_mark_rps built, and selects
// the collocated picture. It has to follow kr_hevc_mark_rps and kr_hevc_dpb_new_picture.
int kr_hevc_build_slice_lists(KRHEVCContext *s)
{
    KRHEVCFrame *cur = s->current_pic;
    const KRHEVCSliceHeader *sh = &s->sh;
    const KRHEVCPPS *pps = s->pps;
    if (s->slice_number >= cur->nb_slice_lists)
        return NXERROR_INVALIDDATA;
    KRHEVCSliceRefLists *lists = &cur->rpl[s->slice_number];
    // Claims the CTBs from the slice's first one, in tile scan, to the end of the picture; a later
    // slice overwrites its part. With slices at 0 and 100 of 300 CTBs, 0..99 keep the first table
    // and 100..299 get the second.
    for (int i = pps->ctb_addr_rs_to_ts[sh->slice_segment_addr]; i < cur->ctb_count; i++)
        cur->ctb_slice_lists[i] = lists;
    cur->ref_lists = lists;

    // The two following sets are left out: their pictures are kept in the DPB but must not be
    // referenced by this one.
    const int curr_refs = s->rps[KR_HEVC_ST_CURR_BEF].nb_refs + s->rps[KR_HEVC_ST_CURR_AFT].nb_refs +
                          s->rps[KR_HEVC_LT_CURR].nb_refs +
                          s->rps[KR_HEVC_INTER_LAYER0].nb_refs +
                          s->rps[KR_HEVC_INTER_LAYER1].nb_refs;
    if (!curr_refs && !pps->pps_curr_pic_ref_enabled_flag) {
        nx_log(s->avctx, NX_LOG_ERROR, "Zero refs in the frame RPS.\n");
        return NXERROR_INVALIDDATA;
    }
    const int nb_lists = sh->slice_type == KR_HEVC_SLICE_B ? 2 : 1;
    for (int li = 0; li < nb_lists; li++) {
        static const int order[2][5] = {
            {KR_HEVC_ST_CURR_BEF, KR_HEVC_INTER_LAYER0, KR_HEVC_ST_CURR_AFT, KR_HEVC_LT_CURR,
             KR_HEVC_INTER_LAYER1},
            {KR_HEVC_ST_CURR_AFT, KR_HEVC_INTER_LAYER1, KR_HEVC_ST_CURR_BEF, KR_HEVC_LT_CURR,
             KR_HEVC_INTER_LAYER0},
        };
        const int n = (int)sh->nb_refs[li];
        KRHEVCRefPicList tmp{};
        // Repeats the candidates until n entries exist. With candidates A and B and n = 5, three
        // passes give A B A B A B, and the surplus entry is cut when the list is copied.
        while (tmp.nb_refs < n) {
            const int before = tmp.nb_refs;
            for (int k = 0; k < 5; k++) {
                const KRHEVCRefPicList &src = s->rps[order[li][k]];
                for (int j = 0; j < src.nb_refs && tmp.nb_refs < KR_HEVC_MAX_REFS; j++) {
                    tmp.list[tmp.nb_refs] = src.list[j];
                    tmp.ref[tmp.nb_refs] = src.ref[j];
                    // Relies on the enum order: sets numbered from KR_HEVC_LT_CURR upwards count
                    // as long-term.
                    tmp.is_long_term[tmp.nb_refs] = order[li][k] >= KR_HEVC_LT_CURR;
                    tmp.nb_refs++;
                }
            }
            if (pps->pps_curr_pic_ref_enabled_flag && tmp.nb_refs < KR_HEVC_MAX_REFS) {
                tmp.list[tmp.nb_refs] = cur->poc;
                tmp.ref[tmp.nb_refs] = cur;
                tmp.is_long_term[tmp.nb_refs] = 1;
                tmp.nb_refs++;
            }
            // Nothing could be added: the list stays short.
            if (tmp.nb_refs == before || tmp.nb_refs >= KR_HEVC_MAX_REFS)
                break;
        }
        KRHEVCRefPicList *out = &lists->refs[li];
        if (sh->rpl_modification_flag[li]) {
            for (int i = 0; i < n; i++) {
                const uint32_t idx = sh->list_entry_lx[li][i];
                // The index refers to the uncut candidate list, so it may reach entries beyond n,
                // but not beyond what was gathered.
                if (idx >= (uint32_t)tmp.nb_refs) {
                    nx_log(s->avctx, NX_LOG_ERROR, "Invalid reference index.\n");
                    return NXERROR_INVALIDDATA;
                }
                out->list[i] = tmp.list[idx];
                out->ref[i] = tmp.ref[idx];
                out->is_long_term[i] = tmp.is_long_term[idx];
            }
            out->nb_refs = n;
        } else {
            *out = tmp;
            out->nb_refs = tmp.nb_refs < n ? tmp.nb_refs : n;
            const int l0 = (int)sh->nb_refs[0];
            if (pps->pps_curr_pic_ref_enabled_flag && tmp.nb_refs > l0 && l0 > 0) {
                out->ref[l0 - 1] = cur;
                out->list[l0 - 1] = cur->poc;
                out->is_long_term[l0 - 1] = 1;
            }
        }
        // Must come after the list is final. An index outside the list leaves the collocated
        // reference as it was, which is null after kr_hevc_dpb_new_picture.
        if (sh->collocated_list == li && sh->collocated_ref_idx < (uint32_t)out->nb_refs)
            s->collocated_ref = out->ref[sh->collocated_ref_idx];
    }
    return 0;
}

// Each pass removes one picture, lowest POC first across the decoded layers, until at most
// max_output wait and the DPB is within max_dpb. Pictures are dropped instead of queued when
// discard is set or their layer is not in output_mask.
int kr_hevc_dpb_bump(KRHEVCContext *s, unsigned decode_mask, unsigned output_mask,
                     int max_output, int max_dpb, int discard)
{
    for (;;) {
        int nb_dpb[KR_HEVC_MAX_LAYERS] = {};
        int nb_output = 0;
        int min_layer = -1;
        KRHEVCFrame *chosen = nullptr;
        for (int li = 0; li < KR_HEVC_MAX_LAYERS; li++) {
            if (!(decode_mask >> li & 1))
                continue;
            KRHEVCLayerContext *l = &s->layers[li];
            for (KRHEVCFrame &e : l->dpb) {
                if (e.flags)
                    nb_dpb[li]++;
                if (!(e.flags & KR_HEVC_PIC_OUTPUT))
                    continue;
                // A picture whose base picture is also waiting is not counted, so both views of
                // one instant use up one place in the output limit. Once the base has left, the
                // other counts by itself.
                if (e.base_entry < 0 ||
                    !(s->layers[0].dpb[e.base_entry].flags & KR_HEVC_PIC_OUTPUT))
                    nb_output++;
                // The strict comparison lets the lower layer win on equal POC, so the base picture
                // leaves before its dependent one.
                if (!chosen || e.poc < chosen->poc) {
                    chosen = &e;
                    min_layer = li;
                }
            }
        }
        const bool dpb_over = nb_dpb[0] > max_dpb || nb_dpb[1] > max_dpb;
        // With max_output 2, three waiting pictures release one and the next pass stops. An
        // overfull DPB forces output only while something is waiting, as otherwise no pass could
        // free a slot.
        if (!(nb_output > max_output || (nb_output && dpb_over)))
            return 0;

        const bool output = !discard && (output_mask >> min_layer & 1);
        if (output) {
            NXFrame *f = chosen->grain_pending ? chosen->grain_frame : chosen->tf.f;
            if (chosen->flags & KR_HEVC_PIC_CORRUPT)
                f->flags |= NX_FRAME_FLAG_CORRUPT;
            f->pkt_dts = s->input_dts;
            const int ret = nx_container_fifo_write(s->output_queue, f, NX_CONTAINER_FIFO_FLAG_REF);
            // Released before the write result is checked, so a failed write does not leave the
            // picture waiting for output again.
            kr_hevc_dpb_release(chosen, KR_HEVC_PIC_OUTPUT);
            if (ret < 0)
                return ret;
        } else {
            kr_hevc_dpb_release(chosen, KR_HEVC_PIC_OUTPUT);
        }
        // Reading the POC is still valid here: the entry is a slot in the layer's array, and
        // releasing it does not reset poc.
        nx_log(s->avctx, NX_LOG_DEBUG, "%s frame with POC %d/%d.\n",
               output ? "Output" : "Discarded", min_layer, chosen->poc);
    }
}

// Ends the use of the layer's pictures as references. Those still waiting for output stay until
// kr_hevc_dpb_bump takes them; the rest are freed at once.
void kr_hevc_dpb_clear_marks(KRHEVCLayerContext *l)
{
    for (KRHEVCFrame &e : l->dpb)
        kr_hevc_dpb_release(&e, KR_HEVC_PIC_SHORT_REF | KR_HEVC_PIC_LONG_REF);
}

// Pictures still waiting for output are dropped here, so a caller that wants them must bump first.
void kr_hevc_dpb_release_all(KRHEVCContext *s)
{
    for (KRHEVCLayerContext &l : s->layers)
        for (KRHEVCFrame &e : l.dpb)
            kr_hevc_dpb_release(&e, kAllFlags);
}

// Counts from the slice header and PPS alone, without looking at the DPB. With three deltas and
// used = 0b101 the short-term part is 2.
int kr_hevc_num_pic_total_curr(const KRHEVCSliceHeader *sh, const KRHEVCPPS *pps, int layer_idx)
{
    int total = 0;
    if (const KRHEVCStRefPicSet *rps = sh->short_term_rps)
        for (int i = 0; i < rps->num_delta_pocs; i++)
            total += (int)(rps->used >> i & 1);
    for (int i = 0; i < sh->long_term_rps.nb_refs; i++)
        total += sh->long_term_rps.used[i];
    // One at most, matching the single base layer picture that kr_hevc_mark_rps adds.
    if (layer_idx && sh->inter_layer_pred_enabled_flag)
        total++;
    if (pps->pps_curr_pic_ref_enabled_flag)
        total++;
    return total;
}

// Takes a luma position and needs an entry that has not been released, since it goes through the
// frame's own PPS.
const KRHEVCSliceRefLists *kr_hevc_get_ref_list(const KRHEVCFrame *frame, int x, int y)
{
    const KRHEVCPPS *pps = frame->pps;
    const KRHEVCSPS *sps = pps->sps;
    // The raster address is converted to tile scan because the map is indexed that way. With 64x64
    // CTBs and 30 per row, (130, 70) is column 2 of row 1, so 1 * 30 + 2 = 32.
    const int ctb = (y >> sps->log2_ctb_size) * sps->pic_width_in_ctbs + (x >> sps->log2_ctb_size);
    return frame->ctb_slice_lists[pps->ctb_addr_rs_to_ts[ctb]];
}
