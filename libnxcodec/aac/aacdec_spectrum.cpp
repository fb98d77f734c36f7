// AAC spectral data: scalefactor gains, Huffman-coded coefficients of the
// eleven books, noise substitution and pulses. The spectrum is kept
// negated (negative coefficient gains) for the inverse MDCT in use.
#include <cmath>
#include <cstring>

#include "libnxcodec/aac/aacdec.h"
#include "libnxcodec/aac/tables.h"
#include "libnxutil/log.h"

namespace {

// negative must be 0 or 1. The sign bit is flipped rather than set, so a negative gain turns
// positive.
inline float with_sign(float v, unsigned negative)
{
    uint32_t bits;
    memcpy(&bits, &v, 4);
    bits ^= negative << 31;
    memcpy(&v, &bits, 4);
    return v;
}

// Books count from 1, the tables from 0. The symbol packs the digits with sign and escape
// information, and the layout differs by kind of book, as read_band unpacks it.
inline unsigned read_symbol(KRBitReader *gb, int book)
{
    return static_cast<uint16_t>(kr_br_read_vlc(gb, kr_aac_spectral_vlc[book - 1], 8, 2));
}

// Reads one band of one window into out[0 .. len-1] (unscaled for book 11,
// scaled by gain otherwise). Returns 0 or the escape overflow error.
int read_band(KRAACDecContext *ac, KRBitReader *gb, int book, float *out, int len, float gain)
{
    const KRAACCodebookTraits &t = kr_aac_codebook_traits[book - 1];
    const float *vals = kr_aac_spectrum_values[book - 1];
    if (t.dim == 4) {
        for (int k = 0; k < len; k += 4) {
            const unsigned w = read_symbol(gb, book);
            if (t.is_signed) {
                for (int j = 0; j < 4; j++)
                    out[k + j] = vals[(w >> (2 * j)) & 3] * gain;
            } else {
                const int nz = (w >> 8) & 15;
                // Left-aligns the signs so that the next one is at bit 31; a zero digit consumes
                // none. Without the test for zero, nz = 0 would shift by 32, which is undefined.
                unsigned signs = nz ? kr_br_read(gb, nz) << (32 - nz) : 0;
                for (int j = 0; j < 4; j++) {
                    const unsigned d = (w >> (2 * j)) & 3;
                    if (d) {
                        out[k + j] = vals[d] * with_sign(gain, signs >> 31);
                        signs <<= 1;
                    } else {
                        out[k + j] = 0.0f;
                    }
                }
            }
        }
        return 0;
    }
    if (t.is_signed) {
        for (int k = 0; k < len; k += 2) {
            const unsigned w = read_symbol(gb, book);
            out[k] = vals[w & 15] * gain;
            out[k + 1] = vals[(w >> 4) & 15] * gain;
        }
        return 0;
    }
    if (!t.escape) {
        for (int k = 0; k < len; k += 2) {
            const unsigned w = read_symbol(gb, book);
            const int nz = (w >> 8) & 15;
            unsigned signs = nz ? kr_br_read(gb, nz) : 0;
            // With two signs read, bit 1 belongs to out[k] and bit 0 to out[k + 1]. A single sign
            // arrives in bit 0, and bit 12 of the symbol moves it up when it belongs to out[k].
            signs <<= (w >> 12) & 1;
            out[k] = vals[w & 15] * with_sign(gain, (signs >> 1) & 1);
            out[k + 1] = vals[(w >> 4) & 15] * with_sign(gain, signs & 1);
        }
        return 0;
    }
    for (int k = 0; k < len; k += 2) {
        const unsigned w = read_symbol(gb, book);
        if (!w) {
            out[k] = out[k + 1] = 0.0f;
            continue;
        }
        const int nz = (w >> 12) & 15;
        unsigned signs = nz ? kr_br_read(gb, nz) << (32 - nz) : 0;
        for (int j = 0; j < 2; j++) {
            const unsigned digit = (w >> (4 * j)) & 15;
            float mag;
            if (w & (1u << (8 + j))) {
                // An escape is n ones, a zero, then n + 4 bits added to 2^(n+4). For example 110
                // followed by 000101 gives n = 2 and 64 + 5 = 69. The limit of n = 8 keeps the
                // table index at or below 8191.
                const uint32_t window = kr_br_peek_long(gb, 32);
                int n = 0;
                while (n < 32 && (window << n) & 0x80000000u)
                    n++;
                if (n > 8) {
                    nx_log(ac->codec_ctx, NX_LOG_ERROR, "error in spectral data, ESC overflow\n");
                    return NXERROR_INVALIDDATA;
                }
                kr_br_skip(gb, n + 1);
                const unsigned m = kr_br_read(gb, n + 4);
                mag = kr_aac_pow43_tab[(1u << (n + 4)) + m];
            } else {
                mag = vals[digit];
                if (!digit) {
                    out[k + j] = 0.0f;
                    continue;
                }
            }
            out[k + j] = with_sign(mag, signs >> 31);
            signs <<= 1;
        }
    }
    // Magnitudes were stored unscaled up to here, so the gain goes on once for the whole band. The
    // overflow return above leaves the band unscaled.
    ac->float_dsp->vector_fmul_scalar(out, out, gain, len);
    return 0;
}

} // namespace

