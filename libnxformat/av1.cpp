/*
 * Splits AV1 data into OBUs, strips the types that stored samples omit, and reads sequence headers
 * to build or interpret av1C records. Each walk over a buffer steps by the length the OBU header
 * parser returns, which is already checked against the bytes left. Filtering writes the kept OBUs
 * to an output context or, without one, only measures them; the buffer variant measures first to
 * choose between a slice of the input and a copy. The sequence header helpers share one bit
 * reader, so they must run in bitstream order.
 */
#include "libnxformat/av1.h"

#include <cstring>

#include "libnxcodec/defs.h"
#include "libnxcodec/get_bits.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"

namespace {

// The longest OBU header: two header bytes and an eight-byte leb128 size.
constexpr int kMaxObuHeaderSize = 10;

// Types left out of stored samples: temporal delimiters, redundant frame
// headers, tile lists and padding.
constexpr unsigned kDroppedObuTypes = (1u << KR_AV1_OBU_TEMPORAL_DELIMITER) |
                                      (1u << KR_AV1_OBU_REDUNDANT_FRAME_HEADER) |
                                      (1u << KR_AV1_OBU_TILE_LIST) |
                                      (1u << KR_AV1_OBU_PADDING);

// The type is a four-bit field, 0 to 15, so the shift stays within the mask; types not listed
// there, reserved ones included, are kept.
bool obu_dropped(int type) { return (kDroppedObuTypes >> type) & 1; }

// Where the kept OBUs stand relative to each other during a walk.
enum class Run { kNoneKept, kInFirstRun, kAfterFirstRun, kScattered };

// Skips an AV1 uvlc() value. Zeros are counted up to the end of the data;
// 32 zeros or more mean a value without further bits.
void skip_uvlc(KRBitReader *br, int bit_length)
{
    int zeros = 0;
    while (kr_br_count(br) < bit_length) {
        // 56 bits of the window are exact whatever the bit alignment.
        const int left = bit_length - kr_br_count(br);
        const uint64_t w = kr_br_window64(br) >> 8 << 8;
        const int lead = w ? __builtin_clzll(w) : 64;
        // The run of zeros ends here only if the one bit lies within the exact bits and before the
        // end of the data. The skip takes that bit too: for 00101, two zeros are counted, three
        // bits skipped, and the last two are left for the value.
        if (lead < 56 && lead < left) {
            zeros += lead;
            kr_br_skip(br, lead + 1);
            break;
        }
        // No one bit within reach, so the whole stretch counts as zeros and a fresh window is
        // loaded. With 70 zero bits left the steps are 56 and then 14.
        const int step = left < 56 ? left : 56;
        zeros += step;
        kr_br_skip(br, step);
    }
    if (zeros < 32)
        kr_br_skip(br, zeros);
}

// Fields of sequence_header_obu() after seq_profile, still_picture and
// reduced_still_picture_header, up to the colour configuration.
void parse_operating_points(KRBitReader *br, KRAV1SequenceParameters *seq, int bit_length)
{
    // Both stay zero when timing info is absent, and the loop below then reads no decoder model
    // bit for the operating points.
    int decoder_model_info_present = 0;
    int buffer_delay_length_minus_1 = 0;
    if (kr_br_read1(br)) { // timing_info_present_flag
        kr_br_skip_long(br, 32); // num_units_in_display_tick
        kr_br_skip_long(br, 32); // time_scale
        if (kr_br_read1(br))     // equal_picture_interval
            skip_uvlc(br, bit_length);
        decoder_model_info_present = kr_br_read1(br);
        if (decoder_model_info_present) {
            buffer_delay_length_minus_1 = kr_br_read(br, 5);
            kr_br_skip_long(br, 32); // num_units_in_decoding_tick
            kr_br_skip(br, 10);      // removal and presentation delay lengths
        }
    }
    const int initial_display_delay_present = kr_br_read1(br);
    const int operating_points = kr_br_read(br, 5) + 1;
    for (int i = 0; i < operating_points; i++) {
        kr_br_skip(br, 12); // operating_point_idc
        const int seq_level_idx = kr_br_read(br, 5);
        // Level indices up to 7 carry no tier bit; reading one anyway would shift every later
        // field.
        const int seq_tier = seq_level_idx > 7 ? kr_br_read1(br) : 0;
        // Two delays of the coded length plus one flag: a stored 9 skips 2 * 10 + 1 = 21 bits.
        if (decoder_model_info_present && kr_br_read1(br))
            kr_br_skip(br, 2 * (buffer_delay_length_minus_1 + 1) + 1);
        if (initial_display_delay_present && kr_br_read1(br))
            kr_br_skip(br, 4);
        // Only the first operating point is recorded. The others are still parsed because the
        // frame size fields come after them.
        if (i == 0) {
            seq->level = (uint8_t)seq_level_idx;
            seq->tier = (uint8_t)seq_tier;
        }
    }
}

// Nothing read here is kept; the fields are parsed only because several are conditional and the
// colour configuration starts right after them. In a reduced header the optional flags are absent
// from the stream, not coded as zero.
void parse_frame_tools(KRBitReader *br, bool reduced)
{
    // Both field lengths precede both dimensions. A stored 10 means an 11-bit field, as 1919 for a
    // width of 1920 needs.
    const int frame_width_bits = kr_br_read(br, 4) + 1;
    const int frame_height_bits = kr_br_read(br, 4) + 1;
    kr_br_skip(br, frame_width_bits);  // max_frame_width_minus_1
    kr_br_skip(br, frame_height_bits); // max_frame_height_minus_1
    if (!reduced && kr_br_read1(br))   // frame_id_numbers_present_flag
        kr_br_skip(br, 7);
    kr_br_skip(br, 3); // 128x128 superblocks, filter intra, intra edge filter
    if (!reduced) {
        kr_br_skip(br, 4); // interintra, masked compound, warped motion, dual filter
        const int enable_order_hint = kr_br_read1(br);
        if (enable_order_hint)
            kr_br_skip(br, 2); // jnt_comp, ref_frame_mvs
        // The initial 2 survives when the choose bit is set and, being above 0, leads to the
        // integer motion vector bit being read; only an explicit 0 leaves that bit out.
        int force_screen_content_tools = 2;
        if (!kr_br_read1(br)) // seq_choose_screen_content_tools
            force_screen_content_tools = kr_br_read1(br);
        if (force_screen_content_tools > 0 && !kr_br_read1(br)) // seq_choose_integer_mv
            kr_br_skip(br, 1); // seq_force_integer_mv
        // Tests the order hint flag a second time because its bit count is coded after the screen
        // content fields.
        if (enable_order_hint)
            kr_br_skip(br, 3); // order_hint_bits_minus_1
    }
    kr_br_skip(br, 3); // superres, cdef, restoration
}

void parse_color_config(KRBitReader *br, KRAV1SequenceParameters *seq)
{
    const int high_bitdepth = kr_br_read1(br);
    int twelve_bit = 0;
    if (seq->profile == 2 && high_bitdepth)
        twelve_bit = kr_br_read1(br);
    // The high bit depth flag alone gives 10, both flags give 12. The second flag exists only in
    // profile 2, so the other profiles yield 8 or 10.
    seq->bitdepth = (uint8_t)(8 + 2 * high_bitdepth + 2 * twelve_bit);
    seq->monochrome = seq->profile == 1 ? 0 : (uint8_t)kr_br_read1(br);

    seq->color_description_present_flag = (uint8_t)kr_br_read1(br);
    if (seq->color_description_present_flag) {
        seq->color_primaries = (uint8_t)kr_br_read(br, 8);
        seq->transfer_characteristics = (uint8_t)kr_br_read(br, 8);
        seq->matrix_coefficients = (uint8_t)kr_br_read(br, 8);
    } else {
        // Code 2 means unspecified in all three fields, the same values the av1C path stores.
        seq->color_primaries = 2;
        seq->transfer_characteristics = 2;
        seq->matrix_coefficients = 2;
    }

    // Monochrome streams end their colour fields after the range bit: no subsampling, sample
    // position or separate_uv_delta_q bit follows, which is why that skip sits in the other
    // branch.
    if (seq->monochrome) {
        seq->color_range = (uint8_t)kr_br_read1(br);
        seq->chroma_subsampling_x = 1;
        seq->chroma_subsampling_y = 1;
        seq->chroma_sample_position = 0;
    } else {
        // The subsampling fields keep the zeros that the caller's memset gave them.
        if (seq->color_primaries == 1 && seq->transfer_characteristics == 13 &&
            seq->matrix_coefficients == 0) {
            // sRGB: 4:4:4 with no colour range bit.
        } else {
            seq->color_range = (uint8_t)kr_br_read1(br);
            if (seq->profile == 0) {
                seq->chroma_subsampling_x = 1;
                seq->chroma_subsampling_y = 1;
            } else if (seq->profile == 1) {
                seq->chroma_subsampling_x = 0;
                seq->chroma_subsampling_y = 0;
            } else if (twelve_bit) {
                // Only 12-bit profile 2 codes its subsampling, and the vertical bit is present
                // only if the horizontal one is set. At 8 or 10 bits profile 2 is fixed at 4:2:2,
                // as the last branch sets.
                seq->chroma_subsampling_x = (uint8_t)kr_br_read1(br);
                seq->chroma_subsampling_y =
                    seq->chroma_subsampling_x ? (uint8_t)kr_br_read1(br) : 0;
            } else {
                seq->chroma_subsampling_x = 1;
                seq->chroma_subsampling_y = 0;
            }
            if (seq->chroma_subsampling_x && seq->chroma_subsampling_y)
                seq->chroma_sample_position = (uint8_t)kr_br_read(br, 2);
        }
        kr_br_skip(br, 1); // separate_uv_delta_q
    }
    // Consumed although unused, since the caller requires the reader to stop exactly at the end of
    // the syntax.
    kr_br_skip(br, 1); // film_grain_params_present
}

// Frees a dynamic buffer however the writer leaves.
struct DynBufGuard {
    NXIOContext *pb = nullptr;
    ~DynBufGuard() { krio_free_dyn_buf(&pb); }
};

} // namespace

