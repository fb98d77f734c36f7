/*
 * Supplies the data and curves that colour conversion needs: luma coefficients, primaries,
 * approximate gammas, transfer functions and display EOTFs. Lookups index constant tables by enum
 * value, and an empty entry is reported like an id out of range, by a null pointer or a gamma of
 * 0.0. Transfer functions map one component, while EOTFs rewrite three components in place using
 * the display's white and black luminance. Nothing here is mutable, so calls need no order or
 * locking.
 */
#include "libnxutil/csp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "libnxutil/pixfmt.h"

namespace {

// Values are written in units of 1/100000, so 71520 means 0.7152.
constexpr NXRational q(int num) { return NXRational{num, 100000}; }

constexpr NXLumaCoefficients luma(int r, int g, int b) { return {q(r), q(g), q(b)}; }

// Positions follow the colour space enum. An empty entry has a zero numerator in cr, which is how
// nx_csp_luma_coeffs_from_csp knows that it is absent.
constexpr NXLumaCoefficients kLumaCoefficients[NXCOL_SPC_NB] = {
    luma(100000, 100000, 100000), // gbr
    luma(21260, 71520, 7220),     // bt709
    {}, {},
    luma(30000, 59000, 11000),    // fcc
    luma(29900, 58700, 11400),    // bt470bg
    luma(29900, 58700, 11400),    // smpte170m
    luma(21200, 70100, 8700),     // smpte240m
    luma(25000, 50000, 25000),    // ycgco
    luma(26270, 67800, 5930),     // bt2020nc
    luma(26270, 67800, 5930),     // bt2020c
    {}, {}, {}, {}, {}, {}, {},
};

constexpr NXCIExy xy(int x, int y) { return {q(x), q(y)}; }

constexpr NXWhitepointCoefficients kD65 = xy(31270, 32900);
constexpr NXWhitepointCoefficients kC = xy(31000, 31600);
constexpr NXWhitepointCoefficients kDCI = xy(31400, 35100);
constexpr NXWhitepointCoefficients kE = {{1, 3}, {1, 3}};

constexpr NXColorPrimariesDesc prim(NXWhitepointCoefficients wp, NXCIExy r, NXCIExy g,
                                    NXCIExy b)
{
    return {wp, {r, g, b}};
}

constexpr NXColorPrimariesDesc kPrimaries[NXCOL_PRI_NB] = {
    {},
    prim(kD65, xy(64000, 33000), xy(30000, 60000), xy(15000, 6000)), // bt709
    {}, {},
    prim(kC, xy(67000, 33000), xy(21000, 71000), xy(14000, 8000)),   // bt470m
    prim(kD65, xy(64000, 33000), xy(29000, 60000), xy(15000, 6000)), // bt470bg
    prim(kD65, xy(63000, 34000), xy(31000, 59500), xy(15500, 7000)), // smpte170m
    prim(kD65, xy(63000, 34000), xy(31000, 59500), xy(15500, 7000)), // smpte240m
    prim(kC, xy(68100, 31900), xy(24300, 69200), xy(14500, 4900)),   // film
    prim(kD65, xy(70800, 29200), xy(17000, 79700), xy(13100, 4600)), // bt2020
    prim(kE, xy(73500, 26500), xy(27400, 71800), xy(16700, 900)),    // smpte428
    prim(kDCI, xy(68000, 32000), xy(26500, 69000), xy(15000, 6000)), // smpte431
    prim(kD65, xy(68000, 32000), xy(26500, 69000), xy(15000, 6000)), // smpte432
    {}, {}, {}, {}, {}, {}, {}, {}, {},
    prim(kD65, xy(63000, 34000), xy(29500, 60500), xy(15500, 7700)), // ebu3213
};

// Kept out of kPrimaries and returned through its own test. The blue point has a negative y, so
// users of the result must accept signed coordinates.
constexpr NXColorPrimariesDesc kVGamut =
    prim(kD65, xy(73000, 28000), xy(16500, 84000), xy(10000, -2999));

// Rough power-law exponents by transfer id; 0 means that no approximation is offered, as for PQ
// and HLG.
constexpr double kTrcGamma[NXCOL_TRC_NB] = {
    0, 2.2, 0, 0, 2.2, 2.8, 2.2, 2.2, 1.0, 0, 0, 0, 2.2, 2.2, 2.2, 2.2, 0, 2.6, 0,
};
constexpr double kEotfGamma[NXCOL_TRC_NB] = {
    0, 1.961, 0, 0, 2.2, 2.8, 1.961, 1.961, 1.0, 0, 0, 0, 1.961, 2.2, 1.961, 1.961, 0, 2.6, 0,
};

// Exact comparison of two rationals with positive denominators.
int cmp_q(NXRational a, NXRational b)
{
    // Cross-multiplying in 64 bits avoids both rounding and overflow of the 32-bit terms.
    const int64_t l = static_cast<int64_t>(a.num) * b.den;
    const int64_t r = static_cast<int64_t>(b.num) * a.den;
    return (l > r) - (l < r);
}

NXRational abs_q(NXRational a) { return {std::abs(a.num), std::abs(a.den)}; }

NXRational xy_distance(NXCIExy a, NXCIExy b)
{
    return nx_add_q(abs_q(nx_sub_q(a.x, b.x)), abs_q(nx_sub_q(a.y, b.y)));
}

// ------------------------------------------------------------ transfer curves

constexpr double kA = 1.099296826809442;
// The linear and power pieces meet here, both at about 0.0812, which is why the inverse switches
// at 4.5 * kB. Changing one of these constants alone would open a step in the curve.
constexpr double kB = 0.018053968510807;
constexpr double kAm1 = 0.09929682680944207;

double kr_trc_bt709(double L)
{
    // Clipping negative input also keeps pow away from a negative base, which would give NaN.
    if (L < 0.0)
        return 0.0;
    return L < kB ? 4.5 * L : kA * pow(L, 0.45) - kAm1;
}

double kr_trc_bt709_inv(double E)
{
    if (E < 0.0)
        return 0.0;
    return E < 4.5 * kB ? E / 4.5 : pow((E + kAm1) / kA, 1.0 / 0.45);
}

double kr_trc_gamma22(double L) { return L < 0.0 ? 0.0 : pow(L, 1.0 / 2.2); }
double kr_trc_gamma22_inv(double E) { return E < 0.0 ? 0.0 : pow(E, 2.2); }
double kr_trc_gamma28(double L) { return L < 0.0 ? 0.0 : pow(L, 1.0 / 2.8); }
double kr_trc_gamma28_inv(double E) { return E < 0.0 ? 0.0 : pow(E, 2.8); }

double kr_trc_smpte240m(double L)
{
    if (L < 0.0)
        return 0.0;
    return L < 0.0228 ? 4.0 * L : 1.1115 * pow(L, 0.45) - 0.1115;
}

double kr_trc_smpte240m_inv(double E)
{
    if (E < 0.0)
        return 0.0;
    return E < 0.0912 ? E / 4.0 : pow((E + 0.1115) / 1.1115, 1.0 / 0.45);
}

double kr_trc_linear(double x) { return x; }

// Two decades of light map onto 0 to 1: 0.1 gives 0.5 and 0.01 gives 0. Darker values all become
// 0, so the round trip brings them back as 0.01.
double kr_trc_log100(double L) { return L < 0.01 ? 0.0 : 1.0 + log10(L) / 2.0; }
double kr_trc_log100_inv(double E) { return E < 0.0 ? 0.01 : pow(10.0, (E - 1.0) * 2.0); }

double kr_trc_log316(double L)
{
    // The cut-off is 10^-2.5, where the log branch reaches 0.
    return L < 0.00316227766 ? 0.0 : 1.0 + log10(L) / 2.5;
}

double kr_trc_log316_inv(double E)
{
    return E < 0.0 ? 0.00316227766 : pow(10.0, (E - 1.0) * 2.5);
}

// Mirrors the BT.709 curve through the origin, so negative light becomes a negative signal instead
// of being clipped.
double kr_trc_iec61966_2_4(double L)
{
    if (L <= -kB)
        return -kA * pow(-L, 0.45) + kAm1;
    return L < kB ? 4.5 * L : kA * pow(L, 0.45) - kAm1;
}

double kr_trc_iec61966_2_4_inv(double E)
{
    if (E <= -4.5 * kB)
        return -pow((kAm1 - E) / kA, 1.0 / 0.45);
    return E < 4.5 * kB ? E / 4.5 : pow((E + kAm1) / kA, 1.0 / 0.45);
}

double kr_trc_bt1361e(double L)
{
    // The negative side is the BT.709 curve scaled down four times, so -0.25 maps to -0.25. The
    // pieces join at -0.0045 * 4.5 = -0.02025, the threshold of the inverse.
    if (L <= -0.0045)
        return -0.25 * (kA * pow(-4.0 * L, 0.45) - kAm1);
    return L < kB ? 4.5 * L : kA * pow(L, 0.45) - kAm1;
}

double kr_trc_bt1361e_inv(double E)
{
    if (E <= -0.02025)
        return -0.25 * pow((-4.0 * E + kAm1) / kA, 1.0 / 0.45);
    return E < 4.5 * kB ? E / 4.5 : pow((E + kAm1) / kA, 1.0 / 0.45);
}

double kr_trc_srgb(double L)
{
    if (L < 0.0)
        return 0.0;
    return L < 0.0031308 ? 12.92 * L : 1.055 * pow(L, 1.0 / 2.4) - 0.055;
}

double kr_trc_srgb_inv(double E)
{
    if (E < 0.0)
        return 0.0;
    return E < 0.040449936 ? E / 12.92 : pow((E + 0.055) / 1.055, 2.4);
}

constexpr double kPqM1 = 0.1593017578125;
constexpr double kPqM2 = 78.84375;
constexpr double kPqC1 = 0.8359375;
constexpr double kPqC2 = 18.8515625;
constexpr double kPqC3 = 18.6875;

// L is absolute, with 10000 mapping to 1: y is then 1 and the fraction is 19.6875 / 19.6875.
double kr_trc_pq(double L)
{
    if (L < 0.0)
        return 0.0;
    const double y = pow(L / 10000.0, kPqM1);
    return pow((kPqC1 + kPqC2 * y) / (1.0 + kPqC3 * y), kPqM2);
}

double kr_trc_pq_inv(double E)
{
    const double p = pow(E, 1.0 / kPqM2);
    // Below kPqC1 the base of the next pow would be negative and the result NaN, so such signals
    // count as black.
    if (p < kPqC1)
        return 0.0;
    return 10000.0 * pow((p - kPqC1) / (kPqC2 - kPqC3 * p), 1.0 / kPqM1);
}

double kr_trc_smpte428(double L) { return L < 0.0 ? 0.0 : pow(L * 48.0 / 52.37, 1.0 / 2.6); }
double kr_trc_smpte428_inv(double E) { return E < 0.0 ? 0.0 : pow(E, 2.6) * 52.37 / 48.0; }

constexpr double kHlgA = 0.17883277;
constexpr double kHlgB = 0.28466892;
constexpr double kHlgC = 0.55991073;

double kr_trc_hlg(double L)
{
    if (L < 0.0)
        return 0.0;
    // Both branches meet at L = 1/12, where sqrt(3 / 12) is 0.5, the point at which the inverse
    // switches.
    return L <= 1.0 / 12.0 ? sqrt(3.0 * L) : kHlgA * log(12.0 * L - kHlgB) + kHlgC;
}

double kr_trc_hlg_inv(double E)
{
    if (E < 0.0)
        return 0.0;
    return E <= 0.5 ? E * E / 3.0 : (exp((E - kHlgC) / kHlgA) + kHlgB) / 12.0;
}

double kr_trc_vlog(double L)
{
    // Zero light gives 0.125 and 0.01 gives 0.181, the threshold of the inverse. Negative light
    // stays on the linear branch.
    return L < 0.01 ? 5.6 * L + 0.125 : 0.241514 * log10(L + 0.00873) + 0.598206;
}

double kr_trc_vlog_inv(double E)
{
    return E < 0.181 ? (E - 0.125) / 5.6 : pow(10.0, (E - 0.598206) / 0.241514) - 0.00873;
}

// trc turns linear light into signal, and itrc turns signal back into light.
struct TrcPair {
    nx_csp_trc_function trc, itrc;
};

// Positions follow the transfer enum, so a curve must sit at its own value; an empty pair holds
// null functions.
constexpr TrcPair kTrcFuncs[NXCOL_TRC_NB] = {
    {},
    {kr_trc_bt709, kr_trc_bt709_inv},
    {},
    {},
    {kr_trc_gamma22, kr_trc_gamma22_inv},
    {kr_trc_gamma28, kr_trc_gamma28_inv},
    {kr_trc_bt709, kr_trc_bt709_inv},
    {kr_trc_smpte240m, kr_trc_smpte240m_inv},
    {kr_trc_linear, kr_trc_linear},
    {kr_trc_log100, kr_trc_log100_inv},
    {kr_trc_log316, kr_trc_log316_inv},
    {kr_trc_iec61966_2_4, kr_trc_iec61966_2_4_inv},
    {kr_trc_bt1361e, kr_trc_bt1361e_inv},
    {kr_trc_srgb, kr_trc_srgb_inv},
    {kr_trc_bt709, kr_trc_bt709_inv},
    {kr_trc_bt709, kr_trc_bt709_inv},
    {kr_trc_pq, kr_trc_pq_inv},
    {kr_trc_smpte428, kr_trc_smpte428_inv},
    {kr_trc_hlg, kr_trc_hlg_inv},
};

const TrcPair *trc_pair(int trc)
{
    static constexpr TrcPair kVLog = {kr_trc_vlog, kr_trc_vlog_inv};
    // Handled ahead of the range check because this id has no slot in kTrcFuncs.
    if (trc == NXCOL_TRC_V_LOG)
        return &kVLog;
    if (trc < 0 || trc >= NXCOL_TRC_NB)
        return nullptr;
    return &kTrcFuncs[trc];
}

// ------------------------------------------------------------ display EOTFs

void kr_eotf_bt1886(double Lw, double Lb, double L[3])
{
    // Lw must exceed Lb, or wi - bi is not positive. Signal 1 then gives Lw and signal 0 gives Lb;
    // with Lb = 0 the curve is a plain 2.4 power scaled by Lw.
    const double wi = pow(Lw, 1.0 / 2.4), bi = pow(Lb, 1.0 / 2.4);
    const double ga = pow(wi - bi, 2.4), gb = bi / (wi - bi);
    for (int i = 0; i < 3; i++)
        L[i] = L[i] < -gb ? 0.0 : ga * pow(L[i] + gb, 2.4);
}

void kr_eotf_bt1886_inv(double Lw, double Lb, double L[3])
{
    const double wi = pow(Lw, 1.0 / 2.4), bi = pow(Lb, 1.0 / 2.4);
    const double ga = pow(wi - bi, 2.4), gb = bi / (wi - bi);
    for (int i = 0; i < 3; i++)
        L[i] = L[i] < 0.0 ? 0.0 : pow(L[i] / ga, 1.0 / 2.4) - gb;
}

// A relative curve stretched between the black and white luminance.
template <nx_csp_trc_function ToLinear>
void scaled_eotf(double Lw, double Lb, double L[3])
{
    for (int i = 0; i < 3; i++)
        L[i] = (Lw - Lb) * ToLinear(L[i]) + Lb;
}

// Divides by Lw - Lb, so the two luminances must differ.
template <nx_csp_trc_function ToSignal>
void scaled_eotf_inv(double Lw, double Lb, double L[3])
{
    for (int i = 0; i < 3; i++)
        L[i] = ToSignal((L[i] - Lb) / (Lw - Lb));
}

// The names cross over: an EOTF goes from signal to light and is therefore built on the _inv
// transfer function, while its inverse uses the forward one.
constexpr nx_csp_eotf_function kr_eotf_gamma22 = scaled_eotf<kr_trc_gamma22_inv>;
constexpr nx_csp_eotf_function kr_eotf_gamma22_inv = scaled_eotf_inv<kr_trc_gamma22>;
constexpr nx_csp_eotf_function kr_eotf_gamma28 = scaled_eotf<kr_trc_gamma28_inv>;
constexpr nx_csp_eotf_function kr_eotf_gamma28_inv = scaled_eotf_inv<kr_trc_gamma28>;
constexpr nx_csp_eotf_function kr_eotf_linear = scaled_eotf<kr_trc_linear>;
constexpr nx_csp_eotf_function kr_eotf_linear_inv = scaled_eotf_inv<kr_trc_linear>;
constexpr nx_csp_eotf_function kr_eotf_srgb = scaled_eotf<kr_trc_srgb_inv>;
constexpr nx_csp_eotf_function kr_eotf_srgb_inv = scaled_eotf_inv<kr_trc_srgb>;

// PQ is absolute: the display's luminances play no part.
void kr_eotf_pq(double, double, double L[3])
{
    for (int i = 0; i < 3; i++)
        L[i] = kr_trc_pq_inv(L[i]);
}

void kr_eotf_pq_inv(double, double, double L[3])
{
    for (int i = 0; i < 3; i++)
        L[i] = kr_trc_pq(L[i]);
}

constexpr double kSmpte428Weights[3] = {0.8945833333333333, 1.0, 0.9545833333333333};

void kr_eotf_smpte428(double Lw, double Lb, double L[3])
{
    // With Lw = 48 and Lb = 0, signal 1 gives 52.37 in the middle component, above Lw, because the
    // decoding curve itself exceeds 1.
    for (int i = 0; i < 3; i++)
        L[i] = kSmpte428Weights[i] * ((Lw - Lb) * kr_trc_smpte428_inv(L[i]) + Lb);
}

void kr_eotf_smpte428_inv(double Lw, double Lb, double L[3])
{
    for (int i = 0; i < 3; i++) {
        const double k = kSmpte428Weights[i];
        L[i] = kr_trc_smpte428((L[i] - k * Lb) / (k * Lw - k * Lb));
    }
}

// Gives 1.2 for Lw = 1000; for 100 the formula yields 0.78 and the floor raises it to 1.0.
double hlg_system_gamma(double Lw) { return std::max(1.2 + 0.42 * log10(Lw / 1000.0), 1.0); }

double hlg_luma(const double L[3]) { return 0.2627 * L[0] + 0.678 * L[1] + 0.0593 * L[2]; }

void kr_eotf_hlg(double Lw, double Lb, double L[3])
{
    const double g = hlg_system_gamma(Lw);
    // Lifts the signal so that black ends at Lb: a grey signal of 0 decodes to beta^2 / 3 = (Lb /
    // Lw)^(1 / g), and the gain below turns that into Lb. This holds while beta is at most 0.5,
    // the square-law part of the curve.
    const double beta = sqrt(3.0 * pow(Lb / Lw, 1.0 / g));
    for (int i = 0; i < 3; i++)
        L[i] = kr_trc_hlg_inv((1.0 - beta) * L[i] + beta);
    // The gain depends on all three decoded components, so it must be computed before the first
    // one is scaled. Sharing it keeps their ratios.
    const double ys = std::max(hlg_luma(L), 0.0);
    const double gain = Lw * pow(ys, g - 1.0);
    for (int i = 0; i < 3; i++)
        L[i] *= gain;
}

void kr_eotf_hlg_inv(double Lw, double Lb, double L[3])
{
    const double g = hlg_system_gamma(Lw);
    const double beta = sqrt(3.0 * pow(Lb / Lw, 1.0 / g));
    const double yd = hlg_luma(L);
    // Undoes the forward gain, starting from yd = Lw * ys^g. Luma of 0 or less gets gain 0, since
    // pow of 0 with a negative exponent would be infinite.
    const double gain = yd > 0.0 ? pow(yd / Lw, (1.0 - g) / g) / Lw : 0.0;
    for (int i = 0; i < 3; i++)
        L[i] = (kr_trc_hlg(L[i] * gain) - beta) / (1.0 - beta);
}

struct EotfPair {
    nx_csp_eotf_function eotf, inv;
};

constexpr EotfPair kBt1886 = {kr_eotf_bt1886, kr_eotf_bt1886_inv};

// Not the inverse of kTrcFuncs: BT.709 and its relatives are shown through BT.1886. The two log
// curves have no display EOTF.
constexpr EotfPair kEotfFuncs[NXCOL_TRC_NB] = {
    {},
    kBt1886,
    {},
    {},
    {kr_eotf_gamma22, kr_eotf_gamma22_inv},
    {kr_eotf_gamma28, kr_eotf_gamma28_inv},
    kBt1886,
    kBt1886,
    {kr_eotf_linear, kr_eotf_linear_inv},
    {},
    {},
    kBt1886,
    kBt1886,
    {kr_eotf_srgb, kr_eotf_srgb_inv},
    kBt1886,
    kBt1886,
    {kr_eotf_pq, kr_eotf_pq_inv},
    {kr_eotf_smpte428, kr_eotf_smpte428_inv},
    {kr_eotf_hlg, kr_eotf_hlg_inv},
};

}  // namespace

