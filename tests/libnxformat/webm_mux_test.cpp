// The WebM muxer through the mux API with synthetic VP8, Opus and WebVTT
// packets: the header elements, blocks and clusters, cues and seek head,
// the durations the trailer patches in, the refusals, and the files read by
// mkvmerge, mkvinfo and GStreamer when they are installed.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "libnxcodec/nxcodec.h"
#include "libnxformat/internal.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/webm_mux_fixture.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

// Checks the WebM muxer from the outside, by what ends up in the file. The tests fill the
// fixture's streams, options and metadata, call mux(), and then walk the EBML tree of the result,
// hand the file to external readers, or compare the error and the log text when the muxer should
// refuse. Expected values follow from the packet lists, with times in milliseconds unless an
// element counts nanoseconds. Element positions stored in the file are relative to the start of
// the Segment's data, so the tests add that offset before comparing.
WebmStream vp8()
{
    WebmStream s;
    s.frame_rate = {25, 1};
    return s;
}

WebmStream opus()
{
    WebmStream s;
    s.type = NXMEDIA_TYPE_AUDIO;
    s.codec = NX_CODEC_ID_OPUS;
    s.time_base = {1, 48000};
    s.sample_rate = 48000;
    s.channels = 2;
    s.frame_size = 960;
    s.initial_padding = 312;
    s.extradata = opus_head();
    return s;
}

// The result belongs to the tree, so the tree must stay alive while it is used.
const EbmlNode *segment(const EbmlTree &t)
{
    return t.root().child(MATROSKA_ID_SEGMENT);
}

// Gathers direct children of the clusters in file order. A packet written as a BlockGroup is not
// among the SimpleBlocks, so tests expecting one pass that id. The pointers refer into the tree.
std::vector<const EbmlNode *> blocks(const EbmlTree &t, uint32_t id = MATROSKA_ID_SIMPLEBLOCK)
{
    std::vector<const EbmlNode *> out;
    for (const EbmlNode *c : segment(t)->all(MATROSKA_ID_CLUSTER))
        for (const EbmlNode &b : c->children)
            if (b.id == id)
                out.push_back(&b);
    return out;
}

TEST_F(WebmMux, HeaderTracksAndBitexactIdentity)
{
    streams = {vp8(), opus()};
    const auto pkts = av_packets(50, 25, 3000, 100);
    ASSERT_EQ(mux(pkts), 0);
    EbmlTree t(bytes());
    ASSERT_TRUE(t.ok());
    const EbmlNode *ebml = t.root().child(EBML_ID_HEADER);
    ASSERT_TRUE(ebml);
    EXPECT_EQ(t.str(ebml->child(EBML_ID_DOCTYPE)), "webm");
    EXPECT_EQ(t.uint(ebml->child(EBML_ID_DOCTYPEVERSION)), 4u); // Opus
    EXPECT_EQ(t.uint(ebml->child(EBML_ID_DOCTYPEREADVERSION)), 2u);

    const EbmlNode *seg = segment(t);
    ASSERT_TRUE(seg);
    // The Segment size was patched to the file's end.
    EXPECT_EQ(seg->data_offset + seg->size, t.bytes().size());
    // A size field of fixed 8-byte length can be filled in later without moving the data behind
    // it.
    EXPECT_EQ(seg->size_length, 8);

    const EbmlNode *info = seg->child(MATROSKA_ID_INFO);
    ASSERT_TRUE(info);
    EXPECT_EQ(t.str(info->child(MATROSKA_ID_MUXINGAPP)), "Nxfm");
    EXPECT_EQ(t.str(info->child(MATROSKA_ID_WRITINGAPP)), "Nxfm");
    EXPECT_EQ(t.uint(info->child(MATROSKA_ID_TIMECODESCALE)), 1000000u);
    // The last audio packet ends at 2000 ms plus the 7 ms of padding shift.
    EXPECT_DOUBLE_EQ(t.flt(info->child(MATROSKA_ID_DURATION)), 2007.0);

    const auto entries = seg->child(MATROSKA_ID_TRACKS)->all(MATROSKA_ID_TRACKENTRY);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(t.uint(entries[0]->child(MATROSKA_ID_TRACKUID)), 1u);
    EXPECT_EQ(t.uint(entries[1]->child(MATROSKA_ID_TRACKUID)), 2u);
    EXPECT_EQ(t.str(entries[0]->child(MATROSKA_ID_CODECID)), "V_VP8");
    // Nanoseconds per frame: 1 s / 25 = 40 ms.
    EXPECT_EQ(t.uint(entries[0]->child(MATROSKA_ID_TRACKDEFAULTDURATION)), 40000000u);
    EXPECT_EQ(t.uint(entries[0]->find({MATROSKA_ID_TRACKVIDEO, MATROSKA_ID_VIDEOPIXELWIDTH})), 320u);
    // The stream has no known aspect ratio (0/1), so no separate display size is expected.
    EXPECT_FALSE(entries[0]->find({MATROSKA_ID_TRACKVIDEO, MATROSKA_ID_VIDEODISPLAYWIDTH}));
    EXPECT_EQ(t.str(entries[1]->child(MATROSKA_ID_CODECID)), "A_OPUS");
    // The unrounded padding in nanoseconds, 6.5 ms, whereas block times are whole milliseconds and
    // show it as 7.
    EXPECT_EQ(t.uint(entries[1]->child(MATROSKA_ID_CODECDELAY)), 6500000u);
    EXPECT_EQ(t.uint(entries[1]->child(MATROSKA_ID_SEEKPREROLL)), 80000000u);
    // Opus packets carry their own durations: no fixed frame duration.
    EXPECT_FALSE(entries[1]->child(MATROSKA_ID_TRACKDEFAULTDURATION));
    EXPECT_EQ(t.bin(entries[1]->child(MATROSKA_ID_CODECPRIVATE)), opus_head());
    EXPECT_EQ(t.str(entries[1]->child(MATROSKA_ID_TRACKLANGUAGE)), "und");
    EXPECT_DOUBLE_EQ(t.flt(entries[1]->find({MATROSKA_ID_TRACKAUDIO, MATROSKA_ID_AUDIOSAMPLINGFREQ})),
                     48000.0);

    // Every packet is one SimpleBlock, with its key flag; audio is shifted
    // by the 312 samples of padding (7 ms), so the first audio block sits
    // at 7 ms.
    const auto simple = blocks(t);
    ASSERT_EQ(simple.size(), pkts.size());
    std::map<int, int> per_track;
    int keyframes = 0;
    for (const EbmlNode *b : simple) {
        const uint8_t *p = t.bytes().data() + b->data_offset;
        // A block starts with the track number as a one-byte EBML integer, whose top bit marks its
        // length: 0x81 is track 1. Two bytes of relative time follow, then the flags at p[3],
        // where 0x80 means key frame.
        per_track[p[0] & 0x7F]++;
        // Counted for the video track alone, since the Opus packets are flagged as key too.
        keyframes += (p[0] & 0x7F) == 1 && (p[3] & 0x80);
    }
    EXPECT_EQ(per_track[1], 50);
    EXPECT_EQ(per_track[2], 100);
    // 50 frames with a key frame every 25 give frames 0 and 25.
    EXPECT_EQ(keyframes, 2);
}

