// MP4 / QuickTime muxer: a file made of the file-type box, interleaved
// media data and the movie box written from hand-filled sample tables reads
// back through the MOV demuxer with the same packets.
#include "libnxformat/movenc.h"

#include <gtest/gtest.h>

#include "libnxcodec/packet.h"
#include "libnxformat/demux.h"
#include "libnxformat/internal.h"
#include "libnxutil/error.h"
#include "libnxutil/table_mem.h"
#include "tests/libnxformat/movenc_fixture.h"

// The MOV demuxer; its header defines the tag macro again.
extern const NXInputFormat kr_mov_demuxer;

namespace {

// Serves both sides of the comparison: make_packets fills the expected list, and the read loop
// fills another from the demuxed packets. Times are in ticks of the packet's own track.
struct Sent {
    int stream;
    int64_t dts, pts;
    bool key;
    Bytes data;
};

// Stores one sample as packet intake would, its payload at the current
// position of pb.
void store(NXIOContext *pb, KRMovMuxTrack *t, const Sent &p, int64_t duration)
{
    // The table needs the new slot before e refers to it, since growing may move the array. A
    // failed assertion here leaves store alone, not the test that called it.
    ASSERT_GE(nx_table_resize_array(&t->samples, static_cast<size_t>(t->entry_count) + 1), 0);
    KRMovSample &e = t->samples[t->entry_count];
    e = {};
    // Taken before the payload is written, so it is the absolute offset of the payload's first
    // byte, from which the chunk offsets in the movie box follow.
    e.pos = nxio_tell(pb);
    e.dts = p.dts;
    e.pts = p.pts;
    e.cts = static_cast<int32_t>(p.pts - p.dts);
    e.size = static_cast<uint32_t>(p.data.size());
    e.entries = e.samples_in_chunk = 1;
    if (p.key) {
        e.flags = KR_MOV_SYNC_SAMPLE;
        t->has_keyframes++;
    }
    // One nonzero offset is enough to mark the track. Audio packets have pts equal to dts, so
    // their track stays unmarked.
    if (e.cts)
        t->flags |= KR_MOV_TRACK_CTTS;
    nxio_write(pb, p.data.data(), static_cast<int>(p.data.size()));
    // Only the first sample sets the origin; for video that is dts 0 with a composition offset of
    // 512.
    if (t->start_dts == NX_NOPTS_VALUE) {
        t->start_dts = p.dts;
        t->start_cts = e.cts;
    }
    // Decoding span from the first dts to the end of the newest sample: the last video frame gives
    // 11 * 512 + 512 - 0 = 6144.
    t->track_duration = p.dts + duration - t->start_dts;
    // The end is a running maximum because pts does not rise steadily. Frame 10 ends at 12 * 512 +
    // 512 = 6656, and frame 11, ending at 6144, must not pull that back.
    const int64_t end = p.pts + duration;
    if (t->end_pts == NX_NOPTS_VALUE || end > t->end_pts)
        t->end_pts = end;
    t->entry_count++;
    t->media_sample_count++;
}

struct InputDeleter {
    void operator()(NXFormatContext *s) const
    {
        // The close call wants the address of a pointer, so it gets a local copy; the unique_ptr
        // discards its own value afterwards.
        NXFormatContext *c = s;
        nx_format_close_input(&c);
    }
};

class MovRoundTrip : public MovBoxes {
protected:
    // Video: 12 frames of 512 ticks in decoding order I P B B P B B ...,
    // every sixth a key frame; audio: 1024-sample frames. Interleaved in
    // runs so that chunks of several samples form.
    std::vector<Sent> make_packets()
    {
        std::vector<Sent> out;
        // Display rank of each frame, indexed by decoding order. The + 1 below keeps pts from
        // falling before dts: frame 2 has rank 1, so its pts is 2 * 512, equal to its dts, where
        // the bare rank would give an offset of -512.
        const int64_t pts_order[12] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 11, 10};
        for (int i = 0; i < 12; i++) {
            Sent v{0, i * 512, (pts_order[i] + 1) * 512, i % 6 == 0, {}};
            // Sizes run from 40 to 183 bytes and no two video frames share one, so a sample read
            // with a neighbour's offset or size cannot pass the data comparison.
            v.data.resize(static_cast<size_t>(40 + 13 * i));
            for (size_t b = 0; b < v.data.size(); b++)
                v.data[b] = static_cast<uint8_t>(i * 7 + b);
            out.push_back(v);
            // Two audio frames follow every third video frame, which gives each track four runs of
            // adjacent samples.
            if (i % 3 == 2) {
                for (int a = 0; a < 2; a++) {
                    // The count of packets so far, this one excluded, varies both size and
                    // content: the first audio packet sees n = 3 and gets 23 bytes, the next n = 4
                    // and 24 bytes.
                    const int n = static_cast<int>(out.size());
                    Sent s2{1, (i / 3 * 2 + a) * 1024, 0, true, Bytes(static_cast<size_t>(20 + n))};
                    s2.pts = s2.dts;
                    for (size_t b = 0; b < s2.data.size(); b++)
                        s2.data[b] = static_cast<uint8_t>(0xA0 ^ (n + b));
                    out.push_back(s2);
                }
            }
        }
        return out;
    }

