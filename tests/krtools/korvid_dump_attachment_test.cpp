// -dump_attachment on Matroska songs made at run time by mkvmerge: an
// attachment whose bytes are a JPEG is read as the cover and is still one
// of the file's attachments, written byte for byte (as mkvextract gives
// it) whatever its MIME type, counted by "t" in the file's order beside
// attachments that are no picture, from disk as through a pipe or a FIFO.
// A specifier that matches nothing says so in a line that names it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/krtools/korvid_read_via.h"
#include "tests/support/param_name.h"

namespace {

struct DumpRow {
    const char *name;
    const char *attach; // mkvmerge's options before the song
    Via via;
    const char *spec;     // after -dump_attachment
    const char *want;     // the file whose bytes are written (null: none)
    const char *line;     // a line the run prints (null: none but the note of the bytes written)
    const char *dump_as = "att.out";
};

void PrintTo(const DumpRow &r, std::ostream *os)
{
    *os << r.name;
}

const char *const kOctet = "--attachment-mime-type application/octet-stream --attach-file cover.jpg";
const char *const kJpg = "--attachment-mime-type image/jpg --attach-file cover.jpg";
const char *const kJpeg = "--attachment-mime-type image/jpeg --attach-file cover.jpg";
const char *const kNotes = "--attachment-mime-type application/octet-stream --attach-file notes.bin";
// An attachment that is no picture, then the cover.
const char *const kNotesThenCover = "--attachment-mime-type application/octet-stream --attach-file notes.bin "
                                    "--attachment-mime-type image/jpg --attach-file cover.jpg";

const DumpRow kRows[] = {
    {"OctetStreamCover", kOctet, Via::Disk, ":t:0", "cover.jpg", nullptr},
    {"ImageJpgCover", kJpg, Via::Disk, ":t:0", "cover.jpg", nullptr},
    // The twin whose MIME type names the JPEG.
    {"ImageJpegCover", kJpeg, Via::Disk, ":t:0", "cover.jpg", nullptr},
    {"OctetStreamCoverThroughPipe", kOctet, Via::Pipe, ":t:0", "cover.jpg", nullptr},
    {"ImageJpgCoverThroughFifo", kJpg, Via::Fifo, ":t:0", "cover.jpg", nullptr},
    // An attachment that is no picture, as ever.
    {"NotesAttachment", kNotes, Via::Disk, ":t:0", "notes.bin", nullptr},
    {"CoverAfterNotesByIndex", kNotesThenCover, Via::Disk, ":t:1", "cover.jpg", nullptr},
    {"NotesBeforeCoverByIndex", kNotesThenCover, Via::Pipe, ":t:0", "notes.bin", nullptr},
    // Under the name the file gives it.
    {"CoverUnderItsName", kOctet, Via::Disk, ":t:0", "cover.jpg", nullptr, ""},
    {"CoverByFileName", kNotesThenCover, Via::Disk, ":m:filename:cover.jpg", "cover.jpg", nullptr},
    // Nothing matched: said, nothing written, the copy made.
    {"IndexPastTheAttachments", kOctet, Via::Disk, ":t:1", nullptr,
     "-dump_attachment:t:1 matches no attachment of this input: 'att.out' is not written.\n"},
    {"NoSubtitle", kOctet, Via::Pipe, ":s", nullptr,
     "-dump_attachment:s matches no stream of this input: 'att.out' is not written.\n"},
};

std::vector<char> bytes_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

using DumpAttachment = DamagedFixture<DumpRow>;

TEST_P(DumpAttachment, WritesEveryAttachment)
{
    const DumpRow &r = GetParam();
    SKIP_WITHOUT_TOOLS("gst-launch-1.0 mkvmerge mkvextract");
    ASSERT_EQ(run_recipe(dir, std::string("cd \"$D\" && mkdir made && cd made && "
                                          "gst-launch-1.0 -q videotestsrc pattern=snow num-buffers=1 ! "
                                          "video/x-raw,width=160,height=120 ! jpegenc ! filesink location=cover.jpg && "
                                          "gst-launch-1.0 -q audiotestsrc num-buffers=40 ! "
                                          "audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! filesink location=song.mp3 && "
                                          "head -c 3000 /dev/urandom > notes.bin && "
                                          "mkvmerge -q -o ../in.mka ") +
                                  r.attach + " song.mp3"),
              "");
    // The bytes as the independent reader extracts them.
    if (r.want) {
        ASSERT_EQ(run_recipe(dir, "cd \"$D\" && mkvextract -q in.mka attachments 1:x1 2:x2 2>/dev/null; "
                                  "[ -s x1 ] && cmp -s x1 made/" + std::string(r.want) +
                                      " || cmp -s x2 made/" + r.want),
                  "");
    }
    // The dump is written where the run starts; under the file's name
    // where none is given.
    const std::string out = *r.dump_as ? r.dump_as : r.want;
    const std::string in = dir + "in.mka", fifo = dir + "in.fifo";
    const std::string exe = "cd " + single_quoted(dir) + " && timeout 60 " + std::string(KORVID_EXE) +
                            " -nostdin -hide_banner -nostats -v warning -y -dump_attachment" + r.spec + " " +
                            single_quoted(r.dump_as) + " -i ";
    const std::string copy = " -t 1 -vn -c copy o.mp4";
    std::string cmd;
    switch (r.via) {
    case Via::Disk: cmd = exe + single_quoted(in) + copy + "; echo \"exit $?\""; break;
    case Via::Pipe: cmd = "cat " + single_quoted(in) + " | (" + exe + "- " + copy + "); echo \"exit ${PIPESTATUS[1]}\""; break;
    case Via::Fifo:
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        cmd = "cat " + single_quoted(in) + " > " + single_quoted(fifo) + " & c=$!; (" + exe + single_quoted(fifo) +
              copy + "); r=$?; kill $c 2>/dev/null; wait $c 2>/dev/null; echo \"exit $r\"";
        break;
    }
    int status = 0;
    std::string log = run_command("bash -c " + single_quoted("{ " + cmd + "; } 2>&1 </dev/null"), &status);
    const int code = take_exit_line(&log);
    EXPECT_EQ(code, 0) << log;
    EXPECT_FALSE(bytes_of(dir + "o.mp4").empty()) << log;
    if (r.want) {
        const std::vector<char> want = bytes_of(dir + "made/" + r.want);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(bytes_of(dir + out), want) << log;
    } else {
        EXPECT_FALSE(std::ifstream(dir + out).good()) << log;
    }
    // At -v warning: no line, or the one that names the specifier.
    std::vector<std::string> lines = log_lines(log);
    if (r.line) {
        EXPECT_EQ(count_of(log, r.line), 1u) << log;
        EXPECT_EQ(lines.size(), 1u) << log;
    } else {
        EXPECT_TRUE(lines.empty()) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DumpAttachment, ::testing::ValuesIn(kRows), nxtest::NameFrom<&DumpRow::name>());

} // namespace
