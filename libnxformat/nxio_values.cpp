// Typed values over byte I/O: fixed-width integers, strings, text lines,
// formatted text and variable-length integers.
#include <bit>
#include <climits>
#include <cstring>

#include "libnxcodec/packet.h"
#include "libnxformat/nxio.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"

// Fixed-width integers. A value whose bytes are all in the buffer is read
// from it at once (box readers take every field so); otherwise byte by
// byte, which refills the buffer and reads zeros past the end.

namespace {

// Compares the unread span with n rather than computing cursor + n, which could point past the end
// of the buffer. The bytes count as present only when the whole value is there; a value split
// across a refill takes the slow path.
bool buffered(const NXIOContext *s, int n)
{
    return s->data_end - s->cursor >= n;
}

}  // namespace

unsigned int nxio_rl16(NXIOContext *s)
{
    if (buffered(s, 2)) {
        s->cursor += 2;
        return nx_rl16(s->cursor - 2);
    }
    // The two reads stand in separate statements because the operands of one expression may be
    // evaluated in either order, which could swap the bytes.
    unsigned int val = nxio_r8(s);
    val |= nxio_r8(s) << 8;
    return val;
}

unsigned int nxio_rl24(NXIOContext *s)
{
    // Built from the 16-bit reader and one byte: bytes 01 02 03 give 0x0201 and then 0x030201.
    unsigned int val = nxio_rl16(s);
    val |= nxio_r8(s) << 16;
    return val;
}

unsigned int nxio_rl32(NXIOContext *s)
{
    if (buffered(s, 4)) {
        s->cursor += 4;
        return nx_rl32(s->cursor - 4);
    }
    // Splitting into two 16-bit reads lets each half still use the buffer when it can. With three
    // bytes left, the first half comes straight from the buffer and the second goes byte by byte.
    unsigned int val = nxio_rl16(s);
    val |= nxio_rl16(s) << 16;
    return val;
}

uint64_t nxio_rl64(NXIOContext *s)
{
    uint64_t val = nxio_rl32(s);
    // The cast comes before the shift: moving a 32-bit value by 32 is undefined.
    val |= (uint64_t)nxio_rl32(s) << 32;
    return val;
}

unsigned int nxio_rb16(NXIOContext *s)
{
    if (buffered(s, 2)) {
        s->cursor += 2;
        return nx_rb16(s->cursor - 2);
    }
    unsigned int val = nxio_r8(s) << 8;
    val |= nxio_r8(s);
    return val;
}

unsigned int nxio_rb24(NXIOContext *s)
{
    // Unlike the little-endian 24-bit reader, this one has its own three-byte fast path.
    if (buffered(s, 3)) {
        s->cursor += 3;
        return nx_rb24(s->cursor - 3);
    }
    unsigned int val = nxio_rb16(s) << 8;
    val |= nxio_r8(s);
    return val;
}

unsigned int nxio_rb32(NXIOContext *s)
{
    if (buffered(s, 4)) {
        s->cursor += 4;
        return nx_rb32(s->cursor - 4);
    }
    unsigned int val = nxio_rb16(s) << 16;
    val |= nxio_rb16(s);
    return val;
}

uint64_t nxio_rb64(NXIOContext *s)
{
    // The high half must be read first, so it is fetched in its own statement before the low half
    // is added.
    uint64_t val = (uint64_t)nxio_rb32(s) << 32;
    val |= nxio_rb32(s);
    return val;
}

void nxio_wl16(NXIOContext *s, unsigned int val)
{
    // The cast keeps the low eight bits. All the wider writers end in single-byte writes, so
    // values need no alignment and the host's byte order does not matter.
    nxio_w8(s, (uint8_t)val);
    nxio_w8(s, (uint8_t)(val >> 8));
}

void nxio_wb16(NXIOContext *s, unsigned int val)
{
    nxio_w8(s, (uint8_t)(val >> 8));
    nxio_w8(s, (uint8_t)val);
}

void nxio_wl24(NXIOContext *s, unsigned int val)
{
    // The mask leaves the top byte for the next write; bits above 24 are dropped by the cast
    // there.
    nxio_wl16(s, val & 0xffff);
    nxio_w8(s, (uint8_t)(val >> 16));
}

void nxio_wb24(NXIOContext *s, unsigned int val)
{
    nxio_wb16(s, (val >> 8) & 0xffff);
    nxio_w8(s, (uint8_t)val);
}

void nxio_wl32(NXIOContext *s, unsigned int val)
{
    nxio_wl16(s, val & 0xffff);
    nxio_wl16(s, val >> 16);
}

