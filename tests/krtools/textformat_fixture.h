// Shared section table and rendering helper for the text-format tests:
// root (wrapper) > graphs (array) > graph (variable fields) with
// graph_inputs (array) > graph_input inside it.
#pragma once
#include <string>
#include "krtools/textformat/textformat.h"
#include "libnxutil/bprint.h"

// The values follow the order of the rows in example_sections, and the rows name their children by
// them, so a new section has to be added to both at the same place, with the default count of 5 in
// open_text_context raised to match.
enum {
    SEC_ROOT,
    SEC_GRAPHS,
    SEC_GRAPH,
    SEC_GRAPH_INPUTS,
    SEC_GRAPH_INPUT,
};

// Each child list ends with -1. The name "graph_info" in the graph row is the element the XML
// writer uses for each of that section's fields, since they vary and cannot be attributes of a
// fixed set.
inline const NXTextSection example_sections[] = {
    { SEC_ROOT, "root", NX_TEXTFORMAT_SECTION_FLAG_IS_WRAPPER, { SEC_GRAPHS, -1 }, nullptr,
      "root", nullptr, nullptr, nullptr, nullptr, nullptr },
    { SEC_GRAPHS, "graphs", NX_TEXTFORMAT_SECTION_FLAG_IS_ARRAY, { SEC_GRAPH, -1 }, nullptr,
      "graphs", nullptr, nullptr, nullptr, nullptr, nullptr },
    { SEC_GRAPH, "graph", NX_TEXTFORMAT_SECTION_FLAG_HAS_VARIABLE_FIELDS, { SEC_GRAPH_INPUTS, -1 },
      "graph_info", "graph", nullptr, nullptr, nullptr, nullptr, nullptr },
    { SEC_GRAPH_INPUTS, "graph_inputs", NX_TEXTFORMAT_SECTION_FLAG_IS_ARRAY,
      { SEC_GRAPH_INPUT, -1 }, nullptr, "graph_inputs", nullptr, nullptr, nullptr, nullptr,
      nullptr },
    { SEC_GRAPH_INPUT, "graph_input", 0, { -1 }, nullptr, "graph_input", nullptr, nullptr,
      nullptr, nullptr, nullptr },
};

inline NXTextFormatOptions default_format_options()
{
    // The braces zero the other options, so a test can take this value and change just the ones it
    // is about.
    NXTextFormatOptions o{};
    o.show_optional_fields = -1;
    return o;
}

// Opens a context for "name[=options]" writing into *buf; 0 or the error.
inline int open_text_context(NXTextContext **tctx, NXTextWriterContext **wctx, NXBPrint *buf,
                             const std::string &spec,
                             NXTextFormatOptions opts = default_format_options(),
                             const NXTextSection *sections = example_sections,
                             int nb_sections = 5)
{
    // The buffer is set up before anything can fail, so a caller may finalize it after an error
    // too.
    nx_bprint_init(buf, 1, NX_BPRINT_SIZE_UNLIMITED);
    const NXTextFormatter *f = text_formatter_find(spec.c_str());
    if (!f)
        return -1000;
    int ret = nxtextwriter_create_buffer(wctx, buf);
    if (ret < 0)
        return ret;
    // Only the first '=' splits the spec: "json=compact=1" gives the arguments "compact=1".
    // Without one the context gets a null pointer, not an empty string.
    size_t eq = spec.find('=');
    std::string args = eq == std::string::npos ? "" : spec.substr(eq + 1);
    ret = text_context_open(tctx, f, *wctx, eq == std::string::npos ? nullptr : args.c_str(),
                            sections, nb_sections, opts, nullptr);
    // On failure the writer is closed here, which leaves only the buffer to the caller.
    if (ret < 0)
        text_writer_close(wctx);
    return ret;
}

inline std::string finish_text(NXTextContext **tctx, NXTextWriterContext **wctx, NXBPrint *buf)
{
    text_context_close(tctx);
    text_writer_close(wctx);
    // The text is copied after both closes and before the buffer is finalized, as the pointer is
    // no longer valid after that.
    std::string out = buf->str ? buf->str : "";
    nx_bprint_finalize(buf, nullptr);
    return out;
}

// Writes the example tree; the string values can be replaced.
inline void write_example(NXTextContext *tctx, const char *name = "Graph 0.0",
                          const char *media_type = "video")
{
    text_section_header(tctx, nullptr, SEC_ROOT);
    text_section_header(tctx, nullptr, SEC_GRAPHS);
    text_section_header(tctx, nullptr, SEC_GRAPH);
    text_print_integer(tctx, "graph_index", 0, 0);
    text_print_string(tctx, "name", name, 0);
    text_section_header(tctx, nullptr, SEC_GRAPH_INPUTS);
    text_section_header(tctx, nullptr, SEC_GRAPH_INPUT);
    text_print_integer(tctx, "input_index", 0, 0);
    text_print_string(tctx, "media_type", media_type, 0);
    // Five footers match the five headers, closing the innermost section first.
    text_section_footer(tctx);
    text_section_footer(tctx);
    text_section_footer(tctx);
    text_section_footer(tctx);
    text_section_footer(tctx);
}

// Renders the example with the given format; "<open failed: N>" on error.
inline std::string render_example(const std::string &spec,
                                  NXTextFormatOptions opts = default_format_options(),
                                  const char *name = "Graph 0.0",
                                  const char *media_type = "video")
{
    NXTextContext *tctx = nullptr;
    NXTextWriterContext *wctx = nullptr;
    NXBPrint buf;
    int ret = open_text_context(&tctx, &wctx, &buf, spec, opts);
    if (ret < 0) {
        nx_bprint_finalize(&buf, nullptr);
        return "<open failed: " + std::to_string(ret) + ">";
    }
    write_example(tctx, name, media_type);
    return finish_text(&tctx, &wctx, &buf);
}
