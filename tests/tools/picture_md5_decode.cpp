// Decoding of one video stream into per-picture MD5 lines.
#include "tests/tools/picture_md5.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "libnxcodec/codec_internal.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/h264/h264dec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxcodec/parser.h"
#include "libnxformat/demux.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/md5.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"

namespace {

// Owns what a decoding run allocates, so the helpers that take it by reference can return early
// without any cleanup. Members stay null until a step fills them; the parser, for instance, is set
// only for raw HEVC.
struct Resources {
    NXFormatContext *fmt = nullptr;
    NXCodecContext *dec = nullptr;
    NXPacket *pkt = nullptr;
    NXFrame *frame = nullptr;
    NXDictionary *opts = nullptr;
    NXMD5 *md5 = nullptr;
    NXCodecParserContext *parser = nullptr;
    ~Resources()
    {
        nx_parser_close(parser);
        nx_format_close_input(&fmt);
        nx_codec_context_free(&dec);
        nx_packet_destroy(&pkt);
        nx_frame_free(&frame);
        nx_dict_free(&opts);
        nx_free(md5);
    }
};

// The decoder of a stream: H.264 by its table (it is opened directly until
// it joins the registry), anything else through the registry.
const NXCodec *find_decoder(NXCodecID id)
{
    if (id == NX_CODEC_ID_H264)
        return &kr_h264_decoder.p;
    return nx_codec_find_decoder(id);
}

// The caller lends the MD5 context, and the init call below resets it, so one context serves a
// whole run.
PictureLine describe(const NXFrame *f, NXMD5 *md5, int index)
{
    PictureLine line;
    line.index = index;
    line.width = f->width;
    line.height = f->height;
    line.pts = f->pts;
    line.flags = f->flags;
    const char *name = nx_get_pix_fmt_name(f->format);
    // The placeholder keeps the field non-empty. Lines are split at white space when read back, so
    // an empty name would shift the hash into its place.
    line.pixfmt = name ? name : "?";

    nx_md5_init(md5);
    for_each_picture_row(f, [md5](const uint8_t *data, size_t bytes) {
        nx_md5_update(md5, data, bytes);
    });
    uint8_t sum[16];
    nx_md5_final(md5, sum);
    // Holds 32 digits and the terminator. Each step writes two digits and a null that the next one
    // overwrites: bytes 0x0a, 0xff give "0aff".
    char hex[33];
    for (int i = 0; i < 16; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    line.md5 = hex;
    return line;
}

// Returns 1 when the decoder has reached its end, 0 when it needs another packet, or a negative
// error code. Callers turn the 1 into 0.
int drain(Resources &r, const PictureMd5Options &opts, std::vector<PictureLine> *lines)
{
    for (;;) {
        int ret = nx_codec_receive_frame(r.dec, r.frame);
        if (ret == NXERROR(EAGAIN) || ret == NXERROR_EOF)
            return ret == NXERROR_EOF ? 1 : 0;
        if (ret < 0)
            return ret;
        if (opts.on_frame) {
            ret = opts.on_frame(r.frame);
            if (ret < 0)
                return ret;
        } else {
            // The number of lines already stored serves as the index, so pictures count up from 0
            // when the caller passes an empty vector.
            lines->push_back(describe(r.frame, r.md5, (int)lines->size()));
        }
        nx_frame_unref(r.frame);
    }
}

// Sends one packet and takes the pictures it gives; damaged packets are
// reported and decoding goes on, as a player would.
int send_and_drain(Resources &r, const PictureMd5Options &opts, std::vector<PictureLine> *lines,
                   NXPacket *pkt)
{
    int ret = nx_codec_send_packet(r.dec, pkt);
    if (ret < 0 && ret != NXERROR_INVALIDDATA)
        return ret;
    // Runs even if the packet was rejected as damaged, since the decoder may still hold pictures
    // from earlier ones. Emptying it after each packet also leaves it ready to accept the next.
    ret = drain(r, opts, lines);
    return ret < 0 && ret != NXERROR_INVALIDDATA ? ret : 0;
}

// On false, whatever was allocated stays in r and is freed by its destructor.
bool alloc_resources(Resources &r, const NXCodec *codec)
{
    r.dec = nx_codec_context_alloc(codec);
    r.pkt = nx_packet_create();
    r.frame = nx_frame_alloc();
    r.md5 = nx_md5_alloc();
    return r.dec && r.pkt && r.frame && r.md5;
}

int open_decoder(Resources &r, const PictureMd5Options &opts, const NXCodec *codec)
{
    nx_dict_set_int(&r.opts, "threads", opts.threads, 0);
    if (!opts.thread_type.empty())
        nx_dict_set(&r.opts, "thread_type", opts.thread_type.c_str(), 0);
    for (const auto &[key, value] : opts.decoder_options)
        nx_dict_set(&r.opts, key.c_str(), value.c_str(), 0);
    const int ret = nxcodec_open2(r.dec, codec, &r.opts);
    if (ret >= 0 && opts.on_open)
        opts.on_open(r.dec);
    return ret;
}

// The null packet tells the decoder that no more input follows, so it gives up the pictures it
// held back for reordering or threading. Unlike send_and_drain, this step also returns
// invalid-data errors.
int finish(Resources &r, const PictureMd5Options &opts, std::vector<PictureLine> *lines)
{
    int ret = nx_codec_send_packet(r.dec, nullptr);
    if (ret < 0)
        return ret;
    ret = drain(r, opts, lines);
    // The closing null call is made only after a successful drain, so a callback can take it as a
    // complete end of stream.
    if (ret >= 0 && opts.on_frame)
        ret = opts.on_frame(nullptr);
    return ret < 0 ? ret : 0;
}

// A raw HEVC elementary stream has no demuxer: the HEVC parser cuts it
// into access units.
int decode_raw_hevc(Resources &r, const std::string &path, const PictureMd5Options &opts,
                    std::vector<PictureLine> *lines)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return NXERROR(ENOENT);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Zeroed padding follows the file's bytes because parsers and decoders may read a little past
    // the end of their input. The size below leaves it out, so it is never parsed as stream data.
    data.resize(data.size() + NX_INPUT_BUFFER_PADDING_SIZE, 0);
    const int size = (int)(data.size() - NX_INPUT_BUFFER_PADDING_SIZE);

    const NXCodec *codec = nx_codec_find_decoder(NX_CODEC_ID_HEVC);
    if (!codec)
        return NXERROR_DECODER_NOT_FOUND;
    r.parser = nx_parser_init(NX_CODEC_ID_HEVC);
    if (!r.parser || !alloc_resources(r, codec))
        return NXERROR(ENOMEM);
    int ret = open_decoder(r, opts, codec);
    if (ret < 0)
        return ret;

    int pos = 0, index = 0;
    for (;;) {
        const uint8_t *out = nullptr;
        int out_size = 0;
        // A call may consume bytes without completing a unit. Once pos reaches size, the calls
        // pass zero bytes, which makes the parser hand out the last unit it was holding.
        const int used = nx_parser_parse(r.parser, r.dec, &out, &out_size, data.data() + pos,
                                         size - pos, NX_NOPTS_VALUE, NX_NOPTS_VALUE, pos);
        if (used < 0)
            return used;
        pos += used;
        if (out_size > 0) {
            ret = nx_packet_new_payload(r.pkt, out_size);
            if (ret < 0)
                return ret;
            // The packet gets its own copy, so a filter may change its payload without touching
            // the file data still to be parsed.
            std::memcpy(r.pkt->data, out, (size_t)out_size);
            if (!opts.filter || opts.filter(index++, r.pkt)) {
                ret = send_and_drain(r, opts, lines, r.pkt);
                if (ret < 0) {
                    nx_packet_clear(r.pkt);
                    return ret;
                }
            }
            nx_packet_clear(r.pkt);
        } else if (pos >= size && !used) {
            break;
        }
    }
    return finish(r, opts, lines);
}

bool has_suffix(const std::string &s, const char *suffix)
{
    const size_t n = std::strlen(suffix);
    // The length check comes first because the subtraction is unsigned and would wrap for a name
    // shorter than the suffix. The comparison is case-sensitive.
    return s.size() >= n && !s.compare(s.size() - n, n, suffix);
}

} // namespace

