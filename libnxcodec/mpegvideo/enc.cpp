// Video encoder core set-up and teardown: option checks, the DSP and
// comparison tables, quantiser tables, per-macroblock tables, slice
// contexts and rate control.
#include "libnxcodec/mpegvideo/enc.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <mutex>

#include "libnxcodec/codec_internal.h"
#include "libnxcodec/encode.h"
#include "libnxcodec/mpegvideo/unquantize.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/refstruct.h"

namespace {

// Opens and closes the encoder whose main record sits at the start of the codec context's private
// data. kr_mpv_encode_init copies the user's options into that record, has check_rates and
// check_features reject or adjust them, picks the output format and then builds tables, slice
// contexts and rate control in dependency order. The static helpers share the same record and
// store each allocation in it before testing for failure. A set-up that stops half way therefore
// frees nothing itself, and kr_mpv_encode_end releases whatever the record holds.
constexpr int kQuantBiasShift = 8;
// Bytes for one quantiser matrix: 32 rows, one per quantiser scale 0 to 31, of 64 int entries. The
// 16-bit variant below holds four rows of 64 per scale instead of one.
constexpr int kQmatBlockBytes = 64 * 32 * (int)sizeof(int);
constexpr int kQmat16BlockBytes = 64 * 32 * 4 * (int)sizeof(uint16_t);

// Every int16 vector component maps to range code 1: the range-code choice
// looks up any component a vector table holds.
uint8_t default_fcode_tab[65536];
// Lets encoders opened at the same time on several threads share default_fcode_tab: one of them
// fills it, and the others wait until it is complete.
std::once_flag static_once;

// Fallback DC scale: 8 at every one of the 32 quantiser scales, used for luma and chroma alike
// when no table has been set.
const uint8_t dc_scale_8[32] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
                                8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};

// ISO/IEC 11172-2 default intra matrix, natural order.
const uint16_t default_intra_matrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
    19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
    22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
    26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83,
};

bool is_h263_family(int id)
{
    return id == NX_CODEC_ID_H263 || id == NX_CODEC_ID_H263P;
}

// Gives 3 for 4:4:4, 1 for 4:2:0 and 2 for everything else, so a pixel format missing from the
// list is treated as 4:2:2 rather than refused. The full-range J formats share the code of their
// plain counterparts.
int chroma_format_of(int pix_fmt)
{
    switch (pix_fmt) {
    case NX_PIX_FMT_YUV444P:
    case NX_PIX_FMT_YUVJ444P: return 3;
    case NX_PIX_FMT_YUV420P:
    case NX_PIX_FMT_YUVJ420P: return 1;
    default: return 2;
    }
}

