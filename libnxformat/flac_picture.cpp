// Parsing FLAC picture blocks into attached-picture streams.
#include "libnxformat/flac_picture.h"

#include <cstring>

#include "libnxcodec/defs.h"
#include "libnxcodec/nxcodec.h"
#include "libnxformat/id3v2.h"
#include "libnxformat/internal.h"
#include "libnxutil/buffer.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"

namespace {

// Compared with the first eight bytes of the picture as one big-endian number; a match overrides
// the codec chosen from the MIME type.
constexpr uint64_t kPngSignature = 0x89504E470D0A1A0AULL;

// Big-endian reads over the block, never past its end.
struct BlockReader {
    // Invariant: p stays at or before end, so left() cannot wrap. The parser also moves p
    // directly, and must check left() before doing so.
    const uint8_t *p;
    const uint8_t *end;

    uint32_t left() const { return (uint32_t)(end - p); }
    uint32_t rb32()
    {
        if (left() < 4) {
            p = end;
            return 0;
        }
        uint32_t v = NX_RB32(p);
        p += 4;
        return v;
    }
};

// A rejected block fails the caller only when errors should explode.
int reject(NXFormatContext *s, int err)
{
    // 0 drops the block quietly: no stream has been added at that point, and the caller carries
    // on.
    return (s->error_recognition & NX_EF_EXPLODE) ? err : 0;
}

int block_too_short(NXFormatContext *s)
{
    nx_log(s, NX_LOG_ERROR, "Attached picture metadata block too short\n");
    return reject(s, NXERROR_INVALIDDATA);
}

} // namespace

int kr_flac_parse_picture(NXFormatContext *s, uint8_t **bufp, int buf_size,
                          int truncate_workaround)
{
    uint8_t *buf = *bufp;
    // Clamping a negative buf_size keeps end from falling before p; the size check below then
    // turns such a block away.
    BlockReader g = {buf, buf + NXMAX(buf_size, 0)};
    char mimetype[64];
    NXCodecID id = NX_CODEC_ID_NONE;
    uint32_t trunclen = 0;

    if (buf_size < 34) // the fixed fields alone
        return block_too_short(s);

    uint32_t type = g.rb32();
    if (type > 20) {
        nx_log(s, NX_LOG_ERROR, "Invalid picture type: %d.\n", (int)type);
        if (s->error_recognition & NX_EF_EXPLODE)
            return NXERROR_INVALIDDATA;
        type = 0;
    }

    uint32_t len = g.rb32();
    // The longest accepted type is 63 characters, which leaves room for the terminator.
    if (len == 0 || len >= sizeof(mimetype)) {
        nx_log(s, NX_LOG_ERROR, "Could not read mimetype from an attached picture.\n");
        return reject(s, NXERROR_INVALIDDATA);
    }
    // 24 bytes are the six 32-bit fields after the MIME string: description length, width, height,
    // depth, colours and data length. As len is at most 63 here, the sum cannot overflow.
    if (len + 24 > g.left())
        return block_too_short(s);
    memcpy(mimetype, g.p, len);
    mimetype[len] = 0;
    g.p += len;

    for (const KRID3v2MimeTag *mime = kr_id3v2_mime_tags; mime->id != NX_CODEC_ID_NONE; mime++) {
        if (!strncmp(mime->str, mimetype, sizeof(mimetype))) {
            id = mime->id;
            break;
        }
    }
    if (id == NX_CODEC_ID_NONE) {
        nx_log(s, NX_LOG_WARNING, "Unknown attached picture mimetype: %s.\n", mimetype);
        return 0;
    }

    // Description, then width, height, depth, colours and data length.
    len = g.rb32();
    // The subtraction cannot go below zero: at least 24 bytes were left and four have been read
    // since. Adding 20 to len instead could wrap for a huge length.
    if (len > g.left() - 20)
        return block_too_short(s);
    const uint8_t *desc = g.p;
    const uint32_t desc_len = len;
    g.p += len;

    const int width = (int)g.rb32();
    const int height = (int)g.rb32();
    g.p += 8;
    len = g.rb32();
    const uint32_t left = g.left();

    if (len == 0 || len > left) {
        // Bounds the allocation below and keeps the later casts to int in range.
        if (len > KR_MAX_TRUNC_PICTURE_SIZE) {
            nx_log(s, NX_LOG_ERROR, "Attached picture metadata block too big %u\n", len);
            return reject(s, NXERROR_INVALIDDATA);
        }
        // Some writers store only the low 24 bits of a large picture's size
        // in the block header; the rest of the picture follows the block.
        if (truncate_workaround && s->strict_std_compliance <= NX_COMPLIANCE_NORMAL &&
            len > left && (len & 0xFFFFFF) == left) {
            nx_log(s, NX_LOG_INFO, "Correcting truncated metadata picture size from %u to %u\n",
                   left, len);
            // For example, with left = 0x234 and len = 0x1000234 the low 24 bits agree, so the
            // missing 0x1000000 bytes are read from s->pb.
            trunclen = len - left;
        } else {
            return block_too_short(s);
        }
    }

    NXBufferRef *data;
    // The threshold is about 15/16 of the block: for buf_size 1600 a picture of 1500 bytes or more
    // takes over the memory, a smaller one is copied.
    if (trunclen == 0 && len >= (uint32_t)(buf_size - (buf_size >> 4))) {
        // The picture fills most of the block: keep the block's memory.
        data = nx_buffer_create(buf, (size_t)buf_size + NX_INPUT_BUFFER_PADDING_SIZE,
                                nx_buffer_default_free, nullptr, 0);
        if (!data)
            return NXERROR(ENOMEM);
        *bufp = nullptr;
        // Narrows the view to the picture and its padding. desc still points into the same memory,
        // ahead of the picture, so clearing the padding leaves it intact.
        data->data += g.p - buf;
        data->size = (size_t)len + NX_INPUT_BUFFER_PADDING_SIZE;
    } else {
        data = nx_buffer_alloc((size_t)len + NX_INPUT_BUFFER_PADDING_SIZE);
        if (!data)
            return NXERROR(ENOMEM);
        if (trunclen == 0) {
            memcpy(data->data, g.p, len);
        } else {
            memcpy(data->data, g.p, left);
            // A short read counts as failure, so a partly filled picture is not attached.
            if (nxio_read(s->pb, data->data + left, (int)trunclen) < (int)trunclen) {
                nx_buffer_unref(&data);
                return NXERROR_INVALIDDATA;
            }
        }
    }
    memset(data->data + len, 0, NX_INPUT_BUFFER_PADDING_SIZE);

    if (NX_RB64(data->data) == kPngSignature)
        id = NX_CODEC_ID_PNG;

    int ret = kr_add_attached_pic(s, nullptr, nullptr, &data, 0);
    if (ret < 0) {
        // On failure the reference is still held here and must be dropped.
        nx_buffer_unref(&data);
        return ret;
    }

    NXStream *st = s->streams[s->nb_streams - 1];
    st->codecpar->codec_id = id;
    st->codecpar->width = width;
    st->codecpar->height = height;
    // type is 0 to 20 here, since larger values were rejected or reset to 0.
    nx_dict_set(&st->metadata, "comment", kr_id3v2_picture_types[type], 0);
    if (desc_len) {
        // The description has no terminator inside the block, so it is copied with one added.
        char *title = (char *)nx_malloc((size_t)desc_len + 1);
        if (!title)
            return NXERROR(ENOMEM);
        memcpy(title, desc, desc_len);
        title[desc_len] = 0;
        nx_dict_set(&st->metadata, "title", title, NX_DICT_KEEP_VALUE);
    }
    return 0;
}
