// The image-sequence muxer through the mux API into a temporary folder:
// names from a pattern, the start number, timestamps and a fixed name, the
// atomic writing through a temporary file, raw video split into planes, and
// the extension table's codec checks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxcodec/packet.h"
#include "libnxformat/img2.h"
#include "libnxformat/nxformat.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/opt.h"
#include "libnxutil/pixfmt.h"
#include "tests/support/dir_entries.h"
#include "tests/support/log_capture.h"

namespace {

// Gives each test an empty folder of its own and one muxer context. A test calls open() once,
// which writes the header, and then write() for each picture; TearDown finishes the muxer and
// removes whatever lies in the folder.
class Img2Mux : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
        // string then holds the real folder name.
        std::string tmpl = ::testing::TempDir() + "img2XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl + "/";
    }
    void TearDown() override
    {
        // The context is null if a test never opened an output. The trailer comes before the free
        // because it still needs the context, and both come before the files are deleted.
        if (s_) {
            nx_write_trailer(s_);
            nx_format_free_context(s_);
        }
        // files() returns a copy of the names, so deleting during the loop does not disturb it.
        // rmdir needs the folder to be empty.
        for (const std::string &f : files())
            unlink((dir_ + f).c_str());
        rmdir(dir_.c_str());
    }

    // An image2 output of one video stream opened on the pattern.
    int open(const std::string &pattern, const char *options = nullptr,
             NXCodecID codec = NX_CODEC_ID_PNG, int pix_fmt = NX_PIX_FMT_RGB24)
    {
        const std::string url = dir_ + pattern;
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns int.
        EXPECT_EQ(nx_format_alloc_output_context(&s_, nullptr, "image2", url.c_str()), 0);
        NXStream *st = nx_format_new_stream(s_, nullptr);
        st->codecpar->codec_type = NXMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = codec;
        st->codecpar->width = 320;
        st->codecpar->height = 240;
        st->codecpar->format = pix_fmt;
        st->time_base = {1, 25};
        NXDictionary *opts = nullptr;
        // Options arrive as key=value pairs separated by colons, as in "start_number=5".
        if (options)
            nx_dict_parse_string(&opts, options, "=", ":", 0);
        // The result is handed back instead of checked here, so each test states what it expects
        // of the header. The dictionary is freed either way, along with entries the muxer may have
        // left in it.
        const int ret = nx_format_write_header(s_, &opts);
        nx_dict_free(&opts);
        return ret;
    }

    // Sends one key frame of the given size. The size is what tests later use to tell which packet
    // ended up in which file.
    int write(int size, int64_t pts = 0)
    {
        NXPacket *pkt = nx_packet_create();
        nx_packet_new_payload(pkt, size);
        // A repeating byte pattern; the cast wraps it modulo 256.
        for (int i = 0; i < size; i++)
            pkt->data[i] = static_cast<uint8_t>(i * 7);
        pkt->pts = pkt->dts = pts;
        pkt->flags = NX_PKT_FLAG_KEY;
        const int ret = nx_write_frame(s_, pkt);
        // The packet stays with the caller, so it is destroyed after a failed write too.
        nx_packet_destroy(&pkt);
        return ret;
    }

    std::set<std::string> files() const { return dir_entries(dir_); }
    // Returns -1 for a file that does not exist, which keeps it apart from an empty file of size
    // 0.
    long size_of(const std::string &name) const
    {
        struct stat sb;
        return stat((dir_ + name).c_str(), &sb) ? -1 : static_cast<long>(sb.st_size);
    }

    NXFormatContext *s_ = nullptr;
    std::string dir_;
};

TEST_F(Img2Mux, StartNumberNumbersTheFiles)
{
    ASSERT_EQ(open("out%03d.png", "start_number=5"), 0);
    // Sizes 100, 101 and 102 differ on purpose: they show that the first packet went to out005 and
    // the third to out007.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(write(100 + i, i), 0);
    EXPECT_EQ(files(), (std::set<std::string>{"out005.png", "out006.png", "out007.png"}));
    EXPECT_EQ(size_of("out005.png"), 100);
    EXPECT_EQ(size_of("out007.png"), 102);
}

TEST_F(Img2Mux, FixedNameWritesOnceThenFails)
{
    LogCapture log;
    ASSERT_EQ(open("out.png"), 0);
    // The first picture is written in spite of the missing pattern, with only a warning. The
    // second would replace it, so that one is refused and the first file stays.
    ASSERT_EQ(write(10), 0);
    EXPECT_TRUE(log.contains("does not contain an image sequence pattern or a pattern is invalid."));
    EXPECT_TRUE(log.contains("Use a pattern such as %03d for an image sequence"));
    EXPECT_EQ(write(10, 1), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Cannot write more than one file with the same name. Are you "
                             "missing the -update option or a sequence pattern?"));
    EXPECT_EQ(files(), std::set<std::string>{"out.png"});
}

