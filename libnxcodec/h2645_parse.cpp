// NAL unit splitting and RBSP extraction for H.264, HEVC, VVC and LCEVC.
#include "libnxcodec/h2645_parse.h"

#include <climits>
#include <cstring>

#include "libnxcodec/codec_id.h"
#include "libnxutil/buffer.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// Cuts a packet into NAL units, strips the emulation prevention bytes and decodes the unit header
// of the chosen codec. kr_h2645_packet_split drives it: prepare_rbsp sizes one store for the whole
// input, then a loop finds a unit by length prefix or start code, kr_h2645_extract_rbsp unescapes
// it, bit_length finds its end in bits and a parse_*_header call fills its fields. Units share the
// packet's RBSP store, with rbsp_used as the write position, and the nals array is reused from
// packet to packet. A unit counts only once nal_count is raised at the end of the loop, so a
// rejected one leaves its slot to the next.
constexpr int kPadding = NX_INPUT_BUFFER_PADDING_SIZE;

// Indexed directly by nal_unit_type, so the order of the entries is the mapping. The parser reads
// five bits and kr_h264_nal_unit_name masks with 31, which keeps both lookups inside the 32
// entries.
const char *const h264_nal_names[32] = {
    "Unspecified 0", "Coded slice of a non-IDR picture", "Coded slice data partition A",
    "Coded slice data partition B", "Coded slice data partition C", "IDR", "SEI", "SPS", "PPS",
    "AUD", "End of sequence", "End of stream", "Filler data", "SPS extension", "Prefix",
    "Subset SPS", "Depth parameter set", "Reserved 17", "Reserved 18",
    "Auxiliary coded picture without partitioning", "Slice extension",
    "Slice extension for a depth view or a 3D-AVC texture view", "Reserved 22", "Reserved 23",
    "Unspecified 24", "Unspecified 25", "Unspecified 26", "Unspecified 27", "Unspecified 28",
    "Unspecified 29", "Unspecified 30", "Unspecified 31",
};

// The HEVC type is a six-bit field, hence 64 entries where the other tables have 32.
const char *const hevc_nal_names[64] = {
    "TRAIL_N", "TRAIL_R", "TSA_N", "TSA_R", "STSA_N", "STSA_R", "RADL_N", "RADL_R", "RASL_N",
    "RASL_R", "RSV_VCL_N10", "RSV_VCL_R11", "RSV_VCL_N12", "RSV_VLC_R13", "RSV_VCL_N14",
    "RSV_VCL_R15", "BLA_W_LP", "BLA_W_RADL", "BLA_N_LP", "IDR_W_RADL", "IDR_N_LP", "CRA_NUT",
    "RSV_IRAP_VCL22", "RSV_IRAP_VCL23", "RSV_VCL24", "RSV_VCL25", "RSV_VCL26", "RSV_VCL27",
    "RSV_VCL28", "RSV_VCL29", "RSV_VCL30", "RSV_VCL31", "VPS", "SPS", "PPS", "AUD", "EOS_NUT",
    "EOB_NUT", "FD_NUT", "SEI_PREFIX", "SEI_SUFFIX", "RSV_NVCL41", "RSV_NVCL42", "RSV_NVCL43",
    "RSV_NVCL44", "RSV_NVCL45", "RSV_NVCL46", "RSV_NVCL47", "UNSPEC48", "UNSPEC49", "UNSPEC50",
    "UNSPEC51", "UNSPEC52", "UNSPEC53", "UNSPEC54", "UNSPEC55", "UNSPEC56", "UNSPEC57",
    "UNSPEC58", "UNSPEC59", "UNSPEC60", "UNSPEC61", "UNSPEC62", "UNSPEC63",
};