int decode_picture_md5(const std::string &path, const PictureMd5Options &opts,
                       std::vector<PictureLine> *lines)
{
    Resources r;
    if (has_suffix(path, ".hevc") || has_suffix(path, ".h265"))
        return decode_raw_hevc(r, path, opts, lines);
    int ret = nx_format_open_input(&r.fmt, path.c_str(), nullptr, nullptr);
    if (ret < 0)
        return ret;
    ret = nxformat_find_stream_info(r.fmt, nullptr);
    if (ret < 0)
        return ret;
    const int stream = nx_find_best_stream(r.fmt, NXMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0)
        return stream;
    const NXCodecParameters *par = r.fmt->streams[stream]->codecpar;
    const NXCodec *codec = find_decoder(par->codec_id);
    if (!codec)
        return NXERROR_DECODER_NOT_FOUND;

    if (!alloc_resources(r, codec))
        return NXERROR(ENOMEM);
    // The stream's parameters and time base must be in the context before it is opened: the
    // decoder sets itself up from them, and on_open may read the time base.
    ret = nx_codec_params_to_context(r.dec, par);
    if (ret < 0)
        return ret;
    r.dec->pkt_timebase = r.fmt->streams[stream]->time_base;
    ret = open_decoder(r, opts, codec);
    if (ret < 0)
        return ret;

    int index = 0;
    while ((ret = nx_read_frame(r.fmt, r.pkt)) >= 0) {
        // The stream test comes first, so index counts this stream's packets alone: for video,
        // audio, video the filter sees 0 and 1. Dropped packets are counted too.
        if (r.pkt->stream_index == stream && (!opts.filter || opts.filter(index++, r.pkt))) {
            ret = send_and_drain(r, opts, lines, r.pkt);
            if (ret < 0) {
                nx_packet_clear(r.pkt);
                return ret;
            }
        }
        nx_packet_clear(r.pkt);
    }
    return finish(r, opts, lines);
}

