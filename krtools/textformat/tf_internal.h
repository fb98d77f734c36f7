// Helpers shared by the formatters: writer shortcuts and the section
// access check every operation performs first.
#pragma once
#include <cstdarg>
#include "krtools/textformat/textformat.h"
#include "libnxutil/opt.h"

inline void writer_w8(NXTextContext *tctx, int b)
{
    tctx->writer->writer->writer_w8(tctx->writer, b);
}

inline void writer_put_str(NXTextContext *tctx, const char *str)
{
    tctx->writer->writer->writer_put_str(tctx->writer, str);
}

// Option class of a formatter's private data.
constexpr NXClass tf_make_class(const char *name, const NXOption *options)
{
    return NXClass{ name, nullptr, options, 0, 0, 0, {}, nullptr, nullptr, nullptr, nullptr, 0 };
}

constexpr int tf_wrapper_or_array =
    NX_TEXTFORMAT_SECTION_FLAG_IS_WRAPPER | NX_TEXTFORMAT_SECTION_FLAG_IS_ARRAY;

void writer_printf(NXTextContext *tctx, const char *fmt, ...) NX_PRINTF_FMT(2, 3);

// Current section, or null (with the error logged) when the level or its
// section is not usable; the parent is checked too when `need_parent`.
const NXTextSection *tf_get_section(NXTextContext *tctx, int need_parent);
inline const NXTextSection *tf_get_parent_section(NXTextContext *tctx)
{
    return tctx->level > 0 ? tctx->section[tctx->level - 1] : nullptr;
}

// Element number of the current section inside its enclosing array.
unsigned tf_element_number(NXTextContext *tctx);
