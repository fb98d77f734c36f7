// Sine windows (the rising half of a 2n-sample window), built once per size.
#pragma once

// w[i] = sin((i + 0.5) * pi / (2n)) for i < n.
void kr_sine_window_init(float *window, int n);

// Builds kr_sine_window_(2^index) once per process; index 5 to 13.
void kr_sine_window_init_once(int index);

extern float kr_sine_window_32[32];
extern float kr_sine_window_64[64];
extern float kr_sine_window_128[128];
extern float kr_sine_window_256[256];
extern float kr_sine_window_512[512];
extern float kr_sine_window_1024[1024];
extern float kr_sine_window_2048[2048];
extern float kr_sine_window_4096[4096];
extern float kr_sine_window_8192[8192];
// By log2 of the size: slots 5 to 13 filled, 0 to 4 null.
extern float *const kr_sine_windows[14];
