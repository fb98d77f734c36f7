// MP4 / QuickTime muxer: whole files written through the mux API into a
// temporary file and read back with the MOV demuxer (plain layout, the
// faststart second pass, reserved movie-box space).
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libnxcodec/codec_par.h"
#include "libnxformat/demux.h"
#include "libnxformat/movenc.h"
#include "libnxformat/mux.h"
#include "libnxformat/url.h"
#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "libnxutil/opt.h"
#include "tests/libnxformat/movenc_file_fixture.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

// The expected order has the movie box last. The four box types are compared as one string, so a
// missing, extra or reordered box fails the test.
TEST_F(MovMuxFile, PlainFileReadsBack)
{
    const std::vector<Pkt> pkts = make_packets();
    ASSERT_EQ(mux(&kr_mp4_muxer, pkts), 0);
    EXPECT_EQ(types(top_level_boxes(bytes())), "ftyp free mdat moov");
    expect_read_back(pkts);
}

TEST_F(MovMuxFile, MovPlainFileReadsBack)
{
    const std::vector<Pkt> pkts = make_packets();
    ASSERT_EQ(mux(&kr_mov_muxer, pkts), 0);
    // QuickTime output carries a `wide` atom where the MP4 file has `free`. In that format it is
    // spare space before `mdat` that lets the media header grow to a 64-bit size.
    EXPECT_EQ(types(top_level_boxes(bytes())), "ftyp wide mdat moov");
    expect_read_back(pkts);
}

TEST_F(MovMuxFile, FaststartMovesTheMovieBoxToTheFront)
{
    const std::vector<Pkt> pkts = make_packets();
    LogCapture log;
    ASSERT_EQ(mux(&kr_mp4_muxer, pkts, "faststart"), 0);
    EXPECT_TRUE(log.contains(
        "Starting second pass: moving the moov atom to the beginning of the file\n"));
    const std::vector<uint8_t> d = bytes();
    const std::vector<TopBox> boxes = top_level_boxes(d);
    // Only `moov` changes place; `free` still sits directly before `mdat`. Chunk offsets count
    // from the start of the file, so each has to grow by the size of the box now in front of the
    // media.
    ASSERT_EQ(types(boxes), "ftyp moov free mdat");
    // The last box must end exactly at the end of the file, so the shift neither cut the media
    // short nor left stray bytes behind it.
    EXPECT_EQ(boxes.back().pos + boxes.back().size, d.size());
    // The chunk offsets follow the moved media.
    expect_read_back(pkts);
}

TEST_F(MovMuxFile, ReservedMovieSpaceIsFilledWithAFreeBox)
{
    const std::vector<Pkt> pkts = make_packets();
    ASSERT_EQ(mux(&kr_mp4_muxer, pkts, nullptr, "100000"), 0);
    const std::vector<uint8_t> d = bytes();
    const std::vector<TopBox> boxes = top_level_boxes(d);
    // The first `free` is what remains of the reservation behind the movie box, the second is the
    // placeholder a plain file has too.
    ASSERT_EQ(types(boxes), "ftyp moov free free mdat");
    EXPECT_EQ(boxes[1].pos, boxes[0].size);
    // Movie box and filler together take up exactly the reserved bytes: a `moov` of 1500 bytes
    // would need a `free` box of 98500.
    EXPECT_EQ(boxes[1].size + boxes[2].size, 100000u);
    // Starts 8 bytes in, behind the size and type of the `free` box. The assertion stops at the
    // first nonzero byte instead of reporting thousands.
    for (uint64_t i = boxes[2].pos + 8; i < boxes[2].pos + boxes[2].size; i++)
        ASSERT_EQ(d[i], 0) << i;
    EXPECT_EQ(boxes.back().pos + boxes.back().size, d.size());
    expect_read_back(pkts);
}

TEST_F(MovMuxFile, TooSmallReservedSpaceIsAnError)
{
    const std::vector<Pkt> pkts = make_packets();
    // Find the movie box size first, then leave 5 bytes too few.
    ASSERT_EQ(mux(&kr_mp4_muxer, pkts), 0);
    const std::vector<TopBox> boxes = top_level_boxes(bytes());
    ASSERT_EQ(boxes.back().type, "moov");
    // The reservation must hold the movie box plus the 8-byte header of the `free` box behind it.
    // For a 1000-byte `moov` that is 1008, and 1003 are reserved, hence the 5 in the message.
    const std::string size = std::to_string(boxes.back().size + 3);
    LogCapture log;
    EXPECT_EQ(mux(&kr_mp4_muxer, pkts, nullptr, size.c_str()), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("reserved_moov_size is too small, needed 5 additional\n"))
        << log.text();
}

