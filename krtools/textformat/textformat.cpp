/*
 * Prints nested sections of key/value fields through a formatter, which decides the syntax, and a
 * writer, which decides where the text goes: an NXIOContext, an NXBPrint buffer or stdout. A
 * writer is created first and passed to text_context_open(); section headers and footers then have
 * to be paired, with the print calls between them. The context tracks the open sections in level,
 * section, nb_item and nb_item_type, which the formatters can read to place separators and number
 * elements. The richer print functions convert their value to text and end in text_print_string(),
 * where filtering and validation happen. text_context_close() does not close the writer, so
 * text_writer_close() is a separate step.
 */
#include "krtools/textformat/textformat.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "krtools/textformat/tf_internal.h"
#include "libnxformat/nxio.h"
#include "libnxformat/url.h"
#include "libnxutil/base64.h"
#include "libnxutil/dict.h"
#include "libnxutil/error.h"
#include "libnxutil/hash.h"
#include "libnxutil/macros.h"
#include "libnxutil/mathematics.h"
#include "libnxutil/mem.h"
#include "libnxutil/nxassert.h"
#include "libnxutil/nxstring.h"
#include "libnxutil/opt.h"

namespace {

// text_formatter_find() searches only this table, so a formatter has to be listed here to be found
// by name.
const NXTextFormatter *const registered_formatters[] = {
    &nxtextformatter_default, &nxtextformatter_compact, &nxtextformatter_csv,
    &nxtextformatter_flat,    &nxtextformatter_ini,     &nxtextformatter_json,
    &nxtextformatter_xml,     &nxtextformatter_mermaid, &nxtextformatter_mermaidhtml,
};

const char *textcontext_get_formatter_name(void *p)
{
    NXTextContext *tctx = static_cast<NXTextContext *>(p);
    return tctx->formatter->name;
}

// Offers the formatter's private data as the one child object, and ends the iteration once prev is
// set. This is how text_context_open(), which sets options with NX_OPT_SEARCH_CHILDREN, reaches
// options that belong to the formatter.
void *textcontext_child_next(void *obj, void *prev)
{
    NXTextContext *tctx = static_cast<NXTextContext *>(obj);
    if (!prev && tctx->formatter && tctx->formatter->priv_class && tctx->priv)
        return tctx->priv;
    return nullptr;
}

#define OFFSET(x) offsetof(NXTextContext, x)

// Each setting has a long and a short name that write the same field. The named constants share
// the unit "sv" with both integer options, so a mode can be given as sv=fail instead of a number.
const NXOption textcontext_options[] = {
    { "string_validation", "set string validation mode", OFFSET(string_validation),
      NX_OPT_TYPE_INT, { .i64 = NX_TEXTFORMAT_STRING_VALIDATION_REPLACE }, 0, 2, 0, "sv" },
    { "sv", "set string validation mode", OFFSET(string_validation), NX_OPT_TYPE_INT,
      { .i64 = NX_TEXTFORMAT_STRING_VALIDATION_REPLACE }, 0, 2, 0, "sv" },
    { "ignore", nullptr, 0, NX_OPT_TYPE_CONST, { .i64 = NX_TEXTFORMAT_STRING_VALIDATION_IGNORE },
      0, 0, 0, "sv" },
    { "replace", nullptr, 0, NX_OPT_TYPE_CONST,
      { .i64 = NX_TEXTFORMAT_STRING_VALIDATION_REPLACE }, 0, 0, 0, "sv" },
    { "fail", nullptr, 0, NX_OPT_TYPE_CONST, { .i64 = NX_TEXTFORMAT_STRING_VALIDATION_FAIL },
      0, 0, 0, "sv" },
    { "string_validation_replacement", "set string validation replacement string",
      OFFSET(string_validation_replacement), NX_OPT_TYPE_STRING, { .str = "" }, 0, 0, 0,
      nullptr },
    { "svr", "set string validation replacement string", OFFSET(string_validation_replacement),
      NX_OPT_TYPE_STRING, { .str = "\xef\xbf\xbd" }, 0, 0, 0, nullptr },
    { nullptr, nullptr, 0, 0, { .i64 = 0 }, 0, 0, 0, nullptr },
};

#undef OFFSET

const NXClass textcontext_class = {
    .class_name = "NXTextContext",
    .item_name = textcontext_get_formatter_name,
    .option = textcontext_options,
    .version = 0,
    .category = {},
    .child_next = textcontext_child_next,
};

// Renders bytes as one hex number for log messages: the two bytes C3 28 become 0XC328, and an
// empty range gives just 0X.
void bprint_bytes(NXBPrint *bp, const uint8_t *ubuf, size_t ubuf_size)
{
    nx_bprintf(bp, "0X");
    for (size_t i = 0; i < ubuf_size; i++)
        nx_bprintf(bp, "%02X", ubuf[i]);
}

// Copies src into a new string at *dstp, one UTF-8 sequence at a time, and treats undecodable ones
// as string_validation says. If the decoder rejects one byte between a and b and the replacement
// is ?, the result is a?b. The caller frees *dstp with nx_free(); in FAIL mode it stays null and
// the result is NXERROR_INVALIDDATA.
int validate_string(NXTextContext *tctx, char **dstp, const char *src)
{
    const uint8_t *p, *endp, *srcp = reinterpret_cast<const uint8_t *>(src);
    NXBPrint dstbuf, invbuf;
    int invalid_chars_nb = 0, ret = 0;

    *dstp = nullptr;
    nx_bprint_init(&dstbuf, 1, NX_BPRINT_SIZE_UNLIMITED);
    nx_bprint_init(&invbuf, 1, NX_BPRINT_SIZE_UNLIMITED);

    endp = srcp + strlen(src);
    for (p = srcp; *p;) {
        int32_t code;
        int invalid = 0;
        // The decoder moves p forward, so the start is kept to know which bytes belong to this
        // sequence, both for the log and for the copy below.
        const uint8_t *p0 = p;

        if (nx_utf8_decode(&code, &p, endp, tctx->string_validation_utf8_flags) < 0) {
            nx_bprint_clear(&invbuf);
            bprint_bytes(&invbuf, p0, p - p0);
            nx_log(tctx, NX_LOG_DEBUG, "Invalid UTF-8 sequence '%s' found in string '%s'\n",
                   invbuf.str, src);
            invalid = 1;
        }

        if (invalid) {
            invalid_chars_nb++;
            switch (tctx->string_validation) {
            case NX_TEXTFORMAT_STRING_VALIDATION_FAIL:
                nx_log(tctx, NX_LOG_ERROR, "Invalid UTF-8 sequence found in string '%s'\n", src);
                ret = NXERROR_INVALIDDATA;
                goto end;
            case NX_TEXTFORMAT_STRING_VALIDATION_REPLACE:
                nx_bprintf(&dstbuf, "%s", tctx->string_validation_replacement);
                break;
            default:
                break;
            }
        }

        // Valid sequences are copied byte for byte, and IGNORE mode lets invalid ones through
        // unchanged too. In REPLACE mode the substitute has already been appended above, so the
        // original bytes are left out.
        if (!invalid || tctx->string_validation == NX_TEXTFORMAT_STRING_VALIDATION_IGNORE)
            nx_bprint_append_data(&dstbuf, reinterpret_cast<const char *>(p0),
                                  static_cast<unsigned>(p - p0));
    }

    if (invalid_chars_nb && tctx->string_validation == NX_TEXTFORMAT_STRING_VALIDATION_REPLACE)
        nx_log(tctx, NX_LOG_WARNING,
               "%d invalid UTF-8 sequence(s) found in string '%s', replaced with '%s'\n",
               invalid_chars_nb, src, tctx->string_validation_replacement);

// Both buffers are finalized on every path. Only a successful run passes dstp to receive the text;
// after a failure the partial result is dropped.
end:
    if (ret >= 0) {
        int r = nx_bprint_finalize(&dstbuf, dstp);
        if (r < 0)
            ret = r;
    } else {
        nx_bprint_finalize(&dstbuf, nullptr);
    }
    nx_bprint_finalize(&invbuf, nullptr);
    return ret;
}

// A number with its unit. value_string() reads val.d when the unit is "s" and val.i for any other
// unit or none, so whoever fills this must set the matching member.
struct UnitValue {
    union {
        double d;
        int64_t i;
    } val;
    const char *unit;
};

// Indexed by the power of 1000 here and of 1024 below. The clamps to 5 in value_string() match the
// last entry, so both tables and both clamps have to change together.
const char *const si_prefixes[] = { "", "K", "M", "G", "T", "P" };
const char *const bin_prefixes[] = { "", "Ki", "Mi", "Gi", "Ti", "Pi" };

// Formats seconds as hours:minutes:seconds. For 3725.5, the whole minutes are 62 and 5.5 seconds
// remain; 62 splits into 1 hour and 2 minutes, giving 1:02:05.500000. The width of 9 covers two
// digits, the point and six decimals.
void write_sexagesimal(char *buf, size_t size, double secs)
{
    int hours, mins;
    mins = static_cast<int>(secs) / 60;
    double s = secs - mins * 60;
    hours = mins / 60;
    mins %= 60;
    snprintf(buf, size, "%d:%02d:%09.6f", hours, mins, s);
}

// Writes the number, an optional magnitude prefix and an optional unit into buf and returns buf,
// so the call can be used directly as an argument. Seconds are printed as floating point, other
// units as integers unless scaling leaves a fraction.
const char *value_string(NXTextContext *tctx, char *buf, int buf_size, UnitValue uv)
{
    double vald;
    int64_t vali = 0;
    int show_float = 0;

    if (uv.unit && !strcmp(uv.unit, "s")) {
        vald = uv.val.d;
        show_float = 1;
    } else {
        vald = static_cast<double>(uv.val.i);
        vali = uv.val.i;
    }

    if (uv.unit && !strcmp(uv.unit, "s") && tctx->opts.use_value_sexagesimal_format) {
        write_sexagesimal(buf, buf_size, vald);
        return buf;
    }

    const char *prefix_string = "";
    // Values of 1 or less are left unscaled, which also keeps zero and negative numbers away from
    // the logarithms.
    if (tctx->opts.use_value_prefix && vald > 1) {
        int64_t index;
        if (uv.unit && !strcmp(uv.unit, "byte") && tctx->opts.use_byte_value_binary_prefix) {
            // Integer division turns the exponent into a table index. For 1536 bytes, log2 is
            // about 10.58, cut to 10, so the index is 1 and 1536 / 1024 prints as 1.500000 Ki.
            index = static_cast<int64_t>(log2(vald)) / 10;
            index = std::clamp<int64_t>(index, 0, 5);
            vald /= exp2(static_cast<double>(index * 10));
            prefix_string = bin_prefixes[index];
        } else {
            // The same with powers of 1000: 2000 has a log10 of about 3.3, so index 1 and 2 K. For
            // 5000000000000000000 the index would be 6; the clamp makes it 5, and the result is
            // 5000 P.
            index = static_cast<int64_t>(log10(vald)) / 3;
            index = std::clamp<int64_t>(index, 0, 5);
            vald /= pow(10, static_cast<double>(index * 3));
            prefix_string = si_prefixes[index];
        }
        // Keeps the integer copy in step with the scaled value, since the integer branch below
        // prints vali and not vald.
        vali = static_cast<int64_t>(vald);
    }

    // A scaled value that is still whole prints without decimals, so 2000 becomes 2 and 1500
    // becomes 1.500000.
    if (show_float || (tctx->opts.use_value_prefix && vald != static_cast<double>(
                                                          static_cast<int64_t>(vald))))
        snprintf(buf, buf_size, "%f", vald);
    else
        snprintf(buf, buf_size, "%" PRId64, vali);
    // The space separates the number from whatever follows, and prefix and unit are joined without
    // one, as in 2 Kbit/s.
    nx_strlcatf(buf, buf_size, "%s%s%s",
                *prefix_string || tctx->opts.show_value_unit ? " " : "", prefix_string,
                tctx->opts.show_value_unit && uv.unit ? uv.unit : "");
    return buf;
}

int item_is_skipped(NXTextContext *tctx, const char *key, int flags)
{
    if (tctx->opts.show_optional_fields == 0)
        return 1;
    // With -1 the formatter decides: a field flagged optional, such as an N/A timestamp, is
    // dropped unless the formatter declares that it supports optional fields.
    if (tctx->opts.show_optional_fields == -1 && (flags & NX_TEXTFORMAT_PRINT_STRING_OPTIONAL) &&
        !(tctx->formatter->flags & NX_TEXTFORMAT_FLAG_SUPPORTS_OPTIONAL_FIELDS))
        return 1;
    (void)key;
    return 0;
}

// Without an is_key_selected callback no key is rejected.
int key_rejected(NXTextContext *tctx, const char *key)
{
    return tctx->opts.is_key_selected && !tctx->opts.is_key_selected(tctx, key);
}

// Writers.

struct IOWriterContext {
    NXIOContext *nxio_context;
    // Zero leaves the NXIOContext open for its owner; non-zero makes iowriter_uninit() close it
    // and pass on the result.
    int close_on_uninit;
};

int iowriter_uninit(NXTextWriterContext *wctx)
{
    IOWriterContext *ctx = static_cast<IOWriterContext *>(wctx->priv);
    int ret = 0;
    if (ctx->close_on_uninit)
        ret = nxio_closep(&ctx->nxio_context);
    return ret;
}

void iowriter_w8(NXTextWriterContext *wctx, int b)
{
    nxio_w8(static_cast<IOWriterContext *>(wctx->priv)->nxio_context, b);
}

void iowriter_put_str(NXTextWriterContext *wctx, const char *str)
{
    nxio_write(static_cast<IOWriterContext *>(wctx->priv)->nxio_context,
               reinterpret_cast<const uint8_t *>(str), static_cast<int>(strlen(str)));
}

void iowriter_vprintf(NXTextWriterContext *wctx, const char *fmt, va_list vl)
{
    nxio_vprintf(static_cast<IOWriterContext *>(wctx->priv)->nxio_context, fmt, vl);
}

// The class slot is null because IOWriterContext does not start with an NXClass pointer.
// text_writer_open() writes the class into the first bytes of the private data, which here would
// land on nxio_context.
const NXTextWriter nxtextwriter_nxio = {
    nullptr, sizeof(IOWriterContext), "nxiowriter", nullptr, iowriter_uninit,
    iowriter_w8, iowriter_put_str, iowriter_vprintf,
};

struct BufferWriterContext {
    const NXClass *klass;
    // Borrowed from the caller and not finalized by this writer, so it must stay alive as long as
    // text is written.
    NXBPrint *buffer;
};

const NXOption empty_options[] = { { nullptr, nullptr, 0, 0, { .i64 = 0 }, 0, 0, 0, nullptr } };

const NXClass bufferwriter_class = tf_make_class("bufferwriter", empty_options);

void buffer_w8(NXTextWriterContext *wctx, int b)
{
    nx_bprintf(static_cast<BufferWriterContext *>(wctx->priv)->buffer, "%c", b);
}

void buffer_put_str(NXTextWriterContext *wctx, const char *str)
{
    nx_bprintf(static_cast<BufferWriterContext *>(wctx->priv)->buffer, "%s", str);
}

void buffer_vprintf(NXTextWriterContext *wctx, const char *fmt, va_list vl)
{
    nx_vbprintf(static_cast<BufferWriterContext *>(wctx->priv)->buffer, fmt, vl);
}

const NXTextWriter nxtextwriter_buffer = {
    &bufferwriter_class, sizeof(BufferWriterContext), "bufferwriter", nullptr, nullptr,
    buffer_w8, buffer_put_str, buffer_vprintf,
};

struct StdOutWriterContext {
    const NXClass *klass;
};

const NXClass stdoutwriter_class = tf_make_class("stdoutwriter", empty_options);

void stdout_w8(NXTextWriterContext *, int b) { printf("%c", b); }
// The text goes through a %s format so that percent signs in field values are printed and not
// taken as conversions.
void stdout_put_str(NXTextWriterContext *, const char *str) { printf("%s", str); }
void stdout_vprintf(NXTextWriterContext *, const char *fmt, va_list vl) { vprintf(fmt, vl); }

const NXTextWriter nxtextwriter_stdout = {
    &stdoutwriter_class, sizeof(StdOutWriterContext), "stdoutwriter", nullptr, nullptr,
    stdout_w8, stdout_put_str, stdout_vprintf,
};

const char *textwriter_get_name(void *p)
{
    return static_cast<NXTextWriterContext *>(p)->writer->name;
}

void *textwriter_child_next(void *obj, void *prev)
{
    NXTextWriterContext *wctx = static_cast<NXTextWriterContext *>(obj);
    if (!prev && wctx->writer && wctx->writer->priv_class && wctx->priv)
        return wctx->priv;
    return nullptr;
}

const NXClass textwriter_class = {
    .class_name = "NXTextWriterContext",
    .item_name = textwriter_get_name,
    .version = 0,
    .category = {},
    .child_next = textwriter_child_next,
};

} // namespace

