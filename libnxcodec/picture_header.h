// The size and pixel format of a still picture (JPEG or PNG) read from its
// own header, for streams that carry one picture and may have no decoder
// in the build: a cover or an attached file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libnxcodec/codec_id.h"
#include "libnxutil/pixfmt.h"

struct KRPictureHeader {
    int width;
    int height;
    NXPixelFormat pix_fmt; // NX_PIX_FMT_NONE where the header names none we have
};

// Reads the header of a picture of codec `id` (NX_CODEC_ID_MJPEG: the
// first frame header (SOF) after SOI; NX_CODEC_ID_PNG: IHDR after the
// signature). Returns 0 with `out` filled, or NXERROR_INVALIDDATA when the
// data hold no complete header of that codec or state a zero size, or
// NXERROR(ENOSYS) for another codec.
int kr_picture_header_parse(NXCodecID id, const uint8_t *data, size_t size, KRPictureHeader *out);

// The codec of a still picture by its first bytes: NX_CODEC_ID_MJPEG for a
// JPEG's start of image and the marker after it, NX_CODEC_ID_PNG for the
// PNG signature, NX_CODEC_ID_NONE for anything else. For files whose
// label (a MIME type, say) may be wrong.
NXCodecID kr_picture_codec_sniff(const uint8_t *data, size_t size);

// The kind of still picture the first bytes begin, of those a cover may
// be stored as: JPEG and PNG as above, BMP (a file header and an info
// header of a known size), GIF, WebP; NX_CODEC_ID_NONE for anything else.
// For a label that names one kind of picture over the bytes of another.
NXCodecID kr_picture_kind_sniff(const uint8_t *data, size_t size);