TEST_F(MovMuxFile, TooSmallReservedSpaceLeavesTheMediaDataAlone)
{
    const std::vector<Pkt> pkts = make_packets();
    ASSERT_EQ(mux(&kr_mp4_muxer, pkts), 0);
    const std::vector<uint8_t> plain = bytes();
    const std::vector<TopBox> boxes = top_level_boxes(plain);
    ASSERT_EQ(types(boxes), "ftyp free mdat moov");
    // A movie box this large cannot fit into 16 bytes together with a filler, so the error below
    // is certain to be due.
    ASSERT_GT(boxes.back().size, 16u);
    LogCapture log;
    EXPECT_EQ(mux(&kr_mp4_muxer, pkts, nullptr, "16"), NXERROR(EINVAL));
    // Everything behind the 16 reserved bytes is the placeholder and the
    // media data, as in the file without reserved space.
    const std::vector<uint8_t> d = bytes();
    // `boxes` describes the plain file. With a 32-byte `ftyp`, the placeholder starts at 32 there
    // and at 48 here.
    const size_t media = boxes[0].size + 16;
    // `std::equal` gets no end for the second range, so the failed file must be known to be long
    // enough before the comparison reads it.
    ASSERT_GE(d.size(), media + (boxes.back().pos - boxes[0].size));
    EXPECT_TRUE(std::equal(plain.begin() + static_cast<long>(boxes[0].size),
                           plain.begin() + static_cast<long>(boxes.back().pos),
                           d.begin() + static_cast<long>(media)));
}

// Independent readers open what the muxer writes, plain and faststart.
TEST_F(MovMuxFile, OtherReadersOpenTheOutput)
{
    const std::vector<Pkt> pkts = make_packets();
    for (const char *flags : {"", "faststart"}) {
        SCOPED_TRACE(flags);
        // The empty string serves the trace message, while the muxer gets null for no flags.
        ASSERT_EQ(mux(&kr_mp4_muxer, pkts, *flags ? flags : nullptr), 0);
        int status = 0;
        bool ran = false;
        if (have_tool("gst-launch-1.0")) {
            ran = true;
            // Each branch has its own queue, as one demuxer thread feeds both sinks and could
            // otherwise block on one while the other still waits for data.
            const std::string out = run_command("gst-launch-1.0 -q filesrc location=" + path +
                                            " ! qtdemux name=d d.video_0 ! queue ! fakesink"
                                            " d.audio_0 ! queue ! fakesink 2>&1",
                                        &status);
            EXPECT_EQ(status, 0) << out;
        }
        if (have_tool("mkvmerge")) {
            ran = true;
            const std::string out = run_command("mkvmerge -J " + path, &status);
            // The verdict is taken from the JSON text; the exit status is not checked for this
            // tool.
            EXPECT_NE(out.find("\"recognized\": true"), std::string::npos) << out;
            EXPECT_NE(out.find("\"supported\": true"), std::string::npos) << out;
            EXPECT_NE(out.find("\"codec\": \"AAC\""), std::string::npos) << out;
        }
        if (have_tool("mediainfo")) {
            ran = true;
            const std::string out = run_command("mediainfo " + path, &status);
            EXPECT_EQ(status, 0);
            EXPECT_NE(out.find("MPEG-4"), std::string::npos) << out;
            EXPECT_NE(out.find("AAC"), std::string::npos) << out;
        }
        // The skip leaves the test at once, so without a reader the `faststart` pass is not
        // reached.
        if (!ran)
            GTEST_SKIP() << "gst-launch-1.0, mkvmerge and mediainfo are not installed";
    }
}

} // namespace

namespace {

TEST(MovMuxRegistry, OutputsAreFoundByNameAndExtension)
{
    // Comparing addresses demands the muxer object itself, not merely one of the same name.
    EXPECT_EQ(nx_guess_format("mp4", nullptr, nullptr), &kr_mp4_muxer);
    EXPECT_EQ(nx_guess_format("mov", nullptr, nullptr), &kr_mov_muxer);
    EXPECT_EQ(nx_guess_format(nullptr, "out.mp4", nullptr), &kr_mp4_muxer);
    EXPECT_EQ(nx_guess_format(nullptr, "out.mov", nullptr), &kr_mov_muxer);
}

} // namespace
