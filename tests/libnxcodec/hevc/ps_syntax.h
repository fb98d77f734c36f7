// Test helpers: HEVC parameter sets written field by field with BitString,
// and a store with a codec context that reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libnxcodec/hevc/ps.h"
#include "libnxcodec/nxcodec.h"
#include "tests/libnxcodec/bits_helpers.h"

namespace hevc_syntax {

using Bytes = std::vector<uint8_t>;

// A payload after the two-byte NAL header, as the NAL splitter hands it
// over: the reader covers the bits up to the stop bit.
struct Unit {
    // The readable length is 16 header bits plus the payload, so the stop bit that bytes_of adds
    // lies in the buffer but outside the reader. A 21-bit payload gives bits 37, and 21 bits are
    // left once the header is skipped. The body can run only after buf is built, since gb is set
    // up on buf's data; the Unit must stay alive while gb is being read.
    explicit Unit(const BitString &payload, int type)
        : buf(bytes_of(payload, type)), bits(16 + (int)payload.size())
    {
        kr_br_init(&gb, buf.data(), bits);
        kr_br_skip(&gb, 16);
    }
    static Bytes bytes_of(const BitString &payload, int type)
    {
        BitString all;
        // The type sits above nine lower header bits: six for layer id 0 and three for temporal id
        // plus one, here 1. Type 32 gives 0x4001, the bytes 40 01.
        all.append((uint64_t)(type << 9 | 1), 16);
        for (size_t i = 0; i < payload.size(); i++)
            all.append(payload.bit(i), 1);
        all.append("1");
        return all.bytes();
    }
    PaddedBuffer buf;
    int bits;
    KRBitReader gb;
};

inline void append_ptl(BitString &b, int profile_idc, int level_idc, uint32_t compat = 0,
                       int max_sub_layers = 1)
{
    b.append(0, 3); // profile space, tier
    b.append((uint64_t)profile_idc, 5);
    // With compat 0, only the flag of the profile itself is set. Flag 0 is the top bit of the
    // word, so profile 1 gives 1u << 30. An all-zero flag word cannot be requested through this
    // argument.
    b.append(compat ? compat : (1u << (31 - profile_idc)), 32);
    b.append("1001"); // progressive, frame only
    b.append(0, 44);
    b.append((uint64_t)level_idc, 8);
    // More than one sub-layer adds eight pairs of zero bits, 16 bits whatever the count. For two
    // sub-layers, one pair holds the present flags (no sub-layer profile, no sub-layer level) and
    // seven pairs are alignment.
    if (max_sub_layers > 1) {
        for (int i = 0; i < max_sub_layers - 1; i++)
            b.append("00");
        for (int i = max_sub_layers - 1; i < 8; i++)
            b.append("00");
    }
}

// The defaults describe a plain one-layer VPS; a test changes the fields it is about. Counts hold
// their real values, and vps_bits subtracts the one that the syntax codes, so a count of 0 in
// max_layers or num_layer_sets would wrap around in the unsigned subtraction.
struct VpsFields {
    int vps_id = 0;
    int max_layers = 1;
    int max_sub_layers = 1;
    uint32_t reserved = 0xffff;
    int max_layer_id = 0;
    int num_layer_sets = 1;
    uint64_t layer1_flags = 0; // layer_id_included_flag bits of layer set 1
    bool timing = false;
    uint32_t time_scale = 30000; // over 1001 units per tick
    int num_hrd = 0;
    bool extension = false;
    BitString ext; // after the alignment bits
};

inline BitString vps_bits(const VpsFields &f)
{
    BitString b;
    b.append((uint64_t)f.vps_id, 4);
    b.append("11");
    b.append((uint64_t)f.max_layers - 1, 6);
    b.append((uint64_t)f.max_sub_layers - 1, 3);
    b.append("1");
    b.append(f.reserved, 16);
    append_ptl(b, 1, 60, 0, f.max_sub_layers);
    // A zero ordering-info flag means one triple follows for all sub-layers together: four for the
    // picture buffer minus one, two reordered pictures and no latency limit.
    b.append("0");
    b.append_ue(4);
    b.append_ue(2);
    b.append_ue(0);
    b.append((uint64_t)f.max_layer_id, 6);
    b.append_ue((uint64_t)f.num_layer_sets - 1);
    // Layer set 0 is implied and not written. Each further set takes max_layer_id + 1 flags, so
    // layer1_flags 3 with max_layer_id 1 puts both layers into set 1; sets from 2 on are empty.
    for (int i = 1; i < f.num_layer_sets; i++)
        b.append(i == 1 ? f.layer1_flags : 0, f.max_layer_id + 1);
    b.append(f.timing ? "1" : "0");
    if (f.timing) {
        b.append(1001, 32);
        b.append(f.time_scale, 32);
        b.append("0");
        b.append_ue((uint64_t)f.num_hrd);
        for (int i = 0; i < f.num_hrd; i++) {
            b.append_ue(0); // hrd_layer_set_idx
            // The first HRD record has no such flag because its common part is implied. Later
            // records set it, so the two flags that follow are present in every record.
            if (i)
                b.append("1"); // cprms_present_flag
            b.append("00");    // no NAL or VCL parameters
            for (int s = 0; s < f.max_sub_layers; s++) {
                b.append("1"); // fixed_pic_rate_general_flag
                b.append_ue(0);
                b.append_ue(0); // cpb_cnt_minus1
            }
        }
    }
    // With one layer the payload ends at the timing part, without an extension flag, and
    // f.extension has no effect. HrdCountBeyondTheBitsLeftFails relies on this: the last bit it
    // drops is the timing flag.
    if (f.max_layers > 1) {
        b.append(f.extension ? "1" : "0");
        if (f.extension) {
            // Alignment is counted from the start of the payload, which equals alignment in the
            // unit because the header is exactly two bytes.
            while ((b.size()) % 8)
                b.append("1");
            for (size_t i = 0; i < f.ext.size(); i++)
                b.append(f.ext.bit(i), 1);
        }
    }
    return b;
}

// The defaults match the main-profile fixture stream in size, depth and block sizes: 320x240, 8
// bits, 64x64 coding tree blocks (log2 3 + 3) and transforms from 4x4 to 32x32 (log2 2 to 2 + 3).
struct SpsFields {
    int vps_id = 0;
    int max_sub_layers = 1;
    int profile_idc = 1;
    int sps_id = 0;
    int chroma_format_idc = 1;
    int width = 320;
    int height = 240;
    bool conf_win = false;
    unsigned win[4] = {0, 0, 0, 0}; // coded (chroma units)
    int bit_depth = 8;
    int bit_depth_chroma = -1; // same as luma
    int log2_max_poc_lsb = 8;
    int dpb_minus1 = 4;
    int reorder = 2;
    int log2_min_cb = 3;
    int diff_cb = 3;
    int log2_min_tb = 2;
    int diff_tb = 3;
    bool scaling_list = false;
    BitString scaling_data; // empty: no scaling_list_data
    bool sao = true;
    bool pcm = false;
    int pcm_bit_depth = 8, pcm_bit_depth_chroma = 8;
    int log2_min_pcm = 3, log2_max_pcm = 3;
    bool pcm_loop_filter_disabled = true;
    BitString rps;          // num_short_term_ref_pic_sets and the sets; empty: 0
    int num_lt = -1;        // -1: no long-term pictures
    BitString vui;          // empty: no VUI
    BitString extension;    // empty: no extension
};

inline BitString sps_bits(const SpsFields &f)
{
    BitString b;
    b.append((uint64_t)f.vps_id, 4);
    b.append((uint64_t)f.max_sub_layers - 1, 3);
    b.append("1");
    append_ptl(b, f.profile_idc, 60, 0, f.max_sub_layers);
    b.append_ue((uint64_t)f.sps_id);
    b.append_ue((uint64_t)f.chroma_format_idc);
    if (f.chroma_format_idc == 3)
        b.append("0");
    b.append_ue((uint64_t)f.width);
    b.append_ue((uint64_t)f.height);
    b.append(f.conf_win ? "1" : "0");
    if (f.conf_win)
        for (unsigned v : f.win)
            b.append_ue(v);
    b.append_ue((uint64_t)f.bit_depth - 8);
    // A negative chroma depth is replaced by the luma depth before the base of 8 is taken off, so
    // -1 is not itself coded.
    b.append_ue((uint64_t)(f.bit_depth_chroma < 0 ? f.bit_depth : f.bit_depth_chroma) - 8);
    b.append_ue((uint64_t)f.log2_max_poc_lsb - 4);
    b.append("0");
    b.append_ue((uint64_t)f.dpb_minus1);
    b.append_ue((uint64_t)f.reorder);
    b.append_ue(0);
    b.append_ue((uint64_t)f.log2_min_cb - 3);
    b.append_ue((uint64_t)f.diff_cb);
    b.append_ue((uint64_t)f.log2_min_tb - 2);
    b.append_ue((uint64_t)f.diff_tb);
    b.append_ue(0);
    b.append_ue(0);
    b.append(f.scaling_list ? "1" : "0");
    if (f.scaling_list) {
        b.append(f.scaling_data.size() ? "1" : "0");
        for (size_t i = 0; i < f.scaling_data.size(); i++)
            b.append(f.scaling_data.bit(i), 1);
    }
    b.append("0"); // amp off
    b.append(f.sao ? "1" : "0");
    b.append(f.pcm ? "1" : "0");
    if (f.pcm) {
        b.append((uint64_t)f.pcm_bit_depth - 1, 4);
        b.append((uint64_t)f.pcm_bit_depth_chroma - 1, 4);
        b.append_ue((uint64_t)f.log2_min_pcm - 3);
        b.append_ue((uint64_t)(f.log2_max_pcm - f.log2_min_pcm));
        b.append(f.pcm_loop_filter_disabled ? "1" : "0");
    }
    if (f.rps.size())
        for (size_t i = 0; i < f.rps.size(); i++)
            b.append(f.rps.bit(i), 1);
    else
        b.append_ue(0);
    b.append(f.num_lt >= 0 ? "1" : "0");
    if (f.num_lt >= 0) {
        b.append_ue((uint64_t)f.num_lt);
        // The count above is written as given, but at most 40 entries follow it, so a test can
        // announce a huge count without building a huge payload. Entry i has the value i as its
        // POC bits and is marked as used by the current picture.
        for (int i = 0; i < f.num_lt && i < 40; i++) {
            b.append((uint64_t)i, f.log2_max_poc_lsb);
            b.append("1");
        }
    }
    b.append("11"); // temporal MVP, strong intra smoothing
    b.append(f.vui.size() ? "1" : "0");
    for (size_t i = 0; i < f.vui.size(); i++)
        b.append(f.vui.bit(i), 1);
    b.append(f.extension.size() ? "1" : "0");
    for (size_t i = 0; i < f.extension.size(); i++)
        b.append(f.extension.bit(i), 1);
    return b;
}

struct PpsFields {
    int pps_id = 0;
    int sps_id = 0;
    bool tiles = false;
    int tile_cols = 1;
    int tile_rows = 1;
    bool uniform = true;
    // With uniform false, the list must hold tile_cols - 1 entries to agree with the count that
    // pps_bits writes; the last column takes what is left of the picture. Row heights follow the
    // same rule.
    std::vector<int> col_widths; // explicit widths of all columns but the last
    std::vector<int> row_heights;
    int merge_level_minus2 = 0;
    bool entropy_sync = true;
    bool sign_data_hiding = true;
    bool cabac_init_present = false;
    int num_ref_idx_default[2] = {1, 1};
    int init_qp_minus26 = 0;
    bool constrained_intra = false;
    bool transform_skip = false;
    bool cu_qp_delta = false;
    int diff_cu_qp_delta_depth = 0;
    int cb_qp_offset = 0, cr_qp_offset = 0;
    bool weighted_pred = true;
    bool weighted_bipred = false;
    bool transquant_bypass = false;
    bool loop_filter_across_slices = true;
    bool deblocking_disabled = false; // through deblocking_filter_control
    bool lists_modification = false;
    BitString extension; // the four extension flags, 4 bits and the extensions
};

inline BitString pps_bits(const PpsFields &f)
{
    BitString b;
    b.append_ue((uint64_t)f.pps_id);
    b.append_ue((uint64_t)f.sps_id);
    b.append("00");
    b.append(0, 3);
    b.append(f.sign_data_hiding, 1);
    b.append(f.cabac_init_present, 1);
    b.append_ue((uint64_t)f.num_ref_idx_default[0] - 1);
    b.append_ue((uint64_t)f.num_ref_idx_default[1] - 1);
    b.append_se(f.init_qp_minus26);
    b.append(f.constrained_intra, 1);
    b.append(f.transform_skip, 1);
    b.append(f.cu_qp_delta ? "1" : "0");
    if (f.cu_qp_delta)
        b.append_ue((uint64_t)f.diff_cu_qp_delta_depth);
    b.append_se(f.cb_qp_offset);
    b.append_se(f.cr_qp_offset);
    b.append("0"); // no slice chroma QP offsets
    b.append(f.weighted_pred, 1);
    b.append(f.weighted_bipred, 1);
    b.append(f.transquant_bypass, 1);
    b.append(f.tiles ? "1" : "0");
    b.append(f.entropy_sync ? "1" : "0");
    if (f.tiles) {
        b.append_ue((uint64_t)f.tile_cols - 1);
        b.append_ue((uint64_t)f.tile_rows - 1);
        b.append(f.uniform ? "1" : "0");
        if (!f.uniform) {
            for (int w : f.col_widths)
                b.append_ue((uint64_t)w - 1);
            for (int h : f.row_heights)
                b.append_ue((uint64_t)h - 1);
        }
        b.append("1");
    }
    b.append(f.loop_filter_across_slices, 1);
    if (f.deblocking_disabled)
        b.append("101"); // control present, no override, disabled
    else
        b.append("0");
    b.append("0");  // no scaling list
    b.append(f.lists_modification, 1);
    b.append_ue((uint64_t)f.merge_level_minus2);
    b.append("0");
    b.append(f.extension.size() ? "1" : "0");
    for (size_t i = 0; i < f.extension.size(); i++)
        b.append(f.extension.bit(i), 1);
    return b;
}

struct Store {
    KRHEVCParamSetStore ps{};
    NXCodecContext *avctx = nx_codec_context_alloc(nullptr);
    // The store owns both the parameter sets and the context, and releases the sets before the
    // context.
    ~Store()
    {
        kr_hevc_ps_uninit(&ps);
        nx_codec_context_free(&avctx);
    }
    int vps(const BitString &b)
    {
        Unit u(b, 32);
        return kr_hevc_decode_vps(&u.gb, avctx, &ps);
    }
    int vps(const VpsFields &f = {}) { return vps(vps_bits(f)); }
    int sps(const BitString &b, unsigned layer = 0, int defdispwin = 0)
    {
        // The Unit lives for this one call, so what the store keeps must not depend on its buffer.
        // The decoder's return value is passed on unchanged, which lets tests check refusals as
        // well as successes.
        Unit u(b, 33);
        return kr_hevc_decode_sps(&u.gb, avctx, &ps, layer, defdispwin);
    }
    int sps(const SpsFields &f) { return sps(sps_bits(f)); }
    int pps(const BitString &b)
    {
        Unit u(b, 34);
        return kr_hevc_decode_pps(&u.gb, avctx, &ps);
    }
    int pps(const PpsFields &f) { return pps(pps_bits(f)); }
};

} // namespace hevc_syntax
