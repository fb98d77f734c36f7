// JPEG/JFIF picture header, ICC segments, slice ends with byte stuffing and
// restart markers, and the picture trailer.
#include <cstring>

#include "libnxcodec/internal.h"
#include "libnxcodec/mjpeg/mjpegenc.h"
#include "libnxcodec/mpegvideo/enc.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/version.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/log.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/rational.h"

namespace {

// The top bit of every byte of w that is 0xFF, and no other bit.
inline uint64_t ff_bytes(uint64_t w)
{
    // Finds zero bytes of the inverted word. Adding 0x7f to the low seven bits sets a byte's top
    // bit if any of them is set, and since the sum is at most 0xfe nothing carries into the next
    // byte.
    constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
    const uint64_t x = ~w;
    // Per byte: 0xFF inverts to 0x00, the OR gives 0x7f and the result is 0x80. 0xFE inverts to
    // 0x01, the sum is 0x80, the OR gives 0xff and the result is 0. 0x7F inverts to 0x80, which
    // the plain x term catches.
    return ~(((x & low7) + low7) | x | low7);
}

// Counts the 0xFF bytes in [p, end), eight at a time and then singly; an empty range gives 0.
size_t count_ff(const uint8_t *p, const uint8_t *end)
{
    size_t n = 0;
    while (end - p >= 8) {
        // Per-byte counters of one bit each, summed at most 255 words at a
        // time so no byte carries into the next.
        uint64_t lanes = 0;
        for (int i = 0; i < 255 && end - p >= 8; i++, p += 8) {
            uint64_t w;
            // Copying allows any alignment of p. Byte order does not matter for a count.
            std::memcpy(&w, p, 8);
            lanes += ff_bytes(w) >> 7;
        }
        constexpr uint64_t even = 0x00ff00ff00ff00ffull;
        // Adds neighbouring byte counters into four 16-bit ones of at most 510 each, so the
        // widening happens before anything can overflow.
        const uint64_t pairs = (lanes & even) + ((lanes >> 8) & even);
        // The multiplication gathers the sum of all four counters in the top 16 bits. It is at
        // most 4 * 510 = 2040, so it fits.
        n += (pairs * 0x0001000100010001ull) >> 48;
    }
    // Up to seven bytes are left over.
    for (; p < end; p++)
        n += *p == 0xff;
    return n;
}

// The largest payload of one segment: 65519 plus the 16 header bytes is 65535, the most that the
// 16-bit length field can say.
constexpr int kIccChunkSize = 65519;
// The chunk number and the chunk count are one byte each, which caps a profile at 255 * 65519 =
// 16707345 bytes.
constexpr int kIccMaxChunks = 255;
// Two length bytes, twelve of identifier, one for the chunk number and one for the count. The two
// marker bytes are not part of a segment's length.
constexpr int kIccHeaderSize = 16;

// Second bytes of the JPEG markers, each written after an 0xFF. Restart markers run from RST0 to
// RST0 + 7.
enum Marker : uint8_t {
    SOF0 = 0xc0,
    SOF3 = 0xc3,
    DHT = 0xc4,
    RST0 = 0xd0,
    SOI = 0xd8,
    EOI = 0xd9,
    SOS = 0xda,
    DQT = 0xdb,
    DRI = 0xdd,
    APP0 = 0xe0,
    APP2 = 0xe2,
    COM = 0xfe,
};

// The writer must be at a byte boundary. A marker's 0xFF must not get a zero after it, so markers
// are written outside the range that byte stuffing covers.
void put_marker(KRBitWriter *p, int code)
{
    kr_put_bits(p, 8, 0xff);
    kr_put_bits(p, 8, (unsigned)code);
}

// The plain YUV formats, whose samples count as limited range unless the context says full; the
// YUVJ formats are not among them.
bool is_limited_yuv_fmt(int fmt)
{
    return fmt == NX_PIX_FMT_YUV420P || fmt == NX_PIX_FMT_YUV422P || fmt == NX_PIX_FMT_YUV444P;
}

// Writes the optional segments that follow the start marker: pixel aspect ratio, colour profile,
// library name and range note. Each is left out when its data or condition is absent.
void put_jfif_and_com(NXCodecContext *avctx, KRBitWriter *p, const NXFrame *frame)
{
    // An unknown ratio, with zero or a negative number on either side, writes no JFIF segment.
    if (avctx->sample_aspect_ratio.num > 0 && avctx->sample_aspect_ratio.den > 0) {
        int num = avctx->sample_aspect_ratio.num, den = avctx->sample_aspect_ratio.den;
        // The two fields hold 16 bits each. A ratio such as 131072:65536 is reduced to 2:1 without
        // loss; one that cannot be expressed within 65535 is approximated with a warning.
        if (num > 65535 || den > 65535) {
            if (!nx_reduce(&num, &den, avctx->sample_aspect_ratio.num,
                           avctx->sample_aspect_ratio.den, 65535))
                nx_log(avctx, NX_LOG_WARNING, "Cannot store exact aspect ratio %d:%d\n",
                       avctx->sample_aspect_ratio.num, avctx->sample_aspect_ratio.den);
        }
        put_marker(p, APP0);
        // Length 16: two for itself, five for the name with its zero, two for the version, one for
        // the unit, four for the densities and two for the thumbnail size.
        kr_put_bits(p, 16, 16);
        kr_put_string(p, "JFIF", 1);
        kr_put_bits(p, 16, 0x0102);
        // Unit 0 says that the two densities give a ratio and not dots per inch or centimetre.
        kr_put_bits(p, 8, 0);
        kr_put_bits(p, 16, (unsigned)num);
        kr_put_bits(p, 16, (unsigned)den);
        kr_put_bits(p, 8, 0);
        kr_put_bits(p, 8, 0);
    }

    const NXFrameSideData *sd =
        frame ? nx_frame_get_side_data(frame, NX_FRAME_DATA_ICC_PROFILE) : nullptr;
    if (sd && sd->size) {
        size_t remaining = sd->size;
        const uint8_t *src = sd->data;
        // Sizing has already refused larger profiles.
        nx_assert0(remaining <= (size_t)kIccMaxChunks * kIccChunkSize);
        // Rounds up: a profile of 70000 bytes takes two chunks, of 65519 and 4481 bytes.
        const int nb_chunks = (int)((remaining + kIccChunkSize - 1) / kIccChunkSize);
        // The chunks are stored directly through buf_ptr, so pending bits have to reach the buffer
        // first.
        kr_put_bits_flush(p);
        for (int i = 0; i < nb_chunks; i++) {
            const int size = (int)std::min<size_t>(remaining, kIccChunkSize);
            // 18 bytes go around each chunk: the marker's two and the 16 of the header.
            if (kr_put_bytes_left(p) < size + 18)
                break;
            uint8_t *d = p->buf_ptr;
            d[0] = 0xff;
            d[1] = APP2;
            // Big-endian, as in all JPEG segments; a full chunk gives 0xFF 0xFF.
            d[2] = (uint8_t)((size + kIccHeaderSize) >> 8);
            d[3] = (uint8_t)(size + kIccHeaderSize);
            // The twelfth byte is the string's terminating zero, which belongs to the identifier.
            std::memcpy(d + 4, "ICC_PROFILE", 12);
            // Chunk numbers start at 1, so a reader can put the pieces in order and tell when it
            // has all of them.
            d[16] = (uint8_t)(i + 1);
            d[17] = (uint8_t)nb_chunks;
            std::memcpy(d + 18, src, (size_t)size);
            kr_put_bits_skip_bytes(p, size + 18);
            src += size;
            remaining -= (size_t)size;
        }
    }

    // Bit-exact output must not depend on the library's name and version string.
    if (!(avctx->flags & NX_CODEC_FLAG_BITEXACT)) {
        put_marker(p, COM);
        kr_put_bits(p, 16, 16);
        kr_put_string(p, LIBNXCODEC_IDENT, 1);
    }
    // Marks limited-range samples, which JPEG itself has no field for: plain YUV not tagged as
    // full range, or another format tagged as limited. Length 12 is two for itself, nine
    // characters and the zero.
    if ((is_limited_yuv_fmt(avctx->pix_fmt) && avctx->color_range != NXCOL_RANGE_JPEG) ||
        (!is_limited_yuv_fmt(avctx->pix_fmt) && avctx->color_range == NXCOL_RANGE_MPEG)) {
        put_marker(p, COM);
        kr_put_bits(p, 16, 12);
        kr_put_string(p, "CS=ITU601", 1);
    }
}

// Writes one or both quantiser matrices into a single segment. Entries leave in scan order: scan
// maps a scan position to a place in the block, which undoes the permutation that the matrices are
// stored in.
void put_dqt(KRBitWriter *p, KRMJpegContext *m, const uint8_t *scan, const uint16_t *luma,
             const uint16_t *chroma, bool two)
{
    put_marker(p, DQT);
    // Each table takes 65 bytes, one for precision and id and 64 for entries, so the length is 67
    // or 132.
    kr_put_bits(p, 16, two ? 2 + 2 * 65 : 2 + 65);
    // Precision 0 means one byte per entry, so matrix values have to fit 8 bits; the second nibble
    // is the table id.
    kr_put_bits(p, 4, 0);
    kr_put_bits(p, 4, 0);
    for (int i = 0; i < 64; i++)
        kr_put_bits(p, 8, luma[scan[i]]);
    if (two) {
        kr_put_bits(p, 4, 0);
        kr_put_bits(p, 4, 1);
        for (int i = 0; i < 64; i++)
            kr_put_bits(p, 8, chroma[scan[i]]);
    }
    (void)m;
}

} // namespace

