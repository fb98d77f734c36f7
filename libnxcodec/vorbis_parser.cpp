// Vorbis parser: packet durations from the mode number in each packet's
// first byte.
#include "libnxcodec/vorbis_parser.h"

#include <cstring>

#include "libnxcodec/defs.h"
#include "libnxcodec/get_bits.h"
#include "libnxcodec/xiph.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/version.h"

namespace {

// Computes how many samples a Vorbis packet yields without decoding it. Creating a context splits
// the extradata into its headers, takes the two block sizes from the first and the mode table from
// the third, and marks the context valid only when both parse. The duration call then looks at a
// packet's first byte alone, turns its mode into a block size and combines that with the preceding
// one. That preceding size is kept in the context, so packets must be passed in stream order, with
// a reset where the order breaks.
const NXClass vorbis_parser_class = {
    .class_name = "Vorbis parser",
    .item_name = nx_default_item_name,
    .version = LIBNXUTIL_VERSION_INT,
};

int parse_id_header(NXVorbisParseContext *s, const uint8_t *buf, int buf_size)
{
    // Vorbis I identification header.
    if (buf_size < 30) {
        nx_log(s, NX_LOG_ERROR, "Id header is too short\n");
        return NXERROR_INVALIDDATA;
    }
    if (buf[0] != 1) {
        nx_log(s, NX_LOG_ERROR, "Wrong packet type in Id header\n");
        return NXERROR_INVALIDDATA;
    }
    if (memcmp(&buf[1], "vorbis", 6)) {
        nx_log(s, NX_LOG_ERROR, "Invalid packet signature in Id header\n");
        return NXERROR_INVALIDDATA;
    }
    if (!(buf[29] & 0x1)) {
        nx_log(s, NX_LOG_ERROR, "Invalid framing bit in Id header\n");
        return NXERROR_INVALIDDATA;
    }
    // Each nibble is a power-of-two exponent: 0xB8 gives 1 << 8 = 256 for short blocks and 1 << 11
    // = 2048 for long ones.
    s->blocksize[0] = 1 << (buf[28] & 0xF);
    s->blocksize[1] = 1 << (buf[28] >> 4);
    return 0;
}

int parse_setup_header(NXVorbisParseContext *s, const uint8_t *buf, int buf_size)
{
    if (buf_size < 7) {
        nx_log(s, NX_LOG_ERROR, "Setup header is too short\n");
        return NXERROR_INVALIDDATA;
    }
    if (buf[0] != 5) {
        nx_log(s, NX_LOG_ERROR, "Wrong packet type in Setup header\n");
        return NXERROR_INVALIDDATA;
    }
    if (memcmp(&buf[1], "vorbis", 6)) {
        nx_log(s, NX_LOG_ERROR, "Invalid packet signature in Setup header\n");
        return NXERROR_INVALIDDATA;
    }

    // The mode table is the last thing in the header, so read the header
    // backwards: reverse the bytes, then read most significant bit first.
    auto *rev_buf = static_cast<uint8_t *>(
        nx_mallocz(static_cast<size_t>(buf_size) + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!rev_buf) {
        nx_log(s, NX_LOG_ERROR, "Out of memory\n");
        return NXERROR(ENOMEM);
    }
    // Releases the reversed copy on every return below, including the error paths.
    struct Free {
        uint8_t *p;
        ~Free() { nx_free(p); }
    } guard{rev_buf};
    // Vorbis packs bits starting from the least significant, so reversed bytes read from the top
    // bit yield the stream exactly backwards, and multi-bit fields still come out with their
    // normal value.
    for (int i = 0; i < buf_size; i++)
        rev_buf[i] = buf[buf_size - i - 1];

    KRBitReader gb;
    kr_br_init8(&gb, rev_buf, buf_size);

    // The framing bit: the first set bit from the end.
    int got_framing_bit = 0;
    // 97 bits is one 41-bit mode entry plus the 56 bits of packet type and signature, so a framing
    // bit found here leaves room for at least one mode. The stored position lies just past that
    // bit and is therefore never 0, which can stand for "not found".
    while (kr_br_left(&gb) > 97) {
        if (kr_br_read1(&gb)) {
            got_framing_bit = kr_br_count(&gb);
            break;
        }
    }
    if (!got_framing_bit) {
        nx_log(s, NX_LOG_ERROR, "Invalid Setup header\n");
        return NXERROR_INVALIDDATA;
    }

    // Read mode entries backwards as long as they look valid; the count is
    // plausible where the 6 bits before an entry give count - 1.
    int mode_count = 0;
    int last_mode_count = 0;
    // Backwards, an entry is an 8-bit mapping number, two 16-bit types that must be zero, and the
    // block flag. The limit leaves 56 bits after an entry, enough for the 6-bit peek.
    while (kr_br_left(&gb) >= 97) {
        if (kr_br_read(&gb, 8) > 63 || kr_br_read(&gb, 16) || kr_br_read(&gb, 16))
            break;
        kr_br_skip(&gb, 1);
        mode_count++;
        if (mode_count > 64)
            break;
        // With two modes, the 6 bits before the second entry read hold 1, and 1 + 1 matches.
        // Scanning goes on after a match, so the largest matching count wins.
        const int bits = static_cast<int>(kr_br_peek(&gb, 6));
        if (bits + 1 == mode_count)
            last_mode_count = mode_count;
    }
    if (!last_mode_count) {
        nx_log(s, NX_LOG_ERROR, "Invalid Setup header\n");
        return NXERROR_INVALIDDATA;
    }
    // Rarely seen in practice, and easily a false positive.
    if (last_mode_count > 2)
        nxpriv_request_sample(
            s, "%d modes (either a false positive or a sample from an unknown encoder)",
            last_mode_count);
    // The first byte of a packet holds at most 6 mode bits.
    if (last_mode_count > 63) {
        nx_log(s, NX_LOG_ERROR, "Unsupported mode count: %d\n", last_mode_count);
        return NXERROR_INVALIDDATA;
    }
    s->mode_count = mode_count = last_mode_count;
    const int log2 = mode_count > 1 ? 31 - __builtin_clz(static_cast<unsigned>(mode_count - 1)) : 0;
    // Bit 0 is the packet type and the mode number starts at bit 1. Five modes give log2 = 2, a
    // mode mask of 7 << 1 = 14 and a previous-window mask of 16, the bit just above.
    s->mode_mask = ((1 << (log2 + 1)) - 1) << 1;
    s->prev_mask = (s->mode_mask | 0x1) + 1;

    // A second pass is needed because entries arrive last mode first, and their indices are
    // unknown until the count is settled.
    kr_br_init8(&gb, rev_buf, buf_size);
    kr_br_skip_long(&gb, got_framing_bit);
    for (int i = mode_count - 1; i >= 0; i--) {
        kr_br_skip_long(&gb, 40);
        s->mode_blocksize[i] = static_cast<int>(kr_br_read1(&gb));
    }
    return 0;
}

int parse_extradata(NXVorbisParseContext *s, const uint8_t *buf, int buf_size)
{
    const uint8_t *header_start[3];
    int header_len[3];
    s->class_record = &vorbis_parser_class;
    s->extradata_parsed = 1;

    if (kr_xiph_split_headers(buf, buf_size, 30, header_start, header_len) < 0) {
        nx_log(s, NX_LOG_ERROR, "Extradata corrupt.\n");
        return NXERROR_INVALIDDATA;
    }
    int ret = parse_id_header(s, header_start[0], header_len[0]);
    if (ret < 0)
        return ret;
    ret = parse_setup_header(s, header_start[2], header_len[2]);
    if (ret < 0)
        return ret;

    s->valid_extradata = 1;
    s->previous_blocksize = s->blocksize[s->mode_blocksize[0]];
    return 0;
}

} // namespace

// Returns null both when memory runs out and when the headers are rejected; otherwise the caller
// owns the context and releases it with nx_vorbis_parser_free.
NXVorbisParseContext *nx_vorbis_parser_init(const uint8_t *extradata, int extradata_size)
{
    auto *s = static_cast<NXVorbisParseContext *>(nx_mallocz(sizeof(NXVorbisParseContext)));
    if (!s)
        return nullptr;
    if (parse_extradata(s, extradata, extradata_size) < 0) {
        nx_vorbis_parser_free(&s);
        return nullptr;
    }
    return s;
}

void nx_vorbis_parser_free(NXVorbisParseContext **s)
{
    nx_freep(s);
}

// Header bits are ORed into *flags, so the caller must clear it beforehand. Returns before the end
// leave the stored block size untouched.
int nx_vorbis_packet_duration(NXVorbisParseContext *s, const uint8_t *buf, int buf_size,
                              int *flags)
{
    if (!s->valid_extradata || buf_size <= 0)
        return 0;

    if (buf[0] & 1) {
        // A header packet.
        if (!flags) {
            nx_log(s, NX_LOG_ERROR, "Invalid packet\n");
            return NXERROR_INVALIDDATA;
        }
        if (buf[0] == 1)
            *flags |= NX_VORBIS_FLAG_HEADER;
        else if (buf[0] == 3)
            *flags |= NX_VORBIS_FLAG_COMMENT;
        else if (buf[0] == 5)
            *flags |= NX_VORBIS_FLAG_SETUP;
        else
            nx_log(s, NX_LOG_VERBOSE, "Ignoring packet with unknown type %u\n",
                   static_cast<unsigned>(buf[0]));
        return 0;
    }

    const int mode = s->mode_count == 1 ? 0 : (buf[0] & s->mode_mask) >> 1;
    // The mask can exceed the table: five modes use three bits, so values 5 to 7 are refused here
    // before they index mode_blocksize.
    if (mode >= s->mode_count) {
        nx_log(s, NX_LOG_ERROR, "Invalid mode in packet\n");
        return NXERROR_INVALIDDATA;
    }
    int previous_blocksize = s->previous_blocksize;
    if (s->mode_blocksize[mode]) {
        // A long window's shape depends on the previous window.
        const int flag = !!(buf[0] & s->prev_mask);
        previous_blocksize = s->blocksize[flag];
    }
    const int current_blocksize = s->blocksize[s->mode_blocksize[mode]];
    s->previous_blocksize = current_blocksize;
    // Adjacent windows overlap, so a packet completes a quarter of each size: 256 followed by 2048
    // gives 2304 >> 2 = 576 samples.
    return (previous_blocksize + current_blocksize) >> 2;
}

int nx_vorbis_packet_duration_simple(NXVorbisParseContext *s, const uint8_t *buf, int buf_size)
{
    return nx_vorbis_packet_duration(s, buf, buf_size, nullptr);
}

// Makes the next short packet count as following a short block; a long packet carries its
// predecessor's size in its own flag bit.
void nx_vorbis_parser_reset(NXVorbisParseContext *s)
{
    if (s->valid_extradata)
        s->previous_blocksize = s->blocksize[0];
}
