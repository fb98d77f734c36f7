// The built program copying small Matroska/WebM files (made by GStreamer's
// muxers and by mkvmerge, see scripts/make-mkv-track-damage-fixtures.sh)
// with one header element damaged: a track setting (BitDepth, Channels,
// picture size, the FLAC configuration) or a header element (the EBML
// header, Info, Tracks). Per row the exit status, the last line, and every
// stream of the copy against the copy of the intact file. Then a track
// this build cannot read (compressed with zlib): listed, refused when a
// map asks for it, no cost to the runs that leave it out, and never the
// track a seek is made on.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "libnxformat/demux.h"
#include "libnxformat/matroska.h"
#include "libnxformat/nxformat.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/krtools/mkv_damage_edit.h"
#include "tests/krtools/stream_packets.h"
#include "tests/libnxformat/ebml_tree.h"
#include "tests/support/bytes.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Edit = std::function<Bytes(const Bytes &)>;

const EbmlNode *at_path(const EbmlTree &tree, const std::vector<uint32_t> &ids)
{
    const EbmlNode *node = &tree.root();
    for (const uint32_t id : ids) {
        node = node->child(id);
        if (!node)
            return nullptr;
    }
    return node;
}

// The first TrackEntry whose TrackType is `type`, then a path below it.
const EbmlNode *in_track(const EbmlTree &tree, uint64_t type, const std::vector<uint32_t> &ids)
{
    const EbmlNode *tracks = at_path(tree, {MATROSKA_ID_SEGMENT, MATROSKA_ID_TRACKS});
    if (!tracks)
        return nullptr;
    for (const EbmlNode *entry : tracks->all(MATROSKA_ID_TRACKENTRY)) {
        if (tree.uint(entry->child(MATROSKA_ID_TRACKTYPE)) != type)
            continue;
        const EbmlNode *node = entry;
        for (const uint32_t id : ids)
            if (!(node = node ? node->child(id) : nullptr))
                return nullptr;
        return node;
    }
    return nullptr;
}

enum Kind { VOID, FF };

Edit edit(Kind kind, std::function<const EbmlNode *(const EbmlTree &)> pick)
{
    return [kind, pick](const Bytes &b) {
        const EbmlTree tree(b);
        const EbmlNode *n = pick(tree);
        if (!n)
            return Bytes();
        return kind == VOID ? mkv_damage::make_void(b, *n) : mkv_damage::make_ff(b, *n);
    };
}

Edit segment_child(Kind kind, std::vector<uint32_t> ids)
{
    return edit(kind, [ids](const EbmlTree &t) { return at_path(t, ids); });
}

Edit track_child(Kind kind, uint64_t type, std::vector<uint32_t> ids)
{
    return edit(kind, [type, ids](const EbmlTree &t) { return in_track(t, type, ids); });
}

constexpr uint64_t VIDEO = MATROSKA_TRACK_TYPE_VIDEO, AUDIO = MATROSKA_TRACK_TYPE_AUDIO;
constexpr uint32_t SEGMENT = MATROSKA_ID_SEGMENT, TVIDEO = MATROSKA_ID_TRACKVIDEO,
                   TAUDIO = MATROSKA_ID_TRACKAUDIO;

