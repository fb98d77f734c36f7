// Test helper: decodes an H.264 Annex B stream, cut into access units at
// its delimiters, with the "h264" decoder and a given thread setup, into
// one "width height pixfmt md5" line per output picture (planes packed and
// cropped, samples above 8 bits as 16-bit little-endian: the lines of a
// .framemd5 reference without their index).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/dict.h"
#include "libnxutil/frame.h"
#include "libnxutil/macros.h"
#include "libnxutil/md5.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "tests/libnxcodec/decode_units.h"
#include "tests/support/bytes.h"
#include "tests/support/log_capture.h"

namespace annexb {

using Bytes = std::vector<uint8_t>;

inline Bytes read_file(const std::string &path)
{
    Bytes out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

// The stream cut before every access unit delimiter (type 9).
inline std::vector<Bytes> access_units(const Bytes &b)
{
    std::vector<Bytes> out;
    size_t start = 0;
    for (size_t i = 0; i + 3 < b.size(); i++) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 31) == 9) {
            const size_t at = i > 0 && b[i - 1] == 0 ? i - 1 : i;
            if (at > start)
                out.emplace_back(b.begin() + (ptrdiff_t)start, b.begin() + (ptrdiff_t)at);
            start = at;
        }
    }
    if (start < b.size())
        out.emplace_back(b.begin() + (ptrdiff_t)start, b.end());
    return out;
}

// "width height pixfmt md5" of a decoded picture; bytes, when given, gets
// what the MD5 covers.
inline std::string picture_line(const NXFrame *f, Bytes *bytes_out = nullptr)
{
    const NXPixFmtDescriptor *d = nx_pix_fmt_desc_get((NXPixelFormat)f->format);
    if (!d)
        return "?";
    NXMD5 *md5 = nx_md5_alloc();
    nx_md5_init(md5);
    const int bytes = (d->comp[0].depth + 7) / 8;
    for (int p = 0; p < d->nb_components && p < 3 && f->data[p]; p++) {
        const int w = p ? NX_CEIL_RSHIFT(f->width, d->log2_chroma_w) : f->width;
        const int h = p ? NX_CEIL_RSHIFT(f->height, d->log2_chroma_h) : f->height;
        for (int y = 0; y < h; y++) {
            const uint8_t *row = f->data[p] + (ptrdiff_t)y * f->linesize[p];
            nx_md5_update(md5, row, (size_t)w * bytes);
            if (bytes_out)
                bytes_out->insert(bytes_out->end(), row, row + (size_t)w * bytes);
        }
    }
    uint8_t sum[16];
    nx_md5_final(md5, sum);
    nx_free(md5);
    const char *name = nx_get_pix_fmt_name((NXPixelFormat)f->format);
    return std::to_string(f->width) + " " + std::to_string(f->height) + " " +
           (name ? name : "?") + " " + hex_string(sum, 16);
}

// Every access unit sent as one packet, then the decoder drained. threads
// 1 with a null type is the single-thread decoder. on_open, when given,
// sees the context before the first packet; pictures, when given, gets
// the bytes each line's MD5 covers; extradata, when not empty, is given to
// the decoder before it opens (an avcC with length-prefixed units).
inline std::vector<std::string>
decode_lines(const std::vector<Bytes> &units, int threads, const char *thread_type,
             const std::function<void(NXCodecContext *)> &on_open = nullptr,
             std::vector<Bytes> *pictures = nullptr, const Bytes &extradata = {})
{
    std::vector<std::string> lines;
    testdec::DecodeSetup setup;
    setup.threads = threads;
    setup.thread_type = thread_type;
    setup.extradata = extradata;
    setup.on_open = on_open;
    testdec::decode_units("h264", units, setup, [&](const NXFrame *frame) {
        Bytes data;
        lines.push_back(picture_line(frame, pictures ? &data : nullptr));
        if (pictures)
            pictures->push_back(std::move(data));
    });
    return lines;
}

// One MD5 over a decode's picture lines.
inline std::string lines_digest(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &l : lines)
        all += l + "\n";
    uint8_t sum[16];
    nx_md5_sum(sum, reinterpret_cast<const uint8_t *>(all.data()), all.size());
    return hex_string(sum, 16);
}

// The lines of a .framemd5 file under tests/data, index dropped.
inline std::vector<std::string> read_reference(const std::string &name)
{
    std::vector<std::string> out;
    std::ifstream f(test_data_path(name));
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream in(line);
        int index;
        std::string w, h, fmt, md5;
        in >> index >> w >> h >> fmt >> md5;
        out.push_back(w + " " + h + " " + fmt + " " + md5);
    }
    return out;
}

} // namespace annexb
