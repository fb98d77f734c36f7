// Decoding of one audio stream into interleaved samples.
#include "tests/tools/audio_dump.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/mpegaudio/mpegaudiodecheader.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/parser.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/samplefmt.h"

namespace {

// Owns everything a decoding run allocates. The functions below fill it in and simply return on an
// error, leaving the release to the destructor. The one packet and one frame are reused throughout
// the run.
struct Resources {
    NXFormatContext *fmt = nullptr;
    NXCodecContext *dec = nullptr;
    NXCodecParserContext *parser = nullptr;
    NXPacket *pkt = nullptr;
    NXFrame *frame = nullptr;
    NXDictionary *opts = nullptr;
    ~Resources()
    {
        nx_format_close_input(&fmt);
        nx_parser_close(parser);
        nx_codec_context_free(&dec);
        nx_packet_destroy(&pkt);
        nx_frame_free(&frame);
        nx_dict_free(&opts);
    }
};

bool is_mpeg_audio(NXCodecID id)
{
    return id == NX_CODEC_ID_MP1 || id == NX_CODEC_ID_MP2 || id == NX_CODEC_ID_MP3;
}

// The frame's samples interleaved at dst, OutBytes little-endian bytes
// each; 24-bit audio (Shift) sits in the top of 32-bit samples. Sizes are
// constants so that the per-sample copies compile to plain moves.
template <int InBytes, int OutBytes, bool Shift>
void interleave(const NXFrame *f, int channels, bool planar, uint8_t *dst)
{
    for (int i = 0; i < f->nb_samples; i++) {
        for (int c = 0; c < channels; c++) {
            // Planar audio has one plane per channel; packed audio has all channels in plane 0,
            // where channel 1 of stereo sample 3 is at index 3 * 2 + 1 = 7.
            const uint8_t *src = planar ? f->extended_data[c] + (size_t)i * InBytes
                                        : f->extended_data[0] +
                                              ((size_t)i * channels + c) * InBytes;
            // Zeroed first because a 2-byte copy fills only part of it.
            uint32_t v = 0;
            std::memcpy(&v, src, InBytes);
            // Moves the 24 used bits down to the three bytes written below: 0x12345600 becomes
            // 0x00123456 and is stored as 56 34 12.
            if (Shift)
                v = (uint32_t)((int32_t)v >> 8);
            for (int b = 0; b < OutBytes; b++)
                *dst++ = (v >> (8 * b)) & 0xff;
        }
    }
}

// Takes frames until the decoder has none left to give. Needing more input and having reached the
// end are both success here; an error from the decoder, the callback or the append ends the loop.
int drain(Resources &r, const AudioDumpOptions &opts, AudioDump *out)
{
    for (;;) {
        int ret = nx_codec_receive_frame(r.dec, r.frame);
        if (ret == NXERROR(EAGAIN) || ret == NXERROR_EOF)
            return 0;
        if (ret < 0)
            return ret;
        if (opts.on_frame && (ret = opts.on_frame(r.frame)) < 0)
            return ret;
        ret = audio_dump_append(r.frame, r.dec->bits_per_raw_sample, out);
        // The samples have been copied by now, so the frame is released before ret is checked, on
        // success and failure alike.
        nx_frame_unref(r.frame);
        if (ret < 0)
            return ret;
    }
}

// Sends one packet and takes what comes out.
int decode_packet(Resources &r, const AudioDumpOptions &opts, NXPacket *pkt, AudioDump *out)
{
    // A null packet is the flush at the end of the stream and is not counted.
    if (pkt)
        out->packets++;
    int ret = nx_codec_send_packet(r.dec, pkt);
    // Invalid data is counted and decoding goes on to drain, so one bad packet does not end the
    // run; other errors do.
    if (ret == NXERROR_INVALIDDATA) {
        out->errors++;
        ret = 0;
    }
    if (ret < 0)
        return ret;
    ret = drain(r, opts, out);
    if (ret == NXERROR_INVALIDDATA) {
        out->errors++;
        ret = 0;
    }
    return ret;
}

// Leaves r with an open decoder, a packet and a frame, which the decoding loops rely on. The
// parameters, which are null for a raw stream, and the options have to be in place before the open
// call.
int open_decoder(Resources &r, const AudioDumpOptions &opts, NXCodecID id,
                 const NXCodecParameters *par)
{
    const NXCodec *codec = opts.decoder.empty()
                               ? nx_codec_find_decoder(id)
                               : nx_codec_find_decoder_by_name(opts.decoder.c_str());
    if (!codec)
        return NXERROR_DECODER_NOT_FOUND;
    r.dec = nx_codec_context_alloc(codec);
    r.pkt = nx_packet_create();
    r.frame = nx_frame_alloc();
    if (!r.dec || !r.pkt || !r.frame)
        return NXERROR(ENOMEM);
    if (par) {
        const int ret = nx_codec_params_to_context(r.dec, par);
        if (ret < 0)
            return ret;
    }
    for (const auto &[key, value] : opts.decoder_options)
        nx_dict_set(&r.opts, key.c_str(), value.c_str(), 0);
    const int ret = nxcodec_open2(r.dec, codec, &r.opts);
    if (ret < 0)
        return ret;
    // Runs before any packet is sent, for containers and raw streams alike.
    if (opts.on_open)
        opts.on_open(r.dec);
    return 0;
}

// Opens the file, picks the stream, opens its decoder, then feeds it that stream's packets and
// finally a flush.
int decode_container(Resources &r, const std::string &path, const AudioDumpOptions &opts,
                     AudioDump *out)
{
    int ret = nx_format_open_input(&r.fmt, path.c_str(), nullptr, nullptr);
    if (ret < 0)
        return ret;
    // A named decoder is forced on the audio streams as korvid's -c:a
    // before -i forces it: their codec id becomes its id, for probing too.
    if (!opts.decoder.empty()) {
        const NXCodec *codec = nx_codec_find_decoder_by_name(opts.decoder.c_str());
        if (!codec)
            return NXERROR_DECODER_NOT_FOUND;
        // Has to come before the probing below, and reaches every audio stream because the one to
        // decode is not chosen yet.
        for (unsigned i = 0; i < r.fmt->nb_streams; i++)
            if (r.fmt->streams[i]->codecpar->codec_type == NXMEDIA_TYPE_AUDIO)
                r.fmt->streams[i]->codecpar->codec_id = codec->id;
    }
    ret = nxformat_find_stream_info(r.fmt, nullptr);
    if (ret < 0)
        return ret;
    int stream = opts.stream;
    if (stream < 0)
        stream = nx_find_best_stream(r.fmt, NXMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // A negative value here is the error code from the automatic choice.
    if (stream < 0)
        return stream;
    if ((unsigned)stream >= r.fmt->nb_streams)
        return NXERROR_STREAM_NOT_FOUND;
    const NXCodecParameters *par = r.fmt->streams[stream]->codecpar;
    // An index given by the caller may name a video or other stream, which is reported as not
    // found.
    if (par->codec_type != NXMEDIA_TYPE_AUDIO)
        return NXERROR_STREAM_NOT_FOUND;
    ret = open_decoder(r, opts, par->codec_id, par);
    if (ret < 0)
        return ret;
    // Set after open_decoder has returned, so an on_open callback does not see it yet.
    r.dec->pkt_timebase = r.fmt->streams[stream]->time_base;

    int index = 0;
    while ((ret = nx_read_frame(r.fmt, r.pkt)) >= 0) {
        // The index advances only for packets of the chosen stream: with video, audio, video,
        // audio the filter sees 0 and 1. Dropped packets use up an index too.
        if (r.pkt->stream_index == stream && (!opts.filter || opts.filter(index++, r.pkt)))
            ret = decode_packet(r, opts, r.pkt, out);
        // Done for packets of other streams and dropped ones as well, since the next read reuses
        // r.pkt.
        nx_packet_clear(r.pkt);
        if (ret < 0)
            return ret;
    }
    // The loop ends on any negative code, and only the end of the file counts as a normal finish.
    if (ret != NXERROR_EOF)
        return ret;
    // The flush brings out frames the decoder still holds back.
    return decode_packet(r, opts, nullptr, out);
}

// The frames of a raw stream, cut by MPEG audio frame headers (bytes that
// start no valid header are skipped) or by the codec's parser.
int split_raw(Resources &r, NXCodecID id, const std::vector<uint8_t> &bytes,
              std::vector<std::vector<uint8_t>> *frames)
{
    if (is_mpeg_audio(id)) {
        size_t pos = 0;
        while (pos + 4 <= bytes.size()) {
            // MPEG audio headers are stored with the most significant byte first.
            const uint32_t header = (uint32_t)bytes[pos] << 24 | bytes[pos + 1] << 16 |
                                    bytes[pos + 2] << 8 | bytes[pos + 3];
            int rate, channels, samples, bit_rate;
            NXCodecID cid = id;
            const int size = kr_mpa_header_info(header, &rate, &channels, &samples, &bit_rate,
                                                &cid);
            // No usable frame starts here, so the search moves on by a single byte until a header
            // fits again.
            if (size < 4) {
                pos++;
                continue;
            }
            // A last frame cut off by the end of the file is kept at its shorter length: with a
            // size of 417 and 200 bytes left, len is 200.
            const size_t len = std::min<size_t>(size, bytes.size() - pos);
            frames->emplace_back(bytes.begin() + pos, bytes.begin() + pos + len);
            pos += len;
        }
        return 0;
    }
    r.parser = nx_parser_init(id);
    if (!r.parser)
        return NXERROR_PATCHWELCOME;
    const uint8_t *data = bytes.data();
    int left = (int)bytes.size();
    for (;;) {
        const uint8_t *frame;
        int frame_size;
        // The parser is given r.dec, so open_decoder must have run before.
        const int used = nx_parser_parse(r.parser, r.dec, &frame, &frame_size, data, left,
                                         NX_NOPTS_VALUE, NX_NOPTS_VALUE, 0);
        if (used < 0)
            return used;
        // The bytes are copied, so the list does not depend on the pointer the parser handed out.
        if (frame_size > 0)
            frames->emplace_back(frame, frame + frame_size);
        // Once the input is used up the parser is still called with 0 bytes, which lets it hand
        // out a frame it has buffered; the loop ends when nothing more comes.
        if (!left && frame_size <= 0)
            return 0;
        data += used;
        left -= used;
    }
}

// The whole file is split before the first packet is decoded, so an error while splitting leaves
// no samples in out.
int decode_raw(Resources &r, const std::string &path, const AudioDumpOptions &opts,
               AudioDump *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return NXERROR(ENOENT);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    int ret = open_decoder(r, opts, opts.raw_codec, nullptr);
    if (ret < 0)
        return ret;
    std::vector<std::vector<uint8_t>> frames;
    ret = split_raw(r, opts.raw_codec, bytes, &frames);
    if (ret < 0)
        return ret;
    for (size_t i = 0; i < frames.size(); i++) {
        // The packet gets a fresh payload for each frame, and the clear at the end of the loop
        // body releases it.
        ret = nx_packet_new_payload(r.pkt, (int)frames[i].size());
        if (ret < 0)
            return ret;
        std::memcpy(r.pkt->data, frames[i].data(), frames[i].size());
        // The index is the frame's place in the split list, so dropped frames are counted here as
        // well.
        if (!opts.filter || opts.filter((int)i, r.pkt))
            ret = decode_packet(r, opts, r.pkt, out);
        nx_packet_clear(r.pkt);
        if (ret < 0)
            return ret;
    }
    return decode_packet(r, opts, nullptr, out);
}

} // namespace

// Before the first frame channels is 0 and so is the result. For S24 stereo a frame is 3 * 2 = 6
// bytes, so 600 bytes are 100 frames.
int64_t AudioDump::frames() const
{
    const int64_t frame = (int64_t)wav_sample_bytes(type) * channels;
    return frame ? (int64_t)data.size() / frame : 0;
}

// Converts data to doubles in 16-bit units, ready for compare_wav.
WavAudio AudioDump::wav() const
{
    return wav_from_samples(data.data(), data.size(), type, channels, sample_rate);
}

std::vector<uint8_t> AudioDump::wav_file() const
{
    return make_wav(data.data(), data.size(), type, channels, sample_rate);
}

int audio_dump_append(const NXFrame *f, int bits_per_raw_sample, AudioDump *out)
{
    const auto fmt = static_cast<NXSampleFormat>(f->format);
    // Mapping to the packed form lets planar and packed variants of a format share one branch
    // below.
    const NXSampleFormat packed = nx_get_packed_sample_fmt(fmt);
    WavSampleType type;
    // The sample format alone cannot tell 24-bit audio from 32-bit, as both arrive as S32;
    // bits_per_raw_sample decides between 3 and 4 bytes per sample.
    if (packed == NX_SAMPLE_FMT_S16)
        type = WavSampleType::S16;
    else if (packed == NX_SAMPLE_FMT_S32)
        type = bits_per_raw_sample == 24 ? WavSampleType::S24 : WavSampleType::S32;
    else if (packed == NX_SAMPLE_FMT_FLT)
        type = WavSampleType::F32;
    else
        return NXERROR_PATCHWELCOME;
    const int channels = f->ch_layout.nb_channels;
    if (channels <= 0)
        return NXERROR(EINVAL);
    // An empty frame_samples marks the first frame; data would not do, as it stays empty after a
    // frame of no samples.
    if (out->frame_samples.empty()) {
        out->sample_rate = f->sample_rate;
        out->channels = channels;
        out->type = type;
        const char *name = nx_get_sample_fmt_name(fmt);
        out->sample_fmt = name ? name : "?";
    } else if (out->channels != channels || out->type != type ||
               out->sample_rate != f->sample_rate) {
        // A change of rate, channels or type is refused because data has a single layout for all
        // of its samples.
        return NXERROR(EINVAL);
    }
    out->frame_samples.push_back(f->nb_samples);

    const bool planar = nx_sample_fmt_is_planar(fmt);
    const int out_bytes = wav_sample_bytes(type);
    // resize grows the buffer geometrically; reserving just this frame's
    // bytes would copy the whole buffer at every frame.
    const size_t start = out->data.size();
    // 1152 samples of S16 stereo add 1152 * 2 * 2 = 4608 bytes.
    out->data.resize(start + (size_t)f->nb_samples * channels * out_bytes);
    uint8_t *dst = out->data.data() + start;
    // The first argument is the width in the frame and the second the width in data; they differ
    // only for S24, which is stored in 4 bytes and written as 3.
    if (type == WavSampleType::S16)
        interleave<2, 2, false>(f, channels, planar, dst);
    else if (type == WavSampleType::S24)
        interleave<4, 3, true>(f, channels, planar, dst);
    else
        interleave<4, 4, false>(f, channels, planar, dst);
    return 0;
}

// Clears *out first, so nothing from an earlier run remains. After an error it still holds what
// was decoded up to then.
int decode_audio_dump(const std::string &path, const AudioDumpOptions &opts, AudioDump *out)
{
    Resources r;
    *out = AudioDump{};
    if (opts.raw_codec != NX_CODEC_ID_NONE)
        return decode_raw(r, path, opts, out);
    return decode_container(r, path, opts, out);
}
