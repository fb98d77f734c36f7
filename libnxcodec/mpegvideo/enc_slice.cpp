// Slice encoding job of the video encoder core: rows of one slice context,
// resynchronisation points, the single-candidate path and the trials of
// several candidates, local reconstruction, PSNR sums and the slice end;
// and the picture quantiser.
#include <algorithm>
#include <climits>
#include <cstring>

#include "libnxcodec/internal.h"
#include "libnxcodec/mjpeg/mjpegenc.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"

namespace {

// This is both the size of a trial writer and the room demanded of the slice writer before each
// macroblock, so a winning trial fits when it is copied over.
constexpr int kMaxMBBytes = 3000;
// Scratch sizes of the trial writers: a macroblock's bits and the parts
// that data partitioning splits off.
constexpr int kPb2Bytes = 15;
constexpr int kTexBytes = 1440;
constexpr int kLambdaShift = 7;

int sse_area(const uint8_t *a, const uint8_t *b, int w, int h, ptrdiff_t stride)
{
    // The largest possible sum for 16x16 samples is 256 * 255 * 255 = 16646400, far inside the
    // range of the returned int.
    unsigned acc = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int d = a[x + y * stride] - b[x + y * stride];
            acc += (unsigned)(d * d);
        }
    return (int)acc;
}

// Luma blocks are counted in 8x8 units, two per macroblock, and chroma in one. The call comes
// before every macroblock, the first of a row included, so kr_init_block_index has to leave the
// positions one macroblock to the left.
void update_block_index(KRMPVEncContext *s)
{
    const int luma = 16;
    const int chroma = 16 >> s->c.chroma_x_shift;
    for (int i = 0; i < 4; i++)
        s->c.block_index[i] += 2;
    s->c.block_index[4]++;
    s->c.block_index[5]++;
    s->c.dest[0] += luma;
    s->c.dest[1] += chroma;
    s->c.dest[2] += chroma;
}

// A vector of a per-macroblock table; tables a picture type never fills
// (B tables without B-frames, field tables without field selection) are
// not allocated and read as zero.
void vector_of(const int16_t (*table)[2], int xy, int *mv)
{
    mv[0] = table ? table[xy][0] : 0;
    mv[1] = table ? table[xy][1] : 0;
}

void set_field_vectors(KRMPVEncContext *s, int dir, uint8_t *const *select,
                       int16_t (*const (*tables)[2])[2], int xy)
{
    // Each field of the macroblock first picks its reference field, 0 or 1, then takes the vector
    // from the table for that pair. Without a selection table field 0 is used.
    for (int i = 0; i < 2; i++) {
        const int j = select[i] ? select[i][xy] & 1 : 0;
        s->c.field_select[dir][i] = j;
        vector_of(tables[i][j], xy, s->c.mv[dir][i]);
    }
}

// One vector of direction dir (0 forward, 1 backward) from a table, which
// the block coder is handed as the motion.
void set_one_vector(KRMPVEncContext *s, int dir, const int16_t (*table)[2], int xy, int *motion)
{
    // The same vector is stored in the context for the prediction and returned for the coder, so
    // the two cannot differ.
    s->mv_dir = dir ? KR_MV_DIR_BACKWARD : KR_MV_DIR_FORWARD;
    vector_of(table, xy, s->c.mv[dir][0]);
    motion[0] = s->c.mv[dir][0][0];
    motion[1] = s->c.mv[dir][0][1];
}

// The prediction of one candidate type (a single bit) before it is coded;
// returns the motion vector handed to the block coder.
void set_candidate(KRMPVEncContext *s, int type, int xy, int *motion)
{
    // Everything a previous candidate may have left is reset first. The motion pair stays zero for
    // candidates with no vector or with several; those are found in the context's vectors only.
    KRMPVContext &c = s->c;
    c.mv_type = KR_MV_TYPE_16X16;
    c.mb_intra = 0;
    motion[0] = motion[1] = 0;
    switch (type) {
    case KR_MB_CAND_INTRA:
        s->mv_dir = 0;
        c.mb_intra = 1;
        c.mv[0][0][0] = c.mv[0][0][1] = 0;
        break;
    case KR_MB_CAND_INTER:
        set_one_vector(s, 0, s->p_mv_table, xy, motion);
        break;
    // Unlike the inter case, no table is read: the prediction is a forward copy with a zero
    // vector.
    case KR_MB_CAND_SKIPPED:
        s->mv_dir = KR_MV_DIR_FORWARD;
        c.mv[0][0][0] = c.mv[0][0][1] = 0;
        break;
    case KR_MB_CAND_INTER4V:
        s->mv_dir = KR_MV_DIR_FORWARD;
        c.mv_type = KR_MV_TYPE_8X8;
        for (int i = 0; i < 4; i++) {
            // The four vectors come from the current picture's motion field at the luma block
            // positions, so those positions must already have been advanced to this macroblock.
            const int16_t *v = c.cur_pic.motion_val[0][c.block_index[i]];
            c.mv[0][i][0] = v[0];
            c.mv[0][i][1] = v[1];
        }
        break;
    case KR_MB_CAND_BACKWARD:
        set_one_vector(s, 1, s->b_back_mv_table, xy, motion);
        break;
    case KR_MB_CAND_BIDIR:
        s->mv_dir = KR_MV_DIR_FORWARD | KR_MV_DIR_BACKWARD;
        vector_of(s->b_bidir_forw_mv_table, xy, c.mv[0][0]);
        vector_of(s->b_bidir_back_mv_table, xy, c.mv[1][0]);
        break;
    case KR_MB_CAND_INTER_FIELD:
        s->mv_dir = KR_MV_DIR_FORWARD;
        c.mv_type = KR_MV_TYPE_FIELD;
        set_field_vectors(s, 0, s->p_field_select_table, c.p_field_mv_table, xy);
        break;
    case KR_MB_CAND_FORWARD_FIELD:
    case KR_MB_CAND_BACKWARD_FIELD:
    case KR_MB_CAND_BIDIR_FIELD:
        s->mv_dir = type == KR_MB_CAND_FORWARD_FIELD    ? KR_MV_DIR_FORWARD
                    : type == KR_MB_CAND_BACKWARD_FIELD ? KR_MV_DIR_BACKWARD
                                                        : KR_MV_DIR_FORWARD | KR_MV_DIR_BACKWARD;
        c.mv_type = KR_MV_TYPE_FIELD;
        // The test relies on forward being bit 0 and backward bit 1 of the direction flags, so
        // that a bidirectional candidate fills both directions.
        for (int dir = 0; dir < 2; dir++)
            if (s->mv_dir & (1 << dir))
                set_field_vectors(s, dir, s->b_field_select_table[dir], s->b_field_mv_table[dir],
                                  xy);
        break;
    default: // forward
        set_one_vector(s, 0, s->b_forw_mv_table, xy, motion);
        break;
    }
}