// Fills the sampling factors per component. Readers use their ratio to the largest factor, so
// equal factors mean no subsampling.
void kr_mjpeg_init_hvsample(NXCodecContext *avctx, int hsample[4], int vsample[4])
{
    if (avctx->pix_fmt == NX_PIX_FMT_YUV444P || avctx->pix_fmt == NX_PIX_FMT_YUVJ444P) {
        // With 1x2 for each component the coded unit is 8 wide and 16 high, so one 16x16
        // macroblock holds two units. The restart interval in the header relies on this horizontal
        // factor.
        hsample[0] = hsample[1] = hsample[2] = hsample[3] = 1;
        vsample[0] = vsample[1] = vsample[2] = vsample[3] = 2;
        return;
    }
    const NXPixFmtDescriptor *desc = nx_pix_fmt_desc_get(avctx->pix_fmt);
    // A format without a descriptor is treated as 4:2:0. There both shifts are 1 and chroma gets
    // 1x1 against luma's 2x2; for 4:2:2 the vertical shift is 0 and chroma gets 1x2.
    const int xs = desc ? desc->log2_chroma_w : 1, ys = desc ? desc->log2_chroma_h : 1;
    vsample[0] = 2;
    vsample[1] = vsample[2] = vsample[3] = 2 >> ys;
    hsample[0] = 2;
    hsample[1] = hsample[2] = hsample[3] = 2 >> xs;
}

