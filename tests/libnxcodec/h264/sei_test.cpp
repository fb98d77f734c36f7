// H.264 SEI NAL units, the shared H.264/HEVC messages, A/53 captions and
// HDR Vivid metadata.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libnxcodec/atsc_a53.h"
#include "libnxcodec/codec_id.h"
#include "libnxcodec/dynamic_hdr_vivid_t35.h"
#include "libnxcodec/h264/sei.h"
#include "libnxutil/buffer.h"
#include "libnxutil/error.h"
#include "libnxutil/hdr_dynamic_vivid_metadata.h"
#include "tests/libnxcodec/h264/syntax.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Test rig that owns an SEI state and a parameter set store and feeds them hand-built messages.
// The state lives across read() calls, so one test can check that captions accumulate or that a
// refused message leaves earlier results alone; tests that need a clean start make a new Sei. The
// destructor also runs when an ASSERT leaves the test early.
struct Sei {
    KRH264SEIState sei{};
    KRH264ParamSetStore ps{};
    // Zeroed members are not the rest state: reset sets recovery_frame_cnt and cpb_removal_delay
    // to -1, so it has to run before the first read.
    Sei() { kr_h264_sei_reset(&sei); }
    ~Sei()
    {
        kr_h264_sei_reset(&sei);
        kr_h264_free_param_sets(&ps);
    }
    // One SEI NAL unit made of the given raw message bytes.
    int read(const Bytes &messages)
    {
        // NAL header byte with ref_idc 0 and unit type 6, which is SEI.
        Bytes nal = {0x06};
        nal.insert(nal.end(), messages.begin(), messages.end());
        // RBSP trailing bits: the stop bit and seven zeros, since messages are whole bytes. They
        // are not part of any message.
        nal.push_back(0x80);
        RbspUnit u(nal);
        return kr_h264_read_sei(&sei, &u.gb, &ps, nullptr);
    }
};