// Candidates tried on the trial path, in the order they are tried.
constexpr int kTrialOrder[] = {
    KR_MB_CAND_INTER,         KR_MB_CAND_INTER_FIELD,    KR_MB_CAND_SKIPPED,
    KR_MB_CAND_INTER4V,       KR_MB_CAND_FORWARD,        KR_MB_CAND_BACKWARD,
    KR_MB_CAND_BIDIR,         KR_MB_CAND_FORWARD_FIELD,  KR_MB_CAND_BACKWARD_FIELD,
    KR_MB_CAND_BIDIR_FIELD,   KR_MB_CAND_INTRA,
};
// This must list the same types as kTrialOrder. A type found only here could send a macroblock to
// encode_trials with nothing to try, and an empty snapshot would then be taken as the winner. The
// direct types are in neither, so alone they go to encode_single.
constexpr int kTrialMask = KR_MB_CAND_INTER | KR_MB_CAND_INTER_FIELD | KR_MB_CAND_SKIPPED |
                           KR_MB_CAND_INTER4V | KR_MB_CAND_FORWARD | KR_MB_CAND_BACKWARD |
                           KR_MB_CAND_BIDIR | KR_MB_CAND_FORWARD_FIELD |
                           KR_MB_CAND_BACKWARD_FIELD | KR_MB_CAND_BIDIR_FIELD | KR_MB_CAND_INTRA;

// Single-candidate path: the one set bit (the first of the listing when a
// trial path had none to try) decides the prediction.
void encode_single(KRMPVEncContext *s, int mb_type, int xy)
{
    static constexpr int kOrder[] = {
        KR_MB_CAND_INTRA,         KR_MB_CAND_INTER,         KR_MB_CAND_INTER4V,
        KR_MB_CAND_DIRECT,        KR_MB_CAND_DIRECT0,       KR_MB_CAND_BACKWARD,
        KR_MB_CAND_BIDIR,         KR_MB_CAND_INTER_FIELD,   KR_MB_CAND_FORWARD_FIELD,
        KR_MB_CAND_BACKWARD_FIELD, KR_MB_CAND_BIDIR_FIELD,
    };
    // Forward is what remains when no listed bit is set, so it needs no entry in the table above.
    int type = KR_MB_CAND_FORWARD;
    for (const int t : kOrder)
        if (mb_type & t) {
            type = t;
            break;
        }
    int motion[2] = {0, 0};
    if (type == KR_MB_CAND_DIRECT || type == KR_MB_CAND_DIRECT0) {
        // Direct prediction is the client's: it sets the vectors itself.
        s->c.mv_type = KR_MV_TYPE_16X16;
    } else {
        set_candidate(s, type, xy, motion);
    }
    if (type == KR_MB_CAND_INTRA)
        s->c.mbintra_table[xy] = 1;
    // Coding must come before reconstruction, because reconstruction dequantises the coefficients
    // in place and would destroy the levels still to be written.
    kr_mpv_encode_mb(s, motion[0], motion[1]);
    s->last_mv_dir = s->mv_dir;
    kr_mpv_reconstruct_mb(s, s->block);
}

// Moves one member between the context and a snapshot: into the context
// when IntoContext, else into the snapshot.
template <bool IntoContext, class T>
void move_member(T &ctx, T &snap)
{
    // Copying by size handles scalars and arrays alike, and one list of members serves both
    // directions, so saving and restoring stay in step. T must be trivially copyable and the same
    // type on both sides.
    if constexpr (IntoContext)
        std::memcpy(&ctx, &snap, sizeof(T));
    else
        std::memcpy(&snap, &ctx, sizeof(T));
}

// What every snapshot holds: the previous vectors, the skip run, the DC
// predictors, the statistics, the quantiser and the escape length.
template <bool IntoContext>
void move_common(KRMPVEncContext *s, KRMBBackup *d)
{
    // A trial changes all of these, so a member that coding starts to modify has to be added here
    // as well, or a losing candidate would influence the next one.
    move_member<IntoContext>(s->last_mv, d->last_mv);
    move_member<IntoContext>(s->mb_skip_run, d->mb_skip_run);
    move_member<IntoContext>(s->last_dc, d->last_dc);
    move_member<IntoContext>(s->mv_bits, d->mv_bits);
    move_member<IntoContext>(s->i_tex_bits, d->i_tex_bits);
    move_member<IntoContext>(s->p_tex_bits, d->p_tex_bits);
    move_member<IntoContext>(s->i_count, d->i_count);
    move_member<IntoContext>(s->misc_bits, d->misc_bits);
    move_member<IntoContext>(s->c.qscale, d->qscale);
    move_member<IntoContext>(s->esc3_level_length, d->esc3_level_length);
}

