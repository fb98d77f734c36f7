// Layers I and II: bit allocation, scale factors and dequantised subband
// samples (no bit reservoir).
#include <cstring>

#include "libnxcodec/mpegaudio/mpegaudiodata.h"
#include "libnxcodec/mpegaudio/mpegaudiodec.h"

namespace {

// A bits-wide sample code with scale-factor index sf (0..63).
int32_t dequant(int code, int bits, int sf)
{
    // The table packs two numbers: the low 2 bits choose one of three multipliers, the rest is the
    // number of extra right shifts.
    const int w = kr_mpa_sf_modshift[sf];
    const int mod = w & 3, shift = (w >> 2) + bits - 1;
    // Codes are offset so that 2^(bits-1) - 1 means zero: with 4 bits, code 7 gives 0, code 0
    // gives -7 and code 14 gives 7. The sum with half a step rounds to nearest; bits is at least
    // 2, so shift - 1 is not negative.
    const int64_t v = (int64_t)(code - (1 << (bits - 1)) + 1) * kr_mpa_l1_scale_mult[bits - 2][mod];
    return (int32_t)((v + ((int64_t)1 << (shift - 1))) >> shift);
}

// A level of a grouped class of 3, 5 or 9 levels.
int32_t dequant_grouped(int level, int levels, int sf)
{
    // Levels are centred, so 0..4 becomes -2..2, and levels / 4 maps 3, 5 and 9 to rows 0, 1 and
    // 2. Three scale-factor steps amount to one more right shift.
    int32_t v = (int32_t)((level - levels / 2) * kr_mpa_l2_group_mult[levels / 4][sf % 3]);
    const int sh = sf / 3;
    // Scale factors 0 to 2 need no shift, and the rounding term would then shift by -1.
    if (sh > 0)
        v = (int32_t)(((int64_t)v + (1 << (sh - 1))) >> sh);
    return v;
}

const uint16_t *group_table(int levels)
{
    // An entry holds the three levels of a code, 4 bits each, the first sample lowest.
    return levels == 3 ? kr_mpa_l2_group_3 : levels == 5 ? kr_mpa_l2_group_5 : kr_mpa_l2_group_9;
}

} // namespace

int kr_mpa_decode_layer1(KRMPAudioDecContext *s)
{
    KRBitReader *br = &s->reader;
    const int channels = s->h.channels;
    // The length is known before reading: 32 allocations of 4 bits make 128 bits, or 256 for two
    // channels.
    int ret = kr_mpa_check_crc(s, channels == 2 ? 256 : 128);
    if (ret < 0)
        return ret;
    // In joint stereo (mode 1) the subbands from bound up carry one set of codes for both
    // channels; mode_extension 1 puts the bound at 8. In other modes the bound is 32 and the
    // shared loops do not run.
    const int bound = s->h.mode == 1 ? (s->h.mode_extension + 1) * 4 : 32;
    uint8_t alloc[2][32] = {}, sf[2][32] = {};

    for (int i = 0; i < bound; i++)
        for (int ch = 0; ch < channels; ch++)
            alloc[ch][i] = (uint8_t)kr_br_read(br, 4);
    for (int i = bound; i < 32; i++)
        alloc[0][i] = alloc[1][i] = (uint8_t)kr_br_read(br, 4);

    for (int i = 0; i < bound; i++)
        for (int ch = 0; ch < channels; ch++)
            if (alloc[ch][i])
                sf[ch][i] = (uint8_t)kr_br_read(br, 6);
    for (int i = bound; i < 32; i++)
        if (alloc[0][i]) {
            // Shared subbands still have a scale factor per channel, which lets one code come out
            // at different levels left and right.
            sf[0][i] = (uint8_t)kr_br_read(br, 6);
            sf[1][i] = (uint8_t)kr_br_read(br, 6);
        }

    for (int j = 0; j < 12; j++) {
        for (int i = 0; i < bound; i++)
            for (int ch = 0; ch < channels; ch++) {
                // An allocation of n means n + 1 bits, and 0 means silence with nothing in the
                // stream. The largest, 15, gives 16 bits and the last of the 15 multiplier rows.
                const int n = alloc[ch][i];
                s->subband_samples[ch][j][i] =
                    n ? dequant((int)kr_br_read(br, n + 1), n + 1, sf[ch][i]) : 0;
            }
        for (int i = bound; i < 32; i++) {
            const int n = alloc[0][i];
            if (n) {
                const int code = (int)kr_br_read(br, n + 1);
                s->subband_samples[0][j][i] = dequant(code, n + 1, sf[0][i]);
                s->subband_samples[1][j][i] = dequant(code, n + 1, sf[1][i]);
            } else {
                s->subband_samples[0][j][i] = s->subband_samples[1][j][i] = 0;
            }
        }
    }
    return 12;
}

int kr_mpa_l2_select_table(int bitrate_kbps, int channels, int sample_rate, int low_rates)
{
    if (low_rates)
        return 4;
    // The choice goes by the rate per channel, and the order of the tests matters. At 44100 Hz,
    // 192 kbit/s stereo gives r = 96 and table 1; at 48000 Hz the first test takes the same rate
    // to table 0.
    const int r = bitrate_kbps / channels;
    if ((sample_rate == 48000 && r >= 56) || (r >= 56 && r <= 80))
        return 0;
    if (sample_rate != 48000 && r >= 96)
        return 1;
    if (sample_rate != 32000 && r <= 48)
        return 2;
    return 3;
}

