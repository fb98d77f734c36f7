#include "libnxutil/lzo.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "libnxutil/mem.h"

namespace {

struct LzoDecoder {
    const uint8_t *in;
    const uint8_t *in_end;
    uint8_t *out;
    uint8_t *out_end;
    uint8_t *out_start;
    int error;
};

// The next input byte; past the end it sets the flag and reads as 1, so a
// length extension cut by the end counts as a single byte of value 1.
int get_byte(LzoDecoder *c)
{
    if (c->in < c->in_end)
        return *c->in++;
    c->error |= NX_LZO_INPUT_EXHAUSTED;
    return 1;
}

// The length field x & mask, or when it is 0, mask plus the extension: each
// zero byte adds 255 and the first non-zero byte ends it.
int get_len(LzoDecoder *c, int x, int mask)
{
    int cnt = x & mask;
    if (!cnt) {
        while (!(x = get_byte(c))) {
            if (cnt >= INT_MAX - 1000) {
                c->error |= NX_LZO_MALFORMED;
                break;
            }
            cnt += 255;
        }
        cnt += mask + x;
    }
    return cnt;
}

// Copies cnt literal bytes, cut to the input left and then to the output
// space left.
void copy_literals(LzoDecoder *c, int cnt)
{
    if (cnt > c->in_end - c->in) {
        cnt = (int)(c->in_end - c->in);
        c->error |= NX_LZO_INPUT_EXHAUSTED;
    }
    if (cnt > c->out_end - c->out) {
        cnt = (int)(c->out_end - c->out);
        c->error |= NX_LZO_OUTPUT_EXHAUSTED;
    }
    if (cnt > 0)
        memcpy(c->out, c->in, cnt);
    c->in += cnt;
    c->out += cnt;
}

// Copies cnt bytes from back bytes before the output position, forward one
// after another so that a short distance repeats the last bytes.
void copy_match(LzoDecoder *c, int back, int cnt)
{
    if (c->out - c->out_start < back) {
        c->error |= NX_LZO_BAD_BACKREF;
        return;
    }
    if (cnt > c->out_end - c->out) {
        cnt = (int)(c->out_end - c->out);
        c->error |= NX_LZO_OUTPUT_EXHAUSTED;
    }
    nx_memcpy_backptr(c->out, back, cnt);
    c->out += cnt;
}

}  // namespace

int nx_lzo1x_decode(void *out, int *outlen, const void *in, int *inlen)
{
    if (*outlen <= 0 || *inlen <= 0) {
        int res = 0;
        if (*outlen <= 0)
            res |= NX_LZO_OUTPUT_EXHAUSTED;
        if (*inlen <= 0)
            res |= NX_LZO_INPUT_EXHAUSTED;
        return res;
    }
    LzoDecoder c;
    c.in = static_cast<const uint8_t *>(in);
    c.in_end = c.in + *inlen;
    c.out = c.out_start = static_cast<uint8_t *>(out);
    c.out_end = c.out + *outlen;
    c.error = 0;

    int state = 0;  // trailing literals of the previous instruction
    int x = get_byte(&c);
    if (x > 17) {
        copy_literals(&c, x - 17);
        x = get_byte(&c);
        if (x < 16)
            c.error |= NX_LZO_MALFORMED;
    }
    while (!c.error) {
        int cnt, back;
        if (x > 15) {
            if (x > 63) {
                cnt = (x >> 5) - 1;
                back = (get_byte(&c) << 3) + ((x >> 2) & 7) + 1;
            } else if (x > 31) {
                cnt = get_len(&c, x, 31);
                x = get_byte(&c);
                back = (get_byte(&c) << 6) + (x >> 2) + 1;
            } else {
                cnt = get_len(&c, x, 7);
                back = (1 << 14) + ((x & 8) << 11);
                x = get_byte(&c);
                back += (get_byte(&c) << 6) + (x >> 2);
                if (back == (1 << 14)) {
                    if (cnt != 1)
                        c.error |= NX_LZO_MALFORMED;
                    break;
                }
            }
        } else if (!state) {
            cnt = get_len(&c, x, 15);
            copy_literals(&c, cnt + 3);
            x = get_byte(&c);
            if (x > 15)
                continue;
            cnt = 1;
            back = (1 << 11) + (get_byte(&c) << 2) + (x >> 2) + 1;
        } else {
            cnt = 0;
            back = (get_byte(&c) << 2) + (x >> 2) + 1;
        }
        copy_match(&c, back, cnt + 2);
        state = cnt = x & 3;
        copy_literals(&c, cnt);
        x = get_byte(&c);
    }
    *inlen = (int)(c.in_end - c.in);
    *outlen = (int)(c.out_end - c.out);
    return c.error;
}
