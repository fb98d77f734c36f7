/*
 * Checks how graph descriptions become linked filters. The text is first read into a segment of
 * chains, then the filters are created, their options applied and their pads linked; parse() goes
 * through all of this on the fixture's graph, while the segment tests stop earlier to look at one
 * stage. The return codes and log messages differ between stages, so they show where a bad text
 * was stopped. A failed parse must leave the graph with only the filters it had before.
 */
#include <string>

#include <gtest/gtest.h>

#include "libnxutil/error.h"
#include "libnxutil/mem.h"
#include "tests/libnxfilter/filter_test_util.h"
#include "tests/support/log_capture.h"

namespace {

// The framework builds a new fixture for each test, so each starts with an empty graph. in and out
// collect the pads a parse leaves open, and their entries point to filters owned by g, so they are
// freed before it.
struct ParserFixture : ::testing::Test {
    NXFilterGraph *g = nx_filter_graph_alloc();
    NXFilterInOut *in = nullptr, *out = nullptr;
    ~ParserFixture() override
    {
        nx_filter_inout_free(&in);
        nx_filter_inout_free(&out);
        nx_filter_graph_free(&g);
    }
    int parse(const char *text) { return nx_filter_graph_parse2(g, text, &in, &out); }
};

int count(const NXFilterInOut *l)
{
    int n = 0;
    for (; l; l = l->next)
        n++;
    return n;
}

using GraphParser = ParserFixture;

TEST_F(GraphParser, EmptyDescriptionsAreRefused)
{
    // White space alone counts as empty and gives the same message.
    for (const char *text : {"", " \n\t"}) {
        LogCapture log;
        EXPECT_EQ(parse(text), NXERROR(EINVAL));
        EXPECT_TRUE(log.contains("No filters specified in the graph description\n"));
    }
}

// A quote opened in a filter's options and never closed is refused, where
// the token reader alone would take it to the end of the text; quotes that
// close, escaped ones and separators inside quotes are read as before.
TEST_F(GraphParser, UnclosedQuoteInOptionsIsRefused)
{
    struct Row {
        const char *text;
        const char *rest; // the refused text from the quote on, or null
    };
    // In the fourth row the first filter's quote closes, so the reported text must start at the
    // second one's, '1. Two quoted parts may touch, as in '2''40', and a quote after a backslash
    // is an ordinary character. In the last row the comma and the brackets are inside quotes and
    // so do not end the filter.
    const Row rows[] = {
        {"scale='320:240", "'320:240"},
        {"scale=w=320:h='240", "'240"},
        {"scale=160:120,scale='320:240", "'320:240"},
        {"scale='320:240',scale='1", "'1"},
        {"scale='320:240'", nullptr},
        {"scale=w='320':h='2''40'", nullptr},
        {"scale=320\\':240", nullptr},
        {"scale='320:240,[x]'", nullptr},
    };
    for (const Row &r : rows) {
        // The rows share one fixture, so its state is renewed by hand, with the pad lists released
        // before the graph they point into.
        nx_filter_inout_free(&in);
        nx_filter_inout_free(&out);
        nx_filter_graph_free(&g);
        g = nx_filter_graph_alloc();
        ASSERT_NE(g, nullptr);
        NXFilterGraphSegment *seg = nullptr;
        LogCapture log;
        // Only the text is read here; no filter is created, so the refusal comes from the reader
        // itself.
        const int ret = nx_filter_graph_segment_parse(g, r.text, 0, &seg);
        if (r.rest) {
            EXPECT_EQ(ret, NXERROR(EINVAL)) << r.text;
            EXPECT_TRUE(log.contains(std::string("The options of filter 'scale' open a quote "
                                                 "that is never closed: ") +
                                     r.rest + "\n"))
                << r.text << "\n" << log.text();
        } else {
            EXPECT_FALSE(log.contains("never closed")) << r.text << "\n" << log.text();
        }
        nx_filter_graph_segment_free(&seg);
    }
}

TEST_F(GraphParser, ScalerFlagsDirective)
{
    NXFilterGraphSegment *seg = nullptr;
    ASSERT_EQ(nx_filter_graph_segment_parse(g, "pxs_flags=bicubic;scale=w=320:h=240", 0, &seg), 0);
    // The pxs_ prefix is cut off, which leaves a ready option string for the scale filters.
    EXPECT_STREQ(seg->scale_pxs_opts, "flags=bicubic");
    ASSERT_EQ(seg->nb_chains, 1u);
    EXPECT_STREQ(seg->chains[0]->filters[0]->filter_name, "scale");
    // The text reaches the graph and the scale instances it creates.
    ASSERT_EQ(nx_filter_graph_segment_create_filters(seg, 0), 0);
    EXPECT_STREQ(g->scale_pxs_opts, "flags=bicubic");
    char *flags = nullptr;
    // Only the creation stage has run, so the value comes from the directive and not from the
    // filter's own options, which are applied later.
    ASSERT_GE(nx_opt_get(seg->chains[0]->filters[0]->filter->priv, "flags", 0, &flags), 0);
    EXPECT_STREQ(flags, "bicubic");
    nx_free(flags);
    nx_filter_graph_segment_free(&seg);
    EXPECT_EQ(seg, nullptr);

    LogCapture log2;
    // The semicolon is what separates the directive from the chains, so a text without one is
    // refused.
    EXPECT_EQ(nx_filter_graph_segment_parse(g, "pxs_flags=bicubic", 0, &seg), NXERROR(EINVAL));
    EXPECT_TRUE(log2.contains("pxs_flags not terminated with ';'.\n"));
}

TEST_F(GraphParser, NamesCountCreatedFilters)
{
    // Filters without a name of their own get Parsed_, the filter's name and a running number.
    // null@x brings its own name, which is kept whole.
    ASSERT_EQ(parse("null,null,null@x"), 0);
    ASSERT_EQ(g->nb_filters, 3u);
    EXPECT_NE(nx_filter_graph_get_filter(g, "Parsed_null_0"), nullptr);
    EXPECT_NE(nx_filter_graph_get_filter(g, "Parsed_null_1"), nullptr);
    EXPECT_NE(nx_filter_graph_get_filter(g, "null@x"), nullptr);
    // The commas link the three filters, so only the first input and the last output stay open.
    EXPECT_EQ(count(in), 1);
    EXPECT_EQ(count(out), 1);
}

TEST_F(GraphParser, SemicolonLeavesPadsOpen)
{
    // A semicolon ends a chain without linking it to the next, so both filters keep an open input
    // and output. Without labels these entries have no name.
    ASSERT_EQ(parse("null;null"), 0);
    EXPECT_EQ(count(in), 2);
    EXPECT_EQ(count(out), 2);
    EXPECT_EQ(in->name, nullptr);
    EXPECT_EQ(out->next->name, nullptr);
}

TEST_F(GraphParser, LabelsLinkAcrossChains)
{
    // b appears once as an output and once as an input, so those pads are joined and leave the
    // lists. a and c have no partner and stay open under their names. The comma at the end is
    // accepted.
    ASSERT_EQ(parse("[a]null[b];[b]null[c],"), 0);
    ASSERT_EQ(count(in), 1);
    EXPECT_STREQ(in->name, "a");
    ASSERT_EQ(count(out), 1);
    EXPECT_STREQ(out->name, "c");
    NXFilterContext *first = nx_filter_graph_get_filter(g, "Parsed_null_0");
    // The running number continues across chains, so the second chain's filter is number 1.
    EXPECT_EQ(first->outputs[0]->dst, nx_filter_graph_get_filter(g, "Parsed_null_1"));
}

TEST_F(GraphParser, EscapedColonReachesTheFilter)
{
    NXFilterGraphSegment *seg = nullptr;
    // The parser sees two backslashes before the colon. Reading the graph text reduces them to
    // one, a\:b, and splitting the options removes that one. With no escape left at the second
    // step the colon would end the value after a.
    ASSERT_EQ(nx_filter_graph_segment_parse(g, "null=enable=a\\\\:b", 0, &seg), 0);
    const NXDictionaryEntry *e = nx_dict_get(seg->chains[0]->filters[0]->opts, "enable", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "a:b");
    nx_filter_graph_segment_free(&seg);
}

TEST_F(GraphParser, SyntaxErrors)
{
    // These texts fail while they are read. After the label [out] only a separator could follow,
    // so foo is left over; without a label, "null foo" is taken as a filter name, as in the next
    // test.
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"null[out] foo", "Trailing garbage after a filter: foo\n"},
        {"[]null", "Bad (empty?) label found in the following: \"[]null\".\n"},
        {"[a null", "Mismatched '[' found in the following: \"[a null\".\n"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(parse(c.text), NXERROR(EINVAL)) << c.text;
        EXPECT_TRUE(log.contains(c.message)) << c.text << "\n" << log.text();
    }
}

