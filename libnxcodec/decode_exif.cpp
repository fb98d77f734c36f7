// EXIF metadata on decoded frames: the Orientation tag becomes a display
// matrix, the rest of the directory goes to the frame's metadata and its
// EXIF side data.
#include "libnxcodec/decode_exif.h"

#include "libnxcodec/decode.h"
#include "libnxcodec/exif.h"
#include "libnxutil/buffer.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// Orientation is matched only as a TIFF SHORT (type 3). An entry with this id but another type is
// passed over, and the directory is then attached unchanged.
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint32_t kTypeShort = 3;

// Attaches the buffer (written from the directory when none is given) as
// the frame's EXIF side data, after merging the directory into metadata.
int attach_plain(NXCodecContext *ctx, NXFrame *frame, const NXExifMetadata *ifd,
                 NXBufferRef **pbuf)
{
    // The caller has already given up the buffer, so a failed merge must drop it before returning.
    int ret = kr_exif_to_dict(ctx, ifd, &frame->metadata);
    if (ret < 0) {
        if (pbuf)
            nx_buffer_unref(pbuf);
        return ret;
    }
    NXBufferRef *own = nullptr;
    // A null pbuf, as kr_exif_attach passes, and a pbuf holding null both lead to serialising the
    // directory. A buffer that was supplied is attached with its bytes as they came.
    if (!pbuf || !*pbuf) {
        ret = kr_exif_write(ctx, ifd, &own, NX_EXIF_HEADER_TIFF);
        if (ret < 0)
            return ret;
        pbuf = &own;
    }
    ret = kr_frame_new_side_data_from_buf(ctx, frame, NX_FRAME_DATA_EXIF, pbuf);
    return ret < 0 ? ret : 0;
}

// Fills a display matrix made here from the orientation, then attaches a
// copy of the directory without its Orientation tag.
int attach_without_orientation(NXCodecContext *ctx, NXFrame *frame, const NXExifMetadata *ifd,
                               NXFrameSideData *matrix, int orientation, NXBufferRef **pbuf)
{
    // matrix is null when the frame keeps the container's display matrix. The tag is still
    // stripped below, so the EXIF data never states an orientation beside the matrix.
    if (matrix)
        kr_exif_orientation_to_matrix(reinterpret_cast<int32_t *>(matrix->data), orientation);
    // The directory belongs to the caller and is const, so the tag is removed from a copy.
    NXExifMetadata *clone = kr_exif_clone(ifd);
    if (!clone)
        return NXERROR(ENOMEM);
    // Each later step runs only while ret is non-negative, but control still reaches the cleanup
    // at the end, so the clone is released on failure too.
    int ret = kr_exif_remove_entry(ctx, clone, kOrientationTag, 0);
    if (ret >= 0)
        ret = kr_exif_to_dict(ctx, clone, &frame->metadata);
    // The supplied bytes still contain the Orientation tag, so they are dropped and a new buffer
    // is written from the clone.
    if (pbuf)
        nx_buffer_unref(pbuf);
    NXBufferRef *buf = nullptr;
    if (ret >= 0)
        ret = kr_exif_write(ctx, clone, &buf, NX_EXIF_HEADER_TIFF);
    if (ret >= 0)
        ret = kr_frame_new_side_data_from_buf(ctx, frame, NX_FRAME_DATA_EXIF, &buf);
    // The clone needs two releases, first what the directory holds and then the struct itself. The
    // directory in kr_exif_attach_buffer is on the stack and needs only the first.
    kr_exif_free_ifd(clone);
    nx_free(clone);
    return ret < 0 ? ret : 0;
}

} // namespace

int kr_exif_orientation_to_frame(NXCodecContext *ctx, NXFrame *frame,
                                 const NXExifMetadata *ifd, NXBufferRef **pbuf)
{
    const NXExifEntry *orient = nullptr;
    // Only this directory's own entries are searched, and the first match wins. A non-zero count
    // is required because value.uint[0] is read below.
    for (uint32_t i = 0; i < ifd->count; i++) {
        const NXExifEntry *e = &ifd->entries[i];
        if (e->id == kOrientationTag && e->count && e->type == kTypeShort) {
            orient = e;
            break;
        }
    }
    if (orient) {
        const uint64_t value = orient->value.uint[0];
        nx_log(ctx, NX_LOG_DEBUG, "found EXIF orientation: %lu\n", (unsigned long)value);
        // Preset so that a value outside 1 to 8, such as 0 or 9, skips the allocation and ends in
        // the warning and the plain attachment, which leaves the tag in place.
        int ret = NXERROR(EINVAL);
        NXFrameSideData *sd = nullptr;
        if (value >= 1 && value <= 8) {
            ret = kr_frame_new_side_data(ctx, frame, NX_FRAME_DATA_DISPLAYMATRIX,
                                         sizeof(int32_t) * 9, &sd);
            if (ret < 0)
                nx_log(ctx, NX_LOG_ERROR, "Could not allocate frame side data: %s\n",
                       nx_err2str(ret));
        }
        // Success with a null sd also goes this way; only an error or a bad value falls through.
        if (ret >= 0)
            return attach_without_orientation(ctx, frame, ifd, sd, (int)value, pbuf);
        nx_log(ctx, NX_LOG_WARNING, "unable to attach displaymatrix from EXIF\n");
    }
    return attach_plain(ctx, frame, ifd, pbuf);
}

int kr_exif_attach(NXCodecContext *ctx, NXFrame *frame, const NXExifMetadata *ifd)
{
    return kr_exif_orientation_to_frame(ctx, frame, ifd, nullptr);
}

int kr_exif_attach_buffer(NXCodecContext *ctx, NXFrame *frame, NXBufferRef **pbuf,
                          int header_mode)
{
    if (!pbuf || !*pbuf)
        return NXERROR(EINVAL);
    // Zeroed so that freeing it below has defined fields to work on even when decoding fails
    // early.
    NXExifMetadata ifd = {};
    int ret = kr_exif_decode(ctx, (*pbuf)->data, (*pbuf)->size, &ifd, header_mode);
    if (ret >= 0)
        ret = kr_exif_orientation_to_frame(ctx, frame, &ifd, pbuf);
    nx_buffer_unref(pbuf);
    kr_exif_free_ifd(&ifd);
    return ret < 0 ? ret : 0;
}
