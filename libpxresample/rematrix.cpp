// Rematrixing: the automatic downmix/upmix matrix, custom matrices, native
// coefficients with their kernels, and the matrix stage.
#include "libpxresample/rematrix.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libpxresample/pxresample.h"

namespace {

// The values serve three purposes: bit positions for bit(), row and column indices of the matrix
// in pxr_build_matrix, and channel ids cast straight to NXChannel. The order must therefore stay
// in step with NXChannel. NAMED comes out as 18, the size of that matrix.
enum Ch {
    FL, FR, FC, LFE, BL, BR, FLC, FRC, BC, SL, SR, TC, TFL, TFC, TFR, TBL, TBC, TBR, NAMED
};
constexpr uint64_t bit(int c)
{
    return uint64_t(1) << c;
}

constexpr double kR = 0.7071067811865476;  // sqrt(1/2)
constexpr double kK = 1.224744871391589;   // sqrt(3/2)

// Every channel id below 64 that the layout holds.
uint64_t mask_of(const NXChannelLayout *l)
{
    return nx_channel_layout_subset(l, ~uint64_t(0));
}

bool equals_native(const NXChannelLayout *l, uint64_t mask)
{
    // A mask that cannot be turned into a layout counts as not equal, so callers need no separate
    // error path.
    NXChannelLayout n = {};
    if (nx_channel_layout_from_mask(&n, mask) < 0)
        return false;
    return nx_channel_layout_compare(l, &n) == 0;
}

// A single channel other than FC stands for mono.
int clean_layout(void *logctx, NXChannelLayout *out, const NXChannelLayout *in)
{
    // The rest of the build then sees FC, so a lone channel of another kind passes the
    // front-channel test in layout_is_sane and takes part in the centre folds.
    if (in->nb_channels == 1 && nx_channel_layout_index_from_channel(in, NXChannel(FC)) < 0) {
        char buf[128];
        nx_channel_layout_describe(in, buf, sizeof(buf));
        nx_log(logctx, NX_LOG_VERBOSE, "Treating %s as mono\n", buf);
        return nx_channel_layout_from_mask(out, NX_CH_LAYOUT_MONO);
    }
    return nx_channel_layout_copy(out, in);
}

bool layout_is_sane(const NXChannelLayout *l)
{
    // Channel ids index a 64-bit mask and the 64 by 64 matrix. The cast to unsigned in the
    // custom-order loop turns a negative id into a huge one, so a single comparison rejects both
    // ends of the range.
    if (l->nb_channels >= 64)
        return false;
    if (l->order == NX_CHANNEL_ORDER_CUSTOM) {
        for (int i = 0; i < l->nb_channels; i++)
            if (unsigned(nx_channel_layout_channel_from_index(l, unsigned(i))) > 63)
                return false;
    } else if (l->order != NX_CHANNEL_ORDER_NATIVE) {
        return false;
    }
    // At least one of FL, FR and FC must exist, because the folds end in the front pair or the
    // centre. Without one of them a dropped channel could have nowhere to go.
    const uint64_t m = mask_of(l);
    if (!(m & (bit(FL) | bit(FR) | bit(FC))))
        return false;
    // Each pair must be complete or absent. The folds test only the left member, for instance
    // out_has(SL), and then write gains for both, so a lone left or right channel would get its
    // partner's gains wrong.
    const int pairs[][2] = {{FL, FR}, {SL, SR}, {BL, BR}, {FLC, FRC}, {TFL, TFR}};
    for (const auto &p : pairs)
        if (!(m & bit(p[0])) != !(m & bit(p[1])))
            return false;
    return true;
}

// Holds the working copies that pxr_build_matrix may replace without touching the caller's
// layouts. The destructor releases both on each return path, and the members start out empty so
// that it also works when the first copy fails.
struct Layouts {
    NXChannelLayout in{}, out{};
    ~Layouts()
    {
        nx_channel_layout_uninit(&in);
        nx_channel_layout_uninit(&out);
    }
};

int check_side(void *logctx, const NXChannelLayout *l, const char *upper)
{
    if (!nx_channel_layout_check(l)) {
        nx_log(logctx, NX_LOG_ERROR, "%s channel layout is invalid\n", upper);
        return NXERROR(EINVAL);
    }
    if (!layout_is_sane(l)) {
        char buf[128];
        nx_channel_layout_describe(l, buf, sizeof(buf));
        nx_log(logctx, NX_LOG_ERROR, "%s channel layout '%s' is not supported\n", upper, buf);
        return NXERROR(EINVAL);
    }
    return 0;
}

template <typename T>
T *alloc_coeffs(int n)
{
    return static_cast<T *>(nx_calloc(size_t(n), sizeof(T)));
}

void set_unit(uint8_t *dst, const void *v, size_t size)
{
    // The unit field is cleared to eight bytes first, so that a 4-byte int32 or float leaves no
    // remains of an earlier double behind it.
    std::memset(dst, 0, 8);
    std::memcpy(dst, v, size);
}

// The matrix as float or double coefficients, with the unit one.
template <typename T>
bool float_coeffs(PXResampler *s, int nb_in, int nb_out)
{
    T *c = alloc_coeffs<T>(nb_in * nb_out);
    if (!c)
        return false;
    // The old table is released only once the new allocation has succeeded, so a failure leaves
    // the previous coefficients in place.
    nx_free(s->coeffs);
    s->coeffs = reinterpret_cast<uint8_t *>(c);
    for (int o = 0; o < nb_out; o++)
        for (int i = 0; i < nb_in; i++)
            c[o * nb_in + i] = T(s->matrix[o][i]);
    const T one = 1;
    set_unit(s->coeff_one, &one, sizeof(one));
    return true;
}

}  // namespace