const NXLumaCoefficients *nx_csp_luma_coeffs_from_csp(int csp)
{
    if (csp < 0 || csp >= NXCOL_SPC_NB || !kLumaCoefficients[csp].cr.num)
        return nullptr;
    return &kLumaCoefficients[csp];
}

const NXColorPrimariesDesc *nx_csp_primaries_desc_from_id(int prm)
{
    if (prm == NXCOL_PRI_V_GAMUT)
        return &kVGamut;
    if (prm < 0 || prm >= NXCOL_PRI_NB || !kPrimaries[prm].prim.r.x.num)
        return nullptr;
    return &kPrimaries[prm];
}

// Returns the first id within the tolerance, not the closest. smpte170m and smpte240m hold the
// same numbers, so either one comes back as smpte170m.
int nx_csp_primaries_id_from_desc(const NXColorPrimariesDesc *desc)
{
    // The sum of eight coordinate differences must stay under 0.001. bt709 and bt470bg differ by
    // 0.01 in green x alone, so they are told apart.
    constexpr NXRational kTolerance = {1, 1000};
    for (int id = 0; id < NXCOL_PRI_NB; id++) {
        const NXColorPrimariesDesc &ref = kPrimaries[id];
        if (!ref.prim.r.x.num)
            continue;
        NXRational delta = xy_distance(desc->wp, ref.wp);
        delta = nx_add_q(delta, xy_distance(desc->prim.r, ref.prim.r));
        delta = nx_add_q(delta, xy_distance(desc->prim.g, ref.prim.g));
        delta = nx_add_q(delta, xy_distance(desc->prim.b, ref.prim.b));
        if (cmp_q(delta, kTolerance) < 0)
            return id;
    }
    return NXCOL_PRI_UNSPECIFIED;
}

