/*
 * Builds an EVC decoder configuration record from extradata holding NAL units with 4-byte length
 * prefixes, or copies the input through when it is a record already. The entry point walks the
 * units, files each wanted one into a slot by type, and takes the header fields from the SPS.
 * Writing starts only after the whole walk and the SPS count check succeed, so rejected input puts
 * nothing into the output. The slots hold pointers into the caller's buffer, which must stay
 * unchanged until the record is written.
 */
#include "libnxformat/evc.h"

#include <cstring>

#include "libnxcodec/defs.h"
#include "libnxcodec/get_bits.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

constexpr int kLengthPrefixSize = 4;
// The unit type sits in the first of these two bytes; the SPS fields start after them.
constexpr int kNalHeaderSize = 2;
// SPS payloads whose bit count would not fit the bit reader.
constexpr int kMaxSpsPayload = 268435392;
// Every SPS field the record takes lies within the first 58 payload bytes,
// even with the longest Exp-Golomb codes.
constexpr int kSpsBytesRead = 64;

// These are the types after the subtraction of one: an SPS carries 25 in its header field and is
// matched here as 24.
enum EvcNalType : int {
    kNalSps = 24,
    kNalPps = 25,
    kNalAps = 26,
    kNalSei = 28,
};

// The record's arrays, in their fixed slot order.
constexpr int kSlotTypes[] = {kNalSps, kNalPps, kNalAps, kNalSei};
// Must equal the number of entries in kSlotTypes, because it bounds both the search there and the
// record's arrays.
constexpr int kNumSlots = 4;

// One slot of the record; nalUnitLength and nalUnit are parallel lists with numNalus entries each.
struct EvcNalArray {
    uint8_t array_completeness;
    uint8_t NAL_unit_type;
    uint16_t numNalus;
    uint16_t *nalUnitLength;
    const uint8_t **nalUnit; // into the caller's extradata
};

struct KREVCConfigRecord {
    uint8_t configurationVersion;
    uint8_t profile_idc;
    uint8_t level_idc;
    uint32_t toolset_idc_h;
    uint32_t toolset_idc_l;
    uint8_t chroma_format_idc;
    uint8_t bit_depth_luma_minus8;
    uint8_t bit_depth_chroma_minus8;
    uint16_t pic_width_in_luma_samples;
    uint16_t pic_height_in_luma_samples;
    // The size of a length prefix less one, so 3 stands for the 4-byte prefixes used here.
    uint8_t lengthSizeMinusOne;
    // Counts slots that hold at least one unit, not kNumSlots, and so matches the arrays that are
    // really written.
    uint8_t num_of_arrays;
    EvcNalArray arrays[kNumSlots];
};

// Owns the element lists of a record for the length of one write.
struct RecordGuard {
    // Zeroed at the start, so the destructor can run after an early return when some lists were
    // never allocated.
    KREVCConfigRecord rec{};
    ~RecordGuard()
    {
        for (EvcNalArray &a : rec.arrays) {
            nx_freep(&a.nalUnitLength);
            nx_freep(&a.nalUnit);
        }
    }
};

// Returns -1 for a type the record does not carry; the caller then skips the unit without failing.
int slot_of(int nal_unit_type)
{
    for (int i = 0; i < kNumSlots; i++)
        if (kSlotTypes[i] == nal_unit_type)
            return i;
    return -1;
}

// Reads the SPS fields of the record from the payload behind the NAL
// header; the last SPS of the extradata wins.
int parse_sps(KREVCConfigRecord *rec, const uint8_t *payload, int payload_size)
{
    if (payload_size >= kMaxSpsPayload)
        return NXERROR_INVALIDDATA;
    // The copy gives the bit reader zeroed padding behind the data, which the caller's buffer may
    // not have after a short or final unit.
    uint8_t bytes[kSpsBytesRead + NX_INPUT_BUFFER_PADDING_SIZE] = {};
    const int n = payload_size < kSpsBytesRead ? payload_size : kSpsBytesRead;
    memcpy(bytes, payload, (size_t)n);
    KRBitReader br;
    kr_br_init8(&br, bytes, n);

    // Fields are variable-length and packed without gaps, so every read must stay in this order,
    // even for a value that is not kept. An id of 0 takes a single bit, so profile_idc then starts
    // at bit 1.
    if (kr_br_read_ue_long(&br) > 15) // sps_seq_parameter_set_id
        return NXERROR_INVALIDDATA;
    rec->profile_idc = (uint8_t)kr_br_read(&br, 8);
    rec->level_idc = (uint8_t)kr_br_read(&br, 8);
    rec->toolset_idc_h = kr_br_read_long(&br, 32);
    rec->toolset_idc_l = kr_br_read_long(&br, 32);
    const uint32_t chroma_format_idc = kr_br_read_ue_long(&br);
    if (chroma_format_idc > 3)
        return NXERROR_INVALIDDATA;
    rec->chroma_format_idc = (uint8_t)chroma_format_idc;
    rec->pic_width_in_luma_samples = (uint16_t)kr_br_read_ue_long(&br);
    rec->pic_height_in_luma_samples = (uint16_t)kr_br_read_ue_long(&br);
    const uint32_t bit_depth_luma_minus8 = kr_br_read_ue_long(&br);
    const uint32_t bit_depth_chroma_minus8 = kr_br_read_ue_long(&br);
    // A value up to 6, meaning 14-bit samples, fits the three bits that each depth gets in the
    // record's packed byte.
    if (bit_depth_luma_minus8 > 6 || bit_depth_chroma_minus8 > 6)
        return NXERROR_INVALIDDATA;
    rec->bit_depth_luma_minus8 = (uint8_t)bit_depth_luma_minus8;
    rec->bit_depth_chroma_minus8 = (uint8_t)bit_depth_chroma_minus8;
    return 0;
}