// Works in three steps: normalise the two layouts, collect gains in a table indexed by channel id,
// then write them to matrix_param by channel position and scale them. Rows are outputs and columns
// are inputs. The scaling touches 64 rows of 64 entries whatever the channel counts, so the caller
// must supply that much initialised storage, with stride counted in doubles.
int pxr_build_matrix(const NXChannelLayout *in_layout, const NXChannelLayout *out_layout,
                     double center_mix_level, double surround_mix_level, double lfe_mix_level,
                     double maxval, double rematrix_volume, double *matrix_param, ptrdiff_t stride,
                     int matrix_encoding, void *log_context)
{
    Layouts l;
    int ret = clean_layout(log_context, &l.in, in_layout);
    if (ret < 0)
        return ret;
    ret = clean_layout(log_context, &l.out, out_layout);
    if (ret < 0)
        return ret;

    // A stereo-downmix layout on one side, with none of its channels on the other, is handled as
    // plain stereo. Otherwise the two sides would share no channels and the downmix side would
    // have no front pair to fold from or into.
    const uint64_t dl_dr = NX_CH_LAYOUT_DOWNMIX;
    if (equals_native(&l.out, dl_dr) && !nx_channel_layout_subset(&l.in, dl_dr)) {
        nx_channel_layout_uninit(&l.out);
        nx_channel_layout_from_mask(&l.out, NX_CH_LAYOUT_STEREO);
    }
    if (equals_native(&l.in, dl_dr) && !nx_channel_layout_subset(&l.out, dl_dr)) {
        nx_channel_layout_uninit(&l.in);
        nx_channel_layout_from_mask(&l.in, NX_CH_LAYOUT_STEREO);
    }
    if (equals_native(&l.in, NX_CH_LAYOUT_22POINT2) &&
        !equals_native(&l.out, NX_CH_LAYOUT_22POINT2)) {
        nx_channel_layout_uninit(&l.in);
        // The mask keeps ids 0 to 8, which are FL, FR, FC, LFE, BL, BR, FLC, FRC and BC. The
        // matrix then has columns only for these, so they must be the leading channels of the
        // input.
        nx_channel_layout_from_mask(&l.in, 0x1FF);
        char buf[128];
        nx_channel_layout_describe(&l.in, buf, sizeof(buf));
        nx_log(log_context, NX_LOG_WARNING,
               "Full-on remixing from 22.2 has not yet been implemented! Processing the input as "
               "'%s'\n",
               buf);
    }
    // This check has to follow the substitutions above, since it is the substituted layouts that
    // the folds rely on.
    if ((ret = check_side(log_context, &l.in, "Input")) < 0 ||
        (ret = check_side(log_context, &l.out, "Output")) < 0)
        return ret;

    // Indexed as m[output][input]. Channels present on both sides start at gain 1, and the folds
    // below add to that.
    double m[NAMED][NAMED] = {};
    const uint64_t in_mask = mask_of(&l.in), out_mask = mask_of(&l.out);
    for (int x = 0; x < NAMED; x++)
        if ((in_mask & out_mask) & bit(x))
            m[x][x] = 1.0;
    // Input channels the output lacks. Each fold below spreads one of them, or a pair, over output
    // channels that do exist; one that no fold handles contributes nothing.
    const uint64_t unaccounted = in_mask & ~out_mask;
    // The test for a negative id comes first because fold_pair passes -1 for a target that does
    // not apply, and shifting by a negative count is undefined.
    auto out_has = [&](int c) { return c >= 0 && (out_mask & bit(c)) != 0; };
    auto in_has = [&](int c) { return (in_mask & bit(c)) != 0; };
    const double c = center_mix_level, s = surround_mix_level;
    const bool matrixed = matrix_encoding == 1 || matrix_encoding == 2;

    // An output without FC must have both FL and FR, as layout_is_sane guarantees, so no further
    // test is needed. With no front pair in the input, mono goes to both sides at sqrt(1/2), which
    // keeps the total power; otherwise the caller's centre level applies.
    if (unaccounted & bit(FC)) {
        const double v = (in_has(FL) || in_has(FR)) ? c : kR;
        m[FL][FC] += v;
        m[FR][FC] += v;
    }
    // Here the output has FC but no front pair. The centre gain is assigned, not added, to replace
    // the 1 on the diagonal and keep the centre's weight relative to left and right: a level of
    // 0.7071 gives 1.0, and 0.5 gives 0.7071.
    if (unaccounted & (bit(FL) | bit(FR))) {
        m[FC][FL] += kR;
        m[FC][FR] += kR;
        if (in_has(FC))
            m[FC][FC] = c * 1.4142135623730951;
    }
    // The back centre goes to the nearest target that exists: back pair, side pair, front pair,
    // then centre.
    if (unaccounted & bit(BC)) {
        if (out_has(BL)) {
            m[BL][BC] += kR;
            m[BR][BC] += kR;
        } else if (out_has(SL)) {
            m[SL][BC] += kR;
            m[SR][BC] += kR;
        } else if (out_has(FL)) {
            // With a matrix encoding the surround enters left and right in opposite phase. The
            // extra factor of sqrt(1/2) applies when a back or side pair is being folded as well.
            if (matrixed) {
                const double g = (unaccounted & (bit(BL) | bit(SL))) ? s * kR : s;
                m[FL][BC] -= g;
                m[FR][BC] += g;
            } else {
                m[FL][BC] += s * kR;
                m[FR][BC] += s * kR;
            }
        } else if (out_has(FC)) {
            m[FC][BC] += s * kR;
        }
    }
    // Back and side pairs fold the same way into the other pair, the
    // front (with the matrix encodings' phase) or the centre.
    auto fold_pair = [&](int l_, int r_, int other_l, int other_r, int mid) {
        // l_ and r_ are the pair to fold, other_l and other_r the alternative pair, and mid a
        // single channel that takes precedence over it. When the other pair also carries input of
        // its own, the folded pair is added at sqrt(1/2) instead of full gain.
        if (out_has(mid)) {
            m[mid][l_] += kR;
            m[mid][r_] += kR;
        } else if (out_has(other_l)) {
            const double g = in_has(other_l) ? kR : 1.0;
            m[other_l][l_] += g;
            m[other_r][r_] += g;
        } else if (out_has(FL)) {
            // Both encodings put each surround channel into both front channels, negative on the
            // left and positive on the right. Encoding 1 weights them equally, while encoding 2
            // gives the channel on its own side the larger sqrt(3/2).
            if (matrix_encoding == 1) {
                m[FL][l_] -= s * kR;
                m[FL][r_] -= s * kR;
                m[FR][l_] += s * kR;
                m[FR][r_] += s * kR;
            } else if (matrix_encoding == 2) {
                m[FL][l_] -= s * kK;
                m[FL][r_] -= s * kR;
                m[FR][l_] += s * kR;
                m[FR][r_] += s * kK;
            } else {
                m[FL][l_] += s;
                m[FR][r_] += s;
            }
        } else if (out_has(FC)) {
            m[FC][l_] += s * kR;
            m[FC][r_] += s * kR;
        }
    };
    // BL: BC first, then SL.
    if (unaccounted & bit(BL)) {
        if (out_has(BC)) {
            m[BC][BL] += kR;
            m[BC][BR] += kR;
        } else {
            fold_pair(BL, BR, SL, SR, -1);
        }
    }
    // SL: BL first, then BC.
    if (unaccounted & bit(SL)) {
        if (out_has(BL)) {
            const double g = in_has(BL) ? kR : 1.0;
            m[BL][SL] += g;
            m[BR][SR] += g;
        } else {
            fold_pair(SL, SR, -1, -1, BC);
        }
    }
    // The output has either the front pair, where each channel joins its own side at full gain, or
    // just the centre, where both are added at sqrt(1/2).
    if (unaccounted & bit(FLC)) {
        if (out_has(FL)) {
            m[FL][FLC] += 1.0;
            m[FR][FRC] += 1.0;
        } else if (out_has(FC)) {
            m[FC][FLC] += kR;
            m[FC][FRC] += kR;
        }
    }
    if (unaccounted & bit(TFL)) {
        if (out_has(TFC)) {
            m[TFC][TFL] += kR;
            m[TFC][TFR] += kR;
            if (in_has(TFC))
                m[TFC][TFC] = c * 1.4142135623730951;
        } else if (out_has(FL)) {
            const double g = in_has(FL) ? kR : 1.0;
            m[FL][TFL] += g;
            m[FR][TFR] += g;
        } else if (out_has(FC)) {
            m[FC][TFL] += kR;
            m[FC][TFR] += kR;
        }
    }
    // The centre is preferred. Without it the level is split over the front pair, so a level of 1
    // becomes 0.7071 on each side.
    if (unaccounted & bit(LFE)) {
        if (out_has(FC)) {
            m[FC][LFE] += lfe_mix_level;
        } else if (out_has(FL)) {
            m[FL][LFE] += lfe_mix_level * kR;
            m[FR][LFE] += lfe_mix_level * kR;
        }
    }

    // Translates channel ids into positions in each layout: in side 5.1, SL has id 9 but position
    // 4. Ids from NAMED upward have no folds and pass straight through. The sum of absolute gains
    // in a row is the highest peak that full-scale inputs can produce there, and the largest sum
    // drives the normalisation.
    double maxcoef = 0;
    for (int x = 0; x < 64; x++) {
        const int o = nx_channel_layout_index_from_channel(&l.out, NXChannel(x));
        if (o < 0)
            continue;
        double sum = 0;
        for (int y = 0; y < 64; y++) {
            const int i = nx_channel_layout_index_from_channel(&l.in, NXChannel(y));
            if (i < 0)
                continue;
            const double v = (x < NAMED && y < NAMED) ? m[x][y] : x == y ? 1.0 : 0.0;
            matrix_param[o * stride + i] = v;
            sum += std::fabs(v);
        }
        maxcoef = std::max(maxcoef, sum);
    }

    // A negative volume is an absolute gain divisor: every format divides by
    // its magnitude (the integer rule), so float output is not scaled up to
    // the integer maximum.
    double divisor = 0;
    // One divisor serves the whole matrix, so the balance between channels survives. With centre
    // and surround levels of 0.7071 and no LFE, 5.1 to stereo sums to 2.414 per row; at a maxval
    // of 1 the front gain falls to 0.414 and the centre to 0.293. A divisor of 0 means no
    // division. A positive volume multiplies afterwards and may lift a row above maxval again.
    if (rematrix_volume < 0)
        divisor = -rematrix_volume;
    else if (maxcoef > maxval)
        divisor = maxcoef / maxval;
    for (int o = 0; o < 64; o++)
        for (int i = 0; i < 64; i++) {
            double &v = matrix_param[o * stride + i];
            if (divisor)
                v /= divisor;
            if (rematrix_volume > 0)
                v *= rematrix_volume;
        }

    nx_log(log_context, NX_LOG_DEBUG, "Matrix coefficients:\n");
    for (int o = 0; o < l.out.nb_channels; o++) {
        char name[128];
        nx_channel_name(name, sizeof(name), nx_channel_layout_channel_from_index(&l.out, unsigned(o)));
        nx_log(log_context, NX_LOG_DEBUG, "%s: ", name);
        for (int i = 0; i < l.in.nb_channels; i++) {
            nx_channel_name(name, sizeof(name),
                            nx_channel_layout_channel_from_index(&l.in, unsigned(i)));
            nx_log(log_context, NX_LOG_DEBUG, "%s:%f ", name, matrix_param[o * stride + i]);
        }
        nx_log(log_context, NX_LOG_DEBUG, "\n");
    }
    return 0;
}

