// Media and picture type names, four-character code text, terminated list
// lengths, the internal time base, and a check that no code left the
// x87/MMX state in use.
#pragma once

#include <cstdint>

#include "libnxutil/rational.h"

enum NXMediaType {
    NXMEDIA_TYPE_UNKNOWN = -1,
    NXMEDIA_TYPE_VIDEO,
    NXMEDIA_TYPE_AUDIO,
    NXMEDIA_TYPE_DATA,
    NXMEDIA_TYPE_SUBTITLE,
    NXMEDIA_TYPE_ATTACHMENT,
    NXMEDIA_TYPE_NB,
};

enum NXPictureType {
    NX_PICTURE_TYPE_NONE = 0,
    NX_PICTURE_TYPE_I,
    NX_PICTURE_TYPE_P,
    NX_PICTURE_TYPE_B,
    NX_PICTURE_TYPE_S,
    NX_PICTURE_TYPE_SI,
    NX_PICTURE_TYPE_SP,
    NX_PICTURE_TYPE_BI,
};

// "video", "audio", "data", "subtitle" or "attachment"; null otherwise.
const char *nx_get_media_type_string(enum NXMediaType media_type);

// 'I', 'P', 'B', 'S', 'i', 'p' or 'b'; '?' for none or an unknown type.
char nx_get_picture_type_char(enum NXPictureType pict_type);

// Number of elements of elsize bytes (1, 2, 4 or 8) before the first one
// equal to term; 0 for a null list. Other sizes abort.
unsigned nx_int_list_length_for_size(unsigned elsize, const void *list, uint64_t term);

#define NX_FOURCC_MAX_STRING_SIZE 32

// Writes the code's bytes, lowest first, into buf (NX_FOURCC_MAX_STRING_SIZE
// bytes): letters, digits and ". -_" as themselves, others as "[n]".
char *nx_fourcc_make_string(char *buf, uint32_t fourcc);

// The internal time base: microseconds, {1, 1000000}.
NXRational nx_get_time_base_q(void);

// Aborts when the first x87 register is not empty (MMX state left in use).
void nx_assert0_fpu(void);
