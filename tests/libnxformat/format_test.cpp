// Format lookup by name, file name and MIME type, default codecs, and
// probing of inputs, over fake format tables installed as device lists
// (named apart from the registered muxers, which come first).
#include "libnxformat/nxformat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libnxformat/img2.h"
#include "libnxformat/internal.h"
#include "libnxutil/error.h"
#include "tests/libnxformat/mem_io.h"
#include "tests/support/log_capture.h"

namespace {

const NXOutputFormat fake_image2 = {
    .name = "image2", .long_name = "image2 sequence", .extensions = "jpg,png",
    .video_codec = NX_CODEC_ID_MJPEG, .flags = NXFMT_NOFILE | NXFMT_NOTIMESTAMPS | NXFMT_NODIMENSIONS};
// Shares "fmp4" with fake_mp4 but has no MIME type, so a MIME type can separate the two.
const NXOutputFormat fake_mov = {
    .name = "fakemov", .long_name = "QuickTime / MOV", .extensions = "fmov,fmp4",
    .audio_codec = NX_CODEC_ID_AAC, .video_codec = NX_CODEC_ID_MPEG4};
const NXOutputFormat fake_mp4 = {
    .name = "fakemp4", .long_name = "MP4", .mime_type = "video/x-fakemp4", .extensions = "fmp4",
    .audio_codec = NX_CODEC_ID_AAC, .video_codec = NX_CODEC_ID_MPEG4};
const NXOutputFormat fake_experimental = {
    .name = "exp", .extensions = "fmp4,xyz", .flags = NXFMT_EXPERIMENTAL};
// Order matters, as equal scores go to the earlier entry. fake_experimental stands before fake_mov
// so that it would win "fmp4" if it were not passed over. The null ends the list.
const NXOutputFormat *const fake_muxers[] = {&fake_image2, &fake_experimental, &fake_mov,
                                             &fake_mp4, nullptr};

// Probe results recorded by the fake demuxers.
std::vector<int> probe_sizes;

// Logs the size of each buffer it is handed, which shows how many passes were made and how much of
// a leading tag was removed. The size test keeps memcmp inside short buffers.
int probe_fake(const NXProbeData *p)
{
    probe_sizes.push_back(p->buf_size);
    return p->buf_size >= 4 && !memcmp(p->buf, "FAKE", 4) ? NXPROBE_SCORE_MAX : 0;
}
// Shared by two demuxers, so matching data always gives a tie at 60.
int probe_twin(const NXProbeData *p)
{
    return p->buf_size >= 4 && !memcmp(p->buf, "TWIN", 4) ? 60 : 0;
}

const NXInputFormat fake_demuxer = {.name = "fake", .extensions = "fak",
                                    .read_probe = probe_fake};
const NXInputFormat twin_a = {.name = "twina", .read_probe = probe_twin};
const NXInputFormat twin_b = {.name = "twinb", .read_probe = probe_twin};
// Has no probe function, so only the file extension and MIME type can score for it.
const NXInputFormat ext_only = {.name = "extonly", .extensions = "eee",
                                .mime_type = "audio/eee"};
const NXInputFormat *const fake_demuxers[] = {&fake_demuxer, &twin_a, &twin_b, &ext_only,
                                              nullptr};

// The device lists and probe_sizes outlive a single test, so each test installs the fakes, starts
// with an empty record and removes the lists again.
class FormatLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        kr_format_register_devices(fake_muxers, fake_demuxers);
        probe_sizes.clear();
    }
    void TearDown() override { kr_format_register_devices(nullptr, nullptr); }
};

// An ID3v2 header announcing a tag of total_len bytes (header included).
std::vector<uint8_t> id3_tag(int total_len)
{
    const int size = total_len - 10;
    // The tag size leaves out the 10-byte header and is stored as four bytes of 7 bits each. For a
    // total of 3000 it is 2990 = 23 * 128 + 46, stored as 0, 0, 23, 46.
    std::vector<uint8_t> tag = {'I', 'D', '3', 4, 0, 0,
                                static_cast<uint8_t>((size >> 21) & 0x7f),
                                static_cast<uint8_t>((size >> 14) & 0x7f),
                                static_cast<uint8_t>((size >> 7) & 0x7f),
                                static_cast<uint8_t>(size & 0x7f)};
    tag.resize(static_cast<size_t>(total_len), 0);
    return tag;
}

} // namespace

