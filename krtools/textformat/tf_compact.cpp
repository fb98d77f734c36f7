// "compact" and "csv": one line per section, items joined by a
// one-character separator.
#include <cinttypes>
#include <cstddef>
#include <cstring>

#include "krtools/textformat/tf_internal.h"
#include "libnxutil/error.h"
#include "libnxutil/opt.h"

namespace {

// Returns src itself and leaves the buffer untouched, so the result lives as long as src and not
// as long as the buffer.
const char *none_escape_str(NXBPrint *, const char *src, char) { return src; }

// Builds the escaped text in dst. With separator '|', the value a|b becomes a\|b, and a line feed
// becomes the two characters \n, which keeps a section on one line. A literal backslash is doubled
// so it cannot be confused with an escape. Other control characters, such as tab, pass through
// unless they are the separator.
const char *c_escape_str(NXBPrint *dst, const char *src, char sep)
{
    for (const char *p = src; *p; p++) {
        switch (*p) {
        case '\b': nx_bprintf(dst, "%s", "\\b"); break;
        case '\f': nx_bprintf(dst, "%s", "\\f"); break;
        case '\n': nx_bprintf(dst, "%s", "\\n"); break;
        case '\r': nx_bprintf(dst, "%s", "\\r"); break;
        case '\\': nx_bprintf(dst, "%s", "\\\\"); break;
        default:
            if (*p == sep)
                nx_bprint_chars(dst, '\\', 1);
            nx_bprint_chars(dst, *p, 1);
        }
    }
    // Points into dst, so the caller must use the string before finalizing the buffer.
    return dst->str;
}

// Quotes a value only when it needs it. With separator ',', the value a,b becomes "a,b" and a"b
// becomes "a""b", while plain text is copied unchanged.
const char *csv_escape_str(NXBPrint *dst, const char *src, char sep)
{
    char meta_chars[] = { sep, '"', '\n', '\r', '\0' };
    // strcspn gives the index of the first special character, or the length if there is none; in
    // the latter case src at that index is the terminator and the result is 0. An empty value is
    // therefore not quoted.
    int needs_quoting = !!src[strcspn(src, meta_chars)];

    if (needs_quoting)
        nx_bprint_chars(dst, '"', 1);
    for (; *src; src++) {
        // A quote is itself a special character, so doubling happens only inside a quoted value.
        if (*src == '"')
            nx_bprint_chars(dst, '"', 1);
        nx_bprint_chars(dst, *src, 1);
    }
    if (needs_quoting)
        nx_bprint_chars(dst, '"', 1);
    return dst->str;
}

// Private state shared by compact and csv. The two formats run the same code and differ only in
// their option defaults.
struct CompactContext {
    const NXClass *klass;
    // Raw option text; compact_init checks it and copies its one character to item_sep, which the
    // printing code uses.
    char *item_sep_str;
    char item_sep;
    int nokey;
    int print_section;
    char *escape_mode_str;
    // Set by compact_init from escape_mode_str, so init must succeed before a string is printed.
    const char *(*escape_str)(NXBPrint *dst, const char *src, char sep);
    // Marks levels whose section shares its parent's line; the footer then omits the line feed.
    int nested_section[NX_TEXTFORMAT_MAX_LEVELS];
};

#define OFFSET(x) offsetof(CompactContext, x)

// Long and short names come in pairs that write to the same field, so a changed default must be
// changed in both entries. The null entry ends the table.
const NXOption compact_options[] = {
    { "item_sep", "set item separator", OFFSET(item_sep_str), NX_OPT_TYPE_STRING, { .str = "|" },
      0, 0, 0, nullptr },
    { "s", "set item separator", OFFSET(item_sep_str), NX_OPT_TYPE_STRING, { .str = "|" }, 0, 0,
      0, nullptr },
    { "nokey", "force no key printing", OFFSET(nokey), NX_OPT_TYPE_BOOL, { .i64 = 0 }, 0, 1, 0,
      nullptr },
    { "nk", "force no key printing", OFFSET(nokey), NX_OPT_TYPE_BOOL, { .i64 = 0 }, 0, 1, 0,
      nullptr },
    { "escape", "set escape mode", OFFSET(escape_mode_str), NX_OPT_TYPE_STRING, { .str = "c" },
      0, 0, 0, nullptr },
    { "e", "set escape mode", OFFSET(escape_mode_str), NX_OPT_TYPE_STRING, { .str = "c" }, 0, 0,
      0, nullptr },
    { "print_section", "print section name", OFFSET(print_section), NX_OPT_TYPE_BOOL,
      { .i64 = 1 }, 0, 1, 0, nullptr },
    { "p", "print section name", OFFSET(print_section), NX_OPT_TYPE_BOOL, { .i64 = 1 }, 0, 1, 0,
      nullptr },
    { nullptr, nullptr, 0, 0, { .i64 = 0 }, 0, 0, 0, nullptr },
};

// Same fields as compact_options, but with a comma separator, keys hidden and csv escaping by
// default.
const NXOption csv_options[] = {
    { "item_sep", "set item separator", OFFSET(item_sep_str), NX_OPT_TYPE_STRING, { .str = "," },
      0, 0, 0, nullptr },
    { "s", "set item separator", OFFSET(item_sep_str), NX_OPT_TYPE_STRING, { .str = "," }, 0, 0,
      0, nullptr },
    { "nokey", "force no key printing", OFFSET(nokey), NX_OPT_TYPE_BOOL, { .i64 = 1 }, 0, 1, 0,
      nullptr },
    { "nk", "force no key printing", OFFSET(nokey), NX_OPT_TYPE_BOOL, { .i64 = 1 }, 0, 1, 0,
      nullptr },
    { "escape", "set escape mode", OFFSET(escape_mode_str), NX_OPT_TYPE_STRING, { .str = "csv" },
      0, 0, 0, nullptr },
    { "e", "set escape mode", OFFSET(escape_mode_str), NX_OPT_TYPE_STRING, { .str = "csv" }, 0,
      0, 0, nullptr },
    { "print_section", "print section name", OFFSET(print_section), NX_OPT_TYPE_BOOL,
      { .i64 = 1 }, 0, 1, 0, nullptr },
    { "p", "print section name", OFFSET(print_section), NX_OPT_TYPE_BOOL, { .i64 = 1 }, 0, 1, 0,
      nullptr },
    { nullptr, nullptr, 0, 0, { .i64 = 0 }, 0, 0, 0, nullptr },
};

#undef OFFSET

const NXClass compact_class = tf_make_class("compact", compact_options);
const NXClass csv_class = tf_make_class("csv", csv_options);

int compact_init(NXTextContext *tctx)
{
    CompactContext *compact = static_cast<CompactContext *>(tctx->priv);

    // strlen counts bytes, so a single character that takes several bytes in UTF-8 is rejected as
    // well as an empty or longer string.
    if (!compact->item_sep_str || strlen(compact->item_sep_str) != 1) {
        nx_log(tctx, NX_LOG_ERROR,
               "Item separator '%s' specified, but must contain a single character\n",
               compact->item_sep_str ? compact->item_sep_str : "");
        return NXERROR(EINVAL);
    }
    compact->item_sep = compact->item_sep_str[0];

    // strcmp must not receive null; the substitute matches no mode and ends in the error branch.
    const char *mode = compact->escape_mode_str ? compact->escape_mode_str : "";
    if (!strcmp(mode, "none")) {
        compact->escape_str = none_escape_str;
    } else if (!strcmp(mode, "c")) {
        compact->escape_str = c_escape_str;
    } else if (!strcmp(mode, "csv")) {
        compact->escape_str = csv_escape_str;
    } else {
        nx_log(tctx, NX_LOG_ERROR, "Unknown escape mode '%s'\n", mode);
        return NXERROR(EINVAL);
    }
    return 0;
}

// Either opens a line with the section name or, for a nested section, writes nothing and prepares
// a key prefix so that its items continue the parent's line.
void compact_print_section_header(NXTextContext *tctx, const void *data)
{
    CompactContext *compact = static_cast<CompactContext *>(tctx->priv);
    const NXTextSection *section = tf_get_section(tctx, 1);
    if (!section)
        return;
    const NXTextSection *parent_section = tf_get_parent_section(tctx);

    // A section without a parent has no outer prefix or item count to read at level - 1, so it is
    // handled first.
    if (!parent_section) {
        nx_bprint_clear(&tctx->section_pbuf[tctx->level]);
        if (compact->print_section && !(section->flags & tf_wrapper_or_array))
            writer_printf(tctx, "%s%c", section->name, compact->item_sep);
        return;
    }

    nx_bprint_clear(&tctx->section_pbuf[tctx->level]);
    // Nested means having a type, whatever the parent, or being a non-array section directly
    // inside one that is neither wrapper nor array. For example, tags inside stream gets the
    // prefix "tags:", so its key title prints as tags:title=.
    if ((section->flags & NX_TEXTFORMAT_SECTION_FLAG_HAS_TYPE) ||
        (!(section->flags & NX_TEXTFORMAT_SECTION_FLAG_IS_ARRAY) &&
         !(parent_section->flags & tf_wrapper_or_array))) {
        NXBPrint *pbuf = &tctx->section_pbuf[tctx->level];
        compact->nested_section[tctx->level] = 1;
        nx_bprintf(pbuf, "%s%s", tctx->section_pbuf[tctx->level - 1].str,
                   section->element_name ? section->element_name : section->name);

        // Adds the type in a form fit for a key: ASCII letters are lowered and anything but
        // letters and digits becomes '_'. "Display Matrix" gives "/display_matrix", followed by
        // the colon.
        if ((section->flags & NX_TEXTFORMAT_SECTION_FLAG_HAS_TYPE) && section->get_type) {
            nx_bprint_chars(pbuf, '/', 1);
            const char *type = section->get_type(data);
            for (const char *p = type ? type : ""; *p; p++) {
                char c = *p >= 'A' && *p <= 'Z' ? static_cast<char>(*p + 32) : *p;
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
                    c = '_';
                nx_bprint_chars(pbuf, c, 1);
            }
        }
        nx_bprint_chars(pbuf, ':', 1);
        // Carries on the parent's count because both share a line: after three parent items the
        // first nested item sees 3 and writes a separator first.
        tctx->nb_item[tctx->level] = tctx->nb_item[tctx->level - 1];
    } else {
        // Reached here with such a parent, the section must be an untyped array, whose elements
        // follow the parent's items on the same line.
        if (!(parent_section->flags & tf_wrapper_or_array) && tctx->nb_item[tctx->level - 1])
            writer_w8(tctx, compact->item_sep);
        if (compact->print_section && !(section->flags & tf_wrapper_or_array))
            writer_printf(tctx, "%s%c", section->name, compact->item_sep);
    }
}

void compact_print_section_footer(NXTextContext *tctx)
{
    CompactContext *compact = static_cast<CompactContext *>(tctx->priv);
    const NXTextSection *section = tf_get_section(tctx, 1);
    if (!section)
        return;
    // Wrappers and arrays have no line of their own to end, and a nested section leaves that to
    // its parent.
    if (!compact->nested_section[tctx->level] && !(section->flags & tf_wrapper_or_array))
        writer_w8(tctx, '\n');
}

// The value must be non-null, since the c and csv escapers read it directly.
void compact_print_str(NXTextContext *tctx, const char *key, const char *value)
{
    CompactContext *compact = static_cast<CompactContext *>(tctx->priv);
    NXBPrint buf;
    if (!tf_get_section(tctx, 1))
        return;
    // Separators go before items, not after, so a line has no trailing one. The first item needs
    // none because the header already wrote one after the section name.
    if (tctx->nb_item[tctx->level])
        writer_w8(tctx, compact->item_sep);
    // Hiding keys also hides the nested prefix, leaving bare values.
    if (!compact->nokey)
        writer_printf(tctx, "%s%s=", tctx->section_pbuf[tctx->level].str, key);
    // Finalize has to come after the write, as the escaped string may live in buf.
    nx_bprint_init(&buf, 1, NX_BPRINT_SIZE_UNLIMITED);
    writer_put_str(tctx, compact->escape_str(&buf, value, compact->item_sep));
    nx_bprint_finalize(&buf, nullptr);
}

void compact_print_int(NXTextContext *tctx, const char *key, int64_t value)
{
    CompactContext *compact = static_cast<CompactContext *>(tctx->priv);
    if (!tf_get_section(tctx, 1))
        return;
    if (tctx->nb_item[tctx->level])
        writer_w8(tctx, compact->item_sep);
    if (!compact->nokey)
        writer_printf(tctx, "%s%s=", tctx->section_pbuf[tctx->level].str, key);
    // PRId64 picks the right conversion for int64_t on each platform.
    writer_printf(tctx, "%" PRId64, value);
}

} // namespace

// Initialized by position, so the entries must follow the member order of NXTextFormatter; the
// null is uninit.
const NXTextFormatter nxtextformatter_compact = {
    &compact_class,
    sizeof(CompactContext),
    "compact",
    compact_init,
    nullptr,
    compact_print_section_header,
    compact_print_section_footer,
    compact_print_int,
    compact_print_str,
    NX_TEXTFORMAT_FLAG_SUPPORTS_OPTIONAL_FIELDS,
};

// Reuses each compact callback; only the class, with its option defaults, and the name differ.
const NXTextFormatter nxtextformatter_csv = {
    &csv_class,
    sizeof(CompactContext),
    "csv",
    compact_init,
    nullptr,
    compact_print_section_header,
    compact_print_section_footer,
    compact_print_int,
    compact_print_str,
    NX_TEXTFORMAT_FLAG_SUPPORTS_OPTIONAL_FIELDS,
};
