// "json": nested objects and arrays, four spaces per level.
#include <cinttypes>
#include <cstddef>
#include <cstring>

#include "krtools/textformat/tf_internal.h"

namespace {

// Streams JSON as sections open and close, without building a tree. A header writes the separator,
// name and opening bracket and raises indent_level; the matching footer lowers it and writes the
// closing bracket, so the two must be paired. Items go through json_item_start, which decides from
// the nb_item counters whether a separator is due. The spacing strings are fixed once in json_init
// from the compact option.
struct JSONContext {
    const NXClass *klass;
    int indent_level;
    int compact;
    const char *item_sep;
    const char *item_start_end;
};

#define OFFSET(x) offsetof(JSONContext, x)

const NXOption json_options[] = {
    { "compact", "enable compact output", OFFSET(compact), NX_OPT_TYPE_BOOL, { .i64 = 0 }, 0, 1,
      0, nullptr },
    { "c", "enable compact output", OFFSET(compact), NX_OPT_TYPE_BOOL, { .i64 = 0 }, 0, 1, 0,
      nullptr },
    { nullptr, nullptr, 0, 0, { .i64 = 0 }, 0, 0, 0, nullptr },
};

#undef OFFSET

const NXClass json_class = tf_make_class("json", json_options);

// Reads compact, so the options must already be applied. The separators are string literals and
// need no release.
int json_init(NXTextContext *tctx)
{
    JSONContext *json = static_cast<JSONContext *>(tctx->priv);
    json->item_sep = json->compact ? ", " : ",\n";
    json->item_start_end = json->compact ? " " : "\n";
    return 0;
}

// Returns dst's own text, valid until the buffer is cleared or finalized. A null src is logged and
// gives null, not an empty string.
const char *json_escape_str(NXBPrint *dst, const char *src, void *log_ctx)
{
    // The two tables run in parallel: the index of a character in json_escape picks its letter in
    // json_subst, so a tab becomes \t. Keep them the same length and order.
    static const char json_escape[] = { '"', '\\', '\b', '\f', '\n', '\r', '\t', 0 };
    static const char json_subst[] = { '"', '\\', 'b', 'f', 'n', 'r', 't', 0 };

    if (!src) {
        nx_log(log_ctx, NX_LOG_WARNING, "Cannot escape NULL string, returning NULL\n");
        return nullptr;
    }
    for (const char *p = src; *p; p++) {
        // strchr would also match the terminating 0, but the loop ends before *p can be 0.
        const char *s = strchr(json_escape, *p);
        if (s) {
            nx_bprint_chars(dst, '\\', 1);
            nx_bprint_chars(dst, json_subst[s - json_escape], 1);
        } else if (static_cast<unsigned char>(*p) < 32) {
            nx_bprintf(dst, "\\u00%02x", static_cast<unsigned char>(*p));
        } else {
            nx_bprint_chars(dst, *p, 1);
        }
    }
    return dst->str;
}

void json_indent(NXTextContext *tctx)
{
    JSONContext *json = static_cast<JSONContext *>(tctx->priv);
    // The width includes the space itself, so level 2 gives eight columns. Level 0 still gives one
    // space, because %c prints its character whatever the width.
    writer_printf(tctx, "%*c", json->indent_level * 4, ' ');
}

void json_print_section_header(NXTextContext *tctx, const void *)
{
    JSONContext *json = static_cast<JSONContext *>(tctx->priv);
    NXBPrint buf;
    const NXTextSection *section = tf_get_section(tctx, 1);
    if (!section)
        return;
    const NXTextSection *parent_section = tf_get_parent_section(tctx);

    // The counter of the parent level tells whether something precedes this section there. The
    // line break is used in compact mode too.
    if (tctx->level && tctx->nb_item[tctx->level - 1])
        writer_put_str(tctx, ",\n");

    // A wrapper has no name to print. It returns before buf is initialized, so there is nothing to
    // finalize.
    if (section->flags & NX_TEXTFORMAT_SECTION_FLAG_IS_WRAPPER) {
        writer_put_str(tctx, "{\n");
        json->indent_level++;
        return;
    }

    nx_bprint_init(&buf, 1, NX_BPRINT_SIZE_UNLIMITED);
    json_indent(tctx);
    json->indent_level++;
    if (section->flags & NX_TEXTFORMAT_SECTION_FLAG_IS_ARRAY) {
        writer_printf(tctx, "\"%s\": [\n", json_escape_str(&buf, section->name, tctx));
    } else if (!parent_section) {
        writer_printf(tctx, "{%s", json->item_start_end);
    } else if (parent_section->flags & NX_TEXTFORMAT_SECTION_FLAG_IS_ARRAY) {
        writer_printf(tctx, "{%s", json->item_start_end);
        // Array elements are anonymous objects, so in an array of mixed types the section name is
        // kept as a first "type" item. Counting it in nb_item makes the next entry write a
        // separator.
        if (parent_section->flags & NX_TEXTFORMAT_SECTION_FLAG_NUMBERING_BY_TYPE) {
            if (!json->compact)
                json_indent(tctx);
            writer_printf(tctx, "\"type\": \"%s\"", section->name);
            tctx->nb_item[tctx->level]++;
        }
    } else {
        writer_printf(tctx, "\"%s\": {%s", json_escape_str(&buf, section->name, tctx),
                      json->item_start_end);
    }
    nx_bprint_finalize(&buf, nullptr);
}

void json_print_section_footer(NXTextContext *tctx)
{
    JSONContext *json = static_cast<JSONContext *>(tctx->priv);
    const NXTextSection *section = tf_get_section(tctx, 1);
    if (!section)
        return;

    // The root's brace goes at the start of a line and ends the output with a newline, so it needs
    // no indent.
    if (tctx->level == 0) {
        json->indent_level--;
        writer_put_str(tctx, "\n}\n");
    } else if (section->flags & NX_TEXTFORMAT_SECTION_FLAG_IS_ARRAY) {
        writer_w8(tctx, '\n');
        // Lowered before indenting, so that the bracket lines up with the line that opened the
        // array.
        json->indent_level--;
        json_indent(tctx);
        writer_w8(tctx, ']');
    } else {
        writer_put_str(tctx, json->item_start_end);
        json->indent_level--;
        if (!json->compact)
            json_indent(tctx);
        writer_w8(tctx, '}');
    }
}

// Separator and indent before an item.
void json_item_start(NXTextContext *tctx)
{
    JSONContext *json = static_cast<JSONContext *>(tctx->priv);
    const NXTextSection *parent_section = tf_get_parent_section(tctx);
    if (tctx->nb_item[tctx->level] ||
        (parent_section &&
         (parent_section->flags & NX_TEXTFORMAT_SECTION_FLAG_NUMBERING_BY_TYPE)))
        writer_put_str(tctx, json->item_sep);
    if (!json->compact)
        json_indent(tctx);
}

// Key and value share one buffer; the key is written out before the clear that makes room for the
// value.
void json_print_str(NXTextContext *tctx, const char *key, const char *value)
{
    NXBPrint buf;
    if (!tf_get_section(tctx, 1))
        return;
    json_item_start(tctx);
    nx_bprint_init(&buf, 1, NX_BPRINT_SIZE_UNLIMITED);
    writer_printf(tctx, "\"%s\":", json_escape_str(&buf, key, tctx));
    nx_bprint_clear(&buf);
    writer_printf(tctx, " \"%s\"", json_escape_str(&buf, value, tctx));
    nx_bprint_finalize(&buf, nullptr);
}

void json_print_int(NXTextContext *tctx, const char *key, int64_t value)
{
    NXBPrint buf;
    if (!tf_get_section(tctx, 1))
        return;
    json_item_start(tctx);
    nx_bprint_init(&buf, 1, NX_BPRINT_SIZE_UNLIMITED);
    writer_printf(tctx, "\"%s\": %" PRId64, json_escape_str(&buf, key, tctx), value);
    nx_bprint_finalize(&buf, nullptr);
}

} // namespace

// Unlike flat and ini, this format doesn't set the optional fields flag.
const NXTextFormatter nxtextformatter_json = {
    &json_class,
    sizeof(JSONContext),
    "json",
    json_init,
    nullptr,
    json_print_section_header,
    json_print_section_footer,
    json_print_int,
    json_print_str,
    NX_TEXTFORMAT_FLAG_SUPPORTS_MIXED_ARRAY_CONTENT,
};