TEST_F(FormatLookup, GuessFormatByExtensionNameAndPattern)
{
    EXPECT_EQ(nx_guess_format(nullptr, "x.fmp4", nullptr), &fake_mov)
        << "the earliest of equal extension scores wins";
    // Both muxers match the extension; the MIME type lifts the later one above the earlier.
    EXPECT_EQ(nx_guess_format(nullptr, "x.fmp4", "video/x-fakemp4"), &fake_mp4);
    EXPECT_EQ(nx_guess_format("fakemov", "x.fmp4", nullptr), &fake_mov);
    // A name match outweighs an extension match: "fmov" belongs to fake_mov alone, yet fake_mp4 is
    // chosen.
    EXPECT_EQ(nx_guess_format("fakemp4", "x.fmov", nullptr), &fake_mp4);
    // The registered image-sequence muxer comes before the fake one.
    EXPECT_EQ(nx_guess_format(nullptr, "img%03d.jpg", nullptr), &kr_image2_muxer);
    EXPECT_EQ(nx_guess_format(nullptr, "out.xyz", nullptr), nullptr)
        << "experimental muxers are chosen only by name";
    EXPECT_EQ(nx_guess_format("exp", nullptr, nullptr), &fake_experimental);
    EXPECT_EQ(nx_guess_format(nullptr, "noext", nullptr), nullptr);
    EXPECT_EQ(nx_guess_format("nosuch", "x.fmp4", nullptr), &fake_experimental)
        << "with a short name experimental muxers take part, and extensions still score";
}

TEST_F(FormatLookup, GuessCodecAndFindInput)
{
    // For image sequences the file extension picks the codec; an unknown one, as in the next
    // check, falls back to the muxer's default video codec.
    EXPECT_EQ(nx_guess_codec(&fake_image2, nullptr, "a%d.png", nullptr, NXMEDIA_TYPE_VIDEO),
              NX_CODEC_ID_PNG);
    EXPECT_EQ(nx_guess_codec(&fake_image2, nullptr, "a%d.zzz", nullptr, NXMEDIA_TYPE_VIDEO),
              NX_CODEC_ID_MJPEG);
    EXPECT_EQ(nx_guess_codec(&fake_mp4, nullptr, nullptr, nullptr, NXMEDIA_TYPE_AUDIO),
              NX_CODEC_ID_AAC);
    EXPECT_EQ(nx_guess_codec(&fake_mp4, nullptr, nullptr, nullptr, NXMEDIA_TYPE_DATA),
              NX_CODEC_ID_NONE);
    EXPECT_EQ(nx_find_input_format("twinb"), &twin_b);
    EXPECT_EQ(nx_find_input_format("nope"), nullptr);
}

TEST(FormatMatch, ExtensionsOfFileNamesAndUrls)
{
    // Only the part after the last dot counts, and case is ignored. A name without a dot has no
    // extension, even if it equals one in the list.
    EXPECT_TRUE(nx_match_ext("a.b.MP4", "mov,mp4"));
    EXPECT_FALSE(nx_match_ext("mp4", "mp4"));
    EXPECT_FALSE(nx_match_ext(nullptr, "mp4"));
    // The query is cut off first, or ".mov" would be taken as the extension.
    EXPECT_EQ(kr_match_url_ext("file:dir/a.mp4?x=y.mov", "mp4"), 1);
    EXPECT_EQ(kr_match_url_ext("file:dir/a.mov", "mp4"), 0);
    EXPECT_EQ(kr_match_url_ext("a.mp4", "mp4"), 0) << "no scheme";
    const std::string long_ext = "file:a." + std::string(130, 'x');
    // The result has three outcomes: 1, 0 or a negative error. Testing it as a plain boolean would
    // take this error for a match.
    EXPECT_EQ(kr_match_url_ext(long_ext.c_str(), "mp4"), NXERROR(ENOMEM));
}

