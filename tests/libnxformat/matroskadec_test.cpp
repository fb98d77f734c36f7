// Matroska/WebM demuxing of the fixtures, checked against mkvinfo's frame
// list and against the elementary streams the files were made from.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "libnxformat/matroskadec.h"
#include "libnxutil/dict.h"
#include "libnxutil/md5.h"
#include "tests/libnxformat/matroska_input.h"
#include "tests/libnxformat/nal_fixtures.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

// Holds the demuxer's output against independent references: what the mkvtoolnix programs list for
// the same file, and the MP3, MP4, HEVC and PCM data behind the fixtures. A test opens a fixture
// through MkvInput and asserts that its ret is 0 before it touches streams or packets, then
// compares packets track by track or the metadata field by field. The helpers bring tool output
// and elementary streams into the shape of the packets, so that both sides can be walked with one
// index. Tests that run an mkvtoolnix program skip where it is not installed; the others need no
// outside tool.
struct MkvinfoFrame {
    uint64_t track;
    int size;
    uint32_t adler;
    bool key;
};

// The frame lines of `mkvinfo -s -c`, one per lace.
std::vector<MkvinfoFrame> mkvinfo_frames(const std::string &path)
{
    int status = 0;
    // The status is not looked at here: a run that prints no frame lines gives an empty list,
    // which the caller rejects with its ASSERT.
    const std::string out = run_command("mkvinfo -s -c '" + path + "'", &status);
    std::vector<MkvinfoFrame> frames;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        char type = 0;
        unsigned long long track = 0;
        int size = 0;
        unsigned adler = 0;
        const size_t at = line.find("size ");
        // Both conversions must succeed, which drops the lines that describe other elements. The
        // size is searched for separately because other text stands between it and the track. For
        // example, "P frame, track 2, ..., size 417, adler 0x1a2b3c4d" gives type 'P', track 2 and
        // size 417.
        if (sscanf(line.c_str(), "%c frame, track %llu,", &type, &track) != 2 || at == std::string::npos)
            continue;
        if (sscanf(line.c_str() + at, "size %d, adler 0x%x", &size, &adler) != 2)
            continue;
        frames.push_back({track, size, adler, type == 'I'});
    }
    return frames;
}

class MatroskaFixture : public ::testing::TestWithParam<const char *> {};