void writer_printf(NXTextContext *tctx, const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    tctx->writer->writer->writer_vprintf(tctx->writer, fmt, vl);
    va_end(vl);
}

// Returns the current section, or logs and returns null when no valid one is open. need_parent
// checks the level above only when there is one: at level 0 the call succeeds although no parent
// exists, so callers must still handle the root.
const NXTextSection *tf_get_section(NXTextContext *tctx, int need_parent)
{
    if (tctx->level < 0 || tctx->level >= NX_TEXTFORMAT_MAX_LEVELS ||
        !tctx->section[tctx->level] ||
        (need_parent && tctx->level > 0 && !tctx->section[tctx->level - 1])) {
        nx_log(tctx, NX_LOG_ERROR, "Invalid section access at level %d\n", tctx->level);
        return nullptr;
    }
    return tctx->section[tctx->level];
}

// Tells how many elements the parent already holds, or how many of this section's type if the
// parent numbers by type. Needs level 1 or more, as it reads the level above. The first child sees
// 0 in its header callback but 1 in its footer callback, because text_section_footer() counts
// before it calls the formatter.
unsigned tf_element_number(NXTextContext *tctx)
{
    const NXTextSection *parent = tctx->section[tctx->level - 1];
    const NXTextSection *section = tctx->section[tctx->level];
    if (parent->flags & NX_TEXTFORMAT_SECTION_FLAG_NUMBERING_BY_TYPE)
        return tctx->nb_item_type[tctx->level - 1][section->id];
    return tctx->nb_item[tctx->level - 1];
}

