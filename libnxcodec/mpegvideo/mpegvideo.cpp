// Common context of the video encoder core: set-up, macroblock tables,
// slice contexts, picture pool and the per-macroblock helpers.
#include "libnxcodec/mpegvideo/mpegvideo.h"

#include <cstring>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/imgutils.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/refstruct.h"

// Maps a scan position to a raster index, row * 8 + column: position 2 holds 8, which is row 1,
// column 0.
const uint8_t kr_zigzag_direct[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

const uint8_t kr_alternate_vertical_scan[64] = {
    0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49,
    41, 33, 26, 18, 3,  11, 4,  12, 19, 27, 34, 42, 50, 58, 35, 43,
    51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44, 52, 60, 37, 45,
    53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63,
};

namespace {

// Used until a client installs another table; it makes the chroma quantiser equal to the luma one.
// Its 32 entries cover the range 1 to 31 that kr_set_qscale lets through.
const uint8_t identity_qscale_table[32] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
};

void gray_fill(uint8_t *dst, ptrdiff_t line_size, int w, int h)
{
    for (int y = 0; y < h; y++, dst += line_size)
        std::memset(dst, 128, (size_t)w);
}

// obmc_scratchpad points into scratchpad_buf, so it is cleared and not freed. A linesize of 0
// makes the next kr_mpv_scratch_alloc with a real line size allocate again.
void free_scratch(KRMPVScratch *sc)
{
    nx_freep(&sc->edge_emu_buffer);
    nx_freep(&sc->scratchpad_buf);
    sc->obmc_scratchpad = nullptr;
    sc->linesize = 0;
}

void pool_unref(KRRefStructPool **pool)
{
    nx_refstruct_unref(pool);
}

// Pool callback for a new record. The opaque pointer is not an address but the init_progress
// integer packed in by kr_mpv_picture_pool_create. A failure is returned without local clean-up,
// because the pool is created with the flag that frees an entry whose init failed.
int picture_entry_init(void *opaque, void *obj)
{
    auto *pic = static_cast<KRMPVPictureRecord *>(obj);
    const int ret = kr_threadprogress_init(&pic->progress, (int)(intptr_t)opaque);
    if (ret < 0)
        return ret;
    pic->f = nx_frame_alloc();
    return pic->f ? 0 : NXERROR(ENOMEM);
}

// Strips a record of what belonged to one picture before it is reused. The frame object and the
// progress object stay, since picture_entry_init made them for the life of the entry.
void picture_entry_reset(void *, void *obj)
{
    auto *pic = static_cast<KRMPVPictureRecord *>(obj);
    nx_frame_unref(pic->f);
    // -1 lies below every row number, so nothing counts as finished. Without progress tracking the
    // value is the largest int32, which no row number exceeds.
    pic->progress.progress.store(pic->progress.init ? -1 : INT32_MAX);
    nx_refstruct_unref(&pic->hwaccel_picture_private);
    nx_refstruct_unref(&pic->mbskip_table);
    nx_refstruct_unref(&pic->qscale_table_base);
    nx_refstruct_unref(&pic->mb_type_base);
    for (int i = 0; i < 2; i++) {
        nx_refstruct_unref(&pic->motion_val_base[i]);
        nx_refstruct_unref(&pic->ref_index[i]);
        // This pointer is an offset into motion_val_base, not a reference of its own, so it must
        // go when the base goes. The same holds for qscale_table and mb_type below.
        pic->motion_val[i] = nullptr;
    }
    pic->qscale_table = nullptr;
    pic->mb_type = nullptr;
    pic->mb_width = pic->mb_height = pic->mb_stride = 0;
    pic->b_frame_score = pic->reference = pic->shared = 0;
    pic->display_picture_number = pic->coded_picture_number = 0;
}

// Undoes picture_entry_init; the table references are dropped by picture_entry_reset instead.
void picture_entry_free(void *, void *obj)
{
    auto *pic = static_cast<KRMPVPictureRecord *>(obj);
    kr_threadprogress_destroy(&pic->progress);
    nx_frame_free(&pic->f);
}

// Copies bare pointers from the record without taking references, so the view is valid as long as
// its ptr keeps the record. It has to run again whenever tables are attached to the record, and it
// leaves v->ptr to the caller.
void fill_view(KRMPVPictureView *v, KRMPVPictureRecord *pic)
{
    for (int i = 0; i < 3; i++) {
        v->data[i] = pic->f->data[i];
        v->linesize[i] = pic->f->linesize[i];
    }
    v->qscale_table = pic->qscale_table;
    v->mb_type = pic->mb_type;
    v->mbskip_table = pic->mbskip_table;
    for (int i = 0; i < 2; i++) {
        v->motion_val[i] = pic->motion_val[i];
        v->ref_index[i] = pic->ref_index[i];
    }
    v->reference = pic->reference;
}

} // namespace