// Writes one table of a DHT segment, class 0 for DC and 1 for AC, and returns the bytes it took so
// the caller can total the segment length.
int kr_mjpeg_put_huffman_table(KRBitWriter *p, int table_class, int table_id, const uint8_t *bits,
                               const uint8_t *value_table)
{
    kr_put_bits(p, 4, (unsigned)table_class);
    kr_put_bits(p, 4, (unsigned)table_id);
    int n = 0;
    // The 16 counts start at index 1, and their sum is the number of symbols that follow.
    for (int i = 1; i <= 16; i++) {
        n += bits[i];
        kr_put_bits(p, 8, bits[i]);
    }
    for (int i = 0; i < n; i++)
        kr_put_bits(p, 8, value_table[i]);
    // One byte for class and id and 16 for the counts: 29 for a standard DC table of 12 symbols,
    // 179 for a standard AC one of 162.
    return n + 17;
}

// Writes everything from the start marker up to the scan header, so coded data must come next.
// With optimal tables they must already be built. A null m selects the form without quantiser
// matrices, with the standard Huffman tables.
void kr_mjpeg_encode_picture_header(NXCodecContext *avctx, KRBitWriter *pb, const NXFrame *frame,
                                    KRMJpegContext *m, const uint8_t intra_matrix_permutation[64],
                                    int pred, const uint16_t luma_intra_matrix[64],
                                    const uint16_t chroma_intra_matrix[64], int use_slices)
{
    const bool chroma_differs =
        std::memcmp(luma_intra_matrix, chroma_intra_matrix, 64 * sizeof(uint16_t)) != 0;
    int hsample[4], vsample[4];
    kr_mjpeg_init_hvsample(avctx, hsample, vsample);

    put_marker(pb, SOI);
    put_jfif_and_com(avctx, pb, frame);
    if (m)
        put_dqt(pb, m, intra_matrix_permutation, luma_intra_matrix, chroma_intra_matrix,
                m->force_duplicated_matrix || chroma_differs);

    // Slices are coded independently, so a restart marker after each macroblock row lets a reader
    // reset its DC prediction where the encoder did.
    if (use_slices) {
        put_marker(pb, DRI);
        kr_put_bits(pb, 16, 4);
        // Coded units per row, rounded up: width 1920 gives 120 in 4:2:0, where a unit is 16 wide,
        // and 240 in 4:4:4, where it is 8 wide.
        kr_put_bits(pb, 16, (unsigned)((avctx->width - 1) / (8 * hsample[0]) + 1));
    }

    // DHT: length patched once the tables are written.
    put_marker(pb, DHT);
    // Flushing makes buf_ptr point at the length field about to be written.
    kr_put_bits_flush(pb);
    uint8_t *len_ptr = pb->buf_ptr;
    kr_put_bits(pb, 16, 0);
    // The length counts its own two bytes. The four standard tables then bring it to 2 + 2 * 29 +
    // 2 * 179 = 418.
    int size = 2;
    const bool optimal = m && m->huffman == KR_HUFFMAN_TABLE_OPTIMAL;
    if (optimal) {
        size += kr_mjpeg_put_huffman_table(pb, 0, 0, m->bits_dc_luminance, m->val_dc_luminance);
        size += kr_mjpeg_put_huffman_table(pb, 0, 1, m->bits_dc_chrominance,
                                           m->val_dc_chrominance);
        size += kr_mjpeg_put_huffman_table(pb, 1, 0, m->bits_ac_luminance, m->val_ac_luminance);
        size += kr_mjpeg_put_huffman_table(pb, 1, 1, m->bits_ac_chrominance,
                                           m->val_ac_chrominance);
    } else {
        size += kr_mjpeg_put_huffman_table(pb, 0, 0, kr_mjpeg_bits_dc_luminance, kr_mjpeg_val_dc);
        size += kr_mjpeg_put_huffman_table(pb, 0, 1, kr_mjpeg_bits_dc_chrominance,
                                           kr_mjpeg_val_dc);
        size += kr_mjpeg_put_huffman_table(pb, 1, 0, kr_mjpeg_bits_ac_luminance,
                                           kr_mjpeg_val_ac_luminance);
        size += kr_mjpeg_put_huffman_table(pb, 1, 1, kr_mjpeg_bits_ac_chrominance,
                                           kr_mjpeg_val_ac_chrominance);
    }
    // The placeholder must be in memory before it is patched, or a later flush could write the
    // zeros over the real length.
    kr_put_bits_flush(pb);
    if (len_ptr + 2 <= pb->buf_end) {
        len_ptr[0] = (uint8_t)(size >> 8);
        len_ptr[1] = (uint8_t)size;
    }

    const int components = 3;
    put_marker(pb, avctx->codec_id == NX_CODEC_ID_MJPEG ? SOF0 : SOF3);
    kr_put_bits(pb, 16, (unsigned)(8 + 3 * components));
    kr_put_bits(pb, 8, 8);
    kr_put_bits(pb, 16, (unsigned)avctx->height);
    kr_put_bits(pb, 16, (unsigned)avctx->width);
    kr_put_bits(pb, 8, (unsigned)components);
    // A forced second matrix that equals the first is written, but chroma still refers to table 0;
    // the result is the same.
    const int chroma_table = (m && chroma_differs) ? 1 : 0;
    for (int c = 0; c < components; c++) {
        kr_put_bits(pb, 8, (unsigned)(c + 1));
        kr_put_bits(pb, 4, (unsigned)hsample[c]);
        kr_put_bits(pb, 4, (unsigned)vsample[c]);
        kr_put_bits(pb, 8, c ? (unsigned)chroma_table : 0u);
    }

    put_marker(pb, SOS);
    kr_put_bits(pb, 16, (unsigned)(6 + 2 * components));
    kr_put_bits(pb, 8, (unsigned)components);
    for (int c = 0; c < components; c++) {
        kr_put_bits(pb, 8, (unsigned)(c + 1));
        // Without m chroma keeps AC table 0, while its DC table is 1 in either case.
        const unsigned t = c ? (m ? 1u : 0u) : 0u;
        kr_put_bits(pb, 4, c ? 1u : 0u);
        kr_put_bits(pb, 4, t);
    }
    // This field is the first coefficient of the scan in DCT modes, hence 0 there, and the
    // predictor choice in lossless mode.
    kr_put_bits(pb, 8, (unsigned)pred);
    // The last coefficient of the scan: all 64 in DCT mode, 0 in lossless mode.
    kr_put_bits(pb, 8, m ? 63 : 0);
    kr_put_bits(pb, 8, 0);
}