    Bytes build_file(const std::vector<Sent> &packets)
    {
        // The movie box has to come last, because store fills the sample tables it is written from
        // while the payloads go out.
        return write_to_bytes([&](NXIOContext *pb) {
            EXPECT_EQ(kr_mov_write_ftyp(pb, s.get()), 0);
            // Remembers where the box starts: its size goes out as 0 and is patched once all
            // payloads are written.
            const int64_t mdat = nxio_tell(pb);
            nxio_wb32(pb, 0);
            kr_mov_put_tag(pb, "mdat");
            for (const Sent &p : packets)
                store(pb, track(p.stream), p, p.stream == 0 ? 512 : 1024);
            kr_mov_update_size(pb, mdat);
            EXPECT_GT(kr_mov_write_moov(pb, mov(), s.get()), 0);
        });
    }
};

TEST_F(MovRoundTrip, PacketsReadBackUnchanged)
{
    for (const NXOutputFormat *fmt : {&kr_mp4_muxer, &kr_mov_muxer}) {
        SCOPED_TRACE(fmt->name);
        open(fmt);
        video(NX_CODEC_ID_H264, 64, 48, {1, 25});
        audio(NX_CODEC_ID_AAC, 48000, 2);
        ASSERT_GE(init(), 0);
        // The packet times are hard-coded for this scale: one frame at 25 per second is 12800 / 25
        // = 512 ticks.
        ASSERT_EQ(track(0)->timescale, 12800u);
        set_config(track(0), {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0xda, 0x02, 0x80, 0xbf, 0xe5,
                              0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80});
        // These two bytes must come back as the audio stream's extradata, whose size is compared
        // with 2 below.
        set_config(track(1), {0x11, 0x90});
        const std::vector<Sent> packets = make_packets();
        const Bytes file = build_file(packets);

        // Declared before the demuxer's owner and therefore destroyed after it, so the I/O context
        // outlives the input that reads from it.
        MemFile in(file);
        NXFormatContext *raw = nxformat_alloc_context();
        raw->pb = in.pb;
        // The video samples are filler bytes, not H.264: read them back as
        // stored, without the H.264 parser deciding key frames.
        raw->flags |= NXFMT_FLAG_NOPARSE;
        ASSERT_EQ(nx_format_open_input(&raw, "mem", &kr_mov_demuxer, nullptr), 0);
        // Ownership starts only after the open call, which takes the address of raw and so could
        // change it.
        std::unique_ptr<NXFormatContext, InputDeleter> demux(raw);
        ASSERT_EQ(demux->nb_streams, 2u);
        EXPECT_EQ(demux->streams[0]->codecpar->codec_id, NX_CODEC_ID_H264);
        EXPECT_EQ(demux->streams[0]->codecpar->width, 64);
        EXPECT_EQ(demux->streams[1]->codecpar->codec_id, NX_CODEC_ID_AAC);
        EXPECT_EQ(demux->streams[1]->codecpar->sample_rate, 48000);
        EXPECT_EQ(demux->streams[1]->codecpar->extradata_size, 2);

        std::vector<Sent> got;
        NXPacket *pkt = nx_packet_create();
        // End of file and a read error both end the loop; the count check below catches a read
        // that stopped early. The payload is copied out before the packet is cleared for reuse.
        while (nx_read_frame(demux.get(), pkt) >= 0) {
            got.push_back({pkt->stream_index, pkt->dts, pkt->pts, !!(pkt->flags & NX_PKT_FLAG_KEY),
                           Bytes(pkt->data, pkt->data + pkt->size)});
            nx_packet_clear(pkt);
        }
        nx_packet_destroy(&pkt);

        ASSERT_EQ(got.size(), packets.size());
        // Streams are compared one at a time, so the order in which the demuxer interleaves them
        // does not matter. The equal counts asserted first keep have[i] in range.
        for (int st = 0; st < 2; st++) {
            std::vector<const Sent *> want, have;
            for (const Sent &p : packets)
                if (p.stream == st)
                    want.push_back(&p);
            for (const Sent &p : got)
                if (p.stream == st)
                    have.push_back(&p);
            ASSERT_EQ(have.size(), want.size()) << st;
            for (size_t i = 0; i < want.size(); i++) {
                EXPECT_EQ(have[i]->data, want[i]->data) << st << ":" << i;
                EXPECT_EQ(have[i]->key, want[i]->key) << st << ":" << i;
                // The first frame's composition delay becomes an empty edit,
                // so presentation times come back as they went in.
                EXPECT_EQ(have[i]->pts, want[i]->pts) << st << ":" << i;
                EXPECT_EQ(have[i]->dts, want[i]->dts) << st << ":" << i;
            }
        }
    }
}