// Position is the type value here too; parse_vvc_header's range 7..11 runs from IDR_W_RADL to
// RSV_IRAP_11.
const char *const vvc_nal_names[32] = {
    "TRAIL_NUT", "STSA_NUT", "RADL_NUT", "RASL_NUT", "RSV_VCL4", "RSV_VCL5", "RSV_VCL6",
    "IDR_W_RADL", "IDR_N_LP", "CRA_NUT", "GDR_NUT", "RSV_IRAP_11", "OPI_NUT", "DCI_NUT",
    "VPS_NUT", "SPS_NUT", "PPS_NUT", "APS_PREFIX", "APS_SUFFIX", "PH_NUT", "AUD_NUT", "EOS_NUT",
    "EOB_NUT", "SEI_PREFIX", "SEI_SUFFIX", "FD_NUT", "RSV_NVCL26", "RSV_NVCL27", "UNSPEC28",
    "UNSPEC29", "UNSPEC30", "UNSPEC31",
};

// Unspecified types keep their slots so that 28 and 29 land on the non-IDR and IDR names.
const char *const lcevc_nal_names[32] = {
    "UNSPEC0", "UNSPEC1", "UNSPEC2", "UNSPEC3", "UNSPEC4", "UNSPEC5", "UNSPEC6", "UNSPEC7",
    "UNSPEC8", "UNSPEC9", "UNSPEC10", "UNSPEC11", "UNSPEC12", "UNSPEC13", "UNSPEC14",
    "UNSPEC15", "UNSPEC16", "UNSPEC17", "UNSPEC18", "UNSPEC19", "UNSPEC20", "UNSPEC21",
    "UNSPEC22", "UNSPEC23", "UNSPEC24", "UNSPEC25", "UNSPEC26", "UNSPEC27", "NON_IDR_NUT",
    "IDR_NUT", "RSV_NUT", "UNSPEC31",
};

// Reads one byte: a forbidden bit that must be 0, two bits of ref_idc, five of type. 0x67 is 0 11
// 00111, giving ref_idc 3 and type 7 (SPS). The reader is left on the first payload bit.
int parse_h264_header(KRH2645NAL *nal, void *logctx)
{
    KRBitReader *gb = &nal->gb;
    if (kr_br_read1(gb))
        return NXERROR_INVALIDDATA;
    nal->ref_idc = (int)kr_br_read(gb, 2);
    nal->type = (int)kr_br_read(gb, 5);
    nx_log(logctx, NX_LOG_DEBUG, "nal_unit_type: %d(%s), nal_ref_idc: %d\n", nal->type,
           h264_nal_names[nal->type], nal->ref_idc);
    return 0;
}

// Reads two bytes split 1+6+6+3, so the layer id straddles the byte boundary. 40 01 gives type 32
// (VPS), layer 0 and temporal_id 0.
int parse_hevc_header(KRH2645NAL *nal, void *logctx)
{
    KRBitReader *gb = &nal->gb;
    if (kr_br_read1(gb))
        return NXERROR_INVALIDDATA;
    nal->type = (int)kr_br_read(gb, 6);
    nal->nuh_layer_id = (int)kr_br_read(gb, 6);
    // The field is coded plus one, so a coded 0 becomes -1 and is refused below.
    nal->temporal_id = (int)kr_br_read(gb, 3) - 1;
    if (nal->temporal_id < 0)
        return NXERROR_INVALIDDATA;
    nx_log(logctx, NX_LOG_DEBUG, "nal_unit_type: %d(%s), nuh_layer_id: %d, temporal_id: %d\n",
           nal->type, hevc_nal_names[nal->type], nal->nuh_layer_id, nal->temporal_id);
    return 0;
}

