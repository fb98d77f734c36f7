// H.264 decoding of a High profile CABAC stream with 8x8 transforms and no
// B-frames (tests/data/h264-pcm-s16le.mov, 320x240, 30 pictures, decoded
// repeatedly), against openh264's decoder on the same access units in the
// same run. The two decoders' pictures are first checked to be identical.
//
// Counters: "vs_openh264" = openh264's single-thread time / ours (above 1
// is faster), "fps" the pictures decoded per second; with 1 and 8 frame
// threads.
#include <benchmark/benchmark.h>

#include <wels/codec_api.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libnxcodec/codec_internal.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/h264dec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One clip in the two forms the decoders take. packets[i] and annexb[i] hold the same access unit,
// and ok is set only when there are both packets and parameter sets.
struct Clip {
    Bytes extradata;            // avcC
    std::vector<Bytes> packets; // length-prefixed access units
    std::vector<Bytes> annexb;  // the same with start codes, parameter sets first
    bool ok = false;
};

// Start-code form of length-prefixed units (4-byte lengths).
Bytes to_annexb(const Bytes &in)
{
    Bytes out;
    size_t pos = 0;
    while (pos + 4 <= in.size()) {
        // The length is big-endian: bytes 00 00 01 02 give 258.
        const size_t len = (size_t)in[pos] << 24 | (size_t)in[pos + 1] << 16 |
                           (size_t)in[pos + 2] << 8 | in[pos + 3];
        pos += 4;
        // Comparing with the bytes left, rather than adding len to pos, cannot overflow. A unit
        // cut short ends the conversion and the units before it are kept.
        if (len > in.size() - pos)
            break;
        // The start code is as long as the length field it replaces, so a well-formed input keeps
        // its size.
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), in.begin() + (ptrdiff_t)pos, in.begin() + (ptrdiff_t)(pos + len));
        pos += len;
    }
    return out;
}

// Parameter sets of an avcC record in start-code form.
Bytes avcc_parameter_sets(const Bytes &avcc)
{
    Bytes out;
    // The shortest record has five leading bytes and the two set counts, seven in all.
    if (avcc.size() < 7)
        return out;
    size_t pos = 5;
    // The first pass takes the sequence parameter sets, whose count sits in the low five bits
    // (0xE1 gives 1); the second takes the picture parameter sets, whose count fills the byte.
    for (int kind = 0; kind < 2; kind++) {
        int count = kind == 0 ? avcc[pos] & 0x1F : avcc[pos];
        pos++;
        while (count-- > 0 && pos + 2 <= avcc.size()) {
            // Set lengths here are two bytes, unlike the four-byte lengths to_annexb reads from
            // the packets.
            const size_t len = (size_t)avcc[pos] << 8 | avcc[pos + 1];
            pos += 2;
            if (len > avcc.size() - pos)
                return out;
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), avcc.begin() + (ptrdiff_t)pos,
                       avcc.begin() + (ptrdiff_t)(pos + len));
            pos += len;
        }
    }
    return out;
}