TEST_F(WebmMux, SeekHeadPointsAtTheLevelOneElements)
{
    streams = {vp8(), opus()};
    ASSERT_EQ(mux(av_packets(30, 10, 2000, 80)), 0);
    EbmlTree t(bytes());
    const EbmlNode *seg = segment(t);
    const EbmlNode *head = seg->child(MATROSKA_ID_SEEKHEAD);
    ASSERT_TRUE(head);
    // The SeekHead and its Void fill the 161 bytes reserved at the start.
    EXPECT_EQ(head->offset, seg->data_offset);
    EXPECT_EQ(seg->children[1].id, static_cast<uint32_t>(EBML_ID_VOID));
    // The third child starts right where the reserved area ends, so the header elements did not
    // shift when the SeekHead was filled in.
    EXPECT_EQ(seg->children[2].offset - seg->data_offset, 161u);
    std::set<uint32_t> seen;
    for (const EbmlNode *entry : head->all(MATROSKA_ID_SEEKENTRY)) {
        const std::vector<uint8_t> id = t.bin(entry->child(MATROSKA_ID_SEEKID));
        uint32_t value = 0;
        // The id is stored as big-endian bytes, its length marker included, and is rebuilt here to
        // compare with the ids in the tree.
        for (uint8_t b : id)
            value = value << 8 | b;
        const uint64_t pos = seg->data_offset + t.uint(entry->child(MATROSKA_ID_SEEKPOSITION));
        bool found = false;
        // Both offset and id must match. A position that lands on the wrong element, or inside
        // one, counts as not found.
        for (const EbmlNode &c : seg->children)
            found |= c.offset == pos && c.id == value;
        EXPECT_TRUE(found) << std::hex << value;
        seen.insert(value);
    }
    // Tags belong to the set even though the test sets no metadata, because the muxer writes a
    // duration tag per track.
    EXPECT_EQ(seen, (std::set<uint32_t>{MATROSKA_ID_INFO, MATROSKA_ID_TRACKS, MATROSKA_ID_TAGS,
                                        MATROSKA_ID_CUES}));
}

TEST_F(WebmMux, CuesPointAtVideoKeyframes)
{
    streams = {vp8(), opus()};
    ASSERT_EQ(mux(av_packets(75, 25, 5000, 80)), 0);
    EbmlTree t(bytes());
    const EbmlNode *seg = segment(t);
    const EbmlNode *cues = seg->child(MATROSKA_ID_CUES);
    ASSERT_TRUE(cues);
    const auto points = cues->all(MATROSKA_ID_POINTENTRY);
    // 75 frames with a key frame every 25 give cues at 0, 1000 and 2000 ms. The audio packets are
    // key packets too but must not add cue points while there is video.
    ASSERT_EQ(points.size(), 3u);
    for (size_t i = 0; i < points.size(); i++) {
        EXPECT_EQ(t.uint(points[i]->child(MATROSKA_ID_CUETIME)), i * 1000);
        const EbmlNode *pos = points[i]->child(MATROSKA_ID_CUETRACKPOSITION);
        EXPECT_EQ(t.uint(pos->child(MATROSKA_ID_CUETRACK)), 1u);
        // The position is counted from the Segment's data start, not from the start of the file.
        const uint64_t cluster = seg->data_offset + t.uint(pos->child(MATROSKA_ID_CUECLUSTERPOSITION));
        const EbmlNode *c = nullptr;
        for (const EbmlNode &n : seg->children)
            if (n.offset == cluster)
                c = &n;
        ASSERT_TRUE(c && c->id == MATROSKA_ID_CLUSTER) << i;
        // The relative position names the block of the key frame.
        const uint64_t rel = t.uint(pos->child(MATROSKA_ID_CUERELATIVEPOSITION));
        bool at_block = false;
        // The relative position counts from the first byte of the cluster's data. The block found
        // there must also be on track 1, since an audio block could otherwise satisfy the check.
        for (const EbmlNode &b : c->children)
            at_block |= b.offset - c->data_offset == rel && b.id == MATROSKA_ID_SIMPLEBLOCK &&
                        (t.bytes()[b.data_offset] & 0x7F) == 1;
        EXPECT_TRUE(at_block) << i;
    }
}

