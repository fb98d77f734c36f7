// Track languages copied into MOV and MP4. Matroska files name languages in
// the bibliographic ISO 639-2 form (mkvmerge and mkvpropedit write "fre",
// "ger", "chi"), a user may give the terminology form ("fra", "deu",
// "zho"); QuickTime's own language codes list some languages under one
// form and some under the other. Whichever form the track says:
//   - MOV: the media header holds the Macintosh code of the language, and
//     mediainfo reads the language;
//   - MP4: the media header holds the three letters as the track says them;
//   - the copy exits 0 without a line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/krtools/korvid_read_via.h"
#include "tests/support/bytes.h"

namespace {

// The language field of every media header of the file, in file order.
std::vector<int> mdhd_languages(const std::string &path)
{
    const std::vector<uint8_t> b = read_file_bytes(path);
    std::vector<int> out;
    for (size_t i = 4; i + 40 <= b.size(); i++) {
        if (memcmp(&b[i], "mdhd", 4))
            continue;
        const size_t at = i + (b[i + 4] == 1 ? 36 : 24);
        out.push_back(b[at] << 8 | b[at + 1]);
    }
    return out;
}

int packed(const char *code)
{
    return (code[0] - 0x60) << 10 | (code[1] - 0x60) << 5 | (code[2] - 0x60);
}

struct Row {
    const char *name;
    const char *tools;
    // Writes $IN with both tracks in the language; $L is the code.
    const char *recipe;
    const char *given;    // $L
    const char *code;     // as the track then says it
    int mac;              // QuickTime's code for it
    const char *mediainfo; // what mediainfo reads of the MOV
    const char *ext = "mkv";
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.name;
}

#define MKVMERGE "mkvmerge -q -o $IN --language 0:$L --language 1:$L $DATA/h264-main-aac.mp4; [ $? -le 1 ]"
#define PROPEDIT                                                                                                      \
    "mkvmerge -q -o $IN $DATA/h264-main-aac.mp4; [ $? -le 1 ] && mkvpropedit -q $IN --edit track:1 "    \
    "--set language=$L --edit track:2 --set language=$L"
// The terminology form, which no Matroska writer here keeps, given on
// korvid's command line to an MP4, which keeps it as given.
#define METADATA                                                                                                      \
    "$K -nostdin -v error -y -i $DATA/h264-main-aac.mp4 -map 0 -c copy -metadata:s language=$L -f mp4 $IN"

const Row kRows[] = {
    {"MkvmergeFre", "mkvmerge", MKVMERGE, "fre", "fre", 1, "fr"},
    {"MkvmergeGer", "mkvmerge", MKVMERGE, "ger", "ger", 2, "de"},
    {"MkvmergeEng", "mkvmerge", MKVMERGE, "eng", "eng", 0, "en"},
    {"MkvmergeChi", "mkvmerge", MKVMERGE, "chi", "chi", 19, "zh"},
    {"MkvmergeCze", "mkvmerge", MKVMERGE, "cze", "cze", 38, "cs"},
    // mkvpropedit stores the bibliographic form of what it is given.
    {"MkvpropeditFra", "mkvmerge mkvpropedit", PROPEDIT, "fra", "fre", 1, "fr"},
    {"MetadataFra", "", METADATA, "fra", "fra", 1, "fr", "mp4"},
    {"MetadataDeu", "", METADATA, "deu", "deu", 2, "de", "mp4"},
    {"MetadataZho", "", METADATA, "zho", "zho", 19, "zh", "mp4"},
};

class KorvidMovLanguage : public DamagedFixture<Row> {};

TEST_P(KorvidMovLanguage, BothFormsReachTheMediaHeader)
{
    const Row &r = GetParam();
    SKIP_WITHOUT_TOOLS(std::string(r.tools) + " mediainfo");
    const std::string in = dir + "in." + r.ext;
    ASSERT_EQ(run_recipe(dir, std::string("L=") + r.given + " IN=" + single_quoted(in) + "; " + r.recipe), "");
    int code = 0;
    const std::string probe = korvid("-i " + single_quoted(in), &code);
    ASSERT_EQ(count_of(probe, std::string("(") + r.code + "): "), 2u) << probe;

    for (const char *format : {"mov", "mp4"}) {
        SCOPED_TRACE(std::string(r.name) + " -> " + format);
        const std::string out = dir + "out." + format;
        const ViaRun got = korvid_via(Via::Disk, dir, in,
                                      std::string("-map 0 -c copy -f ") + format + " " + single_quoted(out));
        expect_quiet(got);
        const int want = std::string(format) == "mov" ? r.mac : packed(r.code);
        EXPECT_EQ(mdhd_languages(out), (std::vector<int>{want, want}));
        for (const char *kind : {"Video", "Audio"}) {
            const std::string read = mediainfo(std::string(kind) + ";%Language%", out);
            EXPECT_EQ(read.substr(0, 2), r.mediainfo) << kind << ": mediainfo reads " << read;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, KorvidMovLanguage, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
