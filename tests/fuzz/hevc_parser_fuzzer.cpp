// Fuzz target for the HEVC parser and the extradata, parameter-set and SEI
// readers behind it.
//
// Input: one flag byte, then (with flag 2) a 16-bit big-endian extradata
// length and the extradata, then the stream. Flag 1 feeds the stream as
// whole frames, otherwise it is cut into pieces whose sizes come from the
// flag byte's upper bits; flag 4 makes errors fatal ("explode"). The stream
// bytes are also read as extradata of either form.
#include <cstdint>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/defs.h"
#include "libnxcodec/hevc/extradata.h"
#include "libnxcodec/hevc/ps.h"
#include "libnxcodec/hevc/sei.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/parser.h"
#include "libnxutil/mathematics.h"
#include "tests/fuzz/parser_feed.h"

namespace {

// The bytes as extradata: in the form they look like, then as Annex B.
void read_as_extradata(const uint8_t *data, size_t size, NXCodecContext *avctx)
{
    const std::vector<uint8_t> buf = fuzz::padded(data, size);
    for (int annexb = 0; annexb < 2; annexb++) {
        KRHEVCParamSetStore ps = {};
        KRHEVCSEI sei = {};
        int is_nalff = 0, nal_length_size = 4;
        if (!annexb)
            kr_hevc_decode_extradata(buf.data(), (int)size, &ps, &sei, &is_nalff,
                                     &nal_length_size, avctx->err_detect, 1, avctx);
        else
            kr_hevc_decode_nal_units_ps(buf.data(), (int)size, &ps, &sei, 0, 4,
                                        avctx->err_detect, 0, avctx);
        kr_hevc_reset_sei(&sei);
        kr_hevc_ps_uninit(&ps);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    fuzz::FlaggedInput in;
    if (!in.open(NX_CODEC_ID_HEVC, data, size))
        return 0;
    if (in.flags & 4)
        in.avctx->err_detect |= NX_EF_EXPLODE;
    read_as_extradata(in.data, in.size, in.avctx);
    in.parse(NX_CODEC_ID_HEVC, 1 + ((in.flags >> 3) * 61));
    in.close();
    return 0;
}