// Raises the packet size estimate by the room that the profile's segments need. It leaves the
// estimate untouched when there is no profile or on an error.
int kr_mjpeg_add_icc_profile_size(NXCodecContext *avctx, const NXFrame *frame, size_t *max_pkt_size)
{
    const NXFrameSideData *sd =
        frame ? nx_frame_get_side_data(frame, NX_FRAME_DATA_ICC_PROFILE) : nullptr;
    if (!sd || !sd->size)
        return 0;
    if (sd->size > (size_t)kIccMaxChunks * kIccChunkSize) {
        nx_log(avctx, NX_LOG_ERROR, "Cannot store %zu byte ICC profile: too large for JPEG\n",
               sd->size);
        return NXERROR_INVALIDDATA;
    }
    const size_t chunks = (sd->size + kIccChunkSize - 1) / kIccChunkSize;
    // Counts each chunk as full, 65537 bytes with its 18 of marker and header. For 70000 bytes
    // this reserves 131074 where 70036 are written, so the estimate errs upwards.
    const size_t add = chunks * (kIccChunkSize + 2 + 2 + 12 + 2);
    // Tested by subtraction, since the sum itself could wrap.
    if (*max_pkt_size > SIZE_MAX - add)
        return NXERROR_INVALIDDATA;
    *max_pkt_size += add;
    return 0;
}

