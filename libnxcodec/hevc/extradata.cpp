// HEVC extradata: hvcC (ISO/IEC 14496-15 8.3.3.1) or Annex B.
#include "libnxcodec/hevc/extradata.h"

#include "libnxcodec/codec_id.h"
#include "libnxcodec/h2645_parse.h"
#include "libnxcodec/hevc/ps.h"
#include "libnxcodec/hevc/sei.h"
#include "libnxcodec/nxcodec.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"

namespace {

enum { NAL_VPS = 32, NAL_SPS = 33, NAL_PPS = 34 };

bool is_hvcc(const uint8_t *data, int size)
{
    // At least 23 bytes are needed because the array count sits in byte 22. A start code 00 00 01
    // or 00 00 00 01 has a zero second byte and a third byte of at most 1, so it fails the test
    // and is taken as Annex B.
    return size > 22 && (data[0] == 1 || (data[0] == 0 && (data[1] || data[2] > 1)));
}

} // namespace

int kr_hevc_decode_nal_units_ps(const uint8_t *buf, int size, KRHEVCParamSetStore *ps,
                                KRHEVCSEI *sei, int is_nalff, int nal_length_size,
                                int err_recognition, int apply_defdispwin,
                                NXCodecContext *avctx)
{
    KRH2645Packet pkt = {};
    int ret = kr_h2645_packet_split(&pkt, buf, size, avctx, nal_length_size, NX_CODEC_ID_HEVC,
                                    KR_H2645_FLAG_SMALL_PADDING |
                                        (is_nalff ? KR_H2645_FLAG_IS_NALFF : 0));
    // A failed split is returned whatever err_recognition holds, unlike a failed unit below, and
    // the packet is released on this path as well.
    if (ret < 0) {
        kr_h2645_packet_uninit(&pkt);
        return ret;
    }
    for (int i = 0; i < pkt.nal_count; i++) {
        KRH2645NAL *nal = &pkt.nals[i];
        switch (nal->type) {
        case NAL_VPS:
            ret = kr_hevc_decode_vps(&nal->gb, avctx, ps);
            break;
        case NAL_SPS:
            ret = kr_hevc_decode_sps(&nal->gb, avctx, ps, (unsigned)nal->nuh_layer_id,
                                     apply_defdispwin);
            break;
        case NAL_PPS:
            ret = kr_hevc_decode_pps(&nal->gb, avctx, ps);
            break;
        case KR_HEVC_NAL_SEI_PREFIX:
        case KR_HEVC_NAL_SEI_SUFFIX:
            ret = kr_hevc_decode_sei(&nal->gb, avctx, sei, ps, nal->type);
            break;
        default:
            nx_log(avctx, NX_LOG_VERBOSE, "Ignoring NAL type %d in extradata\n", nal->type);
            break;
        }
        // This leaves the loop, not the switch: units after the first failure are not decoded.
        if (ret < 0)
            break;
    }
    kr_h2645_packet_uninit(&pkt);
    return (err_recognition & NX_EF_EXPLODE) ? ret : 0;
}

int kr_hevc_decode_extradata(const uint8_t *data, int size, KRHEVCParamSetStore *ps,
                             KRHEVCSEI *sei, int *is_nalff, int *nal_length_size,
                             int err_recognition, int apply_defdispwin, NXCodecContext *avctx)
{
    if (size < 0 || (size && !data))
        return NXERROR(EINVAL);
    // For Annex B the caller's nal_length_size is passed on and left as it was.
    if (!is_hvcc(data, size)) {
        *is_nalff = 0;
        return kr_hevc_decode_nal_units_ps(data, size, ps, sei, 0, *nal_length_size,
                                           err_recognition, apply_defdispwin, avctx);
    }

    *is_nalff = 1;
    const uint8_t *p = data + 23;
    const uint8_t *const end = data + size;
    const int num_arrays = data[22];
    int ret = 0;
    // Each array starts with a type byte and a 16-bit unit count; fewer than 3 remaining bytes end
    // the walk without an error.
    for (int i = 0; i < num_arrays && end - p >= 3; i++) {
        const int type = p[0] & 0x3F;
        const int count = NX_RB16(p + 1);
        p += 3;
        for (int j = 0; j < count; j++) {
            // nalsize counts the two-byte length prefix too, since the splitter reads it again: a
            // prefix of 00 18 gives 26. With under two bytes left it becomes 2, so the next test
            // fails before anything is read past the end.
            const int nalsize = end - p < 2 ? 2 : NX_RB16(p) + 2;
            if (end - p < nalsize) {
                nx_log(avctx, NX_LOG_ERROR, "Invalid NAL unit size in extradata.\n");
                return NXERROR_INVALIDDATA;
            }
            // The units inside hvcC carry 16-bit lengths, hence the fixed 2; the length size taken
            // from byte 21 applies to the stream's packets.
            ret = kr_hevc_decode_nal_units_ps(p, nalsize, ps, sei, 1, 2, err_recognition,
                                              apply_defdispwin, avctx);
            if (ret < 0) {
                nx_log(avctx, NX_LOG_ERROR, "Decoding nal unit %d %d from hvcC failed\n", type,
                       i);
                return ret;
            }
            p += nalsize;
        }
    }
    *nal_length_size = (data[21] & 3) + 1;
    // The packet length size is stored only once every array has been walked, so an error return
    // above leaves the caller's value untouched.
    return ret;
}
