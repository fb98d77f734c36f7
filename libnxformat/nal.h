// NAL unit byte streams (H.264, HEVC, VVC): start-code search, Annex B to
// 4-byte length-prefixed conversion, unit position lists and RBSP copies
// with the emulation-prevention bytes removed. Nothing here keeps state.
#pragma once

#include <cstdint>

#include "libnxformat/nxio.h"
#include "libnxutil/intreadwrite.h"

// Position of one NAL unit inside the buffer a list was parsed from.
struct KRNalUnitPos {
    uint32_t offset; // from the buffer start to the unit's first byte
    uint32_t size;   // unit length in bytes
};

// A growable list of unit positions; the list owns nals (free with nx_free).
struct KRNalList {
    KRNalUnitPos *nals;
    uint32_t nb_nals;
    uint32_t nals_allocated; // allocated bytes, as nx_fast_realloc keeps them
};

// First byte of the first start code in [p, end) that has at least one byte
// after its 01 (a preceding zero byte inside the range is included, so a
// four-byte code is reported from its first byte); end when there is none.
const uint8_t *kr_nal_find_startcode(const uint8_t *p, const uint8_t *end);

// Writes the units of an Annex B buffer, each behind its size as a 32-bit
// big-endian value. Bytes before the first start code are dropped. Returns
// the bytes written (sum of unit size + 4).
int kr_nal_write_length_prefixed(NXIOContext *pb, const uint8_t *buf, int size);

// As above into a new buffer (followed by 64 zero bytes, freed with
// nx_free). *size is the input size on entry and the output size on return.
int kr_nal_write_length_prefixed_buf(const uint8_t *buf_in, uint8_t **buf, int *size);

// Lists the units of an Annex B buffer (the count is reset first). Returns
// the size the length-prefixed form would have, or NXERROR(ENOMEM) when the
// list cannot grow (entries found so far stay).
int kr_nal_list_parse(KRNalList *list, const uint8_t *buf, int size);

// Writes the listed units of buf, each behind its 32-bit big-endian size.
void kr_nal_list_write(const KRNalList *list, NXIOContext *pb, const uint8_t *buf);

// Steps over the unit behind a big-endian length prefix of nal_length_size
// bytes (1 to 4) at p. Null when the prefix or the unit runs past end.
const uint8_t *kr_nal_length_prefixed_next(const uint8_t *p, const uint8_t *end,
                                           int nal_length_size);

// RBSP copy of a NAL unit: the first header_len bytes verbatim, then the
// rest with every 00 00 03 turned into 00 00. The copy is followed by 64
// zero bytes; *dst_len receives its length. Null when allocation fails.
uint8_t *kr_nal_unescape_rbsp(const uint8_t *src, uint32_t src_len, uint32_t *dst_len,
                              unsigned header_len);

// Calls f(unit_start, unit_end) for every unit of an Annex B buffer, in
// order (bytes before the first start code are skipped; a unit may be
// empty); stops at the first negative result of f and returns it.
template <typename F>
int kr_nal_for_each_annexb_unit(const uint8_t *buf, int size, F f)
{
    if (!buf || size <= 0)
        return 0;
    const uint8_t *end = buf + size;
    const uint8_t *p = kr_nal_find_startcode(buf, end);
    for (;;) {
        // Step over the zeros and the 01 of the start code.
        while (p < end && !*p++)
            ;
        if (p == end)
            return 0;
        const uint8_t *next = kr_nal_find_startcode(p, end);
        int ret = f(p, next);
        if (ret < 0)
            return ret;
        p = next;
    }
}

// Walks a buffer of 4-byte length-prefixed units (as the conversions above
// make them), calling f(unit, length) for each; a length beyond the buffer
// is cut to what remains. Stops at the first negative result of f and
// returns it; 0 otherwise.
template <typename F>
int kr_nal_for_each_length_prefixed(const uint8_t *buf, int size, F f)
{
    const uint8_t *p = buf;
    const uint8_t *end = buf + size;
    while (end - p > 4) {
        uint32_t len = NX_RB32(p);
        const uint32_t room = (uint32_t)(end - p - 4);
        if (len > room)
            len = room;
        p += 4;
        const int ret = f(p, len);
        if (ret < 0)
            return ret;
        p += len;
    }
    return 0;
}
