// Dither noise and noise-shaped requantisation for output formats with
// less resolution than the internal one.
#include <cmath>
#include <cstring>
#include <type_traits>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libpxresample/pxresample_internal.h"

namespace {

// Prepares dither for a conversion to fewer bits, generates the noise, and requantises with error
// feedback. Init must run first: it derives the size of one output step in internal units, may
// switch dithering off, and loads a shaping filter when the table has one for the method and
// output rate. The noise generator then reads the method and scale from the context, and the
// shaping entries use its filter, noise offset and error rings, which carry over from one call to
// the next. Shaped samples stay in the internal format, as multiples of the output step.
struct ShapingFilter {
    int method;
    // Nominal rate. An entry also serves output rates up to 5 % away, so the ones at 46000 cover
    // both 44100 and 48000.
    int rate;
    int taps;
    // Tenths of a decibel: 210 is 21 dB, an amplitude factor of about 11.2.
    int gain_cb;
    // In order from the newest error to the oldest; entries past taps are zero.
    double coeffs[20];
};

// Searched in order: the first entry whose rate lies within 5 % wins.
constexpr ShapingFilter kFilters[] = {
    {PXR_DITHER_NS_LIPSHITZ, 44100, 5, 210, {2.033, -2.165, 1.959, -1.590, 0.6149}},
    {PXR_DITHER_NS_F_WEIGHTED, 46000, 9, 276,
     {2.412, -3.370, 3.937, -4.174, 3.353, -2.205, 1.281, -0.569, 0.0847}},
    {PXR_DITHER_NS_MODIFIED_E_WEIGHTED, 46000, 9, 160,
     {1.662, -1.263, 0.4827, -0.2913, 0.1268, -0.1124, 0.03252, -0.01265, -0.03524}},
    {PXR_DITHER_NS_IMPROVED_E_WEIGHTED, 46000, 9, 321,
     {2.847, -4.685, 6.214, -7.184, 6.639, -5.032, 3.263, -1.632, 0.4191}},
    {PXR_DITHER_NS_SHIBATA, 48000, 16, 301,
     {2.872073, -5.041323, 6.2442994, -5.8483987, 3.7067542, -1.0495119, -1.1830237, 2.1126792,
      -1.9094532, 0.99913085, -0.17090806, -0.32615602, 0.39127645, -0.26876462, 0.097676106,
      -0.023473846}},
    {PXR_DITHER_NS_SHIBATA, 44100, 20, 333,
     {2.6773198, -4.8308926, 6.5701103, -7.4572015, 6.7263274, -4.848165, 2.041209, 0.7006359,
      -2.9537566, 4.0800385, -4.1845217, 3.3311813, -2.1179926, 0.879303, -0.031759147,
      -0.4238279, 0.47882104, -0.35490814, 0.17496839, -0.06090817}},
    {PXR_DITHER_NS_SHIBATA, 37800, 16, 240,
     {1.6335993, -2.2615492, 2.407703, -2.6341717, 2.1440363, -1.8153259, 1.0816225,
      -0.70302653, 0.15991993, 0.04154952, -0.29416576, 0.25183168, -0.27766478, 0.15785404,
      -0.10165894, 0.016833892}},
    {PXR_DITHER_NS_SHIBATA, 32000, 20, 240,
     {0.8211855, -1.0063692, 0.62341964, -1.0447187, 0.6453251, -0.8761513, 0.52219754,
      -0.67434263, 0.44954318, -0.525575, 0.345673, -0.39618203, 0.2679176, -0.28936097,
      0.18837653, -0.19097309, 0.1043136, -0.10633845, 0.04683222, -0.039653312}},
    {PXR_DITHER_NS_SHIBATA, 22050, 20, 240,
     {0.056581054, -0.56956905, -0.40727735, -0.3387029, -0.29810554, -0.19039162, -0.16510022,
      -0.1346816, -0.09663377, -0.08104913, -0.06495306, -0.05445909, -0.043378707,
      -0.036600143, -0.026256965, -0.018786207, -0.013387726, -0.009098323, -0.002658591,
      -0.000420833}},
    {PXR_DITHER_NS_SHIBATA, 16000, 20, 240,
     {-0.37251133, -0.81423575, -0.55010957, -0.47405767, -0.32624707, -0.31617665,
      -0.22863673, -0.22916608, -0.19565617, -0.18160105, -0.15423152, -0.14104481,
      -0.11844277, -0.09758309, -0.0764936, -0.06810692, -0.041881654, -0.036922425,
      -0.01936404, -0.014994368}},
    {PXR_DITHER_NS_SHIBATA, 11025, 20, 240,
     {-0.92642283, -0.9869599, -0.6311563, -0.51966935, -0.39738873, -0.35679302, -0.29720727,
      -0.26310477, -0.21719356, -0.18561815, -0.15404847, -0.12687472, -0.10339746,
      -0.08368863, -0.058756825, -0.04689367, -0.027950937, -0.02074061, -0.009366453,
      -0.006026016}},
    {PXR_DITHER_NS_SHIBATA, 8000, 20, 240,
     {-1.2028633, -0.941031, -0.67878556, -0.5765002, -0.50004476, -0.44349346, -0.37833768,
      -0.34028724, -0.2941309, -0.24994957, -0.21715601, -0.18792112, -0.15268312,
      -0.12135543, -0.09961063, -0.07527361, -0.048787497, -0.04258632, -0.028991291,
      -0.011869125}},
    {PXR_DITHER_NS_LOW_SHIBATA, 48000, 16, 250,
     {2.3925774, -3.4350297, 3.185371, -1.8117272, -0.2012477, 1.4759908, -1.7210904, 0.977467,
      -0.13790138, -0.38185903, 0.27421242, 0.066584215, -0.35223302, 0.37672344, -0.23964277,
      0.068674825}},
    {PXR_DITHER_NS_LOW_SHIBATA, 44100, 15, 250,
     {2.0833917, -3.041845, 3.2047899, -2.7571926, 1.497863, -0.34275946, -0.7173375, 1.0737058,
      -1.0225816, 0.56649995, -0.20968692, -0.06537853, 0.10322438, -0.06744202,
      -0.0049519734}},
    {PXR_DITHER_NS_HIGH_SHIBATA, 44100, 20, 383,
     {3.025919, -6.0268717, 9.1950035, -11.824929, 12.767142, -11.917947, 9.173917, -5.371232,
      1.1393625, 2.448478, -4.971984, 6.0392003, -5.935952, 4.9032784, -3.5527444, 2.1909697,
      -1.167239, 0.49039143, -0.16519791, 0.023217859}},
};

// One output step in internal units for each (internal, output) pair of
// packed formats; 0 where there is nothing to dither.
double base_scale(NXSampleFormat in, NXSampleFormat out, int output_sample_bits)
{
    // Floating-point full scale is 1.0, so one s16 step is 2^-15.
    if (in == NX_SAMPLE_FMT_FLT || in == NX_SAMPLE_FMT_DBL) {
        if (out == NX_SAMPLE_FMT_S32)
            return 1.0 / (1u << 31);
        if (out == NX_SAMPLE_FMT_S16)
            return 1.0 / (1 << 15);
        if (out == NX_SAMPLE_FMT_U8)
            return 1.0 / (1 << 7);
    }
    if (in == NX_SAMPLE_FMT_S32) {
        // Both 0 and 32 bits mean full s32 resolution, which leaves nothing to dither. For 1 to 31
        // bits this gives 1, and init multiplies it up to the real step.
        if (out == NX_SAMPLE_FMT_S32)
            return (output_sample_bits & 31) ? 1 : 0;
        if (out == NX_SAMPLE_FMT_S16)
            return 1 << 16;
        if (out == NX_SAMPLE_FMT_U8)
            return 1 << 24;
    }
    if (in == NX_SAMPLE_FMT_S16 && out == NX_SAMPLE_FMT_U8)
        return 1 << 8;
    return 0;
}

template <typename T>
double load(const uint8_t *plane, int i, float inv_lsb)
{
    T v;
    std::memcpy(&v, plane + size_t(i) * sizeof(T), sizeof(T));
    // Double input keeps its precision; the other types go through float, so a large s32 value is
    // rounded to 24 bits here.
    if constexpr (std::is_same_v<T, double>)
        return v * double(inv_lsb);
    else
        return double(float(v) * inv_lsb);
}

template <typename T>
void store(uint8_t *plane, int i, double y)
{
    T v;
    // Integers are clipped before the cast, because casting an out-of-range double is undefined.
    // Rounding up can get there: with steps of 256, q = 128 gives 32768, which is stored as 32767.
    if constexpr (std::is_same_v<T, int16_t>)
        v = y > 32767.0 ? int16_t(32767) : y <= -32768.0 ? int16_t(-32768) : int16_t(y);
    else if constexpr (std::is_same_v<T, int32_t>)
        v = y > 2147483647.0 ? 2147483647 : y <= -2147483648.0 ? int32_t(-2147483647 - 1) : int32_t(y);
    else
        v = T(y);
    std::memcpy(plane + size_t(i) * sizeof(T), &v, sizeof(T));
}

// Error-feedback requantisation to output steps; the error ring holds each
// value twice so that a window of `taps` never wraps.
template <typename T>
void noise_shaping(PXResampler *s, PXAudioBuffer *dsts, const PXAudioBuffer *srcs,
                   const PXAudioBuffer *noises, int count)
{
    // Needs shaping_taps above zero, since the ring index wraps to taps - 1. Source, destination
    // and noise must each have a plane for every source channel.
    PXDither *d = &s->dither;
    const int taps = d->shaping_taps;
    const float *coeffs = d->shaping_coeffs;
    int pos = d->history_pos;
    for (int ch = 0; ch < srcs->ch_count; ch++) {
        const uint8_t *src = srcs->planes[ch];
        uint8_t *dst = dsts->planes[ch];
        const float *noise = reinterpret_cast<const float *>(noises->planes[ch]) + d->noise_offset;
        float *ring = d->error_history[ch];
        // Every channel starts from the same saved position, so the rings advance in step and one
        // history_pos serves them all.
        pos = d->history_pos;
        for (int i = 0; i < count; i++) {
            double d1 = load<T>(src, i, d->inv_lsb_scale);
            // e[0] is the error of the previous sample and e[taps - 1] the oldest one still in
            // use.
            const float *e = ring + pos;
            int j = 0;
            // Each group of four is summed in float and then subtracted in double; regrouping the
            // terms would change the rounding and so the output. With 15 taps this loop runs three
            // times and leaves 3 taps; with 5 it leaves 1.
            for (; j + 3 < taps; j += 4) {
                const float g = ((coeffs[j] * e[j] + coeffs[j + 1] * e[j + 1]) +
                                 coeffs[j + 2] * e[j + 2]) +
                                coeffs[j + 3] * e[j + 3];
                d1 -= double(g);
            }
            if (taps - j == 3) {
                const float g = (coeffs[j] * e[j] + coeffs[j + 1] * e[j + 1]) +
                                coeffs[j + 2] * e[j + 2];
                d1 -= double(g);
            } else if (taps - j == 2) {
                d1 -= double(coeffs[j] * e[j] + coeffs[j + 1] * e[j + 1]);
            } else if (taps - j == 1) {
                d1 -= double(coeffs[j] * e[j]);
            }
            // Round to nearest, ties to even, keeping the sign of a zero.
            const double q = std::nearbyint(d1 + double(noise[i]));
            // The position moves backwards, so the newest error sits at the front of the next
            // window. With 5 taps, position 0 wraps to 4 and the error goes to slots 4 and 9; the
            // next window is slots 4 to 8.
            pos = pos ? pos - 1 : taps - 1;
            // The error is taken against d1 without the noise, so the dither is shaped along with
            // the rounding. For d1 = 0.4 and noise 0.3, q is 1 and the stored error 0.6.
            ring[pos] = ring[pos + taps] = float(q - d1);
            store<T>(dst, i, q * double(d->lsb_scale));
        }
    }
    // Saved once, after all channels, so that the next call continues the same history.
    d->history_pos = pos;
}

}  // namespace

