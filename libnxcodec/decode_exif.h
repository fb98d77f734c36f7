// EXIF metadata attached to decoded frames: an Orientation tag becomes a
// display matrix (unless the container's is preferred), the directory goes
// to the frame's metadata and its EXIF side data.
#pragma once

struct NXBufferRef;
struct NXCodecContext;
struct NXExifMetadata;
struct NXFrame;

// The given buffer reference (may be null) is taken over and either
// attached or dropped. Returns 0 or a negative error.
int kr_exif_orientation_to_frame(NXCodecContext *ctx, NXFrame *frame,
                                 const NXExifMetadata *ifd, NXBufferRef **pbuf);
int kr_exif_attach(NXCodecContext *ctx, NXFrame *frame, const NXExifMetadata *ifd);
// Decodes the buffer in the given header mode, attaches it and drops it.
int kr_exif_attach_buffer(NXCodecContext *ctx, NXFrame *frame, NXBufferRef **pbuf,
                          int header_mode);