void nxio_wb32(NXIOContext *s, unsigned int val)
{
    nxio_wb16(s, val >> 16);
    nxio_wb16(s, val & 0xffff);
}

void nxio_wl64(NXIOContext *s, uint64_t val)
{
    nxio_wl32(s, (uint32_t)val);
    nxio_wl32(s, (uint32_t)(val >> 32));
}

void nxio_wb64(NXIOContext *s, uint64_t val)
{
    nxio_wb32(s, (uint32_t)(val >> 32));
    nxio_wb32(s, (uint32_t)val);
}

// Strings.

int nxio_put_str(NXIOContext *s, const char *str)
{
    // Counts the terminator, so the result is the number of bytes put out: 4 for "abc", 1 for an
    // empty or null string. A null string is written as a lone zero byte.
    int len = 1;
    if (str) {
        len += (int)strlen(str);
        nxio_write(s, reinterpret_cast<const uint8_t *>(str), len);
    } else {
        nxio_w8(s, 0);
    }
    return len;
}

namespace {

void put_unit(NXIOContext *s, bool be, unsigned unit)
{
    if (be)
        nxio_wb16(s, unit);
    else
        nxio_wl16(s, unit);
}

// Decodes UTF-8 and writes UTF-16 with a two-byte terminator, returning the bytes written. An
// invalid sequence is logged and left out while the rest is still written and terminated, so
// output has already gone out when the result is NXERROR(EINVAL).
int put_str16(NXIOContext *s, const char *str, bool be)
{
    const uint8_t *q = reinterpret_cast<const uint8_t *>(str);
    int count = 0;
    bool failed = false;

    while (*q) {
        uint32_t ch = *q++;
        // A continuation byte (10xxxxxx) cannot start a character, and 0xfe and 0xff occur nowhere
        // in UTF-8.
        bool invalid = (ch & 0xc0) == 0x80 || ch >= 0xfe;
        if (!invalid) {
            // top is the bit that tells whether another byte follows. It starts at bit 6 and moves
            // up five per byte, because the value moves up six while the next length bit lies one
            // lower. For ASCII it is 0 and the loop is skipped. E2 82 AC runs 0xE2, 0x3882,
            // 0xE20AC, and the mask 0x1FFFF below leaves 0x20AC.
            uint32_t top = (ch & 128) >> 1;
            while (ch & top) {
                // Subtracting 128 in unsigned arithmetic maps 0x80..0xbf to 0..63; anything else,
                // the terminator included, ends up with bits above the low six and fails the next
                // test.
                const unsigned tmp = *q++ - 128u;
                if (tmp >> 6) {
                    invalid = true;
                    break;
                }
                ch = (ch << 6) + tmp;
                top <<= 5;
            }
            if (!invalid)
                ch &= (top << 1) - 1;
        }
        if (invalid) {
            nx_log(s, NX_LOG_ERROR, "Invalid UTF8 sequence in nxio_put_str16%s\n",
                   be ? "be" : "le");
            failed = true;
            // Never read past the terminator that broke the sequence.
            if (!q[-1])
                break;
            continue;
        }
        if (ch < 0x10000) {
            put_unit(s, be, ch);
            count += 2;
        } else {
            // Characters past 0xffff need a surrogate pair. 0x1F600 less 0x10000 is 0xF600, whose
            // upper bits give 0xD83D. The subtraction leaves the low ten bits alone, so the second
            // unit takes them from ch directly: 0xDE00.
            put_unit(s, be, 0xd800 | ((ch - 0x10000) >> 10));
            put_unit(s, be, 0xdc00 | (ch & 0x3ff));
            count += 4;
        }
    }
    put_unit(s, be, 0);
    return failed ? NXERROR(EINVAL) : count + 2;
}

// Reads UTF-16 and stores UTF-8, ending at a zero unit, at maxlen input bytes or at a broken
// surrogate pair. The result counts input bytes consumed, terminator included, not bytes stored;
// buf is terminated in each of these cases.
int get_str16(NXIOContext *s, int maxlen, char *buf, int buflen, bool be)
{
    if (buflen <= 0)
        return NXERROR(EINVAL);
    char *q = buf;
    int consumed = 0;
    // Needs two bytes left within maxlen, so an odd last byte is never read here.
    while (consumed + 1 < maxlen) {
        uint32_t ch = be ? nxio_rb16(s) : nxio_rl16(s);
        consumed += 2;
        if (ch >= 0xd800 && ch <= 0xdfff) {
            if (consumed + 2 > maxlen)
                break;
            const uint32_t second = be ? nxio_rb16(s) : nxio_rl16(s);
            consumed += 2;
            // The first unit must be a high surrogate and the second a low one. By now both have
            // been consumed and counted.
            if (ch > 0xdbff || second < 0xdc00 || second > 0xdfff)
                break;
            // Joins ten bits from each unit: D83D DE00 gives 0xF400 + 0x200 + 0x10000 = 0x1F600.
            ch = ((ch - 0xd800) << 10) + (second - 0xdc00) + 0x10000;
        }
        if (!ch)
            break;

        uint8_t bytes[4];
        int n;
        if (ch < 0x80) {
            bytes[0] = (uint8_t)ch;
            n = 1;
        } else if (ch < 0x800) {
            bytes[0] = (uint8_t)(0xc0 | (ch >> 6));
            bytes[1] = (uint8_t)(0x80 | (ch & 0x3f));
            n = 2;
        } else if (ch < 0x10000) {
            bytes[0] = (uint8_t)(0xe0 | (ch >> 12));
            bytes[1] = (uint8_t)(0x80 | ((ch >> 6) & 0x3f));
            bytes[2] = (uint8_t)(0x80 | (ch & 0x3f));
            n = 3;
        } else {
            bytes[0] = (uint8_t)(0xf0 | (ch >> 18));
            bytes[1] = (uint8_t)(0x80 | ((ch >> 12) & 0x3f));
            bytes[2] = (uint8_t)(0x80 | ((ch >> 6) & 0x3f));
            bytes[3] = (uint8_t)(0x80 | (ch & 0x3f));
            n = 4;
        }
        // The last place in buf is kept for the terminator. Once it is full, bytes are dropped but
        // reading goes on, so the caller's position still ends up past the string.
        for (int i = 0; i < n; i++)
            if (q - buf < buflen - 1)
                *q++ = (char)bytes[i];
    }
    *q = 0;
    return consumed;
}

// A cstring ends only at a zero byte or the length limit; a line also ends at CR or LF and has no
// limit.
enum class TextMode { cstring, line };

bool is_line_end(int c) { return c == '\r' || c == '\n'; }

// Steps back over the byte after a lone CR so that it is read again.
void unread_after_cr(NXIOContext *s)
{
    // After CR, an LF belongs to the same line end and stays consumed. At the end of the input the
    // zero returned is no real byte, so there is nothing to step back over.
    if (nxio_r8(s) != '\n' && !nxio_feof(s))
        nxio_skip(s, -1);
}

// Appends text to bp in pieces of up to 1024 bytes and returns its length without the terminator.
// A negative max_len means no limit.
int64_t read_text_to_bprint(NXIOContext *s, NXBPrint *bp, TextMode mode, int64_t max_len)
{
    if (!max_len)
        return 0;
    char tmp[1024];
    int64_t read = 0;
    int c = 0;
    bool end = false;
    while (!end) {
        int len = 0;
        while (len < (int)sizeof(tmp)) {
            // Tested before the read, so the byte after the limit stays in the input: with max_len
            // 4, "abcd" is taken and its terminator is left unread.
            if (mode == TextMode::cstring && max_len >= 0 && read + len >= max_len) {
                end = true;
                break;
            }
            c = nxio_r8(s);
            if (!c || (mode == TextMode::line && is_line_end(c))) {
                end = true;
                break;
            }
            tmp[len++] = (char)c;
        }
        nx_bprint_append_data(bp, tmp, len);
        read += len;
    }
    if (mode == TextMode::line && c == '\r')
        unread_after_cr(s);
    // A zero byte can be a real terminator, a read error or the end of the input, so the context
    // is asked which. Text cut off by the end of input is still returned; NXERROR_EOF is only for
    // when nothing was read.
    if (!c && s->error)
        return s->error;
    if (!c && !read && nxio_feof(s))
        return NXERROR_EOF;
    return read;
}

int64_t read_text_to_bprint_overwrite(NXIOContext *s, NXBPrint *bp, TextMode mode,
                                      int64_t max_len)
{
    nx_bprint_clear(bp);
    const int64_t ret = read_text_to_bprint(s, bp, mode, max_len);
    if (ret < 0)
        return ret;
    // The append calls report nothing here, so a buffer that could not hold the text is found out
    // only by this test.
    if (!nx_bprint_is_complete(bp))
        return NXERROR(ENOMEM);
    return bp->len;
}

}  // namespace

