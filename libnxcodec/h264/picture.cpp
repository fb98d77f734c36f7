// H.264 decoded pictures: sharing and release of a picture record, the
// concealment view, allocation of the current picture and the end of a
// field or frame.
#include <climits>
#include <cstddef>
#include <cstring>

#include "libnxcodec/decode.h"
#include "libnxcodec/h264/mb.h"
#include "libnxcodec/h264/h264dec.h"
#include "libnxcodec/av1/h274.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/thread.h"
#include "libnxutil/error.h"
#include "libnxutil/film_grain_params.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/refstruct.h"
#include "libnxutil/side_data.h"

namespace {

// A slot of h->dpb counts as occupied when its frame holds a data buffer. The frame object
// outlives a release, so testing pic->f alone would not tell a free slot from a used one.
bool has_buffer(const KRH264Picture *pic) { return pic->f && pic->f->buf[0]; }

// The part of the record that a release clears: everything from the side
// arrays on (the frame objects stay with the slot).
constexpr size_t kClearFrom = offsetof(KRH264Picture, mb_qp_ref);

void replace_buf(NXBufferRef **dst, NXBufferRef *src)
{
    nx_buffer_replace(dst, src);
}

bool frame_threads(const NXCodecContext *avctx)
{
    return avctx->active_thread_type & NX_THREAD_FRAME;
}

} // namespace

void kr_h264_picture_unref(KRH264Picture *pic)
{
    // An empty slot returns at once, so the failure and flush paths can call this without checking
    // first.
    if (!has_buffer(pic))
        return;
    kr_thread_frame_unref(&pic->tf);
    if (pic->grain_frame)
        nx_frame_unref(pic->grain_frame);
    nx_buffer_unref(&pic->mb_qp_ref);
    nx_buffer_unref(&pic->mb_type_ref);
    for (int i = 0; i < 2; i++) {
        nx_buffer_unref(&pic->motion_vectors_ref[i]);
        nx_buffer_unref(&pic->ref_idx_ref[i]);
    }
    nx_buffer_unref(&pic->error_flags_ref);
    nx_refstruct_unref(&pic->pps);
    // The references above must be dropped before this wipe, since it also zeroes the pointers
    // that lead to them. Members declared ahead of mb_qp_ref are left as they are.
    std::memset(reinterpret_cast<char *>(pic) + kClearFrom, 0, sizeof(*pic) - kClearFrom);
}

// Takes over everything except the frame and the grain frame, which share_picture handles
// beforehand. Buffers gain a reference; the rest is copied by value, so a later change to one
// record does not reach the other and has to be written to both.
void kr_h264_copy_picture_fields(KRH264Picture *dst, const KRH264Picture *src)
{
    replace_buf(&dst->mb_qp_ref, src->mb_qp_ref);
    replace_buf(&dst->mb_type_ref, src->mb_type_ref);
    for (int i = 0; i < 2; i++) {
        replace_buf(&dst->motion_vectors_ref[i], src->motion_vectors_ref[i]);
        replace_buf(&dst->ref_idx_ref[i], src->ref_idx_ref[i]);
        dst->motion_vectors[i] = src->motion_vectors[i];
        dst->ref_idx[i] = src->ref_idx[i];
    }
    replace_buf(&dst->error_flags_ref, src->error_flags_ref);
    nx_refstruct_replace(&dst->pps, src->pps);

    // These are not buffer starts: alloc_picture set them some entries inside the buffers. Copying
    // them stays valid because dst now holds its own references to the same memory.
    dst->mb_qp = src->mb_qp;
    dst->mb_type = src->mb_type;
    dst->field_poc[0] = src->field_poc[0];
    dst->field_poc[1] = src->field_poc[1];
    dst->poc = src->poc;
    dst->frame_num = src->frame_num;
    dst->mmco_reset = src->mmco_reset;
    dst->memory_reset = src->memory_reset;
    dst->long_ref = src->long_ref;
    std::memcpy(dst->ref_list_poc, src->ref_list_poc, sizeof(dst->ref_list_poc));
    std::memcpy(dst->ref_list_count, src->ref_list_count, sizeof(dst->ref_list_count));
    dst->mbaff = src->mbaff;
    dst->field_picture = src->field_picture;
    dst->reference = src->reference;
    dst->recovery_flags = src->recovery_flags;
    dst->gray_filled = src->gray_filled;
    dst->gap_filler = src->gap_filler;
    dst->invalid_gap = src->invalid_gap;
    dst->sei_recovery_frame_cnt = src->sei_recovery_frame_cnt;
    dst->mb_width = src->mb_width;
    dst->mb_height = src->mb_height;
    dst->mb_stride = src->mb_stride;
    dst->needs_film_grain = src->needs_film_grain;
}

