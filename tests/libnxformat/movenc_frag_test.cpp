// MP4 / QuickTime muxer: fragmented and hybrid-fragmented output written
// through the mux API, its boxes, and the packets read back.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "libnxformat/movenc.h"
#include "libnxutil/opt.h"
#include "tests/libnxformat/mov_mux_fixture.h"
#include "tests/libnxformat/movenc_file_fixture.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t be32(const Bytes &d, uint64_t pos)
{
    return static_cast<uint32_t>(d[pos]) << 24 | d[pos + 1] << 16 | d[pos + 2] << 8 | d[pos + 3];
}

uint64_t be64(const Bytes &d, uint64_t pos)
{
    return static_cast<uint64_t>(be32(d, pos)) << 32 | be32(d, pos + 4);
}

// The boxes inside a container box.
std::vector<TopBox> children_of(const Bytes &d, const TopBox &parent)
{
    const Bytes inner(d.begin() + static_cast<long>(parent.pos + 8),
                      d.begin() + static_cast<long>(parent.pos + parent.size));
    std::vector<TopBox> out = top_level_boxes(inner);
    for (TopBox &b : out)
        b.pos += parent.pos + 8;
    return out;
}

// The n-th box of a type in a list.
TopBox nth(const std::vector<TopBox> &boxes, const std::string &type, int n = 0)
{
    for (const TopBox &b : boxes) {
        if (b.type == type && n-- == 0)
            return b;
    }
    ADD_FAILURE() << "no " << type << " box";
    return {"", 0, 0};
}

// The packets of make_packets with video starting at dts 0, so that no
// stream is shifted and every packet reads back unchanged.
std::vector<Pkt> fragment_packets()
{
    std::vector<Pkt> pkts = make_packets();
    for (Pkt &p : pkts) {
        if (p.stream == 0) {
            p.dts += 1;
            p.pts += 1;
        }
    }
    return pkts;
}

int count_messages(const LogCapture &log, const std::string &text)
{
    int n = 0;
    for (const LogEntry &e : log.entries())
        n += e.text == text;
    return n;
}

// Fields of a track-fragment header.
struct Tfhd {
    uint32_t flags;
    uint32_t track_id;
    bool has_base;
    uint64_t base;
};

Tfhd read_tfhd(const Bytes &d, const TopBox &tfhd)
{
    Tfhd t{};
    t.flags = be32(d, tfhd.pos + 8) & 0xFFFFFF;
    t.track_id = be32(d, tfhd.pos + 12);
    t.has_base = t.flags & 1;
    if (t.has_base)
        t.base = be64(d, tfhd.pos + 16);
    return t;
}

// The default sample flags: the last field of the header.
uint32_t tfhd_default_flags(const Bytes &d, const TopBox &tfhd)
{
    return be32(d, tfhd.pos + tfhd.size - 4);
}

class MovFragMux : public MovMuxFile {
protected:
    // Muxes with the flags, expects success, returns the file's bytes.
    Bytes mux_ok(const char *movflags, const std::vector<Pkt> &pkts = fragment_packets())
    {
        EXPECT_GE(mux(&kr_mp4_muxer, pkts, movflags), 0);
        return bytes();
    }
};

TEST_F(MovFragMux, KeyframeFragmentsReadBack)
{
    const std::vector<Pkt> pkts = fragment_packets();
    const Bytes d = mux_ok("frag_keyframe+empty_moov", pkts);
    // Key frames at video samples 0 and 4 cut two fragments.
    EXPECT_EQ(types(top_level_boxes(d)), "ftyp moov moof mdat moof mdat mfra");
    expect_read_back(pkts);
}

TEST_F(MovFragMux, FirstFragmentWithoutEmptyMoovIsAPlainSampleTable)
{
    const std::vector<Pkt> pkts = fragment_packets();
    const Bytes d = mux_ok("frag_keyframe", pkts);
    EXPECT_EQ(types(top_level_boxes(d)), "ftyp moov mdat moof mdat mfra");
    expect_read_back(pkts);
}