// Steps 6 to 8 of the set-up: VBV size, rate constraints, tolerance.
int check_rates(KRMPVMainEncContext *m, NXCodecContext *avctx)
{
    KRMPVEncContext *s = &m->s;
    // A size is chosen only when a maximum rate is given without a buffer. The result counts units
    // of 16384 bits: MPEG-1/2 at up to 15 Mbit/s gets 112 units, or 1835008 bits, logged as 224
    // kbyte.
    if (avctx->maxrate && !avctx->bufsize) {
        int vbv_blocks = 0;
        if (s->c.codec_id == NX_CODEC_ID_MPEG1VIDEO || s->c.codec_id == NX_CODEC_ID_MPEG2VIDEO) {
            vbv_blocks = (int)(std::max<int64_t>(15000000, avctx->maxrate) * 112 / 15000000);
        } else if (s->c.codec_id == NX_CODEC_ID_MPEG4 || s->c.codec_id == NX_CODEC_ID_MSMPEG4V1 ||
                   s->c.codec_id == NX_CODEC_ID_MSMPEG4V2 || s->c.codec_id == NX_CODEC_ID_MSMPEG4V3) {
            const int64_t r = avctx->maxrate;
            // Piecewise linear in the maximum rate, with the pieces meeting at 40, 80 and 320
            // units. For example 1192000 bit/s gives 40 + 808000 / 40400 = 60 units.
            if (r < 384000)
                vbv_blocks = 40;
            else if (r < 2000000)
                vbv_blocks = (int)(40 + (r - 384000) / 40400);
            else if (r < 15000000)
                vbv_blocks = (int)(80 + (r - 2000000) * 240 / 13000000);
            else
                vbv_blocks = (int)(320 + (r - 15000000) * 440 / 23400000);
        }
        // Codecs without a rule above leave the count at 0, so bufsize stays unset and the pairing
        // test that follows rejects them; MJPEG with a maximum rate but no buffer size ends that
        // way.
        if (vbv_blocks) {
            avctx->bufsize = vbv_blocks * 16384;
            nx_log(avctx, NX_LOG_INFO, "Automatically choosing VBV buffer size of %d kbyte\n",
                   avctx->bufsize / 8192);
        }
    }
    // Both negations turn the values into flags, so this is true when exactly one of the two is
    // set. From here on a non-zero maxrate implies a non-zero bufsize.
    if ((!avctx->maxrate) != (!avctx->bufsize)) {
        nx_log(avctx, NX_LOG_ERROR,
               "Either both buffer size and max rate or neither must be specified\n");
        return NXERROR(EINVAL);
    }
    if (avctx->minrate && avctx->maxrate != avctx->minrate)
        nx_log(avctx, NX_LOG_INFO, "Warning min_rate > 0 but min_rate != max_rate isn't recommended!\n");
    if (avctx->minrate && avctx->minrate > avctx->bit_rate) {
        nx_log(avctx, NX_LOG_ERROR, "bitrate below min bitrate\n");
        return NXERROR(EINVAL);
    }
    if (avctx->maxrate && avctx->maxrate < avctx->bit_rate) {
        nx_log(avctx, NX_LOG_ERROR, "bitrate above max bitrate\n");
        return NXERROR(EINVAL);
    }
    // Only a log line: set-up carries on with these settings, unlike the two range tests above,
    // which stop it.
    if (avctx->maxrate && avctx->maxrate == avctx->bit_rate && avctx->minrate != avctx->maxrate)
        nx_log(avctx, NX_LOG_INFO, "impossible bitrate constraints, this will fail\n");
    // The buffer must hold at least one average frame. The test is cross-multiplied to stay in
    // integers: at 1000000 bit/s and time base 1/25 a frame averages 40000 bits, so a 32768-bit
    // buffer fails because 1000000 > 819200.
    if (avctx->bufsize &&
        avctx->bit_rate * (int64_t)avctx->time_base.num > avctx->bufsize * (int64_t)avctx->time_base.den) {
        nx_log(avctx, NX_LOG_ERROR, "VBV buffer too small for bitrate\n");
        return NXERROR(EINVAL);
    }
    // A tolerance below one average frame is raised to five frames instead of being refused. At
    // 1000000 bit/s and 1/25 a tolerance of 30000 is under 40000 and becomes 200000. This reads
    // fixed_qscale, so the caller has to set that first; a fixed quantiser skips the adjustment.
    if (!m->fixed_qscale && avctx->time_base.den > 0 &&
        avctx->bit_rate * (double)avctx->time_base.num / avctx->time_base.den >
            avctx->bit_rate_tolerance) {
        const double nbt = avctx->bit_rate * (double)avctx->time_base.num / avctx->time_base.den * 5;
        nx_log(avctx, NX_LOG_WARNING, "bitrate tolerance %d too small for bitrate %" PRId64 ", overriding\n",
               avctx->bit_rate_tolerance, avctx->bit_rate);
        // The product is computed as a double and capped, since five frames at a high rate and a
        // slow time base can exceed an int.
        avctx->bit_rate_tolerance = nbt > INT_MAX ? INT_MAX : (int)nbt;
    }
    return 0;
}

