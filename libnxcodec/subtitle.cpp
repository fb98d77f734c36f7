// Subtitle decoding and encoding calls: character-set conversion of the
// packet text, timestamps, the subtitle format and a UTF-8 check of the
// decoded text; freeing subtitles and the rectangle class.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include <iconv.h>

#include "libnxcodec/internal.h"
#include "libnxcodec/subtitle.h"
#include "libnxutil/error.h"
#include "libnxutil/log.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "libnxutil/version.h"

namespace {

#define ROFF(x) static_cast<int>(offsetof(NXSubtitleRect, x))

// Each entry reaches its field through a byte offset into NXSubtitleRect. "flags" and "forced"
// both write the single flags field, and the entry with the null name ends the table.
const NXOption subtitle_rect_options[] = {
    {"x", "", ROFF(x), NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, 0, nullptr},
    {"y", "", ROFF(y), NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, 0, nullptr},
    {"w", "", ROFF(w), NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, 0, nullptr},
    {"h", "", ROFF(h), NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, 0, nullptr},
    {"type", "", ROFF(type), NX_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, 0, nullptr},
    {"flags", "", ROFF(flags), NX_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 1, 0, "flags"},
    {"forced", "", ROFF(flags), NX_OPT_TYPE_FLAGS, {.i64 = 0}, 0, 1, 0, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef ROFF

const NXClass subtitle_rect_class = {
    .class_name = "NXSubtitleRect",
    .item_name = nx_default_item_name,
    .option = subtitle_rect_options,
    .version = LIBNXUTIL_VERSION_INT,
};

// Largest packet whose fourfold recoded size and padding fit an int.
constexpr int kMaxRecodeSize = INT_MAX / 4 - NX_INPUT_BUFFER_PADDING_SIZE;

// Converts the packet text from ctx->sub_charenc to UTF-8 in a new payload of out and copies the
// packet properties; in is only read. A UTF-8 character takes at most four bytes, so a 100-byte
// packet gets 400 bytes of room.
int recode_subtitle(NXCodecContext *ctx, NXPacket *out, const NXPacket *in)
{
    if (in->size >= kMaxRecodeSize) {
        nx_log(ctx, NX_LOG_ERROR, "Subtitles packet is too big for recoding\n");
        return NXERROR(ERANGE);
    }
    iconv_t cd = iconv_open("UTF-8", ctx->sub_charenc);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return errno ? NXERROR(errno) : -1;

    int ret = nx_packet_new_payload(out, in->size * 4);
    if (ret >= 0)
        ret = nx_packet_copy_props(out, in);
    if (ret >= 0) {
        char *inb = reinterpret_cast<char *>(in->data);
        size_t inl = static_cast<size_t>(in->size);
        char *outb = reinterpret_cast<char *>(out->data);
        size_t outl = static_cast<size_t>(out->size);
        // Cleared so that a failure detected without an iconv error, such as an empty result,
        // returns -1 and not a stale error code.
        errno = 0;
        // The second call, with null input, writes out whatever shift state iconv still holds.
        // outl counts the free bytes left, so outl equal to out->size means nothing was produced,
        // and a non-zero inl means input was left over; both count as failures.
        if (iconv(cd, &inb, &inl, &outb, &outl) == static_cast<size_t>(-1) ||
            iconv(cd, nullptr, nullptr, &outb, &outl) == static_cast<size_t>(-1) ||
            outl >= static_cast<size_t>(out->size) || inl != 0) {
            ret = errno ? NXERROR(errno) : -1;
            nx_log(ctx, NX_LOG_ERROR, "Unable to recode subtitle event \"%.*s\" from %s to UTF-8\n",
                   in->size, reinterpret_cast<const char *>(in->data), ctx->sub_charenc);
            nx_packet_clear(out);
        } else {
            // Cuts the size to the bytes written and zeroes the rest: 100 input bytes that become
            // 120 leave outl at 280, so the size drops from 400 to 120 and 280 bytes are cleared.
            out->size -= static_cast<int>(outl);
            memset(out->data + out->size, 0, outl);
        }
    }
    iconv_close(cd);
    return ret;
}

// Decodes a zero-terminated string one character at a time and stops at the first malformed one.
// An empty string passes.
bool utf8_check(const uint8_t *str)
{
    for (const uint8_t *b = str; *b;) {
        uint32_t code = *b++;
        if ((code & 0xC0) == 0x80 || code >= 0xFE)
            return false;
        int n = 1;
        // The leading one bits of the first byte give the sequence length n. For E2 82 AC n is 3,
        // the mask leaves 2, and the two continuation bytes bring the code to 0x20AC.
        if (code & 0x80) {
            while (code & (0x80 >> n))
                n++;
            code &= 0x7F >> n;
            for (int k = 1; k < n; k++) {
                // The terminating zero is not a continuation byte, so a sequence cut off by the
                // end of the string fails here before anything past it is read.
                if ((*b & 0xC0) != 0x80)
                    return false;
                code = (code << 6) | (*b++ & 0x3F);
            }
            // Rejects overlong forms: two bytes must encode at least 0x80, three at least 0x800
            // and four at least 0x10000. C0 80, which decodes to 0, fails here.
            if ((n == 2 && code < 0x80) || (n >= 3 && code < (1u << (5 * n - 4))))
                return false;
        }
        if (code >= 0x110000 || code == 0xFFFE || (code >= 0xD800 && code <= 0xDFFF))
            return false;
    }
    return true;
}

} // namespace

const NXClass *nx_subtitle_rect_class(void)
{
    return &subtitle_rect_class;
}

void nx_subtitle_free(NXSubtitle *sub)
{
    for (unsigned i = 0; i < sub->num_rects && sub->rects; i++) {
        NXSubtitleRect *rect = sub->rects[i];
        if (!rect)
            continue;
        for (uint8_t *&plane : rect->data)
            nx_freep(&plane);
        nx_freep(&rect->text);
        nx_freep(&rect->ass);
        nx_freep(&sub->rects[i]);
    }
    nx_freep(&sub->rects);
    memset(sub, 0, sizeof(*sub));
}

int nx_codec_decode_subtitle(NXCodecContext *ctx, NXSubtitle *sub, int *got,
                             const NXPacket *pkt)
{
    if (!pkt || (!pkt->data && pkt->size)) {
        nx_log(ctx, NX_LOG_ERROR, "invalid packet: NULL data, size != 0\n");
        return NXERROR(EINVAL);
    }
    if (!ctx->codec)
        return NXERROR(EINVAL);
    if (ctx->codec->cb_type != KR_CODEC_CB_TYPE_DECODE_SUB) {
        nx_log(ctx, NX_LOG_ERROR, "Codec not subtitle decoder\n");
        return NXERROR(EINVAL);
    }
    if (!ctx->internal)
        return NXERROR(EINVAL);

    *got = 0;
    // From here on the subtitle is in a defined state, so the returns below leave the caller with
    // either an empty or a filled one. The checks above return without touching it.
    memset(sub, 0, sizeof(*sub));
    sub->pts = NX_NOPTS_VALUE;

    // An empty packet asks for delayed output, which only a codec with the delay capability can
    // have.
    if (!(ctx->codec->p.capabilities & NX_CODEC_CAP_DELAY) && !pkt->size)
        return 0;

    NXPacket *converted = ctx->internal->buffer_pkt;
    const NXPacket *use = pkt;
    if (ctx->sub_charenc_mode == NX_SUB_CHARENC_MODE_PRE_DECODER && ctx->sub_charenc &&
        pkt->size) {
        const int ret = recode_subtitle(ctx, converted, pkt);
        if (ret < 0)
            return ret;
        use = converted;
    }

    if (ctx->pkt_timebase.num && pkt->pts != NX_NOPTS_VALUE)
        sub->pts = nx_rescale_q(pkt->pts, ctx->pkt_timebase, NXRational{1, 1000000});

    int ret = ctx->codec->cb.decode_sub(ctx, sub, got, use);
    // The scratch packet belongs to the codec internals and is reused, so its payload is dropped
    // as soon as the decoder is done with it, before the result is examined.
    if (use == converted)
        nx_packet_clear(converted);
    if (ret < 0) {
        *got = 0;
        nx_subtitle_free(sub);
        return ret;
    }

    // Fills in a missing end time from the packet duration, in milliseconds: a duration of 180000
    // in a 1/90000 time base gives 2000. An end time set by the decoder is kept.
    if (sub->num_rects && !sub->end_display_time && pkt->duration && ctx->pkt_timebase.num)
        sub->end_display_time = static_cast<uint32_t>(
            nx_rescale_q(pkt->duration, ctx->pkt_timebase, NXRational{1, 1000}));

    if (const NXCodecDescriptor *desc = ctx->codec_descriptor) {
        if (desc->props & NX_CODEC_PROP_BITMAP_SUB)
            sub->format = 0;
        else if (desc->props & NX_CODEC_PROP_TEXT_SUB)
            sub->format = 1;
    }

    // Only the ass text is checked. One bad rectangle discards the whole subtitle, so the caller
    // gets no partial result.
    if (ctx->sub_charenc_mode != NX_SUB_CHARENC_MODE_IGNORE) {
        for (unsigned i = 0; i < sub->num_rects; i++) {
            const NXSubtitleRect *rect = sub->rects[i];
            if (rect && rect->ass && !utf8_check(reinterpret_cast<const uint8_t *>(rect->ass))) {
                nx_log(ctx, NX_LOG_ERROR,
                       "Invalid UTF-8 in decoded subtitles text; maybe missing -sub_charenc "
                       "option\n");
                nx_subtitle_free(sub);
                *got = 0;
                return NXERROR_INVALIDDATA;
            }
        }
    }

    if (*got)
        ctx->frame_number++;
    return ret;
}

int nx_codec_encode_subtitle(NXCodecContext *ctx, uint8_t *buf, int buf_size,
                             const NXSubtitle *sub)
{
    if (sub->start_display_time) {
        nx_log(ctx, NX_LOG_ERROR, "start_display_time must be 0.\n");
        return -1;
    }
    if (!ctx->internal || !ctx->codec || ctx->codec->cb_type != KR_CODEC_CB_TYPE_ENCODE_SUB)
        return NXERROR(EINVAL);
    const int ret = ctx->codec->cb.encode_sub(ctx, buf, buf_size, sub);
    ctx->frame_number++;
    return ret;
}