Clip load_clip(const std::string &path)
{
    Clip clip;
    NXFormatContext *fmt = nullptr;
    // A file that does not open gives an empty clip with ok still false, which the benchmark
    // reports as an error.
    if (nx_format_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return clip;
    nxformat_find_stream_info(fmt, nullptr);
    const int stream = nx_find_best_stream(fmt, NXMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream >= 0) {
        const NXCodecParameters *par = fmt->streams[stream]->codecpar;
        // Copied out, as the codec parameters belong to the format context closed further down.
        clip.extradata.assign(par->extradata, par->extradata + par->extradata_size);
        NXPacket *pkt = nx_packet_create();
        while (nx_read_frame(fmt, pkt) >= 0) {
            // Packets of other streams, such as the audio, are dropped, but the clear below still
            // runs for them.
            if (pkt->stream_index == stream)
                clip.packets.emplace_back(pkt->data, pkt->data + pkt->size);
            nx_packet_clear(pkt);
        }
        nx_packet_destroy(&pkt);
    }
    nx_format_close_input(&fmt);
    const Bytes sets = avcc_parameter_sets(clip.extradata);
    for (size_t i = 0; i < clip.packets.size(); i++) {
        // Only the first unit is given the parameter sets. openh264 receives nothing but this
        // stream, while our decoder gets the sets through extradata.
        Bytes unit = i == 0 ? sets : Bytes();
        const Bytes body = to_annexb(clip.packets[i]);
        unit.insert(unit.end(), body.begin(), body.end());
        clip.annexb.push_back(unit);
    }
    clip.ok = !clip.packets.empty() && !sets.empty();
    return clip;
}

const Clip &clip()
{
    // Loaded on the first call and then shared, so file reading never falls inside a timed
    // section.
    static const Clip c = load_clip(std::string(KORVID_SOURCE_DIR) + "/tests/data/h264-pcm-s16le.mov");
    return c;
}

using Picture = std::vector<uint8_t>; // the three planes packed, cropped

// Drops the padding at the end of each row, so that two pictures compare equal whatever strides
// their decoders use. Chroma planes are half size both ways: 320x240 packs into 76800 + 2 * 19200
// = 115200 bytes.
Picture pack(const uint8_t *const planes[3], const int strides[3], int width, int height)
{
    Picture p;
    for (int c = 0; c < 3; c++) {
        const int w = c ? width / 2 : width, h = c ? height / 2 : height;
        for (int y = 0; y < h; y++)
            p.insert(p.end(), planes[c] + (ptrdiff_t)y * strides[c],
                     planes[c] + (ptrdiff_t)y * strides[c] + w);
    }
    return p;
}

// Our decoder over the whole clip; pictures kept when asked.
int decode_ours(const Clip &c, int threads, std::vector<Picture> *keep)
{
    NXCodecContext *ctx = nx_codec_context_alloc(&kr_h264_decoder.p);
    ctx->extradata = static_cast<uint8_t *>(nx_mallocz(c.extradata.size() + 64));
    std::memcpy(ctx->extradata, c.extradata.data(), c.extradata.size());
    ctx->extradata_size = (int)c.extradata.size();
    NXDictionary *opts = nullptr;
    // Threading is passed as options because it has to be known when the decoder is opened.
    nx_dict_set_int(&opts, "threads", threads, 0);
    nx_dict_set(&opts, "thread_type", "frame", 0);
    int frames = 0;
    // If opening fails, the function returns 0 pictures and leaves keep empty, which
    // decoders_agree treats as a mismatch.
    if (nxcodec_open2(ctx, &kr_h264_decoder.p, &opts) >= 0) {
        NXPacket *pkt = nx_packet_create();
        NXFrame *frame = nx_frame_alloc();
        // Takes every picture that is ready and returns when the decoder has none to give. It runs
        // after each packet and once more after the end of the stream.
        auto receive = [&]() {
            while (nx_codec_receive_frame(ctx, frame) >= 0) {
                frames++;
                if (keep) {
                    const uint8_t *planes[3] = {frame->data[0], frame->data[1], frame->data[2]};
                    const int strides[3] = {frame->linesize[0], frame->linesize[1],
                                            frame->linesize[2]};
                    // pack makes its own copy of the pixels, so the frame can be released straight
                    // afterwards.
                    keep->push_back(pack(planes, strides, frame->width, frame->height));
                }
                nx_frame_unref(frame);
            }
        };
        int64_t pts = 0;
        for (const Bytes &p : c.packets) {
            nx_packet_new_payload(pkt, (int)p.size());
            std::memcpy(pkt->data, p.data(), p.size());
            // Plain counting serves for both timestamps because the clip has no B-frames: decoding
            // order is display order.
            pkt->pts = pkt->dts = pts++;
            nx_codec_send_packet(ctx, pkt);
            nx_packet_clear(pkt);
            receive();
        }
        // A null packet marks the end of the stream. With frame threads, pictures are still in
        // progress at this point, and the last receive collects them.
        nx_codec_send_packet(ctx, nullptr);
        receive();
        nx_frame_free(&frame);
        nx_packet_destroy(&pkt);
    }
    nx_dict_free(&opts);
    nx_codec_context_free(&ctx);
    return frames;
}

// openh264's decoder over the same access units.
int decode_openh264(const Clip &c, std::vector<Picture> *keep)
{
    ISVCDecoder *dec = nullptr;
    // -1 means no decoder could be created, as distinct from 0 pictures decoded.
    if (WelsCreateDecoder(&dec) != 0 || !dec)
        return -1;
    SDecodingParam param;
    std::memset(&param, 0, sizeof(param));
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    dec->Initialize(&param);
    int frames = 0;
    auto take = [&](uint8_t *data[3], const SBufferInfo &info) {
        // Status 1 means a picture is ready; otherwise the call produced no output and nothing is
        // counted.
        if (info.iBufferStatus != 1)
            return;
        frames++;
        if (keep) {
            const SSysMEMBuffer &b = info.UsrData.sSystemBuffer;
            const uint8_t *planes[3] = {data[0], data[1], data[2]};
            // openh264 reports one stride for luma and one shared by both chroma planes, so
            // iStride[1] is used twice.
            const int strides[3] = {b.iStride[0], b.iStride[1], b.iStride[1]};
            keep->push_back(pack(planes, strides, b.iWidth, b.iHeight));
        }
    };
    for (const Bytes &unit : c.annexb) {
        // Planes and info are cleared before every call so that no result of the previous unit can
        // be taken again.
        uint8_t *data[3] = {};
        SBufferInfo info;
        std::memset(&info, 0, sizeof(info));
        dec->DecodeFrameNoDelay(unit.data(), (int)unit.size(), data, &info);
        take(data, info);
    }
    // Pictures held for reordering come out at the end.
    int remaining = 0;
    dec->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
    while (remaining-- > 0) {
        uint8_t *data[3] = {};
        SBufferInfo info;
        std::memset(&info, 0, sizeof(info));
        dec->FlushFrame(data, &info);
        take(data, info);
    }
    dec->Uninitialize();
    WelsDestroyDecoder(dec);
    return frames;
}

bool decoders_agree(const Clip &c)
{
    std::vector<Picture> ours, theirs;
    decode_ours(c, 1, &ours);
    decode_openh264(c, &theirs);
    // The vectors match only if the picture count, each picture's size and every byte agree. The
    // check for empty stops two decoders that both produced nothing from passing.
    return !ours.empty() && ours == theirs;
}

void BM_h264_cabac_decode(benchmark::State &state)
{
    const Clip &c = clip();
    if (!c.ok) {
        state.SkipWithError("h264-pcm-s16le.mov not readable");
        return;
    }
    // Checked once with a single thread, outside the timed loop; later runs reuse the answer.
    static const bool agree = decoders_agree(c);
    if (!agree) {
        state.SkipWithError("the two decoders' pictures differ");
        return;
    }
    const int threads = (int)state.range(0);
    double ours = 0, theirs = 0;
    int64_t pictures = 0;
    // One iteration decodes the whole clip with each decoder, one after the other. Creating and
    // closing the decoders is part of both times.
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        pictures += decode_ours(c, threads, nullptr);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(decode_openh264(c, nullptr));
        const auto t2 = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        theirs += std::chrono::duration<double>(t2 - t1).count();
        // Only our decoder's time is reported. openh264's share goes into the ratio alone.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["fps"] = ours > 0 ? (double)pictures / ours : 0;
    // openh264 runs on a single thread whatever the argument, so the ratio is given only where
    // ours does too. At 8 threads its time is measured but left out.
    if (threads == 1)
        state.counters["vs_openh264"] = ours > 0 ? theirs / ours : 0;
}

BENCHMARK(BM_h264_cabac_decode)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