// Accepts a bare name or a name followed by = and options, so "json=x" finds json. Returns null
// for a null or unknown name.
const NXTextFormatter *text_formatter_find(const char *name)
{
    if (!name)
        return nullptr;
    for (const NXTextFormatter *f : registered_formatters) {
        size_t len = strlen(f->name);
        // Comparing only the length of the registered name would let mermaid match mermaidhtml;
        // the check of the next character rules that out.
        if (!strncmp(f->name, name, len) && (name[len] == '\0' || name[len] == '='))
            return f;
    }
    return nullptr;
}

// Frees a context, including one that text_context_open() built only in part, and returns
// NXERROR(EINVAL) if there is none. The writer is left alone.
int text_context_close(NXTextContext **ptctx)
{
    NXTextContext *tctx = ptctx ? *ptctx : nullptr;
    if (!tctx)
        return NXERROR(EINVAL);

    nx_hash_freep(&tctx->hash);
    if (tctx->formatter) {
        // Runs before the options and the private data are freed, as uninit may still use them. An
        // open that fails early gets here without init having run, so uninit must accept private
        // data that is still zeroed.
        if (tctx->formatter->uninit && tctx->priv)
            tctx->formatter->uninit(tctx);
        if (tctx->formatter->priv_class && tctx->priv)
            nx_opt_free(tctx->priv);
    }
    for (int i = 0; i < NX_TEXTFORMAT_MAX_LEVELS; i++)
        nx_bprint_finalize(&tctx->section_pbuf[i], nullptr);
    nx_freep(&tctx->priv);
    nx_opt_free(tctx);
    nx_freep(ptctx);
    return 0;
}