// Step 9: features the codec cannot code.
int check_features(KRMPVMainEncContext *m, NXCodecContext *avctx)
{
    KRMPVEncContext *s = &m->s;
    const int id = s->c.codec_id;
    // Logs the reason and yields EINVAL, so each test below can refuse an option in a single
    // return.
    auto fail = [&](const char *msg) {
        nx_log(avctx, NX_LOG_ERROR, "%s", msg);
        return NXERROR(EINVAL);
    };
    if ((avctx->flags & NX_CODEC_FLAG_4MV) && id != NX_CODEC_ID_MPEG4 && !is_h263_family(id) &&
        id != NX_CODEC_ID_FLV1)
        return fail("4MV not supported by codec\n");
    if (s->c.obmc && avctx->mbd != KR_MB_DECISION_SIMPLE)
        return fail("OBMC is only supported with simple mb decision\n");
    if (s->c.quarter_sample && id != NX_CODEC_ID_MPEG4)
        return fail("qpel not supported by codec\n");
    // The one feature test that repairs instead of failing: the ratio in the user's context is
    // rewritten with both terms limited to 255, so 1000/300 becomes 10/3.
    if ((id == NX_CODEC_ID_MPEG4 || is_h263_family(id)) &&
        (avctx->sample_aspect_ratio.num > 255 || avctx->sample_aspect_ratio.den > 255)) {
        nx_log(avctx, NX_LOG_WARNING, "Invalid pixel aspect ratio %i/%i, limit is 255/255 reducing\n",
               avctx->sample_aspect_ratio.num, avctx->sample_aspect_ratio.den);
        nx_reduce(&avctx->sample_aspect_ratio.num, &avctx->sample_aspect_ratio.den,
                  avctx->sample_aspect_ratio.num, avctx->sample_aspect_ratio.den, 255);
    }
    if (is_h263_family(id) && (avctx->width > 2048 || avctx->height > 1152))
        return fail("H.263 does not support resolutions above 2048x1152\n");
    if (id == NX_CODEC_ID_FLV1 && (avctx->width > 65535 || avctx->height > 65535))
        return fail("FLV does not support resolutions above 16bit\n");
    // Masking with 3 keeps the remainder modulo 4, so 352x288 passes while 354x288 fails on its
    // width (354 & 3 = 2).
    if ((is_h263_family(id) || id == NX_CODEC_ID_RV20) && ((avctx->width & 3) || (avctx->height & 3)))
        return fail("width and height must be a multiple of 4\n");
    if ((id == NX_CODEC_ID_WMV1 || id == NX_CODEC_ID_WMV2) && (avctx->width & 1))
        return fail("width must be multiple of 2\n");
    if ((avctx->flags & (NX_CODEC_FLAG_INTERLACED_DCT | NX_CODEC_FLAG_INTERLACED_ME)) &&
        id != NX_CODEC_ID_MPEG4 && id != NX_CODEC_ID_MPEG2VIDEO)
        return fail("interlacing not supported by codec\n");
    if ((s->mpv_flags & KR_MPV_FLAG_CBP_RD) && !avctx->trellis)
        return fail("CBP RD needs trellis quant\n");
    if ((s->mpv_flags & KR_MPV_FLAG_QP_RD) && avctx->mbd != KR_MB_DECISION_RD)
        return fail("QP RD needs mbd=rd\n");
    // A threshold of 1000000000 or more counts as scene-change detection switched off, which is
    // the only setting accepted together with closed GOPs.
    if (m->scenechange_threshold < 1000000000 && (avctx->flags & NX_CODEC_FLAG_CLOSED_GOP)) {
        nx_log(avctx, NX_LOG_ERROR,
               "closed gop with scene change detection are not supported yet, set threshold to 1000000000\n");
        return NXERROR_PATCHWELCOME;
    }
    // Codecs other than MPEG-2 may force low delay only below normal compliance. B-frames are
    // refused for all of them, and max_b_frames must already hold its final value when this runs.
    if (avctx->flags & NX_CODEC_FLAG_LOW_DELAY) {
        if (id != NX_CODEC_ID_MPEG2VIDEO && avctx->strict >= NX_COMPLIANCE_NORMAL)
            return fail("low delay forcing is only available for mpeg2, set strict_std_compliance to "
                        "'unofficial' or lower in order to allow it\n");
        if (m->max_b_frames)
            return fail("B-frames cannot be used with low delay\n");
    }
    if (avctx->slices > 1 && !(avctx->codec->p.capabilities & NX_CODEC_CAP_SLICE_THREADS))
        return fail("Multiple slices are not supported by this codec\n");
    return 0;
}

// Step 21: the quantiser tables, and for the non-MJPEG formats the
// matrices and their reciprocals.
int init_matrices(KRMPVMainEncContext *m, NXCodecContext *avctx)
{
    KRMPVEncContext *s = &m->s;
    const bool mjpeg = s->c.out_format == KR_FMT_MJPEG;
    // Number of matrices: luma intra, a separate chroma intra for MJPEG, and inter unless the
    // encoder is intra-only. An intra-only MJPEG encoder thus allocates 2 and an intra-only
    // SpeedHQ encoder 1.
    const int n = 1 + (mjpeg ? 1 : 0) + (m->intra_only ? 0 : 1);
    auto *q32 = static_cast<int(*)[64]>(nx_mallocz((size_t)n * kQmatBlockBytes));
    auto *q16 = static_cast<uint16_t(*)[4][64]>(nx_mallocz((size_t)n * kQmat16BlockBytes));
    // The base pointers go into the record before the check, so if just one allocation succeeds
    // teardown can still find and free it.
    s->q_intra_matrix = q32;
    s->q_intra_matrix16 = q16;
    if (!q32 || !q16)
        return NXERROR(ENOMEM);
    // Index of the matrix slot that inter uses: slot 1 normally, slot 2 when MJPEG chroma occupies
    // slot 1. Each slot is 32 rows long.
    int next = 1;
    if (mjpeg) {
        s->q_chroma_intra_matrix = q32 + 32;
        s->q_chroma_intra_matrix16 = q16 + 32;
        next = 2;
    } else {
        // Chroma aliases the luma table here. Only the luma pointer owns the memory, and writing
        // through one name changes the other.
        s->q_chroma_intra_matrix = s->q_intra_matrix;
        s->q_chroma_intra_matrix16 = s->q_intra_matrix16;
    }
    if (!m->intra_only) {
        s->q_inter_matrix = q32 + 32 * next;
        s->q_inter_matrix16 = q16 + 32 * next;
    }
    // MJPEG leaves with its tables allocated but still all zero; nothing in this set-up step fills
    // them.
    if (mjpeg)
        return 0;

    const int ret = kr_check_codec_matrices(avctx, 3, 1, 255);
    if (ret < 0)
        return ret;
    // The H.261/H.263 formats fall back to a constant 16 for intra; other formats take the default
    // matrix above. A matrix supplied by the user wins in both cases.
    const bool flat = s->c.out_format == KR_FMT_H263 || s->c.out_format == KR_FMT_H261;
    for (int i = 0; i < 64; i++) {
        // Sources are read in natural order i and stored at the position j that the transform's
        // coefficient order gives them. A quantiser matrix stored without this mapping would pair
        // steps with the wrong coefficients.
        const int j = s->c.idsp.scan_permutation[i];
        const int intra = avctx->intra_matrix ? avctx->intra_matrix[i] : flat ? 16 : default_intra_matrix[i];
        const int inter = avctx->inter_matrix ? avctx->inter_matrix[i] : 16;
        s->c.intra_matrix[j] = s->c.chroma_intra_matrix[j] = (uint16_t)intra;
        s->c.inter_matrix[j] = (uint16_t)inter;
    }
    // Fills the scales from the user's qmin up to 31, the last row a table has. The bias must be
    // chosen before this call because it is passed in here.
    kr_convert_matrix(s, s->q_intra_matrix, s->q_intra_matrix16, s->c.intra_matrix,
                      s->intra_quant_bias, avctx->qmin, 31, 1);
    // The pointer is null for an intra-only encoder, which has no inter table to fill.
    if (s->q_inter_matrix)
        kr_convert_matrix(s, s->q_inter_matrix, s->q_inter_matrix16, s->c.inter_matrix,
                          s->inter_quant_bias, avctx->qmin, 31, 0);
    return 0;
}