TEST_F(GraphParser, CreationErrors)
{
    // These texts can be read and fail only when a filter is looked up. Nothing between two commas
    // is an empty name, and a space inside a name belongs to it.
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"null,,null", "No such filter: ''\n"},
        {"null foo", "No such filter: 'null foo'\n"},
        // Options of a filter this build lacks are not read: a positional
        // value must not turn the missing filter into an option error.
        {"fps=2", "No such filter: 'fps'\n"},
        {"null,eq=brightness=0.1:0.5", "No such filter: 'eq'\n"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(parse(c.text), NXERROR_FILTER_NOT_FOUND) << c.text;
        EXPECT_TRUE(log.contains(c.message)) << c.text;
        EXPECT_TRUE(log.contains("Error creating filters\n"));
        // Where a null comes before the unknown filter it has already been created, and it must be
        // removed again.
        EXPECT_EQ(g->nb_filters, 0u);
    }
}

TEST_F(GraphParser, UnknownOptionIsNamed)
{
    LogCapture log;
    // The null filter exists and is created, so the failure comes from the option stage and has a
    // different code from an unknown filter.
    EXPECT_EQ(parse("null=foo=1"), NXERROR_OPTION_NOT_FOUND);
    EXPECT_TRUE(log.contains("Could not set non-existent option 'foo' to value '1'\n"));
    EXPECT_TRUE(log.contains("Error applying filter options\n"));
}

