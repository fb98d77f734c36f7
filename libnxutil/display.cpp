/*
 * Builds, reads and mirrors the fixed-point display matrix. Angles are in degrees, and the setter
 * and getter count them in opposite directions: a matrix set to 90 reads back as -90.
 */
#include "libnxutil/display.h"

#include <cmath>
#include <cstring>

namespace {

double conv_fp(int32_t x) { return static_cast<double>(x) / (1 << 16); }

}  // namespace

double nx_display_rotation_get(const int32_t matrix[9])
{
    const double scale0 = hypot(conv_fp(matrix[0]), conv_fp(matrix[3]));
    const double scale1 = hypot(conv_fp(matrix[1]), conv_fp(matrix[4]));
    // A zero column has no direction and would divide by zero, so NaN is returned.
    if (scale0 == 0.0 || scale1 == 0.0)
        return NAN;
    const double rotation =
        atan2(conv_fp(matrix[1]) / scale1, conv_fp(matrix[0]) / scale0) * 180 / M_PI;
    return -rotation;
}

void nx_display_rotation_set(int32_t matrix[9], double angle)
{
    const double radians = -angle * M_PI / 180.0;
    const double c = cos(radians);
    const double s = sin(radians);
    memset(matrix, 0, 9 * sizeof(int32_t));
    matrix[0] = static_cast<int32_t>(c * (1 << 16));
    matrix[1] = static_cast<int32_t>(-s * (1 << 16));
    matrix[3] = static_cast<int32_t>(s * (1 << 16));
    matrix[4] = static_cast<int32_t>(c * (1 << 16));
    matrix[8] = 1 << 30;
}

void nx_display_matrix_flip(int32_t matrix[9], int hflip, int vflip)
{
    if (!hflip && !vflip)
        return;
    // Signs go by column: hflip negates entries 0, 3 and 6, vflip 1, 4 and 7.
    const int flip[] = {1 - 2 * (!!hflip), 1 - 2 * (!!vflip), 1};
    for (int i = 0; i < 9; i++)
        matrix[i] *= flip[i % 3];
}
