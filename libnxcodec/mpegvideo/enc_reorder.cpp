// Input side of the picture driver: the input queue with its timestamps,
// frame skipping against the last reference, and the choice of the next
// picture to code with its type (I, P, or a run of B pictures before a P).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libnxcodec/codec_internal.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/refstruct.h"

namespace {

// One 8x8 block of a plane, read with its edge samples repeated where the
// block reaches past the stored area (a frame need not be padded to whole
// macroblocks).
void fetch_block8(uint8_t *dst, const uint8_t *plane, ptrdiff_t stride, int w, int h, int x, int y)
{
    // Output rows lie 16 bytes apart, so dst must hold at least 7 * 16 + 8 = 120 bytes. Only the
    // far edges are clamped, so x and y must not be negative. With w = 20 and x = 16 the columns
    // read are 16, 17, 18, 19 and then 19 four times more.
    for (int r = 0; r < 8; r++) {
        const uint8_t *row = plane + std::min(y + r, h - 1) * stride;
        for (int c = 0; c < 8; c++)
            dst[r * 16 + c] = row[std::min(x + c, w - 1)];
    }
}

// Negating before and after the shift rounds the chroma size up instead of down. A width of 175
// with a shift of 1 gives 88, where a plain shift would give 87 and lose the last chroma column.
int plane_width(const KRMPVContext *c, int plane, int w)
{
    return plane ? -((-w) >> c->chroma_x_shift) : w;
}

int plane_height(const KRMPVContext *c, int plane, int h)
{
    return plane ? -((-h) >> c->chroma_y_shift) : h;
}

// 1 + the count of whole 16x16 luma blocks that look cheaper to code as
// intra than as a copy of the previous input.
int intra_count(const KRMPVMainEncContext *m, const KRMPVPictureRecord *cur,
                const KRMPVPictureRecord *prev, int width, int height)
{
    // Partial blocks at the right and bottom are left out of the count, so a width of 175 is
    // examined as 160 and no sample past the picture is read.
    const int w = width & ~15, h = height & ~15;
    const ptrdiff_t sc = cur->f->linesize[0], sp = prev->f->linesize[0];
    const uint8_t *cur_luma = kr_mpv_input_plane(m, cur, 0);
    const uint8_t *prev_luma = kr_mpv_input_plane(m, prev, 0);
    int acc = 0;
    for (int y = 0; y < h; y += 16) {
        for (int x = 0; x < w; x += 16) {
            const uint8_t *a = cur_luma + y * sc + x;
            const uint8_t *b = prev_luma + y * sp + x;
            int sad = 0, sum = 0;
            for (int r = 0; r < 16; r++)
                for (int c = 0; c < 16; c++) {
                    sad += std::abs(a[r * sc + c] - b[r * sp + c]);
                    sum += a[r * sc + c];
                }
            // The block has 256 samples, so adding 128 before the shift by 8 rounds the mean to
            // nearest.
            const int mean = (sum + 128) >> 8;
            int sae = 0;
            for (int r = 0; r < 16; r++)
                for (int c = 0; c < 16; c++)
                    sae += std::abs(a[r * sc + c] - mean);
            // The comparison is evaluated first and adds 0 or 1. With a difference of 2000 from
            // the previous input, a spread of 1400 around the mean counts as intra (1900 < 2000),
            // while a spread of 1500 does not.
            acc += sae + 500 < sad;
        }
    }
    // The extra 1 keeps a computed score from being zero, because b_frame_count takes zero to mean
    // that the picture has no score yet. It subtracts the 1 again before comparing.
    return acc + 1;
}

// The free functions take the address of a pointer, so the deleter passes its own by-value copy.
// With these deleters every early return of the trial coding releases its encoder and packet.
struct CodecContextFree {
    void operator()(NXCodecContext *c) const { nx_codec_context_free(&c); }
};
struct PacketFree {
    void operator()(NXPacket *p) const { nx_packet_destroy(&p); }
};

// Sends one frame (or the end of the stream) to a nested encoder and
// returns the bytes of the packets it gives back.
int64_t nested_encode(NXCodecContext *c, const NXFrame *frame, NXPacket *pkt)
{
    int ret = nx_codec_send_frame(c, frame);
    if (ret < 0)
        return ret;
    int64_t size = 0;
    // One frame may yield no packet or several, since B pictures are held back, so the loop reads
    // until the encoder wants more input or has ended. Both count as success. A negative result is
    // an error code, never a size.
    for (;;) {
        ret = nx_codec_receive_packet(c, pkt);
        if (ret == NXERROR(EAGAIN) || ret == NXERROR_EOF)
            return size;
        if (ret < 0)
            return ret;
        size += pkt->size;
        nx_packet_clear(pkt);
    }
}

// The B-picture count whose trial coding of the shrunk pictures costs
// least: each count j codes the queue as I, then P every j + 1 pictures and
// B between.
int estimate_best_b_count(KRMPVMainEncContext *m)
{
    KRMPVEncContext *s = &m->s;
    NXCodecContext *avctx = s->c.avctx;
    const int scale = m->brd_scale;
    nx_assert0(scale >= 0 && scale <= 3);
    const int width = s->c.width >> scale, height = s->c.height >> scale;
    // Until a B picture has left a lambda behind, the P value stands in for it. The square is
    // scaled by 1/128 with rounding: 236 gives (55696 + 64) >> 7 = 435.
    const int p_lambda = m->last_lambda_for[KR_PICTURE_TYPE_P];
    const int b_lambda = m->last_lambda_for[KR_PICTURE_TYPE_B] ? m->last_lambda_for[KR_PICTURE_TYPE_B]
                                                                : p_lambda;
    const int64_t lambda2 = ((int64_t)b_lambda * b_lambda + 64) >> 7;

    // Slot 0 receives the previous reference and slot i the queued input i - 1, which is why
    // tmp_frames needs max_b_frames + 2 entries. The trial loop below relies on this shift by one.
    for (int i = 0; i < m->max_b_frames + 2; i++) {
        // The previous reference as reconstructed, then the queued inputs
        // where their sources lie.
        const KRMPVPictureRecord *pre = i ? m->input_picture[i - 1] : s->c.next_pic.ptr;
        if (!pre || !pre->f->data[0])
            continue;
        const uint8_t *planes[3];
        // Queued inputs may start at an offset inside their buffer, so their address comes from
        // kr_mpv_input_plane. The reference is read at the plane start, where its reconstruction
        // lies.
        for (int p = 0; p < 3; p++)
            planes[p] = i ? kr_mpv_input_plane(m, pre, p) : pre->f->data[p];
        NXFrame *t = m->tmp_frames[i];
        s->mpvencdsp.shrink[scale](t->data[0], t->linesize[0], planes[0], pre->f->linesize[0],
                                   width, height);
        for (int p = 1; p < 3; p++)
            s->mpvencdsp.shrink[scale](t->data[p], t->linesize[p], planes[p], pre->f->linesize[p],
                                       width >> 1, height >> 1);
    }

    std::unique_ptr<NXPacket, PacketFree> pkt(nx_packet_create());
    if (!pkt)
        return NXERROR(ENOMEM);
    int64_t best_rd = INT64_MAX;
    // The -1 does not survive when called through kr_mpv_select_input_picture: it returns early
    // unless the first input is queued, so the count 0 is tried at least.
    int best = -1;
    for (int j = 0; j < m->max_b_frames + 1; j++) {
        // A run of j B pictures needs input j as the P that closes it. Larger counts need even
        // later inputs, so the search ends at the first gap.
        if (!m->input_picture[j])
            break;
        // A new encoder for each count keeps the references and statistics of one trial from
        // leaking into the next.
        std::unique_ptr<NXCodecContext, CodecContextFree> c(nx_codec_context_alloc(nullptr));
        if (!c)
            return NXERROR(ENOMEM);
        c->width = width;
        c->height = height;
        // The per-frame quality set below is meant to act as a fixed quantiser, and the PSNR flag
        // goes with the error sums that are added to the cost at the end.
        c->flags = NX_CODEC_FLAG_QSCALE | NX_CODEC_FLAG_PSNR | (avctx->flags & NX_CODEC_FLAG_QPEL);
        c->mbd = avctx->mbd;
        c->cmp = avctx->cmp;
        c->subcmp = avctx->subcmp;
        c->mbcmp = avctx->mbcmp;
        c->pix_fmt = NX_PIX_FMT_YUV420P;
        c->time_base = avctx->time_base;
        c->max_b_frames = m->max_b_frames;
        int ret = nxcodec_open2(c.get(), &avctx->codec->p, nullptr);
        if (ret < 0)
            return ret;

        m->tmp_frames[0]->pict_type = NX_PICTURE_TYPE_I;
        m->tmp_frames[0]->quality = 118;
        // The size returned here only serves to detect an error and is not added to the cost.
        int64_t size = nested_encode(c.get(), m->tmp_frames[0], pkt.get());
        if (size < 0)
            return (int)size;
        int64_t rd = 0;
        for (int i = 0; i < m->max_b_frames + 1; i++) {
            // With max_b_frames = 3 and j = 1 the types are B P B P, and with j = 2 they are B B P
            // P. The last picture is forced to P because no later picture exists for a B to refer
            // to.
            const bool is_p = i % (j + 1) == j || i == m->max_b_frames;
            NXFrame *t = m->tmp_frames[i + 1];
            t->pict_type = is_p ? NX_PICTURE_TYPE_P : NX_PICTURE_TYPE_B;
            t->quality = is_p ? p_lambda : b_lambda;
            size = nested_encode(c.get(), t, pkt.get());
            if (size < 0)
                return (int)size;
            // The size is in bytes: multiplying by 8 for bits and dividing by the 128 of the
            // lambda scale leaves a shift by 4. 1000 bytes at lambda2 = 435 cost 435000 >> 4 =
            // 27187, in units of squared error.
            rd += (size * lambda2) >> 4;
        }
        // A null frame ends the stream and brings out the pictures still held back. Without it
        // their bytes would be missing, and larger counts would look too cheap.
        size = nested_encode(c.get(), nullptr, pkt.get());
        if (size < 0)
            return (int)size;
        rd += (size * lambda2) >> 4;
        rd += (int64_t)(c->error[0] + c->error[1] + c->error[2]);
        // The strict comparison keeps the smaller count on a tie, since counts are tried in rising
        // order.
        if (rd < best_rd) {
            best_rd = rd;
            best = j;
        }
    }
    return best;
}

int b_frame_count(KRMPVMainEncContext *m)
{
    KRMPVEncContext *s = &m->s;
    KRMPVPictureRecord **in = m->input_picture;
    switch (m->b_frame_strategy) {
    case 0: {
        // Takes the largest run whose closing picture is queued. With a maximum of 3 and only
        // inputs 0 and 1 present, the answer is 1.
        int b = m->max_b_frames;
        while (b && !in[b])
            b--;
        return b;
    }
    case 1: {
        // Scores are kept on the pictures, so one that stays queued across several calls is
        // compared with its predecessor only once.
        for (int i = 1; i < m->max_b_frames + 1; i++)
            if (in[i] && !in[i]->b_frame_score)
                in[i]->b_frame_score = intra_count(m, in[i], in[i - 1], s->c.width, s->c.height);
        // The limit is a share of the macroblock count: 396 macroblocks with a sensitivity of 40
        // allow 9 intra-looking blocks, so a stored score of 11 (10 blocks) ends the run. The
        // lower bound of 1 avoids a division by zero.
        const int limit = s->c.mb_num / std::max(m->b_sensitivity, 1);
        int i = 0;
        for (; i < m->max_b_frames + 1; i++)
            if (!in[i] || in[i]->b_frame_score - 1 > limit)
                break;
        // The loop stops at the first picture that is missing or differs too much, and the one
        // before it closes the run. Stopping at i = 3 gives 2 B pictures with input 2 as the P,
        // and the changed picture waits for the next run.
        const int b = std::max(0, i - 1);
        // Zero means not scored, so any of these pictures that stays queued because the caller
        // shortens the run is scored afresh.
        for (int k = 0; k < b + 1; k++)
            in[k]->b_frame_score = 0;
        return b;
    }
    case 2:
        return estimate_best_b_count(m);
    default:
        return 0;
    }
}

// The copy case of the input: the visible area of every plane into the
// picture's padded buffer, then its right and bottom edges repeated where
// the picture does not fill whole macroblocks (the encoder reads whole
// macroblocks of it).
void copy_input(KRMPVEncContext *s, KRMPVPictureRecord *pic, const NXFrame *src)
{
    NXFrame *dst = pic->f;
    const int width = s->c.width, height = s->c.height;
    // An interlaced MPEG-2 picture is padded to a multiple of 32 lines, because its two fields
    // each need whole macroblock rows. A height of 486 lacks 26 lines to 512 and takes 32; a
    // height of 1080 lacks only 8 to 1088 and keeps 16.
    int vpad = 16;
    if (s->c.codec_id == NX_CODEC_ID_MPEG2VIDEO && !s->c.progressive_sequence &&
        ((height + 31) & ~31) - height > 16)
        vpad = 32;
    for (int i = 0; i < 3 && dst->data[i]; i++) {
        const int hs = i ? s->c.chroma_x_shift : 0, vs = i ? s->c.chroma_y_shift : 0;
        const int w = plane_width(&s->c, i, width), h = plane_height(&s->c, i, height);
        const ptrdiff_t src_stride = src->linesize[i], dst_stride = dst->linesize[i];
        const uint8_t *sp = src->data[i];
        // This offset must match the one kr_mpv_input_plane adds, or the encoder would read the
        // source from the wrong place.
        uint8_t *dp = dst->data[i] + (kr_mpv_stored_in_place(s, pic) ? KR_MPV_INPLACE_OFFSET : 0);
        // With equal line sizes one copy covers the plane. Its last row counts only the visible
        // width, since the source buffer may end there.
        if (src_stride == dst_stride) {
            std::memcpy(dp, sp, (size_t)(src_stride * (h - 1) + w));
        } else {
            for (int y = 0; y < h; y++)
                std::memcpy(dp + y * dst_stride, sp + y * src_stride, (size_t)w);
        }
        if ((width & 15) || (height & (vpad - 1)))
            s->mpvencdsp.draw_edges(dp, dst_stride, w, h, 16 >> hs, vpad >> vs, KR_EDGE_BOTTOM);
    }
}

// Whether the caller's frame can serve as the source as it is: the
// encoder's line sizes, whole macroblocks and aligned luma.
bool direct_input(const KRMPVEncContext *s, const NXFrame *frame)
{
    // A reference-counted buffer is required because the frame is kept by reference, not by copy.
    // The line sizes must match because source and reconstruction are walked with the same stride.
    return frame->buf[0] && frame->linesize[0] == s->c.linesize &&
           frame->linesize[1] == s->c.uvlinesize && frame->linesize[2] == s->c.uvlinesize &&
           !(s->c.width & 15) && !(s->c.height & 15) &&
           !(reinterpret_cast<uintptr_t>(frame->data[0]) & 63) && !(s->c.linesize & 63);
}

} // namespace

