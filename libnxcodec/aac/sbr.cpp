// SBR state of a channel element: creation, release, the payload entry and
// the header.
#include "libnxcodec/aac/sbr.h"

#include <cstring>

#include "libnxcodec/aac/aacdec.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// The element and, once a frame carries or signals SBR, its SBR state. That
// state is some hundreds of kilobytes, which plain AAC streams never use;
// the element comes first so the core frees the record through its element
// pointer.
struct SBRElement {
    ChannelElement che;
    // Null until kr_aac_sbr_context_get() makes it.
    KRSBRContext *sbr;
    // Kept from the element's creation so that a state made later can be given the same type.
    int id_aac;
};

int bits_since(const KRBitReader *gb, uint32_t start)
{
    return static_cast<int>(gb->bit_pos - start);
}

} // namespace

void kr_aac_sbr_init()
{
    kr_ps_init_tables();
}

KRSBRContext *kr_aac_sbr_context(ChannelElement *che)
{
    // Valid only for elements made by kr_aac_sbr_element_init(): the cast relies on che being the
    // first member of the record, and a bare ChannelElement has no sbr behind it.
    return reinterpret_cast<SBRElement *>(che)->sbr;
}

int kr_aac_sbr_element_init(KRAACDecContext *, ChannelElement **slot, int id_aac)
{
    // Zeroed memory matters here, because a null sbr is what marks the state as not yet made. On
    // failure the caller's slot is left untouched.
    auto *rec = static_cast<SBRElement *>(nx_mallocz(sizeof(SBRElement)));
    if (!rec)
        return NXERROR(ENOMEM);
    *slot = &rec->che;
    rec->id_aac = id_aac;
    return 0;
}

// Returns the existing state or builds one that starts in pure upsampling mode, so a frame without
// a usable header can still be processed. The caller must handle null.
KRSBRContext *kr_aac_sbr_context_get(ChannelElement *che)
{
    auto *rec = reinterpret_cast<SBRElement *>(che);
    if (rec->sbr)
        return rec->sbr;
    auto *sbr = static_cast<KRSBRContext *>(nx_mallocz(sizeof(KRSBRContext)));
    if (!sbr)
        return nullptr;
    sbr->kx[0] = sbr->kx[1];
    sbr->id_aac = rec->id_aac;
    kr_sbr_disable(sbr);
    // The synthesis delay line starts where a full 1280-sample window ends.
    sbr->data[0].synthesis_filterbank_samples_offset = 2304 - (1280 - 128);
    sbr->data[1].synthesis_filterbank_samples_offset = 2304 - (1280 - 128);
    // Unit gain through the 64-band banks at 16-bit scale; the analysis
    // scale folds in the sign of its input reversal.
    const float synth_scale = 1.0f / (64 * 32768);
    const float ana_scale = -2.0f * 32768;
    if (nx_tx_init(&sbr->mdct, &sbr->mdct_fn, NX_TX_MDCT_FLOAT, 1, 64, &synth_scale, 0) < 0 ||
        nx_tx_init(&sbr->mdct_ana, &sbr->mdct_ana_fn, NX_TX_MDCT_FLOAT, 1, 64, &ana_scale, 0) < 0) {
        nx_tx_uninit(&sbr->mdct);
        nx_free(sbr);
        return nullptr;
    }
    kr_psdsp_setup(&sbr->ps.dsp);
    kr_sbrdsp_setup(&sbr->dsp);
    sbr->copy_low_band = kr_sbr_copy_low_band;
    sbr->assemble_hf = kr_sbr_assemble_hf;
    sbr->build_synthesis_input = kr_sbr_build_synthesis_input;
    sbr->inverse_filter_coeffs = kr_sbr_inverse_filter_coeffs;
    // Attached only once everything has succeeded, so a failed attempt leaves the record without a
    // state and the next call tries again.
    rec->sbr = sbr;
    return sbr;
}

void kr_aac_sbr_release(ChannelElement *che)
{
    auto *rec = reinterpret_cast<SBRElement *>(che);
    if (!rec->sbr)
        return;
    // The transforms are reachable only through the state, so they go before it. The element
    // record itself stays allocated.
    nx_tx_uninit(&rec->sbr->mdct);
    nx_tx_uninit(&rec->sbr->mdct_ana);
    nx_freep(&rec->sbr);
}

