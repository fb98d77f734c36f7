// "ini": INI sections with escaped keys and values.
#include <cinttypes>
#include <cstddef>

#include "krtools/textformat/tf_internal.h"

namespace {

// Writes a bracketed heading for each section that is neither a wrapper nor an array, followed by
// its items as key=value lines. The header builds the dotted section path in the section_pbuf slot
// of its level from the parent's slot, so parents must be opened first. Items don't repeat the
// path; they belong to the last heading written.
struct IniContext {
    const NXClass *klass;
    int hierarchical;
};

#define OFFSET(x) offsetof(IniContext, x)

// Both names set the same field, and the default of 1 keeps wrapper and array names in the path.
const NXOption ini_options[] = {
    { "hierarchical", "specify if the section specification should be hierarchical",
      OFFSET(hierarchical), NX_OPT_TYPE_BOOL, { .i64 = 1 }, 0, 1, 0, nullptr },
    { "h", "specify if the section specification should be hierarchical", OFFSET(hierarchical),
      NX_OPT_TYPE_BOOL, { .i64 = 1 }, 0, 1, 0, nullptr },
    { nullptr, nullptr, 0, 0, { .i64 = 0 }, 0, 0, 0, nullptr },
};

#undef OFFSET

const NXClass ini_class = tf_make_class("ini", ini_options);

// Backslash, #, = and : have a meaning in INI text and get a backslash in front: a=b becomes a\=b.
// The result points into dst and holds until the buffer is cleared or finalized.
const char *ini_escape_str(NXBPrint *dst, const char *src)
{
    for (const char *p = src; *p; p++) {
        char c = *p;
        switch (c) {
        case '\b': nx_bprintf(dst, "%s", "\\b"); break;
        case '\f': nx_bprintf(dst, "%s", "\\f"); break;
        case '\n': nx_bprintf(dst, "%s", "\\n"); break;
        case '\r': nx_bprintf(dst, "%s", "\\r"); break;
        case '\t': nx_bprintf(dst, "%s", "\\t"); break;
        case '\\':
        case '#':
        case '=':
        case ':':
            nx_bprint_chars(dst, '\\', 1);
            nx_bprint_chars(dst, c, 1);
            break;
        default:
            // The cast matters where char is signed: bytes from 0x80 up would be negative there
            // and be taken for control characters. Byte 0x1b is written as \x001b.
            if (static_cast<unsigned char>(c) < 32)
                nx_bprintf(dst, "\\x00%02x", static_cast<unsigned char>(c));
            else
                nx_bprint_chars(dst, c, 1);
            break;
        }
    }
    return dst->str;
}

void ini_print_section_header(NXTextContext *tctx, const void *)
{
    IniContext *ini = static_cast<IniContext *>(tctx->priv);
    const NXTextSection *section = tf_get_section(tctx, 1);
    if (!section)
        return;
    const NXTextSection *parent_section = tf_get_parent_section(tctx);
    NXBPrint *buf = &tctx->section_pbuf[tctx->level];

    nx_bprint_clear(buf);
    if (!parent_section) {
        writer_put_str(tctx, "# korscan output\n\n");
        return;
    }

    // A blank line separates this section from whatever its parent has already printed.
    if (tctx->nb_item[tctx->level - 1])
        writer_w8(tctx, '\n');

    nx_bprintf(buf, "%s", tctx->section_pbuf[tctx->level - 1].str);
    if (ini->hierarchical || !(section->flags & tf_wrapper_or_array)) {
        // The dot is left out while the path is empty, so a first component doesn't start with
        // one. Element 0, "stream", of an array "streams" becomes streams.stream.0, or stream.0
        // when hierarchical is off.
        nx_bprintf(buf, "%s%s", buf->str[0] ? "." : "", section->name);
        if (parent_section->flags & NX_TEXTFORMAT_SECTION_FLAG_IS_ARRAY)
            nx_bprintf(buf, ".%u", tf_element_number(tctx));
    }

    // Wrappers and arrays only pass their path on to their children and get no heading.
    if (!(section->flags & tf_wrapper_or_array))
        writer_printf(tctx, "[%s]\n", buf->str);
}

void ini_print_str(NXTextContext *tctx, const char *key, const char *value)
{
    NXBPrint buf;
    if (!tf_get_section(tctx, 1))
        return;
    nx_bprint_init(&buf, 1, NX_BPRINT_SIZE_UNLIMITED);
    writer_printf(tctx, "%s=", ini_escape_str(&buf, key));
    // The key has to be written before this, as it shares the buffer with the value.
    nx_bprint_clear(&buf);
    writer_printf(tctx, "%s\n", ini_escape_str(&buf, value));
    nx_bprint_finalize(&buf, nullptr);
}

void ini_print_int(NXTextContext *tctx, const char *key, int64_t value)
{
    if (!tf_get_section(tctx, 1))
        return;
    writer_printf(tctx, "%s=%" PRId64 "\n", key, value);
}

} // namespace

const NXTextFormatter nxtextformatter_ini = {
    &ini_class,
    sizeof(IniContext),
    "ini",
    nullptr,
    nullptr,
    ini_print_section_header,
    nullptr,
    ini_print_int,
    ini_print_str,
    NX_TEXTFORMAT_FLAG_SUPPORTS_OPTIONAL_FIELDS | NX_TEXTFORMAT_FLAG_SUPPORTS_MIXED_ARRAY_CONTENT,
};