template <bool IntoContext>
void move_writers(KRMPVEncContext *s, KRMBBackup *d)
{
    move_member<IntoContext>(s->pb, d->pb);
    move_member<IntoContext>(s->pb2, d->pb2);
    move_member<IntoContext>(s->tex_pb, d->tex_pb);
}

// The state a trial starts from, with the slice's own writers.
void save_before(KRMBBackup *d, KRMPVEncContext *s)
{
    // Taken once before the first trial. The writers saved here are the real slice writers, to
    // which the winner's bits are appended at the end.
    move_common<false>(s, d);
    d->dquant = s->dquant;
    move_writers<false>(s, d);
}

void restore_before(KRMPVEncContext *s, KRMBBackup *b)
{
    // The writers are left alone on purpose: each trial installs its own scratch copy afterwards.
    // The bit mark goes to zero because those scratch writers start empty.
    move_common<true>(s, b);
    s->dquant = b->dquant;
    s->last_bits = 0;
    s->mb_skipped = 0;
}

// The state a finished trial leaves: into the best snapshot when it wins,
// back into the context when the winner is chosen.
template <bool IntoContext>
void move_after(KRMPVEncContext *s, KRMBBackup *d)
{
    move_common<IntoContext>(s, d);
    move_member<IntoContext>(s->c.mv, d->mv);
    move_member<IntoContext>(s->mv_dir, d->mv_dir);
    move_member<IntoContext>(s->c.mv_type, d->mv_type);
    move_member<IntoContext>(s->c.mb_intra, d->mb_intra);
    move_member<IntoContext>(s->mb_skipped, d->mb_skipped);
    move_writers<IntoContext>(s, d);
    // The member is a pointer into one of two coefficient banks, so the snapshot remembers which
    // bank won rather than copying the coefficients. They survive because later trials use the
    // other bank.
    move_member<IntoContext>(s->block, d->block);
    move_member<IntoContext>(s->interlaced_dct, d->interlaced_dct);
    int *ctx_last = s->c.block_last_index, *snap_last = d->block_last_index;
    if (IntoContext)
        std::copy(snap_last, snap_last + 8, ctx_last);
    else
        std::copy(ctx_last, ctx_last + 8, snap_last);
}

// Squared error of the macroblock's reconstruction against the source,
// over its visible part.
int64_t mb_distortion(KRMPVEncContext *s)
{
    const int mb_x = s->c.mb_x, mb_y = s->c.mb_y;
    // At the right and bottom edges only the visible part counts. At a width of 1000 the
    // macroblock in column 62 starts at 992 and has 8 visible columns.
    const int w = std::min(16, s->c.width - 16 * mb_x);
    const int h = std::min(16, s->c.height - 16 * mb_y);
    const int cw = 16 >> s->c.chroma_x_shift, ch = 16 >> s->c.chroma_y_shift;
    const ptrdiff_t ls = s->c.linesize, uvls = s->c.uvlinesize;
    const uint8_t *sy = s->new_pic->data[0] + mb_x * 16 + mb_y * ls * 16;
    const uint8_t *scb = s->new_pic->data[1] + mb_x * cw + mb_y * uvls * ch;
    const uint8_t *scr = s->new_pic->data[2] + mb_x * cw + mb_y * uvls * ch;
    // Whole macroblocks use the selectable comparison functions. Cut ones always take the plain
    // squared error, since those functions work on fixed block widths.
    if (w == 16 && h == 16)
        return (int64_t)s->n_sse_cmp[0](s, sy, s->c.dest[0], ls, 16) +
               s->n_sse_cmp[1](s, scb, s->c.dest[1], uvls, ch) +
               s->n_sse_cmp[1](s, scr, s->c.dest[2], uvls, ch);
    const int w2 = w >> s->c.chroma_x_shift, h2 = h >> s->c.chroma_y_shift;
    return (int64_t)(unsigned)kr_mpv_sse(s, sy, s->c.dest[0], w, h, ls) +
           (unsigned)kr_mpv_sse(s, scb, s->c.dest[1], w2, h2, uvls) +
           (unsigned)kr_mpv_sse(s, scr, s->c.dest[2], w2, h2, uvls);
}