// Step 23: per-macroblock and motion-vector tables.
int init_mb_tables(KRMPVMainEncContext *m, NXCodecContext *avctx)
{
    KRMPVEncContext *s = &m->s;
    const size_t mb_array = (size_t)s->c.mb_stride * s->c.mb_height;
    // One block carries four tables: three of 16-bit entries and one of bytes, hence 7 bytes per
    // entry. With a stride of 46 and 36 rows that is 1656 entries and 11592 bytes, with mb_mean
    // starting at byte 9936.
    auto *mb = static_cast<uint8_t *>(nx_mallocz(mb_array * 7));
    m->mb_table_base = mb;
    s->lambda_table = static_cast<int *>(nx_calloc(mb_array, sizeof(int)));
    if (!mb || !s->lambda_table)
        return NXERROR(ENOMEM);
    // The 16-bit tables come first so that they stay aligned whatever the macroblock count; the
    // byte table can start anywhere and goes last.
    s->mb_type = reinterpret_cast<uint16_t *>(mb);
    s->mb_var = s->mb_type + mb_array;
    s->mc_mb_var = s->mb_var + mb_array;
    s->mb_mean = reinterpret_cast<uint8_t *>(s->mc_mb_var + mb_array);

    // Each table has a spare row above and below the picture plus one extra entry. Stride 46 and
    // 36 rows give 38 * 46 + 1 = 1749 entries.
    const size_t mv_table_size = (size_t)(s->c.mb_height + 2) * s->c.mb_stride + 1;
    const bool bframes = m->max_b_frames > 0;
    const bool field_select =
        s->c.codec_id == NX_CODEC_ID_MPEG4 || (avctx->flags & NX_CODEC_FLAG_INTERLACED_ME);
    if (field_select) {
        auto *fs = static_cast<uint8_t *>(nx_mallocz(mv_table_size * (bframes ? 12 : 4)));
        m->field_select_base = fs;
        if (!fs)
            return NXERROR(ENOMEM);
        // Skips the border row and one entry, as for the vector tables, so the neighbours above
        // and to the left of the first macroblock can be indexed. The block itself is owned by
        // field_select_base; these pointers must not be freed.
        uint8_t *p = fs + s->c.mb_stride + 1;
        for (int i = 0; i < 2; i++, p += mv_table_size)
            s->p_field_select_table[i] = p;
        if (bframes)
            for (int d = 0; d < 2; d++)
                for (int i = 0; i < 2; i++, p += mv_table_size)
                    s->b_field_select_table[d][i] = p;
    }
    // One table for P vectors, five more with B-frames, and eight more (2 x 2 x 2) when B fields
    // are also searched, so 1, 6 or 14. The pointer walk below must take exactly this many tables
    // from the block.
    const int tables = bframes ? 6 + (field_select ? 8 : 0) : 1;
    auto *mv = static_cast<int16_t(*)[2]>(nx_calloc(mv_table_size * tables, 4));
    m->mv_table_base = mv;
    if (!mv)
        return NXERROR(ENOMEM);
    // Entry (0,0) sits mb_stride + 1 into the table, so index -mb_stride - 1, the neighbour above
    // and to the left, is the first element allocated.
    int16_t(*p)[2] = mv + s->c.mb_stride + 1;
    s->p_mv_table = p;
    if (bframes) {
        int16_t(**named[5])[2] = {&s->b_forw_mv_table, &s->b_back_mv_table, &s->b_bidir_forw_mv_table,
                                  &s->b_bidir_back_mv_table, &s->b_direct_mv_table};
        // Steps to the next table before storing, because p still points at the P table. After the
        // last named table p stays on it, and the field tables continue from there in the same
        // way.
        for (auto t : named)
            *t = (p += mv_table_size);
        if (field_select)
            for (int d = 0; d < 2; d++)
                for (int i = 0; i < 2; i++)
                    for (int k = 0; k < 2; k++)
                        s->b_field_mv_table[d][i][k] = (p += mv_table_size);
    }
    return 0;
}

} // namespace