// Builds a context and stores it in *ptctx only on success; on failure *ptctx keeps its old value
// and the partial context is freed. sections is kept by pointer and must outlive the context, as
// must the writer.
int text_context_open(NXTextContext **ptctx, const NXTextFormatter *formatter,
                      NXTextWriterContext *writer_context, const char *args,
                      const NXTextSection *sections, int nb_sections,
                      NXTextFormatOptions options, const char *hash_name)
{
    NXTextContext *tctx;
    int ret = 0;

    nx_assert0(ptctx && formatter);

    tctx = static_cast<NXTextContext *>(nx_mallocz(sizeof(*tctx)));
    if (!tctx)
        return NXERROR(ENOMEM);

    // Done before the first jump to fail, because text_context_close() finalizes all of these
    // buffers without checking whether they were set up.
    for (int i = 0; i < NX_TEXTFORMAT_MAX_LEVELS; i++)
        nx_bprint_init(&tctx->section_pbuf[i], 1, NX_BPRINT_SIZE_UNLIMITED);

    // The class and the formatter have to be in place before options are set or messages logged on
    // tctx, since the class's name callback reads formatter->name without a null check.
    tctx->klass = &textcontext_class;
    tctx->formatter = formatter;
    nx_opt_set_defaults(tctx);

    // At least one byte is requested so that priv is non-null even for a formatter without private
    // data; text_context_close() skips uninit when priv is null.
    tctx->priv = nx_mallocz(formatter->priv_size > 0 ? formatter->priv_size : 1);
    if (!tctx->priv) {
        ret = NXERROR(ENOMEM);
        goto fail;
    }

    tctx->opts = options;

    if (nb_sections > NX_TEXTFORMAT_MAX_SECTIONS) {
        nx_log(tctx, NX_LOG_ERROR,
               "The number of section definitions (%d) is larger than the maximum allowed (%d)\n",
               nb_sections, NX_TEXTFORMAT_MAX_SECTIONS);
        ret = NXERROR(EINVAL);
        goto fail;
    }

    // No section is open yet; the first header raises this to 0.
    tctx->level = -1;
    tctx->writer = writer_context;
    tctx->sections = sections;
    tctx->nb_sections = nb_sections;

    // The class pointer goes into the first bytes of the private data, so a formatter with a
    // priv_class must declare that pointer as its first member. It has to be there before the
    // defaults are set.
    if (formatter->priv_class) {
        *static_cast<const NXClass **>(tctx->priv) = formatter->priv_class;
        nx_opt_set_defaults(tctx->priv);
    }

    if (args) {
        NXDictionary *opts = nullptr;
        const NXDictionaryEntry *opt = nullptr;

        // Options are key=value pairs joined by colons: sv=replace:svr=? sets two. They are
        // applied after the defaults, which would otherwise overwrite them.
        ret = nx_dict_parse_string(&opts, args, "=", ":", 0);
        if (ret < 0) {
            nx_log(tctx, NX_LOG_ERROR,
                   "Failed to parse option string '%s' provided to textformat context\n", args);
            nx_dict_free(&opts);
            goto fail;
        }
        while ((opt = nx_dict_iterate(opts, opt))) {
            ret = nx_opt_set(tctx, opt->key, opt->value, NX_OPT_SEARCH_CHILDREN);
            if (ret < 0) {
                nx_log(tctx, NX_LOG_ERROR,
                       "Failed to set option '%s' with value '%s' provided to textformat "
                       "context\n",
                       opt->key, opt->value);
                nx_dict_free(&opts);
                goto fail;
            }
        }
        nx_dict_free(&opts);
    }

    // Without a hash name the hash stays null, and text_print_data_hash() then prints nothing.
    if (hash_name) {
        ret = nx_hash_alloc(&tctx->hash, hash_name);
        if (ret < 0) {
            if (ret == NXERROR(EINVAL)) {
                const char *n;
                nx_log(tctx, NX_LOG_ERROR, "Unknown hash algorithm '%s'\nKnown algorithms:",
                       hash_name);
                for (int i = 0; (n = nx_hash_names(i)); i++)
                    nx_log(tctx, NX_LOG_ERROR, " %s", n);
                nx_log(tctx, NX_LOG_ERROR, "\n");
            }
            goto fail;
        }
    }

    // Checked after the options, so that a replacement given in args is covered. Each sequence
    // must decode; otherwise validate_string() would put invalid text into the very output it is
    // meant to repair.
    if (tctx->string_validation_replacement) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(tctx->string_validation_replacement);
        const uint8_t *endp = p + strlen(tctx->string_validation_replacement);
        while (*p) {
            const uint8_t *p0 = p;
            int32_t code;
            ret = nx_utf8_decode(&code, &p, endp, tctx->string_validation_utf8_flags);
            if (ret < 0) {
                NXBPrint bp;
                nx_bprint_init(&bp, 1, NX_BPRINT_SIZE_UNLIMITED);
                bprint_bytes(&bp, p0, p - p0);
                nx_log(tctx, NX_LOG_ERROR,
                       "Invalid UTF8 sequence %s found in string validation replace '%s'\n",
                       bp.str, tctx->string_validation_replacement);
                nx_bprint_finalize(&bp, nullptr);
                goto fail;
            }
        }
    }

    // Comes last so that the formatter finds its options, the sections, the writer and the hash
    // ready.
    if (formatter->init) {
        ret = formatter->init(tctx);
        if (ret < 0)
            goto fail;
    }

    *ptctx = tctx;
    return 0;