struct Row {
    const char *name;
    const char *file;
    Edit damage;
    int exit;
    const char *last; // the last line holds this ("" not checked)
    const char *log;  // the log holds this ("" not checked)
    // Per stream of the intact file's copy: "same" (the same packets at
    // the same times), "bytes" (the same packets, other times: the file's
    // clock is lost), "-" (left out), video then audio; empty when no copy
    // is made.
    std::vector<const char *> streams;
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

const char *const kPcm = "matroskamux-mjpeg-pcm24.mkv", *const kVp8 = "webmmux-vp8-vorbis.webm",
                  *const kVp9 = "webmmux-vp9-opus.webm", *const kFlac = "mkvmerge-h264-flac.mkv",
                  *const kScaled = "mkvmerge-vp8-vorbis-ts100k.webm";
// AAC alone, its blocks without the key flag (as matroskamux writes them).
const char *const kAac = "matroskamux-aac.mka";

const Row kRows[] = {
    // Raw samples cannot be read without their size: the blocks give it
    // (their bytes over the time between them at the stated rate).
    {"PcmBitDepthFf", kPcm, track_child(FF, AUDIO, {TAUDIO, MATROSKA_ID_AUDIOBITDEPTH}), 0, "",
     "its BitDepth (255) is not one raw PCM has; its blocks hold 24-bit samples", {"same", "same"}},
    {"PcmBitDepthVoid", kPcm, track_child(VOID, AUDIO, {TAUDIO, MATROSKA_ID_AUDIOBITDEPTH}), 0, "",
     "states no BitDepth; its blocks hold 24-bit samples", {"same", "same"}},
    {"PcmChannelsFf", kPcm, track_child(FF, AUDIO, {TAUDIO, MATROSKA_ID_AUDIOCHANNELS}), 0, "",
     "its Channels (255) do not match its blocks, which hold 2 channels", {"same", "same"}},
    // A picture size that the stream does not give here: the track is
    // named and left out, the sound beside it written.
    {"Vp8PixelWidthVoid", kVp8, track_child(VOID, VIDEO, {TVIDEO, MATROSKA_ID_VIDEOPIXELWIDTH}), 183,
     "track 1 (video) cannot be read: its picture size is lost (it states no PixelWidth or "
     "PixelHeight), and a VP8 stream does not give it here",
     "", {"-", "same"}},
    {"Vp8VideoVoid", kVp8, track_child(VOID, VIDEO, {TVIDEO}), 183,
     "track 1 (video) cannot be read: its picture size is lost", "", {"-", "same"}},
    {"Vp9PixelHeightVoid", kVp9, track_child(VOID, VIDEO, {TVIDEO, MATROSKA_ID_VIDEOPIXELHEIGHT}), 183,
     "track 1 (video) cannot be read: its picture size is lost (it states no PixelWidth or "
     "PixelHeight), and a VP9 stream does not give it here",
     "", {"-", "same"}},
    // MJPEG in a BITMAPINFOHEADER states its size there too.
    {"MjpegPixelWidthVoid", kPcm, track_child(VOID, VIDEO, {TVIDEO, MATROSKA_ID_VIDEOPIXELWIDTH}), 0,
     "", "its PixelWidth is lost; the picture size is read from the BITMAPINFOHEADER", {"same", "same"}},
    {"MjpegVideoVoid", kPcm, track_child(VOID, VIDEO, {TVIDEO}), 0, "",
     "its PixelWidth and PixelHeight are lost; the picture size is read from the BITMAPINFOHEADER",
     {"same", "same"}},
    // MJPEG in a BITMAPINFOHEADER is named only there: without it, or with
    // one that contradicts itself and names no codec, the track is listed
    // and not read, and the sound beside it written.
    {"MjpegCodecPrivateVoid", kPcm, track_child(VOID, VIDEO, {MATROSKA_ID_CODECPRIVATE}), 183,
     "track 1 (video) cannot be read: its CodecPrivate (the BITMAPINFOHEADER naming its codec) is lost",
     "Not read: track 1 (video) cannot be read", {"-", "same"}},
    {"MjpegCodecPrivateFf", kPcm, track_child(FF, VIDEO, {MATROSKA_ID_CODECPRIVATE}), 183,
     "track 1 (video) cannot be read: its CodecPrivate (the BITMAPINFOHEADER naming its codec) is "
     "damaged: its size field says 4294967295 bytes of 40, its FOURCC no codec",
     "", {"-", "same"}},
    // FLAC cannot be written without its STREAMINFO; without its Audio
    // element, STREAMINFO gives the rate and the channels.
    {"FlacCodecPrivateVoid", kFlac, track_child(VOID, AUDIO, {MATROSKA_ID_CODECPRIVATE}), 183,
     "track 2 (audio) cannot be read: its CodecPrivate (the FLAC headers) is empty", "",
     {"same", "-"}},
    {"FlacCodecPrivateFf", kFlac, track_child(FF, AUDIO, {MATROSKA_ID_CODECPRIVATE}), 183,
     "track 2 (audio) cannot be read: its CodecPrivate (the FLAC headers) holds no STREAMINFO", "",
     {"same", "-"}},
    {"FlacAudioVoid", kFlac, track_child(VOID, AUDIO, {TAUDIO}), 0, "",
     "has no Audio element: its configuration gives 44100 Hz and 1 channels", {"same", "same"}},
    // An AAC configuration that names what no stream has is damage, named
    // as its loss is: no output could be set up with it.
    {"AacCodecPrivateFf", kAac, track_child(FF, AUDIO, {MATROSKA_ID_CODECPRIVATE}), 183,
     "track 1 (audio) cannot be read: its CodecPrivate (the AAC configuration, ff ff) is damaged: it "
     "names audio object type 95, which no stream has",
     "", {}},
    {"AacCodecPrivateVoid", kAac, track_child(VOID, AUDIO, {MATROSKA_ID_CODECPRIVATE}), 183,
     "track 1 (audio, aac) cannot be read: its CodecPrivate (the AAC configuration) is empty", "", {}},
    // A Vorbis track's SamplingFrequency lost reads as the default 8 kHz:
    // the identification header's rate times the laced frames instead.
    {"VorbisSamplingFrequencyVoid", kScaled, track_child(VOID, AUDIO, {TAUDIO, MATROSKA_ID_AUDIOSAMPLINGFREQ}), 0,
     "", "its SamplingFrequency reads as the default 8000 Hz, its configuration states 44100 Hz", {"same", "same"}},
    // Header elements: the EBML header's loss costs nothing that is read;
    // the Info element's loses the file's clock when it was not 1 ms.
    {"EbmlHeaderVoid", kVp8, segment_child(VOID, {EBML_ID_HEADER}), 183,
     "is damaged: the EBML header is lost (a Void element holds its place)", "", {"same", "same"}},
    {"InfoVoid", kVp8, segment_child(VOID, {SEGMENT, MATROSKA_ID_INFO}), 183,
     "is damaged: its Info element (the segment information) is lost", "", {"same", "same"}},
    {"InfoVoidOfScale100000", kScaled, segment_child(VOID, {SEGMENT, MATROSKA_ID_INFO}), 183,
     "is damaged: its Info element (the segment information) is lost: the timestamps were read with "
     "the default TimestampScale (1 ms)",
     "", {"bytes", "bytes"}},
    {"TracksVoid", kVp8, segment_child(VOID, {SEGMENT, MATROSKA_ID_TRACKS}), 183,
     "it has Clusters but no Tracks element", "", {}},
};

std::string quoted(const std::string &s)
{
    return "'" + s + "'";
}

std::string ext_of(const std::string &file)
{
    return std::filesystem::path(file).extension().string();
}

// The copy of a file's tracks this build writes: WebM for WebM, MP4 for
// the rest (H.264, MJPEG, PCM, FLAC).
std::string out_ext(const std::string &file)
{
    return ext_of(file) == ".webm" ? ".webm" : ".mp4";
}

// Checks the video and the audio of a copy against the intact file's copy,
// per the row's words.
void expect_streams(const std::string &copy, const std::string &intact,
                    const std::vector<const char *> &want, const std::string &log)
{
    const NXMediaType types[] = {NXMEDIA_TYPE_VIDEO, NXMEDIA_TYPE_AUDIO};
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i ? "audio" : "video");
        const std::vector<Packet> whole = packets(intact, types[i]);
        const std::vector<Packet> got = packets(copy, types[i]);
        ASSERT_FALSE(whole.empty());
        const std::string w = want[i];
        if (w == "-") {
            EXPECT_TRUE(got.empty()) << log;
            continue;
        }
        ASSERT_EQ(got.size(), whole.size()) << log;
        if (w == "same") {
            EXPECT_TRUE(got == whole) << log;
            continue;
        }
        bool bytes_same = true, times_same = true;
        for (size_t j = 0; j < whole.size(); j++) {
            bytes_same &= got[j].size == whole[j].size && got[j].crc == whole[j].crc;
            times_same &= got[j].pts == whole[j].pts;
        }
        EXPECT_TRUE(bytes_same) << log;
        EXPECT_FALSE(times_same) << log;
    }
}

