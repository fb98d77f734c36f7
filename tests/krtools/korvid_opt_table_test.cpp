// The transcoder's option table and per-file record: row shapes, which
// groups accept which rows, initial values, and values stored through the
// whole parse (split into groups, then applied).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "korvid_opt_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// Searches the option table by exact name. The table ends with a row whose name is null, and a
// name that is not found gives null, which the alias checks below rely on.
const CmdOption *row(const char *name)
{
    for (const CmdOption *po = korvid_options; po->name; po++)
        if (!strcmp(po->name, name))
            return po;
    return nullptr;
}

TEST(KorvidOptTable, RowsAreWellFormed)
{
    int n = 0;
    std::set<std::string> names;
    for (const CmdOption *po = korvid_options; po->name; po++, n++) {
        SCOPED_TRACE(po->name);
        // insert reports false in second for a name that is already in the set, so a repeated row
        // fails here under its own name.
        EXPECT_TRUE(names.insert(po->name).second) << "duplicate row";
        EXPECT_TRUE(po->help && *po->help);
        // A per-file row has to name at least one kind of group, or there would be no file it
        // could be applied to.
        if (po->flags & CMDOPT_PER_FILE) {
            EXPECT_TRUE(po->flags & (CMDOPT_INPUT | CMDOPT_OUTPUT | CMDOPT_DECODER));
        }
        // Function rows hand the text to a handler and do not store a value directly. An offset or
        // a per-stream list makes no sense for them, but the handler pointer must be set.
        if (po->type == OPT_TYPE_FUNC) {
            EXPECT_FALSE(po->flags & (CMDOPT_OFFSET | CMDOPT_SPEC));
            EXPECT_NE(po->u.func_arg, nullptr);
        } else {
            EXPECT_FALSE(po->flags & CMDOPT_FUNC_ARG);
        }
        // Per-file values live in the record; global ones in a variable.
        EXPECT_EQ(!!(po->flags & CMDOPT_OFFSET), !!(po->flags & CMDOPT_PER_FILE) &&
                                                     po->type != OPT_TYPE_FUNC);
        // What is left are global rows with a plain type. Their value is written through dst_ptr,
        // so it must not be null.
        if (!(po->flags & CMDOPT_OFFSET) && po->type != OPT_TYPE_FUNC) {
            EXPECT_NE(po->u.dst_ptr, nullptr);
        }
        // Values with a stream specifier are kept in lists inside the per-file record, so such a
        // row needs an offset to find its list.
        if (po->flags & CMDOPT_SPEC) {
            EXPECT_TRUE(po->flags & CMDOPT_OFFSET);
        }
        // An alias names its canonical row as text, so a misspelt or removed name would show up
        // here and not at run time.
        if (po->flags & CMDOPT_HAS_CANON) {
            EXPECT_NE(row(po->u1.name_canon), nullptr) << po->u1.name_canon;
        }
        // The array of alternative names ends with a null pointer, and the names in it must
        // themselves be rows of the table.
        if (po->flags & CMDOPT_HAS_ALT) {
            for (const char *const *alt = po->u1.names_alt; *alt; alt++)
                EXPECT_NE(row(*alt), nullptr) << *alt;
        }
    }
    // Fixes the table size, so adding or removing a row means updating this number as well.
    EXPECT_EQ(n, 196);
}