int pxr_dither_init(PXResampler *s, NXSampleFormat out_fmt, NXSampleFormat internal_fmt)
{
    PXDither *d = &s->dither;
    // Relies on the order of the enum: values after the triangular high-pass method, up to and
    // including PXR_DITHER_NS, are not usable methods.
    if (d->method > PXR_DITHER_TRIANGULAR_HIGHPASS && d->method <= PXR_DITHER_NS)
        return NXERROR(EINVAL);
    // Fewer than 1 significant bit past 32 has no meaning for s32 output.
    if (d->output_sample_bits < 0 || d->output_sample_bits > 32)
        return NXERROR(EINVAL);
    const NXSampleFormat out = nx_get_packed_sample_fmt(out_fmt);
    const NXSampleFormat in = nx_get_packed_sample_fmt(internal_fmt);

    double scale = base_scale(in, out, d->output_sample_bits);
    scale *= double(d->dither_scale);
    // For 24 bits the factor is 256: the step becomes 256 for s32 internal data and 2^-31 * 256 =
    // 2^-23 for float.
    if (out == NX_SAMPLE_FMT_S32 && d->output_sample_bits)
        scale *= double(uint64_t(1) << (32 - d->output_sample_bits));
    // Reached when the format pair loses no resolution or when dither_scale is 0. This counts as
    // success, and it also keeps 1.0 / scale below from dividing by zero.
    if (scale == 0) {
        d->method = 0;
        return 0;
    }

    d->noise_scale = float(scale);
    d->lsb_scale = float(scale);
    d->inv_lsb_scale = float(1.0 / scale);
    d->history_pos = 0;
    // Errors left from an earlier configuration would otherwise feed into the new filter.
    std::memset(d->error_history, 0, sizeof(d->error_history));
    d->shaping_taps = 0;

    for (const ShapingFilter &f : kFilters) {
        // The distance times 20 is compared with the rate, in 64 bits so that the product cannot
        // overflow. At 44100 the 48000 Shibata entry fails (3900 * 20 = 78000) and the search goes
        // on to the exact one.
        if (f.method != d->method || int64_t(std::abs(s->out_sample_rate - f.rate)) * 20 > f.rate)
            continue;
        d->shaping_taps = f.taps;
        for (int j = 0; j < f.taps; j++)
            d->shaping_coeffs[j] = float(f.coeffs[j]);
        // This is 10^(gain_cb / 200): 2.302585... is ln 10, and 0.005 turns tenths of a decibel
        // into an amplitude exponent.
        const double g = exp(f.gain_cb * 2.302585092994046 * 0.005);
        const double full = std::ldexp(1.0, 8 * nx_get_bytes_per_sample(out));
        // Scales the input down slightly to leave headroom for the shaped noise. For s16 and a
        // gain of 210 the factor is 1 - 22.4 / 65536, about 0.9997; for u8 it is about 0.912.
        // lsb_scale is not changed to match, so the signal stays attenuated.
        d->inv_lsb_scale = float(d->inv_lsb_scale * (1 - 2 * g / full));
        return 0;
    }
    // A shaping method without a filter for this rate falls back rather than failing. Init still
    // returns 0, so callers must read the method again afterwards.
    if (d->method > PXR_DITHER_NS) {
        nx_log(s, NX_LOG_WARNING,
               "Requested noise shaping dither not available at this sampling rate, using "
               "triangular hp dither\n");
        d->method = PXR_DITHER_TRIANGULAR_HIGHPASS;
    }
    return 0;
}

