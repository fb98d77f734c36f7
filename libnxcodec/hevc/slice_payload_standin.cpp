// Temporary slice data: until the CTU walk is merged every picture is
// filled with mid-grey and reported complete, so that the frame level
// (ordering, skipping, side data, threading) can run end to end.
#include <climits>
#include <cstring>

#include "libnxcodec/hevc/hevcdec.h"
#include "libnxcodec/thread.h"
#include "libnxutil/frame.h"

int kr_hevc_slice_payload(KRHEVCContext *s, const KRH2645NAL *)
{
    KRHEVCLayerContext *l = &s->layers[s->current_layer];
    KRHEVCFrame *pic = l->current_pic;
    if (!pic || !s->sh.first_slice_in_pic_flag)
        return 0;
    const KRHEVCSPS *sps = l->sps;
    NXFrame *f = pic->tf.f;
    const int planes = sps->chroma_format_idc ? 3 : 1;
    const uint16_t grey = (uint16_t)(1 << (sps->bit_depth_luma - 1));
    for (int c = 0; c < planes; c++) {
        const int w = sps->pic_width_in_luma_samples >> sps->chroma_shift_x[c];
        const int h = sps->pic_height_in_luma_samples >> sps->chroma_shift_y[c];
        for (int y = 0; y < h; y++) {
            uint8_t *row = f->data[c] + (ptrdiff_t)y * f->linesize[c];
            if (sps->sample_shift)
                for (int x = 0; x < w; x++)
                    std::memcpy(row + 2 * x, &grey, 2);
            else
                std::memset(row, grey, (size_t)w);
        }
    }
    if (s->avctx->active_thread_type & NX_THREAD_FRAME)
        kr_progress_frame_report(&pic->tf, INT_MAX);
    return 0;
}