TEST(KorvidOptTable, GroupKindsAcceptTheirRows)
{
    const std::set<std::string> input_only = {
        "sseof", "seek_timestamp", "accurate_seek", "isync", "itsoffset", "itsscale", "re",
        "readrate", "readrate_initial_burst", "readrate_catchup", "reinit_filter",
        "drop_changed", "dump_attachment", "stream_loop", "discard", "find_stream_info",
        "display_rotation", "display_hflip", "display_vflip", "hwaccel", "hwaccel_device",
        "hwaccel_output_format", "autorotate", "apply_cropping", "guess_layout_max",
        "fix_sub_duration", "canvas_size"};
    const std::set<std::string> both = {
        "f",      "c",          "codec", "t",      "to",         "ss",        "bitexact",
        "tag",    "thread_queue_size", "r", "s",   "pix_fmt",    "vn",        "vcodec",
        "vtag",   "ar",         "ac",    "an",     "acodec",     "sample_fmt", "channel_layout",
        "ch_layout", "sn",      "scodec", "bsf",   "dcodec",     "dn",        "top"};
    for (const CmdOption *po = korvid_options; po->name; po++) {
        // Global rows belong to no file, so the direction flags are not checked for them.
        if (!(po->flags & CMDOPT_PER_FILE))
            continue;
        SCOPED_TRACE(po->name);
        const bool in = input_only.count(po->name) || both.count(po->name);
        // A per-file row found in neither set is expected to be for output alone. A new input
        // option therefore has to be added to one of the sets above.
        const bool out = !input_only.count(po->name);
        EXPECT_EQ(!!(po->flags & CMDOPT_INPUT), in);
        EXPECT_EQ(!!(po->flags & CMDOPT_OUTPUT), out);
        // The decoder group takes the codec choice under its two names and refuses the other
        // per-file rows.
        EXPECT_EQ(!!(po->flags & CMDOPT_DECODER),
                  !strcmp(po->name, "c") || !strcmp(po->name, "codec"));
    }
    EXPECT_STREQ(korvid_groups[GROUP_OUTFILE].name, "output url");
    // Outputs have no separator option: a bare url ends the group. Inputs end at "-i" and decoders
    // at "-dec".
    EXPECT_EQ(korvid_groups[GROUP_OUTFILE].sep, nullptr);
    EXPECT_STREQ(korvid_groups[GROUP_INFILE].sep, "i");
    EXPECT_STREQ(korvid_groups[GROUP_DECODER].sep, "dec");
    EXPECT_EQ(nb_korvid_groups, 3);
}

TEST(KorvidOptTable, FreshRecordHasNoLimits)
{
    CmdOptionGroup g{};
    FileOptions o;
    // The declaration leaves the record unset, so file_options_init has to run before a field is
    // read or an option is applied.
    file_options_init(&o, &g);
    EXPECT_EQ(o.group, &g);
    // A marker value is used because 0 is a real position and could not be told from "not given".
    EXPECT_EQ(o.ss, NX_NOPTS_VALUE);
    EXPECT_EQ(o.sseof, NX_NOPTS_VALUE);
    EXPECT_EQ(o.isync, -1);
    EXPECT_EQ(o.map_chapters, INT_MAX);
    // The largest value stands for "no limit", so a comparison against it needs no special case.
    EXPECT_EQ(o.t, INT64_MAX);
    EXPECT_EQ(o.to, INT64_MAX);
    EXPECT_EQ(o.fs, INT64_MAX);
    EXPECT_EQ(o.accurate_seek, 1);
    EXPECT_EQ(o.find_stream_info, 1);
    EXPECT_FLOAT_EQ(o.muxdelay, 0.7f);
    EXPECT_FLOAT_EQ(o.shortest_buf_duration, 10.0f);
    EXPECT_EQ(o.itsoffset, 0);
    EXPECT_EQ(o.codec.nb_opt, 0);
    file_options_free(&o);
}

TEST(KorvidOptTable, InputOptionOnOutputIsRefused)
{
    SettingsGuard sg;
    LogCapture log;
    // "-itsoffset" comes after "in.mp4", so it falls into the group of the next file, out.mp4.
    CommandLine cl({"-i", "in.mp4", "-itsoffset", "1", "out.mp4"});
    // Splitting sorts options by position and does not check their direction. The refusal comes
    // when the output group is applied, while the input group still succeeds.
    ASSERT_GE(cl.split(), 0);
    EXPECT_GE(cl.apply(GROUP_INFILE), 0);
    EXPECT_EQ(cl.apply(GROUP_OUTFILE), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains(
        "Option itsoffset (set the input ts offset) cannot be applied to output url out.mp4 -- "
        "you are trying to apply an input option to an output file or vice versa. Move this "
        "option before the file it belongs to.\n"));
}