TEST_F(WebmMux, ClustersStartAtKeyframesAndStayWithinLimits)
{
    streams = {vp8()};
    std::vector<WebmPacket> pkts;
    // 500 frames make 20 s with key frames at 0 and 10 s. The payload is about 1.5 MB in total,
    // far below the 5 MiB limit, so here time and key frames decide the cuts.
    for (int i = 0; i < 500; i++)
        pkts.push_back({0, i * 40, 40, i % 250 == 0, 3000});
    ASSERT_EQ(mux(pkts), 0);
    EbmlTree t(bytes());
    const auto clusters = segment(t)->all(MATROSKA_ID_CLUSTER);
    ASSERT_GE(clusters.size(), 4u);
    std::vector<uint64_t> starts;
    for (const EbmlNode *c : clusters) {
        starts.push_back(t.uint(c->child(MATROSKA_ID_CLUSTERTIMECODE)));
        // The 4096 bytes leave room beyond the size limit.
        EXPECT_LE(c->size, 5u * 1024 * 1024 + 4096);
    }
    // 250-frame GOPs of 10 s, cut at least every 5 s.
    for (size_t i = 1; i < starts.size(); i++)
        EXPECT_LE(starts[i] - starts[i - 1], 5040u);
    // Frame 250 is a key frame at 250 * 40 = 10000 ms and has to open a cluster of its own.
    EXPECT_NE(std::find(starts.begin(), starts.end(), 10000u), starts.end());
}

TEST_F(WebmMux, AudioBeforeKeyframeJoinsItsCluster)
{
    streams = {vp8(), opus()};
    // 100 s is far longer than the 2 s of media, which leaves the key frames as the reason for new
    // clusters.
    options = {{"cluster_time_limit", "100000"}};
    ASSERT_EQ(mux(av_packets(50, 25, 5000, 100)), 0);
    EbmlTree t(bytes());
    const auto clusters = segment(t)->all(MATROSKA_ID_CLUSTER);
    ASSERT_EQ(clusters.size(), 2u);
    // The second cluster is opened by the key frame at 1 s; the audio packet
    // held back before it (980 ms + 7 ms of padding shift) lands in it first.
    EXPECT_EQ(t.uint(clusters[1]->child(MATROSKA_ID_CLUSTERTIMECODE)), 987u);
    bool audio_first = false;
    for (const EbmlNode &b : clusters[1]->children) {
        // The cluster's other children, such as its timecode, are skipped, and the loop stops at
        // the first block.
        if (b.id != MATROSKA_ID_SIMPLEBLOCK)
            continue;
        audio_first = (t.bytes()[b.data_offset] & 0x7F) == 2;
        break;
    }
    EXPECT_TRUE(audio_first);
}

TEST_F(WebmMux, LongGapOpensClusterWithWarning)
{
    LogCapture log;
    streams = {vp8()};
    options = {{"cluster_time_limit", "100000"}};
    // The last packet lies 40000 ms after the cluster start, but a block stores its time as a
    // signed 16-bit offset, at most 32767. It is no key frame and the time limit is raised to 100
    // s, so the offset range is what forces the second cluster.
    ASSERT_EQ(mux({{0, 0, 40, true, 100}, {0, 40, 40, false, 100}, {0, 40000, 40, false, 100}}), 0);
    EXPECT_TRUE(log.contains("Starting new cluster due to timestamp"));
    EbmlTree t(bytes());
    EXPECT_EQ(segment(t)->all(MATROSKA_ID_CLUSTER).size(), 2u);
}