fail:
    text_context_close(&tctx);
    return ret;
}

// Opens a section one level below the current one. An id outside the table is logged and opens
// nothing, so no footer may follow it: that footer would close the enclosing section.
void text_section_header(NXTextContext *tctx, const void *data, int section_id)
{
    if (section_id < 0 || section_id >= tctx->nb_sections) {
        nx_log(tctx, NX_LOG_ERROR, "Invalid section_id for section_header: %d\n", section_id);
        return;
    }

    tctx->level++;
    nx_assert0(tctx->level < NX_TEXTFORMAT_MAX_LEVELS);

    // The counters of this level still hold the values of the last section opened at the same
    // depth, so they are cleared before the formatter is called.
    tctx->nb_item[tctx->level] = 0;
    memset(tctx->nb_item_type[tctx->level], 0, sizeof(tctx->nb_item_type[tctx->level]));
    tctx->section[tctx->level] = &tctx->sections[section_id];

    if (tctx->formatter->print_section_header)
        tctx->formatter->print_section_header(tctx, data);
}

// Closes the innermost section and counts it as an item of its parent. The section's id field
// indexes nb_item_type, so ids in the table must stay within that array.
void text_section_footer(NXTextContext *tctx)
{
    if (tctx->level < 0 || tctx->level >= NX_TEXTFORMAT_MAX_LEVELS) {
        nx_log(tctx, NX_LOG_ERROR, "Invalid level for section_footer: %d\n", tctx->level);
        return;
    }

    int section_id = tctx->section[tctx->level]->id;
    int parent_section_id =
        tctx->level ? tctx->section[tctx->level - 1]->id : -1;

    if (parent_section_id != -1) {
        tctx->nb_item[tctx->level - 1]++;
        tctx->nb_item_type[tctx->level - 1][section_id]++;
    }

    if (tctx->formatter->print_section_footer)
        tctx->formatter->print_section_footer(tctx);
    // Lowered only after the callback, which still needs the closing section to be the current
    // one.
    tctx->level--;
}

