// H.264 macroblock reconstruction: picks the variant for the current
// macroblock (fast frame macroblocks at a fixed sample size, or the complex
// path for field/MBAFF, PCM and lossless macroblocks) and runs it.
#include "libnxcodec/h264_mb.h"
#include "libnxcodec/h264_mb_recon_template.h"

void kr_h264_hl_decode_mb(KRH264Context *h, KRH264SliceContext *sl)
{
    const uint32_t mb_type = h->cur_pic.mb_type[sl->mb_index];
    const bool complex = h->mbaff_frame || h->picture_structure != KR_H264_PICT_FRAME ||
                         (mb_type & kMbPcm) || sl->qp == 0;
    const bool shift = h->pixel_shift != 0;
    if (h->ps.active_sps->chroma_format_idc == 3) {
        if (complex || shift) {
            if (shift)
                reconstruct_mb<1, true, false>(h, sl);
            else
                reconstruct_mb<0, true, false>(h, sl);
        } else {
            reconstruct_mb<0, true, true>(h, sl);
        }
        return;
    }
    if (complex) {
        if (shift)
            reconstruct_mb<1, false, false>(h, sl);
        else
            reconstruct_mb<0, false, false>(h, sl);
    } else if (shift) {
        reconstruct_mb<1, false, true>(h, sl);
    } else {
        reconstruct_mb<0, false, true>(h, sl);
    }
}