int nxio_put_str16le(NXIOContext *s, const char *str)
{
    return put_str16(s, str, false);
}

int nxio_put_str16be(NXIOContext *s, const char *str)
{
    return put_str16(s, str, true);
}

int nxio_get_str16le(NXIOContext *s, int maxlen, char *buf, int buflen)
{
    return get_str16(s, maxlen, buf, buflen, false);
}

int nxio_get_str16be(NXIOContext *s, int maxlen, char *buf, int buflen)
{
    return get_str16(s, maxlen, buf, buflen, true);
}

// Returns the bytes consumed, terminator included, or maxlen when none was found. With buflen 4
// and maxlen 10, the input "abcdef" stores "abc" and returns 7.
int nxio_get_str(NXIOContext *s, int maxlen, char *buf, int buflen)
{
    if (buflen <= 0)
        return NXERROR(EINVAL);
    const int stored_max = buflen - 1 < maxlen ? buflen - 1 : maxlen;
    int i = 0;
    for (; i < stored_max; i++)
        if (!(buf[i] = (char)nxio_r8(s)))
            return i + 1;
    buf[i] = 0;
    // The rest of a string that did not fit is consumed all the same.
    for (; i < maxlen; i++)
        if (!nxio_r8(s))
            return i + 1;
    return maxlen;
}

