// The built program on an HEVC stream with several slices a picture and
// wavefront entry points, damaged in four pictures (a slice dropped, bits
// flipped in every slice, a slice cut, a slice repeated after the next),
// transcoded to MJPEG: six runs write the same file with one thread, and
// the same again with four frame threads. Areas no slice decoded are not
// left as a reused picture buffer held them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libnxcodec/codec_id.h"
#include "libnxutil/frame.h"
#include "libnxutil/error.h"
#include "tests/libnxcodec/decode_units.h"
#include "tests/libnxcodec/hevc/stream_damage.h"
#include "tests/libnxformat/mov_stream_mux.h"
#include "tests/support/command.h"
#include "tests/support/log_capture.h"

namespace {

using hevcdamage::Bytes;
using hevcdamage::Damage;

std::string q(const std::string &s)
{
    return "'" + s + "'";
}

Bytes file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(KorvidHevcDamage, SameFileEveryRun)
{
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / "kr_hevc_damage";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string in = (dir / "damaged.mov").string();
    {
        const std::vector<Bytes> packets = hevcdamage::damaged_packets(
            "inter-slices4-wpp",
            {{3, Damage::Drop}, {6, Damage::Flip}, {9, Damage::Cut}, {12, Damage::Repeat}});
        StreamSpec spec{NXMEDIA_TYPE_VIDEO, NX_CODEC_ID_HEVC, NXMKTAG('h', 'e', 'v', '1')};
        testdec::decode_units("hevc", {packets.front()}, {}, [&](const NXFrame *f) {
            spec.width = f->width;
            spec.height = f->height;
        });
        ASSERT_GT(spec.width, 0);
        spec.time_base = {1, 25};
        ASSERT_EQ(mux_mov(in, spec, packets, 1), 0);
    }

    Bytes single;
    for (const char *threads : {"1", "4"}) {
        Bytes first;
        for (int run = 0; run < 6; run++) {
            const std::string out = (dir / ("out" + std::to_string(run) + ".mov")).string();
            int status = -1;
            const std::string log =
                run_command(q(KORVID_EXE) + " -hide_banner -nostdin -y -threads " + threads +
                                " -thread_type frame -i " + q(in) +
                                " -an -c:v mjpeg -fflags +bitexact " + q(out) + " 2>&1",
                            &status);
            ASSERT_EQ(status, 0) << log;
            const Bytes got = file_bytes(out);
            ASSERT_FALSE(got.empty());
            if (run == 0)
                first = got;
            else
                EXPECT_TRUE(got == first) << threads << " threads, run " << run;
        }
        // Frame threads decode as one thread does.
        if (single.empty())
            single = first;
        else
            EXPECT_TRUE(first == single) << "4 frame threads differ from one thread";
    }
    std::filesystem::remove_all(dir);
}

} // namespace