TEST_F(MovFragMux, InterleavedSamplesGetOneRunPerContiguousStretch)
{
    const std::vector<Pkt> pkts = fragment_packets();
    options = {{"frag_interleave", "1"}};
    const Bytes d = mux_ok("frag_keyframe+empty_moov", pkts);
    const std::vector<TopBox> top = top_level_boxes(d);
    const std::vector<TopBox> moof = children_of(d, nth(top, "moof"));
    const std::vector<TopBox> traf = children_of(d, nth(moof, "traf"));
    int runs = 0;
    for (const TopBox &b : traf)
        runs += b.type == "trun";
    // Video samples alternate with pairs of audio samples in the buffer.
    EXPECT_EQ(runs, 4);
    expect_read_back(pkts);
}

// tfhd flags and the base data offset for the offset options; omitted
// offsets make every track run after the first point at 0.
TEST_F(MovFragMux, TrackFragmentHeaderFlags)
{
    struct Case {
        const char *flags;
        uint32_t tfhd_flags;
        bool zero_offset_after_first;
    };
    const Case cases[] = {
        {"frag_keyframe+empty_moov", 0x000039, false},
        {"frag_keyframe+empty_moov+default_base_moof", 0x020038, false},
        {"frag_keyframe+empty_moov+omit_tfhd_offset", 0x000038, true},
        {"frag_keyframe+empty_moov+default_base_moof+omit_tfhd_offset", 0x020038, false},
        {"frag_keyframe+cmaf", 0x02003A, false},
    };
    const std::vector<Pkt> pkts = fragment_packets();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        const Bytes d = mux_ok(c.flags, pkts);
        const std::vector<TopBox> top = top_level_boxes(d);
        const TopBox moof = nth(top, "moof");
        const std::vector<TopBox> moof_kids = children_of(d, moof);
        for (int t = 0; t < 2; t++) {
            SCOPED_TRACE(t);
            const std::vector<TopBox> traf = children_of(d, nth(moof_kids, "traf", t));
            const Tfhd h = read_tfhd(d, nth(traf, "tfhd"));
            EXPECT_EQ(h.flags, c.tfhd_flags);
            EXPECT_EQ(h.track_id, static_cast<uint32_t>(t + 1));
            if (h.has_base) {
                EXPECT_EQ(h.base, moof.pos);
            }
            const TopBox trun = nth(traf, "trun");
            const uint32_t data_offset = be32(d, trun.pos + 16);
            if (t == 1 && c.zero_offset_after_first) {
                EXPECT_EQ(data_offset, 0u);
            } else {
                EXPECT_GT(data_offset, moof.size);
            }
        }
        expect_read_back(pkts);
    }
}

// Four video samples whose first is the only sync sample: the defaults
// take the non-sync flags and the run states the first sample's flags.
TEST_F(MovFragMux, FirstSampleFlagsOfAKeyFrameFragment)
{
    const Bytes d = mux_ok("frag_keyframe+empty_moov+default_base_moof");
    const std::vector<TopBox> top = top_level_boxes(d);
    for (int f = 0; f < 2; f++) {
        SCOPED_TRACE(f);
        const std::vector<TopBox> traf =
            children_of(d, nth(children_of(d, nth(top, "moof", f)), "traf"));
        EXPECT_EQ(tfhd_default_flags(d, nth(traf, "tfhd")), 0x01010000u);
        const TopBox trun = nth(traf, "trun");
        const uint32_t flags = be32(d, trun.pos + 8) & 0xFFFFFF;
        EXPECT_EQ(be32(d, trun.pos + 12), 4u); // sample count
        EXPECT_TRUE(flags & 0x004) << std::hex << flags;
        EXPECT_FALSE(flags & 0x400) << std::hex << flags;
        EXPECT_TRUE(flags & 0x800) << std::hex << flags; // B-frame reordering
        EXPECT_EQ(be32(d, trun.pos + 20), 0x02000000u);
    }
}

TEST_F(MovFragMux, NegativeCtsOffsetsUseRunVersionOne)
{
    const std::vector<Pkt> pkts = fragment_packets();
    const Bytes d = mux_ok("frag_keyframe+empty_moov+negative_cts_offsets", pkts);
    const std::vector<TopBox> top = top_level_boxes(d);
    const std::vector<TopBox> traf =
        children_of(d, nth(children_of(d, nth(top, "moof")), "traf"));
    EXPECT_EQ(d[nth(traf, "trun").pos + 8], 1);
    expect_read_back(pkts);
}

