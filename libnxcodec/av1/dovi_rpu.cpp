// Dolby Vision RPU context: release, flush, copy between threads, the
// profile implied by an RPU header, and export as frame side data.
#include <cstring>

#include "libnxcodec/av1/dovi_rpu.h"
#include "libnxutil/buffer.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/refstruct.h"

// Keeps the Dolby Vision state of a decoder and turns it into side data on a frame. The context
// holds references to dm, the vdr entries and ext_blocks and owns rpu_buf, while mapping and color
// are plain pointers handled here without a reference of their own. Export needs both pointers
// set; release and flush clear them together with the references, so nothing is exported until
// they are set again.
const NXDOVIColorMetadata kr_dovi_color_default = {
    .dm_metadata_id = 0,
    .scene_refresh_flag = 0,
    .ycc_to_rgb_matrix = {{9575, 8192}, {0, 8192}, {14742, 8192},
                          {9575, 8192}, {1754, 8192}, {4383, 8192},
                          {9575, 8192}, {17372, 8192}, {0, 8192}},
    .ycc_to_rgb_offset = {{1, 4}, {2, 1}, {2, 1}},
    .rgb_to_lms_matrix = {{5845, 16384}, {9702, 16384}, {837, 16384},
                          {2568, 16384}, {12256, 16384}, {1561, 16384},
                          {0, 16384}, {679, 16384}, {15705, 16384}},
    .signal_eotf = 39322,
    .signal_eotf_param0 = 15867,
    .signal_eotf_param1 = 228,
    .signal_eotf_param2 = 1383604,
    .signal_bit_depth = 14,
    .signal_color_space = 0,
    .signal_chroma_format = 0,
    .signal_full_range_flag = 1,
    .source_min_pq = 62,
    .source_max_pq = 3696,
    .source_diagonal = 42,
};

namespace {

// Compares the written form, not the value: 1/2 and 2/4 count as different.
bool rational_eq(NXRational a, NXRational b)
{
    return a.num == b.num && a.den == b.den;
}

// Leaves mapping and color as they are, so a caller must clear them afterwards, as both callers do
// with memset.
void drop_state(KRDOVIContext *s)
{
    nx_refstruct_unref(&s->dm);
    for (NXDOVIDataMapping *&v : s->vdr)
        nx_refstruct_unref(&v);
    nx_refstruct_unref(&s->ext_blocks);
}

} // namespace

// Returns 1 if all compared fields match the default exactly and 0 at the first group that
// differs. A field added to the structure needs a comparison here.
int kr_dovi_color_is_default(const NXDOVIColorMetadata *c)
{
    const NXDOVIColorMetadata &d = kr_dovi_color_default;
    if (c->dm_metadata_id != d.dm_metadata_id || c->scene_refresh_flag != d.scene_refresh_flag)
        return 0;
    for (int i = 0; i < 9; i++)
        if (!rational_eq(c->ycc_to_rgb_matrix[i], d.ycc_to_rgb_matrix[i]) ||
            !rational_eq(c->rgb_to_lms_matrix[i], d.rgb_to_lms_matrix[i]))
            return 0;
    for (int i = 0; i < 3; i++)
        if (!rational_eq(c->ycc_to_rgb_offset[i], d.ycc_to_rgb_offset[i]))
            return 0;
    return c->signal_eotf == d.signal_eotf && c->signal_eotf_param0 == d.signal_eotf_param0 &&
           c->signal_eotf_param1 == d.signal_eotf_param1 &&
           c->signal_eotf_param2 == d.signal_eotf_param2 &&
           c->signal_bit_depth == d.signal_bit_depth &&
           c->signal_color_space == d.signal_color_space &&
           c->signal_chroma_format == d.signal_chroma_format &&
           c->signal_full_range_flag == d.signal_full_range_flag &&
           c->source_min_pq == d.source_min_pq && c->source_max_pq == d.source_max_pq &&
           c->source_diagonal == d.source_diagonal;
}

// The references and the buffer must go before the memset, which would wipe the last pointers to
// them. The log context survives, so the zeroed context can still report messages.
void kr_dovi_ctx_unref(KRDOVIContext *s)
{
    drop_state(s);
    nx_freep(&s->rpu_buf);
    void *logctx = s->logctx;
    memset(static_cast<void *>(s), 0, sizeof(*s));
    s->logctx = logctx;
}

