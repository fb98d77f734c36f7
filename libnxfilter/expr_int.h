// Turning an expression result into a 32-bit integer without undefined
// casts: NaN is reported, values beyond the range are clamped and reported.
#pragma once

#include <climits>
#include <cmath>

enum KRExprIntResult { KR_EXPR_INT_OK = 0, KR_EXPR_INT_NAN, KR_EXPR_INT_CLAMPED };

// Rounds to nearest, ties to even; *out is untouched for NaN.
inline KRExprIntResult kr_expr_to_int32(double d, int *out)
{
    if (std::isnan(d))
        return KR_EXPR_INT_NAN;
    if (d > INT_MAX) {
        *out = INT_MAX;
        return KR_EXPR_INT_CLAMPED;
    }
    if (d < INT_MIN) {
        *out = INT_MIN;
        return KR_EXPR_INT_CLAMPED;
    }
    *out = static_cast<int>(std::nearbyint(d));
    return KR_EXPR_INT_OK;
}

// Truncation toward zero; NaN and values beyond the 32-bit range give INT_MIN.
inline int kr_expr_trunc_int32(double d)
{
    if (std::isnan(d) || d >= 2147483648.0 || d <= -2147483649.0)
        return INT_MIN;
    return static_cast<int>(d);
}
