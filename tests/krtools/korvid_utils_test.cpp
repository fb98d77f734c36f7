/*
 * Checks stepping through the streams of several files, where null starts the walk and a null
 * result ends it. The fixture owns the files and streams and points the global input list at them,
 * so a test calls inputs() before walking.
 */
#include <gtest/gtest.h>

#include "krtools/korvid.h"

namespace {

// Installs files with the given stream counts as the process-wide inputs
// and outputs for the life of the fixture.
struct Files : ::testing::Test {
    std::vector<InputFile> in;
    std::vector<std::vector<InputStream>> in_streams;
    std::vector<std::vector<InputStream *>> in_ptrs;
    std::vector<InputFile *> in_files;

    // Call once per test, as in_ptrs and in_files are appended to, not cleared.
    void inputs(std::vector<int> counts)
    {
        // Sized before any address is taken, since growing later could move elements already
        // pointed to.
        in.resize(counts.size());
        in_streams.resize(counts.size());
        in_ptrs.resize(counts.size());
        for (size_t f = 0; f < counts.size(); f++) {
            in[f] = InputFile{};
            in[f].index = f;
            in_streams[f].resize(counts[f]);
            for (int s = 0; s < counts[f]; s++) {
                in_streams[f][s] = InputStream{};
                in_streams[f][s].file = &in[f];
                in_streams[f][s].index = s;
                in_ptrs[f].push_back(&in_streams[f][s]);
            }
            // Read after the inner loop because push_back may reallocate the array.
            in[f].streams = in_ptrs[f].data();
            in[f].nb_streams = counts[f];
            in_files.push_back(&in[f]);
        }
        input_files = in_files.data();
        nb_input_files = in_files.size();
    }
    ~Files() override
    {
        // The vectors die with the fixture, so the globals must not outlive them.
        input_files = nullptr;
        nb_input_files = 0;
    }
};

TEST_F(Files, InputIteratorSkipsFilesWithoutStreams)
{
    // File 1 has no streams, so the walk goes from {0, 1} straight to {2, 0}.
    inputs({2, 0, 1});
    std::vector<std::pair<int, int>> seen;
    for (InputStream *ist = input_streams_next(nullptr); ist; ist = input_streams_next(ist))
        seen.emplace_back(ist->file->index, ist->index);
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {2, 0}}));
}

TEST_F(Files, IteratorsOverNoFilesEndAtOnce)
{
    EXPECT_EQ(input_streams_next(nullptr), nullptr);
    EXPECT_EQ(output_streams_next(nullptr), nullptr);
}

}  // namespace