// Puts the SEI message header in front of the payload. Type and size are each coded as a run of
// 255 bytes that add up, closed by one byte below 255.
Bytes message(int type, const Bytes &payload)
{
    Bytes m;
    // The closing byte is written even when it is 0, because a reader stops only at a byte below
    // 255: a value of 255 becomes 255, 0.
    for (int t = type; ; t -= 255) {
        m.push_back(static_cast<uint8_t>(t >= 255 ? 255 : t));
        if (t < 255)
            break;
    }
    for (int n = (int)payload.size(); ; n -= 255) {
        m.push_back(static_cast<uint8_t>(n >= 255 ? 255 : n));
        if (n < 255)
            break;
    }
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// Closes a bit-level payload the way the standard does: a one bit, then zeros up to the byte
// boundary. Eleven bits become two bytes, and a payload that is already byte aligned grows by a
// whole 0x80 byte.
Bytes bits_payload(const BitString &b)
{
    BitString c = b;
    c.append(1, 1); // payload stop bit
    while (c.size() % 8)
        c.append(0, 1);
    return c.bytes();
}

// Payload of a type 5 message. The 16 bytes in front count towards its size, so a text of n
// characters gives n + 16 bytes.
Bytes unregistered(const std::string &text)
{
    const std::string s = std::string(16, '\xab') + text; // UUID, then the text
    return Bytes(s.begin(), s.end());
}

// The unit holds a type byte but no size byte, only the 0x80 trailer after it. That is expected to
// return 0, not an error.
TEST(H264Sei, ShortUnitIsIgnored)
{
    Sei s;
    EXPECT_EQ(s.read({0x05}), 0);
}

TEST(H264Sei, SizeBytesAddUp)
{
    Sei s;
    // 255, 10 gives 265 bytes of user data.
    Bytes payload = unregistered(std::string(249, 'a'));
    ASSERT_EQ(payload.size(), 265u);
    const Bytes m = message(5, payload);
    // m[0] is the type, so the size bytes start at index 1.
    EXPECT_EQ(m[1], 255);
    EXPECT_EQ(m[2], 10);
    ASSERT_EQ(s.read(m), 0);
    ASSERT_EQ(s.sei.common.unregistered_count, 1);
    // The stored buffer keeps the UUID in front of the text: 16 + 249 = 265.
    EXPECT_EQ(s.sei.common.unregistered[0]->size, 265u);
}

TEST(H264Sei, TruncatedAndTerminatedMessages)
{
    Sei s;
    LogCapture log;
    // The message announces 40 bytes and brings three. The logged 3 leaves out the 0x80 trailer
    // that read() appends.
    EXPECT_EQ(s.read({5, 40, 1, 2, 3}), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("SEI type 5 size 40 truncated at 3\n"));
    // 00 00 ends the loop even with more bytes after it.
    Bytes m = message(6, bits_payload([] { BitString b; b.append_ue(7); b.append(0, 4); return b; }()));
    // Bytes 5, 16 would announce a 16-byte message with nothing behind it, so the return value 0
    // below holds only if reading stopped at the two zeros.
    m.insert(m.end(), {0, 0, 5, 16});
    EXPECT_EQ(s.read(m), 0);
    EXPECT_EQ(s.sei.recovery_frame_cnt, 7);
    EXPECT_EQ(s.sei.common.unregistered_count, 0);
}

TEST(H264Sei, UnregisteredDataAndEncoderBuild)
{
    Sei s;
    // With -1 as the start value, the check after the text-free message can tell "no build found"
    // from a parsed number.
    s.sei.common.x264_build = -1; // as its owner starts it
    // One byte short of the UUID is refused; the next line shows that exactly 16 bytes, a UUID
    // with empty text, is accepted and stored.
    EXPECT_EQ(s.read(message(5, Bytes(15, 1))), NXERROR_INVALIDDATA);
    ASSERT_EQ(s.read(message(5, Bytes(16, 1))), 0);
    EXPECT_EQ(s.sei.common.unregistered_count, 1);
    EXPECT_EQ(s.sei.common.x264_build, -1);
    ASSERT_EQ(s.read(message(5, unregistered("x264 - core 148 r2705 - H.264/MPEG-4 AVC codec"))), 0);
    EXPECT_EQ(s.sei.common.x264_build, 148);

    // The same text in an HEVC stream leaves the build alone.
    KRH2645SEI h{};
    h.x264_build = -1;
    // The shared decoder is called directly here, because read() goes through the H.264 entry
    // point and cannot pass another codec id. It takes a bit reader and a byte reader, both set up
    // over the same payload.
    const Bytes p = unregistered("x264 - core 148");
    PaddedBuffer buf(p);
    KRBitReader gb;
    kr_br_init8(&gb, buf.data(), buf.size());
    KRByteReader gbyte;
    kr_byte_reader_init(&gbyte, buf.data(), buf.size());
    EXPECT_EQ(kr_h2645_sei_message_decode(&h, 5, NX_CODEC_ID_HEVC, &gb, &gbyte, nullptr), 0);
    EXPECT_EQ(h.x264_build, -1);
    // h is not owned by the Sei rig, so it is reset by hand. The checks above are EXPECTs, which
    // let the test run on to this line after a failure.
    kr_h2645_sei_reset(&h);
}

// Writes a frame packing message bit by bit for each case and checks the name derived from the
// arrangement type and the interpretation. Interpretation 2 swaps the two views: type 3 gives
// left_right with 1 and right_left with 2.
TEST(H264Sei, FramePackingNames)
{
    struct Case {
        int type, interpretation;
        const char *name;
    };
    const Case cases[] = {{3, 2, "right_left"}, {3, 1, "left_right"}, {4, 2, "bottom_top"},
                          {0, 1, "checkerboard_lr"}, {5, 2, "block_rl"}, {7, 1, "mono"}};
    for (const Case &c : cases) {
        // A new state for each case, so that a name cannot come from the message of the case
        // before.
        Sei s;
        BitString b;
        b.append_ue(0);
        b.append(0, 1); // not cancelled
        b.append(c.type, 7);
        b.append(0, 1);
        b.append(c.interpretation, 6);
        b.append(0, 3);
        b.append(1, 1);
        b.append(0, 2);
        // Frame-sequential packing, type 5, carries no grid positions. Writing these 16 bits for
        // it would shift the repetition period and the extension flag behind them.
        if (c.type != 5)
            b.append(0, 16);
        b.append(0, 8);
        b.append_ue(1);
        b.append(0, 1);
        ASSERT_EQ(s.read(message(45, bits_payload(b))), 0);
        EXPECT_EQ(s.sei.common.frame_packing.present, 1);
        EXPECT_STREQ(kr_h264_sei_stereo_mode_name(&s.sei.common.frame_packing), c.name);
    }
    KRH2645SEIFramePacking fp{};
    // A cancel flag of 1 gives "mono" whatever the arrangement type says. The value 2 is neither
    // of the two coded states and yields no name.
    fp.arrangement_cancel_flag = 1;
    EXPECT_STREQ(kr_h264_sei_stereo_mode_name(&fp), "mono");
    fp.arrangement_cancel_flag = 2;
    EXPECT_EQ(kr_h264_sei_stereo_mode_name(&fp), nullptr);
}

// Tries both sides of the limit: 65535 is stored, while 65536 is refused and logged. A count must
// stay below MaxFrameNum, which is at most 1 << 16.
TEST(H264Sei, RecoveryPointRange)
{
    for (uint32_t cnt : {65535u, 65536u}) {
        Sei s;
        LogCapture log;
        BitString b;
        b.append_ue(cnt);
        // The exact match and broken link flags and the two-bit slice group field that follow the
        // count.
        b.append(0, 4);
        const int ret = s.read(message(6, bits_payload(b)));
        if (cnt == 65535) {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(s.sei.recovery_frame_cnt, 65535);
        } else {
            EXPECT_EQ(ret, NXERROR_INVALIDDATA);
            EXPECT_TRUE(log.contains("recovery_frame_cnt 65536 is out of range\n"));
        }
    }
}

// Puts a buffering period message that names an SPS the empty store does not have in front of a
// valid recovery point in the same unit. The error must not stop the loop, yet it must still reach
// the caller.
TEST(H264Sei, BufferingPeriodNamingAMissingSpsReadsOn)
{
    Sei s;
    LogCapture log;
    BitString b;
    b.append_ue(3);
    Bytes m = message(0, bits_payload(b));
    BitString r;
    r.append_ue(2);
    r.append(0, 4);
    const Bytes rec = message(6, bits_payload(r));
    m.insert(m.end(), rec.begin(), rec.end());
    // The error of the first message is returned although the second one decoded well; the count
    // of 2 below proves that the second was read.
    EXPECT_EQ(s.read(m), KR_H264_ERROR_PS_NOT_FOUND);
    EXPECT_TRUE(log.contains("non-existing SPS 3 referenced in buffering period\n"));
    EXPECT_EQ(s.sei.recovery_frame_cnt, 2);
}

TEST(H264Sei, BufferingPeriodReadsThirtyTwoBitDelays)
{
    Sei s;
    SpsFields f;
    f.vui = true;
    f.nal_hrd = true;
    RbspUnit u(make_sps(f));
    // The SPS goes into the store that read() passes on, which is where the buffering period
    // message looks up its id.
    ASSERT_EQ(kr_h264_decode_sps(&u.gb, nullptr, &s.ps, 0), 0);
    BitString b;
    b.append_ue(0);
    // The top bit of the 24 is set, so a read that is too narrow or sign extended would not give
    // 0xabcdef back.
    b.append(0xabcdef, 24); // initial_cpb_removal_delay (24 bits)
    b.append(0, 24);
    ASSERT_EQ(s.read(message(0, bits_payload(b))), 0);
    EXPECT_EQ(s.sei.buffering_period.present, 1);
    EXPECT_EQ(s.sei.buffering_period.initial_cpb_removal_delay[0], 0xabcdef);
}

// Checks the two stages of picture timing. Reading the SEI unit accepts a payload of up to 40
// bytes without any SPS in the store; kr_h264_decode_pic_timing later decodes stored bytes with an
// SPS, which gives the widths of the delay and time offset fields.
TEST(H264Sei, PictureTiming)
{
    Sei s;
    LogCapture log;
    EXPECT_EQ(s.read(message(1, Bytes(41, 1))), NXERROR_INVALIDDATA);
    EXPECT_TRUE(log.contains("Picture timing SEI payload too large\n"));
    ASSERT_EQ(s.read(message(1, Bytes(40, 1))), 0);
    EXPECT_EQ(s.sei.pic_timing.present, 1);

    // Filled in by hand, with only the fields that decide the layout: a 32-bit removal delay, a
    // 5-bit output delay, a pic_struct, and no time offset behind each timestamp.
    KRH264SPS sps{};
    sps.pic_struct_present_flag = 1;
    sps.nal_hrd_parameters_present_flag = 1;
    sps.cpb_removal_delay_length = 32;
    sps.dpb_output_delay_length = 5;
    sps.time_offset_length = 0;

    // Two clock timestamps: the first counts dropped frames (type 4), the
    // second does not (type 7) and must not inherit the first's flag.
    BitString b;
    b.append(0x12345678, 32);
    b.append(3, 5);
    b.append(3, 4); // pic_struct top-bottom: two timestamps
    for (int counting_type : {4, 7}) {
        b.append(1, 1);
        b.append(1, 2); // ct_type interlaced
        b.append(0, 1);
        b.append(counting_type, 5);
        b.append(1, 1); // full timestamp
        b.append(0, 1);
        // Set in both timestamps, so the different drop_frame results can come only from the
        // counting type.
        b.append(1, 1); // cnt_dropped_flag
        b.append(25, 8);
        b.append(10, 6);
        b.append(20, 6);
        b.append(3, 5);
    }
    KRH264PicTiming pt{};
    // Set beforehand, so that a decoder which merely leaves the flag alone for type 7 fails the
    // check for 0 below.
    pt.timecodes[1].drop_frame = 1;
    const Bytes p = b.bytes();
    // Takes the place of the SEI reading stage. The fields add up to 32 + 5 + 4 + 2 * 37 = 115
    // bits, far below the 40 bytes accepted above.
    memcpy(pt.payload, p.data(), p.size());
    pt.payload_size = (int)p.size();
    ASSERT_EQ(kr_h264_decode_pic_timing(&pt, &sps, nullptr), 0);
    EXPECT_EQ(pt.cpb_removal_delay, 0x12345678);
    EXPECT_EQ(pt.dpb_output_delay, 3);
    EXPECT_EQ(pt.pic_struct, 3);
    // Not the coded value, which is 1 in both timestamps.
    EXPECT_EQ(pt.ct_type, 2);
    ASSERT_EQ(pt.timecode_count, 2);
    EXPECT_EQ(pt.timecodes[0].drop_frame, 1);
    EXPECT_EQ(pt.timecodes[1].drop_frame, 0);
    EXPECT_EQ(pt.timecodes[0].n_frames, 25);
    EXPECT_EQ(pt.timecodes[0].seconds_value, 10);
    EXPECT_EQ(pt.timecodes[0].minutes_value, 20);
    EXPECT_EQ(pt.timecodes[0].hours_value, 3);

    BitString bad;
    bad.append(0, 32);
    bad.append(0, 5);
    // pic_struct is defined from 0 to 8, so 9 is refused.
    bad.append(9, 4);
    const Bytes q = bad.bytes();
    memcpy(pt.payload, q.data(), q.size());
    // The size has to follow the shorter payload, as bytes of the earlier one are still in the
    // array behind it.
    pt.payload_size = (int)q.size();
    EXPECT_EQ(kr_h264_decode_pic_timing(&pt, &sps, nullptr), NXERROR_INVALIDDATA);
}

TEST(H264Sei, GreenMetadata)
{
    Sei s;
    ASSERT_EQ(s.read(message(56, {0, 2, 0x01, 0x02, 10, 20, 30, 40})), 0);
    // A reference into the state, so the checks after the second read see the new values through
    // it.
    const KRH264GreenMetadata &g = s.sei.green_metadata;
    EXPECT_EQ(g.period_type, 2);
    EXPECT_EQ(g.num_seconds, 0x0102);
    // The last byte of the payload; it comes out as 40 only if the fields before it were read at
    // their proper widths.
    EXPECT_EQ(g.percent_alpha_point_deblocking_instance, 40);
    ASSERT_EQ(s.read(message(56, {1, 7, 0x12})), 0); // value cut short reads 0
    EXPECT_EQ(g.xsd_metric_type, 7);
    // The value is 16 bits wide and one byte is there. It reads as 0, not as 0x12 or 0x1200, and
    // the message is still accepted.
    EXPECT_EQ(g.xsd_metric_value, 0);
}

TEST(H2645Sei, RegisteredUserData)
{
    Sei s;
    LogCapture log;
    // A/53 captions: two triples.
    const Bytes a53 = {0xb5, 0x00, 0x31, 'G', 'A', '9', '4', 0x03, 0xc2, 0xff,
                       0xfc, 0x11, 0x22, 0xfd, 0x33, 0x44, 0xff};
    ASSERT_EQ(s.read(message(4, a53)), 0);
    ASSERT_NE(s.sei.common.a53_captions, nullptr);
    // 0xc2 holds the process flag 0x40 and a count of 2 in its low five bits; two triples of three
    // bytes make 6.
    EXPECT_EQ(s.sei.common.a53_captions->size, 6u);
    // A second payload accumulates.
    ASSERT_EQ(s.read(message(4, a53)), 0);
    EXPECT_EQ(s.sei.common.a53_captions->size, 12u);

    // AFD.
    ASSERT_EQ(s.read(message(4, {0xb5, 0x00, 0x31, 'D', 'T', 'G', '1', 0x41, 0xf9})), 0);
    EXPECT_EQ(s.sei.common.afd_present, 1);
    // The format is the low four bits of the last byte: 0xf9 & 15 = 9.
    EXPECT_EQ(s.sei.common.afd, 9);

    // SMPTE in an H.264 stream is not ours.
    ASSERT_EQ(s.read(message(4, {0xb5, 0x00, 0x3c, 0x00, 0x01, 0x04, 0x00})), 0);
    // The codes are logged in decimal: 0xb5 is 181 and 0x003c is 60. An unknown provider is
    // skipped with a return value of 0, while the two-byte payload below ends inside the provider
    // code and is an error.
    EXPECT_TRUE(log.contains("Unsupported User Data Registered ITU-T T35 SEI message "
                             "(country_code = 181, provider_code = 60)\n"));
    EXPECT_EQ(s.read(message(4, {0xb5, 0x00})), NXERROR_INVALIDDATA);
}

TEST(H2645Sei, ColourVolumeAndAmbientMessages)
{
    Sei s;
    // Eight 16-bit values from 0x3000 to 0x3007, three primaries and the white point as x, y
    // pairs, then two 32-bit luminances: 24 bytes in all.
    Bytes md;
    for (int i = 0; i < 8; i++)
        md.insert(md.end(), {0x30, static_cast<uint8_t>(i)});
    md.insert(md.end(), {0, 0x98, 0x96, 0x80, 0, 0, 0, 50});
    ASSERT_EQ(s.read(message(137, md)), 0);
    // The expected value is 2, not 1, so present is no plain yes/no flag here.
    EXPECT_EQ(s.sei.common.mastering_display.present, 2);
    // Entry [2][1] is the sixth value written, 0x3005: the primaries stay in coded order.
    EXPECT_EQ(s.sei.common.mastering_display.display_primaries[2][1], 0x3005);
    EXPECT_EQ(s.sei.common.mastering_display.max_luminance, 10000000u);
    // One byte short of the 24 that the message needs.
    EXPECT_EQ(s.read(message(137, Bytes(23, 1))), NXERROR_INVALIDDATA);

    ASSERT_EQ(s.read(message(144, {0x03, 0xe8, 0x01, 0x90})), 0);
    // 0x03e8 is 1000 and 0x0190 is 400.
    EXPECT_EQ(s.sei.common.content_light.max_content_light_level, 1000);
    EXPECT_EQ(s.sei.common.content_light.max_pic_average_light_level, 400);

    ASSERT_EQ(s.read(message(148, {0, 0, 0x13, 0x88, 0xc3, 0x50, 0x00, 0x10})), 0);
    // 0xc350 is 50000, the largest coordinate accepted; the message for t uses 50001.
    EXPECT_EQ(s.sei.common.ambient_viewing_environment.ambient_light_x, 50000);
    // A second state is needed because s already holds a valid environment, which would hide
    // whether the refused message sets present.
    Sei t;
    EXPECT_EQ(t.read(message(148, {0, 0, 0x13, 0x88, 0xc3, 0x51, 0x00, 0x10})),
              NXERROR_INVALIDDATA);
    EXPECT_EQ(t.sei.common.ambient_viewing_environment.present, 0);

    ASSERT_EQ(s.read(message(147, {18})), 0);
    EXPECT_EQ(s.sei.common.alternative_transfer.preferred_transfer_characteristics, 18);

    BitString d;
    d.append(0, 1);
    d.append(1, 1);
    d.append(0, 1);
    // The rotation counts 1/65536 of a full turn, so 0x4000 is 90 degrees.
    d.append(0x4000, 16);
    ASSERT_EQ(s.read(message(47, bits_payload(d))), 0);
    EXPECT_EQ(s.sei.common.display_orientation.present, 1);
    EXPECT_EQ(s.sei.common.display_orientation.hflip, 1);
    EXPECT_EQ(s.sei.common.display_orientation.anticlockwise_rotation, 0x4000);

    // Reset clears what is exported per frame and keeps the stream-wide rest.
    kr_h264_sei_reset(&s.sei);
    EXPECT_EQ(s.sei.common.mastering_display.present, 0);
    EXPECT_EQ(s.sei.common.display_orientation.present, 0);
    EXPECT_EQ(s.sei.common.alternative_transfer.present, 1);
    // Both counters go back to -1 because 0 is a value that a message can carry.
    EXPECT_EQ(s.sei.recovery_frame_cnt, -1);
    EXPECT_EQ(s.sei.pic_timing.cpb_removal_delay, -1);
}

// Writes one grain model for the first component only, with a single intensity interval, and
// checks that each value lands at its component, interval and model index. Interval and model
// value counts are coded minus one.
TEST(H2645Sei, FilmGrain)
{
    Sei s;
    BitString b;
    b.append(0, 1); // not cancelled
    b.append(0, 2); // model
    b.append(0, 1); // no colour description
    b.append(0, 2);
    b.append(3, 4);
    b.append(1, 1);
    b.append(0, 2);
    b.append(0, 8); // one interval
    b.append(1, 3); // two model values
    b.append(10, 8);
    b.append(200, 8);
    b.append_se(-5);
    b.append_se(7);
    b.append_ue(1); // repetition period
    ASSERT_EQ(s.read(message(19, bits_payload(b))), 0);
    const KRH2645SEIFilmGrainCharacteristics *fg = s.sei.common.film_grain;
    // The grain data sits behind a pointer, so this has to be an ASSERT: the checks below read
    // through it.
    ASSERT_NE(fg, nullptr);
    EXPECT_EQ(fg->present, 1);
    EXPECT_EQ(fg->log2_scale_factor, 3);
    EXPECT_EQ(fg->num_model_values[0], 2);
    EXPECT_EQ(fg->intensity_interval_upper_bound[0][0], 200);
    EXPECT_EQ(fg->comp_model_value[0][0][0], -5);
    EXPECT_EQ(fg->comp_model_value[0][0][1], 7);
    EXPECT_EQ(fg->repetition_period, 1);

    BitString bad;
    bad.append(0, 1);
    bad.append(0, 2);
    bad.append(0, 1);
    bad.append(0, 6);
    bad.append(1, 1);
    bad.append(0, 2);
    bad.append(0, 8);
    // The standard allows six model values at most, so a coded 7 is refused.
    bad.append(7, 3); // eight model values
    EXPECT_EQ(s.read(message(19, bits_payload(bad))), NXERROR_INVALIDDATA);
}

// Calls the caption parser without the T.35 header around it. It returns the number of triples, 0
// for data that holds no captions, or an error, and it leaves the buffer alone in the last two
// cases.
TEST(AtscA53, Payloads)
{
    NXBufferRef *buf = nullptr;
    const Bytes ok = {0x03, 0xc2, 0xff, 1, 2, 3, 4, 5, 6, 0xff};
    EXPECT_EQ(kr_parse_a53_cc(&buf, ok.data(), (int)ok.size()), 2);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf->size, 6u);
    EXPECT_EQ(buf->data[5], 6);
    // Without the final marker byte the payload is too short for its two triples. The buffer from
    // the call before keeps its 6 bytes.
    EXPECT_EQ(kr_parse_a53_cc(&buf, ok.data(), (int)ok.size() - 1), NXERROR_INVALIDDATA);
    EXPECT_EQ(buf->size, 6u);
    // Must leave buf null, since the checks below take a null pointer as the sign that nothing was
    // stored.
    nx_buffer_unref(&buf);

    // 0x82 still counts two triples but has the process flag 0x40 clear, so nothing is taken.
    const Bytes no_cc = {0x03, 0x82, 0xff, 1, 2, 3, 0xff};
    EXPECT_EQ(kr_parse_a53_cc(&buf, no_cc.data(), (int)no_cc.size()), 0);
    EXPECT_EQ(buf, nullptr);
    const Bytes other = {0x04, 0xc2, 0xff, 1, 2, 3, 4, 5, 6, 0xff};
    EXPECT_EQ(kr_parse_a53_cc(&buf, other.data(), (int)other.size()), 0);
    // Two bytes are too few for any payload, and that is an error even with a type that would
    // otherwise be ignored.
    EXPECT_EQ(kr_parse_a53_cc(&buf, other.data(), 2), NXERROR_INVALIDDATA);
    EXPECT_EQ(buf, nullptr);
}