// Returns the length of header and payload together, so a caller reaches the next OBU by adding
// it, or a negative error. The type and layer ids may already be written when an error comes back;
// the payload size and offset are set only on success.
int64_t kr_av1_parse_obu_header(const uint8_t *buf, int64_t size, int64_t *payload_size,
                                int *payload_offset, int *type, int *temporal_id,
                                int *spatial_id)
{
    if (!buf || size <= 0)
        return NXERROR_INVALIDDATA;

    // The header is read from a zero-padded copy so that input without
    // padding behind it is never over-read.
    uint8_t header[kMaxObuHeaderSize + NX_INPUT_BUFFER_PADDING_SIZE] = {};
    const int header_bytes = (int)(size < kMaxObuHeaderSize ? size : kMaxObuHeaderSize);
    memcpy(header, buf, (size_t)header_bytes);
    KRBitReader br;
    kr_br_init8(&br, header, header_bytes);

    if (kr_br_read1(&br)) // obu_forbidden_bit
        return NXERROR_INVALIDDATA;
    *type = (int)kr_br_read(&br, 4);
    const int extension_flag = kr_br_read1(&br);
    const int has_size_field = kr_br_read1(&br);
    kr_br_skip(&br, 1); // obu_reserved_1bit

    if (extension_flag) {
        *temporal_id = (int)kr_br_read(&br, 3);
        *spatial_id = (int)kr_br_read(&br, 2);
        kr_br_skip(&br, 3);
    } else {
        *temporal_id = 0;
        *spatial_id = 0;
    }

    int64_t payload = 0;
    if (has_size_field) {
        uint64_t value = 0;
        // Each byte adds seven bits, lowest first, and its top bit announces another: 0xAC 0x02
        // gives 44 + (2 << 7) = 300. The eighth byte ends the value whatever its top bit.
        for (int i = 0; i < 8; i++) {
            const unsigned byte = kr_br_read(&br, 8);
            value |= (uint64_t)(byte & 0x7f) << (i * 7);
            if (!(byte & 0x80))
                break;
        }
        payload = (int64_t)value; // at most 56 bits
    } else {
        // An OBU without a size field fills the rest of the input: 20 bytes with an extension byte
        // leave 20 - 1 - 1 = 18 for the payload.
        payload = size - 1 - extension_flag;
    }

    // A header cut short by the end of the input shows up as a negative count of bits left.
    if (kr_br_left(&br) < 0)
        return NXERROR_INVALIDDATA;
    const int offset = kr_br_count(&br) / 8;
    // Bounds the returned length by size, which lets the walks below narrow it to int.
    if (payload < 0 || payload > size - offset)
        return NXERROR_INVALIDDATA;
    *payload_size = payload;
    *payload_offset = offset;
    return offset + payload;
}

