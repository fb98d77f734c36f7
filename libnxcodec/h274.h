// ITU-T H.274 film-grain synthesis.
#pragma once

struct NXFrame;
struct NXFilmGrainParams;

// Writes in with the grain that params describe added into out.
// 0 or a negative error code.
int kr_h274_add_film_grain(NXFrame *out, const NXFrame *in, const NXFilmGrainParams *params);