void kr_mpv_encode_init_static(void)
{
    // A byte-wise fill works because the entries are single bytes. Running it again would write
    // the same values.
    std::memset(default_fcode_tab, 1, sizeof(default_fcode_tab));
}

int kr_mpv_me_cmp_init(KRMPVEncContext *s, NXCodecContext *avctx)
{
    // Valid only while s is the first member of the main record and the caller passes that
    // embedded one; a slice context cannot be used here.
    auto *m = reinterpret_cast<KRMPVMainEncContext *>(s);
    KRMECmpFuncs mecc;
    kr_me_cmp_setup(&mecc, avctx);
    int ret = kr_me_init(&s->me, avctx, &mecc, 1);
    if (ret < 0)
        return ret;
    // The bit-count and rate-distortion metrics need code-length tables a
    // client may not have.
    const int skip = m->frame_skip_cmp & 0xFF;
    if ((skip == KR_CMP_BIT || skip == KR_CMP_RD) &&
        (!s->inter_ac_vlc_length || !s->luma_dc_vlc_length || !s->intra_ac_vlc_length)) {
        nx_log(avctx, NX_LOG_ERROR, "invalid cmp function selection\n");
        return NXERROR(EINVAL);
    }
    KRCmpFunc row[6];
    ret = kr_set_cmp(&mecc, row, m->frame_skip_cmp, 1);
    if (ret < 0)
        return ret;
    m->frame_skip_cmp_fn = row[1];
    // The comparison pair for the interlaced DCT choice is looked up only when that flag is set.
    // It reuses row, so the skip function had to be saved before this point.
    if (avctx->flags & NX_CODEC_FLAG_INTERLACED_DCT) {
        ret = kr_set_cmp(&mecc, row, avctx->ildctcmp, 1);
        if (ret < 0)
            return ret;
        // Both entries are required here, at set-up, so that a metric lacking one of them is
        // reported as an error instead of leaving a null function pointer in ildct_cmp.
        if (!row[0] || !row[4])
            return NXERROR(EINVAL);
        s->ildct_cmp[0] = row[0];
        s->ildct_cmp[1] = row[4];
    }
    s->sum_abs_dctelem = mecc.sum_abs_coeffs;
    s->sad_cmp[0] = mecc.sad[0];
    s->sad_cmp[1] = mecc.sad[1];
    s->sse_cmp[0] = mecc.sse[0];
    s->sse_cmp[1] = mecc.sse[1];
    // n_sse_cmp is filled either way: with the noise-preserving metric if the macroblock
    // comparison asks for it, otherwise with plain squared error, so its users need no test of
    // their own.
    if ((avctx->mbcmp & 0xFF) == KR_CMP_NSSE) {
        s->n_sse_cmp[0] = mecc.nsse[0];
        s->n_sse_cmp[1] = mecc.nsse[1];
    } else {
        s->n_sse_cmp[0] = mecc.sse[0];
        s->n_sse_cmp[1] = mecc.sse[1];
    }
    return 0;
}