bool kr_mpv_stored_in_place(const KRMPVEncContext *s, const KRMPVPictureRecord *p)
{
    // Both the writer (copy_input) and the readers (kr_mpv_input_plane) ask this, so the answer
    // must not change while a picture is queued.
    return !p->shared && !s->c.avctx->bufsize;
}

const uint8_t *kr_mpv_input_plane(const KRMPVMainEncContext *m, const KRMPVPictureRecord *p,
                                  int i)
{
    return p->f->data[i] + (kr_mpv_stored_in_place(&m->s, p) ? KR_MPV_INPLACE_OFFSET : 0);
}

int kr_mpv_load_input_picture(KRMPVMainEncContext *m, const NXFrame *frame)
{
    KRMPVEncContext *s = &m->s;
    NXCodecContext *avctx = s->c.avctx;
    KRMPVPictureRecord *pic = nullptr;
    // This is the queue slot a new picture enters, and so the number of calls before it reaches
    // slot 0. With two B pictures it enters slot 2; without B pictures it enters slot 1, or slot 0
    // under low delay.
    int encoding_delay = m->max_b_frames ? m->max_b_frames : (s->c.low_delay ? 0 : 1);
    int flush_offset = 1;

    if (frame) {
        // Every picture is read and stored at the coded size.
        if (frame->width != avctx->width || frame->height != avctx->height) {
            nx_log(avctx, NX_LOG_ERROR, "Picture size %dx%d differs from the encoder's %dx%d\n",
                   frame->width, frame->height, avctx->width, avctx->height);
            return NXERROR(EINVAL);
        }
        const int display_picture_number = m->input_picture_number++;
        int64_t pts = frame->pts;
        // Given timestamps must rise strictly. A missing one becomes the last plus 1, or the
        // display number when none was ever given.
        if (pts != NX_NOPTS_VALUE) {
            if (m->user_specified_pts != NX_NOPTS_VALUE) {
                const int64_t last = m->user_specified_pts;
                if (pts <= last) {
                    nx_log(avctx, NX_LOG_ERROR, "Invalid pts (%ld) <= last (%ld)\n", (long)pts,
                           (long)last);
                    return NXERROR(EINVAL);
                }
                // The distance between the first two timestamps is recorded once, at the second
                // picture: timestamps 0 and 40 give 40.
                if (!s->c.low_delay && display_picture_number == 1)
                    m->dts_delta = pts - last;
            }
            m->user_specified_pts = pts;
        } else if (m->user_specified_pts != NX_NOPTS_VALUE) {
            m->user_specified_pts = pts = m->user_specified_pts + 1;
            nx_log(avctx, NX_LOG_INFO, "Warning: NXFrame.pts=? trying to guess (%ld)\n", (long)pts);
        } else {
            pts = display_picture_number;
        }

        pic = static_cast<KRMPVPictureRecord *>(nx_refstruct_pool_get(s->c.picture_pool));
        if (!pic)
            return NXERROR(ENOMEM);
        int ret = 0;
        // Before the first picture the encoder's line sizes are those its
        // own buffers will have: a first buffer sets them.
        const bool prepared = !s->c.linesize;
        if (prepared)
            ret = kr_mpv_prepare_picture(s, pic->f, frame);
        if (ret >= 0 && direct_input(s, frame)) {
            // Referenced, never written: reconstruction gets a buffer of its
            // own when the picture is coded.
            nx_frame_unref(pic->f);
            ret = nx_frame_ref(pic->f, frame);
            pic->shared = 1;
        } else if (ret >= 0) {
            if (!prepared)
                ret = kr_mpv_prepare_picture(s, pic->f, frame);
            if (ret >= 0)
                copy_input(s, pic, frame);
        }
        if (ret < 0) {
            // On failure the record is released and the queue has not been shifted yet, so the
            // pictures already waiting stay in place.
            nx_refstruct_unref(&pic);
            return ret;
        }
        // Set last, after the frame's buffers are in place, so that a guessed timestamp is kept
        // even where the caller's frame had none.
        pic->f->pts = pts;
        pic->display_picture_number = display_picture_number;
    } else if (!m->reordered_input_picture[1]) {
        // While draining, empty leading slots are skipped at once so that the next picture reaches
        // slot 0. With two B pictures and only slot 2 filled, the offset is 2 and the delay drops
        // to 1: the picture moves to slot 0 and an empty entry goes to slot 1.
        for (flush_offset = 0; flush_offset < encoding_delay + 1; flush_offset++)
            if (m->input_picture[flush_offset])
                break;
        encoding_delay -= flush_offset - 1;
    }

    // Each slot owns one reference. The slots shifted out release theirs, the rest move as plain
    // pointers, and the vacated tail is cleared so that no picture is owned twice.
    for (int i = 0; i < flush_offset; i++)
        nx_refstruct_unref(&m->input_picture[i]);
    for (int i = flush_offset; i < KR_MAX_PICTURE_COUNT; i++)
        m->input_picture[i - flush_offset] = m->input_picture[i];
    for (int i = std::max(0, KR_MAX_PICTURE_COUNT - flush_offset); i < KR_MAX_PICTURE_COUNT; i++)
        m->input_picture[i] = nullptr;
    // The queue takes over the reference to the new picture. A slot outside the array cannot hold
    // it, so it is released instead of leaked.
    if (encoding_delay >= 0 && encoding_delay < KR_MAX_PICTURE_COUNT) {
        nx_refstruct_unref(&m->input_picture[encoding_delay]);
        m->input_picture[encoding_delay] = pic;
    } else {
        nx_refstruct_unref(&pic);
    }
    return 0;
}

