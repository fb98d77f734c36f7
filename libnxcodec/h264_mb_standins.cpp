// Stand-ins for macroblock-level operations not yet in the build. Each one
// goes when its real implementation lands.
#include "libnxcodec/h264_mb.h"
#include "libnxutil/error.h"

// These functions give the decoder's macroblock, deblocking and error-concealment calls something
// to link to while doing none of that work. The void ones return without touching any state, the
// two macroblock parsers report an error, and the slice runner just clears its count.
int kr_h264_run_queued_slices(KRH264Context *h)
{
    h->queued_slice_count = 0;
    return 0;
}

// The error code keeps a caller that checks it from taking an unparsed macroblock for a decoded
// one.
int kr_h264_decode_mb_cavlc(KRH264Context *, KRH264SliceContext *) { return NXERROR(ENOSYS); }

int kr_h264_decode_mb_cabac(KRH264Context *, KRH264SliceContext *) { return NXERROR(ENOSYS); }

void kr_h264_cavlc_init_tables() {}

void kr_h264_init_cabac_states(KRH264Context *, KRH264SliceContext *) {}

void kr_h264_fill_decode_neighbours(KRH264Context *, KRH264SliceContext *, int) {}

void kr_h264_fill_decode_caches(KRH264Context *, KRH264SliceContext *, int) {}

void kr_h264_direct_ref_list_init(KRH264Context *, KRH264SliceContext *) {}

void kr_h264_direct_dist_scale_factor(KRH264Context *, KRH264SliceContext *) {}

void kr_h264_pred_direct_motion(KRH264Context *, KRH264SliceContext *, int *) {}

void kr_h264_hl_decode_mb(KRH264Context *, KRH264SliceContext *) {}

void kr_h264_deblock_row(KRH264Context *, KRH264SliceContext *, int, int) {}

void kr_h264_deliver_band(KRH264Context *, KRH264SliceContext *, int, int) {}

// Zero reports success, so a caller that checks the result can carry on.
int kr_er_init(KRERContext *) { return 0; }

void kr_er_frame_start(KRERContext *) {}

void kr_er_add_slice(KRERContext *, int, int, int, int, int) {}

void kr_er_frame_end(KRERContext *, int *) {}
