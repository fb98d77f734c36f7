// Structured text output: nested sections of key/value items written in
// one of several text formats through a writer (buffer, file, stdout).
#pragma once
#include <cstdarg>
#include <cstdint>
#include "libnxutil/bprint.h"
#include "libnxutil/log.h"
#include "libnxutil/rational.h"

struct NXHashContext;
struct NXIOContext;

// Section flags are distinct bits, so one section can carry several at once; a new flag needs the
// next free power of two, 512.
#define NX_TEXTFORMAT_SECTION_FLAG_IS_WRAPPER          1
#define NX_TEXTFORMAT_SECTION_FLAG_IS_ARRAY            2
#define NX_TEXTFORMAT_SECTION_FLAG_HAS_VARIABLE_FIELDS 4
#define NX_TEXTFORMAT_SECTION_FLAG_HAS_TYPE            8
#define NX_TEXTFORMAT_SECTION_FLAG_NUMBERING_BY_TYPE   16
#define NX_TEXTFORMAT_SECTION_FLAG_IS_SHAPE            32
#define NX_TEXTFORMAT_SECTION_FLAG_HAS_LINKS           64
// Despite the shorter name, this bit shares the same flags field as the others, so 128 must not be
// reused.
#define NX_TEXTFORMAT_SECTION_PRINT_TAGS               128
#define NX_TEXTFORMAT_SECTION_FLAG_IS_SUBGRAPH         256

#define NX_TEXTFORMAT_PRINT_STRING_OPTIONAL 1
#define NX_TEXTFORMAT_PRINT_STRING_VALIDATE 2

#define NX_TEXTFORMAT_FLAG_SUPPORTS_OPTIONAL_FIELDS    1
#define NX_TEXTFORMAT_FLAG_SUPPORTS_MIXED_ARRAY_CONTENT 2
#define NX_TEXTFORMAT_FLAG_IS_DIAGRAM_FORMATTER        4

// Second dimension of nb_item_type, so a section index used there must stay within 0 to 99.
#define NX_TEXTFORMAT_MAX_SECTIONS 100
// Sizes each per-level array in the context and in the private structs of the compact and default
// formatters, so a level is valid from 0 to 11.
#define NX_TEXTFORMAT_MAX_LEVELS   12
#define NX_TEXTFORMAT_MAX_CHILDREN 20

struct NXTextSection {
    int id;
    const char *name;
    int flags;
    // The extra slot leaves room for the -1 even when all 20 children are used.
    int children_ids[NX_TEXTFORMAT_MAX_CHILDREN + 1]; // ended by -1
    // Used in place of name when compact and default build the key prefix of a nested section;
    // when null they fall back to name.
    const char *element_name;
    const char *unique_name;
    // Receives the data pointer given to the section header. Compact calls it only if the section
    // also has the HAS_TYPE flag, and treats a null result as an empty type.
    const char *(*get_type)(const void *data);
    const char *id_key;
    const char *src_id_key;
    const char *dest_id_key;
    const char *linktype_key;
};

// Header data of diagram sections.
struct NXTextSectionData {
    const char *id;
    const char *type;
    int shape_flags; // 1 text block, 2 stadium
};

struct NXTextContext;

struct NXTextFormatOptions {
    int (*is_key_selected)(NXTextContext *tctx, const char *key);
    int show_optional_fields; // -1 automatic, 0 none, other: all
    int show_value_unit;
    int use_value_prefix;
    int use_byte_value_binary_prefix;
    int use_value_sexagesimal_format;
    int data_dump_format; // 0 hex, 1 base64
};

// Table of callbacks describing one output format. The callbacks keep their state in tctx->priv,
// which each casts to its own private struct, so a descriptor must pair them with the matching
// priv_size and priv_class.
struct NXTextFormatter {
    const NXClass *priv_class;
    int priv_size;
    const char *name;
    // Returns 0 or an NXERROR code. It may be null, as in the default formatter, and so may
    // uninit, so test both before calling.
    int (*init)(NXTextContext *tctx);
    void (*uninit)(NXTextContext *tctx);
    void (*print_section_header)(NXTextContext *tctx, const void *data);
    void (*print_section_footer)(NXTextContext *tctx);
    void (*print_integer)(NXTextContext *tctx, const char *key, int64_t val);
    void (*print_string)(NXTextContext *tctx, const char *key, const char *val);
    int flags;
};

struct NXTextWriterContext;

struct NXTextWriter {
    const NXClass *priv_class;
    int priv_size;
    const char *name;
    int (*init)(NXTextWriterContext *wctx);
    int (*uninit)(NXTextWriterContext *wctx);
    void (*writer_w8)(NXTextWriterContext *wctx, int b);
    void (*writer_put_str)(NXTextWriterContext *wctx, const char *str);
    // Once the callee has read arguments from vl, its value is indeterminate in the caller; a
    // caller needing a second pass must va_copy it beforehand.
    void (*writer_vprintf)(NXTextWriterContext *wctx, const char *fmt, va_list vl);
};