namespace {

// Cubes and fourth powers of large block scores pass 64 bits: the sum
// stops at the largest value, which no threshold reaches.
int64_t saturating_add(int64_t sum, unsigned __int128 term)
{
    // The sum is formed in 128 bits and only then compared, so the addition itself cannot wrap.
    const unsigned __int128 total = (unsigned __int128)sum + term;
    return total > (unsigned __int128)INT64_MAX ? INT64_MAX : (int64_t)total;
}

} // namespace

int64_t kr_mpv_frame_skip_score(KRMPVMainEncContext *m, const KRMPVPictureRecord *p,
                                const KRMPVPictureRecord *ref)
{
    KRMPVEncContext *s = &m->s;
    // The size of the exponent picks the measure: 0 the largest block score, 1 the sum, 2 to 4
    // sums of powers. A negative sign asks for a per-macroblock mean and a root at the end.
    const int mode = std::abs(m->frame_skip_exp);
    // The maximum and the sum of absolute values are kept in 64 bits too:
    // a large picture would overflow 32.
    int64_t score = 0, score64 = 0;
    alignas(16) uint8_t a[8 * 16], b[8 * 16];
    for (int plane = 0; plane < 3; plane++) {
        const int bw = plane ? 1 : 2;
        const int pw = plane_width(&s->c, plane, p->f->width);
        const int ph = plane_height(&s->c, plane, p->f->height);
        const ptrdiff_t ps = p->f->linesize[plane], rs = ref->f->linesize[plane];
        // The candidate where its source lies; the reference as
        // reconstructed.
        const uint8_t *cand_plane = kr_mpv_input_plane(m, p, plane);
        for (int y = 0; y < s->c.mb_height * bw; y++) {
            for (int x = 0; x < s->c.mb_width * bw; x++) {
                const int bx = 8 * x, by = 8 * y;
                const uint8_t *cand = cand_plane + by * ps + bx;
                const uint8_t *rptr = ref->f->data[plane] + by * rs + bx;
                int v;
                // The comparison takes a single stride for both blocks, so differing line sizes
                // also go through the scratch copies, which both use a stride of 16.
                if (ps == rs && bx + 8 <= pw && by + 8 <= ph) {
                    v = m->frame_skip_cmp_fn(s, cand, rptr, ps, 8);
                } else {
                    // The reference covers whole macroblocks; the candidate
                    // is read with its edges repeated, as they were coded.
                    fetch_block8(a, cand_plane, ps, pw, ph, bx, by);
                    for (int r = 0; r < 8; r++)
                        std::memcpy(b + r * 16, rptr + r * rs, 8);
                    v = m->frame_skip_cmp_fn(s, a, b, 16, 8);
                }
                const int64_t a1 = std::abs((int64_t)v);
                switch (mode) {
                case 0: score = std::max(score, a1); break;
                case 1: score += a1; break;
                case 2: score64 = saturating_add(score64, (unsigned __int128)a1 * a1); break;
                case 3: score64 = saturating_add(score64, (unsigned __int128)a1 * a1 * a1); break;
                case 4:
                    score64 = saturating_add(score64, (unsigned __int128)(a1 * a1) * (unsigned __int128)(a1 * a1));
                    break;
                }
            }
        }
    }
    // Modes 0 and 1 gather in score, the others in score64, so at most one of the two is non-zero
    // here.
    if (score)
        score64 = score;
    // Exponent -2 with a sum of 39600 over 99 macroblocks gives a mean of 400 and a result of 20,
    // which no longer depends on the picture size.
    if (m->frame_skip_exp < 0)
        score64 = (int64_t)std::pow((double)score64 / (s->c.mb_width * s->c.mb_height),
                                    -1.0 / m->frame_skip_exp);
    return score64;
}