// Same two-byte size as HEVC but in another order: the layer id fills the first byte and the type
// opens the second. 00 79 gives layer 0, then 01111 001, which is type 15 (SPS_NUT) with
// temporal_id 0.
int parse_vvc_header(KRH2645NAL *nal, void *logctx)
{
    KRBitReader *gb = &nal->gb;
    if (kr_br_read1(gb))
        return NXERROR_INVALIDDATA;
    kr_br_skip(gb, 1); // reserved
    nal->nuh_layer_id = (int)kr_br_read(gb, 6);
    nal->type = (int)kr_br_read(gb, 5);
    nal->temporal_id = (int)kr_br_read(gb, 3) - 1;
    if (nal->temporal_id < 0)
        return NXERROR_INVALIDDATA;
    // These random access types must sit in the lowest temporal sublayer, so a nonzero temporal_id
    // marks a broken header.
    if (nal->type >= 7 && nal->type <= 11 && nal->temporal_id)
        return NXERROR_INVALIDDATA;
    nx_log(logctx, NX_LOG_DEBUG, "nal_unit_type: %d(%s), nuh_layer_id: %d, temporal_id: %d\n",
           nal->type, vvc_nal_names[nal->type], nal->nuh_layer_id, nal->temporal_id);
    return 0;
}

// The first bit must be 0 and the second 1, then come five bits of type. A first byte of 7B is 0 1
// 11101 1, which is type 29 (IDR_NUT).
int parse_lcevc_header(KRH2645NAL *nal, void *logctx)
{
    KRBitReader *gb = &nal->gb;
    if (kr_br_read1(gb))
        return NXERROR_INVALIDDATA;
    if (!kr_br_read1(gb))
        return NXERROR_INVALIDDATA;
    nal->type = (int)kr_br_read(gb, 5);
    nx_log(logctx, NX_LOG_DEBUG, "nal_unit_type: %d(%s)\n", nal->type,
           lcevc_nal_names[nal->type]);
    return 0;
}

// Bits up to the stop bit, trailing zero bytes dropped when allowed.
int bit_length(const KRH2645NAL *nal, int min_size, bool skip_trailing_zeros)
{
    // Trimming works on this local copy; nal->size keeps the full byte count.
    int size = nal->size;
    int trailing = 0;
    while (skip_trailing_zeros && size > 0 && nal->data[size - 1] == 0)
        size--;
    if (!size)
        return 0;
    // A unit no longer than its header has no payload, so no stop bit is looked for. If trimming
    // cut into the header, the size goes back to min_size, provided those bytes were really there.
    if (size <= min_size) {
        if (nal->size < min_size)
            return NXERROR_INVALIDDATA;
        size = min_size;
    } else {
        // The lowest set bit of the last byte is the stop bit; it and the zeros below it are
        // dropped. A last byte of 0x90 has four zeros below its stop bit, so trailing is 5 and
        // three bytes give 24 - 5 = 19 bits.
        int v = nal->data[size - 1];
        if (v) // a damaged unit without stop bit keeps all its bits
            trailing = __builtin_ctz((unsigned)v) + 1;
    }
    // Keeps size * 8 below from overflowing an int.
    if (size > INT_MAX / 8)
        return NXERROR(ERANGE);
    return size * 8 - trailing;
}

// Offset just after the next 00 00 01 before end, or end when none.
int find_next_start_code(const uint8_t *buf, const uint8_t *end)
{
    // With three bytes or fewer no unit byte could follow a start code, so the answer is end.
    if (buf + 3 >= end)
        return (int)(end - buf);
    int i = 0;
    while (buf + i + 3 < end) {
        if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1)
            break;
        i++;
    }
    // If nothing was found, the loop stopped with i + 3 at end, so the same sum covers both
    // results. For 00 00 00 01 65 the match is at i = 1 and the result 4 is the offset of 65.
    return i + 3;
}

// With a reference the buffer belongs to it and may still have other holders, so only the packet's
// share is dropped. Freeing rbsp_buffer directly is right only when there is no reference.
void release_rbsp(KRH2645Packet *pkt)
{
    if (pkt->rbsp_ref)
        nx_buffer_unref(&pkt->rbsp_ref);
    else
        nx_free(pkt->rbsp_buffer);
    pkt->rbsp_buffer = nullptr;
    pkt->rbsp_capacity = 0;
}