// Has the signature of the half-sample functions so that kr_mpv_common_init can put it in their
// tables; the source is ignored.
void kr_mpv_gray_fill16(uint8_t *dst, const uint8_t *, ptrdiff_t line_size, int h)
{
    gray_fill(dst, line_size, 16, h);
}

void kr_mpv_gray_fill8(uint8_t *dst, const uint8_t *, ptrdiff_t line_size, int h)
{
    gray_fill(dst, line_size, 8, h);
}

// Has to run before kr_mpv_common_init: progressive_sequence decides how the rows are counted, and
// a slice_context_count of 1 keeps the clean-up loops, which start at 1, from running.
void kr_mpv_common_set_defaults(KRMPVContext *s)
{
    s->progressive_frame = 1;
    s->progressive_sequence = 1;
    s->picture_structure = KR_PICT_FRAME;
    s->slice_context_count = 1;
    s->chroma_qscale_table = identity_qscale_table;
}

// Stores the scan in the coefficient order of the IDCT. raster_end[i] is the highest permuted
// index among positions 0 to i: with an identity permutation the zigzag starts 0, 1, 8, 16, 9 and
// raster_end starts 0, 1, 8, 16, 16.
void kr_init_scantable(const uint8_t *permutation, KRScanTable *st, const uint8_t *src)
{
    st->scantable = src;
    // Starts below every index so that even a first entry of 0 is taken.
    int end = -1;
    for (int i = 0; i < 64; i++) {
        st->permutated[i] = permutation[src[i]];
        if (st->permutated[i] > end)
            end = st->permutated[i];
        st->raster_end[i] = (uint8_t)end;
    }
}

// The IDCT set-up comes first because it supplies the scan_permutation both tables are built with.
// alternate_scan is read here, so a later change to it takes effect after another call.
void kr_mpv_setup_idct_and_scans(KRMPVContext *s)
{
    kr_idctdsp_setup(&s->idsp, s->avctx);
    const uint8_t *scan = s->alternate_scan ? kr_alternate_vertical_scan : kr_zigzag_direct;
    kr_init_scantable(s->idsp.scan_permutation, &s->inter_scantable, scan);
    kr_init_scantable(s->idsp.scan_permutation, &s->intra_scantable, scan);
}