TEST_F(MovFragMux, SeparateMoofWritesOneFragmentPerTrack)
{
    const std::vector<Pkt> pkts = fragment_packets();
    const Bytes d = mux_ok("frag_keyframe+empty_moov+separate_moof", pkts);
    const std::vector<TopBox> top = top_level_boxes(d);
    EXPECT_EQ(types(top), "ftyp moov moof mdat moof mdat moof mdat moof mdat mfra");
    for (int f = 0; f < 4; f++) {
        const std::vector<TopBox> moof = children_of(d, nth(top, "moof", f));
        EXPECT_EQ(be32(d, nth(moof, "mfhd").pos + 12), static_cast<uint32_t>(f + 1));
        const std::vector<TopBox> traf = children_of(d, nth(moof, "traf"));
        EXPECT_EQ(read_tfhd(d, nth(traf, "tfhd")).track_id, static_cast<uint32_t>(f % 2 + 1));
    }
    expect_read_back(pkts);
}

// The random-access box lists every fragment of every track by the
// position of its movie-fragment box, and ends with its own size.
TEST_F(MovFragMux, RandomAccessBoxPointsAtTheFragments)
{
    const Bytes d = mux_ok("frag_keyframe+empty_moov");
    const std::vector<TopBox> top = top_level_boxes(d);
    const TopBox mfra = top.back();
    ASSERT_EQ(mfra.type, "mfra");
    EXPECT_EQ(mfra.pos + mfra.size, d.size());
    const std::vector<TopBox> kids = children_of(d, mfra);
    ASSERT_EQ(types(kids), "tfra tfra mfro");
    EXPECT_EQ(be32(d, kids[2].pos + 12), mfra.size);
    for (int t = 0; t < 2; t++) {
        const TopBox tfra = kids[t];
        EXPECT_EQ(be32(d, tfra.pos + 12), static_cast<uint32_t>(t + 1));
        ASSERT_EQ(be32(d, tfra.pos + 20), 2u);
        for (int k = 0; k < 2; k++) {
            const uint64_t entry = tfra.pos + 24 + 19 * k;
            EXPECT_EQ(be64(d, entry + 8), nth(top, "moof", k).pos);
            EXPECT_EQ(d[entry + 16], 1);
        }
    }
    // Fragment times are presentation times in the track's time scale:
    // the first sample's, video frames 1 and 7 at 1/12800, audio samples 0
    // and 8192.
    const uint64_t want[2][2] = {{512, 3584}, {0, 8192}};
    for (int t = 0; t < 2; t++) {
        for (int k = 0; k < 2; k++)
            EXPECT_EQ(be64(d, kids[t].pos + 24 + 19 * k), want[t][k]) << t << " " << k;
    }
}

TEST_F(MovFragMux, DashWritesASegmentIndexBeforeEachFragment)
{
    const std::vector<Pkt> pkts = fragment_packets();
    const Bytes d = mux_ok("frag_keyframe+dash", pkts);
    const std::vector<TopBox> top = top_level_boxes(d);
    EXPECT_EQ(types(top), "ftyp moov sidx sidx moof mdat sidx sidx moof mdat mfra");
    for (int f = 0; f < 2; f++) {
        SCOPED_TRACE(f);
        const TopBox first = nth(top, "sidx", 2 * f);
        const TopBox second = nth(top, "sidx", 2 * f + 1);
        const TopBox moof = nth(top, "moof", f);
        const TopBox mdat = nth(top, "mdat", f);
        // first_offset leads past the last index box of the fragment.
        EXPECT_EQ(first.pos + first.size + be64(d, first.pos + 28), moof.pos);
        EXPECT_EQ(be64(d, second.pos + 28), 0u);
        for (const TopBox &sidx : {first, second}) {
            EXPECT_EQ(d[sidx.pos + 8], 1);
            EXPECT_EQ(be32(d, sidx.pos + 36) & 0xFFFF, 1u);
            EXPECT_EQ(be32(d, sidx.pos + 40), moof.size + mdat.size);
            EXPECT_EQ(be32(d, sidx.pos + 48), 0x80000000u); // starts with SAP
        }
    }
    expect_read_back(pkts);
}