TEST(KorvidOptTable, UnknownNoPrefixedOption)
{
    SettingsGuard sg;
    LogCapture log;
    CommandLine cl({"-nofoo", "x"});
    // The "no" prefix does not help, as there is no "foo" row either. The error comes at the split
    // stage and quotes the name as it was typed.
    EXPECT_EQ(cl.split(), NXERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(log.contains("Unrecognized option 'nofoo'.\n"));
}

TEST(KorvidOptTable, FramesMustBeWhole)
{
    SettingsGuard sg;
    LogCapture log;
    // The value is a valid number but has a fraction, so it is refused instead of being cut to 1.
    CommandLine cl({"-frames", "1.5", "out.mp4"});
    EXPECT_EQ(cl.parse(), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Expected int64 for frames but found 1.5\n"));
}

TEST(KorvidOptTable, StoredValues)
{
    SettingsGuard sg;
    // Mixes value kinds in one run: "1M" is 1000000, "1.5" seconds is 1500000 microseconds, and
    // "-nobitexact" stores 0 in a boolean.
    CommandLine cl({"-fs", "1M", "-t", "1.5", "-muxdelay", "0.25", "-map_chapters", "2",
                    "-shortest", "-nobitexact", "-metadata", "title=x", "-f", "mp4",
                    "-c:a", "aac", "-codec:v", "copy", "out.mp4"});
    ASSERT_EQ(cl.parse(), 0);
    const FileOptions &o = cl.o;
    EXPECT_EQ(o.fs, 1000000);
    EXPECT_EQ(o.t, 1500000);
    EXPECT_FLOAT_EQ(o.muxdelay, 0.25f);
    EXPECT_EQ(o.map_chapters, 2);
    EXPECT_EQ(o.shortest, 1);
    EXPECT_EQ(o.bitexact, 0);
    EXPECT_STREQ(o.f, "mp4");
    // No specifier was given for the metadata, so nothing stands before the first '='.
    EXPECT_EQ(string_entries(o.metadata), (std::vector<std::string>{"=title=x"}));
    // "c" and "codec" share the list.
    EXPECT_EQ(string_entries(o.codec), (std::vector<std::string>{"a=aac", "v=copy"}));
}

TEST(KorvidOptTable, InputValues)
{
    SettingsGuard sg;
    // Everything before "-i" belongs to the input file. The "-1" after "-stream_loop" is taken as
    // its value and not as another option.
    CommandLine cl({"-itsoffset", "2", "-isync", "1", "-noaccurate_seek", "-ss", "3",
                    "-readrate", "1.5", "-stream_loop", "-1", "-i", "in.mp4", "out.mp4"});
    // Applies the input group instead of the output group, so cl.o then describes in.mp4.
    ASSERT_EQ(cl.parse(GROUP_INFILE), 0);
    EXPECT_EQ(cl.o.itsoffset, 2000000);
    EXPECT_EQ(cl.o.isync, 1);
    EXPECT_EQ(cl.o.accurate_seek, 0);
    EXPECT_EQ(cl.o.ss, 3000000);
    EXPECT_FLOAT_EQ(cl.o.readrate, 1.5f);
    EXPECT_EQ(cl.o.stream_loop, -1);
}

// Alias rows store into their canonical list under the media letter.
struct AliasCase {
    // May include a specifier, as in "qscale:a". The test adds the leading '-'.
    const char *option;
    const char *value;
    // Pointer to member that says which list of the record to inspect, so one test body covers
    // codecs, filters, frame counts and tags.
    PerStreamOptionList FileOptions::*list;
    // An empty string means the alias adds no media letter.
    const char *specifier;
};

class KorvidOptAlias : public ::testing::TestWithParam<AliasCase> {};

TEST_P(KorvidOptAlias, StoresUnderCanonicalList)
{
    SettingsGuard sg;
    const AliasCase &c = GetParam();
    CommandLine cl({std::string("-") + c.option, c.value, "out.mp4"});
    ASSERT_EQ(cl.parse(), 0);
    // c.list is evaluated before ".*" is applied, so this selects the list named by the case from
    // the parsed record.
    const PerStreamOptionList &l = cl.o.*c.list;
    ASSERT_EQ(l.nb_opt, 1);
    EXPECT_STREQ(l.opt[0].specifier, c.specifier);
    // The list's own type says which member of u holds the value. Reading another member would
    // compare unrelated bits.
    switch (l.type) {
    case OPT_TYPE_STRING:
        EXPECT_STREQ(l.opt[0].u.str, c.value);
        break;
    case OPT_TYPE_INT64:
        EXPECT_EQ(l.opt[0].u.i64, atoll(c.value));
        break;
    case OPT_TYPE_DOUBLE:
        EXPECT_DOUBLE_EQ(l.opt[0].u.dbl, atof(c.value));
        break;
    // A type without a branch above fails the test, so a new kind of list cannot pass unchecked.
    default:
        ADD_FAILURE() << "unexpected list type " << l.type;
    }
}

// The alias supplies the letter: "vframes" with 10 is stored as specifier "v" in the frames list.
// A bare "qscale" goes to "v", but an explicit "qscale:a" keeps "a".
INSTANTIATE_TEST_SUITE_P(
    Rows, KorvidOptAlias,
    ::testing::Values(AliasCase{"vcodec", "libsvtav1", &FileOptions::codec, "v"},
                      AliasCase{"acodec", "aac", &FileOptions::codec, "a"},
                      AliasCase{"scodec", "copy", &FileOptions::codec, "s"},
                      AliasCase{"dcodec", "copy", &FileOptions::codec, "d"},
                      AliasCase{"vf", "null", &FileOptions::filter, "v"},
                      AliasCase{"af", "anull", &FileOptions::filter, "a"},
                      AliasCase{"vframes", "10", &FileOptions::frames, "v"},
                      AliasCase{"aframes", "20", &FileOptions::frames, "a"},
                      AliasCase{"dframes", "30", &FileOptions::frames, "d"},
                      AliasCase{"aq", "4", &FileOptions::qscale, "a"},
                      AliasCase{"qscale", "3", &FileOptions::qscale, "v"},
                      AliasCase{"qscale:a", "5", &FileOptions::qscale, "a"},
                      AliasCase{"vtag", "hvc1", &FileOptions::tag, "v"},
                      AliasCase{"atag", "mp4a", &FileOptions::tag, "a"},
                      AliasCase{"ch_layout", "stereo", &FileOptions::channel_layout, ""}),
    [](const ::testing::TestParamInfo<AliasCase> &info) {
        // Test names may hold letters, digits and underscores, so "qscale:a" has to become
        // "qscale_a".
        std::string n = info.param.option;
        for (char &ch : n)
            if (ch == ':')
                ch = '_';
        return n;
    });

TEST(KorvidOptTable, LayoutRowsShareOneList)
{
    SettingsGuard sg;
    CommandLine cl({"-channel_layout", "mono", "-ch_layout:a", "stereo", "out.mp4"});
    ASSERT_EQ(cl.parse(), 0);
    // Entries stay in command-line order, whichever of the two names stored them.
    EXPECT_EQ(string_entries(cl.o.channel_layout),
              (std::vector<std::string>{"=mono", "a=stereo"}));
    // The list points to its canonical row even though the last value came in through
    // "-ch_layout".
    EXPECT_STREQ(cl.o.channel_layout.opt_canon->name, "channel_layout");
}

TEST(KorvidOptTable, FreeReleasesEverything)
{
    // Run under the sanitizer build: every kind of stored value is owned.
    SettingsGuard sg;
    // "-map 0" is resolved while the options are parsed, so an opened input must exist before
    // parse runs.
    FakeInputs inputs;
    inputs.add({{NXMEDIA_TYPE_VIDEO, {1, 25}}});
    // Covers the different kinds of storage: map entries with and without a label, an attachment
    // array, a dictionary, a plain string and per-stream lists.
    CommandLine cl({"-map", "0", "-map", "[lbl]", "-attach", "a.ttf", "-streamid", "0:7",
                    "-f", "mp4", "-c:v:0", "copy", "-frames", "3", "out.mp4"});
    ASSERT_EQ(cl.parse(), 0);
    EXPECT_EQ(cl.o.nb_stream_maps, 2);
    // Freed by hand while cl is still alive, so the fields can be read back. Counts must return to
    // zero and pointers to null, leaving nothing that refers to freed memory.
    file_options_free(&cl.o);
    EXPECT_EQ(cl.o.nb_stream_maps, 0);
    EXPECT_EQ(cl.o.nb_attachments, 0);
    EXPECT_EQ(cl.o.codec.nb_opt, 0);
    EXPECT_EQ(cl.o.f, nullptr);
    EXPECT_EQ(cl.o.stream_ids, nullptr);
}

} // namespace