// Called by the core at the start of a picture. In optimal mode it writes nothing, because the
// tables are unknown until all macroblocks are recorded; the slice end writes the header then.
int kr_mjpeg_header_hook(KRMPVMainEncContext *main)
{
    KRMPVEncContext *s = &main->s;
    KRMJpegContext *m = s->mjpeg_ctx;
    if (m->huffman == KR_HUFFMAN_TABLE_OPTIMAL)
        return 0;
    kr_mjpeg_encode_picture_header(s->c.avctx, &s->pb, s->c.cur_pic.ptr->f, m,
                                   s->c.intra_scantable.permutated, 0, s->c.intra_matrix,
                                   s->c.chroma_intra_matrix, s->c.slice_context_count > 1);
    // Byte stuffing starts here, past the header, whose markers must stay as they are.
    s->esc_pos = put_bits_count(&s->pb) >> 3;
    // The other slice contexts write no header, so their stuffing starts at their first byte.
    for (int i = 1; i < s->c.slice_context_count; i++)
        reinterpret_cast<KRMPVEncContext *>(s->c.thread_context[i])->esc_pos = 0;
    return 0;
}

// Ends a run of coded data: pads to a whole byte, then inserts a zero after each 0xFF from byte
// offset start onwards, in place. The caller must have made room, as this is merely asserted here.
void kr_mjpeg_byte_stuff(KRBitWriter *pb, int start)
{
    // Bits missing to the next byte: after 13 bits this is 3, and the pad value is 0xff >> 5 = 7.
    // JPEG fills with ones.
    const int pad = (-put_bits_count(pb)) & 7;
    if (pad)
        kr_put_bits(pb, pad, 0xff >> (8 - pad));
    kr_put_bits_flush(pb);
    uint8_t *buf = pb->buf_start + start;
    uint8_t *src = pb->buf_ptr;
    // Coded data with the standard tables holds an 0xFF every few dozen
    // bytes: count them in one pass, then move everything once.
    const size_t ff = count_ff(buf, src);
    if (!ff)
        return;
    nx_assert0((ptrdiff_t)ff <= pb->buf_end - pb->buf_ptr);
    // Moves the writer's end over the zeros before they exist; src keeps the old end.
    kr_put_bits_skip_bytes(pb, (int)ff);
    // From the end down, each byte moves up by the zeros still to be
    // inserted before it: eight at once where none of them is 0xFF. Below
    // the first 0xFF nothing moves.
    uint8_t *dst = src + ff;
    // One byte: a zero below the destination, then the byte over it, or
    // (0xFF) below it. Only bytes already read are overwritten.
    const auto move_byte = [&] {
        const uint8_t b = *--src;
        dst[-1] = 0;
        dst -= b == 0xff;
        *--dst = b;
    };
    // Equal pointers mean that the first 0xFF has been placed. Example: 12 FF 34 has one 0xFF, so
    // 34 moves up by one, then 00 and FF are stored, and the pointers meet above 12, giving 12 FF
    // 00 34.
    while (dst != src && src - buf >= 8) {
        uint64_t w;
        std::memcpy(&w, src - 8, 8);
        if (ff_bytes(w)) {
            // If the pointers meet within these eight, the remaining moves rewrite bytes in place,
            // as no 0xFF is left below.
            for (int k = 0; k < 8; k++)
                move_byte();
        } else {
            src -= 8;
            dst -= 8;
            // Source and destination may overlap when the gap is under eight bytes; the word was
            // read in full beforehand.
            std::memcpy(dst, &w, 8);
        }
    }
    while (dst != src)
        move_byte();
}

