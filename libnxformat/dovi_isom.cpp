/*
 * Converts between the in-memory Dolby Vision configuration record and its packed bytes. Both
 * directions share one layout: two version bytes, a big-endian 16-bit word holding profile, level
 * and three flags, and a fifth byte with compatibility id and compression. A change to the shifts
 * in one function therefore needs the same change in the other. Filling writes into the caller's
 * buffer and reports no errors, while parsing allocates a record and hands it to the stream's side
 * data.
 */
#include "libnxformat/dovi_isom.h"

#include <cstring>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/packet.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// Larger payloads are refused outright.
constexpr int kMaxDoviBoxPayload = 1 << 30;

const char *dovi_box_type(int profile)
{
    return profile > 10 ? "dvwC" : profile > 7 ? "dvvC" : "dvcC";
}

} // namespace

void kr_isom_fill_dovi_box(void *logctx, uint8_t out[KR_DOVI_CONFIG_BOX_PAYLOAD_SIZE],
                           const NXDOVIDecoderConfigurationRecord *dovi)
{
    // Bytes 5 to 23 keep this zero, as nothing below writes past out[4].
    memset(out, 0, KR_DOVI_CONFIG_BOX_PAYLOAD_SIZE);
    out[0] = dovi->dv_version_major;
    out[1] = dovi->dv_version_minor;
    // Profile 8, level 6 with rpu and bl set gives 4096 + 48 + 4 + 1 = 0x1035. The masks stop an
    // oversized field from spilling into its neighbour.
    NX_WB16(out + 2, ((dovi->dv_profile & 0x7f) << 9) | ((dovi->dv_level & 0x3f) << 3) |
                         (!!dovi->rpu_present_flag << 2) | (!!dovi->el_present_flag << 1) |
                         !!dovi->bl_present_flag);
    out[4] = (uint8_t)(((dovi->dv_bl_signal_compatibility_id & 0x0f) << 4) |
                       ((dovi->dv_md_compression & 0x03) << 2));

    nx_log(logctx, NX_LOG_DEBUG,
           "DOVI in %s box, version: %d.%d, profile: %d, level: %d, rpu flag: %d, el flag: %d, "
           "bl flag: %d, compatibility id: %d, compression: %d\n",
           dovi_box_type(dovi->dv_profile), dovi->dv_version_major, dovi->dv_version_minor,
           dovi->dv_profile, dovi->dv_level, dovi->rpu_present_flag, dovi->el_present_flag,
           dovi->bl_present_flag, dovi->dv_bl_signal_compatibility_id, dovi->dv_md_compression);
}

int kr_isom_parse_dvcc_dvvc(void *logctx, NXStream *st, const uint8_t *buf, int size)
{
    if (size < 4 || size > kMaxDoviBoxPayload)
        return NXERROR_INVALIDDATA;

    size_t dovi_size = 0;
    NXDOVIDecoderConfigurationRecord *dovi = nx_dovi_alloc(&dovi_size);
    if (!dovi)
        return NXERROR(ENOMEM);

    dovi->dv_version_major = buf[0];
    dovi->dv_version_minor = buf[1];
    const unsigned bits = NX_RB16(buf + 2);
    dovi->dv_profile = (uint8_t)(bits >> 9);
    dovi->dv_level = (uint8_t)((bits >> 3) & 0x3f);
    dovi->rpu_present_flag = (uint8_t)((bits >> 2) & 1);
    dovi->el_present_flag = (uint8_t)((bits >> 1) & 1);
    dovi->bl_present_flag = (uint8_t)(bits & 1);
    // A four-byte payload is accepted too; these two fields then keep what nx_dovi_alloc put
    // there.
    if (size >= 5) {
        dovi->dv_bl_signal_compatibility_id = buf[4] >> 4;
        dovi->dv_md_compression = (buf[4] >> 2) & 0x03;
    }

    NXCodecParameters *par = st->codecpar;
    if (!nx_side_data_array_add(&par->coded_side_data, &par->nb_coded_side_data,
                                NX_PKT_DATA_DOVI_CONF, dovi, dovi_size)) {
        // Once added, the record belongs to the side data; after a failed add it is still ours to
        // free.
        nx_free(dovi);
        return NXERROR(ENOMEM);
    }

    nx_log(logctx, NX_LOG_TRACE,
           "DOVI in dvcC/dvvC/dvwC box, version: %d.%d, profile: %d, level: %d, rpu flag: %d, "
           "el flag: %d, bl flag: %d, compatibility id: %d, compression: %d\n",
           dovi->dv_version_major, dovi->dv_version_minor, dovi->dv_profile, dovi->dv_level,
           dovi->rpu_present_flag, dovi->el_present_flag, dovi->bl_present_flag,
           dovi->dv_bl_signal_compatibility_id, dovi->dv_md_compression);
    return 0;
}
