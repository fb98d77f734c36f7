// Fuzz target for the still-picture header reader. Input: one byte
// choosing the codec (even: JPEG, odd: PNG), then the picture. A size read
// must be positive; a refusal leaves the output alone. The kind sniffers
// read the same bytes: what they name is a picture kind or none.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libnxcodec/picture_header.h"
#include "tests/fuzz/input_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::quiet_log();
    if (size < 1 || size > (1 << 20))
        return 0;
    const NXCodecID id = data[0] & 1 ? NX_CODEC_ID_PNG : NX_CODEC_ID_MJPEG;
    // A copy of exactly the picture's length, so that a read past its end
    // is one past an allocation.
    const std::vector<uint8_t> picture(data + 1, data + size);
    KRPictureHeader h = {-1, -1, NX_PIX_FMT_NONE};
    const int ret = kr_picture_header_parse(id, picture.data(), picture.size(), &h);
    if (ret >= 0 && (h.width <= 0 || h.height <= 0))
        abort();
    if (ret < 0 && (h.width != -1 || h.height != -1))
        abort();
    const NXCodecID kind = kr_picture_kind_sniff(picture.data(), picture.size());
    if (kind != NX_CODEC_ID_NONE && kind != NX_CODEC_ID_MJPEG && kind != NX_CODEC_ID_PNG &&
        kind != NX_CODEC_ID_GIF && kind != NX_CODEC_ID_BMP && kind != NX_CODEC_ID_WEBP)
        abort();
    const NXCodecID codec = kr_picture_codec_sniff(picture.data(), picture.size());
    if (codec != NX_CODEC_ID_NONE && codec != NX_CODEC_ID_MJPEG && codec != NX_CODEC_ID_PNG)
        abort();
    return 0;
}
