// "mermaid" and "mermaidhtml": the section tree as a Mermaid diagram,
// optionally inside an HTML page that renders it.
#include "krtools/textformat/tf_mermaid.h"

#include <cinttypes>
#include <cstddef>
#include <cstring>

#include "krtools/textformat/tf_internal.h"
#include "libnxutil/dict.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxstring.h"

namespace {

// Turns nested sections into Mermaid source. Subgraphs and shapes are written as they open, while
// links wait in link_buf until a level 1 section closes. A header below the root resets the
// MermaidLevel slot of its depth, the print functions fill it with identifiers or write label
// text, and the footer closes the markup and lets add_edge queue a link if both ends are known.
// The root header and footer frame the diagram and, with create_html, copy the page template
// around it. The configured diagram type selects flowchart or entity relationship syntax
// throughout.
struct MermaidLevel {
    char *id;
    // Taken from the section data of link sections; add_edge puts it in front of the link's
    // identifier when link coloring is on.
    char *type;
    char *src_id;
    char *dest_id;
    // Selects the cardinality symbols in add_edge; used for entity relationship diagrams only.
    int64_t link_type;
    // text_block and stadium record which opening the header wrote, so that the footer writes the
    // matching close. With both at 0 the shape uses plain round brackets.
    int text_block;
    int stadium;
    // Set while the subgraph title can still take text. The first child's header or the subgraph's
    // own footer, whichever comes first, closes the title and clears this.
    int subgraph_label_open;
};

struct MermaidContext {
    const NXClass *klass;
    // Borrowed, not freed by mermaid_uninit, so it has to stay valid through the root footer. Null
    // selects a flowchart with no stylesheet.
    NXTextDiagramConfig *diagram_config;
    int indent_level;
    int create_html;
    int enable_link_colors;
    // Indexed by tctx->level, like tctx->section_pbuf, so an open parent keeps its state while its
    // children are printed.
    MermaidLevel section_data[NX_TEXTFORMAT_MAX_LEVELS];
    unsigned nb_link_captions[NX_TEXTFORMAT_MAX_LEVELS];
    // Link lines gathered since the last level 1 footer.
    NXBPrint link_buf;
    // Source and destination pairs already queued. It is not emptied when link_buf is written out,
    // so a pair appears once in the whole output.
    NXDictionary *link_dict;
};

#define OFFSET(x) offsetof(MermaidContext, x)

const NXOption mermaid_options[] = {
    { "link_coloring", "enable colored links (requires Mermaid >= 11.5)",
      OFFSET(enable_link_colors), NX_OPT_TYPE_BOOL, { .i64 = 1 }, 0, 1, 0, nullptr },
    { nullptr, nullptr, 0, 0, { .i64 = 0 }, 0, 0, 0, nullptr },
};

#undef OFFSET

const NXClass mermaid_class = tf_make_class("mermaid", mermaid_options);

// Marks two different places: the stylesheet slot in the init directives below, and the spot in
// the HTML template where the diagram goes.
constexpr const char html_token[] = "__###__";

// Pairs both diagram types share.
#define THEME_PAIRS                                                                    \
    "\"themeCSS\": \"__###__\","                                                      \
    "\"fontFamily\": \"Roboto,Segoe UI,sans-serif\","                                 \
    "\"themeVariables\": { "                                                          \
    "\"clusterBkg\": \"white\", "                                                    \
    "\"primaryBorderColor\": \"gray\", "                                             \
    "\"lineColor\": \"gray\", "                                                      \
    "\"secondaryTextColor\": \"gray\", "                                             \
    "\"tertiaryBorderColor\": \"gray\", "                                            \
    "\"primaryTextColor\": \"#666\", "                                               \
    "\"secondaryTextColor\": \"red\" "                                               \
    "},"

// Mermaid reads its settings from this %%{init}%% block at the head of the diagram text, so it is
// written before the diagram keyword.
constexpr const char init_directive_flowchart[] =
    "%%{init: {"
    "\"theme\": \"base\","
    "\"curve\": \"monotoneX\","
    "\"rankSpacing\": 10,"
    "\"nodeSpacing\": 10,"
    THEME_PAIRS
    "\"flowchart\": { "
    "\"subGraphTitleMargin\": { \"top\": -15, \"bottom\": 20 }, "
    "\"diagramPadding\": 20, "
    "\"curve\": \"monotoneX\" "
    "}"
    " }}%%\n\n";

// Same idea for entity relationship diagrams, with wider spacing and the elk layout requested.
constexpr const char init_directive_er[] =
    "%%{init: {"
    "\"theme\": \"base\","
    "\"layout\": \"elk\","
    "\"curve\": \"monotoneX\","
    "\"rankSpacing\": 65,"
    "\"nodeSpacing\": 60,"
    THEME_PAIRS
    "\"er\": { "
    "\"diagramPadding\": 12, "
    "\"entityPadding\": 4, "
    "\"minEntityWidth\": 150, "
    "\"minEntityHeight\": 20, "
    "\"curve\": \"monotoneX\" "
    "}"
    " }}%%\n\n";

// Gradients the stylesheet refers to by id.
constexpr const char gradient_def_line[] =
    "  gradient_def@{ shape: text, label: \""
    "<svg xmlns='http://www.w3.org/2000/svg' width='1' height='1'><defs>"
    "<linearGradient id='kr-filtergradient' x1='0%' y1='0%' x2='0%' y2='100%'>"
    "<stop offset='0%' style='stop-color:hsl(0, 0%, 98.6%);' />"
    "<stop offset='50%' style='stop-color:hsl(0, 0%, 100%);' />"
    "<stop offset='100%' style='stop-color:hsl(0, 0%, 96.5%);' />"
    "</linearGradient>"
    "<radialGradient id='kr-radgradient' cx='50%' cy='50%' r='100%' fx='45%' fy='40%'>"
    "<stop offset='25%' stop-color='hsl(0, 0%, 100%)' />"
    "<stop offset='100%' stop-color='hsl(0, 0%, 96%)' />"
    "</radialGradient>"
    "</defs></svg>\" }\n";

NXDiagramType diagram_type(const MermaidContext *mmc)
{
    return mmc->diagram_config ? mmc->diagram_config->diagram_type : NX_DIAGRAMTYPE_GRAPH;
}

// Two columns per level. Headers raise indent_level before calling this, and footers lower it only
// after their last indented line.
void mermaid_indent(NXTextContext *tctx)
{
    MermaidContext *mmc = static_cast<MermaidContext *>(tctx->priv);
    writer_printf(tctx, "%*c", mmc->indent_level * 2, ' ');
}

// Drops what a section left in its slot. Later tests such as the one on lvl->id rely on the
// pointers being null afterwards.
void free_level(MermaidLevel *lvl)
{
    nx_freep(&lvl->id);
    nx_freep(&lvl->type);
    nx_freep(&lvl->src_id);
    nx_freep(&lvl->dest_id);
    lvl->link_type = 0;
    lvl->text_block = 0;
    lvl->stadium = 0;
    lvl->subgraph_label_open = 0;
}

// Replaces an owned string with a copy of src, so the caller's string need not outlive the call. A
// null src just drops the old value.
void set_string(char **dst, const char *src)
{
    nx_freep(dst);
    if (src)
        *dst = nx_strdup(src);
}

int mermaid_init(NXTextContext *tctx)
{
    MermaidContext *mmc = static_cast<MermaidContext *>(tctx->priv);
    nx_bprint_init(&mmc->link_buf, 1, NX_BPRINT_SIZE_UNLIMITED);
    return 0;
}

// The HTML variant differs from the plain one only by this flag, which the root header and footer
// check.
int mermaid_init_html(NXTextContext *tctx)
{
    MermaidContext *mmc = static_cast<MermaidContext *>(tctx->priv);
    int ret = mermaid_init(tctx);
    mmc->create_html = 1;
    return ret;
}

void mermaid_uninit(NXTextContext *tctx)
{
    MermaidContext *mmc = static_cast<MermaidContext *>(tctx->priv);
    if (mmc->link_buf.str) // not set when the open failed before init
        nx_bprint_finalize(&mmc->link_buf, nullptr);
    nx_dict_free(&mmc->link_dict);
    // Slots are otherwise freed only when another section opens at the same depth, so the last
    // strings of each level are still held here.
    for (MermaidLevel &lvl : mmc->section_data)
        free_level(&lvl);
}

// Start of the page template's token, or null with the error logged.
const char *find_html_token(NXTextContext *tctx, const char *html_template)
{
    const char *token = html_template ? nx_stristr(html_template, html_token) : nullptr;
    if (!token)
        nx_log(tctx, NX_LOG_ERROR,
               "Unable to locate the required token (__###__) in the html template.");
    return token;
}

// The level is a parameter because a child's header closes its parent's title, while a footer
// closes its own.
void write_label_close(NXTextContext *tctx, int level)
{
    MermaidContext *mmc = static_cast<MermaidContext *>(tctx->priv);
    if (tctx->section_pbuf[level].len)
        writer_printf(tctx, "%s", tctx->section_pbuf[level].str);
    writer_put_str(tctx, "</div>\"]\n");
    mmc->section_data[level].subgraph_label_open = 0;
}

// Puts the start of the page, the init directive and the diagram keyword in front of everything
// else. The directive is built first, with the stylesheet placed in its token slot.
void mermaid_print_root_header(NXTextContext *tctx)
{
    MermaidContext *mmc = static_cast<MermaidContext *>(tctx->priv);
    const NXTextDiagramConfig *cfg = mmc->diagram_config;
    NXDiagramType type = diagram_type(mmc);

    // The stylesheet ends up inside a quoted string on the directive's single line, so line breaks
    // become spaces and single quotes get a backslash.
    char *css = nx_strireplace(cfg && cfg->diagram_css ? cfg->diagram_css : "", "\n", " ");
    char *css_escaped = nullptr;
    if (css)
        nx_escape(&css_escaped, css, "'", NX_ESCAPE_MODE_BACKSLASH, NX_ESCAPE_FLAG_STRICT);
    char *directive = nx_strireplace(
        type == NX_DIAGRAMTYPE_GRAPH ? init_directive_flowchart : init_directive_er,
        html_token, css_escaped ? css_escaped : "");

    if (mmc->create_html) {
        const char *tmpl = cfg ? cfg->html_template : nullptr;
        const char *token = find_html_token(tctx, tmpl);
        // Without the token there is no known place for the diagram, so neither page text nor
        // diagram keyword is written; the temporary strings are still freed.
        if (!token)
            goto end;
        // Copies the template up to, but not including, the token. The root footer writes the part
        // after it.
        for (const char *p = tmpl; p < token; p++)
            writer_w8(tctx, *p);
    }

    if (directive)
        writer_put_str(tctx, directive);
    if (type == NX_DIAGRAMTYPE_GRAPH) {
        writer_put_str(tctx, "flowchart LR\n");
        writer_put_str(tctx, gradient_def_line);
    } else {
        writer_put_str(tctx, "erDiagram\n");
    }

end:
    nx_free(css);
    nx_free(css_escaped);
    nx_free(directive);
}

// Opens the markup for a section and leaves in its slot what the footer needs to close it.
// Sections that are neither subgraph nor shape may still open a tag or start collecting link
// captions.
void mermaid_print_section_header(NXTextContext *tctx, const void *data)
{
    MermaidContext *mmc = static_cast<MermaidContext *>(tctx->priv);
    const NXTextSectionData *sec_ctx = static_cast<const NXTextSectionData *>(data);
    const NXTextSection *section = tf_get_section(tctx, 1);
    if (!section)
        return;
    const NXTextSection *parent_section = tf_get_parent_section(tctx);
    NXBPrint *buf = &tctx->section_pbuf[tctx->level];
    MermaidLevel *lvl = &mmc->section_data[tctx->level];
    const char *id = sec_ctx ? sec_ctx->id : nullptr;

    if (!parent_section) {
        mermaid_print_root_header(tctx);
        return;
    }

    // A child can't be placed inside its parent's title, so the title is finished first. Only the
    // first child finds it open.
    if ((parent_section->flags & NX_TEXTFORMAT_SECTION_FLAG_IS_SUBGRAPH) &&
        mmc->section_data[tctx->level - 1].subgraph_label_open)
        write_label_close(tctx, tctx->level - 1);

    // The slot still holds the identifiers of the previous section at this depth; keeping them
    // could produce a link that this section never named.
    free_level(lvl);

    if (section->flags & NX_TEXTFORMAT_SECTION_FLAG_IS_SUBGRAPH) {
        nx_bprint_clear(buf);
        writer_put_str(tctx, "\n");
        mmc->indent_level++;
        if (id) {
            mermaid_indent(tctx);
            writer_printf(tctx, "subgraph %s[\"<div class=\"kr-%s\">", id, section->name);
        } else {
            nx_log(tctx, NX_LOG_ERROR,
                   "Unable to write subgraph start. Missing id field. Section: %s",
                   section->name);
        }
        lvl->subgraph_label_open = 1;
        set_string(&lvl->id, id);
    } else if (section->flags & NX_TEXTFORMAT_SECTION_FLAG_IS_SHAPE) {
        nx_bprint_clear(buf);
        writer_put_str(tctx, "\n");
        mmc->indent_level++;
        if (id) {
            set_string(&lvl->id, id);
            mermaid_indent(tctx);
            if (diagram_type(mmc) == NX_DIAGRAMTYPE_GRAPH) {
                // Bit 1 is tested first and wins when both bits are set.
                if (sec_ctx->shape_flags & 1) {
                    writer_printf(tctx, "%s@{ shape: text, label: \"", id);
                    lvl->text_block = 1;
                } else if (sec_ctx->shape_flags & 2) {
                    writer_printf(tctx, "%s([\"", id);
                    lvl->stadium = 1;
                } else {
                    writer_printf(tctx, "%s(\"", id);
                }
            } else {
                writer_printf(tctx, "%s {\n", id);
            }
        } else {
            nx_log(tctx, NX_LOG_ERROR, "Unable to write shape start. Missing id field. Section: %s",
                   section->name);
        }
    }

    if (section->flags & NX_TEXTFORMAT_SECTION_PRINT_TAGS) {
        if (sec_ctx && sec_ctx->type)
            writer_printf(tctx, "<div class=\"kr-%s %s\">", section->name, sec_ctx->type);
        else
            writer_printf(tctx, "<div class=\"kr-%s\">", section->name);
    }

    // Starts an empty caption for this link. The type is stored here, after free_level, which
    // would otherwise erase it.
    if (section->flags & NX_TEXTFORMAT_SECTION_FLAG_HAS_LINKS) {
        nx_bprint_clear(buf);
        mmc->nb_link_captions[tctx->level] = 0;
        if (sec_ctx && sec_ctx->type)
            set_string(&lvl->type, sec_ctx->type);
    }
}

void write_class_line(NXTextContext *tctx, const char *id, const char *name)
{
    mermaid_indent(tctx);
    writer_printf(tctx, "class %s kr-%s\n", id, name);
}

// Queues a link from the current section, provided it has links and both identifiers were seen.
// Runs from the footer because the identifiers arrive as ordinary items.
void add_edge(NXTextContext *tctx, const NXTextSection *section)
{
    MermaidContext *mmc = static_cast<MermaidContext *>(tctx->priv);
    MermaidLevel *lvl = &mmc->section_data[tctx->level];
    NXBPrint *buf = &tctx->section_pbuf[tctx->level];

    if (!lvl->src_id || !lvl->dest_id ||
        !(section->flags & NX_TEXTFORMAT_SECTION_FLAG_HAS_LINKS))
        return;

    char *key = nx_asprintf("%s--%s", lvl->src_id, lvl->dest_id);
    if (!key)
        return;
    // The first link between two ends wins, and a later one is dropped along with its caption.
    // Direction counts: A--B and B--A are different keys.
    if (nx_dict_get(mmc->link_dict, key, nullptr, 0)) {
        nx_free(key);
        return;
    }
    nx_dict_set(&mmc->link_dict, key, key, 0);
    nx_free(key);

    if (diagram_type(mmc) == NX_DIAGRAMTYPE_GRAPH) {
        // The link gets an identifier that begins with its type: source A, type video and
        // destination B give "A video-A-B@==> B", and without a type "A ==> B".
        if (lvl->type && mmc->enable_link_colors)
            nx_bprintf(&mmc->link_buf, "\n  %s %s-%s-%s@==", lvl->src_id, lvl->type, lvl->src_id,
                       lvl->dest_id);
        else
            nx_bprintf(&mmc->link_buf, "\n  %s ==", lvl->src_id);

        if (buf->len) {
            nx_bprintf(&mmc->link_buf, " \"%s", buf->str);
            // Adds one blank line per caption line, so the label grows to twice its text height.
            for (unsigned i = 0; i < mmc->nb_link_captions[tctx->level]; i++)
                nx_bprintf(&mmc->link_buf, "%s", "<br>&nbsp;");
            nx_bprintf(&mmc->link_buf, "\" ==");
        }
        nx_bprintf(&mmc->link_buf, "> %s", lvl->dest_id);
    } else {
        nx_bprintf(&mmc->link_buf, "\n  %s", lvl->src_id);
        // The symbols give the count at each end: 0 is one to many, 1 many to one, 3 many to many,
        // and any other value one to one.
        switch (lvl->link_type) {
        case 0: nx_bprintf(&mmc->link_buf, " ||--o{ "); break;
        case 1: nx_bprintf(&mmc->link_buf, " }o--|| "); break;
        case 3: nx_bprintf(&mmc->link_buf, " }o--o{ "); break;
        default: nx_bprintf(&mmc->link_buf, " ||--|| "); break;
        }
        nx_bprintf(&mmc->link_buf, "%s : \"\"", lvl->dest_id);
    }
}

// Closes in the reverse order of the header: the tag first, since it lies inside the label, then
// the label and shape or the subgraph.
void mermaid_print_section_footer(NXTextContext *tctx)
{
    MermaidContext *mmc = static_cast<MermaidContext *>(tctx->priv);
    const NXTextSection *section = tf_get_section(tctx, 1);
    if (!section)
        return;
    MermaidLevel *lvl = &mmc->section_data[tctx->level];

    if (section->flags & NX_TEXTFORMAT_SECTION_PRINT_TAGS)
        writer_put_str(tctx, "</div>");

    if (section->flags & NX_TEXTFORMAT_SECTION_FLAG_IS_SHAPE) {
        if (diagram_type(mmc) == NX_DIAGRAMTYPE_GRAPH) {
            // The @{ } form gets its class from a separate line, which needs the identifier; the
            // bracket forms carry it as a ::: suffix.
            if (lvl->text_block) {
                writer_put_str(tctx, "\"}\n");
                if (lvl->id)
                    write_class_line(tctx, lvl->id, section->name);
            } else if (lvl->stadium) {
                writer_printf(tctx, "\"]):::kr-%s\n", section->name);
            } else {
                writer_printf(tctx, "\"):::kr-%s\n", section->name);
            }
        } else {
            mermaid_indent(tctx);
            writer_put_str(tctx, "}\n\n");
        }
        mmc->indent_level--;
    } else if (section->flags & NX_TEXTFORMAT_SECTION_FLAG_IS_SUBGRAPH) {
        // Still open only when no child section was printed in this subgraph.
        if (lvl->subgraph_label_open)
            write_label_close(tctx, tctx->level);
        mermaid_indent(tctx);
        writer_put_str(tctx, "end\n");
        if (lvl->id)
            write_class_line(tctx, lvl->id, section->name);
        mmc->indent_level--;
    }

    // Has to come before the flush below, so that the link of a level 1 section goes out with
    // those of its children.
    add_edge(tctx, section);

    if (tctx->level == 0) {
        writer_put_str(tctx, "\n");
        if (mmc->create_html) {
            const char *tmpl = mmc->diagram_config ? mmc->diagram_config->html_template : nullptr;
            // Looks the token up again and writes the template from just behind it, which
            // completes the page begun by the root header.
            const char *token = find_html_token(tctx, tmpl);
            if (token)
                writer_put_str(tctx, token + strlen(html_token));
        }
    } else if (tctx->level == 1) {
        // Waiting until level 1 places the links after the subgraphs and shapes nested in that
        // section, not in the middle of them.
        if (mmc->link_buf.len) {
            writer_put_str(tctx, mmc->link_buf.str);
            nx_bprint_clear(&mmc->link_buf);
        }
        writer_put_str(tctx, "\n");
    }
}

// Stores the identifiers a section's keys carry; 1 when the key was one.
// One key may carry several (a link's destination is often the section's
// own identifier), so every key is looked at.
int store_key_value(MermaidLevel *lvl, const NXTextSection *section, const char *key,
                    const char *str, int64_t num)
{
    int matched = 0;
    if (section->id_key && !strcmp(key, section->id_key)) {
        set_string(&lvl->id, str);
        matched = 1;
    }
    if (section->src_id_key && !strcmp(key, section->src_id_key)) {
        set_string(&lvl->src_id, str);
        matched = 1;
    }
    if (section->dest_id_key && !strcmp(key, section->dest_id_key)) {
        set_string(&lvl->dest_id, str);
        matched = 1;
    }
    if (section->linktype_key && !strcmp(key, section->linktype_key)) {
        // Only an integer item carries a link type; a string under this key resets it to 0.
        lvl->link_type = str ? 0 : num;
        matched = 1;
    }
    return matched;
}

// A value made safe for a label: double quotes would end the label and
// become apostrophes; &, < and > would be read as markup by the page and
// the renderer and become character references.
char *label_text(const char *str)
{
    char *unquoted = nx_strireplace(str, "\"", "'");
    if (!unquoted)
        return nullptr;
    NXBPrint bp;
    nx_bprint_init(&bp, 1, NX_BPRINT_SIZE_UNLIMITED);
    nx_bprint_escape(&bp, unquoted, nullptr, NX_ESCAPE_MODE_XML, 0);
    nx_free(unquoted);
    char *out = nullptr;
    // An incomplete buffer is released and null returned, so no cut-off text reaches a label;
    // mermaid_print_value then writes an empty span. Otherwise the caller owns the result and
    // frees it with nx_free.
    if (!nx_bprint_is_complete(&bp)) {
        nx_bprint_finalize(&bp, nullptr);
        return nullptr;
    }
    nx_bprint_finalize(&bp, &out);
    return out;
}

// Common path for strings and integers: a null str means that num holds the value. An item ends up
// as an identifier, label text, a table column or a link caption, or is dropped when its section
// has no use for it.
void mermaid_print_value(NXTextContext *tctx, const char *key, const char *str, int64_t num)
{
    MermaidContext *mmc = static_cast<MermaidContext *>(tctx->priv);
    const NXTextSection *section = tf_get_section(tctx, 1);
    if (!section)
        return;
    MermaidLevel *lvl = &mmc->section_data[tctx->level];

    // Keys that name an identifier or link type steer the diagram and are not shown as text.
    if (store_key_value(lvl, section, key, str, num))
        return;

    // Shapes and tagged sections write straight into the open label, a subgraph only while its
    // title is open. Other sections with links collect the text in section_pbuf for add_edge.
    if ((section->flags &
         (NX_TEXTFORMAT_SECTION_FLAG_IS_SHAPE | NX_TEXTFORMAT_SECTION_PRINT_TAGS)) ||
        ((section->flags & NX_TEXTFORMAT_SECTION_FLAG_IS_SUBGRAPH) && lvl->subgraph_label_open)) {
        if (diagram_type(mmc) == NX_DIAGRAMTYPE_GRAPH) {
            if (str) {
                char *tmp = label_text(str);
                writer_printf(tctx, "<span class=\"%s\">%s</span>", key, tmp ? tmp : "");
                nx_free(tmp);
            } else {
                writer_printf(tctx, "<span class=\"%s\">%s: %" PRId64 "</span>", key, key, num);
            }
        } else if (str && str[0] && key[0] != '_') {
            const char *col_type = "";
            // Compares by value: if lvl->id is "t1", a column holding t1 is marked PK. Only
            // identifiers already stored count, so they must arrive before the columns they should
            // mark.
            if (lvl->id && !strcmp(str, lvl->id))
                col_type = "PK";
            else if ((lvl->dest_id && !strcmp(str, lvl->dest_id)) ||
                     (lvl->src_id && !strcmp(str, lvl->src_id)))
                col_type = "FK";
            mermaid_indent(tctx);
            writer_printf(tctx, "    %s %s %s\n", key, str, col_type);
        }
    } else if (section->flags & NX_TEXTFORMAT_SECTION_FLAG_HAS_LINKS) {
        NXBPrint *buf = &tctx->section_pbuf[tctx->level];
        // Captions are separated by a line break, so none is put before the first.
        if (buf->len)
            nx_bprintf(buf, "%s", "<br>");
        if (str) {
            char *tmp = label_text(str);
            nx_bprintf(buf, "<span>%s</span>", tmp ? tmp : "");
            nx_free(tmp);
        } else
            nx_bprintf(buf, "<span>%s: %" PRId64 "</span>", key, num);
        // add_edge turns this count into padding lines.
        mmc->nb_link_captions[tctx->level]++;
    }
}

void mermaid_print_str(NXTextContext *tctx, const char *key, const char *value)
{
    mermaid_print_value(tctx, key, value, 0);
}

// The null string is what marks the value as an integer.
void mermaid_print_int(NXTextContext *tctx, const char *key, int64_t value)
{
    mermaid_print_value(tctx, key, nullptr, value);
}

} // namespace