namespace {

// Makes dst share src's frame, grain frame and side arrays; a failure
// leaves dst empty.
int share_picture(KRH264Picture *dst, const KRH264Picture *src, bool replace)
{
    // The thread wrapper has to point at this slot's own frame before it is filled, since
    // kr_h264_picture_ref and kr_h264_picture_replace assert that pairing when this record later
    // serves as a source.
    dst->tf.f = dst->f;
    int ret = replace ? kr_thread_frame_replace(&dst->tf, &src->tf)
                      : kr_thread_frame_ref(&dst->tf, &src->tf);
    // The grain frame is shared only when the source will be shown with synthesised grain. On a
    // replace, the old grain reference is dropped first; on a plain ref, dst is expected to be
    // empty already.
    if (ret >= 0 && src->needs_film_grain) {
        if (replace)
            nx_frame_unref(dst->grain_frame);
        ret = nx_frame_ref(dst->grain_frame, src->grain_frame);
    }
    if (ret < 0) {
        kr_h264_picture_unref(dst);
        return ret;
    }
    kr_h264_copy_picture_fields(dst, src);
    return 0;
}

} // namespace

int kr_h264_picture_ref(KRH264Picture *dst, const KRH264Picture *src)
{
    // The target must be empty and the source occupied. Callers with a target that may be in use
    // either unref it first, as kr_h264_new_current_picture does, or go through
    // kr_h264_picture_replace.
    nx_assert0(!dst->f->buf[0]);
    nx_assert0(src->f->buf[0]);
    nx_assert0(src->tf.f == src->f);
    return share_picture(dst, src, false);
}

int kr_h264_picture_replace(KRH264Picture *dst, const KRH264Picture *src)
{
    // Replacing with an empty source is a valid request: it empties dst and reports success.
    if (!src->f || !src->f->buf[0]) {
        kr_h264_picture_unref(dst);
        return 0;
    }
    nx_assert0(src->tf.f == src->f);
    return share_picture(dst, src, true);
}

void kr_h264_fill_er_picture(KRERPictureView *view, const KRH264Picture *pic)
{
    *view = KRERPictureView{};
    // A null picture yields an all-zero view. The view only borrows pointers and holds no
    // reference, so it has to be refilled or emptied whenever the picture behind it goes away.
    if (!pic)
        return;
    view->f = pic->f;
    view->tf = &pic->tf;
    for (int i = 0; i < 2; i++) {
        view->motion_val[i] = pic->motion_vectors[i];
        view->ref_index[i] = pic->ref_idx[i];
    }
    view->mb_type = pic->mb_type;
    view->field_picture = pic->field_picture;
}