// Sets up the encoder in avctx->priv_data and returns 0 or a negative error. It also writes back
// into avctx, adjusting values such as the GOP size, B-frame count, time base and buffer size. Any
// error returns at once with earlier allocations still held by the record, for kr_mpv_encode_end
// to free.
int kr_mpv_encode_init(NXCodecContext *avctx)
{
    auto *m = static_cast<KRMPVMainEncContext *>(avctx->priv_data);
    KRMPVEncContext *s = &m->s;
    int ret;

    kr_mpv_common_set_defaults(&s->c);
    s->c.avctx = avctx;
    s->f_code = s->b_code = 1;
    // A client that installed its own range-code table keeps it. The default is entered at its
    // middle, so a signed component from -32768 to 32767 indexes it directly: -32768 reaches
    // element 0 and 32767 element 65535.
    if (!m->fcode_tab) {
        std::call_once(static_once, kr_mpv_encode_init_static);
        m->fcode_tab = default_fcode_tab + 32768;
    }
    if (!s->c.y_dc_scale_table)
        s->c.y_dc_scale_table = s->c.c_dc_scale_table = dc_scale_8;

    // The quantiser tables and transforms serve 8-bit samples only.
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(avctx->pix_fmt);
    if (desc && desc->comp[0].depth > 8) {
        nx_log(avctx, NX_LOG_ERROR, "Samples of more than 8 bits are not supported\n");
        return NXERROR(EINVAL);
    }
    s->c.chroma_format = chroma_format_of(avctx->pix_fmt);
    avctx->bits_per_raw_sample = std::clamp(avctx->bits_per_raw_sample, 0, 8);
    m->bit_rate = avctx->bit_rate;
    s->c.width = avctx->width;
    s->c.height = avctx->height;

    // The cap applies unless compliance is experimental or looser; there, longer intervals are
    // kept as given.
    if (avctx->gop_size > 600 && avctx->strict > NX_COMPLIANCE_EXPERIMENTAL) {
        nx_log(avctx, NX_LOG_WARNING, "keyframe interval too large!, reducing it from %d to %d\n",
               avctx->gop_size, 600);
        avctx->gop_size = 600;
    }
    m->gop_size = avctx->gop_size;

    // Too many B-frames are logged as an error but merely clamped to 16, while a negative count
    // stops the set-up. The clamp also keeps the tmp_frames loop further down inside its array of
    // 18.
    if (avctx->max_b_frames > KR_MAX_B_FRAMES) {
        nx_log(avctx, NX_LOG_ERROR, "Too many B-frames requested, maximum is %d.\n", KR_MAX_B_FRAMES);
        avctx->max_b_frames = KR_MAX_B_FRAMES;
    } else if (avctx->max_b_frames < 0) {
        nx_log(avctx, NX_LOG_ERROR,
               "max b frames must be 0 or positive for mpegvideo based encoders\n");
        return NXERROR(EINVAL);
    }
    m->max_b_frames = avctx->max_b_frames;
    s->c.codec_id = avctx->codec->p.id;
    if (m->max_b_frames && !(avctx->codec->p.capabilities & NX_CODEC_CAP_DELAY)) {
        nx_log(avctx, NX_LOG_ERROR, "B-frames not supported by codec\n");
        return NXERROR(EINVAL);
    }

    s->c.quarter_sample = (avctx->flags & NX_CODEC_FLAG_QPEL) != 0;
    s->rtp_mode = !!s->rtp_payload_size;
    m->user_specified_pts = NX_NOPTS_VALUE;
    // A GOP of 0 or 1 means every picture is intra. The stored interval then becomes 12, so later
    // code reading m->gop_size does not see zero.
    if (m->gop_size <= 1) {
        m->intra_only = 1;
        m->gop_size = 12;
    }
    // Has to precede adaptive_quant and check_rates, which both read it. A fixed quantiser
    // switches adaptive quantisation off even when masking options are set.
    m->fixed_qscale = !!(avctx->flags & NX_CODEC_FLAG_QSCALE);
    s->adaptive_quant = (avctx->lumi_mask || avctx->dark_mask || avctx->tcplx_mask ||
                         avctx->scplx_mask || avctx->p_mask || m->border_masking ||
                         (s->mpv_flags & KR_MPV_FLAG_QP_RD)) &&
                        !m->fixed_qscale;

    if ((ret = check_rates(m, avctx)) < 0 || (ret = check_features(m, avctx)) < 0)
        return ret;
    // The skip score knows five accumulations; past them it would stay 0
    // and every picture but one per GOP would be skipped.
    if (m->frame_skip_exp < -4 || m->frame_skip_exp > 4) {
        nx_log(avctx, NX_LOG_ERROR, "skip_exp must be between -4 and 4\n");
        return NXERROR(EINVAL);
    }

    if (m->b_frame_strategy && (avctx->flags & NX_CODEC_FLAG_PASS2)) {
        nx_log(avctx, NX_LOG_INFO, "notice: b_frame_strategy only affects the first pass\n");
        m->b_frame_strategy = 0;
    }

    const int64_t g = nx_gcd(avctx->time_base.den, avctx->time_base.num);
    // With both terms zero the divisor is 0, so testing for more than 1 also keeps the divisions
    // from running. A time base of 2/50 becomes 1/25.
    if (g > 1) {
        nx_log(avctx, NX_LOG_INFO, "removing common factors from framerate\n");
        avctx->time_base.den /= (int)g;
        avctx->time_base.num /= (int)g;
    }

    const int id = s->c.codec_id;
    if (id == NX_CODEC_ID_MPEG1VIDEO || id == NX_CODEC_ID_MPEG2VIDEO || id == NX_CODEC_ID_MJPEG ||
        id == NX_CODEC_ID_AMV || id == NX_CODEC_ID_SPEEDHQ) {
        // Biases are fractions of a quantiser step in units of 1/256: 3 << 5 = 96 is 3/8 of a step
        // for intra. The other branch uses -(1 << 6) = -64, a quarter step downwards, for inter.
        s->intra_quant_bias = 3 << (kQuantBiasShift - 3);
        s->inter_quant_bias = 0;
    } else {
        s->intra_quant_bias = 0;
        s->inter_quant_bias = -(1 << (kQuantBiasShift - 2));
    }

    // Every scale in use must be at least 1, and this runs before init_matrices takes qmin as its
    // first scale.
    if (avctx->qmin > avctx->qmax || avctx->qmin <= 0) {
        nx_log(avctx, NX_LOG_ERROR, "qmin and or qmax are invalid, they must be 0 < min <= max\n");
        return NXERROR(EINVAL);
    }
    nx_log(avctx, NX_LOG_DEBUG, "intra_quant_bias = %d inter_quant_bias = %d\n",
           s->intra_quant_bias, s->inter_quant_bias);

    switch (id) {
    case NX_CODEC_ID_MJPEG:
    case NX_CODEC_ID_AMV:
        s->c.out_format = KR_FMT_MJPEG;
        break;
    case NX_CODEC_ID_SPEEDHQ:
        s->c.out_format = KR_FMT_SPEEDHQ;
        break;
    default:
        // No other member of the family has an encoder here.
        return NXERROR_ENCODER_NOT_FOUND;
    }
    // Overrides the choice made from the GOP size: the formats accepted by the switch hold intra
    // pictures only. This must come before init_matrices, which sizes its allocation by this flag.
    m->intra_only = 1;
    avctx->delay = 0;
    s->c.low_delay = 1;

    avctx->has_b_frames = !s->c.low_delay;
    s->c.encoding = 1;
    s->c.progressive_frame = s->c.progressive_sequence =
        !(avctx->flags & (NX_CODEC_FLAG_INTERLACED_DCT | NX_CODEC_FLAG_INTERLACED_ME) ||
          s->c.alternate_scan);

    // One bit per picture type that has to be reconstructed after coding. PSNR, rate-distortion
    // decisions and frame skipping need the decoded result for all three types; an intra-only
    // encoder without them needs none, as no later picture predicts from it.
    if ((avctx->flags & NX_CODEC_FLAG_PSNR) || avctx->mbd == KR_MB_DECISION_RD ||
        m->frame_skip_threshold || m->frame_skip_factor)
        s->frame_reconstruction_bitfield = (1 << KR_PICTURE_TYPE_I) | (1 << KR_PICTURE_TYPE_P) |
                                           (1 << KR_PICTURE_TYPE_B);
    else if (!m->intra_only)
        s->frame_reconstruction_bitfield = (1 << KR_PICTURE_TYPE_I) | (1 << KR_PICTURE_TYPE_P);
    else
        s->frame_reconstruction_bitfield = 0;

    if (m->lmax < m->lmin) {
        nx_log(avctx, NX_LOG_WARNING, "Clipping lmin value to %d\n", m->lmax);
        m->lmin = m->lmax;
    }

    // init_matrices reads the scan permutation, so the transform and scan set-up has to come
    // before it.
    kr_mpv_setup_idct_and_scans(&s->c);
    KRMPVDequantFuncs dq;
    kr_mpv_dequant_setup(&dq, !!(avctx->flags & NX_CODEC_FLAG_BITEXACT));
    if (s->c.codec_id == NX_CODEC_ID_MPEG2VIDEO) {
        s->c.dct_unquantize_intra = dq.mpeg2_intra;
        s->c.dct_unquantize_inter = dq.mpeg2_inter;
    } else if (s->c.out_format == KR_FMT_H263 || s->c.out_format == KR_FMT_H261) {
        s->c.dct_unquantize_intra = dq.h263_intra;
        s->c.dct_unquantize_inter = dq.h263_inter;
    } else {
        s->c.dct_unquantize_intra = dq.mpeg1_intra;
        s->c.dct_unquantize_inter = dq.mpeg1_inter;
    }
    kr_fdctdsp_setup(&s->fdsp, avctx);
    kr_mpv_encdsp_setup(&s->mpvencdsp, avctx);
    kr_pixblockdsp_setup(&s->pdsp, 8);

    if ((ret = kr_mpv_me_cmp_init(s, avctx)) < 0)
        return ret;

    // Releases any statistics buffer left on the context before the pointer is replaced, which
    // would otherwise leak it.
    nx_freep(&avctx->stats_out);
    avctx->stats_out = static_cast<char *>(nx_mallocz(256));
    s->new_pic = nx_frame_alloc();
    s->c.picture_pool = kr_mpv_picture_pool_create(0);
    if (!avctx->stats_out || !s->new_pic || !s->c.picture_pool)
        return NXERROR(ENOMEM);

    if ((ret = init_matrices(m, avctx)) < 0)
        return ret;

    kr_mpv_dct_encode_init(s);
    // The thread contexts are cast to KRMPVEncContext further down, so each must be allocated at
    // the size of the full encoder record, not just of the KRMPVContext at its start.
    s->c.slice_ctx_size = sizeof(KRMPVEncContext);
    if ((ret = kr_mpv_common_init(&s->c)) < 0)
        return ret;

    // Uses mb_stride and mb_height to size its tables, so it has to follow the common
    // initialisation.
    if ((ret = init_mb_tables(m, avctx)) < 0)
        return ret;

    // Several slice contexts switch RTP mode on even if no payload size was requested.
    if (s->c.slice_context_count > 1)
        s->rtp_mode = 1;

    if ((ret = kr_mpv_init_duplicate_contexts(&s->c)) < 0)
        return ret;

    if (m->noise_reduction) {
        // Two rows of 64 offsets, shared by all slices, while every slice gets its own error sums:
        // 2 * 64 ints, or 512 bytes. The extra 128 bytes leave room for rounding the start address
        // up.
        s->dct_offset = static_cast<uint16_t(*)[64]>(nx_mallocz(2 * 64 * sizeof(uint16_t)));
        m->dct_error_sum_base = nx_mallocz((size_t)s->c.slice_context_count * 512 + 128);
        if (!s->dct_offset || !m->dct_error_sum_base)
            return NXERROR(ENOMEM);
    }
    const int n = s->c.slice_context_count;
    for (int i = 0; i < n; i++) {
        auto *t = reinterpret_cast<KRMPVEncContext *>(s->c.thread_context[i]);
        t->block = t->blocks[0];
        if (m->noise_reduction) {
            auto base = reinterpret_cast<uintptr_t>(m->dct_error_sum_base);
            // Rounds up to a multiple of 128, for example 0x1010 to 0x1080. Since 512 is itself a
            // multiple of 128, every slice's sums stay aligned. Only the unrounded base may be
            // freed.
            base = (base + 127) & ~uintptr_t(127);
            t->dct_error_sum = reinterpret_cast<int(*)[64]>(base + (uintptr_t)i * 512);
            // Borrowed, not owned: every slice points at the same offsets, which teardown frees
            // once through the main record.
            t->dct_offset = s->dct_offset;
        }
        if (s->c.dc_val) {
            // Elements per slice: a luma part in 8x8 blocks plus two chroma parts in macroblocks.
            // With 3 rows, b8_stride 9 and mb_stride 5 this is 7 * 9 + 2 * 4 * 5 = 103. The DC
            // areas lie one element further apart than the AC ones, so slice 2 starts at DC 208
            // and AC 206.
            const size_t region = (size_t)(2 * s->c.mb_height + 1) * s->c.b8_stride +
                                  (size_t)2 * (s->c.mb_height + 1) * s->c.mb_stride;
            t->c.dc_val = s->c.dc_val + region * i + i;
            if (s->c.ac_val)
                t->c.ac_val = s->c.ac_val + region * i;
        }
    }

    if ((ret = kr_rate_control_init(m)) < 0)
        return ret;

    // Strategy 2 keeps max_b_frames + 2 reduced pictures. Each dimension is shifted right by
    // brd_scale, so 720x576 with a scale of 1 becomes 360x288.
    if (m->b_frame_strategy == 2) {
        for (int i = 0; i < m->max_b_frames + 2; i++) {
            m->tmp_frames[i] = nx_frame_alloc();
            if (!m->tmp_frames[i])
                return NXERROR(ENOMEM);
            m->tmp_frames[i]->format = NX_PIX_FMT_YUV420P;
            m->tmp_frames[i]->width = s->c.width >> m->brd_scale;
            m->tmp_frames[i]->height = s->c.height >> m->brd_scale;
            if ((ret = nx_frame_get_buffer(m->tmp_frames[i], 0)) < 0)
                return ret;
        }
    }

    NXCPBProperties *cpb = kr_encode_add_cpb_side_data(avctx);
    if (!cpb)
        return NXERROR(ENOMEM);
    // Published last so that the values are the adjusted ones, including a buffer size that
    // check_rates picked.
    cpb->max_bitrate = avctx->maxrate;
    cpb->min_bitrate = avctx->minrate;
    cpb->average_bitrate = avctx->bit_rate;
    cpb->buffer_size = avctx->bufsize;
    return 0;
}