TEST_F(MovFragMux, GlobalIndexListsEveryFragmentAfterTheMovieBox)
{
    const std::vector<Pkt> pkts = fragment_packets();
    LogCapture log;
    const Bytes d = mux_ok("frag_keyframe+empty_moov+global_sidx+dash", pkts);
    EXPECT_TRUE(log.contains("Starting second pass: inserting sidx atoms\n"));
    EXPECT_FALSE(log.contains("Non-consecutive")) << log.text();
    const std::vector<TopBox> top = top_level_boxes(d);
    EXPECT_EQ(types(top), "ftyp moov sidx sidx moof mdat moof mdat mfra");
    for (int t = 0; t < 2; t++) {
        const TopBox sidx = nth(top, "sidx", t);
        EXPECT_EQ(be32(d, sidx.pos + 12), static_cast<uint32_t>(t + 1));
        ASSERT_EQ(be32(d, sidx.pos + 36) & 0xFFFF, 2u);
        for (int k = 0; k < 2; k++) {
            EXPECT_EQ(be32(d, sidx.pos + 40 + 12 * k),
                      nth(top, "moof", k).size + nth(top, "mdat", k).size);
        }
    }
    // The random-access box follows the moved fragments.
    const std::vector<TopBox> mfra = children_of(d, top.back());
    EXPECT_EQ(be64(d, mfra[0].pos + 24 + 8), nth(top, "moof").pos);
    expect_read_back(pkts);
}

TEST_F(MovFragMux, PtsProducerReferenceTime)
{
    options = {{"write_prft", "pts"}};
    const Bytes d = mux_ok("frag_keyframe+empty_moov");
    const std::vector<TopBox> top = top_level_boxes(d);
    EXPECT_EQ(types(top), "ftyp moov prft moof mdat prft moof mdat mfra");
    const TopBox prft = nth(top, "prft");
    EXPECT_EQ(be32(d, prft.pos + 8), 0x01000018u); // version 1, flags 24
    EXPECT_EQ(be32(d, prft.pos + 12), 1u);
    // Video pts 0.04 s is NTP time 2208988800.04 s.
    EXPECT_EQ(be32(d, prft.pos + 16), 0x83AA7E80u);
    EXPECT_EQ(be32(d, prft.pos + 20), 171798691u);
    EXPECT_EQ(be64(d, prft.pos + 24), 512u); // the pts itself, at 1/12800
}

TEST_F(MovFragMux, NonSeekableOutputIsTheSameFile)
{
    const Bytes plain = mux_ok("frag_keyframe+empty_moov");
    seekable = false;
    const Bytes piped = mux_ok("frag_keyframe+empty_moov");
    EXPECT_EQ(piped, plain);
}

TEST_F(MovFragMux, MissingLastDurationIsEstimatedOnce)
{
    std::vector<Pkt> pkts = fragment_packets();
    for (Pkt &p : pkts)
        p.duration = 0;
    LogCapture log;
    mux_ok("frag_keyframe+empty_moov", pkts);
    EXPECT_EQ(count_messages(log, "Estimating the duration of the last packet in a fragment, "
                                  "consider setting the duration field in NXPacket instead.\n"),
              1);
    expect_read_back(pkts);
}

// A packet whose time jumps beyond what a sample's duration can hold (more
// than 2^31 ticks after the one before): the fragment ends without it
// telling where the last sample ends, and the file is written.
TEST_F(MovFragMux, NextPacketOutOfRangeDoesNotEndTheFragment)
{
    std::vector<Pkt> pkts = fragment_packets();
    for (Pkt &p : pkts) {
        if (p.stream == 1 && p.dts >= 8 * 1024) {
            p.dts += 3000000000LL;
            p.pts += 3000000000LL;
        }
    }
    LogCapture quiet;
    EXPECT_GE(mux(&kr_mp4_muxer, pkts, "frag_keyframe+empty_moov"), 0);
    EXPECT_FALSE(top_level_boxes(bytes()).empty());
}

// Hybrid output: fragments while written, a plain file once finished.
TEST_F(MovFragMux, HybridFileIsPlainWhenFinished)
{
    const std::vector<Pkt> pkts = fragment_packets();
    const Bytes d = mux_ok("hybrid_fragmented", pkts);
    const std::vector<TopBox> top = top_level_boxes(d);
    EXPECT_EQ(types(top), "ftyp free mdat moov");
    EXPECT_EQ(top.back().pos + top.back().size, d.size());
    expect_read_back(pkts);
}

