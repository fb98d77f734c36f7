/*
 * Renders small section trees as JSON and XML and compares the text with literals. Tests of the
 * standard tree go through render_example, which opens, writes and closes in one call; those that
 * need another nesting or section table open a context themselves and end it with finish_text.
 * Whole outputs are compared where the layout matters, and searched for a fragment where only the
 * escaping does.
 */
#include <string>
#include <gtest/gtest.h>
#include "krtools/textformat/textformat.h"
#include "tests/krtools/textformat_fixture.h"
#include "tests/support/log_capture.h"

namespace {

const char json_golden[] =
    "{\n"
    "    \"graphs\": [\n"
    "        {\n"
    "            \"graph_index\": 0,\n"
    "            \"name\": \"Graph 0.0\",\n"
    "            \"graph_inputs\": [\n"
    "                {\n"
    "                    \"input_index\": 0,\n"
    "                    \"media_type\": \"video\"\n"
    "                }\n"
    "            ]\n"
    "        }\n"
    "    ]\n"
    "}\n";

// A section without children fits on one line. The graph holds an array, so that starts on a new
// line and the graph's closing brace follows the array's bracket.
const char json_compact_golden[] =
    "{\n"
    "    \"graphs\": [\n"
    "        { \"graph_index\": 0, \"name\": \"Graph 0.0\",\n"
    "            \"graph_inputs\": [\n"
    "                { \"input_index\": 0, \"media_type\": \"video\" }\n"
    "            ] }\n"
    "    ]\n"
    "}\n";

// The graph has variable fields, so each becomes an element with a key and a value, while
// graph_input's fields become attributes. The root element is korscan, not the section name
// "root".
const char xml_golden[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<korscan>\n"
    "    <graphs>\n"
    "        <graph>\n"
    "            <graph_info key=\"graph_index\" value=\"0\"/>\n"
    "            <graph_info key=\"name\" value=\"Graph 0.0\"/>\n"
    "            <graph_inputs>\n"
    "                <graph_input input_index=\"0\" media_type=\"video\"/>\n"
    "            </graph_inputs>\n"
    "        </graph>\n"
    "    </graphs>\n"
    "</korscan>\n";

TEST(TextFormatJson, ExampleTreeGolden)
{
    EXPECT_EQ(render_example("json"), json_golden);
    EXPECT_EQ(render_example("json=compact=1"), json_compact_golden);
    // The one-letter name has to act as the long one does.
    EXPECT_EQ(render_example("json=c=1"), json_compact_golden);
}

TEST(TextFormatJson, StringEscaping)
{
    std::string out = render_example("json", default_format_options(),
                                     "a\tb\"c\x01\\d\n\xc3\xa9");
    EXPECT_NE(out.find("\"name\": \"a\\tb\\\"c\\u0001\\\\d\\n\xc3\xa9\""), std::string::npos)
        << out;
}

// Starting at the graph section makes a section without the wrapper flag the outermost one. Its
// opening brace then gets a leading space that the closing brace does not have.
TEST(TextFormatJson, NonWrapperRootIsIndentedByOneSpace)
{
    NXTextContext *tctx = nullptr;
    NXTextWriterContext *wctx = nullptr;
    NXBPrint buf;
    ASSERT_EQ(open_text_context(&tctx, &wctx, &buf, "json"), 0);
    text_section_header(tctx, nullptr, SEC_GRAPH);
    text_print_integer(tctx, "k", 1, 0);
    text_section_footer(tctx);
    EXPECT_EQ(finish_text(&tctx, &wctx, &buf), " {\n    \"k\": 1\n}\n");
}

// The array's flag makes each item start with a "type" field holding the item's section name,
// ahead of the fields the caller prints.
TEST(TextFormatJson, NumberingByTypeWritesTheType)
{
    const NXTextSection sections[] = {
        { 0, "root", NX_TEXTFORMAT_SECTION_FLAG_IS_WRAPPER, { 1, -1 }, nullptr, "root", nullptr,
          nullptr, nullptr, nullptr, nullptr },
        { 1, "items",
          NX_TEXTFORMAT_SECTION_FLAG_IS_ARRAY | NX_TEXTFORMAT_SECTION_FLAG_NUMBERING_BY_TYPE,
          { 2, -1 }, nullptr, "items", nullptr, nullptr, nullptr, nullptr, nullptr },
        { 2, "item", 0, { -1 }, nullptr, "item", nullptr, nullptr, nullptr, nullptr, nullptr },
    };
    NXTextContext *tctx = nullptr;
    NXTextWriterContext *wctx = nullptr;
    NXBPrint buf;
    ASSERT_EQ(open_text_context(&tctx, &wctx, &buf, "json", default_format_options(), sections,
                                3),
              0);
    text_section_header(tctx, nullptr, 0);
    text_section_header(tctx, nullptr, 1);
    text_section_header(tctx, nullptr, 2);
    text_print_integer(tctx, "v", 7, 0);
    text_section_footer(tctx);
    text_section_footer(tctx);
    text_section_footer(tctx);
    EXPECT_EQ(finish_text(&tctx, &wctx, &buf),
              "{\n    \"items\": [\n        {\n            \"type\": \"item\",\n"
              "            \"v\": 7\n        }\n    ]\n}\n");
}

TEST(TextFormatXml, ExampleTreeGolden)
{
    EXPECT_EQ(render_example("xml"), xml_golden);
}

TEST(TextFormatXml, FullyQualifiedRoot)
{
    std::string out = render_example("xml=q=1");
    // A search backwards from position 0 can match only there, so this tests the start of the text
    // and leaves out the schema address that follows.
    EXPECT_EQ(out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<korscan:korscan "
                        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:korscan=\"",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find(" xsi:schemaLocation=\""), std::string::npos);
    EXPECT_NE(out.find(" korscan.xsd\">\n"), std::string::npos);
    // 19 is the length of the closing tag with its newline.
    EXPECT_EQ(out.substr(out.size() - 19), "</korscan:korscan>\n");
    // Strict mode brings the qualified names with it, so both options give the same text.
    std::string strict = render_example("xml=xsd_strict=1");
    EXPECT_EQ(strict, out);
}

TEST(TextFormatXml, XsdStrictRefusesUnitsAndPrefixes)
{
    struct {
        int unit, prefix;
        // The option the message has to name. With both set, the unit is reported first, so the
        // second case expects "unit" as well.
        const char *name;
    } cases[] = { { 1, 0, "unit" }, { 1, 1, "unit" }, { 0, 1, "prefix" } };
    for (const auto &c : cases) {
        NXTextFormatOptions o = default_format_options();
        o.show_value_unit = c.unit;
        o.use_value_prefix = c.prefix;
        LogCapture log;
        // The open itself fails, so no XML is written at all.
        EXPECT_EQ(render_example("xml=x=1", o), "<open failed: -22>");
        std::string msg = std::string("XSD-compliant output selected but option '") + c.name +
                          "' was selected, XML output may be non-compliant.\nYou need to "
                          "disable such option with '-no" + c.name + "'\n";
        EXPECT_TRUE(log.contains(msg)) << log.text();
    }
}

TEST(TextFormatXml, EscapingAndSelfClosing)
{
    std::string out = render_example("xml", default_format_options(), "a&b", "x\"<y>'");
    EXPECT_NE(out.find("<graph_info key=\"name\" value=\"a&amp;b\"/>"), std::string::npos) << out;
    // Within an attribute the double quote and angle brackets are escaped, while the single quote
    // may stay because the values are enclosed in double quotes.
    EXPECT_NE(out.find("media_type=\"x&quot;&lt;y&gt;'\"/>"), std::string::npos) << out;

    NXTextContext *tctx = nullptr;
    NXTextWriterContext *wctx = nullptr;
    NXBPrint buf;
    ASSERT_EQ(open_text_context(&tctx, &wctx, &buf, "xml"), 0);
    text_section_header(tctx, nullptr, SEC_ROOT);
    // With no field printed, the element closes itself with a space before the slash, unlike one
    // that has attributes.
    text_section_header(tctx, nullptr, SEC_GRAPH_INPUT);
    text_section_footer(tctx);
    text_section_footer(tctx);
    EXPECT_EQ(finish_text(&tctx, &wctx, &buf),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<korscan>\n    <graph_input />\n"
              "</korscan>\n");
}

} // namespace
