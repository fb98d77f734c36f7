// The decoded picture buffer: reference picture sets and lists.
#include "libnxcodec/hevc/hevcdec.h"

int kr_hevc_num_pic_total_curr(const KRHEVCSliceHeader *sh, const KRHEVCPPS *pps, int layer_idx)
{
    int total = 0;
    if (const KRHEVCStRefPicSet *rps = sh->short_term_rps)
        for (int i = 0; i < rps->num_delta_pocs; i++)
            total += (int)(rps->used >> i & 1);
    for (int i = 0; i < sh->long_term_rps.nb_refs; i++)
        total += sh->long_term_rps.used[i];
    if (layer_idx && sh->inter_layer_pred_enabled_flag)
        total++;
    if (pps->pps_curr_pic_ref_enabled_flag)
        total++;
    return total;
}