int kr_mpa_decode_layer2(KRMPAudioDecContext *s)
{
    KRBitReader *br = &s->reader;
    const int channels = s->h.channels;
    const int table = kr_mpa_l2_select_table(s->h.bit_rate / 1000, channels, s->h.sample_rate,
                                             s->h.low_rates);
    const uint8_t *const alloc_table = kr_mpa_l2_alloc_tables[table];
    const int sblimit = kr_mpa_l2_sblimit[table];
    int bound = s->h.mode == 1 ? (s->h.mode_extension + 1) * 4 : sblimit;
    // A table may end below the joint stereo bound; without the limit, bound would reach past the
    // subbands that are coded.
    if (bound > sblimit)
        bound = sblimit;

    uint8_t alloc[2][32] = {}, scfsi[2][32] = {}, sf[2][32][3] = {};
    const uint8_t *entry[32];

    const uint8_t *p = alloc_table;
    for (int i = 0; i < sblimit; i++) {
        // The row is kept because an allocation value indexes it directly later on; value 0 would
        // hit the width byte and is sorted out before that.
        entry[i] = p;
        const int nbal = p[0];
        if (i < bound) {
            for (int ch = 0; ch < channels; ch++)
                alloc[ch][i] = (uint8_t)kr_br_read(br, nbal);
        } else {
            alloc[0][i] = alloc[1][i] = (uint8_t)kr_br_read(br, nbal);
        }
        p += 1 << nbal; // nbal, then 2^nbal - 1 classes
    }

    for (int i = 0; i < sblimit; i++)
        for (int ch = 0; ch < channels; ch++)
            if (alloc[ch][i])
                scfsi[ch][i] = (uint8_t)kr_br_read(br, 2);

    // The protected length depends on the allocations, so the check has to wait until here, before
    // the scale factors. The reader's count includes the 16 bits of the CRC word, which are not
    // part of it.
    const int ret = kr_mpa_check_crc(s, kr_br_count(br) - 16);
    if (ret < 0)
        return ret;

    for (int i = 0; i < sblimit; i++)
        for (int ch = 0; ch < channels; ch++) {
            if (!alloc[ch][i])
                continue;
            uint8_t *f = sf[ch][i];
            // The frame has three parts of 12 slots, each with its own scale factor. The selector
            // tells which parts share one: 1 the first two, 2 all three, 3 the last two.
            switch (scfsi[ch][i]) {
            case 0:
                for (int k = 0; k < 3; k++)
                    f[k] = (uint8_t)kr_br_read(br, 6);
                break;
            case 1:
                f[0] = f[1] = (uint8_t)kr_br_read(br, 6);
                f[2] = (uint8_t)kr_br_read(br, 6);
                break;
            case 2:
                f[0] = f[1] = f[2] = (uint8_t)kr_br_read(br, 6);
                break;
            default:
                f[0] = (uint8_t)kr_br_read(br, 6);
                f[1] = f[2] = (uint8_t)kr_br_read(br, 6);
                break;
            }
        }

    for (int k = 0; k < 3; k++)
        for (int l = 0; l < 12; l += 3) {
            // Samples come in triples per subband: k = 2 and l = 9 give slot 33, whose triple ends
            // at the last slot, 35.
            const int slot = 12 * k + l;
            for (int i = 0; i < sblimit; i++) {
                // From the bound up the stream has codes for channel 0 alone; channel 1 is written
                // from the same codes below, so reading them twice would lose the position.
                const int nch = i < bound ? channels : 1;
                for (int ch = 0; ch < nch; ch++) {
                    const int a = alloc[ch][i];
                    if (!a) {
                        for (int m = 0; m < 3; m++) {
                            s->subband_samples[ch][slot + m][i] = 0;
                            if (i >= bound && channels == 2)
                                s->subband_samples[1][slot + m][i] = 0;
                        }
                        continue;
                    }
                    const KRMPAQuantClass &q = kr_mpa_quant_classes[entry[i][a]];
                    if (q.bits < 0) {
                        const int code = (int)kr_br_read(br, -q.bits);
                        int levels3[3];
                        if (i < bound) {
                            const int packed = group_table(q.levels)[code];
                            for (int m = 0; m < 3; m++)
                                levels3[m] = (packed >> (4 * m)) & 15;
                        } else {
                            // The code is a number in base q.levels with the first sample as its
                            // lowest digit: with 3 levels, 14 = 2 + 1 x 3 + 1 x 9 gives 2, 1, 1.
                            int c = code;
                            levels3[0] = c % q.levels;
                            c /= q.levels;
                            levels3[1] = c % q.levels;
                            levels3[2] = c / q.levels;
                        }
                        for (int m = 0; m < 3; m++) {
                            s->subband_samples[ch][slot + m][i] =
                                dequant_grouped(levels3[m], q.levels, sf[ch][i][k]);
                            if (i >= bound && channels == 2)
                                s->subband_samples[1][slot + m][i] =
                                    dequant_grouped(levels3[m], q.levels, sf[1][i][k]);
                        }
                    } else {
                        for (int m = 0; m < 3; m++) {
                            const int code = (int)kr_br_read(br, q.bits);
                            s->subband_samples[ch][slot + m][i] = dequant(code, q.bits, sf[ch][i][k]);
                            if (i >= bound && channels == 2)
                                s->subband_samples[1][slot + m][i] =
                                    dequant(code, q.bits, sf[1][i][k]);
                        }
                    }
                }
            }
            // The synthesis takes 32 subbands per slot and the array still holds the previous
            // frame's values, so the uncoded ones are cleared.
            for (int ch = 0; ch < channels; ch++)
                for (int m = 0; m < 3; m++)
                    for (int i = sblimit; i < 32; i++)
                        s->subband_samples[ch][slot + m][i] = 0;
        }
    return 36;
}
