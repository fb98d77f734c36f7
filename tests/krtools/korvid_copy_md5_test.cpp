// Stream copies must not change by a byte when the I/O, the demuxer's packet
// reading or the hand-off between threads is made faster: every MP4, MOV and
// Matroska test file is copied into MP4 (plain, faststart, fragmented) and
// the output's MD5 compared with the one recorded in tests/data/stream-copy.md5.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libnxutil/md5.h"
#include "tests/support/log_capture.h"

namespace {

struct Expected {
    std::string md5, file, mode;
};

std::vector<Expected> expected_list()
{
    std::vector<Expected> out;
    FILE *f = fopen(test_data_path("stream-copy.md5").c_str(), "r");
    if (!f)
        return out;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        char md5[64], file[256], mode[32];
        if (line[0] == '#' || sscanf(line, "%63s %255s %31s", md5, file, mode) != 3)
            continue;
        out.push_back({md5, file, mode});
    }
    fclose(f);
    return out;
}

std::string file_md5(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return "(missing)";
    NXMD5 ctx;
    nx_md5_init(&ctx);
    std::vector<uint8_t> buf(1 << 16);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
        nx_md5_update(&ctx, buf.data(), n);
    fclose(f);
    uint8_t sum[16];
    nx_md5_final(&ctx, sum);
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

const char *movflags_of(const std::string &mode)
{
    if (mode == "faststart")
        return " -movflags faststart";
    if (mode == "frag")
        return " -movflags frag_keyframe+empty_moov";
    return mode == "plain" ? "" : nullptr;
}

TEST(KorvidCopyBytes, EveryTestFileCopiesToTheRecordedBytes)
{
    const std::vector<Expected> list = expected_list();
    ASSERT_GE(list.size(), 30u) << "tests/data/stream-copy.md5 is missing or short";
    char dir[] = "/tmp/korvid_copy_md5_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out.mp4";
    for (const Expected &e : list) {
        SCOPED_TRACE(e.file + " " + e.mode);
        const char *flags = movflags_of(e.mode);
        ASSERT_NE(flags, nullptr) << "unknown mode";
        const std::string cmd = std::string(KORVID_EXE) +
                                " -nostdin -hide_banner -loglevel error -i '" +
                                test_data_path(e.file) + "' -map 0 -c copy" + flags + " -y '" +
                                out + "' </dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(file_md5(out), e.md5);
        unlink(out.c_str());
    }
    rmdir(dir);
}

// A long copy: 500 loops of a test file make about 75,000 samples, so the
// muxer's per-sample records grow past several megabytes and, with hybrid
// fragmentation, are carried from fragment to fragment into the final movie
// box. MD5s of the output as recorded before the copy path was sped up.
TEST(KorvidCopyBytes, LongCopiesKeepTheirBytes)
{
    struct Case {
        const char *flags, *md5;
    };
    const Case cases[] = {
        {"", "2ebbc5893f3c446faf8cd0451026151b"},
        {" -movflags faststart", "fdca184bb1c9a80031c5304a4666fa19"},
        {" -movflags frag_keyframe+empty_moov", "915a5862fd63a796f5936c3197dfb9b7"},
        {" -movflags hybrid_fragmented", "b89bbc8b8d969d8a1d48b082ae944023"},
    };
    char dir[] = "/tmp/korvid_copy_long_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out.mp4";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        const std::string cmd = std::string(KORVID_EXE) +
                                " -nostdin -hide_banner -loglevel error -stream_loop 499 -i '" +
                                test_data_path("h264-main-aac.mp4") + "' -map 0 -c copy" +
                                c.flags + " -y '" + out + "' </dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(file_md5(out), c.md5);
        unlink(out.c_str());
    }
    rmdir(dir);
}

} // namespace
