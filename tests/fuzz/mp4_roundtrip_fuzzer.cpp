// Fuzz target for the MP4 muxer fed by the MOV/MP4 demuxer: every stream
// and packet of the input is written to an MP4 file in memory, once as a
// plain file and once fragmented, and each output is read back.
#include <cstdint>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxformat/movenc.h"
#include "libnxutil/opt.h"
#include "tests/fuzz/mov_read.h"

namespace {

// Writes the input's streams and packets; the bytes written stay in out.
void remux(NXFormatContext *in, const char *movflags, MemFile &out)
{
    NXFormatContext *s = nullptr;
    if (nx_format_alloc_output_context(&s, &kr_mp4_muxer, nullptr, "mem.mp4") < 0)
        return;
    out.make_writer();
    s->pb = out.pb;
    if (movflags)
        nx_opt_set(s->priv_data, "movflags", movflags, 0);
    bool ok = true;
    for (unsigned i = 0; i < in->nb_streams && ok; i++) {
        NXStream *ost = nx_format_new_stream(s, nullptr);
        ok = ost && nx_codec_params_copy(ost->codecpar, in->streams[i]->codecpar) >= 0;
        if (ok) {
            ost->codecpar->codec_tag = 0;
            ost->time_base = in->streams[i]->time_base;
        }
    }
    if (ok && in->nb_streams && nx_format_write_header(s, nullptr) >= 0) {
        fuzz::read_packets(in, 1 << 14, [&](NXPacket *pkt) {
            const unsigned i = static_cast<unsigned>(pkt->stream_index);
            if (i >= s->nb_streams)
                return;
            nx_packet_rescale_ts(pkt, in->streams[i]->time_base, s->streams[i]->time_base);
            nx_interleaved_write_frame(s, pkt);
        });
        nx_write_trailer(s);
    }
    s->pb = nullptr;
    nx_format_free_context(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    if (size > (1 << 20))
        return 0;
    for (const char *movflags : {static_cast<const char *>(nullptr), "frag_keyframe+empty_moov"}) {
        fuzz::MovSource in(data, size, true);
        if (in.ret < 0)
            return 0;
        MemFile out;
        remux(in.s, movflags, out);
        out.close();
        if (out.data.empty())
            continue;
        fuzz::MovSource back(out.data.data(), out.data.size(), true);
        if (back.ret >= 0)
            fuzz::read_packets(back.s, 1 << 14, [](const NXPacket *) {});
    }
    return 0;
}
