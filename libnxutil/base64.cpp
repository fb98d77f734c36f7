// Base64 after RFC 4648 section 4.
#include "libnxutil/base64.h"

#include <cstddef>

#include "libnxutil/error.h"

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding classes: 0..63 alphabet values, then the two kinds of stop.
constexpr uint8_t kEnd = 0x40;     // terminator or '=' padding
// Both stop classes are 64 or more, so one comparison separates them from alphabet values.
constexpr uint8_t kInvalid = 0x80; // anything else

struct DecodeTable {
    uint8_t cls[256];
};

constexpr DecodeTable make_decode_table()
{
    DecodeTable t{};
    for (auto &c : t.cls)
        c = kInvalid;
    for (int i = 0; i < 64; i++)
        t.cls[(unsigned char)kAlphabet[i]] = (uint8_t)i;
    t.cls[0] = kEnd;
    t.cls[(unsigned char)'='] = kEnd;
    return t;
}

constexpr DecodeTable kDecode = make_decode_table();

} // namespace

char *nx_base64_encode(char *out, int out_size, const uint8_t *in, int in_size)
{
    if (in_size < 0 || in_size >= 1073741823 ||
        (int64_t)out_size < NX_BASE64_SIZE((int64_t)in_size))
        return nullptr;

    char *dst = out;
    int i = 0;
    for (; in_size - i >= 3; i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indices from the top: 4D 61 6E gives
        // "TWFu".
        uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
        *dst++ = kAlphabet[v >> 18];
        *dst++ = kAlphabet[(v >> 12) & 63];
        *dst++ = kAlphabet[(v >> 6) & 63];
        *dst++ = kAlphabet[v & 63];
    }
    int rest = in_size - i;
    // The missing bytes count as zero bits: a lone 4D gives indices 19 and 16, hence "TQ==".
    if (rest) {
        uint32_t v = (uint32_t)in[i] << 16;
        if (rest == 2)
            v |= (uint32_t)in[i + 1] << 8;
        *dst++ = kAlphabet[v >> 18];
        *dst++ = kAlphabet[(v >> 12) & 63];
        *dst++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *dst++ = '=';
    }
    *dst = 0;
    return out;
}

int nx_base64_decode(uint8_t *out, const char *in, int out_size)
{
    const unsigned char *src = reinterpret_cast<const unsigned char *>(in);
    // A null out leaves no room, so nothing is stored while the whole text is still checked.
    size_t room = out && out_size > 0 ? (size_t)out_size : 0;
    size_t stored = 0;

    for (;;) {
        uint32_t v = 0;
        int n = 0;
        // Stopping at the first non-alphabet character keeps the loop from reading beyond the
        // terminator.
        for (; n < 4; n++) {
            uint8_t c = kDecode.cls[src[n]];
            if (c >= 64)
                break;
            v = v << 6 | c;
        }
        // A full group gives three bytes; a group cut short after two or
        // three characters gives the one or two bytes its leading bits hold.
        int bytes = n == 4 ? 3 : n == 3 ? 2 : n == 2 ? 1 : 0;
        // Moves a short group to where a full one would sit, so the same shifts extract its bytes.
        // "TQ" gives 0x4D0, shifted by 12 to 0x4D0000, whose top byte is 4D.
        if (n < 4)
            v <<= 6 * (4 - n);
        // When out is full, further bytes are dropped but scanning continues, so a later invalid
        // character still fails the call.
        for (int k = 0; k < bytes && stored < room; k++)
            out[stored++] = (uint8_t)(v >> (16 - 8 * k));
        // Bytes stored before an invalid character stay in out. Nothing after the first '=' is
        // examined.
        if (n < 4)
            return kDecode.cls[src[n]] == kEnd ? (int)stored : NXERROR_INVALIDDATA;
        src += 4;
    }
}
