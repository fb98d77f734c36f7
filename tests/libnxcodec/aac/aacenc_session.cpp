/*
 * Drives the codec API from open to flush and keeps all that comes out in plain vectors, so that
 * tests can examine a stream after its encoder is gone. Planes are cut into frames and sent one by
 * one, with the ready packets drained after each send, and a null frame at the end brings out the
 * rest. The resulting AacEncoded then feeds either the library's decoder, which takes the
 * extradata as it is, or faad, which reads a file whose ADTS headers are rebuilt from that
 * extradata. Signals made by sox and faad's output both pass through WAV files in a directory the
 * caller names.
 */
#include "tests/libnxcodec/aac/aacenc_session.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "libnxcodec/defs.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "tests/support/command.h"

namespace {

constexpr int kEAgain = NXERROR(EAGAIN);

// The stream closes when the function returns, so the file is complete before faad is started on
// it.
void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

// Takes every packet the encoder has ready; false on a failure.
bool drain(NXCodecContext *ctx, AacEncoded *out, bool eof, const AacEncodeSettings &st)
{
    NXPacket *pkt = nx_packet_create();
    bool ok = true;
    for (;;) {
        const int ret = nx_codec_receive_packet(ctx, pkt);
        // End of stream is a normal end only while flushing; before that it counts as a failure
        // like any other negative code.
        if (ret == kEAgain || (eof && ret == NXERROR_EOF))
            break;
        if (ret < 0) {
            out->ret = ret;
            ok = false;
            break;
        }
        out->packets.emplace_back(pkt->data, pkt->data + pkt->size);
        out->pts.push_back(pkt->pts);
        out->duration.push_back(pkt->duration);
        nx_packet_clear(pkt);
        // The packet is already stored in out here, so the callback sees the encoder's state as it
        // stands after that packet. The cast requires ctx to belong to the "aac" encoder.
        if (st.on_packet)
            st.on_packet(static_cast<const KRAACEncContext *>(ctx->priv_data));
    }
    nx_packet_destroy(&pkt);
    return ok;
}

} // namespace

// Payload only: the 7-byte ADTS headers are not counted, so rates computed from it are those of
// the raw blocks.
int64_t AacEncoded::bytes() const
{
    int64_t n = 0;
    for (const auto &p : packets)
        n += int64_t(p.size());
    return n;
}

// Needs st.channels planes, each at least as long as the first, whose length decides how much is
// sent. A failed open returns early with only open_ret set; later failures go to ret, and the
// packets gathered until then are kept.
AacEncoded aac_encode(const AacEncodeSettings &st, const Planes &planes)
{
    AacEncoded out;
    const NXCodec *codec = nx_codec_find_encoder_by_name("aac");
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    ctx->sample_rate = st.sample_rate;
    ctx->sample_fmt = NX_SAMPLE_FMT_FLTP;
    nx_channel_layout_from_mask(&ctx->ch_layout, st.mask);
    ctx->bit_rate = st.bit_rate;
    // Zero is passed on as a real setting (strict rate control); only a negative value leaves the
    // context's own default.
    if (st.bit_rate_tolerance >= 0)
        ctx->bit_rate_tolerance = st.bit_rate_tolerance;
    ctx->flags |= st.flags;
    // One tick is one sample, which is why pos can serve directly as the frame's pts.
    ctx->time_base = NXRational{1, st.sample_rate};
    NXDictionary *opts = nullptr;
    for (const auto &o : st.options)
        nx_dict_set(&opts, o.first.c_str(), o.second.c_str(), 0);
    out.open_ret = nxcodec_open2(ctx, codec, &opts);
    nx_dict_free(&opts);
    if (out.open_ret < 0) {
        nx_codec_context_free(&ctx);
        return out;
    }
    out.extradata.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    // Read back after the open because the encoder may replace the requested rate, for example
    // when it is 0 or too high.
    out.bit_rate = ctx->bit_rate;
    out.channels = st.channels;
    const int64_t total = planes.empty() ? 0 : int64_t(planes[0].size());
    int64_t pos = 0;
    int index = 0;
    NXFrame *frame = nx_frame_alloc();
    while (pos < total) {
        int n = 1024;
        // With sizes {100, 500}, frame 0 has 100 samples and all later ones 500, the last cut to
        // what remains. Sizes must be positive, since pos advances only by n.
        if (!st.frame_sizes.empty())
            n = st.frame_sizes[std::min(size_t(index), st.frame_sizes.size() - 1)];
        n = int(std::min<int64_t>(n, total - pos));
        frame->nb_samples = n;
        frame->format = NX_SAMPLE_FMT_FLTP;
        frame->sample_rate = st.sample_rate;
        nx_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        frame->pts = pos;
        // The buffer is sized from the sample count, format and layout, so these have to be set
        // first.
        if (nx_frame_get_buffer(frame, 0) < 0) {
            out.ret = NXERROR(ENOMEM);
            break;
        }
        for (int c = 0; c < st.channels; c++)
            memcpy(frame->extended_data[c], planes[size_t(c)].data() + pos,
                   size_t(n) * sizeof(float));
        const int ret = nx_codec_send_frame(ctx, frame);
        nx_frame_unref(frame);
        if (ret < 0) {
            out.ret = ret;
            out.failed_frame = index;
            break;
        }
        // Emptying the encoder after each send leaves it ready for the next frame. On failure
        // drain has already stored the code in out.ret.
        if (!drain(ctx, &out, false, st))
            break;
        pos += n;
        index++;
    }
    nx_frame_free(&frame);
    // A null frame marks the end of input; the flush is skipped after a failure, so that ret keeps
    // the first error.
    if (!out.ret && nx_codec_send_frame(ctx, nullptr) >= 0)
        drain(ctx, &out, true, st);
    nx_codec_context_free(&ctx);
    return out;
}