// Derives the macroblock geometry and allocates what depends on it. An error returns at once with
// the earlier allocations still attached; kr_mpv_common_init then releases them through
// kr_mpv_common_end.
int kr_mpv_alloc_frame_tables(KRMPVContext *s)
{
    NXCodecContext *avctx = s->avctx;
    int nb_slices = (avctx->active_thread_type & NX_THREAD_SLICE) ? avctx->threads : 1;
    // An explicit slice count of an encoder wins over the thread count.
    if (s->encoding && avctx->slices)
        nb_slices = avctx->slices;

    // Interlaced MPEG-2 needs an even number of rows so that each field has whole macroblock rows:
    // a height of 720 gives 751 / 32 * 2 = 46 rows here, against 735 / 16 = 45 in the other
    // branch.
    if (s->codec_id == NX_CODEC_ID_MPEG2VIDEO && !s->progressive_sequence)
        s->mb_height = (s->height + 31) / 32 * 2;
    else
        s->mb_height = (s->height + 15) / 16;

    // thread_context has KR_MAX_THREADS entries, and a slice needs at least one row. With a height
    // of 0 the row limit is skipped, as it would leave no slice.
    if (nb_slices > KR_MAX_THREADS || (nb_slices > s->mb_height && s->mb_height)) {
        const int max_slices = s->mb_height ? (s->mb_height < KR_MAX_THREADS ? s->mb_height
                                                                             : KR_MAX_THREADS)
                                            : KR_MAX_THREADS;
        nx_log(avctx, NX_LOG_WARNING, "too many threads/slices (%d), reducing to %d\n", nb_slices,
               max_slices);
        nb_slices = max_slices;
    }
    s->slice_context_count = nb_slices;

    // Rounds up to an even row count for the allocations alone; mb_height keeps the real count.
    const int rows = s->msmpeg4_version == 6 ? (s->mb_height + 1) & ~1 : s->mb_height;
    s->mb_width = (s->width + 15) / 16;
    // The spare column gives the entry left of column 0 and the one right of the last column a
    // place in the tables. A width of 1920 gives 120 macroblocks, a stride of 121 and a b8_stride
    // of 241.
    s->mb_stride = s->mb_width + 1;
    s->b8_stride = s->mb_width * 2 + 1;
    // The edges lie at whole macroblocks, so a width of 1918 still gives an edge at 1920.
    s->h_edge_pos = s->mb_width * 16;
    s->v_edge_pos = s->mb_height * 16;
    s->mb_num = s->mb_width * s->mb_height;
    s->block_wrap[0] = s->block_wrap[1] = s->block_wrap[2] = s->block_wrap[3] = s->b8_stride;
    s->block_wrap[4] = s->block_wrap[5] = s->mb_stride;

    const size_t mb_array_size = (size_t)s->mb_stride * rows;
    // Two rows and one entry more than the macroblocks need: exactly the offset 2 * mb_stride + 1
    // at which kr_mpv_picture_alloc_tables starts the quantiser and type tables.
    const size_t mv_table_size = (size_t)(rows + 2) * s->mb_stride + 1;
    // Luma has two 8x8 rows per macroblock row, chroma one; each size includes one border row for
    // the neighbours above.
    const size_t yc_size = (size_t)(2 * rows + 1) * s->b8_stride;
    const size_t c_size = (size_t)s->mb_stride * (rows + 1);

    s->mb_index2xy = static_cast<int32_t *>(nx_malloc_array((size_t)s->mb_num + 1, sizeof(int32_t)));
    if (!s->mb_index2xy)
        return NXERROR(ENOMEM);
    // Turns a dense macroblock number into a table index with stride: at a width of 120, number
    // 120 is the first of row 1 and maps to 121.
    for (int y = 0; y < s->mb_height; y++)
        for (int x = 0; x < s->mb_width; x++)
            s->mb_index2xy[x + y * s->mb_width] = x + y * s->mb_stride;
    // The extra entry lets code look up the number just past the last macroblock; it maps to the
    // spare column of the last row.
    s->mb_index2xy[s->mb_num] = (s->mb_height - 1) * s->mb_stride + s->mb_width;

    if (s->codec_id == NX_CODEC_ID_MPEG4 || (avctx->flags & NX_CODEC_FLAG_INTERLACED_ME)) {
        // One block holds four tables of mv_table_size vectors, each vector being two int16_t,
        // hence 4 * 4 = 16 bytes per entry. The offset below leaves a border row and a border
        // column in front.
        s->p_field_mv_table_base =
            static_cast<int16_t(*)[2]>(nx_calloc(mv_table_size, 16));
        if (!s->p_field_mv_table_base)
            return NXERROR(ENOMEM);
        int16_t(*tmp)[2] = s->p_field_mv_table_base + s->mb_stride + 1;
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++, tmp += mv_table_size)
                s->p_field_mv_table[i][j] = tmp;
        if (s->codec_id == NX_CODEC_ID_MPEG4) {
            // For decoding the buffers come zeroed each time. The existence of this pool also
            // tells kr_mpv_picture_alloc_tables to give pictures a skip table.
            s->buffer_pools.mbskip_table_pool =
                nx_refstruct_pool_alloc(mb_array_size + 2,
                                        s->encoding ? 0 : NX_REFSTRUCT_POOL_FLAG_ZERO_EVERY_TIME);
            if (!s->buffer_pools.mbskip_table_pool)
                return NXERROR(ENOMEM);
            if (!s->encoding) {
                s->cbp_table = static_cast<uint8_t *>(nx_mallocz(mb_array_size));
                s->pred_dir_table = static_cast<uint8_t *>(nx_mallocz(mb_array_size));
                if (!s->cbp_table || !s->pred_dir_table)
                    return NXERROR(ENOMEM);
            }
        }
    }

    if (s->msmpeg4_version > 2) {
        s->coded_block_base = static_cast<uint8_t *>(nx_mallocz(yc_size));
        if (!s->coded_block_base)
            return NXERROR(ENOMEM);
        // Skips one border row and one entry, so that index -1 and the row above the first block
        // stay inside the allocation.
        s->coded_block = s->coded_block_base + s->b8_stride + 1;
    }

    if (s->h263_pred || s->h263_aic || !s->encoding) {
        // Every encoder slice gets a predictor area of its own, while a decoder has one area for
        // the whole picture. An area is one luma part followed by two chroma parts, the layout
        // kr_init_block_index assumes.
        const int n = s->encoding ? nb_slices : 1;
        const size_t size = (size_t)n * (yc_size + 2 * c_size);
        if (s->out_format == KR_FMT_H263) {
            s->ac_val_base = static_cast<int16_t(*)[16]>(nx_calloc(size, 32));
            if (!s->ac_val_base)
                return NXERROR(ENOMEM);
            s->ac_val = s->ac_val_base + s->b8_stride + 1;
        }
        const size_t dc_entries = size + (size_t)nb_slices * (s->encoding ? 1 : 0);
        s->dc_val_base = static_cast<int16_t *>(nx_malloc_array(dc_entries, sizeof(int16_t)));
        if (!s->dc_val_base)
            return NXERROR(ENOMEM);
        // The same value that kr_mpv_reset_intra_predictors writes, so an untouched neighbour
        // predicts like a reset one.
        for (size_t i = 0; i < dc_entries; i++)
            s->dc_val_base[i] = 1024;
        s->dc_val = s->dc_val_base + s->b8_stride + 1;
    }

    s->mbintra_table = static_cast<uint8_t *>(nx_mallocz(mb_array_size + 2));
    s->mbskip_table = static_cast<uint8_t *>(nx_mallocz(mb_array_size));
    s->buffer_pools.qscale_table_pool = nx_refstruct_pool_alloc(mv_table_size, 0);
    s->buffer_pools.mb_type_pool = nx_refstruct_pool_alloc(mv_table_size * 4, 0);
    if (!s->mbintra_table || !s->mbskip_table || !s->buffer_pools.qscale_table_pool ||
        !s->buffer_pools.mb_type_pool)
        return NXERROR(ENOMEM);

    // Without these conditions both pools stay null, which kr_mpv_picture_alloc_tables takes as a
    // picture without vectors.
    if (s->out_format == KR_FMT_H263 || s->encoding ||
        (avctx->export_side_data & NX_CODEC_EXPORT_DATA_MVS)) {
        // Two rows of b8_stride vectors per macroblock row at 4 bytes each; the extra 16 bytes are
        // the four vectors skipped by motion_val.
        const size_t mv_size = 2 * sizeof(int16_t) * 2 * s->b8_stride * rows + 16;
        s->buffer_pools.motion_val_pool =
            nx_refstruct_pool_alloc(mv_size, NX_REFSTRUCT_POOL_FLAG_ZERO_EVERY_TIME);
        s->buffer_pools.ref_index_pool = nx_refstruct_pool_alloc(4 * mb_array_size, 0);
        if (!s->buffer_pools.motion_val_pool || !s->buffer_pools.ref_index_pool)
            return NXERROR(ENOMEM);
    }

    s->buffer_pools.alloc_mb_width = s->mb_width;
    s->buffer_pools.alloc_mb_height = rows;
    s->buffer_pools.alloc_mb_stride = s->mb_stride;
    return 0;
}