// Keeps the line end in buf when it fits, as a single character: for CR LF only the CR is stored.
// A line too long for buf is consumed whole and its tail dropped, and the result is the stored
// length.
int kr_get_line(NXIOContext *s, char *buf, int maxlen)
{
    int i = 0;
    int c;
    do {
        c = nxio_r8(s);
        if (c && i < maxlen - 1)
            buf[i++] = (char)c;
    } while (!is_line_end(c) && c);
    if (c == '\r')
        unread_after_cr(s);
    if (maxlen > 0)
        buf[i] = 0;
    return i;
}

int kr_get_chomp_line(NXIOContext *s, char *buf, int maxlen)
{
    int len = kr_get_line(s, buf, maxlen);
    // 9 to 13 are tab, LF, VT, FF and CR, so trailing blanks go along with the line end.
    while (len > 0 && (buf[len - 1] == ' ' || (buf[len - 1] >= 9 && buf[len - 1] <= 13)))
        buf[--len] = 0;
    return len;
}

int64_t krio_read_cstring_to_bprint(NXIOContext *s, NXBPrint *bp, int64_t maxlen)
{
    return read_text_to_bprint_overwrite(s, bp, TextMode::cstring, maxlen);
}

int64_t krio_read_line_to_bprint(NXIOContext *s, NXBPrint *bp)
{
    return read_text_to_bprint_overwrite(s, bp, TextMode::line, -1);
}

int nxio_vprintf(NXIOContext *s, const char *fmt, va_list ap)
{
    NXBPrint bp;
    // The INT_MAX limit keeps the length within the int that is returned and passed to the write.
    nx_bprint_init(&bp, 0, INT_MAX);
    nx_vbprintf(&bp, fmt, ap);
    if (!nx_bprint_is_complete(&bp)) {
        nx_bprint_finalize(&bp, nullptr);
        // Also recorded in the context, so that a caller who ignores the result can still find the
        // failure there.
        s->error = NXERROR(ENOMEM);
        return NXERROR(ENOMEM);
    }
    const int ret = (int)bp.len;
    nxio_write(s, reinterpret_cast<const uint8_t *>(bp.str), ret);
    nx_bprint_finalize(&bp, nullptr);
    return ret;
}

int nxio_printf(NXIOContext *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int ret = nxio_vprintf(s, fmt, ap);
    va_end(ap);
    return ret;
}

// The array must end with a null pointer. The strings are written without their terminators.
void nxio_print_string_array(NXIOContext *s, const char *const strings[])
{
    for (; *strings; strings++)
        nxio_write(s, reinterpret_cast<const uint8_t *>(*strings), (int)strlen(*strings));
}

// Rewrites CR, LF and CR LF as the given ending, or LF when it is null. A last line without an
// ending gets one: "a\r\nb" becomes "a\nb\n". A negative size means buf is zero-terminated.
void krio_write_lines(NXIOContext *s, const uint8_t *buf, int size, const uint8_t *ending)
{
    const int ending_len = ending ? (int)strlen(reinterpret_cast<const char *>(ending)) : 1;
    if (!ending)
        ending = reinterpret_cast<const uint8_t *>("\n");
    if (size < 0)
        size = (int)strlen(reinterpret_cast<const char *>(buf));

    while (size > 0) {
        int len = 0;
        uint8_t last = 0;
        for (; len < size; len++) {
            last = buf[len];
            if (last == '\r' || last == '\n')
                break;
        }
        nxio_write(s, buf, len);
        nxio_write(s, ending, ending_len);
        if (len == size)
            break;
        buf += len + 1;
        size -= len + 1;
        // CR LF counts as one line end. The size test comes first so that buf[0] is not read after
        // a CR in the last byte.
        if (size && last == '\r' && buf[0] == '\n') {
            buf++;
            size--;
        }
    }
}