TEST_F(GraphParser, MediaMismatchFailsAtLinking)
{
    LogCapture log;
    // null handles video and anull audio. Each is valid alone, so the conflict appears only when
    // label x joins them.
    EXPECT_EQ(parse("null[x];[x]anull"), NXERROR(EINVAL));
    EXPECT_TRUE(log.contains("Error linking filters\n"));
}

TEST_F(GraphParser, FailureKeepsFiltersThatExistedBefore)
{
    NXFilterContext *keep = create(g, "null", "keep", nullptr);
    ASSERT_NE(keep, nullptr);
    // The second filter's option fails after new filters were added. Only those may be removed;
    // clearing the whole graph would destroy keep, which the caller still points to.
    EXPECT_EQ(parse("null,null=foo=1"), NXERROR_OPTION_NOT_FOUND);
    ASSERT_EQ(g->nb_filters, 1u);
    EXPECT_EQ(g->filters[0], keep);
    EXPECT_STREQ(keep->name, "keep");
}

TEST_F(GraphParser, ParsePtrJoinsCallerLists)
{
    NXFilterContext *src = create(g, "buffer", "src", "video_size=8x8:pix_fmt=gray:time_base=1/25");
    NXFilterContext *sink = create(g, "buffersink", "sink", nullptr);
    // The lists are named from the description's side: outs holds the caller's open output, and
    // its label "in" is what the description's first input joins. In the same way the sink waits
    // under "out".
    NXFilterInOut *outs = nx_filter_inout_alloc();
    outs->name = nx_strdup("in");
    outs->filter_ctx = src;
    NXFilterInOut *ins = nx_filter_inout_alloc();
    ins->name = nx_strdup("out");
    ins->filter_ctx = sink;
    // Both lists are passed by address and their entries are used up by the links, so both
    // pointers are null afterwards and nothing is left to free.
    ASSERT_EQ(nx_filter_graph_parse_ptr(g, "null", &ins, &outs), 0);
    EXPECT_EQ(ins, nullptr);
    EXPECT_EQ(outs, nullptr);
    ASSERT_NE(src->outputs[0], nullptr);
    EXPECT_STREQ(src->outputs[0]->dst->filter->name, "null");
    EXPECT_EQ(src->outputs[0]->dst->outputs[0]->dst, sink);
    // Configuration succeeds only if the chain from src through null to sink has no open pad.
    EXPECT_EQ(nx_filter_graph_config(g, nullptr), 0);
}

} // namespace