// Sets up a context whose size, codec and format are already filled in. A failure once table
// allocation has begun ends in kr_mpv_common_end, so the caller gets back a released context.
int kr_mpv_common_init(KRMPVContext *s)
{
    NXCodecContext *avctx = s->avctx;
    if (avctx->pix_fmt == NX_PIX_FMT_NONE) {
        nx_log(avctx, NX_LOG_ERROR, "decoding to NX_PIX_FMT_NONE is not supported.\n");
        return NXERROR(EINVAL);
    }
    // Width and height both 0 pass unchecked, which allows a set-up before the size is known; one
    // of them alone being 0 is still checked.
    if ((s->width || s->height) &&
        nx_image_check_size((unsigned)s->width, (unsigned)s->height, 0, avctx) < 0)
        return NXERROR(EINVAL);

    kr_blockdsp_setup(&s->bdsp);
    kr_hpeldsp_setup(&s->hdsp, avctx->flags);
    kr_videodsp_setup(&s->vdsp, avctx->bits_per_raw_sample);
    // Replaces motion compensation by flat grey for debugging. Index 0 holds the 16 wide functions
    // and index 1 the 8 wide ones, so each needs the fill of its width.
    if (avctx->debug & NX_DEBUG_NOMC) {
        for (int i = 0; i < 4; i++) {
            s->hdsp.put[0][i] = s->hdsp.avg[0][i] = s->hdsp.put_no_round[0][i] =
                kr_mpv_gray_fill16;
            s->hdsp.put[1][i] = s->hdsp.avg[1][i] = s->hdsp.put_no_round[1][i] =
                kr_mpv_gray_fill8;
        }
    }

    int ret = nx_pix_fmt_get_chroma_sub_sample(avctx->pix_fmt, &s->chroma_x_shift,
                                               &s->chroma_y_shift);
    if (ret)
        return ret;

    ret = kr_mpv_alloc_frame_tables(s);
    if (ret < 0) {
        kr_mpv_common_end(s);
        return ret;
    }

    // The main context is its own slice 0; the freeing loops start at 1 and so do not free it.
    s->thread_context[0] = s;
    s->context_initialized = 1;
    // An encoder leaves with no slice contexts beyond slot 0.
    if (s->encoding)
        return 0;
    ret = kr_mpv_init_duplicate_contexts(s);
    if (ret < 0)
        kr_mpv_common_end(s);
    return ret;
}

