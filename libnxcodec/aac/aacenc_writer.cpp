// Syntax of the AAC encoder's raw data blocks: element and channel pair
// headers, ics_info, the individual channel stream (section, scalefactor,
// pulse, TNS and spectral data) and the identification fill element.
#include <cstring>

#include "libnxcodec/aac/coder.h"
#include "libnxcodec/aac/aacenc_internal.h"
#include "libnxcodec/aac/tables.h"

namespace {

constexpr int kNoiseOffset = 90;
constexpr int kNoisePreBits = 9;
constexpr int kNoisePre = 256;

// The coders keep differences within -60..60; should one fall outside,
// the nearest codable one is written so the stream stays decodable.
// Returns the difference written.
int put_scalefactor_diff(KRBitWriter *pb, int diff)
{
    // The limits keep the table index diff + 60 within 0 to 120.
    diff = diff < -60 ? -60 : diff > 60 ? 60 : diff;
    kr_put_bits(pb, kr_aac_sf_code_lengths[diff + 60], kr_aac_sf_codewords[diff + 60]);
    return diff;
}

// Ordinary, noise and intensity bands each have their own running predictor, as in the decoder.
// Each predictor advances by the difference actually written, not the one wanted, so a clamped
// step doesn't shift later bands: from 100, a band at 170 is sent as +60 and read as 160, and a
// next band at 165 is sent as +5 and is exact again.
void put_scalefactors(KRAACEncContext *s, KRAACEncChannel *sce, int global_gain)
{
    const KRAACEncICS &ics = sce->ics;
    int off_sf = global_gain;
    int off_pns = global_gain - kNoiseOffset;
    int off_is = 0;
    bool noise_flag = true;
    for (int w = 0; w < ics.num_windows; w += ics.window_group_length[w]) {
        for (int g = 0; g < ics.max_sfb; g++) {
            const int b = w * 16 + g;
            // Zeroed bands carry no scalefactor in the stream and leave the predictors untouched.
            if (sce->zero_band[b])
                continue;
            const int v = sce->scalefactor[b];
            const int cb = sce->band_codebook[b];
            if (cb == KR_AAC_ENC_NOISE_BT) {
                const int diff = v - off_pns;
                // Just the first noise band of the channel uses the fixed-width field; later ones,
                // in other groups too, use the Huffman codes. With a global gain of 150 the
                // predictor starts at 60, so a first value of 70 is written as 10 + 256 = 266.
                if (noise_flag) {
                    noise_flag = false;
                    // The 9-bit field reaches 256 below to 255 above.
                    int d = diff + kNoisePre;
                    d = d < 0 ? 0 : d > 511 ? 511 : d;
                    kr_put_bits(&s->writer, kNoisePreBits, uint64_t(d));
                    off_pns += d - kNoisePre;
                } else {
                    off_pns += put_scalefactor_diff(&s->writer, diff);
                }
            } else if (cb == KR_AAC_ENC_INTENSITY_BT || cb == KR_AAC_ENC_INTENSITY_BT2) {
                off_is += put_scalefactor_diff(&s->writer, v - off_is);
            } else {
                off_sf += put_scalefactor_diff(&s->writer, v - off_sf);
            }
        }
    }
}

void put_pulse_data(KRAACEncContext *s, const KRAACEncPulse &pulse)
{
    kr_put_bits(&s->writer, 1, pulse.number_pulse != 0);
    if (!pulse.number_pulse)
        return;
    // The count is stored less one, so two bits hold 1 to 4 pulses.
    kr_put_bits(&s->writer, 2, uint64_t(pulse.number_pulse - 1));
    kr_put_bits(&s->writer, 6, uint64_t(pulse.pulse_start_sfb));
    for (int i = 0; i < pulse.number_pulse; i++) {
        kr_put_bits(&s->writer, 5, uint64_t(pulse.pulse_offset[i]));
        kr_put_bits(&s->writer, 4, uint64_t(pulse.pulse_amp[i]));
    }
}

// Must visit bands in the same order as put_scalefactors. Within a band the windows of a group
// follow one another, all coded with the scalefactor and codebook held at the group's first
// window.
void put_spectral_data(KRAACEncContext *s, KRAACEncChannel *sce)
{
    const KRAACEncICS &ics = sce->ics;
    for (int w = 0; w < ics.num_windows; w += ics.window_group_length[w]) {
        int start = 0;
        for (int g = 0; g < ics.max_sfb; g++) {
            const int b = w * 16 + g;
            if (sce->zero_band[b]) {
                // The offset has to pass over a skipped band too, or later bands would read the
                // wrong coefficients.
                start += ics.swb_width[g];
                continue;
            }
            for (int w2 = w; w2 < w + ics.window_group_length[w]; w2++)
                s->coder->quantize_and_write_band(
                    s, &s->writer, sce->spectrum + start + w2 * 128, nullptr, ics.swb_width[g],
                    sce->scalefactor[b], sce->band_codebook[b], s->lambda,
                    ics.window_near_clip[w]);
            start += ics.swb_width[g];
        }
    }
}

} // namespace

