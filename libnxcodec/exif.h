// EXIF metadata: TIFF image file directories read into an in-memory tree,
// looked up and changed, turned into dictionary entries, written back in
// one of five framings, and mapped to and from display matrices.
#pragma once

#include <cstdint>

#include "libnxutil/rational.h"

struct NXBufferRef;
struct NXDictionary;
struct NXFrame;
struct KRByteReader;

enum NXExifHeaderMode {
    NX_EXIF_HEADER_TIFF,     // TIFF header first
    NX_EXIF_HEADER_NONE_LE,  // the first IFD at once, little-endian
    NX_EXIF_HEADER_NONE_BE,  // the first IFD at once, big-endian
    NX_EXIF_HEADER_OFFSET,   // 32-bit big-endian n, n bytes, then the TIFF header
    NX_EXIF_HEADER_EXIF00,   // "Exif" 0 0, then the TIFF header
};

struct NXExifEntry;

struct NXExifMetadata {
    NXExifEntry *entries;
    uint32_t count;
    uint32_t allocated; // bytes allocated for entries
};

struct NXExifEntry {
    uint16_t id;
    uint32_t type;  // TIFF type 1..13; 0 for an entry read with no usable type
    uint32_t count;
    uint32_t prefix_size;
    uint8_t *prefix; // bytes before a linked directory (maker-note signature)
    union {
        NXExifMetadata ifd; // type 13
        void *ptr;
        uint64_t *uint;     // SHORT, LONG
        int64_t *sint;      // SSHORT, SLONG
        double *dbl;        // FLOAT, DOUBLE
        char *str;          // ASCII, count bytes plus a terminating zero
        uint8_t *ubytes;    // BYTE, UNDEFINED
        int8_t *sbytes;     // SBYTE
        NXRational *rat;    // RATIONAL, SRATIONAL
    } value;
};

#define NX_EXIF_FLAG_RECURSIVE 1

// Element sizes in the file per type number (ASCII 1).
extern const uint8_t kr_exif_type_sizes[14];

const char *kr_exif_tag_name(uint16_t id);
int32_t kr_exif_tag_id_by_name(const char *name);

int kr_exif_decode(void *logctx, const uint8_t *data, uint64_t size,
                   NXExifMetadata *ifd, int header_mode);
int64_t kr_exif_parse_ifd(void *logctx, KRByteReader *r, int le, int depth,
                          NXExifMetadata *ifd, int quiet);
int kr_exif_decode_ifd_to_dict(void *logctx, const uint8_t *data, int size, int le,
                               int depth, NXDictionary **metadata);

int kr_exif_get_entry(void *logctx, NXExifMetadata *ifd, uint16_t id, int flags,
                      NXExifEntry **value);
int kr_exif_set_entry(void *logctx, NXExifMetadata *ifd, uint16_t id, uint32_t type,
                      uint32_t count, const uint8_t *prefix, uint32_t prefix_size,
                      const void *value);
int kr_exif_remove_entry(void *logctx, NXExifMetadata *ifd, uint16_t id, int flags);
NXExifMetadata *kr_exif_clone(const NXExifMetadata *ifd);
void kr_exif_free_ifd(NXExifMetadata *ifd);

int kr_exif_ifd_to_dict(void *logctx, const NXExifMetadata *ifd, const char *prefix,
                        NXDictionary **metadata);
int kr_exif_to_dict(void *logctx, const NXExifMetadata *ifd, NXDictionary **metadata);

int kr_exif_write(void *logctx, const NXExifMetadata *ifd, NXBufferRef **buffer,
                  int header_mode);

int kr_exif_orientation_to_matrix(int32_t *matrix, int orientation);
int kr_exif_matrix_to_orientation(const int32_t *matrix);

int kr_exif_update_from_frame(void *logctx, const NXFrame *frame, NXExifMetadata *ifd);
int kr_exif_frame_to_buffer(void *logctx, const NXFrame *frame, NXBufferRef **buffer,
                            int header_mode);
