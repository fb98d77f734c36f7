// SBR QMF analysis and synthesis banks and the per-frame apply step.
#include <cstring>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/aac/sbr.h"
#include "libnxutil/float_dsp.h"
#include "libnxutil/log.h"

// Splits each channel's audio into 32 slots of 32 complex bands, rebuilds the upper bands from the
// lower ones, and turns the result back into samples with 64 bands, or 32 when downsampled. The
// apply step finishes analysis and band rebuilding for its channels before any synthesis, because
// synthesis writes over the same left and right arrays. Both banks share one scratch buffer that
// carries nothing between calls, while the sample history, synthesis offset and Ypos persist from
// frame to frame.
void kr_sbr_qmf_analysis(NXFloatDSPContext *fdsp, NXTXContext *mdct, NXTXFunction mdct_fn,
                         KRSBRDSPFuncs *dsp, const float *in, float *x, float z[320],
                         float W[2][32][32][2], int buf_idx)
{
    memmove(x, x + 1024, (320 - 32) * sizeof(*x));
    memcpy(x + 288, in, 1024 * sizeof(*x));
    for (int i = 0; i < 32; i++) {
        // Each slot windows 320 samples and moves on by 32, so slot 31 ends at 992 + 320 = 1312,
        // exactly the 288 saved plus 1024 new samples.
        fdsp->vector_fmul_reverse(z, kr_sbr_qmf_window_half, x, 320);
        dsp->sum_five_blocks(z);
        dsp->qmf_pre_reorder(z);
        mdct_fn(mdct, z, z + 64, sizeof(float));
        dsp->qmf_post_reorder(W[buf_idx][i], z);
        x += 32;
    }
}

// Overwrites X while preparing the transform input, so a caller must first copy what it still
// needs. Writes 32 slots of 64 samples, 2048 in all, or 1024 with div set to 1.
void kr_sbr_qmf_synthesis(NXTXContext *mdct, NXTXFunction mdct_fn, KRSBRDSPFuncs *dsp,
                          NXFloatDSPContext *fdsp, float *out, float X[2][38][64],
                          float mdct_buf[2][64], float *v0, int *v_off, int div)
{
    const float *window = div ? kr_sbr_qmf_window_half : kr_sbr_qmf_window;
    const int step = 128 >> div;
    const int bands = 64 >> div;
    for (int i = 0; i < 32; i++) {
        // v0 fills downwards. At the wrap the newest 1152 floats move to the top and the offset
        // becomes 2304 - 1152 - 128 = 1024, right below them (1664 with div). The copy starts at
        // v0 itself, so it relies on the offset having reached 0.
        if (*v_off < step) {
            const int keep = 1152 >> div;
            memcpy(&v0[2304 - keep], v0, keep * sizeof(float));
            *v_off = 2304 - keep - step;
        } else {
            *v_off -= step;
        }
        float *v = v0 + *v_off;
        if (div) {
            // One transform serves both parts here: the negated real half comes first, then the
            // imaginary half in reverse.
            for (int n = 0; n < 32; n++) {
                X[0][i][n] = -X[0][i][n];
                X[0][i][32 + n] = X[1][i][31 - n];
            }
            mdct_fn(mdct, mdct_buf[0], X[0][i], sizeof(float));
            dsp->qmf_deinterleave_negate(v, mdct_buf[0]);
        } else {
            dsp->negate_odd_64(X[1][i]);
            mdct_fn(mdct, mdct_buf[0], X[0][i], sizeof(float));
            mdct_fn(mdct, mdct_buf[1], X[1][i], sizeof(float));
            dsp->qmf_deinterleave_butterfly(v, mdct_buf[1], mdct_buf[0]);
        }
        static const int offsets[9] = {192, 256, 448, 512, 704, 768, 960, 1024, 1216};
        fdsp->vector_fmul(out, v, window, bands);
        // Ten blocks of v are weighted and summed. The furthest read ends at 1216 + 64 = 1280,
        // halved with div, so the highest offsets still fit: 1024 + 1280 = 1664 + 640 = 2304.
        for (int r = 0; r < 9; r++)
            fdsp->vector_fmul_add(out, v + (offsets[r] >> div), window + ((64 * (r + 1)) >> div),
                                  out, bands);
        out += bands;
    }
}

