/*
 * Writes a small graph through the Mermaid formatters and checks the diagram, the HTML page around
 * it and the embedded resources. The Diagram helper holds one context with its writer, buffer and
 * configuration; a test opens it, writes the sections, then calls finish for the text. Since the
 * diagram's preamble is long, the tests check its beginning and compare the rest with the shared
 * literals for body and edge.
 */
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include "krtools/textformat/resman.h"
#include "krtools/textformat/textformat.h"
#include "krtools/textformat/tf_mermaid.h"
#include "tests/krtools/textformat_fixture.h"
#include "tests/support/log_capture.h"

namespace {

enum { M_ROOT, M_FILTERS, M_FILTER, M_LINK };

// The flags decide what a section turns into: a subgraph, a node shape or a link. The link row
// also names the two fields, "source" and "dest", that hold the ends of the edge. The order
// follows the enum above.
const NXTextSection diagram_sections[] = {
    { M_ROOT, "root", NX_TEXTFORMAT_SECTION_FLAG_IS_WRAPPER, { M_FILTERS, -1 }, nullptr, "root",
      nullptr, nullptr, nullptr, nullptr, nullptr },
    { M_FILTERS, "filters", NX_TEXTFORMAT_SECTION_FLAG_IS_SUBGRAPH, { M_FILTER, M_LINK, -1 },
      nullptr, "filters", nullptr, nullptr, nullptr, nullptr, nullptr },
    { M_FILTER, "filter", NX_TEXTFORMAT_SECTION_FLAG_IS_SHAPE | NX_TEXTFORMAT_SECTION_PRINT_TAGS,
      { -1 }, nullptr, "filter", nullptr, nullptr, nullptr, nullptr, nullptr },
    { M_LINK, "filter_input", NX_TEXTFORMAT_SECTION_FLAG_HAS_LINKS, { -1 }, nullptr,
      "filter_input", nullptr, nullptr, "source", "dest", nullptr },
};

struct Diagram {
    NXTextContext *tctx = nullptr;
    NXTextWriterContext *wctx = nullptr;
    NXBPrint buf;
    // The style text has a newline and quotes so that its escaping shows in the theme settings:
    // the newline comes out as a space and each quote with a backslash before it.
    NXTextDiagramConfig cfg = { NX_DIAGRAMTYPE_GRAPH, "a\n'b'", nullptr };

    int open(const std::string &spec, const char *html = nullptr)
    {
        cfg.html_template = html;
        int ret = open_text_context(&tctx, &wctx, &buf, spec, default_format_options(),
                                    diagram_sections, 4);
        // The configuration needs an open context and is passed by address, so it is a member that
        // lives as long as the context, not a local of this method.
        if (ret >= 0)
            mermaid_set_diagram_config(tctx, &cfg);
        return ret;
    }
    std::string finish() { return finish_text(&tctx, &wctx, &buf); }

    void link(const char *type, const char *src, const char *dst)
    {
        // The type goes into the section data, not into a field; the colored edge's identifier
        // begins with it.
        NXTextSectionData d = { nullptr, type, 0 };
        text_section_header(tctx, &d, M_LINK);
        text_print_string(tctx, "source", src, 0);
        text_print_string(tctx, "dest", dst, 0);
        text_print_string(tctx, "format", "yuv420p", 0);
        text_print_integer(tctx, "width", 64, 0);
        text_section_footer(tctx);
    }

