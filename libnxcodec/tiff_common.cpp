/*
 * Reads TIFF structures through a KRByteReader and turns arrays of values into text entries of a
 * metadata dictionary. A caller decodes the header first to learn the byte order and the directory
 * offset, then passes that byte order to the later reads. Reading a directory entry leaves the
 * reader at the entry's values, whether they sit inside it or elsewhere, so the metadata functions
 * can read on from there. The reader's position is the state these calls share, and the caller
 * returns to the next entry through the position handed back.
 */
#include "libnxcodec/tiff_common.h"

#include <cstring>

#include "libnxutil/bprint.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"

// Indexed by type number, with slot 0 unused. The 100 for strings is no real size;
// kr_tiff_read_tag tests for strings separately.
const uint8_t kr_tiff_type_sizes[14] = {
    0, 1, 100, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4,
};

unsigned kr_tiff_get_short(KRByteReader *r, int le)
{
    return le ? kr_bytes_read_le16(r) : kr_bytes_read_be16(r);
}

unsigned kr_tiff_get_long(KRByteReader *r, int le)
{
    return le ? kr_bytes_read_le32(r) : kr_bytes_read_be32(r);
}

double kr_tiff_get_double(KRByteReader *r, int le)
{
    // The bits are assembled as an integer in the file's byte order and then copied, since reading
    // them through a double pointer would break the aliasing rules.
    uint64_t bits = le ? kr_bytes_read_le64(r) : kr_bytes_read_be64(r);
    double d;
    memcpy(&d, &bits, sizeof(d));
    return d;
}

unsigned kr_tiff_get(KRByteReader *r, int type, int le)
{
    switch (type) {
    case KR_TIFF_BYTE:  return kr_bytes_read_u8(r);
    case KR_TIFF_SHORT: return kr_tiff_get_short(r, le);
    case KR_TIFF_LONG:  return kr_tiff_get_long(r, le);
    default:            return UINT32_MAX;
    }
}

int kr_tiff_is_ifd_tag(int tag)
{
    switch (tag) {
    case 0x8769: return 1;
    case 0x8825: return 2;
    case 0xA005: return 3;
    default:     return 0;
    }
}

int kr_tiff_decode_header(KRByteReader *r, int *le, int *ifd_offset)
{
    if (kr_bytes_left(r) < 8)
        return NXERROR_INVALIDDATA;

    // Both marks consist of two equal bytes, so they read the same in either byte order and can be
    // tested before the order is known.
    unsigned mark = kr_bytes_read_le16(r);
    if (mark == 0x4949)
        *le = 1;
    else if (mark == 0x4D4D)
        *le = 0;
    else
        return NXERROR_INVALIDDATA;

    if (kr_tiff_get_short(r, *le) != 42)
        return NXERROR_INVALIDDATA;

    *ifd_offset = (int)kr_tiff_get_long(r, *le);
    return 0;
}

// An entry is 12 bytes: tag, type, count and a 4-byte value field. After the first 8 bytes, next
// is the position just past that field, and it is set even when the type is rejected. Two SHORTs
// take 4 bytes and are read in place; three take 6, so the field is followed as an offset.
// Directory tags are followed whatever their count.
int kr_tiff_read_tag(KRByteReader *r, int le, unsigned *tag, unsigned *type,
                     unsigned *count, int *next)
{
    *tag = kr_tiff_get_short(r, le);
    *type = kr_tiff_get_short(r, le);
    *count = kr_tiff_get_long(r, le);
    *next = kr_bytes_tell(r) + 4;

    if (*type == 0 || *type >= sizeof(kr_tiff_type_sizes))
        return NXERROR_INVALIDDATA;

    // Values of at most 4 bytes sit in the entry itself.
    if (!kr_tiff_is_ifd_tag((int)*tag) && *count <= 4 &&
        (*count * kr_tiff_type_sizes[*type] <= 4 || *type == KR_TIFF_STRING))
        return 0;

    kr_bytes_seek(r, (int)kr_tiff_get_long(r, le));
    return 0;
}

namespace {

// Text-buffer sizes scale with the count; keep them within unsigned range
// below the "unlimited" marker.
unsigned text_size(unsigned per_value, int count)
{
    uint64_t n = (uint64_t)per_value * (uint64_t)count;
    return n >= UINT32_MAX ? UINT32_MAX - 1 : (unsigned)n;
}

// Separator before value i of count laid out in rows of row_len values.
const char *row_separator(const char *sep, int i, int count, int row_len)
{
    // Without a given separator, a text longer than one row also starts with a line break: five
    // values in rows of four give a break, four values, a break and the fifth. Three values stay
    // on one line.
    if (sep)
        return i ? sep : "";
    if (i % row_len)
        return ", ";
    return count > row_len ? "\n" : "";
}

int finish_text(NXBPrint *bp, const char *name, NXDictionary **metadata)
{
    char *text = nullptr;
    if (!nx_bprint_is_complete(bp)) {
        nx_bprint_finalize(bp, nullptr);
        return NXERROR(ENOMEM);
    }
    int ret = nx_bprint_finalize(bp, &text);
    if (ret < 0)
        return ret;
    return nx_dict_set(metadata, name, text, NX_DICT_KEEP_VALUE);
}

} // namespace

int kr_tiff_add_doubles_metadata(int count, const char *name, const char *sep,
                                 KRByteReader *r, int le, NXDictionary **metadata)
{
    // Dividing the bytes left, not multiplying the count, keeps the comparison free of overflow
    // and ensures that every value can be read.
    if (count <= 0 || count >= INT32_MAX / 8 || kr_bytes_left(r) / 8 < count)
        return NXERROR_INVALIDDATA;

    NXBPrint bp;
    nx_bprint_init(&bp, text_size(10, count), text_size(100, count));
    for (int i = 0; i < count; i++)
        nx_bprintf(&bp, "%s%.15g", row_separator(sep, i, count, 4),
                   kr_tiff_get_double(r, le));
    return finish_text(&bp, name, metadata);
}

int kr_tiff_add_shorts_metadata(int count, const char *name, const char *sep,
                                KRByteReader *r, int le, int is_signed,
                                NXDictionary **metadata)
{
    if (count <= 0 || count >= INT32_MAX / 2 || kr_bytes_left(r) / 2 < count)
        return NXERROR_INVALIDDATA;

    NXBPrint bp;
    nx_bprint_init(&bp, text_size(10, count), NX_BPRINT_SIZE_UNLIMITED);
    for (int i = 0; i < count; i++) {
        unsigned v = kr_tiff_get_short(r, le);
        // The stored word 0xFFFF becomes -1 when signed and 65535 otherwise.
        int value = is_signed ? (int16_t)v : (int)v;
        nx_bprintf(&bp, "%s%5i", row_separator(sep, i, count, 8), value);
    }
    return finish_text(&bp, name, metadata);
}

int kr_tiff_add_string_metadata(int count, const char *name, KRByteReader *r,
                                int le, NXDictionary **metadata)
{
    (void)le;
    if (count < 0 || kr_bytes_left(r) < count)
        return NXERROR_INVALIDDATA;

    // The extra byte holds the terminator, since the stored text need not end in zero. A count of
    // 0 gives an empty string.
    char *value = (char *)nx_malloc((size_t)count + 1);
    if (!value)
        return NXERROR(ENOMEM);
    kr_bytes_read_buffer(r, (uint8_t *)value, count);
    value[count] = 0;
    nx_dict_set(metadata, name, value, NX_DICT_KEEP_VALUE);
    return 0;
}