// Ends a field or frame in up to two steps. Reference marking and the POC update run in the setup
// call, or in any call without frame threading. Grain and progress wait for a call with in_setup
// 0. A marking error is kept and returned last, so the remaining steps still run.
int kr_h264_finish_field(KRH264Context *h, KRH264SliceContext *, int in_setup)
{
    NXCodecContext *avctx = h->codec_ctx;
    KRH264Picture *cur = h->cur_pic_ptr;
    // The progress index: 1 for a bottom field, 0 for a top field or a whole frame.
    const int field = h->picture_structure == KR_H264_PICT_BOTTOM_FIELD;
    int err = 0;

    h->mb_y = 0;
    if (in_setup || !frame_threads(avctx)) {
        if (!h->non_reference)
            err = kr_h264_apply_mmco(h);
        kr_h264_update_poc_state(h);
    }

    if (!in_setup && cur) {
        // Grain is laid over the whole frame, so after a first field this waits until its partner
        // is done. A failure is only logged; clearing the flag in both copies of the record makes
        // later users take the picture without grain.
        if (cur->needs_film_grain &&
            (h->picture_structure == KR_H264_PICT_FRAME || !h->first_field_pending)) {
            const NXFrameSideData *sd =
                nx_frame_get_side_data(cur->f, NX_FRAME_DATA_FILM_GRAIN_PARAMS);
            const int ret = sd ? kr_h274_add_film_grain(
                                     cur->grain_frame, cur->f,
                                     reinterpret_cast<const NXFilmGrainParams *>(sd->data))
                               : NXERROR_INVALIDDATA;
            if (ret < 0) {
                char buf[NX_ERROR_MAX_STRING_SIZE];
                nx_strerror(ret, buf, sizeof(buf));
                nx_log(avctx, NX_LOG_WARNING, "Failed synthesizing film grain, ignoring: %s\n",
                       buf);
                cur->needs_film_grain = 0;
                h->cur_pic.needs_film_grain = 0;
            }
        }
        if (!h->non_reference)
            kr_thread_report_progress(&cur->tf, INT_MAX, field);
    }

    h->picture_slice_count = 0;
    return err;
}

namespace {

// Sizes the per-picture side arrays. For 120x68 macroblocks the stride is 121, so the qp table has
// 121 * 69 + 1 + 121 = 8471 entries. alloc_picture starts 2 * 121 + 1 = 243 entries in, which
// leaves exactly 121 * 68 = 8228 from that base on.
int create_pools(KRH264Context *h)
{
    const size_t big = (size_t)h->mb_stride * (h->mb_height + 1) + 1;
    const size_t mv_size = 16 * ((size_t)4 * h->mb_width + 1) * h->mb_height + 16;
    const size_t ref_size = 4 * (size_t)h->mb_stride * h->mb_height;
    h->qp_table_pool = nx_buffer_pool_init(big + h->mb_stride, nx_buffer_allocz);
    h->mb_type_pool = nx_buffer_pool_init(4 * (big + h->mb_stride), nx_buffer_allocz);
    h->motion_val_pool = nx_buffer_pool_init(mv_size, nx_buffer_allocz);
    h->ref_index_pool = nx_buffer_pool_init(ref_size, nx_buffer_allocz);
    // All four pools exist or none does: alloc_picture looks at qp_table_pool alone to decide
    // whether they have been created.
    if (!h->qp_table_pool || !h->mb_type_pool || !h->motion_val_pool || !h->ref_index_pool) {
        nx_buffer_pool_uninit(&h->qp_table_pool);
        nx_buffer_pool_uninit(&h->mb_type_pool);
        nx_buffer_pool_uninit(&h->motion_val_pool);
        nx_buffer_pool_uninit(&h->ref_index_pool);
        return NXERROR(ENOMEM);
    }
    return 0;
}

int alloc_picture(KRH264Context *h, KRH264Picture *pic)
{
    NXCodecContext *avctx = h->codec_ctx;
    nx_assert0(!pic->f->data[0]);

    if (h->sei.common.lcevc_data) {
        NXBufferRef *lcevc = h->sei.common.lcevc_data;
        // The payload is taken out of the SEI state before it is attached, so the next picture
        // does not receive it again.
        h->sei.common.lcevc_data = nullptr;
        const int ret = kr_frame_new_side_data_from_buf(avctx, pic->f, NX_FRAME_DATA_LCEVC, &lcevc);
        nx_buffer_unref(&lcevc);
        if (ret < 0)
            return ret;
    }

    pic->tf.f = pic->f;
    // The buffer request depends on pic->reference, which is why the caller sets that field before
    // the allocation and clears it only afterwards.
    int ret = kr_thread_frame_get_buffer(avctx, &pic->tf, pic->reference ? KR_GET_BUFFER_FLAG_REF : 0);
    if (ret < 0)
        goto fail;

    if (pic->needs_film_grain) {
        // Grain is written to a second frame of the same format and size, while pic->f stays
        // grain-free for prediction from it.
        pic->grain_frame->format = pic->f->format;
        pic->grain_frame->width = pic->f->width;
        pic->grain_frame->height = pic->f->height;
        ret = thread_get_buffer(avctx, pic->grain_frame, 0);
        if (ret < 0)
            goto fail;
    }

    if (h->error_flags_pool) {
        pic->error_flags_ref = nx_buffer_pool_get(h->error_flags_pool);
        if (!pic->error_flags_ref) {
            ret = NXERROR(ENOMEM);
            goto fail;
        }
        // Pool buffers are reused, so the flag word may still hold the value of an earlier
        // picture.
        std::memset(pic->error_flags_ref->data, 0, sizeof(int));
    }

    if (!h->qp_table_pool) {
        ret = create_pools(h);
        if (ret < 0)
            goto fail;
    }

    pic->mb_qp_ref = nx_buffer_pool_get(h->qp_table_pool);
    pic->mb_type_ref = nx_buffer_pool_get(h->mb_type_pool);
    if (!pic->mb_qp_ref || !pic->mb_type_ref) {
        ret = NXERROR(ENOMEM);
        goto fail;
    }
    // The base skips two rows and one entry, so lookups above and to the left of the first
    // macroblock stay inside the buffer. create_pools includes this margin in its sizes.
    pic->mb_type = reinterpret_cast<uint32_t *>(pic->mb_type_ref->data) + 2 * h->mb_stride + 1;
    pic->mb_qp = reinterpret_cast<int8_t *>(pic->mb_qp_ref->data) + 2 * h->mb_stride + 1;
    for (int i = 0; i < 2; i++) {
        pic->motion_vectors_ref[i] = nx_buffer_pool_get(h->motion_val_pool);
        pic->ref_idx_ref[i] = nx_buffer_pool_get(h->ref_index_pool);
        if (!pic->motion_vectors_ref[i] || !pic->ref_idx_ref[i]) {
            ret = NXERROR(ENOMEM);
            goto fail;
        }
        // Four vectors of 4 bytes each are skipped, matching the 16 extra bytes at the end of the
        // size formula in create_pools.
        pic->motion_vectors[i] =
            reinterpret_cast<int16_t(*)[2]>(pic->motion_vectors_ref[i]->data) + 4;
        pic->ref_idx[i] = reinterpret_cast<int8_t *>(pic->ref_idx_ref[i]->data);
    }

    // The picture keeps its own reference to the PPS, so the parameters outlive a later change of
    // the active set.
    nx_refstruct_replace(&pic->pps, h->ps.active_pps);
    pic->mb_width = h->mb_width;
    pic->mb_height = h->mb_height;
    pic->mb_stride = h->mb_stride;
    return 0;

fail:
    kr_h264_picture_unref(pic);
    return ret < 0 ? ret : NXERROR(ENOMEM);
}

} // namespace