void text_print_integer(NXTextContext *tctx, const char *key, int64_t val, int flags)
{
    nx_assert0(tctx);

    if (item_is_skipped(tctx, key, flags))
        return;

    nx_assert0(key && tctx->level >= 0 && tctx->level < NX_TEXTFORMAT_MAX_LEVELS);

    if (key_rejected(tctx, key))
        return;

    tctx->formatter->print_integer(tctx, key, val);
    // Raised after printing, so the formatter sees 0 for the first item of a section and can leave
    // out a leading separator.
    tctx->nb_item[tctx->level]++;
}

// The common end of the text-producing print functions. Returns 0 when the field is filtered out
// or printed, and a negative error if validation fails, in which case the formatter is not called.
int text_print_string(NXTextContext *tctx, const char *key, const char *val, int flags)
{
    nx_assert0(tctx);
    nx_assert0(key && val && tctx->level >= 0 && tctx->level < NX_TEXTFORMAT_MAX_LEVELS);

    if (item_is_skipped(tctx, key, flags) || key_rejected(tctx, key))
        return 0;

    int ret = 0;
    // Key and value are both checked, and the formatter gets the cleaned copies. Both pointers
    // start as null, so they can be freed even if the first check fails.
    if (flags & NX_TEXTFORMAT_PRINT_STRING_VALIDATE) {
        char *key1 = nullptr, *val1 = nullptr;
        ret = validate_string(tctx, &key1, key);
        if (ret >= 0)
            ret = validate_string(tctx, &val1, val);
        if (ret < 0) {
            const NXTextSection *section = tctx->section[tctx->level];
            nx_log(tctx, NX_LOG_ERROR, "Invalid key=value string combination %s=%s in section %s\n",
                   key, val, section && section->unique_name ? section->unique_name : "");
        } else {
            tctx->formatter->print_string(tctx, key1, val1);
        }
        nx_free(key1);
        nx_free(val1);
    } else {
        tctx->formatter->print_string(tctx, key, val);
    }

    tctx->nb_item[tctx->level]++;
    return ret;
}