TEST_F(MovFragMux, HybridFileKilledBeforeTheTrailerStillParses)
{
    // Three rounds of the packets, so that fragments leave the
    // interleaving queue before the end.
    std::vector<Pkt> pkts;
    for (int r = 0; r < 3; r++) {
        for (Pkt p : fragment_packets()) {
            p.dts += p.stream == 0 ? 8 * r : 16 * 1024 * r;
            p.pts += p.stream == 0 ? 8 * r : 16 * 1024 * r;
            pkts.push_back(p);
        }
    }
    write_trailer = false;
    mux(&kr_mp4_muxer, pkts, "hybrid_fragmented");
    const Bytes d = bytes();
    const std::vector<TopBox> top = top_level_boxes(d);
    ASSERT_GE(top.size(), 6u) << types(top);
    EXPECT_EQ(types({top.begin(), top.begin() + 6}), "ftyp free free moov mdat moof") << types(top);
    // The box after the placeholder holds a copy of the file-type box.
    EXPECT_EQ(types(children_of(d, top[2])), "ftyp");

    // What was written reads back: at least the first two fragments.
    NXFormatContext *ic = nullptr;
    ASSERT_EQ(nx_format_open_input(&ic, path.c_str(), nullptr, nullptr), 0);
    NXPacket *pkt = nx_packet_create();
    size_t read = 0;
    while (nx_read_frame(ic, pkt) >= 0) {
        read++;
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    EXPECT_GE(read, 24u);
}

} // namespace

namespace {

// In-memory output for the cut decision, flush errors and event messages.
class MovFragMem : public MovMuxFixture {
protected:
    KRMovMuxTrack *track(int i) { return &mov()->tracks[i]; }
    int header() { return nx_format_write_header(s.get(), nullptr); }
    // A packet of `size` bytes with pts = dts.
    static NXPacket *packet_at(int stream, int64_t dts, int flags = NX_PKT_FLAG_KEY,
                               int size = 16, int64_t duration = 0)
    {
        return packet(stream, dts, dts, duration, size, flags);
    }
    const std::vector<uint8_t> &output()
    {
        nxio_flush(file.pb);
        return file.data;
    }
};

// Whether a packet cuts the pending fragment, for one stream whose track
// holds one 16-byte sample at dts 0 (or none).
TEST_F(MovFragMem, CutDecision)
{
    struct Case {
        const char *flags;
        const char *option; // name=value, or null
        NXMediaType type;
        bool entries;
        double seconds; // the packet's dts
        int key;
        int size;
        int cut;
    };
    const NXMediaType V = NXMEDIA_TYPE_VIDEO, A = NXMEDIA_TYPE_AUDIO;
    const Case cases[] = {
        {"frag_keyframe", nullptr, V, true, 0.04, 1, 16, 1},
        {"frag_keyframe", nullptr, V, true, 0.04, 0, 16, 0},
        {"frag_keyframe", nullptr, V, false, 0.04, 1, 16, 0},
        {"frag_keyframe", nullptr, A, true, 0.04, 1, 16, 0},
        {"frag_keyframe", "min_frag_duration=500000", V, true, 0.4, 1, 16, 0},
        {"frag_keyframe", "min_frag_duration=500000", V, true, 0.5, 1, 16, 1},
        {"empty_moov", "frag_duration=2000000", A, true, 1.9, 1, 16, 0},
        {"empty_moov", "frag_duration=2000000", A, true, 2.0, 1, 16, 1},
        // Pending bytes (16) plus the packet against the size limit.
        {"empty_moov", "frag_size=100", A, true, 0.1, 1, 83, 0},
        {"empty_moov", "frag_size=100", A, true, 0.1, 1, 84, 1},
        {"frag_every_frame", nullptr, A, true, 0.1, 0, 16, 1},
        {"frag_keyframe+frag_every_frame", nullptr, V, false, 0.1, 0, 16, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.flags) + " " + (c.option ? c.option : "") + " " +
                     std::to_string(c.seconds) + " " + std::to_string(c.size));
        open(&kr_mp4_muxer, c.flags);
        stream(c.type, c.type == V ? NX_CODEC_ID_MPEG4 : NX_CODEC_ID_MP3);
        if (c.option) {
            const std::string opt = c.option;
            const size_t eq = opt.find('=');
            ASSERT_GE(nx_opt_set(s->priv_data, opt.substr(0, eq).c_str(),
                                 opt.substr(eq + 1).c_str(), 0),
                      0);
        }
        ASSERT_EQ(header(), 0);
        if (c.entries) {
            ASSERT_EQ(write(packet_at(0, 0)), 0);
        }
        // The muxer may have changed the stream's time base.
        const NXRational tb = s->streams[0]->time_base;
        NXPacket *next =
            packet_at(0, static_cast<int64_t>(c.seconds * tb.den / tb.num + 0.5), c.key, c.size);
        EXPECT_EQ(kr_mov_fragment_cut_due(s.get(), track(0), next), c.cut);
        nx_packet_destroy(&next);
    }
}