// The trials of a macroblock with several candidates (or a quantiser
// search): each is coded into a scratch writer, the cheapest is kept, and
// only its bits reach the slice writer.
void encode_trials(KRMPVEncContext *s, int mb_type, int xy, const KRBitWriter pb[2],
                   const KRBitWriter pb2[2], const KRBitWriter tex_pb[2],
                   uint8_t (*const bit_buf)[kMaxMBBytes], uint8_t (*const bit_buf2)[kPb2Bytes],
                   uint8_t (*const bit_buf_tex)[kTexBytes])
{
    KRMPVContext &c = s->c;
    KRMBBackup backup{}, best{};
    // INT_MAX stands for no candidate yet. next_block is the bank the next trial may overwrite,
    // and it flips whenever a trial wins, so the best result always lies in bank next_block ^ 1.
    int dmin = INT_MAX, next_block = 0;
    save_before(&backup, s);

    // The order decides ties, as a later candidate has to be strictly cheaper to replace an
    // earlier one.
    for (const int type : kTrialOrder) {
        if (!(mb_type & type))
            continue;
        int motion[2];
        set_candidate(s, type, xy, motion);
        kr_mpv_encode_mb_trial(s, &backup, &best, pb, pb2, tex_pb, &dmin, &next_block, motion[0],
                               motion[1]);
        if (type == KR_MB_CAND_INTRA)
            c.mbintra_table[xy] = 1;
    }

    if ((s->mpv_flags & KR_MPV_FLAG_QP_RD) && dmin < INT_MAX &&
        best.mv_type == KR_MV_TYPE_16X16) {
        static constexpr int kDelta[4] = {-1, 1, -2, 2};
        // The deltas are relative to the quantiser in force before this macroblock, which is the
        // one the candidate trials started from.
        const int last_qp = backup.qscale;
        const int mvdir = (best.mv_dir & KR_MV_DIR_BACKWARD) ? 1 : 0;
        s->mv_dir = best.mv_dir;
        c.mv_type = KR_MV_TYPE_16X16;
        c.mb_intra = best.mb_intra;
        for (int d = 0; d < 2; d++) {
            c.mv[d][0][0] = best.mv[d][0][0];
            c.mv[d][0][1] = best.mv[d][0][1];
        }
        const bool keep_pred = c.mb_intra && c.dc_val && c.ac_val;
        // B pictures start at index 2 and so try only the steps of -2 and 2; other pictures try
        // all four. From a quantiser of 10 that is 8 and 12, against 9, 11, 8 and 12.
        for (int qpi = c.pict_type == KR_PICTURE_TYPE_B ? 2 : 0; qpi < 4; qpi++) {
            const int qp = last_qp + kDelta[qpi];
            if (qp < c.avctx->qmin || qp > c.avctx->qmax)
                continue;
            // The step is stored in the start state because restore_before copies it into the
            // context at the beginning of the trial.
            backup.dquant = kDelta[qpi];
            int dc[6];
            int16_t ac[6][16];
            // Coding an intra macroblock overwrites its DC and AC predictors, which are not part
            // of the snapshots. They are saved by hand so that a losing quantiser leaves no trace
            // for the neighbouring macroblocks.
            if (keep_pred)
                for (int i = 0; i < 6; i++) {
                    dc[i] = c.dc_val[c.block_index[i]];
                    std::memcpy(ac[i], c.ac_val[c.block_index[i]], sizeof(ac[i]));
                }
            kr_mpv_encode_mb_trial(s, &backup, &best, pb, pb2, tex_pb, &dmin, &next_block,
                                   c.mv[mvdir][0][0], c.mv[mvdir][0][1]);
            // Each step gives a different quantiser, so a best.qscale other than qp means that
            // this trial lost and the predictors must go back.
            if (best.qscale != qp && keep_pred)
                for (int i = 0; i < 6; i++) {
                    c.dc_val[c.block_index[i]] = (int16_t)dc[i];
                    std::memcpy(c.ac_val[c.block_index[i]], ac[i], sizeof(ac[i]));
                }
        }
    }

    if (dmin < INT_MAX && !best.mb_intra && (s->mpv_flags & KR_MPV_FLAG_SKIP_RD)) {
        int coded = 0;
        for (int i = 0; i < 6; i++)
            coded |= c.block_last_index[i];
        if (coded) {
            // The best prediction is tried once more with its residual dropped. All vectors are
            // copied, not only the first, because the winner may use four vectors, fields or both
            // directions.
            std::memcpy(c.mv, best.mv, sizeof(c.mv));
            const int mvdir = (best.mv_dir & KR_MV_DIR_BACKWARD) ? 1 : 0;
            s->mv_dir = best.mv_dir;
            c.mv_type = best.mv_type;
            c.mb_intra = 0;
            backup.dquant = 0;
            // The flag is raised for this one trial only. Left set, it would also suppress the
            // residual of the macroblocks that follow.
            s->skipdct = 1;
            kr_mpv_encode_mb_trial(s, &backup, &best, pb, pb2, tex_pb, &dmin, &next_block,
                                   c.mv[mvdir][0][0], c.mv[mvdir][0][1]);
            s->skipdct = 0;
        }
    }

    // This also brings back the winner's scratch writers, so the bit count below is that of the
    // macroblock alone.
    move_after<true>(s, &best);
    // The count is taken before the flush so that padding bits are not copied. The flush is still
    // needed, as the last bits may not have reached the buffer yet.
    const int bits = put_bits_count(&s->pb);
    kr_put_bits_flush(&s->pb);
    kr_copy_bits(&backup.pb, bit_buf[next_block ^ 1], bits);
    // The slice writer, now extended by the winner's bits, takes the place of the scratch one.
    // Skipping this would let the next macroblock write into scratch memory.
    s->pb = backup.pb;
    if (s->data_partitioning) {
        const int bits2 = put_bits_count(&s->pb2);
        kr_put_bits_flush(&s->pb2);
        kr_copy_bits(&backup.pb2, bit_buf2[next_block ^ 1], bits2);
        s->pb2 = backup.pb2;
        const int bits_tex = put_bits_count(&s->tex_pb);
        kr_put_bits_flush(&s->tex_pb);
        kr_copy_bits(&backup.tex_pb, bit_buf_tex[next_block ^ 1], bits_tex);
        s->tex_pb = backup.tex_pb;
    }
    // The trials had reset this mark to 0 for their empty writers. It now has to count from the
    // slice writer again, or the statistics would take in the whole slice so far.
    s->last_bits = put_bits_count(&s->pb);

    // Trials on bank 0 reconstruct straight into the picture and those on bank 1 into scratch.
    // When next_block is 0 the winner used bank 1, and a later loser may have overwritten the
    // picture, so the scratch copy is moved in. When it is 1, later trials went to scratch and the
    // picture still holds the winner.
    if (next_block == 0) {
        // The winner was reconstructed in the scratch area.
        const uint8_t *rd = c.sc.scratchpad_buf;
        const ptrdiff_t ls = c.linesize, uvls = c.uvlinesize;
        for (int y = 0; y < 16; y++)
            std::memcpy(c.dest[0] + y * ls, rd + y * ls, 16);
        for (int y = 0; y < 8; y++) {
            std::memcpy(c.dest[1] + y * uvls, rd + 16 * ls + y * uvls, 8);
            std::memcpy(c.dest[2] + y * uvls, rd + 16 * ls + 8 + y * uvls, 8);
        }
    }
    // Under the rate-distortion decision the trial reconstructed the
    // winner already; otherwise it is reconstructed now (also under the
    // simple decision, which a client may combine with several candidates).
    if (c.avctx->mbd != KR_MB_DECISION_RD)
        kr_mpv_reconstruct_mb(s, s->block);
}

} // namespace

