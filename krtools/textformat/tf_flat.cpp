// "flat": one fully qualified key per line with shell-quoted values.
#include <cinttypes>
#include <cstddef>
#include <cstring>

#include "krtools/textformat/tf_internal.h"
#include "libnxutil/error.h"

namespace {

// Builds a key prefix while sections open and prints it in front of the items, so an output line
// can be read without its context. The section header writes nothing: it stores the prefix in the
// section_pbuf slot of its level, derived from the slot one level up, and the two print functions
// read that slot. A parent's header therefore has to run before its child's, and both before the
// child's items.
struct FlatContext {
    const NXClass *klass;
    const char *sep_str;
    char sep;
    int hierarchical;
};

#define OFFSET(x) offsetof(FlatContext, x)

// The long and short names point at the same field, so either spelling sets it. The entry with a
// null name ends the table.
const NXOption flat_options[] = {
    { "sep_char", "set separator", OFFSET(sep_str), NX_OPT_TYPE_STRING, { .str = "." }, 0, 0, 0,
      nullptr },
    { "s", "set separator", OFFSET(sep_str), NX_OPT_TYPE_STRING, { .str = "." }, 0, 0, 0,
      nullptr },
    { "hierarchical", "specify if the section specification should be hierarchical",
      OFFSET(hierarchical), NX_OPT_TYPE_BOOL, { .i64 = 1 }, 0, 1, 0, nullptr },
    { "h", "specify if the section specification should be hierarchical", OFFSET(hierarchical),
      NX_OPT_TYPE_BOOL, { .i64 = 1 }, 0, 1, 0, nullptr },
    { nullptr, nullptr, 0, 0, { .i64 = 0 }, 0, 0, 0, nullptr },
};

#undef OFFSET

const NXClass flat_class = tf_make_class("flat", flat_options);

int flat_init(NXTextContext *tctx)
{
    FlatContext *flat = static_cast<FlatContext *>(tctx->priv);
    // strlen counts bytes, so "::" is rejected, and so is a single character that takes several
    // bytes in UTF-8.
    if (!flat->sep_str || strlen(flat->sep_str) != 1) {
        nx_log(tctx, NX_LOG_ERROR,
               "Item separator '%s' specified, but must contain a single character\n",
               flat->sep_str ? flat->sep_str : "");
        return NXERROR(EINVAL);
    }
    flat->sep = flat->sep_str[0];
    return 0;
}

// Replaces each byte that is not an ASCII letter or digit: "a-b.1" becomes "a_b_1". The result
// points into dst.
const char *flat_escape_key_str(NXBPrint *dst, const char *src)
{
    for (const char *p = src; *p; p++) {
        char c = *p;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            c = '_';
        nx_bprint_chars(dst, c, 1);
    }
    return dst->str;
}

// Inside double quotes a shell still interprets backslash, quote, backtick and dollar, so these
// get a backslash: cost $5 becomes cost \$5. Line breaks turn into \n and \r to keep the item on
// one line.
const char *flat_escape_value_str(NXBPrint *dst, const char *src)
{
    for (const char *p = src; *p; p++) {
        switch (*p) {
        case '\n': nx_bprintf(dst, "%s", "\\n"); break;
        case '\r': nx_bprintf(dst, "%s", "\\r"); break;
        case '\\': nx_bprintf(dst, "%s", "\\\\"); break;
        case '"': nx_bprintf(dst, "%s", "\\\""); break;
        case '`': nx_bprintf(dst, "%s", "\\`"); break;
        case '$': nx_bprintf(dst, "%s", "\\$"); break;
        default: nx_bprint_chars(dst, *p, 1); break;
        }
    }
    return dst->str;
}

void flat_print_section_header(NXTextContext *tctx, const void *)
{
    FlatContext *flat = static_cast<FlatContext *>(tctx->priv);
    const NXTextSection *section = tf_get_section(tctx, 1);
    if (!section)
        return;
    const NXTextSection *parent_section = tf_get_parent_section(tctx);
    NXBPrint *buf = &tctx->section_pbuf[tctx->level];

    // The slot still holds the prefix of the previous section at this level.
    nx_bprint_clear(buf);
    if (!parent_section)
        return;
    nx_bprintf(buf, "%s", tctx->section_pbuf[tctx->level - 1].str);

    // Element 0, "stream", of an array "streams" gets the prefix "streams.stream.0."; with
    // hierarchical off the array adds nothing and it is "stream.0.".
    if (flat->hierarchical || !(section->flags & tf_wrapper_or_array)) {
        nx_bprintf(buf, "%s%s", section->name, flat->sep_str);
        if (parent_section->flags & NX_TEXTFORMAT_SECTION_FLAG_IS_ARRAY)
            nx_bprintf(buf, "%d%s", static_cast<int>(tf_element_number(tctx)), flat->sep_str);
    }
}

void flat_print_int(NXTextContext *tctx, const char *key, int64_t value)
{
    if (!tf_get_section(tctx, 1))
        return;
    writer_printf(tctx, "%s%s=%" PRId64 "\n", tctx->section_pbuf[tctx->level].str, key, value);
}

void flat_print_str(NXTextContext *tctx, const char *key, const char *value)
{
    NXBPrint buf;
    if (!tf_get_section(tctx, 1))
        return;
    writer_put_str(tctx, tctx->section_pbuf[tctx->level].str);
    nx_bprint_init(&buf, 1, NX_BPRINT_SIZE_UNLIMITED);
    writer_printf(tctx, "%s=", flat_escape_key_str(&buf, key));
    // The escaped key lives in buf, so it must be written out before the buffer is reused for the
    // value.
    nx_bprint_clear(&buf);
    writer_printf(tctx, "\"%s\"\n", flat_escape_value_str(&buf, value));
    nx_bprint_finalize(&buf, nullptr);
}

} // namespace

const NXTextFormatter nxtextformatter_flat = {
    &flat_class,
    sizeof(FlatContext),
    "flat",
    flat_init,
    nullptr,
    flat_print_section_header,
    nullptr,
    flat_print_int,
    flat_print_str,
    NX_TEXTFORMAT_FLAG_SUPPORTS_OPTIONAL_FIELDS | NX_TEXTFORMAT_FLAG_SUPPORTS_MIXED_ARRAY_CONTENT,
};