// Appends a unit to its slot without copying its bytes. On failure the lists may already have
// grown, but RecordGuard frees them whatever the count says.
int add_unit(KREVCConfigRecord *rec, int slot, int nal_unit_type, const uint8_t *unit,
             int size, int ps_array_completeness)
{
    // The record keeps 16-bit unit lengths: a longer unit cannot be stored
    // whole and is refused rather than cut.
    if (size > UINT16_MAX)
        return NXERROR_INVALIDDATA;
    EvcNalArray *a = &rec->arrays[slot];
    const int count = a->numNalus + 1;
    int ret = nx_reallocp_array(&a->nalUnitLength, count, sizeof(*a->nalUnitLength));
    if (ret < 0)
        return ret;
    ret = nx_reallocp_array(&a->nalUnit, count, sizeof(*a->nalUnit));
    if (ret < 0)
        return ret;
    a->nalUnitLength[a->numNalus] = (uint16_t)size;
    a->nalUnit[a->numNalus] = unit;
    a->NAL_unit_type = (uint8_t)nal_unit_type;
    // Raised only after both lists have room, so the count never covers an entry that was not
    // filled in.
    a->numNalus++;
    // An SEI array keeps completeness 0 whatever the caller asked for; the flag applies to the
    // parameter sets.
    if (nal_unit_type != kNalSei)
        a->array_completeness = (uint8_t)ps_array_completeness;
    if (a->numNalus == 1)
        rec->num_of_arrays++;

    if (nal_unit_type == kNalSps) {
        // A one-byte unit would otherwise make the payload size -1.
        if (size < kNalHeaderSize)
            return NXERROR_INVALIDDATA;
        return parse_sps(rec, unit + kNalHeaderSize, size - kNalHeaderSize);
    }
    return 0;
}

// Changes nothing in the record; empty slots are skipped just as in the written form.
void log_record(const KREVCConfigRecord &rec)
{
    nx_log(nullptr, NX_LOG_TRACE, "configurationVersion:                %u\n",
           (unsigned)rec.configurationVersion);
    nx_log(nullptr, NX_LOG_TRACE, "profile_idc:                         %u\n",
           (unsigned)rec.profile_idc);
    nx_log(nullptr, NX_LOG_TRACE, "level_idc:                           %u\n",
           (unsigned)rec.level_idc);
    nx_log(nullptr, NX_LOG_TRACE, "toolset_idc_h:                       %u\n",
           (unsigned)rec.toolset_idc_h);
    nx_log(nullptr, NX_LOG_TRACE, "toolset_idc_l:                        %u\n",
           (unsigned)rec.toolset_idc_l);
    nx_log(nullptr, NX_LOG_TRACE, "chroma_format_idc:                    %u\n",
           (unsigned)rec.chroma_format_idc);
    nx_log(nullptr, NX_LOG_TRACE, "bit_depth_luma_minus8:               %u\n",
           (unsigned)rec.bit_depth_luma_minus8);
    nx_log(nullptr, NX_LOG_TRACE, "bit_depth_chroma_minus8:             %u\n",
           (unsigned)rec.bit_depth_chroma_minus8);
    nx_log(nullptr, NX_LOG_TRACE, "pic_width_in_luma_samples:           %u\n",
           (unsigned)rec.pic_width_in_luma_samples);
    nx_log(nullptr, NX_LOG_TRACE, "pic_height_in_luma_samples:          %u\n",
           (unsigned)rec.pic_height_in_luma_samples);
    nx_log(nullptr, NX_LOG_TRACE, "lengthSizeMinusOne:                  %u\n",
           (unsigned)rec.lengthSizeMinusOne);
    nx_log(nullptr, NX_LOG_TRACE, "num_of_arrays:                       %u\n",
           (unsigned)rec.num_of_arrays);
    for (unsigned i = 0; i < kNumSlots; i++) {
        const EvcNalArray &a = rec.arrays[i];
        if (!a.numNalus)
            continue;
        nx_log(nullptr, NX_LOG_TRACE, "array_completeness[%u]:               %u\n",
               i, (unsigned)a.array_completeness);
        nx_log(nullptr, NX_LOG_TRACE, "NAL_unit_type[%u]:                    %u\n",
               i, (unsigned)a.NAL_unit_type);
        nx_log(nullptr, NX_LOG_TRACE, "numNalus[%u]:                         %u\n",
               i, (unsigned)a.numNalus);
        for (unsigned j = 0; j < a.numNalus; j++)
            nx_log(nullptr, NX_LOG_TRACE, "nalUnitLength[%u][%u]:                 %u\n",
                   i, j, (unsigned)a.nalUnitLength[j]);
    }
}

