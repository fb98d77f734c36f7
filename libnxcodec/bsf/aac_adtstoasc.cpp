// "aac_adtstoasc": strips the ADTS headers off AAC frames and announces
// the matching AudioSpecificConfig as new extradata on the first packet.
#include <cstring>

#include "libnxcodec/aac/adts_header.h"
#include "libnxcodec/bsf.h"
#include "libnxcodec/get_bits.h"
#include "libnxcodec/aac/mpeg4audio.h"
#include "libnxcodec/put_bits.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"

namespace {

// Largest program config element with its comment fits comfortably.
constexpr int kMaxPCESize = 320;

// The filter's private data. The flag is set once a packet has carried the new extradata; packets
// after that only lose their header.
struct AACBSFContext {
    int first_frame_done;
};

// Returns the copied value, so the caller can mirror a field to the output and use it as a loop
// count or condition in one step.
int copy_bits(KRBitWriter *pb, KRBitReader *gb, int bits)
{
    const unsigned el = kr_br_read(gb, bits);
    kr_put_bits(pb, bits, el);
    return static_cast<int>(el);
}

// Copies a program config element (after its element id) from gb to pb.
void copy_pce_data(KRBitWriter *pb, KRBitReader *gb)
{
    copy_bits(pb, gb, 10); // tag, object type, sampling index
    // These counts size the loops below, so they must be read in exactly this order.
    const int num_front = copy_bits(pb, gb, 4);
    const int num_side = copy_bits(pb, gb, 4);
    const int num_back = copy_bits(pb, gb, 4);
    const int num_lfe = copy_bits(pb, gb, 2);
    const int num_assoc_data = copy_bits(pb, gb, 3);
    const int num_cc = copy_bits(pb, gb, 4);
    if (copy_bits(pb, gb, 1)) // mono mixdown
        copy_bits(pb, gb, 4);
    if (copy_bits(pb, gb, 1)) // stereo mixdown
        copy_bits(pb, gb, 4);
    if (copy_bits(pb, gb, 1)) // matrix mixdown
        copy_bits(pb, gb, 3);
    // Entries of these four lists take 5 bits each, those of the two lists below take 4. With
    // every count at its maximum that is 60 * 5 + 10 * 4 = 340 bits.
    for (int i = 0; i < num_front + num_side + num_back + num_cc; i++)
        copy_bits(pb, gb, 5);
    for (int i = 0; i < num_lfe + num_assoc_data; i++)
        copy_bits(pb, gb, 4);
    // The two sides pad by different amounts, because the reader also consumed the 3-bit element
    // id, which is not copied. After 34 copied bits the writer pads 6 bits to reach 40, while the
    // reader stands at 37 and skips 3.
    kr_br_align(gb);
    kr_put_bits_align(pb);
    const int comment_size = copy_bits(pb, gb, 8);
    for (int i = 0; i < comment_size; i++)
        copy_bits(pb, gb, 8);
}

int aac_adtstoasc_init(NXBSFContext *ctx)
{
    // An already present configuration must at least be readable.
    if (ctx->par_in->extradata) {
        KRMPEG4AudioConfig mp4ac;
        // Only the return code matters here; the parsed configuration is dropped.
        const int ret = kr_mpeg4audio_get_config(&mp4ac, ctx->par_in->extradata,
                                                 ctx->par_in->extradata_size, 1, ctx);
        if (ret < 0) {
            nx_log(ctx, NX_LOG_ERROR, "Error parsing AudioSpecificConfig extradata!\n");
            return ret;
        }
    }
    return 0;
}

int packet_too_small(NXBSFContext *ctx)
{
    nx_log(ctx, NX_LOG_ERROR, "Input packet too small\n");
    return NXERROR_INVALIDDATA;
}

// Turns pkt into a raw AAC frame in place. On failure pkt may already be trimmed, so
// aac_adtstoasc_filter() has to clear it.
int filter_packet(NXBSFContext *ctx, NXPacket *pkt)
{
    auto *s = static_cast<AACBSFContext *>(ctx->priv_data);

    // Without extradata there is no other source for the configuration, so each packet must then
    // start with an ADTS header.
    if (ctx->par_in->extradata) {
        if (pkt->size < 2)
            return packet_too_small(ctx);
        // Raw frames with a known configuration pass unchanged.
        if (pkt->data[0] != 0xff || pkt->data[1] < 0xf0)
            return 0;
    }

    if (pkt->size < KR_ADTS_HEADER_SIZE)
        return packet_too_small(ctx);

    KRADTSHeader hdr;
    if (kr_adts_header_parse_buf(pkt->data, &hdr) < 0) {
        nx_log(ctx, NX_LOG_ERROR, "Error parsing ADTS frame header!\n");
        return NXERROR_INVALIDDATA;
    }

    if (!hdr.crc_absent && hdr.num_aac_frames > 1) {
        nxpriv_report_missing_feature(ctx, "Multiple RDBs per frame with CRC");
        return NXERROR_PATCHWELCOME;
    }

    // A CRC adds two bytes after the fixed header. A packet that holds nothing beyond its header
    // is rejected just below.
    const int header_size = KR_ADTS_HEADER_SIZE + 2 * !hdr.crc_absent;
    if (pkt->size <= header_size)
        return packet_too_small(ctx);
    // Only the start and size move, the payload is not copied.
    pkt->size -= header_size;
    pkt->data += header_size;

    if (s->first_frame_done)
        return 0;

    uint8_t pce_data[kMaxPCESize];
    int pce_size = 0;
    // Channel configuration 0 means that the layout is described by a program config element,
    // expected first in the payload under element id 5.
    if (!hdr.chan_config) {
        KRBitReader gb;
        kr_br_init8(&gb, pkt->data, pkt->size);
        if (kr_br_read(&gb, 3) != 5) {
            nxpriv_report_missing_feature(
                ctx, "PCE-based channel configuration without PCE as first syntax element");
            return NXERROR_PATCHWELCOME;
        }
        KRBitWriter pb;
        // The largest element is 385 bits, padded to 49 bytes, plus a length byte and 255 comment
        // bytes: 305 in all, within kMaxPCESize.
        kr_put_bits_init(&pb, pce_data, kMaxPCESize);
        copy_pce_data(&pb, &gb);
        if (kr_put_bits_flush(&pb) < 0)
            return NXERROR_INVALIDDATA;
        // The division is exact, since copy_pce_data() aligns the writer and then adds whole bytes
        // only.
        pce_size = put_bits_count(&pb) / 8;
        // The element must lie inside the payload.
        const int consumed = kr_br_count(&gb) / 8;
        // A negative remainder means that the counts or the comment length led the reader past the
        // payload.
        if (kr_br_left(&gb) < 0 || consumed > pkt->size)
            return packet_too_small(ctx);
        // The element travels in the extradata from here on, so it is cut from the frame along
        // with its id and padding.
        pkt->size -= consumed;
        pkt->data += consumed;
    }

    uint8_t *extradata = nx_packet_side_data_new(pkt, NX_PKT_DATA_NEW_EXTRADATA,
                                                 static_cast<size_t>(2 + pce_size));
    if (!extradata)
        return NXERROR(ENOMEM);

    // AudioSpecificConfig: object type, sampling index, channel
    // configuration, 1024-sample frames, no core coder, no extension.
    KRBitWriter pb;
    uint8_t asc[8 + NX_INPUT_BUFFER_PADDING_SIZE];
    kr_put_bits_init(&pb, asc, sizeof(asc));
    // The six fields add up to 16 bits, the two bytes copied below. Object type 2, sampling index
    // 4 and channel configuration 2 give 0x12 0x10.
    kr_put_bits(&pb, 5, hdr.object_type);
    kr_put_bits(&pb, 4, hdr.sampling_index);
    kr_put_bits(&pb, 4, hdr.chan_config);
    kr_put_bits(&pb, 1, 0);
    kr_put_bits(&pb, 1, 0);
    kr_put_bits(&pb, 1, 0);
    kr_put_bits_flush(&pb);
    memcpy(extradata, asc, 2);
    if (pce_size)
        memcpy(extradata + 2, pce_data, static_cast<size_t>(pce_size));

    // Set only after the side data is complete, so a packet that failed earlier leaves the
    // announcement to the next one.
    s->first_frame_done = 1;
    return 0;
}

// Takes the pending packet and edits it. Codes from the fetch, such as a request for more input,
// go back unchanged; a filtering error empties pkt first.
int aac_adtstoasc_filter(NXBSFContext *ctx, NXPacket *pkt)
{
    int ret = kr_bsf_get_packet_ref(ctx, pkt);
    if (ret < 0)
        return ret;
    ret = filter_packet(ctx, pkt);
    if (ret < 0)
        nx_packet_clear(pkt);
    return ret;
}

constexpr NXCodecID codec_ids[] = {NX_CODEC_ID_AAC, NX_CODEC_ID_NONE};

} // namespace

// The extern is needed because a const object at namespace scope otherwise has internal linkage in
// C++.
extern const NXBitStreamFilter kr_aac_adtstoasc_bsf = {
    .name = "aac_adtstoasc",
    .codec_ids = codec_ids,
    .priv_class = nullptr,
    .priv_data_size = sizeof(AACBSFContext),
    .init = aac_adtstoasc_init,
    .filter = aac_adtstoasc_filter,
    .close = nullptr,
    .flush = nullptr,
};