void kr_mpv_encode_mb_trial(KRMPVEncContext *s, KRMBBackup *backup, KRMBBackup *best,
                            const KRBitWriter pb[2], const KRBitWriter pb2[2],
                            const KRBitWriter tex_pb[2], int *dmin, int *next_block, int motion_x,
                            int motion_y)
{
    // The order matters: the common start state comes first, then the scratch bank is laid over
    // it. Copying the empty writers discards the bits of an earlier loser in the same bank.
    restore_before(s, backup);
    s->block = s->blocks[*next_block];
    s->pb = pb[*next_block];
    if (s->data_partitioning) {
        s->pb2 = pb2[*next_block];
        s->tex_pb = tex_pb[*next_block];
    }
    uint8_t *dest_backup[3] = {s->c.dest[0], s->c.dest[1], s->c.dest[2]};
    if (*next_block) {
        // Scratch holds 16 luma rows, and below them the two chroma blocks side by side, 8 bytes
        // apart. encode_trials copies them out by the same layout.
        nx_assert0(s->c.linesize >= 32);
        uint8_t *rd = s->c.sc.scratchpad_buf;
        s->c.dest[0] = rd;
        s->c.dest[1] = rd + 16 * s->c.linesize;
        s->c.dest[2] = rd + 16 * s->c.linesize + 8;
    }
    kr_mpv_encode_mb(s, motion_x, motion_y);

    // Outside the rate-distortion decision the score is simply the number of bits, and no
    // reconstruction is made here.
    int64_t score = put_bits_count(&s->pb);
    if (s->data_partitioning)
        score += put_bits_count(&s->pb2) + put_bits_count(&s->tex_pb);
    if (s->c.avctx->mbd == KR_MB_DECISION_RD) {
        kr_mpv_reconstruct_mb(s, s->block);
        // lambda2 carries a scale of 128, so the distortion is shifted by 7 to match. With lambda2
        // = 435, 100 bits and an error of 2000 the score is 43500 + 256000 = 299500.
        score = score * s->lambda2 + (mb_distortion(s) << kLambdaShift);
    }
    // The picture addresses are put back whether the trial won or lost, since the next one may
    // write to the picture directly.
    for (int i = 0; i < 3; i++)
        s->c.dest[i] = dest_backup[i];

    // A score beyond the 32-bit range still ranks below "no candidate".
    const int clipped = (int)std::min<int64_t>(score, INT_MAX - 1);
    // The first trial always wins against INT_MAX because of the clipping above. The bank flips
    // before the snapshot is taken, but the context still points at the bank just used, so the
    // right one is recorded.
    if (clipped < *dmin) {
        *dmin = clipped;
        *next_block ^= 1;
        move_after<false>(s, best);
    }
}

int kr_mpv_sse(KRMPVEncContext *s, const uint8_t *src1, const uint8_t *src2, int w, int h,
               ptrdiff_t stride)
{
    // Slot 0 is used for 16x16 and slot 1 for 8x8. Any other size, or an unset slot, falls back to
    // the plain loop, which covers macroblocks cut by the picture edge.
    if (w == 16 && h == 16 && s->sse_cmp[0])
        return s->sse_cmp[0](s, src1, src2, stride, 16);
    if (w == 8 && h == 8 && s->sse_cmp[1])
        return s->sse_cmp[1](s, src1, src2, stride, 8);
    return sse_area(src1, src2, w, h, stride);
}

void kr_mpv_reconstruct_mb(KRMPVEncContext *s, int16_t block[][64])
{
    NXCodecContext *avctx = s->c.avctx;
    if (avctx->debug & NX_DEBUG_DCT_COEFF) {
        nx_log(avctx, NX_LOG_DEBUG, "DCT coeffs of MB at %dx%d:\n", s->c.mb_x, s->c.mb_y);
        for (int i = 0; i < 6; i++) {
            // The coefficients are stored in the order the transform wants, so they are looked up
            // through the permutation to print in the usual order.
            for (int j = 0; j < 64; j++)
                nx_log(avctx, NX_LOG_DEBUG, "%5d", block[i][s->c.idsp.scan_permutation[j]]);
            nx_log(avctx, NX_LOG_DEBUG, "\n");
        }
    }
    // One bit for each picture type tells whether the reconstruction is needed. Without it the
    // function returns with the destination and the coefficients untouched.
    if (!(s->frame_reconstruction_bitfield & (1 << s->c.pict_type)))
        return;
    const ptrdiff_t ls = s->c.cur_pic.linesize[0], uvls = s->c.cur_pic.linesize[1];
    // With the interlaced transform each block covers every other line: the stride doubles and the
    // lower pair of blocks starts one line down instead of eight. For a line size of 64 that means
    // a stride of 128 and an offset of 64, against 64 and 512.
    const ptrdiff_t dct_ls = ls << s->interlaced_dct;
    const ptrdiff_t dct_off = s->interlaced_dct ? ls : ls * 8;
    uint8_t *dy = s->c.dest[0], *dcb = s->c.dest[1], *dcr = s->c.dest[2];
    const bool intra = s->c.mb_intra;
    // Intra blocks replace the prediction; coded inter blocks add to it.
    auto put = [&](int n, uint8_t *dst, ptrdiff_t stride, int qscale) {
        // Dequantising works on the block itself, so a macroblock can be reconstructed only once
        // from its levels. A negative last index marks an inter block without coefficients, and
        // the prediction already in the destination then stands as it is.
        if (intra) {
            s->c.dct_unquantize_intra(&s->c, block[n], n, qscale);
            s->c.idsp.transform_put(dst, stride, block[n]);
        } else if (s->c.block_last_index[n] >= 0) {
            s->c.dct_unquantize_inter(&s->c, block[n], n, qscale);
            s->c.idsp.transform_add(dst, stride, block[n]);
        }
    };
    put(0, dy, dct_ls, s->c.qscale);
    put(1, dy + 8, dct_ls, s->c.qscale);
    put(2, dy + dct_off, dct_ls, s->c.qscale);
    put(3, dy + dct_off + 8, dct_ls, s->c.qscale);
    // Under the gray flag too: an intra macroblock's chroma blocks then
    // carry the mid-grey DC alone, its inter chroma blocks nothing.
    const int cq = s->c.chroma_qscale;
    if (s->c.chroma_format == 1) {
        put(4, dcb, uvls, cq);
        put(5, dcr, uvls, cq);
    } else if (s->c.chroma_format == 2) {
        // The luma layout on the chroma planes, by their own line size.
        const ptrdiff_t uv_ls = uvls << s->interlaced_dct;
        const ptrdiff_t uv_off = s->interlaced_dct ? uvls : uvls * 8;
        // Even block numbers belong to the first chroma plane and odd ones to the second, upper
        // pair first.
        put(4, dcb, uv_ls, cq);
        put(5, dcr, uv_ls, cq);
        put(6, dcb + uv_off, uv_ls, cq);
        put(7, dcr + uv_off, uv_ls, cq);
    } else {
        // 4:4:4 macroblocks are always progressive: four blocks a plane.
        put(4, dcb, uvls, cq);
        put(5, dcr, uvls, cq);
        // The numbering runs along the rows: for the first plane 4 and 6 are the top blocks, 8 and
        // 10 the bottom ones, and the second plane follows with the odd numbers.
        put(6, dcb + 8, uvls, cq);
        put(7, dcr + 8, uvls, cq);
        put(8, dcb + 8 * uvls, uvls, cq);
        put(9, dcr + 8 * uvls, uvls, cq);
        put(10, dcb + 8 * uvls + 8, uvls, cq);
        put(11, dcr + 8 * uvls + 8, uvls, cq);
    }
}

