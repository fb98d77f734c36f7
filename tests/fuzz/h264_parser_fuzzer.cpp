// Fuzz target for the H.264 parser and the parameter-set, SEI and
// extradata readers behind it.
//
// Input: one flag byte, then (with flag 2) a 16-bit big-endian extradata
// length and the extradata, then the stream. Flag 1 feeds the stream as
// whole frames, otherwise it is cut into pieces whose sizes come from the
// flag byte's upper bits.
#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "libnxcodec/defs.h"
#include "libnxcodec/h2645_parse.h"
#include "libnxcodec/h264/parse.h"
#include "libnxcodec/h264/ps.h"
#include "libnxcodec/h264/sei.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/parser.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "tests/fuzz/parser_feed.h"

namespace {

std::vector<uint8_t> padded(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> v(size + NX_INPUT_BUFFER_PADDING_SIZE, 0);
    if (size)
        memcpy(v.data(), data, size);
    return v;
}

// The readers straight on each unit, as the decoder will call them.
void read_units(const uint8_t *data, size_t size, NXCodecContext *avctx)
{
    const std::vector<uint8_t> buf = padded(data, size);
    KRH2645Packet pkt = {};
    KRH264ParamSetStore ps = {};
    KRH264SEIState sei = {};
    kr_h264_sei_reset(&sei);
    // Small padding: the units are only read here, never decoded as slices,
    // and the decoder's reserve behind them (256 KiB, zeroed) made each input
    // cost a fresh mapping of that size.
    if (kr_h2645_packet_split(&pkt, buf.data(), (int)size, avctx, 0, NX_CODEC_ID_H264,
                              KR_H2645_FLAG_SMALL_PADDING) >= 0) {
        for (int i = 0; i < pkt.nal_count; i++) {
            KRH2645NAL *nal = &pkt.nals[i];
            KRBitReader gb = nal->gb;
            switch (nal->type) {
            case 7:
                kr_h264_decode_sps(&gb, avctx, &ps, i & 1);
                break;
            case 8:
                kr_h264_decode_pps(&gb, avctx, &ps, nal->size_bits);
                break;
            case 6:
                kr_h264_read_sei(&sei, &gb, &ps, avctx);
                if (ps.sps_slots[0] && sei.pic_timing.present)
                    kr_h264_decode_pic_timing(&sei.pic_timing, ps.sps_slots[0], avctx);
                break;
            default:
                break;
            }
        }
    }
    kr_h2645_packet_uninit(&pkt);
    kr_h264_sei_reset(&sei);
    kr_h264_free_param_sets(&ps);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (nx_log_set_level(NX_LOG_QUIET), true);
    (void)quiet;
    fuzz::FlaggedInput in;
    if (!in.open(NX_CODEC_ID_H264, data, size))
        return 0;
    read_units(in.data, in.size, in.avctx);
    in.parse(NX_CODEC_ID_H264, 1 + ((in.flags >> 2) * 97));
    in.close();
    return 0;
}
