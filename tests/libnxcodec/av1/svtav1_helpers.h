// Helpers for the AV1 encoder tests: moving synthetic pictures, y4m files,
// an encode loop through the public API, and luma PSNR of a decoded y4m
// against the source (IVF files come from tests/support).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/pixfmt.h"
#include "tests/support/yuv_files.h"

namespace svt_test {

// Rows are packed without padding: width samples in luma and (width + 1) / 2 in chroma. The
// functions below compute their indexes from that, so a hand-made Picture must keep to it.
struct Picture {
    int width, height, depth;
    std::vector<uint16_t> plane[3]; // samples at the picture's depth
};

// A textured picture that moves a few samples per frame, so that the
// encoder has motion to find and its output is not trivially flat.
inline Picture make_picture(int w, int h, int depth, int t)
{
    Picture p{w, h, depth, {}};
    // Samples are worked out on the 8-bit scale and shifted up at the end, so 235 becomes 940 at
    // depth 10. The depth must be at least 8, or the shift count would be negative.
    const int shift = depth - 8;
    p.plane[0].resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Adding t to the coordinates moves the texture 3 samples left and 1 up per frame,
            // while the bright square below goes 5 right and 2 down, so the two motions oppose
            // each other.
            const int xs = x + 3 * t, ys = y + t;
            int v = 64 + static_cast<int>(48 * std::sin(xs * 0.09) + 40 * std::cos(ys * 0.13));
            if (((xs / 24) + (ys / 24)) % 2)
                v += 40;
            // At t = 0 the 48x48 square covers columns 40 to 87 and rows 60 to 107; a smaller
            // picture shows only part of it or none.
            const int bx = 40 + 5 * t, by = 60 + 2 * t;
            if (x >= bx && x < bx + 48 && y >= by && y < by + 48)
                v = 220;
            // The lower limit is the one that acts: the waves can take 64 down to about -24, while
            // the highest value is the square's 220.
            v = v < 16 ? 16 : v > 235 ? 235 : v;
            p.plane[0][static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(v << shift);
        }
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (int c = 1; c < 3; c++) {
        p.plane[c].resize(static_cast<size_t>(cw) * ch);
        for (int y = 0; y < ch; y++)
            for (int x = 0; x < cw; x++) {
                // The swings of 30 and 25 keep chroma between 98 and 158, so it needs no clamp.
                // The opposite signs make the two planes differ.
                const int v = 128 + static_cast<int>((c == 1 ? 30 : -25) *
                                                     std::sin((x + y + 2 * t) * 0.05));
                p.plane[c][static_cast<size_t>(y) * cw + x] = static_cast<uint16_t>(v << shift);
            }
    }
    return p;
}

using FramePtrLike = std::unique_ptr<NXFrame, void (*)(NXFrame *)>;

inline FramePtrLike to_frame(const Picture &p, int64_t pts)
{
    NXFrame *f = nx_frame_alloc();
    // Ownership passes to the smart pointer before anything can fail, so the early return below
    // frees nothing by hand.
    FramePtrLike frame(f, [](NXFrame *fr) { nx_frame_free(&fr); });
    f->format = p.depth > 8 ? NX_PIX_FMT_YUV420P10LE : NX_PIX_FMT_YUV420P;
    f->width = p.width;
    f->height = p.height;
    f->pts = pts;
    // On failure the caller still gets a non-null frame, with its format and size set but no
    // samples copied.
    if (nx_frame_get_buffer(f, 0) < 0)
        return frame;
    const int bps = p.depth > 8 ? 2 : 1;
    for (int c = 0; c < 3; c++) {
        const int w = c ? (p.width + 1) / 2 : p.width;
        const int h = c ? (p.height + 1) / 2 : p.height;
        for (int y = 0; y < h; y++) {
            // The frame's line size may exceed the row's length, so each destination row starts
            // from linesize while the source stays packed.
            uint8_t *row = f->data[c] + static_cast<ptrdiff_t>(y) * f->linesize[c];
            for (int x = 0; x < w; x++) {
                const uint16_t v = p.plane[c][static_cast<size_t>(y) * w + x];
                if (bps == 2)
                    memcpy(row + 2 * x, &v, 2);
                else
                    row[x] = static_cast<uint8_t>(v);
            }
        }
    }
    return frame;
}

inline void append_planes(std::string &out, const Picture &p)
{
    for (int c = 0; c < 3; c++)
        for (uint16_t v : p.plane[c]) {
            if (p.depth > 8) {
                // 10-bit samples go out low byte first: 0x03AC is written as AC 03.
                out.push_back(static_cast<char>(v & 0xFF));
                out.push_back(static_cast<char>(v >> 8));
            } else {
                out.push_back(static_cast<char>(v));
            }
        }
}

inline void write_y4m(const std::string &path, const std::vector<Picture> &pics)
{
    // The header is taken from the first picture, so the list must not be empty and all pictures
    // must share its size and depth.
    std::string out = "YUV4MPEG2 W" + std::to_string(pics[0].width) + " H" +
                      std::to_string(pics[0].height) + " F30:1 Ip A1:1 " +
                      (pics[0].depth > 8 ? "C420p10 XYSCSS=420P10" : "C420jpeg") + "\n";
    for (const Picture &p : pics) {
        out += "FRAME\n";
        append_planes(out, p);
    }
    std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

// Luma planes of every picture in a y4m file.
inline std::vector<std::vector<uint16_t>> read_y4m_luma(const std::string &path, int w, int h,
                                                        int depth)
{
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint16_t>> frames;
    // From here on pos is the last byte before the next frame header, at first the newline that
    // ends the stream header. An empty file gives npos and so an empty list.
    size_t pos = data.find('\n');
    const int bps = depth > 8 ? 2 : 1;
    const size_t luma = static_cast<size_t>(w) * h * bps;
    // Both chroma planes in bytes. For 64x48 at 8 bits luma is 3072 and this is 32 * 24 * 2 =
    // 1536. Size and depth come from the caller, not from the file's header, so they must match
    // it.
    const size_t chroma = static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2) * bps * 2;
    while (pos != std::string::npos && pos + 1 < data.size()) {
        const size_t eol = data.find('\n', pos + 1);
        // Only the first five characters are compared, so a FRAME line with parameters after the
        // word is accepted too.
        if (eol == std::string::npos || data.compare(pos + 1, 5, "FRAME"))
            break;
        const size_t start = eol + 1;
        // A last frame that is cut short is left out, so callers see it as a lower frame count.
        if (start + luma + chroma > data.size())
            break;
        std::vector<uint16_t> y(static_cast<size_t>(w) * h);
        // The bytes are cast to unsigned first; where char is signed, a value of 128 or more would
        // otherwise turn negative and spoil the sample.
        for (size_t i = 0; i < y.size(); i++)
            y[i] = bps == 2 ? static_cast<uint16_t>(static_cast<uint8_t>(data[start + 2 * i]) |
                                                    static_cast<uint8_t>(data[start + 2 * i + 1]) << 8)
                            : static_cast<uint8_t>(data[start + i]);
        frames.push_back(std::move(y));
        // One less than the end of the frame, so that pos + 1 is again the start of the next FRAME
        // line.
        pos = start + luma + chroma - 1;
    }
    return frames;
}

inline double luma_psnr(const std::vector<Picture> &src,
                        const std::vector<std::vector<uint16_t>> &dec)
{
    double sse = 0;
    size_t n = 0;
    // The error is pooled over all frames, not averaged per frame. Surplus frames on either side
    // are ignored, so a test that cares about lost frames must compare the counts itself.
    for (size_t f = 0; f < src.size() && f < dec.size(); f++)
        for (size_t i = 0; i < dec[f].size(); i++) {
            const double d = static_cast<double>(src[f].plane[0][i]) - dec[f][i];
            sse += d * d;
            n++;
        }
    const double peak = (1 << src[0].depth) - 1;
    // With nothing to compare the result is 0, which fails any positive threshold. An exact match
    // uses 1e-9 in place of a zero error, giving a large finite value; an error of 1 on every
    // 8-bit sample gives about 48.1 dB.
    return n ? 10 * std::log10(peak * peak * n / (sse > 0 ? sse : 1e-9)) : 0;
}

struct Encoded {
    int open_ret = 0;
    int error = 0; // first error other than -11 / end of file
    std::vector<std::string> packets;
    // flags[i] belongs to packets[i]; drain_into() appends to both together.
    std::vector<int> flags;
    std::string extradata;
    std::string stats_out;
};

struct ContextDeleter {
    void operator()(NXCodecContext *c) const { nx_codec_context_free(&c); }
};
using ContextPtr = std::unique_ptr<NXCodecContext, ContextDeleter>;

// Only fills in the context and leaves opening to encode(), so a test can change fields in
// between. The result is null if the context could not be allocated.
inline ContextPtr make_context(int w, int h, int depth)
{
    const NXCodec *codec = nx_codec_find_encoder_by_name("libsvtav1");
    ContextPtr c(nx_codec_context_alloc(codec));
    if (!c)
        return c;
    c->width = w;
    c->height = h;
    c->pix_fmt = depth > 8 ? NX_PIX_FMT_YUV420P10LE : NX_PIX_FMT_YUV420P;
    c->time_base = NXRational{1, 30};
    c->framerate = NXRational{30, 1};
    return c;
}

// Takes packets until the encoder has none ready, so it ends only with a negative code: EAGAIN
// when more input is wanted, end of file after a flush, anything else being an error.
inline int drain_into(NXCodecContext *c, NXPacket *pkt, Encoded &out)
{
    for (;;) {
        const int ret = nx_codec_receive_packet(c, pkt);
        if (ret == NXERROR(EAGAIN) || ret == NXERROR_EOF)
            return ret;
        if (ret < 0)
            return ret;
        // The bytes are copied with their explicit size, so zeros inside survive, and before the
        // packet is cleared for reuse.
        out.packets.emplace_back(reinterpret_cast<const char *>(pkt->data), pkt->size);
        out.flags.push_back(pkt->flags);
        nx_packet_clear(pkt);
    }
}

// Opens an encoder with the given options and encodes every picture, then
// drains it. A hook may decorate each frame (side data) before sending.
using Options = std::vector<std::pair<std::string, std::string>>;

template <typename Hook>
Encoded encode(NXCodecContext *c, const std::vector<Picture> &pics, const Options &options,
               Hook hook)
{
    Encoded out;
    NXDictionary *opts = nullptr;
    for (const auto &[k, v] : options)
        nx_dict_set(&opts, k.c_str(), v.c_str(), 0);
    out.open_ret = nxcodec_open2(c, nullptr, &opts);
    // Freed before the result is looked at, so a failed open does not leak the dictionary.
    nx_dict_free(&opts);
    if (out.open_ret < 0)
        return out;
    if (c->extradata)
        out.extradata.assign(reinterpret_cast<const char *>(c->extradata), c->extradata_size);
    NXPacket *pkt = nx_packet_create();
    int64_t pts = 0;
    for (const Picture &p : pics) {
        auto frame = to_frame(p, pts++);
        hook(frame.get());
        // The encoder was drained to EAGAIN after the previous frame, so it should accept this
        // one, and every negative result counts as an error.
        int ret = nx_codec_send_frame(c, frame.get());
        if (ret < 0) {
            out.error = ret;
            break;
        }
        ret = drain_into(c, pkt, out);
        if (ret != NXERROR(EAGAIN) && ret != NXERROR_EOF) {
            out.error = ret;
            break;
        }
    }
    if (!out.error) {
        // A null frame tells the encoder that no more input follows. The drain after it must reach
        // end of file; even EAGAIN is recorded as an error here.
        nx_codec_send_frame(c, nullptr);
        const int ret = drain_into(c, pkt, out);
        if (ret != NXERROR_EOF)
            out.error = ret;
    }
    // Read only after the flush, so that it reflects the whole run, and copied because the text
    // belongs to the context.
    if (c->stats_out)
        out.stats_out = c->stats_out;
    nx_packet_destroy(&pkt);
    return out;
}

inline Encoded encode(NXCodecContext *c, const std::vector<Picture> &pics, const Options &options)
{
    return encode(c, pics, options, [](NXFrame *) {});
}

// One OBU: its type, the payload offset and size inside the packet.
struct Obu {
    int type;
    size_t offset, size;
};

inline std::vector<Obu> split_obus(const std::string &pkt)
{
    std::vector<Obu> obus;
    size_t pos = 0;
    while (pos < pkt.size()) {
        // The header byte holds the type in bits 3 to 6, the extension flag in bit 2 and the size
        // flag in bit 1. The bytes 12 00 (hex) give type 2, no extension byte and a size of 0, so
        // the payload offset is 2.
        const uint8_t h = static_cast<uint8_t>(pkt[pos]);
        const int type = (h >> 3) & 15;
        size_t p = pos + 1 + ((h >> 2) & 1);
        uint64_t size = 0;
        if (h & 2) {
            // The size is stored in groups of seven bits, lowest first, with the top bit set while
            // more follow: 96 01 (hex) is 22 + 128 = 150. At most eight bytes are read.
            for (int i = 0; i < 8 && p < pkt.size(); i++) {
                const uint8_t b = static_cast<uint8_t>(pkt[p++]);
                size |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
                if (!(b & 0x80))
                    break;
            }
        } else {
            size = pkt.size() - p;
        }
        // A payload that would run past the packet ends the walk; the OBUs found before it are
        // still returned.
        if (p + size > pkt.size())
            break;
        obus.push_back({type, p, static_cast<size_t>(size)});
        pos = p + size;
    }
    return obus;
}

} // namespace svt_test