// Casts priv unchecked, so tctx must belong to one of the two formatters below. Call it before the
// root section opens, because the root header already reads the stylesheet, template and diagram
// type.
void mermaid_set_diagram_config(NXTextContext *tctx, NXTextDiagramConfig *diagram_config)
{
    MermaidContext *mmc = static_cast<MermaidContext *>(tctx->priv);
    mmc->diagram_config = diagram_config;
}

const NXTextFormatter nxtextformatter_mermaid = {
    &mermaid_class,
    sizeof(MermaidContext),
    "mermaid",
    mermaid_init,
    mermaid_uninit,
    mermaid_print_section_header,
    mermaid_print_section_footer,
    mermaid_print_int,
    mermaid_print_str,
    NX_TEXTFORMAT_FLAG_IS_DIAGRAM_FORMATTER,
};

// Shares the options, context and callbacks of "mermaid"; only the name and the init function
// differ.
const NXTextFormatter nxtextformatter_mermaidhtml = {
    &mermaid_class,
    sizeof(MermaidContext),
    "mermaidhtml",
    mermaid_init_html,
    mermaid_uninit,
    mermaid_print_section_header,
    mermaid_print_section_footer,
    mermaid_print_int,
    mermaid_print_str,
    NX_TEXTFORMAT_FLAG_IS_DIAGRAM_FORMATTER,
};