TEST_F(FormatLookup, ScoresTiesExtensionsAndMime)
{
    uint8_t twin[64] = {'T', 'W', 'I', 'N'};
    // Only 32 of the 64 bytes are declared; the rest stay zero as padding behind the data.
    NXProbeData pd = {"", twin, 32, nullptr};
    int score = -1;
    // A tie yields no format, but the tied score is still reported.
    EXPECT_EQ(nx_probe_input_format3(&pd, 1, &score), nullptr) << "two demuxers tie";
    EXPECT_EQ(score, 60);

    uint8_t zeros[64] = {};
    NXProbeData ext = {"song.eee", zeros, 32, nullptr};
    EXPECT_EQ(nx_probe_input_format3(&ext, 1, &score), &ext_only);
    EXPECT_EQ(score, NXPROBE_SCORE_EXTENSION);

    LogCapture log;
    // The extension gives 50 and the matching MIME type adds 30.
    NXProbeData mime = {"song.eee", zeros, 32, "audio/eee"};
    EXPECT_EQ(nx_probe_input_format3(&mime, 1, &score), &ext_only);
    EXPECT_EQ(score, 80);
    EXPECT_TRUE(log.contains("Probing extonly score:50 increased to 80 due to MIME type"));

    // The score argument works both ways: it goes in as the score to beat and is left unchanged
    // when nothing beats it.
    int max = 80;
    EXPECT_EQ(nx_probe_input_format2(&mime, 1, &max), nullptr) << "not strictly above";
    EXPECT_EQ(max, 80);
}

TEST_F(FormatLookup, Id3TagHiddenFromFirstPassIsSkippedOnTheSecond)
{
    // The tag outlasts the first read of 2048 bytes, so "FAKE" at offset 3000 appears only in the
    // second read of 4096.
    std::vector<uint8_t> bytes = id3_tag(3000);
    const uint8_t magic[] = {'F', 'A', 'K', 'E'};
    bytes.insert(bytes.end(), magic, magic + 4);
    bytes.resize(20000, 0x55);
    MemFile in(bytes);
    const NXInputFormat *fmt = nullptr;
    LogCapture log;
    // This call returns the score itself, while nx_probe_input_buffer below returns 0 on success.
    // The final 0 means no explicit limit; a real limit under 2048 is refused.
    const int score = nx_probe_input_buffer2(in.pb, &fmt, "x", nullptr, 0, 0);
    EXPECT_EQ(score, NXPROBE_SCORE_MAX);
    EXPECT_EQ(fmt, &fake_demuxer);
    // In the first pass the tag can't be skipped, so the demuxer gets all 2048 bytes. In the
    // second it gets the 1096 bytes after the tag, although the log reports the full 4096.
    EXPECT_EQ(probe_sizes, (std::vector<int>{2048, 4096 - 3000}));
    EXPECT_TRUE(log.contains("Format fake probed with size=4096 and score=100"));

    // The probed bytes are read again from the start.
    uint8_t head[3];
    ASSERT_EQ(nxio_read(in.pb, head, 3), 3);
    EXPECT_EQ(memcmp(head, "ID3", 3), 0);
}

TEST_F(FormatLookup, Id3ScoreIsCappedWhileTheTagHidesTheData)
{
    std::vector<uint8_t> bytes = id3_tag(3000);
    // The data starts with "ID3", so probe_fake gives 0 and only the "fak" extension speaks for
    // the demuxer.
    NXProbeData pd = {"a.fak", bytes.data(), 2048, nullptr};
    int score = 0;
    EXPECT_EQ(nx_probe_input_format3(&pd, 1, &score), &fake_demuxer);
    EXPECT_EQ(score, NXPROBE_SCORE_RETRY - 1) << "the extension floor, capped at 24";
}

TEST_F(FormatLookup, ProbingPassesAndLimits)
{
    MemFile in(std::vector<uint8_t>(10000, 0x11));
    const NXInputFormat *fmt = nullptr;
    // The read size doubles from 2048 up to the limit of 4096; with no match by then the input is
    // refused.
    EXPECT_EQ(nx_probe_input_buffer2(in.pb, &fmt, "x", nullptr, 0, 4096), NXERROR_INVALIDDATA);
    EXPECT_EQ(probe_sizes, (std::vector<int>{2048, 4096}));
    EXPECT_EQ(fmt, nullptr);

    LogCapture log;
    EXPECT_EQ(nx_probe_input_buffer2(in.pb, &fmt, "x", nullptr, 0, 2047), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Specified probe size value 2047 cannot be < 2048"));
    // An offset equal to the limit leaves nothing to probe.
    EXPECT_EQ(nx_probe_input_buffer2(in.pb, &fmt, "x", nullptr, 4096, 4096), NXERROR(EINVAL));

    // A short input ends probing at end of file with a minimum score of 0.
    probe_sizes.clear();
    MemFile small(std::vector<uint8_t>{'F', 'A', 'K', 'E', 1, 2});
    EXPECT_EQ(nx_probe_input_buffer(small.pb, &fmt, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(fmt, &fake_demuxer);
    // The demuxer is told the 6 bytes really read, not the 2048 asked for.
    EXPECT_EQ(probe_sizes, (std::vector<int>{6}));
}