void kr_mpv_write_slice_end(KRMPVEncContext *s)
{
    if (s->c.out_format == KR_FMT_MJPEG)
        kr_mjpeg_encode_stuffing(s);
    // The stuffing has to be written before this flush. Afterwards all bits are in the buffer and
    // its write pointer marks the slice end, which the slice start code in kr_mpv_encode_thread
    // depends on.
    kr_put_bits_flush(&s->pb);
    nx_assert0(s->pb.buf_ptr <= s->pb.buf_end);
    if ((s->c.avctx->flags & NX_CODEC_FLAG_PASS1) && !s->partitioned_frame) {
        // The bits since the last mark belong to no macroblock, so they go to the miscellaneous
        // sum. Moving the mark keeps them from being counted twice.
        s->misc_bits += put_bits_count(&s->pb) - s->last_bits;
        s->last_bits = put_bits_count(&s->pb);
    }
}

namespace {

// Whether a new slice starts at this macroblock in slice mode.
bool is_slice_start(const KRMPVEncContext *s, int mb_x, int mb_y)
{
    // The size of the current slice so far, in bytes rounded up: 8001 bits make 1001 bytes, and
    // with a slice start at byte 400 the size is 601.
    const int size =
        (int)((put_bits_count(&s->pb) + 7) / 8 - (s->ptr_lastgob - s->pb.buf_start));
    // The size limit never applies to the first macroblock of the picture, where no earlier slice
    // exists.
    bool start = s->rtp_payload_size && size >= s->rtp_payload_size && mb_x + mb_y > 0;
    // A slice context that begins below the first row always opens with a new slice, whatever the
    // size so far.
    if (s->c.start_mb_y == mb_y && mb_y > 0 && mb_x == 0)
        start = true;
    switch (s->c.codec_id) {
    case NX_CODEC_ID_H263:
    case NX_CODEC_ID_H263P:
        // Without slice structure a slice is a group of blocks: whole rows.
        if (!s->h263_slice_structured && (mb_x || mb_y % std::max(1, s->gob_index)))
            start = false;
        break;
    case NX_CODEC_ID_MPEG2VIDEO:
        // In MPEG-2 every macroblock row begins a new slice, apart from the first row, whose start
        // needs no decision here.
        if (mb_x == 0 && mb_y != 0)
            start = true;
        [[fallthrough]];
    case NX_CODEC_ID_MPEG1VIDEO:
        // MPEG-1 slice start codes can name only rows 0 to 174. A pending run of skipped
        // macroblocks also blocks the start, as it still has to be coded with the next macroblock
        // of the same slice; this overrides even the row rule above.
        if ((s->c.codec_id == NX_CODEC_ID_MPEG1VIDEO && mb_y >= 175) || s->mb_skip_run)
            start = false;
        break;
    case NX_CODEC_ID_MJPEG:
        if (mb_x == 0 && mb_y != 0)
            start = true;
        break;
    default:
        break;
    }
    return start;
}

} // namespace

