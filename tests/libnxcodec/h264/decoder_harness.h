// Test helper for the H.264 decoder: opens its table directly on a
// fixture's avcC, feeds length-prefixed samples as packets and collects
// the output; and rewrites one slice header of a sample from parsed
// fields (the slice data bits are copied after the new header).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "libnxcodec/codec_internal.h"
#include "libnxcodec/get_bits.h"
#include "libnxcodec/h2645_parse.h"
#include "libnxcodec/h264/parse.h"
#include "libnxcodec/h264/ps.h"
#include "libnxcodec/h264/h264dec.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/frame.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "tests/libnxcodec/bits_helpers.h"
#include "tests/libnxformat/nal_fixtures.h"

namespace h264test {

using Bytes = std::vector<uint8_t>;

// One decoded frame reduced to plain values, so it stays usable after receive() unreferences the
// shared NXFrame it was read from.
struct OutFrame {
    int width, height;
    std::string pixfmt;
    int64_t pts;
    int flags;
};

// A decoder on the H.264 table, opened with the given extradata.
class Decoder {
public:
    explicit Decoder(const Bytes &extradata,
                     const std::vector<std::pair<std::string, std::string>> &opts = {})
    {
        ctx_ = nx_codec_context_alloc(&kr_h264_decoder.p);
        if (!extradata.empty()) {
            // The 64 extra bytes are zeroed and are left out of extradata_size below, so a reader
            // that runs past the record meets zeros. The extradata has to be in place before
            // nxcodec_open2 is called.
            ctx_->extradata = static_cast<uint8_t *>(nx_mallocz(extradata.size() + 64));
            std::copy(extradata.begin(), extradata.end(), ctx_->extradata);
            ctx_->extradata_size = (int)extradata.size();
        }
        NXDictionary *d = nullptr;
        for (const auto &[k, v] : opts)
            nx_dict_set(&d, k.c_str(), v.c_str(), 0);
        open_result = nxcodec_open2(ctx_, &kr_h264_decoder.p, &d);
        nx_dict_free(&d);
        frame_ = nx_frame_alloc();
    }
    ~Decoder()
    {
        nx_frame_free(&frame_);
        nx_codec_context_free(&ctx_);
    }
    // Both raw pointers are freed in the destructor, so a copy would free them a second time.
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    // Sends one packet (pts = its number) and collects what comes out;
    // the send result.
    int send(const Bytes &data)
    {
        NXPacket *pkt = nx_packet_create();
        nx_packet_new_payload(pkt, (int)data.size());
        std::copy(data.begin(), data.end(), pkt->data);
        // The counter advances on every call, even when the send then fails, so the third call has
        // pts 2 whatever happened to the first two. That lets a test match an entry in frames to
        // its packet.
        pkt->pts = pkt->dts = next_pts_++;
        const int ret = nx_codec_send_packet(ctx_, pkt);
        nx_packet_destroy(&pkt);
        // Output is collected even after a failed send, and ret is saved first so that the caller
        // still sees the send's own result.
        receive();
        return ret;
    }
    void drain()
    {
        // A null packet signals the end of the stream, which makes the decoder give up the frames
        // it was holding back for reordering. They are appended to frames after those already
        // collected.
        nx_codec_send_packet(ctx_, nullptr);
        receive();
    }
    // The cast holds because the constructor allocates the context from the H.264 table. It lets a
    // test look at decoder state that the public API does not show.
    KRH264Context *priv() { return static_cast<KRH264Context *>(ctx_->priv_data); }
    NXCodecContext *ctx() { return ctx_; }