using MkvTrackDamage = DamagedFixture<Row>;

TEST_P(MkvTrackDamage, ExitLastLineAndStreams)
{
    const Row &r = GetParam();
    const Bytes intact = read_file_bytes(test_data_path(r.file));
    ASSERT_FALSE(intact.empty());
    const Bytes damaged = r.damage(intact);
    ASSERT_EQ(damaged.size(), intact.size());
    ASSERT_NE(damaged, intact);
    const std::string in = dir + "in" + ext_of(r.file), out = dir + "out" + out_ext(r.file);
    const std::string good_out = dir + "intact" + out_ext(r.file);
    write_file_bytes(in, damaged);

    int code = 0;
    const std::string log = korvid("-i " + quoted(in) + " -map 0 -c copy " + quoted(out), &code);
    const std::string last = last_line(log);
    std::printf("[ mkv      ] %-24s exit %3d  %s\n", r.name, code, last.c_str());
    EXPECT_EQ(code, r.exit) << log;
    EXPECT_NE(last.find(r.last), std::string::npos) << log;
    EXPECT_NE(log.find(r.log), std::string::npos) << log;
    // The muxer's failure is not what the run ends with.
    EXPECT_EQ(log.find("Could not write header"), std::string::npos) << log;
    if (r.streams.empty())
        return;
    int good_code = 0;
    korvid("-i " + quoted(test_data_path(r.file)) + " -map 0 -c copy " + quoted(good_out), &good_code);
    ASSERT_EQ(good_code, 0);
    expect_streams(out, good_out, r.streams, log);
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvTrackDamage, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

// The intact files copy without a word about damage.
TEST_F(MkvTrackDamage, IntactFilesCopyQuietly)
{
    for (const char *file : {kPcm, kVp8, kVp9, kFlac, kScaled, kAac}) {
        SCOPED_TRACE(file);
        int code = 0;
        const std::string log = korvid("-i " + quoted(test_data_path(file)) + " -map 0 -c copy " +
                                           quoted(dir + "out" + out_ext(file)),
                                       &code);
        EXPECT_EQ(code, 0) << log;
        for (const char *word : {"Track ", " lost", "is damaged", "not read"})
            EXPECT_EQ(log.find(word), std::string::npos) << word << "\n" << log;
    }
}

// The AAC file's configuration made that of object types whose frames
// lean on earlier ones (a legitimate stream of each, its blocks as
// matroskamux writes them, without the key flag): a copy from the start,
// from disk and through a pipe, keeps every packet as the copy of the AAC
// LC twin does, without a word.
TEST_F(MkvTrackDamage, UnflaggedAacOfAnyObjectTypeCopiesWhole)
{
    const Bytes intact = read_file_bytes(test_data_path(kAac));
    const std::string twin = dir + "lc.mp4";
    int code = 0;
    korvid("-i " + quoted(test_data_path(kAac)) + " -map 0 -c copy " + quoted(twin), &code);
    ASSERT_EQ(code, 0);
    const std::vector<Packet> whole = packets(twin, NXMEDIA_TYPE_AUDIO);
    ASSERT_GT(whole.size(), 20u);
    const struct {
        const char *name;
        uint8_t config[2];
    } types[] = {{"Main", {0x0A, 0x10}}, {"LTP", {0x22, 0x10}}, {"LD", {0xBA, 0x10}}, {"LC", {0x12, 0x10}}};
    for (const auto &t : types) {
        const EbmlTree tree(intact);
        const EbmlNode *priv = in_track(tree, AUDIO, {MATROSKA_ID_CODECPRIVATE});
        ASSERT_TRUE(priv);
        ASSERT_EQ(priv->size, 2u);
        Bytes b = intact;
        b[priv->data_offset] = t.config[0];
        b[priv->data_offset + 1] = t.config[1];
        const std::string in = dir + t.name + ".mka";
        write_file_bytes(in, b);
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(std::string(t.name) + (piped ? ", through a pipe" : ", from disk"));
            const std::string out = dir + t.name + (piped ? "-pipe" : "") + ".mp4";
            const std::string log = korvid(piped ? "-i pipe:3 -map 0 -c copy " + quoted(out) + " 3< " + quoted(in)
                                                 : "-i " + quoted(in) + " -map 0 -c copy " + quoted(out),
                                           &code);
            EXPECT_EQ(code, 0) << log;
            const std::vector<Packet> got = packets(out, NXMEDIA_TYPE_AUDIO);
            ASSERT_EQ(got.size(), whole.size()) << log;
            for (size_t i = 0; i < got.size(); i++)
                EXPECT_TRUE(got[i].size == whole[i].size && got[i].crc == whole[i].crc) << "packet " << i;
            for (const char *word : {"Track ", " lost", "is damaged", "empty"})
                EXPECT_EQ(log.find(word), std::string::npos) << word << "\n" << log;
        }
    }
}

