// Whether a video picture is a key frame by its own bytes.
#include "libnxformat/video_picture_key.h"

#include <algorithm>

namespace {

KRPictureKey vp8(const uint8_t *data, int size)
{
    // The frame tag's first bit: 0 for a key frame.
    return size < 3 ? KRPictureKey::unknown : (data[0] & 1) ? KRPictureKey::not_key : KRPictureKey::key;
}

KRPictureKey vp9(const uint8_t *data, int size)
{
    if (size < 1)
        return KRPictureKey::unknown;
    // frame_marker (2), profile (2, a reserved bit after profile 3),
    // show_existing_frame, frame_type (0: key frame).
    const unsigned b = data[0];
    if ((b >> 6) != 2)
        return KRPictureKey::unknown;
    const int profile = ((b >> 5) & 1) | (((b >> 4) & 1) << 1);
    int bit = profile == 3 ? 2 : 3;
    if ((b >> bit) & 1)
        return KRPictureKey::not_key; // shows a picture decoded before
    bit--;
    return ((b >> bit) & 1) ? KRPictureKey::not_key : KRPictureKey::key;
}

// An H.264 slice's type from its header (the bytes after the NAL unit's
// header, n of them): -1 where they do not tell. The two Exp-Golomb codes
// read come first, before any emulation prevention can matter.
int h264_slice_type(const uint8_t *p, int64_t n)
{
    int64_t bit = 0;
    auto ue = [&]() -> int64_t {
        int zeros = 0;
        while (bit < 8 * n && !((p[bit >> 3] >> (7 - (bit & 7))) & 1)) {
            if (++zeros > 31)
                return -1;
            bit++;
        }
        if (bit++ >= 8 * n)
            return -1;
        int64_t v = 0;
        for (int i = 0; i < zeros; i++, bit++) {
            if (bit >= 8 * n)
                return -1;
            v = v << 1 | ((p[bit >> 3] >> (7 - (bit & 7))) & 1);
        }
        return (int64_t(1) << zeros) - 1 + v;
    };
    if (ue() < 0)
        return -1; // first_mb_in_slice
    const int64_t type = ue();
    return type < 0 || type > 9 ? -1 : (int)(type % 5);
}

// The NAL units' length-prefix size from the decoder configuration record
// (avcC, hvcC), 0 where there is none (Annex B bytes).
int prefix_size(const NXCodecParameters *par, bool hevc)
{
    const int at = hevc ? 21 : 4;
    if (!par->extradata || par->extradata_size <= at || par->extradata[0] != 1)
        return 0;
    const int n = (par->extradata[at] & 3) + 1;
    return n == 3 ? 0 : n;
}

KRPictureKey nal_units(const NXCodecParameters *par, const uint8_t *data, int size, bool hevc)
{
    const int len_size = prefix_size(par, hevc);
    if (!len_size)
        return KRPictureKey::unknown;
    bool slice = false;
    for (int64_t p = 0; p + len_size < size;) {
        uint64_t len = 0;
        for (int i = 0; i < len_size; i++)
            len = len << 8 | data[p + i];
        p += len_size;
        // A NAL unit may run past the bytes given (the start of a picture
        // read to judge it): its header is enough.
        if (!len || p >= size)
            return KRPictureKey::unknown;
        const uint8_t *nal = data + p;
        if (hevc) {
            const int type = (nal[0] >> 1) & 0x3f;
            if (type >= 16 && type <= 23)
                return KRPictureKey::key; // IRAP
            slice |= type <= 9;
        } else {
            const int type = nal[0] & 0x1f;
            // An IDR picture, or a recovery point whose picture a decoder
            // starts on.
            if (type == 5 || (type == 6 && len > 1 && p + 1 < size && nal[1] == 6))
                return KRPictureKey::key;
            // A non-IDR slice that is not intra leans on earlier
            // pictures; an intra one may start a decoding (open GOPs),
            // so it is left to the container's flag.
            if (type >= 1 && type <= 4) {
                const int slice_type = h264_slice_type(nal + 1, std::min<int64_t>(len, size - p) - 1);
                if (slice_type == 2 || slice_type == 4 || slice_type < 0)
                    return KRPictureKey::unknown;
                slice = true;
            }
        }
        if (len > (uint64_t)(size - p))
            break;
        p += (int64_t)len;
    }
    return slice ? KRPictureKey::not_key : KRPictureKey::unknown;
}

} // namespace

KRPictureKey kr_video_picture_key(const NXCodecParameters *par, const uint8_t *data, int size)
{
    if (!data || size <= 0)
        return KRPictureKey::unknown;
    switch (par->codec_id) {
    case NX_CODEC_ID_VP8:
        return vp8(data, size);
    case NX_CODEC_ID_VP9:
        return vp9(data, size);
    case NX_CODEC_ID_H264:
        return nal_units(par, data, size, false);
    case NX_CODEC_ID_HEVC:
        return nal_units(par, data, size, true);
    default:
        return KRPictureKey::unknown;
    }
}
