/*
 * Tests the help texts and listings that the command-line options print. Each test passes a
 * callable to stdout_of, which returns everything printed while it ran, and then looks for
 * fragments of that text or compares all of it. Table-driven tests pair a topic or list function
 * with a fragment it must print, so unrelated rows can change without breaking them. The last test
 * skips the printing and checks the order of the sorted codec array directly.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <cstring>
#include <string>

#include "krtools/opt_common.h"
#include "libnxutil/error.h"
#include "libnxcodec/codec_desc.h"
#include "libnxutil/log.h"
#include "libnxutil/mem.h"

namespace {

// Runs fn with standard output captured; the help sink that some topics
// install is taken down again afterwards.
std::string stdout_of(const std::function<void()> &fn)
{
    // Capturing starts before fn runs, and the callback is reset only after the text has been
    // collected, so log lines sent to standard output are part of the result.
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    nx_log_set_callback(nx_log_default_callback);
    return out;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A small table for the row layout: "map" is per stream and shows [:<stream_spec>], "metadata"
// takes a plain specifier and shows [:<spec>], and "y" is not per file, so that filter has
// something to leave out. The targets can be null because the options are only printed, never
// applied.
const CmdOption help_options[] = {
    {.name = "map", .type = OPT_TYPE_FUNC,
     .flags = CMDOPT_FUNC_ARG | CMDOPT_PER_FILE | CMDOPT_OUTPUT | CMDOPT_PER_STREAM,
     .u = {.func_arg = nullptr}, .help = "set input stream mapping", .argname = "spec",
     .u1 = {.name_canon = nullptr}},
    {.name = "metadata", .type = OPT_TYPE_STRING,
     .flags = CMDOPT_PER_FILE | CMDOPT_OUTPUT | CMDOPT_SPEC | CMDOPT_OFFSET,
     .u = {.off = 0}, .help = "add metadata", .argname = "key=value",
     .u1 = {.name_canon = nullptr}},
    {.name = "y", .type = OPT_TYPE_BOOL, .flags = 0, .u = {.dst_ptr = nullptr},
     .help = "overwrite output files", .argname = nullptr, .u1 = {.name_canon = nullptr}},
    {},
};

TEST(HelpList, RowsAndEmptySections)
{
    std::string out = stdout_of([] {
        print_option_help_list(help_options, "Per-file:", CMDOPT_PER_FILE, 0);
        // No option in the table has this flag, so the heading is left out and only the closing
        // blank line is printed. That is the second empty line in the expected text.
        print_option_help_list(help_options, "Nothing:", CMDOPT_DATA, 0);
    });
    EXPECT_EQ("Per-file:\n"
              "-map[:<stream_spec>] <spec>  set input stream mapping\n"
              "-metadata[:<spec>] <key=value>  add metadata\n"
              "\n"
              "\n",
              out);
}

TEST(Help, BasicLongAndUnknownTopics)
{
    std::string basic = stdout_of([] { option_help(nullptr, "h", nullptr); });
    EXPECT_TRUE(has(basic, "usage: korvid [options] [[infile options] -i infile]... "
                           "{[outfile options] outfile}...\n"));
    EXPECT_TRUE(has(basic, "Getting help:\n    -h      -- print basic options\n"));
    EXPECT_TRUE(has(basic, "Print help / information / capabilities:\n"));
    // Descriptions start after 20 characters: "-y" takes 2 and 18 spaces follow, and "-report"
    // below takes 7 and gets 13.
    EXPECT_TRUE(has(basic, "\n-y" + std::string(18, ' ') + "overwrite output files\n"));
    EXPECT_FALSE(has(basic, "Advanced global options:"));

    std::string longer = stdout_of([] { option_help(nullptr, "h", "long"); });
    EXPECT_TRUE(has(longer, "Advanced global options:\n"));
    EXPECT_TRUE(has(longer, "\n-report" + std::string(13, ' ') + "generate a report\n"));

    std::string unknown = stdout_of([] { option_help(nullptr, "h", "nonsense"); });
    // The message has to come first on standard output, with no option list after it.
    EXPECT_EQ(0u, unknown.find("Unknown help option 'nonsense'.\n")) << unknown;
    EXPECT_FALSE(has(unknown, "Advanced global options:"));
}

TEST(Help, ComponentTopics)
{
    // The text before the equals sign picks the kind of component and the rest names one. An empty
    // name ("decoder=") and a missing equals sign ("protocol") both count as no name. A topic can
    // appear twice to check separate parts of its output.
    struct Case {
        const char *topic;
        const char *part;
    } cases[] = {
        {"decoder=", "No codec name specified.\n"},
        {"encoder=nothing_like_it", "Codec 'nothing_like_it' is not recognized by Korvid.\n"},
        {"demuxer=nope", "Unknown format 'nope'.\n"},
        {"muxer=nope", "Unknown format 'nope'.\n"},
        {"protocol", "No protocol name specified.\n"},
        {"protocol=gopher", "Unknown protocol 'gopher'.\n"},
        {"filter", "No filter name specified.\n"},
        {"filter=nope", "Unknown filter 'nope'.\n"},
        {"bsf", "No bitstream filter name specified.\n"},
        {"bsf=nope", "Unknown bit stream filter 'nope'.\n"},
        {"filter=buffer", "    Inputs:\n        none (source filter)\n    Outputs:\n"},
        {"filter=null", "Filter null\n  Pass the source unchanged to the output.\n"},
        // The frame synchroniser's options are listed with overlay's.
        {"filter=overlay", "\nframesync NXOptions:\n   eof_action "},
        {"filter=overlay", "   ts_sync_mode      <int>        ..FV....... How strictly to sync streams based on secondary input timestamps (from 0 to 1) (default default)\n"},
        {"bsf=aac_adtstoasc", "Bit stream filter aac_adtstoasc\n    Supported codecs: aac\n"},
        {"demuxer=mov", "Demuxer mov,mp4,m4a,3gp,3g2,mj2 ["},
    };
    for (const Case &c : cases) {
        // Help returns 0 even for an unknown name; the message is the only sign of it.
        std::string out = stdout_of([&] { EXPECT_EQ(0, option_help(nullptr, "h", c.topic)); });
        EXPECT_TRUE(has(out, c.part)) << c.topic << "\n" << out;
    }
}

TEST(Listings, Headers)
{
    // The pixel format rows show how the columns relate: yuv420p has three 8-bit components but 12
    // bits per pixel, since its two chroma planes are stored at quarter size (8 + 2 + 2), while
    // rgb4 packs 1, 2 and 1 bits into 4.
    struct Case {
        int (*list)(void *, const char *, const char *);
        const char *part;
    } cases[] = {
        {list_devices, "Devices:\n D. = Demuxing supported\n .E = Muxing supported\n ---\n"},
        {list_formats_all,
         "Formats:\n D.. = Demuxing supported\n .E. = Muxing supported\n ..d = Is a device\n ---\n"},
        {list_protocols, "Supported file protocols:\nInput:\n  file\n  pipe\nOutput:\n  file\n"},
        {list_bsfs, "Bitstream filters:\naac_adtstoasc\n"},
        {list_filters, "\n .. null              V->V       Pass the source unchanged to the output.\n"},
        {list_filters, " .. buffer            |->V       "},
        {list_layouts, "\nstereo         FL+FR\n"},
        {list_layouts, "Individual channels:\nNAME           DESCRIPTION\nFL             front left\n"},
        {list_colors, "name                             #RRGGBB\n"},
        {list_dispositions, "default\ndub\n"},
        {list_decoders, "Decoders:\n V..... = Video\n"},
        {list_encoders, "Encoders:\n V..... = Video\n"},
        {list_codecs, "Codecs:\n D..... = Decoding supported\n"},
        {list_pix_fmts, "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS\n-----\n"},
        {list_pix_fmts, "\nIO... yuv420p                3             12      8-8-8\n"},
        {list_pix_fmts, "\nI..P. pal8                   1              8      8\n"},
        {list_pix_fmts, "\n.O..B rgb4                   3              4      1-2-1\n"},
    };
    for (const Case &c : cases) {
        // The list functions share the signature of option handlers, so one pointer type can call
        // them all.
        std::string out = stdout_of([&] { EXPECT_EQ(0, c.list(nullptr, "", nullptr)); });
        EXPECT_TRUE(has(out, c.part)) << c.part << "\n" << out;
    }
    // A build without devices lists nothing under the header.
    std::string devices = stdout_of([] { list_devices(nullptr, "", nullptr); });
    EXPECT_EQ("Devices:\n D. = Demuxing supported\n .E = Muxing supported\n ---\n", devices);
}

TEST(Listings, FormatsMergeOneLinePerName)
{
    std::string out = stdout_of([] { list_formats_all(nullptr, "", nullptr); });
    size_t first = out.find(" mov,mp4,m4a,3gp,3g2,mj2 ");
    // Must stop the test on failure, because the position is used as an offset below.
    ASSERT_NE(std::string::npos, first) << out;
    EXPECT_EQ(std::string::npos, out.find(" mov,mp4,m4a,3gp,3g2,mj2 ", first + 1));
    // Steps back to the start of the line and reads its flag columns: D for demuxing, then blanks
    // where the muxing and device marks would be.
    EXPECT_EQ(" D  ", out.substr(out.rfind('\n', first) + 1, 4));
}

TEST(Listings, CodecsSortedByTypeThenName)
{
    const NXCodecDescriptor **codecs = nullptr;
    int nb = codec_descriptors_sorted(&codecs);
    // Also catches a negative error result, and makes sure there is at least one pair to compare.
    ASSERT_GT(nb, 1);
    for (int i = 1; i < nb; i++) {
        // The comparison is strict, so two neighbours with the same type and name fail too. Names
        // are compared by byte value and only within one type.
        bool ordered = codecs[i - 1]->type < codecs[i]->type ||
                       (codecs[i - 1]->type == codecs[i]->type &&
                        strcmp(codecs[i - 1]->name, codecs[i]->name) < 0);
        EXPECT_TRUE(ordered) << codecs[i - 1]->name << " " << codecs[i]->name;
    }
    // The array belongs to the caller, but the descriptors it points to are const and are not
    // freed.
    nx_free(codecs);
}

} // namespace
