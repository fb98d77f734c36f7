// The YUV-to-RGB coefficient rows per colour space: red from V, blue from
// U, green from U, green from V, in 16.16.
#include "libpxscale/pxscale.h"

namespace {

constexpr int kCoefficients[11][4] = {
    {104597, 132201, 25675, 53279},  // gbr (unspecified)
    {117489, 138438, 13975, 34925},  // bt709
    {104597, 132201, 25675, 53279},  // unknown
    {104597, 132201, 25675, 53279},  // reserved
    {104448, 132798, 24759, 53109},  // fcc
    {104597, 132201, 25675, 53279},  // bt470bg (the default)
    {104597, 132201, 25675, 53279},  // smpte170m
    {117579, 136230, 16907, 35559},  // smpte240m
    {0, 0, 0, 0},                    // ycgco: never handed out
    {110013, 140363, 12277, 42626},  // bt2020nc
    {110013, 140363, 12277, 42626},  // bt2020c
};

}  // namespace

const int *pxs_get_coefficients(int colorspace)
{
    if (colorspace > 10 || colorspace < 0 || colorspace == 8)
        colorspace = 5;
    return kCoefficients[colorspace];
}
