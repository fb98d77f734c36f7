// Where a Matroska seek lands on video, on files made at test time: with a
// cue for every picture (mkvmerge --cues 0:all) and with every picture in
// a BlockGroup without ReferenceBlock (matroskamux version=1), with audio
// and without. At each point, from the seekable input and read in one
// pass, the video starts at the key frame at or before the point, every
// other track at or before it, each frame as the input holds it (found in
// a plain read by its bytes and time, its key flag the picture's), and the
// input read in one pass gives what the seekable one gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/krtools/gst_elements.h"
#include "tests/libnxformat/matroska_opened.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

struct Shape {
    const char *name;
    const char *tool; // mkvmerge or gst-launch-1.0
    std::string args; // OUT stands for the file made
    bool vp8;         // key frames judged by the picture's first byte
};

std::vector<Shape> shapes()
{
    const std::string src = "'" + test_data_path("h264-main-aac.mp4") + "'";
    const std::string video = "videotestsrc num-buffers=200 ! video/x-raw,width=64,height=48,framerate=25/1 ! "
                              "vp8enc keyframe-max-dist=25 deadline=1 ! mux. ";
    const std::string audio = "audiotestsrc num-buffers=800 samplesperbuffer=480 ! audio/x-raw,rate=48000 ! "
                              "opusenc ! mux. ";
    const std::string mux = "matroskamux name=mux version=1 ! filesink location=OUT";
    return {
        {"CuesOnEveryPicture", "mkvmerge", "-q -o OUT --cues 0:all " + src + " + " + src + " + " + src, false},
        {"CuesOnEveryPictureVideoOnly", "mkvmerge",
         "-q -o OUT --cues 0:all -A " + src + " + -A " + src + " + -A " + src, false},
        {"BlockGroupsWithoutReferences", "gst-launch-1.0", "-q " + video + audio + mux, true},
        {"BlockGroupsWithoutReferencesVideoOnly", "gst-launch-1.0", "-q " + video + mux, true},
    };
}

class MatroskaSeekKey : public ::testing::TestWithParam<Shape> {
protected:
    std::vector<uint8_t> file;

    void SetUp() override
    {
        const Shape &shape = GetParam();
        if (std::string(shape.tool) == "mkvmerge" ? !have_tool("mkvmerge")
                                                  : !have_gst_elements({"videotestsrc", "vp8enc", "audiotestsrc",
                                                                        "opusenc", "matroskamux"}))
            GTEST_SKIP() << shape.tool << " or its elements not installed";
        const std::string path = ::testing::TempDir() + "matroska_seek_key_" + shape.name + ".mkv";
        std::string args = shape.args;
        args.replace(args.find("OUT"), 3, "'" + path + "'");
        int status = 0;
        run_command(std::string(shape.tool) + " " + args, &status);
        ASSERT_EQ(status, 0);
        std::ifstream in(path, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
        std::remove(path.c_str());
        ASSERT_GT(file.size(), 10000u);
    }
};

// The same frame of the input: its decoding time is not stated in the file
// (a seek may guess it otherwise than a read from the start).
bool same(const MkvFrame &a, const MkvFrame &b)
{
    return a.stream == b.stream && a.pts == b.pts && a.size == b.size && a.crc == b.crc && a.key == b.key;
}

int video_stream(MkvOpened &o)
{
    for (unsigned i = 0; i < o.in.s->nb_streams; i++)
        if (o.in.s->streams[i]->codecpar->codec_type == NXMEDIA_TYPE_VIDEO)
            return (int)i;
    return -1;
}

TEST_P(MatroskaSeekKey, VideoStartsAtTheKeyFrameAtOrBeforeThePoint)
{
    MkvOpened plain_in(file, true);
    const int video = video_stream(plain_in);
    ASSERT_GE(video, 0);
    const std::vector<MkvFrame> plain = plain_in.frames();
    int keys = 0, pictures = 0;
    for (const MkvFrame &f : plain) {
        if (f.stream != video)
            continue;
        pictures++;
        keys += f.key;
        // A VP8 picture is a key frame where its frame tag says so.
        if (GetParam().vp8) {
            EXPECT_EQ(f.key, !(f.first & 1)) << "picture at " << f.pts;
        }
    }
    // A key frame each second or two.
    ASSERT_GE(keys, 4);
    ASSERT_LT(keys * 10, pictures);

    for (const double point : {0.5, 1.2, 2.5, 3.7, 5.4, 5.9}) {
        SCOPED_TRACE("seek to " + std::to_string(point));
        const int64_t at = (int64_t)(point * 1000); // the streams count milliseconds
        const MkvFrame *key = nullptr;
        for (const MkvFrame &f : plain)
            if (f.stream == video && f.key && f.pts <= at && (!key || f.pts > key->pts))
                key = &f;
        ASSERT_NE(key, nullptr);

        MkvOpened disk(file, true), pipe(file, false);
        ASSERT_EQ(disk.seek(point), 0);
        ASSERT_EQ(pipe.seek(point), 0);
        // The check reads the one Cluster the seek lands in, not the file.
        EXPECT_EQ(disk.in.ctx()->nb_key_checked, 1);
        const std::vector<MkvFrame> got = disk.frames();
        std::vector<int> firsts(disk.in.s->nb_streams, -1);
        for (size_t i = 0; i < got.size(); i++) {
            // Every frame as the plain read gives it, its key flag too.
            EXPECT_TRUE(std::any_of(plain.begin(), plain.end(), [&](const MkvFrame &f) { return same(f, got[i]); }))
                << "stream " << got[i].stream << " at " << got[i].pts << " key " << got[i].key;
            if (firsts[got[i].stream] < 0)
                firsts[got[i].stream] = (int)i;
        }
        for (unsigned s = 0; s < disk.in.s->nb_streams; s++) {
            ASSERT_GE(firsts[s], 0) << "stream " << s << " lost";
            const MkvFrame &first = got[firsts[s]];
            if ((int)s == video) {
                EXPECT_TRUE(same(first, *key)) << "video starts at " << first.pts << ", its key frame at " << key->pts;
            } else {
                EXPECT_LE(first.pts, at) << "stream " << s;
            }
        }
        EXPECT_TRUE(pipe.frames() == got);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, MatroskaSeekKey, ::testing::ValuesIn(shapes()),
                         [](const ::testing::TestParamInfo<Shape> &info) { return std::string(info.param.name); });

} // namespace
