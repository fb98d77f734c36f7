// Stand-ins for macroblock-level operations not yet in the build. Each one
// goes when its real implementation lands.
#include "libnxcodec/h264_mb.h"
#include "libnxutil/error.h"

int kr_h264_decode_mb_cabac(KRH264Context *, KRH264SliceContext *) { return NXERROR(ENOSYS); }

