// What Tags after the Clusters cost a copy: a Matroska file of one PCM
// track whose SeekHead lists Tags of many keys behind 2,000 Clusters,
// copied from disk (the SeekHead followed at open) and through a pipe (the
// Tags read where they are met, then carried as late metadata). The
// processor time of the child grows with the keys, not with their square:
// four times the keys cost well under sixteen times the time (before, 80,000
// keys took 45 s against 3 s for 20,000). Beside it the twin of the same
// Clusters with a few keys, and every run copies every block.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "libnxformat/matroska.h"
#include "tests/krtools/korvid_damage_run.h"
#include "tests/libnxformat/ebml_builder.h"
#include "tests/support/bytes.h"
#include "tests/support/command.h"

namespace {

using namespace ebml;

constexpr int kClusters = 2000;

Bytes late_tags_file(int keys)
{
    Bytes simple;
    char name[32], value[32];
    for (int k = 0; k < keys; k++) {
        snprintf(name, sizeof(name), "KEY%05d", k);
        snprintf(value, sizeof(value), "value %d", k);
        const Bytes one = el(MATROSKA_ID_SIMPLETAG,
                             cat({str_el(MATROSKA_ID_TAGNAME, name), str_el(MATROSKA_ID_TAGSTRING, value)}));
        simple.insert(simple.end(), one.begin(), one.end());
    }
    const Bytes targets = el(MATROSKA_ID_TAGTARGETS, uint_el(MATROSKA_ID_TAGTARGETS_TYPEVALUE, 50));
    const Bytes tags = el(MATROSKA_ID_TAGS, el(MATROSKA_ID_TAG, cat({targets, simple})));
    const Bytes head =
        cat({info(), el(MATROSKA_ID_TRACKS, track(1, MATROSKA_TRACK_TYPE_AUDIO, "A_PCM/INT/LIT",
                                                  audio(48000, 1, uint_el(MATROSKA_ID_AUDIOBITDEPTH, 8))))});
    Bytes body;
    for (int c = 0; c < kClusters; c++) {
        const Bytes one = cluster((uint64_t)c * 20, simple_block(1, 0, 0x80, {(uint8_t)(c & 0x7F)}));
        body.insert(body.end(), one.begin(), one.end());
    }
    const size_t seekhead = el(MATROSKA_ID_SEEKHEAD, seek_entry(MATROSKA_ID_TAGS, 0)).size();
    return file(cat({el(MATROSKA_ID_SEEKHEAD, seek_entry(MATROSKA_ID_TAGS, seekhead + head.size() + body.size())),
                     head, body, tags}));
}

class MkvLateTagsCost : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = ::testing::TempDir() + "korvid_late_tags_" + std::to_string(getpid()) + "/";
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The processor time of a copy of a file of `keys` keys to MOV; the
    // copy's blocks checked by the output's size against the twin's.
    double copy_cpu(int keys, bool piped, uintmax_t *out_size)
    {
        const std::string path = dir_ + std::to_string(keys) + ".mkv";
        if (!std::filesystem::exists(path))
            write_file_bytes(path, late_tags_file(keys));
        const std::string out = dir_ + "out.mov";
        const std::string in = piped ? "pipe:0 <'" + path + "'" : "'" + path + "' </dev/null";
        int status = 0;
        long peak = 0;
        double cpu = -1;
        std::string log = run_command_peak("timeout 300 " + std::string(KORVID_EXE) +
                                               " -nostdin -hide_banner -v error -y -i " + in +
                                               " -map 0 -c copy -f mov '" + out + "' 2>&1; echo \"exit $?\"",
                                           &status, &peak, &cpu);
        EXPECT_EQ(take_exit_line(&log), 0) << log;
        *out_size = std::filesystem::exists(out) ? std::filesystem::file_size(out) : 0;
        return cpu;
    }

    std::string dir_;
};

TEST_F(MkvLateTagsCost, KeysCostLinearTime)
{
    for (const bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "through a pipe" : "from disk");
        uintmax_t twin_size = 0, small_size = 0, large_size = 0;
        copy_cpu(10, piped, &twin_size);
        // The smaller run's time has a floor, so that a start-up cost of
        // a few milliseconds against a fast machine does not decide.
        const double small = std::max(copy_cpu(20000, piped, &small_size), 0.05);
        const double large = copy_cpu(80000, piped, &large_size);
        EXPECT_GT(twin_size, (uintmax_t)kClusters);
        EXPECT_GE(small_size, twin_size);
        EXPECT_GE(large_size, twin_size);
        EXPECT_LT(large, 8 * small) << "20,000 keys " << small << " s, 80,000 keys " << large << " s";
    }
}

} // namespace
