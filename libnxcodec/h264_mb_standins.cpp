// Stand-ins for macroblock-level operations not yet in the build. Each one
// goes when its real implementation lands.
#include "libnxcodec/h264_mb.h"
#include "libnxutil/error.h"

int kr_er_init(KRERContext *) { return 0; }

void kr_er_frame_start(KRERContext *) {}

void kr_er_add_slice(KRERContext *, int, int, int, int, int) {}

void kr_er_frame_end(KRERContext *, int *) {}
