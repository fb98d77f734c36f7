// H.264 frame threads: a worker's decoder context continues from the state
// the previous worker left after its setup.
#include <cstring>

#include "libnxcodec/h264/h264dec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/refstruct.h"

namespace {

// A pointer into the source's picture slots becomes the same slot of the
// destination; anything else becomes none.
KRH264Picture *rebase(KRH264Picture *pic, KRH264Context *dst, const KRH264Context *src)
{
    if (!pic)
        return nullptr;
    const KRH264Picture *base = src->dpb;
    if (pic < base || pic >= base + KR_H264_MAX_PICTURE_COUNT)
        return nullptr;
    // The subtraction counts slots, not bytes, so a source pointer to dpb[3] gives index 3 and the
    // result is the destination's own dpb[3]. Keeping the source's address instead would tie this
    // context to a picture array that another thread owns.
    return &dst->dpb[pic - base];
}

// N is deduced from both arrays, so lists of different lengths do not compile. Null entries stay
// null.
template <size_t N>
void rebase_all(KRH264Picture *(&to)[N], KRH264Picture *const (&from)[N], KRH264Context *dst,
                const KRH264Context *src)
{
    for (size_t i = 0; i < N; i++)
        to[i] = rebase(from[i], dst, src);
}

} // namespace

// Works in a fixed order: compare formats, take over parameter sets, rebuild if needed, copy
// picture slots, rebase pointers into them, then apply reference marking. Returns 0 or a negative
// error; an early error return leaves the destination partly updated.
int kr_h264_copy_thread_context(NXCodecContext *dst_ctx, const NXCodecContext *src_ctx)
{
    auto *h = static_cast<KRH264Context *>(dst_ctx->priv_data);
    const auto *h1 = static_cast<const KRH264Context *>(src_ctx->priv_data);
    if (h == h1)
        return 0;

    int need_rebuild = 0;
    if (!h->context_ready) {
        need_rebuild = 1;
    } else {
        // The comparison below dereferences the source's active SPS, so a source without one is
        // rejected first.
        if (!h1->ps.active_sps)
            return NXERROR_INVALIDDATA;
        // This must run before the parameter sets are replaced further down; after that both
        // contexts share one active SPS and a change would go unseen. For example, going from 8 to
        // 10 bits at an unchanged size is caught only by the bit depth test.
        need_rebuild = h->width != h1->width || h->height != h1->height ||
                       h->mb_width != h1->mb_width || h->mb_height != h1->mb_height ||
                       !h->ps.active_sps ||
                       h->ps.active_sps->bit_depth_luma != h1->ps.active_sps->bit_depth_luma ||
                       h->ps.active_sps->chroma_format_idc !=
                           h1->ps.active_sps->chroma_format_idc ||
                       h->ps.active_sps->vui.matrix_coeffs != h1->ps.active_sps->vui.matrix_coeffs;
    }

    // The empty-NAL warning is once per stream, not once per thread.
    h->pkt.empty_nal_warned |= h1->pkt.empty_nal_warned;
    std::memcpy(h->block_offset, h1->block_offset, sizeof(h->block_offset));
    for (int i = 0; i < KR_H264_MAX_SPS_COUNT; i++)
        nx_refstruct_replace(&h->ps.sps_slots[i], h1->ps.sps_slots[i]);
    for (int i = 0; i < KR_H264_MAX_PPS_COUNT; i++)
        nx_refstruct_replace(&h->ps.pps_slots[i], h1->ps.pps_slots[i]);
    nx_refstruct_replace(&h->ps.active_pps, h1->ps.active_pps);
    // Unlike the PPS above, this is a plain pointer copy that takes no reference here.
    h->ps.active_sps = h1->ps.active_sps;

    if (need_rebuild) {
        h->width = h1->width;
        h->height = h1->height;
        h->mb_height = h1->mb_height;
        h->mb_width = h1->mb_width;
        h->mb_stride = h1->mb_stride;
        h->mb_num = h1->mb_num;
        h->mv_stride = h1->mv_stride;
        h->x264_build = h1->x264_build;
        // The init receives only h, so the new geometry has to be in place first. If neither
        // context is ready, the sizes are carried over and no init runs.
        if (h->context_ready || h1->context_ready) {
            const int ret = h264_slice_header_init(h);
            if (ret < 0) {
                nx_log(dst_ctx, NX_LOG_ERROR, "h264_slice_header_init() failed");
                return ret;
            }
        }
        // Repeated after the init so that the source's offsets are the ones that remain.
        std::memcpy(h->block_offset, h1->block_offset, sizeof(h->block_offset));
    }

    h->requested_width = h1->requested_width;
    h->requested_height = h1->requested_height;
    h->first_field_pending = h1->first_field_pending;
    h->mbaff_frame = h1->mbaff_frame;
    h->picture_structure = h1->picture_structure;
    h->non_reference = h1->non_reference;

    // Slot i always receives slot i, which is what makes the index arithmetic in rebase valid.
    for (int i = 0; i < KR_H264_MAX_PICTURE_COUNT; i++) {
        const int ret = kr_h264_picture_replace(&h->dpb[i], &h1->dpb[i]);
        if (ret < 0)
            return ret;
    }
    h->cur_pic_ptr = rebase(h1->cur_pic_ptr, h, h1);
    int ret = kr_h264_picture_replace(&h->cur_pic, &h1->cur_pic);
    if (ret < 0)
        return ret;

    h->enable_er = h1->enable_er;
    h->workaround_flags = h1->workaround_flags;
    h->is_avc = h1->is_avc;
    h->nal_length_size = h1->nal_length_size;
    h->poc = h1->poc;
    rebase_all(h->short_refs, h1->short_refs, h, h1);
    rebase_all(h->long_refs, h1->long_refs, h, h1);
    rebase_all(h->output_queue, h1->output_queue, h, h1);
    std::memcpy(h->recent_pocs, h1->recent_pocs, sizeof(h->recent_pocs));
    h->picture_to_output = rebase(h1->picture_to_output, h, h1);
    h->last_output_poc = h1->last_output_poc;
    h->grain_seed_offset = h1->grain_seed_offset;
    std::memcpy(h->mmco, h1->mmco, sizeof(h->mmco));
    h->mmco_count = h1->mmco_count;
    h->memory_reset_pending = h1->memory_reset_pending;
    h->mmco_explicit = h1->mmco_explicit;
    h->long_ref_count = h1->long_ref_count;
    h->short_ref_count = h1->short_ref_count;
    h->recovery_state = h1->recovery_state;

    ret = kr_h2645_sei_ctx_replace(&h->sei.common, &h1->sei.common);
    if (ret < 0)
        return ret;
    h->sei.common.x264_build = h1->sei.common.x264_build;

    // Without a current picture there is nothing to mark, and the recovery target and non-gray
    // flag keep their previous values.
    if (!h->cur_pic_ptr)
        return 0;

    // The source's picture is marked here as the source marked it.
    int err = 0;
    // Marking relies on the reference lists, their counts and the mmco array copied above. An
    // error is held back until the POC state and remaining fields are updated, then returned.
    if (!h->non_reference)
        err = kr_h264_apply_mmco(h);
    kr_h264_update_poc_state(h);
    h->recovery_target_frame_num = h1->recovery_target_frame_num;
    h->has_non_gray_picture = h1->has_non_gray_picture;
    return err;
}

// Carries over only the stream framing, that is the AVC flag and the NAL length size, and always
// returns 0.
int kr_h264_copy_user_thread_fields(NXCodecContext *dst_ctx, const NXCodecContext *src_ctx)
{
    auto *h = static_cast<KRH264Context *>(dst_ctx->priv_data);
    const auto *h1 = static_cast<const KRH264Context *>(src_ctx->priv_data);
    h->is_avc = h1->is_avc;
    h->nal_length_size = h1->nal_length_size;
    return 0;
}
