// Fuzz target for the bitstream filters (AAC ADTS to raw, VP9 superframes).
// Input: one byte choosing the filter, a 16-bit length and the stream's
// extradata, then packets, each a 16-bit length and its bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxcodec/bsf.h"
#include "libnxcodec/codec_id.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxutil/mem.h"
#include "tests/fuzz/input_split.h"

namespace {

// Stops at the first negative result, whether that means more input is needed, the stream has
// ended or an error occurred. Each packet is cleared so out can be reused.
void drain(NXBSFContext *bsf, NXPacket *out)
{
    while (nx_bsf_receive_packet(bsf, out) >= 0)
        nx_packet_clear(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    if (size > (1 << 20))
        return 0;
    fuzz::Cursor in{data, size};
    static const struct {
        const char *name;
        NXCodecID codec;
    } filters[] = {{"aac_adtstoasc", NX_CODEC_ID_AAC}, {"vp9_superframe", NX_CODEC_ID_VP9}};
    // Even bytes pick the AAC filter, odd ones the VP9 filter.
    const auto &f = filters[in.u8() % 2];
    const std::vector<uint8_t> extradata = in.take(in.u16());

    NXBSFContext *bsf = nullptr;
    if (nx_bsf_alloc(nx_bsf_find_by_name(f.name), &bsf) < 0)
        return 0;
    bsf->par_in->codec_id = f.codec;
    bsf->par_in->codec_type = f.codec == NX_CODEC_ID_AAC ? NXMEDIA_TYPE_AUDIO : NXMEDIA_TYPE_VIDEO;
    if (!extradata.empty()) {
        // extradata_size leaves out the padding. If the allocation fails, the filter simply runs
        // without extradata.
        bsf->par_in->extradata =
            static_cast<uint8_t *>(nx_mallocz(extradata.size() + NX_INPUT_BUFFER_PADDING_SIZE));
        if (bsf->par_in->extradata) {
            memcpy(bsf->par_in->extradata, extradata.data(), extradata.size());
            bsf->par_in->extradata_size = static_cast<int>(extradata.size());
        }
    }
    // Input parameters and time base have to be set before nx_bsf_init, which reads them.
    // Timestamps count milliseconds, so packets are 20 ms apart: 0, 20, 40.
    bsf->time_base_in = NXRational{1, 1000};
    NXPacket *pkt = nx_packet_create();
    NXPacket *out = nx_packet_create();
    if (pkt && out && nx_bsf_init(bsf) >= 0) {
        int64_t ts = 0;
        while (!in.empty()) {
            const std::vector<uint8_t> bytes = in.take(in.u16());
            if (nx_packet_new_payload(pkt, static_cast<int>(bytes.size())) < 0)
                break;
            // A zero length gives an empty vector, whose data() may be null, so the copy is
            // skipped.
            if (!bytes.empty())
                memcpy(pkt->data, bytes.data(), bytes.size());
            pkt->pts = pkt->dts = ts;
            ts += 20;
            // A packet the filter did not accept still holds its payload, and pkt is reused for
            // the next one.
            if (nx_bsf_send_packet(bsf, pkt) < 0)
                nx_packet_clear(pkt);
            // Taking all output after each send makes room for the next packet.
            drain(bsf, out);
        }
        // A null packet signals the end of the stream; the last drain collects what the filter
        // held back. A failed payload allocation ends up here too.
        nx_bsf_send_packet(bsf, nullptr);
        drain(bsf, out);
    }
    nx_packet_destroy(&pkt);
    nx_packet_destroy(&out);
    nx_bsf_free(&bsf);
    return 0;
}
