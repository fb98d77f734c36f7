// Numbers behind the colour enumerations: luma weights of a matrix, the
// chromaticities of a set of primaries with their white point, and the
// transfer curves, both plain and as display EOTFs. Static data and pure
// functions only.
#pragma once

#include "libnxutil/rational.h"

// Red, green and blue weights of luma.
struct NXLumaCoefficients {
    NXRational cr, cg, cb;
};

// A CIE 1931 chromaticity.
struct NXCIExy {
    NXRational x, y;
};

struct NXPrimaryCoefficients {
    NXCIExy r, g, b;
};

using NXWhitepointCoefficients = NXCIExy;

// The white point, then the red, green and blue primaries.
struct NXColorPrimariesDesc {
    NXWhitepointCoefficients wp;
    NXPrimaryCoefficients prim;
};

// Linear light to signal, or signal to linear light.
typedef double (*nx_csp_trc_function)(double);

// Converts an RGB triple in place, given the display's white and black
// luminance in cd/m^2.
typedef void (*nx_csp_eotf_function)(double Lw, double Lb, double c[3]);

// Null for ids outside 0..17 and for matrices without weights.
const NXLumaCoefficients *nx_csp_luma_coeffs_from_csp(int csp);

// Null for ids without chromaticities; 256 is the V-Gamut row.
const NXColorPrimariesDesc *nx_csp_primaries_desc_from_id(int prm);

// The first id 0..22 whose coordinates differ from desc by a total below
// 1/1000; 2 (unspecified) when none does.
int nx_csp_primaries_id_from_desc(const NXColorPrimariesDesc *desc);

// Approximate gamma of a transfer characteristic, 0 when there is none.
double nx_csp_approximate_trc_gamma(int trc);
double nx_csp_approximate_eotf_gamma(int trc);

// Linear light to signal and back; null when the id has no curve.
nx_csp_trc_function nx_csp_trc_func_from_id(int trc);
nx_csp_trc_function nx_csp_itrc_func_from_id(int trc);

// Signal to display luminance and back; null outside 0..18 and for ids
// without one.
nx_csp_eotf_function nx_csp_eotf_from_id(int trc);
nx_csp_eotf_function nx_csp_eotf_inv_from_id(int trc);
