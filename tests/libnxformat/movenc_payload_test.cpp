// MP4 / QuickTime muxer: codec-specific sample payloads, refused packets,
// AC-3 gathering and the sync flags that come from the payload.
#include "libnxformat/movenc.h"

#include <gtest/gtest.h>

#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxutil/error.h"
#include "libnxutil/table_mem.h"
#include "tests/libnxformat/movenc_fixture.h"
#include "tests/support/log_capture.h"

namespace {

struct PacketDeleter {
    // The destroy call takes the address of the pointer; here that is the parameter, a local copy,
    // so the unique_ptr's own pointer is not touched.
    void operator()(NXPacket *p) const { nx_packet_destroy(&p); }
};
using PacketPtr = std::unique_ptr<NXPacket, PacketDeleter>;

// Presentation and decoding time are set to the same value. The allocation is checked with EXPECT
// because ASSERT expands to a plain return, which a function with a result cannot use.
PacketPtr make_packet(const Bytes &data, int64_t pts = 0, int64_t duration = 0, int flags = 0)
{
    PacketPtr pkt(nx_packet_create());
    EXPECT_EQ(nx_packet_new_payload(pkt.get(), static_cast<int>(data.size())), 0);
    // An empty vector may return a null pointer, which must not be handed to memcpy even for zero
    // bytes.
    if (!data.empty())
        memcpy(pkt->data, data.data(), data.size());
    pkt->pts = pkt->dts = pts;
    pkt->duration = duration;
    pkt->flags = flags;
    return pkt;
}

struct Written {
    int ret;
    Bytes bytes;
};

// Gives the payload tests two ways in: write() for the bytes and result of one packet, and
// reserve_entry() with commit_entry() around the functions that only mark sample flags.
class MovPayload : public MovBoxes {
protected:
    Written write(KRMovMuxTrack *t, NXPacket *pkt)
    {
        Written w{};
        // The lambda stores the result in w while the collected bytes come back from
        // write_to_bytes, so a test sees both. The packet is not const, as gathering E-AC-3 frames
        // changes its times.
        w.bytes = write_to_bytes(
            [&](NXIOContext *pb) { w.ret = kr_mov_write_payload(s.get(), t, pb, pkt); });
        return w;
    }
    // Room for the entry the flag rules mark, as intake provides it.
    static void reserve_entry(KRMovMuxTrack *t)
    {
        // The flag functions mark samples[entry_count], the slot behind the last counted entry.
        // The table must grow before they run, and the slot is cleared so that no old flags remain
        // in it.
        ASSERT_GE(nx_table_resize_array(&t->samples, static_cast<size_t>(t->entry_count) + 1), 0);
        t->samples[t->entry_count] = {};
    }
    // Counts the entry only after its flags are set; doing it earlier would make the flag
    // functions mark the next slot, which has no room yet.
    static void commit_entry(KRMovMuxTrack *t) { t->entry_count++; }
};

Bytes annexb(std::initializer_list<Bytes> units)
{
    Bytes out;
    for (const Bytes &u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Builds the expected form of a sample: each unit behind its size as four bytes, highest first, so
// a 4-byte slice is preceded by 0, 0, 0, 4.
Bytes length_prefixed(std::initializer_list<Bytes> units)
{
    Bytes out;
    for (const Bytes &u : units) {
        const uint32_t n = static_cast<uint32_t>(u.size());
        out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

TEST_F(MovPayload, H264FollowsTheFormOfItsConfiguration)
{
    open(&kr_mp4_muxer);
    video(NX_CODEC_ID_H264);
    ASSERT_GE(init(), 0);
    KRMovMuxTrack *t = track(0);
    const Bytes slice = {0x65, 0x88, 0x80, 0x40};
    const Bytes sei = {0x06, 0x05, 0x01, 0x80};
    const Bytes sample = annexb({sei, slice});

    // A configuration that opens with a start code means the packets use start codes too and have
    // to be rewritten. Start code and length both take four bytes, so the 16 input bytes stay 16
    // and only the comparison of contents proves the conversion.
    set_config(t, annexb({{0x67, 0x42, 0xc0, 0x1e}, {0x68, 0xce}}));
    PacketPtr pkt = make_packet(sample);
    Written w = write(t, pkt.get());
    EXPECT_EQ(w.bytes, length_prefixed({sei, slice}));
    EXPECT_EQ(w.ret, static_cast<int>(w.bytes.size()));

    // A finished record: the samples are already length-prefixed.
    set_config(t, {1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0, 0});
    const Bytes stored = length_prefixed({slice});
    pkt = make_packet(stored);
    w = write(t, pkt.get());
    EXPECT_EQ(w.bytes, stored);
    EXPECT_EQ(w.ret, static_cast<int>(stored.size()));
}

// Under hvc1 the parameter sets belong in the configuration alone and are dropped from the sample,
// leaving the 4-byte picture unit and its length, 8 bytes. Under hev1 they may stay in the
// samples, giving 3 * 7 + 8 = 29 bytes.
TEST_F(MovPayload, HevcParameterSetsStayOnlyInHev1)
{
    const Bytes vps = {0x40, 0x01, 0x0c}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01, 0xc1};
    const Bytes idr = {0x26, 0x01, 0xaf, 0x09};
    for (const char *tag : {"hvc1", "hev1"}) {
        open(&kr_mp4_muxer);
        video(NX_CODEC_ID_HEVC);
        ASSERT_GE(init(), 0);
        KRMovMuxTrack *t = track(0);
        // The tag is replaced after init(), so the same codec and packet are written under both
        // names and only the tag can cause the difference.
        t->tag = KR_MOV_TAG(tag[0], tag[1], tag[2], tag[3]);
        set_config(t, annexb({vps, sps, pps}));
        PacketPtr pkt = make_packet(annexb({vps, sps, pps, idr}));
        const Written w = write(t, pkt.get());
        EXPECT_EQ(w.bytes, std::string(tag) == "hvc1" ? length_prefixed({idr})
                                                       : length_prefixed({vps, sps, pps, idr}))
            << tag;
    }
}

TEST_F(MovPayload, ClosedCaptionsBecomeACdatBox)
{
    open(&kr_mov_muxer);
    NXStream *st = nx_format_new_stream(s.get(), nullptr);
    st->codecpar->codec_type = NXMEDIA_TYPE_SUBTITLE;
    st->codecpar->codec_id = NX_CODEC_ID_EIA_608;
    st->time_base = {1, 1000};
    ASSERT_GE(init(), 0);
    // The input comes in groups of three bytes, a marker and a caption pair. Only the pairs behind
    // 0xFC are kept and the 0xFD group is dropped, so two pairs remain: 8 bytes of box head plus 4
    // make 12.
    PacketPtr pkt = make_packet({0xFC, 0x14, 0x20, 0xFD, 0x00, 0x00, 0xFC, 0x94, 0x2C});
    const Written w = write(track(0), pkt.get());
    EXPECT_EQ(w.ret, 12);
    EXPECT_EQ(w.bytes, (Bytes{0, 0, 0, 12, 'c', 'd', 'a', 't', 0x14, 0x20, 0x94, 0x2C}));
}

TEST_F(MovPayload, AdtsIsRefusedOnlyAtTheStart)
{
    open(&kr_mp4_muxer);
    NXStream *st = audio(NX_CODEC_ID_AAC);
    ASSERT_GE(init(), 0);
    // The first 12 bits set are the ADTS sync word, which raw AAC in MP4 must not carry.
    const Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0x21};
    PacketPtr pkt = make_packet(adts);
    LogCapture log;
    Written w = write(track(0), pkt.get());
    EXPECT_EQ(w.ret, -1);
    EXPECT_TRUE(w.bytes.empty());
    EXPECT_TRUE(log.contains("Malformed AAC bitstream detected: use the audio bitstream filter "
                             "'aac_adtstoasc' to fix it ('-bsf:a aac_adtstoasc' option with "
                             "korvid)\n"));
    // With one frame counted on the stream, the same packet is no longer refused: it is stored
    // whole and only logged.
    st->nb_frames = 1;
    w = write(track(0), pkt.get());
    EXPECT_EQ(w.ret, static_cast<int>(adts.size()));
    EXPECT_TRUE(log.contains("aac bitstream error\n"));
    // Two bytes cannot hold a header.
    st->nb_frames = 0;
    pkt = make_packet({0xFF, 0xF1});
    EXPECT_EQ(write(track(0), pkt.get()).ret, 2);
}

TEST_F(MovPayload, AmrPacketsHoldOneFrame)
{
    open(&kr_mov_muxer);
    audio(NX_CODEC_ID_AMR_NB, 8000, 1);
    ASSERT_GE(init(), 0);
    // The leading zero byte is the frame header and selects type 0. Two such frames in one packet
    // make 26 bytes, more than the header accounts for, which is refused.
    Bytes frame(13, 0); // frame type 0: 13 bytes
    PacketPtr pkt = make_packet(frame);
    EXPECT_EQ(write(track(0), pkt.get()).ret, 13);
    Bytes two = frame;
    two.insert(two.end(), frame.begin(), frame.end());
    pkt = make_packet(two);
    LogCapture log;
    EXPECT_EQ(write(track(0), pkt.get()).ret, -1);
    EXPECT_TRUE(log.contains(
        "fatal error, input is not a single packet, implement a NXParser for it\n"));
}

// One E-AC-3 frame of 128 bytes at 48 kHz, stereo, with `blocks` audio
// blocks (1, 2, 3 or 6).
Bytes eac3_frame(int blocks)
{
    // The header stores the block count as a 2-bit code: 1, 2, 3 and 6 blocks become 0, 1, 2 and
    // 3. Any other argument is taken as six.
    const int code = blocks == 1 ? 0 : blocks == 2 ? 1 : blocks == 3 ? 2 : 3;
    Bytes f(128, 0);
    f[0] = 0x0B;
    f[1] = 0x77;
    f[2] = 0x00;                                   // independent, substream 0
    f[3] = 0x3F;                                   // 64 words
    // For two blocks this gives 1 << 4 | 4 = 0x14; the top two bits stay 0 for 48 kHz and the
    // lowest bit stays 0 for no LFE.
    f[4] = static_cast<uint8_t>(code << 4 | 2 << 1); // 48 kHz, blocks, acmod 2, no LFE
    f[5] = 0x80;                                   // bsid 16
    return f;
}

// A sample has to cover six audio blocks, so with two blocks per frame the first two packets are
// held and the third releases all 384 bytes.
TEST_F(MovPayload, Eac3FramesAreGatheredIntoSixBlocks)
{
    open(&kr_mp4_muxer);
    audio(NX_CODEC_ID_EAC3);
    ASSERT_GE(init(), 0);
    KRMovMuxTrack *t = track(0);
    const Bytes f = eac3_frame(2);
    PacketPtr p1 = make_packet(f, 0, 512);
    PacketPtr p2 = make_packet(f, 512, 512);
    PacketPtr p3 = make_packet(f, 1024, 512);
    EXPECT_EQ(write(t, p1.get()).ret, KR_MOV_PAYLOAD_HELD);
    EXPECT_EQ(write(t, p2.get()).ret, KR_MOV_PAYLOAD_HELD);
    const Written w = write(t, p3.get());
    ASSERT_EQ(w.ret, 3 * 128);
    EXPECT_EQ(w.bytes.size(), 3u * 128);
    // The releasing packet takes over the start time of the first one held and the sum of the
    // durations, 3 * 512 = 1536, because it now stands for the whole sample.
    EXPECT_EQ(p3->pts, 0);
    EXPECT_EQ(p3->duration, 3 * 512);
    ASSERT_TRUE(t->eac3_info);
    // The block count is back at zero, ready for the next sample; a leftover would make the
    // following frames complete too early.
    EXPECT_EQ(t->eac3_info->num_blocks, 0);
    EXPECT_EQ(t->eac3_info->bsid, 16);
    EXPECT_EQ(t->eac3_info->acmod, 2);
    // 128 bytes are 1024 bits for two blocks of 256 samples; at 48000 samples per second that is
    // 96000 bits per second.
    EXPECT_EQ(t->eac3_info->data_rate, 96);
    EXPECT_TRUE(t->eac3_info->ec3_done);

    // A six-block frame is a sample by itself; 3 + 4 blocks do not fit.
    PacketPtr six = make_packet(eac3_frame(6));
    EXPECT_EQ(write(t, six.get()).ret, 128);
    PacketPtr three = make_packet(eac3_frame(3));
    EXPECT_EQ(write(t, three.get()).ret, KR_MOV_PAYLOAD_HELD);
    PacketPtr more = make_packet(eac3_frame(3));
    EXPECT_EQ(write(t, more.get()).ret, 2 * 128);
    PacketPtr a = make_packet(eac3_frame(3));
    PacketPtr b = make_packet(eac3_frame(6));
    EXPECT_EQ(write(t, a.get()).ret, KR_MOV_PAYLOAD_HELD);
    // Three blocks are held and six more arrive. Nine cannot form one sample, so the packet is
    // refused.
    EXPECT_EQ(write(t, b.get()).ret, NXERROR_INVALIDDATA);
}

TEST_F(MovPayload, InvalidAc3AtTheStartIsDropped)
{
    open(&kr_mp4_muxer);
    audio(NX_CODEC_ID_EAC3);
    ASSERT_GE(init(), 0);
    KRMovMuxTrack *t = track(0);
    // Filled with 0x55, the packet has no 0x0B77 sync word to parse.
    PacketPtr junk = make_packet(Bytes(64, 0x55));
    LogCapture log;
    // Before any entry exists, an unreadable packet is reported as held, the same result as for a
    // frame that is waiting, so the start of a stream may be cut without an error.
    EXPECT_EQ(write(t, junk.get()).ret, KR_MOV_PAYLOAD_HELD);
    EXPECT_TRUE(log.contains("Dropping invalid packet from start of the stream\n"));
    t->entry_count = 1; // later in the stream the same packet is refused
    // The table has to back the entry that was just claimed, in case the write looks at it.
    ASSERT_GE(nx_table_resize_array(&t->samples, 1), 0);
    t->samples[0] = {};
    EXPECT_EQ(write(t, junk.get()).ret, NXERROR_INVALIDDATA);
}

TEST_F(MovPayload, TrueHdSyncComesFromTheMajorSync)
{
    open(&kr_mp4_muxer);
    audio(NX_CODEC_ID_TRUEHD);
    s->strict_std_compliance = NX_COMPLIANCE_EXPERIMENTAL;
    ASSERT_GE(init(), 0);
    KRMovMuxTrack *t = track(0);
    Bytes major(40, 0);
    major[0] = 0x00;
    major[1] = 0x14; // 20 words: 40 bytes
    // Bytes 4 to 7 hold the major sync word. The other packet differs from this one only in the
    // last of them.
    major[4] = 0xF8;
    major[5] = 0x72;
    major[6] = 0x6F;
    major[7] = 0xBA;
    Bytes minor = major;
    minor[7] = 0xBB;
    struct Case {
        Bytes data;
        bool sync;
    } cases[] = {{major, true}, {minor, false}};
    for (const Case &c : cases) {
        reserve_entry(t);
        // Both packets carry the key flag, so the differing results show that the payload decides
        // and not the flag.
        PacketPtr pkt = make_packet(c.data, 0, 0, NX_PKT_FLAG_KEY);
        kr_mov_truehd_sample_flags(t, pkt.get());
        EXPECT_EQ(!!(t->samples[t->entry_count].flags & KR_MOV_SYNC_SAMPLE), c.sync);
        commit_entry(t);
    }
    EXPECT_EQ(t->has_keyframes, 1);
}

TEST_F(MovPayload, Mpeg2OpenGopIsPartialSync)
{
    open(&kr_mov_muxer);
    video(NX_CODEC_ID_MPEG2VIDEO);
    ASSERT_GE(init(), 0);
    KRMovMuxTrack *t = track(0);
    // GOP header (closed flag in bit 6 of its fourth byte), then a picture
    // header with temporal reference 2.
    auto picture = [](bool closed) {
        // The picture header's temporal reference is ten bits, the byte 0x00 and the top two bits
        // of 0x80, which gives 2. Pictures shown before this one may therefore follow it in the
        // stream, and in an open group they can refer to the group before.
        return Bytes{0, 0, 1, 0xB8, 0, 0, 0, static_cast<uint8_t>(closed ? 0x40 : 0), 0, 0, 1,
                     0x00, 0x00, 0x80, 0, 0, 0, 0};
    };
    reserve_entry(t);
    PacketPtr open_gop = make_packet(picture(false), 0, 0, NX_PKT_FLAG_KEY);
    kr_mov_mpeg2_sample_flags(t, open_gop.get());
    // The entry gets the partial flag in place of the sync flag, and the track remembers that it
    // has partial sync samples. The keyframe count stays at 0, as it covers full sync samples
    // only.
    EXPECT_EQ(t->samples[0].flags, static_cast<uint32_t>(KR_MOV_PARTIAL_SYNC_SAMPLE));
    EXPECT_TRUE(t->flags & KR_MOV_TRACK_STPS);
    EXPECT_EQ(t->has_keyframes, 0);
    commit_entry(t);

    reserve_entry(t);
    PacketPtr closed_gop = make_packet(picture(true), 0, 0, NX_PKT_FLAG_KEY);
    kr_mov_mpeg2_sample_flags(t, closed_gop.get());
    EXPECT_EQ(t->samples[1].flags, static_cast<uint32_t>(KR_MOV_SYNC_SAMPLE));
    EXPECT_EQ(t->has_keyframes, 1);
}

// The rule changes midway: key flags count until a later packet brings its own sequence header,
// and from then on only packets with such a header are sync samples.
TEST_F(MovPayload, Vc1SyncFollowsSequenceHeadersOnceSeen)
{
    open(&kr_mp4_muxer);
    video(NX_CODEC_ID_VC1);
    ASSERT_GE(init(), 0);
    KRMovMuxTrack *t = track(0);
    // The start code ending in 0x0F opens a sequence header and the one ending in 0x0D a frame;
    // the second packet has the frame alone.
    const Bytes with_seq = {0, 0, 1, 0x0F, 0xC0, 0, 0, 1, 0x0D, 0x10};
    const Bytes frame = {0, 0, 1, 0x0D, 0x10, 0x20};
    struct Step {
        const Bytes *data;
        int key_flag;
    } steps[] = {
        {&with_seq, NX_PKT_FLAG_KEY}, // first packet: has a sequence header
        {&frame, NX_PKT_FLAG_KEY},    // flagged key, no header: sync for now
        {&with_seq, 0},               // headers seen in a packet: rules change
        {&frame, NX_PKT_FLAG_KEY},    // no longer sync
    };
    for (const Step &st : steps) {
        reserve_entry(t);
        PacketPtr pkt = make_packet(*st.data, 0, 0, st.key_flag);
        kr_mov_vc1_sample_flags(t, pkt.get());
        commit_entry(t);
    }
    // Flags are read only after the last step, because the third packet changes an entry that was
    // already committed.
    std::vector<uint32_t> flags;
    for (int i = 0; i < t->entry_count; i++)
        flags.push_back(t->samples[i].flags);
    // Entry 1 lost its flag; entry 0 keeps it, having had the same header.
    EXPECT_EQ(flags, (std::vector<uint32_t>{1, 0, 1, 0}));
    // Entry 1 raised the count and must lower it again when its flag is taken away, leaving
    // entries 0 and 2.
    EXPECT_EQ(t->has_keyframes, 2);
}

} // namespace