TEST_F(MovFragMem, FlushWithNothingPendingWritesNothing)
{
    open(&kr_mp4_muxer, "frag_keyframe+empty_moov");
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    ASSERT_EQ(header(), 0);
    const size_t before = output().size();
    const int index = mov()->fragment_index;
    EXPECT_EQ(kr_mov_flush_fragment(s.get(), 1), 0);
    EXPECT_EQ(output().size(), before);
    EXPECT_EQ(mov()->fragment_index, index);
}

// A fragment the random-access index cannot list is refused, and the
// packet that cut it fails instead of being stored behind it.
TEST_F(MovFragMem, FragmentIndexThatCannotGrowIsAnError)
{
    open(&kr_mp4_muxer, "frag_keyframe+empty_moov");
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    ASSERT_EQ(header(), 0);
    ASSERT_EQ(write(packet_at(0, 0)), 0);
    track(0)->nb_frag_info = INT_MAX - 1;
    track(0)->frag_info_capacity = 0;
    const size_t before = output().size();
    LogCapture log;
    EXPECT_EQ(write(packet_at(0, 3000)), NXERROR(ENOMEM));
    EXPECT_TRUE(log.contains("Cannot grow the fragment index\n")) << log.text();
    EXPECT_EQ(output().size(), before);
    EXPECT_EQ(track(0)->entry_count, 1);
    track(0)->nb_frag_info = 0;
}

// A flush that fails on the way is the write's failure, not dropped.
TEST_F(MovFragMem, FailedFlushFailsTheCuttingPacket)
{
    open(&kr_mp4_muxer, "frag_keyframe+empty_moov");
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    NXStream *sub = stream(NXMEDIA_TYPE_SUBTITLE, NX_CODEC_ID_TTML);
    static const char marker[] = "nxcd-ttmlenc";
    sub->codecpar->extradata = static_cast<uint8_t *>(nx_mallocz(12 + 64));
    memcpy(sub->codecpar->extradata, marker, 12);
    sub->codecpar->extradata_size = 12;
    ASSERT_EQ(header(), 0);
    ASSERT_EQ(write(packet_at(0, 0)), 0);
    ASSERT_EQ(write(packet_at(1, 0)), 0);
    LogCapture log;
    EXPECT_EQ(write(packet_at(0, 3000)), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Requested output format 'ttml' is not known.\n")) << log.text();
}

TEST_F(MovFragMem, TimedId3NeedsFragmentedOutput)
{
    open(&kr_mp4_muxer);
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    stream(NXMEDIA_TYPE_DATA, NX_CODEC_ID_TIMED_ID3, {1, 1000});
    LogCapture log;
    EXPECT_EQ(header(), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Timed ID3 metadata needs fragmented output\n")) << log.text();
}

// In fragmented output the event message lands between fragments, as a
// box of its own, and the file stays a sequence of whole boxes.
TEST_F(MovFragMem, TimedId3BecomesATopLevelEventMessage)
{
    open(&kr_mp4_muxer, "frag_keyframe+empty_moov");
    stream(NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_MPEG4);
    stream(NXMEDIA_TYPE_DATA, NX_CODEC_ID_TIMED_ID3, {1, 1000});
    ASSERT_EQ(header(), 0);
    ASSERT_EQ(write(packet_at(0, 0, NX_PKT_FLAG_KEY, 16, 3000)), 0);
    ASSERT_EQ(write(packet_at(0, 3000, NX_PKT_FLAG_KEY, 16, 3000)), 0);
    ASSERT_EQ(write(packet_at(1, 40, 0, 10)), 0);
    ASSERT_EQ(write(packet_at(0, 6000, NX_PKT_FLAG_KEY, 16, 3000)), 0);
    ASSERT_GE(nx_write_trailer(s.get()), 0);
    const std::vector<uint8_t> &d = output();
    const std::vector<TopBox> top = top_level_boxes(d);
    EXPECT_EQ(types(top), "ftyp moov moof mdat emsg moof mdat moof mdat mfra");
    EXPECT_EQ(top.back().pos + top.back().size, d.size());
}

} // namespace