// The rate a Vorbis track's identification header states goes to the MP4
// sample entry where its SamplingFrequency was lost, as an independent
// reader sees it; the intact file's copy states the same.
TEST_F(MkvTrackDamage, VorbisRateOfItsHeaderInTheOutput)
{
    if (!have_tool("mediainfo"))
        GTEST_SKIP() << "mediainfo is missing";
    const Bytes intact = read_file_bytes(test_data_path(kScaled));
    const Bytes damaged = track_child(VOID, AUDIO, {TAUDIO, MATROSKA_ID_AUDIOSAMPLINGFREQ})(intact);
    ASSERT_FALSE(damaged.empty());
    const std::string in = dir + "in.webm";
    write_file_bytes(in, damaged);
    for (const std::string &src : {in, test_data_path(kScaled)}) {
        SCOPED_TRACE(src);
        const std::string out = dir + "audio.mp4";
        int code = 0;
        const std::string log = korvid("-i " + quoted(src) + " -map 0:a -c copy " + quoted(out), &code);
        ASSERT_EQ(code, 0) << log;
        int status = 0;
        const std::string rate =
            run_command("mediainfo --Inform='Audio;%SamplingRate%' " + quoted(out) + " 2>&1", &status);
        EXPECT_EQ(rate.substr(0, rate.find_last_not_of("\r\n") + 1), "44100") << log;
    }
}