// Returns the number of bytes kept, or a negative error. On a malformed OBU the ones kept before
// it have already gone to pb. A non-null offset receives where the kept bytes start, or -1 when
// they are not contiguous.
int kr_av1_filter_obus(NXIOContext *pb, const uint8_t *buf, int size, int *offset)
{
    if (size <= 0) {
        if (offset)
            *offset = 0;
        return 0;
    }
    if (!buf)
        return NXERROR_INVALIDDATA;

    Run run = Run::kNoneKept;
    int first_kept = 0;
    int kept_size = 0;
    int pos = 0;
    while (pos < size) {
        int64_t payload_size;
        int payload_offset, type, temporal_id, spatial_id;
        const int64_t len = kr_av1_parse_obu_header(buf + pos, size - pos, &payload_size,
                                                    &payload_offset, &type, &temporal_id,
                                                    &spatial_id);
        if (len < 0)
            return (int)len;
        if (obu_dropped(type)) {
            // Dropped OBUs before the first kept one need no note, and one after it merely closes
            // the run. With a 2-byte delimiter followed by kept OBUs of 10 and 30 bytes, the
            // result is offset 2 and size 40.
            if (run == Run::kInFirstRun)
                run = Run::kAfterFirstRun;
        } else {
            if (run == Run::kNoneKept) {
                run = Run::kInFirstRun;
                first_kept = pos;
            } else if (run == Run::kAfterFirstRun) {
                // A kept OBU after a gap means no single slice of the input holds the result. This
                // state is final.
                run = Run::kScattered;
            }
            if (pb)
                nxio_write(pb, buf + pos, (int)len);
            kept_size += (int)len;
        }
        pos += (int)len;
    }
    if (offset)
        *offset = run == Run::kScattered ? -1 : first_kept;
    return kept_size;
}