// Unlike a full release, this keeps the configuration and the RPU buffer with its size, as they do
// not depend on earlier frames.
void kr_dovi_ctx_flush(KRDOVIContext *s)
{
    drop_state(s);
    // The copy also holds stale pointers from before the memset, so just the four members below
    // may be taken back from it.
    const KRDOVIContext keep = *s;
    memset(static_cast<void *>(s), 0, sizeof(*s));
    s->logctx = keep.logctx;
    s->cfg = keep.cfg;
    s->rpu_buf = keep.rpu_buf;
    s->rpu_buf_sz = keep.rpu_buf_sz;
}

// Makes s share the state of s0. The RPU buffer is left out: each context frees its own, and a
// copied pointer would be freed twice.
void kr_dovi_ctx_replace(KRDOVIContext *s, const KRDOVIContext *s0)
{
    s->logctx = s0->logctx;
    s->cfg = s0->cfg;
    s->header = s0->header;
    s->mapping = s0->mapping;
    s->color = s0->color;
    nx_refstruct_replace(&s->dm, s0->dm);
    // The bound is inclusive, so vdr has DOVI_MAX_DM_ID + 1 slots.
    for (int i = 0; i <= DOVI_MAX_DM_ID; i++)
        nx_refstruct_replace(&s->vdr[i], s0->vdr[i]);
    nx_refstruct_replace(&s->ext_blocks, s0->ext_blocks);
}

int kr_dovi_guess_profile(const NXDOVIRpuDataHeader *hdr)
{
    switch (hdr->vdr_rpu_profile) {
    case 0:
        return hdr->bl_video_full_range_flag ? 5 : 0;
    case 1:
        // An active residual means a second layer: 12 bits give profile 7 and other depths 4. With
        // disable_residual_flag set, the same header gives 8.
        if (hdr->el_spatial_resampling_filter_flag && !hdr->disable_residual_flag)
            return hdr->vdr_bit_depth == 12 ? 7 : 4;
        return 8;
    default:
        return 0;
    }
}

// Returns the size of the new block, 0 if there is nothing to export, or a negative error. The
// output pointer is written on success alone, and the caller then owns the block.
int kr_dovi_get_metadata(KRDOVIContext *s, NXDOVIMetadata **out_metadata)
{
    if (!s->mapping || !s->color)
        return 0;
    size_t size = 0;
    NXDOVIMetadata *dovi = nx_dovi_metadata_alloc(&size);
    if (!dovi)
        return NXERROR(ENOMEM);
    *nx_dovi_get_header(dovi) = s->header;
    *nx_dovi_get_mapping(dovi) = *s->mapping;
    *nx_dovi_get_color(dovi) = *s->color;
    // Static blocks go first, so when the limit is reached the dynamic ones are the first to be
    // left out.
    if (const KRDOVIExtBlocks *ext = s->ext_blocks) {
        for (int i = 0; i < ext->num_static && dovi->num_ext_blocks < NX_DOVI_MAX_EXT_BLOCKS; i++)
            *nx_dovi_get_ext(dovi, dovi->num_ext_blocks++) = ext->dm_static[i];
        for (int i = 0; i < ext->num_dynamic && dovi->num_ext_blocks < NX_DOVI_MAX_EXT_BLOCKS;
             i++)
            *nx_dovi_get_ext(dovi, dovi->num_ext_blocks++) = ext->dm_dynamic[i];
    }
    *out_metadata = dovi;
    return static_cast<int>(size);
}

int kr_dovi_attach_frame_metadata(KRDOVIContext *s, NXFrame *frame)
{
    NXDOVIMetadata *dovi = nullptr;
    const int size = kr_dovi_get_metadata(s, &dovi);
    // Having no metadata is not an error: 0 is passed on and the frame stays unchanged.
    if (size <= 0)
        return size;
    NXBufferRef *buf = nx_buffer_create(reinterpret_cast<uint8_t *>(dovi),
                                        static_cast<size_t>(size), nullptr, nullptr, 0);
    // Without a buffer the block still belongs to this function and is freed directly. Once the
    // buffer exists it owns the block, so the later failure path drops the buffer reference
    // instead.
    if (!buf) {
        nx_free(dovi);
        return NXERROR(ENOMEM);
    }
    if (!nx_frame_new_side_data_from_buf(frame, NX_FRAME_DATA_DOVI_METADATA, buf)) {
        nx_buffer_unref(&buf);
        return NXERROR(ENOMEM);
    }
    return 0;
}