    // Result of nxcodec_open2. The constructor does not assert on it, so a test can also expect
    // the open to be refused.
    int open_result = 0;
    std::vector<OutFrame> frames;

private:
    void receive()
    {
        // Any negative result ends the loop, whether more input is needed or the stream has ended,
        // and the value itself is not kept.
        while (nx_codec_receive_frame(ctx_, frame_) >= 0) {
            const char *name = nx_get_pix_fmt_name(frame_->format);
            // The name may be null for a format without one, and a std::string must not be built
            // from a null pointer, hence the "?".
            frames.push_back({frame_->width, frame_->height, name ? name : "?", frame_->pts,
                              frame_->flags});
            nx_frame_unref(frame_);
        }
    }
    NXCodecContext *ctx_ = nullptr;
    NXFrame *frame_ = nullptr;
    int64_t next_pts_ = 0;
};

// Loads a track and parses its avcC record into ps, the store that parse_slice and write_slice
// need for field widths and optional fields. ok is true only if both steps succeed, so check it
// before using ps.
struct Fixture {
    Mp4AvcTrack track;
    // Value-initialised so that the destructor is given an empty store when the file could not be
    // read and nothing was parsed.
    KRH264ParamSetStore ps{};
    bool ok = false;
    explicit Fixture(const std::string &name)
    {
        ok = read_mp4_avc_track(read_test_file(name), &track);
        int is_avc = 0, nal_length_size = 0;
        // Readers may look past the record's end into the zeroed padding.
        std::vector<uint8_t> avcc = track.avcc;
        // resize fills the new bytes with zeros. The call below still passes the unpadded size
        // from track.avcc, so the padding is not parsed as part of the record.
        avcc.resize(avcc.size() + NX_INPUT_BUFFER_PADDING_SIZE);
        if (ok)
            ok = kr_h264_read_extradata(avcc.data(), (int)track.avcc.size(), &ps, &is_avc,
                                        &nal_length_size, 0, nullptr) >= 0;
    }
    ~Fixture() { kr_h264_free_param_sets(&ps); }
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;
};

// The slice header of ITU-T H.264 clause 7.3.3 as far as the fixtures use
// it (no weight tables, no SP/SI); every field can be edited and written
// back.
struct SliceHeader {
    int nal_ref_idc = 0, nal_type = 0;
    // slice_type keeps the coded value, so a 7 is written back as 7 and not as 2; use base_type()
    // to test for the kind of slice.
    uint32_t first_mb = 0, slice_type = 0, pps_id = 0, frame_num = 0;
    int field_pic = 0, bottom_field = 0;
    uint32_t idr_pic_id = 0, poc_lsb = 0;
    int32_t delta_poc_bottom = 0;
    uint32_t redundant_pic_cnt = 0;
    int direct_spatial = 0;
    // The counts below are read and written only when this flag is set. With it clear they stay 0
    // and do not show the PPS defaults, so an edit that changes a count must set the flag too.
    int override_flag = 0;
    uint32_t num_ref_idx_minus1[2] = {0, 0};
    std::vector<std::pair<uint32_t, uint32_t>> modifications[2]; // op 3 ends, not stored
    // Entries in modifications reach the output only if the flag for that list is 1.
    int modification_flag[2] = {0, 0};
    // Marking: IDR flags, or adaptive operations (opcode, args...).
    int no_output_of_prior_pics = 0, long_term_reference = 0;
    int adaptive = 0;
    // Each entry is an opcode followed by its arguments in stream order, for example {3, a, b} or
    // {1, a}; the closing 0 is not stored. write_slice emits the values unchecked, so an edited
    // entry needs the right number of arguments.
    std::vector<std::vector<uint32_t>> mmco;
    uint32_t cabac_init_idc = 0;
    int32_t qp_delta = 0;
    uint32_t deblocking_idc = 0;
    int32_t alpha_div2 = 0, beta_div2 = 0;