// Reads the header fields and works out how much must be rebuilt. A change in the spectrum
// parameters only raises reset, leaving the rebuild to the caller; a change in the limiter bands
// alone is handled here. The flag is never cleared here, so callers zero it before the frame.
int kr_sbr_read_header(KRSBRContext *sbr, KRBitReader *gb, int is_usac)
{
    const uint32_t start = gb->bit_pos;
    sbr->start = 1;
    sbr->ready_for_dequant = 0;
    sbr->usac = is_usac;
    // Taken before any field is overwritten, since the comparison below needs the previous
    // header's values.
    const KRSBRSpectrumParams old = sbr->spectrum_params;
    const int old_limiter_bands = sbr->bs_limiter_bands;

    if (!is_usac)
        sbr->bs_amp_res_header = kr_br_read1(gb);
    sbr->spectrum_params.bs_start_freq = static_cast<uint8_t>(kr_br_read(gb, 4));
    sbr->spectrum_params.bs_stop_freq = static_cast<uint8_t>(kr_br_read(gb, 4));
    // In the USAC case the crossover band keeps the value that kr_aac_sbr_read_usac_data() has
    // already stored.
    if (!is_usac)
        sbr->spectrum_params.bs_xover_band = static_cast<uint8_t>(kr_br_read(gb, 3));
    if (!is_usac)
        kr_br_skip(gb, 2); // bs_reserved (the USAC header has none)
    // Both flags come before either optional part, so they must be read together, ahead of the
    // fields they announce.
    const int extra_1 = kr_br_read1(gb);
    const int extra_2 = kr_br_read1(gb);
    if (extra_1) {
        sbr->spectrum_params.bs_freq_scale = static_cast<uint8_t>(kr_br_read(gb, 2));
        sbr->spectrum_params.bs_alter_scale = static_cast<uint8_t>(kr_br_read1(gb));
        sbr->spectrum_params.bs_noise_bands = static_cast<uint8_t>(kr_br_read(gb, 2));
    } else {
        // An absent part means these defaults, not the previous values: after a header with
        // bs_freq_scale 1, one without the part goes back to 2 and so triggers a reset.
        sbr->spectrum_params.bs_freq_scale = 2;
        sbr->spectrum_params.bs_alter_scale = 1;
        sbr->spectrum_params.bs_noise_bands = 2;
    }
    if (memcmp(&old, &sbr->spectrum_params, sizeof(old)))
        sbr->reset = 1;
    if (extra_2) {
        sbr->bs_limiter_bands = static_cast<int>(kr_br_read(gb, 2));
        sbr->bs_limiter_gains = static_cast<int>(kr_br_read(gb, 2));
        sbr->bs_interpol_freq = static_cast<int>(kr_br_read1(gb));
        sbr->bs_smoothing_mode = static_cast<int>(kr_br_read1(gb));
    } else {
        sbr->bs_limiter_bands = 2;
        sbr->bs_limiter_gains = 2;
        sbr->bs_interpol_freq = 1;
        sbr->bs_smoothing_mode = 1;
    }
    // A full reset rebuilds the limiter table as well.
    if (sbr->bs_limiter_bands != old_limiter_bands && !sbr->reset)
        kr_sbr_build_limiter_table(sbr);
    return bits_since(gb, start);
}

int kr_aac_sbr_read_extension(KRAACDecContext *ac, ChannelElement *che, KRBitReader *host,
                              int crc, int cnt, int id_aac)
{
    // The host always continues after the payload, whatever the parse does.
    KRBitReader copy = *host;
    KRBitReader *gb = &copy;
    // cnt includes 4 bits that are already consumed, so a payload with cnt 10 has 76 bits left to
    // skip.
    kr_br_skip_long(host, 8 * cnt - 4);
    KRSBRContext *sbr = kr_aac_sbr_context_get(che);
    if (!sbr) {
        nx_log(ac->codec_ctx, NX_LOG_ERROR, "No memory for the SBR state.\n");
        return cnt;
    }

    // Cleared for each payload, so that only a header in this one can trigger the rebuild.
    sbr->reset = 0;
    KRMPEG4AudioConfig *m4ac = kr_aac_cur_config(ac);
    if (!sbr->sample_rate)
        sbr->sample_rate = 2 * m4ac->sample_rate;
    if (!m4ac->ext_sample_rate)
        m4ac->ext_sample_rate = 2 * m4ac->sample_rate;

    // Taken before the checksum, so its 10 bits count towards the payload size checked at the end.
    const uint32_t start = gb->bit_pos;
    if (crc)
        kr_br_skip(gb, 10); // not verified
    // The current band range becomes the previous frame's before a new header can change it.
    sbr->kx[0] = sbr->kx[1];
    sbr->m[0] = sbr->m[1];
    sbr->kx_m_previous = 1;
    if (kr_br_read1(gb)) {
        kr_sbr_read_header(sbr, gb, 0);
        if (sbr->reset)
            kr_sbr_reset(ac->codec_ctx, sbr);
    }
    // Until a header has set start, the data is left unread and the element is only upsampled.
    if (sbr->start)
        kr_sbr_read_data(ac, sbr, gb, id_aac);

    const int count = bits_since(gb, start);
    // Pads the bits read to the payload's byte boundary. With cnt 10, reading 70 bits gives align
    // 6 and (70 + 6 + 4) / 8 = 10 bytes, which fits; reading 78 also gives 6 but makes 11 bytes,
    // an overrun.
    const int align = ((cnt << 3) - 4 - count) & 7;
    const unsigned bytes_read = static_cast<unsigned>(count + align + 4) >> 3;
    if (bytes_read > static_cast<unsigned>(cnt)) {
        nx_log(ac->codec_ctx, NX_LOG_ERROR, "Expected to read %d SBR bytes actually read %d.\n",
               cnt, static_cast<int>(bytes_read));
        // An overrun means the parse took in bits beyond the payload, so its values are dropped in
        // favour of plain upsampling. The return value stays cnt, as the host reader has already
        // moved on.
        kr_sbr_disable(sbr);
    }
    return cnt;
}