void write_record(NXIOContext *pb, const KREVCConfigRecord &rec)
{
    nxio_w8(pb, rec.configurationVersion);
    nxio_w8(pb, rec.profile_idc);
    nxio_w8(pb, rec.level_idc);
    nxio_wb32(pb, rec.toolset_idc_h);
    nxio_wb32(pb, rec.toolset_idc_l);
    // Two bits of chroma format, then three for each depth: 4:2:0 with 10-bit samples gives 1 << 6
    // | 2 << 3 | 2 = 0x52.
    nxio_w8(pb, rec.chroma_format_idc << 6 | rec.bit_depth_luma_minus8 << 3 |
                    rec.bit_depth_chroma_minus8);
    nxio_wb16(pb, rec.pic_width_in_luma_samples);
    nxio_wb16(pb, rec.pic_height_in_luma_samples);
    nxio_w8(pb, rec.lengthSizeMinusOne);
    nxio_w8(pb, rec.num_of_arrays);
    // Slot order decides the output order, so SPS comes first even if the extradata began with a
    // PPS. Units within a slot keep their input order.
    for (const EvcNalArray &a : rec.arrays) {
        if (!a.numNalus)
            continue;
        // The completeness flag is the top bit and the type the low six: a complete SPS array
        // starts with 0x80 | 24 = 0x98.
        nxio_w8(pb, a.array_completeness << 7 | (a.NAL_unit_type & 0x3f));
        nxio_wb16(pb, a.numNalus);
        for (int j = 0; j < a.numNalus; j++) {
            nxio_wb16(pb, a.nalUnitLength[j]);
            nxio_write(pb, a.nalUnit[j], a.nalUnitLength[j]);
        }
    }
}

} // namespace

// Returns 0 once the record has been handed to pb, or a negative error for input it refuses.
// ps_array_completeness should be 0 or 1, since it ends up as a single bit.
int kr_isom_write_evcc(NXIOContext *pb, const uint8_t *data, int size, int ps_array_completeness)
{
    if (!data || size < 8)
        return NXERROR_INVALIDDATA;
    // In length-prefixed input a first byte of 1 would mean a unit of at least 16 MiB, so the
    // version byte is enough to tell the two forms apart.
    if (data[0] == 1) { // a finished record
        nxio_write(pb, data, size);
        return 0;
    }

    RecordGuard guard;
    KREVCConfigRecord &rec = guard.rec;
    rec.configurationVersion = 1;
    rec.lengthSizeMinusOne = 3;

    const uint8_t *p = data;
    int left = size;
    while (left > kLengthPrefixSize) {
        const uint32_t nal_size = NX_RB32(p);
        // A zero length, or one that runs past the end, stops the walk without an error; the units
        // gathered so far still count.
        if (!nal_size || nal_size > (uint32_t)(left - kLengthPrefixSize))
            break;
        p += kLengthPrefixSize;
        left -= kLengthPrefixSize;
        // A single remaining byte cannot hold the two-byte NAL header.
        if (left == 1)
            return NXERROR_INVALIDDATA;

        // The header byte holds the forbidden bit, six bits of type plus one, and one bit of the
        // next field. For 0x32 that is 0, then 25, so the type is 24, an SPS.
        const int forbidden_zero_bit = p[0] >> 7;
        const int nal_unit_type_plus1 = (p[0] >> 1) & 0x3f;
        if (forbidden_zero_bit || !nal_unit_type_plus1)
            return NXERROR_INVALIDDATA;
        const int nal_unit_type = nal_unit_type_plus1 - 1;
        const int slot = slot_of(nal_unit_type);
        if (slot >= 0) {
            const int ret = add_unit(&rec, slot, nal_unit_type, p, (int)nal_size,
                                     ps_array_completeness);
            if (ret < 0)
                return ret;
        }
        // Runs for skipped types too, so an unknown unit does not throw off the position of the
        // next prefix.
        p += nal_size;
        left -= (int)nal_size;
    }

    log_record(rec);

    // Slot 0 is the SPS slot. Without an SPS the profile, level and picture size would still be
    // zero, so such input is refused.
    const int num_sps = rec.arrays[0].numNalus;
    if (num_sps < 1 || num_sps > 16)
        return NXERROR_INVALIDDATA;

    write_record(pb, rec);
    return 0;
}