TEST_F(MovBoxes, ChaptersGoToTheListAndTheChapterTrack)
{
    open(&kr_mp4_muxer);
    video(NX_CODEC_ID_MPEG4, 64, 48, {1, 25});
    ASSERT_TRUE(kr_new_chapter(s.get(), 0, {1, 1000}, 0, 200, "Opening"));
    ASSERT_TRUE(kr_new_chapter(s.get(), 1, {1, 1000}, 200, 400, "End"));
    // Nothing here fills the chapter track by hand; it has to result from the header, frame and
    // trailer calls.
    ASSERT_GE(nx_format_write_header(s.get(), nullptr), 0);
    NXPacket *pkt = nx_packet_create();
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(nx_packet_new_payload(pkt, 100), 0);
        memset(pkt->data, i, 100);
        pkt->stream_index = 0;
        pkt->pts = pkt->dts = i;
        pkt->duration = 1;
        pkt->flags = NX_PKT_FLAG_KEY;
        ASSERT_GE(nx_write_frame(s.get(), pkt), 0);
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    ASSERT_GE(nx_write_trailer(s.get()), 0);
    // Pushes out what the I/O context still buffers, so that the copy holds the whole file.
    nxio_flush(file.pb);
    const Bytes out = file.data;

    const Box chpl = find_box(out, "moov/udta/chpl");
    ASSERT_TRUE(chpl);
    // The chapter count sits at byte 16. The first entry follows with an 8-byte start time at 17
    // and a length byte at 25, so its title begins at 26.
    EXPECT_EQ(chpl.data[16], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(chpl.data) + 26, 7), "Opening");

    // The video track refers to the chapter track, a text track whose two
    // samples are the titles.
    const Box tref = find_box(out, "moov/trak/tref");
    ASSERT_TRUE(tref);
    // The reference box nested in tref starts at byte 8, which puts its type at 12 and the first
    // track id at 16.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(tref.data) + 12, 4), "chap");
    EXPECT_EQ(rb32(tref.data + 16), 2u);
    // The number after # counts from zero, so this is the second track; a bare trak means the
    // first.
    const std::string text_stbl = "moov/trak#1/mdia/minf/stbl/";
    const Box hdlr = find_box(out, "moov/trak#1/mdia/hdlr");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(hdlr.data) + 16, 4), "text");
    const Box stsz = find_box(out, text_stbl + "stsz");
    ASSERT_TRUE(stsz);
    EXPECT_EQ(rb32(stsz.data + 16), 2u);
    const Box stts = find_box(out, text_stbl + "stts");
    // Both chapters last 200 ms, so their two samples share a single run.
    EXPECT_EQ(rb32(stts.data + 12), 1u);
    EXPECT_EQ(rb32(stts.data + 16), 2u);
    EXPECT_EQ(rb32(stts.data + 20), 200u); // 200 ms at the movie time scale
    const Box stco = find_box(out, text_stbl + "stco");
    ASSERT_TRUE(stco);
    // Chunk offsets count from the start of the file and can index the output directly.
    const uint32_t first = rb32(stco.data + 16);
    ASSERT_LT(first + 21u, out.size());
    const Bytes sample(out.begin() + first, out.begin() + first + 21);
    // A 16-bit length of 7, the title and a 12-byte encd box make 2 + 7 + 12 = 21 bytes.
    EXPECT_EQ(sample, (Bytes{0, 7, 'O', 'p', 'e', 'n', 'i', 'n', 'g', 0, 0, 0, 12, 'e', 'n', 'c',
                             'd', 0, 0, 1, 0}));
}

} // namespace