// Stores the value in val.d, which value_string() reads only for the unit "s", so this overload is
// for seconds.
void text_print_unit_value(NXTextContext *tctx, const char *key, double val, const char *unit)
{
    char val_str[128];
    UnitValue uv;
    uv.val.d = val;
    uv.unit = unit;
    text_print_string(tctx, key, value_string(tctx, val_str, sizeof(val_str), uv), 0);
}

// The integer counterpart, for units other than "s"; it fills val.i.
void text_print_unit_value(NXTextContext *tctx, const char *key, int64_t val, const char *unit)
{
    char val_str[128];
    UnitValue uv;
    uv.val.i = val;
    uv.unit = unit;
    text_print_string(tctx, key, value_string(tctx, val_str, sizeof(val_str), uv), 0);
}

void text_print_rational(NXTextContext *tctx, const char *key, NXRational q, char sep)
{
    // Two ints of at most 11 characters each, the separator and the terminator need 24 bytes, so
    // the text always fits.
    char buf[44];
    snprintf(buf, sizeof(buf), "%d%c%d", q.num, sep, q.den);
    text_print_string(tctx, key, buf, 0);
}

// Prints ts in seconds. A missing timestamp, or a duration of 0, becomes an optional N/A field,
// which the formatter's flags may suppress; a timestamp of 0 is a real value and is printed.
void text_print_time(NXTextContext *tctx, const char *key, int64_t ts,
                     const NXRational *time_base, int is_duration)
{
    if ((!is_duration && ts == NX_NOPTS_VALUE) || (is_duration && ts == 0)) {
        text_print_string(tctx, key, "N/A", NX_TEXTFORMAT_PRINT_STRING_OPTIONAL);
        return;
    }
    // Converting to double first avoids an integer overflow in the product. With ts 45045 and a
    // time base of 1/30000 the result is 1.5015 seconds.
    double d = static_cast<double>(ts) * time_base->num / time_base->den;
    char buf[128];
    UnitValue uv;
    uv.val.d = d;
    uv.unit = "s";
    text_print_string(tctx, key, value_string(tctx, buf, sizeof(buf), uv), 0);
}

// Prints the raw tick count, with the same rule for missing values as text_print_time() but no
// time base applied.
void text_print_timestamp(NXTextContext *tctx, const char *key, int64_t ts, int is_duration)
{
    if ((!is_duration && ts == NX_NOPTS_VALUE) || (is_duration && ts == 0))
        text_print_string(tctx, key, "N/A", NX_TEXTFORMAT_PRINT_STRING_OPTIONAL);
    else
        text_print_integer(tctx, key, ts, 0);
}

// Builds the whole dump in memory and prints it as a single string field. Format 0 is a hex
// listing and 1 is base64; any other value ends the process.
void text_print_data_dump(NXTextContext *tctx, const char *key, const uint8_t *data, int size)
{
    NXBPrint bp;
    int offset = 0;

    nx_bprint_init(&bp, 1, NX_BPRINT_SIZE_UNLIMITED);
    // Starts the dump on a line of its own, below the key.
    nx_bprintf(&bp, "\n");
    switch (tctx->opts.data_dump_format) {
    case 0:
        while (size > 0) {
            int l = NXMIN(size, 16);
            nx_bprintf(&bp, "%08x: ", offset);
            for (int i = 0; i < l; i++) {
                nx_bprintf(&bp, "%02x", data[i]);
                if (i & 1)
                    nx_bprintf(&bp, " ");
            }
            // Pads the hex part to 41 columns so the text column lines up on a short last line. A
            // full line of 16 bytes uses 32 digits and 8 spaces and gets 1 more; a line of 3 bytes
            // uses 7 columns and gets 34.
            nx_bprint_chars(&bp, ' ', 41 - 2 * l - l / 2);
            // Printable ASCII, 32 to 126, is shown as it is and the rest as a dot. The subtraction
            // is unsigned, so bytes below 32 wrap to huge values and fail the same single
            // comparison.
            for (int i = 0; i < l; i++)
                nx_bprint_chars(&bp, data[i] - 32U < 95 ? static_cast<char>(data[i]) : '.', 1);
            nx_bprintf(&bp, "\n");
            offset += l;
            data += l;
            size -= l;
        }
        break;
    case 1:
        while (size > 0) {
            char buf[81];
            // 60 bytes encode to 80 characters, which with the terminator exactly fills buf. As 60
            // is a multiple of 3, padding can appear only on the last line.
            int l = NXMIN(size, 60);
            if (nx_base64_encode(buf, sizeof(buf), data, l))
                nx_bprintf(&bp, "%s\n", buf);
            data += l;
            size -= l;
        }
        break;
    default:
        nx_log(nullptr, NX_LOG_PANIC, "Reached supposedly unreachable code at %s:%d: %s\n",
               __FILE__, __LINE__, "Invalid data dump type");
        abort();
    }
    text_print_string(tctx, key, bp.str, 0);
    nx_bprint_finalize(&bp, nullptr);
}

