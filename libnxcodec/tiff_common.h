// Shared readers for TIFF structures: byte-order-aware value reads, the
// 8-byte header, 12-byte directory entries, and arrays of values turned
// into metadata dictionary entries.
//
// Byte order is an int flag: 1 little-endian ("II"), 0 big-endian ("MM").
// Offsets are relative to the reader's start, the first byte of the header.
#pragma once

#include <cstdint>

#include "libnxcodec/bytestream.h"

struct NXDictionary;

enum KRTiffType {
    KR_TIFF_BYTE = 1,
    KR_TIFF_STRING,
    KR_TIFF_SHORT,
    KR_TIFF_LONG,
    KR_TIFF_RATIONAL,
    KR_TIFF_SBYTE,
    KR_TIFF_UNDEFINED,
    KR_TIFF_SSHORT,
    KR_TIFF_SLONG,
    KR_TIFF_SRATIONAL,
    KR_TIFF_FLOAT,
    KR_TIFF_DOUBLE,
    KR_TIFF_IFD,
};

// Element size per type number; ASCII is handled separately by the readers.
extern const uint8_t kr_tiff_type_sizes[14];

unsigned kr_tiff_get_short(KRByteReader *r, int le);
unsigned kr_tiff_get_long(KRByteReader *r, int le);
double kr_tiff_get_double(KRByteReader *r, int le);
// BYTE, SHORT and LONG values; any other type gives UINT32_MAX unread.
unsigned kr_tiff_get(KRByteReader *r, int type, int le);

// 1 Exif IFD, 2 GPS IFD, 3 Interoperability IFD, 0 any other tag.
int kr_tiff_is_ifd_tag(int tag);

int kr_tiff_decode_header(KRByteReader *r, int *le, int *ifd_offset);
int kr_tiff_read_tag(KRByteReader *r, int le, unsigned *tag, unsigned *type,
                     unsigned *count, int *next);

int kr_tiff_add_doubles_metadata(int count, const char *name, const char *sep,
                                 KRByteReader *r, int le, NXDictionary **metadata);
int kr_tiff_add_shorts_metadata(int count, const char *name, const char *sep,
                                KRByteReader *r, int le, int is_signed,
                                NXDictionary **metadata);
int kr_tiff_add_string_metadata(int count, const char *name, KRByteReader *r,
                                int le, NXDictionary **metadata);