// Clones the main context slice_ctx_size bytes long, which lets a client append its own state
// after the common part. The clones borrow the table pointers of the main context and own nothing
// but their scratch.
int kr_mpv_init_duplicate_contexts(KRMPVContext *s)
{
    const int n = s->slice_context_count;
    for (int i = 1; i < n; i++) {
        auto *t = static_cast<KRMPVContext *>(nx_memdup(s, (size_t)s->slice_ctx_size));
        if (!t)
            return NXERROR(ENOMEM);
        // The copy owns no scratch of its own yet.
        t->sc = KRMPVScratch{};
        // Stored at once, so that kr_mpv_common_end can find and free it if a later copy fails.
        s->thread_context[i] = t;
        // Rounded division spreads the rows without gaps: 45 rows over 4 slices start at 0, 11, 23
        // and 34, and each slice ends where the next one starts.
        t->start_mb_y = (i * s->mb_height + n / 2) / n;
        t->end_mb_y = ((i + 1) * s->mb_height + n / 2) / n;
    }
    s->start_mb_y = 0;
    s->end_mb_y = n > 1 ? (s->mb_height + n / 2) / n : s->mb_height;
    return 0;
}

// Relies on slice_context_count being unchanged since the slices were made. Slices lose their
// scratch and themselves; the tables they point to are freed once, through the main context.
// Derived pointers are cleared along with their bases.
void kr_mpv_free_frame_tables(KRMPVContext *s)
{
    for (int i = 1; i < s->slice_context_count; i++) {
        if (!s->thread_context[i])
            continue;
        free_scratch(&s->thread_context[i]->sc);
        nx_freep(&s->thread_context[i]);
    }
    free_scratch(&s->sc);

    pool_unref(&s->buffer_pools.mbskip_table_pool);
    pool_unref(&s->buffer_pools.qscale_table_pool);
    pool_unref(&s->buffer_pools.mb_type_pool);
    pool_unref(&s->buffer_pools.motion_val_pool);
    pool_unref(&s->buffer_pools.ref_index_pool);
    s->buffer_pools.alloc_mb_width = s->buffer_pools.alloc_mb_height =
        s->buffer_pools.alloc_mb_stride = 0;

    nx_freep(&s->p_field_mv_table_base);
    for (auto &row : s->p_field_mv_table)
        row[0] = row[1] = nullptr;
    nx_freep(&s->ac_val_base);
    nx_freep(&s->dc_val_base);
    s->ac_val = nullptr;
    s->dc_val = nullptr;
    nx_freep(&s->coded_block_base);
    s->coded_block = nullptr;
    nx_freep(&s->mbintra_table);
    nx_freep(&s->mbskip_table);
    nx_freep(&s->cbp_table);
    nx_freep(&s->pred_dir_table);
    nx_freep(&s->er_table0);
    nx_freep(&s->er_table1);
    nx_freep(&s->mb_index2xy);
    // Zero means unknown to kr_mpv_check_line_sizes, so the next frame may bring a new stride.
    s->linesize = s->uvlinesize = 0;
}