TEST_F(WebmMux, SubtitleBlockGroupCarriesDuration)
{
    WebmStream sub;
    sub.type = NXMEDIA_TYPE_SUBTITLE;
    sub.codec = NX_CODEC_ID_WEBVTT;
    streams = {vp8(), sub};
    // The cue lasts 2000 ms. A SimpleBlock has no field for a duration, so the subtitle must
    // become a BlockGroup.
    ASSERT_EQ(mux({{0, 0, 40, true, 100}, {1, 0, 2000, true, 5}, {0, 40, 40, false, 100}}), 0);
    EbmlTree t(bytes());
    const EbmlNode *seg = segment(t);
    const auto entries = seg->child(MATROSKA_ID_TRACKS)->all(MATROSKA_ID_TRACKENTRY);
    EXPECT_EQ(t.str(entries[1]->child(MATROSKA_ID_CODECID)), "D_WEBVTT/SUBTITLES");
    EXPECT_EQ(t.uint(entries[1]->child(MATROSKA_ID_TRACKTYPE)), 17u);
    const auto groups = blocks(t, MATROSKA_ID_BLOCKGROUP);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(t.uint(groups[0]->child(MATROSKA_ID_BLOCKDURATION)), 2000u);
    // Identifier and settings are empty: LF, LF, then the text.
    const std::vector<uint8_t> block = t.bin(groups[0]->child(MATROSKA_ID_BLOCK));
    // 4 bytes of block header, the two line feeds and the 5 payload bytes make 11.
    ASSERT_EQ(block.size(), 4u + 2 + 5);
    EXPECT_EQ(block[4], '\n');
    EXPECT_EQ(block[5], '\n');
    bool cue_duration = false;
    // Video and subtitle both start at 0 ms and may share a cue point, so the track positions in
    // each point are searched.
    for (const EbmlNode *p : seg->child(MATROSKA_ID_CUES)->all(MATROSKA_ID_POINTENTRY))
        for (const EbmlNode *tp : p->all(MATROSKA_ID_CUETRACKPOSITION))
            cue_duration |= t.uint(tp->child(MATROSKA_ID_CUEDURATION)) == 2000;
    EXPECT_TRUE(cue_duration);
}

// A SimpleBlock can stand for a packet whose duration equals the track default. The middle packet
// differs, so it needs a BlockGroup, and there a missing key flag has to be expressed by a
// reference to another block.
TEST_F(WebmMux, NonKeyframeBlockGroupHasReferenceBlock)
{
    streams = {vp8()};
    // 50 ms is neither the 40 ms default duration nor its ceiling.
    ASSERT_EQ(mux({{0, 0, 40, true, 100}, {0, 40, 50, false, 100}, {0, 90, 40, false, 100}}), 0);
    EbmlTree t(bytes());
    const auto groups = blocks(t, MATROSKA_ID_BLOCKGROUP);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(t.uint(groups[0]->child(MATROSKA_ID_BLOCKDURATION)), 50u);
    // The reference is relative to the block's own time: the previous frame at 0 ms seen from 40
    // ms is -40.
    EXPECT_EQ(t.sint(groups[0]->child(MATROSKA_ID_BLOCKREFERENCE)), -40);
    const auto simple = blocks(t);
    ASSERT_EQ(simple.size(), 2u);
    // The first SimpleBlock is the key frame at 0 ms, so index 1 is the packet at 90 ms. Byte 3 of
    // the block holds the flags.
    EXPECT_EQ(t.bytes()[simple[1]->data_offset + 3], 0); // flags of a plain non-keyframe
}

TEST_F(WebmMux, DisplaySizeFromAspectRatioAndStereoMode)
{
    WebmStream v = vp8();
    v.width = 1920;
    v.height = 1080;
    v.sar = {4, 3};
    WebmStream w = vp8();
    w.metadata = {{"stereo_mode", "right_left"}};
    streams = {v, w};
    ASSERT_EQ(mux({{0, 0, 40, true, 10}, {1, 0, 40, true, 10}}), 0);
    EbmlTree t(bytes());
    const auto entries = segment(t)->child(MATROSKA_ID_TRACKS)->all(MATROSKA_ID_TRACKENTRY);
    const EbmlNode *video = entries[0]->child(MATROSKA_ID_TRACKVIDEO);
    // The pixel aspect ratio stretches the width: 1920 * 4 / 3 = 2560. The height stays as it is.
    EXPECT_EQ(t.uint(video->child(MATROSKA_ID_VIDEODISPLAYWIDTH)), 2560u);
    EXPECT_EQ(t.uint(video->child(MATROSKA_ID_VIDEODISPLAYHEIGHT)), 1080u);
    const EbmlNode *stereo = entries[1]->child(MATROSKA_ID_TRACKVIDEO);
    EXPECT_EQ(t.uint(stereo->child(MATROSKA_ID_VIDEOSTEREOMODE)), 11u);
    // The frame carries both eyes side by side, so one eye is shown at 320 / 2 = 160 wide with the
    // full height of 240.
    EXPECT_EQ(t.uint(stereo->child(MATROSKA_ID_VIDEODISPLAYWIDTH)), 160u);
    EXPECT_EQ(t.uint(stereo->child(MATROSKA_ID_VIDEODISPLAYHEIGHT)), 240u);
}

TEST_F(WebmMux, StereoModeOutsideWebmIsRefused)
{
    LogCapture log;
    WebmStream v = vp8();
    v.metadata = {{"stereo_mode", "checkerboard_rl"}};
    streams = {v};
    // No packets are needed, because the refusal comes from the header and mux() returns that
    // error.
    EXPECT_EQ(mux({}), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("The specified stereo mode is not valid for WebM."));
}