    // Subgraph G0 holding the node G0_scale and two identical links.
    void write_graph()
    {
        NXTextSectionData sub = { "G0", nullptr, 0 };
        NXTextSectionData node = { "G0_scale", nullptr, 0 };
        text_section_header(tctx, nullptr, M_ROOT);
        text_section_header(tctx, &sub, M_FILTERS);
        text_print_string(tctx, "title", "Graph", 0);
        text_section_header(tctx, &node, M_FILTER);
        // The quote in the name must come out as a single one, because the label is itself
        // enclosed in double quotes.
        text_print_string(tctx, "filter_name", "sc\"ale", 0);
        text_print_integer(tctx, "n", 2, 0);
        text_section_footer(tctx);
        link("video", "G0_in", "G0_scale");
        // The repeated link must not give a second edge: the golden test compares the text to its
        // very end and finds one.
        link("video", "G0_in", "G0_scale");
        text_section_footer(tctx);
        text_section_footer(tctx);
    }
};

// In the labels the strings stand alone, while the integer is written with its key, as "n: 2".
const char diagram_body[] =
    "\n"
    "  subgraph G0[\"<div class=\"kr-filters\"><span class=\"title\">Graph</span></div>\"]\n"
    "\n"
    "    G0_scale(\"<div class=\"kr-filter\"><span class=\"filter_name\">sc'ale</span>"
    "<span class=\"n\">n: 2</span></div>\"):::kr-filter\n"
    "  end\n"
    "  class G0 kr-filters\n";

// The identifier before the @ joins type, source and destination. It is the only difference from
// the plain edge below.
const char edge_colored[] =
    "\n  G0_in video-G0_in-G0_scale@== \"<span>yuv420p</span><br><span>width: 64</span>"
    "<br>&nbsp;<br>&nbsp;\" ==> G0_scale\n";
const char edge_plain[] =
    "\n  G0_in == \"<span>yuv420p</span><br><span>width: 64</span>"
    "<br>&nbsp;<br>&nbsp;\" ==> G0_scale\n";

TEST(TextFormatMermaid, DiagramGolden)
{
    Diagram d;
    ASSERT_EQ(d.open("mermaid"), 0);
    d.write_graph();
    std::string out = d.finish();

    ASSERT_EQ(out.rfind("%%{init: {\"theme\": \"base\",\"curve\": \"monotoneX\","
                        "\"rankSpacing\": 10,\"nodeSpacing\": 10,"
                        "\"themeCSS\": \"a \\'b\\'\",",
                        0),
              0u)
        << out;
    size_t head = out.find(" }}%%\n\nflowchart LR\n  gradient_def@{ shape: text, label: \"<svg");
    ASSERT_NE(head, std::string::npos) << out;
    size_t body = out.find("</svg>\" }\n", head);
    ASSERT_NE(body, std::string::npos);
    // 10 is the length of the search text that ends the gradient definition, so the comparison
    // starts right behind it.
    EXPECT_EQ(out.substr(body + 10), std::string(diagram_body) + edge_colored + "\n") << out;
}

TEST(TextFormatMermaid, LinksWithoutColoring)
{
    Diagram d;
    ASSERT_EQ(d.open("mermaid=link_coloring=0"), 0);
    d.write_graph();
    std::string out = d.finish();
    // The extra 1 is for the newline that ends the diagram.
    EXPECT_EQ(out.substr(out.size() - strlen(edge_plain) - 1), std::string(edge_plain) + "\n");
}

TEST(TextFormatMermaid, HtmlPageWrapsTheDiagram)
{
    Diagram d;
    ASSERT_EQ(d.open("mermaidhtml", "<html><pre>\n__###__\n</pre></html>\n"), 0);
    d.write_graph();
    std::string out = d.finish();
    EXPECT_EQ(out.rfind("<html><pre>\n%%{init: {", 0), 0u) << out;
    // Two newlines follow the edge: the diagram's own and the one after the token in the template.
    std::string tail = std::string(edge_colored) + "\n\n</pre></html>\n";
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

// Without the token there is no place to put the diagram, so an error is logged, and neither the
// page's head nor the diagram's preamble comes before the body.
TEST(TextFormatMermaid, MissingTokenWritesNothingMore)
{
    Diagram d;
    LogCapture log;
    ASSERT_EQ(d.open("mermaidhtml", "<html>no token</html>"), 0);
    d.write_graph();
    std::string out = d.finish();
    EXPECT_TRUE(log.contains("Unable to locate the required token (__###__) in the html "
                             "template."));
    EXPECT_EQ(out.rfind(diagram_body, 0), 0u) << out;
}

TEST(TextFormatMermaid, EmptySubgraphAndMissingIds)
{
    Diagram d;
    LogCapture log;
    ASSERT_EQ(d.open("mermaid"), 0);
    NXTextSectionData sub = { "S", nullptr, 0 };
    text_section_header(d.tctx, nullptr, M_ROOT);
    text_section_header(d.tctx, &sub, M_FILTERS);
    text_section_footer(d.tctx);
    // Null section data means no id, which a subgraph needs; the error is logged and the rest is
    // still written.
    text_section_header(d.tctx, nullptr, M_FILTERS);
    text_section_footer(d.tctx);
    text_section_footer(d.tctx);
    std::string out = d.finish();
    EXPECT_NE(out.find("\n  subgraph S[\"<div class=\"kr-filters\"></div>\"]\n  end\n"
                       "  class S kr-filters\n\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(log.contains("Unable to write subgraph start. Missing id field. Section: filters"));
}

TEST(TextFormatMermaid, ResourceStore)
{
    const char *css = resource_lookup(NX_RESOURCE_GRAPH_CSS);
    const char *html = resource_lookup(NX_RESOURCE_GRAPH_HTML);
    ASSERT_TRUE(css && html);
    // This compares pointers, not text: the second lookup has to return the stored copy.
    EXPECT_EQ(css, resource_lookup(NX_RESOURCE_GRAPH_CSS));
    for (const char *s : { "--kr-colvideo", "kr-radgradient", "kr-filtergradient", "kr-filter",
                           "kr-inputstream", "\\239A" })
        EXPECT_NE(strstr(css, s), nullptr) << s;
    EXPECT_NE(strstr(html, "__###__"), nullptr);
    EXPECT_NE(strstr(html, "Korvid Execution Graph"), nullptr);
    {
        LogCapture log;
        // 7 is no known resource, so the lookup gives null and logs the error instead of ending
        // the run.
        EXPECT_EQ(resource_lookup(static_cast<NXResourceId>(7)), nullptr);
        EXPECT_TRUE(log.contains("Failed to store resource in dictionary: -22\n"));
    }
    // The store must fill again on the next lookup after a release. The pointers obtained above
    // are not used from here on.
    resources_release();
    EXPECT_NE(resource_lookup(NX_RESOURCE_GRAPH_HTML), nullptr);
    resources_release();
}

} // namespace
