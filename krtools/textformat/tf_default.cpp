// "default": bracketed blocks of key=value lines.
#include <cinttypes>
#include <cstddef>

#include "krtools/textformat/tf_internal.h"
#include "libnxutil/opt.h"

namespace {

// Private state reached through tctx->priv; the first two settings are filled from the options and
// nested_section is set while headers are printed.
struct DefaultContext {
    const NXClass *klass;
    int nokey;
    int noprint_wrappers;
    // Marks levels printed inside the parent's block, for which header and footer write no bracket
    // lines.
    int nested_section[NX_TEXTFORMAT_MAX_LEVELS];
};

#define OFFSET(x) offsetof(DefaultContext, x)

// Each setting has a long and a short name bound to one field, so keep the defaults of a pair
// equal.
const NXOption default_options[] = {
    { "noprint_wrappers", "do not print headers and footers", OFFSET(noprint_wrappers),
      NX_OPT_TYPE_BOOL, { .i64 = 0 }, 0, 1, 0, nullptr },
    { "nw", "do not print headers and footers", OFFSET(noprint_wrappers), NX_OPT_TYPE_BOOL,
      { .i64 = 0 }, 0, 1, 0, nullptr },
    { "nokey", "force no key printing", OFFSET(nokey), NX_OPT_TYPE_BOOL, { .i64 = 0 }, 0, 1, 0,
      nullptr },
    { "nk", "force no key printing", OFFSET(nokey), NX_OPT_TYPE_BOOL, { .i64 = 0 }, 0, 1, 0,
      nullptr },
    { nullptr, nullptr, 0, 0, { .i64 = 0 }, 0, 0, 0, nullptr },
};

#undef OFFSET

const NXClass default_class = tf_make_class("default", default_options);

// Upper-cased copy of at most 31 characters.
const char *upcase_string(char *dst, size_t dst_size, const char *src)
{
    size_t i;
    // Stops one short of dst_size to leave room for the terminator. dst_size must be at least 1,
    // because 0 - 1 wraps to a huge unsigned value. Bytes outside a to z are copied as they are.
    for (i = 0; src[i] && i < dst_size - 1; i++)
        dst[i] = src[i] >= 'a' && src[i] <= 'z' ? static_cast<char>(src[i] - 32) : src[i];
    dst[i] = 0;
    return dst;
}

// Opens a bracketed block, or for a nested section only builds the prefix that its keys will
// carry.
void default_print_section_header(NXTextContext *tctx, const void *)
{
    DefaultContext *def = static_cast<DefaultContext *>(tctx->priv);
    char buf[32];
    const NXTextSection *section = tf_get_section(tctx, 1);
    if (!section)
        return;
    const NXTextSection *parent_section = tf_get_parent_section(tctx);

    // The prefix is appended to below, so text from an earlier section at this level has to go
    // first.
    nx_bprint_clear(&tctx->section_pbuf[tctx->level]);
    if (parent_section && !(parent_section->flags & tf_wrapper_or_array)) {
        def->nested_section[tctx->level] = 1;
        // Prefixes chain: below a parent prefix "A:", a section b gets "A:B:" and its key x prints
        // as A:B:x=.
        nx_bprintf(&tctx->section_pbuf[tctx->level], "%s%s:",
                   tctx->section_pbuf[tctx->level - 1].str,
                   upcase_string(buf, sizeof(buf),
                                 section->element_name ? section->element_name : section->name));
    }

    // Comes after the prefix is built, so nested keys keep their prefix even when bracket lines
    // are turned off.
    if (def->noprint_wrappers || def->nested_section[tctx->level])
        return;

    if (!(section->flags & tf_wrapper_or_array))
        writer_printf(tctx, "[%s]\n", upcase_string(buf, sizeof(buf), section->name));
}

// Tests the same conditions as the header so that every [STREAM] line is matched by [/STREAM];
// change both together.
void default_print_section_footer(NXTextContext *tctx)
{
    DefaultContext *def = static_cast<DefaultContext *>(tctx->priv);
    char buf[32];
    const NXTextSection *section = tf_get_section(tctx, 1);
    if (!section)
        return;

    if (def->noprint_wrappers || def->nested_section[tctx->level])
        return;

    if (!(section->flags & tf_wrapper_or_array))
        writer_printf(tctx, "[/%s]\n", upcase_string(buf, sizeof(buf), section->name));
}

// Writes one line per item, with the value unescaped, so a line feed in it starts a new output
// line.
void default_print_str(NXTextContext *tctx, const char *key, const char *value)
{
    DefaultContext *def = static_cast<DefaultContext *>(tctx->priv);
    if (!tf_get_section(tctx, 1))
        return;
    // The nested prefix is part of the key and disappears with it.
    if (!def->nokey)
        writer_printf(tctx, "%s%s=", tctx->section_pbuf[tctx->level].str, key);
    writer_printf(tctx, "%s\n", value);
}

void default_print_int(NXTextContext *tctx, const char *key, int64_t value)
{
    DefaultContext *def = static_cast<DefaultContext *>(tctx->priv);
    if (!tf_get_section(tctx, 1))
        return;
    if (!def->nokey)
        writer_printf(tctx, "%s%s=", tctx->section_pbuf[tctx->level].str, key);
    // Each item ends its own line, so unlike compact no item count is needed here.
    writer_printf(tctx, "%" PRId64 "\n", value);
}

} // namespace

// The two nulls are init and uninit: the options need no checking, and the private state holds
// nothing that these callbacks allocate.
const NXTextFormatter nxtextformatter_default = {
    &default_class,
    sizeof(DefaultContext),
    "default",
    nullptr,
    nullptr,
    default_print_section_header,
    default_print_section_footer,
    default_print_int,
    default_print_str,
    NX_TEXTFORMAT_FLAG_SUPPORTS_OPTIONAL_FIELDS,
};