    int base_type() const { return (int)(slice_type % 5); } // 0 P, 1 B, 2 I
};

// Splits one slice NAL unit (header byte first, escaped) into its header
// fields and the RBSP bits of the slice data.
inline bool parse_slice(const Bytes &nal, const KRH264ParamSetStore &ps, SliceHeader *h,
                        BitString *data)
{
    KRH2645Packet pkt{};
    // The splitter is used in its start-code mode, so the bare unit gets a 00 00 01 prefix. The 64
    // zero bytes added behind it are padding and are subtracted from the length passed in.
    Bytes annexb{0, 0, 1};
    annexb.insert(annexb.end(), nal.begin(), nal.end());
    annexb.resize(annexb.size() + 64);
    const int ret = kr_h2645_packet_split(&pkt, annexb.data(), (int)annexb.size() - 64, nullptr,
                                          0, NX_CODEC_ID_H264, 0);
    if (ret < 0 || pkt.nal_count != 1) {
        kr_h2645_packet_uninit(&pkt);
        return false;
    }
    const KRH2645NAL &n = pkt.nals[0];
    // A copy of the reader, so n.gb keeps its position. It still reads memory held by pkt, which
    // is why pkt is released only after the last bit has been copied.
    KRBitReader gb = n.gb;
    h->nal_ref_idc = n.ref_idc;
    h->nal_type = n.type;
    h->first_mb = kr_br_read_ue_long(&gb);
    h->slice_type = kr_br_read_ue_long(&gb);
    h->pps_id = kr_br_read_ue_long(&gb);
    const KRH264PPS *pps = ps.pps_slots[h->pps_id];
    const KRH264SPS *sps = pps->sps_ref;
    // The width comes from the SPS: with log2_max_frame_num 4 the field takes 4 bits. ps must
    // therefore hold the parameter sets the sample was coded with, or every later field is read
    // from the wrong position.
    h->frame_num = kr_br_read(&gb, sps->log2_max_frame_num);
    if (!sps->frame_mbs_only_flag) {
        h->field_pic = kr_br_read1(&gb);
        if (h->field_pic)
            h->bottom_field = kr_br_read1(&gb);
    }
    if (n.type == 5)
        h->idr_pic_id = kr_br_read_ue_long(&gb);
    if (sps->pic_order_cnt_type == 0) {
        h->poc_lsb = kr_br_read(&gb, sps->log2_max_pic_order_cnt_lsb);
        if (pps->bottom_field_pic_order_in_frame_present_flag && !h->field_pic)
            h->delta_poc_bottom = kr_br_read_se(&gb);
    }
    if (pps->redundant_pic_cnt_present_flag)
        h->redundant_pic_cnt = kr_br_read_ue_long(&gb);
    const int base = h->base_type();
    if (base == 1)
        h->direct_spatial = kr_br_read1(&gb);
    if (base != 2) {
        h->override_flag = kr_br_read1(&gb);
        if (h->override_flag) {
            h->num_ref_idx_minus1[0] = kr_br_read_ue_long(&gb);
            if (base == 1)
                h->num_ref_idx_minus1[1] = kr_br_read_ue_long(&gb);
        }
        // A P slice has one list and a B slice two, list 0 first.
        for (int list = 0; list < (base == 1 ? 2 : 1); list++) {
            h->modification_flag[list] = kr_br_read1(&gb);
            // The flag does not change inside the loop; it only decides whether to enter, and op 3
            // is what ends the list.
            while (h->modification_flag[list]) {
                const uint32_t op = kr_br_read_ue_long(&gb);
                if (op == 3)
                    break;
                h->modifications[list].push_back({op, kr_br_read_ue_long(&gb)});
            }
        }
    }
    if (n.ref_idc) {
        if (n.type == 5) {
            h->no_output_of_prior_pics = kr_br_read1(&gb);
            h->long_term_reference = kr_br_read1(&gb);
        } else {
            h->adaptive = kr_br_read1(&gb);
            while (h->adaptive) {
                std::vector<uint32_t> op{kr_br_read_ue_long(&gb)};
                if (op[0] == 0)
                    break;
                // Opcode 3 passes both tests and so reads two values, opcodes 1, 2, 4 and 6 read
                // one, and 5 reads none.
                if (op[0] == 1 || op[0] == 3)
                    op.push_back(kr_br_read_ue_long(&gb));
                if (op[0] == 2 || op[0] == 3 || op[0] == 4 || op[0] == 6)
                    op.push_back(kr_br_read_ue_long(&gb));
                h->mmco.push_back(op);
            }
        }
    }
    if (pps->entropy_coding_mode_flag && base != 2)
        h->cabac_init_idc = kr_br_read_ue_long(&gb);
    h->qp_delta = kr_br_read_se(&gb);
    if (pps->deblocking_filter_control_present_flag) {
        h->deblocking_idc = kr_br_read_ue_long(&gb);
        if (h->deblocking_idc != 1) {
            h->alpha_div2 = kr_br_read_se(&gb);
            h->beta_div2 = kr_br_read_se(&gb);
        }
    }
    // The rest, stop bit included (size_bits stops before it).
    const int left = kr_br_left(&gb);
    // If the header ran past the end, left is negative, nothing is copied here and the function
    // returns false below.
    for (int i = 0; i < left; i++)
        data->append(kr_br_read1(&gb), 1);
    data->append(1, 1);
    // With weighted_pred_flag set, a P slice carries a weight table that is not read above, so the
    // split between header and data would be wrong. The test comes last, so h and data are already
    // filled in when false is returned.
    const bool good = !pps->weighted_pred_flag && left >= 0;
    kr_h2645_packet_uninit(&pkt);
    return good;
}

// The NAL unit (header byte first, escaped) of a header and data bits.
inline Bytes write_slice(const SliceHeader &h, const BitString &data,
                         const KRH264ParamSetStore &ps)
{
    // The fields below follow parse_slice in the same order and under the same conditions, so a
    // change to one function needs the same change in the other. The conditions use the edited
    // header: a new pps_id selects the parameter sets that decide which fields are written.
    const KRH264PPS *pps = ps.pps_slots[h.pps_id];
    const KRH264SPS *sps = pps->sps_ref;
    BitString b;
    // These three fields make up the NAL header byte: nal_ref_idc 3 and nal_type 5 give 0 11
    // 00101, which is 0x65.
    b.append(0, 1);
    b.append(h.nal_ref_idc, 2);
    b.append(h.nal_type, 5);
    b.append_ue(h.first_mb);
    b.append_ue(h.slice_type);
    b.append_ue(h.pps_id);
    b.append(h.frame_num, sps->log2_max_frame_num);
    if (!sps->frame_mbs_only_flag) {
        b.append(h.field_pic, 1);
        if (h.field_pic)
            b.append(h.bottom_field, 1);
    }
    if (h.nal_type == 5)
        b.append_ue(h.idr_pic_id);
    if (sps->pic_order_cnt_type == 0) {
        b.append(h.poc_lsb, sps->log2_max_pic_order_cnt_lsb);
        if (pps->bottom_field_pic_order_in_frame_present_flag && !h.field_pic)
            b.append_se(h.delta_poc_bottom);
    }
    if (pps->redundant_pic_cnt_present_flag)
        b.append_ue(h.redundant_pic_cnt);
    const int base = h.base_type();
    if (base == 1)
        b.append(h.direct_spatial, 1);
    if (base != 2) {
        b.append(h.override_flag, 1);
        if (h.override_flag) {
            b.append_ue(h.num_ref_idx_minus1[0]);
            if (base == 1)
                b.append_ue(h.num_ref_idx_minus1[1]);
        }
        for (int list = 0; list < (base == 1 ? 2 : 1); list++) {
            b.append(h.modification_flag[list], 1);
            if (!h.modification_flag[list])
                continue;
            for (const auto &[op, v] : h.modifications[list]) {
                b.append_ue(op);
                b.append_ue(v);
            }
            // Written whenever the flag is set, even with no entries, because the reader looks for
            // op 3 to end the list.
            b.append_ue(3);
        }
    }
    // Setting nal_ref_idc to 0 in an edit drops the marking fields altogether, and changing
    // nal_type between 1 and 5 switches which of the two forms is written.
    if (h.nal_ref_idc) {
        if (h.nal_type == 5) {
            b.append(h.no_output_of_prior_pics, 1);
            b.append(h.long_term_reference, 1);
        } else {
            b.append(h.adaptive, 1);
            if (h.adaptive) {
                for (const auto &op : h.mmco)
                    for (uint32_t v : op)
                        b.append_ue(v);
                b.append_ue(0);
            }
        }
    }
    if (pps->entropy_coding_mode_flag && base != 2)
        b.append_ue(h.cabac_init_idc);
    b.append_se(h.qp_delta);
    if (pps->deblocking_filter_control_present_flag) {
        b.append_ue(h.deblocking_idc);
        if (h.deblocking_idc != 1) {
            b.append_se(h.alpha_div2);
            b.append_se(h.beta_div2);
        }
    }
    // Copied bit by bit because the new header can end at any bit position within a byte.
    for (size_t i = 0; i < data.size(); i++)
        b.append(data.bit(i), 1);
    // data already ends with the stop bit that parse_slice appended, so none is added here.
    // Escaping has to come last, since it depends on the final byte sequence.
    return escape_rbsp(b.bytes());
}

// A length-prefixed sample with its slice NAL units changed by edit
// (called with each slice's header; the other units stay).
inline Bytes rewrite_sample(const Bytes &sample, const KRH264ParamSetStore &ps,
                            const std::function<void(SliceHeader &)> &edit)
{
    Bytes out;
    for (const Bytes &nal : split_length_prefixed(sample)) {
        Bytes unit = nal;
        // The type is the low five bits of the header byte: 0x65 gives 5 and 0x41 gives 1. An
        // empty unit counts as type 0 and is passed through.
        const int type = nal.empty() ? 0 : nal[0] & 0x1f;
        if (type == 1 || type == 5) {
            SliceHeader h;
            BitString data;
            EXPECT_TRUE(parse_slice(nal, ps, &h, &data));
            // Runs once for each slice, so in a picture of several slices the edit applies to them
            // all unless it checks a field such as first_mb.
            edit(h);
            unit = write_slice(h, data, ps);
        }
        // The length is taken after the rewrite, as new field values and escape bytes can change
        // it. It is stored in four bytes, high byte first: 300 becomes 00 00 01 2C.
        const uint32_t n = (uint32_t)unit.size();
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// The header of the first slice of a sample.
inline SliceHeader first_slice(const Bytes &sample, const KRH264ParamSetStore &ps)
{
    // Returned with its default values if the sample has no unit of type 1 or 5.
    SliceHeader h;
    for (const Bytes &nal : split_length_prefixed(sample)) {
        const int type = nal.empty() ? 0 : nal[0] & 0x1f;
        if (type == 1 || type == 5) {
            BitString data;
            parse_slice(nal, ps, &h, &data);
            break;
        }
    }
    return h;
}

} // namespace h264test
