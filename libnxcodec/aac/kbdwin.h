// Kaiser-Bessel-derived windows (the rising half of a 2n-sample window).
#pragma once

#include <cstdint>

// Fills float_window or int_window (the other is null) with the n-point
// window of the given alpha; n is at most 1024.
void kr_kbd_window_init(float *float_window, int32_t *int_window, float alpha, int n);
void kr_kbd_window_init_float(float *window, float alpha, int n);
// Q31 output.
void kr_kbd_window_init_fixed(int32_t *window, float alpha, int n);