TEST_F(Img2Mux, UpdateOverwritesOneFile)
{
    ASSERT_EQ(open("last.png", "update=1"), 0);
    ASSERT_EQ(write(10), 0);
    ASSERT_EQ(write(20, 1), 0);
    EXPECT_EQ(files(), std::set<std::string>{"last.png"});
    // 20 and not 30: the second picture replaces the first instead of being appended to it.
    EXPECT_EQ(size_of("last.png"), 20);
}

TEST_F(Img2Mux, FramePtsNamesByTimestamp)
{
    ASSERT_EQ(open("f%d.jpg", "frame_pts=1", NX_CODEC_ID_MJPEG), 0);
    // The number in the name is the packet's pts, 42, not a running count from the start number.
    ASSERT_EQ(write(5, 42), 0);
    EXPECT_EQ(files(), std::set<std::string>{"f42.jpg"});
}

TEST_F(Img2Mux, FramePtsWithoutPatternFails)
{
    LogCapture log;
    // The header succeeds even though the name has no place for a number; the error appears with
    // the first packet.
    ASSERT_EQ(open("f.jpg", "frame_pts=1", NX_CODEC_ID_MJPEG), 0);
    EXPECT_EQ(write(5, 42), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Cannot write filename by pts of the frames."));
}

TEST_F(Img2Mux, AtomicWritingLeavesNoTemporaryFile)
{
    ASSERT_EQ(open("out%03d.jpg", "atomic_writing=1", NX_CODEC_ID_MJPEG), 0);
    ASSERT_EQ(write(33), 0);
    ASSERT_EQ(write(34, 1), 0);
    // With no start_number given, counting begins at 1. The exact set also proves that both
    // temporary files were renamed, not copied or left behind.
    EXPECT_EQ(files(), (std::set<std::string>{"out001.jpg", "out002.jpg"}));
    EXPECT_EQ(size_of("out002.jpg"), 34);
}

TEST_F(Img2Mux, FailedAtomicWriteLeavesNoTemporaryFile)
{
    // A raw-video packet too short for its planes fails after the files
    // were opened.
    ASSERT_EQ(open("frame.y", "atomic_writing=1", NX_CODEC_ID_RAWVIDEO, NX_PIX_FMT_YUV420P), 0);
    // Here the planes need 115200 bytes. An empty folder means that neither temporary files nor
    // final names survive the failure.
    EXPECT_EQ(write(100), NXERROR(EINVAL));
    EXPECT_TRUE(files().empty());
}

TEST_F(Img2Mux, StrftimeNamesFromLocalTime)
{
    ASSERT_EQ(open("%Y-img.png", "strftime=1"), 0);
    ASSERT_EQ(write(3), 0);
    const std::set<std::string> names = files();
    ASSERT_EQ(names.size(), 1u);
    const std::string name = *names.begin();
    // Only the length and the fixed tail are compared, since the year depends on the clock. Any
    // four-digit year passes.
    EXPECT_EQ(name.size(), std::string("2026-img.png").size()) << name;
    EXPECT_EQ(name.substr(4), "-img.png");
}

TEST_F(Img2Mux, RawVideoSplitsPlanes)
{
    ASSERT_EQ(open("frame.y", nullptr, NX_CODEC_ID_RAWVIDEO, NX_PIX_FMT_YUV420P), 0);
    // 4:2:0 video has 320 * 240 = 76800 luma bytes and two chroma planes of 160 * 120 = 19200,
    // together 115200. The luma plane keeps the given name; for the others the last letter of the
    // name becomes U or V.
    ASSERT_EQ(write(320 * 240 * 3 / 2), 0);
    EXPECT_EQ(files(), (std::set<std::string>{"frame.y", "frame.U", "frame.V"}));
    EXPECT_EQ(size_of("frame.y"), 76800);
    EXPECT_EQ(size_of("frame.U"), 19200);
    EXPECT_EQ(size_of("frame.V"), 19200);
}

TEST_F(Img2Mux, RawVideoWithAlphaAndDeepSamples)
{
    // With update=1 the name is taken literally, so %d stays in the file names below.
    ASSERT_EQ(open("a%d.y", "update=1", NX_CODEC_ID_RAWVIDEO, NX_PIX_FMT_YUVA420P), 0);
    // The alpha plane has the full luma size: 76800 * 2 + 19200 * 2 = 192000 bytes, which is 5/2
    // of the picture area.
    ASSERT_EQ(write(320 * 240 * 5 / 2), 0);
    EXPECT_EQ(size_of("a%d.y"), 76800);
    EXPECT_EQ(size_of("a%d.A"), 76800);
    EXPECT_EQ(size_of("a%d.V"), 19200);
}

TEST_F(Img2Mux, RawVideoTenBitPlanesAreTwiceAsLarge)
{
    ASSERT_EQ(open("d.y", nullptr, NX_CODEC_ID_RAWVIDEO, NX_PIX_FMT_YUV420P10LE), 0);
    // Ten-bit samples take two bytes each, so every plane doubles: 153600 + 2 * 38400 = 230400
    // bytes.
    ASSERT_EQ(write(320 * 240 * 3), 0);
    EXPECT_EQ(size_of("d.y"), 153600);
    EXPECT_EQ(size_of("d.U"), 38400);
}

TEST_F(Img2Mux, ShortRawVideoPacketFails)
{
    ASSERT_EQ(open("frame.y", nullptr, NX_CODEC_ID_RAWVIDEO, NX_PIX_FMT_YUV420P), 0);
    // One byte less than the 115200 that the three planes need, the closest size that must fail.
    EXPECT_EQ(write(115199), NXERROR(EINVAL));
}

TEST_F(Img2Mux, RawVideoToOtherExtensionStaysOneFile)
{
    ASSERT_EQ(open("frame%d.raw", nullptr, NX_CODEC_ID_RAWVIDEO, NX_PIX_FMT_YUV420P), 0);
    // The name does not end in .y, so the packet is written whole. Its 1000 bytes would be far too
    // few for the planes, yet nothing measures them here.
    ASSERT_EQ(write(1000), 0);
    EXPECT_EQ(files(), std::set<std::string>{"frame1.raw"});
}

// A picture whose write fails after its files were opened leaves none of
// them, not even empty; the pictures before it stay.
TEST_F(Img2Mux, FailedPictureIsRemovedAndTheEarlierStay)
{
    ASSERT_EQ(open("f%d.y", nullptr, NX_CODEC_ID_RAWVIDEO, NX_PIX_FMT_YUV420P), 0);
    ASSERT_EQ(write(320 * 240 * 3 / 2), 0);
    // The first picture took number 1, so this one would be f2. None of its three names may appear
    // in the folder.
    EXPECT_EQ(write(100, 1), NXERROR(EINVAL));
    EXPECT_EQ(files(), (std::set<std::string>{"f1.y", "f1.U", "f1.V"}));
}

// A write error shows only when the bytes go out: the flush and the close
// are checked. A device is never removed (here a link to one, so that a
// wrong removal could only take the link).
TEST_F(Img2Mux, WriteErrorOfAFullDeviceIsReturned)
{
    // Writing to /dev/full always fails with ENOSPC, which stands in for a full disk. TearDown
    // unlinks only the link, not the device.
    ASSERT_EQ(symlink("/dev/full", (dir_ + "last.jpg").c_str()), 0);
    LogCapture log;
    ASSERT_EQ(open("last.jpg", "update=1", NX_CODEC_ID_MJPEG), 0);
    EXPECT_EQ(write(1000), NXERROR(ENOSPC));
    EXPECT_TRUE(log.contains("No space left on device")) << log.text();
    // The link must still be there after the failed write, unlike the ordinary files of a failed
    // picture.
    EXPECT_EQ(files(), std::set<std::string>{"last.jpg"});
}

TEST_F(Img2Mux, UnopenableFileIsReported)
{
    LogCapture log;
    // The header opens no picture file, so the missing subfolder goes unnoticed until the first
    // write.
    ASSERT_EQ(open("missing/out%d.png"), 0);
    EXPECT_LT(write(10), 0);
    EXPECT_TRUE(log.contains("Could not open file : "));
}

TEST_F(Img2Mux, UnknownProtocolOptionIsRefused)
{
    LogCapture log;
    ASSERT_EQ(open("o%d.png"), 0);
    // The option dictionary is read on every packet.
    ASSERT_EQ(nx_opt_set(s_->priv_data, "protocol_opts", "no_such_option=1", 0), 0);
    EXPECT_EQ(write(10), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Could not recognize some protocol options"));
}

// These checks need neither a folder nor a muxer context, so they do not use the fixture.
TEST(Img2Codec, ExtensionTableAndQuery)
{
    EXPECT_EQ(kr_guess_image2_codec("out%03d.png"), NX_CODEC_ID_PNG);
    // The extension is compared without regard to case.
    EXPECT_EQ(kr_guess_image2_codec("A.JPG"), NX_CODEC_ID_MJPEG);
    EXPECT_EQ(kr_guess_image2_codec("x.pic"), NX_CODEC_ID_QDRAW);
    EXPECT_EQ(kr_img2_query_codec(NX_CODEC_ID_PNG, NX_COMPLIANCE_NORMAL), 1);
    // H.264 has no entry among the image extensions and is refused at normal compliance; at the
    // experimental level it is let through.
    EXPECT_EQ(kr_img2_query_codec(NX_CODEC_ID_H264, NX_COMPLIANCE_NORMAL), 0);
    EXPECT_EQ(kr_img2_query_codec(NX_CODEC_ID_H264, NX_COMPLIANCE_EXPERIMENTAL), 1);
    // A file name alone is enough to select this muxer, and the pointer comparison checks that it
    // is the very same object.
    EXPECT_EQ(nx_guess_format(nullptr, "a%03d.png", nullptr), &kr_image2_muxer);
}

} // namespace