// `needed` is `length` (the input, which bounds every unit with its
// padding) plus the reserve.
int prepare_rbsp(KRH2645Packet *pkt, int64_t length, int64_t needed, bool use_ref)
{
    // Tested in 64 bits before anything is narrowed, so the padded size is sure to fit an int.
    if (needed > INT_MAX - kPadding) {
        release_rbsp(pkt);
        return NXERROR(ENOMEM);
    }
    // Other holders may still be reading the units of an earlier packet, so a shared store is
    // replaced rather than overwritten.
    const bool shared = pkt->rbsp_ref && !nx_buffer_is_writable(pkt->rbsp_ref);
    // The kind of ownership has to match as well, since release_rbsp picks the way to free the
    // store by whether rbsp_ref is set.
    if (pkt->rbsp_buffer && pkt->rbsp_capacity >= needed + kPadding && !shared &&
        (pkt->rbsp_ref != nullptr) == use_ref) {
        memset(pkt->rbsp_buffer + needed, 0, kPadding);
        return 0;
    }
    release_rbsp(pkt);
    // Allocates about a sixteenth more than asked, so slowly growing packets do not reallocate
    // each time. For needed = 1000 and 64 bytes of padding, n is 1064 and want is 1064 + 66 + 32 =
    // 1162.
    const int64_t n = needed + kPadding;
    const int64_t want = n + n / 16 + 32;
    const int size = want > INT_MAX ? INT_MAX : (int)want;
    auto *buf = static_cast<uint8_t *>(nx_malloc((size_t)size));
    if (!buf)
        return NXERROR(ENOMEM);
    // Units and the 64 zero bytes after each lie within length + 64 bytes;
    // readers stop at a unit's padding (bit readers clamp, the arithmetic
    // decoder reads zeros past its end), so the reserve beyond is never
    // read and zeroing it would only fault in pages for every new decoder.
    memset(buf, 0, (size_t)(length + kPadding));
    if (use_ref) {
        pkt->rbsp_ref = nx_buffer_create(buf, (size_t)size, nx_buffer_default_free, nullptr, 0);
        // Without a reference nothing else owns buf, so it is freed here.
        if (!pkt->rbsp_ref) {
            nx_free(buf);
            return NXERROR(ENOMEM);
        }
    }
    pkt->rbsp_buffer = buf;
    pkt->rbsp_capacity = size;
    return 0;
}

// Whether the 8 bytes at p may hold a zero at an odd offset. A 00 00 pair
// always has one of its zeros there, so without one no escape or start code
// begins in these bytes; a lone zero at an even offset does not stop the
// scan. (The borrow may flag a word falsely, never miss a zero.)
bool may_have_odd_zero(const uint8_t *p)
{
    // Copied out because p may be unaligned; the caller must have 8 readable bytes. With
    // little-endian loads the mask picks the top bit of bytes 1, 3, 5 and 7. Bytes 00 01 are a
    // false hit: the borrow from byte 0 turns byte 1 into FF, which only costs a slower check.
    uint64_t w;
    memcpy(&w, p, sizeof(w));
    return ((w - 0x0101010101010101ULL) & ~w & 0x8000800080008000ULL) != 0;
}

} // namespace

const char *kr_h264_nal_unit_name(int type)
{
    // The mask folds any int into the table, so 33 gives the name of type 1.
    return h264_nal_names[type & 31];
}

