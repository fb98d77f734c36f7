// What a read holds of many tiny samples: an MP4 of a million one-byte
// H.264 samples (1-3 MB of file) copied by korvid, its peak memory read
// from the child's resource usage. Every queue bounded by bytes counts a
// packet as what it holds (its entry, its payload and its pool buffer past
// it), so such a file costs what its index and those bounds allow, not its
// packets' count times a buffer each: the probe of samples it cannot decode stops at -probesize
// of held memory, and a seek whose key frame lies far back holds at most
// its bound before it sends what it held. Each beside its twin: the same
// bytes in a thousand ordinary samples, and the plain copy of the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/krtools/korvid_damage_run.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"
#include "tests/support/tiny_samples_mp4.h"

namespace {

// The address sanitizer keeps freed blocks and adds to each: its peaks are
// larger by a factor.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kScale = 4;
#else
constexpr long kScale = 1;
#endif

// A copy of a few MB, its index included, within this; before, a million
// one-byte packets held by the probe took 1.7 GB.
constexpr long kCopyPeakKib = kScale * (256L << 10);
// What the seek may hold beside the plain copy: its 64 MiB bound, and the
// buffers its pool keeps once they are sent.
constexpr long kSeekHoldKib = kScale * (128L << 10);

struct TinyFile {
    const char *name;
    uint32_t count;
    uint32_t size;
    uint32_t timescale;
    bool idr_first;
};

class TinySamplesHold : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = ::testing::TempDir() + "korvid_tiny_hold_" + std::to_string(getpid()) + "/";
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string make(const TinyFile &f)
    {
        const std::string path = dir_ + f.name + ".mp4";
        const std::vector<uint8_t> b = tiny_samples_mp4(f.count, f.size, f.timescale, f.idr_first);
        EXPECT_FALSE(b.empty());
        write_file_bytes(path, b);
        return path;
    }

    // The exit status of a copy of `input` from disk, its log in *log and
    // its peak memory in *peak_kib.
    int copy(const std::string &input, const std::string &args, std::string *log, long *peak_kib)
    {
        int status = 0;
        const std::string in = "'" + input + "' </dev/null";
        *log = run_command_peak("timeout 120 " + std::string(KORVID_EXE) +
                                    " -nostdin -hide_banner -v error -y " + args + " -i " + in +
                                    " -map 0 -c copy -f mp4 '" + dir_ +
                                    "out.mp4' 2>&1; echo \"exit $?\"",
                                &status, peak_kib);
        return take_exit_line(log);
    }

    std::string dir_;
};

// A million samples it cannot decode: the probe reads on to -probesize.
// From disk: a pipe refuses a table of a million samples in 1 MB as
// hostile before any packet is read.
constexpr TinyFile kProbeFiles[] = {
    {"one_byte", 1000000, 1, 1000000, false},
    {"ordinary", 1000, 1000, 1000, false},
};

TEST_F(TinySamplesHold, ProbeCountsWhatEachPacketHolds)
{
    for (const TinyFile &f : kProbeFiles) {
        const std::string path = make(f);
        SCOPED_TRACE(f.name);
        std::string log;
        long peak = 0;
        EXPECT_EQ(copy(path, "", &log, &peak), 0) << log;
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, kCopyPeakKib) << log;
    }
}

// A key frame at 0, then a million one-byte samples over 1 s: a seek to
// 0.8 s with a short probe holds what lies before the point.
constexpr TinyFile kSeekFiles[] = {
    {"seek_one_byte", 1000000, 1, 1000000, true},
    {"seek_ordinary", 1000, 1000, 1000, true},
};

TEST_F(TinySamplesHold, SeekHoldCountsWhatEachPacketHolds)
{
    for (const TinyFile &f : kSeekFiles) {
        SCOPED_TRACE(f.name);
        const std::string path = make(f);
        std::string log;
        long plain = 0, seek = 0;
        ASSERT_EQ(copy(path, "-probesize 32", &log, &plain), 0) << log;
        const uint64_t plain_size = std::filesystem::file_size(dir_ + "out.mp4");
        ASSERT_EQ(copy(path, "-probesize 32 -ss 0.8", &log, &seek), 0) << log;
        // The key frame is the only one: the copy starts there, whole.
        EXPECT_EQ(std::filesystem::file_size(dir_ + "out.mp4"), plain_size);
        EXPECT_GT(plain, 0);
        EXPECT_LT(plain, kCopyPeakKib);
        EXPECT_LT(seek, plain + kSeekHoldKib) << "plain copy " << plain << " KiB";
    }
}

} // namespace