void text_print_data_hash(NXTextContext *tctx, const char *key, const uint8_t *data, int size)
{
    char buf[192];
    if (!tctx->hash)
        return;
    // The hash object is shared by all calls on this context, so it is started afresh for each
    // one.
    nx_hash_init(tctx->hash);
    nx_hash_update(tctx->hash, data, size);
    snprintf(buf, sizeof(buf), "%s:", nx_hash_get_name(tctx->hash));
    // The digest is written right after the name and colon. With a three-letter name it starts at
    // offset 4 and 188 bytes remain.
    size_t len = strlen(buf);
    nx_hash_final_hex(tctx->hash, buf + len, static_cast<int>(sizeof(buf) - len));
    text_print_string(tctx, key, buf, 0);
}

// Frees the writer and returns the result of its uninit, so an error from closing an output file
// reaches the caller here. The memory is released even then.
int text_writer_close(NXTextWriterContext **pwctx)
{
    NXTextWriterContext *wctx = pwctx ? *pwctx : nullptr;
    int ret = 0;
    if (!wctx)
        return NXERROR(EINVAL);
    if (wctx->writer) {
        if (wctx->writer->uninit && wctx->priv)
            ret = wctx->writer->uninit(wctx);
        if (wctx->writer->priv_class && wctx->priv)
            nx_opt_free(wctx->priv);
    }
    nx_freep(&wctx->priv);
    nx_freep(pwctx);
    return ret;
}

int text_writer_open(NXTextWriterContext **pwctx, const NXTextWriter *writer)
{
    NXTextWriterContext *wctx;
    int ret;

    if (!pwctx || !writer)
        return NXERROR(EINVAL);

    wctx = static_cast<NXTextWriterContext *>(nx_mallocz(sizeof(*wctx)));
    if (!wctx)
        return NXERROR(ENOMEM);

    // Private data starts zeroed. For a writer with a priv_class, the first bytes take the class
    // pointer, so the private struct must begin with one.
    if (writer->priv_size) {
        wctx->priv = nx_mallocz(writer->priv_size);
        if (!wctx->priv) {
            text_writer_close(&wctx);
            return NXERROR(ENOMEM);
        }
        if (writer->priv_class) {
            *static_cast<const NXClass **>(wctx->priv) = writer->priv_class;
            nx_opt_set_defaults(wctx->priv);
        }
    }

    // Set only once the private data exists; until then text_writer_close() sees a null writer and
    // only frees memory.
    wctx->writer = writer;
    wctx->klass = &textwriter_class;
    nx_opt_set_defaults(wctx);

    if (writer->init) {
        ret = writer->init(wctx);
        if (ret < 0) {
            text_writer_close(&wctx);
            return ret;
        }
    }
    *pwctx = wctx;
    return 0;
}

// Wraps an NXIOContext that is already open. Pass non-zero close_on_uninit to have
// text_writer_close() close it; with 0 the caller keeps that duty.
int text_writer_create_io(NXTextWriterContext **pwctx, NXIOContext *nxio_ctx,
                          int close_on_uninit)
{
    nx_assert0(nxio_ctx);
    int ret = text_writer_open(pwctx, &nxtextwriter_nxio);
    if (ret < 0)
        return ret;
    IOWriterContext *ctx = static_cast<IOWriterContext *>((*pwctx)->priv);
    ctx->nxio_context = nxio_ctx;
    ctx->close_on_uninit = close_on_uninit;
    return 0;
}

int text_writer_create_file(NXTextWriterContext **pwctx, const char *output_filename)
{
    if (!output_filename || !output_filename[0]) {
        nx_log(nullptr, NX_LOG_ERROR, "The output_filename cannot be NULL or empty\n");
        return NXERROR(EINVAL);
    }
    int ret = text_writer_open(pwctx, &nxtextwriter_nxio);
    if (ret < 0)
        return ret;
    IOWriterContext *ctx = static_cast<IOWriterContext *>((*pwctx)->priv);
    ret = nxio_open(&ctx->nxio_context, output_filename, NXIO_FLAG_WRITE);
    if (ret < 0) {
        nx_log(*pwctx, NX_LOG_ERROR, "Failed to open output '%s' with error: %s\n",
               output_filename, nx_err2str(ret));
        // close_on_uninit is still 0 from the zeroed allocation, so this frees the writer without
        // trying to close an output that never opened.
        text_writer_close(pwctx);
        return ret;
    }
    // Set only after a successful open: from here the writer owns the file and text_writer_close()
    // closes it.
    ctx->close_on_uninit = 1;
    return 0;
}

int nxtextwriter_create_buffer(NXTextWriterContext **pwctx, NXBPrint *buffer)
{
    int ret = text_writer_open(pwctx, &nxtextwriter_buffer);
    if (ret < 0)
        return ret;
    static_cast<BufferWriterContext *>((*pwctx)->priv)->buffer = buffer;
    return 0;
}

int text_writer_create_stdout(NXTextWriterContext **pwctx)
{
    return text_writer_open(pwctx, &nxtextwriter_stdout);
}