// A Vorbis track compressed with zlib, which this build does not read,
// beside a VP8 track.
struct UnreadableRow {
    const char *name;
    const char *maps;
    int exit;
    const char *last; // "" : not checked
    bool audio_asked; // the log names the refused stream
};

void PrintTo(const UnreadableRow &r, std::ostream *os)
{
    *os << r.name;
}

const char *const kZlib = "mkvmerge-vp8-vorbis-zlib.mkv";
const char *const kZlibWhy = "track 2 (audio, vorbis) is compressed with zlib, which this build does not read";

const UnreadableRow kUnreadableRows[] = {
    {"MapAll", "-map 0", 183, kZlibWhy, true},
    {"MapTheTrack", "-map 0:v -map 0:1", 183, kZlibWhy, true},
    {"MapOnlyTheTrack", "-map 0:1", 183, kZlibWhy, true},
    {"Automatic", "", 183, kZlibWhy, true},
    {"MapTheOthers", "-map 0:v", 0, "", false},
};

using MkvUnreadableTrack = DamagedFixture<UnreadableRow>;

TEST_P(MkvUnreadableTrack, RefusedWhenAskedFor)
{
    const UnreadableRow &r = GetParam();
    const std::string in = test_data_path(kZlib);
    const std::string out = dir + "out.webm", good_out = dir + "intact.webm";
    int code = 0;
    const std::string log =
        korvid("-i " + quoted(in) + " " + r.maps + " -c copy " + quoted(out), &code);
    const std::string last = last_line(log);
    std::printf("[ mkv      ] %-24s exit %3d  %s\n", r.name, code, last.c_str());
    EXPECT_EQ(code, r.exit) << log;
    EXPECT_NE(last.find(r.last), std::string::npos) << log;
    EXPECT_EQ(log.find("Stream #0:1 is not written") != std::string::npos, r.audio_asked) << log;
    EXPECT_EQ(log.find("non-existent"), std::string::npos) << log;
    if (std::string(r.maps) == "-map 0:1")
        return;
    // The video is written whole: as the intact file's video.
    int good_code = 0;
    korvid("-i " + quoted(test_data_path(kVp8)) + " -map 0:v -c copy " + quoted(good_out), &good_code);
    ASSERT_EQ(good_code, 0);
    expect_streams(out, good_out, {"same"}, log);
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvUnreadableTrack, ::testing::ValuesIn(kUnreadableRows),
                         [](const ::testing::TestParamInfo<UnreadableRow> &info) {
                             return std::string(info.param.name);
                         });