void kr_mpv_common_end(KRMPVContext *s)
{
    kr_mpv_free_frame_tables(s);
    // Lowered after the tables are freed, since the loop there needs the old count to reach every
    // slice.
    if (s->slice_context_count > 1)
        s->slice_context_count = 1;
    kr_mpv_workpic_release(&s->last_pic);
    kr_mpv_workpic_release(&s->next_pic);
    kr_mpv_workpic_release(&s->cur_pic);
    s->context_initialized = 0;
    s->linesize = s->uvlinesize = 0;
}

KRRefStructPool *kr_mpv_picture_pool_create(int init_progress)
{
    return nx_refstruct_pool_alloc_ext(sizeof(KRMPVPictureRecord),
                                       NX_REFSTRUCT_POOL_FLAG_FREE_ON_INIT_ERROR,
                                       reinterpret_cast<void *>((intptr_t)init_progress),
                                       picture_entry_init, picture_entry_reset,
                                       picture_entry_free, nullptr);
}

// The view's plain pointers are wiped together with the reference, as they may dangle once the
// record goes back to its pool.
void kr_mpv_workpic_release(KRMPVPictureView *pic)
{
    nx_refstruct_unref(&pic->ptr);
    std::memset(pic, 0, sizeof(*pic));
}

// The reference is exchanged first through nx_refstruct_replace. The struct assignment alone would
// lose the old reference and copy the new pointer without counting it, so ptr is set aside and put
// back.
void kr_mpv_workpic_copy(KRMPVPictureView *dst, const KRMPVPictureView *src)
{
    nx_refstruct_replace(&dst->ptr, src->ptr);
    KRMPVPictureRecord *keep = dst->ptr;
    *dst = *src;
    dst->ptr = keep;
}

// A null source empties the view.
void kr_mpv_workpic_set(KRMPVPictureView *dst, KRMPVPictureRecord *src)
{
    nx_refstruct_replace(&dst->ptr, src);
    if (src) {
        fill_view(dst, src);
    } else {
        std::memset(dst, 0, sizeof(*dst));
    }
}

// Makes sure the scratch fits lines of this size. It grows but does not shrink, and old contents
// are lost when it grows. After a failed allocation it is empty, with linesize 0, so a later call
// tries again.
int kr_mpv_scratch_alloc(NXCodecContext *avctx, KRMPVScratch *sc, ptrdiff_t linesize)
{
    const ptrdiff_t abs_ls = linesize < 0 ? -linesize : linesize;
    // A bottom-up picture has a negative stride, hence the magnitude. A line size of 0, not yet
    // known, also returns here without allocating.
    if (abs_ls <= sc->linesize || avctx->hwaccel)
        return 0;
    if (abs_ls < 24) {
        nx_log(avctx, NX_LOG_ERROR, "Image too small, temporary buffers cannot function\n");
        return NXERROR_PATCHWELCOME;
    }
    // Adds 64 bytes and rounds up to a multiple of 32: 1000 becomes 1088.
    const size_t w = ((size_t)abs_ls + 64 + 31) & ~(size_t)31;
    if (nx_image_check_size2((unsigned)w, 280, avctx->max_pixels, NX_PIX_FMT_NONE, 0, avctx) < 0)
        return NXERROR(ENOMEM);
    free_scratch(sc);
    sc->edge_emu_buffer = static_cast<uint8_t *>(nx_mallocz(w * 280));
    sc->scratchpad_buf = static_cast<uint8_t *>(nx_mallocz(w * 128));
    if (!sc->edge_emu_buffer || !sc->scratchpad_buf) {
        free_scratch(sc);
        return NXERROR(ENOMEM);
    }
    sc->obmc_scratchpad = sc->scratchpad_buf + 16;
    // Records the requested line size, not the padded width, because that is what the test at the
    // top compares.
    sc->linesize = (int32_t)abs_ls;
    return 0;
}