// Finishes the coded data of a slice. In optimal mode it first produces the whole picture from the
// recorded symbols, then both modes stuff the data, add a restart marker where one is due and
// reset the DC prediction. Returns a negative error if the buffer cannot grow.
int kr_mjpeg_encode_stuffing(KRMPVEncContext *s)
{
    KRMJpegContext *m = s->mjpeg_ctx;
    KRBitWriter *pbc = &s->pb;
    const int mb_x = s->c.mb_x, mb_y = s->c.mb_y;
    int ret = 0;

    if (m->huffman == KR_HUFFMAN_TABLE_OPTIMAL) {
        // Works because the slice record sits at the start of the main record, and because optimal
        // mode runs with a single slice context, the main one.
        auto *main = reinterpret_cast<KRMPVMainEncContext *>(s);
        // Has to precede the header, which writes these tables out, and the size sum, which reads
        // their lengths.
        kr_mjpeg_build_optimal_huffman(m);
        // The next picture's trellis and noise shaping estimate with these
        // lengths. A frame-thread worker's next picture is whichever comes
        // free, so there they would make the output follow the scheduling:
        // a worker keeps the standard tables' lengths.
        if (!s->c.avctx->internal->frame_thread_encoder) {
            kr_mjpeg_init_uni_ac_vlc(m->huff_size_ac_luminance, m->uni_ac_vlc_len);
            kr_mjpeg_init_uni_ac_vlc(m->huff_size_ac_chrominance, m->uni_chroma_ac_vlc_len);
            s->intra_ac_vlc_length = s->intra_ac_vlc_last_length = m->uni_ac_vlc_len;
            s->intra_chroma_ac_vlc_length = s->intra_chroma_ac_vlc_last_length =
                m->uni_chroma_ac_vlc_len;
        }

        kr_mjpeg_encode_picture_header(s->c.avctx, &s->pb, s->c.cur_pic.ptr->f, m,
                                       s->c.intra_scantable.permutated, 0, s->c.intra_matrix,
                                       s->c.chroma_intra_matrix, s->c.slice_context_count > 1);
        s->esc_pos = put_bits_count(&s->pb) >> 3;
        // The statistics count bits since last_bits, so header and coefficient bits are booked
        // apart by moving that mark after each.
        main->header_bits = put_bits_count(&s->pb) - s->last_bits;
        s->last_bits = put_bits_count(&s->pb);

        // The exact coded size: the low five bits of a table word are code length plus value bits.
        // A 4-bit code with 2 value bits used 100 times adds 600 bits, which alone would ask for
        // 75 + 16 = 91 bytes.
        int64_t bits = 0;
        for (int t = 0; t < 4; t++)
            for (int code = 0; code < 256; code++)
                bits += (int64_t)m->huff_counts[t][code] * (m->vlc[t][code] & 31);
        // 16 spare bytes let the write-back store ahead without a room test.
        const int bytes = (int)std::min<int64_t>((bits + 7) / 8 + 16, INT32_MAX / 2);
        ret = kr_mpv_reallocate_putbits(s, bytes, bytes);
        if (ret < 0) {
            nx_log(s->c.avctx, NX_LOG_ERROR, "Buffer reallocation failed\n");
            goto fail;
        }
        kr_mjpeg_write_recorded(m, pbc, bits);
        // Done after writing, which still needs the records, so that the next picture starts from
        // zero counts.
        kr_mjpeg_reset_recorded(m);
        s->i_tex_bits = put_bits_count(&s->pb) - s->last_bits;
        s->last_bits = put_bits_count(&s->pb);
    }

    {
        const int bits = put_bits_count(pbc);
        // At worst each coded byte is 0xFF and gains a zero. For 8000 bits that is 1000 more
        // bytes, and the request names 1100.
        ret = kr_mpv_reallocate_putbits(s, bits / 8 + 100, bits / 4 + 1000);
        if (ret < 0) {
            nx_log(s->c.avctx, NX_LOG_ERROR, "Buffer reallocation failed\n");
            goto fail;
        }
    }
    // Starting at esc_pos keeps headers, and data already stuffed by an earlier call, from being
    // escaped twice.
    kr_mjpeg_byte_stuff(pbc, s->esc_pos);

    if (s->c.slice_context_count > 1) {
        // Column 0 means the row above just ended; the slice job moves the
        // column past the row at its own end so one-column pictures count right.
        const int row = mb_y - (mb_x == 0 ? 1 : 0);
        // No marker follows the last row, where the end marker comes instead. Numbers cycle
        // through eight: row 7 gets RST7 and row 8 gets RST0 again.
        if (row >= 0 && row < s->c.mb_height - 1)
            put_marker(pbc, RST0 + (row & 7));
    }
    // Taken after the restart marker, so the next slice's stuffing does not touch it.
    s->esc_pos = put_bits_count(pbc) >> 3;
fail:
    // Readers restart DC prediction at a new scan and after each restart marker, so the encoder
    // has to do the same. The error path resets it too.
    for (int i = 0; i < 3; i++)
        s->last_dc[i] = 128;
    return ret;
}

// Ends the picture. Call it once the last slice is stuffed, as the marker needs a byte boundary
// and must not be escaped.
void kr_mjpeg_encode_picture_trailer(KRBitWriter *pb)
{
    put_marker(pb, EOI);
}