// The input listing shows the track with the reason it is not read, and
// its tags as the track's, not as a missing track's.
TEST_F(MkvUnreadableTrack, ListedWithItsReason)
{
    int code = 0;
    const std::string log = korvid("-i " + quoted(test_data_path(kZlib)), &code);
    EXPECT_NE(log.find("Stream #0:1"), std::string::npos) << log;
    EXPECT_NE(log.find("Audio: vorbis"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("Not read: ") + kZlibWhy), std::string::npos) << log;
    EXPECT_EQ(log.find("non-existent"), std::string::npos) << log;
}

// A reader of the library gets no packet of the track, and the stream
// says why.
TEST_F(MkvUnreadableTrack, NoPacketOfTheTrack)
{
    NXFormatContext *ic = nullptr;
    ASSERT_GE(nx_format_open_input(&ic, test_data_path(kZlib).c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(ic->nb_streams, 2u);
    EXPECT_EQ(nx_stream_unreadable(ic->streams[0]), nullptr);
    ASSERT_NE(nx_stream_unreadable(ic->streams[1]), nullptr);
    EXPECT_STREQ(nx_stream_unreadable(ic->streams[1]), kZlibWhy);
    NXPacket *pkt = nx_packet_create();
    int video = 0, audio = 0;
    while (nx_read_frame(ic, pkt) >= 0) {
        (pkt->stream_index ? audio : video)++;
        nx_packet_clear(pkt);
    }
    nx_packet_destroy(&pkt);
    nx_format_close_input(&ic);
    EXPECT_EQ(video, 15);
    EXPECT_EQ(audio, 0);
}

// A seek in a file whose video track is listed and not read (compressed
// with zlib): the seek is made on a track that is read, and the sound is
// written from the time asked, as from the intact file (the same H.264 and
// FLAC without the compression).
struct SeekRow {
    const char *name;
    const char *options; // before -i
    const char *maps;
    int exit;
    const char *last; // "" : not checked
};

void PrintTo(const SeekRow &r, std::ostream *os)
{
    *os << r.name;
}

const SeekRow kSeekRows[] = {
    {"SoundAlone", "-ss 0.5", "-map 0:a", 0, ""},
    {"Both", "-ss 0.5", "-map 0", 183, "track 1 (video, h264) is compressed with zlib"},
};

using MkvUnreadableSeek = DamagedFixture<SeekRow>;

TEST_P(MkvUnreadableSeek, SoundFromTheTimeAsked)
{
    const SeekRow &r = GetParam();
    const std::string out = dir + "out.mp4", good_out = dir + "intact.mp4";
    int code = 0;
    const std::string log = korvid(std::string(r.options) + " -i " +
                                       quoted(test_data_path("mkvmerge-h264-flac-zlib.mkv")) + " " +
                                       r.maps + " -c copy " + quoted(out),
                                   &code);
    const std::string last = last_line(log);
    std::printf("[ mkv      ] %-24s exit %3d  %s\n", r.name, code, last.c_str());
    EXPECT_EQ(code, r.exit) << log;
    EXPECT_NE(last.find(r.last), std::string::npos) << log;
    EXPECT_EQ(log.find("could not seek"), std::string::npos) << log;
    // Only the sound is compared: how the run on the intact file ends is
    // not what is tested here.
    int good_code = 0;
    korvid(std::string(r.options) + " -i " + quoted(test_data_path(kFlac)) + " -map 0:a -c copy " +
               quoted(good_out),
           &good_code);
    const std::vector<Packet> whole = packets(good_out, NXMEDIA_TYPE_AUDIO);
    ASSERT_FALSE(whole.empty());
    EXPECT_TRUE(packets(out, NXMEDIA_TYPE_AUDIO) == whole) << log;
    EXPECT_TRUE(packets(out, NXMEDIA_TYPE_VIDEO).empty()) << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, MkvUnreadableSeek, ::testing::ValuesIn(kSeekRows),
                         [](const ::testing::TestParamInfo<SeekRow> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