int pxr_set_matrix(PXResampler *s, const double *matrix, int stride)
{
    // Accepted only while neither converter exists, because the gains are turned into native
    // coefficients during initialisation.
    if (!s || s->in_converter || s->full_converter)
        return NXERROR(EINVAL);
    if (pxr_check_layout(s, &s->in_chlayout, "input") < 0 ||
        pxr_check_layout(s, &s->out_chlayout, "output") < 0)
        return NXERROR(EINVAL);
    // Entries outside the current layouts must be zero, since pxr_rematrix_init scans every row
    // and column for non-zero gains.
    std::memset(s->matrix, 0, sizeof(s->matrix));
    for (int o = 0; o < s->out_chlayout.nb_channels; o++)
        for (int i = 0; i < s->in_chlayout.nb_channels; i++)
            s->matrix[o][i] = matrix[ptrdiff_t(o) * stride + i];
    // Makes pxr_rematrix_init skip the automatic build, so these gains are used as given, without
    // normalisation or volume.
    s->custom_matrix = 1;
    return 0;
}

int pxr_rematrix_init(PXResampler *s)
{
    const int nb_in = s->used_ch_layout.nb_channels;
    const int nb_out = s->out.ch_count;
    // Cleared so that a kernel chosen by an earlier initialisation cannot outlive its matrix; it
    // is set again below only if the new one qualifies.
    s->mix_any = nullptr;

    if (!s->custom_matrix) {
        double maxval;
        if (s->rematrix_maxval > 0) {
            maxval = s->rematrix_maxval;
        } else {
            const int po = nx_get_packed_sample_fmt(NXSampleFormat(s->out_sample_fmt));
            const int pi = nx_get_packed_sample_fmt(NXSampleFormat(s->internal_fmt));
            // When both formats rank above S32 the ceiling is so high that normalisation
            // practically never starts. In the other cases a row may sum to at most 1.
            maxval = po > NX_SAMPLE_FMT_S32 && pi > NX_SAMPLE_FMT_S32 ? 2147483647 : 1.0;
        }
        std::memset(s->matrix, 0, sizeof(s->matrix));
        const int ret = pxr_build_matrix(&s->in_ch_layout, &s->out_ch_layout, s->clev, s->slev,
                                         s->lfe_mix_level, maxval, s->rematrix_volume,
                                         &s->matrix[0][0], PXR_MAX_CHANNELS, s->matrix_encoding,
                                         s);
        if (ret)
            return ret;
    }

    PXMixAnyKernel six = nullptr, eight = nullptr;
    switch (s->internal_fmt) {
    case NX_SAMPLE_FMT_S16P:
    case NX_SAMPLE_FMT_S32P: {
        auto *c = alloc_coeffs<int32_t>(nb_in * nb_out);
        if (!c)
            return NXERROR(ENOMEM);
        nx_free(s->coeffs);
        s->coeffs = reinterpret_cast<uint8_t *>(c);
        int64_t maxsum = 0;
        for (int o = 0; o < nb_out; o++) {
            // The rounding error carries to the next input so that a row's
            // fixed-point gains add up to its rounded total.
            double rem = 0;
            int64_t sum = 0;
            for (int i = 0; i < nb_in; i++) {
                // Three gains of 1/3 show the carry: 10922.67 rounds to 10923, the next becomes
                // 10922.33 and rounds to 10922, and the last is 10923. They total exactly 32768,
                // where separate rounding would give 32769.
                const double t = s->matrix[o][i] * 32768 + rem;
                const int32_t v = int32_t(lrintf(float(t)));
                c[o * nb_in + i] = v;
                sum += std::abs(int64_t(v));
                rem = t - v;
            }
            maxsum = std::max(maxsum, sum);
        }
        // In 15-bit fixed point 32768 stands for 1.0. The same figure is the limit for maxsum
        // below: a 16-bit row with gains 1.0 and 0.5 sums to 49152 and selects the clipping
        // kernels.
        const int32_t one = 32768;
        set_unit(s->coeff_one, &one, sizeof(one));
        if (s->internal_fmt == NX_SAMPLE_FMT_S32P) {
            s->mix_one = pxr_mix_1_1_s32;
            s->mix_two = pxr_mix_2_1_s32;
            six = pxr_mix_6to2_s32;
            eight = pxr_mix_8to2_s32;
        } else if (maxsum <= 32768) {
            s->mix_one = pxr_mix_1_1_s16;
            s->mix_two = pxr_mix_2_1_s16;
            six = pxr_mix_6to2_s16;
            eight = pxr_mix_8to2_s16;
        } else {
            s->mix_one = pxr_mix_1_1_s16_clip;
            s->mix_two = pxr_mix_2_1_s16_clip;
            six = pxr_mix_6to2_s16_clip;
            eight = pxr_mix_8to2_s16_clip;
        }
        break;
    }
    case NX_SAMPLE_FMT_FLTP:
        if (!float_coeffs<float>(s, nb_in, nb_out))
            return NXERROR(ENOMEM);
        s->mix_one = pxr_mix_1_1_flt;
        s->mix_two = pxr_mix_2_1_flt;
        six = pxr_mix_6to2_flt;
        eight = pxr_mix_8to2_flt;
        break;
    case NX_SAMPLE_FMT_DBLP:
        if (!float_coeffs<double>(s, nb_in, nb_out))
            return NXERROR(ENOMEM);
        s->mix_one = pxr_mix_1_1_dbl;
        s->mix_two = pxr_mix_2_1_dbl;
        six = pxr_mix_6to2_dbl;
        eight = pxr_mix_8to2_dbl;
        break;
    default:
        // No kernels exist for 64-bit integers.
        return NXERROR(EINVAL);
    }

    // The combined kernels are chosen only for a matrix of one particular shape: inputs 2 and 3
    // reach both outputs equally, and the left and right inputs do not cross over. Matrix-encoded
    // surrounds feed both outputs, so they fail this test and take the per-row path.
    const auto &mx = s->matrix;
    if (equals_native(&s->out_ch_layout, NX_CH_LAYOUT_STEREO) && mx[0][2] == mx[1][2] &&
        mx[0][3] == mx[1][3] && !mx[0][1] && !mx[0][5] && !mx[1][0] && !mx[1][4]) {
        if (equals_native(&s->in_ch_layout, NX_CH_LAYOUT_5POINT1_SIDE) ||
            equals_native(&s->in_ch_layout, NX_CH_LAYOUT_5POINT1))
            s->mix_any = six;
        else if (equals_native(&s->in_ch_layout, NX_CH_LAYOUT_7POINT1) && !mx[0][7] && !mx[1][6])
            s->mix_any = eight;
    }

    // Entry 0 of each list holds the number of contributing inputs, followed by their indices;
    // gains of 1, 0 and 0.5 give 2, 0, 2. pxr_rematrix picks its path per output from that count.
    for (int o = 0; o < PXR_MAX_CHANNELS; o++) {
        int n = 0;
        for (int i = 0; i < PXR_MAX_CHANNELS; i++) {
            if (mx[o][i])
                s->mix_inputs[o][++n] = uint8_t(i);
            // These gains serve rows with three or more inputs. Integer ones are rounded
            // individually, without the carry used for the coefficient table, and double has no
            // copy because the mixer reads the matrix itself.
            if (s->internal_fmt == NX_SAMPLE_FMT_FLTP)
                s->matrix_single[o][i].f = float(mx[o][i]);
            else if (s->internal_fmt != NX_SAMPLE_FMT_DBLP)
                s->matrix_single[o][i].i = int32_t(lrintf(float(mx[o][i] * 32768)));
        }
        s->mix_inputs[o][0] = uint8_t(n);
    }
    // Comes last, when the coefficients, portable kernels and input lists are all in place; its
    // result is the result of the initialisation.
    return pxr_rematrix_init_x86(s);
}

