// Fuzz target: HEVC VPS, SPS and PPS readers. The first byte picks the
// codec-context flags and the display-window choice; the rest is a run of
// NAL units (two-byte header included, unescaped), each behind a 16-bit
// big-endian length. The run is fed twice into one store, so repeats and
// replacements meet the sets the first pass left.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "libnxcodec/hevc/ps.h"
#include "libnxcodec/nxcodec.h"
#include "tests/fuzz/input_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    if (!avctx)
        return 0;
    avctx->err_detect = (mode & 1) ? NX_EF_EXPLODE : 0;
    avctx->flags2 = (mode & 2) ? NX_CODEC_FLAG2_IGNORE_CROP : 0;
    avctx->debug = (mode & 4) ? NX_DEBUG_BITSTREAM : 0;
    const int apply_defdispwin = (mode >> 3) & 1;

    std::vector<std::vector<uint8_t>> units;
    fuzz::Cursor in{data + 1, size - 1};
    while (!in.empty()) {
        const size_t n = in.u16();
        std::vector<uint8_t> unit = in.take(n);
        if (unit.size() >= 2)
            units.push_back(fuzz::padded(unit.data(), unit.size()));
        if (units.size() >= 64)
            break;
    }

    KRHEVCParamSetStore ps{};
    for (int pass = 0; pass < 2; pass++) {
        for (const std::vector<uint8_t> &u : units) {
            const size_t bytes = u.size() - NX_INPUT_BUFFER_PADDING_SIZE;
            KRBitReader gb;
            kr_br_init(&gb, u.data(), (int)(bytes * 8));
            const int type = (u[0] >> 1) & 0x3f;
            const unsigned layer = (unsigned)((u[0] & 1) << 5 | u[1] >> 3);
            kr_br_skip(&gb, 16);
            if (type == 32)
                kr_hevc_decode_vps(&gb, avctx, &ps);
            else if (type == 33)
                kr_hevc_decode_sps(&gb, avctx, &ps, layer, apply_defdispwin);
            else if (type == 34)
                kr_hevc_decode_pps(&gb, avctx, &ps);
        }
    }
    kr_hevc_ps_uninit(&ps);
    nx_codec_context_free(&avctx);
    return 0;
}