PictureLine describe_picture(const NXFrame *frame, int index)
{
    std::unique_ptr<NXMD5, void (*)(NXMD5 *)> md5(nx_md5_alloc(),
                                                  [](NXMD5 *m) { nx_free(m); });
    // Without an MD5 context the result is a default line: index 0 and an empty hash.
    if (!md5)
        return PictureLine{};
    return describe(frame, md5.get(), index);
}

void for_each_picture_row(const NXFrame *f,
                          const std::function<void(const uint8_t *, size_t)> &row)
{
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(f->format);
    if (!desc)
        return;
    // The depth of the first component decides the sample size for all planes.
    const int bytes = desc->comp[0].depth > 8 ? 2 : 1;
    for (int p = 0; p < 4 && f->data[p]; p++) {
        // Negating around the shift rounds the chroma size up: width 1919 with a shift of 1 gives
        // 960, where a plain shift would give 959 and lose the last column.
        const int w = p == 1 || p == 2 ? -((-f->width) >> desc->log2_chroma_w) : f->width;
        const int h = p == 1 || p == 2 ? -((-f->height) >> desc->log2_chroma_h) : f->height;
        // Rows are linesize bytes apart, but only the visible samples are passed on, so alignment
        // padding never reaches the hash. A 1920-wide 10-bit luma row gives 3840 bytes.
        for (int y = 0; y < h; y++)
            row(f->data[p] + (ptrdiff_t)y * f->linesize[p], (size_t)w * bytes);
    }
}

std::string picture_line_text(const PictureLine &line)
{
    // Three integers, the spaces, a 32-digit hash and the terminator need at most 70 bytes, which
    // leaves 90 for the format name.
    char buf[160];
    std::snprintf(buf, sizeof(buf), "%d %d %d %s %s", line.index, line.width, line.height,
                  line.pixfmt.c_str(), line.md5.c_str());
    return buf;
}

// A file that cannot be opened gives an empty vector, the same as one holding only comments.
std::vector<PictureLine> read_framemd5(const std::string &path)
{
    std::vector<PictureLine> out;
    std::ifstream f(path);
    std::string text;
    while (std::getline(f, text)) {
        if (text.empty() || text[0] == '#')
            continue;
        std::istringstream in(text);
        PictureLine line;
        in >> line.index >> line.width >> line.height >> line.pixfmt >> line.md5;
        out.push_back(line);
    }
    return out;
}
