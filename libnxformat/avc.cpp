// avcC writer, SPS reader for the record's extension fields, and the
// Annex B form of a record's first parameter sets.
#include "libnxformat/avc.h"

#include <cstring>
#include <memory>

#include "libnxcodec/get_bits.h"
#include "libnxformat/nal.h"
#include "libnxutil/error.h"
#include "libnxutil/intreadwrite.h"
#include "libnxutil/mem.h"
#include "libnxutil/scoped.h"

namespace {


// The three lists of the record, each gathered in its own memory buffer.
struct ParamSetBufs {
    NXIOContext *sps = nullptr;
    NXIOContext *pps = nullptr;
    NXIOContext *sps_ext = nullptr;
    ~ParamSetBufs()
    {
        krio_free_dyn_buf(&sps);
        krio_free_dyn_buf(&pps);
        krio_free_dyn_buf(&sps_ext);
    }
};

enum {
    NAL_SPS = 7,
    NAL_PPS = 8,
    NAL_SPS_EXT = 13,
};

// Largest RBSP the bit reader can address with room to spare.
constexpr uint32_t kMaxRbspBytes = 268435392;

// Sample aspect ratios of aspect_ratio_idc 0 to 16.
constexpr NXRational kPixelAspect[17] = {
    {0, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
    {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
    {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1},
};

bool is_high_profile_family(int profile_idc)
{
    switch (profile_idc) {
    case 44: case 83: case 86: case 100: case 110: case 118:
    case 122: case 128: case 134: case 138: case 139: case 244:
        return true;
    default:
        return false;
    }
}

void skip_scaling_list(KRBitReader *br, int size)
{
    int last = 8, next = 8;
    for (int i = 0; i < size; i++) {
        if (next) {
            int delta = kr_br_read_se(br);
            next = (last + delta) & 0xff;
        }
        if (next)
            last = next;
    }
}

// Appends one unit behind its 16-bit length to a list buffer, counting it
// against the list's limit.
int add_param_set(NXIOContext *list, int *count, int limit, const uint8_t *nal,
                  uint32_t len)
{
    if (len > 65535 || ++*count >= limit)
        return NXERROR_INVALIDDATA;
    nxio_wb16(list, len);
    nxio_write(list, nal, (int)len);
    return 0;
}

} // namespace

int kr_avc_parse_sps(KRAVCSPSInfo *info, const uint8_t *buf, int buf_size)
{
    if (!buf || buf_size < 0)
        return NXERROR_INVALIDDATA;
    uint32_t rbsp_size = 0;
    NxBytes rbsp(kr_nal_unescape_rbsp(buf, (uint32_t)buf_size, &rbsp_size, 0));
    if (!rbsp)
        return NXERROR(ENOMEM);
    if (rbsp_size >= kMaxRbspBytes)
        return NXERROR_INVALIDDATA;

    KRBitReader br;
    kr_br_init8(&br, rbsp.get(), (int)rbsp_size);
    memset(info, 0, sizeof(*info));

    info->profile_idc = (uint8_t)kr_br_read(&br, 8);
    for (int k = 0; k < 6; k++)
        info->constraint_set_flags |= (uint8_t)(kr_br_read1(&br) << k);
    kr_br_skip(&br, 2);
    info->level_idc = (uint8_t)kr_br_read(&br, 8);
    info->id = (uint8_t)kr_br_read_ue_long(&br);

    if (is_high_profile_family(info->profile_idc)) {
        const uint32_t chroma = kr_br_read_ue_long(&br);
        info->chroma_format_idc = (uint8_t)chroma;
        if (chroma == 3)
            kr_br_skip(&br, 1); // separate_colour_plane_flag
        info->bit_depth_luma = (uint8_t)(kr_br_read_ue_long(&br) + 8);
        info->bit_depth_chroma = (uint8_t)(kr_br_read_ue_long(&br) + 8);
        kr_br_skip(&br, 1); // qpprime_y_zero_transform_bypass_flag
        if (kr_br_read1(&br)) { // seq_scaling_matrix_present_flag
            const int lists = chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists; i++)
                if (kr_br_read1(&br))
                    skip_scaling_list(&br, i < 6 ? 16 : 64);
        }
    } else {
        info->chroma_format_idc = 1;
        info->bit_depth_luma = 8;
        info->bit_depth_chroma = 8;
    }

    kr_br_read_ue_long(&br); // log2_max_frame_num_minus4
    const uint32_t poc_type = kr_br_read_ue_long(&br);
    if (poc_type == 0) {
        kr_br_read_ue_long(&br); // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        kr_br_skip(&br, 1); // delta_pic_order_always_zero_flag
        kr_br_read_se(&br); // offset_for_non_ref_pic
        kr_br_read_se(&br); // offset_for_top_to_bottom_field
        // At most 255 offsets exist; a larger count is corrupt and would
        // only spin over the zero padding.
        const uint32_t cycle = kr_br_read_ue_long(&br);
        if (cycle > 255)
            return NXERROR_INVALIDDATA;
        for (uint32_t i = 0; i < cycle; i++)
            kr_br_read_se(&br);
    }

    kr_br_read_ue_long(&br); // max_num_ref_frames
    kr_br_skip(&br, 1);      // gaps_in_frame_num_value_allowed_flag
    kr_br_read_ue_long(&br); // pic_width_in_mbs_minus1
    kr_br_read_ue_long(&br); // pic_height_in_map_units_minus1

    info->frame_mbs_only_flag = (uint8_t)kr_br_read1(&br);
    if (!info->frame_mbs_only_flag)
        kr_br_skip(&br, 1); // mb_adaptive_frame_field_flag
    kr_br_skip(&br, 1);     // direct_8x8_inference_flag
    if (kr_br_read1(&br)) { // frame_cropping_flag
        for (int i = 0; i < 4; i++)
            kr_br_read_ue_long(&br);
    }

    if (kr_br_read1(&br) && kr_br_read1(&br)) { // VUI, aspect ratio info
        const unsigned idc = kr_br_read(&br, 8);
        if (idc == 255) {
            info->sar.num = (int)kr_br_read(&br, 16);
            info->sar.den = (int)kr_br_read(&br, 16);
        } else if (idc < 17) {
            info->sar = kPixelAspect[idc];
        }
    }

    if (!info->sar.den) {
        info->sar.num = 1;
        info->sar.den = 1;
    }
    return 0;
}

int kr_isom_write_avcc(NXIOContext *pb, const uint8_t *data, int len)
{
    if (!data || len < 7)
        return NXERROR_INVALIDDATA;

    // Not Annex B: a finished record, stored as it is.
    if (NX_RB32(data) != 0x00000001 && NX_RB24(data) != 0x000001) {
        nxio_write(pb, data, len);
        return 0;
    }

    uint8_t *raw = nullptr;
    int size = len;
    int ret = kr_nal_write_length_prefixed_buf(data, &raw, &size);
    if (ret < 0)
        return ret;
    NxBytes converted(raw);

    ParamSetBufs lists;
    if ((ret = nxio_open_dyn_buf(&lists.sps)) < 0 ||
        (ret = nxio_open_dyn_buf(&lists.pps)) < 0 ||
        (ret = nxio_open_dyn_buf(&lists.sps_ext)) < 0)
        return ret;

    int nb_sps = 0, nb_pps = 0, nb_sps_ext = 0;
    ret = kr_nal_for_each_length_prefixed(raw, size, [&](const uint8_t *nal, uint32_t len) {
        // An empty unit has no header byte to tell its type.
        switch (len ? nal[0] & 0x1f : -1) {
        case NAL_SPS:
            return add_param_set(lists.sps, &nb_sps, 32, nal, len);
        case NAL_PPS:
            return add_param_set(lists.pps, &nb_pps, 256, nal, len);
        case NAL_SPS_EXT:
            return add_param_set(lists.sps_ext, &nb_sps_ext, 256, nal, len);
        default:
            return 0;
        }
    });
    if (ret < 0)
        return ret;

    uint8_t *sps = nullptr, *pps = nullptr, *sps_ext = nullptr;
    const int sps_size = nxio_get_dyn_buf(lists.sps, &sps);
    const int pps_size = nxio_get_dyn_buf(lists.pps, &pps);
    const int sps_ext_size = nxio_get_dyn_buf(lists.sps_ext, &sps_ext);
    // The three profile bytes are taken from the first SPS, so it must hold
    // them itself rather than borrow bytes of the entry behind it.
    if (sps_size < 6 || pps_size <= 0 || NX_RB16(sps) < 4)
        return NXERROR_INVALIDDATA;

    nxio_w8(pb, 1);      // configurationVersion
    nxio_w8(pb, sps[3]); // AVCProfileIndication
    nxio_w8(pb, sps[4]); // profile_compatibility
    nxio_w8(pb, sps[5]); // AVCLevelIndication
    nxio_w8(pb, 0xff);   // lengthSizeMinusOne = 3
    nxio_w8(pb, 0xe0 | nb_sps);
    nxio_write(pb, sps, sps_size);
    nxio_w8(pb, nb_pps);
    nxio_write(pb, pps, pps_size);

    const int profile_idc = sps[3];
    if (profile_idc != 66 && profile_idc != 77 && profile_idc != 88) {
        KRAVCSPSInfo info;
        ret = kr_avc_parse_sps(&info, sps + 3, sps_size - 3);
        if (ret < 0)
            return ret;
        nxio_w8(pb, 0xfc | info.chroma_format_idc);
        nxio_w8(pb, 0xf8 | (info.bit_depth_luma - 8));
        nxio_w8(pb, 0xf8 | (info.bit_depth_chroma - 8));
        nxio_w8(pb, nb_sps_ext);
        nxio_write(pb, sps_ext, sps_ext_size);
    }
    return 0;
}

int kr_avc_write_annexb_extradata(const uint8_t *in, uint8_t **out, int *size)
{
    *out = nullptr;
    const int n = *size;
    if (!in || n < 4)
        return NXERROR_INVALIDDATA;
    if (NX_RB32(in) == 0x00000001 || NX_RB24(in) == 0x000001)
        return 0;
    if (n < 11 || in[0] != 1)
        return NXERROR_INVALIDDATA;

    const int sps_size = (int)NX_RB16(in + 6);
    if (11 + sps_size > n)
        return NXERROR_INVALIDDATA;
    const uint8_t *sps = in + 8;
    // The PPS count byte behind the first SPS is skipped.
    const int pps_size = (int)NX_RB16(sps + sps_size + 1);
    if (11 + sps_size + pps_size > n)
        return NXERROR_INVALIDDATA;
    const uint8_t *pps = sps + sps_size + 3;

    const int total = 8 + sps_size + pps_size;
    auto *buf = static_cast<uint8_t *>(nx_mallocz((size_t)total + 64));
    if (!buf)
        return NXERROR(ENOMEM);
    NX_WB32(buf, 1);
    memcpy(buf + 4, sps, (size_t)sps_size);
    NX_WB32(buf + 4 + sps_size, 1);
    memcpy(buf + 8 + sps_size, pps, (size_t)pps_size);
    *out = buf;
    *size = total;
    return 0;
}