int kr_mpv_encode_thread(NXCodecContext *avctx, void *arg)
{
    // The argument is the address of a slice context pointer. All writing goes through that
    // context, so each job works on its own rows and its own writer.
    KRMPVEncContext *s = *static_cast<KRMPVEncContext **>(arg);
    (void)avctx;

    // Trial scratch: two banks of writers, kept empty; each trial starts
    // from a copy.
    uint8_t bit_buf[2][kMaxMBBytes];
    uint8_t bit_buf2[2][kPb2Bytes];
    uint8_t bit_buf_tex[2][kTexBytes];
    KRBitWriter pb[2], pb2[2], tex_pb[2];
    for (int i = 0; i < 2; i++) {
        // These writers serve as templates and are never written to themselves. Copying one into
        // the context makes a fresh empty writer over the same scratch bytes.
        kr_put_bits_init(&pb[i], bit_buf[i], kMaxMBBytes);
        kr_put_bits_init(&pb2[i], bit_buf2[i], kPb2Bytes);
        kr_put_bits_init(&tex_pb[i], bit_buf_tex[i], kTexBytes);
    }

    // Bits already in the writer, such as headers, are excluded from the statistics of the first
    // macroblock.
    s->last_bits = put_bits_count(&s->pb);
    s->mv_bits = s->misc_bits = s->i_tex_bits = s->p_tex_bits = s->i_count = 0;
    static constexpr int kAmvDc[3] = {78, 73, 73};
    for (int i = 0; i < 3; i++) {
        // Each slice starts from fixed DC predictors, so it does not depend on the slice before
        // it. The same holds for the vectors and the skip run cleared below.
        s->last_dc[i] = s->c.codec_id == NX_CODEC_ID_AMV ? kAmvDc[i] : 128;
        s->encoding_error[i] = 0;
    }
    s->mb_skip_run = 0;
    std::memset(s->last_mv, 0, sizeof(s->last_mv));
    s->last_mv_dir = 0;
    s->c.first_slice_line = 1;
    // Marks the byte where the current slice begins; the size test and the removal of whole slices
    // both measure from here.
    s->ptr_lastgob = s->pb.buf_start;
    int resync_mb_x = 0, resync_mb_y = 0;
    const bool slice_mode = s->rtp_mode != 0;

    for (int mb_y = s->c.start_mb_y; mb_y < s->c.end_mb_y; mb_y++) {
        s->c.mb_x = 0;
        s->c.mb_y = mb_y;
        kr_set_qscale(&s->c, s->c.qscale);
        // Sets the block positions for the row, which update_block_index then advances before each
        // macroblock.
        kr_init_block_index(&s->c);
        for (int mb_x = 0; mb_x < s->c.mb_width; mb_x++) {
            const int xy = mb_y * s->c.mb_stride + mb_x;

            const NXCodecContext *a = s->c.avctx;
            // The buffer is enlarged first and the room checked afterwards, because it cannot
            // always grow. The requested step is a quarter of the shared buffer plus 3000 bytes
            // for each macroblock of a row, which is 66000 at a width of 22.
            kr_mpv_reallocate_putbits(
                s, kMaxMBBytes,
                (size_t)(a->internal->byte_buffer_size / 4) + (size_t)s->c.mb_width * kMaxMBBytes);
            if (kr_put_bytes_left(&s->pb) < kMaxMBBytes) {
                nx_log(s->c.avctx, NX_LOG_ERROR, "encoded frame too large\n");
                return -1;
            }
            // The two extra partition writers are not enlarged here, so running out of room in
            // them ends the slice with an error.
            if (s->data_partitioning && (kr_put_bytes_left(&s->pb2) < kMaxMBBytes ||
                                         kr_put_bytes_left(&s->tex_pb) < kMaxMBBytes)) {
                nx_log(s->c.avctx, NX_LOG_ERROR, "encoded partitioned frame too large\n");
                return -1;
            }
            s->c.mb_x = mb_x;
            s->c.mb_y = mb_y;
            update_block_index(s);
            const int mb_type = s->mb_type[xy];

            if (slice_mode && is_slice_start(s, mb_x, mb_y)) {
                // The previous slice has to be closed before its size is taken. The first
                // macroblock of this job has no slice before it.
                if (s->c.start_mb_y != mb_y || mb_x != 0)
                    kr_mpv_write_slice_end(s);
                int gsize = (int)(s->pb.buf_ptr - s->ptr_lastgob);
                if (s->error_rate && resync_mb_x + resync_mb_y > 0) {
                    // Meaningful up to 100; keep the divisor non-zero anyway.
                    const int d = std::max(1, 100 / std::min(s->error_rate, 100));
                    const int r = (int)(s->pb.buf_ptr - s->pb.buf_start) + s->picture_number +
                                  16 + mb_x + mb_y;
                    if (r % d == 0) {
                        // The slice is dropped by moving the write pointer back to its first byte,
                        // so the next slice overwrites it.
                        gsize = 0;
                        s->pb.buf_ptr = s->ptr_lastgob;
                    }
                }
                if (s->c.avctx->flags & NX_CODEC_FLAG_PASS1) {
                    s->misc_bits += put_bits_count(&s->pb) - s->last_bits;
                    s->last_bits = put_bits_count(&s->pb);
                }
                // Whether the slice was kept or dropped, the mark now equals the write pointer,
                // where the next slice begins.
                s->ptr_lastgob += gsize;
                s->c.first_slice_line = 1;
                resync_mb_x = mb_x;
                resync_mb_y = mb_y;
            }
            // The flag falls only at the macroblock directly below the slice start, as up to that
            // point the one above belongs to another slice. A slice starting at column 5 of row 2
            // clears it at column 5 of row 3.
            if (resync_mb_x == mb_x && resync_mb_y + 1 == mb_y)
                s->c.first_slice_line = 0;
            s->mb_skipped = 0;
            s->dquant = 0;

            // The first test is non-zero only when more than one bit is set: 6 & 5 = 4, but 4 & 3
            // = 0. The quantiser search sends even a single candidate through the trials.
            if (((mb_type & (mb_type - 1)) || (s->mpv_flags & KR_MPV_FLAG_QP_RD)) &&
                (mb_type & kTrialMask))
                encode_trials(s, mb_type, xy, pb, pb2, tex_pb, bit_buf, bit_buf2, bit_buf_tex);
            else
                encode_single(s, mb_type, xy);

            // Stored after coding, since the trials may have changed the quantiser.
            s->c.cur_pic.qscale_table[xy] = (int8_t)s->c.qscale;
            // An intra macroblock has no motion, so the vector the search left in the table is
            // replaced by zero.
            if (s->c.mb_intra && s->p_mv_table) {
                s->p_mv_table[xy][0] = 0;
                s->p_mv_table[xy][1] = 0;
            }

            // Measured over the visible samples only, and after the reconstruction, which the
            // destination must already hold.
            if (s->c.avctx->flags & NX_CODEC_FLAG_PSNR) {
                const int w = std::min(16, s->c.width - 16 * mb_x);
                const int h = std::min(16, s->c.height - 16 * mb_y);
                const int cw = 16 >> s->c.chroma_x_shift, ch = 16 >> s->c.chroma_y_shift;
                const ptrdiff_t ls = s->c.linesize, uvls = s->c.uvlinesize;
                s->encoding_error[0] += kr_mpv_sse(
                    s, s->new_pic->data[0] + mb_x * 16 + mb_y * ls * 16, s->c.dest[0], w, h, ls);
                s->encoding_error[1] += kr_mpv_sse(
                    s, s->new_pic->data[1] + mb_x * cw + mb_y * uvls * ch, s->c.dest[1],
                    w >> s->c.chroma_x_shift, h >> s->c.chroma_y_shift, uvls);
                s->encoding_error[2] += kr_mpv_sse(
                    s, s->new_pic->data[2] + mb_x * cw + mb_y * uvls * ch, s->c.dest[2],
                    w >> s->c.chroma_x_shift, h >> s->c.chroma_y_shift, uvls);
            }
        }
    }
    // Past the last column, so the slice end sees a finished row.
    s->c.mb_x = s->c.mb_width;
    kr_mpv_write_slice_end(s);
    return 0;
}