TEST_F(WebmMux, AudioDefaultDurationRounding)
{
    WebmStream a = opus();
    a.codec = NX_CODEC_ID_VORBIS;
    a.sample_rate = 44100;
    a.frame_size = 1024;
    a.initial_padding = 0;
    // Vorbis headers of 30, 20 and 10 bytes, each after its 16-bit size.
    a.extradata.clear();
    // The sizes are big-endian and below 256, hence the zero high byte. The input is 3 * 2 + 60 =
    // 66 bytes.
    for (int len : {30, 20, 10}) {
        a.extradata.push_back(0);
        a.extradata.push_back(static_cast<uint8_t>(len));
        a.extradata.insert(a.extradata.end(), static_cast<size_t>(len), 7);
    }
    a.time_base = {1, 44100};
    streams = {a};
    ASSERT_EQ(mux({{0, 0, 1024, true, 10}}), 0);
    EbmlTree t(bytes());
    const EbmlNode *entry = segment(t)->find({MATROSKA_ID_TRACKS, MATROSKA_ID_TRACKENTRY});
    // nx_frame_duration gives the fixed frame size for Vorbis or nothing.
    const EbmlNode *dd = entry->child(MATROSKA_ID_TRACKDEFAULTDURATION);
    if (dd) {
        // 1024 / 44100 s is 23219954.6 ns, and the fraction is cut off, not rounded up.
        EXPECT_EQ(t.uint(dd), 23219954u);
    }
    const std::vector<uint8_t> priv = t.bin(entry->child(MATROSKA_ID_CODECPRIVATE));
    // The muxer repacks the headers with Xiph lacing: a byte with the packet count minus one, then
    // the sizes of all but the last, then the 60 bytes of data. The third size, 10, follows from
    // what is left.
    ASSERT_EQ(priv.size(), 3u + 60);
    EXPECT_EQ((std::vector<uint8_t>{priv[0], priv[1], priv[2]}), (std::vector<uint8_t>{2, 30, 20}));
    // DocTypeVersion stays 2 without Opus or stereo/alpha metadata.
    EXPECT_EQ(t.uint(t.root().find({EBML_ID_HEADER, EBML_ID_DOCTYPEVERSION})), 2u);
}

TEST_F(WebmMux, RefusesCodecsOutsideWebm)
{
    struct Case {
        NXMediaType type;
        NXCodecID codec;
    };
    for (const Case c : {Case{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_H264},
                         Case{NXMEDIA_TYPE_AUDIO, NX_CODEC_ID_MP3},
                         Case{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_THEORA}}) {
        // A new capture per case, so that a message logged for an earlier codec cannot satisfy the
        // check.
        LogCapture log;
        WebmStream s = c.type == NXMEDIA_TYPE_VIDEO ? vp8() : opus();
        s.codec = c.codec;
        // Clears the Opus padding that the audio case takes over from opus(), so the codec is what
        // remains to be refused.
        s.initial_padding = 0;
        streams = {s};
        EXPECT_EQ(mux({}), NXERROR(EINVAL));
        EXPECT_EQ(header_result, NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("Only VP8 or VP9 or AV1 video and Vorbis or Opus audio and "
                                 "WebVTT subtitles are supported for WebM.\n"));
        // The query function must agree with the header: refused codecs give 0, and the accepted
        // ones below give 1.
        EXPECT_EQ(kr_mkv_query_codec(c.codec, 0), 0);
    }
    for (NXCodecID ok : {NX_CODEC_ID_VP8, NX_CODEC_ID_VP9, NX_CODEC_ID_AV1, NX_CODEC_ID_VORBIS,
                         NX_CODEC_ID_OPUS, NX_CODEC_ID_WEBVTT})
        EXPECT_EQ(kr_mkv_query_codec(ok, 0), 1);
}

TEST_F(WebmMux, InsufficientCueSpaceFailsTheTrailer)
{
    LogCapture log;
    streams = {vp8()};
    options = {{"reserve_index_space", "50"}};
    std::vector<WebmPacket> pkts;
    for (int i = 0; i < 20; i++)
        pkts.push_back({0, i * 40, 40, true, 5000});
    // The header succeeds with 50 bytes set aside, and the shortage shows up in the trailer, when
    // the cues for 20 key frames are known.
    EXPECT_EQ(mux(pkts), NXERROR(EINVAL));
    // The text is matched up to the comparison sign, which leaves the needed size open.
    EXPECT_TRUE(log.contains("Insufficient space reserved for Cues: 50 < "));
    EXPECT_TRUE(log.contains(". No Cues will be output."));
    EbmlTree t(bytes());
    // Although mux() reports an error, the file must still parse as a complete tree, just without
    // Cues.
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(segment(t)->child(MATROSKA_ID_CUES));
}