// Scans for the first escape or start code, then either points the unit at the input or copies it
// while dropping escapes. The caller must have left room in the store for length bytes plus
// padding after rbsp_used, as nothing is checked here. The return value counts input bytes, so it
// can exceed nal->size.
int kr_h2645_extract_rbsp(const uint8_t *src, int length, KRH2645Packet *pkt, KRH2645NAL *nal,
                          int small_padding)
{
    nal->skipped_count = 0;

    // First 00 00 0x with x <= 3: a start code ends the unit, an escape
    // needs the copying path below. Runs without a zero at an odd offset are
    // skipped sixteen or eight bytes at a time.
    int i = 0;
    while (i + 2 < length) {
        if (i + 16 <= length && !may_have_odd_zero(src + i) &&
            !may_have_odd_zero(src + i + 8)) {
            i += 16;
            continue;
        }
        if (i + 8 <= length && !may_have_odd_zero(src + i)) {
            i += 8;
            continue;
        }
        // A third byte of 0 also stops the scan: a start code may follow one byte later, and the
        // copying loop sorts that out.
        if (src[i] == 0 && src[i + 1] == 0 && src[i + 2] <= 3) {
            if (src[i + 2] == 1 || src[i + 2] == 2)
                length = i; // the next unit starts here
            break;
        }
        i++;
    }
    // Fewer than three bytes cannot hold a pattern, so the rest of the unit needs no unescaping.
    if (i + 2 >= length)
        i = length;

    // No escape was found, so the unit can alias the input and uses none of the store. Its data
    // then lives only as long as the caller's buffer.
    if (i >= length - 1 && small_padding) {
        nal->data = nal->raw_data = src;
        nal->size = nal->raw_size = length;
        return length;
    }

    uint8_t *dst = pkt->rbsp_buffer + pkt->rbsp_used;
    int n = i < length ? i : length;
    // The bytes before the first pattern are known to be free of escapes and go over in one copy.
    memcpy(dst, src, (size_t)n);
    int si = n, di = n;
    while (si + 2 < length) {
        // A third byte above 3 rules out a pattern starting at si, and being nonzero also one
        // starting at si + 1, so two bytes can go at once.
        if (src[si + 2] > 3) {
            dst[di++] = src[si++];
            dst[di++] = src[si++];
        } else if (src[si] == 0 && src[si + 1] == 0 && src[si + 2] != 0) {
            // 00 00 03 01 comes out as 00 00 01. Stepping over all three input bytes means the
            // next match must begin with fresh zeros, so the 01 here is not taken for a start
            // code.
            if (src[si + 2] == 3) {
                dst[di++] = 0;
                dst[di++] = 0;
                si += 3;
                // Positions are recorded only when the caller supplied an array; without one
                // skipped_count stays 0.
                if (nal->skipped_pos) {
                    if (nal->skipped_count >= nal->skipped_capacity) {
                        const int cap = nal->skipped_capacity * 2;
                        if (nx_reallocp_array(&nal->skipped_pos, (size_t)cap, sizeof(int)) < 0) {
                            nal->skipped_capacity = 0;
                            return NXERROR(ENOMEM);
                        }
                        nal->skipped_capacity = cap;
                    }
                    // di - 1 is the second zero just written: an escape at the very start of a
                    // unit records index 1.
                    nal->skipped_pos[nal->skipped_count++] = di - 1;
                }
                continue;
            }
            goto nsc; // a start code: the rest belongs to the next unit
        } else {
            dst[di++] = src[si++];
        }
    }
    // The last two bytes cannot begin a three-byte pattern and are copied as they are.
    while (si < length)
        dst[di++] = src[si++];
nsc:
    memset(dst + di, 0, kPadding);
    nal->data = dst;
    nal->size = di;
    nal->raw_data = src;
    nal->raw_size = si;
    // Advances by the input consumed, not by the di bytes written. The sum over a packet therefore
    // never exceeds its length, which is what prepare_rbsp sized the store for.
    pkt->rbsp_used += si;
    return si;
}