int kr_mpv_estimate_qp(KRMPVMainEncContext *m, int dry_run)
{
    KRMPVEncContext *s = &m->s;
    NXFrame *f = s->c.cur_pic.ptr->f;
    // A preset lambda overrides the rate control for one picture. A dry run leaves it in place for
    // the real call that follows. With a fixed quantiser the quality already set on the picture is
    // used.
    if (m->next_lambda) {
        f->quality = m->next_lambda;
        if (!dry_run)
            m->next_lambda = 0;
    } else if (!m->fixed_qscale) {
        const int quality = (int)kr_rate_estimate_qscale(m, dry_run);
        f->quality = quality;
        if (quality < 0)
            return -1;
    }
    if (s->adaptive_quant) {
        for (int i = 0; i < s->c.mb_num; i++) {
            const int xy = s->c.mb_index2xy[i];
            // Multiplying by 139 and shifting by 14 divides by about 118, and 8192 rounds to
            // nearest. A lambda of 236 gives (32804 + 8192) >> 14 = 2, and 590 gives 5.
            const int q = (s->lambda_table[xy] * 139 + 8192) >> 14;
            s->c.cur_pic.qscale_table[xy] =
                (int8_t)std::clamp(q, s->c.avctx->qmin, s->c.avctx->qmax);
        }
        // With a lambda for each macroblock, the first entry stands for the picture and also
        // decides the picture quantiser below.
        s->lambda = s->lambda_table[0];
    } else {
        s->lambda = f->quality;
    }
    // The rate buffer may lift the usual upper limit to 31, so that a picture can be made smaller
    // than qmax would allow.
    const int upper = m->vbv_ignore_qmax ? 31 : s->c.avctx->qmax;
    s->c.qscale = std::clamp((s->lambda * 139 + 8192) >> 14, s->c.avctx->qmin, upper);
    // The squared lambda in units of 1/128, as the trial scores expect it: 236 gives 435.
    s->lambda2 = (int)(((unsigned)s->lambda * s->lambda + 64) >> 7);
    return 0;
}

int kr_mpv_mb_var_thread(NXCodecContext *avctx, void *arg)
{
    KRMPVEncContext *s = *static_cast<KRMPVEncContext **>(arg);
    (void)avctx;
    // Each job sums only its own rows, so the sums of the slice contexts have to be added up for a
    // picture total.
    s->me.var_sum = 0;
    const ptrdiff_t ls = s->c.linesize;
    alignas(16) uint8_t edge[16 * 16];
    for (int mb_y = s->c.start_mb_y; mb_y < s->c.end_mb_y; mb_y++) {
        for (int mb_x = 0; mb_x < s->c.mb_width; mb_x++) {
            const int xx = mb_x * 16, yy = mb_y * 16;
            const uint8_t *pix = s->new_pic->data[0] + yy * ls + xx;
            ptrdiff_t stride = ls;
            // A source need not cover whole macroblocks (a client's own
            // picture): never read past its edges.
            if (xx + 16 > s->c.width || yy + 16 > s->c.height) {
                // The block is rebuilt in a 16x16 buffer with the picture's edge samples repeated,
                // and the stride changes along with the pointer.
                s->c.vdsp.emulate_edge_copy(edge, pix, 16, ls, 16, 16, xx, yy, s->c.width,
                                            s->c.height);
                pix = edge;
                stride = 16;
            }
            const int sum = s->mpvencdsp.pixel_sum(pix, stride);
            const unsigned norm = (unsigned)s->mpvencdsp.pixel_norm(pix, stride);
            // This is the sum of squares less the squared sum over 256, averaged over the block.
            // The sum can reach 65280, whose square fits 32 bits only when unsigned. The added 628
            // rounds and biases the result: a flat block of value 100 has a difference of 0 and
            // yields 628 >> 8 = 2.
            const unsigned varc = (norm - (((unsigned)sum * (unsigned)sum) >> 8) + 628) >> 8;
            const int xy = mb_x + mb_y * s->c.mb_stride;
            // The variance of 8-bit samples stays below 16300 even with the bias, so 16 bits are
            // enough; the rounded mean fits 8.
            s->mb_var[xy] = (uint16_t)varc;
            s->mb_mean[xy] = (uint8_t)((sum + 128) >> 8);
            s->me.var_sum += varc;
        }
    }
    return 0;
}