TEST_F(WebmMux, CuesFitReservedSpaceOrMoveToFront)
{
    std::vector<WebmPacket> pkts;
    for (int i = 0; i < 20; i++)
        pkts.push_back({0, i * 40, 40, true, 5000});
    // Two ways to get the cues in front of the clusters: space reserved beforehand, or existing
    // data moved at the end. Moving data changes the cluster offsets, so the positions in the cues
    // are checked again.
    for (const char *opt : {"reserve_index_space", "cues_to_front"}) {
        SCOPED_TRACE(opt);
        streams = {vp8()};
        // 4000 bytes are enough for 20 cue points. Assigning the whole list drops the option of
        // the previous round.
        options = {{opt, std::string(opt) == "cues_to_front" ? "1" : "4000"}};
        ASSERT_EQ(mux(pkts), 0);
        EbmlTree t(bytes());
        ASSERT_TRUE(t.ok());
        const EbmlNode *seg = segment(t);
        const EbmlNode *cues = seg->child(MATROSKA_ID_CUES);
        ASSERT_TRUE(cues);
        const EbmlNode *first_cluster = seg->child(MATROSKA_ID_CLUSTER);
        EXPECT_LT(cues->offset, first_cluster->offset);
        // Every cue still points at a cluster.
        for (const EbmlNode *p : cues->all(MATROSKA_ID_POINTENTRY)) {
            const uint64_t pos = seg->data_offset +
                                 t.uint(p->find({MATROSKA_ID_CUETRACKPOSITION,
                                                 MATROSKA_ID_CUECLUSTERPOSITION}));
            bool ok = false;
            for (const EbmlNode &c : seg->children)
                ok |= c.offset == pos && c.id == MATROSKA_ID_CLUSTER;
            EXPECT_TRUE(ok);
        }
        // Moving the data must not lose or damage blocks.
        EXPECT_EQ(blocks(t).size(), pkts.size());
    }
}

TEST_F(WebmMux, TrackDurationTag)
{
    streams = {vp8()};
    // 3725.5 s of video: key frames every 10 s, few frames to keep it short.
    std::vector<WebmPacket> pkts;
    for (int64_t ms = 0; ms < 3725460; ms += 10000)
        pkts.push_back({0, ms, 40, true, 10});
    // The last frame ends at 3725460 + 40 = 3725500 ms, which is 1 h, 2 min and 5.5 s.
    pkts.push_back({0, 3725460, 40, false, 10});
    ASSERT_EQ(mux(pkts), 0);
    EbmlTree t(bytes());
    const EbmlNode *tag = segment(t)->find({MATROSKA_ID_TAGS, MATROSKA_ID_TAG});
    ASSERT_TRUE(tag);
    EXPECT_EQ(t.uint(tag->find({MATROSKA_ID_TAGTARGETS, MATROSKA_ID_TAGTARGETS_TRACKUID})), 1u);
    const EbmlNode *simple = tag->child(MATROSKA_ID_SIMPLETAG);
    ASSERT_TRUE(simple);
    EXPECT_EQ(t.str(simple->child(MATROSKA_ID_TAGNAME)), "DURATION");
    // The text has 18 characters and the stored string also includes a terminating zero. The
    // explicit length of 19 keeps that zero in the expected value.
    EXPECT_EQ(t.str(simple->child(MATROSKA_ID_TAGSTRING)), std::string("01:02:05.500000000\0", 19));
}

TEST_F(WebmMux, DurationTagPast100HoursKeepsItsSize)
{
    streams = {vp8(), vp8()};
    // 101 hours in one jump: the text cannot grow into the next Tag.
    const int64_t end = INT64_C(101) * 3600 * 1000;
    // The end at 101 h and 40 ms would read 101:00:00.040000000, which is 19 characters and 20
    // bytes with the terminating zero, one more than the field of 19.
    ASSERT_EQ(mux({{0, 0, 40, true, 10}, {1, 0, 40, true, 10}, {0, end, 40, true, 10}}), 0);
    EbmlTree t(bytes());
    ASSERT_TRUE(t.ok());
    const auto tags = segment(t)->child(MATROSKA_ID_TAGS)->all(MATROSKA_ID_TAG);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(t.str(tags[0]->find({MATROSKA_ID_SIMPLETAG, MATROSKA_ID_TAGSTRING})).size(), 19u);
    // Reading the second tag's track UID shows that the longer text did not run over into its
    // bytes.
    EXPECT_EQ(t.uint(tags[1]->find({MATROSKA_ID_TAGTARGETS, MATROSKA_ID_TAGTARGETS_TRACKUID})), 2u);
}

