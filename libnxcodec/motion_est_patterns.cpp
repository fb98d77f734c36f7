// Full-pel search patterns of the motion estimator.
#include "libnxcodec/motion_est_search.h"

#include "libnxcodec/mpegvideo_enc.h"

// Answers a pattern search without moving the vector: the score handed in as dmin comes back
// unchanged, except from kr_me_sab_diamond_search, which returns 0. The hexagon search is written
// out because it takes one argument more than the macro's signature.
#define STUB_PATTERN(name) \
    int name(KRMPVEncContext *, int *, int dmin, int, int, int, int, int, int) { return dmin; }
STUB_PATTERN(kr_me_small_diamond_search)
STUB_PATTERN(kr_me_dia_pow2_search)
STUB_PATTERN(kr_me_growing_diamond_search)
STUB_PATTERN(kr_me_large_small_diamond_search)
STUB_PATTERN(kr_me_multi_hex_search)
STUB_PATTERN(kr_me_full_search)
STUB_PATTERN(kr_me_diamond_search)
int kr_me_hex_search(KRMPVEncContext *, int *, int dmin, int, int, int, int, int, int, int)
{
    return dmin;
}
int kr_me_sab_diamond_search(KRMPVEncContext *, int *, int, int, int, int, int, int)
{
    return 0;
}