TEST(HdrVivid, Payloads)
{
    auto parse = [](const Bytes &b, NXDynamicHDRVivid *v) {
        PaddedBuffer buf(b);
        return kr_parse_itu_t_t35_to_dynamic_hdr_vivid(v, buf.data(), buf.size());
    };
    // Start codes 0 and 8 are recorded and the rest is ignored: the call succeeds and num_windows
    // stays 0.
    for (uint8_t code : {0, 8}) {
        NXDynamicHDRVivid v{};
        EXPECT_EQ(parse({code, 0xff}, &v), 0);
        EXPECT_EQ(v.system_start_code, code);
        EXPECT_EQ(v.num_windows, 0);
    }
    NXDynamicHDRVivid v{};
    // After the start code come four 12-bit values, 0x123, 0x456, 0x789 and 0xabc, which fill the
    // six bytes exactly. The mapping flags that should follow are not there, so the call fails,
    // but the values already read stay in v.
    const Bytes seven = {1, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
    EXPECT_EQ(parse(seven, &v), NXERROR_INVALIDDATA);
    EXPECT_EQ(v.params[0].minimum_maxrgb.num, 0x123);
    EXPECT_EQ(v.params[0].maximum_maxrgb.num, 0xabc);
    EXPECT_EQ(v.params[0].maximum_maxrgb.den, 4095);

    Bytes eight = seven;
    eight.push_back(0x00); // no tone mapping, no saturation mapping
    EXPECT_EQ(parse(eight, &v), 0);

    // Saturation mapping with seven gains.
    BitString b;
    b.append(1, 8);
    b.append(0, 48);
    b.append(0, 1);
    b.append(1, 1);
    // The largest count that the three-bit field can hold.
    b.append(7, 3);
    for (int i = 0; i < 7; i++)
        b.append(100 + i, 8);
    NXDynamicHDRVivid w{};
    EXPECT_EQ(parse(b.bytes(), &w), 0);
    EXPECT_EQ(w.params[0].color_saturation_num, 7);
    EXPECT_EQ(w.params[0].color_saturation_gain[6].num, 106);
    EXPECT_EQ(w.params[0].color_saturation_gain[6].den, 128);

    // The same with the last gain cut off is refused instead of read
    // from beyond the payload.
    Bytes cut = b.bytes();
    // The payload has 8 + 48 + 1 + 1 + 3 + 56 = 117 bits. Fourteen bytes hold 112 of them, so the
    // last gain has only three of its eight bits.
    cut.pop_back();
    NXDynamicHDRVivid x{};
    EXPECT_EQ(parse(cut, &x), NXERROR_INVALIDDATA);

    // A tone-mapping set with a spline.
    BitString t;
    t.append(2, 8);
    t.append(0, 48);
    t.append(1, 1); // tone mapping
    t.append(0, 1); // one parameter set
    t.append(100, 12);
    t.append(0, 1); // no base
    t.append(1, 1); // spline
    // The count is coded minus one, so this 0 bit comes back as three_spline_num 1.
    t.append(0, 1); // one spline
    t.append(0, 2); // th_mode 0
    t.append(9, 8);
    t.append(1, 12);
    t.append(2, 10);
    t.append(3, 10);
    t.append(4, 8);
    t.append(0, 1);
    NXDynamicHDRVivid y{};
    EXPECT_EQ(parse(t.bytes(), &y), 0);
    EXPECT_EQ(y.params[0].tm_params[0].three_spline_num, 1);
    EXPECT_EQ(y.params[0].tm_params[0].three_spline[0].th_enable_mb.num, 9);
    // The strength is written last in the spline, so 4 comes back only if the fields of 8, 12, 10
    // and 10 bits before it were read at those widths.
    EXPECT_EQ(y.params[0].tm_params[0].three_spline[0].enable_strength.num, 4);
}

} // namespace