TEST_P(MatroskaFixture, PacketsMatchMkvinfoFrames)
{
    if (!have_tool("mkvinfo"))
        GTEST_SKIP() << "mkvinfo not installed";
    const std::vector<MkvinfoFrame> want = mkvinfo_frames(test_data_path(GetParam()));
    ASSERT_FALSE(want.empty());

    MkvInput in(read_test_file(GetParam()));
    ASSERT_EQ(in.ret, 0);
    int end = 0;
    const std::vector<MkvPacket> got = in.packets(&end);
    // The end code tells a regular end of file from a read error that happens to come after the
    // last packet.
    EXPECT_EQ(end, NXERROR_EOF);
    // This has to stop the test on a mismatch, as the loop indexes both lists with the same i.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(got[i].track, want[i].track);
        EXPECT_EQ(got[i].size, want[i].size);
        EXPECT_EQ(got[i].adler, want[i].adler);
        EXPECT_EQ(got[i].key, want[i].key);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MatroskaFixture,
                         ::testing::Values("h264-mp3-chapters.mkv", "av1-opus.webm", "pcm-f32le.mka",
                                           "hevc-main-320x240.mkv", "hevc-main10-320x240.mkv"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // googletest accepts letters, digits and underscores in a parameter's
                             // name, so "av1-opus.webm" becomes "av1_opus_webm". Two fixtures that
                             // differ in punctuation alone would get the same name, which
                             // googletest refuses.
                             std::string name = info.param;
                             for (char &c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// Joins the payloads of one track in the order the packets were read; a track number that no
// packet has gives an empty vector.
std::vector<uint8_t> track_bytes(const std::vector<MkvPacket> &packets, uint64_t track)
{
    std::vector<uint8_t> out;
    for (const MkvPacket &p : packets)
        if (p.track == track)
            out.insert(out.end(), p.data.begin(), p.data.end());
    return out;
}

// The NAL units of an Annex B stream, trailing zero bytes dropped.
NalUnits split_annexb(const std::vector<uint8_t> &d)
{
    // Offsets of the first byte after each 00 00 01. The loop bound adds to i instead of
    // subtracting from the size, which would wrap round for input shorter than three bytes.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= d.size(); i++)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)
            starts.push_back(i + 3);
    NalUnits units;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
        // Also removes the extra zero of a four-byte start code. In 00 00 00 01 40 01 00 00 00 01
        // 42 the starts are 4 and 10; the first unit's end is 10 - 3 = 7, and one zero dropped
        // makes it 6, leaving 40 01. A NAL unit does not end in a zero byte, so nothing of its own
        // is lost.
        while (end > starts[k] && d[end - 1] == 0)
            end--;
        units.emplace_back(d.begin() + starts[k], d.begin() + end);
    }
    return units;
}

TEST(MatroskaDemux, Mp3PacketsJoinToTheSourceFile)
{
    MkvInput in(read_test_file("h264-mp3-chapters.mkv"));
    ASSERT_EQ(in.ret, 0);
    // Compares the whole file, so a lost, reordered or shortened frame fails, as would any source
    // byte that the packets do not carry.
    EXPECT_EQ(track_bytes(in.packets(), 2), read_test_file("mp3-cbr128-jstereo-44k.mp3"));
}

TEST(MatroskaDemux, H264PacketsAreTheMp4SamplesWithoutDelimiters)
{
    Mp4AvcTrack mp4;
    ASSERT_TRUE(read_mp4_avc_track(read_test_file("h264-main-aac.mp4"), &mp4));
    MkvInput in(read_test_file("h264-mp3-chapters.mkv"));
    ASSERT_EQ(in.ret, 0);
    std::vector<std::vector<uint8_t>> video;
    for (const MkvPacket &p : in.packets())
        if (p.track == 1)
            video.push_back(p.data);
    // Samples and packets are paired by position, so the counts must agree first.
    ASSERT_EQ(video.size(), mp4.samples.size());
    for (size_t i = 0; i < video.size(); i++) {
        // The Matroska muxer dropped the access unit delimiters (type 9).
        NalUnits want;
        // The low five bits of the first byte are the H.264 unit type: 0x09 gives 9 and is left
        // out, 0x65 gives 5 and is kept.
        for (auto &nal : split_length_prefixed(mp4.samples[i]))
            if ((nal[0] & 0x1F) != 9)
                want.push_back(nal);
        EXPECT_EQ(split_length_prefixed(video[i]), want) << "sample " << i;
    }
}

TEST(MatroskaDemux, PcmPacketsHaveTheReferenceMd5)
{
    MkvInput in(read_test_file("pcm-f32le.mka"));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 1u);
    const NXCodecParameters *par = in.s->streams[0]->codecpar;
    EXPECT_EQ(par->codec_id, NX_CODEC_ID_PCM_F32LE);
    EXPECT_EQ(par->ch_layout.nb_channels, 2);
    EXPECT_EQ(par->sample_rate, 48000);
    const std::vector<uint8_t> pcm = track_bytes(in.packets(), 1);
    // One second of sound: 48000 frames of 2 channels at 4 bytes each, 384000 bytes. Checked apart
    // from the digest, it tells missing data from altered data.
    EXPECT_EQ(pcm.size(), 48000u * 2 * 4);
    uint8_t md5[16];
    nx_md5_sum(md5, pcm.data(), pcm.size());
    // pcm-formats.md5: "pcm-f32le.mka 0 f32le 2 48000 48000 <md5>"
    EXPECT_EQ(hex_string(md5, 16), "da92651d8c8dcc4824dbc094e616139b");
}

// The parameter is a name without extension, as the test reads both the .mkv and the .hevc of that
// name.
class MatroskaHevc : public ::testing::TestWithParam<const char *> {};

TEST_P(MatroskaHevc, PacketsAreTheAccessUnitsOfTheElementaryStream)
{
    const std::string base = GetParam();
    MkvInput in(read_test_file(base + ".mkv"));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->streams[0]->codecpar->codec_id, NX_CODEC_ID_HEVC);
    // The muxer repeats parameter sets at random access points: the slice
    // units are compared, one packet per access unit.
    auto vcl = [](const NalUnits &units) {
        // The HEVC unit type is the six bits below the top bit of the first byte, and types under
        // 32 are slice data. 0x26 gives 19 and is kept; 0x40 gives 32, a parameter set, and is
        // dropped.
        NalUnits out;
        for (auto &nal : units)
            if (((nal[0] >> 1) & 0x3F) < 32)
                out.push_back(nal);
        return out;
    };
    const NalUnits want = vcl(split_annexb(read_test_file(base + ".hevc")));
    const std::vector<MkvPacket> packets = in.packets();
    ASSERT_EQ(packets.size(), want.size()); // one slice per picture in these files
    for (size_t i = 0; i < packets.size(); i++) {
        const NalUnits got = vcl(split_length_prefixed(packets[i].data));
        // Exactly one slice per packet keeps packet i level with slice i of the elementary stream.
        ASSERT_EQ(got.size(), 1u) << "packet " << i;
        EXPECT_TRUE(got[0] == want[i]) << "packet " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MatroskaHevc,
                         ::testing::Values("hevc-main-320x240", "hevc-main10-320x240"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// Text of one track's object in `mkvmerge -J` output.
std::string mkvmerge_track(const std::string &json, int id)
{
    // The closing comma keeps id 1 from matching id 10. The search is plain text, so it depends on
    // the spacing mkvmerge puts in its JSON.
    const std::string key = "\"id\": " + std::to_string(id) + ",";
    const size_t at = json.find(key);
    if (at == std::string::npos)
        return {};
    // The properties the test looks up must lie between the id and the next "type" key; without
    // such a key the text runs to the end of the output.
    const size_t end = json.find("\"type\":", at);
    return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(MatroskaDemux, StreamsChaptersAndTagsMatchMkvtoolnix)
{
    if (!have_tool("mkvmerge") || !have_tool("mkvextract"))
        GTEST_SKIP() << "mkvtoolnix not installed";
    const std::string path = test_data_path("h264-mp3-chapters.mkv");
    int status = 0;
    const std::string json = run_command("mkvmerge -J '" + path + "'", &status);
    ASSERT_EQ(status, 0);

    MkvInput in(read_test_file("h264-mp3-chapters.mkv"));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 2u);
    const NXCodecID codecs[] = {NX_CODEC_ID_H264, NX_CODEC_ID_MP3};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE("stream " + std::to_string(i));
        const NXStream *st = in.s->streams[i];
        // The ids passed here count from 0 like the stream index, unlike the track numbers 1 and 2
        // that the packets carry.
        const std::string t = mkvmerge_track(json, i);
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(st->codecpar->codec_id, codecs[i]);
        const NXDictionaryEntry *lang = nx_dict_get(st->metadata, "language", nullptr, 0);
        // A language listed as "und" must leave no entry in the stream's metadata; any other must
        // be there with the same value.
        if (t.find("\"language\": \"und\"") != std::string::npos) {
            EXPECT_EQ(lang, nullptr);
        } else {
            ASSERT_NE(lang, nullptr);
            EXPECT_NE(t.find("\"language\": \"" + std::string(lang->value) + "\""), std::string::npos);
        }
        const bool is_default = t.find("\"default_track\": true") != std::string::npos;
        EXPECT_EQ(!!(st->disposition & NX_DISPOSITION_DEFAULT), is_default);
        const NXDictionaryEntry *title = nx_dict_get(st->metadata, "title", nullptr, 0);
        // Checked both ways: a title must equal mkvmerge's track name, and a missing title
        // requires that mkvmerge lists none.
        if (title)
            EXPECT_NE(t.find("\"track_name\": \"" + std::string(title->value) + "\""), std::string::npos);
        else
            EXPECT_EQ(t.find("\"track_name\""), std::string::npos);
    }
    EXPECT_EQ(in.s->streams[1]->codecpar->sample_rate, 44100);
    EXPECT_EQ(in.s->streams[0]->codecpar->width, 320);
    EXPECT_EQ(in.s->streams[0]->codecpar->height, 240);
    EXPECT_EQ(in.s->duration, 2064000);
    // The segment title; the global TITLE tag, read later, overrides it in
    // the file's metadata.
    ASSERT_NE(in.ctx()->title, nullptr);
    // The title is searched for as it stands, so a fixture title with characters that JSON escapes
    // would not be found.
    EXPECT_NE(json.find("\"title\": \"" + std::string(in.ctx()->title) + "\""), std::string::npos);
    const NXDictionaryEntry *title = nx_dict_get(in.s->metadata, "title", nullptr, 0);
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title->value, "korvid fixture: chapters and tags");

    // Chapters: ids, starts and names as mkvextract lists them.
    const std::string xml = run_command("mkvextract '" + path + "' chapters -", &status);
    ASSERT_EQ(in.s->nb_chapters, 3u);
    // The escaped bytes are an en dash in UTF-8, so the names also cover text outside ASCII.
    const char *names[] = {"Sweep", "Saiten \xE2\x80\x93 Zupfen", "Tones"};
    const int64_t starts[] = {0, 800000000, 1500000000};
    for (unsigned i = 0; i < 3; i++) {
        const NXChapter *c = in.s->chapters[i];
        // The ids 1001 to 1003 are the file's own ChapterUIDs, as the search of the XML below
        // confirms, not positions in the list.
        EXPECT_EQ(c->id, 1001 + (int64_t)i);
        EXPECT_EQ(c->start, starts[i]);
        const NXDictionaryEntry *e = nx_dict_get(c->metadata, "title", nullptr, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->value, names[i]);
        EXPECT_NE(xml.find("<ChapterString>" + std::string(names[i]) + "</ChapterString>"), std::string::npos);
        EXPECT_NE(xml.find("<ChapterUID>" + std::to_string(c->id) + "</ChapterUID>"), std::string::npos);
    }

    // Global tags go to the file, track tags to their stream.
    const std::string tags = run_command("mkvextract '" + path + "' tags -", &status);
    for (const char *key : {"ARTIST", "COMMENT", "DATE_RELEASED"}) {
        const NXDictionaryEntry *e = nx_dict_get(in.s->metadata, key, nullptr, 0);
        ASSERT_NE(e, nullptr) << key;
        // The lookup above ties the value to its key; the XML is searched for the value alone.
        EXPECT_NE(tags.find("<String>" + std::string(e->value) + "</String>"), std::string::npos) << key;
    }
    const NXDictionaryEntry *dur = nx_dict_get(in.s->streams[0]->metadata, "DURATION", nullptr, 0);
    ASSERT_NE(dur, nullptr);
    EXPECT_STREQ(dur->value, "00:00:02.000000000");
}

TEST(MatroskaDemux, OpusCodecDelayBecomesInitialPadding)
{
    MkvInput in(read_test_file("av1-opus.webm"));
    ASSERT_EQ(in.ret, 0);
    ASSERT_EQ(in.s->nb_streams, 2u);
    const NXStream *opus = in.s->streams[1];
    EXPECT_EQ(opus->codecpar->codec_id, NX_CODEC_ID_OPUS);
    EXPECT_EQ(in.ctx()->is_webm, 1);
    // The list's storage is cast to its element type; entry 1 is the track behind streams[1].
    auto *tracks = static_cast<KRMatroskaTrack *>(in.ctx()->tracks.elem);
    EXPECT_EQ(tracks[1].codec_delay, 6500000u);
    // The delay of 6500000 ns is 6.5 ms, which at Opus's 48 kHz makes 6.5 * 48 = 312 samples.
    EXPECT_EQ(opus->codecpar->initial_padding, 312);
    EXPECT_EQ(in.s->streams[0]->codecpar->codec_id, NX_CODEC_ID_AV1);
}

} // namespace