int kr_mpv_skip_check(KRMPVMainEncContext *m, const KRMPVPictureRecord *p,
                      const KRMPVPictureRecord *ref)
{
    const int64_t score = kr_mpv_frame_skip_score(m, p, ref);
    // Either test alone is enough to skip. A zero threshold or a zero factor turns its own test
    // off, as the score is not negative. A factor of 32 at lambda 256 sets the second limit to 32.
    if (score < m->frame_skip_threshold)
        return 1;
    return score < (((int64_t)m->frame_skip_factor * m->s.lambda) >> 8);
}

int kr_mpv_select_input_picture(KRMPVMainEncContext *m)
{
    KRMPVEncContext *s = &m->s;
    NXCodecContext *avctx = s->c.avctx;
    KRMPVPictureRecord **in = m->input_picture;
    KRMPVPictureRecord **out = m->reordered_input_picture;

    // Slot 0 held the picture of the previous call. Dropping it moves the next B picture of a run
    // to the front, and new input is chosen only when none is left. A return of 0 can still leave
    // slot 0 empty.
    nx_refstruct_unref(&out[0]);
    for (int i = 1; i < KR_MAX_PICTURE_COUNT; i++)
        out[i - 1] = out[i];
    out[KR_MAX_PICTURE_COUNT - 1] = nullptr;
    if (out[0] || !in[0])
        return 0;

    if ((m->frame_skip_threshold || m->frame_skip_factor) &&
        m->picture_in_gop_number < m->gop_size && s->c.next_pic.ptr &&
        kr_mpv_skip_check(m, in[0], s->c.next_pic.ptr)) {
        nx_refstruct_unref(&in[0]);
        kr_vbv_update(m, 0);
        return 0;
    }

    if (!s->c.next_pic.ptr || m->intra_only) {
        out[0] = in[0];
        in[0] = nullptr;
        out[0]->f->pict_type = NX_PICTURE_TYPE_I;
        out[0]->coded_picture_number = m->coded_picture_number++;
        return 0;
    }

    if (avctx->flags & NX_CODEC_FLAG_PASS2) {
        const KRRateControlContext *rcc = &m->rc_context;
        for (int i = 0; i < m->max_b_frames + 1; i++) {
            // First-pass entries are indexed by display number, which is also the order of the
            // input queue.
            const int pict_num = in[0]->display_picture_number + i;
            if (pict_num >= rcc->num_entries)
                break;
            if (!in[i]) {
                // The queue ends here, so the picture before the gap has no later reference to
                // wait for, and its entry is turned into a P.
                if (pict_num > 0)
                    rcc->entry[pict_num - 1].new_pict_type = KR_PICTURE_TYPE_P;
                break;
            }
            in[i]->f->pict_type = (NXPictureType)rcc->entry[pict_num].new_pict_type;
        }
    }

    // From here on b_frames is also an index: input b_frames is coded first as P or I, and the
    // inputs before it become B pictures.
    int b_frames = b_frame_count(m);
    if (b_frames < 0)
        return b_frames;
    // Never past the queued pictures, whatever a strategy answered.
    while (b_frames && !in[b_frames])
        b_frames--;

    // A type already set on a queued picture cuts the run. Walking downwards lets the earliest one
    // win: with a run of 3 and input 1 marked P, the run becomes 1.
    for (int i = b_frames - 1; i >= 0; i--) {
        const int type = in[i]->f->pict_type;
        if (type && type != NX_PICTURE_TYPE_B)
            b_frames = i;
    }
    if (in[b_frames]->f->pict_type == NX_PICTURE_TYPE_B && b_frames == m->max_b_frames)
        nx_log(avctx, NX_LOG_ERROR, "warning, too many B-frames in a row\n");

    // With a group size of 12, 10 pictures done and a run of 3, the strict mode shortens the run
    // to 12 - 10 - 1 = 1, so its P is the last picture of the group. Otherwise input 3 becomes the
    // I, or input 0 when groups are closed.
    if (m->picture_in_gop_number + b_frames >= m->gop_size) {
        if ((s->mpv_flags & KR_MPV_FLAG_STRICT_GOP) && m->gop_size > m->picture_in_gop_number) {
            b_frames = m->gop_size - m->picture_in_gop_number - 1;
        } else {
            if (avctx->flags & NX_CODEC_FLAG_CLOSED_GOP)
                b_frames = 0;
            in[b_frames]->f->pict_type = NX_PICTURE_TYPE_I;
        }
    }
    if ((avctx->flags & NX_CODEC_FLAG_CLOSED_GOP) && b_frames &&
        in[b_frames]->f->pict_type == NX_PICTURE_TYPE_I)
        b_frames--;

    // Display order turns into coding order here: a run of 2 sends inputs 2, 0, 1 with consecutive
    // coded numbers. Ownership moves along, so each input slot is cleared, or the next shift of
    // the queue would release a picture still in use.
    out[0] = in[b_frames];
    in[b_frames] = nullptr;
    if (out[0]->f->pict_type != NX_PICTURE_TYPE_I)
        out[0]->f->pict_type = NX_PICTURE_TYPE_P;
    out[0]->coded_picture_number = m->coded_picture_number++;
    for (int i = 0; i < b_frames; i++) {
        out[i + 1] = in[i];
        in[i] = nullptr;
        out[i + 1]->f->pict_type = NX_PICTURE_TYPE_B;
        out[i + 1]->coded_picture_number = m->coded_picture_number++;
    }
    return 0;
}
