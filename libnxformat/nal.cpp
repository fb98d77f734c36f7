// NAL unit byte-stream helpers shared by the configuration-record writers,
// the sample path and the encryption writer.
#include "libnxformat/nal.h"

#include <cstring>

#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/mem.h"

namespace {

bool is_startcode(const uint8_t *q) { return q[0] == 0 && q[1] == 0 && q[2] == 1; }

// Offset of the first 00 00 01 in [b, b + n) that is followed by at least
// one byte, or n. Works on indices so that no pointer below b or beyond the
// range is ever formed.
size_t find_startcode_offset(const uint8_t *b, size_t n)
{
    if (n < 4)
        return n;
    const size_t last = n - 3; // positions below last are examined
    size_t i = 0;

    // Byte by byte up to the next 4-byte aligned address above b.
    size_t head = 4 - ((uintptr_t)b & 3);
    if (head > last)
        head = last;
    for (; i < head; i++)
        if (is_startcode(b + i))
            return i;

    // Four bytes per step; only words holding a zero byte are looked into.
    for (; i + 6 < n; i += 4) {
        uint32_t x;
        memcpy(&x, b + i, 4);
        if (!((x - 0x01010101u) & ~x & 0x80808080u))
            continue;
        for (size_t k = 0; k < 4; k++)
            if (is_startcode(b + i + k))
                return i + k;
    }

    for (; i < last; i++)
        if (is_startcode(b + i))
            return i;
    return n;
}

} // namespace

const uint8_t *kr_nal_find_startcode(const uint8_t *p, const uint8_t *end)
{
    if (!p || end <= p)
        return end;
    const size_t n = (size_t)(end - p);
    const size_t q = find_startcode_offset(p, n);
    if (q == n)
        return end;
    // A zero byte in front belongs to the start code (00 00 00 01).
    if (q > 0 && p[q - 1] == 0)
        return p + q - 1;
    return p + q;
}

int kr_nal_write_length_prefixed(NXIOContext *pb, const uint8_t *buf, int size)
{
    int total = 0;
    kr_nal_for_each_annexb_unit(buf, size, [&](const uint8_t *s, const uint8_t *e) {
        const int len = (int)(e - s);
        nxio_wb32(pb, (unsigned)len);
        nxio_write(pb, s, len);
        total += len + 4;
        return 0;
    });
    return total;
}

int kr_nal_write_length_prefixed_buf(const uint8_t *buf_in, uint8_t **buf, int *size)
{
    NXIOContext *pb = nullptr;
    int ret = nxio_open_dyn_buf(&pb);
    if (ret < 0)
        return ret;
    kr_nal_write_length_prefixed(pb, buf_in, *size);
    *size = nxio_close_dyn_buf(pb, buf);
    return 0;
}

int kr_nal_list_parse(KRNalList *list, const uint8_t *buf, int size)
{
    int total = 0;
    list->nb_nals = 0;
    int ret = kr_nal_for_each_annexb_unit(buf, size, [&](const uint8_t *s, const uint8_t *e) {
        const size_t need = ((size_t)list->nb_nals + 1) * sizeof(*list->nals);
        void *grown = nx_fast_realloc(list->nals, &list->nals_allocated, need);
        if (!grown)
            return NXERROR(ENOMEM);
        list->nals = static_cast<KRNalUnitPos *>(grown);
        KRNalUnitPos &pos = list->nals[list->nb_nals++];
        pos.offset = (uint32_t)(s - buf);
        pos.size = (uint32_t)(e - s);
        total += (int)pos.size + 4;
        return 0;
    });
    return ret < 0 ? ret : total;
}

void kr_nal_list_write(const KRNalList *list, NXIOContext *pb, const uint8_t *buf)
{
    for (uint32_t i = 0; i < list->nb_nals; i++) {
        const KRNalUnitPos &pos = list->nals[i];
        nxio_wb32(pb, pos.size);
        nxio_write(pb, buf + pos.offset, (int)pos.size);
    }
}

const uint8_t *kr_nal_length_prefixed_next(const uint8_t *p, const uint8_t *end,
                                           int nal_length_size)
{
    if (nal_length_size < 0 || end - p < nal_length_size)
        return nullptr;
    uint32_t v = 0;
    for (int i = 0; i < nal_length_size; i++)
        v = (v << 8) | p[i];
    const uint8_t *q = p + nal_length_size;
    if (v > (uint64_t)(end - q))
        return nullptr;
    return q + v;
}

uint8_t *kr_nal_unescape_rbsp(const uint8_t *src, uint32_t src_len, uint32_t *dst_len,
                              unsigned header_len)
{
    auto *dst = static_cast<uint8_t *>(nx_malloc((size_t)src_len + 64));
    if (!dst)
        return nullptr;
    const uint32_t head = header_len < src_len ? header_len : src_len;
    if (head)
        memcpy(dst, src, head);
    uint32_t i = head, n = head;
    while (i + 2 < src_len) {
        if (!src[i] && !src[i + 1] && src[i + 2] == 3) {
            dst[n++] = 0;
            dst[n++] = 0;
            i += 3;
        } else {
            dst[n++] = src[i++];
        }
    }
    while (i < src_len)
        dst[n++] = src[i++];
    memset(dst + n, 0, 64);
    *dst_len = n;
    return dst;
}