int kr_h264_new_current_picture(KRH264Context *h)
{
    NXCodecContext *avctx = h->codec_ctx;

    // Other frame threads may already be running on the state that a new frame would change, so a
    // frame can start only while this thread is still in setup.
    if (!kr_thread_can_start_frame(avctx)) {
        nx_log(avctx, NX_LOG_ERROR, "Attempt to start a frame outside SETUP state\n");
        return NXERROR_BUG;
    }

    // Any non-zero value in reference keeps a slot alive. Releasing the others first is what frees
    // room for the search below, and the old current picture may be among them, hence the cleared
    // pointer.
    for (KRH264Picture &p : h->dpb)
        if (has_buffer(&p) && !p.reference)
            kr_h264_picture_unref(&p);
    h->cur_pic_ptr = nullptr;

    KRH264Picture *pic = nullptr;
    for (KRH264Picture &p : h->dpb) {
        if (!has_buffer(&p)) {
            pic = &p;
            break;
        }
    }
    if (!pic) {
        nx_log(avctx, NX_LOG_ERROR, "no frame buffer available\n");
        return NXERROR_INVALIDDATA;
    }

    // This value is temporary: it tells alloc_picture whether to request a reference buffer and is
    // set back to 0 before returning.
    pic->reference = h->non_reference ? 0 : h->picture_structure;
    pic->field_picture = h->picture_structure != KR_H264_PICT_FRAME;
    pic->frame_num = h->poc.frame_num;
    pic->f->flags &= ~NX_FRAME_FLAG_KEY;
    pic->memory_reset = 0;
    pic->mmco_reset = 0;
    pic->recovery_flags = 0;
    pic->gap_filler = 0;
    pic->invalid_gap = 0;
    pic->sei_recovery_frame_cnt = h->sei.recovery_frame_cnt;
    pic->f->pict_type = h->slice_ctx[0].slice_type;
    pic->f->crop_left = h->crop_left;
    pic->f->crop_right = h->crop_right;
    pic->f->crop_top = h->crop_top;
    pic->f->crop_bottom = h->crop_bottom;
    // Grain is synthesised here only if the stream sends it and the caller has not asked to
    // receive the parameters as side data instead.
    pic->needs_film_grain = h->sei.common.film_grain && h->sei.common.film_grain->present &&
                            !(avctx->export_side_data & NX_CODEC_EXPORT_DATA_FILM_GRAIN);

    int ret = alloc_picture(h, pic);
    if (ret < 0)
        return ret;

    h->cur_pic_ptr = pic;
    // h->cur_pic is a second record on the same buffers. It must be emptied first, because
    // kr_h264_picture_ref asserts an empty target, and the concealment view is emptied with it.
    kr_h264_picture_unref(&h->cur_pic);
    kr_h264_fill_er_picture(&h->er.cur_pic, nullptr);
    ret = kr_h264_picture_ref(&h->cur_pic, pic);
    if (ret < 0)
        return ret;

    for (int i = 0; i < h->slice_ctx_count; i++) {
        h->slice_ctx[i].linesize = pic->f->linesize[0];
        h->slice_ctx[i].uvlinesize = pic->f->linesize[1];
    }

    if (h->enable_er) {
        kr_er_frame_start(&h->er);
        kr_h264_fill_er_picture(&h->er.last_pic, nullptr);
        kr_h264_fill_er_picture(&h->er.next_pic, nullptr);
    }

    // Block offsets inside a macroblock, frame rows then field rows.
    const int64_t ls = pic->f->linesize[0];
    const int64_t uvls = pic->f->linesize[1];
    for (int i = 0; i < 16; i++) {
        // Block 6 has bit 2 set and bit 0 clear, so x is 2, and bit 1 set with bit 3 clear, so y
        // is 1. At 8 bits its offset is 8 + 4 * ls in a frame and 8 + 8 * ls in a field, whose
        // rows lie two lines apart.
        const int x = 2 * (i & 4 ? 1 : 0) + (i & 1); // luma4x4BlkIdx -> column
        const int y = 2 * (i & 8 ? 1 : 0) + ((i >> 1) & 1);
        const int xo = (4 * x) << h->pixel_shift;
        h->block_offset[i] = (int)(xo + 4 * y * ls);
        h->block_offset[48 + i] = (int)(xo + 8 * y * ls);
    }
    for (int i = 0; i < 16; i++) {
        const int x = 2 * (i & 4 ? 1 : 0) + (i & 1);
        const int y = 2 * (i & 8 ? 1 : 0) + ((i >> 1) & 1);
        const int xo = (4 * x) << h->pixel_shift;
        // The two chroma planes share one set of offsets, since each is addressed from its own
        // plane start with the same line size.
        h->block_offset[16 + i] = h->block_offset[32 + i] = (int)(xo + 4 * y * uvls);
        h->block_offset[48 + 16 + i] = h->block_offset[48 + 32 + i] = (int)(xo + 8 * y * uvls);
    }

    pic->reference = 0;
    h->cur_pic.reference = 0;
    // INT_MAX marks a field whose POC is not known yet. kr_h264_start_picture computes the real
    // values after this function returns and mirrors them into h->cur_pic.
    pic->field_poc[0] = pic->field_poc[1] = INT_MAX;
    h->cur_pic.field_poc[0] = h->cur_pic.field_poc[1] = INT_MAX;
    h->picture_to_output = nullptr;
    h->deferred_deblocking = 0;
    h->mbaff_frame = h->ps.active_sps->mb_adaptive_frame_field_flag &&
                     h->picture_structure == KR_H264_PICT_FRAME;
    // A negative build means that no such SEI was seen, so the number learned earlier stays in
    // force.
    if (h->sei.common.x264_build >= 0)
        h->x264_build = h->sei.common.x264_build;
    return 0;
}
