// The plain cause when the program cannot tell a file's format: an input
// whose bytes no reader of the build takes is "not a file this build
// reads" whatever its name says, while a real file cut short is still
// truncated; an output name with no known extension lists the formats the
// build writes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/krtools/korvid_damage_run.h"
#include "tests/support/bytes.h"
#include "tests/support/log_capture.h"

namespace {

struct InputCase {
    // Becomes the suffix of the generated test's name, so GoogleTest needs it to be unique within
    // the table and free of spaces and punctuation.
    const char *name;
    const char *file;
    size_t keep; // bytes of h264-aac-fragmented.mp4 (its ftyp cut), when not text
    const char *cause;
};

constexpr const char *kText = "Shopping list\nmilk\neggs\nbread\n";

// A keep of 0 selects the text body, so the four text rows differ in file name alone. The rows
// with 20 write the first 20 bytes of a real MP4, once under a name that gives no hint of the
// format.
const InputCase kInputs[] = {
    {"TextAsMp4", "notes.mp4", 0, "is not a file this build reads"},
    {"TextAsMov", "notes.mov", 0, "is not a file this build reads"},
    {"TextAsMkv", "notes.mkv", 0, "is not a file this build reads"},
    {"TextAsTxt", "notes.txt", 0, "is not a file this build reads"},
    {"CutMp4", "cut.mp4", 20, "is truncated (it ends before its headers were all read)"},
    {"CutMp4NoExtension", "cut", 20, "is truncated (it ends before its headers were all read)"},
};

class InputFormatCause : public DamagedFixture<InputCase> {};

TEST_P(InputFormatCause, LastLineSaysThePlainCause)
{
    const InputCase &c = GetParam();
    const std::string path = dir + c.file;
    {
        // The stream lives in its own block so that it is flushed and closed before korvid opens
        // the path.
        std::ofstream f(path, std::ios::binary);
        if (c.keep) {
            const std::vector<uint8_t> whole = read_file_bytes(test_data_path("h264-aac-fragmented.mp4"));
            // Makes sure the copy really loses bytes, and keeps the write below from reading past
            // the end of the vector.
            ASSERT_GT(whole.size(), c.keep);
            f.write(reinterpret_cast<const char *>(whole.data()), c.keep);
        } else {
            f << kText;
        }
    }
    int code = -1;
    const std::string log = korvid("-i '" + path + "' '" + dir + "out.mp4'", &code);
    EXPECT_NE(code, 0) << log;
    const std::string last = last_line(log);
    EXPECT_NE(last.find(path + " " + c.cause), std::string::npos) << log;
    // The text rows must also be told which containers can be read; the cut files are not held to
    // that hint.
    if (!c.keep) {
        EXPECT_NE(last.find("(it reads only MP4/MOV and Matroska/WebM)"), std::string::npos)
            << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, InputFormatCause, ::testing::ValuesIn(kInputs),
                         [](const auto &info) { return std::string(info.param.name); });

struct OutputCase {
    const char *name;
    const char *file;
    const char *line; // after the output's path, when it starts with one
    const char *cause;
};

// A leading space in line or cause is a marker as well as text: the test puts the output's path in
// front of it. The last two rows start with a word and are compared as they stand.
const OutputCase kOutputs[] = {
    {"NoExtension", "out",
     " has no extension to choose a format by; this build writes: image2, mov, mp4, webm "
     "(choose one with its extension or -f).\n",
     " has no extension to choose a format by"},
    {"EmptyExtension", "out.",
     " has no extension to choose a format by; this build writes: image2, mov, mp4, webm "
     "(choose one with its extension or -f).\n",
     " has no extension to choose a format by"},
    {"UnknownExtension", "out.unknownext",
     "No format of this build has the extension .unknownext; it writes: image2, mov, mp4, "
     "webm (choose one with its extension or -f).\n",
     "no format of this build has the extension .unknownext"},
    {"ReadOnlyExtension", "out.mkv",
     "This build reads .mkv files but does not write them; it writes: image2, mov, mp4, webm "
     "(choose one with its extension or -f).\n",
     "this build does not write .mkv files"},
};

class OutputFormatCause : public DamagedFixture<OutputCase> {};

TEST_P(OutputFormatCause, ListsTheFormatsTheBuildWrites)
{
    const OutputCase &c = GetParam();
    const std::string out = dir + c.file;
    int code = -1;
    // The input is the whole sample file and the streams are copied, so the rows differ in nothing
    // but the output name.
    const std::string log =
        korvid("-i '" + test_data_path("h264-aac-fragmented.mp4") + "' -c copy '" + out + "'",
               &code);
    EXPECT_NE(code, 0) << log;
    // For NoExtension this gives the path ending in "out" followed by " has no extension to choose
    // a format by; ...".
    const std::string line = c.line[0] == ' ' ? out + c.line : c.line;
    // The expected text includes its newline, so the message must end there, and it must be logged
    // exactly once.
    EXPECT_EQ(count_of(log, line), 1u) << log;
    const std::string cause = c.cause[0] == ' ' ? out + c.cause : c.cause;
    // Compared whole, unlike the input test's search, so nothing may precede or follow the cause
    // in the last line.
    EXPECT_EQ(last_line(log), "Error opening output files: Invalid argument: " + cause) << log;
}

INSTANTIATE_TEST_SUITE_P(Names, OutputFormatCause, ::testing::ValuesIn(kOutputs),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