struct NXTextWriterContext {
    const NXClass *klass;
    const NXTextWriter *writer;
    void *priv;
};

struct NXTextContext {
    const NXClass *klass;
    const NXTextFormatter *formatter;
    NXTextWriterContext *writer;
    void *priv;

    const NXTextSection *sections;
    int nb_sections;

    // Index of the current section in nb_item, section_pbuf and the nested_section arrays of the
    // formatters. Nested headers also read the entry at level - 1, so they need a level of at
    // least 1.
    int level;
    // Compact writes a separator before an item when the count at its level is nonzero. Its print
    // callbacks read the count without raising it, so the counting has to happen around them.
    unsigned nb_item[NX_TEXTFORMAT_MAX_LEVELS];
    unsigned nb_item_type[NX_TEXTFORMAT_MAX_LEVELS][NX_TEXTFORMAT_MAX_SECTIONS];
    const NXTextSection *section[NX_TEXTFORMAT_MAX_LEVELS];
    // Key prefix for each level, such as "tags:". A nested section starts from the prefix one
    // level up, so the parent's buffer must stay intact while its children are printed.
    NXBPrint section_pbuf[NX_TEXTFORMAT_MAX_LEVELS];

    NXTextFormatOptions opts;
    NXHashContext *hash;

    int string_validation;
    char *string_validation_replacement;
    unsigned string_validation_utf8_flags;
};

#define NX_TEXTFORMAT_STRING_VALIDATION_FAIL    0
#define NX_TEXTFORMAT_STRING_VALIDATION_REPLACE 1
#define NX_TEXTFORMAT_STRING_VALIDATION_IGNORE  2

const NXTextFormatter *text_formatter_find(const char *name);

int text_context_open(NXTextContext **ptctx, const NXTextFormatter *formatter,
                      NXTextWriterContext *writer_context, const char *args,
                      const NXTextSection *sections, int nb_sections,
                      NXTextFormatOptions options, const char *hash_name);
int text_context_close(NXTextContext **ptctx);

void text_section_header(NXTextContext *tctx, const void *data, int section_id);
void text_section_footer(NXTextContext *tctx);

void text_print_integer(NXTextContext *tctx, const char *key, int64_t val, int flags);
int text_print_string(NXTextContext *tctx, const char *key, const char *val, int flags);
// The value is a number of seconds for the unit "s", an integer otherwise.
void text_print_unit_value(NXTextContext *tctx, const char *key, double val, const char *unit);
// A plain int argument converts equally well to double and int64_t, which makes the call
// ambiguous; cast it to the type wanted.
void text_print_unit_value(NXTextContext *tctx, const char *key, int64_t val, const char *unit);
void text_print_rational(NXTextContext *tctx, const char *key, NXRational q, char sep);
void text_print_time(NXTextContext *tctx, const char *key, int64_t ts,
                     const NXRational *time_base, int is_duration);
void text_print_timestamp(NXTextContext *tctx, const char *key, int64_t ts, int is_duration);
void text_print_data_dump(NXTextContext *tctx, const char *key, const uint8_t *data, int size);
void text_print_data_hash(NXTextContext *tctx, const char *key, const uint8_t *data, int size);

int text_writer_open(NXTextWriterContext **pwctx, const NXTextWriter *writer);
int text_writer_close(NXTextWriterContext **pwctx);
int text_writer_create_file(NXTextWriterContext **pwctx, const char *output_filename);
int text_writer_create_io(NXTextWriterContext **pwctx, NXIOContext *nxio_ctx,
                          int close_on_uninit);
int nxtextwriter_create_buffer(NXTextWriterContext **pwctx, NXBPrint *buffer);
int text_writer_create_stdout(NXTextWriterContext **pwctx);

// Formatter descriptors.
extern const NXTextFormatter nxtextformatter_default;
// These extern declarations matter to the definitions too: a const object at namespace scope has
// internal linkage in C++ unless an earlier visible declaration makes it extern.
extern const NXTextFormatter nxtextformatter_compact;
extern const NXTextFormatter nxtextformatter_csv;
extern const NXTextFormatter nxtextformatter_flat;
extern const NXTextFormatter nxtextformatter_ini;
extern const NXTextFormatter nxtextformatter_json;
extern const NXTextFormatter nxtextformatter_xml;
extern const NXTextFormatter nxtextformatter_mermaid;
extern const NXTextFormatter nxtextformatter_mermaidhtml;
