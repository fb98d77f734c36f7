/*
 * Writes ready-made packets as a single-track MOV file, so that tests have real files to read
 * back. The general function takes a stream description, opens the output, writes header, packets
 * and trailer in that order, and returns the first negative code it meets. The ALAC helper cuts
 * stereo samples into frames, encodes them, and hands packets and matching codec settings to it.
 */
#include "tests/libnxformat/mov_stream_mux.h"

#include <algorithm>
#include <cstring>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxformat/movenc.h"
#include "libnxformat/mux.h"
#include "libnxformat/url.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/mem.h"
#include "tests/libnxcodec/alac/alac_writer.h"

// One stream of packets, each `duration` long, into a MOV file.
int mux_mov(const std::string &path, const StreamSpec &spec,
            const std::vector<std::vector<uint8_t>> &packets, int64_t duration)
{
    NXFormatContext *s = nullptr;
    int ret = nx_format_alloc_output_context(&s, &kr_mov_muxer, nullptr, path.c_str());
    if (ret < 0)
        return ret;
    if ((ret = nxio_open(&s->pb, path.c_str(), NXIO_FLAG_WRITE)) < 0) {
        nx_format_free_context(s);
        return ret;
    }
    NXStream *st = nx_format_new_stream(s, nullptr);
    NXCodecParameters *par = st->codecpar;
    par->codec_type = spec.type;
    par->codec_id = spec.id;
    par->codec_tag = spec.tag;
    par->width = spec.width;
    par->height = spec.height;
    par->sample_rate = spec.sample_rate;
    par->frame_size = spec.frame_size;
    if (spec.channels)
        nx_channel_layout_default(&par->ch_layout, spec.channels);
    if (!spec.extradata.empty()) {
        // The padding is allocated zeroed but is not counted in extradata_size, so a parser may
        // read slightly past the end.
        par->extradata = static_cast<uint8_t *>(
            nx_mallocz(spec.extradata.size() + NX_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(par->extradata, spec.extradata.data(), spec.extradata.size());
        par->extradata_size = (int)spec.extradata.size();
    }
    st->time_base = spec.time_base;
    ret = nx_format_write_header(s, nullptr);
    for (size_t i = 0; ret >= 0 && i < packets.size(); i++) {
        NXPacket *pkt = nx_packet_create();
        nx_packet_new_payload(pkt, (int)packets[i].size());
        std::memcpy(pkt->data, packets[i].data(), packets[i].size());
        pkt->dts = pkt->pts = (int64_t)i * duration;
        pkt->duration = duration;
        pkt->flags = NX_PKT_FLAG_KEY;
        // Timestamps are counted in the spec's time base, so packet 3 of duration 1024 starts at
        // 3072. Writing the header may have changed the stream's time base, hence the conversion
        // here and not before.
        nx_packet_rescale_ts(pkt, spec.time_base, st->time_base);
        ret = nx_interleaved_write_frame(s, pkt);
        nx_packet_destroy(&pkt);
    }
    // After a failed header or packet the trailer is skipped and the error is kept, but the file
    // and context are still released.
    if (ret >= 0)
        ret = nx_write_trailer(s);
    nxio_closep(&s->pb);
    nx_format_free_context(s);
    return ret;
}

int mux_alac_stereo_mov(const std::string &path, const std::vector<std::vector<int32_t>> &planes,
                        std::vector<uint8_t> *config)
{
    AlacStreamConfig cfg;
    cfg.channels = 2;
    // This 1024 must agree with the cutting step, the frame size and the packet duration below.
    cfg.frame_length = 1024;
    const AlacWriter w(cfg);
    AlacElementCoding coding;
    coding.weight = 2;
    coding.ch[0].order = 8;
    coding.ch[1].order = 4;
    // The length comes from the first plane, so the second must hold at least as many samples. For
    // 2500 samples the packets hold 1024, 1024 and 452.
    const int total = (int)planes[0].size();
    std::vector<std::vector<uint8_t>> packets;
    for (int start = 0; start < total; start += 1024)
        packets.push_back(w.packet(planes, start, std::min(1024, total - start), coding));
    StreamSpec spec{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_ALAC};
    spec.sample_rate = 44100;
    spec.channels = 2;
    spec.frame_size = 1024;
    spec.extradata = alac_config_atom(cfg);
    spec.time_base = {1, 44100};
    // The caller may pass null; otherwise it gets the same configuration bytes that go into the
    // file.
    if (config)
        *config = spec.extradata;
    return mux_mov(path, spec, packets, 1024);
}