namespace {

// Whether the n bytes of a length prefix are all zero.
bool is_empty_prefix(const uint8_t *p, int64_t n)
{
    for (int64_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

} // namespace

// Returns 0 or a negative error. An error inside the loop leaves the units accepted before it
// counted in nal_count, while a unit with a bad header is only skipped.
int kr_h2645_packet_split(KRH2645Packet *pkt, const uint8_t *buf, int length, void *logctx,
                          int nal_length_size, int codec_id, int flags)
{
    const bool nalff = flags & KR_H2645_FLAG_IS_NALFF;
    const bool small_padding = flags & KR_H2645_FLAG_SMALL_PADDING;
    const int64_t reserve = small_padding ? 0 : KR_H2645_RBSP_RESERVE;

    if (length < 0)
        return NXERROR(EINVAL);
    int ret = prepare_rbsp(pkt, length, length + reserve, flags & KR_H2645_FLAG_REF_COMPATIBLE);
    if (ret < 0)
        return ret;

    pkt->rbsp_used = 0;
    pkt->nal_count = 0;

    const uint8_t *const end = buf + length;
    // Where the next length prefix is expected. Start-code input sets it to end, so the prefix
    // branch is never taken.
    const uint8_t *next_avc = nalff ? buf : end;
    const int min_size = codec_id == NX_CODEC_ID_HEVC ? 2 : 1;

    while (end - buf >= 4) {
        int extract_length = 0;
        if (buf == next_avc) {
            const int64_t left = end - buf;
            // A nonzero prefix that uses up the input announces a unit with no bytes behind it; an
            // all-zero one passes on to the empty-unit case.
            if (left < nal_length_size || (left == nal_length_size && !is_empty_prefix(buf, left)))
                return NXERROR_INVALIDDATA;
            if (nal_length_size < 1 || nal_length_size > 4) {
                nx_log(logctx, NX_LOG_ERROR, "Invalid NAL unit size (%d > %d).\n", 0, (int)left);
                return NXERROR_INVALIDDATA;
            }
            // The prefix is big-endian: 00 00 01 02 gives 258.
            uint32_t len = 0;
            for (int k = 0; k < nal_length_size; k++)
                len = len << 8 | buf[k];
            buf += nal_length_size;
            const int64_t after = end - buf;
            if (len == 0) {
                // An empty unit holds nothing to lose: skipped, reported
                // once per stream, so a muxer that writes one into every
                // sample does not cost the whole stream.
                if (!pkt->empty_nal_warned)
                    nx_log(logctx, NX_LOG_WARNING, "Invalid NAL unit size (%d > %d).\n", 0,
                           (int)after);
                pkt->empty_nal_warned = 1;
                // Makes the very next byte the start of another prefix.
                next_avc = buf;
                continue;
            }
            // The sign test rejects lengths of 2^31 and up, which would not fit extract_length.
            if ((int32_t)len < 0 || len > after) {
                nx_log(logctx, NX_LOG_ERROR, "Invalid NAL unit size (%d > %d).\n", (int32_t)len,
                       (int)after);
                return NXERROR_INVALIDDATA;
            }
            extract_length = (int)len;
            next_avc = buf + len;
        } else {
            if (buf > next_avc)
                nx_log(logctx, NX_LOG_WARNING, "Exceeded next NALFF position, re-syncing.\n");
            // Length-prefixed input comes here when a start code cut a unit short of its stated
            // length. The search stops at the next prefix so that prefix bytes are not searched.
            const uint8_t *limit = next_avc > buf ? next_avc : end;
            int skip = find_next_start_code(buf, limit);
            buf = skip > end - buf ? end : buf + skip;
            if (buf >= end) {
                if (pkt->nal_count > 0)
                    return 0;
                nx_log(logctx, NX_LOG_ERROR, "No start code is found.\n");
                return NXERROR_INVALIDDATA;
            }
            // Only an upper bound: kr_h2645_extract_rbsp stops earlier at the next start code.
            extract_length = (int)((next_avc > buf ? next_avc : end) - buf);
            // No further start code before the prefix, so the next turn reads that prefix.
            if (buf == next_avc)
                continue;
            if (buf > next_avc)
                return 0;
        }

        if (pkt->nal_count >= pkt->nals_allocated) {
            if (pkt->nals_allocated >= 24403222)
                return NXERROR(ENOMEM);
            const size_t bytes = sizeof(KRH2645NAL) * (size_t)(pkt->nals_allocated + 1);
            auto *grown = static_cast<KRH2645NAL *>(nx_realloc(pkt->nals, bytes));
            if (!grown)
                return NXERROR(ENOMEM);
            pkt->nals = grown;
            pkt->nals_bytes = (unsigned)bytes;
            KRH2645NAL *fresh = &pkt->nals[pkt->nals_allocated];
            memset(fresh, 0, sizeof(*fresh));
            // An escape takes three input bytes, so a third of the length is enough for all of
            // them; above 1024 the array starts there and doubles on demand.
            const int cap = extract_length / 3 + 1 < 1024 ? extract_length / 3 + 1 : 1024;
            fresh->skipped_pos = static_cast<int *>(nx_malloc_array((size_t)cap, sizeof(int)));
            if (!fresh->skipped_pos)
                return NXERROR(ENOMEM);
            fresh->skipped_capacity = cap;
            // Raised only once the entry has its array, so after a failed allocation the slot is
            // cleared and set up again on the next try.
            pkt->nals_allocated++;
        }

        KRH2645NAL *nal = &pkt->nals[pkt->nal_count];
        const int consumed =
            kr_h2645_extract_rbsp(buf, extract_length, pkt, nal, small_padding);
        if (consumed < 0)
            return consumed;
        if (nalff && consumed != extract_length && extract_length)
            nx_log(logctx, NX_LOG_DEBUG, "NALFF: Consumed only %d bytes instead of %d\n",
                   consumed, extract_length);
        buf += consumed;

        // Keep zeros that precede an MPEG-PS video start code in the unit.
        const bool skip_trailing_zeros = !(end - buf >= 4 && NX_RB32(buf) == 0x000001E0);
        nal->size_bits = bit_length(nal, min_size, skip_trailing_zeros);
        // Drops units that were all zeros as well as those for which bit_length returned an error.
        if (nal->size <= 0 || nal->size_bits <= 0)
            continue;

        kr_br_init(&nal->gb, nal->data, nal->size_bits);
        // Cleared because the slot may hold an old type, which the warning below would print if
        // the header fails early.
        nal->type = 0;
        if (codec_id == NX_CODEC_ID_HEVC)
            ret = parse_hevc_header(nal, logctx);
        else if (codec_id == NX_CODEC_ID_VVC)
            ret = parse_vvc_header(nal, logctx);
        else if (codec_id == NX_CODEC_ID_LCEVC)
            ret = parse_lcevc_header(nal, logctx);
        else
            ret = parse_h264_header(nal, logctx);
        // Checked before ret, so layer 63 units are dropped without a warning even when their
        // temporal_id was invalid.
        if (codec_id == NX_CODEC_ID_HEVC && nal->nuh_layer_id == 63)
            continue;
        if (ret < 0) {
            nx_log(logctx, NX_LOG_WARNING,
                   "Failed to parse header of NALU (type %d): \"%s\". Skipping NALU.\n", nal->type,
                   nx_err2str(ret));
            continue;
        }
        pkt->nal_count++;
    }
    return 0;
}

void kr_h2645_packet_uninit(KRH2645Packet *pkt)
{
    // Runs over nals_allocated, not nal_count, because entries unused by the last packet still own
    // their position arrays. They must be freed before the nals array that holds the pointers.
    for (int i = 0; i < pkt->nals_allocated; i++)
        nx_freep(&pkt->nals[i].skipped_pos);
    nx_freep(&pkt->nals);
    pkt->nals_allocated = 0;
    pkt->nals_bytes = 0;
    pkt->nal_count = 0;
    release_rbsp(pkt);
    pkt->rbsp_used = 0;
}