int kr_aac_sbr_usac_configure(KRAACDecContext *, ChannelElement *che, const KRUSACElementConfig *)
{
    // A state made later starts disabled; one kept from before is reset.
    if (KRSBRContext *sbr = kr_aac_sbr_context(che))
        kr_sbr_disable(sbr);
    return 0;
}

void kr_aac_sbr_clear_history(ChannelElement *che)
{
    // Uses the getter that does not allocate: an element without a state has no history to clear.
    KRSBRContext *sbr = kr_aac_sbr_context(che);
    if (!sbr)
        return;
    // The parameters stay: later frames code theirs against them.
    for (KRSBRData &d : sbr->data) {
        memset(d.analysis_filterbank_samples, 0, sizeof(d.analysis_filterbank_samples));
        memset(d.synthesis_filterbank_samples, 0, sizeof(d.synthesis_filterbank_samples));
        memset(d.W, 0, sizeof(d.W));
        memset(d.Y, 0, sizeof(d.Y));
    }
}

// Reads one USAC frame's SBR data: optional info and header first, then any table rebuild, then
// the element data. Unlike the extension reader it works directly on the caller's reader and
// passes a parse error back.
int kr_aac_sbr_read_usac_data(KRAACDecContext *ac, ChannelElement *che,
                              const KRUSACElementConfig *ec, KRBitReader *gb, int sbr_ch,
                              int indep)
{
    KRSBRContext *sbr = kr_aac_sbr_context_get(che);
    if (!sbr)
        return NXERROR(ENOMEM);
    sbr->reset = 0;
    sbr->usac = 1;
    sbr->sample_rate = kr_aac_cur_config(ac)->ext_sample_rate;
    sbr->id_aac = sbr_ch == 2 ? KR_AAC_TYPE_CPE : KR_AAC_TYPE_SCE;
    // An independent frame carries both parts without flag bits. Otherwise the header flag exists
    // only if info is set, so a single 0 bit keeps all earlier parameters.
    int info = 1, header = 1;
    if (!indep) {
        info = static_cast<int>(kr_br_read1(gb));
        header = info ? static_cast<int>(kr_br_read1(gb)) : 0;
    }
    // The crossover band of SbrInfo belongs to the spectrum parameters too:
    // a change of it rebuilds the tables like a header's change.
    const KRSBRSpectrumParams old = sbr->spectrum_params;
    if (info) {
        sbr->bs_amp_res_header = static_cast<int>(kr_br_read1(gb));
        sbr->spectrum_params.bs_xover_band = static_cast<uint8_t>(kr_br_read(gb, 4));
        sbr->bs_sbr_preprocessing = static_cast<int>(kr_br_read1(gb));
    }
    if (header) {
        if (kr_br_read1(gb)) { // sbrUseDfltHeader
            const int old_limiter_bands = sbr->bs_limiter_bands;
            // Bit 1 of the flags: a value of 2 gives 1, a value of 1 gives 0.
            sbr->inter_tes = ec->esbr_flags >> 1 & 1;
            KRSBRSpectrumParams &p = sbr->spectrum_params;
            p.bs_start_freq = ec->dflt_start_freq;
            p.bs_stop_freq = ec->dflt_stop_freq;
            p.bs_freq_scale = ec->dflt_freq_scale;
            p.bs_alter_scale = ec->dflt_alter_scale;
            p.bs_noise_bands = ec->dflt_noise_bands;
            sbr->bs_limiter_bands = ec->dflt_limiter_bands;
            sbr->bs_limiter_gains = ec->dflt_limiter_gains;
            // Two flags share this field, interpolation in bit 0 and smoothing in bit 1: a value
            // of 2 turns interpolation off and smoothing on.
            sbr->bs_interpol_freq = ec->dflt_interp_smooth & 1;
            sbr->bs_smoothing_mode = ec->dflt_interp_smooth >> 1 & 1;
            if (memcmp(&old, &p, sizeof(old)))
                sbr->reset = 1;
            else if (sbr->bs_limiter_bands != old_limiter_bands)
                kr_sbr_build_limiter_table(sbr);
        } else {
            kr_sbr_read_header(sbr, gb, 1);
        }
        sbr->start = 1;
    }
    // Needed even after kr_sbr_read_header(), whose own snapshot already contains the new
    // crossover band and so misses a change of it. It also covers frames with info but no header.
    if (memcmp(&old, &sbr->spectrum_params, sizeof(old)))
        sbr->reset = 1;
    sbr->kx[0] = sbr->kx[1];
    sbr->m[0] = sbr->m[1];
    sbr->kx_m_previous = 1;
    if (sbr->reset)
        kr_sbr_reset(ac->codec_ctx, sbr);
    sbr->usac = 1; // a failed rebuild turns SBR off, which clears it
    // Set after the header step, because kr_sbr_read_header() clears it.
    sbr->ready_for_dequant = 1;
    return kr_sbr_read_usac_element(ac, sbr, gb, sbr_ch, indep);
}