// Fills band_gains from the codebooks and scalefactors, so it has to run before
// kr_aac_read_spectrum uses them. Coded and noise bands get negative gains, which negates the
// spectrum. Intensity gains stay positive because they multiply a first channel that is already
// negated.
void kr_aac_scalefactor_gains(KRAACChannel *ch)
{
    const KRAACICS *ics = &ch->ics;
    int idx = 0;
    for (int g = 0; g < ics->num_window_groups; g++)
        for (int b = 0; b < ics->max_sfb; b++, idx++) {
            const int s = ch->scalefactor_offsets[idx];
            switch (ch->band_codebook[idx]) {
            case KR_AAC_ZERO_BT:
                ch->band_gains[idx] = 0.0f;
                break;
            case KR_AAC_INTENSITY_BT:
            case KR_AAC_INTENSITY_BT2:
                ch->band_gains[idx] = kr_aac_sf_gain_tab[100 - s];
                break;
            default:
                ch->band_gains[idx] = -kr_aac_sf_gain_tab[s + 200];
                break;
            }
        }
}

int kr_aac_read_spectrum(KRAACDecContext *ac, KRBitReader *gb, const KRAACPulse *pulse,
                         KRAACChannel *ch)
{
    const KRAACICS *ics = &ch->ics;
    const uint16_t *offsets = ics->swb_offset;
    float *coef = ch->spectrum;
    const int window_len = 1024 / ics->num_windows;
    // Lines above the last coded band are not read from the stream and would otherwise keep values
    // from earlier use of the buffer.
    for (int w = 0; w < ics->num_windows; w++)
        memset(coef + 128 * w + offsets[ics->max_sfb], 0,
               sizeof(float) * (window_len - offsets[ics->max_sfb]));

    int idx = 0;
    float *group = coef;
    for (int g = 0; g < ics->num_window_groups; g++) {
        const int group_len = ics->window_group_length[g];
        for (int b = 0; b < ics->max_sfb; b++, idx++) {
            const int off = offsets[b];
            const int len = offsets[b + 1] - off;
            const int book = ch->band_codebook[idx];
            const float gain = ch->band_gains[idx];
            // The stream codes one band for all windows of the group before the next band, while
            // memory holds window after window: with three windows, band 0 goes to offsets 0, 128
            // and 256.
            for (int w = 0; w < group_len; w++) {
                float *band = group + 128 * w + off;
                // These bands have no bits in the stream. kr_aac_intensity_stereo fills the
                // intensity ones later from the first channel.
                if (book == KR_AAC_ZERO_BT || book >= KR_AAC_INTENSITY_BT2) {
                    memset(band, 0, sizeof(float) * len);
                } else if (book == KR_AAC_NOISE_BT) {
                    uint32_t state = ac->noise_seed;
                    for (int k = 0; k < len; k++) {
                        state = kr_aac_noise_next(state);
                        band[k] = static_cast<float>(static_cast<int32_t>(state));
                    }
                    ac->noise_seed = state;
                    // Dividing by the root of the measured energy makes the sum of squares equal
                    // gain squared, whatever the random values were: a gain of -8 gives 64.
                    const float e = ac->float_dsp->scalarproduct_float(band, band, len);
                    ac->float_dsp->vector_fmul_scalar(band, band, gain / sqrtf(e), len);
                } else {
                    int ret = read_band(ac, gb, book, band, len, gain);
                    if (ret < 0)
                        return ret;
                }
            }
        }
        group += 128 * group_len;
    }

    if (pulse) {
        // band moves upward and does not go back, so the pulse positions must be ascending. It
        // indexes the gains without a group offset, which fits a frame with a single window group.
        int band = pulse->start;
        for (int k = 0; k < pulse->num_pulse; k++) {
            const int pos = pulse->pos[k];
            while (pos >= offsets[band + 1])
                band++;
            const float g = ch->band_gains[band];
            // A zero gain would be divided by below.
            if (ch->band_codebook[band] == KR_AAC_NOISE_BT || g == 0.0f)
                continue;
            float c = coef[pos];
            float v = static_cast<float>(-pulse->amp[k]);
            if (c != 0.0f) {
                c /= g;
                // Dividing by the fourth root undoes the 4/3 power, so the pulse is added to the
                // quantized value: c = 16 becomes 8, and an amplitude of 3 makes it 11. The line
                // after the block raises it to 4/3 again and reapplies the gain.
                v = c / sqrtf(sqrtf(fabsf(c))) +
                    static_cast<float>(c > 0 ? pulse->amp[k] : -pulse->amp[k]);
            }
            coef[pos] = v * cbrtf(fabsf(v)) * g;
        }
    }
    return 0;
}