TEST_F(WebmMux, TagsChaptersAndMetadataNames)
{
    WebmStream v = vp8();
    // Three kinds of key: a name with a language suffix, a name with a space, and the language
    // itself, which belongs in the track entry and not in a tag.
    v.metadata = {{"title-fre", "Bonjour"}, {"my key", "v"}, {"language", "fre"}};
    streams = {v};
    file_metadata = {{"performer", "Someone"}, {"title", "T"}};
    // Chapters have to exist before the header is written, so they are added from this hook.
    before_header = [](NXFormatContext *s) {
        kr_new_chapter(s, 5, NXRational{1, 1000}, 0, 1000, "One");
        // The same id again updates the chapter; use another context id
        // pattern: two chapters with equal ids need UIDs 1 and 2.
        NXChapter *c = kr_new_chapter(s, 6, NXRational{1, 1000}, 1000, 2000, "Two");
        c->id = 5;
    };
    ASSERT_EQ(mux({{0, 0, 40, true, 10}}), 0);
    EbmlTree t(bytes());
    const EbmlNode *seg = segment(t);
    EXPECT_EQ(t.str(seg->find({MATROSKA_ID_INFO, MATROSKA_ID_TITLE})), "T");
    EXPECT_EQ(t.str(seg->find({MATROSKA_ID_TRACKS, MATROSKA_ID_TRACKENTRY,
                               MATROSKA_ID_TRACKLANGUAGE})),
              "fre");

    const auto atoms = seg->find({MATROSKA_ID_CHAPTERS, MATROSKA_ID_EDITIONENTRY})
                           ->all(MATROSKA_ID_CHAPTERATOM);
    ASSERT_EQ(atoms.size(), 2u);
    EXPECT_EQ(t.uint(atoms[0]->child(MATROSKA_ID_CHAPTERUID)), 1u);
    EXPECT_EQ(t.uint(atoms[1]->child(MATROSKA_ID_CHAPTERUID)), 2u);
    // Chapter times are in nanoseconds: 1000 ms is 1000000000.
    EXPECT_EQ(t.uint(atoms[1]->child(MATROSKA_ID_CHAPTERTIMESTART)), 1000000000u);
    EXPECT_EQ(t.str(atoms[1]->find({MATROSKA_ID_CHAPTERDISPLAY, MATROSKA_ID_CHAPSTRING})), "Two");

    std::map<std::string, std::pair<std::string, std::string>> simple; // name -> (lang, value)
    for (const EbmlNode *tag : seg->child(MATROSKA_ID_TAGS)->all(MATROSKA_ID_TAG))
        for (const EbmlNode *st : tag->all(MATROSKA_ID_SIMPLETAG))
            simple[t.str(st->child(MATROSKA_ID_TAGNAME))] = {t.str(st->child(MATROSKA_ID_TAGLANG)),
                                                             t.str(st->child(MATROSKA_ID_TAGSTRING))};
    // Names are written in upper case with spaces turned into underscores, and performer is mapped
    // to the Matroska name LEAD_PERFORMER.
    EXPECT_EQ(simple["LEAD_PERFORMER"].second, "Someone");
    EXPECT_EQ(simple["TITLE"], (std::pair<std::string, std::string>{"fre", "Bonjour"}));
    EXPECT_EQ(simple["MY_KEY"].second, "v");
    // count() looks the name up without inserting it, which the index operator would do.
    EXPECT_EQ(simple.count("LANGUAGE"), 0u);
}

TEST_F(WebmMux, RandomTrackUidsWithoutBitexact)
{
    bitexact = false;
    streams = {vp8(), opus()};
    // The Opus stream gets no packet, yet its track entry and UID are still written.
    ASSERT_EQ(mux({{0, 0, 40, true, 10}}), 0);
    EbmlTree t(bytes());
    const EbmlNode *seg = segment(t);
    const auto entries = seg->child(MATROSKA_ID_TRACKS)->all(MATROSKA_ID_TRACKENTRY);
    const uint64_t a = t.uint(entries[0]->child(MATROSKA_ID_TRACKUID));
    const uint64_t b = t.uint(entries[1]->child(MATROSKA_ID_TRACKUID));
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    // rfind with position 0 tests for a prefix. The name must go on after it, unlike the bare name
    // expected in bitexact mode.
    EXPECT_EQ(t.str(seg->find({MATROSKA_ID_INFO, MATROSKA_ID_MUXINGAPP})).rfind("Nxfm", 0), 0u);
    EXPECT_GT(t.str(seg->find({MATROSKA_ID_INFO, MATROSKA_ID_MUXINGAPP})).size(), 4u);
}

TEST_F(WebmMux, RecordingDurationWrittenEarly)
{
    // 2.5 s, far from the 40 ms the single packet lasts, so a value left over from the header
    // would be noticed.
    duration_us = 2500000;
    streams = {vp8()};
    ASSERT_EQ(mux({{0, 0, 40, true, 10}}), 0);
    EbmlTree t(bytes());
    // Written from the recording time, then replaced by the packets' end.
    EXPECT_DOUBLE_EQ(t.flt(segment(t)->find({MATROSKA_ID_INFO, MATROSKA_ID_DURATION})), 40.0);
}

TEST_F(WebmMux, DateUtcFromCreationTime)
{
    streams = {vp8()};
    file_metadata = {{"creation_time", "2001-01-01T00:00:01.000000Z"}};
    ASSERT_EQ(mux({{0, 0, 40, true, 10}}), 0);
    EbmlTree t(bytes());
    // DateUTC counts nanoseconds from the start of 2001 in UTC, so one second past it is
    // 1000000000.
    EXPECT_EQ(t.sint(segment(t)->find({MATROSKA_ID_INFO, MATROSKA_ID_DATEUTC})), 1000000000);
}

TEST_F(WebmMux, DateUtcThatWouldWrapIsLeftOut)
{
    LogCapture log;
    streams = {vp8()};
    // Microseconds of year 9999 times 1000 do not fit 64 bits.
    file_metadata = {{"creation_time", "9999-12-31T00:00:00.000000Z"}};
    // The muxing still succeeds: an unusable date costs the element and a log message, not the
    // file.
    ASSERT_EQ(mux({{0, 0, 40, true, 10}}), 0);
    EbmlTree t(bytes());
    EXPECT_FALSE(segment(t)->find({MATROSKA_ID_INFO, MATROSKA_ID_DATEUTC}));
    // About 2.5e17 microseconds times 1000 is 2.5e20, while a signed 64-bit value ends near
    // 9.2e18.
    EXPECT_TRUE(log.contains("creation_time out of range"));
}