void kr_aac_put_ics_info(KRAACEncContext *s, const KRAACEncICS *info)
{
    KRBitWriter *pb = &s->writer;
    kr_put_bits(pb, 1, 0); // ics_reserved_bit
    kr_put_bits(pb, 2, uint64_t(info->window_sequence[0]));
    kr_put_bits(pb, 1, info->window_shape[0]);
    if (info->window_sequence[0] != KR_PSY_EIGHT_SHORT) {
        // Long blocks have six bits for max_sfb and short ones four, so short blocks can have at
        // most 15 bands; this also keeps the w * 16 + g indices of different windows apart.
        kr_put_bits(pb, 6, info->max_sfb);
        kr_put_bits(pb, 1, 0); // predictor_data_present
    } else {
        kr_put_bits(pb, 4, info->max_sfb);
        // A set bit joins window w to the group before it. Group lengths stand at the first window
        // of each group and are 0 elsewhere: {3,0,0,5,0,0,0,0} gives the bits 1,1,0,1,1,1,1.
        for (int w = 1; w < 8; w++)
            kr_put_bits(pb, 1, !info->window_group_length[w]);
    }
}

void kr_aac_put_element_header(KRAACEncContext *s, int type, int tag)
{
    kr_put_bits(&s->writer, 3, uint64_t(type));
    kr_put_bits(&s->writer, 4, uint64_t(tag));
}

void kr_aac_put_cpe_header(KRAACEncContext *s, const KRAACEncElement *cpe)
{
    KRBitWriter *pb = &s->writer;
    kr_put_bits(pb, 1, uint64_t(cpe->common_window));
    // Without a common window, each channel writes its own ics_info in kr_aac_put_channel_stream,
    // so the same flag must be passed there.
    if (!cpe->common_window)
        return;
    // The first channel's info is sent for both, so the second must have the same windows,
    // grouping and max_sfb.
    const KRAACEncICS &ics = cpe->channel[0].ics;
    kr_aac_put_ics_info(s, &ics);
    kr_put_bits(pb, 2, uint64_t(cpe->ms_mask_present));
    // Only mode 1 is followed by flags, one per band of each group; the other modes are complete
    // in the two bits.
    if (cpe->ms_mask_present != 1)
        return;
    for (int w = 0; w < ics.num_windows; w += ics.window_group_length[w])
        for (int g = 0; g < ics.max_sfb; g++)
            kr_put_bits(pb, 1, cpe->ms_used[w * 16 + g]);
}

void kr_aac_put_channel_stream(KRAACEncContext *s, KRAACEncElement *cpe, KRAACEncChannel *sce,
                               int common_window)
{
    (void)cpe;
    const KRAACEncICS &ics = sce->ics;
    // Taken before set_special_scalefactors can alter the scalefactors, and handed on to
    // put_scalefactors, so that the differences start from the very value written in these eight
    // bits.
    const int global_gain = sce->scalefactor[0];
    kr_put_bits(&s->writer, 8, uint64_t(global_gain));
    if (!common_window)
        kr_aac_put_ics_info(s, &ics);
    if (s->coder->set_special_scalefactors)
        s->coder->set_special_scalefactors(s, sce);
    for (int w = 0; w < ics.num_windows; w += ics.window_group_length[w])
        s->coder->write_section_data(s, sce, w, ics.window_group_length[w], s->lambda);
    put_scalefactors(s, sce, global_gain);
    put_pulse_data(s, sce->pulse);
    // The bit is written whether or not the coder can write TNS data, so a coder without that slot
    // must leave tns.present at 0.
    kr_put_bits(&s->writer, 1, uint64_t(!!sce->tns.present));
    if (s->coder->write_tns_data)
        s->coder->write_tns_data(s, sce);
    kr_put_bits(&s->writer, 1, 0); // gain_control_data_present
    put_spectral_data(s, sce);
}

void kr_aac_put_identification(KRAACEncContext *s, const char *text)
{
    KRBitWriter *pb = &s->writer;
    const int len = int(strlen(text));
    kr_put_bits(pb, 3, KR_AAC_ENC_FIL);
    // The payload is len + 2 bytes. From 15 up, the count field holds 15 and an extra byte holds
    // the total less 14: a 20-character text gives 15, then 8. That byte limits the text to 267
    // characters.
    const int count = len + 2 < 15 ? len + 2 : 15;
    kr_put_bits(pb, 4, uint64_t(count));
    if (len + 2 >= 15)
        kr_put_bits(pb, 8, uint64_t(len + 2 - 14));
    kr_put_bits(pb, 4, 0); // extension_type: fill data
    // Zero bits bring the text to a byte boundary of the writer.
    const int pad = (8 - (put_bits_count(pb) & 7)) & 7;
    kr_put_bits(pb, pad, 0);
    for (int i = 0; i < len; i++)
        kr_put_bits(pb, 8, uint8_t(text[i]));
    // Together the type, both paddings and the text make 4 + pad + 8 * len + 12 - pad bits,
    // exactly the len + 2 bytes announced, whatever the alignment was.
    kr_put_bits(pb, 12 - pad, 0);
}
