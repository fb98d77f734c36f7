// The 3x3 display matrix (orientation) carried as side data: entries
// 0,1,3,4,6,7 are 16.16 fixed point, 2,5,8 are 2.30.
#pragma once

#include <cstdint>

double nx_display_rotation_get(const int32_t matrix[9]);
void nx_display_rotation_set(int32_t matrix[9], double angle);
void nx_display_matrix_flip(int32_t matrix[9], int hflip, int vflip);