int pxr_dither_gen_noise(PXResampler *s, uint8_t *dst, int count, unsigned seed,
                         NXSampleFormat noise_fmt)
{
    const double scale = s->dither.noise_scale;
    // Two extra values, because the high-pass step for sample i also reads i + 1 and i + 2.
    auto *tmp = static_cast<double *>(nx_malloc_array(size_t(count) + 2, sizeof(double)));
    if (!tmp)
        return NXERROR(ENOMEM);
    nx_assert0(s->dither.method < PXR_DITHER_NB);

    // The sequence depends on nothing but the seed, so the same seed repeats the same noise.
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
    uint32_t x = seed;
    for (int i = 0; i < count + 2; i++) {
        if (s->dither.method == PXR_DITHER_RECTANGULAR) {
            x = x * 1664525u + 1013904223u;
            // Uniform between -0.5 and 0.5.
            tmp[i] = x / 4294967295.0 - 0.5;
        } else {
            const uint32_t r1 = x * 1664525u + 1013904223u;
            const uint32_t r2 = r1 * 1664525u + 1013904223u;
            // The difference of two uniform values has a triangular distribution between -1 and 1.
            // It uses up two generator steps per sample, so x moves on to r2.
            tmp[i] = r1 / 4294967295.0 - r2 / 4294967295.0;
            x = r2;
        }
    }

    for (int i = 0; i < count; i++) {
        double v = tmp[i];
        if (s->dither.method == PXR_DITHER_TRIANGULAR_HIGHPASS)
            v = ((2 * tmp[i + 1] - tmp[i]) - tmp[i + 2]) / 2.449489742783178;
        v *= scale;
        // Only planar formats are accepted, as dst is one channel's plane. The integer casts
        // truncate towards zero.
        switch (noise_fmt) {
        case NX_SAMPLE_FMT_S16P: reinterpret_cast<int16_t *>(dst)[i] = int16_t(v); break;
        case NX_SAMPLE_FMT_S32P: reinterpret_cast<int32_t *>(dst)[i] = int32_t(v); break;
        case NX_SAMPLE_FMT_FLTP: reinterpret_cast<float *>(dst)[i] = float(v); break;
        case NX_SAMPLE_FMT_DBLP: reinterpret_cast<double *>(dst)[i] = v; break;
        default: nx_free(tmp); nx_assert0(0);
        }
    }
    nx_free(tmp);
    return 0;
}

// The suffix names the type of both source and destination; the noise is read as float whatever
// the sample type, so it must be generated as fltp.
void pxr_noise_shaping_s16p(PXResampler *s, PXAudioBuffer *dsts, const PXAudioBuffer *srcs,
                            const PXAudioBuffer *noises, int count)
{
    noise_shaping<int16_t>(s, dsts, srcs, noises, count);
}

void pxr_noise_shaping_s32p(PXResampler *s, PXAudioBuffer *dsts, const PXAudioBuffer *srcs,
                            const PXAudioBuffer *noises, int count)
{
    noise_shaping<int32_t>(s, dsts, srcs, noises, count);
}

// Floating-point results are not clipped on store, so they may go beyond full scale.
void pxr_noise_shaping_fltp(PXResampler *s, PXAudioBuffer *dsts, const PXAudioBuffer *srcs,
                            const PXAudioBuffer *noises, int count)
{
    noise_shaping<float>(s, dsts, srcs, noises, count);
}

void pxr_noise_shaping_dblp(PXResampler *s, PXAudioBuffer *dsts, const PXAudioBuffer *srcs,
                            const PXAudioBuffer *noises, int count)
{
    noise_shaping<double>(s, dsts, srcs, noises, count);
}