void pxr_rematrix_free(PXResampler *s)
{
    // The one-input, two-input and combined kernels read these tables, so the stage must be
    // initialised again before it mixes any more samples.
    nx_freep(&s->coeffs);
    nx_freep(&s->simd_coeffs);
}

int pxr_rematrix(PXResampler *s, PXAudioBuffer *out, PXAudioBuffer *in, int len, int must_copy)
{
    // A combined kernel produces the whole output in one call, so the per-channel loop is skipped.
    if (s->mix_any) {
        s->mix_any(out->planes, const_cast<const uint8_t **>(in->planes), s->coeffs, len);
        return 0;
    }
    // The SIMD length is rounded down to a multiple of 16: 1000 samples give 992, with 8 left
    // over. The byte offset is taken from the output's sample size but applied to the input planes
    // too, so both buffers must share one sample format.
    const int len1 = (s->mix_one_simd || s->mix_two_simd) ? len & ~15 : 0;
    const ptrdiff_t off = ptrdiff_t(len1) * out->bps;
    const size_t bytes = size_t(len) * size_t(out->bps);

    for (int o = 0; o < out->ch_count; o++) {
        const uint8_t *ins = s->mix_inputs[o];
        switch (ins[0]) {
        case 0:
            if (must_copy)
                std::memset(out->planes[o], 0, bytes);
            break;
        case 1: {
            const int i = ins[1];
            // The coefficient table is packed by the input count used at initialisation, so
            // in->ch_count must equal that count or the index lands on another gain.
            const int idx = in->ch_count * o + i;
            if (s->matrix[o][i] != 1.0) {
                if (s->mix_one_simd && len1)
                    s->mix_one_simd(out->planes[o], in->planes[i], s->simd_coeffs, idx, len1);
                if (len > len1)
                    s->mix_one(out->planes[o] + off, in->planes[i] + off, s->coeffs, idx,
                               len - len1);
            } else if (must_copy) {
                std::memcpy(out->planes[o], in->planes[i], bytes);
            } else {
                // At unit gain no samples move: the output plane pointer is redirected to the
                // input plane. Several outputs may then share one plane, and writing to such an
                // output would change the input.
                out->planes[o] = in->planes[i];
            }
            break;
        }
        case 2: {
            const int i1 = ins[1], i2 = ins[2];
            const int idx1 = in->ch_count * o + i1, idx2 = in->ch_count * o + i2;
            // len1 can be non-zero just because a one-input SIMD kernel exists. The portable
            // kernel then handles this first stretch too, and the remainder follows below.
            if (s->mix_two_simd && len1)
                s->mix_two_simd(out->planes[o], in->planes[i1], in->planes[i2], s->simd_coeffs,
                                idx1, idx2, len1);
            else if (len1)
                s->mix_two(out->planes[o], in->planes[i1], in->planes[i2], s->coeffs, idx1, idx2,
                           len1);
            if (len > len1)
                s->mix_two(out->planes[o] + off, in->planes[i1] + off, in->planes[i2] + off,
                           s->coeffs, idx1, idx2, len - len1);
            break;
        }
        default:
            switch (s->internal_fmt) {
            case NX_SAMPLE_FMT_FLTP: {
                auto *dst = reinterpret_cast<float *>(out->planes[o]);
                for (int k = 0; k < len; k++) {
                    float v = 0.0f;
                    for (int j = 1; j <= ins[0]; j++)
                        v += reinterpret_cast<const float *>(in->planes[ins[j]])[k] *
                             s->matrix_single[o][ins[j]].f;
                    dst[k] = v;
                }
                break;
            }
            case NX_SAMPLE_FMT_DBLP: {
                auto *dst = reinterpret_cast<double *>(out->planes[o]);
                for (int k = 0; k < len; k++) {
                    double v = 0.0;
                    for (int j = 1; j <= ins[0]; j++)
                        v += reinterpret_cast<const double *>(in->planes[ins[j]])[k] *
                             s->matrix[o][ins[j]];
                    dst[k] = v;
                }
                break;
            }
            // Adding 16384, half of 1.0, before the shift rounds to nearest. Three samples of
            // 30000 at gain 0.5 add up to 45000, which is stored as 32767.
            case NX_SAMPLE_FMT_S16P: {
                // Summed in 64 bits and saturated: a loud mix must not wrap.
                auto *dst = reinterpret_cast<int16_t *>(out->planes[o]);
                for (int k = 0; k < len; k++) {
                    int64_t v = 0;
                    for (int j = 1; j <= ins[0]; j++)
                        v += int64_t(reinterpret_cast<const int16_t *>(in->planes[ins[j]])[k]) *
                             s->matrix_single[o][ins[j]].i;
                    dst[k] = int16_t(std::clamp<int64_t>((v + 16384) >> 15, -32768, 32767));
                }
                break;
            }
            // pxr_rematrix_init rejects other internal formats, so this branch handles S32P. The
            // products need 64 bits, as a 32-bit sample times a 15-bit gain does not fit in 32.
            default: {
                auto *dst = reinterpret_cast<int32_t *>(out->planes[o]);
                for (int k = 0; k < len; k++) {
                    int64_t v = 0;
                    for (int j = 1; j <= ins[0]; j++)
                        v += int64_t(reinterpret_cast<const int32_t *>(in->planes[ins[j]])[k]) *
                             s->matrix_single[o][ins[j]].i;
                    dst[k] = int32_t((v + 16384) >> 15);
                }
                break;
            }
            }
            break;
        }
    }
    return 0;
}