// Left and right together must leave some of the 320 pixels: 200 + 120 uses them up and is
// refused. 0x80000000 + 0x80000010 wraps to 16 in 32 bits, which would look acceptable if the sum
// were not taken in a wider type.
TEST_F(WebmMux, CroppingFromSideData)
{
    struct Case {
        uint32_t top, bottom, left, right;
        bool ok;
    };
    // A sum that would wrap in 32 bits is refused like any too large one.
    for (const Case c : {Case{2, 4, 8, 0, true}, Case{0, 0, 200, 120, false},
                         Case{0, 0, 0x80000000u, 0x80000010u, false}}) {
        LogCapture log;
        streams = {vp8()};
        // The case is captured by value, because the hook is stored in the fixture and outlives
        // this round of the loop.
        before_header = [c](NXFormatContext *s) {
            uint32_t crop[4] = {c.top, c.bottom, c.left, c.right};
            // Four 32-bit fields, 16 bytes, in the order top, bottom, left, right.
            auto *data = static_cast<uint8_t *>(nx_malloc(16));
            memcpy(data, crop, 16); // little-endian fields on this machine
            NXCodecParameters *par = s->streams[0]->codecpar;
            nx_side_data_array_add(&par->coded_side_data, &par->nb_coded_side_data,
                                   NX_PKT_DATA_FRAME_CROPPING, data, 16);
        };
        const int ret = mux({{0, 0, 40, true, 10}});
        if (!c.ok) {
            EXPECT_EQ(ret, NXERROR(EINVAL));
            EXPECT_TRUE(log.contains("Invalid cropping dimensions in stream side data"));
            continue;
        }
        ASSERT_EQ(ret, 0);
        EbmlTree t(bytes());
        const EbmlNode *video =
            segment(t)->find({MATROSKA_ID_TRACKS, MATROSKA_ID_TRACKENTRY, MATROSKA_ID_TRACKVIDEO});
        EXPECT_EQ(t.uint(video->child(MATROSKA_ID_VIDEOPIXELCROPT)), 2u);
        EXPECT_EQ(t.uint(video->child(MATROSKA_ID_VIDEOPIXELCROPB)), 4u);
        EXPECT_EQ(t.uint(video->child(MATROSKA_ID_VIDEOPIXELCROPL)), 8u);
        // A crop of zero is the default in Matroska and is left out.
        EXPECT_FALSE(video->child(MATROSKA_ID_VIDEOPIXELCROPR));
    }
}

// Output that cannot seek: the SeekHead is written with the header, sizes
// stay unknown and no Cues are written.
TEST_F(WebmMux, UnseekableOutput)
{
    streams = {vp8(), opus()};
    // The output is open by the time the hook runs and the header is not yet written, so the muxer
    // sees an unseekable target from its first byte.
    before_header = [](NXFormatContext *s) { s->pb->seekable = 0; };
    ASSERT_EQ(mux(av_packets(30, 10, 1000, 50)), 0);
    EbmlTree t(bytes());
    ASSERT_TRUE(t.ok());
    const EbmlNode *seg = segment(t);
    EXPECT_TRUE(seg->child(MATROSKA_ID_SEEKHEAD));
    EXPECT_FALSE(seg->child(MATROSKA_ID_CUES));
    // The duration is known at the end, and without seeking it cannot be written back into the
    // header.
    EXPECT_FALSE(seg->find({MATROSKA_ID_INFO, MATROSKA_ID_DURATION}));
    // 30 video frames and 60 audio packets.
    EXPECT_EQ(blocks(t).size(), 90u);
}

// The independent readers. Each check runs only when its tool is there.
TEST_F(WebmMux, ReadByIndependentTools)
{
    streams = {vp8(), opus()};
    const auto pkts = av_packets(75, 25, 4000, 120);
    ASSERT_EQ(mux(pkts), 0);
    int status = 0;
    if (have_tool("mkvmerge")) {
        // mkvmerge -J reports in JSON. The empty warning and error lists are checked as well as
        // the exit status, so a file that is readable but questioned fails too.
        const std::string json = run_command("mkvmerge -J '" + path + "'", &status);
        EXPECT_EQ(status, 0) << json;
        EXPECT_NE(json.find("\"warnings\": []"), std::string::npos) << json;
        EXPECT_NE(json.find("\"errors\": []"), std::string::npos) << json;
        EXPECT_NE(json.find("\"codec_id\": \"A_OPUS\""), std::string::npos);
    }
    if (have_tool("mkvinfo")) {
        const std::string out = run_command("mkvinfo -s '" + path + "'", &status);
        EXPECT_EQ(status, 0);
        std::map<int, int> frames;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            int track = 0;
            // With -s mkvinfo prints one line per frame. The pattern skips the leading frame type
            // and takes the track number, and other lines do not match.
            if (sscanf(line.c_str(), "%*s frame, track %d", &track) == 1)
                frames[track]++;
        }
        EXPECT_EQ(frames[1], 75);
        EXPECT_EQ(frames[2], 150);
    }
    if (have_tool("gst-launch-1.0")) {
        // The timeout turns a pipeline that hangs into a non-zero status after 20 s, so the test
        // cannot block.
        run_command("timeout 20 gst-launch-1.0 -q filesrc location='" + path +
                        "' ! matroskademux ! fakesink",
                    &status);
        EXPECT_EQ(status, 0);
    }
}

} // namespace