void kr_aac_sbr_synthesize(KRAACDecContext *ac, ChannelElement *che, int id_aac, float *left,
                           float *right)
{
    KRSBRContext *sbr = kr_aac_sbr_context_get(che);
    if (!sbr) {
        nx_log(ac->codec_ctx, NX_LOG_ERROR, "No memory for the SBR state.\n");
        return;
    }
    KRMPEG4AudioConfig *m4ac = kr_aac_cur_config(ac);
    const int downsampled = m4ac->ext_sample_rate < sbr->sample_rate;
    int channels = id_aac == KR_AAC_TYPE_CPE ? 2 : 1;

    // A mismatch disables SBR but does not return, so the frame still passes through both banks.
    if (id_aac != sbr->id_aac) {
        nx_log(ac->codec_ctx, id_aac == KR_AAC_TYPE_LFE ? NX_LOG_VERBOSE : NX_LOG_WARNING,
               "element type mismatch %d != %d\n", id_aac, sbr->id_aac);
        kr_sbr_disable(sbr);
    }
    if (sbr->start && !sbr->ready_for_dequant) {
        nx_log(ac->codec_ctx, NX_LOG_ERROR, "No quantized data read for sbr_dequant.\n");
        kr_sbr_disable(sbr);
    }
    // The last frame's band limits move to slot 0 unless the flag is set; clearing it makes the
    // skip last one frame.
    if (!sbr->kx_m_previous) {
        sbr->kx[0] = sbr->kx[1];
        sbr->m[0] = sbr->m[1];
    } else {
        sbr->kx_m_previous = 0;
    }
    if (sbr->start) {
        kr_sbr_dequantize(sbr, id_aac);
        // Consumed: a later frame that arrives with start set but no newly read data is caught by
        // the check above.
        sbr->ready_for_dequant = 0;
    }
    for (int ch = 0; ch < channels; ch++) {
        KRSBRData *d = &sbr->data[ch];
        kr_sbr_qmf_analysis(ac->float_dsp, sbr->mdct_ana, sbr->mdct_ana_fn, &sbr->dsp, ch ? right : left,
                            d->analysis_filterbank_samples, sbr->qmf_filter_scratch[0], d->W,
                            d->Ypos);
        sbr->copy_low_band(sbr, sbr->X_low, d->W, d->Ypos);
        // W was filled at the old index and Y uses the new one. From Ypos 0, W[0] is written, then
        // Y[1] is built while Y[0] keeps the previous frame.
        d->Ypos ^= 1;
        if (sbr->start) {
            sbr->inverse_filter_coeffs(&sbr->dsp, sbr->alpha0, sbr->alpha1, sbr->X_low,
                                       sbr->k[0]);
            kr_sbr_chirp_factors(sbr, d);
            kr_sbr_generate_hf(ac->codec_ctx, sbr, sbr->X_high, sbr->X_low, sbr->alpha0,
                               sbr->alpha1, d->bw_array, d->t_env, d->bs_num_env);
            if (kr_sbr_map_envelopes(ac->codec_ctx, sbr, d, d->e_a) >= 0) {
                kr_sbr_estimate_envelope(sbr->e_curr, sbr->X_high, sbr, d);
                kr_sbr_compute_gains(sbr, d, d->e_a);
                sbr->assemble_hf(d->Y[d->Ypos], sbr->X_high, sbr, d, d->e_a);
            }
        }
        // The next channel reuses X_low and X_high, so X[ch] must be built now. This runs even
        // when envelope mapping fails.
        sbr->build_synthesis_input(sbr, sbr->X[ch], d->Y[1 - d->Ypos], d->Y[d->Ypos],
                                   sbr->X_low, ch);
    }
    if (m4ac->ps == 1) {
        // Until a header has been seen both outputs get the same signal. The copy must precede
        // synthesis, which alters X[0].
        if (sbr->ps.header_seen)
            kr_ps_apply(&sbr->ps, sbr->X[0], sbr->X[1], sbr->kx[1] + sbr->m[1]);
        else
            memcpy(sbr->X[1], sbr->X[0], sizeof(sbr->X[0]));
        channels = 2;
    }
    kr_sbr_qmf_synthesis(sbr->mdct, sbr->mdct_fn, &sbr->dsp, ac->float_dsp, left, sbr->X[0],
                         sbr->qmf_filter_scratch, sbr->data[0].synthesis_filterbank_samples,
                         &sbr->data[0].synthesis_filterbank_samples_offset, downsampled);
    if (channels == 2)
        kr_sbr_qmf_synthesis(sbr->mdct, sbr->mdct_fn, &sbr->dsp, ac->float_dsp, right, sbr->X[1],
                             sbr->qmf_filter_scratch, sbr->data[1].synthesis_filterbank_samples,
                             &sbr->data[1].synthesis_filterbank_samples_offset, downsampled);
}