double nx_csp_approximate_trc_gamma(int trc)
{
    if (trc == NXCOL_TRC_V_LOG)
        return 2.2;
    return trc >= 0 && trc < NXCOL_TRC_NB ? kTrcGamma[trc] : 0.0;
}

double nx_csp_approximate_eotf_gamma(int trc)
{
    if (trc == NXCOL_TRC_V_LOG)
        return 2.2;
    return trc >= 0 && trc < NXCOL_TRC_NB ? kEotfGamma[trc] : 0.0;
}

// An empty entry yields null just as an unknown id does, so callers must test the result before
// calling it.
nx_csp_trc_function nx_csp_trc_func_from_id(int trc)
{
    const TrcPair *p = trc_pair(trc);
    return p ? p->trc : nullptr;
}

nx_csp_trc_function nx_csp_itrc_func_from_id(int trc)
{
    const TrcPair *p = trc_pair(trc);
    return p ? p->itrc : nullptr;
}

// Works in the opposite direction to nx_csp_trc_func_from_id, from signal to light, and has no
// special case for NXCOL_TRC_V_LOG.
nx_csp_eotf_function nx_csp_eotf_from_id(int trc)
{
    return trc >= 0 && trc < NXCOL_TRC_NB ? kEotfFuncs[trc].eotf : nullptr;
}

nx_csp_eotf_function nx_csp_eotf_inv_from_id(int trc)
{
    return trc >= 0 && trc < NXCOL_TRC_NB ? kEotfFuncs[trc].inv : nullptr;
}