// Releases everything the set-up stored and returns 0. It also copes with a context that has no
// private data and with a set-up that stopped early, as pointers never filled in are expected to
// be null.
int kr_mpv_encode_end(NXCodecContext *avctx)
{
    auto *m = static_cast<KRMPVMainEncContext *>(avctx->priv_data);
    if (!m)
        return 0;
    KRMPVEncContext *s = &m->s;
    kr_rate_control_uninit(&m->rc_context);
    kr_mpv_common_end(&s->c);
    nx_refstruct_unref(&s->c.picture_pool);
    // Both queues hold counted references, so a picture present in each is released once per
    // queue.
    for (int i = 0; i < KR_MAX_PICTURE_COUNT; i++) {
        nx_refstruct_unref(&m->input_picture[i]);
        nx_refstruct_unref(&m->reordered_input_picture[i]);
    }
    for (auto &f : m->tmp_frames)
        nx_frame_free(&f);
    nx_frame_free(&s->new_pic);
    nx_freep(&avctx->stats_out);
    nx_freep(&m->mv_table_base);
    nx_freep(&m->field_select_base);
    nx_freep(&m->dct_error_sum_base);
    nx_freep(&m->mb_table_base);
    nx_freep(&s->lambda_table);
    nx_freep(&s->q_intra_matrix);
    nx_freep(&s->q_intra_matrix16);
    nx_freep(&s->dct_offset);
    // These point into, or alias, the two quantiser blocks just freed, so they are cleared rather
    // than freed; freeing them as well would release the same memory twice. The same holds for the
    // table pointers that follow.
    s->q_chroma_intra_matrix = s->q_inter_matrix = nullptr;
    s->q_chroma_intra_matrix16 = s->q_inter_matrix16 = nullptr;
    s->p_mv_table = nullptr;
    s->mb_type = s->mb_var = s->mc_mb_var = nullptr;
    s->mb_mean = nullptr;
    s->dct_error_sum = nullptr;
    return 0;
}
