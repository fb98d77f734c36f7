// Moving written output on to make room ahead of it: the bytes land where
// they belong whether the kernel or the buffered reader-writer moves them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "libnxformat/internal.h"
#include "libnxformat/mux.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/nxio.h"
#include "libnxutil/mem.h"

namespace {

std::vector<uint8_t> read_file(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST(MuxShift, WrittenBytesMoveOnByTheShift)
{
    char tmpl[] = "/tmp/nxformat_shift_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Case {
        const char *name;
        size_t size;  // bytes written
        int64_t start;
        int shift;
    };
    // Small shifts go through the buffered path, large ones through the
    // kernel; data a whole number of shifts long, one byte over, shorter
    // than one shift, and nothing to move.
    const Case cases[] = {
        {"small shift", 100000, 40, 3000},
        {"large shift, uneven", 1000001, 1000, 200000},
        {"large shift, whole steps", 800000 + 123, 123, 100000},
        {"data shorter than the shift", 70000, 5000, 90000},
        {"nothing after start", 4096, 4096, 100000},
        {"from the first byte", 500000, 0, 65536},
    };
    std::mt19937 gen(7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data(c.size);
        for (auto &b : data)
            b = static_cast<uint8_t>(gen());
        const std::string path = dir + "/out.bin";
        NXFormatContext *s = nxformat_alloc_context();
        ASSERT_NE(s, nullptr);
        s->url = nx_strdup(path.c_str());
        ASSERT_EQ(s->io_open(s, &s->pb, path.c_str(), NXIO_FLAG_WRITE, nullptr), 0);
        nxio_write(s->pb, data.data(), static_cast<int>(data.size()));
        const auto start = static_cast<size_t>(c.start);
        // With nothing to move the file keeps its length: the gap is filled
        // by whatever the caller writes there next.
        const size_t length = start < c.size ? c.size + static_cast<size_t>(c.shift) : c.size;
        EXPECT_EQ(kr_format_shift_data(s, c.start, c.shift), 0);
        EXPECT_EQ(nxio_tell(s->pb), static_cast<int64_t>(c.size) + c.shift);
        // The output's size as the context tells it (progress and the
        // final report use it).
        nxio_flush(s->pb);
        EXPECT_EQ(nxio_size(s->pb), static_cast<int64_t>(length));
        EXPECT_EQ(kr_format_io_close(s, &s->pb), 0);
        nx_format_free_context(s);

        const std::vector<uint8_t> got = read_file(path);
        ASSERT_EQ(got.size(), length);
        // Ahead of start nothing changed; after the gap the data follows.
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + start, got.begin()));
        EXPECT_TRUE(std::equal(data.begin() + start, data.end(),
                               got.begin() + start + static_cast<size_t>(c.shift)));
    }
    std::filesystem::remove_all(dir);
}

} // namespace
