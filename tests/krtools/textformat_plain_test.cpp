/*
 * Checks the line-based formats (default, compact, csv, flat and ini) against literal text. Tables
 * pair a spec with the output, fragment or log message it should give, and render_example runs
 * each spec on the standard tree. Sections that the tree lacks, or keys that need escaping, are
 * written through a context opened in the test.
 */
#include <string>
#include <gtest/gtest.h>
#include "krtools/textformat/textformat.h"
#include "tests/support/log_capture.h"
#include "tests/krtools/textformat_fixture.h"

namespace {

struct GoldenCase {
    const char *spec;
    const char *expected;
};

// In a spec a colon separates options, so "item_sep=;:print_section=0" sets the separator to a
// semicolon and turns the section names off. Without the hierarchy, flat and ini leave the array
// names out of the path: graphs.graph.0 becomes graph.0.
const GoldenCase plain_cases[] = {
    { "default",
      "[GRAPH]\ngraph_index=0\nname=Graph 0.0\n[GRAPH_INPUT]\ninput_index=0\n"
      "media_type=video\n[/GRAPH_INPUT]\n[/GRAPH]\n" },
    { "default=nw=1", "graph_index=0\nname=Graph 0.0\ninput_index=0\nmedia_type=video\n" },
    { "default=nk=1",
      "[GRAPH]\n0\nGraph 0.0\n[GRAPH_INPUT]\n0\nvideo\n[/GRAPH_INPUT]\n[/GRAPH]\n" },
    { "compact", "graph|graph_index=0|name=Graph 0.0|graph_input|input_index=0|"
                 "media_type=video\n\n" },
    { "compact=item_sep=;:print_section=0",
      "graph_index=0;name=Graph 0.0;input_index=0;media_type=video\n\n" },
    { "csv", "graph,0,Graph 0.0,graph_input,0,video\n\n" },
    { "flat", "graphs.graph.0.graph_index=0\ngraphs.graph.0.name=\"Graph 0.0\"\n"
              "graphs.graph.0.graph_inputs.graph_input.0.input_index=0\n"
              "graphs.graph.0.graph_inputs.graph_input.0.media_type=\"video\"\n" },
    { "flat=s=_:h=0", "graph_0_graph_index=0\ngraph_0_name=\"Graph 0.0\"\n"
                      "graph_0_graph_input_0_input_index=0\n"
                      "graph_0_graph_input_0_media_type=\"video\"\n" },
    { "ini", "# korscan output\n\n[graphs.graph.0]\ngraph_index=0\nname=Graph 0.0\n\n"
             "[graphs.graph.0.graph_inputs.graph_input.0]\ninput_index=0\nmedia_type=video\n" },
    { "ini=hierarchical=0", "# korscan output\n\n[graph.0]\ngraph_index=0\nname=Graph 0.0\n\n"
                            "[graph.0.graph_input.0]\ninput_index=0\nmedia_type=video\n" },
};

TEST(TextFormatPlain, ExampleTreeGolden)
{
    for (const GoldenCase &c : plain_cases)
        EXPECT_EQ(render_example(c.spec), c.expected) << c.spec;
}

struct EscapeCase {
    const char *spec;
    const char *value;
    // A fragment, not always a whole line; the csv and compact ones end with the separator before
    // the next field.
    const char *expected_line;
};

TEST(TextFormatPlain, ValueEscaping)
{
    // Each format has its own rules. csv puts a value in quotes only if it holds a separator,
    // quote or newline, and doubles inner quotes; compact leaves a tab as it is, whereas ini
    // writes \t.
    const EscapeCase cases[] = {
        { "csv", "a,b\"c", "graph,0,\"a,b\"\"c\"," },
        { "csv", "plain", "graph,0,plain," },
        { "csv", "two\nlines", "graph,0,\"two\nlines\"," },
        { "compact", "x|y\tz\\\n", "name=x\\|y\tz\\\\\\n|" },
        { "compact=e=none", "x|y", "name=x|y|" },
        { "flat", "$a`b\"c\\d\ne", "name=\"\\$a\\`b\\\"c\\\\d\\ne\"\n" },
        { "ini", "a=b#c:d\x01\t", "name=a\\=b\\#c\\:d\\x0001\\t\n" },
    };
    for (const EscapeCase &c : cases) {
        std::string out = render_example(c.spec, default_format_options(), c.value);
        EXPECT_NE(out.find(c.expected_line), std::string::npos)
            << c.spec << " value " << c.value << " output: " << out;
    }
}

// Only the keys of strings are escaped: flat turns a-b into a_b but keeps c-d for the integer, and
// ini likewise leaves n=m alone.
TEST(TextFormatPlain, KeysAreEscapedPerFormat)
{
    NXTextContext *tctx = nullptr;
    NXTextWriterContext *wctx = nullptr;
    NXBPrint buf;
    ASSERT_EQ(open_text_context(&tctx, &wctx, &buf, "flat"), 0);
    text_section_header(tctx, nullptr, SEC_ROOT);
    text_print_string(tctx, "a-b", "v", 0);
    text_print_integer(tctx, "c-d", 3, 0);
    text_section_footer(tctx);
    EXPECT_EQ(finish_text(&tctx, &wctx, &buf), "a_b=\"v\"\nc-d=3\n");

    // The same variables can be used again, since finish_text has closed the first context and the
    // open sets the buffer up anew.
    ASSERT_EQ(open_text_context(&tctx, &wctx, &buf, "ini"), 0);
    text_section_header(tctx, nullptr, SEC_ROOT);
    text_print_string(tctx, "k=y", "v", 0);
    text_print_integer(tctx, "n=m", 3, 0);
    text_section_footer(tctx);
    EXPECT_EQ(finish_text(&tctx, &wctx, &buf), "# korscan output\n\nk\\=y=v\nn=m=3\n");
}

// The name has 36 characters, of which 31 are kept in capitals, and the opening and closing tags
// are cut alike.
TEST(TextFormatPlain, LongNamesAreCutInDefaultBrackets)
{
    const NXTextSection sections[] = {
        { 0, "abcdefghijklmnopqrstuvwxyz0123456789", 0, { -1 }, nullptr, "long", nullptr,
          nullptr, nullptr, nullptr, nullptr },
    };
    NXTextContext *tctx = nullptr;
    NXTextWriterContext *wctx = nullptr;
    NXBPrint buf;
    ASSERT_EQ(open_text_context(&tctx, &wctx, &buf, "default", default_format_options(),
                                sections, 1),
              0);
    text_section_header(tctx, nullptr, 0);
    text_section_footer(tctx);
    EXPECT_EQ(finish_text(&tctx, &wctx, &buf),
              "[ABCDEFGHIJKLMNOPQRSTUVWXYZ01234]\n[/ABCDEFGHIJKLMNOPQRSTUVWXYZ01234]\n");
}

// A bad option has to fail the open with a message that names it, not fall back to a default. An
// empty separator already fails when the option string is parsed.
TEST(TextFormatPlain, OptionErrorsFailTheOpen)
{
    struct {
        const char *spec;
        const char *message;
    } cases[] = {
        { "compact=s=ab", "Item separator 'ab' specified, but must contain a single character\n" },
        { "csv=item_sep=", "Failed to parse option string 'item_sep=' provided to textformat context\n" },
        { "flat=s=--", "Item separator '--' specified, but must contain a single character\n" },
        { "compact=escape=shell", "Unknown escape mode 'shell'\n" },
        { "default=bogus=1",
          "Failed to set option 'bogus' with value '1' provided to textformat context\n" },
    };
    for (const auto &c : cases) {
        // A new capture for each case, so that a message logged by an earlier one cannot satisfy
        // the check.
        LogCapture log;
        std::string out = render_example(c.spec);
        // Only the start is compared, so the error number is left open.
        EXPECT_EQ(out.rfind("<open failed: ", 0), 0u) << c.spec;
        EXPECT_TRUE(log.contains(c.message)) << c.spec << ": " << log.text();
    }
}

} // namespace