int kr_av1_filter_obus_write(NXIOContext *pb, const uint8_t *buf, int size)
{
    return kr_av1_filter_obus(pb, buf, size, nullptr);
}

// On success *out is either the input pointer, to be used with *offset, or a new padded buffer
// that the caller owns and must free; comparing *out with in tells them apart. On failure the
// outputs are left as they were.
int kr_av1_filter_obus_buf(const uint8_t *in, uint8_t **out, int *size, int *offset)
{
    int off = 0;
    const int kept = kr_av1_filter_obus(nullptr, in, *size, &off);
    if (kept < 0)
        return kept;
    if (off >= 0) {
        *out = const_cast<uint8_t *>(in);
        *size = kept;
        *offset = off;
        return 0;
    }

    auto *buf = static_cast<uint8_t *>(nx_malloc((size_t)kept + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!buf)
        return NXERROR(ENOMEM);
    NXIOContext pb;
    krio_init_write_context(&pb, buf, kept);
    // *size must still hold the input length here, so it is replaced by the kept size only after
    // this second walk.
    const int written = kr_av1_filter_obus(&pb, in, *size, nullptr);
    nxio_flush(&pb);
    if (written != kept) { // cannot happen: the same walk over the same bytes
        nx_free(buf);
        return written < 0 ? written : NXERROR_INVALIDDATA;
    }
    memset(buf + kept, 0, NX_INPUT_BUFFER_PADDING_SIZE);
    *out = buf;
    *size = kept;
    *offset = 0;
    return 0;
}

int kr_av1_parse_sequence_header(KRAV1SequenceParameters *seq, const uint8_t *buf, int size)
{
    // The payload ends with a one bit followed by zero bits (and possibly
    // zero bytes); the syntax must end exactly there.
    while (size > 0 && !buf[size - 1])
        size--;
    // Must come before the multiplication by 8 below, which could otherwise overflow an int.
    if (size > INT32_MAX / 8)
        return NXERROR(ERANGE);
    // Drops the trailing one bit and the zeros under it: 11 bytes ending in 0x90 give 88 - (1 + 4)
    // = 83 bits of syntax.
    const int bit_length = size ? size * 8 - (1 + __builtin_ctz(buf[size - 1])) : 0;
    if (bit_length >= INT32_MAX - 512)
        return NXERROR_INVALIDDATA;

    // Read from a padded copy: the reader may look up to 8 bytes ahead.
    auto *data = static_cast<uint8_t *>(nx_malloc((size_t)size + NX_INPUT_BUFFER_PADDING_SIZE));
    if (!data)
        return NXERROR(ENOMEM);
    if (size)
        memcpy(data, buf, (size_t)size);
    memset(data + size, 0, NX_INPUT_BUFFER_PADDING_SIZE);
    KRBitReader br;
    kr_br_init(&br, data, bit_length);

    // Fields that a branch does not read must come out as zero, such as the chroma sample position
    // when chroma is not 4:2:0.
    memset(seq, 0, sizeof(*seq));
    seq->profile = (uint8_t)kr_br_read(&br, 3);
    kr_br_skip(&br, 1); // still_picture
    const bool reduced = kr_br_read1(&br);
    if (reduced) {
        seq->level = (uint8_t)kr_br_read(&br, 5);
        seq->tier = 0;
    } else {
        parse_operating_points(&br, seq, bit_length);
    }
    parse_frame_tools(&br, reduced);
    parse_color_config(&br, seq);

    const int consumed = kr_br_count(&br);
    nx_free(data);
    // Stopping short of the end is as much an error as running past it. The structure is already
    // filled by then, so callers must check the result before using it.
    return consumed == bit_length ? 0 : NXERROR_INVALIDDATA;
}

int kr_av1_parse_seq_header(KRAV1SequenceParameters *seq, const uint8_t *buf, int size)
{
    if (!buf || size <= 0)
        return NXERROR_INVALIDDATA;

    // The top bit tells the two inputs apart: it is the marker of an av1C record, while in an OBU
    // header it is the forbidden bit and must be zero.
    const bool is_av1c = buf[0] & 0x80;
    if (is_av1c) {
        if ((buf[0] & 0x7f) != 1 || size < 4)
            return NXERROR_INVALIDDATA;
        memset(seq, 0, sizeof(*seq));
        // With bytes 0x08 and 0x0C after the version byte, this gives profile 0, level index 8,
        // tier 0, 8 bits and 4:2:0.
        seq->profile = buf[1] >> 5;
        seq->level = buf[1] & 0x1f;
        seq->tier = buf[2] >> 7;
        const int high_bitdepth = (buf[2] >> 6) & 1;
        const int twelve_bit = (buf[2] >> 5) & 1;
        seq->bitdepth = (uint8_t)(8 + 2 * high_bitdepth + 2 * twelve_bit);
        seq->monochrome = (buf[2] >> 4) & 1;
        seq->chroma_subsampling_x = (buf[2] >> 3) & 1;
        seq->chroma_subsampling_y = (buf[2] >> 2) & 1;
        seq->chroma_sample_position = buf[2] & 3;
        // The four record bytes hold no colour description. A sequence header found in the OBUs
        // behind them overwrites the whole structure, these values included.
        seq->color_primaries = 2;
        seq->transfer_characteristics = 2;
        seq->matrix_coefficients = 2;
        if (size == 4)
            return 0;
        buf += 4;
        size -= 4;
    }

    while (size > 0) {
        int64_t payload_size;
        int payload_offset, type, temporal_id, spatial_id;
        const int64_t len = kr_av1_parse_obu_header(buf, size, &payload_size, &payload_offset,
                                                    &type, &temporal_id, &spatial_id);
        if (len < 0)
            return (int)len;
        if (type == KR_AV1_OBU_SEQUENCE_HEADER) {
            if (!payload_size)
                return NXERROR_INVALIDDATA;
            return kr_av1_parse_sequence_header(seq, buf + payload_offset, (int)payload_size);
        }
        buf += len;
        size -= (int)len;
    }
    // A record without a sequence header still succeeds on its own four bytes; bare OBUs have
    // nothing to fall back on.
    return is_av1c ? 0 : NXERROR_INVALIDDATA;
}

int kr_isom_write_av1c(NXIOContext *pb, const uint8_t *buf, int size, int write_seq_header)
{
    if (!buf || size <= 0)
        return NXERROR_INVALIDDATA;

    if (buf[0] & 0x80) {
        // An av1C record already: copied once its version and size check out.
        if ((buf[0] & 0x7f) != 1 || size < 4)
            return NXERROR_INVALIDDATA;
        nxio_write(pb, buf, size);
        return 0;
    }

    // Metadata is collected apart because it may come before the sequence header in the input but
    // follows it in the record. It also keeps pb untouched until the whole input has parsed.
    DynBufGuard meta;
    int ret = nxio_open_dyn_buf(&meta.pb);
    if (ret < 0)
        return ret;

    KRAV1SequenceParameters seq;
    const uint8_t *seq_obu = nullptr;
    int seq_obu_size = 0;
    const uint8_t *p = buf;
    int left = size;
    while (left > 0) {
        int64_t payload_size;
        int payload_offset, type, temporal_id, spatial_id;
        const int64_t len = kr_av1_parse_obu_header(p, left, &payload_size, &payload_offset,
                                                    &type, &temporal_id, &spatial_id);
        if (len < 0)
            return (int)len;
        if (type == KR_AV1_OBU_SEQUENCE_HEADER) {
            // A second sequence header is refused even if it is identical to the first.
            if (!payload_size || seq_obu)
                return NXERROR_INVALIDDATA;
            ret = kr_av1_parse_sequence_header(&seq, p + payload_offset, (int)payload_size);
            if (ret < 0)
                return ret;
            // Points into the caller's buffer at the OBU header, not the payload, since the record
            // stores the complete OBU.
            seq_obu = p;
            seq_obu_size = (int)len;
        } else if (type == KR_AV1_OBU_METADATA) {
            if (!payload_size)
                return NXERROR_INVALIDDATA;
            nxio_write(meta.pb, p, (int)len);
        }
        p += len;
        left -= (int)len;
    }
    if (!seq_obu)
        return NXERROR_INVALIDDATA;

    nxio_w8(pb, 0x81); // marker and version 1
    nxio_w8(pb, (seq.profile << 5) | (seq.level & 0x1f));
    // Packs the bits that kr_av1_parse_seq_header unpacks: main tier, 10-bit 4:2:0 with sample
    // position 0 gives 0x40 | 0x08 | 0x04 = 0x4C.
    nxio_w8(pb, (seq.tier << 7) | ((seq.bitdepth > 8) << 6) | ((seq.bitdepth == 12) << 5) |
                    (seq.monochrome << 4) | (seq.chroma_subsampling_x << 3) |
                    (seq.chroma_subsampling_y << 2) | (seq.chroma_sample_position & 3));
    nxio_w8(pb, 0); // no initial presentation delay
    if (write_seq_header)
        nxio_write(pb, seq_obu, seq_obu_size);
    uint8_t *meta_data = nullptr;
    // Metadata is appended even when the caller leaves the sequence header out.
    const int meta_size = nxio_get_dyn_buf(meta.pb, &meta_data);
    if (meta_size > 0)
        nxio_write(pb, meta_data, meta_size);
    return 0;
}
