// Test and benchmark helper: an HEVC Annex B stream cut into access units
// by the HEVC parser, decoded by libde265 and by korvid's "hevc" decoder
// into packed planes (Y, Cb, Cr of the cropped picture; samples above 8
// bits 16-bit little-endian), as for_each_picture_row gives them.
#pragma once

#include <libde265/de265.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/parser.h"
#include "libnxutil/frame.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/pixdesc.h"
#include "tests/libnxcodec/decode_units.h"

namespace de265 {

using Planes = std::vector<uint8_t>;
using Packets = std::vector<std::vector<uint8_t>>;

// Access units of an Annex B stream.
inline Packets access_units(const std::vector<uint8_t> &stream)
{
    Packets out;
    NXCodecParserContext *p = nx_parser_init(NX_CODEC_ID_HEVC);
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    if (!p || !avctx) {
        nx_parser_close(p);
        nx_codec_context_free(&avctx);
        return out;
    }
    std::vector<uint8_t> buf(stream);
    buf.resize(buf.size() + 64, 0);
    const int size = (int)stream.size();
    int pos = 0;
    for (;;) {
        const uint8_t *au = nullptr;
        int au_size = 0;
        const int used = nx_parser_parse(p, avctx, &au, &au_size, buf.data() + pos, size - pos,
                                         NX_NOPTS_VALUE, NX_NOPTS_VALUE, pos);
        if (used < 0)
            break;
        pos += used;
        if (au_size > 0)
            out.emplace_back(au, au + au_size);
        else if (pos >= size && !used)
            break;
    }
    nx_parser_close(p);
    nx_codec_context_free(&avctx);
    return out;
}

inline void append_rows(Planes &out, const uint8_t *data, int stride, int row_bytes, int h)
{
    for (int r = 0; r < h; r++)
        out.insert(out.end(), data + (size_t)r * stride, data + (size_t)r * stride + row_bytes);
}

// libde265 with the given worker threads (0: decode on the caller); the
// picture count. scalar_only limits libde265 to its portable kernels. Pictures are kept only when out is set. libde265 1.0.11
// keeps the last one or two pictures of a stream with B pictures (they
// never leave its reorder buffer): compare with same_pictures.
inline int reference_decode(const Packets &packets, int threads, std::vector<Planes> *out,
                            bool scalar_only = false)
{
    de265_decoder_context *ctx = de265_new_decoder();
    if (!ctx)
        return 0;
    if (scalar_only)
        de265_set_parameter_int(ctx, DE265_DECODER_PARAM_ACCELERATION_CODE,
                                de265_acceleration_SCALAR);
    if (threads > 0)
        de265_start_worker_threads(ctx, threads);
    int count = 0;
    auto take = [&] {
        while (const de265_image *img = de265_get_next_picture(ctx)) {
            count++;
            if (out) {
                Planes p;
                const int planes = de265_get_chroma_format(img) == de265_chroma_mono ? 1 : 3;
                for (int c = 0; c < planes; c++) {
                    int stride = 0;
                    const uint8_t *data = de265_get_image_plane(img, c, &stride);
                    const int bytes = de265_get_bits_per_pixel(img, c) > 8 ? 2 : 1;
                    append_rows(p, data, stride, de265_get_image_width(img, c) * bytes,
                                de265_get_image_height(img, c));
                }
                out->push_back(std::move(p));
            }
            de265_release_next_picture(ctx);
        }
    };
    auto run = [&] {
        int more = 1;
        while (more) {
            more = 0;
            const de265_error err = de265_decode(ctx, &more);
            take();
            if (err != DE265_OK)
                break;
        }
    };
    // No end-of-frame marks: with them libde265 hands pictures out before
    // their successors in output order are known.
    for (const auto &pkt : packets) {
        de265_push_data(ctx, pkt.data(), (int)pkt.size(), 0, nullptr);
        run();
    }
    de265_flush_data(ctx);
    run();
    de265_free_decoder(ctx);
    return count;
}

// True when ours holds the reference's pictures, in order, plus at most
// the two that libde265 leaves behind at the end of the stream.
inline bool same_pictures(const std::vector<Planes> &ours, const std::vector<Planes> &ref)
{
    if (ref.empty() || ours.size() < ref.size() || ours.size() > ref.size() + 2)
        return false;
    return std::equal(ref.begin(), ref.end(), ours.begin());
}

inline Planes frame_planes(const NXFrame *f)
{
    Planes p;
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(f->format);
    if (!desc)
        return p;
    const int bytes = desc->comp[0].depth > 8 ? 2 : 1;
    for (int c = 0; c < 3 && f->data[c]; c++) {
        const int w = c ? -((-f->width) >> desc->log2_chroma_w) : f->width;
        const int h = c ? -((-f->height) >> desc->log2_chroma_h) : f->height;
        append_rows(p, f->data[c], f->linesize[c], w * bytes, h);
    }
    return p;
}

// korvid's decoder with the given threads; the picture count.
inline int korvid_decode(const Packets &packets, int threads, const char *thread_type,
                         std::vector<Planes> *out)
{
    testdec::DecodeSetup setup;
    setup.threads = threads;
    setup.thread_type = thread_type;
    return testdec::decode_units("hevc", packets, setup, [&](const NXFrame *frame) {
        if (out)
            out->push_back(frame_planes(frame));
    });
}

} // namespace de265
