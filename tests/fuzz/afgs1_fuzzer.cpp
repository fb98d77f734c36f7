// Fuzz target: AFGS1 film-grain messages; every set that parses is also
// synthesised onto a small frame of the format the input picks.
#include <cstddef>
#include <cstdint>

#include "libnxcodec/av1/aom_film_grain.h"
#include "libnxutil/buffer.h"
#include "libnxutil/frame.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/pixfmt.h"

// The low two bits of the first byte pick the pixel format and the remaining bytes go to the
// parser. When parsing succeeds, each set present is applied from one patterned frame to a second
// one, and the sets are then attached to that output frame. Inputs that are empty or over 4096
// bytes are skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    const NXPixelFormat formats[] = {NX_PIX_FMT_YUV420P, NX_PIX_FMT_YUV422P10LE,
                                     NX_PIX_FMT_YUV444P12LE, NX_PIX_FMT_GRAY9LE};
    const NXPixelFormat fmt = formats[data[0] & 3];
    KRAOMFilmGrainSets sets{};
    if (kr_aom_parse_film_grain_sets(&sets, data + 1, static_cast<uint32_t>(size - 1)) == 0) {
        NXFrame *in = nx_frame_alloc();
        NXFrame *out = nx_frame_alloc();
        for (NXFrame *f : {in, out}) {
            f->format = fmt;
            f->width = 37;
            f->height = 35;
            nx_frame_get_buffer(f, 0);
        }
        if (in->data[0] && out->data[0]) {
            const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(fmt);
            // The odd height makes subsampled chroma round up: 4:2:0 gives (35 + 1) >> 1 = 18
            // rows. Gray has no second plane, so the loop ends after luma.
            for (int p = 0; p < 3 && in->data[p]; p++)
                for (int y = 0; y < (p ? (35 + (1 << desc->log2_chroma_h) - 1) >> desc->log2_chroma_h : 35); y++)
                    for (int x = 0; x < in->linesize[p]; x++)
                        in->data[p][y * in->linesize[p] + x] = static_cast<uint8_t>(x * 7 + y);
            for (NXBufferRef *b : sets.sets)
                if (b)
                    kr_aom_apply_film_grain(
                        out, in, reinterpret_cast<const NXFilmGrainParams *>(b->data));
        }
        kr_aom_film_grain_attach(&sets, out);
        nx_frame_free(&in);
        nx_frame_free(&out);
    }
    // Placed outside the if so that a failed parse gets cleared too.
    kr_aom_film_grain_sets_clear(&sets);
    return 0;
}
