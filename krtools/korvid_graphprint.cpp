// The execution graph of a run: each configured filter graph rendered on
// its own thread into the graph's stored text, and at the end one document
// with those texts and the files, streams, decoders, encoders and stream
// links, in any text format.
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "krtools/korvid.h"
#include "krtools/korvid_opt.h"
#include "krtools/textformat/resman.h"
#include "krtools/textformat/textformat.h"
#include "krtools/textformat/tf_mermaid.h"
#include "libnxcodec/codec_desc.h"
#include "libnxcodec/codec_internal.h"
#include "libnxcodec/codec_par.h"
#include "libnxcodec/nxcodec.h"
#include "libnxfilter/filters.h"
#include "libnxformat/nxformat.h"
#include "libnxformat/url.h"
#include "libnxutil/buffer.h"
#include "libnxutil/channel_layout.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/hwcontext.h"
#include "libnxutil/log.h"
#include "libnxutil/macros.h"
#include "libnxutil/mem.h"
#include "libnxutil/pixdesc.h"
#include "libnxutil/utils.h"

namespace {

// Renders execution graphs in two stages. graph_print_filtergraph turns one graph into text kept
// in its graph_print_buf, and write_execution_graphs later splices those texts into a document of
// its own, adds the file, codec and link sections, and sends the result to a file, stdout or the
// log. Both stages open a GraphPrintContext over a growable buffer and print through the small
// print_* and section_* helpers, with the section table describing nesting and which keys join
// items. Identifiers tie the stages together: a filter link that ends at a bound input or output
// names the decoder or encoder node that the document prints later. No lock guards the stored
// texts, so rendering has to be over before the document is written.
enum SectionId {
    SECTION_ID_ROOT,
    SECTION_ID_FILTERGRAPHS,
    SECTION_ID_FILTERGRAPH,
    SECTION_ID_GRAPH_INPUTS,
    SECTION_ID_GRAPH_INPUT,
    SECTION_ID_GRAPH_OUTPUTS,
    SECTION_ID_GRAPH_OUTPUT,
    SECTION_ID_FILTERS,
    SECTION_ID_FILTER,
    SECTION_ID_FILTER_INPUTS,
    SECTION_ID_FILTER_INPUT,
    SECTION_ID_FILTER_OUTPUTS,
    SECTION_ID_FILTER_OUTPUT,
    SECTION_ID_HWFRAMESCONTEXT,
    SECTION_ID_INPUTFILES,
    SECTION_ID_INPUTFILE,
    SECTION_ID_INPUTSTREAMS,
    SECTION_ID_INPUTSTREAM,
    SECTION_ID_OUTPUTFILES,
    SECTION_ID_OUTPUTFILE,
    SECTION_ID_OUTPUTSTREAMS,
    SECTION_ID_OUTPUTSTREAM,
    SECTION_ID_STREAMLINKS,
    SECTION_ID_STREAMLINK,
    SECTION_ID_DECODERS,
    SECTION_ID_DECODER,
    SECTION_ID_ENCODERS,
    SECTION_ID_ENCODER,
    SECTION_COUNT,
};

constexpr int WRAPPER = NX_TEXTFORMAT_SECTION_FLAG_IS_WRAPPER;
constexpr int ARRAY = NX_TEXTFORMAT_SECTION_FLAG_IS_ARRAY;
constexpr int VARIABLE = NX_TEXTFORMAT_SECTION_FLAG_HAS_VARIABLE_FIELDS;
constexpr int SHAPE = NX_TEXTFORMAT_SECTION_FLAG_IS_SHAPE;
constexpr int LINKS = NX_TEXTFORMAT_SECTION_FLAG_HAS_LINKS;
constexpr int TAGS = NX_TEXTFORMAT_SECTION_PRINT_TAGS;
constexpr int SUBGRAPH = NX_TEXTFORMAT_SECTION_FLAG_IS_SUBGRAPH;

// Rows stand in the order of SectionId, and each child list ends with -1. The last strings of a
// row name keys that the print functions must emit: "filter_input", for example, links from
// "source_filter_id" to "filter_id", and print_filter prints both. Renaming a key in a print
// function without changing its row breaks that match.
constexpr NXTextSection sections[] = {
    {SECTION_ID_ROOT, "root", WRAPPER,
     {SECTION_ID_FILTERGRAPHS, SECTION_ID_INPUTFILES, SECTION_ID_OUTPUTFILES, SECTION_ID_DECODERS,
      SECTION_ID_ENCODERS, SECTION_ID_STREAMLINKS, -1},
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {SECTION_ID_FILTERGRAPHS, "graphs", ARRAY, {SECTION_ID_FILTERGRAPH, -1}, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr},
    {SECTION_ID_FILTERGRAPH, "graph", VARIABLE,
     {SECTION_ID_GRAPH_INPUTS, SECTION_ID_GRAPH_OUTPUTS, SECTION_ID_FILTERS, -1}, "graph_info",
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {SECTION_ID_GRAPH_INPUTS, "graph_inputs", ARRAY, {SECTION_ID_GRAPH_INPUT, -1}, nullptr,
     nullptr, nullptr, "id", nullptr, nullptr, nullptr},
    {SECTION_ID_GRAPH_INPUT, "graph_input", 0, {-1}, nullptr, nullptr, nullptr, "filter_id",
     nullptr, nullptr, nullptr},
    {SECTION_ID_GRAPH_OUTPUTS, "graph_outputs", ARRAY, {SECTION_ID_GRAPH_OUTPUT, -1}, nullptr,
     nullptr, nullptr, "id", nullptr, nullptr, nullptr},
    {SECTION_ID_GRAPH_OUTPUT, "graph_output", 0, {-1}, nullptr, nullptr, nullptr, "filter_id",
     nullptr, nullptr, nullptr},
    {SECTION_ID_FILTERS, "filters", ARRAY | SUBGRAPH, {SECTION_ID_FILTER, -1}, nullptr, nullptr,
     nullptr, "graph_id", nullptr, nullptr, nullptr},
    {SECTION_ID_FILTER, "filter", SHAPE | TAGS,
     {SECTION_ID_FILTER_INPUTS, SECTION_ID_FILTER_OUTPUTS, -1}, nullptr, nullptr, nullptr,
     "filter_id", nullptr, nullptr, nullptr},
    {SECTION_ID_FILTER_INPUTS, "filter_inputs", ARRAY, {SECTION_ID_FILTER_INPUT, -1}, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {SECTION_ID_FILTER_INPUT, "filter_input", LINKS, {SECTION_ID_HWFRAMESCONTEXT, -1}, nullptr,
     nullptr, nullptr, "filter_id", "source_filter_id", "filter_id", nullptr},
    {SECTION_ID_FILTER_OUTPUTS, "filter_outputs", ARRAY, {SECTION_ID_FILTER_OUTPUT, -1}, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {SECTION_ID_FILTER_OUTPUT, "filter_output", LINKS, {SECTION_ID_HWFRAMESCONTEXT, -1}, nullptr,
     nullptr, nullptr, "filter_id", "filter_id", "dest_filter_id", nullptr},
    {SECTION_ID_HWFRAMESCONTEXT, "hw_frames_context", 0, {-1}, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr},
    {SECTION_ID_INPUTFILES, "inputfiles", ARRAY | SUBGRAPH, {SECTION_ID_INPUTFILE, -1}, nullptr,
     nullptr, nullptr, "id", nullptr, nullptr, nullptr},
    {SECTION_ID_INPUTFILE, "inputfile", SUBGRAPH, {SECTION_ID_INPUTSTREAMS, -1}, nullptr, nullptr,
     nullptr, "id", nullptr, nullptr, nullptr},
    {SECTION_ID_INPUTSTREAMS, "inputstreams", ARRAY | SUBGRAPH, {SECTION_ID_INPUTSTREAM, -1},
     nullptr, nullptr, nullptr, "id", nullptr, nullptr, nullptr},
    {SECTION_ID_INPUTSTREAM, "inputstream", SHAPE | TAGS, {-1}, nullptr, nullptr, nullptr, "id",
     nullptr, nullptr, nullptr},
    {SECTION_ID_OUTPUTFILES, "outputfiles", ARRAY | SUBGRAPH, {SECTION_ID_OUTPUTFILE, -1},
     nullptr, nullptr, nullptr, "id", nullptr, nullptr, nullptr},
    {SECTION_ID_OUTPUTFILE, "outputfile", SUBGRAPH, {SECTION_ID_OUTPUTSTREAMS, -1}, nullptr,
     nullptr, nullptr, "id", nullptr, nullptr, nullptr},
    {SECTION_ID_OUTPUTSTREAMS, "outputstreams", ARRAY | SUBGRAPH, {SECTION_ID_OUTPUTSTREAM, -1},
     nullptr, nullptr, nullptr, "id", nullptr, nullptr, nullptr},
    {SECTION_ID_OUTPUTSTREAM, "outputstream", SHAPE | TAGS, {-1}, nullptr, nullptr, nullptr,
     "id", nullptr, nullptr, nullptr},
    {SECTION_ID_STREAMLINKS, "streamlinks", ARRAY, {SECTION_ID_STREAMLINK, -1}, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr},
    {SECTION_ID_STREAMLINK, "streamlink", LINKS, {-1}, nullptr, nullptr, nullptr, nullptr,
     "source_stream_id", "dest_stream_id", nullptr},
    {SECTION_ID_DECODERS, "decoders", ARRAY | SUBGRAPH, {SECTION_ID_DECODER, -1}, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {SECTION_ID_DECODER, "decoder", SHAPE | LINKS | TAGS, {-1}, nullptr, nullptr, nullptr, "id",
     "source_id", "id", nullptr},
    {SECTION_ID_ENCODERS, "encoders", ARRAY | SUBGRAPH, {SECTION_ID_ENCODER, -1}, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {SECTION_ID_ENCODER, "encoder", SHAPE | LINKS | TAGS, {-1}, nullptr, nullptr, nullptr, "id",
     "id", "dest_id", nullptr},
};
// Catches a section added to the enum but not to the table, or the reverse. It compares only the
// counts, so two swapped rows would still compile.
static_assert(sizeof(sections) / sizeof(sections[0]) == SECTION_COUNT);

// Makes the identifiers of every rendering distinct.
std::atomic<int> rendering_counter{0};

// State of one rendering, created by graph_print_open and released by graph_print_close. It comes
// from nx_mallocz, so no constructors run: members have to be plain data for which zero bytes are
// a valid start, and zero is the setting for formats that are not diagrams.
struct GraphPrintContext {
    NXTextContext *tfc;
    NXTextWriterContext *wctx;
    // Handed to the mermaid formatter by address, so it has to live as long as tfc does. For other
    // formatters it stays zeroed.
    NXTextDiagramConfig diagram_config;
    // Goes into the "G<id>_" prefix and the graph names, so that equal filter names in two graphs
    // still give different identifiers in the joined document.
    int id;
    int is_diagram;
    // Print flags of the items diagrams leave out.
    int opt_flags;
    // Diagrams draw graph inputs and outputs as the decoders and encoders
    // they connect to, not as filters of their own.
    int skip_bound_filters;
    // Scratch space for print_fmt, overwritten by each call to it.
    NXBPrint pbuf;
};

// A growable text that frees itself.
struct ScratchText {
    // Starts empty and grows without a fixed limit, so long filter names are not cut as they would
    // be in a fixed array.
    NXBPrint bp;
    ScratchText() { nx_bprint_init(&bp, 0, NX_BPRINT_SIZE_UNLIMITED); }
    ~ScratchText() { nx_bprint_finalize(&bp, nullptr); }
    // A copy would share the same allocation, and both destructors would then release it.
    ScratchText(const ScratchText &) = delete;
    ScratchText &operator=(const ScratchText &) = delete;
    // Gives an empty string instead of null, so the result can go straight into print_str without
    // the item being dropped. The pointer is good only while this object lives and is not appended
    // to.
    const char *str() const { return bp.str ? bp.str : ""; }
};

// Spelled out as ranges so the result does not depend on the locale, and so that bytes which are
// negative as plain char can be tested, which isalnum does not allow.
bool is_id_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Identifiers keep only A-Z, a-z and 0-9; everything else becomes "_",
// which also keeps outside text out of diagram syntax.
void append_sanitized(NXBPrint *bp, const char *s)
{
    // Works byte by byte, so a character of two UTF-8 bytes becomes two underscores. A null string
    // appends nothing.
    for (; s && *s; s++)
        nx_bprint_chars(bp, is_id_char(*s) ? *s : '_', 1);
}

// With id 3 and the name "scale@a" this appends "G3_scale_a". A null name leaves just "G3_". Each
// place that refers to a filter has to build its identifier this way, or the links will not meet
// the node.
void append_prefixed_id(NXBPrint *bp, int id, const char *name)
{
    nx_bprintf(bp, "G%d_", id);
    append_sanitized(bp, name);
}

const char *media_type_name(int type)
{
    return nx_get_media_type_string(static_cast<NXMediaType>(type));
}

// Accepts a context that was never opened, since a null pointer returns at once. The text buffer
// given to graph_print_open is not released here; it stays with the caller, who reads it
// afterwards.
void graph_print_close(GraphPrintContext **pgpc)
{
    GraphPrintContext *gpc = *pgpc;
    if (!gpc)
        return;
    // The text context goes first because it was opened on top of the writer, and gpc goes last
    // because it holds the diagram configuration that the context was given.
    text_context_close(&gpc->tfc);
    text_writer_close(&gpc->wctx);
    nx_bprint_finalize(&gpc->pbuf, nullptr);
    nx_freep(pgpc);
}

// Picks the formatter from print_graphs_format, or JSON when that is unset, and joins it to a
// writer that fills target. Returns 0 with *pgpc set, or a negative error with *pgpc null. On an
// error path, whatever was opened so far is closed again.
int graph_print_open(GraphPrintContext **pgpc, NXBPrint *target)
{
    *pgpc = nullptr;
    // Done before the first step that can fail, so a caller may finalize target whatever this
    // function returns. Text already held in target has to be released beforehand, as
    // graph_print_filtergraph does.
    nx_bprint_init(target, 0, NX_BPRINT_SIZE_UNLIMITED);

    const char *fmt = print_graphs_format ? print_graphs_format : "json";
    const NXTextFormatter *formatter = text_formatter_find(fmt);
    if (!formatter) {
        nx_log(nullptr, NX_LOG_ERROR, "Unknown filter graph output format with name '%s'\n", fmt);
        return NXERROR(EINVAL);
    }

    NXTextWriterContext *wctx = nullptr;
    int ret = nxtextwriter_create_buffer(&wctx, target);
    if (ret < 0) {
        nx_log(nullptr, NX_LOG_ERROR, "nxtextwriter_create_buffer failed. Error code %d\n", ret);
        return NXERROR(EINVAL);
    }

    // Text after the first "=" becomes the formatter's arguments: "name=a=1" passes on "a=1".
    // Without "=" the arguments are null. The lookup above receives the whole string, arguments
    // included.
    const char *eq = strchr(fmt, '=');
    NXTextFormatOptions opts = {};
    opts.show_optional_fields = -1;
    NXTextContext *tfc = nullptr;
    ret = text_context_open(&tfc, formatter, wctx, eq ? eq + 1 : nullptr, sections,
                            SECTION_COUNT, opts, nullptr);
    if (ret < 0) {
        text_writer_close(&wctx);
        return ret;
    }

    GraphPrintContext *gpc = static_cast<GraphPrintContext *>(nx_mallocz(sizeof(*gpc)));
    if (!gpc) {
        text_context_close(&tfc);
        text_writer_close(&wctx);
        return NXERROR(ENOMEM);
    }
    gpc->tfc = tfc;
    gpc->wctx = wctx;
    nx_bprint_init(&gpc->pbuf, 0, NX_BPRINT_SIZE_UNLIMITED);
    // fetch_add returns the value before the increment, so the first rendering gets 0, and two
    // threads that arrive together still get different numbers. The final document takes a number
    // as well.
    gpc->id = rendering_counter.fetch_add(1);
    gpc->is_diagram = !!(formatter->flags & NX_TEXTFORMAT_FLAG_IS_DIAGRAM_FORMATTER);
    if (gpc->is_diagram) {
        // Makes print_size write "1920x1080" as one item and print_link_details write the sample
        // rate in kHz, where other formats keep separate plain numbers.
        tfc->opts.show_value_unit = 1;
        gpc->opt_flags = NX_TEXTFORMAT_PRINT_STRING_OPTIONAL;
        gpc->skip_bound_filters = 1;
    }

    // The formatters are single global objects, so comparing addresses is enough to tell these two
    // apart from the rest. Both need the style sheet; only the HTML one also needs the page
    // template.
    if (formatter == &nxtextformatter_mermaid || formatter == &nxtextformatter_mermaidhtml) {
        gpc->diagram_config.diagram_type = NX_DIAGRAMTYPE_GRAPH;
        gpc->diagram_config.diagram_css = resource_lookup(NX_RESOURCE_GRAPH_CSS);
        if (formatter == &nxtextformatter_mermaidhtml)
            gpc->diagram_config.html_template = resource_lookup(NX_RESOURCE_GRAPH_HTML);
        mermaid_set_diagram_config(tfc, &gpc->diagram_config);
    }

    *pgpc = gpc;
    return 0;
}

// ---- Items and sections -------------------------------------------------

void print_str(GraphPrintContext *gpc, const char *key, const char *val, int flags = 0)
{
    if (val)
        text_print_string(gpc->tfc, key, val, flags);
}

// Marks the item with opt_flags. In formats that are not diagrams those flags are zero, so there
// this is the same as print_str.
void print_opt_str(GraphPrintContext *gpc, const char *key, const char *val)
{
    print_str(gpc, key, val, gpc->opt_flags);
}

void print_int(GraphPrintContext *gpc, const char *key, int64_t val, int flags = 0)
{
    text_print_integer(gpc->tfc, key, val, flags);
}

void print_fmt(GraphPrintContext *gpc, const char *key, int flags, const char *fmt, ...)
    NX_PRINTF_FMT(4, 5);

void print_fmt(GraphPrintContext *gpc, const char *key, int flags, const char *fmt, ...)
{
    // The buffer is shared between calls, so without this the new value would be appended to the
    // previous one.
    nx_bprint_clear(&gpc->pbuf);
    va_list vl;
    va_start(vl, fmt);
    nx_vbprintf(&gpc->pbuf, fmt, vl);
    va_end(vl);
    text_print_string(gpc->tfc, key, gpc->pbuf.str, flags);
}

void section_open(GraphPrintContext *gpc, int section_id, const NXTextSectionData *data = nullptr)
{
    text_section_header(gpc->tfc, data, section_id);
}

// Opens a section whose identifier is made from outside text, prefixed
// with this rendering's id.
void section_open_id(GraphPrintContext *gpc, int section_id, const char *name)
{
    // The text is freed when this function returns. Code that needs the same identifier later has
    // to build it again, as print_filter does for its "filter_id" items.
    ScratchText id;
    append_prefixed_id(&id.bp, gpc->id, name);
    const NXTextSectionData data = {id.str(), nullptr, 0};
    text_section_header(gpc->tfc, &data, section_id);
}

void section_open_data(GraphPrintContext *gpc, int section_id, const char *id, const char *type,
                       int shape_flags)
{
    const NXTextSectionData data = {id, type, shape_flags};
    text_section_header(gpc->tfc, &data, section_id);
}

void section_close(GraphPrintContext *gpc)
{
    text_section_footer(gpc->tfc);
}

// ---- One filter graph ---------------------------------------------------

void print_hw_frames_context(GraphPrintContext *gpc, const NXHWFramesContext *hwfc)
{
    const NXPixFmtDescriptor *hw_desc = nx_pix_fmt_desc_get(hwfc->format);
    const NXPixFmtDescriptor *sw_desc = nx_pix_fmt_desc_get(hwfc->sw_format);

    section_open(gpc, SECTION_ID_HWFRAMESCONTEXT);
    print_int(gpc, "has_hw_frames_context", 1, gpc->opt_flags);
    print_str(gpc, "hw_device_type", nx_hwdevice_get_type_name(hwfc->device_ctx->type));
    if (hw_desc) {
        print_str(gpc, "hw_pixel_format", hw_desc->name);
        if (hw_desc->alias)
            print_opt_str(gpc, "hw_pixel_format_alias", hw_desc->alias);
    }
    if (sw_desc) {
        print_str(gpc, "sw_pixel_format", sw_desc->name);
        if (sw_desc->alias)
            print_opt_str(gpc, "sw_pixel_format_alias", sw_desc->alias);
    }
    print_int(gpc, "width", hwfc->width);
    print_int(gpc, "height", hwfc->height);
    print_int(gpc, "initial_pool_size", hwfc->initial_pool_size, gpc->opt_flags);
    section_close(gpc);
}

// A 1280 by 720 link gives "size" with "1280x720" when units are shown, and otherwise "width" 1280
// and "height" 720.
void print_size(GraphPrintContext *gpc, const NXFilterLink *link)
{
    if (gpc->tfc->opts.show_value_unit) {
        print_fmt(gpc, "size", 0, "%dx%d", link->w, link->h);
    } else {
        print_int(gpc, "width", link->w);
        print_int(gpc, "height", link->h);
    }
}

// Prints the properties of one link inside the section the caller has opened. The media type
// selects the fields; the time base and a hardware frames section follow for whichever type it is.
// It runs for both ends of a link, so a link between two printed filters is described twice.
void print_link_details(GraphPrintContext *gpc, NXFilterLink *link)
{
    NXTextContext *tfc = gpc->tfc;
    // This reference belongs to this function and is given back at the end. hwfc points into its
    // data, so the unref has to come after the last use of hwfc.
    NXBufferRef *hw_frames_ref = nx_filter_link_get_hw_frames_ctx(link);
    const NXHWFramesContext *hwfc =
        hw_frames_ref ? reinterpret_cast<const NXHWFramesContext *>(hw_frames_ref->data) : nullptr;

    print_opt_str(gpc, "media_type", media_type_name(link->type));

    switch (link->type) {
    case NXMEDIA_TYPE_AUDIO: {
        char layout[64];
        // When the layout can't be described, the array may hold no usable text. Cutting it to an
        // empty string keeps the "channel_layout" key without printing leftover bytes.
        if (nx_channel_layout_describe(&link->ch_layout, layout, sizeof(layout)) < 0)
            layout[0] = 0;
        print_str(gpc, "channel_layout", layout);
        text_print_unit_value(tfc, "channels", static_cast<int64_t>(link->ch_layout.nb_channels),
                              "ch");
        // Dividing by 1000.0 keeps the fraction: 44100 prints as "44.1 kHz", and 48000 as "48.0
        // kHz". The other branch passes on the full number of hertz, so nothing is rounded there.
        if (tfc->opts.show_value_unit)
            print_fmt(gpc, "sample_rate", 0, "%.1f kHz", link->sample_rate / 1000.0);
        else
            text_print_unit_value(tfc, "sample_rate", static_cast<int64_t>(link->sample_rate),
                                  "Hz");
        break;
    }
    case NXMEDIA_TYPE_SUBTITLE:
        // The size is printed only when both sides are non-zero, so a subtitle link without
        // dimensions doesn't show up as 0x0. Video links print their size without this test.
        if (link->w && link->h)
            print_size(gpc, link);
        break;
    case NXMEDIA_TYPE_VIDEO: {
        // With a hardware frames context the format shows both sides as "hardware | software",
        // taken from the context and not from the link. If either descriptor is missing, the item
        // is left out. Without a context an unknown format prints as "?".
        if (hwfc) {
            const NXPixFmtDescriptor *hw_desc = nx_pix_fmt_desc_get(hwfc->format);
            const NXPixFmtDescriptor *sw_desc = nx_pix_fmt_desc_get(hwfc->sw_format);
            if (hw_desc && sw_desc)
                print_fmt(gpc, "format", 0, "%s | %s", hw_desc->name, sw_desc->name);
        } else {
            const char *name = nx_get_pix_fmt_name(link->format);
            print_str(gpc, "format", name ? name : "?");
        }
        print_size(gpc, link);
        text_print_rational(tfc, "sar", link->sample_aspect_ratio, ':');
        if (link->color_range != NXCOL_RANGE_UNSPECIFIED)
            print_opt_str(gpc, "color_range", nx_color_range_name(link->color_range));
        if (link->colorspace != NXCOL_SPC_UNSPECIFIED)
            print_str(gpc, "color_space", nx_color_space_name(link->colorspace));
        break;
    }
    default:
        break;
    }

    print_fmt(gpc, "time_base", gpc->opt_flags, "%d/%d", link->time_base.num,
              link->time_base.den);

    if (hwfc && hwfc->device_ctx)
        print_hw_frames_context(gpc, hwfc);
    nx_buffer_unref(&hw_frames_ref);
}

// The value recorded for a filter that stands for a graph input or
// output, or null.
const char *map_value(const NXDictionary *map, const char *filter_name)
{
    if (!filter_name)
        return nullptr;
    const NXDictionaryEntry *e = nx_dict_get(map, filter_name, nullptr, NX_DICT_MATCH_CASE);
    return e ? e->value : nullptr;
}

const char *pad_name(const NXFilterPad *pad)
{
    return pad && pad->name ? pad->name : "pad";
}

// Prints one filter with its links on both sides. Each link carries this filter's own "filter_id"
// next to the identifier of the other end, because the section table joins nodes through those two
// keys. Sections are closed in reverse order of opening, so a new early exit must not skip a
// section_close.
void print_filter(GraphPrintContext *gpc, const NXFilterContext *filter,
                  const NXDictionary *input_map, const NXDictionary *output_map)
{
    ScratchText filter_id;
    append_prefixed_id(&filter_id.bp, gpc->id, filter->name);

    section_open_id(gpc, SECTION_ID_FILTER, filter->name);

    if (filter->filter) {
        print_str(gpc, "filter_name", filter->filter->name);
        print_opt_str(gpc, "description", filter->filter->description);
        print_int(gpc, "nb_inputs", filter->nb_inputs, gpc->opt_flags);
        print_int(gpc, "nb_outputs", filter->nb_outputs, gpc->opt_flags);
    }

    if (filter->hw_device_ctx) {
        const NXHWDeviceContext *dev =
            reinterpret_cast<const NXHWDeviceContext *>(filter->hw_device_ctx->data);
        if (dev) {
            print_int(gpc, "has_hw_device_context", 1, gpc->opt_flags);
            print_opt_str(gpc, "hw_device_type", nx_hwdevice_get_type_name(dev->type));
        }
        if (filter->extra_hw_frames > 0)
            print_int(gpc, "extra_hw_frames", filter->extra_hw_frames);
    }

    section_open(gpc, SECTION_ID_FILTER_INPUTS);
    for (unsigned i = 0; i < filter->nb_inputs; i++) {
        NXFilterLink *link = filter->inputs[i];
        // A graph whose configuration failed may leave pads unlinked.
        if (!link)
            continue;
        section_open_data(gpc, SECTION_ID_FILTER_INPUT, nullptr, media_type_name(link->type), 0);
        print_int(gpc, "input_index", i, gpc->opt_flags);
        print_opt_str(gpc, "pad_name", pad_name(link->dstpad));

        const char *src_name = link->src ? link->src->name : nullptr;
        const char *in_value = map_value(input_map, src_name);
        ScratchText src_id;
        // A source recorded in input_map is replaced by the decoder that feeds it. The value "0:1"
        // becomes "in_0_1", the same identifier print_decoders gives stream 1 of file 0. Other
        // sources get the prefixed name that their own filter section uses.
        if (in_value) {
            nx_bprintf(&src_id.bp, "in_");
            append_sanitized(&src_id.bp, in_value);
        } else {
            append_prefixed_id(&src_id.bp, gpc->id, src_name);
        }
        print_str(gpc, "source_filter_id", src_id.str());
        print_opt_str(gpc, "source_pad_name", pad_name(link->srcpad));
        print_str(gpc, "filter_id", filter_id.str());
        print_link_details(gpc, link);
        section_close(gpc);
    }
    section_close(gpc);

    section_open(gpc, SECTION_ID_FILTER_OUTPUTS);
    for (unsigned i = 0; i < filter->nb_outputs; i++) {
        NXFilterLink *link = filter->outputs[i];
        if (!link)
            continue;
        section_open_data(gpc, SECTION_ID_FILTER_OUTPUT, nullptr, media_type_name(link->type), 0);

        const char *dst_name = link->dst ? link->dst->name : nullptr;
        const char *out_value = map_value(output_map, dst_name);
        ScratchText dst_id;
        // The mirror of the input case: the value "#0:1" becomes "out__0_1", because both "#" and
        // ":" turn into underscores. This is why print_encoders writes two underscores after
        // "out".
        if (out_value) {
            nx_bprintf(&dst_id.bp, "out_");
            append_sanitized(&dst_id.bp, out_value);
        } else {
            append_prefixed_id(&dst_id.bp, gpc->id, dst_name);
        }
        print_str(gpc, "dest_filter_id", dst_id.str());
        print_int(gpc, "output_index", i, gpc->opt_flags);
        print_opt_str(gpc, "pad_name", pad_name(link->srcpad));
        print_opt_str(gpc, "dest_pad_name", pad_name(link->dstpad));
        print_str(gpc, "filter_id", filter_id.str());
        print_link_details(gpc, link);
        section_close(gpc);
    }
    section_close(gpc);

    section_close(gpc);
}

const char *input_filter_name(const InputFilter *ifp)
{
    return ifp->input_name ? ifp->input_name : ifp->name;
}

const char *output_filter_name(const OutputFilter *ofp)
{
    return ofp->output_name ? ofp->output_name : ofp->name;
}

// Builds the identifier exactly as print_filter does, so that an entry in the graph's input or
// output list can be matched with the filter of the same name.
void print_filter_id(GraphPrintContext *gpc, const NXFilterContext *filter)
{
    ScratchText id;
    append_prefixed_id(&id.bp, gpc->id, filter->name);
    print_str(gpc, "filter_id", id.str());
    print_str(gpc, "filter_name", filter->filter ? filter->filter->name : nullptr);
}

// Returns 0 or a negative error; the maps receive the filters that stand
// for the graph's inputs and outputs.
int print_graph_inputs_outputs(GraphPrintContext *gpc, const FilterGraph *fg,
                               NXDictionary **input_map, NXDictionary **output_map)
{
    // Holds the first failure of nx_dict_set. Later entries are no longer stored once it is
    // negative, but the loops keep printing so that every opened section is closed again before
    // the error is returned.
    int ret = 0;
    section_open_id(gpc, SECTION_ID_GRAPH_INPUTS, "Input_File");
    for (int i = 0; i < fg->nb_inputs; i++) {
        const InputFilter *ifp = fg->inputs[i];
        section_open(gpc, SECTION_ID_GRAPH_INPUT);
        print_int(gpc, "input_index", ifp->index);
        if (ifp->linklabel)
            print_str(gpc, "link_label", ifp->linklabel);
        if (ifp->filter) {
            print_filter_id(gpc, ifp->filter);
            // For inputs the link label wins over the filter's name. The value stored here is what
            // print_filter later turns into the "in_" identifier, so changing this order changes
            // where the diagram links point.
            const char *value = ifp->linklabel ? ifp->linklabel : input_filter_name(ifp);
            if (value && ifp->filter->name && ret >= 0)
                ret = nx_dict_set(input_map, ifp->filter->name, value, NX_DICT_MATCH_CASE);
        }
        print_str(gpc, "media_type", media_type_name(ifp->type));
        section_close(gpc);
    }
    section_close(gpc);

    section_open_id(gpc, SECTION_ID_GRAPH_OUTPUTS, "Output_File");
    for (int i = 0; i < fg->nb_outputs; i++) {
        const OutputFilter *ofp = fg->outputs[i];
        section_open(gpc, SECTION_ID_GRAPH_OUTPUT);
        print_int(gpc, "output_index", ofp->index);
        print_str(gpc, "name", output_filter_name(ofp));
        if (ofp->linklabel)
            print_str(gpc, "link_label", ofp->linklabel);
        if (ofp->filter) {
            print_filter_id(gpc, ofp->filter);
            // Outputs use only the name, without looking at the link label, and print_filter turns
            // it into the "out_" identifier.
            const char *value = output_filter_name(ofp);
            if (value && ofp->filter->name && ret >= 0)
                ret = nx_dict_set(output_map, ofp->filter->name, value, NX_DICT_MATCH_CASE);
        }
        print_str(gpc, "media_type", media_type_name(ofp->type));
        section_close(gpc);
    }
    section_close(gpc);
    return ret;
}

// ---- The final document -------------------------------------------------

// The extension of the URL's path, as a new string; null when it has none.
char *url_file_extension(const char *url)
{
    // Cuts off the query and fragment first, so in "clip.mp4?v=1.2" the search sees only
    // "clip.mp4" and the result is "mp4", not "2".
    const size_t end = strcspn(url, "?#");
    const char *dot = nullptr;
    const char *slash = nullptr;
    for (const char *p = url; p < url + end; p++) {
        if (*p == '.')
            dot = p;
        else if (*p == '/' || *p == '\\')
            slash = p;
    }
    // Four cases give null: no dot, a dot as the first character, a last dot that comes before or
    // directly after the last slash, and a dot with nothing behind it. So "a.b/c", "dir/.conf" and
    // "clip." have no extension, while "a.tar.gz" gives "gz".
    if (!dot || dot == url || (slash && dot <= slash + 1) || dot + 1 >= url + end)
        return nullptr;
    return nx_strndup(dot + 1, url + end - (dot + 1));
}

void print_url(GraphPrintContext *gpc, const char *url)
{
    char *ext = url_file_extension(url);
    if (ext)
        print_str(gpc, "file_extension", ext);
    nx_free(ext);
    print_str(gpc, "url", url);
}

// Takes the first name available: the codec descriptor's long name, then the decoder's name in
// capitals, then a plain word for the stream type. It reads ist->par without a test, so the caller
// has to skip streams without parameters.
void print_input_stream_name(GraphPrintContext *gpc, const InputStream *ist)
{
    const NXCodecDescriptor *desc = nx_codec_descriptor_by_id(ist->par->codec_id);
    if (desc && desc->long_name) {
        print_str(gpc, "name", desc->long_name);
        return;
    }
    if (ist->dec && ist->dec->p.name) {
        char upper[256];
        size_t i = 0;
        // Stops at 255 characters to leave room for the terminator. Only a to z are changed, so
        // digits, punctuation and other bytes pass through as they are.
        for (; ist->dec->p.name[i] && i < sizeof(upper) - 1; i++) {
            const char c = ist->dec->p.name[i];
            upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
        upper[i] = 0;
        print_str(gpc, "name", upper);
        return;
    }
    switch (ist->par->codec_type) {
    case NXMEDIA_TYPE_ATTACHMENT: print_str(gpc, "name", "Attachment"); break;
    case NXMEDIA_TYPE_DATA: print_str(gpc, "name", "Data"); break;
    default: print_str(gpc, "name", ""); break;
    }
}

void print_input_files(GraphPrintContext *gpc, InputFile **ifiles, int nb_ifiles)
{
    // Reused for the file, its stream list and each stream, so at any moment it holds only the
    // identifier of the section opened last.
    char id[64];
    section_open_id(gpc, SECTION_ID_INPUTFILES, "Inputs");
    // Files are visited from the last to the first, while the streams inside each file keep
    // ascending order.
    for (int n = nb_ifiles - 1; n >= 0; n--) {
        const InputFile *ifi = ifiles[n];
        if (!ifi)
            continue;
        snprintf(id, sizeof(id), "Input_%d", ifi->index);
        section_open_data(gpc, SECTION_ID_INPUTFILE, id, nullptr, 0);
        print_fmt(gpc, "index", 0, "%d", ifi->index);
        if (ifi->ctx) {
            print_str(gpc, "demuxer_name", ifi->ctx->iformat ? ifi->ctx->iformat->name : nullptr);
            if (ifi->ctx->url)
                print_url(gpc, ifi->ctx->url);
        }

        snprintf(id, sizeof(id), "InputStreams_%d", ifi->index);
        section_open_data(gpc, SECTION_ID_INPUTSTREAMS, id, nullptr, 0);
        for (int i = 0; i < ifi->nb_streams; i++) {
            const InputStream *ist = ifi->streams[i];
            if (!ist || !ist->par)
                continue;
            const char *type = media_type_name(ist->par->codec_type);
            snprintf(id, sizeof(id), "r_in_%d_%d", ifi->index, ist->index);
            section_open_data(gpc, SECTION_ID_INPUTSTREAM, id, type, 0);
            // The identifier was already given to the section header. It is printed again because
            // the section table names "id" as the key that identifies this item.
            print_str(gpc, "id", id);
            print_input_stream_name(gpc, ist);
            print_fmt(gpc, "index", 0, "%d", ist->index);
            if (ist->dec)
                print_opt_str(gpc, "media_type", type);
            section_close(gpc);
        }
        section_close(gpc);
        section_close(gpc);
    }
    section_close(gpc);
}

// Stream 1 of file 0 gives a node "in_0_1" with "source_id" set to "r_in_0_1", which is the
// identifier print_input_files printed for the raw stream. The table links "source_id" to "id", so
// the arrow runs from the stream to its decoder. Streams without a decoder get no node.
void print_decoders(GraphPrintContext *gpc, InputFile **ifiles, int nb_ifiles)
{
    char id[64];
    section_open_id(gpc, SECTION_ID_DECODERS, "Decoders");
    for (int n = 0; n < nb_ifiles; n++) {
        const InputFile *ifi = ifiles[n];
        if (!ifi)
            continue;
        for (int i = 0; i < ifi->nb_streams; i++) {
            const InputStream *ist = ifi->streams[i];
            if (!ist || !ist->decoder)
                continue;
            const char *type = ist->par ? media_type_name(ist->par->codec_type) : nullptr;
            snprintf(id, sizeof(id), "in_%d_%d", ifi->index, ist->index);
            section_open_data(gpc, SECTION_ID_DECODER, id, type, 2);
            print_fmt(gpc, "source_id", 0, "r_in_%d_%d", ifi->index, ist->index);
            print_str(gpc, "id", id);
            print_str(gpc, "name", ist->dec ? ist->dec->p.name : "");
            print_opt_str(gpc, "media_type", type);
            section_close(gpc);
        }
    }
    section_close(gpc);
}

// The counterpart of print_decoders with the link reversed: it runs from "id" to "dest_id", so
// stream 1 of file 0 gives an arrow from "out__0_1" to "r_out__0_1". Streams without an encoder
// are skipped here; print_stream_links connects those that are fed directly by an input stream.
void print_encoders(GraphPrintContext *gpc, OutputFile **ofiles, int nb_ofiles)
{
    char id[64];
    section_open_id(gpc, SECTION_ID_ENCODERS, "Encoders");
    for (int n = 0; n < nb_ofiles; n++) {
        const OutputFile *of = ofiles[n];
        if (!of)
            continue;
        for (int i = 0; i < of->nb_streams; i++) {
            const OutputStream *ost = of->streams[i];
            if (!ost || !ost->st || !ost->st->codecpar || !ost->enc)
                continue;
            const char *type = media_type_name(ost->type);
            snprintf(id, sizeof(id), "out__%d_%d", of->index, ost->index);
            section_open_data(gpc, SECTION_ID_ENCODER, id, type, 2);
            print_str(gpc, "id", id);
            print_fmt(gpc, "dest_id", 0, "r_out__%d_%d", of->index, ost->index);
            NXCodecContext *enc_ctx = ost->enc->enc_ctx;
            const char *name = nullptr;
            if (enc_ctx && enc_ctx->class_record && enc_ctx->class_record->item_name)
                name = enc_ctx->class_record->item_name(enc_ctx);
            print_str(gpc, "name", name ? name : "");
            print_opt_str(gpc, "media_type", type);
            section_close(gpc);
        }
    }
    section_close(gpc);
}

void print_output_files(GraphPrintContext *gpc, OutputFile **ofiles, int nb_ofiles)
{
    char id[64];
    section_open_id(gpc, SECTION_ID_OUTPUTFILES, "Outputs");
    for (int n = nb_ofiles - 1; n >= 0; n--) {
        const OutputFile *of = ofiles[n];
        // A file without a context is passed over together with its streams, since the muxer's
        // name is read from that context below.
        if (!of || !of->ctx)
            continue;
        snprintf(id, sizeof(id), "Output_%d", of->index);
        section_open_data(gpc, SECTION_ID_OUTPUTFILE, id, nullptr, 0);
        print_fmt(gpc, "index", 0, "%d", of->index);
        print_str(gpc, "muxer_name", of->ctx->oformat ? of->ctx->oformat->name : nullptr);
        if (of->url)
            print_url(gpc, of->url);

        snprintf(id, sizeof(id), "OutputStreams_%d", of->index);
        section_open_data(gpc, SECTION_ID_OUTPUTSTREAMS, id, nullptr, 0);
        for (int i = 0; i < of->nb_streams; i++) {
            const OutputStream *ost = of->streams[i];
            if (!ost)
                continue;
            const char *type = media_type_name(ost->type);
            snprintf(id, sizeof(id), "r_out__%d_%d", of->index, ost->index);
            // The identifier has to equal the "dest_id" from print_encoders and the
            // "dest_stream_id" of a stream copy, or those links would end at no node.
            section_open_data(gpc, SECTION_ID_OUTPUTSTREAM, id, type, 0);
            print_str(gpc, "id", id);
            const NXCodecDescriptor *desc =
                ost->st && ost->st->codecpar
                    ? nx_codec_descriptor_by_id(ost->st->codecpar->codec_id)
                    : nullptr;
            print_str(gpc, "name", desc && desc->long_name ? desc->long_name : "unknown");
            print_fmt(gpc, "index", 0, "%d", ost->index);
            print_opt_str(gpc, "media_type", type);
            section_close(gpc);
        }
        section_close(gpc);
        section_close(gpc);
    }
    section_close(gpc);
}

// Connects output streams that take their data straight from an input stream. Streams with a
// filter are left out, because the links inside the stored filter graphs already join their
// decoders and encoders.
void print_stream_links(GraphPrintContext *gpc, OutputFile **ofiles, int nb_ofiles)
{
    section_open(gpc, SECTION_ID_STREAMLINKS);
    for (int n = 0; n < nb_ofiles; n++) {
        const OutputFile *of = ofiles[n];
        if (!of)
            continue;
        for (int i = 0; i < of->nb_streams; i++) {
            const OutputStream *ost = of->streams[i];
            if (!ost || !ost->ist || ost->filter)
                continue;
            const InputStream *ist = ost->ist;
            const int in_file = ist->file ? ist->file->index : 0;
            const char *type = media_type_name(ost->type);
            section_open_data(gpc, SECTION_ID_STREAMLINK, nullptr, type, 0);
            // A copied stream runs from raw stream to raw stream, such as "r_in_0_1" to
            // "r_out__0_0". With an encoder the link joins the codec nodes, "in_0_1" to
            // "out__0_0", and the stretches before and after come from print_decoders and
            // print_encoders.
            if (!ost->enc) {
                print_fmt(gpc, "dest_stream_id", 0, "r_out__%d_%d", of->index, ost->index);
                print_fmt(gpc, "source_stream_id", 0, "r_in_%d_%d", in_file, ist->index);
                print_str(gpc, "operation", "Stream Copy");
            } else {
                print_fmt(gpc, "dest_stream_id", 0, "out__%d_%d", of->index, ost->index);
                print_fmt(gpc, "source_stream_id", 0, "in_%d_%d", in_file, ist->index);
                print_str(gpc, "operation", "Transcode");
            }
            print_opt_str(gpc, "media_type", type);
            section_close(gpc);
        }
    }
    section_close(gpc);
}

// Moves a graph's stored text into the document, once.
void append_stored_graph(GraphPrintContext *gpc, NXBPrint *doc, FilterGraph *fg)
{
    // Skips streams that have no simple graph, and graphs whose rendering failed or was already
    // taken, since both leave an empty buffer.
    if (!fg || !fg->graph_print_buf.len)
        return;
    section_open(gpc, SECTION_ID_FILTERGRAPH);
    // Written directly to the buffer behind the writer, past the formatter, because the text is
    // already formatted. It has to sit between the opening and closing of "graph", as it begins
    // with that section's fields.
    nx_bprint_append_data(doc, fg->graph_print_buf.str, fg->graph_print_buf.len);
    nx_bprint_finalize(&fg->graph_print_buf, nullptr);
    // Leaves the graph with a valid empty buffer, so meeting the same graph again adds nothing and
    // a later finalize still has something well defined to work on.
    nx_bprint_init(&fg->graph_print_buf, 0, NX_BPRINT_SIZE_UNLIMITED);
    section_close(gpc);
}

// Without a target file this returns 0, so the caller can still send the document to the log. The
// name "-" means stdout, where the text is written up to its terminator and len is not used.
int write_document(const char *doc, unsigned len)
{
    if (!print_graphs_file)
        return 0;
    if (!strcmp(print_graphs_file, "-")) {
        fputs(doc, stdout);
        fflush(stdout);
        return 0;
    }
    NXIOContext *io = nullptr;
    int ret = nxio_open(&io, print_graphs_file, NXIO_FLAG_WRITE);
    if (ret < 0) {
        nx_log(nullptr, NX_LOG_ERROR, "Failed to open graph output file, \"%s\": %s\n",
               print_graphs_file, nx_err2str(ret));
        return ret;
    }
    // The write takes an int, so the unsigned length is capped at INT32_MAX before the cast to
    // keep it from turning negative.
    nxio_write(io, reinterpret_cast<const uint8_t *>(doc), static_cast<int>(NXMIN(len, INT32_MAX)));
    // The result of closing becomes the result of the function, so a failure at this point is both
    // logged and returned.
    ret = nxio_closep(&io);
    if (ret < 0)
        nx_log(nullptr, NX_LOG_ERROR,
               "Error closing graph output file, loss of information possible: %s\n",
               nx_err2str(ret));
    return ret;
}

} // namespace

// Renders fg into its own graph_print_buf and returns 0 or a negative error. A null graph is
// allowed: the description, inputs and outputs are printed without a filter section. On failure
// the buffer is left empty, which makes write_execution_graphs pass the graph over.
int graph_print_filtergraph(FilterGraph *fg, NXFilterGraph *graph)
{
    NXBPrint *target = &fg->graph_print_buf;
    // Drops the text of an earlier rendering of the same graph. graph_print_open initializes the
    // buffer afresh, so without this the old allocation would be lost.
    nx_bprint_finalize(target, nullptr);

    GraphPrintContext *gpc = nullptr;
    int ret = graph_print_open(&gpc, target);
    if (ret < 0)
        return ret;

    // The stored text starts inside "graph": the document writes the
    // enclosing sections itself.
    section_open(gpc, SECTION_ID_ROOT);
    section_open(gpc, SECTION_ID_FILTERGRAPHS);
    section_open(gpc, SECTION_ID_FILTERGRAPH);
    // Discards the headers just written but leaves the context three sections deep. The fields
    // that follow are therefore formatted for the depth they will have once spliced into the
    // document.
    nx_bprint_clear(target);

    print_int(gpc, "graph_index", fg->index);
    print_fmt(gpc, "name", 0, "Graph %d.%d", gpc->id, fg->index);
    print_fmt(gpc, "id", 0, "Graph_%d_%d", gpc->id, fg->index);
    print_str(gpc, "description", fg->graph_desc ? fg->graph_desc : "");

    NXDictionary *input_map = nullptr;
    NXDictionary *output_map = nullptr;
    ret = print_graph_inputs_outputs(gpc, fg, &input_map, &output_map);

    // After a failed map entry the filters are skipped, as their links could point to the wrong
    // nodes. The steps below still run, so the maps and the context are released on this path too.
    if (graph && ret >= 0) {
        char graph_id[64];
        snprintf(graph_id, sizeof(graph_id), "Graph_%d_%d", gpc->id, fg->index);
        section_open_data(gpc, SECTION_ID_FILTERS, graph_id, nullptr, 0);
        if (gpc->is_diagram) {
            print_fmt(gpc, "name", 0, "Graph %d.%d", gpc->id, fg->index);
            print_str(gpc, "description", fg->graph_desc ? fg->graph_desc : "");
            print_str(gpc, "id", graph_id);
        }
        for (unsigned i = 0; i < graph->nb_filters; i++) {
            const NXFilterContext *filter = graph->filters[i];
            // A filter recorded in either map is not drawn in a diagram. Its neighbours are
            // printed with links to the "in_" or "out_" node in its place, so the drawing stays
            // connected.
            if (gpc->skip_bound_filters && (map_value(input_map, filter->name) ||
                                            map_value(output_map, filter->name)))
                continue;
            print_filter(gpc, filter, input_map, output_map);
        }
        section_close(gpc);
    }

    nx_dict_free(&input_map);
    nx_dict_free(&output_map);

    // Diagrams write the links of this graph when "graphs" closes; other
    // formats leave "graph" open for the document.
    if (gpc->is_diagram) {
        section_close(gpc);
        section_close(gpc);
    }
    graph_print_close(&gpc);
    if (ret < 0)
        nx_bprint_clear(target);
    return ret;
}

// Builds and delivers the whole document, returning 0 or a negative error from opening or writing.
// It takes the stored text out of the graphs, so a second call would find their buffers empty
// unless they were rendered again.
int write_execution_graphs(FilterGraph **graphs, int nb_graphs, InputFile **ifiles,
                           int nb_ifiles, OutputFile **ofiles, int nb_ofiles)
{
    NXBPrint doc;
    GraphPrintContext *gpc = nullptr;
    int ret = graph_print_open(&gpc, &doc);
    if (ret >= 0) {
        section_open(gpc, SECTION_ID_ROOT);
        section_open(gpc, SECTION_ID_FILTERGRAPHS);
        for (int i = 0; i < nb_graphs; i++)
            append_stored_graph(gpc, &doc, graphs[i]);
        // Simple graphs hang on their output streams and not on the graphs array, so they are
        // gathered separately. They have to be added before "graphs" is closed below.
        for (int n = 0; n < nb_ofiles; n++) {
            const OutputFile *of = ofiles[n];
            for (int i = 0; of && i < of->nb_streams; i++)
                if (of->streams[i])
                    append_stored_graph(gpc, &doc, of->streams[i]->fg_simple);
        }
        section_close(gpc);

        print_input_files(gpc, ifiles, nb_ifiles);
        print_decoders(gpc, ifiles, nb_ifiles);
        print_encoders(gpc, ofiles, nb_ofiles);
        print_output_files(gpc, ofiles, nb_ofiles);
        print_stream_links(gpc, ofiles, nb_ofiles);
        // Closes the root before the buffer is read, so that the closing text is part of what gets
        // written.
        section_close(gpc);

        // Keeps the length within what the buffer holds, leaving out the terminator: size 100
        // allows at most 99. A buffer of size 0 gives 0, which also keeps size - 1 from wrapping
        // around.
        const unsigned len = doc.size ? NXMIN(doc.len, doc.size - 1) : 0;
        ret = write_document(doc.str, len);
        // Logging comes in addition to the file. It is skipped when writing failed, so the error
        // remains the last result.
        if (ret >= 0 && print_graphs)
            nx_log(nullptr, NX_LOG_INFO, "%s    %c", doc.str, '\n');
    }

    // Also reached when opening failed: gpc is then null, which graph_print_close accepts, and doc
    // was initialized before anything could fail.
    graph_print_close(&gpc);
    nx_bprint_finalize(&doc, nullptr);
    // Comes after the context is closed, because the diagram configuration holds pointers obtained
    // from resource_lookup.
    resources_release();
    return ret;
}
