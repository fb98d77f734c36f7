// "xml": elements and attributes, four spaces per level.
#include <cinttypes>
#include <cstddef>

#include "krtools/textformat/tf_internal.h"
#include "libnxutil/error.h"

namespace {

// State carried between the callbacks through tctx->priv. The option table below fills
// fully_qualified and xsd_strict by their offsets.
struct XMLContext {
    const NXClass *klass;
    // Non-zero while a start tag is still open for attributes; a child section or the footer has
    // to close it first.
    int within_tag;
    // Stays 0 for the root element, so the sections directly below it are written at level 1.
    int indent_level;
    int fully_qualified;
    int xsd_strict;
};

#define OFFSET(x) offsetof(XMLContext, x)

// The short names share the offset of the long ones, so either spelling sets the same field. The
// entry with a null name ends the table.
const NXOption xml_options[] = {
    { "fully_qualified", "specify if the output should be fully qualified",
      OFFSET(fully_qualified), NX_OPT_TYPE_BOOL, { .i64 = 0 }, 0, 1, 0, nullptr },
    { "q", "specify if the output should be fully qualified", OFFSET(fully_qualified),
      NX_OPT_TYPE_BOOL, { .i64 = 0 }, 0, 1, 0, nullptr },
    { "xsd_strict", "ensure that the output is XSD compliant", OFFSET(xsd_strict),
      NX_OPT_TYPE_BOOL, { .i64 = 0 }, 0, 1, 0, nullptr },
    { "x", "ensure that the output is XSD compliant", OFFSET(xsd_strict), NX_OPT_TYPE_BOOL,
      { .i64 = 0 }, 0, 1, 0, nullptr },
    { nullptr, nullptr, 0, 0, { .i64 = 0 }, 0, 0, 0, nullptr },
};

#undef OFFSET

const NXClass xml_class = tf_make_class("xml", xml_options);

// Strict output forces qualified names and refuses options that decorate values, since a value
// with a unit or prefix is no longer a plain number. With both set, only "unit" is named in the
// message.
int xml_init(NXTextContext *tctx)
{
    XMLContext *xml = static_cast<XMLContext *>(tctx->priv);

    if (xml->xsd_strict) {
        xml->fully_qualified = 1;
        const char *opt = tctx->opts.show_value_unit    ? "unit"
                          : tctx->opts.use_value_prefix ? "prefix"
                                                        : nullptr;
        if (opt) {
            nx_log(tctx, NX_LOG_ERROR,
                   "XSD-compliant output selected but option '%s' was selected, XML output may "
                   "be non-compliant.\nYou need to disable such option with '-no%s'\n",
                   opt, opt);
            return NXERROR(EINVAL);
        }
    }
    return 0;
}

// The result points into dst, so it is valid only until dst is cleared or finalized. Double quotes
// are escaped too because the text goes inside quoted attributes.
const char *xml_escape(NXBPrint *dst, const char *src)
{
    nx_bprint_escape(dst, src, nullptr, NX_ESCAPE_MODE_XML, NX_ESCAPE_FLAG_XML_DOUBLE_QUOTES);
    return dst->str;
}

// Pads a single space to the wanted width: level 2 gives 8 columns. Width 0 would still print one
// space, so callers indent only from level 1 on.
void xml_indent(NXTextContext *tctx)
{
    XMLContext *xml = static_cast<XMLContext *>(tctx->priv);
    writer_printf(tctx, "%*c", xml->indent_level * 4, ' ');
}

// Starts with a space because it is placed directly after the root element's name.
constexpr const char xml_ns_attrs[] =
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:korscan=\"https://korvid.org/schema/korscan\""
    " xsi:schemaLocation=\"https://korvid.org/schema/korscan korscan.xsd\"";

void xml_print_section_header(NXTextContext *tctx, const void *data)
{
    XMLContext *xml = static_cast<XMLContext *>(tctx->priv);
    const NXTextSection *section = tf_get_section(tctx, 1);
    if (!section)
        return;
    const NXTextSection *parent_section = tf_get_parent_section(tctx);

    // The root has a fixed name instead of the section's, and is the only element that takes the
    // prefix. Returning here leaves indent_level at 0.
    if (tctx->level == 0) {
        const char *qual = xml->fully_qualified ? "korscan:" : "";
        writer_put_str(tctx, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
        writer_printf(tctx, "<%skorscan%s>\n", qual, xml->fully_qualified ? xml_ns_attrs : "");
        return;
    }

    // The parent was left open for attributes; it now has a child, so its start tag must end
    // before anything else is written.
    if (xml->within_tag) {
        xml->within_tag = 0;
        writer_put_str(tctx, ">\n");
    }

    // Puts a blank line between the sections of a wrapper, but none before the first.
    if (parent_section && (parent_section->flags & NX_TEXTFORMAT_SECTION_FLAG_IS_WRAPPER) &&
        tctx->nb_item[tctx->level - 1])
        writer_w8(tctx, '\n');
    xml->indent_level++;

    // These sections hold child elements, so the start tag is completed at once. Other sections
    // keep it open and receive their fields as attributes.
    if (section->flags & (NX_TEXTFORMAT_SECTION_FLAG_IS_ARRAY |
                          NX_TEXTFORMAT_SECTION_FLAG_HAS_VARIABLE_FIELDS)) {
        xml_indent(tctx);
        writer_printf(tctx, "<%s", section->name);
        if ((section->flags & NX_TEXTFORMAT_SECTION_FLAG_HAS_TYPE) && section->get_type) {
            NXBPrint buf;
            nx_bprint_init(&buf, 1, NX_BPRINT_SIZE_UNLIMITED);
            const char *type = section->get_type(data);
            writer_printf(tctx, " type=\"%s\"", xml_escape(&buf, type ? type : ""));
            nx_bprint_finalize(&buf, nullptr);
        }
        writer_put_str(tctx, ">\n");
    } else {
        xml_indent(tctx);
        writer_printf(tctx, "<%s ", section->name);
        xml->within_tag = 1;
    }
}

void xml_print_section_footer(NXTextContext *tctx)
{
    XMLContext *xml = static_cast<XMLContext *>(tctx->priv);
    const NXTextSection *section = tf_get_section(tctx, 1);
    if (!section)
        return;

    if (tctx->level == 0) {
        writer_printf(tctx, "</%skorscan>\n", xml->fully_qualified ? "korscan:" : "");
    } else {
        // A tag still open had no child section and closes itself with "/>"; otherwise a separate
        // end tag is needed, indented before the level drops so that it lines up with the start.
        if (xml->within_tag) {
            xml->within_tag = 0;
            writer_put_str(tctx, "/>\n");
        } else {
            xml_indent(tctx);
            writer_printf(tctx, "</%s>\n", section->name);
        }
        xml->indent_level--;
    }
}

// Shared by the integer and string callbacks: is_int selects num, and str is then not read.
// Variable fields become child elements such as <tag key="a" value="b"/>, where the key is
// escaped; otherwise the key is itself the attribute name, written as is, so it must be a valid
// one.
void xml_print_value(NXTextContext *tctx, const char *key, const char *str, int64_t num,
                     int is_int)
{
    XMLContext *xml = static_cast<XMLContext *>(tctx->priv);
    NXBPrint buf;
    const NXTextSection *section = tf_get_section(tctx, 1);
    if (!section)
        return;

    nx_bprint_init(&buf, 1, NX_BPRINT_SIZE_UNLIMITED);
    if (section->flags & NX_TEXTFORMAT_SECTION_FLAG_HAS_VARIABLE_FIELDS) {
        xml->indent_level++;
        xml_indent(tctx);
        writer_printf(tctx, "<%s key=\"%s\"",
                      section->element_name ? section->element_name : section->name,
                      xml_escape(&buf, key));
        // Escaping appends to the buffer, so without this the value would come out with the key in
        // front of it.
        nx_bprint_clear(&buf);
        if (is_int)
            writer_printf(tctx, " value=\"%" PRId64 "\"/>\n", num);
        else
            writer_printf(tctx, " value=\"%s\"/>\n", xml_escape(&buf, str));
        xml->indent_level--;
    } else {
        // The header already wrote a space after the element name, so only later attributes need a
        // separator.
        if (tctx->nb_item[tctx->level])
            writer_w8(tctx, ' ');
        if (is_int)
            writer_printf(tctx, "%s=\"%" PRId64 "\"", key, num);
        else
            writer_printf(tctx, "%s=\"%s\"", key, xml_escape(&buf, str));
    }
    nx_bprint_finalize(&buf, nullptr);
}

void xml_print_str(NXTextContext *tctx, const char *key, const char *value)
{
    xml_print_value(tctx, key, value, 0, 0);
}

void xml_print_int(NXTextContext *tctx, const char *key, int64_t value)
{
    xml_print_value(tctx, key, nullptr, value, 1);
}

} // namespace

// Initialised by position, so the entries must follow the field order of NXTextFormatter.
const NXTextFormatter nxtextformatter_xml = {
    &xml_class,
    sizeof(XMLContext),
    "xml",
    xml_init,
    nullptr,
    xml_print_section_header,
    xml_print_section_footer,
    xml_print_int,
    xml_print_str,
    NX_TEXTFORMAT_FLAG_SUPPORTS_MIXED_ARRAY_CONTENT,
};