// Returns an empty stream when the extradata is too short to hold the rate index and channel
// configuration.
std::vector<uint8_t> aac_adts(const AacEncoded &enc)
{
    std::vector<uint8_t> out;
    if (enc.extradata.size() < 2)
        return out;
    // The index straddles two bytes: for 0x12 0x10 it is (2 << 1) | 0 = 4, and the channel
    // configuration is (0x10 >> 3) & 15 = 2.
    const int sr_index = ((enc.extradata[0] & 7) << 1) | (enc.extradata[1] >> 7);
    const int chan_config = (enc.extradata[1] >> 3) & 15;
    for (const auto &p : enc.packets) {
        // The length field counts the header too and is split over three bytes: a 300-byte packet
        // gives 307, stored as 0, 0x26 and the top three bits of 0x7F.
        const int len = int(p.size()) + 7;
        const uint8_t h[7] = {
            0xFF,
            0xF1, // MPEG-4, layer 0, no CRC
            uint8_t((1 << 6) | (sr_index << 2) | (chan_config >> 2)),
            uint8_t(((chan_config & 3) << 6) | (len >> 11)),
            uint8_t((len >> 3) & 0xFF),
            uint8_t(((len & 7) << 5) | 0x1F),
            0xFC,
        };
        out.insert(out.end(), h, h + 7);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Planes aac_decode(const AacEncoded &enc, uint64_t *mask)
{
    Planes out;
    const NXCodec *codec = nx_codec_find_decoder_by_name("aac");
    NXCodecContext *ctx = nx_codec_context_alloc(codec);
    // The extra bytes are zeroed padding behind the configuration; extradata_size counts only the
    // real ones.
    ctx->extradata =
        static_cast<uint8_t *>(nx_mallocz(enc.extradata.size() + NX_INPUT_BUFFER_PADDING_SIZE));
    memcpy(ctx->extradata, enc.extradata.data(), enc.extradata.size());
    ctx->extradata_size = int(enc.extradata.size());
    if (nxcodec_open2(ctx, codec, nullptr) < 0) {
        nx_codec_context_free(&ctx);
        return out;
    }
    NXPacket *pkt = nx_packet_create();
    NXFrame *frame = nx_frame_alloc();
    auto take = [&]() {
        // Stops at any negative code, be it a need for more input, the end of the stream or an
        // error.
        while (nx_codec_receive_frame(ctx, frame) >= 0) {
            const int ch = frame->ch_layout.nb_channels;
            // The first frame fixes the number of planes and the mask. Channels beyond that number
            // in later frames are dropped, and without any frame *mask is left untouched.
            if (out.empty()) {
                out.resize(size_t(ch));
                if (mask)
                    *mask = frame->ch_layout.order == NX_CHANNEL_ORDER_NATIVE
                                ? frame->ch_layout.u.mask
                                : 0;
            }
            for (int c = 0; c < ch && c < int(out.size()); c++) {
                const float *s = reinterpret_cast<const float *>(frame->extended_data[c]);
                out[size_t(c)].insert(out[size_t(c)].end(), s, s + frame->nb_samples);
            }
            nx_frame_unref(frame);
        }
    };
    for (const auto &p : enc.packets) {
        nx_packet_new_payload(pkt, int(p.size()));
        memcpy(pkt->data, p.data(), p.size());
        nx_codec_send_packet(ctx, pkt);
        nx_packet_clear(pkt);
        take();
    }
    // The null packet makes the decoder hand over what it still holds, which the last take()
    // collects.
    nx_codec_send_packet(ctx, nullptr);
    take();
    nx_frame_free(&frame);
    nx_packet_destroy(&pkt);
    nx_codec_context_free(&ctx);
    return out;
}

// The file names derive from name, so a test that decodes several streams in one directory gives
// each its own name. Paths are put in single quotes for the shell and must not contain one.
Planes faad_decode(const AacEncoded &enc, const std::string &dir, const std::string &name)
{
    const std::string in = dir + "/" + name + ".aac";
    const std::string wav = dir + "/" + name + ".faad.wav";
    write_file(in, aac_adts(enc));
    int status = 0;
    run_command("faad -q -o '" + wav + "' '" + in + "' 2>/dev/null", &status);
    if (status != 0)
        return {};
    return read_wav_planes(wav);
}

Planes sox_signal(const std::string &dir, const std::string &name, int rate, int generators,
                  int channels, const std::string &synth)
{
    const std::string wav = dir + "/" + name + ".wav";
    int status = 0;
    // -R makes sox's random numbers repeat, so noise is the same on each run. The first -c gives
    // the null input one channel per generator; the second must match what the remix in synth
    // produces.
    run_command("sox -R -q -r " + std::to_string(rate) + " -c " + std::to_string(generators) +
                    " -n -c " + std::to_string(channels) + " -b 16 '" + wav + "' " + synth +
                    " 2>&1",
                &status);
    if (status != 0)
        return {};
    return read_wav_planes(wav);
}

std::string sox_music_mix(double seconds, int channels)
{
    std::string mix = "synth " + std::to_string(seconds) +
                      " sawtooth 110 square 165 pluck 220 pinknoise sine 880 "
                      "remix 1v0.15,2v0.08,3v0.3,4v0.08,5v0.05";
    // Each argument of remix makes one output channel, so this second mix turns the signal into
    // stereo.
    if (channels == 2)
        mix += " 1v0.12,2v0.1,3v0.25,4v0.06,5v0.08";
    return mix;
}

// Whatever an earlier run left under the same name is deleted, so tests that may run at the same
// time need different names.
std::string scratch_dir(const std::string &name)
{
    const std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("kr_aacenc_" + name);
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p.string();
}
