/*
 * Turns media kinds, picture types and four-byte codes into text, measures terminated integer
 * lists, and supplies a microsecond time base and an x87 state check. The helpers keep no writable
 * state: text is a constant or goes into the caller's buffer.
 */
#include "libnxutil/utils.h"

#include <cstdio>
#include <cstring>

#include "libnxutil/nxassert.h"

namespace {

template <typename T>
unsigned list_length(const void *list, uint64_t term)
{
    const T *l = static_cast<const T *>(list);
    // Cut to the element width, so a 64-bit -1 matches 0xFF in a byte list. The scan has no bound;
    // the terminator must be present.
    const T t = (T)term;
    unsigned i = 0;
    while (l[i] != t)
        i++;
    return i;
}

}  // namespace

const char *nx_get_media_type_string(enum NXMediaType media_type)
{
    switch (media_type) {
    case NXMEDIA_TYPE_VIDEO: return "video";
    case NXMEDIA_TYPE_AUDIO: return "audio";
    case NXMEDIA_TYPE_DATA: return "data";
    case NXMEDIA_TYPE_SUBTITLE: return "subtitle";
    case NXMEDIA_TYPE_ATTACHMENT: return "attachment";
    default: return nullptr;
    }
}

char nx_get_picture_type_char(enum NXPictureType pict_type)
{
    static const char letters[] = "IPBSipb";
    if (pict_type >= NX_PICTURE_TYPE_I && pict_type <= NX_PICTURE_TYPE_BI)
        return letters[pict_type - 1];
    return '?';
}

unsigned nx_int_list_length_for_size(unsigned elsize, const void *list, uint64_t term)
{
    if (!list)
        return 0;
    switch (elsize) {
    case 1: return list_length<uint8_t>(list, term);
    case 2: return list_length<uint16_t>(list, term);
    case 4: return list_length<uint32_t>(list, term);
    case 8: return list_length<uint64_t>(list, term);
    default: nx_assert0(!"valid element size");
    }
    return 0;
}

char *nx_fourcc_make_string(char *buf, uint32_t fourcc)
{
    char *out = buf;
    size_t room = NX_FOURCC_MAX_STRING_SIZE;
    for (int i = 0; i < 4; i++, fourcc >>= 8) {
        // Lowest byte first: 0x31637661 gives "avc1", and a zero byte prints as "[0]".
        const int c = fourcc & 0xff;
        const bool printable = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                               (c >= 'A' && c <= 'Z') || (c && strchr(". -_", c));
        const int len = snprintf(out, room, printable ? "%c" : "[%d]", c);
        // snprintf reports the untruncated length, so stopping here keeps room from wrapping.
        if (len < 0 || (size_t)len >= room)
            break;
        out += len;
        room -= len;
    }
    return buf;
}

NXRational nx_get_time_base_q(void)
{
    return NXRational{1, 1000000};
}

void nx_assert0_fpu(void)
{
#if defined(__x86_64__) || defined(__i386__)
    uint16_t state[14];
    __asm__ volatile("fstenv %0" : "=m"(state) : : "memory");
    // Word 4 is the tag word; its low bits are 3 when register 0 is empty, which fails after MMX
    // code without emms.
    nx_assert0((state[4] & 3) == 3);
#endif
}