// A stored size of 0 accepts whatever the frame has. The two outputs are written after every check
// has passed, so a refused frame leaves them as they were.
int kr_mpv_check_line_sizes(void *logctx, const NXFrame *f, ptrdiff_t *linesize,
                            ptrdiff_t *uvlinesize)
{
    if ((*linesize && *linesize != f->linesize[0]) ||
        (*uvlinesize && *uvlinesize != f->linesize[1])) {
        nx_log(logctx, NX_LOG_ERROR,
               "Stride change unsupported: linesize=%td/%d uvlinesize=%td/%d)\n", *linesize,
               f->linesize[0], *uvlinesize, f->linesize[1]);
        return NXERROR_PATCHWELCOME;
    }
    // One uvlinesize serves both chroma planes, so their strides must agree.
    if (nx_pix_fmt_count_planes(f->format) > 2 && f->linesize[1] != f->linesize[2]) {
        nx_log(logctx, NX_LOG_ERROR, "uv stride mismatch unsupported\n");
        return NXERROR_PATCHWELCOME;
    }
    *linesize = f->linesize[0];
    *uvlinesize = f->linesize[1];
    return 0;
}

// Needs a record in pic->ptr whose frame already has its buffers, as the line size is read from
// it. Tables obtained before a failure stay with the record and are dropped by
// picture_entry_reset.
int kr_mpv_picture_alloc_tables(NXCodecContext *avctx, KRMPVPictureView *pic,
                                KRMPVScratch *sc, KRMPVTablePools *pools, int mb_height)
{
    KRMPVPictureRecord *p = pic->ptr;
    int ret = kr_mpv_scratch_alloc(avctx, sc, p->f->linesize[0]);
    if (ret < 0)
        goto fail;
    // Preset for each jump to fail below.
    ret = NXERROR(ENOMEM);
    p->qscale_table_base = static_cast<int8_t *>(nx_refstruct_pool_get(pools->qscale_table_pool));
    p->mb_type_base = static_cast<uint32_t *>(nx_refstruct_pool_get(pools->mb_type_pool));
    if (!p->qscale_table_base || !p->mb_type_base)
        goto fail;
    if (pools->motion_val_pool) {
        if (pools->mbskip_table_pool) {
            p->mbskip_table = static_cast<uint8_t *>(nx_refstruct_pool_get(pools->mbskip_table_pool));
            if (!p->mbskip_table)
                goto fail;
        }
        for (int i = 0; i < 2; i++) {
            p->ref_index[i] = static_cast<int8_t *>(nx_refstruct_pool_get(pools->ref_index_pool));
            p->motion_val_base[i] =
                static_cast<int16_t(*)[2]>(nx_refstruct_pool_get(pools->motion_val_pool));
            if (!p->ref_index[i] || !p->motion_val_base[i])
                goto fail;
            p->motion_val[i] = p->motion_val_base[i] + 4;
        }
    }
    p->mb_width = pools->alloc_mb_width;
    // Takes the caller's row count, as the allocated one may have been rounded up to even.
    p->mb_height = mb_height;
    p->mb_stride = pools->alloc_mb_stride;
    p->qscale_table = p->qscale_table_base + 2 * p->mb_stride + 1;
    p->mb_type = p->mb_type_base + 2 * p->mb_stride + 1;
    // The view still holds the pointers from before the tables existed, so it is filled again.
    fill_view(pic, p);
    return 0;
fail:
    nx_log(avctx, NX_LOG_ERROR, "Error allocating picture accessories.\n");
    return ret;
}

int kr_mpv_sync_slice_context(KRMPVContext *dst, const KRMPVContext *src)
{
    if (dst == src)
        return 0;
    const int start = dst->start_mb_y, end = dst->end_mb_y;
    int16_t *dc_val = dst->dc_val;
    int16_t(*ac_val)[16] = dst->ac_val;
    // Without this the copy would point at the scratch of the main context, and both slices would
    // write to it and free it.
    const KRMPVScratch sc = dst->sc;
    std::memcpy(static_cast<void *>(dst), src, sizeof(*dst));
    dst->start_mb_y = start;
    dst->end_mb_y = end;
    dst->dc_val = dc_val;
    dst->ac_val = ac_val;
    dst->sc = sc;
    // Runs after the slice's own scratch is back in place; it does nothing when that is already
    // large enough.
    const int ret = kr_mpv_scratch_alloc(dst->avctx, &dst->sc, dst->linesize);
    if (ret < 0)
        nx_log(dst->avctx, NX_LOG_ERROR, "failed to allocate context scratch buffers.\n");
    return ret;
}