// Variable-length integers.

void krio_write_leb128(NXIOContext *s, unsigned int value)
{
    // One byte per seven bits, and at least one, since 0 is treated as one bit wide. 300 needs
    // nine bits: log2 is 8, len is 2, and the bytes are AC 02.
    const int log2 = value ? std::bit_width(value) - 1 : 0;
    const int len = (log2 + 7) / 7;
    for (int i = 0; i < len; i++) {
        int byte = (value >> (7 * i)) & 0x7f;
        if (i < len - 1)
            byte |= 0x80;
        nxio_w8(s, byte);
    }
}

unsigned int krio_read_leb128(NXIOContext *s)
{
    unsigned int value = 0;
    int i = 0;
    int more;
    do {
        const int byte = nxio_r8(s);
        more = byte & 0x80;
        // Five groups of seven bits cover 32 bits, and a further shift would be undefined. Later
        // bytes are consumed but add nothing, up to eight in all.
        if (i <= 4)
            value |= (unsigned)(byte & 0x7f) << (i * 7);
        if (++i == 8)
            break;
    } while (more);
    return value;
}

// Here the most significant group comes first, unlike LEB128: 81 00 gives 1, then 1 << 7 = 128.
uint64_t krio_read_varlen(NXIOContext *s)
{
    uint64_t value = 0;
    int byte;
    do {
        byte = nxio_r8(s);
        value = (value << 7) + (byte & 127);
    } while (byte & 128);
    return value;
}

// Packets.

namespace {

// Packet flag: the payload is shorter than the container said.
constexpr int PKT_FLAG_CORRUPT = 2;
// Reads above this many bytes are bounded by the known resource size (and
// by SANE_CHUNK_SIZE when the size is unknown), so that a corrupt size field
// cannot force a huge allocation.
constexpr int SANE_CHUNK_SIZE = 50000000;

// Appends up to size bytes, growing the packet piece by piece so that memory for the next piece is
// taken only after the last one arrived in full. Returns the bytes added, or the last result when
// none were.
int append_packet_chunked(NXIOContext *s, NXPacket *pkt, int size)
{
    const int orig_size = pkt->size;
    int ret;
    do {
        const int prev_size = pkt->size;
        int read_size = size;
        if (read_size > SANE_CHUNK_SIZE / 10) {
            read_size = krio_limit(s, read_size);
            if (s->maxsize < 0)
                read_size = NXMIN(read_size, SANE_CHUNK_SIZE);
        }
        ret = nx_packet_grow(pkt, read_size);
        if (ret < 0)
            break;
        ret = nxio_read(s, pkt->data + prev_size, read_size);
        if (ret != read_size) {
            // The packet was grown for the whole piece, so it is cut back to what arrived; a
            // negative result counts as nothing.
            nx_packet_shrink(pkt, prev_size + NXMAX(ret, 0));
            break;
        }
        size -= read_size;
    } while (size > 0);
    // A read cut short by an exit request is no damage in the file: the
    // part read is dropped and the request passed on.
    if (size > 0 && s->error == NXERROR_EXIT) {
        nx_packet_shrink(pkt, orig_size);
        if (!pkt->size)
            nx_packet_clear(pkt);
        return NXERROR_EXIT;
    }
    if (size > 0)
        pkt->flags |= PKT_FLAG_CORRUPT;
    if (!pkt->size)
        nx_packet_clear(pkt);
    // Data gained before an error hides the error code; only the corrupt flag then tells that the
    // payload is short.
    return pkt->size > orig_size ? pkt->size - orig_size : ret;
}

}  // namespace

int nx_get_packet(NXIOContext *s, NXPacket *pkt, int size)
{
    // Release whatever the packet held, so that reuse does not leak it.
    nx_packet_clear(pkt);
    // Taken before the read, so that it marks where the payload starts.
    pkt->pos = nxio_tell(s);
    return append_packet_chunked(s, pkt, size);
}

int nx_append_packet(NXIOContext *s, NXPacket *pkt, int size)
{
    // An empty packet has no position yet, so it goes through the path that sets one.
    if (!pkt->size)
        return nx_get_packet(s, pkt, size);
    return append_packet_chunked(s, pkt, size);
}