// Yields the positions of the macroblock left of mb_x, so they must be moved one macroblock on
// before use. At the first macroblock with a b8_stride of 241 the luma indices are -2, -1, 239 and
// 240.
void kr_init_block_index(KRMPVContext *s)
{
    const int b = s->b8_stride, st = s->mb_stride, h = s->mb_height;
    const int x = s->mb_x;
    int y = s->mb_y;
    s->block_index[0] = b * (y * 2) - 2 + x * 2;
    s->block_index[1] = b * (y * 2) - 1 + x * 2;
    s->block_index[2] = b * (y * 2 + 1) - 2 + x * 2;
    s->block_index[3] = b * (y * 2 + 1) - 1 + x * 2;
    // The chroma predictors follow the 2 * mb_height luma rows. Cb begins after one border row,
    // and Cr lies mb_height + 1 rows behind Cb.
    s->block_index[4] = st * (y + 1) + b * h * 2 + x - 1;
    s->block_index[5] = st * (y + h + 2) + b * h * 2 + x - 1;

    // Log2 of the macroblock width in bytes: 16 samples, doubled above 8 bits per sample, halved
    // for each lowres step.
    const int wm = 4 + (s->avctx->bits_per_raw_sample > 8 ? 1 : 0) - s->avctx->lowres;
    const int hm = 4 - s->avctx->lowres;
    s->dest[0] = s->cur_pic.data[0] + (ptrdiff_t)((x - 1) * (1 << wm));
    s->dest[1] = s->cur_pic.data[1] + (ptrdiff_t)((x - 1) * (1 << (wm - s->chroma_x_shift)));
    s->dest[2] = s->cur_pic.data[2] + (ptrdiff_t)((x - 1) * (1 << (wm - s->chroma_x_shift)));
    // In a field picture the row inside the field is half of mb_y; the block indices above have
    // already used the full value.
    if (s->picture_structure != KR_PICT_FRAME)
        y >>= 1;
    s->dest[0] += (y * s->linesize) << hm;
    s->dest[1] += (y * s->uvlinesize) << (hm - s->chroma_y_shift);
    s->dest[2] += (y * s->uvlinesize) << (hm - s->chroma_y_shift);
}

// Clamps to 1..31 and keeps the dependent values in step. The chroma quantiser must be set before
// c_dc_scale, which is looked up with it. Both DC scale tables must be installed beforehand.
void kr_set_qscale(KRMPVContext *s, int qscale)
{
    if (qscale > 31)
        qscale = 31;
    if (qscale < 1)
        qscale = 1;
    s->qscale = qscale;
    s->chroma_qscale = s->chroma_qscale_table[qscale];
    s->y_dc_scale = s->y_dc_scale_table[qscale];
    s->c_dc_scale = s->c_dc_scale_table[s->chroma_qscale];
}

// Makes the current macroblock look neutral to later intra prediction. It relies on block_index
// being that of the current macroblock and does nothing when no predictors were allocated.
void kr_mpv_reset_intra_predictors(KRMPVContext *s)
{
    const int wrap = s->b8_stride;
    const int xy = s->block_index[0];
    if (!s->dc_val)
        return;
    s->dc_val[xy] = s->dc_val[xy + 1] = s->dc_val[xy + wrap] = s->dc_val[xy + 1 + wrap] = 1024;
    if (s->ac_val) {
        // 32 values are two neighbouring blocks of 16, so one call covers the left and the right
        // luma block of a row.
        std::memset(s->ac_val[xy], 0, 32 * sizeof(int16_t));
        std::memset(s->ac_val[xy + wrap], 0, 32 * sizeof(int16_t));
    }
    for (int c = 4; c < 6; c++) {
        const int i = s->block_index[c];
        s->dc_val[i] = 1024;
        if (s->ac_val)
            std::memset(s->ac_val[i], 0, 16 * sizeof(int16_t));
    }
}
